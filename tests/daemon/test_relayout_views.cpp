// Views of the daemon on small zoqgen files against the same content laid
// out by the tests' second writer (zoqrelayout) with a fixed seed: small
// pages give trees with branch levels where the writer's pages hold every
// record in one leaf, and the replies must not tell the two apart.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include "common/temp_dir.h"
#include "daemon_runner.h"
#include "property_run.h"

namespace {

namespace fs = std::filesystem;
using namespace propcheck;

struct ViewCase {
    const char *name;
    std::string script;
    uint64_t relayoutSeed;
    std::vector<std::string> layout; // what the relayout's choice line must hold, so the case keeps its point
    std::string commands;            // after the load; the session ends with qexit
    const char *file;                // a file the commands write, compared too (nullptr: none)
    const char *expect;              // a text some reply lines hold (nullptr: none)
    size_t expectLines;              // how many
};

// A task's variable and a Stack level of 40 records (one leaf of the
// writer's, two of 512-byte pages), pushed and popped in turn.
std::string stack_script() {
    std::string s = "TGT frequency=1000000000\nADL id=0x10 name=\"proc\" exe=\"proc.elf\"\n"
                    "TDL id=0x20 vas=0x10 name=\"t0\"\n"
                    "VDL id=0x30 group=0x10 group_type=vas name=\"level\" value_type=uint64\n"
                    "SDL id=0x40 group=0x10 group_type=vas name=\"frames\"\n";
    uint64_t t = 100000;
    for (int i = 0; i < 20; i++) {
        const std::string text = "frame" + std::to_string(i % 3);
        s += "STK time=" + std::to_string(t) + " id=0x40 group=0x10 group_type=vas text=\"" + text + "\"\n";
        s += "VAR time=" + std::to_string(t - 10) + " id=0x30 group=0x10 group_type=vas task=0x20 value=" +
             std::to_string(i) + "\n";
        s += "STK time=" + std::to_string(t - 20) + " id=0x40 group=0x10 group_type=vas text=\"" + text +
             "\" pop=1\n";
        t -= 30;
    }
    return s;
}

// A task's call level of 56 records (two leaves of 512-byte pages, full to
// the last record) besides its synthetic root: an open call of f1, 27 calls
// of f0 back to back, and where the f1 call began.
std::string call_script() {
    std::string s = "TGT frequency=1000000000\nADL id=0x10 name=\"proc\" exe=\"proc.elf\"\n"
                    "ETD key=1 name=\"state\" status=1\nESD key=1 number=0 name=\"Running\" flag0=1 flag1=1\n"
                    "ESD key=1 number=1 name=\"Ready\"\nESD key=1 number=2 name=\"Blocked\"\n"
                    "FDL name=\"f0\" vas=0x10 exe=\"proc.elf\" low=0x1000 high=0x10ff\n"
                    "FDL name=\"f1\" vas=0x10 exe=\"proc.elf\" low=0x1100 high=0x11ff\n"
                    "TDL id=0x20 vas=0x10 name=\"t0\" status_enum=0x8001\n"
                    "FNC time=20020 task=0x20 kind=ENTER depth=0 address=0x1100\n";
    uint64_t t = 20000;
    for (int i = 0; i < 27; i++, t -= 10) {
        s += "FNC time=" + std::to_string(t) + " task=0x20 kind=LEAVE depth=0 address=0x1000\n";
        s += "FNC time=" + std::to_string(t - 5) + " task=0x20 kind=ENTER depth=0 address=0x1000\n";
    }
    return s + "FNC time=" + std::to_string(t - 20) + " task=0x20 kind=LEAVE depth=0 address=0x1100\n" +
           "STS time=" + std::to_string(t - 40) + " task=0x20 status=0\n";
}

// Ran in dir with a home of its own.
Ran run_in(const fs::path &dir, const std::vector<std::string> &argv, const std::string &input, bool keep_open) {
    const fs::path home = dir / "home";
    fs::create_directories(home);
    return run_program(argv, daemon_run::base_env(home), dir.string(), input, keep_open, kBoundMs);
}

// The replies without progress lines, which count pages and so tell layouts
// apart by design.
std::string replies(const std::string &out) {
    std::string kept;
    for (const std::string &line : testutil::split_lines(out))
        if (line.find("_percent") == std::string::npos) kept += line + "\n";
    return kept;
}

// How many reply lines hold text.
size_t lines_with(const std::string &out, const std::string &text) {
    size_t n = 0;
    for (const std::string &line : testutil::split_lines(out)) n += line.find(text) != std::string::npos;
    return n;
}

class RelayoutViews : public ::testing::TestWithParam<ViewCase> {};

TEST_P(RelayoutViews, AlikeOnBothLayouts) {
    signal(SIGPIPE, SIG_IGN);
    const ViewCase &c = GetParam();
    const fs::path work = testutil::make_temp_dir("relayoutviews_");
    const fs::path a = work / "a", b = work / "b";
    fs::create_directories(a);
    fs::create_directories(b);
    testutil::write_file(work / "script.zoqgen", c.script);
    Ran made = run_in(work, {ZOQGEN_PATH, (work / "script.zoqgen").string(), (a / "trace.zoq").string()}, "", false);
    ASSERT_EQ(made.code, 0) << made.err;
    Ran laid = run_in(work,
                      {ZOQRELAYOUT_PATH, (a / "trace.zoq").string(), (b / "trace.zoq").string(),
                       std::to_string(c.relayoutSeed)},
                      "", false);
    ASSERT_EQ(laid.code, 0) << laid.err;
    for (const std::string &choice : c.layout) {
        EXPECT_NE(laid.out.find(choice), std::string::npos) << laid.out;
    }
    const std::string input = "load trace.zoq\nfirehose\n" + c.commands + "qexit\n";
    Ran va = run_in(a, {VARNEL_SEARCH_BINARY, "-ZHistoryXSwitchFile"}, input, true);
    Ran vb = run_in(b, {VARNEL_SEARCH_BINARY, "-ZHistoryXSwitchFile"}, input, true);
    EXPECT_EQ(va.code, 0) << va.err;
    EXPECT_EQ(vb.code, 0) << vb.err;
    EXPECT_EQ(replies(va.out), replies(vb.out));
    if (c.expect != nullptr) {
        EXPECT_EQ(lines_with(va.out, c.expect), c.expectLines) << va.out;
    }
    if (c.file != nullptr) {
        const std::string fa = testutil::read_all(a / c.file), fb = testutil::read_all(b / c.file);
        EXPECT_FALSE(fa.empty());
        EXPECT_EQ(fa, fb);
    }
    testutil::remove_tree(work);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RelayoutViews,
    ::testing::Values(
        // The variable leaves the set undecided, so the Stack level's node has
        // no text mask; its values match by their text all the same, and a
        // branch level must not skip them.
        ViewCase{"StackBesideVariable", stack_script(), 11, {"raw 512 "},
                 "type 8\ntype 0\nsearchall\nvar1 *\nnext 1000 0 true A\n", nullptr, "\"frames\"",
                 20},
        // The level's tree ends with its second leaf; the branch page's tail
        // after the two entries holds no entry, whatever bytes are there.
        ViewCase{"ProfileOfFullLeaves", call_script(), 11, {"raw 512 branch 128 ", "tails dirty"},
                 "profile profile.json\n", "profile.json", nullptr, 0}),
    [](const ::testing::TestParamInfo<ViewCase> &info) { return std::string(info.param.name); });

} // namespace
