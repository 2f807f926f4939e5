#include "daemon/zoq_search.h"

#include <cstring>
#include <initializer_list>
#include <vector>

#include "daemon/daemon_state.h"
#include "daemon/dataset.h"
#include "daemon/scope.h"
#include "daemon/zoq_match.h"
#include "foundation/genalloc.h"
#include "foundation/genstr.h"
#include "runloop/daemon_output.h"
#include "storage/read/zoq_page_cache.h"
#include "runloop/hashtab.h"
#include "storage/format/zoq_records.h"
#include "storage/read/zoq_bounds.h"
#include "storage/read/zoq_iter.h"
#include "storage/read/zoq_pageview.h"
#include "storage/read/zoq_query.h"
#include "storage/read/zoq_read.h"

namespace {

// Leaves are read into the shared leaf buffer. A walk that returns with a leaf
// open keeps that buffer (its level owns it from then on) and the next read
// takes another one from a pool of spare buffers, so that a searcher resting
// in a leaf costs no copy; a level that lets its leaf go gives the buffer back
// as it is: a leaf read writes every value it gives whole, and nothing reads a
// buffer past the values of its leaf. All buffers have the capacity of the
// largest leaf of any signal walked: when a larger one comes, the smaller ones
// are freed as they come back. So at most one buffer more than there are
// searchers resting in a leaf exists, whatever the trace's size.
struct shared_leaf {
    ZOQ_Value *values; // the buffer the next leaf is read into (NULL: take one)
    uint32_t capacity;
    std::vector<ZOQ_Value *> spare; // buffers of that capacity
    // The marks of the leaf the buffer holds, set as it was decoded (valid
    // only while marked is set: a leaf read without a page fault).
    std::vector<ZOQ_LeafMark> marks;
    uint32_t mark_count;
    uint8_t marked;
    // The payloads the read left in the page (one entry per value of the
    // buffer): a value gets its payload when the walk looks at it or keeps it
    // in its window, so that the values a searcher never looks at before it
    // rests cost no payload decoding. Held only within the walk that read the
    // leaf.
    std::vector<ZOQ_PayloadRef> payloads;
    ZOQ_DeferredPayloads deferred;
};
shared_leaf g_leaf;

// Value i of the shared leaf buffer, with its payload.
ZOQ_Value *settled(ZOQ_Signal *sig, uint32_t i) {
    ZOQ_SettleDeferred(sig, &g_leaf.deferred, &g_leaf.values[i], i);
    return &g_leaf.values[i];
}

// Gives the count values of the shared leaf buffer from first on their
// payloads and lets the page the payloads come from go.
void settle_and_release(ZOQ_Signal *sig, uint32_t first, uint32_t count) {
    for (uint32_t k = 0; k < count; k++)
        settled(sig, first + k);
    ZOQ_ReleaseDeferred(&g_leaf.deferred);
}

// A searcher that returns resting in a leaf does not keep the leaf's values:
// it keeps a window of window_values of them around its position and the
// marks from which the leaf's decoding can go on, and decodes the next window
// from the raw page (through the page cache) when its walk leaves this one.
// So a resting searcher holds some tens of kilobytes, not the whole decoded
// leaf (176 bytes a record), and the values it meets are those of the whole
// leaf decoded at once. Window k holds the values k * every up to
// (k + 1) * every - 1; it is decoded from the start of the leaf (k = 0) or
// from mark k - 1, which carries value k * every - 1. Fewer values a window
// would not make the walks faster, but would have searchers over many signals
// ask the cache for their leaves more often and read again the pages that the
// others pushed out of it.
uint32_t g_window_values = 512;

} // namespace

struct search_window {
    ZOQ_Value *values; // capacity values
    uint32_t capacity; // every + 2
    uint32_t every;    // values of a window
    uint32_t first;    // leaf index of values[slot]
    uint32_t slot;     // where the window's values begin in values
    uint32_t held;     // values of the window held from slot on
    uint64_t offset;   // the leaf page
    std::vector<ZOQ_LeafMark> marks;
};

namespace {

std::vector<search_window *> g_spare_windows;

search_window *take_window(uint32_t every) {
    while (!g_spare_windows.empty()) {
        search_window *w = g_spare_windows.back();
        g_spare_windows.pop_back();
        if (w->every == every) return w;
        gen_free_hook(w->values);
        delete w;
    }
    auto *w = new search_window{};
    w->every = every;
    w->capacity = every + 2;
    w->values = static_cast<ZOQ_Value *>(gen_calloc_hook(w->capacity, sizeof(ZOQ_Value)));
    return w;
}

void give_back_window(search_window *w) {
    w->marks.clear();
    g_spare_windows.push_back(w);
}

// Makes the shared leaf buffer present; false when it cannot be had.
bool take_leaf_buffer() {
    if (g_leaf.values != nullptr) return true;
    if (!g_leaf.spare.empty()) {
        g_leaf.values = g_leaf.spare.back();
        g_leaf.spare.pop_back();
        return true;
    }
    g_leaf.values = static_cast<ZOQ_Value *>(gen_calloc_hook(g_leaf.capacity, sizeof(ZOQ_Value)));
    return g_leaf.values != nullptr;
}

// A leaf buffer that a level let go.
void give_back_leaf_buffer(ZOQ_Value *values, uint32_t capacity) {
    if (capacity != g_leaf.capacity) {
        gen_free_hook(values);
        return;
    }
    if (g_leaf.values == nullptr)
        g_leaf.values = values;
    else
        g_leaf.spare.push_back(values);
}

// Room for every value one leaf can give (one per record, plus the synthetic
// root of a call stack) and one more, so a read never fills the buffer.
bool ensure_leaf_capacity(const ZOQ_StreamDescriptor *d) {
    uint64_t need = static_cast<uint64_t>(d->entriesPerLeaf) + 2;
    if (need > UINT32_MAX / sizeof(ZOQ_Value)) return false;
    if (need > g_leaf.capacity) {
        gen_free_hook(g_leaf.values);
        g_leaf.values = nullptr;
        for (ZOQ_Value *v : g_leaf.spare)
            gen_free_hook(v);
        g_leaf.spare.clear();
        g_leaf.capacity = static_cast<uint32_t>(need);
    }
    return take_leaf_buffer();
}

void assert_that(bool ok, const char *expression, int line) {
    if (!ok) search_assert_fail(true, expression, __FILE__, line);
}

uint64_t entry_key(const search_level *b, int32_t i) {
    return ZOQ_GetU64(static_cast<const uint8_t *>(b->data) + static_cast<uint64_t>(i) * ZOQ_BranchEntrySize);
}
uint64_t entry_child(const search_level *b, int32_t i) {
    return ZOQ_GetU64(static_cast<const uint8_t *>(b->data) + static_cast<uint64_t>(i) * ZOQ_BranchEntrySize +
                      8);
}
const uint8_t *entry_at(const search_level *b, int32_t i) {
    return static_cast<const uint8_t *>(b->data) + static_cast<uint64_t>(i) * ZOQ_BranchEntrySize;
}
ZOQ_Value *values_of(const search_level *b) {
    return static_cast<ZOQ_Value *>(b->data);
}

bool usable_tree(const ZOQ_StreamDescriptor *d) {
    return d != nullptr && d->ref != nullptr && d->depth >= 1 && d->depth <= ZOQ_MaxTreeDepth &&
           d->entriesPerLeaf != 0 && d->entriesPerBranch != 0;
}

// Records under one entry of a page at tree level (0 leaf).
uint64_t records_per_entry(const ZOQ_StreamDescriptor *d, uint32_t level) {
    if (level == 0 || level >= d->depth) return 1;
    uint64_t per = d->recordsPerEntry[d->depth - 1 - level];
    return per == 0 ? 1 : per;
}

// Entries of the branch page at level whose first record is first, by the
// tree's geometry (never more than a branch page holds).
int32_t branch_count(const ZOQ_Signal *sig, const ZOQ_StreamDescriptor *d, uint32_t level, uint64_t first) {
    uint64_t records = d->ref->numEntries;
    if (first >= records) return 0;
    uint64_t per = records_per_entry(d, level);
    uint64_t n = (records - first) / per + ((records - first) % per != 0);
    uint64_t room = sig->file->metadata.branchPageSize / ZOQ_BranchEntrySize;
    if (n > d->entriesPerBranch) n = d->entriesPerBranch;
    if (n > room) n = room;
    return static_cast<int32_t>(n);
}

// Gives up what a level holds: a locked page goes back to the cache, the
// shared leaf buffer stays where it is, a leaf buffer the level kept goes
// back to the pool, an owned copy is freed.
void release_level(search_level *b, ZOQ_Signal *sig) {
    if (b->window != nullptr) {
        give_back_window(b->window);
    } else if (b->data != nullptr) {
        if (b->locked && b->level == 0) {
            // The shared leaf buffer: the next leaf read writes over it.
            if (b->data == g_leaf.values) ZOQ_ReleaseDeferred(&g_leaf.deferred);
        } else if (b->level == 0 && b->leaf_capacity != 0) {
            give_back_leaf_buffer(static_cast<ZOQ_Value *>(b->data), b->leaf_capacity);
        } else if (b->locked) {
            if (sig != nullptr) ZOQ_ReleaseSignalPage(sig, static_cast<const uint8_t *>(b->data));
        } else {
            gen_free_hook(b->data);
        }
    }
    *b = search_level{};
}

// Turns a locked page into an owned copy; a level in the shared leaf buffer
// keeps the buffer, and the next leaf read takes a spare one.
void own_level(search_level *b, ZOQ_Signal *sig) {
    if (!b->locked || b->data == nullptr) {
        b->locked = 0;
        return;
    }
    if (b->level == 0 && b->data == g_leaf.values && g_leaf.marked && b->count >= 0) {
        // The window around the position, and the marks; the shared buffer
        // stays for the next leaf read.
        uint32_t count = static_cast<uint32_t>(b->count);
        search_window *w = take_window(g_window_values);
        uint32_t at = b->index < 0 ? 0 : static_cast<uint32_t>(b->index);
        if (at >= count) at = count == 0 ? 0 : count - 1;
        w->first = at / w->every * w->every;
        w->slot = 0;
        w->held = count - w->first < w->every ? count - w->first : w->every;
        w->offset = b->leaf_offset;
        settle_and_release(sig, w->first, w->held);
        if (w->held != 0) std::memcpy(w->values, g_leaf.values + w->first, w->held * sizeof(ZOQ_Value));
        w->marks.assign(g_leaf.marks.begin(), g_leaf.marks.begin() + g_leaf.mark_count);
        g_leaf.marked = 0;
        b->window = w;
        b->data = w->values;
        b->locked = 0;
        return;
    }
    if (b->level == 0 && b->data == g_leaf.values) {
        b->leaf_capacity = g_leaf.capacity;
        g_leaf.values = nullptr;
        g_leaf.marked = 0;
        b->locked = 0;
        return;
    }
    size_t bytes = b->level == 0 ? static_cast<size_t>(b->count) * sizeof(ZOQ_Value)
                                 : static_cast<size_t>(b->count) * ZOQ_BranchEntrySize;
    void *copy = gen_calloc_hook(1, bytes != 0 ? bytes : 1);
    if (bytes != 0) std::memcpy(copy, b->data, bytes);
    if (b->level != 0) ZOQ_ReleaseSignalPage(sig, static_cast<const uint8_t *>(b->data));
    b->data = copy;
    b->locked = 0;
}

// The TSC of raw record index and whether it opens a value; false when the
// index lies outside the tree.
bool record_at(ZOQ_Signal *sig, uint64_t index, uint64_t *tsc, bool *opens) {
    const ZOQ_StreamDescriptor *d = ZOQ_GetRawStreamDescriptor(sig);
    if (index >= d->ref->numEntries) return false;
    ZOQ_PageIterator it;
    std::memset(&it, 0, sizeof it);
    if (!ZOQ_PageIterInitAtIndex(&it, sig->file->pageCache, d, index)) return false;
    const uint8_t *rec = ZOQ_PageIterCurrent(&it);
    *tsc = ZOQ_GetU64(rec);
    *opens = ZOQ_RecordOpens(sig, rec + 8);
    ZOQ_PageIterDestroy(&it);
    return true;
}

bool trans_both(const ZOQ_Signal *sig) {
    return (sig->item->record.flags & ZOQ_ItemTransBoth) != 0;
}

// Whether every record of a BOTH signal opens a value (every kind but
// Callstack and Stack): a record then ends the value before it as well.
bool both_records_open(const ZOQ_Signal *sig) {
    return trans_both(sig) && sig->type != ZOQ_KindCallstack && sig->type != ZOQ_KindStack;
}

enum class scan_result { descend, found, park, end_level };

// One call of the driver.
struct walk {
    scope_node *s;
    search_request *r;
    search_query *q;
    ZOQ_Signal *sig;
    const ZOQ_StreamDescriptor *desc;
    uint64_t records;
    uint64_t bound;
    uint64_t position_index;
    bool back;
    int32_t d;
    int32_t style = 0;
    // The lifetime of the signal's values (for a call level its task's and
    // its callers' levels' as well: dataset_call_lifetime).
    ZOQ_ValueLifetime lt{};
    uint64_t *entries;
    uint64_t *pages;
    search_match_fn callback;
    // The searcher's match: each value looked at is taken into it, so that
    // the one found needs no copy. Only its start counts while the searcher
    // holds no match (its queue key, written when the walk returns).
    ZOQ_Value *found;
    uint64_t park_tsc = 0;

    bool beyond(uint64_t x) const { return back ? x < bound : x > bound; }
    // x held within [lower, upper] of level b (upper wins when they cross).
    static uint64_t within(uint64_t x, const search_level *b) {
        if (x < b->lower) x = b->lower;
        return x > b->upper ? b->upper : x;
    }
    uint64_t start_tsc() const { return back ? r->range_high : r->range_low; }
    uint32_t dir() const { return back ? 1 : 0; }

    // Whether entry i of a branch level has a child page under it.
    bool entry_used(const search_level *b, int32_t i) const {
        if (i < 0 || i >= b->count) return false;
        uint64_t first = b->record_base -
                         static_cast<uint64_t>(b->index) * records_per_entry(desc, b->level) +
                         static_cast<uint64_t>(i) * records_per_entry(desc, b->level);
        uint64_t child = entry_child(b, i);
        if (child != 0 && child >= sig->file->fileSize && first < records)
            ZOQ_PageCacheReportOutside(ZOQ_GetPageCache(sig->file), child); // a corrupt file: skipped
        return child != 0 && child < sig->file->fileSize && first < records;
    }

    void count_pages(uint64_t n) {
        search_walk &w = s->walk;
        uint32_t k = dir();
        uint64_t room = w.pages_limit[k] > w.pages_done[k] ? w.pages_limit[k] - w.pages_done[k] : 0;
        if (n > room) n = room;
        *pages += n;
        w.pages_done[k] += n;
    }

    // Reads the page of a fresh level whose first record is first.
    void read_page(search_level *c, uint64_t offset, uint64_t first) {
        search_walk &w = s->walk;
        if (c->level == 0) {
            if (!take_leaf_buffer()) {
                c->data = nullptr;
                c->count = 0;
                c->locked = 0;
                c->index = -1;
                return;
            }
            // Marks every window's worth of values, so that a searcher
            // resting here can keep just a window (see own_level). A leaf
            // whose read counted a page fault is kept whole: decoding it
            // again would count the fault again.
            uint32_t mark_room = g_leaf.capacity / g_window_values + 1;
            if (g_leaf.marks.size() < mark_room) g_leaf.marks.resize(mark_room);
            if (g_leaf.payloads.size() < g_leaf.capacity) g_leaf.payloads.resize(g_leaf.capacity);
            ZOQ_ReleaseDeferred(&g_leaf.deferred);
            g_leaf.deferred.refs = g_leaf.payloads.data();
            uint64_t faults = ZOQ_PageCacheFaults(ZOQ_GetPageCache(sig->file));
            uint32_t n = ZOQ_ReadPageEntriesDeferred(sig, offset, first, g_leaf.values, g_leaf.capacity,
                                                     w.leaf_read, g_window_values, g_leaf.marks.data(), mark_room,
                                                     &g_leaf.mark_count, &g_leaf.deferred);
            g_leaf.marked = ZOQ_PageCacheFaults(ZOQ_GetPageCache(sig->file)) == faults;
            // Kept whole: every value gets its payload now.
            if (!g_leaf.marked) settle_and_release(sig, 0, n);
            c->leaf_offset = offset;
            w.leaf_read = 1;
            assert_that(n != g_leaf.capacity, "cur_res->buf_count != buf_len", __LINE__);
            uint64_t in_leaf =
                records - first < desc->entriesPerLeaf ? records - first : desc->entriesPerLeaf;
            // The oldest value of a leaf that is not the oldest one starts at
            // the newest record of the older neighbour: the level's lower bound.
            if (n != 0 && !g_leaf.values[n - 1].startKnown && first + in_leaf < records)
                g_leaf.values[n - 1].startTsc = c->lower;
            c->data = g_leaf.values;
            c->count = static_cast<int32_t>(n);
        } else {
            c->data = ZOQ_ReadSignalPage(sig, offset, 0);
            c->count = branch_count(sig, desc, c->level, first);
        }
        c->locked = 1;
        c->index = back ? 0 : c->count - 1;
        c->record_base = c->level == 0 ? first
                                       : first + static_cast<uint64_t>(c->index < 0 ? 0 : c->index) *
                                                     records_per_entry(desc, c->level);
        ZOQSearch_FillLevel(c, sig, start_tsc(), position_index, back, &lt);
        c->from_start = c->index == 0;
    }

    void first_walk() {
        search_level *root = &s->walk.levels[0];
        *root = search_level{};
        root->level = desc->depth - 1;
        root->lower = ZOQ_SignalReadStart(sig);
        root->upper = ZOQ_SignalReadEnd(sig);
        uint64_t offset = desc->ref->root;
        // A function level without records (one a stack dump adds) holds
        // only its root function, which a read of its first leaf gives.
        bool root_only = ZOQSearch_RootOnlyLevel(sig);
        if (!root_only && (records == 0 || offset == 0 || offset >= sig->file->fileSize)) {
            if (records != 0 && offset != 0)
                ZOQ_PageCacheReportOutside(ZOQ_GetPageCache(sig->file), offset);
            root->index = -1;
            return;
        }
        s->walk.leaf_read = 0;
        read_page(root, offset, 0);
    }

    scan_result scan_branch(search_level *b) {
        uint64_t per = records_per_entry(desc, b->level);
        while (b->index >= 0 && b->index < b->count) {
            int32_t i = b->index;
            uint64_t first = b->record_base;
            if (!entry_used(b, i)) {
                b->index += d;
                b->record_base = first + static_cast<uint64_t>(static_cast<int64_t>(d)) * per;
                continue;
            }
            bool last_used = !entry_used(b, i + 1);
            uint64_t key = entry_key(b, i);
            uint64_t older = last_used ? b->lower : entry_key(b, i + 1);
            // The entry's span: from the older entry's key (the level's lower
            // bound for the last entry used) to its own, cut to the level's
            // upper bound. A key that no file of the writer holds (one above
            // the file's newest TSC, its top bit set among them, or an older
            // entry's key above this one, which turns the span round) is held
            // within the level's bounds instead, so that it can neither widen
            // the span nor turn it round, and a searcher parks at the very end
            // it tested: it always waits at a TSC of this level and is found
            // again once the bound passes it. The lower bound itself is no
            // key: it may lie above the oldest keys (a file still being
            // written, an item with a begin of its own), and a key may lie
            // above the signal's end (an item with an end of its own), both
            // in sound files. The level's upper bound may be cut to the
            // range's end, so only a damaged span is held to it at its lower
            // end: a sound one that begins past the range's end ends the
            // level below.
            bool damaged = key > sig->file->metadata.lastTsc || (!last_used && older > key);
            uint64_t lo = damaged ? within(older, b) : older;
            uint64_t hi = damaged ? within(key, b) : (key < b->upper ? key : b->upper);
            // Wholly before where the range begins in this direction:
            // nothing to look at, as if positioned past it.
            if (back ? lo > r->range_high : hi < r->range_low) {
                b->index += d;
                b->record_base = first + static_cast<uint64_t>(static_cast<int64_t>(d)) * per;
                continue;
            }
            uint64_t near_end = back ? hi : lo;
            if (beyond(near_end)) {
                park_tsc = near_end;
                return scan_result::park;
            }
            if (back ? hi < r->range_low : lo > r->range_high) return scan_result::end_level;
            if (q_page_may_match(entry_at(b, i))) {
                b->index = i + d;
                b->record_base = first + static_cast<uint64_t>(static_cast<int64_t>(d)) * per;
                uint64_t child = entry_child(b, i);
                // A sound child's upper bound is the entry's own key cut to
                // the range's end: the key may lie above the level's upper
                // bound, where an item ends before its newest records.
                uint64_t child_lower = damaged || lo > b->lower ? lo : b->lower;
                uint64_t child_key = damaged ? hi : key;
                uint64_t child_upper =
                    b->from_start ? b->upper : (child_key < r->range_high ? child_key : r->range_high);
                uint32_t child_level = b->level - 1;
                own_level(b, sig);
                assert_that(s->position + 1 < SEARCH_LEVELS, "res < 20 + 1", __LINE__);
                search_level *c = &s->walk.levels[s->position + 1];
                release_level(c, sig);
                c->level = child_level;
                c->lower = child_lower;
                c->upper = child_upper;
                read_page(c, child, first);
                s->position++;
                return scan_result::descend;
            }
            uint64_t under = records - first < per ? records - first : per;
            *entries += under;
            count_pages(under / desc->entriesPerLeaf);
            b->index += d;
            b->record_base = first + static_cast<uint64_t>(static_cast<int64_t>(d)) * per;
        }
        return scan_result::end_level;
    }

    bool q_page_may_match(const uint8_t *entry) const { return ZOQSearch_PageMayMatch(entry, q, r, sig); }

    // Decodes window k of a windowed leaf again, from the raw page.
    void refill(search_level *b, uint32_t k) {
        search_window *w = b->window;
        const ZOQ_LeafMark *mark = nullptr;
        if (k != 0) {
            assert_that(k - 1 < w->marks.size(), "k - 1 < marks.size()", __LINE__);
            mark = &w->marks[k - 1];
        }
        uint32_t slot = k == 0 ? 0 : 1;
        uint8_t complete = 0;
        uint32_t n = ZOQ_ReadPageEntriesFrom(sig, w->offset, b->record_base, mark, w->values, w->every + slot + 1,
                                             &complete);
        // Unless the leaf's end was reached, the last value may be unfinished.
        uint32_t held = n > slot ? n - slot : 0;
        if (!complete && held > w->every) held = w->every;
        if (complete && n != 0) {
            uint64_t first = b->record_base;
            uint64_t in_leaf = records - first < desc->entriesPerLeaf ? records - first : desc->entriesPerLeaf;
            if (!w->values[n - 1].startKnown && first + in_leaf < records) w->values[n - 1].startTsc = b->lower;
        }
        w->first = k * w->every;
        w->slot = slot;
        w->held = held;
    }

    // Value i of a leaf level, held or windowed.
    const ZOQ_Value *value_at(search_level *b, int32_t i) {
        search_window *w = b->window;
        if (w == nullptr)
            return b->data == g_leaf.values ? settled(sig, static_cast<uint32_t>(i)) : &values_of(b)[i];
        uint32_t u = static_cast<uint32_t>(i);
        if (u < w->first || u - w->first >= w->held) refill(b, u / w->every);
        assert_that(u >= w->first && u - w->first < w->held, "value in window", __LINE__);
        return &w->values[w->slot + (u - w->first)];
    }

    scan_result scan_leaf(search_level *b) {
        uint64_t first = b->record_base;
        bool newest_leaf = first == 0;
        bool from = ZOQ_SignalIsTransFrom(sig);
        bool both = trans_both(sig);
        bool interval_kind = sig->type == ZOQ_KindStatus || sig->type == ZOQ_KindCore;
        // Only an item with a begin or an end of its own keeps its values to
        // its lifetime; the others need no test per value.
        bool lifetime = lt.bounded;
        while (b->index >= 0 && b->index < b->count) {
            int32_t i = b->index;
            ZOQ_Value &v = *found;
            v = *value_at(b, i);
            if (both && i == 0 && !v.endKnown && !newest_leaf) {
                // A value opened here and closed or followed in the newer
                // leaf: a closing record there carries the whole value (its
                // start is that leaf's lower bound), so this half is left out;
                // an opening record there ends it.
                uint64_t tsc = 0;
                bool opens = false;
                if (record_at(sig, first - 1, &tsc, &opens)) {
                    if (!opens) {
                        b->index += d;
                        continue;
                    }
                    v.endTsc = tsc;
                    v.endKnown = 1;
                    v.index = first - 1;
                }
            }
            ZOQSearch_MarkPointValue(sig, &v);
            // Where the value starts as the lifetime rule shows it.
            uint64_t t = lifetime ? ZOQ_LifetimeStart(&lt, v.startTsc) : v.startTsc;
            if (back ? t < r->range_low : t > r->range_high) return scan_result::end_level;
            if (back ? t > r->range_high : t < r->range_low) {
                b->index += d;
                continue;
            }
            // A value the lifetime rule drops is no value of the item: it is
            // passed over (and counted as searched, as any value looked at),
            // never parked at, so a searcher never waits at a TSC past its
            // item's end or before its begin.
            if (lifetime && !ZOQ_LifetimeKeep(&lt, &v)) {
                *entries += 1;
                b->index += d;
                continue;
            }
            if (beyond(t)) {
                park_tsc = t;
                return scan_result::park;
            }
            *entries += 1;
            b->index += d;
            if (!callback(&v, q, r, s, sig, style)) continue;
            if (!from && i == 0 && s->position > 0 && !v.endKnown) {
                v.endTsc = ZOQSearch_NextRecordTsc(sig, s, d);
                if (lifetime) ZOQ_LifetimeKeep(&lt, &v);
            }
            // An interval that ends where it starts was never in effect.
            if (interval_kind && v.endTsc <= v.startTsc) continue;
            return scan_result::found;
        }
        return scan_result::end_level;
    }
};

// The call-stack entry of the task a call-stack searcher belongs to, or NULL.
const dataset_entry *task_calls(const scope_node *s) {
    const dataset_entry *e = s->parent != nullptr && s->parent->scope_type == SCOPE_TASK
                                 ? static_cast<const dataset_entry *>(s->parent->scope.entity)
                                 : nullptr;
    if (e != nullptr && e->entry_class == DATASET_STATUS) e = e->task_fee;
    return e != nullptr && e->entry_class == DATASET_FEE ? e : nullptr;
}

// Which kinds an entry class allows.
bool class_allows(uint8_t entry_class, uint8_t kind) {
    switch (entry_class) {
    case DATASET_VAR:
        return kind == 0;
    case DATASET_CORE:
        return kind == 1;
    case DATASET_STATUS:
        return kind == 2 || kind == 3 || kind == 4;
    case DATASET_FEE:
        return kind == 4;
    case DATASET_STRING:
        return kind == 5;
    case DATASET_STACK:
        return kind == 8;
    case DATASET_GENERIC:
        return kind == 9;
    default:
        return false;
    }
}

// Whether a task's status signal matches the pattern of a core search:
// "task@space" names both, a bare pattern names the task (or an address
// space whose status signal is named "Initial").
bool task_matches(const dataset_entry *task, const dataset_vas *vas, const char *pattern) {
    const char *name = task->name != nullptr ? task->name : "";
    const char *space = vas->name != nullptr ? vas->name : "";
    const char *at = std::strchr(pattern, '@');
    if (at != nullptr) {
        size_t n = static_cast<size_t>(at - pattern);
        char *left = static_cast<char *>(gen_calloc_hook(1, n + 1));
        std::memcpy(left, pattern, n);
        bool ok = ZOQSearch_NameMatch(name, left) && ZOQSearch_NameMatch(space, at + 1);
        gen_free_hook(left);
        return ok;
    }
    return ZOQSearch_NameMatch(name, pattern) ||
           (gen_strcasecmp(name, "Initial") == 0 && ZOQSearch_NameMatch(space, pattern));
}

bool numeric_type(uint16_t type) {
    switch (type) {
    case ZOQ_VT_UINT32:
    case ZOQ_VT_UINT64:
    case ZOQ_VT_INT32:
    case ZOQ_VT_INT64:
    case ZOQ_VT_DOUBLE:
    case ZOQ_VT_BOOL:
        return true;
    default:
        return false;
    }
}

} // namespace

void ZOQSearch_SetKind(uint16_t *mask, uint8_t kind) {
    if (kind < 16) *mask = static_cast<uint16_t>(*mask | (1u << kind));
}
void ZOQSearch_ClearKind(uint16_t *mask, uint8_t kind) {
    if (kind < 16) *mask = static_cast<uint16_t>(*mask & ~(1u << kind));
}
bool ZOQSearch_HasKind(uint16_t mask, uint8_t kind, const dataset_entry *entry) {
    if (kind >= 16 || !((mask >> kind) & 1u)) return false;
    return entry == nullptr || class_allows(entry->entry_class, kind);
}
uint8_t ZOQSearch_FirstKind(uint16_t mask) {
    for (uint8_t k : {0, 1, 2, 3, 4, 5, 8, 9})
        if ((mask >> k) & 1u) return k;
    return 11;
}

uint32_t ZOQSearch_ComputeMasks(search_query *q, search_request *r, uint8_t *may_match, dataset *set,
                                dataset_vas *vas, dataset_entry *task, scope_node *node) {
    uint16_t m = r->kind_mask;
    const char *p = r->pattern != nullptr ? r->pattern : "";
    ZOQ_File *file = set != nullptr ? set->file : nullptr;
    auto has = [&](uint8_t k) { return ZOQSearch_HasKind(m, k, task); };
    const scope_node *parent = node->parent;
    bool top = parent == nullptr;
    bool under_set = top || parent->scope_type == SCOPE_SET;
    bool under_vas = under_set || parent->scope_type == SCOPE_VAS;

    if (top && (has(1) || has(5) || has(3) || has(8) || has(4))) {
        if (has(1) || has(5)) {
            if (has(1) && vas == nullptr && set != nullptr) {
                for (uint32_t v = 0; v < set->vas_count; v++) {
                    const dataset_vas *space = set->vases[v];
                    for (uint32_t t = 0; t < space->tasks.count; t++) {
                        const dataset_entry *e = space->tasks.items[t];
                        if (task_matches(e, space, p)) q->core_mask |= e->signature_mask;
                    }
                }
            }
            uint64_t values = ZOQSearch_EnumValueMasks(p, file, nullptr);
            q->core_mask |= values;
            q->text_mask |= values;
        }
        uint64_t all = ZOQSearch_EnumMasks(p, file, nullptr);
        q->event_mask |= all;
        q->core_mask |= all;
        q->text_mask |= all;
    }
    if (under_set && has(4)) {
        if (vas == nullptr) return 1;
        // An address space starts afresh below the set (see scope_evaluate):
        // the bits of the enumeration values the pattern names let its
        // enum-coded calls match without giving up the skipping of pages.
        q->function_mask |= ZOQSearch_FunctionMasks(p, vas, &q->functions) | q->text_mask |
                            ZOQSearch_EnumValueMasks(p, file, nullptr);
    }
    if (under_vas && has(2)) {
        if (task == nullptr) return 1;
        q->status_mask |= ZOQSearch_StatusValueMasks(p, file, nullptr, task->status_enum, set);
    }
    if (under_vas && has(0)) {
        if (task == nullptr) return 1;
        ZOQ_Signal *sig = task->record_count != 0 ? task->records[0] : nullptr;
        // A variable without a numeric type (unknown, string, enumeration)
        // has no value a pattern could name.
        if (sig == nullptr || !numeric_type(sig->valueType)) return 0;
        uint8_t parsed = 0;
        q->value = ZOQSearch_ParseValue(p, sig, &parsed, &q->value_plain);
        if (!parsed) q->value = 0;
        bool star = std::strcmp(p, "*") == 0;
        if (parsed || star) *may_match = 1;
        if (task->entry_class == DATASET_VAR) return parsed || star ? 2 : 0;
    }
    if (q->function_mask != 0 || q->status_mask != 0 || q->core_mask != 0) *may_match = 1;
    return *may_match ? 2 : 0;
}

bool ZOQSearch_PageMayMatch(const uint8_t *entry, const search_query *q, const search_request *r,
                            const ZOQ_Signal *signal) {
    if (r->regex) return true;
    switch (signal->type) {
    case ZOQ_KindVariable:
    case ZOQ_KindEvent:
    case ZOQ_KindGeneric:
    case ZOQ_KindTransfer: // no signature rule of its own: like Event, never skipped
        return true;
    case ZOQ_KindCore:
    case ZOQ_KindStatus:
    case ZOQ_KindCallstack:
    case ZOQ_KindStringVariable:
        return q != nullptr && (ZOQ_GetU64(entry + 16) & q->combined) != 0;
    case ZOQ_KindStack:
        // A Stack value matches by its text alone, whatever the node's masks
        // (which may be empty, or an address space's function bits, when the
        // set is undecided): only a subtree of values without a signature,
        // which never match, is skipped, so that the results do not depend on
        // how many levels the tree has.
        return q != nullptr && ZOQ_GetU64(entry + 16) != 0;
    default:
        search_assert_fail(true, "0", __FILE__, __LINE__);
        return false;
    }
}

void ZOQSearch_FillLevel(search_level *b, ZOQ_Signal *signal, uint64_t tsc, uint64_t position_index,
                         uint8_t backwards, const ZOQ_ValueLifetime *lt) {
    // A level is positioned as it is read, with the whole leaf at hand.
    assert_that(b->window == nullptr, "b->window == NULL", __LINE__);
    if (b->index < 0 || b->index >= b->count || b->data == nullptr) return;
    bool leaf = b->level == 0;
    const ZOQ_StreamDescriptor *d = ZOQ_GetRawStreamDescriptor(signal);
    uint64_t per = records_per_entry(d, b->level);
    uint64_t page_first = leaf ? b->record_base : b->record_base - static_cast<uint64_t>(b->index) * per;
    uint64_t records = d->ref->numEntries;
    // Starts as the lifetime rule shows them (they keep their order).
    ZOQ_ValueLifetime none{};
    if (lt == nullptr) lt = &none;
    auto start = [&](int32_t i) -> uint64_t {
        if (leaf) return ZOQ_LifetimeStart(lt, values_of(b)[i].startTsc);
        // An entry beyond the records counts as later than every TSC.
        if (page_first + static_cast<uint64_t>(i) * per >= records) return UINT64_MAX;
        return ZOQ_LifetimeStart(lt, entry_key(b, i));
    };
    uint64_t at = start(b->index);
    if (backwards ? at < tsc : at > tsc) return;
    // First index whose start lies below tsc (forward) or at or below it
    // (backward); starts do not grow with the index.
    int32_t lo = 0, hi = b->count;
    while (lo < hi) {
        int32_t mid = lo + (hi - lo) / 2;
        bool below = backwards ? start(mid) <= tsc : start(mid) < tsc;
        if (below)
            hi = mid;
        else
            lo = mid + 1;
    }
    int32_t index;
    if (!backwards)
        index = lo - 1; // the oldest entry starting at or after tsc
    else if (leaf)
        index = lo; // the newest value starting at or before tsc
    else
        index = lo == 0 ? 0 : lo - 1; // the entry whose span holds tsc
    if (leaf && position_index != ZOQSearch_NoPosition && index >= 0 && index < b->count && start(index) == tsc) {
        const ZOQ_Value *v = values_of(b);
        // The index a value has once the walk completes it: the newest value
        // of a leaf of a BOTH signal that is not the newest leaf is ended by
        // the newer leaf's oldest record and takes that record's index.
        // A point value takes the index ZOQSearch_MarkPointValue gives it. (Only one
        // value of a BOTH signal whose records all open starts at a TSC, so
        // ZOQ_IterNoRecord, which is no position, picks nothing amiss.)
        bool ended_newer = trans_both(signal) && page_first != 0 && !v[0].endKnown;
        auto index_of = [&](int32_t k) {
            if (k == 0 && ended_newer) return page_first - 1;
            ZOQ_Value point = v[k];
            ZOQSearch_MarkPointValue(signal, &point);
            return point.index;
        };
        auto tie = [&](int32_t k) { return k >= 0 && k < b->count && start(k) == tsc; };
        int32_t step = backwards ? 1 : -1, hit = -1, last = index;
        for (int32_t k = index; hit < 0 && tie(k); k += step) {
            if (index_of(k) == position_index) hit = k;
            last = k;
        }
        for (int32_t k = index - step; hit < 0 && tie(k); k -= step)
            if (index_of(k) == position_index) hit = k;
        // When none has it the position lies in another leaf (ties may
        // cross a leaf edge). Ties are reported oldest first forward and
        // newest first backward, so the values here that start at tsc come
        // before the position when it is newer than them (forward) or older
        // (backward): the level starts past them. Otherwise they all follow
        // it and the level starts at its first value in the direction.
        // Indexes count from the newest record; ZOQ_IterNoRecord, newer than
        // all of them, counts as -1.
        uint64_t from_newest = position_index + 1, last_from_newest = index_of(last) + 1;
        bool ties_before = backwards ? from_newest > last_from_newest : from_newest < last_from_newest;
        index = hit >= 0 ? hit : ties_before ? last + step : (backwards ? 0 : b->count - 1);
    }
    b->index = index;
    if (!leaf) b->record_base = page_first + static_cast<uint64_t>(index < 0 ? 0 : index) * per;
}

void ZOQSearch_MarkPointValue(const ZOQ_Signal *sig, ZOQ_Value *v) {
    if (!trans_both(sig) || v->endKnown || v->startTsc != v->endTsc || v->isSummary) return;
    if (v->index == 0) {
        if (both_records_open(sig)) v->index = ZOQ_IterNoRecord;
    }
}

bool ZOQSearch_RootOnlyLevel(ZOQ_Signal *sig) {
    const ZOQ_StreamDescriptor *desc = ZOQ_GetRawStreamDescriptor(sig);
    return desc->ref->numEntries == 0 && desc->ref->root == 0 && desc->depth == 1 && sig->type == ZOQ_KindCallstack &&
           sig->callstackMode == ZOQ_CallstackModeFunction;
}

bool ZOQSearch_ReportsValue(const ZOQ_Signal *sig, const ZOQ_Value *v, const ZOQ_Value *raw) {
    if (sig->type == ZOQ_KindStatus || sig->type == ZOQ_KindCore) return v->endTsc > v->startTsc;
    // The leaf decoder's ties are told by the value as its records give it.
    v = raw;
    if (v->endTsc != v->startTsc) return true;
    // The leaf decoder keeps one value per TSC of a signal whose records all
    // open: the newest of tied records opens it, and the pair of records
    // before it bounds nothing. Only a pair across a leaf edge is completed
    // from the newer leaf and reported.
    if (!both_records_open(sig) || !v->endKnown || v->index == ZOQ_IterNoRecord) return true;
    uint64_t per = ZOQ_GetRawStreamDescriptor(sig)->entriesPerLeaf;
    return per == 0 || v->index / per != (v->index + 1) / per;
}

uint64_t ZOQSearch_RecordTsc(ZOQ_Signal *signal, const ZOQ_Value *v) {
    if (!ZOQ_SignalIsTransFrom(signal)) return v->startTsc;
    uint64_t tsc = 0;
    bool opens = false;
    if (v->endCut == ZOQ_EndCutByNone) return signal->endTsc;
    if (v->endCut && record_at(signal, v->index, &tsc, &opens)) return tsc;
    return v->endTsc;
}

uint64_t ZOQSearch_NextRecordTsc(ZOQ_Signal *signal, scope_node *s, int32_t) {
    uint64_t end = ZOQ_SignalReadEnd(signal);
    if (s->position < 0) return end;
    const search_level *leaf = &s->walk.levels[s->position];
    if (leaf->level != 0 || leaf->record_base == 0) return end;
    uint64_t tsc = 0;
    bool opens = false;
    return record_at(signal, leaf->record_base - 1, &tsc, &opens) ? tsc : end;
}

bool ZOQSearch_Find(scope_node *s, search_request *r, uint64_t bound, uint8_t *has_match, ZOQ_Value *match,
                    uint64_t *entries, uint64_t *pages, search_match_fn callback) {
    ZOQ_Signal *sig = static_cast<ZOQ_Signal *>(s->scope.entity);
    if (s->position < 0) return false;
    const ZOQ_StreamDescriptor *desc = sig != nullptr ? ZOQ_GetRawStreamDescriptor(sig) : nullptr;
    // Without a query only a regular-expression search (which tests no
    // masks) can match; a corrupt tree geometry gives nothing either.
    if (sig == nullptr || (s->query == nullptr && !r->regex) || !usable_tree(desc) ||
        !ensure_leaf_capacity(desc)) {
        ZOQSearch_ResetWalk(s);
        s->position = -1;
        return false;
    }
    walk w;
    w.s = s;
    w.r = r;
    w.q = s->query;
    w.sig = sig;
    w.desc = desc;
    w.records = desc->ref->numEntries;
    w.bound = bound;
    w.back = r->backwards != 0;
    w.d = w.back ? 1 : -1;
    w.entries = entries;
    w.pages = pages;
    w.callback = callback != nullptr ? callback : r->regex ? ZOQSearch_MatchRegex : ZOQSearch_MatchWildcard;
    w.found = match;
    signal_id id = dataset_signal_id(sig);
    w.position_index =
        r->index_known && signal_id_equal(&id, &r->position.id) ? r->position.index : ZOQSearch_NoPosition;
    if (sig->type == ZOQ_KindCallstack)
        dataset_call_lifetime(task_calls(s), sig, &w.lt);
    else
        ZOQ_LifetimeOf(&w.lt, sig, nullptr);
    if (sig->type == ZOQ_KindVariable && daemon_state.style_table != nullptr)
        w.style =
            static_cast<int32_t>(reinterpret_cast<intptr_t>(hashtab_get(daemon_state.style_table, &id)));

    search_level *root = &s->walk.levels[0];
    if (s->position == 0 && root->data == nullptr && root->count == 0 && root->index == 0) w.first_walk();

    bool found = false;
    for (;;) {
        search_level *b = &s->walk.levels[s->position];
        scan_result res = b->level == 0 ? w.scan_leaf(b) : w.scan_branch(b);
        if (res == scan_result::descend) continue;
        if (res == scan_result::found) {
            found = true;
        } else if (res == scan_result::park) {
            match->startTsc = w.park_tsc;
        } else {
            if (b->level == 0) w.count_pages(1);
            match->startTsc = w.back ? b->lower : b->upper;
            release_level(b, sig);
            s->position--;
        }
        break;
    }
    if (s->position >= 0) own_level(&s->walk.levels[s->position], sig);
    if (!found) return false;
    *has_match = 1;
    return true;
}

void ZOQSearch_ResetWalk(scope_node *s) {
    ZOQ_Signal *sig = s->scope_type == SCOPE_SIGNAL ? static_cast<ZOQ_Signal *>(s->scope.entity) : nullptr;
    for (search_level &b : s->walk.levels)
        release_level(&b, sig);
    s->walk = search_walk{};
}

void ZOQSearch_FreeQuery(search_query *q) {
    if (q == nullptr) return;
    for (llist_node *n = q->functions; n != nullptr; n = n->next)
        gen_free_hook(n->data);
    llist_free(q->functions);
    q->functions = nullptr;
}

uint32_t ZOQSearch_SetWindowValues(uint32_t count) {
    uint32_t previous = g_window_values;
    if (count != 0) g_window_values = count;
    g_leaf.marked = 0;
    return previous;
}

void ZOQSearch_FreeBuffers() {
    for (search_window *w : g_spare_windows) {
        gen_free_hook(w->values);
        delete w;
    }
    g_spare_windows.clear();
    g_spare_windows.shrink_to_fit();
    g_leaf.marks.clear();
    g_leaf.marks.shrink_to_fit();
    g_leaf.marked = 0;
    ZOQ_ReleaseDeferred(&g_leaf.deferred);
    g_leaf.payloads.clear();
    g_leaf.payloads.shrink_to_fit();
    gen_free_hook(g_leaf.values);
    for (ZOQ_Value *v : g_leaf.spare)
        gen_free_hook(v);
    g_leaf.values = nullptr;
    g_leaf.spare.clear();
    g_leaf.spare.shrink_to_fit();
    g_leaf.capacity = 0;
}
