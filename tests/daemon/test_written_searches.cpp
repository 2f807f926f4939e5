// The daemon's searches over files our writer writes report the intervals
// and texts that were written: core states with the binary hardware-thread
// and system-load switches on and off, enum-valued string variables with odd
// and even values, nested stack levels and a level open at the end, and a
// call ended by an enumeration value; filters bounded at the signal's bounds
// of files whose keys lie outside them.
#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "common/zoqgen_scripts.h"
#include "daemon_runner.h"
#include "dataset_fixture.h"
#include "suite_fixture.h"

namespace {

using daemon_run::DaemonRun;
using daemon_run::Lines;

// An enum-valued string variable taking the values 0, 1, 2, 3 at 200, 300,
// 400, 500; stack "frames": outer from 100 to 400 with inner from 200 to 300
// inside; stack "open": around from 100 to the end (level -1), inside from
// 200 to 300.
const std::string kStringsAndStacks = testutil::kModeEnumHead + R"(SDL id=0x40 group=0x10 group_type=vas name="frames"
SDL id=0x41 group=0x10 group_type=vas name="open"
PRP key=FILE_UNIQUIFIER value=0x5eed
STR time=500 id=0x32 group=0x10 group_type=vas number=3
STK time=400 id=0x40 group=0x10 group_type=vas text="outer"
STR time=400 id=0x32 group=0x10 group_type=vas number=2
STK time=300 id=0x40 group=0x10 group_type=vas text="inner"
STK time=300 id=0x41 group=0x10 group_type=vas text="inside"
STR time=300 id=0x32 group=0x10 group_type=vas number=1
STK time=200 id=0x40 group=0x10 group_type=vas text="inner" pop=1
STK time=200 id=0x41 group=0x10 group_type=vas text="inside" pop=1
STR time=200 id=0x32 group=0x10 group_type=vas number=0
STK time=100 id=0x40 group=0x10 group_type=vas text="outer" pop=1
STK time=100 id=0x41 group=0x10 group_type=vas text="around" pop=1
)";

// A call of work from 5000 to 7000, then the text "phase" from 7200 to 7500
// ended by the enumeration value "teardown" (the value's first text).
const std::string kEnumCall = testutil::phase_call_script(R"(EVD key=3 number=0 a="up" b="setup"
EVD key=3 number=1 a="down" b="teardown"
)");

// The fraction of a second of a TSC at 1 GHz: the times the matches carry.
std::string at(uint64_t tsc) {
    unsigned __int128 f = (static_cast<unsigned __int128>(tsc) << 64) / 1000000000u;
    return "0 " + std::to_string(static_cast<uint64_t>(f));
}

std::string match(const std::string &ref, const std::string &name, const std::string &kind, const std::string &text,
                  uint64_t start, uint64_t end, bool flag = false) {
    return "filter_match " + ref + " \"" + name + "\" \"" + kind + "\" \"" + text + "\" " + at(start) + " " +
           at(end) + (flag ? " true" : " false");
}

// The reply lines without the progress lines.
Lines without_percent(const Lines &lines) { return testutil::without_prefix(lines, "filter_percent "); }

class WrittenSearches : public dstest::DaemonWork<> {
protected:
    // Writes script, loads it and runs the lines after it.
    DaemonRun run(const std::string &script, const std::string &lines) {
        std::string trace = dir_.path("trace.zoq");
        EXPECT_EQ(dstest::run_zoqgen(dir_, script, trace), 0) << "zoqgen failed or is missing";
        return run_session("load " + trace + "\n" + lines);
    }
    dstest::TempDir dir_;
};

TEST_F(WrittenSearches, CoreStatesWithEachSwitchSetting) {
    const Lines want = {
        "filter_ack c",
        match("(2,1,0,0,5000,0)", "core0", "Core", "main@proc", 900, 5000, true),
        match("(2,1,0,0,3000,1)", "core0", "Core", "main@proc", 900, 3000, true),
        match("(3,1,0,0,3500,0)", "core1", "Core", "main@proc", 1500, 3500),
        match("(2,1,0,0,4000,0)", "core0", "Core", "main@proc", 3000, 4000),
        "filter_done",
        "filter_ack d",
        match("(3,1,0,0,1500,1)", "core1", "Core", "aux@proc", 900, 1500, true),
        "filter_done",
    };
    for (const char *hwt : {"off", "on"})
        for (const char *load : {"off", "on"}) {
            SCOPED_TRACE(std::string("CreateBinaryHwtStatuses ") + hwt + ", CreateSystemLoad " + load);
            std::string script = std::string("switch CreateBinaryHwtStatuses ") + hwt +
                                 "\nswitch CreateSystemLoad " + load + "\n" + dstest::from_cores_script();
            DaemonRun r = run(script, "type 1\nsearchall\ncore main\nnext 10 0 true c\ncore aux\n"
                                      "next 10 0 true d\nqexit\n");
            EXPECT_EQ(r.exit_code, 0);
            EXPECT_EQ(without_percent(r.out), want);
            EXPECT_EQ(r.err, Lines{});
        }
}

// Odd and even enumeration values alike; a pattern naming two of them finds both.
TEST_F(WrittenSearches, EnumValuedStringVariables) {
    DaemonRun r = run(kStringsAndStacks, "type 5\nsearchall\nstring idle\nnext 10 0 true a\nstring busy\n"
                                         "next 10 0 true b\nstring sleeping\nnext 10 0 true c\nstring stopped\n"
                                         "next 10 0 true d\nstring s*\nnext 10 0 true e\nqexit\n");
    EXPECT_EQ(r.exit_code, 0);
    const std::string sleeping = match("(2,5,1,0,400,1)", "mode", "String", "sleeping", 400, 500);
    const std::string stopped = match("(2,5,1,0,500,0)", "mode", "String", "stopped", 500, 500);
    EXPECT_EQ(without_percent(r.out),
              (Lines{"filter_ack a", match("(2,5,1,0,200,3)", "mode", "String", "idle", 200, 300), "filter_done",
                     "filter_ack b", match("(2,5,1,0,300,2)", "mode", "String", "busy", 300, 400), "filter_done",
                     "filter_ack c", sleeping, "filter_done", "filter_ack d", stopped, "filter_done",
                     "filter_ack e", sleeping, stopped, "filter_done"}));
}

// Each level's text over its interval; the level open at the end of the
// trace is level -1 (4294967295 as the reference's unsigned depth).
TEST_F(WrittenSearches, StackLevels) {
    DaemonRun r = run(kStringsAndStacks, "type 8\nsearchall\nstring outer\nnext 10 0 true f\nstring inner\n"
                                         "next 10 0 true g\nstring inside\nnext 10 0 true h\nstring around\n"
                                         "next 10 0 true i\nqexit\n");
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(without_percent(r.out),
              (Lines{"filter_ack f", match("(3,8,1,0,400,0)", "frames", "Enter", "outer", 100, 400, true),
                     "filter_done", "filter_ack g", match("(3,8,1,1,300,0)", "frames", "Enter", "inner", 200, 300),
                     "filter_done", "filter_ack h", match("(4,8,1,0,300,0)", "open", "Enter", "inside", 200, 300),
                     "filter_done", "filter_ack i",
                     match("(4,8,1,4294967295,500,0)", "open", "Enter", "around", 100, 500, true),
                     "filter_done"}));
}

TEST_F(WrittenSearches, CallEndedByAnEnumerationValue) {
    DaemonRun r = run(kEnumCall, "type 2\ntype 4\nsearchall\nfee teardown\nnext 10 0 true a\nfee work\n"
                                 "next 10 0 true b\nqexit\n");
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(without_percent(r.out),
              (Lines{"filter_ack a", match("(2,4,1,0,7500,0)", "main", "Call", "teardown", 7200, 7500),
                     "filter_done", "filter_ack b", match("(2,4,1,0,7000,2)", "main", "Call", "work", 5000, 7000, true),
                     "filter_done"}));
}

// Files whose tree has keys outside the signal's bounds, as the writer
// writes them: a file still being written whose oldest published leaf holds
// only its first TSC, one TSC below where the signal starts, and variables
// with a begin or an end of their own among their values. A filter bounded
// at the signal's bounds walks them as any other tree: one progress line at
// the half, its matches, and its end.
TEST_F(WrittenSearches, RangesAtTheBoundsOfFilesWithKeysOutsideThem) {
    testutil::LevelValues written; // 257 values from 1000000 down to 744000, then one more after the publish
    written.newest = 1000;
    written.count = 258;
    written.modulo = 5;
    written.published = 257;
    testutil::LevelValues ended; // 100,000 values, the item ending 300 us below the newest
    ended.newest = ended.count = 100000;
    ended.lifetime = "END_AT_SPECIFIED";
    ended.at = 99700000;
    testutil::LevelValues begun = ended; // the item beginning between two values
    begun.lifetime = "BEGIN_AT_SPECIFIED";
    begun.at = 300500;
    const std::string search = "type 0\nsearchall\nvar1 *\n";
    struct Case {
        const char *name;
        testutil::LevelValues values;
        std::string lines;
        Lines want;
    } cases[] = {
        {"written", written, search + "min 0.13724396037583980\nprev 3 744500 true u1\nqexit\n",
         {"filter_ack u1", "filter_percent 50", "filter_done"}},
        {"ended", ended,
         search + "min 0.1839140384148842296\nmax 0.1839140384148842296\nnext 3 0 true u1\nqexit\n",
         {"filter_ack u1", match("(3,0,1,0,99700000,300)", "level", "Value", "0", 99700000, 99700000),
          "filter_percent 50", "filter_done"}},
        {"begun", begun,
         search + "min 0.5543246594149722\nmax 0.5543246594149722\nnext 3 0 true u1\nprev 3 300500 true u2\nqexit\n",
         {"filter_ack u1", "filter_percent 50", "filter_done", "filter_ack u2", "filter_percent 50", "filter_done"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        DaemonRun r = run(testutil::level_values_script(c.values), c.lines);
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_EQ(r.out, c.want);
        EXPECT_EQ(r.err, Lines{});
    }
}

// Items with a begin or an end of their own (IBE lines) among the records
// that the writer wrote for them: a variable and a task's statuses. A value
// belongs to its item only when it starts inside the item's lifetime, and
// ends no later than the item's end, both ways; a backward filter whose
// variable holds values past its end among its newest records ends with its
// limit or its end, the status found first. Ranges inside the lifetime give
// what they give without a lifetime.
TEST_F(WrittenSearches, ItemsWithALifetimeOfTheirOwn) {
    const std::string var_end =
        "IBE lifetime=END_AT_SPECIFIED target=VDL id=0x30 group_type=vas group=0x10 time=250000\n";
    const std::string var_begin =
        "IBE lifetime=BEGIN_AT_SPECIFIED target=VDL id=0x30 group_type=vas group=0x10 time=50500\n";
    const std::string task_end = "IBE lifetime=END_AT_SPECIFIED target=TDL id=0x20 time=6000\n";
    const std::string task_begin = "IBE lifetime=BEGIN_AT_SPECIFIED target=TDL id=0x20 time=2500\n";
    const std::vector<std::pair<uint64_t, uint32_t>> ready_at_280000 = {{280000, 0}};
    // Running at 1000 (before the task's begin), Ready at 3000, Running at
    // 4000, Ready at 9000 (after its end).
    const std::vector<std::pair<uint64_t, uint32_t>> statuses = {{1000, 1}, {3000, 0}, {4000, 1}, {9000, 0}};
    // The matches of "level" from TSC from to TSC to, one way or the other,
    // in a file of newest values: each ends at the next value or at 250000.
    auto levels = [](uint64_t newest, uint64_t from, uint64_t to) {
        Lines out;
        for (uint64_t t = from;; t = from < to ? t + 1000 : t - 1000) {
            std::string ref = "(3,0,1,0," + std::to_string(t) + "," + std::to_string(newest - t / 1000) + ")";
            out.push_back(match(ref, "level", "Value", std::to_string(t / 1000 % 10), t,
                                std::min<uint64_t>(t + 1000, 250000)));
            if (t == to) break;
        }
        return out;
    };
    auto status = [](uint64_t tsc, uint64_t index, const char *name, uint64_t end, bool first = false) {
        return match("(2,2,1,0," + std::to_string(tsc) + "," + std::to_string(index) + ")", "main", "Status", name,
                     tsc, end, first);
    };
    auto join = [](std::initializer_list<Lines> parts) {
        Lines out;
        for (const Lines &part : parts)
            out.insert(out.end(), part.begin(), part.end());
        return out;
    };
    // The status at 280000 (its task ends with the file), then values of
    // "level" from its end down, with a file of newest values.
    auto prev_from_290000 = [&](uint64_t newest, const char *percent) {
        return join({{"filter_ack u1", status(280000, 0, "Ready", newest * 1000)}, levels(newest, 250000, 250000),
                     {percent}, levels(newest, 249000, 249000), {"filter_limit"}});
    };
    const std::string status_and_values = "type 0\ntype 2\nsearchall\nvar1 *\nstatus *\nprev 3 290000 true u1\nqexit\n";
    const std::string values = "type 0\nsearchall\nvar1 *\n";
    const std::string task = "type 2\nsearchall\nstatus *\nnext 10 0 true a\nprev 10 20000 true b\n"
                             "next 10 5000 true c\nqexit\n";
    const Lines task_tail = {"filter_percent 100", "filter_done", "filter_ack c", "filter_percent 100", "filter_done"};
    struct Case {
        const char *name;
        std::string script;
        std::string lines;
        Lines want;
    } cases[] = {
        {"variable ending below its newest 300 values, backward from above its end",
         testutil::lifetime_script(var_end, 300, 300, ready_at_280000), status_and_values,
         prev_from_290000(300, "filter_percent 33")},
        {"the same with 600 values", testutil::lifetime_script(var_end, 600, 600, ready_at_280000), status_and_values,
         prev_from_290000(600, "filter_percent 25")},
        {"the same with 2000 values", testutil::lifetime_script(var_end, 2000, 2000, ready_at_280000), status_and_values,
         prev_from_290000(2000, "filter_percent 11")},
        {"variable with an end, either way across it", testutil::lifetime_script(var_end, 300, 300, ready_at_280000),
         values + "next 10 245000 true u1\nprev 3 400000 true u2\nqexit\n",
         join({{"filter_ack u1"}, levels(300, 245000, 250000), {"filter_percent 100", "filter_done", "filter_ack u2"},
               levels(300, 250000, 248000), {"filter_limit"}})},
        {"variable with a begin and an end", testutil::lifetime_script(var_begin + var_end, 300, 300, {}),
         values + "next 3 0 true u1\nprev 3 52000 true u2\nnext 10 245000 true u3\nprev 2 400000 true u4\n"
                  "next 3 100000 true u5\nprev 3 100000 true u6\nqexit\n",
         join({{"filter_ack u1"}, levels(300, 51000, 51000), {"filter_percent 50"}, levels(300, 52000, 53000),
               {"filter_limit", "filter_ack u2"}, levels(300, 52000, 51000),
               {"filter_percent 100", "filter_done", "filter_ack u3"}, levels(300, 245000, 250000),
               {"filter_percent 100", "filter_done", "filter_ack u4"}, levels(300, 250000, 249000),
               {"filter_limit", "filter_ack u5"}, levels(300, 100000, 102000), {"filter_limit", "filter_ack u6"},
               levels(300, 100000, 98000), {"filter_limit"}})},
        {"task with an end", testutil::lifetime_script(task_end, 10, 10, statuses), task,
         join({{"filter_ack a", status(1000, 3, "Running", 3000, true), status(3000, 2, "Ready", 4000),
                status(4000, 1, "Running", 6000), "filter_percent 100", "filter_done", "filter_ack b",
                status(4000, 1, "Running", 6000), status(3000, 2, "Ready", 4000),
                status(1000, 3, "Running", 3000, true)},
               task_tail})},
        {"task with a begin and an end", testutil::lifetime_script(task_begin + task_end, 10, 10, statuses), task,
         join({{"filter_ack a", status(3000, 2, "Ready", 4000), status(4000, 1, "Running", 6000),
                "filter_percent 100", "filter_done", "filter_ack b", status(4000, 1, "Running", 6000),
                status(3000, 2, "Ready", 4000)},
               task_tail})},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        DaemonRun r = run(c.script, c.lines);
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_EQ(r.out, c.want);
        EXPECT_EQ(r.err, Lines{});
    }
}

} // namespace
