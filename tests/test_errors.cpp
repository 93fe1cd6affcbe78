// The error table and zemErrorText.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "frame/channel.h"
#include "frame/text.h"
#include "test_util.h"
#include "zem32.h"

namespace {

// Pairs an error code with the exact text zemErrorText must give for it when the channel holds no
// server reply.
struct CodeText {
    int32_t code;
    const char* text;
};

// Every code the library knows, in no particular order. The count is asserted as 89 below, so
// adding or removing an entry also means changing that number. Code 0 has a text of its own,
// "Cannot comply", and does not give the empty result.
const CodeText allCodes[] = {
    {-72, "Already attached."}, {-70, "Missing path for attachments."}, {-31, "Response buffer has overflowed."},
    {-32, "Bad character in email address."}, {-5, "Bad status flag passed to zemStatus."}, {-68, "Buffer is NULL."},
    {-69, "Buffer size < 128."}, {-55, "Cannot allocate memory."}, {-34, "Cannot access WINSOCK"},
    {0, "Cannot comply"}, {-67, "Cannot create file."}, {-18, "Cannot create socket."},
    {-35, "Cannot open file."}, {-73, "Channel out of range."}, {-36, "Error attempting to connect."},
    {-50, "SMTP/POP3 server not specified."}, {-66, "Missing email path."}, {-37, "EMPTY email address."},
    {-1, "Socket has been closed."}, {-65, "Missing filename."}, {-38, "FromPtr is NULL."},
    {-7, "Invalid socket."}, {-4, "WINSOCK is currently blocking."},
    {-39, "Missing '@' character in email address."}, {-40, "Missing FROM email address."},
    {-41, "Missing '<' delimiter in email address."}, {-43, "Missing '>' terminating email address."},
    {-64, "No such message number."}, {-12, "No host name."}, {-45, "Must have at least one recipient."},
    {-46, "Cannot find SMTP/POP3 server."}, {-9, "No available sockaddr structures."},
    {-71, "Must call zemAttach first."}, {-44, "Not connected to server"}, {-56, "Illegal chars in server name."},
    {-57, "APOP timestamp missing."}, {-47, "Unexpected NULL pointer."}, {-62, "PASSWORD not specified."},
    {-63, "POP3 returned error."}, {-59, "POP3 function ONLY."}, {-48, "ToPtr is NULL."},
    {-49, "SMTP returned error."}, {-58, "SMTP function ONLY."}, {-51, "Socket read error."},
    {-52, "Socket write error."}, {-8, "Socket timed out."}, {-53, "Too many '@' symbols in email address."},
    {-54, "Found unexpected '>' character in email address."}, {-61, "USER name not specified."},
    {-10004, "Interrupted system call."}, {-10009, "Bad file number."}, {-10013, "Access denied."},
    {-10014, "Bad address."}, {-10022, "Invalid argument."}, {-10024, "Too many open files."},
    {-10035, "Would block socket in non-blocking mode."}, {-10036, "Blocking call already in progress."},
    {-10037, "Operation already completed."}, {-10038, "Not a valid socket"},
    {-10039, "Destination address required."}, {-10040, "Message too big for buffer."},
    {-10041, "Protocol mismatch."}, {-10042, "Protocol option invalid."}, {-10043, "Protocol not supported."},
    {-10044, "Socket type not supported."}, {-10045, "Socket operation not supported."},
    {-10047, "Socket address family not supported."}, {-10048, "Socket address already in use."},
    {-10049, "Socket address not available."}, {-10050, "Network error."}, {-10051, "Cannot reach network."},
    {-10052, "Connection dropped."}, {-10053, "Connection timed-out or aborted."},
    {-10054, "Connection reset by remote host."}, {-10055, "Out of buffer space."},
    {-10056, "Socket already connected."}, {-10057, "Socket not connected."},
    {-10058, "Socket functionality shut down."}, {-10060, "Timed-out attempting to connect."},
    {-10061, "Connection refused by remote host."}, {-10091, "Network not yet ready."},
    {-10092, "WINSOCK doesn't support requested version."}, {-10093, "Sockets not initialized. Call WSAStartup."},
    {-11001, "Host does not exist."}, {-11002, "Host not found. Try again."},
    {-11003, "Non-recoverable error has occurred."}, {-11004, "No data is available."},
    {-10064, "Host is down"}, {-10065, "No route to host"},
};

TEST(ErrorText, EveryCodeHasItsExactText)
{
    zemtest::Attached lib(1);
    // Checks the table size, so that a dropped or duplicated row is caught before the loop.
    ASSERT_EQ(sizeof allCodes / sizeof allCodes[0], 89u);
    for (const auto& c : allCodes) {
        char buf[200];
        // The 'x' fill makes a missing terminator visible: got would then run on into x's and fail
        // the comparison.
        memset(buf, 'x', sizeof buf);
        // Channel 0 of a one-channel library. The 200-byte buffer is larger than every text in the
        // table, so no text is cut here.
        int32_t n = zemErrorText(0, c.code, buf, sizeof buf);
        std::string got(buf);
        // the three codes with a server reply get a blank and the (empty) reply
        std::string want = c.text;
        // These three codes are the connect, SMTP and POP3 errors. They get a blank plus the
        // channel's response buffer, which is empty here, so "SMTP returned error." becomes "SMTP
        // returned error. " with 21 characters.
        if (c.code == -36 || c.code == -49 || c.code == -63)
            want += " ";
        EXPECT_EQ(got, want) << "code " << c.code;
        // The return value counts the characters written, without the terminator.
        EXPECT_EQ(n, static_cast<int32_t>(want.size())) << "code " << c.code;
    }
}

TEST(ErrorText, UnknownCodesGiveEmptyText)
{
    zemtest::Attached lib(1);
    // -2, -100 and -10059 lie between known codes but have no entry. The int32_t extremes are
    // unknown as well.
    for (int32_t code : {999, -2, 1, 9999, -10059, -100, INT32_MIN, INT32_MAX}) {
        // The buffer starts as "junk", so the empty result shows the call writes a terminator and
        // does not just leave the buffer alone.
        char buf[16] = "junk";
        EXPECT_EQ(zemErrorText(0, code, buf, sizeof buf), 0) << code;
        EXPECT_STREQ(buf, "") << code;
    }
}

TEST(ErrorText, CutToTheBufferSize)
{
    zemtest::Attached lib(1);
    struct Case {
        int32_t code;
        int32_t size;
        const char* want;
    } cases[] = {
        {-52, 128, "Socket write error."},
        {-8, 5, "Sock"},
        {-8, 1, ""},
        {-8, 2, "S"},
        {-10061, 128, "Connection refused by remote host."},
    };
    // The size counts the terminator, so at most size - 1 characters are copied. Size 5 gives
    // "Sock", size 2 gives "S", and size 1 gives only the terminator.
    for (const auto& c : cases) {
        char buf[256];
        memset(buf, 'x', sizeof buf);
        int32_t n = zemErrorText(0, c.code, buf, c.size);
        EXPECT_STREQ(buf, c.want);
        EXPECT_EQ(n, static_cast<int32_t>(strlen(c.want)));
        // buf[c.size] is the first byte outside the given size, so it must still hold the fill.
        EXPECT_EQ(buf[c.size], 'x') << "nothing written past the given size";
    }
}

TEST(ErrorText, ServerReplyIsAppendedForConnectSmtpAndPop3Errors)
{
    zemtest::Attached lib(2);
    // Channel 1 gets a reply; channel 0's response buffer stays empty.
    zem::setField(zem::channelFor(1)->io.responseBuffer, "550 5.1.1 no such user\r\n");
    char buf[128];
    // 45 = 20 for "SMTP returned error." + 1 blank + 24 for the reply, whose 22 visible characters
    // are followed by CR LF.
    EXPECT_EQ(zemErrorText(1, -49, buf, sizeof buf), 45);
    EXPECT_STREQ(buf, "SMTP returned error. 550 5.1.1 no such user\r\n");
    zemErrorText(1, -63, buf, sizeof buf);
    EXPECT_STREQ(buf, "POP3 returned error. 550 5.1.1 no such user\r\n");
    zemErrorText(1, -36, buf, sizeof buf);
    EXPECT_STREQ(buf, "Error attempting to connect. 550 5.1.1 no such user\r\n");
    // other codes never carry the reply
    zemErrorText(1, -52, buf, sizeof buf);
    EXPECT_STREQ(buf, "Socket write error.");
    // at most size - 1 characters: the text, the blank and the first 8 of the reply
    EXPECT_EQ(zemErrorText(1, -49, buf, 30), 29);
    EXPECT_STREQ(buf, "SMTP returned error. 550 5.1.");
    // the reply of another channel is not used
    zemErrorText(0, -49, buf, sizeof buf);
    // Channel 0's buffer is empty, so only the blank is added.
    EXPECT_STREQ(buf, "SMTP returned error. ");
}

TEST(ErrorText, ChannelChecksComeFirstAndLeaveTheBufferAlone)
{
    char buf[32] = "keep";
    // After zemRelease no channel exists, so the call returns -71 ("Must call zemAttach first.")
    // and does not touch buf.
    zemRelease();
    EXPECT_EQ(zemErrorText(0, -8, buf, sizeof buf), -71);
    EXPECT_STREQ(buf, "keep");
    zemtest::Attached lib(3);
    // With three channels, only 0 to 2 are valid. Channel 3 and channel -1 both give -73.
    EXPECT_EQ(zemErrorText(3, -8, buf, sizeof buf), -73);
    EXPECT_EQ(zemErrorText(-1, -8, buf, sizeof buf), -73);
    EXPECT_STREQ(buf, "keep");
    // channel numbers are taken modulo 65,536
    EXPECT_EQ(zemErrorText(65537, -8, buf, sizeof buf), 17);
    // a null buffer or a size below 1 is refused quietly
    EXPECT_EQ(zemErrorText(0, -8, nullptr, 100), 0);
    EXPECT_EQ(zemErrorText(0, -8, buf, 0), 0);
    EXPECT_EQ(zemErrorText(0, -8, buf, -5), 0);
    // The three refused calls leave buf alone. It still holds the 17-character text written by the
    // 65537 call, which ran as channel 1 because 65537 mod 65536 is 1.
    EXPECT_STREQ(buf, "Socket timed out.");
}

} // namespace
