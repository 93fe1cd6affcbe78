// The channel record, the channel table and the process-wide settings.
#pragma once
#include <cstdint>

#include "../platform/platform.h"
#include "compose/record.h"
#include "decode/record.h"
#include "engine/record.h"
#include "pop3/record.h"
#include "smtp/record.h"

namespace zem {

constexpr int maxChannels = 128;
constexpr int blockTags = 10;
constexpr int registrySlots = maxChannels * blockTags;   // 1,280
constexpr int replyArea = 1024;                          // replies use the first 1,024 bytes of responseBuffer
constexpr int maxFormatted = 1024;                       // formatted lines: 1,023 characters and the NUL

// The channel's settings, set by the parameters and the connects.
struct Settings {
    char serverName[130];
    char fromAddress[130];
    char replyToAddress[130];
    char userName[66];
    char password[66];
    char authPassword[66];
    uint16_t smtpPort, pop3Port;
    uint8_t useEhlo, useApop, imageContentTypes;
    int32_t blockingMode, nonBlockingConnect;
    int32_t messageFormat, decodeAttachments, numberSavedFiles;
};

// One channel, its parts by concern, each declared by the subsystem that
// owns it. Capacities include the terminator and the spare bytes; text
// fields are written only through the bounded helpers of text.h.
struct ChannelContext {
    int32_t channel;
    char scratchText[2050];
    Settings settings;
    Connection io;            // engine/record.h
    Run run;                  // engine/record.h
    Security security;        // engine/record.h
    SendJob send;             // smtp/record.h
    Composition compose;      // compose/record.h
    Pop3Session pop3;         // pop3/record.h
    Retrieval retrieval;      // decode/record.h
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
