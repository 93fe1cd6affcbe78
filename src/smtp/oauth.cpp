// OAuth 2.0 login and STARTTLS for SMTP: states 172 to 176.
#include "oauth.h"

#include <cstring>

#include "compose/base64.h"
#include "engine/driver.h"
#include "engine/steps.h"
#include "engine/ticks.h"
#include "engine/tls_steps.h"
#include "engine/transport.h"
#include "frame/log.h"
#include "frame/text.h"
#include "zem32.h"

namespace zem {

namespace {

// appends text to out at n; false when it does not fit (a NUL stays free)
bool put(char* out, int32_t size, int32_t& n, const char* text, size_t length)
{
    if (static_cast<size_t>(n) + length + 1 > static_cast<size_t>(size))
        return false;
    memcpy(out + n, text, length);
    n += static_cast<int32_t>(length);
    out[n] = '\0';
    return true;
}

bool put(char* out, int32_t size, int32_t& n, const char* text) { return put(out, size, n, text, strlen(text)); }

// the user as a GS2 name: ',' and '=' written as =2C and =3D
bool putSaslName(char* out, int32_t size, int32_t& n, const char* user)
{
    for (const char* p = user; *p != '\0'; ++p) {
        const char* piece = *p == ',' ? "=2C" : *p == '=' ? "=3D" : nullptr;
        if (!(piece != nullptr ? put(out, size, n, piece) : put(out, size, n, p, 1)))
            return false;
    }
    return true;
}

} // namespace

int32_t oauthInitialResponse(const ChannelContext* ctx, int32_t mechanism, char* out, int32_t size)
{
    int32_t n = 0;
    bool ok;
    if (mechanism == oauthBearer) {
        char port[16];
        formatText(port, sizeof port, "%u", static_cast<unsigned>(ctx->port));
        ok = put(out, size, n, "n,a=") && putSaslName(out, size, n, ctx->userName) && put(out, size, n, ",\x01host=") &&
             put(out, size, n, ctx->serverName) && put(out, size, n, "\x01port=") && put(out, size, n, port) &&
             put(out, size, n, "\x01" "auth=Bearer ") && put(out, size, n, ctx->oauthToken) &&
             put(out, size, n, "\x01\x01");
    } else {
        ok = put(out, size, n, "user=") && put(out, size, n, ctx->userName) &&
             put(out, size, n, "\x01" "auth=Bearer ") && put(out, size, n, ctx->oauthToken) &&
             put(out, size, n, "\x01\x01");
    }
    return ok ? n : 0;
}

int32_t oauthCommandLine(const ChannelContext* ctx, const char* prefix, int32_t mechanism, char* line, int32_t size)
{
    char response[sizeof ctx->oauthToken + sizeof ctx->userName + sizeof ctx->serverName + 64];
    int32_t n = oauthInitialResponse(ctx, mechanism, response, sizeof response);
    size_t p = strlen(prefix);
    if (n == 0 || static_cast<int64_t>(p) + base64LineSize(n) + 1 > size)
        return 0;
    memcpy(line, prefix, p);
    int32_t written = encodeBase64Line(reinterpret_cast<const uint8_t*>(response), line + p, n);
    int32_t length = static_cast<int32_t>(p) + written + 2;
    line[length] = '\0';
    return length;
}

const char* oauthName(int32_t mechanism) { return mechanism == oauthBearer ? "OAUTHBEARER" : "XOAUTH2"; }

// RFC 7628 answers the error with a single ^A; XOAUTH2 with an empty line
const char* oauthDummyResponse(int32_t mechanism) { return mechanism == oauthBearer ? "AQ==" : ""; }

void keepOAuthError(ChannelContext* ctx, const char* base64)
{
    size_t length = strcspn(base64, "\r\n");
    if (length > replyArea)
        length = replyArea;
    char encoded[replyArea + 1];
    memcpy(encoded, base64, length);
    encoded[length] = '\0';
    // the decoded text is never longer than its base64 form
    int32_t n = zemDecodeBuffer(encoded, ctx->scratchText, static_cast<int32_t>(length));
    ctx->scratchText[n < 0 ? 0 : n] = '\0';
    // a server's text shown to the user: printable characters only
    for (char* p = ctx->scratchText; *p != '\0'; ++p)
        if (!isPrintable(static_cast<uint8_t>(*p)))
            *p = ' ';
    logFormat(ctx, "OAuth error '%s'\r\n", ctx->scratchText);
}

void joinOAuthError(ChannelContext* ctx)
{
    if (ctx->scratchText[0] == '\0')
        return;
    ctx->responseBuffer[strcspn(ctx->responseBuffer, "\r\n")] = '\0';
    appendField(ctx->responseBuffer, " ");
    appendField(ctx->responseBuffer, ctx->scratchText);
}

bool offersExtension(const char* reply, const char* keyword)
{
    size_t k = strlen(keyword);
    // the first line greets; the extensions follow, one a line
    const char* line = strchr(reply, '\n');
    while (line != nullptr) {
        ++line;
        if (strlen(line) >= 4 + k && equalsNoCase(line + 4, keyword, static_cast<int32_t>(k))) {
            char after = line[4 + k];
            if (after == '\0' || after == '\r' || after == '\n' || after == ' ')
                return true;
        }
        line = strchr(line, '\n');
    }
    return false;
}

int32_t chooseOAuthMechanism(const ChannelContext* ctx)
{
    if (ctx->oauthMechanism == oauthXoauth2 || ctx->oauthMechanism == oauthBearer)
        return ctx->oauthMechanism;
    int32_t at = findNoCase(ctx->responseBuffer, "AUTH ");
    const char* offer = at >= 0 ? ctx->responseBuffer + at : "";
    if (findNoCase(offer, " XOAUTH2") < 0 && findNoCase(offer, " OAUTHBEARER") >= 0)
        return oauthBearer;
    return oauthXoauth2;
}

// 172: STARTTLS
int32_t state172StartTls(ChannelContext* ctx, uint32_t now)
{
    setField(ctx->commandBuffer, "STARTTLS");
    return sendAndAwait(ctx, now, ZEM_WRITE_ERROR, 173);
}

// 173: the server's answer; 220 starts the handshake, then EHLO again
int32_t state173StartTlsReply(ChannelContext* ctx, uint32_t)
{
    int32_t r = smtpReplyArrived(ctx);
    if (r == 0)
        return 0;
    if (r == ZEM_SMTP_ERROR || (r > 0 && ctx->replyCode != 220)) {
        setField(ctx->tlsDetail, ctx->lastReplyLine);
        ctx->tlsDetail[strcspn(ctx->tlsDetail, "\r\n")] = '\0';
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
    char line[base64LineSize(sizeof ctx->oauthToken + 400) + 32];
    char prefix[32];
    formatText(prefix, sizeof prefix, "AUTH %s ", oauthName(ctx->oauthChosen));
    int32_t n = oauthCommandLine(ctx, prefix, ctx->oauthChosen, line, sizeof line);
    int32_t r = sendBytes(ctx, line, n);
    if (r < 0)
        return failStep(ctx, r, ZEM_WRITE_ERROR);
    ctx->notBefore = tickAfter(now, timing.stepInterval);
    ctx->deadline = tickAfter(now, timing.replyTimeout);
    ctx->nextState = 175;
    return 0;
}

// 175: success, a refusal, or the error challenge answered by the dummy
int32_t state175OAuthReply(ChannelContext* ctx, uint32_t now)
{
    int32_t r = smtpReplyArrived(ctx);
    if (r == 0)
        return 0;
    if (r < 0)
        return failStep(ctx, 0, r);
    if (ctx->replyCode != 334) {
        logFormat(ctx, "AUTH %s ok\r\n", oauthName(ctx->oauthChosen));
        ctx->nextState = 0;
        return 0;
    }
    keepOAuthError(ctx, strlen(ctx->responseBuffer) > 4 ? ctx->responseBuffer + 4 : "");
    setField(ctx->commandBuffer, oauthDummyResponse(ctx->oauthChosen));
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
    ctx->nextState = 0;
    return 0;
}

} // namespace zem
