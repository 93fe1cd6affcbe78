/*
 * Checks server names and mail addresses. zemVerifyFormat looks for '<' and '>' only within the
 * first entry of a recipient list, using findCharInEntry, which stops at the recipient separator
 * taken from timing. It then passes the text between the brackets to checkAddressChars, which
 * counts '@' signs and checks each character.
 */
#include "address.h"

#include "frame/channel.h"
#include "zem32.h"

namespace zem {

const char* findChar(const char* text, char c)
{
    if (text == nullptr)
        return nullptr;
    for (; *text != '\0'; ++text)
        if (*text == c)
            return text;
    return nullptr;
}

const char* findCharInEntry(const char* text, char c)
{
    if (text == nullptr)
        return nullptr;
    // The separator is read on each call, so a change to timing.recipientSeparator takes effect on
    // the next search.
    const char separator = static_cast<char>(timing.recipientSeparator);
    for (; *text != '\0'; ++text) {
        if (*text == c)
            return text;
        if (*text == separator)
            return nullptr;
    }
    return nullptr;
}

bool isServerNameChar(uint8_t b)
{
    return (b >= 32 && b <= 126) || b >= 192;
}

bool isValidServerName(const char* name)
{
    if (name == nullptr)
        return false;
    for (const char* p = name; *p != '\0'; ++p) {
        char c = *p;
        // The cast matters where char is signed: byte 0xC3 would be negative and fail both ranges
        // of isServerNameChar.
        if (c == '<' || c == '>' || c == '@' || !isServerNameChar(static_cast<uint8_t>(c)))
            return false;
    }
    return true;
}

namespace {

bool isAddressChar(char c)
{
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))
        return true;
    // the atext characters of RFC 5322, the dot and the '@'
    switch (c) {
    case '.': case '-': case '_': case '/': case '@': case '$': case '&': case '\'': case '!': case '#':
    case '%': case '*': case '+': case '=': case '?': case '^': case '`': case '{': case '|': case '}': case '~':
        return true;
    default:
        return false;
    }
}

} // namespace

int32_t checkAddressChars(const char* first, const char* last)
{
    if (first == nullptr || last == nullptr)
        return ZEM_MISSING_AT;
    int32_t atCount = 0;
    // The range is inclusive; if last comes before first the loop does not run, atCount stays 0
    // and the result is ZEM_MISSING_AT.
    for (const char* p = first; p <= last; ++p) {
        // A second '@' returns here before the character check, since '@' itself passes
        // isAddressChar.
        if (*p == '@' && ++atCount > 1)
            return ZEM_TOO_MANY_AT;
        if (!isAddressChar(*p))
            return ZEM_BAD_ADDRESS_CHAR;
    }
    return atCount == 1 ? 1 : ZEM_MISSING_AT;
}

} // namespace zem

extern "C" ZEM_API int32_t ZEM_CALL zemVerifyFormat(const char* address)
{
    if (address == nullptr)
        return ZEM_NULL_POINTER;
    if (address[0] == '\0')
        return ZEM_EMPTY_ADDRESS;
    // If the separator comes before any '<', the search ends there and the result is
    // ZEM_MISSING_LT.
    const char* lt = zem::findCharInEntry(address, '<');
    if (lt == nullptr)
        return ZEM_MISSING_LT;
    const char* gt = zem::findCharInEntry(address, '>');
    // In "x> <a@b>" the first '>' lies before '<', so the result is ZEM_MISSING_GT.
    if (gt == nullptr || gt < lt)
        return ZEM_MISSING_GT;
    if (gt == lt + 1)
        return ZEM_NULL_POINTER;   // "<>"
    // An '@' right after '<' or right before '>' leaves an empty local part or domain.
    if (lt[1] == '@' || gt[-1] == '@')
        return ZEM_EMPTY_ADDRESS;
    // For "<a@b>" the checked range is "a@b": one '@' and valid characters, so 1.
    return zem::checkAddressChars(lt + 1, gt - 1);
}
