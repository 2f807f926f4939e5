// Small file helpers shared by the foundation tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "foundation/genalloc.h"

// A new private directory under the test temporary folder, as the kernel names it.
inline std::string make_temp_dir(const char *prefix) {
    std::string templ = testing::TempDir() + prefix + "XXXXXX";
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back(0);
    if (!mkdtemp(buf.data())) return {};
    return std::filesystem::canonical(buf.data()).string();
}

// Writes text to path, creating its parent directories.
inline void write_file(const std::string &path, const std::string &text) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream out(path, std::ios::binary);
    out << text;
}

inline std::string read_all(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Takes a string the library returned, frees it and gives its text ("(null)" for NULL).
inline std::string take(char *s) {
    std::string r = s ? s : "(null)";
    gen_free_hook(s);
    return r;
}
