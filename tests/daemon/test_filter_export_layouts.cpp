// Exports into targets laid out as other writers may lay them out, where the
// format leaves a writer free: raw, branch and summary pages below the 8 KiB
// that zoqgen's options round up to (our writer takes them when its settings
// are set directly, and continues a file with the file's page sizes), and
// Core items whose two words at +56 and +60 follow another convention. Each
// target is taken as it reads, or, where the append cannot be held by the
// format (a tree past five levels), refused with "Cannot reopen T: REASON"
// and "filter_could_not_open_export_file", the target byte for byte as it
// was with its marker and the session going on.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "daemon_runner.h"
#include "demo_trace.h"
#include "storage/common/zoq_endian.h"
#include "storage/format/zoq_records.h"
#include "storage/read/zoq_read.h"
#include "storage/write/zoq_write.h"
#include "storage/write/zoq_write_state.h"
#include "suite_fixture.h"
#include "zoqgen_script.h"

namespace {

using daemon_run::DaemonRun;
using daemon_run::Lines;
namespace fs = daemon_run::fs;

constexpr const char *kMerge1 = "merge_signal 734439407616 730144440320";
constexpr const char *kMerge2 = "merge_signal 734439407617 730144440320";

// A search of every variable, status, call and generic signal of a file.
const char *kAllSearch = "type 0\ntype 2\ntype 4\ntype 9\nsearchall\nvar1 *\nstatus *\nfee *\nnext 10000 0 true v\n";

// The viewer's export of every variable and status value of source, from
// its end backwards, into target.
std::string viewer_export(const std::string &source, const std::string &target) {
    return "load " + source + "\ntype 0\ntype 2\nsearchall\nvar1 *\nstatus *\nexport " + target +
           " res\nprev 2000 9223372036854775807 true u1\nexport\n";
}

// The script without its page-size options.
std::string without_page_options(const std::string &script) {
    std::string out;
    size_t at = 0;
    while (at < script.size()) {
        size_t end = script.find('\n', at);
        if (end == std::string::npos) end = script.size();
        const std::string line = script.substr(at, end - at);
        if (line.rfind("option ", 0) != 0 || line.find("_page_size") == std::string::npos) out += line + "\n";
        at = end + 1;
    }
    return out;
}

struct Pages {
    uint32_t raw, branch, sum;
};

class ExportLayouts : public dstest::DemoWork {
protected:
    // Writes script (without page-size options) into name with our writer
    // on the given page sizes, and its marker.
    std::string make_small(const std::string &name, const std::string &script, Pages pages) const {
        const std::string path = (work_ / name).string();
        ZOQWrite_Init(nullptr, nullptr);
        ZOQWrite_ResetSettings();
        zoqSettings.rawPageSize = pages.raw;
        zoqSettings.branchPageSize = pages.branch;
        zoqSettings.sumPageSize = pages.sum;
        std::string error;
        const ZoqgenResult result = zoqgen_run(without_page_options(script), name, path, &error);
        ZOQWrite_FreeState();
        ZOQWrite_ResetSettings();
        ZOQWrite_Release();
        EXPECT_EQ(result, ZoqgenResult::Closed) << error;
        ZOQ_File *f = ZOQ_LoadFile(path.c_str());
        EXPECT_NE(f, nullptr) << name << " loads";
        if (f != nullptr) {
            EXPECT_EQ(f->metadata.branchPageSize, pages.branch);
        }
        ZOQ_FreeFile(f);
        return path;
    }

    // The replies of kAllSearch on target but those of the signal named
    // "res (2)", after the load's messages.
    Lines old_values(const std::string &target) const {
        DaemonRun r = run("load " + target + "\n" + kAllSearch);
        EXPECT_EQ(r.exit_code, 0);
        Lines out = r.err;
        for (const std::string &line : testutil::without_prefix(r.out, "filter_percent "))
            if (line.find("\"res (2)@Search Results\"") == std::string::npos) out.push_back(line);
        return out;
    }

    Lines all_values(const std::string &target) const {
        return testutil::without_prefix(run("load " + target + "\n" + kAllSearch).out, "filter_percent ");
    }

    // An export of the demo into target, which already holds one: taken, and
    // every value the target showed reads the same beside the new signal.
    void expect_second_export_kept(const std::string &target) const {
        const Lines before = old_values(target);
        DaemonRun r = run(viewer_export(make_demo_once(), target));
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_EQ(r.err, Lines{});
        EXPECT_EQ(testutil::without_prefix(r.out, "filter_percent "), (Lines{kMerge2, "filter_done"}));
        EXPECT_GT(all_values(target).size(), before.size()) << "the new signal shows";
        EXPECT_EQ(old_values(target), before);
    }

    std::string make_demo_once() const {
        const fs::path path = work_ / "demo.zoq";
        if (!fs::exists(path)) {
            EXPECT_EQ(testutil::run_zoqgen(dir_, dstest::demo_script(), path.string()), 0);
        }
        return path.string();
    }
};

// A sound file of 512-byte raw and summary pages takes one export after
// another: the writer continues it with its own page sizes, so the string
// chunks the first export places lie at offsets of 512-byte pages, and the
// second reopen takes them.
TEST_F(ExportLayouts, SmallPageTargetTakesExportAfterExport) {
    const std::string target = make_small("small.zoq", dstest::demo_script(), {512, 1024, 512});
    DaemonRun first = run(viewer_export(make_demo_once(), target));
    EXPECT_EQ(first.exit_code, 0);
    EXPECT_EQ(first.err, Lines{});
    EXPECT_EQ(testutil::without_prefix(first.out, "filter_percent "), (Lines{kMerge1, "filter_done"}));
    expect_second_export_kept(target);
}

// A target of 512-byte raw and summary pages and 64-byte branch pages (two
// entries each), into which the export writes count values of a variable:
// the new signal's raw records (20 bytes, 25 a leaf) fill five levels with
// 400 and would need a sixth with 401. An append that fits is taken; one
// that does not is refused, and the target keeps its bytes and its marker.
TEST_F(ExportLayouts, AppendPastFiveLevelsIsRefusedAndOneThatFitsIsTaken) {
    struct Case {
        int count;
        bool taken;
    };
    const Case cases[] = {{400, true}, {401, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.count);
        const std::string name = "deep" + std::to_string(c.count) + ".zoq";
        const std::string target = make_small(name, dstest::demo_script(), {512, 64, 512});
        std::string script = "TGT frequency=1000000000\nADL id=0x10 name=\"proc\" exe=\"proc.elf\"\n"
                             "TDL id=0x20 vas=0x10 name=\"main\"\n"
                             "VDL id=0x30 group=0x10 group_type=vas name=\"count\" value_type=uint64\n";
        for (int i = c.count; i > 0; i--)
            script += "VAR time=" + std::to_string(1000 + 10 * i) +
                      " id=0x30 group=0x10 group_type=vas task=0x20 value=" + std::to_string(i) + "\n";
        const std::string source = make_trace("source" + std::to_string(c.count) + ".zoq", script);
        const dstest::Bytes bytes = dstest::read_bytes(target);
        // A search after the export, which the session answers.
        DaemonRun r = run(viewer_export(source, target) + "first 1 0 true u2\n");
        EXPECT_EQ(r.exit_code, 0);
        const std::string oldest = "filter_match (3,0,1,0,1010," + std::to_string(c.count - 1) +
                                   ") \"count\" \"Value\" \"1\" 0 18631211514446 0 18815678955183 true";
        const Lines search = {"filter_ack u2", oldest, "filter_limit"};
        Lines out = testutil::without_prefix(r.out, "filter_percent ");
        ASSERT_EQ(out.size(), 5u) << testing::PrintToString(out);
        EXPECT_EQ(Lines(out.begin() + 2, out.end()), search);
        out.resize(2);
        if (c.taken) {
            EXPECT_EQ(out, (Lines{kMerge1, "filter_done"}));
            EXPECT_EQ(r.err, Lines{});
            const Lines after = all_values(target);
            size_t exported = 0;
            for (const std::string &line : after) exported += line.find("\"res@Search Results\"") != std::string::npos;
            EXPECT_EQ(exported, static_cast<size_t>(c.count)) << "every value";
            continue;
        }
        EXPECT_EQ(out, (Lines{kMerge1, "filter_could_not_open_export_file"}));
        EXPECT_EQ(r.err, Lines{"varnel_search: warning: Cannot reopen " + target +
                               ": ZOQ: The append takes a page tree of 20-byte records past 5 levels"});
        EXPECT_TRUE(dstest::read_bytes(target) == bytes) << "the target's bytes changed";
        EXPECT_TRUE(fs::exists(target + ".ready"));
    }
}

// The demo with a hardware thread of two levels, whose states come between
// the demo's newest entry and the next.
std::string core_script() {
    std::string script = dstest::demo_script();
    const std::string newest = "STS time=9500 task=0x21 status=0 value=1\n";
    const size_t at = script.find(newest);
    EXPECT_NE(at, std::string::npos);
    if (at == std::string::npos) return script;
    script.insert(at + newest.size(), "CDL id=0x5001 name=\"cpu0\"\n"
                                      "COR time=9450 hwt=0x5001 state=0\n"
                                      "COR time=9400 hwt=0x5001 state=3 value=\"irq\"\n"
                                      "COR time=9300 hwt=0x5001 state=0\n"
                                      "COR time=9200 hwt=0x5001 state=3 value=\"tick\"\n");
    return script;
}

// The file offsets of a kind's item records in the newest revision.
std::vector<uint64_t> item_offsets(const std::string &path, uint32_t kind) {
    std::vector<uint64_t> out;
    ZOQ_File *f = ZOQ_LoadFile(path.c_str());
    EXPECT_NE(f, nullptr) << path;
    if (f == nullptr) return out;
    for (uint64_t i = 0; i < f->metadata.items[kind].numEntries; i++)
        out.push_back(ZOQ_ItemRecordOffset(f, &f->itemTables[kind], i));
    ZOQ_FreeFile(f);
    return out;
}

// Core items as another writer fills them: the thread's core number (0) in
// the u32 at +56 where ours repeats the thread's id (0x5001), and the thread's binary
// status naming its owner (the thread's handle) where ours names no address
// space; the reader files both as before. The reopen registers each thread
// by the id and handle its items name, and the export is taken.
TEST_F(ExportLayouts, CoreItemsOfAnotherConventionAreTaken) {
    struct Case {
        const char *name;
        bool coreNumbers; // the u32 at +56 of each Core item: 0
        bool statusOwner; // +56 of each status owned by a thread: its owner
    };
    const Case cases[] = {
        {"core-number-at-56", true, false},
        {"core-status-names-owner", false, true},
        {"both", true, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string target = make_trace(std::string(c.name) + ".zoq", core_script());
        DaemonRun once = run(viewer_export(make_demo_once(), target));
        ASSERT_EQ(testutil::without_prefix(once.out, "filter_percent "), (Lines{kMerge1, "filter_done"}));
        const std::vector<uint64_t> cores = item_offsets(target, ZOQ_KindCore);
        ASSERT_EQ(cores.size(), 2u) << "two levels";
        dstest::Bytes bytes = dstest::read_bytes(target);
        std::vector<uint64_t> handles;
        for (size_t i = 0; i < cores.size(); i++) {
            ASSERT_EQ(ZOQ_GetU32(&bytes[cores[i] + ZOQ_ItemCoreWordAAt]), 0x5001u) << "ours: the thread's id";
            handles.push_back(ZOQ_GetU64(&bytes[cores[i] + ZOQ_ItemOwnerIdAt]));
            if (c.coreNumbers) ZOQ_PutU32(&bytes[cores[i] + ZOQ_ItemCoreWordAAt], 0);
        }
        size_t owned = 0;
        for (uint64_t at : item_offsets(target, ZOQ_KindStatus)) {
            const uint64_t owner = ZOQ_GetU64(&bytes[at + ZOQ_ItemOwnerIdAt]);
            if (owner != handles[0]) continue;
            owned++;
            ASSERT_EQ(ZOQ_GetU64(&bytes[at + ZOQ_ItemVasIdAt]), 0u);
            if (c.statusOwner) ZOQ_PutU64(&bytes[at + ZOQ_ItemVasIdAt], owner);
        }
        ASSERT_EQ(owned, 1u) << "the thread's status";
        write_bytes(std::string(c.name) + ".zoq", bytes);
        expect_second_export_kept(target);
    }
}

} // namespace
