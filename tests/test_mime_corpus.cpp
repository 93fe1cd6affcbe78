// Real-world messages retrieved through the scripted POP3 server and judged
// by Python's email package: Python's own test messages (test_email's data,
// installed by scripts/test.sh) and messages in the shapes real mail takes
// (built below). For each message tests/tools/expected_parts.py tells which
// attachment files must be saved under which names with which bytes, and
// which header lines the saved message must have; the test run asks it.
#include <gtest/gtest.h>

#include <glob.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "decode/charsets.h"
#include "smtp_fixture.h"

namespace {

using namespace zemtest;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string kTool = std::string(ZEM_SOURCE_DIR) + "/tests/tools/expected_parts.py";

// Runs the Python tool with the given arguments and returns its standard output. Output is forced
// to UTF-8 by the environment variable. A failed popen gives an empty string, and the exit status
// is not looked at.
std::string runPython(const std::string& args)
{
    std::string cmd = "PYTHONIOENCODING=utf-8 python3 " + kTool + " " + args;
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr)
        return out;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    pclose(p);
    return out;
}

// Reads pairs of hex digits, so "4142" gives "AB". A trailing odd digit is dropped.
std::string unhex(const std::string& hex)
{
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

std::vector<std::string> words(const std::string& line)
{
    std::vector<std::string> out;
    std::istringstream in(line);
    std::string w;
    while (in >> w)
        out.push_back(w);
    return out;
}

struct Expected {
    // Each header line comes with a comma-separated list of the charsets its encoded words use,
    // which decides whether the line is compared at all.
    std::vector<std::pair<std::string, std::string>> headers;   // line, the charsets of its words
    std::map<std::string, std::string> files;                    // name: bytes
    std::map<std::string, std::string> messages;                 // name: summary
    // Names that must be among the saved files but whose bytes are not compared.
    std::set<std::string> namesOnly;
};

// Asks the tool once for all paths. Its answer is a line "M path" opening each message, followed
// by tagged lines: H (hex header line, charsets), A (hex name, hex bytes), E (hex name, summary)
// and N (hex name). The result is keyed by path.
std::map<std::string, Expected> askPython(const std::vector<std::string>& paths)
{
    std::string args;
    for (const auto& p : paths)
        args += "'" + p + "' ";
    std::map<std::string, Expected> out;
    std::istringstream in(runPython(args));
    std::string line;
    Expected* cur = nullptr;
    while (std::getline(in, line)) {
        if (line.rfind("M ", 0) == 0) {
            cur = &out[line.substr(2)];
            continue;
        }
        std::vector<std::string> w = words(line);
        // Lines before the first "M" line and blank lines are ignored.
        if (cur == nullptr || w.empty())
            continue;
        if (w[0] == "H")
            cur->headers.emplace_back(unhex(w[1]), w.size() > 2 ? w[2] : "");
        else if (w[0] == "A")
            cur->files[unhex(w[1])] = w.size() > 2 ? unhex(w[2]) : "";
        else if (w[0] == "E")
            cur->messages[unhex(w[1])] = w[2];
        else if (w[0] == "N")
            cur->namesOnly.insert(unhex(w[1]));
    }
    return out;
}

// every line ends in CR LF, the last one too
std::string crlfLines(const std::string& text)
{
    // Adds CR before any LF that lacks one and ends the text with CR LF. For example, "a\nb"
    // becomes "a\r\nb\r\n".
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r'))
            out += '\r';
        out += text[i];
    }
    if (!out.empty() && out.back() != '\n')
        out += "\r\n";
    return out;
}

// Builds a POP3 multi-line answer: a line starting with "." gets another "." in front, and ".\r\n"
// ends the answer. For example, ".x\r\n" becomes "..x\r\n.\r\n". The input is expected to be in CR
// LF lines already.
std::string onTheWire(const std::string& message)
{
    std::string out;
    size_t start = 0;
    while (start < message.size()) {
        size_t end = message.find('\n', start);
        end = end == std::string::npos ? message.size() : end + 1;
        if (message[start] == '.')
            out += '.';
        out.append(message, start, end - start);
        start = end;
    }
    return out + ".\r\n";
}

// size must be above zero. For example, 100 bytes with size 34 give pieces of 34, 34 and 32.
std::vector<std::string> chunks(const std::string& bytes, size_t size)
{
    std::vector<std::string> out;
    for (size_t i = 0; i < bytes.size(); i += size)
        out.push_back(bytes.substr(i, size));
    return out;
}

// Standard base64 with "=" padding, broken into lines of lineLength characters that each end in a
// bare LF, which crlfLines converts later. For example, the 6 bytes "GIF89a" give 8 characters on
// one line.
std::string base64(const std::string& bytes, size_t lineLength)
{
    static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string flat;
    for (size_t i = 0; i < bytes.size(); i += 3) {
        uint32_t v = static_cast<uint8_t>(bytes[i]) << 16;
        if (i + 1 < bytes.size())
            v |= static_cast<uint8_t>(bytes[i + 1]) << 8;
        if (i + 2 < bytes.size())
            v |= static_cast<uint8_t>(bytes[i + 2]);
        flat += a[v >> 18];
        flat += a[(v >> 12) & 63];
        flat += i + 1 < bytes.size() ? a[(v >> 6) & 63] : '=';
        flat += i + 2 < bytes.size() ? a[v & 63] : '=';
    }
    std::string out;
    for (size_t i = 0; i < flat.size(); i += lineLength)
        out += flat.substr(i, lineLength) + "\n";
    return out;
}

// Deterministic bytes: the seed is stepped by a multiply-and-add and each byte is bits 16 and up
// of the result, so equal n and seed always give equal bytes. The expectation tables rely on this.
std::string binary(size_t n, unsigned seed)
{
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        seed = seed * 1103515245u + 12345u;
        out += static_cast<char>(seed >> 16);
    }
    return out;
}

// ---- messages in the shapes of real mail ----------------------------------------

std::string part(const std::string& headers, const std::string& body) { return headers + "\n" + body; }

// Writes a preamble, then each part after a "--boundary" line, then the closing delimiter and an
// epilogue, so parsers must skip both extra texts.
std::string multipart(const std::string& type, const std::string& boundary, const std::vector<std::string>& parts)
{
    std::string out = "Content-Type: multipart/" + type + "; boundary=\"" + boundary + "\"\n\npreamble text\n";
    for (const auto& p : parts)
        out += "--" + boundary + "\n" + p + "\n";
    return out + "--" + boundary + "--\nepilogue text\n";
}

std::map<std::string, std::string> shapes()
{
    std::map<std::string, std::string> m;
    std::string png = "\x89PNG\r\n\x1a\n" + binary(700, 7);
    std::string text = part("Content-Type: text/plain; charset=utf-8\n", "Hello,\nsee the pictures.\n");
    std::string html = part("Content-Type: text/html; charset=utf-8\nContent-Transfer-Encoding: quoted-printable\n",
                            "<p>Hello, <img src=3D\"cid:ii_1\"></p>=\n<p>soft</p>\n");
    // The seed sets both the Content-ID and the last 50 bytes, so two images that share the name
    // image.png still differ in content.
    auto image = [&](const std::string& name, unsigned seed) {
        return part("Content-Type: image/png; name=\"" + name + "\"\nContent-Transfer-Encoding: base64\n"
                    "Content-ID: <ii_" + std::to_string(seed) + ">\nContent-Disposition: inline; filename=\"" + name + "\"\n",
                    base64(png + binary(50, seed), 76));
    };
    // Gmail: mixed > alternative > related with pasted images of one name
    m["gmail"] = "From: Ann <ann@example.com>\nMIME-Version: 1.0\nDate: Mon, 3 Jun 2024 10:00:00 +0000\n"
                 "Message-ID: <g1@mail.example.com>\nSubject: pictures\nTo: Bob <bob@example.com>\n" +
                 multipart("mixed", "000000000000aaaa",
                           {multipart("alternative", "000000000000bbbb",
                                      {text, multipart("related", "000000000000cccc",
                                                       {html, image("image.png", 1), image("image.png", 2)})}),
                            part("Content-Type: application/pdf; name=\"report.pdf\"\nContent-Disposition: attachment; "
                                 "filename=\"report.pdf\"\nContent-Transfer-Encoding: base64\n",
                                 base64("%PDF-1.4\n" + binary(3000, 3), 76))});
    // Apple Mail: the structure headers first, MIME-Version last
    m["apple"] = "Content-Type: multipart/mixed;\n\tboundary=\"Apple-Mail=_1B2C\"\nSubject: Apple order\n"
                 "Mime-Version: 1.0 (Mac OS X Mail 16.0)\nDate: Tue, 4 Jun 2024 09:00:00 +0200\nTo: x@example.com\n"
                 "From: Cid <cid@example.com>\nMessage-Id: <a1@example.com>\n\n"
                 "--Apple-Mail=_1B2C\nContent-Transfer-Encoding: 7bit\nContent-Type: text/plain;\n\tcharset=us-ascii\n\n"
                 "Text first.\n\n--Apple-Mail=_1B2C\nContent-Disposition: attachment;\n\tfilename=data.bin\n"
                 "Content-Type: application/octet-stream;\n\tx-unix-mode=0644;\n\tname=\"data.bin\"\n"
                 "Content-Transfer-Encoding: base64\n\n" + base64(binary(500, 9), 76) + "--Apple-Mail=_1B2C--\n";
    // Outlook: a forwarded message, and one base64-encoded
    std::string inner = "From: Dee <dee@example.com>\nTo: Eve <eve@example.com>\nSubject: original\n"
                        "MIME-Version: 1.0\n" +
                        multipart("mixed", "inner", {part("Content-Type: text/plain\n", "original text\n"),
                                                     part("Content-Type: application/zip; name=a.zip\n"
                                                          "Content-Transfer-Encoding: base64\n",
                                                          base64(binary(300, 4), 76))});
    // One forwarded message is attached as it is with a file name. A second copy is base64-encoded
    // and has no name, and the table later expects it saved as noname.eml.
    m["outlook"] = "From: Fay <fay@example.com>\nTo: Gus <gus@example.com>\nSubject: FW: original\n"
                   "Thread-Topic: original\nMIME-Version: 1.0\nContent-Language: en-US\n" +
                   multipart("mixed", "_004_OUTLOOK_",
                             {part("Content-Type: text/plain; charset=\"us-ascii\"\n", "See below.\n"),
                              part("Content-Type: message/rfc822\nContent-Disposition: attachment;\n"
                                   "\tfilename=\"original.eml\"\n", inner),
                              part("Content-Type: message/rfc822\nContent-Transfer-Encoding: base64\n",
                                   base64(crlfLines(inner), 76))});
    // depth 5
    std::string deep = part("Content-Type: application/octet-stream; name=deep.bin\nContent-Transfer-Encoding: base64\n",
                            base64(binary(123, 5), 60));
    // Wraps the part five times, alternating mixed for odd levels and parallel for even ones.
    // Level 1 ends up outermost, so deep.bin sits five multiparts down.
    for (int level = 5; level >= 1; --level)
        deep = multipart(level % 2 != 0 ? "mixed" : "parallel", "level" + std::to_string(level),
                         {part("Content-Type: text/plain\n", "level " + std::to_string(level) + "\n"), deep});
    m["depth5"] = "From: h@example.com\nSubject: deep\nMIME-Version: 1.0\n" + deep;
    // names: RFC 2231 in UTF-8 with continuations, two encoded words, same names
    m["names"] = "From: =?utf-8?q?J=C3=BCrgen?= <j@example.com>\nSubject: =?utf-8?b?w6TDtsO8?= "
                 "=?iso-8859-1?q?_caf=E9?=\nMIME-Version: 1.0\n" +
                 multipart("mixed", "names",
                           {part("Content-Type: application/octet-stream\nContent-Disposition: attachment;\n"
                                 " filename*0*=utf-8''%C3%BCber%20;\n filename*1=\"lange Liste.txt\"\n",
                                 "one\n"),
                            part("Content-Type: application/octet-stream;\n name=\"=?utf-8?q?Gr=C3=BC?= "
                                 "=?windows-1252?q?=DFe=80.txt?=\"\n",
                                 "two\n"),
                            part("Content-Type: text/plain; name=same.txt\n", "first\n"),
                            part("Content-Type: text/plain; name=same.txt\n", "second\n"),
                            part("Content-Type: image/gif\nContent-Transfer-Encoding: base64\n", base64("GIF89a", 76)),
                            part("Content-Type: image/gif; name=\"x.gif\"\nContent-Disposition: attachment; "
                                 "filename=\"y.gif\"\nContent-Transfer-Encoding: base64\n",
                                 base64("GIF87a", 76))});
    // base64 lines of 70 and 5,000 characters, a line not a multiple of 4, blanks inside
    std::string wide = binary(9000, 11);
    // 100 bytes make 136 base64 characters, which fit on one line under the 1000 limit. Then a
    // space and tab are inserted at 10 and a line break at 37, so the decoder must ignore blanks
    // and accept a line that is not a multiple of 4.
    std::string odd = base64(binary(100, 12), 1000);
    odd.insert(10, " \t");
    odd.insert(37, "\n");
    m["lines"] = "From: i@example.com\nSubject: lines\nMIME-Version: 1.0\n" +
                 multipart("mixed", "lines",
                           {part("Content-Type: application/octet-stream; name=seventy.bin\n"
                                 "Content-Transfer-Encoding: base64\n",
                                 base64(wide, 70)),
                            part("Content-Type: application/octet-stream; name=fivek.bin\n"
                                 "Content-Transfer-Encoding: base64\n",
                                 base64(wide, 5000)),
                            part("Content-Type: application/octet-stream; name=odd.bin\n"
                                 "Content-Transfer-Encoding: base64\n",
                                 odd)});
    // quoted-printable edges
    m["quoted"] = "From: j@example.com\nSubject: qp\nMIME-Version: 1.0\n" +
                  multipart("mixed", "qp",
                            {part("Content-Type: application/x-qp; name=qp.bin\n"
                                  "Content-Transfer-Encoding: quoted-printable\n",
                                  "a=3Db=3db =\nsoft=\n=00=FF=C3=A9\n= not hex =4 =G1\nend=\n")});
    // a boundary that is a prefix of another, and a missing closing delimiter
    m["prefix"] = "From: k@example.com\nSubject: prefix\nMIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=b\n\n"
                  "--b\nContent-Type: multipart/mixed; boundary=\"b-inner\"\n\n--b-inner\n"
                  "Content-Type: application/octet-stream; name=p1.bin\n\nfirst\n--b-inner--\n"
                  "--b\nContent-Type: application/octet-stream; name=p2.bin\n\nsecond\n--b-other\nstill second\n";
    // a single-part named message
    m["single"] = "From: l@example.com\nSubject: single\nContent-Type: application/pdf; name=\"one.pdf\"\n"
                  "Content-Transfer-Encoding: base64\n\n" + base64("%PDF" + binary(200, 13), 76);
    return m;
}

struct Corpus : WireTest {
    std::string attachRoot = dir.file("att");
    Corpus()
    {
        // A short POP3 reply wait and a 10 poll sleep. The 25 ms pauses of the piecewise answers
        // below are longer than this sleep, so the reader must poll again in the middle of a
        // message.
        zem::timing.pop3ReplyWait = 300;
        zem::timing.pollSleep = 10;
        mkdir(attachRoot.c_str(), 0755);
    }
};

// Finds the email test messages of any installed Python 3. The list is empty when none are
// installed, and the corpus then holds only the built shapes.
std::vector<std::string> pythonData()
{
    std::vector<std::string> out;
    glob_t g{};
    if (glob("/usr/lib/python3*/test/test_email/data/msg_*.txt", 0, nullptr, &g) == 0)
        for (size_t i = 0; i < g.gl_pathc; ++i)
            out.emplace_back(g.gl_pathv[i]);
    globfree(&g);
    return out;
}

std::set<std::string> filesIn(const std::string& dir)
{
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir))
        out.insert(e.path().filename().string());
    return out;
}

// the header lines of a saved message: up to its blank line, "Name: value"
std::vector<std::string> savedHeaders(const std::string& saved)
{
    // Stops at the first empty line or when no CR LF is left. Lines without a colon are skipped,
    // and so is a leading "From " line. Space after the colon is normalised, so "Subject:\tx"
    // becomes "Subject: x".
    std::vector<std::string> out;
    size_t at = 0;
    while (at < saved.size()) {
        size_t end = saved.find("\r\n", at);
        if (end == std::string::npos || end == at)
            break;
        std::string line = saved.substr(at, end - at);
        at = end + 2;
        size_t colon = line.find(':');
        if (colon == std::string::npos || (out.empty() && line.rfind("From ", 0) == 0))
            continue;   // the mailbox's "From " line
        size_t value = line.find_first_not_of(" \t", colon + 1);
        out.push_back(line.substr(0, colon) + ": " + (value == std::string::npos ? "" : line.substr(value)));
    }
    return out;
}

TEST_F(Corpus, EveryAttachmentAsPythonFindsIt)
{
    std::vector<std::pair<std::string, std::string>> messages;   // name, bytes as the mailbox holds them
    std::vector<std::string> data = pythonData();
    for (const auto& path : data)
        messages.emplace_back(fs::path(path).filename().string(), crlfLines(readFile(path)));
    for (const auto& [name, text] : shapes())
        messages.emplace_back(name + ".eml", crlfLines(text));
    std::string mailbox = dir.file("mailbox");
    mkdir(mailbox.c_str(), 0755);
    std::vector<std::string> paths;
    for (const auto& [name, bytes] : messages) {
        paths.push_back(mailbox + "/" + name);
        writeFile(paths.back(), bytes);
    }
    std::map<std::string, Expected> expected = askPython(std::vector<std::string>(paths));
    // Python must have answered for each message, otherwise no expectation below would mean
    // anything.
    ASSERT_EQ(expected.size(), messages.size()) << "python3 " << kTool << " did not answer for every message";

    srv.accept().send("+OK ready\r\n").expect("USER joe").send("+OK\r\n").expect("PASS secret").send("+OK\r\n");
    for (size_t i = 0; i < messages.size(); ++i) {
        srv.expect("RETR " + std::to_string(i + 1));
        std::string answer = "+OK\r\n" + onTheWire(messages[i].second);
        // Every fourth message starting at index 1 is sent one byte at a time when shorter than
        // 20000 bytes. Those at index 2, 6, ... go in three pieces with pauses, and the rest are
        // sent whole.
        if (i % 4 == 1 && answer.size() < 20000)
            srv.sendPieces(chunks(answer, 1), 0ms);   // one byte at a time
        else if (i % 4 == 2)
            srv.sendPieces(chunks(answer, answer.size() / 3 + 1), 25ms);   // pauses longer than the poll interval
        else
            srv.send(answer);
    }
    srv.expectClose();
    srv.start();
    // The script never sees STAT or LIST, so the messages are fetched by number with RETR only.
    ASSERT_EQ(zemPop3Connect(0, "127.0.0.1", "joe", "secret"), 0);

    int headersCompared = 0;
    int headersMatching = 0;
    struct EmlCheck {
        std::string file, summary;
        size_t message;
    };
    std::vector<EmlCheck> emlChecks;
    std::vector<bool> matching(messages.size(), false);
    for (size_t i = 0; i < messages.size(); ++i) {
        const std::string& name = messages[i].first;
        SCOPED_TRACE(name);
        // Expectations are keyed by the file path, not by the message name.
        const Expected& e = expected[paths[i]];
        // A separate folder per message index keeps saved names, including renamed duplicates,
        // from mixing between messages.
        std::string attach = attachRoot + "/" + std::to_string(i);
        mkdir(attach.c_str(), 0755);
        ASSERT_EQ(zemGetEmailFile(0, static_cast<int32_t>(i + 1), (name + ".out").c_str(), dir.path().c_str(),
                                  attach.c_str()),
                  0);
        std::set<std::string> names;
        for (const auto& f : e.files)
            names.insert(f.first);
        for (const auto& f : e.messages)
            names.insert(f.first);
        names.insert(e.namesOnly.begin(), e.namesOnly.end());
        // Set equality fails both on a missing name and on an extra file.
        bool ok = filesIn(attach) == names;
        EXPECT_EQ(filesIn(attach), names);
        for (const auto& [file, bytes] : e.files) {
            bool same = readFile(attach + "/" + file) == bytes;
            EXPECT_TRUE(same) << file << ": " << printable(readFile(attach + "/" + file), 200) << " expected "
                              << printable(bytes, 200);
            ok = ok && same;
        }
        // Attached messages are not compared here. They are collected so that one later Python run
        // can summarise all of them.
        for (const auto& [file, summary] : e.messages)
            emlChecks.push_back({attach + "/" + file, summary, i});
        // The attachment statistic must equal the number of expected names for this message.
        EXPECT_EQ(zemStatistics(0, ZEM_STAT_ATTACHMENTS), static_cast<int32_t>(names.size()));
        // the header lines, where the library knows every character set used
        std::vector<std::string> want;
        bool comparable = true;
        // A message's header lines are compared only when zem::knownCharset accepts every charset
        // its encoded words use. Otherwise the decoded text could rightly differ from Python's.
        for (const auto& [line, charsets] : e.headers) {
            want.push_back(line);
            std::istringstream cs(charsets);
            std::string c;
            while (std::getline(cs, c, ','))
                comparable = comparable && zem::knownCharset(c.c_str());
        }
        if (comparable) {
            ++headersCompared;
            std::vector<std::string> got = savedHeaders(readFile(dir.file(name + ".out")));
            EXPECT_EQ(got, want);
            headersMatching += got == want ? 1 : 0;
        }
        matching[i] = ok;
    }
    // the saved messages, read by Python as it read the parts they were
    std::string args = "--summary";
    for (const auto& c : emlChecks)
        args += " '" + c.file + "'";
    // The tool prints one summary line per file in argument order, and the loop below reads them
    // in the same order. With nothing to check, Python is not run.
    std::istringstream sums(emlChecks.empty() ? std::string() : runPython(args));
    for (const auto& c : emlChecks) {
        std::string got;
        std::getline(sums, got);
        EXPECT_EQ(got, c.summary) << c.file;
        if (got != c.summary)
            matching[c.message] = false;
    }
    int whole = static_cast<int>(std::count(matching.begin(), matching.end(), true));
    // The session ends with zemAbort rather than zemClose, and the script expects only the
    // connection to close, with no QUIT.
    zemAbort(0);
    EXPECT_TRUE(srv.wait()) << srv.report();
    printf("corpus: %zu messages (%zu from Python's test data), %d with every attachment as Python finds it; "
           "header lines compared for %d, matching in %d\n",
           messages.size(), data.size(), whole, headersCompared, headersMatching);
    RecordProperty("corpus_messages", static_cast<int>(messages.size()));
    RecordProperty("attachments_all_match", whole);
}

// The shapes of real mail, case by case: the names saved in their order,
// header lines the saved message keeps, and bytes of chosen files.
TEST_F(Corpus, ShapesOfRealMailByTable)
{
    struct Case {
        const char* shape;
        const char* list;                                            // zemDebug's list of saved names
        std::vector<std::string> lines;                              // lines the saved message holds
        std::vector<std::pair<std::string, std::string>> files;      // name, bytes
    };
    // The list column is the comma-joined order in which zemDebug reports saved names. It shows
    // duplicates renamed with -2, "noname" for an unnamed part, and filename winning over name for
    // y.gif. The quoted bytes are given with their length 37 because they contain a zero byte.
    const std::vector<Case> cases = {
        {"depth5", "deep.bin", {"level 1\r\n", "level 5\r\n"}, {{"deep.bin", binary(123, 5)}}},
        {"gmail", "image.png,image-2.png,report.pdf",
         {"Date: Mon, 3 Jun 2024 10:00:00 +0000\r\n", "Message-ID: <g1@mail.example.com>\r\n", "see the pictures.\r\n",
          "<p>Hello, <img src=\"cid:ii_1\"></p><p>soft</p>\r\n"},
         {{"image.png", "\x89PNG\r\n\x1a\n" + binary(700, 7) + binary(50, 1)},
          {"image-2.png", "\x89PNG\r\n\x1a\n" + binary(700, 7) + binary(50, 2)}}},
        {"apple", "data.bin",
         {"Subject: Apple order\r\n", "Date: Tue, 4 Jun 2024 09:00:00 +0200\r\n", "To: x@example.com\r\n",
          "Content-Type: multipart/mixed;\tboundary=\"Apple-Mail=_1B2C\"\r\n", "Text first.\r\n"},
         {{"data.bin", binary(500, 9)}}},
        {"outlook", "original.eml,noname.eml", {"Thread-Topic: original\r\n", "See below.\r\n"}, {}},
        {"names", "\xc3\xbc" "ber lange Liste.txt,Gr\xc3\xbc\xc3\x9f" "e\xe2\x82\xac.txt,same.txt,same-2.txt,noname,y.gif",
         {"From: J\xc3\xbcrgen <j@example.com>\r\n", "Subject: \xc3\xa4\xc3\xb6\xc3\xbc caf\xc3\xa9\r\n"},
         {{"\xc3\xbc" "ber lange Liste.txt", "one\r\n"}, {"same.txt", "first\r\n"}, {"same-2.txt", "second\r\n"},
          {"noname", "GIF89a"}, {"y.gif", "GIF87a"}}},
        {"lines", "seventy.bin,fivek.bin,odd.bin", {}, {{"seventy.bin", binary(9000, 11)}, {"fivek.bin", binary(9000, 11)},
                                                         {"odd.bin", binary(100, 12)}}},
        {"quoted", "qp.bin", {}, {{"qp.bin", std::string("a=b=b soft\0\xff\xc3\xa9\r\n= not hex =4 =G1\r\nend", 37)}}},
        {"prefix", "p1.bin,p2.bin", {}, {{"p1.bin", "first"}, {"p2.bin", "second\r\n--b-other\r\nstill second"}}},
        {"single", "one.pdf", {"Subject: single\r\n"}, {{"one.pdf", "%PDF" + binary(200, 13)}}},
    };
    std::map<std::string, std::string> all = shapes();
    srv.accept().send("+OK ready\r\n").expect("USER joe").send("+OK\r\n").expect("PASS secret").send("+OK\r\n");
    for (size_t i = 0; i < cases.size(); ++i) {
        srv.expect("RETR " + std::to_string(i + 1));
        // Message i+1 of the script is the shape of case i, so the RETR numbers and the table stay
        // in step.
        srv.send("+OK\r\n" + onTheWire(crlfLines(all.at(cases[i].shape))));
    }
    // a part named as the message file, in the message file's directory
    srv.expect("RETR 99");
    srv.send("+OK\r\n" + onTheWire(crlfLines(all.at("single"))));
    srv.expectClose();
    srv.start();
    ASSERT_EQ(zemPop3Connect(0, "127.0.0.1", "joe", "secret"), 0);
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.shape);
        std::string attach = attachRoot + "/" + c.shape;
        mkdir(attach.c_str(), 0755);
        std::string out = std::string(c.shape) + ".out";
        ASSERT_EQ(zemGetEmailFile(0, static_cast<int32_t>(i + 1), out.c_str(), dir.path().c_str(), attach.c_str()), 0);
        // zemDebug writes the saved-names list here. The buffer starts empty, so the STREQ check
        // fails if nothing is written.
        char list[1100] = "";
        zemDebug(0, ZEM_DEBUG_SAVED_FILES, list, sizeof list);
        EXPECT_STREQ(list, c.list);
        std::string saved = readFile(dir.file(out));
        for (const auto& line : c.lines)
            EXPECT_NE(saved.find(line), std::string::npos) << printable(line) << " in\n" << printable(saved, 3000);
        for (const auto& [name, bytes] : c.files)
            EXPECT_EQ(readFile(attach + "/" + name), bytes) << name;
    }
    std::string same = dir.file("same");
    mkdir(same.c_str(), 0755);
    // The message file and its one attachment both want the name one.pdf in one folder. The
    // message keeps the name, and the attachment is saved as one-2.pdf, a name the saved message
    // text then refers to.
    ASSERT_EQ(zemGetEmailFile(0, 99, "one.pdf", same.c_str(), same.c_str()), 0);
    EXPECT_EQ(filesIn(same), (std::set<std::string>{"one.pdf", "one-2.pdf"}));
    EXPECT_EQ(readFile(same + "/one-2.pdf"), "%PDF" + binary(200, 13));
    EXPECT_EQ(readFile(same + "/one.pdf").rfind("From: l@example.com\r\n", 0), 0u) << "the message file is whole";
    EXPECT_NE(readFile(same + "/one.pdf").find("one-2.pdf\"]"), std::string::npos);
    zemAbort(0);
    EXPECT_TRUE(srv.wait()) << srv.report();
}

} // namespace
