// The demo's session (scripts/demo_session.sh, which scripts/demo.sh runs)
// prints every reply the daemon wrote, also when the daemon has ended before
// the session read them. Here the session's own output is held back from the
// moment its last command went to the daemon until the daemon has ended: the
// session's next write then waits, and every reply after it is still to be
// read when the daemon is gone.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "common/lines.h"
#include "common/temp_dir.h"
#include "daemon_runner.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const fs::path kSession = fs::path(__FILE__).parent_path() / ".." / ".." / "scripts" / "demo_session.sh";
constexpr auto kBound = std::chrono::seconds(60);

// Whether every process below pid has ended; one that ended and was not yet
// waited for has.
bool descendants_ended(pid_t pid) {
    std::map<pid_t, std::vector<std::pair<pid_t, char>>> children; // by parent: (pid, state)
    for (const auto &entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::ifstream in(entry.path() / "stat");
        std::string stat;
        if (!std::getline(in, stat))
            continue; // it ended while this looked
        // "pid (command) state parent ...": the command may hold spaces.
        size_t close = stat.rfind(')');
        if (close == std::string::npos || close + 4 > stat.size())
            continue;
        char state = stat[close + 2];
        pid_t parent = static_cast<pid_t>(std::atol(stat.c_str() + close + 4));
        children[parent].push_back({static_cast<pid_t>(std::atol(name.c_str())), state});
    }
    std::vector<pid_t> todo{pid};
    while (!todo.empty()) {
        pid_t p = todo.back();
        todo.pop_back();
        for (const auto &[child, state] : children[p]) {
            if (state != 'Z' && state != 'X')
                return false;
            todo.push_back(child);
        }
    }
    return true;
}

struct SessionRun {
    int exit_code = -1;
    std::vector<std::string> replies; // the "< " lines, with the session's folder named "WORK"
    std::string err;
};

// Fills the pipe whose write end is fd until a write would wait, with lines
// "#" (each write is whole: a pipe takes a short write at once or not at all).
void fill_pipe(int fd) {
    int filler = open(("/proc/self/fd/" + std::to_string(fd)).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(filler, 0);
    while (write(filler, "#\n", 2) == 2) {
    }
    close(filler);
}

// Runs the demo's session in dir with the real daemon and zoqgen; with hold,
// its output is held as the file's comment says.
SessionRun run_session(const fs::path &dir, bool hold) {
    SessionRun run;
    fs::create_directories(dir / "tmp");
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "no pipe";
        return run;
    }
    fcntl(out[0], F_SETPIPE_SZ, 4096);
    const fs::path err_path = dir / "err.txt";
    // The session's folder, the daemon's home and its temporary folder: dir/tmp.
    std::vector<std::string> env_text = daemon_run::base_env(dir / "tmp");
    env_text.push_back("PATH=/usr/bin:/bin"); // the tools the session runs
    std::vector<std::string> argv_text = {"/bin/bash", kSession.string(), VARNEL_SEARCH_BINARY, ZOQGEN_PATH};
    pid_t child = fork();
    if (child == 0) {
        setpgid(0, 0); // the session, its daemon and its tools: one group to kill
        int null = open("/dev/null", O_RDONLY);
        int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (null < 0 || err < 0)
            _exit(126);
        dup2(null, 0);
        dup2(out[1], 1);
        dup2(err, 2);
        daemon_run::exec_child(argv_text, env_text);
    }
    if (!hold) {
        close(out[1]);
        out[1] = -1;
    }
    const auto deadline = Clock::now() + kBound;
    auto left_ms = [&] {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        return static_cast<int>(left > 0 ? left : 0);
    };
    std::string text;
    bool timed_out = false;
    for (;;) {
        if (out[1] >= 0 && text.find("> qexit\n") != std::string::npos) {
            // Every command went out: hold the session's output until its
            // daemon has ended.
            fill_pipe(out[1]);
            while (!descendants_ended(child) && left_ms() > 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            EXPECT_TRUE(descendants_ended(child)) << "the daemon did not end while the session's output was held";
            close(out[1]);
            out[1] = -1;
        }
        pollfd p{out[0], POLLIN, 0};
        int ready = poll(&p, 1, left_ms());
        if (ready == 0) {
            timed_out = true;
            break;
        }
        if (ready < 0)
            continue; // interrupted
        char buf[4096];
        ssize_t n = read(out[0], buf, sizeof buf);
        if (n <= 0)
            break;
        text.append(buf, static_cast<size_t>(n));
    }
    close(out[0]);
    if (out[1] >= 0)
        close(out[1]);
    if (timed_out)
        kill(-child, SIGKILL);
    int status = 0;
    while (!timed_out && waitpid(child, &status, WNOHANG) == 0 && left_ms() > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (timed_out || waitpid(child, &status, WNOHANG) == 0) {
        kill(-child, SIGKILL);
        waitpid(child, &status, 0);
        ADD_FAILURE() << "the demo's session did not end within its bound";
    } else if (WIFEXITED(status)) {
        run.exit_code = WEXITSTATUS(status);
    }

    // The session's folder is in the line that names the trace it wrote.
    std::string work;
    const std::string wrote = "demo: wrote ";
    for (const std::string &line : testutil::split_lines(text)) {
        if (line.rfind(wrote, 0) == 0)
            work = line.substr(wrote.size(), line.find("/demo.zoq") - wrote.size());
        if (line.rfind("< ", 0) != 0)
            continue;
        std::string reply = line;
        for (size_t at; !work.empty() && (at = reply.find(work)) != std::string::npos;)
            reply.replace(at, work.size(), "WORK");
        run.replies.push_back(reply);
    }
    EXPECT_FALSE(work.empty()) << text;
    run.err = testutil::read_all(err_path);
    return run;
}

} // namespace

TEST(DemoSession, PrintsEveryReplyAlsoWhenTheDaemonEndedFirst) {
    const fs::path dir = testutil::test_dir();
    SessionRun plain = run_session(dir / "plain", false);
    EXPECT_EQ(plain.exit_code, 0) << plain.err;
    EXPECT_EQ(plain.err, "");
    ASSERT_FALSE(plain.replies.empty());
    // The session's last command is "profile" (then "qexit").
    EXPECT_EQ(plain.replies.back(), "< profiler_done");

    SessionRun held = run_session(dir / "held", true);
    EXPECT_EQ(held.exit_code, 0) << held.err;
    EXPECT_EQ(held.err, "");
    EXPECT_EQ(held.replies, plain.replies);
}
