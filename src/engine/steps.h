// The two halves of most protocol states: send a command and arm the wait
// for its answer; read the answer once it has arrived.
#pragma once
#include <cstdint>

#include "frame/channel.h"

namespace zem {

// Sends commandBuffer as a line. A failed send ends the run with
// failCode (and the socket code). Otherwise the next step waits
// stepInterval + pause (unless pace is false), the answer must come within
// replyTimeout, and the state after this one is next.
int32_t sendAndAwait(ChannelContext* ctx, uint32_t now, int32_t failCode, int32_t next, uint32_t pause = 0,
                     bool pace = true);

// An SMTP reply or a POP3 status line, once data is there: 1 read, 0 not
// yet (the state runs again), negative: the reader's failure code.
int32_t smtpReplyArrived(ChannelContext* ctx);
int32_t pop3StatusArrived(ChannelContext* ctx);

} // namespace zem
