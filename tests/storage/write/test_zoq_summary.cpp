// Per-resolution summaries: the lowest resolution, references while windows
// are sparse, raw copies and summaries, the invariants of every summary tree
// over random data of TO, FROM and BOTH items, the close after an open
// reference, generic field summaries and the generic summary record size.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <map>
#include <random>

#include "storage/common/zoq_generic.h"
#include "storage/write/zoq_summary.h"
#include "zoqw_kinds_util.h"

namespace {

using zoqk::File;
using zoqk::Record;

constexpr uint64_t kVas = 1;

// Checks one summary tree against the raw records of its item (both newest
// first): TSCs never increase, and walking the tree meets every raw record
// exactly once: a reference [end, TSC] takes the records at or above end, a
// raw copy the record at its TSC, a summary [end, TSC] its count of records
// (the held copy after it takes the oldest). A TO item's window may reach up
// to the oldest record of the next later window, which that window then
// does not take: such boundary records lie at the summary's own TSC. For a
// Variable, a summary's range holds the values it counts.
std::string check_tree(const std::vector<Record> &raw, const std::vector<Record> &tree, bool variable, bool to) {
    for (size_t i = 1; i < tree.size(); i++)
        if (tree[i].tsc > tree[i - 1].tsc) return "TSC increases at record " + std::to_string(i);
    // The newest record enters no window: the leading reference covers it
    // (even when an older record shares its TSC and the reference's range is
    // then empty).
    size_t c = 1, n = raw.size();
    if (n == 0 || tree.empty()) return "summary tree without raw records";
    if (tree[0].status() != ZOQ_SummaryReference || tree[0].tsc < raw[0].tsc) return "no leading reference";
    for (size_t i = 0; i < tree.size(); i++) {
        const Record &rec = tree[i];
        std::string at = " at record " + std::to_string(i);
        switch (rec.status()) {
        case ZOQ_SummaryReference: {
            if (c < n && raw[c].tsc > rec.tsc) return "raw record above a reference left uncovered" + at;
            uint64_t end = rec.u64(ZOQ_SummaryEndOffset);
            while (c < n && raw[c].tsc >= end) c++;
            break;
        }
        case ZOQ_SummarySummary: {
            uint64_t start = rec.u64(ZOQ_SummaryEndOffset), count = rec.u64(ZOQ_SummaryCountOffset);
            if (count == 0) return "empty summary" + at;
            if (c < n && raw[c].tsc > rec.tsc) return "raw record above a summary left uncovered" + at;
            bool heldNext = i + 1 < tree.size() && tree[i + 1].status() == ZOQ_SummaryClose;
            size_t first = c, last = c;
            while (last < n && raw[last].tsc >= start) last++;
            if (heldNext && last > first && raw[last - 1].tsc == start) last--;
            // Boundary records: at the top those of the next later window a TO
            // window reaches up to, at the bottom the first record of the next
            // earlier window when this one's held record took the gap to it.
            size_t top = 0, bottom = 0;
            while (to && first + top < last && raw[first + top].tsc == rec.tsc) top++;
            while (last - bottom > first + top && raw[last - 1 - bottom].tsc == start) bottom++;
            uint64_t m = last - first;
            if (m < count) return "summary counts " + std::to_string(count) + " of " + std::to_string(m) + " records" + at;
            uint64_t extra = m - count, skip = std::min<uint64_t>(extra, top), leave = extra - skip;
            if (leave > bottom)
                return "summary counts " + std::to_string(count) + " of " + std::to_string(m) + " records" + at;
            first += skip;
            last -= leave;
            if (variable) {
                uint64_t lo = UINT64_MAX, hi = 0;
                for (size_t k = first; k < last; k++) {
                    lo = std::min(lo, raw[k].u64(8));
                    hi = std::max(hi, raw[k].u64(8));
                }
                uint64_t min = rec.u64(ZOQ_SummaryDataOffset), max = rec.u64(ZOQ_SummaryDataOffset + 8);
                if (min > lo || max < hi) return "summary range misses a counted value" + at;
            }
            c = last;
            break;
        }
        default:
            if (c >= n || raw[c].tsc != rec.tsc) return "raw copy does not match the next record" + at;
            if (std::memcmp(raw[c].bytes.data() + 8, rec.bytes.data() + ZOQ_SummaryRawDataOffset,
                            raw[c].bytes.size() - 8) != 0)
                return "raw copy differs from its record" + at;
            c++;
            break;
        }
    }
    if (c != n) return "records left uncovered: " + std::to_string(n - c);
    return "";
}

// Every summary tree of every item with records; counts the record statuses seen.
void check_file(const std::string &path, std::map<uint8_t, uint64_t> *statuses = nullptr) {
    File file(path);
    ASSERT_NE(file.f, nullptr);
    for (uint32_t kind = 0; kind < ZOQ_ItemKindCount; kind++) {
        for (uint32_t i = 0; i < file.count(kind); i++) {
            ZOQ_Item *it = file.item(kind, i);
            std::vector<Record> raw = file.records(it, 0);
            for (size_t k = 1; k < raw.size(); k++) ASSERT_LE(raw[k].tsc, raw[k - 1].tsc);
            for (uint32_t r = 1; r < ZOQ_MaxResolutions; r++) {
                std::vector<Record> tree = file.records(it, r);
                if (tree.empty()) continue;
                if (statuses)
                    for (const Record &rec : tree) (*statuses)[rec.status()]++;
                std::string err = check_tree(raw, tree, kind == ZOQ_KindVariable,
                                             !(it->record.flags & (ZOQ_ItemTransFrom | ZOQ_ItemTransBoth)));
                ASSERT_EQ(err, "") << file.name(it) << " kind " << kind << " resolution " << r;
            }
        }
    }
}

class Summary : public zoqk::WriterFile {
protected:
    void create(const char *window, const char *minPoints) {
        zoqk::option("--window_size", window);
        zoqk::option("--min_pts_per_window", minPoints);
        ASSERT_NO_FATAL_FAILURE(create_small());
        zoqk::declare_vas(kVas, "vas");
    }
    uint64_t group() { return ZOQ_FindVas(kVas)->handle; }
    ZOQWrite_Item *variable(uint64_t id) { return zoqk::writer_item(ZOQ_KindVariable, {id, group(), 0}); }
};

TEST_F(Summary, SingleRecordWritesNoSummary) {
    create("4", "1");
    zoqk::declare_var(5, kVas, "v", ZOQ_VT_UINT64);
    zoqk::var(5, kVas, 1000, 7);
    ZOQWrite_CloseFile();
    File file(path);
    ZOQ_Item *it = file.named(ZOQ_KindVariable, "v").at(0);
    EXPECT_EQ(it->record.resolutions[0].numEntries, 1u);
    for (uint32_t r = 1; r < ZOQ_MaxResolutions; r++) EXPECT_EQ(it->record.resolutions[r].numEntries, 0u) << r;
}

TEST_F(Summary, LowestResolutionFollowsTheSmallestGap) {
    struct Case {
        uint64_t spacing;
        uint32_t lowest;
    } cases[] = {{100, 4}, {1, 2}, {0, 19}, {512, 5}, {64, 4}, {63, 3}};
    create("1024", "2");
    uint64_t id = 10, t = 100000000;
    for (const Case &c : cases) {
        zoqk::declare_var(id, kVas, ("v" + std::to_string(id)).c_str(), ZOQ_VT_UINT64);
        t -= 100000;
        for (uint64_t k = 0; k < 20; k++) zoqk::var(id, kVas, t - k * c.spacing, k);
        EXPECT_EQ(variable(id)->lowestResolution, c.lowest) << "spacing " << c.spacing;
        id++;
    }
    ZOQWrite_CloseFile();
    check_file(path);
}

TEST_F(Summary, SparseWindowsGetReferencesOnly) {
    // 50 records against a minimum of 400 points per window: nothing is summarised.
    create("4", "100");
    zoqk::declare_var(5, kVas, "v", ZOQ_VT_UINT64);
    for (uint64_t k = 0; k < 50; k++) zoqk::var(5, kVas, 100000 - k * 3, k);
    ZOQWrite_CloseFile();
    std::map<uint8_t, uint64_t> seen;
    check_file(path, &seen);
    EXPECT_EQ(seen[ZOQ_SummarySummary], 0u);
    EXPECT_EQ(seen[ZOQ_SummaryOpen], 0u);
    EXPECT_EQ(seen[ZOQ_SummaryClose], 0u);
}

TEST_F(Summary, DenseWindowsAreSummarised) {
    create("4", "1");
    zoqk::declare_var(5, kVas, "v", ZOQ_VT_UINT64);
    for (uint64_t k = 0; k < 400; k++) zoqk::var(5, kVas, 100000 - k * 2, (k * 37) % 101);
    ZOQWrite_CloseFile();
    std::map<uint8_t, uint64_t> seen;
    check_file(path, &seen);
    EXPECT_GT(seen[ZOQ_SummarySummary], 0u);
    EXPECT_GT(seen[ZOQ_SummaryReference], 0u);
}

// A window size that is not a power of two: the ring of a resolution holding
// a whole window of eight-tick buckets grows to exactly the window size rather
// than doubling past it.
TEST_F(Summary, RingGrowsToAWindowSizeThatIsNotAPowerOfTwo) {
    create("1000", "1");
    zoqk::declare_var(5, kVas, "v", ZOQ_VT_UINT64);
    for (uint64_t k = 0; k < 10000; k++) zoqk::var(5, kVas, 10000000 - k, k % 17);
    ZOQWrite_Item *item = variable(5);
    EXPECT_EQ(item->lowestResolution, 2u);
    EXPECT_EQ(item->resolutions[2].windowBucketSize, 1000u);
    ZOQWrite_CloseFile();
    EXPECT_FALSE(zoqk::saw("window buffer overflowed"));
    check_file(path);
}

// The close flushes and frees every ring; references still open then end at
// the file's earliest TSC, and the close's own publish must not look at the
// freed rings again (run under the sanitizers).
TEST_F(Summary, CloseEndsOpenReferencesAtTheEarliestTsc) {
    for (int replayable = 0; replayable < 2; replayable++) {
        SCOPED_TRACE(replayable);
        zoqk::fresh_writer();
        cvtswitch.value[CVT_ReplayableItems] = (uint8_t)replayable;
        create("4", "1");
        zoqk::declare_var(5, kVas, "v", ZOQ_VT_UINT64);
        uint64_t t = 10000000;
        for (uint64_t k = 0; k < 300; k++) zoqk::var(5, kVas, t -= 1, k); // dense
        for (uint64_t k = 0; k < 40; k++) zoqk::var(5, kVas, t -= 7919 * (k + 1), k); // sparse tail
        ZOQWrite_CloseFile();
        check_file(path);
        File file(path);
        ZOQ_Item *it = file.named(ZOQ_KindVariable, "v").at(0);
        uint32_t open = 0;
        for (uint32_t r = 1; r < ZOQ_MaxResolutions; r++) {
            std::vector<Record> tree = file.records(it, r);
            if (tree.empty() || tree.back().status() != ZOQ_SummaryReference) continue;
            open++;
            EXPECT_EQ(tree.back().u64(ZOQ_SummaryEndOffset), file.f->metadata.firstTsc) << r;
        }
        EXPECT_GT(open, 0u);
        EXPECT_FALSE(zoqk::saw("window buffer overflowed"));
    }
}

// Random data over items of every trans type, with publishes in between: the
// invariants hold for every tree, no ring overflows, nothing asserts.
struct StressCase {
    uint32_t seed;
    const char *window, *minPoints;
    bool publishes;
};

class SummaryStress : public Summary, public ::testing::WithParamInterface<StressCase> {};

TEST_P(SummaryStress, TreesCoverEveryRecordOnce) {
    const StressCase &c = GetParam();
    create(c.window, c.minPoints);
    zoqk::declare_enum(3, "task states", 1);
    zoqk::declare_status_value(3, 0, "run", {1, 0, 0, 0, 0, 0});
    zoqk::declare_status_value(3, 1, "wait", {0, 0, 0, 0, 0, 0});
    zoqk::declare_var(1, kVas, "to", ZOQ_VT_UINT64, ZOQ_TransTo);
    zoqk::declare_var(2, kVas, "from", ZOQ_VT_UINT64, ZOQ_TransFrom);
    zoqk::declare_var(3, kVas, "both", ZOQ_VT_UINT64, ZOQ_TransBoth);
    zoqk::declare_task(20, kVas, "task to", 3, ZOQ_TransTo);
    zoqk::declare_task(21, kVas, "task from", 3, ZOQ_TransFrom);
    std::mt19937_64 rng(c.seed);
    uint64_t t = 1ull << 40;
    for (int k = 0; k < 6000; k++) {
        uint32_t roll = (uint32_t)(rng() % 100);
        uint64_t gap = roll < 10 ? 0 : roll < 40 ? rng() % 4 : roll < 80 ? rng() % 200 : roll < 95 ? rng() % 100000
                                                                                                     : rng() % 50000000;
        t -= gap;
        uint32_t which = (uint32_t)(rng() % 5);
        if (which < 3) zoqk::var(which + 1, kVas, t, rng() % 1000);
        else zoqk::status(which == 3 ? 20 : 21, t, (uint32_t)(rng() % 2));
        if (c.publishes && rng() % 500 == 0) zoqk::add(zoqk::data(ZOQ_PUB, t));
    }
    ZOQWrite_CloseFile();
    EXPECT_FALSE(zoqk::saw("window buffer overflowed"));
    std::map<uint8_t, uint64_t> seen;
    check_file(path, &seen);
    for (uint8_t st : {ZOQ_SummaryOpen, ZOQ_SummaryClose, ZOQ_SummaryReference, ZOQ_SummarySummary})
        EXPECT_GT(seen[st], 0u) << "status " << (int)st << " never written";
}

INSTANTIATE_TEST_SUITE_P(Random, SummaryStress,
                         ::testing::Values(StressCase{1, "4", "1", false}, StressCase{2, "4", "1", true},
                                           StressCase{3, "8", "2", true}, StressCase{4, "16", "1", false},
                                           StressCase{5, "4", "3", true}, StressCase{6, "6", "1", true},
                                           StressCase{7, "2", "1", true}, StressCase{8, "1", "1", true},
                                           StressCase{9, "32", "1", true}, StressCase{10, "4", "1", true},
                                           StressCase{11, "12", "1", false}, StressCase{12, "4", "2", true}));

// ---- Generic summaries ----

ZOQ_GenericType *add_field(ZOQ_GenericType *type, uint32_t fieldType, uint8_t size, bool summary, uint16_t raw,
                           bool last = false) {
    ZOQ_FieldRecord f{.nameId = ZOQ_NullStringId, .type = fieldType, .size = size, .displayFormat = 0, .statusEnum = 0,
                      .last = last, .summary = summary, .rawIndex = raw};
    return ZOQ_GenericTypeAddField(type, &f);
}

TEST(GenericSummary, MinAndMaxStartAtTheExtremesOfTheirSize) {
    struct Case {
        uint32_t rawType;
        uint8_t size;
        uint64_t min, max; // as unsigned bytes of the size
    } cases[] = {
        {ZOX_Int, 2, 32767, 0x8000},
        {ZOX_UInt, 2, 65535, 0},
        {ZOX_Int, 8, 0x7FFFFFFFFFFFFFFFull, 0x8000000000000000ull},
        {ZOX_UInt, 1, 255, 0},
        {ZOX_Int, 1, 127, 0x80},
    };
    for (const Case &c : cases) {
        ZOQ_GenericType *type = add_field(nullptr, c.rawType, c.size, false, ZOQ_NoRawField);
        add_field(type, ZOX_Min, c.size, true, 0);
        add_field(type, ZOX_Max, c.size, true, 0, true);
        uint8_t summary[16];
        std::memset(summary, 0xAA, sizeof summary);
        ZOQ_SummaryInit(type, summary);
        EXPECT_EQ(ZOX_UnpackUInt(summary, c.size), c.min);
        EXPECT_EQ(ZOX_UnpackUInt(summary + c.size, c.size), c.max);
        ZOQ_GenericTypeFree(type);
    }
    ZOQ_GenericType *type = add_field(nullptr, ZOX_Float, 4, false, ZOQ_NoRawField);
    add_field(type, ZOX_Min, 4, true, 0);
    add_field(type, ZOX_Max, 4, true, 0, true);
    uint8_t summary[16] = {};
    ZOQ_SummaryInit(type, summary);
    EXPECT_EQ(ZOX_UnpackFloat(summary, 4), std::numeric_limits<double>::infinity());
    EXPECT_EQ(ZOX_UnpackFloat(summary + 4, 4), -std::numeric_limits<double>::infinity());
    ZOQ_GenericTypeFree(type);
}

TEST(GenericSummary, AccumulateAndMerge) {
    // raw: INT 2, UINT 4, UINT 8; summary: MIN of 0, MAX of 1, DURATION of 2, SIGNATURE of 1.
    ZOQ_GenericType *type = add_field(nullptr, ZOX_Int, 2, false, ZOQ_NoRawField);
    add_field(type, ZOX_UInt, 4, false, ZOQ_NoRawField);
    add_field(type, ZOX_UInt, 8, false, ZOQ_NoRawField);
    add_field(type, ZOX_Min, 2, true, 0);
    add_field(type, ZOX_Max, 4, true, 1);
    add_field(type, ZOX_Duration, 8, true, 2, true);
    ASSERT_EQ(type->sumDataSize, 14u);
    auto raw = [](int16_t a, uint32_t b, uint64_t c) {
        std::array<uint8_t, 14> r{};
        ZOX_PackInt(r.data(), 2, (uint64_t)(int64_t)a);
        ZOX_PackInt(r.data() + 2, 4, b);
        ZOX_PackInt(r.data() + 6, 8, c);
        return r;
    };
    uint8_t s1[16] = {}, s2[16] = {};
    ZOQ_SummaryInit(type, s1);
    ZOQ_SummaryInit(type, s2);
    ZOQ_SummaryAccumulate(nullptr, type, s1, raw(-5, 7, 1).data(), 10);
    ZOQ_SummaryAccumulate(nullptr, type, s1, raw(3, 2, 3).data(), 4);   // counts 3 times
    ZOQ_SummaryAccumulate(nullptr, type, s1, raw(9, 1, 256).data(), 50); // low byte 0: adds nothing
    EXPECT_EQ(ZOX_UnpackInt(s1, 2), -5);
    EXPECT_EQ(ZOX_UnpackUInt(s1 + 2, 4), 7u);
    EXPECT_EQ(ZOX_UnpackUInt(s1 + 6, 8), 10u + 12u);
    ZOQ_SummaryAccumulate(nullptr, type, s2, raw(-9, 100, 2).data(), 5);
    ZOQ_SummaryMerge(type, s1, s2);
    EXPECT_EQ(ZOX_UnpackInt(s1, 2), -9);
    EXPECT_EQ(ZOX_UnpackUInt(s1 + 2, 4), 100u);
    EXPECT_EQ(ZOX_UnpackUInt(s1 + 6, 8), 22u + 10u);
    ZOQ_GenericTypeFree(type);
}

TEST(GenericSummaryDeath, NonNumericMinIsFatal) {
    EXPECT_EXIT(
        {
            ZOQ_GenericType *type = add_field(nullptr, ZOX_String, 8, false, ZOQ_NoRawField);
            add_field(type, ZOX_Min, 8, true, 0, true);
            uint8_t s[16];
            ZOQ_SummaryInit(type, s);
        },
        ::testing::ExitedWithCode(1), "Cannot apply min summarization to non-numeric type");
    EXPECT_EXIT(
        {
            ZOQ_GenericType *type = add_field(nullptr, ZOX_Ref, 4, false, ZOQ_NoRawField);
            add_field(type, ZOX_Max, 4, true, 0, true);
            uint8_t s[16];
            ZOQ_SummaryInit(type, s);
        },
        ::testing::ExitedWithCode(1), "Cannot apply max summarization to non-numeric type");
}

TEST(GenericSummaryDeath, SummaryFieldOfARawTypeIsFatal) {
    EXPECT_EXIT(
        {
            ZOQ_GenericType *type = add_field(nullptr, ZOX_UInt, 4, false, ZOQ_NoRawField);
            add_field(type, ZOX_UInt, 4, true, 0, true);
            uint8_t s[16] = {};
            uint8_t raw[4] = {};
            ZOQ_SummaryAccumulate(nullptr, type, s, raw, 1);
        },
        ::testing::ExitedWithCode(1), "Invalid summarization type");
}

// A Generic type whose raw data outgrow its summary data: both the writer and
// the reader size its summary records as 12 + max(raw, summary + 16).
TEST_F(Summary, GenericSummaryRecordsUseTheWritersSize) {
    create("4", "1");
    uint64_t typeId = 77;
    ZOQWrite_DeclareGenericField(typeId, "a", ZOX_UInt, 8, ZOQ_NoRawField, 0, 0);
    ZOQWrite_DeclareGenericField(typeId, "b", ZOX_UInt, 8, ZOQ_NoRawField, 0, 0);
    ZOQWrite_DeclareGenericField(typeId, "c", ZOX_UInt, 8, ZOQ_NoRawField, 0, 0);
    ZOQWrite_DeclareGenericField(typeId, "d", ZOX_UInt, 8, ZOQ_NoRawField, 0, 0);
    ZOQWrite_DeclareGenericField(typeId, "sig", ZOX_Signature, 8, 0, 1, 1);
    ZOQ_Entry gdl = zoqk::meta(ZOQ_GDL);
    gdl.data.gdl.name = zoqk::text("g");
    gdl.data.gdl.id = 9;
    gdl.data.gdl.groupId = kVas;
    gdl.data.gdl.groupType = ZOQ_GroupVas;
    gdl.data.gdl.typeId = typeId;
    zoqk::add(gdl);
    for (uint64_t k = 0; k < 300; k++) {
        ZOQ_Entry e = zoqk::data(ZOQ_GEN, 100000 - k * 3);
        e.data.gen.id = 9;
        e.data.gen.groupId = kVas;
        e.data.gen.groupType = ZOQ_GroupVas;
        for (int f = 0; f < 4; f++) ZOQ_PutU64(e.data.gen.raw + 8 * f, k * (f + 1));
        zoqk::add(e);
    }
    ZOQWrite_CloseFile();
    File file(path);
    ZOQ_Item *it = file.named(ZOQ_KindGeneric, "g").at(0);
    EXPECT_EQ(ZOQ_RecordSize(it->signal, 0), 40u);
    EXPECT_EQ(ZOQ_RecordSize(it->signal, 1), 44u); // 28 + 8 would be 36
    std::map<uint8_t, uint64_t> seen;
    check_file(path, &seen);
    EXPECT_GT(seen[ZOQ_SummarySummary], 0u);
}

} // namespace
