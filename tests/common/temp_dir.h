// Scratch directories for tests that touch files. Each is a fresh private
// directory below the test temporary folder (TEST_TMPDIR or TMPDIR, else
// /tmp), removed with everything in it by a function, never by a shell. A
// directory that cannot be made ends the test program: no test runs on in a
// folder it does not own.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace testutil {

namespace fs = std::filesystem;

// A new private directory named prefix and six random characters, by its
// canonical path.
inline std::string make_temp_dir(const char *prefix = "test_") {
    std::string templ = fs::path(::testing::TempDir()) / (std::string(prefix) + "XXXXXX");
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back(0);
    if (mkdtemp(buf.data()) == nullptr) {
        std::fprintf(stderr, "cannot make a temporary directory from %s\n", templ.c_str());
        std::abort();
    }
    return fs::canonical(buf.data()).string();
}

// Removes a directory made by make_temp_dir with all it holds.
inline void remove_tree(const std::string &dir) {
    std::error_code ignored;
    if (!dir.empty()) fs::remove_all(dir, ignored);
}

// A fresh directory for the lifetime of the object.
struct TempDir {
    std::string dir;
    explicit TempDir(const char *prefix = "test_") : dir(make_temp_dir(prefix)) {}
    ~TempDir() { remove_tree(dir); }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    std::string path(const std::string &name) const { return dir + "/" + name; }
};

// A fixture whose every test gets a fresh directory dir_, removed with all
// it holds after the test.
class DirTest : public ::testing::Test {
protected:
    void SetUp() override { dir_ = make_temp_dir(); }
    void TearDown() override { remove_tree(dir_); }
    // The path of name in the directory.
    std::string at(const std::string &name) const { return dir_ + "/" + name; }
    std::string dir_;
};

// One base directory per run of a test program (parallel runs never share
// files), removed when the program's tests end, and below it one fresh
// directory per test, named after the running test.
inline const fs::path &temp_base() {
    static const fs::path base = make_temp_dir("base_");
    return base;
}

class TempBaseCleanup : public ::testing::Environment {
public:
    void TearDown() override { remove_tree(temp_base()); }
};

inline ::testing::Environment *const temp_base_cleanup = ::testing::AddGlobalTestEnvironment(new TempBaseCleanup);

inline fs::path test_dir(const std::string &tag = "") {
    const ::testing::TestInfo *info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "_" + info->name() + tag;
    for (char &c : name)
        if (c == '/') c = '_';
    fs::path dir = temp_base() / name;
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

// Writes bytes to path, making its parent directories.
inline void write_file(const fs::path &path, const std::string &bytes) {
    if (path.has_parent_path()) fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    out << bytes;
}

inline std::string read_all(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

} // namespace testutil
