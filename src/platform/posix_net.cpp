// POSIX sockets behind the platform layer. Every failure is reported as the
// negated WinSock number, so applications see the same codes everywhere.
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform.h"

namespace zem::plat {

namespace {

// One row of the translation: a POSIX errno value and the positive WinSock number that
// negatedWinsock returns negated.
struct ErrnoMapping {
    int posix;
    int32_t winsock;
};

// Several errno values share one WinSock number (EPIPE with ECONNRESET, EMFILE with ENFILE, ENOMEM
// with ENOBUFS), so a code cannot be turned back into one errno; EAGAIN and EWOULDBLOCK, which may
// be one value, carry the same number, so the order of rows does not change their result.
constexpr ErrnoMapping errnoTable[] = {
    {ECONNREFUSED, 10061}, {ETIMEDOUT, 10060},     {ENETUNREACH, 10051}, {EHOSTUNREACH, 10065},
    {ECONNRESET, 10054},   {EPIPE, 10054},         {ECONNABORTED, 10053}, {EINPROGRESS, 10035},
    {EWOULDBLOCK, 10035},  {EAGAIN, 10035},        {EADDRINUSE, 10048},  {EADDRNOTAVAIL, 10049},
    {EMFILE, 10024},       {ENFILE, 10024},        {ENOBUFS, 10055},     {ENOMEM, 10055},
    {ENOTCONN, 10057},     {ENOTSOCK, 10038},      {EBADF, 10009},       {EACCES, 10013},
    {EPERM, 10013},        {EINVAL, 10022},        {EINTR, 10004},       {EALREADY, 10037},
    {EISCONN, 10056},      {ENETDOWN, 10050},      {ENETRESET, 10052},   {EHOSTDOWN, 10064},
    {EAFNOSUPPORT, 10047}, {EPROTONOSUPPORT, 10043}, {EOPNOTSUPP, 10045}, {EMSGSIZE, 10040},
    {EFAULT, 10014},       {EDESTADDRREQ, 10039},  {ENOPROTOOPT, 10042}, {EPROTOTYPE, 10041},
    {ESHUTDOWN, 10058},
};

// an error the table does not know is reported as a general network error
int32_t negatedWinsock(int err)
{
    // A linear scan: the first row whose posix value equals err gives the result, e.g.
    // ECONNREFUSED gives -10061.
    for (const auto& m : errnoTable)
        if (m.posix == err)
            return -m.winsock;
    return -10050;
}

// On this platform a Socket holds the descriptor itself, so the conversion is a plain cast.
int fdOf(Socket s) { return static_cast<int>(s); }

} // namespace

// POSIX sockets need no start-up or shutdown; both calls exist so callers use one sequence on
// every platform.
int32_t netStartup() { return 0; }
void netCleanup() {}

int32_t resolveHost(const char* name, uint32_t& addressHostOrder)
{
    addressHostOrder = 0;
    // A null or empty name fails before any lookup, with the same code as the default case below.
    if (name == nullptr || *name == '\0')
        return -11001;
    // Only IPv4 stream results are asked for, so the first result's address is a sockaddr_in.
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* result = nullptr;
    int rc = getaddrinfo(name, nullptr, &hints, &result);
    if (rc != 0 || result == nullptr) {
        int32_t code;
        // Each getaddrinfo failure gets its own code; EAI_NODATA and EAI_ADDRFAMILY exist only on
        // some systems, hence the guards, and share one code.
        switch (rc) {
        case EAI_AGAIN: code = -11002; break;
        case EAI_FAIL: code = -11003; break;
#ifdef EAI_NODATA
        case EAI_NODATA: code = -11004; break;
#endif
#ifdef EAI_ADDRFAMILY
        case EAI_ADDRFAMILY: code = -11004; break;
#endif
        // EAI_SYSTEM leaves the cause in errno, translated through the table; with errno 0 the
        // EAI_FAIL code is used instead.
        case EAI_SYSTEM: code = errno == 0 ? -11003 : negatedWinsock(errno); break;
        default: code = -11001; break;
        }
        if (result != nullptr)
            freeaddrinfo(result);
        return code;
    }
    const auto* sin = reinterpret_cast<const sockaddr_in*>(result->ai_addr);
    addressHostOrder = ntohl(sin->sin_addr.s_addr);
    freeaddrinfo(result);
    return addressHostOrder == 0 ? 0 : 1;
}

Socket socketCreate()
{
    // A TCP socket over IPv4, closed on exec; invalidSocket when socket() fails.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0)
        return invalidSocket;
    int one = 1;
#ifdef SO_NOSIGPIPE
    // Where SO_NOSIGPIPE exists, a write to a closed peer returns an error instead of raising
    // SIGPIPE; a failure of either option is ignored and the socket is returned all the same.
    setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one);
#endif
    // commands and their replies alternate: no line waits for an ACK
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return static_cast<Socket>(fd);
}

// Reads the status flags and writes them back with only O_NONBLOCK changed; 0 or a negated WinSock
// code.
int32_t socketSetNonBlocking(Socket s, bool on)
{
    int flags = fcntl(fdOf(s), F_GETFL, 0);
    if (flags < 0)
        return negatedWinsock(errno);
    flags = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    if (fcntl(fdOf(s), F_SETFL, flags) < 0)
        return negatedWinsock(errno);
    return 0;
}

// Returns 1 both when the connection is made and when a non-blocking connect has begun; the
// outcome then shows through pollFor, as writable on success or as an exception on failure.
int32_t socketConnect(Socket s, uint32_t addressHostOrder, uint16_t port)
{
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(port);
    sin.sin_addr.s_addr = htonl(addressHostOrder);
    for (;;) {
        if (connect(fdOf(s), reinterpret_cast<sockaddr*>(&sin), sizeof sin) == 0)
            return 1;
        if (errno == EINTR)
            continue;
        if (errno == EINPROGRESS || errno == EWOULDBLOCK || errno == EAGAIN)
            return 1;   // started
        return negatedWinsock(errno);
    }
}

namespace {
// Shared by socketPoll and socketWait: 1 when the socket is ready for kind, 0 when it is not, when
// the wait ran out or when poll failed.
int32_t pollFor(Socket s, Ready kind, uint32_t ms)
{
    // With no socket there is nothing to poll: the wait still lasts ms, so a caller's wait loop
    // keeps its pace, and the answer is 0.
    if (s < 0) {
        if (ms > 0)
            sleepMs(ms);
        return 0;
    }
    pollfd p{};
    p.fd = fdOf(s);
    // exception asks for POLLPRI only; POLLERR, POLLHUP and POLLNVAL are reported by poll without
    // being asked for.
    p.events = kind == Ready::readable ? POLLIN : kind == Ready::writable ? POLLOUT : POLLPRI;
    int rc;
    do {
        // poll takes an int timeout, so ms above 2^31-1 is cut to that; an interruption starts the
        // wait again with the full ms.
        rc = poll(&p, 1, ms > 0x7FFFFFFFu ? 0x7FFFFFFF : static_cast<int>(ms));
    } while (rc < 0 && errno == EINTR);
    if (rc <= 0)
        return 0;
    switch (kind) {
    case Ready::readable:
        // a closed or failed connection reads as ready: recv then tells
        return (p.revents & (POLLIN | POLLHUP | POLLERR)) ? 1 : 0;
    case Ready::writable:
        // a reset or refused connection is not writable
        return ((p.revents & POLLOUT) && !(p.revents & (POLLERR | POLLNVAL))) ? 1 : 0;
    case Ready::exception: {
        if (p.revents & POLLNVAL)
            return 1;
        if (p.revents & POLLERR) {
            // a failed connect shows as an error condition on the socket
            return 1;
        }
        if (p.revents & POLLPRI)
            return 1;
        return 0;
    }
    }
    return 0;
}
} // namespace

int32_t socketPoll(Socket s, Ready kind) { return pollFor(s, kind, 0); }
// ms is the longest wait; with ms 0 it behaves as socketPoll.
int32_t socketWait(Socket s, Ready kind, uint32_t ms) { return pollFor(s, kind, ms); }

// Sends all length bytes, looping over partial sends; returns length, 0 for a non-positive length,
// or the negated code of the failing send even when part was already sent.
int32_t socketSend(Socket s, const void* data, int32_t length)
{
    if (length <= 0)
        return 0;
    const char* p = static_cast<const char*>(data);
    int32_t done = 0;
    while (done < length) {
        // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE; on a non-blocking socket a full
        // buffer ends the loop with -10035, the code EAGAIN maps to.
        ssize_t n = send(fdOf(s), p + done, static_cast<size_t>(length - done), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return negatedWinsock(errno);
        }
        done += static_cast<int32_t>(n);
    }
    return done;
}

// One recv: the bytes read, 0 once the peer has closed, or a negated code, -10035 on a
// non-blocking socket with nothing to read.
int32_t socketRecv(Socket s, void* data, int32_t length)
{
    if (length <= 0)
        return 0;
    for (;;) {
        ssize_t n = recv(fdOf(s), data, static_cast<size_t>(length), 0);
        if (n < 0 && errno == EINTR)
            continue;
        return n < 0 ? negatedWinsock(errno) : static_cast<int32_t>(n);
    }
}

int32_t socketSetLinger(Socket s, int seconds)
{
    linger l{};
    l.l_onoff = 1;
    // Lingering is on with the time cut to at most 1 second: 30 becomes 1, and 0 makes close drop
    // unsent data and reset the connection.
    l.l_linger = seconds > 1 ? 1 : seconds;
    if (setsockopt(fdOf(s), SOL_SOCKET, SO_LINGER, &l, sizeof l) < 0)
        return negatedWinsock(errno);
    return 0;
}

int32_t socketClose(Socket s)
{
    // A negative socket gets the code ENOTSOCK maps to, without a system call.
    if (s < 0)
        return -10038;
    if (close(fdOf(s)) < 0)
        return negatedWinsock(errno);
    return 0;
}

int32_t socketLocalAddress(Socket s, uint32_t& addressHostOrder)
{
    addressHostOrder = 0;
    sockaddr_in sin{};
    socklen_t len = sizeof sin;
    // 0 for a negative socket, a getsockname failure or a non-IPv4 address; the address stays 0 on
    // every failure.
    if (s < 0 || getsockname(fdOf(s), reinterpret_cast<sockaddr*>(&sin), &len) < 0 || sin.sin_family != AF_INET)
        return 0;
    addressHostOrder = ntohl(sin.sin_addr.s_addr);
    return 1;
}

int32_t localHostName(char* buffer, int32_t size)
{
    // A buffer under 2 bytes cannot hold a name and its NUL; it fails with the code EFAULT maps
    // to.
    if (buffer == nullptr || size < 2)
        return -10014;
    buffer[0] = '\0';
    // gethostname gets size-1 bytes and the last byte is then set to NUL, since a cut name need
    // not be terminated: with size 64 at most 63 bytes of name remain and byte 63 is 0.
    if (gethostname(buffer, static_cast<size_t>(size - 1)) < 0)
        return negatedWinsock(errno);
    buffer[size - 1] = '\0';
    return 1;
}

} // namespace zem::plat
