// The loader calls of the dynamic-library layer.
#include <cstring>
#include <dlfcn.h>

#include "foundation/genformat.h"
#include "foundation/gendl.h"

namespace {

// Takes the loader's pending text (and clears it) into error.
void take_error(char *error, int size, bool failed) {
    // Called before the buffer test, so the pending text is consumed even when there is nowhere to
    // put it.
    const char *text = dlerror();
    if (!error || size <= 0) return;
    gen_snprintf(error, size, "%s", failed && text ? text : "");
}

} // namespace

void *gen_dl_os_open(const char *filename, char *error, int size) {
    if (!filename) {
        // dlopen(NULL) would hand out the program itself.
        if (error && size > 0) gen_snprintf(error, size, "%s", "No library name given");
        return nullptr;
    }
    dlerror();
    // RTLD_NOW makes unresolved symbols fail here and not at a first call; RTLD_LOCAL keeps the
    // library's symbols from later loaded ones.
    void *module = dlopen(filename, RTLD_NOW | RTLD_LOCAL);
    take_error(error, size, module == nullptr);
    return module;
}

void *gen_dl_os_sym(void *module, const char *name, char *error, int size) {
    if (!module || !name) {
        if (error && size > 0) gen_snprintf(error, size, "%s", "Invalid library handle or symbol name");
        return nullptr;
    }
    // Drops text left by an earlier loader call, so take_error reads this lookup's.
    dlerror();
    // A symbol whose value is NULL counts as a failure without a text; gen_dlerror then says
    // "Unknown dynamic library error: 1".
    void *symbol = dlsym(module, name);
    take_error(error, size, symbol == nullptr);
    return symbol;
}

bool gen_dl_os_close(void *module, char *error, int size) {
    if (!module) {
        if (error && size > 0) gen_snprintf(error, size, "%s", "Invalid library handle");
        return false;
    }
    dlerror();
    bool closed = dlclose(module) == 0;
    take_error(error, size, !closed);
    return closed;
}

const char *gen_dl_os_success_text() { return strerror(0); }
