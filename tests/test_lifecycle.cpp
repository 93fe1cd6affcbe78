// Attaching and releasing the library, and the channel checks.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "frame/channel.h"
#include "frame/registry.h"
#include "test_util.h"
#include "zem32.h"

namespace {

TEST(Lifecycle, AttachLimitsAndRepeats)
{
    // Releasing first gives a detached start whatever earlier tests left, and the result of this
    // call is not checked.
    zemRelease();
    EXPECT_EQ(zemRelease(), 1) << "release before any attach";
    EXPECT_EQ(zemAttach(129), -73);
    // The count is taken as 16 bits, so 65536 + 129 becomes 129, which is over the 128 limit and
    // returns -73.
    EXPECT_EQ(zemAttach(65536 + 129), -73) << "count taken as 16 bits";
    EXPECT_EQ(zemAttach(128), 1);
    // A second attach while attached returns -72, and the 128 channels stay.
    EXPECT_EQ(zemAttach(1), -72);
    char buf[32];
    // Valid channels run from 0 to 127, and 128 is out of range.
    EXPECT_GT(zemErrorText(127, -8, buf, sizeof buf), 0);
    EXPECT_EQ(zemErrorText(128, -8, buf, sizeof buf), -73);
    EXPECT_EQ(zemRelease(), 1);
    // After a release, channel calls return -71.
    EXPECT_EQ(zemErrorText(0, -8, buf, sizeof buf), -71);
    EXPECT_EQ(zemAttach(3), 1) << "attach works again after a release";
    EXPECT_EQ(zemIntegerParam(2, ZEM_SMTP_PORT, 1), 1);
    EXPECT_EQ(zemIntegerParam(3, ZEM_SMTP_PORT, 1), -73);
    EXPECT_EQ(zemIntegerParam(-1, ZEM_SMTP_PORT, 1), -73);
    // The channel number is also cut to 16 bits: 65537 & 0xFFFF = 1, which is within the three
    // attached channels.
    EXPECT_EQ(zemIntegerParam(65537, ZEM_SMTP_PORT, 1), 1) << "65,537 is channel 1";
    EXPECT_EQ(zemRelease(), 1);
}

TEST(Lifecycle, AttachZeroLeavesTheLibraryDetached)
{
    zemRelease();
    // Attach(0) reports success but creates no channels, so channel calls still return -71 and a
    // later attach is not treated as a repeat.
    EXPECT_EQ(zemAttach(0), 1);
    EXPECT_EQ(zemIntegerParam(0, ZEM_SMTP_PORT, 1), -71);
    EXPECT_EQ(zemStringParam(0, ZEM_USER_NAME, "u"), -71);
    EXPECT_EQ(zemAttach(1), 1) << "still detached, so a real attach works";
    zemRelease();
}

TEST(Lifecycle, ChannelsStartWithTheirCreationValues)
{
    zemtest::Attached lib(5);
    for (int i = 0; i < 5; ++i) {
        const zem::ChannelContext* c = zem::channelFor(i);
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(c->channel, i);
        // A fresh channel starts with state numbers -2, -1 and 0 for its previous, current and
        // next state.
        EXPECT_EQ(c->run.prevState, -2);
        EXPECT_EQ(c->run.state, -1);
        EXPECT_EQ(c->run.nextState, 0);
        EXPECT_EQ(c->settings.nonBlockingConnect, 1);
        EXPECT_EQ(c->settings.blockingMode, 1);
        EXPECT_EQ(c->settings.smtpPort, 25);
        EXPECT_EQ(c->settings.pop3Port, 110);
        EXPECT_EQ(c->settings.imageContentTypes, 1);
        EXPECT_EQ(c->run.logHandle, 0);
        EXPECT_EQ(c->io.protocolKind, zem::protocolNone);
        // the record lives in the registry as block tag 0 of its channel
        EXPECT_EQ(zem::blockData(static_cast<uint16_t>(i * 10)), c);
        EXPECT_EQ(zem::blockSize(static_cast<uint16_t>(i * 10)), static_cast<int32_t>(sizeof(zem::ChannelContext)));
    }
    EXPECT_EQ(zem::channelFor(5), nullptr);
}

TEST(Lifecycle, EachAttachBuildsItsOwnBoundary)
{
    zemRelease();
    // Before the first attach the seed holds a fixed placeholder. After an attach it reads
    // "=====_ZEM", then digits, then "_=====".
    EXPECT_STREQ(zem::boundarySeed, "=====_00000000_=====") << "before the first attach";
    zemAttach(1);
    std::string first = zem::boundarySeed;
    zemRelease();
    // wait for the tick count to move on, bounded
    uint32_t start = zem::plat::tickCount();
    while (zem::plat::tickCount() == start)
        zem::plat::sleepMs(1);
    zemAttach(1);
    std::string second = zem::boundarySeed;
    zemRelease();
    for (const std::string& b : {first, second}) {
        EXPECT_EQ(b.rfind("=====_ZEM", 0), 0u) << b;
        EXPECT_EQ(b.substr(b.size() - 6), "_=====") << b;
        // The prefix "=====_ZEM" has 9 characters and the suffix "_=====" has 6, so the digits
        // start at 9 and number size − 15.
        std::string digits = b.substr(9, b.size() - 15);
        EXPECT_FALSE(digits.empty());
        EXPECT_EQ(digits.find_first_not_of("0123456789"), std::string::npos) << b;
    }
    EXPECT_NE(first, second);
}

TEST(Lifecycle, ReleaseFreesEveryBlockAndSettingsSurvive)
{
    zemRelease();
    ASSERT_EQ(zemAttach(2), 1);
    ASSERT_EQ(zemIntegerParam(0, ZEM_REPLY_TIMEOUT, 1234), 1);
    ASSERT_EQ(zemStringParam(1, ZEM_EXTRA_HEADERS, "X-A: 1"), 4);
    ASSERT_EQ(zemStringParam(1, ZEM_ALTERNATE_TEXT, "plain"), 5);
    // Besides the channel records at ids 0 and 10, block 17 is in use after the string settings of
    // channel 1. After the release, blocks 0, 10, 17 and 19 must all be free.
    EXPECT_EQ(zem::blockInUse(17), 1);
    zemRelease();
    for (uint16_t id : {0, 10, 17, 19})
        EXPECT_EQ(zem::blockInUse(id), 0) << id;
    ASSERT_EQ(zemAttach(2), 1);
    // zem::timing outlives a release, while channel settings start again at their creation values.
    // The reply timeout is set back afterwards so later tests do not inherit 1234.
    EXPECT_EQ(zem::timing.replyTimeout, 1234u) << "process-wide settings survive";
    EXPECT_EQ(zem::channelFor(1)->compose.extraHeaders, nullptr) << "channel settings do not";
    zemIntegerParam(0, ZEM_REPLY_TIMEOUT, 25000);
    zemRelease();
}

} // namespace
