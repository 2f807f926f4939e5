// zoqgen: script parsing in process, and whole files made by the program and
// read back through the reader.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "../../tests/storage/zoq_test_builder.h"
#include "storage/read/zoq_read.h"
#include "storage/write/zoq_write.h"
#include "zoqgen_script.h"

namespace {

// Carries what one run of the program leaves for a test to judge. The status is compared first,
// with err as the failure text, since the output file is worth loading only after an exit status
// of 0. The tests of refused scripts and refused resolution scales also search err for the
// expected message.
struct RunResult {
    int status;
    std::string err;
};

// Runs the program on the script with a bound on its run time.
RunResult run_zoqgen(const zoqtest::TempDir &dir, const std::string &script, const std::string &out) {
    std::string scriptPath = dir.path("script.txt"), errPath = dir.path("stderr.txt");
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // script before the command below reads it. A named stream still open at that point could
    // leave the program a truncated script.
    std::ofstream(scriptPath) << script;
    // Stderr goes to a file because std::system hands back only a status. A run past 60 seconds is
    // ended by timeout, which exits with 124, so a hang shows up as a wrong status instead of
    // blocking the tests.
    std::string cmd = "timeout 60 " ZOQGEN_PATH " '" + scriptPath + "' '" + out + "' 2>'" + errPath + "'";
    int status = std::system(cmd.c_str());
    std::ifstream in(errPath);
    std::string err((std::istreambuf_iterator<char>(in)), {});
    // std::system returns a wait status, not an exit code, so it has to be decoded. -1 stands for
    // a shell that did not exit normally or could not be started, and no expected status equals
    // it.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, err};
}

// Any failure of stat counts as absent, not just a missing file.
bool exists(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// Returns the first signal that matches both kind and name, or null. The kind is needed because a
// name alone doesn't say which sort of signal is meant. A signal may have no name, so that is
// tested before strcmp. Callers use the result before they free the file.
ZOQ_Signal *find_signal(ZOQ_File *file, uint8_t kind, const char *name) {
    ZOQ_Signal *signals = nullptr;
    uint32_t n = ZOQ_GetSignals(file, &signals);
    for (uint32_t i = 0; i < n; i++)
        if (signals[i].type == kind && signals[i].name && std::strcmp(signals[i].name, name) == 0) return &signals[i];
    return nullptr;
}

// The options lead because the program refuses an option after the first entry. Tests append their
// records and directives to this text, and rely on its ids (0x10, 0x20, 0x30), its page sizes and
// the 0x5eed value.
std::string header_script() {
    return "# a small trace\n"
           "option raw_page_size 16384\n"
           "option branch_page_size 8192\n"
           "option sum_page_size 16384\n"
           "TGT frequency=1000000000\n"
           "ADL id=0x10 name=\"proc\" exe=\"proc.elf\"\n"
           "TDL id=0x20 vas=0x10 name=\"main task\"\n"
           "VDL id=0x30 group=0x10 group_type=vas name=\"level\" value_type=uint64\n"
           "PRP key=FILE_UNIQUIFIER value=0x5eed\n";
}

TEST(ZoqgenParse, EntryFieldsLandAtTheirOffsets) {
    ZOQ_Entry e;
    std::string error;
    // Mixes number forms on purpose: 0x10 and 16 must give the same value, double:1.5 must store
    // the bit pattern of the double, and -1 must fill all 64 bits of task.
    ASSERT_TRUE(zoqgen_parse_entry("VAR time=77 id=0x10 group_type=vas group=16 value=double:1.5 task=-1", &e, &error))
        << error;
    EXPECT_EQ(e.type, ZOQ_VAR);
    EXPECT_EQ(e.isMetadata, 0);
    EXPECT_EQ(e.time, 77u);
    EXPECT_EQ(e.data.var.id, 16u);
    EXPECT_EQ(e.data.var.groupType, ZOQ_GroupVas);
    double d = 1.5;
    uint64_t bits;
    std::memcpy(&bits, &d, sizeof d);
    EXPECT_EQ(e.data.var.value, bits);
    EXPECT_EQ(e.data.var.task, ~0ull);
    // The four bytes land little-endian from raw[8], so 0x01020304 gives 4, 3, 2, 1 and raw[11] is
    // 1. The form without a field name writes by offset, and @68:4 reaches the field read back as
    // depth.
    ASSERT_TRUE(zoqgen_parse_entry("GEN id=1 group=2 group_type=6 raw@8:4=0x01020304 @68:4=3", &e, &error));
    EXPECT_EQ(e.data.gen.raw[8], 4);
    EXPECT_EQ(e.data.gen.raw[11], 1);
    EXPECT_EQ(e.data.gen.depth, 3);
    ASSERT_TRUE(zoqgen_parse_entry("CMP percent=12.5", &e, &error));
    EXPECT_FLOAT_EQ(e.data.cmp.percent, 12.5f);
    EXPECT_EQ(e.isMetadata, 1);
    // An explicit meta=0 must give 0 here, although the CMP line just before left isMetadata at 1
    // in the same entry. The word null is stored as 1, not 0.
    ASSERT_TRUE(zoqgen_parse_entry("PRP meta=0 kind=Generic key=VAR_IS_STATEFUL value=null", &e, &error));
    EXPECT_EQ(e.isMetadata, 0);
    EXPECT_EQ(e.data.prp.kind, 9);
    EXPECT_EQ(e.data.prp.value, 1u);
    const char *bad[] = {"XYZ a=1", "VAR nosuch=1", "VAR id", "VAR id=zz", "GEN raw@40:4=1", "VAR value=eph:5"};
    for (const char *line : bad) EXPECT_FALSE(zoqgen_parse_entry(line, &e, &error)) << line;
}

TEST(Zoqgen, FileReadsBackWithOneSequencePerPublish) {
    zoqtest::TempDir dir;
    std::string out = dir.path("t.zoq");
    std::string script = header_script();
    // Times fall by 10 with each record, from 100000 at i = 0 to 94010 at i = 599, while the value
    // counts up, so a record read back can be matched to its place in the script.
    for (int i = 0; i < 600; i++) {
        script += "VAR time=" + std::to_string(100000 - 10 * i) + " id=0x30 group=0x10 group_type=vas task=0x20 value=" +
                  std::to_string(i) + "\n";
        // The publishes follow the 201st and 401st records, so the records are spread over three
        // stretches of writing.
        if (i == 200 || i == 400) script += "publish\n";
    }
    RunResult r = run_zoqgen(dir, script, out);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(exists(out + ".ready"));
    std::ifstream in(out, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    // Stops the test on a short file, since the reads below reach byte 23: a u32 at offset 20.
    ASSERT_GE(bytes.size(), 24u);
    EXPECT_EQ(bytes.substr(0, 4), std::string("\x7fZOQ"));
    EXPECT_EQ(ZOQ_GetU32(bytes.data() + 8), 53u);
    EXPECT_EQ(ZOQ_GetU32(bytes.data() + 20), 4u) << "create, two publishes, close";
    ZOQ_File *file = ZOQ_LoadFile(out.c_str());
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->metadata.fileUniquifier, 0x5eedu);
    EXPECT_EQ(file->metadata.rawPageSize, 16384u);
    ZOQ_Signal *level = find_signal(file, 0, "level");
    ASSERT_NE(level, nullptr);
    EXPECT_EQ(level->recordCount, 600u);
    EXPECT_GE(level->item->resolutions[0].depth, 2u) << "small pages give a multi-level tree";
    ZOQ_PageIterator itr{};
    // Index 599 is the last record written and so the one with the lowest time: 100000 - 5990 =
    // 94010, with value 599. Reaching it has to work across the pages of the tree.
    ASSERT_TRUE(ZOQ_PageIterInitAtIndex(&itr, ZOQ_GetPageCache(file), &level->item->resolutions[0], 599));
    EXPECT_EQ(ZOQ_GetU64(ZOQ_PageIterCurrent(&itr)), 100000u - 5990u);
    EXPECT_EQ(ZOQ_GetU64(ZOQ_PageIterCurrent(&itr) + 8), 599u);
    // The iterator works on the file's page cache, so it is released before the file.
    ZOQ_PageIterDestroy(&itr);
    EXPECT_NE(find_signal(file, 2, "main task"), nullptr);
    ZOQ_FreeFile(file);
}

// After stop the program still exits with 0, because only a failed script gives 2, so the missing
// marker and the low flag bit are what tell this file from a closed one. The sequence stays at 1,
// the file's creation, with no publish or close counted.
TEST(Zoqgen, StopLeavesAnUnfinishedFile) {
    zoqtest::TempDir dir;
    std::string out = dir.path("u.zoq");
    RunResult r = run_zoqgen(dir,
                       header_script() + "VAR time=50 id=0x30 group=0x10 group_type=vas value=1\nstop\n"
                                         "VAR time=40 id=0x30 group=0x10 group_type=vas value=2\n",
                       out);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(exists(out + ".ready"));
    ZOQ_File *file = ZOQ_LoadFile(out.c_str());
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->metadata.flags & 1, 1u);
    EXPECT_EQ(file->header.sequence, 1u);
    ZOQ_FreeFile(file);
}

TEST(Zoqgen, ReopenAppendsARevision) {
    zoqtest::TempDir dir;
    std::string out = dir.path("r.zoq");
    RunResult r = run_zoqgen(dir,
                       header_script() + "VAR time=50 id=0x30 group=0x10 group_type=vas value=1\n"
                                         "reopen\n"
                                         "NUL time=60\n"
                                         "VDL id=0x31 group=0x10 group_type=vas name=\"added\" value_type=int32\n"
                                         "VAR time=55 id=0x31 group=0x10 group_type=vas value=-4\n",
                       out);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(exists(out + ".ready"));
    ZOQ_File *file = ZOQ_LoadFile(out.c_str());
    ASSERT_NE(file, nullptr);
    // A nonzero offset shows that the second revision links back to the one before it instead of
    // replacing the file.
    EXPECT_NE(file->metadata.previousMetadataOffset, 0u);
    ZOQ_Signal *added = find_signal(file, 0, "added");
    ASSERT_NE(added, nullptr);
    EXPECT_EQ(added->recordCount, 1u);
    EXPECT_NE(added->item->record.flags & 0x200, 0u) << "created after a reopen";
    // The record written before the reopen must still be reachable through the newest revision.
    EXPECT_EQ(find_signal(file, 0, "level")->recordCount, 1u);
    ZOQ_FreeFile(file);
}

// The switch line goes ahead of the shared header so that it takes effect before the ADL entry
// that names "proc".
TEST(Zoqgen, SwitchesTurnDerivedItemsOff) {
    zoqtest::TempDir dir;
    std::string out = dir.path("s.zoq");
    RunResult r = run_zoqgen(dir, "switch CreateBinaryStatuses off\n" + header_script(), out);
    ASSERT_EQ(r.status, 0) << r.err;
    ZOQ_File *file = ZOQ_LoadFile(out.c_str());
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(find_signal(file, 2, "proc"), nullptr);
    ZOQ_FreeFile(file);
}

// The message is searched for as part of stderr, and starts with the colon and line number,
// counted from 1, that the program reports.
struct BadScript {
    const char *script;
    const char *message;
};

TEST(Zoqgen, BadScriptsFailWithTheirLine) {
    const BadScript cases[] = {
        {"ADL id=1 name=\"a\"\nXYZ a=1\n", ":2: unknown entry type: XYZ"},
        {"ADL id=1\noption raw_page_size 16384\n", ":2: options must come before the first entry"},
        {"option raw_page_size 1048576\n", ":1: option refused"},
        {"switch NoSuchSwitch on\n", ":1: unknown or fixed switch"},
        {"VAR id=\"unterminated\n", ":1: unterminated"},
    };
    for (const BadScript &c : cases) {
        zoqtest::TempDir dir;
        RunResult r = run_zoqgen(dir, c.script, dir.path("bad.zoq"));
        // Status 2 is also what a usage error gives, so the message check below is needed to show
        // that the script itself was refused.
        EXPECT_EQ(r.status, 2) << c.script;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
}

// Every page size from 4096 to 65536 in steps of 4096, given to each of the
// three page-size options: the file zoqgen finishes loads, its pages a power
// of two at least as large as asked for.
TEST(Zoqgen, EveryPageSizeItTakesGivesAFileThatLoads) {
    ZOQWrite_Init(nullptr, nullptr);
    zoqtest::TempDir dir;
    const std::string body = "TGT frequency=1000000000\n"
                             "ADL id=0x10 name=\"proc\"\n"
                             "VDL id=0x30 group=0x10 group_type=vas name=\"level\" value_type=uint64\n"
                             "VAR time=20 id=0x30 group=0x10 group_type=vas value=2\n"
                             "VAR time=10 id=0x30 group=0x10 group_type=vas value=1\n";
    for (const char *option : {"raw_page_size", "branch_page_size", "sum_page_size"}) {
        for (uint32_t size = 4096; size <= 65536; size += 4096) {
            SCOPED_TRACE(std::string(option) + " " + std::to_string(size));
            // The rounds share one process, so an option set in one would otherwise carry into the
            // next and hide which option a failure belongs to.
            ZOQWrite_ResetSettings();
            const std::string out = dir.path("p.zoq");
            std::string error;
            ASSERT_EQ(zoqgen_run("option " + std::string(option) + " " + std::to_string(size) + "\n" + body, "p",
                                 out, &error),
                      ZoqgenResult::Closed)
                << error;
            ZOQ_File *file = ZOQ_LoadFile(out.c_str());
            ASSERT_NE(file, nullptr);
            // The first letter tells the three option names apart, and picks the metadata field
            // that the option sets.
            const uint32_t got = option[0] == 'r'   ? file->metadata.rawPageSize
                                 : option[0] == 'b' ? file->metadata.branchPageSize
                                                    : file->metadata.sumPageSize;
            EXPECT_GE(got, size);
            // A power of two shares no bit with the number below it. For 12288, 12288 & 12287 is
            // 8192, so that size can't be kept as asked and must come back as 16384 or more.
            EXPECT_EQ(got & (got - 1), 0u) << got;
            ZOQ_Signal *level = find_signal(file, 0, "level");
            ASSERT_NE(level, nullptr);
            EXPECT_EQ(level->recordCount, 2u);
            ZOQ_FreeFile(file);
        }
    }
    // Leaves default settings for whatever test runs next in this process.
    ZOQWrite_ResetSettings();
}

// A resolution scale the reader refuses (not a power of two, or 1) ends the
// program before it writes a file; one it takes gives a file that loads.
TEST(Zoqgen, ResolutionScalesTheReaderRefusesWriteNoFile) {
    const std::string body = "TGT frequency=1000000000\n"
                             "ADL id=0x10 name=\"proc\"\n"
                             "VDL id=0x30 group=0x10 group_type=vas name=\"level\" value_type=uint64\n"
                             "VAR time=20 id=0x30 group=0x10 group_type=vas value=2\n"
                             "VAR time=10 id=0x30 group=0x10 group_type=vas value=1\n";
    // The scale 1 is refused although it is a power of two, and 12 because it is not one. These
    // cases run the program separately, since a fatal error ends the process and would take the
    // tests with it.
    const struct {
        uint32_t scale;
        bool loads;
    } cases[] = {{1, false}, {2, true}, {8, true}, {12, false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.scale);
        zoqtest::TempDir dir;
        const std::string out = dir.path("s.zoq");
        RunResult r = run_zoqgen(dir, "option resolution_scale " + std::to_string(c.scale) + "\n" + body, out);
        if (!c.loads) {
            // A fatal error exits with 1, unlike the 2 given for a script error, so this shows the
            // scale got past the script parser and was refused later.
            EXPECT_EQ(r.status, 1);
            EXPECT_NE(r.err.find("fatal: bucket size must be a power of 2"), std::string::npos) << r.err;
            EXPECT_FALSE(exists(out + ".ready"));
            continue;
        }
        EXPECT_EQ(r.status, 0) << r.err;
        ZOQ_File *file = ZOQ_LoadFile(out.c_str());
        ASSERT_NE(file, nullptr);
        EXPECT_EQ(file->metadata.resolutionScale, c.scale);
        ZOQ_FreeFile(file);
    }
}

} // namespace
