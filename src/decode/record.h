// The retrieval's part of the channel record (frame/channel.h holds it).
// This header is a leaf: it includes nothing above the platform.
#pragma once
#include <cstdint>

#include "platform/platform.h"

namespace zem {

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

// Retrieval and MIME decoding: the saved message's and parts' files, the
// retrieval mode and the streaming parser.
struct Retrieval {
    char mailFileName[130];
    char mailDirectory[130];
    char attachDirectory[130];
    char attachFileName[130];
    char mailFilePath[130];
    char attachFilePath[130];
    char savedAttachments[1026];
    plat::FileHandle messageFileHandle;
    int32_t decodeState;   // the retrieval mode, then the parser's state (DecodeState)
    int32_t attachmentsSaved, attachmentSerial;
    MimeState mime;
};

} // namespace zem
