// Stand-ins for the parts of the daemon and its libraries that are not built
// yet: the trace reader, the dataset, search scopes and searchers, the
// search engine's pattern and name caches, the filter, the call browser, the
// profiler export and the task summarizer.
//
// The spine calls each of them where the finished daemon calls the real
// operation. Without a trace reader no dataset can ever be loaded, so every
// stand-in answers as its feature does while nothing is loaded or running:
// no file, no dataset, nothing active, nothing to do. Each one goes away when
// its feature lands; the names of the daemon's own operations are the ones
// the finished modules use.
#pragma once

#include <cstdint>

#include "daemon/scope.h"
#include "daemon/dataset.h"
#include "daemon/signal_ref.h"
#include "storage/common/zoq_time.h"

struct dataset;
struct ZOQ_File;
struct ZOQ_Signal;
struct scope_node;

#include "daemon/zoq_match.h"

// ---- Filter exports ----

struct filter_result;
bool daemon_pending_export_open();
void daemon_pending_export_write(const filter_result *result, ZOQ_Signal *signal);
void daemon_pending_export_finish();

// ---- Call browser ----

bool callbrowser_deliver(uint8_t request);
bool callbrowser_should_pause(uint8_t check_full, uint8_t check_finished);
bool callbrowser_break_pending();
bool callbrowser_step();
void callbrowser_free();

struct callstats_request {
    uint64_t a, b;      // the call stack's signal_id {a, 4, b, depth}
    uint32_t depth;
    uint64_t tsc;       // without a function address: the call in progress there
    bool by_address;
    uint64_t address;
    const char *name;   // NULL unless the function is also named
    Time window_low, window_high;
    Time selection_low, selection_high;
};
enum callstats_result { CALLSTATS_STARTED, CALLSTATS_NO_FUNCTION, CALLSTATS_NO_CALLS };
callstats_result callstats_start(dataset *set, const callstats_request *request);
void call_stats_reset();

// ---- Profiler export ----

bool profiler_begin(char *path, uint64_t start, uint64_t end);
bool profiler_idle();
void profiler_step();
void profiler_reset();

// ---- Task summarizer ----

void summarizer_start(uint64_t start, uint64_t end);
bool summarizer_idle();
void summarizer_step();
void summarizer_reset();
