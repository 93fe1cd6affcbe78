// Saving the parts of a received message into files of their own in the
// attachment directory, with a note in the saved message and the list of
// the names saved.
#pragma once
#include <cstddef>
#include <cstdint>

#include "frame/channel.h"

namespace zem {

// directory, a separator unless it ends in one (an empty directory gets
// none), file name; false, and out left as it was, when the path would be
// longer than 128 characters
bool joinPath(char (&out)[130], const char* directory, const char* name);

// Makes a received name safe to create inside the attachment directory:
// only the text after its last backslash, slash or colon is kept, and a name
// that is then empty, "." or "..", or that holds a control byte, becomes
// "noname". The buffer holds at least 7 bytes.
void cleanFileName(char* name);

// Cuts a name to at most maxLength characters, keeping its extension when
// the extension leaves room for some of the name before it.
void shortenName(char* name, size_t maxLength);

// Writes the bytes to the saved message file: the byte count, 0 for nothing
// to write or no file, -1 when the write fails.
int32_t writeToMessageFile(ChannelContext* ctx, const char* bytes, int32_t count);

// At the end of a part's headers: a base64 part without a file of its own is
// saved when decodeAttachments is set, as "noname" when it has no name.
void openUnnamedPart(ChannelContext* ctx);

// Creates attachDirectory/attachFileName (with the serial number in front
// when numberSavedFiles is set) as the part's file; a name that does not fit
// attachFilePath is cut before its extension. A file of another name still
// open is finished first; the same file stays open as it is. True when a
// file is open afterwards.
bool openAttachmentFile(ChannelContext* ctx);

// Closes the open attachment file, notes it in the saved message (unless
// omitSavedNotes), logs the note, lists its name and counts it. False when
// no file was open.
bool finishAttachment(ChannelContext* ctx);

// Appends the name of attachFilePath to savedAttachments, behind the
// separator when the list is not empty; a name that does not fit is left
// out of the list.
void recordSavedName(ChannelContext* ctx);

} // namespace zem
