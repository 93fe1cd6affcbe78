// The error table: every return code and its fixed English text.
#pragma once
#include <cstdint>

namespace zem {

// The text of code, or null when the code is not in the table.
const char* errorTextOf(int32_t code);

// zemErrorText without the channel checks; ctx may be null (no reply appended).
struct ChannelContext;
int32_t errorTextInto(const ChannelContext* ctx, int32_t code, char* buffer, int32_t size);

} // namespace zem
