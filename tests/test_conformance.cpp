// Composed messages that every reader parses the same: a table of inputs,
// each sent to the scripted server and the captured message judged by
// tests/tools/check_message.py (Python's email package with its default
// policy, reformime, and the 998-octet line limit) against the inputs.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "smtp_fixture.h"

namespace {

using namespace zemtest;
using namespace std::chrono_literals;

using Address = std::pair<std::string, std::string>;   // display name, address

// One attachment of a case: content is written to a file of the test directory, shown is the name
// the message carries for it, and type is the content type the judge must find on that part.
struct Attachment {
    std::string shown;     // the name the message shows
    std::string content;
    std::string type = "application/octet-stream";
};

// One row of the table: most fields come in pairs of what is handed to the library and what a
// reader must get back (to/toWant, cc/ccWant, replyTo/replyToWant, extraHeaders/headersWant,
// body/bodyWant), and the test turns the second of each pair into the judge's expected file.
struct Input {
    std::string name;
    // Indexes the types table of the test, so it must stay within 0 to 9.
    int format = 0;
    std::string charset;        // parameter 60; empty: the default
    std::string from = "Joe <joe@example.com>";
    std::string to = "<ann@example.org>";
    // Matches the default to; a case that changes to must change this too, or the judge looks for
    // ann alone.
    std::vector<Address> toWant = {{"", "ann@example.org"}};
    std::string cc;
    std::vector<Address> ccWant;
    std::string replyTo;
    Address replyToWant;
    std::string subject = "Hello";
    std::string body = "line one\r\nline two\r\n";
    std::string bodyWant;       // what the reader gets, when not the body itself
    bool bodyFromFile = false;
    std::string alternative;
    std::vector<Attachment> files;
    std::string extraHeaders;
    std::vector<std::pair<std::string, std::string>> headersWant;   // name, value
    // Copied into zem::timing.recipientSeparator before the send, so it must match the separator
    // used in to and cc.
    char separator = ',';
    bool images = false;
    int32_t maxLineLength = 0;   // ZEM_MAX_LINE_LENGTH, when not 0
};

// Lower-case hex, two digits per byte, high half first: "Hi" gives "4869"; an empty string gives
// "-" so a space-separated field of the expected file is never empty.
std::string hex(const std::string& s)
{
    if (s.empty())
        return "-";
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : s) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// Letter i is always 'a' + i % 26, and with a word length w every (w+1)th position is a blank
// instead, so letters(12, 5) gives "abcde ghijk " with f and l replaced by blanks.
std::string letters(size_t n, size_t wordLength = 0)
{
    std::string s;
    for (size_t i = 0; i < n; ++i)
        s += (wordLength != 0 && i % (wordLength + 1) == wordLength) ? ' ' : static_cast<char>('a' + i % 26);
    return s;
}

// Bytes from the top eight bits of the 32-bit product of the index, so the same n always yields
// the same content and needs no seed.
std::string bytes(size_t n)
{
    std::string s;
    for (size_t i = 0; i < n; ++i)
        s += static_cast<char>((static_cast<uint32_t>(i) * 2654435761u) >> 24);
    return s;
}

// Builds every case of the table; each name becomes the test's name through the instantiation's
// name generator, so names must be unique and made of letters and digits.
std::vector<Input> inputs()
{
    std::vector<Input> v;
    auto add = [&](Input in) { v.push_back(std::move(in)); };
    const std::string utf8Name = "Gr\xc3\xbc\xc3\x9f" "e aus K\xc3\xb6ln";   // Grüße aus Köln
    const std::string latin1Name = "Gr\xfc\xdf" "e aus K\xf6ln";

    // One case per message format with every other field at its default; 9 is the last index of
    // the types table.
    for (int format : {0, 1, 2, 3, 4, 9}) {
        Input in;
        in.name = "Format" + std::to_string(format);
        in.format = format;
        add(in);
    }
    {
        Input in;
        in.name = "HtmlWithAlternative";
        in.format = 2;
        in.body = "<p>hello</p>\r\n";
        in.alternative = "hello\r\n.dot\r\n";
        add(in);
    }
    {
        Input in;
        in.name = "QuotedPrintableWithAlternativeNoFinalBreak";
        in.format = 1;
        in.body = "no break at the end";
        in.alternative = "plain, no break";
        add(in);
    }
    {
        Input in;
        in.name = "InlineImagesWithAlternative";
        in.format = 2;
        in.images = true;
        in.body = "<p><img src=\"cid:message-root.1\"></p>";
        in.alternative = "a picture";
        // With images set the test names the first file .gif and the rest .jpg, which fits these
        // two files and their types.
        in.files = {{"logo.gif", bytes(300), "image/gif"}, {"photo.JPG", bytes(58), "image/jpeg"}};
        add(in);
    }
    {
        Input in;
        in.name = "AttachmentsOfEverySize";
        // Sizes from empty through one byte to a megabyte, and a text file whose lines end in
        // CRLF, LF and CR alone.
        in.files = {{"empty.bin", ""}, {"one.bin", "\x01"}, {"f57.bin", bytes(57)}, {"f58.bin", bytes(58)},
                    {"big.bin", bytes(1000000)}, {"lines.txt", "one\r\ntwo\nthree\rfour\r\n"}};
        add(in);
    }
    {
        Input in;
        in.name = "Utf8Everywhere";
        in.from = "J\xc3\xbcrgen M\xc3\xbcller <joe@example.com>";
        in.to = "\xc3\x85sa \xc3\x96" "berg <ann@example.org>, \"Zo\xc3\xab\" <zoe@example.org>";
        in.toWant = {{"\xc3\x85sa \xc3\x96" "berg", "ann@example.org"}, {"Zo\xc3\xab", "zoe@example.org"}};
        in.replyTo = "B\xc3\xbcro <desk@example.com>";
        in.replyToWant = {"B\xc3\xbcro", "desk@example.com"};
        in.subject = utf8Name;
        // Blanks at the end of a line and a three-byte euro sign must survive unchanged.
        in.body = "Gr\xc3\xbc\xc3\x9f" "e,\r\n  trailing blanks  \r\n\xe2\x82\xac 5\r\n";
        in.files = {{"\xc3\xa4rger \xe2\x82\xac.txt", "content"}};
        add(in);
    }
    {
        Input in;
        in.name = "Utf8PlainWithAttachmentAndAlternativeFormat2";
        in.format = 2;
        in.body = "<p>" + utf8Name + "</p>";
        in.alternative = utf8Name + "\r\n";
        add(in);
    }
    {
        Input in;
        in.name = "Latin1Everywhere";
        // The strings of this case are Latin-1 bytes, and every expected line then names
        // ISO-8859-1 instead of utf-8.
        in.charset = "ISO-8859-1";
        in.from = "J\xfcrgen <joe@example.com>";
        in.subject = latin1Name;
        in.body = latin1Name + "\r\n";
        in.files = {{"\xe4rger.txt", "x"}};
        add(in);
    }
    {
        Input in;
        in.name = "FortyRecipients";
        // Both defaults are cleared so that only the forty generated addresses remain.
        in.to.clear();
        in.toWant.clear();
        for (int i = 0; i < 40; ++i) {
            char a[64];
            snprintf(a, sizeof a, "user%03d@example.com", i);
            in.to += std::string(in.to.empty() ? "" : ",") + "User " + std::to_string(i) + " <" + a + ">";
            in.toWant.push_back({"User " + std::to_string(i), a});
        }
        in.cc = "<cc1@example.com>,<cc2@example.com>";
        in.ccWant = {{"", "cc1@example.com"}, {"", "cc2@example.com"}};
        add(in);
    }
    {
        Input in;
        in.name = "LongSubjects";
        // 1100 characters with a blank every tenth, longer than the 998-octet line limit; the
        // second case reuses the same Input and changes only name and subject, so it has no blank
        // to fold at.
        in.subject = letters(1100, 9);
        add(in);
        in.name = "LongSubjectWithoutBlanks";
        in.subject = letters(1100);
        add(in);
    }
    {
        Input in;
        in.name = "TwentyExtraHeadersAndALongOne";
        for (int i = 0; i < 20; ++i) {
            std::string value = "value " + std::to_string(i) + " " + letters(60, 7);
            in.extraHeaders += "X-Extra-" + std::to_string(i) + ": " + value + "\r\n";
            in.headersWant.push_back({"X-Extra-" + std::to_string(i), value});
        }
        std::string longValue = letters(1500, 11);
        // The last header has no line break of its own, unlike the twenty before it.
        in.extraHeaders += "X-Long: " + longValue;
        in.headersWant.push_back({"X-Long", longValue});
        add(in);
    }
    {
        Input in;
        in.name = "NamesWithQuotesAndBackslashes";
        // The wire form escapes quotes and carries a comment-like parenthesis; toWant holds what a
        // reader must decode from it.
        in.to = "\"Smith \\\"JJ\\\" John\" <john@example.org>, O'Neil (Dev) <oneil@example.org>, "
                "Back\\slash \"Q\" <bs@example.org>";
        in.toWant = {{"Smith \"JJ\" John", "john@example.org"},
                     {"O'Neil (Dev)", "oneil@example.org"},
                     {"Back\\slash \"Q\"", "bs@example.org"}};
        // a backslash in a shown name is a path separator, as designed
        in.files = {{"say \"hi\" there.txt", "q"}, {std::string("tab\tand\x01" "control.txt"), "c"}};
        add(in);
    }
    {
        Input in;
        in.name = "QuotedDisplayNameWithAt";
        in.from = "\"joe@home\" <joe@example.com>";
        in.to = "\"ann@work\" <ann@example.org>";
        in.toWant = {{"ann@work", "ann@example.org"}};
        add(in);
    }
    {
        Input in;
        in.name = "SemicolonSeparator";
        in.separator = ';';
        in.to = "Ann <ann@example.org>;Bob <bob@example.org>";
        in.toWant = {{"Ann", "ann@example.org"}, {"Bob", "bob@example.org"}};
        add(in);
    }
    {
        Input in;
        in.name = "LongLinesInHtmlAndAlternative";
        in.format = 2;
        in.body = "<p>" + letters(3000) + "</p>\r\n<p>" + letters(1200, 40) + "</p>";
        in.alternative = letters(1500) + "\r\nend";
        add(in);
    }
    {
        Input in;
        in.name = "PlainLinesStopAt998";
        // Raises the library's line limit so that the body line of 2500 letters is cut at 998:
        // bodyWant holds pieces of 998, 998 and 504 letters, each continuing the sequence where
        // the last stopped.
        in.maxLineLength = 5000;
        in.body = letters(2500) + "\r\nshort\r\n";
        in.bodyWant = letters(998) + "\r\n" + letters(2500).substr(998, 998) + "\r\n" + letters(2500).substr(1996) +
                      "\r\nshort\r\n";
        in.files = {{"a.txt", "a"}};
        add(in);
    }
    {
        Input in;
        in.name = "VeryLongAttachmentNames";
        in.files = {{letters(1000) + ".bin", "long"}, {letters(200, 5) + "\xc3\xa9.txt", "accent"}};
        add(in);
    }
    {
        Input in;
        in.name = "MessageFileWithNulByte";
        in.bodyFromFile = true;
        // The explicit length 25 keeps the NUL byte, which a C string would end at: 6 + 1 + 5 + 2
        // for the first line and 9 + 2 for the second; bodyWant shows that byte as a tilde.
        in.body = std::string("before\0after\r\nlast line\r\n", 25);
        in.bodyWant = "before~after\r\nlast line\r\n";
        in.files = {{"a.txt", "a"}};
        add(in);
    }
    return v;
}

// Prints a parameter as its name alone, so a failure report does not dump every field, such as a
// megabyte of attachment.
void PrintTo(const Input& in, std::ostream* os) { *os << in.name; }

class Conformance : public WireTest, public ::testing::WithParamInterface<Input> {
protected:
    // the message data as a server stores it: without the end-of-data line
    // and with the transparency dots removed
    static std::string stored(const std::string& data)
    {
        // Expects the captured data to end in the three octets ".\r\n"; a line break is put in
        // front so that a dot at the very start is found by the same search for "\r\n..", and
        // substr(2) takes it away again.
        std::string text = "\r\n" + data.substr(0, data.size() - 3);
        // Stepping three past each hit keeps a second dot: "\r\n...x" becomes "\r\n..x" and the
        // search goes on after it.
        for (size_t p = 0; (p = text.find("\r\n..", p)) != std::string::npos; p += 3)
            text.erase(p + 2, 1);
        return text.substr(2);
    }

    // The judge's verdict on a message against the expected items.
    std::string judge(const std::string& message, const std::string& expected)
    {
        // Writes both files to the test directory, runs the checker on them and returns everything
        // it printed, stderr included by 2>&1; the test takes exactly "OK\n" as a pass.
        std::string messagePath = dir.file("judged.eml");
        std::string expectedPath = dir.file("expected.txt");
        writeFile(messagePath, message);
        writeFile(expectedPath, expected);
        std::string cmd = "python3 " + std::string(ZEM_SOURCE_DIR) + "/tests/tools/check_message.py " + messagePath +
                          " " + expectedPath + " 2>&1";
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

TEST_P(Conformance, EveryReaderGetsTheInputsBack)
{
    const Input& in = GetParam();
    // The charset every expected line names when the case sets none.
    const std::string charset = in.charset.empty() ? "utf-8" : in.charset;
    zem::timing.recipientSeparator = static_cast<uint8_t>(in.separator);
    if (in.maxLineLength != 0)
        zemIntegerParam(0, ZEM_MAX_LINE_LENGTH, in.maxLineLength);
    zemIntegerParam(0, ZEM_MESSAGE_FORMAT, in.format);
    zemIntegerParam(0, ZEM_IMAGE_CONTENT_TYPES, in.images ? 1 : 0);
    // Content type and transfer encoding are set to empty on every case, while the other strings
    // below are only set when the case has them.
    zemStringParam(0, ZEM_CONTENT_TYPE, "");
    zemStringParam(0, ZEM_TRANSFER_ENCODING, "");
    if (!in.charset.empty())
        zemStringParam(0, ZEM_CHARSET, in.charset.c_str());
    if (!in.alternative.empty())
        zemStringParam(0, ZEM_ALTERNATE_TEXT, in.alternative.c_str());
    if (!in.extraHeaders.empty())
        zemStringParam(0, ZEM_EXTRA_HEADERS, in.extraHeaders.c_str());

    // Each line of the expected file is a kind, a name or type, a charset and hex fields, in the
    // form the checker reads.
    std::string expected = "header Subject " + charset + " " + hex(in.subject) + "\n";
    std::string list;
    for (size_t i = 0; i < in.files.size(); ++i) {
        // The same name expression is repeated where the expected file lines are built, so both
        // must stay in step.
        std::string path = dir.file("file" + std::to_string(i) + (in.images ? (i == 0 ? ".gif" : ".jpg") : ".bin"));
        writeFile(path, in.files[i].content);
        // The attachment list is comma-separated "path|shown" pairs.
        list += (list.empty() ? "" : ",") + path + "|" + in.files[i].shown;
    }
    std::string body = in.body;
    if (in.bodyFromFile) {
        std::string path = dir.file("body.txt");
        writeFile(path, in.body);
        // A body of "@" and a path makes the library read the message text from that file.
        body = "@" + path;
    }
    std::string text = in.bodyWant.empty() ? in.body : in.bodyWant;
    // a message of one part ends, as designed, with an empty line before
    // the end of data
    if (in.format == 0 && in.files.empty())
        text += "\r\n";
    for (const auto& h : in.headersWant)
        expected += "header " + h.first + " utf-8 " + hex(h.second) + "\n";
    std::string fromName = in.from.substr(0, in.from.find(" <"));
    if (fromName.size() >= 2 && fromName.front() == '"' && fromName.back() == '"')
        fromName = fromName.substr(1, fromName.size() - 2);
    expected += "address From " + charset + " " + hex(fromName) + " " + hex("joe@example.com") + "\n";
    for (const auto& a : in.toWant)
        expected += "address To " + charset + " " + hex(a.first) + " " + hex(a.second) + "\n";
    if (!in.replyTo.empty())
        expected += "address Reply-To " + charset + " " + hex(in.replyToWant.first) + " " +
                    hex(in.replyToWant.second) + "\n";
    for (const auto& a : in.ccWant)
        expected += "address CC " + charset + " " + hex(a.first) + " " + hex(a.second) + "\n";
    if (!in.alternative.empty())
        expected += "text text/plain " + charset + " " + hex(in.alternative) + "\n";
    const char* types[] = {"text/plain", "text/plain", "text/html", "text/enriched", "text/plain",
                           "text/plain", "text/plain", "text/plain", "text/plain", "text/plain"};
    // Format 4 is always expected as iso-8859-1, whatever charset the case set.
    expected += std::string("text ") + types[in.format] + " " + (in.format == 4 ? "iso-8859-1" : charset) + " " +
                hex(text) + "\n";
    for (size_t i = 0; i < in.files.size(); ++i) {
        std::string shown = in.files[i].shown;
        // Bytes below 32 become blanks, so "tab\tand\x01control.txt" is expected as "tab and
        // control.txt".
        for (char& c : shown)
            if (static_cast<unsigned char>(c) < 32)
                c = ' ';
        expected += "file " + in.files[i].type + " " + charset + " " + hex(shown) + " " +
                    dir.file("file" + std::to_string(i) + (in.images ? (i == 0 ? ".gif" : ".jpg") : ".bin")) + "\n";
    }

    greet().expect("MAIL FROM:<joe@example.com>").send("250 ok\r\n");
    // One RCPT is expected for every To and CC address, matched by pattern since the script does
    // not fix their order.
    for (size_t i = 0; i < in.toWant.size() + in.ccWant.size(); ++i)
        srv.expectRegex("RCPT TO:<[^<>]+>").send("250 ok\r\n");
    // Captures the data up to the lone dot line as the block that stored() later takes apart.
    srv.expect("DATA").send("354 go ahead\r\n").expectUntilLine(".").send("250 queued\r\n");
    srv.start();
    ASSERT_EQ(connect(in.from.c_str()), 0);
    // Reply-To is set after connect() and just before the send.
    if (!in.replyTo.empty())
        zemStringParam(0, ZEM_REPLY_TO, in.replyTo.c_str());
    ASSERT_EQ(zemSendEmail(0, in.to.c_str(), in.cc.empty() ? nullptr : in.cc.c_str(), nullptr, in.subject.c_str(),
                           body.c_str(), list.empty() ? nullptr : list.c_str()),
              0);
    // The session is abandoned without QUIT, which the script does not expect.
    zemAbort(0);
    ASSERT_TRUE(srv.wait(30000ms)) << srv.report();
    // The first block captured on the first connection is the message.
    std::string message = stored(srv.blocks(0)[0]);
    // the Message-ID's domain is the address's, never a display name's
    EXPECT_TRUE(std::regex_search(message, std::regex("^Message-ID: <[^@>]+@example\\.com>\r\n"))) << message.substr(0, 200);
    EXPECT_EQ(judge(message, expected), "OK\n") << expected;
}

INSTANTIATE_TEST_SUITE_P(Table, Conformance, ::testing::ValuesIn(inputs()),
                         [](const ::testing::TestParamInfo<Input>& info) { return info.param.name; });

// Plain wire-level tests of message composition and session setup.
struct Compose : WireTest {};

// A directory or a FIFO as attachment fails at once with -35, without
// waiting for a writer.
TEST_F(Compose, OnlyRegularFilesAreAttached)
{
    // Opening a FIFO for reading blocks until a writer appears, so the elapsed time below tells
    // whether the library opened it.
    std::string fifo = dir.file("pipe");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::string directory = dir.file("folder");
    ASSERT_EQ(mkdir(directory.c_str(), 0700), 0);
    // One scripted session per path; each reads until the client closes, since the message is
    // never finished.
    for (int i = 0; i < 2; ++i) {
        greet().expect("MAIL FROM:<joe@example.com>").send("250 ok\r\n");
        srv.expect("RCPT TO:<ann@example.org>").send("250 ok\r\n");
        srv.expect("DATA").send("354 go ahead\r\n").readUntilClose();
    }
    srv.start();
    for (const std::string& path : {fifo, directory}) {
        ASSERT_EQ(connect(), 0);
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(zemSendEmail(0, "<ann@example.org>", nullptr, nullptr, "S", "x", path.c_str()), ZEM_CANNOT_OPEN_FILE)
            << path;
        EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
        zemAbort(0);
    }
    EXPECT_TRUE(srv.wait()) << srv.report();
}

// Boundaries are fresh for every message, and the two of one message
// differ from their first characters on.
TEST_F(Compose, BoundariesAreFreshAndNeverPrefixesOfEachOther)
{
    // Captures each boundary parameter's value; an HTML message with alternative text must carry
    // exactly two of them.
    std::regex boundary("boundary=\"([^\"]+)\"");
    std::vector<std::string> seen;
    for (int i = 0; i < 3; ++i) {
        greet().expect("MAIL FROM:<joe@example.com>").send("250 ok\r\n");
        srv.expect("RCPT TO:<ann@example.org>").send("250 ok\r\n");
        srv.expect("DATA").send("354 go ahead\r\n").expectUntilLine(".").send("250 queued\r\n");
    }
    srv.start();
    zemIntegerParam(0, ZEM_MESSAGE_FORMAT, 2);
    zemStringParam(0, ZEM_ALTERNATE_TEXT, "alt");
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(connect(), 0);
        ASSERT_EQ(zemSendEmail(0, "<ann@example.org>", nullptr, nullptr, "S", "<p>x</p>", nullptr), 0);
        zemAbort(0);
    }
    ASSERT_TRUE(srv.wait()) << srv.report();
    for (int i = 0; i < 3; ++i) {
        std::string data = srv.blocks(static_cast<size_t>(i))[0];
        std::vector<std::string> mine;
        for (auto it = std::sregex_iterator(data.begin(), data.end(), boundary); it != std::sregex_iterator(); ++it)
            mine.push_back((*it)[1]);
        ASSERT_EQ(mine.size(), 2u) << data;
        // The first three characters differ, and neither value begins with the other, since find
        // returning 0 would mean a prefix.
        EXPECT_NE(mine[0].substr(0, 3), mine[1].substr(0, 3));
        EXPECT_NE(mine[0].find(mine[1]), 0u);
        EXPECT_NE(mine[1].find(mine[0]), 0u);
        for (const auto& b : mine) {
            // Each boundary is compared with those of every earlier message as well.
            for (const auto& old : seen)
                EXPECT_NE(b, old) << "a boundary of an earlier message";
            seen.push_back(b);
        }
    }
}

// Without a user name the session does not authenticate, even when the
// server offers AUTH.
TEST_F(Compose, NoAuthenticationWithoutAUserName)
{
    // The greeting advertises AUTH and the script goes straight to QUIT, so any AUTH command
    // breaks the script.
    srv.accept()
        .send("220 ready\r\n")
        .expect("EHLO example.com")
        .send("250-hello\r\n250 AUTH LOGIN PLAIN CRAM-MD5\r\n")
        .expect("QUIT")
        .send("221 bye\r\n");
    srv.start();
    // EHLO is switched on so that the AUTH line is actually sent to the client.
    zemIntegerParam(0, ZEM_USE_EHLO, 1);
    EXPECT_EQ(connect(), 0);
    // Closing sends the QUIT the script waits for.
    EXPECT_EQ(zemClose(0), 0);
    EXPECT_TRUE(srv.wait()) << srv.report();
}

} // namespace
