// A randomized property test of files of other writers, through the real
// varnel_search. For each seed a zoqgen script (the lifetime generator's, the
// shared scripts of tests/common with drawn sizes, or a script of cores,
// stacks, string values and long texts) gives a file, and the tests' second
// writer (zoqrelayout) lays its content out as another writer may, from the
// same seed. Then:
//   (v) every view gives the same replies and files on both: searches of
//       every kind listed forward and backward and by the page, filters from
//       sampled references, the CSV export of the results, call statistics
//       by place and by name with the next calls, the task summary and the
//       profile;
//   (x) a trace-file export of a search's results from a copy of the file
//       into each (as the viewer does it) is taken: afterwards every old
//       value reads as before and the new signal is there, alike in both;
//       the only refusal taken is one before the first write of a relayout
//       whose tables are full to five levels (the target byte for byte as it
//       was, marker included);
//   (r) "revision 0" in a session that had the target loaded before the
//       export reads it as a fresh load does after.
// CI runs a fixed set of seeds; a failing seed prints its script, its
// relayout seed and choices and its first failing property with the lines
// that show it. By hand, from the build folder:
//   VARNEL_RELAYOUT_SEEDS=5000 VARNEL_RELAYOUT_SEED_FIRST=1 VARNEL_RELAYOUT_JOBS=4
//     tests/daemon/daemon_test_relayout_property --gtest_filter='*Seeds'
// ends with the count of failing seeds by class and the smallest of each;
// VARNEL_RELAYOUT_PRINT=17 prints the script of seed 17 and checks it;
// VARNEL_RELAYOUT_KEEP=1 keeps the work folders.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/splitmix.h"
#include "common/temp_dir.h"
#include "common/zoqgen_scripts.h"
#include "daemon_runner.h"
#include "lifetime_generator.h"
#include "property_run.h"
#include "storage/read/zoq_read.h"

namespace {

namespace fs = std::filesystem;
using namespace propcheck;
using testutil::SplitMix;

// ---- Scripts ----

// Cores running tasks and taking interrupts, a stack of frames, string
// values long enough to fill several string blocks, distinct event texts,
// a variable and statuses, newest first.
std::string mixed_script(SplitMix &r) {
    static const unsigned kPages[] = {8192, 16384, 65536};
    std::string s = "option raw_page_size " + std::to_string(kPages[r.below(3)]) + "\n" +
                    "TGT frequency=1000000000\nADL id=0x10 name=\"proc\" exe=\"proc.elf\"\n"
                    "ETD key=1 name=\"state\" status=1\nESD key=1 number=0 name=\"Running\" flag0=1 flag1=1\n"
                    "ESD key=1 number=1 name=\"Ready\"\n"
                    "TDL id=0x20 vas=0x10 name=\"t0\" status_enum=0x8001\n"
                    "TDL id=0x21 vas=0x10 name=\"t1\" status_enum=0x8001\n";
    static const unsigned kCoreIds[] = {0, 1, 4, 9};
    const unsigned cores = 1 + static_cast<unsigned>(r.below(3)), first_core = static_cast<unsigned>(r.below(4));
    std::vector<unsigned> core_ids;
    for (unsigned c = 0; c < cores; c++) {
        core_ids.push_back(kCoreIds[(first_core + c) % 4]);
        s += "CDL id=" + std::to_string(core_ids.back()) + " name=\"cpu" + std::to_string(core_ids.back()) + "\"" +
             (r.chance(30) ? " trans=from" : "") + "\n";
    }
    s += "VDL id=0x30 group=0x10 group_type=vas name=\"level\" value_type=" + std::string(r.chance(50) ? "uint64" : "int32") +
         "\nVDL id=0x33 group=0x10 group_type=vas name=\"text\" value_type=string\n"
         "SDL id=0x40 group=0x10 group_type=vas name=\"frames\"\nPRP key=FILE_UNIQUIFIER value=0x5eed\n";
    const unsigned steps = 5 + static_cast<unsigned>(r.below(r.chance(20) ? 600 : 60));
    const unsigned text_length = r.chance(30) ? 400 : 20;
    uint64_t t = 100000 + steps * 50;
    std::vector<std::string> stack; // levels pushed in time, popped newest first
    for (unsigned i = 0; i < steps; i++) {
        t -= 1 + r.below(49);
        const std::string at = "time=" + std::to_string(t);
        const unsigned hwt = core_ids[r.below(cores)];
        switch (r.below(8)) {
        case 0:
            s += "COR " + at + " hwt=" + std::to_string(hwt) + " state=1 value=" + lifetimegen::hex(0x20 + r.below(2)) + "\n";
            break;
        case 1: s += "COR " + at + " hwt=" + std::to_string(hwt) + " state=0\n"; break;
        case 2: s += "COR " + at + " hwt=" + std::to_string(hwt) + " state=3 value=\"irq" + std::to_string(r.below(3)) + "\"\n"; break;
        case 3: {
            std::string text(text_length + r.below(text_length), 'a' + static_cast<char>(r.below(26)));
            for (size_t k = 0; k < text.size(); k += 7) text[k] = static_cast<char>('a' + r.below(26));
            s += "STR " + at + " id=0x33 group=0x10 group_type=vas task=0x20 value=eph:\"" + text + "\"\n";
            break;
        }
        case 4:
            // Levels are read in the backward walk: a line without pop ends a
            // level (in time), the pop line where it began.
            if (!stack.empty() && r.chance(50)) {
                s += "STK " + at + " id=0x40 group=0x10 group_type=vas text=\"" + stack.back() + "\" pop=1\n";
                stack.pop_back();
            } else if (stack.size() < 6) {
                stack.push_back("frame" + std::to_string(r.below(5)));
                s += "STK " + at + " id=0x40 group=0x10 group_type=vas text=\"" + stack.back() + "\"\n";
            }
            break;
        case 5: s += "EVT " + at + " task=0x2" + std::to_string(r.below(2)) + " text=\"e" + std::to_string(r.below(200)) + "\"\n"; break;
        case 6: s += "VAR " + at + " id=0x30 group=0x10 group_type=vas task=0x20 value=" + std::to_string(r.below(20)) + "\n"; break;
        default: s += "STS " + at + " task=0x2" + std::to_string(r.below(2)) + " status=" + std::to_string(r.below(2)) + "\n"; break;
        }
    }
    while (!stack.empty()) {
        t -= 1 + r.below(10);
        s += "STK time=" + std::to_string(t) + " id=0x40 group=0x10 group_type=vas text=\"" + stack.back() + "\" pop=1\n";
        stack.pop_back();
    }
    return s;
}

// The script of a seed (attempt counts the scripts zoqgen refused before).
std::string script_of_seed(uint64_t seed, unsigned attempt) {
    SplitMix r{seed * 0x2545F4914F6CDD1Dull + attempt + 1};
    const unsigned kind = static_cast<unsigned>(r.below(100));
    if (kind < 40)
        return lifetimegen::generate_script(seed, attempt);
    if (kind < 50) {
        testutil::LevelValues v;
        v.count = 1 + r.below(r.chance(20) ? 3000 : 300);
        v.newest = v.count + r.below(1000);
        v.modulo = 1 + r.below(20);
        return testutil::level_values_script(v);
    }
    if (kind < 60) {
        std::vector<std::pair<uint64_t, uint32_t>> statuses;
        const uint64_t count = 1 + r.below(200), newest = count + 10 + r.below(100);
        for (unsigned n = static_cast<unsigned>(r.below(40)); n > 0; n--)
            statuses.push_back({(newest - r.below(count + 5)) * 1000 + r.below(1000), static_cast<uint32_t>(r.below(2))});
        return testutil::lifetime_script("", newest, count, statuses);
    }
    if (kind < 65)
        return testutil::kComputeTaskHead + testutil::kComputeReportCalls + "STS time=2000 task=0x20 status=0\n";
    if (kind < 70)
        return testutil::phase_call_script("EVD key=3 number=0 a=\"start\" b=null\nEVD key=3 number=1 a=\"stop\" b=null\n");
    return mixed_script(r);
}

// ---- Running ----

struct Paths {
    fs::path work, a, b; // the work folder; the folders of the zoqgen file and of its relayout
    std::string trace(const fs::path &dir) const { return (dir / "trace.zoq").string(); }
};

// A daemon in cwd with a home of its own (daemons that share one wait for
// each other's lock).
Ran run_daemon(const fs::path &cwd, const fs::path &home, const std::string &input,
               std::vector<Stage> stages = {}) {
    fs::create_directories(home);
    return run_program({VARNEL_SEARCH_BINARY, "-ZHistoryXSwitchFile"}, daemon_run::base_env(home), cwd.string(), input,
                       true, kBoundMs, std::move(stages));
}

// Two runs side by side.
template <class F> void side_by_side(F first, F second) {
    std::thread other(second);
    first();
    other.join();
}

// A load, and the call browser's results without pauses between them (so
// that a browse never waits for "nextcall").
const std::string kLoad = "load trace.zoq\nfirehose\n";
// The search of every kind of value, all of them.
const std::string kScope = "type 0\ntype 1\ntype 2\ntype 3\ntype 4\ntype 5\ntype 8\ntype 10\nsearchall\n"
                           "var1 *\nstatus *\nevent *\nfee *\ncore *\nstring *\n";
const std::string kMax = "9223372036854775807";
const std::string kAll = "0 0 9223372036854775807 18446744073709551615";
// The viewer's export: from a copy of the file, the variables and statuses.
const std::string kExportScope = "type 0\ntype 2\ntype 3\ntype 4\nsearchall\nvar1 *\nstatus *\nevent *\nfee *\n";

std::string listing_commands(const std::string &tag) {
    return kScope + "next 100000 0 true " + tag + "\nprev 100000 " + kMax + " true " + tag + "b\n";
}

// The first session's commands: the listings, pages from each end, the CSV
// export of the results, the task summary and the profile.
std::string view_commands() {
    return kLoad + listing_commands("A") + "first 3 0 true F\nlast 3 0 true L\nnext 4 0 true N\n" +
           "export results.csv results\nnext 100000 0 true C\nprofile profile.json\nsummarize\nqexit\n";
}

// The second session's commands, from the listing of the zoqgen file:
// filters from sampled references, both ways, and the call browser at each
// sampled call's start (by place and by name) with the next calls.
std::string reference_commands(const std::vector<Value> &values) {
    std::string s = kLoad + kScope;
    const size_t step = std::max<size_t>(1, values.size() / 40);
    for (size_t i = 0; i < values.size(); i += step) {
        const Value &v = values[i];
        const std::string n = std::to_string(i);
        s += "next 3 " + v.ref + " false n" + n + "\nprev 3 " + v.ref + " false p" + n + "\nnext 1 " + v.ref +
             " true i" + n + "\n";
        if (v.kind == 4) {
            const std::string level = std::to_string(v.a) + " " + std::to_string(v.b) + " " + std::to_string(v.depth);
            s += "callstats " + level + " " + std::to_string(v.start) + " " + kAll + " " + kAll + " cs" + n +
                 "\nnextcall\nnextcall\n";
            s += "callstats_name " + level + " " + std::to_string(v.start) + " " + v.text + " " + kAll + " " + kAll +
                 " cn" + n + "\nnextcall\n";
        }
    }
    return s + "qexit\n";
}

// The replies of a session by family, so that asynchronous work of one kind
// cannot change the order of another's lines: filter and browser replies by
// tag, the summary's and the other lines in their order. Progress lines and
// the browser's breaks (where its slices end) go.
std::map<std::string, Lines> families(const std::string &out) {
    std::map<std::string, Lines> f;
    std::string tag = "(before any tag)";
    for (const std::string &line : testutil::split_lines(out)) {
        if (line.rfind("filter_percent", 0) == 0 || line.rfind("callbrowser_percent", 0) == 0 ||
            line == "callbrowser_break" ||
            line.rfind("tasksummarizer_percent", 0) == 0 || line.rfind("profiler_percent", 0) == 0)
            continue;
        if (line.rfind("filter_ack ", 0) == 0 || line.rfind("callbrowser_ack ", 0) == 0)
            tag = line;
        if (line.rfind("filter_", 0) == 0 || line.rfind("callbrowser_", 0) == 0)
            f["tag " + tag].push_back(line);
        else if (line.rfind("tasksummarizer_", 0) == 0)
            f["summary"].push_back(line);
        else
            f["other"].push_back(line);
    }
    return f;
}

// The replies of the two listings of listing_commands(tag), without their
// acknowledgements. A file of two address spaces (an export adds its own)
// names each value's owner with its address space ("main@proc"); that part
// goes, so that the values read before and after an export compare.
std::string listing_lines(std::map<std::string, Lines> f, const std::string &tag) {
    std::string text;
    for (const std::string &key : {tag, tag + "b"})
        for (std::string line : f["tag filter_ack " + key]) {
            if (line.rfind("filter_ack ", 0) == 0) continue;
            size_t open = line.find('"'), at = line.find('@', open + 1), shut = line.find('"', open + 1);
            if (line.rfind("filter_match ", 0) == 0 && at < shut) line.erase(at, shut - at);
            text += line + "\n";
        }
    return text;
}

// Where two sessions' replies first differ, or "".
std::string first_difference(const std::string &x, const std::string &y, const char *xname, const char *yname) {
    auto fx = families(x), fy = families(y);
    std::set<std::string> keys;
    for (const auto &[k, v] : fx) keys.insert(k);
    for (const auto &[k, v] : fy) keys.insert(k);
    for (const std::string &k : keys) {
        const Lines &lx = fx[k], &ly = fy[k];
        if (lx == ly) continue;
        size_t i = 0;
        while (i < lx.size() && i < ly.size() && lx[i] == ly[i]) i++;
        return k + ", line " + std::to_string(i + 1) + ":\n  " + xname + ": " +
               (i < lx.size() ? lx[i] : "(no more lines)") + "\n  " + yname + ": " +
               (i < ly.size() ? ly[i] : "(no more lines)") + "\n";
    }
    return "";
}

// What the reader finds of the exported signals: the record counts of
// Generic signals named "res" or "res (N)"; {UINT64_MAX} when it does not load
// the file. The reader runs in a process of its own with a bound on memory.
std::vector<uint64_t> exported_signals(const std::string &trace, const fs::path &home) {
    Ran r = run_program({ZOQRELAYOUT_PATH, "signals", trace}, daemon_run::base_env(home), home.parent_path().string(),
                        "", false, kBoundMs);
    if (r.code != 0) return {UINT64_MAX};
    std::vector<uint64_t> found;
    for (const std::string &line : testutil::split_lines(r.out)) {
        // NAME KIND RECORDS, the name possibly with blanks
        size_t last = line.rfind(' '), kind = last == std::string::npos ? last : line.rfind(' ', last - 1);
        if (kind == std::string::npos) continue;
        if (line.rfind("res", 0) == 0 && line.substr(kind + 1, last - kind - 1) == std::to_string(ZOQ_KindGeneric))
            found.push_back(std::strtoull(line.c_str() + last + 1, nullptr, 10));
    }
    return found;
}

// ---- The checker ----

// Deliberate faults, for the tests that show the checker fails on them.
enum class Break { None, DropRecord, MutateReply };

struct Outcome {
    std::string failure; // the class of the first failing property, "" when all hold
    std::string detail;
    std::string choices; // the relayout's
    size_t values = 0;
};

const char *const kRelayoutSetup = "setup";

Outcome check_file(const Paths &p, uint64_t relayout_seed, Break fault) {
    Outcome o;
    auto fail = [&o](const std::string &what, const std::string &detail) {
        if (o.failure.empty()) o.failure = what, o.detail = detail;
    };
    const fs::path home = p.work / "home";
    auto home_of = [&p](const char *who, const fs::path &dir) { return p.work / (who + dir.filename().string()); };
    std::vector<std::string> args = {ZOQRELAYOUT_PATH, p.trace(p.a), p.trace(p.b), std::to_string(relayout_seed)};
    if (fault == Break::DropRecord) args.push_back("drop");
    Ran made = run_program(args, daemon_run::base_env(home), p.work.string(), "", false, kBoundMs);
    if (made.code != 0) {
        fail(kRelayoutSetup, "zoqrelayout exit " + std::to_string(made.code) + ": " + made.err);
        return o;
    }
    o.choices = made.out.substr(0, made.out.find('\n'));
    const bool tight = o.choices.find("(tight)") != std::string::npos;

    // (v) every view alike.
    Ran va, vb;
    side_by_side<std::function<void()>>([&] { va = run_daemon(p.a, home_of("view_", p.a), view_commands()); },
                                        [&] { vb = run_daemon(p.b, home_of("view_", p.b), view_commands()); });
    if (va.code != 0 || vb.code != 0) {
        fail("v0 a view session ended", "zoqgen file " + std::to_string(va.code) + ", relayout " +
                                            std::to_string(vb.code) + ":\n" + va.err + vb.err);
        return o;
    }
    testutil::write_file(p.a / "views.out", va.out);
    testutil::write_file(p.b / "views.out", vb.out);
    if (fault == Break::MutateReply) {
        size_t at = vb.out.find("filter_match ");
        if (at != std::string::npos) vb.out[vb.out.find('\n', at) - 1] ^= 1;
    }
    if (std::string d = first_difference(va.out, vb.out, "zoqgen", "relayout"); !d.empty())
        fail("v1 the views differ", d);
    for (const char *file : {"results.csv", "profile.json"})
        if (testutil::read_all(p.a / file) != testutil::read_all(p.b / file))
            fail(std::string("v2 the files differ: ") + file, "");
    const std::vector<Value> values = matches_in(replies_of(va.out).by_tag["A"]);
    o.values = values.size();
    Ran ra, rb;
    const std::string refs = reference_commands(values);
    testutil::write_file(p.work / "references.txt", refs);
    side_by_side<std::function<void()>>([&] { ra = run_daemon(p.a, home_of("view_", p.a), refs); },
                                        [&] { rb = run_daemon(p.b, home_of("view_", p.b), refs); });
    if (ra.code != 0 || rb.code != 0)
        fail("v0 a view session ended", "zoqgen file " + std::to_string(ra.code) + ", relayout " +
                                            std::to_string(rb.code) + ":\n" + ra.err + rb.err);
    else if (std::string d = first_difference(ra.out, rb.out, "zoqgen", "relayout"); !d.empty())
        fail("v3 the references differ", d);
    if (!o.failure.empty()) return o;

    // (x), (r): into each, the export from a copy of the zoqgen file, while
    // a session that loaded the target waits to read it again.
    fs::copy_file(p.trace(p.a), p.work / "copy.zoq");
    struct Target {
        fs::path dir;
        std::string before, listing, exportOut, exportErr, again, fresh;
        int exportCode = -1, sessionCode = -1, freshCode = -1;
        std::vector<uint64_t> signals;
    } targets[2];
    targets[0].dir = p.a, targets[1].dir = p.b;
    auto export_into = [&](Target &t) {
        t.before = testutil::read_all(t.dir / "trace.zoq");
        const std::string exporting = "load copy.zoq\n" + kExportScope + "export " + (t.dir / "trace.zoq").string() +
                                      " res\nprev 2000 " + kMax + " true u1\nqexit\n";
        Stage exported{"filter_ack SYNC", [&] {
                           Ran e = run_daemon(p.work, home_of("export_", t.dir), exporting);
                           t.exportCode = e.code, t.exportOut = e.out, t.exportErr = e.err;
                       },
                       "revision 0\n" + listing_commands("R") + "qexit\n"};
        Ran s = run_daemon(t.dir, home_of("loaded_", t.dir), kLoad + listing_commands("A") + "next 1 0 true SYNC\n", {exported});
        t.sessionCode = s.code;
        auto f = families(s.out);
        t.listing = listing_lines(f, "A");
        t.again = listing_lines(f, "R");
        Ran fresh = run_daemon(t.dir, home_of("fresh_", t.dir), kLoad + listing_commands("R") + "qexit\n");
        t.freshCode = fresh.code;
        t.fresh = listing_lines(families(fresh.out), "R");
        t.signals = exported_signals(p.trace(t.dir), home_of("signals_", t.dir));
    };
    side_by_side<std::function<void()>>([&] { export_into(targets[0]); }, [&] { export_into(targets[1]); });
    const char *names[2] = {"zoqgen file", "relayout"};
    bool refused_before_writing = false;
    for (int i = 0; i < 2; i++) {
        Target &t = targets[i];
        const std::string who = std::string(" (") + names[i] + ")";
        // The target's path as T, so that failures of one kind read alike.
        for (size_t at; (at = t.exportErr.find(p.trace(t.dir))) != std::string::npos;)
            t.exportErr.replace(at, p.trace(t.dir).size(), "T");
        if (t.sessionCode != 0 || t.exportCode != 0 || t.freshCode != 0) {
            // Why: the export's last reply and its errors and assertions.
            Lines out = testutil::split_lines(t.exportOut);
            std::string why = out.empty() ? "" : out.back();
            for (const std::string &line : testutil::split_lines(t.exportErr))
                if (line.find("warning: Invalid core number") == std::string::npos) why += " " + line;
            fail("x0 the export ended the daemon" + who + ": exit " + std::to_string(t.exportCode),
                 why + "\nexit codes: loaded session " + std::to_string(t.sessionCode) + ", export " +
                     std::to_string(t.exportCode) + ", fresh load " + std::to_string(t.freshCode) + "\n" + t.exportErr);
            continue;
        }
        if (t.exportOut.find("filter_could_not_open_export_file") != std::string::npos) {
            const bool kept = testutil::read_all(t.dir / "trace.zoq") == t.before && fs::exists(t.dir / "trace.zoq.ready");
            if (i == 1 && tight && kept) { // a sixth level, refused before writing
                refused_before_writing = true;
                continue;
            }
            std::string why;
            for (const std::string &line : testutil::split_lines(t.exportErr))
                if (line.find("Cannot reopen") != std::string::npos) why += line + "\n";
            fail("x1 the export was refused" + who + (kept ? "" : ", the target changed"), why + t.exportErr);
            continue;
        }
        // One new signal, with records when the search matched anything.
        const bool matched = std::any_of(values.begin(), values.end(), [](const Value &v) {
            return v.kind == 0 || v.kind == 2 || v.kind == 3 || v.kind == 4; // the kinds kExportScope searches
        });
        if (t.signals.size() != 1 || t.signals[0] == UINT64_MAX || (t.signals[0] == 0) == matched)
            fail("x2 the new signal is not there" + who,
                 "Generic signals named res: " + std::to_string(t.signals.size()) + "\n" + t.exportOut);
        // Old values: the listing of every kind but the new one's, as before.
        if (t.fresh != t.listing)
            fail("x3 old values read otherwise after the export" + who,
                 first_difference(t.listing, t.fresh, "before", "after"));
        if (t.again != t.fresh)
            fail("r1 revision 0 reads otherwise than a fresh load" + who,
                 first_difference(t.fresh, t.again, "fresh load", "revision 0"));
    }
    if (refused_before_writing) return o;
    if (o.failure.empty() && targets[0].signals != targets[1].signals)
        fail("x4 the new signals differ", "record counts differ");
    if (o.failure.empty() && first_difference(targets[0].exportOut, targets[1].exportOut, "", "") != "")
        fail("x5 the export replies differ", first_difference(targets[0].exportOut, targets[1].exportOut,
                                                              "into the zoqgen file", "into the relayout"));
    return o;
}

// ---- Seeds ----

struct SeedResult {
    uint64_t seed = 0, relayoutSeed = 0;
    unsigned refused = 0; // scripts zoqgen refused before this one
    std::string script;
    Outcome outcome;
};

bool passed(const SeedResult &r) { return r.outcome.failure.empty(); }

SeedResult run_seed(uint64_t seed, Break fault = Break::None) {
    SeedResult r;
    r.seed = seed;
    for (unsigned attempt = 0; attempt < 50; attempt++) {
        std::string script = script_of_seed(seed, attempt);
        Paths p;
        p.work = testutil::make_temp_dir("relayoutprop_");
        p.a = p.work / "a", p.b = p.work / "b";
        for (const fs::path &d : {p.work / "home", p.a, p.b}) fs::create_directories(d);
        testutil::write_file(p.work / "script.zoqgen", script);
        Ran z = run_program({ZOQGEN_PATH, (p.work / "script.zoqgen").string(), p.trace(p.a)},
                            daemon_run::base_env(p.work / "home"), p.work.string(), "", false, kBoundMs);
        if (z.code != 0 || !fs::exists(p.trace(p.a) + ".ready")) {
            testutil::remove_tree(p.work);
            r.refused++;
            continue;
        }
        r.script = script;
        r.relayoutSeed = seed * 1000 + attempt;
        r.outcome = check_file(p, r.relayoutSeed, fault);
        if (getenv("VARNEL_RELAYOUT_KEEP") == nullptr) testutil::remove_tree(p.work);
        else std::cout << "kept " << p.work.string() << "\n";
        return r;
    }
    r.outcome.failure = kRelayoutSetup;
    r.outcome.detail = "zoqgen refused 50 scripts in a row";
    return r;
}

std::string report(const SeedResult &r) {
    return "seed " + std::to_string(r.seed) + " (relayout seed " + std::to_string(r.relayoutSeed) + ": " +
           r.outcome.choices + "; " + std::to_string(r.outcome.values) + " values)\nfirst failing property: " +
           r.outcome.failure + "\n" + r.outcome.detail + "\nscript:\n" + r.script;
}

// The seeds CI runs, within some 20 seconds of CPU (fewer under the
// sanitizers).
constexpr uint64_t kCiSeeds = kUnderSanitizers ? 2 : 16;
constexpr unsigned kBreakSeeds = kUnderSanitizers ? 1 : 3;

TEST(RelayoutProperty, Seeds) {
    signal(SIGPIPE, SIG_IGN);
    if (const char *seed = getenv("VARNEL_RELAYOUT_PRINT"); seed != nullptr && *seed != '\0') {
        SeedResult r = run_seed(std::strtoull(seed, nullptr, 0));
        std::cout << "# seed " << r.seed << " (" << r.refused << " scripts refused before it), relayout seed "
                  << r.relayoutSeed << ": " << r.outcome.choices << "\n" << r.script;
        EXPECT_TRUE(passed(r)) << report(r);
        return;
    }
    const uint64_t count = env_number("VARNEL_RELAYOUT_SEEDS", kCiSeeds);
    const uint64_t from = env_number("VARNEL_RELAYOUT_SEED_FIRST", 1);
    const unsigned jobs = static_cast<unsigned>(std::max<uint64_t>(1, env_number("VARNEL_RELAYOUT_JOBS", 1)));
    const std::vector<SeedResult> results =
        run_seeds<SeedResult>(from, count, jobs, [](uint64_t seed) { return run_seed(seed); });
    // The failing seeds by class (the property, its numbers left out), the
    // ones of the shortest scripts first.
    std::map<std::string, std::vector<const SeedResult *>> by_class;
    unsigned failed = 0, refused = 0;
    for (const SeedResult &r : results) {
        refused += r.refused;
        if (passed(r)) continue;
        failed++;
        std::string what = r.outcome.failure + " | " + r.outcome.detail.substr(0, r.outcome.detail.find('\n'));
        for (char &ch : what)
            if (ch >= '0' && ch <= '9') ch = '#';
        by_class[what].push_back(&r);
        if (failed <= 20) ADD_FAILURE() << report(r);
    }
    std::cout << count << " seeds from " << from << ": " << failed << " fail; zoqgen refused " << refused
              << " scripts\n";
    for (auto &[what, seeds] : by_class) {
        std::vector<const SeedResult *> small = seeds;
        std::stable_sort(small.begin(), small.end(), [](const SeedResult *x, const SeedResult *y) {
            return x->script.size() < y->script.size();
        });
        std::cout << "  " << seeds.size() << "  " << what << "\n    smallest:";
        for (size_t i = 0; i < small.size() && i < 5; i++) std::cout << " " << small[i]->seed;
        std::cout << "\n";
    }
    EXPECT_EQ(failed, 0u);
}

// Seeds that once failed, each for a fault of the daemon of its own: a Stack
// level whose tree has a branch level, searched beside a variable (1424, 2556:
// its subtrees were skipped by a mask its values never need to meet), and a
// call level whose records fill its leaves exactly, with dirty page tails
// (2026: the profiler read a branch entry past the tree's records).
TEST(RelayoutProperty, SeedsOfMendedFaults) {
    signal(SIGPIPE, SIG_IGN);
    for (uint64_t seed : {1424u, 2556u, 2026u}) {
        SeedResult r = run_seed(seed);
        EXPECT_TRUE(passed(r)) << report(r);
    }
}

// The checker fails when the relayout loses a value and when a reply of the
// relayout differs by one character.
TEST(RelayoutProperty, CatchesDeliberateBreaks) {
    signal(SIGPIPE, SIG_IGN);
    for (Break fault : {Break::DropRecord, Break::MutateReply}) {
        unsigned caught = 0;
        for (uint64_t seed = 1; seed <= kBreakSeeds; seed++) {
            SeedResult r = run_seed(seed, fault);
            ASSERT_NE(r.outcome.failure, kRelayoutSetup) << report(r);
            caught += r.outcome.failure.rfind("v", 0) == 0;
            EXPECT_EQ(r.outcome.failure.rfind("v", 0), 0u) << report(r);
        }
        EXPECT_EQ(caught, kBreakSeeds) << (fault == Break::DropRecord ? "a dropped record" : "a mutated reply");
    }
}

// The generator draws every kind of script, the same for a seed every time.
TEST(RelayoutProperty, ScriptsAreDeterministicAndVaried) {
    EXPECT_EQ(script_of_seed(7, 0), script_of_seed(7, 0));
    std::string all;
    for (uint64_t seed = 1; seed <= 200; seed++) all += script_of_seed(seed, 0);
    for (const char *piece : {"COR time=", "STK time=", "eph:\"", "kind=ENTER", "name=\"level\"", "ETD key=3",
                              "CDL id=9", "IBE lifetime="})
        EXPECT_NE(all.find(piece), std::string::npos) << piece;
}

} // namespace
