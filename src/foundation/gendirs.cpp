/*
 * Works out where the program, its linked compiler and their configuration live, and searches
 * those places for files. Answers are computed on first request and kept in one static state.
 * gen_getinstalldir supplies the base, layout_path picks the installed or the source-tree name
 * below it, and the configuration, site-default and target directories follow from the two. The
 * search functions join a name to one directory after another through try_in and return the first
 * hit as a new string. A first request for the compiler installation also checks its link, which
 * can end the process, and the setters and gen_forget_config_dirs free strings handed out earlier.
 */
#include "foundation/gendirs.h"

#include <cstdarg>
#include <cstring>
#include <initializer_list>

#include "foundation/genalloc.h"
#include "foundation/genfile.h"
#include "foundation/genformat.h"
#include "foundation/geninit.h"
#include "foundation/genout.h"
#include "foundation/genpath.h"
#include "foundation/genstr.h"
#include "foundation/gensys.h"
#include "foundation/genver.h"
#include "foundation/genvp.h"

namespace {

// The arrays are indexed directly by install type, 1 to 4, so slot 0 stays empty. A NULL pointer
// means not computed yet, which is why code that drops an answer must leave NULL behind.
struct DirsState {
    char *installdir[5] = {};
    char *configdir[5] = {};
    char *sitedefault[5] = {};
    char *target = nullptr;
    char *rtoscompat = nullptr;
    char *usercfg = nullptr;
    char *userversion = nullptr;
    char *progconfig = nullptr;
    char *solvane_compiler = nullptr;
    // -1 until first asked, then 0 or 1; the same holds for solvane below.
    int ide = -1;
    int solvane = -1;
    bool user_created = false;
    bool userversion_created = false;
    bool override_applied = false;
    bool marker_check = true;
    bool null_warned = false;
    // One flag for each function that checks a type: 0 gen_getinstalldir, 1
    // gen_getinstallconfigdir, 2 gen_getsitedefaultconfigdir.
    bool unsupported_warned[3] = {false, false, false};
};
DirsState dirs;

// One layout name: as installed, and below "../src" in a source tree.
struct LayoutName {
    // Which of the two applies is decided for the directory at hand, so a redirected compiler can
    // be installed while the program itself runs from a source tree.
    const char *installed;
    const char *source;
};
constexpr LayoutName kIdeMarker = {"defaults/.ide_sequence", "../src/configuration/defaults/.ide_sequence"};
constexpr LayoutName kCompMarker = {"defaults/.comp_sequence",
                                    "../src/configuration/defaults/.comp_sequence"};
constexpr LayoutName kConfigDir = {"config", "../src/configuration/kyt_internal"};
constexpr LayoutName kSiteDefaultDir = {"defaults", "../src/configuration/defaults"};
constexpr LayoutName kTargetDir = {"target", "../src/target"};
constexpr LayoutName kTools64Dir = {"host64", "../win64-comp"};
constexpr const char kRtosMarker[] = ".rtos_is_solvane";
constexpr const char kRtosCompatDir[] = "rtos_compat";

// Also the bounds check for the five-element arrays in DirsState; a new type needs both changed.
bool supported(gen_install_type type) {
    return type >= 1 && type <= 4;
}

bool check_type(gen_install_type type, int which, const char *message) {
    if (supported(type)) return true;
    if (!dirs.unsupported_warned[which]) {
        dirs.unsupported_warned[which] = true;
        gen_warning("%s", message);
    }
    return false;
}

// The program directory uses the answer already known for it, and any other directory is examined
// by itself. An unknown program directory is compared as "" because strcmp must not get NULL. The
// result is a new string, or NULL for a NULL dir.
char *layout_path(const char *dir, const LayoutName &name) {
    if (!dir) return nullptr;
    bool source = strcmp(dir, gen_getprogdir() ? gen_getprogdir() : "") == 0 ? gen_progdir_is_source_tree()
                                                                             : gen_is_source_tree_dir(dir);
    return gen_path_join(dir, source ? name.source : name.installed);
}

bool layout_exists(const char *dir, const LayoutName &name) {
    char *p = layout_path(dir, name);
    bool r = gen_exists(p);
    gen_free_hook(p);
    return r;
}

// Accepts the marker of either layout without asking which one dir has, unlike layout_exists.
bool holds_compiler_marker(const char *dir) {
    if (!dir) return false;
    for (const char *rel : {kCompMarker.installed, kCompMarker.source}) {
        char *p = gen_path_join(dir, rel);
        bool r = gen_exists(p);
        gen_free_hook(p);
        if (r) return true;
    }
    return false;
}

// The test of the three searches: accessible with mode, or for mode 1 a program file.
bool candidate_passes(const char *path, int mode) {
    if (!path) return false;
    if (mode == 1) return gen_exe_exists(path) > 0;
    return gen_access(path, mode) == 0;
}

// gen_isdir gives -1 for an empty path and 0 for a non-directory, so the comparison with 1 rejects
// real directories and nothing else.
bool config_candidate(const char *path, int mode) {
    return gen_access(path, mode) == 0 && gen_isdir(path) != 1;
}

// A hit passes the joined path on to the caller, who frees it; a miss frees it here. A NULL dir
// counts as a miss, which lets the searches pass directories that may not exist without testing
// them first.
char *try_in(const char *dir, const char *name, int mode, bool (*test)(const char *, int)) {
    if (!dir) return nullptr;
    char *candidate = gen_path_join(dir, name);
    if (test(candidate, mode)) return candidate;
    gen_free_hook(candidate);
    return nullptr;
}

void drop(char **p) {
    gen_free_and_null(reinterpret_cast<void **>(p));
}

// The target directory goes too because it is derived from install type 2. Types 1 and 4 do not
// depend on the compiler and stay.
void drop_compiler_caches() {
    for (int t : {2, 3}) {
        drop(&dirs.installdir[t]);
        drop(&dirs.configdir[t]);
        drop(&dirs.sitedefault[t]);
    }
    drop(&dirs.target);
}

} // namespace

// The platform word of this build.
const char *gen_getplatform() {
    return "linux";
}

bool gen_is_wow64() {
    return false;
}

// The file decides whether there is a redirection at all: when it is missing or its first line is
// empty the result is NULL, even with KYT_REDIRECT_TOOLS_PATH set. The variable merely replaces
// the line's text.
char *gen_getredirectdir(const char *dir, bool ignore_env) {
    if (!dir) return nullptr;
    char *file = gen_path_join(dir, ".redirect_tools");
    char *line = gen_read_first_line(file);
    gen_free_hook(file);
    if (!line) return nullptr;
    if (!*line) {
        gen_free_hook(line);
        return nullptr;
    }
    const char *env = ignore_env ? nullptr : gen_getenv_nonempty("KYT_REDIRECT_TOOLS_PATH");
    char *result = gen_expand_path(dir, env ? env : line);
    gen_free_hook(line);
    return result;
}

// Types 2 and 3 give the redirect target when there is one and otherwise the program directory;
// types 1 and 4 give the program directory. The result is borrowed by the caller and may be NULL
// when the program directory is unknown.
const char *gen_getinstalldir(gen_install_type type) {
    if (!check_type(type, 0, "gen_getinstalldir(): Unsupported install type")) return nullptr;
    const char *result = dirs.installdir[type];
    if (!result) {
        const char *progdir = gen_getprogdir();
        if (type == 2 || type == 3) {
            char *redirect = gen_getredirectdir(progdir, false);
            if (redirect) {
                result = dirs.installdir[type] = redirect;
            } else if (gen_rtos_is_solvane()) {
                // Not cached: the slots are freed by drop_compiler_caches, and this pointer
                // belongs to the module behind gen_getprogdir.
                result = progdir;
            } else {
                result = dirs.installdir[type] = gen_strdup(progdir);
            }
        } else if (type == 4) {
            result = progdir;
        } else {
            result = dirs.installdir[1] = gen_strdup(progdir);
            // The warning needs both signs to be missing: neither the .ide_sequence marker nor
            // kyticons.dll is there.
            if (result && !layout_exists(result, kIdeMarker) && dirs.marker_check) {
                char *icons = gen_path_join(result, "kyticons.dll");
                if (gen_access(icons, 0) != 0) {
                    const char *path = gen_getprogpath_raw();
                    gen_warning(
                        "gen_getinstalldir(IDE) for %s called from installation directory w/o .ide_sequence",
                        path ? path : "(null)");
                }
                gen_free_hook(icons);
            }
        }
        // Runs when the slot was empty, so a cached compiler directory is not checked again. For
        // types 2 and 3 a broken link does not come back from here unless the running program is
        // one gen_linkage_error lets through.
        gen_check_linkage(type);
    }
    if (!result && !dirs.null_warned) {
        dirs.null_warned = true;
        const char *path = gen_getprogpath_raw();
        gen_warning(
            "gen_getinstalldir(): for %s returns NULL\n\tmost likely gen_init() was not called with the "
            "correct argv[0] value",
            path ? path : "(null)");
    }
    return result;
}

const char *gen_getidedir() {
    return gen_getprogdir();
}

// As gen_is_wow64 is false here, prefer_64 changes nothing and the joined path comes back without
// a test that the tool exists.
char *gen_find_tool(const char *name, const char *dir, bool prefer_64) {
    const char *base = dir ? dir : gen_getinstalldir(2);
    if (prefer_64 && gen_is_wow64()) {
        char *tools = layout_path(base, kTools64Dir);
        char *candidate = gen_path_join(tools, name);
        gen_free_hook(tools);
        if (gen_exe_exists(candidate) > 0) return candidate;
        gen_free_hook(candidate);
    }
    return gen_path_join(base, name);
}

char *gen_compiler_path(const char *name) {
    return gen_path_join(gen_getinstalldir(2), name);
}

bool gen_is_ide_install() {
    if (dirs.ide < 0) dirs.ide = layout_exists(gen_getprogdir(), kIdeMarker) ? 1 : 0;
    return dirs.ide == 1;
}

bool gen_rtos_is_solvane() {
    if (dirs.solvane < 0) {
        // Stored before the lookup, so an unknown program directory also settles the answer as no.
        dirs.solvane = 0;
        if (const char *progdir = gen_getprogdir()) {
            char *marker = gen_path_join(progdir, kRtosMarker);
            char *line = gen_read_first_line(marker);
            // The content does not matter, but there has to be some: a zero-byte marker yields no
            // line and counts as absent, while one holding a single newline yields "" and counts
            // as present.
            dirs.solvane = line ? 1 : 0;
            gen_free_hook(line);
            gen_free_hook(marker);
        }
    }
    return dirs.solvane == 1;
}

// The first directory given wins. A later call changes nothing and tells whether it names the same
// directory. The first call frees the cached strings of types 2 and 3, so pointers obtained before
// it must not be used afterwards.
bool gen_set_solvane_compiler_dir(const char *dir) {
    if (!gen_rtos_is_solvane()) return false;
    if (dirs.solvane_compiler) return gen_samefile(dir, dirs.solvane_compiler);
    dirs.solvane_compiler = gen_strdup(dir);
    drop_compiler_caches();
    dirs.installdir[2] = gen_strdup(dir);
    dirs.installdir[3] = gen_strdup(dir);
    return true;
}

// NULL and "" are ignored, so the result of an environment lookup can be passed straight in. A
// directory set before the first gen_getusercfgdir call is still replaced there by
// KYT_VAL_CFG_DIR.
void gen_set_usercfgdir(const char *dir) {
    if (!dir || !*dir) return;
    gen_strassign(&dirs.usercfg, dir);
    // Built from the old base directory, so it has to be joined anew.
    drop(&dirs.userversion);
}

namespace {

// The flag is set before the attempt, so a failure is reported once and not tried again. *error is
// left as it was on success.
void create_once(const char *dir, bool *created, char **error) {
    if (*created) return;
    *created = true;
    // Parents too: a per-user base directory such as ~/.config may not exist yet.
    if (gen_mkdir_p(dir, 0755) != 0 && error)
        *error = gen_strcat2("Couldn't create user config directory: ", dir);
}

} // namespace

const char *gen_getusercfgdir(bool create, char **error) {
    if (!dirs.override_applied) {
        // Set first, so the environment is read once until gen_forget_config_dirs clears the flag.
        dirs.override_applied = true;
        gen_set_usercfgdir(gen_getenv_nonempty("KYT_VAL_CFG_DIR"));
    }
    if (!dirs.usercfg) {
        const char *appdata = gen_getappdatadir();
        if (appdata) dirs.usercfg = gen_path_join(appdata, "KYT");
    }
    if (dirs.usercfg && create) create_once(dirs.usercfg, &dirs.user_created, error);
    return dirs.usercfg;
}

const char *gen_getuserversioncfgdir(bool create, char **error) {
    // Has to come before the test of userversion: the first call may apply KYT_VAL_CFG_DIR, and
    // that drops the version directory.
    const char *base = gen_getusercfgdir(create, error);
    if (!base) return nullptr;
    if (!dirs.userversion) {
        char name[16];
        // Major version 7 gives "v7". The longest int takes 11 characters, so with the "v" and the
        // NUL 13 of the 16 bytes are used.
        gen_snprintf(name, sizeof name, "v%d", gen_getmajorversion());
        dirs.userversion = gen_path_join(base, name);
        dirs.userversion_created = false;
    }
    if (create) create_once(dirs.userversion, &dirs.userversion_created, error);
    return dirs.userversion;
}

const char *gen_getprogconfigdir() {
    if (!dirs.progconfig) dirs.progconfig = layout_path(gen_getprogdir(), kConfigDir);
    return dirs.progconfig;
}

const char *gen_getinstallconfigdir(gen_install_type type) {
    if (!check_type(type, 1, "gen_getinstallconfigdir(): Unsupported install type")) return nullptr;
    if (!dirs.configdir[type]) dirs.configdir[type] = layout_path(gen_getinstalldir(type), kConfigDir);
    return dirs.configdir[type];
}

const char *gen_getsitedefaultconfigdir(gen_install_type type) {
    if (!check_type(type, 2, "gen_getsitedefaultconfigdir(): Unsupported install type")) return nullptr;
    if (!dirs.sitedefault[type])
        dirs.sitedefault[type] = layout_path(gen_getinstalldir(type), kSiteDefaultDir);
    return dirs.sitedefault[type];
}

const char *gen_getsitedefaultsdir(gen_install_type type) {
    return gen_getsitedefaultconfigdir(type);
}

const char *gen_gettargetdir() {
    if (!dirs.target) dirs.target = layout_path(gen_getinstalldir(2), kTargetDir);
    return dirs.target;
}

// NULL outside an IDE installation. The name is the same in both layouts, so it is joined without
// layout_path.
const char *gen_getrtoscompatdir() {
    if (!gen_is_ide_install()) return nullptr;
    if (!dirs.rtoscompat) {
        const char *base = gen_getinstalldir(1);
        if (base) dirs.rtoscompat = gen_path_join(base, kRtosCompatDir);
    }
    return dirs.rtoscompat;
}

char *gen_find_config_file(const char *name, int mode, bool no_user, char **extra_dirs, char **fallback_dirs,
                           char **error) {
    if (error) *error = nullptr;
    if (!name) return nullptr;
    // An absolute name is tested as it stands; when it fails, no directory is searched.
    if (gen_isabspath(name)) return config_candidate(name, mode) ? gen_strdup(name) : nullptr;
    char *found = nullptr;
    if (!no_user) {
        // Looking for a file never creates the user directories.
        found = try_in(gen_getuserversioncfgdir(false, error), name, mode, config_candidate);
        if (!found) found = try_in(gen_getusercfgdir(false, error), name, mode, config_candidate);
    }
    for (char **d = extra_dirs; !found && d && *d; d++)
        found = try_in(*d, name, mode, config_candidate);
    if (!found && !no_user) found = try_in(gen_getprogconfigdir(), name, mode, config_candidate);
    if (!found) {
        // Freed whatever the outcome, since try_in returns a string of its own.
        char *site = layout_path(gen_getprogdir(), kSiteDefaultDir);
        found = try_in(site, name, mode, config_candidate);
        gen_free_hook(site);
    }
    for (char **d = fallback_dirs; !found && d && *d; d++)
        found = try_in(*d, name, mode, config_candidate);
    return found;
}

namespace {

// NULL for a relative name as well as for an absolute one that fails, so a caller then goes on to
// its directories.
char *absolute_candidate(const char *name, int mode) {
    if (gen_isabspath(name) && gen_isdir(name) != 1 && candidate_passes(name, mode)) return gen_strdup(name);
    return nullptr;
}

} // namespace

char *gen_find_in_installs(const int *types, const char *name, int mode) {
    if (!name) return nullptr;
    if (char *found = absolute_candidate(name, mode)) return found;
    for (const int *t = types; t && *t; t++) {
        // Unsupported types in the list are passed over without the warning check_type would give.
        if (!supported(*t)) continue;
        if (char *found = try_in(gen_getinstalldir(*t), name, mode, candidate_passes)) return found;
    }
    return nullptr;
}

// no_user leaves out more than the user directories: the configuration directories of the
// installations are skipped too, and the site-default directories alone remain.
char *gen_find_in_config_dirs(const int *types, bool no_user, const char *name, int mode) {
    if (!name) return nullptr;
    if (char *found = absolute_candidate(name, mode)) return found;
    if (!no_user) {
        if (char *found = try_in(gen_getuserversioncfgdir(false, nullptr), name, mode, candidate_passes))
            return found;
        if (char *found = try_in(gen_getusercfgdir(false, nullptr), name, mode, candidate_passes))
            return found;
        for (const int *t = types; t && *t; t++) {
            if (!supported(*t)) continue;
            if (char *found = try_in(gen_getinstallconfigdir(*t), name, mode, candidate_passes)) return found;
        }
    }
    for (const int *t = types; t && *t; t++) {
        if (!supported(*t)) continue;
        if (char *found = try_in(gen_getsitedefaultconfigdir(*t), name, mode, candidate_passes)) return found;
    }
    return nullptr;
}

char *gen_find_in_config_dirs_with(const int *types, const char *extra_dir, bool no_user, const char *name,
                                   int mode) {
    if (!name) return nullptr;
    if (!no_user) {
        if (char *found = try_in(gen_getuserversioncfgdir(false, nullptr), name, mode, candidate_passes))
            return found;
        if (char *found = try_in(gen_getusercfgdir(false, nullptr), name, mode, candidate_passes))
            return found;
    }
    // extra_dir ranks below the user directories and above those of the installations. The closing
    // call looks through the user directories once more, which merely repeats their miss.
    if (char *found = try_in(extra_dir, name, mode, candidate_passes)) return found;
    return gen_find_in_config_dirs(types, no_user, name, mode);
}

// Existence decides between the candidates but is not promised for the result. For name "abc"
// without an override, dir/kyt.cfg is returned even if missing unless prefer_name is set; with it,
// dir/abc.cfg is returned untested.
char *gen_find_cfg(const char *dir, const char *name, bool prefer_name, bool use_override) {
    char *file = gen_add_ext(name, "cfg");
    if (use_override) {
        char *p = gen_path_join3(dir, "override", file);
        if (gen_exists(p)) {
            gen_free_hook(file);
            return p;
        }
        gen_free_hook(p);
    }
    char *common = gen_path_join(dir, "kyt.cfg");
    if (gen_exists(common) || !prefer_name) {
        gen_free_hook(file);
        return common;
    }
    gen_free_hook(common);
    char *p = gen_path_join(dir, file);
    gen_free_hook(file);
    return p;
}

// The installation and configuration directories of the types are kept; what is dropped here is
// recomputed on the next request. Strings returned earlier for the dropped entries are freed, and
// a directory given to gen_set_usercfgdir is forgotten as well.
void gen_forget_config_dirs() {
    drop(&dirs.usercfg);
    drop(&dirs.userversion);
    drop(&dirs.progconfig);
    for (char *&p : dirs.sitedefault)
        drop(&p);
    drop(&dirs.target);
    dirs.user_created = false;
    dirs.userversion_created = false;
    dirs.override_applied = false;
}

// The text is cut at 1020 characters. Returning 1 for the four tool names stops the linkage tool
// from starting itself again when it meets the same broken link.
int gen_linkage_error(const char *format, ...) {
    char text[1021];
    va_list args;
    va_start(args, format);
    gen_vsnprintf(text, sizeof text, format, args);
    va_end(args);
    char *quoted = gen_strdupf("\"%s\"", text);
    const char *prog = gen_getprogname();
    for (const char *tool : {"tarvex", "tarvex.exe", "morbex", "morbex.exe"}) {
        if (gen_streq(prog, tool)) {
            gen_free_hook(quoted);
            return 1;
        }
    }
    gen_error("%s", quoted);
    const char *progdir = gen_getprogdir();
    // Programs carry no extension here.
    char *tool = gen_path_join(progdir, "tarvex");
    char *argv[] = {tool, const_cast<char *>("-errmsg"), quoted, const_cast<char *>(progdir ? progdir : ""),
                    nullptr};
    gen_execv_quoted(tool, argv);
    gen_free_hook(tool);
    gen_free_hook(quoted);
    // Reached when the tool could not take over the process. The hook must not return, as no value
    // is returned after it.
    gen_call_exit_hook(1);
}

// Two cases are errors: a redirection to a directory without a compiler marker, and an IDE
// installation that has neither a redirection nor a compiler marker of its own. A program
// directory with no IDE marker and no redirection passes.
void gen_check_linkage(gen_install_type type) {
    if (type != 2 && type != 3) return;
    const char *progdir = gen_getprogdir();
    char *redirect = gen_getredirectdir(progdir, false);
    if (redirect) {
        if (!holds_compiler_marker(redirect))
            gen_linkage_error(
                "Distribution Linkage Error:\n\nThe ZANTO IDE installation is not linked to a valid "
                "ZANTO Compiler installation.\n\nCurrent ZANTO Compiler directory is '%s'\n\n",
                redirect);
    } else if (gen_is_ide_install() && !holds_compiler_marker(progdir)) {
        gen_linkage_error(
            "Distribution Linkage Error:\n\nThe ZANTO IDE installation is not linked to a ZANTO "
            "Compiler installation.\n\n");
    }
    gen_free_hook(redirect);
}
