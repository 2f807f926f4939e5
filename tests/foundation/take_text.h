// Taking a string the library returned, for the string and path tests: its
// text, or nullopt for NULL, and the block freed.
#pragma once

#include <optional>
#include <string>

#include "foundation/genalloc.h"

using Str = std::optional<std::string>;

inline Str take(char *p) {
    if (!p) return std::nullopt;
    std::string s(p);
    gen_free_hook(p);
    return s;
}
