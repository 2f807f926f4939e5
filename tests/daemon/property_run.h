// Running programs side by side for the property tests that drive the real
// binary, and reading what the daemon replies: its match lines with their
// references, and its replies cut at each acknowledgement.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/lines.h"

namespace propcheck {

using Lines = std::vector<std::string>;

struct Ran {
    int code = -1; // the exit status; -1 when killed at the bound or not started
    std::string out, err;
};

// A point in a run: once standard output holds a whole line equal to
// until, then() runs (another program, say) and more is written to the
// program's input.
struct Stage {
    std::string until;
    std::function<void()> then;
    std::string more;
};

// Runs argv with env in cwd, writes input to its standard input and reads
// both outputs until they end, killing the program when bound_ms pass. With
// keep_open the input stays open until the outputs end (the daemon ends at
// the end of its input, before it has answered). The stages are taken in
// turn as their lines come; while one waits the input stays open. A run
// whose bound passes before its last stage came is killed like any other.
// posix_spawn, so that threads may run programs side by side.
inline Ran run_program(const std::vector<std::string> &argv, const std::vector<std::string> &env, const std::string &cwd,
                       const std::string &first_input, bool keep_open, int bound_ms, std::vector<Stage> stages = {}) {
    Ran ran;
    std::string input = first_input;
    size_t stage = 0, scanned = 0; // the stage waited for; the output lines looked at
    int in[2], out[2], err[2];
    if (pipe2(in, O_CLOEXEC) != 0)
        return ran;
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
        return ran;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    std::vector<char *> args, envs;
    for (const std::string &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    for (const std::string &e : env)
        envs.push_back(const_cast<char *>(e.c_str()));
    envs.push_back(nullptr);
    pid_t pid = -1;
    int spawned = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envs.data());
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    close(err[1]);
    if (spawned != 0) {
        close(in[1]);
        close(out[0]);
        close(err[0]);
        return ran;
    }
    fcntl(in[1], F_SETFL, fcntl(in[1], F_GETFL) | O_NONBLOCK);
    int in_fd = in[1], out_fd = out[0], err_fd = err[0];
    size_t written = 0;
    if (input.empty() && !keep_open && stages.empty()) {
        close(in_fd);
        in_fd = -1;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(bound_ms);
    bool killed = false;
    while (out_fd >= 0 || err_fd >= 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            kill(pid, SIGKILL);
            killed = true;
            break;
        }
        pollfd fds[3] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0},
                         {written < input.size() ? in_fd : -1, POLLOUT, 0}};
        int ready = poll(fds, 3, static_cast<int>(left.count()));
        if (ready < 0)
            continue;
        for (int i = 0; i < 2; i++) {
            int &fd = i == 0 ? out_fd : err_fd;
            if (fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            char buf[65536];
            ssize_t n = read(fd, buf, sizeof buf);
            if (n > 0) {
                (i == 0 ? ran.out : ran.err).append(buf, static_cast<size_t>(n));
                for (size_t eol; i == 0 && stage < stages.size() && (eol = ran.out.find('\n', scanned)) != std::string::npos;
                     scanned = eol + 1)
                    if (ran.out.compare(scanned, eol - scanned, stages[stage].until) == 0 &&
                        eol - scanned == stages[stage].until.size()) {
                        if (stages[stage].then)
                            stages[stage].then();
                        input += stages[stage].more;
                        stage++;
                    }
            } else if (n == 0 || errno != EINTR) {
                close(fd);
                fd = -1;
            }
        }
        if (fds[2].fd >= 0 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
            ssize_t n = write(in_fd, input.data() + written, input.size() - written);
            if (n > 0)
                written += static_cast<size_t>(n);
            else if (n < 0 && errno != EAGAIN && errno != EINTR)
                written = input.size(); // the program closed its input
            if (written == input.size() && !keep_open && stage == stages.size()) {
                close(in_fd);
                in_fd = -1;
            }
        }
    }
    for (int fd : {in_fd, out_fd, err_fd})
        if (fd >= 0)
            close(fd);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!killed)
        ran.code = WIFEXITED(status) ? WEXITSTATUS(status) : -100 - (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    return ran;
}

constexpr int kBoundMs = 120000;

inline uint64_t tsc_of(uint64_t seconds, uint64_t fraction) {
    return seconds * 1000000000ull +
           static_cast<uint64_t>(((static_cast<unsigned __int128>(fraction) * 1000000000u) + (1ull << 63)) >> 64);
}

struct Value {
    std::string line;                  // the match line
    std::string ref;                   // "(a,kind,b,depth,tsc,index)"
    uint64_t a = 0, kind = 0, b = 0;   // of the reference
    uint32_t depth = 0;
    uint64_t ref_tsc = 0, index = 0;
    std::string task, word, text;      // the three quoted fields
    uint64_t start = 0, end = 0;       // TSCs
    std::string key() const { return ref + " " + task + " " + word + " " + text + " " + std::to_string(start) + " " +
                                      std::to_string(end); }
};

inline std::optional<Value> parse_match(const std::string &line) {
    const std::string head = "filter_match ";
    if (line.rfind(head, 0) != 0)
        return std::nullopt;
    Value v;
    v.line = line;
    size_t at = head.size(), close = line.find(')', at);
    if (close == std::string::npos)
        return std::nullopt;
    v.ref = line.substr(at, close + 1 - at);
    unsigned long long n[6];
    if (std::sscanf(v.ref.c_str(), "(%llu,%llu,%llu,%llu,%llu,%llu)", &n[0], &n[1], &n[2], &n[3], &n[4], &n[5]) != 6)
        return std::nullopt;
    v.a = n[0], v.kind = n[1], v.b = n[2], v.depth = static_cast<uint32_t>(n[3]), v.ref_tsc = n[4], v.index = n[5];
    std::string *quoted[3] = {&v.task, &v.word, &v.text};
    size_t p = close + 1;
    for (std::string *q : quoted) {
        size_t open = line.find('"', p), shut = open == std::string::npos ? open : line.find('"', open + 1);
        if (shut == std::string::npos)
            return std::nullopt;
        *q = line.substr(open + 1, shut - open - 1);
        p = shut + 1;
    }
    unsigned long long t[4];
    if (std::sscanf(line.c_str() + p, " %llu %llu %llu %llu", &t[0], &t[1], &t[2], &t[3]) != 4)
        return std::nullopt;
    v.start = tsc_of(t[0], t[1]);
    v.end = tsc_of(t[2], t[3]);
    return v;
}

// A browser result: the call's level, start and duration.
struct BrowsedCall {
    int64_t depth;
    uint64_t record, start, duration;
    std::string line;
};

// The replies of a session cut at each acknowledgement, by tag.
struct Replies {
    std::map<std::string, Lines> by_tag;
    std::vector<std::string> order;
};
inline Replies replies_of(const std::string &out) {
    Replies r;
    std::string *tag = nullptr;
    std::string current;
    for (const std::string &line : testutil::split_lines(out)) {
        if (line.rfind("filter_percent", 0) == 0 || line.rfind("callbrowser_percent", 0) == 0)
            continue;
        if (line.rfind("filter_ack ", 0) == 0 || line.rfind("callbrowser_ack ", 0) == 0) {
            current = line.substr(line.find(' ') + 1);
            r.order.push_back(current);
            r.by_tag[current];
            tag = &current;
            continue;
        }
        if (tag != nullptr)
            r.by_tag[current].push_back(line);
    }
    return r;
}

inline std::vector<Value> matches_in(const Lines &lines) {
    std::vector<Value> values;
    for (const std::string &line : lines)
        if (auto v = parse_match(line))
            values.push_back(*v);
    return values;
}


// Whether the program runs under the sanitizers (CI runs fewer seeds then).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_UNDEFINED__)
constexpr bool kUnderSanitizers = true;
#else
constexpr bool kUnderSanitizers = false;
#endif

// A number from the environment, or fallback when it is not set.
inline uint64_t env_number(const char *name, uint64_t fallback) {
    const char *v = getenv(name);
    return v != nullptr && *v != '\0' ? std::strtoull(v, nullptr, 0) : fallback;
}

// The results of seeds from to from + count - 1, jobs of them side by side.
template <class Result, class Run> std::vector<Result> run_seeds(uint64_t from, uint64_t count, unsigned jobs, Run run) {
    std::vector<Result> results(count);
    std::atomic<uint64_t> next{0};
    std::vector<std::thread> workers;
    for (unsigned j = 0; j < jobs; j++)
        workers.emplace_back([&] {
            for (uint64_t i; (i = next.fetch_add(1)) < count;)
                results[i] = run(from + i);
        });
    for (std::thread &w : workers)
        w.join();
    return results;
}

} // namespace propcheck
