// The POP3 session against a real Dovecot, through the exported functions
// only: login with USER/PASS and APOP, STAT, LIST, UIDL, TOP, RETR raw and
// line by line, DELE. Every test fills the mailboxes it reads itself, with
// scripts/mail-servers.sh, from message files with LF line ends; the POP3
// tests hold a ctest resource lock, so no two of them change the mailboxes
// at the same time. Without ZEM_SERVERS_ENV these tests skip.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <dirent.h>
#include <iostream>
#include <string>
#include <vector>

#include "servers_env.h"
#include "test_util.h"
#include "zem32.h"

namespace {

using namespace zemtest;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kHost = "127.0.0.1";

// LF line ends as the files lie in the Maildir; the server sends CR LF
// as the message travels in RETR: CR LF, every line that begins with a dot
// gets one more
std::string stuffed(const std::string& text)
{
    std::string out;
    bool lineStart = true;
    for (char c : text) {
        if (lineStart && c == '.')
            out += '.';
        if (c == '\n')
            out += '\r';
        out += c;
        lineStart = c == '\n';
    }
    return out;
}

std::string firstLine(const std::string& text) { return text.substr(0, text.find("\r\n") + 2); }

const std::string kLongLine(5000, 'L');

// A plain message (no MIME) with the lines that matter to the transparency
// dots and to the end of a multi-line answer.
const std::string kDotted = "From: Ann <ann@zem.test>\n"
                            "To: Bob <bob@zem.test>\n"
                            "Subject: dots and more\n"
                            "Message-ID: <dots.1@zem.test>\n"
                            "\n"
                            "Hello Bob,\n"
                            ".a line with one dot\n"
                            "..two dots\n"
                            ".\n"
                            "+OK looks like a status line\n"
                            "-ERR and like a refusal\n" +
                            kLongLine +
                            "\n"
                            "\n"
                            "last line\n";
const std::string kSecond = "From: Carl <carl@zem.test>\n"
                            "Subject: second\n"
                            "\n"
                            "Short.\n";
const std::string kThird = "From: Dora <dora@zem.test>\n"
                           "Subject: third\n"
                           "\n"
                           "One\nTwo\nThree\n";

class IntegrationPop3 : public ::testing::Test {
protected:
    ServersEnv env;
    TempDir dir;
    std::string logPath = dir.file("trace.log");
    std::string user, password, user2, password2;

    void SetUp() override
    {
        if (!env.available())
            GTEST_SKIP() << "ZEM_SERVERS_ENV is not set: no mail servers to test against";
        ASSERT_TRUE(env.error().empty()) << env.error();
        user = env.get("ZEM_MAIL_USER");
        password = env.get("ZEM_MAIL_PASSWORD");
        user2 = env.get("ZEM_MAIL_USER2");
        password2 = env.get("ZEM_MAIL_PASSWORD2");
        ASSERT_EQ(zemAttach(2), 1);
        // no close pause or login pacing to wait for
        zemIntegerParam(0, ZEM_CLOSE_PAUSE, 0);
        zemIntegerParam(0, ZEM_LOGIN_PACING, 0);
        for (int ch = 0; ch < 2; ++ch) {
            zemIntegerParam(ch, ZEM_POP3_PORT, env.port("ZEM_POP3_PORT"));
        }
        // short time-outs, so that a server that does not answer fails the
        // test instead of hanging it; Dovecot answers at once
        zemIntegerParam(0, ZEM_REPLY_TIMEOUT, 5000);
        zemIntegerParam(0, ZEM_CONNECT_TIMEOUT, 3000);
        zemIntegerParam(0, ZEM_POP3_REPLY_WAIT, 2000);
        zemIntegerParam(0, ZEM_STEP_INTERVAL, 1);
        zemIntegerParam(0, ZEM_POLL_SLEEP, 20);
        ASSERT_GT(zemStringParam(0, ZEM_LOG_FILE, logPath.c_str()), 0);
    }

    void TearDown() override
    {
        zemRelease();
        if (HasFailure())
            std::cerr << "---- library log\n" << readFile(logPath) << "----\n";
    }

    std::string maildirOf(const std::string& who) const
    {
        return env.get(who == user2 ? "ZEM_POP3_MAILDIR2" : "ZEM_POP3_MAILDIR");
    }

    // the names of the messages in the mailbox, in the server's order
    std::vector<std::string> mailboxFiles(const std::string& who) const
    {
        std::vector<std::string> names;
        std::string cur = maildirOf(who) + "/cur";
        if (DIR* d = opendir(cur.c_str())) {
            while (dirent* e = readdir(d))
                if (e->d_name[0] != '.')
                    names.push_back(e->d_name);
            closedir(d);
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    // Empties the mailbox and puts the messages into it, in this order;
    // their file names, which the server gives as their UIDs (without the
    // Maildir flags after the ':').
    std::vector<std::string> fillMailbox(const std::string& who, const std::vector<std::string>& messages)
    {
        std::string err = env.clearMailbox(who);
        EXPECT_EQ(err, "");
        std::vector<std::string> files;
        for (size_t i = 0; i < messages.size(); ++i) {
            files.push_back(dir.file("message" + std::to_string(i + 1) + ".eml"));
            writeFile(files.back(), messages[i]);
        }
        err = env.fillMailbox(who, files);
        EXPECT_EQ(err, "");
        std::vector<std::string> uids;
        for (auto name : mailboxFiles(who))
            uids.push_back(name.substr(0, name.find(':')));
        EXPECT_EQ(uids.size(), messages.size());
        return uids;
    }

    int32_t login(const std::string& who, const std::string& pass, bool apop = false, int ch = 0)
    {
        zemIntegerParam(ch, ZEM_USE_APOP, apop ? 1 : 0);
        return zemPop3Connect(ch, kHost, who.c_str(), pass.c_str());
    }

    std::string errorText(int32_t code, int ch = 0)
    {
        char buf[512] = {};
        zemErrorText(ch, code, buf, sizeof buf);
        return buf;
    }

    std::string uidl(int32_t number, int ch = 0)
    {
        char buf[2048];
        memset(buf, 'x', sizeof buf);
        int32_t n = zemGetEmailUID(ch, number, buf, sizeof buf);
        if (n < 0)
            return "<" + std::to_string(n) + ">";
        EXPECT_EQ(static_cast<size_t>(n), strlen(buf));
        return buf;
    }

    int32_t retrieve(int32_t number, const char* name = "msg.eml", int ch = 0)
    {
        return zemGetEmailFile(ch, number, name, dir.path().c_str(), dir.path().c_str());
    }
};

TEST_F(IntegrationPop3, LoginWithUserPassOrApop)
{
    fillMailbox(user, {kSecond, kThird});
    struct Case {
        const char* what;
        bool apop;
        bool rightPassword;
    } cases[] = {
        {"USER/PASS", false, true},
        {"APOP", true, true},
        {"USER/PASS, wrong password", false, false},
        {"APOP, wrong password", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        int32_t r = login(user, c.rightPassword ? password : "not-the-password", c.apop);
        std::string log = readFile(logPath);
        EXPECT_EQ(log.find("S: APOP " + user + " ") != std::string::npos, c.apop);
        EXPECT_EQ(log.find("S: USER " + user + "\r\n") != std::string::npos, !c.apop);
        if (c.rightPassword) {
            ASSERT_EQ(r, 0) << errorText(r);
            EXPECT_EQ(zemGetEmailCount(0), 2) << "logged in to the right mailbox";
            EXPECT_EQ(zemClose(0), 0);
        } else {
            EXPECT_EQ(r, ZEM_POP3_ERROR);
            EXPECT_EQ(errorText(r), "POP3 returned error. -ERR [AUTH] Authentication failed.\r\n");
            EXPECT_EQ(zemDriver(0), 0) << "the channel is idle again";
            zemAbort(0);
        }
        // every case reads its own part of the log
        ASSERT_GT(zemStringParam(0, ZEM_LOG_FILE, logPath.c_str()), 0);
    }
}

TEST_F(IntegrationPop3, StatListAndUidl)
{
    std::vector<std::string> messages = {kDotted, kSecond, kThird};
    auto uids = fillMailbox(user, messages);
    ASSERT_EQ(uids.size(), 3u);
    ASSERT_EQ(login(user, password), 0);

    EXPECT_EQ(zemGetEmailCount(0), 3);
    EXPECT_EQ(zemStatistics(0, ZEM_STAT_MESSAGE_COUNT), 3);
    for (int32_t n = 1; n <= 3; ++n) {
        // the size counts CR LF line ends, as the message travels
        int32_t size = static_cast<int32_t>(crlf(messages[n - 1]).size());
        EXPECT_EQ(zemGetEmailSize(0, n), size) << "message " << n;
        EXPECT_EQ(zemStatistics(0, ZEM_STAT_MESSAGE_SIZE), size);
        EXPECT_EQ(uidl(n), "+OK " + std::to_string(n) + " " + uids[n - 1] + "\r\n");
    }
    EXPECT_EQ(uidl(-1), "+OK\r\n1 " + uids[0] + "\r\n2 " + uids[1] + "\r\n3 " + uids[2] + "\r\n");
    EXPECT_EQ(zemClose(0), 0);
}

TEST_F(IntegrationPop3, TopIntoTheCallersBufferOrTheLibrarys)
{
    fillMailbox(user, {kDotted});
    ASSERT_EQ(login(user, password), 0);
    std::string header = kDotted.substr(0, kDotted.find("\n\n") + 2);
    std::string body = kDotted.substr(header.size());
    // the first n lines of the body, as they were stored
    auto bodyLines = [&](int n) {
        size_t at = 0;
        for (int i = 0; i < n && at != std::string::npos; ++i)
            at = body.find('\n', at) + 1;
        return body.substr(0, at);
    };
    struct Case {
        int32_t lines;
        bool libraryBuffer;   // "*": read back with zemDebug code 40
        int32_t size;
        std::string text;     // after the status line, CR LF line ends, dots unstuffed
    } cases[] = {
        {0, false, 4096, crlf(header)},
        {3, false, 4096, crlf(header + bodyLines(3))},
        // the "." and "+OK" lines are text, not the end of the answer
        {6, true, 4096, crlf(header + bodyLines(6))},
        {100, true, 8000, crlf(kDotted)},
        // the caller's buffer is filled up to its size, without a NUL
        {100, false, 128, crlf(kDotted)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lines);
        std::vector<char> buffer(static_cast<size_t>(c.size) + 16, '#');
        if (c.libraryBuffer)
            strcpy(buffer.data(), "*");
        int32_t n = zemGetEmailLines(0, 1, c.lines, buffer.data(), c.size);
        ASSERT_GT(n, 0) << errorText(n);
        std::string got;
        if (c.libraryBuffer) {
            std::vector<char> copy(static_cast<size_t>(c.size) + 8);
            int32_t m = zemDebug(0, ZEM_DEBUG_TOP_BUFFER, copy.data(), static_cast<int32_t>(copy.size()));
            EXPECT_EQ(m, n);
            got.assign(copy.data(), static_cast<size_t>(m > 0 ? m : 0));
        } else {
            got.assign(buffer.data(), static_cast<size_t>(n));
            EXPECT_EQ(buffer[static_cast<size_t>(c.size)], '#') << "nothing written past the size";
        }
        EXPECT_EQ(zemStatistics(0, ZEM_STAT_BUFFER_USED), n);
        ASSERT_EQ(got.rfind("+OK", 0), 0u) << got.substr(0, 200);
        std::string want = firstLine(got) + c.text;
        if (want.size() > static_cast<size_t>(c.size))
            want.resize(static_cast<size_t>(c.size));
        EXPECT_EQ(got, want);
    }
    EXPECT_EQ(zemClose(0), 0);
}

TEST_F(IntegrationPop3, RetrieveRawIsTheServersAnswerByteForByte)
{
    fillMailbox(user, {kDotted, kSecond});
    ASSERT_EQ(login(user, password), 0);
    // a raw retrieval ends when the server has said nothing for this long
    zemIntegerParam(0, ZEM_POP3_REPLY_WAIT, 300);
    zemIntegerParam(0, ZEM_RETRIEVAL_MODE, 1);
    for (int32_t n : {1, 2}) {
        SCOPED_TRACE(n);
        std::string name = "raw" + std::to_string(n) + ".eml";
        ASSERT_EQ(retrieve(n, name.c_str()), 0);
        std::string saved = readFile(dir.file(name));
        const std::string& message = n == 1 ? kDotted : kSecond;
        EXPECT_EQ(firstLine(saved), "+OK " + std::to_string(crlf(message).size()) + " octets\r\n");
        EXPECT_EQ(saved, firstLine(saved) + stuffed(message) + ".\r\n");
        EXPECT_EQ(zemStatistics(0, ZEM_STAT_BODY_READ), static_cast<int32_t>(saved.size())) << "bytes received";
    }
    EXPECT_EQ(zemGetEmailCount(0), 2) << "the session goes on";
    EXPECT_EQ(zemClose(0), 0);
}

TEST_F(IntegrationPop3, RetrieveLineByLineIsTheMessageWithCrLf)
{
    fillMailbox(user, {kDotted, kSecond, kThird});
    ASSERT_EQ(login(user, password), 0);
    for (int32_t n : {1, 3, 2}) {
        SCOPED_TRACE(n);
        std::string name = "line" + std::to_string(n) + ".eml";
        ASSERT_EQ(retrieve(n, name.c_str()), 0);
        const std::string& message = n == 1 ? kDotted : n == 2 ? kSecond : kThird;
        EXPECT_EQ(readFile(dir.file(name)), crlf(message));
    }
    EXPECT_EQ(zemClose(0), 0);
}

// The second user's mailbox: only these tests change one.
TEST_F(IntegrationPop3, DeleteTakesEffectAtQuitOnly)
{
    auto uids = fillMailbox(user2, {kSecond, kThird, kDotted});
    ASSERT_EQ(uids.size(), 3u);

    // without QUIT the session ends with nothing deleted
    ASSERT_EQ(login(user2, password2), 0);
    EXPECT_EQ(zemDeleteEmail(0, 1), 0);
    EXPECT_EQ(zemStatistics(0, ZEM_STAT_REPLY_CODE), 100) << "+OK";
    zemAbort(0);
    ASSERT_EQ(login(user2, password2), 0);
    EXPECT_EQ(zemGetEmailCount(0), 3);

    // with QUIT it is gone
    EXPECT_EQ(zemDeleteEmail(0, 2), 0);
    EXPECT_EQ(zemStatistics(0, ZEM_STAT_REPLY_CODE), 100);
    EXPECT_EQ(zemGetEmailCount(0), 2) << "a deleted message no longer counts";
    EXPECT_EQ(zemClose(0), 0);

    ASSERT_EQ(login(user2, password2), 0);
    EXPECT_EQ(zemGetEmailCount(0), 2);
    EXPECT_EQ(uidl(-1), "+OK\r\n1 " + uids[0] + "\r\n2 " + uids[2] + "\r\n");
    ASSERT_EQ(retrieve(2), 0);
    EXPECT_EQ(readFile(dir.file("msg.eml")), crlf(kDotted)) << "the third is now the second";
    EXPECT_EQ(zemClose(0), 0);
    auto left = mailboxFiles(user2);
    ASSERT_EQ(left.size(), 2u);
    EXPECT_EQ(left[0].substr(0, left[0].find(':')), uids[0]);
    EXPECT_EQ(left[1].substr(0, left[1].find(':')), uids[2]);
}

TEST_F(IntegrationPop3, MessagesThatDoNotExist)
{
    fillMailbox(user, {kSecond, kThird});
    ASSERT_EQ(login(user, password), 0);
    // a refused query leaves the session as it is
    EXPECT_EQ(zemGetEmailSize(0, 3), 0);
    EXPECT_EQ(zemStatistics(0, ZEM_STAT_REPLY_CODE), 500) << "-ERR";
    EXPECT_EQ(uidl(9), "-ERR There's no message 9.\r\n");
    EXPECT_EQ(zemDeleteEmail(0, 3), 0);
    EXPECT_EQ(zemStatistics(0, ZEM_STAT_REPLY_CODE), 500);
    EXPECT_EQ(zemGetEmailCount(0), 2);
    EXPECT_EQ(zemGetEmailSize(0, 2), static_cast<int32_t>(crlf(kThird).size()));

    // a refused retrieval fails the run, which ends the connection
    struct Case {
        bool top;   // TOP, else RETR
        int32_t number;
    } cases[] = {{false, 3}, {true, 7}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.top ? "TOP" : "RETR");
        char buffer[256];
        int32_t r = c.top ? zemGetEmailLines(0, c.number, 0, buffer, sizeof buffer) : retrieve(c.number);
        EXPECT_EQ(r, ZEM_POP3_ERROR);
        EXPECT_EQ(errorText(ZEM_POP3_ERROR),
                  "POP3 returned error. -ERR There's no message " + std::to_string(c.number) + ".\r\n");
        EXPECT_EQ(zemStatistics(0, ZEM_STAT_SOCKET), -1) << "no connection";
        ASSERT_EQ(login(user, password), 0);
        EXPECT_EQ(zemGetEmailCount(0), 2);
    }
    EXPECT_EQ(zemClose(0), 0);
}

// Once a failure has closed a POP3 connection, the next POP3 query on the
// channel fails when it tries to send, instead of waiting for the closed
// socket to become writable.
TEST_F(IntegrationPop3, QueryAfterTheConnectionWasClosedFailsInsteadOfWaitingForever)
{
    fillMailbox(user, {kSecond});
    ASSERT_EQ(login(user, password), 0);
    ASSERT_EQ(retrieve(5), ZEM_POP3_ERROR);
    ASSERT_EQ(zemStatistics(0, ZEM_STAT_SOCKET), -1) << "the refusal ended the connection";
    // driven step by step, so that the test ends even while the bug is there
    zemIntegerParam(0, ZEM_REPLY_TIMEOUT, 1000);
    zemIntegerParam(0, ZEM_BLOCKING_MODE, 0);
    ASSERT_EQ(zemGetEmailCount(0), 0);
    int32_t r = ZEM_CALL_AGAIN;
    auto end = Clock::now() + 3s;
    while (r > 0 && Clock::now() < end)
        r = zemDriver(0);
    EXPECT_LT(r, 0) << "still " << r << " three seconds on, with a reply time-out of one";
    zemIntegerParam(0, ZEM_BLOCKING_MODE, 1);
}

} // namespace
