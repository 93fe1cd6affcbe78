// Header lines that every reader parses the same: folding at blanks,
// encoded words for text that is not 7-bit ASCII, quoted display names and
// attachment names as parameters.
#pragma once
#include <cstdint>

#include "frame/channel.h"

namespace zem {

// The charset of non-ASCII text: the application's (parameter 60) when it
// is a plain token, else "UTF-8".
const char* messageCharset(const ChannelContext* ctx);

// True when length bytes of text hold a byte of 128 or more.
bool holds8Bit(const char* text, int32_t length);

// One header on its way out. Lines fold before a blank, at 78 characters
// when a blank allows it and never beyond 998: the reader that unfolds them
// gets the fed text back. Line ends and other control characters fed in
// become blanks.
struct HeaderFolder {
    ChannelContext* ctx;
    int32_t used;
    int32_t lastBreak;   // the blank a fold may go before, or -1
    int32_t result;      // the first failed send, else 0
    char line[1000];
    uint8_t breakable[1000];
};

void foldBegin(HeaderFolder& f, ChannelContext* ctx, const char* name);
// breakable false: the blanks fed are no fold points (inside a quoted text)
void foldFeed(HeaderFolder& f, const char* text, int32_t length, bool breakable = true);
void foldText(HeaderFolder& f, const char* text, bool breakable = true);
// The last line with its CR LF, and an empty line after it with blankLine;
// 0, or the send's negative result.
int32_t foldEnd(HeaderFolder& f, bool blankLine = false);

// length bytes as RFC 2047 encoded words (base64) in the message charset,
// separated by blanks; a multi-byte UTF-8 character stays in one word.
void foldEncodedWords(HeaderFolder& f, const char* text, int32_t length);

// Unstructured text (Subject): as it is when it is ASCII and folds, else
// encoded words.
void foldUnstructured(HeaderFolder& f, const char* text);

// An address list: entries split at separator (0 for a single entry),
// outside quotes; each with its display name quoted or encoded when
// needed, joined with ", ".
void foldAddressList(HeaderFolder& f, const char* list, char separator);

// "; attribute=value" for a file name: quoted and escaped when it is ASCII
// and short, else RFC 2231 (charset, percent escapes, numbered pieces that
// end on whole characters). An encoded word in quotes, the old readers'
// form, is not used: RFC 2047 forbids it there and readers flag it.
void foldNameParameter(HeaderFolder& f, const char* attribute, const char* value);

} // namespace zem
