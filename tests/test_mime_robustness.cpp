// Thousands of random and mutated messages through line-mode retrieval and
// the MIME parser, under the sanitizers: nothing may crash, no file may stay
// open, and nothing may be created or changed outside the attachment
// directory (with links planted in it).
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "fuzz/retrieve_harness.h"
#include "script_server.h"
#include "test_util.h"

namespace {

using zemtest::printable;
using zemtest::readFile;
using zemtest::crlf;

// Directory of sample messages; each case name below is read as NAME.eml, with NAME.saved as its
// expected saved copy.
const std::string kCorpus = std::string(ZEM_SOURCE_DIR) + "/tests/corpus/";

// Fragments spliced into messages by the mutator: line ends, dot-stuffing lines, MIME boundaries,
// encoded words, names that climb out of a directory, and overlong lines, so the edits land on
// parser decisions rather than in plain text.
const std::vector<std::string> kTokens = {
    "\r\n", "\r\n\r\n", "\n", "\r", "\r\n.\r\n", "..", ".\r\n", "\t", " ", ";", "\"", "=", "\0", "--", "--b\r\n",
    "--b--\r\n", "--a\r\n", "--B\r\n", "MIME-Version: 1.0\r\n", "Subject: =?iso-8859-1?q?x=E9?=\r\n",
    "From: =?iso-8859-1?b?Li4veA==?=\r\n", "Content-Type: multipart/mixed; boundary=\"b\"\r\n",
    "Content-Type: multipart/mixed;\r\n\tboundary=b\r\n", "Content-Type: multipart/alternative; boundary=\"a\"\r\n",
    "Content-Type: message/rfc822\r\n", "Content-Type: text/plain; name=\"../../x\"\r\n",
    "Content-Type: text/plain; name=\"link.txt\"\r\n", "Content-Type: text/plain; name=\"up\"\r\n",
    "Content-Type: text/plain; name=..\r\n", "Content-Disposition: attachment;\r\n filename=\"a/../b\"\r\n",
    "Content-Disposition: inline\r\n", "Content-Disposition: attachment; filename=\"=?iso-8859-1?q?=2E=2E=2Fy?=\"\r\n",
    "Content-Transfer-Encoding: base64\r\n", "Content-Transfer-Encoding: quoted-printable\r\n",
    "Content-Transfer-Encoding: 7bit\r\n", "aGVsbG8=\r\n", "=\r\n", "=E9", "=e", "?=", "=?iso-8859-1?q?",
    "=?iso-8859-1?b?", "name=", "filename=", "boundary=", std::string(1500, 'a'), std::string(1030, ' '),
    "\tx=\"" + std::string(1100, 'f') + "\";\r\n",
    "Content-Type: multipart/related; boundary=b\r\n\r\n--b\r\n", "Content-Type: multipart/digest; boundary=d\r\n",
    "Content-Type: multipart/mixed; boundary=\"b\"\r\n\r\n--b\r\nContent-Type: multipart/mixed; boundary=\"b\"\r\n\r\n",
    "Content-Type: message/rfc822\r\nContent-Transfer-Encoding: base64\r\n\r\n",
    "Content-Disposition: attachment; filename*0*=utf-8''%C3%A9%2E%2E; filename*1=\"/x\"\r\n",
    "filename*=utf-8''..%2F..%2Fz\r\n", "name=\"=?utf-8?b?Li4vLi4vdw==?=\"", "=?utf-8?q?=C3=A9?=", "=?koi8-r?b?",
    "YQ==YWJj\r\n", "= \r\n", "=\r", std::string(5000, 'Q'), "--b  \r\n", "--b-- \r\n",
};

// Applies seeded random edits to a message; the same seed gives the same edit sequence, so a
// failing run can be replayed.
class Mutator {
public:
    explicit Mutator(uint32_t seed) : rng_(seed) {}

    // Uniform pick in [0, n-1]; n == 0 returns 0 because a distribution over (0, -1) is invalid.
    // below(8) yields 0..7, so in mutate cases 1 and 2 together give token insertion a 2 in 8
    // chance.
    size_t below(size_t n) { return n == 0 ? 0 : std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }

    // Takes the message by value and returns the edited copy; seeds must not be empty, since case
    // 5 indexes seeds[0] even when below returns 0 for an empty list.
    std::string mutate(std::string m, const std::vector<std::string>& seeds)
    {
        // One to six edits per call.
        size_t ops = 1 + below(6);
        for (size_t i = 0; i < ops; ++i) {
            // Ranges over 0..size inclusive, so edits can also hit the very end; erase, substr and
            // resize all accept pos == size.
            size_t at = below(m.size() + 1);
            switch (below(8)) {
            case 0:   // flip a byte
                if (!m.empty())
                    m[below(m.size())] = static_cast<char>(below(256));
                break;
            case 1:
            case 2:   // a word of mail
                m.insert(at, kTokens[below(kTokens.size())]);
                break;
            case 3:   // cut out a stretch
                // erase clamps the count to what remains after at, so a 150-byte cut at 10 bytes
                // from the end removes just those 10.
                m.erase(at, below(200));
                break;
            case 4: {   // repeat a stretch
                // The copied stretch is inserted at a second, independent position, not next to
                // itself.
                std::string piece = m.substr(at, below(300));
                m.insert(below(m.size() + 1), piece);
                break;
            }
            case 5: {   // a stretch of another message
                const std::string& other = seeds[below(seeds.size())];
                size_t from = below(other.size() + 1);
                m.insert(at, other.substr(from, below(800)));
                break;
            }
            case 6:   // the end comes early
                // Truncates at the chosen position, which can leave the message empty.
                m.resize(at);
                break;
            default:   // random bytes
                // Up to 39 single random bytes, each at its own position.
                for (size_t k = below(40); k > 0; --k)
                    m.insert(m.begin() + static_cast<long>(below(m.size() + 1)), static_cast<char>(below(256)));
                break;
            }
        }
        return m;
    }

private:
    // Sole source of randomness for both mutate and the random-bytes runs in the test below.
    std::mt19937 rng_;
};

// The harness saves the corpus exactly as the retrieval from a server does,
// so the random runs below go through the same path.
TEST(MimeRobustness, HarnessSavesTheCorpusAsTheServerDelivers)
{
    zemfuzz::RetrieveHarness harness;
    struct Case {
        const char* name;
        unsigned options;
        const char* files;
    } cases[] = {
        {"plain", zemfuzz::endLine, ""},
        {"mixed_pdf", zemfuzz::endLine, "report.pdf"},
        {"names", zemfuzz::endLine, "caf\xc3\xa9.txt,R\xc3\xa9sum\xc3\xa9.txt,figures.csv,long name with spaces.dat"},
        {"unnamed", zemfuzz::endLine, "noname"},
        {"alternative", zemfuzz::endLine | zemfuzz::byteByByte, "notes.txt"},
        {"rfc822", zemfuzz::endLine | zemfuzz::byteByByte, "noname.eml"},
    };
    // Each case runs through the same harness, so clearAttachments at the end of the loop keeps
    // one case's files out of the next case's check.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string message = crlf(readFile(kCorpus + c.name + ".eml"));
        std::string stuffed;
        // Dot-stuffs line by line: a line beginning with '.' gets a second '.', so a body line "."
        // cannot read as the end of the retrieval.
        for (size_t at = 0; at < message.size();) {
            // end is just past the line's LF, so each copied slice keeps its CR LF.
            size_t end = message.find('\n', at) + 1;
            if (message[at] == '.')
                stuffed += '.';
            stuffed += message.substr(at, end - at);
            at = end;
        }
        stuffed.resize(stuffed.size() - 2);   // the harness adds CR LF "." CR LF
        harness.run(reinterpret_cast<const uint8_t*>(stuffed.data()), stuffed.size(), c.options);
        std::string expected = crlf(readFile(kCorpus + c.name + ".saved"));
        // Replaces every "@ATTACH@" (8 characters) with the harness's attachment directory path,
        // searching again from the start after each replacement.
        for (size_t at = expected.find("@ATTACH@"); at != std::string::npos; at = expected.find("@ATTACH@"))
            expected.replace(at, 8, harness.attach);
        EXPECT_EQ(readFile(harness.mail + "/msg.eml"), expected);
        // The saved names come as one comma-separated string in the order the corpus case lists
        // them; "plain" expects none.
        EXPECT_STREQ(zem::channelFor(0)->retrieval.savedAttachments, c.files);
        // An empty string from check means no problem was found after the run.
        EXPECT_EQ(harness.check(), "");
        harness.clearAttachments();
    }
}

TEST(MimeRobustness, RandomAndMutatedMessages)
{
    // Ten corpus files, each added with CR LF and with its own line ends, give 20 seeds.
    std::vector<std::string> seeds;
    for (const char* name : {"plain", "mixed_pdf", "alternative", "quoted", "inline", "rfc822", "names", "same_name",
                             "unnamed", "unnamed_part"}) {
        std::string text = readFile(kCorpus + name + ".eml");
        ASSERT_FALSE(text.empty()) << name;
        seeds.push_back(crlf(text));
        seeds.push_back(text);   // bare LF line ends as well
    }
    zemfuzz::RetrieveHarness harness;
    // Fixed seed, so the run number printed on failure identifies the same message on every
    // execution.
    Mutator mutator(20240611);
    constexpr int kRuns = 5000;
    long saved = 0;
    for (int run = 0; run < kRuns; ++run) {
        std::string message;
        // Runs 9, 19, 29... (500 of 5000) use 0 to 2999 random bytes instead of a mutated seed.
        if (run % 10 == 9) {
            // bytes with no structure at all
            message.resize(mutator.below(3000));
            for (char& b : message)
                b = static_cast<char>(mutator.below(256));
        } else {
            message = mutator.mutate(seeds[mutator.below(seeds.size())], seeds);
        }
        // Any of the 16 combinations of the four low option bits.
        unsigned options = static_cast<unsigned>(mutator.below(16));
        harness.run(reinterpret_cast<const uint8_t*>(message.data()), message.size(), options);
        // Counts files actually saved over all runs, for the coverage check at the end.
        saved += zem::channelFor(0)->retrieval.attachmentsSaved;
        std::string problems = harness.check();
        ASSERT_TRUE(problems.empty()) << "run " << run << ", options " << options << ":\n"
                                      << problems << printable(message, 4000);
        // Runs 0, 10, 20... replay the message a byte at a time and require identical files,
        // except for long messages and runs with numberSavedFiles set.
        if (run % 10 == 0 && message.size() < 6000 && (options & zemfuzz::numberSavedFiles) == 0) {
            // the same message a byte at a time gives the same files
            std::string whole = harness.snapshot();
            harness.clearAttachments();
            harness.run(reinterpret_cast<const uint8_t*>(message.data()), message.size(),
                        options | zemfuzz::byteByByte);
            ASSERT_EQ(harness.snapshot(), whole) << "run " << run << ", options " << options << ":\n"
                                                 << printable(message, 4000);
            ASSERT_EQ(harness.check(), "");
        }
        harness.clearAttachments();
    }
    // With 5000 runs this demands more than 500 saved attachments in total, showing the mutations
    // still reach the saving code.
    EXPECT_GT(saved, kRuns / 10) << "the runs reach the attachment files";
}

} // namespace
