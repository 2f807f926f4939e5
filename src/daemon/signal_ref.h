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
