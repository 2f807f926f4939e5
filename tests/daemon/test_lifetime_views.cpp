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

// The call of "compute" in 4000-5000 among Running 1000, Ready 9000 and
// Running 9700, and the events "tick" at 1500 and "tock" at 9800. The
// lifetime line, when not empty, comes before the call's lines (before the
// task's call level is made) or after them.
std::string item_lifetime_script(const std::string &lifetime, bool before_the_call) {
    const std::string line = lifetime.empty() ? "" : "IBE lifetime=" + lifetime + " id=0x20\n";
    const std::string call = R"(FNC time=5000 task=0x20 kind=LEAVE depth=0 address=0x1000
FNC time=4000 task=0x20 kind=ENTER depth=0 address=0x1000
)";
    return task_script(R"(EVT time=9800 task=0x20 text="tock"
STS time=9700 task=0x20 status=0
STS time=9000 task=0x20 status=1
)" + (before_the_call ? line + call : call + line) +
                       R"(EVT time=1500 task=0x20 text="tick"
STS time=1000 task=0x20 status=0
)");
}

// The lifetimes aimed at the event or the status items of the task.
const std::pair<const char *, const char *> kItemLifetimes[] = {
    {"event_begin", "BEGIN_AT_SPECIFIED target=EVT time=9500"},
    {"event_end", "END_AT_SPECIFIED target=EVT time=2000"},
    {"status_begin", "BEGIN_AT_SPECIFIED target=STS time=9500"},
    {"status_end", "END_AT_SPECIFIED target=STS time=2000"},
};

// The task begins at 3000, after its call of "compute" in 1000-1500, with
// Running 500 and Ready 9000.
const std::string kBegunAfterACall = task_script(R"(STS time=9000 task=0x20 status=1
IBE lifetime=BEGIN_AT_SPECIFIED target=TDL id=0x20 time=3000
FNC time=1500 task=0x20 kind=LEAVE depth=0 address=0x1000
FNC time=1000 task=0x20 kind=ENTER depth=0 address=0x1000
STS time=500 task=0x20 status=0
)");

// A second function named "compute" (0x2000 to 0x20ff), called in
// 7000-8000; the task ends at 6000, after its call level was made, and
// calls the first "compute" in 3000-5000: Running 1000, Ready 9000.
const std::string kTwinNames = testutil::kComputeTaskHead +
                               R"(FDL name="compute" vas=0x10 exe="proc.elf" low=0x2000 high=0x20ff
STS time=9000 task=0x20 status=1
FNC time=8000 task=0x20 kind=LEAVE depth=0 address=0x2000
FNC time=7000 task=0x20 kind=ENTER depth=0 address=0x2000
IBE lifetime=END_AT_SPECIFIED target=TDL id=0x20 time=6000
FNC time=5000 task=0x20 kind=LEAVE depth=0 address=0x1000
FNC time=3000 task=0x20 kind=ENTER depth=0 address=0x1000
STS time=1000 task=0x20 status=0
close
)";

class LifetimeViews : public dstest::DaemonSuite<LifetimeViews> {
public:
    static dstest::TraceScripts traces() {
        dstest::TraceScripts files = {{"ended.zoq", kEnded},
                                      {"ended_calls.zoq", kEndedCalls},
                                      {"begun_calls.zoq", kBegunCalls},
                                      {"variable.zoq", variable_script()},
                                      {"begun_after_a_call.zoq", kBegunAfterACall},
                                      {"twin_names.zoq", kTwinNames},
                                      {"no_item_lifetime.zoq", item_lifetime_script("", true)}};
        for (const auto &[name, lifetime] : kItemLifetimes) {
            files.emplace_back(std::string(name) + "_before.zoq", item_lifetime_script(lifetime, true));
            files.emplace_back(std::string(name) + "_after.zoq", item_lifetime_script(lifetime, false));
        }
        return files;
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
// A browse over all time of the function of the call in progress at tsc on
// level 0 ("callstats"; with name, "callstats_name" with that name).
std::string callstats(uint64_t tsc, const std::string &name = "") {
    return std::string(name.empty() ? "callstats" : "callstats_name") + " 2 1 0 " + std::to_string(tsc) +
           (name.empty() ? "" : " " + name) +
           " 0 0 9223372036854775807 18446744073709551615 0 0 9223372036854775807 18446744073709551615 c1";
}

// The browse of "compute" in ended_calls.zoq: the call in 3000-5000.
const Lines kEndedCallsBrowse = {
    "callbrowser_ack c1",
    "callbrowser_name \"compute\"",
    "callbrowser_percent 0",
    "callbrowser_percent 70 0",
    "callbrowser_percent 100 0",
    "callbrowser_result 0 5000 0 55340232221128 0 36893488147419 0 36893488147419 0 36893488147419 0",
    "callbrowser_done 0 36893488147419 0 36893488147419 0 36893488147419 0 36893488147419 0 36893488147419 0 "
    "36893488147419 0 36893488147419 0 36893488147419 0 36893488147419 0 36893488147419 0 36893488147419 0 "
    "36893488147419",
    "callbrowser_break"};
// The browse of "compute" in begun_calls.zoq: the calls in 7000-8000 and
// 2500-3000.
const Lines kBegunCallsBrowse = {
    "callbrowser_ack c1",
    "callbrowser_name \"compute\"",
    "callbrowser_percent 0",
    "callbrowser_percent 60 0",
    "callbrowser_result 0 8000 0 129127208515966 0 18446744073709 0 9223372036854 0 9223372036854 0",
    "callbrowser_break",
    "callbrowser_percent 100 0",
    "callbrowser_result 0 3000 0 46116860184273 0 9223372036854 0 0 0 0 0",
    "callbrowser_done 0 18446744073709 0 13835058055282 0 9223372036854 0 27670116110564 0 9223372036854 0 "
    "4611686018427 0 0 0 9223372036854 0 9223372036854 0 4611686018427 0 0 0 9223372036854",
    "callbrowser_break"};

struct ViewCase {
    const char *name;
    const char *file;
    Lines summary; // "summarize 6500 8500"
    uint64_t call; // a TSC of a call of the task
    Lines browse;  // "firehose", then callstats(call)
    Lines profile; // the figures of the profile file
};

// Running 4000 ends with the task at 6000, so nothing of it lies in
// 6500-8500; the call at 7000-8000 is not the task's when the task ends at
// 6000. When the task begins at 2500, the call at 1000-3000 is its call from
// 2500 on, and of the statuses only those from 3000 on are the task's, so
// that call does not run. Where a call is the task's, the browser's running
// time (the fourth time of its result) is the profile's RUNNING_TIME.
const ViewCase kViewCases[] = {
    {"EndedTask",
     "ended.zoq",
     kNothingAfterTheEnd,
     7500,
     {"callbrowser_ack c1", "callbrowser_done 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0"},
     {R"({"ENTRY":"NO_FEE_SWT","SWT_ID":32,"VAS_ID":16,"TIME":2000})"}},
    {"EndedTaskWithCalls",
     "ended_calls.zoq",
     kNothingAfterTheEnd,
     4000,
     kEndedCallsBrowse,
     {R"({"ENTRY":"FNC_DATA","SWT_ID":32,"VAS_ID":16,"PC":4096,"COUNT":1,"TIME":2000,"TOTAL_TIME":2000,)"
      R"("RUNNING_TIME":2000,"TOTAL_RUNNING_TIME":0})"}},
    {"BegunTaskWithCalls",
     "begun_calls.zoq",
     {"tasksummarizer_results", "tasksummarizer_start_signal 2 2 1 0",
      "tasksummarizer_data \"Context Switches\" 0.000000 0.000000 0.000000 \"true\" 2 true",
      "tasksummarizer_data \"Running\" 1.000000 0.000000 1.000000 \"true\" 25.0000 false",
      "tasksummarizer_data \"Blocked\" 0.0 0.0 0.0 \"false\"  0.0000 false",
      "tasksummarizer_data \"Debug Halted\" 0.0 0.0 0.0 \"false\"  0.0000 false",
      "tasksummarizer_data \"Ready\" 0.549020 0.819608 0.521569 \"false\" 75.0000 false",
      "tasksummarizer_data \"Running\" 0.000000 0.000000 0.000000 \"true\" 25.0000 true",
      "tasksummarizer_data \"Ready\" 0.000000 0.000000 0.000000 \"false\" 75.0000 true",
      "tasksummarizer_end"},
     7500,
     kBegunCallsBrowse,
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
    DaemonRun r = run(GetParam().file, "firehose\n" + callstats(GetParam().call) + "\nqexit\n");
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

// ---- Lifetimes aimed at a task's event or status items ----

const std::string kEventSearch = "type 3\nsearchall\nevent *\n";
const std::string kTaskCallSearch = "type 2\ntype 4\nsearchall\nfee compute\n";
const std::string kAllMatches = "next 20 0 true s1\nqexit\n";
const Lines kTick = {
    R"(filter_match (2,3,1,0,1500,1) "main" "Event" "tick" 0 27670116110564 0 180778091922353 false)"};
const Lines kTock = {
    R"(filter_match (2,3,1,0,9800,0) "main" "Event" "tock" 0 180778091922353 0 180778091922353 false)"};
const Lines kTickAndTock = {kTick[0], kTock[0]};
const Lines kAllStatuses = {
    R"(filter_match (2,2,1,0,1000,2) "main" "Status" "Running" 0 18446744073709 0 166020696663385 true)",
    R"(filter_match (2,2,1,0,9000,1) "main" "Status" "Ready" 0 166020696663385 0 178933417514982 false)",
    R"(filter_match (2,2,1,0,9700,0) "main" "Status" "Running" 0 178933417514982 0 180778091922353 false)"};

struct ItemLifetimeCase {
    std::string name;
    std::string file;
    Lines events, statuses; // the matches of the searches, oldest first
    bool running;           // the call runs (in 4000-5000) as the task's statuses give it
};

void PrintTo(const ItemLifetimeCase &c, std::ostream *os) {
    *os << c.name;
}

std::vector<ItemLifetimeCase> item_lifetime_cases() {
    struct Expected {
        const char *name;
        Lines events, statuses;
        bool running;
    };
    // A begin at 9500 leaves "tock" and Running 9700 to the items it bounds;
    // an end at 2000 leaves "tick" and Running 1000, cut at 2000. Statuses
    // outside their lifetime give the call no running time.
    const Expected expected[] = {
        {"event_begin", kTock, kAllStatuses, true},
        {"event_end",
         {R"(filter_match (2,3,1,0,1500,1) "main" "Event" "tick" 0 27670116110564 0 36893488147419 false)"},
         kAllStatuses,
         true},
        {"status_begin", kTickAndTock, {kAllStatuses[2]}, false},
        {"status_end",
         kTickAndTock,
         {R"(filter_match (2,2,1,0,1000,2) "main" "Status" "Running" 0 18446744073709 0 36893488147419 true)"},
         false},
    };
    std::vector<ItemLifetimeCase> cases = {
        {"NoItemLifetime", "no_item_lifetime.zoq", kTickAndTock, kAllStatuses, true}};
    for (const Expected &e : expected)
        for (const char *when : {"before", "after"}) {
            std::string name = e.name;
            std::string camel;
            for (size_t i = 0; i < name.size(); i++)
                if (name[i] != '_')
                    camel += i == 0 || name[i - 1] == '_' ? static_cast<char>(name[i] - 'a' + 'A') : name[i];
            cases.push_back({camel + (when[0] == 'b' ? "BeforeTheCall" : "AfterTheCall"),
                             name + "_" + when + ".zoq", e.events, e.statuses, e.running});
        }
    return cases;
}

class ItemLifetime : public LifetimeViews, public ::testing::WithParamInterface<ItemLifetimeCase> {};

// A lifetime of the task's event or status items bounds those items and
// leaves the task's call to the search, the call browser and the profile,
// whether it comes before or after the call level is made.
TEST_P(ItemLifetime, BoundsItsItemsAndLeavesTheCalls) {
    const ItemLifetimeCase &c = GetParam();
    DaemonRun events = run(c.file, kEventSearch + kAllMatches);
    Lines want = {"filter_ack s1"};
    want.insert(want.end(), c.events.begin(), c.events.end());
    want.push_back("filter_done");
    EXPECT_EQ(testutil::without_prefix(events.out, "filter_percent "), want);

    DaemonRun statuses = run(c.file, "type 2\nsearchall\nstatus *\n" + kAllMatches);
    want = {"filter_ack s1"};
    want.insert(want.end(), c.statuses.begin(), c.statuses.end());
    want.push_back("filter_done");
    EXPECT_EQ(testutil::without_prefix(statuses.out, "filter_percent "), want);

    DaemonRun calls = run(c.file, kTaskCallSearch + kAllMatches);
    EXPECT_EQ(
        testutil::without_prefix(calls.out, "filter_percent "),
        (Lines{
            "filter_ack s1",
            R"(filter_match (2,4,1,0,5000,0) "main" "Call" "compute" 0 73786976294838 0 92233720368547 false)",
            "filter_done"}));

    // The call's duration, then its running time and its running time
    // outside callees, each as max, average, minimum and total.
    const std::string run_time = c.running ? " 0 18446744073709" : " 0 0";
    std::string done = "callbrowser_done";
    for (int i = 0; i < 4; i++)
        done += " 0 18446744073709";
    for (int i = 0; i < 8; i++)
        done += run_time;
    DaemonRun browse = run(c.file, "firehose\n" + callstats(4500) + "\nqexit\n");
    EXPECT_EQ(
        testutil::without_prefix(browse.out, "callbrowser_percent "),
        (Lines{"callbrowser_ack c1", "callbrowser_name \"compute\"",
               "callbrowser_result 0 5000 0 73786976294838 0 18446744073709" + run_time + run_time + " 0",
               done, "callbrowser_break"}));

    EXPECT_EQ(
        profile_figures(c.file),
        Lines{std::string(R"({"ENTRY":"FNC_DATA","SWT_ID":32,"VAS_ID":16,"PC":4096,"COUNT":1,"TIME":1000,)") +
              R"("TOTAL_TIME":1000,"RUNNING_TIME":)" + (c.running ? "1000" : "0") +
              R"(,"TOTAL_RUNNING_TIME":0})"});
}

INSTANTIATE_TEST_SUITE_P(Files, ItemLifetime, ::testing::ValuesIn(item_lifetime_cases()),
                         [](const ::testing::TestParamInfo<ItemLifetimeCase> &info) {
                             return info.param.name;
                         });

// ---- The call in progress at a TSC ----

const Lines kNoCallThere = {"callbrowser_ack c1", "callbrowser_aborted"};

struct CallAtCase {
    const char *name;
    const char *file;
    uint64_t tsc;
    const char *function; // for "callstats_name", or empty
    Lines browse;         // "firehose", then the browse
};

void PrintTo(const CallAtCase &c, std::ostream *os) {
    *os << c.name;
}

// "callstats" browses the function of the call that the views show in
// progress at its TSC: outside the task's or the level's lifetime no call is
// in progress, even where a record of one lies, and a call that opened
// before a begin is in progress from the begin on.
const CallAtCase kCallAtCases[] = {
    {"InsideACallOfALevelAfterItsBegin", "begun_calls.zoq", 2800, "", kBegunCallsBrowse},
    {"InsideACallOfALevelBeforeItsBegin", "begun_calls.zoq", 2000, "", kNoCallThere},
    {"InsideACallWhollyBeforeTheBegin", "begun_after_a_call.zoq", 1200, "", kNoCallThere},
    {"BetweenCallsBeforeTheBegin", "begun_after_a_call.zoq", 2000, "", kNoCallThere},
    {"InsideACallBeforeTheTasksEnd", "ended_calls.zoq", 4000, "", kEndedCallsBrowse},
    {"InsideACallAfterTheTasksEnd", "ended_calls.zoq", 7500, "", kNoCallThere},
    // Of two functions of one name, the call at the TSC chooses; where no
    // call is, the name alone does not.
    {"NamedInsideACallBeforeTheTasksEnd",
     "twin_names.zoq",
     4000,
     "compute",
     {"callbrowser_ack c1", "callbrowser_name \"compute\"", "callbrowser_percent 0",
      "callbrowser_percent 50 0", "callbrowser_percent 100 0", kEndedCallsBrowse[5], kEndedCallsBrowse[6],
      "callbrowser_break"}},
    {"NamedInsideACallAfterTheTasksEnd", "twin_names.zoq", 7500, "compute", kNoCallThere},
};

class CallAt : public LifetimeViews, public ::testing::WithParamInterface<CallAtCase> {};

TEST_P(CallAt, BrowsesTheFunctionOfTheCallTheViewsShow) {
    const CallAtCase &c = GetParam();
    DaemonRun r = run(c.file, "firehose\n" + callstats(c.tsc, c.function) + "\nqexit\n");
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, c.browse);
}

INSTANTIATE_TEST_SUITE_P(Files, CallAt, ::testing::ValuesIn(kCallAtCases),
                         [](const ::testing::TestParamInfo<CallAtCase> &info) { return info.param.name; });

} // namespace
