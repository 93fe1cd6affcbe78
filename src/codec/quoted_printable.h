// Quoted-printable decoding of received lines and encoded words.
#pragma once
#include <cstddef>
#include <cstdint>

#include "frame/channel.h"

namespace zem {

// '0'-'9' 0 to 9, 'A'-'F' and 'a'-'f' 10 to 15, every other byte 0.
int32_t hexDigitValue(uint8_t c);

// Decodes the text source into target and terminates it: =XX escapes become
// their byte, '=' before a quotation mark or '?' stays as it is, and a '='
// before CR (a soft line break), at the end of the text or before its last
// character ends the decoded text. An underscore stays an underscore.
// Returns the bytes written, the terminator not counted. The result is
// never longer than the source, so target may be source itself; target
// needs strlen(source) + 1 bytes.
int32_t decodeQuotedPrintable(const char* source, char* target);

// As above, but stops when only the terminator still fits into capacity
// bytes; nothing is written for a capacity below 1.
int32_t decodeQuotedPrintable(const char* source, char* target, int32_t capacity);

template <size_t N>
int32_t decodeQuotedPrintableField(char (&field)[N], const char* source)
{
    return decodeQuotedPrintable(source, field, static_cast<int32_t>(N));
}

// The stream decoder of quoted-printable bodies (RFC 2045), given the text
// of a line without its line end, in pieces of any size: "=XX" (either
// letter case) becomes its byte, an '=' not followed by two hexadecimal
// digits stays as it is, blanks at the end of a line are dropped. Writes at
// most count + 66 bytes to out; returns their number.
int32_t decodeQuotedPrintableStream(MimeState& s, const char* in, int32_t count, char* out);

// The end of a line: what was held back is written (an incomplete escape as
// it is; trailing blanks are dropped); *hardBreak tells whether the line
// end belongs to the text (false for a soft break, an '=' that ends the
// line, blanks after it allowed). Writes at most 3 bytes.
int32_t endQuotedPrintableLine(MimeState& s, char* out, bool* hardBreak);

} // namespace zem
