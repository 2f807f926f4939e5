// Loading, validation, polling and revisions: every validation message on a
// mutated file, header agreement, the revision chain, the change bits of a
// poll, the fields of signals, counts and offsets that cannot fit the file,
// address-space aliases and links, and a writer publishing in a loop while
// the reader polls.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include "foundation/genalloc.h"
#include "foundation/geninit.h"
#include "storage/common/cvtswitch.h"
#include "storage/read/zoq_meta.h"
#include "storage/read/zoq_query.h"
#include "storage/read/zoq_read.h"
#include "zoqr_fixture.h"
#include "storage/format/zoq_header.h"

namespace {

using zoqr::Loaded;
using zoqr::Trace;

// Gives each test its own temporary directory, a fixed program name and freshly initialised
// switches. The cases share no state except process globals such as cvtswitch and the allocation
// hooks, so a test that changes one of those has to leave it usable for the next.
class Read : public testing::Test {
  protected:
    zoqtest::TempDir tmp;
    void SetUp() override {
        // The expected messages below start with this name, as in "prog: error: ZOQ: Bad magic
        // number", so it has to be set before any load.
        gen_setprogname("prog");
        cvtswitch_init();
    }
    // Tests change switches in the global cvtswitch (Val3, UseSmallPageCache, UseAbsoluteTime and
    // others). Initialising again after each test keeps such a change out of whatever runs next.
    void TearDown() override { cvtswitch_init(); }
};

// A file with one item of several kinds.
void basic_items(Trace &t) {
    // Records are given newest first: times 30, 20, 10 with values 3, 2, 1. Several tests rely on
    // there being three of them, both as recordCount and as the number of entries a query returns.
    t.add(ZOQ_KindVariable, "var").raw = {zoqr::rec_var(30, 3), zoqr::rec_var(20, 2), zoqr::rec_var(10, 1)};
    t.add(ZOQ_KindStatus, "task");
    // 77 is the id that ZOQ_FindVasItem is asked for in the lookup test; 78 is used there as an id
    // that no item has.
    t.add(ZOQ_KindAddressSpace, "vas").u64(ZOQ_ItemOwnerIdAt, 77);
}

// Loads path while capturing standard error.
std::string load_failing(const std::string &path) {
    // The capture is closed before the result is checked, so the returned text holds what the load
    // printed and nothing from the test framework.
    testing::internal::CaptureStderr();
    ZOQ_File *f = ZOQ_LoadFile(path.c_str());
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(f, nullptr);
    // EXPECT_EQ does not leave the function, so a file that loaded against expectation is released
    // here. On the expected path the argument is null.
    ZOQ_FreeFile(f);
    return err;
}

// Items of different tables end up in one signal array, in table order: the Variable, then the
// Status, then the Address Space. Both access paths, by position in the array and by kind and
// index, are checked against each other.
TEST_F(Read, LoadsItemsOfEveryTableAsSignals) {
    Trace t;
    basic_items(t);
    t.publish();
    Loaded l(t.save(tmp));
    ASSERT_NE(l.file, nullptr);
    ZOQ_Signal *signals;
    ASSERT_EQ(ZOQ_GetSignals(l.file, &signals), 3u);
    EXPECT_STREQ(signals[0].name, "var");
    EXPECT_EQ(signals[0].type, ZOQ_KindVariable);
    EXPECT_EQ(signals[0].recordCount, 3u);
    EXPECT_STREQ(signals[1].name, "task");
    EXPECT_STREQ(signals[2].name, "vas");
    // Compares addresses, not contents: the lookup by kind and index gives an entry of the same
    // array that ZOQ_GetSignals hands out, not a copy.
    EXPECT_EQ(ZOQ_GetItem(l.file, ZOQ_KindStatus, 0), &signals[1]);
    // The next three lookups are an index one past the end, a negative index and a kind one past
    // the last (the kinds run from 0 to 10). Each gives null and prints nothing that the test
    // would have to capture.
    EXPECT_EQ(ZOQ_GetItem(l.file, ZOQ_KindStatus, 1), nullptr);
    EXPECT_EQ(ZOQ_GetItem(l.file, ZOQ_KindStatus, -1), nullptr);
    EXPECT_EQ(ZOQ_GetItem(l.file, 11, 0), nullptr);
    // A revision is identified by the file offset of its metadata block, which is why the offset
    // of the last published block is the expected number.
    EXPECT_EQ(ZOQ_GetStreamRevision(l.file), t.lastOffset);
    EXPECT_EQ(ZOQ_GetFileUniquifier(l.file), 0x1234u);
    EXPECT_EQ(ZOQ_FindVasItem(l.file, 77), &signals[2]);
    EXPECT_EQ(ZOQ_FindVasItem(l.file, 78), nullptr);
}

// Counts what the allocation hooks hand out and take back.
struct HookCount {
    // Number of blocks handed out and not yet given back, not bytes. The members are static
    // because the hooks are plain function pointers without a context argument.
    static inline int64_t live = 0;
    // Number of calls of the realloc hook, whether or not they succeed.
    static inline int64_t grown = 0;
    static void *calloc(uint32_t count, uint32_t size) {
        void *p = gen_calloc(count, size);
        // A failed allocation returns null and is not counted, so live stays equal to the blocks
        // that still have to be freed.
        live += p != nullptr;
        return p;
    }
    // A new block or a free passes through the other two hooks.
    static void *realloc(void *pointer, int32_t size) {
        // Leaves live alone: resizing an existing block does not change how many blocks are held.
        grown++;
        return gen_realloc(pointer, size);
    }
    static void free(void *pointer) {
        // Freeing null releases nothing, so it must not lower the count.
        live -= pointer != nullptr;
        gen_free(pointer);
    }
};

// The reader's arrays come from the allocation hooks and go back to them
// with the file, grown in place or (switch Val3) moved.
TEST_F(Read, ArraysGoThroughTheAllocationHooks) {
    Trace t;
    basic_items(t);
    t.publish();
    std::string path = t.save(tmp);
    // Val3 is 0 in the first pass, where arrays grow through the realloc hook, and 1 in the
    // second, where they move to a new block.
    for (int moved : {0, 1}) {
        cvtswitch.value[CVT_Val3] = static_cast<uint8_t>(moved);
        // Both counters restart before the hooks go in, so each pass begins at zero and a leak in
        // one pass cannot hide in the other.
        HookCount::live = HookCount::grown = 0;
        gen_calloc_hook = HookCount::calloc;
        gen_realloc_hook = HookCount::realloc;
        gen_free_hook = HookCount::free;
        ZOQ_File *file = ZOQ_LoadFile(path.c_str());
        ZOQ_Signal *signals = nullptr;
        // The null check is needed because the assertion on file comes only after the hooks have
        // been put back.
        uint32_t n = file != nullptr ? ZOQ_GetSignals(file, &signals) : 0;
        // Sampled while the file is still loaded: held has to be above zero here and the count
        // taken after ZOQ_FreeFile has to be zero. The pair shows both that the arrays use the
        // hooks and that they are returned.
        int64_t held = HookCount::live, grown = HookCount::grown;
        ZOQ_FreeFile(file);
        int64_t left = HookCount::live;
        // The default hooks go back before the first ASSERT, because a failing ASSERT returns from
        // the test at once and would leave the counting hooks in place for later tests.
        gen_calloc_hook = gen_calloc;
        gen_realloc_hook = gen_realloc;
        gen_free_hook = gen_free;
        ASSERT_NE(file, nullptr) << moved;
        EXPECT_EQ(n, 3u) << moved;
        EXPECT_GT(held, 0) << moved;
        // Growth by realloc is required only in the pass that grows in place; the moving pass
        // makes no claim about this counter.
        if (!moved) {
            EXPECT_GT(grown, 0);
        }
        EXPECT_EQ(left, 0) << moved;
    }
}

TEST_F(Read, UnreadablePathGivesNull) {
    EXPECT_EQ(ZOQ_LoadFile(tmp.path("missing").c_str()), nullptr);
}

// ---- Validation ----

struct Mutation {
    const char *name;
    uint32_t at; // offset in the header, or in the metadata block when inMetadata
    bool inMetadata;
    uint32_t width; // 1, 4 or 8
    // Narrowed to width bytes when it is written, so 'X' changes one byte while ~0ull fills eight.
    uint64_t value;
    const char *message; // the whole standard-error text
};

// Joins the Read fixture with a Mutation parameter. Each row of the table below runs through both
// tests of this class, once on a file from the writer tool and once on a file from Trace, so a row
// has to give the same message for both.
class Validation : public Read, public testing::WithParamInterface<Mutation> {};

// A small file from the writer, for the validation table.
const char *kValidationScript = "option raw_page_size 16384\n"
                                "option branch_page_size 8192\n"
                                "TGT frequency=1000000000\n"
                                "ADL id=0x10 name=\"proc\" exe=\"proc.elf\"\n"
                                "TDL id=0x20 vas=0x10 name=\"main\"\n"
                                "VDL id=0x30 group=0x10 group_type=vas name=\"level\" value_type=uint64\n"
                                "VAR time=3000 id=0x30 group=0x10 group_type=vas task=0x20 value=7\n"
                                "VAR time=2000 id=0x30 group=0x10 group_type=vas task=0x20 value=5\n";

// Writes a file with the writer tool, proves that it loads, changes one value in its bytes and
// expects the load to fail with exactly the message of the row.
TEST_P(Validation, FailsTheLoadOfAWrittenFileWithItsMessage) {
    const Mutation &m = GetParam();
    std::string path = tmp.path("written.zoq"), err;
    ASSERT_EQ(zoqr::run_zoqgen(tmp, kValidationScript, path, &err), 0) << err;
    {
        // Loading the untouched file first shows that the later failure comes from the mutation.
        // The inner scope ends this Loaded before the file is written again.
        Loaded good(path);
        ASSERT_NE(good.file, nullptr);
    }
    std::vector<uint8_t> bytes = zoqr::read_file(path);
    // The test does not choose where the writer puts the metadata block, so its offset is read
    // from the header. The position is taken before the mutation, which may overwrite this very
    // field.
    uint64_t block = ZOQ_GetU64(bytes.data() + ZOQ_HeaderMetadataOffset);
    // Header rows hold an absolute file offset; metadata rows hold an offset relative to the
    // block.
    uint64_t at = m.inMetadata ? block + m.at : m.at;
    // Widths 1, 4 and 8 are the ones handled. Another width would change nothing, the load would
    // succeed and the test would fail in load_failing.
    if (m.width == 1) bytes[at] = (uint8_t)m.value;
    if (m.width == 4) ZOQ_PutU32(bytes.data() + at, (uint32_t)m.value);
    if (m.width == 8) ZOQ_PutU64(bytes.data() + at, m.value);
    zoqr::write_file(path, bytes);
    // The whole captured text is compared, so a second message or a missing line end fails the
    // test too.
    EXPECT_EQ(load_failing(path), m.message);
}

// The same table on a file laid out by Trace, where the block offset is known from publish and the
// values are patched in the image before it is saved.
TEST_P(Validation, FailsTheLoadWithItsMessage) {
    const Mutation &m = GetParam();
    Trace t;
    // Pages large enough that the counts below fit five levels of a tree.
    t.md.rawPageSize = 16384;
    // Both sizes are set before publish, since that is when the metadata and the trees are laid
    // out. The rows that patch a page size replace these values afterwards.
    t.md.branchPageSize = 4096;
    basic_items(t);
    uint64_t block = t.publish();
    uint64_t at = m.inMetadata ? block + m.at : m.at;
    if (m.width == 1) t.patch_u8(at, (uint8_t)m.value);
    if (m.width == 4) t.patch_u32(at, (uint32_t)m.value);
    if (m.width == 8) t.patch_u64(at, m.value);
    EXPECT_EQ(load_failing(t.save(tmp)), m.message);
}

// The lambda at the end turns the first field of each row into a test name, so these names have to
// be unique and made of letters, digits or underscores. The count rows use 2^30, which is the
// 1073741824 in their messages; itemroot keeps the true count of 1 and moves only the root.
INSTANTIATE_TEST_SUITE_P(
    Checks, Validation,
    testing::Values(
        Mutation{"magic", ZOQ_HeaderMagicOffset + 1, false, 1, 'X', "prog: error: ZOQ: Bad magic number\n"},
        Mutation{"length", ZOQ_HeaderLengthOffset, false, 4, 0, "prog: error: ZOQ: Zero header length\n"},
        Mutation{"version50", ZOQ_HeaderVersionOffset, false, 4, 50, "prog: error: ZOQ: Invalid file version: 50\n"},
        Mutation{"version51", ZOQ_HeaderVersionOffset, false, 4, 51, "prog: error: ZOQ: Invalid file version: 51\n"},
        Mutation{"version54", ZOQ_HeaderVersionOffset, false, 4, 54, "prog: error: ZOQ: Invalid file version: 54\n"},
        Mutation{"nometadata", ZOQ_HeaderMetadataOffset, false, 8, 0, "prog: error: ZOQ: Zero metadata offset\n"},
        Mutation{"pagesize", ZOQ_MetadataRawPageSizeOffset, true, 4, 3000, "prog: error: ZOQ: Invalid page size\n"},
        Mutation{"branchsize", ZOQ_MetadataBranchPageSizeOffset, true, 4, 100, "prog: error: ZOQ: Invalid branch page size\n"},
        Mutation{"sumsize", ZOQ_MetadataSumPageSizeOffset, true, 4, 0, "prog: error: ZOQ: Invalid summary page size\n"},
        Mutation{"alignment", ZOQ_MetadataPageAlignmentOffset, true, 4, 2048, "prog: error: ZOQ: Invalid page alignment\n"},
        Mutation{"tscorder", ZOQ_MetadataLastTscOffset, true, 8, ~0ull,
                 "prog: error: ZOQ: First and last timestamps are out of order\n"},
        Mutation{"interpolation", ZOQ_MetadataInterpolationBitsOffset, true, 1, 61,
                 "prog: error: ZOQ: Invalid number of TSC interpolation bits\n"},
        Mutation{"frequency", ZOQ_MetadataFrequencyOffset, true, 8, 0, "prog: error: ZOQ: target frequency cannot be zero\n"},
        Mutation{"scale12", ZOQ_MetadataResolutionScaleOffset, true, 4, 12, "ZOQ_LoadFile: resolution scale must be a power of 2\n"},
        Mutation{"scale1", ZOQ_MetadataResolutionScaleOffset, true, 4, 1, "ZOQ_LoadFile: resolution scale must be a power of 2\n"},
        Mutation{"scale0", ZOQ_MetadataResolutionScaleOffset, true, 4, 0, "ZOQ_LoadFile: resolution scale must be a power of 2\n"},
        // Counts and offsets read from the file must fit it.
        Mutation{"itemcount", ZOQ_MetadataItemTablesOffset + ZOQ_StreamRefCountOffset, true, 8, 1ull << 30,
                 "prog: error: ZOQ: Page tree of 1073741824 records does not fit the file\n"},
        Mutation{"itemroot", ZOQ_MetadataItemTablesOffset, true, 8, 1ull << 50,
                 "prog: error: ZOQ: Page tree of 1 records does not fit the file\n"},
        Mutation{"enumcount", ZOQ_MetadataEnumsOffset + ZOQ_StreamRefCountOffset, true, 8, 1ull << 30,
                 "prog: error: ZOQ: Page tree of 1073741824 records does not fit the file\n"},
        Mutation{"blockcount", ZOQ_MetadataConstStringsOffset + ZOQ_StreamRefCountOffset, true, 8, 1ull << 30,
                 "prog: error: ZOQ: Page tree of 1073741824 records does not fit the file\n"}),
    [](const testing::TestParamInfo<Mutation> &info) { return std::string(info.param.name); });

// Checks the exact limit for the block's position: the block has to lie inside the file in full,
// so an offset that is too large by one byte is refused.
TEST_F(Read, MetadataOffsetBeyondTheFile) {
    Trace t;
    basic_items(t);
    uint64_t block = t.publish();
    // The block's last byte would lie one byte beyond the end of the file.
    uint64_t beyond = t.b.image.size() - ZOQ_MetadataSize + 1;
    // The header holds the metadata offset as eight bytes at offset 12; the test of written item
    // trees near the end of the file reads it from the same place.
    t.patch_u64(12, beyond);
    EXPECT_EQ(load_failing(t.save(tmp)),
              "prog: error: ZOQ: Invalid metadata offset: " + std::to_string(beyond) + "\n");
    (void)block;
}

TEST_F(Read, ShortFiles) {
    std::string path = tmp.path("short");
    // 23 bytes is one less than the 24-byte header, the longest file that still has no header.
    std::vector<uint8_t> bytes(23, 0);
    FILE *f = fopen(path.c_str(), "wb");
    fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
    EXPECT_EQ(load_failing(path), "prog: error: ZOQ: No header\n");
    // Exactly a header: its metadata block lies beyond the file.
    Trace t;
    uint64_t block = t.publish();
    // Cuts the image to its header. The header still names the block's old offset, so the message
    // shows that number rather than complaining about a missing header.
    t.b.image.resize(24);
    EXPECT_EQ(load_failing(t.save(tmp)),
              "prog: error: ZOQ: Invalid metadata offset: " + std::to_string(block) + "\n");
}

// The accepted side of limits that the table above tests from the refused side: 60 interpolation
// bits load where 61 do not, and version 52 loads where 51 does not.
TEST_F(Read, ValuesThatPassValidation) {
    struct Case {
        uint32_t at;
        bool inMetadata;
        uint32_t width;
        uint64_t value;
    } cases[] = {
        {4, false, 4, 7},     // any header length but 0
        {8, false, 4, 52},    // the older version
        {396, true, 1, 60},   // interpolation bits
        {32, true, 8, 0},     // lastTsc equal to firstTsc
        {100, true, 4, 8192}, // a larger alignment
    };
    for (const Case &c : cases) {
        // Each case starts from a new Trace so that the changed values do not add up from one case
        // to the next.
        Trace t;
        basic_items(t);
        uint64_t block = t.publish();
        uint64_t at = c.inMetadata ? block + c.at : c.at;
        if (c.width == 1) t.patch_u8(at, (uint8_t)c.value);
        if (c.width == 4) t.patch_u32(at, (uint32_t)c.value);
        if (c.width == 8) t.patch_u64(at, c.value);
        Loaded l(t.save(tmp));
        EXPECT_NE(l.file, nullptr) << c.at;
    }
}

// Gives one item a tree reference, {root offset, record count}, that cannot be right and expects
// the load to name the item as kind:index. In the depth case 33 * 32 = 1056 records of 32 bytes
// need at least 33 pages of 1024 bytes, one more than the 2^5 = 32 leaves that five levels of two
// entries reach.
TEST_F(Read, ItemTreesThatCannotFitTheFileFailTheLoad) {
    struct Case {
        const char *name;
        uint32_t kind;
        // Index of the tree within the item: 0 is the raw records, a higher index a summary, so
        // the summary case shows that those references are checked as well.
        uint32_t resolution;
        ZOQ_StreamRef ref;
    } cases[] = {
        {"count", ZOQ_KindVariable, 0, {4096, 1ull << 40}},
        {"root", ZOQ_KindVariable, 0, {1ull << 45, 1}},
        {"noroot", ZOQ_KindVariable, 0, {0, 1}},
        {"summary", ZOQ_KindStatus, 5, {4096, 1ull << 30}},
        {"depth", ZOQ_KindVariable, 0, {4096, 33 * 32}}, // more leaves than five levels of two entries reach
    };
    for (const Case &c : cases) {
        Trace t;
        zoqr::Item &it = t.add(c.kind, "x");
        it.forceRefs = true;
        // Replaces the reference of a single resolution, which must happen before publish writes
        // the item record.
        it.forced[c.resolution] = c.ref;
        // 400 blocks of 1024 bytes add 409600 bytes, so a root at 4096 lies well inside the file
        // and cannot be the reason for the failure in the count, summary and depth cases.
        for (int i = 0; i < 400; i++)
            t.b.append(1024); // room, so that only the count or root is wrong
        t.publish();
        EXPECT_EQ(load_failing(t.save(tmp)),
                  "prog: error: ZOQ: Item " + std::to_string(c.kind) + ":0 does not fit the file\n")
            << c.name;
    }
}

// Address Space and Executable items carry a reference to one more table, of mappings or of
// functions. Its count is held to the same limit and reported with the same message as the item's
// own trees.
TEST_F(Read, MappingAndFunctionTablesMustFitTheFile) {
    for (uint32_t kind : {ZOQ_KindAddressSpace, ZOQ_KindExecutable}) {
        Trace t;
        t.add(kind, "x");
        t.publish();
        // The table reference lies in the item record inside the item table's leaf.
        uint64_t record = t.md.items[kind].root;
        uint32_t at = kind == ZOQ_KindAddressSpace ? ZOQ_ItemMappingsAt : ZOQ_ItemFunctionsAt;
        // Changes only the count and leaves the root as published, so it is the number of records
        // that does not fit.
        t.patch_u64(record + at + ZOQ_StreamRefCountOffset, 1ull << 36);
        EXPECT_EQ(load_failing(t.save(tmp)),
                  "prog: error: ZOQ: Item " + std::to_string(kind) + ":0 does not fit the file\n");
    }
}

TEST_F(Read, GenericItemWithoutItsTypeFailsTheLoad) {
    Trace t;
    t.generic_type({t.field("a", ZOX_UInt, 4)});
    // The file defines one generic type, but the item names 5, which is not it. In the message 9
    // is the kind of generic items, 0 the item's index and 5 the type it asked for.
    t.add(ZOQ_KindGeneric, "g").u64(ZOQ_ItemGenericTypeAt, 5);
    t.publish();
    EXPECT_EQ(load_failing(t.save(tmp)), "prog: error: ZOQ: Item 9:0 names an invalid generic type 5\n");
}

// An item whose owner id differs from its address space id acts as an alias from the first id to
// the second. Following such aliases has to end even when they lead back to their start, and a
// file with such a ring is refused as a whole.
TEST_F(Read, AliasCycleFailsTheLoad) {
    Trace t;
    t.add(ZOQ_KindAddressSpace, "vas").u64(ZOQ_ItemOwnerIdAt, 1);
    // 5 -> 6 -> 7 -> 5, none of them an address space.
    t.add(ZOQ_KindEvent, "a").u64(ZOQ_ItemOwnerIdAt, 5).u64(ZOQ_ItemVasIdAt, 6);
    t.add(ZOQ_KindEvent, "b").u64(ZOQ_ItemOwnerIdAt, 6).u64(ZOQ_ItemVasIdAt, 7);
    t.add(ZOQ_KindEvent, "c").u64(ZOQ_ItemOwnerIdAt, 7).u64(ZOQ_ItemVasIdAt, 5);
    // This item's address space id leads into the ring at 5, the id that the message names. The
    // real address space with id 1 is not part of the ring and does not save the load.
    t.add(ZOQ_KindStatus, "task").u64(ZOQ_ItemVasIdAt, 5);
    t.publish();
    EXPECT_EQ(load_failing(t.save(tmp)), "prog: error: ZOQ: Address space aliases form a cycle at id 5\n");
}

// The task asks for id 5, which leads to 6 and then to 1, the owner id of the real address space.
// The result is that item's signal, however many steps lie between.
TEST_F(Read, AliasesLeadToTheirAddressSpace) {
    Trace t;
    t.add(ZOQ_KindAddressSpace, "vas").u64(ZOQ_ItemOwnerIdAt, 1);
    t.add(ZOQ_KindEvent, "a").u64(ZOQ_ItemOwnerIdAt, 5).u64(ZOQ_ItemVasIdAt, 6);
    t.add(ZOQ_KindEvent, "b").u64(ZOQ_ItemOwnerIdAt, 6).u64(ZOQ_ItemVasIdAt, 1);
    t.add(ZOQ_KindEvent, "self").u64(ZOQ_ItemOwnerIdAt, 9).u64(ZOQ_ItemVasIdAt, 9); // equal ids: no alias
    t.add(ZOQ_KindStatus, "task").u64(ZOQ_ItemVasIdAt, 5);
    // Nothing leads on from id 9, because the item with that owner id names itself, and no address
    // space has the id either. The signal therefore gets no address space, and the load still
    // succeeds.
    t.add(ZOQ_KindVariable, "lost").u64(ZOQ_ItemVasIdAt, 9);
    t.publish();
    Loaded l(t.save(tmp));
    ASSERT_NE(l.file, nullptr);
    // The pointer that the other results are compared with: every alias of this address space has
    // to lead to this one signal.
    ZOQ_Signal *vas = l.item(ZOQ_KindAddressSpace, 0);
    EXPECT_EQ(l.item(ZOQ_KindStatus, 0)->addressSpace, vas);
    EXPECT_EQ(l.item(ZOQ_KindEvent, 0)->addressSpace, vas); // its own +56 (6) is an alias of 1
    EXPECT_EQ(l.item(ZOQ_KindEvent, 2)->addressSpace, nullptr);
    EXPECT_EQ(ZOQ_FindVasItem(l.file, 6), vas);
    EXPECT_EQ(ZOQ_FindVasItem(l.file, 5), vas);
    EXPECT_EQ(ZOQ_FindVasItem(l.file, 5), vas); // through the alias cache
    EXPECT_EQ(l.item(ZOQ_KindVariable, 0)->addressSpace, nullptr);
}

// ---- Later polls ----

TEST_F(Read, FailedLaterPollKeepsTheRevisionInUse) {
    Trace t;
    basic_items(t);
    uint64_t first = t.publish();
    std::string path = t.save(tmp);
    Loaded l(path);
    ASSERT_NE(l.file, nullptr);
    // Kept to show by address that the array was neither replaced nor moved by the failed poll.
    ZOQ_Signal *before = l.file->signals;
    t.add(ZOQ_KindVariable, "more");
    uint64_t second = t.publish();
    t.patch_u32(second + 88, 3000); // an invalid page size in the new revision
    // Saves the longer image at the same path. The first revision's bytes are still in it at their
    // old offsets, which lets the reader go on using them.
    t.save(tmp);
    testing::internal::CaptureStderr();
    uint32_t bits = ZOQ_PollFile(l.file);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "prog: error: ZOQ: Invalid page size\n");
    // Only the error bit is tested here; what matters more is that the revision number, page size
    // and signals checked below are still the first revision's.
    EXPECT_TRUE(bits & ZOQ_PollError);
    EXPECT_EQ(ZOQ_GetStreamRevision(l.file), first);
    EXPECT_EQ(l.file->metadata.rawPageSize, 1024u);
    EXPECT_EQ(l.file->signals, before);
    EXPECT_EQ(l.file->signalCount, 3u);
    EXPECT_STREQ(l.item(ZOQ_KindVariable, 0)->name, "var");
    uint32_t resolution = 0;
    ZOQ_Value v[4];
    // Queries records after the failure. The buffer has room for four, so a record too many would
    // show up as well as one too few.
    EXPECT_EQ(ZOQ_GetEntries(l.item(ZOQ_KindVariable, 0), 0, 1000, &resolution, v, 4), 3u);
}

// Both values are refused in a later revision because of what the reader already holds or can
// hold, and not because the file is too short. After each refusal the strings, counts and revision
// must still be those of the first publish.
TEST_F(Read, LaterRevisionsThatTheReaderCannotHoldKeepTheRevisionInUse) {
    struct Case {
        const char *name;
        uint32_t at, width;
        uint64_t value;
        const char *message;
    } cases[] = {
        {"larger pages", ZOQ_MetadataSumPageSizeOffset, 4, 65536,
         "prog: error: ZOQ: Page size larger than in the first revision: 65536\n"},
        {"const text", ZOQ_MetadataConstStringsOffset + ZOQ_CompressedRawBytesOffset, 8, 1ull << 31, "prog: error: ZOQ: Invalid const string size: 2147483648\n"},
    };
    for (const Case &c : cases) {
        Trace t;
        basic_items(t);
        uint64_t first = t.publish();
        std::string path = t.save(tmp);
        Loaded l(path);
        ASSERT_NE(l.file, nullptr);
        // Taken before "more" is added, so it is the text size of the first revision, which the
        // metadata must still show after the failed poll.
        uint64_t constBytes = t.cstr.size;
        t.add(ZOQ_KindVariable, "more");
        uint64_t second = t.publish();
        if (c.width == 4) t.patch_u32(second + c.at, (uint32_t)c.value);
        if (c.width == 8) t.patch_u64(second + c.at, c.value);
        t.save(tmp);
        testing::internal::CaptureStderr();
        EXPECT_TRUE(ZOQ_PollFile(l.file) & ZOQ_PollError) << c.name;
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message) << c.name;
        EXPECT_EQ(ZOQ_GetStreamRevision(l.file), first) << c.name;
        EXPECT_EQ(l.file->signalCount, 3u) << c.name;
        // Looks the name up by its id instead of using the cached pointer, which shows that the
        // const text itself is still readable.
        EXPECT_STREQ(ZOQ_GetString(l.file, l.item(ZOQ_KindVariable, 0)->nameId), "var") << c.name;
        EXPECT_EQ(l.file->metadata.constStrings.numRawBytes, constBytes) << c.name;
    }
}

// ---- A file written anew at its path ----

// A trace of one Variable item name with records values 1..records (the
// newest first), one Status item and one Address Space, under uniquifier.
void named_trace(Trace &t, const std::string &name, uint32_t records, uint64_t uniquifier) {
    zoqr::Item &v = t.add(ZOQ_KindVariable, name);
    // For 3 records this gives times 999, 998, 997 with values 3, 2, 1. Times stay below 1000, the
    // end of the query in what_reads, and records has to stay within the 300 entries that its
    // buffer holds.
    for (uint32_t i = 0; i < records; i++)
        v.raw.push_back(zoqr::rec_var(999 - i, records - i));
    // The other names are derived from name, so two traces with names of equal length, such as
    // "alpha" and "omega", have texts of equal length and the same layout.
    t.add(ZOQ_KindStatus, name + "-task");
    t.add(ZOQ_KindAddressSpace, name + "-vas").u64(ZOQ_ItemOwnerIdAt, 77);
    t.md.fileUniquifier = uniquifier;
}

// Publishes named_trace's revision in t and saves it at tmp's "trace.zoq";
// returns the path and sets *block (when not NULL) to the block's offset.
std::string save_named(Trace &t, const zoqtest::TempDir &tmp, const std::string &name, uint32_t records,
                       uint64_t uniquifier, uint64_t *block = nullptr, const std::string &file = "trace.zoq") {
    named_trace(t, name, records, uniquifier);
    uint64_t offset = t.publish();
    if (block != nullptr) *block = offset;
    // With the default file name, a second call on the same directory writes over the first file;
    // passing another name leaves the first one alone.
    return t.save(tmp, file);
}

// The names of a file's signals and the values of its Variable, as read.
std::vector<std::string> what_reads(ZOQ_File *f) {
    // Puts names and records into one list of strings so that two files can be compared with a
    // single EXPECT_EQ. The first entry is the name of the Variable, which callers check with [0].
    std::vector<std::string> out;
    for (uint32_t i = 0; i < f->signalCount; i++)
        out.push_back(f->signals[i].name != nullptr ? f->signals[i].name : "(null)");
    ZOQ_Signal *v = ZOQ_GetItem(f, ZOQ_KindVariable, 0);
    // Without a Variable the names alone are returned.
    if (v == nullptr) return out;
    // Larger than the 200 records of the biggest case, so the result is not cut off.
    ZOQ_Value values[300];
    uint32_t resolution = 0;
    uint32_t n = ZOQ_GetEntries(v, 0, 1000, &resolution, values, 300);
    for (uint32_t i = 0; i < n; i++)
        out.push_back(std::to_string(values[i].startTsc) + "=" + std::to_string(values[i].value));
    return out;
}

// The path of a loaded, read file names a file with other names of the same
// lengths: written anew in place (the same inode) with another uniquifier
// (as long as before, or with larger pages than the first revision had),
// with the same uniquifier but ending before the block of the revision
// read, or with the same uniquifier and other bytes in that block (a later
// publish time; as long as before, or longer); or renamed over the path,
// with the same uniquifier or another, a block of the same bytes and the old
// file left as it was. The poll keeps nothing of the old file and reads what
// a load of the new bytes reads: names, records, uniquifier, page sizes.
TEST_F(Read, PollOfAFileWrittenAnewReadsWhatALoadReads) {
    // InPlace writes over the existing file and keeps its inode; RenamedOver puts a different
    // inode at the path while the reader's descriptor still refers to the old file.
    enum class Put { InPlace, RenamedOver };
    // Shorter has a special meaning here: the new file ends before the end of the metadata block
    // that was read, not merely before the old file's end.
    enum class Size { Shorter, Same, Longer };
    struct Case {
        const char *name;
        uint32_t oldRecords, newRecords;
        uint64_t uniquifier;
        uint32_t rawPageSize;
        double publishTime; // the new file's; the old one's is 1.0
        Put put;
        Size size;
    } cases[] = {
        {"another uniquifier", 3, 3, 0xb, 1024, 1.0, Put::InPlace, Size::Same},
        {"larger pages", 3, 3, 0xb, 2048, 1.0, Put::InPlace, Size::Longer},
        {"shorter", 200, 3, 0xa, 1024, 1.0, Put::InPlace, Size::Shorter},
        {"same uniquifier, as long", 3, 3, 0xa, 1024, 2.0, Put::InPlace, Size::Same},
        {"same uniquifier, longer", 3, 200, 0xa, 1024, 2.0, Put::InPlace, Size::Longer},
        {"renamed over, same uniquifier", 3, 3, 0xa, 1024, 1.0, Put::RenamedOver, Size::Same},
        {"renamed over, another uniquifier", 3, 3, 0xb, 1024, 1.0, Put::RenamedOver, Size::Same},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Trace a;
        a.md.publishTime = 1.0;
        uint64_t block = 0;
        std::string path = save_named(a, tmp, "alpha", c.oldRecords, 0xa, &block);
        Loaded l(path);
        ASSERT_NE(l.file, nullptr);
        // Reading names and records before the poll fills the reader's caches with the old file,
        // so anything kept by mistake would show in the comparison below.
        ASSERT_EQ(what_reads(l.file)[0], "alpha");

        Trace b;
        b.md.rawPageSize = c.rawPageSize;
        b.md.publishTime = c.publishTime;
        if (c.put == Put::InPlace) {
            save_named(b, tmp, "omega", c.newRecords, c.uniquifier);
        } else {
            // Written under another name first and then renamed, so the old file's bytes are never
            // touched.
            std::string next = save_named(b, tmp, "omega", c.newRecords, c.uniquifier, nullptr, "next.zoq");
            ASSERT_EQ(std::rename(next.c_str(), path.c_str()), 0);
        }
        const size_t oldSize = a.b.image.size(), newSize = b.b.image.size();
        // These three lines check the case table itself: each condition has to hold exactly when
        // the case claims it, so a change in the layout cannot quietly turn one case into another.
        EXPECT_EQ(c.size == Size::Shorter, newSize < block + ZOQ_MetadataSize);
        EXPECT_EQ(c.size == Size::Same, newSize == oldSize);
        EXPECT_EQ(c.size == Size::Longer, newSize > oldSize);
        // The size test comes first because the comparison reads a full block at the old offset,
        // which a shorter image does not have. Only the renamed file with uniquifier 0xa and the
        // same publish time may match byte for byte.
        const bool sameBlock = newSize >= block + ZOQ_MetadataSize &&
                               std::memcmp(&a.b.image[block], &b.b.image[block], ZOQ_MetadataSize) == 0;
        EXPECT_EQ(sameBlock, c.put == Put::RenamedOver && c.uniquifier == 0xa)
            << "only the inode tells a file renamed over the path from the old one";
        testing::internal::CaptureStderr();
        uint32_t bits = ZOQ_PollFile(l.file);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        // Larger pages are an error when they come in a later revision of the same file, but not
        // here: the file counts as a new one, so its page sizes replace the old ones.
        EXPECT_FALSE(bits & ZOQ_PollError);
        EXPECT_TRUE(bits & ZOQ_PollItemsReloaded);

        Loaded fresh(path);
        ASSERT_NE(fresh.file, nullptr);
        // A separate load of the same path is the reference, so the test needs no list of expected
        // records for each case.
        EXPECT_EQ(what_reads(l.file), what_reads(fresh.file));
        EXPECT_EQ(what_reads(l.file)[0], "omega");
        EXPECT_EQ(ZOQ_GetFileUniquifier(l.file), c.uniquifier);
        EXPECT_EQ(ZOQ_GetStreamRevision(l.file), ZOQ_GetStreamRevision(fresh.file));
        EXPECT_EQ(l.file->largestPageSize, fresh.file->largestPageSize);
        EXPECT_EQ(ZOQ_PollFile(l.file), 0x30u) << "later polls read the new file as before";
    }
}

// A file written anew, ending before the block of the revision read, that
// the reader refuses (its magic number): the poll fails with the load's
// message and keeps nothing of the old file; later polls fail too.
TEST_F(Read, PollOfAFileWrittenAnewThatFailsKeepsNothing) {
    Trace a;
    // 200 records against the 3 of the new file put the block that was read beyond the new file's
    // end, which marks the file as written anew.
    Loaded l(save_named(a, tmp, "alpha", 200, 0xa));
    ASSERT_NE(l.file, nullptr);
    ASSERT_EQ(l.file->signalCount, 3u);
    Trace b;
    named_trace(b, "omega", 3, 0xa);
    b.publish();
    // Flipping all eight bits is sure to change the byte, whatever its value is.
    b.b.image[0] ^= 0xFF; // the magic number
    b.save(tmp);
    testing::internal::CaptureStderr();
    // Compared for equality: no reload or change bit may come along with the error, since there is
    // nothing left to use.
    EXPECT_EQ(ZOQ_PollFile(l.file), (uint32_t)ZOQ_PollError);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "prog: error: ZOQ: Bad magic number\n");
    // Passing null for the array asks for the count alone. Together with the three checks below it
    // shows the file in an empty state that can still be queried.
    EXPECT_EQ(ZOQ_GetSignals(l.file, nullptr), 0u);
    EXPECT_EQ(ZOQ_GetStreamRevision(l.file), 0u);
    EXPECT_EQ(ZOQ_GetItem(l.file, ZOQ_KindVariable, 0), nullptr);
    EXPECT_EQ(ZOQ_PeekRevision(l.file), 0u);
    // The file object survives the failure and can be polled again, with the same result as long
    // as the path holds the same bytes.
    EXPECT_EQ(ZOQ_PollFile(l.file), (uint32_t)ZOQ_PollError);
}

// A file that is only appended to (a revision, then more items and another)
// keeps its descriptor, page cache and const text mirror across the poll,
// and reads the texts of both revisions. So does a file whose block in use
// was marked reopenable while streaming in place, and one whose path was
// removed: a poll that read it anew would say that the const text grew.
TEST_F(Read, PollOfAnAppendedFileKeepsItsCaches) {
    Trace t;
    std::string path = save_named(t, tmp, "alpha", 3, 0xa);
    Loaded l(path);
    ASSERT_NE(l.file, nullptr);
    ASSERT_EQ(what_reads(l.file)[0], "alpha");
    // The descriptor, the page cache and the text mirror are remembered by value or address;
    // finding them unchanged after the poll shows that the file was not opened and read from
    // scratch.
    int fd = l.file->fd;
    ZOQ_PageCache *cache = l.file->pageCache;
    const char *mirror = l.file->strings.constText;
    t.add(ZOQ_KindVariable, "beta");
    t.publish();
    t.save(tmp);
    // 0x34 is the 0x30 of any poll that reloads the items plus 0x04 for the added item. The bit
    // 0x08, growth of the const text, is absent although "beta" is a new name.
    EXPECT_EQ(ZOQ_PollFile(l.file), 0x34u);
    EXPECT_EQ(l.file->fd, fd);
    EXPECT_EQ(l.file->pageCache, cache);
    EXPECT_EQ(l.file->strings.constText, mirror);
    EXPECT_STREQ(ZOQ_GetItem(l.file, ZOQ_KindVariable, 0)->name, "alpha");
    EXPECT_STREQ(ZOQ_GetItem(l.file, ZOQ_KindVariable, 1)->name, "beta");
    Loaded fresh(path);
    EXPECT_EQ(what_reads(l.file), what_reads(fresh.file));

    // This changes the flags inside the block in the file, so the block no longer equals the bytes
    // that were read earlier. The poll must not take that difference for another file.
    ZOQ_AllowReopenWhileStreaming(l.file);
    EXPECT_EQ(ZOQ_PollFile(l.file), 0x30u);
    EXPECT_EQ(l.file->metadata.flags & ZOQ_MetadataReopenWhileStreaming, ZOQ_MetadataReopenWhileStreaming);
    // Removing the path leaves the open descriptor valid, so the reader goes on with the file it
    // has and reports an ordinary poll.
    ASSERT_EQ(unlink(path.c_str()), 0);
    EXPECT_EQ(ZOQ_PollFile(l.file), 0x30u);
    EXPECT_EQ(l.file->strings.constText, mirror);
    EXPECT_EQ(what_reads(l.file), what_reads(fresh.file));
}

TEST_F(Read, SmallPageCache) {
    Trace t;
    basic_items(t);
    t.publish();
    std::string path = t.save(tmp);
    {
        Loaded l(path);
        EXPECT_EQ(l.file->pageCache->maxPages, 128u);
        // The page buffers hold a whole string chunk even with small pages.
        EXPECT_EQ(l.file->pageCache->pageBufferSize, 10240u);
        EXPECT_EQ(l.file->largestPageSize, 1024u);
    }
    // Set between the two loads, because the number of pages is decided when a file is loaded: 128
    // without the switch, 16 with it.
    cvtswitch_set("UseSmallPageCache", 1);
    Loaded l(path);
    EXPECT_EQ(l.file->pageCache->maxPages, 16u);
}

TEST_F(Read, ChangeBitsOfPolls) {
    Trace t;
    basic_items(t);
    // firstTsc moves together with validFromTsc in this test, so the two never contradict each
    // other in a published block.
    t.md.validFromTsc = 5;
    t.md.firstTsc = 5;
    t.publish();
    std::string path = t.save(tmp);
    ZOQ_File *f = ZOQ_LoadFile(path.c_str());
    ASSERT_NE(f, nullptr);
    // Nothing new: the items are still reloaded.
    EXPECT_EQ(ZOQ_PollFile(f), 0x30u);
    EXPECT_EQ(ZOQ_PollFile(f), 0x30u);
    t.md.validFromTsc = 3;
    t.md.firstTsc = 3;
    t.publish();
    t.save(tmp);
    // 0x32 is 0x30 plus 0x02, since the start of the valid range moved from 5 to 3 while the items
    // stayed the same.
    EXPECT_EQ(ZOQ_PollFile(f), 0x32u);
    t.add(ZOQ_KindVariable, "more");
    t.publish();
    t.save(tmp);
    // 0x34 is 0x30 plus 0x04 for the fourth item; validFromTsc is unchanged this time, so 0x02 is
    // not set.
    EXPECT_EQ(ZOQ_PollFile(f), 0x34u);
    EXPECT_EQ(f->signalCount, 4u);
    ZOQ_FreeFile(f);

    // The first poll of a load grows the const text buffer.
    ZOQ_File *g = (ZOQ_File *)gen_calloc_hook(1, sizeof(ZOQ_File));
    g->path = nullptr;
    g->fd = zoqtest::open_read(path);
    ZOQ_StringStreamsInit(&g->strings);
    EXPECT_EQ(ZOQ_PollFile(g), 0x3Eu); // 0x08 const text, 0x04 items, 0x02 validFrom from 0
    ZOQ_FreeFile(g);
}

// The header's sequence word can say that a publish is under way. A load waits and tries again,
// then gives up without a message, while a poll of a loaded file simply keeps what it has.
TEST_F(Read, BusySequenceWord) {
    Trace t;
    basic_items(t);
    t.publish();
    // Offset 20 is the last word of the 24-byte header; this value makes the reader treat the
    // header as being written.
    t.patch_u32(20, 0xFFFFFFFF);
    std::string path = t.save(tmp);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(load_failing(path), ""); // no message
    // Six attempts with five sleeps of 5 ms between them.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(25));

    // A later poll of a loaded file reports no change.
    Trace u;
    basic_items(u);
    uint64_t block = u.publish();
    std::string other = u.save(tmp, "other.zoq");
    Loaded l(other);
    ASSERT_NE(l.file, nullptr);
    u.add(ZOQ_KindVariable, "more");
    u.publish();
    u.patch_u32(20, 0xFFFFFFFF);
    u.save(tmp, "other.zoq");
    testing::internal::CaptureStderr();
    // Neither the error bit nor a reload bit: with a revision already loaded, a busy header is no
    // reason to report anything.
    EXPECT_EQ(ZOQ_PollFile(l.file), 0u);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(ZOQ_GetStreamRevision(l.file), block);
    // Peeking also answers with the revision in use while the header is busy, although a newer one
    // has been laid out in the file.
    EXPECT_EQ(ZOQ_PeekRevision(l.file), block);
}

TEST_F(Read, PeekRevisionSeesANewerPublish) {
    Trace t;
    basic_items(t);
    t.publish();
    std::string path = t.save(tmp);
    Loaded l(path);
    ASSERT_NE(l.file, nullptr);
    // The comma operator guarantees that the item is added before the publish, whose return value
    // becomes second.
    uint64_t second = (t.add(ZOQ_KindVariable, "x"), t.publish());
    t.save(tmp);
    // Peeking reports the newest block without switching to it, so the two numbers differ until
    // the next poll.
    EXPECT_EQ(ZOQ_PeekRevision(l.file), second);
    EXPECT_NE(ZOQ_GetStreamRevision(l.file), second);
}

// Compare the busy poll above, which returns 0: as long as no item has been loaded there is
// nothing to fall back on, so the same busy header gives an error.
TEST_F(Read, FileWithoutItemsRetriesEveryPoll) {
    Trace t;
    t.publish();
    std::string path = t.save(tmp);
    Loaded l(path);
    ASSERT_NE(l.file, nullptr);
    EXPECT_EQ(l.file->signalCount, 0u);
    t.patch_u32(20, 0xFFFFFFFF);
    t.save(tmp);
    // No item loaded yet: the poll makes six attempts and then fails.
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(ZOQ_PollFile(l.file), (uint32_t)ZOQ_PollError);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(25));
}

// ---- Revisions ----

TEST_F(Read, RevisionChain) {
    Trace t;
    t.add(ZOQ_KindVariable, "v0");
    uint64_t r1 = t.publish();
    t.add(ZOQ_KindVariable, "v1");
    uint64_t r2 = t.publish();
    t.add(ZOQ_KindVariable, "v2");
    uint64_t r3 = t.publish();
    Loaded l(t.save(tmp));
    ASSERT_NE(l.file, nullptr);
    EXPECT_EQ(ZOQ_GetStreamRevision(l.file), r3);
    EXPECT_EQ(l.file->signalCount, 3u);

    // Setting a revision only records the wish; the poll that follows finds the block and loads
    // its items.
    ZOQ_SetStreamRevision(l.file, r1);
    EXPECT_TRUE(ZOQ_PollFile(l.file) & ZOQ_PollItemsReloaded);
    EXPECT_EQ(ZOQ_GetStreamRevision(l.file), r1);
    EXPECT_EQ(l.file->signalCount, 1u);
    // The revision in use: no change, nothing loaded.
    EXPECT_EQ(ZOQ_PollFile(l.file), 0u);

    ZOQ_SetStreamRevision(l.file, r2);
    ZOQ_PollFile(l.file);
    EXPECT_EQ(l.file->signalCount, 2u);
    EXPECT_STREQ(l.item(ZOQ_KindVariable, 1)->name, "v1");

    // Not in the chain: an error, the items of r2 stay.
    ZOQ_SetStreamRevision(l.file, r2 + 8);
    testing::internal::CaptureStderr();
    EXPECT_EQ(ZOQ_PollFile(l.file), (uint32_t)ZOQ_PollError);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "prog: error: ZOQ: Stream revision " + std::to_string(r2 + 8) + " does not exist\n");
    EXPECT_EQ(ZOQ_GetStreamRevision(l.file), r2);
    EXPECT_EQ(l.file->signalCount, 2u);

    // Zero lifts the choice, and the next poll goes to the newest revision again.
    ZOQ_SetStreamRevision(l.file, 0);
    ZOQ_PollFile(l.file);
    EXPECT_EQ(ZOQ_GetStreamRevision(l.file), r3);
}

// Links have to lead to a smaller offset each time, which is what makes the walk end. A link to
// the block itself or to a later one is refused rather than followed.
TEST_F(Read, RevisionListLoops) {
    for (int forward = 0; forward < 2; forward++) {
        Trace t;
        t.add(ZOQ_KindVariable, "v0");
        uint64_t r1 = t.publish();
        t.add(ZOQ_KindVariable, "v1");
        uint64_t r2 = t.publish();
        // r2's link points at itself, or forward beyond it.
        t.patch_u64(r2 + ZOQ_MetadataPreviousOffset, forward ? r2 + 4096 : r2);
        Loaded l(t.save(tmp));
        // The load succeeds despite the broken link, because the newest block is found from the
        // header; the link matters once an older revision is asked for.
        ASSERT_NE(l.file, nullptr);
        ZOQ_SetStreamRevision(l.file, r1);
        testing::internal::CaptureStderr();
        EXPECT_EQ(ZOQ_PollFile(l.file), (uint32_t)ZOQ_PollError);
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "prog: error: ZOQ: Invalid metadata revision list\n");
        EXPECT_EQ(ZOQ_GetStreamRevision(l.file), r2);
    }
}

TEST_F(Read, EstimateRemainingTime) {
    Trace t;
    t.add(ZOQ_KindVariable, "v");
    // Percentages for publish times 1 to 4 s, so progress is an even 10 % per second.
    float pct[] = {10, 20, 30, 40};
    for (int i = 0; i < 4; i++) {
        t.md.percentComplete = pct[i];
        t.md.publishTime = i + 1;
        t.publish();
    }
    std::string path = t.save(tmp);
    Loaded l(path);
    ASSERT_NE(l.file, nullptr);
    // Rates of 10 % per second from the two revisions that have a predecessor.
    EXPECT_DOUBLE_EQ(ZOQ_EstimateRemainingTime(l.file), 6.0);
    // The loaded metadata is changed directly, without a poll, to reach the two special results: 0
    // when nothing remains and -1 when no estimate is possible.
    l.file->metadata.percentComplete = 100;
    EXPECT_DOUBLE_EQ(ZOQ_EstimateRemainingTime(l.file), 0.0);
    l.file->metadata.percentComplete = 0;
    EXPECT_DOUBLE_EQ(ZOQ_EstimateRemainingTime(l.file), -1.0);

    Trace two;
    two.add(ZOQ_KindVariable, "v");
    for (int i = 0; i < 2; i++) {
        two.md.percentComplete = pct[i];
        two.md.publishTime = i + 1;
        two.publish();
    }
    Loaded m(two.save(tmp, "two.zoq"));
    EXPECT_DOUBLE_EQ(ZOQ_EstimateRemainingTime(m.file), -1.0); // only the first publish before it
}

TEST_F(Read, AllowReopenWhileStreamingMarksTheBlock) {
    Trace t;
    t.md.flags = ZOQ_MetadataStreaming;
    basic_items(t);
    uint64_t block = t.publish();
    std::string path = t.save(tmp);
    Loaded l(path);
    ASSERT_NE(l.file, nullptr);
    EXPECT_EQ(l.item(ZOQ_KindVariable, 0)->streamingMark, 0);
    // Writes to the file itself, not just to memory, so that other readers see the mark; the pread
    // below checks this through a separate descriptor.
    ZOQ_AllowReopenWhileStreaming(l.file);
    int fd = zoqtest::open_read(path);
    uint8_t word[4];
    ASSERT_EQ(pread(fd, word, 4, (off_t)block), 4);
    close(fd);
    // The flags are the first word of the block. The streaming flag must survive next to the new
    // one.
    EXPECT_EQ(ZOQ_GetU32(word), ZOQ_MetadataStreaming | ZOQ_MetadataReopenWhileStreaming);
    // The signals take their mark from the metadata when they are loaded, so it changes from 0 to
    // 2 only with this poll.
    ZOQ_PollFile(l.file);
    EXPECT_EQ(l.item(ZOQ_KindVariable, 0)->streamingMark, 2);
}

TEST_F(Read, LoadLog) {
    // log.qmt is opened relative to the working directory, so the test moves into its temporary
    // directory and goes back at the end, since that directory belongs to the whole process.
    char previous[4096];
    ASSERT_NE(getcwd(previous, sizeof previous), nullptr);
    ASSERT_EQ(chdir(tmp.dir.c_str()), 0);
    cvtswitch_set("GenerateQMT", 1);
    Trace t;
    basic_items(t);
    t.publish();
    std::string path = t.save(tmp);
    ZOQ_File *f = ZOQ_LoadFile(path.c_str());
    ASSERT_NE(f, nullptr);
    ZOQ_GetSignals(f, nullptr);
    ZOQ_FreeFile(f);
    FILE *log = fopen("log.qmt", "r");
    ASSERT_NE(log, nullptr);
    char text[1024] = {};
    fread(text, 1, sizeof text - 1, log);
    fclose(log);
    // The test itself never polls: the POLL line comes from the load, which does its first poll
    // internally.
    EXPECT_EQ(std::string(text), "LOAD    " + path + "\nPOLL    \nSIGNALS \nFREE    \n");
    ASSERT_EQ(chdir(previous), 0);
}

// ---- Signals ----

TEST_F(Read, SignalTimesAndFlags) {
    // The valid range is 100 to 900. Each item below differs in its times or flags, and the number
    // in its comment is the index used in the checks.
    Trace t;
    t.md.flags = ZOQ_MetadataStreaming;
    t.md.firstTsc = 99;
    t.md.validFromTsc = 100;
    t.md.lastTsc = 900;
    t.md.currentTsc = 99;
    t.add(ZOQ_KindVariable, "early", 50, 800);                      // 0: before validFrom while streaming
    t.add(ZOQ_KindVariable, "open", 150, 800, ZOQ_ItemBeginsOpen);  // 1
    t.add(ZOQ_KindVariable, "toend", 150, 800, ZOQ_ItemAtInputEnd); // 2
    t.add(ZOQ_KindVariable, "nodata", 150, 800, ZOQ_ItemNoData | ZOQ_ItemBeginsOpen);      // 3
    t.add(ZOQ_KindVariable, "created", 150, 800, ZOQ_ItemCreatedAt | ZOQ_ItemDestroyedAt); // 4
    t.add(ZOQ_KindVariable, "createdearly", 50, 60,
          ZOQ_ItemCreatedAt | ZOQ_ItemDestroyedAt | ZOQ_ItemAfterReopen | ZOQ_ItemHidden); // 5
    t.publish();
    Loaded l(t.save(tmp));
    ASSERT_NE(l.file, nullptr);
    ZOQ_Signal *s = l.item(0, 0);
    EXPECT_EQ(s->incompleteAtStart, 1);
    // The item begins at 50, before the valid range, so its start is moved up to 100; its end at
    // 800 is kept.
    EXPECT_EQ(s->startTsc, 100u);
    EXPECT_EQ(s->endTsc, 800u);
    EXPECT_EQ(s->validFromTsc, 100u);
    s = l.item(0, 1);
    EXPECT_EQ(s->incompleteAtStart, 1);
    EXPECT_EQ(s->startTsc, 150u);
    s = l.item(0, 2);
    EXPECT_EQ(s->incompleteAtStart, 0);
    // The flag for items that last to the end of the input replaces the item's own end of 800 with
    // lastTsc, 900.
    EXPECT_EQ(s->endTsc, 900u);
    s = l.item(0, 3);
    EXPECT_EQ(s->incompleteAtStart, 0);
    // An item without data shrinks to an empty span at its end, 800, and its open beginning no
    // longer counts as incomplete.
    EXPECT_EQ(s->startTsc, 800u);
    EXPECT_EQ(Time_Compare(s->startTime, s->endTime), 0);
    s = l.item(0, 4);
    EXPECT_EQ(s->createdInRange, 1);
    EXPECT_EQ(s->destroyedInRange, 1);
    EXPECT_EQ(s->notCreatedAfterReopen, 1);
    EXPECT_EQ(s->hidden, 0);
    s = l.item(0, 5);
    // Created at 50 and destroyed at 60, both before 100, so neither event lies in the valid range
    // although both flags are set.
    EXPECT_EQ(s->createdInRange, 0);
    EXPECT_EQ(s->destroyedInRange, 0);
    EXPECT_EQ(s->notCreatedAfterReopen, 0);
    EXPECT_EQ(s->hidden, 1);
    EXPECT_TRUE(ZOQ_SignalCreatedAfterReopen(s));
    // Times at 1 GHz from origin 0.
    Time expect;
    ZOQ_TicksToTime(&expect, l.file, 800);
    EXPECT_EQ(Time_Compare(l.item(0, 0)->endTime, expect), 0);
}

// A numeric Variable without records does not keep the range stored in its item but gets 0 to 1 in
// its own value type. One with records keeps its stored range, and so does a string.
TEST_F(Read, VariableRangesAndKindFields) {
    Trace t;
    t.add(ZOQ_KindVariable, "d")
        .u16(ZOQ_ItemValueTypeAt, ZOQ_VT_DOUBLE)
        .u64(ZOQ_ItemMinValueAt, 5)
        .u64(ZOQ_ItemMaxValueAt, 6);
    // The top bit of the type field is a separate flag: it has to be taken off before the type is
    // recognised and appears as valueTypeFlag.
    t.add(ZOQ_KindVariable, "u").u16(ZOQ_ItemValueTypeAt, ZOQ_VT_UINT32 | 0x8000).u64(ZOQ_ItemMaxValueAt, 9);
    t.add(ZOQ_KindVariable, "s")
        .u16(ZOQ_ItemValueTypeAt, ZOQ_VT_STRING)
        .u64(ZOQ_ItemMinValueAt, 5)
        .u64(ZOQ_ItemMaxValueAt, 6);
    zoqr::Item &with = t.add(ZOQ_KindVariable, "withrecords");
    with.u16(ZOQ_ItemValueTypeAt, ZOQ_VT_UINT64)
        .u64(ZOQ_ItemMinValueAt, 5)
        .u64(ZOQ_ItemMaxValueAt, 6)
        .u8(ZOQ_ItemLogEnabledAt, 1)
        .u8(ZOQ_ItemVarStatefulAt, 1);
    with.raw = {zoqr::rec_var(10, 1)};
    t.publish();
    Loaded l(t.save(tmp));
    ASSERT_NE(l.file, nullptr);
    double lo, hi;
    uint64_t bits = l.item(0, 0)->minValue;
    // minValue holds the bit pattern of a double for this type, so the bytes are copied; a cast
    // would convert the integer instead.
    std::memcpy(&lo, &bits, 8);
    bits = l.item(0, 0)->maxValue;
    std::memcpy(&hi, &bits, 8);
    EXPECT_EQ(lo, 0.0);
    EXPECT_EQ(hi, 1.0);
    EXPECT_EQ(l.item(0, 1)->minValue, 0u);
    EXPECT_EQ(l.item(0, 1)->maxValue, 1u);
    EXPECT_EQ(l.item(0, 1)->valueTypeFlag, 1);
    EXPECT_EQ(l.item(0, 2)->minValue, 5u);
    EXPECT_EQ(l.item(0, 3)->minValue, 5u);
    EXPECT_EQ(l.item(0, 3)->maxValue, 6u);
    EXPECT_EQ(l.item(0, 3)->logEnabled, 1);
    EXPECT_EQ(l.item(0, 3)->stateful, 1);
}

// Depths may be negative, while depthBase starts from zero: in the group of owner 1 the depths -2,
// 0 and 3 become 0, 2 and 5. Callstacks and Stacks are counted apart even with the same owner.
TEST_F(Read, DepthBasesCountFromTheShallowestOfAGroup) {
    Trace t;
    t.add(ZOQ_KindAddressSpace, "vas");
    int32_t depths[] = {-2, 0, 3};
    for (int32_t d : depths)
        t.add(ZOQ_KindCallstack, "cs").u64(ZOQ_ItemOwnerIdAt, 1).u32(ZOQ_ItemDepthAt, (uint32_t)d);
    t.add(ZOQ_KindCallstack, "other").u64(ZOQ_ItemOwnerIdAt, 2).u32(ZOQ_ItemDepthAt, 4);
    t.add(ZOQ_KindStack, "st").u64(ZOQ_ItemOwnerIdAt, 1).u32(ZOQ_ItemDepthAt, (uint32_t)-1);
    t.add(ZOQ_KindStack, "st").u64(ZOQ_ItemOwnerIdAt, 1).u32(ZOQ_ItemDepthAt, 1);
    t.publish();
    Loaded l(t.save(tmp));
    ASSERT_NE(l.file, nullptr);
    EXPECT_EQ(l.item(ZOQ_KindCallstack, 0)->depthBase, 0);
    EXPECT_EQ(l.item(ZOQ_KindCallstack, 1)->depthBase, 2);
    EXPECT_EQ(l.item(ZOQ_KindCallstack, 2)->depthBase, 5);
    // The only member of its group, at depth 4, keeps 4: a positive shallowest depth is not
    // subtracted. A minimum of -2 taken from the other group would have given 6.
    EXPECT_EQ(l.item(ZOQ_KindCallstack, 3)->depthBase, 4);
    EXPECT_EQ(l.item(ZOQ_KindStack, 0)->depthBase, 0);
    EXPECT_EQ(l.item(ZOQ_KindStack, 1)->depthBase, 2);
    EXPECT_EQ(l.item(ZOQ_KindStack, 1)->depth, 1);
}

// A Callstack names its address space by index among the Address Space items. Index 0 exists;
// index 1 is beyond the single item, which costs the signal its address space but does not fail
// the load.
TEST_F(Read, InvalidCallstackAddressSpaceIsNoAddressSpace) {
    Trace t;
    t.add(ZOQ_KindAddressSpace, "vas").u64(ZOQ_ItemOwnerIdAt, 7);
    t.add(ZOQ_KindCallstack, "good").u64(ZOQ_ItemCallstackAsAt, 0);
    t.add(ZOQ_KindCallstack, "bad").u64(ZOQ_ItemCallstackAsAt, 1).raw = {zoqr::rec_cs(10, ZOQ_CS_ENTER, 0)};
    t.publish();
    std::string path = t.save(tmp);
    testing::internal::CaptureStderr();
    ZOQ_File *f = ZOQ_LoadFile(path.c_str());
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "prog: error: FEE signal 1 has invalid VAS in metadata\n");
    ASSERT_NE(f, nullptr);
    ZOQ_Signal *good = ZOQ_GetItem(f, ZOQ_KindCallstack, 0), *bad = ZOQ_GetItem(f, ZOQ_KindCallstack, 1);
    // The id is taken over from the address space item that the index leads to, not from the
    // Callstack's own record.
    EXPECT_EQ(good->vasId, 7u);
    EXPECT_EQ(good->addressSpace, ZOQ_GetItem(f, ZOQ_KindAddressSpace, 0));
    EXPECT_EQ(bad->addressSpace, nullptr);
    EXPECT_EQ(bad->item->addressSpaceItem, nullptr);
    EXPECT_EQ(bad->vasId, 0u);
    // Its function entries decode to the unknown function.
    uint32_t resolution = 0;
    ZOQ_Value v[2];
    // Without an address space the function cannot be looked up, yet the entry is still returned,
    // with the null string as its name.
    ASSERT_GE(ZOQ_GetEntries(bad, 0, 1000, &resolution, v, 2), 1u);
    EXPECT_EQ(v[0].callstack.code, ZOQ_CSV_FUNCTION);
    EXPECT_EQ(v[0].callstack.nameId, ZOQ_NullStringId);
    ZOQ_FreeFile(f);
}

TEST_F(Read, StatusFieldsAndVersions) {
    for (uint32_t version : {52u, 53u}) {
        Trace t;
        t.version = version;
        t.add(ZOQ_KindStatus, "a")
            .u8(ZOQ_ItemStatusBitsAt, 0x1F)
            .u8(ZOQ_ItemSwtTypeAt, 3)
            .u16(ZOQ_ItemStatusEnumAt, 0x8001);
        t.add(ZOQ_KindStatus, "b").u8(ZOQ_ItemStatusBitsAt, 0x04);
        t.publish();
        Loaded l(t.save(tmp));
        ASSERT_NE(l.file, nullptr);
        ZOQ_Signal *a = l.item(ZOQ_KindStatus, 0), *b = l.item(ZOQ_KindStatus, 1);
        EXPECT_EQ(a->declared, 1);
        EXPECT_EQ(a->hidden, 1);
        // Stays 0 with all five bits set, and also for the second item, which has 0x04 alone.
        EXPECT_EQ(a->fakeCallstack, 0);
        EXPECT_EQ(a->badStackDump, 1);
        // This field is taken from the status bits in version 53 only; under version 52 the same
        // byte leaves it 0.
        EXPECT_EQ(a->undebuggable, version == 53 ? 1 : 0);
        EXPECT_EQ(a->swtType, 3);
        EXPECT_EQ(a->statusEnum, 0x8001);
        EXPECT_EQ(b->hidden, 0);
        EXPECT_EQ(b->fakeCallstack, 0);
        EXPECT_EQ(a->signature, ZOQ_SignatureOfInt(0));
        // The signature follows from the item's index in the Status table, so the second item gets
        // that of 1.
        EXPECT_EQ(b->signature, ZOQ_SignatureOfInt(1));
        EXPECT_EQ(ZOQ_StatusSignatureBit(l.file, b), ZOQ_SignatureOfInt(1));
    }
}

TEST_F(Read, RecordCountsAndQueryRoom) {
    Trace t;
    t.md.windowBucketSize = 1024;
    t.md.minPointsPerWindow = 2048;
    t.add(ZOQ_KindAddressSpace, "vas");
    // Both Callstacks have a single raw record. In mode 2 it counts as two entries and in mode 4
    // as one; the Stack, which has no records of its own, counts one.
    t.add(ZOQ_KindCallstack, "m2").u16(ZOQ_ItemCallstackModeAt, 2).raw = {zoqr::rec_cs(5, 1, 0)};
    t.add(ZOQ_KindCallstack, "m4").u16(ZOQ_ItemCallstackModeAt, 4).raw = {zoqr::rec_cs(5, 1, 0)};
    t.add(ZOQ_KindStack, "st");
    t.publish();
    Loaded l(t.save(tmp));
    ASSERT_NE(l.file, nullptr);
    EXPECT_EQ(l.item(ZOQ_KindCallstack, 0)->recordCount, 2u);
    EXPECT_EQ(l.item(ZOQ_KindCallstack, 1)->recordCount, 1u);
    EXPECT_EQ(l.item(ZOQ_KindStack, 0)->recordCount, 1u);
    EXPECT_EQ(l.file->levels, 3u);
    EXPECT_EQ(l.item(ZOQ_KindStack, 0)->maxQueryEntries, 79872u);
    // The resolution table of scale 8.
    uint64_t ticks = 1, mask = 0;
    // Resolution 0 is the raw records, which have no buckets.
    EXPECT_EQ(l.file->resolutions[0].bucketTicks, 0u);
    // Each level is eight times as wide as the one before, and its mask is the width less one:
    // level 1 has 1 tick and mask 0, level 2 has 8 and 7, level 3 has 64 and 63. Level 20 reaches
    // 8^19 = 2^57 ticks, which still fits 64 bits.
    for (uint32_t k = 1; k <= 20; k++) {
        EXPECT_EQ(l.file->resolutions[k].bucketTicks, ticks) << k;
        EXPECT_EQ(l.file->resolutions[k].mask, mask) << k;
        Time time;
        ZOQ_TicksToTime(&time, l.file, ticks);
        EXPECT_EQ(Time_Compare(l.file->resolutions[k].bucketTime, time), 0);
        ticks *= 8;
        mask = mask * 8 + 7;
    }
}

TEST_F(Read, RecordSizesPerKind) {
    Trace t;
    uint64_t type =
        t.generic_type({t.field("a", ZOX_UInt, 8), t.field("b", ZOX_UInt, 8), t.field("c", ZOX_UInt, 8),
                        t.field("d", ZOX_UInt, 8), t.field("sig", ZOX_Signature, 8, 0, 1, 0)});
    // Adds one item of every kind, so the index in the two tables below is the kind. Only the
    // generic item refers to the type.
    for (uint32_t k = 0; k < ZOQ_ItemKindCount; k++)
        t.add(k, "x").u64(ZOQ_ItemGenericTypeAt, k == ZOQ_KindGeneric ? type : 0);
    t.publish();
    Loaded l(t.save(tmp));
    ASSERT_NE(l.file, nullptr);
    // Raw record sizes by kind. The 40 at index 9 is the generic type built above: four fields of
    // 8 bytes and a signature of 8.
    uint32_t raw[] = {32, 18, 12, 32, 18, 32, 9, 9, 20, 40, 20};
    uint32_t sum[] = {44, 36, 44, 36, 36, 36, 29, 29, 36, 44, 36};
    for (uint32_t k = 0; k < ZOQ_ItemKindCount; k++) {
        EXPECT_EQ(ZOQ_RecordSize(l.item((uint8_t)k, 0), 0), raw[k]) << k;
        // Resolution 7 is used as an example of a summary, whose records have their own sizes.
        EXPECT_EQ(ZOQ_RecordSize(l.item((uint8_t)k, 0), 7), sum[k]) << k;
    }
    // Works on a copy so that the loaded signal keeps its type. An unknown type gives a size of 8
    // and a warning instead of failing.
    ZOQ_Signal odd = *l.item(0, 0);
    odd.type = 12;
    testing::internal::CaptureStderr();
    EXPECT_EQ(ZOQ_RecordSize(&odd, 0), 8u);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "prog: warning: unknown item type: 12\n");
}

TEST_F(Read, UnknownItemKindIsWarnedAndStillGivenASignal) {
    Trace t;
    // The item lies in the Variable table, but its own record says kind 13. The signal takes its
    // type from the record, and each step that needs the kind prints its own warning.
    t.add(ZOQ_KindVariable, "odd").rec.kind = 13;
    t.publish();
    std::string path = t.save(tmp);
    testing::internal::CaptureStderr();
    ZOQ_File *f = ZOQ_LoadFile(path.c_str());
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "warning: unknown ZOQ item type\nprog: warning: unknown item type: 13\n"
                   "prog: warning: unknown item type: 13\n");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->signalCount, 1u);
    EXPECT_EQ(f->signals[0].type, 13);
    ZOQ_FreeFile(f);
}

// The arguments are the block, the new count, the old count and the element size. Growing has to
// zero everything after the old elements, and shrinking has to keep those that remain, in both
// ways of moving data that Val3 selects.
TEST_F(Read, GrowArrayKeepsContentsAndZeroesTheTail) {
    for (uint8_t val3 : {0, 1}) {
        cvtswitch.value[CVT_Val3] = val3;
        auto *p = static_cast<uint8_t *>(ZOQ_GrowArray(nullptr, 4, 0, 1));
        std::memcpy(p, "abcd", 4);
        p = static_cast<uint8_t *>(ZOQ_GrowArray(p, 4000, 4, 1));
        EXPECT_EQ(std::memcmp(p, "abcd", 4), 0);
        for (int i = 4; i < 4000; i++)
            ASSERT_EQ(p[i], 0);
        // Shrinks from 4000 elements to 2, where copying the old count would write beyond the new
        // block.
        p = static_cast<uint8_t *>(ZOQ_GrowArray(p, 2, 4000, 1));
        EXPECT_EQ(std::memcmp(p, "ab", 2), 0);
        free(p);
    }
}

TEST_F(Read, NoAbsoluteTimeWithoutTheSwitch) {
    Trace t;
    t.md.absoluteTsc = 1000000000;
    t.md.absoluteTime = {100, 0};
    t.md.tscOrigin = 0;
    basic_items(t);
    t.publish();
    std::string path = t.save(tmp);
    {
        Loaded l(path);
        EXPECT_EQ(l.file->originWallTime.seconds, 99); // 100 s at one second after the origin
    }
    cvtswitch_set("UseAbsoluteTime", 0);
    Loaded l(path);
    // Turning the switch off clears the reference point in the loaded metadata as well, so nothing
    // later can derive a wall time from it.
    EXPECT_EQ(l.file->metadata.absoluteTsc, 0u);
    EXPECT_EQ(l.file->originWallTime.seconds, 0);
}

// ---- A writer publishing while the reader polls ----

// Revision n holds n Variable items; item j holds j + 1 records whose values
// carry n and j, and the metadata's uniquifier is n.
void lay_out_revision(Trace &t, uint32_t n) {
    // Each revision replaces the items rather than adding to them, so the number of items can also
    // fall from one revision to the next.
    t.items[ZOQ_KindVariable].clear();
    for (uint32_t j = 0; j < n; j++) {
        zoqr::Item &it = t.add(ZOQ_KindVariable, "v" + std::to_string(j));
        for (uint32_t k = 0; k <= j; k++)
            it.raw.push_back(zoqr::rec_var(100 - k, n * 1000 + j * 10 + k));
    }
    t.md.fileUniquifier = n;
}

bool revision_consistent(ZOQ_File *f, std::string *why) {
    // The uniquifier says which revision the metadata claims to be; counts, names and values are
    // then all derived from it, so a mixture of two revisions cannot pass.
    uint32_t n = (uint32_t)f->metadata.fileUniquifier;
    if (f->signalCount != n) {
        *why = "count " + std::to_string(f->signalCount) + " in revision " + std::to_string(n);
        return false;
    }
    for (uint32_t j = 0; j < n; j++) {
        ZOQ_Signal *s = ZOQ_GetItem(f, ZOQ_KindVariable, (int32_t)j);
        if (s->name != "v" + std::to_string(j) || s->recordCount != j + 1) {
            *why = "item " + std::to_string(j);
            return false;
        }
        // Room for 64 entries is ample, as the largest item has 12 records.
        ZOQ_Value v[64];
        uint32_t resolution = 0;
        uint32_t count = ZOQ_GetEntries(s, 0, 1000, &resolution, v, 64);
        if (count != j + 1) {
            *why = "entries of item " + std::to_string(j);
            return false;
        }
        for (uint32_t k = 0; k <= j; k++) {
            if (v[k].value != n * 1000 + j * 10 + k || v[k].startTsc != 100 - k) {
                *why = "value of item " + std::to_string(j);
                return false;
            }
        }
    }
    return true;
}

TEST_F(Read, EveryAcceptedRevisionIsConsistentWhileAWriterPublishes) {
    std::string path = tmp.path("live.zoq");
    Trace t;
    lay_out_revision(t, 1);
    t.publish();
    t.save(tmp, "live.zoq");
    constexpr uint32_t kRevisions = 200;
    // Every 20th revision the writer waits (2 s at most) until the reader has
    // accepted one more, so that a loaded machine cannot let the writer run
    // to its end before the reader looked more than once.
    constexpr uint32_t kSyncEvery = 20;
    // The reader sends one byte through this pipe for each accepted revision. It is made before
    // the fork so that both processes hold it.
    int accepted_pipe[2];
    ASSERT_EQ(pipe(accepted_pipe), 0);

    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // With its own write end closed, the child sees the end of the pipe when the parent goes
        // away, instead of waiting for bytes that can no longer come.
        close(accepted_pipe[1]);
        // The writer: each revision is appended, then published by the protocol.
        int fd = open(path.c_str(), O_WRONLY);
        if (fd < 0) _exit(2);
        // The child goes on with its own copy of t, whose image is equal to the file saved above,
        // so writing continues at the image's end.
        ZOQ_FileWriter fw{fd, ~0ull, t.b.image.size()};
        ZOQ_Header header = t.b.header;
        uint64_t written = t.b.image.size();
        for (uint32_t n = 2; n <= kRevisions; n++) {
            // The number of items runs through 1 to 12: revision 11 has 12 items and revision 12
            // goes back to 1.
            lay_out_revision(t, n % 12 + 1);
            t.md.fileUniquifier = n % 12 + 1;
            t.publish(); // lays the revision out in memory (and a block we do not copy)
            uint64_t block = t.lastOffset;
            fw.fileSize = block;
            // The pages and items have to be in the file before the block that refers to them is
            // published, or a reader could follow a reference to bytes that are not there yet.
            ZOQ_WriteAt(&fw, written, t.b.image.data() + written, (uint32_t)(block - written));
            ZOQ_Metadata md = t.md;
            ZOQ_PublishMetadata(&fw, &header, &md); // writes the block at `block`, then the header
            // Steps over the block's whole region: in the file it was written by
            // ZOQ_PublishMetadata, and the copy in the image must not be written over it.
            written = block + ZOQ_MetadataRegionSize;
            usleep(200);
            if (n % kSyncEvery == 0) {
                pollfd item = {accepted_pipe[0], POLLIN, 0};
                char byte;
                // A timeout makes poll return 0 and the writer carries on. Being ready without a
                // byte to read means that the reader has closed its end, and the child leaves with
                // status 3.
                if (poll(&item, 1, 2000) == 1 && read(accepted_pipe[0], &byte, 1) != 1) _exit(3);
            }
        }
        close(fd);
        // _exit skips the destructors and exit handlers, so the child neither removes the
        // temporary directory nor reports test results.
        _exit(0);
    }
    // The read end stays open here too: a byte written after the writer
    // ended must not raise SIGPIPE.

    ZOQ_File *f = ZOQ_LoadFile(path.c_str());
    ASSERT_NE(f, nullptr);
    std::string why;
    uint32_t accepted = 0, failures = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    int status = 0;
    bool done = false;
    while (!done && std::chrono::steady_clock::now() < deadline) {
        // The child's end is noticed before the poll, so at least one more poll follows its last
        // publish.
        done = waitpid(child, &status, WNOHANG) == child;
        uint32_t bits = ZOQ_PollFile(f);
        if (bits & ZOQ_PollError) failures++;
        if (bits & ZOQ_PollItemsReloaded) {
            accepted++;
            char byte = 1;
            (void)!write(accepted_pipe[1], &byte, 1);
            if (!revision_consistent(f, &why)) {
                ADD_FAILURE() << "revision " << ZOQ_GetStreamRevision(f) << ": " << why;
                break;
            }
        }
    }
    // Reached by a timeout or an inconsistent revision. The child has to be stopped and waited for
    // so that it does not go on writing into a directory that is about to be removed.
    if (!done) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
    }
    close(accepted_pipe[0]);
    close(accepted_pipe[1]);
    EXPECT_TRUE(done);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // A poll that meets a publish halfway must not report an error; it either keeps the old
    // revision or takes the new one.
    EXPECT_EQ(failures, 0u);
    EXPECT_GT(accepted, 1u);
    RecordProperty("accepted", (int)accepted);
    // The last revision is read in full.
    ZOQ_PollFile(f);
    // For 200 revisions this is 200 % 12 + 1 = 9.
    EXPECT_EQ(f->metadata.fileUniquifier, kRevisions % 12 + 1);
    EXPECT_TRUE(revision_consistent(f, &why)) << why;
    ZOQ_FreeFile(f);
}

// ---- Files written by the writer (zoqgen) ----

std::string written_header() {
    // Declares two Variables under one address space: 0x30 "level", whose written times come back
    // as start times, and 0x31 "rate" with trans=from, whose written times come back as end times.
    return "option raw_page_size 8192\n"
           "option branch_page_size 8192\n"
           "TGT frequency=1000000000\n"
           "ADL id=0x10 name=\"proc\" exe=\"proc.elf\"\n"
           "TDL id=0x20 vas=0x10 name=\"main\"\n"
           "VDL id=0x30 group=0x10 group_type=vas name=\"level\" value_type=uint64\n"
           "VDL id=0x31 group=0x10 group_type=vas name=\"rate\" value_type=int64 trans=from\n";
}

std::string var(uint64_t time, uint32_t id, int64_t value) {
    // The id goes out in decimal, so 0x30 becomes 48, the same number as in the declarations. The
    // group and task are those that written_header declares, which therefore has to come first in
    // the script.
    return "VAR time=" + std::to_string(time) + " id=" + std::to_string(id) +
           " group=0x10 group_type=vas task=0x20 value=" + std::to_string(value) + "\n";
}

TEST_F(Read, WrittenEntriesComeBackAsTheSameValues) {
    // Enough records for trees of several levels, and events with texts.
    constexpr int kRecords = 3000;
    std::string script = written_header() + "PRP key=FILE_UNIQUIFIER value=0x5eed\n";
    for (int i = 0; i < kRecords; i++) {
        // Times fall by 7 per record, from 1000000 down to 979007 for i = 2999, because the script
        // gives the newest records first.
        uint64_t time = 1000000 - 7 * (uint64_t)i;
        script += var(time, 0x30, i * 3);
        // Every second step also writes the other Variable with a negative value, which checks
        // that signed values come back unchanged.
        if (i % 2 == 0) script += var(time, 0x31, -i);
        if (i % 100 == 0)
            script += "EVT time=" + std::to_string(time) + " task=0x20 word_a=" + std::to_string(i) +
                      " text=\"event " + std::to_string(i) + "\" word_b=9\n";
    }
    std::string path = tmp.path("round.zoq"), err;
    ASSERT_EQ(zoqr::run_zoqgen(tmp, script, path, &err), 0) << err;
    Loaded l(path);
    ASSERT_NE(l.file, nullptr);
    EXPECT_EQ(ZOQ_GetFileUniquifier(l.file), 0x5eedu);
    ZOQ_Signal *level = zoqr::find_signal(l.file, ZOQ_KindVariable, "level");
    ZOQ_Signal *rate = zoqr::find_signal(l.file, ZOQ_KindVariable, "rate");
    ZOQ_Signal *event = zoqr::find_signal(l.file, ZOQ_KindEvent, "main");
    ASSERT_TRUE(level && rate && event);
    // Makes sure that the raw tree really has more than one level; otherwise the test would not
    // cover the walk through branch pages.
    EXPECT_GT(level->item->resolutions[0].depth, 1u);
    ASSERT_EQ(level->recordCount, (uint64_t)kRecords);
    // Eight entries more than are expected, so that surplus records would be counted instead of
    // being cut off.
    std::vector<ZOQ_Value> v(kRecords + 8);
    uint32_t resolution = 0;
    uint32_t n = ZOQ_GetEntries(level, 0, 2000000, &resolution, v.data(), (uint32_t)v.size());
    ASSERT_EQ(n, (uint32_t)kRecords);
    for (int i = 0; i < kRecords; i++) {
        ASSERT_EQ(v[i].startTsc, 1000000 - 7 * (uint64_t)i) << i;
        ASSERT_EQ(v[i].value, (uint64_t)i * 3) << i;
        // The writer of a value is resolved to the signal of the task named in the script, not
        // left as an id.
        ASSERT_EQ(v[i].variable.writer, zoqr::find_signal(l.file, ZOQ_KindStatus, "main")) << i;
    }
    n = ZOQ_GetEntries(rate, 0, 2000000, &resolution, v.data(), (uint32_t)v.size());
    ASSERT_EQ(n, (uint32_t)kRecords / 2);
    for (int i = 0; i < kRecords / 2; i++) {
        // Entry i comes from step 2 * i, hence 14 ticks between entries and a value of -2 * i:
        // entry 3 ends at 999958 with the value -6.
        ASSERT_EQ(v[i].endTsc, 1000000 - 14 * (uint64_t)i) << i;
        ASSERT_EQ((int64_t)v[i].value, -2 * i) << i;
    }
    n = ZOQ_GetEntries(event, 0, 2000000, &resolution, v.data(), (uint32_t)v.size());
    ASSERT_EQ(n, (uint32_t)kRecords / 100);
    for (int i = 0; i < kRecords / 100; i++) {
        // Events were written at every 100th step with the step as word_a, so entry i carries i *
        // 100 and the text "event " with the same number.
        EXPECT_EQ(v[i].event.first, (uint64_t)i * 100);
        EXPECT_EQ(std::string(ZOQ_GetString(l.file, v[i].event.text)), "event " + std::to_string(i * 100));
    }
    // The signal iterator walks the same records one by one.
    ZOQ_SignalIterator *it = ZOQ_SignalIterCreate(level, 1000000, 0, 0);
    ZOQ_Value x;
    ASSERT_TRUE(ZOQ_SignalIterGet(it, &x));
    // ZOQ_SignalIterGet has already delivered the first record, so the loop starts with the
    // second, whose value is 3.
    int walked = 1;
    while (ZOQ_SignalIterNext(it, &x)) {
        ASSERT_EQ(x.value, (uint64_t)walked * 3);
        walked++;
    }
    EXPECT_EQ(walked, kRecords);
    ZOQ_SignalIterFree(it);
}

TEST_F(Read, WrittenRevisionsAndAnUnfinishedFile) {
    // The third record is followed by "stop" and not by "publish", so it belongs to no revision:
    // the newest one holds two records and is still marked as streaming.
    std::string script = written_header() + var(3000, 0x30, 7) + "publish\n" + var(2000, 0x30, 5) +
                         "publish\n" + var(1000, 0x30, 3) + "stop\n";
    std::string path = tmp.path("stopped.zoq"), err;
    ASSERT_EQ(zoqr::run_zoqgen(tmp, script, path, &err), 0) << err;
    Loaded l(path);
    ASSERT_NE(l.file, nullptr);
    EXPECT_TRUE(l.file->metadata.flags & ZOQ_MetadataStreaming);
    ZOQ_Signal *level = zoqr::find_signal(l.file, ZOQ_KindVariable, "level");
    ASSERT_NE(level, nullptr);
    // While the file is streaming, the valid range starts one tick after firstTsc.
    EXPECT_EQ(level->validFromTsc, l.file->metadata.firstTsc + 1);
    EXPECT_EQ(level->recordCount, 2u);
    // Walk the revision chain back to the first publish.
    uint64_t newest = ZOQ_GetStreamRevision(l.file);
    // The newest block links to the one published before it, so its offset can be requested
    // without knowing the file's layout.
    uint64_t older = l.file->metadata.previousMetadataOffset;
    ASSERT_NE(older, 0u);
    ZOQ_SetStreamRevision(l.file, older);
    EXPECT_TRUE(ZOQ_PollFile(l.file) & ZOQ_PollItemsReloaded);
    level = zoqr::find_signal(l.file, ZOQ_KindVariable, "level");
    ASSERT_NE(level, nullptr);
    EXPECT_EQ(level->recordCount, 1u);
    // With the requested revision already in use there is nothing to load, so the poll reports no
    // bits at all.
    EXPECT_EQ(ZOQ_PollFile(l.file), 0u);
    ZOQ_SetStreamRevision(l.file, 0);
    ZOQ_PollFile(l.file);
    EXPECT_EQ(ZOQ_GetStreamRevision(l.file), newest);
}

TEST_F(Read, EveryRevisionIsConsistentWhileZoqgenPublishes) {
    // Revision k holds the records of the first k batches: values count down
    // from the newest record, which has the value 0.
    constexpr int kBatches = 300, kPerBatch = 20;
    std::string script = written_header();
    for (int b = 0; b < kBatches; b++) {
        for (int i = 0; i < kPerBatch; i++) {
            int k = b * kPerBatch + i;
            // k runs on through all batches, so value k always has the time 10000000 - 10 * k, and
            // the last of the 6000 records is at 9940010.
            script += var(10000000 - 10 * (uint64_t)k, 0x30, k);
        }
        script += "publish\n";
    }
    std::string path = tmp.path("live.zoq"), scriptPath = tmp.path("live.txt");
    {
        FILE *f = fopen(scriptPath.c_str(), "w");
        fwrite(script.data(), 1, script.size(), f);
        fclose(f);
    }
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // On success this does not return; 127 is the usual exit status for a program that could
        // not be started and shows up in the check of the child's status.
        execl(testutil::kZoqgen, "zoqgen", scriptPath.c_str(), path.c_str(), (char *)nullptr);
        _exit(127);
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // The first publish makes the marker; the file can be loaded from then on.
    std::string ready = path + ".ready";
    // Loading before the first publish would fail, so the test waits for the marker in steps of 1
    // ms, but no longer than the overall deadline.
    while (access(ready.c_str(), F_OK) != 0 && std::chrono::steady_clock::now() < deadline)
        usleep(1000);
    ZOQ_File *f = ZOQ_LoadFile(path.c_str());
    ASSERT_NE(f, nullptr);
    uint32_t accepted = 0, errors = 0;
    int status = 0;
    bool done = false;
    // Made once, large enough for the final 6000 records, and reused for every revision.
    std::vector<ZOQ_Value> v(kBatches * kPerBatch + 8);
    while (!done && std::chrono::steady_clock::now() < deadline) {
        done = waitpid(child, &status, WNOHANG) == child;
        uint32_t bits = ZOQ_PollFile(f);
        if (bits & ZOQ_PollError) errors++;
        if (!(bits & ZOQ_PollItemsReloaded)) continue;
        accepted++;
        ZOQ_Signal *level = zoqr::find_signal(f, ZOQ_KindVariable, "level");
        ASSERT_NE(level, nullptr);
        uint64_t count = level->recordCount;
        // Records are published 20 at a time, so any other remainder would mean that the reader
        // saw part of a batch.
        ASSERT_EQ(count % kPerBatch, 0u) << "a revision holds whole batches";
        uint32_t resolution = 0;
        uint32_t n = ZOQ_GetEntries(level, 0, 20000000, &resolution, v.data(), (uint32_t)v.size());
        ASSERT_EQ(n, count);
        for (uint32_t k = 0; k < n; k++) {
            ASSERT_EQ(v[k].value, k) << "revision " << ZOQ_GetStreamRevision(f);
            // An entry that began before the valid range starts at validFromTsc instead of at its
            // written time.
            ASSERT_EQ(v[k].startTsc, ZOQ_TscMax(10000000 - 10 * (uint64_t)k, level->validFromTsc));
        }
    }
    if (!done) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
    }
    EXPECT_TRUE(done);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(errors, 0u);
    // One accepted revision is enough here, since nothing holds the writer back and it may finish
    // before the reader has polled twice.
    EXPECT_GE(accepted, 1u);
    RecordProperty("accepted", (int)accepted);
    ZOQ_PollFile(f);
    ZOQ_Signal *level = zoqr::find_signal(f, ZOQ_KindVariable, "level");
    EXPECT_EQ(level->recordCount, (uint64_t)kBatches * kPerBatch);
    ZOQ_FreeFile(f);
}

TEST_F(Read, ItemTreesOfAWrittenFileThatCannotFitIt) {
    std::string path = tmp.path("items.zoq"), err;
    ASSERT_EQ(zoqr::run_zoqgen(tmp, kValidationScript, path, &err), 0) << err;
    std::vector<uint8_t> bytes = zoqr::read_file(path);
    ZOQ_Metadata md;
    // Decodes the metadata at the offset that the header holds at byte 12, in order to find the
    // item table's root.
    ZOQ_MetadataDecode(&md, bytes.data() + ZOQ_GetU64(bytes.data() + 12));
    // The Variable table has one leaf; its record 0 is "level", whose raw tree
    // reference follows the kind block.
    uint64_t record = md.items[ZOQ_KindVariable].root;
    // The reference starts with the root, which takes 8 bytes, so the count is at +8. The root
    // stays valid and only the number of records, 2^40, cannot fit.
    ZOQ_PutU64(bytes.data() + record + ZOQ_ItemResolutionsOffset + 8, 1ull << 40);
    zoqr::write_file(path, bytes);
    EXPECT_EQ(load_failing(path), "prog: error: ZOQ: Item 0:0 does not fit the file\n");
}

} // namespace
