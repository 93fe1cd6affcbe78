// Library start-up and tear-down, and the channel checks every call makes.
#include <atomic>
#include <cstring>
#include <initializer_list>

#include "calls.h"
#include "channel.h"
#include "hooks.h"
#include "log.h"
#include "../platform/tls.h"
#include "registry.h"
#include "text.h"
#include "zem32.h"

namespace zem {

uint16_t attachedCount = 0;
ChannelSlot channelTable[maxChannels];
TimingTable timing = {
    25,      // stepInterval
    25000,   // replyTimeout
    0,       // bodyStepDelay
    60000,   // connectTimeout
    25000,   // bodyTimeout
    25000,   // pop3ReplyWait
    100,     // pollSleep
    61,      // wrapMinColumn
    78,      // maxLineLength
    1,       // cleanupOnRelease
    0,       // allow8Bit
    0,       // omitSavedNotes
    0,       // omitToHeader
    ',',     // recipientSeparator
    ',',     // attachmentSeparator
    '|',     // attachNameSeparator
    500,     // closePause
    200,     // loginPacing
};
char boundarySeed[26] = "=====_00000000_=====";
char customContentType[66];
char customEncodingHeader[130];

ChannelContext* channelFor(int32_t channel)
{
    auto n = static_cast<uint16_t>(channel);
    if (attachedCount == 0 || n >= attachedCount)
        return nullptr;
    return channelTable[n].context;
}

int32_t checkChannel(int32_t channel)
{
    if (attachedCount == 0)
        return ZEM_NOT_ATTACHED;
    if (static_cast<uint16_t>(channel) >= attachedCount || channelTable[static_cast<uint16_t>(channel)].context == nullptr)
        return ZEM_BAD_CHANNEL;
    return 0;
}

// ---- calls in flight ------------------------------------------------------
// The counts change under the library lock; the abort flags are read by the
// blocked call without it.
namespace {
int32_t callsInFlight = 0;
int32_t callsOnChannel[maxChannels];
bool releasing = false;
std::atomic<uint8_t> abortFlags[maxChannels];
std::atomic<uint8_t> releaseFlag{0};
} // namespace

ChannelCall::ChannelCall(int32_t channel) : check(0), ctx(nullptr), slot_(-1)
{
    plat::lockEnter();
    if (releasing) {
        check = ZEM_NOT_ATTACHED;
    } else {
        check = checkChannel(channel);
        if (check == 0) {
            slot_ = static_cast<uint16_t>(channel);
            ctx = channelTable[slot_].context;
            ++callsInFlight;
            ++callsOnChannel[slot_];
        }
    }
    plat::lockLeave();
}

ChannelCall::~ChannelCall()
{
    if (slot_ < 0)
        return;
    plat::lockEnter();
    --callsInFlight;
    --callsOnChannel[slot_];
    plat::lockLeave();
}

bool ChannelCall::othersInFlight() const
{
    if (slot_ < 0)
        return false;
    plat::lockEnter();
    bool others = callsOnChannel[slot_] > 1;
    plat::lockLeave();
    return others;
}

void requestAbort(int32_t channel)
{
    if (channel >= 0 && channel < maxChannels)
        abortFlags[channel].store(1);
}

bool takeAbortRequest(int32_t channel)
{
    if (channel < 0 || channel >= maxChannels)
        return false;
    return abortFlags[channel].exchange(0) != 0 || releaseFlag.load() != 0;
}

bool abortPending(int32_t channel)
{
    if (channel < 0 || channel >= maxChannels)
        return false;
    return abortFlags[channel].load() != 0 || releaseFlag.load() != 0;
}

static void setCreationValues(ChannelContext* ctx, int32_t channel)
{
    ctx->channel = channel;
    ctx->run.prevState = -2;
    ctx->run.state = -1;
    ctx->run.nextState = 0;
    ctx->io.waitingWritable = 0;
    ctx->settings.nonBlockingConnect = 1;
    ctx->settings.blockingMode = 1;
    ctx->settings.smtpPort = 25;
    ctx->settings.pop3Port = 110;
    ctx->retrieval.attachmentSerial = 0;
    ctx->settings.imageContentTypes = 1;
    ctx->io.socket = plat::invalidSocket;
}

} // namespace zem

using namespace zem;

extern "C" ZEM_API int32_t ZEM_CALL zemAttach(int32_t count)
{
    auto n = static_cast<uint16_t>(count);
    if (n > maxChannels)
        return ZEM_BAD_CHANNEL;
    plat::lockInit();
    plat::lockEnter();
    // tested under the lock: of two attaches at once, one wins
    if (attachedCount != 0 || releasing) {
        plat::lockLeave();
        return ZEM_ALREADY_ATTACHED;
    }
    int32_t started = plat::netStartup();
    if (started < 0) {
        plat::lockLeave();
        return started;
    }
    resetRegistry();
    for (int i = 0; i < maxChannels; ++i) {
        abortFlags[i].store(0);
        callsOnChannel[i] = 0;
        channelTable[i].context = nullptr;
    }
    for (int i = 0; i < n; ++i) {
        auto* ctx = static_cast<ChannelContext*>(allocateMemory(i, tagContext, sizeof(ChannelContext)));
        if (ctx == nullptr) {
            // the channels made so far are given back: nothing is left behind
            for (int j = i - 1; j >= 0; --j) {
                freeMemory(j, tagContext, tagContext);
                channelTable[j].context = nullptr;
            }
            plat::lockLeave();
            return ZEM_NO_MEMORY;
        }
        setCreationValues(ctx, i);
        channelTable[i].context = ctx;
    }
    attachedCount = n;
    formatField(boundarySeed, "=====_ZEM%1ld_=====", static_cast<long>(plat::tickCount()));
    plat::lockLeave();
    return 1;
}

extern "C" ZEM_API int32_t ZEM_CALL zemRelease(void)
{
    plat::lockEnter();
    if (attachedCount == 0 || releasing) {
        plat::lockLeave();
        return 1;
    }
    // calls that start from now on return -71; calls in flight fail at their
    // next step and are waited for, so nothing they use is freed under them
    releasing = true;
    releaseFlag.store(1);
    while (callsInFlight > 0) {
        plat::lockLeave();
        plat::sleepMs(1);
        plat::lockEnter();
    }
    for (int i = maxChannels - 1; i >= 0; --i) {
        ChannelContext* ctx = channelTable[i].context;
        if (ctx == nullptr)
            continue;
        // a retrieval cut off by a failure is finished as zemClose finishes
        // it: the part's and the message's buffers are written, not lost
        closeRunFiles(ctx);
        if (ctx->run.logHandle != 0) {
            logFormat(ctx, "Releasing channel %d\r\n", i);
            plat::fileClose(ctx->run.logHandle);
            ctx->run.logHandle = 0;
        }
        freeMemory(i, 1, 9);
        // what the application left open goes with the channel: a socket
        // or file handle never outlives its record
        if (ctx->io.socket != plat::invalidSocket) {
            if (ctx->security.tls != nullptr) {
                plat::tlsClose(ctx->security.tls);
                ctx->security.tls = nullptr;
            }
            plat::socketClose(ctx->io.socket);
            ctx->io.socket = plat::invalidSocket;
        }
        for (plat::FileHandle* f : {&ctx->run.fileHandle, &ctx->retrieval.messageFileHandle}) {
            if (*f != 0) {
                plat::fileClose(*f);
                *f = 0;
            }
        }
    }
    for (int i = maxChannels - 1; i >= 0; --i) {
        if (channelTable[i].context == nullptr)
            continue;
        freeMemory(i, tagContext, tagContext);
        channelTable[i].context = nullptr;
    }
    attachedCount = 0;
    if (timing.cleanupOnRelease != 0)
        plat::netCleanup();
    releasing = false;
    releaseFlag.store(0);
    plat::lockLeave();
    plat::lockDelete();
    return 1;
}
