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

int32_t connectionState(ChannelContext* ctx)
{
    if (socketReady(ctx, plat::Ready::exception) > 0)
        return ZEM_CONNECT_ERROR;
    return socketReady(ctx, plat::Ready::writable);
}

// Copies at most max characters of text and a NUL; returns the characters copied.
int32_t copyOut(char* buffer, const char* text, int32_t max)
{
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
    if (call.check < 0)
        return call.check;
    ChannelContext* ctx = call.ctx;
    switch (code) {
    case 2: return ctx->stepCount;
    case 3: return ctx->replyCode;
    case 4: return ctx->lastSocketError;
    case 10: return static_cast<int32_t>(ctx->bodyBytesRead);
    case 11: return static_cast<int32_t>(ctx->attachBytesRead);
    case 12: return static_cast<int32_t>(ctx->bodyBytesRead + ctx->attachBytesRead);
    case 13: return static_cast<int32_t>(ctx->bodyBytesSent);
    case 14: return static_cast<int32_t>(ctx->attachBytesSent);
    case 15: return static_cast<int32_t>(ctx->bodyBytesSent + ctx->attachBytesSent);
    case 16: return versionCode;
    case 17: return ctx->messageCount;
    case 18: return ctx->messageSize;
    case 19: return ctx->userBufferUsed;
    case 20: return connectionState(ctx);
    case 22: return ctx->attachmentsSaved;
    case 24: return ctx->verifyResult;
    case 26: return buildNumber;
    case 27: return static_cast<int32_t>(ctx->socket);
    default: return -1;
    }
}

extern "C" ZEM_API int32_t ZEM_CALL zemDebug(int32_t channel, int32_t code, char* buffer, int32_t size)
{
    if (channel == -2) {
        checkAllBlocks("zemDebug");
        return 0;
    }
    if (buffer == nullptr)
        return 0;
    if (size < 1)
        return 0;   // not even room for the NUL
    buffer[0] = '\0';
    ChannelCall call(channel);
    if (call.check < 0)
        return call.check;
    ChannelContext* ctx = call.ctx;
    switch (code) {
    case -12: {
        formatDateHeader(ctx->scratchText, maxFormatted);
        copyOut(buffer, ctx->scratchText, size - 1);
        return 0;
    }
    case 23: {
        // at most 128 characters, and never more than the buffer holds
        int32_t n = copyOut(buffer, ctx->lastReplyLine, size - 1 < 128 ? size - 1 : 128);
        if (n > 2 && buffer[n - 2] == '\r')
            return n - 2;
        return n;
    }
    case 25:
    case 28: {
        if (size <= 16)
            return 0;
        uint32_t address = ctx->serverAddress;
        if (code == 28 && plat::socketLocalAddress(ctx->socket, address) != 1)
            return 0;
        return formatDottedQuad(address, buffer, size);
    }
    case 29:
        return copyOut(buffer, ctx->savedAttachments, size - 1);
    case 30:
        return copyOut(buffer, ctx->currentRecipient, size - 1);
    case 40: {
        auto id = static_cast<uint16_t>(ctx->channel * blockTags + tagRetrieved);
        const char* block = static_cast<const char*>(blockData(id));
        if (block == nullptr)
            return ZEM_NULL_POINTER;
        int32_t max = blockSize(id);
        if (max > size - 1)
            max = size - 1;
        return copyOut(buffer, block, max);
    }
    case 41:
        return copyOut(buffer, ctx->tlsDescription, size - 1);
    default:
        copyOut(buffer, "?", size - 1);
        return 0;
    }
}
