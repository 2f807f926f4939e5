// String lookups: ids, block boundaries, long texts, the ephemeral buffers,
// the block cache, chunks larger than a raw page, and bad ids or blocks.
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

#include "../zoq_test_builder.h"
#include "foundation/geninit.h"
#include "storage/format/zoq_strings.h"
#include "storage/read/zoq_iter.h"

namespace {

// A file with a const and an ephemeral stream and the reader state over it.
struct StringFile {
    zoqtest::TempDir tmp;
    zoqtest::Builder b;
    ZOQ_Metadata md;
    std::vector<ZOQ_StringId> constIds, ephIds;
    ZOQ_PageCache *cache = nullptr;
    ZOQ_StringStreams s;
    int fd = -1;

    StringFile(const std::vector<std::string> &constTexts, const std::vector<std::string> &ephTexts,
               uint32_t rawPageSize = 16384, uint32_t blockSize = 8192) {
        md = zoqtest::small_metadata();
        md.rawPageSize = rawPageSize;
        md.branchPageSize = 64; // two entries: deep block tables from few blocks
        md.constStrings = b.strings(constTexts, false, rawPageSize, md.branchPageSize, &constIds, blockSize);
        md.ephemeralStrings = b.strings(ephTexts, true, rawPageSize, md.branchPageSize, &ephIds, blockSize);
    }
    // Saves the image (after any corruption) and sets the reader up.
    int32_t open() {
        std::string path = tmp.path("strings.zoq");
        b.save(path);
        fd = zoqtest::open_read(path);
        uint32_t buffer = ZOQ_ChunkSize(md.rawPageSize);
        cache = ZOQ_PageCacheCreate(fd, buffer > md.branchPageSize ? buffer : md.branchPageSize, 16);
        ZOQ_StringStreamsInit(&s);
        return ZOQ_StringStreamsSetup(&s, &md, cache);
    }
    ~StringFile() {
        if (cache != nullptr) {
            ZOQ_StringStreamsFree(&s);
            ZOQ_PageCacheDestroy(cache);
            close(fd);
        }
    }
};

std::string text_of(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::string s(n, ' ');
    for (auto &c : s)
        c = (char)('a' + rng() % 26);
    return s;
}

class Strings : public testing::Test {
  protected:
    void SetUp() override { gen_setprogname("prog"); }
};

TEST_F(Strings, ConstAndEphemeralTexts) {
    std::vector<std::string> consts = {"", "Status", "core 0", "caf\xc3\xa9", "Idle"};
    std::vector<std::string> ephs = {"value one", "", "value three"};
    StringFile f(consts, ephs);
    EXPECT_EQ(f.open(), 1); // the first setup makes the 16 MiB mirror
    EXPECT_EQ(f.s.constCapacity, 16777216u);
    EXPECT_EQ(ZOQ_StringsGet(&f.s, ZOQ_NullStringId), nullptr);
    EXPECT_STREQ(ZOQ_StringsGet(&f.s, 0), "");
    for (size_t i = 0; i < consts.size(); i++)
        EXPECT_EQ(ZOQ_StringsGet(&f.s, f.constIds[i]), consts[i]);
    for (size_t i = 0; i < ephs.size(); i++)
        EXPECT_EQ(ZOQ_StringsGet(&f.s, f.ephIds[i]), ephs[i]);
    // A const text is decoded once into the mirror and returned from there.
    const char *a = ZOQ_StringsGet(&f.s, f.constIds[1]);
    EXPECT_EQ(a, f.s.constText + ZOQ_StringIdOffset(f.constIds[1]));
    EXPECT_EQ(ZOQ_StringsGet(&f.s, f.constIds[1]), a);
    uint64_t c, e;
    uint64_t total = ZOQ_StringsBytes(&f.s, &c, &e);
    EXPECT_EQ(total, c + e);
    EXPECT_EQ(c, 1u + 7 + 7 + 6 + 5);
    EXPECT_EQ(e, 10u + 1 + 12);
    EXPECT_EQ(ZOQ_StringsBytes(&f.s, nullptr, nullptr), c + e);
}

TEST_F(Strings, EphemeralTextsStayValidUntilTheSecondNextLookup) {
    StringFile f({""}, {"first", "second", "third"});
    f.open();
    const char *one = ZOQ_StringsGet(&f.s, f.ephIds[0]);
    const char *two = ZOQ_StringsGet(&f.s, f.ephIds[1]);
    EXPECT_STREQ(one, "first");
    EXPECT_NE(one, two);
    const char *three = ZOQ_StringsGet(&f.s, f.ephIds[2]);
    EXPECT_EQ(three, one); // the first buffer again
    EXPECT_STREQ(one, "third");
    EXPECT_STREQ(two, "second");
}

TEST_F(Strings, TextsAcrossBlocksAndLongTexts) {
    // Blocks of 8192 and, as after a publish, short blocks of 1000 bytes.
    for (uint32_t blockSize : {8192u, 1000u}) {
        std::vector<std::string> texts = {"",     text_of(8000, 1),  text_of(500, 2),  text_of(70000, 3),
                                          "tail", text_of(65535, 4), text_of(65536, 5)};
        StringFile f(texts, {text_of(20000, 6), "x"}, 16384, blockSize);
        f.open();
        EXPECT_EQ(ZOQ_StringsGet(&f.s, f.constIds[1]), texts[1]);
        EXPECT_EQ(ZOQ_StringsGet(&f.s, f.constIds[2]), texts[2]); // crosses a block boundary
        EXPECT_EQ(ZOQ_StringsGet(&f.s, f.constIds[3]), texts[3].substr(0, 65535)) << blockSize;
        EXPECT_STREQ(ZOQ_StringsGet(&f.s, f.constIds[4]), "tail");
        EXPECT_EQ(ZOQ_StringsGet(&f.s, f.constIds[5]), texts[5]);
        EXPECT_EQ(ZOQ_StringsGet(&f.s, f.constIds[6]), texts[6].substr(0, 65535));
        EXPECT_EQ(ZOQ_StringsGet(&f.s, f.ephIds[0]), text_of(20000, 6));
        EXPECT_STREQ(ZOQ_StringsGet(&f.s, f.ephIds[1]), "x");
        std::vector<char> dest(ZOQ_EphemeralBufferSize, 1);
        ASSERT_TRUE(ZOQ_StringsDecode(&f.s, f.constIds[3], dest.data()));
        EXPECT_EQ(dest[65535], 0);
    }
}

TEST_F(Strings, ChunksLargerThanARawPageAreReadWhole) {
    // With 8192-byte raw pages a chunk is 10240 bytes; blocks of poorly
    // compressible text lie beyond the first 8192 bytes of their chunk.
    std::vector<std::string> texts = {""};
    for (uint32_t k = 0; k < 12; k++)
        texts.push_back(text_of(3000, 10 + k));
    StringFile f(texts, {}, 8192, 1024);
    f.open();
    bool beyondAPage = false;
    for (size_t i = 1; i < texts.size(); i++)
        EXPECT_EQ(ZOQ_StringsGet(&f.s, f.constIds[i]), texts[i]) << i;
    // Check that the layout did put blocks behind the first raw page of a chunk.
    ZOQ_PageIterator itr;
    ASSERT_TRUE(ZOQ_PageIterInitAtIndex(&itr, f.cache, &f.s.constBlocks, 0));
    do {
        ZOQ_BlockRecord r;
        ZOQ_BlockRecordDecode(&r, ZOQ_PageIterCurrent(&itr));
        if (r.offsetInChunk >= 8192) beyondAPage = true;
    } while (ZOQ_PageIterNext(&itr));
    ZOQ_PageIterDestroy(&itr);
    EXPECT_TRUE(beyondAPage);
}

TEST_F(Strings, TheBlockCacheRecyclesTheLeastRecentlyUsedBlock) {
    // 140 blocks of 8192 bytes, more than the cache's 128 slots.
    std::vector<std::string> texts;
    for (uint32_t k = 0; k < 140; k++)
        texts.push_back(text_of(8191, 100 + k));
    StringFile f({""}, texts);
    f.open();
    for (int round = 0; round < 2; round++)
        for (size_t i = 0; i < texts.size(); i++)
            ASSERT_EQ(ZOQ_StringsGet(&f.s, f.ephIds[i]), texts[i]) << i;
    EXPECT_EQ(f.s.slotCount, ZOQ_BlockCacheSlots);
    // The most recently used slot holds the last block read.
    EXPECT_EQ(f.s.mru->rawOffset, ZOQ_StringIdOffset(f.ephIds.back()));
    // Touching moves a slot to the front; the least recent is taken next.
    ZOQ_BlockCacheSlot *oldest = f.s.lru;
    ZOQ_BlockCacheTouch(&f.s, oldest);
    EXPECT_EQ(f.s.mru, oldest);
    ZOQ_BlockCacheSlot *next = f.s.lru;
    EXPECT_EQ(ZOQ_BlockCacheAlloc(&f.s), next);
    EXPECT_EQ(f.s.mru, next);
}

TEST_F(Strings, NextWalksTheStreamAndCorrectsHashes) {
    std::vector<std::string> texts = {"alpha", "", "gamma delta"};
    StringFile f({""}, texts);
    f.open();
    ZOQ_StringId at = ZOQ_MakeStringId(0, true, 0); // hash bits wrong on purpose
    for (size_t i = 0; i < texts.size(); i++) {
        ZOQ_StringId textId;
        const char *t = ZOQ_StringsNext(&f.s, &at, &textId);
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(t, texts[i]);
        EXPECT_EQ(textId, f.ephIds[i]);
    }
    ZOQ_StringId textId;
    EXPECT_EQ(ZOQ_StringsNext(&f.s, &at, &textId), nullptr);
}

TEST_F(Strings, BadIds) {
    StringFile f({"", "one"}, {"two"});
    f.open();
    struct Case {
        ZOQ_StringId id;
        const char *message;
    } cases[] = {
        {ZOQ_MakeStringId(16777216, false, 0), "prog: error: Index 16777216 is not a valid const string\n"},
        {ZOQ_MakeStringId(1ull << 32, false, 0),
         "prog: error: Index 4294967296 is not a valid const string\n"},
        {ZOQ_MakeStringId(5000, false, 0), ""}, // inside the mirror, beyond the stream
        {ZOQ_MakeStringId(5000, true, 0), ""},
    };
    for (const Case &c : cases) {
        testing::internal::CaptureStderr();
        EXPECT_STREQ(ZOQ_StringsGet(&f.s, c.id), "<< Error >>");
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
    }
    // A failed const lookup leaves the text undecoded; good ones still work.
    EXPECT_STREQ(ZOQ_StringsGet(&f.s, f.constIds[1]), "one");
}

TEST_F(Strings, EmptyStreams) {
    StringFile f({}, {});
    f.open();
    EXPECT_STREQ(ZOQ_StringsGet(&f.s, 0), ""); // offset 0 needs no block
    EXPECT_STREQ(ZOQ_StringsGet(&f.s, ZOQ_MakeStringId(0, true, 0)), "<< Error >>");
}

TEST_F(Strings, CorruptBlocksFailTheLookup) {
    std::vector<std::string> texts = {"", text_of(3000, 1), text_of(3000, 2)};
    StringFile f(texts, {});
    // Overwrite the first block's bytes with garbage in the image.
    ZOQ_BlockRecord r{};
    const uint8_t *root = f.b.image.data() + f.md.constStrings.blocks.root;
    ZOQ_BlockRecordDecode(&r, root);
    for (uint32_t k = 0; k < 64; k++)
        f.b.image[r.chunkOffset + r.offsetInChunk + k] = 0xFF;
    f.open();
    EXPECT_STREQ(ZOQ_StringsGet(&f.s, f.constIds[1]), "<< Error >>");
    EXPECT_STREQ(ZOQ_StringsGet(&f.s, f.constIds[1]), "<< Error >>"); // not cached as good
}

TEST_F(Strings, TheMirrorGrowsByDoubling) {
    StringFile f({""}, {});
    ASSERT_EQ(f.open(), 1);
    f.md.constStrings.numRawBytes = 16777216; // not below the capacity
    EXPECT_EQ(ZOQ_StringStreamsSetup(&f.s, &f.md, f.cache), 1);
    EXPECT_EQ(f.s.constCapacity, 33554432u);
    f.md.constStrings.numRawBytes = 33554432;
    EXPECT_EQ(ZOQ_StringStreamsSetup(&f.s, &f.md, f.cache), 1);
    EXPECT_EQ(f.s.constCapacity, 67108864u);
    f.md.constStrings.numRawBytes = 33554433; // fits: nothing grows
    EXPECT_EQ(ZOQ_StringStreamsSetup(&f.s, &f.md, f.cache), 0);
    f.md.constStrings.numRawBytes = 1ull << 40;
    testing::internal::CaptureStderr();
    EXPECT_EQ(ZOQ_StringStreamsSetup(&f.s, &f.md, f.cache), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "prog: error: ZOQ: Invalid const string size: 1099511627776\n");
    f.md.constStrings.numRawBytes = 30;
}

} // namespace
