// The signal search engine: for one searcher, finds the next entry of its
// signal that matches the search pattern by walking the signal's raw page
// tree directly, skipping every subtree whose signature bits share nothing
// with the query's masks, and never reading past the nearest match another
// searcher already holds. Also the query masks of a scope node and the kind
// masks of the "type" command.
//
// The request is one static record (searcher_state.request) that owns its
// pattern text and compiled expression. A query belongs to the scope node
// that made it (see scope.h); ZOQSearch_FreeQuery frees its lists only.
// Level buffers belong to their searcher: a buffer holds either a locked
// cache page (released by the walk or by searchers_reset), the shared leaf
// buffer, a window of a leaf's values, or an owned copy (freed the same way).
#pragma once

#include <cstdint>

#include "daemon/signal_ref.h"
#include "runloop/llist.h"
#include "storage/read/zoq_lifetime.h"
#include "storage/read/zoq_value.h"

struct dataset;
struct dataset_vas;
struct dataset_entry;
struct scope_node;
struct ZOQ_Signal;

struct search_request {
    uint8_t index_known;  // position.index is meaningful
    signal_ref position;  // the start position
    uint16_t kind_mask;   // bit k: signals of kind k are searched
    uint64_t range_low;   // TSC range; forward searches start at range_low,
    uint64_t range_high;  // backward ones at range_high
    uint8_t backwards;    // toward older entries
    uint8_t inclusive;    // the entry at the start position itself may be reported
    char *pattern;        // owned; "" before any pattern
    uint8_t regex;        // the pattern is a regular expression
    uint8_t exact;        // exact mode: names compare byte for byte, '*' is ordinary
    uint8_t display_mode; // the value axis mode for value texts (3 hexadecimal)
    void *compiled;       // the compiled expression (owned; see zoq_match.h), valid while compile_status is 0
    int32_t compile_status; // regcomp's result; 1 before any pattern
};

// Signature masks and function ids a scope node's pages and entries are
// tested against. Zero-filled at creation.
struct search_query {
    uint64_t value;      // the pattern parsed as a value of the variable's type
    uint8_t value_plain; // the pattern is a plain value
    uint64_t text_mask;
    uint64_t function_mask;
    uint64_t status_mask;
    uint64_t core_mask;
    uint64_t event_mask;
    uint64_t combined;     // the mask a page's signature must meet
    llist_node *functions; // owned uint64_t* ids of at most 11 matching functions
};

constexpr int32_t SEARCH_LEVELS = 21;

struct search_window; // a part of a leaf's values (see zoq_search.cpp)

// One level of a searcher's walk, index 0 the root level of the walk.
struct search_level {
    void *data;            // branch: the page's 24-byte entries; leaf: ZOQ_Values
    int32_t count;         // entries held
    uint32_t level;        // tree level of the page: 0 leaf, depth - 1 root
    uint64_t record_base;  // raw record index of the first record under the current
                           // entry (at a leaf: of the page's first record)
    uint64_t lower, upper; // TSC bounds of this level's part of the tree
    int32_t index;         // current entry index
    uint8_t locked;        // data is a locked cache page or the shared leaf buffer
    uint8_t from_start;    // the scan of this level began at its index 0
    uint32_t leaf_capacity; // a leaf that kept a pooled leaf buffer: its capacity (else 0)
    search_window *window;  // a leaf held in part: data is the window's values (owned)
    uint64_t leaf_offset;   // a leaf: the file offset of its page
};

// The searcher's part of the walk: its levels, the first-leaf flag (a leaf
// was read since the filter started: later reads may read ahead) and the page
// progress pair of each direction ([0] forward, [1] backward). A value split
// across two leaves is completed from the neighbouring record when the walk
// meets it, so no half of it waits between walks.
struct search_walk {
    search_level levels[SEARCH_LEVELS];
    uint8_t leaf_read;
    uint64_t pages_done[2];
    uint64_t pages_limit[2];
};

// A match callback decides whether one entry matches. holder is the searcher.
typedef bool (*search_match_fn)(ZOQ_Value *v, search_query *q, search_request *r, scope_node *holder,
                                ZOQ_Signal *signal, int32_t style);

// ---- Kind masks ----
void ZOQSearch_SetKind(uint16_t *mask, uint8_t kind);
void ZOQSearch_ClearKind(uint16_t *mask, uint8_t kind);
// Bit kind of mask; with an entry also whether its class allows the kind.
bool ZOQSearch_HasKind(uint16_t mask, uint8_t kind, const dataset_entry *entry);
// The first of 0, 1, 2, 3, 4, 5, 8, 9 in mask, else 11.
uint8_t ZOQSearch_FirstKind(uint16_t mask);

// ---- Engine ----
// 0 nothing can match, 1 undecided at this node, 2 may match.
uint32_t ZOQSearch_ComputeMasks(search_query *q, search_request *r, uint8_t *may_match, dataset *set,
                                dataset_vas *vas, dataset_entry *task, scope_node *node);
// Whether a branch entry (24 bytes: key, child offset, signature) may hold a match.
bool ZOQSearch_PageMayMatch(const uint8_t *entry, const search_query *q, const search_request *r,
                            const ZOQ_Signal *signal);
// Advances searcher s to its next match within bound. On a match: true, with
// *has_match set and the value (its index filled) in *match. Either way
// match->startTsc is where the searcher waits next (its queue key).
// entries and pages are the progress counters; callback NULL picks the
// default matcher of the request.
bool ZOQSearch_Find(scope_node *s, search_request *r, uint64_t bound, uint8_t *has_match, ZOQ_Value *match,
                    uint64_t *entries, uint64_t *pages, search_match_fn callback);
// Positions a fresh level at tsc: forward on the oldest entry whose values
// may start at or after tsc, backward on the newest one whose values may
// start at or before it. At a leaf, a position index (ZOQSearch_NoPosition
// for none) picks among values starting exactly at tsc the one with that
// record index; when none has it, those that come before it in the direction
// are passed over.
constexpr uint64_t ZOQSearch_NoPosition = UINT64_MAX;
// Starts are compared as the lifetime lt (when given) shows them.
void ZOQSearch_FillLevel(search_level *level, ZOQ_Signal *signal, uint64_t tsc, uint64_t position_index,
                         uint8_t backwards, const ZOQ_ValueLifetime *lt = nullptr);
// A BOTH value that no record read ends and that ends where it starts (a
// point value): the newest value of the signal. It ends at the signal's end,
// which is its own record's TSC; when every record opens a value (kinds
// other than Callstack and Stack), that record also ends the value before
// it, so the point value takes ZOQ_IterNoRecord (all ones) as its index to
// keep the two apart. Other values are left as they are.
void ZOQSearch_MarkPointValue(const ZOQ_Signal *signal, ZOQ_Value *v);
// Whether a signal is a function level without records (one a stack dump
// adds): it holds only its root function, which the search reports as the
// value of record index 0.
bool ZOQSearch_RootOnlyLevel(ZOQ_Signal *signal);
// Whether the search reports a value (v as the lifetime rule shows it, raw
// as the records give it): not when it lasts no time on a status or core
// signal, nor when its records are two at one TSC in one leaf of a signal
// whose records all open.
bool ZOQSearch_ReportsValue(const ZOQ_Signal *signal, const ZOQ_Value *v, const ZOQ_Value *raw);
// The record TSC of a value the walk found, as its reference names it: the
// start of a TO value, the TSC of the record that ends a FROM or BOTH value
// (past the end shown when the walk cut it at its item's end), or the end of
// one that no record ends (the signal's end when the walk cut it).
uint64_t ZOQSearch_RecordTsc(ZOQ_Signal *signal, const ZOQ_Value *v);
// The TSC of the record just newer than the searcher's current leaf (the
// end of its newest value); the signal's end TSC when there is none.
uint64_t ZOQSearch_NextRecordTsc(ZOQ_Signal *signal, scope_node *s, int32_t step);
// Releases or frees what a searcher's levels hold and zeroes its walk.
void ZOQSearch_ResetWalk(scope_node *s);
// Frees the query's function list and its items (not the record).
void ZOQSearch_FreeQuery(search_query *q);
// Frees the shared leaf buffer (at shutdown).
void ZOQSearch_FreeBuffers();
// How many values of a leaf a searcher resting in it keeps decoded (the
// leaf's other values are decoded again from the raw page when the walk
// reaches them); returns the previous count. For tests: levels made
// before keep theirs.
uint32_t ZOQSearch_SetWindowValues(uint32_t count);
