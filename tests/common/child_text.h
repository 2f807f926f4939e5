// Small helpers of the child-process tests: a /bin/sh argument vector,
// taking over the strings that the library hands out, and the process group
// that a detached child leads.
#pragma once

#include <signal.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "foundation/genalloc.h"

namespace testutil {

// {"/bin/sh", "-c", script, NULL}; the vector stays valid until the next call.
inline char *const *shell_argv(const char *script) {
    static char *argv[4];
    argv[0] = const_cast<char *>("/bin/sh");
    argv[1] = const_cast<char *>("-c");
    argv[2] = const_cast<char *>(script);
    argv[3] = nullptr;
    return argv;
}

// The text of a library string, which is freed; "<null>" for NULL.
inline std::string own(char *text) {
    if (text == nullptr)
        return "<null>";
    std::string s(text);
    gen_free_hook(text);
    return s;
}

// The state letter and process group of process pid, from /proc; false
// when there is no such process.
inline bool process_state(int pid, char *state, int *pgid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(in, line))
        return false;
    // pid (comm) state ppid pgrp ...; comm may hold blanks and parentheses.
    size_t close = line.rfind(')');
    if (close == std::string::npos)
        return false;
    std::istringstream rest(line.substr(close + 1));
    int ppid = 0;
    rest >> *state >> ppid >> *pgid;
    return static_cast<bool>(rest);
}

// Whether process pid still runs: a zombie has ended and waits only to be
// reaped (an orphan by whoever adopts it, which may take a while).
inline bool process_alive(int pid) {
    char state = 0;
    int pgid = 0;
    return process_state(pid, &state, &pgid) && state != 'Z' && state != 'X';
}

// Whether any process of group pgid still runs.
inline bool group_alive(int pgid) {
    if (kill(-pgid, 0) != 0 && errno == ESRCH)
        return false;
    std::error_code ec;
    for (const auto &entry : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        char state = 0;
        int group = 0;
        if (process_state(std::stoi(name), &state, &group) && group == pgid && state != 'Z' && state != 'X')
            return true;
    }
    return false;
}

// Whether what alive() tells about ends within ms: a killed process may
// take a moment to end.
template <typename Alive> bool ends_within(Alive alive, int ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (alive()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}
inline bool process_ends_within(int pid, int ms) {
    return ends_within([pid] { return process_alive(pid); }, ms);
}
inline bool group_ends_within(int pgid, int ms) {
    return ends_within([pgid] { return group_alive(pgid); }, ms);
}

// Kills the process group pgid (a detached child's) when the scope ends,
// however the test left it, so that nothing it started runs on.
struct GroupGuard {
    int pgid = 0;
    ~GroupGuard() {
        if (pgid > 0)
            kill(-pgid, SIGKILL);
    }
};

} // namespace testutil
