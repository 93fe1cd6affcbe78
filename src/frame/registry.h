// The memory block registry: every heap block a channel keeps, named by
// channel and tag, with a guard byte before and after its user area.
#pragma once
#include <cstdint>

namespace zem {

// tags of a channel's blocks
enum BlockTag : int32_t {
    tagContext = 0, tagToList = 1, tagCcList = 2, tagBccList = 3, tagSubject = 4,
    tagMessageText = 5, tagAttachments = 6, tagExtraHeaders = 7, tagRetrieved = 8, tagAlternate = 9,
};

// internal result codes of the slot operations (they appear only in log lines)
constexpr int32_t blockBadId = -100;
constexpr int32_t blockAllocFailed = -102;
constexpr int32_t blockInUseAlready = -103;
constexpr int32_t blockNotInUse = -104;
constexpr int32_t blockIdMismatch = -105;
constexpr int32_t blockGuardDamaged = -106;

constexpr uint8_t guardFront = 'U';
constexpr uint8_t guardBack = 'z';

void resetRegistry();
int32_t allocateBlock(uint16_t id, int32_t size);
void* blockData(uint16_t id);
int32_t blockInUse(uint16_t id);
int32_t blockSize(uint16_t id);
int32_t checkBlockGuards(uint16_t id);
int32_t releaseBlock(uint16_t id);

void* allocateMemory(int32_t channel, int32_t tag, int32_t size);
void freeMemory(int32_t channel, int32_t firstTag, int32_t lastTag);
char* allocAndCopy(int32_t channel, int32_t tag, const char* text);
void logMemoryError(const char* message, int32_t channel, int32_t tag, int32_t code);
// Reports every damaged block through the platform's alert.
void checkAllBlocks(const char* callerName);

} // namespace zem
