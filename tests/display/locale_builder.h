// Locales the display tests need, compiled with localedef once per test
// program into a folder of the build tree (DISPLAY_TEST_LOCALE_DIR), where
// LOCPATH finds them: en_US, de_DE (decimal comma), fr_FR (a three-byte
// thousands separator) and xx_NB (a one-byte non-breaking space as the
// thousands separator, a comma as the decimal point). Include it from the one
// source file of a test program: it also gives the leak checker its list.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "common/bounded_wait.h"

#if defined(__SANITIZE_ADDRESS__)
// With LOCPATH set, the C library's newlocale and setlocale keep the
// search-path list they build with __argz_add_sep and never free it: that block alone is no leak
// of ours. The leak checker reads this list from the test program.
extern "C" const char *__lsan_default_suppressions() {
    return "leak:__argz_add_sep\n";
}
#endif

namespace testutil {

inline const std::string kLocaleDir = DISPLAY_TEST_LOCALE_DIR;

// A locale whose thousands separator is the single byte 0xA0 (a
// non-breaking space in ISO-8859-1) and whose decimal point is ",".
inline constexpr const char *kNbspSource = R"(comment_char %
escape_char /
LC_IDENTIFICATION
copy "en_US"
END LC_IDENTIFICATION
LC_CTYPE
copy "en_US"
END LC_CTYPE
LC_COLLATE
copy "POSIX"
END LC_COLLATE
LC_MONETARY
copy "en_US"
END LC_MONETARY
LC_NUMERIC
decimal_point "<U002C>"
thousands_sep "<U00A0>"
grouping 3;3
END LC_NUMERIC
LC_TIME
copy "en_US"
END LC_TIME
LC_MESSAGES
copy "en_US"
END LC_MESSAGES
LC_PAPER
copy "en_US"
END LC_PAPER
LC_NAME
copy "en_US"
END LC_NAME
LC_ADDRESS
copy "en_US"
END LC_ADDRESS
LC_TELEPHONE
copy "en_US"
END LC_TELEPHONE
LC_MEASUREMENT
copy "en_US"
END LC_MEASUREMENT
)";

struct locale_recipe {
    const char *name;    // the folder name, also the LC_ALL value
    const char *source;  // localedef -i
    const char *charmap; // localedef -f
};

inline constexpr locale_recipe kRecipes[] = {
    {"en_US.UTF-8", "en_US", "UTF-8"},
    {"de_DE.UTF-8", "de_DE", "UTF-8"},
    {"fr_FR.UTF-8", "fr_FR", "UTF-8"}, // thousands separator U+202F, three bytes
    {"xx_NB.ISO-8859-1", nullptr, "ISO-8859-1"},
};

inline bool is_file(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Runs localedef, killing it after 60 seconds; true when it ended with 0 or
// with 1 (warnings only, the output written under -c).
inline bool run_localedef(const std::string &source, const char *charmap, const std::string &out) {
    pid_t child = fork();
    if (child < 0)
        return false;
    if (child == 0) {
        int null = open("/dev/null", O_WRONLY);
        if (null >= 0) {
            dup2(null, 1);
            dup2(null, 2);
        }
        execl("/usr/bin/localedef", "localedef", "-c", "-i", source.c_str(), "-f", charmap, out.c_str(),
              static_cast<char *>(nullptr));
        _exit(127);
    }
    int code = wait_bounded(child, 60);
    return code == 0 || code == 1;
}

// Builds one locale into a private folder and moves it into place, so that
// test programs running side by side never see a half-written locale.
inline std::string build_locale(const locale_recipe &r) {
    std::string final_dir = kLocaleDir + "/" + r.name;
    if (is_file(final_dir + "/LC_NUMERIC"))
        return "";
    std::error_code ec;
    std::filesystem::create_directories(kLocaleDir, ec);
    std::string pattern = kLocaleDir + "/build.XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr)
        return "cannot create a folder in " + kLocaleDir;
    std::string work = pattern;
    std::string source = r.source != nullptr ? r.source : work + "/source";
    if (r.source == nullptr)
        std::ofstream(source) << kNbspSource;
    std::string out = work + "/" + r.name;
    std::string error;
    if (!run_localedef(source, r.charmap, out) || !is_file(out + "/LC_NUMERIC"))
        error = std::string("localedef failed for ") + r.name;
    else if (rename(out.c_str(), final_dir.c_str()) != 0 && !is_file(final_dir + "/LC_NUMERIC"))
        error = std::string("cannot move ") + r.name + " into place";
    std::filesystem::remove_all(work, ec);
    return error;
}

// Why a locale of the list is missing: "" when it is there to be selected.
// Each is built at its first use in a test program.
inline std::string locale_error(const std::string &name) {
    static std::map<std::string, std::string> errors;
    auto known = errors.find(name);
    if (known != errors.end())
        return known->second;
    std::string error = "no recipe for " + name;
    for (const locale_recipe &r : kRecipes)
        if (name == r.name)
            error = build_locale(r);
    errors[name] = error;
    return error;
}

} // namespace testutil
