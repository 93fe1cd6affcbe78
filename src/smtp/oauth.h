// The SMTP states of STARTTLS (172, 173) and of the OAuth 2.0 login (174 to
// 176); the SASL pieces they share with POP3 are in shared/sasl.h.
#pragma once
#include <cstdint>

#include "frame/channel.h"
#include "shared/sasl.h"

namespace zem {

int32_t state172StartTls(ChannelContext* ctx, uint32_t now);
int32_t state173StartTlsReply(ChannelContext* ctx, uint32_t now);
int32_t state174OAuth(ChannelContext* ctx, uint32_t now);
int32_t state175OAuthReply(ChannelContext* ctx, uint32_t now);
int32_t state176OAuthVerdict(ChannelContext* ctx, uint32_t now);

} // namespace zem
