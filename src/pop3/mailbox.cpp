// Mailbox queries: STAT (307, 308), DELE (315, 316), LIST (317, 318) and
// UIDL (320, 321).
#include <cstring>

#include "engine/driver.h"
#include "engine/steps.h"
#include "engine/ticks.h"
#include "engine/transport.h"
#include "frame/calls.h"
#include "frame/log.h"
#include "frame/text.h"
#include "pop3/pop3.h"
#include "zem32.h"

namespace zem {

namespace {

// A one-line answer once it is there: 1 read (status in *status: 1 for
// "+OK", -63 for "-ERR"), 0 not yet, negative: the run failed (a connection
// that is gone, an overlong line), so no count is taken from it.
int32_t answerArrived(ChannelContext* ctx, int32_t* status)
{
    *status = readPop3Status(ctx);
    if (*status == 0)
        return 0;
    // Only a "-ERR" passes through as an answer for the state to judge; any other negative status
    // fails the step here and that result is returned.
    if (*status < 0 && *status != ZEM_POP3_ERROR)
        return failStep(ctx, 0, *status);
    return 1;
}

// 307: STAT
int32_t state307Stat(ChannelContext* ctx, uint32_t now)
{
    setField(ctx->io.commandBuffer, "STAT");
    // Zeroed before sending, so a refused STAT leaves 0.
    ctx->pop3.messageCount = 0;
    return sendAndAwait(ctx, now, ZEM_READ_ERROR, 308);
}

// 308: the count follows "+OK" and one blank
int32_t state308StatReply(ChannelContext* ctx, uint32_t)
{
    int32_t status;
    int32_t r = answerArrived(ctx, &status);
    if (r <= 0)
        return r;
    // Parsing starts after "+OK ", at the fifth byte: for "+OK 5 1200" it starts at "5 1200". The
    // length test keeps that pointer inside the text.
    if (status > 0 && strnlen(ctx->io.responseBuffer, 4) == 4)
        ctx->pop3.messageCount = parseReplyCode(ctx->io.responseBuffer + 4);
    ctx->run.nextState = 0;
    return 0;
}

// 315: DELE
int32_t state315Dele(ChannelContext* ctx, uint32_t now)
{
    formatField(ctx->io.commandBuffer, "DELE %d", ctx->pop3.messageNumber);
    return sendAndAwait(ctx, now, ZEM_READ_ERROR, 316);
}

// 316: its answer; statistic 3 tells "+OK" from "-ERR"
int32_t state316DeleReply(ChannelContext* ctx, uint32_t)
{
    int32_t status;
    int32_t r = answerArrived(ctx, &status);
    if (r <= 0)
        return r;
    ctx->run.nextState = 0;
    return 0;
}

// 317: LIST n
int32_t state317List(ChannelContext* ctx, uint32_t now)
{
    formatField(ctx->io.commandBuffer, "LIST %d", ctx->pop3.messageNumber);
    ctx->pop3.messageSize = 0;
    return sendAndAwait(ctx, now, ZEM_READ_ERROR, 318);
}

// 318: the size follows the second blank
int32_t state318ListReply(ChannelContext* ctx, uint32_t)
{
    int32_t status;
    int32_t r = answerArrived(ctx, &status);
    if (r <= 0)
        return r;
    if (status > 0) {
        // In "+OK 3 4200" the first blank comes before the message number and the second before
        // the size, so parsing starts at "4200"; fewer than two blanks leave size 0.
        const char* first = strchr(ctx->io.responseBuffer, ' ');
        const char* second = first != nullptr ? strchr(first + 1, ' ') : nullptr;
        if (second != nullptr)
            ctx->pop3.messageSize = parseReplyCode(second + 1);
    }
    ctx->run.nextState = 0;
    return 0;
}

// 320: UIDL, for one message or all
int32_t state320Uidl(ChannelContext* ctx, uint32_t now)
{
    // A negative number asks for the whole listing.
    if (ctx->pop3.messageNumber < 0)
        setField(ctx->io.commandBuffer, "UIDL");
    else
        formatField(ctx->io.commandBuffer, "UIDL %d", ctx->pop3.messageNumber);
    ctx->pop3.statusPending = 1;
    ctx->pop3.pieceContinues = 0;
    return sendAndAwait(ctx, now, ZEM_WRITE_ERROR, 321);
}

void terminateUserText(ChannelContext* ctx)
{
    // The NUL goes at userBufferUsed, clamped to userBufferSize and to 0; zemGetEmailUID passes
    // size - 1 as userBufferSize, so the NUL still lands inside the caller's buffer.
    int32_t at = ctx->pop3.userBufferUsed < ctx->pop3.userBufferSize ? ctx->pop3.userBufferUsed : ctx->pop3.userBufferSize;
    ctx->pop3.userBuffer[at < 0 ? 0 : at] = '\0';
}

// 321: the listing, line by line, into the application's buffer
int32_t state321UidlLines(ChannelContext* ctx, uint32_t)
{
    // Once part of a line came, its rest is waited for up to four times pop3ReplyWait.
    int32_t n = readMessageLine(ctx, 4 * timing.pop3ReplyWait);
    if (n == 0)
        return 0;
    if (n < 0) {
        // a listing cut off before its end line: what came is kept, the run fails
        terminateUserText(ctx);
        return failStep(ctx, 0, n);
    }
    Piece piece = takePiece(ctx, n);
    bool lineStart = piece.lineStart;
    const char* line = piece.text;
    // Only at a line start after the status line does a leading single dot end the listing; a line
    // that begins with ".." is copied with both dots.
    if (lineStart && ctx->pop3.statusPending == 0 && line[0] == '.' && line[1] != '.') {
        terminateUserText(ctx);
        ctx->run.nextState = 0;
        return 0;
    }
    // Only what fits is copied; the rest of a long listing is dropped, but reading still goes on
    // to the end line.
    for (int32_t i = 0; i < n && ctx->pop3.userBufferUsed < ctx->pop3.userBufferSize; ++i)
        ctx->pop3.userBuffer[ctx->pop3.userBufferUsed++] = line[i];
    terminateUserText(ctx);
    // The status line is copied too; it counts as a refusal when its first byte is not '+'.
    bool refused = lineStart && ctx->pop3.statusPending != 0 && line[0] != '+';
    if (lineStart)
        ctx->pop3.statusPending = 0;
    // one message: one line; a refusal: no listing follows
    if ((ctx->pop3.messageNumber >= 1 || refused) && ctx->pop3.pieceContinues == 0) {
        ctx->run.nextState = 0;
        return 0;
    }
    // Every piece renews the deadline, so a long listing is limited by silence rather than by its
    // total time.
    ctx->run.deadline = tickAfterNow(timing.replyTimeout);
    return 0;
}

constexpr StateEntry states[] = {
    {307, state307Stat}, {308, state308StatReply}, {315, state315Dele}, {316, state316DeleReply},
    {317, state317List}, {318, state318ListReply}, {320, state320Uidl}, {321, state321UidlLines},
};

} // namespace

std::span<const StateEntry> pop3MailboxStates() { return states; }

// The common start of a POP3 operation: checks, its log line, the kind.
int32_t checkPop3(const ChannelCall& call, const char* logLine, ChannelContext** out)
{
    // A failed channel check returns before anything is logged; the log line is written even for a
    // channel that is not POP3. *out is set only on success.
    if (call.check < 0)
        return call.check;
    ChannelContext* ctx = call.ctx;
    logText(ctx, logLine);
    if (ctx->io.protocolKind != protocolPop3)
        return ZEM_POP3_ONLY;
    *out = ctx;
    return 0;
}

int32_t armPop3(ChannelContext* ctx, int32_t first)
{
    ctx->io.waitingWritable = 1;
    return startRun(ctx, first);
}

} // namespace zem

using namespace zem;

extern "C" ZEM_API int32_t ZEM_CALL zemGetEmailCount(int32_t channel)
{
    ChannelCall call(channel);
    ChannelContext* ctx = nullptr;
    int32_t r = checkPop3(call, "*** zemGetEmailCount\r\n", &ctx);
    if (r < 0)
        return r;
    r = armPop3(ctx, 307);
    // With blockingMode nonzero and no failure, the count set by state 308 is returned; otherwise
    // armPop3's result.
    return (r < 0 || ctx->settings.blockingMode == 0) ? r : ctx->pop3.messageCount;
}

extern "C" ZEM_API int32_t ZEM_CALL zemGetEmailSize(int32_t channel, int32_t number)
{
    ChannelCall call(channel);
    ChannelContext* ctx = nullptr;
    int32_t r = checkPop3(call, "*** zemGetEmailSize\r\n", &ctx);
    if (r < 0)
        return r;
    if (number < 1)
        return ZEM_NO_SUCH_MESSAGE;
    ctx->pop3.messageNumber = number;
    r = armPop3(ctx, 317);
    return (r < 0 || ctx->settings.blockingMode == 0) ? r : ctx->pop3.messageSize;
}

extern "C" ZEM_API int32_t ZEM_CALL zemDeleteEmail(int32_t channel, int32_t number)
{
    ChannelCall call(channel);
    ChannelContext* ctx = nullptr;
    int32_t r = checkPop3(call, "*** zemDelete\r\n", &ctx);
    if (r < 0)
        return r;
    if (number < 1)
        return ZEM_NO_SUCH_MESSAGE;
    ctx->pop3.messageNumber = number;
    // Only armPop3's result comes back, in blocking mode too; whether the server accepted DELE is
    // not returned.
    return armPop3(ctx, 315);
}

extern "C" ZEM_API int32_t ZEM_CALL zemGetEmailUID(int32_t channel, int32_t number, char* buffer, int32_t size)
{
    ChannelCall call(channel);
    ChannelContext* ctx = nullptr;
    int32_t r = checkPop3(call, "*** zemGetEmailUID\r\n", &ctx);
    if (r < 0)
        return r;
    // Only 0 is refused: a negative number selects the full listing in state 320.
    if (number == 0)
        return ZEM_NO_SUCH_MESSAGE;
    if (buffer == nullptr)
        return ZEM_NULL_BUFFER;
    // One byte of the 128 or more is held back for the terminator by passing size - 1 on.
    if (size < 128)
        return ZEM_BUFFER_TOO_SMALL;
    ctx->pop3.messageNumber = number;
    ctx->pop3.userBuffer = buffer;
    ctx->pop3.userBufferSize = size - 1;
    ctx->pop3.userBufferUsed = 0;
    r = armPop3(ctx, 320);
    if (r < 0 || ctx->settings.blockingMode == 0)
        return r;
    // The length is measured up to the terminator state 321 wrote, bounded by size.
    return static_cast<int32_t>(strnlen(buffer, static_cast<size_t>(size)));
}
