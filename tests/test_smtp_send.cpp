// Sending messages on the wire: envelope, VRFY, header block, MIME
// structure, body lines and attachments, checked byte by byte and by a real
// MIME parser.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "compose/date_header.h"
#include "smtp/md5.h"
#include "smtp_fixture.h"

namespace {

using namespace zemtest;

std::string repeat(const std::string& s, int n)
{
    std::string out;
    for (int i = 0; i < n; ++i)
        out += s;
    return out;
}

std::string md5Hex(const std::string& data)
{
    uint8_t digest[16];
    char hex[33];
    zem::md5Digest(data.data(), data.size(), digest);
    zem::digestToHex(digest, hex);
    return hex;
}
using namespace std::chrono_literals;

struct Send : WireTest {
    // greeting, MAIL FROM, one RCPT TO per address, DATA
    ScriptServer& envelope(const std::vector<std::string>& rcpts)
    {
        greet().expect("MAIL FROM:<joe@example.com>").send("250 2.1.0 ok\r\n");
        for (const auto& r : rcpts)
            srv.expect("RCPT TO:" + r).send("250 2.1.5 ok\r\n");
        return srv.expect("DATA").send("354 go ahead\r\n");
    }
    // ... and the message up to its end, accepted
    ScriptServer& message(const std::vector<std::string>& rcpts = {"<ann@example.org>"})
    {
        return envelope(rcpts).expectUntilLine(".").send("250 2.0.0 queued\r\n");
    }
    // the message data of connection c with the varying parts replaced
    std::string data(size_t c = 0, size_t n = 0)
    {
        auto blocks = srv.blocks(c);
        if (blocks.size() <= n)
            return "<no data>";
        std::string text = blocks[n];
        text = std::regex_replace(text, std::regex("Date: [^\r]*\r\n"), "Date: D\r\n");
        std::string seed = zem::boundarySeed;
        for (size_t p; (p = text.find(seed)) != std::string::npos;)
            text.replace(p, seed.size(), "B");
        return text;
    }
    int32_t sendMessage(const char* to, const char* subject, const char* body, const char* attachments = nullptr,
                        const char* cc = nullptr, const char* bcc = nullptr)
    {
        int32_t r = connect();
        if (r != 0)
            return r;
        return zemSendEmail(0, to, cc, bcc, subject, body, attachments);
    }
    std::string makeFile(const std::string& name, const std::string& content)
    {
        std::string path = dir.file(name);
        writeFile(path, content);
        return path;
    }
    // The MIME tree of a message as Python's email package sees it.
    std::string mimeTree(const std::string& messageData, bool text = false)
    {
        std::string path = dir.file("parsed.eml");
        // the data as a server stores it: without the end-of-data line and
        // with the transparency dots removed
        std::string stored = "\r\n" + messageData.substr(0, messageData.size() - 3);
        for (size_t p = 0; (p = stored.find("\r\n..", p)) != std::string::npos; p += 3)
            stored.erase(p + 2, 1);
        writeFile(path, stored.substr(2));
        std::string cmd = "python3 " + std::string(ZEM_SOURCE_DIR) + "/tests/tools/mime_tree.py " +
                          (text ? "--text " : "") + path + " 2>&1";
        std::string out;
        FILE* p = popen(cmd.c_str(), "r");
        if (p == nullptr)
            return "<popen failed>";
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0)
            out.append(buf, n);
        pclose(p);
        return out;
    }
};

TEST_F(Send, PlainMessageEnvelopeAndData)
{
    message().expect("QUIT").send("221 bye\r\n");
    srv.start();
    ASSERT_EQ(sendMessage("<ann@example.org>", "Hello", "line one\r\nline two"), 0);
    EXPECT_EQ(zemClose(0), 0);
    ASSERT_TRUE(srv.wait()) << srv.report();
    EXPECT_EQ(data(),
              "X-Mailer: Tarvell Quillmate Version 3.4\r\n"
              "Date: D\r\n"
              "To: <ann@example.org>\r\n"
              "From: Joe <joe@example.com>\r\n"
              "Subject: Hello\r\n"
              "\r\n"
              "line one\r\n"
              "line two\r\n"
              "\r\n.\r\n");
}

TEST_F(Send, RecipientsInListOrderAndBccNeverInTheHeader)
{
    message({"<a@example.com>", "<b@example.com>", "<c@example.com>", "<d@example.com>"});
    srv.start();
    ASSERT_EQ(sendMessage("A <a@example.com>, B <b@example.com>", nullptr, "x", nullptr, "<c@example.com>",
                          "<d@example.com>"),
              0);
    ASSERT_TRUE(srv.wait()) << srv.report();
    std::string d = data();
    EXPECT_NE(d.find("\r\nTo: A <a@example.com>, B <b@example.com>\r\nFrom: Joe <joe@example.com>\r\n"
                     "CC: <c@example.com>\r\n\r\nx\r\n"),
              std::string::npos)
        << d;
    EXPECT_EQ(d.find("d@example.com"), std::string::npos);
    EXPECT_STREQ(ch()->currentRecipient, "<d@example.com>");
}

TEST_F(Send, RecipientListCases)
{
    struct Case {
        const char* to;
        std::vector<std::string> accepted;   // RCPT TO lines the server answers
        int32_t result;
        bool reachesData;
    } cases[] = {
        {"<user@example.com> (office)", {"<user@example.com> (office)"}, 0, true},
        {"<a@example.com>,", {"<a@example.com>"}, 0, true},
        {"<a@example.com>, ", {"<a@example.com>"}, -37, false},
        {"<a@example.com>, no brackets", {"<a@example.com>"}, -37, false},
    };
    for (const auto& c : cases) {
        if (c.reachesData) {
            message(c.accepted);
        } else {
            greet().expect("MAIL FROM:<joe@example.com>").send("250 ok\r\n");
            for (const auto& r : c.accepted)
                srv.expect("RCPT TO:" + r).send("250 ok\r\n");
            srv.expectClose();
        }
    }
    srv.start();
    for (const auto& c : cases) {
        EXPECT_EQ(sendMessage(c.to, nullptr, "x"), c.result) << c.to;
        zemAbort(0);
    }
    EXPECT_TRUE(srv.wait()) << srv.report();
}

TEST_F(Send, ListsAreCheckedBeforeTheEnvelope)
{
    openLog();
    greet().expectClose();
    srv.start();
    ASSERT_EQ(connect(), 0);
    EXPECT_EQ(zemSendEmail(0, "<a@example.com, b>", nullptr, nullptr, nullptr, "x", nullptr), -43);
    EXPECT_EQ(zemSendEmail(0, nullptr, nullptr, nullptr, nullptr, "x", nullptr), -45);
    EXPECT_EQ(zemSendEmail(0, "", nullptr, nullptr, nullptr, "x", nullptr), -45);
    EXPECT_EQ(zemSendEmail(0, "<a@example.com>", "<c@example.com\r\nRSET>", nullptr, nullptr, "x", nullptr), -32);
    EXPECT_EQ(zemSendEmail(0, "<a@example.com>\nDATA", nullptr, nullptr, nullptr, "x", nullptr), -32);
    // the first entry without '<' goes through the error exit: the connection is closed
    EXPECT_EQ(zemSendEmail(0, "user@example.com, <b@example.com>", nullptr, nullptr, nullptr, "x", nullptr), -41);
    EXPECT_TRUE(srv.wait()) << srv.report();
    EXPECT_EQ(srv.received(0), "HELO example.com\r\n");
    EXPECT_EQ(zemSendEmail(0, "<a@example.com>", nullptr, nullptr, nullptr, "x", nullptr), -44) << "no connection";
    EXPECT_EQ(zemSendEmail(1, "<a@example.com>", nullptr, nullptr, nullptr, "x", nullptr), -58) << "not SMTP";
}

TEST_F(Send, SeparatorCanBeChanged)
{
    zemIntegerParam(0, ZEM_RECIPIENT_SEPARATOR, ';');
    message({"<a@example.com>", "<b,c@example.com>"});
    srv.start();
    EXPECT_EQ(sendMessage("<a@example.com>;<b,c@example.com>", nullptr, "x"), 0);
    EXPECT_TRUE(srv.wait()) << srv.report();
}

TEST_F(Send, RefusalsDuringTheTransactionFailIt)
{
    struct Case {
        const char* step;    // the command whose answer is a refusal
        const char* reply;
    } cases[] = {
        {"MAIL", "451 4.3.0 try later\r\n"},
        {"RCPT", "450 4.2.0 mailbox busy\r\n"},
        {"RCPT", "550 5.1.1 no such user\r\n"},
        {"DATA", "452 4.3.1 no space\r\n"},
        {"END", "451 4.3.0 not taken\r\n"},
        {"END", "554 5.7.1 rejected\r\n"},
    };
    for (const auto& c : cases) {
        greet().expect("MAIL FROM:<joe@example.com>");
        if (!strcmp(c.step, "MAIL")) {
            srv.send(c.reply).expectClose();
            continue;
        }
        srv.send("250 ok\r\n").expect("RCPT TO:<ann@example.org>");
        if (!strcmp(c.step, "RCPT")) {
            srv.send(c.reply).expectClose();
            continue;
        }
        srv.send("250 ok\r\n").expect("DATA");
        if (!strcmp(c.step, "DATA")) {
            srv.send(c.reply).expectClose();
            continue;
        }
        srv.send("354 go\r\n").expectUntilLine(".").send(c.reply).expectClose();
    }
    srv.start();
    for (const auto& c : cases) {
        EXPECT_EQ(sendMessage("<ann@example.org>", "s", "body"), -49) << c.reply;
        EXPECT_EQ(errorText(0, -49), std::string("SMTP returned error. ") + c.reply);
        EXPECT_EQ(zemDriver(0), 0);
    }
    EXPECT_TRUE(srv.wait()) << srv.report();
}

TEST_F(Send, VerifyUsers)
{
    greet()
        .expect("VRFY joe")
        .send("550 no\r\n")
        .expect("VRFY  ann")
        .send("250 Ann <ann@example.org>\r\n")
        .expect("VRFY bob")
        .send("252 cannot verify\r\n")
        .expectClose();
    srv.start();
    EXPECT_EQ(zemVerifyUser(0, "joe"), -58) << "not connected";
    ASSERT_EQ(connect(), 0);
    EXPECT_EQ(zemVerifyUser(0, nullptr), -45);
    EXPECT_EQ(zemVerifyUser(0, "joe\r\nQUIT"), -32);
    EXPECT_EQ(zemVerifyUser(0, "joe, ann"), 1) << "the last answer decides";
    EXPECT_EQ(zemVerifyUser(0, "bob"), 0);
    zemAbort(0);
    EXPECT_TRUE(srv.wait()) << srv.report();
}

TEST_F(Send, HeaderBlockByFormat)
{
    std::string file = makeFile("f.dat", "abc");
    struct Case {
        int format;
        bool attach;
        const char* tail;   // what follows the Subject line
    } cases[] = {
        {1, false,
         "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"B\"\r\n\r\n"
         "--B\r\nContent-Type: text/plain\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n"
         "body\r\n--B--\r\n\r\n\r\n.\r\n"},
        {3, false,
         "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"B\"\r\n\r\n"
         "--B\r\nContent-Type: text/enriched\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n"
         "body\r\n--B--\r\n\r\n\r\n.\r\n"},
        {4, false,
         "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"B\"\r\n\r\n"
         "--B\r\nContent-Type: text/plain; charset=iso-8859-1\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n"
         "body\r\n--B--\r\n\r\n\r\n.\r\n"},
        {9, false,
         "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"B\"\r\n\r\n"
         "--B\r\n\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n"
         "body\r\n--B--\r\n\r\n\r\n.\r\n"},
        {0, true,
         "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"B\"\r\n\r\n"
         "--B\r\nContent-Type: text/plain\r\n\r\n"
         "body\r\n"
         "\r\n--B\r\nContent-Type: application/octet-stream; name=\"f.dat\"\r\n"
         "Content-Transfer-Encoding: base64\r\n"
         "Content-Disposition: attachment; filename=\"f.dat\"\r\n\r\n"
         "YWJj\r\n--B--\r\n\r\n\r\n.\r\n"},
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i)
        message();
    srv.start();
    for (const auto& c : cases) {
        zemIntegerParam(0, ZEM_MESSAGE_FORMAT, c.format);
        EXPECT_EQ(sendMessage("<ann@example.org>", "S", "body", c.attach ? file.c_str() : nullptr), 0);
        zemAbort(0);
    }
    ASSERT_TRUE(srv.wait()) << srv.report();
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i)
        EXPECT_EQ(data(i),
                  "X-Mailer: Tarvell Quillmate Version 3.4\r\nDate: D\r\nTo: <ann@example.org>\r\n"
                  "From: Joe <joe@example.com>\r\nSubject: S\r\n" +
                      std::string(cases[i].tail))
            << "format " << cases[i].format;
}

TEST_F(Send, HtmlWithAlternativeAndInlineImages)
{
    std::string gif = makeFile("logo.GIF", "GIF89a-bytes");
    std::string jpg = makeFile("photo.jpg", std::string(58, 'J'));
    std::string list = gif + "," + jpg + "|Shown.jpg";
    zemIntegerParam(0, ZEM_MESSAGE_FORMAT, 2);
    zemStringParam(0, ZEM_ALTERNATE_TEXT, "plain words\r\n.dot line");
    zemStringParam(0, ZEM_EXTRA_HEADERS, "X-One: 1\r\nX-Two: 2\r\n");
    message();
    srv.start();
    ASSERT_EQ(zemSmtpConnect(0, "127.0.0.1", "Joe <joe@example.com>", "Desk <desk@example.com>"), 0);
    ASSERT_EQ(zemSendEmail(0, "<ann@example.org>", nullptr, nullptr, "Pics", "<p><img src=\"cid:message-root.1\"></p>",
                           list.c_str()),
              0);
    ASSERT_TRUE(srv.wait()) << srv.report();
    std::string d = data();
    std::smatch m;
    ASSERT_TRUE(std::regex_search(d, m, std::regex("^Message-ID: <message-root\\.[0-9a-f.]+@example\\.com>\r\n")))
        << d;
    EXPECT_EQ(d.substr(m.length()),
              "X-Mailer: Tarvell Quillmate Version 3.4\r\nDate: D\r\nTo: <ann@example.org>\r\n"
              "From: Joe <joe@example.com>\r\nReply-To: Desk <desk@example.com>\r\nSubject: Pics\r\n"
              "X-One: 1\r\nX-Two: 2\r\n"
              "MIME-Version: 1.0\r\n"
              "Content-Type: multipart/related;type=\"multipart/alternative\";\r\n boundary=\"B\"\r\n\r\n"
              "--B\r\nContent-Type: multipart/alternative; boundary=\"BALT===\"\r\n\r\n"
              "--BALT===\r\nContent-Type: text/plain\r\n\r\n"
              "plain words\r\n..dot line\r\n"
              "--BALT===\r\nContent-Type: text/html\r\n\r\n"
              "<p><img src=\"cid:message-root.1\"></p>\r\n"
              "--BALT===--\r\n\r\n"
              "\r\n--B\r\nContent-Type: Image/GIF; name=\"logo.GIF\"\r\nContent-ID: <message-root.1>\r\n"
              "Content-Transfer-Encoding: base64\r\n"
              "Content-Disposition: inline; filename=\"logo.GIF\"\r\n\r\n"
              "R0lGODlhLWJ5dGVz\r\n"
              "\r\n--B\r\nContent-Type: Image/JPEG; name=\"Shown.jpg\"\r\nContent-ID: <message-root.2>\r\n"
              "Content-Transfer-Encoding: base64\r\n"
              "Content-Disposition: inline; filename=\"Shown.jpg\"\r\n\r\n" +
                  repeat("SkpK", 19) + "\r\nSg==\r\n--B--\r\n\r\n\r\n.\r\n");
    // the same message as a MIME parser reads it
    EXPECT_EQ(mimeTree(srv.blocks(0)[0], true),
              "multipart/related\n"
              "  multipart/alternative\n"
              "    text/plain bytes=21 md5=" + md5Hex("plain words\n.dot line") + "\n"
              "    | plain words\n    | .dot line\n"
              "    text/html bytes=37 md5=" + md5Hex("<p><img src=\"cid:message-root.1\"></p>") + "\n"
              "    | <p><img src=\"cid:message-root.1\"></p>\n"
              "  image/gif filename=logo.GIF cid=<message-root.1> disposition=inline bytes=12 md5=" +
                  md5Hex("GIF89a-bytes") + "\n"
              "  image/jpeg filename=Shown.jpg cid=<message-root.2> disposition=inline bytes=58 md5=" +
                  md5Hex(std::string(58, 'J')) + "\n");
}

} // namespace
