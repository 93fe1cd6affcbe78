/*
 * Sets up WireTest so the library runs on four attached channels with short time-outs, and points
 * every SMTP and POP3 port at the fixture's script server. Members are initialised before the
 * constructor body runs, so savedTiming holds the timing table as it was before the changes, and
 * the destructor restores it. log() hides numbers that differ from run to run, so tests can
 * compare logs as text.
 */
#include "smtp_fixture.h"

#include <regex>
#include <sys/resource.h>

namespace zemtest {

WireTest::WireTest()
{
    zem::timing.stepInterval = 1;
    zem::timing.replyTimeout = 3000;
    zem::timing.connectTimeout = 3000;
    zem::timing.pop3ReplyWait = 3000;
    zem::timing.pollSleep = 20;
    // the wire tests do not wait for the close pause and the login pacing;
    // tests/test_engine_rulings.cpp checks their defaults and effect
    zemIntegerParam(0, ZEM_CLOSE_PAUSE, 0);
    zemIntegerParam(0, ZEM_LOGIN_PACING, 0);
    // The loop covers four channels, matching Attached lib{4}, and points both protocols of each
    // channel at the single script server.
    for (int i = 0; i < 4; ++i) {
        zemIntegerParam(i, ZEM_SMTP_PORT, srv.port());
        zemIntegerParam(i, ZEM_POP3_PORT, srv.port());
    }
}

WireTest::~WireTest() { zem::timing = savedTiming; }

void WireTest::openLog(int channel)
{
    ASSERT_GT(zemStringParam(channel, ZEM_LOG_FILE, logPath.c_str()), 0);
}

std::string WireTest::log() const
{
    std::string text = readFile(logPath);
    // Numbers that vary are replaced by T, for example "<250:1234>" becomes "<250:T>".
    text = std::regex_replace(text, std::regex("<([ 0-9]{3}):[0-9]+>"), "<$1:T>");
    text = std::regex_replace(text, std::regex("ERROR\\([0-9]+\\)"), "ERROR(T)");
    text = std::regex_replace(text, std::regex("LocalHost = '[^']*'"), "LocalHost = 'T'");
    text = std::regex_replace(text, std::regex("Socket=[0-9]+, RemoteAddr=([0-9a-f]+), RemotePort=-?[0-9]+"),
                              "Socket=T, RemoteAddr=$1, RemotePort=T");
    return text;
}

std::string WireTest::errorText(int channel, int32_t code) const
{
    char buf[512];
    zemErrorText(channel, code, buf, sizeof buf);
    return buf;
}

int32_t WireTest::connect(const char* from, int channel)
{
    return zemSmtpConnect(channel, "127.0.0.1", from, nullptr);
}

ScriptServer& WireTest::greet(const char* helo)
{
    return srv.accept().send("220 test ready\r\n").expect(helo).send("250 hello\r\n");
}

long processCpuMillis()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    // Microseconds are added before dividing, so two 600 µs parts count as 1 ms rather than 0.
    return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1000L + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1000L;
}

} // namespace zemtest
