#include "daemon/zoq_search.h"

#include <initializer_list>

#include "daemon/scope.h"

void ZOQSearch_SetKind(uint16_t *mask, uint8_t kind) {
    if (kind < 16)
        *mask = static_cast<uint16_t>(*mask | (1u << kind));
}
void ZOQSearch_ClearKind(uint16_t *mask, uint8_t kind) {
    if (kind < 16)
        *mask = static_cast<uint16_t>(*mask & ~(1u << kind));
}
bool ZOQSearch_HasKind(uint16_t mask, uint8_t kind, const dataset_entry *) { return kind < 16 && (mask >> kind) & 1u; }
uint8_t ZOQSearch_FirstKind(uint16_t mask) {
    for (uint8_t k : {0, 1, 2, 3, 4, 5, 8, 9})
        if ((mask >> k) & 1u)
            return k;
    return 11;
}
uint32_t ZOQSearch_ComputeMasks(search_query *, search_request *, uint8_t *, dataset *, dataset_vas *,
                                dataset_entry *, scope_node *) {
    return 0;
}
bool ZOQSearch_PageMayMatch(const uint8_t *, const search_query *, const search_request *, const ZOQ_Signal *) {
    return true;
}
// Stand-in until the page-tree walk lands: every searcher is exhausted.
bool ZOQSearch_Find(scope_node *s, search_request *, uint64_t, uint8_t *, ZOQ_Value *, uint64_t *, uint64_t *,
                    search_match_fn) {
    s->position = -1;
    return false;
}
void ZOQSearch_ResetWalk(scope_node *s) { s->walk = search_walk{}; }
void ZOQSearch_FreeQuery(search_query *) {}
void ZOQSearch_FreeBuffers() {}
