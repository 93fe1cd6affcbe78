// Body and attachment streaming: the body lines from a text or a message
// file (states 238 to 245), the base64 lines of each attachment file (264,
// 265) and the end of data (251, 252).
#include <cstring>

#include "codec/base64.h"
#include "compose/compose.h"
#include "engine/driver.h"
#include "engine/steps.h"
#include "engine/ticks.h"
#include "engine/transport.h"
#include "frame/log.h"
#include "frame/text.h"
#include "zem32.h"

namespace zem {

namespace {

constexpr int32_t windowSize = 2048;
// an outgoing line holds 2,047 characters; one is kept for the transparency dot
constexpr int32_t lineCapacity = 2046;

} // namespace

// The next byte of the body source through the 2,048-byte window (a NUL
// byte of a file is a byte like any other), -1 when the source is
// exhausted; reset empties the window.
int32_t readBodyByte(ChannelContext* ctx, int reset)
{
    char* window = ctx->compose.bodyBuffer;
    if (reset != 0) {
        ctx->compose.bodySourceDone = 0;
        ctx->compose.bodyReadPos = 0;
        ctx->compose.bodyReadEnd = 0;
        ctx->compose.pendingHeld = 0;
        ctx->compose.bodyEndedWithBreak = 0;
        return -1;
    }
    if (ctx->compose.bodySourceDone != 0) {
        if (ctx->compose.bodyReadPos >= ctx->compose.bodyReadEnd)
            return -1;
        return static_cast<uint8_t>(window[ctx->compose.bodyReadPos++]);
    }
    int32_t remaining = ctx->compose.bodyReadEnd - ctx->compose.bodyReadPos;
    int32_t keep = timing.maxLineLength < 0 ? 0 : timing.maxLineLength > windowSize - 1 ? windowSize - 1
                                                                                        : timing.maxLineLength;
    if (remaining > keep)
        return static_cast<uint8_t>(window[ctx->compose.bodyReadPos++]);
    // refill: the unread bytes move to the front, new ones follow them
    memmove(window, window + ctx->compose.bodyReadPos, static_cast<size_t>(remaining));
    ctx->compose.bodyReadPos = 0;
    int32_t want = windowSize - remaining;
    int32_t got = 0;
    if (ctx->compose.bodyFromText != 0) {
        const char* text = ctx->compose.messageText;
        while (text != nullptr && got < want && text[got] != '\0') {
            window[remaining + got] = text[got];
            ++got;
        }
        if (text != nullptr)
            ctx->compose.messageText += got;
    } else if (ctx->run.fileHandle != 0) {
        got = plat::fileRead(ctx->run.fileHandle, window + remaining, want);
        if (got < 0)
            got = 0;
    }
    if (got == 0)
        ctx->compose.bodySourceDone = 1;
    ctx->run.bodyBytesRead += static_cast<uint32_t>(got);
    ctx->compose.bodyReadEnd = remaining + got;
    if (ctx->compose.bodyReadEnd == 0)
        return -1;
    return static_cast<uint8_t>(window[ctx->compose.bodyReadPos++]);
}

namespace {

// The byte held back by a look ahead, else the next one of the source.
int nextBodyByte(ChannelContext* ctx)
{
    if (ctx->compose.pendingHeld != 0) {
        ctx->compose.pendingHeld = 0;
        return ctx->compose.pendingByte;
    }
    return readBodyByte(ctx, 0);
}

// A control byte of a text part (not a tab) is shown as '~'.
int filterControl(int b)
{
    return ((b < 32 && b != '\t') || b == 127) ? '~' : b;
}

} // namespace

void examineBody(ChannelContext* ctx)
{
    ctx->compose.body8Bit = 0;
    ctx->compose.bodyLongLines = 0;
    int32_t column = 0;
    auto look = [&](const char* bytes, int32_t n) {
        for (int32_t i = 0; i < n; ++i) {
            auto b = static_cast<uint8_t>(bytes[i]);
            if (b >= 128)
                ctx->compose.body8Bit = 1;
            column = (b == '\n' || b == '\r') ? 0 : column + 1;
            if (column > 998)
                ctx->compose.bodyLongLines = 1;
        }
    };
    const char* text = ctx->compose.messageText;
    if (text == nullptr)
        return;
    if (text[0] != '@') {
        look(text, static_cast<int32_t>(strlen(text)));
        return;
    }
    plat::FileHandle h = plat::fileOpenReadRegular(text + 1);
    if (h <= 0)
        return;   // the body's own opening reports it
    char block[4096];
    int32_t got;
    while ((got = plat::fileRead(h, block, sizeof block)) > 0)
        look(block, got);
    plat::fileClose(h);
}

bool bodyGoesQuoted(const ChannelContext* ctx)
{
    if (ctx->settings.messageFormat != 0 && ctx->settings.messageFormat != 2)
        return true;
    return ctx->compose.body8Bit != 0 || (ctx->settings.messageFormat == 2 && ctx->compose.bodyLongLines != 0);
}

namespace {

// The quoted-printable encoder reads the body through this: CR is
// dropped, LF and the end of the source end the line, and the byte looked
// at is held back for the next line. In a plain or HTML part control bytes
// become '~'.
class BodySource final : public QuotedPrintableSource {
public:
    BodySource(ChannelContext* ctx, bool filter) : ctx_(ctx), filter_(filter) {}
    int takeByte() override
    {
        for (;;) {
            int b = nextBodyByte(ctx_);
            if (b < 0) {
                endedAtSourceEnd_ = true;
                return -1;
            }
            ++consumed_;
            if (b == '\r')
                continue;
            if (b == '\n') {
                endedAtBreak_ = true;
                return -1;
            }
            return filter_ ? filterControl(b) : b;
        }
    }
    int peekByte() override
    {
        if (ctx_->compose.pendingHeld == 0) {
            int b = readBodyByte(ctx_, 0);
            if (b < 0)
                return -1;
            ctx_->compose.pendingByte = static_cast<uint8_t>(b);
            ctx_->compose.pendingHeld = 1;
        }
        int b = ctx_->compose.pendingByte;
        return filter_ && b != '\r' && b != '\n' ? filterControl(b) : b;
    }
    int32_t consumed() const { return consumed_; }
    bool endedAtSourceEnd() const { return endedAtSourceEnd_; }
    bool endedAtBreak() const { return endedAtBreak_; }

private:
    ChannelContext* ctx_;
    bool filter_;
    int32_t consumed_ = 0;
    bool endedAtSourceEnd_ = false;
    bool endedAtBreak_ = false;
};

// Plain (format 0) and HTML (format 2) lines of 7-bit text: unprintable
// bytes become '~' unless 8-bit text is allowed; plain lines wrap at a
// blank from the wrap column on, or at the line limit (998 at most); no
// line outgrows its buffer.
int32_t readTextLine(ChannelContext* ctx, char* out, int32_t& consumed, bool& atSourceEnd, bool& atBreak)
{
    int32_t length = 0;
    int32_t limit = timing.maxLineLength < 998 ? timing.maxLineLength : 998;
    for (;;) {
        int b = nextBodyByte(ctx);
        if (b < 0) {
            atSourceEnd = true;
            break;
        }
        ++consumed;
        if (b == '\r')
            continue;
        if (b == '\n') {
            atBreak = true;
            break;
        }
        out[length++] = (timing.allow8Bit != 0 || isPrintable(static_cast<uint8_t>(b))) ? static_cast<char>(b) : '~';
        if (ctx->settings.messageFormat == 0 && ((length >= timing.wrapMinColumn && b == ' ') || length >= limit))
            break;
        if (length >= lineCapacity)
            break;
    }
    return length;
}

} // namespace

// The next outgoing body line in out (commandBuffer), without line end, its
// leading dot doubled; returns its length (the added dot not counted), or
// -1 when the body has ended.
int32_t readBodyLine(ChannelContext* ctx, char* out)
{
    int32_t length;
    int32_t consumed = 0;
    bool atSourceEnd = false;
    char* line = out + 1;   // room for the transparency dot in front
    bool atBreak = false;
    if (!bodyGoesQuoted(ctx)) {
        length = readTextLine(ctx, line, consumed, atSourceEnd, atBreak);
    } else {
        BodySource source(ctx, (ctx->settings.messageFormat == 0 || ctx->settings.messageFormat == 2) && timing.allow8Bit == 0);
        length = encodeQuotedPrintableLine(source, line, lineCapacity + 1);
        consumed = source.consumed();
        atSourceEnd = source.endedAtSourceEnd();
        atBreak = source.endedAtBreak();
    }
    if (consumed == 0 && atSourceEnd && length == 0)
        return -1;
    ctx->compose.bodyEndedWithBreak = atBreak ? 1 : 0;
    line[length] = '\0';
    if (line[0] == '.') {
        out[0] = '.';
        return length;
    }
    memmove(out, line, static_cast<size_t>(length) + 1);
    return length;
}

namespace {

int32_t sendBodyLine(ChannelContext* ctx, uint32_t now, int32_t length, uint32_t timeout)
{
    ctx->run.bodyBytesSent += static_cast<uint32_t>(length) + 2;
    int32_t r = sendLine(ctx, ctx->io.commandBuffer);
    if (r < 0)
        return failStep(ctx, r, ZEM_WRITE_ERROR);
    ctx->run.notBefore = tickAfter(now, timing.bodyStepDelay);
    ctx->run.deadline = tickAfter(now, timeout);
    ctx->io.waitingWritable = 1;
    return 0;
}

void closeBodyFile(ChannelContext* ctx)
{
    if (ctx->run.fileHandle != 0) {
        plat::fileClose(ctx->run.fileHandle);
        ctx->run.fileHandle = 0;
    }
}

// 238: the body begins, from the text or from a message file
int32_t state238BodyStart(ChannelContext* ctx, uint32_t)
{
    readBodyByte(ctx, 1);
    ctx->run.nextState = (ctx->compose.messageText != nullptr && ctx->compose.messageText[0] == '@') ? 244 : 240;
    return 0;
}

// 240: a text body
int32_t state240TextBody(ChannelContext* ctx, uint32_t)
{
    ctx->compose.pendingHeld = 0;
    ctx->compose.bodyFromText = 1;
    ctx->run.nextState = 241;
    return 0;
}

// 241: one line of the text body
int32_t state241TextLine(ChannelContext* ctx, uint32_t now)
{
    int32_t length = readBodyLine(ctx, ctx->io.commandBuffer);
    if (length < 0)
        return finishBody(ctx);
    return sendBodyLine(ctx, now, length, timing.bodyTimeout);
}

// 244: the message file
int32_t state244OpenFile(ChannelContext* ctx, uint32_t)
{
    const char* path = ctx->compose.messageText + 1;
    ctx->compose.bodyFromText = 0;
    ctx->compose.pendingHeld = 0;
    logFormat(ctx, "Opening message file [%s]\r\n", path);
    closeBodyFile(ctx);
    // only a regular file; a pipe or a device would block or never end
    plat::FileHandle h = plat::fileOpenReadRegular(path);
    if (h <= 0)
        return failStep(ctx, static_cast<int32_t>(h), ZEM_CANNOT_OPEN_FILE);
    ctx->run.fileHandle = h;
    ctx->run.nextState = 245;
    return 0;
}

// 245: one line of the message file
int32_t state245FileLine(ChannelContext* ctx, uint32_t now)
{
    int32_t length = readBodyLine(ctx, ctx->io.commandBuffer);
    if (length < 0) {
        closeBodyFile(ctx);
        return finishBody(ctx);
    }
    return sendBodyLine(ctx, now, length, timing.replyTimeout);
}

// 264: the attachment file, its path being the entry up to the name separator
int32_t state264OpenAttachment(ChannelContext* ctx, uint32_t)
{
    char path[sizeof ctx->scratchText];
    setField(path, ctx->compose.attachmentList != nullptr ? ctx->compose.attachmentList : "");
    char* shown = strchr(path, static_cast<char>(timing.attachNameSeparator));
    if (shown != nullptr)
        *shown = '\0';
    logFormat(ctx, "Opening attachment [%s]\r\n", path);
    closeBodyFile(ctx);
    // only a regular file, opened without waiting: a directory, a pipe or a
    // device fails at once
    plat::FileHandle h = plat::fileOpenReadRegular(path);
    if (h <= 0)
        return failStep(ctx, static_cast<int32_t>(h), ZEM_CANNOT_OPEN_FILE);
    ctx->run.fileHandle = h;
    ctx->io.waitingWritable = 1;
    ctx->run.nextState = 265;
    return 0;
}

// the file bytes one step reads and encodes: 64 lines of 57 bytes
constexpr int32_t attachmentBlock = 57 * 64;

// 265: the next block of the attachment file as base64 lines, encoded in one
// pass and sent in one piece
int32_t state265AttachmentLine(ChannelContext* ctx, uint32_t now)
{
    uint8_t block[attachmentBlock];
    // a short read is not the end: the block is filled until the file ends
    int32_t got = 0;
    while (got < attachmentBlock) {
        int32_t n = plat::fileRead(ctx->run.fileHandle, block + got, attachmentBlock - got);
        if (n <= 0)
            break;
        got += n;
    }
    ctx->compose.afterAttachment = 1;
    if (got > 0) {
        char lines[base64LinesSize(attachmentBlock)];
        ctx->run.attachBytesRead += static_cast<uint32_t>(got);
        int32_t n = encodeBase64Lines(block, got, lines);
        ctx->run.attachBytesSent += static_cast<uint32_t>(n);
        int32_t r = sendBytes(ctx, lines, n);
        if (r < 0)
            return failStep(ctx, r, ZEM_WRITE_ERROR);
        ctx->run.notBefore = tickAfter(now, timing.bodyStepDelay);
        ctx->run.deadline = tickAfter(now, timing.bodyTimeout);
        ctx->io.waitingWritable = 1;
        if (got == attachmentBlock)
            return 0;
    }
    closeBodyFile(ctx);
    if (ctx->compose.nextAttachment != nullptr && ctx->compose.nextAttachment[0] != '\0') {
        ctx->compose.attachmentList = ctx->compose.nextAttachment;
        ctx->run.nextState = 260;
    } else {
        ctx->run.nextState = 251;
    }
    return 0;
}

// 251: the closing delimiter of a MIME message, then the end of data
int32_t state251EndOfData(ChannelContext* ctx, uint32_t now)
{
    if (isMimeMessage(ctx)) {
        formatField(ctx->io.commandBuffer, "--%s--\r\n", ctx->compose.mixedBoundary);
        int32_t r = sendComposedLine(ctx);
        if (r < 0)
            return r;
    }
    setField(ctx->io.commandBuffer, "\r\n.");
    int32_t r = sendComposedLine(ctx);
    if (r < 0)
        return r;
    ctx->run.notBefore = tickAfter(now, timing.stepInterval);
    ctx->run.deadline = tickAfter(now, timing.replyTimeout);
    ctx->run.nextState = 252;
    return 0;
}

// 252: the server's verdict on the message
int32_t state252Verdict(ChannelContext* ctx, uint32_t)
{
    int32_t r = awaitSmtpReply(ctx);
    if (r <= 0)
        return r;
    ctx->run.nextState = 0;
    return 0;
}

constexpr StateEntry states[] = {
    {238, state238BodyStart},      {240, state240TextBody},        {241, state241TextLine},
    {244, state244OpenFile},       {245, state245FileLine},        {264, state264OpenAttachment},
    {265, state265AttachmentLine}, {251, state251EndOfData},       {252, state252Verdict},
};

} // namespace

std::span<const StateEntry> bodyStates() { return states; }

} // namespace zem
