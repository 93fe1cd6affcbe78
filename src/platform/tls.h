// TLS over a connected socket, behind the platform layer. A session belongs
// to one channel; the socket stays the channel's and is closed by it.
#pragma once
#include <cstdint>

#include "platform.h"

namespace zem::plat {

struct TlsSession;

// results of tlsStart and tlsHandshake
constexpr int32_t tlsDone = 1;
constexpr int32_t tlsWantRead = 2;
constexpr int32_t tlsWantWrite = 3;
// failures: why the session could not be set up or verified
constexpr int32_t tlsFailHandshake = -1;   // protocol error, peer closed, bad settings
constexpr int32_t tlsFailUntrusted = -2;   // self-signed or unknown issuer, broken chain
constexpr int32_t tlsFailExpired = -3;     // expired or not yet valid
constexpr int32_t tlsFailName = -4;        // host name or address not in the certificate
constexpr int32_t tlsFailUnavailable = -5; // this build has no TLS

struct TlsSettings {
    const char* hostName;   // the name (or dotted quad) checked against the certificate
    const char* caPath;     // a CA file or hashed directory; empty: the system's trust store
    bool verify;            // false: no checks at all (testing only)
};

// A client session on s, which this call makes non-blocking. Null with
// code and detail (a NUL-terminated reason, at most detailSize bytes) set
// when it cannot be made.
TlsSession* tlsOpen(Socket s, const TlsSettings& settings, int32_t& code, char* detail, int32_t detailSize);
// One round of the handshake: tlsDone, tlsWantRead, tlsWantWrite or a failure.
int32_t tlsHandshake(TlsSession* session, char* detail, int32_t detailSize);
// "TLSv1.3 TLS_AES_256_GCM_SHA384" after the handshake
void tlsDescribe(TlsSession* session, char* buffer, int32_t size);
// all bytes sent (waiting at most ms in all while the socket is full), or a
// negated WinSock error
int32_t tlsSend(TlsSession* session, const void* data, int32_t length, uint32_t ms);
// bytes received, 0 at the end of the stream, -10035 when none are there
// yet, another negated error when the session failed
int32_t tlsRecv(TlsSession* session, void* data, int32_t length);
// decrypted bytes held by the session, read without touching the socket
int32_t tlsPending(TlsSession* session);
// sends the closing alert if the socket takes it at once, frees the session
void tlsClose(TlsSession* session);

} // namespace zem::plat
