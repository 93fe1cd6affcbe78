// The delimiter check of the From address and the recipient lists.
#pragma once
#include <cstdint>

#include "frame/channel.h"

namespace zem {

// -37 for an empty address, -41 (through the error exit) without '<',
// -43 without '>' at or after the '<', else 0. In list mode only the
// first entry of the list is examined.
int32_t checkAddressDelimiters(ChannelContext* ctx, const char* address, int listMode);

// True when the text holds a CR or LF: such a text could carry a second
// command onto the wire.
bool holdsLineEnd(const char* text);

} // namespace zem
