// varnel_bench_putback: the peak memory of a trace-file export that fails and
// is put back, beside the same export succeeding.
//
// Writes the target, the demo trace (examples/demo.zoqgen) followed by
// --garbage zero bytes (5,000,000 by default), as an export killed midway
// leaves a file: the next export writes over those bytes, so that its undo
// log keeps them all. Writes the source, a trace of --steps steps of two
// variables and a task (60000 by default, 110000 variable values), with the
// writer. Then it runs, --repeat times each, on a fresh copy of the target
// with its marker: the export of every variable value of the source into
// the target, once as it is and once under a file-size limit
// 4 KiB above the target's size, where a write past it fails and the daemon
// puts the target back before it ends. It prints each run's reply, exit
// status and the daemon's peak resident memory (ru_maxrss), whether the
// failed export left the target byte for byte as it was with its marker,
// and the ratio of the two peaks.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "bench_daemon.h"
#include "bench_text.h"
#include "bench_trace.h"
#include "foundation/genformat.h"
#include "foundation/geninit.h"
#include "storage/write/zoq_write.h"
#include "zoqgen_script.h"

#ifndef VARNEL_SEARCH_PATH
#define VARNEL_SEARCH_PATH "varnel_search"
#endif
#ifndef VARNEL_DEMO_SCRIPT
#define VARNEL_DEMO_SCRIPT "examples/demo.zoqgen"
#endif

namespace {

struct Options {
    uint64_t steps = 60000;
    uint64_t garbage = 5000000;
    int repeat = 3;
    std::string daemon = VARNEL_SEARCH_PATH;
};

std::string read_text(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Whether two files hold the same bytes, compared a block at a time.
bool same_files(const std::string &a, const std::string &b) {
    std::ifstream x(a, std::ios::binary), y(b, std::ios::binary);
    if (!x || !y) return false;
    std::vector<char> p(1 << 16), q(1 << 16);
    for (;;) {
        x.read(p.data(), static_cast<std::streamsize>(p.size()));
        y.read(q.data(), static_cast<std::streamsize>(q.size()));
        if (x.gcount() != y.gcount() || !std::equal(p.begin(), p.begin() + x.gcount(), q.begin())) return false;
        if (x.gcount() == 0) return true;
    }
}

// This process's resident set in KiB: a process forked from it starts with
// as much, which its peak (ru_maxrss) includes.
uint64_t own_resident_kib() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.compare(0, 6, "VmRSS:") == 0) return std::strtoull(line.c_str() + 6, nullptr, 10);
    return 0;
}

struct Run {
    std::string reply; // the export's last reply line
    int status = -1;   // the daemon's exit status
    uint64_t peak_kib = 0;
};

// One export of the source into a fresh copy of the target, under limit
// when it is 0 or more.
bool run_export(const Options &o, const std::string &dir, const std::string &source, const std::string &target,
                const std::string &pristine, long long limit, Run *run) {
    std::error_code ec;
    std::filesystem::copy_file(pristine, target, std::filesystem::copy_options::overwrite_existing, ec);
    if (ec || !std::ofstream(target + ".ready")) return false;
    bench_daemon d;
    d.file_size_limit = limit;
    std::vector<std::string> env = {"LC_ALL=C", "TZ=UTC", "HOME=" + dir + "/home"};
    if (!bench_daemon_start(&d, o.daemon, {"-ZHistoryXSwitchFile"}, env, dir)) return false;
    std::string lines = bench_text("load \"%s\"\ntype 0\nsearchall\nvar1 *\nexport \"%s\" res\nnext %llu 0 true u1\n"
                                   "export\n",
                                   source.c_str(), target.c_str(), (unsigned long long)(2 * o.steps));
    run->reply.clear();
    if (bench_daemon_send(&d, lines))
        bench_daemon_wait(&d, 600000, [&](const std::string &line) {
            if (line.rfind("filter_percent", 0) == 0 || line.rfind("merge_signal", 0) == 0 ||
                line.rfind("filter_match", 0) == 0)
                return false;
            run->reply = line;
            return line == "filter_done" || line == "filter_limit" || line.rfind("filter_zoqexport_error", 0) == 0 ||
                   line.rfind("filter_could_not_open", 0) == 0;
        });
    run->status = bench_daemon_stop(&d, 60000);
    run->peak_kib = d.exit_peak_kib;
    if (!d.error_text.empty()) gen_fprintf(stderr, "%s", d.error_text.c_str());
    return !run->reply.empty();
}

// The matches a search of the "Search Results" of file reports; -1 when the
// daemon cannot be run or gives no terminal reply.
long long exported_matches(const Options &o, const std::string &dir, const std::string &file) {
    bench_daemon d;
    std::vector<std::string> env = {"LC_ALL=C", "TZ=UTC", "HOME=" + dir + "/home"};
    if (!bench_daemon_start(&d, o.daemon, {"-ZHistoryXSwitchFile"}, env, dir)) return -1;
    long long n = 0;
    int got = -1;
    if (bench_daemon_send(&d, bench_text("load \"%s\"\ntype 0\ntype 9\nsearchall\nvar1 *\nnext %llu 0 true u1\n",
                                         file.c_str(), (unsigned long long)(2 * o.steps + 1))))
        got = bench_daemon_wait(&d, 600000, [&](const std::string &line) {
            if (line.rfind("filter_match", 0) == 0 && line.find("@Search Results\"") != std::string::npos) n++;
            return line == "filter_done" || line == "filter_limit" || line == "filter_key_not_found";
        });
    bench_daemon_stop(&d, 60000);
    return got == 1 ? n : -1;
}

bool parse(int argc, char **argv, Options *o) {
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (i + 1 >= argc) return false;
        const char *v = argv[++i];
        if (a == "--steps") o->steps = std::strtoull(v, nullptr, 10);
        else if (a == "--garbage") o->garbage = std::strtoull(v, nullptr, 10);
        else if (a == "--repeat") o->repeat = std::atoi(v);
        else if (a == "--daemon") o->daemon = v;
        else return false;
    }
    return o->steps > 0 && o->repeat > 0;
}

} // namespace

int main(int argc, char **argv) {
    gen_init(argv[0], 0, 0);
    Options o;
    if (!parse(argc, argv, &o)) {
        gen_fprintf(stderr, "usage: varnel_bench_putback [--steps N] [--garbage BYTES] [--repeat R] "
                            "[--daemon PATH]\n");
        return 2;
    }
    std::string dir = bench_make_temp_dir();
    std::error_code ec;
    if (dir.empty() || !std::filesystem::create_directories(dir + "/home", ec)) {
        gen_fprintf(stderr, "varnel_bench_putback: cannot make a temporary folder\n");
        return 1;
    }
    auto fail = [&](const std::string &what) {
        gen_fprintf(stderr, "varnel_bench_putback: %s\n", what.c_str());
        bench_remove_tree(dir);
        return 1;
    };
    ZOQWrite_Init(nullptr, nullptr);
    // The demo first, with the writer's defaults, as zoqgen writes it.
    std::string error;
    const std::string demo = dir + "/demo.zoq";
    std::string script = read_text(VARNEL_DEMO_SCRIPT);
    if (script.empty()) return fail(std::string("cannot read ") + VARNEL_DEMO_SCRIPT);
    if (zoqgen_run(script, "demo.zoqgen", demo, &error) != ZoqgenResult::Closed) return fail("demo: " + error);
    ZOQWrite_ResetSettings();
    const std::string source = dir + "/source.zoq";
    if (!bench_write_export_trace(source, o.steps, &error)) return fail(error);
    const std::string pristine = dir + "/pristine.zoq";
    {
        std::ofstream out(pristine, std::ios::binary | std::ios::trunc);
        out << read_text(demo);
        std::vector<char> zeros(1 << 16, 0);
        for (uint64_t left = o.garbage; left > 0;) {
            uint64_t n = std::min<uint64_t>(left, zeros.size());
            out.write(zeros.data(), static_cast<std::streamsize>(n));
            left -= n;
        }
        if (!out) return fail("cannot write " + pristine);
    }
    o.daemon = std::filesystem::absolute(o.daemon).string();
    const std::string target = dir + "/target.zoq";
    const long long limit = static_cast<long long>(bench_file_size(pristine)) + 4096;
    gen_fprintf(stdout, "source: %llu steps, %llu bytes; target: the demo and %llu zero bytes, %llu bytes; "
                        "limit of the failing export: %lld bytes; this driver's resident set: %llu KiB\n",
                (unsigned long long)o.steps, (unsigned long long)bench_file_size(source),
                (unsigned long long)o.garbage, (unsigned long long)bench_file_size(pristine), limit,
                (unsigned long long)own_resident_kib());

    uint64_t best[2] = {UINT64_MAX, UINT64_MAX};
    bool intact = true;
    for (int r = 0; r < o.repeat; r++) {
        for (int failing = 0; failing < 2; failing++) {
            Run run;
            if (!run_export(o, dir, source, target, pristine, failing ? limit : -1, &run))
                return fail("no reply from " + o.daemon);
            if (!failing && r == 0)
                gen_fprintf(stdout, "the succeeding export leaves %lld matches in the target\n",
                            exported_matches(o, dir, target));
            bool same = same_files(target, pristine);
            bool marker = std::filesystem::exists(target + ".ready");
            if (failing) intact = intact && same && marker;
            gen_fprintf(stdout, "%-10s run %d: %-40s exit %3d  peak %8llu KiB%s\n",
                        failing ? "failing" : "succeeding", r + 1, run.reply.c_str(), run.status,
                        (unsigned long long)run.peak_kib,
                        failing ? (same && marker ? "  target put back with its marker"
                                                  : same ? "  target put back, marker lost"
                                                         : "  TARGET CHANGED")
                                : "");
            best[failing] = std::min(best[failing], run.peak_kib);
        }
    }
    gen_fprintf(stdout, "lowest peak: succeeding %llu KiB, failing %llu KiB, ratio %.2f; put back %s\n",
                (unsigned long long)best[0], (unsigned long long)best[1],
                best[0] ? static_cast<double>(best[1]) / static_cast<double>(best[0]) : 0.0,
                intact ? "byte for byte every time" : "NOT byte for byte");
    bench_remove_tree(dir);
    return 0;
}
