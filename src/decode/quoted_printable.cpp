/*
 * Decodes quoted-printable text from a NUL-terminated source into a NUL-terminated target, turning
 * each "=XY" into one byte, and returns the bytes written. The bounded form writes at most
 * capacity minus one bytes before the NUL; the other form passes INT32_MAX.
 */
#include "quoted_printable.h"

namespace zem {

// A byte that is not a hex digit counts as 0, so "=G1" gives the byte 1.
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
    while (out < capacity - 1) {
        char c = source[in];
        if (c == '\0')
            break;
        if (c != '=') {
            target[out++] = c;
            ++in;
            continue;
        }
        char next = source[in + 1];
        // An "=" before CR or the source's end stops decoding there; nothing after it is copied.
        if (next == '\r' || next == '\0')
            break;
        if (next == '"' || next == '?') {
            // the following character is then taken as an ordinary one
            target[out++] = '=';
            ++in;
            continue;
        }
        char after = source[in + 2];
        if (after == '\0')
            break;
        // For example, "=3D" gives 16*3 + 13 = 61, the byte '='.
        target[out++] = static_cast<char>(16 * hexDigitValue(static_cast<uint8_t>(next)) +
                                          hexDigitValue(static_cast<uint8_t>(after)));
        in += 3;
    }
    target[out] = '\0';
    return out;
}

int32_t decodeQuotedPrintable(const char* source, char* target)
{
    return decodeQuotedPrintable(source, target, INT32_MAX);
}

} // namespace zem
