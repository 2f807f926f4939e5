// Stand-ins for the two daemon features that are not built yet: the filter
// exports and the profiler export. The filter and the interpreter call them
// where the finished daemon calls the real operations; each answers with its
// feature's failure reply, so that every command still ends with its
// terminal reply. Each goes away when its feature lands.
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
