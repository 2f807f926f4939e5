// The stand-ins of features not built yet, through the real binary over a
// loaded file: each command they answer ends with its terminal reply and
// touches no file. A case goes when its feature lands.
#include <gtest/gtest.h>

#include <string>

#include "daemon_runner.h"
#include "dataset_fixture.h"

namespace {

using daemon_run::Lines;

struct StandInCase {
    const char *name;
    std::string commands; // after "load FILE"; the file's folder replaces @
    Lines out;
    Lines err;
};

class StandIns : public ::testing::TestWithParam<StandInCase> {};

TEST_P(StandIns, EndWithTheirTerminalReply) {
    const StandInCase &c = GetParam();
    dstest::TempDir dir;
    std::string trace = dir.path("basic.zoq");
    ASSERT_EQ(dstest::run_zoqgen(dir, dstest::basic_script(), trace), 0);
    std::string commands = c.commands;
    for (size_t at; (at = commands.find('@')) != std::string::npos;)
        commands.replace(at, 1, dir.dir);
    daemon_run::fs::path work = daemon_run::private_dir("pending_");
    daemon_run::DaemonRun r = daemon_run::run_binary(VARNEL_SEARCH_BINARY, {"-ZHistoryXSwitchFile"},
                                                     "load " + trace + "\n" + commands + "qexit\n",
                                                     daemon_run::base_env(work / "home"), work);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    // No profile file is made.
    EXPECT_FALSE(daemon_run::fs::exists(dir.path("profile.out")));
    testutil::remove_tree(work);
}

const StandInCase kCases[] = {
    {"Profiler", "profile @/profile.out 0 100000\n", {"profiler error"},
     {"varnel_search: the profiler export is not built"}},
};

INSTANTIATE_TEST_SUITE_P(Binary, StandIns, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<StandInCase> &info) { return std::string(info.param.name); });

} // namespace
