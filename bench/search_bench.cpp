// varnel_bench: times searches of the real varnel_search on a large trace.
//
// Writes a deterministic trace of about five million records (statuses,
// calls, variables and texts of tens of signals), starts varnel_search over
// pipes as the viewer does (LC_ALL=C, TZ=UTC, a private HOME,
// -ZHistoryXSwitchFile), and times each search case from its command lines
// to the filter's terminal reply. Beside each time it prints the floor: the
// time to read the leaf pages the search must at least look at, through the
// reader in this process, without matching; and the ratio of the two.
// README.md says how to build and run it.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_daemon.h"
#include "bench_floor.h"
#include "bench_text.h"
#include "bench_trace.h"
#include "foundation/genformat.h"
#include "foundation/geninit.h"
#include "storage/read/zoq_read.h"
#include "storage/write/zoq_write.h"

#ifndef VARNEL_SEARCH_PATH
#define VARNEL_SEARCH_PATH "varnel_search"
#endif

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
    uint64_t records = 5000000;
    int repeats = 3;
    int timeout_s = 600;
    std::string raw_page_size; // empty: the writer's default
    std::string trace;         // an existing trace to search instead of writing one
    std::string daemon = VARNEL_SEARCH_PATH;
    bool keep = false;
    std::vector<std::string> only; // --case: run only these cases (all when empty)
};

// One timed search: the lines that set its scope, kind and pattern, and the
// result count of its "next" filter (forward from TSC 0, inclusive).
struct Case {
    const char *name;
    const char *what;
    uint8_t kind; // the item kind searched, for the floor
    std::string setup;
    int count;
    bool by_function = false; // searches the rare function: also the floor of a signature skip
};

struct Outcome {
    std::string reply; // the terminal reply, or "timeout" / "daemon ended"
    uint64_t matches = 0;
    std::string last_match;
};

bool terminal(const std::string &line) {
    return line == "filter_done" || line == "filter_limit" || line == "filter_key_not_found" ||
           line.compare(0, 33, "filter_could_not_open_export_file") == 0;
}

double since_ms(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Sends lines and times them up to the filter's terminal reply.
double timed_filter(bench_daemon *d, const std::string &lines, int timeout_s, Outcome *out) {
    out->matches = 0;
    out->last_match.clear();
    out->reply.clear();
    Clock::time_point start = Clock::now();
    if (!bench_daemon_send(d, lines)) {
        out->reply = "daemon ended";
        return -1;
    }
    int r = bench_daemon_wait(d, timeout_s * 1000, [&](const std::string &line) {
        if (line.compare(0, 13, "filter_match ") == 0) {
            out->matches++;
            out->last_match = line;
            return false;
        }
        if (!terminal(line)) return false;
        out->reply = line;
        return true;
    });
    double ms = since_ms(start);
    if (r == 1) return ms;
    out->reply = r < 0 ? "timeout" : "daemon ended";
    return -1;
}

// The record TSC of a "filter_match (a,kind,vas,level,tsc,index) ..." line.
uint64_t match_tsc(const std::string &line) {
    size_t open = line.find('(');
    if (open == std::string::npos) return UINT64_MAX;
    const char *p = line.c_str() + open + 1;
    for (int field = 0; field < 4; field++) {
        p = std::strchr(p, ',');
        if (p == nullptr) return UINT64_MAX;
        p++;
    }
    return std::strtoull(p, nullptr, 10);
}

bool parse_options(int argc, char **argv, Options *o) {
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        bool has_value = i + 1 < argc;
        if (a == "--records" && has_value) {
            o->records = std::strtoull(argv[++i], nullptr, 10);
        } else if (a == "--repeat" && has_value) {
            o->repeats = std::atoi(argv[++i]);
        } else if (a == "--timeout" && has_value) {
            o->timeout_s = std::atoi(argv[++i]);
        } else if (a == "--raw-page-size" && has_value) {
            o->raw_page_size = argv[++i];
        } else if (a == "--trace" && has_value) {
            o->trace = argv[++i];
        } else if (a == "--daemon" && has_value) {
            o->daemon = argv[++i];
        } else if (a == "--case" && has_value) {
            o->only.push_back(argv[++i]);
        } else if (a == "--keep") {
            o->keep = true;
        } else {
            return false;
        }
    }
    return o->records > 0 && o->repeats > 0 && o->timeout_s > 0 && o->timeout_s <= 86400;
}

void usage() {
    gen_fprintf(stderr,
                "usage: varnel_bench [--records N] [--repeat R] [--timeout SECONDS] [--raw-page-size BYTES]\n"
                "                    [--trace EXISTING.zoq] [--daemon PATH] [--case NAME]... [--keep]\n");
}

} // namespace

int main(int argc, char **argv) {
    gen_init(argv[0], 0, 0);
    Options o;
    if (!parse_options(argc, argv, &o)) {
        usage();
        return 2;
    }
    std::string dir = bench_make_temp_dir();
    if (dir.empty()) {
        gen_fprintf(stderr, "varnel_bench: cannot make a temporary folder\n");
        return 1;
    }
    std::string home = dir + "/home";
    std::error_code ec;
    if (!std::filesystem::create_directories(home, ec)) {
        gen_fprintf(stderr, "varnel_bench: cannot make %s\n", home.c_str());
        bench_remove_tree(dir);
        return 1;
    }

    // 1. The trace.
    std::string trace = o.trace;
    if (trace.empty()) {
        trace = dir + "/bench.zoq";
        ZOQWrite_Init(nullptr, nullptr);
        if (!o.raw_page_size.empty() &&
            ZOQWrite_ParseOption("--raw_page_size", o.raw_page_size.c_str()) == 0) {
            gen_fprintf(stderr, "varnel_bench: the writer refused raw page size %s\n",
                        o.raw_page_size.c_str());
            bench_remove_tree(dir);
            return 2;
        }
        bench_trace_facts facts;
        std::string error;
        Clock::time_point start = Clock::now();
        if (!bench_write_trace(trace, o.records, &facts, &error)) {
            gen_fprintf(stderr, "varnel_bench: %s\n", error.c_str());
            bench_remove_tree(dir);
            return 1;
        }
        double ms = since_ms(start);
        facts.file_bytes = bench_file_size(trace);
        gen_fprintf(
            stdout,
            "trace: %llu records (%llu statuses, %llu calls of which %llu of %s, %llu variables, %llu "
            "texts)\n"
            "       %u tasks (each a status signal and a call-stack signal per call depth), %u variables, %u "
            "text variables\n"
            "       %llu bytes, written in %.0f ms\n",
            (unsigned long long)facts.records, (unsigned long long)facts.statuses,
            (unsigned long long)facts.calls, (unsigned long long)facts.rare_calls,
            facts.rare_function.c_str(), (unsigned long long)facts.variables,
            (unsigned long long)facts.strings, facts.tasks, facts.variable_signals, facts.string_signals,
            (unsigned long long)facts.file_bytes, ms);
    } else {
        gen_fprintf(stdout, "trace: %s (%llu bytes)\n", trace.c_str(),
                    (unsigned long long)bench_file_size(trace));
    }
    ZOQ_File *file = ZOQ_LoadFile(trace.c_str());
    if (file == nullptr) {
        gen_fprintf(stderr, "varnel_bench: the reader cannot load %s\n", trace.c_str());
        if (!o.keep) bench_remove_tree(dir);
        return 1;
    }

    // 2. The daemon.
    bench_daemon d;
    std::vector<std::string> env = {"LC_ALL=C", "TZ=UTC", "HOME=" + home};
    // A sanitizer build passes its settings on.
    for (const char *name : {"ASAN_OPTIONS", "UBSAN_OPTIONS"})
        if (const char *value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
    if (!bench_daemon_start(&d, o.daemon, {"-ZHistoryXSwitchFile"}, env, dir)) {
        gen_fprintf(stderr, "varnel_bench: cannot start %s\n", o.daemon.c_str());
        ZOQ_FreeFile(file);
        bench_remove_tree(dir);
        return 1;
    }
    gen_fprintf(stdout, "daemon: %s\n\n", o.daemon.c_str());

    int uid = 0;
    // "load" sends no reply: a filter without a scope answers at once, so it
    // marks the end of the load.
    Outcome load;
    double load_ms = timed_filter(&d, bench_text("load \"%s\"\nnext 1 0 true u%d\n", trace.c_str(), uid++),
                                  o.timeout_s, &load);
    gen_fprintf(stdout, "load: %.1f ms (to \"%s\"), daemon peak resident memory %.1f MiB\n\n", load_ms,
                load.reply.c_str(), bench_daemon_peak_kib(&d) / 1024.0);

    // The rare function as the file names it (the writer picks its name).
    std::string rare;
    uint32_t rare_sharing = 0;
    uint64_t rare_mask = bench_function_signature(file, kBenchRareFunction, &rare, &rare_sharing);
    if (rare.empty()) rare = kBenchRareFunction;
    std::vector<Case> cases = {
        {"rare_function", "a call of a rare function; pages skipped by signature", 4,
         bench_text("type clear type 2 type 4 searchall fee %s\n", rare.c_str()), 100, true},
        {"common_status", "a status in every page", 2,
         bench_text("type clear type 2 searchall status %s\n", kBenchCommonStatus), 1000},
        {"variable_wildcard", "a wildcard over the value texts of every variable", 0,
         "type clear type 0 searchall var1 *31415*\n", 100},
        {"next_100000", "every status, 100000 results", 2, "type clear type 2 searchall status *\n", 100000},
    };
    if (!o.only.empty()) {
        std::vector<Case> chosen;
        for (const Case &c : cases)
            if (std::find(o.only.begin(), o.only.end(), c.name) != o.only.end()) chosen.push_back(c);
        if (chosen.size() != o.only.size()) {
            gen_fprintf(stderr, "varnel_bench: unknown case among the --case names\n");
            bench_daemon_stop(&d, 10000);
            ZOQ_FreeFile(file);
            if (!o.keep) bench_remove_tree(dir);
            return 2;
        }
        cases = chosen;
    }

    gen_fprintf(stdout, "%-18s %-21s %8s %11s %11s %11s %7s %9s %11s %7s %9s\n", "case", "reply", "matches",
                "best ms", "median ms", "floor ms", "ratio", "leaves", "values", "signals", "peak MiB");
    bool alive = load_ms >= 0;
    std::string notes;
    for (const Case &c : cases) {
        if (!alive) break;
        Outcome out;
        std::vector<double> times;
        // The peak resident memory of the daemon over this case's runs.
        bench_daemon_reset_peak(&d);
        for (int r = 0; r < o.repeats && alive; r++) {
            double ms = timed_filter(&d, c.setup + bench_text("next %d 0 true u%d\n", c.count, uid++),
                                     o.timeout_s, &out);
            if (ms < 0)
                alive = false;
            else
                times.push_back(ms);
        }
        if (times.empty()) {
            gen_fprintf(stdout, "%-18s %-21s\n", c.name, out.reply.c_str());
            break;
        }
        double peak_mib = bench_daemon_peak_kib(&d) / 1024.0;
        std::sort(times.begin(), times.end());
        double best = times.front(), median = times[times.size() / 2];
        // A search that stopped at its count read only up to its last match.
        uint64_t up_to =
            out.reply == "filter_limit" && !out.last_match.empty() ? match_tsc(out.last_match) : UINT64_MAX;
        bench_floor_result floor = bench_floor(file, c.kind, up_to, 0, o.repeats);
        double ratio = floor.ms > 0 ? best / floor.ms : 0;
        gen_fprintf(stdout, "%-18s %-21s %8llu %11.1f %11.1f %11.1f %7.2f %9llu %11llu %7llu %9.1f\n", c.name,
                    out.reply.c_str(), (unsigned long long)out.matches, best, median, floor.ms, ratio,
                    (unsigned long long)floor.leaves, (unsigned long long)floor.values,
                    (unsigned long long)floor.signals, peak_mib);
        if (c.by_function && rare_mask != 0) {
            bench_floor_result skip = bench_floor(file, c.kind, up_to, rare_mask, o.repeats);
            notes += bench_text(
                "  %s, signature floor: %.1f ms for the %llu leaves (%llu values) whose branch signature "
                "shares a bit with %s's (0x%016llx, shared by %u other functions); ratio %.2f\n",
                c.name, skip.ms, (unsigned long long)skip.leaves, (unsigned long long)skip.values,
                rare.c_str(), (unsigned long long)rare_mask, rare_sharing, skip.ms > 0 ? best / skip.ms : 0);
        }
    }
    if (!notes.empty()) gen_fprintf(stdout, "\n%s", notes.c_str());
    gen_fprintf(stdout, "\n");
    for (const Case &c : cases)
        gen_fprintf(stdout, "  %-18s %s:\n  %-18s \"%.*s\" then \"next %d 0 true\"\n", c.name, c.what, "",
                    (int)c.setup.size() - 1, c.setup.c_str(), c.count);

    int status = bench_daemon_stop(&d, 10000);
    if (!d.error_text.empty())
        gen_fprintf(stdout, "\ndaemon standard error (tail):\n%s", d.error_text.c_str());
    gen_fprintf(stdout, "\ndaemon exit status: %d\n", status);
    ZOQ_FreeFile(file);
    if (o.keep)
        gen_fprintf(stdout, "kept %s\n", dir.c_str());
    else
        bench_remove_tree(dir);
    return alive ? 0 : 1;
}
