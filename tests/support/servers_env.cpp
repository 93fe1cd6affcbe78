/*
 * Reads a KEY=value settings file named by an environment variable and runs shell commands for the
 * integration tests. The constructor parses the file once into values_, and get(), port() and
 * dir() only read that map. fillMailbox() and clearMailbox() build an argument string from
 * shellQuoted() words and pass it to runScript(). runScript() runs the script named by
 * ZEM_MAIL_SERVERS_SCRIPT under bash through runCommand(). The MD5 helpers also go through
 * runCommand(), using the md5sum tool.
 */
#include "servers_env.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sys/wait.h>
#include <unistd.h>

namespace zemtest {

ServersEnv::ServersEnv(const char* variable)
{
    // An unset or empty variable leaves available_ false and error_ empty.
    const char* path = std::getenv(variable);
    if (path == nullptr || *path == '\0')
        return;
    // This is set before the file is opened, so an unreadable file gives available() true together
    // with a non-empty error().
    available_ = true;
    path_ = path;
    std::ifstream in(path_);
    if (!in) {
        error_ = "cannot read " + path_;
        return;
    }
    std::string line;
    while (std::getline(in, line)) {
        // Dropping a trailing CR lets a file with CR LF line ends parse the same as one with bare
        // LF ends.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.empty() || line[0] == '#')
            continue;
        auto eq = line.find('=');
        // Lines without '=' or with an empty key are skipped. The split is at the first '=', so
        // "A=b=c" gives key "A" and value "b=c". A repeated key keeps its last value.
        if (eq == std::string::npos || eq == 0)
            continue;
        values_[line.substr(0, eq)] = line.substr(eq + 1);
    }
    if (values_.empty())
        error_ = path_ + " holds no settings";
}

std::string ServersEnv::get(const std::string& key) const
{
    auto it = values_.find(key);
    return it == values_.end() ? std::string() : it->second;
}

int ServersEnv::port(const std::string& key) const
{
    std::string text = get(key);
    // At most five digits are allowed before calling stoi, so stoi cannot throw or overflow.
    // "70000" passes this test but fails the range check, and "0" also yields 0.
    if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos)
        return 0;
    int n = std::stoi(text);
    return n > 0 && n < 65536 ? n : 0;
}

std::string ServersEnv::dir() const
{
    std::string d = get("ZEM_SERVERS_DIR");
    if (!d.empty())
        return d;
    // servers.env lies in the servers' directory
    auto slash = path_.rfind('/');
    // The fallback is the directory of the settings file: "/x/servers.env" gives "/x", and a bare
    // file name gives ".".
    return slash == std::string::npos ? std::string(".") : path_.substr(0, slash);
}

namespace {

std::string runScript(const ServersEnv& env, const std::string& arguments)
{
    std::string script = env.get("ZEM_MAIL_SERVERS_SCRIPT");
    if (script.empty())
        return "no ZEM_MAIL_SERVERS_SCRIPT in " + env.path();
    std::string output;
    // Only the script path is quoted here; the arguments are inserted as they stand, so callers
    // must quote each word. The 2>&1 puts standard error into the captured output.
    int status = runCommand("bash " + shellQuoted(script) + " " + arguments + " 2>&1", &output);
    if (status == 0)
        return "";
    return "mail-servers.sh " + arguments + " failed (" + std::to_string(status) + "): " + output;
}

} // namespace

std::string ServersEnv::fillMailbox(const std::string& user, const std::vector<std::string>& files) const
{
    std::string arguments = "fill " + shellQuoted(dir()) + " -u " + shellQuoted(user);
    for (const auto& f : files)
        arguments += " " + shellQuoted(f);
    return runScript(*this, arguments);
}

std::string ServersEnv::clearMailbox(const std::string& user) const
{
    return runScript(*this, "clear " + shellQuoted(dir()) + " -u " + shellQuoted(user));
}

int runCommand(const std::string& command, std::string* output)
{
    FILE* p = popen(command.c_str(), "r");
    if (p == nullptr)
        return -1;
    std::string text;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        text.append(buf, n);
    int status = pclose(p);
    if (output != nullptr)
        *output = text;
    if (status == -1)
        return -1;
    // A command killed by a signal reports 128 plus the signal number, the way shells do.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string shellQuoted(const std::string& word)
{
    // Wraps the word in single quotes and turns each embedded quote into '\'' (close, escaped
    // quote, reopen), so "it's" becomes 'it'\''s'.
    std::string out = "'";
    for (char c : word) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

std::string md5sumOfFile(const std::string& path)
{
    std::string out;
    // md5sum prints 32 hex digits and then the file name, so anything shorter counts as a failure.
    if (runCommand("md5sum < " + shellQuoted(path), &out) != 0 || out.size() < 32)
        return "";
    return out.substr(0, 32);
}

std::string md5sumOfBytes(const std::string& bytes)
{
    std::string path = (std::filesystem::temp_directory_path() / "zem-md5.XXXXXX").string();
    int fd = mkstemp(path.data());
    if (fd < 0)
        return "";
    size_t done = 0;
    // The loop handles partial writes. A failed or zero-length write stops it, and the sum then
    // stays empty.
    while (done < bytes.size()) {
        ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0)
            break;
        done += static_cast<size_t>(n);
    }
    close(fd);
    std::string sum = done == bytes.size() ? md5sumOfFile(path) : "";
    // The temporary file is removed whether or not the sum was computed.
    unlink(path.c_str());
    return sum;
}

} // namespace zemtest
