// Connection control: zemClose (QUIT, states 258 and 259), zemAbort, and
// zemCommand with the raw POP3 command (states 398 and 399).
#include <cstring>

#include "engine/driver.h"
#include "engine/steps.h"
#include "engine/ticks.h"
#include "engine/transport.h"
#include "frame/calls.h"
#include "frame/hooks.h"
#include "frame/log.h"
#include "frame/registry.h"
#include "frame/text.h"
#include "zem32.h"

namespace zem {

// Files a run left open are closed, so nothing leaks: by the protocol's
// hook, then whatever a channel of no protocol holds.
void closeRunFiles(ChannelContext* ctx)
{
    if (ctx->io.protocolKind == protocolPop3)
        pop3CloseFiles(ctx);
    else if (ctx->io.protocolKind == protocolSmtp)
        smtpCloseFiles(ctx);
    if (ctx->run.fileHandle != 0) {
        plat::fileClose(ctx->run.fileHandle);
        ctx->run.fileHandle = 0;
    }
    if (ctx->retrieval.messageFileHandle != 0) {
        plat::fileClose(ctx->retrieval.messageFileHandle);
        ctx->retrieval.messageFileHandle = 0;
    }
}

void endConnection(ChannelContext* ctx)
{
    freeMemory(ctx->channel, 1, 9);
    ctx->io.protocolKind = protocolNone;
    ctx->run.closing = 0;
}

namespace {

// 258: QUIT
int32_t state258SendQuit(ChannelContext* ctx, uint32_t now)
{
    setField(ctx->io.commandBuffer, "QUIT");
    return sendAndAwait(ctx, now, ZEM_WRITE_ERROR, 259);
}

// 259: the answer to QUIT, then the socket is closed
int32_t state259QuitReply(ChannelContext* ctx, uint32_t)
{
    int32_t r = ctx->io.protocolKind == protocolSmtp ? readReplyLines(ctx) : readPop3Status(ctx);
    if (r == 0)
        return 0;
    // a server that hangs up instead of answering QUIT has done what was asked
    if (r < 0 && r != ZEM_SOCKET_CLOSED)
        return failStep(ctx, 0, r);
    closeChannelSocket(ctx);
    ctx->run.nextState = 0;
    // step by step too, the close ends the connection's texts and kind
    if (ctx->run.closing != 0)
        endConnection(ctx);
    return 0;
}

// 398: the raw POP3 command
int32_t state398SendCommand(ChannelContext* ctx, uint32_t now)
{
    setField(ctx->io.commandBuffer, ctx->send.rawCommand, 32);
    return sendAndAwait(ctx, now, ZEM_WRITE_ERROR, 399);
}

// 399: its one status line
int32_t state399CommandReply(ChannelContext* ctx, uint32_t)
{
    int32_t r = awaitPop3Status(ctx);
    if (r <= 0)
        return r;
    ctx->run.nextState = 0;
    return 0;
}

constexpr StateEntry states[] = {
    {258, state258SendQuit},
    {259, state259QuitReply},
    {398, state398SendCommand},
    {399, state399CommandReply},
};

} // namespace

std::span<const StateEntry> controlStates() { return states; }

} // namespace zem

using namespace zem;

extern "C" ZEM_API int32_t ZEM_CALL zemClose(int32_t channel)
{
    ChannelCall call(channel);
    if (call.check < 0)
        return call.check;
    ChannelContext* ctx = call.ctx;
    logText(ctx, "*** zemClose\r\n");
    closeRunFiles(ctx);
    if (!socketOpen(ctx)) {
        // nothing to say QUIT to: the channel just ends idle
        ctx->run.nextState = 0;
        ctx->io.waitingWritable = 0;
        ctx->run.notBefore = 0;
        ctx->run.deadline = 0;
        endConnection(ctx);
        return 0;
    }
    // a close during a connect keeps the connect's deadline; otherwise the
    // socket must take QUIT within replyTimeout, so a peer that stopped
    // reading cannot hold the close for ever
    bool connecting = ctx->run.nextState >= 101 && ctx->run.nextState <= 106 && ctx->run.deadline != 0;
    uint32_t deadline = connecting ? ctx->run.deadline : tickAfterNow(timing.replyTimeout);
    bool blocking = ctx->settings.blockingMode != 0;
    RunStart start{258};
    start.deadline = deadline;
    start.waitForWritable = true;
    start.closing = true;
    int32_t r = startRun(ctx, start);
    if (blocking)
        endConnection(ctx);
    return r;
}

namespace zem {

void abortChannel(ChannelContext* ctx)
{
    ctx->run.afterConnectState = 0;
    ctx->io.lastSocketError = 0;
    ctx->settings.blockingMode = 1;
    closeChannelSocket(ctx);
    ctx->run.nextState = 0;
    ctx->io.waitingWritable = 0;
    ctx->run.notBefore = 0;
    ctx->run.deadline = 0;
    ctx->run.closing = 0;
}

} // namespace zem

extern "C" ZEM_API int32_t ZEM_CALL zemAbort(int32_t channel)
{
    ChannelCall call(channel);
    if (call.check < 0)
        return call.check;
    ChannelContext* ctx = call.ctx;
    logText(ctx, "*** zemAbort\r\n");
    if (call.othersInFlight()) {
        // a call on another thread works on the channel: it fails at its next
        // step and leaves the channel as an abort does
        requestAbort(ctx->channel);
        return 1;
    }
    takeAbortRequest(ctx->channel);
    abortChannel(ctx);
    return 1;
}

extern "C" ZEM_API int32_t ZEM_CALL zemCommand(int32_t channel, const char* text)
{
    ChannelCall call(channel);
    if (call.check < 0)
        return call.check;
    ChannelContext* ctx = call.ctx;
    logText(ctx, "*** zemCommand\r\n");
    if (text == nullptr)
        return ZEM_NULL_POINTER;
    // one command only: the text ends at its first line end
    setField(ctx->send.rawCommand, text, 32);
    ctx->send.rawCommand[strcspn(ctx->send.rawCommand, "\r\n")] = '\0';
    ctx->run.afterConnectState = 0;
    ctx->io.lastSocketError = 0;
    if (ctx->io.protocolKind != protocolPop3 && ctx->io.protocolKind != protocolSmtp)
        return ZEM_BAD_SERVER_NAME;
    // both modes start the run afresh: nothing of an earlier run's timing
    return startRun(ctx, ctx->io.protocolKind == protocolPop3 ? 398 : 298);
}
