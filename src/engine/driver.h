// The per-channel state machine: dispatch by state number, pacing,
// deadlines and the one error exit.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>

#include "frame/channel.h"

namespace zem {

// A state handler runs one step. It returns 0 after setting nextState (or
// leaving it unchanged to run again), or a negative code, normally the one
// failStep returned. now is the tick count read at the start of the call.
using StateHandler = int32_t (*)(ChannelContext* ctx, uint32_t now);

struct StateEntry {
    int32_t number;
    StateHandler handler;
};

constexpr int32_t firstStateNumber = 101;
constexpr int32_t lastStateNumber = 409;   // 403..409 belong to composition

// Each subsystem owns its states and hands their table to the driver.
std::span<const StateEntry> connectStates();      // 101..106
std::span<const StateEntry> controlStates();      // 258, 259, 398, 399
std::span<const StateEntry> smtpGreetingStates(); // 200..203
std::span<const StateEntry> smtpAuthStates();     // 150..171
std::span<const StateEntry> smtpCommandStates();  // 298, 299
std::span<const StateEntry> smtpTransactionStates(); // 204..210, 270..272
std::span<const StateEntry> headerStates();       // 220..233, 403
std::span<const StateEntry> mimeStates();         // 234..237, 260..263, 400..402
std::span<const StateEntry> bodyStates();         // 238..252, 264, 265
std::span<const StateEntry> pop3LoginStates();    // 300..306
std::span<const StateEntry> pop3MailboxStates();  // 307, 308, 315..321
std::span<const StateEntry> pop3RetrieveStates(); // 309..314

// Each protocol's close hook, called through closeRunFiles (frame/hooks.h)
// by zemClose and zemRelease: the files the protocol's run left open are
// closed, what they buffered written first.
void smtpCloseFiles(ChannelContext* ctx);   // smtp/transaction.cpp
void pop3CloseFiles(ChannelContext* ctx);   // pop3/retrieve.cpp

// The subsystems' tables as the driver reads them, each with the file that
// owns it; the test of the tables reads them here too.
struct StateTableOf {
    const char* owner;
    std::span<const StateEntry> (*table)();
};
std::span<const StateTableOf> allStateTables();

// The handler of a state number, or null when no table has the number.
StateHandler handlerFor(int32_t state);

// The common error exit: logs the failure and, for a negative code, leaves
// the channel idle with its socket closed. Returns code.
int32_t failStep(ChannelContext* ctx, int32_t sockCode, int32_t code);

// Runs the channel's state machine until it finishes (0) or fails (< 0),
// waiting on the socket, not spinning, while the channel waits.
int32_t runBlocking(int32_t channel);

// How an exported operation starts its run: the first state, and what the
// operation adds to a fresh run.
struct RunStart {
    int32_t first;
    uint32_t deadline = 0;          // a deadline the run starts with (0: none)
    bool waitForWritable = false;   // the first step waits for a socket that can take its line
    bool closing = false;           // zemClose: the run ends the connection's texts
    const char* blockingNote = nullptr;   // logged before a blocking run
};

// The one start of every exported operation's run: arms the state machine
// (armRun), sets what start adds and, in blocking mode, runs it.
int32_t startRun(ChannelContext* ctx, const RunStart& start);
int32_t startRun(ChannelContext* ctx, int32_t first);

// Clears what an earlier run left of its timing and its reply, as every run
// starts, in both modes.
void armRun(ChannelContext* ctx);

// The end of a connection (zemClose): the message texts freed, the kind 0.
void endConnection(ChannelContext* ctx);

// zemAbort's work: the socket closed, the channel idle in blocking mode.
void abortChannel(ChannelContext* ctx);

} // namespace zem
