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

// Writes the bytes to the saved message file through its buffer: the byte
// count, 0 for nothing to write or no file, -1 when a write has failed.
int32_t writeToMessageFile(ChannelContext* ctx, const char* bytes, int32_t count);

// Writes what the message file's buffer holds: 0, or -1 when this or an
// earlier write of the retrieval failed.
int32_t flushMessageFile(ChannelContext* ctx);

// Room for count bytes at the end of the attachment file's buffer (written
// out first when it has less), or null without a file; attachmentWritten
// then counts the bytes put there.
char* attachmentSpace(ChannelContext* ctx, int32_t count);
void attachmentWritten(ChannelContext* ctx, int32_t count);

// Writes decoded bytes to the open attachment file through its buffer;
// nothing without a file.
void writeToAttachment(ChannelContext* ctx, const char* bytes, int32_t count);

// Creates attachDirectory/attachFileName (with the serial number in front
// when numberSavedFiles is set) as the part's file; a name that does not fit
// attachFilePath is cut before its extension. A name saved earlier from the
// same message, or the message file's own, gets "-2", "-3" ... before its
// extension. A file still open is finished first. True when a file is open
// afterwards.
bool openAttachmentFile(ChannelContext* ctx);

// Closes the open attachment file, notes it in the saved message (unless
// omitSavedNotes), logs the note, lists its name and counts it, then writes
// the message file's buffer. False when no file was open (the buffer is
// written all the same).
bool finishAttachment(ChannelContext* ctx);

// Appends the name of attachFilePath to savedAttachments, behind the
// separator when the list is not empty; a name that does not fit is left
// out of the list.
void recordSavedName(ChannelContext* ctx);

} // namespace zem
