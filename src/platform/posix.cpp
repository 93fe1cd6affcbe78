// POSIX implementation of the platform layer: lock, time, files, memory, alert.
#include "platform.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zem::plat {

namespace {
// recursive, as a critical section is: a call that holds the lock may enter
// it again (the registry's routines take it inside zemAttach)
pthread_mutex_t libraryMutex = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
}

// The mutex is static, so initialising and deleting it is not needed; the
// calls exist so that the frame reads the same on every platform.
void lockInit() {}
void lockEnter() { pthread_mutex_lock(&libraryMutex); }
void lockLeave() { pthread_mutex_unlock(&libraryMutex); }
void lockDelete() {}

uint32_t tickCount()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    uint64_t ms = static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
    return static_cast<uint32_t>(ms);
}

void sleepMs(uint32_t ms)
{
    if (ms == 0) {
        sched_yield();
        return;
    }
    timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

void localTime(LocalTime& out)
{
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    time_t now = ts.tv_sec;
    struct tm lt{};
    localtime_r(&now, &lt);
    out.year = lt.tm_year + 1900;
    out.month = lt.tm_mon + 1;
    out.day = lt.tm_mday;
    out.weekday = lt.tm_wday;
    out.hour = lt.tm_hour;
    out.minute = lt.tm_min;
    out.second = lt.tm_sec;
    out.millisecond = static_cast<int>(ts.tv_nsec / 1000000L);
    out.utcOffsetMinutes = static_cast<int>(lt.tm_gmtoff / 60);
    out.daylight = lt.tm_isdst > 0 ? 1 : 0;
}

uint64_t wallClockSeconds()
{
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<uint64_t>(ts.tv_sec);
}

uint64_t uniqueNumber()
{
    uint64_t n = 0;
    if (getrandom(&n, sizeof n, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof n)) {
        timespec ts{};
        clock_gettime(CLOCK_MONOTONIC, &ts);
        n = (static_cast<uint64_t>(getpid()) << 40) ^ static_cast<uint64_t>(ts.tv_nsec) ^
            (static_cast<uint64_t>(ts.tv_sec) << 20);
    }
    return n;
}

// A file handle is the descriptor plus one, so that 0 can mean "no file".
FileHandle fileCreate(const char* path)
{
    if (path == nullptr || *path == '\0')
        return 0;
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    return fd < 0 ? 0 : static_cast<FileHandle>(fd) + 1;
}

FileHandle fileCreateNoFollow(const char* path)
{
    if (path == nullptr || *path == '\0')
        return 0;
    // not truncated on opening: a file that is refused keeps its content;
    // O_NONBLOCK keeps a planted pipe without reader from blocking the open
    int fd = open(path, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0644);
    if (fd < 0)
        return 0;
    struct stat st{};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 || ftruncate(fd, 0) != 0) {
        close(fd);
        return 0;
    }
    int flags = fcntl(fd, F_GETFL);
    if (flags >= 0)
        fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return static_cast<FileHandle>(fd) + 1;
}

FileHandle fileOpenRead(const char* path)
{
    if (path == nullptr || *path == '\0')
        return 0;
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    return fd < 0 ? 0 : static_cast<FileHandle>(fd) + 1;
}

FileHandle fileOpenReadRegular(const char* path)
{
    if (path == nullptr || *path == '\0')
        return 0;
    // O_NONBLOCK: opening a pipe without a writer does not wait
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0)
        return 0;
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return 0;
    }
    int flags = fcntl(fd, F_GETFL);
    if (flags >= 0)
        fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return static_cast<FileHandle>(fd) + 1;
}

int32_t fileWrite(FileHandle h, const void* data, int32_t length)
{
    if (h <= 0 || length < 0)
        return -1;
    const char* p = static_cast<const char*>(data);
    int32_t done = 0;
    while (done < length) {
        ssize_t n = write(static_cast<int>(h - 1), p + done, static_cast<size_t>(length - done));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        done += static_cast<int32_t>(n);
    }
    return done;
}

int32_t fileRead(FileHandle h, void* data, int32_t length)
{
    if (h <= 0 || length < 0)
        return -1;
    for (;;) {
        ssize_t n = read(static_cast<int>(h - 1), data, static_cast<size_t>(length));
        if (n < 0 && errno == EINTR)
            continue;
        return n < 0 ? -1 : static_cast<int32_t>(n);
    }
}

void fileClose(FileHandle h)
{
    if (h > 0)
        close(static_cast<int>(h - 1));
}

// any name without a slash or NUL can be created here
void makeSafeFileName(char*) {}

void* allocZeroed(size_t size) { return calloc(1, size); }
void freeBlock(void* block) { free(block); }

void alert(const char* title, const char* text)
{
    // the stand-in for a warning box: one line on standard error
    fprintf(stderr, "%s: %s\n", title ? title : "Info", text ? text : "");
    fflush(stderr);
}

} // namespace zem::plat
