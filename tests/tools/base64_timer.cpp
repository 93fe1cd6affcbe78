// Times zemEncodeBuffer on one core: a 32 MB buffer of varied bytes is
// encoded several times and the best run is reported in MB/s. CI builds it
// so that it keeps compiling; the figure means something only in a release
// build without sanitizers (run it by hand: base64_timer [megabytes]).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "zem32.h"

int main(int argc, char** argv)
{
    long megabytes = argc > 1 ? std::atol(argv[1]) : 32;
    if (megabytes < 1 || megabytes > 1024)
        megabytes = 32;
    const int32_t length = static_cast<int32_t>(megabytes * 1000000);
    std::vector<char> source(static_cast<size_t>(length));
    uint32_t x = 2463534242u;
    for (char& c : source) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x >> 24);
    }
    // 76 characters and CR LF for every 57 bytes, and a last short line
    std::vector<char> target(static_cast<size_t>(length) / 57 * 78 + 80);
    double best = 0;
    int32_t written = 0;
    for (int run = 0; run < 5; ++run) {
        auto start = std::chrono::steady_clock::now();
        written = zemEncodeBuffer(source.data(), target.data(), length);
        std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        double rate = length / took.count() / 1e6;
        if (rate > best)
            best = rate;
    }
    std::printf("zemEncodeBuffer: %ld MB in, %ld characters out, best of 5 runs %.0f MB/s\n", megabytes,
                static_cast<long>(written), best);
    return written > 0 ? 0 : 1;
}
