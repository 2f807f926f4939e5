// Test helper: a child program whose standard output the test reads line by
// line, each read with a bound; the child is killed when the helper goes, so
// nothing outlives a failed test.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "../common/bounded_wait.h"

extern char **environ;

class ProbeProcess {
public:
    explicit ProbeProcess(const std::vector<std::string> &args) {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) return;
        std::vector<std::string> copy = args;
        std::vector<char *> argv;
        for (auto &s : copy) argv.push_back(s.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        close(fds[1]);
        out_ = fds[0];
    }
    ~ProbeProcess() {
        if (pid_ > 0 && !waited_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0) close(out_);
    }
    ProbeProcess(const ProbeProcess &) = delete;
    ProbeProcess &operator=(const ProbeProcess &) = delete;

    pid_t pid() const { return pid_; }

    // The next line without its newline; "" when none came within seconds.
    std::string read_line(int seconds) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        for (;;) {
            size_t nl = buffer_.find('\n');
            if (nl != std::string::npos) {
                std::string line = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                return line;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return "";
            pollfd p{out_, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return "";
            char chunk[256];
            ssize_t n = read(out_, chunk, sizeof chunk);
            if (n <= 0) return "";
            buffer_.append(chunk, static_cast<size_t>(n));
        }
    }

    // Whether the child still runs.
    bool running() {
        if (waited_ || pid_ <= 0) return false;
        int status;
        pid_t r = waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            waited_ = true;
            exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            signalled_ = WIFSIGNALED(status);
        }
        return !waited_;
    }

    // The exit status within seconds (-1 when it was killed or ended by a signal).
    int wait(int seconds) {
        if (!waited_) {
            exit_code_ = testutil::wait_bounded(pid_, seconds);
            waited_ = true;
        }
        return exit_code_;
    }

private:
    pid_t pid_ = -1;
    int out_ = -1;
    std::string buffer_;
    bool waited_ = false;
    bool signalled_ = false;
    int exit_code_ = -1;
};

// The id of a process that has ended (-1 when none could be run).
inline int ended_process_id() {
    ProbeProcess p({"/bin/true"});
    return p.wait(10) == 0 ? p.pid() : -1;
}
