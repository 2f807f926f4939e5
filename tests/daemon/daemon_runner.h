// Runs the real varnel_search for the daemon-level tests: the given arguments
// and environment, a script written to its standard input, a bounded wait that
// kills it, and its output split in lines.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "common/lines.h"
#include "common/temp_dir.h"

namespace daemon_run {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

constexpr int kTimeoutMs = 30000;
constexpr int kTimedOut = -1000;

struct DaemonRun {
    int exit_code = kTimedOut;
    Lines out;
    Lines err;
};

// A cap on the size of every file the program writes (none when bytes is
// negative). A write beyond it fails with EFBIG when SIGXFSZ is ignored;
// with default_signal the program starts with SIGXFSZ at its default action,
// as a shell's `ulimit -f` leaves it, where that write would end it.
struct FileSizeLimit {
    FileSizeLimit(long long limit = -1, bool signal_at_default = false)
        : bytes(limit), default_signal(signal_at_default) {}
    long long bytes;
    bool default_signal;
};

inline Lines split(const std::string &text) { return testutil::split_lines(text); }

// A fresh private directory with an empty "home" in it; the caller removes it.
inline fs::path private_dir(const std::string &tag) {
    fs::path dir = testutil::make_temp_dir(tag.c_str());
    fs::create_directories(dir / "home");
    return dir;
}

// The environment of a run: a fixed small set plus the sanitizer settings.
// The private home is also the program's temporary folder, so that what it
// makes there (a crash report's folder after a fault or a fatal assertion)
// goes with the test's directory and never into the system's.
inline std::vector<std::string> base_env(const fs::path &home) {
    std::vector<std::string> env = {"LC_ALL=C", "TZ=UTC", "HOME=" + home.string()};
    for (const char *name : {"TMP", "TEMP", "TMPDIR"})
        env.push_back(std::string(name) + "=" + home.string());
    for (const char *name : {"ASAN_OPTIONS", "UBSAN_OPTIONS"})
        if (const char *value = getenv(name))
            env.push_back(std::string(name) + "=" + value);
    return env;
}

// In a forked child: runs argv_text[0] with these arguments and this
// environment, or ends the child with 127.
[[noreturn]] inline void exec_child(std::vector<std::string> argv_text, std::vector<std::string> env_text) {
    std::vector<char *> argv, envp;
    for (std::string &a : argv_text)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    for (std::string &e : env_text)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
}

// A running varnel_search over three pipes: lines written to its standard
// input while it runs, its output read with one bound for the whole run
// (when it passes the program is killed), and its end.
class DaemonSession {
public:
    // With close_first the script and the end of input are in standard input
    // before the program starts; otherwise the script goes in one write and
    // input stays open until close_input or finish. See FileSizeLimit for
    // file_size_limit.
    DaemonSession(const std::string &binary, const std::vector<std::string> &args, const std::string &script,
                  const std::vector<std::string> &env, const fs::path &cwd, bool close_first = false,
                  FileSizeLimit file_size_limit = {})
        : deadline_(std::chrono::steady_clock::now() + std::chrono::milliseconds(kTimeoutMs)) {
        int in[2], out[2], err[2];
        if (pipe(in) != 0 || pipe(out) != 0 || pipe(err) != 0)
            return;
        if (close_first) {
            EXPECT_LE(script.size(), 4096u); // must fit the pipe before anyone reads it
            EXPECT_EQ(write(in[1], script.data(), script.size()), static_cast<ssize_t>(script.size()));
            close(in[1]);
            in[1] = -1;
        }
        std::vector<std::string> argv_text = {binary};
        argv_text.insert(argv_text.end(), args.begin(), args.end());
        std::vector<std::string> env_text = env;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            dup2(err[1], 2);
            for (int fd = 3; fd < 256; fd++)
                close(fd);
            if (chdir(cwd.c_str()) != 0)
                _exit(126);
            if (file_size_limit.bytes >= 0) {
                signal(SIGXFSZ, file_size_limit.default_signal ? SIG_DFL : SIG_IGN);
                const rlim_t bytes = static_cast<rlim_t>(file_size_limit.bytes);
                rlimit limit{bytes, bytes};
                if (setrlimit(RLIMIT_FSIZE, &limit) != 0)
                    _exit(125);
            }
            exec_child(argv_text, env_text);
        }
        close(in[0]);
        close(out[1]);
        close(err[1]);
        in_ = in[1];
        out_ = out[0];
        err_ = err[0];
        signal(SIGPIPE, SIG_IGN);
        if (!close_first)
            send(script);
    }
    DaemonSession(const DaemonSession &) = delete;
    DaemonSession &operator=(const DaemonSession &) = delete;
    ~DaemonSession() { finish(); }

    void send(const std::string &text) {
        if (in_ < 0 || text.empty())
            return;
        EXPECT_EQ(write(in_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }
    void send_signal(int signo) {
        if (pid_ > 0)
            kill(pid_, signo);
    }
    void close_input() {
        if (in_ >= 0)
            close(in_);
        in_ = -1;
    }
    // Reads until standard output holds a whole line equal to line; false
    // when the output ends or the bound passes first.
    bool wait_for_line(const std::string &line) {
        for (;;) {
            Lines lines = split(out_text_);
            size_t whole = out_text_.empty() || out_text_.back() == '\n' ? lines.size() : lines.size() - 1;
            for (size_t i = seen_; i < whole; i++)
                if (lines[i] == line) {
                    seen_ = i + 1;
                    return true;
                }
            if (!read_some())
                return false;
        }
    }
    // Reads both outputs to their end and waits for the program, with its
    // input still open (close_input ends it first); a program still running
    // when the bound passes is killed.
    DaemonRun finish() {
        while (read_some()) {
        }
        if (pid_ > 0) {
            if (timed_out_)
                kill(pid_, SIGKILL);
            int status = 0;
            waitpid(pid_, &status, 0);
            pid_ = -1;
            if (!timed_out_) {
                if (WIFEXITED(status))
                    run_.exit_code = WEXITSTATUS(status);
                else
                    run_.exit_code = -2000 - (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
            }
        }
        close_input();
        for (int *fd : {&out_, &err_})
            if (*fd >= 0) {
                close(*fd);
                *fd = -1;
            }
        run_.out = split(out_text_);
        run_.err = split(err_text_);
        return run_;
    }

private:
    // One wait for either output; false when both ended or the bound passed.
    bool read_some() {
        if (timed_out_ || (out_ < 0 && err_ < 0))
            return false;
        for (;;) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                timed_out_ = true;
                return false;
            }
            pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
            int ready = poll(fds, 2, static_cast<int>(left.count()));
            if (ready < 0 && errno == EINTR)
                continue;
            // What a ready pipe holds, or its end.
            auto take = [](const pollfd &p, int &fd, std::string &text) {
                if (fd < 0 || !(p.revents & (POLLIN | POLLHUP | POLLERR)))
                    return;
                char buf[4096];
                ssize_t n = read(fd, buf, sizeof buf);
                if (n > 0) {
                    text.append(buf, static_cast<size_t>(n));
                } else {
                    close(fd);
                    fd = -1;
                }
            };
            take(fds[0], out_, out_text_);
            take(fds[1], err_, err_text_);
            return true;
        }
    }

    std::chrono::steady_clock::time_point deadline_;
    pid_t pid_ = -1;
    int in_ = -1, out_ = -1, err_ = -1;
    bool timed_out_ = false;
    std::string out_text_, err_text_;
    size_t seen_ = 0; // output lines wait_for_line has passed
    DaemonRun run_;
};

// The whole script at once (see DaemonSession for close_first), then the
// program's end.
inline DaemonRun run_binary(const std::string &binary, const std::vector<std::string> &args, const std::string &script,
                            const std::vector<std::string> &env, const fs::path &cwd, bool close_first = false,
                            FileSizeLimit file_size_limit = {}) {
    DaemonSession session(binary, args, script, env, cwd, close_first, file_size_limit);
    return session.finish();
}

// The stderr lines of a replay other than the two header warnings a log
// recorded by another build draws.
inline Lines replay_complaints(const Lines &err) {
    Lines rest;
    for (const std::string &line : err)
        if (line != "WARNING: This is not the same executable." && line != "WARNING: VCInfo does not match the log.")
            rest.push_back(line);
    return rest;
}

} // namespace daemon_run
