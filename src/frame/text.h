// Bounded text helpers shared by every subsystem.
#pragma once
#include <cstddef>
#include <cstdint>

namespace zem {

// Copies up to and including the terminator, at most max characters; when
// max characters were copied without meeting the terminator, a terminator
// follows them (dest needs max + 1 bytes). Returns the characters copied.
int32_t copyText(char* dest, const char* src, int32_t max);

// Appends at most max bytes of src behind the end of dest and terminates;
// dest needs strlen(dest) + max + 1 bytes.
void appendText(char* dest, const char* src, int32_t max);

// Compares at most n characters, folding only a-z to upper case.
bool equalsNoCase(const char* a, const char* b, int32_t n);

// Position of pattern in text (letter case ignored), or -1.
int32_t findNoCase(const char* text, const char* pattern);

// The part of a path after its last backslash, slash or colon.
const char* stripPath(const char* path);

// True for the bytes 32 to 126.
inline bool isPrintable(uint8_t b) { return b >= 32 && b != 127 && b < 128; }

// Decimal value of up to 10 leading digits.
int32_t parseReplyCode(const char* text);

// printf-style formatting, never more than cap - 1 characters and never
// more than 1,023; always terminated. Returns the length written.
int32_t formatText(char* dest, size_t cap, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// Fixed-capacity fields: the capacity comes from the array itself, so no
// call can write past the field whatever max it asks for.
template <size_t N>
int32_t setField(char (&field)[N], const char* src, int32_t max = static_cast<int32_t>(N) - 1)
{
    if (max > static_cast<int32_t>(N) - 1)
        max = static_cast<int32_t>(N) - 1;
    if (max < 0)
        max = 0;
    if (src == nullptr) {
        field[0] = '\0';
        return 0;
    }
    return copyText(field, src, max);
}

template <size_t N>
void appendField(char (&field)[N], const char* src)
{
    size_t used = 0;
    while (used < N && field[used] != '\0')
        ++used;
    if (used >= N - 1)
        return;
    appendText(field, src, static_cast<int32_t>(N - 1 - used));
}

template <size_t N, typename... Args>
int32_t formatField(char (&field)[N], const char* format, Args... args)
{
    return formatText(field, N, format, args...);
}

} // namespace zem
