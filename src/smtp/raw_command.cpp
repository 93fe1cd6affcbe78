// The raw SMTP command of zemCommand: states 298 and 299.
#include "engine/driver.h"
#include "engine/ticks.h"
#include "engine/transport.h"
#include "frame/text.h"
#include "zem32.h"

namespace zem {

namespace {

// 298: the application's command line
int32_t state298SendCommand(ChannelContext* ctx, uint32_t now)
{
    setField(ctx->commandBuffer, ctx->rawCommand, 32);
    int32_t r = sendLine(ctx, ctx->commandBuffer);
    if (r < 0)
        return failStep(ctx, r, ZEM_WRITE_ERROR);
    ctx->notBefore = tickAfter(now, timing.stepInterval);
    ctx->deadline = tickAfter(now, timing.replyTimeout);
    ctx->nextState = 299;
    return 0;
}

// 299: its reply
int32_t state299CommandReply(ChannelContext* ctx, uint32_t)
{
    if (!waitReadable(ctx, 0))
        return 0;
    int32_t r = readReplyLines(ctx);
    if (r < 0)
        return failStep(ctx, 0, r);
    ctx->nextState = 0;
    return 0;
}

constexpr StateEntry states[] = {
    {298, state298SendCommand},
    {299, state299CommandReply},
};

} // namespace

std::span<const StateEntry> smtpCommandStates() { return states; }

} // namespace zem
