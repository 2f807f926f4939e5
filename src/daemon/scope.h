// Search scopes: the tree of scope nodes under the static root top_scope.
// Leaves (type 0) are searchers, one per searched signal; inner nodes are
// tasks (1), address spaces (2) and the whole dataset (3, only top_scope).
// A node owns its children (heap nodes, zero-filled at creation). A query is
// owned by the node that made it and shared down to children that inherit it.
#pragma once

#include <cstdint>

#include "daemon/zoq_search.h"
#include "runloop/llist.h"
#include "storage/read/zoq_value.h"

struct dataset;
struct dataset_entry;

enum : uint8_t {
    SCOPE_SIGNAL = 0,
    SCOPE_TASK = 1,
    SCOPE_VAS = 2,
    SCOPE_SET = 3,
};

struct scope_node {
    uint8_t scope_type;
    // Type 0: the ZOQ_Signal; 1: the dataset_entry; 2: the dataset_vas;
    // 3: the dataset (scope.set).
    union {
        void *entity;
        dataset *set;
    } scope;
    uint32_t match_state; // 0 nothing below can match, 1 undecided, 2 may match
    search_query *query;
    uint8_t query_owned;   // query was made by this node (else it is its parent's)

    // Searcher fields (type 0 only).
    ZOQ_Value value;       // the driver's scratch value
    int32_t ordinal;       // rank among all searchers; breaks ties of equal times
    int32_t position;      // the driver's state; negative when exhausted
    uint32_t record_index; // where the signal sits in its entry's records
    uint8_t has_match;     // match is pending (not emitted, not discarded)
    ZOQ_Value match;       // the pending match; its start TSC is the queue key
    dataset_entry *entry;  // the entry of the searcher's task node
    search_walk walk;      // the driver's levels and progress

    llist_node *children;
    llist_node *tail;
    scope_node *parent;
    uint8_t expanded;
};

// The root of every scope; its type is SCOPE_SET once a scope is set.
extern scope_node top_scope;

// Counters kept with the scope: the sum of the raw record counts of all
// searchers' signals, and the ordinal the next searcher gets.
struct scope_state_t {
    uint64_t scope_total_entries;
    int32_t scope_next_ordinal;
};
extern scope_state_t scope_state;

// Adds what node describes under addto: a signal (a heap node, which becomes
// a searcher), or, from a template on the caller's stack, a task or core
// entry, an address space or the whole set. With dedupe, what is already
// there is not added again.
void scope_add(scope_node *node, uint16_t kind_mask, scope_node *addto, uint8_t dedupe);
// Removes the entry, address space or whole set that the template node
// describes; removing what is not there does nothing.
void scope_remove(scope_node *node, scope_node *from);
// Takes a task node's searchers out of the queue and frees them with it.
void scope_unqueue(scope_node *task_node);
// Empties the queue and frees every descendant of node; node stays.
void scope_free(scope_node *node, uint8_t free_queries);
// Clears every queued searcher's search state and frees every query of the tree.
void searchers_reset(scope_node *top);
// Evaluates node and its subtree against the request's pattern: sets each
// node's match_state and query; 2 when node or a descendant may match.
uint32_t scope_evaluate(scope_node *node, uint8_t *may_match, search_query *parent_query);
// Frees the queries of node's subtree, each once (by the node that made it).
void scope_free_query(scope_node *node, search_query *shared);

// A scope change of one command line.
struct scope_change {
    uint32_t kind; // 1 one signal, 2 one address space, 3 the whole dataset, 4 none
    uint64_t signal_id;
    uint64_t vas_id;
    bool remove;
    bool add;
    uint16_t kind_mask;
};
// The scope step of a command line with a loaded dataset.
void scope_apply_change(dataset *set, const scope_change *change);
// Takes down a scope built on a dataset that is gone, as removing the set does.
void scope_take_down_set();
