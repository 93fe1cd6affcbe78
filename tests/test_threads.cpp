// Many threads: concurrent attaches, zemRelease and zemAbort from another
// thread, the memory check during sends, 8 threads x 16 channels sending
// and retrieving distinct messages (scripted servers and the real ones),
// and 1,000 connect/close cycles without a leak. The suite also runs in a
// ThreadSanitizer build.
#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "frame/channel.h"
#include "frame/registry.h"
#include "script_server.h"
#include "servers_env.h"
#include "test_util.h"
#include "zem32.h"

using namespace zemtest;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Channels are split into equal blocks per thread: thread t owns channels t*16 to t*16+15, so
// thread 2 drives 32 to 47, and all 128 channels are covered once.
constexpr int kThreads = 8;
constexpr int kPerThread = 16;
constexpr int kChannels = kThreads * kPerThread;

// Whole milliseconds since t on the steady clock, so changes to the wall clock cannot stretch or
// cut the test limits.
long msSince(Clock::time_point t)
{
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
}

// Counts the entries of /proc/self/fd, which include "." and ".." and the descriptor opendir
// itself holds, so only the difference between two calls means anything; -1 when the directory
// cannot be opened.
int openDescriptors()
{
    int n = 0;
    DIR* d = opendir("/proc/self/fd");
    if (d == nullptr)
        return -1;
    while (readdir(d) != nullptr)
        ++n;
    closedir(d);
    return n;
}

// Number of registry slots whose block is in use; right after attach it must equal the channel
// count and after a release zero.
int blocksInUse()
{
    int n = 0;
    for (int id = 0; id < zem::registrySlots; ++id)
        n += zem::blockInUse(static_cast<uint16_t>(id)) == 1 ? 1 : 0;
    return n;
}

// settings for every channel of a test: short times, no pauses
void quickTiming(int channels)
{
    // The shared zem::timing table is changed in place; the Threads fixture restores it
    // afterwards. Short time-outs make a stuck exchange fail within seconds instead of hanging the
    // suite.
    zem::timing.stepInterval = 1;
    zem::timing.replyTimeout = 5000;
    zem::timing.connectTimeout = 5000;
    zem::timing.bodyTimeout = 5000;
    zem::timing.pop3ReplyWait = 5000;
    zem::timing.pollSleep = 20;
    // Pauses at close and between logins are switched off through the public parameter call, so a
    // thousand cycles or hundreds of sessions take no extra time.
    zemIntegerParam(0, ZEM_CLOSE_PAUSE, 0);
    zemIntegerParam(0, ZEM_LOGIN_PACING, 0);
    (void)channels;
}

// The timing table is copied before a test can change it. The destructor releases the library even
// when an ASSERT ended the test early, so the next test can attach again, and only then puts the
// timing back.
struct Threads : ::testing::Test {
    zem::TimingTable saved = zem::timing;
    ~Threads() override
    {
        zemRelease();
        zem::timing = saved;
    }
};

// A distinct two-line body per channel, so a message that reached the wrong server or was cut
// after its first line is caught.
std::string bodyOf(int channel) { return "message of channel " + std::to_string(channel) + "\r\nsecond line"; }

// An SMTP session that takes `messages` messages, then QUIT.
void smtpSession(ScriptServer& s, int messages)
{
    // One accept and HELO, then four exchanges per message; expectUntilLine(".") takes the body up
    // to the lone dot. No QUIT is scripted here, so callers that close add it themselves.
    s.accept().send("220 hi\r\n").expect("HELO example.com").send("250 hello\r\n");
    for (int i = 0; i < messages; ++i) {
        s.expect("MAIL FROM:<joe@example.com>").send("250 ok\r\n");
        s.expect("RCPT TO:<ann@example.org>").send("250 ok\r\n");
        s.expect("DATA").send("354 go\r\n");
        s.expectUntilLine(".").send("250 stored\r\n");
    }
}

int32_t sendOne(int channel, const std::string& body)
{
    // Only a recipient, subject and body are given; the other optional arguments stay null. The
    // tests count a return of 0 as a message the server accepted.
    return zemSendEmail(channel, "<ann@example.org>", nullptr, nullptr, "Hi", body.c_str(), nullptr);
}

// ---- the life cycle ----------------------------------------------------------------

TEST_F(Threads, OfConcurrentAttachesOneWins)
{
    // Twenty rounds give the race many chances to show. Each thread raises ready and spins until
    // all eight have, so the zemAttach calls start as close together as the scheduler allows;
    // exactly one must return 1 and the other seven ZEM_ALREADY_ATTACHED.
    for (int round = 0; round < 20; ++round) {
        std::atomic<int> ready{0};
        std::vector<int32_t> results(kThreads);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&, t] {
                ++ready;
                while (ready.load() < kThreads) {
                }
                results[static_cast<size_t>(t)] = zemAttach(zem::maxChannels);
            });
        for (auto& th : threads)
            th.join();
        int won = 0, refused = 0;
        for (int32_t r : results) {
            won += r == 1 ? 1 : 0;
            refused += r == ZEM_ALREADY_ATTACHED ? 1 : 0;
        }
        EXPECT_EQ(won, 1) << "round " << round;
        EXPECT_EQ(refused, kThreads - 1);
        EXPECT_EQ(blocksInUse(), zem::maxChannels) << "one record per channel, none leaked";
        EXPECT_EQ(zemRelease(), 1);
        EXPECT_EQ(blocksInUse(), 0);
    }
}

TEST_F(Threads, AbortFromAnotherThreadEndsABlockedCall)
{
    ASSERT_EQ(zemAttach(2), 1);
    quickTiming(2);
    // A 20 s reply time-out, far beyond the 3 s limit checked below, so only the abort can end the
    // blocked calls in time.
    zem::timing.replyTimeout = 20000;
    ScriptServer s;
    // The first connection gets no greeting for 8 s, which keeps the connect blocked; smtpSession
    // then scripts a second connection that accepts one message.
    s.accept().silence(8000ms);   // no greeting
    smtpSession(s, 1);
    // and for the second message no verdict
    s.expect("MAIL FROM:<joe@example.com>").send("250 ok\r\n").expect("RCPT TO:<ann@example.org>").send("250 ok\r\n");
    s.expect("DATA").send("354 go\r\n").expectUntilLine(".").silence(8000ms);
    s.start();
    zemIntegerParam(0, ZEM_SMTP_PORT, s.port());
    int32_t r = 1;
    auto t0 = Clock::now();
    // The connect runs in its own thread; the main thread waits until the server has the
    // connection and 100 ms more, so zemAbort hits a call already waiting for the greeting.
    std::thread blocked([&] { r = zemSmtpConnect(0, "127.0.0.1", "Joe <joe@example.com>", nullptr); });
    ASSERT_TRUE(s.waitForConnections(1));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(zemAbort(0), 1);
    blocked.join();
    EXPECT_LT(r, 0) << "a cancelled connect is not a success";
    EXPECT_LT(msSince(t0), 3000);
    EXPECT_EQ(zemDriver(0), 0) << "the channel is idle";

    // a blocked send: the message is not reported as sent
    ASSERT_EQ(zemSmtpConnect(0, "127.0.0.1", "Joe <joe@example.com>", nullptr), 0);
    ASSERT_EQ(sendOne(0, bodyOf(0)), 0);
    std::thread sending([&] { r = sendOne(0, "the second message"); });
    EXPECT_TRUE(s.waitForReceived("the second message", 1));
    std::this_thread::sleep_for(200ms);
    t0 = Clock::now();
    EXPECT_EQ(zemAbort(0), 1);
    sending.join();
    EXPECT_LT(r, 0);
    EXPECT_LT(msSince(t0), 2000);
    EXPECT_EQ(zemDriver(0), 0);
    // After the abort the channel's socket is closed, which the statistics report as -1.
    EXPECT_EQ(zemStatistics(0, ZEM_STAT_SOCKET), -1) << "the socket is closed";
}

TEST_F(Threads, ReleaseWhileOtherThreadsSendWaitsForThem)
{
    // Taken before attach, so any socket that outlives the release or the servers shows as a
    // difference at the end.
    int before = openDescriptors();
    {
        constexpr int n = 4;
        ASSERT_EQ(zemAttach(n), 1);
        quickTiming(n);
        std::vector<std::unique_ptr<ScriptServer>> servers;
        for (int c = 0; c < n; ++c) {
            servers.push_back(std::make_unique<ScriptServer>());
            // 500 messages per server: the senders cannot run out of script before the release
            // stops them.
            smtpSession(*servers.back(), 500);
            servers.back()->start();
            zemIntegerParam(c, ZEM_SMTP_PORT, servers.back()->port());
        }
        std::atomic<int> sent{0};
        std::vector<int32_t> last(n, 0);
        std::vector<std::thread> threads;
        for (int c = 0; c < n; ++c)
            threads.emplace_back([&, c] {
                int32_t r = zemSmtpConnect(c, "127.0.0.1", "Joe <joe@example.com>", nullptr);
                // Each thread sends until a call fails; the release in the main thread must make
                // the running or the next call return a negative code.
                while (r >= 0) {
                    r = sendOne(c, bodyOf(c));
                    if (r == 0)
                        ++sent;
                }
                last[static_cast<size_t>(c)] = r;
            });
        auto t0 = Clock::now();
        // Waits for at least 12 sent messages, 3 per channel on average, or 10 s, so the release
        // meets channels in the middle of their work.
        while (sent.load() < 3 * n && msSince(t0) < 10000)
            std::this_thread::sleep_for(5ms);
        EXPECT_EQ(zemRelease(), 1);
        EXPECT_EQ(zemDriver(0), ZEM_NOT_ATTACHED) << "calls after the release";
        // The threads are joined only after the release; they end because their calls fail, not
        // because their scripts ran out.
        for (auto& th : threads)
            th.join();
        for (int32_t r : last)
            EXPECT_LT(r, 0);
        EXPECT_EQ(blocksInUse(), 0);
    }
    // The servers are destroyed at the end of the block above, so their sockets are gone too and
    // the count must match the start exactly.
    EXPECT_EQ(openDescriptors(), before) << "no socket outlives the release";
}

TEST_F(Threads, TheMemoryCheckRunsWhileOthersSend)
{
    constexpr int n = 4;
    ASSERT_EQ(zemAttach(n), 1);
    quickTiming(n);
    std::vector<std::unique_ptr<ScriptServer>> servers;
    // Only channels 0 to 2 send 15 messages each and QUIT; channel 3 is left to the checker
    // thread.
    for (int c = 0; c < n - 1; ++c) {
        servers.push_back(std::make_unique<ScriptServer>());
        smtpSession(*servers.back(), 15);
        servers.back()->expect("QUIT").send("221 bye\r\n").expectClose();
        servers.back()->start();
        zemIntegerParam(c, ZEM_SMTP_PORT, servers.back()->port());
    }
    std::atomic<bool> done{false};
    std::vector<int> failures(n, 0);
    std::vector<std::thread> threads;
    for (int c = 0; c < n - 1; ++c)
        threads.emplace_back([&, c] {
            if (zemSmtpConnect(c, "127.0.0.1", "Joe <joe@example.com>", nullptr) != 0)
                ++failures[static_cast<size_t>(c)];
            for (int i = 0; i < 15; ++i)
                if (sendOne(c, bodyOf(c)) != 0)
                    ++failures[static_cast<size_t>(c)];
            if (zemClose(c) != 0)
                ++failures[static_cast<size_t>(c)];
        });
    int checks = 0;
    // The checker repeats the memory check while the senders run, and between checks sets and
    // clears channel 3's extra headers, so the check also meets a channel whose settings change
    // under it; checks > 0 proves it ran at least once.
    std::thread checker([&] {
        while (!done.load()) {
            zemDebug(-2, ZEM_DEBUG_MEMORY_CHECK, nullptr, 0);
            zemStringParam(n - 1, ZEM_EXTRA_HEADERS, "X-Check: 1");
            zemStringParam(n - 1, ZEM_EXTRA_HEADERS, "");
            ++checks;
        }
    });
    for (auto& th : threads)
        th.join();
    done.store(true);
    checker.join();
    for (int f : failures)
        EXPECT_EQ(f, 0);
    EXPECT_GT(checks, 0);
    for (auto& s : servers)
        EXPECT_TRUE(s->wait()) << s->report();
}

// ---- 8 threads x 16 channels on scripted servers ----------------------------------------

std::string retrievedOf(int channel)
{
    // The second body line starts with "..": on the wire that is a dot-stuffed line, and the file
    // written by zemGetEmailFile must hold it with one dot, as the check further down expects.
    return "From: a@example.com\r\nSubject: for channel " + std::to_string(channel) +
           "\r\n\r\nthe body of message " + std::to_string(channel) + "\r\n..a dotted line\r\n";
}

// One channel's work, as a list of calls; step by step a thread starts each
// call and drives all its channels in turn.
struct Work {
    // State of one channel's six calls: next is the index of the call to run, started tells
    // whether that call was begun and still needs driving, failed holds the first negative result
    // or INT_MIN when the step-by-step loop ran out of time.
    int channel;
    std::string attachDir;
    std::string file;
    size_t next = 0;
    bool started = false;
    int32_t failed = 0;
    std::vector<int32_t> results;
};

// The call sequence shared by both modes: SMTP connect, send, close, POP3 connect, retrieve
// message 1 into the channel's file, close. In blocking mode each call finishes its work; step by
// step it only starts it and zemDriver finishes it.
int32_t startCall(Work& w, size_t call)
{
    int c = w.channel;
    switch (call) {
    case 0: return zemSmtpConnect(c, "127.0.0.1", "Joe <joe@example.com>", nullptr);
    case 1: return sendOne(c, bodyOf(c));
    case 2: return zemClose(c);
    case 3: return zemPop3Connect(c, "127.0.0.1", "joe", "secret");
    case 4: return zemGetEmailFile(c, 1, w.file.c_str(), w.attachDir.c_str(), w.attachDir.c_str());
    case 5: return zemClose(c);
    default: return 0;
    }
}
// Must match the number of cases in startCall; any index past them returns 0 and does nothing.
constexpr size_t kCalls = 6;

// The thread's channels run one after another, each through all six calls, stopping a channel at
// its first negative result.
void runBlockingWork(std::vector<Work*> works)
{
    for (Work* w : works)
        for (size_t i = 0; i < kCalls && w->failed == 0; ++i) {
            int32_t r = startCall(*w, i);
            if (r < 0)
                w->failed = r;
        }
}

// drives every channel of the thread until each has done all its calls
void runStepByStepWork(std::vector<Work*> works, size_t calls, int32_t (*start)(Work&, size_t))
{
    // Each pass starts the pending call of every unfinished channel and drives it once: zemDriver
    // above 0 means still working, 0 means done, so next advances and the following pass starts
    // the next call; below 0 fails the channel. For example a channel at next 1 returns positive
    // for several passes, then 0, and the next pass starts zemClose.
    auto t0 = Clock::now();
    for (;;) {
        bool busy = false;
        for (Work* w : works) {
            if (w->failed != 0 || w->next >= calls)
                continue;
            busy = true;
            if (!w->started) {
                int32_t r = start(*w, w->next);
                // Marked as started even when the start failed; the failed check skips the channel
                // from then on.
                w->started = true;
                if (r < 0) {
                    w->failed = r;
                    continue;
                }
            }
            int32_t r = zemDriver(w->channel);
            if (r < 0)
                w->failed = r;
            else if (r == 0) {
                ++w->next;
                w->started = false;
            }
        }
        if (!busy)
            return;
        // After 60 s every channel still unfinished is marked INT_MIN, so the checks report it
        // instead of the test hanging.
        if (msSince(t0) > 60000) {
            for (Work* w : works)
                if (w->failed == 0 && w->next < calls)
                    w->failed = INT_MIN;
            return;
        }
        // The 1 ms pause between passes keeps the loop from spinning while the servers answer.
        std::this_thread::sleep_for(1ms);
    }
}

void eightBySixteenScripted(bool blocking)
{
    TempDir dir;
    ASSERT_EQ(zemAttach(kChannels), 1);
    quickTiming(kChannels);
    std::vector<std::unique_ptr<ScriptServer>> servers;
    std::vector<Work> works(kChannels);
    for (int c = 0; c < kChannels; ++c) {
        // Each channel has its own server, scripted for one SMTP session with QUIT and then one
        // POP3 session, so the same port serves both protocols in that order; the 30 s default
        // time-out allows for 128 servers competing for the CPU.
        auto s = std::make_unique<ScriptServer>();
        s->defaultTimeout(30000ms);
        smtpSession(*s, 1);
        s->expect("QUIT").send("221 bye\r\n").expectClose();
        s->accept().send("+OK ready\r\n").expect("USER joe").send("+OK\r\n").expect("PASS secret").send("+OK\r\n");
        std::string wire = retrievedOf(c);
        s->expect("RETR 1").send("+OK\r\n" + wire + ".\r\n");
        s->expect("QUIT").send("+OK bye\r\n").expectClose();
        s->start();
        zemIntegerParam(c, ZEM_SMTP_PORT, s->port());
        zemIntegerParam(c, ZEM_POP3_PORT, s->port());
        zemIntegerParam(c, ZEM_BLOCKING_MODE, blocking ? 1 : 0);
        servers.push_back(std::move(s));
        works[static_cast<size_t>(c)].channel = c;
        works[static_cast<size_t>(c)].attachDir = dir.path();
        works[static_cast<size_t>(c)].file = "msg" + std::to_string(c) + ".eml";
    }
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        std::vector<Work*> mine;
        for (int k = 0; k < kPerThread; ++k)
            mine.push_back(&works[static_cast<size_t>(t * kPerThread + k)]);
        // Blocking threads do their channels one by one; step-by-step threads interleave all
        // sixteen channels in one loop.
        if (blocking)
            threads.emplace_back(runBlockingWork, mine);
        else
            threads.emplace_back(runStepByStepWork, mine, kCalls, startCall);
    }
    for (auto& th : threads)
        th.join();
    int intact = 0;
    for (int c = 0; c < kChannels; ++c) {
        const Work& w = works[static_cast<size_t>(c)];
        EXPECT_EQ(w.failed, 0) << "channel " << c;
        ScriptServer& s = *servers[static_cast<size_t>(c)];
        EXPECT_TRUE(s.wait(Millis(30000))) << s.report();
        // The server must have received exactly one message, holding the channel's own body after
        // the blank line that ends the header.
        std::vector<std::string> blocks = s.blocks(0);
        bool sentOk = blocks.size() == 1 && blocks[0].find("\r\n\r\n" + bodyOf(c) + "\r\n") != std::string::npos;
        EXPECT_TRUE(sentOk) << "channel " << c << " sent: " << (blocks.empty() ? "" : printable(blocks[0]));
        std::string got = readFile(dir.file(w.file));
        std::string want = retrievedOf(c);
        // The expected file holds the dotted line with its stuffing dot removed.
        want.replace(want.find("..a dotted"), 2, ".");
        EXPECT_EQ(got, want) << "channel " << c;
        intact += (sentOk && got == want) ? 1 : 0;
    }
    EXPECT_EQ(intact, kChannels);
    std::cout << (blocking ? "blocking" : "step by step") << ": " << kThreads << " threads x " << kPerThread
              << " channels, " << intact << " messages sent and " << intact << " retrieved intact" << std::endl;
}

TEST_F(Threads, EightThreadsOfSixteenChannelsBlocking) { eightBySixteenScripted(true); }
TEST_F(Threads, EightThreadsOfSixteenChannelsStepByStep) { eightBySixteenScripted(false); }

// ---- 8 threads x 16 channels against the real servers ------------------------------------

TEST_F(Threads, EightThreadsOfSixteenChannelsAgainstTheRealServers)
{
    ServersEnv env;
    // Without the environment variable there is nothing to test against, and the test is skipped
    // rather than failed.
    if (!env.available())
        GTEST_SKIP() << "ZEM_SERVERS_ENV is not set: no mail servers to test against";
    ASSERT_TRUE(env.error().empty()) << env.error();
    TempDir dir;
    ASSERT_EQ(zemAttach(kChannels), 1);
    quickTiming(kChannels);
    zem::timing.replyTimeout = 30000;
    const std::string user = env.get("ZEM_MAIL_USER"), password = env.get("ZEM_MAIL_PASSWORD");
    // Process id and clock make the subjects and bodies of this run unique, so messages of an
    // earlier run in the same maildir are not counted.
    const std::string stamp = std::to_string(getpid()) + "." +
                              std::to_string(std::chrono::system_clock::now().time_since_epoch().count());
    auto subjectOf = [&](int c) { return "threads " + stamp + " channel " + std::to_string(c); };
    auto textOf = [&](int c) { return "body of channel " + std::to_string(c) + " in run " + stamp; };

    // the POP3 mailbox holds one distinct message per channel
    std::vector<std::string> files;
    // One stored message per channel; channel c retrieves message c + 1, which the checks below
    // expect to be the one written from file c.
    for (int c = 0; c < kChannels; ++c) {
        files.push_back(dir.file("in" + std::to_string(c) + ".eml"));
        writeFile(files.back(), "From: a@zem.test\nSubject: stored " + std::to_string(c) + "\n\nstored body " +
                                    std::to_string(c) + "\n");
    }
    ASSERT_EQ(env.clearMailbox(user), "");
    ASSERT_EQ(env.fillMailbox(user, files), "");

    std::vector<Work> works(kChannels);
    for (int c = 0; c < kChannels; ++c) {
        Work& w = works[static_cast<size_t>(c)];
        w.channel = c;
        w.attachDir = dir.path();
        w.file = "out" + std::to_string(c) + ".eml";
        zemIntegerParam(c, ZEM_SMTP_PORT, env.port("ZEM_SMTP_PORT"));
        zemIntegerParam(c, ZEM_POP3_PORT, env.port("ZEM_POP3_PORT"));
        // threads 0-3 block, threads 4-7 drive their channels step by step
        zemIntegerParam(c, ZEM_BLOCKING_MODE, c / kPerThread < kThreads / 2 ? 1 : 0);
    }
    // the server allows ten sessions of one user from one address: each
    // thread holds one POP3 session at a time, whatever its mode
    struct Call {
        static int32_t start(Work& w, size_t i, const std::string& subject, const std::string& text,
                             const std::string& user, const std::string& password)
        {
            int c = w.channel;
            switch (i) {
            case 0: return zemSmtpConnect(c, "127.0.0.1", "Zem <testuser@zem.test>", nullptr);
            case 1:
                return zemSendEmail(c, "Ann <ann@zem.test>", nullptr, nullptr, subject.c_str(), text.c_str(), nullptr);
            case 2: return zemClose(c);
            case 3: return zemPop3Connect(c, "127.0.0.1", user.c_str(), password.c_str());
            case 4: return zemGetEmailFile(c, c + 1, w.file.c_str(), w.attachDir.c_str(), w.attachDir.c_str());
            case 5: return zemClose(c);
            default: return 0;
            }
        }
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            std::vector<Work*> mine;
            for (int k = 0; k < kPerThread; ++k)
                mine.push_back(&works[static_cast<size_t>(t * kPerThread + k)]);
            bool blocking = t < kThreads / 2;
            auto start = [&](Work& w, size_t i) {
                return Call::start(w, i, subjectOf(w.channel), textOf(w.channel), user, password);
            };
            // A blocking thread works through its channels one at a time, so it never holds more
            // than one POP3 session.
            if (blocking) {
                for (Work* w : mine)
                    for (; w->next < kCalls && w->failed == 0; ++w->next) {
                        int32_t r = start(*w, w->next);
                        if (r < 0)
                            w->failed = r;
                    }
                return;
            }
            // step by step: all sixteen send at once, then one retrieval after the other
            auto t0 = Clock::now();
            for (;;) {
                bool busy = false;
                bool pop3Open = false;
                // A POP3 session is open when a channel has started its POP3 connect or is at the
                // retrieve or the close. While one is open no other channel may start a connect;
                // setting the flag below also stops a second one in the same pass. With eight
                // threads that is at most eight sessions.
                for (Work* w : mine)
                    if (w->failed == 0 && ((w->next == 3 && w->started) || w->next == 4 || w->next == 5))
                        pop3Open = true;
                for (Work* w : mine) {
                    if (w->failed != 0 || w->next >= kCalls)
                        continue;
                    busy = true;
                    if (w->next == 3 && !w->started) {
                        if (pop3Open)
                            continue;
                        pop3Open = true;
                    }
                    if (!w->started) {
                        w->started = true;
                        int32_t r = start(*w, w->next);
                        if (r < 0) {
                            w->failed = r;
                            continue;
                        }
                    }
                    int32_t r = zemDriver(w->channel);
                    if (r < 0) {
                        w->failed = r;
                    } else if (r == 0) {
                        ++w->next;
                        w->started = false;
                    }
                }
                // After 120 s the loop just stops; the check that every channel reached kCalls
                // reports the unfinished ones.
                if (!busy || msSince(t0) > 120000)
                    break;
                std::this_thread::sleep_for(1ms);
            }
        });
    for (auto& th : threads)
        th.join();

    // every message arrives intact at its own channel and in the server's maildir
    for (int c = 0; c < kChannels; ++c) {
        const Work& w = works[static_cast<size_t>(c)];
        EXPECT_EQ(w.failed, 0) << "channel " << c;
        EXPECT_EQ(w.next, kCalls) << "channel " << c;
        std::string got = readFile(dir.file(w.file));
        EXPECT_NE(got.find("Subject: stored " + std::to_string(c) + "\r\n"), std::string::npos) << c << ": " << got;
        EXPECT_NE(got.find("\r\n\r\nstored body " + std::to_string(c) + "\r\n"), std::string::npos) << got;
    }
    std::string maildir = env.get("ZEM_SMTP_MAILDIR") + "/new";
    std::set<int> arrived;
    auto t0 = Clock::now();
    // Delivery into the maildir comes after the SMTP reply, so the directory is read again every
    // 200 ms for up to 60 s.
    while (static_cast<int>(arrived.size()) < kChannels && msSince(t0) < 60000) {
        DIR* d = opendir(maildir.c_str());
        if (d != nullptr) {
            while (dirent* e = readdir(d)) {
                std::string text = readFile(maildir + "/" + e->d_name);
                size_t at = text.find("Subject: threads " + stamp + " channel ");
                if (at == std::string::npos)
                    continue;
                // "Subject: threads " has 17 characters and " channel " 9, so at + 26 +
                // stamp.size() is the first digit of the channel number, which stoi reads up to
                // the line end.
                int c = std::stoi(text.substr(at + 26 + stamp.size()));
                // The body counts with either line ending, LF or CRLF, since the stored form is
                // not fixed by the test.
                if (text.find("\n\n" + textOf(c) + "\n") != std::string::npos ||
                    text.find("\r\n\r\n" + textOf(c) + "\r\n") != std::string::npos)
                    arrived.insert(c);
            }
            closedir(d);
        }
        if (static_cast<int>(arrived.size()) < kChannels)
            std::this_thread::sleep_for(200ms);
    }
    EXPECT_EQ(static_cast<int>(arrived.size()), kChannels) << "messages stored intact by the SMTP server";
    env.clearMailbox(user);
    std::cout << "real servers: " << kThreads << " threads x " << kPerThread << " channels, " << arrived.size()
              << " messages stored intact" << std::endl;
}

// ---- 1,000 connect/close cycles -------------------------------------------------------------

TEST_F(Threads, AThousandConnectCloseCyclesLeakNothing)
{
    ASSERT_EQ(zemAttach(1), 1);
    quickTiming(1);
    // Blocks and descriptors are taken after attach, so only what the cycles themselves leave
    // behind is measured.
    int blocks = blocksInUse();
    int before = openDescriptors();
    {
        ScriptServer s;
        constexpr int cycles = 1000;
        for (int i = 0; i < cycles; ++i)
            s.accept().send("220 hi\r\n").expect("HELO example.com").send("250 hello\r\n").expect("QUIT").send(
                "221 bye\r\n").expectClose();
        s.start();
        zemIntegerParam(0, ZEM_SMTP_PORT, s.port());
        int fdsInTheMiddle = -1;
        // Descriptors counted halfway, at cycle 500; the end count may exceed that by at most one,
        // so sockets do not pile up from cycle to cycle.
        for (int i = 0; i < cycles; ++i) {
            ASSERT_EQ(zemSmtpConnect(0, "127.0.0.1", "Joe <joe@example.com>", nullptr), 0) << i;
            ASSERT_EQ(zemClose(0), 0) << i;
            if (i == cycles / 2)
                fdsInTheMiddle = openDescriptors();
        }
        EXPECT_TRUE(s.wait(Millis(60000))) << s.report();
        EXPECT_LE(openDescriptors(), fdsInTheMiddle + 1);
    }
    // The server was destroyed with the block, so the count must be back exactly where it started.
    EXPECT_EQ(openDescriptors(), before) << "descriptors leaked";
    EXPECT_EQ(blocksInUse(), blocks) << "blocks leaked";
    std::cout << "1,000 connect/close cycles: " << openDescriptors() - before << " descriptors and "
              << blocksInUse() - blocks << " blocks leaked" << std::endl;
}

} // namespace
