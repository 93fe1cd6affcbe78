// TLS through the system's Schannel provider (SSPI), for the Windows build.
// The socket stays non-blocking: every call does what it can without
// waiting and says whether it wants the socket readable or writable. The
// certificate is checked here after the handshake (the provider's own check
// is off): the chain against the system's store or the CA file's
// certificates, then the host name against the subject alternative names,
// then the validity dates, the order the other back end reports them in.
#include <cstdio>
#include <cstring>
#include <new>
#include <windows.h>
#include <winsock.h>
#include <wincrypt.h>
#define SECURITY_WIN32
#include <security.h>
#include <schannel.h>
#include <sspi.h>

#include "tls.h"

namespace zem::plat {

namespace {

// one record with its header and trailer fits, with room to spare: the
// largest record is 16,384 bytes of data plus at most 2,048 of expansion
constexpr int32_t ioSize = 34 * 1024;
// the largest CA file read
constexpr int32_t caFileLimit = 4 * 1024 * 1024;

// the policy's flags (wininet's names), not in the headers this file uses
constexpr DWORD ignoreUnknownCa = 0x00000100;
// Set in the SSL policy's fdwChecks: verifyServer checks the name and the dates itself afterwards,
// so the policy leaves them out.
constexpr DWORD ignoreCnInvalid = 0x00001000;
constexpr DWORD ignoreDateInvalid = 0x00002000;

} // namespace

// A session's whole state in one block: credentials and context are provider handles that tlsClose
// releases as haveCredentials and haveContext say, caStore is owned, and the three buffers are
// fixed, so no record is ever allocated.
struct TlsSession {
    Socket socket;
    CredHandle credentials;
    CtxtHandle context;
    bool haveCredentials;
    bool haveContext;
    bool started;        // the first token is made
    bool negotiated;     // the provider finished the handshake
    bool done;           // handshake and checks passed
    bool needMore;       // the input holds only part of a record
    bool peerClosed;
    // Sticky: once set, the handshake, send and receive calls fail, and tlsClose sends no closing
    // alert.
    bool broken;
    bool verify;
    char host[256];
    HCERTSTORE caStore;  // null: the system's store
    // Header, trailer and largest message sizes, known only after finishHandshake; tlsSend lays
    // out each record with them.
    SecPkgContext_StreamSizes sizes;
    char in[ioSize];     // received, not yet decrypted
    // in[0..inLength) waits for the provider; a part of a record stays at the front until more
    // arrives.
    int32_t inLength;
    char plain[ioSize];  // decrypted, not yet read
    // Unread plaintext is plain[plainStart .. plainStart+plainLength); plainStart goes back to 0
    // when it runs empty or before more is appended.
    int32_t plainStart;
    int32_t plainLength;
    char out[ioSize];    // handshake bytes or one record to send
    int32_t outLength;
    // out[outSent..outLength) is still to be sent; flushOut resets both to 0 once all of it is
    // gone.
    int32_t outSent;
};

namespace {

// Leaves detail NUL-terminated, cut to size-1 bytes.
void copyDetail(char* detail, int32_t size, const char* text)
{
    if (detail == nullptr || size < 1)
        return;
    snprintf(detail, static_cast<size_t>(size), "%s", text);
}

// WinSock errors as negative numbers, as every socket result of the platform layer gives them; a
// full or empty socket comes out as -WSAEWOULDBLOCK.
int32_t lastSocketError() { return -static_cast<int32_t>(WSAGetLastError()); }

// ---- names -----------------------------------------------------------------

// a dotted quad of four decimal numbers up to 255, as bytes in network order
bool parseDottedQuad(const char* text, unsigned char bytes[4])
{
    int part = 0;
    const char* p = text;
    for (;;) {
        if (*p < '0' || *p > '9')
            return false;
        int value = 0, digits = 0;
        while (*p >= '0' && *p <= '9') {
            value = value * 10 + (*p - '0');
            if (++digits > 3 || value > 255)
                return false;
            ++p;
        }
        // The parts are stored in the order written, which is network order.
        bytes[part++] = static_cast<unsigned char>(value);
        if (part == 4)
            return *p == '\0';
        if (*p != '.')
            return false;
        ++p;
    }
}

bool isAddress(const char* host)
{
    unsigned char bytes[4];
    // A colon marks an IPv6 literal; it is not parsed further, since no host name contains one.
    return parseDottedQuad(host, bytes) || strchr(host, ':') != nullptr;
}

// ASCII only, which is all certificateNames lets through.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// "a.b" against "A.B." (a final dot on the host does not count)
bool sameName(const char* pattern, size_t patternLength, const char* host, size_t hostLength)
{
    // Only a final dot on host is dropped; the pattern is compared as given.
    if (hostLength > 0 && host[hostLength - 1] == '.')
        --hostLength;
    if (patternLength != hostLength)
        return false;
    for (size_t i = 0; i < hostLength; ++i)
        if (lower(pattern[i]) != lower(host[i]))
            return false;
    return true;
}

// a DNS name of the certificate against the host: a wildcard only as the
// whole left-most label, over one label, with at least two labels after it
bool dnsMatches(const char* pattern, const char* host)
{
    size_t patternLength = strlen(pattern);
    size_t hostLength = strlen(host);
    if (patternLength == 0)
        return false;
    if (pattern[0] != '*')
        return strchr(pattern, '*') == nullptr && sameName(pattern, patternLength, host, hostLength);
    // A wildcard pattern needs "*." and a suffix holding another dot and no star: "*", "*.com",
    // "*x.com" and "*.a*.com" are refused.
    if (patternLength < 3 || pattern[1] != '.' || strchr(pattern + 2, '*') != nullptr ||
        strchr(pattern + 2, '.') == nullptr)
        return false;
    const char* dot = strchr(host, '.');
    if (dot == nullptr || dot == host)
        return false;
    return sameName(pattern + 1, patternLength - 1, dot, hostLength - static_cast<size_t>(dot - host));
}

// true when the certificate names the host in its subject alternative names
// (the subject's common name is never taken for a host name)
bool certificateNames(PCCERT_CONTEXT certificate, const char* host)
{
    // Only the subjectAltName extension is read; a certificate without it names no host.
    PCERT_EXTENSION extension = CertFindExtension(szOID_SUBJECT_ALT_NAME2, certificate->pCertInfo->cExtension,
                                                  certificate->pCertInfo->rgExtension);
    if (extension == nullptr)
        return false;
    CERT_ALT_NAME_INFO* names = nullptr;
    DWORD size = 0;
    // CRYPT_DECODE_ALLOC_FLAG makes the call allocate names, released by LocalFree below; a
    // decoding failure counts as no match.
    if (!CryptDecodeObjectEx(X509_ASN_ENCODING, X509_ALTERNATE_NAME, extension->Value.pbData,
                             extension->Value.cbData, CRYPT_DECODE_ALLOC_FLAG, nullptr, &names, &size))
        return false;
    unsigned char address[4];
    // A dotted-quad host is compared only with 4-byte IP address entries; every other host only
    // with DNS name entries.
    bool hostIsAddress = parseDottedQuad(host, address);
    bool found = false;
    for (DWORD i = 0; i < names->cAltEntry && !found; ++i) {
        const CERT_ALT_NAME_ENTRY& entry = names->rgAltEntry[i];
        if (hostIsAddress) {
            found = entry.dwAltNameChoice == CERT_ALT_NAME_IP_ADDRESS && entry.IPAddress.cbData == 4 &&
                    memcmp(entry.IPAddress.pbData, address, 4) == 0;
        } else if (entry.dwAltNameChoice == CERT_ALT_NAME_DNS_NAME && entry.pwszDNSName != nullptr) {
            // DNS names are ASCII; anything else never matches
            char name[256];
            size_t n = 0;
            bool ascii = true;
            for (const wchar_t* w = entry.pwszDNSName; *w != 0; ++w) {
                // A character outside 0x21..0x7E, or a name of 255 characters or more, stops the
                // copy, and that entry cannot match.
                if (*w > 0x7E || *w < 0x21 || n + 1 >= sizeof name) {
                    ascii = false;
                    break;
                }
                name[n++] = static_cast<char>(*w);
            }
            name[n] = '\0';
            found = ascii && dnsMatches(name, host);
        }
    }
    LocalFree(names);
    return found;
}

// ---- the CA file -------------------------------------------------------------

// every certificate of a PEM file (or the one of a DER file) into the store;
// the number added
int32_t addCertificates(HCERTSTORE store, const char* path)
{
    // fileOpenReadRegular refuses anything but a regular file, so such an entry adds nothing.
    FileHandle file = fileOpenReadRegular(path);
    if (file == 0)
        return 0;
    // One byte more than the limit, for the NUL that lets strstr run over the text.
    char* text = new (std::nothrow) char[caFileLimit + 1];
    if (text == nullptr) {
        fileClose(file);
        return 0;
    }
    int32_t length = 0;
    for (;;) {
        // Reads until end of file, an error or the limit; a larger file is read only up to the
        // limit.
        int32_t n = fileRead(file, text + length, caFileLimit - length);
        if (n <= 0)
            break;
        length += n;
        if (length == caFileLimit)
            break;
    }
    fileClose(file);
    text[length] = '\0';
    int32_t added = 0;
    const char begin[] = "-----BEGIN CERTIFICATE-----";
    const char end[] = "-----END CERTIFICATE-----";
    const char* p = text;
    const char* block;
    // Each BEGIN line is paired with the next END line; CryptStringToBinaryA decodes the block
    // with its headers, first to learn the size, then into der.
    while ((block = strstr(p, begin)) != nullptr) {
        const char* stop = strstr(block, end);
        // A BEGIN without an END ends the scan; the certificates found before it stay added.
        if (stop == nullptr)
            break;
        stop += sizeof end - 1;
        DWORD size = 0;
        DWORD blockLength = static_cast<DWORD>(stop - block);
        if (CryptStringToBinaryA(block, blockLength, CRYPT_STRING_BASE64HEADER, nullptr, &size, nullptr, nullptr) &&
            size > 0) {
            // A block that cannot be decoded or added is skipped and the scan goes on after its
            // END line; CERT_STORE_ADD_USE_EXISTING makes a repeated certificate succeed without a
            // second copy, so it still counts.
            auto* der = new (std::nothrow) BYTE[size];
            if (der != nullptr &&
                CryptStringToBinaryA(block, blockLength, CRYPT_STRING_BASE64HEADER, der, &size, nullptr, nullptr) &&
                CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der, size, CERT_STORE_ADD_USE_EXISTING,
                                                 nullptr))
                ++added;
            delete[] der;
        }
        p = stop;
    }
    // With no PEM certificate added, the whole file is tried as one DER certificate, unless it
    // filled the limit and may be cut.
    if (added == 0 && length > 0 && length < caFileLimit &&
        CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(text),
                                         static_cast<DWORD>(length), CERT_STORE_ADD_USE_EXISTING, nullptr))
        added = 1;
    delete[] text;
    return added;
}

// A file, or a directory whose files are read one by one; null when no
// certificate could be read.
HCERTSTORE loadCaStore(const char* path)
{
    // A new empty store in memory; once returned, the session owns it through caStore.
    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, CERT_STORE_CREATE_NEW_FLAG, nullptr);
    if (store == nullptr)
        return nullptr;
    int32_t added = 0;
    DWORD attributes = GetFileAttributesA(path);
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        char pattern[MAX_PATH + 4];
        // Each entry of the directory, not of its subdirectories, is read as addCertificates reads
        // a file; a file with nothing usable adds 0.
        snprintf(pattern, sizeof pattern, "%s\\*", path);
        WIN32_FIND_DATAA found;
        HANDLE search = FindFirstFileA(pattern, &found);
        if (search != INVALID_HANDLE_VALUE) {
            do {
                if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
                    continue;
                char name[MAX_PATH * 2];
                snprintf(name, sizeof name, "%s\\%s", path, found.cFileName);
                added += addCertificates(store, name);
            } while (FindNextFileA(search, &found));
            FindClose(search);
        }
    } else {
        added = addCertificates(store, path);
    }
    // Without one certificate the store is closed and null returned, which tlsOpen reports as an
    // unreadable CA file.
    if (added == 0) {
        CertCloseStore(store, 0);
        return nullptr;
    }
    return store;
}

// ---- verification ------------------------------------------------------------

// the texts of the other back end for the same faults
const char* untrustedReason(DWORD status, const CERT_SIMPLE_CHAIN* simple)
{
    // The first matching fault picks the text: a bad signature, a wrong usage, a missing issuer,
    // and only then a self-signed top; simple must hold at least one element.
    if ((status & CERT_TRUST_IS_NOT_SIGNATURE_VALID) != 0)
        return "certificate signature failure";
    if ((status & CERT_TRUST_IS_NOT_VALID_FOR_USAGE) != 0)
        return "unsupported certificate purpose";
    // the chain ends below a certificate that signs itself: its issuer is missing
    const CERT_INFO* last = simple->rgpElement[simple->cElement - 1]->pCertContext->pCertInfo;
    // A partial chain, or a top whose subject is not its issuer, means the issuer was never found;
    // otherwise the top signs itself, and one element means it is the server's own certificate.
    if ((status & CERT_TRUST_IS_PARTIAL_CHAIN) != 0 ||
        !CertCompareCertificateName(X509_ASN_ENCODING, const_cast<CERT_NAME_BLOB*>(&last->Subject),
                                    const_cast<CERT_NAME_BLOB*>(&last->Issuer)))
        return "unable to get local issuer certificate";
    return simple->cElement == 1 ? "self-signed certificate" : "self-signed certificate in certificate chain";
}

// Three checks in order, ending at the first fault: the chain (tlsFailUntrusted), the name
// (tlsFailName), the dates (tlsFailExpired); 0 when all pass. Every handle it opens is released
// before it returns.
int32_t verifyServer(TlsSession* session, char* detail, int32_t size)
{
    PCCERT_CONTEXT certificate = nullptr;
    // The certificate context from the provider is this function's to free, which happens at the
    // end.
    if (QueryContextAttributesA(&session->context, SECPKG_ATTR_REMOTE_CERT_CONTEXT, &certificate) != SEC_E_OK ||
        certificate == nullptr) {
        copyDetail(detail, size, "the server sent no certificate");
        return tlsFailUntrusted;
    }
    // the chain is built from the server's certificates and the CA file's
    HCERTSTORE extra = certificate->hCertStore;
    HCERTSTORE both = nullptr;
    // The certificate's own store holds what the server sent with it; with a CA file, a collection
    // searches that and the CA store together, and if the collection cannot be made only the
    // server's store is used.
    if (session->caStore != nullptr) {
        both = CertOpenStore(CERT_STORE_PROV_COLLECTION, 0, 0, 0, nullptr);
        if (both != nullptr) {
            CertAddStoreToCollection(both, session->caStore, 0, 0);
            CertAddStoreToCollection(both, certificate->hCertStore, 0, 0);
            extra = both;
        }
    }
    // The chain must allow server authentication; USAGE_MATCH_TYPE_AND with a single identifier
    // asks for just that one.
    char serverAuth[] = szOID_PKIX_KP_SERVER_AUTH;
    LPSTR usages[] = {serverAuth};
    CERT_CHAIN_PARA para{};
    para.cbSize = sizeof para;
    para.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
    para.RequestedUsage.Usage.cUsageIdentifier = 1;
    para.RequestedUsage.Usage.rgpszUsageIdentifier = usages;
    // With a CA file its certificates are the only roots: an engine of its
    // own, which never opens the system's store. No step goes to the
    // network for missing certificates or revocation lists.
    HCERTCHAINENGINE engine = nullptr;
    if (session->caStore != nullptr) {
        CERT_CHAIN_ENGINE_CONFIG config{};
        config.cbSize = sizeof config;
        config.dwFlags = CERT_CHAIN_CACHE_ONLY_URL_RETRIEVAL;
        config.hExclusiveRoot = session->caStore;
        if (!CertCreateCertificateChainEngine(&config, &engine))
            engine = nullptr;   // older systems: the default engine, the roots checked below
    }
    PCCERT_CHAIN_CONTEXT chain = nullptr;
    int32_t result = 0;
    // CACHE_ONLY_URL_RETRIEVAL keeps the builder off the network; a failed or empty chain is
    // reported as untrusted.
    if (!CertGetCertificateChain(engine, certificate, nullptr, extra, &para, CERT_CHAIN_CACHE_ONLY_URL_RETRIEVAL,
                                 nullptr, &chain) ||
        chain == nullptr || chain->cChain < 1 || chain->rgpChain[0]->cElement < 1) {
        copyDetail(detail, size, "the certificate chain could not be built");
        result = tlsFailUntrusted;
    }
    if (result == 0) {
        const CERT_SIMPLE_CHAIN* simple = chain->rgpChain[0];
        // The last element of the first simple chain is its top, where the chain ends.
        PCCERT_CONTEXT root = simple->rgpElement[simple->cElement - 1]->pCertContext;
        DWORD status = chain->TrustStatus.dwErrorStatus;
        // with a CA file only its certificates are roots, whatever the
        // system's store holds
        bool ownRoot = false;
        if (session->caStore != nullptr) {
            PCCERT_CONTEXT same = CertFindCertificateInStore(session->caStore, X509_ASN_ENCODING, 0,
                                                             CERT_FIND_EXISTING, root, nullptr);
            // A top found in the CA store counts as our root only when the chain reaches it
            // complete.
            ownRoot = same != nullptr && (status & CERT_TRUST_IS_PARTIAL_CHAIN) == 0;
            if (same != nullptr)
                CertFreeCertificateContext(same);
        }
        // 1: the chain; the dates and the name are checked below
        SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{};
        ssl.cbSize = sizeof ssl;
        ssl.dwAuthType = AUTHTYPE_SERVER;
        // The SSL policy leaves the name and the dates to the steps below; with our own root it
        // also lets an unknown CA through, since the system's store does not hold it.
        ssl.fdwChecks = ignoreCnInvalid | ignoreDateInvalid | (ownRoot ? ignoreUnknownCa : 0);
        ssl.pwszServerName = nullptr;
        CERT_CHAIN_POLICY_PARA policy{};
        policy.cbSize = sizeof policy;
        policy.pvExtraPolicyPara = &ssl;
        CERT_CHAIN_POLICY_STATUS verdict{};
        verdict.cbSize = sizeof verdict;
        // Time and revocation bits are taken out: the dates are step 3, and revocation cannot be
        // known without the network; with our own root the untrusted-root bit is expected and
        // dropped as well.
        DWORD chainErrors = status & ~(CERT_TRUST_IS_NOT_TIME_VALID | CERT_TRUST_IS_NOT_TIME_NESTED |
                                       CERT_TRUST_REVOCATION_STATUS_UNKNOWN | CERT_TRUST_IS_OFFLINE_REVOCATION);
        if (ownRoot)
            chainErrors &= ~CERT_TRUST_IS_UNTRUSTED_ROOT;
        // CERT_E_EXPIRED from the policy is let through, since step 3 reports the dates with their
        // own code.
        bool policyPassed = CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain, &policy, &verdict) &&
                            (verdict.dwError == 0 || verdict.dwError == static_cast<DWORD>(CERT_E_EXPIRED));
        // With a CA file, a chain that does not end in one of its certificates is refused even if
        // the system's store trusts it; the text is chosen as for an untrusted root.
        if (session->caStore != nullptr && !ownRoot) {
            copyDetail(detail, size, untrustedReason(status | CERT_TRUST_IS_UNTRUSTED_ROOT, simple));
            result = tlsFailUntrusted;
        } else if (chainErrors != 0 || !policyPassed) {
            // The text comes from the remaining chain errors, or from the full status when only
            // the policy objected.
            copyDetail(detail, size, untrustedReason(chainErrors != 0 ? chainErrors : status, simple));
            result = tlsFailUntrusted;
        } else if (session->host[0] != '\0' && !certificateNames(certificate, session->host)) {
            // 2: the name
            copyDetail(detail, size, isAddress(session->host) ? "IP address mismatch" : "Hostname mismatch");
            result = tlsFailName;
        } else if ((status & CERT_TRUST_IS_NOT_TIME_VALID) != 0) {
            // 3: the dates of every certificate of the chain
            bool early = false;
            // CertVerifyTimeValidity is negative for a certificate not valid yet; if any
            // certificate of the chain is early the text says so, otherwise the chain counts as
            // expired.
            for (DWORD i = 0; i < simple->cElement; ++i)
                if (CertVerifyTimeValidity(nullptr, simple->rgpElement[i]->pCertContext->pCertInfo) < 0)
                    early = true;
            copyDetail(detail, size, early ? "certificate is not yet valid" : "certificate has expired");
            result = tlsFailExpired;
        }
    }
    // Released whatever the outcome: the chain, the engine, the collection (not its member
    // stores), then the server's certificate.
    if (chain != nullptr)
        CertFreeCertificateChain(chain);
    if (engine != nullptr)
        CertFreeCertificateChainEngine(engine);
    if (both != nullptr)
        CertCloseStore(both, 0);
    CertFreeCertificateContext(certificate);
    return result;
}

// ---- the handshake -------------------------------------------------------------

const char* statusText(SECURITY_STATUS status)
{
    switch (status) {
    case SEC_E_ALGORITHM_MISMATCH: return "no protocol version or cipher in common with the server";
    case SEC_E_ILLEGAL_MESSAGE:
    case SEC_E_INVALID_TOKEN:
    case SEC_E_MESSAGE_ALTERED:
    case SEC_E_DECRYPT_FAILURE: return "the server's handshake messages were not understood";
    case SEC_E_UNSUPPORTED_FUNCTION: return "the server asked for something the provider cannot do";
    case SEC_E_INSUFFICIENT_MEMORY: return "out of memory";
    default: return "the handshake failed";
    }
}

// Always tlsFailHandshake; detail gets the status text followed by the status as eight hex digits,
// so a status with no text of its own can still be told apart.
int32_t providerFailure(SECURITY_STATUS status, char* detail, int32_t size)
{
    char text[200];
    snprintf(text, sizeof text, "%s (status 0x%08lX)", statusText(status),
             static_cast<unsigned long>(static_cast<DWORD>(status)));
    copyDetail(detail, size, text);
    return tlsFailHandshake;
}

DWORD contextRequest()
{
    // ALLOCATE_MEMORY has the provider allocate each output token, freed in takeToken;
    // MANUAL_CRED_VALIDATION leaves the certificate to verifyServer; STREAM asks for records over
    // a byte stream. tlsClose uses the same flags for the closing token.
    return ISC_REQ_SEQUENCE_DETECT | ISC_REQ_REPLAY_DETECT | ISC_REQ_CONFIDENTIALITY | ISC_REQ_EXTENDED_ERROR |
           ISC_REQ_ALLOCATE_MEMORY | ISC_REQ_STREAM | ISC_REQ_MANUAL_CRED_VALIDATION | ISC_REQ_USE_SUPPLIED_CREDS;
}

// the provider's token into the output, to be sent
bool takeToken(TlsSession* session, SecBuffer& token)
{
    // The token is appended after output still unsent, so it queues behind it.
    bool fits = true;
    if (token.pvBuffer != nullptr && token.cbBuffer > 0) {
        if (token.cbBuffer <= static_cast<unsigned long>(ioSize - session->outLength)) {
            memcpy(session->out + session->outLength, token.pvBuffer, token.cbBuffer);
            session->outLength += static_cast<int32_t>(token.cbBuffer);
        } else {
            fits = false;
        }
    }
    // The provider's buffer is freed whether it fitted or not, and token is cleared so no later
    // free can hit it again; false means the token was lost.
    if (token.pvBuffer != nullptr)
        FreeContextBuffer(token.pvBuffer);
    token.pvBuffer = nullptr;
    token.cbBuffer = 0;
    return fits;
}

// sends what the output holds: 1 all sent, 0 the socket is full, or a
// negated error
int32_t flushOut(TlsSession* session)
{
    // Sends from outSent on; a partial send moves outSent and the loop tries the rest; an empty
    // output returns 1 at once.
    while (session->outSent < session->outLength) {
        int n = send(static_cast<SOCKET>(session->socket), session->out + session->outSent,
                     session->outLength - session->outSent, 0);
        if (n == SOCKET_ERROR) {
            int32_t error = lastSocketError();
            // A full socket keeps outSent where it is, so the next call resumes in the middle of
            // the output.
            return error == -WSAEWOULDBLOCK ? 0 : error;
        }
        session->outSent += n;
    }
    session->outSent = 0;
    session->outLength = 0;
    return 1;
}

// Decrypts every whole record the input holds into the plaintext; stops at
// a part of a record, the peer's closing alert or a failure.
void decryptAll(TlsSession* session)
{
    // Once all plaintext has been read, new plaintext starts at the front again.
    if (session->plainLength == 0)
        session->plainStart = 0;
    // A record header is 5 bytes, so fewer cannot be a record; the loop also ends on the first
    // part of a record.
    while (!session->peerClosed && !session->broken && session->inLength >= 5) {
        SecBuffer buffers[4];
        buffers[0].BufferType = SECBUFFER_DATA;
        buffers[0].pvBuffer = session->in;
        buffers[0].cbBuffer = static_cast<unsigned long>(session->inLength);
        for (int i = 1; i < 4; ++i) {
            buffers[i].BufferType = SECBUFFER_EMPTY;
            buffers[i].pvBuffer = nullptr;
            buffers[i].cbBuffer = 0;
        }
        SecBufferDesc message{SECBUFFER_VERSION, 4, buffers};
        // Decryption happens in place inside in[]: the data buffer then points into in, and an
        // extra buffer marks the bytes of the next record at its end.
        SECURITY_STATUS status = DecryptMessage(&session->context, &message, 0, nullptr);
        if (status == SEC_E_INCOMPLETE_MESSAGE)
            return;
        if (status == SEC_I_CONTEXT_EXPIRED) {
            session->peerClosed = true;   // the closing alert
            return;
        }
        if (status != SEC_E_OK) {
            // a renegotiation is not supported either
            session->broken = true;
            return;
        }
        SecBuffer* data = nullptr;
        SecBuffer* extra = nullptr;
        for (auto& b : buffers) {
            if (b.BufferType == SECBUFFER_DATA && data == nullptr)
                data = &b;
            else if (b.BufferType == SECBUFFER_EXTRA && extra == nullptr)
                extra = &b;
        }
        // The plaintext is copied out before the extra bytes move to the front of in, which would
        // overwrite it.
        if (data != nullptr && data->cbBuffer > 0) {
            int32_t n = static_cast<int32_t>(data->cbBuffer);
            // Unread plaintext moves to the front first, so all free room is at the end; a record
            // that still does not fit breaks the session.
            if (session->plainStart > 0) {
                memmove(session->plain, session->plain + session->plainStart,
                        static_cast<size_t>(session->plainLength));
                session->plainStart = 0;
            }
            if (n > ioSize - session->plainLength) {
                session->broken = true;
                return;
            }
            memcpy(session->plain + session->plainLength, data->pvBuffer, static_cast<size_t>(n));
            session->plainLength += n;
        }
        if (extra != nullptr && extra->cbBuffer > 0) {
            int32_t n = static_cast<int32_t>(extra->cbBuffer);
            // The extra bytes are the tail of in: with inLength 300 and 120 extra, bytes 180..299
            // move to 0..119.
            memmove(session->in, session->in + (session->inLength - n), static_cast<size_t>(n));
            session->inLength = n;
        } else {
            // No extra bytes: the input held whole records only.
            session->inLength = 0;
        }
    }
}

// the handshake is over on the provider's side: the checks, the sizes, and
// what the server sent after its last handshake message
int32_t finishHandshake(TlsSession* session, char* detail, int32_t size)
{
    // The certificate is checked before anything else, so nothing from a rejected server is
    // decrypted.
    if (session->verify) {
        int32_t verdict = verifyServer(session, detail, size);
        if (verdict < 0)
            return verdict;
    }
    // The stream sizes fix how tlsSend cuts records; a zero maximum would leave it nothing to
    // send.
    if (QueryContextAttributesA(&session->context, SECPKG_ATTR_STREAM_SIZES, &session->sizes) != SEC_E_OK ||
        session->sizes.cbMaximumMessage == 0) {
        copyDetail(detail, size, "the record sizes are unknown");
        return tlsFailHandshake;
    }
    session->done = true;
    // Bytes that came after the server's last handshake message are still in in[]; tlsRecv reads
    // the socket before decrypting, so without this call they would wait for more bytes to arrive.
    decryptAll(session);
    return tlsDone;
}

} // namespace

TlsSession* tlsOpen(Socket s, const TlsSettings& settings, int32_t& code, char* detail, int32_t detailSize)
{
    code = tlsFailHandshake;
    copyDetail(detail, detailSize, "");
    // Value-initialised: every flag false, every length 0 and caStore null, which the cleanup
    // paths rely on.
    auto* session = new (std::nothrow) TlsSession{};
    if (session == nullptr) {
        copyDetail(detail, detailSize, "out of memory");
        return nullptr;
    }
    session->socket = s;
    session->verify = settings.verify;
    // The host is kept, cut to 255 characters, for the target name and the name check.
    snprintf(session->host, sizeof session->host, "%s", settings.hostName != nullptr ? settings.hostName : "");
    // A CA file is read only when verifying; without one verifyServer uses the system's store.
    if (settings.verify && settings.caPath != nullptr && settings.caPath[0] != '\0') {
        session->caStore = loadCaStore(settings.caPath);
        if (session->caStore == nullptr) {
            char text[300];
            snprintf(text, sizeof text, "cannot read the CA file %s", settings.caPath);
            copyDetail(detail, detailSize, text);
            code = tlsFailUntrusted;
            delete session;
            return nullptr;
        }
    }
    SCHANNEL_CRED credentials{};
    credentials.dwVersion = SCHANNEL_CRED_VERSION;
    // TLS 1.2 at least; 1.3 needs the newer credential record of recent systems
    credentials.grbitEnabledProtocols = SP_PROT_TLS1_2_CLIENT;
    // MANUAL_CRED_VALIDATION leaves the certificate to verifyServer; NO_DEFAULT_CREDS keeps the
    // provider from choosing a client certificate by itself.
    credentials.dwFlags = SCH_CRED_MANUAL_CRED_VALIDATION | SCH_CRED_NO_DEFAULT_CREDS | SCH_USE_STRONG_CRYPTO;
    char package[] = UNISP_NAME_A;
    SECURITY_STATUS status = AcquireCredentialsHandleA(nullptr, package, SECPKG_CRED_OUTBOUND, nullptr, &credentials,
                                                       nullptr, nullptr, &session->credentials, nullptr);
    if (status != SEC_E_OK) {
        // A missing security package is reported as tlsFailUnavailable, any other failure as a
        // handshake failure with its status.
        if (status == SEC_E_SECPKG_NOT_FOUND) {
            copyDetail(detail, detailSize, "the system has no TLS provider");
            code = tlsFailUnavailable;
        } else {
            providerFailure(status, detail, detailSize);
        }
        // caStore is the only resource held at this point.
        if (session->caStore != nullptr)
            CertCloseStore(session->caStore, 0);
        delete session;
        return nullptr;
    }
    session->haveCredentials = true;
    // From here send and recv on s return at once; tlsHandshake, tlsSend and tlsRecv report a full
    // or empty socket instead of waiting.
    socketSetNonBlocking(s, true);
    code = tlsDone;
    return session;
}

int32_t tlsHandshake(TlsSession* session, char* detail, int32_t detailSize)
{
    // broken is sticky: after one failed step every call fails.
    if (session == nullptr || session->broken) {
        copyDetail(detail, detailSize, "the session failed");
        return tlsFailHandshake;
    }
    if (session->done)
        return tlsDone;
    for (;;) {
        // Pending output goes first: a token must reach the server before the next round, and
        // before the checks once the provider has finished.
        int32_t flushed = flushOut(session);
        if (flushed == 0)
            return tlsWantWrite;
        if (flushed < 0) {
            char text[120];
            snprintf(text, sizeof text, "the connection failed during the handshake (error %d)",
                     static_cast<int>(-flushed));
            copyDetail(detail, detailSize, text);
            session->broken = true;
            return tlsFailHandshake;
        }
        // The provider has finished and its last token is sent: the checks run, and a failure
        // breaks the session.
        if (session->negotiated) {
            int32_t r = finishHandshake(session, detail, detailSize);
            if (r != tlsDone)
                session->broken = true;
            return r;
        }
        // a round of the provider: the first one makes the greeting, the
        // others take what the server sent
        if (!session->started || (session->inLength > 0 && !session->needMore)) {
            // The input is handed over as a token; the second buffer is where the provider reports
            // bytes it did not use.
            SecBuffer input[2];
            input[0].BufferType = SECBUFFER_TOKEN;
            input[0].pvBuffer = session->in;
            input[0].cbBuffer = static_cast<unsigned long>(session->inLength);
            input[1].BufferType = SECBUFFER_EMPTY;
            input[1].pvBuffer = nullptr;
            input[1].cbBuffer = 0;
            SecBufferDesc inputDesc{SECBUFFER_VERSION, 2, input};
            SecBuffer output[1];
            output[0].BufferType = SECBUFFER_TOKEN;
            output[0].pvBuffer = nullptr;
            output[0].cbBuffer = 0;
            SecBufferDesc outputDesc{SECBUFFER_VERSION, 1, output};
            unsigned long attributes = 0;
            bool first = !session->started;
            // The target name is passed for names only, for SNI; for an address none is given.
            const char* host = session->host[0] != '\0' && !isAddress(session->host) ? session->host : nullptr;
            // The first call creates the context and the greeting with no input; later calls go on
            // with the same context and the bytes in in[].
            SECURITY_STATUS status = InitializeSecurityContextA(
                &session->credentials, first ? nullptr : &session->context, const_cast<char*>(host),
                contextRequest(), 0, 0, first ? nullptr : &inputDesc, 0, &session->context, &outputDesc,
                &attributes, nullptr);
            // Only a context the first call really created is marked for DeleteSecurityContext in
            // tlsClose.
            if (first && (status == SEC_I_CONTINUE_NEEDED || status == SEC_E_OK))
                session->haveContext = true;
            session->started = true;
            // The input holds part of a message: needMore makes the next pass read the socket
            // instead of calling the provider on the same bytes.
            if (status == SEC_E_INCOMPLETE_MESSAGE) {
                takeToken(session, output[0]);
                session->needMore = true;
                continue;
            }
            // The next pass calls the provider again on the same input, now without a client
            // certificate.
            if (status == SEC_I_INCOMPLETE_CREDENTIALS) {
                // the server asks for a client certificate: go on without one
                takeToken(session, output[0]);
                continue;
            }
            // Any other status is fatal; an alert token, if the provider made one, is sent once
            // without waiting.
            if (status != SEC_E_OK && status != SEC_I_CONTINUE_NEEDED) {
                // an alert for the server, if the provider made one
                if (takeToken(session, output[0]))
                    flushOut(session);
                session->broken = true;
                return providerFailure(status, detail, detailSize);
            }
            // A token that does not fit beside the output already queued ends the handshake;
            // takeToken has freed it.
            if (!takeToken(session, output[0])) {
                copyDetail(detail, detailSize, "a handshake message too large to send");
                session->broken = true;
                return tlsFailHandshake;
            }
            if (!first) {
                // Unused bytes at the end of the input belong to the next message and move to the
                // front; without them all input was used.
                if (input[1].BufferType == SECBUFFER_EXTRA && input[1].cbBuffer > 0 &&
                    input[1].cbBuffer <= static_cast<unsigned long>(session->inLength)) {
                    int32_t n = static_cast<int32_t>(input[1].cbBuffer);
                    memmove(session->in, session->in + (session->inLength - n), static_cast<size_t>(n));
                    session->inLength = n;
                } else {
                    session->inLength = 0;
                }
            }
            // SEC_E_OK ends the provider's part; the next pass flushes the last token and runs
            // finishHandshake.
            if (status == SEC_E_OK)
                session->negotiated = true;
            continue;
        }
        // the server's next messages
        if (session->inLength >= ioSize) {
            copyDetail(detail, detailSize, "a handshake record too large");
            session->broken = true;
            return tlsFailHandshake;
        }
        // Reads into the free tail of in; a full input that the provider still calls incomplete
        // fails just above, since it cannot grow.
        int n = recv(static_cast<SOCKET>(session->socket), session->in + session->inLength,
                     ioSize - session->inLength, 0);
        // recv 0 is an orderly close by the server.
        if (n == 0) {
            copyDetail(detail, detailSize, "the server closed the connection during the handshake");
            session->broken = true;
            return tlsFailHandshake;
        }
        if (n == SOCKET_ERROR) {
            int32_t error = lastSocketError();
            // No bytes yet: the caller waits for readable and calls again; all progress stays in
            // the session.
            if (error == -WSAEWOULDBLOCK)
                return tlsWantRead;
            char text[120];
            snprintf(text, sizeof text, "the connection failed during the handshake (error %d)",
                     static_cast<int>(-error));
            copyDetail(detail, detailSize, text);
            session->broken = true;
            return tlsFailHandshake;
        }
        session->inLength += n;
        session->needMore = false;
    }
}

void tlsDescribe(TlsSession* session, char* buffer, int32_t size)
{
    if (buffer == nullptr || size < 1)
        return;
    // The text is empty until the handshake and checks are done, or when the connection
    // information cannot be had.
    buffer[0] = '\0';
    if (session == nullptr || !session->done)
        return;
    SecPkgContext_ConnectionInfo info{};
    if (QueryContextAttributesA(&session->context, SECPKG_ATTR_CONNECTION_INFO, &info) != SEC_E_OK)
        return;
    const char* protocol = "TLS";
    // The highest version bit present names the protocol; with none of them it is just "TLS".
    if ((info.dwProtocol & SP_PROT_TLS1_3_CLIENT) != 0)
        protocol = "TLSv1.3";
    else if ((info.dwProtocol & SP_PROT_TLS1_2_CLIENT) != 0)
        protocol = "TLSv1.2";
    else if ((info.dwProtocol & SP_PROT_TLS1_1_CLIENT) != 0)
        protocol = "TLSv1.1";
    else if ((info.dwProtocol & SP_PROT_TLS1_0_CLIENT) != 0)
        protocol = "TLSv1";
    // the suite's standard name where the system knows it whole
    SecPkgContext_CipherInfo cipher{};
    cipher.dwVersion = SECPKGCONTEXT_CIPHERINFO_V1;
    // A suite name of capital letters, digits and underscores only is taken whole, e.g. "TLSv1.3
    // TLS_AES_256_GCM_SHA384"; any other falls through to the built name.
    if (QueryContextAttributesA(&session->context, SECPKG_ATTR_CIPHER_INFO, &cipher) == SEC_E_OK &&
        cipher.szCipherSuite[0] != 0) {
        char name[SZ_ALG_MAX_SIZE + 1];
        int i = 0;
        bool whole = true;
        // The copy stops at SZ_ALG_MAX_SIZE characters, which leaves room for the NUL in name.
        for (; i < SZ_ALG_MAX_SIZE && cipher.szCipherSuite[i] != 0; ++i) {
            wchar_t c = cipher.szCipherSuite[i];
            whole = whole && ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_');
            name[i] = static_cast<char>(c);
        }
        name[i] = '\0';
        if (whole) {
            snprintf(buffer, static_cast<size_t>(size), "%s %s", protocol, name);
            return;
        }
    }
    // else the key exchange, the cipher with its key length and the hash
    const char* exchange = "";
    // The built name joins exchange, cipher and hash: ECDHE with 256-bit AES and SHA-384 gives
    // "TLSv1.2 ECDHE-AES256-SHA384"; an unknown exchange or hash adds nothing, an unknown cipher
    // shows its identifier in hex and its strength.
    switch (info.aiExch) {
    case CALG_ECDH_EPHEM: exchange = "ECDHE-"; break;
    case CALG_ECDH: exchange = "ECDH-"; break;
    case CALG_DH_EPHEM: exchange = "DHE-"; break;
    case CALG_RSA_KEYX: exchange = "RSA-"; break;
    default: break;
    }
    char cipherName[32];
    switch (info.aiCipher) {
    case CALG_AES_128:
    case CALG_AES_192:
    case CALG_AES_256:
    case CALG_AES:
        snprintf(cipherName, sizeof cipherName, "AES%lu", static_cast<unsigned long>(info.dwCipherStrength));
        break;
    case CALG_3DES: snprintf(cipherName, sizeof cipherName, "DES-CBC3"); break;
    default:
        snprintf(cipherName, sizeof cipherName, "cipher%04lX-%lu", static_cast<unsigned long>(info.aiCipher),
                 static_cast<unsigned long>(info.dwCipherStrength));
        break;
    }
    const char* hash = "";
    switch (info.aiHash) {
    case CALG_SHA1: hash = "-SHA"; break;
    case CALG_SHA_256: hash = "-SHA256"; break;
    case CALG_SHA_384: hash = "-SHA384"; break;
    case CALG_SHA_512: hash = "-SHA512"; break;
    default: break;
    }
    snprintf(buffer, static_cast<size_t>(size), "%s %s%s%s", protocol, exchange, cipherName, hash);
}

int32_t tlsSend(TlsSession* session, const void* data, int32_t length, uint32_t ms)
{
    if (length <= 0)
        return 0;
    if (session == nullptr || !session->done || session->broken)
        return -10054;
    const auto* bytes = static_cast<const char*>(data);
    // Each record is laid out in out as header, data and trailer; chunk is the largest data part
    // the provider allows and out can hold.
    int32_t header = static_cast<int32_t>(session->sizes.cbHeader);
    int32_t trailer = static_cast<int32_t>(session->sizes.cbTrailer);
    int32_t chunk = static_cast<int32_t>(session->sizes.cbMaximumMessage);
    if (chunk > ioSize - header - trailer)
        chunk = ioSize - header - trailer;
    if (chunk <= 0)
        return -10054;
    uint32_t start = tickCount();
    for (int32_t done = 0; done < length;) {
        // Records are cut in order: with a 16,384-byte chunk, 40,000 bytes go as 16,384, 16,384
        // and 7,232.
        int32_t n = length - done < chunk ? length - done : chunk;
        memcpy(session->out + header, bytes + done, static_cast<size_t>(n));
        SecBuffer buffers[4];
        buffers[0] = {static_cast<unsigned long>(header), SECBUFFER_STREAM_HEADER, session->out};
        buffers[1] = {static_cast<unsigned long>(n), SECBUFFER_DATA, session->out + header};
        buffers[2] = {static_cast<unsigned long>(trailer), SECBUFFER_STREAM_TRAILER, session->out + header + n};
        buffers[3] = {0, SECBUFFER_EMPTY, nullptr};
        SecBufferDesc message{SECBUFFER_VERSION, 4, buffers};
        // Encryption is in place in out; after a failure the record sequence cannot go on, so the
        // session breaks.
        if (EncryptMessage(&session->context, 0, &message, 0) != SEC_E_OK) {
            session->broken = true;
            return -10054;
        }
        // The record's length is the three buffers' sizes after encryption, which the provider may
        // have reduced.
        session->outLength = static_cast<int32_t>(buffers[0].cbBuffer + buffers[1].cbBuffer + buffers[2].cbBuffer);
        session->outSent = 0;
        for (;;) {
            int32_t r = flushOut(session);
            if (r == 1)
                break;
            if (r < 0) {
                session->broken = true;
                return r;
            }
            // The limit covers the whole call, not each record; the unsigned subtraction absorbs a
            // wrap of tickCount.
            uint32_t spent = tickCount() - start;
            if (spent >= ms) {
                // a record cut in the middle: the stream cannot go on
                session->broken = true;
                return -10060;
            }
            socketWait(session->socket, Ready::writable, ms - spent);
        }
        done += n;
    }
    // Reached only when every record went out, so the count is all of length.
    return length;
}

int32_t tlsRecv(TlsSession* session, void* data, int32_t length)
{
    if (length <= 0)
        return 0;
    // No data can be read before the handshake and checks are done.
    if (session == nullptr || !session->done)
        return -10054;
    for (;;) {
        // Held plaintext comes first, even after the peer closed or the session broke; those
        // states are reported once it is used up.
        if (session->plainLength > 0) {
            int32_t n = length < session->plainLength ? length : session->plainLength;
            memcpy(data, session->plain + session->plainStart, static_cast<size_t>(n));
            session->plainStart += n;
            session->plainLength -= n;
            return n;
        }
        if (session->peerClosed)
            return 0;
        if (session->broken)
            return -10054;
        // A full input that still holds no whole record can never be decrypted.
        if (session->inLength >= ioSize) {
            session->broken = true;
            return -10054;
        }
        int n = recv(static_cast<SOCKET>(session->socket), session->in + session->inLength,
                     ioSize - session->inLength, 0);
        if (n == 0) {
            // the peer closed without its closing alert
            session->peerClosed = true;
            return 0;
        }
        if (n == SOCKET_ERROR) {
            int32_t error = lastSocketError();
            // Nothing on the socket gives -10035, the no-data-yet result; any other error is the
            // negated WinSock number.
            return error == -WSAEWOULDBLOCK ? -10035 : error;
        }
        session->inLength += n;
        // The new bytes are decrypted and the loop returns what plaintext they gave, or reads
        // again.
        decryptAll(session);
    }
}

// Only plaintext already decrypted; bytes waiting in in[] are not counted.
int32_t tlsPending(TlsSession* session) { return session == nullptr ? 0 : session->plainLength; }

void tlsClose(TlsSession* session)
{
    if (session == nullptr)
        return;
    // Only a context really created is deleted, and a closing alert is tried only on a finished,
    // unbroken session.
    if (session->haveContext) {
        if (session->done && !session->broken) {
            // the closing alert, if the provider makes one and the socket
            // takes it at once
            DWORD type = SCHANNEL_SHUTDOWN;
            // SCHANNEL_SHUTDOWN applied as a control token makes the next
            // InitializeSecurityContextA call produce the closing alert.
            SecBuffer control{sizeof type, SECBUFFER_TOKEN, &type};
            SecBufferDesc controlDesc{SECBUFFER_VERSION, 1, &control};
            if (ApplyControlToken(&session->context, &controlDesc) == SEC_E_OK) {
                SecBuffer output{0, SECBUFFER_TOKEN, nullptr};
                SecBufferDesc outputDesc{SECBUFFER_VERSION, 1, &output};
                unsigned long attributes = 0;
                SECURITY_STATUS status =
                    InitializeSecurityContextA(&session->credentials, &session->context, nullptr, contextRequest(), 0,
                                               0, nullptr, 0, &session->context, &outputDesc, &attributes, nullptr);
                // Output still unsent is dropped, so the alert starts at out[0].
                session->outLength = 0;
                session->outSent = 0;
                // The alert is sent once; a full socket leaves it unsent. takeToken frees the
                // buffer itself and clears it, so the fallback frees it only when takeToken was
                // not reached.
                if ((status == SEC_E_OK || status == SEC_I_CONTEXT_EXPIRED) && takeToken(session, output))
                    flushOut(session);
                else if (output.pvBuffer != nullptr)
                    FreeContextBuffer(output.pvBuffer);
            }
        }
        DeleteSecurityContext(&session->context);
    }
    // The socket is not closed here; it stays the channel's.
    if (session->haveCredentials)
        FreeCredentialsHandle(&session->credentials);
    if (session->caStore != nullptr)
        CertCloseStore(session->caStore, 0);
    delete session;
}

} // namespace zem::plat
