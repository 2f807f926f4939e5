/*
 * Finds the nearest match over many signals by stepping through one sorted queue of searchers. A
 * step pops the front searcher, runs the driver if it holds no match, offers the match to the
 * caller's filter_result and puts the searcher back by its key. Once the searcher that gave the
 * best match reaches the front again, no other active one has a nearer key and the step returns 1.
 * Queue, request and best searcher all live in the global searcher_state without a lock, so steps
 * and queue calls must not overlap.
 */
#include "daemon/searcher.h"

#include <cstring>

#include "daemon/dataset.h"
#include "daemon/zoq_match.h"
#include "foundation/genalloc.h"
#include "foundation/velor.h"
#include "runloop/daemon_output.h"
#include "storage/format/zoq_records.h"
#include "storage/read/zoq_read.h"

searcher_state_t searcher_state = [] {
    searcher_state_t st{};
    st.position_ordinal = -1;
    st.request.compile_status = 1;
    return st;
}();

static searcher_deque &dq() { return searcher_state.deque; }

// Both buffers are freed before the assignment, which would otherwise lose the last pointers to
// them. The searchers themselves are left alone. callback and find are cleared too, so a caller
// that plugs in its own must do so after the reset.
void searcher_state_reset() {
    gen_free_hook(searcher_state.deque.array);
    ZOQSearch_FreePattern(&searcher_state.request);
    searcher_state = searcher_state_t{};
    searcher_state.position_ordinal = -1;
    searcher_state.request.compile_status = 1;
    searcher_state.request.pattern = static_cast<char *>(gen_calloc_hook(1, 1));
}

uint64_t searchq_count() { return dq().count; }

scope_node *searchq_at(uint64_t i) {
    if (i >= dq().count)
        return nullptr;
    return dq().array[dq().head + i];
}

scope_node *searchq_pop_front() {
    searcher_deque &d = dq();
    if (d.count == 0)
        return nullptr;
    scope_node *s = d.array[d.head];
    d.head++;
    d.count--;
    if (d.count == 0)
        d.head = 0;
    return s;
}

void searchq_reserve(uint64_t n) {
    searcher_deque &d = dq();
    // Space freed at the front is reclaimed before the array grows. With capacity 64, head 10 and
    // count 54, a request for one slot slides the entries down to head 0 and stops, as 55 fits;
    // with head 0 and count 64 the array doubles to 128. Since head and array may both change,
    // callers must work out slots after this call.
    while (d.head + d.count + n > d.capacity) {
        if (d.head != 0) {
            memmove(d.array, d.array + d.head, d.count * sizeof(scope_node *));
            d.head = 0;
        } else {
            uint64_t cap = d.capacity ? d.capacity * 2 : 64;
            d.array = static_cast<scope_node **>(gen_realloc_hook(d.array, cap * sizeof(scope_node *)));
            d.capacity = cap;
        }
    }
}

void searchq_push_back(scope_node *s) {
    searchq_reserve(1);
    searcher_deque &d = dq();
    d.array[d.head + d.count] = s;
    d.count++;
}

void searchq_push_front(scope_node *s) {
    searcher_deque &d = dq();
    if (d.head == 0) {
        searchq_reserve(1);
        memmove(d.array + 1, d.array, d.count * sizeof(scope_node *));
        d.array[0] = s;
    } else {
        d.head--;
        d.array[d.head] = s;
    }
    d.count++;
}

scope_node *searchq_remove_at(uint64_t i) {
    searcher_deque &d = dq();
    if (i >= d.count)
        search_assert_fail(true, "i < searcher_deque.count", __FILE__, __LINE__);
    scope_node **slot = d.array + d.head + i;
    scope_node *s = *slot;
    memmove(slot, slot + 1, (d.count - i - 1) * sizeof(scope_node *));
    d.count--;
    if (d.count == 0)
        d.head = 0;
    return s;
}

scope_node *searchq_remove_searcher(scope_node *s) {
    for (uint64_t i = 0; i < dq().count; i++)
        if (searchq_at(i) == s)
            return searchq_remove_at(i);
    return nullptr;
}

bool searcher_active(const scope_node *s) { return s->position >= 0 && s->match_state == 2; }

int searcher_compare(const scope_node *a, const scope_node *b) {
    bool aa = searcher_active(a), ba = searcher_active(b);
    if (!aa || !ba)
        return aa == ba ? 0 : (aa ? -1 : 1);
    bool backwards = searcher_state.request.backwards != 0;
    uint64_t ka = a->match.startTsc, kb = b->match.startTsc;
    // On equal TSCs the ordinal decides, lower first going forward and higher first going
    // backward. ZOQSearch_KeepNearest breaks ties the same way, so queue order and best match
    // agree.
    if (ka == kb) {
        if (a->ordinal == b->ordinal)
            return 0;
        bool a_first = backwards ? a->ordinal > b->ordinal : a->ordinal < b->ordinal;
        return a_first ? -1 : 1;
    }
    // b's key is the smaller one when the signed difference kb - ka is negative.
    bool b_smaller = static_cast<int64_t>(kb - ka) < 0;
    // Forward with ka = 10 and kb = 7, the difference is -3, so b is smaller and the result is 1;
    // backward it is -1. The order is consistent only while keys lie less than 2^63 apart.
    bool a_first = backwards ? b_smaller : !b_smaller;
    return a_first ? -1 : 1;
}

// The first limit entries must already be sorted, as the slot is found by binary search; s lands
// behind entries it ties with. An inactive searcher goes to the very back whatever limit says.
uint64_t searchq_insert_at_sorted(scope_node *s, uint64_t limit) {
    if (!searcher_active(s)) {
        searchq_push_back(s);
        return dq().count - 1;
    }
    searchq_reserve(1);
    searcher_deque &d = dq();
    if (limit > d.count)
        limit = d.count;
    // First slot whose searcher is greater than s.
    uint64_t lo = 0, hi = limit;
    while (lo < hi) {
        uint64_t mid = lo + (hi - lo) / 2;
        if (searcher_compare(d.array[d.head + mid], s) <= 0)
            lo = mid + 1;
        else
            hi = mid;
    }
    uint64_t at = lo;
    // When a free slot lies before head and s belongs in the front half, moving the front part is
    // the shorter job. With head 3, count 6 and at 2, slots 3 and 4 move to 2 and 3, head becomes
    // 2 and s lands in slot 4.
    if (d.head > 0 && at <= d.count / 2) {
        // Move the front part one slot down.
        memmove(d.array + d.head - 1, d.array + d.head, at * sizeof(scope_node *));
        d.head--;
        d.array[d.head + at] = s;
    } else {
        scope_node **slot = d.array + d.head + at;
        memmove(slot + 1, slot, (d.count - at) * sizeof(scope_node *));
        *slot = s;
    }
    d.count++;
    return at;
}

void searchq_insert_sorted(scope_node *s) { searchq_insert_at_sorted(s, dq().count); }

// With i as the limit an active searcher can move toward the front or stay at i, but not go
// further back, so this suits a key that has come nearer. An inactive one goes to the back.
void searchq_reposition(uint64_t i) {
    scope_node *s = searchq_remove_at(i);
    searchq_insert_at_sorted(s, i);
}

void searchq_move_to_back(uint64_t i) { searchq_push_back(searchq_remove_at(i)); }

void searchq_clear() {
    dq().count = 0;
    dq().head = 0;
}

uint8_t ZOQSearch_KeepNearest(ZOQ_Value *best, const ZOQ_Value &candidate, uint64_t *best_tsc,
                              const search_request *request, int32_t candidate_ordinal, int32_t best_ordinal) {
    if (candidate.startTime.seconds == INT64_MAX && candidate.startTime.fraction == UINT64_MAX)
        return 0;
    uint64_t c = candidate.startTsc;
    bool backwards = request->backwards != 0;
    bool nearer = backwards ? c > *best_tsc : c < *best_tsc;
    if (!nearer) {
        // A best_ordinal of -1 turns tie-breaking off, and an equally near candidate loses.
        // Otherwise, at the same TSC, ordinal 2 beats 5 going forward and 5 beats 2 going
        // backward.
        if (c != *best_tsc || best_ordinal == -1)
            return 0;
        bool wins = backwards ? candidate_ordinal > best_ordinal : candidate_ordinal < best_ordinal;
        if (!wins)
            return 0;
    }
    *best = candidate;
    *best_tsc = c;
    return 1;
}

// Whether an active searcher waits anywhere in the queue.
static bool any_active() {
    for (uint64_t i = 0; i < dq().count; i++)
        if (searcher_active(searchq_at(i)))
            return true;
    return false;
}

// The result's level by the kind of the matched signal.
static int32_t result_level(const scope_node *s) {
    const ZOQ_Signal *signal = static_cast<const ZOQ_Signal *>(s->scope.entity);
    switch (signal ? signal->type : 0xFF) {
    case ZOQ_KindCore:
    case ZOQ_KindCallstack:
    case ZOQ_KindStack:
    case ZOQ_KindGeneric:
        return static_cast<int32_t>(s->record_index);
    case ZOQ_KindEvent:
        return 1;
    default:
        return 0;
    }
}

uint8_t searcher_step(filter_result *result) {
    searcher_state_t &st = searcher_state;
    scope_node *current = searchq_at(0);
    st.current = current;
    if (!current) {
        st.finished = 1;
        return 0;
    }
    // The best searcher was queued again under its match's key, so its arrival at the front proves
    // the others are no nearer. Until the front or result_searcher changes, further calls return 1
    // at once.
    if (current == st.result_searcher)
        return 1;
    // Inactive searchers sort last, so an exhausted front means all are.
    if (current->position < 0) {
        st.finished = 1;
        return 0;
    }
    if (current->scope_type != SCOPE_SIGNAL)
        search_assert_fail(true, "current->scope_type == 0", __FILE__, __LINE__);
    uint64_t start = current->match.startTsc;
    static constexpr VELOR_Literal kStartTsc("StartTsc");
    static constexpr VELOR_Literal kSearchedPages("SearchedPages");
    VELOR_LogValue64PairOf<VELOR_FirstValue64Type>(
        kStartTsc, static_cast<uint32_t>(start), static_cast<uint32_t>(start >> 32), kSearchedPages,
        static_cast<uint32_t>(st.pages_searched), static_cast<uint32_t>(st.pages_searched >> 32));

    // The searcher leaves the queue before its key can change, so each path below has to put it
    // back or it drops out of the search.
    searchq_pop_front();
    if (current->parent && current->parent->scope_type == SCOPE_TASK)
        current->entry = static_cast<dataset_entry *>(current->parent->scope.entity);
    if (current->match_state != 2) {
        searchq_push_back(current);
        // A searcher that may not match never becomes active again: when no
        // active one is left, nothing more can be found.
        if (!any_active())
            st.finished = 1;
        return 0;
    }

    search_request &req = st.request;
    bool found = current->has_match != 0;
    // A match it held keeps its key: unless another searcher sorts level
    // with it, it goes back to the front it came from.
    bool held = found;
    // The driver runs only when no match is waiting. A match that was not the nearest earlier
    // stays with its searcher and is offered again here instead of being searched for twice.
    if (!found) {
        searcher_find_fn find = st.find ? st.find : ZOQSearch_Find;
        found = find(current, &req, result->value.startTsc, &current->has_match, &current->match,
                     &st.entries_searched, &st.pages_searched, st.callback);
        if (!found)
            current->has_match = 0;
    }
    if (found) {
        // Matches exactly at the start position may already lie behind the search. Going forward
        // from position_ordinal 3, not inclusive and with no known index, a match at range_low is
        // skipped for ordinals up to 3 and kept for 5. An inclusive request keeps ordinal 3's own
        // match; a known index makes ordinal 3 skip just the match with that index.
        uint64_t p = req.backwards ? req.range_high : req.range_low;
        if (current->match.startTsc == p) {
            int32_t po = st.position_ordinal;
            bool side = req.backwards ? current->ordinal >= po : current->ordinal <= po;
            bool incl = !req.inclusive || (current->ordinal != po && po != -1);
            bool index = !req.index_known || current->ordinal != po ||
                         (current->match.index == req.position.index && !req.inclusive);
            if (side && incl && index) {
                // With has_match cleared, the next step asks the driver for another match, and the
                // front place makes this searcher the one stepped.
                current->has_match = 0;
                searchq_push_front(current);
                return 0;
            }
        }
        current->has_match = 1;
        // While no match is held the reset value is no match at all: an
        // ordinal that every searcher beats lets a match exactly at the reset
        // TSC (TSC 0 of a backward search) be taken instead of waiting for ever.
        int32_t no_best = req.backwards ? INT32_MIN : INT32_MAX;
        int32_t best_ordinal = st.result_searcher ? st.result_searcher->ordinal : no_best;
        if (ZOQSearch_KeepNearest(&result->value, current->match, &result->value.startTsc, &req, current->ordinal,
                                  best_ordinal)) {
            st.result_searcher = current;
            dataset_entry *entry = current->entry;
            const ZOQ_Signal *signal = static_cast<const ZOQ_Signal *>(current->scope.entity);
            if (entry && entry->entry_class == DATASET_STATUS && signal && signal->type == ZOQ_KindCallstack &&
                entry->task_fee)
                entry = entry->task_fee;
            result->entry = entry;
            result->level = result_level(current);
        }
    }
    // A freshly found match has a new key and needs the sorted insert. A held match kept its key,
    // so while the present front sorts after it, it can take the front again without a search.
    scope_node *front = searchq_at(0);
    if (held && (front == nullptr || searcher_compare(front, current) > 0))
        searchq_push_front(current);
    else
        searchq_insert_sorted(current);
    return 0;
}

dataset_entry *find_task_by_record(ZOQ_Signal *signal, dataset *set) {
    if (!set)
        return nullptr;
    for (uint32_t v = 0; v < set->vas_count; v++) {
        const dataset_vas *vas = set->vases[v];
        for (uint32_t t = 0; t < vas->tasks.count; t++) {
            dataset_entry *task = vas->tasks.items[t];
            for (uint32_t r = 0; r < task->record_count; r++)
                if (task->records[r] == signal)
                    return task;
        }
    }
    return nullptr;
}
