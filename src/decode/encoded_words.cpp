/*
 * Turns MIME encoded words in header text back into plain text. detectEncodedWord and
 * decodeEncodedWords handle only words whose marker names ISO-8859-1, editing the channel's
 * response line in place. decodeHeaderText handles any charset: decodeOneWord parses one
 * =?charset?X?text?= word, undoes its B or Q encoding into a local buffer and passes the bytes
 * through convertToUtf8, while decodeHeaderText copies the text around the words and drops blanks
 * that only separate two words.
 */
#include "encoded_words.h"

#include <cstring>

#include "codec/base64_decode.h"
#include "charsets.h"
#include "frame/channel.h"
#include "frame/text.h"

namespace zem {

namespace {

constexpr const char* qMarker = "=?iso-8859-1?q?";
constexpr const char* bMarker = "=?iso-8859-1?b?";
constexpr const char* wordStart = "=?iso-8859-1?";
constexpr const char* wordEnd = "?=";
constexpr int32_t wordStartLength = 15;   // the marker, its encoding letter and '?'

} // namespace

// 1 for a Q marker, 2 for a B marker, found anywhere without letter case; the Q marker wins when
// both occur.
int32_t detectEncodedWord(const char* text)
{
    if (findNoCase(text, qMarker) >= 0)
        return 1;
    if (findNoCase(text, bMarker) >= 0)
        return 2;
    return 0;
}

// Returns the length before any removal; an n that is not positive or runs past the end leaves the
// text as it is.
int32_t removeLeadingChars(char* text, int32_t n)
{
    if (text == nullptr)
        return 0;
    size_t length = strlen(text);
    if (n > 0 && static_cast<size_t>(n) <= length)
        memmove(text, text + n, length - static_cast<size_t>(n) + 1);
    return static_cast<int32_t>(length);
}

void decodeEncodedWords(ChannelContext* ctx, int32_t decode)
{
    if (ctx == nullptr)
        return;
    char* line = ctx->io.responseBuffer;
    constexpr size_t capacity = sizeof ctx->io.responseBuffer;
    if (strnlen(line, capacity) == capacity)
        line[capacity - 1] = '\0';   // a line that fills the buffer is cut
    // the work starts at the fifth character
    if (strlen(line) <= 4)
        return;
    char* work = line + 4;
    // At most two words are handled. With decode 0 each loses its opening marker and its closing
    // "?=" and the search goes on from there; otherwise the first word's text is base64-decoded
    // over itself and the call ends.
    for (int round = 0; round < 2; ++round) {
        int32_t start = findNoCase(work, wordStart);
        if (start < 0)
            return;
        work += start;
        removeLeadingChars(work, wordStartLength);
        int32_t end = findNoCase(work, wordEnd);
        if (end < 0)
            return;
        if (decode == 0) {
            removeLeadingChars(work + end, 2);
            continue;
        }
        // the decoded word is never longer than its base64 text, so the
        // line only shrinks
        int32_t decoded = decodeBase64(work, ctx->scratchText, end, static_cast<int32_t>(sizeof ctx->scratchText));
        memcpy(work, ctx->scratchText, static_cast<size_t>(decoded));
        char* rest = work + end + 2;
        memmove(work + decoded, rest, strlen(rest) + 1);
        return;
    }
}

} // namespace zem

namespace zem {

namespace {

int32_t hexOf(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    // Setting bit 0x20 folds 'A' to 'F' onto 'a' to 'f', so 'B' gives 11.
    c = static_cast<char>(c | 0x20);
    return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

// One encoded word at text[0] ("=?"): its decoded text, converted, into
// out; the length of the word in text, 0 when it is not one.
int32_t decodeOneWord(const char* text, int32_t count, char* out, int32_t capacity, int32_t* written)
{
    // =?charset?X?text?=
    int32_t q1 = -1, q2 = -1, end = -1;
    for (int32_t i = 2; i < count; ++i) {
        if (text[i] == '?') {
            q1 = i;
            break;
        }
        if (text[i] == ' ' || text[i] == '\t')
            return 0;
    }
    // q1 below 3 means an empty charset, and the encoding letter must be followed by '?'.
    if (q1 < 3 || q1 + 2 >= count || text[q1 + 2] != '?')
        return 0;
    char kind = static_cast<char>(text[q1 + 1] | 0x20);
    if (kind != 'q' && kind != 'b')
        return 0;
    q2 = q1 + 2;
    for (int32_t i = q2 + 1; i + 1 < count; ++i) {
        if (text[i] == '?' && text[i + 1] == '=') {
            end = i;
            break;
        }
    }
    if (end < 0)
        return 0;
    char charset[40];
    int32_t cl = q1 - 2 < 39 ? q1 - 2 : 39;
    memcpy(charset, text + 2, static_cast<size_t>(cl));
    charset[cl] = '\0';
    char* star = strchr(charset, '*');   // RFC 2231 language
    if (star != nullptr)
        *star = '\0';
    char raw[1024];
    int32_t n = 0;
    const char* body = text + q2 + 1;
    int32_t length = end - (q2 + 1);
    if (kind == 'b') {
        uint32_t bits = 0;
        int k = 0;
        // Characters outside the alphabet, '=' padding among them, are skipped; the n + 3 bound
        // keeps room for the bytes of a partial group.
        for (int32_t i = 0; i < length && n + 3 < static_cast<int32_t>(sizeof raw); ++i) {
            char c = body[i];
            bool alphabet = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
                            c == '/';
            if (!alphabet)
                continue;
            int32_t v = base64Value(static_cast<uint8_t>(c));
            bits = (bits << 6) | static_cast<uint32_t>(v);
            if (++k == 4) {
                raw[n++] = static_cast<char>(bits >> 16);
                raw[n++] = static_cast<char>(bits >> 8);
                raw[n++] = static_cast<char>(bits);
                k = 0;
                bits = 0;
            }
        }
        // A tail of 2 or 3 values still yields 1 or 2 bytes: "QUI" shifts to 0x414200 and gives
        // "AB"; a single leftover value yields nothing.
        if (k >= 2) {
            bits <<= 6 * (4 - k);
            raw[n++] = static_cast<char>(bits >> 16);
            if (k == 3)
                raw[n++] = static_cast<char>(bits >> 8);
        }
    } else {
        for (int32_t i = 0; i < length && n < static_cast<int32_t>(sizeof raw); ++i) {
            char c = body[i];
            // '_' stands for a blank and "=41" for 16 * 4 + 1 = 65; an '=' without two hex digits
            // after it is copied as it is.
            if (c == '_') {
                raw[n++] = ' ';
            } else if (c == '=' && i + 2 < length && hexOf(body[i + 1]) >= 0 && hexOf(body[i + 2]) >= 0) {
                raw[n++] = static_cast<char>(16 * hexOf(body[i + 1]) + hexOf(body[i + 2]));
                i += 2;
            } else {
                raw[n++] = c;
            }
        }
    }
    *written = convertToUtf8(charset, raw, n, out, capacity);
    // The word's length including "?=": "=?x?q?a?=" finds end at 7 and returns 9.
    return end + 2;
}

} // namespace

// Returns the bytes written to out, which end with a zero byte; a word that fails to parse is
// copied as plain text.
int32_t decodeHeaderText(const char* in, int32_t count, char* out, int32_t capacity)
{
    if (in == nullptr || out == nullptr || capacity < 1)
        return 0;
    int32_t n = 0;
    int32_t i = 0;
    int32_t blanksFrom = -1;   // blanks after an encoded word, dropped when another follows
    bool afterWord = false;
    while (i < count && n < capacity - 1) {
        if (in[i] == '=' && i + 1 < count && in[i + 1] == '?') {
            int32_t written = 0;
            int32_t used = decodeOneWord(in + i, count - i, out + n, capacity - n, &written);
            if (used > 0) {
                // blanksFrom marks where the blanks after the previous word began in out; the new
                // word's bytes are moved back to that point.
                if (afterWord && blanksFrom >= 0) {
                    // only blanks stood between the two words: they go
                    memmove(out + blanksFrom, out + n, static_cast<size_t>(written));
                    n = blanksFrom;
                }
                n += written;
                i += used;
                afterWord = true;
                blanksFrom = -1;
                continue;
            }
        }
        char c = in[i++];
        // A blank after a word is kept for now but remembered; any other character ends the run of
        // words.
        if (afterWord && (c == ' ' || c == '\t')) {
            if (blanksFrom < 0)
                blanksFrom = n;
        } else {
            afterWord = false;
            blanksFrom = -1;
        }
        out[n++] = c;
    }
    out[n] = '\0';
    return n;
}

} // namespace zem
