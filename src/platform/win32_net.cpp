// WinSock 1.1 behind the platform layer. Failures are WinSock's own error
// numbers, negated; nothing needs mapping on this system.
#include "platform.h"

#include <cstring>
#include <windows.h>
#include <winsock.h>   // WinSock 1.1, the interface of WSOCK32.DLL

namespace zem::plat {

namespace {
SOCKET osSocket(Socket s) { return static_cast<SOCKET>(s); }
// WinSock's last error number for the calling thread, negated: every failure in this file comes
// out below zero.
int32_t lastError() { return -static_cast<int32_t>(WSAGetLastError()); }
} // namespace

// WSAStartup returns its error number directly instead of setting the last error, so that return
// value is the one negated here.
int32_t netStartup()
{
    WSADATA data{};
    int rc = WSAStartup(MAKEWORD(1, 1), &data);
    return rc == 0 ? 0 : -static_cast<int32_t>(rc);
}

void netCleanup() { WSACleanup(); }

int32_t resolveHost(const char* name, uint32_t& addressHostOrder)
{
    addressHostOrder = 0;
    if (name == nullptr || *name == '\0')
        return -11001;
    unsigned long dotted = inet_addr(name);
    if (dotted != INADDR_NONE) {
        addressHostOrder = ntohl(dotted);
        return addressHostOrder == 0 ? 0 : 1;
    }
    const hostent* host = gethostbyname(name);
    if (host == nullptr)
        return lastError();
    if (host->h_addrtype != AF_INET || host->h_length != 4 || host->h_addr_list[0] == nullptr)
        return -11004;
    u_long address = 0;
    memcpy(&address, host->h_addr_list[0], 4);
    addressHostOrder = ntohl(address);
    return addressHostOrder == 0 ? 0 : 1;
}

// On failure invalidSocket is returned with no error code; the results of the two option calls are
// not checked.
Socket socketCreate()
{
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET)
        return invalidSocket;
    // not handed down to programs the application starts
    SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
    // lines leave as soon as they are written, not after the peer's delayed ACK
    BOOL noDelay = TRUE;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&noDelay), sizeof noDelay);
    return static_cast<Socket>(s);
}

int32_t socketSetNonBlocking(Socket s, bool on)
{
    u_long arg = on ? 1 : 0;
    return ioctlsocket(osSocket(s), FIONBIO, &arg) == 0 ? 0 : lastError();
}

// Returns 1 also when a non-blocking connect has only begun; its completion has to be found out
// separately, e.g. by waiting for the socket to become writable.
int32_t socketConnect(Socket s, uint32_t addressHostOrder, uint16_t port)
{
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(port);
    sin.sin_addr.s_addr = htonl(addressHostOrder);
    if (connect(osSocket(s), reinterpret_cast<sockaddr*>(&sin), sizeof sin) == 0)
        return 1;
    int32_t err = lastError();
    if (err == -WSAEWOULDBLOCK || err == -WSAEINPROGRESS)
        return 1;   // started
    return err;
}

namespace {
// With invalidSocket there is nothing to watch: the time is slept and 0 returned.
int32_t selectFor(Socket s, Ready kind, uint32_t ms)
{
    if (s == invalidSocket) {
        if (ms > 0)
            Sleep(ms);
        return 0;
    }
    fd_set set;
    FD_ZERO(&set);
    FD_SET(osSocket(s), &set);
    timeval tv{};
    tv.tv_sec = static_cast<long>(ms / 1000);
    tv.tv_usec = static_cast<long>(ms % 1000) * 1000;
    fd_set* readSet = kind == Ready::readable ? &set : nullptr;
    fd_set* writeSet = kind == Ready::writable ? &set : nullptr;
    fd_set* exceptSet = kind == Ready::exception ? &set : nullptr;
    // the first argument is ignored by WinSock
    int rc = select(0, readSet, writeSet, exceptSet, &tv);
    if (rc == SOCKET_ERROR) {
        // a closed socket reads as ready for an exception: the caller fails
        // instead of waiting; otherwise the wait is kept
        if (kind == Ready::exception)
            return 1;
        if (ms > 0)
            Sleep(ms);
        return 0;
    }
    return rc > 0 && FD_ISSET(osSocket(s), &set) ? 1 : 0;
}
} // namespace

int32_t socketPoll(Socket s, Ready kind) { return selectFor(s, kind, 0); }
int32_t socketWait(Socket s, Ready kind, uint32_t ms) { return selectFor(s, kind, ms); }

// send may take fewer bytes than asked, so it is repeated from the first unsent byte until all
// length bytes went or one call fails.
int32_t socketSend(Socket s, const void* data, int32_t length)
{
    if (length <= 0)
        return 0;
    const char* p = static_cast<const char*>(data);
    int32_t done = 0;
    while (done < length) {
        int n = send(osSocket(s), p + done, length - done, 0);
        if (n == SOCKET_ERROR)
            return lastError();
        done += n;
    }
    return done;
}

// One recv: the bytes read, possibly fewer than length; 0 when the peer has closed; or a negative
// code.
int32_t socketRecv(Socket s, void* data, int32_t length)
{
    if (length <= 0)
        return 0;
    int n = recv(osSocket(s), static_cast<char*>(data), length, 0);
    return n == SOCKET_ERROR ? lastError() : static_cast<int32_t>(n);
}

int32_t socketSetLinger(Socket s, int seconds)
{
    linger l{};
    l.l_onoff = 1;
    // The time is clamped to 0 or 1 second: 5 gives 1, -3 gives 0. With linger on, 0 makes
    // closesocket reset the connection instead of closing it gracefully.
    l.l_linger = static_cast<u_short>(seconds > 1 ? 1 : seconds < 0 ? 0 : seconds);
    if (setsockopt(osSocket(s), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&l), sizeof l) == SOCKET_ERROR)
        return lastError();
    return 0;
}

int32_t socketClose(Socket s)
{
    if (s == invalidSocket)
        return -WSAENOTSOCK;
    return closesocket(osSocket(s)) == 0 ? 0 : lastError();
}

// Failures here give 0, not a negative code: invalidSocket, a failed getsockname or a non-IPv4
// address.
int32_t socketLocalAddress(Socket s, uint32_t& addressHostOrder)
{
    addressHostOrder = 0;
    sockaddr_in sin{};
    int len = sizeof sin;
    if (s == invalidSocket || getsockname(osSocket(s), reinterpret_cast<sockaddr*>(&sin), &len) == SOCKET_ERROR ||
        sin.sin_family != AF_INET)
        return 0;
    addressHostOrder = ntohl(sin.sin_addr.s_addr);
    return 1;
}

int32_t localHostName(char* buffer, int32_t size)
{
    if (buffer == nullptr || size < 2)
        return -WSAEFAULT;
    buffer[0] = '\0';
    // Only size - 1 bytes go to gethostname; the last byte is set to NUL afterwards, ending the
    // name even when it fills that space.
    if (gethostname(buffer, size - 1) == SOCKET_ERROR)
        return lastError();
    buffer[size - 1] = '\0';
    return 1;
}

} // namespace zem::plat
