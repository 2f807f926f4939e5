// The call browser, in process (line by line, with the Idles under the
// test's control) and through the real varnel_search: results with their
// running time inside and outside callees, recursion, clipping, batches and
// breaks, credits, cancels and the statistics line.
#include <gtest/gtest.h>

#include "daemon_fixture.h"
#include "daemon_runner.h"
#include "dataset_fixture.h"
#include "suite_fixture.h"
#include "daemon/callbrowser.h"
#include "daemon/daemon_state.h"
#include "daemon/dataset.h"
#include "storage/read/zoq_value.h"

#include <memory>
#include <string>
#include <vector>

namespace {

using daemon_test::Lines;

// The time of a TSC at 1 GHz as the replies write it: seconds, then the
// fraction in units of 2^-64 s.
std::string t(uint64_t ns) {
    unsigned __int128 fraction = (static_cast<unsigned __int128>(ns % 1000000000) << 64) / 1000000000;
    return std::to_string(ns / 1000000000) + " " + std::to_string(static_cast<uint64_t>(fraction));
}

// The time of running minus the time of callee, both whole-tick times (as
// the running time outside the callees is written).
std::string t_minus(uint64_t running, uint64_t callee) {
    auto fraction = [](uint64_t ns) {
        return static_cast<uint64_t>((static_cast<unsigned __int128>(ns % 1000000000) << 64) / 1000000000);
    };
    int64_t seconds = static_cast<int64_t>(running / 1000000000) - static_cast<int64_t>(callee / 1000000000);
    uint64_t a = fraction(running), b = fraction(callee);
    if (a < b)
        seconds--;
    return std::to_string(seconds) + " " + std::to_string(a - b);
}

// A result line; the running time outside callees is running - callee.
std::string result(int level, uint64_t start, uint64_t end, uint64_t duration, uint64_t running, uint64_t callee,
                   int nested) {
    return "callbrowser_result " + std::to_string(level) + " " + std::to_string(end) + " " + t(start) + " " +
           t(duration) + " " + t(running) + " " + t_minus(running, callee) + " " + std::to_string(nested);
}

std::string group(uint64_t max, uint64_t avg, uint64_t min, uint64_t total) {
    return " " + t(max) + " " + t(avg) + " " + t(min) + " " + t(total);
}

const std::string kEmptyDone = "callbrowser_done 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0";

// Thread "main": "work" calls at level 0 (A 1000-2000 with two "inner"
// callees, B 3000-4000 with a recursive "work" 3200-3800 holding an "inner"
// 3300-3400), and "work" D 5100-5200 inside an "other" 5000-6000. The task
// runs in 900-1300, 1500-1650, 1900-3500 and 5150-7000.
const char *kCallsScript = R"(TGT frequency=1000000000
ADL id=0x10 name="proc" exe="proc.elf"
ETD key=1 name="state" status=1
ESD key=1 number=0 name="Running" flag0=1 flag1=1
ESD key=1 number=1 name="Ready"
TDL id=0x20 vas=0x10 name="main" status_enum=0x8001
FDL name="work" vas=0x10 exe="proc.elf" low=0x1000 high=0x10ff
FDL name="inner" vas=0x10 exe="proc.elf" low=0x1100 high=0x11ff
FDL name="other" vas=0x10 exe="proc.elf" low=0x1200 high=0x12ff
PRP key=FILE_UNIQUIFIER value=0x5eed
STS time=8000 task=0x20 status=1
FNC time=6000 task=0x20 kind=LEAVE depth=0 address=0x1200
FNC time=5200 task=0x20 kind=LEAVE depth=1 address=0x1000
STS time=5150 task=0x20 status=0
FNC time=5100 task=0x20 kind=ENTER depth=1 address=0x1000
FNC time=5000 task=0x20 kind=ENTER depth=0 address=0x1200
FNC time=4000 task=0x20 kind=LEAVE depth=0 address=0x1000
FNC time=3800 task=0x20 kind=LEAVE depth=1 address=0x1000
STS time=3500 task=0x20 status=1
FNC time=3400 task=0x20 kind=LEAVE depth=2 address=0x1100
FNC time=3300 task=0x20 kind=ENTER depth=2 address=0x1100
FNC time=3200 task=0x20 kind=ENTER depth=1 address=0x1000
FNC time=3000 task=0x20 kind=ENTER depth=0 address=0x1000
FNC time=2000 task=0x20 kind=LEAVE depth=0 address=0x1000
STS time=1900 task=0x20 status=0
FNC time=1700 task=0x20 kind=LEAVE depth=1 address=0x1100
STS time=1650 task=0x20 status=1
FNC time=1600 task=0x20 kind=ENTER depth=1 address=0x1100
STS time=1500 task=0x20 status=0
FNC time=1400 task=0x20 kind=LEAVE depth=1 address=0x1100
STS time=1300 task=0x20 status=1
FNC time=1200 task=0x20 kind=ENTER depth=1 address=0x1100
FNC time=1000 task=0x20 kind=ENTER depth=0 address=0x1000
STS time=900 task=0x20 status=0
)";

// "callstats" of the call at tsc (depth 0) with the window and selection
// given in ns, user id u1.
std::string callstats(uint64_t tsc, uint64_t wlo, uint64_t whi, uint64_t slo, uint64_t shi) {
    return "callstats 2 1 0 " + std::to_string(tsc) + " " + t(wlo) + " " + t(whi) + " " + t(slo) + " " + t(shi) +
           " u1";
}
const std::string kAll = t(0) + " 9223372036854775807 18446744073709551615";
std::string callstats_all(uint64_t tsc, const std::string &uid = "u1") {
    return "callstats 2 1 0 " + std::to_string(tsc) + " " + kAll + " " + kAll + " " + uid;
}

// 1300 calls of "work": the first result is printed at once, the next 1000
// are stored and the walk pauses; the queued lines run beside it.
constexpr int kLongCalls = 1300;

// The result line of call i of many_calls_script (10 ticks from 1000 + 20 i,
// running all along).
std::string long_result(int i) {
    uint64_t start = 1000 + 20 * static_cast<uint64_t>(i);
    return result(0, start, start + 10, 10, 10, 0, 0);
}
// The result lines of calls from down to to, newest first.
Lines long_results(int from, int to) {
    Lines lines;
    for (int i = from; i >= to; i--)
        lines.push_back(long_result(i));
    return lines;
}
// What a browse of the long trace gives before its walk pauses.
Lines long_start(const std::string &uid) {
    return {"callbrowser_ack " + uid, "callbrowser_name \"work\"", "callbrowser_percent 0",
            long_result(kLongCalls - 1), "callbrowser_break"};
}
const std::string kLongStats = "callbrowser_done" + group(10, 10, 10, 10 * kLongCalls) +
                               group(10, 10, 10, 10 * kLongCalls) + group(10, 10, 10, 10 * kLongCalls);
// The summary of the long trace's one task.
const Lines kLongSummary = {
    "tasksummarizer_results",
    "tasksummarizer_start_signal 2 2 1 0",
    "tasksummarizer_data \"Context Switches\" 0.000000 0.000000 0.000000 \"true\" 0 true",
    "tasksummarizer_data \"Running\" 1.000000 0.000000 1.000000 \"true\" 100.0000 false",
    "tasksummarizer_data \"Blocked\" 0.0 0.0 0.0 \"false\"  0.0000 false",
    "tasksummarizer_data \"Debug Halted\" 0.0 0.0 0.0 \"false\"  0.0000 false",
    "tasksummarizer_data \"Ready\" 0.549020 0.819608 0.521569 \"false\"  0.0000 false",
    "tasksummarizer_data \"Running\" 0.000000 0.000000 0.000000 \"true\" 100.0000 true",
    "tasksummarizer_end"};

class CallBrowser : public dstest::TraceSuite<CallBrowser, daemon_test::DaemonFixture> {
public:
    static dstest::TraceScripts traces() {
        return {{"calls.zoq", kCallsScript},
                {"many.zoq", dstest::many_calls_script(251)},
                {"long.zoq", dstest::many_calls_script(kLongCalls)},
                {"never_running.zoq", dstest::nested_calls_script(3, false)}};
    }

protected:
    // Each test starts from a module as the daemon starts it: the percentage
    // kept across browses does not carry over from the test before.
    void SetUp() override {
        dstest::TraceSuite<CallBrowser, daemon_test::DaemonFixture>::SetUp();
        callbrowser_state_reset();
    }
    void TearDown() override {
        callbrowser_free();
        input("qexit");
        drain();
        daemon_test::DaemonFixture::TearDown();
    }
    void load(const char *name) {
        input(("load " + trace(name)).c_str());
        drain();
        ASSERT_EQ(out(), Lines{});
    }
    // The replies without the progress lines.
    Lines replies() {
        Lines all = out(), kept;
        for (const std::string &line : all)
            if (line.rfind("callbrowser_percent", 0) != 0)
                kept.push_back(line);
        return kept;
    }
};

const std::string kD = result(1, 5100, 5200, 100, 50, 0, 0);
const std::string kW2 = result(1, 3200, 3800, 600, 300, 100, 1);
const std::string kB = result(0, 3000, 4000, 1000, 500, 300, 0);
// Running between the two callees and after the last one counts as the
// call's own running time.
const std::string kA = result(0, 1000, 2000, 1000, 550, 150, 0);
// The recursion's inner call is left out of the duration and running totals.
const std::string kStats =
    "callbrowser_done" + group(1000, 525, 100, 2100) + group(550, 275, 50, 1100) + group(400, 212, 50, 850);

TEST_F(CallBrowser, FirstResultAtOnceTheRestOnRequest) {
    load("calls.zoq");
    input(callstats_all(1500).c_str());
    drain();
    Lines first = out();
    ASSERT_GE(first.size(), 2u);
    EXPECT_EQ(first[0], "callbrowser_ack u1");
    EXPECT_EQ(first[1], "callbrowser_name \"work\"");
    EXPECT_EQ(first[2], "callbrowser_percent 0");
    Lines rest(first.begin() + 3, first.end());
    Lines kept;
    for (const std::string &line : rest)
        if (line.rfind("callbrowser_percent", 0) != 0)
            kept.push_back(line);
    EXPECT_EQ(kept, (Lines{kD, "callbrowser_break"}));
    // The walk is over with three results stored: no Idle is wanted.
    EXPECT_FALSE(callbrowser_wants_idle());
    input("nextcall");
    drain();
    EXPECT_EQ(replies(), (Lines{"callbrowser_break", kW2, kB, kA, kStats}));
    EXPECT_TRUE(callbrowser_should_pause(0, 0));
}

TEST_F(CallBrowser, NoMatchingCall) {
    load("calls.zoq");
    // "work" is called, but not in 6100-6900.
    input(callstats(1500, 0, 10000, 6100, 6900).c_str());
    drain();
    EXPECT_EQ(replies(), (Lines{"callbrowser_ack u1", "callbrowser_name \"work\"", kEmptyDone}));
}

TEST_F(CallBrowser, NoCallAtTheTsc) {
    load("calls.zoq");
    input(callstats_all(2500).c_str());
    drain();
    EXPECT_EQ(out(), (Lines{"callbrowser_ack u1", "callbrowser_aborted"}));
    // By address, and by a name the executable lacks.
    input(("callstats_pc 2 1 " + std::to_string(0x1100) + " " + kAll + " " + kAll + " u2").c_str());
    drain();
    Lines by_pc = replies();
    ASSERT_FALSE(by_pc.empty());
    EXPECT_EQ(by_pc[1], "callbrowser_name \"inner\"");
    callbrowser_free();
    input(("callstats_pc_name 2 1 " + std::to_string(0x1300) + " nothing " + kAll + " " + kAll + " u3").c_str());
    drain();
    EXPECT_EQ(out(), (Lines{"callbrowser_ack u3", "callbrowser_aborted"}));
}

// A selection touching only the newer calls; a window that clips A.
TEST_F(CallBrowser, SelectionAndWindow) {
    load("calls.zoq");
    input(callstats(1500, 0, 10000, 3500, 5150).c_str());
    drain();
    input("nextcall");
    drain();
    EXPECT_EQ(replies(), (Lines{"callbrowser_ack u1", "callbrowser_name \"work\"", kD, "callbrowser_break",
                                "callbrowser_break", kW2, kB,
                                "callbrowser_done" + group(1000, 366, 100, 1100) + group(500, 183, 50, 550) +
                                    group(200, 150, 50, 450)}));
    // The window 1500-1950 cuts A: duration 450, running 150 + 50, 50 of it
    // in its second callee. The walk ends in the step that prints it.
    input(callstats(1500, 1500, 1950, 0, 10000).c_str());
    drain();
    EXPECT_EQ(replies(), (Lines{"callbrowser_ack u1", "callbrowser_name \"work\"",
                                result(0, 1000, 2000, 450, 200, 50, 0),
                                "callbrowser_done" + group(450, 450, 450, 450) + group(200, 200, 200, 200) +
                                    group(150, 150, 150, 150),
                                "callbrowser_break"}));
}

// 251 results: the first at once, then 100, 100, a break and 50 for one
// "nextcall".
TEST_F(CallBrowser, Batches) {
    load("many.zoq");
    input(callstats_all(1005).c_str());
    drain(5000);
    Lines first = replies();
    ASSERT_EQ(first.size(), 4u);
    EXPECT_EQ(first[3], "callbrowser_break");
    input("nextcall");
    Lines batch1 = replies();
    EXPECT_EQ(batch1.size(), 100u);
    idle();
    Lines batch2 = replies();
    EXPECT_EQ(batch2.size(), 100u);
    idle();
    Lines batch3 = replies();
    ASSERT_EQ(batch3.size(), 51u);
    EXPECT_EQ(batch3[0], "callbrowser_break");
    EXPECT_EQ(batch3[50], result(0, 1000, 1010, 10, 10, 0, 0));
    idle();
    Lines done = replies();
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0], "callbrowser_done" + group(10, 10, 10, 2510) + group(10, 10, 10, 2510) +
                           group(10, 10, 10, 2510));
}

// "nextcall" with nothing stored gives a credit: the next result is printed
// at once. A cancel ends the browse with the bare terminal line, and a
// deferred "cancel_callbrowser" never fires.
TEST_F(CallBrowser, CreditsAndCancels) {
    load("calls.zoq");
    input(callstats_all(1500).c_str());
    idle(); // the command
    idle(); // the walk to D
    idle(); // D printed, the walk to the recursion's inner call
    EXPECT_EQ(replies(), (Lines{"callbrowser_ack u1", "callbrowser_name \"work\"", kD, "callbrowser_break"}));
    input("nextcall");
    input("cancel_callbrowser 1");
    idle();
    EXPECT_EQ(replies(), (Lines{kW2, "callbrowser_break"}));
    idle();
    EXPECT_EQ(replies(), Lines{});
    input("cancel");
    EXPECT_EQ(out(), (Lines{"callbrowser_done"}));
    EXPECT_TRUE(callbrowser_should_pause(0, 0));
    drain();
    EXPECT_EQ(replies(), Lines{});
}

// A task whose statuses carry no running flag has no running interval: each
// call has its duration and no running time, inside its callee or outside.
TEST_F(CallBrowser, TaskWithoutRunningTime) {
    load("never_running.zoq");
    input(callstats_all(1030).c_str());
    drain();
    input("nextcall");
    drain();
    EXPECT_EQ(replies(), (Lines{"callbrowser_ack u1", "callbrowser_name \"work\"", result(0, 1200, 1260, 60, 0, 0, 0),
                                "callbrowser_break", "callbrowser_break", result(0, 1100, 1160, 60, 0, 0, 0),
                                result(0, 1000, 1060, 60, 0, 0, 0),
                                "callbrowser_done" + group(60, 60, 60, 180) + group(0, 0, 0, 0) + group(0, 0, 0, 0)}));
}

// With 1000 results stored the walk pauses and asks for no Idle of its own;
// a queued line runs beside it, and "nextcall" resumes the walk.
TEST_F(CallBrowser, PausedWalkLetsTheQueueRun) {
    load("long.zoq");
    input(callstats_all(1005).c_str());
    EXPECT_LT(drain(100000), 100000);
    EXPECT_EQ(out(), long_start("u1"));
    EXPECT_FALSE(callbrowser_should_pause(0, 0)); // active
    EXPECT_TRUE(callbrowser_should_pause(1, 0));  // 1000 stored
    EXPECT_FALSE(callbrowser_wants_idle());
    input("summarize");
    EXPECT_LT(drain(100000), 100000);
    EXPECT_EQ(out(), kLongSummary);
    input("nextcall");
    EXPECT_EQ(out(), long_results(kLongCalls - 2, kLongCalls - 101));
    EXPECT_LT(drain(100000), 100000);
    Lines rest = replies();
    ASSERT_EQ(rest.size(), 901u);
    EXPECT_EQ(rest.front(), long_result(kLongCalls - 102));
    EXPECT_EQ(rest[800], "callbrowser_break");
    EXPECT_TRUE(callbrowser_should_pause(1, 1)); // the walk is over, 299 stored
}

// After the end of input no "nextcall" can come: the paused walk ends with
// the bare terminal reply, then the queued "exit" runs.
TEST_F(CallBrowser, PausedWalkEndsAtTheEndOfInput) {
    load("long.zoq");
    input(callstats_all(1005).c_str());
    drain(100000);
    EXPECT_EQ(out(), long_start("u1"));
    daemon_dispatch(0, CXX_EVENT_CLOSED, nullptr);
    EXPECT_LT(drain(100000), 100000);
    EXPECT_EQ(out(), Lines{"callbrowser_done"});
    EXPECT_TRUE(callbrowser_should_pause(0, 0));
    EXPECT_TRUE(daemon_state.exit_requested);
}

// The browsing filter's callback takes the calls of the browsed function on
// call-stack levels only.
TEST_F(CallBrowser, MatchCallback) {
    load("calls.zoq");
    ZOQ_Value v{};
    v.value = 1;
    v.callstack.code = ZOQ_CSV_FUNCTION;
    v.callstack.functionIndex = 0; // "work"
    dataset_entry *fee = daemon_state.loaded->vases[0]->fees.items[0];
    ZOQ_Signal *level = fee->records[0];
    ZOQ_Signal *status = daemon_state.loaded->vases[0]->tasks.items[0]->status;
    EXPECT_FALSE(callbrowser_match(&v, nullptr, nullptr, nullptr, level, 0)); // no browse
    input(callstats_all(1500).c_str());
    idle();
    EXPECT_TRUE(callbrowser_match(&v, nullptr, nullptr, nullptr, level, 0));
    EXPECT_FALSE(callbrowser_match(&v, nullptr, nullptr, nullptr, status, 0));
    ZOQ_Value other = v;
    other.callstack.functionIndex = 1;
    EXPECT_FALSE(callbrowser_match(&other, nullptr, nullptr, nullptr, level, 0));
    ZOQ_Value text = v;
    text.callstack.code = ZOQ_CSV_TEXT;
    EXPECT_FALSE(callbrowser_match(&text, nullptr, nullptr, nullptr, level, 0));
    ZOQ_Value none = v;
    none.value = 0;
    EXPECT_FALSE(callbrowser_match(&none, nullptr, nullptr, nullptr, level, 0));
}

// The real binary, lines written while it runs: a browse whose walk is over
// with fewer than 1000 results waiting for "nextcall" holds the queued lines
// behind it, and "exit" or the end of input end it with its terminal reply.
class CallBrowserQueue : public dstest::DaemonSuite<CallBrowserQueue> {
public:
    static dstest::TraceScripts traces() { return {{"calls.zoq", kCallsScript}}; }
};

// A step of a session: text to write, then an output line to wait for.
struct SessionStep {
    std::string send, wait;
};
// Writes the steps to a running session, each followed by a wait for its
// line, then ends it (closing its input first with close_input).
daemon_run::DaemonRun drive(daemon_run::DaemonSession &session, const std::vector<SessionStep> &steps,
                            bool close_input = false) {
    for (const SessionStep &step : steps) {
        session.send(step.send);
        if (!step.wait.empty()) {
            EXPECT_TRUE(session.wait_for_line(step.wait)) << step.wait;
        }
    }
    if (close_input)
        session.close_input();
    return session.finish();
}
struct QueueCase {
    const char *name;
    std::string script; // after the load
    std::vector<SessionStep> steps;
    bool close_input;   // the end of input after the steps
    Lines out;
};

// The replies of a browse of "work" up to the end of its walk, with the
// results after the first waiting; later_browse: the progress printed
// before was 100.
Lines browse_start(const std::string &uid, bool later_browse) {
    Lines lines = {"callbrowser_ack " + uid, "callbrowser_name \"work\"", "callbrowser_percent 0"};
    if (later_browse)
        lines.push_back("callbrowser_percent 0 0");
    for (const std::string &line : {kD, std::string("callbrowser_break"), std::string("callbrowser_percent 8 3300"),
                                    std::string("callbrowser_percent 100 3300")})
        lines.push_back(line);
    return lines;
}
// What "nextcall" then gives: the stored results and the statistics of all four.
const Lines kRest = {"callbrowser_break", kW2, kB, kA, kStats};
const std::string kWalkOver = "callbrowser_percent 100 3300";

Lines join(std::initializer_list<Lines> parts) {
    Lines all;
    for (const Lines &part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

TEST_F(CallBrowserQueue, QueuedLinesWaitBehindStoredResults) {
    const std::string by_pc = "callstats_pc 2 1 " + std::to_string(0x1000) + " " + kAll + " " + kAll + " u2";
    const std::string unknown_thread = "callstats 9 9 0 1500 " + kAll + " " + kAll + " u2";
    const QueueCase cases[] = {
        // A second browse starts only after the first gave all its results.
        {"second browse",
         callstats_all(1500) + "\n" + by_pc + "\n",
         {{"", kWalkOver}, {"nextcall\n", kStats}, {"", kWalkOver}, {"nextcall\n", kStats}, {"qexit\n", ""}},
         false,
         join({browse_start("u1", false), kRest, browse_start("u2", true), kRest})},
        // A browse that fails at once neither cuts in nor resets the statistics.
        {"failing browse",
         callstats_all(1500) + "\n" + unknown_thread + "\n",
         {{"", kWalkOver}, {"nextcall\n", kEmptyDone}, {"qexit\n", ""}},
         false,
         join({browse_start("u1", false), kRest, {"callbrowser_ack u2", kEmptyDone}})},
        // "qexit" ends the daemon after the browse's terminal reply.
        {"qexit", callstats_all(1500) + "\nqexit\n", {{"", kWalkOver}, {"nextcall\n", ""}}, false,
         join({browse_start("u1", false), kRest})},
        // "exit" ends the browse at once, as a cancel does, and the queued
        // browse with its terminal reply.
        {"exit", callstats_all(1500) + "\n" + by_pc + "\n", {{"", kWalkOver}, {"exit\n", ""}}, false,
         join({browse_start("u1", false), {"callbrowser_done", "callbrowser_done"}})},
        // So does the end of input, whose replies are dropped.
        {"end of input", callstats_all(1500) + "\n" + by_pc + "\n", {{"", kWalkOver}}, true,
         browse_start("u1", false)},
    };
    for (const QueueCase &c : cases) {
        SCOPED_TRACE(c.name);
        auto session = start_session("load " + trace("calls.zoq") + "\n" + c.script);
        daemon_run::DaemonRun r = drive(*session, c.steps, c.close_input);
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, Lines{});
    }
}

// ---- A walk paused behind 1000 stored results ----

class CallBrowserPause : public dstest::DaemonSuite<CallBrowserPause> {
public:
    static dstest::TraceScripts traces() { return {{"long.zoq", dstest::many_calls_script(kLongCalls)}}; }

protected:
    std::string load_and_browse() const { return "load " + trace("long.zoq") + "\n" + callstats_all(1005) + "\n"; }
};

// The summary, a search and a profile queued behind the browse run while its
// walk is paused; "nextcall" then takes the 1000 stored results in ten
// batches and the walk goes on to its end, storing the last 299; the next
// "nextcall" gives those and the statistics of all 1300.
const std::string kBesideThePause = "summarize\ntype 2\ntype 4\nsearchall\nfee work\nnext 2 0 true f1\n"
                                    "profile out.jsonl\n";
const std::string kWalkEnds = "callbrowser_percent 100 0";
const std::vector<SessionStep> kPauseSteps = {
    {kBesideThePause, "profiler_done"}, {"nextcall\n", kWalkEnds}, {"nextcall\n", kLongStats}, {"qexit\n", ""}};
const Lines kPauseReplies =
    join({long_start("u1"), kLongSummary,
          {"filter_ack f1",
           "filter_match (2,4,1,0,1010,2598) \"main\" \"Call\" \"work\" 0 18446744073709 0 18631211514446 false",
           "filter_percent 50",
           "filter_match (2,4,1,0,1030,2596) \"main\" \"Call\" \"work\" 0 18815678955183 0 19000146395920 false",
           "filter_limit", "profiler_done"},
          long_results(1298, 399), {"callbrowser_break"}, long_results(398, 299), {kWalkEnds},
          long_results(298, 99), {"callbrowser_break"}, long_results(98, 0), {kLongStats}});

TEST_F(CallBrowserPause, QueueRunsBesideThePausedWalk) {
    auto session = start_session(load_and_browse());
    daemon_run::DaemonRun r = drive(*session, kPauseSteps);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, kPauseReplies);
    EXPECT_EQ(r.err, Lines{});
}

// The same session recorded live replays to its end.
TEST_F(CallBrowserPause, RecordedSessionReplays) {
    daemon_run::DaemonSession live(VARNEL_SEARCH_BINARY, {"--logbase", work_.string(), "-ZHistoryXSwitchFile"},
                                   load_and_browse(), daemon_run::base_env(work_ / "home"), work_);
    daemon_run::DaemonRun recorded = drive(live, kPauseSteps);
    ASSERT_EQ(recorded.exit_code, 0);
    ASSERT_EQ(recorded.out, kPauseReplies);
    daemon_run::DaemonRun r =
        daemon_run::run_binary(VARNEL_SEARCH_BINARY, {"--replay", (work_ / "varnel_search.log").string()}, "",
                               daemon_run::base_env(work_ / "home"), work_);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, Lines{});
    EXPECT_EQ(daemon_run::replay_complaints(r.err), Lines{});
}

// A new "callstats" while a browse is active ends that browse with its bare
// terminal reply before it answers, whether it starts a browse or fails;
// "qexit" behind the second paused walk ends the daemon without waiting.
TEST_F(CallBrowserPause, NewBrowseEndsTheActiveOne) {
    const std::string by_pc = "callstats_pc 2 1 " + std::to_string(0x1000) + " " + kAll + " " + kAll + " u2";
    struct Case {
        const char *name;
        std::string lines; // after the first browse
        Lines out;         // after what the first browse gives before its pause
    };
    const Case cases[] = {
        {"second browse queued", by_pc + "\nqexit\n", join({{"callbrowser_done"}, long_start("u2")})},
        {"unknown thread", "callstats 9 9 0 1005 " + kAll + " " + kAll + " u2\nqexit\n",
         {"callbrowser_done", "callbrowser_ack u2", kEmptyDone}},
        {"no call at the tsc", "callstats 2 1 0 5 " + kAll + " " + kAll + " u2\nqexit\n",
         {"callbrowser_done", "callbrowser_ack u2", "callbrowser_aborted"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto session = start_session(load_and_browse() + c.lines);
        daemon_run::DaemonRun r = session->finish();
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_EQ(r.out, join({long_start("u1"), c.out}));
        EXPECT_EQ(r.err, Lines{});
    }
}

// Two browses on one line: the first ends as soon as the second is read.
TEST_F(CallBrowserPause, TwoBrowsesOnOneLine) {
    auto session = start_session("load " + trace("long.zoq") + "\n" + callstats_all(1005) + " " +
                                 callstats_all(1005, "u2") + "\nqexit\n");
    daemon_run::DaemonRun r = session->finish();
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, join({{"callbrowser_ack u1", "callbrowser_name \"work\"", "callbrowser_percent 0",
                            "callbrowser_done"},
                           long_start("u2")}));
    EXPECT_EQ(r.err, Lines{});
}

// A "load" or "revision" beside the paused walk ends the browse with its bare
// terminal reply before the dataset goes; a later "nextcall" finds no browse,
// and a browse of the new dataset starts afresh.
TEST_F(CallBrowserPause, LoadEndsThePausedBrowse) {
    for (const std::string &reload : {"load " + trace("long.zoq"), std::string("revision")}) {
        SCOPED_TRACE(reload);
        auto session = start_session(load_and_browse() + reload + "\n");
        daemon_run::DaemonRun r =
            drive(*session, {{"", "callbrowser_done"},
                             {"nextcall\n" + callstats_all(1005, "u2") + "\nsummarize\n", "tasksummarizer_end"},
                             {"qexit\n", ""}});
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_EQ(r.out, join({long_start("u1"), {"callbrowser_done"}, long_start("u2"), kLongSummary}));
        EXPECT_EQ(r.err, Lines{});
    }
}

// How the daemon ends behind the paused walk: "qexit" at once, without the
// browse's terminal reply; "exit" after a cancel's bare one; the end of
// input (whose replies are dropped) with the "exit" it queues.
TEST_F(CallBrowserPause, EndsBehindThePausedWalk) {
    struct Case {
        const char *name;
        std::string send;
        bool close_input;
        Lines out;
    };
    const Case cases[] = {
        {"qexit", "qexit\n", false, {}},
        {"exit", "exit\n", false, {"callbrowser_done"}},
        {"end of input", "", true, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto session = start_session(load_and_browse() + "summarize\n");
        daemon_run::DaemonRun r = drive(*session, {{"", "tasksummarizer_end"}, {c.send, ""}}, c.close_input);
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_EQ(r.out, join({long_start("u1"), kLongSummary, c.out}));
        EXPECT_EQ(r.err, Lines{});
    }
}

// After the end of input a finished browse holding results lets the process end at once.
TEST(CallBrowserBinary, EndOfInputEndsAtOnce) {
    dstest::TempDir dir;
    ASSERT_EQ(dstest::run_zoqgen(dir, kCallsScript, dir.path("calls.zoq")), 0);
    std::string script = "load " + dir.path("calls.zoq") + "\n" + callstats_all(1500) + "\n";
    auto started = std::chrono::steady_clock::now();
    daemon_run::DaemonRun r = dstest::run_once(script, {}, true);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_LT(seconds, 10.0);
}

} // namespace
