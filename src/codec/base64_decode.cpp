#include "base64_decode.h"

#include "zem32.h"

namespace zem {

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

namespace {

// A byte's value for the alphabet, and what the other bytes count as: '='
// (pad), CR, LF and NUL (lineEnd), and every other byte (other).
struct AlphabetTable {
    uint8_t value[256];
    constexpr AlphabetTable(uint8_t other, uint8_t pad, uint8_t lineEnd) : value()
    {
        for (int i = 0; i < 256; ++i)
            value[i] = other;
        for (int i = 0; i < 26; ++i) {
            value['A' + i] = static_cast<uint8_t>(i);
            value['a' + i] = static_cast<uint8_t>(26 + i);
        }
        for (int i = 0; i < 10; ++i)
            value['0' + i] = static_cast<uint8_t>(52 + i);
        value[static_cast<uint8_t>('+')] = 62;
        value[static_cast<uint8_t>('/')] = 63;
        value[static_cast<uint8_t>('=')] = pad;
        value[0] = value[static_cast<uint8_t>('\r')] = value[static_cast<uint8_t>('\n')] = lineEnd;
    }
};

// base64Value for every byte: a byte outside the alphabet counts as 0
constexpr AlphabetTable groupTable(0, 0, 0);

// zemDecodeBuffer's look at a byte: its value for the alphabet; 0x80 for
// CR, LF and NUL, which end a segment; 0x40 for '=' and every other byte,
// which the group decoder handles
constexpr AlphabetTable segmentTable(0x40, 0x40, 0x80);

// the stream decoder's: 64 for '=', 255 for every byte to skip
constexpr AlphabetTable table(255, 64, 255);

inline uint32_t groupBits(const uint8_t* in)
{
    return (static_cast<uint32_t>(groupTable.value[in[0]]) << 18) |
           (static_cast<uint32_t>(groupTable.value[in[1]]) << 12) |
           (static_cast<uint32_t>(groupTable.value[in[2]]) << 6) | groupTable.value[in[3]];
}

} // namespace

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
    if (last[3] == '=')
        --decoded;
    if (last[2] == '=')
        --decoded;
    const uint8_t* in = reinterpret_cast<const uint8_t*>(source);
    uint8_t* out = reinterpret_cast<uint8_t*>(target);
    int32_t whole = decoded / 3;
    for (int32_t g = 0; g < whole; ++g, in += 4, out += 3) {
        uint32_t v = groupBits(in);
        out[0] = static_cast<uint8_t>(v >> 16);
        out[1] = static_cast<uint8_t>(v >> 8);
        out[2] = static_cast<uint8_t>(v);
    }
    // the last group, shortened by its padding
    if (decoded % 3 != 0) {
        uint32_t v = groupBits(in);
        out[0] = static_cast<uint8_t>(v >> 16);
        if (decoded % 3 == 2)
            out[1] = static_cast<uint8_t>(v >> 8);
    }
    target[decoded] = '\0';
    return decoded;
}

int32_t decodeBase64(const char* source, char* target, int32_t count)
{
    return decodeBase64(source, target, count, INT32_MAX);
}


int32_t decodeBase64Stream(MimeState& s, const char* in, int32_t count, char* out)
{
    if (s.b64Done != 0 || in == nullptr || count <= 0)
        return 0;
    const uint8_t* p = reinterpret_cast<const uint8_t*>(in);
    const uint8_t* end = p + count;
    uint8_t* o = reinterpret_cast<uint8_t*>(out);
    uint32_t bits = s.b64Bits;
    uint32_t n = s.b64Count;
    while (p < end) {
        if (n == 0) {
            // whole groups of four alphabet characters at once
            while (end - p >= 4) {
                uint32_t a = table.value[p[0]], b = table.value[p[1]], c = table.value[p[2]], d = table.value[p[3]];
                if (((a | b | c | d) & 0xC0) != 0)
                    break;
                uint32_t v = (a << 18) | (b << 12) | (c << 6) | d;
                o[0] = static_cast<uint8_t>(v >> 16);
                o[1] = static_cast<uint8_t>(v >> 8);
                o[2] = static_cast<uint8_t>(v);
                o += 3;
                p += 4;
            }
            if (p >= end)
                break;
        }
        uint32_t v = table.value[*p++];
        if (v < 64) {
            bits = (bits << 6) | v;
            s.b64Pads = 0;
            if (++n == 4) {
                o[0] = static_cast<uint8_t>(bits >> 16);
                o[1] = static_cast<uint8_t>(bits >> 8);
                o[2] = static_cast<uint8_t>(bits);
                o += 3;
                n = 0;
                bits = 0;
            }
        } else if (v == 64 && n >= 2 && n + ++s.b64Pads >= 4) {
            // the padding completes the group: its bytes, and nothing after it
            bits <<= 6 * (4 - n);
            *o++ = static_cast<uint8_t>(bits >> 16);
            if (n == 3)
                *o++ = static_cast<uint8_t>(bits >> 8);
            n = 0;
            bits = 0;
            s.b64Done = 1;
            break;
        }
    }
    s.b64Bits = bits;
    s.b64Count = static_cast<uint8_t>(n);
    return static_cast<int32_t>(o - reinterpret_cast<uint8_t*>(out));
}

int32_t finishBase64Stream(MimeState& s, char* out)
{
    uint32_t n = s.b64Count;
    uint32_t bits = s.b64Bits << (6 * (4 - n));
    int32_t written = 0;
    if (n >= 2 && s.b64Done == 0) {
        out[written++] = static_cast<char>(bits >> 16);
        if (n == 3)
            out[written++] = static_cast<char>(bits >> 8);
    }
    s.b64Bits = 0;
    s.b64Count = 0;
    s.b64Pads = 0;
    s.b64Done = 0;
    return written;
}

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

extern "C" ZEM_API int32_t ZEM_CALL zemDecodeBuffer(const char* source, char* target, int32_t length)
{
    if (source == nullptr || target == nullptr || length <= 0)
        return 0;
    // One segment per line: up to the next CR or LF, or all that is left
    // when a NUL comes first; each is decoded in whole groups of four, the
    // last one shortened by its padding. Groups of four alphabet characters
    // are decoded here at once, the rest of a segment by decodeBase64.
    const auto& t = zem::segmentTable.value;
    int32_t total = 0;
    const uint8_t* p = reinterpret_cast<const uint8_t*>(source);
    const uint8_t* end = p + length;
    while (p < end) {
        const uint8_t* q = p;
        uint8_t* o = reinterpret_cast<uint8_t*>(target) + total;
        while (end - q >= 4) {
            uint32_t a = t[q[0]], b = t[q[1]], c = t[q[2]], d = t[q[3]];
            if (((a | b | c | d) & 0xC0) != 0)
                break;
            uint32_t v = (a << 18) | (b << 12) | (c << 6) | d;
            o[0] = static_cast<uint8_t>(v >> 16);
            o[1] = static_cast<uint8_t>(v >> 8);
            o[2] = static_cast<uint8_t>(v);
            o += 3;
            q += 4;
        }
        const uint8_t* r = q;
        while (r < end && (t[*r] & 0x80) == 0)
            ++r;
        if (r < end && *r == 0) {
            // a NUL before the line end: all that is left is one segment
            total += zem::decodeBase64(reinterpret_cast<const char*>(p), target + total,
                                       static_cast<int32_t>(end - p));
            break;
        }
        total += static_cast<int32_t>(o - (reinterpret_cast<uint8_t*>(target) + total));
        total += zem::decodeBase64(reinterpret_cast<const char*>(q), target + total, static_cast<int32_t>(r - q));
        p = r;
        while (p < end && (*p == '\r' || *p == '\n'))
            ++p;
    }
    // the decoded bytes are always followed by one zero byte
    target[total] = '\0';
    return total;
}
