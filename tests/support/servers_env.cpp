#include "servers_env.h"

#include <cstdlib>
#include <fstream>

namespace zemtest {

ServersEnv::ServersEnv()
{
    const char* path = std::getenv("ZEM_SERVERS_ENV");
    if (path == nullptr || *path == '\0')
        return;
    available_ = true;
    path_ = path;
    std::ifstream in(path_);
    if (!in) {
        error_ = "cannot read " + path_;
        return;
    }
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.empty() || line[0] == '#')
            continue;
        auto eq = line.find('=');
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
    if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos)
        return 0;
    int n = std::stoi(text);
    return n > 0 && n < 65536 ? n : 0;
}

} // namespace zemtest
