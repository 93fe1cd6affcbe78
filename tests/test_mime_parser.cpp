// Received messages decoded while they are saved: the MIME parser, the
// attachment files, the notes and the list of names. The messages of
// tests/corpus go through the real retrieval (login, RETR, line mode) from
// the scripted server; the parser's routines are also tested on their own.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "decode/attachments.h"
#include "decode/mime_parser.h"
#include "engine/transport.h"
#include "frame/text.h"
#include "smtp_fixture.h"

namespace {

using namespace zemtest;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Root of the test messages and their expected outputs under the source tree given by
// ZEM_SOURCE_DIR; every corpus name below is relative to it.
const std::string kCorpus = std::string(ZEM_SOURCE_DIR) + "/tests/corpus/";

// Reads one corpus file whole; a name may carry a subdirectory, as "files/report.pdf" does through
// original().
std::string corpus(const std::string& name) { return readFile(kCorpus + name); }

// Replaces every occurrence and resumes the search just past the inserted text, so a replacement
// that itself contains from is never scanned again. For example, replacing "@ATTACH@" with
// "/t/att" in "a @ATTACH@ b @ATTACH@" gives "a /t/att b /t/att".
std::string replaceAll(std::string text, const std::string& from, const std::string& to)
{
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// The message as a POP3 server sends it after "+OK": dot-stuffed, then the end line.
std::string onTheWire(const std::string& message)
{
    std::string out;
    size_t start = 0;
    // Walks the message line by line, each line taken with its '\n'; a last line without one runs
    // to the end of the message.
    while (start < message.size()) {
        size_t end = message.find('\n', start);
        end = end == std::string::npos ? message.size() : end + 1;
        // Dot-stuffing: a line that starts with '.' gets one more, so ".x\r\n" travels as
        // "..x\r\n" and cannot be taken for the end line.
        if (message[start] == '.')
            out += '.';
        out.append(message, start, end - start);
        start = end;
    }
    // The lone "." line that ends a multi-line POP3 answer, appended directly after whatever the
    // message's last line ended with.
    return out + ".\r\n";
}

// Splits bytes into consecutive pieces of size bytes, the last one shorter: 10 bytes with size 4
// give pieces of 4, 4 and 2. serve calls it only with a nonzero size, since the loop advances by
// size.
std::vector<std::string> chunks(const std::string& bytes, size_t size)
{
    std::vector<std::string> out;
    for (size_t i = 0; i < bytes.size(); i += size)
        out.push_back(bytes.substr(i, size));
    return out;
}

// Every entry below root, as paths relative to it ("att/report.pdf"), links
// not followed.
std::set<std::string> tree(const std::string& root)
{
    // Errors go to ec instead of being thrown, so a missing root gives an empty set. Paths
    // relative to root make the sets comparable however deep the test directory lies.
    std::set<std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator();
         it.increment(ec))
        out.insert(it->path().lexically_relative(root).string());
    return out;
}

// Fixture for retrievals through the scripted server: WireTest supplies dir, srv and ch(), and
// this adds an attachment directory and helpers that build the server's script. The script is
// written in full before srv.start(), in the order the client will speak.
struct Retrieval : WireTest {
    // Built in the member initialiser, after the WireTest base and its dir exist.
    std::string attachDir = dir.file("att");

    Retrieval()
    {
        zem::timing.pop3ReplyWait = 300;
        mkdir(attachDir.c_str(), 0755);
    }
    // Scripts one session's start: the greeting, then the USER and PASS exchange that connect()
    // performs with these credentials. Each call adds a new accept, so calling it twice scripts
    // two sessions, as the cut-off test does.
    ScriptServer& login()
    {
        return srv.accept().send("+OK ready\r\n").expect("USER joe").send("+OK\r\n").expect("PASS secret").send(
            "+OK logged in\r\n");
    }
    // Always channel 0; the tests expect 0 when the login went through.
    int32_t connect(int channel = 0) { return zemPop3Connect(channel, "127.0.0.1", "joe", "secret"); }
    // one RETR with its answer, all at once or in pieces of the given size
    ScriptServer& serve(int n, const std::string& message, size_t piece = 0)
    {
        // Expectations queue in order, so messages must be served in the order the test retrieves
        // them.
        srv.expect("RETR " + std::to_string(n));
        std::string answer = "+OK message follows\r\n" + onTheWire(message);
        if (piece == 0)
            return srv.send(answer);
        // Splitting the answer, status line included, lets a line, a header or the end line
        // straddle two reads; piece 1 sends it byte by byte.
        return srv.sendPieces(chunks(answer, piece), 1ms);
    }
    // Saves message n of channel 0 as name in the test directory, with attachments going to
    // attach; the tests expect 0 on success or an error code such as ZEM_TIMEOUT.
    int32_t retrieve(int n, const std::string& name, const std::string& attach)
    {
        return zemGetEmailFile(0, n, name.c_str(), dir.path().c_str(), attach.c_str());
    }
    std::string saved(const std::string& name) { return readFile(dir.file(name)); }
    // The channel's list of saved attachment names, joined by the separator parameter; the tests
    // that run several retrievals show it starting afresh each time.
    std::string list() { return ch()->retrieval.savedAttachments; }
};

// ---- the corpus through the wire ---------------------------------------------

struct CorpusCase {
    const char* message;         // tests/corpus/<message>.eml, saved as <message>.saved
    // Value given to ZEM_DECODE_ATTACHMENTS before this message; the parameter stays set until
    // changed, so each case sets its own.
    int decodeAttachments;
    size_t piece;                // 0: sent at once, else in pieces of this many bytes
    std::vector<std::pair<std::string, std::string>> files;   // saved name, its bytes
    // The expected saved-names list, comma separated, or empty when nothing is saved; its comma
    // count also gives the expected attachmentsSaved.
    const char* list;
};

// The original bytes of an attachment, kept in tests/corpus/files, to compare with what the
// decoder wrote.
std::string original(const char* name) { return corpus(std::string("files/") + name); }

// the message/rfc822 part of rfc822.eml, saved whole: the lines between its
// part headers and the closing delimiter, with CR LF
std::string rfc822Inner()
{
    // Turned to CR LF line ends first, as the message is before serving, so the offsets match what
    // went over the wire.
    std::string all = crlf(corpus("rfc822.eml"));
    size_t from = all.find("Content-Type: message/rfc822\r\n\r\n");
    size_t to = all.find("\r\n--fwd-boundary--");
    // 32 skips the Content-Type line and the blank line after it: "Content-Type: message/rfc822"
    // has 28 characters and the two CR LF add 4. to points at the CR LF before the closing
    // delimiter, so the inner message ends without its last line end.
    return all.substr(from + 32, to - from - 32);
}

TEST_F(Retrieval, CorpusMessagesAreSavedWithTheirAttachments)
{
    // Each case is served as message i + 1 in one session, some in pieces, and checked for the
    // saved text, each expected file in its own directory and nothing else there, the names list
    // through both the channel and zemDebug, the counts, and closed file handles.
    const std::vector<CorpusCase> cases = {
        {"plain", 0, 0, {}, ""},
        {"mixed_pdf", 0, 61, {{"report.pdf", original("report.pdf")}}, "report.pdf"},
        {"alternative", 0, 1, {{"notes.txt", original("notes.txt")}}, "notes.txt"},
        {"quoted", 0, 1, {}, ""},
        {"inline",
         0,
         0,
         {{"dot.png", original("dot.png")}, {"shown.txt", "Shown and saved."}},
         "dot.png,shown.txt"},
        {"rfc822", 0, 0, {{"noname.eml", rfc822Inner()}}, "noname.eml"},
        {"names",
         0,
         5,
         {{"caf\xc3\xa9.txt", original("cafe.txt")},
          {"R\xc3\xa9sum\xc3\xa9.txt", "R\xe9sum\xe9 of the work, soft-broken line."},
          {"figures.csv", "a;b;c\r\n1;2;3"},
          {"long name with spaces.dat", original("long.dat")}},
         "caf\xc3\xa9.txt,R\xc3\xa9sum\xc3\xa9.txt,figures.csv,long name with spaces.dat"},
        {"same_name", 0, 0, {{"data.bin", original("data1.bin")}, {"data-2.bin", original("data2.bin")}},
         "data.bin,data-2.bin"},
        {"unnamed_part", 1, 0, {{"noname", original("scan.bin")}}, "noname"},
        {"unnamed", 1, 0, {{"noname", original("scan.bin")}}, "noname"},
    };
    // The whole session is scripted before the server starts: login, one RETR per case in order,
    // then a close.
    login();
    for (size_t i = 0; i < cases.size(); ++i)
        serve(static_cast<int>(i + 1), crlf(corpus(std::string(cases[i].message) + ".eml")), cases[i].piece);
    srv.expectClose();
    srv.start();
    ASSERT_EQ(connect(), 0);
    for (size_t i = 0; i < cases.size(); ++i) {
        const CorpusCase& c = cases[i];
        SCOPED_TRACE(c.message);
        // A fresh directory per case keeps tree() to this message's files and keeps names from
        // meeting files of earlier cases.
        std::string attach = dir.file(std::string("att-") + c.message);
        ASSERT_EQ(mkdir(attach.c_str(), 0755), 0);
        zemIntegerParam(0, ZEM_DECODE_ATTACHMENTS, c.decodeAttachments);
        std::string name = std::string(c.message) + ".out";
        ASSERT_EQ(retrieve(static_cast<int>(i + 1), name, attach), 0);
        // The expected text carries @ATTACH@ where the notes name the attachment directory, which
        // differs on each run.
        std::string expected = replaceAll(crlf(corpus(std::string(c.message) + ".saved")), "@ATTACH@", attach);
        EXPECT_EQ(saved(name), expected) << printable(saved(name), 3000);
        std::set<std::string> names;
        for (const auto& [file, bytes] : c.files) {
            names.insert(file);
            EXPECT_EQ(readFile(attach + "/" + file), bytes) << file;
        }
        // Compared as sets: a file left over or created under another name fails here even when
        // every expected file is right.
        EXPECT_EQ(tree(attach), names);
        EXPECT_EQ(list(), c.list);
        // Larger than the 1,026 bytes of savedAttachments, so the copy can be whole.
        char debugList[1100] = "";
        zemDebug(0, ZEM_DEBUG_SAVED_FILES, debugList, sizeof debugList);
        EXPECT_STREQ(debugList, c.list);
        EXPECT_EQ(zemStatistics(0, ZEM_STAT_ATTACHMENTS), ch()->retrieval.attachmentsSaved);
        // The list has one name more than commas: "dot.png,shown.txt" gives 2, and an empty list
        // 0.
        EXPECT_EQ(ch()->retrieval.attachmentsSaved, *c.list == '\0' ? 0 : 1 + std::count(c.list, c.list + strlen(c.list), ','));
        // Both the part's file and the message file must be closed after a successful retrieval.
        EXPECT_EQ(ch()->run.fileHandle, 0);
        EXPECT_EQ(ch()->retrieval.messageFileHandle, 0);
    }
    zemAbort(0);
    EXPECT_TRUE(srv.wait()) << srv.report();
}

// Parts without a name: a non-text part is saved as "noname" whatever
// decodeAttachments says; a base64 text part is decoded into the message,
// or saved as "noname" when decodeAttachments asks for it.
TEST_F(Retrieval, UnnamedPartsNonTextSavedTextDecodedIntoTheMessage)
{
    std::string single = crlf(corpus("unnamed.eml"));
    std::string text = crlf(
        "Subject: unnamed text\nMIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=u\n\n"
        "--u\nContent-Type: text/plain; charset=us-ascii\nContent-Transfer-Encoding: base64\n\n"
        "SGVsbG8sCndvcmxkLgo=\n--u--\n");
    login();
    serve(1, single);
    // Messages 2 and 3 are the same text part; only the decodeAttachments value differs between
    // their retrievals.
    serve(2, text);
    serve(3, text);
    srv.expectClose();
    srv.start();
    ASSERT_EQ(connect(), 0);
    ASSERT_EQ(retrieve(1, "single.out", attachDir), 0);
    EXPECT_EQ(list(), "noname");
    EXPECT_EQ(readFile(attachDir + "/noname"), original("scan.bin"));
    EXPECT_EQ(saved("single.out"), replaceAll(crlf(corpus("unnamed.saved")), "@ATTACH@", attachDir));
    ASSERT_EQ(retrieve(2, "text.out", attachDir), 0);
    EXPECT_EQ(list(), "");
    // With decodeAttachments at 0 the base64 text is decoded into the saved message, the multipart
    // header, boundaries and part headers are gone, and nothing is listed.
    EXPECT_EQ(saved("text.out"), "Subject: unnamed text\r\nMIME-Version: 1.0\r\n\r\nHello,\nworld.\n");
    zemIntegerParam(0, ZEM_DECODE_ATTACHMENTS, 1);
    // A separate directory, so the expected name is plain noname rather than meeting the noname
    // the first retrieval saved in attachDir.
    std::string other = dir.file("other");
    mkdir(other.c_str(), 0755);
    ASSERT_EQ(retrieve(3, "text2.out", other), 0);
    EXPECT_EQ(list(), "noname");
    EXPECT_EQ(readFile(other + "/noname"), "Hello,\nworld.\n");
    zemAbort(0);
    EXPECT_TRUE(srv.wait()) << srv.report();
}

// An unnamed single-part message is "noname" whatever the retrieval before
// it left behind: a file name, an inline mark, an alternate boundary.
TEST_F(Retrieval, EveryRetrievalStartsWithoutTheLastMessagesPartState)
{
    // Stops inside a nested part's headers: two multipart levels opened, a message/rfc822 type, an
    // inline disposition and a file name all set, and no closing boundary.
    std::string leftovers = crlf(
        "MIME-Version: 1.0\n"
        "Content-Type: multipart/mixed; boundary=\"m\"\n"
        "\n"
        "--m\n"
        "Content-Type: multipart/alternative; boundary=\"alt\"\n"
        "\n"
        "--alt\n"
        "Content-Type: message/rfc822\n"
        "Content-Disposition: inline\n"
        "Content-Type: text/plain; name=\"left-over.txt\"\n");   // cut off: no end of parts
    std::string unnamed = crlf(corpus("unnamed.eml"));
    login();
    serve(1, leftovers);
    serve(2, unnamed);
    srv.expectClose();
    srv.start();
    ASSERT_EQ(connect(), 0);
    zemIntegerParam(0, ZEM_DECODE_ATTACHMENTS, 1);
    ASSERT_EQ(retrieve(1, "first.out", attachDir), 0);
    EXPECT_EQ(ch()->retrieval.attachmentsSaved, 1) << "the file still open at the end is finished";
    // Two multipart levels are still open when the data ends; the second retrieval must not
    // inherit them.
    EXPECT_EQ(ch()->retrieval.mime.depth, 2);
    ASSERT_EQ(retrieve(2, "second.out", attachDir), 0);
    EXPECT_EQ(list(), "noname");
    EXPECT_EQ(readFile(attachDir + "/noname"), original("scan.bin"));
    EXPECT_EQ(saved("second.out"), replaceAll(crlf(corpus("unnamed.saved")), "@ATTACH@", attachDir));
    zemAbort(0);
    EXPECT_TRUE(srv.wait()) << srv.report();
}

TEST_F(Retrieval, NumberedFilesCountAcrossRetrievalsAndTheSeparatorIsAParameter)
{
    std::string message = crlf(corpus("same_name.eml"));
    login();
    serve(1, message);
    serve(2, message);
    srv.expectClose();
    srv.start();
    ASSERT_EQ(connect(), 0);
    // With numbering on, each saved name gets the serial as a prefix, so the two same-named parts
    // need no "-2" suffix.
    zemIntegerParam(0, ZEM_NUMBER_SAVED_FILES, 1);
    ASSERT_EQ(retrieve(1, "one.out", attachDir), 0);
    EXPECT_EQ(list(), "1-data.bin,2-data.bin");
    // The separator changes only how the next list is joined; the files on disk are named the same
    // way.
    zemIntegerParam(0, ZEM_ATTACHMENT_SEPARATOR, ';');
    // the directory with its separator gives the same paths
    ASSERT_EQ(retrieve(2, "two.out", attachDir + "/"), 0);
    // The serial goes on from 2 across retrievals while the list starts afresh.
    EXPECT_EQ(list(), "3-data.bin;4-data.bin");
    // attachmentsSaved counts this retrieval's files; attachmentSerial has reached 4, one per file
    // opened in the two retrievals.
    EXPECT_EQ(ch()->retrieval.attachmentsSaved, 2);
    EXPECT_EQ(ch()->retrieval.attachmentSerial, 4);
    EXPECT_EQ(tree(attachDir), (std::set<std::string>{"1-data.bin", "2-data.bin", "3-data.bin", "4-data.bin"}));
    for (const char* n : {"1-data.bin", "3-data.bin"})
        EXPECT_EQ(readFile(attachDir + "/" + n), original("data1.bin")) << n;
    for (const char* n : {"2-data.bin", "4-data.bin"})
        EXPECT_EQ(readFile(attachDir + "/" + n), original("data2.bin")) << n;
    // Each saved part is replaced in the message by one note line naming its full path.
    auto note = [&](const char* name) { return "[Attachment saved to \"" + attachDir + "/" + name + "\"]\r\n"; };
    std::string head = crlf("From: Max <max@example.com>\nTo: Ned <ned@example.com>\n"
                            "Subject: two files, one name\nMIME-Version: 1.0\n\n");
    // The multipart Content-Type header is absent from the saved header block; the notes follow
    // its blank line.
    EXPECT_EQ(saved("one.out"), head + note("1-data.bin") + note("2-data.bin"));
    EXPECT_EQ(saved("two.out"), head + note("3-data.bin") + note("4-data.bin"));
    zemAbort(0);
    EXPECT_TRUE(srv.wait()) << srv.report();
}

TEST_F(Retrieval, OmittedNotesStayInTheLog)
{
    openLog();
    login();
    serve(1, crlf(corpus("mixed_pdf.eml")));
    srv.expectClose();
    srv.start();
    ASSERT_EQ(connect(), 0);
    // Notes are left out of the saved message but, as checked below, still written to the log.
    zemIntegerParam(0, ZEM_OMIT_SAVED_NOTES, 1);
    ASSERT_EQ(retrieve(1, "msg.out", attachDir), 0);
    std::string note = "[Attachment saved to \"" + attachDir + "/report.pdf\"]\r\n";
    std::string expected = replaceAll(crlf(corpus("mixed_pdf.saved")), "@ATTACH@", attachDir);
    // Removing the note from the usual expected text gives exactly the output: nothing else
    // differs.
    EXPECT_EQ(saved("msg.out"), replaceAll(expected, note, ""));
    EXPECT_NE(log().find(note), std::string::npos);
    EXPECT_EQ(readFile(attachDir + "/report.pdf"), original("report.pdf"));
    EXPECT_EQ(list(), "report.pdf");
    // the encoded lines, with their line ends, went to the decoder
    std::string message = crlf(corpus("mixed_pdf.eml"));
    // from is just past the blank line that ends the attachment's part headers, to is the start of
    // the closing delimiter, so the span is the encoded lines with their CR LF.
    size_t from = message.find("\r\n\r\n", message.find("filename=")) + 4;
    size_t to = message.find("------=_Part_1234_5678.1717509791--");
    // ZEM_STAT_ATTACH_READ counts those bytes, line ends included.
    EXPECT_EQ(zemStatistics(0, ZEM_STAT_ATTACH_READ), static_cast<int32_t>(to - from));
    zemAbort(0);
    EXPECT_TRUE(srv.wait()) << srv.report();
}

TEST_F(Retrieval, MissingAttachmentDirectorySavesNothingAndKeepsTheEncodedLines)
{
    openLog();
    std::string message = crlf(corpus("mixed_pdf.eml"));
    login();
    serve(1, message);
    srv.expectClose();
    srv.start();
    ASSERT_EQ(connect(), 0);
    // Three levels that do not exist; the retrieval must not create any of them.
    std::string missing = dir.file("no/such/dir");
    ASSERT_EQ(retrieve(1, "msg.out", missing), 0);
    size_t from = message.find("\r\n\r\n", message.find("filename=")) + 4;
    size_t to = message.find("------=_Part_1234_5678.1717509791--");
    // Where the note would stand, the saved message keeps the part's encoded lines unchanged.
    std::string expected = replaceAll(crlf(corpus("mixed_pdf.saved")), "[Attachment saved to \"@ATTACH@/report.pdf\"]\r\n",
                                      message.substr(from, to - from));
    EXPECT_EQ(saved("msg.out"), expected);
    EXPECT_EQ(ch()->retrieval.attachmentsSaved, 0);
    EXPECT_EQ(list(), "");
    // The failed open is logged with the full path it tried.
    EXPECT_NE(log().find("[Cannot open '" + missing + "/report.pdf']\r\n"), std::string::npos);
    EXPECT_FALSE(fs::exists(dir.file("no")));
    zemAbort(0);
    EXPECT_TRUE(srv.wait()) << srv.report();
}

// The parser's log lines for a small message, in order.
TEST_F(Retrieval, ParserLogLines)
{
    openLog();
    // Covers an encoded-word Subject, a preamble, a first boundary written as --B1 while the
    // header declares b1, a nested alternative whose closing line never comes, a quoted-printable
    // inline part, and a base64 part whose name is an encoded word.
    std::string message = crlf(
        "Subject: =?iso-8859-1?q?r=E9sum=E9?=\n"
        "MIME-Version: 1.0\n"
        "Content-Type: multipart/mixed; boundary=\"b1\"\n"
        "\n"
        "preamble\n"
        "--B1\n"
        "Content-Type: multipart/alternative; boundary=\"b2\"\n"
        "\n"
        "--b2\n"
        "Content-Transfer-Encoding: quoted-printable\n"
        "Content-Disposition: inline\n"
        "\n"
        "caf=E9\n"
        "--b1\n"
        "Content-Type: text/plain; name=\"=?iso-8859-1?q?n=E9.txt?=\"\n"
        "Content-Transfer-Encoding: base64\n"
        "\n"
        "aGk=\n"
        "--b1--\n");
    login();
    serve(1, message);
    srv.expectClose();
    srv.start();
    ASSERT_EQ(connect(), 0);
    ASSERT_EQ(retrieve(1, "msg.out", attachDir), 0);
    std::vector<std::string> lines;
    // Handle numbers differ between runs; any nonzero one becomes H so the lines compare exactly.
    std::string text = std::regex_replace(log(), std::regex("FileHandle=[1-9][0-9]*"), "FileHandle=H");
    // Only complete lines that begin with '[' are taken; a last line without CR LF is skipped.
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find("\r\n", at);
        if (end == std::string::npos)
            break;
        if (text[at] == '[')
            lines.push_back(text.substr(at, end - at));
        at = end + 2;
    }
    // The --B1 line counts as a boundary of b1. AttachDir, Filename and Creating appear only for
    // the named base64 part, and its note and CLOSE come after the closing boundary.
    std::vector<std::string> expected = {
        "[MIME version found]",
        "[MIME boundary defined 4 (--b1)]",
        "[Boundary line found]",
        "[MIME boundary defined 4 (--b2)]",
        "[Boundary line found]",
        "[Encoding is QUOTED]",
        "[Boundary line found]",
        "[Encoding is BASE64]",
        "[AttachDir = '" + attachDir + "']",
        "[Filename = 'n\xc3\xa9.txt']",
        "[Creating '" + attachDir + "/n\xc3\xa9.txt']",
        "[Boundary line found]",
        "[Attachment saved to \"" + attachDir + "/n\xc3\xa9.txt\"]",
        "[CLOSE]",
    };
    EXPECT_EQ(lines, expected);
    // the Subject's word in UTF-8, the body's text as its part has it
    EXPECT_EQ(saved("msg.out"), "Subject: r\xc3\xa9sum\xc3\xa9\r\nMIME-Version: 1.0\r\n\r\ncaf\xe9\r\n[Attachment saved to \"" +
                                    attachDir + "/n\xc3\xa9.txt\"]\r\n");
    EXPECT_EQ(readFile(attachDir + "/n\xc3\xa9.txt"), "hi");
    zemAbort(0);
    EXPECT_TRUE(srv.wait()) << srv.report();
}

// A plain message without MIME headers is copied past its header block.
TEST_F(Retrieval, PlainMessageLogsNotDoingMime)
{
    openLog();
    std::string message = crlf(corpus("plain.eml"));
    login();
    serve(1, message, 1);
    srv.expectClose();
    srv.start();
    ASSERT_EQ(connect(), 0);
    ASSERT_EQ(retrieve(1, "msg.out", attachDir), 0);
    // With no MIME headers the whole message, headers and body, is saved byte for byte, even when
    // it arrives one byte at a time.
    EXPECT_EQ(saved("msg.out"), message);
    std::string text = log();
    EXPECT_NE(text.find("[Not doing MIME]\r\n"), std::string::npos);
    EXPECT_EQ(text.find("[MIME"), std::string::npos);
    EXPECT_EQ(text.find("[Boundary"), std::string::npos);
    EXPECT_EQ(ch()->retrieval.decodeState, 0);
    zemAbort(0);
    EXPECT_TRUE(srv.wait()) << srv.report();
}

// ---- received names can reach nothing outside the attachment directory --------

TEST_F(Retrieval, HostileNamesStayInsideTheAttachmentDirectory)
{
    // header is the part's one naming header line, placed before a base64 body the test expects as
    // "hello"; file "*long" stands for the shortened name computed in the loop.
    struct Case {
        std::string header;
        std::string file;   // the file created in the attachment directory; empty: none
    };
    // 296 characters plus ".pdf" cannot fit in a 128-character path, so the name is cut before its
    // extension.
    std::string longName(296, 'n');
    const std::vector<Case> cases = {
        {"Content-Type: text/plain; name=\"../../etc/x\"", "x"},
        {"Content-Type: text/plain; name=\"..\\..\\x\"", "x"},
        {"Content-Disposition: attachment; filename=\"C:\\x\"", "x"},
        {"Content-Type: text/plain; name=/etc/passwd", "passwd"},
        {"Content-Type: text/plain; name=\"a/../../b\"", "b"},
        {"Content-Disposition: attachment; filename=\"dir:x.txt\"", "x.txt"},
        {std::string("Content-Type: text/plain; name=ev\0il.txt", 40), "ev"},
        {"Content-Type: text/plain; name=\"bad\rname.txt\"", "noname"},
        {"Content-Type: text/plain; name=\"tab\there.txt\"", "noname"},
        {"Content-Type: text/plain; name=\"..\"", "noname"},
        {"Content-Type: text/plain; name=\"sub/\"", "noname"},
        {"Content-Type: text/plain; name=\"=?iso-8859-1?q?=2E=2E=2Fx?=\"", "x"},
        {"Content-Type: text/plain; name=\"=?iso-8859-1?b?Li4veA==?=\"", "x"},
        {"Content-Type: text/plain; name=\"=?iso-8859-1?q?=2E=2E?=\"", "noname"},
        {"Content-Type: text/plain; name=\"=?iso-8859-1?q?a=00b?=\"", "a"},
        {"Content-Type: text/plain; name=\"" + longName + ".pdf\"", "*long"},
        {"Content-Type: text/plain; name=\"link.txt\"", ""},
    };
    // Every message has one multipart/mixed part with the case's header and the same base64 body.
    auto message = [](const std::string& header) {
        return "From: x@example.com\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"h\"\r\n\r\n"
               "--h\r\n" +
               header + "\r\nContent-Transfer-Encoding: base64\r\n\r\naGVsbG8=\r\n--h--\r\n";
    };
    login();
    for (size_t i = 0; i < cases.size(); ++i)
        serve(static_cast<int>(i + 1), message(cases[i].header));
    srv.expectClose();
    srv.start();
    ASSERT_EQ(connect(), 0);
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(printable(c.header));
        // Each case gets root/att as its attachment directory and an outside.txt beside it, so any
        // escape from att shows in tree(root).
        std::string root = dir.file("case" + std::to_string(i));
        std::string attach = root + "/att";
        ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
        ASSERT_EQ(mkdir(attach.c_str(), 0755), 0);
        writeFile(root + "/outside.txt", "keep me");
        // a link planted in the attachment directory, pointing out of it
        ASSERT_EQ(symlink("../outside.txt", (attach + "/link.txt").c_str()), 0);
        // The saved message goes to root, which is why msg.out is in the expected tree.
        ASSERT_EQ(zemGetEmailFile(0, static_cast<int>(i + 1), "msg.out", root.c_str(), attach.c_str()), 0);
        std::string file = c.file;
        if (file == "*long") {
            // cut before the extension so that the path holds 128 characters
            file = std::string(128 - attach.size() - 1 - 4, 'n') + ".pdf";
            EXPECT_EQ(attach.size() + 1 + file.size(), 128u);
        }
        // For the link.txt case nothing is added: the part is not written through the planted
        // link, and the link and outside.txt stay as they were.
        std::set<std::string> expected = {"msg.out", "outside.txt", "att", "att/link.txt"};
        if (!file.empty())
            expected.insert("att/" + file);
        EXPECT_EQ(tree(root), expected);
        EXPECT_EQ(readFile(root + "/outside.txt"), "keep me");
        EXPECT_TRUE(fs::is_symlink(attach + "/link.txt"));
        if (!file.empty()) {
            EXPECT_EQ(readFile(attach + "/" + file), "hello");
            EXPECT_EQ(list(), file);
            EXPECT_EQ(ch()->retrieval.attachmentsSaved, 1);
        } else {
            // the part has no file: its lines stay in the message
            EXPECT_EQ(list(), "");
            EXPECT_EQ(ch()->retrieval.attachmentsSaved, 0);
            EXPECT_NE(readFile(root + "/msg.out").find("aGVsbG8=\r\n"), std::string::npos);
        }
    }
    // No case may create anything beside the case directories, as an etc directory under the test
    // directory would be.
    EXPECT_FALSE(fs::exists(dir.file("etc")));
    zemAbort(0);
    EXPECT_TRUE(srv.wait()) << srv.report();
}

// ---- files open when something else arrives ------------------------------------

TEST_F(Retrieval, APartOpensOneFileWhateverItsHeadersName)
{
    // The top-level disposition comes before the multipart Content-Type, and the one part then
    // names three files in its headers.
    std::string message = crlf(
        "From: x@example.com\n"
        "MIME-Version: 1.0\n"
        "Content-Disposition: attachment; filename=\"early.txt\"\n"
        "Content-Type: multipart/mixed; boundary=\"q\"\n"
        "\n"
        "--q\n"
        "Content-Type: text/plain; name=\"first.txt\"\n"
        "Content-Disposition: attachment; filename=\"disposition.txt\"\n"
        "Content-Type: text/plain; name=\"second.txt\"\n"
        "\n"
        "body\n"
        "--q--\n");
    login();
    serve(1, message);
    srv.expectClose();
    srv.start();
    ASSERT_EQ(connect(), 0);
    ASSERT_EQ(retrieve(1, "msg.out", attachDir), 0);
    // a multipart message is no file of its own; the disposition's name wins
    // over the first Content-Type's, and a second Content-Type is not read
    EXPECT_EQ(list(), "disposition.txt");
    EXPECT_EQ(ch()->retrieval.attachmentsSaved, 1);
    EXPECT_EQ(tree(attachDir), std::set<std::string>{"disposition.txt"});
    EXPECT_EQ(readFile(attachDir + "/disposition.txt"), "body");
    // The top-level Content-Disposition and Content-Type lines are left out of the saved header
    // block.
    EXPECT_EQ(saved("msg.out"), "From: x@example.com\r\nMIME-Version: 1.0\r\n\r\n[Attachment saved to \"" + attachDir +
                                    "/disposition.txt\"]\r\n");
    zemAbort(0);
    EXPECT_TRUE(srv.wait()) << srv.report();
}

// A retrieval that fails in the middle of a part leaves its file open; the
// next retrieval, or zemClose, finishes it into the message it belongs to.
TEST_F(Retrieval, APartCutOffByAFailureIsFinishedLater)
{
    // The reply timeout is lowered so that the scripted 1500ms silence makes each retrieval end
    // with ZEM_TIMEOUT.
    zem::timing.replyTimeout = 400;
    std::string head = crlf(
        "MIME-Version: 1.0\n"
        "Content-Type: multipart/mixed; boundary=\"z\"\n"
        "\n"
        "--z\n"
        "Content-Type: application/octet-stream; name=\"cut.bin\"\n"
        "Content-Transfer-Encoding: base64\n"
        "\n"
        "aGVsbG8=\n");
    // Two sessions are scripted; each sends the head with no end line, stays silent, then closes.
    login().expect("RETR 1").send("+OK\r\n" + head).silence(1500ms).close();
    login().expect("RETR 2").send("+OK\r\n" + head).silence(1500ms).close();
    srv.start();
    ASSERT_EQ(connect(), 0);
    EXPECT_EQ(retrieve(1, "one.out", attachDir), ZEM_TIMEOUT);
    // The part's file and the message file are both still open after the timeout.
    EXPECT_NE(ch()->run.fileHandle, 0);
    EXPECT_NE(ch()->retrieval.messageFileHandle, 0);
    std::string note = "[Attachment saved to \"" + attachDir + "/cut.bin\"]\r\n";
    // the next retrieval finishes it into its own message first
    ASSERT_EQ(connect(), 0);
    EXPECT_EQ(retrieve(2, "two.out", attachDir), ZEM_TIMEOUT);
    // one.out is complete only now: the second retrieval finished its part and note into it before
    // starting its own.
    EXPECT_EQ(saved("one.out"), "MIME-Version: 1.0\r\n\r\n" + note);
    // zemClose finishes the part the second retrieval left open the same way.
    EXPECT_EQ(zemClose(0), 0);
    EXPECT_EQ(readFile(attachDir + "/cut.bin"), "hello") << "written from its buffer when finished";
    EXPECT_EQ(ch()->run.fileHandle, 0);
    EXPECT_EQ(ch()->retrieval.messageFileHandle, 0);
    EXPECT_EQ(saved("two.out"), "MIME-Version: 1.0\r\n\r\n" + note);
    EXPECT_EQ(list(), "cut.bin") << "the list and the count are those of the second retrieval";
    EXPECT_EQ(ch()->retrieval.attachmentsSaved, 1);
    // One file opened per retrieval, so the serial is 2.
    EXPECT_EQ(ch()->retrieval.attachmentSerial, 2);
    EXPECT_TRUE(srv.wait()) << srv.report();
}

TEST_F(Retrieval, ReleaseFinishesAPartCutOffByAFailure)
{
    zem::timing.replyTimeout = 400;
    // The text part completes before the cut, so its line is in the message before the
    // attachment's note.
    login()
        .expect("RETR 1")
        .send("+OK\r\n" + crlf("MIME-Version: 1.0\n"
                                "Content-Type: multipart/mixed; boundary=\"z\"\n"
                                "\n"
                                "--z\n"
                                "Content-Type: text/plain\n"
                                "\n"
                                "the text\n"
                                "--z\n"
                                "Content-Type: application/octet-stream; name=\"cut.bin\"\n"
                                "Content-Transfer-Encoding: base64\n"
                                "\n"
                                "aGVsbG8=\n"))
        .silence(1500ms)
        .close();
    srv.start();
    ASSERT_EQ(connect(), 0);
    EXPECT_EQ(retrieve(1, "one.out", attachDir), ZEM_TIMEOUT);
    // no zemClose: zemRelease takes the channel with its files open
    EXPECT_EQ(zemRelease(), 1);
    EXPECT_EQ(readFile(attachDir + "/cut.bin"), "hello") << "the part's buffer is written";
    EXPECT_EQ(saved("one.out"),
              "MIME-Version: 1.0\r\n\r\nthe text\r\n[Attachment saved to \"" + attachDir + "/cut.bin\"]\r\n")
        << "the message's buffer is written, with the note";
    EXPECT_TRUE(srv.wait()) << srv.report();
}

// ---- long lines ---------------------------------------------------------------

TEST_F(Retrieval, OverlongFoldedHeadersAreCutAtTheBuffer)
{
    // 1500 characters per parameter, so each joined header runs past the field buffer and is cut.
    std::string folded = std::string(1500, 'x');
    std::string message = crlf(
        "Content-Type: text/plain;\n"
        "\tfirst=\"" + folded + "\";\n"
        "\tsecond=\"" + folded + "\";\n"
        "\tthird=\"" + folded + "\"\n"
        "Subject: after the long header\n"
        "MIME-Version: 1.0\n"
        "Content-Type: multipart/mixed;\n"
        "\tdummy=\"" + folded + "\";\n"
        "\tpadding=\"" + folded + "\";\n"
        "\tboundary=\"lost\"\n"
        "\n"
        "body\n");
    login();
    // Pieces of 997 bytes put piece ends inside the long folded lines.
    serve(1, message, 997);
    srv.expectClose();
    srv.start();
    ASSERT_EQ(connect(), 0);
    ASSERT_EQ(retrieve(1, "msg.out", attachDir), 0);
    std::string out = saved("msg.out");
    size_t first = out.find("\r\n");
    ASSERT_NE(first, std::string::npos);
    EXPECT_EQ(first, static_cast<size_t>(zem::mimeFieldCap - 1)) << "cut to the field's buffer";
    EXPECT_EQ(out.substr(0, 34), "Content-Type: text/plain;\tfirst=\"x") << "joined with its blank";
    // the rest of the cut line is dropped; the lines after it are whole
    EXPECT_EQ(out.substr(first + 2), "Subject: after the long header\r\nMIME-Version: 1.0\r\n\r\nbody\r\n");
    // The multipart header with its boundary comes after the text/plain one and is neither
    // followed nor saved, so the body stays plain text.
    EXPECT_EQ(ch()->retrieval.mime.depth, 0) << "the first Content-Type counts";
    zemAbort(0);
    EXPECT_TRUE(srv.wait()) << srv.report();
}

// A header the parser does not read is written as it comes, whatever its
// length: a long References header folded over many lines stays whole.
TEST_F(Retrieval, LongHeadersThatAreNotReadStayWhole)
{
    std::string references = "References:";
    std::string joined = "References:";
    // 200 ids of about 50 characters each, one per folded line, far beyond mimeFieldCap as the
    // assertion below checks.
    for (int i = 0; i < 200; ++i) {
        std::string id = " <message-" + std::to_string(i) + "@a-rather-long-host-name.example.com>";
        references += id + "\n";
        joined += id;
    }
    // The expected text is the ids joined on one line: the fold line ends are dropped, but nothing
    // is cut.
    std::string message = crlf("From: a@example.com\n" + references + "MIME-Version: 1.0\n\nbody\n");
    login();
    // 333-byte pieces cut the folded lines across reads.
    serve(1, message, 333);
    srv.expectClose();
    srv.start();
    ASSERT_EQ(connect(), 0);
    ASSERT_EQ(retrieve(1, "msg.out", attachDir), 0);
    ASSERT_GT(joined.size(), static_cast<size_t>(zem::mimeFieldCap));
    EXPECT_EQ(saved("msg.out"), "From: a@example.com\r\n" + joined + "\r\nMIME-Version: 1.0\r\n\r\nbody\r\n");
    zemAbort(0);
    EXPECT_TRUE(srv.wait()) << srv.report();
}

// Header lines are written as they came: never decoded as the body's
// quoted-printable, whatever the encoding header before them says.
TEST_F(Retrieval, HeaderLinesAreNotDecodedAsTheBody)
{
    // The encoding header comes before MIME-Version and the body's Content-Type; by
    // quoted-printable the body "x=3Dy =" then "z" decodes to "x=y z", =3D giving '=' and the
    // trailing '=' joining the lines.
    std::string message = crlf("Content-Transfer-Encoding: quoted-printable\nX-Note: a=3Db =\nMIME-Version: 1.0\n"
                               "Content-Type: text/plain\n\nx=3Dy =\nz\n");
    login();
    serve(1, message);
    srv.expectClose();
    srv.start();
    ASSERT_EQ(connect(), 0);
    ASSERT_EQ(retrieve(1, "msg.out", attachDir), 0);
    // The body's Content-Type line is dropped from the saved headers; the others are written as
    // they came.
    EXPECT_EQ(saved("msg.out"), "Content-Transfer-Encoding: quoted-printable\r\nX-Note: a=3Db =\r\nMIME-Version: 1.0\r\n"
                                "\r\nx=y z\r\n");
    zemAbort(0);
    EXPECT_TRUE(srv.wait()) << srv.report();
}

// Nesting deeper than 32 levels: the 33rd multipart is saved flat, as one
// part with its whole text; the levels above it are followed as usual.
TEST_F(Retrieval, NestingBeyond32LevelsIsSavedFlat)
{
    std::string inner = "Content-Type: application/octet-stream; name=deep.bin\n\ndeepest\n";
    // Built inside out, from level 40 to level 1, so level 1 is outermost: each level has boundary
    // L<n>, a text part "level n", then the next level as its second part.
    for (int level = 40; level >= 1; --level) {
        std::string b = "L" + std::to_string(level);
        inner = "Content-Type: multipart/mixed; boundary=" + b + "\n\n--" + b + "\nContent-Type: text/plain\n\nlevel " +
                std::to_string(level) + "\n--" + b + "\n" + inner + "\n--" + b + "--\n";
    }
    std::string message = crlf("Subject: deep\nMIME-Version: 1.0\n" + inner);
    login();
    serve(1, message);
    srv.expectClose();
    srv.start();
    ASSERT_EQ(connect(), 0);
    ASSERT_EQ(retrieve(1, "msg.out", attachDir), 0);
    EXPECT_EQ(list(), "noname");
    std::string flat = readFile(attachDir + "/noname");
    // The flat file starts with the body of the part that declares L33, beginning with its first
    // boundary line.
    EXPECT_EQ(flat.rfind("--L33\r\nContent-Type: text/plain\r\n\r\nlevel 33\r\n", 0), 0u) << printable(flat, 300);
    EXPECT_NE(flat.find("name=deep.bin\r\n\r\ndeepest\r\n"), std::string::npos);
    // Levels 1 to 32 keep their text in the message; level 33's text is only in the flat file.
    std::string saved = this->saved("msg.out");
    EXPECT_NE(saved.find("level 32\r\n"), std::string::npos);
    EXPECT_EQ(saved.find("level 33"), std::string::npos);
    // Every followed level is closed by the end of the message.
    EXPECT_EQ(ch()->retrieval.mime.depth, 0);
    zemAbort(0);
    EXPECT_TRUE(srv.wait()) << srv.report();
}

// ---- the routines on their own --------------------------------------------------

struct Routines : ::testing::Test {
    Attached lib{1};
    // zem::timing is global: saved here and restored by the destructor, so changes in one test do
    // not reach the next.
    zem::TimingTable savedTiming = zem::timing;
    // The channel-0 context the routines are called on directly, without a connection.
    zem::ChannelContext* c = zem::channelFor(0);
    TempDir dir;

    Routines()
    {
        zem::timing.pop3ReplyWait = 0;   // no socket: nothing more ever arrives
    }
    ~Routines() override { zem::timing = savedTiming; }
    // Puts text in as the current line, NUL included; the assertion keeps room for that NUL.
    void line(const std::string& text)
    {
        ASSERT_LT(text.size(), sizeof c->io.responseBuffer);
        memcpy(c->io.responseBuffer, text.c_str(), text.size() + 1);
    }
    std::string text() const { return c->io.responseBuffer; }
    // bytes that have arrived but are not read yet
    void arrive(const std::string& bytes)
    {
        // The ring must stay short of full: with ringSize bytes held, ringWrite would come round
        // to ringRead and the ring would read as empty.
        ASSERT_LT(bytes.size() + zem::ringHeld(c), static_cast<size_t>(zem::ringSize));
        for (char b : bytes) {
            c->io.receiveRing[c->io.ringWrite] = b;
            // Wraps at ringSize: with ringSize 8 and ringWrite 6, three bytes go to 6, 7 and 0.
            c->io.ringWrite = (c->io.ringWrite + 1) % zem::ringSize;
        }
    }
    std::string unread() const
    {
        std::string out;
        // Reads from ringRead up to ringWrite with the same wrap, without moving ringRead.
        for (int i = c->io.ringRead; i != c->io.ringWrite; i = (i + 1) % zem::ringSize)
            out += c->io.receiveRing[i];
        return out;
    }
};

TEST_F(Routines, HeaderParameters)
{
    // found is null where the parameter must not be found; out is checked only when it is.
    struct Case {
        const char* value;
        const char* name;
        const char* found;   // null: not there
    } cases[] = {
        {"attachment; filename=\"a b.txt\"", "filename", "a b.txt"},
        {"attachment; FILENAME=plain.txt ; size=3", "filename", "plain.txt"},
        {"attachment; filename=\"semi;colon \\\"q\\\".txt\"", "filename", "semi;colon \"q\".txt"},
        {"attachment; filename*=utf-8''%C3%BCber.txt", "filename", "\xc3\xbc" "ber.txt"},
        {"attachment; filename*=iso-8859-1'de'caf%E9.txt", "filename", "caf\xc3\xa9.txt"},
        {"attachment; filename*1=\"two.txt\"; filename*0*=utf-8''%C3%A9-", "filename", "\xc3\xa9-two.txt"},
        {"attachment; filename*0=\"one-\"; filename*1=\"two\"", "filename", "one-two"},
        {"attachment; filename*=utf-8''ext.txt; filename=\"plain.txt\"", "filename", "plain.txt"},
        {"attachment; filename=first.txt; filename=second.txt", "filename", "first.txt"},
        {"attachment; xfilename=no.txt", "filename", nullptr},
        {"attachment", "filename", nullptr},
        {"text/plain; name=\"n.txt\"; filename=f.txt", "name", "n.txt"},
    };
    // Quotes and backslash escapes are removed, names match in any case, extended values are
    // percent-decoded into UTF-8, numbered continuations join by number not order, a plain
    // parameter wins over an extended one, the first of two equal names wins, and xfilename does
    // not match.
    for (const auto& k : cases) {
        char out[256] = "#";
        // Returns whether the parameter was found, with its decoded value written into out, sized
        // by the last argument.
        bool found = zem::headerParameter(k.value, static_cast<int32_t>(strlen(k.value)), k.name, out, sizeof out);
        EXPECT_EQ(found, k.found != nullptr) << k.value;
        if (k.found != nullptr) {
            EXPECT_STREQ(out, k.found) << k.value;
        }
    }
    char name[64];
    // Encoded words in different charsets come out as UTF-8, the blank between adjacent words
    // dropped and the outer blanks trimmed.
    zem::partFileName("  =?utf-8?q?Gr=C3=BC?= =?windows-1252?b?3+A=?=.txt ", name, sizeof name);
    EXPECT_STREQ(name, "Gr\xc3\xbc\xc3\x9f\xc3\xa0.txt");
    // Text after an encoded word keeps its blank: " x" survives.
    zem::partFileName("=?koi8-r?q?=F0=D2=C9?= x", name, sizeof name);
    EXPECT_STREQ(name, "\xd0\x9f\xd1\x80\xd0\xb8 x");
}

TEST_F(Routines, CleanFileNames)
{
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"report.pdf", "report.pdf"}, {"../../etc/x", "x"},   {"..\\..\\x", "x"},        {"C:\\x", "x"},
        {"/etc/passwd", "passwd"},    {"a/../../b", "b"},     {"dir:x.txt", "x.txt"},    {"/x", "x"},
        {"..", "noname"},             {".", "noname"},        {"", "noname"},            {"a/..", "noname"},
        {"sub/", "noname"},           {"a\rb", "noname"},     {"a\x7f" "b", "noname"},   {"...", "..."},
        {".hidden", ".hidden"},       {"caf\xe9", "caf\xe9"}, {"a b.txt", "a b.txt"},
    };
    // Each name is cleaned in place in a 130-byte buffer.
    for (const auto& k : cases) {
        char name[130];
        zem::setField(name, k.in);
        zem::cleanFileName(name);
        EXPECT_STREQ(name, k.out) << k.in;
    }
}

TEST_F(Routines, JoinPath)
{
    char out[130];
    // A / is added only when dir does not already end with one; an empty dir gives the name alone.
    EXPECT_TRUE(zem::joinPath(out, "/in", "a.txt"));
    EXPECT_STREQ(out, "/in/a.txt");
    EXPECT_TRUE(zem::joinPath(out, "/in/", "a.txt"));
    EXPECT_STREQ(out, "/in/a.txt");
    EXPECT_TRUE(zem::joinPath(out, "", "a.txt"));
    EXPECT_STREQ(out, "a.txt");
    std::string dir120(120, 'd');
    // The limit is 128 characters: 120 + '/' + 7 = 128 fits.
    EXPECT_TRUE(zem::joinPath(out, dir120.c_str(), "1234567"));
    EXPECT_EQ(strlen(out), 128u);
    zem::setField(out, "unchanged");
    // 120 + 1 + 8 = 129 does not; joinPath returns false and leaves out as it was.
    EXPECT_FALSE(zem::joinPath(out, dir120.c_str(), "12345678"));
    EXPECT_STREQ(out, "unchanged");
}

// A name that does not fit the path loses characters before its extension.
TEST_F(Routines, LongPathsAreShortenedBeforeTheExtension)
{
    std::string deep = dir.path();
    // Grows deep by /sub until it has at least 100 characters, creating each level, so little room
    // is left under 128.
    while (deep.size() < 100) {
        deep += "/sub";
        ASSERT_EQ(mkdir(deep.c_str(), 0755), 0);
    }
    zem::setField(c->retrieval.attachDirectory, deep.c_str());
    struct Case {
        std::string name;
        int numbered;
        std::string saved;   // the name on disk
    };
    // room is what a name may use: with deep 102 characters long, 128 - 102 - 1 = 25.
    size_t room = 128 - deep.size() - 1;
    // A name too long keeps its extension and loses characters before it, counting any 1- prefix:
    // with room 25, 60 r and .pdf become 21 r and .pdf, or 1- with 19 r. A name whose extension
    // alone is too long is simply cut to room.
    const std::vector<Case> cases = {
        {"short.pdf", 0, "short.pdf"},
        {std::string(60, 'r') + ".pdf", 0, std::string(room - 4, 'r') + ".pdf"},
        {std::string(60, 'r') + ".pdf", 1, "1-" + std::string(room - 6, 'r') + ".pdf"},
        {std::string(124, 'r') + ".pdf", 1, "1-" + std::string(room - 6, 'r') + ".pdf"},   // as long as a name gets
        {"x." + std::string(60, 'e'), 0, ("x." + std::string(60, 'e')).substr(0, room)},
        {".." + std::string(60, 'e'), 0, (".." + std::string(60, 'e')).substr(0, room)},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        c->settings.numberSavedFiles = k.numbered;
        // Serial reset, so the numbered cases get the prefix 1-.
        c->retrieval.attachmentSerial = 0;
        zem::setField(c->retrieval.attachFileName, k.name.c_str());
        // The tests read the built path back from attachFilePath, which joins attachDirectory and
        // the possibly shortened attachFileName.
        ASSERT_TRUE(zem::openAttachmentFile(c));
        EXPECT_EQ(std::string(c->retrieval.attachFilePath), deep + "/" + k.saved);
        EXPECT_LE(strlen(c->retrieval.attachFilePath), 128u);
        EXPECT_TRUE(zem::finishAttachment(c));
        EXPECT_TRUE(fs::exists(deep + "/" + k.saved));
    }
    // a directory that leaves no room for a name saves nothing
    std::string full = dir.path() + "/" + std::string(128 - dir.path().size(), 'f');
    // full has 129 characters, dir.path() plus '/' plus 128 - dir.path().size(), so even the name
    // "a" cannot fit: the open fails and no handle is set.
    zem::setField(c->retrieval.attachDirectory, full.c_str());
    zem::setField(c->retrieval.attachFileName, "a");
    EXPECT_FALSE(zem::openAttachmentFile(c));
    EXPECT_EQ(c->run.fileHandle, 0);
}

TEST_F(Routines, SavedNamesListAndOverflow)
{
    constexpr size_t area = sizeof c->retrieval.savedAttachments;   // 1,025 characters and the NUL
    c->retrieval.savedAttachments[0] = '\0';
    zem::timing.attachmentSeparator = ',';
    // Only the last path part is recorded, so "/other/1-c.pdf" adds "1-c.pdf"; names are joined by
    // the separator.
    for (const char* path : {"/dir/a.txt", "b.txt", "/other/1-c.pdf"}) {
        zem::setField(c->retrieval.attachFilePath, path);
        zem::recordSavedName(c);
    }
    EXPECT_STREQ(c->retrieval.savedAttachments, "a.txt,b.txt,1-c.pdf");
    std::string name(120, 'm');
    // Adds 120-character names while each fits with its separator and the NUL.
    while (strlen(c->retrieval.savedAttachments) + 1 + name.size() + 1 <= area) {
        zem::setField(c->retrieval.attachFilePath, ("/d/" + name).c_str());
        zem::recordSavedName(c);
    }
    // last makes the list exactly full: with 900 characters in it and an area of 1,026, last is
    // 124, and 900 + 1 + 124 = 1,025.
    size_t last = area - strlen(c->retrieval.savedAttachments) - 2;   // the separator and the NUL
    zem::setField(c->retrieval.attachFilePath, ("/d/" + std::string(last, 'z')).c_str());
    zem::recordSavedName(c);
    EXPECT_EQ(strlen(c->retrieval.savedAttachments), area - 1) << "exactly full";
    zem::setField(c->retrieval.attachFilePath, "/d/x");
    // A name that would overflow is left out whole rather than cut, and the list keeps its length.
    zem::recordSavedName(c);
    EXPECT_EQ(strlen(c->retrieval.savedAttachments), area - 1) << "a name that does not fit is left out";
    // The name that filled the area is the last one recorded.
    EXPECT_EQ(std::string(c->retrieval.savedAttachments).substr(area - 1 - last), std::string(last, 'z'));
}

TEST_F(Routines, FinishAttachmentNotesListsAndCounts)
{
    std::string msg = dir.file("msg.out");
    // A message file is opened for the notes finishAttachment writes.
    c->retrieval.messageFileHandle = zem::plat::fileCreate(msg.c_str());
    ASSERT_GT(c->retrieval.messageFileHandle, 0);
    zem::setField(c->retrieval.attachDirectory, dir.path().c_str());
    c->retrieval.savedAttachments[0] = '\0';
    c->retrieval.attachmentsSaved = 0;
    c->retrieval.attachmentSerial = 7;
    // With no file open finishAttachment returns false, and no note reaches the message.
    EXPECT_FALSE(zem::finishAttachment(c)) << "no file open";
    zem::setField(c->retrieval.attachFileName, "a.txt");
    ASSERT_TRUE(zem::openAttachmentFile(c));
    zem::plat::fileWrite(c->run.fileHandle, "abc", 3);
    // the same name again finishes the first file and opens a second one
    ASSERT_TRUE(zem::openAttachmentFile(c));
    // The second file with the same name gets -2 before its extension.
    EXPECT_STREQ(c->retrieval.attachFileName, "a-2.txt");
    zem::setField(c->retrieval.attachFileName, "b.txt");
    // Opening again with b.txt finishes a-2.txt first.
    ASSERT_TRUE(zem::openAttachmentFile(c));
    EXPECT_TRUE(zem::finishAttachment(c));
    EXPECT_EQ(c->run.fileHandle, 0);
    zem::plat::fileClose(c->retrieval.messageFileHandle);
    c->retrieval.messageFileHandle = 0;
    EXPECT_EQ(readFile(dir.file("a.txt")), "abc");
    // a-2.txt exists but is empty: nothing was written to it.
    EXPECT_EQ(readFile(dir.file("a-2.txt")), "");
    EXPECT_EQ(readFile(msg), "[Attachment saved to \"" + dir.file("a.txt") + "\"]\r\n[Attachment saved to \"" +
                                 dir.file("a-2.txt") + "\"]\r\n[Attachment saved to \"" + dir.file("b.txt") +
                                 "\"]\r\n");
    EXPECT_STREQ(c->retrieval.savedAttachments, "a.txt,a-2.txt,b.txt");
    EXPECT_EQ(c->retrieval.attachmentsSaved, 3);
    // The serial went from 7 to 10, one per open, while the list and count cover the three files.
    EXPECT_EQ(c->retrieval.attachmentSerial, 10);
}

} // namespace
