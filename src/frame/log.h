// The per-channel debug log: unbuffered, every record written as it happens.
#pragma once
#include <cstdint>

#include "channel.h"

namespace zem {

constexpr uint16_t versionCode = 0x342;   // 3.4.2
constexpr uint16_t buildNumber = 15;

inline bool logOpen(const ChannelContext* ctx) { return ctx != nullptr && ctx->run.logHandle != 0; }

// Writes the bytes as they are; a failed write is ignored.
void logBytes(ChannelContext* ctx, const void* data, int32_t length);
void logText(ChannelContext* ctx, const char* text);
// One formatted record of at most 1,023 characters.
void logFormat(ChannelContext* ctx, const char* format, ...) __attribute__((format(printf, 2, 3)));
// "ZEM Win32 Version 3.4.2 Build 15"
void writeLogBanner(ChannelContext* ctx);

} // namespace zem
