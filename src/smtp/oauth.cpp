// OAuth 2.0 login and STARTTLS for SMTP: states 172 to 176.
#include "oauth.h"

#include <cstring>

#include "codec/base64.h"
#include "engine/driver.h"
#include "engine/steps.h"
#include "engine/ticks.h"
#include "engine/tls_steps.h"
#include "engine/transport.h"
#include "frame/log.h"
#include "frame/text.h"
#include "zem32.h"

namespace zem {

// 172: STARTTLS
int32_t state172StartTls(ChannelContext* ctx, uint32_t now)
{
    setField(ctx->io.commandBuffer, "STARTTLS");
    return sendAndAwait(ctx, now, ZEM_WRITE_ERROR, 173);
}

// 173: the server's answer; 220 starts the handshake, then EHLO again
int32_t state173StartTlsReply(ChannelContext* ctx, uint32_t)
{
    int32_t r = smtpReplyArrived(ctx);
    if (r == 0)
        return 0;
    if (r == ZEM_SMTP_ERROR || (r > 0 && ctx->io.replyCode != 220)) {
        setField(ctx->security.tlsDetail, ctx->io.lastReplyLine);
        ctx->security.tlsDetail[strcspn(ctx->security.tlsDetail, "\r\n")] = '\0';
        return failStep(ctx, 0, ZEM_TLS_NOT_OFFERED);
    }
    if (r < 0)
        return failStep(ctx, 0, r);
    return beginTlsUpgrade(ctx, 202);
}

// 174: AUTH XOAUTH2 or AUTH OAUTHBEARER with the initial response
int32_t state174OAuth(ChannelContext* ctx, uint32_t now)
{
    ctx->scratchText[0] = '\0';
    char line[base64LineSize(sizeof ctx->security.oauthToken + 400) + 32];
    char prefix[32];
    formatText(prefix, sizeof prefix, "AUTH %s ", oauthName(ctx->security.oauthChosen));
    int32_t n = oauthCommandLine(ctx, prefix, ctx->security.oauthChosen, line, sizeof line);
    int32_t r = sendBytes(ctx, line, n);
    if (r < 0)
        return failStep(ctx, r, ZEM_WRITE_ERROR);
    ctx->run.notBefore = tickAfter(now, timing.stepInterval);
    ctx->run.deadline = tickAfter(now, timing.replyTimeout);
    ctx->run.nextState = 175;
    return 0;
}

// 175: success, a refusal, or the error challenge answered by the dummy
int32_t state175OAuthReply(ChannelContext* ctx, uint32_t now)
{
    int32_t r = awaitSmtpReply(ctx);
    if (r <= 0)
        return r;
    if (ctx->io.replyCode != 334) {
        logFormat(ctx, "AUTH %s ok\r\n", oauthName(ctx->security.oauthChosen));
        ctx->run.nextState = 0;
        return 0;
    }
    keepOAuthError(ctx, strlen(ctx->io.responseBuffer) > 4 ? ctx->io.responseBuffer + 4 : "");
    setField(ctx->io.commandBuffer, oauthDummyResponse(ctx->security.oauthChosen));
    return sendAndAwait(ctx, now, ZEM_WRITE_ERROR, 176);
}

// 176: the final answer after the error challenge
int32_t state176OAuthVerdict(ChannelContext* ctx, uint32_t)
{
    int32_t r = smtpReplyArrived(ctx);
    if (r == 0)
        return 0;
    if (r < 0) {
        joinOAuthError(ctx);
        return failStep(ctx, 0, r);
    }
    // a server that accepts after all
    ctx->run.nextState = 0;
    return 0;
}

} // namespace zem
