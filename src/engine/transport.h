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

// readiness of the channel's socket: 1 ready, 0 not (or no socket); bytes
// waiting inside the TLS session make it readable
int32_t socketReady(ChannelContext* ctx, plat::Ready kind);
bool waitWritable(ChannelContext* ctx, uint32_t ms);
bool waitReadable(ChannelContext* ctx, uint32_t ms);
// waits up to ms for bytes beyond those the ring holds (false at once when
// the socket is gone); on a step-by-step channel these waits take no time
bool waitForMore(ChannelContext* ctx, uint32_t ms);
inline int32_t ringHeld(const ChannelContext* ctx) { return (ctx->io.ringWrite + ringSize - ctx->io.ringRead) % ringSize; }

// sending: a negative result is the negated socket error. The lines a
// state of the message sends (collectsLines) are collected in the channel's
// send buffer; flushSend writes what it holds (the driver does after every
// step that leaves those states, and when it is full).
bool collectsLines(int32_t state);
bool sendRoomForALine(const ChannelContext* ctx);
int32_t flushSend(ChannelContext* ctx);
int32_t sendBytes(ChannelContext* ctx, const char* bytes, int32_t length);
int32_t sendText(ChannelContext* ctx, const char* text);
// sends the text of commandBuffer-like storage with CR LF appended
int32_t sendLine(ChannelContext* ctx, char* text);

// receiving
int32_t fillAndPeek(ChannelContext* ctx, char* buffer, int32_t size);
int32_t consume(ChannelContext* ctx, char* buffer, int32_t count);
int32_t readLine(ChannelContext* ctx, char* buffer, int32_t size);
int32_t readLineWithWait(ChannelContext* ctx, char* buffer, int32_t size, uint32_t firstWait, uint32_t nextWait);
// Reads what the socket has into the free part of the ring, without
// waiting: the bytes added, 0 none, -1 when the connection is gone.
int32_t fillRing(ChannelContext* ctx);
// the byte at offset in the ring, -1 beyond what it holds
int32_t ringByte(const ChannelContext* ctx, int32_t offset);
// the end (offset after its LF) of the first line end among the ring's
// bytes from..max-1, 0 when there is none (or, with stopAtNul, when a NUL
// comes before it: in a server's reply a NUL counts as no line end)
int32_t ringLineEnd(const ChannelContext* ctx, int32_t from, int32_t max, bool stopAtNul = false);
// What of the next line can be taken now, after topping the ring up: the
// line with its LF; max bytes of a longer one; the last bytes before the
// connection closed; 0 when the line is not whole yet; -1 when the
// connection is gone and nothing is left.
int32_t lineReady(ChannelContext* ctx, int32_t max, bool stopAtNul = false);

// server replies: 1 complete, 0 not yet (the state runs again), negative:
// the failure code
int32_t readReplyLines(ChannelContext* ctx);
int32_t readPop3Status(ChannelContext* ctx);

} // namespace zem
