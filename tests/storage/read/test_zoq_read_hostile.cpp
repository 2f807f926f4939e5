// Corrupt trace files: offsets, sizes and indexes taken from the file that
// point outside it or beyond its tables fail the load or the one lookup that
// reads them, with a message, and never end the process. Each file is made
// by zoqgen and then damaged at a place the reader itself reports.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "../../common/bounded_wait.h"
#include "../../common/temp_dir.h"
#include "foundation/genout.h"
#include "storage/common/zoq_endian.h"
#include "storage/format/zoq_header.h"
#include "storage/format/zoq_records.h"
#include "storage/read/zoq_iter.h"
#include "storage/read/zoq_meta.h"
#include "storage/read/zoq_pageview.h"
#include "storage/read/zoq_read.h"

namespace {

#ifdef ZOQGEN_PATH
constexpr const char *kZoqgen = ZOQGEN_PATH;
#else
constexpr const char *kZoqgen = nullptr;
#endif

using Bytes = std::vector<uint8_t>;

class Hostile : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_NE(kZoqgen, nullptr) << "built without zoqgen";
        dir_ = testutil::make_temp_dir("zoqr_hostile_");
    }
    void TearDown() override { testutil::remove_tree(dir_); }
    std::string path(const std::string &name) const { return dir_ + "/" + name; }

    // Writes script with zoqgen into name; the path.
    std::string make(const std::string &name, const std::string &script) {
        std::string script_path = path(name + ".txt"), out = path(name);
        std::ofstream(script_path) << script;
        pid_t child = fork();
        if (child == 0) {
            execl(kZoqgen, "zoqgen", script_path.c_str(), out.c_str(), (char *)nullptr);
            _exit(127);
        }
        EXPECT_EQ(testutil::wait_bounded(child, 60), 0) << script;
        return out;
    }
    static Bytes read_all(const std::string &p) {
        std::ifstream in(p, std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(in), {});
    }
    static void write_all(const std::string &p, const Bytes &bytes) {
        std::ofstream(p, std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char *>(bytes.data()), (std::streamsize)bytes.size());
    }
    // A copy of file with the 8-byte word at offset set to value.
    std::string patched(const std::string &file, uint64_t offset, uint64_t value, const std::string &name) {
        Bytes bytes = read_all(file);
        EXPECT_LE(offset + 8, bytes.size());
        if (offset + 8 <= bytes.size()) ZOQ_PutU64(&bytes[offset], value);
        std::string out = path(name);
        write_all(out, bytes);
        return out;
    }
    std::string dir_;
};

std::string small_pages() {
    return "option raw_page_size 8192\n"
           "option branch_page_size 8192\n"
           "TGT frequency=1000000000\n"
           "ADL id=0x10 name=\"proc\" exe=\"proc.elf\"\n"
           "TDL id=0x20 vas=0x10 name=\"main\"\n";
}

// One variable over many leaf pages: a data tree of two levels or more.
std::string deep_data() {
    std::string s = small_pages() + "VDL id=0x30 group=0x10 group_type=vas name=\"level\" value_type=uint64\n"
                                    "PRP key=FILE_UNIQUIFIER value=0x5eed\n";
    for (int i = 3000; i >= 1; i--)
        s += "VAR time=" + std::to_string(i * 1000) +
             " id=0x30 group=0x10 group_type=vas task=0x20 value=" + std::to_string(i % 10) + "\n";
    return s;
}

// So many variables that their item table has two levels.
std::string many_items() {
    std::string s = small_pages();
    for (int i = 0; i < 200; i++)
        s += "VDL id=" + std::to_string(0x100 + i) + " group=0x10 group_type=vas name=\"v" +
             std::to_string(i) + "\" value_type=uint64\n";
    s += "PRP key=FILE_UNIQUIFIER value=0x5eed\n";
    for (int i = 0; i < 200; i++)
        s += "VAR time=" + std::to_string(100000 - i) + " id=" + std::to_string(0x100 + i) +
             " group=0x10 group_type=vas task=0x20 value=1\n";
    return s;
}

ZOQ_Signal *variable(ZOQ_File *f, uint32_t index) {
    return ZOQ_GetItemByIndex(f, ZOQ_KindVariable, index);
}

// The offset of the metadata block in use.
uint64_t metadata_offset(ZOQ_File *f) {
    return ZOQ_GetStreamRevision(f);
}

TEST_F(Hostile, BranchChildBeyondTheFileFailsTheLookupNotTheProcess) {
    std::string good = make("deep.zoq", deep_data());
    ZOQ_File *f = ZOQ_LoadFile(good.c_str());
    ASSERT_NE(f, nullptr);
    ZOQ_Item *item = variable(f, 0)->item;
    ASSERT_GE(item->resolutions[0].depth, 2u);
    uint64_t root = item->record.resolutions[0].root;
    uint64_t size = f->fileSize;
    ZOQ_FreeFile(f);

    // Entry 0's child (bytes 8-15 of the 24-byte branch entry): beyond the
    // file, and beyond what a seek can reach.
    for (uint64_t child : {(unsigned long long)size + 4096, 1ull << 62, (1ull << 63) + 5, ~0ull}) {
        SCOPED_TRACE(child);
        std::string bad = patched(good, root + ZOQ_BranchChildOffset, child, "bad.zoq");
        testing::internal::CaptureStderr();
        ZOQ_File *g = ZOQ_LoadFile(bad.c_str());
        ASSERT_NE(g, nullptr);
        {
            // The lookups of a walk over the loaded file.
            ZOQ_PageCacheWalk walking(ZOQ_GetPageCache(g));
            ZOQ_Item *it = variable(g, 0)->item;
            ZOQ_PageIterator itr;
            EXPECT_FALSE(ZOQ_PageIterInitAtIndex(&itr, ZOQ_GetPageCache(g), &it->resolutions[0], 0));
            EXPECT_FALSE(ZOQ_PageIterInitAtKey(&itr, ZOQ_GetPageCache(g), &it->resolutions[0], 2999500, 1));
            uint64_t tsc = 0;
            EXPECT_FALSE(ZOQ_RecordIndexToTsc(variable(g, 0), 0, &tsc));
            // The last record lies under another entry and still reads.
            uint64_t last = it->record.resolutions[0].numEntries - 1;
            EXPECT_TRUE(ZOQ_RecordIndexToTsc(variable(g, 0), last, &tsc));
            EXPECT_EQ(tsc, 1000u);
            ASSERT_TRUE(ZOQ_PageIterInitAtIndex(&itr, ZOQ_GetPageCache(g), &it->resolutions[0], last));
            EXPECT_EQ(ZOQ_GetU64(ZOQ_PageIterCurrent(&itr)), 1000u);
            // Walking back into the bad subtree ends the walk.
            ZOQ_PageIterReleasePages(&itr);
            uint64_t steps = 0;
            while (ZOQ_PageIterPrev(&itr) && steps < 10000)
                steps++;
            EXPECT_LT(steps, last);
            ZOQ_PageIterDestroy(&itr);
        }
        ZOQ_FreeFile(g);
        std::string err = testing::internal::GetCapturedStderr();
        // Met by the lookups of a walk: a warning.
        EXPECT_NE(err.find("warning: ZOQ: Page at offset"), std::string::npos) << err;
        EXPECT_NE(err.find("lies beyond the end of the file"), std::string::npos) << err;
    }
}

TEST_F(Hostile, ItemTableBranchBeyondTheFileFailsTheLoad) {
    std::string good = make("items.zoq", many_items());
    ZOQ_File *f = ZOQ_LoadFile(good.c_str());
    ASSERT_NE(f, nullptr);
    ASSERT_GE(f->itemTables[ZOQ_KindVariable].depth, 2u);
    uint64_t root = f->metadata.items[ZOQ_KindVariable].root;
    ZOQ_FreeFile(f);
    for (uint64_t child : {1ull << 40, (1ull << 63) + 1}) {
        SCOPED_TRACE(child);
        std::string bad = patched(good, root + ZOQ_BranchChildOffset, child, "bad.zoq");
        testing::internal::CaptureStderr();
        EXPECT_EQ(ZOQ_LoadFile(bad.c_str()), nullptr);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("does not fit the file"), std::string::npos) << err;
    }
}

TEST_F(Hostile, StringChunkBeyondTheFileGivesNoText) {
    std::string good = make("deep.zoq", deep_data());
    ZOQ_File *f = ZOQ_LoadFile(good.c_str());
    ASSERT_NE(f, nullptr);
    uint64_t blocks = f->metadata.constStrings.blocks.numEntries;
    ASSERT_GE(blocks, 1u);
    ASSERT_LE(blocks * ZOQ_BlockRecordSize, f->metadata.rawPageSize); // one leaf: records in a row
    uint64_t root = f->metadata.constStrings.blocks.root;
    ASSERT_STREQ(variable(f, 0)->name, "level");
    ZOQ_FreeFile(f);
    for (uint64_t chunk : {1ull << 40, (1ull << 63) + 1}) {
        SCOPED_TRACE(chunk);
        Bytes bytes = read_all(good);
        for (uint64_t i = 0; i < blocks; i++) // every block record's chunk offset
            ZOQ_PutU64(&bytes[root + i * ZOQ_BlockRecordSize + ZOQ_BlockChunkOffset], chunk);
        std::string bad = path("bad.zoq");
        write_all(bad, bytes);
        testing::internal::CaptureStderr();
        ZOQ_File *g = ZOQ_LoadFile(bad.c_str());
        std::string err = testing::internal::GetCapturedStderr();
        // The file loads; the texts of the blocks are missing.
        ASSERT_NE(g, nullptr);
        const char *name = variable(g, 0)->name;
        EXPECT_TRUE(name == nullptr || std::string(name) != "level") << name;
        // Met while the file is loaded: an error of the load.
        EXPECT_NE(err.find("error: ZOQ: Page at offset"), std::string::npos) << err;
        EXPECT_NE(err.find("lies beyond the end of the file"), std::string::npos) << err;
        ZOQ_FreeFile(g);
    }
}

TEST_F(Hostile, PageSizesAboveTheWritersBoundAreRefused) {
    std::string good = make("deep.zoq", deep_data());
    ZOQ_File *f = ZOQ_LoadFile(good.c_str());
    ASSERT_NE(f, nullptr);
    uint64_t md = metadata_offset(f);
    ZOQ_FreeFile(f);
    const struct {
        uint32_t at;
        const char *message;
    } fields[] = {{ZOQ_MetadataRawPageSizeOffset, "ZOQ: Invalid page size"},
                  {ZOQ_MetadataBranchPageSizeOffset, "ZOQ: Invalid branch page size"},
                  {ZOQ_MetadataSumPageSizeOffset, "ZOQ: Invalid summary page size"}};
    for (const auto &field : fields) {
        for (uint32_t size : {1u << 31, ZOQ_MaxPageSize * 2}) {
            SCOPED_TRACE(std::string(field.message) + " " + std::to_string(size));
            Bytes bytes = read_all(good);
            ZOQ_PutU32(&bytes[md + field.at], size);
            write_all(path("big.zoq"), bytes);
            testing::internal::CaptureStderr();
            EXPECT_EQ(ZOQ_LoadFile(path("big.zoq").c_str()), nullptr);
            std::string err = testing::internal::GetCapturedStderr();
            EXPECT_NE(err.find(field.message), std::string::npos) << err;
        }
    }
    // The writer's own bound holds for every page kind and the reader takes
    // what the writer writes.
    std::string largest = make("largest.zoq", "option raw_page_size 524288\noption branch_page_size 524288\n"
                                              "option sum_page_size 524288\n" +
                                                  deep_data().substr(small_pages().find("TGT")));
    f = ZOQ_LoadFile(largest.c_str());
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->metadata.branchPageSize, ZOQ_MaxPageSize);
    ZOQ_FreeFile(f);
    for (const char *option : {"raw_page_size", "branch_page_size", "sum_page_size"}) {
        SCOPED_TRACE(option);
        std::string script_path = path("over.txt");
        std::ofstream(script_path) << "option " << option << " 1048576\nTGT frequency=1000\n";
        pid_t child = fork();
        if (child == 0) {
            int null = open("/dev/null", O_WRONLY);
            dup2(null, 2);
            execl(kZoqgen, "zoqgen", script_path.c_str(), path("over.zoq").c_str(), (char *)nullptr);
            _exit(127);
        }
        EXPECT_EQ(testutil::wait_bounded(child, 60), 2);
    }
}

// Indexes beyond a table, as a corrupt file can hold them, get the table's
// answer for a missing entry.
TEST_F(Hostile, IndexesBeyondTheTablesGetTheMissingEntry) {
    std::string script = small_pages() +
                         "ETD key=1 name=\"state\" status=1\n"
                         "ESD key=1 number=0 name=\"run\"\n"
                         "ESD key=1 number=1 name=\"wait\"\n"
                         "TDL id=0x21 vas=0x10 name=\"other\" status_enum=0x8001\n"
                         "FDL name=\"work\" vas=0x10 exe=\"proc.elf\" low=0x1000 high=0x1100\n"
                         "PRP key=FILE_UNIQUIFIER value=0x5eed\n"
                         "STS time=3000 task=0x21 status=1\n"
                         "FNC time=2500 task=0x20 kind=LEAVE address=0x1000\n"
                         "FNC time=2000 task=0x20 kind=ENTER address=0x1000\n"
                         "STS time=1000 task=0x21 status=0\n";
    std::string good = make("meta.zoq", script);
    ZOQ_File *f = ZOQ_LoadFile(good.c_str());
    ASSERT_NE(f, nullptr);
    uint32_t enums = ZOQ_GetEnumCount(f);
    // An enum index beyond the table: the empty enum of the spare slot.
    for (uint64_t index : {(uint64_t)enums, (uint64_t)enums + 1, (uint64_t)0x7FFF}) {
        ZOQ_Enum *e = ZOQ_GetEnum(f, index);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->record.values.numEntries, 0u);
        EXPECT_EQ(e->record.name, ZOQ_NullStringId);
    }
    ZOQ_Value out{};
    ZOQ_GetStatusValue(f, 0x7FFF, 3, &out);
    EXPECT_EQ(out.status.nameId, ZOQ_NullStringId);
    // A status value beyond its enumeration, and a negative one.
    ZOQ_Enum *state = nullptr;
    for (uint32_t i = 0; i < enums && state == nullptr; i++)
        if (ZOQ_GetEnum(f, i)->record.values.numEntries == 2) state = ZOQ_GetEnum(f, i);
    ASSERT_NE(state, nullptr);
    for (uint64_t value : {2ull, 1000ull, 0xFFFFull, 1ull << 40})
        EXPECT_EQ(ZOQ_GetEnumEntry(f, state, value)->name, ZOQ_NullStringId) << value;
    EXPECT_EQ(ZOQ_GetEnumEntryBytes(f, state, 5000)[0], 1);
    EXPECT_EQ(ZOQ_GetEnumEntryBytes(f, state, -7)[0], 1);
    uint16_t code = (uint16_t)(state - f->enums);
    ZOQ_GetStatusValue(f, code, -1, &out);
    EXPECT_EQ(out.status.nameId, ZOQ_NullStringId);
    ZOQ_GetEnumEntryValue(f, code, 99, &out);
    EXPECT_EQ(out.enumValue.first, ZOQ_NullStringId);
    // A function or mapping index beyond the tables, a generic type beyond its table.
    ZOQ_Signal *vas = ZOQ_GetItemByIndex(f, ZOQ_KindAddressSpace, 0);
    ASSERT_NE(vas, nullptr);
    for (uint64_t index : {100000ull, 1ull << 33})
        EXPECT_EQ(ZOQ_GetFunction(f, vas->item, index)->name, ZOQ_NullStringId) << index;
    EXPECT_EQ(ZOQ_GetMapping(f, vas->item, 1000)->executable, ~0ull);
    ZOQ_GetFunctionValue(vas, 1ull << 33, &out);
    EXPECT_EQ(out.callstack.nameId, ZOQ_NullStringId);
    EXPECT_EQ(ZOQ_GetGenericType(f, 12345), nullptr);
    ZOQ_FreeFile(f);
}

// An item's status enumeration beyond the file's enum table is read at load.
TEST_F(Hostile, ItemStatusEnumBeyondTheTableLoads) {
    std::string good =
        make("status.zoq", small_pages() + "ETD key=1 name=\"state\" status=1\n"
                                           "ESD key=1 number=0 name=\"run\"\n"
                                           "TDL id=0x21 vas=0x10 name=\"other\" status_enum=0x8001\n"
                                           "PRP key=FILE_UNIQUIFIER value=0x5eed\n"
                                           "STS time=1000 task=0x21 status=0\n");
    ZOQ_File *f = ZOQ_LoadFile(good.c_str());
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(f->itemTables[ZOQ_KindStatus].depth, 1u);
    uint64_t record = 0;
    for (uint64_t i = 0; i < f->metadata.items[ZOQ_KindStatus].numEntries; i++)
        if (ZOQ_GetItemByIndex(f, ZOQ_KindStatus, i)->statusEnum != 0)
            record = ZOQ_ItemRecordOffset(f, &f->itemTables[ZOQ_KindStatus], i);
    ASSERT_NE(record, 0u);
    ZOQ_FreeFile(f);
    Bytes bytes = read_all(good);
    ZOQ_PutU16(&bytes[record + ZOQ_ItemStatusEnumAt], 0x8000 | 0x7ABC);
    write_all(path("bad.zoq"), bytes);
    f = ZOQ_LoadFile(path("bad.zoq").c_str());
    ASSERT_NE(f, nullptr);
    float rgb[3];
    uint8_t any = 0;
    bool seen = false;
    for (uint64_t i = 0; i < f->metadata.items[ZOQ_KindStatus].numEntries; i++) {
        ZOQ_Signal *s = ZOQ_GetItemByIndex(f, ZOQ_KindStatus, i);
        ZOQ_StatusColor(rgb, s, 1, 0, 0, &any);
        if ((s->statusEnum & 0x7FFF) == 0x7ABC) {
            seen = true;
            EXPECT_FALSE(ZOQ_StatusFlag(f, s->statusEnum, 0)); // the empty enum has no values
            EXPECT_EQ(any, 0);
        }
    }
    EXPECT_TRUE(seen);
    ZOQ_FreeFile(f);
}

// Paths that are not regular files are refused with a message: none blocks
// (a FIFO without a writer) or ends the process. Each load runs in a child
// with a bound, so that a blocking open fails the test instead of hanging it.
TEST_F(Hostile, PathsThatAreNotRegularFilesAreRefused) {
    std::string fifo = path("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    write_all(path("empty.zoq"), {});
    const struct {
        std::string path;
        const char *message;
    } cases[] = {{dir_, "is not a regular file"},        {fifo, "is not a regular file"},
                 {"/dev/null", "is not a regular file"}, {"/proc/self/status", "ZOQ: No header"},
                 {"/proc/self/mem", "ZOQ: No header"},   {path("empty.zoq"), "ZOQ: No header"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        std::string err_path = path("load.err");
        pid_t child = fork();
        if (child == 0) {
            if (freopen(err_path.c_str(), "w", stderr) == nullptr) _exit(126);
            ZOQ_File *f = ZOQ_LoadFile(c.path.c_str());
            fflush(stderr);
            _exit(f == nullptr ? 0 : 1);
        }
        EXPECT_EQ(testutil::wait_bounded(child, 20), 0);
        std::ifstream in(err_path);
        std::string err((std::istreambuf_iterator<char>(in)), {});
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
    }
}

} // namespace
