// The engine on the wire: every run ends clean, both modes start a run alike,
// replies are read whole and bounded per reply, step-by-step calls never
// wait, the close pause and the login pacing.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "engine/transport.h"
#include "frame/registry.h"
#include "smtp_fixture.h"

using namespace zemtest;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Gives the milliseconds elapsed since t on the steady clock. Every timing bound in this suite is
// measured with it.
long msSince(Clock::time_point t)
{
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
}

// The fixture sets the close pause and the login pacing to 0 and the reply time-out to 300 ms.
// Tests that measure one of these set it again.
struct Engine : WireTest {
    Engine()
    {
        // the suite does not wait for the pauses it does not test
        zemIntegerParam(0, ZEM_CLOSE_PAUSE, 0);
        zemIntegerParam(0, ZEM_LOGIN_PACING, 0);
        zem::timing.replyTimeout = 300;
    }
    // Setting ZEM_BLOCKING_MODE to 0 puts the channel into step-by-step mode, and the call must
    // answer 1.
    void stepByStep(int channel = 0) { ASSERT_EQ(zemIntegerParam(channel, ZEM_BLOCKING_MODE, 0), 1); }
    // drives the channel until it finishes or fails; the longest call goes to longest
    int32_t drive(int channel = 0, std::chrono::milliseconds pauseBetween = 0ms)
    {
        // Calls zemDriver until it returns 0 (done) or a negative error code. Each call's duration
        // goes into longest. After 10 s it gives up with INT_MIN. It sleeps pauseBetween when
        // given; otherwise it sleeps 1 ms when the driver asks to be called again or repeats its
        // previous state, so that the loop does not spin.
        auto start = Clock::now();
        for (;;) {
            auto t = Clock::now();
            int32_t r = zemDriver(channel);
            longest = std::max(longest, msSince(t));
            if (r <= 0)
                return r;
            if (msSince(start) > 10000)
                return INT_MIN;   // a run that never ends
            if (pauseBetween > 0ms)
                std::this_thread::sleep_for(pauseBetween);
            else if (r == ZEM_CALL_AGAIN || r == ch(channel)->run.prevState)
                std::this_thread::sleep_for(1ms);
        }
    }
    // Queues the MAIL, RCPT and DATA exchanges and the verdict that follows the lone dot. refusal
    // replaces the default "250 stored".
    ScriptServer& sendScript(const char* refusal = nullptr)
    {
        srv.expect("MAIL FROM:<joe@example.com>").send("250 ok\r\n");
        srv.expect("RCPT TO:<ann@example.org>").send("250 ok\r\n");
        srv.expect("DATA").send("354 go\r\n");
        return srv.expectUntilLine(".").send(refusal != nullptr ? refusal : "250 stored\r\n");
    }
    int32_t send(int channel = 0)
    {
        return zemSendEmail(channel, "<ann@example.org>", nullptr, nullptr, "Hi", "Hello", nullptr);
    }
    // Keeps the longest single driver call across all drive() calls of one test. Tests compare it
    // with 50 ms.
    long longest = 0;
};

// ---- 1: a finished run leaves no deadline behind ----------------------------------

TEST_F(Engine, AnIdleConnectedChannelStaysLiveLongAfterItsLastReply)
{
    // The 400 ms sleep is longer than the 300 ms reply time-out. Idle driver calls must still
    // answer 0, and run.deadline must be 0, because no command is waiting for a reply.
    greet();
    sendScript().expect("QUIT").send("221 bye\r\n").expectClose();
    srv.start();
    ASSERT_EQ(connect(), 0);
    std::this_thread::sleep_for(400ms);   // longer than the reply time-out
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(zemDriver(0), 0) << "idle is not a time-out";
    EXPECT_EQ(ch()->run.deadline, 0u);
    EXPECT_EQ(send(), 0) << "the connection is still there";
    EXPECT_EQ(zemClose(0), 0);
    EXPECT_TRUE(srv.wait()) << srv.report();
}

TEST_F(Engine, AfterAFailureAndAfterAbortTheNextCallIsIdle)
{
    // Both accepted connections stay silent. The blocking connect and then the step-by-step one
    // each end in ZEM_TIMEOUT. Afterwards notBefore and deadline are cleared, and driver calls,
    // including those after zemAbort, answer 0.
    srv.accept().silence(2000ms);
    srv.accept().silence(2000ms);
    srv.start();
    EXPECT_EQ(connect(), ZEM_TIMEOUT);
    EXPECT_EQ(zemDriver(0), 0);
    EXPECT_EQ(zemDriver(0), 0);
    stepByStep();
    ASSERT_EQ(connect(), 0);
    EXPECT_EQ(drive(), ZEM_TIMEOUT);
    EXPECT_EQ(ch()->run.notBefore, 0u);
    EXPECT_EQ(ch()->run.deadline, 0u);
    EXPECT_EQ(zemDriver(0), 0);
    EXPECT_EQ(zemAbort(0), 1);
    EXPECT_EQ(zemDriver(0), 0);
    EXPECT_TRUE(srv.wait()) << srv.report();
}

TEST_F(Engine, ARepliesThatCameInTimeAreReadHoweverLateTheDriverComes)
{
    // one thread stepping many channels comes back late to each: every
    // reply is there, so nothing times out
    zem::timing.replyTimeout = 60;
    zem::timing.bodyTimeout = 60;
    greet();
    sendScript().expect("QUIT").send("221 bye\r\n").expectClose();
    srv.start();
    stepByStep();
    ASSERT_EQ(connect(), 0);
    EXPECT_EQ(drive(0, 80ms), 0);
    ASSERT_EQ(send(), 0);
    EXPECT_EQ(drive(0, 80ms), 0) << "the message the server stored is reported as sent";
    ASSERT_EQ(zemClose(0), 0);
    EXPECT_EQ(drive(0, 80ms), 0);
    EXPECT_TRUE(srv.wait()) << srv.report();
}

// ---- 2: both modes start a run the same way ----------------------------------------

TEST_F(Engine, AStepByStepSendLongAfterThePreviousReplyStartsAfresh)
{
    // Each 400 ms sleep outlasts the 300 ms reply time-out. The send, VRFY and NOOP must each
    // start their own wait rather than inherit an expired one.
    greet();
    sendScript();
    srv.expect("VRFY ann").send("250 ann\r\n");
    srv.expect("NOOP").send("250 ok\r\n");
    srv.expect("QUIT").send("221 bye\r\n").expectClose();
    srv.start();
    stepByStep();
    ASSERT_EQ(connect(), 0);
    // the connect's last step leaves the channel without an idle call
    ASSERT_EQ(drive(), 0);
    std::this_thread::sleep_for(400ms);
    ASSERT_EQ(send(), 0);
    EXPECT_EQ(drive(), 0);
    std::this_thread::sleep_for(400ms);
    ASSERT_EQ(zemVerifyUser(0, "ann"), 0);
    EXPECT_EQ(drive(), 0);
    EXPECT_EQ(ch()->send.verifyResult, 1);
    std::this_thread::sleep_for(400ms);
    ASSERT_EQ(zemCommand(0, "NOOP"), 0);
    EXPECT_EQ(drive(), 0);
    ASSERT_EQ(zemClose(0), 0);
    EXPECT_EQ(drive(), 0);
    EXPECT_TRUE(srv.wait()) << srv.report();
}

TEST_F(Engine, AStepByStepCloseEndsAsABlockingOne)
{
    // Pass 0 runs step-by-step and pass 1 runs blocking. Both passes must end alike: protocol
    // reset, extra headers and alternate text freed, no block in use for tags 1 to 9, and a later
    // command refused with ZEM_BAD_SERVER_NAME.
    for (int blocking = 0; blocking < 2; ++blocking) {
        ScriptServer s;
        s.accept().send("220 hi\r\n").expect("HELO example.com").send("250 hello\r\n");
        s.expect("QUIT").send("221 bye\r\n").expectClose();
        s.start();
        zemIntegerParam(0, ZEM_SMTP_PORT, s.port());
        zemIntegerParam(0, ZEM_BLOCKING_MODE, blocking);
        ASSERT_EQ(connect(), 0);
        if (blocking == 0) {
            ASSERT_EQ(drive(), 0);
        }
        ASSERT_GT(zemStringParam(0, ZEM_EXTRA_HEADERS, "X-One: 1"), 0);
        ASSERT_EQ(zemStringParam(0, ZEM_ALTERNATE_TEXT, "alt"), 3);
        ASSERT_EQ(zemClose(0), 0);
        if (blocking == 0) {
            ASSERT_EQ(drive(), 0);
        }
        EXPECT_EQ(ch()->io.protocolKind, zem::protocolNone) << "mode " << blocking;
        EXPECT_EQ(ch()->compose.extraHeaders, nullptr);
        EXPECT_EQ(ch()->compose.alternateText, nullptr);
        for (int tag = 1; tag <= 9; ++tag)
            EXPECT_EQ(zem::blockInUse(static_cast<uint16_t>(tag)), 0) << "tag " << tag;
        EXPECT_EQ(zemCommand(0, "NOOP"), ZEM_BAD_SERVER_NAME);
        EXPECT_TRUE(s.wait()) << s.report();
    }
}

// ---- 3: a refused multi-line reply is read to its end --------------------------------

TEST_F(Engine, ARefusedMultiLineReplyIsReadToItsEndInBothModes)
{
    // The 100 ms pause falls inside the VRFY refusal. The engine must read all three 550 lines
    // before it sends MAIL, or the refusal's later lines would be taken as MAIL's reply.
    // verifyResult 0 marks the refused user.
    for (int blocking = 0; blocking < 2; ++blocking) {
        ScriptServer s;
        s.accept().send("220 hi\r\n").expect("HELO example.com").send("250 hello\r\n");
        // the rest of the refusal comes later than its first line
        s.expect("VRFY bob").send("550-no such user\r\n").silence(100ms).send("550-really\r\n550 none\r\n");
        s.expect("MAIL FROM:<joe@example.com>").send("250 ok\r\n");
        s.expect("RCPT TO:<ann@example.org>").send("250 ok\r\n");
        s.expect("DATA").send("354 go\r\n");
        s.expectUntilLine(".").send("554-refused\r\n554 content\r\n");
        s.readUntilClose();
        s.start();
        zemIntegerParam(0, ZEM_SMTP_PORT, s.port());
        zemIntegerParam(0, ZEM_BLOCKING_MODE, blocking);
        ASSERT_EQ(connect(), 0);
        if (blocking == 0) {
            ASSERT_EQ(drive(), 0);
        }
        int32_t r = zemVerifyUser(0, "bob");
        if (blocking == 0)
            r = drive();
        EXPECT_EQ(r, 0);
        EXPECT_EQ(ch()->send.verifyResult, 0);
        EXPECT_EQ(std::string(ch()->io.lastReplyLine).substr(0, 16), "550-no such user") << "the first line is shown";
        r = send();
        if (blocking == 0)
            r = drive();
        // The 554 verdict comes in two lines. The send must report ZEM_SMTP_ERROR, and the error
        // text must hold the first line.
        EXPECT_EQ(r, ZEM_SMTP_ERROR) << "a refused message is not reported as sent (mode " << blocking << ")";
        EXPECT_NE(errorText(0, ZEM_SMTP_ERROR).find("554-refused"), std::string::npos) << errorText(0, ZEM_SMTP_ERROR);
        zemAbort(0);
        EXPECT_TRUE(s.wait()) << s.report();
    }
}

TEST_F(Engine, AfterARefusedMultiLineReplyTheNextReplyIsInStep)
{
    greet();
    srv.expect("NOOP").send("500-one\r\n500-two\r\n500 three\r\n");
    srv.readUntilClose();
    srv.start();
    ASSERT_EQ(connect(), 0);
    EXPECT_EQ(zemCommand(0, "NOOP"), ZEM_SMTP_ERROR);
    // the failure closed the connection; what counts is that no reply was left behind
    EXPECT_EQ(ch()->io.ringRead, ch()->io.ringWrite);
    EXPECT_TRUE(srv.wait()) << srv.report();
}

// ---- 4: every wait has a bound, per reply ------------------------------------------

TEST_F(Engine, AReplyDrippingSlowerThanTheTimeOutEndsAtTheBoundInBothModes)
{
    // The 41-byte greeting comes one byte every 40 ms, about 1640 ms in all. Each byte alone comes
    // well inside 300 ms, so only a bound on the whole reply can end the connect in under 1000 ms.
    for (int blocking = 0; blocking < 2; ++blocking) {
        ScriptServer s;
        s.accept().sendBytesOneByOne("220 a greeting that takes much too long\r\n", 40ms).within(10000ms);
        s.start();
        zemIntegerParam(0, ZEM_SMTP_PORT, s.port());
        zemIntegerParam(0, ZEM_BLOCKING_MODE, blocking);
        auto t = Clock::now();
        int32_t r = connect();
        if (blocking == 0)
            r = drive();
        long took = msSince(t);
        EXPECT_EQ(r, ZEM_TIMEOUT) << "mode " << blocking;
        EXPECT_LT(took, 1000) << "one reply, one bound of 300 ms, not one per byte";
        // Only lets the server thread finish; its result is not checked.
        s.wait(Millis(3000));
    }
}

// A peer that greets, answers HELO and then stops reading, until stop().
struct QuietPeer {
    // A zeroed port lets the system pick one, and getsockname reads it back. The thread reads
    // bytes up to the end of the HELO line, replies 250, then never reads again until done is set.
    int listener = -1;
    uint16_t port = 0;
    std::atomic<bool> done{false};
    std::thread thread;
    QuietPeer()
    {
        listener = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
        listen(listener, 1);
        socklen_t n = sizeof a;
        getsockname(listener, reinterpret_cast<sockaddr*>(&a), &n);
        port = ntohs(a.sin_port);
        thread = std::thread([this] {
            int small = 4096;
            setsockopt(listener, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
            int fd = accept(listener, nullptr, nullptr);
            ::send(fd, "220 hi\r\n", 8, MSG_NOSIGNAL);
            char c = 0;
            while (recv(fd, &c, 1, 0) == 1 && c != '\n') {
            }
            ::send(fd, "250 ok\r\n", 8, MSG_NOSIGNAL);
            while (!done.load())
                std::this_thread::sleep_for(5ms);
            close(fd);
        });
    }
    // done must be set before join, because the thread loops until it sees the flag; the thread
    // closes its own connection.
    ~QuietPeer()
    {
        done.store(true);
        thread.join();
        close(listener);
    }
};

TEST_F(Engine, QuitToAPeerThatStoppedReadingEndsAtTheReplyTimeOut)
{
    QuietPeer peer;
    zemIntegerParam(0, ZEM_SMTP_PORT, peer.port);
    ASSERT_EQ(connect(), 0);
    // fill the connection until the socket takes nothing more
    int fd = static_cast<int>(ch()->io.socket);
    int small = 4096;
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    std::string junk(65536, 'j');
    auto t = Clock::now();
    while (zem::socketReady(ch(), zem::plat::Ready::writable) > 0 && msSince(t) < 3000)
        ::send(fd, junk.data(), junk.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    ASSERT_LE(zem::socketReady(ch(), zem::plat::Ready::writable), 0) << "the socket still takes data";
    t = Clock::now();
    EXPECT_EQ(zemClose(0), ZEM_TIMEOUT);
    EXPECT_LT(msSince(t), 1500);
    EXPECT_EQ(ch()->io.protocolKind, zem::protocolNone);
    EXPECT_FALSE(zem::socketOpen(ch()));
}

TEST_F(Engine, ACloseDuringAConnectKeepsTheConnectDeadline)
{
    // a listener whose queue is full: a further connect neither completes nor fails
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(listener, 0), 0);
    socklen_t n = sizeof a;
    getsockname(listener, reinterpret_cast<sockaddr*>(&a), &n);
    std::vector<int> fillers;
    for (int i = 0; i < 4; ++i) {
        int f = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        ::connect(f, reinterpret_cast<sockaddr*>(&a), sizeof a);
        fillers.push_back(f);
    }
    zem::timing.connectTimeout = 400;
    zem::timing.replyTimeout = 5000;
    zemIntegerParam(0, ZEM_SMTP_PORT, ntohs(a.sin_port));
    stepByStep();
    ASSERT_EQ(connect(), 0);
    // Steps at most 100 times until run.nextState is 106, asserting that each driver call still
    // reports progress.
    for (int i = 0; i < 100 && ch()->run.nextState != 106; ++i)
        ASSERT_GT(zemDriver(0), 0);
    std::this_thread::sleep_for(50ms);
    // If the socket has become writable, the connect completed, and the test skips after cleaning
    // up. Otherwise a close during the connect must end at the 400 ms connect bound, not the 5 s
    // reply bound.
    bool pending = ch()->run.nextState == 106 && zem::socketReady(ch(), zem::plat::Ready::writable) <= 0;
    if (pending) {
        auto t = Clock::now();
        ASSERT_EQ(zemClose(0), 0);
        EXPECT_EQ(drive(), ZEM_TIMEOUT);
        EXPECT_LT(msSince(t), 1500) << "the connect's 400 ms, not the reply time-out of 5 s";
        EXPECT_EQ(ch()->io.protocolKind, zem::protocolNone);
    }
    zemAbort(0);
    for (int f : fillers)
        close(f);
    close(listener);
    if (!pending)
        GTEST_SKIP() << "the system completed the connect at once";
}

// ---- 5: step-by-step calls never wait --------------------------------------------------

TEST_F(Engine, StepByStepCallsReturnAtOnceWhateverTheServerDoes)
{
    // The greeting drips one byte at a time, and the HELO reply comes in three pieces 150 ms
    // apart, with one piece ending between CR and LF. Each step-by-step call must still return
    // within 50 ms, and the final 250 line must be read whole.
    zem::timing.replyTimeout = 3000;
    zem::timing.pop3ReplyWait = 3000;
    srv.accept().sendBytesOneByOne("220 slowly\r\n", 30ms);
    srv.expect("HELO example.com").sendPieces({"250-one\r\n250", "-two\r", "\n250 three\r\n"}, 150ms);
    srv.expect("QUIT").send("221 bye\r\n").expectClose();
    srv.start();
    stepByStep();
    ASSERT_EQ(connect(), 0);
    EXPECT_EQ(drive(), 0);
    EXPECT_EQ(ch()->io.replyCode, 250);
    EXPECT_STREQ(ch()->io.lastReplyLine, "250 three\r\n");
    ASSERT_EQ(zemClose(0), 0);
    EXPECT_EQ(drive(), 0);
    EXPECT_LT(longest, 50) << "the longest call took " << longest << " ms";
    EXPECT_TRUE(srv.wait()) << srv.report();
}

TEST_F(Engine, AStepByStepRetrievalOfPiecesSavesWhatABlockingOneSaves)
{
    // folded headers cut by the network anywhere: the message file is the
    // same in both modes
    std::string message =
        "From: a@example.com\r\nContent-Type: multipart/mixed;\r\n\tboundary=\"b1\"\r\nSubject: x\r\n\r\n"
        "--b1\r\nContent-Type: text/plain\r\n\r\nbody line\r\n--b1\r\n"
        "Content-Type: application/octet-stream;\r\n name=\"f.bin\"\r\nContent-Transfer-Encoding: base64\r\n\r\n"
        "aGVsbG8=\r\n--b1--\r\n";
    std::string answer = "+OK\r\n" + message + ".\r\n";
    std::vector<std::string> pieces;
    // The POP3 answer is cut into 7-byte pieces, so folded headers and the base64 line break at
    // arbitrary points.
    for (size_t i = 0; i < answer.size(); i += 7)
        pieces.push_back(answer.substr(i, 7));
    TempDir a1, a2;
    std::string saved[2];
    for (int blocking = 0; blocking < 2; ++blocking) {
        ScriptServer s;
        s.accept().send("+OK ready\r\n").expect("USER joe").send("+OK\r\n").expect("PASS secret").send("+OK\r\n");
        s.expect("RETR 1").sendPieces(pieces, 5ms);
        s.expect("QUIT").send("+OK bye\r\n").expectClose();
        s.start();
        zemIntegerParam(0, ZEM_POP3_PORT, s.port());
        zemIntegerParam(0, ZEM_BLOCKING_MODE, blocking);
        ASSERT_EQ(zemPop3Connect(0, "127.0.0.1", "joe", "secret"), 0);
        if (blocking == 0) {
            ASSERT_EQ(drive(), 0);
        }
        // Pass 0 (step-by-step) saves attachments into a1 and pass 1 (blocking) into a2; both must
        // write f.bin with "hello".
        const std::string& att = blocking == 0 ? a1.path() : a2.path();
        int32_t r = zemGetEmailFile(0, 1, "m.eml", dir.path().c_str(), att.c_str());
        if (blocking == 0)
            r = drive();
        ASSERT_EQ(r, 0);
        saved[blocking] = readFile(dir.file("m.eml"));
        EXPECT_EQ(readFile(att + "/f.bin"), "hello");
        ASSERT_EQ(zemClose(0), 0);
        if (blocking == 0) {
            ASSERT_EQ(drive(), 0);
        }
        EXPECT_TRUE(s.wait()) << s.report();
    }
    EXPECT_NE(saved[0].find("boundary"), std::string::npos);
    // The two saved messages are compared only up to "[Attachment". If that marker is missing,
    // find gives npos and the whole text is compared.
    EXPECT_EQ(saved[0].substr(0, saved[0].find("[Attachment")), saved[1].substr(0, saved[1].find("[Attachment")));
    EXPECT_LT(longest, 50);
}

// A server that answers the message's first lines, then reads nothing for a
// while, with the start of its verdict already sent.
struct SlowReader {
    int listener = -1;
    uint16_t port = 0;
    std::thread thread;
    // Answers the greeting, HELO, MAIL and RCPT, reading one line for each. It then sends "354 go"
    // with the first three bytes of the verdict and stops reading for 800 ms. Its small receive
    // buffer makes the client's sends stall.
    SlowReader()
    {
        listener = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
        listen(listener, 1);
        socklen_t n = sizeof a;
        getsockname(listener, reinterpret_cast<sockaddr*>(&a), &n);
        port = ntohs(a.sin_port);
        int small = 4096;
        setsockopt(listener, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        thread = std::thread([this] {
            int fd = accept(listener, nullptr, nullptr);
            auto put = [fd](const char* text) { ::send(fd, text, strlen(text), MSG_NOSIGNAL); };
            std::string got;
            auto line = [&]() {
                char c = 0;
                while (recv(fd, &c, 1, 0) == 1 && c != '\n') {
                }
            };
            put("220 hi\r\n");
            line();
            put("250 hello\r\n");
            line();
            put("250 ok\r\n");
            line();
            put("250 ok\r\n");
            line();
            put("354 go\r\n250");   // the verdict begins before the message
            std::this_thread::sleep_for(800ms);
            char buf[65536];
            std::string tail;
            for (;;) {
                ssize_t k = recv(fd, buf, sizeof buf, 0);
                if (k <= 0)
                    break;
                tail.append(buf, static_cast<size_t>(k));
                // Only the last five bytes are kept, so the end-of-data marker is found even when
                // recv splits it.
                if (tail.size() > 5)
                    tail.erase(0, tail.size() - 5);
                if (tail == "\r\n.\r\n")
                    break;
            }
            // " stored\r\n" completes the "250" sent early, so the client must join the two pieces
            // into one reply line.
            put(" stored\r\n");
            line();
            put("221 bye\r\n");
            close(fd);
        });
    }
    ~SlowReader()
    {
        thread.join();
        close(listener);
    }
};

TEST_F(Engine, ABlockingSendToASlowReaderWaitsWithoutSpinning)
{
    zem::timing.replyTimeout = 5000;
    zem::timing.bodyTimeout = 5000;
    SlowReader server;
    zemIntegerParam(0, ZEM_SMTP_PORT, server.port);
    ASSERT_EQ(connect(), 0);
    int fd = static_cast<int>(ch()->io.socket);
    int small = 4096;
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    std::string body;
    // The body of over 400 000 bytes, with the 4096-byte send buffer, keeps the blocking send
    // waiting through the reader's 800 ms pause. CPU time under half the wall time shows that it
    // waits on the socket instead of spinning.
    while (body.size() < 400000)
        body += "a line of the body that the server takes its time to read\r\n";
    long cpu = processCpuMillis();
    auto t = Clock::now();
    EXPECT_EQ(zemSendEmail(0, "<ann@example.org>", nullptr, nullptr, "Hi", body.c_str(), nullptr), 0);
    long wall = msSince(t);
    cpu = processCpuMillis() - cpu;
    EXPECT_GE(wall, 700);
    EXPECT_LT(cpu, wall / 2) << "while the socket takes nothing the loop waits for it (cpu " << cpu << " ms of "
                             << wall << " ms)";
    EXPECT_STREQ(ch()->io.lastReplyLine, "250 stored\r\n");
    EXPECT_EQ(zemClose(0), 0);
}

// ---- 7: POP3 status lines are bounded, a lost connection is never a count -----------

TEST_F(Engine, AnOverlongPop3StatusLineOverflows)
{
    srv.accept().send("+OK ready\r\n").expect("USER joe").send("+OK\r\n").expect("PASS secret").send("+OK\r\n");
    // A STAT reply with 2000 digits must end in ZEM_RESPONSE_OVERFLOW and close the socket.
    srv.expect("STAT").send("+OK 3 " + std::string(2000, '9') + "\r\n").readUntilClose();
    srv.start();
    ASSERT_EQ(zemPop3Connect(0, "127.0.0.1", "joe", "secret"), 0);
    EXPECT_EQ(zemGetEmailCount(0), ZEM_RESPONSE_OVERFLOW);
    EXPECT_FALSE(zem::socketOpen(ch()));
    EXPECT_TRUE(srv.wait()) << srv.report();
}

TEST_F(Engine, StatAndListTellAnEmptyMailboxFromADroppedConnection)
{
    auto login = [&]() -> ScriptServer& {
        return srv.accept().send("+OK ready\r\n").expect("USER joe").send("+OK\r\n").expect("PASS secret").send(
            "+OK\r\n");
    };
    // -ERR replies to STAT, LIST and DELE each give 0. When the server closes the connection
    // instead, each call must answer ZEM_SOCKET_CLOSED. A fresh login comes before each closing
    // case.
    login().expect("STAT").send("-ERR locked\r\n").expect("LIST 1").send("-ERR no such message\r\n");
    srv.expect("DELE 1").send("-ERR no\r\n").expect("STAT").close();
    login().expect("LIST 1").close();
    login().expect("DELE 1").close();
    srv.start();
    ASSERT_EQ(zemPop3Connect(0, "127.0.0.1", "joe", "secret"), 0);
    EXPECT_EQ(zemGetEmailCount(0), 0) << "a real -ERR keeps the designed 0";
    EXPECT_EQ(zemGetEmailSize(0, 1), 0);
    EXPECT_EQ(zemDeleteEmail(0, 1), 0);
    EXPECT_EQ(zemGetEmailCount(0), ZEM_SOCKET_CLOSED) << "a connection that is gone is not an empty mailbox";
    ASSERT_EQ(zemPop3Connect(0, "127.0.0.1", "joe", "secret"), 0);
    EXPECT_EQ(zemGetEmailSize(0, 1), ZEM_SOCKET_CLOSED);
    ASSERT_EQ(zemPop3Connect(0, "127.0.0.1", "joe", "secret"), 0);
    EXPECT_EQ(zemDeleteEmail(0, 1), ZEM_SOCKET_CLOSED);
    EXPECT_TRUE(srv.wait()) << srv.report();
}

// ---- 9: small ones --------------------------------------------------------------------

TEST_F(Engine, AReplyWithoutAThreeDigitCodeIsRefused)
{
    // Replies with ten, two, zero and four leading digits must each make the connect fail with
    // ZEM_SMTP_ERROR.
    const char* replies[] = {"4294966846 refused\r\n", "25 short\r\n", "abc ok\r\n", "2500 ok\r\n"};
    for (const char* reply : replies) {
        ScriptServer s;
        s.accept().send("220 hi\r\n").expect("HELO example.com").send(reply).readUntilClose();
        s.start();
        zemIntegerParam(0, ZEM_SMTP_PORT, s.port());
        EXPECT_EQ(connect(), ZEM_SMTP_ERROR) << reply;
        EXPECT_TRUE(s.wait()) << s.report();
    }
}

TEST_F(Engine, AnIdleChannelLogsItsIdleStateOnce)
{
    greet().expect("QUIT").send("221 bye\r\n").expectClose();
    srv.start();
    openLog();
    ASSERT_EQ(connect(), 0);
    // Fifty idle driver calls must write the idle marker "<  0:T>" to the log only once.
    for (int i = 0; i < 50; ++i)
        EXPECT_EQ(zemDriver(0), 0);
    std::string text = log();
    size_t first = text.find("<  0:T>");
    ASSERT_NE(first, std::string::npos) << text;
    EXPECT_EQ(text.find("<  0:T>", first + 1), std::string::npos) << text;
    EXPECT_EQ(zemClose(0), 0);
    EXPECT_TRUE(srv.wait()) << srv.report();
}

TEST_F(Engine, TheStepCounterWrapsWithoutOverflow)
{
    greet().expect("QUIT").send("221 bye\r\n").expectClose();
    srv.start();
    // The count starts two below INT32_MAX. The connect's steps carry it past the largest value,
    // and the statistic then reads negative instead of overflowing.
    ch()->run.stepCount = INT32_MAX - 2;
    ASSERT_EQ(connect(), 0);
    EXPECT_LT(zemStatistics(0, ZEM_STAT_STEPS), 0) << "wrapped past the largest count";
    EXPECT_EQ(zemClose(0), 0);
    EXPECT_TRUE(srv.wait()) << srv.report();
}

// ---- the close pause and the lock ------------------------------------------------------

TEST_F(Engine, TheClosePauseIsTheClosersAndHoldsNoLock)
{
    // savedTiming holds the defaults from before the fixture set the pauses to 0. The test then
    // sets the close pause to 500 ms again.
    zem::TimingTable defaults = savedTiming;
    EXPECT_EQ(defaults.closePause, 500u) << "the designed default";
    EXPECT_EQ(defaults.loginPacing, 200u) << "the designed default";
    zemIntegerParam(0, ZEM_CLOSE_PAUSE, 500);
    greet().expect("QUIT").send("221 bye\r\n").expectClose();
    srv.start();
    ASSERT_EQ(connect(), 0);
    long otherTook = -1;
    // After 150 ms, while channel 0 is still in its pause, channel 1 takes the library lock and
    // allocates. Taking under 100 ms shows that the pause holds no lock. The closer itself must
    // take at least 480 ms.
    std::thread other([&] {
        std::this_thread::sleep_for(150ms);
        auto t = Clock::now();
        zemDebug(1, ZEM_DEBUG_MEMORY_CHECK, nullptr, 0);   // takes the library lock
        zemStringParam(1, ZEM_EXTRA_HEADERS, "X-A: 1");     // allocates under it
        otherTook = msSince(t);
    });
    auto t = Clock::now();
    EXPECT_EQ(zemClose(0), 0);
    long took = msSince(t);
    other.join();
    EXPECT_GE(took, 480) << "the closing caller pauses";
    EXPECT_LT(otherTook, 100) << "another channel is not held up by the pause";
    EXPECT_TRUE(srv.wait()) << srv.report();
}

TEST_F(Engine, StepByStepTheCloseDoesNotPause)
{
    // In step-by-step mode a 500 ms close pause must still not make any single driver call last 50
    // ms or longer.
    zemIntegerParam(0, ZEM_CLOSE_PAUSE, 500);
    greet().expect("QUIT").send("221 bye\r\n").expectClose();
    srv.start();
    stepByStep();
    ASSERT_EQ(connect(), 0);
    ASSERT_EQ(drive(), 0);
    ASSERT_EQ(zemClose(0), 0);
    EXPECT_EQ(drive(), 0);
    EXPECT_LT(longest, 50);
    EXPECT_TRUE(srv.wait()) << srv.report();
}

TEST_F(Engine, TheLoginPacingIsAParameter)
{
    // With 200 ms pacing the connect takes at least 200 ms; with 0 it takes under 150 ms.
    for (int pacing : {200, 0}) {
        ScriptServer s;
        s.accept().send("220 hi\r\n").expect("HELO example.com").send("250 hello\r\n").readUntilClose();
        s.start();
        zemIntegerParam(0, ZEM_SMTP_PORT, s.port());
        zemIntegerParam(0, ZEM_LOGIN_PACING, pacing);
        auto t = Clock::now();
        ASSERT_EQ(connect(), 0);
        long took = msSince(t);
        if (pacing == 200)
            EXPECT_GE(took, 200);
        else
            EXPECT_LT(took, 150);
        zemAbort(0);
        EXPECT_TRUE(s.wait()) << s.report();
    }
}

} // namespace
