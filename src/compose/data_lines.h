// Sending text after DATA. Nothing sent there may end the data early or
// start a second message: every line leaves with CR LF, a lone CR or LF is
// never sent, and a line that begins with '.' gets the transparency dot.
#pragma once
#include <cstdint>

#include "frame/channel.h"

namespace zem {

// Sends at most maxChars characters of text as lines: CR LF, a lone CR and
// a lone LF each end a line, and every line, the last one included (also
// when empty), goes out with CR LF. So "a\r\nb" sends "a" and "b", and a
// text that ends in CR LF is followed by an empty line, as a format that
// ends in "\r\n" does when it is sent with sendLine.
int32_t sendDataText(ChannelContext* ctx, const char* text, int32_t maxChars = 2048);

// Turns every CR and LF of a single-line header value into a space.
void flattenLineEnds(char* text);

} // namespace zem
