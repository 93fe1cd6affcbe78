// TLS and OAuth 2.0 against a real Postfix and Dovecot, started by
// scripts/tls-servers.sh (ZEM_TLS_SERVERS_ENV names their settings; without
// it these tests skip): every mode with every login sends a message with an
// attachment and fetches it back; bad certificates fail with their codes;
// STARTTLS required fails on a server without it before any login.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>

#include "servers_env.h"
#include "test_util.h"
#include "zem32.h"

namespace {

using namespace zemtest;
using namespace std::chrono_literals;

constexpr const char* kHost = "127.0.0.1";

// Fixture for tests against the TLS servers. SetUp skips when the settings are missing, attaches a
// single channel and gives it short timeouts and the CA file. The tests then connect over channel
// 0. TearDown releases the library and, only on failure, prints the library log and the part of
// each server log written since SetUp.
class IntegrationTls : public ::testing::Test {
protected:
    ServersEnv env{"ZEM_TLS_SERVERS_ENV"};
    TempDir dir;
    std::string logPath = dir.file("trace.log");
    // Byte sizes of the two server logs when the test began. maillogSince and dovecotLogSince cut
    // each log at these offsets, so a failure shows only this test's lines.
    size_t maillogStart = 0, dovecotLogStart = 0;

    void SetUp() override
    {
        // An unset variable skips the test, while a set one whose file cannot be read fails at the
        // next assertion with env.error().
        if (!env.available())
            GTEST_SKIP() << "ZEM_TLS_SERVERS_ENV is not set: no TLS mail servers to test against";
        ASSERT_TRUE(env.error().empty()) << env.error();
        // One channel is attached, so 0 is the only valid channel number in every call below.
        ASSERT_EQ(zemAttach(1), 1);
        // no close pause or login pacing to wait for
        zemIntegerParam(0, ZEM_CLOSE_PAUSE, 0);
        zemIntegerParam(0, ZEM_LOGIN_PACING, 0);
        // The value 5000 for reply, connect and POP3 reply waits bounds each step, so a silent
        // server fails a test rather than hanging it.
        zemIntegerParam(0, ZEM_REPLY_TIMEOUT, 5000);
        zemIntegerParam(0, ZEM_CONNECT_TIMEOUT, 5000);
        zemIntegerParam(0, ZEM_POP3_REPLY_WAIT, 5000);
        zemIntegerParam(0, ZEM_STEP_INTERVAL, 1);
        zemIntegerParam(0, ZEM_POLL_SLEEP, 20);
        // The log file must be accepted (positive return), because TearDown prints it when a test
        // fails.
        ASSERT_GT(zemStringParam(0, ZEM_LOG_FILE, logPath.c_str()), 0);
        // The CA that signed the test servers' certificates lets verification pass. The
        // bad-certificate test changes this setting case by case.
        zemStringParam(0, ZEM_TLS_CA_FILE, env.get("ZEM_TLS_CA_FILE").c_str());
        maillogStart = readFile(env.get("ZEM_SMTP_MAILLOG")).size();
        dovecotLogStart = readFile(env.get("ZEM_DOVECOT_LOG")).size();
    }

    void TearDown() override
    {
        zemRelease();
        // Failure output joins three sources: the library trace and both server logs cut at their
        // start offsets.
        if (HasFailure())
            std::cerr << "---- library log\n" << readFile(logPath) << "---- Postfix log\n" << maillogSince()
                      << "---- Dovecot log\n" << dovecotLogSince() << "----\n";
    }

    std::string maillogSince() { return readFile(env.get("ZEM_SMTP_MAILLOG")).substr(maillogStart); }
    std::string dovecotLogSince() { return readFile(env.get("ZEM_DOVECOT_LOG")).substr(dovecotLogStart); }

    // The buffer is zeroed first, so the result is an empty string if zemErrorText writes nothing
    // into it.
    std::string errorText(int32_t code)
    {
        char buf[512] = {};
        zemErrorText(0, code, buf, sizeof buf);
        return buf;
    }

    // password: SMTP LOGIN and POP3 USER/PASS; otherwise the OAuth mechanism
    void login(int mechanism)
    {
        // The user name is set for both kinds of login. Mechanism 0 sets the password and an empty
        // token, so no token left from an earlier OAuth round stays on the channel. Values 1 and 2
        // are passed on as the OAuth mechanism.
        zemStringParam(0, ZEM_USER_NAME, env.get("ZEM_MAIL_USER").c_str());
        if (mechanism == 0) {
            zemStringParam(0, ZEM_AUTH_PASSWORD, env.get("ZEM_MAIL_PASSWORD").c_str());
            zemStringParam(0, ZEM_OAUTH_TOKEN, "");
        } else {
            zemIntegerParam(0, ZEM_OAUTH_MECHANISM, mechanism);
            zemStringParam(0, ZEM_OAUTH_TOKEN, env.get("ZEM_OAUTH_TOKEN").c_str());
        }
    }

    // Counts the entries of the Maildir's new and cur folders. A delivered message appears in one
    // of them, so after one send into an emptied mailbox the count is 1.
    size_t mailboxSize()
    {
        size_t n = 0;
        for (const char* sub : {"/new", "/cur"})
            for (auto& e : std::filesystem::directory_iterator(env.get("ZEM_POP3_MAILDIR") + sub)) {
                (void)e;
                ++n;
            }
        return n;
    }
};

TEST_F(IntegrationTls, EveryModeAndLoginSendsAndFetchesAMessageWithAnAttachment)
{
    std::string attachment = dir.file("data.bin");
    std::string bytes;
    // Each byte is (i * 7919) & 0xFF. For example, i = 0 gives 0 and i = 1 gives 239. The
    // multiplier is odd, so every 256 consecutive values of i yield each byte value once, and the
    // attachment must survive a binary round trip.
    for (int i = 0; i < 5000; ++i)
        bytes += static_cast<char>((i * 7919) & 0xFF);
    writeFile(attachment, bytes);
    // Each TLS mode is paired with the names of its SMTP and POP3 port settings, and env.port
    // turns those names into numbers.
    struct Mode {
        int mode;
        const char* smtpPort;
        const char* pop3Port;
    } modes[] = {{ZEM_TLS_MODE_STARTTLS, "ZEM_SMTP_STARTTLS_PORT", "ZEM_POP3_STLS_PORT"},
                 {ZEM_TLS_MODE_IMPLICIT, "ZEM_SMTPS_PORT", "ZEM_POP3S_PORT"}};
    // Indexed by the mechanism number: 0 password, 1 XOAUTH2, 2 OAUTHBEARER. The same text is
    // searched for as sasl_method in the Postfix log.
    const char* names[] = {"password", "XOAUTH2", "OAUTHBEARER"};
    for (const auto& m : modes) {
        // Two modes times three logins gives six rounds, each a full send followed by a fetch.
        for (int mechanism = 0; mechanism <= 2; ++mechanism) {
            std::string what = std::string(m.smtpPort) + " with " + names[mechanism];
            // An empty mailbox at the start of each round lets the later checks expect exactly one
            // message.
            ASSERT_EQ(env.clearMailbox(env.get("ZEM_MAIL_USER")), "");
            // The Postfix log offset for this round only, so the count and sasl checks do not
            // match an earlier round's session.
            size_t logFrom = readFile(env.get("ZEM_SMTP_MAILLOG")).size();
            zemIntegerParam(0, ZEM_TLS_MODE, m.mode);
            zemIntegerParam(0, ZEM_SMTP_PORT, env.port(m.smtpPort));
            zemIntegerParam(0, ZEM_POP3_PORT, env.port(m.pop3Port));
            login(mechanism);
            int32_t r = zemSmtpConnect(0, kHost, "<testuser@zem.test>", nullptr);
            ASSERT_EQ(r, 0) << what << ": " << errorText(r);
            char tls[128];
            zemDebug(0, ZEM_DEBUG_TLS, tls, sizeof tls);
            // rfind with position 0 tests that the negotiated-protocol text starts with "TLSv1.3
            // ".
            EXPECT_EQ(std::string(tls).rfind("TLSv1.3 ", 0), 0u) << tls;
            std::string subject = "TLS " + what;
            r = zemSendEmail(0, "<testuser@zem.test>", "", "", subject.c_str(), "Over TLS.", attachment.c_str());
            ASSERT_EQ(r, 0) << what << ": " << errorText(r);
            EXPECT_EQ(zemClose(0), 0);
            // Postfix delivers on its own time
            for (int i = 0; i < 200 && mailboxSize() == 0; ++i)
                std::this_thread::sleep_for(50ms);
            // The loop above waits at most 200 × 50 ms = 10 s for delivery before this assertion
            // decides.
            ASSERT_EQ(mailboxSize(), 1u) << what;
            // the session's counts come with its "disconnect" line, which
            // Postfix may write after it has delivered the message
            std::string postfix = readFile(env.get("ZEM_SMTP_MAILLOG")).substr(logFrom);
            // The search waits up to another 10 s, because the counts checked below appear only on
            // the "disconnect from" line.
            for (int i = 0; i < 200 && postfix.find("disconnect from") == std::string::npos; ++i) {
                std::this_thread::sleep_for(50ms);
                postfix = readFile(env.get("ZEM_SMTP_MAILLOG")).substr(logFrom);
            }
            if (mechanism != 0) {
                EXPECT_NE(postfix.find(std::string("sasl_method=") + names[mechanism]), std::string::npos) << postfix;
            }
            if (m.mode == ZEM_TLS_MODE_STARTTLS) {
                // STARTTLS means two EHLOs (before and after the upgrade), one STARTTLS and one
                // AUTH in the session counts.
                EXPECT_NE(postfix.find("ehlo=2 starttls=1 auth=1"), std::string::npos) << postfix;
            }

            // OAuth rounds pass an empty password, and the token that login() set is used instead.
            r = zemPop3Connect(0, kHost, env.get("ZEM_MAIL_USER").c_str(),
                               mechanism == 0 ? env.get("ZEM_MAIL_PASSWORD").c_str() : "");
            ASSERT_EQ(r, 0) << what << ": " << errorText(r);
            ASSERT_EQ(zemGetEmailCount(0), 1);
            // Each round gets its own folder named by mode and mechanism digits, so a data.bin
            // from an earlier round cannot satisfy the byte check.
            std::string mailDir = dir.file("mail" + std::to_string(m.mode) + std::to_string(mechanism));
            std::filesystem::create_directories(mailDir);
            r = zemGetEmailFile(0, 1, "message.eml", mailDir.c_str(), mailDir.c_str());
            ASSERT_EQ(r, 0) << what << ": " << errorText(r);
            EXPECT_EQ(zemClose(0), 0);
            // The attachment comes back under its sent file name with the 5000 original bytes.
            EXPECT_EQ(readFile(mailDir + "/data.bin"), bytes) << what;
            std::string message = readFile(mailDir + "/message.eml");
            EXPECT_NE(message.find("Subject: " + subject), std::string::npos) << what;
            // Postfix notes the protection in the Received line
            EXPECT_NE(message.find("(using TLSv1.3 with cipher"), std::string::npos) << message.substr(0, 800);
        }
    }
    // These checks run once after all rounds, over the whole test's Dovecot log, since each OAuth
    // mechanism was used in both modes.
    std::string dovecot = dovecotLogSince();
    EXPECT_NE(dovecot.find("method=XOAUTH2"), std::string::npos) << dovecot;
    EXPECT_NE(dovecot.find("method=OAUTHBEARER"), std::string::npos) << dovecot;
    EXPECT_NE(dovecot.find("TLS"), std::string::npos) << dovecot;
}

TEST_F(IntegrationTls, BadCertificatesFailWithTheirCodes)
{
    // Each case gives a port setting name, whether to use POP3, whether to give the CA file, the
    // expected return code, and a substring the error text must contain.
    struct Case {
        const char* port;
        int pop3;
        bool withCa;
        int32_t expected;
        const char* inText;
    } cases[] = {
        {"ZEM_SMTPS_WRONGHOST_PORT", 0, true, ZEM_CERT_NAME_MISMATCH, "mismatch"},
        {"ZEM_SMTPS_EXPIRED_PORT", 0, true, ZEM_CERT_EXPIRED, "expired"},
        {"ZEM_SMTPS_SELFSIGNED_PORT", 0, true, ZEM_CERT_UNTRUSTED, "self-signed"},
        {"ZEM_SMTPS_PORT", 0, false, ZEM_CERT_UNTRUSTED, "unable to get local issuer"},
        {"ZEM_POP3S_PORT", 1, false, ZEM_CERT_UNTRUSTED, "unable to get local issuer"},
        {"ZEM_POP3_STLS_PORT", 1, false, ZEM_CERT_UNTRUSTED, "unable to get local issuer"},
    };
    for (const auto& c : cases) {
        // Without the CA file even the good servers' certificates lack a known issuer, which is
        // what the last three cases expect.
        zemStringParam(0, ZEM_TLS_CA_FILE, c.withCa ? env.get("ZEM_TLS_CA_FILE").c_str() : "");
        // Only the POP3 STLS port is given mode 1, and all the other ports get mode 2.
        zemIntegerParam(0, ZEM_TLS_MODE, std::string(c.port) == "ZEM_POP3_STLS_PORT" ? 1 : 2);
        // Only the port of the protocol being tried is set. The other keeps whatever an earlier
        // case left.
        zemIntegerParam(0, c.pop3 ? ZEM_POP3_PORT : ZEM_SMTP_PORT, env.port(c.port));
        // The POP3 credentials are literal because each case is expected to fail during the
        // handshake, before any login.
        int32_t r = c.pop3 ? zemPop3Connect(0, kHost, "testuser", "testpass")
                           : zemSmtpConnect(0, kHost, "<testuser@zem.test>", nullptr);
        EXPECT_EQ(r, c.expected) << c.port << ": " << errorText(r);
        // Beyond the code, the text must carry the verifier's reason, such as "self-signed" or
        // "unable to get local issuer".
        EXPECT_NE(errorText(r).find(c.inText), std::string::npos) << errorText(r);
    }
    // with the checks off the self-signed server is reached (for testing only)
    zemStringParam(0, ZEM_TLS_CA_FILE, "");
    // Verification off plus an empty CA file lets the same self-signed server that failed above
    // accept a connection and a clean close.
    zemIntegerParam(0, ZEM_TLS_VERIFY, 0);
    zemIntegerParam(0, ZEM_TLS_MODE, 2);
    zemIntegerParam(0, ZEM_SMTP_PORT, env.port("ZEM_SMTPS_SELFSIGNED_PORT"));
    login(0);
    EXPECT_EQ(zemSmtpConnect(0, kHost, "<testuser@zem.test>", nullptr), 0);
    EXPECT_EQ(zemClose(0), 0);
}

TEST_F(IntegrationTls, StartTlsRequiredAgainstAServerWithoutItSendsNoLogin)
{
    zemIntegerParam(0, ZEM_TLS_MODE, ZEM_TLS_MODE_STARTTLS);
    zemIntegerParam(0, ZEM_SMTP_PORT, env.port("ZEM_SMTP_NO_TLS_PORT"));
    login(0);
    // The connect must stop with ZEM_TLS_NOT_OFFERED rather than fall back to a plain login.
    EXPECT_EQ(zemSmtpConnect(0, kHost, "<testuser@zem.test>", nullptr), ZEM_TLS_NOT_OFFERED);
    EXPECT_EQ(errorText(ZEM_TLS_NOT_OFFERED), "Server does not offer TLS.");
    // Postfix counts the commands of the session: EHLO, and nothing after it
    std::string log;
    // Polls for up to 100 × 50 ms = 5 s until Postfix has logged this service's session end.
    for (int i = 0; i < 100; ++i) {
        log = maillogSince();
        if (log.find("postfix/notls/smtpd") != std::string::npos && log.find("disconnect from") != std::string::npos)
            break;
        std::this_thread::sleep_for(50ms);
    }
    // (other tests may run meanwhile: only the lines of this port count)
    std::string ours;
    // Splits the log at newlines, and a last line without one is still taken. When end reaches
    // log.size(), at becomes size + 1 and the loop stops.
    for (size_t at = 0, end; at < log.size(); at = end + 1) {
        end = log.find('\n', at);
        if (end == std::string::npos)
            end = log.size();
        std::string line = log.substr(at, end - at);
        if (line.find("postfix/notls/smtpd") != std::string::npos)
            ours += line + "\n";
    }
    // "ehlo=1 commands=1" proves that EHLO was the session's only command, so neither STARTTLS nor
    // AUTH was sent.
    EXPECT_NE(ours.find("disconnect from localhost[127.0.0.1] ehlo=1 commands=1"), std::string::npos) << ours;
    EXPECT_EQ(ours.find("auth="), std::string::npos) << ours;
}

TEST_F(IntegrationTls, ARefusedTokenShowsTheServersReason)
{
    zemIntegerParam(0, ZEM_TLS_MODE, ZEM_TLS_MODE_IMPLICIT);
    zemIntegerParam(0, ZEM_SMTP_PORT, env.port("ZEM_SMTPS_PORT"));
    zemIntegerParam(0, ZEM_POP3_PORT, env.port("ZEM_POP3S_PORT"));
    zemStringParam(0, ZEM_USER_NAME, "testuser");
    // Mechanisms 1 and 2 are XOAUTH2 and OAUTHBEARER, as the name table of the first test pairs
    // them.
    for (int mechanism = 1; mechanism <= 2; ++mechanism) {
        zemIntegerParam(0, ZEM_OAUTH_MECHANISM, mechanism);
        zemStringParam(0, ZEM_OAUTH_TOKEN, "not-a-valid-token");
        int32_t r = zemSmtpConnect(0, kHost, "<testuser@zem.test>", nullptr);
        // The server's refusal is returned as ZEM_SMTP_ERROR, and its text must hold the JSON
        // status the server sent back.
        EXPECT_EQ(r, ZEM_SMTP_ERROR);
        EXPECT_NE(errorText(r).find("\"status\":"), std::string::npos) << errorText(r);
        // The empty password makes the POP3 login use the refused token set above.
        r = zemPop3Connect(0, kHost, "testuser", "");
        EXPECT_EQ(r, ZEM_POP3_ERROR);
        EXPECT_NE(errorText(r).find("\"status\":"), std::string::npos) << errorText(r);
    }
}

} // namespace
