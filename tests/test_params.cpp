// The integer and string parameters and their effects.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "frame/channel.h"
#include "frame/registry.h"
#include "test_util.h"
#include "zem32.h"

namespace {

using namespace zem;

// Fixture shared by the tests below. Member initialisers run before the constructor body, so
// `saved` and the two byte arrays hold the process-wide values as they were before the test
// changes them. The destructor copies them back, so no test's settings leak into the next.
struct Params : ::testing::Test {
    zemtest::Attached lib{3};
    TimingTable saved = timing;
    // Sized from the globals themselves, so the memcpy calls copy each whole buffer, including any
    // bytes after its terminating NUL.
    char savedType[sizeof customContentType];
    char savedEncoding[sizeof customEncodingHeader];
    Params()
    {
        memcpy(savedType, customContentType, sizeof savedType);
        memcpy(savedEncoding, customEncodingHeader, sizeof savedEncoding);
    }
    ~Params() override
    {
        timing = saved;
        memcpy(customContentType, savedType, sizeof savedType);
        memcpy(customEncodingHeader, savedEncoding, sizeof savedEncoding);
    }
    ChannelContext* ch(int n) { return channelFor(n); }
};

TEST_F(Params, ProcessWideIntegers)
{
    // Pairs a code and a value with a pointer-to-member into TimingTable, so one loop can set each
    // field and read it back.
    struct Case {
        uint32_t code;
        int32_t value;
        uint32_t TimingTable::*field;
    } cases[] = {
        {ZEM_STEP_INTERVAL, 7, &TimingTable::stepInterval},
        {ZEM_REPLY_TIMEOUT, 1500, &TimingTable::replyTimeout},
        {ZEM_CONNECT_TIMEOUT, 900, &TimingTable::connectTimeout},
        {ZEM_BODY_STEP_DELAY, 3, &TimingTable::bodyStepDelay},
        {ZEM_BODY_TIMEOUT, 4000, &TimingTable::bodyTimeout},
        {ZEM_POP3_REPLY_WAIT, 4100, &TimingTable::pop3ReplyWait},
        {ZEM_POLL_SLEEP, 5, &TimingTable::pollSleep},
    };
    for (const auto& c : cases) {
        // Channel 2 is accepted for these process-wide codes, while
        // ChannelChecksForProcessWideCodes shows channel 5 refused with -73. A successful setting
        // returns 1.
        EXPECT_EQ(zemIntegerParam(2, c.code, c.value), 1) << c.code;
        // `timing.*c.field` reads the member that the case names. The value is cast to uint32_t to
        // match the field's type.
        EXPECT_EQ(timing.*c.field, static_cast<uint32_t>(c.value)) << c.code;
    }
    // code 6 sets both waits; 11 and 12 only their own
    EXPECT_EQ(zemIntegerParam(0, ZEM_BODY_AND_POP3_WAIT, 5000), 1);
    EXPECT_EQ(timing.bodyTimeout, 5000u);
    EXPECT_EQ(timing.pop3ReplyWait, 5000u);
    // A value of 6000 makes the checks below distinguishable from the 5000 that code 6 stored in
    // both fields.
    zemIntegerParam(0, ZEM_BODY_TIMEOUT, 6000);
    EXPECT_EQ(timing.pop3ReplyWait, 5000u);
    zemIntegerParam(0, ZEM_POP3_REPLY_WAIT, 7000);
    EXPECT_EQ(timing.bodyTimeout, 6000u);
    // line length sets the wrap column 18 below it
    EXPECT_EQ(zemIntegerParam(0, ZEM_MAX_LINE_LENGTH, 100), 1);
    EXPECT_EQ(timing.maxLineLength, 100);
    EXPECT_EQ(timing.wrapMinColumn, 82);
}

TEST_F(Params, ByteSettingsKeepTheLowEightBits)
{
    struct Case {
        uint32_t code;
        uint8_t TimingTable::*field;
    } cases[] = {
        {ZEM_ALLOW_8BIT, &TimingTable::allow8Bit},
        {ZEM_OMIT_SAVED_NOTES, &TimingTable::omitSavedNotes},
        {ZEM_OMIT_TO_HEADER, &TimingTable::omitToHeader},
        {ZEM_RECIPIENT_SEPARATOR, &TimingTable::recipientSeparator},
        {ZEM_CLEANUP_ON_RELEASE, &TimingTable::cleanupOnRelease},
        {ZEM_ATTACHMENT_SEPARATOR, &TimingTable::attachmentSeparator},
        {ZEM_ATTACH_NAME_SEPARATOR, &TimingTable::attachNameSeparator},
    };
    for (const auto& c : cases) {
        // 0x100 + ';' has bit 8 set above the character. Only the low eight bits are kept, so
        // 0x13B is stored as 0x3B, which is ';'.
        EXPECT_EQ(zemIntegerParam(0, c.code, 0x100 + ';'), 1);
        EXPECT_EQ(timing.*c.field, ';') << c.code;
    }
}

TEST_F(Params, ChannelIntegers)
{
    ChannelContext* c = ch(1);
    // 0x1F3 is stored as 3, so high bits of the message format are dropped.
    EXPECT_EQ(zemIntegerParam(1, ZEM_MESSAGE_FORMAT, 0x1F3), 1);
    EXPECT_EQ(c->settings.messageFormat, 3);
    // Both run fields are seeded with 99 so that the check below shows that setting the blocking
    // mode clears them.
    c->run.notBefore = 99;
    c->run.deadline = 99;
    EXPECT_EQ(zemIntegerParam(1, ZEM_BLOCKING_MODE, 2), 1);
    // 2 has its lowest bit clear, so the stored mode is 0. The run fields are cleared whichever
    // mode results.
    EXPECT_EQ(c->settings.blockingMode, 0) << "only the lowest bit counts";
    EXPECT_EQ(c->run.notBefore, 0u);
    EXPECT_EQ(c->run.deadline, 0u);
    zemIntegerParam(1, ZEM_BLOCKING_MODE, 1);
    EXPECT_EQ(c->settings.blockingMode, 1);
    zemIntegerParam(1, ZEM_NUMBER_SAVED_FILES, 1);
    EXPECT_EQ(c->settings.numberSavedFiles, 1);
    zemIntegerParam(1, ZEM_DECODE_ATTACHMENTS, 1);
    EXPECT_EQ(c->settings.decodeAttachments, 1);
    // The port keeps only its low 16 bits: 65536 + 2525 is stored as 2525.
    zemIntegerParam(1, ZEM_SMTP_PORT, 65536 + 2525);
    EXPECT_EQ(c->settings.smtpPort, 2525);
    zemIntegerParam(1, ZEM_POP3_PORT, 11110);
    EXPECT_EQ(c->settings.pop3Port, 11110);
    // The setting is stored inverted. Passing 1 gives nonBlockingConnect 0, and passing 0 gives 1.
    zemIntegerParam(1, ZEM_BLOCKING_CONNECT, 1);
    EXPECT_EQ(c->settings.nonBlockingConnect, 0);
    zemIntegerParam(1, ZEM_BLOCKING_CONNECT, 0);
    EXPECT_EQ(c->settings.nonBlockingConnect, 1);
    zemIntegerParam(1, ZEM_IMAGE_CONTENT_TYPES, 0);
    EXPECT_EQ(c->settings.imageContentTypes, 0);
    // The low 16 bits of 0x1FFFF are 0xFFFF, which is -1 when read as signed.
    zemIntegerParam(1, ZEM_RETRIEVAL_MODE, 0x1FFFF);
    EXPECT_EQ(c->retrieval.decodeState, -1) << "a signed 16-bit number";
    zemIntegerParam(1, ZEM_USE_EHLO, 1);
    EXPECT_EQ(c->settings.useEhlo, 1);
    zemIntegerParam(1, ZEM_USE_APOP, 1);
    EXPECT_EQ(c->settings.useApop, 1);
    // the other channels keep their own values
    EXPECT_EQ(ch(0)->settings.smtpPort, 25);
    EXPECT_EQ(ch(0)->settings.useEhlo, 0);
}

TEST_F(Params, UnknownCodesChangeNothing)
{
    // The whole table is snapshotted so that memcmp afterwards shows no byte of any field was
    // touched by a refused code.
    TimingTable before = timing;
    // Each unknown integer code returns -1. 0xFFFFFFFF covers the top of the unsigned range.
    for (uint32_t code : {0u, 4u, 7u, 20u, 37u, 41u, 59u, 0xFFFFFFFFu})
        EXPECT_EQ(zemIntegerParam(0, code, 1), -1) << code;
    for (uint32_t code : {0u, 1u, 19u, 21u, 40u, 42u, 49u, 65u, 0xFFFFFFFFu})
        EXPECT_EQ(zemStringParam(0, code, "x"), -1) << code;
    EXPECT_EQ(memcmp(&before, &timing, sizeof before), 0);
}

TEST_F(Params, ChannelChecksForProcessWideCodes)
{
    // The channel check comes before the value is applied: the call returns -73 and replyTimeout
    // keeps its saved value.
    EXPECT_EQ(zemIntegerParam(5, ZEM_REPLY_TIMEOUT, 1), -73);
    EXPECT_EQ(timing.replyTimeout, saved.replyTimeout);
    EXPECT_EQ(zemStringParam(5, ZEM_CONTENT_TYPE, "text/x"), -73);
    // A null text for the user name returns -47 on channel 0.
    EXPECT_EQ(zemStringParam(0, ZEM_USER_NAME, nullptr), -47);
}

TEST_F(Params, TextsAreCutToTheirFields)
{
    // 300 characters is longer than every field in the table, so each one must be cut.
    std::string longText(300, 'a');
    struct Case {
        uint32_t code;
        int32_t max;
        const char* field;
    } cases[] = {
        {ZEM_REPLY_TO, 128, ch(0)->settings.replyToAddress},
        {ZEM_FROM_ADDRESS, 128, ch(0)->settings.fromAddress},
        {ZEM_AUTH_PASSWORD, 64, ch(0)->settings.authPassword},
        {ZEM_USER_NAME, 64, ch(0)->settings.userName},
        {ZEM_CONTENT_TYPE, 64, customContentType},
        {ZEM_TRANSFER_ENCODING, 128, customEncodingHeader},
    };
    for (const auto& c : cases) {
        // The result is the number of characters stored. "short" gives 5, and the 300-character
        // text gives the field's limit, for example 128 for the reply-to address.
        EXPECT_EQ(zemStringParam(0, c.code, "short"), 5) << c.code;
        EXPECT_STREQ(c.field, "short");
        EXPECT_EQ(zemStringParam(0, c.code, longText.c_str()), c.max) << c.code;
        EXPECT_EQ(std::string(c.field), longText.substr(0, static_cast<size_t>(c.max)));
        // An empty text returns 0 and leaves an empty string, not the previous value.
        EXPECT_EQ(zemStringParam(0, c.code, ""), 0);
        EXPECT_STREQ(c.field, "");
    }
}

TEST_F(Params, ExtraHeadersLoseTheirTrailingLineEnd)
{
    struct Case {
        const char* text;
        int32_t result;
        const char* stored;
    } cases[] = {
        {"X-A: 1\r\n", 2, "X-A: 1"},
        {"X-A: 1\n", 3, "X-A: 1"},
        {"X-A: 1", 4, "X-A: 1"},
        {"X-A: 12\r", 3, "X-A: 12"},
        {"a\n", 2, "a"},
        {"ab", 3, "ab"},
        {"\r\n", 1, ""},
        {"X-A: 1\r\nX-B: 2", 4, "X-A: 1\r\nX-B: 2"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(zemStringParam(1, ZEM_EXTRA_HEADERS, c.text), c.result) << c.text;
        // ASSERT rather than EXPECT, because EXPECT_STREQ on a null pointer would compare against
        // nothing meaningful.
        ASSERT_NE(ch(1)->compose.extraHeaders, nullptr);
        EXPECT_STREQ(ch(1)->compose.extraHeaders, c.stored);
    }
    // An empty text frees the headers: the pointer becomes null and block 17 is released. Under
    // the channel*10+tag numbering of the registry tests, block 17 is channel 1, tag 7.
    EXPECT_EQ(zemStringParam(1, ZEM_EXTRA_HEADERS, ""), 0);
    EXPECT_EQ(ch(1)->compose.extraHeaders, nullptr);
    EXPECT_EQ(blockInUse(17), 0);
}

TEST_F(Params, AddHeaderJoinsLinesWithCrLf)
{
    // ADD_HEADER appends to the same extra-headers text. The first header is stored as given, and
    // each later one is joined with CRLF after its own trailing line end is removed.
    EXPECT_EQ(zemStringParam(1, ZEM_ADD_HEADER, "X-A: 1"), 4);
    EXPECT_STREQ(ch(1)->compose.extraHeaders, "X-A: 1");
    EXPECT_EQ(zemStringParam(1, ZEM_ADD_HEADER, "X-B: 2\r\n"), 2);
    EXPECT_STREQ(ch(1)->compose.extraHeaders, "X-A: 1\r\nX-B: 2");
    // a huge header is cut to 2,049 characters in all, never overrun
    std::string huge(100000, 'h');
    // The earlier headers take 14 characters and the CRLF join adds 2, so 2049 - 16 = 2033 of the
    // 100000 'h' characters are kept. The earlier text stays intact at the front.
    EXPECT_EQ(zemStringParam(1, ZEM_ADD_HEADER, huge.c_str()), 4);
    EXPECT_EQ(strlen(ch(1)->compose.extraHeaders), 2049u);
    EXPECT_EQ(std::string(ch(1)->compose.extraHeaders).substr(0, 16), "X-A: 1\r\nX-B: 2\r\n");
}

TEST_F(Params, AlternateTextIsSetOnce)
{
    // An empty first call returns 0 and does not count as setting the text. The first non-empty
    // text is stored, and later calls return 0 and leave it unchanged.
    EXPECT_EQ(zemStringParam(2, ZEM_ALTERNATE_TEXT, ""), 0);
    EXPECT_EQ(zemStringParam(2, ZEM_ALTERNATE_TEXT, "plain version"), 13);
    EXPECT_EQ(zemStringParam(2, ZEM_ALTERNATE_TEXT, "another"), 0);
    EXPECT_STREQ(ch(2)->compose.alternateText, "plain version");
}

TEST_F(Params, LogFileAndLogText)
{
    zemtest::TempDir dir;
    // Without an open log, LOG_TEXT writes nothing and returns 0.
    EXPECT_EQ(zemStringParam(0, ZEM_LOG_TEXT, "nobody reads this"), 0) << "no log open";
    // A path whose directory does not exist returns -1, and the channel's log handle stays 0.
    EXPECT_EQ(zemStringParam(0, ZEM_LOG_FILE, (dir.path() + "/missing/dir/log").c_str()), -1);
    EXPECT_EQ(ch(0)->run.logHandle, 0);

    std::string first = dir.file("first.log"), second = dir.file("second.log");
    int32_t h = zemStringParam(0, ZEM_LOG_FILE, first.c_str());
    ASSERT_GT(h, 0);
    // With a log open, LOG_TEXT returns the same handle that LOG_FILE returned.
    EXPECT_EQ(zemStringParam(0, ZEM_LOG_TEXT, "hello"), h);
    // Integer settings are traced into the open log as well, as the expected file contents below
    // show.
    zemIntegerParam(0, ZEM_SMTP_PORT, 2525);
    // a second log closes the first; the call's own trace goes to the old one
    ASSERT_GT(zemStringParam(0, ZEM_LOG_FILE, second.c_str()), 0);
    zemStringParam(0, ZEM_LOG_TEXT, "in the second");
    zemRelease();
    // Each call writes a "*** name(channel,code,argument)" trace line with the code in numbers.
    // LOG_TEXT then adds its text and CRLF. The LOG_FILE call that switches logs is traced to the
    // first file before that file is closed. zemRelease writes its line to the second log.
    EXPECT_EQ(zemtest::readFile(first),
              "*** zemStringParam(0,52,hello)\r\nhello\r\n"
              "*** zemIntegerParam(0,15,2525)\r\n"
              "*** zemStringParam(0,20," + second + ")\r\n");
    EXPECT_EQ(zemtest::readFile(second),
              "*** zemStringParam(0,52,in the second)\r\nin the second\r\n"
              "Releasing channel 0\r\n");
}

TEST_F(Params, LogTextOfAnyLengthIsWrittenWhole)
{
    zemtest::TempDir dir;
    std::string path = dir.file("big.log");
    ASSERT_GT(zemStringParam(1, ZEM_LOG_FILE, path.c_str()), 0);
    std::string big(100000, 'q');
    zemStringParam(1, ZEM_LOG_TEXT, big.c_str());
    zemRelease();
    std::string log = zemtest::readFile(path);
    // the trace line is cut at 1,023 characters; the text itself is whole
    std::string trace = "*** zemStringParam(1,52," + big;
    trace = trace.substr(0, 1023);
    EXPECT_EQ(log, trace + big + "\r\nReleasing channel 1\r\n");
}

} // namespace
