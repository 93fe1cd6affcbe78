// The speed of the MIME parser: a mailbox of the given size (50 MB by
// default) is built in memory, with messages shaped like real mail (a text
// part, a quoted-printable HTML part, base64 attachments in 76-character
// lines), and pushed through the parser line by line as the retrieval does.
// The parts are written to files in a temporary directory. Prints the
// megabytes per second; it measures, it does not judge. With "qp" the
// attachments are quoted-printable text instead of base64.
//
//   mime_speed [megabytes] [qp]
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "decode/mime_parser.h"
#include "frame/channel.h"
#include "frame/text.h"
#include "platform/platform.h"
#include "zem32.h"

namespace {

std::string base64Lines(size_t bytes, unsigned seed)
{
    static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve(bytes * 4 / 3 + bytes / 57 * 2 + 8);
    size_t column = 0;
    for (size_t i = 0; i < bytes; i += 3) {
        for (int k = 0; k < 4; ++k) {
            seed = seed * 1103515245u + 12345u;
            out += alphabet[(seed >> 16) & 63];
        }
        column += 4;
        if (column == 76) {
            out += "\r\n";
            column = 0;
        }
    }
    return out + "\r\n";
}

// text of about the given size as quoted-printable lines, as mail text
// mostly is: plain words, an escaped '=' or 8-bit letter every few words,
// soft breaks at 76 characters
std::string quotedPrintableLines(size_t bytes, unsigned seed)
{
    static const char* words[] = {"caf=C3=A9 ", "a=3Db ",   "the ",     "message ", "reached ", "everyone ",
                                  "in ",        "time, ",   "and ",     "nobody ",  "lost ",    "a byte. "};
    std::string out;
    out.reserve(bytes + bytes / 20);
    size_t column = 0;
    size_t made = 0;
    while (made < bytes) {
        seed = seed * 1103515245u + 12345u;
        const char* w = words[(seed >> 16) % 12];
        size_t n = strlen(w);
        if (column + n > 75) {
            out += "=\r\n";
            column = 0;
        }
        out += w;
        column += n;
        made += n;
    }
    return out + "\r\n";
}

bool quotedPrintable = false;

std::string message(int n)
{
    std::string m = "From: Sender " + std::to_string(n) + " <s@example.com>\r\nTo: r@example.com\r\n"
                     "Subject: =?utf-8?q?Bericht_=C3=BCber?= " + std::to_string(n) + "\r\n"
                     "Date: Mon, 3 Jun 2024 10:00:00 +0000\r\nMessage-ID: <" + std::to_string(n) + "@example.com>\r\n"
                     "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"outer\"\r\n\r\n"
                     "--outer\r\nContent-Type: multipart/alternative; boundary=\"inner\"\r\n\r\n"
                     "--inner\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n";
    for (int i = 0; i < 40; ++i)
        m += "A line of the text part, as people write them in their mail every day.\r\n";
    m += "--inner\r\nContent-Type: text/html; charset=utf-8\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n";
    for (int i = 0; i < 40; ++i)
        m += "<p style=3D\"margin:0\">A line of the HTML part with caf=C3=A9 and a soft =\r\nbreak.</p>\r\n";
    m += "--inner--\r\n";
    for (int a = 0; a < 2; ++a) {
        m += "--outer\r\nContent-Type: application/pdf; name=\"file" + std::to_string(a) +
             ".pdf\"\r\nContent-Disposition: attachment; filename=\"file" + std::to_string(a) +
             ".pdf\"\r\nContent-Transfer-Encoding: " + (quotedPrintable ? "quoted-printable" : "base64") +
             "\r\n\r\n";
        size_t size = 300000 + 1000 * static_cast<size_t>(n % 7);
        unsigned seed = static_cast<unsigned>(n * 2 + a);
        m += quotedPrintable ? quotedPrintableLines(size, seed) : base64Lines(size, seed);
    }
    return m + "--outer--\r\n";
}

} // namespace

int main(int argc, char** argv)
{
    double megabytes = argc > 1 ? atof(argv[1]) : 50.0;
    quotedPrintable = argc > 2 && strcmp(argv[2], "qp") == 0;
    size_t target = static_cast<size_t>(megabytes * 1024 * 1024);
    std::vector<std::string> mailbox;
    size_t total = 0;
    for (int n = 0; total < target; ++n) {
        mailbox.push_back(message(n));
        total += mailbox.back().size();
    }
    // a memory file system where there is one: the files are not what is measured
    struct stat st {};
    std::string base = stat("/dev/shm", &st) == 0 && access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    std::string pattern = base + "/zem-speed.XXXXXX";
    std::vector<char> dirName(pattern.begin(), pattern.end());
    dirName.push_back('\0');
    if (mkdtemp(dirName.data()) == nullptr)
        return 1;
    std::string dir = dirName.data();
    if (zemAttach(1) != 1)
        return 1;
    zem::ChannelContext* ctx = zem::channelFor(0);
    zem::setField(ctx->retrieval.attachDirectory, dir.c_str());
    std::string mailPath = dir + "/msg.eml";
    zem::setField(ctx->retrieval.mailFilePath, mailPath.c_str());

    auto started = std::chrono::steady_clock::now();
    for (const std::string& m : mailbox) {
        ctx->retrieval.messageFileHandle = zem::plat::fileCreate(ctx->retrieval.mailFilePath);
        zem::startMimeParser(ctx);
        ctx->retrieval.attachmentsSaved = 0;
        // line by line, as the retrieval hands the parser its pieces
        size_t at = 0;
        while (at < m.size()) {
            size_t end = m.find('\n', at);
            end = end == std::string::npos ? m.size() : end + 1;
            bool start = true;
            while (at < end) {
                size_t piece = end - at < 1023 ? end - at : 1023;
                zem::parseMimePiece(ctx, m.data() + at, static_cast<int32_t>(piece), start);
                start = false;
                at += piece;
            }
        }
        zem::finishMimeParser(ctx);
        zem::plat::fileClose(ctx->retrieval.messageFileHandle);
        ctx->retrieval.messageFileHandle = 0;
    }
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    double mb = static_cast<double>(total) / (1024.0 * 1024.0);
    printf("parsed %zu messages, %.1f MB, in %.3f s: %.0f MB/s (%d files saved in the last message)\n", mailbox.size(),
           mb, seconds, mb / seconds, ctx->retrieval.attachmentsSaved);
    zemRelease();
    std::string cleanup = "rm -rf '" + dir + "'";
    return system(cleanup.c_str()) == 0 ? 0 : 1;
}
