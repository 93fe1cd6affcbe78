/*
 * Writes a channel's debug log records straight to its open log file: logText and logFormat both
 * end in logBytes, which drops the record when no log is open, the data is null or the length is
 * not positive.
 */
#include "log.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace zem {

void logBytes(ChannelContext* ctx, const void* data, int32_t length)
{
    if (!logOpen(ctx) || data == nullptr || length <= 0)
        return;
    plat::fileWrite(ctx->run.logHandle, data, length);
}

void logText(ChannelContext* ctx, const char* text)
{
    if (text != nullptr)
        logBytes(ctx, text, static_cast<int32_t>(strlen(text)));
}

void logFormat(ChannelContext* ctx, const char* format, ...)
{
    if (!logOpen(ctx))
        return;
    char line[maxFormatted];
    va_list ap;
    va_start(ap, format);
    int n = vsnprintf(line, sizeof line, format, ap);
    va_end(ap);
    if (n < 0)
        return;
    // vsnprintf returns the full text's length, so a longer record is cut to what the buffer held.
    if (n >= static_cast<int>(sizeof line))
        n = sizeof line - 1;
    logBytes(ctx, line, n);
}

void writeLogBanner(ChannelContext* ctx)
{
    logFormat(ctx, "ZEM Win32 Version %d.%d.%d Build %d\r\n", (versionCode >> 8) & 0xFF, (versionCode >> 4) & 0xF,
              versionCode & 0xF, static_cast<int>(static_cast<uint16_t>(buildNumber)));
}

} // namespace zem
