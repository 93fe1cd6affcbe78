// The memory block registry: slots, guards, and the channel operations.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "frame/channel.h"
#include "frame/registry.h"
#include "test_util.h"
#include "zem32.h"

namespace {

using namespace zem;

// Fixture with its own library attachment and a log file in a temporary directory. openLog asserts
// a positive handle so that a test stops if the log cannot be opened.
struct Registry : ::testing::Test {
    zemtest::Attached lib{4};
    zemtest::TempDir dir;
    std::string logPath = dir.file("log.txt");
    void openLog(int channel) { ASSERT_GT(zemStringParam(channel, ZEM_LOG_FILE, logPath.c_str()), 0); }
    std::string log() { return zemtest::readFile(logPath); }
};

TEST_F(Registry, SlotOperationsReportTheirCodes)
{
    // Block ids are channel*10 + tag, so 1280 is one past the last slot. Every operation on it
    // returns blockBadId, and blockData returns null.
    EXPECT_EQ(allocateBlock(1280, 4), blockBadId);
    EXPECT_EQ(blockInUse(1280), blockBadId);
    EXPECT_EQ(blockSize(65535), blockBadId);
    EXPECT_EQ(checkBlockGuards(1280), blockBadId);
    EXPECT_EQ(releaseBlock(1280), blockBadId);
    EXPECT_EQ(blockData(1280), nullptr);

    // the last slot is channel 127, tag 9
    EXPECT_EQ(allocateBlock(1279, 8), 1279);
    // Allocating a slot that is in use returns blockInUseAlready and keeps the existing 8-byte
    // block.
    EXPECT_EQ(allocateBlock(1279, 8), blockInUseAlready);
    EXPECT_EQ(blockSize(1279), 8);
    EXPECT_EQ(checkBlockGuards(1279), 1);
    auto* p = static_cast<uint8_t*>(blockData(1279));
    ASSERT_NE(p, nullptr);
    // A 'U' byte sits just before the data and a 'z' byte just after its last byte.
    // checkBlockGuards returns 1 while both are intact.
    EXPECT_EQ(p[-1], 'U');
    EXPECT_EQ(p[8], 'z');
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(p[i], 0) << "zero-filled";
    // Release returns 1 once. After that, release, size and guard check all report blockNotInUse.
    EXPECT_EQ(releaseBlock(1279), 1);
    EXPECT_EQ(releaseBlock(1279), blockNotInUse);
    EXPECT_EQ(blockSize(1279), blockNotInUse);
    EXPECT_EQ(checkBlockGuards(1279), blockNotInUse);
    EXPECT_EQ(blockData(1279), nullptr);
}

TEST_F(Registry, AllocAndCopyReplacesTheBlockOfItsTag)
{
    char* a = allocAndCopy(2, 4, "first");
    ASSERT_NE(a, nullptr);
    EXPECT_STREQ(a, "first");
    EXPECT_EQ(blockSize(24), 7) << "text length + 2";
    // The same channel and tag reuse slot 24. The new block replaces the old one: "second text" is
    // 11 characters, so the size is 13, and blockData returns the new pointer.
    char* b = allocAndCopy(2, 4, "second text");
    ASSERT_NE(b, nullptr);
    EXPECT_STREQ(b, "second text");
    EXPECT_EQ(blockSize(24), 13);
    EXPECT_EQ(blockData(24), b);
}

TEST_F(Registry, AllocAndCopyRefusesAnEmptyText)
{
    openLog(2);
    // Both an empty text and a null pointer return null, and the refusal is written to the
    // channel's log.
    EXPECT_EQ(allocAndCopy(2, 4, ""), nullptr);
    EXPECT_EQ(allocAndCopy(2, 4, nullptr), nullptr);
    EXPECT_NE(log().find("AllocAndCopy Error 1: Chan=2, Index=4, Code=0\r\n"), std::string::npos) << log();
}

TEST_F(Registry, FreeMemoryStopsAtADamagedBlock)
{
    openLog(2);
    for (int tag = 1; tag <= 9; ++tag)
        ASSERT_NE(allocateMemory(2, tag, 10), nullptr);
    auto* p = static_cast<uint8_t*>(blockData(24));
    p[10] = 'X';   // byte 11 of the block: the trailing guard
    // freeMemory walks the tags from 1 to 9 in order and stops at the first block whose guard is
    // damaged, logging code -106 for it.
    freeMemory(2, 1, 9);
    EXPECT_NE(log().find("FreeMemory Error: Chan=2, Index=4, Code=-106\r\n"), std::string::npos) << log();
    for (int tag = 1; tag <= 3; ++tag)
        EXPECT_EQ(blockInUse(static_cast<uint16_t>(20 + tag)), 0) << "tags before the damage are freed";
    for (int tag = 4; tag <= 9; ++tag)
        EXPECT_EQ(blockInUse(static_cast<uint16_t>(20 + tag)), 1) << "the damaged block and later tags stay";

    // the memory check reports the damaged block through the alert
    testing::internal::CaptureStderr();
    // checkAllBlocks reports on stderr, naming the label it was given together with the block id
    // and code.
    checkAllBlocks("zemDebug");
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "Info: Memory Corrupted (zemDebug): ID=24 Err=-106\n");
    p[10] = 'z';   // repaired, so the fixture can release it
}

TEST_F(Registry, FreeMemoryOnAChannelWithoutBlocksIsQuiet)
{
    openLog(3);
    std::string before = log();
    // With no blocks on the channel, nothing is written to the log.
    freeMemory(3, 1, 9);
    EXPECT_EQ(log(), before);
}

TEST_F(Registry, FreeingATextClearsThePointersToIt)
{
    ChannelContext* c = channelFor(1);
    c->send.toList = allocAndCopy(1, tagToList, "<a@b.c>,<d@e.f>");
    // The cursor points 8 bytes into the list, so freeing the list must clear both pointers.
    c->send.recipientCursor = c->send.toList + 8;
    c->compose.alternateText = allocAndCopy(1, tagAlternate, "alt");
    freeMemory(1, 1, 9);
    EXPECT_EQ(c->send.toList, nullptr);
    EXPECT_EQ(c->send.recipientCursor, nullptr);
    EXPECT_EQ(c->compose.alternateText, nullptr);
    // and a new alternate text can be set afterwards
    EXPECT_EQ(zemStringParam(1, ZEM_ALTERNATE_TEXT, "again"), 5);
}

} // namespace
