// TLS and OAuth 2.0 on the wire: the STARTTLS and STLS sequences and their
// refusals, servers that close or speak plaintext where the handshake
// belongs, the handshake driven step by step, certificate checks, and the
// XOAUTH2 and OAUTHBEARER exchanges with the examples of their documents.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <thread>
#include <string>
#include <vector>

#include "frame/text.h"
#include "smtp/oauth.h"
#include "smtp_fixture.h"
#include "tls_peer.h"

namespace {

using namespace zemtest;
using namespace std::chrono_literals;

std::string base64Decoded(const std::string& text)
{
    // Decoded text is always shorter than its encoding, so size + 1 bytes suffice; a negative
    // result gives an empty string.
    std::vector<char> out(text.size() + 1);
    int32_t n = zemDecodeBuffer(text.c_str(), out.data(), static_cast<int32_t>(text.size()));
    return std::string(out.data(), n < 0 ? 0 : static_cast<size_t>(n));
}

std::string bare(std::string line)
{
    // Strips every trailing CR and LF, so lines compare the same whatever ending the peer
    // recorded.
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.pop_back();
    return line;
}

struct TlsWire : WireTest {
    // The certificates directory comes from the source tree; the peer is built with it before
    // SetUp checks that it exists.
    std::string certs = testCertificates(ZEM_SOURCE_DIR);
    TlsPeer peer{certs};

    void SetUp() override
    {
        ASSERT_FALSE(certs.empty()) << "no test certificates";
        // Channels 0 to 3 point both ports at the shared peer and trust its CA; tests with their
        // own peers overwrite the port for channel 0.
        for (int i = 0; i < 4; ++i) {
            zemIntegerParam(i, ZEM_SMTP_PORT, peer.port());
            zemIntegerParam(i, ZEM_POP3_PORT, peer.port());
            zemStringParam(i, ZEM_TLS_CA_FILE, (certs + "/ca.pem").c_str());
        }
        openLog();
    }
    int32_t smtp() { return zemSmtpConnect(0, "127.0.0.1", "Joe <joe@zem.test>", nullptr); }
    int32_t pop3() { return zemPop3Connect(0, "127.0.0.1", "joe", "secret"); }
    // The TLS description of channel 0, read into a 128-byte buffer; the tests expect it to start
    // with the protocol name.
    std::string tlsText()
    {
        char buffer[128];
        zemDebug(0, ZEM_DEBUG_TLS, buffer, sizeof buffer);
        return buffer;
    }
};

TEST_F(TlsWire, SmtpStartTlsThenEhloAgainThenAuthAllProtected)
{
    // After STARTTLS the client must send EHLO again before AUTH; "AUTH PLAIN *" accepts any
    // credentials, since they go out encoded.
    peer.send("220 hi\r\n")
        .expect("EHLO zem.test")
        .send("250-hi\r\n250-STARTTLS\r\n250 SIZE 1000\r\n")
        .expect("STARTTLS")
        .send("220 2.0.0 go ahead\r\n")
        .startTls()
        .expect("EHLO zem.test")
        .send("250-hi\r\n250 AUTH PLAIN\r\n")
        .expect("AUTH PLAIN *")
        .send("235 ok\r\n")
        .expect("QUIT")
        .send("221 bye\r\n");
    peer.start();
    zemStringParam(0, ZEM_USER_NAME, "joe");
    zemStringParam(0, ZEM_AUTH_PASSWORD, "secret");
    zemIntegerParam(0, ZEM_TLS_MODE, ZEM_TLS_MODE_STARTTLS);
    ASSERT_EQ(smtp(), 0) << errorText(0, ch()->io.lastSocketError);
    EXPECT_EQ(tlsText().rfind("TLSv1.3 ", 0), 0u) << tlsText();
    EXPECT_EQ(zemClose(0), 0);
    ASSERT_TRUE(peer.wait()) << peer.report();
    std::vector<std::string> protectedLines;
    // The first 10 characters of each line received after the handshake show that EHLO, AUTH and
    // QUIT, and nothing else, went through the protected connection.
    for (const auto& l : peer.linesAfterTls())
        protectedLines.push_back(bare(l).substr(0, 10));
    EXPECT_EQ(protectedLines, (std::vector<std::string>{"EHLO zem.t", "AUTH PLAIN", "QUIT"}));
    std::string text = log();
    // the handshake's states (108 shows only when the first round had to
    // wait for the server), the protocol line, and the decrypted traffic
    EXPECT_NE(text.find("<107:T>"), std::string::npos) << text;
    EXPECT_NE(text.find("TLS: TLSv1.3 TLS_"), std::string::npos) << text;
    EXPECT_NE(text.find("S: AUTH PLAIN "), std::string::npos) << text;
    EXPECT_NE(text.find("P: 235 ok"), std::string::npos) << text;
}

TEST_F(TlsWire, StartTlsNotOfferedOrRefusedFailsBeforeAnythingElseIsSent)
{
    struct Case {
        const char* ehloReply;
        const char* startTlsReply;   // null: STARTTLS must not be sent
        const char* inText;
    } cases[] = {
        {"250-hi\r\n250 AUTH PLAIN\r\n", nullptr, "Server does not offer TLS."},
        {"250-hi STARTTLS\r\n250 AUTH PLAIN\r\n", nullptr, "Server does not offer TLS."},
        {"250-hi\r\n250 STARTTLS\r\n", "454 4.7.0 TLS not available\r\n", "(454 4.7.0 TLS not available)"},
        {"250-hi\r\n250 STARTTLS\r\n", "250 what?\r\n", "(250 what?)"},
    };
    // In every case the user name and password are set, yet the server sees only EHLO, or EHLO and
    // STARTTLS, so no credentials or mail commands leave in clear. A STARTTLS inside the greeting
    // line of the EHLO reply does not count as an offer, and a refusing reply is quoted in
    // parentheses in the error text.
    for (const auto& c : cases) {
        TlsPeer p(certs);
        p.send("220 hi\r\n").expect("EHLO zem.test").send(c.ehloReply);
        if (c.startTlsReply != nullptr)
            p.expect("STARTTLS").send(c.startTlsReply);
        p.readUntilClose();
        p.start();
        zemIntegerParam(0, ZEM_SMTP_PORT, p.port());
        zemIntegerParam(0, ZEM_TLS_MODE, ZEM_TLS_MODE_STARTTLS);
        zemStringParam(0, ZEM_USER_NAME, "joe");
        zemStringParam(0, ZEM_AUTH_PASSWORD, "secret");
        EXPECT_EQ(smtp(), ZEM_TLS_NOT_OFFERED) << c.ehloReply;
        EXPECT_NE(errorText(0, ZEM_TLS_NOT_OFFERED).find(c.inText), std::string::npos)
            << errorText(0, ZEM_TLS_NOT_OFFERED);
        ASSERT_TRUE(p.wait()) << p.report();
        EXPECT_EQ(p.lines().size(), c.startTlsReply != nullptr ? 2u : 1u) << p.report();
    }
}

TEST_F(TlsWire, ServerThatClosesOrSpeaksPlaintextWhereTheHandshakeBelongs)
{
    struct Case {
        const char* name;
        std::function<void(TlsPeer&)> after;   // what follows the server's yes
        const char* inText;
    } cases[] = {
        {"closes", [](TlsPeer& p) { p.send("220 go\r\n").close(); }, "closed the connection during the handshake"},
        {"plaintext with the yes", [](TlsPeer& p) { p.send("220 go\r\n250 injected\r\n").readUntilClose(); },
         "sent data in clear"},
        {"plaintext after the yes",
         [](TlsPeer& p) { p.send("220 go\r\n").expect("*").send("250 plain text instead\r\n").readUntilClose(); },
         "TLS handshake failed. ("},
    };
    // Three ways the server breaks the handshake after its yes: it closes; it sends more plaintext
    // together with the yes; or it waits for the client's first handshake bytes and answers in
    // plaintext. Each ends with ZEM_TLS_HANDSHAKE_FAILED and leaves the channel without socket and
    // without TLS session.
    for (const auto& c : cases) {
        TlsPeer p(certs);
        p.send("220 hi\r\n").expect("EHLO zem.test").send("250-hi\r\n250 STARTTLS\r\n").expect("STARTTLS");
        c.after(p);
        p.start();
        zemIntegerParam(0, ZEM_SMTP_PORT, p.port());
        zemIntegerParam(0, ZEM_TLS_MODE, ZEM_TLS_MODE_STARTTLS);
        EXPECT_EQ(smtp(), ZEM_TLS_HANDSHAKE_FAILED) << c.name;
        EXPECT_NE(errorText(0, ZEM_TLS_HANDSHAKE_FAILED).find(c.inText), std::string::npos)
            << c.name << ": " << errorText(0, ZEM_TLS_HANDSHAKE_FAILED);
        EXPECT_EQ(ch()->io.socket, -1) << c.name;
        EXPECT_EQ(ch()->security.tls, nullptr) << c.name;
        p.wait();
    }
}

TEST_F(TlsWire, ImplicitTlsFailuresBeforeTheGreeting)
{
    struct Case {
        const char* name;
        std::function<void(TlsPeer&)> script;
        int32_t expected;
        const char* inText;
    } cases[] = {
        // TLS 1.2 is the least the library speaks
        {"TLS 1.1 only", [](TlsPeer& p) { p.startTls("valid:tls1.1").send("+OK hi\r\n"); }, ZEM_TLS_HANDSHAKE_FAILED,
         "TLS handshake failed. ("},
        // a server that never answers the hello: the connect time-out ends it
        {"silent", [](TlsPeer& p) { p.pause(1500ms); }, ZEM_TIMEOUT, "Socket timed out."},
        {"closes at once", [](TlsPeer& p) { p.close(); }, ZEM_TLS_HANDSHAKE_FAILED, "closed the connection"},
    };
    // A 700 ms connect time-out: the silent server waits 1500 ms, so the time-out ends the connect
    // first, and every case must finish within 1400 ms, twice the time-out.
    zem::timing.connectTimeout = 700;
    for (const auto& c : cases) {
        TlsPeer p(certs);
        c.script(p);
        p.start();
        zemIntegerParam(0, ZEM_POP3_PORT, p.port());
        zemIntegerParam(0, ZEM_TLS_MODE, ZEM_TLS_MODE_IMPLICIT);
        auto before = std::chrono::steady_clock::now();
        int32_t r = pop3();
        EXPECT_EQ(r, c.expected) << c.name << ": " << errorText(0, r);
        EXPECT_NE(errorText(0, r).find(c.inText), std::string::npos) << c.name << ": " << errorText(0, r);
        EXPECT_LT(std::chrono::steady_clock::now() - before, 1400ms) << c.name;
        p.wait();
    }
}

TEST_F(TlsWire, ImplicitTlsStepByStepNeverWaitsInsideAStep)
{
    // the server takes its time before and during the handshake
    peer.pause(300ms).startTls().pause(200ms).send("220 hi\r\n").expect("EHLO zem.test").send("250 hello\r\n")
        .readUntilClose();
    peer.start();
    // Blocking mode and blocking connect are off, so zemSmtpConnect only starts the work and
    // zemDriver must carry the handshake through the server's 300 ms and 200 ms pauses.
    zemIntegerParam(0, ZEM_TLS_MODE, ZEM_TLS_MODE_IMPLICIT);
    zemIntegerParam(0, ZEM_BLOCKING_MODE, 0);
    zemIntegerParam(0, ZEM_BLOCKING_CONNECT, 0);
    ASSERT_EQ(smtp(), 0);
    int32_t r = 1;
    int callAgain = 0;
    auto longest = 0us;
    auto start = std::chrono::steady_clock::now();
    // Drives the channel every millisecond for up to 5 s, measuring the longest single call; more
    // than 20 ZEM_CALL_AGAIN results show the handshake returned while waiting instead of blocking
    // inside a step.
    while (r > 0 && std::chrono::steady_clock::now() - start < 5s) {
        auto before = std::chrono::steady_clock::now();
        r = zemDriver(0);
        auto took = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - before);
        if (took > longest)
            longest = took;
        if (r == ZEM_CALL_AGAIN)
            ++callAgain;
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(r, 0) << errorText(0, r);
    EXPECT_GT(callAgain, 20) << "the handshake waited as 9999, call after call";
    // the longest step is the handshake's own arithmetic, far below the
    // server's pauses
    EXPECT_LT(longest, 150ms);
    // At least the sum of the server's two pauses must have passed, so the handshake did wait for
    // them.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 500ms);
    EXPECT_FALSE(tlsText().empty());
    zemAbort(0);
    peer.wait();
}

TEST_F(TlsWire, Pop3StlsThenUserAndPassProtected)
{
    // Only STLS goes in clear; USER, PASS and QUIT follow the handshake, so the peer records four
    // lines, three of them after TLS.
    peer.send("+OK hi <1.2@zem.test>\r\n")
        .expect("STLS")
        .send("+OK begin\r\n")
        .startTls()
        .expect("USER joe")
        .send("+OK\r\n")
        .expect("PASS secret")
        .send("+OK in\r\n")
        .expect("QUIT")
        .send("+OK bye\r\n");
    peer.start();
    zemIntegerParam(0, ZEM_TLS_MODE, ZEM_TLS_MODE_STARTTLS);
    ASSERT_EQ(pop3(), 0) << errorText(0, ch()->io.lastSocketError);
    EXPECT_EQ(zemClose(0), 0);
    ASSERT_TRUE(peer.wait()) << peer.report();
    EXPECT_EQ(peer.linesAfterTls().size(), 3u) << peer.report();
    EXPECT_EQ(peer.lines().size(), 4u) << "only STLS in clear";
}

TEST_F(TlsWire, Pop3StlsRefused)
{
    // A refused STLS ends the connect with ZEM_TLS_NOT_OFFERED and the reply in parentheses; the
    // peer sees only STLS, so USER and PASS never go out in clear.
    peer.send("+OK hi\r\n").expect("STLS").send("-ERR not here\r\n").readUntilClose();
    peer.start();
    zemIntegerParam(0, ZEM_TLS_MODE, ZEM_TLS_MODE_STARTTLS);
    EXPECT_EQ(pop3(), ZEM_TLS_NOT_OFFERED);
    EXPECT_NE(errorText(0, ZEM_TLS_NOT_OFFERED).find("(-ERR not here)"), std::string::npos);
    ASSERT_TRUE(peer.wait()) << peer.report();
    EXPECT_EQ(peer.lines().size(), 1u);
}

TEST_F(TlsWire, CertificateChecks)
{
    struct Case {
        const char* cert;
        const char* hostName;   // checked instead of 127.0.0.1 when set
        const char* caFile;     // relative to the certificates; "-" for none (system store)
        int verify;
        int32_t expected;
        const char* inText;
    } cases[] = {
        {"valid", "", "ca.pem", 1, 0, ""},
        {"valid", "localhost", "ca.pem", 1, 0, ""},
        {"valid", "LOCALHOST", "ca.pem", 1, 0, ""},
        {"valid", "", "cadir", 1, 0, ""},
        {"valid", "other.example", "ca.pem", 1, ZEM_CERT_NAME_MISMATCH, "mismatch"},
        {"valid", "127.0.0.2", "ca.pem", 1, ZEM_CERT_NAME_MISMATCH, "IP address mismatch"},
        {"valid", "", "-", 1, ZEM_CERT_UNTRUSTED, "unable to get local issuer certificate"},
        {"valid", "", "missing.pem", 1, ZEM_CERT_UNTRUSTED, "cannot read the CA file"},
        {"wronghost", "", "ca.pem", 1, ZEM_CERT_NAME_MISMATCH, "mismatch"},
        {"expired", "", "ca.pem", 1, ZEM_CERT_EXPIRED, "expired"},
        {"selfsigned", "", "ca.pem", 1, ZEM_CERT_UNTRUSTED, "self-signed"},
        {"selfsigned", "", "ca.pem", 0, 0, ""},
        {"expired", "nowhere.example", "-", 0, 0, ""},
        // a wildcard stands for exactly one whole left-most label
        {"wildcard", "mail.zem.test", "ca.pem", 1, 0, ""},
        {"wildcard", "zem.test", "ca.pem", 1, ZEM_CERT_NAME_MISMATCH, "mismatch"},
        {"wildcard", "a.mail.zem.test", "ca.pem", 1, ZEM_CERT_NAME_MISMATCH, "mismatch"},
        {"wildcard", "127.0.0.1", "ca.pem", 1, ZEM_CERT_NAME_MISMATCH, "mismatch"},
    };
    // Each case has its own peer and implicit TLS. The host name is compared without regard to
    // case, a verify of 0 accepts even a self-signed or expired certificate with no CA, and
    // zemAbort ends every case whether the login passed or not.
    for (const auto& c : cases) {
        std::string what = std::string(c.cert) + " as " + c.hostName + " with " + c.caFile;
        TlsPeer p(certs);
        p.startTls(c.cert).send("+OK hi\r\n").expect("USER joe").send("+OK\r\n").expect("PASS secret").send("+OK\r\n")
            .readUntilClose();
        p.start();
        zemIntegerParam(0, ZEM_POP3_PORT, p.port());
        zemIntegerParam(0, ZEM_TLS_MODE, ZEM_TLS_MODE_IMPLICIT);
        zemIntegerParam(0, ZEM_TLS_VERIFY, c.verify);
        zemStringParam(0, ZEM_TLS_HOST_NAME, c.hostName);
        // "-" becomes an empty CA file setting, which clears it for that case.
        std::string ca = std::string(c.caFile) == "-" ? "" : certs + "/" + c.caFile;
        zemStringParam(0, ZEM_TLS_CA_FILE, ca.c_str());
        int32_t r = pop3();
        EXPECT_EQ(r, c.expected) << what << ": " << errorText(0, r);
        if (r < 0) {
            EXPECT_NE(errorText(0, r).find(c.inText), std::string::npos) << what << ": " << errorText(0, r);
        }
        zemAbort(0);
        p.wait();
    }
}

TEST_F(TlsWire, ChannelsInThreadsEachWithTheirOwnSession)
{
    constexpr int kChannels = 4;
    std::vector<std::unique_ptr<TlsPeer>> peers;
    for (int i = 0; i < kChannels; ++i) {
        peers.push_back(std::make_unique<TlsPeer>(certs));
        // Each peer expects a NOOP carrying its own channel number, so a command that crossed into
        // another channel's session breaks that peer's script.
        peers.back()->startTls().send("220 hi\r\n").expect("EHLO zem.test").send("250-hi\r\n250 SIZE\r\n")
            .expect("NOOP " + std::to_string(i)).send("250 ok " + std::to_string(i) + "\r\n")
            .expect("QUIT").send("221 bye\r\n");
        peers.back()->start();
        zemIntegerParam(i, ZEM_SMTP_PORT, peers.back()->port());
        zemIntegerParam(i, ZEM_TLS_MODE, ZEM_TLS_MODE_IMPLICIT);
        zemStringParam(i, ZEM_TLS_CA_FILE, (certs + "/ca.pem").c_str());
    }
    // Three results per channel, written only by that channel's thread; -999 marks a slot that was
    // never set.
    std::vector<int32_t> results(kChannels * 3, -999);
    std::vector<std::thread> threads;
    for (int i = 0; i < kChannels; ++i)
        threads.emplace_back([i, &results] {
            results[static_cast<size_t>(i * 3)] = zemSmtpConnect(i, "127.0.0.1", "<joe@zem.test>", nullptr);
            results[static_cast<size_t>(i * 3 + 1)] = zemCommand(i, ("NOOP " + std::to_string(i)).c_str());
            results[static_cast<size_t>(i * 3 + 2)] = zemClose(i);
        });
    for (auto& t : threads)
        t.join();
    for (int i = 0; i < kChannels; ++i) {
        EXPECT_EQ(results[static_cast<size_t>(i * 3)], 0) << i;
        EXPECT_GE(results[static_cast<size_t>(i * 3 + 1)], 0) << i;
        EXPECT_EQ(results[static_cast<size_t>(i * 3 + 2)], 0) << i;
        EXPECT_TRUE(peers[static_cast<size_t>(i)]->wait()) << peers[static_cast<size_t>(i)]->report();
        char tls[128];
        zemDebug(i, ZEM_DEBUG_TLS, tls, sizeof tls);
        EXPECT_EQ(std::string(tls).rfind("TLSv1.3 ", 0), 0u) << i << ": " << tls;
    }
}

// ---- OAuth 2.0 ---------------------------------------------------------------

TEST(OAuthResponse, TheExamplesOfTheirDocuments)
{
    Attached lib{1};
    zem::ChannelContext* ctx = zem::channelFor(0);
    char line[8192];
    // RFC 7628, 4.1
    zem::setField(ctx->settings.serverName, "server.example.com");
    // The port is set in the channel directly, since the OAUTHBEARER response names host and port.
    ctx->io.port = 143;
    zem::setField(ctx->settings.userName, "user@example.com");
    zem::setField(ctx->security.oauthToken, "vF9cgp9ukTm0Tke4GwvpMkbGQlbcfiqTRwF06fJb==");
    // The command line is the given prefix, the encoded initial response and CRLF; the expected
    // line must match byte for byte.
    ASSERT_GT(zem::oauthCommandLine(ctx, "AUTH OAUTHBEARER ", zem::oauthBearer, line, sizeof line), 0);
    EXPECT_STREQ(line, "AUTH OAUTHBEARER bixhPXVzZXJAZXhhbXBsZS5jb20sAWhvc3Q9c2VydmVyLmV4YW1wbGUuY29tAXBvcnQ9MTQzAWF1"
                       "dGg9QmVhcmVyIHZGOWRmdDRxbVRjMk52YjNSbGNrQmhiSFJoZG1semRHRXVZMjl0Q2c9PQEB\r\n");
    // the XOAUTH2 protocol's example
    zem::setField(ctx->settings.userName, "someuser@example.com");
    zem::setField(ctx->security.oauthToken, "ya29.vF9dft4qmTc2Nvb3RlckBhdHRhdmlzdGEuY29tCg");
    // With an empty prefix the line holds only the encoded XOAUTH2 response and CRLF.
    ASSERT_GT(zem::oauthCommandLine(ctx, "", zem::oauthXoauth2, line, sizeof line), 0);
    EXPECT_STREQ(line, "dXNlcj1zb21ldXNlckBleGFtcGxlLmNvbQFhdXRoPUJlYXJlciB5YTI5LnZGOWRmdDRxbVRjMk52YjNSbGNrQmhkSFJoZG1"
                       "semRHRXVZMjl0Q2cBAQ==\r\n");
    // ',' and '=' in the user name are escaped in the GS2 header
    zem::setField(ctx->settings.userName, "a,b=c");
    char raw[8192];
    int32_t n = zem::oauthInitialResponse(ctx, zem::oauthBearer, raw, sizeof raw);
    // "a,b=c" becomes "a=2Cb=3Dc", 9 characters, after the 4 of "n,a=", so the first 13 bytes hold
    // the whole escaped header.
    EXPECT_EQ(std::string(raw, 13), "n,a=a=2Cb=3Dc") << n;
    // a response that does not fit is refused, never cut
    EXPECT_EQ(zem::oauthInitialResponse(ctx, zem::oauthBearer, raw, 20), 0);
}

TEST(OAuthResponse, ExtensionsAreWholeKeywordsOfTheirOwnLines)
{
    // The first line is skipped as the greeting; the keyword must stand alone, right after the
    // reply code of a later line, in either case.
    EXPECT_TRUE(zem::offersExtension("250-hi\r\n250-STARTTLS\r\n250 SIZE\r\n", "STARTTLS"));
    EXPECT_TRUE(zem::offersExtension("250-hi\r\n250 starttls\r\n", "STARTTLS"));
    EXPECT_FALSE(zem::offersExtension("250-hi STARTTLS\r\n250 SIZE\r\n", "STARTTLS"));
    EXPECT_FALSE(zem::offersExtension("250-hi\r\n250 STARTTLSX\r\n", "STARTTLS"));
    EXPECT_FALSE(zem::offersExtension("250 STARTTLS\r\n", "STARTTLS")) << "the first line is the greeting";
}

using OAuthWire = TlsWire;

TEST_F(OAuthWire, SmtpXoauth2AndOauthbearerAndTheirFailures)
{
    const std::string rfcError = "eyJzdGF0dXMiOiJpbnZhbGlkX3Rva2VuIiwic2NvcGUiOiJleGFtcGxlX3Njb3BlIiwib3BlbmlkLWNvbmZp"
                                 "Z3VyYXRpb24iOiJodHRwczovL2V4YW1wbGUuY29tLy53ZWxsLWtub3duL29wZW5pZC1jb25maWd1cmF0aW9u"
                                 "In0=";
    const std::string googleError = "eyJzdGF0dXMiOiI0MDEiLCJzY2hlbWVzIjoiYmVhcmVyIG1hYyIsInNjb3BlIjoiaHR0cHM6Ly9tYWls"
                                    "Lmdvb2dsZS5jb20vIn0=";
    struct Case {
        const char* offer;
        int mechanism;
        const char* verb;
        std::string challenge;   // "" for success at once
        const char* dummy;
        int32_t expected;
        const char* inText;
    } cases[] = {
        {"250 AUTH PLAIN XOAUTH2 OAUTHBEARER", 0, "AUTH XOAUTH2 ", "", "", 0, ""},
        {"250 AUTH PLAIN OAUTHBEARER", 0, "AUTH OAUTHBEARER ", "", "", 0, ""},
        {"250 AUTH PLAIN XOAUTH2 OAUTHBEARER", 2, "AUTH OAUTHBEARER ", rfcError, "AQ==", ZEM_SMTP_ERROR,
         "535 5.7.8 Authentication credentials invalid {\"status\":\"invalid_token\",\"scope\":\"example_scope\""},
        {"250 AUTH XOAUTH2", 0, "AUTH XOAUTH2 ", googleError, "", ZEM_SMTP_ERROR,
         "{\"status\":\"401\",\"schemes\":\"bearer mac\",\"scope\":\"https://mail.google.com/\"}"},
    };
    for (const auto& c : cases) {
        TlsPeer p(certs);
        p.send("220 hi\r\n").expect("EHLO zem.test").send(std::string("250-hi\r\n") + c.offer + "\r\n")
            .expect(std::string(c.verb) + "*");
        if (c.challenge.empty()) {
            p.send("235 2.7.0 ok\r\n");
        } else {
            p.send("334 " + c.challenge + "\r\n").expect(c.dummy).send("535 5.7.8 Authentication credentials invalid\r\n");
        }
        p.readUntilClose();
        p.start();
        zemIntegerParam(0, ZEM_SMTP_PORT, p.port());
        zemIntegerParam(0, ZEM_OAUTH_MECHANISM, c.mechanism);
        zemStringParam(0, ZEM_USER_NAME, "joe@zem.test");
        // The token is accepted and its length, 7, returned.
        ASSERT_EQ(zemStringParam(0, ZEM_OAUTH_TOKEN, "tok-123"), 7);
        int32_t r = smtp();
        EXPECT_EQ(r, c.expected) << c.offer << ": " << errorText(0, r);
        if (r < 0) {
            EXPECT_NE(errorText(0, r).find(c.inText), std::string::npos) << errorText(0, r);
        }
        zemAbort(0);
        ASSERT_TRUE(p.wait()) << p.report();
        ASSERT_GE(p.lines().size(), 2u);
        std::string sent = bare(p.lines()[1]).substr(strlen(c.verb));
        std::string expected = c.mechanism == 2 || std::string(c.verb) == "AUTH OAUTHBEARER "
                                   ? "n,a=joe@zem.test,\x01host=127.0.0.1\x01port=" + std::to_string(p.port()) +
                                         "\x01" "auth=Bearer tok-123\x01\x01"
                                   : std::string("user=joe@zem.test\x01" "auth=Bearer tok-123\x01\x01");
        EXPECT_EQ(base64Decoded(sent), expected);
    }
    // the token never stands in the log in clear
    EXPECT_EQ(rawLog().find("tok-123"), std::string::npos);
}

TEST_F(OAuthWire, Pop3InitialResponseOnTheCommandLineOrAfterTheEmptyChallenge)
{
    const std::string shortToken = "tok-123", longToken(300, 'k');
    const std::string rfcError = "eyJzdGF0dXMiOiJpbnZhbGlkX3Rva2VuIn0=";   // {"status":"invalid_token"}
    struct Case {
        std::string token;
        int mechanism;
        bool fails;
    } cases[] = {{shortToken, 1, false}, {longToken, 1, false}, {shortToken, 2, true}, {longToken, 2, true}};
    for (const auto& c : cases) {
        // Mechanism 1 sends XOAUTH2 and 2 OAUTHBEARER; the 7-character token fits on the AUTH
        // line, while the 300-character one must be sent after an empty "+ " challenge.
        std::string verb = c.mechanism == 2 ? "AUTH OAUTHBEARER" : "AUTH XOAUTH2";
        bool inline_ = c.token.size() < 100;
        TlsPeer p(certs);
        p.send("+OK hi\r\n");
        if (inline_) {
            p.expect(verb + " *");
        } else {
            p.expect(verb).send("+ \r\n").expect("*");
        }
        // On failure the server sends an error challenge, waits for the dummy answer and then
        // refuses; the error text must join the -ERR line and the decoded challenge.
        if (c.fails)
            p.send("+ " + rfcError + "\r\n").expect("AQ==").send("-ERR [AUTH] Authentication failed.\r\n");
        else
            p.send("+OK logged in\r\n");
        p.readUntilClose();
        p.start();
        zemIntegerParam(0, ZEM_POP3_PORT, p.port());
        zemIntegerParam(0, ZEM_OAUTH_MECHANISM, c.mechanism);
        zemStringParam(0, ZEM_OAUTH_TOKEN, c.token.c_str());
        int32_t r = pop3();
        EXPECT_EQ(r, c.fails ? ZEM_POP3_ERROR : 0) << verb << " " << c.token.size() << ": " << errorText(0, r);
        if (c.fails) {
            EXPECT_NE(errorText(0, r).find("-ERR [AUTH] Authentication failed. {\"status\":\"invalid_token\"}"),
                      std::string::npos)
                << errorText(0, r);
        }
        zemAbort(0);
        ASSERT_TRUE(p.wait()) << p.report();
        // The response is the first line when sent inline, otherwise the second; the bare AUTH
        // line must then stay within 255 characters.
        std::string response = bare(p.lines()[inline_ ? 0 : 1]);
        if (inline_)
            response = response.substr(verb.size() + 1);
        else
            EXPECT_LE(bare(p.lines()[0]).size(), 255u);
        EXPECT_NE(base64Decoded(response).find("auth=Bearer " + c.token + "\x01\x01"), std::string::npos);
    }
}

TEST(TlsParameters, RangesAndTextsAreChecked)
{
    Attached lib{1};
    // TLS mode takes 0 to 2 and returns 1 on success; values outside, like an OAuth mechanism of
    // 3, are refused with -1.
    EXPECT_EQ(zemIntegerParam(0, ZEM_TLS_MODE, 3), -1);
    EXPECT_EQ(zemIntegerParam(0, ZEM_TLS_MODE, -1), -1);
    EXPECT_EQ(zemIntegerParam(0, ZEM_TLS_MODE, 2), 1);
    EXPECT_EQ(zemIntegerParam(0, ZEM_OAUTH_MECHANISM, 3), -1);
    // A line break in the token is refused, so a token can never end the AUTH line and start
    // another command; 4097 characters fit, 5000 do not, and a CA file path of 300 does not.
    EXPECT_EQ(zemStringParam(0, ZEM_OAUTH_TOKEN, "a\r\nQUIT"), ZEM_BAD_ADDRESS_CHAR);
    EXPECT_EQ(zemStringParam(0, ZEM_OAUTH_TOKEN, std::string(5000, 'x').c_str()), ZEM_BUFFER_TOO_SMALL);
    EXPECT_EQ(zemStringParam(0, ZEM_OAUTH_TOKEN, std::string(4097, 'x').c_str()), 4097);
    EXPECT_EQ(zemStringParam(0, ZEM_TLS_CA_FILE, std::string(300, 'x').c_str()), ZEM_BUFFER_TOO_SMALL);
    std::vector<std::string> texts;
    // The TLS error codes run down from ZEM_TLS_NOT_OFFERED to ZEM_TLS_UNAVAILABLE; each must have
    // a text of its own, different from every one before it.
    for (int32_t code = ZEM_TLS_NOT_OFFERED; code >= ZEM_TLS_UNAVAILABLE; --code) {
        char buffer[200];
        ASSERT_GT(zemErrorText(0, code, buffer, sizeof buffer), 0) << code;
        for (const auto& t : texts)
            EXPECT_NE(t, buffer);
        texts.push_back(buffer);
    }
    EXPECT_EQ(texts[0], "Server does not offer TLS.");
}

} // namespace
