// The page-tree iterator over trees of depth 1 to 5: stepping across leaves in
// both directions, positioning by index and by key in both key orders, masked
// stepping, and the pages it keeps locked.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include "../zoq_test_builder.h"
#include "foundation/geninit.h"
#include "storage/read/zoq_iter.h"

namespace {

constexpr uint32_t kRecord = 16;

// A tree of n 16-byte records {key, index} in a file of its own, with leaves
// of `perLeaf` records and branch pages of `perBranch` entries.
struct TreeFile {
    zoqtest::TempDir tmp;
    ZOQ_Metadata md;
    ZOQ_StreamRef ref{};
    ZOQ_StreamDescriptor desc{};
    ZOQ_PageCache *cache = nullptr;
    int fd = -1;
    std::vector<uint64_t> keys;

    TreeFile(const std::vector<uint64_t> &k, uint32_t perLeaf, uint32_t perBranch,
             const std::vector<uint64_t> &signatures = {}, uint32_t maxPages = 128)
        : keys(k) {
        md = zoqtest::small_metadata();
        md.rawPageSize = perLeaf * kRecord;
        md.branchPageSize = perBranch * ZOQ_BranchEntrySize;
        zoqtest::Builder b;
        std::vector<std::vector<uint8_t>> records;
        for (size_t i = 0; i < keys.size(); i++)
            records.push_back(zoqtest::keyed(keys[i], i));
        ref = b.tree(records, kRecord, md.rawPageSize, md.branchPageSize, signatures);
        std::string path = tmp.path("tree");
        b.save(path);
        fd = zoqtest::open_read(path);
        ZOQ_TreeGeometry(&md, &desc, &ref, kRecord, false);
        uint32_t largest = md.rawPageSize > md.branchPageSize ? md.rawPageSize : md.branchPageSize;
        cache = ZOQ_PageCacheCreate(fd, largest, maxPages);
    }
    ~TreeFile() {
        ZOQ_PageCacheDestroy(cache);
        close(fd);
    }
    uint64_t payload(ZOQ_PageIterator *itr) { return ZOQ_GetU64(ZOQ_PageIterCurrent(itr) + 8); }
};

uint32_t locked_pages(const ZOQ_PageCache *c) {
    uint32_t n = 0;
    for (const ZOQ_Page *p = c->lockedHead; p; p = p->next)
        n++;
    return n;
}

std::vector<uint64_t> descending(size_t n, uint64_t top = 100000, uint64_t step = 10) {
    std::vector<uint64_t> v(n);
    for (size_t i = 0; i < n; i++)
        v[i] = top - i * step;
    return v;
}

class Iter : public testing::Test {
  protected:
    void SetUp() override { gen_setprogname("test"); }
};

TEST_F(Iter, WalksEveryRecordBothWaysAtEachDepth) {
    // 4 records per leaf, 2 entries per branch: depth 1 holds 4, depth 2 holds
    // 8, depth 3 holds 16, ... depth 5 holds 64.
    struct Case {
        size_t n;
        uint32_t depth;
    } cases[] = {{1, 1}, {4, 1}, {5, 2}, {8, 2}, {9, 3}, {16, 3}, {17, 4}, {33, 5}, {64, 5}};
    for (const Case &c : cases) {
        TreeFile t(descending(c.n), 4, 2);
        ASSERT_EQ(t.desc.depth, c.depth) << c.n;
        ZOQ_PageIterator itr;
        ASSERT_TRUE(ZOQ_PageIterInitAtIndex(&itr, t.cache, &t.desc, 0));
        for (size_t i = 0; i < c.n; i++) {
            ASSERT_EQ(ZOQ_PageIterIndex(&itr), i);
            ASSERT_EQ(t.payload(&itr), i);
            bool more = ZOQ_PageIterNext(&itr);
            ASSERT_EQ(more, i + 1 < c.n) << c.n << " at " << i;
        }
        EXPECT_EQ(t.payload(&itr), c.n - 1); // a failed step does not move
        for (size_t i = c.n; i-- > 0;) {
            ASSERT_EQ(t.payload(&itr), i);
            ASSERT_EQ(ZOQ_PageIterPrev(&itr), i > 0);
        }
        EXPECT_EQ(t.payload(&itr), 0u);
        ZOQ_PageIterDestroy(&itr);
        EXPECT_EQ(locked_pages(t.cache), 0u);
        EXPECT_FALSE(itr.valid);
    }
}

TEST_F(Iter, InitAtEveryIndex) {
    TreeFile t(descending(27), 4, 3);
    ASSERT_EQ(t.desc.depth, 3u);
    for (uint64_t i = 0; i < 27; i++) {
        ZOQ_PageIterator itr;
        ASSERT_TRUE(ZOQ_PageIterInitAtIndex(&itr, t.cache, &t.desc, i));
        EXPECT_EQ(t.payload(&itr), i);
        EXPECT_EQ(locked_pages(t.cache), 3u); // every level keeps its page
        ZOQ_PageIterDestroy(&itr);
    }
    ZOQ_PageIterator itr;
    EXPECT_FALSE(ZOQ_PageIterInitAtIndex(&itr, t.cache, &t.desc, 27));
    EXPECT_FALSE(itr.valid);
    EXPECT_FALSE(ZOQ_PageIterNext(&itr));
    ZOQ_PageIterDestroy(&itr); // an invalid iterator is left alone
    EXPECT_EQ(locked_pages(t.cache), 0u);
}

TEST_F(Iter, EmptyTree) {
    TreeFile t({}, 4, 2);
    ZOQ_PageIterator itr;
    EXPECT_EQ(t.desc.depth, 1u);
    EXPECT_FALSE(ZOQ_PageIterInitAtIndex(&itr, t.cache, &t.desc, 0));
    EXPECT_FALSE(ZOQ_PageIterInitAtKey(&itr, t.cache, &t.desc, 5, 1));
    EXPECT_EQ(locked_pages(t.cache), 0u);
}

TEST_F(Iter, SeekRereadsOnlyLevelsOutsideTheTarget) {
    TreeFile t(descending(64), 4, 2);
    ZOQ_PageIterator itr;
    ASSERT_TRUE(ZOQ_PageIterInitAtIndex(&itr, t.cache, &t.desc, 0));
    uint64_t rootOffset = itr.branch[0].pageOffset;
    uint8_t *level1 = itr.branch[1].data;
    ZOQ_PageIterSeek(&itr, 31); // same root entry, other subtree below level 1
    EXPECT_EQ(t.payload(&itr), 31u);
    EXPECT_EQ(itr.branch[0].pageOffset, rootOffset);
    EXPECT_EQ(itr.branch[1].data, level1);
    ZOQ_PageIterSeek(&itr, 63);
    EXPECT_EQ(t.payload(&itr), 63u);
    EXPECT_EQ(itr.branch[0].position, 1u);
    EXPECT_EQ(locked_pages(t.cache), 5u);
    ZOQ_PageIterDestroy(&itr);
}

// The tree is made outside the statement: the child that dies would never
// remove its directory.
TEST_F(Iter, SeekingBeyondTheTreeIsFatal) {
    TreeFile t(descending(10), 4, 2);
    EXPECT_EXIT(
        {
            ZOQ_PageIterator itr;
            ZOQ_PageIterInitAtIndex(&itr, t.cache, &t.desc, 0);
            ZOQ_PageIterSeek(&itr, 10);
        },
        testing::ExitedWithCode(1), "Assertion \\(itr->branch\\[0\\].maxIndex == 0\\)");
}

// The oldest record whose key lies above key, or 0 (descending keys); the last
// record whose key lies below key, or 0 (ascending keys). Keys compare signed.
uint64_t expected_position(const std::vector<uint64_t> &keys, uint64_t key, bool desc) {
    uint64_t found = 0;
    for (size_t i = 0; i < keys.size(); i++) {
        int64_t d = (int64_t)(keys[i] - key);
        if (desc ? d > 0 : d < 0) found = i;
    }
    return found;
}

TEST_F(Iter, InitAtKeyDescending) {
    // Distinct keys, and keys with runs of equal values across leaf and
    // subtree boundaries.
    std::vector<std::vector<uint64_t>> sets = {descending(1), descending(4), descending(37)};
    std::vector<uint64_t> runs;
    for (uint64_t v = 500; runs.size() < 40; v -= 10)
        for (int k = 0; k < 3 && runs.size() < 40; k++)
            runs.push_back(v);
    sets.push_back(runs);
    for (const auto &keys : sets) {
        TreeFile t(keys, 4, 2);
        uint64_t lo = keys.back() - 15, hi = keys.front() + 15;
        for (uint64_t key = lo; key <= hi; key++) {
            ZOQ_PageIterator itr;
            ASSERT_TRUE(ZOQ_PageIterInitAtKey(&itr, t.cache, &t.desc, key, 1));
            ASSERT_EQ(ZOQ_PageIterIndex(&itr), expected_position(keys, key, true))
                << keys.size() << " key " << key;
            ASSERT_EQ(t.payload(&itr), ZOQ_PageIterIndex(&itr));
            ZOQ_PageIterDestroy(&itr);
        }
    }
}

TEST_F(Iter, InitAtKeyAscending) {
    // Like the raw offsets of a string-block table: ascending, some blocks short.
    std::vector<uint64_t> keys;
    for (uint64_t i = 0, at = 0; i < 45; i++, at += (i % 7 == 0 ? 1000 : 8192))
        keys.push_back(at);
    TreeFile t(keys, 4, 3);
    ASSERT_EQ(t.desc.depth, 4u);
    std::vector<uint64_t> probes = {0, 1};
    for (uint64_t k : keys) {
        probes.push_back(k);
        probes.push_back(k + 1);
        probes.push_back(k - 1);
    }
    for (uint64_t key : probes) {
        ZOQ_PageIterator itr;
        ASSERT_TRUE(ZOQ_PageIterInitAtKey(&itr, t.cache, &t.desc, key, 0));
        ASSERT_EQ(ZOQ_PageIterIndex(&itr), expected_position(keys, key, false)) << key;
        ZOQ_PageIterDestroy(&itr);
    }
}

TEST_F(Iter, StepAfterInitAtKey) {
    TreeFile t(descending(30), 4, 2);
    ZOQ_PageIterator itr;
    ASSERT_TRUE(ZOQ_PageIterInitAtKey(&itr, t.cache, &t.desc, 100000 - 10 * 12 - 5, 1));
    EXPECT_EQ(ZOQ_PageIterIndex(&itr), 12u);
    for (uint64_t i = 13; i < 30; i++) {
        ASSERT_TRUE(ZOQ_PageIterNext(&itr));
        ASSERT_EQ(t.payload(&itr), i);
    }
    EXPECT_FALSE(ZOQ_PageIterNext(&itr));
    for (uint64_t i = 29; i-- > 0;) {
        ASSERT_TRUE(ZOQ_PageIterPrev(&itr));
        ASSERT_EQ(t.payload(&itr), i);
    }
    EXPECT_FALSE(ZOQ_PageIterPrev(&itr));
    ZOQ_PageIterDestroy(&itr);
}

TEST_F(Iter, MaskedSteppingVisitsTheMatchingLeaves) {
    // 64 records, 4 per leaf (16 leaves), depth 5. Leaf L's records carry bit
    // L % 4, and leaf 9 also bit 10.
    std::vector<uint64_t> sig(64);
    for (size_t i = 0; i < 64; i++)
        sig[i] = 1ull << (i / 4 % 4) | (i / 4 == 9 ? 1ull << 10 : 0);
    TreeFile t(descending(64), 4, 2, sig);
    ASSERT_EQ(t.desc.depth, 5u);
    struct Case {
        uint64_t mask;
        std::vector<uint64_t> leaves;
    } cases[] = {
        {1ull << 2, {2, 6, 10, 14}},
        {1ull << 1 | 1ull << 3, {1, 3, 5, 7, 9, 11, 13, 15}},
        {1ull << 10, {9}},
        {1ull << 40, {}},
    };
    for (const Case &c : cases) {
        // Forward from record 0 (leaf 0).
        ZOQ_PageIterator itr;
        ASSERT_TRUE(ZOQ_PageIterInitAtIndex(&itr, t.cache, &t.desc, 0));
        itr.signatureMask = c.mask;
        std::vector<uint64_t> seen;
        while (ZOQ_PageIterNextMatching(&itr)) {
            seen.push_back(ZOQ_PageIterIndex(&itr) / 4);
            ASSERT_EQ(ZOQ_PageIterIndex(&itr) % 4, 0u); // the leaf's first record
        }
        std::vector<uint64_t> want;
        for (uint64_t l : c.leaves)
            if (l > 0) want.push_back(l);
        EXPECT_EQ(seen, want) << c.mask;
        uint64_t last = want.empty() ? 0 : want.back() * 4;
        EXPECT_EQ(ZOQ_PageIterIndex(&itr), last); // a failed step does not move
        ZOQ_PageIterDestroy(&itr);

        // Backward from record 63 (leaf 15).
        ASSERT_TRUE(ZOQ_PageIterInitAtIndex(&itr, t.cache, &t.desc, 63));
        itr.signatureMask = c.mask;
        seen.clear();
        while (ZOQ_PageIterPrevMatching(&itr)) {
            seen.push_back(ZOQ_PageIterIndex(&itr) / 4);
            ASSERT_EQ(ZOQ_PageIterIndex(&itr) % 4, 3u); // the leaf's last record
        }
        want.clear();
        for (size_t k = c.leaves.size(); k-- > 0;)
            if (c.leaves[k] < 15) want.push_back(c.leaves[k]);
        EXPECT_EQ(seen, want) << c.mask;
        ZOQ_PageIterDestroy(&itr);
        EXPECT_EQ(locked_pages(t.cache), 0u);
    }
}

TEST_F(Iter, MaskedNextStepsRecordsWithinALeaf) {
    std::vector<uint64_t> sig(20);
    for (size_t i = 0; i < 20; i++)
        sig[i] = i / 4 == 3 ? 2 : 1;
    TreeFile t(descending(20), 4, 2, sig);
    ZOQ_PageIterator itr;
    ASSERT_TRUE(ZOQ_PageIterInitAtIndex(&itr, t.cache, &t.desc, 1));
    itr.signatureMask = 2;
    std::vector<uint64_t> seen;
    do
        seen.push_back(ZOQ_PageIterIndex(&itr));
    while (ZOQ_PageIterNext(&itr));
    EXPECT_EQ(seen, (std::vector<uint64_t>{1, 2, 3, 12, 13, 14, 15}));
    ZOQ_PageIterDestroy(&itr);
}

TEST_F(Iter, MaskedSteppingSkipsAFirstLeafThatDoesNotMatch) {
    // The upper entry matches because its second leaf matches; the first leaf
    // under it does not and is skipped.
    std::vector<uint64_t> sig(32, 1);
    for (size_t i = 20; i < 24; i++)
        sig[i] = 4; // leaf 5, the second leaf of subtree 4-5
    TreeFile t(descending(32), 4, 2, sig);
    ZOQ_PageIterator itr;
    ASSERT_TRUE(ZOQ_PageIterInitAtIndex(&itr, t.cache, &t.desc, 2));
    itr.signatureMask = 4;
    ASSERT_TRUE(ZOQ_PageIterNextMatching(&itr));
    EXPECT_EQ(ZOQ_PageIterIndex(&itr), 20u);
    EXPECT_FALSE(ZOQ_PageIterNextMatching(&itr));
    ZOQ_PageIterDestroy(&itr);
}

TEST_F(Iter, WithoutKeepPagesOnlyTheReadPageStaysLocked) {
    TreeFile t(descending(40), 4, 2, {}, 16);
    ZOQ_PageIterator itr;
    ASSERT_TRUE(ZOQ_PageIterInitAtIndex(&itr, t.cache, &t.desc, 0));
    EXPECT_EQ(locked_pages(t.cache), t.desc.depth);
    ZOQ_PageIterReleasePages(&itr);
    EXPECT_EQ(locked_pages(t.cache), 0u);
    for (uint64_t i = 0; i < 40; i++) {
        ASSERT_EQ(t.payload(&itr), i);
        EXPECT_EQ(locked_pages(t.cache), 1u); // the leaf being read
        if (i + 1 < 40) {
            ASSERT_TRUE(ZOQ_PageIterNext(&itr));
        }
        ZOQ_PageIterReleaseLeaf(&itr);
        ASSERT_LE(locked_pages(t.cache), 1u);
    }
    ZOQ_PageIterReleaseLeaf(&itr);
    EXPECT_EQ(locked_pages(t.cache), 0u);
    ZOQ_PageIterKeepPages(&itr);
    EXPECT_EQ(t.payload(&itr), 39u);
    ZOQ_PageIterReleaseLeaf(&itr); // kept
    EXPECT_EQ(locked_pages(t.cache), 1u);
    ZOQ_PageIterDestroy(&itr);
    EXPECT_EQ(locked_pages(t.cache), 0u);
}

TEST_F(Iter, ManyIteratorsShareASmallCache) {
    // Sixteen pages: many walkers that give up their pages never exhaust them,
    // and a page recycled under a cursor is read again.
    TreeFile t(descending(64), 4, 2, {}, 16);
    std::vector<ZOQ_PageIterator> itrs(12);
    for (size_t k = 0; k < itrs.size(); k++) {
        ASSERT_TRUE(ZOQ_PageIterInitAtIndex(&itrs[k], t.cache, &t.desc, k * 5));
        ZOQ_PageIterReleasePages(&itrs[k]);
    }
    for (int round = 0; round < 40; round++) {
        for (size_t k = 0; k < itrs.size(); k++) {
            uint64_t at = ZOQ_PageIterIndex(&itrs[k]);
            ASSERT_EQ(t.payload(&itrs[k]), at);
            ZOQ_PageIterReleaseLeaf(&itrs[k]);
            if (!ZOQ_PageIterNext(&itrs[k])) ZOQ_PageIterSeek(&itrs[k], 0);
        }
    }
    for (auto &itr : itrs)
        ZOQ_PageIterDestroy(&itr);
    EXPECT_EQ(locked_pages(t.cache), 0u);
}

} // namespace
