#include "decode/mime_parser.h"

#include <cstring>

#include "decode/attachments.h"
#include "decode/base64_decode.h"
#include "decode/encoded_words.h"
#include "decode/quoted_printable.h"
#include "engine/transport.h"
#include "frame/log.h"
#include "frame/text.h"
#include "pop3/message_lines.h"

namespace zem {

namespace {

constexpr size_t lineCapacity = sizeof ChannelContext::responseBuffer;
constexpr int32_t maxBoundary = 126;   // the boundary holds at most 126 characters after "--"
constexpr int maxFoldedLines = 16;     // lines joined to one header at most

// what midLineWritten tells the pieces and folded lines that follow a line
constexpr uint8_t lineWritten = 1;
constexpr uint8_t headerCut = 2;

bool startsWith(const char* line, const char* text)
{
    return equalsNoCase(line, text, static_cast<int32_t>(strlen(text)));
}

// a blank line ends a header block; a bare LF counts as well
bool isBlank(const char* line) { return line[0] == '\r' || line[0] == '\n'; }

bool isSpace(char c) { return c == ' ' || c == '\t'; }

bool isLineEndOrSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The text from the offset on, or the empty end of a shorter line.
const char* after(const char* line, size_t offset)
{
    size_t n = strnlen(line, offset);
    return line + n;
}

// The value of a parameter whose "name=" ends just before text: quoted (up
// to the closing quotation mark) when it begins with one, otherwise up to
// the next ';' or the line end, trailing blanks left out. At most cap - 1
// characters are kept. False for a missing or empty value.
bool parameterValue(const char* text, char* out, size_t cap)
{
    while (isSpace(*text))
        ++text;
    size_t length;
    if (*text == '"') {
        ++text;
        const char* close = strchr(text, '"');
        if (close == nullptr)
            return false;
        length = static_cast<size_t>(close - text);
    } else {
        length = strcspn(text, ";\r\n");
        while (length > 0 && isSpace(text[length - 1]))
            --length;
    }
    if (length == 0 || cap == 0)
        return false;
    if (length > cap - 1)
        length = cap - 1;
    memcpy(out, text, length);
    out[length] = '\0';
    return true;
}

// Joins every folded line that follows, as long as the header ends in
// endChar (any ending for 0).
void unfoldAll(ChannelContext* ctx, char endChar)
{
    for (int i = 0; i < maxFoldedLines && unfoldHeader(ctx, endChar); ++i) {
    }
}

// The boundary named in the header from offset on into text ("--" and the
// value): its length, 0 when there is none.
int32_t readBoundary(ChannelContext* ctx, size_t offset, char (&text)[130])
{
    const char* rest = after(ctx->responseBuffer, offset);
    int32_t at = findNoCase(rest, "Boundary=");
    if (at < 0)
        return 0;
    char value[maxBoundary + 1];
    if (!parameterValue(rest + at + 9, value, sizeof value))
        return 0;
    // a file still open from an earlier header of the block is not lost
    finishAttachment(ctx);
    setField(text, "--");
    appendField(text, value);
    return static_cast<int32_t>(strlen(text));
}

// The line in responseBuffer stays one line after decoding: line breaks and
// other control bytes that decoding brought into its text become spaces,
// and a line that ended in a line end (not the first piece of a longer
// one) ends in CR LF again.
void keepOneLine(ChannelContext* ctx, bool lineEnd)
{
    char* line = ctx->responseBuffer;
    size_t n = strnlen(line, lineCapacity - 1);
    while (n > 0 && (line[n - 1] == '\r' || line[n - 1] == '\n'))
        --n;
    for (size_t i = 0; i < n; ++i)
        if (static_cast<uint8_t>(line[i]) < 32 && line[i] != '\t')
            line[i] = ' ';
    line[n] = '\0';
    ctx->lineLength = lineEnd ? trimLineEnd(line, lineCapacity) : static_cast<int32_t>(n);
}

// Subject and From lines of the first header block: ISO-8859-1 encoded
// words are decoded in place.
void decodeHeaderWords(ChannelContext* ctx)
{
    char* line = ctx->responseBuffer;
    int32_t kind = detectEncodedWord(line);
    if (kind == 0)
        return;
    logText(ctx, "[ISO8859]\r\n");
    unfoldAll(ctx, '=');
    size_t length = strnlen(line, lineCapacity - 1);
    bool lineEnd = length > 0 && line[length - 1] == '\n';
    if (kind == 1) {
        decodeEncodedWords(ctx, 0);
        setField(ctx->scratchText, line, 2048);
        decodeQuotedPrintable(ctx->scratchText, line, static_cast<int32_t>(lineCapacity));
    } else {
        decodeEncodedWords(ctx, 1);
    }
    keepOneLine(ctx, lineEnd);
}

// A body line of a part that goes to a file or inline into the message:
// decoded by the part's encoding into scratchText; the count of bytes.
int32_t decodeBodyLine(ChannelContext* ctx)
{
    const char* line = ctx->responseBuffer;
    int32_t length = ctx->lineLength;
    if (length < 0 || static_cast<size_t>(length) > lineCapacity - 1)
        length = static_cast<int32_t>(strnlen(line, lineCapacity - 1));
    if (ctx->partEncoding == 2) {
        while (length > 0 && isLineEndOrSpace(line[length - 1]))
            --length;
        return decodeBase64(line, ctx->scratchText, length, static_cast<int32_t>(sizeof ctx->scratchText));
    }
    if (ctx->partEncoding == 3)
        return decodeQuotedPrintableField(ctx->scratchText, line);
    memcpy(ctx->scratchText, line, static_cast<size_t>(length));
    return length;
}

// A line of a part's body (or a further piece of one): decoded into the
// attachment file and, for an inline part, into the message; otherwise
// left for the message as it is.
int32_t bodyLine(ChannelContext* ctx)
{
    bool fileOpen = ctx->fileHandle != 0;
    logFormat(ctx, "[InlineFlag=%d MimeEncoding=%d FileHandle=%d]\r\n", ctx->inlinePart, ctx->partEncoding,
              fileOpen ? static_cast<int>(ctx->fileHandle) : 0);
    if (ctx->inlinePart == 0 && !fileOpen)
        return 1;
    ctx->byteCount11 += static_cast<uint32_t>(ctx->lineLength > 0 ? ctx->lineLength : 0);
    int32_t n = decodeBodyLine(ctx);
    if (fileOpen && n > 0)
        plat::fileWrite(ctx->fileHandle, ctx->scratchText, n);   // write failures are not examined
    if (ctx->inlinePart != 0) {
        writeToMessageFile(ctx, ctx->scratchText, n);
        logText(ctx, "[...decode inline...]\r\n");
    } else {
        logText(ctx, "[...decode to file...]\r\n");
    }
    return 0;
}

// ---- one routine per parser state ------------------------------------------

// 2: the first header block, before "MIME-Version: 1.0"
int32_t headerScan(ChannelContext* ctx)
{
    const char* line = ctx->responseBuffer;
    if (isBlank(line)) {
        ctx->decodeState = 0;
        logText(ctx, "[Not doing MIME/2]\r\n");
    } else if (startsWith(line, "Subject:") || startsWith(line, "From")) {
        decodeHeaderWords(ctx);
    } else if (startsWith(line, "MIME-Version: 1.0")) {
        ctx->decodeState = 3;
        logText(ctx, "[MIME version found]\r\n");
    }
    if (parseBoundaryDefinition(ctx))
        logText(ctx, "[Assuming MIME]\r\n");
    return 1;
}

// 3: the rest of the first header block; only Subject, To and From and the
// blank line that ends the block are kept
int32_t mimeHeaders(ChannelContext* ctx)
{
    const char* line = ctx->responseBuffer;
    if (isBlank(line)) {
        if (ctx->partEncoding != 0) {
            ctx->decodeState = 6;
            logText(ctx, "[MIME w/o boundary]\r\n");
            openUnnamedPart(ctx);
        } else {
            ctx->decodeState = 0;
            logText(ctx, "[Not doing MIME]\r\n");
        }
        return 1;
    }
    if (startsWith(line, "Subject:") || startsWith(line, "To:") || startsWith(line, "From:"))
        return 1;
    if (parseBoundaryDefinition(ctx) || parseTransferEncoding(ctx))
        return 0;
    if (parseDisposition(ctx)) {
        if (parseFileName(ctx))
            openAttachmentFile(ctx);
    } else if (startsWith(line, "Content-Type:") && parseFileName(ctx)) {
        openAttachmentFile(ctx);
    }
    return 0;
}

// 4: the preamble; only the blank line that ends the header block is kept
int32_t preamble(ChannelContext* ctx)
{
    if (matchBoundaryLine(ctx))
        return 0;
    if (ctx->preambleBlankSeen == 0 && isBlank(ctx->responseBuffer)) {
        ctx->preambleBlankSeen = 1;
        return 1;
    }
    return 0;
}

// 5: the headers of a part
int32_t partHeaders(ChannelContext* ctx)
{
    const char* line = ctx->responseBuffer;
    logText(ctx, "[Looking for encoding]\r\n");
    if (isBlank(line)) {
        if (ctx->embeddedMessage != 0) {
            // the headers of the embedded message follow, read as part headers
            ctx->embeddedMessage = 0;
            ctx->inlinePart = 0;
            logText(ctx, "[Ignoring blank line]\r\n");
            return 1;
        }
        ctx->decodeState = 6;
        if (ctx->inlinePart == 0)
            openUnnamedPart(ctx);
        return 0;
    }
    if (parseTransferEncoding(ctx) || parseMultipartType(ctx))
        return 0;
    if (startsWith(line, "Content-Type: message/rfc822")) {
        ctx->inlinePart = 1;
        ctx->embeddedMessage = 1;
        return 0;
    }
    if ((parseDisposition(ctx) || startsWith(line, "Content-Type:")) && parseFileName(ctx))
        openAttachmentFile(ctx);
    return 0;
}

// 6: the body of a part
int32_t partBody(ChannelContext* ctx)
{
    if (matchBoundaryLine(ctx)) {
        finishAttachment(ctx);
        return 0;
    }
    return bodyLine(ctx);
}

using StateRoutine = int32_t (*)(ChannelContext*);
constexpr StateRoutine stateRoutines[] = {headerScan, mimeHeaders, preamble, partHeaders, partBody};
constexpr int32_t firstParserState = 2;
constexpr int32_t lastParserState = 6;

} // namespace

int32_t trimLineEnd(char* line, size_t capacity)
{
    if (line == nullptr || capacity < 3)
        return 0;
    size_t n = strnlen(line, capacity - 1);
    while (n > 0 && isLineEndOrSpace(line[n - 1]))
        --n;
    if (n > capacity - 3)
        n = capacity - 3;
    line[n] = '\r';
    line[n + 1] = '\n';
    line[n + 2] = '\0';
    return static_cast<int32_t>(n + 2);
}

bool unfoldHeader(ChannelContext* ctx, char endChar)
{
    char* line = ctx->responseBuffer;
    size_t length = strnlen(line, lineCapacity - 1);
    // only a whole line is joined to, never a piece of a longer one
    if (length == 0 || line[length - 1] != '\n')
        return false;
    size_t content = length;
    while (content > 0 && isLineEndOrSpace(line[content - 1]))
        --content;
    if (content == 0 || (endChar != 0 && line[content - 1] != endChar))
        return false;
    if (content > lineCapacity - 3 || !waitReadable(ctx, timing.pop3ReplyWait))
        return false;
    char next = 0;
    if (fillAndPeek(ctx, &next, 1) < 1 || !isSpace(next))
        return false;
    trimLineEnd(line, lineCapacity);
    char* joined = line + content;
    int32_t n = readLinePiece(ctx, joined, static_cast<int32_t>(lineCapacity - content), timing.pop3ReplyWait,
                              4 * timing.pop3ReplyWait);
    if (n <= 0) {
        ctx->lineLength = trimLineEnd(line, lineCapacity);
        return false;
    }
    bool whole = joined[n - 1] == '\n';
    for (int32_t i = 0; i < n; ++i)
        if (joined[i] == '\0')
            joined[i] = ' ';
    size_t blanks = strspn(joined, " \t");
    memmove(joined, joined + blanks, static_cast<size_t>(n) - blanks + 1);
    if (!whole) {
        // the rest of this line does not fit: it is dropped
        ctx->pieceContinues = 1;
        trimLineEnd(line, lineCapacity);
    }
    ctx->lineLength = static_cast<int32_t>(strlen(line));
    return true;
}

bool matchBoundaryLine(ChannelContext* ctx)
{
    const char* line = ctx->responseBuffer;
    bool primary = ctx->boundaryLength > 0 && equalsNoCase(line, ctx->boundaryText, ctx->boundaryLength);
    bool alternate = ctx->altBoundaryLength > 0 && equalsNoCase(line, ctx->altBoundaryText, ctx->altBoundaryLength);
    if (!primary && !alternate)
        return false;
    ctx->decodeState = 5;
    ctx->partEncoding = 0;
    ctx->inlinePart = 0;
    setField(ctx->attachFileName, "incoming.mai");
    logText(ctx, "[Boundary line found]\r\n");
    return true;
}

bool parseBoundaryDefinition(ChannelContext* ctx)
{
    if (!startsWith(ctx->responseBuffer, "Content-Type:"))
        return false;
    unfoldAll(ctx, ';');
    int32_t length = readBoundary(ctx, 13, ctx->boundaryText);
    if (length == 0)
        return false;
    ctx->boundaryLength = length;
    ctx->altBoundaryLength = 0;
    ctx->decodeState = 4;
    logFormat(ctx, "[MIME boundary defined %d (%s)]\r\n", ctx->boundaryLength, ctx->boundaryText);
    return true;
}

bool parseMultipartType(ChannelContext* ctx)
{
    const char* line = ctx->responseBuffer;
    if (!startsWith(line, "Content-Type: multipart/alternative;") &&
        !equalsNoCase(line, "Content-Type: multipart/mixed;", 29))
        return false;
    unfoldAll(ctx, ';');
    int32_t length = readBoundary(ctx, 29, ctx->altBoundaryText);
    if (length == 0)
        return false;
    ctx->altBoundaryLength = length;
    logFormat(ctx, "[Alternate MIME boundary defined %d (%s)]\r\n", ctx->altBoundaryLength, ctx->altBoundaryText);
    return true;
}

bool parseTransferEncoding(ChannelContext* ctx)
{
    const char* line = ctx->responseBuffer;
    if (!startsWith(line, "Content-Transfer-Encoding:"))
        return false;
    const char* value = line + 26;
    if (findNoCase(value, "base64") >= 0) {
        ctx->partEncoding = 2;
        logText(ctx, "[Encoding is BASE64]\r\n");
    } else if (findNoCase(value, "quoted-printable") >= 0) {
        ctx->partEncoding = 3;
        logText(ctx, "[Encoding is QUOTED]\r\n");
    } else if (findNoCase(value, "7bit") >= 0) {
        ctx->partEncoding = 1;
        logText(ctx, "[Encoding is 7-bit]\r\n");
    } else {
        return false;
    }
    return true;
}

bool parseDisposition(ChannelContext* ctx)
{
    const char* line = ctx->responseBuffer;
    if (!startsWith(line, "Content-Disposition:"))
        return false;
    // the disposition itself, not a parameter such as a file name
    const char* type = line + 20;
    while (isSpace(*type))
        ++type;
    if (equalsNoCase(type, "inline", 6)) {
        const char* rest = type + 6;
        while (isLineEndOrSpace(*rest))
            ++rest;
        if (*rest == '\0') {
            ctx->inlinePart = 1;
            logText(ctx, "[inline]\r\n");
        }
    }
    return true;
}

bool parseFileName(ChannelContext* ctx)
{
    char* line = ctx->responseBuffer;
    unfoldAll(ctx, 0);
    int32_t kind = detectEncodedWord(after(line, 13));
    if (kind != 0) {
        logText(ctx, "[iso-8859]\r\n");
        logFormat(ctx, "[r:%s]\r\n", line);
        decodeEncodedWords(ctx, 0);
        ctx->lineLength = static_cast<int32_t>(strlen(line));
    }
    const char* rest = after(line, 13);
    int32_t at = findNoCase(rest, "name=");
    if (at < 0)
        return false;
    char* value = ctx->scratchText;
    if (!parameterValue(rest + at + 5, value, sizeof ctx->scratchText))
        return false;
    // the path is stripped from the decoded name: a base64 word may hold '/'
    char name[1024];
    if (kind == 1)
        decodeQuotedPrintable(value, name, static_cast<int32_t>(sizeof name));
    else if (kind == 2)
        decodeBase64(value, name, static_cast<int32_t>(strlen(value)), static_cast<int32_t>(sizeof name));
    else
        setField(name, value);
    cleanFileName(name);
    shortenName(name, 128);   // a name holds at most 128 characters
    setField(ctx->attachFileName, name, 128);
    logFormat(ctx, "[Filename='%s']\r\n", ctx->attachFileName);
    return true;
}

int32_t parseMimeLine(ChannelContext* ctx)
{
    int32_t state = ctx->decodeState;
    if (state < firstParserState || state > lastParserState)
        return 1;
    if (ctx->pieceMidLine != 0)
        return state == 6 ? bodyLine(ctx) : ctx->midLineWritten == lineWritten ? 1 : 0;
    // a header cut at the end of the buffer loses the rest of its line and
    // the lines folded onto it
    if (ctx->midLineWritten == headerCut && state != 6 && isSpace(ctx->responseBuffer[0]))
        return 0;
    bool pieceOpen = ctx->pieceContinues != 0;
    int32_t result = stateRoutines[state - firstParserState](ctx);
    bool cut = !pieceOpen && ctx->pieceContinues != 0;
    ctx->midLineWritten = cut ? headerCut : result != 0 ? lineWritten : 0;
    return result;
}

} // namespace zem
