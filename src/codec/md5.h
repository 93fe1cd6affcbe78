// MD5 message digest (RFC 1321) and HMAC-MD5 (RFC 2104).
#pragma once
#include <cstddef>
#include <cstdint>

namespace zem {

struct Md5Context {
    uint32_t state[4];
    uint64_t bitCount;
    uint8_t block[64];
};

void md5Init(Md5Context& c);
void md5Update(Md5Context& c, const void* data, size_t length);
void md5Final(Md5Context& c, uint8_t digest[16]);
void md5Digest(const void* data, size_t length, uint8_t digest[16]);

// HMAC with MD5 and a 64-byte block; a key longer than 64 bytes is first
// replaced by its digest.
void hmacMd5(const void* text, size_t textLength, const void* key, size_t keyLength, uint8_t digest[16]);

// The 32 lower-case hexadecimal digits of a digest, high nibble first, and a terminator.
void digestToHex(const uint8_t digest[16], char hex[33]);

} // namespace zem
