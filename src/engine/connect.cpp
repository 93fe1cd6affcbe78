// The connect sequence shared by SMTP and POP3: states 101 to 106.
#include <cstring>

#include "engine/driver.h"
#include "engine/ticks.h"
#include "engine/transport.h"
#include "engine/tls_steps.h"
#include "frame/log.h"
#include "zem32.h"

namespace zem {

namespace {

// 101, 102, 103: the local host name, only logged; a failure is ignored
int32_t state103LocalHost(ChannelContext* ctx, uint32_t)
{
    ctx->io.commandBuffer[0] = '\0';
    getLocalHostName(ctx->io.responseBuffer, 2048);
    logFormat(ctx, "LocalHost = '%s'\r\n", ctx->io.responseBuffer);
    ctx->run.nextState = 104;
    return 0;
}

// 104: the server's address; a dotted quad is never looked up
int32_t state104Resolve(ChannelContext* ctx, uint32_t)
{
    logFormat(ctx, "Server = '%s'\r\n", ctx->settings.serverName);
    if (isDottedQuad(ctx->settings.serverName)) {
        ctx->io.serverAddress = parseDottedQuad(ctx->settings.serverName);
    } else {
        int32_t r = resolveServer(ctx);
        if (r < 1)
            return failStep(ctx, r, ZEM_SERVER_NOT_FOUND);
    }
    if (logOpen(ctx)) {
        char quad[32];
        formatDottedQuad(ctx->io.serverAddress, quad, sizeof quad);
        logFormat(ctx, "ServerIP = %s\r\n", quad);
    }
    ctx->run.nextState = 105;
    return 0;
}

// 105: the socket, and the connect started
int32_t state105Connect(ChannelContext* ctx, uint32_t now)
{
    plat::lockEnter();
    if (socketOpen(ctx)) {
        // a connect over a connection that was never closed: the old socket goes
        endTls(ctx);
        plat::socketClose(ctx->io.socket);
        ctx->io.socket = plat::invalidSocket;
    }
    plat::Socket s = plat::socketCreate();
    plat::lockLeave();
    // what the last connection's TLS said does not describe this one
    ctx->security.tlsDescription[0] = '\0';
    ctx->security.tlsDetail[0] = '\0';
    if (s == plat::invalidSocket)
        return ZEM_INVALID_SOCKET;   // nextState stays 105: the next call tries again
    if (ctx->settings.nonBlockingConnect != 0)
        plat::socketSetNonBlocking(s, true);
    ctx->io.socket = s;
    int32_t r = connectServer(ctx, ctx->io.serverAddress, ctx->io.port);
    if (r < 0)
        return failStep(ctx, r, ZEM_CONNECT_ERROR);
    ctx->run.notBefore = tickAfter(now, timing.stepInterval);
    ctx->run.deadline = tickAfter(now, timing.connectTimeout);
    ctx->run.nextState = 106;
    return 0;
}

// 106: wait until the connect completes
int32_t state106Connected(ChannelContext* ctx, uint32_t now)
{
    if (socketReady(ctx, plat::Ready::exception) > 0)
        return failStep(ctx, 0, ZEM_CONNECT_ERROR);
    if (socketReady(ctx, plat::Ready::writable) > 0) {
        if (ctx->settings.nonBlockingConnect != 0)
            plat::socketSetNonBlocking(ctx->io.socket, false);
        ctx->run.notBefore = tickAfter(now, timing.stepInterval);
        ctx->run.deadline = tickAfter(now, timing.replyTimeout);
        ctx->run.nextState = ctx->run.afterConnectState;
        if (ctx->security.tlsMode == 2) {
            // implicit TLS: the handshake comes before the greeting
            ctx->security.tlsAfterState = ctx->run.afterConnectState;
            ctx->run.nextState = 107;
        }
    }
    return 0;
}

constexpr StateEntry states[] = {
    {103, state103LocalHost},
    {104, state104Resolve},
    {105, state105Connect},
    {106, state106Connected},
    {107, state107TlsStart},
    {108, state108TlsHandshake},
};

} // namespace

std::span<const StateEntry> connectStates() { return states; }

} // namespace zem
