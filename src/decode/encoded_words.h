// ISO-8859-1 encoded words in the header lines of received messages.
#pragma once
#include <cstdint>

namespace zem {

struct ChannelContext;

// 1 when text holds the Q marker "=?iso-8859-1?q?", else 2 when it holds
// the B marker "=?iso-8859-1?b?", else 0 (letter case ignored).
int32_t detectEncodedWord(const char* text);

// Deletes the first n characters of text in place; the rest moves forward
// with its terminator. Returns the length the text had before; an n of 0
// or less, or longer than the text, leaves it unchanged.
int32_t removeLeadingChars(char* text, int32_t n);

// Works on the received line in ctx->io.responseBuffer from its fifth
// character on. decode 0: removes the markers of up to two encoded words,
// so that the line can be decoded as quoted-printable afterwards. decode 1:
// replaces the first encoded word by its base64-decoded bytes, with
// ctx->scratchText as work area; the text after the word stays.
void decodeEncodedWords(ChannelContext* ctx, int32_t decode);

// Decodes the RFC 2047 encoded words of a header text ("=?charset?Q?...?="
// or "?B?", letter case ignored, a "*language" after the charset allowed)
// to UTF-8 from any character set the library converts (bytes of another
// set are kept as they are); blanks between two encoded words are dropped,
// everything else is copied. count bytes of in; out holds capacity bytes
// with the terminator. Returns the bytes written.
int32_t decodeHeaderText(const char* in, int32_t count, char* out, int32_t capacity);

} // namespace zem
