// Stand-ins for the parts of the daemon and its libraries that are not built
// yet: the trace reader, the dataset, search scopes and searchers, the
// search engine's pattern and name caches, the filter exports and the
// profiler export.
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

// ---- Profiler export ----

bool profiler_begin(char *path, uint64_t start, uint64_t end);
bool profiler_idle();
void profiler_step();
void profiler_reset();
