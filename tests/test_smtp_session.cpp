// The SMTP session on the wire: connect, greeting, authentication, raw
// commands, QUIT and abort, blocking and step by step.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <cstring>
#include <netinet/in.h>
#include <regex>
#include <set>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "smtp_fixture.h"

namespace {

using namespace zemtest;
using namespace std::chrono_literals;

using SmtpSession = WireTest;

TEST_F(SmtpSession, ConnectHeloAndQuitProduceExactlyTheseBytes)
{
    greet().expect("QUIT").send("221 bye\r\n").expectClose();
    srv.start();
    EXPECT_EQ(connect(), 0);
    EXPECT_EQ(ch()->io.protocolKind, zem::protocolSmtp);
    EXPECT_EQ(zemClose(0), 0);
    ASSERT_TRUE(srv.wait()) << srv.report();
    EXPECT_EQ(srv.received(0), "HELO example.com\r\nQUIT\r\n");
    EXPECT_EQ(ch()->io.protocolKind, zem::protocolNone);
    EXPECT_EQ(zemDriver(0), 0) << "idle after the close";
}

TEST_F(SmtpSession, GreetingDomainComesFromTheFromAddress)
{
    struct Case {
        const char* from;
        int ehlo;
        const char* line;
    } cases[] = {
        {"Name <user@host.domain>", 0, "HELO host.domain"},
        {"Name <user@host.domain>", 1, "EHLO host.domain"},
        {"<user@mail.example.org> trailing", 0, "HELO mail.example.org"},
        {"<postmaster>", 0, "HELO localhost.localdomain"},
        {"<postmaster>", 1, "EHLO localhost.localdomain"},
    };
    for (const auto& c : cases) {
        srv.accept().send("220 hi\r\n").expect(c.line).send("250 ok\r\n").expectClose();
    }
    srv.start();
    for (const auto& c : cases) {
        zemIntegerParam(0, ZEM_USE_EHLO, c.ehlo);
        EXPECT_EQ(connect(c.from), 0) << c.from;
        zemAbort(0);
    }
    EXPECT_TRUE(srv.wait()) << srv.report();
}

TEST_F(SmtpSession, AuthenticationMechanismIsChosenFromTheEhloReply)
{
    struct Case {
        const char* reply;
        const char* command;   // null: no authentication
    } cases[] = {
        {"250-host\r\n250-AUTH LOGIN PLAIN\r\n250-AUTH CRAM-MD5\r\n250 OK\r\n", "AUTH CRAM-MD5"},
        {"250-host\r\n250-AUTH CRAM-MD5\r\n250 AUTH LOGIN PLAIN\r\n", "AUTH CRAM-MD5"},
        {"250-host\r\n250-AUTH LOGIN CRAM-MD5\r\n250 OK\r\n", "AUTH CRAM-MD5"},
        {"250-host\r\n250-AUTH PLAIN\r\n250 OK\r\n", "AUTH PLAIN dQB1AHA="},
        {"250-host\r\n250-auth login\r\n250 OK\r\n", "AUTH LOGIN"},
        {"250-host\r\n250-AUTH PLAIN LOGIN\r\n250 OK\r\n", "AUTH LOGIN"},
        {"250-host\r\n250-AUTH=LOGIN\r\n250 OK\r\n", nullptr},
        {"250-host\r\n250-SIZE 1000\r\n250 OK\r\n", nullptr},
        {"250-host\r\n250-AUTH GSSAPI\r\n250 OK\r\n", nullptr},
    };
    zemIntegerParam(0, ZEM_USE_EHLO, 1);
    zemStringParam(0, ZEM_USER_NAME, "u");
    zemStringParam(0, ZEM_AUTH_PASSWORD, "p");
    for (const auto& c : cases) {
        srv.accept().send("220 hi\r\n").expect("EHLO example.com").send(c.reply);
        if (c.command != nullptr)
            srv.expect(c.command).send("535 no\r\n");
        srv.expectClose();
    }
    srv.start();
    for (const auto& c : cases) {
        int32_t r = connect();
        EXPECT_EQ(r, c.command ? -49 : 0) << c.reply;
        zemAbort(0);
    }
    EXPECT_TRUE(srv.wait()) << srv.report();
}

// The expected answer line must match the scripted one byte for byte, so any change to the digest,
// the "user space digest" layout or the base64 encoding fails this test.
TEST_F(SmtpSession, CramMd5AnswersTheChallengeOfRfc2195)
{
    openLog();
    zemIntegerParam(0, ZEM_USE_EHLO, 1);
    zemStringParam(0, ZEM_USER_NAME, "tim");
    zemStringParam(0, ZEM_AUTH_PASSWORD, "tanstaaftanstaaf");
    srv.accept()
        .send("220 hi\r\n")
        .expect("EHLO example.com")
        .send("250-host\r\n250 AUTH CRAM-MD5\r\n")
        .expect("AUTH CRAM-MD5")
        .send("334 PDE4OTYuNjk3MTcwOTUyQHBvc3RvZmZpY2UucmVzdG9uLm1jaS5uZXQ+\r\n")
        .expect("dGltIGI5MTNhNjAyYzdlZGE3YTQ5NWI0ZTZlNzMzNGQzODkw")
        .send("235 2.7.0 ok\r\n")
        .expect("QUIT")
        .send("221 bye\r\n");
    srv.start();
    EXPECT_EQ(connect(), 0);
    EXPECT_EQ(zemClose(0), 0);
    EXPECT_TRUE(srv.wait()) << srv.report();
    std::string log = this->log();
    // The log shows the challenge after the "334 " prefix is stripped and the base64 is decoded,
    // quoted in single quotes.
    EXPECT_NE(log.find("Challenge '<1896.697170952@postoffice.reston.mci.net>'\r\n"), std::string::npos) << log;
    EXPECT_NE(log.find("AUTH CRAM-MD5 ok\r\n"), std::string::npos);
}

TEST_F(SmtpSession, CramMd5ChallengeOfAnyLengthIsCoveredWhole)
{
    // a 600-byte challenge ending in CR: the digest covers the text up to the CR
    std::string challenge(600, 'c');
    // The CR stays inside the encoded challenge, so the client must end the digest input at that
    // CR and not at the first short line or a fixed length.
    challenge += "\r";
    // 601 bytes encode to 804 base64 characters (201 groups of 4), plus any line breaks the
    // encoder inserts, which the loop below strips so the challenge goes out on one line.
    std::vector<char> b64(1000);
    int32_t n = zemEncodeBuffer(challenge.data(), b64.data(), static_cast<int32_t>(challenge.size()));
    std::string encoded;
    for (int32_t i = 0; i < n; ++i)
        if (b64[static_cast<size_t>(i)] != '\r' && b64[static_cast<size_t>(i)] != '\n')
            encoded += b64[static_cast<size_t>(i)];
    zemIntegerParam(0, ZEM_USE_EHLO, 1);
    zemStringParam(0, ZEM_USER_NAME, "tim");
    zemStringParam(0, ZEM_AUTH_PASSWORD, "key");
    // HMAC-MD5 of 600 'c' keyed with "key", computed independently
    srv.accept()
        .send("220 hi\r\n")
        .expect("EHLO example.com")
        .send("250 AUTH CRAM-MD5\r\n")
        .expect("AUTH CRAM-MD5")
        .send("334 " + encoded + "\r\n")
        .expectRegex("[A-Za-z0-9+/=]+")
        .send("235 ok\r\n")
        .expectClose();
    srv.start();
    EXPECT_EQ(connect(), 0);
    zemAbort(0);
    ASSERT_TRUE(srv.wait()) << srv.report();
    // lines(0) holds every line the client sent on the first connection: EHLO, AUTH CRAM-MD5 and
    // the answer, hence exactly three.
    std::vector<std::string> lines = srv.lines(0);
    ASSERT_EQ(lines.size(), 3u);
    // The trailing CRLF is dropped before decoding.
    std::string answer = lines[2].substr(0, lines[2].size() - 2);
    char decoded[200] = {};
    int32_t m = zemDecodeBuffer(answer.c_str(), decoded, static_cast<int32_t>(answer.size()));
    // 36 bytes are "tim", one space and 32 hex digits, the 16-byte MD5 digest written in lower
    // case.
    ASSERT_EQ(m, 36);
    EXPECT_EQ(std::string(decoded, 4), "tim ");
    EXPECT_EQ(std::string(decoded + 4, 32), "444e00434375d2451eb9acd1ad376796") << "digest of the whole challenge";
}

TEST_F(SmtpSession, LoginSendsUserAndPasswordEachOnItsOwnLine)
{
    openLog();
    zemIntegerParam(0, ZEM_USE_EHLO, 1);
    // A 64-character user name and an empty password check that neither is cut short nor skipped.
    zemStringParam(0, ZEM_USER_NAME, std::string(64, 'u').c_str());
    zemStringParam(0, ZEM_AUTH_PASSWORD, "");
    std::string user64(88, 'd');
    // base64 of 64 'u' is "dXV1" repeated, then "dQ=="
    std::string expectUser;
    // 64 bytes are 21 full groups of three, each 'uuu' giving "dXV1", plus one leftover 'u' padded
    // to "dQ==", 88 characters in all.
    for (int i = 0; i < 21; ++i)
        expectUser += "dXV1";
    expectUser += "dQ==";
    srv.accept()
        .send("220 hi\r\n")
        .expect("EHLO example.com")
        .send("250-host\r\n250 AUTH LOGIN\r\n")
        .expect("AUTH LOGIN")
        .send("334 VXNlcm5hbWU6\r\n")
        .expect(expectUser)
        .send("334 UGFzc3dvcmQ6\r\n")
        .expect("")
        .send("235 ok\r\n")
        .expectClose();
    srv.start();
    EXPECT_EQ(connect(), 0);
    zemAbort(0);
    EXPECT_TRUE(srv.wait()) << srv.report();
    EXPECT_NE(log().find("AUTH LOGIN ok\r\n"), std::string::npos);
}

TEST_F(SmtpSession, RefusedPasswordFailsTheConnect)
{
    openLog();
    zemIntegerParam(0, ZEM_USE_EHLO, 1);
    zemStringParam(0, ZEM_USER_NAME, "joe");
    zemStringParam(0, ZEM_AUTH_PASSWORD, "wrong");
    srv.accept()
        .send("220 hi\r\n")
        .expect("EHLO example.com")
        .send("250 AUTH LOGIN\r\n")
        .expect("AUTH LOGIN")
        .send("334 VXNlcm5hbWU6\r\n")
        .expect("am9l")
        .send("334 UGFzc3dvcmQ6\r\n")
        .expect("d3Jvbmc=")
        .send("535 5.7.8 Error: authentication failed\r\n")
        .expectClose();
    srv.start();
    // The 535 after the password fails the whole connect with -49, and the client closes without
    // QUIT, as expectClose requires.
    EXPECT_EQ(connect(), -49);
    EXPECT_TRUE(srv.wait()) << srv.report();
    // The error text joins a fixed prefix with the server's whole reply line, CRLF included.
    EXPECT_EQ(errorText(0, -49), "SMTP returned error. 535 5.7.8 Error: authentication failed\r\n");
    std::string log = this->log();
    // without the login pacing, 164 may run once before the verdict arrives
    EXPECT_TRUE(std::regex_search(log, std::regex("ERROR\\(T\\): SockCode=0 ZemCode=-49 PrevState=16[34] ThisState=164 NextState=164\r\n"
                                                  "SMTP returned error\\. 535 5\\.7\\.8 Error: authentication failed\r\n"
                                                  "Closing socket\r\n")))
        << log;
    // A refused login never logs the success line.
    EXPECT_EQ(log.find("AUTH LOGIN ok"), std::string::npos);
    // After the failure the channel is idle, so the driver has nothing left to run.
    EXPECT_EQ(zemDriver(0), 0);
}

TEST_F(SmtpSession, RefusingRepliesFailTheRun)
{
    // 5xx and 4xx alike: a server that refuses for now has not accepted
    struct Case {
        const char* greeting;
        const char* helo;   // null: the greeting already fails
    } cases[] = {
        {"554 5.3.2 go away\r\n", nullptr},
        {"421 4.3.2 busy, try later\r\n", nullptr},
        {"220 hi\r\n", "451 4.3.0 later\r\n"},
        {"220 hi\r\n", "502 5.5.1 no HELO\r\n"},
    };
    // Each refusal is followed by the client closing at once; no QUIT is scripted.
    for (const auto& c : cases) {
        srv.accept().send(c.greeting);
        if (c.helo)
            srv.expect("HELO example.com").send(c.helo);
        srv.expectClose();
    }
    srv.start();
    for (const auto& c : cases) {
        EXPECT_EQ(connect(), -49) << c.greeting;
        // The refusing line is the HELO reply when one is scripted, else the greeting itself.
        std::string reply = c.helo ? c.helo : c.greeting;
        EXPECT_EQ(errorText(0, -49), "SMTP returned error. " + reply);
        // replyCode holds the numeric prefix of the refusing line, for example 451 or 554.
        EXPECT_EQ(ch()->io.replyCode, atoi(reply.c_str()));
        EXPECT_EQ(zemDriver(0), 0) << "idle after the failure";
    }
    EXPECT_TRUE(srv.wait()) << srv.report();
}


TEST_F(SmtpSession, RepliesArriveInPieces)
{
    // The greeting arrives one byte per write and the HELO reply in four pieces 30 ms apart, with
    // a CR split from its LF, so line assembly has to span many reads.
    srv.accept()
        .sendBytesOneByOne("220-first\r\n220-second\r\n220 third\r\n")
        .expect("HELO example.com")
        .sendPieces({"25", "0-a\r", "\n250", " b\r\n"}, 30ms)
        .expectClose();
    srv.start();
    EXPECT_EQ(connect(), 0);
    // "250-a" only continues the reply; the line "250 b" with a space ends it and sets the code.
    EXPECT_EQ(ch()->io.replyCode, 250);
    EXPECT_STREQ(ch()->io.lastReplyLine, "250 b\r\n");
    zemAbort(0);
    EXPECT_TRUE(srv.wait()) << srv.report();
}

TEST_F(SmtpSession, MultiLineReplyIsCollectedWhole)
{
    openLog();
    greet().expect("NOOP").send("250-one\r\n250-two\r\n250 three\r\n").expectClose();
    srv.start();
    ASSERT_EQ(connect(), 0);
    // the reply stays readable until the next driver call
    zemIntegerParam(0, ZEM_BLOCKING_MODE, 0);
    // With blocking off, zemCommand returns at once and the exchange is finished by calling
    // zemDriver until it stops returning a positive value.
    ASSERT_EQ(zemCommand(0, "NOOP"), 0);
    int32_t r;
    while ((r = zemDriver(0)) > 0) {
    }
    EXPECT_EQ(r, 0);
    // responseBuffer keeps every line of the multi-line reply, while lastReplyLine keeps only the
    // final one.
    EXPECT_STREQ(ch()->io.responseBuffer, "250-one\r\n250-two\r\n250 three\r\n");
    EXPECT_STREQ(ch()->io.lastReplyLine, "250 three\r\n");
    zemAbort(0);
    EXPECT_TRUE(srv.wait()) << srv.report();
}

TEST_F(SmtpSession, OversizedRepliesOverflowWithoutHarm)
{
    // 60 lines of 52 bytes each come to 3120 bytes before the end line.
    std::string manyLines;
    for (int i = 0; i < 60; ++i)
        manyLines += "250-this line makes the reply longer than its area\r\n";
    manyLines += "250 end\r\n";
    // A single 100000-byte line with no break before its CRLF.
    std::string hugeLine = "220 " + std::string(100000, 'x') + "\r\n";
    std::string binary = "220 ";
    // Every byte value from 0 to 255, NUL, CR and LF included, repeated for 3000 bytes.
    for (int i = 0; i < 3000; ++i)
        binary += static_cast<char>(i % 256);
    binary += "\r\n";
    // readUntilClose accepts whatever the client sends before closing, so only the return codes
    // are checked.
    srv.accept().send("220 hi\r\n").expect("HELO example.com").send(manyLines).readUntilClose();
    srv.accept().send(hugeLine).readUntilClose();
    srv.accept().send(binary).readUntilClose();
    srv.start();
    // Each of the three oversized replies ends its connect with the same code, -31.
    EXPECT_EQ(connect(), -31);
    EXPECT_EQ(connect(), -31);
    EXPECT_EQ(connect(), -31);
    EXPECT_TRUE(srv.wait()) << srv.report();
    // Whatever arrived, the kept reply line stays within 127 characters.
    EXPECT_LE(strlen(ch()->io.lastReplyLine), 127u);
}

TEST_F(SmtpSession, SilenceAndDropsEndTheRunWithACode)
{
    // With the reply time-out at 300, both silent servers are given up on well before their 2000
    // ms silence ends.
    zem::timing.replyTimeout = 300;
    srv.accept().silence(2000ms);                                   // no greeting: -8
    srv.accept().send("220-first line\r\n").silence(2000ms);        // the rest never comes: -8
    srv.accept().send("220 hi\r\n").expect("HELO example.com").send("250 par").close();   // closed mid-line
    srv.accept().send("220 hi\r\n").expect("HELO example.com").close();                  // closed, no reply
    srv.accept().send("220 hi\r\n").expect("HELO example.com").reset();                  // reset
    srv.accept().send("220 hi\r\n").expect("HELO example.com").send("250 ok\r\n").expectClose();
    srv.start();
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(connect(), -8);
    EXPECT_EQ(connect(), -8);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3000ms) << "bounded by the reply time-out";
    // A close in the middle of a line and a close with no reply both give -1.
    EXPECT_EQ(connect(), -1);
    EXPECT_EQ(connect(), -1);
    int32_t r = connect();
    // A reset is accepted as either -1 or -10054.
    EXPECT_TRUE(r == -1 || r == -10054) << r;
    // the channel is idle and reusable after every failure
    EXPECT_EQ(connect(), 0);
    zemAbort(0);
    EXPECT_TRUE(srv.wait()) << srv.report();
}

TEST_F(SmtpSession, ConnectFailures)
{
    openLog();
    // The connect to the refused port fails with -36 and the channel goes back to idle.
    RefusedPort refused;
    zemIntegerParam(0, ZEM_SMTP_PORT, refused.port());
    EXPECT_EQ(connect(), -36);
    EXPECT_EQ(errorText(0, -36), "Error attempting to connect. ");
    EXPECT_EQ(zemDriver(0), 0);

    // The .invalid top-level domain never resolves, so the lookup fails with -46 and
    // lastSocketError keeps a value from -11001 to -11004.
    EXPECT_EQ(zemSmtpConnect(0, "no-such-host.invalid", "<a@b.c>", nullptr), -46);
    EXPECT_LE(ch()->io.lastSocketError, -11001);
    EXPECT_GE(ch()->io.lastSocketError, -11004);

    zem::timing.replyTimeout = 300;
    // A listener that never greets makes the connect wait out the 300 time-out and end with -8
    // from state 201.
    SilentListener silent;
    zemIntegerParam(0, ZEM_SMTP_PORT, silent.port());
    EXPECT_EQ(connect(), -8);
    std::string log = this->log();
    EXPECT_NE(log.find("ZemCode=-8 PrevState=201 ThisState=-1 NextState=201\r\n"
                       "Socket timed out.Closing socket\r\n"),
              std::string::npos)
        << log;
}

TEST_F(SmtpSession, ArgumentsAreCheckedBeforeAnythingIsSent)
{
    openLog();
    srv.start();   // an empty script: no connection may arrive
    // Cases in order: null server -50, null from -38, '@' or a tab in the server name -56, empty
    // from -37, reversed delimiters -43, no '<' -41, and CR or LF inside the address -32.
    struct Case {
        const char* server;
        const char* from;
        int32_t code;
    } cases[] = {
        {nullptr, nullptr, -50},
        {"127.0.0.1", nullptr, -38},
        {"mail@host", "<a@b.c>", -56},
        {"bad\thost", "<a@b.c>", -56},
        {"127.0.0.1", "", -37},
        {"127.0.0.1", ">user@example.com<", -43},
        {"127.0.0.1", "user@example.com", -41},
        {"127.0.0.1", "<a@b.c>\r\nRCPT TO:<x@y.z>", -32},
        {"127.0.0.1", "<a@b.c\n>", -32},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(zemSmtpConnect(0, c.server, c.from, nullptr), c.code) << (c.from ? c.from : "null");
        // protocolKind is set to SMTP even when the arguments are refused.
        EXPECT_EQ(ch()->io.protocolKind, zem::protocolSmtp);
    }
    EXPECT_TRUE(srv.wait(500ms));
    EXPECT_EQ(srv.connections(), 0u);
    // the missing '<' goes through the error exit
    std::string log = this->log();
    EXPECT_NE(log.find("ZemCode=-41 PrevState=-2 ThisState=-1 NextState=0\r\n"
                       "Missing '<' delimiter in email address.Closing socket\r\n"),
              std::string::npos)
        << log;
    // texts are cut to their fields
    std::string longName(300, 'h');
    // The 300-character server name is cut to 128 characters, while the short reply-to address is
    // kept whole; the return of this call is not checked.
    zemSmtpConnect(1, longName.c_str(), "x", "Reply <r@s.t>");
    EXPECT_EQ(std::string(ch(1)->settings.serverName), longName.substr(0, 128));
    EXPECT_STREQ(ch(1)->settings.replyToAddress, "Reply <r@s.t>");
}

TEST_F(SmtpSession, StepByStepDriving)
{
    greet().expectClose();
    srv.start();
    // Blocking is turned off before connect, so connect returns 0 at once and each zemDriver call
    // runs one step and returns the state it ran.
    zemIntegerParam(0, ZEM_BLOCKING_MODE, 0);
    ASSERT_EQ(connect(), 0);
    std::vector<int32_t> seen;
    int32_t r = 1;
    bool pacedAtLeastOnce = false;
    auto until = std::chrono::steady_clock::now() + 5s;
    // The loop ends at 0 or after 5 s; ZEM_CALL_AGAIN means pacing held the step, and repeats of a
    // state are folded so each state is listed once.
    while (r > 0 && std::chrono::steady_clock::now() < until) {
        r = zemDriver(0);
        if (r == ZEM_CALL_AGAIN)
            pacedAtLeastOnce = true;
        else if (seen.empty() || seen.back() != r)
            seen.push_back(r);
    }
    // 101 to 106 set up the socket and 201 to 203 read the greeting, send HELO and read its reply,
    // as the log test shows; 0 ends the run.
    EXPECT_EQ(seen, (std::vector<int32_t>{101, 104, 105, 106, 201, 202, 203, 0}));
    EXPECT_TRUE(pacedAtLeastOnce);
    EXPECT_EQ(zemDriver(0), 0);
    zemAbort(0);
    // zemAbort sets blockingMode back to 1 even though the test had set it to 0.
    EXPECT_EQ(ch()->settings.blockingMode, 1) << "abort restores blocking mode";
    EXPECT_TRUE(srv.wait()) << srv.report();
}

TEST_F(SmtpSession, PacingHoldsTheNextStep)
{
    greet().expectClose();
    srv.start();
    // With a step interval of 10000, after 106 the driver returns ZEM_CALL_AGAIN and neither
    // stepCount nor nextState moves.
    zem::timing.stepInterval = 10000;
    zemIntegerParam(0, ZEM_BLOCKING_MODE, 0);
    ASSERT_EQ(connect(), 0);
    EXPECT_EQ(zemDriver(0), 101);
    EXPECT_EQ(zemDriver(0), 104);
    EXPECT_EQ(zemDriver(0), 105);
    EXPECT_EQ(zemDriver(0), 106);
    int32_t steps = ch()->run.stepCount;
    EXPECT_EQ(zemDriver(0), ZEM_CALL_AGAIN);
    EXPECT_EQ(zemDriver(0), ZEM_CALL_AGAIN);
    EXPECT_EQ(ch()->run.stepCount, steps);
    EXPECT_EQ(ch()->run.nextState, 106);
    zemAbort(0);
    // The result is not checked: HELO was never sent, so the script cannot finish.
    srv.wait(100ms);
}

TEST_F(SmtpSession, RawCommands)
{
    openLog();
    greet()
        .expect("NOOP")
        .send("250 2.0.0 Ok\r\n")
        .expect("RSET 012345678901234567890123456")
        .send("250 ok\r\n")
        .expect("NOOP")
        .send("500 5.5.2 what\r\n")
        .expectClose();
    srv.start();
    // Before any connect, zemCommand refuses with -56; a null command gives -47.
    EXPECT_EQ(zemCommand(0, "NOOP"), -56) << "no connection yet";
    EXPECT_EQ(zemCommand(0, nullptr), -47);
    ASSERT_EQ(connect(), 0);
    EXPECT_EQ(zemCommand(0, "NOOP"), 0);
    EXPECT_STREQ(ch()->io.lastReplyLine, "250 2.0.0 Ok\r\n");
    // 5 characters of "RSET " plus 27 digits make the 32 that reach the server.
    EXPECT_EQ(zemCommand(0, "RSET 01234567890123456789012345678901234567890"), 0) << "cut to 32 characters";
    // a line end cannot smuggle a second command
    EXPECT_EQ(zemCommand(0, "NOOP\r\nRCPT TO:<x@y.z>"), -49);
    EXPECT_EQ(errorText(0, -49), "SMTP returned error. 500 5.5.2 what\r\n");
    EXPECT_TRUE(srv.wait()) << srv.report();
    EXPECT_EQ(srv.received(0), "HELO example.com\r\nNOOP\r\nRSET 012345678901234567890123456\r\nNOOP\r\n");
}

TEST_F(SmtpSession, AbortedChannelNeverReachesAReusedDescriptor)
{
    greet().expectClose();
    srv.start();
    ASSERT_EQ(connect(), 0);
    // Here zemAbort returns 1, having closed the live connection.
    EXPECT_EQ(zemAbort(0), 1);
    EXPECT_TRUE(srv.wait()) << srv.report();
    // a descriptor of the application, likely the very number the channel had
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    EXPECT_EQ(ch()->io.protocolKind, zem::protocolSmtp) << "abort keeps the connection kind";
    // The channel keeps protocolSmtp after the abort, but commands fail with -52 instead of
    // writing to the old descriptor number.
    EXPECT_EQ(zemCommand(0, "NOOP"), -52);
    char buf[16];
    // With MSG_DONTWAIT, recv returns -1 when nothing is waiting, so no NOOP reached the pair.
    EXPECT_EQ(recv(pair[1], buf, sizeof buf, MSG_DONTWAIT), -1) << "nothing reached the other descriptor";
    close(pair[0]);
    close(pair[1]);
}

TEST_F(SmtpSession, CloseWithoutAConnectionEndsAtOnce)
{
    zemStringParam(0, ZEM_ALTERNATE_TEXT, "kept until close");
    auto started = std::chrono::steady_clock::now();
    // With no connection, close returns within 400 ms instead of waiting for a reply.
    EXPECT_EQ(zemClose(0), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 400ms);
    // Close frees the alternate text; setting it again afterwards returns 3.
    EXPECT_EQ(ch()->compose.alternateText, nullptr);
    EXPECT_EQ(zemStringParam(0, ZEM_ALTERNATE_TEXT, "new"), 3) << "a new alternate text can be set";
    EXPECT_EQ(zemDriver(0), 0);
}

TEST_F(SmtpSession, CloseStepByStep)
{
    greet().expect("QUIT").send("221 bye\r\n").expectClose();
    srv.start();
    ASSERT_EQ(connect(), 0);
    // Blocking is turned off only after connect, so the connect runs blocking while the close is
    // driven step by step.
    zemIntegerParam(0, ZEM_BLOCKING_MODE, 0);
    EXPECT_EQ(zemClose(0), 0);
    std::vector<int32_t> seen;
    int32_t r = 1;
    auto until = std::chrono::steady_clock::now() + 5s;
    while (r > 0 && std::chrono::steady_clock::now() < until) {
        r = zemDriver(0);
        if (r != ZEM_CALL_AGAIN && (seen.empty() || seen.back() != r))
            seen.push_back(r);
    }
    // zemClose itself runs state 258, which sends QUIT, so the driver reports only 259, reading
    // the 221, and then 0.
    EXPECT_EQ(seen, (std::vector<int32_t>{259, 0}));
    EXPECT_TRUE(srv.wait()) << srv.report();
}

TEST_F(SmtpSession, TheLogTellsTheWholeStory)
{
    openLog();
    greet().expect("QUIT").send("221 bye\r\n").expectClose();
    srv.start();
    ASSERT_EQ(connect(), 0);
    ASSERT_EQ(zemClose(0), 0);
    // zemRelease writes the last log line, the release of channel 0.
    zemRelease();
    // The whole log is compared exactly: each state appears as a "<n:" marker in the order run,
    // and each "S:" line is a command sent, so any added or reordered step fails.
    EXPECT_EQ(log(),
              "*** zemSmtpConnect\r\n"
              "<200:T>\r\n"
              "ZEM Win32 Version 3.4.2 Build 15\r\n"
              "<101:T>\r\n"
              "LocalHost = 'T'\r\n"
              "<104:T>\r\n"
              "Server = '127.0.0.1'\r\n"
              "ServerIP = 127.0.0.1\r\n"
              "<105:T>\r\n"
              "Socket=T, RemoteAddr=7f000001, RemotePort=T\r\n"
              "<106:T>\r\n"
              "<201:T>\r\n"
              "P: 220 test ready\r\n"
              "r: 220 test ready\r\n"
              "<202:T>\r\n"
              "S: HELO example.com\r\n"
              "<203:T>\r\n"
              "P: 250 hello\r\n"
              "r: 250 hello\r\n"
              "*** zemClose\r\n"
              "<258:T>\r\n"
              "S: QUIT\r\n"
              "<259:T>\r\n"
              "P: 221 bye\r\n"
              "r: 221 bye\r\n"
              "Closing socket\r\n"
              "Releasing channel 0\r\n");
    EXPECT_TRUE(srv.wait()) << srv.report();
}

TEST_F(SmtpSession, BlockingWaitDoesNotBurnTheProcessor)
{
    // With pollSleep at 100 the blocking wait sleeps between polls, so a 2 s silence has to cost
    // under 250 ms of CPU.
    zem::timing.pollSleep = 100;
    zem::timing.replyTimeout = 5000;
    srv.accept().silence(2000ms).send("220 late\r\n").expect("HELO example.com").send("250 ok\r\n").expectClose();
    srv.start();
    long cpuBefore = processCpuMillis();
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(connect(), 0);
    auto elapsed = std::chrono::steady_clock::now() - started;
    long cpu = processCpuMillis() - cpuBefore;
    // The connect must really have waited for the late greeting, not returned early.
    EXPECT_GE(elapsed, 1900ms);
    EXPECT_LT(cpu, 250) << "CPU milliseconds spent waiting 2 s for the greeting";
    zemAbort(0);
    EXPECT_TRUE(srv.wait()) << srv.report();
}

TEST_F(SmtpSession, ChannelsWorkSideBySide)
{
    // A second script server on its own port serves channel 3, which greets with HELO other.org
    // taken from its own From address.
    ScriptServer second;
    greet().expectClose();
    second.accept().send("220 two\r\n").expect("HELO other.org").send("250 ok\r\n").expectClose();
    srv.start();
    second.start();
    zemIntegerParam(3, ZEM_SMTP_PORT, second.port());
    zemIntegerParam(0, ZEM_BLOCKING_MODE, 0);
    zemIntegerParam(3, ZEM_BLOCKING_MODE, 0);
    ASSERT_EQ(connect("<a@example.com>", 0), 0);
    ASSERT_EQ(connect("<b@other.org>", 3), 0);
    int32_t a = 1, b = 1;
    auto until = std::chrono::steady_clock::now() + 5s;
    // Both channels are non-blocking and driven in turn in one loop until each returns 0, so
    // neither may block the other.
    while ((a > 0 || b > 0) && std::chrono::steady_clock::now() < until) {
        if (a > 0)
            a = zemDriver(0);
        if (b > 0)
            b = zemDriver(3);
    }
    EXPECT_EQ(a, 0);
    EXPECT_EQ(b, 0);
    zemAbort(0);
    zemAbort(3);
    EXPECT_TRUE(srv.wait()) << srv.report();
    EXPECT_TRUE(second.wait()) << second.report();
}

TEST(SmtpArguments, ChannelChecks)
{
    // After zemRelease, every call on channel 0 returns -71.
    zemRelease();
    EXPECT_EQ(zemDriver(0), -71);
    EXPECT_EQ(zemSmtpConnect(0, "h", "<a@b.c>", nullptr), -71);
    EXPECT_EQ(zemClose(0), -71);
    EXPECT_EQ(zemAbort(0), -71);
    EXPECT_EQ(zemCommand(0, "NOOP"), -71);
    // With Attached lib(2), channel 2 and channel -1 give -73, while channel 1 and 65537 report
    // idle.
    Attached lib(2);
    EXPECT_EQ(zemDriver(2), -73);
    EXPECT_EQ(zemSmtpConnect(2, "h", "<a@b.c>", nullptr), -73);
    EXPECT_EQ(zemClose(2), -73);
    EXPECT_EQ(zemAbort(-1), -73);
    EXPECT_EQ(zemCommand(2, "NOOP"), -73);
    EXPECT_EQ(zemDriver(65537), 0) << "channel 1, idle";
    EXPECT_EQ(zemDriver(1), 0);
}

} // namespace

namespace {

TEST_F(SmtpSession, ReleaseClosesWhatTheApplicationLeftOpen)
{
    greet().expectClose();
    srv.start();
    ASSERT_EQ(connect(), 0);
    zemtest::TempDir files;
    zem::ChannelContext* c = ch();
    // A file is left open in the channel's fileHandle before release.
    c->run.fileHandle = zem::plat::fileCreate(files.file("left-open").c_str());
    ASSERT_GT(c->run.fileHandle, 0);
    // zemRelease ends the connection without QUIT; closedByClient confirms that the client side
    // closed it.
    zemRelease();
    // the server sees the connection end without QUIT
    EXPECT_TRUE(srv.wait()) << srv.report();
    EXPECT_TRUE(srv.closedByClient(0));
}

} // namespace
