// Calls in flight: every exported call that works on a channel is counted
// while it runs, so that zemRelease waits for it to leave before freeing
// what it uses, and zemAbort from another thread can cancel it.
#pragma once
#include <cstdint>

#include "channel.h"

namespace zem {

class ChannelCall {
public:
    // check: 0, -71 (not attached, or being released) or -73 (bad number)
    explicit ChannelCall(int32_t channel);
    ~ChannelCall();
    ChannelCall(const ChannelCall&) = delete;
    ChannelCall& operator=(const ChannelCall&) = delete;

    // another call on the same channel is in flight on some other thread
    bool othersInFlight() const;

    int32_t check;
    ChannelContext* ctx;

private:
    int32_t slot_;
};

// The call in flight on the channel is to fail at its next step (a blocked
// wait ends within one poll slice).
void requestAbort(int32_t channel);
// true once when an abort was requested (the request is taken)
bool takeAbortRequest(int32_t channel);
// true while an abort is requested or the library is being released
bool abortPending(int32_t channel);

} // namespace zem
