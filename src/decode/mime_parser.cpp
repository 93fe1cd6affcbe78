#include "decode/mime_parser.h"

#include <cstring>
#include <initializer_list>

#include "codec/base64_decode.h"
#include "codec/quoted_printable.h"
#include "decode/attachments.h"
#include "decode/charsets.h"
#include "decode/encoded_words.h"
#include "frame/log.h"
#include "frame/text.h"

namespace zem {

namespace {

constexpr uint8_t sinkMessage = 1;
constexpr uint8_t sinkFile = 2;
constexpr uint8_t encodingPlain = 0;
constexpr uint8_t encodingBase64 = 2;
constexpr uint8_t encodingQuoted = 3;
constexpr int32_t decodeChunk = 1024;   // encoded bytes decoded at a time into scratchText

bool isBlank(char c) { return c == ' ' || c == '\t'; }

char lowerCase(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool inHeaders(const ChannelContext* ctx) { return ctx->retrieval.decodeState == decodeMessageHeaders || ctx->retrieval.decodeState == decodeMimeHeaders || ctx->retrieval.decodeState == decodePartHeaders; }

// the first n characters of text (n known to be there) equal word, letter case ignored
bool sameWord(const char* text, int32_t n, const char* word)
{
    return static_cast<int32_t>(strlen(word)) == n && equalsNoCase(text, word, n);
}

bool startsWithText(const char* text, const char* prefix) { return strncmp(text, prefix, strlen(prefix)) == 0; }

// ---- header values -------------------------------------------------------------

// Trims blanks (and line ends) at both ends of [*begin, *end).
void trim(const char** begin, const char** end)
{
    while (*begin < *end && (isBlank(**begin) || **begin == '\r' || **begin == '\n'))
        ++*begin;
    while (*end > *begin && (isBlank((*end)[-1]) || (*end)[-1] == '\r' || (*end)[-1] == '\n'))
        --*end;
}

// A quoted value loses its quotation marks and its backslash escapes; the
// result goes to out (capacity bytes with the NUL). Returns its length.
int32_t unquote(const char* begin, const char* end, char* out, int32_t capacity)
{
    int32_t n = 0;
    bool quoted = end - begin >= 2 && *begin == '"' && end[-1] == '"';
    if (quoted) {
        ++begin;
        --end;
    }
    for (const char* p = begin; p < end && n < capacity - 1; ++p) {
        if (quoted && *p == '\\' && p + 1 < end && (p[1] == '\\' || p[1] == '"'))
            ++p;
        out[n++] = *p;
    }
    out[n] = '\0';
    return n;
}

int32_t hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    c = lowerCase(c);
    return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

// %XX escapes of an extended value decoded in place; the new length
int32_t percentDecode(char* text, int32_t n)
{
    int32_t out = 0;
    for (int32_t i = 0; i < n; ++i) {
        if (text[i] == '%' && i + 2 < n && hexValue(text[i + 1]) >= 0 && hexValue(text[i + 2]) >= 0) {
            text[out++] = static_cast<char>(16 * hexValue(text[i + 1]) + hexValue(text[i + 2]));
            i += 2;
        } else {
            text[out++] = text[i];
        }
    }
    return out;
}

struct Segment {
    int32_t number;
    bool encoded;
    int32_t at, length;   // in the pool
};

} // namespace

bool headerParameter(const char* value, int32_t length, const char* name, char* out, int32_t capacity)
{
    if (value == nullptr || name == nullptr || out == nullptr || capacity < 1)
        return false;
    out[0] = '\0';
    const int32_t nameLength = static_cast<int32_t>(strlen(name));
    constexpr int maxSegments = 24;
    Segment segments[maxSegments];
    int segmentCount = 0;
    char pool[2048];
    int32_t poolUsed = 0;
    const char* p = value;
    const char* end = value + length;
    bool first = true;
    while (p <= end) {
        // the next ';' that is not inside quotation marks
        const char* stop = p;
        bool inQuotes = false;
        while (stop < end && (inQuotes || *stop != ';')) {
            if (*stop == '\\' && inQuotes && stop + 1 < end)
                ++stop;
            else if (*stop == '"')
                inQuotes = !inQuotes;
            ++stop;
        }
        const char* item = p;
        p = stop + 1;
        if (first) {
            first = false;   // the type or the disposition itself
            continue;
        }
        const char* eq = static_cast<const char*>(memchr(item, '=', static_cast<size_t>(stop - item)));
        if (eq == nullptr)
            continue;
        const char* nb = item;
        const char* ne = eq;
        trim(&nb, &ne);
        const char* vb = eq + 1;
        const char* ve = stop;
        trim(&vb, &ve);
        int32_t nl = static_cast<int32_t>(ne - nb);
        if (nl < nameLength || !equalsNoCase(nb, name, nameLength))
            continue;
        if (nl == nameLength) {
            unquote(vb, ve, out, capacity);   // a plain value: the first one wins
            return true;
        }
        if (nb[nameLength] != '*' || segmentCount == maxSegments)
            continue;
        // name*, name*N or name*N*
        const char* s = nb + nameLength + 1;
        int32_t number = 0;
        bool encoded = true;
        if (s < ne) {
            if (*s < '0' || *s > '9')
                continue;
            while (s < ne && *s >= '0' && *s <= '9' && number < 1000)
                number = number * 10 + (*s++ - '0');
            encoded = s < ne && *s == '*';
            if (s + (encoded ? 1 : 0) != ne)
                continue;
        }
        int32_t room = static_cast<int32_t>(sizeof pool) - poolUsed;
        if (room < 2)
            continue;
        int32_t n = unquote(vb, ve, pool + poolUsed, room);
        if (encoded)
            n = percentDecode(pool + poolUsed, n);
        segments[segmentCount++] = Segment{number, encoded, poolUsed, n};
        poolUsed += n + 1;
    }
    if (segmentCount == 0)
        return false;
    // in the order of their numbers
    for (int i = 1; i < segmentCount; ++i)
        for (int j = i; j > 0 && segments[j].number < segments[j - 1].number; --j) {
            Segment t = segments[j];
            segments[j] = segments[j - 1];
            segments[j - 1] = t;
        }
    char joined[2048];
    int32_t n = 0;
    bool extended = false;
    for (int i = 0; i < segmentCount; ++i) {
        int32_t take = segments[i].length;
        if (take > static_cast<int32_t>(sizeof joined) - 1 - n)
            take = static_cast<int32_t>(sizeof joined) - 1 - n;
        memcpy(joined + n, pool + segments[i].at, static_cast<size_t>(take));
        n += take;
        extended = extended || segments[i].encoded;
    }
    joined[n] = '\0';
    if (!extended) {
        int32_t k = n < capacity - 1 ? n : capacity - 1;
        memcpy(out, joined, static_cast<size_t>(k));
        out[k] = '\0';
        return true;
    }
    // charset'language'value
    char* tick1 = static_cast<char*>(memchr(joined, '\'', static_cast<size_t>(n)));
    char* tick2 = tick1 == nullptr ? nullptr
                                   : static_cast<char*>(memchr(tick1 + 1, '\'', static_cast<size_t>(joined + n - tick1 - 1)));
    if (tick2 == nullptr) {
        convertToUtf8("us-ascii", joined, n, out, capacity);
        return true;
    }
    *tick1 = '\0';
    const char* text = tick2 + 1;
    convertToUtf8(joined[0] != '\0' ? joined : "us-ascii", text, static_cast<int32_t>(joined + n - text), out, capacity);
    return true;
}

void partFileName(const char* raw, char* out, int32_t capacity)
{
    if (out == nullptr || capacity < 1)
        return;
    out[0] = '\0';
    if (raw == nullptr)
        return;
    char decoded[1024];
    int32_t n = decodeHeaderText(raw, static_cast<int32_t>(strlen(raw)), decoded, sizeof decoded);
    const char* b = decoded;
    const char* e = decoded + n;
    trim(&b, &e);
    int32_t k = static_cast<int32_t>(e - b);
    if (k > capacity - 1)
        k = capacity - 1;
    memmove(out, b, static_cast<size_t>(k));
    out[k] = '\0';
}

namespace {

// ---- the part's headers ----------------------------------------------------------

void resetPart(ChannelContext* ctx, uint8_t parentDigest)
{
    MimeState& m = ctx->retrieval.mime;
    m.typeSeen = m.encodingSeen = m.dispositionSeen = 0;
    m.type[0] = '\0';
    m.newBoundary[0] = '\0';
    m.dispositionName[0] = '\0';
    m.typeName[0] = '\0';
    m.encoding = encodingPlain;
    m.attachment = 0;
    m.bareInline = 0;
    m.parentDigest = parentDigest;
    m.topLevel = 0;
    m.fieldLength = 0;
    m.fieldCut = 0;
    m.fieldStreaming = 0;
    m.lineStart = 0;
    m.lineBytes = 0;
    m.firstLine = 0;
    m.sink = 0;
    m.eolPending = 0;
    m.holding = 0;
    m.headLength = 0;
    m.b64Bits = 0;
    m.b64Count = m.b64Pads = m.b64Done = 0;
    m.qpState = m.qpHex = m.qpHeldLength = 0;
}

void readContentType(ChannelContext* ctx, const char* value, int32_t length)
{
    MimeState& m = ctx->retrieval.mime;
    if (m.typeSeen != 0)
        return;   // the first one counts
    m.typeSeen = 1;
    const char* b = value;
    const char* e = static_cast<const char*>(memchr(value, ';', static_cast<size_t>(length)));
    if (e == nullptr)
        e = value + length;
    trim(&b, &e);
    int32_t slashes = 0;
    for (const char* p = b; p < e; ++p)
        slashes += *p == '/' ? 1 : 0;
    // a type that is not "main/sub" counts as text/plain
    if (slashes != 1 || e - b >= static_cast<int32_t>(sizeof m.type)) {
        setField(m.type, "text/plain");
    } else {
        int32_t n = 0;
        for (const char* p = b; p < e; ++p)
            m.type[n++] = lowerCase(*p);
        m.type[n] = '\0';
    }
    char boundary[mimeBoundaryCap];
    if (headerParameter(value, length, "boundary", boundary, sizeof boundary)) {
        size_t n = strlen(boundary);
        while (n > 0 && isBlank(boundary[n - 1]))
            boundary[--n] = '\0';
        if (n > 0 && n + 2 < sizeof m.newBoundary) {
            setField(m.newBoundary, "--");
            appendField(m.newBoundary, boundary);
        }
    }
    char raw[1024];
    if (headerParameter(value, length, "name", raw, sizeof raw))
        partFileName(raw, m.typeName, sizeof m.typeName);
}

void readDisposition(ChannelContext* ctx, const char* value, int32_t length)
{
    MimeState& m = ctx->retrieval.mime;
    if (m.dispositionSeen != 0)
        return;
    m.dispositionSeen = 1;
    const char* b = value;
    const char* e = static_cast<const char*>(memchr(value, ';', static_cast<size_t>(length)));
    bool parameters = e != nullptr;
    if (e == nullptr)
        e = value + length;
    trim(&b, &e);
    m.attachment = sameWord(b, static_cast<int32_t>(e - b), "attachment") ? 1 : 0;
    // a bare "inline" also shows a named part in the message
    m.bareInline = !parameters && sameWord(b, static_cast<int32_t>(e - b), "inline") ? 1 : 0;
    char raw[1024];
    if (headerParameter(value, length, "filename", raw, sizeof raw))
        partFileName(raw, m.dispositionName, sizeof m.dispositionName);
}

void readEncoding(ChannelContext* ctx, const char* value, int32_t length)
{
    MimeState& m = ctx->retrieval.mime;
    if (m.encodingSeen != 0)
        return;
    m.encodingSeen = 1;
    const char* b = value;
    const char* e = value + length;
    trim(&b, &e);
    int32_t n = static_cast<int32_t>(e - b);
    if (sameWord(b, n, "base64")) {
        m.encoding = encodingBase64;
        logText(ctx, "[Encoding is BASE64]\r\n");
    } else if (sameWord(b, n, "quoted-printable")) {
        m.encoding = encodingQuoted;
        logText(ctx, "[Encoding is QUOTED]\r\n");
    }
}

// A header line of the message's own block goes into the saved message:
// Subject and From with their encoded words decoded to UTF-8, each on one
// line.
void writeHeaderLine(ChannelContext* ctx, const char* text, int32_t length, bool decodeWords)
{
    char decoded[mimeFieldCap];
    if (decodeWords) {
        length = decodeHeaderText(text, length, decoded, sizeof decoded);
        for (int32_t i = 0; i < length; ++i)
            if (static_cast<uint8_t>(decoded[i]) < 32 && decoded[i] != '\t')
                decoded[i] = ' ';
        text = decoded;
    }
    writeToMessageFile(ctx, text, length);
    writeToMessageFile(ctx, "\r\n", 2);
}

// The header field collected so far is complete.
void completeField(ChannelContext* ctx)
{
    MimeState& m = ctx->retrieval.mime;
    if (m.fieldStreaming != 0) {
        m.fieldStreaming = 0;
        m.fieldLength = 0;
        writeToMessageFile(ctx, "\r\n", 2);
        return;
    }
    int32_t n = m.fieldLength;
    m.fieldLength = 0;
    m.fieldCut = 0;
    if (n == 0)
        return;
    const char* text = m.field;
    const char* colon = static_cast<const char*>(memchr(text, ':', static_cast<size_t>(n)));
    const char* nameEnd = colon;
    if (colon != nullptr)
        while (nameEnd > text && isBlank(nameEnd[-1]))
            --nameEnd;
    int32_t nameLength = colon == nullptr ? -1 : static_cast<int32_t>(nameEnd - text);
    const char* value = colon == nullptr ? text + n : colon + 1;
    int32_t valueLength = static_cast<int32_t>(text + n - value);
    bool structure = false;
    if (sameWord(text, nameLength, "Content-Type")) {
        readContentType(ctx, value, valueLength);
        structure = true;
    } else if (sameWord(text, nameLength, "Content-Transfer-Encoding")) {
        readEncoding(ctx, value, valueLength);
        structure = true;
    } else if (sameWord(text, nameLength, "Content-Disposition")) {
        readDisposition(ctx, value, valueLength);
        structure = true;
    }
    if (m.topLevel == 0)
        return;
    if (structure)
        m.mimeHeaderSeen = 1;
    // the structure lines after MIME-Version are the parser's, not the reader's
    if (!(structure && m.mimeVersionSeen != 0)) {
        bool words = sameWord(text, nameLength, "Subject") || sameWord(text, nameLength, "From");
        writeHeaderLine(ctx, text, n, words);
    }
    if (m.mimeVersionSeen == 0 && sameWord(text, nameLength, "MIME-Version")) {
        m.mimeVersionSeen = 1;
        ctx->retrieval.decodeState = decodeMimeHeaders;
        logText(ctx, "[MIME version found]\r\n");
    }
}

// ---- bodies ------------------------------------------------------------------------

void partOut(ChannelContext* ctx, const char* bytes, int32_t n)
{
    if (n <= 0)
        return;
    if ((ctx->retrieval.mime.sink & sinkFile) != 0)
        writeToAttachment(ctx, bytes, n);
    if ((ctx->retrieval.mime.sink & sinkMessage) != 0)
        writeToMessageFile(ctx, bytes, n);
}

void flushLineEnd(ChannelContext* ctx)
{
    MimeState& m = ctx->retrieval.mime;
    if (m.eolPending == 0)
        return;
    const char* end = m.eolPending == 2 ? "\r\n" : "\n";
    partOut(ctx, end, m.eolPending);
    m.eolPending = 0;
}

void emitData(ChannelContext* ctx, const char* bytes, int32_t n);
void emitLineEnd(ChannelContext* ctx, bool crlf);
void chooseName(ChannelContext* ctx, bool message);

// A level whose first delimiter never came: its text is the body of one
// part, saved like any part of its type (a made-up name for a multipart).
void preambleAsPart(ChannelContext* ctx)
{
    MimeState& m = ctx->retrieval.mime;
    --m.depth;
    ctx->retrieval.decodeState = decodeBody;
    m.eolPending = 0;
    m.holding = 0;
    m.sink = 0;
    chooseName(ctx, false);
    // without a file of its own the text stays in the message
    m.sink = openAttachmentFile(ctx) ? sinkFile : sinkMessage;
    logText(ctx, "[No delimiter: the text is one part]\r\n");
    int32_t n = m.fieldLength;
    m.fieldLength = 0;
    if (m.encoding == encodingPlain) {
        partOut(ctx, m.field, n);
    } else {
        // the held text has its line ends in it; only quoted-printable needs them apart
        char copy[mimeFieldCap];
        memcpy(copy, m.field, static_cast<size_t>(n));
        int32_t start = 0;
        for (int32_t i = 0; i < n; ++i) {
            if (copy[i] != '\n')
                continue;
            bool crlf = i > start && copy[i - 1] == '\r';
            emitData(ctx, copy + start, i - start - (crlf ? 1 : 0));
            emitLineEnd(ctx, crlf);
            start = i + 1;
        }
        emitData(ctx, copy + start, n - start);
    }
}

// The preamble of a level that has not begun is held, as it may turn out to
// be the level's only text; what does not fit makes it that at once.
bool holdPreamble(ChannelContext* ctx, const char* bytes, int32_t n)
{
    MimeState& m = ctx->retrieval.mime;
    if (ctx->retrieval.decodeState != decodeSkipping || m.depth == 0 || m.started[m.depth - 1] != 0)
        return false;
    if (m.fieldLength + n <= mimeFieldCap) {
        memcpy(m.field + m.fieldLength, bytes, static_cast<size_t>(n));
        m.fieldLength += n;
        return true;
    }
    preambleAsPart(ctx);
    return false;
}

// Bytes of a body line (the line end not included) for the part's sink.
void emitData(ChannelContext* ctx, const char* bytes, int32_t n)
{
    MimeState& m = ctx->retrieval.mime;
    if (n <= 0 || holdPreamble(ctx, bytes, n))
        return;
    if (ctx->retrieval.decodeState == decodeSkipping || m.sink == 0)
        return;
    if ((m.sink & sinkFile) != 0)
        ctx->run.attachBytesRead += static_cast<uint32_t>(n);
    if (m.encoding == encodingBase64) {
        for (int32_t at = 0; at < n; at += decodeChunk) {
            int32_t k = n - at < decodeChunk ? n - at : decodeChunk;
            // straight into the file's buffer when the part goes only there
            char* room = m.sink == sinkFile ? attachmentSpace(ctx, k / 4 * 3 + 3) : nullptr;
            if (room != nullptr)
                attachmentWritten(ctx, decodeBase64Stream(m, bytes + at, k, room));
            else
                partOut(ctx, ctx->scratchText, decodeBase64Stream(m, bytes + at, k, ctx->scratchText));
        }
        return;
    }
    flushLineEnd(ctx);
    if (m.encoding == encodingQuoted) {
        for (int32_t at = 0; at < n; at += decodeChunk) {
            int32_t k = n - at < decodeChunk ? n - at : decodeChunk;
            // straight into the file's buffer when the part goes only there;
            // held blanks and a cut escape may come out before the piece
            int32_t most = k + static_cast<int32_t>(sizeof m.qpHeld) + 2;
            char* room = m.sink == sinkFile ? attachmentSpace(ctx, most) : nullptr;
            if (room != nullptr)
                attachmentWritten(ctx, decodeQuotedPrintableStream(m, bytes + at, k, room));
            else
                partOut(ctx, ctx->scratchText, decodeQuotedPrintableStream(m, bytes + at, k, ctx->scratchText));
        }
        return;
    }
    partOut(ctx, bytes, n);
}

// The end of a body line: held until the next line shows that no delimiter
// follows (a base64 body has no line ends of its own).
void emitLineEnd(ChannelContext* ctx, bool crlf)
{
    MimeState& m = ctx->retrieval.mime;
    if (holdPreamble(ctx, crlf ? "\r\n" : "\n", crlf ? 2 : 1))
        return;
    if (ctx->retrieval.decodeState == decodeSkipping || m.sink == 0)
        return;
    if ((m.sink & sinkFile) != 0)
        ctx->run.attachBytesRead += crlf ? 2u : 1u;
    if (m.encoding == encodingBase64)
        return;
    flushLineEnd(ctx);
    if (m.encoding == encodingQuoted) {
        char rest[4];
        bool hard = true;
        partOut(ctx, rest, endQuotedPrintableLine(m, rest, &hard));
        if (!hard)
            return;
    }
    m.eolPending = crlf ? 2 : 1;
}

// The part ends: the decoders' last bytes, then its file is finished.
void endPart(ChannelContext* ctx)
{
    MimeState& m = ctx->retrieval.mime;
    if (m.sink != 0 && m.encoding == encodingBase64) {
        char last[4];
        partOut(ctx, last, finishBase64Stream(m, last));
    }
    // in the message file, whatever follows begins on a line of its own
    if ((m.sink & sinkMessage) != 0 && m.messageLineOpen != 0)
        writeToMessageFile(ctx, "\r\n", 2);
    m.eolPending = 0;
    m.sink = 0;
    finishAttachment(ctx);
}

// The name a part is saved under: its own (Content-Disposition before
// Content-Type), or one made up; a message gets ".eml".
void chooseName(ChannelContext* ctx, bool message)
{
    MimeState& m = ctx->retrieval.mime;
    const char* name = m.dispositionName[0] != '\0' ? m.dispositionName : m.typeName;
    // cleaned and shortened (keeping its extension) before it goes into the field
    char whole[sizeof m.typeName];
    setField(whole, name[0] != '\0' ? name : "noname");
    cleanFileName(whole);
    shortenName(whole, 128);
    setField(ctx->retrieval.attachFileName, whole);
    if (message) {
        size_t n = strlen(ctx->retrieval.attachFileName);
        if (n < 4 || !equalsNoCase(ctx->retrieval.attachFileName + n - 4, ".eml", 4)) {
            shortenName(ctx->retrieval.attachFileName, 124);
            appendField(ctx->retrieval.attachFileName, ".eml");
        }
    }
}

// The header block has ended (blank line, or a delimiter, or the end of the
// message): the part's body goes to its sink.
void endHeaderBlock(ChannelContext* ctx, bool blankLine)
{
    MimeState& m = ctx->retrieval.mime;
    completeField(ctx);
    bool top = m.topLevel != 0;
    if (top && blankLine)
        writeToMessageFile(ctx, "\r\n", 2);
    m.topLevel = 0;
    m.eolPending = 0;
    m.holding = 0;
    const char* type = m.typeSeen != 0 ? m.type : m.parentDigest != 0 ? "message/rfc822" : "text/plain";
    if (startsWithText(type, "multipart/") && m.newBoundary[0] != '\0' && m.depth < mimeMaxDepth) {
        int d = m.depth++;
        setField(m.boundary[d], m.newBoundary);
        m.boundaryLength[d] = static_cast<uint8_t>(strlen(m.boundary[d]));
        m.digest[d] = strcmp(type, "multipart/digest") == 0 ? 1 : 0;
        m.started[d] = 0;
        m.fieldLength = 0;
        ctx->retrieval.decodeState = decodeSkipping;
        m.sink = 0;
        logFormat(ctx, "[MIME boundary defined %d (%s)]\r\n", static_cast<int>(m.boundaryLength[d]), m.boundary[d]);
        return;
    }
    ctx->retrieval.decodeState = decodeBody;
    if (top && m.mimeHeaderSeen == 0) {
        // no MIME headers at all: the body is copied as it is
        ctx->retrieval.decodeState = decodePlain;
        m.sink = sinkMessage;
        m.encoding = encodingPlain;
        logText(ctx, "[Not doing MIME]\r\n");
        return;
    }
    bool text = startsWithText(type, "text/");
    bool message = strcmp(type, "message/rfc822") == 0;
    bool named = m.dispositionName[0] != '\0' || m.typeName[0] != '\0';
    bool unnamedBase64 = m.encoding == encodingBase64 && ctx->settings.decodeAttachments != 0;
    m.sink = sinkMessage;
    if (named || !text || message || unnamedBase64) {
        chooseName(ctx, message);
        if (openAttachmentFile(ctx)) {
            m.sink = sinkFile;
            if (named && text && m.bareInline != 0)
                m.sink |= sinkMessage;
        } else if (m.encoding == encodingBase64) {
            m.encoding = encodingPlain;   // no file: the encoded lines stay in the message
        }
    }
    if ((m.sink & sinkMessage) != 0 && m.messageLineOpen != 0)
        writeToMessageFile(ctx, "\r\n", 2);
}

// A delimiter line of level k: the part before it ends; the next part's
// headers follow, or after the closing delimiter the level's epilogue.
void delimiter(ChannelContext* ctx, int32_t level, bool closing)
{
    MimeState& m = ctx->retrieval.mime;
    logText(ctx, "[Boundary line found]\r\n");
    if (inHeaders(ctx))
        endHeaderBlock(ctx, false);
    if (ctx->retrieval.decodeState == decodeSkipping && m.depth > 0 && m.started[m.depth - 1] == 0) {
        if (level < m.depth - 1)
            preambleAsPart(ctx);   // an outer part ends before this level began
        else
            m.fieldLength = 0;     // the preamble is not kept
    }
    m.started[level] = 1;
    endPart(ctx);
    m.depth = closing ? level : level + 1;
    if (closing) {
        ctx->retrieval.decodeState = decodeSkipping;
        m.sink = 0;
        return;
    }
    resetPart(ctx, m.digest[level]);
    ctx->retrieval.decodeState = decodePartHeaders;
}

// The line is a delimiter of an open level: "--", the boundary, perhaps
// "--", then blanks only.
bool matchDelimiter(const ChannelContext* ctx, const char* line, int32_t length, int32_t* level, bool* closing)
{
    const MimeState& m = ctx->retrieval.mime;
    if (length < 3 || line[0] != '-' || line[1] != '-')
        return false;
    // the outer levels first: a line that ends an outer part ends the inner
    // levels too, also when they use the same boundary
    for (int32_t k = 0; k < m.depth; ++k) {
        int32_t n = m.boundaryLength[k];
        if (length < n || !equalsNoCase(line, m.boundary[k], n))
            continue;
        int32_t at = n;
        bool close = length - at >= 2 && line[at] == '-' && line[at + 1] == '-';
        if (close)
            at += 2;
        while (at < length && isBlank(line[at]))
            ++at;
        if (at != length)
            continue;
        *level = k;
        *closing = close;
        return true;
    }
    return false;
}

// ---- lines in the header blocks -----------------------------------------------------

void bodyLineEnd(ChannelContext* ctx, bool crlf);
void bodyData(ChannelContext* ctx, const char* bytes, int32_t n);
void bodyLineBegin(ChannelContext* ctx);

// Whether the line begun at lineStart is a header line: a name of printable
// characters other than ':' and then ':' (1), or not (2), or not known yet
// (0). The mailbox's "From " line counts as one at the top.
uint8_t classifyLine(const ChannelContext* ctx)
{
    const MimeState& m = ctx->retrieval.mime;
    const char* line = m.field + m.lineStart;
    int32_t n = m.fieldLength - m.lineStart;
    for (int32_t i = 0; i < n; ++i) {
        uint8_t c = static_cast<uint8_t>(line[i]);
        if (c == ':')
            return 1;
        if (c < 0x21 || c > 0x7E) {
            bool fromLine = m.firstLine != 0 && m.topLevel != 0 && i == 4 && c == ' ' && startsWithText(line, "From");
            return fromLine ? 1 : 2;
        }
    }
    // a line that fills the field without a colon is no header
    return m.fieldLength >= mimeFieldCap - 1 ? 2 : 0;
}

// The line that has begun is no header line: the header block ends before
// it, and what has come of it is the first of the body.
void bodyBeginsHere(ChannelContext* ctx)
{
    MimeState& m = ctx->retrieval.mime;
    char copy[mimeFieldCap];
    int32_t length = m.fieldLength - m.lineStart;
    memcpy(copy, m.field + m.lineStart, static_cast<size_t>(length));
    m.fieldLength = m.lineStart;
    m.lineBytes = 0;
    endHeaderBlock(ctx, false);
    bodyLineBegin(ctx);
    bodyData(ctx, copy, length);
}

// A header of the message's own block that the parser neither reads nor
// changes: any but the structure lines, MIME-Version, Subject and From.
bool passesThrough(const char* field, int32_t length)
{
    const char* colon = static_cast<const char*>(memchr(field, ':', static_cast<size_t>(length)));
    if (colon == nullptr)
        return false;
    int32_t n = static_cast<int32_t>(colon - field);
    for (const char* name : {"Content-Type", "Content-Transfer-Encoding", "Content-Disposition", "MIME-Version",
                             "Subject", "From"})
        if (sameWord(field, n, name))
            return false;
    return true;
}

void headerData(ChannelContext* ctx, const char* bytes, int32_t n)
{
    MimeState& m = ctx->retrieval.mime;
    if (m.lineBytes == 0) {
        // a line that begins with a blank continues the field; any other begins the next
        bool continuation = isBlank(bytes[0]);
        if (!continuation)
            completeField(ctx);
        m.lineStart = m.fieldLength;
        m.lineKind = continuation ? 1 : 0;
    }
    m.lineBytes += n;
    if (m.fieldStreaming != 0) {
        writeToMessageFile(ctx, bytes, n);
        return;
    }
    int32_t room = mimeFieldCap - 1 - m.fieldLength;
    int32_t take = n < room ? n : room;
    if (take < n)
        m.fieldCut = 1;   // the rest of an overlong field is dropped
    memcpy(m.field + m.fieldLength, bytes, static_cast<size_t>(take));
    m.fieldLength += take;
    if (m.lineKind == 0) {
        m.lineKind = classifyLine(ctx);
        if (m.lineKind == 1 && m.topLevel != 0 && m.lineStart == 0 && passesThrough(m.field, m.fieldLength)) {
            // a header the parser does not read goes to the file as it comes,
            // however long it is
            m.fieldStreaming = 1;
            writeToMessageFile(ctx, m.field, m.fieldLength);
            m.fieldLength = 0;
            if (take < n)
                writeToMessageFile(ctx, bytes + take, n - take);
            return;
        }
    }
    if (m.lineKind == 2) {
        bodyBeginsHere(ctx);
        bodyData(ctx, bytes + take, n - take);
    }
}

void headerLineEnd(ChannelContext* ctx, bool crlf)
{
    MimeState& m = ctx->retrieval.mime;
    if (m.lineBytes == 0) {
        endHeaderBlock(ctx, true);
        return;
    }
    m.lineBytes = 0;
    m.firstLine = 0;
    if (m.lineKind != 0)
        return;
    // a line of name characters without a colon: a delimiter, or the body's first line
    const char* line = m.field + m.lineStart;
    int32_t length = m.fieldLength - m.lineStart;
    int32_t level = 0;
    bool closing = false;
    if (matchDelimiter(ctx, line, length, &level, &closing)) {
        m.fieldLength = m.lineStart;
        delimiter(ctx, level, closing);
        return;
    }
    bodyBeginsHere(ctx);
    bodyLineEnd(ctx, crlf);
}

// ---- lines in bodies ------------------------------------------------------------------

void bodyLineBegin(ChannelContext* ctx)
{
    MimeState& m = ctx->retrieval.mime;
    m.holding = m.depth > 0 ? 1 : 0;
    m.headLength = 0;
}

void releaseHead(ChannelContext* ctx)
{
    MimeState& m = ctx->retrieval.mime;
    m.holding = 0;
    emitData(ctx, m.head, m.headLength);
    m.headLength = 0;
}

void bodyData(ChannelContext* ctx, const char* bytes, int32_t n)
{
    MimeState& m = ctx->retrieval.mime;
    if (m.holding != 0 && m.headLength == 0 && bytes[0] != '-')
        m.holding = 0;   // a line that does not begin with '-' is no delimiter
    if (m.holding != 0) {
        int32_t i = 0;
        while (i < n) {
            if (m.headLength == static_cast<int32_t>(sizeof m.head) || (m.headLength < 2 && bytes[i] != '-')) {
                releaseHead(ctx);   // this line is no delimiter
                break;
            }
            m.head[m.headLength++] = bytes[i++];
        }
        bytes += i;
        n -= i;
        if (m.holding != 0)
            return;
    }
    emitData(ctx, bytes, n);
}

void bodyLineEnd(ChannelContext* ctx, bool crlf)
{
    MimeState& m = ctx->retrieval.mime;
    if (m.holding != 0) {
        int32_t level = 0;
        bool closing = false;
        if (matchDelimiter(ctx, m.head, m.headLength, &level, &closing)) {
            m.holding = 0;
            m.headLength = 0;
            delimiter(ctx, level, closing);
            return;
        }
        releaseHead(ctx);
    }
    emitLineEnd(ctx, crlf);
}

void lineData(ChannelContext* ctx, const char* bytes, int32_t n)
{
    if (inHeaders(ctx))
        headerData(ctx, bytes, n);
    else
        bodyData(ctx, bytes, n);
}

void lineEnd(ChannelContext* ctx, bool crlf)
{
    if (inHeaders(ctx))
        headerLineEnd(ctx, crlf);
    else
        bodyLineEnd(ctx, crlf);
}

} // namespace

void startMimeParser(ChannelContext* ctx)
{
    MimeState& m = ctx->retrieval.mime;
    resetPart(ctx, 0);
    m.depth = 0;
    m.topLevel = 1;
    m.firstLine = 1;
    m.mimeVersionSeen = 0;
    m.mimeHeaderSeen = 0;
    m.crHeld = 0;
    m.fileOutUsed = 0;
    m.messageOutUsed = 0;
    m.messageLineOpen = 0;
    m.messageWriteFailed = 0;
    m.usedNamesLength = 0;
    ctx->retrieval.decodeState = decodeMessageHeaders;
}

int32_t parseMimePiece(ChannelContext* ctx, const char* text, int32_t length, bool lineStart)
{
    MimeState& m = ctx->retrieval.mime;
    if (text == nullptr || length <= 0)
        return m.messageWriteFailed != 0 ? -1 : 0;
    if (lineStart && !inHeaders(ctx))
        bodyLineBegin(ctx);
    bool ends = text[length - 1] == '\n';
    int32_t content = ends ? length - 1 : length;
    bool crlf = false;
    if (m.crHeld != 0) {
        // a CR that ended the last piece: part of the line end, or a byte of the line
        m.crHeld = 0;
        if (ends && content == 0)
            crlf = true;
        else
            lineData(ctx, "\r", 1);
    }
    if (content > 0 && text[content - 1] == '\r') {
        --content;
        if (ends)
            crlf = true;
        else
            m.crHeld = 1;
    }
    if (content > 0)
        lineData(ctx, text, content);
    if (ends)
        lineEnd(ctx, crlf);
    return m.messageWriteFailed != 0 ? -1 : 0;
}

int32_t finishMimeParser(ChannelContext* ctx)
{
    MimeState& m = ctx->retrieval.mime;
    if (m.crHeld != 0) {
        m.crHeld = 0;
        lineData(ctx, "\r", 1);
    }
    if (inHeaders(ctx)) {
        if (m.lineBytes > 0)
            headerLineEnd(ctx, false);
        if (inHeaders(ctx))
            endHeaderBlock(ctx, false);
    } else if (m.holding != 0) {
        releaseHead(ctx);
    }
    if (ctx->retrieval.decodeState == decodeSkipping && m.depth > 0 && m.started[m.depth - 1] == 0)
        preambleAsPart(ctx);
    // the last line end of a single-part message belongs to its text; in a
    // multipart message without its closing delimiter, to the missing one
    if (m.depth == 0 && ctx->retrieval.decodeState != decodeSkipping && m.sink != 0 && m.encoding != encodingBase64)
        flushLineEnd(ctx);
    endPart(ctx);
    return flushMessageFile(ctx);
}

} // namespace zem
