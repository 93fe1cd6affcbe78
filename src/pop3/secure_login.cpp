// STLS and the OAuth 2.0 login of POP3: states 322 to 326.
#include "secure_login.h"

#include <cstring>

#include "codec/base64.h"
#include "engine/driver.h"
#include "engine/steps.h"
#include "engine/ticks.h"
#include "engine/tls_steps.h"
#include "engine/transport.h"
#include "frame/log.h"
#include "frame/text.h"
#include "shared/sasl.h"
#include "zem32.h"

namespace zem {

// a command line with its initial response may be 255 octets at most;
// a longer response follows the server's empty challenge on a line of its own
constexpr int32_t maxInitialResponseLine = 255;

int32_t pop3LoginState(const ChannelContext* ctx)
{
    if (ctx->security.oauthToken[0] != '\0')
        return 324;
    return ctx->settings.useApop != 0 ? 302 : 303;
}

// 322: STLS
int32_t state322Stls(ChannelContext* ctx, uint32_t now)
{
    setField(ctx->io.commandBuffer, "STLS");
    return sendAndAwait(ctx, now, ZEM_WRITE_ERROR, 323);
}

// 323: +OK starts the handshake, then the login; -ERR: no TLS here
int32_t state323StlsReply(ChannelContext* ctx, uint32_t)
{
    int32_t r = pop3StatusArrived(ctx);
    if (r == 0)
        return 0;
    if (r == ZEM_POP3_ERROR) {
        setField(ctx->security.tlsDetail, ctx->io.lastReplyLine);
        ctx->security.tlsDetail[strcspn(ctx->security.tlsDetail, "\r\n")] = '\0';
        return failStep(ctx, 0, ZEM_TLS_NOT_OFFERED);
    }
    if (r < 0)
        return failStep(ctx, 0, r);
    return beginTlsUpgrade(ctx, pop3LoginState(ctx));
}

// 324: AUTH with the initial response, or without it when too long
int32_t state324OAuth(ChannelContext* ctx, uint32_t now)
{
    ctx->scratchText[0] = '\0';
    ctx->security.oauthChosen = ctx->security.oauthMechanism == oauthBearer ? oauthBearer : oauthXoauth2;
    char line[base64LineSize(sizeof ctx->security.oauthToken + 400) + 32];
    char prefix[32];
    formatText(prefix, sizeof prefix, "AUTH %s ", oauthName(ctx->security.oauthChosen));
    int32_t n = oauthCommandLine(ctx, prefix, ctx->security.oauthChosen, line, sizeof line);
    ctx->security.oauthResponseSent = 1;
    if (n > maxInitialResponseLine) {
        n = formatText(line, sizeof line, "AUTH %s\r\n", oauthName(ctx->security.oauthChosen));
        ctx->security.oauthResponseSent = 0;
    }
    int32_t r = sendBytes(ctx, line, n);
    if (r < 0)
        return failStep(ctx, r, ZEM_WRITE_ERROR);
    ctx->run.notBefore = tickAfter(now, timing.stepInterval);
    ctx->run.deadline = tickAfter(now, timing.replyTimeout);
    ctx->run.nextState = 325;
    return 0;
}

// 325: +OK, -ERR, or a continuation: the empty one asks for the initial
// response, one after it carries the error, answered by the dummy
int32_t state325OAuthReply(ChannelContext* ctx, uint32_t now)
{
    int32_t r = awaitPop3Status(ctx);
    if (r <= 0)
        return r;
    if (strncmp(ctx->io.responseBuffer, "+OK", 3) == 0) {
        logFormat(ctx, "AUTH %s ok\r\n", oauthName(ctx->security.oauthChosen));
        ctx->run.nextState = 0;
        return 0;
    }
    const char* challenge = ctx->io.responseBuffer[1] == ' ' ? ctx->io.responseBuffer + 2 : "";
    if (ctx->security.oauthResponseSent == 0) {
        char line[base64LineSize(sizeof ctx->security.oauthToken + 400) + 32];
        int32_t n = oauthCommandLine(ctx, "", ctx->security.oauthChosen, line, sizeof line);
        ctx->security.oauthResponseSent = 1;
        r = sendBytes(ctx, line, n);
        if (r < 0)
            return failStep(ctx, r, ZEM_WRITE_ERROR);
        ctx->run.notBefore = tickAfter(now, timing.stepInterval);
        ctx->run.deadline = tickAfter(now, timing.replyTimeout);
        return 0;
    }
    keepOAuthError(ctx, challenge);
    setField(ctx->io.commandBuffer, oauthDummyResponse(ctx->security.oauthChosen));
    return sendAndAwait(ctx, now, ZEM_WRITE_ERROR, 326);
}

// 326: the final answer after the error challenge
int32_t state326OAuthVerdict(ChannelContext* ctx, uint32_t)
{
    int32_t r = pop3StatusArrived(ctx);
    if (r == 0)
        return 0;
    if (r < 0) {
        joinOAuthError(ctx);
        return failStep(ctx, 0, r);
    }
    ctx->run.nextState = 0;
    return 0;
}

} // namespace zem
