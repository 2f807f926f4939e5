#include "daemon/signal_ref.h"

#include "foundation/genformat.h"

namespace {
constexpr uint32_t kKindEvent = 3;
constexpr uint32_t kKindTransfer = 10;
} // namespace

bool signal_id_equal(const signal_id *x, const signal_id *y) {
    if (x->a != y->a || x->b != y->b || x->kind != y->kind)
        return false;
    if (x->kind == kKindEvent || x->kind == kKindTransfer)
        return true;
    return x->depth == y->depth;
}

char *signal_ref_text(const signal_ref *ref) {
    if (ref == nullptr)
        return gen_strdupf("(0,0,0,0,0,0)");
    return gen_strdupf("(%llu,%u,%llu,%u,%llu,%llu)", static_cast<unsigned long long>(ref->id.a), ref->id.kind,
                       static_cast<unsigned long long>(ref->id.b), ref->id.depth,
                       static_cast<unsigned long long>(ref->tsc), static_cast<unsigned long long>(ref->index));
}
