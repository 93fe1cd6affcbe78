// zemStatistics and zemDebug.
#include <gtest/gtest.h>

#include <cstring>
#include <regex>
#include <string>

#include "compose/date_header.h"
#include "frame/registry.h"
#include "frame/text.h"
#include "smtp_fixture.h"

namespace {

using namespace zemtest;

using Diagnostics = WireTest;

// Code 12 sums bodyBytesRead and attachBytesRead (10 + 11 = 21) and code 15 sums the two sent
// counts (13 + 14 = 27). Every code with no field behind it, including 99 and -2, answers -1.
TEST_F(Diagnostics, StatisticsByCode)
{
    zem::ChannelContext* c = ch(1);
    c->run.stepCount = 7;
    c->io.replyCode = 250;
    c->io.lastSocketError = -10061;
    c->run.bodyBytesRead = 10;
    c->run.attachBytesRead = 11;
    c->run.bodyBytesSent = 13;
    c->run.attachBytesSent = 14;
    c->pop3.messageCount = 17;
    c->pop3.messageSize = 18;
    c->pop3.userBufferUsed = 19;
    c->retrieval.attachmentsSaved = 22;
    c->send.verifyResult = 1;
    struct Case {
        int32_t code;
        int32_t value;
    } cases[] = {
        {2, 7}, {3, 250}, {4, -10061}, {10, 10}, {11, 11}, {12, 21}, {13, 13}, {14, 14}, {15, 27},
        {16, 834}, {17, 17}, {18, 18}, {19, 19}, {20, 0}, {22, 22}, {24, 1}, {26, 15}, {27, -1},
        {0, -1}, {1, -1}, {5, -1}, {6, -1}, {7, -1}, {8, -1}, {9, -1}, {21, -1}, {23, -1}, {25, -1},
        {28, -1}, {99, -1}, {-2, -1},
    };
    for (const auto& k : cases)
        EXPECT_EQ(zemStatistics(1, k.code), k.value) << "code " << k.code;
    // A channel number the fixture does not accept answers -73. Once zemRelease has detached the
    // library, even channel 0 answers -71.
    EXPECT_EQ(zemStatistics(4, 16), -73);
    zemRelease();
    EXPECT_EQ(zemStatistics(0, 16), -71);
}

TEST_F(Diagnostics, DebugTextsByCode)
{
    zem::ChannelContext* c = ch(2);
    zem::setField(c->retrieval.savedAttachments, "a.pdf,b.png");
    zem::setField(c->send.currentRecipient, "<ann@example.org>");
    zem::setField(c->io.lastReplyLine, "250 OK\r\n");
    c->io.serverAddress = 0x7F000001;
    char buf[200];
    // The return leaves out the two-byte line end (8 - 2 = 6, 3 - 2 = 1) while the buffer keeps
    // it. A bare line end answers 2, not 0.
    EXPECT_EQ(zemDebug(2, 23, buf, sizeof buf), 6);
    EXPECT_STREQ(buf, "250 OK\r\n") << "the CR LF stays in the buffer";
    zem::setField(c->io.lastReplyLine, "x\r\n");
    EXPECT_EQ(zemDebug(2, 23, buf, sizeof buf), 1);
    zem::setField(c->io.lastReplyLine, "\r\n");
    EXPECT_EQ(zemDebug(2, 23, buf, sizeof buf), 2) << "a length of 2 is kept";
    EXPECT_EQ(zemDebug(2, 25, buf, sizeof buf), 9);
    EXPECT_STREQ(buf, "127.0.0.1");
    EXPECT_EQ(zemDebug(2, 25, buf, 16), 0);
    EXPECT_EQ(zemDebug(2, 28, buf, sizeof buf), 0) << "no connection, no local address";
    EXPECT_EQ(zemDebug(2, 29, buf, sizeof buf), 11);
    EXPECT_STREQ(buf, "a.pdf,b.png");
    // A 6-byte buffer holds five characters and the terminator, so the answer is 5.
    EXPECT_EQ(zemDebug(2, 29, buf, 6), 5) << "cut to the buffer";
    EXPECT_STREQ(buf, "a.pdf");
    EXPECT_EQ(zemDebug(2, 30, buf, sizeof buf), 17);
    EXPECT_EQ(zemDebug(2, 40, buf, sizeof buf), -47) << "no TOP buffer";
    // An unknown code writes "?" and answers 0.
    EXPECT_EQ(zemDebug(2, 99, buf, 10), 0);
    EXPECT_STREQ(buf, "?");
    EXPECT_EQ(zemDebug(2, 23, nullptr, 0), 0);
    EXPECT_EQ(zemDebug(9, 23, buf, sizeof buf), -73);
    EXPECT_STREQ(buf, "") << "the buffer is emptied before the channel check";
}

// Code -12 on channel 0 writes the same text that formatDateHeader gives. Up to three tries are
// allowed because the clock's second can change between the two calls. A 10-byte buffer keeps the
// first nine characters.
TEST_F(Diagnostics, DateLineAgreesWithTheFormatter)
{
    char buf[100];
    char now[100];
    for (int attempt = 0; attempt < 3; ++attempt) {
        zem::formatDateHeader(now, sizeof now);
        EXPECT_EQ(zemDebug(0, -12, buf, sizeof buf), 0);
        if (strcmp(buf, now) == 0)
            break;   // the second changed between the two: try again
    }
    EXPECT_STREQ(buf, now);
    EXPECT_EQ(zemDebug(0, -12, buf, 10), 0);
    EXPECT_EQ(std::string(buf), std::string(now).substr(0, 9)) << "cut to the buffer";
}

// On a live connection, code 20 is non-zero, code 27 is at least 0, code 2 counts the steps taken
// and code 28 gives the local address. After zemAbort, code 20 falls to 0 and code 27 to -1.
TEST_F(Diagnostics, AfterARealConnection)
{
    greet().expect("RCPT TO:<x@y.z>").send("250 ok\r\n").expectClose();
    srv.start();
    ASSERT_EQ(connect(), 0);
    EXPECT_NE(zemStatistics(0, 20), 0) << "connected";
    EXPECT_GE(zemStatistics(0, 27), 0);
    EXPECT_GT(zemStatistics(0, 2), 0);
    char buf[64];
    EXPECT_EQ(zemDebug(0, 28, buf, sizeof buf), 9);
    EXPECT_STREQ(buf, "127.0.0.1");
    EXPECT_EQ(zemCommand(0, "RCPT TO:<x@y.z>"), 0);
    EXPECT_EQ(zemStatistics(0, 3), 250);
    EXPECT_EQ(zemDebug(0, 23, buf, sizeof buf), 6);
    zemAbort(0);
    EXPECT_EQ(zemStatistics(0, 20), 0);
    EXPECT_EQ(zemStatistics(0, 27), -1);
    EXPECT_TRUE(srv.wait()) << srv.report();
}

// zemDebug on channel -2 runs the memory check, which prints one line to stderr for each damaged
// block it finds.
TEST_F(Diagnostics, MemoryCheckReportsADamagedBlock)
{
    testing::internal::CaptureStderr();
    EXPECT_EQ(zemDebug(-2, 0, nullptr, 0), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "nothing damaged";
    ASSERT_EQ(zemStringParam(1, ZEM_ALTERNATE_TEXT, "0123456789"), 10);
    char* text = ch(1)->compose.alternateText;
    text[12] = '!';   // one past the block's 12 bytes: its trailing guard
    testing::internal::CaptureStderr();
    EXPECT_EQ(zemDebug(-2, 0, nullptr, 0), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Info: Memory Corrupted (zemDebug): ID=19 Err=-106\n");
    // The byte is changed again before zemRelease frees the block. The last check shows that
    // stderr stays empty while the library is not attached.
    text[12] = 'z';
    zemRelease();
    testing::internal::CaptureStderr();
    EXPECT_EQ(zemDebug(-2, 0, nullptr, 0), 0) << "also when not attached";
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

} // namespace
