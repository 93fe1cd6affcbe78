/*
 * Runs a scripted TCP server on the loopback address that serves a single client and can switch to
 * TLS partway through. The builder methods only queue Steps. start launches run in its own thread,
 * and wait joins that thread and tells whether every step went as written. run plays the steps in
 * order. It reads lines through readLine and readSome and writes through writeAll, and all three
 * go through the OpenSSL session once a startTls step has set ssl_. Received lines collect in
 * lines_, firstTlsLine_ marks where the encrypted part begins, and the first failure text stops
 * the script. testCertificates makes the certificate directory once per process.
 */
#include "tls_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "servers_env.h"

namespace zemtest {

namespace {
// These are the values of Step::kind, and run dispatches on them in its switch.
enum { stepSend, stepExpect, stepTls, stepPause, stepClose, stepReadToClose };
// This bounds each poll and the socket receive and send time-outs; in run, 5000 ms becomes a
// timeval of 5 seconds.
constexpr int stepTimeoutMs = 5000;
} // namespace

// Wraps the script thread. The header names this type only in its unique_ptr member, and the type
// is complete here, where start and the destructor use it.
struct TlsPeerThread {
    std::thread thread;
};

TlsPeer::TlsPeer(std::string certDir) : certDir_(std::move(certDir))
{
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener_, reinterpret_cast<sockaddr*>(&sin), sizeof sin);
    listen(listener_, 4);
    socklen_t len = sizeof sin;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&sin), &len);
    port_ = ntohs(sin.sin_port);
}

// Joins the script thread first, so run is finished with listener_ before it is closed.
TlsPeer::~TlsPeer()
{
    wait();
    if (listener_ >= 0)
        ::close(listener_);
}

// Each builder only appends a Step and returns *this for chaining; nothing reaches the socket
// until run plays the list.
TlsPeer& TlsPeer::send(std::string bytes) { steps_.push_back({stepSend, std::move(bytes)}); return *this; }
TlsPeer& TlsPeer::expect(std::string line) { steps_.push_back({stepExpect, std::move(line)}); return *this; }
TlsPeer& TlsPeer::startTls(std::string name) { steps_.push_back({stepTls, std::move(name)}); return *this; }
// The duration is stored as decimal text and turned back into milliseconds with atoi in run; 250
// ms is kept as "250".
TlsPeer& TlsPeer::pause(std::chrono::milliseconds ms)
{
    steps_.push_back({stepPause, std::to_string(ms.count())});
    return *this;
}
// In run this step only ends the loop; the connection is closed by the teardown that follows the
// loop.
TlsPeer& TlsPeer::close() { steps_.push_back({stepClose, ""}); return *this; }
TlsPeer& TlsPeer::readUntilClose() { steps_.push_back({stepReadToClose, ""}); return *this; }

// Call start once, after the last builder call. run reads steps_ from its thread without locking,
// and a second start would destroy a still-joinable std::thread, which ends the program.
void TlsPeer::start()
{
    thread_ = std::make_unique<TlsPeerThread>();
    thread_->thread = std::thread([this] { run(); });
}

// wait can be called more than once: a joined thread is no longer joinable, and without start
// there is no thread at all. failure_ is read only after the join, so the result covers the whole
// script.
bool TlsPeer::wait()
{
    if (thread_ && thread_->thread.joinable())
        thread_->thread.join();
    return failure_.empty();
}

// The report starts with the failure text or "ok", followed by every received line cut to 200
// characters, one per indented line, for use in a test's failure message.
std::string TlsPeer::report() const
{
    std::string r = failure_.empty() ? "ok" : failure_;
    r += "\nreceived:";
    for (const auto& l : lines_)
        r += "\n  " + l.substr(0, 200);
    return r;
}

// firstTlsLine_ starts at the largest size_t, so the result stays empty until a handshake
// succeeds. After one, it is the number of lines read in plain text: 2 plain lines followed by 3
// encrypted ones give the last 3.
std::vector<std::string> TlsPeer::linesAfterTls() const
{
    if (firstTlsLine_ > lines_.size())
        return {};
    return std::vector<std::string>(lines_.begin() + static_cast<long>(firstTlsLine_), lines_.end());
}

// Returns the number of bytes read, 0 on end of stream or an SSL_read failure, -2 when nothing
// arrives within stepTimeoutMs, and recv's -1 on a socket error. poll is skipped while OpenSSL
// already holds decrypted bytes, because those bytes no longer show on the socket.
int TlsPeer::readSome(char* buffer, int size)
{
    pollfd p{conn_, POLLIN, 0};
    auto* ssl = static_cast<SSL*>(ssl_);
    if ((ssl == nullptr || SSL_pending(ssl) == 0) && poll(&p, 1, stepTimeoutMs) <= 0)
        return -2;   // time-out
    if (ssl != nullptr) {
        int n = SSL_read(ssl, buffer, size);
        return n > 0 ? n : 0;
    }
    return static_cast<int>(recv(conn_, buffer, static_cast<size_t>(size), 0));
}

// Serves a line from pending_ first and reads only when no complete line is buffered. Bytes after
// the LF stay in pending_ for the next call. On time-out or end of stream it returns false and
// leaves any partial line in pending_.
bool TlsPeer::readLine(std::string& line)
{
    for (;;) {
        size_t lf = pending_.find('\n');
        if (lf != std::string::npos) {
            line = pending_.substr(0, lf + 1);
            pending_.erase(0, lf + 1);
            return true;
        }
        char buffer[4096];
        int n = readSome(buffer, sizeof buffer);
        if (n <= 0)
            return false;
        pending_.append(buffer, static_cast<size_t>(n));
    }
}

// A single SSL_write or send call must take every byte, and a partial write counts as failure.
// MSG_NOSIGNAL keeps a client that has already closed from raising SIGPIPE in the test process.
bool TlsPeer::writeAll(const std::string& bytes)
{
    if (ssl_ != nullptr)
        return SSL_write(static_cast<SSL*>(ssl_), bytes.data(), static_cast<int>(bytes.size())) ==
               static_cast<int>(bytes.size());
    return ::send(conn_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

// Waits at most stepTimeoutMs for one client, then plays the steps until the last one or the first
// failure. After the loop it frees the session and the context and closes conn_.
void TlsPeer::run()
{
    pollfd p{listener_, POLLIN, 0};
    if (poll(&p, 1, stepTimeoutMs) <= 0) {
        failure_ = "no connection";
        return;
    }
    conn_ = accept(listener_, nullptr, nullptr);
    // These time-outs also bound the blocking reads and writes inside SSL_accept and SSL_write,
    // which do not go through poll.
    timeval tv{stepTimeoutMs / 1000, 0};
    setsockopt(conn_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(conn_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    // A non-empty failure_ ends the loop, so only the first failure is reported. A close step and
    // a refused handshake end the loop by setting i to the step count.
    for (size_t i = 0; i < steps_.size() && failure_.empty(); ++i) {
        const Step& s = steps_[i];
        // Step numbers in messages count from 1.
        std::string where = "step " + std::to_string(i + 1) + ": ";
        switch (s.kind) {
        case stepSend:
            if (!writeAll(s.text))
                failure_ = where + "send failed";
            break;
        case stepExpect: {
            std::string line;
            if (!readLine(line)) {
                failure_ = where + "no line, expected '" + s.text + "'";
                break;
            }
            // The raw line, CR LF included, is kept even when it does not match, so report shows
            // what actually arrived.
            lines_.push_back(line);
            std::string bare = line;
            // Strips every trailing CR and LF, so "EHLO x\r\n" compares as "EHLO x".
            while (!bare.empty() && (bare.back() == '\n' || bare.back() == '\r'))
                bare.pop_back();
            // A trailing '*' makes the pattern a prefix, so "EHLO*" matches "EHLO x". An empty
            // pattern is compared exactly and therefore expects an empty line.
            bool prefix = !s.text.empty() && s.text.back() == '*';
            std::string want = prefix ? s.text.substr(0, s.text.size() - 1) : s.text;
            if (prefix ? bare.compare(0, want.size(), want) != 0 : bare != want)
                failure_ = where + "expected '" + s.text + "', got '" + bare + "'";
            break;
        }
        case stepTls: {
            // The context is kept in ctx_ so that the teardown after the loop frees it whether or
            // not the handshake works.
            auto* ctx = SSL_CTX_new(TLS_server_method());
            ctx_ = ctx;
            // "NAME:tls1.1": a server that speaks nothing newer than TLS 1.1
            std::string name = s.text;
            // A name such as "old:tls1.1" loads old.pem and old.key and allows only TLS 1.0 and
            // 1.1. Security level 0, set on the context and in the cipher string, lets OpenSSL use
            // those protocols and their ciphers. The name must be longer than 7 characters, so
            // ":tls1.1" alone stays a plain name.
            if (name.size() > 7 && name.compare(name.size() - 7, 7, ":tls1.1") == 0) {
                name.erase(name.size() - 7);
                SSL_CTX_set_security_level(ctx, 0);
                SSL_CTX_set_min_proto_version(ctx, TLS1_VERSION);
                SSL_CTX_set_max_proto_version(ctx, TLS1_1_VERSION);
                SSL_CTX_set_cipher_list(ctx, "DEFAULT:@SECLEVEL=0");
            }
            // The name picks the files in certDir_, so "valid" gives valid.pem and valid.key.
            std::string cert = certDir_ + "/" + name + ".pem", key = certDir_ + "/" + name + ".key";
            if (SSL_CTX_use_certificate_chain_file(ctx, cert.c_str()) != 1 ||
                SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM) != 1) {
                failure_ = where + "cannot load " + cert;
                break;
            }
            SSL* ssl = SSL_new(ctx);
            SSL_set_fd(ssl, conn_);
            // OpenSSL reads straight from the socket, so bytes already buffered in pending_ would
            // never reach it. Any client bytes received ahead of the handshake therefore fail the
            // step.
            if (!pending_.empty()) {
                failure_ = where + "the client sent bytes before the handshake";
                SSL_free(ssl);
                break;
            }
            // A failed handshake ends the script without setting failure_, so wait still returns
            // true. Tests tell this case apart through linesAfterTls, which stays empty.
            if (SSL_accept(ssl) != 1) {
                // the client refused our certificate: not a failure of the script
                SSL_free(ssl);
                ssl_ = nullptr;
                i = steps_.size();
                break;
            }
            // From here on, readSome and writeAll go through this session.
            ssl_ = ssl;
            // Lines before this index were read in plain text.
            firstTlsLine_ = lines_.size();
            break;
        }
        case stepPause:
            // This sleeps the script thread only; the client keeps running.
            std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(s.text.c_str())));
            break;
        case stepClose:
            i = steps_.size();
            break;
        case stepReadToClose: {
            char buffer[4096];
            // Drains and discards data until the client closes, a read fails, or stepTimeoutMs
            // passes with no data. These bytes are not added to lines_.
            while (readSome(buffer, sizeof buffer) > 0) {
            }
            break;
        }
        }
    }
    // SSL_shutdown sends the TLS close alert before the socket is closed.
    if (ssl_ != nullptr) {
        SSL_shutdown(static_cast<SSL*>(ssl_));
        SSL_free(static_cast<SSL*>(ssl_));
        ssl_ = nullptr;
    }
    if (ctx_ != nullptr) {
        SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
        ctx_ = nullptr;
    }
    ::close(conn_);
    conn_ = -1;
}

// C++ runs the initialiser of this function-local static once, even with concurrent callers. The
// script therefore runs at most once per process, and later calls return the same directory, or
// the same empty string after a failure. A different sourceDir on a later call is ignored.
std::string testCertificates(const std::string& sourceDir)
{
    static std::string dir = [&sourceDir] {
        // The user id in the name gives each user on a machine a directory of their own.
        std::string d = "/tmp/zem-test-certs-" + std::to_string(getuid());
        std::string out;
        // Both paths are quoted for the shell, and stderr is merged into out so that the printed
        // message includes the script's own errors.
        int rc = runCommand("bash " + shellQuoted(sourceDir + "/scripts/make-test-certs.sh") + " " +
                                shellQuoted(d) + " 2>&1",
                            &out);
        if (rc != 0) {
            std::fprintf(stderr, "make-test-certs.sh failed: %s\n", out.c_str());
            return std::string();
        }
        return d;
    }();
    return dir;
}

} // namespace zemtest
