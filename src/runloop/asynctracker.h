// The operations that have been started and not yet finished (reading and
// writing configuration files): each gets a 64-bit id from 1 up and the
// smallest slot number no other outstanding operation holds, its start and
// end are marked in the event log as phases "Async <slot>", and the
// callbacks registered for it run when it finishes.
//
// The module owns its records (from the item pool) and their texts. Main
// thread only.
#pragma once

#include <cstdint>

// Called with the two 32-bit halves of the finished operation's id, low first.
typedef void (*asynctracker_callback)(uint32_t idLow, uint32_t idHigh);

struct asynctracker_op {
    uint64_t id;
    char *text;
    uint32_t slot;
    uint32_t blocking; // 1 unless started in the background
    struct llist_node *callbacks;
    asynctracker_op *next;
};

uint64_t asynctracker_begin(uint8_t background, const char *text);
uint64_t asynctracker_begin_fmt(uint8_t background, const char *format, ...) __attribute__((format(printf, 2, 3)));
// An id that is not outstanding warns "async op mismatch on finish".
void asynctracker_finish(uint64_t id);
bool asynctracker_is_pending(uint64_t id);
// The outstanding operation's record, NULL when the id is not outstanding.
const asynctracker_op *asynctracker_lookup(uint64_t id);
// Outstanding operations that block; all of them with BlockingCommands on.
int32_t asynctracker_count_blocking();
// Appends a callback; an id that is not outstanding is a non-fatal assertion.
void asynctracker_on_finish(uint64_t id, asynctracker_callback callback);
// Calls every callback in the order they were added, then frees the list.
void asynctracker_run_callbacks(asynctracker_op *op);
// Drops every outstanding operation without running callbacks and starts
// the ids at 1 again (for tests).
void asynctracker_reset();
