// Small helpers of the child-process tests: a /bin/sh argument vector and
// taking over the strings that the library hands out.
#pragma once

#include <string>

#include "foundation/genalloc.h"

namespace testutil {

// {"/bin/sh", "-c", script, NULL}; the vector stays valid until the next call.
inline char *const *shell_argv(const char *script) {
    static char *argv[4];
    argv[0] = const_cast<char *>("/bin/sh");
    argv[1] = const_cast<char *>("-c");
    argv[2] = const_cast<char *>(script);
    argv[3] = nullptr;
    return argv;
}

// The text of a library string, which is freed; "<null>" for NULL.
inline std::string own(char *text) {
    if (text == nullptr)
        return "<null>";
    std::string s(text);
    gen_free_hook(text);
    return s;
}

} // namespace testutil
