// Header and metadata: the byte layout, publishing, header agreement, the
// revision chain and every validation message.
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "../zoq_test_builder.h"
#include "foundation/genalloc.h"
#include "foundation/geninit.h"
#include "storage/format/zoq_header.h"

namespace {

class Header : public testing::Test {
  protected:
    zoqtest::TempDir tmp;
    // The expected messages below begin with "prog: ", so the program name has to be fixed before
    // each test.
    void SetUp() override { gen_setprogname("prog"); }

    // Saves b as a file and opens it for reading.
    int save(const zoqtest::Builder &b, const std::string &name = "f.zoq") {
        // The image is written out whole before it is opened, so later changes to the builder do
        // not reach the file. The caller closes the descriptor.
        b.save(tmp.path(name));
        return zoqtest::open_read(tmp.path(name));
    }

    // A new file, its writer appending after the header page and a fresh
    // header; the test closes fd.
    struct NewFile {
        int fd;
        ZOQ_FileWriter fw;
        ZOQ_Header h;
    };
    NewFile create(const std::string &name) {
        int fd = zoqtest::open_write(tmp.path(name));
        // The writer starts behind the header page, so the first block it appends lands at offset
        // 4096.
        NewFile f{fd, {fd, 0, ZOQ_HeaderPageSize}, {}};
        ZOQ_HeaderInit(&f.h);
        return f;
    }
};

// Nearly every field gets a value of its own, and the wide ones differ in every byte, so swapped
// fields, a wrong width or a wrong byte order all show in the encoded bytes.
ZOQ_Metadata distinct_metadata() {
    ZOQ_Metadata m{};
    m.flags = 0x01020304;
    m.frequency = 0x1112131415161718;
    m.targetWordA = 0x21222324;
    m.firstTsc = 0x3132333435363738;
    m.validFromTsc = 0x4142434445464748;
    m.lastTsc = 0x5152535455565758;
    m.currentTsc = 0x6162636465666768;
    m.absoluteTsc = 0x7172737475767778;
    // Negative seconds check that the sign survives encoding and decoding.
    m.absoluteTime = {-5, 0x8182838485868788};
    m.tscOrigin = 0x9192939495969798;
    m.targetWordB = 0xA1A2A3A4;
    m.resolutionScale = 8;
    m.rawPageSize = 0x20000;
    m.branchPageSize = 0x8000;
    m.sumPageSize = 0x10000;
    m.pageAlignment = 4096;
    m.windowBucketSize = 1024;
    m.minPointsPerWindow = 2048;
    m.previousMetadataOffset = 0xB1B2B3B4B5B6B7B8;
    m.constStrings = {{0xC1, 0xC2}, 0xC3, 0xC4};
    m.ephemeralStrings = {{0xD1, 0xD2}, 0xD3, 0xD4};
    // Each kind gets its own pair of numbers, so an entry written into a neighbour's slot is
    // noticed.
    for (uint32_t k = 0; k < ZOQ_ItemKindCount; k++)
        m.items[k] = {0xE00 + k, 0xF00 + k};
    m.enums = {0x101, 0x102};
    m.genericTypes = {0x201, 0x202};
    m.percentComplete = 42.5f;
    m.tscInterpolationBits = 7;
    m.publishTime = 1234.5;
    m.fileUniquifier = 0xFEDCBA9876543210;
    return m;
}

TEST_F(Header, MetadataFieldsLieAtTheirOffsets) {
    ZOQ_Metadata m = distinct_metadata();
    uint8_t b[ZOQ_MetadataSize];
    // The fill value reveals bytes the encoder does not write. The three bytes at offset 397
    // belong to no field and must come out as 0, not 0xEE.
    std::memset(b, 0xEE, sizeof b);
    ZOQ_MetadataEncode(b, &m);
    struct Field {
        uint32_t at, width;
        uint64_t value;
    } fields[] = {
        {0, 4, 0x01020304},
        {4, 8, 0x1112131415161718},
        {12, 4, 0x21222324},
        {16, 8, 0x3132333435363738},
        {24, 8, 0x4142434445464748},
        {32, 8, 0x5152535455565758},
        {40, 8, 0x6162636465666768},
        {48, 8, 0x7172737475767778},
        {56, 8, (uint64_t)-5},
        {64, 8, 0x8182838485868788},
        {72, 8, 0x9192939495969798},
        {80, 4, 0xA1A2A3A4},
        {84, 4, 8},
        {88, 4, 0x20000},
        {92, 4, 0x8000},
        {96, 4, 0x10000},
        {100, 4, 4096},
        {104, 4, 1024},
        {108, 4, 2048},
        {112, 8, 0xB1B2B3B4B5B6B7B8},
        {120, 8, 0xC1},
        {128, 8, 0xC2},
        {136, 8, 0xC3},
        {144, 8, 0xC4},
        {152, 8, 0xD1},
        {176, 8, 0xD4},
        {184, 8, 0xE00},
        {192, 8, 0xF00},
        {184 + 160, 8, 0xE0A},
        {352, 8, 0xF0A},
        {360, 8, 0x101},
        {368, 8, 0x102},
        {376, 8, 0x201},
        {384, 8, 0x202},
        {396, 1, 7},
        {397, 3, 0},
        {408, 8, 0xFEDCBA9876543210},
    };
    // Values are put together byte by byte, lowest first, so the check does not depend on the byte
    // order of the host. Item entries are 16 bytes apart: kind 10 starts at 184 + 160 = 344 and
    // its second number is at 352, directly before the enums at 360.
    for (const Field &f : fields) {
        uint64_t v = 0;
        for (uint32_t k = 0; k < f.width; k++)
            v |= (uint64_t)b[f.at + k] << (8 * k);
        EXPECT_EQ(v, f.value) << "offset " << f.at;
    }
    // memcpy avoids reading a float through a byte pointer that may not be aligned for it. 42.5
    // and 1234.5 have exact binary forms, so plain equality is enough.
    float pct;
    std::memcpy(&pct, b + 392, 4);
    EXPECT_EQ(pct, 42.5f);
    double t;
    std::memcpy(&t, b + 400, 8);
    EXPECT_EQ(t, 1234.5);

    // Encoding the decoded copy again covers every byte, including fields the table above leaves
    // out. Comparing the encoded bytes rather than the structs keeps struct padding out of the
    // result.
    ZOQ_Metadata back;
    ZOQ_MetadataDecode(&back, b);
    uint8_t again[ZOQ_MetadataSize];
    ZOQ_MetadataEncode(again, &back);
    EXPECT_EQ(std::memcmp(b, again, sizeof b), 0);
    EXPECT_EQ(back.absoluteTime.seconds, -5);
}

TEST_F(Header, HeaderLayout) {
    ZOQ_Header h;
    ZOQ_HeaderInit(&h);
    h.metadataOffset = 0x0102030405060708;
    h.sequence = 9;
    uint8_t b[ZOQ_HeaderSize];
    ZOQ_HeaderEncode(b, &h);
    // Four bytes of magic, then the header length 0x1000 at 4, version 53 at 8, the metadata
    // offset at 12 and the sequence at 20, all lowest byte first. The 8-byte offset starts at 12
    // with no padding before it, so the header cannot simply be copied from a naturally aligned
    // struct.
    const uint8_t want[24] = {0x7F, 'Z', 'O', 'Q', 0, 0x10, 0, 0, 53, 0, 0, 0,
                              8,    7,   6,   5,   4, 3,    2, 1, 9,  0, 0, 0};
    EXPECT_EQ(std::memcmp(b, want, 24), 0);
    ZOQ_Header back;
    ZOQ_HeaderDecode(&back, b);
    EXPECT_EQ(back.metadataOffset, h.metadataOffset);
    EXPECT_EQ(back.sequence, 9u);
}

TEST_F(Header, PublishAppendsAndLinksRevisions) {
    auto [fd, fw, h] = create("pub.zoq");
    ASSERT_GE(fd, 0);
    uint8_t hb[ZOQ_HeaderSize];
    ZOQ_HeaderEncode(hb, &h);
    ZOQ_WriteAt(&fw, 0, hb, ZOQ_HeaderSize);
    ZOQ_Metadata m = zoqtest::small_metadata();
    // Publishing changes both arguments: the header receives the new block's offset and the next
    // sequence number, the metadata its link to the previous block and its publish time. A link of
    // 0 marks the oldest revision.
    ZOQ_PublishMetadata(&fw, &h, &m);
    EXPECT_EQ(h.metadataOffset, 4096u);
    EXPECT_EQ(h.sequence, 1u);
    EXPECT_EQ(m.previousMetadataOffset, 0u);
    EXPECT_GT(m.publishTime, 0.0);
    // Only the writer's idea of the size grows, which is enough to move the next block. That block
    // starts at 8192 + 5000 = 13192, so it is not rounded up to a page boundary, and it takes 4096
    // bytes, which makes the file 17288 bytes long.
    fw.fileSize += 5000; // pages written in between
    ZOQ_PublishMetadata(&fw, &h, &m);
    EXPECT_EQ(h.metadataOffset, 4096u * 2 + 5000);
    EXPECT_EQ(h.sequence, 2u);
    EXPECT_EQ(fw.fileSize, 4096u * 3 + 5000);

    ZOQ_Header read;
    uint64_t size;
    // Reads back from the file what publishing wrote, so the header on disk is checked and not
    // just the copy in memory.
    ASSERT_EQ(ZOQ_ReadHeader(fd, 1, &read, &size), 1);
    EXPECT_EQ(read.metadataOffset, h.metadataOffset);
    EXPECT_EQ(read.sequence, 2u);
    EXPECT_TRUE(ZOQ_ValidateHeader(&read, size));
    ZOQ_Metadata newest;
    ZOQ_ReadMetadata(fd, read.metadataOffset, &newest);
    EXPECT_EQ(newest.previousMetadataOffset, 4096u);
    EXPECT_EQ(newest.publishTime, m.publishTime);
    uint64_t at;
    // The search starts at the newest block, at 13192, and reaches 4096 through its previous link.
    ASSERT_TRUE(ZOQ_FindRevision(fd, &read, 4096, &at));
    EXPECT_EQ(at, 4096u);
    close(fd);
}

TEST_F(Header, ShortFiles) {
    zoqtest::Builder b;
    // One byte less than the 24 of a header. The read returns -1 and reports it, unlike the 0 of a
    // header that could not be agreed on.
    b.image.resize(23);
    int fd = save(b);
    ZOQ_Header h;
    uint64_t size;
    testing::internal::CaptureStderr();
    EXPECT_EQ(ZOQ_ReadHeader(fd, 6, &h, &size), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "prog: error: ZOQ: No header\n");
    close(fd);

    // Exactly a header that names a block beyond the end of the file.
    zoqtest::Builder c;
    c.header.metadataOffset = 4096;
    c.header.sequence = 1;
    c.write_header();
    // Cuts the image to the 24 header bytes. Reading succeeds because the header is complete; only
    // validation compares the offset 4096 with the file size and refuses it.
    c.image.resize(24);
    fd = save(c, "g.zoq");
    ASSERT_EQ(ZOQ_ReadHeader(fd, 6, &h, &size), 1);
    EXPECT_EQ(size, 24u);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(ZOQ_ValidateHeader(&h, size));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "prog: error: ZOQ: Invalid metadata offset: 4096\n");
    close(fd);
}

// A header whose sequence holds the busy value counts as being rewritten. The reader gives up
// after its attempts and returns 0 without a message, since this is a passing state and not a
// damaged file.
TEST_F(Header, BusySequenceIsNeverAgreed) {
    zoqtest::Builder b;
    b.publish(zoqtest::small_metadata());
    // The rest of the header is a valid published one, so the sequence alone decides the result.
    b.header.sequence = ZOQ_SequenceBusy;
    b.write_header();
    int fd = save(b);
    ZOQ_Header h;
    uint64_t size;
    testing::internal::CaptureStderr();
    EXPECT_EQ(ZOQ_ReadHeader(fd, ZOQ_HeaderAttemptsFirstLoad, &h, &size), 0);
    EXPECT_EQ(ZOQ_ReadHeader(fd, 1, &h, &size), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    close(fd);
}

TEST_F(Header, HeaderChecks) {
    // The lambdas capture nothing, so they convert to plain function pointers and the table needs
    // no std::function.
    struct Case {
        const char *name;
        void (*mutate)(ZOQ_Header *);
        const char *message; // NULL: passes
    } cases[] = {
        {"valid", [](ZOQ_Header *) {}, nullptr},
        {"magic", [](ZOQ_Header *h) { h->magic[3] = 'X'; }, "ZOQ: Bad magic number"},
        {"zero length", [](ZOQ_Header *h) { h->headerLength = 0; }, "ZOQ: Zero header length"},
        {"other length", [](ZOQ_Header *h) { h->headerLength = 7; }, nullptr},
        {"version 50", [](ZOQ_Header *h) { h->version = 50; }, "ZOQ: Invalid file version: 50"},
        {"version 51", [](ZOQ_Header *h) { h->version = 51; }, "ZOQ: Invalid file version: 51"},
        {"version 52", [](ZOQ_Header *h) { h->version = 52; }, nullptr},
        {"version 54", [](ZOQ_Header *h) { h->version = 54; }, "ZOQ: Invalid file version: 54"},
        {"zero offset", [](ZOQ_Header *h) { h->metadataOffset = 0; }, "ZOQ: Zero metadata offset"},
        {"offset at the end", [](ZOQ_Header *h) { h->metadataOffset += 4096 - 415; },
         "ZOQ: Invalid metadata offset: 7777"},
        {"offset near 2^64", [](ZOQ_Header *h) { h->metadataOffset = ~0ull - 100; },
         "ZOQ: Invalid metadata offset: 18446744073709551515"},
    };
    // The block is 416 bytes. In the 8192-byte file an offset of 4096 + 4096 - 415 = 7777 leaves
    // only 415, one too few. For the offset near 2^64, adding 416 would wrap round to 315 and look
    // valid, so the check has to hold without that sum. Version 52 passes beside the current 53,
    // while its neighbours 51 and 54 do not.
    for (const Case &c : cases) {
        zoqtest::Builder b;
        b.publish(zoqtest::small_metadata()); // at 4096, file 8192 bytes
        c.mutate(&b.header);
        b.write_header();
        int fd = save(b);
        ZOQ_Header h;
        uint64_t size;
        // Reading succeeds even for a damaged header: it only establishes that the header is
        // stable. Judging the fields is left to ZOQ_ValidateHeader.
        ASSERT_EQ(ZOQ_ReadHeader(fd, 1, &h, &size), 1) << c.name;
        testing::internal::CaptureStderr();
        bool ok = ZOQ_ValidateHeader(&h, size);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(ok, c.message == nullptr) << c.name;
        // The whole output is compared, so a passing case must print nothing and a failing one
        // exactly one message.
        EXPECT_EQ(err, c.message ? std::string("prog: error: ") + c.message + "\n" : "") << c.name;
        close(fd);
    }
}

TEST_F(Header, MetadataChecks) {
    // Most limits are tried on both sides, such as 256 and 512 bytes for a raw page or 60 and 61
    // interpolation bits. A size must be a power of two and also large enough: a 32-byte branch
    // page holds one entry, and a tree cannot narrow with that.
    struct Case {
        const char *name;
        void (*mutate)(ZOQ_Metadata *);
        const char *message;
    } cases[] = {
        {"valid", [](ZOQ_Metadata *) {}, nullptr},
        {"raw page 0", [](ZOQ_Metadata *m) { m->rawPageSize = 0; }, "ZOQ: Invalid page size"},
        {"raw page 12288", [](ZOQ_Metadata *m) { m->rawPageSize = 12288; }, "ZOQ: Invalid page size"},
        {"raw page 1", [](ZOQ_Metadata *m) { m->rawPageSize = 1; }, "ZOQ: Invalid page size"},
        {"raw page 256: no item record fits", [](ZOQ_Metadata *m) { m->rawPageSize = 256; },
         "ZOQ: Invalid page size"},
        {"raw page 512", [](ZOQ_Metadata *m) { m->rawPageSize = 512; }, nullptr},
        {"branch page 0", [](ZOQ_Metadata *m) { m->branchPageSize = 0; }, "ZOQ: Invalid branch page size"},
        {"branch page 3", [](ZOQ_Metadata *m) { m->branchPageSize = 3; }, "ZOQ: Invalid branch page size"},
        {"branch page 32: one entry", [](ZOQ_Metadata *m) { m->branchPageSize = 32; },
         "ZOQ: Invalid branch page size"},
        {"branch page 64", [](ZOQ_Metadata *m) { m->branchPageSize = 64; }, nullptr},
        {"summary page 0", [](ZOQ_Metadata *m) { m->sumPageSize = 0; }, "ZOQ: Invalid summary page size"},
        {"summary page 6", [](ZOQ_Metadata *m) { m->sumPageSize = 6; }, "ZOQ: Invalid summary page size"},
        {"summary page 32", [](ZOQ_Metadata *m) { m->sumPageSize = 32; }, "ZOQ: Invalid summary page size"},
        {"summary page 64", [](ZOQ_Metadata *m) { m->sumPageSize = 64; }, nullptr},
        {"alignment 2048", [](ZOQ_Metadata *m) { m->pageAlignment = 2048; }, "ZOQ: Invalid page alignment"},
        {"alignment 12288", [](ZOQ_Metadata *m) { m->pageAlignment = 12288; }, "ZOQ: Invalid page alignment"},
        {"alignment 8192", [](ZOQ_Metadata *m) { m->pageAlignment = 8192; }, nullptr},
        {"last before first", [](ZOQ_Metadata *m) { m->lastTsc = m->firstTsc - 1; },
         "ZOQ: First and last timestamps are out of order"},
        {"last equal first", [](ZOQ_Metadata *m) { m->lastTsc = m->firstTsc; }, nullptr},
        {"last 2^63 after first (wraps negative)",
         [](ZOQ_Metadata *m) {
             // The distance is 2^63, which is negative when taken as a signed number. The pair is
             // therefore refused although last is the larger unsigned value.
             m->firstTsc = 0;
             m->lastTsc = 1ull << 63;
         },
         "ZOQ: First and last timestamps are out of order"},
        {"interpolation 60", [](ZOQ_Metadata *m) { m->tscInterpolationBits = 60; }, nullptr},
        {"interpolation 61", [](ZOQ_Metadata *m) { m->tscInterpolationBits = 61; },
         "ZOQ: Invalid number of TSC interpolation bits"},
        {"frequency 0", [](ZOQ_Metadata *m) { m->frequency = 0; }, "ZOQ: target frequency cannot be zero"},
        {"order: page size before frequency",
         [](ZOQ_Metadata *m) {
             // Two fields are wrong at once and one message is expected, which fixes that
             // validation stops at the first fault and looks at page sizes before the frequency.
             m->frequency = 0;
             m->sumPageSize = 3;
         },
         "ZOQ: Invalid summary page size"},
        // 512-byte raw pages hold one item; 64-byte branches two entries: five
        // levels reach 16 leaves.
        {"item table of five levels",
         [](ZOQ_Metadata *m) {
             m->rawPageSize = 512;
             m->branchPageSize = 64;
             // One item per leaf gives 16 leaves. Halving 16, 8, 4, 2, 1 makes five levels with
             // the leaves included, which is the most allowed.
             m->items[3].numEntries = 16;
         },
         nullptr},
        {"item table of six levels",
         [](ZOQ_Metadata *m) {
             m->rawPageSize = 512;
             m->branchPageSize = 64;
             // One more item needs a 17th leaf, and halving with rounding up gives 17, 9, 5, 3, 2,
             // 1: six levels.
             m->items[3].numEntries = 17;
         },
         "ZOQ: Page tree of 17 records needs more than 5 levels"},
        {"string blocks of six levels",
         [](ZOQ_Metadata *m) {
             m->rawPageSize = 512;
             m->branchPageSize = 64;
             // A 512-byte page holds 25 string block records, so 400 of them fill 16 leaves and
             // the 401st pushes the tree to a sixth level.
             m->ephemeralStrings.blocks.numEntries = 25 * 16 + 1;
         },
         "ZOQ: Page tree of 401 records needs more than 5 levels"},
        {"huge count", [](ZOQ_Metadata *m) { m->enums.numEntries = ~0ull; },
         "ZOQ: Page tree of 18446744073709551615 records needs more than 5 levels"},
    };
    // Every case starts from new metadata, so a change made by one does not carry over. The count
    // of 2^64 - 1 also has to be refused, which a rounding-up division that overflows would miss.
    for (const Case &c : cases) {
        ZOQ_Metadata m = zoqtest::small_metadata();
        c.mutate(&m);
        testing::internal::CaptureStderr();
        bool ok = ZOQ_ValidateMetadata(&m);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(ok, c.message == nullptr) << c.name;
        EXPECT_EQ(err, c.message ? std::string("prog: error: ") + c.message + "\n" : "") << c.name;
    }
}

TEST_F(Header, RevisionChain) {
    zoqtest::Builder b;
    std::vector<uint64_t> revisions;
    for (int k = 0; k < 3; k++) {
        ZOQ_Metadata m = zoqtest::small_metadata();
        // The uniquifier tags each revision with 100, 101 or 102, so the test can tell which block
        // was really read at an offset.
        m.fileUniquifier = 100 + k;
        revisions.push_back(b.publish(m));
        b.append(1000); // pages between publishes
    }
    int fd = save(b);
    ZOQ_Header h;
    uint64_t size, at;
    ASSERT_EQ(ZOQ_ReadHeader(fd, 1, &h, &size), 1);
    ASSERT_TRUE(ZOQ_ValidateHeader(&h, size));
    // Revision 0 asks for the newest block, the one the header names.
    ASSERT_TRUE(ZOQ_FindRevision(fd, &h, 0, &at));
    EXPECT_EQ(at, revisions[2]);
    for (int k = 0; k < 3; k++) {
        // Revisions are identified by the file offset of their block. The oldest takes two steps
        // back from the newest; the newest takes none.
        ASSERT_TRUE(ZOQ_FindRevision(fd, &h, revisions[k], &at));
        EXPECT_EQ(at, revisions[k]);
        ZOQ_Metadata m;
        ZOQ_ReadMetadata(fd, at, &m);
        EXPECT_EQ(m.fileUniquifier, 100u + k);
    }
    testing::internal::CaptureStderr();
    // 5000 lies inside the space of the first block, which starts at 4096, but no block begins
    // there. The walk ends at the oldest revision without a match and the message names the number
    // asked for.
    EXPECT_FALSE(ZOQ_FindRevision(fd, &h, 5000, &at));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "prog: error: ZOQ: Stream revision 5000 does not exist\n");
    close(fd);
}

// Each previous link must point to a lower offset than the block holding it. This is what
// guarantees that a walk through the list ends, even when a file contains a loop.
TEST_F(Header, RevisionChainsThatDoNotShrinkAreRefused) {
    for (uint64_t bad : {0ull, 1ull, 2ull}) { // to itself, forward, beyond the file
        zoqtest::Builder b;
        uint64_t first = b.publish(zoqtest::small_metadata());
        uint64_t second = b.publish(zoqtest::small_metadata());
        uint64_t link = bad == 0 ? second : bad == 1 ? second + 4096 : ~0ull;
        uint8_t bytes[8];
        ZOQ_PutU64(bytes, link);
        // Overwrites the link in the newest block only, leaving the header and the older block
        // intact, so the refusal can come from nothing but the link.
        b.write(second + ZOQ_MetadataPreviousOffset, bytes, 8);
        int fd = save(b);
        ZOQ_Header h;
        uint64_t size, at;
        ASSERT_EQ(ZOQ_ReadHeader(fd, 1, &h, &size), 1);
        testing::internal::CaptureStderr();
        // Asking for the first revision forces the walk to follow the altered link.
        EXPECT_FALSE(ZOQ_FindRevision(fd, &h, first, &at));
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "prog: error: ZOQ: Invalid metadata revision list\n");
        // The newest one needs no walk.
        EXPECT_TRUE(ZOQ_FindRevision(fd, &h, 0, &at));
        close(fd);
    }
}

TEST_F(Header, ReadyMarkerPath) {
    // The result is newly allocated and belongs to the caller, who releases it with gen_free_hook.
    char *p = ZOQ_ReadyMarkerPath("/x/trace.zoq");
    EXPECT_STREQ(p, "/x/trace.zoq.ready");
    gen_free_hook(p);
}

// A child process publishes in a loop while this one reads headers: every
// agreed header names a complete block of its own revision.
TEST_F(Header, ConcurrentPublishesAreReadConsistently) {
    std::string path = tmp.path("live.zoq");
    auto [fd, fw, h] = create("live.zoq");
    ASSERT_GE(fd, 0);
    ZOQ_Metadata m = zoqtest::small_metadata();
    m.fileUniquifier = 0;
    // One publish happens before the fork, so the reader finds a valid header from its first
    // round. It carries number 0 under sequence 1, and the child's numbers continue from there.
    ZOQ_PublishMetadata(&fw, &h, &m);
    constexpr uint32_t kPublishes = 3000;
    // The child works on its own copies of the writer, header and metadata. The parent's copies
    // stay as they were at the fork, and it learns of new revisions only through the file.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        for (uint32_t k = 1; k <= kPublishes; k++) {
            m.fileUniquifier = k; // the revision's own number
            ZOQ_PublishMetadata(&fw, &h, &m);
        }
        // Leaves without running the exit handlers or flushing the output buffers inherited from
        // the parent, which would otherwise act twice.
        _exit(0);
    }
    // A descriptor of its own, so reading shares no file position with the child's writing.
    int rfd = zoqtest::open_read(path);
    uint32_t agreed = 0, last = 0;
    // The last sequence is 3001, one publish before the fork and 3000 in the child. The limit on
    // rounds ends the loop if the child stalls or dies before reaching it.
    for (int round = 0; round < 200000 && last < kPublishes + 1; round++) {
        ZOQ_Header read;
        uint64_t size;
        // With a single attempt, meeting a header in the middle of a rewrite is expected. The
        // round is skipped and does not count as a failure.
        if (ZOQ_ReadHeader(rfd, 1, &read, &size) != 1) continue;
        agreed++;
        ASSERT_TRUE(ZOQ_ValidateHeader(&read, size));
        ZOQ_Metadata got;
        ZOQ_ReadMetadata(rfd, read.metadataOffset, &got);
        // Sequence s names the block of publish s, whose number is s - 1.
        ASSERT_EQ(got.fileUniquifier + 1, read.sequence);
        // The same revision may be seen several times, but the reader must not be taken back to an
        // older one.
        ASSERT_GE(read.sequence, last);
        last = read.sequence;
    }
    int status = 0;
    // Waits up to 1000 times 10 ms, about ten seconds, for the child to end by itself.
    for (int i = 0; i < 1000 && waitpid(child, &status, WNOHANG) == 0; i++)
        usleep(10000);
    // A result of 0 means the child is still running, so it is killed and then collected. If the
    // loop above has already collected it, this call returns -1 and no signal is sent to a process
    // number that may have been reused.
    if (waitpid(child, &status, WNOHANG) == 0) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
    }
    // Without this the test would pass even if no header had ever been agreed on and none of the
    // checks in the loop had run.
    EXPECT_GT(agreed, 0u);
    close(rfd);
    close(fd);
}

} // namespace
