// The debug log of a full send and of a full retrieval, compared byte for
// byte (ticks, dates, message ids and fresh boundaries aside) with the logs
// kept in tests/golden: a change of the wire bytes, the state numbers or the
// log's lines shows here. ZEM_WRITE_GOLDEN=1 writes the files anew.
#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <string>

#include "smtp_fixture.h"

namespace {

using namespace zemtest;

// Golden logs live under the source tree, so a ZEM_WRITE_GOLDEN run rewrites the committed files.
std::string golden(const std::string& name) { return std::string(ZEM_SOURCE_DIR) + "/tests/golden/" + name; }

struct Snapshot : WireTest {
    // Turns the log into a form that is the same on every run by replacing the parts that change
    // per run with fixed tokens.
    std::string normalised()
    {
        std::string text = log();
        text = std::regex_replace(text, std::regex("Date: [^\r\n]*"), "Date: D");
        text = std::regex_replace(text, std::regex("Message-ID: <[^>\r\n]*>"), "Message-ID: M");
        // A generated boundary "=_a" or "=_m" plus 28 hex digits keeps its letter. For example,
        // "=_a" followed by 28 hex digits and "_=" becomes "=_aB_=".
        text = std::regex_replace(text, std::regex("=_([am])[0-9a-f]{28}_="), "=_$1B_=");
        // The temporary directory's path becomes "DIR", so attachment paths in the log do not
        // depend on where the test ran.
        text = std::regex_replace(text, std::regex(dir.path()), "DIR");
        return text;
    }
    void compare(const std::string& name)
    {
        std::string text = normalised();
        const char* write = std::getenv("ZEM_WRITE_GOLDEN");
        // Writing happens only for the exact value "1". The comparison below still runs, so a
        // rewrite run passes against the file it just wrote.
        if (write != nullptr && std::string(write) == "1")
            writeFile(golden(name), text);
        EXPECT_EQ(text, readFile(golden(name)));
    }
};

TEST_F(Snapshot, AFullSend)
{
    std::string file = dir.file("data.bin");
    // 202 bytes: 200 'x' followed by 0x01 and 0xFF, which is enough to force a binary transfer
    // encoding.
    writeFile(file, std::string(200, 'x') + "\x01\xff");
    // The scripted server expects the commands in exactly this order. The DATA body is read up to
    // a lone "." line and is not compared here, because the golden log records it.
    srv.accept()
        .send("220 test ready\r\n")
        .expect("EHLO example.com")
        .send("250-hello\r\n250-AUTH LOGIN PLAIN\r\n250 8BITMIME\r\n")
        .expect("AUTH LOGIN")
        .send("334 VXNlcm5hbWU6\r\n")
        .expect("am9l")
        .send("334 UGFzc3dvcmQ6\r\n")
        .expect("c2VjcmV0")
        .send("235 ok\r\n")
        .expect("MAIL FROM:<joe@example.com>")
        .send("250 ok\r\n")
        .expect("RCPT TO:<ann@example.org>")
        .send("250 ok\r\n")
        .expect("RCPT TO:<bob@example.org>")
        .send("250 ok\r\n")
        .expect("RCPT TO:<cy@example.org>")
        .send("250 ok\r\n")
        .expect("DATA")
        .send("354 go ahead\r\n")
        .expectUntilLine(".")
        .send("250 queued\r\n")
        .expect("QUIT")
        .send("221 bye\r\n")
        .expectClose();
    srv.start();
    openLog();
    zemIntegerParam(0, ZEM_USE_EHLO, 1);
    zemStringParam(0, ZEM_USER_NAME, "joe");
    zemStringParam(0, ZEM_AUTH_PASSWORD, "secret");
    ASSERT_EQ(connect(), 0);
    // The three recipient fields each add one RCPT, and the body holds a non-ASCII character and a
    // line starting with a dot, so stuffing and encoding both appear in the log.
    ASSERT_EQ(zemSendEmail(0, "<ann@example.org>", "Bob <bob@example.org>", "<cy@example.org>", "A test",
                           "Hello,\nline two é\n.dot line\n", file.c_str()),
              0);
    ASSERT_EQ(zemClose(0), 0);
    // srv.wait() reports whether the whole script ran, and report() describes where it stopped.
    EXPECT_TRUE(srv.wait()) << srv.report();
    compare("send.log");
}

TEST_F(Snapshot, AFullRetrieval)
{
    // A multipart message with a preamble, an epilogue, quoted-printable text with a soft break, a
    // dot-stuffed line and a base64 attachment named a.bin.
    std::string message =
        "From: ann@example.org\r\n"
        "Subject: =?UTF-8?Q?caf=C3=A9?=\r\n"
        "MIME-Version: 1.0\r\n"
        "Content-Type: multipart/mixed; boundary=\"zz\"\r\n"
        "\r\n"
        "preamble\r\n"
        "--zz\r\n"
        "Content-Type: text/plain; charset=UTF-8\r\n"
        "Content-Transfer-Encoding: quoted-printable\r\n"
        "\r\n"
        "caf=C3=A9 and a soft=\r\n"
        " break\r\n"
        "..a dotted line\r\n"
        "--zz\r\n"
        "Content-Type: application/octet-stream; name=\"a.bin\"\r\n"
        "Content-Transfer-Encoding: base64\r\n"
        "Content-Disposition: attachment; filename=\"a.bin\"\r\n"
        "\r\n"
        "aGVsbG8gd29ybGQ=\r\n"
        "--zz--\r\n"
        "epilogue\r\n";
    srv.accept()
        .send("+OK ready\r\n")
        .expect("USER joe")
        .send("+OK\r\n")
        .expect("PASS secret")
        .send("+OK logged in\r\n")
        .expect("STAT")
        .send("+OK 1 400\r\n")
        .expect("LIST 1")
        .send("+OK 1 400\r\n")
        .expect("RETR 1")
        .send("+OK message follows\r\n" + message + ".\r\n")
        .expect("QUIT")
        .send("+OK bye\r\n")
        .expectClose();
    srv.start();
    openLog();
    // With decoding on, the base64 part is written as a.bin in the attachment folder and checked
    // below.
    zemIntegerParam(0, ZEM_DECODE_ATTACHMENTS, 1);
    ASSERT_EQ(zemPop3Connect(0, "127.0.0.1", "joe", "secret"), 0);
    EXPECT_EQ(zemGetEmailCount(0), 1);
    EXPECT_EQ(zemGetEmailSize(0, 1), 400);
    EXPECT_EQ(zemGetEmailFile(0, 1, "m.eml", dir.path().c_str(), dir.path().c_str()), 0);
    ASSERT_EQ(zemClose(0), 0);
    EXPECT_TRUE(srv.wait()) << srv.report();
    EXPECT_EQ(readFile(dir.file("a.bin")), "hello world");
    compare("retrieve.log");
}

} // namespace
