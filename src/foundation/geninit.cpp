#include "foundation/geninit.h"

#include <cstdlib>

#include "foundation/genalloc.h"
#include "foundation/genstr.h"

namespace {

struct InitState {
    char *progname = nullptr;
    bool exiting = false;
};
InitState state;

void free_nothing(void *) {}

} // namespace

const char *gen_getprogname() { return state.progname; }

const char *gen_setprogname(const char *name) {
    char *copy = gen_strdup(name);
    gen_free_hook(state.progname);
    state.progname = copy;
    return copy;
}

void gen_exit(int code) {
    if (state.exiting) std::_Exit(code);
    state.exiting = true;
    gen_free_hook = free_nothing;
    std::exit(code);
}
