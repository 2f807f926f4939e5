// Entry queries, resolution choice, signal iterators and resolution
// iterators: where queries start and stop, how iterators position at and
// between records, pairs of every kind, summary resolutions, the synthetic
// root of a Callstack and files still being written.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "foundation/genalloc.h"
#include "foundation/geninit.h"
#include "storage/common/cvtswitch.h"
#include "storage/read/zoq_meta.h"
#include "storage/read/zoq_query.h"
#include "zoqr_fixture.h"

namespace {

using namespace zoqr;

class Query : public testing::Test {
  protected:
    zoqtest::TempDir tmp;
    void SetUp() override {
        gen_setprogname("prog");
        cvtswitch_init();
    }
};

using zoqr::entries;

std::vector<std::pair<uint64_t, uint64_t>> spans(const std::vector<ZOQ_Value> &v) {
    std::vector<std::pair<uint64_t, uint64_t>> out;
    for (const ZOQ_Value &x : v)
        out.push_back({x.startTsc, x.endTsc});
    return out;
}
using Spans = std::vector<std::pair<uint64_t, uint64_t>>;

// A TO and a FROM variable with records at 30, 20, 10 and the end at 40, and
// a one-level Callstack with LEAVE 50, ENTER 40, LEAVE 30, ENTER 20.
struct Basic {
    Trace t;
    Basic() {
        t.add(ZOQ_KindVariable, "to", 0, 40).raw = {rec_var(30, 3), rec_var(20, 2), rec_var(10, 1)};
        t.add(ZOQ_KindVariable, "from", 0, 40, ZOQ_ItemTransFrom).raw = {rec_var(30, 3), rec_var(20, 2),
                                                                         rec_var(10, 1)};
        t.add(ZOQ_KindVariable, "ties", 0, 40).raw = {rec_var(30, 3), rec_var(20, 2), rec_var(20, 22),
                                                      rec_var(10, 1)};
        t.add(ZOQ_KindVariable, "empty", 5, 40);
        t.add(ZOQ_KindAddressSpace, "vas");
        t.add(ZOQ_KindCallstack, "cs", 0, 100, ZOQ_ItemTransBoth).raw = {
            rec_cs(50, ZOQ_CS_LEAVE, 0), rec_cs(40, ZOQ_CS_ENTER, 0), rec_cs(30, ZOQ_CS_LEAVE, 0),
            rec_cs(20, ZOQ_CS_ENTER, 0)};
        t.publish();
    }
};

TEST_F(Query, RawEntryQueryBoundaries) {
    Basic b;
    Loaded l(b.t.save(tmp));
    ZOQ_Signal *to = l.item(0, 0), *from = l.item(0, 1), *ties = l.item(0, 2);
    // t1 at a record: the value that starts there comes first.
    EXPECT_EQ(spans(entries(to, 25, 30)), (Spans{{30, 40}, {20, 30}, {10, 20}}));
    EXPECT_EQ(spans(entries(to, 31, 30)), (Spans{}));
    // t0 inside a value: the next older value is returned too and ends the output.
    EXPECT_EQ(spans(entries(to, 31, 35)), (Spans{{30, 40}, {20, 30}}));
    EXPECT_EQ(spans(entries(to, 22, 25)), (Spans{{20, 30}, {10, 20}}));
    // t1 beyond the end: the newest value of all.
    EXPECT_EQ(spans(entries(to, 35, 1000)), (Spans{{30, 40}, {20, 30}}));
    // Several values start at t1: the newest of them first.
    std::vector<ZOQ_Value> v = entries(ties, 20, 20);
    ASSERT_GE(v.size(), 2u);
    EXPECT_EQ(v[0].startTsc, 20u);
    EXPECT_EQ(v[0].endTsc, 30u);
    EXPECT_EQ(v[0].value, 2u);
    // FROM: values end at their records; the one that starts at t1 comes first.
    EXPECT_EQ(spans(entries(from, 0, 20)), (Spans{{20, 30}, {10, 20}, {0, 10}}));
    EXPECT_EQ(entries(from, 0, 20)[2].startKnown, 0);
    EXPECT_EQ(spans(entries(from, 0, 15)), (Spans{{10, 20}, {0, 10}}));
    // A full output stops the walk.
    EXPECT_EQ(spans(entries(to, 0, 1000, 0, 2)), (Spans{{30, 40}, {20, 30}}));
    // No records.
    EXPECT_TRUE(entries(l.item(0, 3), 0, 1000).empty());
}

TEST_F(Query, EntryQueryArguments) {
    Basic b;
    Loaded l(b.t.save(tmp));
    ZOQ_Signal *to = l.item(0, 0);
    ZOQ_Value v[4];
    uint32_t resolution = 5; // above the last present one (none): read raw
    EXPECT_EQ(ZOQ_GetEntries(to, 40, 10, &resolution, v, 4), 0u);
    EXPECT_EQ(ZOQ_GetEntries(to, 0, 40, &resolution, v, 4), 3u);
    EXPECT_EQ(resolution, 0u);
    EXPECT_EXIT(ZOQ_GetEntries(to, 0, 40, &resolution, v, 0), testing::ExitedWithCode(1),
                "bufferLength != 0");
    // Time forms clamp to the signal and convert.
    Time t0 = {-5, 0}, t1 = {100, 0};
    EXPECT_EQ(ZOQ_GetEntriesByTime(to, t0, t1, &resolution, v, 4), 3u);
    EXPECT_EQ(ZOQ_GetEntriesByTimeTimed(to, t0, t1, &resolution, v, 4), 3u);
    Time end;
    ZOQ_TscToTime(&end, l.file, 40);
    EXPECT_EQ(Time_Compare(v[0].endTime, end), 0);
    EXPECT_EQ(ZOQ_GetEntriesForSpan(to, 0, 40, 1000, v, 4), 3u);
    EXPECT_EQ(ZOQ_GetEntriesForSpanTimed(to, 0, 40, 1000, v, 4), 3u);
    EXPECT_EQ(ZOQ_GetEntriesByTimeForSpan(to, t0, t1, Time{1, 0}, v, 4), 3u);
    EXPECT_EQ(ZOQ_GetEntriesByTimeForSpanTimed(to, t0, t1, Time{1, 0}, v, 4), 3u);
}

TEST_F(Query, ValuesOutOfOrderAreWarnedAndKept) {
    Trace t;
    t.add(ZOQ_KindVariable, "bad", 0, 100).raw = {rec_var(30, 3), rec_var(50, 5), rec_var(10, 1)};
    t.publish();
    Loaded l(t.save(tmp));
    testing::internal::CaptureStderr();
    std::vector<ZOQ_Value> v = entries(l.item(0, 0), 0, 100);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("ZOQ_TscLTE(cur->startTsc, cur->endTsc)"), std::string::npos) << err;
    EXPECT_EQ(v.size(), 3u);
}

// ---- Signal iterators ----

struct Position {
    uint64_t tsc;
    uint8_t gapSide, boundarySide;
    uint64_t start, end; // the pair the iterator rests on
    bool value;
};

void expect_position(ZOQ_Signal *s, const Position &p, const char *what) {
    ZOQ_SignalIterator it;
    ZOQ_SignalIterInit(&it, s, 0, p.tsc, p.gapSide, p.boundarySide, 0);
    uint64_t start, end;
    ZOQ_SignalIterInterval(&it, &start, &end);
    ZOQ_Value v;
    bool value = ZOQ_SignalIterRead(&it, &v);
    EXPECT_EQ(start, p.start) << what << " at " << p.tsc << " sides " << (int)p.gapSide
                              << (int)p.boundarySide;
    EXPECT_EQ(end, p.end) << what << " at " << p.tsc << " sides " << (int)p.gapSide << (int)p.boundarySide;
    EXPECT_EQ(value, p.value) << what << " at " << p.tsc;
    ZOQ_SignalIterFini(&it);
}

TEST_F(Query, IteratorPositionsOnTheValueThatHoldsTheTsc) {
    Basic b;
    Loaded l(b.t.save(tmp));
    ZOQ_Signal *to = l.item(0, 0), *from = l.item(0, 1), *cs = l.item(ZOQ_KindCallstack, 0);
    Position toCases[] = {
        {20, 0, 0, 20, 30, true}, // side 0 at a record: the value that starts there
        {20, 1, 1, 10, 20, true}, // side 1: the value that ends there
        {25, 0, 0, 20, 30, true}, {25, 1, 1, 20, 30, true}, {30, 0, 0, 30, 40, true},
        {30, 1, 1, 20, 30, true}, {40, 0, 0, 30, 40, true}, {40, 1, 1, 30, 40, true},
        {5, 0, 0, 0, 10, false},                            // before the first record: the gap from the start
        {10, 0, 0, 10, 20, true}, {10, 1, 1, 10, 20, true}, // 10 ends the gap from the start
        {99, 0, 0, 30, 40, true},
    };
    for (const Position &p : toCases)
        expect_position(to, p, "to");
    Position fromCases[] = {
        {20, 0, 0, 20, 30, true},  {20, 1, 1, 10, 20, true}, {15, 0, 0, 10, 20, true},
        {35, 0, 0, 20, 30, true},  // in the gap after the last record: the last value before
        {35, 1, 1, 30, 40, false}, // no value after it
    };
    for (const Position &p : fromCases)
        expect_position(from, p, "from");
    Position csCases[] = {
        {35, 0, 0, 20, 30, true}, // in the gap between LEAVE 30 and ENTER 40: the last value before
        {35, 1, 1, 40, 50, true}, // or the first after
        {45, 0, 0, 40, 50, true}, {45, 1, 1, 40, 50, true},
        {40, 0, 0, 40, 50, true}, {30, 1, 1, 20, 30, true},
    };
    for (const Position &p : csCases)
        expect_position(cs, p, "callstack");
}

TEST_F(Query, IteratorSteps) {
    Basic b;
    Loaded l(b.t.save(tmp));
    ZOQ_Signal *to = l.item(0, 0);
    ZOQ_SignalIterator *it = ZOQ_SignalIterCreate(to, 25, 0, 0);
    ZOQ_Value v;
    ASSERT_TRUE(ZOQ_SignalIterGet(it, &v));
    EXPECT_EQ(v.startTsc, 20u);
    EXPECT_EQ(ZOQ_SignalIterIndex(it), 1u);
    ASSERT_TRUE(ZOQ_SignalIterNext(it, &v));
    EXPECT_EQ(v.startTsc, 10u);
    EXPECT_FALSE(ZOQ_SignalIterNext(it, &v)); // only the gap from the start is left
    EXPECT_FALSE(ZOQ_SignalIterStep(it));
    ASSERT_TRUE(ZOQ_SignalIterPrevValue(it, &v));
    EXPECT_EQ(v.startTsc, 10u);
    ASSERT_TRUE(ZOQ_SignalIterPrevValue(it, &v));
    ASSERT_TRUE(ZOQ_SignalIterPrevValue(it, &v));
    EXPECT_EQ(v.startTsc, 30u);
    EXPECT_EQ(v.endTsc, 40u);
    EXPECT_EQ(v.endKnown, 0);
    EXPECT_FALSE(ZOQ_SignalIterPrevValue(it, &v));
    EXPECT_FALSE(ZOQ_SignalIterPrev(it));
    ZOQ_SignalIterFree(it);
    ZOQ_SignalIterFree(nullptr);
}

TEST_F(Query, IteratorKeepsPagesOnlyWhenAsked) {
    Trace t;
    zoqr::Item &v = t.add(ZOQ_KindVariable, "deep", 0, 1000);
    for (uint64_t i = 0; i < 300; i++)
        v.raw.push_back(rec_var(900 - i * 2, i)); // 32 records per leaf: a tree of four levels
    t.publish();
    Loaded l(t.save(tmp));
    ZOQ_Signal *s = l.item(0, 0);
    EXPECT_EQ(s->item->resolutions[0].depth, 5u);
    auto locked = [&] {
        uint32_t n = 0;
        for (ZOQ_Page *p = l.file->pageCache->lockedHead; p; p = p->next)
            n++;
        return n;
    };
    ZOQ_SignalIterator it;
    ZOQ_SignalIterInit(&it, s, 0, 501, 0, 0, 0);
    EXPECT_EQ(locked(), 0u);
    ZOQ_Value val;
    ASSERT_TRUE(ZOQ_SignalIterRead(&it, &val));
    EXPECT_EQ(val.startTsc, 500u);
    for (int i = 0; i < 99; i++)
        ASSERT_TRUE(ZOQ_SignalIterNext(&it, &val));
    EXPECT_EQ(val.startTsc, 302u); // the oldest record
    EXPECT_FALSE(ZOQ_SignalIterNext(&it, &val));
    EXPECT_EQ(locked(), 0u);
    ZOQ_SignalIterFini(&it);
    ZOQ_SignalIterInit(&it, s, 0, 501, 0, 0, 1);
    EXPECT_EQ(locked(), 5u);
    ZOQ_SignalIterFini(&it);
    EXPECT_EQ(locked(), 0u);
    // Entry queries across leaves.
    std::vector<ZOQ_Value> out = entries(s, 0, 1000, 0, 400);
    ASSERT_EQ(out.size(), 300u);
    for (uint64_t i = 0; i < 300; i++)
        ASSERT_EQ(out[i].value, i);
}

TEST_F(Query, EmptyTreeAndSyntheticRoot) {
    Trace t;
    ZOQ_FunctionRecord root{t.str("root_fn"), 0x10, 0x20};
    t.add(ZOQ_KindExecutable, "app").functions = {root};
    t.add(ZOQ_KindAddressSpace, "vas").mappings = {{0, 0}};
    t.add(ZOQ_KindCallstack, "m2", 10, 900, ZOQ_ItemTransBoth)
        .u16(ZOQ_ItemCallstackModeAt, 2)
        .u64(ZOQ_ItemCallstackArgAt, 0);
    t.add(ZOQ_KindVariable, "empty", 10, 900);
    t.publish();
    Loaded l(t.save(tmp));
    ZOQ_Signal *m2 = l.item(ZOQ_KindCallstack, 0);
    ZOQ_SignalIterator it;
    ZOQ_SignalIterInit(&it, m2, 0, 500, 0, 0, 0);
    ZOQ_Value v;
    ASSERT_TRUE(ZOQ_SignalIterRead(&it, &v));
    EXPECT_EQ(v.startTsc, 10u);
    EXPECT_EQ(v.endTsc, 900u);
    EXPECT_EQ(v.startKnown, 0);
    EXPECT_EQ(v.callstack.code, ZOQ_CSV_FUNCTION);
    EXPECT_STREQ(ZOQ_GetString(l.file, v.callstack.nameId), "root_fn");
    EXPECT_FALSE(ZOQ_SignalIterStep(&it));
    EXPECT_FALSE(ZOQ_SignalIterPrev(&it));
    EXPECT_EQ(ZOQ_SignalIterIndex(&it), 0u);
    ZOQ_SignalIterFini(&it);
    ZOQ_SignalIterInit(&it, l.item(0, 0), 0, 500, 0, 0, 0);
    EXPECT_FALSE(ZOQ_SignalIterRead(&it, &v));
    uint64_t s, e;
    ZOQ_SignalIterInterval(&it, &s, &e);
    EXPECT_EQ(s, 10u);
    EXPECT_EQ(e, 900u);
    ZOQ_SignalIterFini(&it);
}

// ---- Summary resolutions ----

// A Variable with raw records every 100 ticks from 100 to 500 and a tree at
// resolution 3: a summary of [350, 500], a reference to [150, 349] and a raw
// copy of the record at 100.
struct Summaries {
    Trace t;
    explicit Summaries(uint32_t flags = 0) {
        t.md.flags = flags;
        uint32_t size = sum_size(24, 16);
        zoqr::Item &var = t.add(ZOQ_KindVariable, "v", 0, 600);
        var.raw = {rec_var(500, 5), rec_var(400, 4), rec_var(300, 3), rec_var(200, 2), rec_var(100, 1)};
        var.summary[3] = {sum_summary(size, 500, 350, 2, 4, 5), sum_ref(size, 349, 150),
                          sum_raw(size, 0, rec_var(100, 1))};
        var.summary[4] = {sum_summary(size, 500, 100, 5, 1, 5)};
        ZOQ_FunctionRecord root{t.str("root_fn"), 0x10, 0x20};
        t.add(ZOQ_KindExecutable, "app").functions = {root};
        t.add(ZOQ_KindAddressSpace, "vas").mappings = {{0, 0}};
        zoqr::Item &cs = t.add(ZOQ_KindCallstack, "m2", 0, 600, ZOQ_ItemTransBoth);
        cs.u16(ZOQ_ItemCallstackModeAt, 2).u64(ZOQ_ItemCallstackArgAt, 0);
        cs.raw = {rec_cs(300, ZOQ_CS_LEAVE, 0), rec_cs(200, ZOQ_CS_ENTER, 0)};
        cs.summary[3] = {sum_summary(sum_size(10, 8), 300, 200, 2, 0xF0)};
        t.publish();
    }
};

TEST_F(Query, ResolutionsFromTicks) {
    Summaries s;
    Loaded l(s.t.save(tmp));
    ZOQ_Signal *v = l.item(0, 0);
    EXPECT_EQ(v->item->firstSummary, 3u);
    EXPECT_EQ(v->item->lastSummary, 4u);
    struct Case {
        uint64_t ticks;
        uint32_t resolution;
        uint64_t lower, upper;
    } cases[] = {
        {0, 0, 0, 64},    {7, 0, 0, 64},     {8, 0, 0, 64}, // buckets of 1 and 8 are not present
        {64, 3, 64, 512}, {511, 3, 64, 512}, {512, 4, 512, ~0ull}, {1ull << 40, 4, 512, ~0ull},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(ZOQ_ResolutionForTicks(v, c.ticks), c.resolution) << c.ticks;
        uint32_t r = 99;
        EXPECT_EQ(ZOQ_DescriptorForTicks(v, c.ticks, &r), &v->item->resolutions[c.resolution]);
        EXPECT_EQ(r, c.resolution);
        uint64_t lo, hi;
        ZOQ_BucketBounds(v, c.ticks, &lo, &hi);
        EXPECT_EQ(lo, c.lower) << c.ticks;
        EXPECT_EQ(hi, c.upper) << c.ticks;
    }
    EXPECT_EQ(ZOQ_ClampResolution(v, 1), 0u);
    EXPECT_EQ(ZOQ_ClampResolution(v, 9), 4u);
    EXPECT_EQ(ZOQ_ClampResolution(v, 3), 3u);
}

TEST_F(Query, SummaryQueries) {
    Summaries s;
    Loaded l(s.t.save(tmp));
    ZOQ_Signal *v = l.item(0, 0);
    uint32_t resolution = 9;
    ZOQ_Value out[16];
    ASSERT_EQ(ZOQ_GetEntries(v, 0, 600, &resolution, out, 16), 1u);
    EXPECT_EQ(resolution, 4u);
    EXPECT_EQ(out[0].isSummary, 1);
    EXPECT_EQ(out[0].startTsc, 100u);
    std::vector<ZOQ_Value> w = entries(v, 0, 600, 3);
    ASSERT_EQ(w.size(), 4u);
    EXPECT_EQ(spans(w), (Spans{{350, 500}, {300, 350}, {200, 300}, {100, 200}}));
    EXPECT_EQ(w[3].isSummary, 0);
}

TEST_F(Query, SyntheticRootComesFirstAtSummaryResolutions) {
    Summaries s;
    Loaded l(s.t.save(tmp));
    ZOQ_Signal *cs = l.item(ZOQ_KindCallstack, 0);
    std::vector<ZOQ_Value> w = entries(cs, 0, 600, 3);
    ASSERT_GE(w.size(), 2u);
    // The root ends at the signal's end; the newest record settles its start.
    EXPECT_EQ(w[0].endTsc, 600u);
    EXPECT_EQ(w[0].startTsc, 300u);
    EXPECT_EQ(w[0].endKnown, 1);
    EXPECT_EQ(w[0].callstack.code, ZOQ_CSV_FUNCTION);
    EXPECT_STREQ(ZOQ_GetString(l.file, w[0].callstack.nameId), "root_fn");
    EXPECT_EQ(w[1].isSummary, 1);
    EXPECT_EQ(w[1].value, 0xF0u);
}

TEST_F(Query, SummaryPairsOfTheIterator) {
    Summaries s;
    Loaded l(s.t.save(tmp));
    ZOQ_Signal *v = l.item(0, 0);
    ZOQ_SignalIterator it;
    ZOQ_SignalIterInit(&it, v, 3, 450, 0, 0, 0);
    ZOQ_Value val;
    // The summary, then no value for the reference, then the raw copy before it.
    ASSERT_TRUE(ZOQ_SignalIterRead(&it, &val));
    EXPECT_EQ(val.isSummary, 1);
    EXPECT_EQ(val.startTsc, 350u);
    EXPECT_EQ(val.endTsc, 500u);
    ASSERT_TRUE(ZOQ_SignalIterStep(&it));
    EXPECT_FALSE(ZOQ_SignalIterRead(&it, &val));
    uint64_t a, b;
    ZOQ_SignalIterInterval(&it, &a, &b);
    EXPECT_EQ(a, 150u);
    EXPECT_EQ(b, 349u);
    EXPECT_FALSE(ZOQ_SignalIterNext(&it, &val));
    ZOQ_SignalIterFini(&it);
}

TEST_F(Query, UnknownSummaryStatusIsFatalInIterators) {
    Trace t;
    uint32_t size = sum_size(24, 16);
    zoqr::Item &var = t.add(ZOQ_KindVariable, "v", 0, 600);
    var.raw = {rec_var(500, 5)};
    Bytes odd = sum_summary(size, 500, 100, 1, 0);
    odd[8] = 7;
    var.summary[3] = {odd};
    t.publish();
    Loaded l(t.save(tmp));
    ZOQ_SignalIterator it;
    EXPECT_EXIT(ZOQ_SignalIterInit(&it, l.item(0, 0), 3, 450, 0, 0, 0), testing::ExitedWithCode(1),
                "\\(false\\)");
}

TEST_F(Query, ResolutionIteratorZoomsIntoReferences) {
    Summaries s;
    Loaded l(s.t.save(tmp));
    ZOQ_Signal *v = l.item(0, 0);
    ZOQ_ResolutionIterator *it = ZOQ_ResIterCreate(v, 450, 64, 0, 0);
    EXPECT_EQ(it->targetResolution, 3u);
    ZOQ_Value val;
    ASSERT_TRUE(ZOQ_ResIterGet(it, &val));
    EXPECT_EQ(val.isSummary, 1);
    EXPECT_EQ(val.startTsc, 350u);
    // Into the reference's span: its raw values.
    ASSERT_TRUE(ZOQ_ResIterNext(it));
    EXPECT_TRUE(it->zoomed);
    ASSERT_TRUE(ZOQ_ResIterGet(it, &val));
    EXPECT_EQ(val.startTsc, 300u);
    ASSERT_TRUE(ZOQ_ResIterNext(it));
    ASSERT_TRUE(ZOQ_ResIterGet(it, &val));
    EXPECT_EQ(val.startTsc, 200u);
    ASSERT_TRUE(ZOQ_ResIterNext(it));
    ASSERT_TRUE(ZOQ_ResIterGet(it, &val));
    EXPECT_EQ(val.startTsc, 100u);
    // Out of the span again: back on the summary tree.
    ASSERT_TRUE(ZOQ_ResIterNext(it));
    EXPECT_FALSE(it->zoomed);
    EXPECT_EQ(it->reserve, nullptr);
    EXPECT_FALSE(ZOQ_ResIterGet(it, &val));
    while (ZOQ_ResIterNext(it)) {
    }
    ZOQ_ResIterFree(it);
    ZOQ_ResIterFree(nullptr);
    // Prev from the summary goes towards newer times and ends at the end boundary.
    it = ZOQ_ResIterCreate(v, 450, 64, 0, 0);
    EXPECT_FALSE(ZOQ_ResIterPrev(it));
    ZOQ_ResIterFree(it);
}

TEST_F(Query, StreamingSummaryQueriesReadFinerResolutionsNearValidFrom) {
    Summaries s(ZOQ_MetadataStreaming);
    Loaded l(s.t.save(tmp));
    ZOQ_Signal *v = l.item(0, 0);
    ASSERT_TRUE(l.file->metadata.flags & ZOQ_MetadataStreaming);
    // Near validFrom the summaries are not complete: validFrom counts one bucket
    // (512 ticks) later, so the summary at 500 is passed over and the finer
    // resolutions down to the raw one are read instead; values are raised to it.
    std::vector<ZOQ_Value> w = entries(v, 0, 600, 4);
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(w[0].isSummary, 0);
    EXPECT_EQ(w[0].endTsc, 600u);
    for (const ZOQ_Value &x : w) {
        EXPECT_LE(x.startTsc, x.endTsc);
        EXPECT_GE(x.startTsc, 512u);
    }
    // The streaming resolution iterator begins at the raw resolution near validFrom.
    ZOQ_ResolutionIterator *it = ZOQ_ResIterCreate(v, 150, 64, 0, 0);
    EXPECT_EQ(it->currentResolution, 0u);
    ZOQ_Value val;
    ASSERT_TRUE(ZOQ_ResIterGet(it, &val));
    EXPECT_EQ(val.startTsc, 100u);
    ZOQ_ResIterFree(it);
}

TEST_F(Query, CompletionNearValidFromKeepsTheOutputInOrder) {
    Trace t;
    t.md.flags = ZOQ_MetadataStreaming;
    t.md.firstTsc = 99;
    t.md.validFromTsc = 100;
    t.add(ZOQ_KindVariable, "v", 50, 600).raw = {rec_var(500, 5), rec_var(300, 3), rec_var(150, 1),
                                                 rec_var(120, 0)};
    t.publish();
    Loaded l(t.save(tmp));
    ZOQ_Signal *v = l.item(0, 0);
    EXPECT_EQ(v->incompleteAtStart, 1);
    std::vector<ZOQ_Value> w = entries(v, 0, 600);
    EXPECT_EQ(spans(w), (Spans{{500, 600}, {300, 500}, {150, 300}, {120, 150}}));
    for (size_t i = 1; i < w.size(); i++)
        EXPECT_LE(w[i].endTsc, w[i - 1].startTsc);
}

} // namespace
