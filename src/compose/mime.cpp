// The MIME structure of an outgoing message: the body part's headers, the
// plain-text alternative, the attachment parts (states 234 to 237, 400 to
// 402, 260 to 263) and the closing of the alternative part.
#include <cstring>

#include "compose/compose.h"
#include "compose/data_lines.h"
#include "engine/driver.h"
#include "engine/transport.h"
#include "frame/text.h"
#include "zem32.h"

namespace zem {

namespace {

constexpr char quote = '"';

int32_t sendFormatted(ChannelContext* ctx)
{
    return sendComposedLine(ctx);
}

// 234: the first delimiter, and the alternative part's frame when there is one
int32_t state234OpenBody(ChannelContext* ctx, uint32_t)
{
    formatField(ctx->commandBuffer, "--%s", boundarySeed);
    int32_t r = sendFormatted(ctx);
    if (r < 0)
        return r;
    if (ctx->alternateText == nullptr) {
        ctx->nextState = 236;
        return 0;
    }
    formatField(ctx->commandBuffer, "%s%c%sALT===%c\r\n", "Content-Type: multipart/alternative; boundary=", quote,
                boundarySeed, quote);
    r = sendFormatted(ctx);
    if (r < 0)
        return r;
    formatField(ctx->commandBuffer, "--%sALT===", boundarySeed);
    return sendThen(ctx, 400);
}

// 400: the alternative's header
int32_t state400AltHeader(ChannelContext* ctx, uint32_t)
{
    formatField(ctx->commandBuffer, "%s\r\n", "Content-Type: text/plain");
    return sendThen(ctx, 401);
}

// 401: the alternative text, at most 2,048 characters, as data lines
int32_t state401AltText(ChannelContext* ctx, uint32_t)
{
    int32_t r = sendDataText(ctx, ctx->alternateText != nullptr ? ctx->alternateText : "", 2048);
    if (r < 0)
        return failStep(ctx, r, ZEM_WRITE_ERROR);
    ctx->nextState = 402;
    return 0;
}

// 402: the delimiter that opens the body's alternative
int32_t state402AltBody(ChannelContext* ctx, uint32_t)
{
    formatField(ctx->commandBuffer, "--%sALT===", boundarySeed);
    return sendThen(ctx, 236);
}

// 236: the body part's Content-Type
int32_t state236BodyType(ChannelContext* ctx, uint32_t)
{
    switch (ctx->messageFormat) {
    case 0:
        setField(ctx->commandBuffer, "Content-Type: text/plain\r\n");
        return sendThen(ctx, 238);
    case 2:
        setField(ctx->commandBuffer, "Content-Type: text/html\r\n");
        return sendThen(ctx, 238);
    case 3:
        setField(ctx->commandBuffer, "Content-Type: text/enriched");
        return sendThen(ctx, 237);
    case 4:
        setField(ctx->commandBuffer, "Content-Type: text/plain; charset=iso-8859-1");
        return sendThen(ctx, 237);
    case 9: {
        int32_t r = sendDataText(ctx, customContentType, static_cast<int32_t>(sizeof customContentType - 1));
        if (r < 0)
            return failStep(ctx, r, ZEM_WRITE_ERROR);
        ctx->nextState = 237;
        return 0;
    }
    default:
        // 1, and the values without a type of their own, whose lines are
        // quoted-printable too
        setField(ctx->commandBuffer, "Content-Type: text/plain");
        return sendThen(ctx, 237);
    }
}

// 237: the body's transfer encoding and the empty line
int32_t state237BodyEncoding(ChannelContext* ctx, uint32_t)
{
    if (customEncodingHeader[0] != '\0') {
        formatField(ctx->commandBuffer, "%s\r\n", customEncodingHeader);
        int32_t r = sendDataText(ctx, ctx->commandBuffer);
        if (r < 0)
            return failStep(ctx, r, ZEM_WRITE_ERROR);
        ctx->nextState = 238;
        return 0;
    }
    setField(ctx->commandBuffer, "Content-Transfer-Encoding: quoted-printable\r\n");
    return sendThen(ctx, 238);
}

// 260: the delimiter of the next attachment part
int32_t state260AttachDelimiter(ChannelContext* ctx, uint32_t)
{
    formatField(ctx->commandBuffer, ctx->lastReadChar == '\n' ? "\r\n--%s" : "\r\n\r\n--%s", boundarySeed);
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
    char* entry = ctx->attachmentList;
    char* cut = strchr(entry, static_cast<char>(timing.attachmentSeparator));
    if (cut != nullptr) {
        *cut = '\0';
        ctx->nextAttachment = cut + 1;
    } else {
        ctx->nextAttachment = entry + strlen(entry);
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
    if (ctx->imageContentTypes != 0)
        for (const auto& image : images)
            if (endsWithNoCase(name, image.suffix)) {
                imageType = image.type;
                break;
            }
    if (imageType != nullptr) {
        ctx->partIsInline = 1;
        ++ctx->contentIdCount;
        // the Content-ID line always fits behind a name cut to its room
        int32_t n = formatText(ctx->commandBuffer, maxFormatted - 40, "%s; name=%c%s%c", imageType, quote, name, quote);
        formatText(ctx->commandBuffer + n, 40, "\r\nContent-ID: <message-root.%1d>", ctx->contentIdCount);
    } else {
        ctx->partIsInline = 0;
        formatField(ctx->commandBuffer, "%s%c%s%c", "Content-Type: application/octet-stream; name=", quote, name, quote);
    }
    return sendThen(ctx, 262);
}

// 262: base64
int32_t state262AttachEncoding(ChannelContext* ctx, uint32_t)
{
    setField(ctx->commandBuffer, "Content-Transfer-Encoding: base64");
    return sendThen(ctx, 263);
}

// 263: the disposition and the empty line; the file opens at the next call
int32_t state263AttachDisposition(ChannelContext* ctx, uint32_t now)
{
    char name[1024];
    shownNameForHeader(ctx->attachmentList, name, sizeof name);
    formatField(ctx->commandBuffer, "%s%c%s%c\r\n",
                ctx->partIsInline != 0 ? "Content-Disposition: inline; filename="
                                       : "Content-Disposition: attachment; filename=",
                quote, name, quote);
    int32_t r = sendThen(ctx, 264);
    if (r < 0)
        return r;
    ctx->notBefore = now;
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
    if (ctx->alternateText != nullptr) {
        formatField(ctx->commandBuffer, "--%sALT===--\r\n", boundarySeed);
        int32_t r = sendComposedLine(ctx);
        if (r < 0)
            return r;
    }
    ctx->nextState = ctx->attachmentList != nullptr ? 260 : 251;
    return 0;
}

} // namespace zem
