// Runs the fixture tool zoqgen, whose path every test program is built with
// (ZOQGEN_PATH, from varnel_add_test), to write a trace file from a script.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <string>

#include "common/bounded_wait.h"
#include "common/temp_dir.h"

namespace testutil {

constexpr const char *kZoqgen = ZOQGEN_PATH;

// Writes script to dir's "script.txt" and runs zoqgen on it into out, killing
// it after 60 seconds; returns its exit status (-1 when killed or not
// started) and sets *err to its standard error.
inline int run_zoqgen(const TempDir &dir, const std::string &script, const std::string &out,
                      std::string *err = nullptr) {
    std::string script_path = dir.path("script.txt"), err_path = dir.path("zoqgen.err");
    write_file(script_path, script);
    pid_t child = fork();
    if (child < 0) return -1;
    if (child == 0) {
        if (std::freopen(err_path.c_str(), "w", stderr) == nullptr) _exit(126);
        execl(kZoqgen, "zoqgen", script_path.c_str(), out.c_str(), (char *)nullptr);
        _exit(127);
    }
    int code = wait_bounded(child, 60);
    if (err != nullptr) *err = read_all(err_path);
    return code;
}

} // namespace testutil
