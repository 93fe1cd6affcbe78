/* Codec and parser figures of the library, on the public interface only.
 *
 *   zem_codec base64 MEGABYTES REPEATS
 *       zemEncodeBuffer and zemDecodeBuffer on MEGABYTES of random bytes in
 *       memory; prints the median of REPEATS (at most 64) runs of each in MB/s (of the
 *       unencoded size) and checks the round trip
 *   zem_codec retrieve qp|text|base64 MEGABYTES REPEATS DIRECTORY
 *       serves one message from a POP3 server on 127.0.0.1 inside this
 *       program (a thread that answers from memory) and retrieves it with
 *       zemGetEmailFile into DIRECTORY: "qp" holds a quoted-printable
 *       attachment, "text" a plain text part that the parser copies into
 *       the message file, "base64" a base64 attachment, each of MEGABYTES
 *       on the wire. Prints the median of REPEATS in MB/s of message bytes
 *       and checks what was saved.
 *
 * The library is tuned as in zem_bench (step interval 0, poll sleep 1 ms,
 * close pause and login pacing 0 where known). */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "zem32.h"

/* Seconds from the monotonic clock as a double, so differences between two calls are unaffected by
   changes of the wall clock. */
static double now(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

/* Comparator for qsort that yields -1, 0 or 1 by comparing, since a difference of doubles cast to
   int would turn gaps under 1 into 0. */
static int compareDoubles(const void *a, const void *b)
{
    double x = *(const double *)a, y = *(const double *)b;
    return x < y ? -1 : x > y;
}

/* the median of n times (sorts them) */
static double median(double *times, int n)
{
    /* Sorted in place, the middle is picked: for n = 5 the third smallest, for n = 4 the mean of
       the second and third; n must be at least 1. */
    qsort(times, (size_t)n, sizeof times[0], compareDoubles);
    return n % 2 ? times[n / 2] : (times[n / 2 - 1] + times[n / 2]) / 2;
}

/* Fixed starting state of the xorshift generator, so every run builds the same random data and
   messages. */
static uint64_t seed = 0x9E3779B97F4A7C15ull;
/* One xorshift step on the shared 64-bit state; the result is bits 16 to 47 of the new state. */
static uint32_t next(void)
{
    seed ^= seed << 13;
    seed ^= seed >> 7;
    seed ^= seed << 17;
    return (uint32_t)(seed >> 16);
}

/* ---------------------------------------------------------------- base64 */

static int base64Bench(long megabytes, int repeats)
{
    /* Megabytes are 10^6 bytes here, e.g. 3 gives 3000000; the count must fit the int32_t the
       library's length arguments take. */
    int32_t length = (int32_t)(megabytes * 1000000L);
    /* 4 characters per 3 bytes, CR LF per 76 characters */
    size_t encodedCapacity = (size_t)length / 57 * 78 + 100;
    char *source = malloc((size_t)length);
    /* With length 1000000 the capacity is 17543 * 78 + 100 = 1368454; the spare 100 bytes take the
       last 49 bytes, which encode to 68 characters plus CR LF. */
    char *encoded = malloc(encodedCapacity);
    /* The decoder needs the decoded size plus 1, per its declaration; 16 spare bytes cover that. */
    char *decoded = malloc((size_t)length + 16);
    double encodeTimes[64], decodeTimes[64];
    int32_t encodedLength = 0, decodedLength = 0;
    int i;
    if (source == NULL || encoded == NULL || decoded == NULL)
        return 1;
    /* The same seeded bytes on every run keep figures comparable between runs. */
    for (i = 0; i < length; i++)
        source[i] = (char)next();
    /* Each repeat encodes and then decodes, timing the two calls apart; repeats is at most 64, the
       size of both arrays, as validRepeats ensures. */
    for (i = 0; i < repeats; i++) {
        double t0 = now(), t1, t2;
        encodedLength = zemEncodeBuffer(source, encoded, length);
        t1 = now();
        decodedLength = zemDecodeBuffer(encoded, decoded, encodedLength);
        t2 = now();
        encodeTimes[i] = t1 - t0;
        decodeTimes[i] = t2 - t1;
    }
    /* Only the output of the last repeat is compared with the source. */
    if (decodedLength != length || memcmp(source, decoded, (size_t)length) != 0) {
        fprintf(stderr, "zem_codec: base64 round trip differs (%d of %d bytes)\n", (int)decodedLength,
                (int)length);
        return 1;
    }
    /* Rate by the unencoded size: 10000000 bytes with a median of 0.05 s print 200.0. */
    printf("base64_encode_MBps %.1f\n", length / median(encodeTimes, repeats) / 1e6);
    printf("base64_decode_MBps %.1f\n", length / median(decodeTimes, repeats) / 1e6);
    free(source);
    free(encoded);
    free(decoded);
    return 0;
}

/* ---------------------------------------------------------------- messages */

struct Text {
    /* bytes is heap memory grown by put; a zero-initialised Text is empty and usable, since
       realloc of NULL allocates. */
    char *bytes;
    size_t length, capacity;
};

/* Growth doubles the needed size: from empty, putting 10 bytes gives capacity 20. Running out of
   memory ends the program with status 1 instead of returning. */
static void put(struct Text *t, const char *bytes, size_t n)
{
    if (t->length + n > t->capacity) {
        t->capacity = (t->length + n) * 2;
        t->bytes = realloc(t->bytes, t->capacity);
        if (t->bytes == NULL) {
            fprintf(stderr, "zem_codec: out of memory\n");
            exit(1);
        }
    }
    memcpy(t->bytes + t->length, bytes, n);
    t->length += n;
}

static void puts0(struct Text *t, const char *s) { put(t, s, strlen(s)); }

/* Plain words mixed with two-byte UTF-8 letters, a tab, '=' and '%', so quoted-printable has bytes
   to escape; no word begins with '.'. */
static const char words[][10] = {"mail", "line", "part", "header", "body", "the", "of", "and",
                                 "caf\xc3\xa9", "na\xc3\xafve", "x=y", "tab\there", "100%"};

/* a line of words, about width bytes, never starting with '.' */
static void wordLine(struct Text *t, size_t width)
{
    size_t start = t->length;
    /* Words are added until the line reaches width, so it can overrun by a space and one word of
       up to 8 bytes; single spaces join them, so a line never starts or ends with one. */
    while (t->length - start < width) {
        const char *w = words[next() % (sizeof words / sizeof words[0])];
        if (t->length > start)
            put(t, " ", 1);
        puts0(t, w);
    }
}

/* quoted-printable with soft breaks at 76 characters; CR LF hard breaks */
static void quotedPrintable(struct Text *out, const struct Text *in)
{
    static const char hex[] = "0123456789ABCDEF";
    size_t i, column = 0;
    for (i = 0; i < in->length; i++) {
        unsigned char c = (unsigned char)in->bytes[i];
        char code[3];
        size_t n;
        /* A CR LF pair in the input is a hard break: copied as is, and the column restarts at 0. */
        if (c == '\r' && i + 1 < in->length && in->bytes[i + 1] == '\n') {
            put(out, "\r\n", 2);
            column = 0;
            i++;
            continue;
        }
        /* Printable ASCII other than '=' goes literally, and so does a space unless it is the last
           byte or stands before a CR, so that no encoded line ends in a space. */
        if ((c >= 33 && c <= 126 && c != '=') ||
            (c == ' ' && i + 1 < in->length && in->bytes[i + 1] != '\r')) {
            code[0] = (char)c;
            n = 1;
        } else {
            /* Every other byte becomes '=' and two uppercase hex digits, e.g. the tab byte becomes
               =09. */
            code[0] = '=';
            code[1] = hex[c >> 4];
            code[2] = hex[c & 15];
            n = 3;
        }
        /* A soft break comes before any code that would pass column 75, so a line with its '='
           stays within 76 characters and an =XX code is never split: at column 74 a 3-character
           code moves to the next line. */
        if (column + n > 75) {
            put(out, "=\r\n", 3);
            column = 0;
        }
        put(out, code, n);
        column += n;
    }
}

/* the message on the wire (dot-stuffing not needed: no line starts with '.'),
 * and what the saved attachment or message must hold */
static void buildMessage(const char *kind, long megabytes, struct Text *message, struct Text *expected)
{
    size_t target = (size_t)megabytes * 1000000u;
    puts0(message, "From: Bench <bench@bench.example>\r\nTo: Rcpt <rcpt@bench.example>\r\n"
                   "Subject: codec bench\r\nMIME-Version: 1.0\r\n"
                   "Content-Type: multipart/mixed; boundary=\"BENCH-BOUNDARY\"\r\n\r\n"
                   "--BENCH-BOUNDARY\r\nContent-Type: text/plain\r\n\r\nA short note.\r\n\r\n");
    /* The text kind needs no encoding: each generated line goes into expected and, unchanged, into
       the message, until the message holds at least target bytes. */
    if (strcmp(kind, "text") == 0) {
        puts0(message, "--BENCH-BOUNDARY\r\nContent-Type: text/plain\r\nContent-Transfer-Encoding: 7bit\r\n\r\n");
        while (message->length < target) {
            size_t start = expected->length;
            wordLine(expected, 70);
            put(expected, "\r\n", 2);
            put(message, expected->bytes + start, expected->length - start);
        }
    } else if (strcmp(kind, "qp") == 0) {
        struct Text plain = {0};
        /* The plain text stops at three quarters of target, since quoted-printable enlarges it;
           lines are asked for 50 to 149 bytes. */
        while (plain.length < target * 3 / 4) {
            wordLine(&plain, 50 + next() % 100);
            put(&plain, "\r\n", 2);
        }
        puts0(message, "--BENCH-BOUNDARY\r\nContent-Type: text/plain; name=\"qp.txt\"\r\n"
                       "Content-Transfer-Encoding: quoted-printable\r\n"
                       "Content-Disposition: attachment; filename=\"qp.txt\"\r\n\r\n");
        quotedPrintable(message, &plain);
        /* expected holds the unencoded text, which the decoded attachment file must match. */
        put(expected, plain.bytes, plain.length);
        free(plain.bytes);
    } else {
        static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        puts0(message, "--BENCH-BOUNDARY\r\nContent-Type: application/octet-stream; name=\"b64.bin\"\r\n"
                       "Content-Transfer-Encoding: base64\r\n"
                       "Content-Disposition: attachment; filename=\"b64.bin\"\r\n\r\n");
        /* Each base64 line encodes 57 fresh random bytes into 76 characters plus CR LF, filling
           the 78-byte line exactly; as 57 is a multiple of 3, no '=' padding is ever needed. */
        while (message->length < target) {
            unsigned char group[57];
            char line[78];
            int g, k = 0;
            for (g = 0; g < 57; g++)
                group[g] = (unsigned char)next();
            put(expected, (const char *)group, 57);
            for (g = 0; g < 57; g += 3) {
                /* Three bytes form a 24-bit value, split into four 6-bit indexes into the
                   alphabet. */
                uint32_t v = (uint32_t)group[g] << 16 | (uint32_t)group[g + 1] << 8 | group[g + 2];
                line[k++] = alphabet[v >> 18];
                line[k++] = alphabet[(v >> 12) & 63];
                line[k++] = alphabet[(v >> 6) & 63];
                line[k++] = alphabet[v & 63];
            }
            line[k++] = '\r';
            line[k++] = '\n';
            put(message, line, (size_t)k);
        }
    }
    puts0(message, "\r\n--BENCH-BOUNDARY--\r\n");
}

/* ---------------------------------------------------------------- server */

struct Server {
    /* Loopback socket that serve accepts its one session from. */
    int listener;
    /* The port the kernel chose, read back by startServer. */
    int port;
    /* Shared with the serving thread and not owned by it; it must outlive the thread. */
    const struct Text *message;
};

/* Loops because send may take fewer bytes than asked; MSG_NOSIGNAL turns a closed peer into an
   error return instead of SIGPIPE. 0 when all is sent, -1 on error. */
static int sendAll(int fd, const char *bytes, size_t n)
{
    while (n > 0) {
        ssize_t w = send(fd, bytes, n, MSG_NOSIGNAL);
        if (w <= 0)
            return -1;
        bytes += w;
        n -= (size_t)w;
    }
    return 0;
}

/* answers one session: +OK to everything, the message to RETR, ends at QUIT */
static void *serve(void *arg)
{
    struct Server *s = arg;
    char line[512], reply[128];
    size_t used = 0;
    /* Exactly one connection is accepted, so each serve thread handles one session and ends. */
    int fd = accept(s->listener, NULL, NULL);
    if (fd < 0)
        return NULL;
    sendAll(fd, "+OK bench ready\r\n", 17);
    for (;;) {
        char *end;
        /* Reads after any partial line already held, keeping one byte for the NUL that strstr
           needs. */
        ssize_t r = recv(fd, line + used, sizeof line - 1 - used, 0);
        if (r <= 0)
            break;
        used += (size_t)r;
        line[used] = '\0';
        while ((end = strstr(line, "\r\n")) != NULL) {
            *end = '\0';
            /* Commands match by their first four characters; USER, PASS and any others get a bare
               +OK. RETR sends the message as stored, ended by the dot line. */
            if (strncmp(line, "RETR", 4) == 0) {
                sendAll(fd, "+OK message follows\r\n", 21);
                sendAll(fd, s->message->bytes, s->message->length);
                sendAll(fd, ".\r\n", 3);
            } else if (strncmp(line, "STAT", 4) == 0 || strncmp(line, "LIST", 4) == 0) {
                /* STAT and LIST share one reply: one message of the built length. */
                snprintf(reply, sizeof reply, "+OK 1 %lu\r\n", (unsigned long)s->message->length);
                sendAll(fd, reply, strlen(reply));
            } else if (strncmp(line, "QUIT", 4) == 0) {
                sendAll(fd, "+OK bye\r\n", 9);
                close(fd);
                return NULL;
            } else {
                sendAll(fd, "+OK\r\n", 5);
            }
            /* Drops the handled line and its CR LF and moves the rest, NUL included, to the front:
               "RETR 1\r\nQU" with used 10 leaves "QU" and used 2. */
            used -= (size_t)(end + 2 - line);
            memmove(line, end + 2, used + 1);
        }
        /* A full buffer with no CR LF is discarded, so recv always has room. */
        if (used == sizeof line - 1)
            used = 0;
    }
    close(fd);
    return NULL;
}

static int startServer(struct Server *s)
{
    struct sockaddr_in a;
    socklen_t size = sizeof a;
    int one = 1;
    s->listener = socket(AF_INET, SOCK_STREAM, 0);
    if (s->listener < 0)
        return -1;
    setsockopt(s->listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    if (bind(s->listener, (struct sockaddr *)&a, sizeof a) != 0 || listen(s->listener, 4) != 0 ||
        getsockname(s->listener, (struct sockaddr *)&a, &size) != 0)
        return -1;
    s->port = ntohs(a.sin_port);
    return 0;
}

/* the whole file, or NULL */
static char *readFile(const char *path, size_t *length)
{
    /* Binary mode keeps CR bytes, which dropCR removes later where wanted. */
    FILE *f = fopen(path, "rb");
    char *bytes;
    long size;
    if (f == NULL)
        return NULL;
    fseek(f, 0, SEEK_END);
    size = ftell(f);
    fseek(f, 0, SEEK_SET);
    bytes = malloc((size_t)size + 1);
    if (bytes != NULL && fread(bytes, 1, (size_t)size, f) != (size_t)size) {
        free(bytes);
        bytes = NULL;
    }
    fclose(f);
    *length = (size_t)size;
    return bytes;
}

/* a copy without CR, so that line ends compare alike */
static size_t dropCR(char *bytes, size_t n)
{
    /* Compacts in place and returns the new length, removing every CR, not only those before LF:
       "a\r\nb" of 4 bytes becomes "a\nb", 3. */
    size_t i, k = 0;
    for (i = 0; i < n; i++)
        if (bytes[i] != '\r')
            bytes[k++] = bytes[i];
    return k;
}

static int checkSaved(const char *kind, const char *dir, struct Text *expected)
{
    char path[300];
    size_t length, k;
    char *saved;
    int ok;
    /* The paths follow the names buildMessage uses: the whole message file for text, the
       attachment's filename for qp and base64. */
    if (strcmp(kind, "text") == 0)
        snprintf(path, sizeof path, "%s/message.eml", dir);
    else
        snprintf(path, sizeof path, "%s/%s", dir, strcmp(kind, "qp") == 0 ? "qp.txt" : "b64.bin");
    saved = readFile(path, &length);
    if (saved == NULL) {
        fprintf(stderr, "zem_codec: %s was not saved\n", path);
        return 1;
    }
    /* Base64 data is binary and must match byte for byte; the text kinds compare after CR removal
       and trimming of trailing line ends. */
    if (strcmp(kind, "base64") == 0) {
        ok = length == expected->length && memcmp(saved, expected->bytes, length) == 0;
    } else {
        /* A copy, so dropCR leaves expected intact for later repeats. */
        struct Text want = {0};
        put(&want, expected->bytes, expected->length);
        want.length = dropCR(want.bytes, want.length);
        k = dropCR(saved, length);
        /* the line end before the closing delimiter may or may not be kept */
        while (k > 0 && saved[k - 1] == '\n')
            k--;
        while (want.length > 0 && want.bytes[want.length - 1] == '\n')
            want.length--;
        /* the message file holds the headers and the note too */
        if (strcmp(kind, "text") == 0)
            ok = k >= want.length && memmem(saved, k, want.bytes, want.length) != NULL;
        else
            ok = k == want.length && memcmp(saved, want.bytes, k) == 0;
        /* With ZEM_CODEC_KEEP set, a mismatch leaves the wanted text in a file under /tmp, for
           comparison with the saved one. */
        if (!ok && getenv("ZEM_CODEC_KEEP") != NULL) {
            FILE *f = fopen("/tmp/zem_codec_expected", "wb");
            fwrite(want.bytes, 1, want.length, f);
            fclose(f);
        }
        free(want.bytes);
    }
    free(saved);
    if (!ok)
        fprintf(stderr, "zem_codec: %s does not hold what was sent\n", path);
    return ok ? 0 : 1;
}

/* a file of an earlier repeat must not stand in for this one's */
static void removeSaved(const char *dir)
{
    /* Every name any kind produces is removed whatever the kind; remove failing on a missing file
       is ignored. */
    static const char *const names[] = {"message.eml", "qp.txt", "b64.bin"};
    char path[300];
    size_t i;
    for (i = 0; i < sizeof names / sizeof names[0]; i++) {
        snprintf(path, sizeof path, "%s/%s", dir, names[i]);
        remove(path);
    }
}

/* The message is built once; each repeat starts its own listener and serve thread, logs in, times
   the retrieval, closes, joins and checks the saved file, stopping at the first failure. */
static int retrieveBench(const char *kind, long megabytes, int repeats, const char *dir)
{
    struct Text message = {0}, expected = {0};
    double times[64];
    int i, failed = 0;
    buildMessage(kind, megabytes, &message, &expected);
    for (i = 0; i < repeats && !failed; i++) {
        struct Server s;
        pthread_t thread;
        int32_t r;
        double t0, t1;
        s.message = &message;
        removeSaved(dir);
        if (startServer(&s) != 0 || pthread_create(&thread, NULL, serve, &s) != 0) {
            fprintf(stderr, "zem_codec: no loopback server\n");
            return 1;
        }
        /* The library connects to the port the kernel gave this repeat's listener. */
        zemIntegerParam(0, ZEM_POP3_PORT, s.port);
        r = zemPop3Connect(0, "127.0.0.1", "bench", "bench");
        if (r >= 0) {
            /* Only the retrieval is timed; connecting, login and closing are not. */
            t0 = now();
            r = zemGetEmailFile(0, 1, "message.eml", dir, dir);
            t1 = now();
            times[i] = t1 - t0;
        }
        if (r < 0) {
            char text[1100];
            zemErrorText(0, r, text, (int32_t)sizeof text);
            fprintf(stderr, "zem_codec: retrieval failed (%d): %s\n", (int)r, text);
            failed = 1;
        }
        /* zemClose comes before the join, since its QUIT is what makes serve return. */
        zemClose(0);
        pthread_join(thread, NULL);
        /* The listener closes only after the thread is done with accept. */
        close(s.listener);
        if (!failed)
            failed = checkSaved(kind, dir, &expected);
    }
    if (!failed)
        printf("retrieve_%s_MBps %.1f\n", kind, message.length / median(times, repeats) / 1e6);
    free(message.bytes);
    free(expected.bytes);
    return failed;
}

/* the times of every run are kept: at most 64 runs */
static int validRepeats(const char *text)
{
    /* atoi gives 0 for a non-number, which fails the lower bound. */
    int n = atoi(text);
    return n >= 1 && n <= 64;
}

int main(int argc, char **argv)
{
    int failed;
    /* A single channel is created, and every call here uses channel 0. */
    if (argc < 2 || zemAttach(1) != 1) {
        fprintf(stderr, "usage: zem_codec base64 MB REPEATS | retrieve qp|text|base64 MB REPEATS DIR\n");
        return 2;
    }
    zemIntegerParam(0, ZEM_STEP_INTERVAL, 0);
    zemIntegerParam(0, ZEM_POLL_SLEEP, 1);
    zemIntegerParam(0, ZEM_BODY_STEP_DELAY, 0);
    /* The result is ignored: a build without the parameter answers -1 and nothing else changes. */
    zemIntegerParam(0, 31u, 0); /* close pause, where known */
    zemIntegerParam(0, 32u, 0); /* login pacing, where known */
    zemIntegerParam(0, ZEM_REPLY_TIMEOUT, 60000);
    zemIntegerParam(0, ZEM_POP3_REPLY_WAIT, 60000);
    zemIntegerParam(0, ZEM_CONNECT_TIMEOUT, 10000);
    /* The qp and base64 kinds depend on it: checkSaved looks for the decoded attachment files. */
    zemIntegerParam(0, ZEM_DECODE_ATTACHMENTS, 1);
    if (strcmp(argv[1], "base64") == 0 && argc == 4 && validRepeats(argv[3]))
        failed = base64Bench(atol(argv[2]), atoi(argv[3]));
    else if (strcmp(argv[1], "retrieve") == 0 && argc == 6 && validRepeats(argv[4]))
        failed = retrieveBench(argv[2], atol(argv[3]), atoi(argv[4]), argv[5]);
    else {
        fprintf(stderr, "zem_codec: unknown mode or wrong arguments\n");
        failed = 2;
    }
    zemRelease();
    /* 0 on success, 1 after a failure, 2 for an unknown mode or wrong arguments. */
    return failed;
}
