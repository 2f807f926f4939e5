/*
 * Wraps the system's loader calls so that the outcome of the last one can be read later as text.
 * The platform layer writes a failure's text into one shared state, keep() records whether the
 * call failed, and gen_dlerror turns both into a message and resets them.
 */
#include "foundation/gendl.h"

#include <cstdint>
#include <cstring>

#include "foundation/genformat.h"
#include "foundation/genout.h"
#include "foundation/velor.h"

namespace {

constexpr int kTextSize = 100;

struct DlState {
    uint32_t error = 0;          // 0 after a success or once read
    char kept[kTextSize] = {};   // the system's text of the kept error
    char text[kTextSize] = {};   // what gen_dlerror returned last
};
DlState state;

// Clearing the text on success keeps an old failure from showing after a later call that worked.
void keep(bool failed) {
    state.error = failed ? 1 : 0;
    if (!failed) state.kept[0] = 0;
}

} // namespace

void *gen_dlopen(const char *filename, int) {
    void *module = gen_dl_os_open(filename, state.kept, kTextSize);
    keep(module == nullptr);
    if (module) VELOR_RegisterSharedLibrary(module);
    return module;
}

void *gen_dlsym(void *module, const char *name) {
    void *symbol = gen_dl_os_sym(module, name, state.kept, kTextSize);
    keep(symbol == nullptr);
    return symbol;
}

void *gen_dlsym_checked(void *module, const char *name) {
    void *symbol = gen_dlsym(module, name);
    if (!symbol) gen_error("Could not resolve \"%s\"", name ? name : "(null)");
    return symbol;
}

bool gen_dlclose(void *module) {
    bool closed = gen_dl_os_close(module, state.kept, kTextSize);
    keep(!closed);
    return closed;
}

const char *gen_dlerror() {
    if (state.error == 0)
        gen_snprintf(state.text, sizeof state.text, "%s", gen_dl_os_success_text());
    else if (state.kept[0])
        gen_snprintf(state.text, sizeof state.text, "%s", state.kept);
    else
        gen_snprintf(state.text, sizeof state.text, "Unknown dynamic library error: %d", static_cast<int>(state.error));
    // Reset after the copy into text. Asking again without a new failure gives the success text.
    state.error = 0;
    state.kept[0] = 0;
    return state.text;
}
