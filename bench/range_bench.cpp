// varnel_bench_ranges: times range-bounded filters of the real varnel_search.
//
// Writes the range trace (bench_trace.h: a variable with a tree of three
// levels on 8 KiB pages) and times whole sessions, each on a daemon it
// starts: "load" and the scope, then one filter, or then many filters, each
// forward from just before its range's end ("max" inside the tree) or
// backward from just after its range's start ("min" inside the tree), for a
// value that no sample has. Such a filter looks at a few records only, so
// the session of many filters costs about what the session of one costs:
// their ratio shows a walk that reads past its range. README.md says how to
// build and run it.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_daemon.h"
#include "bench_text.h"
#include "bench_trace.h"
#include "foundation/genformat.h"
#include "foundation/geninit.h"
#include "storage/read/zoq_pageview.h"
#include "storage/read/zoq_read.h"
#include "storage/write/zoq_write.h"

#ifndef VARNEL_SEARCH_PATH
#define VARNEL_SEARCH_PATH "varnel_search"
#endif

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
    uint64_t samples = 400000;
    int filters = 200;
    int repeats = 5;
    int timeout_s = 600;
    std::string daemon = VARNEL_SEARCH_PATH;
};

// A TSC (1 GHz: nanoseconds) as "min" and "max" take it: seconds, a point,
// and the fraction in units of 2^-64 s.
std::string tsc_time(uint64_t tsc) {
    unsigned __int128 fraction = (static_cast<unsigned __int128>(tsc % 1000000000) << 64) / 1000000000;
    return bench_text("%llu.%llu", (unsigned long long)(tsc / 1000000000),
                      (unsigned long long)static_cast<uint64_t>(fraction));
}

// One direction: the range line and the filter, which starts 100 samples
// inside the range's end (forward) or start (backward).
struct Direction {
    const char *name;
    std::string range;
    std::string filter;
};

// Starts a daemon, sends the session (load, scope, filters, "qexit") and
// times it as the viewer sees it, from the daemon's start to its end; -1 when
// it did not end in time or ended before every filter's terminal reply.
// *replies gets the number of terminal replies.
double timed_session(const Options &o, const std::string &dir, const std::vector<std::string> &env,
                     const std::string &lines, int filters, int *replies) {
    bench_daemon d;
    *replies = 0;
    Clock::time_point start = Clock::now();
    if (!bench_daemon_start(&d, o.daemon, {"-ZHistoryXSwitchFile"}, env, dir)) return -1;
    int r = -1;
    if (bench_daemon_send(&d, lines + "qexit\n"))
        r = bench_daemon_wait(&d, o.timeout_s * 1000, [&](const std::string &line) {
            if (line == "filter_done" || line == "filter_limit" || line == "filter_key_not_found") ++*replies;
            return false;
        });
    // The daemon's output ends as it exits.
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    bench_daemon_stop(&d, 10000);
    return r == 0 && *replies == filters ? ms : -1;
}

bool parse_options(int argc, char **argv, Options *o) {
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        bool has_value = i + 1 < argc;
        if (a == "--samples" && has_value)
            o->samples = std::strtoull(argv[++i], nullptr, 10);
        else if (a == "--filters" && has_value)
            o->filters = std::atoi(argv[++i]);
        else if (a == "--repeat" && has_value)
            o->repeats = std::atoi(argv[++i]);
        else if (a == "--timeout" && has_value)
            o->timeout_s = std::atoi(argv[++i]);
        else if (a == "--daemon" && has_value)
            o->daemon = argv[++i];
        else
            return false;
    }
    return o->samples >= 1000 && o->filters > 1 && o->repeats > 0 && o->timeout_s > 0 && o->timeout_s <= 86400;
}

} // namespace

int main(int argc, char **argv) {
    gen_init(argv[0], 0, 0);
    Options o;
    if (!parse_options(argc, argv, &o)) {
        gen_fprintf(stderr, "usage: varnel_bench_ranges [--samples N (1000 or more)] [--filters F (2 or more)] "
                            "[--repeat R] [--timeout SECONDS] [--daemon PATH]\n");
        return 2;
    }
    std::string dir = bench_make_temp_dir();
    std::error_code ec;
    if (dir.empty() || !std::filesystem::create_directories(dir + "/home", ec)) {
        gen_fprintf(stderr, "varnel_bench_ranges: cannot make a temporary folder\n");
        return 1;
    }
    std::string trace = dir + "/ranges.zoq", error;
    ZOQWrite_Init(nullptr, nullptr);
    if (!bench_write_range_trace(trace, o.samples, &error)) {
        gen_fprintf(stderr, "varnel_bench_ranges: %s\n", error.c_str());
        bench_remove_tree(dir);
        return 1;
    }
    std::vector<std::string> env = {"LC_ALL=C", "TZ=UTC", "HOME=" + dir + "/home"};
    for (const char *name : {"ASAN_OPTIONS", "UBSAN_OPTIONS"})
        if (const char *value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);

    // The ranges lie in the subtree of the root's second entry, whose level
    // the walk enters with its upper bound cut to the range's end: the
    // forward one ends 200 samples after the subtree's oldest record, the
    // backward one starts 200 samples before its newest, so that nearly all
    // of the subtree lies beyond them.
    uint32_t depth = 0;
    uint64_t per_entry = 0;
    ZOQ_File *file = ZOQ_LoadFile(trace.c_str());
    ZOQ_Signal *signals = nullptr;
    uint32_t count = file != nullptr ? ZOQ_GetSignals(file, &signals) : 0;
    for (uint32_t i = 0; i < count; i++) {
        if (signals[i].name == nullptr || std::strcmp(signals[i].name, "level") != 0) continue;
        const ZOQ_StreamDescriptor *d = ZOQ_GetRawStreamDescriptor(&signals[i]);
        depth = d->depth;
        per_entry = d->recordsPerEntry[0];
    }
    ZOQ_FreeFile(file);
    if (depth < 3 || per_entry == 0 || per_entry >= o.samples) {
        gen_fprintf(stderr, "varnel_bench_ranges: the tree of \"level\" has %u levels; more samples are needed\n",
                    depth);
        bench_remove_tree(dir);
        return 1;
    }
    // Records are numbered newest first: record i is sample samples - i.
    auto tsc_of = [&](uint64_t record) { return (o.samples - record) * kRangeSampleTick; };
    const uint64_t oldest = tsc_of(std::min(2 * per_entry, o.samples) - 1), newest = tsc_of(per_entry);
    const uint64_t step = 100 * kRangeSampleTick;
    const Direction directions[] = {
        {"forward", "max " + tsc_time(oldest + 2 * step) + "\n",
         bench_text("next 5 %llu true\n", (unsigned long long)(oldest + step))},
        {"backward", "min " + tsc_time(newest - 2 * step) + "\n",
         bench_text("prev 5 %llu true\n", (unsigned long long)(newest - step))},
    };
    gen_fprintf(stdout,
                "daemon: %s\ntrace: %llu samples of \"level\" (TSC %llu to %llu), %llu bytes; a tree of %u "
                "levels, %llu records under each root entry\n\n"
                "%-9s %-22s %8s %11s %11s %7s %14s\n",
                o.daemon.c_str(), (unsigned long long)o.samples, (unsigned long long)kRangeSampleTick,
                (unsigned long long)tsc_of(0), (unsigned long long)bench_file_size(trace), depth,
                (unsigned long long)per_entry, "direction", "session", "filters", "best ms", "median ms", "ratio",
                "us per filter");
    bool ok = true;
    for (const Direction &dir_case : directions) {
        std::string head = bench_text("load \"%s\"\ntype 0\nsearchall\nvar1 11\n", trace.c_str()) + dir_case.range;
        double one_best = 0;
        for (int filters : {1, o.filters}) {
            std::string lines = head;
            for (int k = 0; k < filters; k++)
                lines += dir_case.filter;
            std::vector<double> times;
            int replies = 0;
            for (int r = 0; r < o.repeats; r++) {
                double ms = timed_session(o, dir, env, lines, filters, &replies);
                if (ms < 0) break;
                times.push_back(ms);
            }
            const char *session = filters == 1 ? "load and one filter" : "load and the filters";
            if (times.empty()) {
                gen_fprintf(stdout, "%-9s %-22s %8d %11s (%d terminal replies)\n", dir_case.name, session,
                            filters, "-", replies);
                ok = false;
                break;
            }
            std::sort(times.begin(), times.end());
            double best = times.front(), median = times[times.size() / 2];
            if (filters == 1) {
                one_best = best;
                gen_fprintf(stdout, "%-9s %-22s %8d %11.1f %11.1f %7.2f\n", dir_case.name, session, filters,
                            best, median, 1.0);
            } else {
                gen_fprintf(stdout, "%-9s %-22s %8d %11.1f %11.1f %7.2f %14.1f\n", dir_case.name, session,
                            filters, best, median, best / one_best, (best - one_best) * 1000.0 / (filters - 1));
            }
        }
    }
    gen_fprintf(stdout, "\n  each session: \"load\", \"type 0\", \"searchall\", \"var1 11\", then\n");
    for (const Direction &dir_case : directions)
        gen_fprintf(stdout, "  %-9s \"%.*s\" and \"%.*s\" as often as the filters column says\n", dir_case.name,
                    (int)dir_case.range.size() - 1, dir_case.range.c_str(), (int)dir_case.filter.size() - 1,
                    dir_case.filter.c_str());
    gen_fprintf(stdout, "  and \"qexit\", timed from the daemon's start to its end\n"
                        "  ratio: best time of the session over the best time of the session of one filter\n"
                        "  us per filter: what each further filter adds to the best time\n");
    bench_remove_tree(dir);
    return ok ? 0 : 1;
}
