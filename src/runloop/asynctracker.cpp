/*
 * Keeps the outstanding operations in one linked list, newest first, and finds them by walking it.
 * Beginning one gives it the next id and a free slot, copies its text and logs a phase; finishing
 * unlinks it, logs a phase with no text, runs its callbacks and returns the record to the pool.
 * The list, the id counter and the two name buffers are shared without a lock, so calls must stay
 * on one thread.
 */
#include "runloop/asynctracker.h"

#include <cstdarg>

#include "foundation/genalloc.h"
#include "foundation/genformat.h"
#include "foundation/genout.h"
#include "foundation/genstr.h"
#include "foundation/velor.h"
#include "runloop/daemon_output.h"
#include "runloop/llist.h"
#include "runloop/pool.h"
#include "runloop/xswitch.h"

namespace {

struct asynctracker_state {
    asynctracker_op *ops = nullptr; // newest first
    uint64_t next_id = 1;
    char begin_name[32] = {};
    char finish_name[32] = {};
};

asynctracker_state tracker;

asynctracker_op *find(uint64_t id) {
    for (asynctracker_op *op = tracker.ops; op != nullptr; op = op->next)
        if (op->id == id)
            return op;
    return nullptr;
}

bool slot_taken(uint32_t slot) {
    for (asynctracker_op *op = tracker.ops; op != nullptr; op = op->next)
        if (op->slot == slot)
            return true;
    return false;
}

void free_op(asynctracker_op *op) {
    gen_free_hook(op->text);
    llist_free(op->callbacks);
    pool_free(op, sizeof *op);
}

} // namespace

uint64_t asynctracker_begin(uint8_t background, const char *text) {
    auto *op = static_cast<asynctracker_op *>(pool_alloc(sizeof(asynctracker_op)));
    op->id = tracker.next_id++;
    // Takes the lowest free number, so slots are reused: with 0 and 2 held the loop stops at 1.
    // The new record is linked only further down, because its own slot is not set yet.
    uint32_t slot = 0;
    while (slot_taken(slot))
        slot++;
    op->slot = slot;
    op->blocking = background ? 0 : 1;
    op->text = gen_strdup(text);
    op->next = tracker.ops;
    tracker.ops = op;
    gen_snprintf(tracker.begin_name, sizeof tracker.begin_name, "Async %d", static_cast<int>(slot));
    VELOR_LogPhase(tracker.begin_name, op->text);
    return op->id;
}

uint64_t asynctracker_begin_fmt(uint8_t background, const char *format, ...) {
    va_list args;
    va_start(args, format);
    char *text = gen_vstrdupf(format, args);
    va_end(args);
    uint64_t id = asynctracker_begin(background, text);
    // asynctracker_begin made its own copy of the text.
    gen_free_hook(text);
    return id;
}

void asynctracker_finish(uint64_t id) {
    // link points at the pointer that leads to the record, so the first one is unlinked like the
    // others.
    asynctracker_op **link = &tracker.ops;
    while (*link != nullptr && (*link)->id != id)
        link = &(*link)->next;
    asynctracker_op *op = *link;
    if (op == nullptr) {
        gen_warning("async op mismatch on finish\n");
        return;
    }
    *link = op->next;
    gen_free_hook(op->text);
    op->text = nullptr;
    gen_snprintf(tracker.finish_name, sizeof tracker.finish_name, "Async %d", static_cast<int>(op->slot));
    VELOR_LogPhase(tracker.finish_name, nullptr);
    // The record is off the list by now: a callback sees its id as no longer pending and may begin
    // an operation that gets the same slot. The record's memory must last until the callbacks have
    // run.
    asynctracker_run_callbacks(op);
    pool_free(op, sizeof *op);
}

bool asynctracker_is_pending(uint64_t id) { return find(id) != nullptr; }

const asynctracker_op *asynctracker_lookup(uint64_t id) { return find(id); }

int32_t asynctracker_count_blocking() {
    bool all = xswitch_values[XSW_BlockingCommands] != 0;
    int32_t n = 0;
    for (asynctracker_op *op = tracker.ops; op != nullptr; op = op->next)
        if (all || op->blocking)
            n++;
    return n;
}

void asynctracker_on_finish(uint64_t id, asynctracker_callback callback) {
    asynctracker_op *op = find(id);
    if (op == nullptr) {
        search_assert_fail(false, "0", __FILE__, __LINE__);
        return;
    }
    op->callbacks = llist_append(op->callbacks, reinterpret_cast<void *>(callback));
}

void asynctracker_run_callbacks(asynctracker_op *op) {
    auto low = static_cast<uint32_t>(op->id);
    auto high = static_cast<uint32_t>(op->id >> 32);
    // A callback may register further work; the list is taken first.
    llist_node *callbacks = op->callbacks;
    op->callbacks = nullptr;
    for (llist_node *n = callbacks; n != nullptr; n = n->next)
        reinterpret_cast<asynctracker_callback>(n->data)(low, high);
    llist_free(callbacks);
}

void asynctracker_reset() {
    while (tracker.ops != nullptr) {
        asynctracker_op *op = tracker.ops;
        // free_op gives the record back, so next is read first.
        tracker.ops = op->next;
        free_op(op);
    }
    // An id kept from before the reset can match a newer operation.
    tracker.next_id = 1;
}
