// zemDriver: one step of one channel per call.
#include "driver.h"

#include <array>

#include "engine/ticks.h"
#include "engine/transport.h"
#include "frame/calls.h"
#include "frame/errors.h"
#include "frame/log.h"
#include "zem32.h"

namespace zem {

namespace {

using StateTable = std::array<StateHandler, lastStateNumber + 1>;

constexpr StateTableOf tables[] = {
    {"engine/connect.cpp", connectStates},
    {"engine/control.cpp", controlStates},
    {"smtp/greeting.cpp", smtpGreetingStates},
    {"smtp/auth.cpp", smtpAuthStates},
    {"smtp/raw_command.cpp", smtpCommandStates},
    {"smtp/transaction.cpp", smtpTransactionStates},
    {"compose/headers.cpp", headerStates},
    {"compose/mime.cpp", mimeStates},
    {"compose/body.cpp", bodyStates},
    {"pop3/login.cpp", pop3LoginStates},
    {"pop3/mailbox.cpp", pop3MailboxStates},
    {"pop3/retrieve.cpp", pop3RetrieveStates},
};

// The tables are disjoint and inside the range (tests/test_state_tables.cpp
// checks it), so the order they are read in does not matter.
StateTable buildStateTable()
{
    StateTable table{};
    for (const StateTableOf& t : tables)
        for (const StateEntry& e : t.table())
            if (e.number >= firstStateNumber && e.number <= lastStateNumber)
                table[static_cast<size_t>(e.number)] = e.handler;
    return table;
}

} // namespace

std::span<const StateTableOf> allStateTables() { return tables; }

StateHandler handlerFor(int32_t state)
{
    static const StateTable table = buildStateTable();
    if (state < firstStateNumber || state > lastStateNumber)
        return nullptr;
    return table[static_cast<size_t>(state)];
}

int32_t failStep(ChannelContext* ctx, int32_t sockCode, int32_t code)
{
    if (logOpen(ctx)) {
        logFormat(ctx, "ERROR(%ld): SockCode=%d ZemCode=%d PrevState=%d ThisState=%d NextState=%d\r\n",
                  static_cast<long>(plat::tickCount()), sockCode, code, ctx->run.prevState, ctx->run.state, ctx->run.nextState);
        char text[128];
        if (code < 0 && errorTextInto(ctx, code, text, sizeof text) > 0)
            logText(ctx, text);
        if (sockCode < 0 && errorTextInto(ctx, sockCode, text, sizeof text) > 0)
            logText(ctx, text);
    }
    if (code < 0) {
        ctx->run.nextState = 0;
        ctx->run.prevState = ctx->run.state;
        ctx->run.state = -1;
        ctx->io.lastSocketError = sockCode;
        // a finished run leaves no timing behind: the next call finds the
        // channel idle
        ctx->run.notBefore = 0;
        ctx->run.deadline = 0;
        ctx->io.waitingWritable = 0;
        ctx->io.replyUsed = 0;
        ctx->io.replyLines = 0;
        ctx->io.replyMidLine = 0;
        ctx->io.sendUsed = 0;
        closeChannelSocket(ctx);
        // a close that fails ends the connection as one that succeeds
        if (ctx->run.closing != 0)
            endConnection(ctx);
    }
    plat::sleepMs(0);
    return code;
}

} // namespace zem

using namespace zem;

extern "C" ZEM_API int32_t ZEM_CALL zemDriver(int32_t channel)
{
    ChannelCall call(channel);
    if (call.check < 0)
        return call.check;
    ChannelContext* ctx = call.ctx;
    ctx->io.commandBuffer[0] = '\0';
    // a reply gathered over several steps keeps what it has so far
    if (ctx->io.replyLines == 0)
        ctx->io.responseBuffer[0] = '\0';
    uint32_t now = plat::tickCount();
    if (takeAbortRequest(ctx->channel)) {
        // zemAbort from another thread: the run ends here, closed as the
        // channel's mode closes (step by step without the pause)
        if (ctx->run.nextState != 0)
            failStep(ctx, 0, ZEM_SOCKET_CLOSED);
        else
            closeChannelSocket(ctx);
        abortChannel(ctx);
        return ZEM_SOCKET_CLOSED;
    }
    // an idle channel has nothing to wait for: no pacing, no deadline
    if (ctx->run.nextState == 0) {
        if (ctx->run.prevState != 0)
            logFormat(ctx, "<%3d:%ld>\r\n", 0, static_cast<long>(now));
        ctx->run.prevState = 0;
        ctx->run.state = -1;
        ctx->run.notBefore = 0;
        ctx->run.deadline = 0;
        ctx->io.waitingWritable = 0;
        return 0;
    }
    if (ctx->run.notBefore != 0 && tickBefore(now, ctx->run.notBefore)) {
        plat::sleepMs(0);
        return ZEM_CALL_AGAIN;
    }
    // past the deadline the step still runs, so a reply that arrived in time
    // is read however late the call comes; the run times out when the step
    // makes no progress
    bool late = ctx->run.deadline != 0 && tickBefore(ctx->run.deadline, now);
    // a step waits for a socket that can take its line; a socket that is
    // gone or broken never becomes writable, so the step runs and its send fails
    // a line that goes into the send buffer does not wait for the socket
    bool collected = collectsLines(ctx->run.nextState) && sendRoomForALine(ctx);
    if (ctx->io.waitingWritable != 0 && !collected && socketOpen(ctx) && socketReady(ctx, plat::Ready::exception) <= 0 &&
        socketReady(ctx, plat::Ready::writable) <= 0) {
        if (late)
            return failStep(ctx, 0, ZEM_TIMEOUT);
        plat::sleepMs(0);
        return ZEM_CALL_AGAIN;
    }
    // a full send buffer leaves once the socket can take it
    if (ctx->io.sendUsed > 0 && !sendRoomForALine(ctx)) {
        int32_t w = flushSend(ctx);
        if (w < 0)
            return failStep(ctx, w, ZEM_WRITE_ERROR);
    }
    uint32_t deadline = ctx->run.deadline;
    uint32_t moved = ctx->io.bytesMoved;
    ctx->io.waitingWritable = 0;
    ctx->run.state = ctx->run.nextState;
    // the step counter wraps as an unsigned count does
    ctx->run.stepCount = static_cast<int32_t>(static_cast<uint32_t>(ctx->run.stepCount) + 1u);
    if (ctx->run.state != ctx->run.prevState)
        logFormat(ctx, "<%3d:%ld>\r\n", ctx->run.state, static_cast<long>(now));

    // 101 and 102 are one step with 103
    int32_t number = (ctx->run.state == 101 || ctx->run.state == 102) ? 103 : ctx->run.state;
    StateHandler handler = handlerFor(number);
    if (handler == nullptr) {
        logFormat(ctx, "ERROR! Unknown state %d\r\n", ctx->run.state);
    } else {
        int32_t r = handler(ctx, now);
        if (r < 0)
            return r;
        if (r == ZEM_CALL_AGAIN) {
            // the step waits for the socket (the TLS handshake): it runs again,
            // unless its time is up
            if (late && ctx->run.deadline == deadline) {
                ctx->run.state = -1;
                return failStep(ctx, 0, ZEM_TIMEOUT);
            }
            ctx->run.prevState = ctx->run.state;
            ctx->run.state = -1;
            return ZEM_CALL_AGAIN;
        }
    }
    // collected lines leave when the run stops collecting them: a reply is
    // awaited, or the run is over
    if (ctx->io.sendUsed > 0 && !collectsLines(ctx->run.nextState)) {
        int32_t w = flushSend(ctx);
        if (w < 0)
            return failStep(ctx, w, ZEM_WRITE_ERROR);
    }
    ctx->run.stepProgressed = (ctx->run.nextState != ctx->run.state || ctx->run.deadline != deadline || ctx->io.bytesMoved != moved) ? 1 : 0;
    if (late && ctx->run.nextState == ctx->run.state && ctx->run.deadline == deadline) {
        // logged as the time-out found before the step
        ctx->run.state = -1;
        return failStep(ctx, 0, ZEM_TIMEOUT);
    }
    if (ctx->run.nextState == 0) {
        // the run is over: nothing of its timing stays behind
        ctx->run.notBefore = 0;
        ctx->run.deadline = 0;
        ctx->io.waitingWritable = 0;
    }
    ctx->run.prevState = ctx->run.state;
    ctx->run.state = -1;
    return ctx->run.nextState;
}

namespace zem {

// Between steps that made no progress the loop waits on the socket instead
// of spinning: at most pollSleep, never past the next notBefore or deadline,
// and at once when the server's data arrives. Bytes already in the ring do
// not end the wait: the step has seen them and waits for more (or for a
// socket it can write to).
static void waitForProgress(ChannelContext* ctx)
{
    uint32_t now = plat::tickCount();
    uint32_t wait = timing.pollSleep == 0 ? 1 : timing.pollSleep;
    if (ctx->run.notBefore != 0 && tickBefore(now, ctx->run.notBefore)) {
        uint32_t left = ctx->run.notBefore - now;
        plat::sleepMs(left < wait ? left : wait);
        return;
    }
    if (ctx->run.deadline != 0) {
        if (!tickBefore(now, ctx->run.deadline))
            wait = 1;
        else if (ctx->run.deadline - now + 1 < wait)
            wait = ctx->run.deadline - now + 1;
    }
    // a connect in progress (state 106) and a step held back until the socket
    // can be written wait for writability; every other state for the reply
    bool forWrite = ctx->io.waitingWritable != 0 || ctx->run.nextState == 106;
    if (!forWrite && tlsDataWaiting(ctx)) {
        // decrypted bytes wait inside the TLS session, where no poll sees them
        plat::sleepMs(0);
        return;
    }
    plat::Ready kind = forWrite ? plat::Ready::writable : plat::Ready::readable;
    plat::socketWait(ctx->io.socket, kind, wait);
}

int32_t runBlocking(int32_t channel)
{
    ChannelContext* ctx = channelFor(channel);
    for (;;) {
        int32_t r = zemDriver(channel);
        if (r <= 0)
            return r;
        // steps that make progress run back to back; only a step that waits
        // for the network waits, on the socket
        bool waiting = r == ZEM_CALL_AGAIN || (ctx != nullptr && r == ctx->run.prevState && ctx->run.stepProgressed == 0);
        if (waiting && ctx != nullptr)
            waitForProgress(ctx);
    }
}

void armRun(ChannelContext* ctx)
{
    ctx->run.afterConnectState = 0;
    ctx->io.lastSocketError = 0;
    ctx->run.notBefore = 0;
    ctx->run.deadline = 0;
    ctx->io.replyUsed = 0;
    ctx->io.replyLines = 0;
    ctx->io.replyMidLine = 0;
    ctx->run.closing = 0;
}

int32_t startRun(ChannelContext* ctx, const RunStart& start)
{
    armRun(ctx);
    if (start.deadline != 0)
        ctx->run.deadline = start.deadline;
    if (start.waitForWritable)
        ctx->io.waitingWritable = 1;
    if (start.closing)
        ctx->run.closing = 1;
    ctx->run.nextState = start.first;
    if (ctx->settings.blockingMode == 0)
        return 0;
    if (start.blockingNote != nullptr)
        logText(ctx, start.blockingNote);
    return runBlocking(ctx->channel);
}

int32_t startRun(ChannelContext* ctx, int32_t first) { return startRun(ctx, RunStart{first}); }

} // namespace zem
