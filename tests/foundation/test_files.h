// Small file helpers shared by the foundation tests: the scratch-directory
// and file helpers of all tests, and taking a string the library returned.
#pragma once

#include <string>

#include "common/temp_dir.h"
#include "foundation/genalloc.h"

using testutil::DirTest;
using testutil::make_temp_dir;
using testutil::read_all;
using testutil::write_file;

// Takes a string the library returned, frees it and gives its text ("(null)" for NULL).
inline std::string take(char *s) {
    std::string r = s ? s : "(null)";
    gen_free_hook(s);
    return r;
}
