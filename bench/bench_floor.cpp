/*
 * Times a bare walk over the stored pages of the signals of one kind. bench_floor picks the
 * signals and, in each repeat, calls visit on every root; visit goes down depth first in time
 * order and adds what it decodes to the shared result. The reached flag in Walk ends the descent
 * for one signal only. bench_function_signature yields a mask that can be passed to the walk to
 * skip subtrees.
 */
#include "bench_floor.h"

#include <chrono>
#include <cstring>
#include <vector>

#include "storage/read/zoq_meta.h"
#include "storage/read/zoq_pageview.h"
#include "storage/read/zoq_read.h"

namespace {

struct Walk {
    ZOQ_Signal *signal;
    const ZOQ_StreamDescriptor *desc;
    uint64_t up_to_tsc;
    uint64_t signature_mask;
    std::vector<ZOQ_Value> *buffer;
    bench_floor_result *result;
    bool reached = false; // a leaf at or beyond up_to_tsc was read
};

// The TSC of the record a value stands for: its start for values that span
// toward newer records, else its end.
uint64_t record_tsc(const ZOQ_Value &v) {
    return v.spansToNewer ? v.startTsc : v.endTsc;
}

// Visits the page at offset (level counted from the root) and, below it,
// every leaf from the oldest (the highest record index) to the newest.
void visit(Walk &w, uint64_t offset, uint32_t level, uint64_t first_index) {
    // Offset 0 is also what the loop below stores for a child whose signature rules it out, so
    // such a page is not read.
    if (w.reached || offset == 0) return;
    const ZOQ_StreamDescriptor *d = w.desc;
    uint64_t total = d->ref->numEntries;
    if (first_index >= total) return;
    // In a tree of depth 1 the root itself is the leaf.
    if (level + 1 == d->depth) {
        uint32_t n = ZOQ_ReadPageEntries(w.signal, offset, first_index, w.buffer->data(),
                                         static_cast<uint32_t>(w.buffer->size()), 1);
        w.result->leaves++;
        w.result->values += n;
        for (uint32_t i = 0; i < n; i++) {
            const ZOQ_Value &v = (*w.buffer)[i];
            w.result->checksum += v.value ^ v.startTsc;
            // The rest of this leaf is still decoded and counted, since the flag is tested only on
            // entry to the next page.
            if (w.up_to_tsc != UINT64_MAX && !ZOQ_TscLT(record_tsc(v), w.up_to_tsc)) w.reached = true;
        }
        return;
    }
    uint64_t per = d->recordsPerEntry[level];
    // Rounds up for a last, partly filled entry: 1000 records left at 300 per entry give 4. The
    // check above keeps total - first_index above zero.
    uint64_t n = (total - first_index + per - 1) / per;
    if (n > d->entriesPerBranch) n = d->entriesPerBranch;
    // Copy the child offsets, so that only one page is locked at a time.
    std::vector<uint64_t> children(n);
    uint8_t *page = ZOQ_ReadSignalPage(w.signal, offset, 1);
    for (uint64_t e = 0; e < n; e++) {
        const uint8_t *entry = page + e * ZOQ_BranchEntrySize;
        // In a branch entry the child's offset is at byte 8 and its signature at byte 16.
        bool may_match = w.signature_mask == 0 || (ZOQ_GetU64(entry + 16) & w.signature_mask) != 0;
        children[e] = may_match ? ZOQ_GetU64(entry + 8) : 0;
    }
    ZOQ_ReleaseSignalPage(w.signal, page);
    // Counts down to entry 0 without the unsigned index wrapping. The high entries are the oldest,
    // so reached cuts off only newer pages.
    for (uint64_t e = n; e-- > 0;)
        visit(w, children[e], level + 1, first_index + e * per);
}

} // namespace

bench_floor_result bench_floor(ZOQ_File *file, uint8_t kind, uint64_t up_to_tsc, uint64_t signature_mask,
                               int repeats) {
    ZOQ_Signal *signals = nullptr;
    uint32_t count = ZOQ_GetSignals(file, &signals);
    std::vector<ZOQ_Signal *> chosen;
    uint32_t largest_leaf = 1;
    for (uint32_t i = 0; i < count; i++) {
        ZOQ_Signal *s = &signals[i];
        const ZOQ_StreamDescriptor *d = ZOQ_GetRawStreamDescriptor(s);
        // Signals without records are left out here, so visit can rely on a descriptor with
        // entries and a root.
        if (s->type != kind || d->ref == nullptr || d->ref->numEntries == 0 || d->ref->root == 0) continue;
        chosen.push_back(s);
        if (d->entriesPerLeaf > largest_leaf) largest_leaf = d->entriesPerLeaf;
    }
    // A leaf gives at most its records plus one synthetic first value.
    std::vector<ZOQ_Value> buffer(largest_leaf + 1);
    bench_floor_result best;
    best.signals = chosen.size();
    for (int r = 0; r < (repeats < 1 ? 1 : repeats); r++) {
        bench_floor_result result;
        result.signals = chosen.size();
        auto start = std::chrono::steady_clock::now();
        for (ZOQ_Signal *s : chosen) {
            const ZOQ_StreamDescriptor *d = ZOQ_GetRawStreamDescriptor(s);
            Walk w{s, d, up_to_tsc, signature_mask, &buffer, &result};
            visit(w, d->ref->root, 0, 0);
        }
        result.ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        // The first run is taken as it is, because best.ms starts at 0 and no time would be below
        // that. Each repeat starts from a fresh result, so the counts are those of one run.
        if (r == 0 || result.ms < best.ms) best = result;
    }
    return best;
}

// Only the first match gives the mask; later functions with the same prefix count among the
// others.
uint64_t bench_function_signature(ZOQ_File *file, const char *prefix, std::string *name, uint32_t *others) {
    ZOQ_Signal *signals = nullptr;
    uint32_t count = ZOQ_GetSignals(file, &signals);
    std::vector<uint64_t> bits;
    uint64_t mask = 0;
    size_t length = std::strlen(prefix);
    name->clear();
    for (uint32_t i = 0; i < count; i++) {
        ZOQ_Signal *vas = &signals[i];
        if (vas->type != ZOQ_KindAddressSpace) continue;
        uint32_t functions = ZOQ_GetVasExecutableInfo(vas);
        for (uint32_t f = 0; f < functions; f++) {
            ZOQ_Value v;
            std::memset(&v, 0, sizeof v);
            ZOQ_GetFunctionValue(vas, f, &v);
            const char *text = ZOQ_GetString(file, v.callstack.nameId);
            if (name->empty() && text != nullptr && std::strncmp(text, prefix, length) == 0) {
                mask = v.value;
                *name = text;
            } else {
                bits.push_back(v.value);
            }
        }
    }
    *others = 0;
    // Counted at the end, because functions listed before the match were seen while the mask was
    // still unknown. Without a match the mask is 0 and so is the count.
    for (uint64_t b : bits)
        if (b & mask) (*others)++;
    return mask;
}
