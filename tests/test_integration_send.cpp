// Sending real messages through Postfix, through the exported functions
// only: every body format, alternatives, inline images, attachments, message
// files, copies and headers. Each message is found again in the Maildir
// Postfix delivers to (by its Subject, unique to this run), parsed back with
// Python's email package, and compared with what was sent. Postfix here
// refuses a bare LF, so every message it accepted also had its line ends
// right. Without ZEM_SERVERS_ENV these tests skip.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <dirent.h>
#include <iostream>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "servers_env.h"
#include "test_util.h"
#include "zem32.h"

namespace {

using namespace zemtest;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kHost = "127.0.0.1";
constexpr const char* kFrom = "Zem Sender <testuser@zem.test>";

// the ports and the mechanism the library picks on each
struct Port {
    const char* key;
    const char* mechanism;
};
constexpr Port kCramMd5{"ZEM_SMTP_AUTH_PORT", "CRAM-MD5"};
constexpr Port kLogin{"ZEM_SMTP_AUTH_LOGIN_PORT", "LOGIN"};
constexpr Port kPlain{"ZEM_SMTP_AUTH_PLAIN_PORT", "PLAIN"};

std::string lf(std::string text)
{
    for (size_t p; (p = text.find("\r\n")) != std::string::npos;)
        text.erase(p, 1);
    return text;
}

// Python prints the decoded text as Latin-1 characters in UTF-8
std::string latin1ToUtf8(const std::string& bytes)
{
    std::string out;
    for (unsigned char c : bytes) {
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// One message to send; empty texts are left out.
struct Outgoing {
    Port port = kCramMd5;
    int format = 0;
    std::string to = "Ann Example <ann@zem.test>";
    std::string cc;
    std::string bcc;
    std::string body;
    std::string attachments;
    std::string alternate;
    std::string extraHeaders;
    std::string replyTo;
    std::string contentType;
    bool allow8Bit = false;
};

// A delivered copy: Postfix's trace headers, then the message as sent.
struct Stored {
    std::string path;
    std::string trace;
    std::string message;
};

class IntegrationSend : public ::testing::Test {
protected:
    ServersEnv env;
    TempDir dir;
    std::string logPath = dir.file("trace.log");
    std::string maildir;
    // the Subject of every delivered file seen so far, by file name
    std::map<std::string, std::string> subjects;
    int sent = 0;

    void SetUp() override
    {
        if (!env.available())
            GTEST_SKIP() << "ZEM_SERVERS_ENV is not set: no mail servers to test against";
        ASSERT_TRUE(env.error().empty()) << env.error();
        maildir = env.get("ZEM_SMTP_MAILDIR") + "/new";
    }

    void TearDown() override
    {
        zemRelease();
        if (HasFailure())
            std::cerr << "---- library log of the last message\n" << readFile(logPath) << "----\n";
    }

    // a Subject no other message of this or another run carries
    std::string uniqueSubject(const std::string& what)
    {
        static const long long stamp = std::chrono::system_clock::now().time_since_epoch().count();
        return what + " [" + std::to_string(getpid()) + "." + std::to_string(stamp) + "." +
               std::to_string(++sent) + "]";
    }

    std::string errorText(int32_t code)
    {
        char buf[512] = {};
        zemErrorText(0, code, buf, sizeof buf);
        return buf;
    }

    // Sends one message in a session of its own on a fresh channel: connect
    // with EHLO and AUTH, send, QUIT. The result of the first step that
    // failed, else 0.
    int32_t send(const Outgoing& m, const std::string& subject)
    {
        zemRelease();
        if (zemAttach(1) != 1)
            return -71;
        zemIntegerParam(0, ZEM_REPLY_TIMEOUT, 5000);
        zemIntegerParam(0, ZEM_CONNECT_TIMEOUT, 3000);
        zemIntegerParam(0, ZEM_BODY_TIMEOUT, 5000);
        zemIntegerParam(0, ZEM_STEP_INTERVAL, 1);
        zemIntegerParam(0, ZEM_POLL_SLEEP, 20);
        // no close pause or login pacing to wait for
        zemIntegerParam(0, ZEM_CLOSE_PAUSE, 0);
        zemIntegerParam(0, ZEM_LOGIN_PACING, 0);
        if (zemStringParam(0, ZEM_LOG_FILE, logPath.c_str()) <= 0)
            return -67;
        zemIntegerParam(0, ZEM_SMTP_PORT, env.port(m.port.key));
        zemIntegerParam(0, ZEM_USE_EHLO, 1);
        zemStringParam(0, ZEM_USER_NAME, env.get("ZEM_MAIL_USER").c_str());
        zemStringParam(0, ZEM_AUTH_PASSWORD, env.get("ZEM_MAIL_PASSWORD").c_str());
        zemIntegerParam(0, ZEM_MESSAGE_FORMAT, m.format);
        zemIntegerParam(0, ZEM_ALLOW_8BIT, m.allow8Bit ? 1 : 0);
        // the content type is kept for the whole process: always set it
        zemStringParam(0, ZEM_CONTENT_TYPE, m.contentType.c_str());
        if (!m.alternate.empty())
            zemStringParam(0, ZEM_ALTERNATE_TEXT, m.alternate.c_str());
        if (!m.extraHeaders.empty())
            zemStringParam(0, ZEM_EXTRA_HEADERS, m.extraHeaders.c_str());
        auto text = [](const std::string& s) { return s.empty() ? nullptr : s.c_str(); };
        int32_t r = zemSmtpConnect(0, kHost, kFrom, text(m.replyTo));
        if (r != 0)
            return r;
        r = zemSendEmail(0, m.to.c_str(), text(m.cc), text(m.bcc), subject.c_str(), m.body.c_str(),
                         text(m.attachments));
        int32_t closed = zemClose(0);
        return r != 0 ? r : closed;
    }

    // sends and expects the server to accept the message
    void sendOk(const Outgoing& m, const std::string& subject)
    {
        int32_t r = send(m, subject);
        ASSERT_EQ(r, 0) << errorText(r) << "\n" << subject;
        std::string log = readFile(logPath);
        EXPECT_NE(log.find(std::string("AUTH ") + m.port.mechanism + " ok\r\n"), std::string::npos)
            << "authenticated with " << m.port.mechanism << " on " << m.port.key;
    }

    std::string makeFile(const std::string& name, const std::string& content)
    {
        std::string path = dir.file(name);
        writeFile(path, content);
        return path;
    }

    // the Subject line's value in the header block of a stored file
    static std::string subjectOf(const std::string& text)
    {
        size_t end = text.find("\n\n");
        std::string head = text.substr(0, end);
        size_t at = head.find("\nSubject: ");
        if (at == std::string::npos)
            return "";
        at += 10;
        return head.substr(at, head.find('\n', at) - at);
    }

    // The copies of the message with this Subject that Postfix delivered,
    // once there are count of them; polled, for at most 10 s.
    std::vector<Stored> delivered(const std::string& subject, size_t count = 1)
    {
        auto end = Clock::now() + 10s;
        std::vector<std::string> paths;
        for (;;) {
            paths.clear();
            if (DIR* d = opendir(maildir.c_str())) {
                while (dirent* e = readdir(d)) {
                    std::string name = e->d_name;
                    if (name[0] == '.')
                        continue;
                    auto it = subjects.find(name);
                    if (it == subjects.end())
                        // Postfix writes a copy in tmp/ and moves it here whole
                        it = subjects.emplace(name, subjectOf(readFile(maildir + "/" + name))).first;
                    if (it->second == subject)
                        paths.push_back(maildir + "/" + name);
                }
                closedir(d);
            }
            if (paths.size() >= count || Clock::now() >= end)
                break;
            std::this_thread::sleep_for(20ms);
        }
        std::vector<Stored> out;
        for (const auto& p : paths)
            out.push_back(split(p));
        return out;
    }

    // Postfix's trace headers come first: Return-Path, X-Original-To,
    // Delivered-To and Received with its continuation lines
    static Stored split(const std::string& path)
    {
        std::string text = readFile(path);
        static const std::regex trace("^(Return-Path|X-Original-To|Delivered-To|Received): ");
        size_t at = 0;
        for (;;) {
            size_t eol = text.find('\n', at);
            if (eol == std::string::npos)
                break;
            std::string line = text.substr(at, eol - at);
            bool continuation = !line.empty() && (line[0] == ' ' || line[0] == '\t') && at > 0;
            if (!continuation && !std::regex_search(line, trace))
                break;
            at = eol + 1;
        }
        return {path, text.substr(0, at), text.substr(at)};
    }

    // the single copy for the one recipient
    Stored deliveredOnce(const std::string& subject)
    {
        auto copies = delivered(subject);
        if (copies.size() != 1) {
            ADD_FAILURE() << copies.size() << " copies of \"" << subject << "\" in " << maildir;
            return {};
        }
        return copies[0];
    }

    // The MIME tree of a stored message as tests/tools/mime_tree.py prints
    // it, decoded texts included.
    std::string mimeTree(const std::string& path)
    {
        std::string out;
        int status = runCommand("PYTHONIOENCODING=utf-8 python3 " + shellQuoted(std::string(ZEM_SOURCE_DIR) +
                                                                                "/tests/tools/mime_tree.py") +
                                    " --text " + shellQuoted(path) + " 2>&1",
                                &out);
        if (status != 0)
            return "<mime_tree.py failed with " + std::to_string(status) + ">\n" + out;
        return out;
    }
};

std::string indent(int depth) { return std::string(2 * static_cast<size_t>(depth), ' '); }

// A MIME tree as mime_tree.py prints it, built from what was sent.
struct Tree {
    std::string text;

    Tree& node(int depth, const std::string& type)
    {
        text += indent(depth) + type + "\n";
        return *this;
    }
    // a text part: its decoded payload (LF line ends), then its lines
    Tree& textLeaf(int depth, const std::string& type, const std::string& payload)
    {
        text += indent(depth) + type + " bytes=" + std::to_string(payload.size()) + " md5=" + md5sumOfBytes(payload) +
                "\n";
        std::string printable = latin1ToUtf8(payload);
        for (size_t at = 0;;) {
            size_t eol = printable.find('\n', at);
            std::string line = printable.substr(at, eol == std::string::npos ? std::string::npos : eol - at);
            while (!line.empty() && line.back() == '\r')
                line.pop_back();
            text += indent(depth) + "| " + line + "\n";
            if (eol == std::string::npos)
                break;
            at = eol + 1;
        }
        return *this;
    }
    // a file part: its size and MD5 are the original file's
    Tree& filePart(int depth, const std::string& type, const std::string& path, const std::string& shownName,
                   const std::string& more = " disposition=attachment")
    {
        struct stat st {};
        stat(path.c_str(), &st);
        text += indent(depth) + type + " filename=" + shownName + more + " bytes=" + std::to_string(st.st_size) +
                " md5=" + md5sumOfFile(path) + "\n";
        return *this;
    }
};

// The bytes the library put on the wire from the server's go-ahead for the
// data to the end of data, taken from the "S: " records of its debug log.
// A record runs up to the next line that starts another record.
std::string dataOnTheWire(const std::string& log)
{
    size_t at = log.find("S: DATA\r\n");
    if (at == std::string::npos || (at = log.find("354 ", at)) == std::string::npos)
        return "<no DATA in the log>";
    at = log.find("\r\n", at) + 2;
    static const std::regex recordStart("^(S: |P: |r: |R: |<[ 0-9]{3}:-?[0-9]+>\r\n|\\*\\*\\* |Opening |ERROR)");
    std::string data;
    while (at < log.size()) {
        size_t next = at;
        for (;;) {
            next = log.find("\r\n", next);
            if (next == std::string::npos) {
                next = log.size();
                break;
            }
            next += 2;
            if (next >= log.size() || std::regex_search(log.substr(next, 16), recordStart))
                break;
        }
        std::string record = log.substr(at, next - at);
        if (record.rfind("S: ", 0) == 0) {
            data += record.substr(3);
            if (data.size() >= 5 && data.compare(data.size() - 5, 5, "\r\n.\r\n") == 0)
                return data;
        }
        at = next;
    }
    return "<no end of data in the log>\n" + data;
}

// Lines that begin with dots, an empty one, a long one, 8-bit bytes, a tab.
const std::string kQpBody = "Dear reader,\r\n"
                            ".a line that begins with a dot\r\n"
                            "..and one with two\r\n"
                            ".\r\n"
                            "\r\n" +
                            std::string(150, 'q') + " and a long line " + std::string(150, 'Q') +
                            "\r\n"
                            "caf\xe9, cr\xe8" "me br\xfb" "l\xe9" "e = 100%\ttab\r\n"
                            "last line";

// Plain lines of 7-bit text are wrapped at 78 characters; this body holds
// 8-bit bytes, so it is declared and goes quoted-printable, unwrapped.
const std::string kPlainBody = "Dear reader,\r\n"
                               ".a line that begins with a dot\r\n"
                               "..and one with two\r\n"
                               ".\r\n"
                               "\r\n" +
                               std::string(100, 'p') +
                               "\r\n"
                               "caf\xe9, cr\xe8" "me br\xfb" "l\xe9" "e\r\n"
                               "last line";

const std::string kHtmlBody = "<html><body>\r\n"
                              "<p>caf\xe9</p>\r\n"
                              ".dot first\r\n"
                              "<p>" +
                              std::string(1500, 'h') +
                              "</p>\r\n"
                              "</body></html>";

TEST_F(IntegrationSend, EveryBodyFormatArrivesAndDecodesToWhatWasSent)
{
    std::string file = makeFile("table.csv", "id,name\r\n1,one\r\n2,two\r\n");
    struct Case {
        const char* name;
        Port port;
        int format;
        const char* contentType;   // ZEM_CONTENT_TYPE
        bool allow8Bit;
        const std::string& body;
        std::string decoded;       // the body part's text as a parser decodes it
        bool attach;
        const char* partType;      // as the parser names it
        const char* stored;        // in the stored message, LF line ends
    } cases[] = {
        {"plain", kCramMd5, 0, "", true, kPlainBody, lf(kPlainBody), false, "text/plain",
         "\nMIME-Version: 1.0\nContent-Type: text/plain; charset=UTF-8\nContent-Transfer-Encoding: quoted-printable\n"
         "\nDear reader,\n.a line that begins with a dot\n..and one with two\n.\n\n"},
        {"plain with a file", kLogin, 0, "", true, kPlainBody, lf(kPlainBody), true, "text/plain",
         "\nContent-Type: text/plain; charset=UTF-8\nContent-Transfer-Encoding: quoted-printable\n\nDear reader,\n"},
        {"quoted-printable", kPlain, 1, "", false, kQpBody, lf(kQpBody), false, "text/plain",
         "\nContent-Type: text/plain; charset=UTF-8\nContent-Transfer-Encoding: quoted-printable\n\nDear reader,\n"},
        {"enriched", kCramMd5, 3, "", false, kQpBody, lf(kQpBody), true, "text/enriched",
         "\nContent-Type: text/enriched; charset=UTF-8\nContent-Transfer-Encoding: quoted-printable\n\n"},
        {"iso-8859-1", kLogin, 4, "", false, kQpBody, lf(kQpBody), false, "text/plain",
         "\nContent-Type: text/plain; charset=iso-8859-1\nContent-Transfer-Encoding: quoted-printable\n\n"},
        {"own content type", kPlain, 9, "Content-Type: text/x-zem-notes; format=fixed", false, kQpBody,
         lf(kQpBody), true, "text/x-zem-notes",
         "\nContent-Type: text/x-zem-notes; format=fixed\nContent-Transfer-Encoding: quoted-printable\n\n"},
        {"HTML", kCramMd5, 2, "", true, kHtmlBody, lf(kHtmlBody), true, "text/html",
         "\nContent-Type: text/html; charset=UTF-8\nContent-Transfer-Encoding: quoted-printable\n\n"
         "<html><body>\n<p>caf=E9</p>\n.dot first\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Outgoing m;
        m.port = c.port;
        m.format = c.format;
        m.contentType = c.contentType;
        m.allow8Bit = c.allow8Bit;
        m.body = c.body;
        if (c.attach)
            m.attachments = file;
        std::string subject = uniqueSubject(std::string("format ") + c.name);
        sendOk(m, subject);
        Stored s = deliveredOnce(subject);
        ASSERT_FALSE(s.path.empty());
        EXPECT_NE(s.message.find(c.stored), std::string::npos) << s.message.substr(0, 2000);
        Tree want;
        if (c.format == 0 && !c.attach) {
            // one part: the body is the message's text, and the end of
            // data leaves an empty last line
            want.textLeaf(0, c.partType, c.decoded + "\n\n");
        } else {
            // the body comes back as it was, its last line break or none
            int depth = 1;
            want.node(0, c.format == 2 ? "multipart/related" : "multipart/mixed");
            want.textLeaf(depth, c.partType, c.decoded);
            if (c.attach)
                want.filePart(depth, "application/octet-stream", file, "table.csv");
        }
        EXPECT_EQ(mimeTree(s.path), want.text);
    }
}

TEST_F(IntegrationSend, HtmlWithAlternativeInlineImagesAFileAndOwnHeaders)
{
    std::string gifBytes = std::string("GIF89a\x01\x00\x01\x00\x80\x00\x00", 13) + std::string("\0\xff\r\n.\r\n", 7);
    std::string gif = makeFile("logo.gif", gifBytes);
    std::string jpg = makeFile("photo.JPG", std::string("\xff\xd8\xff\xe0", 4) + std::string(3000, '\x80') + "\xff\xd9");
    std::string pdf = makeFile("r.pdf", "%PDF-1.4\n" + std::string(200, '\n'));
    Outgoing m;
    m.port = kLogin;
    m.format = 2;
    m.alternate = "Plain words for plain readers.\r\n.a dotted line\r\n" + std::string(300, 'a');
    m.body = "<html><body>\r\n"
             "<p>Logo: <img src=\"cid:message-root.1\"></p>\r\n"
             ".dot first\r\n"
             "<p>" + std::string(1800, 'w') + "</p>\r\n"
             "<p>Photo: <img src=\"cid:message-root.2\"></p>\r\n"
             "</body></html>";
    m.attachments = gif + "," + jpg + "," + pdf + "|Quarterly report.pdf";
    m.replyTo = "Help Desk <desk@zem.test>";
    m.extraHeaders = "X-Zem-Run: integration\r\nX-Priority: 3";
    std::string subject = uniqueSubject("HTML with pictures");
    sendOk(m, subject);
    Stored s = deliveredOnce(subject);
    ASSERT_FALSE(s.path.empty());
    std::string head = s.message.substr(0, s.message.find("\n\n") + 1);
    EXPECT_TRUE(std::regex_search(head, std::regex("^Message-ID: <message-root\\.[0-9a-f.]+@zem\\.test>\n"))) << head;
    EXPECT_NE(head.find("\nTo: Ann Example <ann@zem.test>\nFrom: Zem Sender <testuser@zem.test>\n"
                        "Reply-To: Help Desk <desk@zem.test>\nSubject: " + subject +
                        "\nX-Zem-Run: integration\nX-Priority: 3\nMIME-Version: 1.0\n"),
              std::string::npos)
        << head;
    EXPECT_EQ(mimeTree(s.path), Tree()
                                    .node(0, "multipart/related")
                                    .node(1, "multipart/alternative")
                                    .textLeaf(2, "text/plain", lf(m.alternate))
                                    .textLeaf(2, "text/html", lf(m.body))
                                    .filePart(1, "image/gif", gif, "logo.gif", " cid=<message-root.1> disposition=inline")
                                    .filePart(1, "image/jpeg", jpg, "photo.JPG", " cid=<message-root.2> disposition=inline")
                                    .filePart(1, "application/octet-stream", pdf, "Quarterly report.pdf")
                                    .text);
}

TEST_F(IntegrationSend, AttachmentsOfEverySizeArriveByteForByte)
{
    std::string binary(1000000, '\0');
    uint32_t x = 2463534242u;
    for (auto& b : binary) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<char>(x >> 24);
    }
    struct File {
        std::string name;
        std::string content;
    } files[] = {
        {"empty.bin", ""},
        {"one.bin", "\xff"},
        {"f57.bin", binary.substr(1000, 57)},
        {"f58.bin", binary.substr(2000, 58)},
        {"big.bin", binary},
    };
    std::string list;
    uint32_t total = 0;
    for (const auto& f : files) {
        list += (list.empty() ? "" : ",") + makeFile(f.name, f.content);
        total += static_cast<uint32_t>(f.content.size());
    }
    Outgoing m;
    m.port = kPlain;
    m.body = "Five files.";
    m.attachments = list;
    std::string subject = uniqueSubject("files");
    sendOk(m, subject);
    EXPECT_EQ(zemStatistics(0, ZEM_STAT_ATTACH_READ), static_cast<int32_t>(total));
    Stored s = deliveredOnce(subject);
    ASSERT_FALSE(s.path.empty());
    Tree want;
    want.node(0, "multipart/mixed").textLeaf(1, "text/plain", "Five files.");
    for (const auto& f : files)
        want.filePart(1, "application/octet-stream", dir.file(f.name), f.name);
    EXPECT_EQ(mimeTree(s.path), want.text);
}

TEST_F(IntegrationSend, BodyFromAMessageFile)
{
    struct Case {
        int format;
        std::string content;    // of the message file
        std::string decoded;
    } cases[] = {
        // LF and CR LF line ends alike; a plain message has no MIME part, and
        // the end of data leaves an empty last line
        {0, "From a file.\n.dot\r\n..dots\n.\n\nend\n", "From a file.\n.dot\n..dots\n.\n\nend\n\n"},
        {1, "caf\xe9\n." + std::string(200, 'l') + "\r\nend", "caf\xe9\n." + std::string(200, 'l') + "\nend"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.format);
        Outgoing m;
        m.format = c.format;
        m.body = "@" + makeFile("body.txt", c.content);
        std::string subject = uniqueSubject("message file");
        sendOk(m, subject);
        Stored s = deliveredOnce(subject);
        ASSERT_FALSE(s.path.empty());
        Tree want;
        if (c.format == 0)
            want.textLeaf(0, "text/plain", c.decoded);
        else
            want.node(0, "multipart/mixed").textLeaf(1, "text/plain", c.decoded);
        EXPECT_EQ(mimeTree(s.path), want.text);
    }
}

TEST_F(IntegrationSend, EveryRecipientGetsACopyAndBccStaysHidden)
{
    Outgoing m;
    m.port = kCramMd5;
    m.to = "Ann <ann@zem.test>, Bob <bob@zem.test>";
    m.cc = "Carl <carl@zem.test>,Dora <dora@example.org>";
    m.bcc = "Eve <eve@zem.test>";
    m.body = "For all of you.";
    std::string subject = uniqueSubject("copies");
    sendOk(m, subject);
    auto copies = delivered(subject, 5);
    ASSERT_EQ(copies.size(), 5u);
    std::set<std::string> recipients;
    for (const auto& c : copies) {
        std::smatch to;
        if (std::regex_search(c.trace, to, std::regex("\nDelivered-To: ([^\n]*)\n")))
            recipients.insert(to[1]);
        EXPECT_EQ(c.message, copies[0].message) << "the same message for everyone";
    }
    EXPECT_EQ(recipients, (std::set<std::string>{"ann@zem.test", "bob@zem.test", "carl@zem.test",
                                                 "dora@example.org", "eve@zem.test"}));
    const std::string& msg = copies[0].message;
    EXPECT_NE(msg.find("\nTo: Ann <ann@zem.test>, Bob <bob@zem.test>\n"), std::string::npos) << msg;
    // the header separates addresses with ", " whatever the list held
    EXPECT_NE(msg.find("\nCC: Carl <carl@zem.test>, Dora <dora@example.org>\n"), std::string::npos) << msg;
    EXPECT_EQ(msg.find("eve@"), std::string::npos) << msg;
    EXPECT_EQ(msg.find("Bcc"), std::string::npos) << msg;
}

// What Postfix stored after its trace headers is, byte for byte, what the
// library sent (dots unstuffed, CR LF as LF).
TEST_F(IntegrationSend, StoredMessageIsWhatWentOnTheWire)
{
    Outgoing m;
    m.port = kPlain;
    m.format = 1;
    m.replyTo = "Desk <desk@zem.test>";
    m.extraHeaders = "X-First: 1\r\nX-Second: two";
    m.cc = "Carl <carl@zem.test>";
    m.body = kQpBody;
    m.attachments = makeFile("f58.bin", std::string(58, '.')) + "," + makeFile("dot.txt", ".\r\n.\r\n");
    std::string subject = uniqueSubject("wire");
    sendOk(m, subject);
    std::string wire = dataOnTheWire(readFile(logPath));
    ASSERT_GE(wire.size(), 5u);
    ASSERT_EQ(wire.substr(wire.size() - 5), "\r\n.\r\n") << wire;
    for (size_t p = 0; p < wire.size(); ++p) {
        if (wire[p] == '\n') {
            ASSERT_TRUE(p > 0 && wire[p - 1] == '\r') << "bare LF at " << p;
        }
    }
    // the message is everything up to the "." line, each line unstuffed
    std::string message;
    std::string text = wire.substr(0, wire.size() - 3);
    for (size_t at = 0; at < text.size();) {
        size_t eol = text.find("\r\n", at);
        std::string line = text.substr(at, eol - at);
        if (!line.empty() && line[0] == '.')
            line.erase(0, 1);
        message += line + "\n";
        at = eol + 2;
    }
    auto copies = delivered(subject, 2);
    ASSERT_EQ(copies.size(), 2u);
    for (const auto& c : copies)
        EXPECT_EQ(c.message, message);
    EXPECT_NE(message.find("\nX-First: 1\nX-Second: two\n"), std::string::npos) << message;
}

// International text through the real server: a UTF-8 Subject, display
// names, body and attachment name, and a To list long enough to be folded.
// Every copy Postfix stored is judged like the scripted server's captures:
// Python's email package without defects and with the inputs back,
// reformime with the same tree, no line over 998 octets.
TEST_F(IntegrationSend, InternationalMessageWithALongToListParsesTheSameWhenStored)
{
    auto hex = [](const std::string& text) {
        static const char digits[] = "0123456789abcdef";
        std::string out;
        for (unsigned char c : text) {
            out += digits[c >> 4];
            out += digits[c & 15];
        }
        return out.empty() ? std::string("-") : out;
    };
    const std::string run = uniqueSubject("run");
    const std::string subject = "Gr\xc3\xbc\xc3\x9f" "e aus K\xc3\xb6ln, " + run;
    const std::string body = "Sch\xc3\xb6ne Gr\xc3\xbc\xc3\x9f" "e\r\n\xe2\x82\xac 5, trailing blank \r\n";
    const std::string content = "attached \xc3\xa9\r\n" + std::string(3000, 'z');
    const std::string shown = "\xc3\xa4rger \xe2\x82\xac.txt";
    Outgoing m;
    m.port = kCramMd5;
    std::string expected = "header Subject utf-8 " + hex(subject) + "\n";
    expected += "address From utf-8 " + hex("Zem Sender") + " " + hex("testuser@zem.test") + "\n";
    m.to.clear();
    const int count = 24;
    for (int i = 0; i < count; ++i) {
        std::string name = "J\xc3\xbcrgen " + std::to_string(i);
        std::string address = "user" + std::to_string(i) + "@zem.test";
        m.to += (m.to.empty() ? "" : ",") + name + " <" + address + ">";
        expected += "address To utf-8 " + hex(name) + " " + hex(address) + "\n";
    }
    m.format = 0;
    m.body = body;
    std::string file = makeFile("international.bin", content);
    m.attachments = file + "|" + shown;
    expected += "text text/plain utf-8 " + hex(body) + "\n";
    expected += "file application/octet-stream utf-8 " + hex(shown) + " " + file + "\n";
    m.extraHeaders = "X-Zem-Run: " + run;
    ASSERT_EQ(send(m, subject), 0);

    // the copies, found by their run header (the Subject is encoded)
    std::vector<std::string> copies;
    for (auto end = Clock::now() + 10s; Clock::now() < end && copies.size() < count;) {
        copies.clear();
        if (DIR* d = opendir(maildir.c_str())) {
            while (dirent* e = readdir(d))
                if (e->d_name[0] != '.' &&
                    readFile(maildir + "/" + e->d_name).find("\nX-Zem-Run: " + run + "\n") != std::string::npos)
                    copies.push_back(maildir + "/" + e->d_name);
            closedir(d);
        }
        if (copies.size() < count)
            std::this_thread::sleep_for(50ms);
    }
    ASSERT_EQ(copies.size(), static_cast<size_t>(count));
    std::string expectedPath = dir.file("expected.txt");
    writeFile(expectedPath, expected);
    for (const auto& copy : copies) {
        std::string out;
        runCommand("python3 " + shellQuoted(std::string(ZEM_SOURCE_DIR) + "/tests/tools/check_message.py") + " " +
                       shellQuoted(copy) + " " + shellQuoted(expectedPath) + " 2>&1",
                   &out);
        EXPECT_EQ(out, "OK\n") << copy;
    }
}

} // namespace
