// SMTP authentication: CRAM-MD5 (states 150 to 153), LOGIN (160 to 164)
// and PLAIN (170, 171).
#include "shared/sasl.h"

#include <cstring>

#include "codec/base64.h"
#include "codec/md5.h"
#include "engine/driver.h"
#include "engine/steps.h"
#include "engine/ticks.h"
#include "engine/transport.h"
#include "frame/log.h"
#include "frame/text.h"
#include "smtp/oauth.h"
#include "zem32.h"

namespace zem {

namespace {

// Encodes length bytes as one base64 line with CR LF behind prefix in
// commandBuffer; the buffer holds any credential the fields can make.
void encodeIntoCommand(ChannelContext* ctx, const char* prefix, const char* bytes, int32_t length)
{
    size_t p = strlen(prefix);
    memcpy(ctx->io.commandBuffer, prefix, p);
    int32_t n = encodeBase64Line(reinterpret_cast<const uint8_t*>(bytes), ctx->io.commandBuffer + p, length);
    // The NUL goes two bytes past the n base64 characters, behind the CR LF that the encoder
    // writes. oauthCommandLine counts the same way.
    ctx->io.commandBuffer[p + static_cast<size_t>(n) + 2] = '\0';
}

// The 11 is the length of "AUTH PLAIN ". The base64 size covers three parts of up to 64 bytes and
// two NUL separators, the credential of state 170.
static_assert(sizeof(ChannelContext::io.commandBuffer) > 11 + base64LineSize(3 * 64 + 2), "PLAIN credential fits");

int32_t sendEncodedField(ChannelContext* ctx, const char* field)
{
    // The field is staged in apopText and then encoded from there.
    setField(ctx->pop3.apopText, field);
    encodeIntoCommand(ctx, "", ctx->pop3.apopText, static_cast<int32_t>(strlen(ctx->pop3.apopText)));
    return sendText(ctx, ctx->io.commandBuffer);
}

// Declared here because state 150 calls it directly.
int32_t state151Challenge(ChannelContext* ctx, uint32_t now);

// 150: AUTH CRAM-MD5, and at once the work of 151
int32_t state150CramStart(ChannelContext* ctx, uint32_t now)
{
    setField(ctx->io.commandBuffer, "AUTH CRAM-MD5");
    int32_t r = sendAndAwait(ctx, now, ZEM_WRITE_ERROR, 151, timing.stepInterval);
    // A negative r is a send failure. Otherwise state 151 runs in this same call and does not wait
    // for a later pass.
    return r < 0 ? r : state151Challenge(ctx, now);
}

// 151: the challenge, decoded from the reply text after "334 "
int32_t state151Challenge(ChannelContext* ctx, uint32_t)
{
    int32_t r = awaitSmtpReply(ctx);
    if (r <= 0)
        return r;
    int32_t length = static_cast<int32_t>(strlen(ctx->io.responseBuffer));
    // The four characters skipped are "334 ". A reply of four bytes or fewer gives an empty
    // challenge.
    const char* text = length > 4 ? ctx->io.responseBuffer + 4 : "";
    int32_t textLength = length > 4 ? length - 4 : 0;
    // the decoded text is never longer than its base64 form
    int32_t n = zemDecodeBuffer(text, ctx->scratchText, textLength);
    // If decoding fails (n < 0), scratchText is left empty.
    ctx->scratchText[n < 0 ? 0 : n] = '\0';
    logFormat(ctx, "Challenge '%s'\r\n", ctx->scratchText);
    ctx->run.nextState = 152;
    return 0;
}

// 152: the digest response
int32_t state152CramResponse(ChannelContext* ctx, uint32_t now)
{
    // Relies on state 151 having left the decoded challenge in scratchText.
    computeCramResponse(ctx, ctx->scratchText);
    encodeIntoCommand(ctx, "", ctx->pop3.apopText, static_cast<int32_t>(strlen(ctx->pop3.apopText)));
    int32_t r = sendText(ctx, ctx->io.commandBuffer);
    if (r < 0)
        return failStep(ctx, r, ZEM_WRITE_ERROR);
    ctx->run.notBefore = tickAfter(now, timing.stepInterval + timing.loginPacing);
    ctx->run.deadline = tickAfter(now, timing.replyTimeout);
    ctx->run.nextState = 153;
    return 0;
}

// 153, 164, 171: the server's verdict ends the connect
int32_t finalVerdict(ChannelContext* ctx, const char* okLine)
{
    // 0 means still waiting and a negative value is an error. Only a positive result logs okLine
    // and ends the connect.
    int32_t r = awaitSmtpReply(ctx);
    if (r <= 0)
        return r;
    logText(ctx, okLine);
    ctx->run.nextState = 0;
    return 0;
}

int32_t state153CramVerdict(ChannelContext* ctx, uint32_t) { return finalVerdict(ctx, "AUTH CRAM-MD5 ok\r\n"); }

// 160: AUTH LOGIN
int32_t state160LoginStart(ChannelContext* ctx, uint32_t now)
{
    setField(ctx->io.commandBuffer, "AUTH LOGIN");
    // Goes straight to 162, so the number 161 is never used.
    return sendAndAwait(ctx, now, ZEM_WRITE_ERROR, 162, timing.stepInterval + timing.loginPacing);
}

// 162 and 163: a prompt, answered by one encoded field
int32_t answerPrompt(ChannelContext* ctx, uint32_t now, const char* field, uint32_t pause, int32_t next)
{
    // The prompt's text is not read. Only its arrival matters, and the reply order decides whether
    // the user or the password is sent.
    int32_t r = awaitSmtpReply(ctx);
    if (r <= 0)
        return r;
    r = sendEncodedField(ctx, field);
    if (r < 0)
        return failStep(ctx, r, ZEM_WRITE_ERROR);
    ctx->run.notBefore = tickAfter(now, timing.stepInterval + pause);
    ctx->run.deadline = tickAfter(now, timing.replyTimeout);
    ctx->run.nextState = next;
    return 0;
}

int32_t state162LoginUser(ChannelContext* ctx, uint32_t now) { return answerPrompt(ctx, now, ctx->settings.userName, 0, 163); }

int32_t state163LoginPassword(ChannelContext* ctx, uint32_t now)
{
    // The password reply adds loginPacing before the verdict is read; the user reply adds no
    // pause.
    return answerPrompt(ctx, now, ctx->settings.authPassword, timing.loginPacing, 164);
}

int32_t state164LoginVerdict(ChannelContext* ctx, uint32_t) { return finalVerdict(ctx, "AUTH LOGIN ok\r\n"); }

// 170: AUTH PLAIN with the credential user NUL user NUL password
int32_t state170Plain(ChannelContext* ctx, uint32_t now)
{
    char credential[sizeof ctx->settings.userName * 2 + sizeof ctx->settings.authPassword];
    // The caps keep the credential, at most 2u+p+2 bytes, inside the buffer even when a field has
    // no terminator.
    size_t u = strnlen(ctx->settings.userName, sizeof ctx->settings.userName - 1);
    size_t p = strnlen(ctx->settings.authPassword, sizeof ctx->settings.authPassword - 1);
    size_t n = 0;
    memcpy(credential + n, ctx->settings.userName, u);
    n += u;
    credential[n++] = '\0';
    memcpy(credential + n, ctx->settings.userName, u);
    n += u;
    credential[n++] = '\0';
    memcpy(credential + n, ctx->settings.authPassword, p);
    // For user "ann" and password "pw", the credential is "ann\0ann\0pw" and n = 10. No NUL
    // follows it, and the inner NULs are encoded too.
    n += p;
    encodeIntoCommand(ctx, "AUTH PLAIN ", credential, static_cast<int32_t>(n));
    // strlen is safe here because base64 text and CR LF contain no NUL.
    int32_t r = sendBytes(ctx, ctx->io.commandBuffer, static_cast<int32_t>(strlen(ctx->io.commandBuffer)));
    if (r < 0)
        return failStep(ctx, r, ZEM_WRITE_ERROR);
    ctx->run.notBefore = tickAfter(now, 2 * timing.stepInterval);
    ctx->run.deadline = tickAfter(now, timing.replyTimeout);
    ctx->run.nextState = 171;
    return 0;
}

int32_t state171PlainVerdict(ChannelContext* ctx, uint32_t) { return finalVerdict(ctx, "AUTH PLAIN ok\r\n"); }

// Maps each state number to its handler. The driver looks states up here.
constexpr StateEntry states[] = {
    {150, state150CramStart},   {151, state151Challenge},  {152, state152CramResponse}, {153, state153CramVerdict},
    {160, state160LoginStart},  {162, state162LoginUser},  {163, state163LoginPassword}, {164, state164LoginVerdict},
    {170, state170Plain},       {171, state171PlainVerdict},
    // STARTTLS and the OAuth 2.0 login
    {172, state172StartTls},    {173, state173StartTlsReply}, {174, state174OAuth},
    {175, state175OAuthReply},  {176, state176OAuthVerdict},
};

} // namespace

std::span<const StateEntry> smtpAuthStates() { return states; }

} // namespace zem
