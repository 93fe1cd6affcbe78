/*
 * Writes header lines through a HeaderFolder: foldBegin starts the line with the header name,
 * foldFeed appends cleaned characters and records the last blank a fold may go before, and foldEnd
 * sends what is left with CR LF. The higher-level helpers for unstructured text, address lists,
 * display names and file-name parameters decide for each piece whether it goes out as is, quoted,
 * as RFC 2047 encoded words in the message charset, or as RFC 2231 pieces, and then feed the
 * result to the folder. The folder's result keeps the first failed send, and once it is negative
 * nothing more is sent, so callers check only what foldEnd returns. Each emitted line has a
 * leading dot doubled for the data transparency.
 */
#include "header_text.h"

#include <cstring>

#include "codec/base64.h"
#include "engine/transport.h"
#include "frame/text.h"

namespace zem {

namespace {

constexpr int32_t foldColumn = 78;     // lines fold here when a blank allows it
constexpr int32_t hardLimit = 998;     // and never grow beyond this
constexpr int32_t plainRunLimit = 900; // a longer run without a blank is encoded

// These are the characters a charset name may contain; a name holding any other character makes
// messageCharset fall back to "UTF-8".
bool isCharsetChar(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '.' || c == ':' || c == '+';
}

bool isUtf8(const char* charset) { return equalsNoCase(charset, "UTF-8", 6) || equalsNoCase(charset, "UTF8", 5); }

// control characters and line ends become blanks; tab stays
char cleanChar(char c)
{
    // The byte is taken as unsigned, so bytes of 128 and above keep their value and are not
    // blanked as if they were negative control codes.
    auto b = static_cast<uint8_t>(c);
    if ((b < 32 && c != '\t') || b == 127)
        return ' ';
    return c;
}

int32_t sendPiece(HeaderFolder& f, const char* bytes, int32_t length)
{
    // After the first failure nothing more is sent and that failure stays in result; an empty
    // piece sends nothing.
    if (f.result < 0 || length <= 0)
        return f.result;
    int32_t r = sendBytes(f.ctx, bytes, length);
    if (r < 0)
        f.result = r;
    return f.result;
}

// Sends the first count characters of the line with CR LF (and an empty
// line after it with blankLine) in one piece; a leading dot is doubled for
// the data transparency.
void emitLine(HeaderFolder& f, int32_t count, bool blankLine = false)
{
    // The buffer holds the 1000-byte line plus room for a doubled dot and two CR LF pairs.
    char out[sizeof f.line + 8];
    int32_t n = 0;
    if (count > 0 && f.line[0] == '.')
        out[n++] = '.';
    memcpy(out + n, f.line, static_cast<size_t>(count));
    n += count;
    out[n++] = '\r';
    out[n++] = '\n';
    if (blankLine) {
        out[n++] = '\r';
        out[n++] = '\n';
    }
    sendPiece(f, out, n);
}

// Rescans the line after a fold for the last blank that was fed breakable and is followed by a
// non-blank. Position 0 never counts, so a fold always sends at least one character.
void findLastBreak(HeaderFolder& f)
{
    f.lastBreak = -1;
    for (int32_t i = 1; i < f.used; ++i)
        if (f.breakable[i - 1] != 0 && (f.line[i - 1] == ' ' || f.line[i - 1] == '\t') && f.line[i] != ' ' &&
            f.line[i] != '\t' && i - 1 > 0)
            f.lastBreak = i - 1;
}

// The line is sent up to the fold point; the rest, its blank first, begins
// the next line.
void foldAt(HeaderFolder& f, int32_t at)
{
    // With used 80 and at 70, the first 70 characters go out and the remaining 10, starting with
    // the blank, open the next line.
    emitLine(f, at);
    memmove(f.line, f.line + at, static_cast<size_t>(f.used - at));
    memmove(f.breakable, f.breakable + at, static_cast<size_t>(f.used - at));
    f.used -= at;
    // The carried-over blank loses its mark so the new line cannot fold at position 0.
    f.breakable[0] = 0;
    findLastBreak(f);
}

// base64 payload characters of one encoded word in the charset
int32_t wordPayloadBytes(const char* charset)
{
    // An encoded word is at most 75 characters, and "=?", "?B?" and "?=" take 7 of them. For
    // "UTF-8" that leaves 63 characters, which is 15 base64 groups, which is 45 payload bytes.
    int32_t chars = 75 - 7 - static_cast<int32_t>(strlen(charset));
    return chars / 4 * 3;
}

// The bytes of the next encoded word from text: at most max, and ending on
// a character boundary in UTF-8.
int32_t nextWordLength(const char* text, int32_t length, int32_t max, bool utf8)
{
    if (length <= max)
        return length;
    int32_t cut = max;
    if (utf8) {
        // The loop steps back over continuation bytes (10xxxxxx) so the word ends before a lead
        // byte. If the byte at 45 is the second byte of a two-byte character, cut becomes 44. If
        // every byte back to the start is a continuation byte, the cut stays at max.
        while (cut > 0 && (static_cast<uint8_t>(text[cut]) & 0xC0) == 0x80)
            --cut;
        if (cut == 0)
            cut = max;
    }
    return cut;
}

// One encoded word for count bytes into out (at least 76 bytes); returns
// its length.
int32_t encodeWord(const char* charset, const char* text, int32_t count, char* out)
{
    uint8_t clean[64];
    // Control bytes are blanked before encoding, so a decoded word never yields a line end.
    for (int32_t i = 0; i < count; ++i)
        clean[i] = static_cast<uint8_t>(cleanChar(text[i]));
    int32_t n = formatText(out, 76, "=?%s?B?", charset);
    char encoded[96];
    int32_t e = encodeBase64Line(clean, encoded, count);
    memcpy(out + n, encoded, static_cast<size_t>(e));
    n += e;
    out[n++] = '?';
    out[n++] = '=';
    out[n] = '\0';
    return n;
}

// These are the RFC 5322 specials; a display name holding one of them must be quoted.
bool isSpecial(char c) { return strchr("()<>[]:;@\\,.\"", c) != nullptr; }

bool isAttributeChar(uint8_t b)
{
    if ((b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9'))
        return true;
    // Attribute characters go into an RFC 2231 extended value as they are; every other byte
    // becomes %XX.
    return b != 0 && strchr("!#$&+-.^_`|~", b) != nullptr;
}

void trim(const char*& s, const char*& e)
{
    while (s < e && (*s == ' ' || *s == '\t'))
        ++s;
    while (e > s && (e[-1] == ' ' || e[-1] == '\t'))
        --e;
}

// The first c in [s, e) outside a quoted text, or e.
const char* findOutsideQuotes(const char* s, const char* e, char c)
{
    bool quoted = false;
    for (const char* p = s; p < e; ++p) {
        // Inside quotes, a backslash skips the next character, so an escaped quote does not end
        // the quoted text.
        if (quoted && *p == '\\' && p + 1 < e) {
            ++p;
            continue;
        }
        if (*p == '"')
            quoted = !quoted;
        else if (!quoted && *p == c)
            return p;
    }
    return e;
}

// A display name: encoded words when it is not ASCII, quoted when it holds
// a special character, else as it is.
void foldDisplayName(HeaderFolder& f, const char* s, const char* e)
{
    // For a quoted name, inner receives its content with backslash escapes removed, capped at 1023
    // bytes.
    bool quoted = e - s >= 2 && *s == '"' && e[-1] == '"';
    char inner[1024];
    int32_t n = 0;
    const char* from = quoted ? s + 1 : s;
    const char* to = quoted ? e - 1 : e;
    for (const char* p = from; p < to && n < static_cast<int32_t>(sizeof inner) - 1; ++p) {
        if (quoted && *p == '\\' && p + 1 < to)
            ++p;
        inner[n++] = *p;
    }
    // Non-ASCII text goes out as encoded words of the unescaped content, so the original quotes
    // are not kept.
    if (holds8Bit(inner, n)) {
        foldEncodedWords(f, inner, n);
        return;
    }
    if (quoted) {
        foldFeed(f, s, static_cast<int32_t>(e - s));
        return;
    }
    bool special = false;
    for (int32_t i = 0; i < n; ++i)
        special = special || isSpecial(inner[i]);
    if (!special) {
        foldFeed(f, inner, n);
        return;
    }
    // An unquoted name with a special character is quoted and escaped: Doe, John becomes "Doe,
    // John".
    foldFeed(f, "\"", 1);
    for (int32_t i = 0; i < n; ++i) {
        if (inner[i] == '"' || inner[i] == '\\')
            foldFeed(f, "\\", 1);
        foldFeed(f, inner + i, 1);
    }
    foldFeed(f, "\"", 1);
}

void foldAddress(HeaderFolder& f, const char* s, const char* e)
{
    const char* lt = findOutsideQuotes(s, e, '<');
    // When there is no '<' outside quotes, the entry is a bare address. Otherwise the trimmed text
    // before '<' is the display name, and everything from '<' on goes out unchanged.
    if (lt == e) {
        foldFeed(f, s, static_cast<int32_t>(e - s));
        return;
    }
    const char* ds = s;
    const char* de = lt;
    trim(ds, de);
    if (de > ds) {
        foldDisplayName(f, ds, de);
        foldFeed(f, " ", 1);
    }
    foldFeed(f, lt, static_cast<int32_t>(e - lt));
}

// Percent escapes of one RFC 2231 piece from text (at most 60 characters
// out, whole UTF-8 characters); returns the bytes taken.
int32_t extendedPiece(const char* text, int32_t length, bool utf8, char* out, int32_t& outLength)
{
    int32_t taken = 0;
    outLength = 0;
    while (taken < length) {
        // A UTF-8 character is its lead byte plus up to three continuation bytes. Its full escaped
        // size is checked before anything is added, so a piece stops before a character that would
        // pass 60. The first character always goes in, and a two-byte character costs six output
        // characters.
        int32_t charLength = 1;
        if (utf8)
            while (taken + charLength < length &&
                   (static_cast<uint8_t>(text[taken + charLength]) & 0xC0) == 0x80 && charLength < 4)
                ++charLength;
        int32_t need = 0;
        for (int32_t i = 0; i < charLength; ++i)
            need += isAttributeChar(static_cast<uint8_t>(text[taken + i])) ? 1 : 3;
        if (outLength > 0 && outLength + need > 60)
            break;
        for (int32_t i = 0; i < charLength; ++i) {
            auto b = static_cast<uint8_t>(text[taken + i]);
            if (isAttributeChar(b)) {
                out[outLength++] = static_cast<char>(b);
            } else {
                out[outLength++] = '%';
                out[outLength++] = hexDigits[b >> 4];
                out[outLength++] = hexDigits[b & 15];
            }
        }
        taken += charLength;
    }
    return taken;
}

// One quoted RFC 2231 piece of ASCII text (at most 60 characters out).
int32_t quotedPiece(const char* text, int32_t length, char* out, int32_t& outLength)
{
    int32_t taken = 0;
    outLength = 0;
    // outLength counts the opening quote. The loop stops once 60 is reached, and then the closing
    // quote is added.
    out[outLength++] = '"';
    while (taken < length && outLength < 60) {
        if (text[taken] == '"' || text[taken] == '\\')
            out[outLength++] = '\\';
        out[outLength++] = text[taken++];
    }
    out[outLength++] = '"';
    return taken;
}

} // namespace

const char* messageCharset(const ChannelContext* ctx)
{
    const char* name = ctx->compose.charsetName;
    // An empty name, or one with any non-token character, gives "UTF-8".
    if (name[0] == '\0')
        return "UTF-8";
    for (const char* p = name; *p != '\0'; ++p)
        if (!isCharsetChar(*p))
            return "UTF-8";
    return name;
}

bool holds8Bit(const char* text, int32_t length)
{
    for (int32_t i = 0; i < length; ++i)
        if (static_cast<uint8_t>(text[i]) >= 128)
            return true;
    return false;
}

void foldBegin(HeaderFolder& f, ChannelContext* ctx, const char* name)
{
    f.ctx = ctx;
    f.used = 0;
    f.lastBreak = -1;
    f.result = 0;
    // The header name is fed non-breakable, so the blank after "Subject:" is never a fold point
    // and the first word of the value stays on the name's line.
    foldFeed(f, name, static_cast<int32_t>(strlen(name)), false);
}

void foldFeed(HeaderFolder& f, const char* text, int32_t length, bool breakable)
{
    for (int32_t i = 0; i < length; ++i) {
        // The check runs before each character is stored, so no line ever passes 998 characters.
        if (f.used >= hardLimit) {
            // no blank in 998 characters: the line is cut and continues
            // behind a blank, the only way to stay within the limit
            emitLine(f, f.used);
            f.line[0] = ' ';
            f.breakable[0] = 0;
            f.used = 1;
            f.lastBreak = -1;
        }
        char c = cleanChar(text[i]);
        // A blank becomes a fold point only when a non-blank follows it and it is not at position
        // 0. In a run of blanks, the fold goes before the last one.
        if (c != ' ' && c != '\t' && f.used > 1 && f.breakable[f.used - 1] != 0 &&
            (f.line[f.used - 1] == ' ' || f.line[f.used - 1] == '\t'))
            f.lastBreak = f.used - 1;
        f.line[f.used] = c;
        f.breakable[f.used] = breakable ? 1 : 0;
        ++f.used;
        // A single fold can still leave more than 78 characters with another fold point, so
        // folding repeats while both hold.
        while (f.used > foldColumn && f.lastBreak > 0)
            foldAt(f, f.lastBreak);
    }
}

void foldText(HeaderFolder& f, const char* text, bool breakable)
{
    foldFeed(f, text, static_cast<int32_t>(strlen(text)), breakable);
}

int32_t foldEnd(HeaderFolder& f, bool blankLine)
{
    emitLine(f, f.used, blankLine);
    f.used = 0;
    return f.result;
}

void foldEncodedWords(HeaderFolder& f, const char* text, int32_t length)
{
    const char* charset = messageCharset(f.ctx);
    bool utf8 = isUtf8(charset);
    int32_t max = wordPayloadBytes(charset);
    bool first = true;
    // Words are joined by one breakable blank. A reader drops the blank between adjacent encoded
    // words, so the folds it allows lose nothing.
    while (length > 0) {
        int32_t take = nextWordLength(text, length, max, utf8);
        char word[80];
        int32_t n = encodeWord(charset, text, take, word);
        if (!first)
            foldFeed(f, " ", 1);
        foldFeed(f, word, n);
        first = false;
        text += take;
        length -= take;
    }
}

void foldUnstructured(HeaderFolder& f, const char* text)
{
    auto length = static_cast<int32_t>(strlen(text));
    int32_t run = 0;
    int32_t longest = 0;
    // This finds the longest run of non-blanks after cleaning. A 950-character link with no blank
    // passes 900, so the text goes as encoded words, which carry blanks to fold at.
    for (int32_t i = 0; i < length; ++i) {
        char c = cleanChar(text[i]);
        run = (c == ' ' || c == '\t') ? 0 : run + 1;
        if (run > longest)
            longest = run;
    }
    if (holds8Bit(text, length) || longest > plainRunLimit)
        foldEncodedWords(f, text, length);
    else
        foldFeed(f, text, length);
}

void foldAddressList(HeaderFolder& f, const char* list, char separator)
{
    const char* p = list;
    const char* end = list + strlen(list);
    bool first = true;
    while (p < end) {
        // A separator of 0 makes the whole list one entry. Empty entries, as in "a,,b" or after a
        // trailing separator, are skipped and add no ", ".
        const char* e = separator != '\0' ? findOutsideQuotes(p, end, separator) : end;
        const char* s = p;
        const char* t = e;
        p = e < end ? e + 1 : end;
        trim(s, t);
        if (t == s)
            continue;
        if (!first)
            foldFeed(f, ", ", 2);
        first = false;
        foldAddress(f, s, t);
    }
}

void foldNameParameter(HeaderFolder& f, const char* attribute, const char* value)
{
    char name[1024];
    auto length = static_cast<int32_t>(strlen(value));
    if (length > static_cast<int32_t>(sizeof name) - 1)
        length = static_cast<int32_t>(sizeof name) - 1;
    int32_t escapes = 0;
    for (int32_t i = 0; i < length; ++i) {
        name[i] = cleanChar(value[i]);
        // Tabs are blanked as well, since cleanChar keeps them.
        if (name[i] == '\t')
            name[i] = ' ';
        escapes += (name[i] == '"' || name[i] == '\\') ? 1 : 0;
    }
    name[length] = '\0';
    bool ascii = !holds8Bit(name, length);
    auto attributeLength = static_cast<int32_t>(strlen(attribute));
    const char* charset = messageCharset(f.ctx);
    // The plain quoted form is used only when the name is ASCII and the attribute plus the escaped
    // name stays under 900. It is fed non-breakable, so it never folds inside the quotes.
    if (ascii && length + escapes + attributeLength < plainRunLimit) {
        foldFeed(f, "; ", 2);
        foldText(f, attribute, false);
        foldFeed(f, "=\"", 2, false);
        for (int32_t i = 0; i < length; ++i) {
            if (name[i] == '"' || name[i] == '\\')
                foldFeed(f, "\\", 1, false);
            foldFeed(f, name + i, 1, false);
        }
        foldFeed(f, "\"", 1, false);
        return;
    }
    // RFC 2231: numbered pieces, percent escapes in the charset when the
    // name is not ASCII
    bool utf8 = isUtf8(charset);
    const char* p = name;
    int32_t left = length;
    // Checking piece == 0 makes an empty name still produce one piece. Breaking when taken is 0
    // ends the loop if a piece consumes nothing.
    for (int32_t piece = 0; left > 0 || piece == 0; ++piece) {
        char out[80];
        int32_t outLength = 0;
        int32_t taken = ascii ? quotedPiece(p, left, out, outLength) : extendedPiece(p, left, utf8, out, outLength);
        bool only = piece == 0 && taken == left;
        char label[100];
        // The labels are: one ASCII piece gives "name=", split ASCII gives "name*0=", "name*1="
        // and so on, one non-ASCII piece gives "name*=UTF-8''", and split non-ASCII gives
        // "name*0*=UTF-8''" and then "name*1*=", with the charset only on piece 0.
        if (ascii && only)
            formatText(label, sizeof label, "%s=", attribute);
        else if (ascii)
            formatText(label, sizeof label, "%s*%d=", attribute, piece);
        else if (only)
            formatText(label, sizeof label, "%s*=%s''", attribute, charset);
        else if (piece == 0)
            formatText(label, sizeof label, "%s*0*=%s''", attribute, charset);
        else
            formatText(label, sizeof label, "%s*%d*=", attribute, piece);
        // Each piece becomes its own "; label" parameter, and its blank after ';' is a fold point,
        // so long names spread over several lines.
        foldFeed(f, "; ", 2);
        foldText(f, label, false);
        foldFeed(f, out, outLength, false);
        p += taken;
        left -= taken;
        if (taken == 0)
            break;
    }
}

} // namespace zem
