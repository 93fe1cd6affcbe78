#include "pop3/message_lines.h"

#include "engine/ticks.h"
#include "engine/transport.h"
#include "frame/channel.h"

namespace zem {

// A line is taken whole; a piece of one only when it fills the buffer, when
// nothing more comes within nextWait (blocking mode), or when the connection
// closed behind it. In step-by-step mode the piece of a line whose rest has
// not come stays in the ring for the next step, so the readers never see a
// line cut where the network happened to cut it. New bytes count as
// progress: the step's deadline is an idle time-out for message data.
int32_t readLinePiece(ChannelContext* ctx, char* buffer, int32_t size, uint32_t firstWait, uint32_t nextWait)
{
    if (buffer == nullptr || size < 2)
        return 0;
    if (!waitReadable(ctx, firstWait))
        return 0;
    int32_t n = 0;
    bool timedOut = false;
    while (!timedOut && n < size - 1) {
        int32_t held = ringHeld(ctx);
        int32_t k = lineReady(ctx, size - 1 - n);
        if (ringHeld(ctx) > held && ctx->run.deadline != 0)
            ctx->run.deadline = tickAfterNow(timing.replyTimeout);
        if (k < 0) {
            if (n > 0)
                break;   // a piece that came before the close is kept
            return k;
        }
        if (k == 0) {
            if (n > 0 && ctx->settings.blockingMode == 0)
                break;
            if (waitForMore(ctx, nextWait))
                continue;
            if (ctx->settings.blockingMode == 0)
                return 0;
            // the rest did not come in time: the piece goes on its own
            timedOut = true;
            k = ringHeld(ctx);
            if (k > size - 1 - n)
                k = size - 1 - n;
            if (k == 0)
                break;
        }
        int32_t got = consume(ctx, buffer + n, k);
        if (got <= 0) {
            if (n > 0)
                break;
            return got < 0 ? got : 0;
        }
        n += got;
        if (buffer[n - 1] == '\n')
            break;
    }
    buffer[n] = '\0';
    return n;
}

bool foldLookaheadReady(ChannelContext* ctx)
{
    int32_t full = ringSize - 1;
    bool gone = fillRing(ctx) < 0;
    int32_t end = ringLineEnd(ctx, 0, full);
    if (end == 0)
        return true;   // no whole line yet: the reader decides
    // the line that ends the message is followed by nothing
    if (ringByte(ctx, 0) == '.' && (end == 2 || (end == 3 && ringByte(ctx, 1) == '\r')))
        return true;
    for (;;) {
        int32_t next = ringByte(ctx, end);
        if (next < 0)
            return gone || ringHeld(ctx) >= full;
        if (next != ' ' && next != '\t')
            return true;
        int32_t after = ringLineEnd(ctx, end, full);
        if (after == 0)
            return gone || ringHeld(ctx) >= full;
        end = after;
    }
}

} // namespace zem
