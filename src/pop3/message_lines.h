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
// In step-by-step mode the waits take no time: a piece of a line whose rest
// has not come yet is left for the next call (0).
int32_t readLinePiece(ChannelContext* ctx, char* buffer, int32_t size, uint32_t firstWait, uint32_t nextWait);

// Whether the ring holds what a header folded onto its next line needs: the
// next line whole, every folded line after it whole, and the first byte of
// the line after them (or the ring is full, or the connection closed). A
// step-by-step retrieval takes a line only then, so the parser's joining of
// folded lines finds them without waiting.
bool foldLookaheadReady(ChannelContext* ctx);

} // namespace zem
