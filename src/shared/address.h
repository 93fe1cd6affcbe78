// Checks of server names and mail addresses.
#pragma once
#include <cstdint>

namespace zem {

// The first byte of text equal to c, or null when the terminator comes first.
const char* findChar(const char* text, char c);

// As findChar, but only within the first entry of an address list: the
// recipient separator ends the search like the terminator does (a c equal
// to the separator is still found).
const char* findCharInEntry(const char* text, char c);

// Bytes 32 to 126 and 192 to 255.
bool isServerNameChar(uint8_t b);

// False when the name holds '<', '>' or '@' or a byte that is not a server
// name character; the empty name passes, a null one does not.
bool isValidServerName(const char* name);

// The characters first to last inclusive, the mailbox between '<' and '>':
// 1 with exactly one '@' and only letters, digits, '.' and the other
// characters RFC 5322 allows in an atom (! # $ % & ' * + - / = ? ^ _ ` { | } ~),
// else -32 at the first other character, -53 at a second '@', -39
// without '@'.
int32_t checkAddressChars(const char* first, const char* last);

} // namespace zem
