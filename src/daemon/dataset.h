// The daemon's index of the signals of the loaded trace file: address spaces
// with their tasks, call stacks, variables, strings, stacks and generic
// signals, the cores beside them, time bounds of the file and of every group,
// and the signal_id table through which commands and searches name a group.
// The dataset never frees the trace file itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "daemon/signal_ref.h"
#include "runloop/hashtab.h"
#include "storage/common/zoq_time.h"
#include "storage/read/zoq_lifetime.h"

struct ZOQ_File;
struct ZOQ_PageCache;
struct ZOQ_Signal;
struct dataset;
struct dataset_vas;

// Entry classes.
enum : uint8_t {
    DATASET_VAR = 1,
    DATASET_CORE = 2,
    DATASET_STATUS = 4, // a task
    DATASET_FEE = 8,    // a call stack
    DATASET_STRING = 16,
    DATASET_STACK = 32,
    DATASET_GENERIC = 64,
};

// One signal group; layered groups hold several signals.
struct dataset_entry {
    ZOQ_File *file;
    ZOQ_Signal **records; // by records index; slots may be NULL
    uint32_t record_count;
    char *name;
    uint8_t entry_class;
    uint64_t id_a;
    uint64_t record_id;
    uint64_t task_words[2];
    uint8_t hidden;
    uint8_t skip; // hidden, or named "Tormavin": scopes and searches leave it out
    uint32_t raw_count;
    uint32_t levels;
    uint8_t start_incomplete;
    Time start, end;
    uint64_t start_tsc, end_tsc;
    // Core.
    uint32_t core_number;
    ZOQ_Signal *core_status; // may be NULL: check where used
    // Variable.
    uint16_t value_type;
    uint64_t var_words[2];
    uint8_t var_byte;
    // String.
    uint8_t string_byte;
    // Generic.
    uint32_t generic_type;
    uint8_t generic_flag;
    // Task. Every signal link may be NULL: check where used.
    ZOQ_Signal *status;
    ZOQ_Signal *transfer;
    ZOQ_Signal *event;
    ZOQ_Signal *two_valued_status;
    uint8_t task_byte;
    uint16_t status_enum;
    uint8_t task_flag0;
    uint8_t task_flag4;
    uint64_t signature_mask;
    // Fee.
    uint8_t no_function_data;
    uint8_t fee_flag3;

    int32_t style;
    dataset *set;
    dataset_vas *vas; // NULL for cores and the two global entries
    dataset_entry *fee_task;
    dataset_entry *task_fee;
    signal_id id; // its key in the id table (depth 0)
};

struct dataset_list {
    dataset_entry **items;
    uint32_t count;
};

// One address space.
struct dataset_vas {
    ZOQ_Signal *signal;
    char *name;
    char *exe_name; // NULL without a mapping
    uint64_t range_a, range_b;
    uint64_t id;
    uint64_t record_id;
    uint8_t flag_a;
    uint8_t all_ended;
    uint8_t all_new;
    uint8_t flag_b;
    dataset_list tasks, fees, vars, strings, stacks, generics;
    dataset_entry *own_status;
    dataset *set;
};

struct dataset {
    ZOQ_File *file;
    char *path;
    hashtab *ids;
    uint64_t revision;
    uint64_t frequency;
    Time time_origin;
    uint8_t interpolation_bits;
    Time start, end;
    uint64_t start_tsc, end_tsc;
    Time complete_from;
    uint8_t incomplete;
    float percent;
    uint8_t streaming;
    uint8_t any_flag_b;
    dataset_vas **vases;
    uint32_t vas_count;
    dataset_entry **cores;
    uint32_t core_count;
    dataset_entry *global_var;
    dataset_entry *global_status;
};

// Polls the file at revision (0 = newest) and builds the dataset; NULL when
// the poll reports an error.
dataset *dataset_create(ZOQ_File *file, uint64_t revision, const char *path);
void dataset_destroy(dataset *set); // NULL does nothing
void dataset_free_entry(dataset_entry *entry);

ZOQ_File *dataset_file(const dataset *set);
// The page cache of the set's file (NULL without a set): a walk over the set
// (a search, a call browse, a task summary, a profile) marks its reads
// there with a ZOQ_PageCacheWalk for as long as it runs.
ZOQ_PageCache *dataset_page_cache(const dataset *set);
const char *dataset_path(const dataset *set);
uint64_t dataset_first_tsc(const dataset *set);
uint64_t dataset_last_tsc(const dataset *set);
// The TSC of a raw time of the loaded file.
uint64_t dataset_time_to_tsc(const dataset *set, Time t);
// The entry of id (when there is one) takes style as its display style.
void dataset_set_style(dataset *set, signal_id id, int32_t style);

// Id-table lookup: depth ignored, Status, Event and Transfer alike.
dataset_entry *dataset_find_entry(dataset *set, signal_id id);
// The signal an id names, NULL when none.
ZOQ_Signal *dataset_lookup_record(dataset *set, signal_id id);
uint32_t dataset_level_index(dataset *set, signal_id id);
uint32_t dataset_entry_record_base(const dataset_entry *entry, int32_t index);
dataset_vas *dataset_find_vas(dataset *set, uint64_t id);
dataset_vas *dataset_find_vas_by_name(dataset *set, const char *name);
// The list of a kind of an address space; its count.
uint32_t dataset_entries_of_kind(dataset_vas *vas, uint32_t kind, dataset_entry ***out);
// The first entry of kind that holds tsc in its bounds and matches the
// locator (by name for variables, strings, stacks and generics, else by record
// id); cores by record id alone. NULL for a kind without entries.
dataset_entry *dataset_find_entry_at(dataset *set, uint32_t kind, const dataset_locator *locator, uint64_t tsc);
// The first of name, "name (2)", "name (3)", ... that taken refuses. Owned.
char *dataset_free_name(const char *name, const std::function<bool(const char *)> &taken);
dataset_entry *dataset_task_of_entry(dataset_entry *entry);
bool dataset_entry_is_layered(const dataset_entry *entry);
bool signal_id_is_vas_status(signal_id id);
bool dataset_id_matches_entry(signal_id id, const dataset_entry *entry);
// The signal whose own begin and end are those of the task as a whole, which
// bound the task's calls: its Transfer signal, which only lifetimes of the
// whole task reach (its status and event signals also take lifetimes aimed
// at them alone). NULL when the task has none, or when neither its begin nor
// its end is its own.
const ZOQ_Signal *dataset_task_lifetime(const dataset_entry *task);
// The lifetime the calls of level, one of the call levels of fee (a task's
// call-stack entry), keep to: the level's own, its task's and those of the
// task's shallower levels (see zoq_lifetime.h).
void dataset_call_lifetime(const dataset_entry *fee, const ZOQ_Signal *level, ZOQ_ValueLifetime *lt);

uint32_t dataset_id_hash(const void *key);
int dataset_id_equal(const void *x, const void *y);
bool dataset_record_predicate(ZOQ_Signal *signal);

// "%lld %llu" in one of four static buffers used in turn.
const char *dataset_time_text(Time t);
const Time *dataset_time_min(const Time *x, const Time *y);
const Time *dataset_time_max(const Time *x, const Time *y);

// Grows the pointer array *array of *count elements by one and appends a new
// zero-filled element of size bytes, which it returns. The caller frees the
// element and the array through gen_free_hook.
void *dataset_append_element(uint32_t *count, void ***array, size_t size);
// Constant callbacks: 2, 1 and 0 whatever the argument.
uint32_t dataset_return_two(const void *any);
uint32_t dataset_return_one(const void *any);
uint32_t dataset_return_zero(const void *any);
