// Server names and mail addresses: the searches within a list entry, the
// server-name test and zemVerifyFormat.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

#include "frame/channel.h"
#include "shared/address.h"
#include "zem32.h"

namespace {

// Restores the process-wide recipient separator after each test.
class AddressTest : public ::testing::Test {
protected:
    // The separator is process-wide and is read by zemVerifyFormat and the search helpers. Saving
    // it before each test and restoring it after keeps a change to ';' inside the test that made
    // it.
    void SetUp() override { saved_ = zem::timing.recipientSeparator; }
    void TearDown() override { zem::timing.recipientSeparator = saved_; }
    uint8_t saved_ = ',';
};

// An input paired with the code that zemVerifyFormat or checkAddressChars is expected to return
// for it.
struct Verdict {
    const char* address;
    int32_t code;
};

using AddressVerifyFormat = AddressTest;

// Runs with the default ',' separator. Several rows pin down which check decides when an entry
// breaks more than one rule; "<a b@@c>" gets the code of the blank, not that of the double '@'.
TEST_F(AddressVerifyFormat, DefaultSeparator)
{
    ASSERT_EQ(zem::timing.recipientSeparator, ',');
    const Verdict cases[] = {
        {"Joe <user@example.com>", 1},
        {"<user@example.com>", 1},
        {"\"Doe, Joe\" <user@example.com>", -41},   // the comma ends the entry before '<'
        {"Joe <o'neil.j-x_y/z$q&r@host-1.example.com>", 1},
        {"<ABCxyz0189@a>", 1},
        {"<a@b>trailing text", 1},
        {"user@example.com", -41},
        {"<user@example.com", -43},
        {">user@example.com<", -43},
        {"<>", -47},
        {"Joe <>", -47},
        {"", -37},
        {"<@host.domain>", -37},
        {"<joe@>", -37},
        {"<@>", -37},
        {"<joe@host\">", -32},      // the last character is tested like the others
        {"<\"joe@host>", -32},
        {"<joe@host!>", 1},         // the atext characters of RFC 5322
        {"<!#$%&'*+-/=?^_`{|}~@host>", 1},
        {"<joe@@host>", -53},
        {"<a@b@c>", -53},
        {"<joe>", -39},
        {"<j>", -39},
        {"<jo e@host>", -32},
        {"<joe+x@host>", 1},        // '+' is an atext character
        {"<joe(x)@host>", -32},     // parentheses are not
        {"<joe:x@host>", -32},
        {"<a b@@c>", -32},          // the first failing character decides
        {"<a@@b c>", -53},
        {"<a@b<c>", -32},
        {"<a@b.c>, junk", 1},       // only the first entry is examined
        {"<a@b.c>, <bad>", 1},
        {"x, <a@b.c>", -41},        // '<' after the separator
        {"<a@b,c>", -43},           // '>' after the separator
        {"<a@b.c, d>", -43},
        {",<a@b.c>", -41},
        {"<\xE9@b>", -32},
        {"<a\t@b>", -32},
    };
    for (const auto& c : cases)
        EXPECT_EQ(zemVerifyFormat(c.address), c.code) << c.address;
    // A null pointer gets the same code as the empty "<>".
    EXPECT_EQ(zemVerifyFormat(nullptr), -47);
}

// With ';' as the separator, a comma is an ordinary mailbox character and is refused as such,
// while ';' now cuts the entry both before '<' and before '>'.
TEST_F(AddressVerifyFormat, OtherSeparator)
{
    zem::timing.recipientSeparator = ';';
    const Verdict cases[] = {
        {"<a@b,c>", -32},               // the comma is an ordinary character now
        {"\"Doe, Joe\" <a@b.c>", 1},
        {"<a@b.c>; junk", 1},
        {"x; <a@b.c>", -41},
        {"<a@b.c; d>", -43},
        {"<a@b;c>", -43},
    };
    for (const auto& c : cases)
        EXPECT_EQ(zemVerifyFormat(c.address), c.code) << c.address;

    // the separator given as a parameter counts the same
    zem::timing.recipientSeparator = ',';
    // Back with ',', the same text gets the separator's code again instead of the character code.
    EXPECT_EQ(zemVerifyFormat("<a@b,c>"), -43);
}

// Random strings of 0 to 39 bytes drawn from the characters the checks care about, with a fixed
// seed so that a failure repeats. The only demand is that every result is one of the codes seen in
// the tables.
TEST_F(AddressVerifyFormat, AnyInputGivesAKnownCode)
{
    std::mt19937 rng(1463);
    const char pieces[] = {'<', '>', '@', ',', 'a', 'Z', '.', ' ', '\xE9', '\x01', '\''};
    for (int round = 0; round < 2000; ++round) {
        std::string address(rng() % 40, '\0');
        for (auto& c : address)
            c = pieces[rng() % sizeof pieces];
        int32_t code = zemVerifyFormat(address.c_str());
        EXPECT_TRUE(code == 1 || code == -32 || code == -37 || code == -39 || code == -41 || code == -43 ||
                    code == -47 || code == -53)
            << address << " gave " << code;
    }

    // A mailbox of 100 000 characters is accepted, and one refused character deep inside it, at
    // index 50000, is still found.
    std::string huge = "<" + std::string(100000, 'a') + "@" + std::string(1000, 'b') + ">";
    EXPECT_EQ(zemVerifyFormat(huge.c_str()), 1);
    huge[50000] = '(';
    EXPECT_EQ(zemVerifyFormat(huge.c_str()), -32);
    std::string noAt = "<" + std::string(100000, 'a') + ">";
    EXPECT_EQ(zemVerifyFormat(noAt.c_str()), -39);
}

using AddressSearch = AddressTest;

// findChar searches the whole text, while findCharInEntry stops at the recipient separator, which
// can itself still be found. For "x, <a@b>", findChar finds '<' at 3 and findCharInEntry finds
// nothing.
TEST_F(AddressSearch, FindCharAndFindCharInEntry)
{
    struct Case {
        const char* text;
        char c;
        int32_t whole;   // findChar: position, -1 for none
        int32_t entry;   // findCharInEntry
    };
    const Case cases[] = {
        {"Joe <a@b>", '<', 4, 4},
        {"Joe <a@b>", '>', 8, 8},
        {"x, <a@b>", '<', 3, -1},   // only behind the separator
        {"<a, b>", '>', 5, -1},
        {"<a, b>", ',', 2, 2},      // the separator itself is still found
        {"abc", 'x', -1, -1},
        {"", '<', -1, -1},
        {",<", '<', 1, -1},
    };
    for (const auto& c : cases) {
        const char* whole = zem::findChar(c.text, c.c);
        const char* entry = zem::findCharInEntry(c.text, c.c);
        // Pointers become offsets from the start, with -1 for null, so a mismatch prints readable
        // numbers.
        EXPECT_EQ(whole == nullptr ? -1 : static_cast<int32_t>(whole - c.text), c.whole) << c.text << " " << c.c;
        EXPECT_EQ(entry == nullptr ? -1 : static_cast<int32_t>(entry - c.text), c.entry) << c.text << " " << c.c;
    }
    EXPECT_EQ(zem::findChar(nullptr, '<'), nullptr);
    EXPECT_EQ(zem::findCharInEntry(nullptr, '<'), nullptr);

    // With ';' as the separator, the comma no longer stops the search: 'b' at offset 3 is found,
    // and '<' behind the ';' is not.
    zem::timing.recipientSeparator = ';';
    const char* text = "a, b; <c>";
    EXPECT_EQ(zem::findCharInEntry(text, 'b'), text + 3);
    EXPECT_EQ(zem::findCharInEntry(text, '<'), nullptr);
}

TEST_F(AddressSearch, CheckAddressChars)
{
    const Verdict cases[] = {
        {"a@b", 1},   {"a@b@c", -53}, {"ab", -39},  {"a b@c", -32}, {"a+b@c", 1}, {"a(b@c", -32},
        {"@", 1},     {"@@", -53},    {"a@b!", 1}, {"a@b;", -32},   {"AZaz09.-_/$&'@x", 1},
    };
    for (const auto& c : cases) {
        // The mailbox is passed as a first and a last pointer, both inclusive, so "a@b" is checked
        // over offsets 0 to 2.
        size_t n = strlen(c.address);
        // the mailbox is given by its first and last character
        EXPECT_EQ(zem::checkAddressChars(c.address, c.address + n - 1), c.code) << c.address;
    }
    // Null bounds get the same code as "ab", a mailbox without '@'.
    EXPECT_EQ(zem::checkAddressChars(nullptr, nullptr), -39);

    // every byte outside the set is refused
    for (int b = 1; b < 256; ++b) {
        // Each byte b is placed before "@x", so the mailbox holds exactly one '@' unless b is '@',
        // which then expects the code of "a@b@c".
        char mailbox[4] = {static_cast<char>(b), '@', 'x', '\0'};
        bool allowed = (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') ||
                       strchr(".-_/@$&'!#%*+=?^`{|}~", b) != nullptr;
        int32_t expected = b == '@' ? -53 : (allowed ? 1 : -32);
        EXPECT_EQ(zem::checkAddressChars(mailbox, mailbox + 2), expected) << "byte " << b;
    }
}

TEST(AddressServerName, Characters)
{
    for (int b = 0; b < 256; ++b) {
        // Bytes 32 to 126 and 192 to 255 are accepted; control bytes, 127 and 128 to 191 are not,
        // checked over all 256 values.
        bool expected = (b >= 32 && b <= 126) || b >= 192;
        EXPECT_EQ(zem::isServerNameChar(static_cast<uint8_t>(b)), expected) << "byte " << b;
    }
}

// Besides the character rule, '@', '<' and '>' make a name invalid. The empty string is valid;
// null is not.
TEST(AddressServerName, Names)
{
    struct Case {
        const char* name;
        bool valid;
    };
    const Case cases[] = {
        {"mail.host.domain", true},
        {"10.0.0.1", true},
        {"mail host", true},
        {"m\xC0\xE9\xFF.example", true},
        {"", true},
        {"mail\thost", false},
        {"mail\x7Fhost", false},
        {"mail\x80host", false},
        {"mail\xBFhost", false},
        {"user@host", false},
        {"<host", false},
        {"host>", false},
        {"host\r\n", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(zem::isValidServerName(c.name), c.valid) << c.name;
    EXPECT_FALSE(zem::isValidServerName(nullptr));

    // A 100 000-byte name is checked through to its very last byte, where a single '@' makes it
    // invalid.
    std::string longName(100000, 'h');
    EXPECT_TRUE(zem::isValidServerName(longName.c_str()));
    longName[99999] = '@';
    EXPECT_FALSE(zem::isValidServerName(longName.c_str()));
}

} // namespace
