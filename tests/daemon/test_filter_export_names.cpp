// The signal a trace-file export adds to a target that already holds
// exports: its name and generic id are free among the target's own items,
// whichever file is loaded (another one, or the target itself at an older
// revision), so that every export's matches are in the target and
// "merge_signal" names the signal that holds them; and exports into targets
// without exports write exactly the bytes of the digests below. The loaded
// trace is the demo (examples/demo.zoqgen), written by zoqgen at test time.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "daemon_runner.h"
#include "demo_trace.h"
#include "suite_fixture.h"
#include "storage/common/zoq_endian.h"
#include "storage/format/zoq_header.h"
#include "storage/format/zoq_records.h"
#include "storage/read/zoq_read.h"
#include "storage/write/zoq_write.h"
#include "daemon/filter_export.h"
#include "foundation/genalloc.h"
#include "foundation/genformat.h"

namespace {

using daemon_run::DaemonRun;
using daemon_run::Lines;
namespace fs = daemon_run::fs;

constexpr uint64_t kSearchResults = 0xAA00000000ull;
constexpr uint64_t kFirstId = 0xAB00000000ull;


// The demo's variables and statuses, the matches every export below writes.
const char *kSearch = "type 0\ntype 2\nsearchall\nvar1 *\nstatus *\n";

using ExportNames = dstest::DemoWork;

// An export of the demo's matches into target under name, backward or
// forward (which holds its entries until the finish), tagged tag.
std::string export_lines(const std::string &target, const std::string &name, bool backward, int tag) {
    std::string search = backward ? "prev 100 100000 true u" : "next 100 0 true u";
    return "export " + target + " \"" + name + "\"\n" + search + std::to_string(tag) + "\n";
}

std::string merge_line(uint64_t id) {
    return "merge_signal " + std::to_string(id) + " " + std::to_string(kSearchResults);
}

// A generic signal of the file's "Search Results" address space as the
// reader loads it from the newest revision.
struct Exported {
    uint64_t id;
    std::string name;
    uint64_t records;
    bool operator==(const Exported &) const = default;
};

void PrintTo(const Exported &e, std::ostream *os) {
    *os << "{0x" << std::hex << e.id << std::dec << " \"" << e.name << "\" " << e.records << "}";
}

std::vector<Exported> exported_signals(const std::string &path) {
    std::vector<Exported> out;
    ZOQ_File *f = ZOQ_LoadFile(path.c_str());
    EXPECT_NE(f, nullptr) << path;
    if (f == nullptr)
        return out;
    ZOQ_Signal *signals = nullptr;
    uint32_t n = ZOQ_GetSignals(f, &signals);
    for (uint32_t i = 0; i < n; i++) {
        const ZOQ_Signal &s = signals[i];
        if (s.type == ZOQ_KindGeneric && s.addressSpace != nullptr && s.addressSpace->groupId == kSearchResults)
            out.push_back({s.groupId, s.name ? s.name : "", s.item->record.resolutions[0].numEntries});
    }
    ZOQ_FreeFile(f);
    return out;
}

// The matches of every "Search Results" signal of a file, as a search of
// every value reports them, by signal name: each line from the value text
// on (the entry id of the reference differs from signal to signal).
std::map<std::string, Lines> exported_matches(const DaemonRun &r) {
    std::map<std::string, Lines> out;
    const std::string tail = "@Search Results\" ";
    for (const std::string &line : r.out) {
        size_t name = line.find(" \"");
        size_t end = line.find(tail);
        if (line.rfind("filter_match ", 0) != 0 || name == std::string::npos || end == std::string::npos)
            continue;
        out[line.substr(name + 2, end - name - 2)].push_back(line.substr(end + tail.size()));
    }
    return out;
}

const char *kExportedSearch = "type 0\ntype 9\nsearchall\nvar1 *\nnext 1000 0 true r\n";

// Exports into a copy of the demo that already holds exports: from the demo
// (another file with the same items), in one session or a session each, and
// from the target itself, loaded once and exported into again without a
// "revision" between, so that the loaded dataset is an older revision than
// the one each export reopens. Each signal is named and numbered among the
// target's own "Search Results" signals: the name, or "name (n)" with the
// first free n, and an id one above the highest there. The reader finds
// each with its 12 records, and a search finds the same matches in each as
// in the signal of a single export.
TEST_F(ExportNames, EveryExportIntoATargetWithExportsKeepsItsMatches) {
    const std::string demo = make_demo();
    // The matches of a single export into a fresh copy.
    const std::string single = make_demo("single.zoq");
    DaemonRun r = run("load " + demo + "\n" + kSearch + export_lines(single, "res", true, 1) + "export\n");
    ASSERT_EQ(r.exit_code, 0);
    r = run("load " + single + "\n" + kExportedSearch);
    const std::map<std::string, Lines> once = exported_matches(r);
    ASSERT_EQ(once.size(), 1u);
    const Lines want = once.begin()->second;
    ASSERT_EQ(want.size(), 12u) << testing::PrintToString(r.out);

    struct Case {
        const char *name;
        bool self;     // the target is the loaded file
        bool sessions; // each export in a session of its own
        std::vector<std::string> names;
        std::vector<std::string> signals; // the names the exports get, ids counting from kFirstId
    };
    const Case cases[] = {
        {"another file, other names", false, false, {"res", "other"}, {"res", "other"}},
        {"another file, other names, a session each", false, true, {"res", "other"}, {"res", "other"}},
        {"another file, the same name", false, false, {"res", "res"}, {"res", "res (2)"}},
        {"another file, the same name, a session each", false, true, {"res", "res", "res"},
         {"res", "res (2)", "res (3)"}},
        {"the target itself, other names", true, false, {"res", "other"}, {"res", "other"}},
        {"the target itself, the same name", true, false, {"res", "res"}, {"res", "res (2)"}},
        {"the target itself, a name taken by the second", true, false, {"res", "res (2)", "res"},
         {"res", "res (2)", "res (3)"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string target = make_demo("target.zoq");
        const std::string load = "load " + (c.self ? target : demo) + "\n" + kSearch;
        Lines replies, want_replies;
        std::string session = load;
        for (size_t i = 0; i < c.names.size(); i++) {
            if (c.sessions && i > 0) {
                r = run(session + "export\n");
                EXPECT_EQ(r.exit_code, 0);
                EXPECT_EQ(r.err, Lines{});
                for (const std::string &line : testutil::without_prefix(r.out, "filter_percent "))
                    replies.push_back(line);
                session = load;
            }
            session += export_lines(target, c.names[i], i % 2 == 0, static_cast<int>(i));
            want_replies.push_back(merge_line(kFirstId + i));
            want_replies.push_back("filter_done");
        }
        r = run(session + "export\n");
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_EQ(r.err, Lines{});
        for (const std::string &line : testutil::without_prefix(r.out, "filter_percent "))
            replies.push_back(line);
        EXPECT_EQ(replies, want_replies);

        std::vector<Exported> want_signals;
        for (size_t i = 0; i < c.signals.size(); i++)
            want_signals.push_back({kFirstId + i, c.signals[i], 12});
        EXPECT_EQ(exported_signals(target), want_signals);

        r = run("load " + target + "\n" + kExportedSearch);
        EXPECT_EQ(r.exit_code, 0);
        std::map<std::string, Lines> got = exported_matches(r);
        EXPECT_EQ(got.size(), c.signals.size());
        for (const std::string &name : c.signals)
            EXPECT_EQ(got[name], want) << name;
    }
}

// A target whose "Search Results" address space holds a task, a variable of
// its own and one of the task's (0xAB00000005, 7 and 8), beside a variable of
// another address space with a higher id (0xAB00000010), each with one value.
const char *kSearchResultsTarget = R"(option raw_page_size 16384
option branch_page_size 8192
TGT frequency=1000000000
ADL id=0x10 name="demo" exe="demo.elf"
ADL id=0xAA00000000 name="Search Results" exe=""
ETD key=1 name="TaskState" status=1 wildcard=0
ESD key=1 number=0 name="Running" red=0 green=200 blue=0 flag0=1 flag1=1
TDL id=0xAB00000005 vas=0xAA00000000 name="finder" status_enum=0x8001
VDL id=0xAB00000007 group=0xAA00000000 group_type=vas name="hits" value_type=uint64
VDL id=0xAB00000008 group=0xAB00000005 group_type=swt name="depth" value_type=uint64
VDL id=0xAB00000010 group=0x10 group_type=vas name="level" value_type=uint64
PRP key=FILE_UNIQUIFIER value=0x5eed
VAR time=9600 id=0xAB00000010 group=0x10 group_type=vas task=0xAB00000005 value=3
VAR time=9400 id=0xAB00000008 group=0xAB00000005 group_type=swt task=0xAB00000005 value=2
VAR time=9200 id=0xAB00000007 group=0xAA00000000 group_type=vas task=0xAB00000005 value=1
STS time=100 task=0xAB00000005 status=0 value=1
)";

// Two exports under one name into that target in one session: each takes an
// id above every id of the target's "Search Results" items (the task's
// variable among them, the other address space's aside), whether the loaded
// file is the target itself (the first export then reopens the revision
// loaded) or the demo, which has no such address space.
TEST_F(ExportNames, ExportIdIsAboveEveryIdOfTheTargetsSearchResults) {
    const std::string demo = make_demo();
    struct Case {
        const char *name;
        bool self;
        uint64_t records; // the matches of the search
    };
    const Case cases[] = {{"the target itself", true, 4}, {"the demo", false, 12}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string target = make_trace("target.zoq", kSearchResultsTarget);
        DaemonRun r = run("load " + (c.self ? target : demo) + "\n" + kSearch + export_lines(target, "res", true, 1) +
                          export_lines(target, "res", false, 2) + "export\n");
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_EQ(r.err, Lines{});
        EXPECT_EQ(testutil::without_prefix(r.out, "filter_percent "),
                  (Lines{merge_line(kFirstId + 9), "filter_done", merge_line(kFirstId + 10), "filter_done"}));
        EXPECT_EQ(exported_signals(target),
                  (std::vector<Exported>{{kFirstId + 9, "res", c.records}, {kFirstId + 10, "res (2)", c.records}}));
    }
}

// That target with the task's variable at the largest id: no id is left for
// the signal of an export, which is refused at its open, as the loaded file
// (the target itself or the demo) has it: with a warning naming the target
// and the open failure's reply. The target keeps every byte and its marker,
// and the daemon takes the next export.
TEST_F(ExportNames, ExportIntoATargetWithTheLargestIdIsRefused) {
    const std::string demo = make_demo();
    std::string script = kSearchResultsTarget;
    const std::string id = "id=0xAB00000008 ";
    for (size_t at; (at = script.find(id)) != std::string::npos;)
        script.replace(at, id.size(), "id=0xFFFFFFFFFFFFFFFF ");
    for (bool self : {true, false}) {
        SCOPED_TRACE(self ? "the target itself" : "the demo");
        const std::string target = make_trace("target.zoq", script);
        const dstest::Bytes bytes = dstest::read_bytes(target);
        const std::string other = make_demo("other.zoq");
        DaemonRun r = run("load " + (self ? target : demo) + "\n" + kSearch + export_lines(target, "res", true, 1) +
                          export_lines(other, "res", true, 2) + "export\n");
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_EQ(testutil::without_prefix(r.out, "filter_percent "),
                  (Lines{"filter_could_not_open_export_file", merge_line(kFirstId), "filter_done"}));
        EXPECT_EQ(r.err, Lines{"varnel_search: warning: Cannot append to " + target +
                               ": no signal id is left above those of its \"Search Results\""});
        EXPECT_TRUE(dstest::read_bytes(target) == bytes) << "the target's bytes changed";
        EXPECT_TRUE(fs::exists(target + ".ready"));
    }
}

// ---- The naming rule on the reopened target ----

// A target whose "Search Results" hold two tasks, a variable of the second
// task (the largest id among them, 0x70), a stack and the generic signals
// "samples" and "samples (2)"; another address space holds "samples (3)"
// and a generic signal with a larger id, 0x90.
const char *kNamingTarget = R"zoq(TGT frequency=1000000000
ADL id=0xAA00000000 name="Search Results" exe=""
ADL id=0x10 name="proc" exe="proc.elf"
ETD key=2 name="state" status=1
ESD key=2 number=0 name="run"
TDL id=0x20 vas=0xAA00000000 name="main" status_enum=0x8002
TDL id=0x21 vas=0xAA00000000 name="deep" status_enum=0x8002
VDL id=0x70 group=0x21 group_type=swt name="count" value_type=uint64
SDL id=0x50 group=0xAA00000000 group_type=vas name="frames"
GTF type=0xA0 name="Value" field_type=UINT size=8
GDL name="samples (3)" id=0x90 group=0x10 group_type=vas type=0xA0
GDL name="samples" id=0x60 group=0xAA00000000 group_type=vas type=0xA0
GDL name="samples (2)" id=0x61 group=0xAA00000000 group_type=vas type=0xA0
PRP key=FILE_UNIQUIFIER value=0x5eed
STS time=9000 task=0x21 status=0
STS time=8900 task=0x20 status=0
STK time=4600 id=0x50 group=0xAA00000000 group_type=vas text="f1"
GEN time=4300 id=0x90 group=0x10 group_type=vas raw@0:8=6
GEN time=4200 id=0x61 group=0xAA00000000 group_type=vas raw@0:8=5
GEN time=4100 id=0x60 group=0xAA00000000 group_type=vas raw@0:8=4
VAR time=4000 id=0x70 group=0x21 group_type=swt task=0x21 value=9
)zoq";

// The writer's messages of a test, by code; the export's own handler is
// for the daemon's runs.
std::vector<std::pair<gen_message_code, std::string>> g_writer_messages;
void keep_message(gen_message_code code, const char *format, va_list args) {
    char *text = gen_vstrdupf(format, args);
    g_writer_messages.emplace_back(code, text);
    gen_free_hook(text);
}

// The writer holds the file reopened while the test looks up names, and
// puts it back after.
class ReopenedTarget : public dstest::DemoWork {
protected:
    void reopen(const std::string &path) {
        g_writer_messages.clear();
        ZOQWrite_Init(nullptr, keep_message);
        ASSERT_EQ(ZOQWrite_ReopenFile(path.c_str()), 1) << path;
    }
    void TearDown() override {
        ZOQWrite_AbandonFile();
        EXPECT_TRUE(g_writer_messages.empty());
        DemoWork::TearDown();
    }
    // The name the rule gives, and the next id from first.
    std::pair<std::string, uint64_t> unique(const char *name, uint64_t first) {
        uint64_t next = first;
        char *u = filter_export_unique_name(name, &next);
        std::string text = u != nullptr ? u : "(none)";
        gen_free_hook(u);
        return {text, next};
    }
};

// A name is free when no generic signal of the target's "Search Results"
// has it: "name (n)" takes the first free n, and names of its tasks, its
// stack and another address space's signals are free. The next id is one
// above the largest id of the tasks, variables (a task's among them),
// strings, stacks and generic signals there, and never lowered.
TEST_F(ReopenedTarget, NameIsFreeAmongTheGenericSignalsOfSearchResults) {
    reopen(make_trace("target.zoq", kNamingTarget));
    struct Case {
        const char *name;
        const char *expected;
    } cases[] = {
        {"samples", "samples (3)"}, {"samples (2)", "samples (2) (2)"}, {"main", "main"},
        {"deep", "deep"},           {"frames", "frames"},              {"free", "free"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(unique(c.name, 0), (std::pair<std::string, uint64_t>{c.expected, 0x71}));
    }
    EXPECT_EQ(unique("samples", 0x1000), (std::pair<std::string, uint64_t>{"samples (3)", 0x1000})) << "lowered";
}

// A target without "Search Results" (the demo) takes the name as it is and
// leaves the next id alone.
TEST_F(ReopenedTarget, TargetWithoutSearchResultsTakesTheName) {
    reopen(make_demo());
    EXPECT_EQ(unique("samples", 5), (std::pair<std::string, uint64_t>{"samples", 5}));
}

// An id at the top of its range among the "Search Results" leaves none
// above it: no name, and the next id as it was.
TEST_F(ReopenedTarget, LargestIdLeavesNoName) {
    std::string script = kNamingTarget;
    const std::string id = "id=0x70 ";
    for (size_t at; (at = script.find(id)) != std::string::npos;)
        script.replace(at, id.size(), "id=0xFFFFFFFFFFFFFFFF ");
    reopen(make_trace("target.zoq", script));
    EXPECT_EQ(unique("samples", 0xAB00000000ull), (std::pair<std::string, uint64_t>{"(none)", 0xAB00000000ull}));
}

// ---- The bytes of exports into targets without exports ----

// The size of a file and the 64-bit FNV-1a digest of its bytes, with what
// differs from run to run set to zero: the publish time of every revision's
// metadata block, and the file uniquifier of every block but the newest,
// since zoqgen's first publish comes before its script sets the uniquifier.
std::string digest(const std::string &path) {
    dstest::Bytes bytes = dstest::read_bytes(path);
    if (bytes.size() < ZOQ_HeaderSize)
        return "short file";
    for (uint64_t at = ZOQ_GetU64(&bytes[ZOQ_HeaderMetadataOffset]), newest = at; at != 0;) {
        if (at + ZOQ_MetadataSize > bytes.size())
            return "metadata beyond the end";
        ZOQ_PutU64(&bytes[at + ZOQ_MetadataPublishTimeOffset], 0);
        if (at != newest)
            ZOQ_PutU64(&bytes[at + ZOQ_MetadataUniquifierOffset], 0);
        uint64_t previous = ZOQ_GetU64(&bytes[at + ZOQ_MetadataPreviousOffset]);
        if (previous >= at)
            return "metadata chain does not go back";
        at = previous;
    }
    uint64_t h = 0xcbf29ce484222325ull;
    for (uint8_t b : bytes)
        h = (h ^ b) * 0x100000001b3ull;
    char text[40];
    snprintf(text, sizeof text, "%zu %016llx", bytes.size(), static_cast<unsigned long long>(h));
    return text;
}

// A target that is not the loaded file: a task and a variable from 0 to 20
// ticks after the demo's end.
const char *kOtherTarget = R"(TGT frequency=1000000000
ADL id=0x10 name="proc" exe="proc.elf"
TDL id=0x20 vas=0x10 name="main"
VDL id=0x30 group=0x10 group_type=vas name="level" value_type=uint64
PRP key=FILE_UNIQUIFIER value=0x5eed
VAR time=9520 id=0x30 group=0x10 group_type=vas task=0x20 value=2
VAR time=100 id=0x30 group=0x10 group_type=vas task=0x20 value=1
)";

// Exports of the demo's matches into a copy of the demo and into another
// file, backward and forward, and a second export into the copy from a
// session that loaded its newest revision (which names it "res (2)"): the
// replies, and the bytes of each target but for what differs from run to
// run, are those of the digests, taken from these sessions as the writer
// writes them.
TEST_F(ExportNames, ExportsIntoTargetsWithoutExportsWriteTheirBytes) {
    const std::string demo = make_demo();
    struct Case {
        const char *name;
        const char *script; // of the target; NULL for a copy of the demo
        bool backward;
        bool again; // then a forward export from a session that loads the target
        const char *digest;
    };
    const Case cases[] = {
        {"copy of the demo, backward", nullptr, true, false, "766368 6d065d3312bcdb2b"},
        {"copy of the demo, forward", nullptr, false, false, "766368 5128f1db0e70eaa6"},
        {"another file, backward", kOtherTarget, true, false, "4338080 06aeb18337cbd751"},
        {"another file, forward", kOtherTarget, false, false, "4338080 75b9051aa4613c4c"},
        {"second export from the newest revision", nullptr, true, true, "950688 c3d4054375a3267c"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string target = make_trace("target.zoq", c.script ? c.script : dstest::demo_script());
        std::vector<std::string> sessions = {"load " + demo + "\n" + kSearch +
                                             export_lines(target, "res", c.backward, 1)};
        if (c.again)
            sessions.push_back("load " + target + "\n" + kSearch + export_lines(target, "res", false, 2));
        for (size_t i = 0; i < sessions.size(); i++) {
            DaemonRun r = run(sessions[i] + "export\n");
            EXPECT_EQ(r.exit_code, 0);
            EXPECT_EQ(r.err, Lines{});
            EXPECT_EQ(testutil::without_prefix(r.out, "filter_percent "),
                      (Lines{merge_line(kFirstId + i), "filter_done"}));
        }
        EXPECT_EQ(digest(target), c.digest);
    }
}

} // namespace
