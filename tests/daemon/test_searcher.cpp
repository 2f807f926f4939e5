// The searcher queue, the searcher order and the step, with fake searchers
// whose matches come from a list of TSCs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <map>
#include <utility>
#include <vector>

#include "daemon/searcher.h"
#include "storage/format/zoq_records.h"
#include "storage/read/zoq_read.h"

namespace {

// One scripted searcher. The queue and the step see only node; fake_find gets back from that node
// to its Fake through the fakes map, so a node must be registered there before it can be searched.
struct Fake {
    scope_node node{};
    std::vector<uint64_t> matches; // in search order
    size_t next = 0;
};

// Keyed by node address and holding plain pointers: the Fakes belong to the fixture's pool, so
// entries left from an earlier test would dangle. SetUp clears the map for that reason.
std::map<scope_node *, Fake *> fakes;

// Stands in for the real search through searcher_state.find. It ignores the range and the request
// and hands out the scripted TSCs one per call, so matches must already be listed in search order:
// descending for a backward search.
bool fake_find(scope_node *s, search_request *, uint64_t, uint8_t *, ZOQ_Value *, uint64_t *, uint64_t *,
               search_match_fn) {
    Fake *f = fakes.at(s);
    if (f->next >= f->matches.size()) {
        // A negative position marks the searcher as exhausted; searcher_compare then sorts it
        // behind the active ones, whatever its key.
        s->position = -1;
        return 0;
    }
    s->match = ZOQ_Value{};
    s->match.startTsc = f->matches[f->next];
    // The index is the match's place in the list, which StartPositionSkip relies on to name an
    // exact entry: index 0 is the first TSC listed.
    s->match.index = f->next;
    f->next++;
    return 1;
}

class SearcherTest : public ::testing::Test {
protected:
    void SetUp() override {
        searcher_state_reset();
        fakes.clear();
    }
    // Runs before the fixture's members are destroyed, so the queue lets go of its node pointers
    // while pool still owns the nodes.
    void TearDown() override { searcher_state_reset(); }

    // Owns the nodes. Each Fake is allocated separately because the queue and fakes keep raw
    // pointers to it, which must survive the vector growing.
    std::vector<std::unique_ptr<Fake>> pool;

    // Creates and registers a searcher but does not queue it. The key goes into match.startTsc,
    // the field the order is taken from. The defaults make it active: match_state 2 may match, and
    // position 0 is not exhausted.
    scope_node *make(int32_t ordinal, uint64_t key, uint32_t match_state = 2, int32_t position = 0) {
        pool.push_back(std::make_unique<Fake>());
        Fake *f = pool.back().get();
        f->node.ordinal = ordinal;
        f->node.match_state = match_state;
        f->node.position = position;
        f->node.match.startTsc = key;
        fakes[&f->node] = f;
        return &f->node;
    }

    std::vector<scope_node *> contents() {
        std::vector<scope_node *> v;
        for (uint64_t i = 0; i < searchq_count(); i++)
            v.push_back(searchq_at(i));
        return v;
    }

    // Strictly less, so it holds only for active searchers with distinct ordinals: two inactive
    // ones compare as 0.
    void expect_sorted() {
        for (uint64_t i = 1; i < searchq_count(); i++)
            EXPECT_LT(searcher_compare(searchq_at(i - 1), searchq_at(i)), 0) << "at " << i;
    }
};

TEST_F(SearcherTest, StaysSortedWhileGrowingAndCapacityDoubles) {
    uint64_t x = 12345;
    std::vector<uint64_t> caps;
    for (int i = 0; i < 600; i++) {
        x = x * 6364136223846793005ull + 1442695040888963407ull;
        // Keys fall in 0..499 for 600 searchers, so some must be equal and the ordinal has to
        // break the tie.
        searchq_insert_sorted(make(i, (x >> 40) % 500));
        // Notes the capacity only when it changes, which leaves the list of growth steps. 600
        // entries do not fit in 512, so the last step is 1024.
        if (caps.empty() || caps.back() != searcher_state.deque.capacity)
            caps.push_back(searcher_state.deque.capacity);
        // Pop now and then so that head moves and insertions use the free
        // room before it.
        if (i % 7 == 3) {
            scope_node *s = searchq_pop_front();
            searchq_insert_sorted(s);
        }
    }
    EXPECT_EQ(caps, (std::vector<uint64_t>{64, 128, 256, 512, 1024}));
    EXPECT_EQ(searchq_count(), 600u);
    expect_sorted();
    searchq_clear();
    EXPECT_EQ(searchq_count(), 0u);
    // Clearing empties the queue but keeps the array for reuse.
    EXPECT_EQ(searcher_state.deque.capacity, 1024u);
    EXPECT_NE(searcher_state.deque.array, nullptr);
}

TEST_F(SearcherTest, FrontHalfInsertionMovesHeadDown) {
    for (int i = 0; i < 6; i++)
        searchq_push_back(make(i, 10 * (i + 1)));
    searchq_pop_front();
    searchq_pop_front(); // head 2: 30 40 50 60
    ASSERT_EQ(searcher_state.deque.head, 2u);
    scope_node *s = make(9, 35);
    // The return value is the position counted from head, not the array slot. 35 belongs at
    // position 1 of four, so only 30 is shifted, one slot down, and head goes from 2 to 1.
    EXPECT_EQ(searchq_insert_at_sorted(s, searchq_count()), 1u);
    EXPECT_EQ(searcher_state.deque.head, 1u);
    scope_node *t = make(10, 55); // back half: head stays
    // Among 30 35 40 50 60, the key 55 belongs at position 4, so 60 moves up instead.
    EXPECT_EQ(searchq_insert_at_sorted(t, searchq_count()), 4u);
    EXPECT_EQ(searcher_state.deque.head, 1u);
    std::vector<uint64_t> keys;
    for (scope_node *n : contents())
        keys.push_back(n->match.startTsc);
    EXPECT_EQ(keys, (std::vector<uint64_t>{30, 35, 40, 50, 55, 60}));
}

TEST_F(SearcherTest, DequeOperations) {
    scope_node *a = make(0, 1), *b = make(1, 2), *c = make(2, 3), *d = make(3, 4);
    EXPECT_EQ(searchq_pop_front(), nullptr);
    EXPECT_EQ(searchq_at(0), nullptr);
    searchq_push_back(b);
    searchq_push_front(a); // head 0: everything moves up
    searchq_push_back(c);
    EXPECT_EQ(contents(), (std::vector<scope_node *>{a, b, c}));
    EXPECT_EQ(searchq_pop_front(), a);
    searchq_push_front(d); // into the slot before head
    EXPECT_EQ(searcher_state.deque.head, 0u);
    EXPECT_EQ(contents(), (std::vector<scope_node *>{d, b, c}));
    searchq_move_to_back(0);
    EXPECT_EQ(contents(), (std::vector<scope_node *>{b, c, d}));
    EXPECT_EQ(searchq_remove_searcher(c), c);
    // Removing a searcher that is no longer queued returns null and leaves the queue as it was.
    EXPECT_EQ(searchq_remove_searcher(c), nullptr);
    EXPECT_EQ(searchq_remove_at(1), d);
    EXPECT_EQ(searchq_remove_at(0), b);
    EXPECT_EQ(searchq_count(), 0u);
    EXPECT_EQ(searcher_state.deque.head, 0u);

    // Reposition: a searcher whose key grew moves back, among those before it.
    searchq_insert_sorted(a);
    searchq_insert_sorted(b);
    searchq_insert_sorted(c);
    // Changing the key of a queued searcher does not move it. The order is stale until it is
    // repositioned.
    a->match.startTsc = 100;
    searchq_move_to_back(0);
    EXPECT_EQ(contents(), (std::vector<scope_node *>{b, c, a}));
    c->match.startTsc = 0;
    searchq_reposition(1);
    EXPECT_EQ(contents(), (std::vector<scope_node *>{c, b, a}));
}

TEST_F(SearcherTest, CompareOrder) {
    struct Case {
        uint64_t ka, kb;
        int32_t oa, ob;
        uint8_t backwards;
        int expected;
    } cases[] = {
        {1, 2, 0, 1, 0, -1},
        {1, 2, 0, 1, 1, 1},
        {5, 5, 0, 1, 0, -1}, // equal keys: smaller ordinal first forward
        {5, 5, 0, 1, 1, 1},  // and larger ordinal first backward
        // Keys across the wrap: the signed difference decides.
        {0xFFFFFFFFFFFFFFF0ull, 0x10, 0, 1, 0, -1},
        {0xFFFFFFFFFFFFFFF0ull, 0x10, 0, 1, 1, 1},
        {0x10, 0xFFFFFFFFFFFFFFF0ull, 0, 1, 0, 1},
    };
    for (const Case &c : cases) {
        searcher_state.request.backwards = c.backwards;
        scope_node *a = make(c.oa, c.ka), *b = make(c.ob, c.kb);
        EXPECT_EQ(searcher_compare(a, b), c.expected) << c.ka << " " << c.kb << " back " << int(c.backwards);
        // Swapping the arguments must flip the sign, or the sorted position would depend on which
        // searcher was being inserted.
        EXPECT_EQ(searcher_compare(b, a), -c.expected);
    }
    searcher_state.request.backwards = 0;
    scope_node *active = make(0, 99);
    // Two ways to be inactive: position -1 (exhausted) and match_state 0 (may not match). Both
    // have key 1, lower than the active searcher's 99, and still sort behind it.
    scope_node *exhausted = make(1, 1, 2, -1), *skipped = make(2, 1, 0, 0);
    EXPECT_EQ(searcher_compare(active, exhausted), -1);
    EXPECT_EQ(searcher_compare(skipped, active), 1);
    EXPECT_EQ(searcher_compare(skipped, exhausted), 0);
    // An inactive searcher is appended, whatever its key.
    searchq_insert_sorted(skipped);
    searchq_insert_sorted(active);
    searchq_insert_sorted(exhausted);
    EXPECT_EQ(contents(), (std::vector<scope_node *>{active, skipped, exhausted}));
}

TEST_F(SearcherTest, KeepNearest) {
    search_request fwd{}, back{};
    back.backwards = 1;
    struct Case {
        const search_request *req;
        uint64_t best, cand;
        int32_t cand_ord, best_ord;
        uint8_t taken;
    } cases[] = {
        {&fwd, 100, 50, 0, -1, 1},
        {&fwd, 100, 150, 0, -1, 0},
        {&fwd, 100, 0x8000000000000000ull, 0, -1, 0}, // unsigned: not nearer
        {&back, 0x10, 0x8000000000000000ull, 0, -1, 1},
        {&fwd, 100, 100, 0, -1, 0},
        {&fwd, 100, 100, 1, 2, 1},
        {&fwd, 100, 100, 3, 2, 0},
        {&back, 100, 100, 3, 2, 1},
        {&back, 100, 100, 1, 2, 0},
    };
    for (const Case &c : cases) {
        ZOQ_Value best{}, cand{};
        cand.startTsc = c.cand;
        uint64_t best_tsc = c.best;
        EXPECT_EQ(ZOQSearch_KeepNearest(&best, cand, &best_tsc, c.req, c.cand_ord, c.best_ord), c.taken)
            << c.best << " " << c.cand;
        // The best TSC changes only together with the best value; a refused candidate leaves it
        // alone.
        EXPECT_EQ(best_tsc, c.taken ? c.cand : c.best);
    }
    ZOQ_Value best{}, never{};
    never.startTsc = 1;
    // A start time at both maxima marks a value that never happens: it is refused although its TSC
    // 1 is nearer than 100.
    never.startTime = Time{INT64_MAX, UINT64_MAX};
    uint64_t best_tsc = 100;
    EXPECT_EQ(ZOQSearch_KeepNearest(&best, never, &best_tsc, &fwd, 0, -1), 0);
}

// A small stand-in for the filter: steps until the nearest match is ready,
// records it and lets its searcher go on, until the search is finished.
std::vector<std::pair<int32_t, uint64_t>> run_filter(uint8_t backwards, int max_steps = 10000) {
    std::vector<std::pair<int32_t, uint64_t>> out;
    searcher_state_t &st = searcher_state;
    filter_result result{};
    // The seed is the farthest TSC in the search direction, so it cannot pass for a nearer match.
    result.value.startTsc = backwards ? 0 : UINT64_MAX;
    for (int i = 0; i < max_steps && !st.finished; i++) {
        // Zero means only that no match is ready yet, not that the search is over; finished tells
        // that. max_steps turns an endless search into a failed check instead of a hang.
        if (!searcher_step(&result))
            continue;
        out.emplace_back(st.result_searcher->ordinal, result.value.startTsc);
        // Consuming a match takes all of these steps: has_match is cleared so the searcher can
        // look for its next one, and the result goes back to the seed. Otherwise a delivered TSC 5
        // would still count as nearer than the following 10.
        st.result_searcher->has_match = 0;
        st.result_searcher = nullptr;
        result = filter_result{};
        result.value.startTsc = backwards ? 0 : UINT64_MAX;
    }
    EXPECT_TRUE(st.finished) << "the search did not end";
    return out;
}

TEST_F(SearcherTest, StepMergesByTimeWithTiesInOrdinalOrder) {
    for (uint8_t backwards : {0, 1}) {
        SCOPED_TRACE(int(backwards));
        searcher_state_reset();
        searcher_state.find = fake_find;
        searcher_state.request.backwards = backwards;
        Fake *f[3];
        for (int i = 0; i < 3; i++) {
            scope_node *n = make(i, 0);
            n->scope_type = SCOPE_SIGNAL;
            f[i] = fakes[n];
        }
        f[0]->matches = {10, 30, 50};
        f[1]->matches = {30, 40};
        f[2]->matches = {5, 30};
        if (backwards)
            for (Fake *x : f)
                std::reverse(x->matches.begin(), x->matches.end());
        // Before their first match the searchers wait at the start of the
        // search, as the filter places them.
        for (Fake *x : f) {
            // INT64_MAX and not UINT64_MAX, because the order uses the signed difference. Against
            // a key of 50, UINT64_MAX gives -51 and would sort last in a backward search, while
            // INT64_MAX gives a positive difference and puts the waiting searcher in front.
            x->node.match.startTsc = backwards ? INT64_MAX : 0;
            searchq_insert_sorted(&x->node);
        }
        auto got = run_filter(backwards);
        // All three searchers match at 30, so the order there is by ordinal, 0 1 2; reversing the
        // whole list gives 2 1 0, the order expected backward.
        std::vector<std::pair<int32_t, uint64_t>> want = {{2, 5}, {0, 10}, {0, 30}, {1, 30},
                                                          {2, 30}, {1, 40}, {0, 50}};
        if (backwards)
            std::reverse(want.begin(), want.end());
        EXPECT_EQ(got, want);
        for (uint64_t i = 0; i < searchq_count(); i++)
            EXPECT_LT(searchq_at(i)->position, 0);
    }
}

TEST_F(SearcherTest, EmptyQueueFinishesAtOnce) {
    filter_result result{};
    // The very step that finishes the search also returns 0, so a caller has to test finished as
    // well.
    EXPECT_EQ(searcher_step(&result), 0);
    EXPECT_TRUE(searcher_state.finished);
}

TEST_F(SearcherTest, OnlyInactiveSearchersFinishInsteadOfSpinning) {
    // Searchers of skipped tasks: never exhausted, never allowed to match.
    searcher_state.find = fake_find;
    for (int i = 0; i < 3; i++) {
        scope_node *n = make(i, 0, 0, 0);
        fakes[n]->matches = {1, 2, 3};
        searchq_push_back(n);
    }
    auto got = run_filter(0, 100);
    EXPECT_TRUE(got.empty());
    EXPECT_EQ(searchq_count(), 3u);
    for (auto &[node, f] : fakes)
        EXPECT_EQ(f->next, 0u) << "a searcher that may not match was searched";
}

TEST_F(SearcherTest, InactiveFrontWithActiveBehindIsMovedBack) {
    searcher_state.find = fake_find;
    scope_node *skipped = make(0, 0, 0, 0);
    scope_node *live = make(1, 0);
    live->scope_type = SCOPE_SIGNAL;
    fakes[live]->matches = {7};
    // A sorted insertion would put the active searcher first, so push_back is used to get an
    // inactive front. The step must pass over it rather than take it as the end of the search.
    searchq_push_back(skipped); // unsorted on purpose
    searchq_push_back(live);
    auto got = run_filter(0, 100);
    EXPECT_EQ(got, (std::vector<std::pair<int32_t, uint64_t>>{{1, 7}}));
}

TEST_F(SearcherTest, StartPositionSkip) {
    // Forward from the entry at TSC 20 of searcher 1: with inclusive off that
    // very entry is discarded, with inclusive on it comes first.
    for (uint8_t inclusive : {0, 1}) {
        SCOPED_TRACE(int(inclusive));
        searcher_state_reset();
        fakes.clear();
        searcher_state.find = fake_find;
        searcher_state.request.inclusive = inclusive;
        searcher_state.request.range_low = 20;
        searcher_state.request.index_known = 1;
        // Together with ordinal 1 and TSC 20 this names the first match of b, since fake_find
        // numbers matches from 0.
        searcher_state.request.position.index = 0;
        searcher_state.position_ordinal = 1;
        scope_node *a = make(0, 0), *b = make(1, 0), *c = make(2, 0);
        fakes[a]->matches = {20, 25}; // before the position at the same TSC: skipped
        fakes[b]->matches = {20, 30}; // the position itself
        fakes[c]->matches = {20};     // after the position: kept
        // All keys are 0, so pushing in ordinal order already gives a sorted queue.
        for (scope_node *n : {a, b, c})
            searchq_push_back(n);
        auto got = run_filter(0);
        // The 20 of searcher 0 is missing from both lists: its ordinal lies before the position's,
        // so inclusive does not bring it back. Its 25 is past the position and stays.
        std::vector<std::pair<int32_t, uint64_t>> want;
        if (inclusive)
            want = {{1, 20}, {2, 20}, {0, 25}, {1, 30}};
        else
            want = {{2, 20}, {0, 25}, {1, 30}};
        EXPECT_EQ(got, want);
    }
}

TEST_F(SearcherTest, ResultLevelAndEntryByKind) {
    searcher_state.find = fake_find;
    ZOQ_Signal event{};
    event.type = ZOQ_KindEvent;
    scope_node *n = make(0, 0);
    n->scope.entity = &event;
    fakes[n]->matches = {3};
    searchq_push_back(n);
    filter_result result{};
    result.value.startTsc = UINT64_MAX;
    while (!searcher_step(&result))
        ASSERT_FALSE(searcher_state.finished);
    // The level follows from the type of the signal the searcher's scope points to; here an event
    // gives 1.
    EXPECT_EQ(result.level, 1);
    EXPECT_EQ(result.value.startTsc, 3u);
}

} // namespace
