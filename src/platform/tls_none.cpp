// TLS for a build without a TLS library (no build uses it now): every
// session fails at once with tlsFailUnavailable, so plaintext still works.
#include "tls.h"

namespace zem::plat {

struct TlsSession {
    int unused;
};

TlsSession* tlsOpen(Socket, const TlsSettings&, int32_t& code, char* detail, int32_t detailSize)
{
    code = tlsFailUnavailable;
    const char text[] = "this build has no TLS support";
    if (detail != nullptr && detailSize > 0) {
        int32_t i = 0;
        for (; i < detailSize - 1 && text[i] != '\0'; ++i)
            detail[i] = text[i];
        detail[i] = '\0';
    }
    return nullptr;
}

int32_t tlsHandshake(TlsSession*, char*, int32_t) { return tlsFailUnavailable; }

void tlsDescribe(TlsSession*, char* buffer, int32_t size)
{
    if (buffer != nullptr && size > 0)
        buffer[0] = '\0';
}

int32_t tlsSend(TlsSession*, const void*, int32_t, uint32_t) { return -10057; }
int32_t tlsRecv(TlsSession*, void*, int32_t) { return -10057; }
int32_t tlsPending(TlsSession*) { return 0; }
void tlsClose(TlsSession*) {}

} // namespace zem::plat
