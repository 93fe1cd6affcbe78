/* The wire cases shared by Linux and Windows: one program, built against
 * libzem32.so on Linux and ZEM32.dll on Windows, plays one case against the
 * scripted server of tests/win32/wire_cases.py and prints what the calls
 * returned. The server checks the bytes on the wire; the runner compares the
 * printed results of both systems.
 *
 *   wire_cases CASE PORT DIRECTORY [DECODE]
 *
 * DIRECTORY is a scratch directory in the system's own form (Z:\... under
 * Wine); DECODE is the ZEM_DECODE_ATTACHMENTS setting of the corpus cases.
 * Exit status 0 when the case's own checks held. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "zem32.h"

#ifdef _WIN32
/* Path separator used by path() to join the scratch directory and a file name, and by the
   hostile-names case to build a name one level above that directory. */
#define SEP "\\"
#else
#define SEP "/"
#endif

/* Counted up by expectCode, expectText, writeBytes and openLog on each miss. main turns any
   nonzero count into exit status 1, and a case keeps running after a miss. */
static int failures = 0;
/* Scratch directory copied from the third argument, cut to 511 characters by snprintf. The
   forward-slashes case rewrites it in place, so every later path() call sees the rewritten form. */
static char dir[512];

/* Prints the call's result, adding the library's error text only for negative codes, so successful
   results print as bare numbers on both systems. A mismatch is counted but does not stop the case. */
static void expectCode(const char* what, int32_t got, int32_t want)
{
    /* Filled by zemErrorText even for non-negative codes, but printed only when the code is
       negative. */
    char text[300] = "";
    zemErrorText(0, got, text, (int32_t)sizeof text);
    printf("%s = %d%s%s\n", what, (int)got, got < 0 ? " " : "", got < 0 ? text : "");
    if (got != want) {
        printf("  FAILED: expected %d\n", (int)want);
        ++failures;
    }
}

/* Same as expectCode for strings: the value is always printed, and a byte-for-byte difference from
   want counts as one failure. */
static void expectText(const char* what, const char* got, const char* want)
{
    printf("%s = \"%s\"\n", what, got);
    if (strcmp(got, want) != 0) {
        printf("  FAILED: expected \"%s\"\n", want);
        ++failures;
    }
}

/* Joins dir and name with SEP. For example, dir "Z:\tmp\w" and "case.log" give
   "Z:\tmp\w\case.log". snprintf cuts anything past size. */
static void path(char* out, size_t size, const char* name) { snprintf(out, size, "%s" SEP "%s", dir, name); }

/* Declared ahead because writeFile, defined next, calls it. */
static void writeBytes(const char* name, const char* content, size_t length);

static void writeFile(const char* name, const char* content) { writeBytes(name, content, strlen(content)); }

/* Opens in binary mode so the CR LF pairs and high bytes the cases write reach the file unchanged
   on Windows. A file that cannot be opened counts as a failure instead of stopping the case. */
static void writeBytes(const char* name, const char* content, size_t length)
{
    char p[600];
    path(p, sizeof p, name);
    FILE* f = fopen(p, "wb");
    if (f == NULL) {
        printf("cannot write %s\n", p);
        ++failures;
        return;
    }
    fwrite(content, 1, length, f);
    fclose(f);
}

/* the file's bytes, or "<missing>" */
static const char* readFile(const char* name, char* out, size_t size)
{
    char p[600];
    path(p, sizeof p, name);
    FILE* f = fopen(p, "rb");
    if (f == NULL)
        return "<missing>";
    /* Reads at most size - 1 bytes, leaving room for the terminator. A longer file is cut and is
       not reported. */
    size_t n = fread(out, 1, size - 1, f);
    out[n] = '\0';
    fclose(f);
    return out;
}

/* Points both the SMTP and POP3 ports at the one scripted server and shortens every wait to 3 s,
   so a case that goes wrong ends quickly. It needs an attached channel 0 first, so each case calls
   it right after zemAttach. */
static void fastTiming(int port)
{
    zemIntegerParam(0, ZEM_SMTP_PORT, port);
    zemIntegerParam(0, ZEM_POP3_PORT, port);
    zemIntegerParam(0, ZEM_STEP_INTERVAL, 1);
    zemIntegerParam(0, ZEM_REPLY_TIMEOUT, 3000);
    zemIntegerParam(0, ZEM_CONNECT_TIMEOUT, 3000);
    zemIntegerParam(0, ZEM_POP3_REPLY_WAIT, 3000);
    zemIntegerParam(0, ZEM_POLL_SLEEP, 20);
}

static void caseAttachRelease(void)
{
    /* Releasing with nothing attached still returns 1. */
    expectCode("release before attach", zemRelease(), 1);
    /* 129 channels are refused outright. */
    expectCode("attach 129", zemAttach(129), ZEM_BAD_CHANNEL);
    /* Attaching 2 gives channels 0 and 1, so channel 2 is out of range, and channel 1 answers the
       statistics query. */
    expectCode("attach 2", zemAttach(2), 1);
    expectCode("attach again", zemAttach(2), ZEM_ALREADY_ATTACHED);
    expectCode("param on channel 2", zemIntegerParam(2, ZEM_SMTP_PORT, 25), ZEM_BAD_CHANNEL);
    expectCode("version", zemStatistics(1, ZEM_STAT_VERSION), 0x342);
    expectCode("release", zemRelease(), 1);
}

static void caseErrorTexts(void)
{
    /* The texts are printed, not checked; the runner compares them between Linux and Windows. */
    static const int32_t codes[] = {-10061, -10060, -11001, ZEM_TIMEOUT, ZEM_MISSING_LT, ZEM_NO_SUCH_MESSAGE, -9999};
    char text[300];
    zemAttach(1);
    for (size_t i = 0; i < sizeof codes / sizeof codes[0]; ++i) {
        /* Prints the text together with the count zemErrorText returned, so the runner sees both. */
        int32_t n = zemErrorText(0, codes[i], text, (int32_t)sizeof text);
        printf("text %d (%d) = %s\n", (int)codes[i], (int)n, text);
    }
    /* a buffer too small gets a cut text */
    zemErrorText(0, -10061, text, 10);
    printf("cut = %s\n", text);
    zemRelease();
}

static void caseCodecs(void)
{
    char out[256];
    /* 12 is the length of "hello, world". */
    int32_t n = zemEncodeBuffer("hello, world", out, 12);
    printf("encoded (%d) = %.*s", (int)n, (int)n, out);
    /* 16 is the length of the encoded input. */
    n = zemDecodeBuffer("aGVsbG8sIHdvcmxk", out, 16);
    printf("decoded (%d) = %.*s\n", (int)n, (int)n, out);
    expectCode("verify ok", zemVerifyFormat("Joe <joe@example.com>"), 1);
    expectCode("verify no lt", zemVerifyFormat("Joe joe@example.com>"), ZEM_MISSING_LT);
    /* Asks for the value of the Subject line out of three header lines. */
    n = zemExtractText("From: a\r\nSubject: the news\r\nX: y\r\n", "Subject:", out, (int32_t)sizeof out);
    printf("extract (%d) = %s\n", (int)n, out);
    n = zemExtractLine("one\r\ntwo\r\nthree\r\n", 2, out, (int32_t)sizeof out);
    printf("line (%d) = %s\n", (int)n, out);
}

static void caseRefused(int port)
{
    zemAttach(1);
    fastTiming(port);
    /* With a blocking connect, the refusal comes back from zemSmtpConnect itself; the next case
       leaves the default in place and sees it while waiting. */
    zemIntegerParam(0, ZEM_BLOCKING_CONNECT, 1);
    expectCode("connect to a closed port", zemSmtpConnect(0, "127.0.0.1", "<joe@example.com>", NULL),
               ZEM_CONNECT_ERROR);
    /* the socket's own code is WinSock's number on both systems */
    expectCode("socket error", zemStatistics(0, ZEM_STAT_SOCKET_ERROR), -10061);
    zemRelease();
}

/* the default connect does not block: the refusal shows while waiting */
static void caseRefusedWhileWaiting(int port)
{
    zemAttach(1);
    fastTiming(port);
    /* POP3 this time, so both protocols are shown to report a refused port the same way. */
    expectCode("connect to a closed port", zemPop3Connect(0, "127.0.0.1", "joe", "secret"), ZEM_CONNECT_ERROR);
    printf("connected = %d\n", (int)zemStatistics(0, ZEM_STAT_CONNECTED));
    zemRelease();
}

static void caseSmtpSend(int port)
{
    zemAttach(1);
    fastTiming(port);
    char log[600];
    path(log, sizeof log, "case.log");
    /* A result of zero or less means the log file was not taken, and the case records that as a
       failure. */
    if (zemStringParam(0, ZEM_LOG_FILE, log) <= 0) {
        printf("no log\n");
        ++failures;
    }
    expectCode("connect", zemSmtpConnect(0, "127.0.0.1", "Joe <joe@example.com>", NULL), 0);
    /* The second body line starts with '.', and the scripted server checks on the wire how the
       client sends such a line. */
    expectCode("send", zemSendEmail(0, "Ann <ann@example.org>", NULL, NULL, "Plain", "Hello Ann,\r\n.dot line", NULL),
               0);
    expectCode("close", zemClose(0), 0);
    zemRelease();
    char text[8192];
    /* Read only after zemRelease, once the channel has finished with the log. Anything past 8191
       bytes is cut. */
    const char* t = readFile("case.log", text, sizeof text);
    /* the log holds the commands and the replies */
    printf("log has MAIL FROM = %d\n", strstr(t, "MAIL FROM:<joe@example.com>") != NULL);
    printf("log has 354 = %d\n", strstr(t, "354 go ahead") != NULL);
}

/* the body formats: 1 quoted-printable, 2 HTML with a plain alternative and
 * an inline image, 3 enriched text from a body file, 4 ISO-8859-1 */
static void caseFormat(int port, int format)
{
    char body[600], image[600];
    zemAttach(1);
    fastTiming(port);
    zemIntegerParam(0, ZEM_MESSAGE_FORMAT, format);
    /* Default body for formats 1 and 4's counterpart: non-ASCII bytes plus a line that starts with
       '.'. Formats 2, 3 and 4 replace it below. */
    const char* text = "Caf\xc3\xa9 au lait = 2 \xe2\x82\xac\r\n.a dot line\r\nthe end";
    const char* attachments = NULL;
    if (format == 2) {
        zemStringParam(0, ZEM_ALTERNATE_TEXT, "The plain words.");
        zemIntegerParam(0, ZEM_IMAGE_CONTENT_TYPES, 1);
        /* A tiny image written to the scratch directory and sent as the only attachment; the HTML
           below refers to it by cid. */
        static const char gif[] = "GIF89a\x01\x00\x01\x00\x80\x00\x00\xff\xff\xff\x00\x00\x00;";
        writeBytes("dot.gif", gif, sizeof gif - 1);
        path(image, sizeof image, "dot.gif");
        attachments = image;
        text = "<html><body><p>Hello <img src=\"cid:message-root.1\"></p></body></html>";
    } else if (format == 3) {
        writeFile("body.txt", "<bold>Bold</bold> words\r\nfrom a file\r\n");
        /* A leading '@' makes zemSendEmail take the body from the named file, the same form zem's
           --body-file uses. */
        body[0] = '@';
        path(body + 1, sizeof body - 1, "body.txt");
        text = body;
    } else if (format == 4) {
        /* The literal is split after \xdf because 'e' is a hex digit and would otherwise become
           part of that escape. */
        text = "Gr\xfc\xdf" "e aus K\xf6ln";
    }
    expectCode("connect", zemSmtpConnect(0, "127.0.0.1", "Joe <joe@example.com>", NULL), 0);
    expectCode("send", zemSendEmail(0, "<ann@example.org>", NULL, NULL, "Format", text, attachments), 0);
    /* Printed for the runner to compare; for format 3 it reflects the body file read from disk. */
    printf("body bytes read = %d\n", (int)zemStatistics(0, ZEM_STAT_BODY_READ));
    expectCode("close", zemClose(0), 0);
    zemRelease();
}

static void caseSmtpAuthAttachment(int port)
{
    char a1[600], a2[600], list[1300];
    writeFile("report.txt", "line one\r\nline two\r\n");
    writeFile("data.bin", "\x01\x02\x03 binary \xff");
    path(a1, sizeof a1, "report.txt");
    path(a2, sizeof a2, "data.bin");
    /* Both attachments go in one comma-separated list of full paths. */
    snprintf(list, sizeof list, "%s,%s", a1, a2);
    zemAttach(1);
    fastTiming(port);
    /* EHLO is switched on together with the user name and password, so the session can offer and
       use authentication. */
    zemIntegerParam(0, ZEM_USE_EHLO, 1);
    zemStringParam(0, ZEM_USER_NAME, "joe");
    zemStringParam(0, ZEM_AUTH_PASSWORD, "secret");
    expectCode("connect", zemSmtpConnect(0, "127.0.0.1", "Joe <joe@example.com>", NULL), 0);
    expectCode("send", zemSendEmail(0, "<ann@example.org>", NULL, NULL, "Files", "See the files.", list), 0);
    /* Printed for comparison, not checked here. */
    printf("attachment bytes read = %d\n", (int)zemStatistics(0, ZEM_STAT_ATTACH_READ));
    expectCode("close", zemClose(0), 0);
    zemRelease();
}

/* Same log set-up as the SMTP send case, shared by the POP3 cases and the CRAM-MD5 case. */
static void openLog(void)
{
    char log[600];
    path(log, sizeof log, "case.log");
    if (zemStringParam(0, ZEM_LOG_FILE, log) <= 0) {
        printf("no log\n");
        ++failures;
    }
}

/* Shared by the pop3_retrieve, forward-slashes, hostile-names and corpus cases. It logs in, checks
   that the mailbox holds one 300-byte message, and saves message 1 as fileName, with both the
   message directory and the attachment directory set to dir. */
static void retrieve(int port, const char* fileName, int decode)
{
    char names[2048] = "", text[4096];
    zemAttach(1);
    fastTiming(port);
    openLog();
    /* Passed straight from the DECODE argument for corpus cases; the other callers pass 0. */
    zemIntegerParam(0, ZEM_DECODE_ATTACHMENTS, decode);
    expectCode("login", zemPop3Connect(0, "127.0.0.1", "joe", "secret"), 0);
    expectCode("count", zemGetEmailCount(0), 1);
    expectCode("size", zemGetEmailSize(0, 1), 300);
    expectCode("fetch", zemGetEmailFile(0, 1, fileName, dir, dir), 0);
    printf("attachments = %d\n", (int)zemStatistics(0, ZEM_STAT_ATTACHMENTS));
    zemDebug(0, ZEM_DEBUG_SAVED_FILES, names, (int32_t)sizeof names);
    /* Turns the line breaks of the saved-file list into '|' so the whole list prints on one output
       line. */
    for (char* p = names; *p; ++p)
        if (*p == '\r' || *p == '\n')
            *p = '|';
    printf("saved = %s\n", names);
    expectCode("close", zemClose(0), 0);
    zemRelease();
    /* readFile's "<missing>" is the only result the check relies on, recognised by its leading
       '<'. */
    printf("message file = %s\n", readFile(fileName, text, sizeof text)[0] == '<' ? "missing" : "present");
}

static void casePop3Retrieve(int port)
{
    char text[256];
    retrieve(port, "msg.eml", 0);
    expectText("attachment", readFile("notes.txt", text, sizeof text), "Notes for the meeting.\r\n");
}

/* the directory given with forward slashes, which Windows accepts as well */
static void caseForwardSlashes(int port)
{
    char text[256];
    /* Rewritten before retrieve, because path() and the fetch both read dir. For example,
       "Z:\tmp\w" becomes "Z:/tmp/w". */
    for (char* p = dir; *p; ++p)
        if (*p == '\\')
            *p = '/';
    retrieve(port, "msg.eml", 0);
    expectText("attachment", readFile("notes.txt", text, sizeof text), "Notes for the meeting.\r\n");
}

static void caseHostileNames(int port)
{
    char text[256];
    retrieve(port, "hostile.eml", 0);
    /* nothing lands outside the directory */
    expectText("outside", readFile(".." SEP "evil.txt", text, sizeof text), "<missing>");
}

static void caseCramMd5QuotedPrintable(int port)
{
    zemAttach(1);
    fastTiming(port);
    openLog();
    zemIntegerParam(0, ZEM_USE_EHLO, 1);
    zemIntegerParam(0, ZEM_MESSAGE_FORMAT, 1);
    zemStringParam(0, ZEM_USER_NAME, "tim");
    zemStringParam(0, ZEM_AUTH_PASSWORD, "tanstaaftanstaaf");
    expectCode("connect", zemSmtpConnect(0, "127.0.0.1", "Joe <joe@example.com>", NULL), 0);
    /* 1 is the expected success result here, not 0. */
    expectCode("verify", zemVerifyUser(0, "ann"), 1);
    /* Adds a Cc and a Bcc recipient. The subject literal is split for the same hex-escape reason
       as in caseFormat. */
    expectCode("send", zemSendEmail(0, "<ann@example.org>", "<cc@example.org>", "<bcc@example.org>", "Gr\xfc\xdf" "e",
                                    "Caf\xc3\xa9 = 3 \xe2\x82\xac\r\n"
                                    "A long line that goes on and on past the seventy-six characters a quoted line may hold.",
                                    NULL),
               0);
    expectCode("close", zemClose(0), 0);
    zemRelease();
}

static void caseMailbox(int port)
{
    char buffer[1024] = "";
    zemAttach(1);
    fastTiming(port);
    openLog();
    expectCode("login", zemPop3Connect(0, "127.0.0.1", "joe", "secret"), 0);
    expectCode("count", zemGetEmailCount(0), 2);
    expectCode("size 2", zemGetEmailSize(0, 2), 120);
    /* Message 9 does not exist, so no size is expected. */
    expectCode("size 9", zemGetEmailSize(0, 9), 0);   /* -ERR: no size */
    /* -1 asks for the whole UID listing rather than one message's entry. */
    int32_t n = zemGetEmailUID(0, -1, buffer, (int32_t)sizeof buffer);
    printf("uid list (%d) = %s", (int)n, buffer);
    n = zemGetEmailUID(0, 2, buffer, (int32_t)sizeof buffer);
    printf("uid 2 (%d) = %s\n", (int)n, buffer);
    /* Message 1 with one body line: its headers and the first line. */
    n = zemGetEmailLines(0, 1, 1, buffer, (int32_t)sizeof buffer);
    printf("top (%d) = %s", (int)n, buffer);
    /* 0 is expected here, unlike the 1 that zemVerifyUser gives. */
    expectCode("delete 1", zemDeleteEmail(0, 1), 0);
    expectCode("raw command", zemCommand(0, "NOOP"), 0);
    expectCode("close", zemClose(0), 0);
    zemRelease();
}

static void caseStepByStep(int port)
{
    zemAttach(1);
    fastTiming(port);
    /* In non-blocking mode, a call only starts the operation and returns 0; zemDriver must then be
       called until it returns 0 or a negative code. */
    zemIntegerParam(0, ZEM_BLOCKING_MODE, 0);
    expectCode("start login", zemPop3Connect(0, "127.0.0.1", "joe", "secret"), 0);
    /* every wait inside is bounded by the reply time-out */
    int32_t r;
    /* Loops without sleeping; a positive result means the driver has more work to do. */
    while ((r = zemDriver(0)) > 0)
        ;
    expectCode("driven login", r, 0);
    /* Starting the count returns 0, so the number itself is read from the statistics once the
       driver has finished. */
    expectCode("start count", zemGetEmailCount(0), 0);
    while ((r = zemDriver(0)) > 0)
        ;
    expectCode("driven count", r, 0);
    printf("count = %d\n", (int)zemStatistics(0, ZEM_STAT_MESSAGE_COUNT));
    /* Blocking mode is restored so that zemClose completes in one call. */
    zemIntegerParam(0, ZEM_BLOCKING_MODE, 1);
    expectCode("close", zemClose(0), 0);
    zemRelease();
}

static void caseSilentServer(int port)
{
    zemAttach(1);
    fastTiming(port);
    /* Cuts both reply waits to 300 ms, so the server's silence turns into ZEM_TIMEOUT quickly
       instead of after the 3 s set by fastTiming. */
    zemIntegerParam(0, ZEM_REPLY_TIMEOUT, 300);
    zemIntegerParam(0, ZEM_POP3_REPLY_WAIT, 300);
    expectCode("login to a silent server", zemPop3Connect(0, "127.0.0.1", "joe", "secret"), ZEM_TIMEOUT);
    zemRelease();
}

/* the Date line's zone offset, which the runner compares with the offset
 * of the zone it gave the program in TZ */
static void caseDateHeader(void)
{
    char line[128] = "";
    zemAttach(1);
    /* Needs only an attached channel, not a connection. */
    int32_t n = zemDebug(0, ZEM_DEBUG_DATE_LINE, line, (int32_t)sizeof line);
    zemRelease();
    /* The last space sits before the zone offset, which is the text that gets printed. */
    const char* offset = strrchr(line, ' ');
    /* Only the length range 31 to 44 is checked, because the date itself changes from run to run. */
    printf("date line length ok = %d\n", n > 30 && n < 45);
    printf("starts with Date: = %d\n", strncmp(line, "Date: ", 6) == 0);
    printf("offset = %s\n", offset ? offset + 1 : "<none>");
}

int main(int argc, char** argv)
{
    /* DECODE is optional, so three or four arguments are accepted after the program name. */
    if (argc != 4 && argc != 5) {
        fprintf(stderr, "usage: wire_cases CASE PORT DIRECTORY [DECODE]\n");
        return 2;
    }
    const char* name = argv[1];
    int port = atoi(argv[2]);
    /* Copied with snprintf so an overlong directory is cut to fit dir. */
    snprintf(dir, sizeof dir, "%s", argv[3]);
    /* Unbuffered, so every printed line reaches the runner in order even if the library stops the
       program partway through a case. */
    setvbuf(stdout, NULL, _IONBF, 0);
    /* Format and corpus cases are matched by prefix: "format_3" runs caseFormat with format 3, and
       the corpus cases take their decode setting from the fourth argument, defaulting to 0. */
    if (strcmp(name, "attach_release") == 0)
        caseAttachRelease();
    else if (strcmp(name, "error_texts") == 0)
        caseErrorTexts();
    else if (strcmp(name, "codecs") == 0)
        caseCodecs();
    else if (strcmp(name, "refused") == 0)
        caseRefused(port);
    else if (strcmp(name, "refused_while_waiting") == 0)
        caseRefusedWhileWaiting(port);
    else if (strcmp(name, "smtp_send") == 0)
        caseSmtpSend(port);
    else if (strcmp(name, "smtp_auth_attachments") == 0)
        caseSmtpAuthAttachment(port);
    else if (strcmp(name, "pop3_retrieve") == 0)
        casePop3Retrieve(port);
    else if (strcmp(name, "forward_slashes") == 0)
        caseForwardSlashes(port);
    else if (strcmp(name, "hostile_names") == 0)
        caseHostileNames(port);
    else if (strcmp(name, "step_by_step") == 0)
        caseStepByStep(port);
    else if (strcmp(name, "cram_md5_quoted_printable") == 0)
        caseCramMd5QuotedPrintable(port);
    else if (strcmp(name, "mailbox") == 0)
        caseMailbox(port);
    else if (strncmp(name, "format_", 7) == 0)
        caseFormat(port, atoi(name + 7));
    else if (strncmp(name, "corpus_", 7) == 0)
        /* a received message of tests/corpus: the runner checks the files */
        retrieve(port, "msg.eml", argc == 5 ? atoi(argv[4]) : 0);
    else if (strcmp(name, "date_header") == 0)
        caseDateHeader();
    else if (strcmp(name, "silent_server") == 0)
        caseSilentServer(port);
    else {
        /* An unknown case name is a usage error (2), kept apart from a failed check (1). */
        fprintf(stderr, "no case %s\n", name);
        return 2;
    }
    /* Only the checks made through expectCode, expectText and the file helpers decide the exit
       status; the printed values are the runner's to compare. */
    return failures == 0 ? 0 : 1;
}
