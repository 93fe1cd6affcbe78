/*
 * Turns return codes into fixed English texts and builds the message zemErrorText returns.
 * errorTextOf scans one table up to a sentinel entry. errorTextInto copies the found text, then
 * adds context from the channel record: the last server reply for connect, SMTP and POP3 failures,
 * or the stored TLS detail in parentheses for the TLS codes. The exported call holds a ChannelCall
 * while it reads the record, so zemRelease waits for it before freeing that record.
 */
#include "errors.h"

#include <cstring>

#include "channel.h"
#include "calls.h"
#include "text.h"
#include "zem32.h"

namespace zem {

namespace {

struct ErrorEntry {
    int32_t code;
    const char* text;
};

// The scan stops at the entry with this code, so no real code may equal it; every listed code is
// zero or negative.
constexpr int32_t endOfTable = 999;

// searched from the start; the order is the table's own
constexpr ErrorEntry errorTable[] = {
    {-72, "Already attached."},
    {-70, "Missing path for attachments."},
    {-31, "Response buffer has overflowed."},
    {-32, "Bad character in email address."},
    {-5, "Bad status flag passed to zemStatus."},
    {-68, "Buffer is NULL."},
    {-69, "Buffer size < 128."},
    {-55, "Cannot allocate memory."},
    {-34, "Cannot access WINSOCK"},
    {0, "Cannot comply"},
    {-67, "Cannot create file."},
    {-18, "Cannot create socket."},
    {-35, "Cannot open file."},
    {-73, "Channel out of range."},
    {-36, "Error attempting to connect."},
    {-50, "SMTP/POP3 server not specified."},
    {-66, "Missing email path."},
    {-37, "EMPTY email address."},
    {-1, "Socket has been closed."},
    {-65, "Missing filename."},
    {-38, "FromPtr is NULL."},
    {-7, "Invalid socket."},
    {-4, "WINSOCK is currently blocking."},
    {-39, "Missing '@' character in email address."},
    {-40, "Missing FROM email address."},
    {-41, "Missing '<' delimiter in email address."},
    {-43, "Missing '>' terminating email address."},
    {-64, "No such message number."},
    {-12, "No host name."},
    {-45, "Must have at least one recipient."},
    {-46, "Cannot find SMTP/POP3 server."},
    {-9, "No available sockaddr structures."},
    {-71, "Must call zemAttach first."},
    {-44, "Not connected to server"},
    {-56, "Illegal chars in server name."},
    {-57, "APOP timestamp missing."},
    {-47, "Unexpected NULL pointer."},
    {-62, "PASSWORD not specified."},
    {-63, "POP3 returned error."},
    {-59, "POP3 function ONLY."},
    {-48, "ToPtr is NULL."},
    {-49, "SMTP returned error."},
    {-58, "SMTP function ONLY."},
    {-51, "Socket read error."},
    {-52, "Socket write error."},
    {-8, "Socket timed out."},
    {-53, "Too many '@' symbols in email address."},
    {-54, "Found unexpected '>' character in email address."},
    {-61, "USER name not specified."},
    // the socket layer: negated WinSock numbers
    {-10004, "Interrupted system call."},
    {-10009, "Bad file number."},
    {-10013, "Access denied."},
    {-10014, "Bad address."},
    {-10022, "Invalid argument."},
    {-10024, "Too many open files."},
    {-10035, "Would block socket in non-blocking mode."},
    {-10036, "Blocking call already in progress."},
    {-10037, "Operation already completed."},
    {-10038, "Not a valid socket"},
    {-10039, "Destination address required."},
    {-10040, "Message too big for buffer."},
    {-10041, "Protocol mismatch."},
    {-10042, "Protocol option invalid."},
    {-10043, "Protocol not supported."},
    {-10044, "Socket type not supported."},
    {-10045, "Socket operation not supported."},
    {-10047, "Socket address family not supported."},
    {-10048, "Socket address already in use."},
    {-10049, "Socket address not available."},
    {-10050, "Network error."},
    {-10051, "Cannot reach network."},
    {-10052, "Connection dropped."},
    {-10053, "Connection timed-out or aborted."},
    {-10054, "Connection reset by remote host."},
    {-10055, "Out of buffer space."},
    {-10056, "Socket already connected."},
    {-10057, "Socket not connected."},
    {-10058, "Socket functionality shut down."},
    {-10060, "Timed-out attempting to connect."},
    {-10061, "Connection refused by remote host."},
    {-10091, "Network not yet ready."},
    {-10092, "WINSOCK doesn't support requested version."},
    {-10093, "Sockets not initialized. Call WSAStartup."},
    {-11001, "Host does not exist."},
    {-11002, "Host not found. Try again."},
    {-11003, "Non-recoverable error has occurred."},
    {-11004, "No data is available."},
    {-10064, "Host is down"},
    {-10065, "No route to host"},
    // TLS
    {-74, "Server does not offer TLS."},
    {-75, "TLS handshake failed."},
    {-76, "Server certificate is not trusted (self-signed or unknown issuer)."},
    {-77, "Server certificate has expired or is not yet valid."},
    {-78, "Server certificate does not match the host name."},
    {-79, "TLS is not available in this build."},
    {endOfTable, nullptr},
};

// Adding or removing an entry without changing this count stops the build, which keeps the
// sentinel in place as the last element.
static_assert(sizeof errorTable / sizeof errorTable[0] == 96, "95 pairs and the end marker");

} // namespace

// Linear scan where the first match wins; an unknown code gives null, while 0 has its own text.
const char* errorTextOf(int32_t code)
{
    for (const ErrorEntry* e = errorTable; e->code != endOfTable; ++e)
        if (e->code == code)
            return e->text;
    return nullptr;
}

// Returns the number of characters written before the terminator; a null buffer or a size below 1
// returns 0 and leaves the buffer untouched.
int32_t errorTextInto(const ChannelContext* ctx, int32_t code, char* buffer, int32_t size)
{
    if (buffer == nullptr || size < 1)
        return 0;
    const char* text = errorTextOf(code);
    // An unknown code still leaves a valid empty string, so the caller never reads stale bytes.
    if (text == nullptr) {
        buffer[0] = '\0';
        return 0;
    }
    // The limit of size - 1 keeps one byte free for the terminator that the later steps write at
    // buffer[n].
    int32_t n = copyText(buffer, text, size - 1);
    if (ctx != nullptr && (code == ZEM_CONNECT_ERROR || code == ZEM_SMTP_ERROR || code == ZEM_POP3_ERROR)) {
        // one blank, then the last server reply, as far as it fits
        const char* reply = ctx->io.responseBuffer;
        // Bounding the length by the array size stops the read at the array's end even when the
        // stored reply has no NUL.
        size_t replyLength = strnlen(reply, sizeof ctx->io.responseBuffer);
        // The blank is added only when there is room. For example, with size 30 and the
        // 28-character connect text, n becomes 29, no reply character fits, and the terminator
        // goes at index 29.
        if (n < size - 1)
            buffer[n++] = ' ';
        for (size_t i = 0; i < replyLength && n < size - 1; ++i)
            buffer[n++] = reply[i];
        buffer[n] = '\0';
    }
    // Only the TLS codes between these two constants get the detail, and only when it is not
    // empty; the two appends never both apply, because each code is handled by only one branch.
    if (ctx != nullptr && code <= ZEM_TLS_NOT_OFFERED && code >= ZEM_TLS_UNAVAILABLE && ctx->security.tlsDetail[0] != '\0') {
        // why: the certificate check's reason or the server's refusal
        const char* parts[] = {" (", ctx->security.tlsDetail, ")"};
        // Parts are copied one character at a time until the buffer is full, so a short buffer can
        // cut off the detail or the closing parenthesis.
        for (const char* part : parts)
            for (size_t i = 0; part[i] != '\0' && n < size - 1; ++i)
                buffer[n++] = part[i];
        buffer[n] = '\0';
    }
    return n;
}

} // namespace zem

// A channel check failure such as -71 or -73 is returned in place of any text, so a buffer is
// filled only for an attached channel.
extern "C" ZEM_API int32_t ZEM_CALL zemErrorText(int32_t channel, int32_t code, char* buffer, int32_t size)
{
    zem::ChannelCall call(channel);
    if (call.check < 0)
        return call.check;
    return zem::errorTextInto(call.ctx, code, buffer, size);
}
