/* A Windows program on ZEM32.dll, run under Wine against the real servers
 * on the Linux side of 127.0.0.1.
 *
 *   stdcall_client send SMTP-PORT USER PASSWORD SUBJECT ATTACHMENT
 *       through the import library (the header's __stdcall prototypes):
 *       SMTP AUTH and a message with the attachment
 *   stdcall_client fetch POP3-PORT USER PASSWORD DIRECTORY
 *       through LoadLibraryA/GetProcAddress with __stdcall pointer types:
 *       POP3 login, count, and message 1 saved into DIRECTORY as msg.eml with
 *       its attachments decoded beside it; prints the saved file names
 *
 * Exit status 0 when every call succeeded. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <windows.h>

#include "zem32.h"

static int check(const char* what, int32_t r, int32_t want)
{
    char text[300];
    if (r == want)
        return 0;
    zemErrorText(0, r, text, (int32_t)sizeof text);
    fprintf(stderr, "%s: %d (%s), expected %d\n", what, (int)r, text, (int)want);
    return 1;
}

static int sendThroughImportLibrary(char** argv)
{
    int failed = 0;
    if (zemAttach(1) != 1)
        return 1;
    zemIntegerParam(0, ZEM_SMTP_PORT, atoi(argv[2]));
    zemIntegerParam(0, ZEM_USE_EHLO, 1);
    zemIntegerParam(0, ZEM_REPLY_TIMEOUT, 10000);
    zemIntegerParam(0, ZEM_CONNECT_TIMEOUT, 10000);
    zemStringParam(0, ZEM_USER_NAME, argv[3]);
    zemStringParam(0, ZEM_AUTH_PASSWORD, argv[4]);
    failed |= check("connect", zemSmtpConnect(0, "127.0.0.1", "Win <win@example.com>", NULL), 0);
    if (!failed)
        failed |= check("send", zemSendEmail(0, "Ann <ann@example.org>", NULL, NULL, argv[5],
                                             "Hello from a 32-bit Windows program.", argv[6]), 0);
    zemClose(0);
    failed |= check("release", zemRelease(), 1);
    printf("sent: %s\n", failed ? "no" : "yes");
    return failed;
}

typedef int32_t(__stdcall* AttachFn)(int32_t);
typedef int32_t(__stdcall* ReleaseFn)(void);
typedef int32_t(__stdcall* IntegerParamFn)(int32_t, uint32_t, int32_t);
typedef int32_t(__stdcall* Pop3ConnectFn)(int32_t, const char*, const char*, const char*);
typedef int32_t(__stdcall* ChannelFn)(int32_t);
typedef int32_t(__stdcall* GetEmailFileFn)(int32_t, int32_t, const char*, const char*, const char*);
typedef int32_t(__stdcall* DebugFn)(int32_t, int32_t, char*, int32_t);
typedef int32_t(__stdcall* StatisticsFn)(int32_t, int32_t);

static FARPROC need(HMODULE dll, const char* name)
{
    FARPROC f = GetProcAddress(dll, name);
    if (f == NULL)
        fprintf(stderr, "GetProcAddress(%s) failed\n", name);
    return f;
}

static int fetchThroughLoadLibrary(char** argv)
{
    HMODULE dll = LoadLibraryA("ZEM32.dll");
    if (dll == NULL) {
        fprintf(stderr, "LoadLibraryA failed: %lu\n", (unsigned long)GetLastError());
        return 1;
    }
    AttachFn attach = (AttachFn)(void*)need(dll, "zemAttach");
    ReleaseFn release = (ReleaseFn)(void*)need(dll, "zemRelease");
    IntegerParamFn integerParam = (IntegerParamFn)(void*)need(dll, "zemIntegerParam");
    Pop3ConnectFn pop3Connect = (Pop3ConnectFn)(void*)need(dll, "zemPop3Connect");
    ChannelFn count = (ChannelFn)(void*)need(dll, "zemGetEmailCount");
    ChannelFn closeChannel = (ChannelFn)(void*)need(dll, "zemClose");
    GetEmailFileFn getFile = (GetEmailFileFn)(void*)need(dll, "zemGetEmailFile");
    DebugFn debug = (DebugFn)(void*)need(dll, "zemDebug");
    StatisticsFn statistics = (StatisticsFn)(void*)need(dll, "zemStatistics");
    /* the decorated names are not exported */
    if (GetProcAddress(dll, "_zemAttach@4") != NULL || GetProcAddress(dll, "zemAttach@4") != NULL) {
        fprintf(stderr, "a decorated name is exported\n");
        return 1;
    }
    if (!attach || !release || !integerParam || !pop3Connect || !count || !closeChannel || !getFile || !debug ||
        !statistics)
        return 1;
    /* the pointer from GetProcAddress is the function the import library calls */
    if ((void*)attach != (void*)zemAttach) {
        fprintf(stderr, "zemAttach differs between the import library and GetProcAddress\n");
        return 1;
    }
    int failed = check("attach", attach(1), 1);
    integerParam(0, ZEM_POP3_PORT, atoi(argv[2]));
    integerParam(0, ZEM_REPLY_TIMEOUT, 10000);
    integerParam(0, ZEM_CONNECT_TIMEOUT, 10000);
    integerParam(0, ZEM_POP3_REPLY_WAIT, 10000);
    failed |= check("login", pop3Connect(0, "127.0.0.1", argv[3], argv[4]), 0);
    int32_t n = failed ? 0 : count(0);
    printf("count: %d\n", (int)n);
    if (n >= 1) {
        failed |= check("fetch", getFile(0, 1, "msg.eml", argv[5], argv[5]), 0);
        char names[1024] = "";
        debug(0, ZEM_DEBUG_SAVED_FILES, names, (int32_t)sizeof names);
        printf("attachments: %d\nsaved: %s\n", (int)statistics(0, ZEM_STAT_ATTACHMENTS), names);
    } else {
        failed = 1;
    }
    closeChannel(0);
    failed |= check("release", release(), 1);
    FreeLibrary(dll);
    return failed;
}

int main(int argc, char** argv)
{
    if (argc == 7 && strcmp(argv[1], "send") == 0)
        return sendThroughImportLibrary(argv);
    if (argc == 6 && strcmp(argv[1], "fetch") == 0)
        return fetchThroughLoadLibrary(argv);
    fprintf(stderr, "usage: stdcall_client send SMTP-PORT USER PASSWORD SUBJECT ATTACHMENT\n"
                    "       stdcall_client fetch POP3-PORT USER PASSWORD DIRECTORY\n");
    return 2;
}
