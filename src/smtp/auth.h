// Digest responses shared by SMTP authentication and the POP3 login.
#pragma once
#include <cstdint>

#include "frame/channel.h"

namespace zem {

// apopText = userName, a blank and the 32 lower-case hex digits of digest.
void formatDigestResponse(ChannelContext* ctx, const uint8_t digest[16]);

// HMAC-MD5 of the challenge (up to its first CR) keyed with authPassword,
// formatted into apopText.
void computeCramResponse(ChannelContext* ctx, const char* challenge);

} // namespace zem
