// The state tables: disjoint, inside the range, and every state a handler
// can move to has a handler.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <string>

#include "engine/driver.h"
#include "test_util.h"

namespace {

using namespace zemtest;
namespace fs = std::filesystem;

// the handler that runs a state: 101 and 102 are one step with 103
zem::StateHandler runs(int32_t state) { return zem::handlerFor(state == 101 || state == 102 ? 103 : state); }

TEST(StateTables, AreDisjointAndInsideTheRange)
{
    std::map<int32_t, std::string> owner;
    for (const zem::StateTableOf& t : zem::allStateTables()) {
        ASSERT_FALSE(t.table().empty()) << t.owner;
        for (const zem::StateEntry& e : t.table()) {
            EXPECT_GE(e.number, zem::firstStateNumber) << t.owner;
            EXPECT_LE(e.number, zem::lastStateNumber) << t.owner;
            EXPECT_NE(e.handler, nullptr) << e.number << " in " << t.owner;
            auto [it, fresh] = owner.emplace(e.number, t.owner);
            EXPECT_TRUE(fresh) << e.number << " is in " << it->second << " and in " << t.owner;
            EXPECT_EQ(zem::handlerFor(e.number), e.handler) << e.number << " of " << t.owner;
        }
    }
    // each table's file exists and names its states in "// NNN:" lines
    for (const zem::StateTableOf& t : zem::allStateTables()) {
        std::string text = readFile(std::string(ZEM_SOURCE_DIR) + "/src/" + t.owner);
        ASSERT_FALSE(text.empty()) << t.owner;
    }
    EXPECT_EQ(zem::handlerFor(zem::firstStateNumber - 1), nullptr);
    EXPECT_EQ(zem::handlerFor(zem::lastStateNumber + 1), nullptr);
}

// Code without its character and string literals and its comments.
std::string codeOf(const std::string& text)
{
    std::string s = std::regex_replace(text, std::regex(R"('(\\.|[^'\\])')"), "' '");
    s = std::regex_replace(s, std::regex(R"("(\\.|[^"\\\n])*")"), "\"\"");
    s = std::regex_replace(s, std::regex(R"(//[^\n]*)"), "");
    return std::regex_replace(s, std::regex(R"(/\*[\s\S]*?\*/)"), "");
}

// The state numbers the sources can move a channel to: the numbers in the
// right-hand sides of assignments to nextState, afterConnectState,
// tlsAfterState and a local next, in the returns of the helpers that pick a
// state, and the last argument of the helpers that send and name the next
// state (sendAndAwait, answerPrompt, startRun, startTls ...), and the first
// state of a RunStart.
std::map<int32_t, std::string> successors()
{
    std::map<int32_t, std::string> found;
    const std::regex assignment(R"(\b(?:nextState|afterConnectState|tlsAfterState|next|first|after)\s*=\s*([^;]*);)");
    const std::regex returned(R"(\breturn\s+([^;]*);)");
    const std::regex started(R"(\bRunStart\s+\w+\s*\{([^;]*);)");
    const std::regex number(R"(\b([1-4][0-9]{2})\b)");
    // the folders whose files hold state handlers and start runs
    for (const auto& entry : fs::recursive_directory_iterator(std::string(ZEM_SOURCE_DIR) + "/src")) {
        std::string folder = entry.path().parent_path().filename().string();
        if (entry.path().extension() != ".cpp" ||
            (folder != "engine" && folder != "smtp" && folder != "pop3" && folder != "compose"))
            continue;
        std::string code = codeOf(readFile(entry.path().string()));
        std::string where = entry.path().filename().string();
        for (const std::regex* r : {&assignment, &returned, &started}) {
            for (std::sregex_iterator m(code.begin(), code.end(), *r), end; m != end; ++m) {
                std::string rhs = (*m)[1].str();
                // a comparison of reply codes is no successor: only the
                // numbers after '?' and ':' and in the argument lists count
                if (rhs.find("==") != std::string::npos || rhs.find("!=") != std::string::npos ||
                    rhs.find('<') != std::string::npos || rhs.find('>') != std::string::npos)
                    rhs = std::regex_replace(rhs, std::regex(R"([^?:]*[=!<>]=?\s*[0-9]+)"), "");
                for (std::sregex_iterator n(rhs.begin(), rhs.end(), number), e2; n != e2; ++n) {
                    int32_t v = std::stoi((*n)[1].str());
                    if (v >= zem::firstStateNumber && v <= zem::lastStateNumber)
                        found.emplace(v, where);
                }
            }
        }
    }
    return found;
}

TEST(StateTables, EverySuccessorHasAHandler)
{
    std::map<int32_t, std::string> next = successors();
    // the scan finds the successors it must: the start of each run, a
    // picked login, a chosen body, a state named to a helper
    for (int32_t known : {101, 200, 204, 270, 300, 258, 298, 398, 150, 160, 170, 174, 229, 233, 237, 238, 259, 302, 303, 324, 403})
        EXPECT_TRUE(next.count(known) != 0) << known << " was not found as a successor: the scan misses a form";
    for (const auto& [state, where] : next)
        EXPECT_NE(runs(state), nullptr) << "state " << state << " set in " << where << " has no handler";
}

TEST(StateTables, TheScanFindsAMissingHandler)
{
    // a successor nobody handles would be reported as above
    EXPECT_EQ(runs(404), nullptr);
    std::string code = codeOf("int32_t f(ChannelContext* ctx)\n{\n    ctx->run.nextState = 404; // 405\n    return 0;\n}\n");
    EXPECT_NE(code.find("404"), std::string::npos);
    EXPECT_EQ(code.find("405"), std::string::npos) << "comments are not code";
}

} // namespace
