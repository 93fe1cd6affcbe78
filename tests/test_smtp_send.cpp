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

#include "codec/md5.h"
#include "compose/date_header.h"
#include "smtp_fixture.h"

namespace {

using namespace zemtest;

// Concatenates s n times, so a count of zero or less gives an empty string. The tests use it for
// base64 runs: repeat("SkpK", 19) is 76 characters, one full encoded line.
std::string repeat(const std::string& s, int n)
{
    std::string out;
    for (int i = 0; i < n; ++i)
        out += s;
    return out;
}

// The 16-byte digest becomes 32 hex digits plus a terminator. The result is compared with the md5
// that the parser script prints for each part's decoded bytes.
std::string md5Hex(const std::string& data)
{
    uint8_t digest[16];
    char hex[33];
    zem::md5Digest(data.data(), data.size(), digest);
    zem::digestToHex(digest, hex);
    return hex;
}
using namespace std::chrono_literals;

// Each test queues the server's script first, one connection per message() or envelope() call, and
// then starts the server. It then sends against that script and reads back what the server
// recorded through data() and mimeTree().
struct Send : WireTest {
    // greeting, MAIL FROM, one RCPT TO per address, DATA
    ScriptServer& envelope(const std::vector<std::string>& rcpts)
    {
        // Every scripted transaction begins with the greeting and MAIL FROM for the sender that
        // connect() opens with. The answers use enhanced status codes only for show; the tests do
        // not rely on them.
        greet().expect("MAIL FROM:<joe@example.com>").send("250 2.1.0 ok\r\n");
        for (const auto& r : rcpts)
            srv.expect("RCPT TO:" + r).send("250 2.1.5 ok\r\n");
        // Returns the server so callers can chain what follows the 354 answer.
        return srv.expect("DATA").send("354 go ahead\r\n");
    }
    // ... and the message up to its end, accepted
    ScriptServer& message(const std::vector<std::string>& rcpts = {"<ann@example.org>"})
    {
        // expectUntilLine(".") takes the message data up to the end-of-data line. The queued 250
        // reply then accepts it. The default recipient matches the address most tests send to.
        return envelope(rcpts).expectUntilLine(".").send("250 2.0.0 queued\r\n");
    }
    // the message data of connection c with the varying parts replaced
    std::string data(size_t c = 0, size_t n = 0)
    {
        // blocks(c) holds one entry per message sent on connection c. Asking for a message that
        // was never sent gives a literal that simply fails the comparison, instead of indexing
        // past the end.
        auto blocks = srv.blocks(c);
        if (blocks.size() <= n)
            return "<no data>";
        std::string text = blocks[n];
        // Date and Message-ID change on every run, and replacing them lets whole blocks be
        // compared with literals. Without a multiline flag, the '^' in the Message-ID pattern
        // matches only at the start of the block. So only a leading Message-ID header is replaced,
        // not Content-ID lines or IDs inside the body.
        text = std::regex_replace(text, std::regex("Date: [^\r]*\r\n"), "Date: D\r\n");
        text = std::regex_replace(text, std::regex("^Message-ID: <[^\r]*>\r\n"), "Message-ID: M\r\n");
        // the boundaries are fresh for every message: each one's own is replaced
        for (const char* kind : {"=_a", "=_m"}) {
            std::smatch m;
            if (!std::regex_search(text, m, std::regex(std::string(kind) + "[0-9a-f]{28}_=")))
                continue;
            std::string seed = m.str();
            for (size_t p; (p = text.find(seed)) != std::string::npos;)
                text.replace(p, seed.size(), kind[2] == 'a' ? "BALT===" : "B");
        }
        return text;
    }
    // Connects first, so each call uses up the next scripted connection; a connect failure is
    // returned unchanged. The library call takes cc and bcc before subject, an order different
    // from this helper's parameters.
    int32_t sendMessage(const char* to, const char* subject, const char* body, const char* attachments = nullptr,
                        const char* cc = nullptr, const char* bcc = nullptr)
    {
        int32_t r = connect();
        if (r != 0)
            return r;
        return zemSendEmail(0, to, cc, bcc, subject, body, attachments);
    }
    // Writes into the test's own directory and returns the full path. Attachment lists and "@"
    // body arguments need the full path.
    std::string makeFile(const std::string& name, const std::string& content)
    {
        std::string path = dir.file(name);
        writeFile(path, content);
        return path;
    }
    // The MIME tree of a message as Python's email package sees it.
    std::string mimeTree(const std::string& messageData, bool text = false)
    {
        // The file is written to a fixed name, so each call overwrites the last parsed message.
        std::string path = dir.file("parsed.eml");
        // the data as a server stores it: without the end-of-data line and
        // with the transparency dots removed
        std::string stored = "\r\n" + messageData.substr(0, messageData.size() - 3);
        // Erasing at p + 2 removes the first dot of a line. Advancing p by 3 then skips the kept
        // dot, so a line "..." becomes ".." and only one dot is removed per line.
        for (size_t p = 0; (p = stored.find("\r\n..", p)) != std::string::npos; p += 3)
            stored.erase(p + 2, 1);
        writeFile(path, stored.substr(2));
        // With --text, the script also prints each text part's lines prefixed by "| ". Redirecting
        // stderr lets a parser error show up in the compared output.
        std::string cmd = "python3 " + std::string(ZEM_SOURCE_DIR) + "/tests/tools/mime_tree.py " +
                          (text ? "--text " : "") + path + " 2>&1";
        std::string out;
        FILE* p = popen(cmd.c_str(), "r");
        if (p == nullptr)
            return "<popen failed>";
        // The whole output is collected. pclose's exit status is not checked, so a failing script
        // shows only through its text.
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0)
            out.append(buf, n);
        pclose(p);
        return out;
    }
};

// Uses one connection. zemClose is expected to send QUIT, which the script answers before the
// server is waited for.
TEST_F(Send, PlainMessageEnvelopeAndData)
{
    message().expect("QUIT").send("221 bye\r\n");
    srv.start();
    ASSERT_EQ(sendMessage("<ann@example.org>", "Hello", "line one\r\nline two"), 0);
    EXPECT_EQ(zemClose(0), 0);
    ASSERT_TRUE(srv.wait()) << srv.report();
    // The body arrives without a final line break. It leaves as two CR LF lines followed by an
    // empty line and the end-of-data line.
    EXPECT_EQ(data(),
              "Message-ID: M\r\nX-Mailer: Tarvell Quillmate Version 3.4\r\n"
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
    // Four RCPT TO commands in the order To, CC, Bcc, each list in its own entry order.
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
    // The Bcc address appears in the envelope only, never in the data.
    EXPECT_EQ(d.find("d@example.com"), std::string::npos);
    // After the transaction, currentRecipient holds the last address given in RCPT TO, which here
    // is the Bcc one.
    EXPECT_STREQ(ch()->send.currentRecipient, "<d@example.com>");
}

TEST_F(Send, RecipientListCases)
{
    struct Case {
        const char* to;
        std::vector<std::string> accepted;   // RCPT TO lines the server answers
        int32_t result;
        bool reachesData;
    } cases[] = {
        // the command carries the path only, nothing after its '>'
        {"<user@example.com> (office)", {"<user@example.com>"}, 0, true},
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
        // Aborting between cases closes the channel, so the next sendMessage opens the next
        // scripted connection.
        zemAbort(0);
    }
    EXPECT_TRUE(srv.wait()) << srv.report();
}

TEST_F(Send, ListsAreCheckedBeforeTheEnvelope)
{
    openLog();
    // Every call below must fail before MAIL FROM. The script therefore expects nothing after the
    // greeting except the close.
    greet().expectClose();
    srv.start();
    ASSERT_EQ(connect(), 0);
    EXPECT_EQ(zemSendEmail(0, "<a@example.com, b>", nullptr, nullptr, nullptr, "x", nullptr), -43);
    EXPECT_EQ(zemSendEmail(0, nullptr, nullptr, nullptr, nullptr, "x", nullptr), -45);
    EXPECT_EQ(zemSendEmail(0, "", nullptr, nullptr, nullptr, "x", nullptr), -45);
    // CR or LF anywhere in a list gives -32, whether in CC or in To. This keeps a command from
    // being smuggled onto the wire.
    EXPECT_EQ(zemSendEmail(0, "<a@example.com>", "<c@example.com\r\nRSET>", nullptr, nullptr, "x", nullptr), -32);
    EXPECT_EQ(zemSendEmail(0, "<a@example.com>\nDATA", nullptr, nullptr, nullptr, "x", nullptr), -32);
    // the first entry without '<' goes through the error exit: the connection is closed
    EXPECT_EQ(zemSendEmail(0, "user@example.com, <b@example.com>", nullptr, nullptr, nullptr, "x", nullptr), -41);
    EXPECT_TRUE(srv.wait()) << srv.report();
    // Only the HELO line was received, which shows that none of the rejected lists produced a
    // command.
    EXPECT_EQ(srv.received(0), "HELO example.com\r\n");
    // The -41 case closed the connection, so a valid list now gives -44. Channel 1 was never
    // connected by SMTP and gives -58.
    EXPECT_EQ(zemSendEmail(0, "<a@example.com>", nullptr, nullptr, nullptr, "x", nullptr), -44) << "no connection";
    EXPECT_EQ(zemSendEmail(1, "<a@example.com>", nullptr, nullptr, nullptr, "x", nullptr), -58) << "not SMTP";
}

TEST_F(Send, SeparatorCanBeChanged)
{
    // With ';' as the separator, a comma inside an address is kept as part of it.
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
    // Each case gets its own connection, answered with 250 at every step before the refusing one.
    // After the refusal, the server expects the client to close rather than send more commands.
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
        // The error text for -49 is a fixed prefix followed by the server's reply line, CR LF
        // included.
        EXPECT_EQ(errorText(0, -49), std::string("SMTP returned error. ") + c.reply);
        EXPECT_EQ(zemDriver(0), 0);
    }
    EXPECT_TRUE(srv.wait()) << srv.report();
}

TEST_F(Send, VerifyUsers)
{
    // "joe, ann" yields two VRFY commands. The second keeps the blank that followed the comma,
    // which gives the double space.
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
    // The 550 for the first name is overridden by the 250 for the second. A 250 answer makes the
    // call return 1, while a 252 answer returns 0.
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
         "--B\r\nContent-Type: text/plain\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n"
         "body\r\n--B--\r\n\r\n\r\n.\r\n"},
        {0, true,
         "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"B\"\r\n\r\n"
         "--B\r\nContent-Type: text/plain\r\n\r\n"
         "body\r\n"
         "--B\r\nContent-Type: application/octet-stream; name=\"f.dat\"\r\n"
         "Content-Transfer-Encoding: base64\r\n"
         "Content-Disposition: attachment; filename=\"f.dat\"\r\n\r\n"
         "YWJj\r\n--B--\r\n\r\n\r\n.\r\n"},
    };
    // One scripted connection per case, because each case aborts and reconnects.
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
                  "Message-ID: M\r\nX-Mailer: Tarvell Quillmate Version 3.4\r\nDate: D\r\nTo: <ann@example.org>\r\n"
                  "From: Joe <joe@example.com>\r\nSubject: S\r\n" +
                      std::string(cases[i].tail))
            << "format " << cases[i].format;
}

TEST_F(Send, HtmlWithAlternativeAndInlineImages)
{
    std::string gif = makeFile("logo.GIF", "GIF89a-bytes");
    std::string jpg = makeFile("photo.jpg", std::string(58, 'J'));
    // The second entry has a name after '|', which is used as the shown filename instead of the
    // file's own. Parts are numbered message-root.1, message-root.2 in list order, and the HTML
    // refers to the first by cid.
    std::string list = gif + "," + jpg + "|Shown.jpg";
    zemIntegerParam(0, ZEM_MESSAGE_FORMAT, 2);
    // The alternate text starts its second line with a dot, so the wire must show it doubled.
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
    // The raw block is searched because data() has already replaced the Message-ID. The ID's
    // domain follows the sender's.
    EXPECT_TRUE(std::regex_search(srv.blocks(0)[0],
                                  std::regex("^Message-ID: <message-root\\.[0-9a-f.]+@example\\.com>\r\n")))
        << d;
    // Reply-To comes from connect's fourth argument, and the extra headers follow Subject. The
    // MIME type is taken from the extension regardless of its case, as "Image/GIF" for ".GIF". The
    // 58-byte JPEG fills 19 groups of "SkpK" (57 bytes, one 76-character line) and ends with
    // "Sg==" for the last byte.
    EXPECT_EQ(d,
              "Message-ID: M\r\nX-Mailer: Tarvell Quillmate Version 3.4\r\nDate: D\r\nTo: <ann@example.org>\r\n"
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
              "--B\r\nContent-Type: Image/GIF; name=\"logo.GIF\"\r\nContent-ID: <message-root.1>\r\n"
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


TEST_F(Send, PlainBodyLines)
{
    std::string words;
    // Five-character words until at least 90 characters, so exactly 18 words ending in a blank.
    // They leave split into a 65-character line and a 25-character line.
    while (words.size() < 90)
        words += "word ";
    struct Case {
        std::string body;
        std::string wire;   // the body lines as they leave
    } cases[] = {
        {std::string(100, 'a'), std::string(78, 'a') + "\r\n" + std::string(22, 'a') + "\r\n"},
        {words, words.substr(0, 65) + "\r\n" + words.substr(65) + "\r\n"},
        {"x\ry\nz", "xy\r\nz\r\n"},
        {".\r\n.x\r\nok.", "..\r\n..x\r\nok.\r\n"},
        {"tab\there \x7f", "tab~here ~\r\n"},
        {"", ""},
        {"a\r\n\r\nb\n", "a\r\n\r\nb\r\n"},
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i)
        message();
    srv.start();
    for (const auto& c : cases) {
        EXPECT_EQ(sendMessage("<ann@example.org>", nullptr, c.body.c_str()), 0);
        zemAbort(0);
    }
    ASSERT_TRUE(srv.wait()) << srv.report();
    // No Subject header is written when the subject is null.
    std::string head = "Message-ID: M\r\nX-Mailer: Tarvell Quillmate Version 3.4\r\nDate: D\r\nTo: <ann@example.org>\r\n"
                       "From: Joe <joe@example.com>\r\n\r\n";
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i)
        EXPECT_EQ(data(i), head + cases[i].wire + "\r\n.\r\n") << "case " << i;
}

TEST_F(Send, HtmlAndEightBitLines)
{
    message();
    message();
    message();
    srv.start();
    zemIntegerParam(0, ZEM_MESSAGE_FORMAT, 2);
    std::string longLine(500, 'h');
    std::string huge(5000, 'H');
    // 7-bit HTML whose lines a line can hold keeps its bytes
    EXPECT_EQ(sendMessage("<ann@example.org>", nullptr, (longLine + "\n\tx\x01").c_str()), 0);
    zemAbort(0);
    // a line over 998 octets and 8-bit text go quoted-printable, with the charset
    std::string body = longLine + "\n\t\xc3\xa9\n" + huge;
    EXPECT_EQ(sendMessage("<ann@example.org>", nullptr, body.c_str()), 0);
    zemAbort(0);
    zemIntegerParam(0, ZEM_ALLOW_8BIT, 1);
    // Even with 8-bit allowed, this HTML body still goes quoted-printable, as the check on data(2)
    // shows.
    EXPECT_EQ(sendMessage("<ann@example.org>", nullptr, "\t\xe9"), 0);
    zemIntegerParam(0, ZEM_ALLOW_8BIT, 0);
    ASSERT_TRUE(srv.wait()) << srv.report();
    EXPECT_NE(data(0).find("Content-Type: text/html\r\n\r\n" + longLine + "\r\n~x~\r\n--B--"), std::string::npos)
        << data(0);
    // multipart/related names the type of its root part
    EXPECT_NE(data(0).find("\r\nContent-Type: multipart/related; boundary=\"B\"; type=\"text/html\"\r\n"),
              std::string::npos)
        << data(0);
    std::string second = data(1);
    EXPECT_NE(second.find("Content-Type: text/html; charset=UTF-8\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n"),
              std::string::npos);
    size_t longest = 0;
    // Measures every CR LF-ended line of the whole block, headers included. Soft line breaks must
    // keep each line within 76 octets.
    for (size_t p = 0, q; (q = second.find("\r\n", p)) != std::string::npos; p = q + 2)
        longest = std::max(longest, q - p);
    EXPECT_LE(longest, 76u);
    // The parser's decoded part must equal the source body byte for byte, LF endings and all.
    EXPECT_NE(mimeTree(srv.blocks(1)[0]).find("  text/html bytes=" + std::to_string(body.size()) + " md5=" + md5Hex(body)),
              std::string::npos)
        << mimeTree(srv.blocks(1)[0]);
    EXPECT_NE(data(2).find("charset=UTF-8\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n=09=E9\r\n--B--"),
              std::string::npos)
        << data(2);
}

TEST_F(Send, QuotedPrintableBodyLines)
{
    struct Case {
        std::string body;
        std::string wire;
    } cases[] = {
        {std::string(100, 'a'), std::string(75, 'a') + "=\r\n" + std::string(25, 'a') + "\r\n"},
        {std::string(77, 'b') + ".x", std::string(75, 'b') + "=\r\nbb.x\r\n"},
        {"a=b caf\xe9\ttab", "a=3Db caf=E9=09tab\r\n"},
        {".starts with a dot", "..starts with a dot\r\n"},
        {std::string(78, 'c') + "\r\nd", std::string(75, 'c') + "=\r\nccc\r\nd\r\n"},
        // a blank before a line end is encoded, and the line stays within 76
        {"end blank \r\n" + std::string(74, 'e') + " x", "end blank=20\r\n" + std::string(74, 'e') + "=\r\n x\r\n"},
        {"tail\t", "tail=09\r\n"},
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i)
        message();
    srv.start();
    zemIntegerParam(0, ZEM_MESSAGE_FORMAT, 1);
    for (const auto& c : cases) {
        EXPECT_EQ(sendMessage("<ann@example.org>", nullptr, c.body.c_str()), 0);
        zemAbort(0);
    }
    ASSERT_TRUE(srv.wait()) << srv.report();
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        std::string d = data(i);
        std::string marker = "quoted-printable\r\n\r\n";
        size_t at = d.find(marker);
        ASSERT_NE(at, std::string::npos);
        // Only what follows the text part's headers is compared, up to the closing delimiter and
        // the end of data.
        EXPECT_EQ(d.substr(at + marker.size()), cases[i].wire + "--B--\r\n\r\n\r\n.\r\n") << "case " << i;
    }
}

TEST_F(Send, AttachmentsAndCounters)
{
    std::string binary;
    // A megabyte of generated non-text bytes, so base64 and the parser's byte counts are tried on
    // binary data well beyond one buffer.
    for (int i = 0; i < 1000000; ++i)
        binary += static_cast<char>((static_cast<uint32_t>(i) * 2654435761u) >> 24);
    struct File {
        std::string name;
        std::string content;
    } files[] = {
        {"empty.bin", ""}, {"one.bin", "\x01"}, {"f57.bin", std::string(57, 'q')},
        {"f58.bin", std::string(58, 'r')}, {"big.bin", binary},
    };
    std::string list;
    for (const auto& f : files)
        list += (list.empty() ? "" : ",") + makeFile(f.name, f.content);
    message();
    srv.start();
    ASSERT_EQ(sendMessage("<ann@example.org>", "files", "ten chars!\nten chars!\nten chars!\n", list.c_str()), 0);
    // The longer wait allows for the megabyte's transfer. Only the count of failures is printed.
    ASSERT_TRUE(srv.wait(30000ms)) << srv.failures().size();
    std::string d = data();
    // every base64 line carries 76 characters, the last of a file fewer
    EXPECT_NE(d.find("\r\n\r\nten chars!\r\nten chars!\r\nten chars!\r\n\r\n--B\r\n"), std::string::npos)
        << "the body's last line break is kept before the delimiter";
    // 57 bytes fill exactly one 76-character line, and 58 bytes need a second line "cg==". An
    // empty file writes no base64 line, and the single byte 0x01 gives "AQ==".
    EXPECT_NE(d.find("filename=\"f57.bin\"\r\n\r\n" + repeat("cXFx", 19) + "\r\n\r\n--B"), std::string::npos);
    EXPECT_NE(d.find("filename=\"f58.bin\"\r\n\r\n" + repeat("cnJy", 19) + "\r\ncg==\r\n\r\n--B"), std::string::npos);
    EXPECT_NE(d.find("filename=\"empty.bin\"\r\n\r\n\r\n--B"), std::string::npos);
    EXPECT_NE(d.find("filename=\"one.bin\"\r\n\r\nAQ==\r\n\r\n--B"), std::string::npos);
    // 33 bytes read, three lines of 11. 36 sent, because each of the three LFs becomes CR LF.
    EXPECT_EQ(ch()->run.bodyBytesRead, 33u);
    EXPECT_EQ(ch()->run.bodyBytesSent, 36u);
    uint32_t total = 0, lines = 0;
    for (const auto& f : files) {
        total += static_cast<uint32_t>(f.content.size());
        // Lines per file are the size rounded up to whole 57-byte groups. For f58: 2 lines, 80
        // base64 characters, plus 4 for line ends, giving 84 bytes counted as sent.
        lines += static_cast<uint32_t>((f.content.size() + 56) / 57);
    }
    EXPECT_EQ(ch()->run.attachBytesRead, total);
    uint32_t b64 = 0;
    for (const auto& f : files)
        b64 += static_cast<uint32_t>((f.content.size() + 2) / 3 * 4);
    EXPECT_EQ(ch()->run.attachBytesSent, b64 + 2 * lines);
    // and a MIME parser gets every file back byte for byte
    std::string tree = mimeTree(srv.blocks(0)[0]);
    std::string want = "multipart/mixed\n  text/plain bytes=33 md5=" + md5Hex("ten chars!\nten chars!\nten chars!\n") + "\n";
    for (const auto& f : files)
        want += "  application/octet-stream filename=" + f.name + " disposition=attachment bytes=" +
                std::to_string(f.content.size()) + " md5=" + md5Hex(f.content) + "\n";
    EXPECT_EQ(tree, want);
}

TEST_F(Send, BodyFromAMessageFile)
{
    std::string path = makeFile("body.txt", "from a file\r\n.dotted\r\nlast");
    message();
    srv.start();
    // A leading '@' makes the body argument the path of a file to read. Its dotted line is stuffed
    // like any other body line.
    std::string arg = "@" + path;
    ASSERT_EQ(sendMessage("<ann@example.org>", nullptr, arg.c_str()), 0);
    ASSERT_TRUE(srv.wait()) << srv.report();
    EXPECT_NE(data().find("\r\n\r\nfrom a file\r\n..dotted\r\nlast\r\n\r\n.\r\n"), std::string::npos);
    // After a successful send, the run's file handle is back to 0.
    EXPECT_EQ(ch()->run.fileHandle, 0) << "the file is closed";
}

TEST_F(Send, MissingFilesAbandonTheMessage)
{
    openLog();
    // readUntilClose takes whatever arrives until the client closes. The envelope is sent before
    // the missing file is noticed.
    envelope({"<ann@example.org>"}).readUntilClose();
    envelope({"<ann@example.org>"}).readUntilClose();
    srv.start();
    std::string missing = "@" + dir.file("nothere.txt");
    EXPECT_EQ(sendMessage("<ann@example.org>", nullptr, missing.c_str()), -35);
    EXPECT_EQ(sendMessage("<ann@example.org>", nullptr, "body", dir.file("gone.dat").c_str()), -35);
    ASSERT_TRUE(srv.wait()) << srv.report();
    for (size_t c = 0; c < 2; ++c)
        EXPECT_EQ(srv.received(c).find("\r\n.\r\n"), std::string::npos) << "no end of data";
    std::string log = this->log();
    EXPECT_NE(log.find("Opening message file [" + dir.file("nothere.txt") + "]\r\n"), std::string::npos);
    EXPECT_NE(log.find("Opening attachment [" + dir.file("gone.dat") + "]\r\n"), std::string::npos);
    EXPECT_NE(log.find("Cannot open file."), std::string::npos);
}

TEST_F(Send, NothingAfterDataCanEndItEarly)
{
    zemIntegerParam(0, ZEM_MESSAGE_FORMAT, 9);
    // Each text parameter holds line breaks and lone dots. None of them may close the data or
    // start a new command.
    zemStringParam(0, ZEM_CONTENT_TYPE, "Content-Type: text/x-own\r\n.\r\nMAIL FROM:<evil@x>");
    zemStringParam(0, ZEM_TRANSFER_ENCODING, "Content-Transfer-Encoding: 7bit\n.");
    zemStringParam(0, ZEM_EXTRA_HEADERS, "X-A: 1\n.\nX-B: 2\rX-C: 3");
    zemStringParam(0, ZEM_ALTERNATE_TEXT, "alt\n.\r\nQUIT\r.x");
    message();
    srv.start();
    ASSERT_EQ(zemSmtpConnect(0, "127.0.0.1", "Joe <joe@example.com>", "R <r@x.y>"), 0);
    ASSERT_EQ(zemSendEmail(0, "<ann@example.org>", nullptr, nullptr, "one\r\n.\r\ntwo", "body\n.\n", nullptr), 0);
    ASSERT_TRUE(srv.wait()) << srv.report();
    // Clears the two custom parameters after the send.
    zemStringParam(0, ZEM_CONTENT_TYPE, "");
    zemStringParam(0, ZEM_TRANSFER_ENCODING, "");
    std::string d = srv.blocks(0)[0];
    // one end of data only, every line ended by CR LF, no line that is "." alone
    EXPECT_EQ(d.find("\r\n.\r\n"), d.size() - 5) << printable(d, 4000);
    for (size_t p = 0; p < d.size(); ++p) {
        if (d[p] == '\n') {
            EXPECT_TRUE(p > 0 && d[p - 1] == '\r') << "bare LF at " << p;
        }
        if (d[p] == '\r') {
            EXPECT_TRUE(p + 1 < d.size() && d[p + 1] == '\n') << "bare CR at " << p;
        }
    }
    // In the subject, each CR and each LF becomes a blank. In the other parameters, any line break
    // becomes CR LF and a lone dot is doubled.
    EXPECT_NE(d.find("Subject: one  .  two\r\n"), std::string::npos);
    EXPECT_NE(d.find("X-A: 1\r\n..\r\nX-B: 2\r\nX-C: 3\r\n"), std::string::npos);
    EXPECT_NE(d.find("alt\r\n..\r\nQUIT\r\n..x\r\n"), std::string::npos);
    EXPECT_NE(d.find("Content-Type: text/x-own\r\n..\r\nMAIL FROM:<evil@x>\r\n"), std::string::npos);
}

TEST_F(Send, ExtraHeadersNeedASubjectAndToCanBeOmitted)
{
    // The extra headers are left out when there is no subject, and the To header is left out on
    // request. Neither appears in the expected data.
    zemStringParam(0, ZEM_EXTRA_HEADERS, "X-Only: with subject");
    zemIntegerParam(0, ZEM_OMIT_TO_HEADER, 1);
    message();
    srv.start();
    EXPECT_EQ(sendMessage("<ann@example.org>", nullptr, "b"), 0);
    zemIntegerParam(0, ZEM_OMIT_TO_HEADER, 0);
    ASSERT_TRUE(srv.wait()) << srv.report();
    EXPECT_EQ(data(), "Message-ID: M\r\nX-Mailer: Tarvell Quillmate Version 3.4\r\nDate: D\r\nFrom: Joe <joe@example.com>\r\n\r\n"
                      "b\r\n\r\n.\r\n");
}

TEST_F(Send, MessageIdsAreUniqueAndWellFormed)
{
    zemIntegerParam(0, ZEM_MESSAGE_FORMAT, 2);
    greet();
    // Both messages share one connection, so they are blocks 0 and 1 of connection 0.
    for (int i = 0; i < 2; ++i)
        srv.expect("MAIL FROM:<joe@example.com>")
            .send("250 ok\r\n")
            .expect("RCPT TO:<ann@example.org>")
            .send("250 ok\r\n")
            .expect("DATA")
            .send("354 go\r\n")
            .expectUntilLine(".")
            .send("250 ok\r\n");
    srv.start();
    ASSERT_EQ(connect(), 0);
    EXPECT_EQ(zemSendEmail(0, "<ann@example.org>", nullptr, nullptr, "1", "a", nullptr), 0);
    EXPECT_EQ(zemSendEmail(0, "<ann@example.org>", nullptr, nullptr, "2", "b", nullptr), 0);
    ASSERT_TRUE(srv.wait()) << srv.report();
    // The ID is made of hex fields, the last 16 digits long, with the sender's domain. Two sends
    // in a row must differ.
    std::regex id("^Message-ID: (<message-root\\.[0-9a-f]+\\.[0-9a-f]+\\.[0-9a-f]{16}@example\\.com>)\r\n");
    std::smatch a, b;
    std::string first = srv.blocks(0)[0], second = srv.blocks(0)[1];
    ASSERT_TRUE(std::regex_search(first, a, id)) << first.substr(0, 100);
    ASSERT_TRUE(std::regex_search(second, b, id)) << second.substr(0, 100);
    EXPECT_NE(a[1].str(), b[1].str());
}

TEST_F(Send, AFailedSendLeavesNoFileOpen)
{
    std::string body = "@" + makeFile("long.txt", std::string(200000, 'x'));
    // The server resets the connection once some of the 200000 bytes have arrived, so the run
    // fails while still reading the file.
    envelope({"<ann@example.org>"}).expectUntil("xxxx").reset();
    srv.start();
    int32_t r = sendMessage("<ann@example.org>", nullptr, body.c_str());
    EXPECT_LT(r, 0);
    EXPECT_NE(ch()->run.fileHandle, 0) << "the run stopped with its file open";
    // The connection is gone, so this gives -44, but the call still closes the file left open by
    // the failed run first.
    EXPECT_EQ(zemSendEmail(0, "<ann@example.org>", nullptr, nullptr, nullptr, "x", nullptr), -44);
    EXPECT_EQ(ch()->run.fileHandle, 0) << "closed by the next send";
    srv.wait();
}

TEST(DateLine, FormatsTimeAndZone)
{
    struct Case {
        zem::plat::LocalTime t;
        const char* line;
    } cases[] = {
        {{2001, 9, 3, 1, 9, 5, 7, 0, -300, 1}, "Date: Mon, 3 Sep 2001 9:05:07 -0500"},
        {{2024, 2, 29, 4, 14, 3, 9, 0, 0, 0}, "Date: Thu, 29 Feb 2024 14:03:09 +0000"},
        {{2026, 12, 12, 6, 7, 0, 0, 0, 330, 0}, "Date: Sat, 12 Dec 2026 7:00:00 +0530"},
        {{2026, 1, 5, 0, 23, 59, 59, 999, -210, 0}, "Date: Sun, 5 Jan 2026 23:59:59 -0330"},
        {{2026, 7, 1, 3, 0, 0, 1, 0, 345, 0}, "Date: Wed, 1 Jul 2026 0:00:01 +0545"},
        {{2026, 3, 29, 0, 2, 30, 0, 0, 60, 1}, "Date: Sun, 29 Mar 2026 2:30:00 +0100"},
    };
    for (const auto& c : cases) {
        char out[64];
        zem::formatDateLine(c.t, out, sizeof out);
        EXPECT_STREQ(out, c.line);
    }
    char zone[6];
    // The argument -500 is printed as "-0500". The 6-byte buffer holds the sign, four digits and
    // the terminator.
    zem::formatZoneOffset(-500, zone);
    EXPECT_STREQ(zone, "-0500");
    zem::formatZoneOffset(0, zone);
    EXPECT_STREQ(zone, "+0000");
    char now[64];
    // The shortest line this format can give, such as one with a one-digit day and hour, is 35
    // characters. So the returned length exceeds 30 for any time.
    EXPECT_GT(zem::formatDateHeader(now, sizeof now), 30);
    EXPECT_TRUE(std::regex_match(now, std::regex("Date: [A-Z][a-z]{2}, [0-9]{1,2} [A-Z][a-z]{2} [0-9]{4} "
                                                 "[0-9]{1,2}:[0-9]{2}:[0-9]{2} [+-][0-9]{4}")))
        << now;
}

} // namespace
