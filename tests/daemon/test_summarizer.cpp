// Task summaries: exact replies through the real varnel_search over files
// written by zoqgen (every status category, an interrupt task, the tasks a
// summary leaves out, a 1-tick range, a range outside the data, a file
// without tasks), and in process the slices of a summary over many leaf
// pages with its percentages and a cancel in the middle.
#include <gtest/gtest.h>

#include "daemon_fixture.h"
#include "daemon_runner.h"
#include "dataset_fixture.h"
#include "suite_fixture.h"
#include "daemon/summarizer.h"

#include <string>
#include <vector>

namespace {

using daemon_run::DaemonRun;
using daemon_run::Lines;

// Statuses of every category: THICK "Running", "Ready to run", "Debug",
// "Halted", a blocking "Waiting" and "Incipient". "main" spends 30% running,
// 40% blocked, 15% debug halted, 5% ready and 10% incipient of the 10000
// ticks of the data; the interrupt task "irq" is half running, half
// waiting (which counts as ready); "Tormavin" and a hidden task are left out.
const char *kStatusesScript = R"(TGT frequency=1000000000
ADL id=0x10 name="proc" exe="proc.elf"
ETD key=1 name="state" status=1
ESD key=1 number=0 name="Running" red=255 green=0 blue=128 flag1=1
ESD key=1 number=1 name="Ready to run" red=10 green=20 blue=30
ESD key=1 number=2 name="Debug"
ESD key=1 number=3 name="Halted"
ESD key=1 number=4 name="Waiting"
ESD key=1 number=5 name="Incipient"
TDL id=0x20 vas=0x10 name="main" status_enum=0x8001
TDL id=0x21 vas=0x10 name="irq" status_enum=0x8001
TDL id=0x22 vas=0x10 name="Tormavin" status_enum=0x8001
TDL id=0x23 vas=0x10 name="hidden" status_enum=0x8001 hidden=1
PRP kind=Status id=0x21 group_type=vas group=0x10 key=SWT_TYPE value=1
PRP key=FILE_UNIQUIFIER value=0x5eed
STS time=11000 task=0x22 status=0
STS time=8000 task=0x20 status=4
STS time=6000 task=0x20 status=0
STS time=6000 task=0x21 status=0
STS time=5000 task=0x20 status=5
STS time=4000 task=0x20 status=3
STS time=3500 task=0x20 status=2
STS time=3000 task=0x20 status=1
STS time=2000 task=0x20 status=0
STS time=1500 task=0x23 status=0
STS time=1000 task=0x21 status=4
STS time=1000 task=0x20 status=4
)";

// One task over 250 leaf pages of 682 statuses each.
std::string paged_script() {
    std::string s = "option raw_page_size 8192\noption branch_page_size 8192\n"
                    "TGT frequency=1000000000\n"
                    "ADL id=0x10 name=\"proc\" exe=\"proc.elf\"\n"
                    "ETD key=1 name=\"state\" status=1\n"
                    "ESD key=1 number=0 name=\"Running\" flag1=1\n"
                    "ESD key=1 number=1 name=\"Waiting\"\n"
                    "TDL id=0x20 vas=0x10 name=\"main\" status_enum=0x8001\n"
                    "PRP key=FILE_UNIQUIFIER value=0x5eed\n";
    const int n = 682 * 250;
    for (int i = n; i >= 1; i--)
        s += "STS time=" + std::to_string(i * 10) + " task=0x20 status=" + std::to_string(i % 2) + "\n";
    return s;
}

const char *kNoTasksScript = R"(TGT frequency=1000000000
ADL id=0x10 name="proc" exe="proc.elf"
VDL id=0x30 group=0x10 group_type=vas name="level" value_type=uint64
PRP key=FILE_UNIQUIFIER value=0x5eed
VAR time=3000 id=0x30 group=0x10 group_type=vas value=7
VAR time=2000 id=0x30 group=0x10 group_type=vas value=5
)";

std::string row(const std::string &name, const std::string &colours, bool thick, const std::string &value,
                bool detail) {
    return "tasksummarizer_data \"" + name + "\" " + colours + " \"" + (thick ? "true" : "false") + "\" " + value +
           (detail ? " true" : " false");
}
std::string count_row(const std::string &name, int n) {
    return "tasksummarizer_data \"" + name + "\" 0.000000 0.000000 0.000000 \"true\" " + std::to_string(n) +
           " true";
}
const std::string kNone = "0.0 0.0 0.0";
const std::string kRunningColours = "1.000000 0.000000 1.000000";
const std::string kReadyColours = "0.549020 0.819608 0.521569";
const std::string kZero = "0.000000 0.000000 0.000000";

// The five summary rows of a task: running, blocked, debug halted, ready.
Lines task_head(int switches, const char *running, const char *blocked, const char *debug, const char *ready) {
    return {count_row("Context Switches", switches), row("Running", kRunningColours, true, running, false),
            row("Blocked", kNone, false, blocked, false), row("Debug Halted", kNone, false, debug, false),
            row("Ready", kReadyColours, false, ready, false)};
}

Lines concat(std::initializer_list<Lines> parts) {
    Lines all;
    for (const Lines &p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

class Summarizer : public dstest::DaemonSuite<Summarizer> {
public:
    static dstest::TraceScripts traces() {
        return {{"statuses.zoq", kStatusesScript}, {"paged.zoq", paged_script()}, {"notasks.zoq", kNoTasksScript}};
    }
};

TEST_F(Summarizer, EveryStatusCategory) {
    DaemonRun r = run("statuses.zoq", "summarize 0 20000\nqexit\n");
    EXPECT_EQ(r.exit_code, 0);
    Lines want = concat({
        {"tasksummarizer_results", "tasksummarizer_start_signal 2 2 1 0"},
        task_head(4, "30.0000", "40.0000", "15.0000", " 5.0000"),
        {row("No Status", kNone, false, "10.0000", false), row("Running", "1.000000 0.000000 0.501961", true, "30.0000", true),
         row("Ready to run", "0.039216 0.078431 0.117647", false, " 5.0000", true),
         row("Debug", kZero, false, " 5.0000", true), row("Halted", kZero, false, "10.0000", true),
         row("Waiting", kZero, false, "40.0000", true), row("Incipient", kZero, false, "10.0000", true),
         "tasksummarizer_start_signal 3 2 1 0"},
        task_head(1, "50.0000", " 0.0000", " 0.0000", "50.0000"),
        {row("Running", "1.000000 0.000000 0.501961", true, "50.0000", true),
         row("Waiting", kZero, false, "50.0000", true), "tasksummarizer_end"},
    });
    EXPECT_EQ(r.out, want);
    EXPECT_TRUE(r.err.empty());
}

// A range of one tick takes the status that holds it; one outside the data
// has no status at all.
TEST_F(Summarizer, OneTickAndOutsideTheData) {
    DaemonRun r = run("statuses.zoq", "summarize 2500 2501\nsummarize 50000 60000\nqexit\n");
    EXPECT_EQ(r.exit_code, 0);
    Lines want = concat({
        {"tasksummarizer_results", "tasksummarizer_start_signal 2 2 1 0"},
        task_head(0, "100.0000", " 0.0000", " 0.0000", " 0.0000"),
        {row("Running", "1.000000 0.000000 0.501961", true, "100.0000", true), "tasksummarizer_start_signal 3 2 1 0"},
        task_head(0, " 0.0000", " 0.0000", " 0.0000", "100.0000"),
        {row("Waiting", kZero, false, "100.0000", true), "tasksummarizer_end"},
        {"tasksummarizer_results", "tasksummarizer_start_signal 2 2 1 0"},
        task_head(0, " 0.0000", " 0.0000", " 0.0000", " 0.0000"),
        {row("No Status", kNone, false, "100.0000", false), row("No Status", kNone, false, "100.0000", true),
         "tasksummarizer_start_signal 3 2 1 0"},
        task_head(0, " 0.0000", " 0.0000", " 0.0000", " 0.0000"),
        {row("No Status", kNone, false, "100.0000", false), row("No Status", kNone, false, "100.0000", true),
         "tasksummarizer_end"},
    });
    EXPECT_EQ(r.out, want);
}

TEST_F(Summarizer, NoCoresOrTasks) {
    DaemonRun r = run("notasks.zoq", "summarize\nqexit\n");
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, (Lines{"tasksummarizer_results", "tasksummarizer_end"}));
}

// Two cores whose states our writer stores as "System" statuses (FROM): core
// 0 busy over all 4100 ticks of the data (the interrupt above its task keeps
// it busy), core 1 busy up to 3500 and not running after it; the averages
// follow the two cores. The cores of dstest::from_cores_script(), whose
// "run" state counts as running.
std::string cores_script() {
    std::string s = dstest::from_cores_script();
    const std::string run = "name=\"run\" flag0=1";
    s.insert(s.find(run) + run.size(), " flag1=1"); // "run" counts as running
    return s;
}

Lines core_rows(int switches, const char *running, const char *idle) {
    return {count_row("Context Switches", switches), count_row("Interrupts", 0),
            row("Running", kNone, true, running, false),  row("Idle", kNone, false, idle, false),
            row("Running", kNone, true, running, true),   row("Interrupt", kNone, true, " 0.0000", true),
            row("Idle", kNone, false, idle, true)};
}

TEST_F(Summarizer, CoresAndTheirAverages) {
    ASSERT_EQ(dstest::run_zoqgen(*dir_, cores_script(), trace("cores.zoq")), 0);
    DaemonRun r = run("cores.zoq", "summarize 0 20000\nqexit\n");
    EXPECT_EQ(r.exit_code, 0);
    Lines want = concat({
        {"tasksummarizer_results", "tasksummarizer_start_signal 2 1 0 0"},
        core_rows(2, "100.0000", " 0.0000"),
        {"tasksummarizer_start_signal 3 1 0 0"},
        core_rows(2, "63.4146", "36.5854"),
        {"tasksummarizer_start_signal 0 2 0 0"},
        core_rows(4, "81.7073", "18.2927"),
        {"tasksummarizer_start_signal 4 2 1 0"},
        task_head(0, "100.0000", " 0.0000", " 0.0000", " 0.0000"),
        {row("run", kZero, true, "100.0000", true), "tasksummarizer_start_signal 5 2 1 0"},
        task_head(0, " 0.0000", " 0.0000", " 0.0000", " 0.0000"),
        {row("No Status", kNone, false, "100.0000", false), row("No Status", kNone, false, "100.0000", true),
         "tasksummarizer_end"},
    });
    EXPECT_EQ(r.out, want);
}

// A summary over 250 leaf pages: percentages after 100 and 200 pages; the
// task runs in 85249 of the 170499 intervals of 10 ticks (its newest status
// lasts no time).
TEST_F(Summarizer, PercentagesOverManyPages) {
    DaemonRun r = run("paged.zoq", "summarize\nqexit\n");
    EXPECT_EQ(r.exit_code, 0);
    Lines want = concat({{"tasksummarizer_results", "tasksummarizer_pct 40", "tasksummarizer_pct 80",
                          "tasksummarizer_start_signal 2 2 1 0"},
                         task_head(170499, "49.9997", "50.0003", " 0.0000", " 0.0000"),
                         {row("Running", kZero, true, "49.9997", true), row("Waiting", kZero, false, "50.0003", true),
                          "tasksummarizer_end"}});
    EXPECT_EQ(r.out, want);
}

// In process: a summary yields after 100 leaf pages, and "cancel" between
// two slices ends it with its terminal reply and nothing after it.
class SummarizerSlices : public daemon_test::DaemonFixture {
protected:
    void TearDown() override {
        summarizer_reset();
        daemon_test::DaemonFixture::TearDown();
    }
};

TEST_F(SummarizerSlices, CancelInTheMiddle) {
    ASSERT_NE(dstest::kZoqgen, nullptr) << "built without zoqgen";
    dstest::TempDir dir;
    std::string path = dir.path("paged.zoq");
    ASSERT_EQ(dstest::run_zoqgen(dir, paged_script(), path), 0);
    input(("load " + path).c_str());
    drain();
    EXPECT_EQ(out(), (daemon_test::Lines{}));
    input("summarize");
    idle(); // the command
    EXPECT_EQ(out(), (daemon_test::Lines{"tasksummarizer_results"}));
    EXPECT_FALSE(summarizer_idle());
    idle(); // the first 100 pages
    // Percentages are kept across summaries: the last one seen may be 40.
    daemon_test::Lines first = out();
    EXPECT_TRUE(first.empty() || first == daemon_test::Lines{"tasksummarizer_pct 40"});
    EXPECT_FALSE(summarizer_idle());
    idle(); // 100 more
    EXPECT_EQ(out(), (daemon_test::Lines{"tasksummarizer_pct 80"}));
    input("cancel");
    EXPECT_EQ(out(), (daemon_test::Lines{"tasksummarizer_end"}));
    EXPECT_TRUE(summarizer_idle());
    drain();
    EXPECT_EQ(out(), (daemon_test::Lines{}));
    input("qexit");
    drain();
}

} // namespace
