// Base64 decoding of received attachments, challenges and zemDecodeBuffer.
#pragma once
#include <cstddef>
#include <cstdint>

#include "frame/channel.h"

namespace zem {

// 'A'-'Z' 0 to 25, 'a'-'z' 26 to 51, '0'-'9' 52 to 61, '+' 62, '/' 63;
// every other byte, '=' and white space included, gives 0.
int32_t base64Value(uint8_t c);

// Four characters to three bytes; invalid characters count as 0.
void decodeBase64Group(const char in[4], uint8_t out[3]);

// Decodes the count / 4 complete groups of one segment; characters after
// the last complete group are ignored. Writes the decoded bytes and one
// zero byte behind them (target needs count / 4 * 3 + 1 bytes); a count of
// 2 or less writes nothing. Returns 3 per group, less one when the last
// group ends in '=' and one more when its third character is '='.
int32_t decodeBase64(const char* source, char* target, int32_t count);

// As decodeBase64, but decodes only as many whole groups as fit into
// capacity bytes with the zero byte; nothing is written for a capacity
// below 1.
int32_t decodeBase64(const char* source, char* target, int32_t count, int32_t capacity);

template <size_t N>
int32_t decodeBase64Field(char (&field)[N], const char* source, int32_t count)
{
    return decodeBase64(source, field, count, static_cast<int32_t>(N));
}

// Index of the first byte equal to c among the first count bytes of text,
// stopping at a NUL; -1 when it is not there.
int32_t findCharIndex(const char* text, char c, int32_t count);

// The stream decoder of base64 bodies: the characters may come in pieces
// of any size; bytes outside the alphabet (line ends, blanks, stray
// characters) are skipped; '=' padding that completes a group ends the
// decoding, and the rest of the body is ignored, as Python's decoder does.
// Writes at most count / 4 * 3 + 3 bytes to out; returns their number.
int32_t decodeBase64Stream(MimeState& s, const char* in, int32_t count, char* out);

// The end of a base64 body: the bytes of an incomplete last group (two or
// three characters give one or two bytes) into out; returns their number.
int32_t finishBase64Stream(MimeState& s, char* out);

} // namespace zem
