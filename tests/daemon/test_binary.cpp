// The real varnel_search over three pipes: a script in one write, a bounded
// wait for the end, exact lines and exit codes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

constexpr int kTimeoutMs = 30000;

struct DaemonRun {
    int exit_code = -1000; // -1000: killed after the timeout
    Lines out;
    Lines err;
};

Lines split(const std::string &text) {
    Lines lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        lines.push_back(line);
    return lines;
}

fs::path private_dir() {
    std::random_device rd;
    fs::path dir = fs::path(::testing::TempDir()) / ("daemon_bin_" + std::to_string(rd()) + std::to_string(getpid()));
    fs::create_directories(dir / "home");
    return dir;
}

// Starts the daemon with args after -ZHistoryXSwitchFile. With close_first
// the whole script and the end of input are in its standard input before it
// starts; otherwise the script goes in one write and input stays open until
// the daemon ends.
DaemonRun run_daemon(const std::string &script, const std::vector<std::string> &args, bool close_first,
               const fs::path &home, bool switch_file_off = true) {
    int in[2], out[2], err[2];
    if (pipe(in) != 0 || pipe(out) != 0 || pipe(err) != 0)
        return {};
    if (close_first) {
        EXPECT_LE(script.size(), 4096u);
        EXPECT_EQ(write(in[1], script.data(), script.size()), static_cast<ssize_t>(script.size()));
        close(in[1]);
        in[1] = -1;
    }
    std::vector<std::string> argv_text = {VARNEL_SEARCH_BINARY};
    for (const std::string &a : args)
        argv_text.push_back(a);
    if (switch_file_off)
        argv_text.push_back("-ZHistoryXSwitchFile");
    std::vector<std::string> env_text = {"LC_ALL=C", "TZ=UTC", "HOME=" + home.string()};
    // Sanitizer settings reach the daemon as they reach the test.
    for (const char *name : {"ASAN_OPTIONS", "UBSAN_OPTIONS"})
        if (const char *value = getenv(name))
            env_text.push_back(std::string(name) + "=" + value);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        for (int fd = 3; fd < 256; fd++)
            close(fd);
        std::vector<char *> argv;
        for (std::string &a : argv_text)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<char *> envp;
        for (std::string &e : env_text)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    close(err[1]);
    if (!close_first) {
        EXPECT_EQ(write(in[1], script.data(), script.size()), static_cast<ssize_t>(script.size()));
    }
    std::string out_text, err_text;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kTimeoutMs);
    bool out_open = true, err_open = true;
    bool timed_out = false;
    while (out_open || err_open) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            timed_out = true;
            break;
        }
        pollfd fds[2] = {{out_open ? out[0] : -1, POLLIN, 0}, {err_open ? err[0] : -1, POLLIN, 0}};
        int ready = poll(fds, 2, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR)
            continue;
        char buf[4096];
        if (out_open && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
            ssize_t n = read(out[0], buf, sizeof buf);
            if (n > 0)
                out_text.append(buf, static_cast<size_t>(n));
            else
                out_open = false;
        }
        if (err_open && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
            ssize_t n = read(err[0], buf, sizeof buf);
            if (n > 0)
                err_text.append(buf, static_cast<size_t>(n));
            else
                err_open = false;
        }
    }
    DaemonRun run;
    if (timed_out)
        kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    if (in[1] >= 0)
        close(in[1]);
    close(out[0]);
    close(err[0]);
    if (!timed_out && WIFEXITED(status))
        run.exit_code = WEXITSTATUS(status);
    else if (!timed_out)
        run.exit_code = -2000 - (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    run.out = split(out_text);
    run.err = split(err_text);
    return run;
}

class Binary : public ::testing::Test {
protected:
    void SetUp() override { dir_ = private_dir(); }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }
    DaemonRun run(const std::string &script, const std::vector<std::string> &args = {}) {
        return run_daemon(script, args, false, dir_ / "home");
    }
    DaemonRun run_closed(const std::string &script, const std::vector<std::string> &args = {}) {
        return run_daemon(script, args, true, dir_ / "home");
    }
    fs::path dir_;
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
// work still runs (the dump file appears), but its replies are dropped.
TEST_F(Binary, EndOfInputRunsQueuedWorkAndDropsItsReplies) {
    fs::path wez = dir_ / "wez";
    fs::create_directories(wez);
    std::string script;
    // Lines that are acted on at once keep the loop busy until the end of
    // input has been seen.
    for (int i = 0; i < 100; i++)
        script += "pause\nunpause\n";
    script += "summarize\nnext 5 0 true u1\ndump_wez " + wez.string() + "\n";
    DaemonRun r = run_closed(script);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_TRUE(r.out.empty());
    EXPECT_TRUE(r.err.empty());
    int dumps = 0;
    for (const auto &entry : fs::directory_iterator(wez))
        dumps += entry.path().extension() == ".wez";
    EXPECT_EQ(dumps, 1);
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
    fs::path log = dir_ / "missing.log";
    DaemonRun r = run_closed("", {"--replay", log.string()});
    EXPECT_EQ(r.exit_code, 255);
    EXPECT_EQ(r.err, (Lines{"Unable to open " + log.string() + " for reading"}));
}

TEST_F(Binary, BatchProfileModeWithoutATraceEndsQuietly) {
    DaemonRun r = run_closed("", {(dir_ / "none.zoq").string(), (dir_ / "out.pjl").string(), "-XSimpleJSON"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_TRUE(r.out.empty());
    EXPECT_FALSE(fs::exists(dir_ / "out.pjl"));
}

TEST_F(Binary, UnknownSwitchIsWarnedAbout) {
    DaemonRun r = run("qexit\n", {"-XNoSuchSwitchAnywhere", "--logbase"});
    EXPECT_EQ(r.exit_code, 0);
    ASSERT_EQ(r.err.size(), 1u);
    EXPECT_NE(r.err[0].find("ignoring unknown XSwitch"), std::string::npos);
}

} // namespace
