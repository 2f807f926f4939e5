// Filters through the real varnel_search over a trace file written by zoqgen:
// exact reply sequences for matches, limits, the end of a search, progress,
// the start position, dual filters, cancels and the scopes that can match
// nothing.
#include <gtest/gtest.h>

#include "daemon_runner.h"
#include "dataset_fixture.h"
#include "suite_fixture.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace {

using daemon_run::DaemonRun;
using daemon_run::Lines;

std::string header() {
    return "option raw_page_size 8192\n"
           "option branch_page_size 8192\n"
           "TGT frequency=1000000000\n"
           "ADL id=0x10 name=\"proc\" exe=\"proc.elf\"\n";
}

// One task with a status every 3000 TSCs (Ready at 3500, 12500, 21500, ...)
// and a variable "level" whose value at TSC i * 1000 is i % 10 (i = 1..60); a
// second task with the name searches skip.
std::string small_script() {
    std::string s = header() +
                    "ETD key=1 name=\"state\" status=1\n"
                    "ESD key=1 number=0 name=\"Running\" flag0=1 flag1=1\n"
                    "ESD key=1 number=1 name=\"Ready\"\n"
                    "ESD key=1 number=2 name=\"Blocked\"\n"
                    "TDL id=0x20 vas=0x10 name=\"main\" status_enum=0x8001\n"
                    "TDL id=0x21 vas=0x10 name=\"Tormavin\" status_enum=0x8001\n"
                    "VDL id=0x30 group=0x10 group_type=vas name=\"level\" value_type=uint64\n"
                    "PRP key=FILE_UNIQUIFIER value=0x5eed\n";
    std::vector<std::pair<int, std::string>> entries;
    for (int i = 1; i <= 60; i++)
        entries.emplace_back(i * 1000, "VAR time=" + std::to_string(i * 1000) +
                                           " id=0x30 group=0x10 group_type=vas task=0x20 value=" +
                                           std::to_string(i % 10));
    for (int i = 1; i <= 20; i++)
        entries.emplace_back(i * 3000 + 500, "STS time=" + std::to_string(i * 3000 + 500) +
                                                 " task=0x20 status=" + std::to_string(i % 3) + " value=1");
    std::sort(entries.begin(), entries.end(), [](const auto &a, const auto &b) { return a.first > b.first; });
    for (const auto &e : entries)
        s += e.second + "\n";
    return s;
}

// One variable over exactly ten leaf pages (250 records each): the value
// at TSC i * 1000 is i % 250, so "7" matches once per page.
std::string paged_script() {
    std::string s = header() +
                    "TDL id=0x20 vas=0x10 name=\"main\"\n"
                    "VDL id=0x30 group=0x10 group_type=vas name=\"level\" value_type=uint64\n"
                    "PRP key=FILE_UNIQUIFIER value=0x5eed\n";
    for (int i = 2500; i >= 1; i--)
        s += "VAR time=" + std::to_string(i * 1000) + " id=0x30 group=0x10 group_type=vas task=0x20 value=" +
             std::to_string(i % 250) + "\n";
    return s;
}

// Calls of the function "work" only in tasks that searches skip (a hidden
// one and one with the reserved name): the address space may match, no
// searcher can.
std::string skipped_script() {
    return header() + "TDL id=0x21 vas=0x10 name=\"Tormavin\"\n"
                      "TDL id=0x22 vas=0x10 name=\"worker\" hidden=1\n"
                      "FDL name=\"work\" vas=0x10 exe=\"proc.elf\" low=0x1000 high=0x1100\n"
                      "PRP key=FILE_UNIQUIFIER value=0x5eed\n"
                      "FNC time=7000 task=0x21 kind=LEAVE address=0x1000\n"
                      "FNC time=6000 task=0x22 kind=LEAVE address=0x1000\n"
                      "FNC time=5000 task=0x22 kind=ENTER address=0x1000\n"
                      "FNC time=5000 task=0x21 kind=ENTER address=0x1000\n";
}

// Calls of "work" (5000-7000) and of "rest" inside it (5500-6000), and one
// more call of "work" (8000-9000), in task "main".
std::string calls_script() {
    return header() + "TDL id=0x20 vas=0x10 name=\"main\"\n"
                      "FDL name=\"work\" vas=0x10 exe=\"proc.elf\" low=0x1000 high=0x10ff\n"
                      "FDL name=\"rest\" vas=0x10 exe=\"proc.elf\" low=0x1100 high=0x11ff\n"
                      "PRP key=FILE_UNIQUIFIER value=0x5eed\n"
                      "STS time=10000 task=0x20 status=0\n"
                      "FNC time=9000 task=0x20 kind=LEAVE depth=0 address=0x1000\n"
                      "FNC time=8000 task=0x20 kind=ENTER depth=0 address=0x1000\n"
                      "FNC time=7000 task=0x20 kind=LEAVE depth=0 address=0x1000\n"
                      "FNC time=6000 task=0x20 kind=LEAVE depth=1 address=0x1100\n"
                      "FNC time=5500 task=0x20 kind=ENTER depth=1 address=0x1100\n"
                      "FNC time=5000 task=0x20 kind=ENTER depth=0 address=0x1000\n"
                      "STS time=1000 task=0x20 status=0\n";
}

// A double variable: 0.5, 1234.56789, 2.5.
std::string doubles_script() {
    return header() + "TDL id=0x20 vas=0x10 name=\"main\"\n"
                      "VDL id=0x30 group=0x10 group_type=vas name=\"ratio\" value_type=double\n"
                      "PRP key=FILE_UNIQUIFIER value=0x5eed\n"
                      "VAR time=3000 id=0x30 group=0x10 group_type=vas task=0x20 value=double:2.5\n"
                      "VAR time=2000 id=0x30 group=0x10 group_type=vas task=0x20 value=double:1234.56789\n"
                      "VAR time=1000 id=0x30 group=0x10 group_type=vas task=0x20 value=double:0.5\n";
}

// One task whose status alternates between two values, with the task and
// one value named as given.
std::string named_status_script(const std::string &task, const std::string &value) {
    return header() + "ETD key=1 name=\"state\" status=1\n"
                      "ESD key=1 number=0 name=\"Running\"\n"
                      "ESD key=1 number=1 name=\"" +
           value + "\"\nTDL id=0x20 vas=0x10 name=\"" + task +
           "\" status_enum=0x8001\n"
           "PRP key=FILE_UNIQUIFIER value=0x5eed\n"
           "STS time=9000 task=0x20 status=1 value=1\n"
           "STS time=6000 task=0x20 status=0 value=1\n"
           "STS time=3000 task=0x20 status=1 value=1\n";
}
// 300 tasks in two address spaces, tasks 0-289 in "proc" and the last ten
// in "other" (so that more than 256 share one), task k named t"k\ (a quote and a backslash to escape). Each task
// has a status at TSC c * 100000 + k * 100 + 50 for c = 1..3, so a search
// over every status reports the tasks one after the other, three times.
constexpr int kManyTasks = 300;
std::string many_tasks_script() {
    std::string s = "option raw_page_size 8192\n"
                    "option branch_page_size 8192\n"
                    "TGT frequency=1000000000\n"
                    "ADL id=0x10 name=\"proc\" exe=\"proc.elf\"\n"
                    "ADL id=0x11 name=\"other\" exe=\"other.elf\"\n"
                    "ETD key=1 name=\"state\" status=1\n"
                    "ESD key=1 number=0 name=\"Running\"\n"
                    "ESD key=1 number=1 name=\"Ready\"\n";
    for (int k = 0; k < kManyTasks; k++)
        s += "TDL id=" + std::to_string(0x100 + k) + " vas=" + (k < 290 ? "0x10" : "0x11") + " name=\"t\\\"" +
             std::to_string(k) + "\\\\\" status_enum=0x8001\n";
    s += "PRP key=FILE_UNIQUIFIER value=0x5eed\n";
    for (int c = 3; c >= 1; c--)
        for (int k = kManyTasks - 1; k >= 0; k--)
            s += "STS time=" + std::to_string(c * 100000 + k * 100 + 50) + " task=" + std::to_string(0x100 + k) +
                 " status=" + std::to_string(c % 2) + " value=1\n";
    return s;
}

const std::string kLongTask = std::string(1500, 'n') + "end";
const std::string kLongValue = std::string(1200, 'v') + "Ready";

// run loads a file and runs the lines after it; input stays open until the
// end unless close_first.
class Filter : public dstest::DaemonSuite<Filter> {
public:
    static dstest::TraceScripts traces() {
        return {{"small.zoq", small_script()},
                {"unfinished.zoq", small_script() + "publish\nstop\n"},
                {"paged.zoq", paged_script()},
                {"skipped.zoq", skipped_script()},
                {"calls.zoq", calls_script()},
                {"doubles.zoq", doubles_script()},
                {"short_names.zoq", named_status_script("main", "Ready")},
                {"long_names.zoq", named_status_script(kLongTask, kLongValue)},
                {"many_tasks.zoq", many_tasks_script()}};
    }
};

// The variable's matches of "7" and the statuses "Ready" as the daemon reports them.
const char *const kLevel7[] = {
    "filter_match (4,0,1,0,7000,53) \"level\" \"Value\" \"7\" 0 129127208515966 0 147573952589676 false",
    "filter_match (4,0,1,0,17000,43) \"level\" \"Value\" \"7\" 0 313594649253062 0 332041393326771 false",
    "filter_match (4,0,1,0,27000,33) \"level\" \"Value\" \"7\" 0 498062089990157 0 516508834063867 false",
    "filter_match (4,0,1,0,37000,23) \"level\" \"Value\" \"7\" 0 682529530727253 0 700976274800962 false",
    "filter_match (4,0,1,0,47000,13) \"level\" \"Value\" \"7\" 0 866996971464348 0 885443715538058 false",
    "filter_match (4,0,1,0,57000,3) \"level\" \"Value\" \"7\" 0 1051464412201444 0 1069911156275153 false",
};
const char *const kReady[] = {
    "filter_match (2,2,1,0,3500,19) \"main\" \"Status\" \"Ready\" 0 64563604257983 0 119903836479112 false",
    "filter_match (2,2,1,0,12500,16) \"main\" \"Status\" \"Ready\" 0 230584300921369 0 285924533142498 false",
    "filter_match (2,2,1,0,21500,13) \"main\" \"Status\" \"Ready\" 0 396604997584755 0 451945229805884 false",
};

TEST_F(Filter, ForwardToTheLimitAndToTheEnd) {
    DaemonRun r = run("small.zoq", "type 0\nsearchall\nvar1 7\nnext 3 0 true u1\nnext 100 0 true u2\nqexit\n");
    EXPECT_EQ(r.exit_code, 0);
    Lines want = {"filter_ack u1", kLevel7[0], kLevel7[1], kLevel7[2], "filter_limit", "filter_ack u2"};
    want.insert(want.end(), std::begin(kLevel7), std::end(kLevel7));
    want.insert(want.end(), {"filter_percent 100", "filter_done"});
    EXPECT_EQ(r.out, want);
    EXPECT_TRUE(r.err.empty());
}

// A match whose texts make a line of some thousands of bytes: the same line
// as with short names, the names in their place.
TEST_F(Filter, AMatchWithLongTextsIsOneWholeLine) {
    const std::string lines = "type 2\nsearchall\nstatus *\nnext 10 0 true a\nqexit\n";
    DaemonRun shorter = run("short_names.zoq", lines);
    DaemonRun longer = run("long_names.zoq", lines);
    EXPECT_EQ(shorter.exit_code, 0);
    EXPECT_EQ(longer.exit_code, 0);
    ASSERT_EQ(shorter.out.size(), 5u);
    Lines want = shorter.out;
    for (std::string &line : want) {
        for (auto [from, to] : {std::pair<std::string, std::string>{"\"main\"", "\"" + kLongTask + "\""},
                                {"\"Ready\"", "\"" + kLongValue + "\""}}) {
            size_t at = line.find(from);
            if (at != std::string::npos) line.replace(at, from.size(), to);
        }
    }
    EXPECT_GT(want[1].size(), 2700u);
    EXPECT_EQ(longer.out, want);
}

TEST_F(Filter, StatusesForwardAndBackwardFromATsc) {
    DaemonRun r =
        run("small.zoq", "type 2\nsearchall\nstatus Ready\nnext 3 0 true u1\nprev 2 20000 false u2\nqexit\n");
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, (Lines{"filter_ack u1", kReady[0], kReady[1], kReady[2], "filter_limit", "filter_ack u2",
                            kReady[1], kReady[0], "filter_limit"}));
}

// Names match without regard to case outside exact mode, byte for byte in it.
TEST_F(Filter, ExactMode) {
    DaemonRun r = run("small.zoq", "type 2\nsearchall\nexact_mode on\nstatus ready\nnext 1 0 true u1\n"
                                   "status Ready\nnext 1 0 true u2\nexact_mode off\nstatus rEaDy\nnext 1 0 true u3\n"
                                   "qexit\n");
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, (Lines{"filter_ack u1", "filter_key_not_found", "filter_ack u2", kReady[0], "filter_limit",
                            "filter_ack u3", kReady[0], "filter_limit"}));
}

// From a reference the daemon reported: the entry itself is skipped unless
// the filter is inclusive; a reference whose index names no entry there is a
// bare TSC, so nothing at it is skipped.
TEST_F(Filter, StartPositionAndInclusive) {
    DaemonRun r = run("small.zoq", "type 0\nsearchall\nvar1 7\n"
                                   "next 1 (4,0,1,0,7000,53) false u1\n"
                                   "next 1 (4,0,1,0,7000,53) true u2\n"
                                   "next 1 (4,0,1,0,7000,52) false u3\n"
                                   "prev 1 (4,0,1,0,27000,33) false u4\n"
                                   "prev 1 (4,0,1,0,27000,33) true u5\n"
                                   "qexit\n");
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, (Lines{"filter_ack u1", kLevel7[1], "filter_limit", "filter_ack u2", kLevel7[0],
                            "filter_limit", "filter_ack u3", kLevel7[0], "filter_limit", "filter_ack u4",
                            kLevel7[1], "filter_limit", "filter_ack u5", kLevel7[2], "filter_limit"}));
}

// A dual runs its forward half first; the backward half continues the one
// progress scale of both.
TEST_F(Filter, Dual) {
    DaemonRun r = run("small.zoq", "type 0\nsearchall\nvar1 7\ndual 1 2 20000 a b\nqexit\n");
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, (Lines{"filter_ack b", kLevel7[2], "filter_limit", "filter_ack a", "filter_percent 50",
                            kLevel7[1], kLevel7[0], "filter_limit"}));
}

TEST_F(Filter, CancelAfterThreeMatches) {
    DaemonRun r = run("small.zoq", "type 0\nsearchall\nvar1 7\ncancel 3\nnext 100 0 true u1\nqexit\n");
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, (Lines{"filter_ack u1", kLevel7[0], kLevel7[1], kLevel7[2], "filter_done"}));
}

TEST_F(Filter, RegularExpressions) {
    DaemonRun r = run("small.zoq", "type 0\nsearchall\nregex on\nvar1 ^(1|2)$\nnext 3 0 true u1\n"
                                   "var1 (\nnext 3 0 true u2\nqexit\n");
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(
        r.out,
        (Lines{"filter_ack u1",
               "filter_match (4,0,1,0,1000,59) \"level\" \"Value\" \"1\" 0 18446744073709 0 36893488147419 true",
               "filter_match (4,0,1,0,2000,58) \"level\" \"Value\" \"2\" 0 36893488147419 0 55340232221128 false",
               "filter_match (4,0,1,0,11000,49) \"level\" \"Value\" \"1\" 0 202914184810805 0 221360928884514 false",
               "filter_limit", "filter_ack u2", "filter_key_not_found"}));
}

// Without a scope, or when nothing in scope can match, the filter ends at
// once with "filter_key_not_found"; a scope of skipped tasks only (whose
// address space matches the function) ends with "filter_done" instead of
// spinning for ever.
TEST_F(Filter, ScopesThatMatchNothing) {
    DaemonRun r = run("small.zoq", "var1 7\nnext 1 0 true u1\ntype 2\nsearchall\nstatus Nothing\nnext 1 0 true u2\n"
                                   "qexit\n");
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, (Lines{"filter_ack u1", "filter_key_not_found", "filter_ack u2", "filter_key_not_found"}));

    r = run("skipped.zoq", "type 3\ntype 4\nsearchall\nfee work\nnext 1 0 true u1\nqexit\n");
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, (Lines{"filter_ack u1", "filter_done"}));
}

// A file still being written is valid only from its oldest record on: the
// match that starts there is not reported and does not use up the count.
TEST_F(Filter, UnfinishedFileSkipsTheMatchAtItsValidStart) {
    DaemonRun r = run("unfinished.zoq", "type 0\nsearchall\nvar1 1\nnext 2 0 true u1\nqexit\n");
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(
        r.out,
        (Lines{"filter_ack u1",
               "filter_match (4,0,1,0,11000,49) \"level\" \"Value\" \"1\" 0 202914184810805 0 221360928884514 false",
               "filter_match (4,0,1,0,21000,39) \"level\" \"Value\" \"1\" 0 387381625547900 0 405828369621610 false",
               "filter_limit"}));
    // The same search over the finished file starts with it.
    r = run("small.zoq", "type 0\nsearchall\nvar1 1\nnext 1 0 true u1\nqexit\n");
    EXPECT_EQ(r.out, (Lines{"filter_ack u1",
                            "filter_match (4,0,1,0,1000,59) \"level\" \"Value\" \"1\" 0 18446744073709 0 "
                            "36893488147419 true",
                            "filter_limit"}));
}

// Calls are searched with the tasks that hold them (kind 2 or 3 beside 4);
// the level field names the call's depth.
TEST_F(Filter, Calls) {
    DaemonRun r = run("calls.zoq", "type 2\ntype 4\nsearchall\nfee work\nnext 5 0 true u1\nfee r*\n"
                                   "next 5 0 true u2\nqexit\n");
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out,
              (Lines{"filter_ack u1",
                     "filter_match (2,4,1,0,7000,2) \"main\" \"Call\" \"work\" 0 92233720368547 0 129127208515966 false",
                     "filter_match (2,4,1,0,9000,0) \"main\" \"Call\" \"work\" 0 147573952589676 0 166020696663385 false",
                     "filter_percent 50", "filter_percent 100", "filter_done", "filter_ack u2",
                     "filter_match (2,4,1,1,6000,0) \"main\" \"Call\" \"rest\" 0 101457092405402 0 110680464442257 false",
                     "filter_percent 50", "filter_percent 100", "filter_done"}));
}

// The reported value text keeps the half-space byte that groups the
// fraction digits; matching looks at the text without it (under C the
// thousands separator is a blank).
TEST_F(Filter, ValueTextsOfDoubles) {
    DaemonRun r = run("doubles.zoq", "type 0\nsearchall\nvar1 *56789\nnext 5 0 true u1\nvar1 1234.56789\n"
                                     "next 5 0 true u2\nqexit\n");
    EXPECT_EQ(r.exit_code, 0);
    const std::string match =
        "filter_match (3,0,1,0,2000,1) \"ratio\" \"Value\" \"1 234.567\xFF" "89\" 0 36893488147419 0 "
        "55340232221128 false";
    EXPECT_EQ(r.out, (Lines{"filter_ack u1", match, "filter_percent 100", "filter_done", "filter_ack u2", match,
                            "filter_percent 100", "filter_done"}));
}

// "min" and "max" bound the search range (times in 2^-64 s: about 8.7 us and
// 37.9 us).
TEST_F(Filter, Range) {
    DaemonRun r = run("small.zoq", "type 0\nsearchall\nvar1 7\nmin 0.160000000000000\nmax 0.700000000000000\n"
                                   "next 10 0 true u1\nqexit\n");
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out,
              (Lines{"filter_ack u1", kLevel7[1], kLevel7[2], kLevel7[3], "filter_percent 100", "filter_done"}));
}

// One match per page of ten: the percent climbs by ten, only changes are
// sent, and 0 never is.
TEST_F(Filter, ProgressByPages) {
    DaemonRun r = run("paged.zoq", "type 0\nsearchall\nvar1 7\nnext 100 0 true u1\nqexit\n");
    EXPECT_EQ(r.exit_code, 0);
    Lines percents;
    int matches = 0;
    for (const std::string &line : r.out) {
        if (line.rfind("filter_percent ", 0) == 0)
            percents.push_back(line);
        matches += line.rfind("filter_match ", 0) == 0;
    }
    EXPECT_EQ(matches, 10);
    EXPECT_EQ(percents, (Lines{"filter_percent 10", "filter_percent 20", "filter_percent 30", "filter_percent 40",
                               "filter_percent 50", "filter_percent 60", "filter_percent 70", "filter_percent 80",
                               "filter_percent 90", "filter_percent 100"}));
    ASSERT_FALSE(r.out.empty());
    EXPECT_EQ(r.out.back(), "filter_done");
}

// Matches that go from one task to the next through 300 of them: each line
// has its own task's quoted name with its address space, the same entry id
// for the same task and another one for each other task, whichever task's
// match came before it.
TEST_F(Filter, EachMatchOfManyTasksHasItsOwnTasksName) {
    DaemonRun r = run("many_tasks.zoq", "type 2\nsearchall\nstatus *\nnext 1000 0 true u1\n"
                                        "prev 5 220000 false u2\nqexit\n");
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_TRUE(r.err.empty());
    std::vector<std::string> ids(kManyTasks);
    std::vector<int> order;
    for (const std::string &line : r.out) {
        unsigned long long id = 0, type = 0, vas = 0, level = 0, tsc = 0, index = 0;
        int used = 0;
        if (std::sscanf(line.c_str(), "filter_match (%llu,%llu,%llu,%llu,%llu,%llu) %n", &id, &type, &vas, &level,
                        &tsc, &index, &used) != 6)
            continue;
        int k = static_cast<int>(tsc % 100000 / 100);
        ASSERT_LT(k, kManyTasks) << line;
        order.push_back(k);
        std::string name = "\"t\\\"" + std::to_string(k) + "\\\\@" + (k < 290 ? "proc" : "other") + "\"";
        std::string rest = line.substr(static_cast<size_t>(used));
        EXPECT_EQ(rest.substr(0, name.size() + 10), name + " \"Status\" ") << line;
        EXPECT_EQ(type, 2u) << line;
        std::string entry = std::to_string(id) + "," + std::to_string(vas);
        if (ids[static_cast<size_t>(k)].empty())
            ids[static_cast<size_t>(k)] = entry;
        EXPECT_EQ(ids[static_cast<size_t>(k)], entry) << line;
    }
    // Every task three times forward, but for the trace's last record (task
    // 299's third status), which starts where the trace ends and is not
    // reported; then five backward from TSC 220000 (task 199 of the second
    // round down to task 195).
    const size_t forward = 3u * kManyTasks - 1;
    ASSERT_EQ(order.size(), forward + 5);
    for (size_t i = 0; i < forward; i++)
        EXPECT_EQ(order[i], static_cast<int>(i % kManyTasks));
    EXPECT_EQ(std::vector<int>(order.begin() + forward, order.end()), (std::vector<int>{199, 198, 197, 196, 195}));
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(std::unique(ids.begin(), ids.end()), ids.end());
}

// The browsing mode of a negative count reports nothing and holds its match
// until a cancel; after the end of input none can come, so it ends and the
// daemon exits (the replies after the end of input are dropped).
TEST_F(Filter, BrowsingModeEndsAtTheEndOfInput) {
    DaemonRun r = run("small.zoq", "type 0\nsearchall\nvar1 7\nnext -1 0 true u1\n", true);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_TRUE(r.err.empty());
}

} // namespace
