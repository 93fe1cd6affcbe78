/*
 * Keeps a fixed table of heap blocks where each slot number is channel * blockTags + tag, giving
 * every channel one slot per tag. allocateBlock puts a guard byte before and after the caller's
 * area, blockData hands out the area after the front guard, checkBlockGuards verifies both bytes,
 * and releaseBlock frees the block after clearing the channel record's pointers into it. The slot
 * routines take no lock themselves; the channel-level routines and checkAllBlocks hold the library
 * lock around them.
 */
#include "registry.h"

#include <cstring>

#include "channel.h"
#include "log.h"
#include "text.h"

namespace zem {

namespace {

struct MemoryBlockSlot {
    uint8_t* data;     // the platform block; the user area starts one byte after it
    int32_t size;      // the size the caller asked for
    void* handle;      // null = free
    int16_t id;        // the slot's own number
};

MemoryBlockSlot registry[registrySlots];
constexpr size_t userAreaAlign = 16;

// The registry is shared by every channel: its routines run under the
// library lock (which the thread holding it may enter again).
struct LockHold {
    LockHold() { plat::lockEnter(); }
    ~LockHold() { plat::lockLeave(); }
    LockHold(const LockHold&) = delete;
    LockHold& operator=(const LockHold&) = delete;
};

// resetRegistry sets each slot's id to its index; any slot where the two differ is refused with
// blockIdMismatch by every slot routine.
bool slotIdBad(uint16_t id) { return registry[id].id != static_cast<int16_t>(id); }

// A freed text leaves no pointer to it behind: every pointer of the
// channel's record that points into the block is cleared.
void forgetPointersInto(int32_t channel, const uint8_t* block, int32_t size)
{
    ChannelContext* ctx = channelTable[channel].context;
    if (ctx == nullptr || block == nullptr)
        return;
    // end is the end of the whole allocation from the front guard on: size bytes, both guards and
    // one spare byte, so size 10 clears pointers from block to block + 12.
    const uint8_t* end = block + size + 3;
    char** fields[] = {&ctx->send.nextRecipient, &ctx->send.toList,         &ctx->send.ccList,         &ctx->send.bccList,
                       &ctx->compose.subject,       &ctx->compose.extraHeaders,   &ctx->compose.messageText,    &ctx->compose.attachmentList,
                       &ctx->compose.nextAttachment, &ctx->send.recipientCursor, &ctx->compose.alternateText, &ctx->pop3.userBuffer,
                       &ctx->send.recipientList};
    for (char** f : fields) {
        auto* p = reinterpret_cast<const uint8_t*>(*f);
        if (p != nullptr && p >= block && p < end) {
            *f = nullptr;
            // Clearing the user buffer pointer also zeroes its size and used count.
            if (f == &ctx->pop3.userBuffer) {
                ctx->pop3.userBufferSize = 0;
                ctx->pop3.userBufferUsed = 0;
            }
        }
    }
}

} // namespace

void resetRegistry()
{
    for (int i = 0; i < registrySlots; ++i) {
        registry[i].data = nullptr;
        registry[i].size = 0;
        registry[i].handle = nullptr;
        registry[i].id = static_cast<int16_t>(i);
    }
}

int32_t allocateBlock(uint16_t id, int32_t size)
{
    if (id >= registrySlots)
        return blockBadId;
    if (slotIdBad(id))
        return blockIdMismatch;
    if (registry[id].handle != nullptr)
        return blockInUseAlready;
    if (size < 0)
        return blockAllocFailed;
    // the user area is kept aligned for any record: the front guard sits in
    // the last byte of an alignment gap
    auto* raw = static_cast<uint8_t*>(plat::allocZeroed(static_cast<size_t>(size) + 3 + userAreaAlign - 1));
    if (raw == nullptr)
        return blockAllocFailed;
    uint8_t* block = raw + userAreaAlign - 1;
    registry[id].handle = raw;
    registry[id].data = block;
    registry[id].size = size;
    block[0] = guardFront;
    block[size + 1] = guardBack;
    // Success returns the id itself, which is never negative, so callers test r < 0.
    return id;
}

void* blockData(uint16_t id)
{
    if (id >= registrySlots || slotIdBad(id) || registry[id].handle == nullptr || registry[id].data == nullptr)
        return nullptr;
    return registry[id].data + 1;
}

int32_t blockInUse(uint16_t id)
{
    if (id >= registrySlots)
        return blockBadId;
    if (slotIdBad(id))
        return blockIdMismatch;
    return registry[id].handle != nullptr ? 1 : 0;
}

int32_t blockSize(uint16_t id)
{
    if (id >= registrySlots)
        return blockBadId;
    if (slotIdBad(id))
        return blockIdMismatch;
    return registry[id].handle != nullptr ? registry[id].size : blockNotInUse;
}

int32_t checkBlockGuards(uint16_t id)
{
    if (id >= registrySlots)
        return blockBadId;
    if (slotIdBad(id))
        return blockIdMismatch;
    const MemoryBlockSlot& s = registry[id];
    // A block of size 0 is reported as not in use here.
    if (s.handle == nullptr || s.data == nullptr || s.size == 0)
        return blockNotInUse;
    return (s.data[0] == guardFront && s.data[s.size + 1] == guardBack) ? 1 : blockGuardDamaged;
}

int32_t releaseBlock(uint16_t id)
{
    if (id >= registrySlots)
        return blockBadId;
    if (slotIdBad(id))
        return blockIdMismatch;
    MemoryBlockSlot& s = registry[id];
    if (s.handle == nullptr)
        return blockNotInUse;
    // The context block (tag 0) is not scanned; every other tag's block clears its pointers in the
    // channel record before being freed.
    int32_t channel = id / blockTags;
    if (id % blockTags != tagContext)
        forgetPointersInto(channel, s.data, s.size);
    void* handle = s.handle;
    // Only the handle is cleared; data and size stay, but every reader checks the handle first.
    s.handle = nullptr;
    plat::freeBlock(handle);
    return 1;
}

void logMemoryError(const char* message, int32_t channel, int32_t tag, int32_t code)
{
    if (channel < 0 || channel >= maxChannels)
        return;
    ChannelContext* ctx = channelTable[channel].context;
    if (ctx == nullptr)
        return;
    logFormat(ctx, "%s: Chan=%d, Index=%d, Code=%d\r\n", message, channel, tag, code);
}

static bool badChannelTag(int32_t channel, int32_t tag)
{
    return channel < 0 || channel >= maxChannels || tag < 0 || tag >= blockTags;
}

void* allocateMemory(int32_t channel, int32_t tag, int32_t size)
{
    if (badChannelTag(channel, tag))
        return nullptr;
    LockHold hold;
    auto id = static_cast<uint16_t>(channel * blockTags + tag);
    int32_t r = allocateBlock(id, size);
    if (r < 0) {
        logMemoryError("AllocateMemory Error", channel, tag, r);
        return nullptr;
    }
    return blockData(id);
}

void freeMemory(int32_t channel, int32_t firstTag, int32_t lastTag)
{
    if (channel < 0 || channel >= maxChannels)
        return;
    LockHold hold;
    // firstTag is raised to 0 and the loop stops at the last tag, so freeMemory(c, 0, 100)
    // releases every block of channel c.
    for (int32_t tag = firstTag < 0 ? 0 : firstTag; tag <= lastTag && tag < blockTags; ++tag) {
        auto id = static_cast<uint16_t>(channel * blockTags + tag);
        int32_t r = checkBlockGuards(id);
        // A sound block is released and an unused one skipped; an id mismatch or damaged guard is
        // logged and ends the loop, leaving the later tags as they are.
        if (r >= 0) {
            releaseBlock(id);
        } else if (r == blockIdMismatch || r == blockGuardDamaged) {
            logMemoryError("FreeMemory Error", channel, tag, r);
            return;
        }
    }
}

char* allocAndCopy(int32_t channel, int32_t tag, const char* text)
{
    if (badChannelTag(channel, tag))
        return nullptr;
    size_t n = text == nullptr ? 0 : strlen(text);
    // A null or empty text is refused and logged, and any block already under the tag stays.
    if (n == 0) {
        logMemoryError("AllocAndCopy Error 1", channel, tag, 0);
        return nullptr;
    }
    // The cap keeps n + 2 within int32_t for the size passed to allocateBlock.
    if (n > 0x7FFFFFF0u) {
        logMemoryError("AllocAndCopy Error 2", channel, tag, blockAllocFailed);
        return nullptr;
    }
    auto id = static_cast<uint16_t>(channel * blockTags + tag);
    LockHold hold;
    // The old block goes first, which also clears channel-record pointers into it.
    if (blockInUse(id) != 0)
        releaseBlock(id);
    // The area is two bytes longer than the text: "abc" gets a 5-byte area, with its terminator at
    // index 3.
    int32_t r = allocateBlock(id, static_cast<int32_t>(n) + 2);
    if (r < 0) {
        logMemoryError("AllocAndCopy Error 2", channel, tag, r);
        return nullptr;
    }
    auto* p = static_cast<char*>(blockData(id));
    memcpy(p, text, n);
    p[n] = '\0';
    return p;
}

void checkAllBlocks(const char* callerName)
{
    LockHold hold;
    for (int i = 0; i < registrySlots; ++i) {
        if (registry[i].handle == nullptr)
            continue;
        int32_t r = checkBlockGuards(static_cast<uint16_t>(i));
        if (r == blockGuardDamaged) {
            char text[160];
            // A null callerName prints as an empty string; only damaged guards are reported, and
            // other errors pass silently.
            formatText(text, sizeof text, "Memory Corrupted (%s): ID=%d Err=%d", callerName ? callerName : "", i, r);
            plat::alert("Info", text);
        }
    }
}

} // namespace zem
