// The raw SMTP command of zemCommand: states 298 and 299.
#include "engine/driver.h"
#include "engine/steps.h"
#include "frame/text.h"
#include "zem32.h"

namespace zem {

namespace {

// 298: the application's command line
int32_t state298SendCommand(ChannelContext* ctx, uint32_t now)
{
    setField(ctx->io.commandBuffer, ctx->send.rawCommand, 32);
    return sendAndAwait(ctx, now, ZEM_WRITE_ERROR, 299);
}

// 299: its reply
int32_t state299CommandReply(ChannelContext* ctx, uint32_t)
{
    int32_t r = awaitSmtpReply(ctx);
    if (r <= 0)
        return r;
    ctx->run.nextState = 0;
    return 0;
}

constexpr StateEntry states[] = {
    {298, state298SendCommand},
    {299, state299CommandReply},
};

} // namespace

std::span<const StateEntry> smtpCommandStates() { return states; }

} // namespace zem
