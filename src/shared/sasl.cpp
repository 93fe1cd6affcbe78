// The login pieces both protocols use: digest responses and the OAuth 2.0
// SASL responses.
#include "sasl.h"

#include <cstring>

#include "codec/base64.h"
#include "codec/md5.h"
#include "frame/log.h"
#include "frame/text.h"
#include "zem32.h"

namespace zem {

void formatDigestResponse(ChannelContext* ctx, const uint8_t digest[16])
{
    char hex[33];
    digestToHex(digest, hex);
    formatField(ctx->pop3.apopText, "%s %s", ctx->settings.userName, hex);
}

// The challenge of the server is kept in scratchText, which holds any
// challenge the reply area can carry; the HMAC covers it up to a CR.
void computeCramResponse(ChannelContext* ctx, const char* challenge)
{
    size_t length = strcspn(challenge, "\r");
    uint8_t digest[16];
    hmacMd5(challenge, length, ctx->settings.authPassword, strlen(ctx->settings.authPassword), digest);
    formatDigestResponse(ctx, digest);
}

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
        formatText(port, sizeof port, "%u", static_cast<unsigned>(ctx->io.port));
        ok = put(out, size, n, "n,a=") && putSaslName(out, size, n, ctx->settings.userName) && put(out, size, n, ",\x01host=") &&
             put(out, size, n, ctx->settings.serverName) && put(out, size, n, "\x01port=") && put(out, size, n, port) &&
             put(out, size, n, "\x01" "auth=Bearer ") && put(out, size, n, ctx->security.oauthToken) &&
             put(out, size, n, "\x01\x01");
    } else {
        ok = put(out, size, n, "user=") && put(out, size, n, ctx->settings.userName) &&
             put(out, size, n, "\x01" "auth=Bearer ") && put(out, size, n, ctx->security.oauthToken) &&
             put(out, size, n, "\x01\x01");
    }
    return ok ? n : 0;
}

int32_t oauthCommandLine(const ChannelContext* ctx, const char* prefix, int32_t mechanism, char* line, int32_t size)
{
    char response[sizeof ctx->security.oauthToken + sizeof ctx->settings.userName + sizeof ctx->settings.serverName + 64];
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
    ctx->io.responseBuffer[strcspn(ctx->io.responseBuffer, "\r\n")] = '\0';
    appendField(ctx->io.responseBuffer, " ");
    appendField(ctx->io.responseBuffer, ctx->scratchText);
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
    if (ctx->security.oauthMechanism == oauthXoauth2 || ctx->security.oauthMechanism == oauthBearer)
        return ctx->security.oauthMechanism;
    int32_t at = findNoCase(ctx->io.responseBuffer, "AUTH ");
    const char* offer = at >= 0 ? ctx->io.responseBuffer + at : "";
    if (findNoCase(offer, " XOAUTH2") < 0 && findNoCase(offer, " OAUTHBEARER") >= 0)
        return oauthBearer;
    return oauthXoauth2;
}

} // namespace zem
