// Signal identifiers and entry references: how commands, replies, scopes and
// searches name a signal group (signal_id) and one entry in it (signal_ref),
// the text form of a reference, "(a,kind,b,depth,tsc,index)", the lookup of
// the value a reference points at, and positions (a time with an optional
// reference). All are value types, copied freely.
#pragma once

#include <cstdint>

#include "storage/common/zoq_time.h"

struct signal_id {
    uint64_t a;     // first id: core, task or owner id
    uint32_t kind;  // signal kind 0-10
    uint64_t b;     // second id: as a rule the address space's id
    uint32_t depth; // level of a call-stack or stack group, else 0
};
static_assert(sizeof(signal_id) == 32, "signal_id is 32 bytes");

struct signal_ref {
    signal_id id;
    uint64_t tsc;   // record TSC of the entry
    uint64_t index; // the value's index; 0 when a command leaves it out
};

// Equal a, b and kind, and for every kind but Event (3) and Transfer (10)
// also equal depth.
bool signal_id_equal(const signal_id *x, const signal_id *y);
// "(%llu,%u,%llu,%u,%llu,%llu)"; "(0,0,0,0,0,0)" for NULL. A new string.
char *signal_ref_text(const signal_ref *ref);

struct dataset;
struct dataset_entry;
struct ZOQ_Signal;
struct ZOQ_Value;

// Locates a signal by record ids and name, which stay the same across the
// revisions of a file where the ids of a group may not. The name is borrowed.
struct dataset_locator {
    uint64_t record_id;
    uint64_t vas_record_id;
    char *name;
};

// A time with an optional entry reference. A value type; the locator's name
// is borrowed, never freed through the position.
struct dataset_position {
    Time time;
    uint8_t has_ref; // ref (and flag) are meaningful
    signal_ref ref;
    uint8_t flag;
    dataset_locator locator;
};

// Equal tsc, index and ids (signal_id_equal); false when either is NULL.
bool signal_ref_equal(const signal_ref *x, const signal_ref *y);
// "(a,kind,b,depth,tsc[,index])" or "(\"signal text\",tsc[,index])"; false,
// with out perhaps partly filled, when the text breaks that form or set is
// NULL. *end (when given) gets the position after the closing parenthesis.
bool signal_ref_parse(dataset *set, signal_ref *out, const char *text, const char **end);

// A signal text, "[kind] space:name" (or "name@space"), resolved to its id;
// the zero id, after a warning, when nothing matches.
signal_id dataset_parse_signal_text(dataset *set, const char *text);
// kind -1: any kind.
dataset_entry *dataset_resolve_name(dataset *set, const char *text, int32_t kind);
dataset_entry *dataset_find_by_name(dataset_entry **entries, uint32_t count, const char *name, int32_t length);
// Moves *cursor past prefix when the text starts with it (case-sensitive).
bool dataset_skip_prefix(const char **cursor, const char *prefix);
// "[class] space:name" or "[class] name"; NULL for an unknown class. Owned.
char *dataset_entry_text(const dataset_entry *entry);
// The id of a reader signal by its kind; all zero for NULL.
signal_id dataset_signal_id(const ZOQ_Signal *signal);

// The record TSC of a value: its start TSC, or its end TSC for signals whose
// records close their values (FROM and BOTH items).
uint64_t signal_ref_value_tsc(const ZOQ_Value *value);
// out = {id, the value's record TSC, the value's index}; a NULL value is a
// fatal assertion.
void signal_ref_of_value(signal_ref *out, const ZOQ_Value *value, signal_id id);
// The value's record TSC and index are the reference's; false when either is NULL.
bool signal_ref_matches_value(const signal_ref *ref, const ZOQ_Value *value);

// The value ref points at, with its start and end times filled, and its
// signal in *out (when given; NULL when nothing is found). The value lies in
// one static record that the next call overwrites. NULL when the id names no
// signal or no value of the signal has the reference's record TSC and index.
// The value is shown as the lifetime rule shows it (ZOQ_LifetimeKeep, with a
// call level's task), as the search's values are; one the rule drops is none.
// raw (when given) receives the value as the records give it, before the
// rule cut it.
ZOQ_Value *dataset_find_record_at(dataset *set, const signal_ref *ref, ZOQ_Signal **out, ZOQ_Value *raw = nullptr);
// dataset_find_record_at over the loaded dataset, by the signal's own id.
ZOQ_Value *find_entry_at(ZOQ_Signal *signal, uint64_t tsc, uint64_t index);

// A position at t with no reference.
void dataset_position_at_time(dataset_position *out, Time t);
// "seconds fraction has_ref", then " (ref) flag" with a reference, then (with
// a dataset) the record id, the address space's record id and the quoted
// name of the entry the reference names. Owned.
char *dataset_position_text(const dataset_position *position, dataset *set);
char *dataset_position_text_plain(const dataset_position *position);
// Same has_ref and bytewise equal times; with a reference also the same flag
// and equal references.
bool dataset_position_equal(const dataset_position *x, const dataset_position *y);
// Finds the reference's group again through the locator and takes its ids;
// false without a reference or when nothing is found.
bool dataset_position_relocate(dataset_position *position, dataset *set);
// Without a reference: the time lies within the dataset's bounds, or is the
// largest time when accept_end is set. With one: the value it names exists
// (after relocating the reference first when relocate is set and its group
// is gone).
bool dataset_position_valid(dataset_position *position, dataset *set, uint8_t relocate, uint8_t accept_end);
