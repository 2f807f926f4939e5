// The call browser: every call of one function on one thread that overlaps
// a selection range, newest start first, with its duration, the time the
// thread spent running inside it and the part of that spent outside its
// callees, and at the end statistics over all listed calls. "callstats"
// starts a browse (callstats_start), the dispatcher runs it in slices
// (callbrowser_step) and hands out stored results in batches
// (callbrowser_deliver). One browse at a time; its static state owns the
// level iterators and every open or stored result.
#pragma once

#include <cstdint>

#include "storage/common/zoq_time.h"

struct dataset;
struct dataset_entry;
struct scope_node;
struct search_query;
struct search_request;
struct ZOQ_Signal;
struct ZOQ_Value;

// A "callstats" command as the interpreter read it.
struct callstats_request {
    uint64_t a, b; // the call stack's signal_id {a, 4, b, depth}
    uint32_t depth;
    uint64_t tsc;  // without a function address: the call in progress there
    bool by_address;
    uint64_t address;
    const char *name; // NULL unless the function is also named
    Time window_low, window_high;
    Time selection_low, selection_high;
};
enum callstats_result { CALLSTATS_STARTED, CALLSTATS_NO_FUNCTION, CALLSTATS_NO_CALLS };

// Finds the thread and the function and starts the browse; NO_FUNCTION when
// no function (or no call at the TSC) is found, NO_CALLS when the thread is
// unknown or the selection misses it.
callstats_result callstats_start(dataset *set, const callstats_request *request);
// The statistics of no call.
void call_stats_reset();

void callbrowser_begin(dataset_entry *entry, Time selection_low, Time selection_high, uint32_t function,
                       uint64_t name_signature, uint64_t name_ref, Time window_low, Time window_high);
// One slice of the walk; true when the walk is over.
bool callbrowser_step();
// Prints at most one batch of stored results; true when nothing is stored.
bool callbrowser_deliver(uint8_t request);
bool callbrowser_break_pending();
// True when check_full and 1000 or more results are stored, or no browse is
// active, or check_finished and the walk is over.
bool callbrowser_should_pause(uint8_t check_full, uint8_t check_finished);
// Whether an Idle has work for the browse: a walk to go on, a batch under
// way, or the final reply of a finished walk whose results were all
// delivered. An active browse that wants none waits for "nextcall": its
// walk paused behind 1000 stored results, or over with results stored.
bool callbrowser_wants_idle();
void callbrowser_free();
// Returns the module to its state at start-up: no browse, no statistics and
// the percentage kept across browses back at 0, for a process that runs
// several sessions one after another.
void callbrowser_state_reset();
// Ends an active browse as a cancel does: the bare "callbrowser_done" line,
// then callbrowser_free. Nothing without a browse.
void callbrowser_end();

// The match callback of the filter's browsing mode: a call of the browsed
// function on a call-stack level.
bool callbrowser_match(ZOQ_Value *v, search_query *q, search_request *r, scope_node *holder, ZOQ_Signal *signal,
                       int32_t style);
bool callbrowser_is_target_call(const ZOQ_Value *v);
