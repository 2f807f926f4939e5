// What a trace-file export does to its target beyond the signal it adds: the
// target's own items keep the lifetimes they were given, a write that fails
// midway leaves the target as it was with its marker, and a target valid
// from before its first TSC, or with an item record whose table does not fit,
// is refused unchanged. The loaded trace is the demo (examples/demo.zoqgen),
// written by zoqgen at test time.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "daemon_runner.h"
#include "demo_trace.h"
#include "suite_fixture.h"
#include "storage/common/zoq_endian.h"
#include "storage/common/zoq_generic.h"
#include "storage/format/zoq_header.h"
#include "storage/format/zoq_records.h"
#include "storage/read/zoq_read.h"

namespace {

using daemon_run::DaemonRun;
using daemon_run::DaemonSession;
using daemon_run::Lines;
namespace fs = daemon_run::fs;

using ExportTarget = dstest::DemoWork;

// The replies of a search of every variable and status of a file, without
// progress lines. An export adds an address space, after which the names
// carry their own's ("@proc"), and starts the file at its oldest match, so
// that no value of the target starts at the file's valid-from TSC any more:
// both are taken out, leaving what the target's own items give.
Lines own_signals(const DaemonRun &r) {
    Lines out;
    for (std::string line : testutil::without_prefix(r.out, "filter_percent ")) {
        if (line.rfind("filter_match ", 0) == 0) {
            for (size_t at; (at = line.find("@proc\"")) != std::string::npos;)
                line.erase(at, 5);
            line.erase(line.rfind(' '));
        }
        out.push_back(line);
    }
    return out;
}

const char *kOwnSearch = "type 0\ntype 2\nsearchall\nvar1 *\nstatus *\nnext 100 0 true u2\n";

// A variable of the target's task, three values at the given TSCs (oldest
// first) and an explicit end, or the task's statuses Ready, Running, Ready
// and an explicit end of the task.
std::string ended_target(const std::string &ibe, uint64_t a, uint64_t b, uint64_t c, bool statuses) {
    std::string s = "TGT frequency=1000000000\n"
                    "ADL id=0x10 name=\"proc\" exe=\"proc.elf\"\n"
                    "ETD key=1 name=\"TaskState\" status=1 wildcard=0\n"
                    "ESD key=1 number=0 name=\"Running\" red=0 green=200 blue=0 flag0=1 flag1=1\n"
                    "ESD key=1 number=1 name=\"Ready\" red=140 green=209 blue=133\n"
                    "TDL id=0x20 vas=0x10 name=\"main\" status_enum=0x8001\n"
                    "VDL id=0x30 group=0x10 group_type=vas name=\"level\" value_type=uint64\n" +
                    ibe + "\n";
    int n = 3;
    for (uint64_t t : {c, b, a}) {
        if (statuses)
            s += "STS time=" + std::to_string(t) + " task=0x20 status=" + std::to_string(n % 2) + " value=1\n";
        else
            s += "VAR time=" + std::to_string(t) + " id=0x30 group=0x10 group_type=vas task=0x20 value=" +
                 std::to_string(n) + "\n";
        n--;
    }
    return s + "close\n";
}

// Targets whose items have an explicit end, after and before the demo's
// matches: an export of the demo's variables keeps those ends, so that a
// search of the target's own variables and statuses gives the same replies
// before and after it, every value inside the lifetime it had.
TEST_F(ExportTarget, ExportKeepsTheLifetimesOfTheTargetsItems) {
    struct Case {
        const char *name;
        std::string script;
        size_t matches;
    };
    const std::string level_end = "IBE lifetime=END_AT_SPECIFIED target=VDL id=0x30 group_type=vas group=0x10 time=";
    const std::string task_end = "IBE lifetime=END_AT_SPECIFIED target=TDL id=0x20 time=";
    const Case cases[] = {
        {"variable ending after the matches", ended_target(level_end + "40000", 20000, 25000, 30000, false), 3},
        {"variable ending inside the matches", ended_target(level_end + "400", 100, 200, 300, false), 3},
        {"task ending after the matches", ended_target(task_end + "40000", 20000, 25000, 30000, true), 3},
    };
    std::string demo = make_demo();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string target = make_trace("t.zoq", c.script);
        DaemonRun before = run("load " + target + "\n" + kOwnSearch);
        EXPECT_EQ(before.exit_code, 0);
        Lines want = own_signals(before);
        size_t matches = 0;
        for (const std::string &line : want)
            matches += line.rfind("filter_match ", 0) == 0;
        EXPECT_EQ(matches, c.matches) << testing::PrintToString(want);

        DaemonRun r = run("load " + demo + "\ntype 0\nsearchall\nvar1 *\nexport " + target +
                          " res\nprev 100 100000 true u1\nexport\nload " + target + "\n" + kOwnSearch);
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_EQ(r.err, Lines{});
        Lines got = own_signals(r);
        ASSERT_GE(got.size(), 2u);
        EXPECT_EQ(got[0], "merge_signal 734439407616 730144440320");
        EXPECT_EQ(got[1], "filter_done");
        EXPECT_EQ(Lines(got.begin() + 2, got.end()), want);
    }
}

// The demo's statuses, variables and calls as a search of all of them
// reports them, tagged v.
const char *kDemoSearch = "type 0\ntype 2\ntype 4\nsearchall\nvar1 *\nstatus *\nfee *\nnext 10000 0 true v\n";

// The replies of a search, without progress lines.
Lines filter_replies(const Lines &lines) {
    Lines out;
    for (const std::string &line : testutil::without_prefix(lines, "filter_percent "))
        if (line.rfind("filter_", 0) == 0)
            out.push_back(line);
    return out;
}

size_t count_matches(const Lines &lines) {
    size_t n = 0;
    for (const std::string &line : lines)
        n += line.rfind("filter_match ", 0) == 0;
    return n;
}

// A copy of the demo with its marker as the target, and a limit on the size
// of the files the daemon writes: 4 KiB above the target's, where the
// export's first write past the target's end fails with EFBIG, and one that
// only the metadata block of the final publish passes, where the new
// revision's pages are all written and its header is not, each with SIGXFSZ
// ignored and at its default action (as `ulimit -f` leaves it). The daemon
// ends with the writer's message and 255, as for any failed write, and
// before that puts the target back: every byte as it was, the marker made
// again, so that it loads and searches as before.
TEST_F(ExportTarget, ExportWhoseWriteFailsLeavesTheTargetAsItWas) {
    const std::string demo = make_demo();
    const std::string session = "load " + demo + "\ntype 0\ntype 2\nsearchall\nvar1 *\nstatus *\nexport ";
    const std::string search = " res\nnext 2000 0 true u1\nexport\n";
    const std::string error = "filter_zoqexport_error \"write call failed\"";
    // The size of the target after a sound export.
    const std::string sound = make_demo("sound.zoq");
    const uint64_t size = dstest::read_bytes(sound).size();
    DaemonRun r = run(session + sound + search);
    EXPECT_EQ(r.exit_code, 0);
    const uint64_t grown = dstest::read_bytes(sound).size();
    ASSERT_GT(grown, size + 8192);
    DaemonRun want = run("load " + demo + " checkforready\n" + kDemoSearch);
    EXPECT_EQ(want.exit_code, 0);
    EXPECT_GT(count_matches(want.out), 0u);
    struct Case {
        const char *name;
        uint64_t limit;
        bool default_signal; // SIGXFSZ at its default action, else ignored
        Lines replies;
    };
    const Lines published = {"merge_signal 734439407616 730144440320", error};
    const Case cases[] = {
        {"first write past the end", size + 4096, false, {error}},
        {"first write past the end, SIGXFSZ at its default", size + 4096, true, {error}},
        {"final publish", grown - 4096 + 100, false, published},
        {"final publish, SIGXFSZ at its default", grown - 4096 + 100, true, published},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string target = make_demo("target.zoq");
        ASSERT_TRUE(fs::exists(target + ".ready"));
        const dstest::Bytes bytes = dstest::read_bytes(target);
        r = run(session + target + search, {static_cast<long long>(c.limit), c.default_signal});
        EXPECT_EQ(r.exit_code, 255);
        EXPECT_EQ(testutil::without_prefix(r.out, "filter_percent "), c.replies);
        EXPECT_EQ(r.err, Lines{});
        EXPECT_TRUE(dstest::read_bytes(target) == bytes) << "the target's bytes changed";
        EXPECT_TRUE(fs::exists(target + ".ready"));
        DaemonRun again = run("load " + target + " checkforready\n" + kDemoSearch);
        EXPECT_EQ(again.exit_code, 0);
        EXPECT_EQ(filter_replies(again.out), filter_replies(want.out));
    }
}

// The demo with the first TSC of its metadata raised to 6500, above its
// valid-from TSC (500), and its last TSC raised to match: the writer never
// writes such a file, while the reader shows its records from valid-from on.
// A self-export would publish a revision valid from its first TSC, hiding
// most of them; the reopen refuses the file as damaged instead, and it keeps
// every byte and its marker and shows its 16 records after.
TEST_F(ExportTarget, TargetValidFromBeforeItsFirstTscIsRefused) {
    std::string path = make_demo();
    dstest::Bytes bytes = dstest::read_bytes(path);
    ASSERT_GT(bytes.size(), ZOQ_HeaderSize);
    const uint64_t metadata = ZOQ_GetU64(&bytes[ZOQ_HeaderMetadataOffset]);
    ASSERT_LE(metadata + ZOQ_MetadataSize, bytes.size());
    ASSERT_EQ(ZOQ_GetU64(&bytes[metadata + ZOQ_MetadataFirstTscOffset]), 500u);
    ASSERT_EQ(ZOQ_GetU64(&bytes[metadata + ZOQ_MetadataValidFromTscOffset]), 500u);
    ASSERT_EQ(ZOQ_GetU64(&bytes[metadata + ZOQ_MetadataLastTscOffset]), 9500u);
    ZOQ_PutU64(&bytes[metadata + ZOQ_MetadataFirstTscOffset], 6500);
    ZOQ_PutU64(&bytes[metadata + ZOQ_MetadataLastTscOffset], 9500 + (1ull << 20));
    const std::string target = write_bytes("damaged.zoq", bytes);
    testutil::write_file(target + ".ready", "");

    DaemonRun r = run("load " + target + "\n" + kDemoSearch + "export " + target + " res\nnext 100 0 true u1\nexport\n" +
                      kDemoSearch);
    EXPECT_EQ(r.exit_code, 255);
    Lines out = testutil::without_prefix(r.out, "filter_percent ");
    EXPECT_EQ(count_matches(out), 16u);
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.back(),
              "filter_zoqexport_error \"ZOQ: Cannot reopen " + target +
                  "; it is valid from before its first timestamp\"");
    EXPECT_TRUE(dstest::read_bytes(target) == bytes) << "the target's bytes changed";
    EXPECT_TRUE(fs::exists(target + ".ready"));
    DaemonRun again = run("load " + target + "\n" + kDemoSearch);
    EXPECT_EQ(again.exit_code, 0);
    EXPECT_EQ(count_matches(again.out), 16u);
}

// Copies of the demo whose one Address Space or Executable record is filed
// under the Variable kind, as a leaf with another leaf's bytes copied over it
// leaves it, and whose mapping or function table (the table its table's kind
// reads from the record) is given more records than five levels of pages
// hold. The reader takes the record for a Variable and loads the file, and a
// search of it ends with its reply (without the address space its tasks name,
// that no key is found); the reopen, which takes the record as an item of its
// table's kind, refuses it with the reader's message for such a table before
// it walks the table: "filter_zoqexport_error" and 255, every byte and the
// marker kept.
TEST_F(ExportTarget, TargetItemFiledUnderAnotherKindWithATableTooDeepIsRefused) {
    const std::string demo = make_demo();
    const std::string sound = make_demo("sound.zoq");
    const dstest::Bytes bytes = dstest::read_bytes(sound);
    struct Case {
        const char *name;
        uint32_t kind;
        uint32_t tableAt; // the stream ref of the kind's own table in the record
        uint32_t recordSize;
        const char *search_end; // the last reply of a search of the damaged file
    };
    const Case cases[] = {
        {"address_space", ZOQ_KindAddressSpace, ZOQ_ItemMappingsAt, ZOQ_MappingRecordSize,
         "filter_key_not_found"},
        {"executable", ZOQ_KindExecutable, ZOQ_ItemFunctionsAt, ZOQ_FunctionRecordSize, "filter_done"},
    };
    const uint64_t records = 1ull << 62;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ZOQ_File *f = ZOQ_LoadFile(sound.c_str());
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(f->metadata.items[c.kind].numEntries, 1u);
        const uint64_t at = ZOQ_ItemRecordOffset(f, &f->itemTables[c.kind], 0);
        EXPECT_EQ(ZOQ_TreeDepth(records, f->metadata.rawPageSize / c.recordSize,
                                f->metadata.branchPageSize / ZOQ_BranchEntrySize, ZOQ_MaxTreeDepth),
                  ZOQ_TreeTooDeep);
        ZOQ_FreeFile(f);
        ASSERT_LT(at + ZOQ_ItemRecordSize, bytes.size());
        dstest::Bytes damaged = bytes;
        ASSERT_EQ(ZOQ_GetU32(&damaged[at + ZOQ_ItemKindOffset]), c.kind);
        ZOQ_PutU32(&damaged[at + ZOQ_ItemKindOffset], ZOQ_KindVariable);
        ZOQ_PutU64(&damaged[at + c.tableAt + ZOQ_StreamRefCountOffset], records);
        const std::string target = write_bytes(std::string(c.name) + ".zoq", damaged);
        testutil::write_file(target + ".ready", "");
        DaemonRun load = run("load " + target + "\n" + kDemoSearch);
        EXPECT_EQ(load.exit_code, 0);
        EXPECT_EQ(load.err, Lines{});
        ASSERT_FALSE(load.out.empty());
        EXPECT_EQ(load.out.back(), c.search_end);

        DaemonRun r = run("load " + demo + "\ntype 0\nsearchall\nvar1 *\nexport " + target +
                          " res\nprev 100 100000 true u1\nexport\n");
        EXPECT_EQ(r.exit_code, 255);
        const std::string message = "ZOQ: Item " + std::to_string(c.kind) + ":0 does not fit the file";
        EXPECT_EQ(testutil::without_prefix(r.out, "filter_percent "),
                  Lines{"filter_zoqexport_error \"" + message + "\""});
        EXPECT_EQ(r.err, Lines{});
        EXPECT_TRUE(dstest::read_bytes(target) == damaged) << "the target's bytes changed";
        EXPECT_TRUE(fs::exists(target + ".ready"));
    }
}

// Damaged copies of the demo, each with one field of a table or stream that
// the reader refuses. The reopen checks what it takes from the target with
// the reader's own checks before it uses it: an export into such a copy ends
// with the reader's message as "filter_zoqexport_error" and 255, and leaves
// every byte of the target and its marker as they were.
class DamagedTarget : public ExportTarget {
protected:
    void SetUp() override {
        ExportTarget::SetUp();
        demo_ = make_trace("demo.zoq", dstest::demo_script());
        sound_ = make_trace("sound.zoq", dstest::demo_script());
        bytes_ = dstest::read_bytes(sound_);
        ASSERT_GT(bytes_.size(), ZOQ_HeaderPageSize);
    }
    // The damaged bytes as a target with its marker.
    std::string target(const std::string &name, const dstest::Bytes &damaged) const {
        const std::string path = write_bytes(name, damaged);
        testutil::write_file(path + ".ready", "");
        return path;
    }
    // Exports of the demo's variables into target (each an export line and
    // its filter) end at the first with message; nothing of the target changes.
    void expect_refused(const std::string &path, const dstest::Bytes &damaged, const std::string &exports,
                        const std::string &message) const {
        DaemonRun r = run("load " + demo_ + "\ntype 0\nsearchall\nvar1 *\n" + exports);
        EXPECT_EQ(r.exit_code, 255);
        EXPECT_EQ(testutil::without_prefix(r.out, "filter_percent "),
                  Lines{"filter_zoqexport_error \"" + message + "\""});
        EXPECT_EQ(r.err, Lines{});
        EXPECT_TRUE(dstest::read_bytes(path) == damaged) << "the target's bytes changed";
        EXPECT_TRUE(fs::exists(path + ".ready"));
    }
    // A damaged copy and the reader's message the export into it ends with.
    struct Refusal {
        std::string name;
        dstest::Bytes damaged;
        std::string message;
    };
    // expect_refused for every copy, one export each, the daemons run side
    // by side.
    void expect_all_refused(const std::vector<Refusal> &refusals) const {
        std::vector<std::string> paths;
        std::vector<std::unique_ptr<DaemonSession>> sessions;
        for (size_t i = 0; i < refusals.size(); i++) {
            paths.push_back(target("refused" + std::to_string(i) + ".zoq", refusals[i].damaged));
            sessions.push_back(start_session("load " + demo_ + "\ntype 0\nsearchall\nvar1 *\nexport " + paths[i] +
                                             " res\nprev 100 100000 true u1\nexport\nqexit\n"));
        }
        for (size_t i = 0; i < refusals.size(); i++) {
            SCOPED_TRACE(refusals[i].name);
            DaemonRun r = sessions[i]->finish();
            EXPECT_EQ(r.exit_code, 255);
            EXPECT_EQ(testutil::without_prefix(r.out, "filter_percent "),
                      Lines{"filter_zoqexport_error \"" + refusals[i].message + "\""});
            EXPECT_EQ(r.err, Lines{});
            EXPECT_TRUE(dstest::read_bytes(paths[i]) == refusals[i].damaged) << "the target's bytes changed";
            EXPECT_TRUE(fs::exists(paths[i] + ".ready"));
        }
    }
    // The metadata block that the header of bytes names.
    static uint64_t metadata_offset(const dstest::Bytes &bytes) {
        ZOQ_Header header;
        ZOQ_HeaderDecode(&header, bytes.data());
        return header.metadataOffset;
    }

    std::string demo_, sound_;
    dstest::Bytes bytes_;
};

// Whether lines hold the reader's error message text.
bool has_error(const Lines &lines, const std::string &text) {
    for (const std::string &line : lines)
        if (line.ends_with("error: " + text)) return true;
    return false;
}

// The value table of the demo's first enum given more values than the file
// holds: more than five levels of pages hold, and a count that five levels
// hold. The reader takes the enum for one without values with its message
// when a status search reads it; an export into the copy is refused with
// that message before the value table's tree is continued.
TEST_F(DamagedTarget, EnumValueTableThatDoesNotFitTheFileIsRefused) {
    ZOQ_File *f = ZOQ_LoadFile(sound_.c_str());
    ASSERT_NE(f, nullptr);
    ASSERT_GT(f->metadata.enums.numEntries, 0u);
    const uint64_t at = ZOQ_ItemRecordOffset(f, &f->enumTable, 0);
    const uint64_t perLeaf = f->metadata.rawPageSize / ZOQ_EnumValueSize;
    const uint64_t perBranch = f->metadata.branchPageSize / ZOQ_BranchEntrySize;
    ZOQ_FreeFile(f);
    ASSERT_LE(at + ZOQ_EnumRecordSize, bytes_.size());
    ZOQ_EnumRecord sound;
    ZOQ_EnumRecordDecode(&sound, &bytes_[at]);
    ASSERT_GT(sound.values.numEntries, 0u);
    struct Case {
        const char *name;
        uint64_t count;
        bool too_deep;
    };
    const Case cases[] = {
        {"too deep", 1ull << 50, true},
        {"more values than the file holds", bytes_.size() / ZOQ_EnumValueSize + 1, false},
    };
    const std::string message = "ZOQ: Enum 0 does not fit the file";
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const uint32_t depth = ZOQ_TreeDepth(c.count, perLeaf, perBranch, ZOQ_MaxTreeDepth);
        EXPECT_EQ(depth == ZOQ_TreeTooDeep, c.too_deep);
        ZOQ_EnumRecord record = sound;
        record.values.numEntries = c.count;
        dstest::Bytes damaged = bytes_;
        ZOQ_EnumRecordEncode(&damaged[at], &record);
        const std::string path = target(c.too_deep ? "enum_deep.zoq" : "enum_long.zoq", damaged);
        DaemonRun read = run("load " + path + "\ntype 2\nsearchall\nstatus *\nnext 100 0 true v\n");
        EXPECT_EQ(read.exit_code, 0);
        EXPECT_TRUE(has_error(read.err, message)) << testing::PrintToString(read.err);
        expect_refused(path, damaged, "export " + path + " res\nprev 100 100000 true u1\nexport\n", message);
    }
}

// The const string stream's raw byte count raised to 2^63-1 and to the
// smallest count the reader cannot mirror: the reader refuses the file with
// its message, and so does the first of two exports (forward, then
// backward) into it.
TEST_F(DamagedTarget, ConstStringSizeTheReaderRefusesIsRefused) {
    const uint64_t at = metadata_offset(bytes_);
    ASSERT_LE(at + ZOQ_MetadataSize, bytes_.size());
    ZOQ_Metadata sound;
    ZOQ_MetadataDecode(&sound, &bytes_[at]);
    ASSERT_LT(sound.constStrings.numRawBytes, ZOQ_ConstMirrorMaxSize);
    for (const uint64_t size : {uint64_t{(1ull << 63) - 1}, ZOQ_ConstMirrorMaxSize}) {
        SCOPED_TRACE(size);
        ZOQ_Metadata md = sound;
        md.constStrings.numRawBytes = size;
        dstest::Bytes damaged = bytes_;
        ZOQ_MetadataEncode(&damaged[at], &md);
        // Only the count differs from the sound block.
        size_t differ = 0;
        for (size_t i = 0; i < ZOQ_MetadataSize; i++)
            differ += damaged[at + i] != bytes_[at + i];
        EXPECT_GT(differ, 0u);
        EXPECT_LE(differ, sizeof size);
        const std::string path = target("strings.zoq", damaged);
        const std::string message = "ZOQ: Invalid const string size: " + std::to_string(size);
        DaemonRun read = run("load " + path + "\n" + kDemoSearch);
        EXPECT_TRUE(has_error(read.err, message)) << testing::PrintToString(read.err);
        EXPECT_EQ(count_matches(read.out), 0u);
        expect_refused(path, damaged,
                       "export " + path + " res\nnext 100 0 true u1\nexport\nexport " + path +
                           " res\nprev 100 100000 true u1\nexport\n",
                       message);
    }
}

// An item record filed under another kind's table: the demo's variable
// "level" marked as a Stack, and its first status item marked as an Event.
// The reader reads each by its record's kind ("level" as a stack signal);
// the reopen, which keeps an item in the table of its kind, cannot keep such
// a record where it lies and refuses the file, so that an export never
// changes how the target reads.
TEST_F(DamagedTarget, RecordFiledUnderAnotherKindIsRefused) {
    struct Case {
        const char *name;
        uint32_t table;
        const char *signal;
        uint32_t kind;
    };
    const Case cases[] = {
        {"variable marked as a stack", ZOQ_KindVariable, "level", ZOQ_KindStack},
        {"status marked as an event", ZOQ_KindStatus, nullptr, ZOQ_KindEvent},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ZOQ_File *f = ZOQ_LoadFile(sound_.c_str());
        ASSERT_NE(f, nullptr);
        uint32_t index = 0;
        while (c.signal != nullptr && index < f->metadata.items[c.table].numEntries &&
               std::string(f->items[c.table][index].signal->name) != c.signal)
            index++;
        ASSERT_LT(index, f->metadata.items[c.table].numEntries);
        const uint64_t at = ZOQ_ItemRecordOffset(f, &f->itemTables[c.table], index);
        ZOQ_FreeFile(f);
        ASSERT_LE(at + ZOQ_ItemRecordSize, bytes_.size());
        ZOQ_ItemRecord record;
        ZOQ_ItemRecordDecode(&record, &bytes_[at]);
        ASSERT_EQ(record.kind, c.table);
        record.kind = c.kind;
        dstest::Bytes damaged = bytes_;
        ZOQ_ItemRecordEncode(&damaged[at], &record);
        const std::string path = target("kind.zoq", damaged);

        f = ZOQ_LoadFile(path.c_str());
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(f->items[c.table][index].signal->type, c.kind);
        ZOQ_FreeFile(f);
        DaemonRun before = run("load " + path + "\n" + kDemoSearch);
        EXPECT_EQ(before.exit_code, 0);
        expect_refused(path, damaged, "export " + path + " res\nprev 100 100000 true u1\nexport\n",
                       "ZOQ: Item " + std::to_string(c.table) + ":" + std::to_string(index) +
                           " does not fit the file");
        DaemonRun after = run("load " + path + "\n" + kDemoSearch);
        EXPECT_EQ(after.exit_code, 0);
        EXPECT_EQ(filter_replies(after.out), filter_replies(before.out));
    }
}

// The chunk of the demo's first const string block moved to the end of the
// file and to the largest offset: the reader's lookup of a text in it would
// find the chunk's page beyond the end of the file, and the reopen, which
// reads the chunk itself, refuses the file with that lookup's message.
TEST_F(DamagedTarget, ConstStringChunkBeyondTheEndIsRefused) {
    ZOQ_File *f = ZOQ_LoadFile(sound_.c_str());
    ASSERT_NE(f, nullptr);
    ASSERT_GT(f->metadata.constStrings.blocks.numEntries, 0u);
    const uint64_t at = ZOQ_ItemRecordOffset(f, &f->strings.constBlocks, 0);
    ZOQ_FreeFile(f);
    ASSERT_LE(at + ZOQ_BlockRecordSize, bytes_.size());
    ZOQ_BlockRecord sound;
    ZOQ_BlockRecordDecode(&sound, &bytes_[at]);
    ASSERT_LT(sound.chunkOffset, bytes_.size());
    for (const uint64_t chunk : {uint64_t{bytes_.size()}, UINT64_MAX}) {
        SCOPED_TRACE(chunk);
        ZOQ_BlockRecord record = sound;
        record.chunkOffset = chunk;
        dstest::Bytes damaged = bytes_;
        ZOQ_BlockRecordEncode(&damaged[at], &record);
        const std::string path = target("chunk.zoq", damaged);
        const std::string message = "ZOQ: Page at offset " + std::to_string(chunk) +
                                    " lies beyond the end of the file (" + std::to_string(bytes_.size()) +
                                    " bytes)";
        expect_refused(path, damaged, "export " + path + " res\nprev 100 100000 true u1\nexport\n", message);
    }
}

// Damage the reader loads but an append would read otherwise: the raw
// offset of the demo's second const string block far off and a byte off
// either way (a lookup finds no text in the shifted block, and the reopen,
// which takes each text at its position in the stream, would name texts
// after it wrongly); the raw byte count of either string stream away from
// where its blocks end, on the demo and on the demo after two exports
// (appended texts would start elsewhere than their blocks, or past what an
// id holds); and a resolution scale of 1, which the reader refuses. Each
// export is refused with the reader's message for it, the target unchanged.
// So are names an appended text would fill: an item's name or second name,
// and a generic type's field name, past the end of its stream.
TEST_F(DamagedTarget, StringStreamsThatWouldReadOtherwiseAndAScaleOfOneAreRefused) {
    const std::string twice = make_demo("twice.zoq");
    DaemonRun sound = run("load " + demo_ + "\ntype 0\nsearchall\nvar1 *\nexport " + twice +
                          " res\nnext 100 0 true u1\nexport\nexport " + twice + " res\nprev 100 100000 true u1\nexport\n");
    ASSERT_EQ(sound.exit_code, 0);
    ASSERT_EQ(sound.err, Lines{});
    const dstest::Bytes exported = dstest::read_bytes(twice);

    std::vector<Refusal> refusals;
    ZOQ_File *f = ZOQ_LoadFile(sound_.c_str());
    ASSERT_NE(f, nullptr);
    ASSERT_GE(f->metadata.constStrings.blocks.numEntries, 2u);
    const uint64_t block = ZOQ_ItemRecordOffset(f, &f->strings.constBlocks, 1);
    ZOQ_FreeFile(f);
    ASSERT_LE(block + ZOQ_BlockRecordSize, bytes_.size());
    ZOQ_BlockRecord second;
    ZOQ_BlockRecordDecode(&second, &bytes_[block]);
    ASSERT_GT(second.rawOffset, 0u);
    for (const uint64_t offset : {uint64_t{1} << 40, second.rawOffset + 1, second.rawOffset - 1}) {
        ZOQ_BlockRecord record = second;
        record.rawOffset = offset;
        dstest::Bytes damaged = bytes_;
        ZOQ_BlockRecordEncode(&damaged[block], &record);
        ZOQ_File *loaded = ZOQ_LoadFile(write_bytes("loads.zoq", damaged).c_str());
        EXPECT_NE(loaded, nullptr) << "the reader loads a block at " << offset;
        if (loaded != nullptr) ZOQ_FreeFile(loaded);
        refusals.push_back({"const block at " + std::to_string(offset), damaged,
                            "ZOQ: Invalid const string block offset: " + std::to_string(offset)});
    }
    struct Count {
        bool isConst;
        uint64_t bytes;
    };
    const Count counts[] = {{false, 1ull << 56}, {false, 1}, {false, (1ull << 30) - 1}, {true, 1},
                            {true, (1ull << 30) - 1}};
    const dstest::Bytes *bases[] = {&bytes_, &exported};
    for (const dstest::Bytes *base : bases) {
        const uint64_t at = metadata_offset(*base);
        ASSERT_LE(at + ZOQ_MetadataSize, base->size());
        ZOQ_Metadata md;
        ZOQ_MetadataDecode(&md, &(*base)[at]);
        for (const Count &c : counts) {
            // After the exports, one count of each stream.
            if (base == &exported && c.bytes != 1) continue;
            ZOQ_Metadata changed = md;
            (c.isConst ? changed.constStrings : changed.ephemeralStrings).numRawBytes = c.bytes;
            dstest::Bytes damaged = *base;
            ZOQ_MetadataEncode(&damaged[at], &changed);
            const std::string stream = c.isConst ? "const" : "ephemeral";
            refusals.push_back({stream + " count " + std::to_string(c.bytes) + (base == &exported ? " after exports" : ""),
                                damaged, "ZOQ: Invalid " + stream + " string size: " + std::to_string(c.bytes)});
        }
        if (base == &bytes_) {
            ZOQ_Metadata changed = md;
            changed.resolutionScale = 1;
            dstest::Bytes damaged = *base;
            ZOQ_MetadataEncode(&damaged[at], &changed);
            refusals.push_back({"resolution scale 1", damaged, "ZOQ_LoadFile: resolution scale must be a power of 2"});
        }
    }
    // Names an append would give a text: a variable's name at the end of
    // the const stream and its second name at the end of the ephemeral one.
    f = ZOQ_LoadFile(sound_.c_str());
    ASSERT_NE(f, nullptr);
    uint32_t level = 0;
    while (level < f->metadata.items[ZOQ_KindVariable].numEntries &&
           std::string(f->items[ZOQ_KindVariable][level].signal->name) != "level")
        level++;
    ASSERT_LT(level, f->metadata.items[ZOQ_KindVariable].numEntries);
    const uint64_t item = ZOQ_ItemRecordOffset(f, &f->itemTables[ZOQ_KindVariable], level);
    const uint64_t constEnd = f->metadata.constStrings.numRawBytes;
    const uint64_t ephemeralEnd = f->metadata.ephemeralStrings.numRawBytes;
    ZOQ_FreeFile(f);
    ASSERT_LE(item + ZOQ_ItemRecordSize, bytes_.size());
    for (const bool second : {false, true}) {
        ZOQ_ItemRecord record;
        ZOQ_ItemRecordDecode(&record, &bytes_[item]);
        (second ? record.secondName : record.name) = ZOQ_MakeStringId(second ? ephemeralEnd : constEnd, second, 0);
        dstest::Bytes damaged = bytes_;
        ZOQ_ItemRecordEncode(&damaged[item], &record);
        refusals.push_back({second ? "second name past the ephemeral stream" : "name past the const stream", damaged,
                            "ZOQ: Item 0:" + std::to_string(level) + " does not fit the file"});
    }
    // A field name of the exports' generic types past the end of the const
    // stream, where an append puts its first text.
    const std::string copy = write_bytes("types.zoq", exported);
    f = ZOQ_LoadFile(copy.c_str());
    ASSERT_NE(f, nullptr);
    ASSERT_GE(f->metadata.genericTypes.numEntries, 1u);
    const uint64_t field = ZOQ_ItemRecordOffset(f, &f->genericTable, 0);
    const uint64_t typesConstEnd = f->metadata.constStrings.numRawBytes;
    ZOQ_FreeFile(f);
    ASSERT_LE(field + ZOQ_FieldRecordSize, exported.size());
    ZOQ_FieldRecord fieldRecord;
    ZOQ_FieldRecordLoad(&fieldRecord, &exported[field]);
    fieldRecord.nameId = ZOQ_MakeStringId(typesConstEnd, false, 0);
    dstest::Bytes renamed = exported;
    ZOQ_FieldRecordStore(&renamed[field], &fieldRecord);
    refusals.push_back({"field name past the const stream", renamed, "ZOQ: Generic type 0 does not fit the file"});
    expect_all_refused(refusals);
}

} // namespace
