// The mail transaction: zemSendEmail with MAIL FROM, RCPT TO and DATA
// (states 204 to 210), and zemVerifyUser with VRFY (states 270 to 272).
#include <cstring>

#include "engine/driver.h"
#include "engine/steps.h"
#include "engine/ticks.h"
#include "engine/transport.h"
#include "frame/calls.h"
#include "frame/log.h"
#include "frame/registry.h"
#include "frame/text.h"
#include "shared/address.h"
#include "smtp/delimiters.h"
#include "zem32.h"

namespace zem {

namespace {

char emptyText[1] = "";

char separator() { return static_cast<char>(timing.recipientSeparator); }

// The entry at recipientList ends at the next separator, which is cut to a
// NUL for the command (recipientCursor remembers it); the walk goes on behind it.
int32_t cutEntry(ChannelContext* ctx, uint32_t now, int32_t next)
{
    char* cut = strchr(ctx->send.recipientList, separator());
    ctx->send.recipientCursor = cut;
    if (cut != nullptr) {
        *cut = '\0';
        ctx->send.nextRecipient = cut + 1;
    } else {
        ctx->send.nextRecipient = emptyText;
    }
    ctx->run.deadline = tickAfter(now, timing.replyTimeout);
    ctx->io.waitingWritable = 1;
    ctx->run.nextState = next;
    return 0;
}

// 204: MAIL FROM with the sender from its '<' on
int32_t state204MailFrom(ChannelContext* ctx, uint32_t now)
{
    if (ctx->settings.fromAddress[0] == '\0')
        return failStep(ctx, 0, ZEM_NO_FROM_ADDRESS);
    const char* lt = strchr(ctx->settings.fromAddress, '<');
    if (lt == nullptr)
        return failStep(ctx, 0, ZEM_MISSING_LT);
    formatField(ctx->io.commandBuffer, "MAIL FROM:%s", lt);
    // the sender can be changed after the connect: one command, one line
    ctx->io.commandBuffer[strcspn(ctx->io.commandBuffer, "\r\n")] = '\0';
    return sendAndAwait(ctx, now, ZEM_WRITE_ERROR, 205);
}

// 205: its reply; the recipient walk begins with the To list
int32_t state205MailFromReply(ChannelContext* ctx, uint32_t)
{
    int32_t r = awaitSmtpReply(ctx);
    if (r <= 0)
        return r;
    ctx->send.nextRecipient = ctx->send.toList;
    ctx->send.ccDone = ctx->send.ccList == nullptr ? 1 : 0;
    ctx->send.bccDone = ctx->send.bccList == nullptr ? 1 : 0;
    ctx->run.nextState = 206;
    return 0;
}

// 206: the next address of the list, cut at its separator
int32_t state206NextRecipient(ChannelContext* ctx, uint32_t now)
{
    char* lt = ctx->send.nextRecipient == nullptr ? nullptr : const_cast<char*>(findCharInEntry(ctx->send.nextRecipient, '<'));
    if (lt == nullptr)
        return failStep(ctx, 0, ZEM_EMPTY_ADDRESS);
    ctx->send.recipientList = lt;
    return cutEntry(ctx, now, 207);
}

// 207: RCPT TO with the path from the '<' to its '>', nothing after it
int32_t state207RcptTo(ChannelContext* ctx, uint32_t now)
{
    const char* gt = strchr(ctx->send.recipientList, '>');
    int32_t length = gt != nullptr ? static_cast<int32_t>(gt - ctx->send.recipientList) + 1
                                   : static_cast<int32_t>(strlen(ctx->send.recipientList));
    formatField(ctx->io.commandBuffer, "RCPT TO:%.*s", static_cast<int>(length), ctx->send.recipientList);
    return sendAndAwait(ctx, now, ZEM_WRITE_ERROR, 208, 0, false);
}

// 208: its reply, then the next address, list or DATA
int32_t state208RcptReply(ChannelContext* ctx, uint32_t now)
{
    int32_t r = awaitSmtpReply(ctx);
    if (r <= 0)
        return r;
    setField(ctx->send.currentRecipient, ctx->send.recipientList, 32);
    if (ctx->send.recipientCursor != nullptr) {
        *ctx->send.recipientCursor = separator();
        ctx->send.recipientCursor = nullptr;
    }
    if (ctx->send.nextRecipient != nullptr && ctx->send.nextRecipient[0] != '\0') {
        ctx->run.nextState = 206;
    } else if (ctx->send.ccDone == 0) {
        ctx->send.nextRecipient = ctx->send.ccList;
        ctx->send.ccDone = 1;
        ctx->run.nextState = 206;
    } else if (ctx->send.bccDone == 0) {
        ctx->send.nextRecipient = ctx->send.bccList;
        ctx->send.bccDone = 1;
        ctx->run.nextState = 206;
    } else {
        ctx->run.notBefore = tickAfter(now, timing.stepInterval);
        ctx->run.nextState = 209;
    }
    return 0;
}

// 209: DATA
int32_t state209Data(ChannelContext* ctx, uint32_t now)
{
    setField(ctx->io.commandBuffer, "DATA");
    return sendAndAwait(ctx, now, ZEM_WRITE_ERROR, 210);
}

// 210: the go-ahead; the header block follows
int32_t state210DataReply(ChannelContext* ctx, uint32_t)
{
    int32_t r = awaitSmtpReply(ctx);
    if (r <= 0)
        return r;
    // every message has a Message-ID, whatever its format
    ctx->run.nextState = 220;
    return 0;
}

// 270: the next entry of the VRFY list
int32_t state270NextUser(ChannelContext* ctx, uint32_t now)
{
    ctx->send.recipientList = ctx->send.nextRecipient;
    if (ctx->send.recipientList == nullptr || ctx->send.recipientList[0] == '\0') {
        ctx->run.nextState = 0;
        return 0;
    }
    return cutEntry(ctx, now, 271);
}

// 271: VRFY with the whole entry, blanks included
int32_t state271Vrfy(ChannelContext* ctx, uint32_t now)
{
    formatField(ctx->io.commandBuffer, "VRFY %s", ctx->send.recipientList);
    return sendAndAwait(ctx, now, ZEM_WRITE_ERROR, 272);
}

// 272: its reply never fails the run
int32_t state272VrfyReply(ChannelContext* ctx, uint32_t)
{
    int32_t r = readReplyLines(ctx);
    if (r == 0)
        return 0;
    ctx->send.verifyResult = (r > 0 && ctx->io.replyCode == 250) ? 1 : 0;
    ctx->run.nextState = 270;
    return 0;
}

constexpr StateEntry states[] = {
    {204, state204MailFrom},      {205, state205MailFromReply}, {206, state206NextRecipient},
    {207, state207RcptTo},        {208, state208RcptReply},     {209, state209Data},
    {210, state210DataReply},     {270, state270NextUser},      {271, state271Vrfy},
    {272, state272VrfyReply},
};

// An address list is stored only when its first entry has both delimiters
// and no entry holds a line end.
int32_t storeList(ChannelContext* ctx, int32_t channel, int32_t tag, const char* list, char** field)
{
    *field = nullptr;
    if (list == nullptr || *list == '\0')
        return 0;
    int32_t r = checkAddressDelimiters(ctx, list, 1);
    if (r < 0)
        return r;
    char* copy = allocAndCopy(channel, tag, list);
    if (copy == nullptr)
        return ZEM_NO_MEMORY;
    *field = copy;
    return 0;
}

int32_t storeText(int32_t channel, int32_t tag, const char* text, char** field)
{
    *field = nullptr;
    if (text == nullptr || *text == '\0')
        return 0;
    *field = allocAndCopy(channel, tag, text);
    return *field == nullptr ? ZEM_NO_MEMORY : 0;
}

void closeLeftoverFile(ChannelContext* ctx)
{
    if (ctx->run.fileHandle != 0) {
        plat::fileClose(ctx->run.fileHandle);
        ctx->run.fileHandle = 0;
    }
}

} // namespace

std::span<const StateEntry> smtpTransactionStates() { return states; }

// The open file is the attachment being sent: it is closed.
void smtpCloseFiles(ChannelContext* ctx)
{
    if (ctx->run.fileHandle != 0) {
        plat::fileClose(ctx->run.fileHandle);
        ctx->run.fileHandle = 0;
    }
}

} // namespace zem

using namespace zem;

extern "C" ZEM_API int32_t ZEM_CALL zemSendEmail(int32_t channel, const char* to, const char* cc, const char* bcc,
                                                 const char* subject, const char* message, const char* attachments)
{
    ChannelCall call(channel);
    if (call.check < 0)
        return call.check;
    ChannelContext* ctx = call.ctx;
    if (ctx->io.protocolKind != protocolSmtp)
        return ZEM_SMTP_ONLY;
    logText(ctx, "*** zemSendEmail\r\n");
    closeLeftoverFile(ctx);
    if (!waitWritable(ctx, 0))
        return ZEM_NOT_CONNECTED;
    ctx->run.bodyBytesRead = ctx->run.attachBytesRead = ctx->run.bodyBytesSent = ctx->run.attachBytesSent = 0;
    ctx->compose.contentIdCount = 0;
    ctx->send.nextRecipient = nullptr;
    ctx->send.recipientCursor = nullptr;
    if (to == nullptr || *to == '\0')
        return ZEM_NO_RECIPIENT;
    // an envelope command carries one address and nothing more
    if (holdsLineEnd(to) || holdsLineEnd(cc) || holdsLineEnd(bcc))
        return ZEM_BAD_ADDRESS_CHAR;
    int32_t ch = static_cast<uint16_t>(channel);
    int32_t r = storeList(ctx, ch, tagToList, to, &ctx->send.toList);
    if (r == 0)
        r = storeList(ctx, ch, tagCcList, cc, &ctx->send.ccList);
    if (r == 0)
        r = storeList(ctx, ch, tagBccList, bcc, &ctx->send.bccList);
    if (r == 0)
        r = storeText(ch, tagSubject, subject, &ctx->compose.subject);
    if (r == 0) {
        r = storeText(ch, tagMessageText, message, &ctx->compose.messageText);
        if (ctx->compose.messageText == nullptr)
            ctx->compose.messageText = emptyText;
    }
    if (r == 0)
        r = storeText(ch, tagAttachments, attachments, &ctx->compose.attachmentList);
    if (r < 0)
        return r;
    ctx->compose.nextAttachment = nullptr;
    if (ctx->settings.messageFormat == 0)
        ctx->compose.alternateText = nullptr;
    // both modes start the run afresh: nothing of an earlier run's timing
    RunStart start{204};
    start.waitForWritable = true;
    start.blockingNote = "*** Sending...\r\n";
    return startRun(ctx, start);
}

extern "C" ZEM_API int32_t ZEM_CALL zemVerifyUser(int32_t channel, const char* users)
{
    ChannelCall call(channel);
    if (call.check < 0)
        return call.check;
    ChannelContext* ctx = call.ctx;
    if (ctx->io.protocolKind != protocolSmtp)
        return ZEM_SMTP_ONLY;
    logText(ctx, "*** zemVerifyUser\r\n");
    if (users == nullptr || *users == '\0')
        return ZEM_NO_RECIPIENT;
    if (holdsLineEnd(users))
        return ZEM_BAD_ADDRESS_CHAR;
    char* copy = allocAndCopy(static_cast<uint16_t>(channel), tagToList, users);
    if (copy == nullptr)
        return ZEM_NO_MEMORY;
    ctx->send.toList = nullptr;
    ctx->send.nextRecipient = copy;
    bool blocking = ctx->settings.blockingMode != 0;
    int32_t r = startRun(ctx, 270);
    if (!blocking || r < 0)
        return r;
    return ctx->send.verifyResult;
}
