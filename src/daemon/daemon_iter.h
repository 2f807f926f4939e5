// The daemon's own record iterators over the raw page tree of one signal,
// walking newest first from the end of a TSC window back to its start:
//
// - calliter keeps leaf pages as page views and makes each record's value on
//   demand (the call-stack levels of a thread, a task's status signal);
// - statusiter keeps each leaf already decoded into values (the status
//   intervals of a task or a core).
//
// Both keep a private copy of every branch page on the path from the root to
// the current leaf and two leaf buffers: the current leaf and either the next
// older one (look-ahead) or the newer one they came from. Their record
// position feeds the two progress counters below. An iterator belongs to its
// caller, who frees it with calliter_free / statusiter_free; it points into
// the loaded file, so it must be freed before that file is.
//
// Both families read the records as a file without lifetimes gives them and
// show only the values the lifetime rule keeps (ZOQ_LifetimeKeep), cut as it
// cuts them.
#pragma once

#include <cstdint>

#include "storage/common/zoq_common.h"
#include "storage/read/zoq_lifetime.h"
#include "storage/read/zoq_pageview.h"
#include "storage/read/zoq_read.h"
#include "storage/read/zoq_value.h"

// Progress of the profiler export and of the call browser: every move of any
// iterator's position is added to both; each owner resets its own counter.
struct iter_progress_counters {
    uint64_t profiler;
    uint64_t callbrowser;
};
extern iter_progress_counters iter_progress;

// Levels count from the leaves: 0 is the leaf level, depth - 1 the root.
constexpr uint32_t ITER_MAX_LEVELS = ZOQ_MaxTreeDepth;

// The path through the tree that both families keep.
struct iter_tree {
    uint64_t start; // window start (oldest TSC of interest)
    uint64_t end;   // window end (newest TSC of interest; the walk begins here)
    ZOQ_Signal *signal;
    const ZOQ_StreamDescriptor *root;
    uint32_t level;
    uint64_t position; // records accounted for, counted from the newest (0)
    uint32_t index[ITER_MAX_LEVELS];
    // TSC range of the current entry of levels 1 to depth.
    uint64_t lower[ITER_MAX_LEVELS + 1], upper[ITER_MAX_LEVELS + 1];
    uint8_t *branch[ITER_MAX_LEVELS]; // owned copies of levels 1 to depth - 1
    uint8_t lookahead;                // the other leaf buffer holds the next older leaf
    uint8_t end_accounted;            // the tree ended; the rest of the records was credited
    uint64_t leaf_first[2];           // first record index of each leaf buffer
    // The lifetime that bounds the values (the signal's own and, for a call
    // level, its task's), decided once when the iterator is made. With an
    // end, no positioning goes past it.
    ZOQ_ValueLifetime lifetime;
};

struct calliter : iter_tree {
    ZOQ_PageView leaf_page1, leaf_page2;
    ZOQ_PageView *current; // NULL past the end
    uint8_t first;         // the next calliter_next may first return the gap after the newest record
    uint64_t first_bound;  // the TSC positioned at: the gap ends there at the latest
    // The record calliter_next returned last (for calliter_find_newer).
    ZOQ_PageView *last_leaf;
    uint32_t last_index;
};

struct statusiter : iter_tree {
    ZOQ_Value *leaf_page1;    // entriesPerLeaf + 2 values
    uint32_t leaf_page1_num;
    ZOQ_Value *off_leaves;    // the other buffer
    uint32_t num_off_leaves;
    ZOQ_Value *current;       // NULL past the end
    uint32_t current_num;
    ZOQ_Value *last;          // the value statusiter_next returned last
};

// Reads the branch page at offset into copy (entriesPerBranch x 24 bytes),
// clearing its entries past the signal's records so that entries a later
// revision adds read as empty; the cached page itself is left as it is.
// Returns copy.
uint8_t *tree_read_node_clipped(ZOQ_Signal *signal, uint64_t offset, int8_t flag, uint64_t first,
                                const ZOQ_StreamDescriptor *root, uint32_t level, uint8_t *copy);

// ---- Call-level iterator ----

// lifetime, when not NULL, is the one the values keep to (a call level's:
// dataset_call_lifetime); otherwise the signal's own.
calliter *calliter_new(ZOQ_Signal *signal, uint64_t start, uint64_t end, const ZOQ_ValueLifetime *lifetime = nullptr);
// Positions on the record in effect at tsc.
void calliter_position(calliter *iter, uint64_t tsc);
// Locates tsc in the current page of the current level; returns the lower key of the chosen entry.
uint64_t calliter_position_helper(calliter *iter, uint64_t tsc);
// The current record, or NULL past the end or before the window start.
ZOQ_Value *calliter_peek(calliter *iter, ZOQ_Value *out);
// The current record, then one step older. The first call after positioning
// may instead return the gap (value 0) between the newest record and the
// window end without moving. *leaf_loaded becomes 1 when a leaf was read;
// subtrees whose flag bits share nothing with mask are passed over.
ZOQ_Value *calliter_next(calliter *iter, uint8_t *leaf_loaded, uint64_t mask, ZOQ_Value *out);
// The first real record at or older than the current one that ends at or
// before tsc, looking at most one leaf ahead; the iterator does not move.
ZOQ_Value *calliter_skip_to(calliter *iter, uint64_t tsc, uint8_t *leaf_loaded, ZOQ_Value *out);
// The nearest real record newer than the one last returned that overlaps
// [low, high]; the iterator does not move.
ZOQ_Value *calliter_find_newer(calliter *iter, uint8_t past_end, ZOQ_Value *out, uint64_t low, uint64_t high);
// Repositions within the two buffered leaves; false when tsc lies in neither.
bool calliter_reseek(calliter *iter, uint64_t tsc);
// Where the entry calliter_next returned last lies in the level, counted
// from its newest entry (1 for the first), so that a walk in a sound tree
// sees it grow with every entry it takes; 0 after a positioning, before an
// entry was taken, and for the gap the first call may return.
uint64_t calliter_last_place(const calliter *iter);
void calliter_resolve_value(calliter *iter, ZOQ_Value *value);
void calliter_free(calliter *iter); // NULL does nothing

// ---- Status-interval iterator ----

statusiter *statusiter_new(ZOQ_Signal *signal, uint64_t start, uint64_t end);
uint64_t statusiter_position(statusiter *iter, uint64_t tsc);
ZOQ_Value *statusiter_peek(statusiter *iter);
// A pointer into the current buffer, valid until the next leaf read.
ZOQ_Value *statusiter_next(statusiter *iter, uint8_t *leaf_loaded, uint64_t mask);
ZOQ_Value *statusiter_skip_to(statusiter *iter, uint64_t tsc, uint8_t *leaf_loaded);
ZOQ_Value *statusiter_find_newer(statusiter *iter, uint8_t past_end);
bool statusiter_reseek(statusiter *iter, uint64_t tsc);
void statusiter_free(statusiter *iter); // NULL does nothing

// A real record: signature bits set, and for call-level records a code other than 3 and 4.
bool calliter_is_real(const ZOQ_Value *value);
