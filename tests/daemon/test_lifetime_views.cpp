// Items with a begin or end of their own, through the real varnel_search:
// the task summary, the call browser, the profile and the search show only
// the values that start inside the item's lifetime, cut at its end, a call
// that opened before the begin from the begin on, and the browser and the
// profile give a call the same running time.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "common/lines.h"
#include "common/temp_dir.h"
#include "common/zoqgen_scripts.h"
#include "daemon_runner.h"
#include "suite_fixture.h"

namespace {

using daemon_run::DaemonRun;
using Lines = std::vector<std::string>;

// Task "main" (0x20) with the statuses Running (CORE and THICK) and Ready
// and the function "compute"; the body lines follow, newest first.
std::string task_script(const std::string &body) { return testutil::kComputeTaskHead + body + "close\n"; }

// The task ends at 6000: Ready 1000, Running 4000, Ready 9000.
const std::string kEnded = task_script(R"(STS time=9000 task=0x20 status=1
IBE lifetime=END_AT_SPECIFIED target=TDL id=0x20 time=6000
STS time=4000 task=0x20 status=0
STS time=1000 task=0x20 status=1
)");

// Ready 9000 and, before it, "compute" in 7000-8000, Running 7000 and Ready
// 7500: the newest lines of the two files with calls.
const std::string kLateCalls = R"(STS time=9000 task=0x20 status=1
FNC time=8000 task=0x20 kind=LEAVE depth=0 address=0x1000
STS time=7500 task=0x20 status=1
STS time=7000 task=0x20 status=0
FNC time=7000 task=0x20 kind=ENTER depth=0 address=0x1000
)";

// The task ends at 6000, after its call level was made: Ready 1000, Running
// 3000, Ready 5000, Running 7000, Ready 7500, Ready 9000; "compute" runs in
// 3000-5000 and 7000-8000.
const std::string kEndedCalls = task_script(kLateCalls + R"(IBE lifetime=END_AT_SPECIFIED target=TDL id=0x20 time=6000
STS time=5000 task=0x20 status=1
FNC time=5000 task=0x20 kind=LEAVE depth=0 address=0x1000
STS time=3000 task=0x20 status=0
FNC time=3000 task=0x20 kind=ENTER depth=0 address=0x1000
STS time=1000 task=0x20 status=1
)");

// The task begins at 2500: Running 1000, Running 3000, Ready 5000, Running
// 7000, Ready 7500, Ready 9000; "compute" runs in 1000-3000 and 7000-8000.
const std::string kBegunCalls = task_script(kLateCalls + R"(STS time=5000 task=0x20 status=1
STS time=3000 task=0x20 status=0
FNC time=3000 task=0x20 kind=LEAVE depth=0 address=0x1000
IBE lifetime=BEGIN_AT_SPECIFIED target=TDL id=0x20 time=2500
STS time=1000 task=0x20 status=0
FNC time=1000 task=0x20 kind=ENTER depth=0 address=0x1000
)");

// Variable "level" (0x30) living from 3500 to 7500, with the value k at
// k * 1000 for k from 10 down to 1.
std::string variable_script() {
    std::string s = R"(TGT frequency=1000000000
ADL id=0x10 name="proc" exe="proc.elf"
TDL id=0x20 vas=0x10 name="main"
VDL id=0x30 group=0x10 group_type=vas name="level" value_type=uint64
IBE lifetime=END_AT_SPECIFIED target=VDL id=0x30 group_type=vas group=0x10 time=7500
IBE lifetime=BEGIN_AT_SPECIFIED target=VDL id=0x30 group_type=vas group=0x10 time=3500
)";
    for (int k = 10; k >= 1; k--)
        s += "VAR time=" + std::to_string(k * 1000) + " id=0x30 group=0x10 group_type=vas task=0x20 value=" +
             std::to_string(k) + "\n";
    return s + "close\n";
}

class LifetimeViews : public dstest::DaemonSuite<LifetimeViews> {
public:
    static dstest::TraceScripts traces() {
        return {{"ended.zoq", kEnded},
                {"ended_calls.zoq", kEndedCalls},
                {"begun_calls.zoq", kBegunCalls},
                {"variable.zoq", variable_script()}};
    }

protected:
    // The lines of a profile file that give a thread's figures.
    Lines profile_figures(const std::string &file) const {
        std::string out = (work_ / "profile.json").string();
        DaemonRun r = run(file, "profile " + out + "\nqexit\n");
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_EQ(r.out, Lines{"profiler_done"});
        Lines figures;
        for (const std::string &line : testutil::split_lines(testutil::read_all(out)))
            if (line.find("\"FNC_DATA\"") != std::string::npos || line.find("\"NO_FEE_SWT\"") != std::string::npos)
                figures.push_back(line);
        return figures;
    }
};

const std::string kNoStatus = "tasksummarizer_data \"No Status\" 0.0 0.0 0.0 \"false\" 100.0000 ";
// The summary of a range in which the task has no status.
const Lines kNothingAfterTheEnd = {
    "tasksummarizer_results", "tasksummarizer_start_signal 2 2 1 0",
    "tasksummarizer_data \"Context Switches\" 0.000000 0.000000 0.000000 \"true\" 0 true",
    "tasksummarizer_data \"Running\" 1.000000 0.000000 1.000000 \"true\"  0.0000 false",
    "tasksummarizer_data \"Blocked\" 0.0 0.0 0.0 \"false\"  0.0000 false",
    "tasksummarizer_data \"Debug Halted\" 0.0 0.0 0.0 \"false\"  0.0000 false",
    "tasksummarizer_data \"Ready\" 0.549020 0.819608 0.521569 \"false\"  0.0000 false", kNoStatus + "false",
    kNoStatus + "true", "tasksummarizer_end"};
const std::string kCallstats = "callstats 2 1 0 7500 0 0 9223372036854775807 18446744073709551615 0 0 "
                               "9223372036854775807 18446744073709551615 c1";

struct ViewCase {
    const char *name;
    const char *file;
    Lines summary; // "summarize 6500 8500"
    Lines browse;  // "firehose", then kCallstats
    Lines profile; // the figures of the profile file
};

// Running 4000 ends with the task at 6000, so nothing of it lies in
// 6500-8500; the call at 7000-8000 is not the task's when the task ends at
// 6000. When the task begins at 2500, the call at 1000-3000 is its call from
// 2500 on, and of the statuses only those from 3000 on are the task's, so
// that call does not run. Where a call is the task's, the browser's running
// time (the fourth time of its result) is the profile's RUNNING_TIME.
const ViewCase kViewCases[] = {
    {"EndedTask", "ended.zoq",
     kNothingAfterTheEnd,
     {"callbrowser_ack c1", "callbrowser_done 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0"},
     {R"({"ENTRY":"NO_FEE_SWT","SWT_ID":32,"VAS_ID":16,"TIME":2000})"}},
    {"EndedTaskWithCalls", "ended_calls.zoq",
     kNothingAfterTheEnd,
     {"callbrowser_ack c1", "callbrowser_name \"compute\"", "callbrowser_percent 0", "callbrowser_percent 70 0",
      "callbrowser_percent 100 0",
      "callbrowser_result 0 5000 0 55340232221128 0 36893488147419 0 36893488147419 0 36893488147419 0",
      "callbrowser_done 0 36893488147419 0 36893488147419 0 36893488147419 0 36893488147419 0 36893488147419 0 "
      "36893488147419 0 36893488147419 0 36893488147419 0 36893488147419 0 36893488147419 0 36893488147419 0 "
      "36893488147419",
      "callbrowser_break"},
     {R"({"ENTRY":"FNC_DATA","SWT_ID":32,"VAS_ID":16,"PC":4096,"COUNT":1,"TIME":2000,"TOTAL_TIME":2000,)"
      R"("RUNNING_TIME":2000,"TOTAL_RUNNING_TIME":0})"}},
    {"BegunTaskWithCalls", "begun_calls.zoq",
     {"tasksummarizer_results", "tasksummarizer_start_signal 2 2 1 0",
      "tasksummarizer_data \"Context Switches\" 0.000000 0.000000 0.000000 \"true\" 2 true",
      "tasksummarizer_data \"Running\" 1.000000 0.000000 1.000000 \"true\" 25.0000 false",
      "tasksummarizer_data \"Blocked\" 0.0 0.0 0.0 \"false\"  0.0000 false",
      "tasksummarizer_data \"Debug Halted\" 0.0 0.0 0.0 \"false\"  0.0000 false",
      "tasksummarizer_data \"Ready\" 0.549020 0.819608 0.521569 \"false\" 75.0000 false",
      "tasksummarizer_data \"Running\" 0.000000 0.000000 0.000000 \"true\" 25.0000 true",
      "tasksummarizer_data \"Ready\" 0.000000 0.000000 0.000000 \"false\" 75.0000 true", "tasksummarizer_end"},
     {"callbrowser_ack c1", "callbrowser_name \"compute\"", "callbrowser_percent 0", "callbrowser_percent 60 0",
      "callbrowser_result 0 8000 0 129127208515966 0 18446744073709 0 9223372036854 0 9223372036854 0",
      "callbrowser_break", "callbrowser_percent 100 0",
      "callbrowser_result 0 3000 0 46116860184273 0 9223372036854 0 0 0 0 0",
      "callbrowser_done 0 18446744073709 0 13835058055282 0 9223372036854 0 27670116110564 0 9223372036854 0 "
      "4611686018427 0 0 0 9223372036854 0 9223372036854 0 4611686018427 0 0 0 9223372036854",
      "callbrowser_break"},
     {R"({"ENTRY":"FNC_DATA","SWT_ID":32,"VAS_ID":16,"PC":4096,"COUNT":2,"TIME":1500,"TOTAL_TIME":1500,)"
      R"("RUNNING_TIME":500,"TOTAL_RUNNING_TIME":0})"}},
};

void PrintTo(const ViewCase &c, std::ostream *os) { *os << c.name; }

class LifetimeViewCase : public LifetimeViews, public ::testing::WithParamInterface<ViewCase> {};

TEST_P(LifetimeViewCase, SummaryOfARangeAfterTheEnd) {
    DaemonRun r = run(GetParam().file, "summarize 6500 8500\nqexit\n");
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, GetParam().summary);
}

TEST_P(LifetimeViewCase, CallBrowserResultsAndRunningTimes) {
    DaemonRun r = run(GetParam().file, "firehose\n" + kCallstats + "\nqexit\n");
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, GetParam().browse);
}

TEST_P(LifetimeViewCase, ProfileCountsAndRunningTime) {
    EXPECT_EQ(profile_figures(GetParam().file), GetParam().profile);
}

INSTANTIATE_TEST_SUITE_P(Files, LifetimeViewCase, ::testing::ValuesIn(kViewCases),
                         [](const ::testing::TestParamInfo<ViewCase> &info) { return info.param.name; });

struct SearchCase {
    const char *name;
    const char *file;
    const char *scope; // the type and pattern lines
    Lines matches;     // the matches of "next 20 0", oldest first
};

// The same items as the views above see them: a status or value belongs to
// its item only when it starts inside the lifetime, and it ends at the
// lifetime's end at the latest.
const SearchCase kSearchCases[] = {
    {"EndedTask", "ended.zoq", "type 2\nsearchall\nstatus *\n",
     {R"(filter_match (2,2,1,0,1000,2) "main" "Status" "Ready" 0 18446744073709 0 73786976294838 true)",
      R"(filter_match (2,2,1,0,4000,1) "main" "Status" "Running" 0 73786976294838 0 110680464442257 false)"}},
    {"EndedTaskWithCalls", "ended_calls.zoq", "type 2\nsearchall\nstatus *\n",
     {R"(filter_match (2,2,1,0,1000,5) "main" "Status" "Ready" 0 18446744073709 0 55340232221128 true)",
      R"(filter_match (2,2,1,0,3000,4) "main" "Status" "Running" 0 55340232221128 0 92233720368547 false)",
      R"(filter_match (2,2,1,0,5000,3) "main" "Status" "Ready" 0 92233720368547 0 110680464442257 false)"}},
    {"BegunTaskWithCalls", "begun_calls.zoq", "type 2\nsearchall\nstatus *\n",
     {R"(filter_match (2,2,1,0,3000,4) "main" "Status" "Running" 0 55340232221128 0 92233720368547 false)",
      R"(filter_match (2,2,1,0,5000,3) "main" "Status" "Ready" 0 92233720368547 0 129127208515966 false)",
      R"(filter_match (2,2,1,0,7000,2) "main" "Status" "Running" 0 129127208515966 0 138350580552821 false)",
      R"(filter_match (2,2,1,0,7500,1) "main" "Status" "Ready" 0 138350580552821 0 166020696663385 false)"}},
    {"BegunAndEndedVariable", "variable.zoq", "type 0\nsearchall\nvar1 *\n",
     {R"(filter_match (3,0,1,0,4000,6) "level" "Value" "4" 0 73786976294838 0 92233720368547 false)",
      R"(filter_match (3,0,1,0,5000,5) "level" "Value" "5" 0 92233720368547 0 110680464442257 false)",
      R"(filter_match (3,0,1,0,6000,4) "level" "Value" "6" 0 110680464442257 0 129127208515966 false)",
      R"(filter_match (3,0,1,0,7000,3) "level" "Value" "7" 0 129127208515966 0 138350580552821 false)"}},
    // A call of the task belongs to its lifetime too, as in the browser and
    // the profile: the call at 7000-8000 is not the task's when it ends at
    // 6000, although the task's call level was made before the end was set.
    {"EndedTaskCalls", "ended_calls.zoq", "type 2\ntype 4\nsearchall\nfee compute\n",
     {R"(filter_match (2,4,1,0,5000,2) "main" "Call" "compute" 0 55340232221128 0 92233720368547 false)"}},
    // The call at 1000-3000 opened before the task's begin at 2500: it is
    // the task's from the begin on, as the browser and the profile show it.
    {"BegunTaskCalls", "begun_calls.zoq", "type 2\ntype 4\nsearchall\nfee compute\n",
     {R"(filter_match (2,4,1,0,3000,2) "main" "Call" "compute" 0 46116860184273 0 55340232221128 false)",
      R"(filter_match (2,4,1,0,8000,0) "main" "Call" "compute" 0 129127208515966 0 147573952589676 false)"}},
};

void PrintTo(const SearchCase &c, std::ostream *os) { *os << c.name; }

class LifetimeSearchCase : public LifetimeViews, public ::testing::WithParamInterface<SearchCase> {};

// Forward from the start and backward from past the end give the same
// matches, in opposite orders, and nothing outside the lifetime.
TEST_P(LifetimeSearchCase, SearchKeepsToTheLifetimeBothWays) {
    const SearchCase &c = GetParam();
    DaemonRun r = run(c.file, std::string(c.scope) + "next 20 0 true s1\nprev 20 20000 true s2\nqexit\n");
    EXPECT_EQ(r.exit_code, 0);
    Lines want = {"filter_ack s1"};
    want.insert(want.end(), c.matches.begin(), c.matches.end());
    want.insert(want.end(), {"filter_done", "filter_ack s2"});
    want.insert(want.end(), c.matches.rbegin(), c.matches.rend());
    want.insert(want.end(), {"filter_done"});
    EXPECT_EQ(testutil::without_prefix(r.out, "filter_percent "), want);
}

INSTANTIATE_TEST_SUITE_P(Files, LifetimeSearchCase, ::testing::ValuesIn(kSearchCases),
                         [](const ::testing::TestParamInfo<SearchCase> &info) { return info.param.name; });

} // namespace
