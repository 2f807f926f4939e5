// Fixtures the daemon suites build on: trace files written by zoqgen once per
// suite, and a fresh work directory per test for runs of the real binary.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/temp_dir.h"
#include "common/zoqgen.h"
#include "daemon_runner.h"

namespace dstest {

// The bytes of a file, for a test to damage.
using Bytes = std::vector<uint8_t>;
inline Bytes read_bytes(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Trace files of a suite: (file name, zoqgen script).
using TraceScripts = std::vector<std::pair<std::string, std::string>>;

// Writes the files Suite::traces() names into one directory before the first
// test of Suite and removes it after the last; every test of a suite whose
// files were not all written fails at its start. Base is the fixture the
// suite builds on (its SetUp runs first).
template <class Suite, class Base = ::testing::Test>
class TraceSuite : public Base {
protected:
    static void SetUpTestSuite() {
        dir_ = new testutil::TempDir("suite_");
        written_ = true;
        for (const auto &[name, script] : Suite::traces()) {
            std::string err;
            int code = testutil::run_zoqgen(*dir_, script, dir_->path(name), &err);
            EXPECT_EQ(code, 0) << name << ": " << err;
            written_ = written_ && code == 0;
        }
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
        written_ = false;
    }
    void SetUp() override {
        Base::SetUp();
        ASSERT_TRUE(written_) << "the suite's trace files were not written";
    }
    // The path of a file in the suite's directory.
    static std::string trace(const std::string &name) { return dir_->path(name); }

    static inline testutil::TempDir *dir_ = nullptr;
    static inline bool written_ = false;
};

// Runs the binary with args and -ZHistoryXSwitchFile on script in work, with
// HOME its "home"; see run_binary for close_first and file_size_limit.
inline daemon_run::DaemonRun run_in(const daemon_run::fs::path &work, const std::string &script,
                                    std::vector<std::string> args = {}, bool close_first = false,
                                    daemon_run::FileSizeLimit file_size_limit = {}) {
    args.push_back("-ZHistoryXSwitchFile");
    return daemon_run::run_binary(VARNEL_SEARCH_BINARY, args, script, daemon_run::base_env(work / "home"), work,
                                  close_first, file_size_limit);
}

// The same as a session that the test goes on writing to.
inline std::unique_ptr<daemon_run::DaemonSession> start_in(const daemon_run::fs::path &work,
                                                           const std::string &script) {
    return std::make_unique<daemon_run::DaemonSession>(VARNEL_SEARCH_BINARY,
                                                       std::vector<std::string>{"-ZHistoryXSwitchFile"}, script,
                                                       daemon_run::base_env(work / "home"), work);
}

// The same in a private work directory made for the run and removed after it.
inline daemon_run::DaemonRun run_once(const std::string &script, std::vector<std::string> args = {},
                                      bool close_first = false, daemon_run::FileSizeLimit file_size_limit = {}) {
    daemon_run::fs::path work = daemon_run::private_dir("run_");
    daemon_run::DaemonRun r = run_in(work, script, std::move(args), close_first, file_size_limit);
    testutil::remove_tree(work);
    return r;
}

// A fresh private directory per test with an empty "home" in it: the working
// directory and HOME of the binary's runs, removed after the test.
template <class Base = ::testing::Test>
class DaemonWork : public Base {
protected:
    void SetUp() override {
        Base::SetUp();
        work_ = daemon_run::private_dir("work_");
    }
    void TearDown() override {
        testutil::remove_tree(work_);
        Base::TearDown();
    }
    // A run in the test's work directory.
    daemon_run::DaemonRun run_session(const std::string &script, bool close_first = false) const {
        return run_in(work_, script, {}, close_first);
    }
    std::unique_ptr<daemon_run::DaemonSession> start_session(const std::string &script) const {
        return start_in(work_, script);
    }
    // Writes bytes as the file name in the work directory; gives its path.
    std::string write_bytes(const std::string &name, const Bytes &bytes) const {
        std::string path = (work_ / name).string();
        std::ofstream(path, std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        return path;
    }

    daemon_run::fs::path work_;
};

// The suite's trace files and a work directory per test: run loads one of
// the files and goes on with lines.
template <class Suite>
class DaemonSuite : public TraceSuite<Suite, DaemonWork<>> {
protected:
    daemon_run::DaemonRun run(const std::string &file, const std::string &lines, bool close_first = false) const {
        return this->run_session("load " + this->trace(file) + "\n" + lines, close_first);
    }
};

} // namespace dstest
