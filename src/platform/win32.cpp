// Windows implementation of the platform layer: lock, time, files, memory,
// alert. Built only for Windows (see cmake/toolchain-i686-w64-mingw32.cmake).
#include "platform.h"

#include <cstdlib>
#include <cstring>
#include <windows.h>

namespace zem::plat {

namespace {

// The library lock is made once, when the DLL is loaded, and lives as long
// as the DLL: entering it before the first zemAttach is safe.
struct LibraryLock {
    CRITICAL_SECTION section;
    LibraryLock() { InitializeCriticalSection(&section); }
    ~LibraryLock() { DeleteCriticalSection(&section); }
};
LibraryLock libraryLock;

volatile LONG uniqueCounter = 0;

} // namespace

// the critical section exists for the whole life of the DLL, so attach and
// release have nothing to make or remove
void lockInit() {}
void lockEnter() { EnterCriticalSection(&libraryLock.section); }
void lockLeave() { LeaveCriticalSection(&libraryLock.section); }
void lockDelete() {}

uint32_t tickCount() { return static_cast<uint32_t>(GetTickCount()); }

void sleepMs(uint32_t ms) { Sleep(static_cast<DWORD>(ms)); }

void localTime(LocalTime& out)
{
    SYSTEMTIME st{};
    GetLocalTime(&st);
    TIME_ZONE_INFORMATION tz{};
    DWORD zone = GetTimeZoneInformation(&tz);
    // the bias is UTC minus local time, in minutes
    LONG bias = tz.Bias;
    int daylight = 0;
    if (zone == TIME_ZONE_ID_DAYLIGHT) {
        bias += tz.DaylightBias;
        daylight = 1;
    } else if (zone == TIME_ZONE_ID_STANDARD) {
        bias += tz.StandardBias;
    } else if (zone == TIME_ZONE_ID_INVALID) {
        bias = 0;
    }
    out.year = st.wYear;
    out.month = st.wMonth;
    out.day = st.wDay;
    out.weekday = st.wDayOfWeek;
    out.hour = st.wHour;
    out.minute = st.wMinute;
    out.second = st.wSecond;
    out.millisecond = st.wMilliseconds;
    out.utcOffsetMinutes = static_cast<int>(-bias);
    out.daylight = daylight;
}

uint64_t wallClockSeconds()
{
    FILETIME ft{};
    GetSystemTimeAsFileTime(&ft);
    uint64_t t = (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
    // 100 ns units since 1601; 11,644,473,600 s lie between 1601 and 1970
    return t / 10000000u - 11644473600u;
}

uint64_t uniqueNumber()
{
    LARGE_INTEGER counter{};
    QueryPerformanceCounter(&counter);
    FILETIME ft{};
    GetSystemTimeAsFileTime(&ft);
    uint64_t n = static_cast<uint64_t>(counter.QuadPart);
    n ^= static_cast<uint64_t>(GetCurrentProcessId()) << 40;
    n ^= ((static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime) << 7;
    n += static_cast<uint64_t>(InterlockedIncrement(&uniqueCounter)) * 0x9E3779B97F4A7C15ull;
    return n;
}

namespace {
FileHandle handleOf(HANDLE h)
{
    if (h == INVALID_HANDLE_VALUE || h == nullptr)
        return 0;
    return reinterpret_cast<FileHandle>(h);
}
HANDLE osHandle(FileHandle h) { return reinterpret_cast<HANDLE>(h); }
} // namespace

FileHandle fileCreate(const char* path)
{
    if (path == nullptr || *path == '\0')
        return 0;
    return handleOf(CreateFileA(path, GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL, nullptr));
}

FileHandle fileCreateNoFollow(const char* path)
{
    if (path == nullptr || *path == '\0')
        return 0;
    // opened without truncation and without following a reparse point
    // (symbolic link or junction): a refused file keeps its content
    HANDLE h = CreateFileA(path, GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return 0;
    BY_HANDLE_FILE_INFORMATION info{};
    bool regular = GetFileType(h) == FILE_TYPE_DISK && GetFileInformationByHandle(h, &info) != 0 &&
                   (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) == 0 &&
                   info.nNumberOfLinks == 1;
    if (!regular || SetFilePointer(h, 0, nullptr, FILE_BEGIN) == INVALID_SET_FILE_POINTER || SetEndOfFile(h) == 0) {
        CloseHandle(h);
        return 0;
    }
    return handleOf(h);
}

FileHandle fileOpenRead(const char* path)
{
    if (path == nullptr || *path == '\0')
        return 0;
    return handleOf(CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr));
}

FileHandle fileOpenReadRegular(const char* path)
{
    if (path == nullptr || *path == '\0')
        return 0;
    // only a disk file: a directory, a pipe or a device never opens (and a
    // device name never waits)
    DWORD attributes = GetFileAttributesA(path);
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
        return 0;
    HANDLE h = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return 0;
    if (GetFileType(h) != FILE_TYPE_DISK) {
        CloseHandle(h);
        return 0;
    }
    return handleOf(h);
}

int32_t fileWrite(FileHandle h, const void* data, int32_t length)
{
    if (h <= 0 || length < 0)
        return -1;
    const char* p = static_cast<const char*>(data);
    int32_t done = 0;
    while (done < length) {
        DWORD n = 0;
        if (WriteFile(osHandle(h), p + done, static_cast<DWORD>(length - done), &n, nullptr) == 0 || n == 0)
            return -1;
        done += static_cast<int32_t>(n);
    }
    return done;
}

int32_t fileRead(FileHandle h, void* data, int32_t length)
{
    if (h <= 0 || length < 0)
        return -1;
    DWORD n = 0;
    if (ReadFile(osHandle(h), data, static_cast<DWORD>(length), &n, nullptr) == 0)
        return -1;
    return static_cast<int32_t>(n);
}

void fileClose(FileHandle h)
{
    if (h > 0)
        CloseHandle(osHandle(h));
}

namespace {
bool sameLetters(const char* a, const char* b, size_t n)
{
    for (size_t i = 0; i < n; ++i) {
        char c = a[i];
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
        if (c != b[i])
            return false;
    }
    return true;
}

// CON, PRN, AUX, NUL, COM1-COM9, LPT1-LPT9, with any extension: these names
// open a device in every directory
bool deviceName(const char* name)
{
    size_t stem = strcspn(name, ".");
    static const char* const three[] = {"CON", "PRN", "AUX", "NUL"};
    if (stem == 3) {
        for (const char* d : three)
            if (sameLetters(name, d, 3))
                return true;
        return false;
    }
    if (stem == 4 && (sameLetters(name, "COM", 3) || sameLetters(name, "LPT", 3)))
        return name[3] >= '1' && name[3] <= '9';
    return false;
}
} // namespace

void makeSafeFileName(char* name)
{
    if (name == nullptr || *name == '\0')
        return;
    // characters a Windows file name cannot hold
    for (char* p = name; *p != '\0'; ++p)
        if (strchr("<>\"|?*", *p) != nullptr)
            *p = '_';
    // the system drops a trailing dot or blank, which would give another name
    for (size_t n = strlen(name); n > 0 && (name[n - 1] == '.' || name[n - 1] == ' '); --n)
        name[n - 1] = '_';
    // a device name keeps its length: its last letter before the extension
    // becomes '_' ("CON.txt" -> "CO_.txt", "com1" -> "com_")
    if (deviceName(name))
        name[strcspn(name, ".") - 1] = '_';
}

void* allocZeroed(size_t size) { return calloc(1, size); }
void freeBlock(void* block) { free(block); }

void alert(const char* title, const char* text)
{
    MessageBoxA(nullptr, text ? text : "", title ? title : "Info", MB_OK | MB_ICONWARNING | MB_TASKMODAL);
}

} // namespace zem::plat
