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

const char* checkedName(const ChannelContext* ctx)
{
    return ctx->tlsHostName[0] != '\0' ? ctx->tlsHostName : ctx->serverName;
}

} // namespace

int32_t beginTlsUpgrade(ChannelContext* ctx, int32_t after)
{
    ctx->tlsAfterState = after;
    ctx->nextState = 107;
    return 0;
}

// 107: the session on the connected socket
int32_t state107TlsStart(ChannelContext* ctx, uint32_t now)
{
    ctx->tlsDetail[0] = '\0';
    ctx->tlsDescription[0] = '\0';
    // whatever came before the handshake was sent in clear after the server
    // agreed to TLS: it would be taken for protected data
    if (ringHeld(ctx) > 0) {
        setField(ctx->tlsDetail, "the server sent data in clear before the handshake");
        return failStep(ctx, 0, ZEM_TLS_HANDSHAKE_FAILED);
    }
    plat::TlsSettings settings{checkedName(ctx), ctx->tlsCaPath, ctx->tlsNoVerify == 0};
    int32_t result = plat::tlsFailHandshake;
    endTls(ctx);
    ctx->tls = plat::tlsOpen(ctx->socket, settings, result, ctx->tlsDetail, sizeof ctx->tlsDetail);
    if (ctx->tls == nullptr)
        return failStep(ctx, 0, codeOf(result));
    if (ctx->tlsNoVerify != 0)
        logText(ctx, "TLS: certificate checks are off\r\n");
    else
        logFormat(ctx, "TLS: checking the certificate for %s against %s\r\n", settings.hostName,
                  ctx->tlsCaPath[0] != '\0' ? ctx->tlsCaPath : "the system's trust store");
    ctx->notBefore = 0;
    ctx->deadline = tickAfter(now, timing.connectTimeout);
    ctx->nextState = 108;
    return state108TlsHandshake(ctx, now);
}

// 108: one round of the handshake; 9999 while it waits for the socket
int32_t state108TlsHandshake(ChannelContext* ctx, uint32_t now)
{
    if (ctx->tls == nullptr)
        return failStep(ctx, 0, ZEM_TLS_HANDSHAKE_FAILED);
    int32_t r = plat::tlsHandshake(ctx->tls, ctx->tlsDetail, sizeof ctx->tlsDetail);
    if (r == plat::tlsWantRead)
        return ZEM_CALL_AGAIN;
    if (r == plat::tlsWantWrite) {
        ctx->waitingWritable = 1;
        return ZEM_CALL_AGAIN;
    }
    if (r != plat::tlsDone) {
        logFormat(ctx, "TLS: %s\r\n", ctx->tlsDetail);
        return failStep(ctx, 0, codeOf(r));
    }
    plat::tlsDescribe(ctx->tls, ctx->tlsDescription, sizeof ctx->tlsDescription);
    logFormat(ctx, "TLS: %s\r\n", ctx->tlsDescription);
    ctx->notBefore = tickAfter(now, timing.stepInterval);
    ctx->deadline = tickAfter(now, timing.replyTimeout);
    ctx->nextState = ctx->tlsAfterState;
    return 0;
}

} // namespace zem
