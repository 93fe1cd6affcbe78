#include "pop3/message_lines.h"

#include "engine/transport.h"

namespace zem {

int32_t readLinePiece(ChannelContext* ctx, char* buffer, int32_t size, uint32_t firstWait, uint32_t nextWait)
{
    if (buffer == nullptr || size < 2)
        return 0;
    if (!waitReadable(ctx, firstWait))
        return 0;
    int32_t n = 0;
    for (;;) {
        int32_t got = fillAndPeek(ctx, buffer + n, size - 1 - n);
        if (got < 0)
            return n > 0 ? n : got;   // a piece that came before the close is kept
        if (got == 0) {
            if (n > 0 && waitReadable(ctx, nextWait))
                continue;
            break;
        }
        int32_t take = got;
        for (int32_t i = 0; i < got; ++i) {
            if (buffer[n + i] == '\n') {
                take = i + 1;
                break;
            }
        }
        int32_t c = consume(ctx, buffer + n, take);
        if (c < 0)
            return n > 0 ? n : c;
        n += c;
        if (buffer[n - 1] == '\n' || n >= size - 1 || !waitReadable(ctx, nextWait))
            break;
    }
    buffer[n] = '\0';
    return n;
}

} // namespace zem
