// The channel record, the channel table and the process-wide settings.
#pragma once
#include <cstdint>

#include "../platform/platform.h"

namespace zem::plat {
struct TlsSession;
}

namespace zem {

constexpr int maxChannels = 128;
constexpr int blockTags = 10;
constexpr int registrySlots = maxChannels * blockTags;   // 1,280
constexpr int ringSize = 65536;                          // holds at most 65,535 bytes
constexpr int replyArea = 1024;                          // replies use the first 1,024 bytes of responseBuffer
constexpr int maxFormatted = 1024;                       // formatted lines: 1,023 characters and the NUL

// ---- received-message decoding: the record of the streaming MIME parser ----
constexpr int mimeMaxDepth = 32;       // multipart levels followed; deeper ones are saved flat
constexpr int mimeBoundaryCap = 128;   // "--" and a boundary of at most 125 characters, NUL
constexpr int mimeFieldCap = 4096;     // one header field, its folded lines joined
constexpr int mimeOutCap = 4096;       // the write buffers of the message and attachment files

struct MimeState {
    // the open multipart levels, outermost first: "--" and the boundary;
    // digest levels give their parts the type message/rfc822 by default
    int32_t depth;
    uint8_t boundaryLength[mimeMaxDepth];
    uint8_t digest[mimeMaxDepth];
    uint8_t started[mimeMaxDepth];   // the level's first delimiter has come
    char boundary[mimeMaxDepth][mimeBoundaryCap];

    // the header block being read: the field so far, where its last line
    // begins in it, and whether that line is still open; in the preamble of
    // a level whose first delimiter has not come, the preamble so far
    char field[mimeFieldCap];
    int32_t fieldLength, lineStart, lineBytes;
    uint8_t topLevel, mimeVersionSeen, mimeHeaderSeen, firstLine, crHeld, fieldCut;
    uint8_t lineKind;   // the line so far: 0 may be a header, 1 is one, 2 is none
    uint8_t fieldStreaming;   // a header of the message that goes to the file as it comes

    // the part whose headers are read, then whose body
    char type[64];
    char newBoundary[mimeBoundaryCap];
    char dispositionName[512];
    char typeName[512];
    uint8_t typeSeen, encodingSeen, dispositionSeen, encoding, attachment, bareInline, parentDigest;
    uint8_t sink;         // 1 the message file, 2 a file of its own, 3 both
    uint8_t eolPending;   // 1 LF, 2 CR LF: the last line end, held until the next line is not a delimiter
    uint8_t holding;      // the line's first bytes are held in head: it may be a delimiter
    int32_t headLength;
    char head[256];

    // decoders
    uint32_t b64Bits;
    uint8_t b64Count, b64Pads, b64Done;
    uint8_t qpState, qpHex, qpHeldLength;
    char qpHeld[64];

    // write buffers
    int32_t fileOutUsed, messageOutUsed;
    uint8_t messageLineOpen, messageWriteFailed;
    char fileOut[mimeOutCap];
    char messageOut[mimeOutCap];

    // the names saved from this message, each with its NUL
    int32_t usedNamesLength;
    char usedNames[2048];
};

// The protocol of a channel's connection, set by its connect, none after
// zemClose.
enum ProtocolKind : uint8_t { protocolNone = 0, protocolSmtp = 'S', protocolPop3 = 'P' };

// One channel. Capacities include the terminator and the spare bytes;
// text fields are written only through the bounded helpers of text.h.
struct ChannelContext {
    // identity and work texts
    int32_t channel;
    char scratchText[2050];
    char commandBuffer[2050];
    char responseBuffer[2050];
    char bodyBuffer[2050];
    char lastReplyLine[130];

    // connection settings and retrieval texts
    char serverName[130];
    char fromAddress[130];
    char replyToAddress[130];
    char userName[66];
    char password[66];
    char mailFileName[130];
    char mailDirectory[130];
    char attachDirectory[130];
    char attachFileName[130];
    char mailFilePath[130];
    char attachFilePath[130];
    char savedAttachments[1026];
    char rawCommand[34];
    char currentRecipient[34];
    char authPassword[66];
    char apopText[132];

    // message parts: texts held as memory blocks of the channel (tag in brackets)
    char* nextRecipient;
    char* toList;          // [1]
    char* ccList;          // [2]
    char* bccList;         // [3]
    char* subject;         // [4]
    char* extraHeaders;    // [7]
    char* messageText;     // [5]
    char* attachmentList;  // [6]
    char* nextAttachment;
    char* recipientCursor;
    char* alternateText;   // [9]

    // connection and timing
    uint32_t serverAddress;   // host byte order
    plat::Socket socket;
    uint32_t notBefore;
    uint32_t deadline;
    int32_t stepCount;
    // sending: body and attachment bytes read, body line and base64 bytes
    // sent; retrieving: bytes received, bytes decoded, raw bytes written
    uint32_t bodyBytesRead, attachBytesRead, bodyBytesSent, attachBytesSent;
    int32_t bodyFromText, ccDone, bccDone;
    uint16_t port, smtpPort, pop3Port;
    int32_t replyCode;
    plat::FileHandle fileHandle;

    // state machine and log
    int32_t prevState, state, nextState, afterConnectState, lastSocketError;
    plat::FileHandle logHandle;

    // POP3 results, retrieval and options
    int32_t messageCount;
    ProtocolKind protocolKind;
    int32_t messageNumber, messageSize, topLineCount;
    plat::FileHandle messageFileHandle;
    char* userBuffer;
    int32_t userBufferSize, userBufferUsed;
    int32_t decodeState;
    int32_t verifyResult;
    int32_t attachmentsSaved, attachmentSerial;
    char* recipientList;
    uint8_t waitingWritable;
    int32_t blockingMode;
    int32_t numberSavedFiles, messageFormat;
    uint8_t pendingByte, imageContentTypes;
    int32_t bodyReadPos, bodyReadEnd, bodySourceDone;
    int32_t decodeAttachments;
    int32_t nonBlockingConnect;
    int32_t contentIdCount;
    uint8_t partIsInline, useEhlo, useApop;
    // retrieval: the last piece read did not end its line, so the next piece
    // continues it; the status line of the command has not been read yet
    uint8_t pieceContinues, statusPending;

    // receiving
    int32_t ringRead, ringWrite;
    char receiveRing[ringSize];

    // TLS and OAuth 2.0. tls is set from the start of the handshake until
    // the socket closes; every read and write goes through it meanwhile.
    int32_t tlsMode;             // 0 plaintext, 1 STARTTLS/STLS required, 2 implicit
    uint8_t tlsNoVerify;         // 1: certificates are not checked (testing only)
    uint8_t oauthResponseSent;   // POP3: the initial response went on its own line
    int32_t oauthMechanism;      // 0 choose, 1 XOAUTH2, 2 OAUTHBEARER
    int32_t oauthChosen;         // the mechanism of the running login, 1 or 2
    int32_t tlsAfterState;       // the state after the handshake
    plat::TlsSession* tls;
    char tlsCaPath[262];
    char tlsHostName[130];
    char tlsDetail[130];         // why the last TLS step failed
    char tlsDescription[66];     // protocol version and cipher
    char oauthToken[4098];

    // composition: the charset of non-ASCII text (empty for "UTF-8"); what
    // the look at the body found (8-bit bytes, lines over 998 octets); the
    // last body line ended at a line break; the byte held back by the body
    // reader is valid (it may be NUL); the part before the next delimiter
    // was an attachment; the two boundaries of the message being sent
    char charsetName[42];
    char mixedBoundary[40], alternativeBoundary[40];
    uint8_t body8Bit, bodyLongLines, bodyEndedWithBreak, pendingHeld, afterAttachment;
    // retrieval: the streaming MIME parser, and the first bytes of a line
    // that begins with a dot, held until the line shows whether it ends the
    // message
    MimeState mime;
    char dotHeld[4];
    int32_t dotHeldLength;

    // engine: a reply gathered across steps (bytes of responseBuffer used,
    // lines read, its first line refused, a line read only in part), a close
    // that ends the connection's texts when it finishes, whether the last
    // step made progress
    int32_t replyUsed, replyLines;
    uint8_t replyRefused, replyMidLine, closing, stepProgressed;
    // bytes moved on the connection (sent, received, taken), counted to tell
    // a step that made progress from one that waits
    uint32_t bytesMoved;
    // the message's lines collected for one large send
    int32_t sendUsed;
    char sendBuffer[16384];
};

struct ChannelSlot {
    ChannelContext* context;
};

// Process-wide timing and format settings; they survive zemRelease.
struct TimingTable {
    uint32_t stepInterval;     // 0
    uint32_t replyTimeout;     // 1
    uint32_t bodyStepDelay;    // 2
    uint32_t connectTimeout;   // 3
    uint32_t bodyTimeout;      // 4
    uint32_t pop3ReplyWait;    // 5
    uint32_t pollSleep;        // 6
    int32_t wrapMinColumn;     // 7
    int32_t maxLineLength;     // 8
    uint8_t cleanupOnRelease;  // 9
    uint8_t allow8Bit;         // 10
    uint8_t omitSavedNotes;    // 11
    uint8_t omitToHeader;      // 12
    uint8_t recipientSeparator;   // 13
    uint8_t attachmentSeparator;  // 14
    uint8_t attachNameSeparator;  // 15
    // the pause after a socket close and the pacing after the greeting and
    // login commands, both in ms
    uint32_t closePause;          // 31
    uint32_t loginPacing;         // 32
};

extern uint16_t attachedCount;
extern ChannelSlot channelTable[maxChannels];
extern TimingTable timing;
extern char boundarySeed[26];
extern char customContentType[66];
extern char customEncodingHeader[130];

// The record of an attached channel, or null when the number is not valid.
// The number is taken as an unsigned 16-bit value.
ChannelContext* channelFor(int32_t channel);

// -71 when not attached, -73 when the number is out of range, else 0.
int32_t checkChannel(int32_t channel);

} // namespace zem
