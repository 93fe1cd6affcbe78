#include "base64.h"

#include <cstring>

#include "frame/channel.h"
#include "frame/text.h"
#include "zem32.h"

namespace zem {

const char base64Alphabet[65] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
const char hexDigits[17] = "0123456789ABCDEF";

namespace {

constexpr int32_t chunkBytes = 57;   // one line of 76 characters
constexpr int32_t chunkLine = 78;    // its characters with CR LF

// the longest input whose output count still fits the 32-bit result
constexpr int32_t maxEncodeLength = INT32_MAX / chunkLine * chunkBytes;

} // namespace

namespace {

// Every 12-bit value as its two alphabet characters: a group of 3 bytes is
// two look-ups. Built once, at the first use.
struct PairTable {
    char pairs[4096][2];
    PairTable()
    {
        for (int v = 0; v < 4096; ++v) {
            pairs[v][0] = base64Alphabet[v >> 6];
            pairs[v][1] = base64Alphabet[v & 63];
        }
    }
};

const PairTable& pairTable()
{
    static const PairTable table;
    return table;
}

// Whole groups: count is a multiple of 3; returns the characters written.
inline int32_t encodeWholeGroups(const PairTable& t, const uint8_t* in, int32_t count, char* out)
{
    char* start = out;
    for (int32_t i = 0; i < count; i += 3) {
        uint32_t v = (static_cast<uint32_t>(in[i]) << 16) | (static_cast<uint32_t>(in[i + 1]) << 8) | in[i + 2];
        memcpy(out, t.pairs[v >> 12], 2);
        memcpy(out + 2, t.pairs[v & 4095], 2);
        out += 4;
    }
    return static_cast<int32_t>(out - start);
}

} // namespace

void encodeBase64Group(const uint8_t in[3], char out[4])
{
    encodeWholeGroups(pairTable(), in, 3, out);
}

int32_t encodeBase64Line(const uint8_t* source, char* target, int32_t count)
{
    if (count < 0)
        count = 0;
    int32_t whole = count - count % 3;
    int32_t written = encodeWholeGroups(pairTable(), source, whole, target);
    int32_t left = count - whole;
    if (left > 0) {
        // bytes beyond count are taken as 0 and never read
        uint8_t group[3] = {source[whole], left > 1 ? source[whole + 1] : uint8_t{0}, 0};
        encodeWholeGroups(pairTable(), group, 3, target + written);
        target[written + 3] = '=';
        if (left == 1)
            target[written + 2] = '=';
        written += 4;
    }
    target[written] = '\r';
    target[written + 1] = '\n';
    return written;
}

int32_t encodeBase64Lines(const uint8_t* source, int32_t count, char* target)
{
    const PairTable& t = pairTable();
    int32_t written = 0;
    while (count >= chunkBytes) {
        written += encodeWholeGroups(t, source, chunkBytes, target + written);
        target[written] = '\r';
        target[written + 1] = '\n';
        written += 2;
        source += chunkBytes;
        count -= chunkBytes;
    }
    if (count > 0)
        written += encodeBase64Line(source, target + written, count) + 2;
    return written;
}

int32_t placeQuotedPrintable(char* out, int32_t length, uint8_t b)
{
    if (b != '=' && isPrintable(b)) {
        out[length] = static_cast<char>(b);
        return length + 1;
    }
    out[length] = '=';
    out[length + 1] = hexDigits[b >> 4];
    out[length + 2] = hexDigits[b & 15];
    return length + 3;
}

namespace {

int32_t encodedWidth(int b)
{
    if (b == ' ')
        return 3;   // it may be the last of its line
    return (b != '=' && b >= 0 && isPrintable(static_cast<uint8_t>(b))) ? 1 : 3;
}

} // namespace

bool needsSoftBreak(int32_t length, int following, int32_t maxLength)
{
    return length + encodedWidth(following) + 1 > maxLength;
}

int32_t encodeQuotedPrintableLine(QuotedPrintableSource& source, char* out, int32_t capacity, bool* softBreak)
{
    if (softBreak != nullptr)
        *softBreak = false;
    if (out == nullptr || capacity < 5)
        return 0;
    int32_t limit = timing.maxLineLength < quotedPrintableLimit ? timing.maxLineLength : quotedPrintableLimit;
    if (limit < 4)
        limit = 4;
    if (limit > capacity - 1)
        limit = capacity - 1;
    int32_t length = 0;
    for (;;) {
        int b = source.takeByte();
        if (b < 0)
            break;
        int next = source.peekByte();
        // a CR may begin the line end or be dropped: a blank before it is
        // encoded, and the line is still kept within its limit
        bool lineEnds = next < 0 || next == '\n';
        if ((b == ' ' || b == '\t') && (lineEnds || next == '\r')) {
            // a blank before the line end would be lost on the way
            out[length++] = '=';
            out[length++] = hexDigits[b >> 4];
            out[length++] = hexDigits[b & 15];
        } else {
            length = placeQuotedPrintable(out, length, static_cast<uint8_t>(b));
        }
        if (!lineEnds && needsSoftBreak(length, next, limit)) {
            out[length++] = '=';
            if (softBreak != nullptr)
                *softBreak = true;
            break;
        }
    }
    out[length] = '\0';
    return length;
}

} // namespace zem

extern "C" ZEM_API int32_t ZEM_CALL zemEncodeBuffer(const char* source, char* target, int32_t length)
{
    if (source == nullptr || target == nullptr || length <= 0 || length > zem::maxEncodeLength)
        return 0;
    return zem::encodeBase64Lines(reinterpret_cast<const uint8_t*>(source), length, target);
}
