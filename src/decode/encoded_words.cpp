#include "encoded_words.h"

#include <cstring>

#include "base64_decode.h"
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

int32_t detectEncodedWord(const char* text)
{
    if (findNoCase(text, qMarker) >= 0)
        return 1;
    if (findNoCase(text, bMarker) >= 0)
        return 2;
    return 0;
}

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
    char* line = ctx->responseBuffer;
    constexpr size_t capacity = sizeof ctx->responseBuffer;
    if (strnlen(line, capacity) == capacity)
        line[capacity - 1] = '\0';   // a line that fills the buffer is cut
    // the work starts at the fifth character
    if (strlen(line) <= 4)
        return;
    char* work = line + 4;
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
