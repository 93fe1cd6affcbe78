// POP3 over TLS and with OAuth 2.0: STLS (322, 323) and AUTH XOAUTH2 or
// OAUTHBEARER in the framing of RFC 5034 (324 to 326).
#pragma once
#include <cstdint>

#include "frame/channel.h"

namespace zem {

// The login state after the greeting (or after STLS): OAuth, APOP or USER.
int32_t pop3LoginState(const ChannelContext* ctx);

int32_t state322Stls(ChannelContext* ctx, uint32_t now);
int32_t state323StlsReply(ChannelContext* ctx, uint32_t now);
int32_t state324OAuth(ChannelContext* ctx, uint32_t now);
int32_t state325OAuthReply(ChannelContext* ctx, uint32_t now);
int32_t state326OAuthVerdict(ChannelContext* ctx, uint32_t now);

} // namespace zem
