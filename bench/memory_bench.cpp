// varnel_bench_memory: the resident memory of one long session.
//
// Writes a deterministic trace, starts varnel_search over pipes as the viewer
// does, and runs a long session on that one process: filters of variables,
// statuses and texts, a "load" of the trace every 10th step and a re-poll
// ("revision 0") every 7th. It samples the daemon's resident set
// (VmRSS in /proc/PID/status) after a warm-up and every 1000 steps, and
// prints the growth from the warm-up to the end. A session whose memory
// stays flat grows by a few pages at most.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_daemon.h"
#include "bench_text.h"
#include "bench_trace.h"
#include "foundation/genformat.h"
#include "foundation/geninit.h"
#include "storage/write/zoq_write.h"

#ifndef VARNEL_SEARCH_PATH
#define VARNEL_SEARCH_PATH "varnel_search"
#endif

namespace {

// The daemon's resident set in KiB, 0 when it cannot be read.
uint64_t resident_kib(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.compare(0, 6, "VmRSS:") == 0) return std::strtoull(line.c_str() + 6, nullptr, 10);
    return 0;
}

bool terminal(const std::string &line) {
    return line == "filter_done" || line == "filter_limit" || line == "filter_key_not_found";
}

} // namespace

int main(int argc, char **argv) {
    gen_init(argv[0], 0, 0);
    int steps = argc > 1 ? std::atoi(argv[1]) : 10000;
    uint64_t records = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 200000;
    if (steps < 1000 || records == 0) {
        gen_fprintf(stderr, "usage: varnel_bench_memory [STEPS (at least 1000)] [RECORDS]\n");
        return 2;
    }
    std::string dir = bench_make_temp_dir();
    std::string home = dir + "/home";
    std::error_code ec;
    if (dir.empty() || !std::filesystem::create_directories(home, ec)) {
        gen_fprintf(stderr, "varnel_bench_memory: cannot make a temporary folder\n");
        return 1;
    }
    std::string trace = dir + "/memory.zoq";
    ZOQWrite_Init(nullptr, nullptr);
    bench_trace_facts facts;
    std::string error;
    if (!bench_write_trace(trace, records, &facts, &error)) {
        gen_fprintf(stderr, "varnel_bench_memory: %s\n", error.c_str());
        bench_remove_tree(dir);
        return 1;
    }
    bench_daemon d;
    std::vector<std::string> env = {"LC_ALL=C", "TZ=UTC", "HOME=" + home};
    if (!bench_daemon_start(&d, VARNEL_SEARCH_PATH, {"-ZHistoryXSwitchFile"}, env, dir)) {
        gen_fprintf(stderr, "varnel_bench_memory: cannot start %s\n", VARNEL_SEARCH_PATH);
        bench_remove_tree(dir);
        return 1;
    }
    gen_fprintf(stdout, "trace: %llu records, %llu bytes; %d steps\n", (unsigned long long)facts.records,
                (unsigned long long)bench_file_size(trace), steps);

    const std::vector<std::string> searches = {
        "type 0\nsearchall\nvar1 7\n", bench_text("type 2\nsearchall\nstatus %s\n", kBenchCommonStatus),
        "type 5\nsearchall\nstring a\n"};
    uint64_t warm = 0, first = 0;
    auto started = std::chrono::steady_clock::now();
    for (int step = 0; step < steps; step++) {
        std::string lines;
        if (step % 10 == 0)
            lines += bench_text("load \"%s\"\n", trace.c_str());
        else if (step % 7 == 0)
            lines += "revision 0\n";
        lines += "type clear\n" + searches[(size_t)step % searches.size()];
        lines += step % 2 == 0 ? "next 20 0 true\n" : "prev 20 9223372036854775807 false\n";
        if (!bench_daemon_send(&d, lines) ||
            bench_daemon_wait(&d, 600000, [](const std::string &line) { return terminal(line); }) != 1) {
            gen_fprintf(stderr, "varnel_bench_memory: no reply at step %d\n%s", step, d.error_text.c_str());
            bench_daemon_stop(&d, 5000);
            bench_remove_tree(dir);
            return 1;
        }
        if (step == 0) first = resident_kib(d.pid);
        if (step == 500) warm = resident_kib(d.pid);
        if ((step + 1) % 1000 == 0)
            gen_fprintf(stdout, "step %6d: resident %llu KiB\n", step + 1,
                        (unsigned long long)resident_kib(d.pid));
    }
    uint64_t last = resident_kib(d.pid);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    gen_fprintf(stdout,
                "resident: %llu KiB after the first step, %llu KiB after 500 steps, %llu KiB at the end\n"
                "growth from step 500 to the end: %lld KiB (%.1f s for %d steps)\n",
                (unsigned long long)first, (unsigned long long)warm, (unsigned long long)last,
                (long long)last - (long long)warm, seconds, steps);
    int status = bench_daemon_stop(&d, 10000);
    bench_remove_tree(dir);
    return status == 0 ? 0 : 1;
}
