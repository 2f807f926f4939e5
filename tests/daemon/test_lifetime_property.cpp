// A randomized property test of the views of every kind of signal under
// lifetimes, through the real varnel_search. From a seed a small
// deterministic generator (splitmix64) writes a zoqgen script: tasks with
// nested, sibling, recursive and open calls up to six levels deep, calls
// open at the start and at the end of the data, stack-dump samples at the
// first, middle and last TSC (inside a function or in none), statuses of
// the three trans types and events, variables and string variables of the
// three trans types, cores of two (with the binary statuses beside them),
// values of no length and equal TSCs across signals, and lifetime entries
// of every word aimed at the task, its calls, its statuses, its events, a
// variable, a core and the address space (TDL, FNC, STS, EVT, VDL, CDL,
// ADL), at a record's TSC, between records, before the first or after the
// last, and placed anywhere among the data (newest first, as the writer
// walks). A script zoqgen refuses is drawn again from the next sub-seed.
// The checker then asks the daemon:
//   (a) no value starts after it ends, none lies wholly outside every
//       lifetime that can bound it, and the values of an item that is not a
//       call level lie within its own begin and end;
//   (b) every call the search reports is named by "callstats" at its start
//       and at its end with that call among the results, is listed by
//       "callstats_name" with the same start and duration, and is counted in
//       the profile's FNC_DATA line of its function; every call those list
//       is one the search reports;
//   (c) from every value's reference (six numbers, and the quoted name with
//       the index) "next 1 REF false" gives the value after it in the
//       listing forward, "prev 1 REF false" the one before it in the listing
//       backward, inclusive ones the value itself, and paging by one from the
//       first value to the last and back ends (within the number of values
//       and two steps) and meets each value once. Each step of a page walk
//       is the filter from the value before it, so the walk follows those
//       answers.
// Two daemons per seed: one lists the values and writes the profile, one
// takes every filter and browse of every value in one script (and two more
// for the string variables, which the search lists in a scope of their own).
//
// CI runs a fixed set of seeds (a failing seed prints its seed, its script
// and its first failing property with the lines that show it). By hand,
// from the build folder (each with --gtest_filter='*Seeds'):
//   VARNEL_LIFETIME_SEEDS=2000 VARNEL_LIFETIME_SEED_FIRST=1 tests/daemon/daemon_test_lifetime_property
// runs seeds 1 to 2000, VARNEL_LIFETIME_JOBS (2) seeds side by side, and
// ends with the count of failing seeds by property and the smallest failing
// seeds of each;
//   VARNEL_LIFETIME_PRINT=17 tests/daemon/daemon_test_lifetime_property
// prints the script of seed 17 and checks it;
//   VARNEL_LIFETIME_SCRIPT=case.zoqgen tests/daemon/daemon_test_lifetime_property
// checks a script file. VARNEL_LIFETIME_ALL=1 tells every failure of a seed,
// not only its first; VARNEL_LIFETIME_KEEP=1 keeps the work folders (with
// the daemon's commands in ask.txt) and prints the scripts zoqgen refused;
// VARNEL_LIFETIME_BREAK=begin-clamp (past-end, neighbour-index) runs the
// seeds against varnel_search_lifetime_breaks with that break of the rule.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/lines.h"
#include "common/splitmix.h"
#include "common/temp_dir.h"
#include "daemon_runner.h"
#include "lifetime_generator.h"
#include "property_run.h"
#include "storage/read/zoq_read.h"

extern char **environ;

namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

using namespace lifetimegen;
using namespace propcheck;

// ---- What the script says ----

// "KEY=VALUE" fields of a script line (values in double quotes may hold
// blanks), the first word under "".
std::map<std::string, std::string> fields_of(const std::string &line) {
    std::map<std::string, std::string> f;
    size_t i = 0;
    bool first = true;
    while (i < line.size()) {
        while (i < line.size() && line[i] == ' ')
            i++;
        size_t at = i;
        bool quoted = false;
        while (i < line.size() && (quoted || line[i] != ' ')) {
            if (line[i] == '"')
                quoted = !quoted;
            i++;
        }
        std::string word = line.substr(at, i - at);
        if (word.empty())
            continue;
        if (first) {
            f[""] = word;
            first = false;
            continue;
        }
        size_t eq = word.find('=');
        std::string key = word.substr(0, eq), value = eq == std::string::npos ? "" : word.substr(eq + 1);
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
            value = value.substr(1, value.size() - 2);
        f[key] = value;
    }
    return f;
}

uint64_t number(const std::string &text) { return std::strtoull(text.c_str(), nullptr, 0); }

struct Lifetime {
    std::string word, target;
    uint64_t task, tsc;
    size_t line;    // its line in the script
    std::string id; // the target's id as hex(), or as a core's number
};

struct ScriptFacts {
    std::map<std::string, uint64_t> task_ids;     // by name
    std::map<std::string, uint64_t> function_pcs; // by name
    std::map<uint64_t, size_t> first_call_line;   // the first FNC line of each task
    std::vector<Lifetime> lifetimes;
    size_t lines = 0;
};

ScriptFacts facts_of(const std::string &script) {
    ScriptFacts facts;
    Lines lines = testutil::split_lines(script);
    for (size_t n = 0; n < lines.size(); n++) {
        if (lines[n].empty() || lines[n][0] == '#')
            continue;
        facts.lines++;
        auto f = fields_of(lines[n]);
        const std::string &type = f[""];
        if (type == "TDL")
            facts.task_ids[f["name"]] = number(f["id"]);
        else if (type == "FDL")
            facts.function_pcs[f["name"]] = number(f["low"]);
        else if (type == "FNC")
            facts.first_call_line.emplace(number(f["task"]), n);
        else if (type == "IBE" && f.count("id"))
            facts.lifetimes.push_back({f["lifetime"], f["target"], number(f["id"]), number(f["time"]), n,
                                       f["target"] == "CDL" ? std::to_string(number(f["id"])) : hex(number(f["id"]))});
    }
    return facts;
}

// What a script holds that the rule meets: the kinds of item with their
// trans types (their data present), the target types of its lifetimes and
// where the lifetimes fall among the records, values of no length and equal
// TSCs across signals.
std::set<std::string> features_of(const std::string &script) {
    std::set<std::string> features;
    std::map<std::string, std::string> declared; // the data's signal key -> its kind and trans type
    std::map<std::string, std::string> status_trans;
    std::map<uint64_t, std::set<std::string>> at;    // TSC -> the signals with a record there
    std::vector<std::pair<std::string, uint64_t>> ibe; // target type and TSC
    for (const std::string &line : testutil::split_lines(script)) {
        std::istringstream in(line);
        std::string type;
        in >> type;
        auto field = [&line](const std::string &key) {
            size_t p = line.find(" " + key + "=");
            if (p == std::string::npos)
                return std::string();
            p += key.size() + 2;
            return line.substr(p, line.find(' ', p) - p);
        };
        const std::string time = field("time");
        std::string signal;
        if (type == "VDL")
            declared["v" + field("id")] =
                std::string(field("value_type") == "string" ? "string " : "variable ") + field("trans");
        else if (type == "CDL")
            declared["c" + field("id")] = "core " + field("trans");
        else if (type == "PRP" && field("key") == "TRANS_TYPE")
            status_trans[field("id")] = field("value") == "1" ? "from" : "both";
        else if (type == "VAR" || type == "STR")
            signal = "v" + field("id");
        else if (type == "COR")
            signal = "c" + field("hwt");
        else if (type == "STS") {
            signal = "s" + field("task");
            features.insert("status " + (status_trans.count(field("task")) ? status_trans[field("task")] : "to"));
        } else if (type == "EVT")
            signal = "e" + field("task"), features.insert("event");
        else if (type == "FNC" && field("kind") != "INSIDE")
            signal = "f" + field("task") + field("depth"), features.insert("call");
        else if (type == "IBE")
            ibe.push_back({field("target"), number(time)});
        if (signal.empty())
            continue;
        if (declared.count(signal))
            features.insert(declared[signal]);
        if (!at[number(time)].insert(signal).second)
            features.insert("values of no length");
        if (at[number(time)].size() > 1)
            features.insert("equal TSCs across signals");
    }
    for (const auto &[target, tsc] : ibe) {
        features.insert("target " + target);
        if (at.empty())
            continue;
        features.insert(at.count(tsc)                ? "lifetime at a record"
                        : tsc < at.begin()->first    ? "lifetime before the first record"
                        : tsc > at.rbegin()->first   ? "lifetime after the last record"
                                                     : "lifetime between records");
    }
    return features;
}

const char *const kFeatures[] = {
    "variable to", "variable from", "variable both", "string to", "string from", "string both",
    "status to", "status from", "status both", "core to", "core from", "event", "call",
    "target TDL", "target FNC", "target STS", "target EVT", "target VDL", "target CDL", "target ADL",
    "lifetime at a record", "lifetime before the first record", "lifetime after the last record",
    "lifetime between records", "values of no length", "equal TSCs across signals"};

// ---- The checker ----

struct Failure {
    std::string property;
    std::string detail;
};

struct Outcome {
    std::vector<Failure> failures;
    size_t values = 0;
    std::string setup_error; // the run itself failed
};

const std::string kAll = "0 0 9223372036854775807 18446744073709551615";
const std::string kMax = "9223372036854775807";

// The properties in the order a seed's first failure is told by.
const char *const kProperties[] = {
    "a1 value starts after it ends",
    "a2 value wholly outside its lifetime",
    "a3 value starts before its item's begin or ends after its end",
    "b1 callstats at a call's start does not list it",
    "b2 callstats at a call's end does not list it",
    "b3 callstats_name does not list the call",
    "b4 profile count differs from the search",
    "b5 browser lists a call the search does not report",
    "c0 listings forward and backward differ",
    "c1 next 1 REF false is not the value after it",
    "c2 prev 1 REF false is not the value before it",
    "c3 inclusive filter from a reference does not give the value first",
    "c4 the quoted-name reference differs from the six numbers",
    "c5 paging forward by one does not end",
    "c6 paging backward by one does not end",
    "c7 paging forward by one ends but does not meet each value once",
    "c8 paging backward by one ends but does not meet each value once",
};

// The call levels of a file as the reader numbers them for the quoted form
// ("[fee:N]"): by owner and depth, the level's place from the lowest.
using LevelPlaces = std::map<std::pair<uint64_t, uint32_t>, int32_t>;
LevelPlaces level_places(const std::string &trace) {
    static std::mutex reader; // the reader's caches are the process's
    std::lock_guard<std::mutex> hold(reader);
    LevelPlaces places;
    ZOQ_File *file = ZOQ_LoadFile(trace.c_str());
    ZOQ_Signal *signals = nullptr;
    uint32_t n = file != nullptr ? ZOQ_GetSignals(file, &signals) : 0;
    for (uint32_t i = 0; i < n; i++)
        if (signals[i].type == ZOQ_KindCallstack)
            places[{signals[i].ownerId, static_cast<uint32_t>(signals[i].depth)}] = signals[i].depthBase;
    ZOQ_FreeFile(file);
    return places;
}

std::string quoted_ref(const Value &v, const LevelPlaces &places) {
    std::string word;
    if (v.kind == 2)
        word = "[status]";
    else if (v.kind == 3)
        word = "[event]";
    else if (v.kind == 4) {
        auto place = places.find({v.a, v.depth});
        if (place == places.end())
            return "";
        word = "[fee:" + std::to_string(place->second) + "]";
    } else if (v.kind == 0 || v.kind == 5)
        word = v.kind == 0 ? "[var]" : "[string]";
    else
        return "";
    return "(\"" + word + "proc:" + v.task + "\"," + std::to_string(v.ref_tsc) + "," + std::to_string(v.index) + ")";
}

std::string describe(const std::optional<Value> &v) { return v ? v->line : std::string("(none: the filter ended)"); }

// The daemon a check runs: the shipped one, or the one built for the tests
// with a deliberate break of the lifetime rule (VARNEL_LIFETIME_BREAK).
struct Daemon {
    std::string binary = VARNEL_SEARCH_BINARY;
    std::string lifetime_break; // "" for none
};

// The checks over the values of one scope: kinds, the "type" lines of the
// scope; calls, whether it holds the calls (and the profile is checked).
Outcome check_scope(const std::string &trace, const std::string &script, const fs::path &work, const Daemon &daemon,
                    const std::string &kinds, bool with_calls) {
    Outcome o;
    auto fail = [&o](const char *property, const std::string &detail) {
        for (const char *p : kProperties)
            if (std::string(p).rfind(property, 0) == 0) {
                o.failures.push_back({p, detail});
                return;
            }
        o.failures.push_back({property, detail});
    };
    const ScriptFacts facts = facts_of(script);
    const std::vector<std::string> argv = {daemon.binary, "-ZHistoryXSwitchFile"};
    std::vector<std::string> env = daemon_run::base_env(work / "home");
    if (!daemon.lifetime_break.empty())
        env.push_back("VARNEL_LIFETIME_BREAK=" + daemon.lifetime_break);
    const std::string scope = "load " + trace + "\nfirehose\n" + kinds + "searchall\nstatus *\n";
    const std::string profile = (work / "profile.json").string();

    Ran first = run_program(argv, env, work.string(),
                            scope + "next 100000 0 true A\nprev 100000 " + kMax + " true B\nprofile " + profile +
                                "\nqexit\n",
                            true, kBoundMs);
    if (first.code != 0) {
        o.setup_error = "the listing session ended with " + std::to_string(first.code) + ": " + first.err;
        return o;
    }
    Replies listing = replies_of(first.out);
    std::vector<Value> forward = matches_in(listing.by_tag["A"]), backward = matches_in(listing.by_tag["B"]);
    o.values = forward.size();
    {
        std::vector<Value> reversed(backward.rbegin(), backward.rend());
        bool same = reversed.size() == forward.size();
        for (size_t i = 0; same && i < forward.size(); i++)
            same = forward[i].key() == reversed[i].key();
        if (!same) {
            std::string d = "forward " + std::to_string(forward.size()) + " values, backward " +
                            std::to_string(backward.size()) + "; forward:\n";
            for (const Value &v : forward)
                d += "  " + v.line + "\n";
            d += "backward:\n";
            for (const Value &v : backward)
                d += "  " + v.line + "\n";
            fail("c0", d);
        }
    }

    // (a)
    for (const Value &v : forward) {
        if (v.start > v.end)
            fail("a1", v.line + "\n  starts at " + std::to_string(v.start) + ", ends at " + std::to_string(v.end));
        // The widest lifetime that may bound the value: the earliest begin
        // and the latest end aimed at its task or its kind of item. A call
        // is bounded by begins (ends) only when one of them comes before the
        // task's first call line, so that every call level is made under it;
        // the others widen the bound, as a stack dump's level may take them.
        // A value wholly before the earliest begin or wholly after the
        // latest end lies outside it whatever reading holds.
        auto task = facts.task_ids.find(v.task);
        if (task == facts.task_ids.end())
            continue;
        const char *own = v.kind == 2 ? "STS" : v.kind == 3 ? "EVT" : "FNC";
        auto first_call = facts.first_call_line.find(task->second);
        uint64_t low = UINT64_MAX, high = 0;
        bool begun = false, ended = false;
        std::string which;
        for (const Lifetime &l : facts.lifetimes) {
            if (l.task != task->second || (l.target != "TDL" && l.target != own) || v.kind < 2 || v.kind > 4)
                continue;
            const bool early = v.kind != 4 || (first_call != facts.first_call_line.end() && l.line < first_call->second);
            bool begin = l.word == "BEGIN_AT_SPECIFIED" || l.word == "CREATE_AT_SPECIFIED";
            bool end = l.word == "END_AT_SPECIFIED" || l.word == "DESTROY_AT_SPECIFIED";
            if (begin)
                low = std::min(low, l.tsc), begun = begun || early;
            if (end)
                high = std::max(high, l.tsc), ended = ended || early;
            which += "  " + l.word + " " + l.target + " " + std::to_string(l.tsc) + " (script line " +
                     std::to_string(l.line + 1) + ")\n";
        }
        if ((begun && v.end < low) || (ended && v.start > high))
            fail("a2", v.line + "\n  [" + std::to_string(v.start) + ", " + std::to_string(v.end) +
                           "] and the lifetimes:\n" + which);
    }

    // (a) once more, exactly, for the items whose lifetime is their own
    // (all but call levels): the begin is the last BEGIN or CREATE line aimed
    // at the item, the end the last END or DESTROY line.
    for (const Value &v : forward) {
        std::vector<std::pair<std::string, std::string>> aims; // target type and id
        const std::string &name = v.task;
        auto numbered = [&name](char letter) {
            return name.size() >= 2 && name[0] == letter && std::isdigit(static_cast<unsigned char>(name[1]))
                       ? std::optional<uint64_t>(std::strtoull(name.c_str() + 1, nullptr, 10))
                       : std::nullopt;
        };
        if ((v.kind == 0 || v.kind == 5) && numbered('v'))
            aims = {{"VDL", hex(variable_id(static_cast<unsigned>(*numbered('v'))))}};
        else if (v.kind == 1 && numbered('c'))
            aims = {{"CDL", std::to_string(*numbered('c'))}};
        else if (v.kind == 2 && numbered('t'))
            aims = {{"TDL", hex(task_id(static_cast<unsigned>(*numbered('t'))))},
                    {"STS", hex(task_id(static_cast<unsigned>(*numbered('t'))))}};
        else if (v.kind == 3 && numbered('t'))
            aims = {{"TDL", hex(task_id(static_cast<unsigned>(*numbered('t'))))},
                    {"EVT", hex(task_id(static_cast<unsigned>(*numbered('t'))))}};
        std::optional<uint64_t> begin, end;
        std::string which;
        for (const Lifetime &l : facts.lifetimes)
            for (const auto &[target, id] : aims)
                if (l.target == target && l.id == id) {
                    bool opens = l.word == "BEGIN_AT_SPECIFIED" || l.word == "CREATE_AT_SPECIFIED";
                    (opens ? begin : end) = l.tsc;
                    which += "  " + l.word + " " + l.target + " " + std::to_string(l.tsc) + " (script line " +
                             std::to_string(l.line + 1) + ")\n";
                }
        if ((begin && v.start < *begin) || (end && v.end > *end))
            fail("a3", v.line + "\n  [" + std::to_string(v.start) + ", " + std::to_string(v.end) +
                           "] and the lifetimes:\n" + which);
    }

    // One session asks everything of every value.
    const LevelPlaces places = level_places(trace);
    std::string ask = scope;
    std::vector<std::string> quoted(forward.size());
    for (size_t i = 0; i < forward.size(); i++) {
        const Value &v = forward[i];
        const std::string n = std::to_string(i);
        ask += "next 1 " + v.ref + " false nf" + n + "\nprev 1 " + v.ref + " false pf" + n + "\nnext 1 " + v.ref +
               " true nt" + n + "\nprev 1 " + v.ref + " true pt" + n + "\n";
        quoted[i] = quoted_ref(v, places);
        if (!quoted[i].empty())
            ask += "next 1 " + quoted[i] + " false qnf" + n + "\nprev 1 " + quoted[i] + " false qpf" + n + "\nnext 1 " +
                   quoted[i] + " true qnt" + n + "\nprev 1 " + quoted[i] + " true qpt" + n + "\n";
        if (v.kind == 4) {
            const std::string level = std::to_string(v.a) + " " + std::to_string(v.b) + " " + std::to_string(v.depth);
            ask += "callstats " + level + " " + std::to_string(v.start) + " " + kAll + " " + kAll + " cs" + n + "\n";
            ask += "callstats " + level + " " + std::to_string(v.end) + " " + kAll + " " + kAll + " ce" + n + "\n";
            ask += "callstats_name " + level + " " + std::to_string(v.start) + " " + v.text + " " + kAll + " " + kAll +
                   " cn" + n + "\n";
            ask += "callstats_name " + level + " " + std::to_string(v.end) + " " + v.text + " " + kAll + " " + kAll +
                   " cm" + n + "\n";
        }
    }
    ask += "qexit\n";
    if (getenv("VARNEL_LIFETIME_KEEP") != nullptr)
        testutil::write_file(work / "ask.txt", ask);
    Ran second = run_program(argv, env, work.string(), ask, true, kBoundMs);
    if (second.code != 0) {
        o.setup_error = "the reference session ended with " + std::to_string(second.code) + ": " + second.err;
        return o;
    }
    Replies answers = replies_of(second.out);

    // (b): the calls the search reports, by task and function.
    std::map<std::pair<std::string, std::string>, std::vector<const Value *>> calls;
    for (const Value &v : forward)
        if (v.kind == 4)
            calls[{v.task, v.text}].push_back(&v);
    auto browsed = [](const Lines &lines, std::string *name) {
        std::vector<BrowsedCall> found;
        for (const std::string &line : lines) {
            if (line.rfind("callbrowser_name ", 0) == 0)
                *name = line.substr(17);
            long long depth;
            unsigned long long record, s1, s2, d1, d2;
            if (std::sscanf(line.c_str(), "callbrowser_result %lld %llu %llu %llu %llu %llu", &depth, &record, &s1,
                            &s2, &d1, &d2) == 6)
                found.push_back({depth, record, tsc_of(s1, s2), tsc_of(d1, d2), line});
        }
        return found;
    };
    auto listed = [](const std::vector<BrowsedCall> &found, const Value &v) {
        for (const BrowsedCall &c : found)
            if (c.depth == static_cast<int32_t>(v.depth) && c.start == v.start && c.duration == v.end - v.start)
                return true;
        return false;
    };
    auto text_of = [](const Lines &lines) {
        std::string t;
        for (const std::string &l : lines)
            t += "    " + l + "\n";
        return t;
    };
    for (size_t i = 0; i < forward.size(); i++) {
        const Value &v = forward[i];
        if (v.kind != 4)
            continue;
        const std::string n = std::to_string(i);
        // The calls of the same level that start or end at a TSC: there
        // the browser may name either of two calls that meet.
        auto tied = [&](uint64_t tsc) {
            std::vector<const Value *> others;
            for (const Value &w : forward)
                if (&w != &v && w.kind == 4 && w.a == v.a && w.b == v.b && w.depth == v.depth &&
                    (w.start == tsc || w.end == tsc))
                    others.push_back(&w);
            return others;
        };
        const char *tags[4] = {"cs", "ce", "cn", "cm"};
        bool ok[4];
        std::string shown;
        for (int k = 0; k < 4; k++) {
            const Lines &reply = answers.by_tag[tags[k] + n];
            std::string name;
            std::vector<BrowsedCall> found = browsed(reply, &name);
            const uint64_t tsc = k % 2 == 0 ? v.start : v.end;
            ok[k] = name == "\"" + v.text + "\"" && listed(found, v);
            if (!ok[k] && k < 2)
                for (const Value *w : tied(tsc))
                    ok[k] = ok[k] || (name == "\"" + w->text + "\"" && listed(found, *w));
            if (!ok[k] && k >= 2 && !tied(v.start).empty() && !tied(v.end).empty())
                ok[k] = true;
            shown += std::string("  ") + (k < 2 ? "callstats" : "callstats_name") + " at its " +
                     (k % 2 == 0 ? "start (" : "end (") + std::to_string(tsc) + ") replies:\n" + text_of(reply);
            // Every call the browser lists is one the search reports.
            if (name.size() < 2)
                continue;
            const std::string function = name.substr(1, name.size() - 2);
            const auto &known = calls[{v.task, function}];
            for (const BrowsedCall &c : found) {
                bool reported = false;
                for (const Value *w : known)
                    reported = reported || (c.depth == static_cast<int32_t>(w->depth) && c.start == w->start &&
                                            c.duration == w->end - w->start);
                if (!reported)
                    fail("b5", c.line + "\n  (of " + function + " in " + v.task + ", asked from " + v.line + ")");
            }
        }
        if (!ok[0])
            fail("b1", v.line + "\n" + shown);
        if (!ok[1])
            fail("b2", v.line + "\n" + shown);
        if (!ok[2] && !ok[3])
            fail("b3", v.line + "\n" + shown);
    }
    // The profile's counts.
    if (with_calls) {
        std::map<std::pair<uint64_t, uint64_t>, uint64_t> counted;
        std::map<std::pair<uint64_t, uint64_t>, std::string> lines;
        for (const std::string &line : testutil::split_lines(testutil::read_all(profile))) {
            if (line.find("\"FNC_DATA\"") == std::string::npos)
                continue;
            unsigned long long swt = 0, pc = 0, count = 0;
            size_t a = line.find("\"SWT_ID\":"), p = line.find("\"PC\":"), c = line.find("\"COUNT\":");
            if (a == std::string::npos || p == std::string::npos || c == std::string::npos)
                continue;
            swt = std::strtoull(line.c_str() + a + 9, nullptr, 10);
            pc = std::strtoull(line.c_str() + p + 5, nullptr, 10);
            count = std::strtoull(line.c_str() + c + 8, nullptr, 10);
            counted[{swt, pc}] += count;
            lines[{swt, pc}] += "    " + line + "\n";
        }
        std::map<std::pair<uint64_t, uint64_t>, uint64_t> reported;
        std::map<std::pair<uint64_t, uint64_t>, std::string> names;
        for (const auto &[key, values] : calls) {
            auto task = facts.task_ids.find(key.first);
            auto pc = facts.function_pcs.find(key.second);
            if (task == facts.task_ids.end() || pc == facts.function_pcs.end())
                continue;
            reported[{task->second, pc->second}] += values.size();
            names[{task->second, pc->second}] = key.second + " in " + key.first;
        }
        std::set<std::pair<uint64_t, uint64_t>> all;
        for (const auto &[k, c] : counted)
            all.insert(k);
        for (const auto &[k, c] : reported)
            all.insert(k);
        for (const auto &k : all)
            if (counted[k] != reported[k])
                fail("b4", "task " + hex(k.first) + " function at " + hex(k.second) + " (" + names[k] + "): the search reports " +
                               std::to_string(reported[k]) + " calls, the profile counts " + std::to_string(counted[k]) +
                               "\n" + lines[k]);
    }

    // (c)
    std::map<std::string, size_t> at_forward, at_backward;
    for (size_t i = 0; i < forward.size(); i++)
        at_forward.emplace(forward[i].key(), i);
    for (size_t i = 0; i < backward.size(); i++)
        at_backward.emplace(backward[i].key(), i);
    auto one = [&answers](const std::string &tag) -> std::optional<Value> {
        std::vector<Value> found = matches_in(answers.by_tag[tag]);
        if (found.empty())
            return std::nullopt;
        return found.front();
    };
    auto same = [](const std::optional<Value> &x, const std::optional<Value> *y) {
        return x.has_value() == y->has_value() && (!x || x->key() == (*y)->key());
    };
    std::vector<std::optional<Value>> after(forward.size()), before(forward.size());
    for (size_t i = 0; i < forward.size(); i++) {
        const Value &v = forward[i];
        const std::string n = std::to_string(i);
        std::optional<Value> want_next = i + 1 < forward.size() ? std::optional<Value>(forward[i + 1]) : std::nullopt;
        std::optional<Value> want_prev;
        auto b = at_backward.find(v.key());
        if (b != at_backward.end() && b->second + 1 < backward.size())
            want_prev = backward[b->second + 1];
        after[i] = one("nf" + n);
        before[i] = one("pf" + n);
        if (!same(after[i], &want_next))
            fail("c1", "next 1 " + v.ref + " false from\n    " + v.line + "\n  gives " + describe(after[i]) +
                           "\n  want " + describe(want_next));
        if (b != at_backward.end() && !same(before[i], &want_prev))
            fail("c2", "prev 1 " + v.ref + " false from\n    " + v.line + "\n  gives " + describe(before[i]) +
                           "\n  want " + describe(want_prev));
        std::optional<Value> self = v;
        for (const char *tag : {"nt", "pt"}) {
            std::optional<Value> got = one(tag + n);
            if (!same(got, &self))
                fail("c3", std::string(tag[0] == 'n' ? "next" : "prev") + " 1 " + v.ref + " true from\n    " + v.line +
                               "\n  gives " + describe(got));
        }
        if (quoted[i].empty())
            continue;
        for (const char *tag : {"nf", "pf", "nt", "pt"}) {
            std::optional<Value> six = one(tag + n), named = one(std::string("q") + tag + n);
            if (!same(named, &six))
                fail("c4", std::string(tag[0] == 'n' ? "next" : "prev") + " 1 " + quoted[i] + " " +
                               (tag[1] == 't' ? "true" : "false") + " from\n    " + v.line + "\n  gives " +
                               describe(named) + "\n  the six numbers give " + describe(six));
        }
    }
    // Paging by one: each step is the filter from the value before it, so
    // the walk follows the answers above; a step to a value outside the
    // listing ends the walk there.
    auto walk = [&](const char *endless, const char *uneven, const std::vector<Value> &list,
                    const std::vector<std::optional<Value>> &step, const char *word) {
        if (list.empty())
            return;
        std::vector<std::string> met;
        std::set<std::string> seen;
        std::string cur = list.front().key();
        std::string trail = "    " + list.front().line + "\n";
        size_t steps = 0;
        bool repeated = false;
        for (;;) {
            met.push_back(cur);
            repeated = repeated || !seen.insert(cur).second;
            auto i = at_forward.find(cur);
            if (i == at_forward.end()) {
                fail(uneven, std::string("paging ") + word + " by one meets a value the listing lacks:\n" + trail);
                return;
            }
            const std::optional<Value> &next = step[i->second];
            if (!next)
                break;
            if (++steps > list.size() + 2) {
                fail(endless, std::string("walk does not end: paging ") + word + " by one from\n    " +
                                   list.front().line + "\n  took " + std::to_string(steps - 1) + " steps over " +
                                   std::to_string(list.size()) + " values; the last steps:\n" +
                                   trail.substr(trail.size() > 2000 ? trail.size() - 2000 : 0));
                return;
            }
            trail += "    " + next->line + "\n";
            cur = next->key();
        }
        std::vector<std::string> want;
        for (const Value &v : list)
            want.push_back(v.key());
        if (met != want)
            fail(uneven, std::string("paging ") + word + " by one met " + std::to_string(met.size()) + " values of " +
                               std::to_string(list.size()) + (repeated ? ", one twice" : "") + ":\n" + trail);
    };
    walk("c5", "c7", forward, after, "forward");
    walk("c6", "c8", backward, before, "backward");
    return o;
}

// The search lists string variables only in a scope of their kind alone:
// they are checked in a scope of their own.
Outcome check_file(const std::string &trace, const std::string &script, const fs::path &work, const Daemon &daemon) {
    Outcome o = check_scope(trace, script, work, daemon, "type 0\ntype 1\ntype 2\ntype 3\ntype 4\n", true);
    if (!o.setup_error.empty() || script.find("value_type=string") == std::string::npos)
        return o;
    Outcome strings = check_scope(trace, script, work, daemon, "type 5\n", false);
    o.values += strings.values;
    o.setup_error = strings.setup_error;
    o.failures.insert(o.failures.end(), strings.failures.begin(), strings.failures.end());
    return o;
}

// ---- Seeds ----

struct SeedResult {
    uint64_t seed = 0;
    unsigned refused = 0; // scripts zoqgen refused before this one
    std::string refusals; // and why
    std::string script;
    size_t lines = 0;
    Outcome outcome;
};

// Writes script with zoqgen in work; "" when written with its marker, else
// why not.
std::string write_trace(const std::string &script, const fs::path &work, const std::string &trace) {
    testutil::write_file(work / "script.zoqgen", script);
    Ran z = run_program({ZOQGEN_PATH, (work / "script.zoqgen").string(), trace}, daemon_run::base_env(work / "home"),
                        work.string(), "", false, kBoundMs);
    if (z.code != 0)
        return "zoqgen exit " + std::to_string(z.code) + ": " + z.err;
    if (!fs::exists(trace + ".ready"))
        return "zoqgen wrote no marker";
    return "";
}

SeedResult run_script(const std::string &script, const Daemon &daemon = Daemon{}) {
    SeedResult r;
    r.script = script;
    r.lines = facts_of(script).lines;
    fs::path work = testutil::make_temp_dir("lifeprop_");
    fs::create_directories(work / "home");
    const std::string trace = (work / "trace.zoq").string();
    std::string why = write_trace(script, work, trace);
    if (!why.empty())
        r.outcome.setup_error = why;
    else
        r.outcome = check_file(trace, script, work, daemon);
    testutil::remove_tree(work);
    return r;
}

SeedResult run_seed(uint64_t seed, const Daemon &daemon = Daemon{}) {
    SeedResult r;
    for (unsigned attempt = 0; attempt < 50; attempt++) {
        std::string script = generate_script(seed, attempt);
        fs::path work = testutil::make_temp_dir("lifeprop_");
        fs::create_directories(work / "home");
        const std::string trace = (work / "trace.zoq").string();
        std::string why = write_trace(script, work, trace);
        if (!why.empty()) {
            testutil::remove_tree(work);
            r.refused++;
            r.refusals += why + "\n";
            if (getenv("VARNEL_LIFETIME_KEEP") != nullptr)
                r.refusals += script + "---- end of the refused script\n";
            continue;
        }
        r.seed = seed;
        r.script = script;
        r.lines = facts_of(script).lines;
        r.outcome = check_file(trace, script, work, daemon);
        if (getenv("VARNEL_LIFETIME_KEEP") == nullptr)
            testutil::remove_tree(work);
        else
            std::cout << "kept " << work.string() << "\n";
        return r;
    }
    r.seed = seed;
    r.outcome.setup_error = "zoqgen refused 50 scripts in a row";
    return r;
}

// The report of a failing seed: its seed, its script and its first failing
// property with the lines that show it.
std::string report(const SeedResult &r, const std::string &what) {
    std::string text = what + " (" + std::to_string(r.lines) + " script lines, " + std::to_string(r.outcome.values) +
                       " values)\n";
    if (!r.outcome.setup_error.empty()) {
        text += "  " + r.outcome.setup_error + "\n";
    } else {
        for (const char *p : kProperties) {
            auto f = std::find_if(r.outcome.failures.begin(), r.outcome.failures.end(),
                                  [p](const Failure &x) { return x.property == p; });
            if (f != r.outcome.failures.end()) {
                text += "first failing property: " + f->property + "\n  " + f->detail + "\n";
                break;
            }
        }
        std::set<std::string> others;
        for (const Failure &f : r.outcome.failures)
            others.insert(f.property.substr(0, 2));
        text += "failing properties:";
        for (const std::string &p : others)
            text += " " + p;
        text += "\n";
        // VARNEL_LIFETIME_ALL=1: every failure, not just the first.
        if (getenv("VARNEL_LIFETIME_ALL") != nullptr)
            for (const Failure &f : r.outcome.failures)
                text += f.property + ":\n  " + f.detail + "\n";
    }
    text += "script:\n" + r.script;
    return text;
}

bool passed(const SeedResult &r) { return r.outcome.setup_error.empty() && r.outcome.failures.empty(); }

// The seeds CI runs: some 20 seconds of CPU time, fewer under the
// sanitizers. Seeds 1 to 60, and 138 and 140: with seed 4 they hold every
// kind and trans type, target type and placement of features_of (a test
// below holds them to it), and each deliberate break of the rule fails
// seeds among them (kBreaks).
std::vector<uint64_t> ci_seeds() {
    if (kUnderSanitizers)
        return {4, 6, 7, 8, 138, 140};
    std::vector<uint64_t> seeds;
    for (uint64_t seed = 1; seed <= 60; seed++)
        seeds.push_back(seed);
    seeds.insert(seeds.end(), {138, 140});
    return seeds;
}

// Runs one seed by VARNEL_LIFETIME_PRINT (and prints its script), one
// script file by VARNEL_LIFETIME_SCRIPT, or else VARNEL_LIFETIME_SEEDS seeds
// from VARNEL_LIFETIME_SEED_FIRST, VARNEL_LIFETIME_JOBS at a time.
TEST(LifetimeProperty, Seeds) {
    signal(SIGPIPE, SIG_IGN);
    if (const char *path = getenv("VARNEL_LIFETIME_SCRIPT"); path != nullptr && *path != '\0') {
        ASSERT_TRUE(fs::exists(path)) << path;
        SeedResult r = run_script(testutil::read_all(path));
        EXPECT_TRUE(passed(r)) << report(r, path);
        return;
    }
    if (const char *seed = getenv("VARNEL_LIFETIME_PRINT"); seed != nullptr && *seed != '\0') {
        SeedResult r = run_seed(std::strtoull(seed, nullptr, 0));
        std::cout << "# seed " << r.seed << " (" << r.refused << " scripts refused before it)\n"
                  << r.refusals << r.script;
        EXPECT_TRUE(passed(r)) << report(r, "seed " + std::to_string(r.seed));
        return;
    }
    Daemon daemon;
    if (const char *name = getenv("VARNEL_LIFETIME_BREAK"); name != nullptr && *name != '\0')
        daemon = {VARNEL_SEARCH_LIFETIME_BREAKS_BINARY, name};
    std::vector<uint64_t> seeds = ci_seeds();
    if (getenv("VARNEL_LIFETIME_SEEDS") != nullptr) {
        const uint64_t first = env_number("VARNEL_LIFETIME_SEED_FIRST", 1);
        seeds.resize(env_number("VARNEL_LIFETIME_SEEDS", 0));
        for (uint64_t i = 0; i < seeds.size(); i++)
            seeds[i] = first + i;
    }
    const uint64_t count = seeds.size();
    const unsigned jobs = static_cast<unsigned>(std::max<uint64_t>(1, env_number("VARNEL_LIFETIME_JOBS", 2)));
    const std::vector<SeedResult> results =
        run_seeds<SeedResult>(0, count, jobs, [&](uint64_t i) { return run_seed(seeds[i], daemon); });

    unsigned refused = 0, failed = 0, without_lifetimes = 0, failed_without_lifetimes = 0;
    std::map<std::string, std::vector<const SeedResult *>> by_property;
    for (const SeedResult &r : results) {
        refused += r.refused;
        bool plain = facts_of(r.script).lifetimes.empty();
        without_lifetimes += plain;
        if (passed(r))
            continue;
        failed++;
        failed_without_lifetimes += plain;
        std::set<std::string> props;
        if (!r.outcome.setup_error.empty())
            props.insert("setup");
        for (const Failure &f : r.outcome.failures)
            props.insert(f.property);
        for (const std::string &p : props)
            by_property[p].push_back(&r);
        ADD_FAILURE() << report(r, "seed " + std::to_string(r.seed));
    }
    // The failing seeds by property, the ones of fewest script lines first.
    std::ostringstream summary;
    summary << count << " seeds from " << (seeds.empty() ? 0 : seeds.front()) << ": " << failed << " fail (" << failed_without_lifetimes << " of "
            << without_lifetimes << " without lifetime entries); zoqgen refused " << refused << " scripts\n";
    for (auto &[p, seeds] : by_property) {
        std::vector<const SeedResult *> small = seeds;
        std::stable_sort(small.begin(), small.end(),
                         [](const SeedResult *x, const SeedResult *y) { return x->lines < y->lines; });
        summary << "  " << seeds.size() << "  " << p << "; smallest:";
        for (size_t i = 0; i < small.size() && i < 5; i++)
            summary << " " << small[i]->seed << " (" << small[i]->lines << " lines)";
        summary << "\n";
    }
    std::cout << summary.str();
}

// The generator gives the same script for a seed every time, and draws
// scripts of every kind of line it is meant to.
TEST(LifetimeProperty, GeneratorIsDeterministicAndCoversItsShapes) {
    EXPECT_EQ(generate_script(7, 0), generate_script(7, 0));
    EXPECT_NE(generate_script(7, 0), generate_script(8, 0));
    std::string all;
    for (uint64_t seed = 1; seed <= 200; seed++)
        all += generate_script(seed, 0);
    for (const char *piece : {"kind=INSIDE address=0x9010", "kind=ENTER depth=5", "option raw_page_size 8192",
                              "target=TDL", "target=FNC", "target=STS", "target=EVT", "BEGIN_AT_SPECIFIED",
                              "CREATE_AT_SPECIFIED", "END_AT_SPECIFIED", "DESTROY_AT_SPECIFIED", "STS time=",
                              "EVT time=", "task=0x22"})
        EXPECT_NE(all.find(piece), std::string::npos) << piece;
}

// The CI seeds hold every kind and trans type that takes a lifetime, every
// target type and every placement of a lifetime among the records.
TEST(LifetimeProperty, CiSeedsHoldEveryKindTargetAndPlacement) {
    std::set<std::string> held;
    for (uint64_t seed : ci_seeds())
        for (const std::string &f : features_of(generate_script(seed, 0)))
            held.insert(f);
    for (const char *f : kFeatures)
        EXPECT_TRUE(held.count(f)) << f;
}

// The test can fail: each deliberate break of the lifetime rule, run in the
// daemon built for it, fails the checker on some CI seed.
struct LifetimeBreak {
    const char *name;
    std::vector<uint64_t> seeds; // CI seeds that catch it
};
const LifetimeBreak kBreaks[] = {
    {"begin-clamp", {6, 8, 140}}, {"past-end", {6, 7, 138}}, {"neighbour-index", {6, 7, 140}}};

TEST(LifetimeProperty, EachBreakOfTheRuleIsCaughtByACiSeed) {
    signal(SIGPIPE, SIG_IGN);
    const std::vector<uint64_t> ci = ci_seeds();
    for (const LifetimeBreak &b : kBreaks) {
        SCOPED_TRACE(b.name);
        bool caught = false;
        for (uint64_t seed : b.seeds) {
            EXPECT_NE(std::find(ci.begin(), ci.end(), seed), ci.end()) << seed;
            SeedResult r = run_seed(seed, Daemon{VARNEL_SEARCH_LIFETIME_BREAKS_BINARY, b.name});
            ASSERT_TRUE(r.outcome.setup_error.empty()) << report(r, "seed " + std::to_string(seed));
            caught = caught || !r.outcome.failures.empty();
        }
        EXPECT_TRUE(caught) << "no seed of the list fails with the break " << b.name;
    }
}

} // namespace

// Files with explicit lifetimes whose views once disagreed or whose paging by
// one did not end: each holds to every property above.
// The functions the files declare: f0-f7 and, in some, d0-d3.
const std::string kCaseFunctions = R"(FDL name="f0" vas=0x10 exe="proc.elf" low=0x1000 high=0x10ff
FDL name="f1" vas=0x10 exe="proc.elf" low=0x1100 high=0x11ff
FDL name="f2" vas=0x10 exe="proc.elf" low=0x1200 high=0x12ff
FDL name="f3" vas=0x10 exe="proc.elf" low=0x1300 high=0x13ff
FDL name="f4" vas=0x10 exe="proc.elf" low=0x1400 high=0x14ff
FDL name="f5" vas=0x10 exe="proc.elf" low=0x1500 high=0x15ff
FDL name="f6" vas=0x10 exe="proc.elf" low=0x1600 high=0x16ff
FDL name="f7" vas=0x10 exe="proc.elf" low=0x1700 high=0x17ff
)";
const std::string kCaseDumpFunctions = R"(FDL name="d0" vas=0x10 exe="proc.elf" low=0x1800 high=0x18ff
FDL name="d1" vas=0x10 exe="proc.elf" low=0x1900 high=0x19ff
FDL name="d2" vas=0x10 exe="proc.elf" low=0x1a00 high=0x1aff
FDL name="d3" vas=0x10 exe="proc.elf" low=0x1b00 high=0x1bff
)";

// Task "main" with its statuses and the functions f0, f1 and d0: the head of
// the two cases that place an END among f1's records.
const std::string kTwoCallsHead = R"(TGT frequency=1000000000
ADL id=0x10 name="proc" exe="proc.elf"
ETD key=1 name="state" status=1
ESD key=1 number=0 name="Running" flag0=1 flag1=1
ESD key=1 number=1 name="Ready"
TDL id=0x20 vas=0x10 name="main" status_enum=0x8001
FDL name="f0" vas=0x10 exe="proc.elf" low=0x1000 high=0x10ff
FDL name="f1" vas=0x10 exe="proc.elf" low=0x1100 high=0x11ff
FDL name="d0" vas=0x10 exe="proc.elf" low=0x1800 high=0x18ff
)";

// Task "task0" and the BOTH variable "v0" of the cases of variables.
const std::string kBothVariableHead = R"(TGT frequency=1000000000
ADL id=0x10 name="proc" exe="proc.elf"
TDL id=0x20 vas=0x10 name="task0"
VDL id=0x30 group=0x10 group_type=vas name="v0" value_type=uint64 trans=both
PRP key=FILE_UNIQUIFIER value=0x2b7c
)";

// "v0" 0 from 1770 and 6 from 1790, begun at 1790 by a BEGIN or a CREATE
// (word); newer lines come first.
std::string both_variable_begun(const std::string &word, const std::string &newer) {
    return kBothVariableHead + newer + R"(VAR time=1790 id=0x30 group=0x10 group_type=vas task=0x20 value=6
VAR time=1770 id=0x30 group=0x10 group_type=vas task=0x20 value=0
IBE lifetime=)" + word + "_AT_SPECIFIED target=VDL id=0x30 group_type=vas group=0x10 time=1790\n";
}

struct LifetimeCase {
    const char *name;
    std::string script;
};
const LifetimeCase kLifetimeCases[] = {
    // Two BEGIN lifetimes of a task: f3 entered at 1240 and never left, BEGIN at 1221, then BEGIN at 1896.
    {"two_begins_paging_repeats", std::string(R"(option raw_page_size 8192
option branch_page_size 8192
TGT frequency=1000000000
ADL id=0x10 name="proc" exe="proc.elf"
ETD key=1 name="state" status=1
ESD key=1 number=0 name="Running" flag0=1 flag1=1
ESD key=1 number=1 name="Ready"
ESD key=1 number=2 name="Blocked"
TDL id=0x20 vas=0x10 name="t0" status_enum=0x8001
TDL id=0x21 vas=0x10 name="t1" status_enum=0x8001
)") + kCaseFunctions + kCaseDumpFunctions + R"(PRP key=FILE_UNIQUIFIER value=0xd4b
STS time=1990 task=0x20 status=1
FNC time=1240 task=0x20 kind=ENTER depth=0 address=0x1300
IBE lifetime=BEGIN_AT_SPECIFIED target=TDL id=0x20 time=1221
IBE lifetime=BEGIN_AT_SPECIFIED target=TDL id=0x20 time=1896
)"},
    // Two tasks with f3 open at the data's end; t1 has two BEGIN lifetimes (FNC 1179, then TDL 2297).
    {"two_begins_tie_at_end_paging_skips", std::string(R"(TGT frequency=1000000000
ADL id=0x10 name="proc" exe="proc.elf"
ETD key=1 name="state" status=1
ESD key=1 number=0 name="Running" flag0=1 flag1=1
ESD key=1 number=1 name="Ready"
ESD key=1 number=2 name="Blocked"
TDL id=0x20 vas=0x10 name="t0" status_enum=0x8001
TDL id=0x21 vas=0x10 name="t1" status_enum=0x8001
)") + kCaseFunctions + kCaseDumpFunctions + R"(PRP key=FILE_UNIQUIFIER value=0xd53
IBE lifetime=BEGIN_AT_SPECIFIED target=FNC id=0x21 time=1179
STS time=2360 task=0x20 status=1
FNC time=2260 task=0x20 kind=ENTER depth=0 address=0x1300
FNC time=1050 task=0x21 kind=ENTER depth=0 address=0x1300
IBE lifetime=BEGIN_AT_SPECIFIED target=TDL id=0x21 time=2297
)"},
    // A BEGIN of the task at 1386, after its only record (f7 entered at 1070, the data's end).
    {"begin_after_only_call_inverted_paging_repeats", std::string(R"(TGT frequency=1000000000
ADL id=0x10 name="proc" exe="proc.elf"
ETD key=1 name="state" status=1
ESD key=1 number=0 name="Running" flag0=1 flag1=1
ESD key=1 number=1 name="Ready"
ESD key=1 number=2 name="Blocked"
TDL id=0x20 vas=0x10 name="t0" status_enum=0x8001
TDL id=0x21 vas=0x10 name="t1" status_enum=0x8001
)") + kCaseFunctions + kCaseDumpFunctions + R"(PRP key=FILE_UNIQUIFIER value=0xe0f
FNC time=1070 task=0x20 kind=ENTER depth=0 address=0x1700
IBE lifetime=BEGIN_AT_SPECIFIED target=TDL id=0x20 time=1386
)"},
    // The task ends at 2920, before calls left and entered after it.
    {"task_end_before_calls_paging_skips_and_repeats", std::string(R"(option raw_page_size 8192
option branch_page_size 8192
TGT frequency=1000000000
ADL id=0x10 name="proc" exe="proc.elf"
TDL id=0x20 vas=0x10 name="main"
FDL name="compute" vas=0x10 exe="proc.elf" low=0x1000 high=0x10ff
FDL name="report" vas=0x10 exe="proc.elf" low=0x1100 high=0x11ff
IBE lifetime=END_AT_SPECIFIED target=TDL id=0x20 time=2920
FNC time=2925 task=0x20 kind=ENTER depth=0 address=0x1100
FNC time=2925 task=0x20 kind=LEAVE depth=0 address=0x1100
FNC time=2905 task=0x20 kind=LEAVE depth=0 address=0x1000
FNC time=2905 task=0x20 kind=LEAVE depth=0 address=0x1000
FNC time=2835 task=0x20 kind=LEAVE depth=0 address=0x1100
)")},
    // The task ends at 2920; compute is entered at 2895 and report at 2925, neither left.
    {"task_end_open_calls_after_paging_repeats", std::string(R"(option raw_page_size 8192
option branch_page_size 8192
TGT frequency=1000000000
ADL id=0x10 name="proc" exe="proc.elf"
TDL id=0x20 vas=0x10 name="main"
FDL name="compute" vas=0x10 exe="proc.elf" low=0x1000 high=0x10ff
FDL name="report" vas=0x10 exe="proc.elf" low=0x1100 high=0x11ff
IBE lifetime=END_AT_SPECIFIED target=TDL id=0x20 time=2920
FNC time=2925 task=0x20 kind=ENTER depth=0 address=0x1100
FNC time=2895 task=0x20 kind=ENTER depth=0 address=0x1000
)")},
    // compute runs 1070-1360, report is entered at 1410; the call levels end at 1077.
    {"call_end_names_cut_call_by_newer_record", std::string(R"(TGT frequency=1000000000
ADL id=0x10 name="proc" exe="proc.elf"
TDL id=0x20 vas=0x10 name="main"
FDL name="compute" vas=0x10 exe="proc.elf" low=0x1000 high=0x10ff
FDL name="report" vas=0x10 exe="proc.elf" low=0x1200 high=0x12ff
IBE lifetime=END_AT_SPECIFIED target=FNC id=0x20 time=1077
FNC time=1410 task=0x20 kind=ENTER depth=0 address=0x1200
FNC time=1360 task=0x20 kind=LEAVE depth=0 address=0x1000
FNC time=1070 task=0x20 kind=ENTER depth=0 address=0x1000
)")},
    // The task ends at 1064; f2 is entered at 1460 and never left.
    {"task_end_call_entered_after_shown_before", std::string(R"(option raw_page_size 8192
option branch_page_size 8192
TGT frequency=1000000000
ADL id=0x10 name="proc" exe="proc.elf"
ETD key=1 name="state" status=1
ESD key=1 number=0 name="Running" flag0=1 flag1=1
ESD key=1 number=1 name="Ready"
ESD key=1 number=2 name="Blocked"
TDL id=0x20 vas=0x10 name="t0" status_enum=0x8001
)") + kCaseFunctions + kCaseDumpFunctions + R"(PRP key=FILE_UNIQUIFIER value=0xca1
IBE lifetime=END_AT_SPECIFIED target=TDL id=0x20 time=1064
FNC time=1460 task=0x20 kind=ENTER depth=0 address=0x1200
STS time=1000 task=0x20 status=0
)"},
    // f3 runs 2020-2120; an END of the calls at 1947 after it in the script; a stack-dump sample at 1000.
    {"dump_and_call_end_hide_call", std::string(R"(TGT frequency=1000000000
ADL id=0x10 name="proc" exe="proc.elf"
TDL id=0x20 vas=0x10 name="main"
FDL name="f3" vas=0x10 exe="proc.elf" low=0x1300 high=0x13ff
FDL name="f5" vas=0x10 exe="proc.elf" low=0x1500 high=0x15ff
FNC time=2120 task=0x20 kind=LEAVE depth=0 address=0x1300
FNC time=2020 task=0x20 kind=ENTER depth=0 address=0x1300
IBE lifetime=END_AT_SPECIFIED target=FNC id=0x20 time=1947
FNC time=1000 task=0x20 kind=INSIDE address=0x1510
)")},
    // f0 entered at 1210 and f7 at 1820, neither left; a DESTROY of the calls at 1691 between them.
    {"destroy_between_open_calls_hides_call", std::string(R"(TGT frequency=1000000000
ADL id=0x10 name="proc" exe="proc.elf"
TDL id=0x20 vas=0x10 name="main"
FDL name="f0" vas=0x10 exe="proc.elf" low=0x1000 high=0x10ff
FDL name="f7" vas=0x10 exe="proc.elf" low=0x1700 high=0x17ff
FNC time=1820 task=0x20 kind=ENTER depth=0 address=0x1700
IBE lifetime=DESTROY_AT_SPECIFIED target=FNC id=0x20 time=1691
FNC time=1210 task=0x20 kind=ENTER depth=0 address=0x1000
)")},
    // BEGINs of the calls at 1390 and 1614 around f1's LEAVE; f1 runs 1330-1700, f7 from 1270 on.
    {"two_call_begins_hide_call", std::string(R"(TGT frequency=1000000000
ADL id=0x10 name="proc" exe="proc.elf"
TDL id=0x21 vas=0x10 name="main"
FDL name="f0" vas=0x10 exe="proc.elf" low=0x1000 high=0x10ff
FDL name="f1" vas=0x10 exe="proc.elf" low=0x1100 high=0x11ff
FDL name="f7" vas=0x10 exe="proc.elf" low=0x1700 high=0x17ff
IBE lifetime=BEGIN_AT_SPECIFIED target=FNC id=0x21 time=1390
FNC time=1700 task=0x21 kind=LEAVE depth=0 address=0x1100
IBE lifetime=BEGIN_AT_SPECIFIED target=FNC id=0x21 time=1614
FNC time=1330 task=0x21 kind=ENTER depth=0 address=0x1100
FNC time=1270 task=0x21 kind=ENTER depth=0 address=0x1700
)")},
    // The call levels end at 1092; f3 entered at 1130 after it; f1 runs 1020-1070.
    {"call_end_hides_earlier_call", std::string(R"(TGT frequency=1000000000
ADL id=0x10 name="proc" exe="proc.elf"
ETD key=1 name="state" status=1
ESD key=1 number=0 name="Running" flag0=1 flag1=1
ESD key=1 number=1 name="Ready"
ESD key=1 number=2 name="Blocked"
TDL id=0x20 vas=0x10 name="t0" status_enum=0x8001
)") + kCaseFunctions + kCaseDumpFunctions + R"(IBE lifetime=END_AT_SPECIFIED target=FNC id=0x20 time=1092
FNC time=1130 task=0x20 kind=ENTER depth=0 address=0x1300
FNC time=1070 task=0x20 kind=LEAVE depth=0 address=0x1100
FNC time=1020 task=0x20 kind=ENTER depth=0 address=0x1100
STS time=1000 task=0x20 status=0
)"},
    // f2 entered at 1080 and never left; a CREATE of the task at 1320 comes last.
    {"create_after_open_call_inverted", std::string(R"(TGT frequency=1000000000
ADL id=0x10 name="proc" exe="proc.elf"
TDL id=0x21 vas=0x10 name="main"
FDL name="f2" vas=0x10 exe="proc.elf" low=0x1200 high=0x12ff
FNC time=1080 task=0x21 kind=ENTER depth=0 address=0x1200
IBE lifetime=CREATE_AT_SPECIFIED target=TDL id=0x21 time=1320
)")},
    // A BEGIN of the call levels at 1175, after the only record (f4 entered at 1070, never left).
    {"begin_after_open_call_inverted", std::string(R"(option raw_page_size 8192
option branch_page_size 8192
TGT frequency=1000000000
ADL id=0x10 name="proc" exe="proc.elf"
ETD key=1 name="state" status=1
ESD key=1 number=0 name="Running" flag0=1 flag1=1
ESD key=1 number=1 name="Ready"
ESD key=1 number=2 name="Blocked"
TDL id=0x20 vas=0x10 name="t0" status_enum=0x8001
)") + kCaseFunctions + kCaseDumpFunctions + R"(PRP key=FILE_UNIQUIFIER value=0xd79
IBE lifetime=BEGIN_AT_SPECIFIED target=FNC id=0x20 time=1175
FNC time=1070 task=0x20 kind=ENTER depth=0 address=0x1400
)"},
    // f1 runs 1500-1800, f0 from 1300 on; an END of the task at 1400 comes last.
    {"task_end_last_hides_cut_call", kTwoCallsHead + std::string(R"(STS time=2000 task=0x20 status=1
EVT time=1900 task=0x20 text="tick"
FNC time=1800 task=0x20 kind=LEAVE depth=0 address=0x1100
FNC time=1500 task=0x20 kind=ENTER depth=0 address=0x1100
FNC time=1300 task=0x20 kind=ENTER depth=0 address=0x1000
STS time=1000 task=0x20 status=0
IBE lifetime=END_AT_SPECIFIED target=TDL id=0x20 time=1400
close
)")},
    // f1 runs 1500-1800, f0 from 1300 on; an END of the calls at 1400 between f1's LEAVE and ENTER.
    {"call_end_between_leave_and_enter_hides_call", kTwoCallsHead + std::string(R"(STS time=2000 task=0x20 status=1
EVT time=1900 task=0x20 text="tick"
FNC time=1800 task=0x20 kind=LEAVE depth=0 address=0x1100
IBE lifetime=END_AT_SPECIFIED target=FNC id=0x20 time=1400
FNC time=1500 task=0x20 kind=ENTER depth=0 address=0x1100
FNC time=1300 task=0x20 kind=ENTER depth=0 address=0x1000
STS time=1000 task=0x20 status=0
close
)")},
    // A BOTH variable begun at its newer record's TSC (1790): the value the older record opened ends there.
    {"both_variable_begin_at_record", both_variable_begun("BEGIN", "EVT time=2430 task=0x20 text=\"tick\"\n")},
    // The same, created there.
    {"both_variable_create_at_record", both_variable_begun("CREATE", "EVT time=2430 task=0x20 text=\"tick\"\n")},
    // The same without the event: the data end at the newer record, where the variable begins.
    {"both_variable_begin_at_last_record", both_variable_begun("BEGIN", "")},
    // A BOTH variable ended at its newest record's TSC (1010), the data ending at 1110.
    {"both_variable_end_at_record", kBothVariableHead + std::string(R"(EVT time=1110 task=0x20 text="end"
VAR time=1010 id=0x30 group=0x10 group_type=vas task=0x20 value=3
VAR time=1000 id=0x30 group=0x10 group_type=vas task=0x20 value=2
IBE lifetime=END_AT_SPECIFIED target=VDL id=0x30 group_type=vas group=0x10 time=1010
)")},
};

class LifetimeCases : public ::testing::TestWithParam<LifetimeCase> {};

TEST_P(LifetimeCases, EveryViewAgreesAndPagingEnds) {
    signal(SIGPIPE, SIG_IGN);
    SeedResult r = run_script(GetParam().script);
    EXPECT_TRUE(passed(r)) << report(r, GetParam().name);
}

INSTANTIATE_TEST_SUITE_P(Files, LifetimeCases, ::testing::ValuesIn(kLifetimeCases),
                         [](const ::testing::TestParamInfo<LifetimeCase> &info) { return std::string(info.param.name); });

