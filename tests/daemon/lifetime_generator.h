// The generator of the lifetime property test, shared with the other
// property tests that draw zoqgen scripts: from a seed a small deterministic
// generator (splitmix64) writes a script of tasks with nested, sibling,
// recursive and open calls up to six levels deep, calls open at the start
// and at the end of the data, stack-dump samples at the first, middle and
// last TSC, statuses of the three trans types and events, variables and
// string variables of the three trans types, cores with their binary
// statuses, values of no length, equal TSCs across signals, and lifetime
// entries of every word aimed at the task, its calls, statuses and events, a
// variable, a core and the address space, placed anywhere among the data
// (newest first, as the writer walks).
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "common/splitmix.h"

namespace lifetimegen {

using testutil::SplitMix;

inline std::string hex(uint64_t v) {
    std::ostringstream s;
    s << "0x" << std::hex << v;
    return s.str();
}

inline const char *const kWords[] = {"BEGIN_AT_SPECIFIED", "CREATE_AT_SPECIFIED", "END_AT_SPECIFIED",
                              "DESTROY_AT_SPECIFIED"};
inline const char *const kTargets[] = {"TDL", "FNC", "STS", "EVT", "VDL", "CDL", "ADL"};
inline const char *const kTrans[] = {"to", "from", "both"};

inline uint64_t task_id(unsigned t) { return 0x20 + t; }
inline uint64_t variable_id(unsigned v) { return 0x30 + v; }
inline uint64_t function_low(unsigned f) { return 0x1000 + 0x100 * f; }

// The script of a seed (attempt counts the scripts zoqgen refused before).
inline std::string generate_script(uint64_t seed, unsigned attempt) {
    SplitMix r{seed * 0x100000001B3ull + attempt};
    std::string s;
    static const unsigned kPages[] = {0, 8192, 16384, 65536};
    unsigned raw = kPages[r.below(4)];
    if (raw != 0)
        s += "option raw_page_size " + std::to_string(raw) + "\noption branch_page_size " +
             std::to_string(r.chance(50) ? 8192 : raw) + "\n";
    s += "TGT frequency=1000000000\nADL id=0x10 name=\"proc\" exe=\"proc.elf\"\n"
         "ETD key=1 name=\"state\" status=1\nESD key=1 number=0 name=\"Running\" flag0=1 flag1=1\n"
         "ESD key=1 number=1 name=\"Ready\"\nESD key=1 number=2 name=\"Blocked\"\n";
    const unsigned tasks = 1 + static_cast<unsigned>(r.below(3));
    const unsigned functions = 2 + static_cast<unsigned>(r.below(7));
    for (unsigned t = 0; t < tasks; t++)
        s += "TDL id=" + hex(task_id(t)) + " vas=0x10 name=\"t" + std::to_string(t) + "\" status_enum=0x8001\n";
    for (unsigned f = 0; f < functions; f++)
        s += "FDL name=\"f" + std::to_string(f) + "\" vas=0x10 exe=\"proc.elf\" low=" + hex(function_low(f)) +
             " high=" + hex(function_low(f) + 0xff) + "\n";
    // Statuses of every trans type; variables and string variables of every
    // trans type; cores (their items and the binary statuses beside them).
    for (unsigned t = 0; t < tasks; t++)
        if (unsigned trans = static_cast<unsigned>(r.below(3)); trans != 0)
            s += "PRP kind=Status id=" + hex(task_id(t)) + " key=TRANS_TYPE value=" + std::to_string(trans) + "\n";
    const unsigned variables = r.chance(30) ? 0 : 1 + static_cast<unsigned>(r.below(4));
    std::vector<bool> text_variable;
    for (unsigned v = 0; v < variables; v++) {
        text_variable.push_back(r.chance(40));
        s += "VDL id=" + hex(variable_id(v)) + " group=0x10 group_type=vas name=\"v" + std::to_string(v) +
             "\" value_type=" + (text_variable.back() ? "string" : "uint64") + " trans=" + kTrans[r.below(3)] + "\n";
    }
    const unsigned cores = r.chance(60) ? 0 : 1 + static_cast<unsigned>(r.below(2));
    for (unsigned c = 0; c < cores; c++)
        s += "CDL id=" + std::to_string(c) + " name=\"c" + std::to_string(c) + "\" trans=" + kTrans[r.below(2)] + "\n";

    // The data in time order; each line keeps its place among lines of equal
    // TSC by seq.
    struct Timed {
        uint64_t tsc, seq;
        std::string line;
    };
    std::vector<Timed> data;
    uint64_t seq = 0;
    const unsigned size_class = static_cast<unsigned>(r.below(100));
    const uint64_t start = 1000 + r.below(1000);
    uint64_t first = UINT64_MAX, last = 0;
    for (unsigned t = 0; t < tasks; t++) {
        const std::string task = " task=" + hex(task_id(t));
        unsigned steps = size_class < 55 ? 2 + static_cast<unsigned>(r.below(16))
                         : size_class < 90 ? 16 + static_cast<unsigned>(r.below(120))
                                           : 150 + static_cast<unsigned>(r.below(500));
        std::vector<unsigned> stack;
        if (r.chance(40)) // calls open at the start: left, never entered
            for (unsigned k = 1 + static_cast<unsigned>(r.below(3)); k > 0; k--)
                stack.push_back(static_cast<unsigned>(r.below(functions)));
        uint64_t tsc = start + r.below(50);
        auto add = [&](const std::string &line) {
            data.push_back({tsc, seq++, line});
            first = std::min(first, tsc);
            last = std::max(last, tsc);
        };
        auto fnc = [&](const char *kind, size_t depth, unsigned f) {
            add("FNC time=" + std::to_string(tsc) + task + " kind=" + kind + " depth=" + std::to_string(depth) +
                " address=" + hex(function_low(f)) + "\n");
        };
        for (unsigned i = 0; i < steps; i++) {
            if (!r.chance(25))
                tsc += 1 + r.below(60);
            unsigned roll = static_cast<unsigned>(r.below(100));
            if (roll < 35 && stack.size() >= 6)
                roll = 40;
            if (roll >= 35 && roll < 65 && stack.empty())
                roll = 0;
            if (roll < 35) {
                unsigned f = !stack.empty() && r.chance(20) ? stack.back() : static_cast<unsigned>(r.below(functions));
                fnc("ENTER", stack.size(), f);
                stack.push_back(f);
            } else if (roll < 65) {
                fnc("LEAVE", stack.size() - 1, stack.back());
                stack.pop_back();
            } else if (roll < 85) {
                add("STS time=" + std::to_string(tsc) + task + " status=" + std::to_string(r.below(3)) + "\n");
            } else {
                add("EVT time=" + std::to_string(tsc) + task + " text=\"e" + std::to_string(r.below(3)) + "\"\n");
            }
        }
        if (r.chance(50)) // otherwise the calls stay open at the end
            while (!stack.empty()) {
                tsc += r.below(40);
                fnc("LEAVE", stack.size() - 1, stack.back());
                stack.pop_back();
            }
    }
    // The TSCs so far, so that other signals' records fall on them too.
    std::vector<uint64_t> taken;
    for (const Timed &d : data)
        taken.push_back(d.tsc);
    auto next_tsc = [&](uint64_t tsc) {
        if (!taken.empty() && r.chance(20))
            return std::max(tsc, taken[r.below(taken.size())]);
        return r.chance(15) ? tsc : tsc + 1 + r.below(60); // equal TSCs give values of no length
    };
    auto place = [&](uint64_t tsc, const std::string &line) {
        data.push_back({tsc, seq++, line});
        first = std::min(first, tsc);
        last = std::max(last, tsc);
    };
    for (unsigned v = 0; v < variables; v++) {
        uint64_t tsc = start + r.below(80);
        for (unsigned i = 0, n = 1 + static_cast<unsigned>(r.below(size_class < 80 ? 10 : 60)); i < n; i++) {
            tsc = next_tsc(tsc);
            const std::string head = " time=" + std::to_string(tsc) + " id=" + hex(variable_id(v)) +
                                     " group=0x10 group_type=vas task=" + hex(task_id(static_cast<unsigned>(r.below(tasks))));
            place(tsc, text_variable[v] ? "STR" + head + " value=\"x" + std::to_string(r.below(4)) + "\"\n"
                                        : "VAR" + head + " value=" + std::to_string(r.below(5)) + "\n");
        }
    }
    for (unsigned c = 0; c < cores; c++) {
        uint64_t tsc = start + r.below(80);
        for (unsigned i = 0, n = 1 + static_cast<unsigned>(r.below(12)); i < n; i++) {
            tsc = next_tsc(tsc);
            uint64_t runs = r.chance(30) ? 0 : task_id(static_cast<unsigned>(r.below(tasks)));
            place(tsc, "COR time=" + std::to_string(tsc) + " hwt=" + std::to_string(c) + " state=1 value=" + hex(runs) +
                           "\n");
        }
    }
    if (data.empty())
        return generate_script(seed, attempt + 1000);
    // Stack-dump samples at the first, middle and last TSC, in a function
    // or outside every function.
    for (unsigned t = 0; t < tasks; t++)
        if (r.chance(40))
            for (uint64_t at : {first, (first + last) / 2, last})
                if (r.chance(50)) {
                    uint64_t address = r.chance(70) ? function_low(static_cast<unsigned>(r.below(functions))) + 0x10
                                                    : 0x9010;
                    data.push_back({at, r.below(seq + 1), "FNC time=" + std::to_string(at) + " task=" +
                                                              hex(task_id(t)) + " kind=INSIDE address=" + hex(address) +
                                                              "\n"});
                }
    std::stable_sort(data.begin(), data.end(),
                     [](const Timed &x, const Timed &y) { return x.tsc != y.tsc ? x.tsc > y.tsc : x.seq > y.seq; });

    // Lifetime entries, some seeds none; now and then one twice (two
    // begins, two ends).
    // A lifetime's TSC: a record's exactly, between records, before the
    // first or after the last.
    auto lifetime_tsc = [&]() -> uint64_t {
        unsigned where = static_cast<unsigned>(r.below(100));
        if (where < 40)
            return data[r.below(data.size())].tsc;
        if (where < 50)
            return first > 1 + 20 ? first - 1 - r.below(20) : 0;
        if (where < 60)
            return last + 1 + r.below(20);
        uint64_t at = first + r.below(last - first + 61);
        return at >= 30 ? at - 30 : 0;
    };
    std::vector<std::pair<size_t, std::string>> lifetimes;
    unsigned count = r.chance(30) ? 0 : 1 + static_cast<unsigned>(r.below(4));
    for (unsigned i = 0; i < count; i++) {
        const char *word = kWords[r.below(4)];
        const char *target = kTargets[r.below(4)];
        // Now and then a variable's, a core's or the address space's.
        if (unsigned other = static_cast<unsigned>(r.below(100)); other < 45 && (variables > 0 || cores > 0 || other < 10))
            target = other < 10 ? "ADL" : (variables > 0 && (cores == 0 || other < 30)) ? "VDL" : "CDL";
        std::string id = " id=" + hex(task_id(static_cast<unsigned>(r.below(tasks))));
        if (std::string(target) == "VDL")
            id = " id=" + hex(variable_id(static_cast<unsigned>(r.below(variables)))) + " group_type=vas group=0x10";
        else if (std::string(target) == "CDL")
            id = " id=" + std::to_string(r.below(cores));
        else if (std::string(target) == "ADL")
            id = " id=0x10";
        for (unsigned twice = r.chance(25) ? 2 : 1; twice > 0; twice--)
            lifetimes.push_back({static_cast<size_t>(r.below(data.size() + 1)),
                                 std::string("IBE lifetime=") + word + " target=" + target + id +
                                     " time=" + std::to_string(lifetime_tsc()) + "\n"});
    }
    // Two begins, or two ends, of one task.
    for (int pair = 0; pair < 2 && count > 0; pair++)
        if (r.chance(pair == 0 ? 35 : 20)) {
            unsigned t = static_cast<unsigned>(r.below(tasks));
            const char *target = pair == 0 || r.chance(50) ? "TDL" : "FNC";
            for (int k = 0; k < 2; k++) {
                const char *word = kWords[(pair == 0 ? 0 : 2) + r.below(2)];
                uint64_t at = lifetime_tsc();
                lifetimes.push_back({static_cast<size_t>(r.below(data.size() + 1)),
                                     std::string("IBE lifetime=") + word + " target=" + target +
                                         " id=" + hex(task_id(t)) + " time=" + std::to_string(at) + "\n"});
            }
        }
    std::stable_sort(lifetimes.begin(), lifetimes.end(),
                     [](const auto &x, const auto &y) { return x.first < y.first; });
    std::vector<std::string> body;
    size_t placed = 0;
    for (size_t i = 0; i <= data.size(); i++) {
        for (; placed < lifetimes.size() && lifetimes[placed].first == i; placed++)
            body.push_back(lifetimes[placed].second);
        if (i < data.size())
            body.push_back(data[i].line);
    }
    // Past a CREATE (in the writer's walk, newest first) the task is gone:
    // the writer refuses any later line of the task. A CREATE moves after
    // the task's last line; a second one becomes a BEGIN.
    for (unsigned t = 0; t < tasks; t++) {
        const std::string id = hex(task_id(t));
        auto of_task = [&id](const std::string &line) {
            return line.find(" task=" + id + " ") != std::string::npos ||
                   line.find(" id=" + id + " ") != std::string::npos ||
                   line.find(" value=" + id + "\n") != std::string::npos;
        };
        std::optional<std::string> create;
        for (size_t i = 0; i < body.size();) {
            if (of_task(body[i]) && body[i].find("CREATE_AT_SPECIFIED") != std::string::npos) {
                if (!create) {
                    create = body[i];
                    body.erase(body.begin() + static_cast<std::ptrdiff_t>(i));
                    continue;
                }
                body[i].replace(body[i].find("CREATE"), 6, "BEGIN");
            }
            i++;
        }
        if (!create)
            continue;
        size_t last = 0;
        for (size_t i = 0; i < body.size(); i++)
            if (of_task(body[i]))
                last = i + 1;
        body.insert(body.begin() + static_cast<std::ptrdiff_t>(last + r.below(body.size() - last + 1)), *create);
    }
    // Past the address space's CREATE it is gone, and every line names it:
    // that CREATE comes last; a second one becomes a BEGIN.
    std::optional<std::string> vas_create;
    for (size_t i = 0; i < body.size();) {
        if (body[i].find("CREATE_AT_SPECIFIED target=ADL") != std::string::npos) {
            if (!vas_create) {
                vas_create = body[i];
                body.erase(body.begin() + static_cast<std::ptrdiff_t>(i));
                continue;
            }
            body[i].replace(body[i].find("CREATE"), 6, "BEGIN");
        }
        i++;
    }
    if (vas_create)
        body.push_back(*vas_create);
    for (const std::string &line : body)
        s += line;
    return s;
}

} // namespace lifetimegen
