// The call-level and status-interval iterators against the reader's own
// signal iterators, on trees of two and three levels, with windows, reseek,
// look-ahead, progress and the edges of the data.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "daemon/daemon_iter.h"
#include "dataset_fixture.h"
#include "foundation/geninit.h"
#include "storage/common/cvtswitch.h"
#include "storage/read/zoq_query.h"

namespace {

struct Interval {
    uint64_t start, end;
    bool real;
    bool operator==(const Interval &o) const { return start == o.start && end == o.end && real == o.real; }
};

std::ostream &operator<<(std::ostream &os, const Interval &i) {
    return os << "[" << i.start << "," << i.end << (i.real ? "" : " none") << "]";
}

// A task "main" with n statuses, newest first at decreasing times with
// uneven lengths; statuses cycle through three values.
std::string status_script(uint64_t n, uint64_t base = 1000) {
    std::string s = "option raw_page_size 8192\noption branch_page_size 8192\nTGT frequency=1000000000\n"
                    "ADL id=0x10 name=\"proc\" exe=\"proc.elf\"\n"
                    "ETD key=1 name=\"state\" status=1\n"
                    "ESD key=1 number=0 name=\"run\"\n"
                    "ESD key=1 number=1 name=\"wait\"\n"
                    "ESD key=1 number=2 name=\"sleep\"\n"
                    "TDL id=0x20 vas=0x10 name=\"main\" status_enum=0x8001\n"
                    "VDL id=0x30 group=0x10 group_type=vas name=\"empty\" value_type=uint64\n"
                    "PRP key=FILE_UNIQUIFIER value=0x5eed\n";
    std::vector<uint64_t> times(n);
    uint64_t t = base;
    for (uint64_t i = 0; i < n; i++) {
        times[n - 1 - i] = t;
        t += 5 + (i * 7) % 11;
    }
    for (uint64_t i = 0; i < n; i++)
        s += "STS time=" + std::to_string(times[i]) + " task=0x20 status=" + std::to_string(i % 3) + "\n";
    return s;
}

ZOQ_Signal *task_status(dstest::Loaded &l) {
    for (uint32_t v = 0; v < l.set->vas_count; v++)
        for (uint32_t t = 0; t < l.set->vases[v]->tasks.count; t++)
            if (std::strcmp(l.set->vases[v]->tasks.items[t]->name, "main") == 0)
                return l.set->vases[v]->tasks.items[t]->status;
    return nullptr;
}

ZOQ_Signal *variable(dstest::Loaded &l, const char *name) {
    for (uint32_t v = 0; v < l.set->vas_count; v++)
        for (uint32_t i = 0; i < l.set->vases[v]->vars.count; i++)
            if (std::strcmp(l.set->vases[v]->vars.items[i]->name, name) == 0)
                return l.set->vases[v]->vars.items[i]->records[0];
    return nullptr;
}

// The reader's walk from the value holding hi down to the first value that
// ends before lo (not included).
std::vector<Interval> reader_walk(ZOQ_Signal *s, uint64_t lo, uint64_t hi) {
    std::vector<Interval> out;
    ZOQ_SignalIterator *it = ZOQ_SignalIterCreate(s, hi, 0, 0);
    ZOQ_Value v;
    bool have = ZOQ_SignalIterGet(it, &v) || ZOQ_SignalIterNext(it, &v);
    while (have && !ZOQ_TscLT(v.endTsc, lo)) {
        out.push_back({v.startTsc, v.endTsc, v.value != 0});
        have = ZOQ_SignalIterNext(it, &v);
    }
    ZOQ_SignalIterFree(it);
    return out;
}

// A status trace of n records loaded, with the reader's walk over all of it.
struct StatusTrace {
    dstest::Loaded l;
    ZOQ_Signal *s = nullptr;
    uint32_t epl = 0;
    std::vector<Interval> all;
    explicit StatusTrace(uint64_t n) : l(status_script(n)) {
        if (l.set == nullptr || (s = task_status(l)) == nullptr)
            return;
        epl = ZOQ_GetRawStreamDescriptor(s)->entriesPerLeaf;
        all = reader_walk(s, 0, s->endTsc);
    }
};

std::vector<Interval> status_walk(statusiter *it, uint32_t *leaves = nullptr) {
    std::vector<Interval> out;
    uint8_t loaded = 0;
    while (ZOQ_Value *v = statusiter_next(it, &loaded, ~0ull)) {
        out.push_back({v->startTsc, v->endTsc, v->value != 0});
        if (loaded && leaves != nullptr)
            ++*leaves;
        loaded = 0;
    }
    return out;
}

std::vector<Interval> call_walk(calliter *it, uint32_t *leaves = nullptr) {
    std::vector<Interval> out;
    uint8_t loaded = 0;
    ZOQ_Value v;
    while (ZOQ_Value *r = calliter_next(it, &loaded, ~0ull, &v)) {
        out.push_back({r->startTsc, r->endTsc, r->value != 0});
        if (loaded && leaves != nullptr)
            ++*leaves;
        loaded = 0;
    }
    return out;
}

class Iterators : public testing::Test {
protected:
    void SetUp() override {
        gen_setprogname("prog");
        cvtswitch_init();
        iter_progress = {};
    }
    // Loads a status trace of n records into trace, s, epl and all; a
    // fatal failure when it does not load.
    void load_statuses(uint64_t n) {
        trace = std::make_unique<StatusTrace>(n);
        ASSERT_NE(trace->s, nullptr);
        s = trace->s;
        epl = trace->epl;
        all = trace->all;
    }
    std::unique_ptr<StatusTrace> trace;
    ZOQ_Signal *s = nullptr;
    uint32_t epl = 0;
    std::vector<Interval> all;
};

// Two and three levels: full walks in both families equal the reader's,
// every interval ends where the next newer one starts (across leaf
// boundaries too), a leaf is reported read once per leaf crossed, and the
// position reaches the record count.
TEST_F(Iterators, FullWalksEqualTheReader) {
    struct Case {
        uint64_t records;
        uint32_t depth;
    };
    for (Case c : {Case{2000, 2}, Case{240000, 3}}) {
        SCOPED_TRACE(c.records);
        dstest::Loaded l(status_script(c.records));
        ASSERT_NE(l.set, nullptr);
        ZOQ_Signal *s = task_status(l);
        ASSERT_NE(s, nullptr);
        const ZOQ_StreamDescriptor *d = ZOQ_GetRawStreamDescriptor(s);
        ASSERT_EQ(d->depth, c.depth) << d->entriesPerLeaf << " " << d->entriesPerBranch;
        uint64_t leaves = (s->recordCount + d->entriesPerLeaf - 1) / d->entriesPerLeaf;

        std::vector<Interval> expected = reader_walk(s, 0, s->endTsc);
        ASSERT_EQ(expected.size(), s->recordCount);
        for (size_t i = 1; i < expected.size(); i++)
            ASSERT_EQ(expected[i].end, expected[i - 1].start) << i;

        uint32_t status_leaves = 0;
        statusiter *si = statusiter_new(s, 0, s->endTsc);
        EXPECT_EQ(status_walk(si, &status_leaves), expected);
        EXPECT_EQ(status_leaves, leaves - 1);
        EXPECT_EQ(si->position, s->recordCount);
        statusiter_free(si);

        uint32_t call_leaves = 0;
        calliter *ci = calliter_new(s, 0, s->endTsc);
        EXPECT_EQ(call_walk(ci, &call_leaves), expected);
        EXPECT_EQ(call_leaves, leaves - 1);
        EXPECT_EQ(ci->position, s->recordCount);
        EXPECT_EQ(iter_progress.callbrowser, s->recordCount);
        calliter_free(ci);
        EXPECT_EQ(iter_progress.callbrowser, 0u);
        EXPECT_EQ(iter_progress.profiler, 2 * s->recordCount);
        iter_progress = {};
    }
}

// Windows anywhere in the data: the walk starts on the value holding the
// window end and ends with the value holding its start, as the reader's.
TEST_F(Iterators, WindowsEqualTheReader) {
    ASSERT_NO_FATAL_FAILURE(load_statuses(2000));
    // Window ends on record starts, inside records, on the leaf boundaries
    // (the newest and the oldest record of a leaf).
    std::vector<std::pair<uint64_t, uint64_t>> windows = {
        {all[50].start + 1, all[10].start + 2},
        {all[epl + 3].start, all[epl - 1].start},
        {all[epl].start, all[epl].start + 1},
        {all[2 * epl - 1].start + 1, all[epl].end - 1},
        {all[1999].start, all[1].end},
        {all[700].start + 2, all[700].start + 2},
    };
    for (auto [lo, hi] : windows) {
        SCOPED_TRACE(std::to_string(lo) + " " + std::to_string(hi));
        std::vector<Interval> expected = reader_walk(s, lo, hi);
        statusiter *si = statusiter_new(s, lo, hi);
        EXPECT_EQ(status_walk(si), expected);
        statusiter_free(si);
        calliter *ci = calliter_new(s, lo, hi);
        EXPECT_EQ(call_walk(ci), expected);
        calliter_free(ci);
    }
}

// A window ending after the newest record: the call-level iterator of a
// TO signal has no gap (its newest value lasts to the signal's end); a
// window starting inside a record still returns that record last.
TEST_F(Iterators, EdgesOfTheData) {
    ASSERT_NO_FATAL_FAILURE(load_statuses(300));
    calliter *ci = calliter_new(s, all[5].start + 1, s->endTsc + 1000);
    std::vector<Interval> walk = call_walk(ci);
    ASSERT_EQ(walk.size(), 6u);
    EXPECT_EQ(walk[0], all[0]);
    EXPECT_EQ(walk.back(), all[5]);
    calliter_free(ci);

    // No records at all.
    ZOQ_Signal *empty = variable(trace->l, "empty");
    ASSERT_NE(empty, nullptr);
    ASSERT_EQ(empty->recordCount, 0u);
    ZOQ_Value v;
    calliter *ce = calliter_new(empty, 0, ~0ull >> 1);
    EXPECT_EQ(calliter_peek(ce, &v), nullptr);
    EXPECT_EQ(calliter_next(ce, nullptr, ~0ull, &v), nullptr);
    calliter_free(ce);
    statusiter *se = statusiter_new(empty, 0, ~0ull >> 1);
    EXPECT_EQ(statusiter_peek(se), nullptr);
    EXPECT_EQ(statusiter_next(se, nullptr, ~0ull), nullptr);
    statusiter_free(se);
}

// The leaf boundary: the look-ahead leaf is read when the call-level walk
// reaches the last record of a leaf, and when the status walk wraps.
TEST_F(Iterators, LeafBoundary) {
    ASSERT_NO_FATAL_FAILURE(load_statuses(2000));

    calliter *ci = calliter_new(s, 0, s->endTsc);
    ZOQ_Value v;
    for (uint32_t i = 0; i + 2 < epl; i++) {
        uint8_t loaded = 0;
        ASSERT_NE(calliter_next(ci, &loaded, ~0ull, &v), nullptr);
        ASSERT_EQ(loaded, 0) << i;
    }
    uint8_t loaded = 0;
    ASSERT_NE(calliter_next(ci, &loaded, ~0ull, &v), nullptr);
    EXPECT_EQ(loaded, 1);
    // The last record of the first leaf, then the newest of the second,
    // which ends where the first leaf's oldest record starts.
    ASSERT_NE(calliter_next(ci, &loaded, ~0ull, &v), nullptr);
    EXPECT_EQ((Interval{v.startTsc, v.endTsc, true}), all[epl - 1]);
    ASSERT_NE(calliter_next(ci, &loaded, ~0ull, &v), nullptr);
    EXPECT_EQ((Interval{v.startTsc, v.endTsc, true}), all[epl]);
    EXPECT_EQ(v.endTsc, all[epl - 1].start);
    EXPECT_LT(v.startTsc, v.endTsc);
    calliter_free(ci);

    statusiter *si = statusiter_new(s, 0, s->endTsc);
    for (uint32_t i = 0; i + 1 < epl; i++) {
        loaded = 0;
        ASSERT_NE(statusiter_next(si, &loaded, ~0ull), nullptr);
        ASSERT_EQ(loaded, 0) << i;
    }
    loaded = 0;
    ZOQ_Value *last = statusiter_next(si, &loaded, ~0ull);
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(loaded, 1);
    EXPECT_EQ((Interval{last->startTsc, last->endTsc, true}), all[epl - 1]);
    ZOQ_Value *next = statusiter_next(si, &loaded, ~0ull);
    ASSERT_NE(next, nullptr);
    EXPECT_EQ((Interval{next->startTsc, next->endTsc, true}), all[epl]);
    statusiter_free(si);
}

// Reseek moves within the two buffered leaves and refuses other TSCs;
// skip_to looks ahead without moving.
TEST_F(Iterators, ReseekAndSkip) {
    ASSERT_NO_FATAL_FAILURE(load_statuses(2000));

    calliter *ci = calliter_new(s, 0, s->endTsc);
    statusiter *si = statusiter_new(s, 0, s->endTsc);
    ZOQ_Value v;
    // Into the second leaf: the first is the newer buffer.
    for (uint32_t i = 0; i < epl + 10; i++) {
        ASSERT_NE(calliter_next(ci, nullptr, ~0ull, &v), nullptr);
        ASSERT_NE(statusiter_next(si, nullptr, ~0ull), nullptr);
    }
    struct Target {
        size_t record;
        uint64_t offset;
    };
    for (Target t : {Target{epl + 2, 0}, Target{20, 1}, Target{epl - 1, 0}, Target{epl + 9, 1}, Target{0, 0}}) {
        uint64_t tsc = all[t.record].start + t.offset;
        SCOPED_TRACE(tsc);
        ASSERT_TRUE(calliter_reseek(ci, tsc));
        ASSERT_TRUE(statusiter_reseek(si, tsc));
        std::vector<Interval> expected(all.begin() + t.record, all.begin() + t.record + 3);
        ZOQ_Value *r;
        for (const Interval &e : expected) {
            ASSERT_NE(r = calliter_peek(ci, &v), nullptr);
            EXPECT_EQ((Interval{r->startTsc, r->endTsc, true}), e);
            ASSERT_NE(r = statusiter_peek(si), nullptr);
            EXPECT_EQ((Interval{r->startTsc, r->endTsc, true}), e);
            calliter_next(ci, nullptr, ~0ull, &v);
            statusiter_next(si, nullptr, ~0ull);
        }
    }
    // Only the current leaf and the newer one are searched: after the
    // reseek into the newer leaf, the older look-ahead leaf is not.
    EXPECT_FALSE(calliter_reseek(ci, all[epl + 5].start));
    EXPECT_FALSE(statusiter_reseek(si, all[epl + 5].start));
    // Far older than both buffers.
    EXPECT_FALSE(calliter_reseek(ci, all[1900].start));
    EXPECT_FALSE(statusiter_reseek(si, all[1900].start));

    // skip_to: the first real record ending at or before the TSC, one leaf
    // ahead at most; the iterator stays.
    ASSERT_TRUE(calliter_reseek(ci, all[epl - 5].start));
    ASSERT_TRUE(statusiter_reseek(si, all[epl - 5].start));
    ZOQ_Value *r = calliter_skip_to(ci, all[epl + 3].end, nullptr, &v);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ((Interval{r->startTsc, r->endTsc, true}), all[epl + 3]);
    r = statusiter_skip_to(si, all[epl + 3].end, nullptr);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ((Interval{r->startTsc, r->endTsc, true}), all[epl + 3]);
    ASSERT_NE(r = calliter_peek(ci, &v), nullptr);
    EXPECT_EQ(r->startTsc, all[epl - 5].start);
    ASSERT_NE(r = statusiter_peek(si), nullptr);
    EXPECT_EQ(r->startTsc, all[epl - 5].start);
    // Beyond the next leaf (a record of the third): nothing.
    ASSERT_LT(2 * epl + 5, all.size());
    const uint64_t beyond = all[2 * epl + 5].end;
    EXPECT_EQ(calliter_skip_to(ci, beyond, nullptr, &v), nullptr);
    EXPECT_EQ(statusiter_skip_to(si, beyond, nullptr), nullptr);
    ASSERT_NE(r = calliter_peek(ci, &v), nullptr);
    EXPECT_EQ(r->startTsc, all[epl - 5].start);
    // The walk goes on as before.
    for (size_t i = epl - 5; i < epl + 5; i++) {
        ASSERT_NE(r = calliter_next(ci, nullptr, ~0ull, &v), nullptr);
        EXPECT_EQ((Interval{r->startTsc, r->endTsc, true}), all[i]);
        ASSERT_NE(r = statusiter_next(si, nullptr, ~0ull), nullptr);
        EXPECT_EQ((Interval{r->startTsc, r->endTsc, true}), all[i]);
    }
    calliter_free(ci);
    statusiter_free(si);
}

// A begin and an end of the task's own inside a tree of several leaves:
// both families give the values that start within [begin, end], the newest
// cut at the end, from a window end at, before or past the item's end, and
// a positioning or a reseek past the end starts at the end.
TEST_F(Iterators, KeepToTheItemsOwnBeginAndEnd) {
    ASSERT_NO_FATAL_FAILURE(load_statuses(4000));
    const uint64_t begin = all[3500].start + 1, end = all[300].start + 2;
    std::vector<Interval> expected;
    for (const Interval &i : all)
        if (i.start >= begin && i.start <= end)
            expected.push_back({i.start, i.end < end ? i.end : end, i.real});
    ASSERT_GT(expected.size(), 2 * static_cast<size_t>(epl));

    std::string script = status_script(4000);
    const std::string head_end = "PRP key=FILE_UNIQUIFIER value=0x5eed\n";
    script.insert(script.find(head_end) + head_end.size(),
                  "IBE lifetime=END_AT_SPECIFIED target=TDL id=0x20 time=" + std::to_string(end) +
                      "\nIBE lifetime=BEGIN_AT_SPECIFIED target=TDL id=0x20 time=" + std::to_string(begin) + "\n");
    dstest::Loaded bounded(script);
    ZOQ_Signal *b = task_status(bounded);
    ASSERT_NE(b, nullptr);
    for (uint64_t from : {end, end + 1000, all[0].end}) {
        SCOPED_TRACE(from);
        calliter *ci = calliter_new(b, 0, from);
        statusiter *si = statusiter_new(b, 0, from);
        EXPECT_EQ(call_walk(ci), expected);
        EXPECT_EQ(status_walk(si), expected);
        calliter_free(ci);
        statusiter_free(si);
    }
    // A window end inside the lifetime: the walk starts at the value in
    // effect there and ends at the item's begin.
    const uint64_t inside = all[1700].start;
    calliter *ci = calliter_new(b, 0, inside);
    std::vector<Interval> from_inside = call_walk(ci);
    ASSERT_FALSE(from_inside.empty());
    EXPECT_EQ(from_inside.front(), all[1700]);
    EXPECT_EQ(from_inside.back(), expected.back());

    calliter_position(ci, all[0].end);
    EXPECT_EQ(call_walk(ci), expected);
    calliter_free(ci);

    statusiter *si = statusiter_new(b, 0, end);
    ZOQ_Value *r;
    for (int i = 0; i < 5; i++)
        ASSERT_NE(statusiter_next(si, nullptr, ~0ull), nullptr);
    ASSERT_TRUE(statusiter_reseek(si, all[0].end));
    ASSERT_NE(r = statusiter_peek(si), nullptr);
    EXPECT_EQ((Interval{r->startTsc, r->endTsc, r->value != 0}), expected.front());
    statusiter_free(si);
}

// An own end at the edge of the two newest leaves or beside it: at the
// newest record of the older leaf, inside its value, just before it, and at
// the oldest record of the newer leaf. The window end past the item's end
// lies in the newer leaf, whose oldest record starts after the end: both
// families, made there or positioned there, still give every value that
// starts at or before the end, the newest cut at it.
TEST_F(Iterators, AnOwnEndAtTheEdgeOfALeafKeepsTheValuesBeforeIt) {
    ASSERT_NO_FATAL_FAILURE(load_statuses(2000));
    const Interval edge = all[epl]; // the newest value of the older leaf
    ASSERT_LT(edge.start + 1, all[epl - 1].start);
    for (uint64_t end : {edge.start, edge.start + 1, edge.start - 1, all[epl - 1].start}) {
        SCOPED_TRACE(end);
        std::vector<Interval> expected;
        for (const Interval &i : all)
            if (i.start <= end)
                expected.push_back({i.start, i.end < end ? i.end : end, i.real});
        std::string script = status_script(2000);
        const std::string head_end = "PRP key=FILE_UNIQUIFIER value=0x5eed\n";
        script.insert(script.find(head_end) + head_end.size(),
                      "IBE lifetime=END_AT_SPECIFIED target=TDL id=0x20 time=" + std::to_string(end) + "\n");
        dstest::Loaded ended(script);
        ZOQ_Signal *e = task_status(ended);
        ASSERT_NE(e, nullptr);
        ASSERT_EQ(e->endTsc, end);
        calliter *ci = calliter_new(e, 0, all[0].end);
        statusiter *si = statusiter_new(e, 0, all[0].end);
        EXPECT_EQ(call_walk(ci), expected);
        EXPECT_EQ(status_walk(si), expected);
        calliter_position(ci, all[0].end);
        EXPECT_EQ(call_walk(ci), expected);
        calliter_free(ci);
        statusiter_free(si);
    }
}

// Repositioning takes the old position off the counters.
TEST_F(Iterators, PositioningResetsProgress) {
    ASSERT_NO_FATAL_FAILURE(load_statuses(2000));
    calliter *ci = calliter_new(s, 0, s->endTsc);
    calliter_position(ci, all[epl + 7].start);
    EXPECT_EQ(ci->position, epl + 7);
    EXPECT_EQ(iter_progress.callbrowser, epl + 7);
    ZOQ_Value v;
    ZOQ_Value *r = calliter_next(ci, nullptr, ~0ull, &v);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ((Interval{r->startTsc, r->endTsc, true}), all[epl + 7]);
    calliter_position(ci, s->endTsc);
    EXPECT_EQ(iter_progress.callbrowser, 0u);
    EXPECT_EQ(call_walk(ci), all);
    calliter_free(ci);
}

// n calls of "work" on the thread of "main", each 4 ticks long with 3 ticks
// between them, the newest ending at 1000 + 7n.
std::string call_script(uint64_t n) {
    std::string s = "option raw_page_size 8192\noption branch_page_size 8192\nTGT frequency=1000000000\n"
                    "ADL id=0x10 name=\"proc\" exe=\"proc.elf\"\n"
                    "TDL id=0x20 vas=0x10 name=\"main\"\n"
                    "FDL name=\"work\" vas=0x10 exe=\"proc.elf\" low=0x1000 high=0x1100\n"
                    "PRP key=FILE_UNIQUIFIER value=0x5eed\n"
                    "STS time=" + std::to_string(1000 + 7 * n + 50) + " task=0x20 status=0\n";
    for (uint64_t i = n; i-- > 0;) {
        s += "FNC time=" + std::to_string(1000 + 7 * i + 4) + " task=0x20 kind=LEAVE address=0x1000\n";
        s += "FNC time=" + std::to_string(1000 + 7 * i) + " task=0x20 kind=ENTER address=0x1000\n";
    }
    s += "STS time=900 task=0x20 status=0\n";
    return s;
}

// Call levels (values closed by their records): the real records of a walk
// equal the reader's values, and a window ending after the newest call
// first gives the gap up to the window end.
TEST_F(Iterators, CallLevels) {
    const uint64_t n = 3000;
    dstest::Loaded l(call_script(n));
    ASSERT_NE(l.set, nullptr);
    ASSERT_EQ(l.set->vas_count, 1u);
    ASSERT_EQ(l.set->vases[0]->fees.count, 1u);
    ZOQ_Signal *s = l.set->vases[0]->fees.items[0]->records[0];
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(s->recordCount, 2 * n);
    ASSERT_GE(ZOQ_GetRawStreamDescriptor(s)->depth, 2u);

    std::vector<Interval> expected;
    for (Interval i : reader_walk(s, 0, s->endTsc))
        if (i.real)
            expected.push_back(i);
    ASSERT_EQ(expected.size(), n);
    EXPECT_EQ(expected[0], (Interval{1000 + 7 * (n - 1), 1000 + 7 * (n - 1) + 4, true}));

    uint64_t window_end = s->endTsc;
    ASSERT_GT(window_end, 1000 + 7 * (n - 1) + 4);
    calliter *ci = calliter_new(s, 0, window_end);
    ZOQ_Value v;
    ZOQ_Value *gap = calliter_next(ci, nullptr, ~0ull, &v);
    ASSERT_NE(gap, nullptr);
    EXPECT_EQ(gap->value, 0u);
    EXPECT_EQ(gap->callstack.code, 0);
    EXPECT_EQ(gap->startTsc, 1000 + 7 * (n - 1) + 4);
    EXPECT_EQ(gap->endTsc, window_end);
    std::vector<Interval> real;
    for (Interval i : call_walk(ci))
        if (i.real)
            real.push_back(i);
    EXPECT_EQ(real, expected);
    EXPECT_EQ(ci->position, s->recordCount);
    calliter_free(ci);

    // A window inside the calls: from the call holding its end to the one
    // holding its start.
    calliter *cw = calliter_new(s, 1000 + 7 * 100 + 2, 1000 + 7 * 900 + 1);
    real.clear();
    for (Interval i : call_walk(cw))
        if (i.real)
            real.push_back(i);
    ASSERT_EQ(real.size(), 801u);
    EXPECT_EQ(real.front(), (Interval{1000 + 7 * 900, 1000 + 7 * 900 + 4, true}));
    EXPECT_EQ(real.back(), (Interval{1000 + 7 * 100, 1000 + 7 * 100 + 4, true}));
    calliter_free(cw);
    // find_newer: the nearest real call newer than the last one returned,
    // within the buffers and, beyond them, from the storage.
    calliter *cf = calliter_new(s, 0, window_end);
    uint64_t target = 1000 + 7 * 500;
    ZOQ_Value *r = nullptr;
    while ((r = calliter_next(cf, nullptr, ~0ull, &v)) != nullptr)
        if (calliter_is_real(r) && r->startTsc == target)
            break;
    ASSERT_NE(r, nullptr);
    ZOQ_Value w;
    ZOQ_Value *newer = calliter_find_newer(cf, 0, &w, 0, ~0ull >> 1);
    ASSERT_NE(newer, nullptr);
    EXPECT_EQ(newer->startTsc, target + 7);
    EXPECT_EQ(calliter_find_newer(cf, 0, &w, 0, target + 6), nullptr);
    // Far newer than anything buffered: read from the storage.
    newer = calliter_find_newer(cf, 0, &w, 1000 + 7 * 2900 + 1, ~0ull >> 1);
    ASSERT_NE(newer, nullptr);
    EXPECT_EQ(newer->startTsc, 1000 + 7 * 2900);
    calliter_free(cf);
}

} // namespace
