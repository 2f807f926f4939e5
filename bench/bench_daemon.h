// One varnel_search process spoken to over three pipes, as the viewer does:
// command lines written to its standard input, reply lines read from its
// standard output with a bounded wait. The process layer is in
// bench_daemon_posix.cpp.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct bench_daemon {
    int pid = -1;
    int to_daemon = -1;     // its standard input
    int from_daemon = -1;   // its standard output
    int errors = -1;        // its standard error
    std::string pending;    // output read past the last whole line
    std::string error_text; // the last few KiB of its standard error
    long long file_size_limit = -1; // 0 or more: caps every file it writes (SIGXFSZ ignored, so a write fails)
    uint64_t exit_peak_kib = 0;     // its peak resident memory, once bench_daemon_stop has seen it end
};

// Starts binary with args in directory cwd and exactly the environment env,
// under d->file_size_limit. False when the pipes or the process cannot be made.
bool bench_daemon_start(bench_daemon *d, const std::string &binary, const std::vector<std::string> &args,
                        const std::vector<std::string> &env, const std::string &cwd);
// Writes text whole. False when the process no longer reads.
bool bench_daemon_send(bench_daemon *d, const std::string &text);
// Hands every reply line (without its newline) to on_line until on_line
// answers true: then 1. 0 when the process ended its output first, -1 when
// timeout_ms passed.
int bench_daemon_wait(bench_daemon *d, int timeout_ms,
                      const std::function<bool(const std::string &)> &on_line);
// The process's peak resident memory (VmHWM) in KiB, 0 when it cannot be read.
uint64_t bench_daemon_peak_kib(const bench_daemon *d);
// Starts counting the peak resident memory anew from what is resident now.
bool bench_daemon_reset_peak(const bench_daemon *d);
// Sends "qexit", closes its input and waits up to timeout_ms for it to end,
// killing it after that. Its exit status, or -1 when it was killed; sets
// d->exit_peak_kib.
int bench_daemon_stop(bench_daemon *d, int timeout_ms);

// A fresh private directory under the system's temporary folder; "" on failure.
std::string bench_make_temp_dir();
// Removes a directory made by bench_make_temp_dir with everything in it.
void bench_remove_tree(const std::string &dir);
// Size of a file in bytes, 0 when it cannot be read.
uint64_t bench_file_size(const std::string &path);
