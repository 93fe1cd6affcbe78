// The POP3 session on the wire: login, mailbox queries, TOP and RETR.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "codec/md5.h"
#include "frame/registry.h"
#include "smtp_fixture.h"

namespace {

using namespace zemtest;
using namespace std::chrono_literals;

// Fixture for the POP3 tests. The server `srv`, the temporary directory `dir` and `ch()` come from
// WireTest. A 2000 ms reply wait is set for every test, and a few tests lower it.
struct Pop3 : WireTest {
    Pop3() { zem::timing.pop3ReplyWait = 2000; }
    // Scripts one accepted connection through greeting, USER and PASS. It returns the server so
    // that a test can chain the steps that follow the login.
    ScriptServer& login(const char* greeting = "+OK ready\r\n")
    {
        return srv.accept().send(greeting).expect("USER joe").send("+OK\r\n").expect("PASS secret").send(
            "+OK logged in\r\n");
    }
    int32_t connect(int channel = 0) { return zemPop3Connect(channel, "127.0.0.1", "joe", "secret"); }
    std::string savedFile(const char* name = "msg.eml") { return readFile(dir.file(name)); }
    int32_t getFile(int32_t n = 1, const char* name = "msg.eml")
    {
        // Always uses channel 0 and passes the temporary directory for both directory arguments.
        return zemGetEmailFile(0, n, name, dir.path().c_str(), dir.path().c_str());
    }
};

TEST_F(Pop3, LoginWithUserAndPass)
{
    // The whole script is built before start(). The connection then has to follow it step by step,
    // and a mismatch fails srv.wait().
    login().expect("QUIT").send("+OK bye\r\n").expectClose();
    srv.start();
    EXPECT_EQ(connect(), 0);
    EXPECT_EQ(ch()->io.protocolKind, zem::protocolPop3);
    EXPECT_EQ(zemClose(0), 0);
    EXPECT_TRUE(srv.wait()) << srv.report();
    // received() holds the client's lines with their CRLF ends, in the order they were sent.
    EXPECT_EQ(srv.received(0), "USER joe\r\nPASS secret\r\nQUIT\r\n");
}

TEST_F(Pop3, ApopWithTheExampleOfRfc1939)
{
    // The greeting carries a timestamp in angle brackets. With APOP on, the client sends a single
    // APOP line with a 32-digit hex digest in place of USER and PASS.
    srv.accept()
        .send("+OK POP3 server ready <1896.697170952@dbc.mtview.ca.us>\r\n")
        .expect("APOP mrose c4c9334bac560ecc979e58001b3e22fb")
        .send("+OK maildrop has 1 message\r\n")
        .expectClose();
    srv.start();
    zemIntegerParam(0, ZEM_USE_APOP, 1);
    EXPECT_EQ(zemPop3Connect(0, "127.0.0.1", "mrose", "tanstaaf"), 0);
    // zemAbort drops the connection without QUIT, which matches the expectClose right after the
    // reply.
    zemAbort(0);
    EXPECT_TRUE(srv.wait()) << srv.report();
}

TEST_F(Pop3, ApopTimestampOfAnyLengthIsCoveredWhole)
{
    // The timestamp is 1 + 500 + 6 = 507 characters. The test checks that the digest covers all of
    // it.
    std::string stamp = "<" + std::string(500, 't') + "@host>";
    // MD5 of the timestamp and "pw", computed independently
    srv.accept()
        .send("+OK " + stamp + "\r\n")
        .expectRegex("APOP u [0-9a-f]{32}")
        .send("+OK\r\n")
        .expectClose();
    srv.start();
    zemIntegerParam(0, ZEM_USE_APOP, 1);
    EXPECT_EQ(zemPop3Connect(0, "127.0.0.1", "u", "pw"), 0);
    zemAbort(0);
    ASSERT_TRUE(srv.wait()) << srv.report();
    uint8_t digest[16];
    char hex[33];
    std::string input = stamp + "pw";
    // The expected digest is MD5 over the whole timestamp with the password appended, written as
    // lowercase hex.
    zem::md5Digest(input.data(), input.size(), digest);
    zem::digestToHex(digest, hex);
    EXPECT_EQ(srv.lines(0)[0], "APOP u " + std::string(hex) + "\r\n");
}

TEST_F(Pop3, LoginRefusalsAndMissingTimestamp)
{
    struct Case {
        const char* greeting;
        int apop;
        // A null user means the greeting alone ends the session. A null pass means the reply to
        // USER ends it.
        const char* user;   // null: the greeting already ends it
        const char* pass;
        int32_t result;
    } cases[] = {
        {"-ERR go away\r\n", 0, nullptr, nullptr, -63},
        {"+OK no stamp\r\n", 1, nullptr, nullptr, -57},
        {"+OK half <stamp\r\n", 1, nullptr, nullptr, -57},
        {"+OK hi\r\n", 0, "-ERR who\r\n", nullptr, -63},
        {"+OK hi\r\n", 0, "+OK\r\n", "-ERR [AUTH] Authentication failed.\r\n", -63},
    };
    for (const auto& c : cases) {
        // One connection is scripted per case, in the same order that the second loop connects.
        srv.accept().send(c.greeting);
        if (c.user) {
            srv.expect("USER joe").send(c.user);
            if (c.pass)
                srv.expect("PASS secret").send(c.pass);
        }
        srv.expectClose();
    }
    srv.start();
    for (const auto& c : cases) {
        // The APOP setting is set before each case because it stays on the channel from one
        // connect to the next.
        zemIntegerParam(0, ZEM_USE_APOP, c.apop);
        EXPECT_EQ(connect(), c.result) << c.greeting;
        if (c.result == -63) {
            // The error text for -63 ends with the server's last reply, CRLF included.
            std::string reply = c.pass ? c.pass : c.user ? c.user : c.greeting;
            EXPECT_EQ(errorText(0, -63), "POP3 returned error. " + reply);
        }
        // zemDriver returns 0 after each failed login, before the next case connects.
        EXPECT_EQ(zemDriver(0), 0);
    }
    EXPECT_TRUE(srv.wait()) << srv.report();
}

TEST_F(Pop3, ArgumentChecks)
{
    srv.start();
    // Each of these fails on its arguments before any connection is made, which is why
    // srv.connections() is 0 at the end.
    EXPECT_EQ(zemPop3Connect(0, nullptr, nullptr, nullptr), -50);
    EXPECT_EQ(zemPop3Connect(0, "h", nullptr, "p"), -61);
    EXPECT_EQ(zemPop3Connect(0, "h", "u", nullptr), -62);
    EXPECT_EQ(zemPop3Connect(0, "a@b", "u", "p"), -56);
    // The protocol kind is set to POP3 even though the host check failed.
    EXPECT_EQ(ch()->io.protocolKind, zem::protocolPop3);
    // Channel 1 was never connected and returns -59.
    EXPECT_EQ(zemGetEmailCount(1), -59);
    // Message number 0 is refused with -64, and so is -1 for a delete. For UID, -1 asks for the
    // whole listing (see UniqueIds).
    EXPECT_EQ(zemGetEmailSize(0, 0), -64);
    EXPECT_EQ(zemDeleteEmail(0, -1), -64);
    char buf[128];
    EXPECT_EQ(zemGetEmailUID(0, 0, buf, sizeof buf), -64);
    // A null buffer gives -68. A buffer smaller than 128 bytes gives -69, and so does 127 for the
    // TOP call.
    EXPECT_EQ(zemGetEmailUID(0, 1, nullptr, 128), -68);
    EXPECT_EQ(zemGetEmailUID(0, 1, buf, 127), -69);
    EXPECT_EQ(zemGetEmailLines(0, 1, 5, buf, 127), -69);
    EXPECT_EQ(zemGetEmailLines(0, 0, 5, buf, 128), -64);
    EXPECT_EQ(zemGetEmailFile(0, 1, nullptr, "d", "a"), -65);
    EXPECT_EQ(zemGetEmailFile(0, 1, "f", nullptr, "a"), -66);
    EXPECT_EQ(zemGetEmailFile(0, 1, "f", "d", nullptr), -70);
    std::string longDir(120, 'd');
    // A 120-character directory combined with this name is refused with -67.
    EXPECT_EQ(zemGetEmailFile(0, 1, "a-name-that-is-too-long", longDir.c_str(), "a"), -67);
    // The 200 ms wait only confirms that no connection arrived.
    EXPECT_TRUE(srv.wait(200ms));
    EXPECT_EQ(srv.connections(), 0u);
}

TEST_F(Pop3, MailboxQueries)
{
    // Each reply is matched to one query below, in order.
    login()
        .expect("STAT").send("+OK 2 320\r\n")
        .expect("STAT").send("+OK  2 320\r\n")
        .expect("STAT").send("-ERR busy\r\n")
        .expect("LIST 2").send("+OK 2 200\r\n")
        .expect("LIST 2").send("+OK 2\r\n")
        .expect("LIST 9").send("-ERR no such message\r\n")
        .expect("DELE 1").send("+OK deleted\r\n")
        .expect("DELE 9").send("-ERR no such message\r\n")
        .expectClose();
    srv.start();
    ASSERT_EQ(connect(), 0);
    EXPECT_EQ(zemGetEmailCount(0), 2);
    EXPECT_EQ(zemGetEmailCount(0), 0) << "two blanks after +OK";
    EXPECT_EQ(zemGetEmailCount(0), 0);
    // After an -ERR the reply code is 500. After a +OK it is 100, as the delete below shows.
    EXPECT_EQ(ch()->io.replyCode, 500);
    EXPECT_EQ(zemGetEmailSize(0, 2), 200);
    // A LIST reply without a size gives 0, the same as a refusal.
    EXPECT_EQ(zemGetEmailSize(0, 2), 0);
    EXPECT_EQ(zemGetEmailSize(0, 9), 0);
    EXPECT_EQ(zemDeleteEmail(0, 1), 0);
    EXPECT_EQ(ch()->io.replyCode, 100);
    EXPECT_EQ(zemDeleteEmail(0, 9), 0);
    EXPECT_EQ(ch()->io.replyCode, 500);
    zemAbort(0);
    EXPECT_TRUE(srv.wait()) << srv.report();
}

TEST_F(Pop3, UniqueIds)
{
    std::string longListing;
    // Twenty listing lines are far more than the 128-byte buffer can hold.
    for (int i = 1; i <= 20; ++i)
        longListing += std::to_string(i) + " uid-" + std::to_string(i) + "\r\n";
    login()
        .expect("UIDL 3").send("+OK 3 whqtswO00WBw418f9t5JxYwZ\r\n")
        .expect("UIDL").send("+OK\r\n1 a\r\n..2 b\r\n.\r\n")
        .expect("UIDL").send("+OK\r\n" + longListing + ".\r\n")
        .expect("UIDL").send("-ERR not supported\r\n")
        .expectClose();
    srv.start();
    ASSERT_EQ(connect(), 0);
    char buf[128];
    // The reply line is returned whole: "+OK 3 " is 6 characters, the ID is 24 and CRLF is 2,
    // which gives 32.
    EXPECT_EQ(zemGetEmailUID(0, 3, buf, sizeof buf), 32);
    EXPECT_STREQ(buf, "+OK 3 whqtswO00WBw418f9t5JxYwZ\r\n");
    // -1 sends a bare UIDL. The buffer gets the listing without its final "." line, and the
    // stuffed "..2 b" stays as sent: 5 + 5 + 7 = 17.
    EXPECT_EQ(zemGetEmailUID(0, -1, buf, sizeof buf), 17);
    EXPECT_STREQ(buf, "+OK\r\n1 a\r\n..2 b\r\n");
    // Filling with 'x' first shows that the library itself writes the NUL at index 127.
    memset(buf, 'x', sizeof buf);
    EXPECT_EQ(zemGetEmailUID(0, -1, buf, sizeof buf), 127) << "at most 127 bytes and a NUL";
    EXPECT_EQ(std::string(buf), ("+OK\r\n" + longListing).substr(0, 127));
    // A negative number other than -1 also sends a bare UIDL. The -ERR line is returned on its own
    // with its length, 20.
    EXPECT_EQ(zemGetEmailUID(0, -5, buf, sizeof buf), 20) << "a refusal ends at once";
    EXPECT_STREQ(buf, "-ERR not supported\r\n");
    zemAbort(0);
    EXPECT_TRUE(srv.wait()) << srv.report();
}

TEST_F(Pop3, TopIntoTheLibrarysBufferAndTheCallers)
{
    // The answer has dot-stuffed lines and a "+OK" inside the text, so the test checks that only
    // the first status line is treated as a status.
    std::string answer = "+OK top follows\r\nSubject: x\r\n\r\n..dotted\r\n..\r\n+OK body\r\n.\r\n";
    login()
        .expect("TOP 1 0").send(answer)
        .expect("TOP 2 10").send("+OK\r\n" + std::string(200, 'a') + "\r\n.\r\n")
        .expect("TOP 3 1").send("-ERR no such message\r\n")
        .expectClose();
    srv.start();
    ASSERT_EQ(connect(3), 0);
    // A negative line count is sent as 0. "*" makes the result go to block 38, which is channel 3,
    // tag 8, with 4000 + 2 bytes. The 53 is the text after unstuffing: 17 + 12 + 2 + 9 + 3 + 10.
    EXPECT_EQ(zemGetEmailLines(3, 1, -5, const_cast<char*>("*"), 4000), 53);
    const char* block = static_cast<const char*>(zem::blockData(3 * 10 + 8));
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(zem::blockSize(38), 4002);
    EXPECT_STREQ(block, "+OK top follows\r\nSubject: x\r\n\r\n.dotted\r\n.\r\n+OK body\r\n");
    std::string out = dir.file("top.txt");
    // WRITE_BUFFER_FILE writes the block's text to the file and returns the same 53.
    EXPECT_EQ(zemStringParam(3, ZEM_WRITE_BUFFER_FILE, out.c_str()), 53);
    EXPECT_EQ(readFile(out), block);
    char mine[128];
    memset(mine, '#', sizeof mine);
    // The caller's 128 bytes are all data: "+OK\r\n" is 5 characters and 123 of the 200 'a'
    // characters follow. The result is 128.
    EXPECT_EQ(zemGetEmailLines(3, 2, 10, mine, sizeof mine), 128);
    EXPECT_EQ(std::string(mine, 128), "+OK\r\n" + std::string(123, 'a'));
    // A refusal returns -63, and the -ERR line is left in block 38 even though no caller buffer
    // was given.
    EXPECT_EQ(zemGetEmailLines(3, 3, 1, nullptr, 200), -63);
    EXPECT_STREQ(static_cast<const char*>(zem::blockData(38)), "-ERR no such message\r\n");
    EXPECT_TRUE(srv.wait()) << srv.report();
}

TEST_F(Pop3, RetrieveLineByLine)
{
    // ".." at a line start is unstuffed. ".x" is neither an end line nor stuffed, and "+OK in the
    // body" is plain text.
    std::string body = "Subject: test\r\n\r\n..leading dot\r\n..\r\n.x\r\n+OK in the body\r\nend\r\n";
    login().expect("RETR 1").send("+OK 99 octets\r\n" + body + ".\r\n").expectClose();
    srv.start();
    ASSERT_EQ(connect(), 0);
    EXPECT_EQ(getFile(), 0);
    // The saved file drops the status line and the final "." line, and turns ".." into ".".
    EXPECT_EQ(savedFile(), "Subject: test\r\n\r\n.leading dot\r\n.\r\n.x\r\n+OK in the body\r\nend\r\n");
    // The handle is 0 again, so the file was closed when the retrieval ended.
    EXPECT_EQ(ch()->retrieval.messageFileHandle, 0);
    zemAbort(0);
    EXPECT_TRUE(srv.wait()) << srv.report();
}

TEST_F(Pop3, LongLinesInPiecesAndOneByteAtATime)
{
    // A 5002-byte line with ".." in the middle: only a dot at the start of a line is unstuffed.
    // The line arrives in three pieces, the first 1023 bytes long.
    std::string piecesLine = std::string(1500, 'c') + ".." + std::string(3500, 'd') + "\r\n";
    login()
        .expect("RETR 1")
        .send("+OK\r\n")
        .sendPieces({piecesLine.substr(0, 1023), piecesLine.substr(1023, 1000), piecesLine.substr(2023)}, 20ms)
        .sendBytesOneByOne("..\r\n+OK\r\n.\r\n", 1ms)
        .expectClose();
    srv.start();
    ASSERT_EQ(connect(), 0);
    EXPECT_EQ(getFile(), 0);
    // The mid-line ".." survives. The stuffed ".." line becomes ".", and the "+OK" line is kept as
    // text.
    EXPECT_EQ(savedFile(), piecesLine + ".\r\n+OK\r\n");
    zemAbort(0);
    EXPECT_TRUE(srv.wait()) << srv.report();
}

TEST_F(Pop3, RetrieveRaw)
{
    // The check below requires the call to finish in under this 300 ms wait, so raw mode must stop
    // at the end line.
    zem::timing.pop3ReplyWait = 300;
    std::string answer = "+OK\r\nSubject: raw\r\n\r\n..stays\r\n+OK stays\r\n.\r\n";
    login().expect("RETR 1").send(answer).expect("NOOP").send("+OK\r\n").expectClose();
    srv.start();
    ASSERT_EQ(connect(), 0);
    zemIntegerParam(0, ZEM_RETRIEVAL_MODE, 1);
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(getFile(), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 300ms) << "ends at the end line, not on silence";
    // Raw mode saves the answer byte for byte, including the status line, the stuffed ".." and the
    // end line. bodyBytesSent counts those bytes here.
    EXPECT_EQ(savedFile(), answer);
    EXPECT_EQ(ch()->run.bodyBytesSent, answer.size());
    EXPECT_EQ(zemCommand(0, "NOOP"), 0) << "the connection stays usable";
    zemAbort(0);
    EXPECT_TRUE(srv.wait()) << srv.report();
}

// Raw mode ends at the end line, also when it arrives a byte at a time
// after a line that begins with a dot, and fails as line mode does: a
// refusal with -63, a cut-off answer with -1, a silent server with -8.
TEST_F(Pop3, RawRetrievalEndsAtTheEndLineAndFailsLikeLineMode)
{
    // Short waits keep the silent case fast. The 1500 ms silence is longer than either time-out.
    zem::timing.pop3ReplyWait = 100;
    zem::timing.replyTimeout = 400;
    // Three lines start with a dot but are not the end line: ". is no end line", "..", and ".\rx",
    // whose CR is not followed by LF.
    std::string answer = "+OK\r\n. is no end line\r\n..\r\n.\rx\r\nlast\r\n.\r\n";
    login()
        .expect("RETR 1")
        .sendBytesOneByOne(answer, 1ms)
        .expect("RETR 2")
        .send("-ERR no such message\r\n")
        .expectClose();
    // Each failing retrieval ends its connection, so every later case needs its own login and
    // reconnect on channel 0.
    login().expect("RETR 3").send("+OK\r\nSubject: cut\r\npartial li").close();
    login().expect("RETR 4").send("+OK\r\nSubject: silent\r\n").silence(1500ms).close();
    srv.start();
    zemIntegerParam(0, ZEM_RETRIEVAL_MODE, 1);
    ASSERT_EQ(connect(), 0);
    EXPECT_EQ(getFile(1), 0);
    EXPECT_EQ(savedFile(), answer);
    // A refusal returns ZEM_POP3_ERROR and closes the message file, as the handle check below
    // shows.
    EXPECT_EQ(getFile(2), ZEM_POP3_ERROR);
    EXPECT_EQ(ch()->retrieval.messageFileHandle, 0);
    ASSERT_EQ(connect(), 0);
    EXPECT_EQ(getFile(3), ZEM_SOCKET_CLOSED);
    EXPECT_EQ(ch()->retrieval.messageFileHandle, 0);
    ASSERT_EQ(connect(), 0);
    EXPECT_EQ(getFile(4), ZEM_TIMEOUT);
    EXPECT_TRUE(srv.wait()) << srv.report();
}

TEST_F(Pop3, RetrievalFailures)
{
    login().expect("RETR 7").send("-ERR no such message\r\n").expectClose();
    login().expect("RETR 1").send("+OK\r\nSubject: cut\r\npartial li").close();
    login().expectClose();
    srv.start();
    ASSERT_EQ(connect(), 0);
    EXPECT_EQ(getFile(7), -63);
    EXPECT_EQ(ch()->retrieval.messageFileHandle, 0);
    ASSERT_EQ(connect(), 0);
    EXPECT_EQ(getFile(1), -1) << "a message cut off is not saved as whole";
    EXPECT_EQ(ch()->retrieval.messageFileHandle, 0);
    ASSERT_EQ(connect(), 0);
    // A directory that does not exist gives -67 before any RETR is sent, which is why that
    // connection only expects a close.
    EXPECT_EQ(zemGetEmailFile(0, 1, "x.eml", dir.file("no/such/dir").c_str(), dir.path().c_str()), -67);
    EXPECT_EQ(zemDriver(0), 0);
    EXPECT_TRUE(srv.wait()) << srv.report();
}

TEST_F(Pop3, DirectoryWithOrWithoutItsSeparator)
{
    login().expect("RETR 1").send("+OK\r\na\r\n.\r\n").expect("RETR 2").send("+OK\r\nb\r\n.\r\n").expectClose();
    srv.start();
    ASSERT_EQ(connect(), 0);
    // The directory is joined to the file name with exactly one separator, whether or not the
    // directory already ends with '/'. mailFilePath shows the joined result.
    EXPECT_EQ(zemGetEmailFile(0, 1, "one.eml", dir.path().c_str(), "."), 0);
    EXPECT_EQ(zemGetEmailFile(0, 2, "two.eml", (dir.path() + "/").c_str(), "."), 0);
    EXPECT_STREQ(ch()->retrieval.mailFilePath, dir.file("two.eml").c_str());
    EXPECT_EQ(savedFile("one.eml"), "a\r\n");
    EXPECT_EQ(savedFile("two.eml"), "b\r\n");
    zemAbort(0);
    EXPECT_TRUE(srv.wait()) << srv.report();
}

TEST_F(Pop3, RawCommandsAndStepByStep)
{
    login().expect("NOOP").send("+OK\r\n").expect("XYZZY").send("-ERR unknown command\r\n").expectClose();
    srv.start();
    // With blocking mode 0, the connect call returns early and each zemDriver call advances the
    // session by one step.
    zemIntegerParam(0, ZEM_BLOCKING_MODE, 0);
    ASSERT_EQ(connect(), 0);
    std::vector<int32_t> seen;
    int32_t r = 1;
    auto until = std::chrono::steady_clock::now() + 5s;
    while (r > 0 && std::chrono::steady_clock::now() < until) {
        r = zemDriver(0);
        // ZEM_CALL_AGAIN results and repeats of the last value are skipped, so `seen` lists each
        // distinct step once. The loop stops at the first result that is not positive, or after 5
        // s.
        if (r != ZEM_CALL_AGAIN && (seen.empty() || seen.back() != r))
            seen.push_back(r);
    }
    EXPECT_EQ(seen, (std::vector<int32_t>{101, 104, 105, 106, 301, 303, 304, 305, 306, 0}));
    // Blocking mode is turned back on so that zemCommand waits for its reply.
    zemIntegerParam(0, ZEM_BLOCKING_MODE, 1);
    EXPECT_EQ(zemCommand(0, "NOOP"), 0);
    EXPECT_EQ(zemCommand(0, "XYZZY"), -63);
    EXPECT_EQ(errorText(0, -63), "POP3 returned error. -ERR unknown command\r\n");
    EXPECT_TRUE(srv.wait()) << srv.report();
}

TEST_F(Pop3, QueriesAfterAFailureFailAtOnce)
{
    login().expect("RETR 9").send("-ERR no such message\r\n").expectClose();
    srv.start();
    ASSERT_EQ(connect(), 0);
    EXPECT_EQ(getFile(9), -63);
    auto started = std::chrono::steady_clock::now();
    // The server closed after the refused RETR, so these sends fail at once: -51 for count and
    // delete, and -52 for UID. The 3 s bound shows that no reply time-out is waited out.
    EXPECT_EQ(zemGetEmailCount(0), -51) << "the send fails: the connection is gone";
    EXPECT_EQ(zemDeleteEmail(0, 1), -51);
    char buf[128];
    EXPECT_EQ(zemGetEmailUID(0, 1, buf, sizeof buf), -52);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
    EXPECT_TRUE(srv.wait()) << srv.report();
}

TEST_F(Pop3, WaitsInsideAStepDoNotEatTheNextDeadline)
{
    // the reply wait and the reply time-out alike: the silence that ends a
    // raw retrieval, and a line that comes late, still leave the next step
    // its whole time-out
    zem::timing.pop3ReplyWait = 500;
    zem::timing.replyTimeout = 500;
    login()
        .expect("RETR 1").send("+OK\r\nraw\r\n.\r\n")
        .expect("RETR 2").send("+OK\r\n").silence(400ms).send("late line\r\n.\r\n")
        .expectClose();
    srv.start();
    ASSERT_EQ(connect(), 0);
    zemIntegerParam(0, ZEM_RETRIEVAL_MODE, 1);
    EXPECT_EQ(getFile(1, "raw.eml"), 0);
    zemIntegerParam(0, ZEM_RETRIEVAL_MODE, 0);
    EXPECT_EQ(getFile(2, "late.eml"), 0);
    EXPECT_EQ(savedFile("raw.eml"), "+OK\r\nraw\r\n.\r\n");
    // Line mode saves neither the status line nor the end line.
    EXPECT_EQ(savedFile("late.eml"), "late line\r\n");
    zemAbort(0);
    EXPECT_TRUE(srv.wait()) << srv.report();
}

} // namespace
