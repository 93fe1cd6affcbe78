// A scripted loopback server that can switch to TLS, for the wire tests of
// STARTTLS, STLS and implicit TLS. Like ScriptServer, it plays a script in
// its own thread (every wait bounded) and records what the client sent; the
// TLS side is OpenSSL's server, with certificates from make-test-certs.sh.
//
//     TlsPeer peer(certs);
//     peer.send("220 hi\r\n").expect("EHLO x").send("250-x\r\n250 STARTTLS\r\n")
//         .expect("STARTTLS").send("220 go\r\n").startTls().expect("EHLO x") ...;
//     peer.start(); ... ; EXPECT_TRUE(peer.wait()) << peer.report();
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace zemtest {

class TlsPeer {
public:
    // certDir holds NAME.pem and NAME.key for the certificates startTls names
    explicit TlsPeer(std::string certDir);
    ~TlsPeer();
    TlsPeer(const TlsPeer&) = delete;
    TlsPeer& operator=(const TlsPeer&) = delete;

    uint16_t port() const { return port_; }

    // ---- the script (one connection)
    TlsPeer& send(std::string bytes);
    // one line, compared without its CR LF; a pattern ending in '*' is a prefix
    TlsPeer& expect(std::string line);
    // the server side of the handshake with certificate NAME; "NAME:tls1.1"
    // offers no protocol newer than TLS 1.1
    TlsPeer& startTls(std::string name = "valid");
    TlsPeer& pause(std::chrono::milliseconds ms);
    // closes the connection at once
    TlsPeer& close();
    // reads until the client closes (bounded)
    TlsPeer& readUntilClose();

    void start();
    // waits for the script (bounded), true when every step went as written
    bool wait();
    std::string report() const;
    // the lines the client sent, with their CR LF, in order
    const std::vector<std::string>& lines() const { return lines_; }
    // the lines the client sent after the handshake
    std::vector<std::string> linesAfterTls() const;

private:
    struct Step {
        int kind;
        std::string text;
    };
    void run();
    bool readLine(std::string& line);
    bool writeAll(const std::string& bytes);
    int readSome(char* buffer, int size);

    std::string certDir_;
    int listener_ = -1;
    int conn_ = -1;
    uint16_t port_ = 0;
    void* ctx_ = nullptr;
    void* ssl_ = nullptr;
    std::vector<Step> steps_;
    std::vector<std::string> lines_;
    size_t firstTlsLine_ = static_cast<size_t>(-1);
    std::string pending_;
    std::string failure_;
    std::unique_ptr<struct TlsPeerThread> thread_;
};

// The test certificates (made once per test run by scripts/make-test-certs.sh
// into a directory under /tmp); "" with a message on stderr when they cannot
// be made.
std::string testCertificates(const std::string& sourceDir);

} // namespace zemtest
