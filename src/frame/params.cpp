// The two parameter calls: numbers and flags, texts and files.
#include <cstring>

#include "channel.h"
#include "calls.h"
#include "log.h"
#include "registry.h"
#include "text.h"
#include "zem32.h"

namespace zem {

namespace {

// 1 when the integer code was applied, -1 when it is not an integer parameter
int32_t applyInteger(ChannelContext* ctx, uint32_t code, int32_t value)
{
    // The same bits are kept two ways: timing fields take the unsigned value and flag fields only
    // its low byte, so 300 stores 44.
    auto u = static_cast<uint32_t>(value);
    auto byte = static_cast<uint8_t>(value);
    switch (code) {
    // Timing fields are not reached through ctx, unlike ctx->settings, so these codes are not
    // stored in this channel's record.
    case ZEM_STEP_INTERVAL: timing.stepInterval = u; break;
    case ZEM_REPLY_TIMEOUT: timing.replyTimeout = u; break;
    case ZEM_CONNECT_TIMEOUT: timing.connectTimeout = u; break;
    case ZEM_BODY_STEP_DELAY: timing.bodyStepDelay = u; break;
    // One code sets both the body time-out and the POP3 reply wait to the same value.
    case ZEM_BODY_AND_POP3_WAIT: timing.bodyTimeout = u; timing.pop3ReplyWait = u; break;
    // Only the low four bits are kept: 18 stores 2.
    case ZEM_MESSAGE_FORMAT: ctx->settings.messageFormat = value & 15; break;
    case ZEM_BLOCKING_MODE:
        ctx->settings.blockingMode = value & 1;
        // Switching the mode also clears the stored notBefore and deadline times.
        ctx->run.notBefore = 0;
        ctx->run.deadline = 0;
        break;
    case ZEM_NUMBER_SAVED_FILES: ctx->settings.numberSavedFiles = value; break;
    case ZEM_BODY_TIMEOUT: timing.bodyTimeout = u; break;
    case ZEM_POP3_REPLY_WAIT: timing.pop3ReplyWait = u; break;
    case ZEM_POLL_SLEEP: timing.pollSleep = u; break;
    case ZEM_DECODE_ATTACHMENTS: ctx->settings.decodeAttachments = value; break;
    case ZEM_SMTP_PORT: ctx->settings.smtpPort = static_cast<uint16_t>(value); break;
    case ZEM_POP3_PORT: ctx->settings.pop3Port = static_cast<uint16_t>(value); break;
    case ZEM_MAX_LINE_LENGTH:
        timing.maxLineLength = value;
        // The wrap column is 18 below the line length and is computed unsigned: 76 gives 58, while
        // 10 wraps and converts back to -8.
        timing.wrapMinColumn = static_cast<int32_t>(u - 18u);
        break;
    // The flag is inverted: a value of 0 turns non-blocking connect on, and any other value turns
    // it off.
    case ZEM_BLOCKING_CONNECT: ctx->settings.nonBlockingConnect = value == 0 ? 1 : 0; break;
    case ZEM_ALLOW_8BIT: timing.allow8Bit = byte; break;
    case ZEM_OMIT_SAVED_NOTES: timing.omitSavedNotes = byte; break;
    case ZEM_OMIT_TO_HEADER: timing.omitToHeader = byte; break;
    case ZEM_RECIPIENT_SEPARATOR: timing.recipientSeparator = byte; break;
    case ZEM_CLEANUP_ON_RELEASE: timing.cleanupOnRelease = byte; break;
    case ZEM_ATTACHMENT_SEPARATOR: timing.attachmentSeparator = byte; break;
    case ZEM_ATTACH_NAME_SEPARATOR: timing.attachNameSeparator = byte; break;
    case ZEM_IMAGE_CONTENT_TYPES: ctx->settings.imageContentTypes = byte; break;
    case ZEM_RETRIEVAL_MODE: ctx->retrieval.decodeState = static_cast<int16_t>(value); break;
    case ZEM_USE_EHLO: ctx->settings.useEhlo = byte; break;
    case ZEM_USE_APOP: ctx->settings.useApop = byte; break;
    // TLS and OAuth 2.0
    case ZEM_TLS_MODE:
        // A mode outside 0 to 2 is refused with -1, the same result as an unknown code, and the
        // setting stays unchanged.
        if (value < 0 || value > 2)
            return -1;
        ctx->security.tlsMode = value;
        break;
    // Inverted as well: a value of 0 sets tlsNoVerify to 1.
    case ZEM_TLS_VERIFY: ctx->security.tlsNoVerify = value == 0 ? 1 : 0; break;
    case ZEM_OAUTH_MECHANISM:
        if (value < 0 || value > 2)
            return -1;
        ctx->security.oauthMechanism = value;
        break;
    case ZEM_CLOSE_PAUSE: timing.closePause = u; break;
    case ZEM_LOGIN_PACING: timing.loginPacing = u; break;
    default: return -1;
    }
    return 1;
}

// Ends the stored extra headers at the first CR or LF among their last three
// characters; returns 1 + that position (1 + their number when there is none).
int32_t trimExtraHeaders(char* text)
{
    size_t len = strlen(text);
    size_t first = len > 3 ? len - 3 : 0;
    size_t i = first;
    for (; i < len; ++i) {
        if (text[i] == '\r' || text[i] == '\n') {
            text[i] = '\0';
            break;
        }
    }
    // For "X: y\r\n" (length 6) the scan starts at 3, cuts at the CR at 4 and returns 2; with no
    // line end in the last three characters it returns 4.
    return static_cast<int32_t>(i - first) + 1;
}

int32_t storeExtraHeaders(ChannelContext* ctx, int32_t channel, const char* text)
{
    // For a non-empty text, allocAndCopy releases any block already held under the tag before
    // copying; the new pointer is stored even when null, and a null result gives 0.
    char* stored = allocAndCopy(channel, tagExtraHeaders, text);
    ctx->compose.extraHeaders = stored;
    if (stored == nullptr)
        return 0;
    return trimExtraHeaders(stored);
}

int32_t openLog(ChannelContext* ctx, const char* path)
{
    // a log that is already open is closed first, so no handle is lost
    if (ctx->run.logHandle != 0) {
        plat::fileClose(ctx->run.logHandle);
        ctx->run.logHandle = 0;
    }
    plat::FileHandle h = plat::fileCreate(path);
    // A non-positive handle counts as failure: the log stays closed and -1 is returned; otherwise
    // the handle itself is the result.
    if (h <= 0) {
        ctx->run.logHandle = 0;
        return -1;
    }
    ctx->run.logHandle = h;
    return static_cast<int32_t>(h);
}

// The library's buffer of a retrieved message (block tag 8) into a file.
int32_t writeRetrievedBuffer(int32_t channel, const char* path)
{
    // A block's slot number is channel * blockTags + tag, the same naming the registry uses.
    auto id = static_cast<uint16_t>(channel * blockTags + tagRetrieved);
    const char* block = static_cast<const char*>(blockData(id));
    if (block == nullptr)
        return ZEM_NULL_POINTER;
    plat::FileHandle h = plat::fileCreate(path);
    if (h <= 0)
        return ZEM_CANNOT_CREATE_FILE;
    // strnlen bounds the scan by the block's size, so a buffer without a terminator is written
    // only up to its size.
    int32_t length = static_cast<int32_t>(strnlen(block, static_cast<size_t>(blockSize(id))));
    int32_t written = plat::fileWrite(h, block, length);
    plat::fileClose(h);
    // The result is fileWrite's byte count, or -1 from it; the file is closed either way.
    return written;
}

int32_t applyString(ChannelContext* ctx, int32_t channel, uint32_t code, const char* text)
{
    switch (code) {
    case ZEM_LOG_FILE:
        return openLog(ctx, text);
    case ZEM_WRITE_BUFFER_FILE:
        return writeRetrievedBuffer(channel, text);
    case ZEM_REPLY_TO:
        return setField(ctx->settings.replyToAddress, text, 128);
    case ZEM_EXTRA_HEADERS:
        // An empty text removes the stored headers: freeMemory with the same first and last tag
        // releases only that block.
        if (*text == '\0') {
            freeMemory(channel, tagExtraHeaders, tagExtraHeaders);
            ctx->compose.extraHeaders = nullptr;
            return 0;
        }
        return storeExtraHeaders(ctx, channel, text);
    case ZEM_LOG_TEXT:
        if (!logOpen(ctx))
            return 0;
        logText(ctx, text);
        logText(ctx, "\r\n");
        // Success is reported as the log handle, matching what openLog returns.
        return static_cast<int32_t>(ctx->run.logHandle);
    case ZEM_FROM_ADDRESS:
        return setField(ctx->settings.fromAddress, text, 128);
    case ZEM_CONTENT_TYPE:
        return setField(customContentType, text, 64);
    case ZEM_TRANSFER_ENCODING:
        return setField(customEncodingHeader, text, 128);
    case ZEM_ADD_HEADER: {
        // The old headers are copied into a local buffer before storeExtraHeaders releases their
        // block, because that release also clears ctx->compose.extraHeaders; appendField cuts the
        // joined text when it reaches the buffer's size.
        char joined[sizeof ctx->scratchText];
        joined[0] = '\0';
        if (ctx->compose.extraHeaders != nullptr) {
            setField(joined, ctx->compose.extraHeaders);
            appendField(joined, "\r\n");
        }
        appendField(joined, text);
        return storeExtraHeaders(ctx, channel, joined);
    }
    case ZEM_AUTH_PASSWORD:
        return setField(ctx->settings.authPassword, text, 64);
    case ZEM_USER_NAME:
        return setField(ctx->settings.userName, text, 64);
    // TLS and OAuth 2.0: a text too long for its field is refused, not cut
    case ZEM_TLS_CA_FILE:
        if (strlen(text) >= sizeof ctx->security.tlsCaPath)
            return ZEM_BUFFER_TOO_SMALL;
        return setField(ctx->security.tlsCaPath, text);
    case ZEM_TLS_HOST_NAME:
        if (strlen(text) >= sizeof ctx->security.tlsHostName)
            return ZEM_BUFFER_TOO_SMALL;
        return setField(ctx->security.tlsHostName, text);
    case ZEM_OAUTH_TOKEN:
        if (strlen(text) >= sizeof ctx->security.oauthToken)
            return ZEM_BUFFER_TOO_SMALL;
        // a line end or the separator byte would change the login's framing
        if (strpbrk(text, "\r\n\x01") != nullptr)
            return ZEM_BAD_ADDRESS_CHAR;
        return setField(ctx->security.oauthToken, text);
    case ZEM_ALTERNATE_TEXT: {
        // Alternate text is set once: while one is stored, a further call returns 0 and leaves it
        // unchanged.
        if (ctx->compose.alternateText != nullptr)
            return 0;
        char* stored = allocAndCopy(channel, tagAlternate, text);
        ctx->compose.alternateText = stored;
        // Returns the stored length, or 0 when the copy failed or the text was empty.
        return stored == nullptr ? 0 : static_cast<int32_t>(strlen(stored));
    }
    case ZEM_CHARSET:
        return setField(ctx->compose.charsetName, text, 40);
    default:
        return -1;
    }
}

} // namespace
} // namespace zem

using namespace zem;

// ChannelCall checks the channel first and a negative check is returned unchanged; an unknown code
// is still logged and then returns -1.
extern "C" ZEM_API int32_t ZEM_CALL zemIntegerParam(int32_t channel, uint32_t code, int32_t value)
{
    ChannelCall call(channel);
    if (call.check < 0)
        return call.check;
    ChannelContext* ctx = call.ctx;
    // Only the channel's low 16 bits appear in the log line.
    logFormat(ctx, "*** zemIntegerParam(%d,%d,%ld)\r\n", static_cast<int>(static_cast<uint16_t>(channel)),
              static_cast<int>(code), static_cast<long>(value));
    return applyInteger(ctx, code, value);
}

extern "C" ZEM_API int32_t ZEM_CALL zemStringParam(int32_t channel, uint32_t code, const char* text)
{
    ChannelCall call(channel);
    if (call.check < 0)
        return call.check;
    // A null text is refused before anything is logged.
    if (text == nullptr)
        return ZEM_NULL_POINTER;
    ChannelContext* ctx = channelFor(channel);
    // the access token stays out of the log
    logFormat(ctx, "*** zemStringParam(%d,%d,%s)\r\n", static_cast<int>(static_cast<uint16_t>(channel)),
              static_cast<int>(code), code == ZEM_OAUTH_TOKEN ? "(token)" : text);
    // The channel passed on is cut to its low 16 bits, so the block ids built from it use that
    // value.
    return applyString(ctx, static_cast<uint16_t>(channel), code, text);
}
