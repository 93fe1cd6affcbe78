#include "data_lines.h"

#include <cstring>

#include "engine/transport.h"

namespace zem {

int32_t sendDataText(ChannelContext* ctx, const char* text, int32_t maxChars)
{
    // every character takes at most two bytes out (a line end of one byte
    // becomes CR LF, a leading dot is doubled), plus the last CR LF
    char out[2 * 2048 + 4];
    if (maxChars > 2048)
        maxChars = 2048;
    size_t n = 0;
    bool lineStart = true;
    for (int32_t i = 0; i < maxChars && text[i] != '\0'; ++i) {
        char c = text[i];
        if (c == '\r' || c == '\n') {
            if (c == '\r' && i + 1 < maxChars && text[i + 1] == '\n')
                ++i;
            out[n++] = '\r';
            out[n++] = '\n';
            lineStart = true;
            continue;
        }
        if (lineStart && c == '.')
            out[n++] = '.';
        out[n++] = c;
        lineStart = false;
    }
    out[n++] = '\r';
    out[n++] = '\n';
    return sendBytes(ctx, out, static_cast<int32_t>(n));
}

void flattenLineEnds(char* text)
{
    for (; *text != '\0'; ++text)
        if (*text == '\r' || *text == '\n')
            *text = ' ';
}

} // namespace zem
