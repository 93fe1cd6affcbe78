/*
 * Decodes quoted-printable text in two ways: decodeQuotedPrintable converts a whole terminated
 * string at once, while decodeQuotedPrintableStream and endQuotedPrintableLine decode a body line
 * that arrives in pieces. The stream pair keeps its progress in MimeState: qpState records a
 * partly read escape, qpHex holds its first digit, and qpHeld holds the blanks whose fate depends
 * on what follows. Each piece of a line goes through decodeQuotedPrintableStream, and
 * endQuotedPrintableLine must be called at the line's end to flush or drop what is held and reset
 * the state for the next line.
 */
#include "quoted_printable.h"

#include <cstring>

namespace zem {

int32_t hexDigitValue(uint8_t c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return 0;
}

int32_t decodeQuotedPrintable(const char* source, char* target, int32_t capacity)
{
    if (source == nullptr || target == nullptr || capacity < 1)
        return 0;
    int32_t in = 0;
    int32_t out = 0;
    // Stopping at capacity - 1 keeps one byte for the terminator; with a capacity of 4, at most 3
    // bytes are written.
    while (out < capacity - 1) {
        char c = source[in];
        if (c == '\0')
            break;
        if (c != '=') {
            target[out++] = c;
            ++in;
            continue;
        }
        // next is read only after c proved to be '=', and after only once next proved not to be
        // NUL, so reading never passes the terminator.
        char next = source[in + 1];
        if (next == '\r' || next == '\0')
            break;
        // Only the '=' is copied here and in advances by one, so "a=?b" decodes to "a=?b".
        if (next == '"' || next == '?') {
            // the following character is then taken as an ordinary one
            target[out++] = '=';
            ++in;
            continue;
        }
        char after = source[in + 2];
        if (after == '\0')
            break;
        // "=41" gives 16 * 4 + 1 = 65, 'A'. Each escape reads three source bytes and writes one,
        // so out never overtakes in, which lets target be source.
        target[out++] = static_cast<char>(16 * hexDigitValue(static_cast<uint8_t>(next)) +
                                          hexDigitValue(static_cast<uint8_t>(after)));
        in += 3;
    }
    target[out] = '\0';
    return out;
}

namespace {

// (c | 0x20) folds upper-case letters to lower case, so 'A' to 'F' and 'a' to 'f' both pass.
bool isHex(uint8_t c) { return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f'); }

// Valid only for bytes that passed isHex: 'B' gives ('b' - 'a') + 10 = 11.
int32_t hexValue(uint8_t c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; }

// the held blanks go out as text
char* releaseBlanks(MimeState& s, char* o)
{
    for (int i = 0; i < s.qpHeldLength; ++i)
        *o++ = s.qpHeld[i];
    s.qpHeldLength = 0;
    return o;
}

// qpState: 0 text, 1 after '=', 2 after '=' and one hex digit, 3 after '=' and blanks
constexpr uint8_t qpText = 0, qpEquals = 1, qpOneDigit = 2, qpEqualsBlanks = 3;


} // namespace

int32_t decodeQuotedPrintableStream(MimeState& s, const char* in, int32_t count, char* out)
{
    char* o = out;
    int32_t i = 0;
    // blanks at the end of the piece may end its line: the steps below hold
    // them; before that, blanks are text like any other byte but '='
    int32_t limit = count;
    // For example, "a  " with count 3 gives limit 1, so only "a" takes the fast path.
    while (limit > 0 && (in[limit - 1] == ' ' || in[limit - 1] == '\t'))
        --limit;
    while (i < count) {
        // Fast path only when no blanks are held, since those must be written before the next
        // byte.
        if (s.qpState == qpText && s.qpHeldLength == 0 && i < limit) {
            // runs of text up to the next '=' at once, and the escapes that
            // are whole in this piece
            for (;;) {
                const void* eq = memchr(in + i, '=', static_cast<size_t>(limit - i));
                int32_t stop = eq != nullptr ? static_cast<int32_t>(static_cast<const char*>(eq) - in) : limit;
                memcpy(o, in + i, static_cast<size_t>(stop - i));
                o += stop - i;
                i = stop;
                // An escape is decoded here only when both of its digits are in this piece and are
                // hexadecimal; otherwise the '=' goes through the byte-by-byte states below, which
                // carry it across pieces: "ab=4" and then "1x" give "ab", then 'A', then "x".
                if (i >= limit || count - i < 3 || !isHex(static_cast<uint8_t>(in[i + 1])) ||
                    !isHex(static_cast<uint8_t>(in[i + 2])))
                    break;
                *o++ = static_cast<char>(16 * hexValue(static_cast<uint8_t>(in[i + 1])) +
                                         hexValue(static_cast<uint8_t>(in[i + 2])));
                i += 3;
            }
            if (i >= count)
                break;
        }
        uint8_t c = static_cast<uint8_t>(in[i++]);
        switch (s.qpState) {
        case qpEquals:
            if (isHex(c)) {
                s.qpHex = c;
                s.qpState = qpOneDigit;
                continue;
            }
            // Blanks after '=' are held; if the line ends before anything else arrives, the '='
            // was a soft break.
            if (c == ' ' || c == '\t') {
                s.qpHeld[0] = static_cast<char>(c);
                s.qpHeldLength = 1;
                s.qpState = qpEqualsBlanks;
                continue;
            }
            *o++ = '=';
            s.qpState = qpText;
            break;   // c is text
        case qpOneDigit:
            s.qpState = qpText;
            if (isHex(c)) {
                *o++ = static_cast<char>(16 * hexValue(s.qpHex) + hexValue(c));
                continue;
            }
            *o++ = '=';
            *o++ = static_cast<char>(s.qpHex);
            break;
        case qpEqualsBlanks:
            // Once qpHeld is full or a non-blank arrives, the '=' and its blanks turn out to be
            // text.
            if ((c == ' ' || c == '\t') && s.qpHeldLength < sizeof s.qpHeld) {
                s.qpHeld[s.qpHeldLength++] = static_cast<char>(c);
                continue;
            }
            *o++ = '=';
            o = releaseBlanks(s, o);
            s.qpState = qpText;
            break;
        default:
            break;
        }
        // Text-state handling of c, which the breaks above also reach.
        if (c == '=') {
            o = releaseBlanks(s, o);
            s.qpState = qpEquals;
        } else if (c == ' ' || c == '\t') {
            // A full qpHeld is written out before more blanks are held, so at most one buffer of
            // trailing blanks is dropped at the line end.
            if (s.qpHeldLength == sizeof s.qpHeld)
                o = releaseBlanks(s, o);
            s.qpHeld[s.qpHeldLength++] = static_cast<char>(c);
        } else {
            if (s.qpHeldLength > 0)
                o = releaseBlanks(s, o);
            *o++ = static_cast<char>(c);
        }
    }
    return static_cast<int32_t>(o - out);
}

int32_t endQuotedPrintableLine(MimeState& s, char* out, bool* hardBreak)
{
    int32_t n = 0;
    bool hard = true;
    // An '=' at the line end, with or without blanks after it, is a soft break, and nothing is
    // written.
    if (s.qpState == qpEquals || s.qpState == qpEqualsBlanks) {
        hard = false;
    } else if (s.qpState == qpOneDigit) {
        out[n++] = '=';
        out[n++] = static_cast<char>(s.qpHex);
    }
    s.qpState = qpText;
    // Held trailing blanks are discarded, and the state resets so the next line starts afresh.
    s.qpHeldLength = 0;
    if (hardBreak != nullptr)
        *hardBreak = hard;
    return n;
}

int32_t decodeQuotedPrintable(const char* source, char* target)
{
    // INT32_MAX as the capacity leaves only the source's own end or a break condition to stop
    // decoding.
    return decodeQuotedPrintable(source, target, INT32_MAX);
}

} // namespace zem
