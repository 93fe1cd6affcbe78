// Picking header lines and numbered lines out of a retrieved message.
#pragma once
#include <cstdint>

namespace zem {

// Copies the line at source into buffer (size bytes, terminator included):
// up to and with its LF, or up to the end of the text, and terminates it.
// Returns the characters copied, the LF included. A line that does not fit
// into size - 1 characters gives 0 and an empty buffer; a size of 1 or less
// copies nothing and gives 0.
int32_t copyLine(const char* source, char* buffer, int32_t size);

} // namespace zem
