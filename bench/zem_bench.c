/* The library's side of the side-by-side benchmark, on the public interface
 * only. Every mode runs one workload and prints nothing but failures; the
 * caller times the whole process.
 *
 *   zem_bench [--default] smtp-many HOST PORT COUNT BODYFILE
 *       one connection, COUNT messages whose body is the text of BODYFILE
 *   zem_bench [--default] smtp-attach HOST PORT FILE
 *       one connection, one message with FILE attached
 *   zem_bench [--default] pop3-fetch HOST PORT USER PASSWORD DIRECTORY
 *       every message of the mailbox saved into DIRECTORY, attachments decoded
 *
 * Without --default the library is tuned as a speed-minded user would:
 * step interval 0, poll sleep 1 ms, body step delay 0, and the close pause
 * and the login pacing (integer parameters 31 and 32) 0 where the library
 * knows them. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "zem32.h"

#define CLOSE_PAUSE 31u
#define LOGIN_PACING 32u

static int fail(const char *what, int32_t code)
{
    char text[1100];
    zemErrorText(0, code, text, (int32_t)sizeof text);
    fprintf(stderr, "zem_bench: %s failed (%d): %s\n", what, (int)code, text);
    return 1;
}

static void tune(void)
{
    zemIntegerParam(0, ZEM_STEP_INTERVAL, 0);
    zemIntegerParam(0, ZEM_POLL_SLEEP, 1);
    zemIntegerParam(0, ZEM_BODY_STEP_DELAY, 0);
    /* -1: this build of the library has no such parameter */
    if (zemIntegerParam(0, CLOSE_PAUSE, 0) == -1)
        fprintf(stderr, "zem_bench: no close pause parameter in this build\n");
    if (zemIntegerParam(0, LOGIN_PACING, 0) == -1)
        fprintf(stderr, "zem_bench: no login pacing parameter in this build\n");
}

/* the whole file as a NUL-terminated text */
static char *readText(const char *path)
{
    FILE *f = fopen(path, "rb");
    char *text;
    long size;
    if (f == NULL)
        return NULL;
    fseek(f, 0, SEEK_END);
    size = ftell(f);
    fseek(f, 0, SEEK_SET);
    text = malloc((size_t)size + 1);
    if (text != NULL && fread(text, 1, (size_t)size, f) != (size_t)size) {
        free(text);
        text = NULL;
    }
    if (text != NULL)
        text[size] = '\0';
    fclose(f);
    return text;
}

static int smtpMany(const char *host, const char *port, int count, const char *bodyFile)
{
    char subject[64];
    int32_t r;
    int i, failed = 0;
    char *body = readText(bodyFile);
    if (body == NULL) {
        fprintf(stderr, "zem_bench: cannot read %s\n", bodyFile);
        return 1;
    }
    zemIntegerParam(0, ZEM_SMTP_PORT, atoi(port));
    r = zemSmtpConnect(0, host, "Bench Sender <sender@bench.example>", NULL);
    if (r < 0) {
        free(body);
        return fail("connect", r);
    }
    for (i = 0; i < count && !failed; i++) {
        snprintf(subject, sizeof subject, "bench message %d", i + 1);
        r = zemSendEmail(0, "Bench Rcpt <rcpt@bench.example>", NULL, NULL, subject, body, NULL);
        if (r < 0)
            failed = fail("send", r);
    }
    r = zemClose(0);
    if (r < 0 && !failed)
        failed = fail("close", r);
    free(body);
    return failed;
}

static int smtpAttach(const char *host, const char *port, const char *file)
{
    int32_t r;
    int failed = 0;
    zemIntegerParam(0, ZEM_SMTP_PORT, atoi(port));
    r = zemSmtpConnect(0, host, "Bench Sender <sender@bench.example>", NULL);
    if (r < 0)
        return fail("connect", r);
    r = zemSendEmail(0, "Bench Rcpt <rcpt@bench.example>", NULL, NULL, "bench attachment",
                     "The file is attached.", file);
    if (r < 0)
        failed = fail("send", r);
    r = zemClose(0);
    if (r < 0 && !failed)
        failed = fail("close", r);
    return failed;
}

static int pop3Fetch(const char *host, const char *port, const char *user, const char *password,
                     const char *dir)
{
    char name[32];
    int32_t r, count;
    int i, failed = 0;
    zemIntegerParam(0, ZEM_POP3_PORT, atoi(port));
    zemIntegerParam(0, ZEM_DECODE_ATTACHMENTS, 1);
    r = zemPop3Connect(0, host, user, password);
    if (r < 0)
        return fail("login", r);
    count = zemGetEmailCount(0);
    if (count <= 0)
        failed = fail("count", count == 0 ? ZEM_NO_SUCH_MESSAGE : count);
    for (i = 1; i <= count && !failed; i++) {
        snprintf(name, sizeof name, "message-%02d.eml", i);
        r = zemGetEmailFile(0, i, name, dir, dir);
        if (r < 0)
            failed = fail("retrieve", r);
    }
    r = zemClose(0);
    if (r < 0 && !failed)
        failed = fail("close", r);
    return failed;
}

int main(int argc, char **argv)
{
    int tuned = 1, failed;
    if (argc > 1 && strcmp(argv[1], "--default") == 0) {
        tuned = 0;
        argv++;
        argc--;
    }
    if (argc < 2 || zemAttach(1) != 1) {
        fprintf(stderr, "usage: zem_bench [--default] smtp-many|smtp-attach|pop3-fetch ARGS...\n");
        return 2;
    }
    /* generous bounds: a slow run must finish, not time out */
    zemIntegerParam(0, ZEM_REPLY_TIMEOUT, 120000);
    zemIntegerParam(0, ZEM_CONNECT_TIMEOUT, 10000);
    zemIntegerParam(0, ZEM_BODY_TIMEOUT, 120000);
    zemIntegerParam(0, ZEM_POP3_REPLY_WAIT, 120000);
    if (tuned)
        tune();
    if (strcmp(argv[1], "smtp-many") == 0 && argc == 6)
        failed = smtpMany(argv[2], argv[3], atoi(argv[4]), argv[5]);
    else if (strcmp(argv[1], "smtp-attach") == 0 && argc == 5)
        failed = smtpAttach(argv[2], argv[3], argv[4]);
    else if (strcmp(argv[1], "pop3-fetch") == 0 && argc == 7)
        failed = pop3Fetch(argv[2], argv[3], argv[4], argv[5], argv[6]);
    else {
        fprintf(stderr, "zem_bench: unknown mode or wrong arguments\n");
        failed = 2;
    }
    zemRelease();
    return failed;
}
