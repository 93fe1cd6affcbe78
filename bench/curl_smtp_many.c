/* The libcurl peer of the many-messages workload: COUNT messages with the
 * body of BODYFILE on one easy handle, which keeps the SMTP connection open
 * between transfers.
 *
 *   curl_smtp_many HOST PORT COUNT BODYFILE */
#include <curl/curl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Read cursor for one message: bytes points at the next byte to hand to libcurl and left counts
   what remains, so the pair walks through the composed message as the callback is called. */
struct Upload {
    const char *bytes;
    size_t left;
};

/* Read callback that copies at most size*count bytes and advances the cursor; once left reaches 0
   it returns 0, which libcurl takes as the end of the upload. */
static size_t readMessage(char *buffer, size_t size, size_t count, void *arg)
{
    struct Upload *u = arg;
    size_t n = size * count;
    if (n > u->left)
        n = u->left;
    memcpy(buffer, u->bytes, n);
    u->bytes += n;
    u->left -= n;
    return n;
}

int main(int argc, char **argv)
{
    char url[128], *body, *message;
    long size;
    int count, i, failed = 0;
    FILE *f;
    CURL *curl;
    struct curl_slist *rcpt = NULL;
    if (argc != 5) {
        fprintf(stderr, "usage: curl_smtp_many HOST PORT COUNT BODYFILE\n");
        return 2;
    }
    count = atoi(argv[3]);
    f = fopen(argv[4], "rb");
    if (f == NULL)
        return 1;
    fseek(f, 0, SEEK_END);
    size = ftell(f);
    fseek(f, 0, SEEK_SET);
    /* One byte more than the file, for the NUL written below; that NUL is never uploaded, since
       the length given to the callback counts only header and body bytes. */
    body = malloc((size_t)size + 1);
    if (body == NULL || fread(body, 1, (size_t)size, f) != (size_t)size)
        return 1;
    body[size] = '\0';
    fclose(f);
    /* The header block is written with a 512-byte bound, so this buffer holds it plus the whole
       body. */
    message = malloc((size_t)size + 512);
    if (message == NULL)
        return 1;

    curl_global_init(CURL_GLOBAL_DEFAULT);
    curl = curl_easy_init();
    snprintf(url, sizeof url, "smtp://%s:%s/bench.example", argv[1], argv[2]);
    rcpt = curl_slist_append(rcpt, "<rcpt@bench.example>");
    curl_easy_setopt(curl, CURLOPT_URL, url);
    curl_easy_setopt(curl, CURLOPT_MAIL_FROM, "<sender@bench.example>");
    curl_easy_setopt(curl, CURLOPT_MAIL_RCPT, rcpt);
    curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(curl, CURLOPT_READFUNCTION, readMessage);
    for (i = 0; i < count && !failed; i++) {
        struct Upload u;
        CURLcode r;
        /* n is the header length and the body is appended right after it, e.g. a 100-byte header
           and a 2000-byte body give left = 2100. */
        int n = snprintf(message, 512,
                         "From: Bench Sender <sender@bench.example>\r\n"
                         "To: Bench Rcpt <rcpt@bench.example>\r\n"
                         "Subject: bench message %d\r\n"
                         "MIME-Version: 1.0\r\n"
                         "Content-Type: text/plain; charset=us-ascii\r\n\r\n",
                         i + 1);
        memcpy(message + n, body, (size_t)size);
        u.bytes = message;
        u.left = (size_t)n + (size_t)size;
        /* u is a fresh local on each pass, so its address must be set again before every transfer. */
        curl_easy_setopt(curl, CURLOPT_READDATA, &u);
        r = curl_easy_perform(curl);
        if (r != CURLE_OK) {
            fprintf(stderr, "curl_smtp_many: message %d: %s\n", i + 1, curl_easy_strerror(r));
            failed = 1;
        }
    }
    curl_slist_free_all(rcpt);
    curl_easy_cleanup(curl);
    curl_global_cleanup();
    free(body);
    free(message);
    /* 0 when every message went through, 1 after the first failed one, which also stops the loop. */
    return failed;
}
