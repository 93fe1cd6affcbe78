// zemPop3Connect and the login: states 300 to 306.
#include <cstring>

#include "codec/md5.h"
#include "engine/driver.h"
#include "engine/steps.h"
#include "engine/ticks.h"
#include "engine/transport.h"
#include "frame/calls.h"
#include "frame/log.h"
#include "frame/text.h"
#include "pop3/secure_login.h"
#include "shared/address.h"
#include "shared/sasl.h"
#include "zem32.h"

namespace zem {

namespace {

// 300: the banner, then the connect sequence
int32_t state300Start(ChannelContext* ctx, uint32_t)
{
    // Control goes to the connect sequence at 101, with 301 recorded as afterConnectState for it
    // to go on with.
    writeLogBanner(ctx);
    ctx->run.nextState = 101;
    ctx->run.afterConnectState = 301;
    return 0;
}

// The APOP timestamp of the greeting, '<' through '>', is kept in
// scratchText, which holds any timestamp a reply line can carry.
void extractTimestamp(ChannelContext* ctx)
{
    // Cleared first, so a greeting without a whole '<...>' leaves an empty timestamp, which state
    // 302 refuses.
    ctx->scratchText[0] = '\0';
    const char* lt = strchr(ctx->io.responseBuffer, '<');
    const char* gt = lt != nullptr ? strchr(lt, '>') : nullptr;
    if (gt == nullptr)
        return;
    size_t n = static_cast<size_t>(gt - lt) + 1;
    // A longer stamp is cut to fit, keeping its start and leaving one byte for the terminator.
    if (n > sizeof ctx->scratchText - 1)
        n = sizeof ctx->scratchText - 1;
    memcpy(ctx->scratchText, lt, n);
    ctx->scratchText[n] = '\0';
}

// 301: the greeting
int32_t state301Greeting(ChannelContext* ctx, uint32_t now)
{
    // A result of 0 or below is returned as it is, and the greeting is not looked at yet.
    int32_t r = awaitPop3Status(ctx);
    if (r <= 0)
        return r;
    extractTimestamp(ctx);
    ctx->run.notBefore = tickAfter(now, timing.stepInterval);
    ctx->run.deadline = tickAfter(now, timing.replyTimeout);
    // The login state comes from pop3LoginState; the STLS test below can replace it.
    ctx->run.nextState = pop3LoginState(ctx);
    if (ctx->security.tlsMode == 1 && ctx->security.tls == nullptr)
        ctx->run.nextState = 322;   // STLS first: nothing else is sent in clear
    return 0;
}

// 302: APOP user digest, the digest covering the whole timestamp and password
int32_t state302Apop(ChannelContext* ctx, uint32_t now)
{
    if (ctx->scratchText[0] == '\0')
        return failStep(ctx, 0, ZEM_NO_APOP_TIMESTAMP);
    // The digest is MD5 over the timestamp, angle brackets included, then the password, with
    // nothing between them.
    Md5Context md5;
    uint8_t digest[16];
    md5Init(md5);
    md5Update(md5, ctx->scratchText, strlen(ctx->scratchText));
    // strnlen stops at 64 bytes, the limit setField was given for the password.
    md5Update(md5, ctx->settings.password, strnlen(ctx->settings.password, 64));
    md5Final(md5, digest);
    formatDigestResponse(ctx, digest);
    formatField(ctx->io.commandBuffer, "APOP %s", ctx->pop3.apopText);
    // APOP and PASS both go on to 306 and both pass loginPacing, which USER does not.
    return sendAndAwait(ctx, now, ZEM_READ_ERROR, 306, timing.loginPacing);
}

// 303: USER
int32_t state303User(ChannelContext* ctx, uint32_t now)
{
    formatField(ctx->io.commandBuffer, "USER %s", ctx->settings.userName);
    return sendAndAwait(ctx, now, ZEM_READ_ERROR, 304);
}

// 304: its answer
int32_t state304UserReply(ChannelContext* ctx, uint32_t)
{
    int32_t r = awaitPop3Status(ctx);
    if (r <= 0)
        return r;
    // waitingWritable is set before PASS, as armPop3 sets it before the first command of a run.
    ctx->io.waitingWritable = 1;
    ctx->run.nextState = 305;
    return 0;
}

// 305: PASS
int32_t state305Pass(ChannelContext* ctx, uint32_t now)
{
    formatField(ctx->io.commandBuffer, "PASS %s", ctx->settings.password);
    return sendAndAwait(ctx, now, ZEM_READ_ERROR, 306, timing.loginPacing);
}

// 306: the verdict on the login
int32_t state306LoginReply(ChannelContext* ctx, uint32_t)
{
    int32_t r = awaitPop3Status(ctx);
    if (r <= 0)
        return r;
    // No state follows: the login is complete.
    ctx->run.nextState = 0;
    return 0;
}

// Each entry pairs a state number with its handler; pop3LoginStates hands out the table.
constexpr StateEntry states[] = {
    {300, state300Start},     {301, state301Greeting},   {302, state302Apop},       {303, state303User},
    {304, state304UserReply}, {305, state305Pass},       {306, state306LoginReply},
    // STLS and the OAuth 2.0 login
    {322, state322Stls},      {323, state323StlsReply},  {324, state324OAuth},
    {325, state325OAuthReply}, {326, state326OAuthVerdict},
};

} // namespace

std::span<const StateEntry> pop3LoginStates() { return states; }

} // namespace zem

using namespace zem;

// Arguments are checked and stored, the session's counters and ring are reset, and the run starts
// at 300. protocolKind is set before the checks, so a call that fails them still marks the channel
// as POP3.
extern "C" ZEM_API int32_t ZEM_CALL zemPop3Connect(int32_t channel, const char* server, const char* user,
                                                   const char* password)
{
    ChannelCall call(channel);
    if (call.check < 0)
        return call.check;
    ChannelContext* ctx = call.ctx;
    ctx->io.protocolKind = protocolPop3;
    logText(ctx, "*** zemPop3Connect\r\n");
    if (server == nullptr)
        return ZEM_NO_SERVER;
    if (user == nullptr)
        return ZEM_NO_USER;
    if (password == nullptr)
        return ZEM_NO_PASSWORD;
    if (!isValidServerName(server))
        return ZEM_BAD_SERVER_NAME;
    // Each text is copied with a limit: server 128, user and password 64.
    setField(ctx->settings.serverName, server, 128);
    setField(ctx->settings.userName, user, 64);
    setField(ctx->settings.password, password, 64);
    // a command carries one line: the texts end at a line end
    ctx->settings.userName[strcspn(ctx->settings.userName, "\r\n")] = '\0';
    ctx->settings.password[strcspn(ctx->settings.password, "\r\n")] = '\0';
    ctx->io.waitingWritable = 0;
    ctx->io.port = ctx->settings.pop3Port;
    ctx->pop3.messageCount = 0;
    ctx->retrieval.attachmentsSaved = 0;
    // Setting the read and write positions back to 0 empties the ring of whatever an earlier
    // connection left.
    ctx->io.ringRead = 0;
    ctx->io.ringWrite = 0;
    return startRun(ctx, 300);
}
