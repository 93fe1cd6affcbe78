// A scripted loopback server for the protocol tests.
//
// The server listens on 127.0.0.1 on a port the system picks and plays a
// script in its own thread: accept a connection, send bytes, expect lines,
// and so on. Everything the client sends is recorded, so a test can check the
// exact bytes on the wire after the script has run.
//
//     ScriptServer srv;
//     srv.accept()
//        .send("220 hello\r\n")
//        .expect("HELO example.com")
//        .send("250 ok\r\n")
//        .expect("QUIT")
//        .send("221 bye\r\n")
//        .close();
//     srv.start();
//     ... let the library talk to 127.0.0.1:srv.port() ...
//     EXPECT_TRUE(srv.wait()) << srv.report();
//     EXPECT_EQ(srv.lines()[0], "HELO example.com\r\n");
//
// Every step that waits has a time-out (5 s unless changed with within() or
// defaultTimeout()), so a script never hangs a test. A failed step is
// recorded in failures(), the connection is closed and the script carries on
// with the next accept(). The server never uses the library; it is written on
// plain POSIX sockets.
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace zemtest {

using Millis = std::chrono::milliseconds;

// The text with CR, LF, tabs, quotes and other non-printing bytes escaped
// ("\r", "\n", "\x00"), cut after `limit` bytes.
std::string printable(std::string_view bytes, size_t limit = 400);

class ScriptServer {
public:
    static constexpr Millis kDefaultTimeout{5000};

    // Binds and listens at once, so port() is valid before start().
    ScriptServer();
    // Stops a script that is still running (without waiting for it to end)
    // and joins the thread.
    ~ScriptServer();
    ScriptServer(const ScriptServer&) = delete;
    ScriptServer& operator=(const ScriptServer&) = delete;

    uint16_t port() const;

    // ---- the script (build it before start(); misuse throws logic_error)

    // Waits for the next connection. A connection still open from the section
    // before is closed first.
    ScriptServer& accept();
    ScriptServer& send(std::string bytes);
    // Sends the pieces one after the other with a pause between them.
    ScriptServer& sendPieces(std::vector<std::string> pieces, Millis pause);
    ScriptServer& sendBytesOneByOne(const std::string& bytes, Millis pause = Millis(1));

    // Expects one line. The comparison leaves out the line end, which must be
    // CR LF (a bare LF fails unless allowBareLf() was called); the raw line is
    // recorded with its end.
    ScriptServer& expect(std::string line);
    // ECMAScript regular expression, matched against the whole line.
    ScriptServer& expectRegex(const std::string& pattern);
    ScriptServer& expectPrefix(std::string prefix);
    // '*' stands for any run of characters, '?' for one character.
    ScriptServer& expectLike(std::string wildcard);
    ScriptServer& expectLine(std::function<bool(std::string_view)> match, std::string description);

    // Expects raw bytes up to and including the terminator, for instance
    // "\r\n.\r\n"; the bytes are kept in blocks(). The search starts at the
    // first byte not yet taken by an earlier step, so a terminator that begins
    // with the CR LF of a line already expected is not found there.
    ScriptServer& expectUntil(std::string terminator);
    // Expects raw bytes up to and including a line that reads exactly `line`
    // (for message data: expectUntilLine("."), which also finds an empty body).
    ScriptServer& expectUntilLine(std::string line);

    // Sends nothing for the given time, or until the client closes; what the
    // client sends meanwhile is recorded and left for the next steps.
    ScriptServer& silence(Millis duration);
    // Reads and records everything until the client closes (time-out: fails).
    ScriptServer& readUntilClose();
    // Expects the client to close the connection without sending anything
    // more (time-out or further bytes: fails).
    ScriptServer& expectClose();
    // Closes the connection (shutdown, then close).
    ScriptServer& close();
    // Closes the connection with a reset (RST) instead of a normal close.
    ScriptServer& reset();

    // Time-out of the step just added (for sends: of each piece).
    ScriptServer& within(Millis timeout);
    // Time-out for every step without within(), wherever it is called.
    ScriptServer& defaultTimeout(Millis timeout);
    // Accepts lines that end in a bare LF in the line expectations.
    ScriptServer& allowBareLf(bool allow = true);

    // ---- running

    void start();
    // Waits for the script to end, at most `bound` (after that the script is
    // stopped and a failure recorded), joins the thread and returns ok().
    bool wait(Millis bound = Millis(10000));
    // Waits until at least n connections have been accepted (or the script
    // has ended); true when they have.
    bool waitForConnections(size_t n, Millis bound = kDefaultTimeout) const;
    // Waits until the client has sent `text` on the connection (as seen by
    // a step that reads), or the script has ended; true when it has.
    bool waitForReceived(std::string_view text, size_t connection = 0, Millis bound = kDefaultTimeout) const;

    // ---- results (thread-safe, also while the script runs)

    bool finished() const;
    // The script ran to its end and no step failed.
    bool ok() const;
    // "connection 1, step 3 (expect line "QUIT"): received "QUIT\n" ..."
    std::vector<std::string> failures() const;
    // Connections accepted so far; the accessors below take a 0-based index
    // and return empty results for one that does not exist.
    size_t connections() const;
    // Raw bytes the client sent on the connection.
    std::string received(size_t connection = 0) const;
    // The same bytes cut after each LF, line ends kept; an unfinished last
    // line is included as it is.
    std::vector<std::string> lines(size_t connection = 0) const;
    // What expectUntil() and expectUntilLine() took, terminator included.
    std::vector<std::string> blocks(size_t connection = 0) const;
    // Raw bytes the server sent on the connection.
    std::string sent(size_t connection = 0) const;
    // The client closed (or reset) the connection before the server did.
    bool closedByClient(size_t connection = 0) const;
    // Both directions in order, escaped, one line per line on the wire:
    // "[1] C: HELO example.com\r\n".
    std::string transcript() const;
    // Failures followed by the transcript, for the message of a failed check.
    std::string report() const;

private:
    struct Step;
    struct Impl;
    ScriptServer& add(Step step);
    std::unique_ptr<Impl> impl_;
};

// A port on 127.0.0.1 where a connection is refused: the socket is bound but
// never listens, so no one else gets the port while the object lives.
class RefusedPort {
public:
    RefusedPort();
    ~RefusedPort();
    RefusedPort(const RefusedPort&) = delete;
    RefusedPort& operator=(const RefusedPort&) = delete;
    uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

// A listener on 127.0.0.1 that accepts connections and holds them open but
// never reads or writes anything; everything is closed when the object goes.
class SilentListener {
public:
    SilentListener();
    ~SilentListener();
    SilentListener(const SilentListener&) = delete;
    SilentListener& operator=(const SilentListener&) = delete;
    uint16_t port() const;
    size_t accepted() const;
    bool waitForConnections(size_t n, Millis bound = ScriptServer::kDefaultTimeout) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace zemtest
