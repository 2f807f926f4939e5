// The filter: one run of the search that "first", "next", "prev", "last" and
// the halves of "dual" set up. The dispatcher calls filter_step on every Idle
// while the filter's count is not 0; the first call starts the filter (export
// target, range, scope evaluation, searcher limits), every call reports the
// progress when it changed, runs at most 101 searcher steps and emits at most
// one match. Each filter ends with exactly one terminal reply.
//
// The filter's request lives in daemon_state (count, direction, inclusive,
// start reference and record, position TSC, range) and in
// searcher_state.request; its own state (the nearest match, the last
// percent) is module state here.
#pragma once

#include <cstdint>

#include "daemon/searcher.h"

struct filter_state_t {
    filter_result result;
    uint8_t may_match;    // shared by every node of a scope evaluation
    uint64_t last_percent;
};
extern filter_state_t filter_state;

constexpr int32_t FILTER_STEPS_PER_SLICE = 101;

void filter_step(bool starting);
// Zeroes the module state.
void filter_state_reset();

struct dataset_entry;
// The entry's name quoted for a reply or a CSV row: "name", or "name@space"
// when the dataset has more than one address space. Owned by the caller.
char *filter_quoted_name(const dataset_entry *entry);
