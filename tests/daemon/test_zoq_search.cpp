// The signal search engine against a brute-force scan with the reader's
// signal iterators, over trace files deep enough to exercise branch levels,
// subtree skipping, parking, leaf boundaries and split values; plus the
// kind masks, the page test and the masks of a scope node.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/zoqgen_scripts.h"
#include "daemon/dataset.h"
#include "daemon/scope.h"
#include "daemon/searcher.h"
#include "daemon/zoq_search.h"
#include "dataset_fixture.h"
#include "foundation/genalloc.h"
#include "storage/read/zoq_pageview.h"
#include "storage/read/zoq_query.h"
#include "storage/read/zoq_read.h"
#include "storage/format/zoq_records.h"

namespace {

// ---- The fixture file ----

constexpr uint64_t kLevelCount = 90000; // a three-level tree of a TO variable
constexpr uint64_t kRareLevel = 61234;  // the one record with value 777
constexpr uint64_t kStatusCount = 5000;
constexpr uint64_t kRareStatus = 3777; // the one record of status 2
constexpr uint64_t kSideCount = 3000;  // FROM and BOTH variables
constexpr uint64_t kSmallCount = 40;   // a one-leaf variable
constexpr uint64_t kCallCount = 4000;
constexpr uint64_t kEventCount = 2000;

uint64_t level_value(uint64_t i) {
    return i == kRareLevel ? 777 : (i * 7 + i / 13) % 13;
}
uint64_t side_value(uint64_t i) {
    return (i * 5 + i / 7) % 11;
}

std::string deep_script() {
    std::vector<std::pair<uint64_t, std::string>> data;
    auto var = [&](uint64_t t, int id, uint64_t v) {
        data.emplace_back(t, "VAR time=" + std::to_string(t) + " id=" + std::to_string(id) +
                                 " group=0x10 group_type=vas task=0x20 value=" + std::to_string(v));
    };
    for (uint64_t i = 1; i <= kLevelCount; i++)
        var(i * 10, 0x30, level_value(i));
    for (uint64_t i = 1; i <= kSideCount; i++) {
        var(i * 13 + 1, 0x31, side_value(i));
        var(i * 11 + 2, 0x32, side_value(i + 3));
    }
    // Nested calls of three functions: enter a, enter b, leave b, leave a, ...
    for (uint64_t i = 1; i <= kCallCount; i++) {
        uint64_t t = i * 9 + 4;
        static const char *const kinds[4] = {"ENTER", "ENTER", "LEAVE", "LEAVE"};
        static const char *const addresses[4][2] = {
            {"0x1000", "0x2000"}, {"0x1100", "0x1100"}, {"0x1100", "0x1100"}, {"0x1000", "0x2000"}};
        data.emplace_back(t, "FNC time=" + std::to_string(t) + " task=0x20 kind=" + kinds[i % 4] +
                                 " address=" + addresses[i % 4][(i / 4) % 2]);
    }
    for (uint64_t i = 1; i <= kEventCount; i++) {
        uint64_t t = i * 17 + 6;
        data.emplace_back(t, "EVT time=" + std::to_string(t) + " task=0x20 text=\"" +
                                 (i % 3 == 0   ? "tick"
                                  : i % 3 == 1 ? "tock"
                                               : "tack") +
                                 "\"");
    }
    for (uint64_t i = 1; i <= kSmallCount; i++)
        var(i * 1000 + 5, 0x33, i % 4);
    for (uint64_t i = 1; i <= kStatusCount; i++) {
        uint64_t t = i * 7 + 3;
        uint64_t status = i == kRareStatus ? 2 : (i % 2 == 0 ? 0 : 3);
        data.emplace_back(t, "STS time=" + std::to_string(t) + " task=0x20 status=" + std::to_string(status));
        // Every 500th time also holds a status that the newer record at the
        // same TSC ends at once: a zero-length interval.
        if (i % 500 == 0) data.emplace_back(t, "STS time=" + std::to_string(t) + " task=0x20 status=1");
    }
    std::stable_sort(data.begin(), data.end(),
                     [](const auto &a, const auto &b) { return a.first > b.first; });
    std::string s = R"(option raw_page_size 8192
option branch_page_size 8192
switch CreateBinaryStatuses off
switch CreateBinaryHwtStatuses off
switch CreateSystemLoad off
TGT frequency=1000000000
ADL id=0x10 name="proc" exe="proc.elf"
ETD key=1 name="state" status=1
ESD key=1 number=0 name="run"
ESD key=1 number=1 name="blink"
ESD key=1 number=2 name="rare"
ESD key=1 number=3 name="wait"
TDL id=0x20 vas=0x10 name="main" status_enum=0x8001
FDL name="alpha" vas=0x10 exe="proc.elf" low=0x1000 high=0x1100
FDL name="beta" vas=0x10 exe="proc.elf" low=0x1100 high=0x1200
FDL name="gamma" vas=0x10 exe="proc.elf" low=0x2000 high=0x2100
VDL id=0x30 group=0x10 group_type=vas name="level" value_type=uint64
VDL id=0x31 group=0x10 group_type=vas name="fromvar" value_type=uint64 trans=from
VDL id=0x32 group=0x10 group_type=vas name="bothvar" value_type=uint64 trans=both
VDL id=0x33 group=0x10 group_type=vas name="small" value_type=uint64
PRP key=FILE_UNIQUIFIER value=0x5eed
)";
    for (const auto &d : data)
        s += d.second + "\n";
    return s;
}

// One value as both sides report it.
struct Hit {
    uint64_t start, index, end;
    bool operator==(const Hit &o) const { return start == o.start && index == o.index && end == o.end; }
};
std::ostream &operator<<(std::ostream &os, const Hit &h) {
    return os << "(" << h.start << "," << h.index << "," << h.end << ")";
}

// The predicate the test callback applies.
struct Pred {
    bool status = false; // compare the status index, else the variable's sample
    uint64_t want = 0;
    bool test(const ZOQ_Value &v) const { return status ? v.status.statusIndex == want : v.value == want; }
};
Pred g_pred;
std::vector<ZOQ_Value> g_examined;

bool test_callback(ZOQ_Value *v, search_query *, search_request *, scope_node *, ZOQ_Signal *, int32_t) {
    g_examined.push_back(*v);
    return g_pred.test(*v);
}

struct WalkRun {
    std::vector<Hit> hits;
    std::vector<uint64_t> keys; // the queue key after every call
    uint64_t pages = 0, entries = 0, calls = 0;
};

// A searcher of one signal with query q, as a filter makes one.
scope_node signal_searcher(ZOQ_Signal *sig, search_query *q) {
    scope_node node{};
    node.scope_type = SCOPE_SIGNAL;
    node.scope.entity = sig;
    node.match_state = 2;
    node.query = q;
    return node;
}

// Drives one searcher as the filter does with no other searcher: the
// bound is the far end, and the driver is called until it is exhausted.
WalkRun drive(ZOQ_Signal *sig, search_query *q, uint64_t lo, uint64_t hi, bool back, uint64_t limit,
              uint64_t bound_forward = UINT64_MAX, uint64_t bound_backward = 0) {
    WalkRun run;
    scope_node node = signal_searcher(sig, q);
    node.walk.pages_limit[back ? 1 : 0] = limit;
    search_request r{};
    r.range_low = lo;
    r.range_high = hi;
    r.backwards = back;
    r.compile_status = 1;
    uint64_t bound = back ? bound_backward : bound_forward;
    while (node.position >= 0 && run.calls < 1000000) {
        run.calls++;
        if (ZOQSearch_Find(&node, &r, bound, &node.has_match, &node.match, &run.entries, &run.pages,
                           test_callback))
            run.hits.push_back({node.match.startTsc, node.match.index, node.match.endTsc});
        run.keys.push_back(node.match.startTsc);
        if (bound != (back ? 0 : UINT64_MAX) && node.position >= 0 && !node.has_match &&
            (back ? node.match.startTsc < bound : node.match.startTsc > bound))
            break; // parked at the bound
        node.has_match = 0;
    }
    ZOQSearch_ResetWalk(&node);
    return run;
}

class ZoqSearchTest : public ::testing::Test {
  protected:
    static dstest::TempDir *dir;
    static ZOQ_File *file;
    static std::vector<ZOQ_Value> *all_values[7];

    static void SetUpTestSuite() {
        dir = new dstest::TempDir;
        std::string path = dir->path("deep.zoq");
        if (dstest::run_zoqgen(*dir, deep_script(), path) == 0) file = ZOQ_LoadFile(path.c_str());
    }
    static void TearDownTestSuite() {
        for (auto *&v : all_values) {
            delete v;
            v = nullptr;
        }
        ZOQSearch_FreeBuffers();
        ZOQ_FreeFile(file);
        file = nullptr;
        delete dir;
        dir = nullptr;
    }
    void SetUp() override {
        ASSERT_NE(file, nullptr);
        g_examined.clear();
    }

    // Calls f(name, sig, leaf, cap, full, n) for every leaf of each signal
    // of the leaf-read tests: leaf is its page offset and first record, cap
    // the room a read of it needs, full its n values as the plain decoding
    // gives them.
    template <class F> static void for_each_leaf(F &&f);

    static ZOQ_Signal *find(const char *name, uint8_t type) {
        ZOQ_Signal *signals = nullptr;
        uint32_t n = ZOQ_GetSignals(file, &signals);
        for (uint32_t i = 0; i < n; i++)
            if (signals[i].type == type && signals[i].name && std::strcmp(signals[i].name, name) == 0 &&
                signals[i].recordCount != 0)
                return &signals[i];
        return nullptr;
    }

    // Every value of the signal, newest first, read with a signal iterator.
    static std::vector<ZOQ_Value> iterate(ZOQ_Signal *sig) {
        std::vector<ZOQ_Value> out;
        ZOQ_SignalIterator it;
        ZOQ_SignalIterInit(&it, sig, 0, sig->endTsc, 0, 0, 0);
        ZOQ_Value v;
        while (ZOQ_SignalIterPrevValue(&it, &v)) {
        }
        if (ZOQ_SignalIterGet(&it, &v)) out.push_back(v);
        while (ZOQ_SignalIterNext(&it, &v))
            out.push_back(v);
        ZOQ_SignalIterFini(&it);
        return out;
    }
    static const std::vector<ZOQ_Value> &values_of(int slot, ZOQ_Signal *sig) {
        if (all_values[slot] == nullptr) all_values[slot] = new std::vector<ZOQ_Value>(iterate(sig));
        return *all_values[slot];
    }

    static std::vector<Hit> brute(const std::vector<ZOQ_Value> &values, const ZOQ_Signal *sig, uint64_t lo,
                                  uint64_t hi, bool back) {
        std::vector<Hit> out;
        bool interval = sig->type == ZOQ_KindStatus || sig->type == ZOQ_KindCore;
        for (const ZOQ_Value &v : values) {
            if (v.startTsc < lo || v.startTsc > hi || !g_pred.test(v)) continue;
            if (interval && v.endTsc <= v.startTsc) continue;
            out.push_back({v.startTsc, v.index, v.endTsc});
        }
        std::sort(out.begin(), out.end(), [back](const Hit &a, const Hit &b) {
            if (a.start != b.start) return back ? a.start > b.start : a.start < b.start;
            return back ? a.index < b.index : a.index > b.index;
        });
        return out;
    }

    static void check_against_brute_force(int rounds);
    static void check_merged_queue();

};
dstest::TempDir *ZoqSearchTest::dir = nullptr;
ZOQ_File *ZoqSearchTest::file = nullptr;
std::vector<ZOQ_Value> *ZoqSearchTest::all_values[7] = {};

// Sets the values a resting searcher keeps for one scope; the searchers
// made in it keep theirs after it.
struct WindowValues {
    uint32_t previous;
    explicit WindowValues(uint32_t n) : previous(ZOQSearch_SetWindowValues(n)) {}
    ~WindowValues() { ZOQSearch_SetWindowValues(previous); }
};

search_query all_pages() {
    search_query q{};
    q.combined = ~0ull;
    return q;
}

// Walks [lo, hi] one way with a pattern that nothing matches and checks that
// the walk read the held leaves (those with a record of the range) and at
// most one more, where the range ends; returns the pages it read.
uint64_t range_pages(ZOQ_Signal *sig, uint64_t lo, uint64_t hi, bool back, size_t held) {
    search_query q = all_pages();
    WalkRun run = drive(sig, &q, lo, hi, back, UINT64_MAX);
    EXPECT_TRUE(run.hits.empty());
    EXPECT_GE(run.pages, held);
    EXPECT_LE(run.pages, held + 1);
    return run.pages;
}

TEST_F(ZoqSearchTest, FixtureHasTheExpectedTrees) {
    ZOQ_Signal *level = find("level", ZOQ_KindVariable);
    ZOQ_Signal *small = find("small", ZOQ_KindVariable);
    ZOQ_Signal *status = find("main", ZOQ_KindStatus);
    ASSERT_TRUE(level && small && status);
    EXPECT_GE(ZOQ_GetRawStreamDescriptor(level)->depth, 3u);
    EXPECT_EQ(ZOQ_GetRawStreamDescriptor(small)->depth, 1u);
    EXPECT_GE(ZOQ_GetRawStreamDescriptor(status)->depth, 2u);
    EXPECT_EQ(values_of(0, level).size(), kLevelCount);
    ZOQ_Signal *calls = find("main", ZOQ_KindCallstack);
    ZOQ_Signal *events = find("main", ZOQ_KindEvent);
    ASSERT_TRUE(calls && events);
    EXPECT_GE(ZOQ_GetRawStreamDescriptor(calls)->depth, 2u);
    EXPECT_EQ(events->recordCount, kEventCount);
}

// The engine's matches, in order and with their record indexes, are those of
// a scan over all values, for random values, ranges and both directions, on
// TO, FROM and BOTH variables and a status signal.
TEST_F(ZoqSearchTest, MatchesEqualBruteForceScan) {
    check_against_brute_force(12);
}

// The same with searchers that keep only a few values of their leaf between
// calls and decode the rest again from the raw page: windows of one value,
// of a few, and of more than a leaf holds.
TEST_F(ZoqSearchTest, WindowedLeavesGiveTheSameMatches) {
    for (uint32_t window : {1u, 3u, 16u, 100000u}) {
        SCOPED_TRACE("window " + std::to_string(window));
        WindowValues scoped(window);
        check_against_brute_force(4);
    }
}

void ZoqSearchTest::check_against_brute_force(int rounds) {
    struct Case {
        const char *name;
        uint8_t type;
        int slot;
        bool status;
        uint64_t values;
    };
    const Case cases[] = {
        {"level", ZOQ_KindVariable, 0, false, 13},   {"fromvar", ZOQ_KindVariable, 1, false, 11},
        {"bothvar", ZOQ_KindVariable, 2, false, 11}, {"small", ZOQ_KindVariable, 3, false, 4},
        {"main", ZOQ_KindStatus, 4, true, 4},        {"main", ZOQ_KindCallstack, 5, false, 0},
        {"main", ZOQ_KindEvent, 6, false, 0},
    };
    std::mt19937_64 rng(12345);
    for (const Case &c : cases) {
        ZOQ_Signal *sig = find(c.name, c.type);
        ASSERT_NE(sig, nullptr) << c.name;
        const std::vector<ZOQ_Value> &values = values_of(c.slot, sig);
        ASSERT_FALSE(values.empty());
        uint64_t first = sig->startTsc, last = sig->endTsc;
        for (int round = 0; round < rounds; round++) {
            // Kinds without small sample values match one of their own signatures.
            g_pred = {c.status, c.values != 0 ? rng() % c.values : values[rng() % values.size()].value};
            uint64_t a = first + rng() % (last - first + 20), b = first + rng() % (last - first + 20);
            if (round == 0) a = 0, b = UINT64_MAX; // everything
            if (round == 1) b = a;                 // one TSC
            uint64_t lo = std::min(a, b), hi = std::max(a, b);
            for (bool back : {false, true}) {
                SCOPED_TRACE(std::string(c.name) + " want " + std::to_string(g_pred.want) + " range " +
                             std::to_string(lo) + ".." + std::to_string(hi) +
                             (back ? " backward" : " forward"));
                search_query q = all_pages();
                WalkRun run = drive(sig, &q, lo, hi, back, UINT64_MAX);
                EXPECT_EQ(run.hits, brute(values, sig, lo, hi, back));
            }
        }
    }
}

// Every value of the status signal the iterator sees is examined once, and
// nothing outside the range is.
TEST_F(ZoqSearchTest, EveryValueIsExaminedOnce) {
    ZOQ_Signal *sig = find("main", ZOQ_KindStatus);
    ASSERT_NE(sig, nullptr);
    g_pred = {true, 99};
    search_query q = all_pages();
    WalkRun run = drive(sig, &q, 0, UINT64_MAX, false, UINT64_MAX);
    EXPECT_TRUE(run.hits.empty());
    std::multiset<std::pair<uint64_t, uint64_t>> seen, expected;
    for (const ZOQ_Value &v : g_examined)
        seen.insert({v.startTsc, v.index});
    for (const ZOQ_Value &v : values_of(4, sig))
        expected.insert({v.startTsc, v.index});
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(run.entries, expected.size());
}

// A status that occurs in one leaf: only the leaves whose signature holds it
// are read, yet the progress counter reaches the limit the filter set.
TEST_F(ZoqSearchTest, RareStatusReadsOneLeaf) {
    ZOQ_Signal *sig = find("main", ZOQ_KindStatus);
    ASSERT_NE(sig, nullptr);
    const ZOQ_StreamDescriptor *d = ZOQ_GetRawStreamDescriptor(sig);
    uint64_t leaves = (sig->recordCount + d->entriesPerLeaf - 1) / d->entriesPerLeaf;
    ASSERT_GE(leaves, 4u);
    g_pred = {true, 2};
    search_query q{};
    for (const ZOQ_Value &v : values_of(4, sig))
        if (g_pred.test(v)) q.combined |= v.value;
    ASSERT_NE(q.combined, 0u);
    for (bool back : {false, true}) {
        g_examined.clear();
        uint64_t limit = ZOQ_CountLeavesBetween(sig, sig->startTsc, sig->endTsc);
        WalkRun run = drive(sig, &q, 0, UINT64_MAX, back, limit);
        ASSERT_EQ(run.hits.size(), 1u);
        EXPECT_EQ(run.hits[0].start, kRareStatus * 7 + 3);
        std::set<uint64_t> read;
        for (const ZOQ_Value &v : g_examined)
            read.insert(v.index / d->entriesPerLeaf);
        EXPECT_EQ(read.size(), 1u);
        EXPECT_LT(read.size(), leaves);
        EXPECT_LE(run.pages, limit);
        EXPECT_GT(run.pages, 1u);
        EXPECT_EQ(run.entries, sig->recordCount);
    }
}

// The page counter never passes the searcher's limit.
TEST_F(ZoqSearchTest, PagesAreCappedByTheLimit) {
    ZOQ_Signal *sig = find("level", ZOQ_KindVariable);
    ASSERT_NE(sig, nullptr);
    g_pred = {false, 777};
    for (uint64_t limit : {0ull, 3ull}) {
        search_query q = all_pages();
        WalkRun run = drive(sig, &q, 0, UINT64_MAX, false, limit);
        EXPECT_EQ(run.pages, limit);
        EXPECT_EQ(run.hits.size(), 1u);
    }
}

TEST_F(ZoqSearchTest, ZeroLengthStatusesNeverMatch) {
    ZOQ_Signal *sig = find("main", ZOQ_KindStatus);
    ASSERT_NE(sig, nullptr);
    g_pred = {true, 1};
    size_t zero_length = 0;
    for (const ZOQ_Value &v : values_of(4, sig))
        if (g_pred.test(v) && v.endTsc <= v.startTsc) zero_length++;
    ASSERT_GT(zero_length, 0u); // the fixture does hold them
    for (bool back : {false, true}) {
        g_examined.clear();
        search_query q = all_pages();
        WalkRun run = drive(sig, &q, 0, UINT64_MAX, back, UINT64_MAX);
        EXPECT_TRUE(run.hits.empty());
        size_t examined = 0;
        for (const ZOQ_Value &v : g_examined)
            examined += g_pred.test(v);
        EXPECT_EQ(examined, zero_length);
    }
}

TEST_F(ZoqSearchTest, DepthOneTreeIsOneLeaf) {
    ZOQ_Signal *sig = find("small", ZOQ_KindVariable);
    ASSERT_NE(sig, nullptr);
    g_pred = {false, 1};
    search_query q = all_pages();
    WalkRun run = drive(sig, &q, 0, UINT64_MAX, false, UINT64_MAX);
    ASSERT_EQ(run.hits.size(), kSmallCount / 4);
    EXPECT_EQ(run.hits.front().start, 1 * 1000 + 5u);
    EXPECT_EQ(run.hits.front().index, kSmallCount - 1);
    EXPECT_EQ(run.pages, 1u); // the one leaf, counted when its level ends
}

// A range that ends before the signal starts exhausts the searcher on its
// first walk, in either direction.
TEST_F(ZoqSearchTest, RangeBeforeTheSignal) {
    for (const char *name : {"level", "small"}) {
        ZOQ_Signal *sig = find(name, ZOQ_KindVariable);
        ASSERT_NE(sig, nullptr);
        g_pred = {false, 1};
        for (bool back : {false, true}) {
            search_query q = all_pages();
            WalkRun run = drive(sig, &q, 0, sig->startTsc - 1, back, UINT64_MAX);
            EXPECT_TRUE(run.hits.empty()) << name;
            EXPECT_EQ(run.calls, 1u) << name;
            EXPECT_TRUE(g_examined.empty()) << name;
        }
    }
}

// A searcher whose next subtree lies beyond the best match so far parks with
// a key not past its next match, and finds it once the bound moves.
TEST_F(ZoqSearchTest, ParksAtTheBound) {
    ZOQ_Signal *sig = find("level", ZOQ_KindVariable);
    ASSERT_NE(sig, nullptr);
    g_pred = {false, 777};
    const uint64_t rare = kRareLevel * 10;
    for (bool back : {false, true}) {
        g_examined.clear();
        search_query q = all_pages();
        scope_node node = signal_searcher(sig, &q);
        search_request r{};
        r.range_low = 0;
        r.range_high = UINT64_MAX;
        r.backwards = back;
        uint64_t entries = 0, pages = 0;
        // Another searcher holds a match far before the rare value.
        uint64_t bound = back ? rare + 300000 : rare - 300000;
        bool found = false;
        int calls = 0;
        while (node.position >= 0 && calls++ < 100000) {
            found = ZOQSearch_Find(&node, &r, bound, &node.has_match, &node.match, &entries, &pages,
                                   test_callback);
            ASSERT_FALSE(found);
            if (back ? node.match.startTsc < bound : node.match.startTsc > bound) break;
        }
        ASSERT_GE(node.position, 0);
        uint64_t key = node.match.startTsc;
        EXPECT_TRUE(back ? key >= rare : key <= rare) << key;
        EXPECT_TRUE(back ? key < bound : key > bound) << key;
        // Nothing is examined beyond the bound.
        for (const ZOQ_Value &v : g_examined)
            EXPECT_TRUE(back ? v.startTsc >= bound : v.startTsc <= bound);
        // Parked again with the same bound: the same key, nothing read.
        size_t examined = g_examined.size();
        ASSERT_FALSE(
            ZOQSearch_Find(&node, &r, bound, &node.has_match, &node.match, &entries, &pages, test_callback));
        EXPECT_EQ(node.match.startTsc, key);
        EXPECT_EQ(g_examined.size(), examined);
        // The best moved past it: the rare value is found.
        bound = back ? 0 : UINT64_MAX;
        calls = 0;
        while (!found && node.position >= 0 && calls++ < 100000)
            found = ZOQSearch_Find(&node, &r, bound, &node.has_match, &node.match, &entries, &pages,
                                   test_callback);
        ASSERT_TRUE(found);
        EXPECT_EQ(node.match.startTsc, rare);
        EXPECT_EQ(node.match.index, kLevelCount - kRareLevel);
        ZOQSearch_ResetWalk(&node);
    }
}

// Queue keys never pass the next match: every key after a call is at or
// before the start of the match found next.
TEST_F(ZoqSearchTest, QueueKeysNeverPassTheNextMatch) {
    ZOQ_Signal *sig = find("level", ZOQ_KindVariable);
    ASSERT_NE(sig, nullptr);
    g_pred = {false, 777};
    for (bool back : {false, true}) {
        search_query q = all_pages();
        WalkRun run = drive(sig, &q, 0, UINT64_MAX, back, UINT64_MAX);
        ASSERT_EQ(run.hits.size(), 1u);
        uint64_t rare = run.hits[0].start;
        size_t at = 0;
        while (at < run.keys.size() && run.keys[at] != rare)
            at++;
        ASSERT_LT(at, run.keys.size());
        for (size_t i = 0; i < at; i++)
            EXPECT_TRUE(back ? run.keys[i] >= rare : run.keys[i] <= rare) << i;
    }
}

// A range that begins and ends inside a tree of three levels: the walk reads
// the leaves that hold a record of the range, and at most one more where the
// range ends, never the rest of the subtree or tree beyond it. Every leaf the
// walk reads is counted once, when its level ends.
TEST_F(ZoqSearchTest, RangeInsideTheTreeReadsOnlyItsLeaves) {
    ZOQ_Signal *sig = find("level", ZOQ_KindVariable);
    ASSERT_NE(sig, nullptr);
    const ZOQ_StreamDescriptor *d = ZOQ_GetRawStreamDescriptor(sig);
    ASSERT_GE(d->depth, 3u);
    const std::vector<ZOQ_Value> &values = values_of(0, sig);
    g_pred = {false, 999}; // no sample has it: the walk goes through the whole range
    const std::pair<uint64_t, uint64_t> ranges[] = {
        {100000, 300000}, {450000, 452000}, {300000, 899990}, {123455, 123465}, {777770, 777770},
        // From the older subtree of the root into the newer one.
        {10, 600000}, {10, 100000}, {20000, 30000}, {27040, 27060},
    };
    for (const auto &[lo, hi] : ranges) {
        std::set<uint64_t> held;
        for (const ZOQ_Value &v : values)
            if (v.startTsc >= lo && v.startTsc <= hi) held.insert(v.index / d->entriesPerLeaf);
        ASSERT_FALSE(held.empty());
        for (bool back : {false, true}) {
            SCOPED_TRACE(std::to_string(lo) + ".." + std::to_string(hi) + (back ? " backward" : " forward"));
            range_pages(sig, lo, hi, back, held.size());
        }
    }
}

// Files of other shapes that the writer writes: one still being written whose
// oldest published leaf holds only its first TSC (the signal starts one TSC
// above it), and variables whose item has a begin or an end of its own inside
// its records, so that keys lie below the signal's start or above its end.
// Each has a finished twin with the same tree and no bounds of its own.
class SoundTreeShapes : public ::testing::Test {
  protected:
    static constexpr uint64_t kValues = 100000; // value k % 10 at TSC k * 1000
    static constexpr uint64_t kPublished = 350 * 256 + 1;
    static constexpr uint64_t kBegin = 300500, kEnd = 99700000;

    struct Shape {
        const char *name;
        int twin; // the shape with the same tree, finished and without bounds of its own
        testutil::LevelValues values;
        ZOQ_File *file = nullptr;
    };
    static dstest::TempDir *dir;
    static Shape shapes[5];

    static void SetUpTestSuite() {
        dir = new dstest::TempDir;
        for (Shape &shape : shapes) {
            std::string path = dir->path(std::string(shape.name) + ".zoq");
            if (dstest::run_zoqgen(*dir, testutil::level_values_script(shape.values), path) == 0)
                shape.file = ZOQ_LoadFile(path.c_str());
        }
    }
    static void TearDownTestSuite() {
        ZOQSearch_FreeBuffers();
        for (Shape &shape : shapes) {
            ZOQ_FreeFile(shape.file);
            shape.file = nullptr;
        }
        delete dir;
        dir = nullptr;
    }

    static ZOQ_Signal *level(const Shape &shape) {
        ZOQ_Signal *signals = nullptr;
        uint32_t n = shape.file ? ZOQ_GetSignals(shape.file, &signals) : 0;
        for (uint32_t i = 0; i < n; i++)
            if (signals[i].type == ZOQ_KindVariable && std::strcmp(signals[i].name, "level") == 0 &&
                signals[i].recordCount != 0)
                return &signals[i];
        return nullptr;
    }
};
dstest::TempDir *SoundTreeShapes::dir = nullptr;
SoundTreeShapes::Shape SoundTreeShapes::shapes[5] = {
    {"written", 1, {kValues, kPublished + 1000, 10, "", 0, kPublished}},
    {"published", 1, {kValues, kPublished, 10, "", 0, 0}},
    {"begin", 4, {kValues, kValues, 10, "BEGIN_AT_SPECIFIED", kBegin, 0}},
    {"end", 4, {kValues, kValues, 10, "END_AT_SPECIFIED", kEnd, 0}},
    {"finished", 4, {kValues, kValues, 10, "", 0, 0}},
};

// Ranges that begin or end at the signal's bounds or inside the three-level
// tree read the leaves that hold a record of the range, and at most one more
// (none for a range that ends before the signal starts); a range within the
// signal's bounds reads exactly the pages that it reads on the finished twin.
TEST_F(SoundTreeShapes, RangesAtTheBoundsAndInsideReadOnlyTheirLeaves) {
    g_pred = {false, 999}; // no sample has it: the walk goes through the whole range
    for (const Shape &shape : shapes) {
        SCOPED_TRACE(shape.name);
        ZOQ_Signal *sig = level(shape), *twin = level(shapes[shape.twin]);
        ASSERT_TRUE(sig && twin);
        const ZOQ_StreamDescriptor *d = ZOQ_GetRawStreamDescriptor(sig);
        ASSERT_GE(d->depth, 3u);
        ASSERT_EQ(twin->recordCount, sig->recordCount);
        const uint64_t first = (kValues - sig->recordCount + 1) * 1000, last = kValues * 1000;
        // Where the root's oldest subtree ends (records are stored newest first).
        const uint64_t edge = (kValues - d->entriesPerLeaf * d->entriesPerBranch) * 1000;
        const uint64_t start = sig->startTsc, end = sig->endTsc;
        const std::string name = shape.name;
        EXPECT_EQ(start, name == "written" ? first + 1 : name == "begin" ? kBegin : first);
        EXPECT_EQ(end, name == "end" ? kEnd : last);
        const std::pair<uint64_t, uint64_t> ranges[] = {
            {first, first},      {first, first + 5000},     {start, start + 5000},      {first, edge + 500},
            {start, edge - 500}, {edge - 500, edge + 500},  {edge - 500, end},          {end - 5000, end},
            {end - 300000, end - 1}, {end, last},           {first, last},              {start + 20000, end - 20000},
        };
        for (const auto &[lo, hi] : ranges) {
            std::set<uint64_t> held;
            for (uint64_t i = 0; i < sig->recordCount && hi >= start; i++) {
                uint64_t t = (kValues - i) * 1000;
                if (t >= lo && t <= hi) held.insert(i / d->entriesPerLeaf);
            }
            for (bool back : {false, true}) {
                SCOPED_TRACE(std::to_string(lo) + ".." + std::to_string(hi) + (back ? " backward" : " forward"));
                uint64_t pages = range_pages(sig, lo, hi, back, held.size());
                if (lo >= start && hi <= end) {
                    search_query q = all_pages();
                    EXPECT_EQ(pages, drive(twin, &q, lo, hi, back, UINT64_MAX).pages);
                }
            }
        }
    }
}

// A variable with a begin or an end of its own: every value the walk finds
// starts inside [start, end] and ends no later than end, both ways, and they
// are the values of the finished twin that start there, ended at end. A
// backward walk whose bound lies past the end parks at the TSC it tested,
// below the bound, at its first call.
TEST_F(SoundTreeShapes, ValuesKeepToTheItemsLifetime) {
    g_pred = {false, 0}; // every tenth value
    for (int k : {2, 3}) {
        const Shape &shape = shapes[k];
        SCOPED_TRACE(shape.name);
        ZOQ_Signal *sig = level(shape), *twin = level(shapes[shape.twin]);
        ASSERT_TRUE(sig && twin);
        const uint64_t start = sig->startTsc, end = sig->endTsc;
        for (bool back : {false, true}) {
            SCOPED_TRACE(back ? "backward" : "forward");
            search_query q = all_pages();
            std::vector<Hit> want;
            for (Hit h : drive(twin, &q, 0, UINT64_MAX, back, UINT64_MAX).hits) {
                if (h.start < start || h.start > end) continue;
                h.end = std::min(h.end, end);
                want.push_back(h);
            }
            ASSERT_FALSE(want.empty());
            EXPECT_EQ(drive(sig, &q, 0, UINT64_MAX, back, UINT64_MAX).hits, want);
        }
    }
    ZOQ_Signal *ended = level(shapes[3]);
    ASSERT_NE(ended, nullptr);
    search_query q = all_pages();
    const uint64_t bound = (kEnd + kValues * 1000) / 2;
    WalkRun run = drive(ended, &q, 0, UINT64_MAX, true, UINT64_MAX, UINT64_MAX, bound);
    EXPECT_EQ(run.calls, 1u);
    ASSERT_FALSE(run.keys.empty());
    EXPECT_LE(run.keys.back(), kEnd);
}

// A start position with an index: the walk begins at the value with that
// index among those starting at the start TSC. A position in another leaf
// (an index none of them has) lets them all through when they come after it
// in the direction (older ones forward, newer ones backward) and passes over
// them when they come before it.
TEST_F(ZoqSearchTest, FillLevelPicksThePositionIndex) {
    ZOQ_Value values[6]{};
    const uint64_t starts[6] = {60, 50, 50, 50, 40, 30}; // newest first
    for (int i = 0; i < 6; i++) {
        values[i].startTsc = starts[i];
        values[i].index = 100 + i;
    }
    ZOQ_Signal *sig = find("small", ZOQ_KindVariable);
    ASSERT_NE(sig, nullptr);
    struct Row {
        uint64_t tsc, position;
        bool back;
        int32_t index;
    };
    const uint64_t none = ZOQSearch_NoPosition;
    const Row rows[] = {
        {50, none, false, 3}, {50, none, true, 1}, {45, none, false, 3}, {45, none, true, 4},
        {50, 102, false, 2},  {50, 102, true, 2},  {50, 999, false, 5},  {50, 999, true, 4},
        {50, 1, false, 0},    {50, 1, true, 0},    {70, none, false, -1}, {20, none, true, 6},
    };
    for (const Row &row : rows) {
        search_level b{};
        b.data = values;
        b.count = 6;
        b.level = 0;
        b.index = row.back ? 0 : 5;
        ZOQSearch_FillLevel(&b, sig, row.tsc, row.position, row.back);
        EXPECT_EQ(b.index, row.index) << row.tsc << " " << row.position << " " << row.back;
    }
}

// Index 0, the signal's newest record, is a position index like any other.
TEST_F(ZoqSearchTest, FillLevelTakesIndexZeroAsAPosition) {
    ZOQ_Value values[3]{};
    const uint64_t starts[3] = {50, 50, 40}; // newest first
    for (int i = 0; i < 3; i++) {
        values[i].startTsc = starts[i];
        values[i].index = static_cast<uint64_t>(i);
    }
    ZOQ_Signal *sig = find("small", ZOQ_KindVariable);
    ASSERT_NE(sig, nullptr);
    struct Row {
        uint64_t position;
        bool back;
        int32_t index;
    } const rows[] = {{0, false, 0}, {0, true, 0}, {1, false, 1}, {1, true, 1}};
    for (const Row &row : rows) {
        search_level b{};
        b.data = values;
        b.count = 3;
        b.index = row.back ? 0 : 2;
        ZOQSearch_FillLevel(&b, sig, 50, row.position, row.back);
        EXPECT_EQ(b.index, row.index) << row.position << " " << row.back;
    }
}

// The shared leaf buffer grows when a signal with larger leaves is walked
// after one with small leaves.
TEST_F(ZoqSearchTest, LeafBufferGrowsForLargerLeaves) {
    ZOQSearch_FreeBuffers();
    ZOQ_Signal *small = find("small", ZOQ_KindVariable);
    ZOQ_Signal *status = find("main", ZOQ_KindStatus);
    ASSERT_TRUE(small && status);
    ASSERT_GT(ZOQ_GetRawStreamDescriptor(status)->entriesPerLeaf,
              ZOQ_GetRawStreamDescriptor(small)->entriesPerLeaf);
    g_pred = {false, 2};
    search_query q = all_pages();
    EXPECT_EQ(drive(small, &q, 0, UINT64_MAX, false, UINT64_MAX).hits.size(), kSmallCount / 4);
    g_pred = {true, 3};
    for (bool back : {false, true})
        EXPECT_EQ(drive(status, &q, 0, UINT64_MAX, back, UINT64_MAX).hits,
                  brute(values_of(4, status), status, 0, UINT64_MAX, back));
}

// Child offsets that point nowhere, at nothing or back at the root: the walk
// reads what it can and never goes wrong.
TEST_F(ZoqSearchTest, CorruptChildOffsets) {
    ZOQ_Signal *sig = find("level", ZOQ_KindVariable);
    ASSERT_NE(sig, nullptr);
    uint64_t root = ZOQ_GetRawStreamDescriptor(sig)->ref->root;
    std::string copy = dir->path("corrupt.zoq");
    {
        std::ifstream in(dir->path("deep.zoq"), std::ios::binary);
        std::ofstream out(copy, std::ios::binary);
        out << in.rdbuf();
    }
    {
        std::fstream f(copy, std::ios::binary | std::ios::in | std::ios::out);
        const uint64_t children[3] = {0x7fffffffffffull, 0, root};
        for (int e = 0; e < 3; e++) {
            uint8_t bytes[8];
            ZOQ_PutU64(bytes, children[e]);
            f.seekp(static_cast<std::streamoff>(root + e * ZOQ_BranchEntrySize + 8));
            f.write(reinterpret_cast<const char *>(bytes), 8);
        }
    }
    ZOQ_File *bad = ZOQ_LoadFile(copy.c_str());
    // Child offsets are checked where a walk reads them, not at load.
    ASSERT_NE(bad, nullptr);
    ZOQ_Signal *signals = nullptr;
    uint32_t n = ZOQ_GetSignals(bad, &signals);
    ZOQ_Signal *level = nullptr;
    for (uint32_t i = 0; i < n; i++)
        if (signals[i].type == ZOQ_KindVariable && std::strcmp(signals[i].name, "level") == 0)
            level = &signals[i];
    ASSERT_NE(level, nullptr);
    g_pred = {false, 5};
    std::vector<Hit> all = brute(values_of(0, sig), sig, 0, UINT64_MAX, false);
    for (bool back : {false, true}) {
        search_query q = all_pages();
        WalkRun run = drive(level, &q, 0, UINT64_MAX, back, UINT64_MAX);
        EXPECT_LT(run.hits.size(), all.size());
    }
    ZOQ_FreeFile(bad);
}

// Several searchers in the queue, stepped as the filter steps them: the
// matches of all come out merged by start TSC (ties by searcher ordinal), as
// the scans of each signal merged would give them.
std::vector<std::pair<ZOQ_Signal *, Pred>> g_merge_preds;

bool merge_callback(ZOQ_Value *v, search_query *, search_request *, scope_node *, ZOQ_Signal *signal,
                    int32_t) {
    for (const auto &p : g_merge_preds)
        if (p.first == signal) return p.second.test(*v);
    return false;
}

// Every leaf of a signal: its page offset and the raw index of its first record.
void collect_leaves(ZOQ_Signal *sig, uint64_t offset, uint32_t level, uint64_t first,
                    std::vector<std::pair<uint64_t, uint64_t>> *out) {
    const ZOQ_StreamDescriptor *d = ZOQ_GetRawStreamDescriptor(sig);
    if (level + 1 >= d->depth) {
        out->emplace_back(offset, first);
        return;
    }
    uint32_t n = 0;
    uint8_t *page = ZOQ_LockTreePage(sig, offset, level, first, &n);
    std::vector<uint64_t> children;
    for (uint32_t e = 0; e < n; e++)
        children.push_back(ZOQ_GetU64(page + e * ZOQ_BranchEntrySize + ZOQ_BranchChildOffset));
    ZOQ_ReleaseTreePage(sig, page);
    for (uint32_t e = 0; e < n; e++)
        if (children[e] != 0) collect_leaves(sig, children[e], level + 1, first + e * d->recordsPerEntry[level], out);
}

// Every leaf of the signal's raw tree: its page offset and first record.
std::vector<std::pair<uint64_t, uint64_t>> leaves_of(ZOQ_Signal *sig) {
    std::vector<std::pair<uint64_t, uint64_t>> leaves;
    collect_leaves(sig, ZOQ_GetRawStreamDescriptor(sig)->ref->root, 0, 0, &leaves);
    return leaves;
}

// The signals whose leaves the leaf-read tests decode: a variable of each
// transition, a small one, a status, a call stack and an event signal.
const std::pair<const char *, uint8_t> kLeafSignals[] = {
    {"level", ZOQ_KindVariable}, {"fromvar", ZOQ_KindVariable}, {"bothvar", ZOQ_KindVariable},
    {"small", ZOQ_KindVariable}, {"main", ZOQ_KindStatus},      {"main", ZOQ_KindCallstack},
    {"main", ZOQ_KindEvent}};

template <class F> void ZoqSearchTest::for_each_leaf(F &&f) {
    for (const auto &name : kLeafSignals) {
        ZOQ_Signal *sig = find(name.first, name.second);
        ASSERT_NE(sig, nullptr) << name.first;
        const auto leaves = leaves_of(sig);
        ASSERT_FALSE(leaves.empty());
        uint32_t cap = ZOQ_GetRawStreamDescriptor(sig)->entriesPerLeaf + 2;
        std::vector<ZOQ_Value> full(cap);
        for (const auto &leaf : leaves) {
            uint32_t n = ZOQ_ReadPageEntries(sig, leaf.first, leaf.second, full.data(), cap, 0);
            ASSERT_GT(n, 0u);
            f(name.first, sig, leaf, cap, full, n);
            if (HasFatalFailure()) return;
        }
    }
}

bool same_value(const ZOQ_Value &a, const ZOQ_Value &b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// A leaf decoded with marks gives the values of the plain decoding, and
// decoding it again from any mark (or from its start) gives the same values
// from there on: whole ones up to the last, which may be unfinished only when
// the leaf's end was not reached.
TEST_F(ZoqSearchTest, LeafMarksResumeToTheSameValues) {
    for_each_leaf([](const char *name, ZOQ_Signal *sig, const std::pair<uint64_t, uint64_t> &leaf,
                     uint32_t cap, const std::vector<ZOQ_Value> &full, uint32_t n) {
        std::vector<ZOQ_Value> marked(cap), again(cap);
        for (uint32_t every : {1u, 2u, 5u, 64u, n, n + 1}) {
            SCOPED_TRACE(std::string(name) + " leaf " + std::to_string(leaf.second) + " every " +
                         std::to_string(every));
            std::vector<ZOQ_LeafMark> marks(cap / every + 1);
            uint32_t mark_count = 0;
            uint32_t m =
                ZOQ_ReadPageEntriesMarked(sig, leaf.first, leaf.second, marked.data(), cap, 0, every,
                                          marks.data(), static_cast<uint32_t>(marks.size()), &mark_count);
            ASSERT_EQ(m, n);
            for (uint32_t i = 0; i < n; i++)
                ASSERT_TRUE(same_value(marked[i], full[i])) << "value " << i;
            EXPECT_LE(mark_count, n / every);
            for (int32_t k = -1; k < static_cast<int32_t>(mark_count); k++) {
                const ZOQ_LeafMark *mark = k < 0 ? nullptr : &marks[k];
                uint32_t from = mark != nullptr ? mark->value : 0;
                if (mark != nullptr) {
                    EXPECT_EQ(mark->value, (k + 1) * every - 1);
                }
                for (uint32_t max : {1u, 2u, every + 2, cap}) {
                    uint8_t complete = 0;
                    uint32_t got = ZOQ_ReadPageEntriesFrom(sig, leaf.first, leaf.second, mark, again.data(),
                                                           max, &complete);
                    ASSERT_LE(got, max);
                    ASSERT_LE(from + got, n);
                    if (complete) {
                        EXPECT_EQ(from + got, n);
                    } else {
                        EXPECT_EQ(got, max);
                    }
                    uint32_t whole = complete ? got : got - 1;
                    for (uint32_t i = 0; i < whole; i++)
                        ASSERT_TRUE(same_value(again[i], full[from + i])) << "value " << from + i;
                }
            }
        }
    });
}

// A leaf read that defers its payloads gives each value's start, end and
// index at once and, once settled, the value of the plain decoding; it sets
// the same marks, and a read from one of them gives the following values in
// full. A Callstack's payloads depend on the values before them: its read
// decodes them at once.
TEST_F(ZoqSearchTest, DeferredPayloadsSettleToThePlainValues) {
    for_each_leaf([](const char *name, ZOQ_Signal *sig, const std::pair<uint64_t, uint64_t> &leaf,
                     uint32_t cap, const std::vector<ZOQ_Value> &full, uint32_t n) {
        std::vector<ZOQ_Value> deferred(cap), again(cap);
        std::vector<ZOQ_PayloadRef> refs(cap);
        std::vector<ZOQ_LeafMark> plain_marks(cap / 3 + 1), marks(cap / 3 + 1);
        uint32_t plain_count = 0, mark_count = 0;
        std::vector<ZOQ_Value> plain(cap);
        ZOQ_ReadPageEntriesMarked(sig, leaf.first, leaf.second, plain.data(), cap, 0, 3, plain_marks.data(),
                                  static_cast<uint32_t>(plain_marks.size()), &plain_count);
        SCOPED_TRACE(std::string(name) + " leaf " + std::to_string(leaf.second));
        ZOQ_DeferredPayloads payloads{};
        payloads.refs = refs.data();
        uint32_t m = ZOQ_ReadPageEntriesDeferred(sig, leaf.first, leaf.second, deferred.data(), cap, 0, 3,
                                                 marks.data(), static_cast<uint32_t>(marks.size()),
                                                 &mark_count, &payloads);
        ASSERT_EQ(m, n);
        EXPECT_EQ(payloads.active, sig->type == ZOQ_KindCallstack ? 0 : 1);
        ASSERT_EQ(mark_count, plain_count);
        for (uint32_t k = 0; k < mark_count; k++) {
            EXPECT_EQ(marks[k].record, plain_marks[k].record);
            EXPECT_EQ(marks[k].value, plain_marks[k].value);
            EXPECT_EQ(marks[k].lastOpenIndex, plain_marks[k].lastOpenIndex);
        }
        // Settled from the newest end and from the oldest alike.
        for (uint32_t j = 0; j < n; j++) {
            uint32_t i = j % 2 == 0 ? j / 2 : n - 1 - j / 2;
            ASSERT_EQ(deferred[i].startTsc, full[i].startTsc) << "value " << i;
            ASSERT_EQ(deferred[i].endTsc, full[i].endTsc) << "value " << i;
            ASSERT_EQ(deferred[i].index, full[i].index) << "value " << i;
            ZOQ_SettleDeferred(sig, &payloads, &deferred[i], i);
            ZOQ_SettleDeferred(sig, &payloads, &deferred[i], i); // once only
        }
        for (uint32_t i = 0; i < n; i++)
            ASSERT_TRUE(same_value(deferred[i], full[i])) << "value " << i;
        ZOQ_ReleaseDeferred(&payloads);
        EXPECT_EQ(payloads.active, 0);
        for (uint32_t k = 0; k < mark_count; k++) {
            uint8_t complete = 0;
            uint32_t got = ZOQ_ReadPageEntriesFrom(sig, leaf.first, leaf.second, &marks[k], again.data(), cap,
                                                   &complete);
            ASSERT_TRUE(complete);
            ASSERT_EQ(marks[k].value + got, n);
            for (uint32_t i = 1; i < got; i++)
                ASSERT_TRUE(same_value(again[i], full[marks[k].value + i])) << "value " << marks[k].value + i;
        }
    });
}

// Whether the cache holds the page at offset, locked or not.
bool cache_holds(const ZOQ_PageCache *cache, uint64_t offset) {
    for (const ZOQ_Page *list : {cache->lockedHead, cache->unlockedHead})
        for (const ZOQ_Page *p = list; p != nullptr; p = p->next)
            if (p->offset == offset) return true;
    return false;
}

// A searcher that rests after every match keeps 512 values of its leaf: its
// walk asks the cache for the leaf's page again only when it passes them, so
// a filter over many signals reads no more pages than it always has (with
// fewer values kept, resting searchers whose pages the others pushed out of
// the cache read them again).
TEST_F(ZoqSearchTest, RestingSearcherTakesItsLeafAgainOnlyPastWhatItKept) {
    ZOQ_Signal *sig = find("level", ZOQ_KindVariable);
    ASSERT_NE(sig, nullptr);
    ZOQ_PageCache *cache = ZOQ_GetPageCache(file);
    ASSERT_NE(cache, nullptr);
    std::map<uint64_t, uint32_t> values_in_leaf;
    uint32_t largest = 0;
    for_each_leaf([&](const char *, ZOQ_Signal *leaf_sig, const std::pair<uint64_t, uint64_t> &leaf, uint32_t,
                      const std::vector<ZOQ_Value> &, uint32_t n) {
        if (leaf_sig != sig) return;
        values_in_leaf[leaf.first] = n;
        largest = std::max(largest, n);
    });
    ASSERT_GT(largest, 128u) << "the fixture's leaves are too small to tell";

    search_query q = all_pages();
    scope_node node = signal_searcher(sig, &q);
    node.walk.pages_limit[0] = UINT64_MAX;
    search_request r{};
    r.range_low = 0;
    r.range_high = UINT64_MAX;
    r.compile_status = 1;
    auto every_value = [](ZOQ_Value *, search_query *, search_request *, scope_node *, ZOQ_Signal *,
                          int32_t) { return true; };
    uint64_t entries = 0, pages = 0, matches = 0;
    std::map<uint64_t, uint32_t> taken_again; // by leaf offset
    uint64_t resting_in = UINT64_MAX;
    for (uint64_t calls = 0; node.position >= 0 && calls < 1000000; calls++) {
        // What the cache held goes: a page the walk asks for now is read again.
        bool cleared = cache->lockedHead == nullptr;
        if (cleared) ZOQ_PageCacheClear(cache);
        if (ZOQSearch_Find(&node, &r, UINT64_MAX, &node.has_match, &node.match, &entries, &pages, every_value))
            matches++;
        node.has_match = 0;
        if (node.position < 0) break;
        const search_level &leaf = node.walk.levels[node.position];
        if (cleared && leaf.leaf_offset == resting_in && cache_holds(cache, resting_in))
            taken_again[resting_in]++;
        resting_in = leaf.leaf_offset;
    }
    EXPECT_EQ(matches, values_of(0, sig).size());
    for (const auto &l : values_in_leaf) {
        SCOPED_TRACE("leaf at " + std::to_string(l.first) + " of " + std::to_string(l.second) + " values");
        EXPECT_LE(taken_again[l.first], l.second == 0 ? 0 : (l.second - 1) / 512);
    }
}

TEST_F(ZoqSearchTest, QueueMergesSearchersInOrder) {
    check_merged_queue();
}

// Interleaved searchers that each keep a small window of their leaf: every
// step of one decodes its leaf again while the others rest in theirs.
TEST_F(ZoqSearchTest, MergedSearchersResumeFromWindows) {
    for (uint32_t window : {1u, 2u, 7u}) {
        SCOPED_TRACE("window " + std::to_string(window));
        WindowValues scoped(window);
        check_merged_queue();
    }
}

void ZoqSearchTest::check_merged_queue() {
    const std::pair<const char *, uint8_t> names[3] = {
        {"level", ZOQ_KindVariable}, {"main", ZOQ_KindStatus}, {"fromvar", ZOQ_KindVariable}};
    const Pred preds[3] = {{false, 5}, {true, 0}, {false, 3}};
    const int slots[3] = {0, 4, 1};
    constexpr uint64_t kTscMax = 0x7FFFFFFFFFFFFFFFull;
    for (bool back : {false, true}) {
        const uint64_t lo = 12000, hi = 30000;
        struct Out {
            uint64_t start;
            int32_t ordinal;
            uint64_t index;
            bool operator==(const Out &o) const {
                return start == o.start && ordinal == o.ordinal && index == o.index;
            }
        };
        std::vector<Out> expected, got;
        g_merge_preds.clear();
        std::vector<scope_node> nodes(3);
        search_query q = all_pages();
        searcher_state_reset();
        search_request &r = searcher_state.request;
        r.range_low = lo;
        r.range_high = hi;
        r.backwards = back;
        searcher_state.callback = merge_callback;
        for (int i = 0; i < 3; i++) {
            ZOQ_Signal *sig = find(names[i].first, names[i].second);
            ASSERT_NE(sig, nullptr);
            g_merge_preds.emplace_back(sig, preds[i]);
            g_pred = preds[i];
            for (const Hit &h : brute(values_of(slots[i], sig), sig, lo, hi, back))
                expected.push_back({h.start, i, h.index});
            scope_node &n = nodes[i];
            n.scope_type = SCOPE_SIGNAL;
            n.scope.entity = sig;
            n.match_state = 2;
            n.query = &q;
            n.ordinal = i;
            n.match.startTsc = back ? hi : lo;
            searchq_push_back(&n);
        }
        std::stable_sort(expected.begin(), expected.end(), [back](const Out &a, const Out &b) {
            if (a.start != b.start) return back ? a.start > b.start : a.start < b.start;
            return back ? a.ordinal > b.ordinal : a.ordinal < b.ordinal;
        });
        ASSERT_GT(expected.size(), 100u);
        auto reset_result = [back](filter_result &res) {
            res = filter_result{};
            if (!back) {
                res.value.startTsc = kTscMax;
                res.value.startTime = Time{INT64_MAX, UINT64_MAX};
            }
        };
        filter_result res;
        reset_result(res);
        for (int steps = 0; steps < 10000000 && !searcher_state.finished; steps++) {
            if (!searcher_step(&res)) continue;
            scope_node *s = searcher_state.result_searcher;
            ASSERT_NE(s, nullptr);
            got.push_back({res.value.startTsc, s->ordinal, res.value.index});
            reset_result(res);
            s->has_match = 0;
            searcher_state.result_searcher = nullptr;
        }
        EXPECT_TRUE(got == expected) << got.size() << " vs " << expected.size();
        for (scope_node &n : nodes)
            ZOQSearch_ResetWalk(&n);
        searcher_state_reset();
    }
}

TEST(ZoqSearchKinds, HasKindFollowsTheEntryClass) {
    uint16_t mask = 0;
    for (uint8_t k : {0, 1, 2, 3, 4, 5, 8, 9, 10})
        ZOQSearch_SetKind(&mask, k);
    struct Row {
        uint8_t entry_class;
        std::vector<uint8_t> kinds;
    };
    const Row rows[] = {
        {DATASET_VAR, {0}},    {DATASET_CORE, {1}},  {DATASET_STATUS, {2, 3, 4}}, {DATASET_FEE, {4}},
        {DATASET_STRING, {5}}, {DATASET_STACK, {8}}, {DATASET_GENERIC, {9}},      {0, {}},
    };
    for (const Row &row : rows) {
        dataset_entry e{};
        e.entry_class = row.entry_class;
        for (uint8_t k = 0; k < 16; k++) {
            bool want = std::find(row.kinds.begin(), row.kinds.end(), k) != row.kinds.end();
            EXPECT_EQ(ZOQSearch_HasKind(mask, k, &e), want) << int(row.entry_class) << " " << int(k);
        }
    }
    EXPECT_TRUE(ZOQSearch_HasKind(mask, 10, nullptr));
    ZOQSearch_ClearKind(&mask, 10);
    EXPECT_FALSE(ZOQSearch_HasKind(mask, 10, nullptr));
    EXPECT_EQ(ZOQSearch_FirstKind(0), 11);
    EXPECT_EQ(ZOQSearch_FirstKind(1u << 8 | 1u << 9), 8);
}

TEST(ZoqSearchQuery, FreeQueryFreesTheFunctionList) {
    search_query q{};
    for (uint64_t id : {3ull, 5ull}) {
        auto *p = static_cast<uint64_t *>(gen_calloc_hook(1, sizeof(uint64_t)));
        *p = id;
        q.functions = llist_append(q.functions, p);
    }
    ZOQSearch_FreeQuery(&q);
    EXPECT_EQ(q.functions, nullptr);
    ZOQSearch_FreeQuery(&q);
}

// The page test by kind: signature kinds meet the combined mask, the others
// always pass (a Transfer like an Event), and regex mode passes everything.
TEST_F(ZoqSearchTest, PageMayMatchByKind) {
    ZOQ_Signal *status = find("main", ZOQ_KindStatus);
    ZOQ_Signal *level = find("level", ZOQ_KindVariable);
    ASSERT_TRUE(status && level);
    uint8_t entry[ZOQ_BranchEntrySize]{};
    ZOQ_PutU64(entry + ZOQ_BranchSignatureOffset, 0x4);
    search_query q{};
    search_request r{};
    q.combined = 0x2;
    EXPECT_FALSE(ZOQSearch_PageMayMatch(entry, &q, &r, status));
    EXPECT_TRUE(ZOQSearch_PageMayMatch(entry, &q, &r, level));
    q.combined = 0x6;
    EXPECT_TRUE(ZOQSearch_PageMayMatch(entry, &q, &r, status));
    EXPECT_FALSE(ZOQSearch_PageMayMatch(entry, nullptr, &r, status));
    ZOQ_Signal transfer = *status;
    transfer.type = ZOQ_KindTransfer;
    EXPECT_TRUE(ZOQSearch_PageMayMatch(entry, &q, &r, &transfer));
    q.combined = 0;
    r.regex = 1;
    EXPECT_TRUE(ZOQSearch_PageMayMatch(entry, &q, &r, status));
}

// A searcher without a query finds nothing and is exhausted, without
// touching the query.
TEST_F(ZoqSearchTest, NoQueryFindsNothing) {
    ZOQ_Signal *sig = find("level", ZOQ_KindVariable);
    ASSERT_NE(sig, nullptr);
    g_pred = {false, 1};
    WalkRun run = drive(sig, nullptr, 0, UINT64_MAX, false, UINT64_MAX);
    EXPECT_TRUE(run.hits.empty());
    EXPECT_EQ(run.calls, 1u);
    EXPECT_TRUE(g_examined.empty());
}

// Variables without a numeric type give their task node state 0.
TEST_F(ZoqSearchTest, ComputeMasksOfAStringVariableIsZero) {
    dataset_entry task{};
    task.entry_class = DATASET_VAR;
    ZOQ_Signal var = *find("small", ZOQ_KindVariable);
    ZOQ_Signal *records[1] = {&var};
    task.records = records;
    task.record_count = 1;
    scope_node vas_node{}, node{};
    vas_node.scope_type = SCOPE_VAS;
    node.parent = &vas_node;
    search_request r{};
    char pattern[] = "*";
    r.pattern = pattern;
    ZOQSearch_SetKind(&r.kind_mask, 0);
    for (uint16_t type : {uint16_t(ZOQ_VT_UNKNOWN), uint16_t(ZOQ_VT_STRING), uint16_t(0x8001)}) {
        var.valueType = type;
        search_query q{};
        uint8_t may = 0;
        EXPECT_EQ(ZOQSearch_ComputeMasks(&q, &r, &may, nullptr, nullptr, &task, &node), 0u) << type;
        EXPECT_EQ(may, 0);
    }
    var.valueType = ZOQ_VT_UINT64;
    search_query q{};
    uint8_t may = 0;
    EXPECT_EQ(ZOQSearch_ComputeMasks(&q, &r, &may, nullptr, nullptr, &task, &node), 2u);
    EXPECT_EQ(may, 1);
}

// The masks of a node whose kind needs an address space or a task that the
// node does not have are undecided.
TEST(ZoqSearchMasks, UndecidedWithoutVasOrTask) {
    scope_node set_node{}, node{};
    set_node.scope_type = SCOPE_SET;
    node.parent = &set_node;
    char pattern[] = "x";
    struct Row {
        uint8_t kind;
        uint32_t want;
    };
    for (Row row : {Row{4, 1}, Row{2, 1}, Row{0, 1}}) {
        search_request r{};
        r.pattern = pattern;
        ZOQSearch_SetKind(&r.kind_mask, row.kind);
        search_query q{};
        uint8_t may = 0;
        EXPECT_EQ(ZOQSearch_ComputeMasks(&q, &r, &may, nullptr, nullptr, nullptr, &node), row.want)
            << int(row.kind);
    }
}

} // namespace
