// Filter exports: while "export" has set a target, a filter writes its matches
// there instead of sending "filter_match" lines. A path with the extension
// "zoq" (any case) names a finished trace file, which is reopened through the
// writer and gains one generic signal under the address space "Search
// Results"; any other path gets CSV text: a range line, the column line and
// one row per match.
//
// The filter calls open at its start, header once the range is fixed, write
// per match and finish when the search ends, also when it ends early (no
// key, a cancel), so that the CSV file is complete and closed and the trace
// file published. The writer takes data newest first: the entries of a
// forward export are held (in memory, then in a scratch file) and submitted
// in reverse at the finish. The target's texts belong to daemon_state; the
// CSV file, the held entries and the scratch file belong to export_state.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "foundation/genout.h"
#include "storage/write/zoq_entry.h"

struct filter_result;
struct ZOQ_Signal;

// Fixed identifiers of a trace-file export.
constexpr uint64_t EXPORT_VAS_ID = 0xAA00000000ull;       // "Search Results"
constexpr uint64_t EXPORT_GENERIC_TYPE_ID = 0xA000000000ull;
constexpr uint64_t EXPORT_FIRST_GENERIC_ID = 0xAB00000000ull;
// The Ref of an entry that stands for several matches at one TSC: kind 11
// and no reference.
constexpr uint32_t EXPORT_REF_CONCURRENT = 0xFFFFFFEBu;
// Entries of a forward export kept in memory before they go to the scratch
// file, a chunk at a time.
constexpr uint32_t EXPORT_HOLD_LIMIT = 65536;

struct export_state_t {
    FILE *csv;          // the open CSV file, or NULL
    bool local;         // CSV times as local date and time texts
    bool zoq_active;    // a trace-file export is open
    bool hold;          // forward export: entries are held for the finish
    uint64_t merge_id;  // generic id of the exported signal
    ZOQ_Entry pending;  // the last match's entry; isMetadata 1 while none is pending
    std::vector<ZOQ_Entry> held; // held entries, oldest first
    FILE *spill;                 // earlier held entries, whole chunks of hold_limit
    uint64_t spilled_chunks;
    bool spill_failed;           // no scratch file: the rest is held in memory
    uint32_t hold_limit;         // EXPORT_HOLD_LIMIT; tests make it small
};
extern export_state_t export_state;

// The name and generic id of a new signal of the "Search Results" address
// space of the trace file the writer holds reopened, free among the file's
// own items as the reopen read them (the loaded file need not be the
// target's newest revision, nor the target at all): the name, or "name (n)"
// with the first free n, among its generic signals, and *next_id raised
// above the id of every task, variable, string, stack and generic signal it
// holds. Owned; NULL, with *next_id as it was, when one of those ids is the
// largest id, so that no id is left above it.
char *filter_export_unique_name(const char *name, uint64_t *next_id);
// Opens the target of daemon_state at a filter's start. On failure it sends
// "filter_could_not_open_export_file" (with the errno for a CSV file) and
// answers false; a trace file that the writer refuses with an error ends
// the process through filter_export_error.
bool filter_export_open(bool backwards);
// Whether a target is open (from a successful open up to the finish).
bool filter_export_active();
// The CSV range line and column line over the search range.
void filter_export_header(uint64_t range_low, uint64_t range_high);
// One match: a CSV row or a generic entry. The result's times are set.
void filter_export_write(const filter_result *result, ZOQ_Signal *signal);
// Ends the export: the trace file gets its entries, is closed and published;
// the CSV file is flushed and closed. Nothing when no target is open. Returns
// the filter's terminal reply: reply, or "filter_could_not_open_export_file"
// when the trace file was left unpublished because readers would refuse the
// revision it would get.
const char *filter_export_finish(const char *reply);
// The writer's message handler: codes below 4 let out the replies the
// stdout channel holds, print "filter_zoqexport_error" after them and end the
// process with -1; the others go to the standard sink.
void filter_export_error(gen_message_code code, const char *format, va_list args);
// The daemon's exit hook: every end of the process, also those that pass by
// the message hook (memory exhausted, an assertion), first puts back a trace
// file the writer holds reopened, then exits through gen_exit.
[[noreturn]] void filter_export_exit(int code);
// Drops an open export without finishing it (tests), and sets the limit back.
void filter_export_state_reset();
