// The byte layer under the state machine: addresses, connect, readiness,
// sending lines, the receive ring and line assembly, closing.
#pragma once
#include <cstdint>

#include "frame/channel.h"

namespace zem {

// address routines
bool isDottedQuad(const char* text);
uint32_t parseDottedQuad(const char* text);
int32_t formatDottedQuad(uint32_t address, char* buffer, int32_t size);
int32_t getLocalHostName(char* buffer, int32_t size);

// connection
int32_t resolveServer(ChannelContext* ctx);
int32_t connectServer(ChannelContext* ctx, uint32_t address, uint16_t port);
int32_t closeChannelSocket(ChannelContext* ctx);
bool socketOpen(const ChannelContext* ctx);
// ends the channel's TLS session, if any (the socket stays open)
void endTls(ChannelContext* ctx);
// the TLS session holds decrypted bytes not yet read
bool tlsDataWaiting(ChannelContext* ctx);

// readiness: kind 1 readable, 2 writable, 3 exception; -5 for any other kind
int32_t socketReady(ChannelContext* ctx, int32_t kind);
bool waitWritable(ChannelContext* ctx, uint32_t ms);
bool waitReadable(ChannelContext* ctx, uint32_t ms);
inline int32_t ringHeld(const ChannelContext* ctx) { return (ctx->ringWrite + ringSize - ctx->ringRead) % ringSize; }

// sending: a negative result is the negated socket error
int32_t sendBytes(ChannelContext* ctx, const char* bytes, int32_t length);
int32_t sendText(ChannelContext* ctx, const char* text);
// sends the text of commandBuffer-like storage with CR LF appended
int32_t sendLine(ChannelContext* ctx, char* text);

// receiving
int32_t fillAndPeek(ChannelContext* ctx, char* buffer, int32_t size);
int32_t consume(ChannelContext* ctx, char* buffer, int32_t count);
int32_t readLine(ChannelContext* ctx, char* buffer, int32_t size);
int32_t readLineWithWait(ChannelContext* ctx, char* buffer, int32_t size, uint32_t firstWait, uint32_t nextWait);

// server replies
int32_t readReplyLines(ChannelContext* ctx);
int32_t readPop3Status(ChannelContext* ctx);

} // namespace zem
