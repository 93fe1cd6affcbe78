/* A Windows program on ZEM32.dll that connects over TLS, run under Wine
 * against the TLS servers on the Linux side of 127.0.0.1.
 *
 *   tls_client smtp|pop3 PORT starttls|implicit [options]
 *     --ca FILE          trust the certificates of FILE (or a directory)
 *     --name NAME        check NAME against the certificate
 *     --insecure         no certificate checks
 *     --user U --password P, or --token T [--mechanism 1|2]
 *     --expect CODE      the connect's expected result (default 0)
 *     --steps            non-blocking: the connect driven step by step
 *     --send SUBJECT FILE   SMTP: a message with FILE attached
 *     --fetch DIR        POP3: message 1 saved into DIR as msg.eml
 *     --log FILE         the channel's debug log
 *     --timeout MS       connect and reply time-outs (default 10000)
 *
 * Prints the result with its text and the protocol and cipher; exit status
 * 0 when the connect gave the expected code and what followed succeeded. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <windows.h>

#include "zem32.h"

static double milliseconds(void)
{
    LARGE_INTEGER now, frequency;
    QueryPerformanceCounter(&now);
    QueryPerformanceFrequency(&frequency);
    return (double)now.QuadPart * 1000.0 / (double)frequency.QuadPart;
}

/* the connect, driven by zemDriver until it ends */
static int32_t stepByStep(void)
{
    int32_t r = 1;
    int steps = 0, again = 0;
    double longest = 0, start = milliseconds();
    while (r > 0 && milliseconds() - start < 20000) {
        double before = milliseconds();
        r = zemDriver(0);
        double took = milliseconds() - before;
        if (took > longest)
            longest = took;
        if (took > 100)
            printf("a long step: %.1f ms, then %d\n", took, (int)r);
        ++steps;
        if (r == ZEM_CALL_AGAIN)
            ++again;
        Sleep(1);
    }
    printf("steps: %d, call again: %d, longest step: %.1f ms\n", steps, again, longest);
    return r;
}

int main(int argc, char** argv)
{
    if (argc < 4) {
        fprintf(stderr, "usage: tls_client smtp|pop3 PORT starttls|implicit [options]\n");
        return 2;
    }
    int pop3 = strcmp(argv[1], "pop3") == 0;
    int port = atoi(argv[2]);
    int mode = strcmp(argv[3], "implicit") == 0 ? ZEM_TLS_MODE_IMPLICIT : ZEM_TLS_MODE_STARTTLS;
    const char *ca = "", *name = "", *user = "testuser", *password = "", *token = "", *subject = NULL;
    const char *attachment = NULL, *fetchDir = NULL, *log = NULL;
    int insecure = 0, steps = 0, mechanism = 0, timeout = 10000;
    int32_t expect = 0;
    for (int i = 4; i < argc; ++i) {
        const char* a = argv[i];
        int more = argc - i - 1;
        if (strcmp(a, "--ca") == 0 && more >= 1)
            ca = argv[++i];
        else if (strcmp(a, "--name") == 0 && more >= 1)
            name = argv[++i];
        else if (strcmp(a, "--insecure") == 0)
            insecure = 1;
        else if (strcmp(a, "--user") == 0 && more >= 1)
            user = argv[++i];
        else if (strcmp(a, "--password") == 0 && more >= 1)
            password = argv[++i];
        else if (strcmp(a, "--token") == 0 && more >= 1)
            token = argv[++i];
        else if (strcmp(a, "--mechanism") == 0 && more >= 1)
            mechanism = atoi(argv[++i]);
        else if (strcmp(a, "--expect") == 0 && more >= 1)
            expect = atoi(argv[++i]);
        else if (strcmp(a, "--steps") == 0)
            steps = 1;
        else if (strcmp(a, "--send") == 0 && more >= 2) {
            subject = argv[++i];
            attachment = argv[++i];
        } else if (strcmp(a, "--fetch") == 0 && more >= 1)
            fetchDir = argv[++i];
        else if (strcmp(a, "--log") == 0 && more >= 1)
            log = argv[++i];
        else if (strcmp(a, "--timeout") == 0 && more >= 1)
            timeout = atoi(argv[++i]);
        else {
            fprintf(stderr, "unknown option %s\n", a);
            return 2;
        }
    }

    if (zemAttach(1) != 1)
        return 1;
    zemIntegerParam(0, ZEM_REPLY_TIMEOUT, timeout);
    zemIntegerParam(0, ZEM_CONNECT_TIMEOUT, timeout);
    zemIntegerParam(0, ZEM_POP3_REPLY_WAIT, timeout);
    zemIntegerParam(0, ZEM_STEP_INTERVAL, 1);
    zemIntegerParam(0, ZEM_POLL_SLEEP, 20);
    zemIntegerParam(0, ZEM_USE_EHLO, 1);
    zemIntegerParam(0, pop3 ? ZEM_POP3_PORT : ZEM_SMTP_PORT, port);
    zemIntegerParam(0, ZEM_TLS_MODE, mode);
    if (insecure)
        zemIntegerParam(0, ZEM_TLS_VERIFY, 0);
    zemStringParam(0, ZEM_TLS_CA_FILE, ca);
    zemStringParam(0, ZEM_TLS_HOST_NAME, name);
    zemStringParam(0, ZEM_USER_NAME, user);
    zemStringParam(0, ZEM_AUTH_PASSWORD, password);
    if (*token != '\0') {
        zemIntegerParam(0, ZEM_OAUTH_MECHANISM, mechanism);
        zemStringParam(0, ZEM_OAUTH_TOKEN, token);
    }
    if (log != NULL)
        zemStringParam(0, ZEM_LOG_FILE, log);
    if (steps)
        zemIntegerParam(0, ZEM_BLOCKING_CONNECT, 0);

    double started = milliseconds();
    int32_t r = 0;
    /* step by step twice: the first connect of a process also pays for the
       system's set-up of its certificate functions */
    for (int round = 0; round < (steps ? 2 : 1) && r == 0; ++round) {
        if (round > 0)
            zemAbort(0);
        zemIntegerParam(0, ZEM_BLOCKING_MODE, steps ? 0 : 1);
        r = pop3 ? zemPop3Connect(0, "127.0.0.1", user, password)
                 : zemSmtpConnect(0, "127.0.0.1", "Win <testuser@zem.test>", NULL);
        if (steps && r == 0)
            r = stepByStep();
    }
    char text[600] = "", tls[128] = "";
    zemErrorText(0, r, text, (int32_t)sizeof text);
    zemDebug(0, ZEM_DEBUG_TLS, tls, (int32_t)sizeof tls);
    printf("result: %d (%s)\ntls: %s\n", (int)r, text, tls);
    int failed = r != expect;
    if (failed)
        fprintf(stderr, "expected %d, got %d (%s)\n", (int)expect, (int)r, text);
    printf("time: %.0f ms\n", milliseconds() - started);
    if (r == 0 && steps) {
        zemAbort(0);
        zemIntegerParam(0, ZEM_BLOCKING_MODE, 1);
    } else if (r == 0) {
        if (subject != NULL) {
            r = zemSendEmail(0, "<testuser@zem.test>", NULL, NULL, subject, "Over TLS from Windows.", attachment);
            zemErrorText(0, r, text, (int32_t)sizeof text);
            printf("send: %d (%s)\n", (int)r, text);
            failed |= r != 0;
        }
        if (fetchDir != NULL) {
            int32_t n = zemGetEmailCount(0);
            printf("count: %d\n", (int)n);
            if (n >= 1) {
                r = zemGetEmailFile(0, 1, "msg.eml", fetchDir, fetchDir);
                zemErrorText(0, r, text, (int32_t)sizeof text);
                printf("fetch: %d (%s)\nattachments: %d\n", (int)r, text, (int)zemStatistics(0, ZEM_STAT_ATTACHMENTS));
                failed |= r != 0;
            } else {
                failed = 1;
            }
        }
        r = zemClose(0);
        printf("close: %d\n", (int)r);
        failed |= r != 0;
    }
    zemRelease();
    return failed;
}
