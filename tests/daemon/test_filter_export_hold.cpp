// A forward trace-file export holds its entries and hands them to the writer
// newest first at the finish: with a small memory bound the held entries go
// through the scratch file, and the reloaded signal still has every match at
// its own time.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "daemon/daemon_main.h"
#include "daemon/filter_export.h"
#include "common/lines.h"
#include "daemon_fixture.h"
#include "dataset_fixture.h"

namespace {

using daemon_test::Lines;

class ExportHold : public daemon_test::DaemonFixture {
protected:
    void TearDown() override {
        daemon_shutdown();
        DaemonFixture::TearDown();
    }
    void lines(const std::vector<std::string> &commands) {
        for (const std::string &c : commands)
            input(c.c_str());
        drain(100000);
    }
};

// "level" is 7 at TSC i * 1000 for i = 1 .. 40 and 0 between.
std::string script() {
    std::string s = "TGT frequency=1000000000\nADL id=0x10 name=\"proc\" exe=\"proc.elf\"\n"
                    "TDL id=0x20 vas=0x10 name=\"main\"\n"
                    "VDL id=0x30 group=0x10 group_type=vas name=\"level\" value_type=uint64\n";
    for (int i = 40; i >= 1; i--) {
        s += "VAR time=" + std::to_string(i * 1000 + 500) + " id=0x30 group=0x10 group_type=vas task=0x20 value=0\n";
        s += "VAR time=" + std::to_string(i * 1000) + " id=0x30 group=0x10 group_type=vas task=0x20 value=7\n";
    }
    return s;
}

TEST_F(ExportHold, ForwardExportThroughTheScratchFileKeepsEveryMatch) {
    dstest::TempDir dir;
    std::string trace = dir.path("f.zoq"), target = dir.path("t.zoq");
    ASSERT_EQ(dstest::run_zoqgen(dir, script(), trace), 0);
    ASSERT_EQ(dstest::run_zoqgen(dir, script(), target), 0);
    export_state.hold_limit = 3;

    lines({"load " + trace, "type 0", "searchall", "var1 7", "export " + target + " results"});
    input("next 1 0 true");
    // Step until the held entries have reached the scratch file.
    drain(1); // runs the queued line
    int steps = 0;
    while (export_state.spilled_chunks == 0 && daemon_state.filter_count != 0 && steps++ < 10000)
        idle();
    EXPECT_GT(export_state.spilled_chunks, 0u);
    drain(100000);
    EXPECT_EQ(testutil::without_prefix(out(), "filter_percent "), (Lines{"merge_signal 734439407616 730144440320", "filter_done"}));
    EXPECT_EQ(export_state.spill, nullptr);

    lines({"export", "load " + target, "type 0", "type 9", "searchall", "var1 7", "next 100 0 true"});
    std::vector<std::string> tscs;
    for (const std::string &l : out())
        if (l.find("@Search Results\"") != std::string::npos) {
            size_t a = l.find(',', l.find(',', l.find(',', l.find(',') + 1) + 1) + 1) + 1;
            tscs.push_back(l.substr(a, l.find(',', a) - a));
        }
    std::vector<std::string> want;
    for (int i = 1; i <= 40; i++)
        want.push_back(std::to_string(i * 1000));
    EXPECT_EQ(tscs, want);
}

} // namespace
