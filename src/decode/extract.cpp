#include "extract.h"

#include <cstring>

#include "frame/text.h"
#include "zem32.h"

namespace zem {

int32_t copyLine(const char* source, char* buffer, int32_t size)
{
    if (source == nullptr || buffer == nullptr || size <= 1)
        return 0;
    for (int32_t n = 0; n < size - 1; ++n) {
        char c = source[n];
        buffer[n] = c;
        if (c == '\0')
            return n;
        if (c == '\n') {
            buffer[n + 1] = '\0';
            return n + 1;
        }
    }
    // the line does not fit: leave no part of it behind
    buffer[0] = '\0';
    return 0;
}

} // namespace zem

extern "C" ZEM_API int32_t ZEM_CALL zemExtractText(const char* text, const char* pattern, char* buffer, int32_t size)
{
    if (text == nullptr || pattern == nullptr || buffer == nullptr)
        return 0;
    // a header name (a pattern that ends in ':') is found only where a line
    // begins, never inside another header's value
    size_t length = strlen(pattern);
    bool headerName = length > 1 && pattern[length - 1] == ':';
    const char* from = text;
    for (;;) {
        int32_t at = zem::findNoCase(from, pattern);
        if (at < 0)
            return 0;
        const char* found = from + at;
        if (!headerName || found == text || found[-1] == '\n')
            return zem::copyLine(found, buffer, size);
        from = found + 1;
    }
}

extern "C" ZEM_API int32_t ZEM_CALL zemExtractLine(const char* text, int32_t lineNumber, char* buffer, int32_t size)
{
    if (text == nullptr || buffer == nullptr)
        return 0;
    const char* line = text;
    for (int32_t current = 1; current < lineNumber; ++current) {
        while (*line != '\0' && *line != '\n')
            ++line;
        if (*line == '\0')
            return 0;
        ++line;
    }
    return zem::copyLine(line, buffer, size);
}
