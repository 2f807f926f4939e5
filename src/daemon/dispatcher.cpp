#include "daemon/dispatcher.h"

#include <cstdio>

#include "daemon/daemon_main.h"
#include "daemon/dataset.h"
#include "daemon/profiler.h"
#include "daemon/scope.h"
#include "daemon/signal_ref.h"
#include "daemon/zoq_match.h"
#include "daemon/callbrowser.h"
#include "daemon/summarizer.h"
#include "daemon/filter.h"
#include "daemon/filter_export.h"
#include "daemon/daemon_state.h"
#include "daemon/interpreter.h"
#include "foundation/genalloc.h"
#include "foundation/genstr.h"
#include "runloop/cxx_runloop.h"
#include "runloop/daemon_output.h"

namespace {

bool starts_with(const char *line, const char *prefix) { return gen_strprefix(line, prefix); }
bool line_is(const char *line, const char *text) { return gen_strcaseeq(line, text); }

// The first of these that the line starts with names a deferred cancel.
const char *deferred_cancel_name(const char *line) {
    const char *const names[] = {CANCEL_CALLBROWSER_NAME, CANCEL_LISTVIEWER_NAME, CANCEL_PROFILER_NAME,
                                 CANCEL_SUMMARIZER_NAME, CANCEL_NAME};
    for (const char *name : names)
        if (starts_with(line, name))
            return name;
    return CANCEL_NAME;
}

// What a cancel line turns a queued line into, NULL when it stays.
const char *marker_for(const char *queued, bool any_filter, bool any_profiler, bool any_browser,
                       bool any_summarizer) {
    if (any_filter && (starts_with(queued, "first") || starts_with(queued, "next ") || starts_with(queued, "prev") ||
                       starts_with(queued, "last") || starts_with(queued, "dual")))
        return REPLY_MARKER_FILTER_DONE;
    if (any_profiler && starts_with(queued, "profile"))
        return REPLY_MARKER_PROFILER_DONE;
    if (any_browser && starts_with(queued, "callstats"))
        return REPLY_MARKER_CALLBROWSER_DONE;
    if (any_summarizer && starts_with(queued, "summarize"))
        return REPLY_MARKER_TASKSUMMARIZER_END;
    return nullptr;
}

void cancel_now(const char *line) {
    daemon_state_t &d = daemon_state;
    bool all = line_is(line, CANCEL_NAME);
    bool listviewer = line_is(line, CANCEL_LISTVIEWER_NAME);
    bool browser = line_is(line, CANCEL_CALLBROWSER_NAME);
    bool profiler = line_is(line, CANCEL_PROFILER_NAME);
    bool summarizer = line_is(line, CANCEL_SUMMARIZER_NAME);

    if (all || listviewer)
        d.dual = false;
    // A filter whose request was taken but whose first slice has not run yet
    // counts as running too: it would otherwise escape the cancel and run to
    // its end.
    bool filter_running = d.filter_started || d.filter_count != 0;
    if (filter_running && (all || (d.filter_count > 0 && listviewer) || (d.filter_count < 0 && browser))) {
        // A cancelled export keeps what it found: the CSV file is completed
        // and closed, the trace file published.
        const char *reply = filter_export_finish("filter_done\n");
        searchers_reset(&top_scope);
        daemon_printf(true, "%s", reply);
        fflush(stdout);
        d.filter_started = false;
        d.filter_count = 0;
    }
    if (all || browser)
        callbrowser_end();
    if (!profiler_idle() && (all || profiler))
        profiler_reset();
    if (!summarizer_idle() && (all || summarizer)) {
        daemon_printf(true, "tasksummarizer_end\n");
        summarizer_reset();
    }

    for (llist_node *node = d.command_queue; node != nullptr; node = node->next) {
        if (is_reply_marker(node->data))
            continue;
        auto *queued = static_cast<char *>(node->data);
        const char *marker = marker_for(queued, all || listviewer, all || profiler, all || browser, all || summarizer);
        if (marker == nullptr)
            continue;
        // A dual line would have run two filters: two terminal replies.
        if (marker == REPLY_MARKER_FILTER_DONE && starts_with(queued, "dual"))
            d.command_queue = llist_insert_before(d.command_queue, node, const_cast<char *>(REPLY_MARKER_FILTER_DONE));
        node->data = const_cast<char *>(marker);
        gen_free_hook(queued);
    }
}

void cancellation(const char *line) {
    int count = 0;
    if (sscanf(line, "%*s %d", &count) != 1)
        count = 0;
    if (count >= 1) {
        auto *record = static_cast<deferred_cancel *>(gen_calloc_hook(1, sizeof(deferred_cancel)));
        record->name = deferred_cancel_name(line);
        record->remaining = count;
        daemon_state.deferred_cancels = llist_append(daemon_state.deferred_cancels, record);
        return;
    }
    cancel_now(line);
}

void input_line(const char *line) {
    daemon_state_t &d = daemon_state;
    if (starts_with(line, "exit"))
        daemon_dispatch(0, CXX_EVENT_INPUT, CANCEL_NAME);
    if (starts_with(line, "nextcall") && !callbrowser_deliver(1))
        Cxx_RequestIdle();
    if (line_is(line, "pause"))
        d.paused = true;
    else if (line_is(line, "unpause"))
        d.paused = false;
    else if (starts_with(line, "cancel"))
        cancellation(line);
    else
        daemon_queue_append(gen_strdup(line));
}

bool browse_active() { return !callbrowser_should_pause(0, 0); }

// Whether the browse takes the Idles ahead of the profiler export, the task
// summary and the queue: while fewer than 1000 of its results are stored, or
// while a batch is under way. With 1000 stored its walk pauses and the rest
// runs beside it until "nextcall" takes a batch. After the end of input no
// "nextcall" can come, and a browse waiting for one is ended instead.
bool browse_first() {
    return browse_active() &&
           (!callbrowser_should_pause(1, 0) || callbrowser_break_pending() || daemon_state.input_closed);
}

// A browse that takes the Idles but waits for "nextcall" (its walk is over
// with results stored) holds the queued lines behind it and asks for no
// Idle, so the loop sleeps until the next input line instead of spinning.
bool browse_waits() {
    return browse_first() && !callbrowser_wants_idle() && !daemon_state.input_closed;
}

void idle() {
    daemon_state_t &d = daemon_state;
    if (d.paused)
        return;
    if (d.filter_count != 0) {
        filter_step(!d.filter_started);
    } else if (browse_first()) {
        if (callbrowser_wants_idle()) {
            bool nothing_stored = callbrowser_deliver(d.firehose ? 1 : 0);
            if (nothing_stored && !callbrowser_should_pause(1, 1))
                callbrowser_step();
            else if (callbrowser_break_pending())
                Cxx_RequestIdle();
        } else if (d.input_closed) {
            callbrowser_end();
        }
    } else if (!profiler_idle()) {
        profiler_step();
    } else if (!summarizer_idle()) {
        summarizer_step();
    } else if (d.command_queue != nullptr) {
        void *entry = daemon_queue_take();
        if (is_reply_marker(entry)) {
            daemon_printf(true, "%s", static_cast<const char *>(entry));
        } else {
            daemon_command(static_cast<const char *>(entry));
            gen_free_hook(entry);
        }
    }
    if (!d.paused && (d.filter_count != 0 || (!browse_waits() && (d.command_queue != nullptr || browse_first() ||
                                                                  !summarizer_idle() || !profiler_idle()))))
        Cxx_RequestIdle();
}

} // namespace

void daemon_dispatch(uint64_t /*id*/, uint32_t type, const char *text) {
    switch (type) {
    case CXX_EVENT_INPUT:
        input_line(text ? text : "");
        break;
    case CXX_EVENT_CLOSED:
        daemon_state.input_closed = true;
        daemon_queue_append(gen_strdup("exit"));
        break;
    case CXX_EVENT_IDLE:
        idle();
        break;
    default:
        break;
    }
}

void daemon_count_down_cancels(const char *name_a, const char *name_b) {
    daemon_state_t &d = daemon_state;
    for (llist_node *node = d.deferred_cancels; node != nullptr;) {
        llist_node *next = node->next;
        auto *record = static_cast<deferred_cancel *>(node->data);
        if (record->name == name_a || record->name == name_b) {
            if (--record->remaining <= 0) {
                const char *name = record->name;
                d.deferred_cancels = llist_remove_node(d.deferred_cancels, node);
                gen_free_hook(record);
                daemon_dispatch(0, CXX_EVENT_INPUT, name);
            }
        }
        node = next;
    }
}
