// POP3's part of the channel record (frame/channel.h holds it).
// This header is a leaf: it includes nothing above the platform.
#pragma once
#include <cstdint>

#include "platform/platform.h"

namespace zem {

// The POP3 session: mailbox answers, TOP's buffer, APOP, the retrieval's
// line pieces.
struct Pop3Session {
    int32_t messageCount;
    int32_t messageNumber, messageSize, topLineCount;
    char* userBuffer;
    int32_t userBufferSize, userBufferUsed;
    char apopText[132];
    // the last piece read did not end its line; the command's status line is not read yet
    uint8_t pieceContinues, statusPending;
    char dotHeld[4];   // the first bytes of a line that begins with a dot
    int32_t dotHeldLength;
};

} // namespace zem
