/*
 * Runs the send-and-wait halves of protocol states. sendAndAwait sends commandBuffer and arms
 * pacing, the deadline and the next state. The await functions pass a reader's 1 or 0 through, and
 * end the run through failStep on a negative code.
 */
#include "steps.h"

#include "engine/driver.h"
#include "engine/ticks.h"
#include "engine/transport.h"

namespace zem {

int32_t sendAndAwait(ChannelContext* ctx, uint32_t now, int32_t failCode, int32_t next, uint32_t pause, bool pace)
{
    int32_t r = sendLine(ctx, ctx->io.commandBuffer);
    if (r < 0)
        return failStep(ctx, r, failCode);
    if (pace)
        ctx->run.notBefore = tickAfter(now, timing.stepInterval + pause);
    ctx->run.deadline = tickAfter(now, timing.replyTimeout);
    ctx->run.nextState = next;
    return 0;
}

int32_t smtpReplyArrived(ChannelContext* ctx) { return readReplyLines(ctx); }

int32_t pop3StatusArrived(ChannelContext* ctx) { return readPop3Status(ctx); }

namespace {

// A negative reader code goes to failStep with socket code 0, which returns it again. 1 and 0 are
// returned unchanged.
int32_t failedOrArrived(ChannelContext* ctx, int32_t r) { return r < 0 ? failStep(ctx, 0, r) : r; }

} // namespace

int32_t awaitSmtpReply(ChannelContext* ctx) { return failedOrArrived(ctx, smtpReplyArrived(ctx)); }

int32_t awaitPop3Status(ChannelContext* ctx) { return failedOrArrived(ctx, pop3StatusArrived(ctx)); }

} // namespace zem
