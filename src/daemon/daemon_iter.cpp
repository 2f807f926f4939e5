// Call-level and status-interval iterators.
//
// Both families share the path through the branch levels (iter_tree): the
// descent that positions on a TSC, and the climb to the next older leaf with
// its progress accounting. They differ in how a leaf is kept: a page view
// whose values are made on demand, or the leaf's values decoded at once.
//
// A leaf's records lie between two boundaries: the older one is the key of
// the next older leaf (its newest record), the newer one the oldest record of
// the next newer leaf, so that the newest value of a leaf ends where the next
// newer record begins, across the leaf boundary.
#include "daemon/daemon_iter.h"

#include <cstring>

#include "foundation/genalloc.h"
#include "runloop/daemon_output.h"
#include "storage/common/zoq_endian.h"
#include "storage/common/zoq_format.h"
#include "storage/read/zoq_lifetime.h"
#include "storage/read/zoq_query.h"

iter_progress_counters iter_progress;

#define ITER_ASSERT(cond, text)                                                                              \
    do {                                                                                                     \
        if (!(cond))                                                                                         \
            search_assert_fail(true, text, __FILE__, __LINE__);                                              \
    } while (0)

namespace {

constexpr uint64_t ALL_FLAGS = ~0ull;

// ---- Branch entries ----

uint64_t entry_key(const uint8_t *page, uint64_t i) {
    return ZOQ_GetU64(page + i * ZOQ_BranchEntrySize);
}
uint64_t entry_child(const uint8_t *page, uint64_t i) {
    return ZOQ_GetU64(page + i * ZOQ_BranchEntrySize + 8);
}
uint64_t entry_flags(const uint8_t *page, uint64_t i) {
    return ZOQ_GetU64(page + i * ZOQ_BranchEntrySize + 16);
}

// ---- The shared path ----

uint32_t depth_of(const iter_tree *it) {
    return it->root->depth;
}
uint64_t branch_entries(const iter_tree *it) {
    return it->root->entriesPerBranch;
}
// Records under one entry of a page of level (0 = leaf).
uint64_t per_entry(const iter_tree *it, uint32_t level) {
    return it->root->recordsPerEntry[it->root->depth - 1 - level];
}
uint64_t record_count(const iter_tree *it) {
    return it->signal->recordCount;
}
// The records the tree itself holds: a call level's record count has its
// synthetic root record besides them, which no branch entry holds.
uint64_t tree_records(const iter_tree *it) {
    return it->root->ref->numEntries;
}
bool trans_from(const iter_tree *it) {
    return ZOQ_SignalIsTransFrom(it->signal);
}

void add_position(iter_tree *it, uint64_t delta) {
    it->position += delta;
    iter_progress.profiler += delta;
    iter_progress.callbrowser += delta;
}

void clamp_level(iter_tree *it, uint32_t level) {
    it->lower[level] = ZOQ_TscMax(it->lower[level], it->signal->validFromTsc);
    it->upper[level] = ZOQ_TscMin(it->upper[level], ZOQ_SignalReadEnd(it->signal));
}

// Used entries of a branch page of level whose first record is first.
uint64_t used_entries(const iter_tree *it, uint32_t level, uint64_t first) {
    uint64_t count = tree_records(it);
    if (first >= count)
        return 0;
    uint64_t n = (count - first - 1) / per_entry(it, level) + 1;
    return n < branch_entries(it) ? n : branch_entries(it);
}

void free_branches(iter_tree *it) {
    for (uint8_t *&copy : it->branch) {
        gen_free_hook(copy);
        copy = nullptr;
    }
}

// Starts a positioning: the old position leaves the counters, the branch
// copies are made anew.
void reset_path(iter_tree *it) {
    iter_progress.profiler -= it->position;
    iter_progress.callbrowser -= it->position;
    it->position = 0;
    free_branches(it);
    it->lookahead = 0;
    it->end_accounted = 0;
    it->level = depth_of(it);
    std::memset(it->index, 0, sizeof it->index);
    uint32_t depth = depth_of(it);
    it->lower[depth] = ZOQ_SignalReadStart(it->signal);
    it->upper[depth] = ZOQ_SignalReadEnd(it->signal);
    for (uint32_t level = 1; level < depth; level++)
        it->branch[level] =
            static_cast<uint8_t *>(gen_calloc_hook(branch_entries(it), ZOQ_BranchEntrySize));
}

// The tree ended: the records not yet accounted for are credited at once, so
// that a full walk ends with the position at the record count.
void credit_end(iter_tree *it) {
    if (!it->end_accounted && it->position < record_count(it))
        add_position(it, record_count(it) - it->position);
    it->end_accounted = 1;
}

// Chooses the entry of a branch level that holds tsc and stores its index;
// returns the key of the entry after it (the chosen entry's lower bound).
uint64_t locate_branch(iter_tree *it, uint32_t level, uint64_t tsc) {
    const uint8_t *page = it->branch[level];
    uint64_t n = used_entries(it, level, it->position);
    if (n == 0) {
        it->index[level] = 0;
        return it->lower[level + 1];
    }
    auto successor = [&](uint64_t i) {
        return i + 1 < n && entry_child(page, i + 1) != 0 ? entry_key(page, i + 1) : it->lower[level + 1];
    };
    auto past = [&](uint64_t i) { return entry_child(page, i) == 0 || successor(i) <= tsc; };
    uint64_t lo = 0, hi = n;
    while (lo < hi) {
        uint64_t mid = (lo + hi) / 2;
        if (past(mid))
            hi = mid;
        else
            lo = mid + 1;
    }
    if (lo >= n)
        lo = n - 1;
    it->index[level] = static_cast<uint32_t>(lo);
    return successor(lo);
}

// Descends from the root to the leaf that holds tsc; returns the leaf's page
// offset, or 0 when a branch page of a damaged file names none (the tree
// then ends there). The position is then the leaf's first record index.
uint64_t descend(iter_tree *it, uint64_t tsc) {
    uint64_t page = it->root->ref->root;
    for (uint32_t level = depth_of(it) - 1; level > 0; level--) {
        it->level = level;
        it->index[level] = 0;
        tree_read_node_clipped(it->signal, page, 0, it->position, it->root, level, it->branch[level]);
        it->lower[level] = locate_branch(it, level, tsc);
        it->upper[level] = entry_key(it->branch[level], it->index[level]);
        page = entry_child(it->branch[level], it->index[level]);
        if (page == 0) {
            credit_end(it);
            break;
        }
        clamp_level(it, level);
        add_position(it, it->index[level] * per_entry(it, level));
    }
    it->level = 0;
    it->index[0] = 0;
    return page;
}

// Moves the path on to the next older leaf and returns its page offset, or
// 0 when the tree ends. Subtrees whose flags share nothing with mask are
// passed over (adjacent is then cleared). The position becomes the new
// leaf's first record index.
uint64_t next_leaf(iter_tree *it, uint64_t mask, bool *adjacent) {
    *adjacent = true;
    if (it->end_accounted)
        return 0;
    uint32_t depth = depth_of(it);
    uint64_t entries = branch_entries(it);
    uint32_t u = 1;
    while (u < depth && it->index[u] + 1 >= entries)
        u++;
    if (u >= depth) {
        credit_end(it);
        return 0;
    }
    const uint8_t *page = it->branch[u];
    it->index[u]++;
    uint64_t skipped = 0;
    for (;;) {
        if (entry_child(page, it->index[u]) == 0) {
            credit_end(it);
            return 0;
        }
        if ((entry_flags(page, it->index[u]) & mask) != 0 || it->index[u] + 1 >= entries)
            break;
        it->index[u]++;
        skipped++;
    }
    if (skipped != 0)
        *adjacent = false;
    uint64_t i = it->index[u];
    it->upper[u] = entry_key(page, i);
    it->lower[u] = i + 1 < entries && entry_child(page, i + 1) != 0 ? entry_key(page, i + 1) : it->lower[u + 1];
    clamp_level(it, u);

    uint64_t epl = it->root->entriesPerLeaf;
    uint64_t first = it->position - it->position % epl + epl + skipped * per_entry(it, u);
    for (uint32_t level = u - 1; level >= 1; level--) {
        uint64_t child = entry_child(it->branch[level + 1], it->index[level + 1]);
        tree_read_node_clipped(it->signal, child, 0, first, it->root, level, it->branch[level]);
        it->index[level] = 0;
        const uint8_t *p = it->branch[level];
        it->upper[level] = entry_key(p, 0);
        it->lower[level] = entries > 1 && entry_child(p, 1) != 0 ? entry_key(p, 1) : it->lower[level + 1];
        clamp_level(it, level);
    }
    add_position(it, first - it->position);
    uint64_t leaf = entry_child(it->branch[1], it->index[1]);
    if (leaf == 0)
        credit_end(it); // a damaged branch page names no leaf: the tree ends
    return leaf;
}

// The newer boundary of the leaf whose first record is first: the signal's
// end for the newest leaf, else the TSC of the next newer record. When that
// record cannot be read in a damaged file (a page on the way to it lies
// beyond the end of the file, or a branch page that names no leaf has put
// the position past the tree's records) the leaf's own upper bound, the key
// of its newest record, stands in: the newest value then ends where it
// starts rather than where nothing says it does.
uint64_t newer_boundary(iter_tree *it, uint64_t first) {
    if (first == 0)
        return it->upper[depth_of(it)];
    uint64_t tsc;
    if (first > it->root->ref->numEntries || !ZOQ_RecordIndexToTsc(it->signal, first - 1, &tsc))
        return it->upper[1];
    return ZOQ_TscMax(tsc, it->signal->validFromTsc);
}

// First index in [0, n) whose start is at or before tsc (unsigned), capped at n - 1.
template <typename Start> uint32_t locate_leaf(uint32_t n, uint64_t tsc, Start start) {
    uint32_t lo = 0, hi = n;
    while (lo < hi) {
        uint32_t mid = lo + (hi - lo) / 2;
        if (start(mid) <= tsc)
            hi = mid;
        else
            lo = mid + 1;
    }
    return lo >= n && n > 0 ? n - 1 : lo;
}

// ---- Lifetimes ----

// The TSC a positioning goes to: values starting after the lifetime's end
// are none of the item's, so the walk starts at that end at the latest, and
// a value the rule drops there lies before the begin, as do all older ones.
uint64_t lifetime_tsc(const iter_tree *it, uint64_t tsc) {
    return it->lifetime.hasEnd ? ZOQ_TscMin(tsc, it->lifetime.end) : tsc;
}

bool in_lifetime(const iter_tree *it, ZOQ_Value *v) {
    return ZOQ_LifetimeKeep(&it->lifetime, v);
}

// ---- Page views ----

uint32_t view_entries(const ZOQ_PageView *view) {
    return view->recordCount + view->hasSynthetic;
}

void free_view(ZOQ_PageView *view) {
    gen_free_hook(view->records);
    view->records = nullptr;
    view->recordCount = 0;
    view->hasSynthetic = 0;
}

ZOQ_PageView *other_view(calliter *it, const ZOQ_PageView *view) {
    return view == &it->leaf_page1 ? &it->leaf_page2 : &it->leaf_page1;
}
uint64_t &view_first(calliter *it, const ZOQ_PageView *view) {
    return it->leaf_first[view == &it->leaf_page1 ? 0 : 1];
}

// Loads the leaf at offset into view, with its boundaries.
void load_view(calliter *it, uint64_t offset, ZOQ_PageView *view, uint64_t newer, const char *expression) {
    free_view(view);
    view_first(it, view) = it->position;
    if (offset == 0) {
        // No leaf: no records. A level of none (one a stack dump adds)
        // still holds the root function it was on the stack with, which
        // the view gives as its synthetic first value.
        if (it->root->ref->numEntries == 0 && it->position == 0)
            ZOQ_LoadPageView(it->signal, 0, 0, view, 1);
        return;
    }
    uint32_t n = ZOQ_LoadPageView(it->signal, offset, it->position, view, 1);
    ITER_ASSERT(n != it->root->entriesPerLeaf + 2, expression);
    if (view->recordCount != 0) {
        view->olderTsc = it->lower[1];
        view->newerTsc = trans_from(it) ? it->upper[1] : newer;
    }
}

// The TSC a TO record of the view starts at (raised to validFromTsc).
uint64_t view_record_tsc(const calliter *it, const ZOQ_PageView *view, uint32_t j) {
    return ZOQ_TscMax(ZOQ_GetU64(view->records + (uint64_t)j * view->recordSize),
                      it->signal->file->metadata.validFromTsc);
}

// Reads the next older leaf into the other buffer as the look-ahead.
void load_lookahead(calliter *it, uint64_t mask, uint8_t *leaf_loaded) {
    ZOQ_PageView *cur = it->current;
    bool adjacent;
    uint64_t offset = next_leaf(it, mask, &adjacent);
    if (offset == 0)
        return;
    uint64_t newer = adjacent && cur->recordCount != 0 ? view_record_tsc(it, cur, cur->recordCount - 1)
                                                        : newer_boundary(it, it->position);
    ZOQ_PageView *other = other_view(it, cur);
    load_view(it, offset, other, newer, "off_leaves->numEntries != iter->root->entriesPerLeaf + 2");
    it->lookahead = view_entries(other) != 0;
    if (leaf_loaded != nullptr)
        *leaf_loaded = 1;
}

// The current record (calliter_peek); with lifetime clear it is not tested
// against the item's lifetime.
ZOQ_Value *call_entry(calliter *it, ZOQ_Value *out, bool lifetime) {
    if (it->current == nullptr || it->index[0] >= view_entries(it->current))
        return nullptr;
    ZOQ_PageViewEntry(it->current, it->index[0], out, 1, it->lookahead ? other_view(it, it->current) : nullptr);
    if (lifetime && !in_lifetime(it, out))
        return nullptr;
    return ZOQ_TscLT(out->endTsc, it->start) ? nullptr : out;
}

// One step of calliter_next; loads a look-ahead leaf only when allowed. A
// step with lifetime clear moves over a record past an own end too.
ZOQ_Value *call_step(calliter *it, uint8_t *leaf_loaded, uint64_t mask, ZOQ_Value *out, bool allow_load,
                     bool lifetime = true) {
    ZOQ_Value *e = call_entry(it, out, lifetime);
    if (e == nullptr) {
        if (it->current != nullptr) {
            it->current = nullptr;
            it->index[0]++;
        }
        return nullptr;
    }
    if (it->first) {
        it->first = 0;
        uint64_t bound = ZOQ_TscMin(ZOQ_TscMin(it->end, ZOQ_SignalReadEnd(it->signal)), it->first_bound);
        if (ZOQ_TscLT(e->endTsc, bound)) {
            uint64_t from = e->endTsc;
            std::memset(out, 0, sizeof *out);
            out->startTsc = from;
            out->endTsc = bound;
            return out;
        }
    }
    it->last_leaf = it->current;
    it->last_index = it->index[0];
    uint32_t count = view_entries(it->current);
    it->index[0] = (it->index[0] + 1) % count;
    if (it->index[0] == 0) {
        if (!it->lookahead) {
            it->index[0] = count;
            it->current = nullptr;
            return e;
        }
        it->current = other_view(it, it->current);
        it->lookahead = 0;
    }
    if (allow_load && !it->lookahead && it->index[0] + 1 == view_entries(it->current))
        load_lookahead(it, mask, leaf_loaded);
    return e;
}

// ---- Status buffers ----

ZOQ_Value *other_buffer(statusiter *it, const ZOQ_Value *buffer) {
    return buffer == it->leaf_page1 ? it->off_leaves : it->leaf_page1;
}
uint32_t &buffer_num(statusiter *it, const ZOQ_Value *buffer) {
    return buffer == it->leaf_page1 ? it->leaf_page1_num : it->num_off_leaves;
}
uint64_t &buffer_first(statusiter *it, const ZOQ_Value *buffer) {
    return it->leaf_first[buffer == it->leaf_page1 ? 0 : 1];
}

// Reads the leaf at offset into buffer; the newest value ends at newer (TO)
// or the oldest starts at the older boundary (FROM).
uint32_t read_status_leaf(statusiter *it, uint64_t offset, ZOQ_Value *buffer, uint64_t newer,
                          const char *expression) {
    uint32_t &num = buffer_num(it, buffer);
    num = 0;
    buffer_first(it, buffer) = it->position;
    if (it->position >= record_count(it) || offset == 0)
        return 0;
    num = ZOQ_ReadPageEntries(it->signal, offset, it->position, buffer, it->root->entriesPerLeaf + 2, 1);
    ITER_ASSERT(num != it->root->entriesPerLeaf + 2, expression);
    if (num != 0) {
        if (!trans_from(it)) {
            buffer[0].endTsc = newer;
            if (it->position != 0)
                buffer[0].endKnown = 1;
        } else {
            buffer[num - 1].startTsc = it->lower[1];
        }
    }
    return num;
}

void set_current(statusiter *it, ZOQ_Value *buffer) {
    it->current = buffer;
    it->current_num = buffer == nullptr ? 0 : buffer_num(it, buffer);
}

// Reads the next older leaf into the other buffer; true when it holds values.
bool load_status_leaf(statusiter *it, uint64_t mask, uint8_t *leaf_loaded) {
    ZOQ_Value *cur = it->current;
    bool adjacent;
    uint64_t offset = next_leaf(it, mask, &adjacent);
    if (offset == 0)
        return false;
    uint64_t newer = adjacent && it->current_num != 0 ? cur[it->current_num - 1].startTsc
                                                       : newer_boundary(it, it->position);
    ZOQ_Value *other = other_buffer(it, cur);
    uint32_t n = read_status_leaf(it, offset, other, newer, "*num_off_leaves != iter->root->entriesPerLeaf + 2");
    if (leaf_loaded != nullptr)
        *leaf_loaded = 1;
    return n != 0;
}

// The current value (statusiter_peek); with lifetime clear it is not tested
// against the item's lifetime.
ZOQ_Value *status_entry(statusiter *it, bool lifetime) {
    if (it->current == nullptr || it->index[0] >= it->current_num)
        return nullptr;
    ZOQ_Value *v = &it->current[it->index[0]];
    if (lifetime && !in_lifetime(it, v))
        return nullptr;
    return ZOQ_TscLT(v->endTsc, it->start) ? nullptr : v;
}

// One step of statusiter_next, as call_step.
ZOQ_Value *status_step(statusiter *it, uint8_t *leaf_loaded, uint64_t mask, bool allow_load,
                       bool lifetime = true) {
    ZOQ_Value *e = status_entry(it, lifetime);
    if (e == nullptr) {
        if (it->current != nullptr) {
            it->index[0] = it->current_num;
            set_current(it, nullptr);
        }
        return nullptr;
    }
    it->last = e;
    it->index[0]++;
    if (it->index[0] < it->current_num)
        return e;
    ZOQ_Value *other = other_buffer(it, it->current);
    if (it->lookahead) {
        it->lookahead = 0;
        set_current(it, other);
        it->index[0] = 0;
    } else if (allow_load && load_status_leaf(it, mask, leaf_loaded)) {
        set_current(it, other);
        it->index[0] = 0;
    } else {
        it->index[0] = it->current_num;
        set_current(it, nullptr);
    }
    return e;
}

// The leaf with the older records, of the two buffers, when the iterator is
// past its end; both holding records of the same range is fatal.
template <typename Buffer, typename Count, typename First>
Buffer *older_of(Buffer *a, Buffer *b, Count count, First first) {
    if (count(b) == 0)
        return a;
    if (count(a) == 0)
        return b;
    ITER_ASSERT(first(a) != first(b), "0");
    return first(a) > first(b) ? a : b;
}

} // namespace

// ---- Branch pages ----

uint8_t *tree_read_node_clipped(ZOQ_Signal *signal, uint64_t offset, int8_t flag, uint64_t first,
                                const ZOQ_StreamDescriptor *root, uint32_t level, uint8_t *copy) {
    uint8_t *page = ZOQ_ReadSignalPage(signal, offset, static_cast<uint8_t>(flag));
    uint64_t entries = root->entriesPerBranch;
    std::memcpy(copy, page, entries * ZOQ_BranchEntrySize);
    ZOQ_ReleaseSignalPage(signal, page);
    uint64_t per = root->recordsPerEntry[root->depth - 1 - level];
    uint64_t count = root->ref->numEntries;
    if (first != 0 || entries * per > count) {
        // Entries holding no record of the loaded revision read as empty.
        uint64_t used = first < count ? (count - first + per - 1) / per : 0;
        if (used < entries)
            std::memset(copy + used * ZOQ_BranchEntrySize, 0, (entries - used) * ZOQ_BranchEntrySize);
    }
    return copy;
}

bool calliter_is_real(const ZOQ_Value *value) {
    return value->value != 0 && value->callstack.code != 3 && value->callstack.code != 4;
}

// ---- Call-level iterator ----

calliter *calliter_new(ZOQ_Signal *signal, uint64_t start, uint64_t end, const ZOQ_ValueLifetime *lifetime) {
    auto *it = static_cast<calliter *>(gen_calloc_hook(1, sizeof(calliter)));
    it->start = start;
    it->end = end;
    it->signal = signal;
    it->root = ZOQ_GetRawStreamDescriptor(signal);
    if (lifetime != nullptr)
        it->lifetime = *lifetime;
    else
        ZOQ_LifetimeOf(&it->lifetime, signal, nullptr);
    calliter_position(it, end);
    return it;
}

void calliter_position(calliter *it, uint64_t tsc) {
    tsc = lifetime_tsc(it, tsc);
    reset_path(it);
    free_view(&it->leaf_page1);
    free_view(&it->leaf_page2);
    it->first = 1;
    it->first_bound = tsc;
    it->last_leaf = nullptr;
    it->current = &it->leaf_page1;
    uint64_t leaf = descend(it, tsc);
    load_view(it, leaf, &it->leaf_page1, newer_boundary(it, it->position),
              "iter->leaf_page1.numEntries != iter->root->entriesPerLeaf + 2");
    calliter_position_helper(it, tsc);
    add_position(it, it->index[0]);
    uint32_t n = view_entries(&it->leaf_page1);
    if (n == 0) {
        it->current = nullptr;
        return;
    }
    if (it->index[0] + 1 == n)
        load_lookahead(it, ALL_FLAGS, nullptr);
    // A branch key tells only where a leaf's newest record lies, so a TSC
    // older than every record of the chosen leaf is held by the newest
    // record of the next one. The record stepped over starts after tsc, so
    // it may lie past an own end: the step does not test it.
    if (ZOQ_PageViewEntryStart(it->current, it->index[0]) > tsc && it->lookahead) {
        ZOQ_Value skipped;
        it->first = 0;
        call_step(it, nullptr, ALL_FLAGS, &skipped, true, false);
        it->first = 1;
        it->last_leaf = nullptr;
    }
}

uint64_t calliter_position_helper(calliter *it, uint64_t tsc) {
    if (it->level > 0)
        return locate_branch(it, it->level, tsc);
    const ZOQ_PageView *view = &it->leaf_page1;
    uint32_t n = view_entries(view);
    it->index[0] = locate_leaf(n, tsc, [&](uint32_t i) { return ZOQ_PageViewEntryStart(view, i); });
    return it->index[0] + 1 < n ? ZOQ_PageViewEntryStart(view, it->index[0] + 1) : it->lower[1];
}

ZOQ_Value *calliter_peek(calliter *it, ZOQ_Value *out) {
    return call_entry(it, out, true);
}

ZOQ_Value *calliter_next(calliter *it, uint8_t *leaf_loaded, uint64_t mask, ZOQ_Value *out) {
    return call_step(it, leaf_loaded, mask, out, true);
}

ZOQ_Value *calliter_skip_to(calliter *it, uint64_t tsc, uint8_t *leaf_loaded, ZOQ_Value *out) {
    if (it->current == nullptr)
        return nullptr;
    ZOQ_PageView *saved = it->current;
    uint32_t saved_index = it->index[0];
    uint8_t saved_first = it->first;
    ZOQ_PageView *saved_last = it->last_leaf;
    uint32_t saved_last_index = it->last_index;
    it->first = 0;
    ZOQ_Value *found = nullptr;
    for (;;) {
        if (it->current != saved) {
            // In the next leaf: stop at its last record, whose older
            // neighbour would need a third buffer.
            if (it->current == nullptr)
                break;
            if (it->index[0] + 1 >= view_entries(it->current)) {
                ZOQ_Value *r = calliter_peek(it, out);
                if (r != nullptr && calliter_is_real(r) && ZOQ_TscLTE(r->endTsc, tsc))
                    found = r;
                break;
            }
        }
        ZOQ_Value *r = call_step(it, leaf_loaded, ALL_FLAGS, out, it->current == saved);
        if (r == nullptr)
            break;
        if (calliter_is_real(r) && ZOQ_TscLTE(r->endTsc, tsc)) {
            found = r;
            break;
        }
    }
    ZOQ_PageView *other = other_view(it, saved);
    it->current = saved;
    it->index[0] = saved_index;
    it->first = saved_first;
    it->last_leaf = saved_last;
    it->last_index = saved_last_index;
    it->lookahead = view_entries(other) != 0 && view_first(it, other) > view_first(it, saved);
    return found;
}

ZOQ_Value *calliter_find_newer(calliter *it, uint8_t past_end, ZOQ_Value *out, uint64_t low, uint64_t high) {
    high = lifetime_tsc(it, high);
    ZOQ_PageView *leaf = it->last_leaf;
    int64_t i = static_cast<int64_t>(it->last_index) - 1;
    if (leaf == nullptr) {
        // Nothing returned yet: everything buffered lies older.
        leaf = it->current != nullptr ? it->current
                                      : older_of(&it->leaf_page1, &it->leaf_page2, view_entries,
                                                 [&](ZOQ_PageView *v) { return view_first(it, v); });
        i = it->current != nullptr ? static_cast<int64_t>(it->index[0]) - 1
                                   : static_cast<int64_t>(view_entries(leaf)) - (past_end ? 0 : 1);
    }
    ZOQ_PageView *other = other_view(it, leaf);
    ZOQ_PageView *newer = view_entries(other) != 0 && view_first(it, other) < view_first(it, leaf) ? other : nullptr;
    ZOQ_PageView *older_of_leaf = newer == nullptr && view_entries(other) != 0 ? other : nullptr;
    uint64_t from = low;
    uint32_t misses = 0;
    for (;;) {
        if (i < 0) {
            if (newer == nullptr)
                break;
            older_of_leaf = leaf;
            leaf = newer;
            newer = nullptr;
            i = static_cast<int64_t>(view_entries(leaf)) - 1;
            continue;
        }
        ZOQ_PageViewEntry(leaf, static_cast<uint32_t>(i), out, 1, older_of_leaf);
        i--;
        from = ZOQ_TscMax(from, out->endTsc);
        if (ZOQ_TscLT(out->endTsc, low)) {
            if (++misses >= 11)
                break;
            continue;
        }
        if (ZOQ_TscLT(high, out->startTsc))
            return nullptr;
        if (calliter_is_real(out) && in_lifetime(it, out))
            return out;
    }
    // Read on from the storage, newer than everything looked at.
    ZOQ_SignalIterator *si = ZOQ_SignalIterCreate(it->signal, from, 0, 0);
    ZOQ_Value *result = nullptr;
    bool have = ZOQ_SignalIterGet(si, out);
    while (have) {
        if (ZOQ_TscLT(high, out->startTsc))
            break;
        if (ZOQ_TscLT(from, out->endTsc) && calliter_is_real(out) && in_lifetime(it, out)) {
            result = out;
            break;
        }
        have = ZOQ_SignalIterPrevValue(si, out);
    }
    ZOQ_SignalIterFree(si);
    return result;
}

bool calliter_reseek(calliter *it, uint64_t tsc) {
    tsc = lifetime_tsc(it, tsc);
    ZOQ_PageView *cur = it->current;
    ZOQ_PageView *newer = nullptr;
    if (cur == nullptr) {
        cur = older_of(&it->leaf_page1, &it->leaf_page2, view_entries,
                       [&](ZOQ_PageView *v) { return view_first(it, v); });
        ZOQ_PageView *other = other_view(it, cur);
        if (view_entries(other) != 0)
            newer = other;
    } else if (!it->lookahead) {
        newer = other_view(it, cur);
    }
    auto try_leaf = [&](ZOQ_PageView *view) {
        uint32_t n = view_entries(view);
        if (n == 0)
            return false;
        uint64_t oldest = ZOQ_PageViewEntryStart(view, n - 1), newest = ZOQ_PageViewEntryEnd(view, 0);
        if (tsc < oldest || tsc > newest)
            return false;
        uint32_t i = locate_leaf(n, tsc, [&](uint32_t k) { return ZOQ_PageViewEntryStart(view, k); });
        ITER_ASSERT(i < n, "0");
        it->index[0] = i;
        return true;
    };
    if (newer != nullptr && try_leaf(newer)) {
        it->lookahead = view_entries(cur) != 0;
        it->current = newer;
        it->first = 0;
        return true;
    }
    if (view_entries(cur) != 0 && try_leaf(cur)) {
        it->current = cur;
        it->first = 0;
        if (!it->lookahead && it->index[0] + 1 == view_entries(cur))
            load_lookahead(it, ALL_FLAGS, nullptr);
        return true;
    }
    return false;
}

uint64_t calliter_last_place(const calliter *it) {
    if (it->last_leaf == nullptr)
        return 0;
    // The synthetic first value of a leaf comes before its records.
    const ZOQ_PageView *view = it->last_leaf;
    uint64_t first = it->leaf_first[view == &it->leaf_page1 ? 0 : 1];
    return first + it->last_index + (view->hasSynthetic ? 0 : 1);
}

void calliter_resolve_value(calliter *it, ZOQ_Value *value) {
    ZOQ_ResolveValueRef(it->signal, value);
}

void calliter_free(calliter *it) {
    if (it == nullptr)
        return;
    iter_progress.callbrowser -= it->position;
    free_branches(it);
    free_view(&it->leaf_page1);
    free_view(&it->leaf_page2);
    gen_free_hook(it);
}

// ---- Status-interval iterator ----

statusiter *statusiter_new(ZOQ_Signal *signal, uint64_t start, uint64_t end) {
    auto *it = static_cast<statusiter *>(gen_calloc_hook(1, sizeof(statusiter)));
    it->start = start;
    it->end = end;
    it->signal = signal;
    it->root = ZOQ_GetRawStreamDescriptor(signal);
    ZOQ_LifetimeOf(&it->lifetime, signal, nullptr);
    end = it->end = lifetime_tsc(it, end);
    uint32_t size = it->root->entriesPerLeaf + 2;
    it->leaf_page1 = static_cast<ZOQ_Value *>(gen_calloc_hook(size, sizeof(ZOQ_Value)));
    it->off_leaves = static_cast<ZOQ_Value *>(gen_calloc_hook(size, sizeof(ZOQ_Value)));
    reset_path(it);
    set_current(it, it->leaf_page1);
    uint64_t leaf = descend(it, end);
    it->num_off_leaves = 0;
    read_status_leaf(it, leaf, it->leaf_page1, newer_boundary(it, it->position),
                     "iter->leaf_page1_num != iter->root->entriesPerLeaf + 2");
    set_current(it, it->leaf_page1);
    statusiter_position(it, end);
    add_position(it, it->index[0]);
    if (it->current_num == 0) {
        set_current(it, nullptr);
        return it;
    }
    // As for the call-level iterator: the window end may lie in the next
    // leaf, and the value stepped over may lie past an own end.
    if (it->index[0] + 1 == it->current_num && it->current[it->index[0]].startTsc > end) {
        status_step(it, nullptr, ALL_FLAGS, true, false);
        it->last = nullptr;
    }
    return it;
}

uint64_t statusiter_position(statusiter *it, uint64_t tsc) {
    if (it->level > 0)
        return locate_branch(it, it->level, tsc);
    const ZOQ_Value *values = it->leaf_page1;
    uint32_t n = it->leaf_page1_num;
    it->index[0] = locate_leaf(n, tsc, [&](uint32_t i) { return values[i].startTsc; });
    return it->index[0] + 1 < n ? values[it->index[0] + 1].startTsc : it->lower[1];
}

ZOQ_Value *statusiter_peek(statusiter *it) {
    return status_entry(it, true);
}

ZOQ_Value *statusiter_next(statusiter *it, uint8_t *leaf_loaded, uint64_t mask) {
    return status_step(it, leaf_loaded, mask, true);
}

ZOQ_Value *statusiter_skip_to(statusiter *it, uint64_t tsc, uint8_t *leaf_loaded) {
    if (it->current == nullptr)
        return nullptr;
    ZOQ_Value *saved = it->current;
    uint32_t saved_index = it->index[0];
    ZOQ_Value *saved_last = it->last;
    ZOQ_Value *found = nullptr;
    for (;;) {
        if (it->current != saved) {
            if (it->current == nullptr)
                break;
            if (it->index[0] + 1 >= it->current_num) {
                ZOQ_Value *r = statusiter_peek(it);
                if (r != nullptr && r->value != 0 && ZOQ_TscLTE(r->endTsc, tsc))
                    found = r;
                break;
            }
        }
        ZOQ_Value *r = status_step(it, leaf_loaded, ALL_FLAGS, it->current == saved);
        if (r == nullptr)
            break;
        if (r->value != 0 && ZOQ_TscLTE(r->endTsc, tsc)) {
            found = r;
            break;
        }
    }
    ZOQ_Value *other = other_buffer(it, saved);
    set_current(it, saved);
    it->index[0] = saved_index;
    it->last = saved_last;
    it->lookahead = buffer_num(it, other) != 0 && buffer_first(it, other) > buffer_first(it, saved);
    return found;
}

ZOQ_Value *statusiter_find_newer(statusiter *it, uint8_t past_end) {
    ZOQ_Value *buffer;
    int64_t i;
    if (it->last != nullptr) {
        buffer = it->last >= it->leaf_page1 && it->last < it->leaf_page1 + it->root->entriesPerLeaf + 2
                     ? it->leaf_page1
                     : it->off_leaves;
        i = it->last - buffer - 1;
    } else if (it->current != nullptr) {
        buffer = it->current;
        i = static_cast<int64_t>(it->index[0]) - 1;
    } else {
        auto count = [&](ZOQ_Value *b) { return buffer_num(it, b); };
        buffer = older_of(it->leaf_page1, it->off_leaves, count, [&](ZOQ_Value *b) { return buffer_first(it, b); });
        i = static_cast<int64_t>(buffer_num(it, buffer)) - (past_end ? 0 : 1);
    }
    ZOQ_Value *other = other_buffer(it, buffer);
    bool newer = buffer_num(it, other) != 0 && buffer_first(it, other) < buffer_first(it, buffer);
    for (;;) {
        if (i < 0) {
            if (!newer)
                return nullptr;
            buffer = other;
            newer = false;
            i = static_cast<int64_t>(buffer_num(it, buffer)) - 1;
            continue;
        }
        ZOQ_Value *v = &buffer[i--];
        if (ZOQ_TscLT(v->endTsc, it->start))
            continue;
        if (ZOQ_TscLT(it->end, v->startTsc))
            return nullptr;
        if (v->value != 0 && in_lifetime(it, v))
            return v;
    }
}

bool statusiter_reseek(statusiter *it, uint64_t tsc) {
    tsc = lifetime_tsc(it, tsc);
    auto count = [&](ZOQ_Value *b) { return buffer_num(it, b); };
    ZOQ_Value *cur = it->current;
    ZOQ_Value *newer = nullptr;
    if (cur == nullptr) {
        cur = older_of(it->leaf_page1, it->off_leaves, count, [&](ZOQ_Value *b) { return buffer_first(it, b); });
        ZOQ_Value *other = other_buffer(it, cur);
        if (count(other) != 0)
            newer = other;
    } else if (!it->lookahead) {
        newer = other_buffer(it, cur);
    }
    auto try_buffer = [&](ZOQ_Value *b) {
        uint32_t n = count(b);
        if (n == 0 || tsc < b[n - 1].startTsc || tsc > b[0].endTsc)
            return false;
        uint32_t i = locate_leaf(n, tsc, [&](uint32_t k) { return b[k].startTsc; });
        ITER_ASSERT(i < n, "0");
        it->index[0] = i;
        return true;
    };
    if (newer != nullptr && try_buffer(newer)) {
        it->lookahead = count(cur) != 0;
        set_current(it, newer);
        return true;
    }
    if (count(cur) != 0 && try_buffer(cur)) {
        set_current(it, cur);
        return true;
    }
    return false;
}

void statusiter_free(statusiter *it) {
    if (it == nullptr)
        return;
    iter_progress.callbrowser -= it->position;
    free_branches(it);
    gen_free_hook(it->leaf_page1);
    gen_free_hook(it->off_leaves);
    gen_free_hook(it);
}
