/*
 * Bounded string helpers: copying and appending under an explicit limit, case-insensitive
 * comparison and search that fold only ASCII letters, taking the name part of a path, reading a
 * leading decimal reply code, and printf formatting capped by both the destination and
 * maxFormatted.
 */
#include "text.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "channel.h"

namespace zem {

int32_t copyText(char* dest, const char* src, int32_t max)
{
    if (dest == nullptr || src == nullptr || max < 0)
        return 0;
    int32_t n = 0;
    while (n < max) {
        dest[n] = src[n];
        if (src[n] == '\0')
            return n;
        ++n;
    }
    dest[n] = '\0';
    // copyText(d, "hello", 3) copies "hel", writes d[3] = 0 and returns 3.
    return n;
}

void appendText(char* dest, const char* src, int32_t max)
{
    if (dest == nullptr || src == nullptr || max < 0)
        return;
    char* end = dest + strlen(dest);
    int32_t n = 0;
    while (n < max && src[n] != '\0') {
        end[n] = src[n];
        ++n;
    }
    end[n] = '\0';
}

static inline unsigned char upper(unsigned char c) { return (c >= 'a' && c <= 'z') ? static_cast<unsigned char>(c - 32) : c; }

bool equalsNoCase(const char* a, const char* b, int32_t n)
{
    if (n <= 0 || a == nullptr || b == nullptr)
        return false;
    for (int32_t i = 0; i < n; ++i) {
        unsigned char ca = upper(static_cast<unsigned char>(a[i]));
        unsigned char cb = upper(static_cast<unsigned char>(b[i]));
        if (ca != cb)
            return false;
        // Both strings ended together before n characters, so they are equal.
        if (ca == '\0')
            return true;
    }
    return true;
}

// Every one of the pattern's n characters is compared.
int32_t findNoCase(const char* text, const char* pattern)
{
    if (text == nullptr || pattern == nullptr)
        return -1;
    size_t n = strlen(pattern);
    if (n == 0)
        return 0;
    size_t len = strlen(text);
    if (len < n)
        return -1;
    // Each start where the full pattern fits is tried: findNoCase("Content-TYPE: x", "type")
    // returns 8.
    for (size_t p = 0; p + n <= len; ++p)
        if (equalsNoCase(text + p, pattern, static_cast<int32_t>(n)))
            return static_cast<int32_t>(p);
    return -1;
}

const char* stripPath(const char* path)
{
    if (path == nullptr)
        return path;
    size_t len = strlen(path);
    // the first character is never examined
    for (size_t i = len; i-- > 1;)
        if (path[i] == '\\' || path[i] == ':' || path[i] == '/')
            return path + i + 1;
    return path;
}

int32_t parseReplyCode(const char* text)
{
    if (text == nullptr)
        return 0;
    uint32_t value = 0;
    // Digits are read up to the first non-digit, at most 10: "250 OK" gives 250, and a text
    // starting with a letter gives 0.
    for (int i = 0; i < 10 && text[i] >= '0' && text[i] <= '9'; ++i)
        value = value * 10u + static_cast<uint32_t>(text[i] - '0');
    return static_cast<int32_t>(value);
}

int32_t formatText(char* dest, size_t cap, const char* format, ...)
{
    if (dest == nullptr || cap == 0)
        return 0;
    if (cap > static_cast<size_t>(maxFormatted))
        cap = maxFormatted;
    va_list ap;
    va_start(ap, format);
    int n = vsnprintf(dest, cap, format, ap);
    va_end(ap);
    if (n < 0) {
        dest[0] = '\0';
        return 0;
    }
    // The result is what was written, not vsnprintf's would-be length: with cap 8, a 12-character
    // text returns 7.
    return static_cast<int32_t>(static_cast<size_t>(n) < cap ? static_cast<size_t>(n) : cap - 1);
}

} // namespace zem
