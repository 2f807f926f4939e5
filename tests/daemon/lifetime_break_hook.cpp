// Built only into varnel_search_lifetime_breaks, the daemon that the lifetime
// property test runs to show that its checker catches a broken lifetime rule
// (never into varnel_search): it sets ZOQ_LifetimeBreaks from the
// environment before main runs.
//
//   VARNEL_LIFETIME_BREAK  "begin-clamp": a value open across its item's
//                          begin keeps its start; "past-end": values past
//                          the item's end are kept, uncut; "neighbour-index":
//                          a value the rule cuts takes the index of the next
//                          older record
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "storage/read/zoq_lifetime.h"

namespace {

const bool g_installed = [] {
    const char *name = std::getenv("VARNEL_LIFETIME_BREAK");
    if (name == nullptr || *name == '\0')
        return false;
    static const struct {
        const char *name;
        uint32_t bit;
    } kBreaks[] = {{"begin-clamp", ZOQ_LifetimeBreakBeginClamp},
                   {"past-end", ZOQ_LifetimeBreakPastEnd},
                   {"neighbour-index", ZOQ_LifetimeBreakNeighbourIndex}};
    for (const auto &b : kBreaks)
        if (std::strcmp(name, b.name) == 0) {
            ZOQ_LifetimeBreaks = b.bit;
            return true;
        }
    std::fprintf(stderr, "lifetime_break_hook: no break named %s\n", name);
    std::exit(124);
}();

} // namespace
