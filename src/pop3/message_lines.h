// Reading a retrieved message line by line.
#pragma once
#include <cstdint>

#include "frame/channel.h"

namespace zem {

// One line, or the part of it that has arrived, into buffer (size bytes with
// the terminator), at most size - 1 bytes. Waits up to firstWait for its
// first byte and up to nextWait for each further piece of the same line.
// Returns its length (the buffer is then terminated), 0 when nothing came
// within firstWait, -1 when the connection closed before any of it came,
// another negative code on failure. A NUL is an ordinary byte here: it never
// hides the end of the line, so a line with a NUL in it stays one line.
int32_t readLinePiece(ChannelContext* ctx, char* buffer, int32_t size, uint32_t firstWait, uint32_t nextWait);

} // namespace zem
