// The TLS handshake as steps of the state machine: 107 sets the session up,
// 108 runs the handshake a round at a time. Both protocols enter at 107,
// right after the connect (implicit TLS) or after the server agreed to
// STARTTLS/STLS; tlsAfterState names the state that follows.
#pragma once
#include <cstdint>

#include "frame/channel.h"

namespace zem {

int32_t state107TlsStart(ChannelContext* ctx, uint32_t now);
int32_t state108TlsHandshake(ChannelContext* ctx, uint32_t now);

// After the server's yes to STARTTLS or STLS: the handshake, then after.
int32_t beginTlsUpgrade(ChannelContext* ctx, int32_t after);

} // namespace zem
