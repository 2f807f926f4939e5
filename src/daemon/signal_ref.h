// Signal identifiers and entry references: how commands, replies, scopes and
// searches name a signal group (signal_id) and one entry in it (signal_ref),
// and the text form of a reference, "(a,kind,b,depth,tsc,index)".
// Both are value types, copied freely.
#pragma once

#include <cstdint>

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
