// The daemon's module state: everything the dispatcher, the command
// interpreter and the main loop keep between commands, in one struct so that
// tests can reset it. Main thread only.
//
// The command queue holds heap copies of input lines (owned, freed after they
// run) and reply markers (the static texts below, recognised by identity and
// never freed). The state owns the export target's texts
// and the style table with its keys; it does not own the dataset's file.
#pragma once

#include <cstdint>

#include "daemon/signal_ref.h"
#include "runloop/hashtab.h"
#include "runloop/llist.h"

struct dataset;
struct ZOQ_Signal;

// Reply markers that a cancel leaves in the command queue.
extern const char REPLY_MARKER_FILTER_DONE[];         // "filter_done\n"
extern const char REPLY_MARKER_CALLBROWSER_DONE[];    // "callbrowser_done\n"
extern const char REPLY_MARKER_PROFILER_DONE[];       // "profiler_done\n"
extern const char REPLY_MARKER_TASKSUMMARIZER_END[];  // "tasksummarizer_end\n"
bool is_reply_marker(const void *entry);

// The five cancel names; deferred cancels point at these texts.
extern const char CANCEL_NAME[];             // "cancel"
extern const char CANCEL_CALLBROWSER_NAME[]; // "cancel_callbrowser"
extern const char CANCEL_LISTVIEWER_NAME[];  // "cancel_listviewer"
extern const char CANCEL_PROFILER_NAME[];    // "cancel_profiler"
extern const char CANCEL_SUMMARIZER_NAME[];  // "cancel_summarizer"

struct deferred_cancel {
    const char *name; // one of the five cancel names
    int32_t remaining;
};

constexpr uint64_t DAEMON_TSC_MAX = 9223372036854775807ull; // 2^63-1

struct daemon_state_t {
    // Main loop.
    bool exit_requested;
    bool input_closed; // standard input has ended

    // Dispatcher.
    llist_node *command_queue;    // char* lines and reply markers
    llist_node *command_queue_tail; // its last node (NULL when empty), kept by the queue functions
    llist_node *deferred_cancels; // deferred_cancel*
    bool paused;
    bool firehose;
    bool dual;

    // The filter request (the filter reads and runs it).
    int32_t filter_count; // 0: no filter running; negative: counting mode
    bool filter_started;
    bool filter_backwards;
    bool filter_inclusive;
    signal_ref filter_start_ref;
    ZOQ_Signal *filter_start_record;
    uint64_t filter_position_tsc;
    uint64_t filter_end_tsc;
    uint64_t filter_pages_total; // progress totals, at least 1 once a scope is set
    uint64_t filter_pages_saved;

    // Search settings.
    dataset *loaded;         // the loaded dataset, NULL when none
    uint64_t range_start_tsc;
    uint64_t range_end_tsc;
    uint64_t scope_signal_id;
    uint64_t scope_vas_id;
    uint64_t revision;
    bool regex;              // (the pattern and its compiled form: searcher_state.request)
    bool exact;
    uint16_t kind_mask;

    // Export target of later filters.
    char *export_path;
    char *export_name;
    bool export_local;

    // Display styles by signal_id (heap keys owned here, values are styles).
    hashtab *style_table;
};

extern daemon_state_t daemon_state;

// Frees what the state owns and sets every field to its start value: search
// range and filter end 2^63-1, empty pattern, no compiled pattern, empty
// queues, no style table.
void daemon_state_reset();

// The style table: creates it empty; empties it (frees its keys, destroys and
// creates it again).
void daemon_style_table_create();
// The command queue's ends: appending keeps the tail, so it takes constant
// time however long the queue grows. Whatever adds at the ends or takes the
// head goes through these; inserting before a queued node needs nothing.
void daemon_queue_append(void *entry);
void daemon_queue_prepend(void *entry);
// The first entry, unlinked; NULL when the queue is empty.
void *daemon_queue_take();

void daemon_style_table_clear();
uint32_t style_key_hash(const void *key);
int style_key_equal(const void *a, const void *b);
