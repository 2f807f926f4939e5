// The real varnel_search over three pipes: a script in one write, a bounded
// wait for the end, exact lines and exit codes.
#include <gtest/gtest.h>

#include "daemon_runner.h"
#include "suite_fixture.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace daemon_run;

// Starts the daemon with args after -ZHistoryXSwitchFile (see run_binary for close_first).
DaemonRun run_daemon(const std::string &script, const std::vector<std::string> &args, bool close_first,
                     const fs::path &home, bool switch_file_off = true) {
    std::vector<std::string> all = args;
    if (switch_file_off)
        all.push_back("-ZHistoryXSwitchFile");
    return run_binary(VARNEL_SEARCH_BINARY, all, script, base_env(home), home.parent_path(), close_first);
}

class Binary : public dstest::DaemonWork<> {
protected:
    DaemonRun run(const std::string &script, const std::vector<std::string> &args = {}) {
        return run_daemon(script, args, false, work_ / "home");
    }
    DaemonRun run_closed(const std::string &script, const std::vector<std::string> &args = {}) {
        return run_daemon(script, args, true, work_ / "home");
    }
};

TEST_F(Binary, UnknownWordsGoToStderr) {
    DaemonRun r = run("foo bar\nqexit\n");
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_TRUE(r.out.empty());
    const std::string msg = "varnel_search received unrecognized command 'foo bar'";
    EXPECT_EQ(r.err, (Lines{msg, msg}));
}

TEST_F(Binary, VerboseEchoesTerminalLines) {
    DaemonRun r = run("verbose\nsummarize\nnext 5 0 true u1\ncallstats 1 2 3 4 0 0 1 0 0 0 1 0 u2\nqexit\n");
    EXPECT_EQ(r.exit_code, 0);
    const std::string zero = "callbrowser_done 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0";
    EXPECT_EQ(r.out, (Lines{"tasksummarizer_results", "echo tasksummarizer_results", "tasksummarizer_end",
                            "echo tasksummarizer_end", "filter_ack u1", "echo filter_ack u1", "filter_done",
                            "echo filter_done", "callbrowser_ack u2", "echo callbrowser_ack u2", zero,
                            "echo " + zero}));
    EXPECT_TRUE(r.err.empty());
}

TEST_F(Binary, VerboseEchoesDiagnosticsOnStderr) {
    DaemonRun r = run("verbose\nfoo\nqexit\n");
    EXPECT_EQ(r.exit_code, 0);
    const std::string msg = "varnel_search received unrecognized command 'foo'";
    EXPECT_EQ(r.err, (Lines{msg, "echo " + msg}));
}

// The shutdown leaves the loaded trace file to the end of the process: the
// load log of the converter switch GenerateQMT shows the load and its polls,
// and no closing of the file.
TEST_F(Binary, ShutdownLeavesTheLoadedFileOpen) {
    testutil::TempDir dir;
    const std::string trace = dir.path("t.zoq");
    ASSERT_EQ(testutil::run_zoqgen(dir, "TGT frequency=1000\nPRP key=FILE_UNIQUIFIER value=0x5eed\n", trace), 0);
    DaemonRun r = run("load " + trace + "\nqexit\n", {"-XGenerateQMT"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, Lines{});
    EXPECT_EQ(r.err, Lines{});
    EXPECT_EQ(testutil::read_all(work_ / "log.qmt"), "LOAD    " + trace + "\nPOLL    \nPOLL    \nSIGNALS \n");
}

TEST_F(Binary, FilterWithoutDataset) {
    DaemonRun r = run("next 5 0 true u1\nqexit\n");
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, (Lines{"filter_ack u1", "filter_done"}));
}

TEST_F(Binary, CancelLeavesMarkersInQueueOrder) {
    DaemonRun r = run("pause\nnext 5 0 true u1\nsummarize\nprofile /nonexistent/p 0 5\n"
                "callstats 1 2 3 4 0 0 1 0 0 0 1 0 u2\nnextcall\ndual 3 4 100 a b\ncancel\nunpause\n"
                "next 1 0 true u3\nqexit\n");
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, (Lines{"filter_done", "tasksummarizer_end", "profiler_done", "callbrowser_done", "filter_done",
                            "filter_done", "filter_ack u3", "filter_done"}));
    EXPECT_TRUE(r.err.empty());
}

TEST_F(Binary, ExitWhilePausedWaitsForUnpause) {
    DaemonRun r = run("pause\nnext 1 0 true u1\nexit\nsummarize\nunpause\n");
    EXPECT_EQ(r.exit_code, 0);
    // exit cancelled the queued filter at once and ended the daemon before
    // the summary ran.
    EXPECT_EQ(r.out, (Lines{"filter_done"}));
}

TEST_F(Binary, QexitRunsQueuedWorkFirst) {
    DaemonRun r = run("summarize\nqexit\nsummarize\n");
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, (Lines{"tasksummarizer_results", "tasksummarizer_end"}));
}

TEST_F(Binary, DualRunsBothHalves) {
    DaemonRun r = run("dual 3 4 100 a b\nqexit\n");
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, (Lines{"filter_ack b", "filter_done", "filter_ack a", "filter_done"}));
}

// At the end of input the objects close and each queues "exit": the queued
// work still runs (the dump file appears), but its replies are dropped. The
// end reaches the loop from the input relay's thread, so when that thread
// was slow (a busy machine) the loop may already have run some of the work,
// and those replies went out, whole and in order, before the end was seen.
// The lines acted on at once keep the loop busy to make the end come first.
TEST_F(Binary, EndOfInputRunsQueuedWorkAndDropsItsReplies) {
    fs::path wez = work_ / "wez";
    fs::create_directories(wez);
    std::string script;
    for (int i = 0; i < 100; i++)
        script += "pause\nunpause\n";
    script += "summarize\nnext 5 0 true u1\ndump_wez " + wez.string() + "\n";
    DaemonRun r = run_closed(script);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, Lines{});
    // The replies of the work run before the end, command by command.
    const std::vector<Lines> before_the_end = {
        {}, {"tasksummarizer_results", "tasksummarizer_end"},
        {"tasksummarizer_results", "tasksummarizer_end", "filter_ack u1", "filter_done"}};
    EXPECT_NE(std::find(before_the_end.begin(), before_the_end.end(), r.out), before_the_end.end())
        << ::testing::PrintToString(r.out);
    int dumps = 0;
    for (const auto &entry : fs::directory_iterator(wez))
        dumps += entry.path().extension() == ".wez";
    EXPECT_EQ(dumps, 1);
}

// A fault makes a crash report's folder in the daemon's temporary folder,
// which the runs of these tests point into their own private directory.
TEST_F(Binary, AFaultReportsIntoTheRunsTemporaryFolder) {
    fs::path home = work_ / "home";
    DaemonSession s(VARNEL_SEARCH_BINARY, {"-ZHistoryXSwitchFile"}, "summarize\n", base_env(home), work_);
    ASSERT_TRUE(s.wait_for_line("tasksummarizer_end"));
    s.send_signal(SIGSEGV);
    DaemonRun r = s.finish();
    EXPECT_EQ(r.exit_code, 1);
    const std::string notice =
        "Program \"varnel_search\" has caught a signal. WEZ logs of this event are in " + home.string() + "/KYT_WEZ_";
    ASSERT_FALSE(r.err.empty());
    EXPECT_EQ(r.err[0].rfind(notice, 0), 0u) << r.err[0];
}

TEST_F(Binary, EndOfInputWhilePausedEnds) {
    DaemonRun r = run_closed("pause\nsummarize\n");
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_TRUE(r.out.empty());
}

TEST_F(Binary, NoInputAtAll) {
    DaemonRun r = run_closed("");
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_TRUE(r.out.empty());
    EXPECT_TRUE(r.err.empty());
}

TEST_F(Binary, LineEndsOfAnyKind) {
    DaemonRun r = run("\r\n\r\nnext 1 0 true u1\r\n\r\n\nnext 2 0 true u2\rqexit\r");
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, (Lines{"filter_ack u1", "filter_done", "filter_ack u2", "filter_done"}));
    EXPECT_TRUE(r.err.empty());
}

TEST_F(Binary, ManyRepliesAreAllDeliveredBeforeExit) {
    std::string script;
    for (int i = 0; i < 200; i++)
        script += "next 1 0 true u" + std::to_string(i) + "\n";
    script += "qexit\n";
    DaemonRun r = run(script);
    EXPECT_EQ(r.exit_code, 0);
    ASSERT_EQ(r.out.size(), 400u);
    EXPECT_EQ(r.out[398], "filter_ack u199");
    EXPECT_EQ(r.out[399], "filter_done");
}

TEST_F(Binary, ReplayOfAMissingLog) {
    fs::path log = work_ / "missing.log";
    DaemonRun r = run_closed("", {"--replay", log.string()});
    EXPECT_EQ(r.exit_code, 255);
    EXPECT_EQ(r.err, (Lines{"Unable to open " + log.string() + " for reading"}));
}

TEST_F(Binary, BatchProfileModeWithoutATraceEndsQuietly) {
    DaemonRun r = run_closed("", {(work_ / "none.zoq").string(), (work_ / "out.pjl").string(), "-XSimpleJSON"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_TRUE(r.out.empty());
    EXPECT_FALSE(fs::exists(work_ / "out.pjl"));
}

TEST_F(Binary, UnknownSwitchIsWarnedAbout) {
    DaemonRun r = run("qexit\n", {"-XNoSuchSwitchAnywhere", "--logbase"});
    EXPECT_EQ(r.exit_code, 0);
    ASSERT_EQ(r.err.size(), 1u);
    EXPECT_NE(r.err[0].find("ignoring unknown XSwitch"), std::string::npos);
}

} // namespace

namespace {

// The time axis starts with the daemon: whatever the local zone's names
// (none, numeric, too long, with daylight saving), start-up is silent.
TEST_F(Binary, StartUpIsSilentInEveryTimeZone) {
    for (const char *tz : {"UTC", "UTC0", "XYZ0ABC,M3.5.0,M10.5.0", "ABCDEFGHI-1", "<+0530>-5:30", ""}) {
        std::vector<std::string> env = base_env(work_ / "home");
        for (std::string &e : env)
            if (e.rfind("TZ=", 0) == 0)
                e = std::string("TZ=") + tz;
        DaemonRun r = run_binary(VARNEL_SEARCH_BINARY, {"-ZHistoryXSwitchFile"}, "exit\n", env, work_, false);
        EXPECT_EQ(r.exit_code, 0) << tz;
        EXPECT_TRUE(r.out.empty()) << tz;
        EXPECT_TRUE(r.err.empty()) << tz << ": " << (r.err.empty() ? "" : r.err[0]);
    }
}

} // namespace
