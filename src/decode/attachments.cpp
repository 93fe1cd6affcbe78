#include "decode/attachments.h"

#include <cstring>

#include "frame/log.h"
#include "frame/text.h"

namespace zem {

namespace {

constexpr const char* unnamed = "noname";
constexpr size_t maxPath = 128;   // a path field holds 128 characters and its NUL

bool isSeparator(char c) { return c == '\\' || c == '/' || c == ':'; }

bool endsInSeparator(const char* directory, size_t length)
{
    return length > 0 && (directory[length - 1] == plat::pathSeparator || directory[length - 1] == '/');
}

// The file name in a path: the text after its last separator.
const char* nameOf(const char* path)
{
    const char* name = path;
    for (const char* p = path; *p != '\0'; ++p)
        if (isSeparator(*p))
            name = p + 1;
    return name;
}

// name with the serial number in front when files are numbered; the name
// keeps its extension when the two do not fit together
void numberedName(ChannelContext* ctx, char (&out)[130])
{
    char prefix[16] = "";
    if (ctx->settings.numberSavedFiles != 0)
        formatField(prefix, "%d-", ctx->retrieval.attachmentSerial + 1);
    char name[130];
    setField(name, ctx->retrieval.attachFileName);
    shortenName(name, sizeof out - 1 - strlen(prefix));
    setField(out, prefix);
    appendField(out, name);
}

bool nameUsed(const ChannelContext* ctx, const char* name)
{
    const MimeState& m = ctx->retrieval.mime;
    for (int32_t at = 0; at < m.usedNamesLength;) {
        const char* used = m.usedNames + at;
        if (strcmp(used, name) == 0)
            return true;
        at += static_cast<int32_t>(strlen(used)) + 1;
    }
    return false;
}

void rememberName(ChannelContext* ctx, const char* name)
{
    MimeState& m = ctx->retrieval.mime;
    int32_t n = static_cast<int32_t>(strlen(name)) + 1;
    if (m.usedNamesLength + n > static_cast<int32_t>(sizeof m.usedNames))
        return;   // a list this full no longer keeps names apart
    memcpy(m.usedNames + m.usedNamesLength, name, static_cast<size_t>(n));
    m.usedNamesLength += n;
}

// Builds the path of the part's file into out. A name too long for the
// field loses characters before its extension (or, when the extension
// alone leaves no room, at its end). False when no name fits at all.
bool buildAttachPath(ChannelContext* ctx, char (&out)[130])
{
    char name[130];
    numberedName(ctx, name);
    if (joinPath(out, ctx->retrieval.attachDirectory, name))
        return true;
    size_t d = strlen(ctx->retrieval.attachDirectory);
    size_t used = d + (d > 0 && !endsInSeparator(ctx->retrieval.attachDirectory, d) ? 1 : 0);
    if (used + 1 > maxPath)
        return false;
    shortenName(name, maxPath - used);
    return joinPath(out, ctx->retrieval.attachDirectory, name);
}

// attachFileName, or with "-2", "-3" ... before its extension, so that it
// names no file saved earlier from this message (numbered names are
// distinct already) and not the message file itself
void distinctName(ChannelContext* ctx)
{
    char original[130];
    setField(original, ctx->retrieval.attachFileName);
    for (int number = 2; number < 10000; ++number) {
        char path[130];
        bool isMessage = buildAttachPath(ctx, path) && strcmp(path, ctx->retrieval.mailFilePath) == 0;
        if (!isMessage && (ctx->settings.numberSavedFiles != 0 || !nameUsed(ctx, ctx->retrieval.attachFileName)))
            return;
        char base[130];
        setField(base, original);
        char* dot = strrchr(base, '.');
        char ext[130] = "";
        if (dot != nullptr && dot != base) {
            setField(ext, dot);
            *dot = '\0';
        }
        char suffix[16];
        formatField(suffix, "-%d", number);
        int32_t room = 128 - static_cast<int32_t>(strlen(ext) + strlen(suffix));
        shortenName(base, room > 1 ? static_cast<size_t>(room) : 1);
        setField(ctx->retrieval.attachFileName, base);
        appendField(ctx->retrieval.attachFileName, suffix);
        appendField(ctx->retrieval.attachFileName, ext);
    }
}

} // namespace

bool joinPath(char (&out)[130], const char* directory, const char* name)
{
    size_t d = strlen(directory);
    size_t n = strlen(name);
    bool separator = d > 0 && !endsInSeparator(directory, d);
    if (d + (separator ? 1 : 0) + n > maxPath)
        return false;
    char joined[130];
    memcpy(joined, directory, d);
    if (separator)
        joined[d++] = plat::pathSeparator;
    memcpy(joined + d, name, n + 1);
    memcpy(out, joined, d + n + 1);
    return true;
}

void cleanFileName(char* name)
{
    const char* base = nameOf(name);
    memmove(name, base, strlen(base) + 1);
    bool bad = name[0] == '\0' || strcmp(name, ".") == 0 || strcmp(name, "..") == 0;
    for (const char* p = name; *p != '\0' && !bad; ++p)
        bad = static_cast<uint8_t>(*p) < 32 || static_cast<uint8_t>(*p) == 127;
    if (bad)
        memcpy(name, unnamed, strlen(unnamed) + 1);
    plat::makeSafeFileName(name);
}

void shortenName(char* name, size_t maxLength)
{
    size_t n = strlen(name);
    if (n <= maxLength)
        return;
    const char* dot = strrchr(name, '.');
    size_t ext = dot != nullptr && dot != name ? n - static_cast<size_t>(dot - name) : 0;
    if (ext > 0 && ext < maxLength)
        memmove(name + maxLength - ext, dot, ext + 1);
    else
        name[maxLength] = '\0';
    // the cut must not leave a name that points elsewhere
    if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) {
        const char* safe = maxLength >= strlen(unnamed) ? unnamed : "_";
        memcpy(name, safe, strlen(safe) + 1);
    }
    // nor a device name or a trailing dot where the system minds them
    plat::makeSafeFileName(name);
}

int32_t writeToMessageFile(ChannelContext* ctx, const char* bytes, int32_t count)
{
    if (count <= 0 || ctx->retrieval.messageFileHandle == 0)
        return 0;
    MimeState& m = ctx->retrieval.mime;
    m.messageLineOpen = bytes[count - 1] != '\n';
    if (m.messageOutUsed + count > mimeOutCap && flushMessageFile(ctx) < 0)
        return -1;
    if (count >= mimeOutCap) {
        int32_t w = plat::fileWrite(ctx->retrieval.messageFileHandle, bytes, count);
        if (w != count) {
            m.messageWriteFailed = 1;
            return -1;
        }
        return count;
    }
    memcpy(m.messageOut + m.messageOutUsed, bytes, static_cast<size_t>(count));
    m.messageOutUsed += count;
    return count;
}

int32_t flushMessageFile(ChannelContext* ctx)
{
    MimeState& m = ctx->retrieval.mime;
    int32_t n = m.messageOutUsed;
    m.messageOutUsed = 0;
    if (ctx->retrieval.messageFileHandle == 0 || n == 0)
        return m.messageWriteFailed != 0 ? -1 : 0;
    if (plat::fileWrite(ctx->retrieval.messageFileHandle, m.messageOut, n) != n)
        m.messageWriteFailed = 1;
    return m.messageWriteFailed != 0 ? -1 : 0;
}

char* attachmentSpace(ChannelContext* ctx, int32_t count)
{
    MimeState& m = ctx->retrieval.mime;
    if (ctx->run.fileHandle == 0 || count > mimeOutCap)
        return nullptr;
    if (m.fileOutUsed + count > mimeOutCap) {
        plat::fileWrite(ctx->run.fileHandle, m.fileOut, m.fileOutUsed);
        m.fileOutUsed = 0;
    }
    return m.fileOut + m.fileOutUsed;
}

void attachmentWritten(ChannelContext* ctx, int32_t count) { ctx->retrieval.mime.fileOutUsed += count; }

void writeToAttachment(ChannelContext* ctx, const char* bytes, int32_t count)
{
    MimeState& m = ctx->retrieval.mime;
    if (count <= 0 || ctx->run.fileHandle == 0)
        return;
    if (m.fileOutUsed + count > mimeOutCap) {
        // write failures of attachment files are not examined
        plat::fileWrite(ctx->run.fileHandle, m.fileOut, m.fileOutUsed);
        m.fileOutUsed = 0;
    }
    if (count >= mimeOutCap) {
        plat::fileWrite(ctx->run.fileHandle, bytes, count);
        return;
    }
    memcpy(m.fileOut + m.fileOutUsed, bytes, static_cast<size_t>(count));
    m.fileOutUsed += count;
}

bool openAttachmentFile(ChannelContext* ctx)
{
    cleanFileName(ctx->retrieval.attachFileName);
    shortenName(ctx->retrieval.attachFileName, 128);
    if (ctx->run.fileHandle != 0)
        finishAttachment(ctx);
    distinctName(ctx);
    rememberName(ctx, ctx->retrieval.attachFileName);
    logFormat(ctx, "[AttachDir = '%s']\r\n", ctx->retrieval.attachDirectory);
    logFormat(ctx, "[Filename = '%s']\r\n", ctx->retrieval.attachFileName);
    char path[130];
    if (!buildAttachPath(ctx, path)) {
        logFormat(ctx, "[Cannot open '%s%c%s']\r\n", ctx->retrieval.attachDirectory, plat::pathSeparator, ctx->retrieval.attachFileName);
        if (ctx->run.fileHandle != 0)
            finishAttachment(ctx);
        return false;
    }
    setField(ctx->retrieval.attachFilePath, path);
    logFormat(ctx, "[Creating '%s']\r\n", ctx->retrieval.attachFilePath);
    // the name holds no separator, so only its own entry in the directory
    // is opened, and never through a link
    plat::FileHandle h = plat::fileCreateNoFollow(ctx->retrieval.attachFilePath);
    if (h <= 0) {
        logFormat(ctx, "[Cannot open '%s']\r\n", ctx->retrieval.attachFilePath);
        ctx->run.fileHandle = 0;
        return false;
    }
    ctx->run.fileHandle = h;
    ctx->retrieval.mime.fileOutUsed = 0;
    return true;
}

bool finishAttachment(ChannelContext* ctx)
{
    if (ctx->run.fileHandle == 0) {
        // what the message file holds so far is written all the same
        flushMessageFile(ctx);
        return false;
    }
    if (ctx->retrieval.mime.fileOutUsed > 0)
        plat::fileWrite(ctx->run.fileHandle, ctx->retrieval.mime.fileOut, ctx->retrieval.mime.fileOutUsed);
    ctx->retrieval.mime.fileOutUsed = 0;
    plat::fileClose(ctx->run.fileHandle);
    ctx->run.fileHandle = 0;
    char note[200];
    int32_t n = formatField(note, "[Attachment saved to %c%s%c]\r\n", 34, ctx->retrieval.attachFilePath, 34);
    if (timing.omitSavedNotes == 0) {
        // the note stands on a line of its own
        if (ctx->retrieval.mime.messageLineOpen != 0)
            writeToMessageFile(ctx, "\r\n", 2);
        writeToMessageFile(ctx, note, n);
    }
    // what the message file holds so far is written, so that a retrieval
    // ended by zemClose loses none of it
    flushMessageFile(ctx);
    logText(ctx, note);
    recordSavedName(ctx);
    ++ctx->retrieval.attachmentsSaved;
    ++ctx->retrieval.attachmentSerial;
    return true;
}

void recordSavedName(ChannelContext* ctx)
{
    const char* name = nameOf(ctx->retrieval.attachFilePath);
    size_t used = strnlen(ctx->retrieval.savedAttachments, sizeof ctx->retrieval.savedAttachments);
    size_t separator = used > 0 ? 1 : 0;
    if (used + separator + strlen(name) + 1 > sizeof ctx->retrieval.savedAttachments)
        return;
    if (separator != 0) {
        ctx->retrieval.savedAttachments[used++] = static_cast<char>(timing.attachmentSeparator);
        ctx->retrieval.savedAttachments[used] = '\0';
    }
    memcpy(ctx->retrieval.savedAttachments + used, name, strlen(name) + 1);
}

} // namespace zem
