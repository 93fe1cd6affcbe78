/* Sends one message with an attachment through an SMTP server, with
 * authentication, and prints each step's result.
 *
 *   send_demo SERVER PORT USER PASSWORD FROM TO ATTACHMENT
 */
#include <stdio.h>
#include <stdlib.h>

#include "zem32.h"

/* Turns a result into 0 for any non-negative value or 1 for a negative code, whose text comes from
   zemErrorText cut to fit 256 bytes. */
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

int main(int argc, char **argv)
{
    /* Seven arguments plus the program name. */
    if (argc != 8) {
        fprintf(stderr, "usage: %s SERVER PORT USER PASSWORD FROM TO ATTACHMENT\n", argv[0]);
        return 2;
    }
    if (zemAttach(1) != 1)
        return 1;
    zemIntegerParam(0, ZEM_SMTP_PORT, atoi(argv[2]));
    zemIntegerParam(0, ZEM_REPLY_TIMEOUT, 10000);
    zemIntegerParam(0, ZEM_CONNECT_TIMEOUT, 10000);
    /* The library authenticates only after EHLO, so this makes the user name and password set next
       take effect. */
    zemIntegerParam(0, ZEM_USE_EHLO, 1);
    zemStringParam(0, ZEM_USER_NAME, argv[3]);
    zemStringParam(0, ZEM_AUTH_PASSWORD, argv[4]);
    zemIntegerParam(0, ZEM_MESSAGE_FORMAT, 1);

    /* Each later step runs only if the earlier ones succeeded; zemRelease runs in every case, and
       the exit status is 1 after any failure, 2 for wrong usage. */
    int failed = report("connect", zemSmtpConnect(0, argv[1], argv[5], NULL));
    if (!failed)
        failed = report("send", zemSendEmail(0, argv[6], NULL, NULL, "Greetings from the demo",
                                             "Hello,\r\n\r\nthis message was composed and sent by the library,\r\n"
                                             "with one file attached.\r\n",
                                             argv[7]));
    if (!failed) {
        failed = report("close", zemClose(0));
    }
    zemRelease();
    return failed;
}
