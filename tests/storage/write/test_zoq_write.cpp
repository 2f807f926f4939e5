// The writer's lifecycle through its public functions, read back with the
// reader: the message limiter, options, create, publish, reopen, close, the
// reference translation, and the faults the writer mends.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "zoqw_test_util.h"
#include "common/zoqgen.h"
#include "foundation/genalloc.h"
#include "foundation/genformat.h"
#include "storage/common/cvtswitch.h"
#include "storage/read/zoq_query.h"
#include "storage/read/zoq_read.h"
#include "storage/write/zoq_write.h"
#include "storage/write/zoq_write_items.h"
#include "storage/write/zoq_write_strings.h"
#include "storage/format/zoq_header.h"
#include "storage/format/zoq_records.h"

namespace {

struct Captured {
    gen_message_code code;
    std::string text;
};
std::vector<Captured> g_messages;

// Records every message that passes the limiter; a code-1 "\1reset" message
// only restarts the limiter's count.
void capture(gen_message_code code, const char *format, va_list args) {
    if (code == 1 && std::strcmp(format, "\1reset") == 0) return;
    char *text = gen_vstrdupf(format, args);
    g_messages.push_back({code, text});
    gen_free_hook(text);
}

void send(gen_message_code code, const char *format, ...) {
    va_list args;
    va_start(args, format);
    gen_message_hook(code, format, args);
    va_end(args);
}

void reset_limiter() { send(1, "\1reset"); }

class Env : public ::testing::Environment {
  public:
    void SetUp() override { ZOQWrite_Init(nullptr, capture); }
};
const auto *g_env = ::testing::AddGlobalTestEnvironment(new Env);

class Writer : public ::testing::Test {
  protected:
    zoqtest::TempDir dir;
    void SetUp() override {
        reset_limiter();
        g_messages.clear();
        zoqwtest::small_page_settings();
    }
    void TearDown() override {
        if (zoqFile.open) ZOQWrite_CloseFile();
        ZOQWrite_FreeState();
    }
    bool saw(const std::string &text) const {
        for (const Captured &m : g_messages)
            if (m.text.find(text) != std::string::npos) return true;
        return false;
    }
};

using zoqwtest::add;
using zoqwtest::data;
using zoqwtest::in_new_file;
using zoqwtest::meta;

constexpr uint64_t kVas = 0x10, kTask = 0x20, kVar = 0x30;

// An address space, a task and a UINT64 variable of the address space with
// count values newest first from time 1000 down.
void small_trace(uint32_t count) {
    ZOQ_Entry tgt = meta(ZOQ_TGT);
    tgt.data.tgt.frequency = 1000000;
    add(tgt);
    ZOQ_Entry adl = meta(ZOQ_ADL);
    adl.data.adl.id = kVas;
    adl.data.adl.name = ZOQWrite_StringId("proc", true, nullptr);
    adl.data.adl.exeName = ZOQWrite_StringId("proc.elf", true, nullptr);
    add(adl);
    ZOQ_Entry tdl = meta(ZOQ_TDL);
    tdl.data.tdl.id = kTask;
    tdl.data.tdl.vasId = kVas;
    tdl.data.tdl.name = ZOQWrite_StringId("main", true, nullptr);
    add(tdl);
    ZOQ_Entry vdl = meta(ZOQ_VDL);
    vdl.data.vdl.id = kVar;
    vdl.data.vdl.groupId = kVas;
    vdl.data.vdl.groupType = ZOQ_GroupVas;
    vdl.data.vdl.name = ZOQWrite_StringId("counter", true, nullptr);
    vdl.data.vdl.valueType = ZOQ_VT_UINT64;
    add(vdl);
    for (uint32_t i = 0; i < count; i++) {
        ZOQ_Entry v = data(ZOQ_VAR, 1000 - i);
        v.data.var.id = kVar;
        v.data.var.groupId = kVas;
        v.data.var.groupType = ZOQ_GroupVas;
        v.data.var.task = kTask;
        v.data.var.value = i * 10;
        add(v);
    }
}

ZOQ_Signal *find_signal(ZOQ_File *file, uint8_t kind, const char *name) {
    ZOQ_Signal *signals = nullptr;
    uint32_t n = ZOQ_GetSignals(file, &signals);
    for (uint32_t i = 0; i < n; i++)
        if (signals[i].type == kind && signals[i].name && std::strcmp(signals[i].name, name) == 0) return &signals[i];
    return nullptr;
}

std::vector<uint8_t> file_bytes(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

int open_descriptors() {
    int n = 0;
    DIR *d = opendir("/proc/self/fd");
    while (d && readdir(d)) n++;
    if (d) closedir(d);
    return n;
}

// ---- Limiter ----

TEST_F(Writer, LimiterPassesTwentyFiveThenOnlyLowCodes) {
    for (int i = 1; i <= 26; i++) send(4, "warning %d", i);
    ASSERT_EQ(g_messages.size(), 26u);
    EXPECT_EQ(g_messages[24].text, "warning 25");
    EXPECT_EQ(g_messages[25].text, "future warning messages will be suppressed\n");
    EXPECT_EQ(g_messages[25].code, 4u);
    send(3, "dropped error");
    send(102, "dropped too");
    EXPECT_EQ(g_messages.size(), 26u);
    send(2, "fatal passes");
    send(4, "warning after reset");
    ASSERT_EQ(g_messages.size(), 28u);
    EXPECT_EQ(g_messages[27].text, "warning after reset");
}

// ---- Options ----

struct OptionCase {
    const char *arg;
    const char *next;
    uint32_t used;
    const char *warning; // expected message, or ""
};

TEST_F(Writer, ParseOptionTable) {
    const OptionCase cases[] = {
        {"--raw_page_size", "5000", 2, "raw_page_size is too small; increasing to 8K"},
        {"--raw_page_size", "12289", 2, "adjusting raw_page_size to be page aligned"},
        {"--branch_page_size", "12288", 2, "adjusting branch_page_size to be page aligned"},
        {"--sum_page_size", "61440", 2, "adjusting sum_page_size to be page aligned"},
        {"--raw_page_size", "524288", 2, ""},
        {"--raw_page_size", "524289", 0, "raw_page_size of 528384 is too large"},
        {"--raw_page_size", "1048576", 0, "too large"},
        {"--raw_page_size", "12x", 0, ""},
        {"--raw_page_size", "x12", 0, ""},
        {"--raw_page_size", nullptr, 0, ""},
        {"--no_such_option", "5", 0, ""},
        {"-XWriteStats", nullptr, 1, ""},
        {"-xWriteStats", nullptr, 0, ""},
        {"-XNoSuchSwitch", nullptr, 0, ""},
        {"-XGenerateQMT", nullptr, 0, ""}, // fixed
        {"-Gsafe_tsc", "12", 1, ""},
        {"-Gsafe_tsc", "12a", 0, ""},
        {"-Gother", "1", 0, ""},
        {"--escape_strings", "0", 2, ""},
    };
    for (const OptionCase &c : cases) {
        g_messages.clear();
        reset_limiter();
        EXPECT_EQ(ZOQWrite_ParseOption(c.arg, c.next), c.used) << c.arg << " " << (c.next ? c.next : "");
        if (*c.warning) {
            EXPECT_TRUE(saw(c.warning)) << c.arg << " " << c.next;
        }
    }
    EXPECT_EQ(zoqSettings.rawPageSize, 524288u) << "refused sizes leave the setting";
    EXPECT_EQ(zoqSettings.branchPageSize, 16384u) << "raised to the next power of two";
    EXPECT_EQ(zoqSettings.sumPageSize, 65536u) << "raised to the next power of two";
    EXPECT_EQ(zoqSettings.escapeStrings, 1);
    EXPECT_EQ(zoqSettings.safeTsc, 12u);
    EXPECT_EQ(cvtswitch.value[CVT_WriteStats], 1);
    ZOQWrite_ParseOption("--window_size", "4096");
    ZOQWrite_ParseOption("--min_pts_per_window", "2");
    EXPECT_EQ(zoqSettings.minPointsPerWindow, 8192u);
    uint32_t count = 0;
    EXPECT_EQ(ZOQWrite_GetSwitches(&count), cvtswitch.value);
    EXPECT_EQ(count, 62u);
    EXPECT_EQ(ZOQWrite_InterfaceVersion(), 9u);
}

// ---- Create, publish, close ----

TEST_F(Writer, CreatedFileReadsBack) {
    std::string path = dir.path("a.zoq");
    ASSERT_EQ(ZOQWrite_CreateFile(path.c_str()), 1);
    small_trace(500);
    ZOQ_Entry pub = meta(ZOQ_PUB);
    add(pub);
    EXPECT_TRUE(zoqtest::TempDir().dir.size() > 0);
    struct stat st;
    EXPECT_EQ(stat((path + ".ready").c_str(), &st), 0) << "the first PUB makes the marker";
    ZOQWrite_CloseFile();
    ZOQ_File *file = ZOQ_LoadFile(path.c_str());
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->header.version, 53u);
    EXPECT_EQ(file->header.sequence, 3u); // create, PUB, close
    EXPECT_EQ(file->metadata.flags & 1, 0u);
    EXPECT_EQ(file->metadata.lastTsc, 1000u);
    EXPECT_EQ(file->metadata.firstTsc, 501u);
    EXPECT_EQ(file->metadata.validFromTsc, 501u);
    EXPECT_FLOAT_EQ(file->metadata.percentComplete, 100.0f);
    ZOQ_Signal *var = find_signal(file, ZOQ_KindVariable, "counter");
    ASSERT_NE(var, nullptr);
    EXPECT_EQ(var->recordCount, 500u);
    EXPECT_EQ(var->minValue, 0u);
    EXPECT_EQ(var->maxValue, 4990u);
    EXPECT_NE(find_signal(file, ZOQ_KindStatus, "main"), nullptr);
    EXPECT_NE(find_signal(file, ZOQ_KindStatus, "proc"), nullptr) << "the address space's binary status";
    EXPECT_NE(find_signal(file, ZOQ_KindAddressSpace, "proc"), nullptr);
    EXPECT_NE(find_signal(file, ZOQ_KindExecutable, "proc.elf"), nullptr);
    // Raw records: TSC, value, PC, the task's status item index.
    ZOQ_StreamDescriptor *d = &var->item->resolutions[0];
    ZOQ_PageIterator itr{};
    ASSERT_TRUE(ZOQ_PageIterInitAtIndex(&itr, ZOQ_GetPageCache(file), d, 499));
    const uint8_t *r = ZOQ_PageIterCurrent(&itr);
    EXPECT_EQ(ZOQ_GetU64(r), 501u);
    EXPECT_EQ(ZOQ_GetU64(r + 8), 4990u);
    EXPECT_EQ(ZOQ_GetU64(r + 24), find_signal(file, ZOQ_KindStatus, "main")->item->index);
    ZOQ_PageIterDestroy(&itr);
    ZOQ_FreeFile(file);
}

TEST_F(Writer, CloseWithoutDataMarksItemsEmpty) {
    std::string path = dir.path("empty.zoq");
    ASSERT_EQ(ZOQWrite_CreateFile(path.c_str()), 1);
    small_trace(0);
    ZOQWrite_CloseFile();
    ZOQ_File *file = ZOQ_LoadFile(path.c_str());
    ASSERT_NE(file, nullptr);
    ZOQ_Signal *var = find_signal(file, ZOQ_KindVariable, "counter");
    ASSERT_NE(var, nullptr);
    EXPECT_EQ(var->item->record.flags & (ZOQ_ItemNoData | ZOQ_ItemBeginsOpen), ZOQ_ItemNoData);
    ZOQ_FreeFile(file);
}

TEST_F(Writer, OutOfOrderDataIsDroppedWithFiveWarnings) {
    std::string path = dir.path("order.zoq");
    ASSERT_EQ(ZOQWrite_CreateFile(path.c_str()), 1);
    small_trace(1);
    for (int i = 0; i < 7; i++) {
        ZOQ_Entry v = data(ZOQ_VAR, 2000 + i);
        v.data.var.id = kVar;
        v.data.var.groupId = kVas;
        v.data.var.groupType = ZOQ_GroupVas;
        add(v);
    }
    int warnings = 0;
    for (const Captured &m : g_messages) warnings += m.text.rfind("skipped out of order data", 0) == 0;
    EXPECT_EQ(warnings, 5);
    EXPECT_TRUE(saw("future out of order data will be ignored silently"));
    EXPECT_TRUE(saw("\tHistory TSC:  (2000 > 1000)"));
    ZOQWrite_CloseFile();
    ZOQ_File *file = ZOQ_LoadFile(path.c_str());
    EXPECT_EQ(find_signal(file, ZOQ_KindVariable, "counter")->recordCount, 1u);
    ZOQ_FreeFile(file);
}

TEST_F(Writer, DispatchFollowsTheMetadataByte) {
    std::string path = dir.path("dispatch.zoq");
    ASSERT_EQ(ZOQWrite_CreateFile(path.c_str()), 1);
    small_trace(1);
    // A PUB submitted as data carries a time and goes through the data
    // filter; as metadata it only publishes.
    uint32_t before = zoqFile.header.sequence;
    ZOQ_Entry pub = data(ZOQ_PUB, 900);
    add(pub);
    EXPECT_EQ(zoqFile.header.sequence, before + 1);
    EXPECT_EQ(zoqFile.metadata.firstTsc, 900u);
    ZOQ_Entry pub2 = meta(ZOQ_PUB);
    pub2.time = 5;
    add(pub2);
    EXPECT_EQ(zoqFile.metadata.firstTsc, 900u);
}

TEST_F(Writer, UniquifierPropertyAndLogStart) {
    std::string path = dir.path("uniq.zoq");
    ASSERT_EQ(ZOQWrite_CreateFile(path.c_str()), 1);
    ZOQ_Entry prp = meta(ZOQ_PRP);
    prp.data.prp.key = ZOQ_PROP_FILE_UNIQUIFIER;
    prp.data.prp.value = 0x1122334455667788ull;
    add(prp);
    ZOQWrite_SetLogStart(777);
    ZOQ_Entry missing = meta(ZOQ_PRP);
    missing.data.prp.kind = ZOQ_KindStatus;
    missing.data.prp.id = 99;
    missing.data.prp.key = ZOQ_PROP_SWT_TYPE;
    add(missing);
    EXPECT_TRUE(saw("set property failed to find item"));
    small_trace(3);
    ZOQWrite_CloseFile();
    ZOQ_File *file = ZOQ_LoadFile(path.c_str());
    EXPECT_EQ(file->metadata.fileUniquifier, 0x1122334455667788ull);
    EXPECT_EQ(file->metadata.currentTsc, 777u);
    ZOQ_FreeFile(file);
}

// ---- Reopen ----

// Declares, in the open file, the generic signal "found" of the address
// space "Search Results" with the fields of a filter export.
void declare_found() {
    ZOQWrite_DeclareAddressSpace(0xAA00000000ull, 0, 0, "Search Results", "");
    ZOQWrite_DeclareGenericField(0xA000000000ull, "Value", ZOX_String, 8, 0xFFFF, 0, 0);
    ZOQWrite_DeclareGenericField(0xA000000000ull, "Ref", ZOX_Ref, 4, 0xFFFF, 0, 0);
    ZOQWrite_DeclareGenericField(0xA000000000ull, "Signature", ZOX_Signature, 8, 0, 1, 1);
    ZOQ_Entry gdl = meta(ZOQ_GDL);
    gdl.data.gdl.name = ZOQWrite_StringId("found", true, nullptr);
    gdl.data.gdl.id = 0xAB00000000ull;
    gdl.data.gdl.groupId = 0xAA00000000ull;
    gdl.data.gdl.groupType = ZOQ_GroupVas;
    gdl.data.gdl.typeId = 0xA000000000ull;
    add(gdl);
}

// One record of "found" at a time.
void add_found(uint64_t time) {
    ZOQ_Entry gen = data(ZOQ_GEN, time);
    gen.data.gen.id = 0xAB00000000ull;
    gen.data.gen.groupId = 0xAA00000000ull;
    gen.data.gen.groupType = ZOQ_GroupVas;
    ZOQ_PutU64(gen.data.gen.raw, ZOQWrite_StringId("match", false, nullptr));
    ZOQ_PutU32(gen.data.gen.raw + 8, 5);
    add(gen);
}

TEST_F(Writer, ReopenAppendsARevisionAndKeepsTheOldOne) {
    std::string path = dir.path("r.zoq");
    ASSERT_EQ(ZOQWrite_CreateFile(path.c_str()), 1);
    small_trace(300);
    ZOQWrite_CloseFile();
    std::vector<uint8_t> before = file_bytes(path);
    ZOQ_File *old = ZOQ_LoadFile(path.c_str());
    uint64_t oldRevision = old->header.metadataOffset;
    uint64_t oldHandles = 0;
    ZOQ_Signal *signals = nullptr;
    uint32_t oldCount = ZOQ_GetSignals(old, &signals);
    for (uint32_t i = 0; i < oldCount; i++)
        if (signals[i].type != ZOQ_KindExecutable)
            oldHandles = std::max(oldHandles, ZOQ_ItemGetU64(&signals[i].item->record, ZOQ_ItemOwnerIdAt));
    ZOQ_FreeFile(old);

    ASSERT_EQ(ZOQWrite_ReopenFile(path.c_str()), 1);
    struct stat st;
    EXPECT_NE(stat((path + ".ready").c_str(), &st), 0) << "an accepted reopen removes the marker";
    ZOQWrite_AdvanceTime(2000);
    declare_found();
    for (int i = 0; i < 3; i++) add_found(900 - 100 * i);
    // A new registry handle lies above every handle of the old file.
    ZOQ_ItemKey key{0xAB00000000ull, ZOQ_FindVas(0xAA00000000ull)->handle, 0};
    ZOQWrite_Item *generic = ZOQWrite_FindItemPtr(ZOQ_KindGeneric, &key);
    ASSERT_NE(generic, nullptr);
    EXPECT_GT(ZOQ_ItemGetU64(&generic->rec, ZOQ_ItemOwnerIdAt), oldHandles);
    ZOQWrite_CloseFile();
    EXPECT_EQ(stat((path + ".ready").c_str(), &st), 0);

    // Bytes of the old file only gain bits: pages grow past the old counts
    // and branch signatures widen, nothing the old revision counts moves.
    std::vector<uint8_t> after = file_bytes(path);
    ASSERT_GE(after.size(), before.size());
    size_t changed = 0;
    for (size_t i = 24; i < before.size(); i++)
        if ((after[i] & before[i]) != before[i]) changed++;
    EXPECT_EQ(changed, 0u);

    ZOQ_File *file = ZOQ_LoadFile(path.c_str());
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->metadata.previousMetadataOffset, oldRevision);
    ZOQ_Signal *found = find_signal(file, ZOQ_KindGeneric, "found");
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->recordCount, 3u);
    EXPECT_EQ(find_signal(file, ZOQ_KindVariable, "counter")->recordCount, 300u);
    EXPECT_NE(find_signal(file, ZOQ_KindAddressSpace, "Search Results"), nullptr);
    ZOQ_Signal *all = nullptr;
    uint32_t newCount = ZOQ_GetSignals(file, &all);
    EXPECT_GT(newCount, oldCount);
    ZOQ_SetStreamRevision(file, oldRevision);
    ZOQ_PollFile(file);
    EXPECT_EQ(ZOQ_GetSignals(file, &all), oldCount);
    EXPECT_EQ(find_signal(file, ZOQ_KindGeneric, "found"), nullptr);
    ZOQ_Signal *var = find_signal(file, ZOQ_KindVariable, "counter");
    ASSERT_NE(var, nullptr);
    EXPECT_EQ(var->recordCount, 300u);
    ZOQ_FreeFile(file);
}

// Records appended after the old end of the file: its last TSC grows to the
// newest of them, so that the signal, which lasts to the input's end, ends
// there and gives back every record over several leaf pages. The old
// variable keeps its records.
TEST_F(Writer, ReopenedFileCoversDataAfterItsEnd) {
    std::string path = dir.path("late.zoq");
    ASSERT_EQ(ZOQWrite_CreateFile(path.c_str()), 1);
    small_trace(300);
    ZOQWrite_CloseFile();
    ASSERT_EQ(ZOQWrite_ReopenFile(path.c_str()), 1);
    declare_found();
    constexpr uint32_t kRecords = 3000;
    for (uint32_t i = 0; i < kRecords; i++) add_found(100000 - 10 * i);
    ZOQWrite_CloseFile();

    ZOQ_File *file = ZOQ_LoadFile(path.c_str());
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->metadata.lastTsc, 100000u);
    EXPECT_EQ(file->metadata.firstTsc, 701u);
    ZOQ_Signal *found = find_signal(file, ZOQ_KindGeneric, "found");
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->endTsc, 100000u);
    EXPECT_GT(found->item->resolutions[0].depth, 1u) << "the records take more than one leaf page";
    std::vector<ZOQ_Value> out(kRecords + 10);
    uint32_t resolution = 0;
    out.resize(ZOQ_GetEntries(found, 0, 200000, &resolution, out.data(), static_cast<uint32_t>(out.size())));
    EXPECT_EQ(resolution, 0u);
    ASSERT_EQ(out.size(), kRecords);
    EXPECT_EQ(out.front().startTsc, 100000u);
    EXPECT_EQ(out.back().startTsc, 100000u - 10 * (kRecords - 1));
    EXPECT_EQ(find_signal(file, ZOQ_KindVariable, "counter")->recordCount, 300u);
    ZOQ_FreeFile(file);
}

struct RefusedCase {
    const char *name;
    uint32_t offset;
    uint32_t value;
    const char *message; // "" for none
};

TEST_F(Writer, RefusedReopenKeepsMarkerAndDescriptor) {
    std::string path = dir.path("base.zoq");
    ASSERT_EQ(ZOQWrite_CreateFile(path.c_str()), 1);
    small_trace(5);
    ZOQWrite_CloseFile();
    std::vector<uint8_t> good = file_bytes(path);
    uint64_t meta = ZOQ_GetU64(good.data() + ZOQ_HeaderMetadataOffset);
    const RefusedCase cases[] = {
        {"magic", ZOQ_HeaderMagicOffset, 0x51515151, "has wrong magic"},
        {"version52", ZOQ_HeaderVersionOffset, 52, "Cannot reopen"},
        {"streaming", static_cast<uint32_t>(meta + ZOQ_MetadataFlagsOffset), 1, "because it is still streaming"},
    };
    for (const RefusedCase &c : cases) {
        std::string p = dir.path(std::string(c.name) + ".zoq");
        std::vector<uint8_t> bytes = good;
        ZOQ_PutU32(bytes.data() + c.offset, c.value);
        {
            std::ofstream out(p, std::ios::binary);
            out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        }
        std::ofstream(p + ".ready").close();
        g_messages.clear();
        reset_limiter();
        int fds = open_descriptors();
        EXPECT_EQ(ZOQWrite_ReopenFile(p.c_str()), 0) << c.name;
        EXPECT_TRUE(saw(c.message)) << c.name;
        EXPECT_EQ(open_descriptors(), fds) << c.name;
        struct stat st;
        EXPECT_EQ(stat((p + ".ready").c_str(), &st), 0) << c.name << ": a refused file keeps its marker";
        EXPECT_EQ(zoqFile.open, 0);
        ZOQ_Entry e = data(ZOQ_NUL, 1);
        add(e); // ignored
        ZOQWrite_CloseFile(); // nothing
    }
    // Flags 3 (reopen allowed while streaming) are accepted.
    std::string p = dir.path("allowed.zoq");
    std::vector<uint8_t> bytes = good;
    ZOQ_PutU32(bytes.data() + meta + ZOQ_MetadataFlagsOffset, 3);
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char *>(bytes.data()),
                                             static_cast<std::streamsize>(bytes.size()));
    EXPECT_EQ(ZOQWrite_ReopenFile(p.c_str()), 1);
    ZOQWrite_CloseFile();
    // A short file and a missing one fail with a warning, which names the
    // file and the reason and leaves the caller going on.
    std::string shortPath = dir.path("short.zoq");
    std::ofstream(shortPath, std::ios::binary).write("\x7fZOQ", 4);
    const std::string missing = dir.path("missing.zoq");
    g_messages.clear();
    EXPECT_EQ(ZOQWrite_ReopenFile(shortPath.c_str()), 0);
    EXPECT_EQ(ZOQWrite_ReopenFile(missing.c_str()), 0);
    ASSERT_EQ(g_messages.size(), 2u);
    EXPECT_EQ(g_messages[0].code, 4u);
    EXPECT_EQ(g_messages[0].text, "Cannot reopen " + shortPath + ": ZOQ: No header");
    EXPECT_EQ(g_messages[1].code, 4u);
    EXPECT_EQ(g_messages[1].text, "Cannot reopen " + missing + ": No such file or directory");
}

// A reopened file whose marker cannot be made again, since a directory took
// its path after the reopen removed it: the close that publishes and the
// abandon that puts the file back each warn, naming the marker with the
// system's reason, and go on as they would; the abandoned file has its old
// bytes back.
TEST_F(Writer, MarkerThatCannotBeMadeIsWarnedOf) {
    for (bool publish : {true, false}) {
        SCOPED_TRACE(publish ? "close" : "abandon");
        std::string path = dir.path(publish ? "closed.zoq" : "abandoned.zoq");
        ASSERT_EQ(ZOQWrite_CreateFile(path.c_str()), 1);
        small_trace(5);
        ZOQWrite_CloseFile();
        const std::vector<uint8_t> before = file_bytes(path);
        ASSERT_EQ(ZOQWrite_ReopenFile(path.c_str()), 1);
        ASSERT_EQ(mkdir((path + ".ready").c_str(), 0700), 0);
        declare_found();
        add_found(900);
        g_messages.clear();
        reset_limiter();
        if (publish)
            EXPECT_EQ(ZOQWrite_CloseFile(), 1);
        else
            ZOQWrite_AbandonFile();
        ASSERT_EQ(g_messages.size(), 1u);
        EXPECT_EQ(g_messages[0].code, 4u);
        EXPECT_EQ(g_messages[0].text, "Cannot create the marker file " + path + ".ready: Is a directory");
        EXPECT_EQ(file_bytes(path) == before, !publish);
    }
}

// A file with the items the refusals below damage: 61 variables, so that
// the Variable item table is a branch page over two leaves (39 records to a
// leaf), two tasks with an Event item each, and the Generic item "found".
void refusable_trace() {
    small_trace(5);
    ZOQ_Entry tdl = meta(ZOQ_TDL);
    tdl.data.tdl.id = kTask + 1;
    tdl.data.tdl.vasId = kVas;
    tdl.data.tdl.name = ZOQWrite_StringId("other", true, nullptr);
    add(tdl);
    for (uint64_t i = 1; i <= 60; i++) {
        ZOQ_Entry vdl = meta(ZOQ_VDL);
        vdl.data.vdl.id = kVar + i;
        vdl.data.vdl.groupId = kVas;
        vdl.data.vdl.groupType = ZOQ_GroupVas;
        vdl.data.vdl.name = ZOQWrite_StringId(("v" + std::to_string(i)).c_str(), true, nullptr);
        vdl.data.vdl.valueType = ZOQ_VT_UINT64;
        add(vdl);
    }
    for (uint64_t i = 1; i <= 60; i++) {
        ZOQ_Entry v = data(ZOQ_VAR, 990 - i);
        v.data.var.id = kVar + i;
        v.data.var.groupId = kVas;
        v.data.var.groupType = ZOQ_GroupVas;
        v.data.var.task = kTask;
        v.data.var.value = i;
        add(v);
    }
    declare_found();
    add_found(900);
}

// The error messages captured so far.
std::vector<std::string> errors() {
    std::vector<std::string> texts;
    for (const Captured &m : g_messages)
        if (m.code <= 3) texts.push_back(m.text);
    return texts;
}

// Each revision the reader refuses at load for its item tables or item
// records, the reopen refuses with the reader's own messages (one check
// decides for both), and before it writes a byte or removes the marker: an
// item table of more records than the file can hold; the second leaf of
// the Variable item table beyond the end of the file; a Variable item whose
// raw tree begins beyond it; a Generic item that names a generic type the
// file does not have; two Event items whose address-space aliases lead to
// each other. The sound file is taken.
TEST_F(Writer, ReopenRefusesWhatTheReaderRefuses) {
    std::string path = dir.path("base.zoq");
    ASSERT_EQ(ZOQWrite_CreateFile(path.c_str()), 1);
    refusable_trace();
    ZOQWrite_CloseFile();
    const std::vector<uint8_t> good = file_bytes(path);
    ZOQ_File *f = ZOQ_LoadFile(path.c_str());
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(f->itemTables[ZOQ_KindVariable].depth, 2u);
    ASSERT_EQ(f->metadata.items[ZOQ_KindVariable].numEntries, 61u);
    ASSERT_EQ(f->metadata.items[ZOQ_KindEvent].numEntries, 2u);
    ASSERT_EQ(f->metadata.items[ZOQ_KindGeneric].numEntries, 1u);
    auto record = [&](uint32_t kind, uint64_t index) {
        return ZOQ_ItemRecordOffset(f, &f->itemTables[kind], index);
    };
    auto owner = [&](uint64_t event) {
        return ZOQ_ItemGetU64(&f->items[ZOQ_KindEvent][event].record, ZOQ_ItemOwnerIdAt);
    };
    struct Patch {
        uint64_t offset, value;
    };
    struct Case {
        const char *name;
        std::vector<Patch> patches;
    };
    // The Variable table's record count in the metadata block.
    const uint64_t variables = f->revision + ZOQ_MetadataItemTablesOffset + ZOQ_KindVariable * ZOQ_StreamRefSize +
                               ZOQ_StreamRefCountOffset;
    const uint64_t second_leaf =
        f->metadata.items[ZOQ_KindVariable].root + ZOQ_BranchEntrySize + ZOQ_BranchChildOffset;
    const std::vector<Case> cases = {
        {"table", {{variables, 1u << 20}}},
        {"leaf", {{second_leaf, 0x7FFFFFFFFFFFFF00ull}}},
        {"tree", {{record(ZOQ_KindVariable, 45) + ZOQ_ItemResolutionsOffset, good.size() + 8192}}},
        {"generic", {{record(ZOQ_KindGeneric, 0) + ZOQ_ItemGenericTypeAt, 9999}}},
        {"aliases",
         {{record(ZOQ_KindEvent, 0) + ZOQ_ItemVasIdAt, owner(1)},
          {record(ZOQ_KindEvent, 1) + ZOQ_ItemVasIdAt, owner(0)}}},
    };
    ZOQ_FreeFile(f);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> bytes = good;
        for (const Patch &patch : c.patches)
            ZOQ_PutU64(bytes.data() + patch.offset, patch.value);
        std::string p = dir.path(std::string(c.name) + ".zoq");
        std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char *>(bytes.data()),
                                                 static_cast<std::streamsize>(bytes.size()));
        std::ofstream(p + ".ready").close();
        reset_limiter();
        g_messages.clear();
        EXPECT_EQ(ZOQ_LoadFile(p.c_str()), nullptr);
        const std::vector<std::string> reader = errors();
        EXPECT_FALSE(reader.empty());
        reset_limiter();
        g_messages.clear();
        int fds = open_descriptors();
        EXPECT_EQ(ZOQWrite_ReopenFile(p.c_str()), 0);
        EXPECT_EQ(errors(), reader);
        EXPECT_EQ(open_descriptors(), fds);
        EXPECT_EQ(zoqFile.open, 0);
        EXPECT_TRUE(file_bytes(p) == bytes) << "the file's bytes changed";
        struct stat st;
        EXPECT_EQ(stat((p + ".ready").c_str(), &st), 0) << "a refused file keeps its marker";
    }
    g_messages.clear();
    ASSERT_EQ(ZOQWrite_ReopenFile(path.c_str()), 1);
    ZOQWrite_CloseFile();
    EXPECT_EQ(errors(), std::vector<std::string>{});
}

// A file whose publish count is two or three below the busy word, appended
// to twice: no publish leaves the busy word as the header's sequence (the
// count steps over it to 0), and after each append the file loads with its
// own data.
// Lifetimes that begin every signal after the data's end give bounds a
// reader refuses: the writer ends with its message before it publishes
// them and leaves no marker, also when a publish before made one; the file
// keeps the revision published before.
TEST(WriterPublish, BoundsReadersRefuseAreNotPublished) {
    const std::string head = R"(TGT frequency=1000000000
ADL id=0x10 name="proc"
VDL id=0x30 group=0x10 group_type=vas name="level" value_type=uint64
)";
    const std::string value = "VAR time=1000 id=0x30 group=0x10 group_type=vas value=5\n";
    const std::string begins = "IBE lifetime=BEGIN_AT_SPECIFIED target=ADL id=0x10 time=5000\n"
                               "IBE lifetime=BEGIN_AT_SPECIFIED target=VDL id=0x30 group_type=vas group=0x10 time=5000\n";
    struct Case {
        const char *name;
        std::string script;
        bool earlier; // a revision with the variable was published before
    } cases[] = {
        {"begins before the data", head + begins + value, false},
        {"begins after a publish", head + value + "publish\n" + begins, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        testutil::TempDir dir;
        std::string path = dir.path("late.zoq"), err;
        EXPECT_EQ(testutil::run_zoqgen(dir, c.script, path, &err), 1);
        EXPECT_EQ(err, "zoqgen: fatal: Cannot publish " + path + ": its time bounds would be inconsistent\n");
        struct stat st;
        EXPECT_NE(stat((path + ".ready").c_str(), &st), 0);
        // The create's revision, without signals, or the one published.
        ZOQ_File *file = ZOQ_LoadFile(path.c_str());
        ASSERT_NE(file, nullptr);
        EXPECT_EQ(file->metadata.flags & ZOQ_MetadataStreaming, ZOQ_MetadataStreaming);
        EXPECT_EQ(find_signal(file, ZOQ_KindVariable, "level") != nullptr, c.earlier);
        ZOQ_FreeFile(file);
    }
}

// Ends that lie before the data: while the file is written its revision
// would be refused (the signals begin at the oldest data so far), so the
// publish asked for is left out with a warning, and the close's revision,
// which readers load, is published with the marker.
TEST(WriterPublish, RevisionReadersRefuseWhileWrittenIsLeftOut) {
    testutil::TempDir dir;
    std::string path = dir.path("ends.zoq"), err;
    EXPECT_EQ(testutil::run_zoqgen(dir, R"(TGT frequency=1000000000
ADL id=0x10 name="proc"
VDL id=0x30 group=0x10 group_type=vas name="level" value_type=uint64
IBE lifetime=END_AT_SPECIFIED target=ADL id=0x10 time=200
IBE lifetime=END_AT_SPECIFIED target=VDL id=0x30 group_type=vas group=0x10 time=200
VAR time=1000 id=0x30 group=0x10 group_type=vas value=5
publish
VAR time=100 id=0x30 group=0x10 group_type=vas value=6
)", path, &err),
              0);
    EXPECT_EQ(err, "zoqgen: warning: Cannot publish " + path + " yet: its time bounds would be inconsistent\n");
    struct stat st;
    EXPECT_EQ(stat((path + ".ready").c_str(), &st), 0);
    ZOQ_File *file = ZOQ_LoadFile(path.c_str());
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->metadata.flags & ZOQ_MetadataStreaming, 0u);
    ZOQ_Signal *level = find_signal(file, ZOQ_KindVariable, "level");
    ASSERT_NE(level, nullptr);
    EXPECT_EQ(level->recordCount, 2u);
    // The create's revision comes right before the close's.
    uint64_t previous = file->metadata.previousMetadataOffset;
    ZOQ_SetStreamRevision(file, previous);
    ZOQ_PollFile(file);
    EXPECT_EQ(find_signal(file, ZOQ_KindVariable, "level"), nullptr);
    EXPECT_EQ(file->metadata.previousMetadataOffset, 0u);
    ZOQ_FreeFile(file);
}

TEST_F(Writer, PublishStepsOverTheBusySequence) {
    std::string path = dir.path("seq.zoq");
    ASSERT_EQ(ZOQWrite_CreateFile(path.c_str()), 1);
    small_trace(300);
    ZOQWrite_CloseFile();
    const std::vector<uint8_t> good = file_bytes(path);
    auto sequence = [](const std::string &p) {
        const std::vector<uint8_t> bytes = file_bytes(p);
        return bytes.size() < ZOQ_HeaderSize ? 0u : ZOQ_GetU32(bytes.data() + ZOQ_HeaderSequenceOffset);
    };
    // The publishes of one append, counted on a copy far from the busy word.
    std::string counted = dir.path("counted.zoq");
    std::ofstream(counted, std::ios::binary).write(reinterpret_cast<const char *>(good.data()),
                                                   static_cast<std::streamsize>(good.size()));
    const uint32_t before = sequence(counted);
    ASSERT_EQ(ZOQWrite_ReopenFile(counted.c_str()), 1);
    ZOQWrite_CloseFile();
    const uint32_t publishes = sequence(counted) - before;
    ASSERT_GE(publishes, 1u);
    for (const uint32_t start : {0xFFFFFFFDu, 0xFFFFFFFEu}) {
        SCOPED_TRACE(start);
        std::vector<uint8_t> bytes = good;
        ZOQ_PutU32(bytes.data() + ZOQ_HeaderSequenceOffset, start);
        std::ofstream(path, std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        uint32_t want = start;
        for (int append = 0; append < 2; append++) {
            SCOPED_TRACE(append);
            ASSERT_EQ(ZOQWrite_ReopenFile(path.c_str()), 1);
            ZOQWrite_CloseFile();
            for (uint32_t k = 0; k < publishes; k++)
                if (++want == ZOQ_SequenceBusy) want = 0;
            EXPECT_EQ(sequence(path), want);
            ZOQ_File *file = ZOQ_LoadFile(path.c_str());
            ASSERT_NE(file, nullptr) << "the file no longer loads";
            ZOQ_Signal *counter = find_signal(file, ZOQ_KindVariable, "counter");
            ASSERT_NE(counter, nullptr);
            EXPECT_EQ(counter->recordCount, 300u);
            ZOQ_FreeFile(file);
        }
    }
}

TEST_F(Writer, OpenFailureMessageTakesThePathAsText) {
    std::string path = dir.path("no/such/dir/%s%n%d.zoq");
    g_messages.clear();
    EXPECT_EQ(ZOQWrite_CreateFile(path.c_str()), 0);
    ASSERT_EQ(g_messages.size(), 1u);
    EXPECT_EQ(g_messages[0].code, 102u);
    EXPECT_EQ(g_messages[0].text, path);
}

// A file still being written that may be reopened, whose variable has an
// explicit begin and end, and one whose variable has neither: records of
// the appended signal at 900 to 700. The explicit lifetime comes back as it
// was; an open one takes the appended data's times, the begin that of the
// oldest and the end that of the newest, as a created file's items do.
TEST_F(Writer, ReopenedItemsKeepTheLifetimeTheirFileGaveThem) {
    struct Case {
        const char *name;
        bool explicitLifetime;
        uint64_t begin, end;
    };
    const Case cases[] = {
        {"explicit begin and end", true, 650, 1200},
        {"open begin and end", false, 700, 900},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = dir.path(std::string(c.explicitLifetime ? "explicit" : "open") + ".zoq");
        ASSERT_EQ(ZOQWrite_CreateFile(path.c_str()), 1);
        small_trace(0);
        if (c.explicitLifetime)
            for (uint32_t lifetime : {ZOQ_END_AT_SPECIFIED, ZOQ_BEGIN_AT_SPECIFIED}) {
                ZOQ_Entry ibe = meta(ZOQ_IBE);
                ibe.time = lifetime == ZOQ_BEGIN_AT_SPECIFIED ? c.begin : c.end;
                ibe.data.ibe.lifetime = lifetime;
                ibe.data.ibe.targetType = ZOQ_VDL;
                ibe.data.ibe.targetId = kVar;
                ibe.data.ibe.groupType = ZOQ_GroupVas;
                ibe.data.ibe.groupId = kVas;
                add(ibe);
            }
        small_trace(300);
        ZOQWrite_Publish();
        ZOQWrite_AbandonFile(); // a created file keeps the revision it published
        ZOQ_File *streaming = ZOQ_LoadFile(path.c_str());
        ASSERT_NE(streaming, nullptr);
        ASSERT_NE(streaming->metadata.flags & ZOQ_MetadataStreaming, 0u);
        ZOQ_AllowReopenWhileStreaming(streaming);
        ZOQ_FreeFile(streaming);

        ASSERT_EQ(ZOQWrite_ReopenFile(path.c_str()), 1);
        declare_found();
        for (int i = 0; i < 3; i++) add_found(900 - 100 * i);
        ZOQWrite_CloseFile();
        ZOQ_File *file = ZOQ_LoadFile(path.c_str());
        ASSERT_NE(file, nullptr);
        ZOQ_Signal *var = find_signal(file, ZOQ_KindVariable, "counter");
        ASSERT_NE(var, nullptr);
        const ZOQ_ItemRecord &rec = var->item->record;
        EXPECT_EQ(rec.beginTsc, c.begin);
        EXPECT_EQ(rec.endTsc, c.end);
        EXPECT_EQ(rec.flags & ZOQ_ItemBeginsOpen, 0u);
        EXPECT_EQ((rec.flags & (ZOQ_ItemAtInputStart | ZOQ_ItemAtInputEnd)) == 0, c.explicitLifetime);
        ZOQ_FreeFile(file);
    }
}

TEST_F(Writer, FrozenItemsIgnoreDataAndMappings) {
    std::string path = dir.path("frozen.zoq");
    ASSERT_EQ(ZOQWrite_CreateFile(path.c_str()), 1);
    ZOQ_Entry adl = meta(ZOQ_ADL);
    adl.data.adl.id = 0x77;
    adl.data.adl.name = ZOQWrite_StringId("noexe", true, nullptr);
    adl.data.adl.exeName = ZOQ_NullStringId;
    add(adl);
    small_trace(10);
    ZOQWrite_CloseFile();
    ASSERT_EQ(ZOQWrite_ReopenFile(path.c_str()), 1);
    // The same declarations find the frozen items; their data and a first
    // executable mapping are dropped instead of reaching trees they lack.
    adl.data.adl.exeName = ZOQWrite_StringId("late.elf", true, nullptr);
    add(adl);
    small_trace(20);
    ZOQWrite_CloseFile();
    ZOQ_File *file = ZOQ_LoadFile(path.c_str());
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(find_signal(file, ZOQ_KindVariable, "counter")->recordCount, 10u);
    ZOQ_FreeFile(file);
}

TEST_F(Writer, TranslateRefAnswersAllOnesForUnknownReferences) {
    std::string path = dir.path("t.zoq");
    ASSERT_EQ(ZOQWrite_CreateFile(path.c_str()), 1);
    small_trace(3);
    const uint64_t none = ~0ull;
    EXPECT_EQ(ZOQWrite_TranslateRef(5, ZOQ_KindVariable, kVar, kVas, 0, ZOQ_GroupVas), 0u);
    EXPECT_EQ(ZOQWrite_TranslateRef(5, ZOQ_KindStatus, kTask, 0, 0, ZOQ_GroupVas), 1u) << "after the address space's status";
    EXPECT_EQ(ZOQWrite_TranslateRef(5, ZOQ_KindVariable, kVar, 0x999, 0, ZOQ_GroupVas), none);
    EXPECT_EQ(ZOQWrite_TranslateRef(5, ZOQ_KindStack, 1, kTask, 0, ZOQ_GroupVas), none);
    EXPECT_EQ(ZOQWrite_TranslateRef(5, ZOQ_KindStack, 1, ~0ull, 0, ZOQ_GroupVas), none);
    EXPECT_EQ(ZOQWrite_TranslateRef(5, ZOQ_KindGeneric, 1, kVas, 0, ZOQ_GroupVas), none);
    EXPECT_EQ(ZOQWrite_TranslateRef(5, ZOQ_KindCallstack, 0x999, 0, 0, ZOQ_GroupVas), none);
    EXPECT_EQ(ZOQWrite_TranslateRef(5, ZOQ_KindStringVariable, 1, kTask, 0, ZOQ_GroupSwt), none);
    EXPECT_EQ(ZOQWrite_TranslateRef(5, 42, 1, 0, 0, ZOQ_GroupVas), none);
    EXPECT_TRUE(saw("Unknown translation type: 42"));
}

TEST_F(Writer, StringsInternOnceAndEscape) {
    ZOQWrite_ParseOption("--escape_strings", "1");
    std::string path = dir.path("s.zoq");
    ASSERT_EQ(ZOQWrite_CreateFile(path.c_str()), 1);
    EXPECT_EQ(ZOQWrite_InternString("", true) >> 8, 0u) << "the empty text is first, at offset 0";
    uint64_t a = ZOQWrite_StringId("alpha", true, nullptr);
    EXPECT_EQ(ZOQWrite_StringId("alpha", true, nullptr), a);
    uint64_t raw = zoqFile.metadata.constStrings.numRawBytes;
    ZOQWrite_StringId("alpha", true, nullptr);
    EXPECT_EQ(zoqFile.metadata.constStrings.numRawBytes, raw);
    uint64_t e1 = ZOQWrite_StringId("eph", false, nullptr);
    EXPECT_EQ(e1 & 2, 2u);
    EXPECT_EQ(ZOQWrite_StringId("eph", false, nullptr), e1);
    uint64_t bell = ZOQWrite_StringId("a\ab\x01", true, nullptr);
    EXPECT_STREQ(ZOQ_StringTableText(zoqFile.strings, bell), "a\\ab\\x01");
    std::string big(70000, 'q');
    uint64_t cut = ZOQWrite_InternString(big.c_str(), true);
    EXPECT_EQ(std::strlen(ZOQ_StringTableText(zoqFile.strings, cut)), 65535u);
    for (int i = 0; i < 5000; i++) ZOQWrite_InternString(("t" + std::to_string(i)).c_str(), true);
    EXPECT_EQ(ZOQWrite_InternString("alpha", true), a) << "still found after the table grew";
    ZOQWrite_CloseFile();
    ZOQ_File *file = ZOQ_LoadFile(path.c_str());
    EXPECT_STREQ(ZOQ_GetString(file, a), "alpha");
    EXPECT_STREQ(ZOQ_GetString(file, e1), "eph");
    EXPECT_EQ(std::strlen(ZOQ_GetString(file, cut)), 65535u);
    ZOQ_FreeFile(file);
}

// A created file whose variable takes more records than five levels of
// 512-byte leaves (16 records) and 64-byte branch pages (2 entries) hold is
// not published without them: its close ends the process with the reason.
TEST(WriterDeath, TreePastFiveLevelsEndsTheCreatedFile) {
    zoqtest::TempDir dir;
    EXPECT_EXIT(
        {
            ZOQWrite_ResetSettings();
            zoqSettings.rawPageSize = 512;
            zoqSettings.branchPageSize = 64;
            zoqSettings.sumPageSize = 512;
            in_new_file(dir, [&] {
                ZOQ_Entry adl = meta(ZOQ_ADL);
                adl.data.adl.id = 0x10;
                adl.data.adl.name = zoqwtest::text("proc");
                add(adl);
                ZOQ_Entry vdl = meta(ZOQ_VDL);
                vdl.data.vdl.id = 0x30;
                vdl.data.vdl.groupId = 0x10;
                vdl.data.vdl.groupType = ZOQ_GroupVas;
                vdl.data.vdl.name = zoqwtest::text("v");
                vdl.data.vdl.valueType = ZOQ_VT_UINT64;
                add(vdl);
                for (uint64_t i = 16 * 16 + 1; i > 0; i--) {
                    ZOQ_Entry v = data(ZOQ_VAR, 1000 + 10 * i);
                    v.data.var.id = 0x30;
                    v.data.var.groupId = 0x10;
                    v.data.var.groupType = ZOQ_GroupVas;
                    v.data.var.value = i;
                    add(v);
                }
                ZOQWrite_CloseFile();
            });
        },
        ::testing::ExitedWithCode(1),
        "fatal: Cannot publish .*x.zoq: a page tree of 32-byte records needs more than 5 levels\n");
}

TEST(WriterDeath, EphemeralItemNameIsFatal) {
    zoqtest::TempDir dir;
    EXPECT_EXIT(
        in_new_file(dir, [&] {
            ZOQ_Entry adl = meta(ZOQ_ADL);
            adl.data.adl.id = 1;
            adl.data.adl.name = ZOQWrite_StringId("x", false, nullptr);
            add(adl);
        }),
        ::testing::ExitedWithCode(255), "Item cannot have ephemeral name string");
}

TEST(WriterDeath, UnknownGroupOfDeclarationIsFatal) {
    zoqtest::TempDir dir;
    EXPECT_EXIT(
        in_new_file(dir, [&] {
            ZOQ_Entry vdl = meta(ZOQ_VDL);
            vdl.data.vdl.groupType = ZOQ_GroupSwt;
            vdl.data.vdl.groupId = 5;
            add(vdl);
        }),
        ::testing::ExitedWithCode(1), "fatal: unmatched SW thread\n");
}

} // namespace

namespace {

TEST_F(Writer, PeriodicPublishWaitsForARangeThenBacksOff) {
    ZOQWrite_ParseOption("-ZQuickStart", nullptr); // on by default: publish at once
    std::string path = dir.path("p.zoq");
    ASSERT_EQ(ZOQWrite_CreateFile(path.c_str()), 1);
    small_trace(0);
    uint32_t start = zoqFile.header.sequence;
    ZOQWrite_PeriodicPublish();
    EXPECT_EQ(zoqFile.header.sequence, start) << "no data yet";
    ZOQ_Entry v = data(ZOQ_VAR, 1000);
    v.data.var.id = kVar;
    v.data.var.groupId = kVas;
    v.data.var.groupType = ZOQ_GroupVas;
    add(v);
    ZOQWrite_PeriodicPublish();
    EXPECT_EQ(zoqFile.header.sequence, start) << "the file spans no range yet";
    v.time = 900;
    add(v);
    ZOQWrite_PeriodicPublish();
    EXPECT_EQ(zoqFile.header.sequence, start + 1);
    struct stat st;
    EXPECT_EQ(stat((path + ".ready").c_str(), &st), 0);
    ZOQWrite_PeriodicPublish();
    EXPECT_EQ(zoqFile.header.sequence, start + 1) << "half a second has not passed";
    EXPECT_DOUBLE_EQ(zoqFile.publishInterval, 0.5);
}

TEST_F(Writer, EscapedItemNames) {
    ZOQWrite_ParseOption("--escape_strings", "1");
    std::string path = dir.path("e.zoq");
    ASSERT_EQ(ZOQWrite_CreateFile(path.c_str()), 1);
    ZOQWrite_DeclareAddressSpace(1, 0, 0, "tab\there\x02", nullptr);
    ZOQWrite_CloseFile();
    ZOQ_File *file = ZOQ_LoadFile(path.c_str());
    ASSERT_NE(file, nullptr);
    EXPECT_NE(find_signal(file, ZOQ_KindAddressSpace, "tab\\there\\x02"), nullptr);
    ZOQ_FreeFile(file);
}

} // namespace
