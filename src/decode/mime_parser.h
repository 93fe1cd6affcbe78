// The streaming MIME parser of received messages. The retrieval pushes the
// message to it piece by piece (a line, or the part of a line that has
// arrived, unstuffed); the parser never reads the socket, and its whole
// state is the channel's MimeState, so its memory stays bounded whatever
// the message. It writes the saved message (the header lines, the text
// parts, the notes of saved files) and the files of the parts.
//
// decodeState holds the retrieval mode (decodeRaw, set by
// ZEM_RETRIEVAL_MODE 1) until a line-by-line retrieval starts the parser,
// then the parser's state.
#pragma once
#include <cstdint>

#include "frame/channel.h"

namespace zem {

enum DecodeState : int32_t {
    decodePlain = 0,            // a message without MIME headers: its body is copied as received
    decodeRaw = 1,              // the retrieval mode: RETR saved raw, not parsed
    decodeMessageHeaders = 2,   // the message's header block, before MIME-Version
    decodeMimeHeaders = 3,      // the message's header block, after MIME-Version
    decodeSkipping = 4,         // a preamble or an epilogue: skipped up to the next delimiter line
    decodePartHeaders = 5,      // the header block of a part
    decodeBody = 6,             // the body of a leaf part, or of a single-part MIME message
};

// Starts the parser on a new message (decodeMessageHeaders).
void startMimeParser(ChannelContext* ctx);

// One piece of the message: length bytes, the line end included when the
// piece ends its line; lineStart when it begins a line. Returns 0, or -1
// when writing the message file has failed.
int32_t parseMimePiece(ChannelContext* ctx, const char* text, int32_t length, bool lineStart);

// The end of the message: the open part is ended (its file finished and
// noted), and the message file's buffer written. 0, or -1 when writing the
// message file has failed.
int32_t finishMimeParser(ChannelContext* ctx);

// The value of parameter name in a header value ("type; a=1; name=..."):
// quoted or not, RFC 2231 extended and continued values joined and
// converted to UTF-8 from their character set; a plain value wins over an
// extended one, the first of several wins. False when it is not there.
bool headerParameter(const char* value, int32_t length, const char* name, char* out, int32_t capacity);

// The file name a part's parameter gives: encoded words decoded to UTF-8,
// blanks at either end removed. Empty when nothing is left.
void partFileName(const char* raw, char* out, int32_t capacity);

} // namespace zem
