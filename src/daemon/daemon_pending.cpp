#include "daemon/daemon_pending.h"

#include "daemon/daemon_state.h"
#include "foundation/genalloc.h"
#include "foundation/genformat.h"
#include "foundation/genvp.h"
#include "foundation/genfile.h"
#include "runloop/daemon_output.h"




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
