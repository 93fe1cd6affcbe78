/*
 * Decodes base64 text into bytes. base64Value maps a character to six bits, decodeBase64Group
 * turns four values into three bytes, and decodeBase64 walks the whole groups, trims the result
 * for '=' padding and appends a zero byte. zemDecodeBuffer, the exported entry, decodes its input
 * line by line and joins the results.
 */
#include "base64_decode.h"

#include "zem32.h"

namespace zem {

// Characters outside the alphabet, '=' among them, give 0, so a padded group still decodes and the
// byte count alone drops the padding.
int32_t base64Value(uint8_t c)
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return 0;
}

void decodeBase64Group(const char in[4], uint8_t out[3])
{
    int32_t a = base64Value(static_cast<uint8_t>(in[0]));
    int32_t b = base64Value(static_cast<uint8_t>(in[1]));
    int32_t c = base64Value(static_cast<uint8_t>(in[2]));
    int32_t d = base64Value(static_cast<uint8_t>(in[3]));
    out[0] = static_cast<uint8_t>((a << 2) | (b >> 4));
    out[1] = static_cast<uint8_t>(((b << 4) | (c >> 2)) & 0xFF);
    out[2] = static_cast<uint8_t>(((c << 6) | d) & 0xFF);
}

// Only whole groups are read, capped so that three bytes each plus the zero byte fit capacity:
// capacity 10 allows (10 - 1) / 3 = 3 groups. Fewer than 3 characters return 0 without writing a
// terminator.
int32_t decodeBase64(const char* source, char* target, int32_t count, int32_t capacity)
{
    if (source == nullptr || target == nullptr || count <= 2 || capacity < 1)
        return 0;
    int32_t groups = count / 4;
    if (groups > (capacity - 1) / 3)
        groups = (capacity - 1) / 3;
    if (groups == 0) {
        target[0] = '\0';
        return 0;
    }
    // the '=' padding of the last group shortens the result
    const char* last = source + (groups - 1) * 4;
    int32_t decoded = groups * 3;
    // "QUI=" gives 3 - 1 = 2 bytes, and "QQ==" gives 1.
    if (last[3] == '=')
        --decoded;
    if (last[2] == '=')
        --decoded;
    int32_t out = 0;
    for (int32_t g = 0; g < groups; ++g) {
        uint8_t bytes[3];
        decodeBase64Group(source + g * 4, bytes);
        for (int k = 0; k < 3 && out < decoded; ++k)
            target[out++] = static_cast<char>(bytes[k]);
    }
    target[out] = '\0';
    return decoded;
}

int32_t decodeBase64(const char* source, char* target, int32_t count)
{
    return decodeBase64(source, target, count, INT32_MAX);
}

// The index of c within the first count characters, stopping early at a zero byte; -1 when absent
// or text is null.
int32_t findCharIndex(const char* text, char c, int32_t count)
{
    if (text == nullptr)
        return -1;
    for (int32_t i = 0; i < count && text[i] != '\0'; ++i)
        if (text[i] == c)
            return i;
    return -1;
}

} // namespace zem

// The target needs room for every decoded byte plus the closing zero byte.
extern "C" ZEM_API int32_t ZEM_CALL zemDecodeBuffer(const char* source, char* target, int32_t length)
{
    if (source == nullptr || target == nullptr || length <= 0)
        return 0;
    int32_t total = 0;
    while (length > 0) {
        // one segment per line: up to the next CR, or all that is left
        int32_t segment = zem::findCharIndex(source, '\r', length);
        if (segment < 0)
            segment = length;
        int32_t decoded = zem::decodeBase64(source, target + total, segment);
        source += segment;
        length -= segment;
        // CR and LF runs between lines are skipped, so "QUI=\r\nQUI=" yields 2 + 2 = 4 bytes.
        while (length > 0 && (*source == '\r' || *source == '\n')) {
            ++source;
            --length;
        }
        total += decoded;
    }
    // the decoded bytes are always followed by one zero byte
    target[total] = '\0';
    return total;
}
