// varnel_bench_calls: times call browses of the real varnel_search.
//
// Writes the benchmark's trace (bench_trace.h) at each size given, once with
// the status "Running" flagged CORE (the tasks have running intervals) and
// once without any flag (they have none), and times a browse of one outer
// function on the first task over all time, its results handed out as they
// come ("firehose"), from the command to "callbrowser_done". The time per
// result shows whether the browse stays linear in what it walks: it must not
// grow with the trace. README.md says how to build and run it.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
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

using Clock = std::chrono::steady_clock;

// Task 0 of the trace (the dataset's id 2, its address space 1) and the
// first outer function ("outer_00" at 0x1000), over all time.
const char kBrowse[] = "callstats_pc 2 1 4096 0 0 9223372036854775807 18446744073709551615 "
                       "0 0 9223372036854775807 18446744073709551615";

struct Timed {
    double ms = -1;
    uint64_t results = 0;
    std::string reply; // the terminal reply, or "timeout" / "daemon ended"
};

// Sends lines and waits for the first reply that starts with terminal,
// counting the browse's results on the way.
Timed timed(bench_daemon *d, const std::string &lines, const char *terminal, int timeout_s) {
    Timed t;
    Clock::time_point start = Clock::now();
    if (!bench_daemon_send(d, lines)) {
        t.reply = "daemon ended";
        return t;
    }
    std::string prefix = terminal;
    int r = bench_daemon_wait(d, timeout_s * 1000, [&](const std::string &line) {
        if (line.compare(0, 19, "callbrowser_result ") == 0) {
            t.results++;
            return false;
        }
        if (line.compare(0, prefix.size(), prefix) != 0) return false;
        t.reply = line.substr(0, 40);
        return true;
    });
    if (r == 1)
        t.ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    else
        t.reply = r < 0 ? "timeout" : "daemon ended";
    return t;
}

} // namespace

int main(int argc, char **argv) {
    gen_init(argv[0], 0, 0);
    std::vector<uint64_t> sizes;
    int repeats = 3, timeout_s = 600;
    std::string daemon = VARNEL_SEARCH_PATH;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        bool has_value = i + 1 < argc;
        if (a == "--records" && has_value)
            sizes.push_back(std::strtoull(argv[++i], nullptr, 10));
        else if (a == "--repeat" && has_value)
            repeats = std::max(1, std::atoi(argv[++i]));
        else if (a == "--timeout" && has_value)
            timeout_s = std::atoi(argv[++i]);
        else if (a == "--daemon" && has_value)
            daemon = argv[++i];
        else {
            gen_fprintf(stderr, "usage: varnel_bench_calls [--records N]... [--repeat R] [--timeout SECONDS] "
                                "[--daemon PATH]\n");
            return 2;
        }
    }
    if (sizes.empty()) sizes = {1000000, 4000000};
    std::string dir = bench_make_temp_dir();
    std::error_code ec;
    if (dir.empty() || !std::filesystem::create_directories(dir + "/home", ec)) {
        gen_fprintf(stderr, "varnel_bench_calls: cannot make a temporary folder\n");
        return 1;
    }
    std::vector<std::string> env = {"LC_ALL=C", "TZ=UTC", "HOME=" + dir + "/home"};
    for (const char *name : {"ASAN_OPTIONS", "UBSAN_OPTIONS"})
        if (const char *value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);

    gen_fprintf(stdout, "daemon: %s\n\n%-10s %10s %10s %8s %11s %11s %13s  %s\n", daemon.c_str(), "running",
                "records", "statuses", "results", "best ms", "median ms", "us / result", "reply");
    bool ok = true;
    for (bool running : {true, false}) {
        for (uint64_t records : sizes) {
            std::string trace = bench_text("%s/calls_%s_%llu.zoq", dir.c_str(), running ? "core" : "none",
                                           (unsigned long long)records);
            ZOQWrite_Init(nullptr, nullptr);
            bench_trace_facts facts;
            std::string error;
            if (!bench_write_trace(trace, records, &facts, &error, running)) {
                gen_fprintf(stderr, "varnel_bench_calls: %s\n", error.c_str());
                ok = false;
                break;
            }
            bench_daemon d;
            if (!bench_daemon_start(&d, daemon, {"-ZHistoryXSwitchFile"}, env, dir)) {
                gen_fprintf(stderr, "varnel_bench_calls: cannot start %s\n", daemon.c_str());
                ok = false;
                break;
            }
            // A filter without a scope answers at once: it marks the end of the load.
            Timed load = timed(&d, bench_text("load \"%s\"\nnext 1 0 true u0\nfirehose\n", trace.c_str()),
                               "filter_", timeout_s);
            std::vector<double> times;
            Timed t;
            for (int r = 0; r < repeats && load.ms >= 0; r++) {
                t = timed(&d, bench_text("%s u%d\n", kBrowse, r + 1), "callbrowser_done", timeout_s);
                if (t.ms < 0) break;
                times.push_back(t.ms);
            }
            bench_daemon_stop(&d, 10000);
            std::filesystem::remove(trace, ec);
            std::filesystem::remove(trace + ".ready", ec);
            if (times.empty()) {
                gen_fprintf(stdout, "%-10s %10llu %10llu %8s %11s %11s %13s  %s\n", running ? "CORE" : "none",
                            (unsigned long long)facts.records, (unsigned long long)facts.statuses, "-", "-",
                            "-", "-", t.reply.c_str());
                ok = false;
                continue;
            }
            std::sort(times.begin(), times.end());
            double best = times.front(), median = times[times.size() / 2];
            gen_fprintf(stdout, "%-10s %10llu %10llu %8llu %11.1f %11.1f %13.2f  %s\n", running ? "CORE" : "none",
                        (unsigned long long)facts.records, (unsigned long long)facts.statuses,
                        (unsigned long long)t.results, best, median,
                        t.results != 0 ? best * 1000.0 / (double)t.results : 0.0, t.reply.c_str());
        }
    }
    bench_remove_tree(dir);
    return ok ? 0 : 1;
}
