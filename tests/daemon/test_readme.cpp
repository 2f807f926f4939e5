// The README's protocol table names only commands the daemon knows: each
// keyword of its first column, sent alone to the real binary, draws no
// "unrecognized command" complaint and the daemon ends with 0 ("unpause"
// follows each, so that "pause" does not hold the closing "qexit").
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "daemon_runner.h"

using namespace daemon_run;

namespace {

std::set<std::string> protocol_keywords() {
    fs::path readme = fs::path(__FILE__).parent_path() / ".." / ".." / "README.md";
    std::ifstream in(readme);
    EXPECT_TRUE(in.good()) << readme;
    std::set<std::string> words;
    std::string line;
    bool in_section = false;
    while (std::getline(in, line)) {
        if (line.rfind("## ", 0) == 0)
            in_section = line == "## Protocol";
        if (!in_section || line.rfind("| `", 0) != 0)
            continue;
        std::string first_cell = line.substr(1, line.find('|', 1) - 1);
        static const std::regex quoted("`([a-z_0-9]+)`");
        for (std::sregex_iterator it(first_cell.begin(), first_cell.end(), quoted), end; it != end; ++it) {
            std::string word = (*it)[1];
            if (word[0] != '_') // "_name" and "_pc" are parts of a keyword
                words.insert(word);
        }
    }
    return words;
}

} // namespace

TEST(ReadmeProtocol, EveryListedCommandIsKnown) {
    std::set<std::string> words = protocol_keywords();
    // The table covers the interpreter's and the dispatcher's words.
    for (const char *expected : {"load", "searchall", "next", "dual", "export", "summarize", "callstats", "nextcall",
                                 "profile", "pause", "cancel", "exit", "qexit"})
        EXPECT_EQ(words.count(expected), 1u) << expected;
    fs::path dir = private_dir("readme_");
    for (const std::string &word : words) {
        DaemonRun run = run_binary(VARNEL_SEARCH_BINARY, {"-ZHistoryXSwitchFile"}, word + "\nunpause\nqexit\n",
                                   base_env(dir / "home"), dir);
        EXPECT_EQ(run.exit_code, 0) << word;
        for (const std::string &err : run.err)
            EXPECT_EQ(err.find("unrecognized command"), std::string::npos) << word << ": " << err;
    }
    // The check itself sees an unknown word.
    DaemonRun unknown = run_binary(VARNEL_SEARCH_BINARY, {"-ZHistoryXSwitchFile"}, "nosuchcommand\nqexit\n",
                                   base_env(dir / "home"), dir);
    ASSERT_EQ(unknown.err.size(), 1u);
    EXPECT_NE(unknown.err[0].find("unrecognized command"), std::string::npos);
    fs::remove_all(dir);
}
