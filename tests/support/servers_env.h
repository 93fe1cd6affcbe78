// The real mail servers of the integration tests, as started by
// scripts/mail-servers.sh: their ports, users and mailboxes come from the
// KEY=value file that the environment variable ZEM_SERVERS_ENV names.
#pragma once
#include <map>
#include <string>
#include <vector>

namespace zemtest {

class ServersEnv {
public:
    // Reads the file ZEM_SERVERS_ENV names; available() is false when the
    // variable is unset (no servers: the tests skip), error() is set when
    // the variable is set but the file cannot be read.
    // ZEM_TLS_SERVERS_ENV names the file of scripts/tls-servers.sh.
    explicit ServersEnv(const char* variable = "ZEM_SERVERS_ENV");

    bool available() const { return available_; }
    const std::string& error() const { return error_; }
    const std::string& path() const { return path_; }

    // a value, "" when the key is missing
    std::string get(const std::string& key) const;
    // a port number, 0 when the key is missing or not a port
    int port(const std::string& key) const;

    // the servers' directory, as given to "mail-servers.sh start"
    std::string dir() const;

    // Appends the files to user's POP3 mailbox in the given order, or
    // empties it, with scripts/mail-servers.sh; "" when that worked, else
    // what the script said.
    std::string fillMailbox(const std::string& user, const std::vector<std::string>& files) const;
    std::string clearMailbox(const std::string& user) const;

private:
    bool available_ = false;
    std::string path_;
    std::string error_;
    std::map<std::string, std::string> values_;
};

// Runs a command with /bin/sh; its standard output (and standard error when
// the command redirects it) in *output; the exit status, -1 when it could
// not run.
int runCommand(const std::string& command, std::string* output = nullptr);

// A word quoted for /bin/sh.
std::string shellQuoted(const std::string& word);

// The MD5 of a file as md5sum computes it (32 hex digits), "" when it cannot
// be read.
std::string md5sumOfFile(const std::string& path);
// the same of bytes in memory
std::string md5sumOfBytes(const std::string& bytes);

} // namespace zemtest
