// Socket transport: addresses, connect, polls, sending, the receive ring.
#include "transport.h"

#include <cstring>

#include "engine/ticks.h"
#include "frame/calls.h"
#include "frame/log.h"
#include "frame/text.h"
#include "platform/tls.h"
#include "zem32.h"

namespace zem {

// ---- addresses -------------------------------------------------------------

// Four groups of decimal digits separated by '.', each at most 255; groups
// may be empty, and whatever follows a '.' behind the fourth group is not
// looked at.
static bool scanDottedQuad(const char* text, uint32_t* value)
{
    if (text == nullptr)
        return false;
    uint32_t result = 0;
    const char* p = text;
    for (int group = 0; group < 4; ++group) {
        uint32_t v = 0;
        while (*p >= '0' && *p <= '9') {
            v = v * 10 + static_cast<uint32_t>(*p - '0');
            if (v > 255)
                return false;
            ++p;
        }
        result = (result << 8) | v;
        if (group < 3) {
            if (*p != '.')
                return false;
            ++p;
        } else if (*p != '\0' && *p != '.') {
            return false;
        }
    }
    if (value != nullptr)
        *value = result;
    return true;
}

bool isDottedQuad(const char* text) { return scanDottedQuad(text, nullptr); }

uint32_t parseDottedQuad(const char* text)
{
    uint32_t v = 0;
    scanDottedQuad(text, &v);
    return v;
}

int32_t formatDottedQuad(uint32_t address, char* buffer, int32_t size)
{
    if (buffer == nullptr || size <= 16)
        return 0;
    return formatText(buffer, static_cast<size_t>(size), "%1d.%1d.%1d.%1d", static_cast<int>(address >> 24),
                      static_cast<int>((address >> 16) & 0xFF), static_cast<int>((address >> 8) & 0xFF),
                      static_cast<int>(address & 0xFF));
}

int32_t getLocalHostName(char* buffer, int32_t size)
{
    if (buffer == nullptr || size < 1)
        return ZEM_NO_HOST_NAME;
    buffer[0] = '\0';
    int32_t r = plat::localHostName(buffer, size);
    if (r < 0) {
        buffer[0] = '\0';
        return r;
    }
    return buffer[0] == '\0' ? ZEM_NO_HOST_NAME : 1;
}

// ---- connection ------------------------------------------------------------

int32_t resolveServer(ChannelContext* ctx)
{
    uint32_t address = 0;
    int32_t r = plat::resolveHost(ctx->settings.serverName, address);
    if (r < 0)
        return r;
    if (address == 0)
        return 0;
    ctx->io.serverAddress = address;
    return 1;
}

int32_t connectServer(ChannelContext* ctx, uint32_t address, uint16_t port)
{
    logFormat(ctx, "Socket=%d, RemoteAddr=%lx, RemotePort=%d\r\n", static_cast<int>(ctx->io.socket),
              static_cast<unsigned long>(address), static_cast<int>(static_cast<int16_t>(port)));
    int32_t r = plat::socketConnect(ctx->io.socket, address, port);
    return r < 0 ? r : 1;
}

bool socketOpen(const ChannelContext* ctx) { return ctx->io.socket != plat::invalidSocket; }

void endTls(ChannelContext* ctx)
{
    if (ctx->security.tls == nullptr)
        return;
    plat::tlsClose(ctx->security.tls);
    ctx->security.tls = nullptr;
}

bool tlsDataWaiting(ChannelContext* ctx) { return plat::tlsPending(ctx->security.tls) > 0; }

// A closed socket leaves no descriptor behind in the channel, so nothing
// done on the channel later can reach a descriptor the process has reused.
// The lock guards only the hand-over of the descriptor: the close itself
// and the pause after it (closePause, for the caller that closes; none in a
// step-by-step zemDriver call) never stall the other channels.
int32_t closeChannelSocket(ChannelContext* ctx)
{
    logText(ctx, "Closing socket\r\n");
    if (!socketOpen(ctx))
        return ZEM_NOT_CONNECTED;
    endTls(ctx);
    plat::lockEnter();
    plat::Socket s = ctx->io.socket;
    ctx->io.socket = plat::invalidSocket;
    plat::lockLeave();
    plat::socketSetLinger(s, 500);
    int32_t r = plat::socketClose(s);
    ctx->io.sendUsed = 0;
    ctx->io.ringRead = 0;
    ctx->io.ringWrite = 0;
    ctx->io.replyUsed = 0;
    ctx->io.replyLines = 0;
    ctx->io.replyMidLine = 0;
    if (ctx->settings.blockingMode != 0 && timing.closePause != 0)
        plat::sleepMs(timing.closePause);
    return r < 0 ? r : 1;
}

// ---- readiness -------------------------------------------------------------

static int32_t tlsReadable(ChannelContext* ctx);

int32_t socketReady(ChannelContext* ctx, plat::Ready kind)
{
    if (!socketOpen(ctx))
        return 0;
    if (kind == plat::Ready::readable && ctx->security.tls != nullptr)
        return tlsReadable(ctx);
    plat::lockEnter();
    int32_t r = plat::socketPoll(ctx->io.socket, kind);
    plat::lockLeave();
    return r;
}

// Bytes from the socket, or from the TLS session while one is on: the count,
// 0 when a TLS session has none to give yet, -1 at the end of the stream or
// on an error.
static int32_t receiveSome(ChannelContext* ctx, char* buffer, int32_t length)
{
    int32_t n = ctx->security.tls != nullptr ? plat::tlsRecv(ctx->security.tls, buffer, length)
                                    : plat::socketRecv(ctx->io.socket, buffer, length);
    if (ctx->security.tls != nullptr && n == -10035)
        return 0;
    return n <= 0 ? -1 : n;
}

// Receives into the free part of the ring up to its end: the count, 0 when
// a TLS session has nothing to give yet, -1 at the end or on an error.
static int32_t receiveIntoRing(ChannelContext* ctx)
{
    int32_t room = ringSize - 1 - ringHeld(ctx);
    if (room <= 0)
        return 0;
    int32_t contiguous = ringSize - ctx->io.ringWrite;
    if (contiguous > room)
        contiguous = room;
    char* at = ctx->io.receiveRing + ctx->io.ringWrite;
    int32_t n = receiveSome(ctx, at, contiguous);
    if (n <= 0)
        return n;
    logText(ctx, "P: ");
    logBytes(ctx, at, n);
    ctx->io.ringWrite = (ctx->io.ringWrite + n) % ringSize;
    ctx->io.bytesMoved += static_cast<uint32_t>(n);
    return n;
}

// With TLS a readable socket may carry records without data (a session
// ticket, the rest of a record): readable means decrypted bytes are in the
// ring or the session, or the connection has ended. A readable socket is
// read at once, into the ring.
static int32_t tlsReadable(ChannelContext* ctx)
{
    if (ringHeld(ctx) > 0 || plat::tlsPending(ctx->security.tls) > 0)
        return 1;
    plat::lockEnter();
    int32_t r = plat::socketPoll(ctx->io.socket, plat::Ready::readable);
    plat::lockLeave();
    if (r <= 0)
        return 0;
    // the end or a failure reads as ready: the next read reports it
    return receiveIntoRing(ctx) == 0 ? 0 : 1;
}

// Waits up to ms, polling in slices of at most pollSleep; a slice ends as
// soon as the socket is ready. A step-by-step channel never waits here, and
// a wait ends early when the call is cancelled.
static bool waitReady(ChannelContext* ctx, plat::Ready kind, uint32_t ms, bool testException)
{
    uint32_t end = 0;
    bool first = true;
    if (ctx->settings.blockingMode == 0)
        ms = 0;
    for (;;) {
        if (testException && socketReady(ctx, plat::Ready::exception) > 0)
            return false;
        if (socketReady(ctx, kind) > 0)
            return true;
        if (abortPending(ctx->channel))
            return false;
        uint32_t now = plat::tickCount();
        if (first) {
            // the tick count is whole milliseconds: one more makes the wait
            // at least ms long
            end = now + ms + (ms != 0 ? 1 : 0);
            first = false;
        }
        if (!tickBefore(now, end))
            return false;
        uint32_t slice = end - now;
        uint32_t sleep = timing.pollSleep == 0 ? 1 : timing.pollSleep;
        if (slice > sleep)
            slice = sleep;
        plat::socketWait(ctx->io.socket, kind, slice);
    }
}

bool waitWritable(ChannelContext* ctx, uint32_t ms) { return waitReady(ctx, plat::Ready::writable, ms, true); }

bool waitReadable(ChannelContext* ctx, uint32_t ms)
{
    if (ringHeld(ctx) > 0)
        return true;
    return waitReady(ctx, plat::Ready::readable, ms, false);
}

bool waitForMore(ChannelContext* ctx, uint32_t ms)
{
    if (!socketOpen(ctx))
        return false;
    return waitReady(ctx, plat::Ready::readable, ms, false);
}

// ---- sending ---------------------------------------------------------------

bool collectsLines(int32_t state)
{
    // the header block, the MIME parts, the body and the end of data
    return (state >= 220 && state <= 251) || (state >= 260 && state <= 265) || (state >= 400 && state <= 402);
}

bool sendRoomForALine(const ChannelContext* ctx)
{
    return ctx->io.sendUsed + static_cast<int32_t>(sizeof ctx->io.commandBuffer) + 2 <=
           static_cast<int32_t>(sizeof ctx->io.sendBuffer);
}

// one send of the whole range, through the TLS session while one is on
static int32_t transmit(ChannelContext* ctx, const char* bytes, int32_t length)
{
    int32_t r = ctx->security.tls != nullptr ? plat::tlsSend(ctx->security.tls, bytes, length, timing.replyTimeout)
                                    : plat::socketSend(ctx->io.socket, bytes, length);
    if (r >= 0)
        ctx->io.bytesMoved += static_cast<uint32_t>(r);
    return r;
}

int32_t flushSend(ChannelContext* ctx)
{
    if (ctx->io.sendUsed == 0)
        return 0;
    int32_t n = ctx->io.sendUsed;
    ctx->io.sendUsed = 0;
    if (!socketOpen(ctx))
        return -10038;
    int32_t r = transmit(ctx, ctx->io.sendBuffer, n);
    return r < 0 ? r : 0;
}

// The message's lines go into the channel's send buffer, which leaves in
// large sends; a command leaves at once, after what the buffer holds. The
// log shows every line as it is handed over.
int32_t sendBytes(ChannelContext* ctx, const char* bytes, int32_t length)
{
    if (!socketOpen(ctx))
        return -10038;   // not a socket: the channel's connection is gone
    if (length < 0)
        length = 0;
    int32_t r;
    if (collectsLines(ctx->run.state) && length <= static_cast<int32_t>(sizeof ctx->io.sendBuffer)) {
        if (ctx->io.sendUsed + length > static_cast<int32_t>(sizeof ctx->io.sendBuffer)) {
            r = flushSend(ctx);
            if (r < 0)
                return r;
        }
        memcpy(ctx->io.sendBuffer + ctx->io.sendUsed, bytes, static_cast<size_t>(length));
        ctx->io.sendUsed += length;
        r = length;
    } else {
        r = flushSend(ctx);
        if (r < 0)
            return r;
        r = transmit(ctx, bytes, length);
        if (r < 0)
            return r;
    }
    logText(ctx, "S: ");
    logBytes(ctx, bytes, length);
    return r;
}

int32_t sendText(ChannelContext* ctx, const char* text)
{
    return sendBytes(ctx, text, static_cast<int32_t>(strlen(text)));
}

int32_t sendLine(ChannelContext* ctx, char* text)
{
    // the line and its CR LF leave in one piece
    char line[sizeof ctx->io.commandBuffer + 2];
    size_t n = strnlen(text, sizeof ctx->io.commandBuffer - 1);
    memcpy(line, text, n);
    line[n] = '\r';
    line[n + 1] = '\n';
    return sendBytes(ctx, line, static_cast<int32_t>(n + 2));
}

// ---- receiving -------------------------------------------------------------

// Reads what the socket has, as much as the free part of the ring up to its
// end takes, straight into the ring.
int32_t fillRing(ChannelContext* ctx)
{
    int32_t held = ringHeld(ctx);
    if (ringSize - 1 - held <= 0)
        return 0;
    if (!socketOpen(ctx))
        return -1;
    if (socketReady(ctx, plat::Ready::readable) <= 0)
        return 0;
    // with TLS the readiness test itself may have put decrypted bytes in the ring
    if (ringHeld(ctx) != held)
        return ringHeld(ctx) - held;
    int32_t n = receiveIntoRing(ctx);
    if (n < 0)
        return -1;   // closed by the server, or broken
    return n;        // 0: a TLS record not complete yet
}

// count bytes from the ring's read position into buffer, in at most two copies
static void copyOutOfRing(const ChannelContext* ctx, char* buffer, int32_t count)
{
    int32_t first = ringSize - ctx->io.ringRead;
    if (first > count)
        first = count;
    memcpy(buffer, ctx->io.receiveRing + ctx->io.ringRead, static_cast<size_t>(first));
    if (count > first)
        memcpy(buffer + first, ctx->io.receiveRing, static_cast<size_t>(count - first));
}

int32_t fillAndPeek(ChannelContext* ctx, char* buffer, int32_t size)
{
    if (size > ringSize - 1)
        size = ringSize - 1;
    if (size < 0)
        size = 0;
    int32_t held = ringHeld(ctx);
    if (held == 0) {
        if (socketReady(ctx, plat::Ready::writable) <= 0)
            return -1;   // the connection is gone
        if (socketReady(ctx, plat::Ready::readable) > 0 && (held = ringHeld(ctx)) == 0) {
            // (a TLS session may have filled the ring while answering)
            int32_t n = fillRing(ctx);
            if (n < 0)
                return -1;
            if (n == 0 && ctx->security.tls == nullptr)
                return -1;
        }
        held = ringHeld(ctx);
    }
    int32_t count = held < size ? held : size;
    copyOutOfRing(ctx, buffer, count);
    return count;
}

int32_t consume(ChannelContext* ctx, char* buffer, int32_t count)
{
    if (count <= 0)
        return 0;
    int32_t held = ringHeld(ctx);
    int32_t fromRing = count < held ? count : held;
    copyOutOfRing(ctx, buffer, fromRing);
    ctx->io.ringRead = (ctx->io.ringRead + fromRing) % ringSize;
    if (fromRing > 0) {
        logText(ctx, "r: ");
        logBytes(ctx, buffer, fromRing);
    }
    int32_t delivered = fromRing;
    if (count > fromRing) {
        if (socketReady(ctx, plat::Ready::writable) <= 0)
            return -1;
        if (socketReady(ctx, plat::Ready::readable) > 0) {
            int32_t want = count - fromRing;
            int32_t n = ringHeld(ctx);
            if (n > 0) {
                // a TLS session filled the ring while answering: those bytes come first
                n = n < want ? n : want;
                copyOutOfRing(ctx, buffer + fromRing, n);
                ctx->io.ringRead = (ctx->io.ringRead + n) % ringSize;
                logText(ctx, "r: ");
            } else {
                n = receiveSome(ctx, buffer + fromRing, want);
                if (n < 0)
                    return -1;
                if (n > 0)
                    logText(ctx, "R: ");
            }
            if (n > 0) {
                logBytes(ctx, buffer + fromRing, n);
                delivered += n;
            }
        }
    }
    ctx->io.bytesMoved += static_cast<uint32_t>(delivered);
    return delivered;
}

int32_t ringByte(const ChannelContext* ctx, int32_t offset)
{
    if (offset < 0 || offset >= ringHeld(ctx))
        return -1;
    return static_cast<uint8_t>(ctx->io.receiveRing[(ctx->io.ringRead + offset) % ringSize]);
}

// the first of LF (or NUL, when stopAtNul) in n bytes at p, or null
static const char* findLineEnd(const char* p, int32_t n, bool stopAtNul)
{
    if (n <= 0)
        return nullptr;
    const char* lf = static_cast<const char*>(memchr(p, '\n', static_cast<size_t>(n)));
    if (!stopAtNul)
        return lf;
    const char* nul = static_cast<const char*>(memchr(p, '\0', static_cast<size_t>(lf != nullptr ? lf - p : n)));
    return nul != nullptr ? nul : lf;
}

int32_t ringLineEnd(const ChannelContext* ctx, int32_t from, int32_t max, bool stopAtNul)
{
    int32_t held = ringHeld(ctx);
    if (max > held)
        max = held;
    if (from >= max)
        return 0;
    int32_t start = (ctx->io.ringRead + from) % ringSize;
    int32_t first = ringSize - start;
    if (first > max - from)
        first = max - from;
    const char* p = findLineEnd(ctx->io.receiveRing + start, first, stopAtNul);
    int32_t at = -1;
    if (p != nullptr) {
        at = from + static_cast<int32_t>(p - (ctx->io.receiveRing + start));
    } else {
        p = findLineEnd(ctx->io.receiveRing, max - from - first, stopAtNul);
        if (p != nullptr)
            at = from + first + static_cast<int32_t>(p - ctx->io.receiveRing);
    }
    if (at < 0 || ctx->io.receiveRing[(ctx->io.ringRead + at) % ringSize] != '\n')
        return 0;   // none, or a NUL before it
    return at + 1;
}

int32_t lineReady(ChannelContext* ctx, int32_t max, bool stopAtNul)
{
    if (max < 1)
        return 0;
    if (max > ringSize - 1)
        max = ringSize - 1;   // a piece is at most what the ring holds
    int32_t line = ringLineEnd(ctx, 0, max, stopAtNul);
    if (line > 0)
        return line;
    int32_t got = fillRing(ctx);
    line = ringLineEnd(ctx, 0, max, stopAtNul);
    if (line > 0)
        return line;
    int32_t held = ringHeld(ctx);
    if (held >= max)
        return max;
    if (got < 0)
        return held > 0 ? held : -1;
    return 0;
}

int32_t readLine(ChannelContext* ctx, char* buffer, int32_t size)
{
    if (size < 2)
        return 0;
    int32_t n = fillAndPeek(ctx, buffer, size - 1);
    if (n <= 0)
        return n;
    int32_t take = n;
    for (int32_t i = 0; i < n; ++i) {
        if (buffer[i] == '\0')
            break;   // a NUL before any LF counts as no LF
        if (buffer[i] == '\n') {
            take = i + 1;
            break;
        }
    }
    int32_t got = consume(ctx, buffer, take);
    if (got < 0)
        return got;
    buffer[got] = '\0';
    return got;
}

int32_t readLineWithWait(ChannelContext* ctx, char* buffer, int32_t size, uint32_t firstWait, uint32_t nextWait)
{
    if (!waitReadable(ctx, firstWait))
        return 0;
    int32_t n = readLine(ctx, buffer, size);
    // one more byte of room is needed for a further piece and its terminator
    while (n > 0 && buffer[n - 1] != '\n' && n < size - 1 && waitReadable(ctx, nextWait)) {
        int32_t m = readLine(ctx, buffer + n, size - n);
        if (m <= 0)
            return m;
        n += m;
    }
    return n;
}

// ---- server replies ----------------------------------------------------------

static void keepLastReplyLine(ChannelContext* ctx, const char* line, int32_t max)
{
    setField(ctx->io.lastReplyLine, line, max);
}

// The code of a reply's first line: its first three characters when they
// are digits and no fourth digit follows, else -1.
static int32_t replyCodeOf(const char* line, int32_t length)
{
    if (length < 3)
        return -1;
    for (int i = 0; i < 3; ++i)
        if (line[i] < '0' || line[i] > '9')
            return -1;
    if (length > 3 && line[3] >= '0' && line[3] <= '9')
        return -1;
    return (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
}

static int32_t endReply(ChannelContext* ctx, int32_t result)
{
    ctx->io.replyUsed = 0;
    ctx->io.replyLines = 0;
    ctx->io.replyMidLine = 0;
    ctx->io.replyRefused = 0;
    return result;
}

// An SMTP reply, single or multi-line, gathered in the first 1,024 bytes of
// responseBuffer over as many steps as its lines take to arrive: a line is
// taken only when it is whole. A first line without a three-digit code, or
// with a code of 400 or more, is the server refusing: -49, once the rest of
// that reply has been read too (the first line stays in responseBuffer), so
// that the next reply is never read one reply late. A line that fills the
// area without ending is an overflow (-31); a connection that closes before
// the reply is complete reads as -1. Returns 1 when the reply is complete,
// 0 while it is not; the time-out is the step's deadline.
int32_t readReplyLines(ChannelContext* ctx)
{
    char* area = ctx->io.responseBuffer;
    if (ctx->io.replyLines == 0) {
        ctx->io.replyCode = 0;
        ctx->io.replyUsed = 0;
        ctx->io.replyRefused = 0;
        ctx->io.replyMidLine = 0;
        area[0] = '\0';
    }
    for (;;) {
        int32_t pos = ctx->io.replyUsed;
        int32_t room = replyArea - pos;
        if (room <= 1)
            return endReply(ctx, ctx->io.replyRefused != 0 ? ZEM_SMTP_ERROR : ZEM_RESPONSE_OVERFLOW);
        int32_t n = lineReady(ctx, room - 1, true);
        if (n == 0)
            return 0;
        if (n < 0)
            return endReply(ctx, ctx->io.replyRefused != 0 ? ZEM_SMTP_ERROR : ZEM_SOCKET_CLOSED);
        int32_t got = consume(ctx, area + pos, n);
        if (got <= 0)
            return endReply(ctx, ctx->io.replyRefused != 0 ? ZEM_SMTP_ERROR : ZEM_SOCKET_CLOSED);
        area[pos + got] = '\0';
        const char* line = area + pos;
        bool whole = line[got - 1] == '\n';
        bool lineStart = ctx->io.replyMidLine == 0;
        ctx->io.replyMidLine = whole ? 0 : 1;
        if (ctx->io.replyLines++ == 0) {
            keepLastReplyLine(ctx, line, 127);
            int32_t code = replyCodeOf(line, got);
            ctx->io.replyCode = code < 0 ? 0 : code;
            if (code < 0 || code >= 400) {
                ctx->io.replyRefused = 1;
                // the rest of the reply is read behind the first line and dropped
                ctx->io.replyUsed = pos + got;
                if (!whole && got >= room - 1)
                    return endReply(ctx, ZEM_SMTP_ERROR);
            }
        } else if (ctx->io.replyRefused == 0) {
            keepLastReplyLine(ctx, line, 127);
        }
        if (ctx->io.replyRefused != 0) {
            // only a line with a code and a '-' behind it continues the refusal
            bool last = whole && lineStart && (got < 4 || line[3] != '-' || replyCodeOf(line, 3) < 0);
            bool cut = !whole && got < room - 1;   // closed in the middle of a line
            area[ctx->io.replyUsed] = '\0';           // only the first line stays
            if (last || cut)
                return endReply(ctx, ZEM_SMTP_ERROR);
            continue;
        }
        if (!whole) {
            // a line that stopped short of its end
            if (got >= room - 1)
                return endReply(ctx, ZEM_RESPONSE_OVERFLOW);
            return endReply(ctx, ZEM_SOCKET_CLOSED);
        }
        // the reply is complete unless the fourth character continues it
        if (got < 4 || line[3] == ' ' || line[3] == '\r' || line[3] == '\n')
            return endReply(ctx, 1);
        ctx->io.replyUsed = pos + got;
    }
}

// One POP3 status line, '+' being success: 1, 0 while the line is not whole
// yet, -63 for "-ERR", -31 for a line longer than the 1,024-byte reply area,
// -1 when the connection closes first. The time-out is the step's deadline.
int32_t readPop3Status(ChannelContext* ctx)
{
    int32_t n = lineReady(ctx, replyArea - 1, true);
    if (n == 0)
        return 0;
    if (n < 0) {
        keepLastReplyLine(ctx, ctx->io.responseBuffer, 128);
        return ZEM_SOCKET_CLOSED;
    }
    int32_t got = consume(ctx, ctx->io.responseBuffer, n);
    if (got <= 0)
        return ZEM_SOCKET_CLOSED;
    ctx->io.responseBuffer[got] = '\0';
    keepLastReplyLine(ctx, ctx->io.responseBuffer, 128);
    if (ctx->io.responseBuffer[got - 1] != '\n')
        return got >= replyArea - 1 ? ZEM_RESPONSE_OVERFLOW : ZEM_SOCKET_CLOSED;
    if (ctx->io.responseBuffer[0] == '+') {
        ctx->io.replyCode = 100;
        return 1;
    }
    ctx->io.replyCode = 500;
    return ZEM_POP3_ERROR;
}

} // namespace zem
