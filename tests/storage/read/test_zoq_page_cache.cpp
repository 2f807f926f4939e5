// The page cache: hits and misses, reference counts, recycling and stale
// keys, clearing, pages beyond the end of the file and the walks that read
// them, the fatal misuses, and the read-ahead blocks with their double-miss
// rule and straddling pages.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "../zoq_test_builder.h"
#include "foundation/geninit.h"
#include "storage/read/zoq_page_cache.h"

namespace {

constexpr uint32_t kPage = 4096;
constexpr uint64_t kBlock = ZOQ_ReadAheadBlockSize;

// A file whose page p (of kPage bytes) holds the u64 p + tag at its start.
class PageFile : public testing::Test {
  protected:
    zoqtest::TempDir tmp;
    std::string path;
    int fd = -1;

    void SetUp() override {
        gen_setprogname("test");
        path = tmp.path("pages");
        int w = zoqtest::open_write(path);
        ASSERT_GE(w, 0);
        for (uint64_t p = 0; p < 200; p++)
            stamp(w, p * kPage, p);
        close(w);
        fd = zoqtest::open_read(path);
        ASSERT_GE(fd, 0);
        // Every test starts with empty read-ahead blocks and fresh miss state.
        ZOQ_PageCacheDestroy(nullptr);
        ZOQ_ReadAhead.lastMiss = ZOQ_ReadAhead.lastLoad = 8388608;
    }
    void TearDown() override { close(fd); }

    static void stamp(int w, uint64_t offset, uint64_t value) {
        uint8_t bytes[8];
        ZOQ_PutU64(bytes, value);
        ASSERT_EQ(pwrite(w, bytes, 8, (off_t)offset), 8);
    }
    void rewrite(uint64_t offset, uint64_t value) {
        int w = open(path.c_str(), O_RDWR);
        ASSERT_GE(w, 0);
        stamp(w, offset, value);
        close(w);
    }
};

uint64_t value_of(const uint8_t *data) {
    return ZOQ_GetU64(data);
}

uint32_t locked_count(const ZOQ_PageCache *c) {
    uint32_t n = 0;
    for (const ZOQ_Page *p = c->lockedHead; p; p = p->next)
        n++;
    return n;
}

TEST_F(PageFile, MissThenHitSharesTheBuffer) {
    ZOQ_PageCache *cache = ZOQ_PageCacheCreate(fd, kPage, 128);
    EXPECT_EQ(cache->pageCount, 0u);
    uint64_t k1, k2;
    uint8_t *a = ZOQ_PageCacheGet(cache, 3 * kPage, kPage, 0, &k1);
    EXPECT_EQ(value_of(a), 3u);
    uint8_t *b = ZOQ_PageCacheGet(cache, 3 * kPage, 16, 0, &k2); // only the offset is compared
    EXPECT_EQ(a, b);
    EXPECT_EQ(k1, k2);
    EXPECT_EQ(cache->lockedHead->refCount, 2);
    EXPECT_EQ(k1, (uint64_t)1 << 32); // index 0, life cycle 1

    // Two releases are needed before the page is unlocked.
    ZOQ_PageCacheRelease(cache, a);
    EXPECT_EQ(locked_count(cache), 1u);
    ZOQ_PageCacheReleaseByKey(cache, k1);
    EXPECT_EQ(locked_count(cache), 0u);
    EXPECT_EQ(cache->unlockedHead->refCount, 0);
    ZOQ_PageCacheRelease(cache, nullptr); // ignored

    // An unlocked page is still valid: the hit returns it without reading.
    rewrite(3 * kPage, 999);
    uint8_t *c = ZOQ_PageCacheGet(cache, 3 * kPage, kPage, 0, nullptr);
    EXPECT_EQ(c, a);
    EXPECT_EQ(value_of(c), 3u);
    ZOQ_PageCacheRelease(cache, c);
    ZOQ_PageCacheDestroy(cache);
}

TEST_F(PageFile, LockByKeyRelocksUntilRecycled) {
    ZOQ_PageCache *cache = ZOQ_PageCacheCreate(fd, kPage, 2);
    uint64_t k0, k1;
    ZOQ_PageCacheGet(cache, 0, kPage, 0, &k0);
    ZOQ_PageCacheGet(cache, kPage, kPage, 0, &k1);
    ZOQ_PageCacheReleaseByKey(cache, k0);
    // Unlocked but not recycled: the key locks it again.
    uint8_t *again = ZOQ_PageCacheLockByKey(cache, k0);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(value_of(again), 0u);
    EXPECT_EQ(locked_count(cache), 2u);
    ZOQ_PageCacheReleaseByKey(cache, k0);
    // A third page recycles the page released longest ago (page 0).
    uint64_t k2;
    uint8_t *third = ZOQ_PageCacheGet(cache, 2 * kPage, kPage, 0, &k2);
    EXPECT_EQ(value_of(third), 2u);
    EXPECT_EQ((uint32_t)k2, (uint32_t)k0);
    EXPECT_EQ(k2 >> 32, 2u);
    EXPECT_EQ(ZOQ_PageCacheLockByKey(cache, k0), nullptr);
    EXPECT_EQ(ZOQ_PageCacheLockByKey(cache, 7), nullptr); // index never created
    ZOQ_PageCacheReleaseByKey(cache, k1);
    ZOQ_PageCacheReleaseByKey(cache, k2);
    ZOQ_PageCacheDestroy(cache);
}

TEST_F(PageFile, UnlockedPagesAreRecycledOldestFirst) {
    ZOQ_PageCache *cache = ZOQ_PageCacheCreate(fd, kPage, 3);
    for (uint64_t p = 0; p < 3; p++)
        ZOQ_PageCacheRelease(cache, ZOQ_PageCacheGet(cache, p * kPage, kPage, 0, nullptr));
    // Touch page 0 again: page 1 is now the one released longest ago.
    ZOQ_PageCacheRelease(cache, ZOQ_PageCacheGet(cache, 0, kPage, 0, nullptr));
    ZOQ_PageCacheRelease(cache, ZOQ_PageCacheGet(cache, 5 * kPage, kPage, 0, nullptr));
    std::vector<uint64_t> held;
    for (ZOQ_Page *p = cache->unlockedHead; p; p = p->next)
        held.push_back(p->offset / kPage);
    EXPECT_EQ(held, (std::vector<uint64_t>{5, 0, 2}));
    ZOQ_PageCacheDestroy(cache);
}

TEST_F(PageFile, ClearMakesEveryKeyStaleAndRereads) {
    ZOQ_PageCache *cache = ZOQ_PageCacheCreate(fd, kPage, 128);
    uint64_t keys[4];
    for (uint64_t p = 0; p < 4; p++) {
        ZOQ_PageCacheGet(cache, p * kPage, kPage, 0, &keys[p]);
        ZOQ_PageCacheReleaseByKey(cache, keys[p]);
    }
    ZOQ_PageCacheClear(cache);
    for (uint64_t k : keys)
        EXPECT_EQ(ZOQ_PageCacheLockByKey(cache, k), nullptr);
    rewrite(2 * kPage, 77);
    uint8_t *d = ZOQ_PageCacheGet(cache, 2 * kPage, kPage, 0, nullptr);
    EXPECT_EQ(value_of(d), 77u);
    EXPECT_EQ(cache->pageCount, 4u); // a free page was reused
    ZOQ_PageCacheRelease(cache, d);
    ZOQ_PageCacheDestroy(cache);
}

TEST_F(PageFile, ReadsAtTheEndOfTheFileAreShort) {
    ZOQ_PageCache *cache = ZOQ_PageCacheCreate(fd, 2 * kPage, 4);
    // The last page of the file, asked for with twice its size.
    uint8_t *d = ZOQ_PageCacheGet(cache, 199 * kPage, 2 * kPage, 0, nullptr);
    EXPECT_EQ(value_of(d), 199u);
    ZOQ_PageCacheRelease(cache, d);
    ZOQ_PageCacheDestroy(cache);
}

// A page that starts beyond the file's end is served as zeros and counted as
// a fault, with one message per limit set: an error, unless a walk marks the
// reads, and then a warning. The mark lasts as long as the walk's guard; an
// inner guard leaves the outer walk marked, and a read after the walk is an
// error again.
TEST_F(PageFile, APageBeyondTheEndIsAnErrorUnlessAWalkReadsIt) {
    ZOQ_PageCache *cache = ZOQ_PageCacheCreate(fd, kPage, 4);
    const uint64_t size = 200 * kPage;
    // The stderr of reading page past the end, with the limit set anew.
    auto beyond = [&](uint64_t page) {
        ZOQ_PageCacheSetLimit(cache, size);
        testing::internal::CaptureStderr();
        uint64_t faults = ZOQ_PageCacheFaults(cache);
        uint8_t *d = ZOQ_PageCacheGet(cache, size + page * kPage, kPage, 0, nullptr);
        EXPECT_EQ(value_of(d), 0u);
        EXPECT_EQ(ZOQ_PageCacheFaults(cache), faults + 1);
        ZOQ_PageCacheRelease(cache, d);
        return testing::internal::GetCapturedStderr();
    };
    auto message = [&](const char *level, uint64_t page) {
        return "test: " + std::string(level) + ": ZOQ: Page at offset " +
               std::to_string(size + page * kPage) + " lies beyond the end of the file (" +
               std::to_string(size) + " bytes)\n";
    };
    EXPECT_EQ(beyond(0), message("error", 0));
    {
        ZOQ_PageCacheWalk walking(cache);
        EXPECT_EQ(beyond(1), message("warning", 1));
        {
            ZOQ_PageCacheWalk inner(cache);
            EXPECT_EQ(beyond(2), message("warning", 2));
        }
        EXPECT_EQ(beyond(3), message("warning", 3));
        ZOQ_PageCacheWalk none(nullptr);
    }
    EXPECT_EQ(beyond(4), message("error", 4));
    ZOQ_PageCacheDestroy(cache);
}

using PageFileDeath = PageFile;

TEST_F(PageFileDeath, TheExtraPageWithEveryPageLocked) {
    EXPECT_EXIT(
        {
            ZOQ_PageCache *cache = ZOQ_PageCacheCreate(fd, kPage, 128);
            for (uint64_t p = 0; p < 129; p++)
                ZOQ_PageCacheGet(cache, p * kPage, kPage, 0, nullptr);
        },
        testing::ExitedWithCode(1), "Assertion \\(cache->unlockedTail != \\(\\(void \\*\\)0\\)\\)");
}

TEST_F(PageFile, TheExtraPageWithOneReleased) {
    ZOQ_PageCache *cache = ZOQ_PageCacheCreate(fd, kPage, 128);
    uint64_t first;
    ZOQ_PageCacheGet(cache, 0, kPage, 0, &first);
    for (uint64_t p = 1; p < 128; p++)
        ZOQ_PageCacheGet(cache, p * kPage, kPage, 0, nullptr);
    ZOQ_PageCacheReleaseByKey(cache, first);
    uint8_t *d = ZOQ_PageCacheGet(cache, 128 * kPage, kPage, 0, nullptr);
    EXPECT_EQ(value_of(d), 128u);
    EXPECT_EQ(cache->pageCount, 128u);
    EXPECT_EQ(ZOQ_PageCacheLockByKey(cache, first), nullptr);
    while (cache->lockedHead)
        ZOQ_PageCacheRelease(cache, cache->lockedHead->data);
    ZOQ_PageCacheDestroy(cache);
}

TEST_F(PageFileDeath, MisusesAreFatal) {
    struct Case {
        const char *name;
        void (*run)(int fd);
        const char *message;
    } cases[] = {
        {"clear while locked",
         [](int fd) {
             ZOQ_PageCache *c = ZOQ_PageCacheCreate(fd, kPage, 4);
             ZOQ_PageCacheGet(c, 0, kPage, 0, nullptr);
             ZOQ_PageCacheClear(c);
         },
         "Assertion \\(cache->lockedHead == \\(\\(void \\*\\)0\\)\\)"},
        {"destroy while locked",
         [](int fd) {
             ZOQ_PageCache *c = ZOQ_PageCacheCreate(fd, kPage, 4);
             ZOQ_PageCacheGet(c, 0, kPage, 0, nullptr);
             ZOQ_PageCacheDestroy(c);
         },
         "Assertion \\(cache->lockedHead == \\(\\(void \\*\\)0\\)\\)"},
        {"release a stale key",
         [](int fd) {
             ZOQ_PageCache *c = ZOQ_PageCacheCreate(fd, kPage, 4);
             uint64_t k;
             ZOQ_PageCacheGet(c, 0, kPage, 0, &k);
             ZOQ_PageCacheReleaseByKey(c, k);
             ZOQ_PageCacheClear(c);
             ZOQ_PageCacheReleaseByKey(c, k);
         },
         "Assertion \\(pageKey>>32 == page->lifeCycle\\)"},
        {"release an unlocked page by key",
         [](int fd) {
             ZOQ_PageCache *c = ZOQ_PageCacheCreate(fd, kPage, 4);
             uint64_t k;
             ZOQ_PageCacheGet(c, 0, kPage, 0, &k);
             ZOQ_PageCacheReleaseByKey(c, k);
             ZOQ_PageCacheReleaseByKey(c, k);
         },
         "Assertion \\(page->refCount >= 1\\)"},
        {"release a key of no page",
         [](int fd) {
             ZOQ_PageCache *c = ZOQ_PageCacheCreate(fd, kPage, 4);
             ZOQ_PageCacheReleaseByKey(c, (uint64_t)1 << 32 | 3);
         },
         "Assertion \\(\\(uint32_t\\)pageKey < cache->pageCount\\)"},
        {"release an unlocked page by pointer",
         [](int fd) {
             ZOQ_PageCache *c = ZOQ_PageCacheCreate(fd, kPage, 4);
             uint8_t *d = ZOQ_PageCacheGet(c, 0, kPage, 0, nullptr);
             ZOQ_PageCacheRelease(c, d);
             ZOQ_PageCacheRelease(c, d);
         },
         "Assertion \\(page != \\(\\(void \\*\\)0\\)\\)"},
    };
    for (const Case &c : cases)
        EXPECT_EXIT(c.run(fd), testing::ExitedWithCode(1), c.message) << c.name;
}

// ---- Read-ahead ----

// A sparse file of 5 blocks whose every 8 MiB block b holds at offset
// b * 8 MiB + 4096 * p the u64 b * 1000 + p (for p below 4), and 16 bytes
// straddling each block end.
class ReadAheadFile : public PageFile {
  protected:
    void SetUp() override {
        PageFile::SetUp();
        close(fd);
        int w = open(path.c_str(), O_RDWR | O_TRUNC);
        ASSERT_GE(w, 0);
        for (uint64_t b = 0; b < 5; b++) {
            for (uint64_t p = 0; p < 4; p++)
                stamp(w, b * kBlock + p * kPage, b * 1000 + p);
            stamp(w, (b + 1) * kBlock - 8, 0xAAAA0000 + b);
            stamp(w, (b + 1) * kBlock, b + 1 == 5 ? 0 : (b + 1) * 1000);
        }
        ASSERT_EQ(ftruncate(w, (off_t)(5 * kBlock)), 0);
        close(w);
        fd = zoqtest::open_read(path);
        ASSERT_GE(fd, 0);
    }
};

bool loaded(uint64_t block) {
    if (ZOQ_ReadAhead.blocks == nullptr) return false;
    for (int b = 0; b < 2; b++)
        if (ZOQ_ReadAhead.blocks[b].stamp != 0 && ZOQ_ReadAhead.blocks[b].base == block * kBlock) return true;
    return false;
}

uint64_t read_value(ZOQ_PageCache *cache, uint64_t offset, uint32_t size, uint8_t readAhead) {
    uint8_t *d = ZOQ_PageCacheGet(cache, offset, size, readAhead, nullptr);
    uint64_t v = value_of(d);
    ZOQ_PageCacheRelease(cache, d);
    return v;
}

TEST_F(ReadAheadFile, RandomAccessLoadsABlockAtItsSecondMiss) {
    ZOQ_PageCache *cache = ZOQ_PageCacheCreate(fd, kPage, 16);
    // Without read-ahead nothing is allocated or loaded.
    EXPECT_EQ(read_value(cache, 3 * kBlock, kPage, 0), 3000u);
    EXPECT_EQ(ZOQ_ReadAhead.blocks, nullptr);
    // First miss in block 1: read directly, the block only noted.
    EXPECT_EQ(read_value(cache, 1 * kBlock + kPage, kPage, 1), 1001u);
    EXPECT_FALSE(loaded(1));
    EXPECT_EQ(ZOQ_ReadAhead.lastMiss, 1u);
    // A miss in a block that is neither the noted one nor next to a load.
    EXPECT_EQ(read_value(cache, 3 * kBlock + kPage, kPage, 1), 3001u);
    EXPECT_FALSE(loaded(3));
    // The second miss in block 3 loads it.
    EXPECT_EQ(read_value(cache, 3 * kBlock + 2 * kPage, kPage, 1), 3002u);
    EXPECT_TRUE(loaded(3));
    EXPECT_EQ(ZOQ_ReadAhead.lastLoad, 3u);
    // Served from the block: a change in the file is not seen.
    rewrite(3 * kBlock + 3 * kPage, 42);
    EXPECT_EQ(read_value(cache, 3 * kBlock + 3 * kPage, kPage, 1), 3003u);
    // A neighbour of the last load loads at once.
    EXPECT_EQ(read_value(cache, 4 * kBlock + kPage, kPage, 1), 4001u);
    EXPECT_TRUE(loaded(4));
    ZOQ_PageCacheDestroy(cache);
    EXPECT_FALSE(loaded(3));
    EXPECT_FALSE(loaded(4));
}

TEST_F(ReadAheadFile, BlocksServeCallersThatDoNotAskForReadAhead) {
    ZOQ_PageCache *cache = ZOQ_PageCacheCreate(fd, kPage, 16);
    read_value(cache, 2 * kBlock, kPage, 1);
    read_value(cache, 2 * kBlock + kPage, kPage, 1);
    ASSERT_TRUE(loaded(2));
    rewrite(2 * kBlock + 2 * kPage, 42);
    EXPECT_EQ(read_value(cache, 2 * kBlock + 2 * kPage, kPage, 0), 2002u);
    // Clearing empties the blocks: the next read sees the file.
    ZOQ_PageCacheClear(cache);
    EXPECT_FALSE(loaded(2));
    EXPECT_EQ(read_value(cache, 2 * kBlock + 2 * kPage, kPage, 0), 42u);
    ZOQ_PageCacheDestroy(cache);
}

TEST_F(ReadAheadFile, TheOldestBlockIsReplaced) {
    ZOQ_PageCache *cache = ZOQ_PageCacheCreate(fd, kPage, 16);
    read_value(cache, 0, kPage, 1);
    read_value(cache, kPage, kPage, 1);      // loads 0
    read_value(cache, kBlock, kPage, 1);     // neighbour: loads 1
    read_value(cache, 2 * kBlock, kPage, 1); // neighbour: loads 2 over 0
    EXPECT_FALSE(loaded(0));
    EXPECT_TRUE(loaded(1));
    EXPECT_TRUE(loaded(2));
    ZOQ_PageCacheDestroy(cache);
}

TEST_F(ReadAheadFile, AStraddlingPageIsAssembledFromBothBlocks) {
    ZOQ_PageCache *cache = ZOQ_PageCacheCreate(fd, kPage, 16);
    read_value(cache, 1 * kBlock, kPage, 1);
    read_value(cache, 1 * kBlock + kPage, kPage, 1); // loads 1
    read_value(cache, 2 * kBlock + kPage, kPage, 1); // neighbour: loads 2
    ASSERT_TRUE(loaded(1) && loaded(2));
    rewrite(2 * kBlock - 8, 1);
    rewrite(2 * kBlock, 2);
    uint8_t *d = ZOQ_PageCacheGet(cache, 2 * kBlock - 8, 16, 0, nullptr);
    EXPECT_EQ(ZOQ_GetU64(d), 0xAAAA0001u);
    EXPECT_EQ(ZOQ_GetU64(d + 8), 2000u);
    ZOQ_PageCacheRelease(cache, d);
    ZOQ_PageCacheDestroy(cache);
}

TEST_F(ReadAheadFile, AStraddlingPageWhoseSecondBlockCannotLoadIsReadDirectly) {
    ZOQ_PageCache *cache = ZOQ_PageCacheCreate(fd, kPage, 16);
    read_value(cache, 3 * kBlock, kPage, 1);
    read_value(cache, 3 * kBlock + kPage, kPage, 1); // loads 3
    ASSERT_TRUE(loaded(3));
    rewrite(4 * kBlock - 8, 7);
    // Without read-ahead block 4 cannot be loaded: the page comes from the file.
    uint8_t *d = ZOQ_PageCacheGet(cache, 4 * kBlock - 8, 16, 0, nullptr);
    EXPECT_EQ(ZOQ_GetU64(d), 7u);
    EXPECT_EQ(ZOQ_GetU64(d + 8), 4000u);
    ZOQ_PageCacheRelease(cache, d);
    ZOQ_PageCacheDestroy(cache);
}

TEST_F(ReadAheadFile, BlocksBelongToTheirFile) {
    ZOQ_PageCache *cache = ZOQ_PageCacheCreate(fd, kPage, 16);
    read_value(cache, 0, kPage, 1);
    read_value(cache, kPage, kPage, 1);
    ASSERT_TRUE(loaded(0));
    int other = zoqtest::open_read(path);
    ZOQ_PageCache *second = ZOQ_PageCacheCreate(other, kPage, 16);
    EXPECT_EQ(ZOQ_ReadAheadFind(second, kPage, false), 2u);
    EXPECT_EQ(ZOQ_ReadAheadFind(cache, kPage, false), ZOQ_ReadAhead.blocks[0].stamp ? 0u : 1u);
    ZOQ_PageCacheDestroy(second);
    close(other);
    ZOQ_PageCacheDestroy(cache);
}

} // namespace
