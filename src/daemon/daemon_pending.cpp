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
