// Base64 and quoted-printable: the encoders of outgoing mail, the decoders
// of received mail, and zemEncodeBuffer / zemDecodeBuffer.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "codec/base64.h"
#include "codec/base64_decode.h"
#include "codec/quoted_printable.h"
#include "frame/channel.h"
#include "zem32.h"

namespace {

// ---- helpers ---------------------------------------------------------------

// An output area of exactly the size asked for, on the heap, so that the
// address sanitizer reports any byte written beyond it.
struct ExactBuffer {
    // The area is filled with a known byte so that tests can see which bytes were written. A size
    // of 0 still gets one byte, so get() always points at writable memory.
    explicit ExactBuffer(size_t n, char fill = '\x5A') : size(n), data(new char[n == 0 ? 1 : n])
    {
        memset(data.get(), fill, n == 0 ? 1 : n);
    }
    char* get() { return data.get(); }
    // Copies the first n bytes, NUL bytes included.
    std::string text(size_t n) const { return std::string(data.get(), n); }
    size_t size;
    std::unique_ptr<char[]> data;
};

// Sizes the output for the worst case so that any overflow is caught by the sanitizer. 100 bytes
// start (100 + 56) / 57 = 2 chunks, so the area has 156 bytes, of which 140 are used.
std::string encode(const std::string& bytes)
{
    // the largest output: 78 bytes for every started chunk of 57
    size_t capacity = (bytes.size() + 56) / 57 * 78;
    ExactBuffer out(capacity);
    int32_t n = zemEncodeBuffer(bytes.data(), out.get(), static_cast<int32_t>(bytes.size()));
    EXPECT_GE(n, 0);
    EXPECT_LE(static_cast<size_t>(n), capacity);
    return out.text(static_cast<size_t>(n));
}

// Decodes into an area of the decoded size plus the terminator, no more.
std::string decode(const std::string& text, size_t expectedSize)
{
    // The one byte beyond the decoded size takes the terminating zero the decoder writes; a longer
    // output would overflow this exact area.
    ExactBuffer out(expectedSize + 1);
    int32_t n = zemDecodeBuffer(text.data(), out.get(), static_cast<int32_t>(text.size()));
    EXPECT_EQ(static_cast<size_t>(n), expectedSize) << "decoding [" << text << "]";
    // On a negative or too-large count, no text is copied out, so the copy never reads past the
    // area.
    if (n < 0 || static_cast<size_t>(n) > expectedSize)
        return {};
    // Empty input writes nothing, not even the zero byte, so the terminator is checked only for
    // non-empty text.
    if (!text.empty()) {
        EXPECT_EQ(out.get()[n], '\0') << "the decoded bytes are followed by a zero byte";
    }
    return out.text(static_cast<size_t>(n));
}

// A plain reference encoder, one unbroken line, for comparison.
std::string referenceBase64(const std::string& bytes)
{
    static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    // Each whole group of three bytes forms a 24-bit value v, cut into four 6-bit indexes from the
    // top. "abc" is 0x616263, which gives the indexes 24, 22, 9 and 35, spelling YWJj.
    for (; i + 2 < bytes.size(); i += 3) {
        uint32_t v = (uint32_t(uint8_t(bytes[i])) << 16) | (uint32_t(uint8_t(bytes[i + 1])) << 8) | uint8_t(bytes[i + 2]);
        out += abc[v >> 18];
        out += abc[(v >> 12) & 63];
        out += abc[(v >> 6) & 63];
        out += abc[v & 63];
    }
    // One or two leftover bytes are padded with "==" or "=", and the missing bytes count as zero
    // bits.
    size_t left = bytes.size() - i;
    if (left == 1) {
        uint32_t v = uint32_t(uint8_t(bytes[i])) << 16;
        out += abc[v >> 18];
        out += abc[(v >> 12) & 63];
        out += "==";
    } else if (left == 2) {
        uint32_t v = (uint32_t(uint8_t(bytes[i])) << 16) | (uint32_t(uint8_t(bytes[i + 1])) << 8);
        out += abc[v >> 18];
        out += abc[(v >> 12) & 63];
        out += abc[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

// The reference text cut into lines of 76 characters, each with CR LF.
std::string referenceLines(const std::string& bytes)
{
    // A cut every 76 characters matches 57 input bytes, so these lines line up with the encoder's
    // chunks.
    std::string flat = referenceBase64(bytes);
    std::string out;
    for (size_t i = 0; i < flat.size(); i += 76)
        out += flat.substr(i, 76) + "\r\n";
    return out;
}

// Only the low byte of each generator output is used, so a given seed always yields the same
// bytes.
std::string randomBytes(std::mt19937& rng, size_t n)
{
    std::string s(n, '\0');
    for (auto& c : s)
        c = static_cast<char>(rng() & 0xFF);
    return s;
}

// ---- base64 encoding ---------------------------------------------------------

struct Vector {
    const char* plain;
    const char* encoded;
};

// RFC 4648, section 10
const Vector rfc4648[] = {
    {"", ""},
    {"f", "Zg=="},
    {"fo", "Zm8="},
    {"foo", "Zm9v"},
    {"foob", "Zm9vYg=="},
    {"fooba", "Zm9vYmE="},
    {"foobar", "Zm9vYmFy"},
};

// The encoder ends every line with CR LF, so each vector gets one appended; the empty input
// encodes to nothing at all.
TEST(CodecBase64Encode, Rfc4648Vectors)
{
    for (const auto& v : rfc4648) {
        std::string expected = *v.encoded ? std::string(v.encoded) + "\r\n" : "";
        EXPECT_EQ(encode(v.plain), expected) << "plain [" << v.plain << "]";
    }
}

TEST(CodecBase64Encode, ResultsAndLineStructure)
{
    struct Case {
        std::string bytes;
        std::string expected;
    };
    const Case cases[] = {
        {"abc", "YWJj\r\n"},
        {std::string(1, '\0'), "AA==\r\n"},
        {"\xFF\xFE", "//4=\r\n"},
        {"\xFF\xFF\xFF", "////\r\n"},
        {"\xFB\xEF\xBE", "++++\r\n"},
        {std::string(3, '\0'), "AAAA\r\n"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(encode(c.bytes), c.expected);

    // counts: 4 per started group of 3 and CR LF per chunk of 57
    const std::pair<int32_t, int32_t> sizes[] = {
        {1, 6}, {2, 6}, {3, 6}, {4, 10}, {56, 78}, {57, 78}, {58, 84}, {100, 140}, {114, 156}, {115, 162},
    };
    // For 58 bytes, a full chunk of 57 gives 76 + 2 characters and the last byte gives 4 + 2, 84
    // in all. For 115, two full chunks give 156 and one byte gives 6 more, 162.
    for (const auto& [in, out] : sizes) {
        std::string bytes(static_cast<size_t>(in), 'x');
        std::string text = encode(bytes);
        EXPECT_EQ(static_cast<int32_t>(text.size()), out) << in << " bytes";
    }

    // 100 bytes: a line of 76 characters and one of 60
    std::string text = encode(std::string(100, 'q'));
    // 100 bytes are one chunk of 57, giving 76 characters, and 43 left over, giving 15 groups or
    // 60 characters; each line ends with CR LF.
    ASSERT_EQ(text.size(), 140u);
    EXPECT_EQ(text.find("\r\n"), 76u);
    EXPECT_EQ(text.substr(78).find("\r\n"), 60u);
    EXPECT_EQ(text.substr(138), "\r\n");
}

// Index i is placed at one of the four places of a group whose other bits are all zero. At place 1
// its bits are split as b >> 4 in byte 0 and b << 4 in byte 1. Every other place must then hold
// index 0, 'A'.
TEST(CodecBase64Encode, EveryAlphabetIndexAtEveryPosition)
{
    // byte patterns that put index i at each of the four places of a group
    for (int i = 0; i < 64; ++i) {
        uint8_t b = static_cast<uint8_t>(i);
        const uint8_t groups[4][3] = {
            {static_cast<uint8_t>(b << 2), 0, 0},
            {static_cast<uint8_t>(b >> 4), static_cast<uint8_t>(b << 4), 0},
            {0, static_cast<uint8_t>(b >> 2), static_cast<uint8_t>(b << 6)},
            {0, 0, b},
        };
        for (int place = 0; place < 4; ++place) {
            char out[4];
            zem::encodeBase64Group(groups[place], out);
            EXPECT_EQ(out[place], zem::base64Alphabet[i]) << "index " << i << " place " << place;
            for (int other = 0; other < 4; ++other) {
                if (other != place) {
                    EXPECT_EQ(out[other], 'A') << "index " << i << " place " << place;
                }
            }
        }
    }
}

TEST(CodecBase64Encode, LineWritesNoTerminatorAndReadsOnlyCount)
{
    // the source holds exactly count bytes; the sanitizer catches a read beyond
    for (int32_t count = 1; count <= 57; ++count) {
        std::unique_ptr<uint8_t[]> source(new uint8_t[static_cast<size_t>(count)]);
        for (int32_t i = 0; i < count; ++i)
            source[static_cast<size_t>(i)] = static_cast<uint8_t>(i * 37 + 5);
        // Four characters per started group of three: 7 bytes give 3 groups, or 12 characters.
        int32_t chars = (count + 2) / 3 * 4;
        // The '#' filling one byte past base64LineSize shows that CR LF ends the line and no
        // terminator follows it.
        ExactBuffer out(static_cast<size_t>(zem::base64LineSize(count)) + 1, '#');
        EXPECT_EQ(zem::encodeBase64Line(source.get(), out.get(), count), chars);
        EXPECT_EQ(out.get()[chars], '\r');
        EXPECT_EQ(out.get()[chars + 1], '\n');
        EXPECT_EQ(out.get()[chars + 2], '#') << "nothing is written after CR LF";
        std::string bytes(reinterpret_cast<const char*>(source.get()), static_cast<size_t>(count));
        EXPECT_EQ(out.text(static_cast<size_t>(chars)), referenceBase64(bytes));
    }
}

TEST(CodecBase64Encode, BlockOfLinesEqualsTheLinesOneByOne)
{
    // the attachment reader encodes a block in one pass: the same characters
    // as line after line of 57 bytes, and not a byte more than its size
    std::mt19937 rng(57);
    // The counts cover the empty input, values around 57 and its multiples, and one large block,
    // so both partial last lines and exact multiples are compared.
    for (int32_t count : {0, 1, 2, 3, 56, 57, 58, 113, 114, 115, 57 * 64, 57 * 64 - 1, 100000}) {
        std::string bytes = randomBytes(rng, static_cast<size_t>(count));
        const auto* source = reinterpret_cast<const uint8_t*>(bytes.data());
        std::string lines;
        // Builds the expected text one 57-byte line at a time; the last line takes whatever is
        // left.
        for (int32_t at = 0; at < count; at += 57) {
            int32_t take = count - at < 57 ? count - at : 57;
            char line[80];
            int32_t n = zem::encodeBase64Line(source + at, line, take);
            // n counts only the characters, so n + 2 takes the CR LF that encodeBase64Line writes
            // after them.
            lines.append(line, static_cast<size_t>(n) + 2);
        }
        ExactBuffer out(static_cast<size_t>(zem::base64LinesSize(count)) + 1, '#');
        EXPECT_EQ(zem::encodeBase64Lines(source, count, out.get()), zem::base64LinesSize(count)) << count;
        EXPECT_EQ(out.text(lines.size()), lines) << count;
        // The '#' right after the last line shows that nothing is written beyond base64LinesSize.
        EXPECT_EQ(out.get()[lines.size()], '#') << count;
    }
}

// encodeBase64Line does not split at 57 bytes: 97 bytes make 33 groups, 132 characters, followed
// by CR LF.
TEST(CodecBase64Encode, LongCredentialStaysOneLine)
{
    // a CRAM-MD5 response of 97 bytes is one line of 132 characters
    std::string response(64, 'u');
    response += " 0123456789abcdef0123456789abcdef";
    ASSERT_EQ(response.size(), 97u);
    ExactBuffer out(static_cast<size_t>(zem::base64LineSize(97)));
    EXPECT_EQ(zem::encodeBase64Line(reinterpret_cast<const uint8_t*>(response.data()), out.get(), 97), 132);
    EXPECT_EQ(out.text(132), referenceBase64(response));
    EXPECT_EQ(out.text(134).substr(132), "\r\n");
}

TEST(CodecBase64Encode, NothingToEncodeLeavesTargetUntouched)
{
    char target[8];
    const int32_t lengths[] = {0, -1, -57, INT32_MIN};
    // The lengths run from zero down to INT32_MIN, the most negative, and each must return 0 with
    // the target unchanged.
    for (int32_t length : lengths) {
        memset(target, '#', sizeof target);
        EXPECT_EQ(zemEncodeBuffer("abc", target, length), 0) << length;
        EXPECT_EQ(std::string(target, sizeof target), std::string(sizeof target, '#'));
    }
    memset(target, '#', sizeof target);
    EXPECT_EQ(zemEncodeBuffer(nullptr, target, 3), 0);
    EXPECT_EQ(std::string(target, sizeof target), std::string(sizeof target, '#'));
    EXPECT_EQ(zemEncodeBuffer("abc", nullptr, 3), 0);
    EXPECT_EQ(zemEncodeBuffer(nullptr, nullptr, 3), 0);
}

TEST(CodecBase64Encode, MatchesReferenceForRandomData)
{
    std::mt19937 rng(4648);
    for (int round = 0; round < 300; ++round) {
        // Random lengths from 0 to 399, compared with the reference text cut into 76-character
        // lines.
        std::string bytes = randomBytes(rng, rng() % 400);
        EXPECT_EQ(encode(bytes), referenceLines(bytes)) << bytes.size() << " bytes";
    }
}

// ---- base64 decoding ---------------------------------------------------------

TEST(CodecBase64Decode, Rfc4648Vectors)
{
    for (const auto& v : rfc4648) {
        // Each vector is decoded with and without a trailing CR LF. strlen gives the decoded size,
        // so the decode helper checks both the count and the terminator.
        EXPECT_EQ(decode(v.encoded, strlen(v.plain)), v.plain) << "encoded [" << v.encoded << "]";
        EXPECT_EQ(decode(std::string(v.encoded) + "\r\n", strlen(v.plain)), v.plain);
    }
}

TEST(CodecBase64Decode, SegmentsAndLineEnds)
{
    struct Case {
        std::string text;
        std::string bytes;
    };
    // In "Y W=", the values 24, 0, 22 and 0 give the bits 011000 000000 010110 000000, which are
    // the bytes 0x60 0x05 0x80, and the final '=' drops the last byte. In "====", all four values
    // are 0 and two '=' cut two of the three zero bytes.
    const Case cases[] = {
        {"YWJj", "abc"},
        {"YQ==", "a"},
        {"YWI=", "ab"},
        {"YWJj\r\nZGVm\r\n", "abcdef"},
        {"YWJj\r\nZGVm", "abcdef"},               // last line without CR LF
        {"YWJj\rZGVm\r", "abcdef"},               // CR alone ends a line
        {"YWJj\r\n\r\n\n\r\nZGVm", "abcdef"},     // empty lines between
        {"\r\n\r\nYWJj", "abc"},                  // line ends first
        {"YQ==\r\nYg==\r\n", "ab"},               // padding shortens only its own line
        {"YWJ", ""},                              // no complete group
        {"YWJjZ", "abc"},                         // characters after the last group are ignored
        {"YWJjZGV\r\nZ2hp", "abcghi"},            // ... in each line
        {"YQ\r\nYWJj", "abc"},                    // a line of two characters decodes to nothing
        {"\r\n", ""},
        {"!!!!", std::string(3, '\0')},           // invalid characters count as 0
        {"Y W=", std::string("\x60\x05", 2)},     // blanks too; '=' only shortens at the end
        {"====", std::string(1, '\0')},
    };
    for (const auto& c : cases)
        EXPECT_EQ(decode(c.text, c.bytes.size()), c.bytes) << "text [" << c.text << "]";
}

TEST(CodecBase64Decode, LfEndsALineAsCrLfDoes)
{
    // Seven bytes hold the six decoded bytes and the zero.
    ExactBuffer out(7);
    EXPECT_EQ(zemDecodeBuffer("YWJj\nZGVm", out.get(), 9), 6);
    EXPECT_EQ(out.text(6), "abcdef");
    EXPECT_EQ(out.get()[6], '\0');
    ExactBuffer padded(3);
    EXPECT_EQ(zemDecodeBuffer("YQ==\nYg==\n", padded.get(), 10), 2) << "padding shortens only its own line";
    EXPECT_EQ(padded.text(2), "ab");
}

// What Python's base64.encodebytes writes (76-character lines ended by LF)
// decodes to the bytes it encoded; the test run asks Python.
TEST(CodecBase64Decode, PythonsEncodebytesOutput)
{
    // popen runs python3 through the shell; if python3 cannot be run, the test fails at the pclose
    // check.
    FILE* p = popen("python3 -c \"import base64,sys; sys.stdout.write(base64.encodebytes(bytes(range(256))*3 + "
                    "b'xy').decode())\"",
                    "r");
    ASSERT_NE(p, nullptr);
    std::string encoded;
    char chunk[512];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, p)) > 0)
        encoded.append(chunk, n);
    ASSERT_EQ(pclose(p), 0);
    ASSERT_NE(encoded.find('\n'), std::string::npos);
    // The encoded text must contain LF and no CR, so this test really exercises LF-only line ends.
    ASSERT_EQ(encoded.find('\r'), std::string::npos);
    std::string expected;
    for (int k = 0; k < 3; ++k)
        for (int i = 0; i < 256; ++i)
            expected += static_cast<char>(i);
    expected += "xy";
    // Four spare '#' bytes leave room for the zero byte after the decoded data.
    std::vector<char> out(expected.size() + 4, '#');
    EXPECT_EQ(zemDecodeBuffer(encoded.c_str(), out.data(), static_cast<int32_t>(encoded.size())),
              static_cast<int32_t>(expected.size()));
    EXPECT_EQ(std::string(out.data(), expected.size()), expected);
}

TEST(CodecBase64Decode, LengthBoundsTheSource)
{
    // the rest of the text lies beyond length and is never looked at
    ExactBuffer out(4);
    // Length 4 covers only "YWJj": three bytes and the zero fill the four-byte area exactly.
    EXPECT_EQ(zemDecodeBuffer("YWJjZGVm", out.get(), 4), 3);
    EXPECT_EQ(out.text(4), std::string("abc\0", 4));
    // a source area of exactly length bytes, no terminator
    std::unique_ptr<char[]> source(new char[6]);
    memcpy(source.get(), "YWJj\r\n", 6);
    ExactBuffer out2(4);
    EXPECT_EQ(zemDecodeBuffer(source.get(), out2.get(), 6), 3);
    EXPECT_EQ(out2.text(3), "abc");
}

TEST(CodecBase64Decode, WritesExactlyTheBytesAndOneZero)
{
    ExactBuffer out(16, '#');
    // After two one-byte lines, only 'a', 'b' and the zero are written; the remaining 13 bytes
    // still hold '#'.
    EXPECT_EQ(zemDecodeBuffer("YQ==\r\nYg==\r\n", out.get(), 12), 2);
    EXPECT_EQ(out.text(3), std::string("ab\0", 3));
    EXPECT_EQ(out.text(16).substr(3), std::string(13, '#'));

    ExactBuffer three(16, '#');
    // Three characters make no complete group, but the zero byte is still written because the
    // length is positive.
    EXPECT_EQ(zemDecodeBuffer("YWJ", three.get(), 3), 0);
    EXPECT_EQ(three.get()[0], '\0');
    EXPECT_EQ(three.get()[1], '#');
}

TEST(CodecBase64Decode, NothingToDecodeLeavesTargetUntouched)
{
    char target[8];
    const int32_t lengths[] = {0, -1, -4, INT32_MIN};
    for (int32_t length : lengths) {
        memset(target, '#', sizeof target);
        EXPECT_EQ(zemDecodeBuffer("YWJj", target, length), 0) << length;
        EXPECT_EQ(std::string(target, sizeof target), std::string(sizeof target, '#'));
    }
    memset(target, '#', sizeof target);
    EXPECT_EQ(zemDecodeBuffer(nullptr, target, 4), 0);
    EXPECT_EQ(std::string(target, sizeof target), std::string(sizeof target, '#'));
    EXPECT_EQ(zemDecodeBuffer("YWJj", nullptr, 4), 0);
}

// The decoder as the plain rule reads: segments up to the next CR or LF (all
// that is left when a NUL comes first), each decoded group by group with
// base64Value, the last group shortened by its padding.
std::string referenceDecode(const std::string& in)
{
    std::string out;
    size_t p = 0;
    // Each pass handles one segment, from p to the next CR or LF. A NUL sets q to the end instead,
    // so everything after it joins the segment and is decoded like any other characters.
    while (p < in.size()) {
        size_t q = p;
        while (q < in.size() && in[q] != '\r' && in[q] != '\n' && in[q] != '\0')
            ++q;
        if (q < in.size() && in[q] == '\0')
            q = in.size();
        // A segment of 2 characters or fewer yields nothing. From 3 up, only whole groups of four
        // count: a segment of 7 gives one group, 3 bytes, and its last 3 characters are ignored.
        size_t groups = (q - p) / 4;
        if (q - p > 2 && groups > 0) {
            std::string seg;
            for (size_t g = 0; g < groups; ++g) {
                uint8_t bytes[3];
                zem::decodeBase64Group(in.data() + p + g * 4, bytes);
                seg.append(reinterpret_cast<char*>(bytes), 3);
            }
            // Only the padding of the segment's last group shortens it. Each '=' at places 3 and 2
            // removes one byte, so "YQ==" keeps one of its three bytes; an earlier '=' is decoded
            // as value 0.
            const char* last = in.data() + p + (groups - 1) * 4;
            size_t cut = (last[3] == '=' ? 1 : 0) + (last[2] == '=' ? 1 : 0);
            out += seg.substr(0, seg.size() - cut);
        }
        p = q;
        // Skips a whole run of CR and LF, so empty lines produce nothing.
        while (p < in.size() && (in[p] == '\r' || in[p] == '\n'))
            ++p;
    }
    return out;
}

TEST(CodecBase64Decode, FastPathDecodesAsTheRuleReads)
{
    // long runs of the alphabet with CR, LF, NUL, padding and stray bytes
    // sprinkled in, against the rule written out plainly
    std::mt19937 rng(20261212);
    // The literal holds eight characters, NUL among them; sizeof extra - 1 leaves out only the
    // terminator, so NUL can be picked.
    const char extra[] = "\r\n=\0 -*\xff";
    for (int round = 0; round < 2000; ++round) {
        std::string in;
        size_t length = rng() % 400;
        for (size_t i = 0; i < length; ++i) {
            // About one character in twelve comes from extra, and the rest are alphabet
            // characters, so long runs of valid groups are broken at random points.
            if (rng() % 12 == 0)
                in += extra[rng() % (sizeof extra - 1)];
            else
                in += zem::base64Alphabet[rng() % 64];
        }
        std::string want = referenceDecode(in);
        // Eight spare '#' bytes let the test see that exactly one zero, and nothing more, follows
        // the output.
        std::vector<char> out(in.size() + 8, '#');
        int32_t n = zemDecodeBuffer(in.data(), out.data(), static_cast<int32_t>(in.size()));
        ASSERT_EQ(std::string(out.data(), static_cast<size_t>(n)), want) << "round " << round;
        if (in.empty())
            continue;   // nothing to decode leaves the target untouched
        ASSERT_EQ(out[static_cast<size_t>(n)], '\0');
        ASSERT_EQ(out[static_cast<size_t>(n) + 1], '#') << "nothing written past the terminator";
    }
}

TEST(CodecBase64Decode, ValuesOfEveryByte)
{
    for (int c = 0; c < 256; ++c) {
        const char* at = static_cast<const char*>(memchr(zem::base64Alphabet, c, 64));
        // Any byte memchr does not find in the 64-character alphabet, '=' and CR included, is
        // expected to have the value 0.
        int32_t expected = at != nullptr ? static_cast<int32_t>(at - zem::base64Alphabet) : 0;
        EXPECT_EQ(zem::base64Value(static_cast<uint8_t>(c)), expected) << "byte " << c;
    }
}

TEST(CodecBase64Decode, GroupOfFour)
{
    struct Case {
        const char* in;
        uint8_t out[3];
    };
    // The group decoder ignores padding and treats '=' as value 0, so "//4=" still yields three
    // bytes, the last being 0x00. "+/+/" is 62, 63, 62, 63, which gives 0xFB 0xFF 0xBF.
    const Case cases[] = {
        {"AAAA", {0, 0, 0}},
        {"////", {0xFF, 0xFF, 0xFF}},
        {"YWJj", {'a', 'b', 'c'}},
        {"+/+/", {0xFB, 0xFF, 0xBF}},
        {"//4=", {0xFF, 0xFE, 0x00}},
    };
    for (const auto& c : cases) {
        uint8_t out[3];
        zem::decodeBase64Group(c.in, out);
        EXPECT_EQ(out[0], c.out[0]) << c.in;
        EXPECT_EQ(out[1], c.out[1]) << c.in;
        EXPECT_EQ(out[2], c.out[2]) << c.in;
    }
}

TEST(CodecBase64Decode, SegmentDecoder)
{
    // a count of 2 or less writes nothing
    char target[16];
    for (int32_t count : {-5, 0, 1, 2}) {
        memset(target, '#', sizeof target);
        EXPECT_EQ(zem::decodeBase64("YWJj", target, count), 0);
        EXPECT_EQ(target[0], '#') << count;
    }
    // 3: no complete group, only the zero byte
    memset(target, '#', sizeof target);
    EXPECT_EQ(zem::decodeBase64("YWJj", target, 3), 0);
    EXPECT_EQ(target[0], '\0');
    EXPECT_EQ(target[1], '#');

    memset(target, '#', sizeof target);
    // Two groups give six bytes, the two '=' of the last group cut them to four, and the zero byte
    // follows at index 4.
    EXPECT_EQ(zem::decodeBase64("YWJjZA==", target, 8), 4);
    EXPECT_EQ(std::string(target, 6), std::string("abcd\0#", 6));

    // a field takes only the groups that fit with the zero byte
    char field[7];
    memset(field, '#', sizeof field);
    // The 7-byte field takes two groups, 6 bytes, plus the zero. A third group would not fit, so
    // "ghi" is dropped whole rather than in part.
    EXPECT_EQ(zem::decodeBase64Field(field, "YWJjZGVmZ2hp", 12), 6);
    EXPECT_EQ(std::string(field, 7), std::string("abcdef\0", 7));
    char small[3];
    // With 3 bytes of room no group fits beside the zero, so only the zero is written.
    EXPECT_EQ(zem::decodeBase64Field(small, "YWJj", 4), 0);
    EXPECT_EQ(small[0], '\0');
    EXPECT_EQ(zem::decodeBase64(nullptr, target, 4), 0);
    EXPECT_EQ(zem::decodeBase64("YWJj", nullptr, 4), 0);
}

TEST(CodecBase64Decode, FindCharIndex)
{
    struct Case {
        std::string text;
        int32_t count;
        int32_t expected;
    };
    // findCharIndex looks at no more than count characters and stops at a NUL. It returns the
    // index of the first match or -1, and a count of 0 or less finds nothing.
    const Case cases[] = {
        {"abc\rdef", 7, 3},
        {"\rabc", 4, 0},
        {"abc\r", 3, -1},                        // beyond count
        {"abc\r", 4, 3},
        {std::string("ab\0\r", 4), 4, -1},      // a NUL ends the search
        {"abcdef", 6, -1},
        {"abc\r", 0, -1},
        {"abc\r", -3, -1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(zem::findCharIndex(c.text.data(), '\r', c.count), c.expected) << c.count;
    EXPECT_EQ(zem::findCharIndex(nullptr, '\r', 4), -1);
}

TEST(CodecBase64Decode, BinaryNoiseStaysInsideTheTarget)
{
    // any bytes decode into no more than 3 / 4 of their count plus the zero
    std::mt19937 rng(20451);
    for (int round = 0; round < 300; ++round) {
        std::string noise = randomBytes(rng, rng() % 600);
        // The area holds 3 bytes for each whole group of four input bytes, plus the zero: 10 noise
        // bytes get 2 * 3 + 1 = 7.
        ExactBuffer out(noise.size() / 4 * 3 + 1);
        int32_t n = zemDecodeBuffer(noise.data(), out.get(), static_cast<int32_t>(noise.size()));
        EXPECT_GE(n, 0);
        EXPECT_LE(static_cast<size_t>(n), noise.size() / 4 * 3);
    }
}

// ---- round trips -----------------------------------------------------------------

TEST(CodecBase64RoundTrip, RandomDataWithFixedSeed)
{
    std::mt19937 rng(2045);
    // Lengths around the chunk size of 57 and its multiples, plus 200 random ones below 2000.
    std::vector<size_t> lengths = {0, 1, 2, 3, 56, 57, 58, 113, 114, 115, 171};
    for (int i = 0; i < 200; ++i)
        lengths.push_back(rng() % 2000);
    for (size_t length : lengths) {
        std::string bytes = randomBytes(rng, length);
        std::string text = encode(bytes);
        EXPECT_EQ(decode(text, bytes.size()), bytes) << length << " bytes";
    }
}

TEST(CodecBase64RoundTrip, LargeBuffer)
{
    std::mt19937 rng(100000);
    std::string bytes = randomBytes(rng, 100000);
    std::string text = encode(bytes);
    // 100000 bytes are 1754 full chunks of 78 characters plus 22 bytes left over, which make 8
    // groups, 32 characters, and CR LF.
    EXPECT_EQ(text.size(), 100000u / 57 * 78 + (100000u % 57 + 2) / 3 * 4 + 2);
    EXPECT_EQ(decode(text, bytes.size()), bytes);
}

// ---- quoted-printable encoding -------------------------------------------------

// A body source over a plain byte string, as the body reader works: a byte
// looked at is kept as the pending byte and taken next; CR is dropped; LF
// and the end of the text end the line (a NUL is a byte like any other).
class TextBody : public zem::QuotedPrintableSource {
public:
    explicit TextBody(std::string text) : text_(std::move(text)) {}

    // Returns the next byte of the current line, or -1 when the line or the text ends, taking a
    // byte held by peekByte first. consumed_ counts every byte removed, CR and LF included. atEnd_
    // is set only when the text runs out, which lets lines tell an empty line from the end.
    int takeByte() override
    {
        for (;;) {
            int b = pending_;
            // The held byte is cleared before anything else, so each held byte is returned exactly
            // once.
            pending_ = -2;
            if (b == -2)
                b = readByte();
            if (b < 0) {
                atEnd_ = true;
                return -1;
            }
            ++consumed_;
            if (b == '\r')
                continue;
            if (b == '\n')
                return -1;
            return b;
        }
    }

    // Reads ahead one byte and holds it until takeByte takes it. Repeated peeks return the same
    // byte, and -1 at the end of the text.
    int peekByte() override
    {
        if (pending_ == -2)
            pending_ = readByte();
        return pending_;
    }

    // every line of the body, as the reader would send them
    std::vector<std::string> lines(int32_t capacity = 2050)
    {
        // Encodes one line per call until a call consumes nothing and hits the end. So an empty
        // body gives no lines, while "\n" gives one empty line. The strlen check shows each line
        // is NUL-terminated with no NUL inside.
        std::vector<std::string> out;
        // The line area is exactly capacity bytes, so a write beyond it is reported by the
        // sanitizer.
        ExactBuffer line(static_cast<size_t>(capacity));
        for (;;) {
            consumed_ = 0;
            atEnd_ = false;
            int32_t n = zem::encodeQuotedPrintableLine(*this, line.get(), capacity);
            EXPECT_EQ(static_cast<size_t>(n), strlen(line.get()));
            if (consumed_ == 0 && atEnd_)
                return out;
            out.push_back(std::string(line.get(), static_cast<size_t>(n)));
        }
    }

private:
    // Bytes come back as 0 to 255, so 0xFF is never confused with the end marker -1.
    int readByte() { return pos_ < text_.size() ? static_cast<uint8_t>(text_[pos_++]) : -1; }

    std::string text_;
    size_t pos_ = 0;
    int pending_ = -2;   // -2: nothing held
    int consumed_ = 0;
    bool atEnd_ = false;
};

// Keeps the process-wide line limit of a test from leaking into others.
class CodecQuotedPrintableEncode : public ::testing::Test {
protected:
    // maxLineLength is process-wide, so a test that changes it must not leave the change for other
    // tests.
    void SetUp() override { saved_ = zem::timing.maxLineLength; }
    void TearDown() override { zem::timing.maxLineLength = saved_; }
    int32_t saved_ = 0;
};

// Cycles through 'a' to 'z', so letters(77) ends in "xy", which keeps the text after a break easy
// to read in expectations.
std::string letters(size_t n)
{
    std::string s;
    for (size_t i = 0; i < n; ++i)
        s += static_cast<char>('a' + i % 26);
    return s;
}

TEST_F(CodecQuotedPrintableEncode, BodyLinesWithTheDefaultLimit)
{
    // Even with the default of 78, lines stop at 76 characters, counting the '=' of a soft break.
    ASSERT_EQ(zem::timing.maxLineLength, 78);
    struct Case {
        std::string name;
        std::string body;
        std::vector<std::string> lines;
    };
    // With 72 letters, "=E9" brings the line to 75 and the soft-break '=' to 76, the limit. With
    // 73 letters the escape would end at 76 with no room left for '=', so the break comes before
    // it.
    const Case cases[] = {
        {"equals sign", "a=b", {"a=3Db"}},
        {"latin-1", "caf\xE9", {"caf=E9"}},
        {"tab and controls", "a\tb\x01\x1F", {"a=09b=01=1F"}},
        {"delete and high bytes", "\x7F\x80\xFF", {"=7F=80=FF"}},
        {"spaces stay, but not at the end of a line", "a b  ", {"a b =20"}},
        {"a blank or tab before a line end is encoded", "x \r\ny\t\nz", {"x=20", "y=09", "z"}},
        {"a NUL byte is a byte", std::string("a\0b", 3), {"a=00b"}},
        {"line ends stay real", "x\r\ny\nz", {"x", "y", "z"}},
        {"bare CR is dropped", "x\ry", {"xy"}},
        {"empty lines", "\n\r\n", {"", ""}},
        {"empty body", "", {}},
        {"a period alone", ".", {"."}},
        // lines of at most 76 characters, the '=' included
        {"100 letters", letters(100), {letters(75) + "=", letters(100).substr(75)}},
        {"a '.' may begin a continuation line (the reader doubles it)", letters(77) + ".x",
         {letters(75) + "=", "xy.x"}},
        {"two periods past the limit", letters(76) + "..y", {letters(75) + "=", "x..y"}},
        {"an escape past the limit", letters(76) + "\xE9" + "b", {letters(75) + "=", "x=E9b"}},
        {"an escape one short of the limit", letters(75) + "\xE9" + "b", {letters(75) + "=", "=E9b"}},
        {"an escape that fits with its '='", letters(72) + "\xE9" + "b", {letters(72) + "=E9=", "b"}},
        {"an escape near the line end", letters(73) + "\xE9\r\nb", {letters(73) + "=", "=E9", "b"}},
        {"break before the text's own line end", letters(77) + "\r\nb", {letters(75) + "=", "xy", "b"}},
        {"break at the end of the body", letters(77), {letters(75) + "=", "xy"}},
        {"75 letters fit", letters(75) + "\n", {letters(75)}},
        {"'=' after the limit", letters(77) + "=", {letters(75) + "=", "xy=3D"}},
        {"long line", letters(200), {letters(75) + "=", letters(200).substr(75, 75) + "=", letters(200).substr(150)}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(TextBody(c.body).lines(), c.lines) << c.name;
}

TEST_F(CodecQuotedPrintableEncode, EveryByteIsPlacedByTheRule)
{
    for (int b = 0; b < 256; ++b) {
        char out[4] = {};
        int32_t n = zem::placeQuotedPrintable(out, 0, static_cast<uint8_t>(b));
        // Printable ASCII other than '=' is copied as is, space included. Every other byte becomes
        // '=' and two upper-case hex digits, so 0x09 gives "=09".
        if (b >= 32 && b <= 126 && b != '=') {
            EXPECT_EQ(n, 1);
            EXPECT_EQ(out[0], static_cast<char>(b));
        } else {
            char expected[4];
            snprintf(expected, sizeof expected, "=%02X", b);
            EXPECT_EQ(n, 3);
            EXPECT_EQ(std::string(out, 3), expected) << "byte " << b;
        }
    }
}

TEST_F(CodecQuotedPrintableEncode, SoftBreakRule)
{
    struct Case {
        int32_t length;
        int following;
        bool expected;
    };
    // the following byte as wide as it may become, and a '=' after it
    const Case cases[] = {
        {74, 'x', false}, {75, 'x', true}, {72, '=', false}, {73, '=', true}, {72, ' ', false},
        {73, ' ', true},  {73, 0xE9, true}, {80, 'x', true}, {0, 'x', false},
    };
    // A break is due when the next byte at its widest, plus the '=' of the break, would pass 76. A
    // plain 'x' is 1 wide, so 74 + 1 + 1 = 76 does not break and 75 does. '=', a space and high
    // bytes count as 3, so they break from 73 on.
    for (const auto& c : cases)
        EXPECT_EQ(zem::needsSoftBreak(c.length, c.following, 76), c.expected) << c.length << " " << c.following;
}

TEST_F(CodecQuotedPrintableEncode, OtherLimits)
{
    // A limit of 10 gives lines of 9 characters plus the '='.
    zem::timing.maxLineLength = 10;
    EXPECT_EQ(TextBody(letters(25)).lines(),
              (std::vector<std::string>{letters(9) + "=", letters(25).substr(9, 9) + "=", letters(25).substr(18)}));

    // below 4 the limit is 4: a line still holds an escape and its '='
    for (int32_t limit : {3, 1, 0, -5, INT32_MIN}) {
        // Each of these small or negative limits must give the same two lines as a limit of 4.
        zem::timing.maxLineLength = limit;
        EXPECT_EQ(TextBody("ab\xE9").lines(), (std::vector<std::string>{"ab=", "=E9"})) << limit;
    }
}

TEST_F(CodecQuotedPrintableEncode, LinesNeverExceedTheLimitOrTheOutput)
{
    std::mt19937 rng(78);
    const int32_t limits[] = {2, 3, 10, 40, 78, 200};
    for (int32_t limit : limits) {
        zem::timing.maxLineLength = limit;
        for (int round = 0; round < 20; ++round) {
            std::string body = randomBytes(rng, rng() % 1500);
            for (const auto& line : TextBody(body).lines()) {
                // The effective limit is the setting capped at 76 and raised to at least 4: 2
                // becomes 4, and 200 becomes 76.
                EXPECT_LE(static_cast<int32_t>(line.size()), std::max(std::min(limit, 76), 4)) << "limit " << limit;
                for (char c : line)
                    EXPECT_TRUE(c >= 32 && c <= 126) << "limit " << limit;
            }
        }
    }

    // a limit beyond the output area: the line stops within the area
    const int32_t huge[] = {2047, 2048, 100000, INT32_MAX};
    for (int32_t limit : huge) {
        zem::timing.maxLineLength = limit;
        // 5000 letters and 3000 bytes that each need an escape. A total of at least 5000 + 3 *
        // 3000 characters shows that nothing was dropped while the lines stayed within 76 under
        // the huge limits.
        std::string body = letters(5000) + std::string(3000, '\xE9');
        size_t total = 0;
        for (const auto& line : TextBody(body).lines(2050)) {
            EXPECT_LE(line.size(), 76u);
            total += line.size();
        }
        EXPECT_GE(total, 5000u + 9000u);
    }
}

TEST_F(CodecQuotedPrintableEncode, TooSmallAnOutputTakesNothing)
{
    TextBody body("abc");
    char out[4] = {'#', '#', '#', '#'};
    bool soft = true;
    // With only 4 bytes of room, the encoder takes no byte, writes nothing, not even a terminator,
    // and clears the soft-break flag.
    EXPECT_EQ(zem::encodeQuotedPrintableLine(body, out, 4, &soft), 0);
    EXPECT_FALSE(soft);
    EXPECT_EQ(std::string(out, 4), "####");
    EXPECT_EQ(zem::encodeQuotedPrintableLine(body, nullptr, 100), 0);
    // the bytes are still there for a proper call
    EXPECT_EQ(body.lines(), std::vector<std::string>{"abc"});
}

TEST_F(CodecQuotedPrintableEncode, ReportsTheSoftBreak)
{
    TextBody body(letters(80) + "\nend");
    char out[100];
    bool soft = false;
    // The first line is 75 letters plus '=', 76 characters ending in a soft break. The second
    // holds the 5 letters left before the LF and ends as a hard line.
    EXPECT_EQ(zem::encodeQuotedPrintableLine(body, out, sizeof out, &soft), 76);
    EXPECT_TRUE(soft);
    EXPECT_EQ(zem::encodeQuotedPrintableLine(body, out, sizeof out, &soft), 5);
    EXPECT_FALSE(soft);
    EXPECT_STREQ(out, "xyzab");   // the 76th to 80th letters
}

TEST_F(CodecQuotedPrintableEncode, DecoderRestoresTheBytes)
{
    // lines without line ends, encoded and decoded again line by line
    std::mt19937 rng(2045);
    for (int32_t limit : {4, 20, 78}) {
        zem::timing.maxLineLength = limit;
        for (int round = 0; round < 40; ++round) {
            std::string original = randomBytes(rng, rng() % 500);
            // CR, LF and NUL are replaced so that every byte of the original lies inside a line.
            for (auto& c : original)
                if (c == '\r' || c == '\n' || c == '\0')
                    c = 'n';
            std::string restored;
            for (const auto& line : TextBody(original).lines()) {
                // Each line goes back over the wire with CR LF. A soft break's '=' ends the
                // decoded text, so its CR LF never appears, while a hard line keeps its CR LF.
                std::string wire = line + "\r\n";
                std::vector<char> out(wire.size() + 1);
                int32_t n = zem::decodeQuotedPrintable(wire.c_str(), out.data());
                restored.append(out.data(), static_cast<size_t>(n));
                // A literal '=' is always sent as =3D, so a final '=' can only be a soft break.
                // Any other line was hard, and its decoded CR LF is removed to join the original
                // back up.
                if (line.empty() || line.back() != '=')
                    restored.erase(restored.size() - 2);   // a hard line end
            }
            EXPECT_EQ(restored, original) << "limit " << limit;
        }
    }
}

// ---- quoted-printable decoding -------------------------------------------------

TEST(CodecQuotedPrintableDecode, Rules)
{
    struct Case {
        const char* source;
        std::string decoded;
    };
    // An escape takes the next two characters whatever they are, non-hex ones as 0: "=G1" gives
    // 0x01 and "=1G" gives 0x10. '=' before '?' or a quote stays as text, while '=' with fewer
    // than two characters after it is dropped along with them.
    const Case cases[] = {
        {"Caf=E9", "Caf\xE9"},
        {"caf=e9", "caf\xE9"},              // lower-case digits too
        {"=eA=Fb", "\xEA\xFB"},
        {"=G1", "\x01"},                    // other digits count as 0
        {"=1G", "\x10"},
        {"=zz", std::string(1, '\0')},
        {"x=3D=\r\n", "x="},                // a soft break ends the text
        {"ab=\r\ncd", "ab"},
        {"a=?b", "a=?b"},
        {"say =\"hi\"", "say =\"hi\""},
        {"=?iso", "=?iso"},
        {"abc=", "abc"},                    // '=' at the end
        {"abc=4", "abc"},                   // '=' with one character after it
        {"a_b c", "a_b c"},                 // underscores stay
        {"=0D=0A", "\r\n"},
        {"line\r\n", "line\r\n"},
        {"", ""},
        {"=3D=3D", "=="},
    };
    for (const auto& c : cases) {
        // The output area is the source length plus one; the expectations never decode to more
        // bytes than the source has.
        std::vector<char> out(strlen(c.source) + 1, '#');
        int32_t n = zem::decodeQuotedPrintable(c.source, out.data());
        EXPECT_EQ(std::string(out.data(), static_cast<size_t>(n)), c.decoded) << c.source;
        EXPECT_EQ(out[static_cast<size_t>(n)], '\0') << c.source;
    }
}

TEST(CodecQuotedPrintableDecode, InPlaceAndBounded)
{
    char text[] = "Caf=E9 =3D x";
    // Source and target are the same array. Each three-character escape becomes one byte, so
    // "Caf=E9 =3D x" shrinks from 12 bytes to 8.
    EXPECT_EQ(zem::decodeQuotedPrintable(text, text), 8);
    EXPECT_STREQ(text, "Caf\xE9 = x");

    char field[4];
    // The 4-byte field holds three decoded bytes and the zero. The count is of decoded bytes, so
    // four escapes also give 3.
    EXPECT_EQ(zem::decodeQuotedPrintableField(field, "abcdef"), 3);
    EXPECT_STREQ(field, "abc");
    EXPECT_EQ(zem::decodeQuotedPrintableField(field, "=41=42=43=44"), 3);
    EXPECT_STREQ(field, "ABC");
    char one[1] = {'#'};
    // A one-byte field holds only the terminator.
    EXPECT_EQ(zem::decodeQuotedPrintableField(one, "abc"), 0);
    EXPECT_EQ(one[0], '\0');
    char none[2] = {'#', '#'};
    // An explicit size of 0 writes nothing, not even the zero.
    EXPECT_EQ(zem::decodeQuotedPrintable("abc", none, 0), 0);
    EXPECT_EQ(none[0], '#');
    EXPECT_EQ(zem::decodeQuotedPrintable(nullptr, none), 0);
    EXPECT_EQ(zem::decodeQuotedPrintable("abc", nullptr), 0);
}

// a line through the stream decoder in pieces of the given size, then its end
std::string streamLine(const std::string& line, size_t piece, bool* hard)
{
    // Starts each line with a zeroed MimeState, which the stream decoder carries from one piece to
    // the next. endQuotedPrintableLine writes whatever is left and sets hard when the line did not
    // end in a soft break.
    zem::MimeState state{};
    std::string out;
    std::vector<char> buffer(line.size() + 80);
    for (size_t at = 0; at < line.size(); at += piece) {
        size_t k = std::min(piece, line.size() - at);
        int32_t n = zem::decodeQuotedPrintableStream(state, line.data() + at, static_cast<int32_t>(k), buffer.data());
        out.append(buffer.data(), static_cast<size_t>(n));
    }
    int32_t n = zem::endQuotedPrintableLine(state, buffer.data(), hard);
    return out + std::string(buffer.data(), static_cast<size_t>(n));
}

TEST(CodecQuotedPrintableDecode, StreamGivesTheSameTextInPiecesOfAnySize)
{
    // whole lines take the quick way through text and escapes; lines given a
    // byte at a time go through the decoder's states
    std::mt19937 rng(1212);
    // The pool holds escapes with upper- and lower-case digits, two escapes in a row, '=' before a
    // blank, a tab and non-hex characters, a lone "=4", blanks and a CR. Random cuts therefore
    // land inside escapes and runs of blanks.
    const char pool[] = "ab=3D=3d=C3=A9= =\t=G1=4  \t=x\r";
    for (int round = 0; round < 3000; ++round) {
        std::string line;
        size_t length = rng() % 120;
        while (line.size() < length) {
            size_t at = rng() % (sizeof pool - 1);
            // Each pick copies 1 to 4 pool characters from a random start, stopping at the pool's
            // end.
            line.append(pool + at, std::min<size_t>(1 + rng() % 4, sizeof pool - 1 - at));
        }
        bool hardWhole = false, hardBytes = false;
        // A piece size of line.size() + 1 passes the whole line at once, while 1 and 7 cut it
        // everywhere or at odd places. All three must agree on the text, and the first two also on
        // the hard flag.
        std::string whole = streamLine(line, line.size() + 1, &hardWhole);
        std::string bytes = streamLine(line, 1, &hardBytes);
        ASSERT_EQ(whole, bytes) << "line '" << line << "'";
        ASSERT_EQ(hardWhole, hardBytes) << "line '" << line << "'";
        ASSERT_EQ(streamLine(line, 7, &hardBytes), whole) << "line '" << line << "'";
    }
    bool hard = false;
    // Blanks at the end of a hard line are dropped, so "a=3Db  " ends in "a=b". A final '=' is a
    // soft break: "soft =" gives "soft " and no hard end.
    EXPECT_EQ(streamLine("caf=C3=A9 and a=3Db  ", 100, &hard), "caf\xc3\xa9 and a=b");
    EXPECT_TRUE(hard);
    EXPECT_EQ(streamLine("soft =", 100, &hard), "soft ");
    EXPECT_FALSE(hard);
}

TEST(CodecQuotedPrintableDecode, HexDigitValues)
{
    for (int c = 0; c < 256; ++c) {
        int32_t expected = 0;
        if (c >= '0' && c <= '9')
            expected = c - '0';
        else if (c >= 'A' && c <= 'F')
            expected = c - 'A' + 10;
        else if (c >= 'a' && c <= 'f')
            expected = c - 'a' + 10;
        // Every non-hex byte has the value 0, which matches "=G1" and "=zz" in the rules above.
        EXPECT_EQ(zem::hexDigitValue(static_cast<uint8_t>(c)), expected) << "byte " << c;
    }
}

TEST(CodecQuotedPrintableDecode, AnyTextStaysInsideTheTarget)
{
    std::mt19937 rng(1521);
    for (int round = 0; round < 300; ++round) {
        std::string text = randomBytes(rng, rng() % 800);
        // NUL bytes become '=', so the terminated string passed to the decoder covers the whole
        // text and contains more escapes.
        for (auto& c : text)
            if (c == '\0')
                c = '=';
        ExactBuffer out(text.size() + 1);
        int32_t n = zem::decodeQuotedPrintable(text.c_str(), out.get());
        EXPECT_LE(static_cast<size_t>(n), text.size());
        EXPECT_EQ(out.get()[n], '\0');
    }
    std::string big(100000, '=');
    ExactBuffer out(big.size() + 1);
    // 100000 '=' form 33333 groups of three, each an escape whose two digits count as 0, and the
    // last lone '=' is dropped.
    EXPECT_EQ(zem::decodeQuotedPrintable(big.c_str(), out.get()), 33333);
}

} // namespace
