#include "daemon/daemon_pending.h"

#include "foundation/genalloc.h"
#include "foundation/genformat.h"
#include "foundation/genvp.h"
#include "foundation/genfile.h"

// A scope tree needs the dataset; until then the root holds nothing.
struct scope_node {
    uint8_t scope_type;
};
scope_node top_scope;

ZOQ_File *daemon_pending_load_file(const char * /*path*/) { return nullptr; }
void daemon_pending_free_file(ZOQ_File * /*file*/) {}
void daemon_pending_time_axis_init() {}
int32_t daemon_pending_compile_pattern(const char * /*pattern*/) { return -1; }
void daemon_pending_free_pattern() {}

dataset *dataset_create(ZOQ_File * /*file*/, uint64_t /*revision*/, const char * /*path*/) { return nullptr; }
void dataset_destroy(dataset * /*set*/) {}
ZOQ_File *dataset_file(const dataset * /*set*/) { return nullptr; }
const char *dataset_path(const dataset * /*set*/) { return nullptr; }
uint64_t dataset_first_tsc(const dataset * /*set*/) { return 0; }
uint64_t dataset_last_tsc(const dataset * /*set*/) { return 0; }
ZOQ_Signal *dataset_lookup_record(dataset * /*set*/, signal_id /*id*/) { return nullptr; }
uint64_t dataset_time_to_tsc(const dataset * /*set*/, Time /*t*/) { return 0; }
void dataset_set_style(dataset * /*set*/, signal_id /*id*/, int32_t /*style*/) {}
bool signal_ref_parse(dataset * /*set*/, signal_ref * /*out*/, const char * /*text*/, const char ** /*end*/) {
    return false;
}

void scope_apply_change(dataset * /*set*/, const scope_change * /*change*/) {}
void scope_take_down_set() {}
void scope_free(scope_node * /*node*/, uint8_t /*free_queries*/) {}
void searchers_reset(scope_node * /*top*/) {}

void ZOQSearch_SetKind(uint16_t *mask, uint8_t kind) {
    if (kind < 16)
        *mask = static_cast<uint16_t>(*mask | (1u << kind));
}
void ZOQSearch_FreeValueText() {}
void ZOQSearch_FreeNameIndex() {}

void filter_step(bool /*starting*/) {}

// No browse is ever active: a delivery has nothing stored (true), and the
// browser always asks to pause.
bool callbrowser_deliver(uint8_t /*request*/) { return true; }
bool callbrowser_should_pause(uint8_t /*check_full*/, uint8_t /*check_finished*/) { return true; }
bool callbrowser_break_pending() { return false; }
bool callbrowser_step() { return true; }
void callbrowser_free() {}
callstats_result callstats_start(dataset * /*set*/, const callstats_request * /*request*/) {
    return CALLSTATS_NO_CALLS;
}
void call_stats_reset() {}

bool profiler_begin(char *path, uint64_t /*start*/, uint64_t /*end*/) {
    gen_free_hook(path);
    return false;
}
bool profiler_idle() { return true; }
void profiler_step() {}
void profiler_reset() {}

void summarizer_start(uint64_t /*start*/, uint64_t /*end*/) {}
bool summarizer_idle() { return true; }
void summarizer_step() {}
void summarizer_reset() {}
