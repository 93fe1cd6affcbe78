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

// The wait of a state for its reply: 1 read, 0 not yet (the state returns 0
// and runs again), or the reader's failure code after failStep has ended the
// run with it (the state returns it). A state that reads with
//     int32_t r = awaitSmtpReply(ctx);
//     if (r <= 0)
//         return r;
// goes on only with a reply in responseBuffer.
int32_t awaitSmtpReply(ChannelContext* ctx);
int32_t awaitPop3Status(ChannelContext* ctx);

} // namespace zem
