// The real mail servers of the integration tests, as started by
// scripts/mail-servers.sh: their ports, users and mailboxes come from the
// KEY=value file that the environment variable ZEM_SERVERS_ENV names.
#pragma once
#include <map>
#include <string>

namespace zemtest {

class ServersEnv {
public:
    // Reads the file ZEM_SERVERS_ENV names; available() is false when the
    // variable is unset (no servers: the tests skip), error() is set when
    // the variable is set but the file cannot be read.
    ServersEnv();

    bool available() const { return available_; }
    const std::string& error() const { return error_; }
    const std::string& path() const { return path_; }

    // a value, "" when the key is missing
    std::string get(const std::string& key) const;
    // a port number, 0 when the key is missing or not a port
    int port(const std::string& key) const;

private:
    bool available_ = false;
    std::string path_;
    std::string error_;
    std::map<std::string, std::string> values_;
};

} // namespace zemtest
