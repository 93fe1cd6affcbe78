// The MIME structure of an outgoing message: the body part's headers, the
// plain-text alternative, the attachment parts (states 234 to 237, 400 to
// 402, 260 to 263) and the closing of the alternative part.
#include <cstring>

#include "codec/base64.h"
#include "compose/compose.h"
#include "compose/data_lines.h"
#include "compose/header_text.h"
#include "engine/driver.h"
#include "engine/transport.h"
#include "frame/text.h"
#include "zem32.h"

namespace zem {

namespace {

constexpr char quote = '"';
constexpr int32_t alternativeLimit = 2048;   // characters of the alternative text sent

int32_t sendFormatted(ChannelContext* ctx)
{
    return sendComposedLine(ctx);
}

// The alternative text as a quoted-printable source: CR is dropped, LF
// ends a line.
class TextSource final : public QuotedPrintableSource {
public:
    TextSource(const char* text, int32_t length) : p_(text), end_(text + length) {}
    int takeByte() override
    {
        while (p_ < end_) {
            auto b = static_cast<uint8_t>(*p_++);
            if (b == '\r')
                continue;
            return b == '\n' ? -1 : b;
        }
        return -1;
    }
    int peekByte() override { return p_ < end_ ? static_cast<uint8_t>(*p_) : -1; }
    bool more() const { return p_ < end_; }

private:
    const char* p_;
    const char* end_;
};

int32_t alternativeLength(const ChannelContext* ctx)
{
    const char* text = ctx->compose.alternateText != nullptr ? ctx->compose.alternateText : "";
    return static_cast<int32_t>(strnlen(text, alternativeLimit));
}

// The alternative text holds 8-bit bytes or a line over 998 octets, so it
// goes out quoted-printable.
bool alternativeGoesQuoted(const ChannelContext* ctx)
{
    const char* text = ctx->compose.alternateText != nullptr ? ctx->compose.alternateText : "";
    int32_t length = alternativeLength(ctx);
    int32_t column = 0;
    for (int32_t i = 0; i < length; ++i) {
        auto b = static_cast<uint8_t>(text[i]);
        if (b >= 128)
            return true;
        column = (b == '\r' || b == '\n') ? 0 : column + 1;
        if (column > 998)
            return true;
    }
    return false;
}

// Quoted-printable lines of length bytes of text, each with CR LF and its
// leading dot doubled; an empty line after them when the text ends with a
// line break, which the delimiter that follows would take.
int32_t sendQuotedText(ChannelContext* ctx, const char* text, int32_t length)
{
    TextSource source(text, length);
    char line[quotedPrintableLimit + 8];
    while (source.more()) {
        int32_t n = encodeQuotedPrintableLine(source, line + 1, static_cast<int32_t>(sizeof line) - 3);
        int32_t first = line[1] == '.' ? 0 : 1;
        line[0] = '.';
        line[n + 1] = '\r';
        line[n + 2] = '\n';
        int32_t r = sendBytes(ctx, line + first, n + 3 - first);
        if (r < 0)
            return r;
    }
    if (length > 0 && (text[length - 1] == '\n' || text[length - 1] == '\r'))
        return sendBytes(ctx, "\r\n", 2);
    return 0;
}

// 234: the first delimiter, and the alternative part's frame when there is one
int32_t state234OpenBody(ChannelContext* ctx, uint32_t)
{
    ctx->compose.afterAttachment = 0;
    formatField(ctx->io.commandBuffer, "--%s", ctx->compose.mixedBoundary);
    int32_t r = sendFormatted(ctx);
    if (r < 0)
        return r;
    if (ctx->compose.alternateText == nullptr) {
        ctx->run.nextState = 236;
        return 0;
    }
    formatField(ctx->io.commandBuffer, "%s%c%s%c\r\n", "Content-Type: multipart/alternative; boundary=", quote,
                ctx->compose.alternativeBoundary, quote);
    r = sendFormatted(ctx);
    if (r < 0)
        return r;
    formatField(ctx->io.commandBuffer, "--%s", ctx->compose.alternativeBoundary);
    return sendThen(ctx, 400);
}

// 400: the alternative's header; 8-bit text or long lines are declared and
// go quoted-printable
int32_t state400AltHeader(ChannelContext* ctx, uint32_t)
{
    if (alternativeGoesQuoted(ctx))
        formatField(ctx->io.commandBuffer,
                    "Content-Type: text/plain; charset=%s\r\nContent-Transfer-Encoding: quoted-printable\r\n",
                    messageCharset(ctx));
    else
        formatField(ctx->io.commandBuffer, "%s\r\n", "Content-Type: text/plain");
    return sendThen(ctx, 401);
}

// 401: the alternative text, at most 2,048 characters, as data lines
int32_t state401AltText(ChannelContext* ctx, uint32_t)
{
    const char* text = ctx->compose.alternateText != nullptr ? ctx->compose.alternateText : "";
    int32_t r = alternativeGoesQuoted(ctx) ? sendQuotedText(ctx, text, alternativeLength(ctx))
                                           : sendDataText(ctx, text, alternativeLimit);
    if (r < 0)
        return failStep(ctx, r, ZEM_WRITE_ERROR);
    ctx->run.nextState = 402;
    return 0;
}

// 402: the delimiter that opens the body's alternative
int32_t state402AltBody(ChannelContext* ctx, uint32_t)
{
    formatField(ctx->io.commandBuffer, "--%s", ctx->compose.alternativeBoundary);
    return sendThen(ctx, 236);
}

// The body part's Content-Type with the charset when the body is 8-bit text.
int32_t sendBodyType(ChannelContext* ctx, const char* type, int32_t next)
{
    if (ctx->compose.body8Bit != 0)
        formatField(ctx->io.commandBuffer, "Content-Type: %s; charset=%s", type, messageCharset(ctx));
    else
        formatField(ctx->io.commandBuffer, "Content-Type: %s", type);
    if (next == 238)
        appendField(ctx->io.commandBuffer, "\r\n");
    return sendThen(ctx, next);
}

// 236: the body part's Content-Type
int32_t state236BodyType(ChannelContext* ctx, uint32_t)
{
    switch (ctx->settings.messageFormat) {
    case 0:
        return sendBodyType(ctx, "text/plain", bodyGoesQuoted(ctx) ? 237 : 238);
    case 2:
        return sendBodyType(ctx, "text/html", bodyGoesQuoted(ctx) ? 237 : 238);
    case 3:
        return sendBodyType(ctx, "text/enriched", 237);
    case 4:
        setField(ctx->io.commandBuffer, "Content-Type: text/plain; charset=iso-8859-1");
        return sendThen(ctx, 237);
    case 9: {
        // without a type of the application's, the part is plain text
        if (customContentType[0] == '\0')
            return sendBodyType(ctx, "text/plain", 237);
        int32_t r = sendDataText(ctx, customContentType, static_cast<int32_t>(sizeof customContentType - 1));
        if (r < 0)
            return failStep(ctx, r, ZEM_WRITE_ERROR);
        ctx->run.nextState = 237;
        return 0;
    }
    default:
        // 1, and the values without a type of their own, whose lines are
        // quoted-printable too
        return sendBodyType(ctx, "text/plain", 237);
    }
}

// 237: the body's transfer encoding and the empty line
int32_t state237BodyEncoding(ChannelContext* ctx, uint32_t)
{
    if (customEncodingHeader[0] != '\0') {
        formatField(ctx->io.commandBuffer, "%s\r\n", customEncodingHeader);
        int32_t r = sendDataText(ctx, ctx->io.commandBuffer);
        if (r < 0)
            return failStep(ctx, r, ZEM_WRITE_ERROR);
        ctx->run.nextState = 238;
        return 0;
    }
    setField(ctx->io.commandBuffer, "Content-Transfer-Encoding: quoted-printable\r\n");
    return sendThen(ctx, 238);
}

// 260: the delimiter of the next attachment part; after an attachment's
// base64 lines an empty line comes first
int32_t state260AttachDelimiter(ChannelContext* ctx, uint32_t)
{
    formatField(ctx->io.commandBuffer, ctx->compose.afterAttachment != 0 ? "\r\n--%s" : "--%s", ctx->compose.mixedBoundary);
    return sendThen(ctx, 261);
}

bool endsWithNoCase(const char* name, const char* suffix)
{
    size_t n = strlen(name);
    return n > 4 && equalsNoCase(name + n - 4, suffix, 4);
}

// The shown name as it goes into a header: a line end becomes a blank.
void shownNameForHeader(const char* entry, char* out, size_t capacity)
{
    copyText(out, shownAttachmentName(entry), static_cast<int32_t>(capacity) - 1);
    for (char* p = out; *p != '\0'; ++p)
        if (*p == '\r' || *p == '\n')
            *p = ' ';
}

// 261: the entry is split off the list; its Content-Type, with a Content-ID
// for an inline image
int32_t state261AttachType(ChannelContext* ctx, uint32_t)
{
    char* entry = ctx->compose.attachmentList;
    char* cut = strchr(entry, static_cast<char>(timing.attachmentSeparator));
    if (cut != nullptr) {
        *cut = '\0';
        ctx->compose.nextAttachment = cut + 1;
    } else {
        ctx->compose.nextAttachment = entry + strlen(entry);
    }
    char name[1024];
    shownNameForHeader(entry, name, sizeof name);
    static const struct {
        const char* suffix;
        const char* type;
    } images[] = {
        {".gif", "Content-Type: Image/GIF"},
        {".bmp", "Content-Type: Image/BMP"},
        {".tif", "Content-Type: Image/TIFF"},
        {".jpg", "Content-Type: Image/JPEG"},
    };
    const char* imageType = nullptr;
    if (ctx->settings.imageContentTypes != 0)
        for (const auto& image : images)
            if (endsWithNoCase(name, image.suffix)) {
                imageType = image.type;
                break;
            }
    HeaderFolder f;
    if (imageType != nullptr) {
        ctx->compose.partIsInline = 1;
        ++ctx->compose.contentIdCount;
        foldBegin(f, ctx, imageType);
        foldNameParameter(f, "name", name);
        if (foldEnd(f) < 0)
            return failStep(ctx, f.result, ZEM_WRITE_ERROR);
        formatField(ctx->io.commandBuffer, "Content-ID: <message-root.%1d>", ctx->compose.contentIdCount);
    } else {
        ctx->compose.partIsInline = 0;
        foldBegin(f, ctx, "Content-Type: application/octet-stream");
        foldNameParameter(f, "name", name);
        if (foldEnd(f) < 0)
            return failStep(ctx, f.result, ZEM_WRITE_ERROR);
        ctx->run.nextState = 262;
        return 0;
    }
    return sendThen(ctx, 262);
}

// 262: base64
int32_t state262AttachEncoding(ChannelContext* ctx, uint32_t)
{
    setField(ctx->io.commandBuffer, "Content-Transfer-Encoding: base64");
    return sendThen(ctx, 263);
}

// 263: the disposition and the empty line; the file opens at the next call
int32_t state263AttachDisposition(ChannelContext* ctx, uint32_t now)
{
    char name[1024];
    shownNameForHeader(ctx->compose.attachmentList, name, sizeof name);
    HeaderFolder f;
    foldBegin(f, ctx, ctx->compose.partIsInline != 0 ? "Content-Disposition: inline" : "Content-Disposition: attachment");
    foldNameParameter(f, "filename", name);
    // the empty line that ends the part's headers always has its own line
    if (foldEnd(f, true) < 0)
        return failStep(ctx, f.result, ZEM_WRITE_ERROR);
    ctx->run.nextState = 264;
    ctx->run.notBefore = now;
    return 0;
}

constexpr StateEntry states[] = {
    {234, state234OpenBody},       {236, state236BodyType},        {237, state237BodyEncoding},
    {400, state400AltHeader},      {401, state401AltText},         {402, state402AltBody},
    {260, state260AttachDelimiter}, {261, state261AttachType},     {262, state262AttachEncoding},
    {263, state263AttachDisposition},
};

} // namespace

std::span<const StateEntry> mimeStates() { return states; }

const char* shownAttachmentName(const char* entry)
{
    const char* name = stripPath(entry);
    const char* shown = strchr(name, static_cast<char>(timing.attachNameSeparator));
    return shown != nullptr ? shown + 1 : name;
}

int32_t finishBody(ChannelContext* ctx)
{
    // the line break before a delimiter belongs to the delimiter: a body
    // that ends with a line break gets one more
    if (isMimeMessage(ctx) && ctx->compose.bodyEndedWithBreak != 0) {
        int32_t r = sendBytes(ctx, "\r\n", 2);
        if (r < 0)
            return failStep(ctx, r, ZEM_WRITE_ERROR);
    }
    if (ctx->compose.alternateText != nullptr) {
        formatField(ctx->io.commandBuffer, "--%s--\r\n", ctx->compose.alternativeBoundary);
        int32_t r = sendComposedLine(ctx);
        if (r < 0)
            return r;
    }
    ctx->compose.afterAttachment = 0;
    ctx->run.nextState = ctx->compose.attachmentList != nullptr ? 260 : 251;
    return 0;
}

} // namespace zem
