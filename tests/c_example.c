/* A plain C99 program using the library through its public header. */
#include <stdio.h>
#include <string.h>

#include "zem32.h"

/* Calls zemAttach(2), then checks the library's C entry points one after another: the text of
   ZEM_WRITE_ERROR, setting ZEM_SMTP_PORT on channel 1, a base64 round trip ("abc" becomes the 6
   bytes "YWJj\r\n" and decodes back to 3), an address format check, and release. After release,
   zemErrorText must return ZEM_NOT_ATTACHED. Each failed check exits with its own code from 1 to
   8, and success prints a line and returns 0. */
int main(void)
{
    char text[128];
    char encoded[16];
    char decoded[16];
    int32_t n;

    if (zemAttach(2) != 1)
        return 1;
    n = zemErrorText(0, ZEM_WRITE_ERROR, text, (int32_t)sizeof text);
    if (n != 19 || strcmp(text, "Socket write error.") != 0)
        return 2;
    if (zemIntegerParam(1, ZEM_SMTP_PORT, 2525) != 1)
        return 3;
    n = zemEncodeBuffer("abc", encoded, 3);
    if (n != 6 || memcmp(encoded, "YWJj\r\n", 6) != 0)
        return 4;
    n = zemDecodeBuffer(encoded, decoded, n);
    if (n != 3 || memcmp(decoded, "abc", 3) != 0)
        return 5;
    if (zemVerifyFormat("Joe <joe@example.com>") != 1)
        return 6;
    if (zemRelease() != 1)
        return 7;
    if (zemErrorText(0, ZEM_WRITE_ERROR, text, (int32_t)sizeof text) != ZEM_NOT_ATTACHED)
        return 8;
    printf("c example ok\n");
    return 0;
}
