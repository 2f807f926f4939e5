#include "daemon/daemon_pending.h"

#include "daemon/daemon_state.h"
#include "foundation/genalloc.h"
#include "foundation/genformat.h"
#include "foundation/genvp.h"
#include "foundation/genfile.h"
#include "runloop/daemon_output.h"




// Until exports are built no export target can be opened, so a filter with
// one ends at its start with the failure reply instead of losing matches.
bool daemon_pending_export_open() { return false; }
void daemon_pending_export_write(const filter_result * /*result*/, ZOQ_Signal * /*signal*/) {}
void daemon_pending_export_finish() {}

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

// Until the summarizer is built, a summary over a loaded file is empty but
// still ends with its terminal reply.
void summarizer_start(uint64_t /*start*/, uint64_t /*end*/) {
    daemon_printf(true, "tasksummarizer_results\n");
    daemon_printf(true, "tasksummarizer_end\n");
}
bool summarizer_idle() { return true; }
void summarizer_step() {}
void summarizer_reset() {}
