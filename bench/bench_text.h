// Formatted text as a std::string, through the library's formatting engine.
#pragma once

#include <cstdarg>
#include <string>

#include "foundation/genalloc.h"
#include "foundation/genformat.h"

inline std::string bench_text(const char *format, ...) __attribute__((format(printf, 1, 2)));
inline std::string bench_text(const char *format, ...) {
    va_list args;
    va_start(args, format);
    char *s = gen_vstrdupf(format, args);
    va_end(args);
    std::string out = s != nullptr ? s : "";
    gen_free_hook(s);
    return out;
}
