// Message retrieval: TOP into a buffer (states 311, 314) and RETR into a
// file, raw (309) or line by line through the MIME parser (312), both ended
// by 313.
#include <cstring>

#include "decode/attachments.h"
#include "decode/mime_parser.h"
#include "engine/driver.h"
#include "engine/ticks.h"
#include "engine/transport.h"
#include "frame/calls.h"
#include "frame/log.h"
#include "frame/registry.h"
#include "frame/text.h"
#include "pop3/message_lines.h"
#include "pop3/pop3.h"
#include "zem32.h"

namespace zem {

int32_t readMessageLine(ChannelContext* ctx, uint32_t pieceWait)
{
    if (!waitReadable(ctx, timing.pop3ReplyWait))
        return 0;
    // step by step, a line of a decoded message waits for what may fold onto it
    if (ctx->settings.blockingMode == 0 && ctx->pop3.statusPending == 0 && ctx->retrieval.decodeState >= decodeMessageHeaders && !foldLookaheadReady(ctx))
        return 0;
    return readLinePiece(ctx, ctx->io.responseBuffer, replyArea, 0, pieceWait);
}

namespace {

// Only a line that is "." alone ends a message.
bool isEndOfMessage(const char* line, int32_t length)
{
    return line[0] == '.' && ((length == 3 && line[1] == '\r' && line[2] == '\n') || (length == 2 && line[1] == '\n'));
}


// A line that begins with ".." loses its first dot, in place, so that
// every later reader of the line sees it unstuffed.
void unstuff(Piece& p)
{
    if (p.lineStart && p.length >= 2 && p.text[0] == '.' && p.text[1] == '.') {
        memmove(p.text, p.text + 1, static_cast<size_t>(p.length));   // the terminator moves too
        --p.length;
    }
}

// An attachment file still open is finished (closed, noted in the message,
// listed, counted) before the message file is closed.
void closeRetrievalFiles(ChannelContext* ctx)
{
    finishAttachment(ctx);
    flushMessageFile(ctx);
    ctx->retrieval.mime.messageOutUsed = 0;
    if (ctx->retrieval.messageFileHandle != 0) {
        plat::fileClose(ctx->retrieval.messageFileHandle);
        ctx->retrieval.messageFileHandle = 0;
    }
}

// 310: the message file, then RETR
int32_t state310Retr(ChannelContext* ctx, uint32_t now)
{
    logFormat(ctx, "Saving email to '%s'\r\n", ctx->retrieval.mailFilePath);
    plat::FileHandle h = plat::fileCreate(ctx->retrieval.mailFilePath);
    if (h <= 0) {
        ctx->retrieval.messageFileHandle = 0;
        return failStep(ctx, 0, ZEM_CANNOT_CREATE_FILE);
    }
    ctx->retrieval.messageFileHandle = h;
    formatField(ctx->io.commandBuffer, "RETR %d", ctx->pop3.messageNumber);
    int32_t r = sendLine(ctx, ctx->io.commandBuffer);
    if (r < 0)
        return failStep(ctx, r, ZEM_READ_ERROR);
    ctx->pop3.statusPending = 1;
    ctx->pop3.pieceContinues = 0;
    ctx->pop3.dotHeldLength = 0;
    ctx->run.deadline = tickAfter(now, timing.replyTimeout);
    if (ctx->retrieval.decodeState == decodeRaw) {
        ctx->run.notBefore = 0;
        ctx->run.nextState = 309;
    } else {
        ctx->run.notBefore = tickAfter(now, timing.stepInterval);
        ctx->run.nextState = 312;
    }
    return 0;
}

// 309: raw copy of the server's bytes, status line and end line included,
// up to and with the end line. A silent server is ended by the deadline
// (-8), a closed connection fails with -1, a refusal with -63.
int32_t state309RawCopy(ChannelContext* ctx, uint32_t)
{
    if (!waitReadable(ctx, timing.pop3ReplyWait))
        return 0;
    char* bytes = ctx->scratchText;
    int32_t got = fillAndPeek(ctx, bytes, 2048);
    if (got < 0) {
        logText(ctx, "[EOF1]\r\n");
        closeRetrievalFiles(ctx);
        return failStep(ctx, 0, ZEM_SOCKET_CLOSED);
    }
    if (got == 0)
        return 0;
    // dotHeld holds the first bytes of the line being copied, dotHeldLength
    // how many it has (counted up to 4)
    int32_t take = got;
    bool end = false;
    bool refused = false;
    for (int32_t i = 0; i < got; ++i) {
        char c = bytes[i];
        if (ctx->pop3.dotHeldLength < 4)
            ctx->pop3.dotHeld[ctx->pop3.dotHeldLength] = c;
        if (ctx->pop3.dotHeldLength < 4)
            ++ctx->pop3.dotHeldLength;
        if (ctx->pop3.statusPending != 0 && ctx->pop3.dotHeldLength == 1 && c != '+')
            refused = true;
        if (c != '\n')
            continue;
        bool endLine = ctx->pop3.statusPending == 0 && ctx->pop3.dotHeld[0] == '.' &&
                       ((ctx->pop3.dotHeldLength == 3 && ctx->pop3.dotHeld[1] == '\r') || ctx->pop3.dotHeldLength == 2);
        ctx->pop3.statusPending = 0;
        ctx->pop3.dotHeldLength = 0;
        if (endLine || refused) {
            take = i + 1;
            end = true;
            break;
        }
    }
    int32_t n = consume(ctx, bytes, take);
    if (n < 0) {
        closeRetrievalFiles(ctx);
        return failStep(ctx, 0, ZEM_SOCKET_CLOSED);
    }
    ctx->run.bodyBytesRead += static_cast<uint32_t>(n);
    int32_t w = plat::fileWrite(ctx->retrieval.messageFileHandle, bytes, n);
    if (w > 0)
        ctx->run.bodyBytesSent += static_cast<uint32_t>(w);
    if (refused && end) {
        closeRetrievalFiles(ctx);
        return failStep(ctx, 0, ZEM_POP3_ERROR);
    }
    if (w != n) {
        closeRetrievalFiles(ctx);
        return failStep(ctx, 0, ZEM_SOCKET_CLOSED);
    }
    ctx->run.deadline = tickAfterNow(timing.replyTimeout);
    if (end && !refused)
        ctx->run.nextState = 313;
    return 0;
}

// 312: one line of the message into the file
int32_t state312LineCopy(ChannelContext* ctx, uint32_t)
{
    int32_t n = readMessageLine(ctx, 4 * timing.pop3ReplyWait);
    if (n == 0)
        return 0;
    if (n < 0) {
        // a message cut off before its end line is not a saved message
        closeRetrievalFiles(ctx);
        return failStep(ctx, 0, n);
    }
    Piece p = takePiece(ctx, n);
    ctx->run.deadline = tickAfterNow(timing.replyTimeout);
    if (ctx->pop3.statusPending != 0) {
        // the status line of RETR, with every piece of it, is not saved
        if (p.lineStart && p.text[0] != '+') {
            closeRetrievalFiles(ctx);
            return failStep(ctx, 0, ZEM_POP3_ERROR);
        }
        if (ctx->pop3.pieceContinues == 0)
            ctx->pop3.statusPending = 0;
        return 0;
    }
    // a line that begins with a dot is held until it shows whether it is
    // the end line ("." alone) or a stuffed line
    if (ctx->pop3.dotHeldLength > 0) {
        memmove(p.text + ctx->pop3.dotHeldLength, p.text, static_cast<size_t>(p.length) + 1);
        memcpy(p.text, ctx->pop3.dotHeld, static_cast<size_t>(ctx->pop3.dotHeldLength));
        p.length += ctx->pop3.dotHeldLength;
        p.lineStart = true;
        ctx->pop3.dotHeldLength = 0;
    }
    if (p.lineStart && p.text[0] == '.' && p.length < 3 && p.text[p.length - 1] != '\n') {
        memcpy(ctx->pop3.dotHeld, p.text, static_cast<size_t>(p.length));
        ctx->pop3.dotHeldLength = p.length;
        return 0;
    }
    if (p.lineStart && isEndOfMessage(p.text, p.length)) {
        int32_t r = finishMimeParser(ctx);
        if (r < 0) {
            closeRetrievalFiles(ctx);
            return failStep(ctx, 0, r);
        }
        ctx->run.nextState = 313;
        return 0;
    }
    unstuff(p);
    ctx->run.bodyBytesRead += static_cast<uint32_t>(p.length);
    // the parser writes the message file and the parts' files
    int32_t w = parseMimePiece(ctx, p.text, p.length, p.lineStart);
    if (w < 0) {
        closeRetrievalFiles(ctx);
        return failStep(ctx, 0, w);
    }
    return 0;
}

// 311: TOP
int32_t state311Top(ChannelContext* ctx, uint32_t now)
{
    logText(ctx, "[Saving to buffer]\r\n");
    formatField(ctx->io.commandBuffer, "TOP %d %d", ctx->pop3.messageNumber, ctx->pop3.topLineCount);
    ctx->pop3.statusPending = 1;
    ctx->pop3.pieceContinues = 0;
    return sendQuery(ctx, now, ZEM_READ_ERROR, 314);
}

// 314: one line of the answer into the buffer, as far as it holds
int32_t state314TopLines(ChannelContext* ctx, uint32_t)
{
    int32_t n = readMessageLine(ctx, timing.pop3ReplyWait);
    if (n == 0)
        return 0;
    if (n < 0)
        return failStep(ctx, 0, n);   // the answer was cut off before its end line
    Piece p = takePiece(ctx, n);
    bool status = ctx->pop3.statusPending != 0;
    bool refused = status && p.lineStart && p.text[0] != '+';
    if (status && ctx->pop3.pieceContinues == 0)
        ctx->pop3.statusPending = 0;
    if (!status && p.lineStart && isEndOfMessage(p.text, p.length)) {
        ctx->run.nextState = 313;
        return 0;
    }
    if (!status)
        unstuff(p);
    ctx->run.bodyBytesRead += static_cast<uint32_t>(n);
    for (int32_t i = 0; i < p.length && ctx->pop3.userBufferUsed < ctx->pop3.userBufferSize; ++i)
        ctx->pop3.userBuffer[ctx->pop3.userBufferUsed++] = p.text[i];
    if (refused)
        return failStep(ctx, 0, ZEM_POP3_ERROR);
    ctx->run.deadline = tickAfterNow(timing.replyTimeout);
    return 0;
}

// 313: the end of the retrieval
int32_t state313Close(ChannelContext* ctx, uint32_t)
{
    logText(ctx, "[CLOSE]\r\n");
    int32_t r = flushMessageFile(ctx);
    closeRetrievalFiles(ctx);
    if (r < 0)
        return failStep(ctx, 0, r);
    ctx->run.nextState = 0;
    return 0;
}

constexpr StateEntry states[] = {
    {309, state309RawCopy}, {310, state310Retr},     {311, state311Top},
    {312, state312LineCopy}, {313, state313Close},   {314, state314TopLines},
};

} // namespace

std::span<const StateEntry> pop3RetrieveStates() { return states; }

// The open file is a part being saved: it is finished (its buffer written,
// noted in the message, listed, counted), then the message file's buffer is
// written and the file closed.
void pop3CloseFiles(ChannelContext* ctx)
{
    finishAttachment(ctx);
    if (ctx->retrieval.messageFileHandle != 0) {
        plat::fileClose(ctx->retrieval.messageFileHandle);
        ctx->retrieval.messageFileHandle = 0;
    }
}

} // namespace zem

using namespace zem;

extern "C" ZEM_API int32_t ZEM_CALL zemGetEmailLines(int32_t channel, int32_t number, int32_t lines, char* buffer,
                                                     int32_t size)
{
    ChannelCall call(channel);
    ChannelContext* ctx = nullptr;
    int32_t r = checkPop3(call, "*** zemGetEmailLines\r\n", &ctx);
    if (r < 0)
        return r;
    if (number < 1)
        return ZEM_NO_SUCH_MESSAGE;
    int32_t ch = static_cast<uint16_t>(channel);
    if (buffer == nullptr || strcmp(buffer, "*") == 0) {
        // the library's own buffer, read back through block tag 8
        freeMemory(ch, tagRetrieved, tagRetrieved);
        ctx->pop3.userBuffer = nullptr;
        buffer = size < 0 || size > 0x7FFFFFF0 ? nullptr
                                               : static_cast<char*>(allocateMemory(ch, tagRetrieved, size + 2));
        if (buffer == nullptr)
            return ZEM_NO_MEMORY;
    } else if (size < 128) {
        return ZEM_BUFFER_TOO_SMALL;
    }
    ctx->pop3.topLineCount = lines < 0 ? 0 : lines;
    ctx->pop3.messageNumber = number;
    ctx->pop3.userBuffer = buffer;
    ctx->pop3.userBufferSize = size;
    ctx->pop3.userBufferUsed = 0;
    ctx->run.bodyBytesRead = 0;
    ctx->run.attachBytesRead = 0;
    r = armPop3(ctx, 311);
    return (r < 0 || ctx->settings.blockingMode == 0) ? r : ctx->pop3.userBufferUsed;
}

extern "C" ZEM_API int32_t ZEM_CALL zemGetEmailFile(int32_t channel, int32_t number, const char* fileName,
                                                    const char* mailDir, const char* attachDir)
{
    ChannelCall call(channel);
    ChannelContext* ctx = nullptr;
    int32_t r = checkPop3(call, "*** zemGetEmailFile\r\n", &ctx);
    if (r < 0)
        return r;
    if (number < 1)
        return ZEM_NO_SUCH_MESSAGE;
    if (fileName == nullptr)
        return ZEM_NO_FILENAME;
    if (mailDir == nullptr)
        return ZEM_NO_EMAIL_PATH;
    if (attachDir == nullptr)
        return ZEM_NO_ATTACH_PATH;
    // files a failed retrieval left open are closed now; an attachment file
    // among them is noted in its own message first
    closeRetrievalFiles(ctx);
    ctx->pop3.messageNumber = number;
    setField(ctx->retrieval.mailFileName, fileName, 128);
    setField(ctx->retrieval.mailDirectory, mailDir, 128);
    setField(ctx->retrieval.attachDirectory, attachDir, 128);
    if (!joinPath(ctx->retrieval.mailFilePath, mailDir, fileName))
        return ZEM_CANNOT_CREATE_FILE;
    memset(ctx->retrieval.savedAttachments, 0, 1024);
    ctx->pop3.userBuffer = nullptr;
    ctx->pop3.userBufferSize = 0;
    ctx->pop3.userBufferUsed = 0;
    ctx->run.bodyBytesRead = 0;
    ctx->run.attachBytesRead = 0;
    ctx->retrieval.attachmentsSaved = 0;
    ctx->retrieval.attachFileName[0] = '\0';
    ctx->pop3.dotHeldLength = 0;
    // nothing of the last message's parts carries over to this one
    int32_t mode = ctx->retrieval.decodeState;
    startMimeParser(ctx);
    if (mode == decodeRaw)
        ctx->retrieval.decodeState = decodeRaw;
    return armPop3(ctx, 310);
}
