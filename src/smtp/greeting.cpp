// zemSmtpConnect and the greeting: states 200 to 203.
#include <cstring>

#include "engine/driver.h"
#include "engine/steps.h"
#include "engine/ticks.h"
#include "engine/transport.h"
#include "frame/calls.h"
#include "frame/log.h"
#include "frame/text.h"
#include "shared/address.h"
#include "smtp/delimiters.h"
#include "smtp/oauth.h"
#include "zem32.h"

namespace zem {

// sent with HELO or EHLO when the From address holds no '@'
constexpr const char* defaultHeloDomain = "localhost.localdomain";

namespace {

// 200: the banner, then the connect sequence
int32_t state200Start(ChannelContext* ctx, uint32_t)
{
    writeLogBanner(ctx);
    ctx->run.nextState = 101;
    ctx->run.afterConnectState = 201;
    return 0;
}

// 201: the server's greeting
int32_t state201Greeting(ChannelContext* ctx, uint32_t now)
{
    int32_t r = awaitSmtpReply(ctx);
    if (r <= 0)
        return r;
    ctx->run.notBefore = tickAfter(now, timing.stepInterval);
    ctx->run.deadline = tickAfter(now, timing.replyTimeout);
    ctx->run.nextState = 202;
    return 0;
}

// STARTTLS and the OAuth login are extensions: they need EHLO
bool saysEhlo(const ChannelContext* ctx)
{
    return ctx->settings.useEhlo != 0 || ctx->security.tlsMode != 0 || ctx->security.oauthToken[0] != '\0';
}

// "HELO host.domain" or "EHLO host.domain", the domain taken from the From
// address inside '<' and '>' (a quoted display name may hold an '@')
void buildGreeting(ChannelContext* ctx)
{
    const char* verb = saysEhlo(ctx) ? "EHLO" : "HELO";
    const char* lt = strrchr(ctx->settings.fromAddress, '<');
    const char* at = strchr(lt != nullptr ? lt : ctx->settings.fromAddress, '@');
    if (at != nullptr) {
        formatField(ctx->io.commandBuffer, "%s %s", verb, at + 1);
        ctx->io.commandBuffer[strcspn(ctx->io.commandBuffer, ">\r\n")] = '\0';
    } else {
        formatField(ctx->io.commandBuffer, "%s %s", verb, defaultHeloDomain);
    }
}

// 202: HELO or EHLO
int32_t state202Hello(ChannelContext* ctx, uint32_t now)
{
    ctx->run.bodyBytesRead = ctx->run.attachBytesRead = ctx->run.bodyBytesSent = ctx->run.attachBytesSent = 0;
    buildGreeting(ctx);
    waitWritable(ctx, 1000);
    return sendAndAwait(ctx, now, ZEM_WRITE_ERROR, 203, timing.stepInterval + timing.loginPacing);
}

// The mechanism offered in the EHLO reply: CRAM-MD5 over LOGIN over PLAIN,
// whatever order the server lists them in.
int32_t chooseAuthState(const ChannelContext* ctx)
{
    // without a user name there is nothing to authenticate
    if (!saysEhlo(ctx) || ctx->settings.userName[0] == '\0')
        return 0;
    int32_t at = findNoCase(ctx->io.responseBuffer, "AUTH ");
    if (at < 0)
        return 0;
    const char* offer = ctx->io.responseBuffer + at;
    if (ctx->security.oauthToken[0] != '\0')
        return 174;
    if (findNoCase(offer, " CRAM-MD5") >= 0)
        return 150;
    if (findNoCase(offer, " LOGIN") >= 0 || findNoCase(offer, " =LOGIN") >= 0)
        return 160;
    if (findNoCase(offer, " PLAIN") >= 0)
        return 170;
    return 0;
}

// 203: the answer to HELO or EHLO
int32_t state203HelloReply(ChannelContext* ctx, uint32_t)
{
    int32_t r = awaitSmtpReply(ctx);
    if (r <= 0)
        return r;
    if (ctx->security.tlsMode == 1 && ctx->security.tls == nullptr) {
        // STARTTLS required: nothing else is sent in clear
        if (!offersExtension(ctx->io.responseBuffer, "STARTTLS")) {
            ctx->security.tlsDetail[0] = '\0';
            return failStep(ctx, 0, ZEM_TLS_NOT_OFFERED);
        }
        ctx->run.nextState = 172;
        return 0;
    }
    ctx->security.oauthChosen = chooseOAuthMechanism(ctx);
    ctx->run.nextState = chooseAuthState(ctx);
    return 0;
}

constexpr StateEntry states[] = {
    {200, state200Start},
    {201, state201Greeting},
    {202, state202Hello},
    {203, state203HelloReply},
};

} // namespace

std::span<const StateEntry> smtpGreetingStates() { return states; }

} // namespace zem

using namespace zem;

extern "C" ZEM_API int32_t ZEM_CALL zemSmtpConnect(int32_t channel, const char* server, const char* from,
                                                   const char* replyTo)
{
    ChannelCall call(channel);
    if (call.check < 0)
        return call.check;
    ChannelContext* ctx = call.ctx;
    ctx->io.protocolKind = protocolSmtp;
    logText(ctx, "*** zemSmtpConnect\r\n");
    if (server == nullptr)
        return ZEM_NO_SERVER;
    if (from == nullptr)
        return ZEM_NULL_FROM;
    if (!isValidServerName(server))
        return ZEM_BAD_SERVER_NAME;
    // a line end in the From address would put a second command on the wire
    if (holdsLineEnd(from))
        return ZEM_BAD_ADDRESS_CHAR;
    if (replyTo != nullptr && *replyTo != '\0')
        setField(ctx->settings.replyToAddress, replyTo, 128);
    else
        ctx->settings.replyToAddress[0] = '\0';
    setField(ctx->settings.serverName, server, 128);
    int32_t r = checkAddressDelimiters(ctx, from, 0);
    if (r < 0)
        return r;
    setField(ctx->settings.fromAddress, from, 128);
    // a file a failed send left open is closed
    if (ctx->run.fileHandle != 0) {
        plat::fileClose(ctx->run.fileHandle);
        ctx->run.fileHandle = 0;
    }
    ctx->io.port = ctx->settings.smtpPort;
    ctx->io.waitingWritable = 0;
    ctx->retrieval.attachmentsSaved = 0;
    ctx->io.ringRead = 0;
    ctx->io.ringWrite = 0;
    return startRun(ctx, 200);
}
