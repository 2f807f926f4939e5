// The libFuzzer entry of one target, chosen by FUZZ_ENTRY at build time.
#include <cstdlib>

#include "fuzz_entries.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
#ifdef FUZZ_FIXTURE_PATH
    fuzz_set_fixture(FUZZ_FIXTURE_PATH);
#endif
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    return FUZZ_ENTRY(data, size);
}
