#include "script_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>
// GCC 12 reports false maybe-uninitialized warnings inside <regex> when
// optimising with the sanitizers on
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <regex>
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
#include <stdexcept>
#include <system_error>
#include <thread>

namespace zemtest {

namespace {

using Clock = std::chrono::steady_clock;

// Gives the same message text as strerror for the saved errno value, through the standard error
// category.
std::string errnoText(int e) { return std::error_code(e, std::generic_category()).message(); }

int pollMillis(Clock::time_point deadline)
{
    // Rounds up so that a deadline 2.3 ms away waits 3 ms rather than 2; rounding down could
    // return before the deadline and make waitFor loop once more.
    auto left = std::chrono::ceil<Millis>(deadline - Clock::now()).count();
    // A deadline already passed polls with 0, which only checks for readiness; the upper clamp
    // keeps a far deadline such as time_point::max() within poll's int argument.
    if (left < 0)
        return 0;
    return left > INT_MAX ? INT_MAX : static_cast<int>(left);
}

std::string millisText(Millis m) { return std::to_string(m.count()) + " ms"; }

// Used in step descriptions and failure messages so that line ends and control bytes show up as
// escapes.
std::string quoted(std::string_view bytes) { return "\"" + printable(bytes) + "\""; }

// A TCP socket bound to 127.0.0.1 on a port the system picks.
int boundSocket(uint16_t& port)
{
    // Non-blocking so that accept, recv and send never hold up the server thread; every wait goes
    // through waitFor, where the waker can end it.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        throw std::system_error(errno, std::generic_category(), "socket");
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system choose a free port; getsockname then reads back the number it chose.
    a.sin_port = 0;
    socklen_t len = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0
        || ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        // errno is saved before close(), which may overwrite it.
        int e = errno;
        ::close(fd);
        throw std::system_error(e, std::generic_category(), "bind");
    }
    port = ntohs(a.sin_port);
    return fd;
}

int listeningSocket(uint16_t& port)
{
    int fd = boundSocket(port);
    // The backlog lets up to 16 connections queue before an accept step takes them, including any
    // that arrive before start().
    if (::listen(fd, 16) != 0) {
        int e = errno;
        ::close(fd);
        throw std::system_error(e, std::generic_category(), "listen");
    }
    return fd;
}

// A pipe whose read end turns readable once wake() is called; polled next to
// the sockets so that a stop request ends every wait at once.
struct Waker {
    int readFd = -1;
    int writeFd = -1;
    Waker()
    {
        int fds[2];
        // Non-blocking so that wake() returns at once even when the pipe is full. Nothing ever
        // reads the pipe, so once woken it stays readable and every later waitFor returns stopped.
        if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0)
            throw std::system_error(errno, std::generic_category(), "pipe2");
        readFd = fds[0];
        writeFd = fds[1];
    }
    ~Waker()
    {
        ::close(readFd);
        ::close(writeFd);
    }
    Waker(const Waker&) = delete;
    Waker& operator=(const Waker&) = delete;
    void wake()
    {
        char b = 1;
        // the pipe only has to be non-empty; a full pipe is as good
        [[maybe_unused]] ssize_t n = ::write(writeFd, &b, 1);
    }
};

// waitFor itself never returns eof; only readMore reports it, when the client closes or resets.
enum class Got { ready, eof, timeout, stopped, error };

// Waits until fd is ready for `events` (fd < 0: just waits), the deadline
// passes or the waker fires.
Got waitFor(const Waker& waker, int fd, short events, Clock::time_point deadline)
{
    for (;;) {
        // A negative fd is ignored by poll, so with fd -1 only the waker or the deadline ends the
        // wait; sendStep uses this for its pauses.
        pollfd p[2] = {{fd, events, 0}, {waker.readFd, POLLIN, 0}};
        // The time-out is worked out again from the deadline on each pass, so an EINTR restart
        // does not stretch the wait.
        int r = ::poll(p, 2, pollMillis(deadline));
        if (r < 0) {
            if (errno == EINTR)
                continue;
            return Got::error;
        }
        // The waker is checked first, so a stop request wins even when the socket is also ready.
        if (p[1].revents != 0)
            return Got::stopped;
        // Any revents counts, including POLLERR and POLLHUP; the caller's recv, send or accept
        // then meets the error or the end of the stream.
        if (p[0].revents != 0)
            return Got::ready;
        // poll returned with nothing ready; this checks the clock and waits again if the deadline
        // has not yet come.
        if (Clock::now() >= deadline)
            return Got::timeout;
    }
}

// '?' matches any one byte and '*' matches any run. For pattern "a*c" against "abc": 'a' matches,
// '*' records star=1 and mark=1, 'c' fails against 'b', so the star takes one more byte (t=2),
// then 'c' matches 'c' and the whole pattern has been used, giving true.
bool wildcardMatch(std::string_view pattern, std::string_view text)
{
    // iterative matcher with backtracking to the last '*'
    size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
    while (t < text.size()) {
        if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
            ++p;
            ++t;
        } else if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            mark = t;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            t = ++mark;
        } else {
            return false;
        }
    }
    // Stars left over at the end of the pattern match the empty rest of the text.
    while (p < pattern.size() && pattern[p] == '*')
        ++p;
    return p == pattern.size();
}

// A complete line at the front of `buffer` (from `from` on): its length with
// the line end, 0 when there is none yet.
size_t lineLength(const std::string& buffer, size_t from = 0)
{
    // Example: for "ab\ncd" with from 0 this returns 3; for from 3 there is no further '\n', so it
    // returns 0.
    size_t nl = buffer.find('\n', from);
    return nl == std::string::npos ? 0 : nl + 1 - from;
}

// The line without its line end; crlf tells whether it ended in CR LF.
std::string_view lineText(std::string_view raw, bool& crlf)
{
    // The raw line must end in '\n', as lineLength guarantees. For "\n" alone, crlf comes out
    // false and the text is empty.
    raw.remove_suffix(1);
    crlf = !raw.empty() && raw.back() == '\r';
    if (crlf)
        raw.remove_suffix(1);
    return raw;
}

} // namespace

// Escapes CR, LF, tab, backslash and the double quote by name, and every other byte below 0x20 or
// from 0x7f up as \xNN; for example byte 0x01 becomes \x01.
std::string printable(std::string_view bytes, size_t limit)
{
    std::string out;
    for (size_t i = 0; i < bytes.size(); ++i) {
        // On reaching limit, the rest is dropped and the total byte count is appended instead.
        if (i == limit) {
            out += "... (" + std::to_string(bytes.size()) + " bytes)";
            break;
        }
        unsigned char c = static_cast<unsigned char>(bytes[i]);
        switch (c) {
        case '\r': out += "\\r"; break;
        case '\n': out += "\\n"; break;
        case '\t': out += "\\t"; break;
        case '\\': out += "\\\\"; break;
        case '"': out += "\\\""; break;
        default:
            if (c < 0x20 || c >= 0x7f) {
                char hex[8];
                std::snprintf(hex, sizeof hex, "\\x%02x", c);
                out += hex;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    return out;
}

// ---- ScriptServer -----------------------------------------------------------

struct ScriptServer::Step {
    // Every kind but accept needs an open connection, which add() checks while the script is
    // built.
    enum class Kind { accept, send, expectLine, expectUntil, expectUntilLine, silence, readUntilClose, expectClose, close, reset };
    Kind kind;
    std::string description;
    std::vector<std::string> pieces;               // send
    // For silence this is the whole length of the step; for send it is the wait before each piece
    // after the first.
    Millis pause{0};                               // send: between pieces; silence: its length
    // Holds the terminator for expectUntil and the line, without its line end, for
    // expectUntilLine.
    std::string text;                              // terminator, or the closing line
    std::function<bool(std::string_view)> match;   // expectLine
    // Left empty, the step uses the server's defaultTimeout through timeoutOf().
    std::optional<Millis> timeout;
};

namespace {

// One per accepted connection, at index number-1. blocks holds what expectUntil and
// expectUntilLine took, each with its terminator or closing line.
struct Record {
    std::string received;
    std::string sent;
    std::vector<std::string> blocks;
    bool closedByClient = false;
};

// One entry of the transcript: 'C' client bytes, 'S' server bytes, '-' a
// note, '!' a failure; connection 0 is the script itself.
struct Event {
    size_t connection;
    char kind;
    std::string text;
};

// The connection the script is working on; only the server thread uses it.
struct Conn {
    int fd = -1;
    // Starts at 0 and so names no record before the first accept; notes from closeConn on an
    // unopened Conn are never reached because closeConn returns first.
    size_t number = 0;      // 1-based, as in the messages
    // Bytes left after a step stay here for the next one, for example the line after an expected
    // line that arrived in the same read.
    std::string pending;    // received, not yet taken by a step
    // Once set, readMore returns eof without touching the socket.
    bool eof = false;
};

enum class Outcome { ok, failed, stopped };

} // namespace

struct ScriptServer::Impl {
    // fixed before start()
    int listenFd = -1;
    uint16_t port = 0;
    Waker waker;
    std::vector<Step> steps;
    // True between an accept and the close or reset that ends its connection in the script.
    bool sectionOpen = false;
    bool started = false;
    Millis defaultTimeout = kDefaultTimeout;
    bool allowBareLf = false;
    std::thread thread;

    // shared with the server thread
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    bool done = false;
    // Set only when run() ended without a stop request; failures leave it true, and ok() requires
    // both this and an empty failure list.
    bool completed = false;
    std::vector<std::string> failures;
    std::vector<Record> records;
    std::vector<Event> events;

    void run();
    Outcome runStep(Conn& c, const Step& s, size_t index);
    Outcome acceptStep(Conn& c, const Step& s, size_t index);
    Outcome sendStep(Conn& c, const Step& s, size_t index);
    Outcome expectLineStep(Conn& c, const Step& s, size_t index);
    Outcome expectUntilStep(Conn& c, const Step& s, size_t index);
    Outcome expectUntilLineStep(Conn& c, const Step& s, size_t index);
    Outcome silenceStep(Conn& c, const Step& s);
    Outcome readUntilCloseStep(Conn& c, const Step& s, size_t index);
    Outcome expectCloseStep(Conn& c, const Step& s, size_t index);

    Millis timeoutOf(const Step& s) const { return s.timeout.value_or(defaultTimeout); }
    Got readMore(Conn& c, Clock::time_point deadline, std::string& error);
    Outcome readProblem(Conn& c, const Step& s, size_t index, Got got, const std::string& error, const char* waitingFor);
    void closeConn(Conn& c, bool withReset);
    Outcome fail(size_t connection, size_t index, const Step& s, const std::string& what);

    // Does not lock; every caller already holds the mutex.
    void event(size_t connection, char kind, std::string_view text)
    {
        // adjacent chunks in the same direction are shown as one
        if (!events.empty() && (kind == 'C' || kind == 'S') && events.back().connection == connection
            && events.back().kind == kind)
            events.back().text += text;
        else
            events.push_back({connection, kind, std::string(text)});
    }
    void note(size_t connection, std::string_view text)
    {
        std::lock_guard lock(mutex);
        event(connection, '-', text);
    }
    // Wakes waitForReceived and waitForConnections, which wait on the same condition variable.
    void recordReceived(const Conn& c, std::string_view bytes)
    {
        std::lock_guard lock(mutex);
        records[c.number - 1].received += bytes;
        event(c.number, 'C', bytes);
        changed.notify_all();
    }
    void recordSent(const Conn& c, std::string_view bytes)
    {
        std::lock_guard lock(mutex);
        records[c.number - 1].sent += bytes;
        event(c.number, 'S', bytes);
    }
    // Moves the first length bytes out of pending and into the record, so the next step starts
    // right after them.
    void recordBlock(Conn& c, size_t length)
    {
        std::lock_guard lock(mutex);
        records[c.number - 1].blocks.push_back(c.pending.substr(0, length));
        c.pending.erase(0, length);
    }
    void recordFailure(size_t connection, const std::string& text)
    {
        std::lock_guard lock(mutex);
        failures.push_back(text);
        event(connection, '!', text);
    }
};

ScriptServer::ScriptServer() : impl_(std::make_unique<Impl>())
{
    // The socket listens from construction on, so port() is known before the script is built.
    impl_->listenFd = listeningSocket(impl_->port);
}

ScriptServer::~ScriptServer()
{
    // Joinable only after start() and before wait() joined it; the wake makes the current step
    // return stopped.
    if (impl_->thread.joinable()) {
        impl_->waker.wake();
        impl_->thread.join();
    }
    if (impl_->listenFd >= 0)
        ::close(impl_->listenFd);
}

uint16_t ScriptServer::port() const { return impl_->port; }

// Example: accept(), send(...), close(), send(...) throws at the last send, because close() ended
// the connection in the script.
ScriptServer& ScriptServer::add(Step step)
{
    if (impl_->started)
        throw std::logic_error("ScriptServer: the script cannot change once started");
    if (step.kind == Step::Kind::accept)
        impl_->sectionOpen = true;
    else if (!impl_->sectionOpen)
        throw std::logic_error("ScriptServer: '" + step.description + "' needs an open connection; add accept() first");
    if (step.kind == Step::Kind::close || step.kind == Step::Kind::reset)
        impl_->sectionOpen = false;
    impl_->steps.push_back(std::move(step));
    return *this;
}

// The braced values fill Step in its order: kind, description, pieces, pause, text, match,
// timeout.
ScriptServer& ScriptServer::accept() { return add({Step::Kind::accept, "accept a connection", {}, {}, {}, {}, {}}); }

ScriptServer& ScriptServer::send(std::string bytes)
{
    std::string d = "send " + quoted(bytes);
    return add({Step::Kind::send, std::move(d), {std::move(bytes)}, {}, {}, {}, {}});
}

ScriptServer& ScriptServer::sendPieces(std::vector<std::string> pieces, Millis pause)
{
    std::string d = "send in pieces";
    for (const auto& p : pieces)
        d += " " + quoted(p);
    return add({Step::Kind::send, std::move(d), std::move(pieces), pause, {}, {}, {}});
}

// Each byte becomes its own piece, so it gets its own send call, with the pause between bytes.
ScriptServer& ScriptServer::sendBytesOneByOne(const std::string& bytes, Millis pause)
{
    std::vector<std::string> pieces;
    for (char c : bytes)
        pieces.emplace_back(1, c);
    return add({Step::Kind::send, "send byte by byte " + quoted(bytes), std::move(pieces), pause, {}, {}, {}});
}

ScriptServer& ScriptServer::expect(std::string line)
{
    std::string d = "expect line " + quoted(line);
    // The line is compared with the received line after its LF or CR LF has been stripped.
    return expectLine([line = std::move(line)](std::string_view got) { return got == line; }, std::move(d));
}

ScriptServer& ScriptServer::expectRegex(const std::string& pattern)
{
    // Compiling here makes a bad pattern throw while the script is built rather than in the server
    // thread; regex_match must match the whole line.
    std::regex re(pattern, std::regex::ECMAScript);
    return expectLine(
        [re = std::move(re)](std::string_view got) { return std::regex_match(got.begin(), got.end(), re); },
        "expect line matching /" + printable(pattern) + "/");
}

ScriptServer& ScriptServer::expectPrefix(std::string prefix)
{
    std::string d = "expect line starting with " + quoted(prefix);
    return expectLine([prefix = std::move(prefix)](std::string_view got) { return got.starts_with(prefix); },
                      std::move(d));
}

ScriptServer& ScriptServer::expectLike(std::string wildcard)
{
    std::string d = "expect line like " + quoted(wildcard);
    return expectLine(
        [wildcard = std::move(wildcard)](std::string_view got) { return wildcardMatch(wildcard, got); }, std::move(d));
}

ScriptServer& ScriptServer::expectLine(std::function<bool(std::string_view)> match, std::string description)
{
    return add({Step::Kind::expectLine, std::move(description), {}, {}, {}, std::move(match), {}});
}

ScriptServer& ScriptServer::expectUntil(std::string terminator)
{
    // An empty terminator would be found at offset 0 at once, so it is refused.
    if (terminator.empty())
        throw std::logic_error("ScriptServer: expectUntil() needs a terminator");
    std::string d = "expect data up to " + quoted(terminator);
    return add({Step::Kind::expectUntil, std::move(d), {}, {}, std::move(terminator), {}, {}});
}

ScriptServer& ScriptServer::expectUntilLine(std::string line)
{
    std::string d = "expect data up to the line " + quoted(line);
    return add({Step::Kind::expectUntilLine, std::move(d), {}, {}, std::move(line), {}, {}});
}

ScriptServer& ScriptServer::silence(Millis duration)
{
    return add({Step::Kind::silence, "stay silent for " + millisText(duration), {}, duration, {}, {}, {}});
}

ScriptServer& ScriptServer::readUntilClose()
{
    return add({Step::Kind::readUntilClose, "read until the client closes", {}, {}, {}, {}, {}});
}

ScriptServer& ScriptServer::expectClose()
{
    return add({Step::Kind::expectClose, "expect the client to close", {}, {}, {}, {}, {}});
}

ScriptServer& ScriptServer::close() { return add({Step::Kind::close, "close", {}, {}, {}, {}, {}}); }

ScriptServer& ScriptServer::reset() { return add({Step::Kind::reset, "reset", {}, {}, {}, {}, {}}); }

ScriptServer& ScriptServer::within(Millis timeout)
{
    if (impl_->started)
        throw std::logic_error("ScriptServer: the script cannot change once started");
    // within() changes the step added last, so it must come right after that step.
    if (impl_->steps.empty())
        throw std::logic_error("ScriptServer: within() follows the step it applies to");
    Step& s = impl_->steps.back();
    // Silence takes its length from its own duration, and close and reset never wait.
    if (s.kind == Step::Kind::silence || s.kind == Step::Kind::close || s.kind == Step::Kind::reset)
        throw std::logic_error("ScriptServer: '" + s.description + "' has no time-out");
    s.timeout = timeout;
    return *this;
}

ScriptServer& ScriptServer::defaultTimeout(Millis timeout)
{
    if (impl_->started)
        throw std::logic_error("ScriptServer: the script cannot change once started");
    impl_->defaultTimeout = timeout;
    return *this;
}

ScriptServer& ScriptServer::allowBareLf(bool allow)
{
    if (impl_->started)
        throw std::logic_error("ScriptServer: the script cannot change once started");
    impl_->allowBareLf = allow;
    return *this;
}

void ScriptServer::start()
{
    if (impl_->started)
        throw std::logic_error("ScriptServer: started twice");
    impl_->started = true;
    // The thread holds a raw pointer to Impl; both wait() and the destructor join it before impl_
    // can go away.
    impl_->thread = std::thread([impl = impl_.get()] { impl->run(); });
}

bool ScriptServer::wait(Millis bound)
{
    // Never started means completed is false, so this gives false; after an earlier wait() it
    // repeats that result.
    if (!impl_->thread.joinable())
        return ok();
    {
        std::unique_lock lock(impl_->mutex);
        // When the bound passes, a failure is recorded and the script is still stopped through the
        // waker, so run() also adds a "stopped at step" failure and completed stays false.
        if (!impl_->changed.wait_for(lock, bound, [this] { return impl_->done; })) {
            std::string text = "the script did not finish within " + millisText(bound);
            impl_->failures.push_back(text);
            impl_->event(0, '!', text);
        }
    }
    impl_->waker.wake();
    impl_->thread.join();
    return ok();
}

bool ScriptServer::waitForConnections(size_t n, Millis bound) const
{
    std::unique_lock lock(impl_->mutex);
    // done also ends the wait early, since no more connections will be accepted after run() has
    // finished.
    impl_->changed.wait_for(lock, bound, [&] { return impl_->records.size() >= n || impl_->done; });
    return impl_->records.size() >= n;
}

// connection here is 0-based: the first connection is 0, shown as [1] in the transcript.
bool ScriptServer::waitForReceived(std::string_view text, size_t connection, Millis bound) const
{
    std::unique_lock lock(impl_->mutex);
    auto seen = [&] {
        return connection < impl_->records.size()
            && impl_->records[connection].received.find(text) != std::string::npos;
    };
    impl_->changed.wait_for(lock, bound, [&] { return seen() || impl_->done; });
    return seen();
}

bool ScriptServer::finished() const
{
    std::lock_guard lock(impl_->mutex);
    return impl_->done;
}

bool ScriptServer::ok() const
{
    std::lock_guard lock(impl_->mutex);
    return impl_->completed && impl_->failures.empty();
}

std::vector<std::string> ScriptServer::failures() const
{
    std::lock_guard lock(impl_->mutex);
    return impl_->failures;
}

size_t ScriptServer::connections() const
{
    std::lock_guard lock(impl_->mutex);
    return impl_->records.size();
}

std::string ScriptServer::received(size_t connection) const
{
    std::lock_guard lock(impl_->mutex);
    return connection < impl_->records.size() ? impl_->records[connection].received : std::string();
}

// Keeps each line end. Example: "A\r\nB" gives "A\r\n" and then "B", a trailing part without LF
// being the last entry.
std::vector<std::string> ScriptServer::lines(size_t connection) const
{
    std::string bytes = received(connection);
    std::vector<std::string> out;
    size_t at = 0;
    while (at < bytes.size()) {
        size_t n = lineLength(bytes, at);
        if (n == 0)
            n = bytes.size() - at;
        out.push_back(bytes.substr(at, n));
        at += n;
    }
    return out;
}

std::vector<std::string> ScriptServer::blocks(size_t connection) const
{
    std::lock_guard lock(impl_->mutex);
    return connection < impl_->records.size() ? impl_->records[connection].blocks : std::vector<std::string>();
}

std::string ScriptServer::sent(size_t connection) const
{
    std::lock_guard lock(impl_->mutex);
    return connection < impl_->records.size() ? impl_->records[connection].sent : std::string();
}

bool ScriptServer::closedByClient(size_t connection) const
{
    std::lock_guard lock(impl_->mutex);
    return connection < impl_->records.size() && impl_->records[connection].closedByClient;
}

std::string ScriptServer::transcript() const
{
    std::lock_guard lock(impl_->mutex);
    std::string out;
    for (const Event& e : impl_->events) {
        // Script-level events with connection 0 are shown as [-].
        std::string head = e.connection == 0 ? "[-] " : "[" + std::to_string(e.connection) + "] ";
        if (e.kind == 'C' || e.kind == 'S') {
            std::string_view rest = e.text;
            // Each client or server event is split after every LF, so a line reads like "[1] S:
            // +OK\r\n" with the line end written as escapes.
            while (!rest.empty()) {
                size_t n = rest.find('\n');
                n = n == std::string_view::npos ? rest.size() : n + 1;
                out += head + e.kind + ": " + printable(rest.substr(0, n)) + "\n";
                rest.remove_prefix(n);
            }
        } else {
            out += head + (e.kind == '!' ? "!! " : "-- ") + e.text + "\n";
        }
    }
    return out;
}

std::string ScriptServer::report() const
{
    std::string out;
    for (const std::string& f : failures())
        out += "failure: " + f + "\n";
    out += "transcript:\n" + transcript();
    return out;
}

// ---- the server thread ----------------------------------------------------

void ScriptServer::Impl::run()
{
    // One Conn is reused for every connection in turn; acceptStep replaces it.
    Conn c;
    bool stopped = false;
    size_t i = 0;
    while (i < steps.size()) {
        const Step& s = steps[i];
        Outcome o = runStep(c, s, i);
        if (o == Outcome::stopped) {
            recordFailure(c.number, "stopped at step " + std::to_string(i + 1) + " (" + s.description + ")");
            stopped = true;
            break;
        }
        ++i;
        // After a failure the rest of this connection's steps are skipped up to the next accept,
        // so later connections are still tested.
        if (o == Outcome::failed) {
            // give up on this connection, carry on with the next one
            closeConn(c, false);
            while (i < steps.size() && steps[i].kind != Step::Kind::accept)
                ++i;
        }
    }
    // Closes the last connection gracefully if the script ended without close or reset.
    closeConn(c, false);
    if (!stopped) {
        // A zero time-out only checks whether an unscripted connection is already waiting; one
        // such connection is enough to record the failure.
        pollfd p{listenFd, POLLIN, 0};
        if (::poll(&p, 1, 0) == 1) {
            int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) {
                ::close(fd);
                recordFailure(0, "a further connection came that the script does not accept");
            }
        }
    }
    // later connection attempts are refused
    ::close(listenFd);
    // Marking it closed keeps the destructor from closing the descriptor a second time.
    listenFd = -1;
    std::lock_guard lock(mutex);
    done = true;
    completed = !stopped;
    changed.notify_all();
}

Outcome ScriptServer::Impl::runStep(Conn& c, const Step& s, size_t index)
{
    switch (s.kind) {
    case Step::Kind::accept: return acceptStep(c, s, index);
    case Step::Kind::send: return sendStep(c, s, index);
    case Step::Kind::expectLine: return expectLineStep(c, s, index);
    case Step::Kind::expectUntil: return expectUntilStep(c, s, index);
    case Step::Kind::expectUntilLine: return expectUntilLineStep(c, s, index);
    case Step::Kind::silence: return silenceStep(c, s);
    case Step::Kind::readUntilClose: return readUntilCloseStep(c, s, index);
    case Step::Kind::expectClose: return expectCloseStep(c, s, index);
    // Close and reset need no waiting, so they are done here.
    case Step::Kind::close: closeConn(c, false); return Outcome::ok;
    case Step::Kind::reset: closeConn(c, true); return Outcome::ok;
    }
    // Only reached for a kind value outside the enumeration.
    return Outcome::failed;
}

Outcome ScriptServer::Impl::fail(size_t connection, size_t index, const Step& s, const std::string& what)
{
    // acceptStep failures pass connection 0, so their message has no connection prefix.
    std::string text = connection == 0 ? std::string() : "connection " + std::to_string(connection) + ", ";
    text += "step " + std::to_string(index + 1) + " (" + s.description + "): " + what;
    recordFailure(connection, text);
    return Outcome::failed;
}

Outcome ScriptServer::Impl::acceptStep(Conn& c, const Step& s, size_t index)
{
    // An accept with no close before it ends the previous connection gracefully; on an unopened
    // Conn this does nothing.
    closeConn(c, false);
    const Millis limit = timeoutOf(s);
    const auto deadline = Clock::now() + limit;
    for (;;) {
        Got g = waitFor(waker, listenFd, POLLIN, deadline);
        if (g == Got::stopped)
            return Outcome::stopped;
        if (g == Got::timeout)
            return fail(0, index, s, "no connection within " + millisText(limit));
        if (g == Got::error)
            return fail(0, index, s, "poll failed: " + errnoText(errno));
        // The listening socket is non-blocking, so a connection that went away between poll and
        // accept gives EAGAIN or ECONNABORTED and the wait starts again with the same deadline.
        int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED)
                continue;
            return fail(0, index, s, "accept failed: " + errnoText(errno));
        }
        // Turning off Nagle's algorithm lets small pieces, such as those of sendBytesOneByOne, go
        // out at once rather than be held back.
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        // A fresh Conn clears pending and eof left from the previous connection.
        c = Conn{};
        c.fd = fd;
        {
            std::lock_guard lock(mutex);
            records.emplace_back();
            // The record is added first, so its count is the new connection's 1-based number.
            c.number = records.size();
            event(c.number, '-', "accepted");
            changed.notify_all();
        }
        return Outcome::ok;
    }
}

void ScriptServer::Impl::closeConn(Conn& c, bool withReset)
{
    // A Conn that is not open is left alone, so run() and acceptStep can call this freely.
    if (c.fd < 0)
        return;
    if (withReset) {
        // Linger on with a zero time makes close() send a reset and drop any data still unsent.
        linger l{1, 0};
        ::setsockopt(c.fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    } else {
        // take what has arrived, so that the close does not turn into a reset
        // that could destroy our last reply before the client reads it
        char buf[4096];
        ssize_t n;
        // Drained bytes are also recorded, so they appear in received() and the transcript even
        // though no step reads them.
        while (!c.eof && (n = ::recv(c.fd, buf, sizeof buf, MSG_DONTWAIT)) > 0) {
            c.pending.append(buf, static_cast<size_t>(n));
            recordReceived(c, std::string_view(buf, static_cast<size_t>(n)));
        }
        ::shutdown(c.fd, SHUT_WR);
    }
    ::close(c.fd);
    c.fd = -1;
    note(c.number, withReset ? "reset by the server" : "closed by the server");
}

Got ScriptServer::Impl::readMore(Conn& c, Clock::time_point deadline, std::string& error)
{
    // After the client has gone, callers get eof at once without another recv.
    if (c.eof)
        return Got::eof;
    for (;;) {
        Got g = waitFor(waker, c.fd, POLLIN, deadline);
        if (g == Got::error)
            error = "poll failed: " + errnoText(errno);
        if (g != Got::ready)
            return g;
        char buf[4096];
        ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
        // Returns after one chunk; callers loop until they have what they need or the deadline
        // passes.
        if (n > 0) {
            c.pending.append(buf, static_cast<size_t>(n));
            recordReceived(c, std::string_view(buf, static_cast<size_t>(n)));
            return Got::ready;
        }
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
            continue;
        // An orderly close (0) and a reset are both treated as the end of the stream, noted
        // differently.
        if (n == 0 || errno == ECONNRESET) {
            c.eof = true;
            {
                std::lock_guard lock(mutex);
                records[c.number - 1].closedByClient = true;
            }
            note(c.number, n == 0 ? "closed by the client" : "reset by the client");
            return Got::eof;
        }
        error = "receive failed: " + errnoText(errno);
        return Got::error;
    }
}

Outcome ScriptServer::Impl::readProblem(Conn& c, const Step& s, size_t index, Got got, const std::string& error,
                                        const char* waitingFor)
{
    if (got == Got::stopped)
        return Outcome::stopped;
    std::string what;
    if (got == Got::eof)
        what = std::string("the client closed the connection before ") + waitingFor;
    else if (got == Got::timeout)
        what = std::string("no ") + waitingFor + " within " + millisText(timeoutOf(s));
    else
        what = error;
    // Example: a client that sends "US" and then closes during an expect step gives "the client
    // closed the connection before complete line; received only \"US\"".
    if (!c.pending.empty())
        what += "; received only " + quoted(c.pending);
    return fail(c.number, index, s, what);
}

Outcome ScriptServer::Impl::sendStep(Conn& c, const Step& s, size_t index)
{
    const Millis limit = timeoutOf(s);
    for (size_t p = 0; p < s.pieces.size(); ++p) {
        // The pause waits only on the clock and the waker, so only a stop request ends it early.
        if (p > 0 && s.pause.count() > 0) {
            Got g = waitFor(waker, -1, 0, Clock::now() + s.pause);
            if (g == Got::stopped)
                return Outcome::stopped;
        }
        std::string_view rest = s.pieces[p];
        // Each piece gets its own full time-out for the client to take it; the limit is not shared
        // across pieces.
        const auto deadline = Clock::now() + limit;
        while (!rest.empty()) {
            // MSG_NOSIGNAL makes a closed peer fail with an error instead of raising SIGPIPE in
            // the test process.
            ssize_t n = ::send(c.fd, rest.data(), rest.size(), MSG_NOSIGNAL);
            if (n > 0) {
                // Partial writes are recorded as they go, so sent() shows exactly what left.
                recordSent(c, rest.substr(0, static_cast<size_t>(n)));
                rest.remove_prefix(static_cast<size_t>(n));
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                Got g = waitFor(waker, c.fd, POLLOUT, deadline);
                if (g == Got::stopped)
                    return Outcome::stopped;
                if (g == Got::timeout)
                    return fail(c.number, index, s,
                                "the client took nothing for " + millisText(limit) + "; " + quoted(rest) + " unsent");
                continue;
            }
            return fail(c.number, index, s, "send failed: " + errnoText(errno));
        }
    }
    return Outcome::ok;
}

Outcome ScriptServer::Impl::expectLineStep(Conn& c, const Step& s, size_t index)
{
    // One deadline covers all reads of this step.
    const auto deadline = Clock::now() + timeoutOf(s);
    std::string error;
    size_t n;
    while ((n = lineLength(c.pending)) == 0) {
        Got g = readMore(c, deadline, error);
        if (g != Got::ready)
            return readProblem(c, s, index, g, error, "complete line");
    }
    std::string raw = c.pending.substr(0, n);
    c.pending.erase(0, n);
    bool crlf;
    std::string_view text = lineText(raw, crlf);
    // The content is checked before the line end, so a wrong line is reported as such even when it
    // also ends in a bare LF.
    if (!s.match(text))
        return fail(c.number, index, s, "received " + quoted(raw));
    if (!crlf && !allowBareLf)
        return fail(c.number, index, s, "received " + quoted(raw) + ", which ends in a bare LF");
    return Outcome::ok;
}

Outcome ScriptServer::Impl::expectUntilStep(Conn& c, const Step& s, size_t index)
{
    const auto deadline = Clock::now() + timeoutOf(s);
    std::string error;
    size_t from = 0;
    for (;;) {
        size_t at = c.pending.find(s.text, from);
        if (at != std::string::npos) {
            // The block includes the terminator, and any bytes after it stay pending.
            recordBlock(c, at + s.text.size());
            return Outcome::ok;
        }
        // the terminator may straddle what is there and what comes next
        if (c.pending.size() >= s.text.size())
            from = c.pending.size() - s.text.size() + 1;
        Got g = readMore(c, deadline, error);
        if (g != Got::ready)
            return readProblem(c, s, index, g, error, "terminator");
    }
}

Outcome ScriptServer::Impl::expectUntilLineStep(Conn& c, const Step& s, size_t index)
{
    const auto deadline = Clock::now() + timeoutOf(s);
    std::string error;
    size_t at = 0;   // start of the first line not yet looked at
    for (;;) {
        size_t n;
        // at moves past lines already checked, so each read only tests the new lines.
        while ((n = lineLength(c.pending, at)) != 0) {
            bool crlf;
            std::string_view text = lineText(std::string_view(c.pending).substr(at, n), crlf);
            at += n;
            // A matching line that ends in a bare LF is passed over unless allowBareLf is set, and
            // the search goes on.
            if (text == s.text && (crlf || allowBareLf)) {
                // The block runs from the start of pending through the closing line and its line
                // end.
                recordBlock(c, at);
                return Outcome::ok;
            }
        }
        Got g = readMore(c, deadline, error);
        if (g != Got::ready)
            return readProblem(c, s, index, g, error, "closing line");
    }
}

Outcome ScriptServer::Impl::silenceStep(Conn& c, const Step& s)
{
    const auto deadline = Clock::now() + s.pause;
    std::string error;
    for (;;) {
        // Whatever arrives during the silence is recorded and stays pending for the next step.
        Got g = readMore(c, deadline, error);
        if (g == Got::stopped)
            return Outcome::stopped;
        if (g != Got::ready)
            return Outcome::ok;   // the time is up, or the client has gone
    }
}

Outcome ScriptServer::Impl::readUntilCloseStep(Conn& c, const Step& s, size_t index)
{
    const auto deadline = Clock::now() + timeoutOf(s);
    std::string error;
    for (;;) {
        Got g = readMore(c, deadline, error);
        if (g == Got::eof) {
            // Data read before the close is dropped from pending but stays in the connection's
            // record.
            c.pending.clear();
            return Outcome::ok;
        }
        if (g == Got::stopped)
            return Outcome::stopped;
        if (g == Got::timeout)
            return fail(c.number, index, s, "the client did not close within " + millisText(timeoutOf(s)));
        if (g == Got::error)
            return fail(c.number, index, s, error);
    }
}

Outcome ScriptServer::Impl::expectCloseStep(Conn& c, const Step& s, size_t index)
{
    const auto deadline = Clock::now() + timeoutOf(s);
    std::string error;
    // Any byte already pending or arriving before the close fails the step.
    while (c.pending.empty()) {
        Got g = readMore(c, deadline, error);
        if (g == Got::eof)
            return Outcome::ok;
        if (g == Got::stopped)
            return Outcome::stopped;
        if (g == Got::timeout)
            return fail(c.number, index, s, "the client did not close within " + millisText(timeoutOf(s)));
        if (g == Got::error)
            return fail(c.number, index, s, error);
    }
    return fail(c.number, index, s, "received " + quoted(c.pending) + " instead");
}

// ---- RefusedPort ------------------------------------------------------------

RefusedPort::RefusedPort() { fd_ = boundSocket(port_); }

// The socket was bound but never put into listen, so connection attempts to its port are refused
// while this object holds it.
RefusedPort::~RefusedPort() { ::close(fd_); }

// ---- SilentListener -------------------------------------------------------

struct SilentListener::Impl {
    int listenFd = -1;
    uint16_t port = 0;
    Waker waker;
    std::thread thread;
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    // Closed only by the destructor, so clients see an open connection that never answers.
    std::vector<int> accepted;   // held open, never read

    void run()
    {
        for (;;) {
            // With time_point::max() the wait is clamped to INT_MAX ms each round and never times
            // out for good; only the waker ends the loop.
            Got g = waitFor(waker, listenFd, POLLIN, Clock::time_point::max());
            if (g == Got::stopped)
                return;
            if (g != Got::ready)
                continue;
            // Accepted sockets stay blocking, but they are never read or written.
            int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                continue;
            std::lock_guard lock(mutex);
            accepted.push_back(fd);
            changed.notify_all();
        }
    }
};

SilentListener::SilentListener() : impl_(std::make_unique<Impl>())
{
    impl_->listenFd = listeningSocket(impl_->port);
    // Unlike ScriptServer, the accepting thread starts at once, with nothing to configure first.
    impl_->thread = std::thread([impl = impl_.get()] { impl->run(); });
}

SilentListener::~SilentListener()
{
    impl_->waker.wake();
    impl_->thread.join();
    // Closed after the join, when the thread can no longer add to the list.
    for (int fd : impl_->accepted)
        ::close(fd);
    ::close(impl_->listenFd);
}

uint16_t SilentListener::port() const { return impl_->port; }

size_t SilentListener::accepted() const
{
    std::lock_guard lock(impl_->mutex);
    return impl_->accepted.size();
}

bool SilentListener::waitForConnections(size_t n, Millis bound) const
{
    std::unique_lock lock(impl_->mutex);
    // Returns whether n connections were reached by the end of the bound.
    return impl_->changed.wait_for(lock, bound, [&] { return impl_->accepted.size() >= n; });
}

} // namespace zemtest
