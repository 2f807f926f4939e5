// Scratch directories for tests that touch files: one base per run of a test
// program (so that parallel runs never share files), one fresh directory per
// test below it, and the base removed when the program's tests end.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

namespace runloop_test {

namespace fs = std::filesystem;

inline const fs::path &temp_base() {
    static const fs::path base = [] {
        std::random_device rd;
        fs::path p = fs::path(::testing::TempDir()) /
                     ("runloop_" + std::to_string(rd()) + "_" + std::to_string(rd()));
        fs::create_directories(p);
        return p;
    }();
    return base;
}

class TempBaseCleanup : public ::testing::Environment {
public:
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(temp_base(), ignored);
    }
};

inline ::testing::Environment *const temp_base_cleanup = ::testing::AddGlobalTestEnvironment(new TempBaseCleanup);

// A new, empty directory named after the running test.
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

inline void write_file(const fs::path &path, const std::string &bytes) {
    std::ofstream out(path, std::ios::binary);
    out << bytes;
}

} // namespace runloop_test
