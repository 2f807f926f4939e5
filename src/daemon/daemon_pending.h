// Stand-ins for the daemon feature that is not built yet: the profiler
// export. The interpreter calls it where the finished daemon calls the real
// operations; it answers with the feature's failure reply, so that every
// command still ends with its terminal reply. It goes away when its feature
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

// ---- Profiler export ----

bool profiler_begin(char *path, uint64_t start, uint64_t end);
bool profiler_idle();
void profiler_step();
void profiler_reset();
