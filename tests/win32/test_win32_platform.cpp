// The Windows platform layer on its own, under Wine: safe file names, files
// that are not created through a device or a directory, the clock and time
// zone, WinSock's own error numbers.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <windows.h>
#include <winsock.h>

#include "decode/attachments.h"
#include "platform/platform.h"
#include "test_util.h"

namespace {

using namespace zem;

struct NameCase {
    const char* received;
    const char* saved;
};

TEST(Win32Platform, NamesTheSystemWouldMisreadBecomeSafeWithTheirLength)
{
    const NameCase cases[] = {
        {"report.pdf", "report.pdf"},   {"CON", "CO_"},           {"con.txt", "co_.txt"},
        {"NUL.tar.gz", "NU_.tar.gz"},   {"Aux", "Au_"},           {"prn.doc", "pr_.doc"},
        {"COM1", "COM_"},               {"lpt9.log", "lpt_.log"}, {"COM0", "COM0"},
        {"COM10.txt", "COM10.txt"},     {"CONSOLE.txt", "CONSOLE.txt"}, {"trail.", "trail_"},
        {"trail. ", "trail__"},         {"blank ", "blank_"},     {"a<b>c.txt", "a_b_c.txt"},
        {"what?.txt", "what_.txt"},     {"pipe|star*.txt", "pipe_star_.txt"}, {"\"q\".txt", "_q_.txt"},
        {"CON.", "CON_"},
    };
    for (const auto& c : cases) {
        char name[130];
        strcpy(name, c.received);
        plat::makeSafeFileName(name);
        EXPECT_STREQ(name, c.saved) << c.received;
        EXPECT_EQ(strlen(name), strlen(c.received));
    }
}

TEST(Win32Platform, CleaningAReceivedNameAlsoMakesItSafe)
{
    char name[130] = "..\\dir/CON.txt";
    cleanFileName(name);
    EXPECT_STREQ(name, "CO_.txt");
}

TEST(Win32Platform, ACutNameIsMadeSafeAgain)
{
    const struct {
        const char* name;
        size_t room;
        const char* cut;
    } cases[] = {
        {"CONSOLE.txt", 7, "CO_.txt"},   // the cut before the extension leaves a device name
        {"report. draft", 7, "report_"}, // a cut without extension ends in a dot
        {"abc def", 4, "abc_"},          // ... or a blank
        {"notes.txt", 20, "notes.txt"},
    };
    for (const auto& c : cases) {
        char name[130];
        strcpy(name, c.name);
        shortenName(name, c.room);
        EXPECT_STREQ(name, c.cut) << c.name;
    }
}

TEST(Win32Platform, AttachmentFilesAreOnlyPlainFiles)
{
    zemtest::TempDir dir;
    std::string file = dir.path() + "\\plain.bin";
    plat::FileHandle h = plat::fileCreateNoFollow(file.c_str());
    ASSERT_GT(h, 0);
    EXPECT_EQ(plat::fileWrite(h, "abc", 3), 3);
    plat::fileClose(h);
    // created again: truncated
    h = plat::fileCreateNoFollow(file.c_str());
    ASSERT_GT(h, 0);
    plat::fileClose(h);
    EXPECT_EQ(zemtest::readFile(file), "");
    // a directory of that name is refused
    std::filesystem::create_directory(dir.path() + "\\sub");
    EXPECT_EQ(plat::fileCreateNoFollow((dir.path() + "\\sub").c_str()), 0);
    // a device is refused, whatever directory it is asked for in
    EXPECT_EQ(plat::fileCreateNoFollow((dir.path() + "\\NUL").c_str()), 0);
    // both separators work
    h = plat::fileCreate((dir.path() + "/forward.txt").c_str());
    ASSERT_GT(h, 0);
    EXPECT_EQ(plat::fileWrite(h, "xy", 2), 2);
    plat::fileClose(h);
    h = plat::fileOpenRead((dir.path() + "\\forward.txt").c_str());
    ASSERT_GT(h, 0);
    char buf[8] = "";
    EXPECT_EQ(plat::fileRead(h, buf, sizeof buf), 2);
    EXPECT_EQ(std::string(buf, 2), "xy");
    plat::fileClose(h);
    EXPECT_EQ(plat::fileOpenRead((dir.path() + "\\missing.txt").c_str()), 0);
}

TEST(Win32Platform, LocalTimeCarriesTheZonesOffset)
{
    plat::LocalTime t{};
    plat::localTime(t);
    TIME_ZONE_INFORMATION tz{};
    DWORD zone = GetTimeZoneInformation(&tz);
    long bias = tz.Bias + (zone == TIME_ZONE_ID_DAYLIGHT ? tz.DaylightBias : zone == TIME_ZONE_ID_STANDARD ? tz.StandardBias : 0);
    EXPECT_EQ(t.utcOffsetMinutes, -bias);
    EXPECT_EQ(t.daylight, zone == TIME_ZONE_ID_DAYLIGHT ? 1 : 0);
    EXPECT_GE(t.year, 2020);
    EXPECT_GE(t.month, 1);
    EXPECT_LE(t.month, 12);
    EXPECT_LE(t.weekday, 6);
    // local time minus the offset is the system's UTC time
    SYSTEMTIME utc{};
    GetSystemTime(&utc);
    int local = t.hour * 60 + t.minute - t.utcOffsetMinutes;
    int diff = ((local - (utc.wHour * 60 + utc.wMinute)) % 1440 + 1440) % 1440;
    EXPECT_TRUE(diff == 0 || diff == 1 || diff == 1439) << diff;
    EXPECT_GT(plat::wallClockSeconds(), 1600000000u);
    EXPECT_NE(plat::uniqueNumber(), plat::uniqueNumber());
}

TEST(Win32Platform, TicksAndSleep)
{
    uint32_t before = plat::tickCount();
    plat::sleepMs(50);
    uint32_t passed = plat::tickCount() - before;
    // the tick count advances in steps of up to 16 ms (under Wine as well),
    // so a sleep of 50 ms may read as 34
    EXPECT_GE(passed, 30u);
    EXPECT_LT(passed, 2000u);
}

TEST(Win32Platform, SocketErrorsAreWinSocksOwnNumbers)
{
    ASSERT_EQ(plat::netStartup(), 0);
    uint32_t address = 0;
    EXPECT_EQ(plat::resolveHost("127.0.0.1", address), 1);
    EXPECT_EQ(address, 0x7F000001u);
    EXPECT_EQ(plat::resolveHost("", address), -11001);
    // a port nobody listens on: bound, never listening
    SOCKET holder = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    int len = sizeof a;
    ASSERT_EQ(getsockname(holder, reinterpret_cast<sockaddr*>(&a), &len), 0);
    plat::Socket s = plat::socketCreate();
    ASSERT_NE(s, plat::invalidSocket);
    EXPECT_EQ(plat::socketConnect(s, 0x7F000001u, ntohs(a.sin_port)), -10061);
    EXPECT_EQ(plat::socketClose(s), 0);
    closesocket(holder);
    EXPECT_EQ(plat::socketClose(plat::invalidSocket), -10038);
    char host[64];
    EXPECT_EQ(plat::localHostName(host, sizeof host), 1);
    EXPECT_GT(strlen(host), 0u);
    plat::netCleanup();
}

TEST(Win32Platform, AnInvalidSocketJustWaits)
{
    uint32_t before = plat::tickCount();
    EXPECT_EQ(plat::socketWait(plat::invalidSocket, plat::Ready::readable, 100), 0);
    EXPECT_GE(plat::tickCount() - before, 60u);   // the tick moves in steps of ~16 ms
    EXPECT_EQ(plat::socketPoll(plat::invalidSocket, plat::Ready::writable), 0);
}

} // namespace
