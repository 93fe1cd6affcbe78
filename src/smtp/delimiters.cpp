/*
 * Checks that an address has a '<' and a '>' after it, and tells whether a text holds a CR or LF.
 * Only a missing '<' is reported through failStep with the context; the other errors are returned
 * plainly.
 */
#include "delimiters.h"

#include <cstring>

#include "engine/driver.h"
#include "shared/address.h"
#include "zem32.h"

namespace zem {

int32_t checkAddressDelimiters(ChannelContext* ctx, const char* address, int listMode)
{
    if (address == nullptr || *address == '\0')
        return ZEM_EMPTY_ADDRESS;
    const char* lt = listMode == 1 ? findCharInEntry(address, '<') : findChar(address, '<');
    const char* gt = listMode == 1 ? findCharInEntry(address, '>') : findChar(address, '>');
    if (lt == nullptr)
        return failStep(ctx, 0, ZEM_MISSING_LT);
    // A '>' that comes only before the '<' counts as missing, so "a>b<c" gives ZEM_MISSING_GT.
    if (gt == nullptr || gt < lt)
        return ZEM_MISSING_GT;
    return 0;
}

bool holdsLineEnd(const char* text) { return text != nullptr && strpbrk(text, "\r\n") != nullptr; }

} // namespace zem
