// Calls beside stack dumps and lifetimes, in process: a stack dump adds a
// call level of its own below the lowest, whose root function the search,
// the call browser and the profile show, and the other levels read as they
// read without it; the writer finishes files with a stack dump under every
// lifetime of the task; the call browser names the call that starts at a
// level's start, and clips a call that ends before a window's low to zero.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/lines.h"
#include "common/temp_dir.h"
#include "common/zoqgen.h"
#include "common/zoqgen_scripts.h"
#include "daemon_fixture.h"
#include "suite_fixture.h"
#include "daemon/callbrowser.h"

namespace {

using daemon_test::Lines;

// The time of a TSC at 1 GHz as the replies write it.
std::string t(uint64_t ns) {
    unsigned __int128 fraction = (static_cast<unsigned __int128>(ns % 1000000000) << 64) / 1000000000;
    return std::to_string(ns / 1000000000) + " " + std::to_string(static_cast<uint64_t>(fraction));
}

// The in-process suites: a browser module and daemon as the daemon starts
// them, and the suite's files.
template <class Suite> class InProcess : public dstest::TraceSuite<Suite, daemon_test::DaemonFixture> {
protected:
    void SetUp() override {
        dstest::TraceSuite<Suite, daemon_test::DaemonFixture>::SetUp();
        callbrowser_state_reset();
    }
    void TearDown() override {
        callbrowser_free();
        this->input("qexit");
        this->drain();
        daemon_test::DaemonFixture::TearDown();
    }
    // The replies of lines on file, without the progress lines; the
    // profile's figure lines follow when lines write one.
    Lines session(const std::string &file, const std::vector<std::string> &lines) {
        this->input(("load " + this->trace(file)).c_str());
        this->drain();
        Lines all = this->out();
        for (const std::string &line : lines) {
            this->input(line.c_str());
            this->drain();
            Lines more = this->out();
            all.insert(all.end(), more.begin(), more.end());
        }
        Lines kept;
        for (const std::string &line : all)
            if (line.find("_percent") == std::string::npos) kept.push_back(line);
        return kept;
    }
    Lines profile(const std::string &file) {
        testutil::TempDir dir("profile_");
        std::string path = dir.path("profile.json");
        EXPECT_EQ(session(file, {"profile " + path}), Lines{"profiler_done"});
        Lines figures;
        for (const std::string &line : testutil::split_lines(testutil::read_all(path)))
            if (line.find("\"FNC_DATA\"") != std::string::npos || line.find("\"NO_FEE_SWT\"") != std::string::npos)
                figures.push_back(line);
        this->input("load");
        this->drain();
        return figures;
    }
};

const std::string kAll = "0 0 9223372036854775807 18446744073709551615";
// "callstats" of the call at tsc on level depth over all time.
std::string callstats(uint64_t tsc, const std::string &depth = "0", const std::string &uid = "c1") {
    return "callstats 2 1 " + depth + " " + std::to_string(tsc) + " " + kAll + " " + kAll + " " + uid;
}

// Task "main" with "compute" (0x1000), "report" (0x1100) and "outer"
// (0x1300): the lines follow, newest first.
std::string head() {
    return testutil::kComputeTaskHead + R"(FDL name="report" vas=0x10 exe="proc.elf" low=0x1100 high=0x11ff
FDL name="outer" vas=0x10 exe="proc.elf" low=0x1300 high=0x13ff
)";
}

// "compute" in 3000-5000 with "report" in 3500-4000 inside it, and again in
// 7000-8000; Running 1000, Ready 6000 (so that the window of a browse can
// cut a call that runs) and Ready 9000.
const std::string kCalls = testutil::kComputeReportCalls;
// The stack-dump sample before the oldest call: the task was inside "outer".
const std::string kSample = "FNC time=2500 task=0x20 kind=INSIDE address=0x1310\n";

// The calls, with dump the sample, and the oldest status; lifetime lines
// newest before the calls, oldest after the sample.
std::string calls_script(bool dump, const std::string &newest = "", const std::string &oldest = "") {
    return head() + newest + kCalls + (dump ? kSample : "") + oldest + "STS time=1000 task=0x20 status=0\n" +
           "close\n";
}

struct DumpCase {
    const char *name;
    std::string newest, oldest;
    // The span of the stack dump's level: the task's lifetime, else the
    // file's first and last TSC.
    uint64_t start, end;
};

const DumpCase kDumpCases[] = {
    {"no_lifetime", "", "", 1000, 9000},
    {"task_begins_before_the_calls", "", "IBE lifetime=BEGIN_AT_SPECIFIED target=TDL id=0x20 time=2000\n", 2000,
     9000},
    {"calls_begin_before_them", "", "IBE lifetime=BEGIN_AT_SPECIFIED target=FNC id=0x20 time=2000\n", 2000, 9000},
    {"task_ends_after_the_calls", "IBE lifetime=END_AT_SPECIFIED target=TDL id=0x20 time=8500\n", "", 1000, 8500},
    {"task_begins_and_ends", "IBE lifetime=END_AT_SPECIFIED target=TDL id=0x20 time=8500\n",
     "IBE lifetime=BEGIN_AT_SPECIFIED target=TDL id=0x20 time=2000\n", 2000, 8500},
};

class StackDumpCalls : public InProcess<StackDumpCalls> {
public:
    static dstest::TraceScripts traces() {
        dstest::TraceScripts files;
        for (const DumpCase &c : kDumpCases) {
            files.emplace_back(std::string(c.name) + "_dump.zoq", calls_script(true, c.newest, c.oldest));
            files.emplace_back(std::string(c.name) + ".zoq", calls_script(false, c.newest, c.oldest));
        }
        return files;
    }
};

const std::vector<std::string> kSearch = {"type 2", "type 4", "searchall", "fee *", "next 20 0 true s1"};

Lines without_outer(const Lines &lines) {
    Lines kept;
    for (const std::string &line : lines)
        if (line.find("\"outer\"") == std::string::npos && line.find("\"PC\":4864") == std::string::npos)
            kept.push_back(line);
    return kept;
}

// A stack dump adds the level of "outer" with its one call across the
// task's lifetime; every other call reads in the search, the browses of
// "compute" (by a call at depth 0, by name, drained by nextcall) and the
// profile as without the dump.
TEST_F(StackDumpCalls, DumpAddsItsLevelAndLeavesTheOtherCalls) {
    for (const DumpCase &c : kDumpCases) {
        SCOPED_TRACE(c.name);
        const std::string dump = std::string(c.name) + "_dump.zoq", plain = std::string(c.name) + ".zoq";
        const std::string outer = "(2,4,1,4294967295," + std::to_string(c.end) + ",0) \"main\" \"Call\" \"outer\" " +
                                  t(c.start) + " " + t(c.end);

        Lines with = session(dump, kSearch), without = session(plain, kSearch);
        input("load");
        drain();
        EXPECT_EQ(without_outer(with), without);
        EXPECT_EQ(std::count_if(with.begin(), with.end(),
                                [&](const std::string &l) { return l.find(outer) != std::string::npos; }),
                  1)
            << testing::PrintToString(with);

        const std::vector<std::string> browses = {
            callstats(3200), "nextcall",
            "callstats_name 2 1 0 1 compute " + kAll + " " + kAll + " c2", "nextcall"};
        with = session(dump, browses);
        without = session(plain, browses);
        input("load");
        drain();
        EXPECT_EQ(with, without);
        EXPECT_NE(std::find(with.begin(), with.end(), "callbrowser_name \"compute\""), with.end());
        EXPECT_EQ(std::count_if(with.begin(), with.end(),
                                [](const std::string &l) { return l.rfind("callbrowser_result 0 ", 0) == 0; }),
                  4)
            << testing::PrintToString(with);

        // The dump's level, browsed at a call of it: "outer", the one call.
        Lines level = session(dump, {"firehose", callstats(3200, "4294967295")});
        ASSERT_GE(level.size(), 3u) << testing::PrintToString(level);
        EXPECT_EQ(level[0], "callbrowser_ack c1");
        EXPECT_EQ(level[1], "callbrowser_name \"outer\"");
        EXPECT_EQ(level[2].rfind("callbrowser_result -1 " + std::to_string(c.end) + " " + t(c.start) + " " +
                                     t(c.end - c.start) + " ",
                                 0),
                  0u)
            << level[2];
        input("load");
        drain();

        Lines figures = profile(dump), plain_figures = profile(plain);
        EXPECT_EQ(without_outer(figures), plain_figures);
        EXPECT_EQ(plain_figures.size(), 2u);
        EXPECT_EQ(figures.size(), 3u) << testing::PrintToString(figures);
    }
}

// The file without lifetimes alone.
class StackDumpExact : public InProcess<StackDumpExact> {
public:
    static dstest::TraceScripts traces() { return {{"no_lifetime_dump.zoq", calls_script(true)}}; }
};

// The exact replies of the file without lifetimes.
TEST_F(StackDumpExact, DumpWithoutLifetimesReadsExactly) {
    Lines search = session("no_lifetime_dump.zoq", kSearch);
    EXPECT_EQ(search,
              (Lines{"filter_ack s1",
                     "filter_match (2,2,1,0,1000,2) \"main\" \"Status\" \"Running\" " + t(1000) + " " + t(6000) +
                         " true",
                     "filter_match (2,4,1,4294967295,9000,0) \"main\" \"Call\" \"outer\" " + t(1000) + " " +
                         t(9000) + " true",
                     "filter_match (2,4,1,0,5000,2) \"main\" \"Call\" \"compute\" " + t(3000) + " " + t(5000) +
                         " false",
                     "filter_match (2,4,1,1,4000,0) \"main\" \"Call\" \"report\" " + t(3500) + " " + t(4000) +
                         " false",
                     "filter_match (2,2,1,0,6000,1) \"main\" \"Status\" \"Ready\" " + t(6000) + " " + t(9000) +
                         " false",
                     "filter_match (2,4,1,0,8000,0) \"main\" \"Call\" \"compute\" " + t(7000) + " " + t(8000) +
                         " false",
                     "filter_done"}));
    input("load");
    drain();
    // "outer" runs in 1000-6000 and calls "compute" for 2000 of them.
    Lines level = session("no_lifetime_dump.zoq", {"firehose", callstats(1000, "4294967295")});
    EXPECT_EQ(level, (Lines{"callbrowser_ack c1", "callbrowser_name \"outer\"",
                            "callbrowser_result -1 9000 " + t(1000) + " " + t(8000) + " " + t(5000) + " " +
                                t(3000) + " 0",
                            "callbrowser_done " + t(8000) + " " + t(8000) + " " + t(8000) + " " + t(8000) + " " +
                                t(5000) + " " + t(5000) + " " + t(5000) + " " + t(5000) + " " + t(3000) + " " +
                                t(3000) + " " + t(3000) + " " + t(3000),
                            "callbrowser_break"}));
    input("load");
    drain();
    EXPECT_EQ(profile("no_lifetime_dump.zoq"),
              (Lines{R"({"ENTRY":"FNC_DATA","SWT_ID":32,"VAS_ID":16,"PC":4352,"COUNT":1,"TIME":500,"TOTAL_TIME":500,"RUNNING_TIME":500,"TOTAL_RUNNING_TIME":0})",
                     R"({"ENTRY":"FNC_DATA","SWT_ID":32,"VAS_ID":16,"PC":4096,"COUNT":2,"TIME":2500,"TOTAL_TIME":3000,"RUNNING_TIME":1500,"TOTAL_RUNNING_TIME":0})",
                     R"({"ENTRY":"FNC_DATA","SWT_ID":32,"VAS_ID":16,"PC":4864,"COUNT":1,"TIME":5000,"TOTAL_TIME":8000,"RUNNING_TIME":3000,"TOTAL_RUNNING_TIME":0})"}));
}

} // namespace

namespace {

// ---- The writer: a stack dump under every lifetime of the task ----

const char *const kLifetimeWords[] = {"BEGIN_AT_SPECIFIED", "END_AT_SPECIFIED", "CREATE_AT_SPECIFIED",
                                      "DESTROY_AT_SPECIFIED"};
const char *const kTaskTargets[] = {"TDL", "FNC", "STS", "EVT"};

// "compute" in 7000-8000 and the stack-dump sample at 2500; the lifetime
// line at 6500 comes before the call, or with last after the sample (the
// dump is then processed at the close).
std::string lifetime_dump_script(const std::string &word, const std::string &target, bool last) {
    const std::string line = "IBE lifetime=" + word + " target=" + target + " id=0x20 time=6500\n";
    return head() + (last ? "" : line) + R"(STS time=9000 task=0x20 status=1
FNC time=8000 task=0x20 kind=LEAVE depth=0 address=0x1000
FNC time=7000 task=0x20 kind=ENTER depth=0 address=0x1000
STS time=6000 task=0x20 status=0
)" + kSample + "STS time=1000 task=0x20 status=0\n" + (last ? line : "") +
           "close\n";
}

// Every file is finished with its marker.
TEST(StackDumpWriter, FinishesFilesWithAStackDumpUnderEveryLifetime) {
    testutil::TempDir dir("dump_lifetimes_");
    for (const char *word : kLifetimeWords)
        for (const char *target : kTaskTargets)
            for (bool last : {false, true}) {
                // A CREATE is where the task's entries end in the writer's
                // walk: a later entry of it names no task.
                if (std::string(word) == "CREATE_AT_SPECIFIED" && !last) continue;
                std::string name = std::string(word) + "_" + target + (last ? "_last" : "_first") + ".zoq";
                std::string err;
                EXPECT_EQ(testutil::run_zoqgen(dir, lifetime_dump_script(word, target, last), dir.path(name), &err), 0)
                    << name << ": " << err;
                EXPECT_TRUE(testutil::fs::exists(dir.path(name + ".ready"))) << name;
            }
}

class StackDumpCreate : public InProcess<StackDumpCreate> {
public:
    static dstest::TraceScripts traces() {
        return {{"event.zoq", lifetime_dump_script("CREATE_AT_SPECIFIED", "EVT", true)},
                {"status.zoq", lifetime_dump_script("CREATE_AT_SPECIFIED", "STS", true)}};
    }
};

// A CREATE of the task's event or status items, met after the sample, ends
// the task's registration; the dump processed at the close still gives the
// task its level of "outer", over the whole file, beside the call.
TEST_F(StackDumpCreate, DumpAfterACreateOfTheEventOrStatusItemsGivesItsLevel) {
    for (const char *file : {"event.zoq", "status.zoq"}) {
        SCOPED_TRACE(file);
        input(("load " + trace(file)).c_str());
        drain();
        out();
        for (const std::string &line : {std::string("type 2"), std::string("type 4"), std::string("searchall"),
                                        std::string("fee *"), std::string("next 20 0 true s1")}) {
            input(line.c_str());
            drain();
        }
        Lines calls;
        for (const std::string &line : out())
            if (line.find("\"Status\"") == std::string::npos && line.rfind("filter_percent", 0) != 0)
                calls.push_back(line);
        EXPECT_EQ(calls,
                  (Lines{"filter_ack s1",
                         "filter_match (2,4,1,4294967295,9000,0) \"main\" \"Call\" \"outer\" " + t(1000) + " " +
                             t(9000) + " true",
                         "filter_match (2,4,1,0,8000,0) \"main\" \"Call\" \"compute\" " + t(7000) + " " + t(8000) +
                             " false",
                         "filter_done"}));
        input("load");
        drain();
    }
}

} // namespace

namespace {

// ---- The call at a TSC, and the window's low past a call's end ----

// "compute" in 3000-5000 and 7000-8000, the ENTER at 3000 the oldest entry;
// with lifetime an own begin at 3000, given before the call level is made
// (newest) or after it (oldest).
std::string oldest_enter_script(const std::string &lifetime, bool newest) {
    const std::string line = lifetime.empty() ? "" : "IBE lifetime=" + lifetime + " id=0x20 time=3000\n";
    return testutil::kComputeTaskHead + (newest ? line : "") + R"(STS time=9000 task=0x20 status=1
FNC time=8000 task=0x20 kind=LEAVE depth=0 address=0x1000
FNC time=7000 task=0x20 kind=ENTER depth=0 address=0x1000
STS time=6000 task=0x20 status=0
FNC time=5000 task=0x20 kind=LEAVE depth=0 address=0x1000
STS time=4000 task=0x20 status=1
FNC time=3000 task=0x20 kind=ENTER depth=0 address=0x1000
)" + (newest ? "" : line) + "close\n";
}

const std::pair<const char *, std::string> kOldestEnterFiles[] = {
    {"plain.zoq", oldest_enter_script("", true)},
    {"task_newest.zoq", oldest_enter_script("BEGIN_AT_SPECIFIED target=TDL", true)},
    {"task_oldest.zoq", oldest_enter_script("BEGIN_AT_SPECIFIED target=TDL", false)},
    {"calls_newest.zoq", oldest_enter_script("BEGIN_AT_SPECIFIED target=FNC", true)},
    {"calls_oldest.zoq", oldest_enter_script("BEGIN_AT_SPECIFIED target=FNC", false)},
};

class CallAtTheLevelsStart : public InProcess<CallAtTheLevelsStart> {
public:
    static dstest::TraceScripts traces() {
        dstest::TraceScripts files;
        for (const auto &[name, script] : kOldestEnterFiles) files.emplace_back(name, script);
        return files;
    }
};

class WindowLow : public InProcess<WindowLow> {
public:
    static dstest::TraceScripts traces() { return {{"window.zoq", calls_script(false)}}; }
};

// At every call's ENTER and LEAVE TSC the browse names the call's function,
// one tick outside either it finds none: the oldest call's ENTER, at the
// level's start, included.
TEST_F(CallAtTheLevelsStart, EveryCallIsFoundFromItsEnterToItsLeave) {
    const std::pair<uint64_t, bool> kAt[] = {{2999, false}, {3000, true},  {3001, true},  {4999, true},
                                             {5000, true},  {5001, false}, {6999, false}, {7000, true},
                                             {7001, true},  {7999, true},  {8000, true},  {8001, false}};
    for (const auto &[name, script] : kOldestEnterFiles) {
        input(("load " + trace(name)).c_str());
        drain();
        out();
        for (const auto &[tsc, found] : kAt) {
            SCOPED_TRACE(std::string(name) + " at " + std::to_string(tsc));
            input(callstats(tsc).c_str());
            drain();
            Lines replies = out();
            callbrowser_free();
            ASSERT_GE(replies.size(), 2u);
            EXPECT_EQ(replies[0], "callbrowser_ack c1");
            EXPECT_EQ(replies[1], found ? "callbrowser_name \"compute\"" : "callbrowser_aborted");
        }
        input("load");
        drain();
    }
}

// A window whose low lies one fraction unit past the Time of a call's end
// (so that it converts back to the end's TSC) cuts that call, which runs up
// to its end, to nothing: no time of it is negative.
TEST_F(WindowLow, PastACallsEndClipsItToZero) {
    input(("load " + trace("window.zoq")).c_str());
    drain();
    out();
    const std::string low = "0 92233720368548", high = "0 147573952589677";
    ASSERT_EQ(t(5000), "0 92233720368547");
    input("firehose");
    input(("callstats_name 2 1 0 1 compute " + low + " " + high + " " + low + " " + high + " w1").c_str());
    drain();
    Lines replies = testutil::without_prefix(out(), "callbrowser_percent");
    ASSERT_GE(replies.size(), 5u) << testing::PrintToString(replies);
    EXPECT_EQ(replies[0], "callbrowser_ack w1");
    EXPECT_EQ(replies[1], "callbrowser_name \"compute\"");
    EXPECT_EQ(replies[4], "callbrowser_result 0 5000 " + t(3000) + " 0 0 0 0 0 0 0") << testing::PrintToString(replies);
}

} // namespace

namespace {

// ---- Two begins or two ends of a task and of its calls ----

// "compute" in 4000-6000 among Running 1000 and Ready 9000; first comes
// before the data (before the call level is made), second between the
// call's LEAVE and ENTER.
std::string two_lifetimes_script(const std::string &first, const std::string &second) {
    return testutil::kComputeTaskHead + "IBE lifetime=" + first + " id=0x20\n" + R"(STS time=9000 task=0x20 status=1
FNC time=6000 task=0x20 kind=LEAVE depth=0 address=0x1000
IBE lifetime=)" + second + R"( id=0x20
FNC time=4000 task=0x20 kind=ENTER depth=0 address=0x1000
STS time=1000 task=0x20 status=0
close
)";
}

struct TwoLifetimes {
    const char *name, *first, *second;
    uint64_t start, end; // the call as every view shows it
};

const TwoLifetimes kTwoLifetimes[] = {
    {"task_then_task", "BEGIN_AT_SPECIFIED target=TDL time=3000", "BEGIN_AT_SPECIFIED target=TDL time=5000", 5000,
     6000},
    {"calls_then_task", "BEGIN_AT_SPECIFIED target=FNC time=3000", "BEGIN_AT_SPECIFIED target=TDL time=5000", 5000,
     6000},
    {"later_task_then_task", "BEGIN_AT_SPECIFIED target=TDL time=5000", "BEGIN_AT_SPECIFIED target=TDL time=3000",
     5000, 6000},
    {"later_task_then_calls", "BEGIN_AT_SPECIFIED target=TDL time=5000", "BEGIN_AT_SPECIFIED target=FNC time=3000",
     5000, 6000},
    {"ends_later_then_earlier", "END_AT_SPECIFIED target=TDL time=8000", "END_AT_SPECIFIED target=TDL time=5000",
     4000, 5000},
    {"ends_earlier_then_later", "END_AT_SPECIFIED target=TDL time=5000", "END_AT_SPECIFIED target=TDL time=8000",
     4000, 5000},
};

class TwoLifetimesOfATask : public InProcess<TwoLifetimesOfATask> {
public:
    static dstest::TraceScripts traces() {
        dstest::TraceScripts files;
        for (const TwoLifetimes &c : kTwoLifetimes)
            files.emplace_back(std::string(c.name) + ".zoq", two_lifetimes_script(c.first, c.second));
        return files;
    }

protected:
    Lines replies(const std::string &line) {
        input(line.c_str());
        drain();
        Lines kept;
        for (const std::string &l : out())
            if (l.find("_percent") == std::string::npos && l.find("\"Status\"") == std::string::npos)
                kept.push_back(l);
        return kept;
    }
};

// The call level and the task keep one lifetime for the call: the search,
// a browse at a TSC inside the call as shown and by name, and the profile
// all show it from the later begin and to the earlier end.
TEST_F(TwoLifetimesOfATask, EveryViewShowsTheCallInTheOneLifetime) {
    for (const TwoLifetimes &c : kTwoLifetimes) {
        SCOPED_TRACE(c.name);
        input(("load " + trace(std::string(c.name) + ".zoq")).c_str());
        drain();
        out();
        for (const char *line : {"type 2", "type 4", "searchall", "fee *"}) replies(line);
        EXPECT_EQ(replies("next 20 0 true s1"),
                  (Lines{"filter_ack s1",
                         "filter_match (2,4,1,0,6000,0) \"main\" \"Call\" \"compute\" " + t(c.start) + " " + t(c.end) +
                             " false",
                         "filter_done"}));
        const std::string result =
            "callbrowser_result 0 " + std::to_string(c.end) + " " + t(c.start) + " " + t(c.end - c.start) + " ";
        for (const std::string &browse :
             {callstats((c.start + c.end) / 2), "callstats_name 2 1 0 1 compute " + kAll + " " + kAll + " c1"}) {
            Lines b = replies(browse);
            callbrowser_free();
            ASSERT_GE(b.size(), 3u) << browse << testing::PrintToString(b);
            EXPECT_EQ(b[1], "callbrowser_name \"compute\"");
            EXPECT_EQ(b[2].rfind(result, 0), 0u) << b[2];
        }
        testutil::TempDir dir("profile_");
        EXPECT_EQ(replies("profile " + dir.path("p.json")), Lines{"profiler_done"});
        std::string p = testutil::read_all(dir.path("p.json"));
        EXPECT_NE(p.find("\"PC\":4096,\"COUNT\":1,\"TIME\":" + std::to_string(c.end - c.start) +
                         ",\"TOTAL_TIME\":" + std::to_string(c.end - c.start) + ","),
                  std::string::npos)
            << p;
        input("load");
        drain();
    }
}

} // namespace
