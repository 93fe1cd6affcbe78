// Socket transport: addresses, connect, polls, sending, the receive ring.
#include "transport.h"

#include <cstring>

#include "engine/ticks.h"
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
    int32_t r = plat::resolveHost(ctx->serverName, address);
    if (r < 0)
        return r;
    if (address == 0)
        return 0;
    ctx->serverAddress = address;
    return 1;
}

int32_t connectServer(ChannelContext* ctx, uint32_t address, uint16_t port)
{
    logFormat(ctx, "Socket=%d, RemoteAddr=%lx, RemotePort=%d\r\n", static_cast<int>(ctx->socket),
              static_cast<unsigned long>(address), static_cast<int>(static_cast<int16_t>(port)));
    ChannelSlot& slot = channelTable[ctx->channel];
    slot.socketAddress.family = 2;
    slot.socketAddress.port = static_cast<uint16_t>((port >> 8) | (port << 8));
    slot.socketAddress.address = plat::byteSwap32(address);
    int32_t r = plat::socketConnect(ctx->socket, address, port);
    return r < 0 ? r : 1;
}

bool socketOpen(const ChannelContext* ctx) { return ctx->socket != plat::invalidSocket; }

void endTls(ChannelContext* ctx)
{
    if (ctx->tls == nullptr)
        return;
    plat::tlsClose(ctx->tls);
    ctx->tls = nullptr;
}

bool tlsDataWaiting(ChannelContext* ctx) { return plat::tlsPending(ctx->tls) > 0; }

// A closed socket leaves no descriptor behind in the channel, so nothing
// done on the channel later can reach a descriptor the process has reused.
int32_t closeChannelSocket(ChannelContext* ctx)
{
    logText(ctx, "Closing socket\r\n");
    if (!socketOpen(ctx))
        return ZEM_NOT_CONNECTED;
    endTls(ctx);
    plat::lockEnter();
    plat::socketSetLinger(ctx->socket, 500);
    int32_t r = plat::socketClose(ctx->socket);
    ctx->socket = plat::invalidSocket;
    channelTable[ctx->channel].socket = plat::invalidSocket;
    plat::sleepMs(500);
    plat::lockLeave();
    return r < 0 ? r : 1;
}

// ---- readiness -------------------------------------------------------------

static int32_t tlsReadable(ChannelContext* ctx);

int32_t socketReady(ChannelContext* ctx, int32_t kind)
{
    if (kind < 1 || kind > 3)
        return ZEM_BAD_STATUS_FLAG;
    if (!socketOpen(ctx))
        return 0;
    if (kind == 1 && ctx->tls != nullptr)
        return tlsReadable(ctx);
    plat::lockEnter();
    int32_t r = plat::socketPoll(ctx->socket, static_cast<plat::Ready>(kind));
    plat::lockLeave();
    return r;
}

// With TLS a readable socket may carry records without data (a session
// ticket, the rest of a record): readable means decrypted bytes are in the
// ring or the session, or the connection has ended. A readable socket is
// read at once, into the empty ring.
static int32_t tlsReadable(ChannelContext* ctx)
{
    if (ringHeld(ctx) > 0 || plat::tlsPending(ctx->tls) > 0)
        return 1;
    plat::lockEnter();
    int32_t r = plat::socketPoll(ctx->socket, plat::Ready::readable);
    plat::lockLeave();
    if (r <= 0)
        return 0;
    int32_t n = plat::tlsRecv(ctx->tls, ctx->receiveScratch, ringSize - 1);
    if (n == -10035)
        return 0;
    if (n <= 0)
        return 1;   // the end or a failure: the next read reports it
    logText(ctx, "P: ");
    logBytes(ctx, ctx->receiveScratch, n);
    for (int32_t i = 0; i < n; ++i) {
        ctx->receiveRing[ctx->ringWrite] = ctx->receiveScratch[i];
        ctx->ringWrite = (ctx->ringWrite + 1) % ringSize;
    }
    return 1;
}

// Waits up to ms, polling in slices of at most pollSleep; a slice ends as
// soon as the socket is ready.
static bool waitReady(ChannelContext* ctx, plat::Ready kind, uint32_t ms, bool testException)
{
    uint32_t end = 0;
    bool first = true;
    for (;;) {
        if (testException && socketReady(ctx, 3) > 0)
            return false;
        if (socketReady(ctx, static_cast<int32_t>(kind)) > 0)
            return true;
        uint32_t now = plat::tickCount();
        if (first) {
            end = now + ms;
            first = false;
        }
        if (!tickBefore(now, end))
            return false;
        uint32_t slice = end - now;
        uint32_t sleep = timing.pollSleep == 0 ? 1 : timing.pollSleep;
        if (slice > sleep)
            slice = sleep;
        plat::socketWait(ctx->socket, kind, slice);
    }
}

bool waitWritable(ChannelContext* ctx, uint32_t ms) { return waitReady(ctx, plat::Ready::writable, ms, true); }

bool waitReadable(ChannelContext* ctx, uint32_t ms)
{
    if (ringHeld(ctx) > 0)
        return true;
    return waitReady(ctx, plat::Ready::readable, ms, false);
}

// ---- sending ---------------------------------------------------------------

int32_t sendBytes(ChannelContext* ctx, const char* bytes, int32_t length)
{
    if (!socketOpen(ctx))
        return -10038;   // not a socket: the channel's connection is gone
    int32_t r = ctx->tls != nullptr ? plat::tlsSend(ctx->tls, bytes, length, timing.replyTimeout)
                                    : plat::socketSend(ctx->socket, bytes, length);
    if (r < 0)
        return r;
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
    char line[sizeof ctx->commandBuffer + 2];
    size_t n = strnlen(text, sizeof ctx->commandBuffer - 1);
    memcpy(line, text, n);
    line[n] = '\r';
    line[n + 1] = '\n';
    return sendBytes(ctx, line, static_cast<int32_t>(n + 2));
}

// ---- receiving -------------------------------------------------------------

// Bytes from the socket, or from the TLS session while one is on: the count,
// 0 when a TLS session has none to give yet, -1 at the end of the stream or
// on an error.
static int32_t receiveSome(ChannelContext* ctx, char* buffer, int32_t length)
{
    int32_t n = ctx->tls != nullptr ? plat::tlsRecv(ctx->tls, buffer, length)
                                    : plat::socketRecv(ctx->socket, buffer, length);
    if (ctx->tls != nullptr && n == -10035)
        return 0;
    return n <= 0 ? -1 : n;
}

int32_t fillAndPeek(ChannelContext* ctx, char* buffer, int32_t size)
{
    if (size > ringSize - 1)
        size = ringSize - 1;
    if (size < 0)
        size = 0;
    int32_t held = ringHeld(ctx);
    if (held == 0) {
        if (socketReady(ctx, 2) <= 0)
            return -1;   // the connection is gone
        if (socketReady(ctx, 1) > 0 && (held = ringHeld(ctx)) == 0) {
            // (a TLS session may have filled the ring while answering)
            int32_t n = receiveSome(ctx, ctx->receiveScratch, ringSize - 1);
            if (n < 0)
                return -1;
            if (n == 0)
                return 0;   // a TLS record not complete yet
            logText(ctx, "P: ");
            logBytes(ctx, ctx->receiveScratch, n);
            for (int32_t i = 0; i < n; ++i) {
                ctx->receiveRing[ctx->ringWrite] = ctx->receiveScratch[i];
                ctx->ringWrite = (ctx->ringWrite + 1) % ringSize;
            }
            held = n;
        }
    }
    int32_t count = held < size ? held : size;
    for (int32_t i = 0; i < count; ++i)
        buffer[i] = ctx->receiveRing[(ctx->ringRead + i) % ringSize];
    return count;
}

int32_t consume(ChannelContext* ctx, char* buffer, int32_t count)
{
    if (count <= 0)
        return 0;
    int32_t held = ringHeld(ctx);
    int32_t fromRing = count < held ? count : held;
    for (int32_t i = 0; i < fromRing; ++i) {
        buffer[i] = ctx->receiveRing[ctx->ringRead];
        ctx->ringRead = (ctx->ringRead + 1) % ringSize;
    }
    if (fromRing > 0) {
        logText(ctx, "r: ");
        logBytes(ctx, buffer, fromRing);
    }
    int32_t delivered = fromRing;
    if (count > fromRing) {
        if (socketReady(ctx, 2) <= 0)
            return -1;
        if (socketReady(ctx, 1) > 0) {
            int32_t want = count - fromRing;
            int32_t n = ringHeld(ctx);
            if (n > 0) {
                // a TLS session filled the ring while answering: those bytes come first
                n = n < want ? n : want;
                for (int32_t i = 0; i < n; ++i) {
                    buffer[fromRing + i] = ctx->receiveRing[ctx->ringRead];
                    ctx->ringRead = (ctx->ringRead + 1) % ringSize;
                }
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
    ctx->lastReadChar = delivered > 0 ? static_cast<uint8_t>(buffer[delivered - 1]) : 0;
    return delivered;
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
    setField(ctx->lastReplyLine, line, max);
}

// An SMTP reply, single or multi-line. The reply is collected in the first
// 1,024 bytes of responseBuffer. A first line with a code of 400 or more is
// the server refusing: -49. A line that fills the area without ending is an
// overflow (-31); a reply whose rest does not arrive within replyTimeout is
// a time-out (-8); a connection that closes before the reply is complete
// reads as -1.
int32_t readReplyLines(ChannelContext* ctx)
{
    ctx->replyCode = 0;
    char* area = ctx->responseBuffer;
    int32_t pos = 0;
    bool firstLine = true;
    uint32_t lastProgress = plat::tickCount();
    area[0] = '\0';
    for (;;) {
        int32_t room = replyArea - pos;
        if (room <= 1)
            return ZEM_RESPONSE_OVERFLOW;
        int32_t n = readLineWithWait(ctx, area + pos, room, 0, timing.replyTimeout);
        if (n < 0)
            return n == -1 ? ZEM_SOCKET_CLOSED : n;
        if (n == 0) {
            // the next line has not arrived yet: wait for it, bounded
            uint32_t now = plat::tickCount();
            uint32_t waited = now - lastProgress;
            if (waited >= timing.replyTimeout)
                return ZEM_TIMEOUT;
            waitReadable(ctx, timing.replyTimeout - waited);
            continue;
        }
        lastProgress = plat::tickCount();
        const char* line = area + pos;
        keepLastReplyLine(ctx, line, 127);
        if (firstLine) {
            firstLine = false;
            ctx->replyCode = parseReplyCode(line);
            if (ctx->replyCode >= 400)
                return ZEM_SMTP_ERROR;
        }
        if (line[n - 1] != '\n') {
            // a line that stopped short of its end
            if (n >= room - 1)
                return ZEM_RESPONSE_OVERFLOW;
            return ZEM_TIMEOUT;
        }
        // the reply is complete unless the fourth character continues it
        if (n < 4 || line[3] == ' ' || line[3] == '\r' || line[3] == '\n')
            return 0;
        pos += n;
    }
}

// One POP3 status line: '+' is success.
int32_t readPop3Status(ChannelContext* ctx)
{
    ctx->deadline = 0;
    if (!waitReadable(ctx, timing.pop3ReplyWait))
        return ZEM_TIMEOUT;
    int32_t n = readLineWithWait(ctx, ctx->responseBuffer, replyArea, 0, timing.replyTimeout);
    if (n == -1)
        return ZEM_SOCKET_CLOSED;
    keepLastReplyLine(ctx, ctx->responseBuffer, 128);
    if (n < 0)
        return n;
    if (ctx->responseBuffer[0] == '+') {
        ctx->replyCode = 100;
        return 0;
    }
    ctx->replyCode = 500;
    return ZEM_POP3_ERROR;
}

} // namespace zem
