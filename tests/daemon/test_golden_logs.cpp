// The golden logs: every recorded session in tests/logs/ must replay with
// exit code 0 and without a mismatch.
#include <gtest/gtest.h>

#include <algorithm>

#include "daemon_runner.h"

namespace {

using namespace daemon_run;

fs::path log_folder() { return fs::path(__FILE__).parent_path().parent_path() / "logs"; }

TEST(GoldenLogs, EveryRecordedSessionReplays) {
    std::vector<fs::path> logs;
    for (const fs::directory_entry &entry : fs::directory_iterator(log_folder()))
        if (entry.path().extension() == ".log")
            logs.push_back(entry.path());
    std::sort(logs.begin(), logs.end());
    ASSERT_FALSE(logs.empty()) << log_folder();
    fs::path dir = private_dir("golden_logs_");
    for (const fs::path &log : logs) {
        SCOPED_TRACE(log.filename().string());
        DaemonRun r = run_binary(VARNEL_SEARCH_BINARY, {"--replay", log.string()}, "", base_env(dir / "home"), dir);
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_TRUE(r.out.empty());
        EXPECT_EQ(replay_complaints(r.err), Lines{});
    }
    std::error_code ignored;
    fs::remove_all(dir, ignored);
}

} // namespace
