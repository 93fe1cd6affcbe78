// The diagnostic calls: zemStatistics reports a channel's counters and
// values, zemDebug copies its texts and runs the memory check.
#include <cstring>

#include "compose/date_header.h"
#include "engine/transport.h"
#include "frame/calls.h"
#include "frame/channel.h"
#include "frame/log.h"
#include "frame/registry.h"
#include "frame/text.h"
#include "zem32.h"

namespace zem {

namespace {

// Returns ZEM_CONNECT_ERROR when socketReady reports an exception condition above 0; otherwise it
// returns socketReady's writable result unchanged.
int32_t connectionState(ChannelContext* ctx)
{
    if (socketReady(ctx, plat::Ready::exception) > 0)
        return ZEM_CONNECT_ERROR;
    return socketReady(ctx, plat::Ready::writable);
}

// Copies at most max characters of text and a NUL; returns the characters copied.
int32_t copyOut(char* buffer, const char* text, int32_t max)
{
    // A negative max is raised to 0, so copyText never receives a negative count.
    if (max < 0)
        max = 0;
    return copyText(buffer, text, max);
}

} // namespace
} // namespace zem

using namespace zem;

extern "C" ZEM_API int32_t ZEM_CALL zemStatistics(int32_t channel, int32_t code)
{
    ChannelCall call(channel);
    // A failed channel check is returned as its own negative code; no counter is read.
    if (call.check < 0)
        return call.check;
    ChannelContext* ctx = call.ctx;
    switch (code) {
    case ZEM_STAT_STEPS: return ctx->run.stepCount;
    case ZEM_STAT_REPLY_CODE: return ctx->io.replyCode;
    case ZEM_STAT_SOCKET_ERROR: return ctx->io.lastSocketError;
    case ZEM_STAT_BODY_READ: return static_cast<int32_t>(ctx->run.bodyBytesRead);
    case ZEM_STAT_ATTACH_READ: return static_cast<int32_t>(ctx->run.attachBytesRead);
    // The two counters are added before narrowing, so the total is cut to 32 bits as one value.
    case ZEM_STAT_READ_TOTAL: return static_cast<int32_t>(ctx->run.bodyBytesRead + ctx->run.attachBytesRead);
    case ZEM_STAT_BODY_SENT: return static_cast<int32_t>(ctx->run.bodyBytesSent);
    case ZEM_STAT_ATTACH_SENT: return static_cast<int32_t>(ctx->run.attachBytesSent);
    case ZEM_STAT_SENT_TOTAL: return static_cast<int32_t>(ctx->run.bodyBytesSent + ctx->run.attachBytesSent);
    case ZEM_STAT_VERSION: return versionCode;
    case ZEM_STAT_MESSAGE_COUNT: return ctx->pop3.messageCount;
    case ZEM_STAT_MESSAGE_SIZE: return ctx->pop3.messageSize;
    case ZEM_STAT_BUFFER_USED: return ctx->pop3.userBufferUsed;
    case ZEM_STAT_CONNECTED: return connectionState(ctx);
    case ZEM_STAT_ATTACHMENTS: return ctx->retrieval.attachmentsSaved;
    case ZEM_STAT_VERIFY_RESULT: return ctx->send.verifyResult;
    case ZEM_STAT_BUILD: return buildNumber;
    case ZEM_STAT_SOCKET: return static_cast<int32_t>(ctx->io.socket);
    // An unknown statistic code gives -1.
    default: return -1;
    }
}

extern "C" ZEM_API int32_t ZEM_CALL zemDebug(int32_t channel, int32_t code, char* buffer, int32_t size)
{
    // The memory check is selected by the channel argument, not by code, and runs before the
    // buffer or channel is looked at; buffer and size are ignored for it.
    if (channel == ZEM_DEBUG_MEMORY_CHECK) {
        checkAllBlocks("zemDebug");
        return 0;
    }
    if (buffer == nullptr)
        return 0;
    if (size < 1)
        return 0;   // not even room for the NUL
    // The buffer is emptied before the channel check, so a failed check still leaves an empty
    // string.
    buffer[0] = '\0';
    ChannelCall call(channel);
    if (call.check < 0)
        return call.check;
    ChannelContext* ctx = call.ctx;
    switch (code) {
    case ZEM_DEBUG_DATE_LINE: {
        formatDateHeader(ctx->scratchText, maxFormatted);
        // size - 1 keeps a byte for the NUL: a size of 10 copies at most 9 characters.
        copyOut(buffer, ctx->scratchText, size - 1);
        return 0;
    }
    case ZEM_DEBUG_LAST_REPLY: {
        // at most 128 characters, and never more than the buffer holds
        int32_t n = copyOut(buffer, ctx->io.lastReplyLine, size - 1 < 128 ? size - 1 : 128);
        // Only the count drops a trailing CR LF; the buffer keeps it. For "250 OK\r\n", n is 8,
        // buffer[6] is CR, and 6 is returned.
        if (n > 2 && buffer[n - 2] == '\r')
            return n - 2;
        return n;
    }
    case ZEM_DEBUG_SERVER_ADDRESS:
    case ZEM_DEBUG_LOCAL_ADDRESS: {
        if (size <= 16)
            return 0;
        uint32_t address = ctx->io.serverAddress;
        // The local address replaces the server address only when socketLocalAddress returns 1;
        // any other result gives 0.
        if (code == ZEM_DEBUG_LOCAL_ADDRESS && plat::socketLocalAddress(ctx->io.socket, address) != 1)
            return 0;
        return formatDottedQuad(address, buffer, size);
    }
    case ZEM_DEBUG_SAVED_FILES:
        return copyOut(buffer, ctx->retrieval.savedAttachments, size - 1);
    case ZEM_DEBUG_RECIPIENT:
        return copyOut(buffer, ctx->send.currentRecipient, size - 1);
    case ZEM_DEBUG_TOP_BUFFER: {
        // The block id is the channel times blockTags plus tagRetrieved, narrowed to 16 bits.
        auto id = static_cast<uint16_t>(ctx->channel * blockTags + tagRetrieved);
        const char* block = static_cast<const char*>(blockData(id));
        if (block == nullptr)
            return ZEM_NULL_POINTER;
        // The copy is limited by both the block's size and the buffer's room.
        int32_t max = blockSize(id);
        if (max > size - 1)
            max = size - 1;
        return copyOut(buffer, block, max);
    }
    case ZEM_DEBUG_TLS:
        return copyOut(buffer, ctx->security.tlsDescription, size - 1);
    default:
        // An unknown code writes "?" and returns 0, not -1 as zemStatistics does.
        copyOut(buffer, "?", size - 1);
        return 0;
    }
}
