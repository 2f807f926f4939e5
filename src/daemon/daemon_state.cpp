/*
 * Holds the daemon's single shared state and the operations on its command queue and style table.
 * Commands enter the queue at either end and leave from the front. Its entries are either heap
 * texts, which the queue owns until they are taken, or static reply markers, which must not be
 * freed. daemon_state_reset has to run before the first use, because it sets the defaults that are
 * not zero.
 */
#include "daemon/daemon_state.h"

#include "daemon/filter_export.h"
#include "daemon/searcher.h"
#include "daemon/zoq_match.h"
#include "foundation/genalloc.h"

// Markers are recognised by address, not by text, so queue these very arrays and not copies of
// them.
const char REPLY_MARKER_FILTER_DONE[] = "filter_done\n";
const char REPLY_MARKER_CALLBROWSER_DONE[] = "callbrowser_done\n";
const char REPLY_MARKER_PROFILER_DONE[] = "profiler_done\n";
const char REPLY_MARKER_TASKSUMMARIZER_END[] = "tasksummarizer_end\n";

const char CANCEL_NAME[] = "cancel";
const char CANCEL_CALLBROWSER_NAME[] = "cancel_callbrowser";
const char CANCEL_LISTVIEWER_NAME[] = "cancel_listviewer";
const char CANCEL_PROFILER_NAME[] = "cancel_profiler";
const char CANCEL_SUMMARIZER_NAME[] = "cancel_summarizer";

daemon_state_t daemon_state;

bool is_reply_marker(const void *entry) {
    return entry == REPLY_MARKER_FILTER_DONE || entry == REPLY_MARKER_CALLBROWSER_DONE ||
           entry == REPLY_MARKER_PROFILER_DONE || entry == REPLY_MARKER_TASKSUMMARIZER_END;
}

namespace {

void free_style_table() {
    hashtab *table = daemon_state.style_table;
    if (table == nullptr)
        return;
    // The table's keys are heap blocks of its own and are freed before the table that lists them.
    for (llist_node *node = hashtab_keys(table); node != nullptr; node = node->next)
        gen_free_hook(node->data);
    hashtab_destroy(table);
    daemon_state.style_table = nullptr;
}

} // namespace

// Releases what the state owns, then starts afresh. A loaded dataset is not destroyed here, its
// pointer is just overwritten, so daemon_shutdown must come first.
void daemon_state_reset() {
    daemon_state_t &d = daemon_state;
    for (llist_node *node = d.command_queue; node != nullptr; node = node->next)
        if (!is_reply_marker(node->data))
            gen_free_hook(node->data);
    llist_free(d.command_queue);
    // Unlike the queue, this list is freed without a marker test, so it may hold heap texts only.
    for (llist_node *node = d.deferred_cancels; node != nullptr; node = node->next)
        gen_free_hook(node->data);
    llist_free(d.deferred_cancels);
    gen_free_hook(d.export_path);
    gen_free_hook(d.export_name);
    filter_export_state_reset();
    free_style_table();

    d = daemon_state_t{};
    d.filter_end_tsc = DAEMON_TSC_MAX;
    d.range_end_tsc = DAEMON_TSC_MAX;
    ZOQSearch_FreePattern(&searcher_state.request);
    // One zero byte on the heap: an empty pattern that can be read as text and freed like any
    // other.
    searcher_state.request.pattern = static_cast<char *>(gen_calloc_hook(1, 1));
}

void daemon_queue_append(void *entry) {
    daemon_state_t &d = daemon_state;
    // A tail left from earlier entries would make the append link to a node that is gone.
    if (d.command_queue == nullptr)
        d.command_queue_tail = nullptr;
    llist_append_tail(&d.command_queue, &d.command_queue_tail, entry);
}

void daemon_queue_prepend(void *entry) {
    daemon_state_t &d = daemon_state;
    d.command_queue = llist_prepend(d.command_queue, entry);
    // An entry that is alone in the queue is also its tail; otherwise the tail stays as it was.
    if (d.command_queue->next == nullptr)
        d.command_queue_tail = d.command_queue;
}

// The caller gets the entry and must test is_reply_marker before freeing it. An empty queue gives
// NULL.
void *daemon_queue_take() {
    daemon_state_t &d = daemon_state;
    if (d.command_queue == nullptr)
        return nullptr;
    void *entry = d.command_queue->data;
    // Compared before the node is removed, while both pointers are still valid.
    if (d.command_queue == d.command_queue_tail)
        d.command_queue_tail = nullptr;
    d.command_queue = llist_remove_node(d.command_queue, d.command_queue);
    return entry;
}

uint32_t style_key_hash(const void *key) {
    const auto *id = static_cast<const signal_id *>(key);
    // A plain sum: a 5, kind 1, b 7 gives 13, and so does a 7, b 5. style_key_equal tells such
    // keys apart.
    return static_cast<uint32_t>(id->a) + id->kind + static_cast<uint32_t>(id->b);
}

int style_key_equal(const void *a, const void *b) {
    return signal_id_equal(static_cast<const signal_id *>(a), static_cast<const signal_id *>(b)) ? 1 : 0;
}

void daemon_style_table_create() {
    free_style_table();
    daemon_state.style_table = hashtab_create(style_key_hash, style_key_equal, 0);
}

// Leaves a new empty table rather than NULL; keys taken from the old one are no longer valid.
void daemon_style_table_clear() {
    daemon_style_table_create();
}
