// The scripted server used by the protocol tests, driven by a plain socket.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <string>

#include "script_server.h"

using namespace std::chrono_literals;
using zemtest::Millis;
using zemtest::ScriptServer;
using Clock = std::chrono::steady_clock;

namespace {

// A blocking client socket with bounded reads.
class Client {
public:
    // Connects to the given loopback port. A failed connect is kept as errno in error_ instead of
    // failing the test, so tests can expect ECONNREFUSED.
    explicit Client(uint16_t port)
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
            error_ = errno;
    }
    // Closing on destruction is how the scoped clients in ClientClosingIsSeen signal a close to
    // the server.
    ~Client() { close(); }
    // Copying is deleted because two copies would close the same descriptor.
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    int connectError() const { return error_; }

    // send() may write only part of the bytes, so the loop repeats until all are written.
    // MSG_NOSIGNAL turns writing to a closed peer into an error instead of SIGPIPE. On failure,
    // the ASSERT returns from this function only.
    void send(std::string_view bytes)
    {
        while (!bytes.empty()) {
            ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            ASSERT_GT(n, 0) << "send failed, errno " << errno;
            bytes.remove_prefix(static_cast<size_t>(n));
        }
    }

    // One recv, waiting at most `bound`; "" on time-out or end of stream.
    std::string readSome(Millis bound = 2000ms)
    {
        pollfd p{fd_, POLLIN, 0};
        // poll returns 0 on time-out and -1 on error, and both give "". The bound is passed as
        // whole milliseconds.
        if (::poll(&p, 1, static_cast<int>(bound.count())) != 1)
            return {};
        char buf[4096];
        ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        // recv returns 0 when the peer closes and a negative value on error. Both mark the stream
        // as ended, so later reads stop early.
        if (n <= 0) {
            eof_ = true;
            return {};
        }
        return std::string(buf, static_cast<size_t>(n));
    }

    // Up to and including the next LF; what has come so far on time-out.
    std::string readLine(Millis bound = 2000ms)
    {
        // Bytes past the LF stay in buffer_ for the next call.
        const auto deadline = Clock::now() + bound;
        size_t nl;
        while ((nl = buffer_.find('\n')) == std::string::npos && !eof_ && Clock::now() < deadline)
            buffer_ += readSome(std::chrono::ceil<Millis>(deadline - Clock::now()));
        // Without an LF, whatever arrived is returned as a partial line, and the buffer is
        // emptied.
        size_t n = nl == std::string::npos ? buffer_.size() : nl + 1;
        std::string line = buffer_.substr(0, n);
        buffer_.erase(0, n);
        return line;
    }

    // True when the server closes the connection within the bound; what
    // arrives before that is appended to `rest`.
    bool readsEof(Millis bound = 2000ms, std::string* rest = nullptr)
    {
        const auto deadline = Clock::now() + bound;
        // Reads until end of stream or the deadline. Data is discarded unless `rest` is given.
        // With a 0 ms bound the loop does not run, so only an end already seen is reported.
        while (!eof_ && Clock::now() < deadline) {
            std::string s = readSome(std::chrono::ceil<Millis>(deadline - Clock::now()));
            if (rest)
                *rest += s;
        }
        return eof_;
    }

    void close()
    {
        if (fd_ >= 0)
            ::close(fd_);
        // Setting fd_ to -1 makes a second close, such as the destructor after an explicit
        // close(), do nothing.
        fd_ = -1;
    }

private:
    int fd_ = -1;
    int error_ = 0;
    bool eof_ = false;
    std::string buffer_;
};

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

} // namespace

TEST(ScriptServer, ExactLinesAreMatchedAndRecordedWithTheirLineEnds)
{
    ScriptServer srv;
    // Steps are chained before start(), which opens the listening port and makes port() non-zero.
    srv.accept()
        .send("220 hello\r\n")
        .expect("HELO example.com")
        .send("250 ok\r\n")
        .expect("QUIT")
        .send("221 bye\r\n")
        .close();
    srv.start();
    ASSERT_NE(srv.port(), 0);

    Client c(srv.port());
    ASSERT_EQ(c.connectError(), 0);
    EXPECT_EQ(c.readLine(), "220 hello\r\n");
    c.send("HELO example.com\r\n");
    EXPECT_EQ(c.readLine(), "250 ok\r\n");
    c.send("QUIT\r\n");
    EXPECT_EQ(c.readLine(), "221 bye\r\n");
    EXPECT_TRUE(c.readsEof());

    EXPECT_TRUE(srv.wait()) << srv.report();
    EXPECT_TRUE(srv.finished());
    EXPECT_TRUE(srv.failures().empty());
    // received, lines and sent use 0-based indexes, while the transcript labels connections from
    // 1.
    EXPECT_EQ(srv.connections(), 1u);
    EXPECT_EQ(srv.received(0), "HELO example.com\r\nQUIT\r\n");
    EXPECT_EQ(srv.lines(0), (std::vector<std::string>{"HELO example.com\r\n", "QUIT\r\n"}));
    EXPECT_EQ(srv.sent(0), "220 hello\r\n250 ok\r\n221 bye\r\n");
    // The script closed this connection, not the client.
    EXPECT_FALSE(srv.closedByClient(0));
    const std::string t = srv.transcript();
    // The transcript writes CR and LF as escapes, with one entry per line tagged by connection
    // number and S or C.
    EXPECT_TRUE(contains(t, "[1] S: 220 hello\\r\\n\n[1] C: HELO example.com\\r\\n\n")) << t;
    // asking for a connection that never was gives nothing, not a crash
    EXPECT_TRUE(srv.lines(5).empty());
    EXPECT_EQ(srv.received(5), "");
}

TEST(ScriptServer, PatternExpectationsMatchTheWholeLine)
{
    ScriptServer srv;
    // Line ends are removed before matching: the four-character predicate accepts "RSET" only once
    // its CRLF is gone. expectLike uses '*' and '?' as wildcards.
    srv.accept()
        .expectRegex("MAIL FROM:<[^>]+>")
        .expectPrefix("RCPT TO:")
        .expectLike("AUTH * dXNl*")
        .expectLike("NOOP ?")
        .expectLine([](std::string_view l) { return l.size() == 4; }, "four characters")
        .send("ok\r\n");
    srv.start();

    Client c(srv.port());
    c.send("MAIL FROM:<a@example.com>\r\nRCPT TO:<b@example.com>\r\nAUTH PLAIN dXNlcg==\r\nNOOP 1\r\nRSET\r\n");
    EXPECT_EQ(c.readLine(), "ok\r\n");
    EXPECT_TRUE(srv.wait()) << srv.report();

    // a regular expression that only matches part of the line is not enough
    ScriptServer partial;
    partial.accept().expectRegex("MAIL FROM:<[^>]+>").send("250 ok\r\n");
    partial.start();
    Client d(partial.port());
    // " SIZE=10" is left over after the regex's match, so the whole line does not match. The
    // server records one failure quoting the line and closes the connection.
    d.send("MAIL FROM:<a@example.com> SIZE=10\r\n");
    EXPECT_TRUE(d.readsEof());
    EXPECT_FALSE(partial.wait());
    ASSERT_EQ(partial.failures().size(), 1u) << partial.report();
    EXPECT_TRUE(contains(partial.failures()[0], "SIZE=10")) << partial.report();
}

TEST(ScriptServer, PiecesArriveInOrderWithThePauses)
{
    ScriptServer srv;
    srv.accept()
        .expect("GO")
        .sendPieces({"25", "0 o", "k\r\n"}, 30ms)
        .expect("AGAIN")
        .sendBytesOneByOne("354 go\r\n", 5ms)
        .close();
    srv.start();

    Client c(srv.port());
    auto t0 = Clock::now();
    c.send("GO\r\n");
    EXPECT_EQ(c.readLine(), "250 ok\r\n");
    // two pauses lie between the first and the last piece
    EXPECT_GE(Clock::now() - t0, 60ms);
    t0 = Clock::now();
    c.send("AGAIN\r\n");
    EXPECT_EQ(c.readLine(), "354 go\r\n");
    EXPECT_GE(Clock::now() - t0, 35ms);
    EXPECT_TRUE(srv.wait()) << srv.report();
    EXPECT_EQ(srv.sent(0), "250 ok\r\n354 go\r\n");
}

TEST(ScriptServer, MismatchesAreReportedWithBothTextsAndEndTheConnection)
{
    ScriptServer srv;
    srv.accept()
        .expect("HELO example.com")
        .send("250 ok\r\n")      // skipped after the failure
        .close()
        .accept()                // the next section still runs
        .expect("QUIT")
        .send("221 bye\r\n")
        .close();
    srv.start();

    Client a(srv.port());
    a.send("EHLO example.com\r\n");
    std::string rest;
    EXPECT_TRUE(a.readsEof(2000ms, &rest));
    // Nothing reached the client, because the mismatch came before the reply step.
    EXPECT_EQ(rest, "");

    // a bare LF is not a line end the protocols allow
    Client b(srv.port());
    // The line ends in a lone LF, which the server records as a failure mentioning "bare LF".
    b.send("QUIT\n");
    EXPECT_TRUE(b.readsEof());

    EXPECT_FALSE(srv.wait());
    const auto f = srv.failures();
    ASSERT_EQ(f.size(), 2u) << srv.report();
    EXPECT_TRUE(contains(f[0], "connection 1")) << f[0];
    EXPECT_TRUE(contains(f[0], "\"HELO example.com\"")) << f[0];
    EXPECT_TRUE(contains(f[0], "\"EHLO example.com\\r\\n\"")) << f[0];
    EXPECT_TRUE(contains(f[1], "connection 2")) << f[1];
    EXPECT_TRUE(contains(f[1], "bare LF")) << f[1];
    EXPECT_EQ(srv.sent(0), "");
    EXPECT_EQ(srv.sent(1), "");
    EXPECT_TRUE(contains(srv.transcript(), "!! connection 1, step 2")) << srv.transcript();
}

TEST(ScriptServer, TimeOutsAreReportedAndBounded)
{
    // a line that never completes
    const auto t0 = Clock::now();
    ScriptServer srv;
    // within() bounds the step before it. "QU" never becomes a line, so after 100 ms the failure
    // names the limit, the expected text and the partial bytes.
    srv.accept().expect("QUIT").within(100ms).send("221 bye\r\n");
    srv.start();
    Client c(srv.port());
    c.send("QU");
    EXPECT_TRUE(c.readsEof());
    EXPECT_FALSE(srv.wait());
    ASSERT_EQ(srv.failures().size(), 1u) << srv.report();
    EXPECT_TRUE(contains(srv.failures()[0], "100 ms")) << srv.failures()[0];
    EXPECT_TRUE(contains(srv.failures()[0], "\"QUIT\"")) << srv.failures()[0];
    EXPECT_TRUE(contains(srv.failures()[0], "\"QU\"")) << srv.failures()[0];

    // a connection that never comes
    ScriptServer lonely;
    // The default time-out also bounds waiting for a connection to arrive.
    lonely.defaultTimeout(100ms).accept().send("220 hello\r\n");
    lonely.start();
    EXPECT_FALSE(lonely.wait());
    ASSERT_EQ(lonely.failures().size(), 1u) << lonely.report();
    EXPECT_TRUE(contains(lonely.failures()[0], "no connection within 100 ms")) << lonely.failures()[0];

    // wait() gives up on a script that runs too long, and says so
    ScriptServer slow;
    slow.accept().silence(10s);
    slow.start();
    Client d(slow.port());
    ASSERT_TRUE(slow.waitForConnections(1));
    // wait(50ms) gives up while the 10 s silence runs. The client then sees the connection end,
    // and the whole test stays under 1.5 s.
    EXPECT_FALSE(slow.wait(50ms));
    EXPECT_TRUE(contains(slow.report(), "did not finish within 50 ms")) << slow.report();
    EXPECT_TRUE(d.readsEof());

    EXPECT_LT(Clock::now() - t0, 1500ms);
}

TEST(ScriptServer, ClientClosingIsSeen)
{
    const auto t0 = Clock::now();
    ScriptServer srv;
    // The first silence ends early when client a closes. readUntilClose records whatever arrives.
    // The last section's close expectation fails with the 1 s bound, because client d sends NOOP.
    srv.accept()
        .silence(5s)            // ends early when the client goes
        .accept()
        .send("221 bye\r\n")
        .expectClose()
        .accept()
        .readUntilClose()
        .accept()
        .expectClose().within(1s);
    srv.start();
    {
        Client a(srv.port());
        a.send("QUIT\r\n");
    }
    {
        Client b(srv.port());
        EXPECT_EQ(b.readLine(), "221 bye\r\n");
    }
    {
        Client c(srv.port());
        c.send("some\r\ndata");
    }
    Client d(srv.port());
    d.send("NOOP\r\n");        // not a close
    EXPECT_TRUE(d.readsEof());

    EXPECT_FALSE(srv.wait());
    EXPECT_LT(Clock::now() - t0, 1500ms);
    ASSERT_EQ(srv.failures().size(), 1u) << srv.report();
    EXPECT_TRUE(contains(srv.failures()[0], "connection 4")) << srv.report();
    EXPECT_TRUE(contains(srv.failures()[0], "\"NOOP\\r\\n\" instead")) << srv.report();
    EXPECT_EQ(srv.received(0), "QUIT\r\n");
    EXPECT_EQ(srv.received(2), "some\r\ndata");
    // The unterminated "data" is recorded as a line of its own.
    EXPECT_EQ(srv.lines(2), (std::vector<std::string>{"some\r\n", "data"}));
    // The first three connections were closed by the client. The fourth was closed by the server
    // after its failure.
    for (size_t i = 0; i < 3; ++i)
        EXPECT_TRUE(srv.closedByClient(i)) << i;
}

TEST(ScriptServer, ConnectionsFollowOneAnother)
{
    ScriptServer srv;
    srv.accept()
        .send("+OK one\r\n")
        .expect("QUIT")
        .send("+OK\r\n")
        .close()
        .accept()
        .send("+OK two\r\n")
        .expect("USER x")
        .close();
    srv.start();

    {
        Client a(srv.port());
        EXPECT_EQ(a.readLine(), "+OK one\r\n");
        a.send("QUIT\r\n");
        EXPECT_EQ(a.readLine(), "+OK\r\n");
        EXPECT_TRUE(a.readsEof());
    }
    Client b(srv.port());
    EXPECT_EQ(b.readLine(), "+OK two\r\n");
    b.send("USER x\r\n");
    EXPECT_TRUE(b.readsEof());

    EXPECT_TRUE(srv.wait()) << srv.report();
    EXPECT_EQ(srv.connections(), 2u);
    EXPECT_EQ(srv.lines(0), (std::vector<std::string>{"QUIT\r\n"}));
    EXPECT_EQ(srv.lines(1), (std::vector<std::string>{"USER x\r\n"}));
    EXPECT_EQ(srv.sent(1), "+OK two\r\n");
    EXPECT_TRUE(contains(srv.transcript(), "[2] C: USER x\\r\\n")) << srv.transcript();

    // once the script is over, nobody listens any more
    Client late(srv.port());
    // Once the last section ends, the server stops listening and a new connect is refused.
    EXPECT_EQ(late.connectError(), ECONNREFUSED);
}

TEST(ScriptServer, DataUpToATerminatorIsRecorded)
{
    const std::string body = "Subject: hi\r\n\r\n..dot\r\nend\r\n.\r\n";
    ScriptServer srv;
    srv.accept()
        .expect("DATA")
        .send("354 go\r\n")
        .expectUntil("\r\n.\r\n")
        .send("250 ok\r\n")
        .expect("DATA")
        .send("354 go\r\n")
        .expectUntilLine(".")
        .send("250 empty\r\n")
        .expect("QUIT")
        .close();
    srv.start();

    Client c(srv.port());
    c.send("DATA\r\n");
    EXPECT_EQ(c.readLine(), "354 go\r\n");
    // the terminator is split across two reads, and a command follows it
    c.send(body.substr(0, body.size() - 1));
    // Waiting until the server holds "end\r\n.\r" makes the terminator arrive split across two
    // reads.
    ASSERT_TRUE(srv.waitForReceived("end\r\n.\r")) << srv.report();
    // The end of the terminator and the next command come in one write, so the server must split
    // them right after the terminator.
    c.send("\nDATA\r\n");
    EXPECT_EQ(c.readLine(), "250 ok\r\n");
    EXPECT_EQ(c.readLine(), "354 go\r\n");
    c.send(".\r\nQUIT\r\n");       // an empty message
    EXPECT_EQ(c.readLine(), "250 empty\r\n");
    EXPECT_TRUE(c.readsEof());

    EXPECT_TRUE(srv.wait()) << srv.report();
    // blocks() holds each collected block with its terminator included.
    EXPECT_EQ(srv.blocks(0), (std::vector<std::string>{body, ".\r\n"}));
    EXPECT_EQ(srv.received(0), "DATA\r\n" + body + "DATA\r\n.\r\nQUIT\r\n");
}

TEST(ScriptServer, ScriptMisuseIsRefused)
{
    ScriptServer srv;
    // Misuse throws std::logic_error: a send before any accept, within() before any step, an
    // expect after close, and an accept after start().
    EXPECT_THROW(srv.send("220 hello\r\n"), std::logic_error);   // no connection yet
    EXPECT_THROW(srv.within(1s), std::logic_error);              // no step yet
    srv.accept().close();
    EXPECT_THROW(srv.expect("QUIT"), std::logic_error);          // closed already
    srv.start();
    EXPECT_THROW(srv.accept(), std::logic_error);                // running
    // The connection lets the single accept-and-close section run, so wait() succeeds.
    Client c(srv.port());
    EXPECT_TRUE(srv.wait()) << srv.report();
}

TEST(ScriptServerHelpers, RefusedPortRefuses)
{
    // The port has nothing listening on it, so a connect is refused.
    zemtest::RefusedPort p;
    ASSERT_NE(p.port(), 0);
    Client c(p.port());
    EXPECT_EQ(c.connectError(), ECONNREFUSED);
}

TEST(ScriptServerHelpers, SilentListenerAcceptsButNeverAnswers)
{
    zemtest::SilentListener l;
    Client c(l.port());
    ASSERT_EQ(c.connectError(), 0);
    // The listener accepts and counts the connection but never sends anything, so the read below
    // times out.
    EXPECT_TRUE(l.waitForConnections(1));
    EXPECT_EQ(l.accepted(), 1u);
    c.send("HELO example.com\r\n");
    EXPECT_EQ(c.readSome(100ms), "");
    EXPECT_FALSE(c.readsEof(0ms));   // the "" above was the time-out, not a close
}
