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
    std::string pattern = (std::filesystem::temp_directory_path() / "zemtest.XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir()
{
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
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
    zemRelease();
    if (zemAttach(channels) != 1)
        throw std::runtime_error("zemAttach failed");
}

Attached::~Attached() { zemRelease(); }

} // namespace zemtest
