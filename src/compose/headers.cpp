// The message header block: states 220 to 233.
#include <atomic>
#include <cstring>

#include "compose/compose.h"
#include "compose/data_lines.h"
#include "compose/date_header.h"
#include "compose/header_text.h"
#include "engine/driver.h"
#include "engine/ticks.h"
#include "engine/transport.h"
#include "frame/text.h"
#include "zem32.h"

namespace zem {

const char* const defaultDomain = "localhost.localdomain";

int32_t sendComposedLine(ChannelContext* ctx)
{
    int32_t r = sendLine(ctx, ctx->io.commandBuffer);
    return r < 0 ? failStep(ctx, r, ZEM_WRITE_ERROR) : 0;
}

void senderDomain(const ChannelContext* ctx, char* out, size_t capacity)
{
    // the address is the part inside '<' and '>': a display name in quotes
    // may hold an '@' of its own
    const char* lt = strrchr(ctx->settings.fromAddress, '<');
    const char* at = strchr(lt != nullptr ? lt : ctx->settings.fromAddress, '@');
    size_t n = 0;
    if (at != nullptr) {
        for (const char* p = at + 1; *p != '\0' && n + 1 < capacity; ++p) {
            unsigned char c = static_cast<unsigned char>(*p);
            if (c == '>' || c <= ' ' || c >= 127 || c == '<' || c == '@' || c == '"')
                break;
            out[n++] = *p;
        }
    }
    out[n] = '\0';
    if (n == 0)
        copyText(out, defaultDomain, static_cast<int32_t>(capacity) - 1);
}

int32_t sendThen(ChannelContext* ctx, int32_t next)
{
    int32_t r = sendComposedLine(ctx);
    if (r < 0)
        return r;
    ctx->run.nextState = next;
    return 0;
}

namespace {

std::atomic<uint32_t> messageCounter{0};

// A header whose value is an address list, folded; the list entries are
// split at separator (0: one entry).
int32_t sendAddressHeader(ChannelContext* ctx, const char* name, const char* list, char separator, int32_t next)
{
    HeaderFolder f;
    foldBegin(f, ctx, name);
    foldAddressList(f, list, separator);
    int32_t r = foldEnd(f);
    if (r < 0)
        return failStep(ctx, r, ZEM_WRITE_ERROR);
    ctx->run.nextState = next;
    return 0;
}

// The application's own header lines, each on its own line and folded; a
// line that begins with a blank continues the one before it.
int32_t sendExtraHeaders(ChannelContext* ctx, const char* text)
{
    HeaderFolder f;
    bool open = false;
    const char* p = text;
    while (*p != '\0') {
        size_t n = strcspn(p, "\r\n");
        if (n > 0) {
            bool continues = (*p == ' ' || *p == '\t') && open;
            if (!continues) {
                if (open && foldEnd(f) < 0)
                    return f.result;
                foldBegin(f, ctx, "");
                open = true;
            }
            foldFeed(f, p, static_cast<int32_t>(n));
        }
        p += n;
        while (*p == '\r' || *p == '\n')
            ++p;
    }
    return open ? foldEnd(f) : 0;
}

// The body goes out quoted-printable because of what it holds: 8-bit text,
// or HTML lines over 998 octets.
bool bodyNeedsMimeHeaders(const ChannelContext* ctx)
{
    return !isMimeMessage(ctx) && ctx->compose.body8Bit != 0;
}

int32_t headerSuccessor(const ChannelContext* ctx)
{
    if (ctx->send.ccList != nullptr)
        return 228;
    return isMimeMessage(ctx) ? 229 : bodyNeedsMimeHeaders(ctx) ? 403 : 233;
}

// Two boundaries for this message: random, fresh for each message, and
// different from their third character on, so that neither begins the
// other; "=_" cannot occur in base64 or quoted-printable text.
void makeBoundaries(ChannelContext* ctx, uint32_t count)
{
    auto random = static_cast<unsigned long long>(plat::uniqueNumber());
    auto more = static_cast<unsigned long long>(plat::uniqueNumber() ^ plat::wallClockSeconds());
    formatField(ctx->compose.mixedBoundary, "=_m%016llx%08llx%04x_=", random, more & 0xffffffffULL, count & 0xffff);
    formatField(ctx->compose.alternativeBoundary, "=_a%016llx%08llx%04x_=", random, more & 0xffffffffULL, count & 0xffff);
}

// 220: a Message-ID unique across messages and processes
int32_t state220MessageId(ChannelContext* ctx, uint32_t)
{
    char domain[130];
    senderDomain(ctx, domain, sizeof domain);
    uint32_t count = ++messageCounter;
    makeBoundaries(ctx, count);
    examineBody(ctx);
    formatField(ctx->io.commandBuffer, "Message-ID: <message-root.%llx.%x.%016llx@%s>",
                static_cast<unsigned long long>(plat::wallClockSeconds()), count,
                static_cast<unsigned long long>(plat::uniqueNumber()), domain);
    return sendThen(ctx, 221);
}

// 221: X-Mailer
int32_t state221Mailer(ChannelContext* ctx, uint32_t)
{
    setField(ctx->io.commandBuffer, "X-Mailer: Tarvell Quillmate Version 3.4");
    return sendThen(ctx, 223);
}

// 223: Date
int32_t state223Date(ChannelContext* ctx, uint32_t)
{
    formatDateHeader(ctx->io.commandBuffer, maxFormatted);
    return sendThen(ctx, 224);
}

// 224: To
int32_t state224To(ChannelContext* ctx, uint32_t now)
{
    if (timing.omitToHeader != 0 || ctx->send.toList == nullptr) {
        ctx->run.nextState = 225;
        return 0;
    }
    int32_t r = sendAddressHeader(ctx, "To: ", ctx->send.toList, static_cast<char>(timing.recipientSeparator), 225);
    if (r < 0)
        return r;
    ctx->run.notBefore = tickAfter(now, timing.stepInterval);
    ctx->run.deadline = tickAfter(now, timing.replyTimeout);
    return 0;
}

// 225: From
int32_t state225From(ChannelContext* ctx, uint32_t)
{
    int32_t next = ctx->settings.replyToAddress[0] != '\0' ? 226 : ctx->compose.subject != nullptr ? 227 : headerSuccessor(ctx);
    if (ctx->settings.fromAddress[0] == '\0') {
        ctx->run.nextState = next;
        return 0;
    }
    return sendAddressHeader(ctx, "From: ", ctx->settings.fromAddress, '\0', next);
}

// 226: Reply-To
int32_t state226ReplyTo(ChannelContext* ctx, uint32_t)
{
    int32_t next = ctx->compose.subject != nullptr ? 227 : headerSuccessor(ctx);
    if (ctx->settings.replyToAddress[0] == '\0') {
        ctx->run.nextState = next;
        return 0;
    }
    return sendAddressHeader(ctx, "Reply-To: ", ctx->settings.replyToAddress, '\0', next);
}

// 227: Subject, and the application's own header lines after it
int32_t state227Subject(ChannelContext* ctx, uint32_t)
{
    int32_t next = headerSuccessor(ctx);
    if (ctx->compose.subject != nullptr) {
        HeaderFolder f;
        foldBegin(f, ctx, "Subject: ");
        foldUnstructured(f, ctx->compose.subject);
        int32_t r = foldEnd(f);
        if (r < 0)
            return failStep(ctx, r, ZEM_WRITE_ERROR);
    }
    if (ctx->compose.extraHeaders != nullptr) {
        int32_t r = sendExtraHeaders(ctx, ctx->compose.extraHeaders);
        if (r < 0)
            return failStep(ctx, r, ZEM_WRITE_ERROR);
    }
    ctx->run.nextState = next;
    return 0;
}

// 228: CC
int32_t state228Cc(ChannelContext* ctx, uint32_t)
{
    int32_t next = isMimeMessage(ctx) ? 229 : bodyNeedsMimeHeaders(ctx) ? 403 : 233;
    if (ctx->send.ccList == nullptr) {
        ctx->run.nextState = next;
        return 0;
    }
    return sendAddressHeader(ctx, "CC: ", ctx->send.ccList, static_cast<char>(timing.recipientSeparator), next);
}

// 229: MIME-Version
int32_t state229MimeVersion(ChannelContext* ctx, uint32_t)
{
    setField(ctx->io.commandBuffer, "MIME-Version: 1.0");
    return sendThen(ctx, 230);
}

// 230: the top-level Content-Type
int32_t state230ContentType(ChannelContext* ctx, uint32_t)
{
    const char q = '"';
    if (ctx->settings.messageFormat == 2 && ctx->compose.alternateText != nullptr)
        formatField(ctx->io.commandBuffer, "%s%c%s%c%s%c%s%c", "Content-Type: multipart/related;type=", q,
                    "multipart/alternative", q, ";\r\n boundary=", q, ctx->compose.mixedBoundary, q);
    else if (ctx->settings.messageFormat == 2)
        formatField(ctx->io.commandBuffer, "%s%c%s%c%s", "Content-Type: multipart/related; boundary=", q,
                    ctx->compose.mixedBoundary, q, "; type=\"text/html\"");
    else
        formatField(ctx->io.commandBuffer, "%s%c%s%c", "Content-Type: multipart/mixed; boundary=", q, ctx->compose.mixedBoundary,
                    q);
    return sendThen(ctx, 233);
}

// 403: a message of one text part whose body is 8-bit text: its type with
// the charset and its encoding
int32_t state403SinglePartType(ChannelContext* ctx, uint32_t)
{
    formatField(ctx->io.commandBuffer,
                "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=%s\r\n"
                "Content-Transfer-Encoding: quoted-printable",
                messageCharset(ctx));
    return sendThen(ctx, 233);
}

// 233: the empty line that ends the header block
int32_t state233EndOfHeaders(ChannelContext* ctx, uint32_t)
{
    int32_t r = sendBytes(ctx, "\r\n", 2);
    if (r < 0)
        return failStep(ctx, r, ZEM_WRITE_ERROR);
    ctx->run.nextState = isMimeMessage(ctx) ? 234 : 238;
    return 0;
}

constexpr StateEntry states[] = {
    {220, state220MessageId}, {221, state221Mailer},      {223, state223Date},        {224, state224To},
    {225, state225From},      {226, state226ReplyTo},     {227, state227Subject},     {228, state228Cc},
    {229, state229MimeVersion}, {230, state230ContentType}, {233, state233EndOfHeaders},
    {403, state403SinglePartType},
};

} // namespace

std::span<const StateEntry> headerStates() { return states; }

} // namespace zem
