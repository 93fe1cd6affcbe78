// The fault matrix: at every step where the library waits for the server,
// the scripted server closes, goes silent, drips its answer one byte at a
// time, floods 100 KB without a line end, sends NUL and 8-bit bytes, answers
// 4xx, or refuses with a multi-line 5xx (-ERR in POP3). Every cell must end
// with its code within its bound, in both modes, with no descriptor leaked,
// and the same channel then completes a fresh session with a healthy server.
// The cells are generated from the tables below.
#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "smtp_fixture.h"

using namespace zemtest;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Whole milliseconds since t on the monotonic clock, with any fraction dropped.
long msSince(Clock::time_point t)
{
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
}

// Counts the entries of /proc/self/fd, which include "." and ".." and the descriptor opendir
// holds. These extras are the same in every count, so two counts compare fairly. Returns -1 when
// the directory cannot be opened.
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

// One value per column of expected. faultCount sizes the table and ends the loops, and faultNames
// must keep the same order.
enum Fault { Close, Silent, Drip, Flood, Binary, Temporary, Refused, faultCount };
const char* faultNames[] = {"close", "silent", "drip", "flood", "binary", "4xx", "5xx multi-line"};

// how a step reads the server's answer
enum Kind { Smtp, Pop3Status, Pop3Count, Pop3Data, Pop3Listing, RawCopy, QuitSmtp, QuitPop3, Verify };

// the code of each cell, by kind and fault; 0 stands for any success (>= 0)
constexpr int32_t S = ZEM_SOCKET_CLOSED, T = ZEM_TIMEOUT, O = ZEM_RESPONSE_OVERFLOW, E = ZEM_SMTP_ERROR,
                  P = ZEM_POP3_ERROR;
// Rows follow the order of Kind and columns the order of Fault. For example,
// expected[Pop3Listing][Refused] is 0, so the UIDL call only has to return a value of 0 or more.
const int32_t expected[][faultCount] = {
    //  close silent drip flood binary 4xx 5xx
    {S, T, 0, O, T, E, E},   // Smtp: a NUL hides the line end of a reply
    {S, T, 0, O, T, P, P},   // Pop3Status
    {S, T, 0, O, T, 0, 0},   // Pop3Count: STAT, LIST, DELE keep 0 for a real -ERR
    {S, T, 0, T, 0, P, P},   // Pop3Data: TOP, RETR line by line; message data is never cut short
    {S, T, 0, T, 0, 0, 0},   // Pop3Listing: UIDL hands a refusal to the application
    {S, T, 0, T, 0, P, P},   // RawCopy: up to the end line; cut off, silent or refused fails as line mode does
    {0, T, 0, O, T, E, E},   // QuitSmtp: a hang-up is what QUIT asked for
    {0, T, 0, O, T, P, P},   // QuitPop3
    {0, T, 0, 0, T, 0, 0},   // Verify: its reply never fails the run
};

// after these faults the session goes on as a healthy one
bool continues(Kind kind, Fault fault)
{
    // A dripped answer is the healthy reply, only slow. Binary bytes inside message data or a UIDL
    // listing are taken as data. In every other cell the session ends at the fault, and the calls
    // after the faulted one are skipped.
    return fault == Drip || (fault == Binary && (kind == Pop3Data || kind == Pop3Listing || kind == RawCopy));
}

// Each value selects one library call in FaultMatrix::call.
enum Call { SmtpConnect, Send, VerifyUser, Command, CloseCall, Pop3Connect, Count, Size, Delete, Uid, Top, FileRaw,
            FileLine };

// one exchange: what the client sends ("" for nothing, "@." for message
// data up to its end line, '*' as a wildcard) and the healthy answer
struct Exchange {
    // An empty string sends the reply at once. "@." waits for message data up to a line holding
    // only ".". A '*' makes the match a pattern.
    std::string expect;
    // Sent as written, line ends included.
    std::string reply;
};

// One row of the matrix: a healthy script, the exchange whose answer is faulted, and the calls
// that drive it.
struct Step {
    const char* name;
    Kind kind;
    std::vector<Exchange> talk;   // the healthy session, QUIT included
    size_t at;                    // the exchange whose answer is faulted
    std::vector<Call> calls;      // the application's calls
    // Index into calls. Calls before it must succeed; calls after it run only when continues()
    // holds for the cell.
    size_t faultCall;             // the call that meets the fault
    // Passed to ZEM_USE_EHLO, ZEM_USE_APOP and ZEM_RETRIEVAL_MODE before the calls start.
    int ehlo, apop, rawMode;
};

const Exchange greet{"", "220 hi\r\n"};
// The greeting step for a session with EHLO turned off. Only the steps whose ehlo field is 1 use
// an EHLO exchange instead.
const Exchange helo{"HELO example.com", "250 hello\r\n"};
const Exchange quitSmtp{"QUIT", "221 bye\r\n"};
const Exchange pop3Greet{"", "+OK ready\r\n"};
const Exchange user{"USER joe", "+OK\r\n"};
const Exchange pass{"PASS secret", "+OK\r\n"};
const Exchange quitPop3{"QUIT", "+OK bye\r\n"};
// The message holds a folded header line and a line starting with two dots, so both retrieval
// modes meet these cases in the healthy session.
const std::string message = "From: a@example.com\r\nContent-Type: text/plain;\r\n\tcharset=us-ascii\r\n"
                            "Subject: matrix\r\n\r\nline one\r\n..dotted\r\n";

std::vector<Step> smtpSteps()
{
    // Each EHLO answer advertises one AUTH mechanism. The talk that follows it scripts that
    // mechanism's exchange, with '*' standing for the client's encoded answers.
    const Exchange ehlo{"EHLO example.com", "250-hi\r\n250 SIZE 1000\r\n"};
    const Exchange cram{"EHLO example.com", "250-hi\r\n250 AUTH CRAM-MD5\r\n"};
    const Exchange login{"EHLO example.com", "250-hi\r\n250 AUTH LOGIN\r\n"};
    const Exchange plain{"EHLO example.com", "250-hi\r\n250 AUTH PLAIN\r\n"};
    // One full send. The MAIL, RCPT, DATA and end-of-data steps below fault indices 2 to 5 of this
    // same list.
    std::vector<Exchange> send = {greet, helo, {"MAIL FROM:<joe@example.com>", "250 ok\r\n"},
                                  {"RCPT TO:<ann@example.org>", "250 ok\r\n"}, {"DATA", "354 go\r\n"},
                                  {"@.", "250 stored\r\n"}, quitSmtp};
    std::vector<Call> connectOnly = {SmtpConnect, CloseCall};
    std::vector<Call> sending = {SmtpConnect, Send, CloseCall};
    // The fields are name, kind, talk, at, calls, faultCall, ehlo, apop and rawMode. The QUIT row
    // faults index 2 at call 1, which is CloseCall.
    return {
        {"greeting", Smtp, {greet, helo, quitSmtp}, 0, connectOnly, 0, 0, 0, 0},
        {"EHLO", Smtp, {greet, ehlo, quitSmtp}, 1, connectOnly, 0, 1, 0, 0},
        {"AUTH CRAM-MD5", Smtp,
         {greet, cram, {"AUTH CRAM-MD5", "334 PDEyMzQ1QGV4YW1wbGU+\r\n"}, {"*", "235 ok\r\n"}, quitSmtp}, 2,
         connectOnly, 0, 1, 0, 0},
        {"CRAM-MD5 response", Smtp,
         {greet, cram, {"AUTH CRAM-MD5", "334 PDEyMzQ1QGV4YW1wbGU+\r\n"}, {"*", "235 ok\r\n"}, quitSmtp}, 3,
         connectOnly, 0, 1, 0, 0},
        {"AUTH LOGIN", Smtp,
         {greet, login, {"AUTH LOGIN", "334 VXNlcm5hbWU6\r\n"}, {"*", "334 UGFzc3dvcmQ6\r\n"}, {"*", "235 ok\r\n"},
          quitSmtp},
         2, connectOnly, 0, 1, 0, 0},
        {"LOGIN user", Smtp,
         {greet, login, {"AUTH LOGIN", "334 VXNlcm5hbWU6\r\n"}, {"*", "334 UGFzc3dvcmQ6\r\n"}, {"*", "235 ok\r\n"},
          quitSmtp},
         3, connectOnly, 0, 1, 0, 0},
        {"LOGIN password", Smtp,
         {greet, login, {"AUTH LOGIN", "334 VXNlcm5hbWU6\r\n"}, {"*", "334 UGFzc3dvcmQ6\r\n"}, {"*", "235 ok\r\n"},
          quitSmtp},
         4, connectOnly, 0, 1, 0, 0},
        {"AUTH PLAIN", Smtp, {greet, plain, {"AUTH PLAIN *", "235 ok\r\n"}, quitSmtp}, 2, connectOnly, 0, 1, 0, 0},
        {"MAIL", Smtp, send, 2, sending, 1, 0, 0, 0},
        {"RCPT", Smtp, send, 3, sending, 1, 0, 0, 0},
        {"DATA", Smtp, send, 4, sending, 1, 0, 0, 0},
        {"end of data", Smtp, send, 5, sending, 1, 0, 0, 0},
        {"QUIT", QuitSmtp, {greet, helo, quitSmtp}, 2, connectOnly, 1, 0, 0, 0},
        {"VRFY", Verify, {greet, helo, {"VRFY ann", "250 ann\r\n"}, quitSmtp}, 2, {SmtpConnect, VerifyUser, CloseCall},
         1, 0, 0, 0},
        {"raw command", Smtp, {greet, helo, {"NOOP", "250 ok\r\n"}, quitSmtp}, 2, {SmtpConnect, Command, CloseCall}, 1,
         0, 0, 0},
    };
}

std::vector<Step> pop3Steps()
{
    // Places one command between the login and QUIT, so that command is always at index 3.
    auto with = [](Exchange e) { return std::vector<Exchange>{pop3Greet, user, pass, e, quitPop3}; };
    std::vector<Call> connectOnly = {Pop3Connect, CloseCall};
    return {
        {"greeting", Pop3Status, {pop3Greet, user, pass, quitPop3}, 0, connectOnly, 0, 0, 0, 0},
        {"USER", Pop3Status, {pop3Greet, user, pass, quitPop3}, 1, connectOnly, 0, 0, 0, 0},
        {"PASS", Pop3Status, {pop3Greet, user, pass, quitPop3}, 2, connectOnly, 0, 0, 0, 0},
        {"APOP", Pop3Status, {{"", "+OK ready <1.2@example>\r\n"}, {"APOP joe *", "+OK\r\n"}, quitPop3}, 1,
         connectOnly, 0, 0, 1, 0},
        {"STAT", Pop3Count, with({"STAT", "+OK 2 320\r\n"}), 3, {Pop3Connect, Count, CloseCall}, 1, 0, 0, 0},
        {"LIST", Pop3Count, with({"LIST 1", "+OK 1 120\r\n"}), 3, {Pop3Connect, Size, CloseCall}, 1, 0, 0, 0},
        {"UIDL", Pop3Listing, with({"UIDL", "+OK\r\n1 abc\r\n2 def\r\n.\r\n"}), 3, {Pop3Connect, Uid, CloseCall}, 1, 0,
         0, 0},
        {"DELE", Pop3Count, with({"DELE 1", "+OK deleted\r\n"}), 3, {Pop3Connect, Delete, CloseCall}, 1, 0, 0, 0},
        {"TOP", Pop3Data, with({"TOP 1 0", "+OK\r\nSubject: t\r\n\r\n.\r\n"}), 3, {Pop3Connect, Top, CloseCall}, 1, 0, 0,
         0},
        {"RETR raw", RawCopy, with({"RETR 1", "+OK\r\n" + message + ".\r\n"}), 3, {Pop3Connect, FileRaw, CloseCall}, 1,
         0, 0, 1},
        {"RETR line", Pop3Data, with({"RETR 1", "+OK\r\n" + message + ".\r\n"}), 3,
         {Pop3Connect, FileLine, CloseCall}, 1, 0, 0, 0},
        {"QUIT", QuitPop3, {pop3Greet, user, pass, quitPop3}, 3, connectOnly, 1, 0, 0, 0},
    };
}

// Tells the script what to wait for before its next send. An empty expect, as for a greeting,
// waits for nothing.
void expectExchange(ScriptServer& s, const Exchange& e)
{
    if (e.expect.empty())
        return;
    if (e.expect == "@.")
        s.expectUntilLine(".");
    else if (e.expect.find('*') != std::string::npos)
        s.expectLike(e.expect);
    else
        s.expect(e.expect);
}

template <size_t N>
std::string bytes(const char (&text)[N])
{
    // Keeps all N - 1 characters of the literal, embedded NULs included. Building the string from
    // the pointer alone would stop at the first NUL.
    return std::string(text, N - 1);
}

// the faulted answer in place of the healthy reply
void playFault(ScriptServer& s, Kind kind, Fault fault, const std::string& reply)
{
    // Smtp, QuitSmtp and Verify are the SMTP kinds; every other kind reads a POP3 answer.
    bool pop3 = kind != Smtp && kind != QuitSmtp && kind != Verify;
    bool data = kind == Pop3Data || kind == Pop3Listing || kind == RawCopy;
    // SMTP floods and binary lines reuse the reply's first four characters, for example "250 "
    // from "250 ok\r\n".
    std::string head = pop3 ? "+OK " : reply.substr(0, 4);
    std::string flood(100 * 1024, 'x');
    switch (fault) {
    case Close: s.close(); break;
    // 5000 ms of silence is far beyond the reply timeouts set in the constructor, so the library
    // gives up first.
    case Silent: s.silence(5000ms); break;
    // The healthy reply, sent one byte per millisecond and allowed up to 20 s in all.
    case Drip: s.sendBytesOneByOne(reply, 1ms).within(20000ms); break;
    // Data kinds first get a proper "+OK" status line, so the 100 KB without a line end arrives
    // while the data is being read.
    case Flood: s.send(data ? "+OK\r\n" + flood : head + flood); break;
    case Binary:
        if (kind == Pop3Listing)
            s.send(bytes("+OK\r\n1 a\0b\xff\r\n.\r\n"));
        else if (data)
            s.send(bytes("+OK\r\nSubject: \xfe\0\xff\r\n\r\nb\0dy\r\n.\r\n"));
        else
            s.send(head + bytes("o\0k\xff\r\n"));
        break;
    case Temporary: s.send(pop3 ? "-ERR [IN-USE] busy\r\n" : "451 try later\r\n"); break;
    case Refused: s.send(pop3 ? "-ERR refused\r\n" : "554-no\r\n554-not at all\r\n554 never\r\n"); break;
    default: break;
    }
}

struct FaultMatrix : WireTest {
    long longest = 0;
    int cells = 0;
    TempDir files;
    char buffer[4096];

    FaultMatrix()
    {
        // Both pauses are set to zero so that each cell stays short.
        zemIntegerParam(0, ZEM_CLOSE_PAUSE, 0);
        zemIntegerParam(0, ZEM_LOGIN_PACING, 0);
        // These timeouts are far below the 5000 ms silence and the 2500 ms bound per call, so
        // every silent cell ends in a timeout within its bound.
        zem::timing.replyTimeout = 250;
        zem::timing.bodyTimeout = 250;
        zem::timing.pop3ReplyWait = 150;
        zem::timing.connectTimeout = 2000;
        zem::timing.pollSleep = 10;
        zemStringParam(0, ZEM_USER_NAME, "joe");
        zemStringParam(0, ZEM_AUTH_PASSWORD, "secret");
    }

    // Calls zemDriver on channel 0 until it returns 0 or less, and records the longest single
    // call. It sleeps 1 ms only on ZEM_CALL_AGAIN or on a result equal to run.prevState, so a step
    // that makes progress is driven again at once.
    int32_t drive()
    {
        auto start = Clock::now();
        for (;;) {
            auto t = Clock::now();
            int32_t r = zemDriver(0);
            longest = std::max(longest, msSince(t));
            if (r <= 0)
                return r;
            // INT_MIN matches no expected code, so a session that hangs fails its cell.
            if (msSince(start) > 10000)
                return INT_MIN;
            if (r == ZEM_CALL_AGAIN || r == ch()->run.prevState)
                std::this_thread::sleep_for(1ms);
        }
    }

    // In step-by-step mode a non-negative start is carried on by drive(), so the caller always
    // gets the final result. A negative start is returned at once.
    int32_t call(Call c, bool blocking)
    {
        int32_t r = 0;
        switch (c) {
        case SmtpConnect: r = zemSmtpConnect(0, "127.0.0.1", "Joe <joe@example.com>", nullptr); break;
        case Send: r = zemSendEmail(0, "<ann@example.org>", nullptr, nullptr, "Hi", "Hello", nullptr); break;
        case VerifyUser: r = zemVerifyUser(0, "ann"); break;
        case Command: r = zemCommand(0, "NOOP"); break;
        case CloseCall: r = zemClose(0); break;
        case Pop3Connect: r = zemPop3Connect(0, "127.0.0.1", "joe", "secret"); break;
        case Count: r = zemGetEmailCount(0); break;
        case Size: r = zemGetEmailSize(0, 1); break;
        case Delete: r = zemDeleteEmail(0, 1); break;
        case Uid: r = zemGetEmailUID(0, -1, buffer, sizeof buffer); break;
        case Top: r = zemGetEmailLines(0, 1, 0, buffer, sizeof buffer); break;
        case FileRaw:
        // Both retrieval steps make the same call; the step's rawMode selects the mode.
        case FileLine: r = zemGetEmailFile(0, 1, "m.eml", files.path().c_str(), files.path().c_str()); break;
        }
        if (blocking || r < 0)
            return r;
        return drive();
    }

    void runCell(const Step& step, Fault fault, bool blocking)
    {
        SCOPED_TRACE(std::string(step.name) + ", " + faultNames[fault] + (blocking ? ", blocking" : ", step by step"));
        // Counted before the server exists, so the server's sockets and the library's must all be
        // closed again by the end.
        int before = openDescriptors();
        {
            ScriptServer s;
            // the faulted session
            s.accept();
            for (size_t i = 0; i < step.at; ++i) {
                expectExchange(s, step.talk[i]);
                s.send(step.talk[i].reply);
            }
            expectExchange(s, step.talk[step.at]);
            playFault(s, step.kind, fault, step.talk[step.at].reply);
            bool healthyAfter = continues(step.kind, fault);
            // If the session survives, the rest of the healthy talk is played and the client must
            // close. Otherwise the server reads until the client hangs up, except after Close,
            // where the server has already closed the connection.
            if (healthyAfter) {
                for (size_t i = step.at + 1; i < step.talk.size(); ++i) {
                    expectExchange(s, step.talk[i]);
                    s.send(step.talk[i].reply);
                }
                s.expectClose();
            } else if (fault != Close) {
                s.readUntilClose();
            }
            // the same channel, a healthy session
            s.accept();
            for (const Exchange& e : step.talk) {
                expectExchange(s, e);
                s.send(e.reply);
            }
            s.expectClose();
            s.start();
            // The SMTP and POP3 ports are both set to the one scripted server.
            zemIntegerParam(0, ZEM_SMTP_PORT, s.port());
            zemIntegerParam(0, ZEM_POP3_PORT, s.port());
            zemIntegerParam(0, ZEM_USE_EHLO, step.ehlo);
            zemIntegerParam(0, ZEM_USE_APOP, step.apop);
            zemIntegerParam(0, ZEM_RETRIEVAL_MODE, step.rawMode);
            zemIntegerParam(0, ZEM_BLOCKING_MODE, blocking ? 1 : 0);

            int32_t want = expected[step.kind][fault];
            for (size_t i = 0; i < step.calls.size(); ++i) {
                auto t = Clock::now();
                int32_t r = call(step.calls[i], blocking);
                long took = msSince(t);
                EXPECT_LT(took, 2500) << "call " << i << " is bounded";
                // Only the call that meets the fault is checked against the table. A want of 0
                // accepts any value of 0 or more.
                if (i < step.faultCall) {
                    ASSERT_GE(r, 0) << "call " << i << " before the fault";
                } else if (i == step.faultCall) {
                    if (want == 0)
                        EXPECT_GE(r, 0) << "the cell's call";
                    else
                        EXPECT_EQ(r, want) << "the cell's call";
                    // When the session does not survive, the remaining calls, CloseCall included,
                    // are skipped. zemAbort below clears what the session left on the channel.
                    if (!healthyAfter)
                        break;
                } else {
                    EXPECT_GE(r, 0) << "call " << i << " after a fault the session survives";
                }
            }
            // Blocking mode is turned back on, so the fresh session runs each call to its end
            // without drive().
            zemIntegerParam(0, ZEM_BLOCKING_MODE, 1);
            zemAbort(0);
            // the fresh session
            for (size_t i = 0; i < step.calls.size(); ++i)
                EXPECT_GE(call(step.calls[i], true), 0) << "healthy call " << i;
            // Waits up to 8 s for the script to finish; report() describes any mismatch.
            EXPECT_TRUE(s.wait(Millis(8000))) << s.report();
        }
        // The server has gone out of scope, so every socket of both sessions must be closed by
        // now.
        EXPECT_EQ(openDescriptors(), before) << "no descriptor is left behind";
        ++cells;
    }

    void runAll(const std::vector<Step>& steps, bool blocking, const char* what)
    {
        for (const Step& step : steps)
            for (int f = 0; f < faultCount; ++f)
                runCell(step, static_cast<Fault>(f), blocking);
        std::cout << what << ": " << cells << " cells";
        if (!blocking)
            std::cout << ", longest zemDriver call " << longest << " ms";
        std::cout << std::endl;
        // Records the cell count, and in step-by-step mode the longest driver call, in the test's
        // result properties.
        RecordProperty("cells", cells);
        if (!blocking) {
            RecordProperty("longest_driver_call_ms", static_cast<int>(longest));
            // A single zemDriver call taking 50 ms or more means the library waited inside it.
            EXPECT_LT(longest, 50) << "a step-by-step call never waits";
        }
    }
};

// Each test runs every step of one protocol against all seven faults in one mode.
TEST_F(FaultMatrix, SmtpBlocking) { runAll(smtpSteps(), true, "SMTP, blocking"); }
TEST_F(FaultMatrix, SmtpStepByStep) { runAll(smtpSteps(), false, "SMTP, step by step"); }
TEST_F(FaultMatrix, Pop3Blocking) { runAll(pop3Steps(), true, "POP3, blocking"); }
TEST_F(FaultMatrix, Pop3StepByStep) { runAll(pop3Steps(), false, "POP3, step by step"); }

} // namespace
