/* Logs in to a POP3 server, lists the mailbox and saves its first message
 * into a directory, with its attachments decoded next to it, and prints each
 * step's result and the names of the files saved.
 *
 *   fetch_demo SERVER PORT USER PASSWORD DIRECTORY
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "zem32.h"

static int report(const char *what, int32_t code)
{
    char text[256];
    if (code >= 0) {
        printf("%-12s ok (%d)\n", what, (int)code);
        return 0;
    }
    zemErrorText(0, code, text, (int32_t)sizeof text);
    printf("%-12s failed (%d): %s\n", what, (int)code, text);
    return 1;
}

/* the lines of a text, each indented, without the CR of CR LF */
static void printIndented(const char *text)
{
    while (*text != '\0') {
        size_t n = strcspn(text, "\r\n");
        printf("    %.*s\n", (int)n, text);
        text += n;
        if (*text == '\r')
            ++text;
        if (*text == '\n')
            ++text;
    }
}

int main(int argc, char **argv)
{
    static char listing[8192];
    char names[1100];
    const char *directory;
    const char *fileName = "message1.eml";
    int32_t count, saved;
    int failed;

    if (argc != 6) {
        fprintf(stderr, "usage: %s SERVER PORT USER PASSWORD DIRECTORY\n", argv[0]);
        return 2;
    }
    directory = argv[5];
    if (zemAttach(1) != 1)
        return 1;
    zemIntegerParam(0, ZEM_POP3_PORT, atoi(argv[2]));
    zemIntegerParam(0, ZEM_REPLY_TIMEOUT, 10000);
    zemIntegerParam(0, ZEM_CONNECT_TIMEOUT, 10000);
    zemIntegerParam(0, ZEM_POP3_REPLY_WAIT, 10000);

    failed = report("login", zemPop3Connect(0, argv[1], argv[3], argv[4]));
    if (!failed) {
        count = zemGetEmailCount(0);
        failed = report("count", count);
        if (!failed && count < 1) {
            printf("the mailbox is empty: nothing to fetch\n");
            failed = 1;
        }
    }
    if (!failed) {
        failed = report("uid list", zemGetEmailUID(0, -1, listing, (int32_t)sizeof listing));
        if (!failed)
            printIndented(listing);
    }
    if (!failed) {
        printf("saving message 1 as %s/%s\n", directory, fileName);
        failed = report("fetch", zemGetEmailFile(0, 1, fileName, directory, directory));
    }
    if (!failed) {
        saved = zemStatistics(0, ZEM_STAT_ATTACHMENTS);
        zemDebug(0, ZEM_DEBUG_SAVED_FILES, names, (int32_t)sizeof names);
        printf("attachments  %d saved in %s: %s\n", (int)saved, directory, saved > 0 ? names : "none");
        failed = report("close", zemClose(0));
    }
    zemRelease();
    return failed;
}
