// The engine's parts of the channel record (frame/channel.h holds them).
// This header is a leaf: it includes nothing above the platform.
#pragma once
#include <cstdint>

#include "platform/platform.h"

namespace zem::plat {
struct TlsSession;
}

namespace zem {

constexpr int ringSize = 65536;                          // holds at most 65,535 bytes

// The protocol of a channel's connection, set by its connect, none after
// zemClose.
enum ProtocolKind : uint8_t { protocolNone = 0, protocolSmtp = 'S', protocolPop3 = 'P' };

// The connection and its I/O: socket, reply and command lines, the receive
// ring and the send buffer.
struct Connection {
    uint32_t serverAddress;   // host byte order
    plat::Socket socket;
    uint16_t port;   // the port of the connection
    ProtocolKind protocolKind;
    uint8_t waitingWritable;   // the next step waits for a socket that can take its line
    int32_t lastSocketError;
    int32_t replyCode;
    char lastReplyLine[130];
    char commandBuffer[2050];
    char responseBuffer[2050];
    // a reply gathered across steps: bytes of responseBuffer used, lines read
    int32_t replyUsed, replyLines;
    uint8_t replyRefused, replyMidLine;   // its first line refused, a line read only in part
    uint32_t bytesMoved;   // bytes moved (sent, received, taken), to tell a step that made progress
    int32_t ringRead, ringWrite;
    char receiveRing[ringSize];
    int32_t sendUsed;   // the message's lines collected for one large send
    char sendBuffer[16384];
};

// The run and its timing: the state machine's numbers, pacing and deadline,
// the files a run has open, the counters of zemStatistics.
struct Run {
    int32_t prevState, state, nextState, afterConnectState;
    uint32_t notBefore;
    uint32_t deadline;
    int32_t stepCount;
    // a close that ends the connection's texts; the last step made progress
    uint8_t closing, stepProgressed;
    plat::FileHandle fileHandle;   // the attachment being sent, or the part being saved
    plat::FileHandle logHandle;
    // sending: body and attachment bytes read, body line and base64 bytes sent;
    // retrieving: bytes received, bytes decoded, raw bytes written
    uint32_t bodyBytesRead, attachBytesRead, bodyBytesSent, attachBytesSent;
};

// TLS and OAuth 2.0. tls is set from the start of the handshake until the
// socket closes; every read and write goes through it meanwhile.
struct Security {
    int32_t tlsMode;   // 0 plaintext, 1 STARTTLS/STLS required, 2 implicit
    uint8_t tlsNoVerify;   // 1: certificates are not checked (testing only)
    uint8_t oauthResponseSent;   // POP3: the initial response went on its own line
    int32_t oauthMechanism;   // 0 choose, 1 XOAUTH2, 2 OAUTHBEARER
    int32_t oauthChosen;   // the mechanism of the running login, 1 or 2
    int32_t tlsAfterState;   // the state after the handshake
    plat::TlsSession* tls;   // from the start of the handshake until the socket closes
    char tlsCaPath[262];
    char tlsHostName[130];
    char tlsDetail[130];   // why the last TLS step failed
    char tlsDescription[66];   // protocol version and cipher
    char oauthToken[4098];
};

} // namespace zem
