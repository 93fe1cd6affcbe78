// TLS through OpenSSL. The session reads and writes the socket through a
// small BIO of its own, so a write to a closed connection never raises
// SIGPIPE, and the socket stays non-blocking: the caller decides when to wait.
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include "tls.h"

namespace zem::plat {

// Owns context and ssl, freed by tlsClose, and through ssl the socket BIO; socket is only
// borrowed, for the waits in tlsSend.
struct TlsSession {
    SSL_CTX* context;
    SSL* ssl;
    Socket socket;
};

namespace {

// snprintf always leaves a NUL: a longer text is cut to size-1 bytes, e.g. size 8 keeps 7
// characters.
void copyDetail(char* detail, int32_t size, const char* text)
{
    if (detail == nullptr || size < 1)
        return;
    snprintf(detail, static_cast<size_t>(size), "%s", text);
}

// ---- the socket BIO ----------------------------------------------------------

int bioWrite(BIO* b, const char* data, int length)
{
    // The descriptor travels in the BIO's data pointer, put there by tlsOpen.
    int fd = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(b)));
    // Old retry flags are cleared first, so only this call's outcome tells OpenSSL whether to
    // retry.
    BIO_clear_retry_flags(b);
    ssize_t n;
    do {
        n = send(fd, data, static_cast<size_t>(length), MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        // A full send buffer marks the BIO retryable, which SSL_get_error turns into
        // SSL_ERROR_WANT_WRITE; any other error leaves no flag and comes out as SSL_ERROR_SYSCALL.
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            BIO_set_retry_write(b);
        return -1;
    }
    return static_cast<int>(n);
}

int bioRead(BIO* b, char* data, int length)
{
    // recv returning 0 is passed on as 0, the end of the stream for OpenSSL; an empty socket sets
    // the read retry flag, giving SSL_ERROR_WANT_READ.
    int fd = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(b)));
    BIO_clear_retry_flags(b);
    ssize_t n;
    do {
        n = recv(fd, data, static_cast<size_t>(length), 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            BIO_set_retry_read(b);
        return -1;
    }
    return static_cast<int>(n);
}

int bioPuts(BIO* b, const char* text) { return bioWrite(b, text, static_cast<int>(strlen(text))); }

// Only a flush is answered with success: writes go straight to the socket, so nothing is held
// back; every other control request answers 0.
long bioControl(BIO*, int command, long, void*) { return command == BIO_CTRL_FLUSH ? 1 : 0; }

int bioCreate(BIO* b)
{
    // Without the init flag the BIO would not be used for I/O; the descriptor comes later through
    // BIO_set_data.
    BIO_set_init(b, 1);
    return 1;
}

BIO_METHOD* socketMethod()
{
    // Built once on first use, shared by every session and never freed; a null from BIO_meth_new
    // stays null for every later call, which tlsOpen reports as a set-up failure.
    static BIO_METHOD* method = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "zem socket");
        if (m != nullptr) {
            BIO_meth_set_write(m, bioWrite);
            BIO_meth_set_read(m, bioRead);
            BIO_meth_set_puts(m, bioPuts);
            BIO_meth_set_ctrl(m, bioControl);
            BIO_meth_set_create(m, bioCreate);
        }
        return m;
    }();
    return method;
}

// ---- verification ------------------------------------------------------------

bool isAddress(const char* host)
{
    // 16 bytes hold an IPv6 address, the larger of the two forms.
    unsigned char buffer[16];
    return inet_pton(AF_INET, host, buffer) == 1 || inet_pton(AF_INET6, host, buffer) == 1;
}

// 0 when the recorded verification result is X509_V_OK, else a failure code with OpenSSL's reason
// text in detail.
int32_t verifyFailure(SSL* ssl, char* detail, int32_t size)
{
    long result = SSL_get_verify_result(ssl);
    if (result == X509_V_OK)
        return 0;
    const char* reason = X509_verify_cert_error_string(result);
    char text[256];
    int32_t code;
    // The dates map to tlsFailExpired, name and address mismatches to tlsFailName, every other
    // verification error to tlsFailUntrusted.
    switch (result) {
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CERT_NOT_YET_VALID:
        code = tlsFailExpired;
        break;
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
        code = tlsFailName;
        break;
    default:
        code = tlsFailUntrusted;
        break;
    }
    snprintf(text, sizeof text, "%s", reason != nullptr ? reason : "certificate rejected");
    copyDetail(detail, size, text);
    return code;
}

// Always negative: a certificate rejection is looked up first, since a failed verification also
// ends the handshake with a protocol error that would hide its reason.
int32_t handshakeFailure(SSL* ssl, int rc, char* detail, int32_t size)
{
    int32_t verify = verifyFailure(ssl, detail, size);
    if (verify < 0)
        return verify;
    // An orderly close, a syscall error with nothing queued, or the unexpected-EOF reason all mean
    // the server hung up during the handshake.
    int error = SSL_get_error(ssl, rc);
    unsigned long queued = ERR_peek_last_error();
    if (error == SSL_ERROR_ZERO_RETURN || (error == SSL_ERROR_SYSCALL && queued == 0) ||
        ERR_GET_REASON(queued) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
        copyDetail(detail, size, "the server closed the connection during the handshake");
    } else if (queued != 0) {
        char text[256];
        ERR_error_string_n(queued, text, sizeof text);
        // "error:0A00010B:SSL routines::wrong version number": the reason is the last part
        const char* colon = strrchr(text, ':');
        // A text ending in a colon, or without one, is kept whole.
        copyDetail(detail, size, colon != nullptr && colon[1] != '\0' ? colon + 1 : text);
    } else {
        copyDetail(detail, size, "handshake failed");
    }
    return tlsFailHandshake;
}

} // namespace

// Sets up the context and session but sends nothing; code stays tlsFailHandshake until the end, so
// every early return reports a failure, and the handshake itself is driven by tlsHandshake.
TlsSession* tlsOpen(Socket s, const TlsSettings& settings, int32_t& code, char* detail, int32_t detailSize)
{
    code = tlsFailHandshake;
    copyDetail(detail, detailSize, "");
    // Errors left in OpenSSL's error queue by earlier calls are dropped, so the later lookups in
    // handshakeFailure see only this session's.
    ERR_clear_error();
    BIO_METHOD* method = socketMethod();
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    if (method == nullptr || context == nullptr) {
        copyDetail(detail, detailSize, "the TLS library could not be set up");
        // SSL_CTX_free accepts null, so this one path serves both failures.
        SSL_CTX_free(context);
        return nullptr;
    }
    // TLS 1.0 and 1.1 are refused.
    SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
    // A retried SSL_write may then pass another address holding the same bytes.
    SSL_CTX_set_mode(context, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    const char* host = settings.hostName != nullptr ? settings.hostName : "";
    if (settings.verify) {
        SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
        const char* ca = settings.caPath;
        int loaded;
        if (ca != nullptr && *ca != '\0') {
            struct stat st{};
            // A directory is loaded as a hashed CA directory, anything else as a file; a path stat
            // cannot read counts as a file, and its load then fails.
            bool directory = stat(ca, &st) == 0 && S_ISDIR(st.st_mode);
            loaded = directory ? SSL_CTX_load_verify_locations(context, nullptr, ca)
                               : SSL_CTX_load_verify_locations(context, ca, nullptr);
            if (loaded != 1) {
                char text[300];
                snprintf(text, sizeof text, "cannot read the CA file %s", ca);
                copyDetail(detail, detailSize, text);
                code = tlsFailUntrusted;
                SSL_CTX_free(context);
                return nullptr;
            }
        } else {
            // Its result is not checked; without a usable default store the chain fails
            // verification later and is reported as untrusted.
            SSL_CTX_set_default_verify_paths(context);
        }
    } else {
        SSL_CTX_set_verify(context, SSL_VERIFY_NONE, nullptr);
    }
    SSL* ssl = SSL_new(context);
    BIO* bio = BIO_new(method);
    if (ssl == nullptr || bio == nullptr) {
        copyDetail(detail, detailSize, "the TLS library could not be set up");
        BIO_free(bio);
        SSL_free(ssl);
        SSL_CTX_free(context);
        return nullptr;
    }
    BIO_set_data(bio, reinterpret_cast<void*>(static_cast<intptr_t>(s)));
    // One BIO serves reading and writing; ssl owns it from here, so SSL_free releases it.
    SSL_set_bio(ssl, bio, bio);
    // Without verification, or with an empty host, no name or address is checked.
    if (settings.verify && *host != '\0') {
        if (isAddress(host)) {
            // An address, IPv4 or IPv6, is matched against the certificate's IP entries only.
            X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host);
        } else {
            // one wildcard, as the whole left-most label only; the subject's
            // common name is never taken for a host name
            SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS | X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
            SSL_set1_host(ssl, host);
        }
    }
    // SNI carries names only; an address is never sent as a server name.
    if (*host != '\0' && !isAddress(host))
        SSL_set_tlsext_host_name(ssl, host);
    SSL_set_connect_state(ssl);
    // From here a full or empty socket comes back from the BIO as a retry instead of blocking,
    // which tlsHandshake, tlsSend and tlsRecv turn into their want or no-data results.
    socketSetNonBlocking(s, true);
    auto* session = new (std::nothrow) TlsSession{context, ssl, s};
    if (session == nullptr) {
        // SSL_free also frees the BIO attached above.
        SSL_free(ssl);
        SSL_CTX_free(context);
        copyDetail(detail, detailSize, "out of memory");
        return nullptr;
    }
    code = tlsDone;
    return session;
}

// Each call moves the handshake as far as the socket allows; the caller waits for readable or
// writable as told and calls again until tlsDone or a failure.
int32_t tlsHandshake(TlsSession* session, char* detail, int32_t detailSize)
{
    ERR_clear_error();
    int rc = SSL_do_handshake(session->ssl);
    if (rc == 1)
        return tlsDone;
    switch (SSL_get_error(session->ssl, rc)) {
    case SSL_ERROR_WANT_READ: return tlsWantRead;
    case SSL_ERROR_WANT_WRITE: return tlsWantWrite;
    default: return handshakeFailure(session->ssl, rc, detail, detailSize);
    }
}

void tlsDescribe(TlsSession* session, char* buffer, int32_t size)
{
    if (buffer == nullptr || size < 1)
        return;
    const char* cipher = SSL_get_cipher_name(session->ssl);
    snprintf(buffer, static_cast<size_t>(size), "%s %s", SSL_get_version(session->ssl),
             cipher != nullptr ? cipher : "(none)");
}

// Without partial-write mode SSL_write succeeds only once the whole buffer is taken, so a positive
// rc equals length; every retry repeats the same data and length, as OpenSSL requires.
int32_t tlsSend(TlsSession* session, const void* data, int32_t length, uint32_t ms)
{
    if (length <= 0)
        return 0;
    uint32_t start = tickCount();
    for (;;) {
        ERR_clear_error();
        int rc = SSL_write(session->ssl, data, length);
        if (rc > 0)
            return rc;
        int error = SSL_get_error(session->ssl, rc);
        Ready kind;
        if (error == SSL_ERROR_WANT_WRITE)
            kind = Ready::writable;
        else if (error == SSL_ERROR_WANT_READ)
            kind = Ready::readable;
        else
            return -10054;
        // Unsigned subtraction keeps spent right across a wrap of the tick: start 4294967000 and a
        // tick of 200 give 496.
        uint32_t spent = tickCount() - start;
        // With ms 0 the first full or empty socket ends the send with the timeout code.
        if (spent >= ms)
            return -10060;
        // The wait's result is not needed: SSL_write is retried either way and decides.
        socketWait(session->socket, kind, ms - spent);
    }
}

int32_t tlsRecv(TlsSession* session, void* data, int32_t length)
{
    if (length <= 0)
        return 0;
    ERR_clear_error();
    int rc = SSL_read(session->ssl, data, length);
    if (rc > 0)
        return rc;
    // Want-read and want-write both mean no application data yet; a read can need a write when the
    // session must send something before it reads on.
    switch (SSL_get_error(session->ssl, rc)) {
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE: return -10035;
    case SSL_ERROR_ZERO_RETURN: return 0;
    case SSL_ERROR_SYSCALL:
        // the peer closed without its closing alert
        return ERR_peek_last_error() == 0 || errno == 0 ? 0 : -10054;
    default:
        // OpenSSL 3 reports an end without the alert as a protocol error
        return ERR_GET_REASON(ERR_peek_last_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING ? 0 : -10054;
    }
}

// Counts only bytes already decrypted from the current record; data still on the socket is not
// included.
int32_t tlsPending(TlsSession* session) { return session == nullptr ? 0 : SSL_pending(session->ssl); }

void tlsClose(TlsSession* session)
{
    if (session == nullptr)
        return;
    ERR_clear_error();
    // The closing alert is sent only after a finished handshake; on the non-blocking socket
    // SSL_shutdown writes it if it fits and does not wait for the server's own.
    if (SSL_is_init_finished(session->ssl))
        SSL_shutdown(session->ssl);
    // The socket is left open for its owner.
    SSL_free(session->ssl);
    SSL_CTX_free(session->context);
    delete session;
}

} // namespace zem::plat
