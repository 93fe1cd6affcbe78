// SMTP's part of the channel record (frame/channel.h holds it).
// This header is a leaf: it includes nothing above the platform.
#pragma once
#include <cstdint>

#include "platform/platform.h"

namespace zem {

// The SMTP send job: the envelope's recipients (memory blocks of the
// channel, tag in brackets), VRFY's result, the raw command.
struct SendJob {
    char* nextRecipient;
    char* toList;   // [1]
    char* ccList;   // [2]
    char* bccList;   // [3]
    char* recipientCursor;
    char* recipientList;
    char currentRecipient[34];
    int32_t ccDone, bccDone;
    int32_t verifyResult;
    char rawCommand[34];
};

} // namespace zem
