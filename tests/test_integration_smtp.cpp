// The SMTP session against a real Postfix (passwords checked by Dovecot),
// through the exported functions only. The servers are started by
// scripts/mail-servers.sh; without ZEM_SERVERS_ENV these tests skip.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <cstring>
#include <iostream>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "servers_env.h"
#include "test_util.h"
#include "zem32.h"

namespace {

using namespace zemtest;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kHost = "127.0.0.1";
constexpr const char* kFrom = "Zem Test <testuser@zem.test>";

class IntegrationSmtp : public ::testing::Test {
protected:
    ServersEnv env;
    TempDir dir;
    std::string logPath = dir.file("trace.log");
    std::string maillogPath;
    size_t maillogStart = 0;

    void SetUp() override
    {
        if (!env.available())
            GTEST_SKIP() << "ZEM_SERVERS_ENV is not set: no mail servers to test against";
        ASSERT_TRUE(env.error().empty()) << env.error();
        ASSERT_EQ(zemAttach(2), 1);
        // no close pause or login pacing to wait for
        zemIntegerParam(0, ZEM_CLOSE_PAUSE, 0);
        zemIntegerParam(0, ZEM_LOGIN_PACING, 0);
        // short time-outs, so that a server that does not answer fails the
        // test instead of hanging it
        zemIntegerParam(0, ZEM_REPLY_TIMEOUT, 5000);
        zemIntegerParam(0, ZEM_CONNECT_TIMEOUT, 3000);
        // no pause between the steps of a session: these servers answer at once
        zemIntegerParam(0, ZEM_STEP_INTERVAL, 1);
        zemIntegerParam(0, ZEM_POLL_SLEEP, 20);
        ASSERT_GT(zemStringParam(0, ZEM_LOG_FILE, logPath.c_str()), 0);
        maillogPath = env.get("ZEM_SMTP_MAILLOG");
        maillogStart = readFile(maillogPath).size();
    }

    void TearDown() override
    {
        zemRelease();
        if (HasFailure())
            std::cerr << "---- library log\n" << readFile(logPath) << "---- Postfix log of this test\n"
                      << maillogSince() << "----\n";
    }

    int port(const char* key)
    {
        int n = env.port(key);
        EXPECT_NE(n, 0) << key << " missing in " << env.path();
        return n;
    }

    void useAuth(const char* user, const char* password)
    {
        zemIntegerParam(0, ZEM_USE_EHLO, 1);
        zemStringParam(0, ZEM_USER_NAME, user);
        zemStringParam(0, ZEM_AUTH_PASSWORD, password);
    }

    std::string errorText(int32_t code)
    {
        char buf[512] = {};
        zemErrorText(0, code, buf, sizeof buf);
        return buf;
    }

    std::string maillogSince() const
    {
        std::string text = readFile(maillogPath);
        return text.size() > maillogStart ? text.substr(maillogStart) : std::string();
    }

    // Postfix logs through a separate process, so a line may come a little late
    bool maillogShows(const std::string& needle) const
    {
        auto end = Clock::now() + 5s;
        do {
            if (maillogSince().find(needle) != std::string::npos)
                return true;
            std::this_thread::sleep_for(50ms);
        } while (Clock::now() < end);
        return false;
    }

    // connects with EHLO and the test user to the port named by portKey,
    // which offers the mechanisms in offered; expects the library to pick
    // mechanism, proves that the session is authenticated by relaying, closes
    void authenticateAndRelay(const char* portKey, const std::string& offered, const std::string& mechanism)
    {
        zemIntegerParam(0, ZEM_SMTP_PORT, port(portKey));
        useAuth(env.get("ZEM_MAIL_USER").c_str(), env.get("ZEM_MAIL_PASSWORD").c_str());

        ASSERT_EQ(zemSmtpConnect(0, kHost, kFrom, nullptr), 0) << errorText(ZEM_SMTP_ERROR);
        std::string log = readFile(logPath);
        EXPECT_NE(log.find("r: 250-AUTH " + offered + "\r\n"), std::string::npos) << log;
        EXPECT_NE(log.find("AUTH " + mechanism + " ok\r\n"), std::string::npos) << log;

        // this port relays only for an authenticated client, so an accepted
        // recipient elsewhere shows that the server took the authentication
        EXPECT_EQ(zemCommand(0, "MAIL FROM:<testuser@zem.test>"), 0) << errorText(ZEM_SMTP_ERROR);
        EXPECT_EQ(zemCommand(0, "RCPT TO:<someone@example.com>"), 0) << errorText(ZEM_SMTP_ERROR);
        EXPECT_EQ(zemCommand(0, "RSET"), 0) << errorText(ZEM_SMTP_ERROR);
        EXPECT_EQ(zemCommand(0, "NOOP"), 0) << errorText(ZEM_SMTP_ERROR);
        EXPECT_EQ(zemClose(0), 0);
        EXPECT_EQ(zemCommand(0, "NOOP"), ZEM_BAD_SERVER_NAME) << "no connection after the close";

        // and the server says which mechanism it was
        EXPECT_TRUE(maillogShows("sasl_method=" + mechanism + ", sasl_username=" + env.get("ZEM_MAIL_USER")))
            << maillogSince();
    }
};

// Which mechanisms a port offers is set per port in the servers' script; the
// library takes the strongest one offered each time.
TEST_F(IntegrationSmtp, AuthenticatesWithCramMd5AndIsThenAllowedToRelay)
{
    authenticateAndRelay("ZEM_SMTP_AUTH_PORT", "PLAIN LOGIN CRAM-MD5", "CRAM-MD5");
}

TEST_F(IntegrationSmtp, AuthenticatesWithLoginAndIsThenAllowedToRelay)
{
    authenticateAndRelay("ZEM_SMTP_AUTH_LOGIN_PORT", "PLAIN LOGIN", "LOGIN");
}

TEST_F(IntegrationSmtp, AuthenticatesWithPlainAndIsThenAllowedToRelay)
{
    authenticateAndRelay("ZEM_SMTP_AUTH_PLAIN_PORT", "PLAIN", "PLAIN");
}

TEST_F(IntegrationSmtp, WrongPasswordIsRefusedAndTheRightOneThenWorksAtOnce)
{
    zemIntegerParam(0, ZEM_SMTP_PORT, port("ZEM_SMTP_AUTH_PORT"));
    useAuth(env.get("ZEM_MAIL_USER").c_str(), "not-the-password");
    EXPECT_EQ(zemSmtpConnect(0, kHost, kFrom, nullptr), ZEM_SMTP_ERROR);
    EXPECT_EQ(errorText(ZEM_SMTP_ERROR).rfind("SMTP returned error. 535", 0), 0u) << errorText(ZEM_SMTP_ERROR);
    zemAbort(0);

    // the channel is usable again, and the servers do not hold the failure
    // against the next login from the same address
    zemStringParam(0, ZEM_AUTH_PASSWORD, env.get("ZEM_MAIL_PASSWORD").c_str());
    auto start = Clock::now();
    ASSERT_EQ(zemSmtpConnect(0, kHost, kFrom, nullptr), 0) << errorText(ZEM_SMTP_ERROR);
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    EXPECT_LT(took.count(), 1500) << "a login after a failed one was held back";
    EXPECT_EQ(zemCommand(0, "NOOP"), 0) << errorText(ZEM_SMTP_ERROR);
    EXPECT_EQ(zemClose(0), 0);
}

TEST_F(IntegrationSmtp, WithoutAuthenticationTheAuthPortRefusesToRelay)
{
    // HELO: no AUTH at all, so the recipient elsewhere is refused
    zemIntegerParam(0, ZEM_SMTP_PORT, port("ZEM_SMTP_AUTH_PORT"));
    ASSERT_EQ(zemSmtpConnect(0, kHost, kFrom, nullptr), 0) << errorText(ZEM_SMTP_ERROR);
    EXPECT_EQ(zemCommand(0, "MAIL FROM:<testuser@zem.test>"), 0) << errorText(ZEM_SMTP_ERROR);
    EXPECT_EQ(zemCommand(0, "RCPT TO:<someone@example.com>"), ZEM_SMTP_ERROR);
    EXPECT_EQ(errorText(ZEM_SMTP_ERROR).rfind("SMTP returned error. 554", 0), 0u) << errorText(ZEM_SMTP_ERROR);
    EXPECT_TRUE(maillogShows("Recipient address rejected: Access denied; from=<testuser@zem.test> "
                             "to=<someone@example.com> proto=SMTP helo=<zem.test>"))
        << maillogSince();
    zemAbort(0);
}

TEST_F(IntegrationSmtp, HeloOnTheOpenPortConnectsAndCloses)
{
    zemIntegerParam(0, ZEM_SMTP_PORT, port("ZEM_SMTP_PORT"));
    zemIntegerParam(0, ZEM_USE_EHLO, 0);
    ASSERT_EQ(zemSmtpConnect(0, kHost, kFrom, nullptr), 0) << errorText(ZEM_SMTP_ERROR);
    EXPECT_EQ(zemCommand(0, "NOOP"), 0) << errorText(ZEM_SMTP_ERROR);
    EXPECT_EQ(zemClose(0), 0);
    std::string log = readFile(logPath);
    EXPECT_EQ(log.find("AUTH"), std::string::npos) << log;
    // Postfix logs the end of a session with the count of each command
    EXPECT_TRUE(maillogShows("[127.0.0.1] helo=1 noop=1 quit=1 commands=3")) << maillogSince();
}

// POP3 itself is tested elsewhere; here only that Dovecot is up and greets
// with the time stamp APOP needs.
TEST_F(IntegrationSmtp, Pop3ServerGreets)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port("ZEM_POP3_PORT")));
    inet_pton(AF_INET, kHost, &addr.sin_addr);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << strerror(errno);
    std::string greeting;
    auto end = Clock::now() + 5s;
    while (greeting.find('\n') == std::string::npos && Clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0)
            continue;
        char buf[256];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            break;
        greeting.append(buf, static_cast<size_t>(n));
    }
    const char quit[] = "QUIT\r\n";
    EXPECT_EQ(send(fd, quit, sizeof quit - 1, MSG_NOSIGNAL), static_cast<ssize_t>(sizeof quit - 1));
    close(fd);
    EXPECT_EQ(greeting.rfind("+OK", 0), 0u) << greeting;
    EXPECT_NE(greeting.find('<'), std::string::npos) << greeting;
    EXPECT_EQ(greeting.size() >= 2 ? greeting.substr(greeting.size() - 2) : "", "\r\n") << greeting;
}

} // namespace
