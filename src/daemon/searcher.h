// Searchers and the searcher queue. Every searched signal is a searcher (a
// scope_node of type 0); the searchers wait in one ring-buffer deque ordered
// by the start TSC of their pending match, so the front is always the next
// candidate. searcher_step advances the front searcher by one match and
// tells when the front holds the nearest match of all.
//
// The queue holds pointers only; the scope tree owns the searchers. The
// queue's array is owned by the search state and never shrinks.
#pragma once

#include <cstdint>

#include "daemon/scope.h"
#include "daemon/signal_ref.h"
#include "daemon/zoq_search.h"
#include "storage/read/zoq_value.h"

struct dataset;
struct dataset_entry;
struct ZOQ_Signal;

// The nearest match found so far.
struct filter_result {
    ZOQ_Value value;
    dataset_entry *entry;
    int32_t level;
};

// The driver a step runs: ZOQSearch_Find unless a test plugs in its own.
typedef bool (*searcher_find_fn)(scope_node *s, search_request *r, uint64_t bound, uint8_t *has_match,
                                 ZOQ_Value *match, uint64_t *entries, uint64_t *pages, search_match_fn callback);

struct searcher_deque {
    scope_node **array;
    uint64_t count;
    uint64_t capacity;
    uint64_t head;
};

struct searcher_state_t {
    searcher_deque deque;
    scope_node *current;
    scope_node *result_searcher; // holds the nearest match so far, or NULL
    int32_t position_ordinal;    // the start position's searcher, -1 when unknown
    uint8_t finished;            // every searcher is exhausted or inactive
    search_request request;
    uint64_t entries_searched;   // progress counters fed by the driver
    uint64_t pages_searched;
    search_match_fn callback;    // NULL: the request's default matcher
    searcher_find_fn find;       // NULL: ZOQSearch_Find
};
extern searcher_state_t searcher_state;

// Frees the queue's array and the request's pattern and zeroes the state
// (position_ordinal -1, compile_status 1, pattern "").
void searcher_state_reset();

uint64_t searchq_count();
scope_node *searchq_at(uint64_t i); // NULL when i >= count
scope_node *searchq_pop_front();    // NULL when empty
void searchq_push_back(scope_node *s);
void searchq_push_front(scope_node *s);
scope_node *searchq_remove_at(uint64_t i);
scope_node *searchq_remove_searcher(scope_node *s); // NULL when absent
// Ordered insertion among the first limit searchers; returns the slot index
// (from the front) s took.
uint64_t searchq_insert_at_sorted(scope_node *s, uint64_t limit);
void searchq_insert_sorted(scope_node *s);
void searchq_reposition(uint64_t i);
void searchq_move_to_back(uint64_t i);
void searchq_reserve(uint64_t n);
void searchq_clear(); // keeps the array

// Active: position not negative and match_state 2.
bool searcher_active(const scope_node *s);
// Inactive after active; equal keys by ordinal; keys by the sign of their
// 64-bit difference, in the request's direction.
int searcher_compare(const scope_node *a, const scope_node *b);
// 1 when result holds the nearest match of all, else 0 (finished tells
// whether the search is over).
uint8_t searcher_step(filter_result *result);
// Takes candidate into *best when it is nearer than *best_tsc (unsigned),
// or equally near with the better ordinal.
uint8_t ZOQSearch_KeepNearest(ZOQ_Value *best, const ZOQ_Value &candidate, uint64_t *best_tsc,
                              const search_request *request, int32_t candidate_ordinal, int32_t best_ordinal);
// The first task, over all address spaces in order, one of whose records is
// signal; NULL when none.
dataset_entry *find_task_by_record(ZOQ_Signal *signal, dataset *set);
