// Page-level access: page views of TO, FROM and Callstack signals, the
// synthetic root, arguments before validFrom, unlogged exits, leaf counts,
// record indexes and branch pages.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "foundation/genalloc.h"
#include "foundation/geninit.h"
#include "storage/common/cvtswitch.h"
#include "storage/read/zoq_meta.h"
#include "storage/read/zoq_pageview.h"
#include "zoqr_fixture.h"
#include "storage/format/zoq_records.h"

namespace {

using namespace zoqr;

// SetUp runs before each test, so each one starts with the program name set, the conversion switch
// initialised and an empty directory of its own for the trace it saves.
class PageView : public testing::Test {
  protected:
    zoqtest::TempDir tmp;
    void SetUp() override {
        gen_setprogname("prog");
        cvtswitch_init();
    }
};

// The file offset of a leaf of the raw tree.
uint64_t leaf_offset(ZOQ_Signal *s, uint64_t leaf) {
    // A leaf number becomes a record index by multiplying with the leaf capacity: leaf 3 at 32
    // records per leaf is record 96. The iterator is positioned there just to learn which page
    // holds that record.
    const ZOQ_StreamDescriptor *d = ZOQ_GetRawStreamDescriptor(s);
    ZOQ_PageIterator itr;
    // EXPECT rather than ASSERT, because ASSERT returns without a value and can't be used in a
    // function that returns one.
    EXPECT_TRUE(ZOQ_PageIterInitAtIndex(&itr, s->file->pageCache, d, leaf * d->entriesPerLeaf));
    // Copied out while the iterator is still alive; itr.leaf must not be used after the destroy.
    uint64_t offset = itr.leaf->pageOffset;
    ZOQ_PageIterDestroy(&itr);
    return offset;
}

// 100 Variable records at 1000, 990, ..., 10: 32 per leaf, four leaves, three levels.
struct Deep {
    // Record i has TSC 1000 - 10 * i and value i, so expected numbers can be computed from an
    // index. Leaves begin at records 0, 32, 64 and 96, with TSCs 1000, 680, 360 and 40. Changing
    // the count or the step shifts nearly every number in the tests that use it.
    Trace t;
    Deep() {
        t.add(ZOQ_KindVariable, "to", 0, 2000);
        t.add(ZOQ_KindVariable, "from", 0, 2000, ZOQ_ItemTransFrom);
        t.add(ZOQ_KindVariable, "ties", 0, 2000);
        std::deque<zoqr::Item> &v = t.items[ZOQ_KindVariable];
        for (uint64_t i = 0; i < 100; i++) {
            v[0].raw.push_back(rec_var(1000 - 10 * i, i));
            v[1].raw.push_back(rec_var(1000 - 10 * i, i));
        }
        // The run at TSC 100 fills indexes 0 to 39 and so crosses the leaf boundary at 32; the run
        // at 50 fills 40 to 59.
        for (uint64_t i = 0; i < 40; i++)
            v[2].raw.push_back(rec_var(100, i));
        for (uint64_t i = 0; i < 20; i++)
            v[2].raw.push_back(rec_var(50, i));
        t.publish();
    }
};

TEST_F(PageView, ViewsOfToAndFromSignals) {
    Deep d;
    Loaded l(d.t.save(tmp));
    ZOQ_Signal *to = l.item(0, 0), *from = l.item(0, 1);
    ASSERT_EQ(ZOQ_GetRawStreamDescriptor(to)->depth, 3u);
    ZOQ_PageView a, b;
    ASSERT_EQ(ZOQ_LoadPageView(to, leaf_offset(to, 0), 0, &a, 0), 32u);
    EXPECT_EQ(a.recordCount, 32u);
    EXPECT_EQ(a.hasSynthetic, 0);
    // The neighbours outside the page are set by hand. A TO value starts at its own record and
    // ends at the next newer one, so entry 0 takes its end from newerTsc, while entry 5 (1000 - 50
    // = 950) ends at entry 4, 960.
    a.newerTsc = 1500;
    a.olderTsc = 680;
    EXPECT_EQ(ZOQ_PageViewEntryStart(&a, 0), 1000u);
    EXPECT_EQ(ZOQ_PageViewEntryEnd(&a, 0), 1500u);
    EXPECT_EQ(ZOQ_PageViewEntryStart(&a, 5), 950u);
    EXPECT_EQ(ZOQ_PageViewEntryEnd(&a, 5), 960u);
    ZOQ_Value v;
    ZOQ_PageViewEntry(&a, 5, &v, 0, nullptr);
    EXPECT_EQ(v.startTsc, 950u);
    EXPECT_EQ(v.endTsc, 960u);
    EXPECT_EQ(v.value, 5u);
    EXPECT_EQ(v.spansToNewer, 1);
    ZOQ_PageViewEntry(&a, 0, &v, 0, nullptr);
    EXPECT_EQ(v.endTsc, 1500u);
    // The caller frees the records of a view, and does so before the same view is loaded again.
    gen_free_hook(a.records);

    ASSERT_EQ(ZOQ_LoadPageView(from, leaf_offset(from, 0), 0, &a, 0), 32u);
    ASSERT_EQ(ZOQ_LoadPageView(from, leaf_offset(from, 1), 32, &b, 0), 32u);
    // A FROM value ends at its record and starts at the next older one, so here the last entry
    // needs the outside neighbour. The 7 differs from the real neighbour, 680, to show that the
    // start comes from this field and is then marked as not known.
    a.olderTsc = 7;
    EXPECT_EQ(ZOQ_PageViewEntryStart(&a, 0), 990u);
    EXPECT_EQ(ZOQ_PageViewEntryEnd(&a, 0), 1000u);
    EXPECT_EQ(ZOQ_PageViewEntryStart(&a, 31), 7u);
    ZOQ_PageViewEntry(&a, 31, &v, 0, nullptr);
    EXPECT_EQ(v.startTsc, 7u);
    EXPECT_EQ(v.startKnown, 0);
    EXPECT_EQ(v.endTsc, 690u);
    // With the next view its first record is the older neighbour.
    ZOQ_PageViewEntry(&a, 31, &v, 0, &b);
    // Record 32, the first of b, has TSC 1000 - 320 = 680. It takes precedence over the 7 in
    // olderTsc and makes the start known.
    EXPECT_EQ(v.startTsc, 680u);
    EXPECT_EQ(v.startKnown, 1);
    EXPECT_EQ(v.value, 31u);
    gen_free_hook(a.records);
    gen_free_hook(b.records);

    // The last leaf is short; a first index beyond the records gives no view.
    ASSERT_EQ(ZOQ_LoadPageView(to, leaf_offset(to, 3), 96, &a, 0), 4u);
    gen_free_hook(a.records);
    // 128 is a multiple of 32, so it passes the alignment check, but there are only 100 records.
    // There is nothing to free afterwards.
    EXPECT_EQ(ZOQ_LoadPageView(to, leaf_offset(to, 3), 128, &a, 0), 0u);
    EXPECT_EQ(a.records, nullptr);
    // A first index must lie on a leaf boundary; 31 doesn't, and the process exits with code 1.
    EXPECT_EXIT(ZOQ_LoadPageView(to, leaf_offset(to, 1), 31, &a, 0), testing::ExitedWithCode(1),
                "entryIdx % root->entriesPerLeaf == 0");
    EXPECT_EXIT(ZOQ_LoadPageView(to, leaf_offset(to, 1), 32, nullptr, 0), testing::ExitedWithCode(1),
                "page != NULL");
}

TEST_F(PageView, ReadPageEntriesOfOneLeaf) {
    Deep d;
    Loaded l(d.t.save(tmp));
    ZOQ_Signal *to = l.item(0, 0);
    ZOQ_Value out[64];
    uint32_t n = ZOQ_ReadPageEntries(to, leaf_offset(to, 1), 32, out, 64, 1);
    ASSERT_EQ(n, 32u);
    // The page's newest record has no newer neighbour here: it ends at the signal's end.
    EXPECT_EQ(out[0].startTsc, 680u);
    // Record 31 at 690 is the real newer neighbour, but it lies on another page and isn't
    // consulted.
    EXPECT_EQ(out[0].endTsc, 2000u);
    EXPECT_EQ(out[0].endKnown, 0);
    EXPECT_EQ(out[1].endTsc, 680u);
    // The last entry is record 63: 1000 - 630 = 370.
    EXPECT_EQ(out[31].startTsc, 370u);
    EXPECT_EQ(out[31].value, 63u);
    // The buffer length caps the result: three of the 32 values are returned.
    EXPECT_EQ(ZOQ_ReadPageEntries(to, leaf_offset(to, 1), 32, out, 3, 0), 3u);
}

TEST_F(PageView, LeavesAndRecordIndexes) {
    Deep d;
    Loaded l(d.t.save(tmp));
    ZOQ_Signal *to = l.item(0, 0), *ties = l.item(0, 2);
    // Leaves count from the newest. A TSC equal to the first record of a leaf still belongs to the
    // newer leaf: 680 gives 0 and 679 gives 1. TSCs outside the records give the nearest leaf, 0
    // for 2000 and 3 for 0.
    struct Leaf {
        uint64_t tsc, leaf;
    } leaves[] = {{500, 1}, {680, 0}, {679, 1}, {2000, 0}, {0, 3}, {1000, 0}, {11, 3}};
    for (const Leaf &c : leaves)
        EXPECT_EQ(ZOQ_LeafIndexAtTsc(to, c.tsc), c.leaf) << c.tsc;
    // Both end leaves count: 900 is in leaf 0 and 100 in leaf 2, which makes three.
    EXPECT_EQ(ZOQ_CountLeavesBetween(to, 100, 900), 3u);
    EXPECT_EQ(ZOQ_CountLeavesBetween(to, 0, 2000), 4u);
    EXPECT_EQ(ZOQ_CountLeavesBetween(to, 500, 500), 1u);
    // The result is the oldest record whose TSC is not below the one asked for: 505 gives record
    // 49 at 510, not record 50 at 500. A TSC older than all records gives the last index, 99.
    struct Index {
        uint64_t tsc, index;
    } indexes[] = {{505, 49}, {510, 49}, {1000, 0}, {999, 0}, {5, 99}, {10, 99}, {680, 32}, {681, 31}};
    for (const Index &c : indexes)
        EXPECT_EQ(ZOQ_TscToRecordIndex(to, c.tsc), c.index) << c.tsc;
    // Records with the same TSC across two leaves: the oldest of them.
    EXPECT_EQ(ZOQ_TscToRecordIndex(ties, 100), 39u);
    EXPECT_EQ(ZOQ_TscToRecordIndex(ties, 50), 59u);
    uint64_t tsc = 0;
    EXPECT_TRUE(ZOQ_RecordIndexToTsc(to, 49, &tsc));
    EXPECT_EQ(tsc, 510u);
    EXPECT_TRUE(ZOQ_RecordIndexToTsc(to, 99, &tsc));
    EXPECT_EQ(tsc, 10u);
    EXPECT_EXIT(ZOQ_RecordIndexToTsc(to, 100, &tsc), testing::ExitedWithCode(1), "index < d->ref->numEntries");

    const ZOQ_StreamDescriptor *desc = ZOQ_GetRawStreamDescriptor(to);
    uint32_t count;
    // Each locked page needs its own release; the check of lockedHead at the end fails if one
    // stays locked.
    uint8_t *root = ZOQ_LockTreePage(to, desc->ref->root, 0, 0, &count);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(ZOQ_GetU64(root), 1000u);
    ZOQ_ReleaseTreePage(to, root);
    // In this three-level tree the root is level 0 and the leaves are level 2. Record 96 is the
    // first of the leaf, so 100 - 96 = 4 entries remain, beginning at 1000 - 960 = 40.
    uint8_t *leaf = ZOQ_LockResolutionPage(to, 0, leaf_offset(to, 3), 2, 96, &count);
    EXPECT_EQ(count, 4u);
    EXPECT_EQ(ZOQ_GetU64(leaf), 40u);
    ZOQ_ReleaseTreePage(to, leaf);
    EXPECT_EQ(l.file->pageCache->lockedHead, nullptr);
}

// A Callstack opened by a function entry (mode 2): its root function is the
// synthetic first value of views that start at record 0.
struct RootedCallstack {
    Trace t;
    RootedCallstack(bool deep = false) {
        t.md.validFromTsc = 10;
        t.md.firstTsc = 10;
        // Record arguments are indexes into this function list: 0 is main, 1 is work and 2 is
        // root_fn.
        ZOQ_FunctionRecord f0{t.str("main"), 0x100, 0x1ff}, f1{t.str("work"), 0x200, 0x2ff},
            root{t.str("root_fn"), 0x10, 0x20};
        t.add(ZOQ_KindExecutable, "app").functions = {f0, f1, root};
        t.add(ZOQ_KindAddressSpace, "vas").mappings = {{0, 0}};
        zoqr::Item &cs = t.add(ZOQ_KindCallstack, "cs", 1, 100, ZOQ_ItemTransBoth);
        // The argument 2 selects root_fn as the root function.
        cs.u16(ZOQ_ItemCallstackModeAt, 2).u64(ZOQ_ItemCallstackArgAt, 2);
        // The unlogged exit carries 9, which matches none of the three functions, so a correct
        // name can't come from its own argument. The last two records lie before validFrom, 10.
        cs.raw = {rec_cs(50, ZOQ_CS_LEAVE, 1), rec_cs(45, ZOQ_CS_UNLOGGED_EXIT, 9),
                  rec_cs(40, ZOQ_CS_ENTER, 1), rec_cs(30, ZOQ_CS_LEAVE, 0),
                  rec_cs(20, ZOQ_CS_ENTER, 0), rec_cs(5, ZOQ_CS_ENTER, 0),
                  rec_cs(3, ZOQ_CS_LEAVE, 0)};
        // The extra records push the tree beyond one leaf. Their TSC, 2, is below the 3 before
        // them, which keeps the newest-first order.
        if (deep)
            for (int i = 0; i < 60; i++)
                cs.raw.push_back(rec_cs(2, ZOQ_CS_STRING_LEAVE, 1));
        t.publish();
    }
};

TEST_F(PageView, CallstackViews) {
    RootedCallstack c;
    Loaded l(c.t.save(tmp));
    ZOQ_Signal *cs = l.item(ZOQ_KindCallstack, 0);
    ZOQ_File *f = l.file;
    ZOQ_PageView view;
    // Seven records plus the synthetic root make eight entries, so view entry k is record k - 1.
    ASSERT_EQ(ZOQ_LoadPageView(cs, leaf_offset(cs, 0), 0, &view, 0), 8u);
    EXPECT_EQ(view.hasSynthetic, 1);
    view.olderTsc = 1;
    ZOQ_Value v;
    // The synthetic root: at the signal's end, starting at the newest record.
    ZOQ_PageViewEntry(&view, 0, &v, 1, nullptr);
    EXPECT_EQ(v.callstack.code, ZOQ_CSV_FUNCTION);
    EXPECT_STREQ(ZOQ_GetString(f, v.callstack.nameId), "root_fn");
    EXPECT_EQ(v.callstack.argument, 2u);
    EXPECT_EQ(v.startTsc, 50u);
    EXPECT_EQ(v.startKnown, 1);
    EXPECT_EQ(v.endTsc, 100u);
    EXPECT_EQ(ZOQ_PageViewEntryEnd(&view, 0), 100u);
    EXPECT_EQ(ZOQ_PageViewArgument(&view, 0), 2u);
    // A LEAVE: its function, FROM-style interval.
    ZOQ_PageViewEntry(&view, 1, &v, 1, nullptr);
    EXPECT_EQ(v.callstack.code, ZOQ_CS_LEAVE);
    EXPECT_STREQ(ZOQ_GetString(f, v.callstack.nameId), "work");
    EXPECT_EQ(v.callstack.argument, 1u);
    // The start is the TSC of the next older record, the unlogged exit at 45.
    EXPECT_EQ(v.startTsc, 45u);
    EXPECT_EQ(v.endTsc, 50u);
    EXPECT_EQ(v.startKnown, 0);
    EXPECT_EQ(v.endKnown, 1);
    EXPECT_EQ(v.spansToNewer, 0);
    // An unlogged exit takes the function its older neighbour entered.
    ZOQ_PageViewEntry(&view, 2, &v, 1, nullptr);
    EXPECT_EQ(v.callstack.code, ZOQ_CS_UNLOGGED_EXIT);
    EXPECT_STREQ(ZOQ_GetString(f, v.callstack.nameId), "work");
    EXPECT_EQ(v.callstack.argument, 1u);
    // An ENTER carries nothing.
    ZOQ_PageViewEntry(&view, 3, &v, 1, nullptr);
    // The record itself has argument 1, but the interval after an unlogged exit's entry belongs to
    // the newer record, so value and argument stay zero.
    EXPECT_EQ(v.callstack.code, ZOQ_CS_ENTER);
    EXPECT_EQ(v.value, 0u);
    EXPECT_EQ(v.callstack.argument, 0u);
    // Records before validFrom: TSCs raised to it, arguments all ones.
    EXPECT_EQ(ZOQ_PageViewArgument(&view, 6), 0xFFFFFFFFu);
    EXPECT_EQ(ZOQ_PageViewArgument(&view, 7), 0xFFFFFFFFu);
    EXPECT_EQ(ZOQ_PageViewArgument(&view, 5), 0u);
    ZOQ_PageViewEntry(&view, 7, &v, 1, nullptr);
    // The LEAVE at 3 is raised to 10, while its start comes from olderTsc and stays 1. With an
    // all-ones argument there is no function to name.
    EXPECT_EQ(v.endTsc, 10u);
    EXPECT_EQ(v.startTsc, 1u);
    EXPECT_EQ(v.callstack.nameId, ZOQ_NullStringId);
    ZOQ_PageViewEntry(&view, 6, &v, 1, nullptr);
    EXPECT_EQ(v.startTsc, 10u);
    gen_free_hook(view.records);

    // Completing page-view values from their argument.
    ZOQ_Value r{};
    // The code decides how the argument is read: as a function index here, as a string id for text
    // below. An unknown code such as 9 leaves a value of zero.
    r.callstack.code = ZOQ_CSV_FUNCTION;
    r.callstack.argument = 0;
    ZOQ_ResolveValueRef(cs, &r);
    EXPECT_STREQ(ZOQ_GetString(f, r.callstack.nameId), "main");
    r = {};
    r.callstack.code = ZOQ_CSV_TEXT;
    r.callstack.argument = c.t.str("main");
    ZOQ_ResolveValueRef(cs, &r);
    EXPECT_EQ(r.callstack.nameId, c.t.str("main"));
    EXPECT_EQ(r.value, ZOQ_SignatureOfStringId(r.callstack.nameId));
    r.callstack.code = 9;
    ZOQ_ResolveValueRef(cs, &r);
    EXPECT_EQ(r.value, 0u);
}

TEST_F(PageView, ReadPageEntriesBeginWithTheSyntheticRoot) {
    RootedCallstack c;
    Loaded l(c.t.save(tmp));
    ZOQ_Signal *cs = l.item(ZOQ_KindCallstack, 0);
    ZOQ_Value out[16];
    uint32_t n = ZOQ_ReadPageEntries(cs, leaf_offset(cs, 0), 0, out, 16, 0);
    ASSERT_GE(n, 3u);
    // Unlike the page view, which starts the root at the newest record, this call gives it no
    // length: both ends are the signal's end, and neither is known.
    EXPECT_EQ(out[0].startTsc, 100u);
    EXPECT_EQ(out[0].endTsc, 100u);
    EXPECT_EQ(out[0].startKnown, 0);
    EXPECT_EQ(out[0].endKnown, 0);
    EXPECT_EQ(out[0].callstack.code, ZOQ_CSV_FUNCTION);
    EXPECT_STREQ(ZOQ_GetString(l.file, out[0].callstack.nameId), "root_fn");
    // Then the values of the records, ENTER 40 .. LEAVE 50 (completed through the unlogged exit).
    bool work = false;
    // The search goes by start, code and name rather than by position, so it doesn't depend on how
    // many values come before the match.
    for (uint32_t i = 1; i < n; i++)
        work |= out[i].startTsc == 40 && out[i].callstack.code == ZOQ_CSV_FUNCTION &&
                std::string(ZOQ_GetString(l.file, out[i].callstack.nameId)) == "work";
    EXPECT_TRUE(work);
}

TEST_F(PageView, BranchPagesOfARootedCallstackCarryTheRootSignature) {
    RootedCallstack c(true);
    Loaded l(c.t.save(tmp));
    ZOQ_Signal *cs = l.item(ZOQ_KindCallstack, 0);
    const ZOQ_StreamDescriptor *d = ZOQ_GetRawStreamDescriptor(cs);
    // With a single leaf the root page would hold records and have no branch signature to check.
    ASSERT_GE(d->depth, 2u);
    uint8_t *page = ZOQ_ReadSignalPage(cs, d->ref->root, 0);
    ZOQ_Value root{};
    ZOQ_GetFunctionValue(cs->addressSpace, 2, &root);
    // A zero signature would make the subset check below pass for any page.
    EXPECT_NE(root.value, 0u);
    // The page's signature may hold bits of other functions too, so the test is that all bits of
    // the root function are among them.
    EXPECT_EQ(ZOQ_GetU64(page + ZOQ_BranchSignatureOffset) & root.value, root.value);
    ZOQ_ReleaseSignalPage(cs, page);
    EXPECT_EQ(l.file->pageCache->lockedHead, nullptr);
    // Views of later leaves have no synthetic value.
    ZOQ_PageView view;
    uint64_t per = d->entriesPerLeaf;
    ZOQ_PageIterator itr;
    ASSERT_TRUE(ZOQ_PageIterInitAtIndex(&itr, l.file->pageCache, d, per));
    uint64_t offset = itr.leaf->pageOffset;
    ZOQ_PageIterDestroy(&itr);
    // The count is just the records left after the first leaf, with no extra entry; this holds as
    // long as they fit in one leaf.
    EXPECT_EQ(ZOQ_LoadPageView(cs, offset, per, &view, 0), cs->item->record.resolutions[0].numEntries - per);
    EXPECT_EQ(view.hasSynthetic, 0);
    gen_free_hook(view.records);
}

} // namespace
