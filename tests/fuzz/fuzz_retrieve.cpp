// libFuzzer target: arbitrary bytes as a retrieved message, saved line by
// line through the MIME parser. The first byte chooses the options (decode
// unnamed base64 parts, numbered files, notes left out, end line or not);
// the rest is the server's answer after "+OK". A run fails when a file is
// left open or anything appears outside the attachment directory; every
// eighth run also goes a byte at a time and must save the same files.
#include <cstdio>
#include <cstdlib>

#include "retrieve_harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static zemfuzz::RetrieveHarness harness;   // removes its directory at exit
    unsigned options = size > 0 ? data[0] : zemfuzz::endLine;
    if (size > 0) {
        ++data;
        --size;
    }
    harness.run(data, size, options & ~static_cast<unsigned>(zemfuzz::byteByByte));
    std::string problems = harness.check();
    if (!problems.empty()) {
        fprintf(stderr, "%s", problems.c_str());
        abort();
    }
    if ((options & 0x70) == 0x70 && (options & zemfuzz::numberSavedFiles) == 0 && size < 4096) {
        std::string whole = harness.snapshot();
        harness.clearAttachments();
        harness.run(data, size, options | zemfuzz::byteByByte);
        if (harness.snapshot() != whole || !harness.check().empty()) {
            fprintf(stderr, "a byte at a time gives other files\n");
            abort();
        }
    }
    harness.clearAttachments();
    return 0;
}
