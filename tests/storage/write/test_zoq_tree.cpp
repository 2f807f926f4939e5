// The writer's page trees, read back through the page-tree iterator.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "../zoq_test_builder.h"
#include "storage/common/zoq_common.h"
#include "storage/format/zoq_records.h"
#include "storage/read/zoq_iter.h"
#include "storage/read/zoq_page_cache.h"
#include "storage/write/zoq_tree.h"

namespace {

// Page sizes shared by the writer calls and the reader's metadata. The 24 is the size of one
// encoded branch entry, so a branch page takes 1024 / 24 = 42 entries and leaves 16 bytes unused.
constexpr uint32_t kLeaf = 16384;
constexpr uint32_t kBranch = 1024;
constexpr uint32_t kPerBranch = kBranch / 24;

// Keys fall by 3 per record, so key_of(i) - 1 lies strictly between records i and i + 1. The
// lookup by key in read_back relies on that gap.
uint64_t key_of(uint64_t i) { return 1000000000ull - 3 * i; }
// Every fifth record has an empty signature and the rest have one bit. The modulus keeps the shift
// within 0 to 60, so it stays inside 64 bits: i = 9 gives 63 % 61, bit 2.
uint64_t sig_of(uint64_t i) { return (i % 5 == 0) ? 0 : 1ull << ((i * 7) % 61); }

// The key fills the first 8 bytes, so size must be at least 8. The filler depends on both the
// index and the offset, so a shifted or swapped record fails the comparison; record 1 has 31 + 8 =
// 39 at byte 8.
std::vector<uint8_t> record(uint64_t i, uint32_t size) {
    std::vector<uint8_t> r(size, 0);
    ZOQ_PutU64(r.data(), key_of(i));
    for (uint32_t k = 8; k < size; k++) r[k] = static_cast<uint8_t>(i * 31 + k);
    return r;
}

// Members are initialised in declaration order and each uses the one before it: path needs dir, fd
// needs path, fw needs fd. The destructor body closes fd before dir is destroyed.
struct File {
    zoqtest::TempDir dir;
    std::string path = dir.path("tree.bin");
    int fd = zoqtest::open_write(path);
    // The writer starts at offset 4096, so no page lies at offset 0 and a root of 0 can stand for
    // an empty tree.
    ZOQ_FileWriter fw{fd, 0, 4096};
    ~File() { close(fd); }
    std::vector<uint8_t> read(uint64_t at, uint32_t n) const {
        std::vector<uint8_t> b(n, 0);
        // pread leaves the descriptor's own offset alone. A short read is only recorded as a
        // failure, as gtest's ASSERT macros cannot be used in a function that returns a value; the
        // bytes not read stay zero.
        EXPECT_EQ(pread(fd, b.data(), n, static_cast<off_t>(at)), static_cast<ssize_t>(n));
        return b;
    }
};

// These sizes must equal the ones given to ZOQ_TreeCreate, because read_back derives the reader's
// tree shape from them.
ZOQ_Metadata geometry_metadata() {
    ZOQ_Metadata m = zoqtest::small_metadata();
    m.rawPageSize = kLeaf;
    m.branchPageSize = kBranch;
    return m;
}

// Walks every branch entry below a page and checks its key and signature
// against the records it covers; returns the OR of the page's records.
uint64_t check_page(const File &f, const ZOQ_StreamDescriptor &d, uint64_t page, uint32_t level, uint64_t first,
                    uint64_t count, uint32_t size, bool exact) {
    // first is the index of the first record under this page, and level counts down from the root
    // at 0 to the leaves at depth - 1. In a tree of depth 1 the root is itself a leaf.
    uint64_t all = 0;
    if (level == d.depth - 1) {
        // The last leaf may be partial, so only the records that count covers are compared.
        uint64_t n = std::min<uint64_t>(d.entriesPerLeaf, count - first);
        std::vector<uint8_t> bytes = f.read(page, static_cast<uint32_t>(n * size));
        for (uint64_t k = 0; k < n; k++) {
            EXPECT_EQ(std::memcmp(bytes.data() + k * size, record(first + k, size).data(), size), 0) << first + k;
            all |= sig_of(first + k);
        }
        return all;
    }
    uint64_t per = d.recordsPerEntry[level];
    // The records under this page, cut off at count, divided by the records per entry and rounded
    // up. With 32-byte records, count 513 and per 512, this is (513 + 511) / 512 = 2 entries.
    uint64_t entries = (std::min(count, first + per * d.entriesPerBranch) - first + per - 1) / per;
    std::vector<uint8_t> bytes = f.read(page, static_cast<uint32_t>(entries * 24));
    for (uint64_t e = 0; e < entries; e++) {
        ZOQ_BranchEntry be;
        ZOQ_BranchEntryDecode(&be, bytes.data() + e * 24);
        uint64_t childFirst = first + e * per;
        // A branch entry carries the key of the first record below it, which is the highest one
        // there.
        EXPECT_EQ(be.key, key_of(childFirst));
        uint64_t sig = check_page(f, d, be.child, level + 1, childFirst, count, size, exact);
        // An inexact signature may have extra bits but must not lack a bit of a record below it.
        if (exact) EXPECT_EQ(be.signature, sig) << "entry " << e << " at level " << level;
        else EXPECT_EQ(be.signature & sig, sig) << "entry " << e << " at level " << level;
        all |= sig;
    }
    return all;
}

void read_back(const File &f, ZOQ_StreamRef ref, uint64_t count, uint32_t size, bool exact = true) {
    ASSERT_EQ(ref.numEntries, count);
    ZOQ_Metadata m = geometry_metadata();
    ZOQ_StreamDescriptor d;
    ZOQ_TreeGeometry(&m, &d, &ref, size, false);
    ZOQ_PageCache *cache = ZOQ_PageCacheCreate(f.fd, kLeaf, 128);
    ZOQ_PageIterator itr{};
    // An empty tree has no page to stand on, so the iterator must refuse to start.
    if (count == 0) {
        EXPECT_EQ(ref.root, 0u);
        EXPECT_FALSE(ZOQ_PageIterInitAtIndex(&itr, cache, &d, 0));
    } else {
        ASSERT_TRUE(ZOQ_PageIterInitAtIndex(&itr, cache, &d, 0));
        for (uint64_t i = 0; i < count; i++) {
            ASSERT_EQ(ZOQ_PageIterIndex(&itr), i);
            ASSERT_EQ(std::memcmp(ZOQ_PageIterCurrent(&itr), record(i, size).data(), size), 0) << i;
            // Next is required to succeed up to the last record; the call after the loop must then
            // report the end.
            if (i + 1 < count) {
                ASSERT_TRUE(ZOQ_PageIterNext(&itr));
            }
        }
        EXPECT_FALSE(ZOQ_PageIterNext(&itr));
        ZOQ_PageIterDestroy(&itr);
        // First, middle and last record; with a count of 1 all three are record 0. The key sought
        // falls in the gap after record i, and the iterator must land on i, the neighbour with the
        // higher key.
        for (uint64_t i : {uint64_t{0}, count / 2, count - 1}) {
            ZOQ_PageIterator byKey{};
            ASSERT_TRUE(ZOQ_PageIterInitAtKey(&byKey, cache, &d, key_of(i) - 1, 1));
            EXPECT_EQ(ZOQ_PageIterIndex(&byKey), i);
            ZOQ_PageIterDestroy(&byKey);
        }
        check_page(f, d, ref.root, 0, 0, count, size, exact);
    }
    ZOQ_PageCacheDestroy(cache);
}

// Adds the records of the half-open range from, to; an empty range adds nothing. Successive calls
// must continue where the last one stopped, so that keys keep falling.
void append(File &f, ZOQ_TreeRoot *t, uint64_t from, uint64_t to, uint32_t size) {
    for (uint64_t i = from; i < to; i++) {
        std::vector<uint8_t> r = record(i, size);
        addToStream(&f.fw, t, r.data(), size, sig_of(i));
    }
}

class TreeSizes : public ::testing::TestWithParam<std::tuple<uint32_t, int>> {};

TEST_P(TreeSizes, ReadBackByIndexAndKey) {
    auto [size, which] = GetParam();
    // Records do not cross leaves, so R rounds down: 819 for 20 bytes, 512 for 32 and 39 for 412,
    // the last leaving 316 bytes of the leaf unused.
    uint64_t R = kLeaf / size, B = kPerBranch;
    // Each count sits at a change of shape: empty, one record, a full leaf, a second leaf that
    // needs a branch root, a full branch root, and one record more, which needs a third level.
    const uint64_t counts[] = {0, 1, R, R + 1, R * B, R * B + 1};
    uint64_t count = counts[which];
    File f;
    // Non-zero start values show that creating a new tree clears the reference.
    ZOQ_StreamRef ref{7, 7};
    ZOQ_TreeRoot *t = ZOQ_TreeCreate(false, &f.fw, &ref, 0, size, kLeaf, kBranch);
    EXPECT_EQ(ref.root, 0u);
    EXPECT_EQ(ref.numEntries, 0u);
    // Flushing in the middle too: pages are written once and then only
    // from their flushed position.
    append(f, t, 0, count / 2, size);
    // With counts 0 and 1 nothing has been added yet, so this flush meets an empty tree.
    ZOQ_TreeFlush(&f.fw, t);
    append(f, t, count / 2, count, size);
    ZOQ_TreeFlush(&f.fw, t);
    EXPECT_EQ(ZOQ_TreeCount(t), count);
    read_back(f, ref, count, size);
    ZOQ_TreeDestroy(t);
}

// The range's end is exclusive and must match the length of counts in the test body.
INSTANTIATE_TEST_SUITE_P(Writer, TreeSizes,
                         ::testing::Combine(::testing::Values(20u, 32u, 412u), ::testing::Range(0, 6)));

TEST(Tree, FirstRecordMakesRootLeafAndSecondLeafWaitsForFlush) {
    File f;
    ZOQ_StreamRef ref{};
    const uint32_t size = 412, R = kLeaf / size;
    ZOQ_TreeRoot *t = ZOQ_TreeCreate(false, &f.fw, &ref, 0, size, kLeaf, kBranch);
    append(f, t, 0, 1, size);
    // The first leaf gets its offset with its first record, and the file grows by the whole page
    // at once, to 20480.
    EXPECT_EQ(ref.root, 4096u);
    EXPECT_EQ(f.fw.fileSize, 4096u + kLeaf);
    // A leaf holds 39 of these records, so 40 in total leave one in the second leaf.
    append(f, t, 1, R + 1, size);
    EXPECT_EQ(f.fw.fileSize, 4096u + kLeaf) << "the second leaf has no offset before a flush";
    EXPECT_EQ(ref.root, 4096u);
    ZOQ_TreeFlush(&f.fw, t);
    // Second leaf, then the branch root naming both.
    EXPECT_EQ(ref.root, 4096u + 2 * kLeaf);
    // The flush lays out the first leaf at 4096, the second at 20480 and the branch root at 36864.
    ZOQ_BranchEntry e0, e1;
    std::vector<uint8_t> root = f.read(ref.root, 48);
    ZOQ_BranchEntryDecode(&e0, root.data());
    ZOQ_BranchEntryDecode(&e1, root.data() + 24);
    EXPECT_EQ(e0.child, 4096u);
    EXPECT_EQ(e1.child, 4096u + kLeaf);
    read_back(f, ref, R + 1, size);
    ZOQ_TreeDestroy(t);
}

// Five levels of two-entry branch pages hold 16 leaves: a tree that fills
// them takes every record, and one that would need a sixth level is noted
// (by its record size) instead of growing one, without an assertion.
TEST(Tree, ASixthLevelIsNotedInsteadOfMade) {
    constexpr uint32_t size = 32, leaf = 64, branch = 64; // 2 records a leaf, 2 entries a branch page
    // Four branch levels of two entries reach 2 * 2 * 2 * 2 = 16 leaves of two records, 32 in all;
    // the leaves are the fifth level.
    constexpr uint64_t full = 2 * 16;
    ASSERT_EQ(ZOQ_TreeDepth(full, leaf / size, branch / 24, ZOQ_MaxTreeDepth), ZOQ_MaxTreeDepth);
    ASSERT_EQ(ZOQ_TreeDepth(full + 1, leaf / size, branch / 24, ZOQ_MaxTreeDepth), ZOQ_TreeTooDeep);
    for (uint64_t count : {full, full + 1}) {
        SCOPED_TRACE(count);
        File f;
        ZOQ_StreamRef ref{};
        // The note is read without naming a tree, so it outlives the tree that caused it and must
        // be cleared before each case.
        ZOQ_TreeClearOverflow();
        ZOQ_TreeRoot *t = ZOQ_TreeCreate(false, &f.fw, &ref, 0, size, leaf, branch);
        append(f, t, 0, count, size);
        ZOQ_TreeFlush(&f.fw, t);
        EXPECT_EQ(ZOQ_TreeOverflow(), count == full ? 0u : size);
        EXPECT_EQ(t->depth, ZOQ_MaxTreeDepth);
        ZOQ_TreeDestroy(t);
    }
    // Leaves no note behind for tests that run later in the same process.
    ZOQ_TreeClearOverflow();
}

TEST(Tree, FlushOfEmptyTreeWritesNothing) {
    File f;
    ZOQ_StreamRef ref{};
    ZOQ_TreeRoot *t = ZOQ_TreeCreate(false, &f.fw, &ref, 0, 20, kLeaf, kBranch);
    ZOQ_TreeFlush(&f.fw, t);
    // Flush, count and destroy each accept a null tree.
    ZOQ_TreeFlush(&f.fw, nullptr);
    EXPECT_EQ(f.fw.fileSize, 4096u);
    EXPECT_EQ(ref.root, 0u);
    EXPECT_EQ(ref.numEntries, 0u);
    EXPECT_EQ(ZOQ_TreeCount(nullptr), 0u);
    ZOQ_TreeDestroy(t);
    ZOQ_TreeDestroy(nullptr);
}

TEST(Tree, LastEntryIsRewrittenAtNextFlush) {
    File f;
    ZOQ_StreamRef ref{};
    const uint32_t size = 32;
    ZOQ_TreeRoot *t = ZOQ_TreeCreate(false, &f.fw, &ref, 0, size, kLeaf, kBranch);
    append(f, t, 0, 10, size);
    ZOQ_TreeFlush(&f.fw, t);
    // The pointer leads into the tree's own copy of the record. A change made through it needs no
    // further call than the next flush, even though the record was flushed before.
    uint8_t *last = ZOQ_TreeLastEntry(&f.fw, t);
    EXPECT_EQ(ZOQ_GetU64(last), key_of(9));
    last[20] = 0xAB;
    ZOQ_TreeFlush(&f.fw, t);
    // The single leaf is the root, so record 9 starts 288 bytes into it. Its byte 20 was 0x2B
    // before the change, so a flush that skipped it would be noticed.
    EXPECT_EQ(f.read(ref.root + 9 * size + 20, 1)[0], 0xAB);
    ZOQ_TreeDestroy(t);
}

TEST(Tree, AddAtGivesTheRecordPosition) {
    File f;
    ZOQ_StreamRef ref{};
    const uint32_t size = 412, R = kLeaf / size;
    ZOQ_TreeRoot *t = ZOQ_TreeCreate(false, &f.fw, &ref, 0, size, kLeaf, kBranch);
    // The bound includes R, so the last record opens a second leaf. Its position is returned
    // before the flush and must already be the final one.
    for (uint64_t i = 0; i <= R; i++) {
        std::vector<uint8_t> r = record(i, size);
        uint64_t at = ZOQ_TreeAddAt(&f.fw, t, r.data(), size, 0);
        ZOQ_TreeFlush(&f.fw, t);
        EXPECT_EQ(f.read(at, size), r) << i;
    }
    ZOQ_TreeDestroy(t);
}

TEST(Tree, TinyBudgetWithTenInterleavedTreesReadsBack) {
    File f;
    const uint32_t size = 32;
    // 3 * 512 * 42 / 2 = 32256 records fill 63 leaves, more than the 42 one branch page can name.
    const uint64_t count = 3 * (kLeaf / size) * kPerBranch / 2; // three levels
    int32_t saved = ZOQ_TreeBudget();
    // The budget is shared by all trees: three leaves' worth for ten trees. The old value is put
    // back at the end.
    ZOQ_TreeSetBudget(3 * kLeaf);
    // Sized up front because each tree keeps updating the reference it was given, so the elements
    // must not move.
    std::vector<ZOQ_StreamRef> refs(10);
    std::vector<ZOQ_TreeRoot *> trees;
    for (auto &ref : refs) trees.push_back(ZOQ_TreeCreate(false, &f.fw, &ref, 0, size, kLeaf, kBranch));
    for (uint64_t i = 0; i < count; i++) {
        for (ZOQ_TreeRoot *t : trees) append(f, t, i, i + 1, size);
        if (i % 5000 == 0) ZOQ_TreeFlush(&f.fw, trees[i % 10]);
    }
    EXPECT_LT(ZOQ_TreeResidentCount(), 10u) << "trees were evicted";
    // A tree evicted and made resident again still knows its last record.
    EXPECT_EQ(ZOQ_GetU64(ZOQ_TreeLastEntry(&f.fw, trees[0])), key_of(count - 1));
    for (ZOQ_TreeRoot *t : trees) ZOQ_TreeFlush(&f.fw, t);
    // Signatures are compared exactly here, so eviction must neither lose nor add bits.
    for (auto &ref : refs) read_back(f, ref, count, size);
    for (ZOQ_TreeRoot *t : trees) ZOQ_TreeDestroy(t);
    ZOQ_TreeSetBudget(saved + 0);
    EXPECT_EQ(ZOQ_TreeResidentCount(), 0u);
}

// Trees of records of size bytes, written, closed and reopened.
class TreeReopen : public ::testing::TestWithParam<int> {
protected:
    static constexpr uint32_t size = 20;
    static constexpr uint64_t R = kLeaf / size;
    // A partial leaf, a full one, full branches and more.
    uint64_t before() const {
        // In records: 1, 409, 819, 34398, 34401 and 1639.
        const uint64_t counts[] = {1, R / 2, R, R * kPerBranch, R * kPerBranch + 3, 2 * R + 1};
        return counts[GetParam()];
    }
    ZOQ_StreamRef write_tree(File &f, uint64_t n) const {
        ZOQ_StreamRef ref{};
        ZOQ_TreeRoot *t = ZOQ_TreeCreate(false, &f.fw, &ref, 0, size, kLeaf, kBranch);
        append(f, t, 0, n, size);
        ZOQ_TreeFlush(&f.fw, t);
        // The tree writes to the local ref, so it is destroyed before ref is returned by value.
        ZOQ_TreeDestroy(t);
        return ref;
    }
};

// Reopening continues a partial last leaf in place, or starts a new leaf
// after a full one, and leaves the records the old reference counts as they were.
TEST_P(TreeReopen, AppendKeepsOldRecords) {
    uint64_t n = before();
    File f;
    ZOQ_StreamRef ref = write_tree(f, n);
    // A copy, since the reopened tree goes on to update ref.
    ZOQ_StreamRef old = ref;
    uint64_t fileSize = f.fw.fileSize;
    // Snapshot of the old tree's records through the iterator.
    read_back(f, old, n, size);
    ZOQ_TreeRoot *r = ZOQ_TreeCreate(true, &f.fw, &ref, 0, size, kLeaf, kBranch);
    EXPECT_EQ(ZOQ_TreeCount(r), n);
    // R + 5 new records cannot fit in what is left of a leaf, so the file must grow whatever n is.
    append(f, r, n, n + R + 5, size);
    ZOQ_TreeFlush(&f.fw, r);
    EXPECT_GT(f.fw.fileSize, fileSize);
    // A reopened root's own signature is unknown, so a new root's first
    // entry may be wider than its records.
    read_back(f, ref, n + R + 5, size, false);
    // The old reference still reads its records.
    ZOQ_Metadata m = geometry_metadata();
    ZOQ_StreamDescriptor d;
    // Built from the old reference, this descriptor has the old root, count and depth, even if the
    // tree has since gained a level.
    ZOQ_TreeGeometry(&m, &d, &old, size, false);
    ZOQ_PageCache *cache = ZOQ_PageCacheCreate(f.fd, kLeaf, 128);
    ZOQ_PageIterator itr{};
    ASSERT_TRUE(ZOQ_PageIterInitAtIndex(&itr, cache, &d, 0));
    for (uint64_t i = 0; i < n; i++) {
        ASSERT_EQ(std::memcmp(ZOQ_PageIterCurrent(&itr), record(i, size).data(), size), 0);
        if (i + 1 < n) {
            ASSERT_TRUE(ZOQ_PageIterNext(&itr));
        }
    }
    ZOQ_PageIterDestroy(&itr);
    ZOQ_PageCacheDestroy(cache);
    ZOQ_TreeDestroy(r);
}

// The last record of a reopened tree reads as it was written, and an
// amendment of it (as the summaries make) reaches the file with the rest of
// the record intact.
TEST_P(TreeReopen, LastRecordIsTheOneWritten) {
    uint64_t n = before();
    File f;
    ZOQ_StreamRef ref = write_tree(f, n);
    ZOQ_TreeRoot *r = ZOQ_TreeCreate(true, &f.fw, &ref, 0, size, kLeaf, kBranch);
    uint8_t *last = ZOQ_TreeLastEntry(&f.fw, r);
    std::vector<uint8_t> expected = record(n - 1, size);
    EXPECT_EQ(std::vector<uint8_t>(last, last + size), expected);
    // Byte 12 lies past the 8-byte key, so the order of the records is unchanged.
    last[12] = expected[12] = 0xCD;
    // When n ends on a full leaf, these records go to a new one, and the amended leaf must still
    // be written.
    append(f, r, n, n + 3, size);
    ZOQ_TreeFlush(&f.fw, r);
    ZOQ_Metadata m = geometry_metadata();
    ZOQ_StreamDescriptor d;
    ZOQ_TreeGeometry(&m, &d, &ref, size, false);
    ZOQ_PageCache *cache = ZOQ_PageCacheCreate(f.fd, kLeaf, 128);
    ZOQ_PageIterator itr{};
    ASSERT_TRUE(ZOQ_PageIterInitAtIndex(&itr, cache, &d, n - 1));
    const uint8_t *at = ZOQ_PageIterCurrent(&itr);
    EXPECT_EQ(std::vector<uint8_t>(at, at + size), expected);
    // For those same counts this step crosses from one leaf to the next.
    ASSERT_TRUE(ZOQ_PageIterNext(&itr));
    EXPECT_EQ(std::memcmp(ZOQ_PageIterCurrent(&itr), record(n, size).data(), size), 0);
    ZOQ_PageIterDestroy(&itr);
    ZOQ_PageCacheDestroy(cache);
    ZOQ_TreeDestroy(r);
}

INSTANTIATE_TEST_SUITE_P(Writer, TreeReopen, ::testing::Range(0, 6));

// The file is made outside the statement: the child that dies would never
// remove its directory.
TEST(TreeDeath, ShortRecordIsFatal) {
    File f;
    // The statement runs in a child process, which must exit with status 1 and name addToStream on
    // stderr when given 16 bytes for a tree of 32-byte records.
    EXPECT_EXIT(
        {
            ZOQ_StreamRef ref{};
            ZOQ_TreeRoot *t = ZOQ_TreeCreate(false, &f.fw, &ref, 0, 32, kLeaf, kBranch);
            uint8_t r[16] = {};
            addToStream(&f.fw, t, r, sizeof r, 0);
        },
        ::testing::ExitedWithCode(1), "addToStream");
}

} // namespace
