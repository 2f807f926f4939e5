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

inline Lines split(const std::string &text) { return testutil::split_lines(text); }

// A fresh private directory with an empty "home" in it; the caller removes it.
inline fs::path private_dir(const std::string &tag) {
    fs::path dir = testutil::make_temp_dir(tag.c_str());
    fs::create_directories(dir / "home");
    return dir;
}

// The environment of a run: a fixed small set plus the sanitizer settings.
inline std::vector<std::string> base_env(const fs::path &home) {
    std::vector<std::string> env = {"LC_ALL=C", "TZ=UTC", "HOME=" + home.string()};
    for (const char *name : {"ASAN_OPTIONS", "UBSAN_OPTIONS"})
        if (const char *value = getenv(name))
            env.push_back(std::string(name) + "=" + value);
    return env;
}

// With close_first the whole script and the end of input are in standard
// input before the program starts; otherwise the script goes in one write and
// input stays open until the program ends. A file_size_limit of 0 or more caps
// the size of every file the program writes (a write beyond it fails with
// EFBIG; SIGXFSZ is ignored so that it does not end the program).
inline DaemonRun run_binary(const std::string &binary, const std::vector<std::string> &args, const std::string &script,
                            const std::vector<std::string> &env, const fs::path &cwd, bool close_first = false,
                            long long file_size_limit = -1) {
    int in[2], out[2], err[2];
    if (pipe(in) != 0 || pipe(out) != 0 || pipe(err) != 0)
        return DaemonRun{};
    if (close_first) {
        EXPECT_LE(script.size(), 4096u); // must fit the pipe before anyone reads it
        EXPECT_EQ(write(in[1], script.data(), script.size()), static_cast<ssize_t>(script.size()));
        close(in[1]);
        in[1] = -1;
    }
    std::vector<std::string> argv_text = {binary};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<std::string> env_text = env;
    pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        for (int fd = 3; fd < 256; fd++)
            close(fd);
        if (chdir(cwd.c_str()) != 0)
            _exit(126);
        if (file_size_limit >= 0) {
            signal(SIGXFSZ, SIG_IGN);
            rlimit limit{static_cast<rlim_t>(file_size_limit), static_cast<rlim_t>(file_size_limit)};
            if (setrlimit(RLIMIT_FSIZE, &limit) != 0)
                _exit(125);
        }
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
    close(in[0]);
    close(out[1]);
    close(err[1]);
    signal(SIGPIPE, SIG_IGN);
    if (!close_first && !script.empty()) {
        EXPECT_EQ(write(in[1], script.data(), script.size()), static_cast<ssize_t>(script.size()));
    }
    std::string out_text, err_text;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kTimeoutMs);
    bool out_open = true, err_open = true, timed_out = false;
    while (out_open || err_open) {
        auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            timed_out = true;
            break;
        }
        pollfd fds[2] = {{out_open ? out[0] : -1, POLLIN, 0}, {err_open ? err[0] : -1, POLLIN, 0}};
        int ready = poll(fds, 2, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR)
            continue;
        // What a ready pipe holds, or its end.
        auto take = [](const pollfd &p, bool &open, std::string &text) {
            if (!open || !(p.revents & (POLLIN | POLLHUP | POLLERR)))
                return;
            char buf[4096];
            ssize_t n = read(p.fd, buf, sizeof buf);
            if (n > 0)
                text.append(buf, static_cast<size_t>(n));
            else
                open = false;
        };
        take(fds[0], out_open, out_text);
        take(fds[1], err_open, err_text);
    }
    if (timed_out)
        kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    if (in[1] >= 0)
        close(in[1]);
    close(out[0]);
    close(err[0]);
    DaemonRun run;
    if (!timed_out && WIFEXITED(status))
        run.exit_code = WEXITSTATUS(status);
    else if (!timed_out)
        run.exit_code = -2000 - (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    run.out = split(out_text);
    run.err = split(err_text);
    return run;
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
