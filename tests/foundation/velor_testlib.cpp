// A loadable library for the event-log tests: it asks for the log's
// registration table with a version the test chooses, and keeps the table.
#include "foundation/velor.h"

namespace {
int version = 2;
const VELOR_RegistrationTable *received = nullptr;
} // namespace

extern "C" {

__attribute__((visibility("default"))) int VELOR_GetSharedLibraryLoggingVersion() { return version; }

__attribute__((visibility("default"))) void VELOR_SharedLibraryRegistrationCallbackV2(const VELOR_RegistrationTable *table) {
    received = table;
}

// Sets the version to answer and forgets the table received so far.
__attribute__((visibility("default"))) void velor_testlib_set(int v) {
    version = v;
    received = nullptr;
}

__attribute__((visibility("default"))) const VELOR_RegistrationTable *velor_testlib_table() { return received; }
}
