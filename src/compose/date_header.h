// The Date header line.
#pragma once
#include <cstddef>
#include <cstdint>

#include "platform/platform.h"

namespace zem {

// A signed offset of the form hours * 100 + minutes as a sign and four
// digits: 530 gives "+0530", -500 gives "-0500". out holds 6 bytes.
void formatZoneOffset(int32_t value, char out[6]);

// "Date: Mon, 3 Sep 2001 9:05:07 -0500" for the given local time, whose
// offset from UTC (daylight shift included) gives the zone. Returns the length.
int32_t formatDateLine(const plat::LocalTime& t, char* out, size_t capacity);

// The Date line for the current local time.
int32_t formatDateHeader(char* out, size_t capacity);

} // namespace zem
