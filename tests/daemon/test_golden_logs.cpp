// The golden logs: every recorded session in tests/logs/ must replay with
// exit code 0 and without a mismatch. A session NAME.log that loads a trace
// file has the script NAME.zoqgen beside it: zoqgen writes NAME.zoq from it
// into the folder the replay runs in, where the session's "load NAME.zoq"
// finds it.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>

#include "daemon_runner.h"
#include "dataset_fixture.h"

namespace {

using namespace daemon_run;

// Absolute: the replays run in another folder, and a build may give this
// file's name relative to the test's own folder.
fs::path log_folder() { return fs::absolute(fs::path(__FILE__)).parent_path().parent_path() / "logs"; }

TEST(GoldenLogs, EveryRecordedSessionReplays) {
    std::vector<fs::path> logs;
    for (const fs::directory_entry &entry : fs::directory_iterator(log_folder()))
        if (entry.path().extension() == ".log")
            logs.push_back(entry.path());
    std::sort(logs.begin(), logs.end());
    ASSERT_FALSE(logs.empty()) << log_folder();
    fs::path dir = private_dir("golden_logs_");
    dstest::TempDir scripts;
    for (const fs::path &log : logs) {
        SCOPED_TRACE(log.filename().string());
        fs::path script = fs::path(log).replace_extension(".zoqgen");
        if (fs::exists(script)) {
            ASSERT_NE(dstest::kZoqgen, nullptr) << "built without zoqgen";
            std::ifstream in(script);
            std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            fs::path trace = dir / fs::path(log.filename()).replace_extension(".zoq");
            ASSERT_EQ(dstest::run_zoqgen(scripts, text, trace.string()), 0) << script;
        }
        DaemonRun r = run_binary(VARNEL_SEARCH_BINARY, {"--replay", log.string()}, "", base_env(dir / "home"), dir);
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_TRUE(r.out.empty());
        EXPECT_EQ(replay_complaints(r.err), Lines{});
    }
    std::error_code ignored;
    fs::remove_all(dir, ignored);
}

} // namespace
