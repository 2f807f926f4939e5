// The README's protocol table names only commands the daemon knows: each
// keyword of its first column, sent alone to the real binary, draws no
// "unrecognized command" complaint and the daemon ends with 0 ("unpause"
// follows each, so that "pause" does not hold the closing "qexit"). Over a
// loaded file every command of the table ends with its terminal reply, or
// answers nothing where the table says so.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "daemon_runner.h"
#include "dataset_fixture.h"
#include "suite_fixture.h"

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

// The arguments cell of the table's row for keyword.
std::string protocol_arguments(const std::string &keyword) {
    std::ifstream in(fs::path(__FILE__).parent_path() / ".." / ".." / "README.md");
    std::string line;
    const std::string head = "| `" + keyword + "` |";
    while (std::getline(in, line))
        if (line.rfind(head, 0) == 0) {
            std::string rest = line.substr(head.size());
            std::string cell = rest.substr(0, rest.find('|'));
            size_t first = cell.find_first_not_of(' '), last = cell.find_last_not_of(' ');
            return first == std::string::npos ? "" : cell.substr(first, last - first + 1);
        }
    ADD_FAILURE() << "no row for " << keyword;
    return "";
}

} // namespace

// A "dual" line written as the table gives its arguments runs the forward
// half with the forward count and user id first, then the backward half.
TEST(ReadmeProtocol, DualTakesItsArgumentsInTheTablesOrder) {
    const std::map<std::string, std::string> values = {{"FORWARDCOUNT", "1"}, {"BACKCOUNT", "2"},
                                                       {"POSITION", "5500"},  {"BACKUID", "back"},
                                                       {"FORWARDUID", "fwd"}};
    std::string cell = protocol_arguments("dual");
    for (char &c : cell)
        if (c == '[' || c == ']')
            c = ' ';
    std::istringstream words(cell);
    std::string line = "dual", word;
    while (words >> word) {
        ASSERT_EQ(values.count(word), 1u) << word;
        line += " " + values.at(word);
    }
    std::string script = "TGT frequency=1000000000\nADL id=0x10 name=\"proc\" exe=\"proc.elf\"\n"
                         "TDL id=0x20 vas=0x10 name=\"main\"\n"
                         "VDL id=0x30 group=0x10 group_type=vas name=\"level\" value_type=uint64\n"
                         "PRP key=FILE_UNIQUIFIER value=0x5eed\n";
    for (int t = 10; t >= 1; t--)
        script += "VAR time=" + std::to_string(t * 1000) + " id=0x30 group=0x10 group_type=vas task=0x20 value=7\n";
    dstest::TempDir dir;
    ASSERT_EQ(dstest::run_zoqgen(dir, script, dir.path("t.zoq")), 0);
    DaemonRun r = dstest::run_once("load " + dir.path("t.zoq") + "\ntype 0\nsearchall\nvar1 7\n" + line + "\nqexit\n",
                                   {"-XSearchCommandUIDs"});
    EXPECT_EQ(r.exit_code, 0);
    Lines replies;
    for (const std::string &reply : testutil::without_prefix(r.out, "filter_percent "))
        replies.push_back(reply.rfind("filter_match ", 0) == 0 ? "filter_match" : reply);
    EXPECT_EQ(replies, (Lines{"filter_ack fwd", "filter_match", "filter_limit", "filter_ack back", "filter_match",
                              "filter_match", "filter_limit"}))
        << line;
}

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

namespace {

// A command of the table over the loaded file: the lines sent after "load",
// the table's keywords they cover, and the terminal replies one of which
// ends the output (none: the command answers nothing).
struct CommandCase {
    const char *name;
    std::set<std::string> keywords;
    std::string lines; // the file's folder replaces @
    std::set<std::string> terminal;
};

const std::set<std::string> kNoReply = {};
const std::set<std::string> kFilterEnds = {"filter_done", "filter_limit", "filter_key_not_found",
                                           "filter_could_not_open_export_file"};
// All of time as a window or selection: the seconds and the fraction of the
// first and of the last instant.
const std::string kAllTime = "0 0 9223372036854775807 18446744073709551615";

const CommandCase kCommands[] = {
    {"Load", {"load"}, "load @/trace.zoq\n", kNoReply},
    {"LoadCheckForReady", {"load"}, "load @/trace.zoq checkforready\n", kNoReply},
    {"Revision", {"revision"}, "revision 0\n", kNoReply},
    {"Scopes", {"searchall", "vasid", "sigid"}, "searchall\nvasid 16\nremove vasid 16\nadd sigid 32 16\n", kNoReply},
    {"Type", {"type"}, "type 0\ntype clear\n", kNoReply},
    {"Patterns", {"var1", "fee", "status", "core", "string", "event"},
     "var1 7\nfee work\nstatus run\ncore 0\nstring hello\nevent evt\n", kNoReply},
    {"Modes", {"regex", "exact_mode"}, "regex on\nexact_mode on\nregex off\nexact_mode off\n", kNoReply},
    {"Range", {"min", "max"}, "min 0.000001\nmax 0.000009\n", kNoReply},
    {"First", {"first"}, "type 0\nsearchall\nvar1 7\nfirst 3 0 true\n", kFilterEnds},
    {"Next", {"next"}, "type 0\nsearchall\nvar1 7\nnext 3 0 true\n", kFilterEnds},
    {"Last", {"last"}, "type 0\nsearchall\nvar1 7\nlast 3 0 true\n", kFilterEnds},
    {"Prev", {"prev"}, "type 0\nsearchall\nvar1 7\nprev 3 0 true\n", kFilterEnds},
    {"NoMatch", {"next"}, "type 0\nsearchall\nvar1 99\nnext 3 0 true\n", kFilterEnds},
    {"Dual", {"dual"}, "type 0\nsearchall\nvar1 7\ndual 3 3 5000\n", kFilterEnds},
    {"Export", {"export"}, "export\n", kNoReply},
    {"ExportedFilter", {"export", "next"}, "type 0\nsearchall\nvar1 7\nexport @/out.csv results\nnext 3 0 true\n",
     kFilterEnds},
    {"Summarize", {"summarize"}, "summarize\nsummarize 2000 5000\n", {"tasksummarizer_end"}},
    {"Callstats", {"callstats"}, "callstats 2 1 0 5200 " + kAllTime + " " + kAllTime + " u1\n",
     {"callbrowser_done", "callbrowser_aborted"}},
    {"NextCall", {"callstats", "nextcall"}, "callstats 2 1 0 5200 " + kAllTime + " " + kAllTime + " u1\nnextcall\n",
     {"callbrowser_done", "callbrowser_aborted"}},
    {"Profile", {"profile"}, "profile @/profile.out 0 100000\n", {"profiler_done", "profiler error"}},
    {"Style", {"style"}, "style 2 1 0 0 3\n", kNoReply},
    {"Toggles", {"verbose", "firehose"}, "verbose\nverbose\nfirehose\nfirehose\n", kNoReply},
    {"EventLog", {"dump_wez", "resize_velor_buffer"}, "resize_velor_buffer 4096\ndump_wez @\n", kNoReply},
    {"Pause", {"pause", "unpause"}, "pause\nunpause\n", kNoReply},
    {"CancelsWithNothingRunning",
     {"cancel", "cancel_listviewer", "cancel_callbrowser", "cancel_profiler", "cancel_summarizer"},
     "cancel\ncancel_listviewer\ncancel_callbrowser\ncancel_profiler\ncancel_summarizer\ncancel 2\n", kNoReply},
    {"CancelledFilter", {"next", "cancel_listviewer"}, "type 0\nsearchall\nvar1 7\nnext 3 0 true\ncancel_listviewer\n",
     kFilterEnds},
    {"CancelledSummary", {"summarize", "cancel_summarizer"}, "summarize\ncancel_summarizer\n", {"tasksummarizer_end"}},
    {"Exit", {"exit"}, "exit\n", kNoReply},
    {"QExit", {"qexit"}, "", kNoReply},
};

// The first word of a reply line.
std::string reply_word(const std::string &line) {
    std::string word = line.substr(0, line.find(' '));
    return word == "profiler" ? line : word; // "profiler error" is two words
}

class ProtocolOverALoadedFile : public ::testing::TestWithParam<CommandCase> {};

TEST_P(ProtocolOverALoadedFile, EndsWithItsTerminalReply) {
    const CommandCase &c = GetParam();
    dstest::TempDir dir;
    std::string trace = dir.path("trace.zoq");
    ASSERT_EQ(dstest::run_zoqgen(dir, dstest::basic_script(), trace), 0);
    std::string lines = c.lines;
    for (size_t at; (at = lines.find('@')) != std::string::npos;)
        lines.replace(at, 1, dir.dir);
    DaemonRun r = dstest::run_once("load " + trace + "\n" + lines + "qexit\n");
    EXPECT_EQ(r.exit_code, 0);
    if (c.terminal.empty()) {
        EXPECT_EQ(r.out, Lines{});
    } else {
        ASSERT_FALSE(r.out.empty());
        EXPECT_EQ(c.terminal.count(reply_word(r.out.back())), 1u) << r.out.back();
    }
    for (const std::string &err : r.err)
        EXPECT_EQ(err.find("unrecognized command"), std::string::npos) << err;
}

INSTANTIATE_TEST_SUITE_P(Readme, ProtocolOverALoadedFile, ::testing::ValuesIn(kCommands),
                         [](const ::testing::TestParamInfo<CommandCase> &info) { return std::string(info.param.name); });

// Every keyword of the table has a case above.
TEST(ReadmeProtocol, EveryListedCommandRunsOverALoadedFile) {
    std::set<std::string> covered;
    for (const CommandCase &c : kCommands)
        covered.insert(c.keywords.begin(), c.keywords.end());
    for (const std::string &word : protocol_keywords())
        EXPECT_EQ(covered.count(word), 1u) << word << " has no case over a loaded file";
}

} // namespace
