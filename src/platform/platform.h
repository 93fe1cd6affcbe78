// The platform layer: the only code that touches the operating system.
// Everything above it sees plain integers, 32-bit tick counts and the
// negated WinSock error numbers, whatever system it runs on.
#pragma once
#include <cstddef>
#include <cstdint>

namespace zem::plat {

// ---- library lock --------------------------------------------------------
// One process-wide lock; the thread that holds it may enter it again.
void lockInit();
void lockEnter();
void lockLeave();
void lockDelete();

// ---- time ----------------------------------------------------------------
// milliseconds of a monotonic clock, truncated to 32 bits (wraps after ~49 days)
uint32_t tickCount();
// ms = 0 yields the processor
void sleepMs(uint32_t ms);

struct LocalTime {
    int year, month, day;      // month 1..12, day 1..31
    int weekday;               // 0 = Sunday
    int hour, minute, second, millisecond;
    int utcOffsetMinutes;      // local time minus UTC, daylight shift included
    int daylight;              // 1 while daylight saving time is in force
};
void localTime(LocalTime& out);
// seconds since 1970, for texts that must differ between runs
uint64_t wallClockSeconds();
// a number that differs between processes and calls (not for secrets)
uint64_t uniqueNumber();

// ---- files ---------------------------------------------------------------
// handles are positive; 0 means "no file"
using FileHandle = intptr_t;
FileHandle fileCreate(const char* path);   // create or truncate, write only
// As fileCreate, but only for a regular file that has no other name: a path
// whose last component is a symbolic link, a device, a pipe or a file with
// further hard links is refused (0) and left untouched.
FileHandle fileCreateNoFollow(const char* path);
FileHandle fileOpenRead(const char* path);
// As fileOpenRead, but only for a regular file, and never waiting: a
// directory, a pipe or a device is refused (0).
FileHandle fileOpenReadRegular(const char* path);
// unbuffered; return the byte count or -1
int32_t fileWrite(FileHandle h, const void* data, int32_t length);
int32_t fileRead(FileHandle h, void* data, int32_t length);
void fileClose(FileHandle h);
// the native directory separator
#ifdef _WIN32
constexpr char pathSeparator = '\\';
#else
constexpr char pathSeparator = '/';
#endif
// Makes a cleaned file name (no separators, no control characters) safe to
// create on this system without changing its length: on Windows a device
// name such as CON or COM1, a trailing dot or blank and the characters
// <>"|?* are replaced with '_'; elsewhere the name stays as it is.
void makeSafeFileName(char* name);

// ---- memory --------------------------------------------------------------
void* allocZeroed(size_t size);            // null when the system refuses
void freeBlock(void* block);

// ---- the memory-corruption alert -----------------------------------------
void alert(const char* title, const char* text);

// ---- sockets -------------------------------------------------------------
// A socket is a non-negative number; invalidSocket marks none.
using Socket = intptr_t;
constexpr Socket invalidSocket = -1;

// Socket errors are reported as negated WinSock numbers (-10061 and so on).
int32_t netStartup();                      // 0 or a negated error
void netCleanup();
// IPv4 address in host byte order; 1 = found, 0 = resolved to 0.0.0.0,
// negative = negated resolver error (-11001 ...)
int32_t resolveHost(const char* name, uint32_t& addressHostOrder);
// a TCP socket with Nagle's delay off (TCP_NODELAY); invalidSocket on failure
Socket socketCreate();
int32_t socketSetNonBlocking(Socket s, bool on);        // 0 or negated error
// 1 = connected or in progress, negative = negated error
int32_t socketConnect(Socket s, uint32_t addressHostOrder, uint16_t port);
enum class Ready { readable = 1, writable = 2, exception = 3 };
// zero time-out poll of one socket: 1 when ready, 0 when not
int32_t socketPoll(Socket s, Ready kind);
// waits up to ms for the socket to become ready: 1 when ready, 0 when not;
// an invalid socket just waits
int32_t socketWait(Socket s, Ready kind, uint32_t ms);
// bytes sent or a negated error; never raises SIGPIPE
int32_t socketSend(Socket s, const void* data, int32_t length);
// bytes received, 0 at end of stream, or a negated error
int32_t socketRecv(Socket s, void* data, int32_t length);
// on this platform the linger time is bounded at one second, so that a close
// never holds the library lock for long when a peer stops reading
int32_t socketSetLinger(Socket s, int seconds);
int32_t socketClose(Socket s);             // 0 or negated error
// local IPv4 address of the socket in host byte order; 1 = known
int32_t socketLocalAddress(Socket s, uint32_t& addressHostOrder);
// 1, or a negated error
int32_t localHostName(char* buffer, int32_t size);

} // namespace zem::plat
