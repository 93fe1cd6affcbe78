// Character sets of received header words and file names, converted to
// UTF-8.
#pragma once
#include <cstdint>

namespace zem {

// True when the character set is one the library converts: UTF-8, US-ASCII,
// ISO-8859-1 and the single-byte sets of its table (names compared without
// letter case, '-', '_' and blanks).
bool knownCharset(const char* charset);

// Converts count bytes in the character set to UTF-8 into out (capacity
// bytes with the terminator). Bytes of an unknown character set, and of
// UTF-8 and US-ASCII, are copied as they are. Returns the bytes written; a
// character that does not fit ends the output.
int32_t convertToUtf8(const char* charset, const char* in, int32_t count, char* out, int32_t capacity);

} // namespace zem
