// The demo trace (examples/demo.zoqgen) for daemon tests that export into
// copies of it: a work directory per test in which zoqgen writes the demo
// and other traces at test time.
#pragma once

#include <filesystem>
#include <string>

#include "common/temp_dir.h"
#include "common/zoqgen.h"
#include "daemon_runner.h"
#include "suite_fixture.h"

namespace dstest {

// The demo's zoqgen script.
inline std::string demo_script() {
    return testutil::read_all(std::filesystem::path(__FILE__).parent_path() / ".." / ".." / "examples" /
                              "demo.zoqgen");
}

class DemoWork : public DaemonWork<> {
protected:
    // The trace script writes, as name in the work directory (with its marker).
    std::string make_trace(const std::string &name, const std::string &script) {
        std::string path = (work_ / name).string();
        EXPECT_EQ(testutil::run_zoqgen(dir_, script, path), 0) << name << ": zoqgen failed or is missing";
        return path;
    }
    // A copy of the demo as name in the work directory, with its marker.
    std::string make_demo(const std::string &name = "demo.zoq") { return make_trace(name, demo_script()); }
    // A run of lines and "qexit" in the work directory, under the given limit
    // on the size of the files the daemon writes.
    daemon_run::DaemonRun run(const std::string &lines, daemon_run::FileSizeLimit file_size_limit = {}) const {
        return run_in(work_, lines + "qexit\n", {}, false, file_size_limit);
    }

    testutil::TempDir dir_; // zoqgen's own scratch files
};

} // namespace dstest
