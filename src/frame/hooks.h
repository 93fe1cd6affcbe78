// What the layers above the frame do for it, found by the linker: the frame
// (zemRelease) and the engine (zemClose) call these without including the
// subsystems that define them.
#pragma once
#include "frame/channel.h"

namespace zem {

// The files a run left open are closed by the close hook of the channel's
// protocol, what they buffered written first (engine/control.cpp picks the
// hook: smtpCloseFiles or pop3CloseFiles, declared in engine/driver.h).
void closeRunFiles(ChannelContext* ctx);

} // namespace zem
