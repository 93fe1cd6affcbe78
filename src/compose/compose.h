// Shared by the composition states: the header block, the MIME structure
// and the body.
#pragma once
#include <cstdint>

#include "frame/channel.h"

namespace zem {

// A message is MIME when it has attachments or a non-zero format.
inline bool isMimeMessage(const ChannelContext* ctx) { return ctx->compose.attachmentList != nullptr || ctx->settings.messageFormat != 0; }

// Sends commandBuffer with sendLine; a failed send ends the run with -52.
int32_t sendComposedLine(ChannelContext* ctx);
// The same, and on success the next state is next.
int32_t sendThen(ChannelContext* ctx, int32_t next);

// The body source is exhausted: the alternative part is closed when there
// is one, and the next state is 260 (attachments) or 251 (end of data).
int32_t finishBody(ChannelContext* ctx);

// The part of an attachment entry shown in the message: after the path,
// and after the first name separator when there is one.
const char* shownAttachmentName(const char* entry);

// The domain of the From address for the Message-ID, or the default one.
void senderDomain(const ChannelContext* ctx, char* out, size_t capacity);

extern const char* const defaultDomain;

// Looks at the whole body source before the headers go out: whether it
// holds 8-bit bytes and lines over 998 octets (body8Bit, bodyLongLines).
void examineBody(ChannelContext* ctx);

// The body part goes out quoted-printable: formats other than plain and
// HTML always; plain and HTML when they hold 8-bit text, HTML also when a
// line is over 998 octets.
bool bodyGoesQuoted(const ChannelContext* ctx);

} // namespace zem
