// A fixture for the protocol tests: the library attached, short time-outs,
// a scripted server, a debug log, and helpers to read them.
#pragma once
#include <gtest/gtest.h>

#include <string>

#include "frame/channel.h"
#include "script_server.h"
#include "test_util.h"
#include "zem32.h"

namespace zemtest {

struct WireTest : ::testing::Test {
    Attached lib{4};
    zem::TimingTable savedTiming = zem::timing;
    TempDir dir;
    ScriptServer srv;
    std::string logPath = dir.file("trace.log");

    WireTest();
    ~WireTest() override;

    zem::ChannelContext* ch(int n = 0) { return zem::channelFor(n); }
    void openLog(int channel = 0);
    // the log so far, tick counts and other varying numbers replaced by "T"
    std::string log() const;
    std::string rawLog() const { return readFile(logPath); }
    std::string errorText(int channel, int32_t code) const;
    // connects channel 0 with HELO to the script's server
    int32_t connect(const char* from = "Joe <joe@example.com>", int channel = 0);
    // the greeting part of a script: accept, 220, HELO reply 250
    ScriptServer& greet(const char* helo = "HELO example.com");
};

// CPU time (user and system) used by this process so far, in milliseconds.
long processCpuMillis();

} // namespace zemtest
