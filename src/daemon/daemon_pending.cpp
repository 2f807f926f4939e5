#include "daemon/daemon_pending.h"

#include "daemon/daemon_state.h"
#include "foundation/genalloc.h"
#include "foundation/genformat.h"
#include "foundation/genvp.h"
#include "foundation/genfile.h"
#include "runloop/daemon_output.h"




// Until exports are built no export target can be opened, so a filter with
// one ends at its start with the failure reply instead of losing matches.
// It says on standard error why.
bool daemon_pending_export_open() {
    daemon_eprintf(true, "varnel_search: exports are not built\n");
    return false;
}
void daemon_pending_export_write(const filter_result * /*result*/, ZOQ_Signal * /*signal*/) {}
void daemon_pending_export_finish() {}

// Until the profiler export is built a "profile" ends with its failure reply
// and says on standard error why; no file is written.
bool profiler_begin(char *path, uint64_t /*start*/, uint64_t /*end*/) {
    gen_free_hook(path);
    daemon_eprintf(true, "varnel_search: the profiler export is not built\n");
    daemon_printf(true, "profiler error\n");
    return false;
}
bool profiler_idle() { return true; }
void profiler_step() {}
void profiler_reset() {}
