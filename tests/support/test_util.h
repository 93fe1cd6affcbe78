// Small helpers shared by the tests.
#pragma once
#include <string>

namespace zemtest {

// A fresh directory under the system's temporary directory, removed with its
// contents when the object goes.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& content);

// The text with every LF preceded by a CR.
std::string crlf(const std::string& text);

// Attaches the library for one test and releases it afterwards.
struct Attached {
    explicit Attached(int channels = 4);
    ~Attached();
};

} // namespace zemtest
