/*
 * Writes synthetic trace files, all by the same path: create sets the writer's options and opens
 * the file, declare adds the declarations, and entries parsed once from text are copied, patched
 * and handed over in batches before the file is closed. Data entries go in newest first, so the
 * loops run backwards in time. The range and export traces compute their values from the step
 * number. The third draws them from a seeded generator and reports in facts what it wrote.
 */
#include "bench_trace.h"

#include <utility>
#include <vector>

#include "bench_text.h"
#include "storage/common/zoq_common.h"
#include "storage/write/zoq_write.h"
#include "storage/write/zoq_write_strings.h"
#include "zoqgen_script.h"

namespace {

// The bases are far enough apart for the counts below: tasks take 0x100 to 0x10f, variables 0x300
// to 0x30f and string signals 0x400 to 0x407. Raising a count must not run into the next base.
constexpr uint64_t kVasId = 0x10;
constexpr uint64_t kTaskBase = 0x100;
constexpr uint64_t kVariableBase = 0x300;
constexpr uint64_t kStringBase = 0x400;
constexpr uint64_t kFunctionBase = 0x1000;
constexpr uint64_t kFunctionSpan = 0x100;
constexpr uint32_t kTasks = 16;
constexpr uint32_t kVariables = 16;
constexpr uint32_t kStringSignals = 8;
constexpr uint32_t kOuterFunctions = 24; // called at depth 0
constexpr uint32_t kInnerFunctions = 24; // called at depth 1
constexpr uint32_t kFunctions = kOuterFunctions + kInnerFunctions;
// The first address past the 48 common functions: 0x1000 + 48 * 0x100 = 0x4000.
constexpr uint64_t kRareAddress = kFunctionBase + kFunctions * kFunctionSpan;
constexpr uint32_t kRarePlaces = 5; // the rare function is called this many times
constexpr uint32_t kTexts = 64;
constexpr uint64_t kTick = 100; // TSC step between two data entries (1 GHz: 100 ns)
constexpr uint64_t kValueRange = 1000000;
constexpr uint32_t kBatch = 4096;

// Byte offsets of the patched fields of the data entries (the writer's
// entry layout, as zoqgen's field table gives it).
constexpr uint32_t kVarValue = 56;
// Each offset goes with the width given to put: 4 bytes for status and depth, 2 for the kind, 8
// for addresses and values. A change of the entry layout touches both.
constexpr uint32_t kStsStatus = 24;
constexpr uint32_t kFncKind = 24;
constexpr uint32_t kFncDepth = 28;
constexpr uint32_t kFncAddress = 48;

// The status values of the task enumeration, with their share in percent.
struct StatusShare {
    const char *name;
    uint32_t percent;
};
// The index is the status number in the ESD lines and the shares add up to 100. The loop that
// rolls a status stops at index 3, so it has to change along with the number of entries.
constexpr StatusShare kStatuses[] = {{"Running", 40}, {"Ready", 30}, {"Blocked", 20}, {"Sleeping", 10}};

// splitmix64: a fixed sequence, so every run writes the same file.
struct Rng {
    uint64_t state;
    uint64_t next() {
        uint64_t z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // n must not be 0. Each call uses up one draw, so adding, dropping or reordering calls changes
    // everything drawn later and with it the file.
    uint32_t below(uint32_t n) { return static_cast<uint32_t>(next() % n); }
};

// Functions 0 to kOuterFunctions - 1 are called at depth 0, the others at depth 1.
std::string function_name(uint32_t f) {
    return bench_text("%s_%02u", f < kOuterFunctions ? "outer" : "inner", f);
}

// Stores the low width bytes of v, lowest first, whatever the byte order of the host: 0x1100 with
// width 2 becomes 00 11.
void put(ZOQ_Entry *e, uint32_t offset, uint32_t width, uint64_t v) {
    auto *base = reinterpret_cast<uint8_t *>(e);
    for (uint32_t k = 0; k < width; k++)
        base[offset + k] = static_cast<uint8_t>(v >> (8 * k));
}

// Per task, the calls run in a cycle of four entries, newest first: leave
// the outer function, leave the inner one, enter the inner one, enter the
// outer one.
struct TaskCalls {
    // The entry of the cycle that is due next; 0 means no call is open. The two addresses stay
    // fixed for a whole cycle, so the enters name the same functions as the leaves written before
    // them.
    uint32_t step = 0;
    uint64_t outer = 0, inner = 0;
};

// Collects entries and hands them to the writer in batches.
struct Batch {
    std::vector<ZOQ_Entry> entries;
    // add flushes at kBatch entries, so the vector does not outgrow this reservation.
    Batch() { entries.reserve(kBatch); }
    void add(const ZOQ_Entry &e) {
        entries.push_back(e);
        if (entries.size() == kBatch) flush();
    }
    // Has to be called after the last add and before ZOQWrite_CloseFile, as no destructor hands
    // over a partly filled batch. With nothing collected it makes no writer call.
    void flush() {
        if (!entries.empty()) ZOQWrite_AddEntries(entries.data(), static_cast<uint32_t>(entries.size()));
        entries.clear();
    }
};

// Goes straight to the writer and not through a Batch, so the declarations are in before the first
// data entry.
bool declare(const std::string &line, std::string *error) {
    ZOQ_Entry e;
    std::string what;
    if (!zoqgen_parse_entry(line, &e, &what)) {
        *error = "bad declaration \"" + line + "\": " + what;
        return false;
    }
    ZOQWrite_AddEntries(&e, 1);
    return true;
}

// Only parses: the entry reaches the writer later, as patched copies. On failure the error quotes
// the whole line.
bool template_entry(const std::string &line, ZOQ_Entry *e, std::string *error) {
    std::string what;
    if (zoqgen_parse_entry(line, e, &what)) return true;
    *error = "bad entry \"" + line + "\": " + what;
    return false;
}

// The declaration of a uint64 variable of the address space.
std::string variable_declaration(uint64_t id, const char *name) {
    return bench_text("VDL id=0x%llx group=0x%llx group_type=vas name=\"%s\" value_type=uint64",
                      (unsigned long long)id, (unsigned long long)kVasId, name);
}

// A sample of variable id by the first task, for the loop to patch.
bool variable_template(uint64_t id, ZOQ_Entry *e, std::string *error) {
    return template_entry(bench_text("VAR id=0x%llx group=0x%llx group_type=vas task=0x%llx value=0",
                                     (unsigned long long)id, (unsigned long long)kVasId,
                                     (unsigned long long)kTaskBase),
                          e, error);
}

// Sets the writer's options and switches and creates path. Derived status
// signals would add searched signals the cases do not name, so their
// switches are off.
bool create(const std::string &path, const std::vector<std::pair<const char *, const char *>> &options,
            std::string *error) {
    // An option counts as refused when the answer is 0, a switch below when it is anything but 1.
    // Both are set before the file is created.
    for (const auto &[name, value] : options) {
        if (ZOQWrite_ParseOption(name, value) == 0) {
            *error = bench_text("the writer refused %s %s", name, value);
            return false;
        }
    }
    for (const char *sw : {"-ZCreateBinaryStatuses", "-ZCreateBinaryHwtStatuses", "-ZCreateSystemLoad"}) {
        if (ZOQWrite_ParseOption(sw, nullptr) != 1) {
            *error = std::string("writer refused switch ") + sw;
            return false;
        }
    }
    if (ZOQWrite_CreateFile(path.c_str()) != 1) {
        *error = "cannot create " + path;
        return false;
    }
    return true;
}

} // namespace

// Writes one sample of "level" per step and one of "tick" wherever the time is a multiple of
// kRangeTickEvery. A false return leaves the reason in error.
bool bench_write_range_trace(const std::string &path, uint64_t samples, std::string *error) {
    if (!create(path, {{"--raw_page_size", "8192"}, {"--branch_page_size", "8192"}}, error)) return false;
    const std::string lines[] = {
        "TGT frequency=1000000000",
        bench_text("ADL id=0x%llx name=\"bench\" exe=\"bench.elf\"", (unsigned long long)kVasId),
        bench_text("TDL id=0x%llx vas=0x%llx name=\"task00\" status_enum=0x8001", (unsigned long long)kTaskBase,
                   (unsigned long long)kVasId),
        variable_declaration(kVariableBase, "level"),
        variable_declaration(kVariableBase + 1, "tick"),
        "PRP key=FILE_UNIQUIFIER value=0xbe7c5",
    };
    for (const std::string &line : lines)
        if (!declare(line, error)) return false;
    ZOQ_Entry level, tick;
    // The ids must match the declarations above: the base is "level" and the next one "tick".
    if (!variable_template(kVariableBase, &level, error) || !variable_template(kVariableBase + 1, &tick, error))
        return false;
    Batch batch;
    // Runs down to 1, so the unsigned counter does not wrap and no sample has time 0. With samples
    // 0 the file holds declarations only.
    for (uint64_t k = samples; k >= 1; k--) {
        uint64_t tsc = k * kRangeSampleTick;
        if (tsc % kRangeTickEvery == 0) {
            ZOQ_Entry e = tick;
            e.time = tsc;
            // Division comes first, so this is the running number of the tick modulo 7: the ninth
            // tick gets 2.
            put(&e, kVarValue, 8, tsc / kRangeTickEvery % 7);
            batch.add(e);
        }
        ZOQ_Entry e = level;
        e.time = tsc;
        // The last decimal digit of the step: step 23 gives 3.
        put(&e, kVarValue, 8, k % 10);
        batch.add(e);
    }
    batch.flush();
    ZOQWrite_CloseFile();
    return true;
}

// Each step holds up to three entries at different times: "alpha" at its start, "beta" a quarter
// in and the status halfway. They are added in the opposite order, to keep the newest first.
bool bench_write_export_trace(const std::string &path, uint64_t steps, std::string *error) {
    if (!create(path, {}, error)) return false;
    const std::string lines[] = {
        "TGT frequency=1000000000",
        bench_text("ADL id=0x%llx name=\"bench\" exe=\"bench.elf\"", (unsigned long long)kVasId),
        "ETD key=1 name=\"TaskState\" status=1 wildcard=0",
        "ESD key=1 number=0 name=\"Running\" red=0 green=200 blue=0",
        "ESD key=1 number=1 name=\"Ready\" red=140 green=209 blue=133",
        bench_text("TDL id=0x%llx vas=0x%llx name=\"main\" status_enum=0x8001", (unsigned long long)kTaskBase,
                   (unsigned long long)kVasId),
        variable_declaration(kVariableBase, "alpha"),
        variable_declaration(kVariableBase + 1, "beta"),
        "PRP key=FILE_UNIQUIFIER value=0xbe7c6",
    };
    for (const std::string &line : lines)
        if (!declare(line, error)) return false;
    ZOQ_Entry variable[2], status;
    for (uint64_t v = 0; v < 2; v++)
        if (!variable_template(kVariableBase + v, &variable[v], error)) return false;
    if (!template_entry(bench_text("STS task=0x%llx status=0 value=1", (unsigned long long)kTaskBase), &status,
                        error))
        return false;
    Batch batch;
    for (uint64_t k = steps; k >= 1; k--) {
        uint64_t tsc = k * kExportStepTick;
        ZOQ_Entry e = status;
        // The fractions are integer divisions, so the three times differ only while
        // kExportStepTick is at least 4.
        e.time = tsc + kExportStepTick / 2;
        // Odd steps are Ready and even ones Running, by the numbers in the ESD lines.
        put(&e, kStsStatus, 4, k % 2);
        batch.add(e);
        // "beta" has no sample in every sixth step, so 12 steps give 12 samples of "alpha" and 10
        // of "beta".
        if (k % 6 != 0) {
            e = variable[1];
            e.time = tsc + kExportStepTick / 4;
            put(&e, kVarValue, 8, k % 1000);
            batch.add(e);
        }
        e = variable[0];
        e.time = tsc;
        // A different modulus from that of "beta" makes the two drift apart: at step 997 "alpha"
        // is back at 0 while "beta" is 997.
        put(&e, kVarValue, 8, k % 997);
        batch.add(e);
    }
    batch.flush();
    ZOQWrite_CloseFile();
    return true;
}

// Writes records random entries, then the few that close open calls. facts is cleared before
// anything can fail, so it does not carry counts over from an earlier run.
bool bench_write_trace(const std::string &path, uint64_t records, bench_trace_facts *facts,
                       std::string *error, bool running_core) {
    *facts = bench_trace_facts{};
    if (!create(path, {}, error)) return false;

    // A name signature is one bit picked by the text's hash: the rare name
    // is the first candidate whose bit is none of the other functions'.
    uint64_t others = 0;
    // Gathers the bits of all 48 common names, so that one AND tests a candidate against all of
    // them.
    for (uint32_t f = 0; f < kFunctions; f++)
        others |= ZOQ_SignatureOfStringId(ZOQWrite_StringId(function_name(f).c_str(), true, nullptr));
    facts->rare_function = kBenchRareFunction;
    // Tests at most 255 names, the plain one first and then those with the suffixes 1 to 254. The
    // search has to end before the FDL lines are built, since they declare the name it settles on.
    for (uint32_t k = 1; k < 256; k++) {
        if ((ZOQ_SignatureOfStringId(ZOQWrite_StringId(facts->rare_function.c_str(), true, nullptr)) &
             others) == 0)
            break;
        facts->rare_function = bench_text("%s_%u", kBenchRareFunction, k);
    }

    std::vector<std::string> lines = {
        "TGT frequency=1000000000",
        bench_text("ADL id=0x%llx name=\"bench\" exe=\"bench.elf\"", (unsigned long long)kVasId),
        "ETD key=1 name=\"TaskState\" status=1 wildcard=0",
    };
    // The unsigned colour terms hold for k up to 5; with four statuses green ends at 200 - 120 =
    // 80. With running_core only status 0, Running, gets the two flags.
    for (uint32_t k = 0; k < sizeof kStatuses / sizeof kStatuses[0]; k++)
        lines.push_back(bench_text("ESD key=1 number=%u name=\"%s\" red=%u green=%u blue=%u%s", k,
                                   kStatuses[k].name, 40u * k, 200u - 40u * k, 100u,
                                   running_core && k == 0 ? " flag0=1 flag1=1" : ""));
    for (uint32_t t = 0; t < kTasks; t++)
        lines.push_back(bench_text("TDL id=0x%llx vas=0x%llx name=\"task%02u\" status_enum=0x8001",
                                   (unsigned long long)(kTaskBase + t), (unsigned long long)kVasId, t));
    for (uint32_t f = 0; f < kFunctions; f++) {
        // The bounds are inclusive, so function 1 covers 0x1100 to 0x11ff and neighbours do not
        // overlap. The call entries use the low address.
        uint64_t low = kFunctionBase + f * kFunctionSpan;
        lines.push_back(bench_text("FDL name=\"%s\" vas=0x%llx exe=\"bench.elf\" low=0x%llx high=0x%llx",
                                   function_name(f).c_str(), (unsigned long long)kVasId,
                                   (unsigned long long)low, (unsigned long long)(low + kFunctionSpan - 1)));
    }
    // Declared apart from the loop, because its name is chosen at run time and its address is
    // outside the range that the random picks draw from.
    lines.push_back(bench_text("FDL name=\"%s\" vas=0x%llx exe=\"bench.elf\" low=0x%llx high=0x%llx",
                               facts->rare_function.c_str(), (unsigned long long)kVasId,
                               (unsigned long long)kRareAddress,
                               (unsigned long long)(kRareAddress + kFunctionSpan - 1)));
    for (uint32_t v = 0; v < kVariables; v++)
        lines.push_back(
            bench_text("VDL id=0x%llx group=0x%llx group_type=vas name=\"level%02u\" value_type=uint64",
                       (unsigned long long)(kVariableBase + v), (unsigned long long)kVasId, v));
    for (uint32_t s = 0; s < kStringSignals; s++)
        lines.push_back(
            bench_text("VDL id=0x%llx group=0x%llx group_type=vas name=\"label%u\" value_type=string",
                       (unsigned long long)(kStringBase + s), (unsigned long long)kVasId, s));
    lines.push_back("PRP key=FILE_UNIQUIFIER value=0xbe7c4");
    for (const std::string &line : lines)
        if (!declare(line, error)) return false;

    // One template per signal; the loop patches the time and the value.
    std::vector<ZOQ_Entry> status_of(kTasks), call_of(kTasks), var_of(kVariables), str_of(kStringSignals);
    // Parsing text for every record would be slow, so each signal's line is parsed once here. The
    // kind, depth and address in the FNC line are placeholders that call_entry overwrites.
    for (uint32_t t = 0; t < kTasks; t++) {
        unsigned long long task = kTaskBase + t;
        if (!template_entry(bench_text("STS task=0x%llx status=0 value=1", task), &status_of[t], error) ||
            !template_entry(bench_text("FNC task=0x%llx kind=ENTER depth=0 value=1", task), &call_of[t],
                            error))
            return false;
    }
    // Each variable belongs to one task, number v % kTasks, so its samples all carry the same
    // task.
    for (uint32_t v = 0; v < kVariables; v++)
        if (!template_entry(bench_text("VAR id=0x%llx group=0x%llx group_type=vas task=0x%llx value=0",
                                       (unsigned long long)(kVariableBase + v), (unsigned long long)kVasId,
                                       (unsigned long long)(kTaskBase + v % kTasks)),
                            &var_of[v], error))
            return false;
    for (uint32_t s = 0; s < kStringSignals; s++)
        if (!template_entry(bench_text("STR id=0x%llx group=0x%llx group_type=vas task=0x%llx value=0",
                                       (unsigned long long)(kStringBase + s), (unsigned long long)kVasId,
                                       (unsigned long long)(kTaskBase + s % kTasks)),
                            &str_of[s], error))
            return false;
    // A string sample carries the id of its text, not the text, so the ids are fetched once up
    // front.
    std::vector<uint64_t> texts(kTexts);
    for (uint32_t k = 0; k < kTexts; k++)
        texts[k] = ZOQWrite_StringId(bench_text("message %u of the benchmark", k).c_str(), true, nullptr);

    // The rare function stands in for an inner function of task 0 at a few
    // evenly spread places.
    std::vector<uint64_t> rare_at;
    // For 600 records the places are 100, 200, 300, 400 and 500. They must rise, since next_rare
    // only moves forward. They count from the newest end, as writing does.
    for (uint32_t k = 1; k <= kRarePlaces; k++)
        rare_at.push_back(records * k / (kRarePlaces + 1));
    size_t next_rare = 0;

    // The fixed seed makes the sequence, and with it the facts, the same in each run with the same
    // arguments.
    Rng rng{0x5eedbe7c4ull};
    std::vector<TaskCalls> calls(kTasks);
    Batch batch;
    // Entries go newest first; the oldest ones close the open call cycles,
    // so leave room below the last data entry.
    uint64_t tsc = (records + 8 * kTasks + 1) * kTick;
    auto call_entry = [&](uint32_t t) {
        TaskCalls &c = calls[t];
        // Functions are picked only when a cycle begins, which in writing order is at the leave of
        // the outer function.
        if (c.step == 0) {
            c.outer = kFunctionBase + rng.below(kOuterFunctions) * kFunctionSpan;
            c.inner = kFunctionBase + (kOuterFunctions + rng.below(kInnerFunctions)) * kFunctionSpan;
            // A place seldom falls on the start of a cycle of task 0, so the first start at or
            // after it takes the rare function. Both draws above are made anyway, so the random
            // sequence does not depend on this.
            if (t == 0 && next_rare < rare_at.size() && facts->records >= rare_at[next_rare]) {
                c.inner = kRareAddress;
                next_rare++;
            }
        }
        static constexpr struct {
            uint16_t kind;
            uint32_t depth;
            bool outer;
        } kCycle[4] = {{ZOQ_FE_LEAVE, 0, true},
                       {ZOQ_FE_LEAVE, 1, false},
                       {ZOQ_FE_ENTER, 1, false},
                       {ZOQ_FE_ENTER, 0, true}};
        ZOQ_Entry e = call_of[t];
        e.time = tsc;
        put(&e, kFncKind, 2, kCycle[c.step].kind);
        put(&e, kFncDepth, 4, kCycle[c.step].depth);
        uint64_t address = kCycle[c.step].outer ? c.outer : c.inner;
        put(&e, kFncAddress, 8, address);
        // Counts entries: a complete rare call adds 2, its leave and its enter. facts->calls
        // likewise goes up by one per entry, so by 4 for a full cycle.
        if (address == kRareAddress) facts->rare_calls++;
        c.step = (c.step + 1) % 4;
        batch.add(e);
        facts->calls++;
    };

    // facts->records is both the loop counter and the position that call_entry compares with the
    // rare places, so it must go up once per entry.
    while (facts->records < records) {
        // Of 100 picks on average 32 are statuses, 40 call entries, 20 variable samples and 8
        // strings.
        uint32_t pick = rng.below(100);
        // Drawn even when the pick turns out to be a variable or a string, which choose their own
        // signal.
        uint32_t t = rng.below(kTasks);
        if (pick < 32) {
            uint32_t roll = rng.below(100), status = 0;
            // Adds up the shares until the roll falls below the sum: a roll of 75 passes 40 and 70
            // but not 90, so the status is 2, Blocked. From 90 on it is 3.
            for (uint32_t acc = 0; status < 3 && roll >= acc + kStatuses[status].percent; status++)
                acc += kStatuses[status].percent;
            ZOQ_Entry e = status_of[t];
            e.time = tsc;
            put(&e, kStsStatus, 4, status);
            batch.add(e);
            facts->statuses++;
        } else if (pick < 72) {
            call_entry(t);
        } else if (pick < 92) {
            uint32_t v = rng.below(kVariables);
            ZOQ_Entry e = var_of[v];
            e.time = tsc;
            put(&e, kVarValue, 8, rng.below(kValueRange));
            batch.add(e);
            facts->variables++;
        } else {
            uint32_t s = rng.below(kStringSignals);
            ZOQ_Entry e = str_of[s];
            e.time = tsc;
            // String samples have their value at the same offset as variables; here it is the id
            // of one of the 64 texts.
            put(&e, kVarValue, 8, texts[rng.below(kTexts)]);
            batch.add(e);
            facts->strings++;
        }
        facts->records++;
        // One tick per entry, so no two data entries share a time.
        tsc -= kTick;
    }
    // Close every call cycle at its oldest end: the enters still due.
    for (uint32_t t = 0; t < kTasks; t++) {
        // A task stopped at step 1 needs three more entries, at step 3 one. No new cycle begins
        // here, so nothing is drawn, and facts->records may end up to 48 above records.
        while (calls[t].step != 0) {
            call_entry(t);
            facts->records++;
            tsc -= kTick;
        }
    }
    // The last batch is usually not full, so it has to be handed over before the file is closed.
    batch.flush();
    ZOQWrite_CloseFile();
    facts->tasks = kTasks;
    facts->variable_signals = kVariables;
    facts->string_signals = kStringSignals;
    return true;
}
