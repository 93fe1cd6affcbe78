/* zem32: an e-mail client library (SMTP sending, POP3 retrieval, MIME).
 *
 * Every function returns a signed 32-bit result: 0 or positive for success
 * (often a count, size or length), negative for an error code whose text
 * zemErrorText gives. Channels are numbered from 0. */
#ifndef ZEM32_H
#define ZEM32_H

#include <stdint.h>

#if defined(_WIN32) && !defined(_WIN64)
#define ZEM_CALL __stdcall
#else
#define ZEM_CALL
#endif

#if defined(_WIN32) && defined(ZEM32_BUILD)
#define ZEM_API                 /* the DLL's exports come from its .def file */
#elif defined(_WIN32)
#define ZEM_API __declspec(dllimport)
#elif defined(__GNUC__)
#define ZEM_API __attribute__((visibility("default")))
#else
#define ZEM_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- return codes ------------------------------------------------------ */
#define ZEM_SOCKET_CLOSED        (-1)
#define ZEM_WINSOCK_BLOCKING     (-4)
#define ZEM_BAD_STATUS_FLAG      (-5)
#define ZEM_INVALID_SOCKET       (-7)
#define ZEM_TIMEOUT              (-8)
#define ZEM_NO_SOCKADDR          (-9)
#define ZEM_NO_HOST_NAME         (-12)
#define ZEM_CANNOT_CREATE_SOCKET (-18)
#define ZEM_RESPONSE_OVERFLOW    (-31)
#define ZEM_BAD_ADDRESS_CHAR     (-32)
#define ZEM_NO_WINSOCK           (-34)
#define ZEM_CANNOT_OPEN_FILE     (-35)
#define ZEM_CONNECT_ERROR        (-36)
#define ZEM_EMPTY_ADDRESS        (-37)
#define ZEM_NULL_FROM            (-38)
#define ZEM_MISSING_AT           (-39)
#define ZEM_NO_FROM_ADDRESS      (-40)
#define ZEM_MISSING_LT           (-41)
#define ZEM_MISSING_GT           (-43)
#define ZEM_NOT_CONNECTED        (-44)
#define ZEM_NO_RECIPIENT         (-45)
#define ZEM_SERVER_NOT_FOUND     (-46)
#define ZEM_NULL_POINTER         (-47)
#define ZEM_NULL_TO              (-48)
#define ZEM_SMTP_ERROR           (-49)
#define ZEM_NO_SERVER            (-50)
#define ZEM_READ_ERROR           (-51)
#define ZEM_WRITE_ERROR          (-52)
#define ZEM_TOO_MANY_AT          (-53)
#define ZEM_UNEXPECTED_GT        (-54)
#define ZEM_NO_MEMORY            (-55)
#define ZEM_BAD_SERVER_NAME      (-56)
#define ZEM_NO_APOP_TIMESTAMP    (-57)
#define ZEM_SMTP_ONLY            (-58)
#define ZEM_POP3_ONLY            (-59)
#define ZEM_NO_USER              (-61)
#define ZEM_NO_PASSWORD          (-62)
#define ZEM_POP3_ERROR           (-63)
#define ZEM_NO_SUCH_MESSAGE      (-64)
#define ZEM_NO_FILENAME          (-65)
#define ZEM_NO_EMAIL_PATH        (-66)
#define ZEM_CANNOT_CREATE_FILE   (-67)
#define ZEM_NULL_BUFFER          (-68)
#define ZEM_BUFFER_TOO_SMALL     (-69)
#define ZEM_NO_ATTACH_PATH       (-70)
#define ZEM_NOT_ATTACHED         (-71)
#define ZEM_ALREADY_ATTACHED     (-72)
#define ZEM_BAD_CHANNEL          (-73)
/* zemDriver: no step was taken, call again */
#define ZEM_CALL_AGAIN           9999
/* socket-layer errors are the negated WinSock numbers, e.g. -10061 (refused),
 * -10060 (timed out), -11001 (host does not exist) */

/* ---- integer parameter codes (zemIntegerParam) ------------------------- */
#define ZEM_STEP_INTERVAL         1
#define ZEM_REPLY_TIMEOUT         2
#define ZEM_CONNECT_TIMEOUT       3
#define ZEM_BODY_STEP_DELAY       5
#define ZEM_BODY_AND_POP3_WAIT    6
#define ZEM_MESSAGE_FORMAT        8
#define ZEM_BLOCKING_MODE         9
#define ZEM_NUMBER_SAVED_FILES    10
#define ZEM_BODY_TIMEOUT          11
#define ZEM_POP3_REPLY_WAIT       12
#define ZEM_POLL_SLEEP            13
#define ZEM_DECODE_ATTACHMENTS    14
#define ZEM_SMTP_PORT             15
#define ZEM_POP3_PORT             16
#define ZEM_MAX_LINE_LENGTH       17
#define ZEM_BLOCKING_CONNECT      18
#define ZEM_ALLOW_8BIT            19
#define ZEM_OMIT_SAVED_NOTES      21
#define ZEM_OMIT_TO_HEADER        22
#define ZEM_RECIPIENT_SEPARATOR   23
#define ZEM_CLEANUP_ON_RELEASE    24
#define ZEM_ATTACHMENT_SEPARATOR  25
#define ZEM_ATTACH_NAME_SEPARATOR 26
#define ZEM_IMAGE_CONTENT_TYPES   27
#define ZEM_RETRIEVAL_MODE        28
#define ZEM_USE_EHLO              29
#define ZEM_USE_APOP              30
#define ZEM_CLOSE_PAUSE           31  /* ms the closing caller pauses after a socket close (500) */
#define ZEM_LOGIN_PACING          32  /* ms of extra pacing after HELO/EHLO, AUTH and POP3 login commands (200) */

/* ---- string parameter codes (zemStringParam) --------------------------- */
#define ZEM_LOG_FILE              20
#define ZEM_WRITE_BUFFER_FILE     41
#define ZEM_REPLY_TO              50
#define ZEM_EXTRA_HEADERS         51
#define ZEM_LOG_TEXT              52
#define ZEM_FROM_ADDRESS          53
#define ZEM_CONTENT_TYPE          54
#define ZEM_TRANSFER_ENCODING     55
#define ZEM_ADD_HEADER            56
#define ZEM_AUTH_PASSWORD         57
#define ZEM_USER_NAME             58
#define ZEM_ALTERNATE_TEXT        59
#define ZEM_CHARSET               60  /* charset of non-ASCII header words and 8-bit text parts, default "UTF-8" */

/* ---- statistics codes (zemStatistics) ---------------------------------- */
#define ZEM_STAT_STEPS            2   /* driver steps taken on the channel */
#define ZEM_STAT_REPLY_CODE       3   /* last reply: SMTP code; POP3 100 for '+', 500 otherwise */
#define ZEM_STAT_SOCKET_ERROR     4   /* socket code of the last failure */
#define ZEM_STAT_BODY_READ        10  /* sending: body bytes read; retrieving: bytes received */
#define ZEM_STAT_ATTACH_READ      11  /* sending: attachment bytes read; retrieving: bytes decoded */
#define ZEM_STAT_READ_TOTAL       12  /* 10 + 11 */
#define ZEM_STAT_BODY_SENT        13  /* sending: body line bytes sent; retrieving raw: bytes written */
#define ZEM_STAT_ATTACH_SENT      14  /* base64 attachment bytes sent */
#define ZEM_STAT_SENT_TOTAL       15  /* 13 + 14 */
#define ZEM_STAT_VERSION          16  /* 0x342: version 3.4.2 */
#define ZEM_STAT_MESSAGE_COUNT    17  /* count of the last STAT */
#define ZEM_STAT_MESSAGE_SIZE     18  /* size of the last LIST */
#define ZEM_STAT_BUFFER_USED      19  /* bytes placed in the application's buffer */
#define ZEM_STAT_CONNECTED        20  /* non-zero while connected; -36 on a socket error */
#define ZEM_STAT_ATTACHMENTS      22  /* attachments saved by the last retrieval */
#define ZEM_STAT_VERIFY_RESULT    24  /* result of the last zemVerifyUser */
#define ZEM_STAT_BUILD            26  /* build number */
#define ZEM_STAT_SOCKET           27  /* the channel's socket, -1 when none */

/* ---- debug codes (zemDebug) -------------------------------------------- */
#define ZEM_DEBUG_DATE_LINE       (-12) /* the current Date header line */
#define ZEM_DEBUG_LAST_REPLY      23    /* last reply line (result: length without CR LF) */
#define ZEM_DEBUG_SERVER_ADDRESS  25    /* the server's IPv4 address */
#define ZEM_DEBUG_LOCAL_ADDRESS   28    /* the local IPv4 address of the connection */
#define ZEM_DEBUG_SAVED_FILES     29    /* names of the attachments saved by the last retrieval */
#define ZEM_DEBUG_RECIPIENT       30    /* the last recipient accepted by RCPT TO */
#define ZEM_DEBUG_TOP_BUFFER      40    /* the library's TOP buffer */
#define ZEM_DEBUG_MEMORY_CHECK    (-2)  /* as the channel: check every memory block */

/* ---- TLS and OAuth 2.0 ------------------------------------------------- */
/* error codes */
#define ZEM_TLS_NOT_OFFERED      (-74) /* STARTTLS/STLS required but not offered or refused */
#define ZEM_TLS_HANDSHAKE_FAILED (-75) /* protocol error, server closed, plaintext after STARTTLS */
#define ZEM_CERT_UNTRUSTED       (-76) /* self-signed, unknown issuer, broken chain, unreadable CA file */
#define ZEM_CERT_EXPIRED         (-77) /* certificate expired or not yet valid */
#define ZEM_CERT_NAME_MISMATCH   (-78) /* host name or address not among the certificate's names */
#define ZEM_TLS_UNAVAILABLE      (-79) /* this build has no TLS support */
/* integer parameters (per channel) */
#define ZEM_TLS_MODE              33  /* 0 plaintext (default), 1 STARTTLS/STLS required, 2 implicit TLS */
#define ZEM_TLS_VERIFY            34  /* 1 check the certificate (default); 0 no checks, for testing only */
#define ZEM_OAUTH_MECHANISM       35  /* 0 XOAUTH2 unless only OAUTHBEARER is offered (default), 1 XOAUTH2, 2 OAUTHBEARER */
#define ZEM_TLS_MODE_PLAIN        0
#define ZEM_TLS_MODE_STARTTLS     1
#define ZEM_TLS_MODE_IMPLICIT     2
/* string parameters (per channel) */
#define ZEM_TLS_CA_FILE           61  /* CA file or hashed directory to trust instead of the system store; "" resets */
#define ZEM_OAUTH_TOKEN           62  /* OAuth 2.0 access token: login with XOAUTH2/OAUTHBEARER; "" resets */
#define ZEM_TLS_HOST_NAME         63  /* name checked against the certificate instead of the server name; "" resets */
/* zemDebug: protocol version and cipher of the connection, e.g. "TLSv1.3 TLS_AES_256_GCM_SHA384" */
#define ZEM_DEBUG_TLS             41

/* ---- library lifecycle ------------------------------------------------- */
/* Creates channels 0 to count-1 (count at most 128); 1, -72 when already attached, -73 above 128, -55 no memory. */
ZEM_API int32_t ZEM_CALL zemAttach(int32_t count);
/* Closes the logs, frees every channel and stops the socket layer; always 1. */
ZEM_API int32_t ZEM_CALL zemRelease(void);

/* ---- errors and settings ----------------------------------------------- */
/* Copies the text of code into buffer (size bytes, NUL included); the length, 0 for an unknown code; -36/-49/-63 append the channel's last reply. */
ZEM_API int32_t ZEM_CALL zemErrorText(int32_t channel, int32_t code, char *buffer, int32_t size);
/* Sets integer parameter code (ZEM_STEP_INTERVAL ...) on a channel or process-wide; 1, or -1 for an unknown code. */
ZEM_API int32_t ZEM_CALL zemIntegerParam(int32_t channel, uint32_t code, int32_t value);
/* Sets string parameter code (ZEM_LOG_FILE ...); the result depends on the code, -1 for an unknown code, -47 for a null text. */
ZEM_API int32_t ZEM_CALL zemStringParam(int32_t channel, uint32_t code, const char *text);

/* ---- diagnostics ------------------------------------------------------- */
/* A counter or value of the channel by code (ZEM_STAT_...); -1 for an unknown code. */
ZEM_API int32_t ZEM_CALL zemStatistics(int32_t channel, int32_t code);
/* Copies a text of the channel by code (ZEM_DEBUG_...) into buffer (size bytes, NUL
 * included); channel -2 checks every memory block and reports damage. "?" and 0 for
 * an unknown code. */
ZEM_API int32_t ZEM_CALL zemDebug(int32_t channel, int32_t code, char *buffer, int32_t size);

/* ---- stepping and connection control ----------------------------------- */
/* Advances the channel's state machine by at most one step and returns at once:
 * 0 when the operation has finished (or the channel is idle), 9999 (ZEM_CALL_AGAIN)
 * when no step was taken yet, another positive number (the next state) while the
 * operation goes on, a negative code when it failed (the channel is then idle). */
ZEM_API int32_t ZEM_CALL zemDriver(int32_t channel);
/* Ends the connection with QUIT and frees the channel's message texts; blocking:
 * 0 or a negative code; non-blocking: 0 at once, then drive with zemDriver. */
ZEM_API int32_t ZEM_CALL zemClose(int32_t channel);
/* Drops the connection at once without QUIT and puts the channel back in blocking mode; 1. */
ZEM_API int32_t ZEM_CALL zemAbort(int32_t channel);
/* Sends one raw command line (at most 32 characters, cut at a line end) and reads
 * the reply; 0 when accepted, -49/-63 when refused (zemErrorText then holds the
 * reply), -56 when the channel has no connection; non-blocking: 0 at once. */
ZEM_API int32_t ZEM_CALL zemCommand(int32_t channel, const char *text);

/* ---- SMTP -------------------------------------------------------------- */
/* Connects to an SMTP server (host name or dotted quad), reads its greeting, sends
 * HELO (or EHLO with ZEM_USE_EHLO, then authenticates with CRAM-MD5, LOGIN or PLAIN
 * when offered). from is "Name <user@host>", replyTo may be NULL. Blocking: 0 when
 * connected or a negative code; non-blocking: 0 at once, then drive with zemDriver. */
ZEM_API int32_t ZEM_CALL zemSmtpConnect(int32_t channel, const char *server, const char *from,
                                        const char *replyTo);

/* Sends one message on a connected SMTP channel: MAIL FROM, RCPT TO for every
 * address of to, cc and bcc (lists of "Name <user@host>" separated by ','), DATA,
 * the header block, the body and the attachments. message is the body text, or
 * '@' and the path of a message file; attachments is a list of file paths (each
 * optionally "path|shown name") separated by ','. NULL or "" leaves a part out.
 * Blocking: 0 when the server accepted the message, else a negative code;
 * non-blocking: 0 at once, then drive with zemDriver. The connection stays open. */
ZEM_API int32_t ZEM_CALL zemSendEmail(int32_t channel, const char *to, const char *cc, const char *bcc,
                                      const char *subject, const char *message, const char *attachments);
/* Sends VRFY for every entry of the list; blocking: 1 when the answer to the last
 * one was 250, 0 otherwise, or a negative code; non-blocking: 0 at once. */
ZEM_API int32_t ZEM_CALL zemVerifyUser(int32_t channel, const char *users);

/* ---- POP3 -------------------------------------------------------------- */
/* Connects to a POP3 server and logs in with USER/PASS (or APOP with ZEM_USE_APOP);
 * blocking: 0 when logged in or a negative code (-63 refused, -57 no APOP timestamp);
 * non-blocking: 0 at once, then drive with zemDriver. */
ZEM_API int32_t ZEM_CALL zemPop3Connect(int32_t channel, const char *server, const char *user,
                                        const char *password);
/* STAT: the number of messages in the mailbox (0 when refused), or a negative code. */
ZEM_API int32_t ZEM_CALL zemGetEmailCount(int32_t channel);
/* LIST n: the size of message n in bytes (0 when refused), or a negative code. */
ZEM_API int32_t ZEM_CALL zemGetEmailSize(int32_t channel, int32_t number);
/* UIDL n (number >= 1) or UIDL for all (number < 0) into buffer (size >= 128), the
 * server's lines verbatim and NUL-terminated; the text's length or a negative code. */
ZEM_API int32_t ZEM_CALL zemGetEmailUID(int32_t channel, int32_t number, char *buffer, int32_t size);
/* DELE n: 0 when the answer was read (statistic 3 is 100 for +OK), or a negative code;
 * the message goes when the session ends with zemClose. */
ZEM_API int32_t ZEM_CALL zemDeleteEmail(int32_t channel, int32_t number);
/* TOP n lines into buffer (size >= 128; NULL or "*" for a library buffer of size + 2
 * bytes read back with zemDebug code 40); the bytes placed, or a negative code. */
ZEM_API int32_t ZEM_CALL zemGetEmailLines(int32_t channel, int32_t number, int32_t lines, char *buffer,
                                          int32_t size);
/* RETR n into the file mailDir/fileName, line by line (or raw with ZEM_RETRIEVAL_MODE 1);
 * attachments go to attachDir; 0 when saved, or a negative code. */
ZEM_API int32_t ZEM_CALL zemGetEmailFile(int32_t channel, int32_t number, const char *fileName,
                                         const char *mailDir, const char *attachDir);

/* ---- text utilities (no channel, usable before zemAttach) --------------- */
/* Base64-encodes length bytes into lines of at most 76 characters with CR LF; returns the bytes written (no NUL). */
ZEM_API int32_t ZEM_CALL zemEncodeBuffer(const char *source, char *target, int32_t length);
/* Decodes length bytes of base64 text (lines ended by CR LF); returns the bytes decoded; target needs the decoded size plus 1. */
ZEM_API int32_t ZEM_CALL zemDecodeBuffer(const char *source, char *target, int32_t length);
/* Copies the line of text that starts where pattern is found (letter case ignored) into buffer; its length, 0 when none. */
ZEM_API int32_t ZEM_CALL zemExtractText(const char *text, const char *pattern, char *buffer, int32_t size);
/* Copies line lineNumber (1 = first) of text into buffer; its length, 0 when there is none or it does not fit. */
ZEM_API int32_t ZEM_CALL zemExtractLine(const char *text, int32_t lineNumber, char *buffer, int32_t size);
/* Checks an address "Name <user@host>"; 1 when valid, else a negative code (-32, -37, -39, -41, -43, -47, -53). */
ZEM_API int32_t ZEM_CALL zemVerifyFormat(const char *address);

#ifdef __cplusplus
}
#endif

#endif /* ZEM32_H */
