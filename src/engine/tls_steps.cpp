// States 107 and 108: the TLS handshake, never waiting inside a step.
#include "tls_steps.h"

#include "engine/driver.h"
#include "engine/ticks.h"
#include "engine/transport.h"
#include "frame/log.h"
#include "frame/text.h"
#include "platform/tls.h"
#include "zem32.h"

namespace zem {

namespace {

// Maps a platform TLS result to the exported code. Any result not listed, plat::tlsFailHandshake
// included, becomes ZEM_TLS_HANDSHAKE_FAILED.
int32_t codeOf(int32_t tlsResult)
{
    switch (tlsResult) {
    case plat::tlsFailUntrusted: return ZEM_CERT_UNTRUSTED;
    case plat::tlsFailExpired: return ZEM_CERT_EXPIRED;
    case plat::tlsFailName: return ZEM_CERT_NAME_MISMATCH;
    case plat::tlsFailUnavailable: return ZEM_TLS_UNAVAILABLE;
    default: return ZEM_TLS_HANDSHAKE_FAILED;
    }
}

// The name the certificate is checked against: tlsHostName when it is set, else the configured
// server name.
const char* checkedName(const ChannelContext* ctx)
{
    return ctx->security.tlsHostName[0] != '\0' ? ctx->security.tlsHostName : ctx->settings.serverName;
}

} // namespace

int32_t beginTlsUpgrade(ChannelContext* ctx, int32_t after)
{
    // No handshake runs here. The state is only chosen; 107 runs on a later step, and the machine
    // goes on at after once 108 succeeds.
    ctx->security.tlsAfterState = after;
    ctx->run.nextState = 107;
    return 0;
}

// 107: the session on the connected socket
int32_t state107TlsStart(ChannelContext* ctx, uint32_t now)
{
    ctx->security.tlsDetail[0] = '\0';
    ctx->security.tlsDescription[0] = '\0';
    // whatever came before the handshake was sent in clear after the server
    // agreed to TLS: it would be taken for protected data
    if (ringHeld(ctx) > 0) {
        setField(ctx->security.tlsDetail, "the server sent data in clear before the handshake");
        return failStep(ctx, 0, ZEM_TLS_HANDSHAKE_FAILED);
    }
    plat::TlsSettings settings{checkedName(ctx), ctx->security.tlsCaPath, ctx->security.tlsNoVerify == 0};
    int32_t result = plat::tlsFailHandshake;
    // A session still set is closed first, so tlsOpen's result never overwrites one left open.
    endTls(ctx);
    ctx->security.tls = plat::tlsOpen(ctx->io.socket, settings, result, ctx->security.tlsDetail, sizeof ctx->security.tlsDetail);
    if (ctx->security.tls == nullptr)
        return failStep(ctx, 0, codeOf(result));
    if (ctx->security.tlsNoVerify != 0)
        logText(ctx, "TLS: certificate checks are off\r\n");
    else
        logFormat(ctx, "TLS: checking the certificate for %s against %s\r\n", settings.hostName,
                  ctx->security.tlsCaPath[0] != '\0' ? ctx->security.tlsCaPath : "the system's trust store");
    // notBefore 0 lets the handshake rounds run unpaced, and connectTimeout bounds the whole
    // handshake. The first round runs at once, in this same call.
    ctx->run.notBefore = 0;
    ctx->run.deadline = tickAfter(now, timing.connectTimeout);
    ctx->run.nextState = 108;
    return state108TlsHandshake(ctx, now);
}

// 108: one round of the handshake; 9999 while it waits for the socket
int32_t state108TlsHandshake(ChannelContext* ctx, uint32_t now)
{
    if (ctx->security.tls == nullptr)
        return failStep(ctx, 0, ZEM_TLS_HANDSHAKE_FAILED);
    int32_t r = plat::tlsHandshake(ctx->security.tls, ctx->security.tlsDetail, sizeof ctx->security.tlsDetail);
    // ZEM_CALL_AGAIN leaves nextState at 108, so the round repeats once the socket is ready.
    // waitingWritable makes that wait be for a writable socket.
    if (r == plat::tlsWantRead)
        return ZEM_CALL_AGAIN;
    if (r == plat::tlsWantWrite) {
        ctx->io.waitingWritable = 1;
        return ZEM_CALL_AGAIN;
    }
    // Any other result logs the detail tlsHandshake wrote and ends the run with the mapped code.
    if (r != plat::tlsDone) {
        logFormat(ctx, "TLS: %s\r\n", ctx->security.tlsDetail);
        return failStep(ctx, 0, codeOf(r));
    }
    plat::tlsDescribe(ctx->security.tls, ctx->security.tlsDescription, sizeof ctx->security.tlsDescription);
    logFormat(ctx, "TLS: %s\r\n", ctx->security.tlsDescription);
    // After success the following state is paced by stepInterval and must see its reply within
    // replyTimeout, as after a sent command.
    ctx->run.notBefore = tickAfter(now, timing.stepInterval);
    ctx->run.deadline = tickAfter(now, timing.replyTimeout);
    ctx->run.nextState = ctx->security.tlsAfterState;
    return 0;
}

} // namespace zem
