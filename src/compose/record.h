// Composition's part of the channel record (frame/channel.h holds it).
// This header is a leaf: it includes nothing above the platform.
#pragma once
#include <cstdint>

#include "platform/platform.h"

namespace zem {

// Composition of the message being sent: its texts (memory blocks, tag in
// brackets), boundaries, charset and the body reader.
struct Composition {
    char* subject;   // [4]
    char* extraHeaders;   // [7]
    char* messageText;   // [5]
    char* attachmentList;   // [6]
    char* nextAttachment;
    char* alternateText;   // [9]
    char bodyBuffer[2050];
    char charsetName[42];   // the charset of non-ASCII text (empty for "UTF-8")
    char mixedBoundary[40], alternativeBoundary[40];
    // 8-bit bytes, lines over 998 octets; the last body line ended at a line
    // break; pendingByte is valid; the part before the next delimiter was an attachment
    uint8_t body8Bit, bodyLongLines, bodyEndedWithBreak, pendingHeld, afterAttachment;
    uint8_t pendingByte, partIsInline;
    int32_t bodyReadPos, bodyReadEnd, bodySourceDone, bodyFromText;
    int32_t contentIdCount;
};

} // namespace zem
