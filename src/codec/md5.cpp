/*
 * Computes MD5 digests incrementally: md5Init sets the chaining state, md5Update collects input in
 * the 64-byte block and runs transform on each full block, and md5Final appends padding and the
 * bit length before writing the state out as bytes. The Md5Context is the only state the calls
 * share, so they go in the order init, any number of updates, then final. md5Digest wraps these
 * three calls, and hmacMd5 runs two such passes, an inner one over the padded key and text and an
 * outer one over the inner digest.
 */
#include "md5.h"

#include <cstring>

namespace zem {

namespace {

constexpr uint32_t sineTable[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};

// Rotation amounts per step, four values repeated through each 16-step round; all lie between 4
// and 23, which keeps rotateLeft's right shift below 32.
constexpr int shifts[64] = {
    7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
    5, 9,  14, 20, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 6, 10, 15, 21, 6, 10, 15, 21,
    6, 10, 15, 21, 6, 10, 15, 21,
};

// n must be 1 to 31, because a shift by 32 or more is undefined in C++.
inline uint32_t rotateLeft(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

void transform(uint32_t state[4], const uint8_t block[64])
{
    uint32_t m[16];
    // The 64 bytes are read as sixteen little-endian words, so the result does not depend on the
    // host's byte order.
    for (int i = 0; i < 16; ++i)
        m[i] = static_cast<uint32_t>(block[i * 4]) | static_cast<uint32_t>(block[i * 4 + 1]) << 8 |
               static_cast<uint32_t>(block[i * 4 + 2]) << 16 | static_cast<uint32_t>(block[i * 4 + 3]) << 24;
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    // Each 16-step round has its own mixing function and word order; g picks the message word,
    // e.g. step 17 reads m[(5 * 17 + 1) % 16] = m[6].
    for (int i = 0; i < 64; ++i) {
        uint32_t f;
        int g;
        if (i < 16) {
            f = (b & c) | (~b & d);
            g = i;
        } else if (i < 32) {
            f = (d & b) | (~d & c);
            g = (5 * i + 1) % 16;
        } else if (i < 48) {
            f = b ^ c ^ d;
            g = (3 * i + 5) % 16;
        } else {
            f = c ^ (b | ~d);
            g = (7 * i) % 16;
        }
        // The four words shift one place per step, and only b takes a newly computed value.
        uint32_t next = d;
        d = c;
        c = b;
        b = b + rotateLeft(a + f + sineTable[i] + m[g], shifts[i]);
        a = next;
    }
    // The block's result is added to the chaining state, not stored over it.
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
}

} // namespace

void md5Init(Md5Context& c)
{
    c.state[0] = 0x67452301;
    c.state[1] = 0xefcdab89;
    c.state[2] = 0x98badcfe;
    c.state[3] = 0x10325476;
    c.bitCount = 0;
    memset(c.block, 0, sizeof c.block);
}

void md5Update(Md5Context& c, const void* data, size_t length)
{
    const auto* p = static_cast<const uint8_t*>(data);
    // The bytes already waiting in block equal the byte count modulo 64; bitCount is raised before
    // copying and wraps modulo 2^64.
    size_t used = static_cast<size_t>((c.bitCount >> 3) & 63);
    c.bitCount += static_cast<uint64_t>(length) << 3;
    while (length > 0) {
        size_t take = 64 - used < length ? 64 - used : length;
        memcpy(c.block + used, p, take);
        used += take;
        p += take;
        length -= take;
        // A block is transformed only when all 64 bytes are present, so a partial tail stays
        // buffered for the next call or for md5Final.
        if (used == 64) {
            transform(c.state, c.block);
            used = 0;
        }
    }
}

void md5Final(Md5Context& c, uint8_t digest[16])
{
    // The length is captured before padding, since the md5Update calls below raise bitCount.
    uint8_t lengthBytes[8];
    for (int i = 0; i < 8; ++i)
        lengthBytes[i] = static_cast<uint8_t>(c.bitCount >> (8 * i));
    static const uint8_t padding[64] = {0x80};
    size_t used = static_cast<size_t>((c.bitCount >> 3) & 63);
    // The padding brings the buffered bytes to 56, so the 8 length bytes end a block: with 10
    // bytes waiting, 46 padding bytes follow; with 60 waiting, 60 follow, and 60 + 60 + 8 = 128
    // fills two blocks.
    size_t padLength = used < 56 ? 56 - used : 120 - used;
    md5Update(c, padding, padLength);
    md5Update(c, lengthBytes, 8);
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
            digest[i * 4 + j] = static_cast<uint8_t>(c.state[i] >> (8 * j));
    // Wipes the whole context, so md5Init is needed before it is used again.
    memset(&c, 0, sizeof c);
}

void md5Digest(const void* data, size_t length, uint8_t digest[16])
{
    Md5Context c;
    md5Init(c);
    md5Update(c, data, length);
    md5Final(c, digest);
}

void hmacMd5(const void* text, size_t textLength, const void* key, size_t keyLength, uint8_t digest[16])
{
    // Keys of up to 64 bytes are zero-padded to the block size; longer ones are replaced by their
    // 16-byte digest and then padded.
    uint8_t k[64] = {};
    if (keyLength > 64)
        md5Digest(key, keyLength, k);
    else if (keyLength > 0)
        memcpy(k, key, keyLength);
    uint8_t pad[64];
    for (int i = 0; i < 64; ++i)
        pad[i] = static_cast<uint8_t>(k[i] ^ 0x36);
    // Inner pass: the key xor the inner pad, then the text.
    uint8_t inner[16];
    Md5Context c;
    md5Init(c);
    md5Update(c, pad, 64);
    md5Update(c, text, textLength);
    md5Final(c, inner);
    // Outer pass: the key xor the outer pad, then the 16-byte inner digest, gives the HMAC.
    for (int i = 0; i < 64; ++i)
        pad[i] = static_cast<uint8_t>(k[i] ^ 0x5C);
    md5Init(c);
    md5Update(c, pad, 64);
    md5Update(c, inner, 16);
    md5Final(c, digest);
}

void digestToHex(const uint8_t digest[16], char hex[33])
{
    static const char digits[] = "0123456789abcdef";
    for (int i = 0; i < 16; ++i) {
        hex[i * 2] = digits[digest[i] >> 4];
        hex[i * 2 + 1] = digits[digest[i] & 15];
    }
    hex[32] = '\0';
}

} // namespace zem
