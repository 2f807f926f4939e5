// Record layouts and the integer tree depth.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "foundation/geninit.h"
#include "storage/common/zoq_common.h"
#include "storage/format/zoq_records.h"

namespace {

// Assembles the value byte by byte, lowest byte first, so the checks depend on neither the host's
// byte order nor the alignment of p. A width above 8 would shift past the 64-bit result.
uint64_t le(const uint8_t *p, uint32_t width) {
    uint64_t v = 0;
    for (uint32_t k = 0; k < width; k++)
        v |= (uint64_t)p[k] << (8 * k);
    return v;
}

TEST(Records, SizesPerKind) {
    struct Case {
        ZOQ_ItemKind kind;
        uint32_t raw, summary;
    } cases[] = {
        {ZOQ_KindVariable, 32, 44},    {ZOQ_KindCore, 18, 36},      {ZOQ_KindStatus, 12, 44},
        {ZOQ_KindEvent, 32, 36},       {ZOQ_KindCallstack, 18, 36}, {ZOQ_KindStringVariable, 32, 36},
        {ZOQ_KindAddressSpace, 9, 29}, {ZOQ_KindExecutable, 9, 29}, {ZOQ_KindStack, 20, 36},
        {ZOQ_KindTransfer, 20, 36},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(ZOQ_RawRecordSize(ZOQ_RawDataSize[c.kind]), c.raw) << c.kind;
        EXPECT_EQ(ZOQ_SummaryRecordSize(ZOQ_RawDataSize[c.kind], ZOQ_SumDataSize[c.kind]), c.summary)
            << c.kind;
    }
    // A generic type whose raw data outgrows its summary data + 16.
    EXPECT_EQ(ZOQ_SummaryRecordSize(32, 8), 44u);
}

// Nearly every field gets its own repeated digit, so a swapped, shifted or truncated field shows
// up as a wrong value at its offset. The offsets are written as literals rather than taken from
// the constants, which pins the stored format itself.
TEST(Records, ItemRecordLayout) {
    ZOQ_ItemRecord r{};
    r.name = 0x1111111111111100;
    r.secondName = 0x2222222222222200;
    r.kind = ZOQ_KindStatus;
    r.beginTsc = 0x3333333333333333;
    r.endTsc = 0x4444444444444444;
    r.flags = ZOQ_ItemTransFrom | ZOQ_ItemHidden;
    r.groupId = 0x5555555555555555;
    // The index is part of each value, so entry 19 can be told from its neighbours: it starts at
    // 92 + 19 * 16 = 396 and its numEntries lies 8 bytes on, at 404.
    for (uint32_t i = 0; i < ZOQ_MaxResolutions; i++)
        r.resolutions[i] = {0x1000 + i, 0x2000 + i};
    ZOQ_ItemPutU64(&r, ZOQ_ItemOwnerIdAt, 0x6666666666666666);
    ZOQ_ItemPutU64(&r, ZOQ_ItemVasIdAt, 0x7777777777777777);
    // The next three fields lie side by side at 77, 79 and 80 with no padding; the 32-bit read
    // further down relies on that.
    ZOQ_ItemPutU16(&r, ZOQ_ItemStatusEnumAt, 0x8003);
    ZOQ_ItemPutU8(&r, ZOQ_ItemStatusBitsAt, ZOQ_StatusRealStack | ZOQ_StatusUndebuggable);
    ZOQ_ItemPutU64(&r, ZOQ_ItemStatusTailAt, 0x9999999999999999);
    uint8_t b[ZOQ_ItemRecordSize];
    ZOQ_ItemRecordEncode(b, &r);
    struct Field {
        uint32_t at, width;
        uint64_t value;
    } fields[] = {
        {0, 8, 0x1111111111111100},
        {8, 8, 0x2222222222222200},
        {16, 4, 2},
        {20, 8, 0x3333333333333333},
        {28, 8, 0x4444444444444444},
        {36, 4, 0x408},
        {40, 8, 0x5555555555555555},
        {48, 8, 0x6666666666666666},
        {56, 8, 0x7777777777777777},
        {77, 2, 0x8003},
        {79, 1, 0x14},
        {80, 8, 0x9999999999999999},
        {92, 8, 0x1000},
        {100, 8, 0x2000},
        {92 + 19 * 16, 8, 0x1013},
        {404, 8, 0x2013},
    };
    for (const Field &f : fields)
        EXPECT_EQ(le(b + f.at, f.width), f.value) << "offset " << f.at;

    ZOQ_ItemRecord back;
    ZOQ_ItemRecordDecode(&back, b);
    EXPECT_EQ(back.endTsc, r.endTsc);
    EXPECT_EQ(ZOQ_ItemGetU16(&back, ZOQ_ItemStatusEnumAt), 0x8003);
    // Reads across three neighbouring fields: bytes 03 80 of the enum, 14 of the status bits and
    // the first 99 of the tail, which give 0x99148003 in little-endian order.
    EXPECT_EQ(ZOQ_ItemGetU32(&back, ZOQ_ItemStatusEnumAt), 0x99148003u);
    EXPECT_EQ(back.resolutions[19].numEntries, 0x2013u);
    uint8_t again[ZOQ_ItemRecordSize];
    ZOQ_ItemRecordEncode(again, &back);
    // Covers the bytes the table above leaves out, such as 88 to 91. Neither buffer is
    // initialised, so the encoder has to write every byte of the record for this to hold.
    EXPECT_EQ(std::memcmp(b, again, sizeof b), 0);
}

TEST(Records, KindBlockStreamRefsAndFields) {
    ZOQ_ItemRecord r{};
    ZOQ_StreamRef maps{0xABC, 7};
    ZOQ_ItemPutStreamRef(&r, ZOQ_ItemMappingsAt, &maps);
    ZOQ_ItemPutU64(&r, ZOQ_ItemAsWordBAt, 0x0102030405060708); // the last bytes of the kind block
    ZOQ_ItemPutU32(&r, ZOQ_ItemDepthAt + 8, 5); // no kind uses it; the accessors allow any offset inside
    ZOQ_StreamRef back;
    // Read back only after all three writes, so a later field overlapping the stream reference
    // would be noticed.
    ZOQ_ItemGetStreamRef(&r, ZOQ_ItemMappingsAt, &back);
    EXPECT_EQ(back.root, 0xABCu);
    EXPECT_EQ(back.numEntries, 7u);
    EXPECT_EQ(ZOQ_ItemGetU64(&r, ZOQ_ItemAsWordBAt), 0x0102030405060708u);
    // The word's highest byte, 0x01, must be the block's very last byte: the field ends exactly
    // where the block does.
    EXPECT_EQ(r.kindBlock[ZOQ_ItemKindBlockSize - 1], 0x01);
}

// EXPECT_EXIT runs each access in a child process, which must exit with code 1 and print
// "Assertion" to stderr; a death by signal would not match.
TEST(RecordsDeath, KindFieldsOutsideTheKindBlock) {
    gen_setprogname("test");
    ZOQ_ItemRecord r{};
    // The kind block takes bytes 48 to 91 of the record. An 8-byte read at 40 ends just before it,
    // one at 85 runs one byte past it, and so does the 2-byte write at 91.
    EXPECT_EXIT(ZOQ_ItemGetU64(&r, 40), testing::ExitedWithCode(1), "Assertion");
    EXPECT_EXIT(ZOQ_ItemGetU64(&r, 85), testing::ExitedWithCode(1), "Assertion");
    EXPECT_EXIT(ZOQ_ItemPutU16(&r, 91, 1), testing::ExitedWithCode(1), "Assertion");
}

TEST(Records, BlockRecordPacking) {
    ZOQ_BlockRecord r{8192 * 5, 0x123456789, ZOQ_MaxOffsetInChunk, 8192};
    uint8_t b[ZOQ_BlockRecordSize];
    ZOQ_BlockRecordEncode(b, &r);
    EXPECT_EQ(le(b, 8), 8192u * 5);
    EXPECT_EQ(le(b + 8, 8), 0x123456789u);
    // Offset and length share one 32-bit word: 19 low bits of offset, 13 high bits of length minus
    // one. Storing 8192 as 8191 is what makes it fit; with both fields at their maximum the word
    // is 0xFFFFFFFF.
    EXPECT_EQ(le(b + 16, 4), 0x7FFFFu | 8191u << 19);
    ZOQ_BlockRecord back;
    ZOQ_BlockRecordDecode(&back, b);
    EXPECT_EQ(back.offsetInChunk, ZOQ_MaxOffsetInChunk);
    EXPECT_EQ(back.rawLength, 8192u);
    r.offsetInChunk = 100;
    // The shortest length is stored as 0, leaving just the offset in the word.
    r.rawLength = 1;
    ZOQ_BlockRecordEncode(b, &r);
    EXPECT_EQ(le(b + 16, 4), 100u);
}

TEST(RecordsDeath, BlockRecordFieldsThatDoNotFit) {
    gen_setprogname("test");
    uint8_t b[ZOQ_BlockRecordSize];
    // The first value past each limit: 1 << 19 needs a twentieth offset bit, and 8193 - 1 = 8192
    // needs a fourteenth length bit.
    ZOQ_BlockRecord offset{0, 0, 1u << 19, 1};
    EXPECT_EXIT(ZOQ_BlockRecordEncode(b, &offset), testing::ExitedWithCode(1), "Assertion");
    ZOQ_BlockRecord length{0, 0, 0, 8193};
    EXPECT_EXIT(ZOQ_BlockRecordEncode(b, &length), testing::ExitedWithCode(1), "Assertion");
}

TEST(Records, EnumFunctionAndMappingRecords) {
    ZOQ_EnumRecord e{0x4400, 1, 0, 1, {0x9000, 3}};
    uint8_t b[ZOQ_EnumRecordSize];
    // With the buffer prefilled, the zero expected in byte 11 proves that the encoder clears the
    // padding instead of skipping it.
    std::memset(b, 0xEE, sizeof b);
    ZOQ_EnumRecordEncode(b, &e);
    EXPECT_EQ(le(b, 8), 0x4400u);
    EXPECT_EQ(b[8], 1);
    EXPECT_EQ(b[10], 1);
    EXPECT_EQ(b[11], 0);
    EXPECT_EQ(le(b + 12, 8), 0x9000u);
    EXPECT_EQ(le(b + 20, 8), 3u);
    ZOQ_EnumRecord eb;
    ZOQ_EnumRecordDecode(&eb, b);
    EXPECT_EQ(eb.values.numEntries, 3u);

    // The flags argument 0x1F is wider than the four bits kept, so both the stored byte and the
    // accessor give 0x0F.
    ZOQ_EnumValue v{0x100, ZOQ_EnumValueStatusWord(0x10, 0x20, 0x30, 0x1F)};
    uint8_t vb[ZOQ_EnumValueSize];
    ZOQ_EnumValueEncode(vb, &v);
    EXPECT_EQ(vb[8], 0x10);
    EXPECT_EQ(vb[9], 0x20);
    EXPECT_EQ(vb[10], 0x30);
    EXPECT_EQ(vb[11], 0x0F);
    EXPECT_EQ(le(vb + 12, 4), 0u);
    EXPECT_EQ(ZOQ_EnumValueBlue(&v), 0x30);
    EXPECT_EQ(ZOQ_EnumValueFlags(&v), 0x0F);

    EXPECT_EQ(ZOQ_NoFunction.name, 1u);
    EXPECT_EQ(ZOQ_NoMapping.executable, ~0ull);
}

TEST(Records, StringIds) {
    // The hash is reduced modulo 63: 63 * 4 + 5 = 257 becomes 5. It therefore stays below 63, and
    // the signature, a 64-bit word with that one bit set, never shifts out of range.
    ZOQ_StringId id = ZOQ_MakeStringId(12345, true, 63 * 4 + 5);
    EXPECT_EQ(ZOQ_StringIdOffset(id), 12345u);
    EXPECT_TRUE(ZOQ_StringIdIsEphemeral(id));
    EXPECT_FALSE(ZOQ_StringIdIsNull(id));
    EXPECT_EQ(ZOQ_StringIdHash(id), 5u);
    EXPECT_EQ(ZOQ_SignatureOfStringId(id), 1ull << 5);
    EXPECT_TRUE(ZOQ_StringIdIsNull(ZOQ_NullStringId));
    // With offset 0 and no flag set only the hash remains, above the two lowest bits: 5381 % 63 =
    // 26, so the id is 26 << 2 = 104.
    EXPECT_EQ(ZOQ_MakeStringId(0, false, ZOQ_HashString("")), (uint64_t)(5381 % 63) << 2);
}

// Depth counts the leaf level, so zero entries and a single full leaf both give 1. One branch over
// full leaves holds 318 * 1365 = 434070 entries, and one more entry needs a third level. With one
// entry per leaf and two per branch, 16 entries reach depth 5 and 17 are already too deep.
TEST(TreeDepth, Figures) {
    struct Case {
        uint64_t n, perLeaf, perBranch;
        uint32_t depth;
    } cases[] = {
        {0, 318, 1365, 1},
        {1, 318, 1365, 1},
        {318, 318, 1365, 1},
        {319, 318, 1365, 2},
        {318 * 1365, 318, 1365, 2},
        {318 * 1365 + 1, 318, 1365, 3},
        // a branch of 5 entries: 125 leaves are three branch levels (depth 4);
        // ceil(ln 125 / ln 5) + 1 in floating point gives 5
        {125, 1, 5, 4},
        {126, 1, 5, 5},
        {25, 1, 5, 3},
        {16, 1, 2, 5},
        {17, 1, 2, ZOQ_TreeTooDeep},
        {2, 1, 1, ZOQ_TreeTooDeep},
        {1, 1, 1, 1},
        {1, 0, 2, ZOQ_TreeTooDeep},
        {~0ull, 1, 2, ZOQ_TreeTooDeep},
        {~0ull, 1ull << 40, 1ull << 40, 2},
    };
    // The last rows guard the arithmetic. A branch of one entry never reduces the number of nodes,
    // so it works only when one leaf is enough; zero entries per leaf must not lead to a division.
    // For ~0ull entries, rounding up by adding first would wrap, as would the product of two
    // factors of 1 << 40, yet 2^24 leaves under one branch give depth 2.
    for (const Case &c : cases)
        EXPECT_EQ(ZOQ_TreeDepth(c.n, c.perLeaf, c.perBranch, ZOQ_MaxTreeDepth), c.depth)
            << c.n << " " << c.perBranch;
}

TEST(TreeDepth, AgreesWithTheTreeGeometry) {
    // The validation's depth and the geometry the readers walk by must agree.
    ZOQ_Metadata m{};
    m.branchPageSize = 0;
    for (uint32_t branchEntries : {2u, 3u, 5u, 7u, 1365u}) {
        for (uint32_t perLeaf : {1u, 4u, 318u}) {
            // Records are 16 bytes, the size also passed to ZOQ_TreeGeometry, so a page holds
            // exactly perLeaf of them.
            m.rawPageSize = perLeaf * 16;
            m.branchPageSize = branchEntries * ZOQ_BranchEntrySize;
            for (uint64_t n : {0ull, 1ull, 2ull, 9ull, 100ull, 125ull, 1000ull, 20000ull, 2000000ull}) {
                uint32_t depth = ZOQ_TreeDepth(n, perLeaf, branchEntries, ZOQ_MaxTreeDepth);
                // Only depths within the limit are compared. For instance, 100 entries at one per
                // leaf and two per branch would need seven branch levels and are skipped.
                if (depth == ZOQ_TreeTooDeep) continue;
                ZOQ_StreamRef ref{4096, n};
                ZOQ_StreamDescriptor d;
                ZOQ_TreeGeometry(&m, &d, &ref, 16, false);
                EXPECT_EQ(d.depth, depth) << n << " " << perLeaf << " " << branchEntries;
            }
        }
    }
}

} // namespace
