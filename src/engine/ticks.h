// Tick-count arithmetic. Times are compared by their signed difference, so
// pacing and deadlines keep working when the 32-bit counter wraps.
#pragma once
#include <cstdint>

#include "platform/platform.h"

namespace zem {

// true when tick a comes before tick b
inline bool tickBefore(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) < 0; }

// now + ms as a moment; 0 means "no moment", so a sum of 0 is moved to 1
inline uint32_t tickAfter(uint32_t now, uint32_t ms)
{
    uint32_t t = now + ms;
    return t == 0 ? 1 : t;
}

// A moment counted from the tick count of this instant, not from the start
// of the driver call: for a step that has just waited inside itself.
inline uint32_t tickAfterNow(uint32_t ms) { return tickAfter(plat::tickCount(), ms); }

} // namespace zem
