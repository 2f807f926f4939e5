// Stand-ins for the daemon feature that is not built yet: the filter
// exports. The filter calls them where the finished daemon calls the real
// operations; they answer with the feature's failure reply, so that every
// command still ends with its terminal reply. They go away when the feature
// lands.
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
