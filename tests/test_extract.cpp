// Header decoding of received lines (encoded words) and the extraction of
// header lines and numbered lines: zemExtractText and zemExtractLine.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <string>

#include "decode/encoded_words.h"
#include "decode/extract.h"
#include "frame/channel.h"
#include "zem32.h"

namespace {

// ---- encoded words ---------------------------------------------------------------

// A channel record of its own; the fields around the two work areas carry a
// pattern, so that a write beyond responseBuffer or scratchText shows
// (the sanitizer cannot see inside one record).
class ExtractEncodedWords : public ::testing::Test {
protected:
    void SetUp() override
    {
        ctx_ = std::make_unique<zem::ChannelContext>();
        memset(ctx_->io.commandBuffer, 'c', sizeof ctx_->io.commandBuffer);
        memset(ctx_->compose.bodyBuffer, 'b', sizeof ctx_->compose.bodyBuffer);
    }

    void TearDown() override
    {
        EXPECT_EQ(std::string(ctx_->io.commandBuffer, sizeof ctx_->io.commandBuffer),
                  std::string(sizeof ctx_->io.commandBuffer, 'c'));
        EXPECT_EQ(std::string(ctx_->compose.bodyBuffer, sizeof ctx_->compose.bodyBuffer), std::string(sizeof ctx_->compose.bodyBuffer, 'b'));
    }

    std::string run(const std::string& line, int32_t decode)
    {
        memset(ctx_->io.responseBuffer, 'r', sizeof ctx_->io.responseBuffer);
        size_t n = std::min(line.size(), sizeof ctx_->io.responseBuffer - 1);
        memcpy(ctx_->io.responseBuffer, line.data(), n);
        ctx_->io.responseBuffer[n] = '\0';
        zem::decodeEncodedWords(ctx_.get(), decode);
        return std::string(ctx_->io.responseBuffer, strnlen(ctx_->io.responseBuffer, sizeof ctx_->io.responseBuffer));
    }

    std::unique_ptr<zem::ChannelContext> ctx_;
};

TEST_F(ExtractEncodedWords, MarkersRemovedForQuotedPrintable)
{
    struct Case {
        std::string line;
        std::string result;
    };
    const Case cases[] = {
        {"Subject: =?iso-8859-1?q?Caf=E9?=\r\n", "Subject: Caf=E9\r\n"},
        {"Subject: =?ISO-8859-1?Q?Caf=E9?= ok\r\n", "Subject: Caf=E9 ok\r\n"},
        {"Subject: =?iso-8859-1?q?a?= =?iso-8859-1?q?b?=\r\n", "Subject: a b\r\n"},
        // at most two words are handled
        {"Subject: =?iso-8859-1?q?a?= =?iso-8859-1?q?b?= =?iso-8859-1?q?c?=\r\n",
         "Subject: a b =?iso-8859-1?q?c?=\r\n"},
        // the work starts at the fifth character
        {"=?iso-8859-1?q?a?=\r\n", "=?iso-8859-1?q?a?=\r\n"},
        {"From=?iso-8859-1?q?a?=\r\n", "Froma\r\n"},
        // the start marker goes even when no end marker follows
        {"Subject: =?iso-8859-1?q?abc\r\n", "Subject: abc\r\n"},
        // other character sets stay as they are
        {"Subject: =?utf-8?q?abc?=\r\n", "Subject: =?utf-8?q?abc?=\r\n"},
        // a '?' alone is not an end marker
        {"Subject: =?iso-8859-1?q?why? so?=\r\n", "Subject: why? so\r\n"},
        {"Subject: plain\r\n", "Subject: plain\r\n"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(run(c.line, 0), c.result) << c.line;
}

TEST_F(ExtractEncodedWords, FirstBase64WordDecodedInPlace)
{
    struct Case {
        std::string line;
        std::string result;
    };
    const Case cases[] = {
        // the text after the word stays, with the line end
        {"Subject: =?iso-8859-1?b?SGVsbG8=?= world\r\n", "Subject: Hello world\r\n"},
        {"Subject: =?ISO-8859-1?B?SGVsbG8=?=\r\n", "Subject: Hello\r\n"},
        {"Subject: =?iso-8859-1?b?Q2Fm6Q==?=\r\n", "Subject: Caf\xE9\r\n"},
        {"From: =?iso-8859-1?b?Sm9l?= <joe@host>\r\n", "From: Joe <joe@host>\r\n"},
        // only the first word
        {"Subject: =?iso-8859-1?b?YQ==?= =?iso-8859-1?b?Yg==?=\r\n", "Subject: a =?iso-8859-1?b?Yg==?=\r\n"},
        // a word too short for a group decodes to nothing
        {"Subject: x=?iso-8859-1?b?YQ?=y\r\n", "Subject: xy\r\n"},
        {"Subject: =?iso-8859-1?b?" "?=\r\n", "Subject: \r\n"},   // an empty word
        // no end marker: only the start marker goes
        {"Subject: =?iso-8859-1?b?SGVsbG8=\r\n", "Subject: SGVsbG8=\r\n"},
        {"Subject: plain\r\n", "Subject: plain\r\n"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(run(c.line, 1), c.result) << c.line;
}

TEST_F(ExtractEncodedWords, DecodedBytesMayBeBinary)
{
    run("Subject: =?iso-8859-1?b?AAEC?= x\r\n", 1);
    EXPECT_EQ(std::string(ctx_->io.responseBuffer, 16), std::string("Subject: \0\1\2 x\r\n", 16));
    EXPECT_EQ(ctx_->io.responseBuffer[16], '\0');
}

TEST_F(ExtractEncodedWords, ShortAndFullLines)
{
    for (const char* line : {"", "a", "abcd", "=?is"}) {
        EXPECT_EQ(run(line, 0), line);
        EXPECT_EQ(run(line, 1), line);
    }

    // a marker with nothing after it
    EXPECT_EQ(run("Sub: =?iso-8859-1?", 0), "Sub: =?iso-8859-1?");
    EXPECT_EQ(run("Sub: =?iso-8859-1?b", 1), "Sub: =?iso-8859-1?b");
    EXPECT_EQ(run("Sub: =?iso-8859-1?b?", 1), "Sub: ");

    // a line that fills the whole buffer without a terminator
    memset(ctx_->io.responseBuffer, 'x', sizeof ctx_->io.responseBuffer);
    memcpy(ctx_->io.responseBuffer + 2000, "=?iso-8859-1?b?SGVsbG8=", 23);
    zem::decodeEncodedWords(ctx_.get(), 1);
    EXPECT_EQ(strnlen(ctx_->io.responseBuffer, sizeof ctx_->io.responseBuffer), sizeof ctx_->io.responseBuffer - 1 - 15);

    // a word that runs to the end of a full line
    std::string line = "Subject: =?iso-8859-1?b?" + std::string(2049 - 24 - 2, 'Q') + "?=";
    std::string result = run(line, 1);
    EXPECT_EQ(result.substr(0, 9), "Subject: ");
    EXPECT_EQ(result.size(), 9u + (2049u - 24u - 2u) / 4u * 3u);
}

TEST_F(ExtractEncodedWords, AnyLineOnlyShrinks)
{
    std::mt19937 rng(2047);
    const std::string pieces[] = {"=?iso-8859-1?b?", "=?ISO-8859-1?Q?", "?=", "=?iso-8859-1?", "SGVsbG8=",
                                  "\r\n", " ", "=", "?", "\xE9\xFF"};
    for (int round = 0; round < 400; ++round) {
        std::string line = "Subject: ";
        size_t want = rng() % 2100;
        while (line.size() < want)
            line += pieces[rng() % (sizeof pieces / sizeof pieces[0])];
        int32_t decode = static_cast<int32_t>(rng() % 2);
        size_t before = std::min(line.size(), sizeof ctx_->io.responseBuffer - 1);
        std::string after = run(line, decode);
        EXPECT_LE(after.size(), before);
        EXPECT_EQ(after.substr(0, 4), line.substr(0, 4));
    }
}

TEST(ExtractEncodedWordDetect, Markers)
{
    struct Case {
        const char* text;
        int32_t kind;
    };
    const Case cases[] = {
        {"Subject: =?iso-8859-1?q?Caf=E9?=", 1},
        {"Subject: =?ISO-8859-1?Q?Caf=E9?=", 1},
        {"Subject: =?iso-8859-1?b?SGVsbG8=?=", 2},
        {"Subject: =?Iso-8859-1?B?SGVsbG8=?=", 2},
        {"=?iso-8859-1?b?x?= =?iso-8859-1?q?y?=", 1},   // Q wins wherever it stands
        {"Subject: =?iso-8859-1?x?abc?=", 0},
        {"Subject: =?iso-8859-15?q?abc?=", 0},
        {"Subject: =?utf-8?b?SGVsbG8=?=", 0},
        {"Subject: =?iso-8859-1?q", 0},
        {"", 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(zem::detectEncodedWord(c.text), c.kind) << c.text;
    EXPECT_EQ(zem::detectEncodedWord(nullptr), 0);
}

TEST(ExtractRemoveLeadingChars, Table)
{
    struct Case {
        const char* text;
        int32_t n;
        const char* result;
    };
    const Case cases[] = {
        {"abcdef", 2, "cdef"}, {"abcdef", 1, "bcdef"}, {"abcdef", 6, ""},       {"abcdef", 7, "abcdef"},
        {"abcdef", 100, "abcdef"}, {"abcdef", 0, "abcdef"}, {"abcdef", -3, "abcdef"}, {"", 1, ""},
        {"", 0, ""},
    };
    for (const auto& c : cases) {
        std::string buffer = c.text;
        std::unique_ptr<char[]> text(new char[buffer.size() + 1]);
        memcpy(text.get(), buffer.c_str(), buffer.size() + 1);
        EXPECT_EQ(zem::removeLeadingChars(text.get(), c.n), static_cast<int32_t>(buffer.size())) << c.text << " " << c.n;
        EXPECT_STREQ(text.get(), c.result) << c.text << " " << c.n;
    }
    EXPECT_EQ(zem::removeLeadingChars(nullptr, 2), 0);
}

// ---- extraction -------------------------------------------------------------------

// An output area of exactly size bytes on the heap; the sanitizer reports
// any byte written beyond it.
struct Buffer {
    explicit Buffer(int32_t n) : size(n), data(new char[n > 0 ? static_cast<size_t>(n) : 1])
    {
        memset(data.get(), '#', n > 0 ? static_cast<size_t>(n) : 1);
    }
    char* get() { return data.get(); }
    int32_t size;
    std::unique_ptr<char[]> data;
};

const char* const message =
    "Return-Path: <a@b.c>\r\n"
    "From: Joe <joe@host>\r\n"
    "SubjectX: not this\r\n"
    "Subject: Hi\r\n"
    "X-Mailer: zz\r\n"
    "\r\n"
    "body line";

TEST(ExtractText, FindsTheLineAtThePattern)
{
    struct Case {
        const char* pattern;
        const char* copied;
    };
    const Case cases[] = {
        {"subject:", "Subject: Hi\r\n"},        // letter case ignored, every character compared
        {"SUBJECT: H", "Subject: Hi\r\n"},
        {"from:", "From: Joe <joe@host>\r\n"},
        {"joe@", "joe@host>\r\n"},              // the copy starts at the match
        {"x", "X: not this\r\n"},               // one character is enough
        {"Z", "zz\r\n"},
        {"", "Return-Path: <a@b.c>\r\n"},      // the empty pattern is found at the start
        {"body", "body line"},                  // last line without line end
        {"line", "line"},
    };
    for (const auto& c : cases) {
        Buffer buffer(64);
        EXPECT_EQ(zemExtractText(message, c.pattern, buffer.get(), buffer.size), static_cast<int32_t>(strlen(c.copied)))
            << c.pattern;
        EXPECT_STREQ(buffer.get(), c.copied) << c.pattern;
    }
}

// A header name is found where its line begins, not inside another
// header's value nor as the end of a longer name.
TEST(ExtractText, HeaderNamesAtTheStartOfALine)
{
    const char* text = "X-Original-Subject: old\r\n"
                       "Comment: see Subject: in the body\r\n"
                       "subject: the one\r\n"
                       "Subject: a later one\r\n";
    Buffer buffer(64);
    EXPECT_EQ(zemExtractText(text, "Subject:", buffer.get(), buffer.size), 18);
    EXPECT_STREQ(buffer.get(), "subject: the one\r\n");
    EXPECT_EQ(zemExtractText(text, "X-Original-Subject:", buffer.get(), buffer.size), 25);
    EXPECT_EQ(zemExtractText("Comment: Subject: inside only\r\n", "Subject:", buffer.get(), buffer.size), 0);
    // a pattern that is no header name is found anywhere, as before
    EXPECT_EQ(zemExtractText(text, "see Subject", buffer.get(), buffer.size), 26);
}

TEST(ExtractText, NothingFound)
{
    const char* patterns[] = {"Cc:", "Subject:X", "body line!", "\r\n\r\n\r\n"};
    for (const char* pattern : patterns) {
        Buffer buffer(64);
        EXPECT_EQ(zemExtractText(message, pattern, buffer.get(), buffer.size), 0) << pattern;
        EXPECT_EQ(buffer.get()[0], '#') << "nothing is written";
    }
    Buffer buffer(64);
    EXPECT_EQ(zemExtractText("", "a", buffer.get(), buffer.size), 0);
}

TEST(ExtractText, BufferSizes)
{
    const char* text = "Subject: Hi\r\nrest";
    struct Case {
        int32_t size;
        int32_t result;
    };
    // "Subject: Hi" CR LF is 13 characters and needs 14 bytes
    const Case cases[] = {{100, 13}, {14, 13}, {13, 0}, {5, 0}, {2, 0}, {1, 0}, {0, 0}, {-1, 0}, {INT32_MIN, 0}};
    for (const auto& c : cases) {
        Buffer buffer(c.size);
        EXPECT_EQ(zemExtractText(text, "subject:", buffer.get(), c.size), c.result) << c.size;
        if (c.result > 0) {
            EXPECT_STREQ(buffer.get(), "Subject: Hi\r\n");
        } else if (c.size > 1) {
            EXPECT_EQ(buffer.get()[0], '\0') << "a line that does not fit leaves an empty buffer";
        } else {
            EXPECT_EQ(buffer.get()[0], '#') << "nothing is written";
        }
    }

    // a 20-character line into 5 bytes
    Buffer small(5);
    EXPECT_EQ(zemExtractText("Subject: twenty char", "Subject", small.get(), 5), 0);

    // a last line without line end needs room for its terminator as well
    Buffer exact(13);
    EXPECT_EQ(zemExtractText("Subject: Hi", "Subject", exact.get(), 13), 11);
    EXPECT_STREQ(exact.get(), "Subject: Hi");
    Buffer tight(12);
    EXPECT_EQ(zemExtractText("Subject: Hi", "Subject", tight.get(), 12), 0);
}

TEST(ExtractText, NullPointers)
{
    Buffer buffer(16);
    EXPECT_EQ(zemExtractText(nullptr, "a", buffer.get(), buffer.size), 0);
    EXPECT_EQ(zemExtractText("abc", nullptr, buffer.get(), buffer.size), 0);
    EXPECT_EQ(zemExtractText("abc", "a", nullptr, 16), 0);
    EXPECT_EQ(buffer.get()[0], '#');
}

TEST(ExtractText, LargeTexts)
{
    std::string text(100000, 'a');
    text += "\r\nSubject: found\r\n";
    Buffer buffer(32);
    EXPECT_EQ(zemExtractText(text.c_str(), "subject:", buffer.get(), buffer.size), 16);
    EXPECT_STREQ(buffer.get(), "Subject: found\r\n");

    // a line far longer than the buffer
    EXPECT_EQ(zemExtractText(text.c_str(), "aaa", buffer.get(), buffer.size), 0);
    EXPECT_EQ(buffer.get()[0], '\0');

    // a pattern as long as the text
    std::string pattern = text;
    pattern[5] = 'A';
    Buffer big(static_cast<int32_t>(text.size()) + 1);
    EXPECT_EQ(zemExtractText(text.c_str(), pattern.c_str(), big.get(), big.size), 100002);
    pattern += "x";
    EXPECT_EQ(zemExtractText(text.c_str(), pattern.c_str(), big.get(), big.size), 0);
}

TEST(ExtractLine, NumberedLines)
{
    struct Case {
        const char* text;
        int32_t number;
        int32_t result;
        const char* copied;
    };
    const Case cases[] = {
        {"a\nbc\n", 1, 2, "a\n"},
        {"a\nbc\n", 2, 3, "bc\n"},
        {"a\nbc\n", 3, 0, ""},       // the empty rest after the last LF
        {"a\nbc\n", 4, 0, nullptr},  // no such line: nothing written
        {"a\nbc\n", 0, 2, "a\n"},    // 1 or less is the first line
        {"a\nbc\n", -7, 2, "a\n"},
        {"a\nbc\n", INT32_MIN, 2, "a\n"},
        {"a\nbc\n", INT32_MAX, 0, nullptr},
        {"l1\r\nl2\r\nl3", 2, 4, "l2\r\n"},
        {"l1\r\nl2\r\nl3", 3, 2, "l3"},
        {"\n\nx\n", 2, 1, "\n"},
        {"\n\nx\n", 3, 2, "x\n"},
        {"", 1, 0, ""},
        {"", 2, 0, nullptr},
        {"cr\ronly", 1, 7, "cr\ronly"},   // CR alone does not end a line
    };
    for (const auto& c : cases) {
        Buffer buffer(32);
        EXPECT_EQ(zemExtractLine(c.text, c.number, buffer.get(), buffer.size), c.result) << c.number;
        if (c.copied != nullptr) {
            EXPECT_STREQ(buffer.get(), c.copied) << c.number;
        } else {
            EXPECT_EQ(buffer.get()[0], '#') << c.number;
        }
    }
}

TEST(ExtractLine, SizesAndPointers)
{
    const char* text = "first\r\nsecond line\r\n";
    struct Case {
        int32_t size;
        int32_t result;
    };
    const Case cases[] = {{14, 13}, {13, 0}, {3, 0}, {1, 0}, {0, 0}, {-5, 0}};
    for (const auto& c : cases) {
        Buffer buffer(c.size);
        EXPECT_EQ(zemExtractLine(text, 2, buffer.get(), c.size), c.result) << c.size;
    }
    Buffer buffer(16);
    EXPECT_EQ(zemExtractLine(nullptr, 1, buffer.get(), buffer.size), 0);
    EXPECT_EQ(zemExtractLine(text, 1, nullptr, 16), 0);
    EXPECT_EQ(buffer.get()[0], '#');
}

TEST(ExtractLine, ManyLines)
{
    std::string text;
    for (int i = 1; i <= 100000; ++i)
        text += std::to_string(i) + "\n";
    Buffer buffer(16);
    EXPECT_EQ(zemExtractLine(text.c_str(), 99999, buffer.get(), buffer.size), 6);
    EXPECT_STREQ(buffer.get(), "99999\n");
    EXPECT_EQ(zemExtractLine(text.c_str(), 100000, buffer.get(), buffer.size), 7);
    EXPECT_STREQ(buffer.get(), "100000\n");
    EXPECT_EQ(zemExtractLine(text.c_str(), 100001, buffer.get(), buffer.size), 0);
    EXPECT_EQ(zemExtractLine(text.c_str(), 100002, buffer.get(), buffer.size), 0);
}

TEST(ExtractCopyLine, Table)
{
    struct Case {
        std::string source;
        int32_t size;
        int32_t result;
        std::string copied;   // with its terminator
    };
    const Case cases[] = {
        {"abc\ndef", 10, 4, std::string("abc\n\0", 5)},
        {"abc\ndef", 5, 4, std::string("abc\n\0", 5)},
        {"abc\ndef", 4, 0, std::string("\0", 1)},
        {"abc", 5, 3, std::string("abc\0", 4)},
        {"abc", 4, 0, std::string("\0", 1)},   // the terminator must fit within size - 1
        {"", 2, 0, std::string("\0", 1)},
        {"\n", 2, 1, std::string("\n\0", 2)},
        {"\r\n", 3, 2, std::string("\r\n\0", 3)},
        {"\xFF\x01\n", 8, 3, std::string("\xFF\x01\n\0", 4)},
    };
    for (const auto& c : cases) {
        Buffer buffer(c.size);
        EXPECT_EQ(zem::copyLine(c.source.c_str(), buffer.get(), c.size), c.result) << c.source << " " << c.size;
        EXPECT_EQ(std::string(buffer.get(), c.copied.size()), c.copied) << c.source << " " << c.size;
    }
    Buffer one(1);
    EXPECT_EQ(zem::copyLine("abc", one.get(), 1), 0);
    EXPECT_EQ(one.get()[0], '#');
    EXPECT_EQ(zem::copyLine(nullptr, one.get(), 1), 0);
}

TEST(ExtractText, BinaryTextsStayInsideTheBuffer)
{
    std::mt19937 rng(2545);
    for (int round = 0; round < 300; ++round) {
        std::string text(rng() % 3000, '\0');
        for (auto& c : text)
            c = static_cast<char>(1 + rng() % 255);
        std::string pattern = text.substr(text.empty() ? 0 : rng() % text.size(), rng() % 4);
        int32_t size = static_cast<int32_t>(rng() % 200);
        Buffer buffer(size);
        int32_t n = zemExtractText(text.c_str(), pattern.c_str(), buffer.get(), size);
        EXPECT_GE(n, 0);
        EXPECT_LT(n, size > 0 ? size : 1);
        n = zemExtractLine(text.c_str(), static_cast<int32_t>(rng() % 20) - 2, buffer.get(), size);
        EXPECT_GE(n, 0);
        EXPECT_LT(n, size > 0 ? size : 1);
    }
}

} // namespace
