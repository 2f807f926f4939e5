// Test helper: runs a program with an argument vector and a changed
// environment, collects its output and waits for it with a bound (it is
// killed when the bound passes).
#pragma once

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <optional>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <vector>

extern char **environ;

struct ProgramResult {
    bool started = false;
    bool timed_out = false;
    int pid = 0;
    int exit_code = -1;   // when it exited
    int term_signal = 0;  // when a signal ended it
    std::string out, err;
};

inline std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// env: a value sets the variable, std::nullopt removes it.
inline ProgramResult run_program(const std::vector<std::string> &args,
                                 const std::map<std::string, std::optional<std::string>> &env,
                                 const std::string &scratch_dir, int timeout_seconds = 60,
                                 const std::string &cwd = "") {
    ProgramResult result;
    std::vector<std::string> env_strings;
    for (char **e = environ; *e; ++e) {
        std::string entry = *e;
        std::string name = entry.substr(0, entry.find('='));
        if (env.count(name) == 0) env_strings.push_back(entry);
    }
    for (const auto &[name, value] : env)
        if (value) env_strings.push_back(name + "=" + *value);
    std::vector<char *> envp, argv;
    for (auto &s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> arg_copy = args;
    for (auto &s : arg_copy) argv.push_back(s.data());
    argv.push_back(nullptr);

    std::string out_path = scratch_dir + "/stdout.txt", err_path = scratch_dir + "/stderr.txt";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    pid_t pid;
    int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return result;
    result.started = true;
    result.pid = pid;

    int status = 0;
    const int kStepMs = 20;
    for (int waited = 0;; waited += kStepMs) {
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) break;
        if (r < 0 && errno != EINTR) break;
        if (waited >= timeout_seconds * 1000) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            result.timed_out = true;
            break;
        }
        timespec ts{0, kStepMs * 1000000L};
        nanosleep(&ts, nullptr);
    }
    if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.term_signal = WTERMSIG(status);
    result.out = read_file(out_path);
    result.err = read_file(err_path);
    return result;
}

// Runs args as run_program does with TMP the scratch directory and the other
// temporary-folder, dump-path and log-size variables unset (those env names
// win), and checks that it started and ended within the bound.
inline ProgramResult run_with_scratch_tmp(const std::vector<std::string> &args,
                                          std::map<std::string, std::optional<std::string>> env,
                                          const std::string &scratch_dir, const std::string &cwd = "") {
    env.emplace("TMP", scratch_dir);
    for (const char *name : {"TEMP", "TMPDIR", "KYT_WEZ_DUMP_PATH", "KYT_VELOR_LOG_SIZE", "KYT_VELOR_LOG_BYTES",
                             "BUILDER_TEMPORARY_NAME"})
        env.emplace(name, std::nullopt);
    ProgramResult r = run_program(args, env, scratch_dir, 60, cwd);
    EXPECT_TRUE(r.started);
    EXPECT_FALSE(r.timed_out);
    return r;
}
