/*
 * Provides small test helpers. TempDir makes a fresh temporary directory and removes it with all
 * its contents when destroyed. readFile and writeFile work on whole files in binary mode. Attached
 * attaches the library for its lifetime and releases it afterwards. crlf turns LF line ends into
 * CR LF.
 */
#include "test_util.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "zem32.h"

namespace zemtest {

TempDir::TempDir()
{
#ifdef _WIN32
    // no mkdtemp here: a name from the clock and a counter, created or retried
    static unsigned counter = 0;
    for (int attempt = 0; attempt < 100; ++attempt) {
        // The name mixes a clock reading (taken modulo a prime) with a counter. create_directory
        // returns false when the name already exists, and the loop then tries another name, up to
        // 100 times.
        auto stamp = std::filesystem::file_time_type::clock::now().time_since_epoch().count();
        auto candidate = std::filesystem::temp_directory_path() /
                         ("zemtest." + std::to_string(stamp % 1000000007) + "." + std::to_string(++counter));
        std::error_code ec;
        if (std::filesystem::create_directory(candidate, ec)) {
            path_ = candidate.string();
            return;
        }
    }
    throw std::runtime_error("no temporary directory");
#else
    std::string pattern = (std::filesystem::temp_directory_path() / "zemtest.XXXXXX").string();
    // mkdtemp creates the directory and replaces XXXXXX in the string itself, so pattern ends up
    // holding the real path.
    if (mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
#endif
}

TempDir::~TempDir()
{
    std::error_code ec;
    // The error_code overload keeps the destructor from throwing when removal fails.
    std::filesystem::remove_all(path_, ec);
}

std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    // A file that cannot be opened gives an empty string.
    s << in.rdbuf();
    return s.str();
}

void writeFile(const std::string& path, const std::string& content)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

Attached::Attached(int channels)
{
    // Releasing first means attaching starts from a released state even if an earlier user left
    // the library attached.
    zemRelease();
    if (zemAttach(channels) != 1)
        throw std::runtime_error("zemAttach failed");
}

Attached::~Attached() { zemRelease(); }

std::string crlf(const std::string& text)
{
    std::string out;
    for (char c : text) {
        // Every LF gets a CR in front, even one that already has one, so "a\r\nb" becomes
        // "a\r\r\nb".
        if (c == '\n')
            out += '\r';
        out += c;
    }
    return out;
}

} // namespace zemtest
