// Outgoing encodings: base64 lines for attachments, credentials and
// zemEncodeBuffer, and quoted-printable body lines.
#pragma once
#include <cstdint>

namespace zem {

extern const char base64Alphabet[65];   // RFC 2045, index 0 to 63
extern const char hexDigits[17];        // upper-case digits of the =XX escapes

// Three bytes to four alphabet characters; no padding.
void encodeBase64Group(const uint8_t in[3], char out[4]);

// Encodes count bytes as one line: 4 characters for every started group of
// 3 bytes, '=' padding for a short last group, then CR LF. Body lines carry
// 1 to 57 bytes (76 characters); a credential may be longer and still goes
// out as one line. target needs 4 * ceil(count / 3) + 2 bytes; no terminator
// is written. Returns the characters written, CR LF not counted (0 for a
// count of 0 or less, which writes only CR LF).
int32_t encodeBase64Line(const uint8_t* source, char* target, int32_t count);

// Encodes count bytes as lines of 57 bytes (76 characters) and CR LF, the
// last line shorter, exactly as encodeBase64Line would one line at a time;
// target needs base64LinesSize(count) bytes. Returns the characters written,
// CR LF included (0 for a count of 0).
int32_t encodeBase64Lines(const uint8_t* source, int32_t count, char* target);

// Characters encodeBase64Line writes for count bytes, CR LF included.
constexpr int32_t base64LineSize(int32_t count)
{
    return count <= 0 ? 2 : (count + 2) / 3 * 4 + 2;
}

// Characters encodeBase64Lines writes for count bytes.
constexpr int32_t base64LinesSize(int32_t count)
{
    return count <= 0 ? 0 : count / 57 * 78 + (count % 57 == 0 ? 0 : base64LineSize(count % 57));
}

// The quoted-printable side of the body reader. takeByte gives the next
// byte of the current line, or -1 when the line ends (the reader drops CR
// itself and ends the line at LF and at the end of its source). peekByte
// looks at the byte that follows without placing it (-1 at the end of the
// source); that byte becomes the next one takeByte gives, in this line or
// the next. Bytes are given as 0 to 255.
class QuotedPrintableSource {
public:
    virtual int takeByte() = 0;
    virtual int peekByte() = 0;

protected:
    ~QuotedPrintableSource() = default;
};

// Places b into out at length: the byte itself when it is printable and not
// '=', else '=' and two upper-case hex digits. Returns the new length.
int32_t placeQuotedPrintable(char* out, int32_t length, uint8_t b);

// The longest encoded line, its soft-break '=' included (RFC 2045).
constexpr int32_t quotedPrintableLimit = 76;

// True when a line of length characters must be soft-broken before the
// following byte: the byte, encoded as wide as it may become (3 for a
// blank, which is encoded before a line end), and a '=' after it would
// pass maxLength.
bool needsSoftBreak(int32_t length, int following, int32_t maxLength);

// Builds one quoted-printable line from the source into out (capacity bytes,
// terminator included) and terminates it. A soft-broken line ends in '=';
// no line passes 76 characters, nor timing.maxLineLength when that is
// lower (but at least 4), nor capacity - 1. A blank or tab before the line
// end is encoded. *softBreak, when given, tells whether the line was
// soft-broken. Returns the characters placed, the '=' included; 0 with
// nothing written when capacity is below 5. A reader that puts the
// transparency dot in front of the line afterwards keeps a byte for it
// out of capacity.
int32_t encodeQuotedPrintableLine(QuotedPrintableSource& source, char* out, int32_t capacity,
                                  bool* softBreak = nullptr);

} // namespace zem
