// The MIME parser of received messages: it follows a message line by line
// while it is saved, decides which lines go into the saved message, and
// sends the parts that carry a file name (or, on request, unnamed base64
// parts) into files of their own.
//
// decodeState while a message is parsed:
//   2  header scan: the header block before "MIME-Version: 1.0"
//   3  MIME headers: the header block after it
//   4  preamble: after a boundary definition, up to the first boundary line
//   5  part headers: after a boundary line
//   6  part body: the body of a part, or of a single-part MIME message
//   0  not MIME: the parser is no longer called
#pragma once
#include <cstddef>
#include <cstdint>

#include "frame/channel.h"

namespace zem {

// One line (or piece of a long line) in responseBuffer: 1 when it is to be
// written to the saved message, 0 when the parser consumed it. The line may
// be changed in place (folded lines joined, encoded words decoded); its new
// length is then in lineLength. pieceMidLine tells a piece that continues a
// line begun earlier: it is treated as its line's first piece was.
int32_t parseMimeLine(ChannelContext* ctx);

// Removes the spaces, tabs, CRs and LFs at the end of the line and puts CR
// LF there; the line is cut when CR LF and the terminator do not fit into
// capacity bytes. Returns the new length.
int32_t trimLineEnd(char* line, size_t capacity);

// Joins the next received line to the header line in responseBuffer when
// that line is folded onto it (it begins with a space or a tab) and, for an
// endChar other than 0, the header ends in endChar. The spaces and tabs
// between the two are removed. A joined line that would not fit the buffer
// is cut, and the rest of the received line is dropped. True when a line
// was joined.
bool unfoldHeader(ChannelContext* ctx, char endChar);

// A line that begins with the primary or the alternate boundary: moves to
// the part headers with a fresh part state.
bool matchBoundaryLine(ChannelContext* ctx);

// "Content-Type:" with a boundary: the primary boundary; the parser moves
// to the preamble.
bool parseBoundaryDefinition(ChannelContext* ctx);

// "Content-Type: multipart/alternative;" or "multipart/mixed" with a
// boundary in part headers: the alternate boundary.
bool parseMultipartType(ChannelContext* ctx);

// "Content-Transfer-Encoding:" naming base64 (2), quoted-printable (3) or
// 7bit (1) sets partEncoding; any other encoding leaves it as it was.
bool parseTransferEncoding(ChannelContext* ctx);

// True for every "Content-Disposition:" line; a bare "inline" disposition
// marks the part inline.
bool parseDisposition(ChannelContext* ctx);

// The name= or filename= value of the header (quoted or not, folded onto
// further lines, or an ISO-8859-1 Q- or B-encoded word) into attachFileName,
// cleaned so that it names a file inside the attachment directory.
bool parseFileName(ChannelContext* ctx);

} // namespace zem
