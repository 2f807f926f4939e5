// The benchmark's trace: a large, deterministic trace file written straight
// through the trace-file writer (declarations as zoqgen entry lines, data
// entries filled from per-signal templates), with the facts the search cases
// are built on.
#pragma once

#include <cstdint>
#include <string>

// What the written trace holds.
struct bench_trace_facts {
    uint64_t records = 0;    // data entries written
    uint64_t statuses = 0;   // STS entries
    uint64_t calls = 0;      // FNC entries (enters and leaves)
    uint64_t variables = 0;  // VAR entries
    uint64_t strings = 0;    // STR entries
    uint64_t rare_calls = 0; // calls (enter plus leave) of the rare function
    uint32_t tasks = 0;      // each with a status and a call-stack signal
    uint32_t variable_signals = 0;
    uint32_t string_signals = 0;
    uint64_t file_bytes = 0;
    std::string rare_function; // the rare function's name
};

// The rare function's name starts with this prefix; the writer picks the
// first of "rare_fn", "rare_fn_1", ... whose name signature no other function
// shares, so that a search for it can skip pages.
constexpr const char *kBenchRareFunction = "rare_fn";
constexpr const char *kBenchCommonStatus = "Running";

// Writes about `records` data entries into path (and path.ready). False with
// *error when the writer cannot create the file or a declaration is refused.
// With running_core the status "Running" carries the CORE flag, so that the
// tasks have running intervals; without, no status has a flag.
bool bench_write_trace(const std::string &path, uint64_t records, bench_trace_facts *facts,
                       std::string *error, bool running_core = false);

// The trace of the range searches: variable "level" with a sample every
// kRangeSampleTick TSCs from kRangeSampleTick to samples * kRangeSampleTick
// (value: the sample's number modulo 10) and variable "tick" once every
// kRangeTickEvery TSCs, on 8 KiB pages, so that 400000 samples give "level" a
// tree of three levels. Written into path (and path.ready); false with
// *error when the writer refuses it.
constexpr uint64_t kRangeSampleTick = 1000;
constexpr uint64_t kRangeTickEvery = 1000000;
bool bench_write_range_trace(const std::string &path, uint64_t samples, std::string *error);

// The source of the export benchmark: a task "main" and two variables of its
// address space, "alpha" and "beta". Each of the steps (TSC kExportStepTick *
// step, from 1 up) gives alpha a value at the step's TSC, beta one a quarter
// step later (but on every sixth step) and the task a status (Running or
// Ready) half a step later: 60000 steps hold 110000 variable values.
// Written into path (and path.ready); false with *error when the writer
// refuses it.
constexpr uint64_t kExportStepTick = 1000;
bool bench_write_export_trace(const std::string &path, uint64_t steps, std::string *error);
