/*
 * Keeps one process-wide record of the program's identity and surroundings and answers path
 * questions from it. Start-up stores the program path and name; the directory, user, host and
 * working directory are looked up when first asked for and then kept in state, so the pointers
 * handed out lead into that record. The look-ups lean on one another: gen_getcwd falls back on
 * gen_getappdatadir, that on gen_getprogdir, and that on gen_findprog, which makes paths absolute
 * through gen_abspath and gen_fullpath. gen_exit turns freeing off before exit handlers run.
 */
#include "foundation/geninit.h"

#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "foundation/genalloc.h"
#include "foundation/gencrashdump.h"
#include "foundation/genfile.h"
#include "foundation/genformat.h"
#include "foundation/genout.h"
#include "foundation/genpath.h"
#include "foundation/genplatform.h"
#include "foundation/genstr.h"
#include "foundation/gensys.h"
#include "foundation/genvp.h"

namespace {

// In the cached fields an empty string, a null pointer or -1 stands for "not looked up yet". The
// user and host names carry a flag as well, because an empty answer is a valid outcome there and
// must not start another look-up.
struct InitState {
    char *progpath = nullptr;
    char *progname = nullptr;
    char *progdir = nullptr;
    char *progpath_named = nullptr; // program directory joined with the name
    bool progdir_warned = false;
    bool init_once = false;
    bool dll = false;
    bool cleaned = false;
    bool exiting = false;

    char username[257] = {};
    bool username_read = false;
    char *appdata = nullptr;
    char cwd[4097] = {};
    char hostname[256] = {};
    bool hostname_read = false;
    char fqdn[1024] = {};
    char *osname[2] = {};
    int source_tree = -1;
};
InitState state;

// Both slashes count as separators, so paths written in either style are recognised.
bool is_sep(char c) {
    return c == '/' || c == '\\';
}

void do_init(const char *argv0, int option, gen_viewpath_mode mode) {
    // Networking needs no start-up here. A peer that closes a pipe, or a
    // write past the file-size limit, must make our write fail (EPIPE,
    // EFBIG) rather than end the process, so that its caller can act on it.
    gen_os_ignore_write_signals();

    // path may point into this block, so it is freed last, after the name and the copy have been
    // made from it.
    char *module_path = nullptr;
    const char *path = argv0;
    if (!gen_isabspath(argv0)) {
        module_path = gen_os_module_path();
        if (module_path) path = module_path;
    }
    // Files are always untranslated here, so there is no default file mode to set.
    char *name = gen_replace_ext(gen_basename(path), nullptr);
    // The new strings are made before the old ones are freed, so argv0 may itself be the stored
    // program path. The copy keeps the extension that the name loses: "/opt/bin/tool.x" gives the
    // name "tool".
    char *copy = gen_strdup(path);
    gen_free_hook(state.progname);
    gen_free_hook(state.progpath);
    state.progname = name;
    state.progpath = copy;
    state.init_once = true;
    gen_viewpathing(mode);
    gen_crashdump_init(option);
    gen_free_hook(module_path);
}

} // namespace

// ---- Start-up and exit ----

void gen_init(const char *argv0, int option, gen_viewpath_mode mode) {
    do_init(argv0, option, mode);
}

void gen_init_dll(const char *argv0, int option, gen_viewpath_mode mode) {
    state.dll = true;
    do_init(argv0, option, mode);
}

// The flag makes later calls do nothing. The pointers are nulled as well as freed, so
// gen_getprogname and gen_getprogpath_raw return NULL afterwards instead of freed memory.
void gen_cleanup() {
    if (state.cleaned) return;
    state.cleaned = true;
    gen_vp_cleanup();
    gen_free_and_null(reinterpret_cast<void **>(&state.progname));
    gen_free_and_null(reinterpret_cast<void **>(&state.progpath));
    gen_free_and_null(reinterpret_cast<void **>(&state.progdir));
}

// Takes the claim first, so that the test and the setting of exiting below are not run by two
// threads at once.
void gen_exit(int code) {
    gen_end_claim();
    // After a fault, exit handlers and destructors may meet locks and
    // structures the fault left held or half changed: none of them runs.
    if (state.exiting || gen_fault_ending()) std::_Exit(code);
    // Both assignments must come before std::exit: a handler that calls gen_exit again then ends
    // at _Exit, and blocks that handlers and destructors release through the hook stay readable
    // for those that run later.
    state.exiting = true;
    gen_free_hook = gen_free_nothing;
    std::exit(code);
}

bool gen_is_exiting() {
    return state.exiting;
}

#if defined(__SANITIZE_ADDRESS__)
// The leak checker asks this at exit: a process ending through gen_exit has
// stopped freeing on purpose, so what it still holds is no leak.
extern "C" int __lsan_is_turned_off() {
    return state.exiting ? 1 : 0;
}
#endif

// ---- Program identity ----

const char *gen_getprogname() {
    return state.progname;
}

// Copies before freeing, so name may be the current program name. The returned pointer is valid
// until the next change of name or gen_cleanup.
const char *gen_setprogname(const char *name) {
    char *copy = gen_strdup(name);
    gen_free_hook(state.progname);
    state.progname = copy;
    return copy;
}

const char *gen_getprogpath_raw() {
    return state.progpath;
}

// Searches for the stored program path and keeps the directory part. A failure is not cached: a
// later call searches again, but the warning is given once.
const char *gen_getprogdir() {
    if (state.progdir) return state.progdir;
    // in_progdir must be false here, because gen_findprog would otherwise call this function again
    // and recurse without end for a bare name.
    char *found = gen_findprog(state.progpath, false, true);
    state.progdir = gen_dirname(found);
    gen_free_hook(found);
    if (!state.progdir && !state.progdir_warned) {
        state.progdir_warned = true;
        gen_warning("gen_getprogdir(): for %s returns NULL\n\tmost likely gen_init() was not called with the "
                    "correct argv[0] value",
                    state.progpath ? state.progpath : "(null)");
    }
    return state.progdir;
}

// The full path is built before the old directory is freed, so dir may be the pointer that
// gen_getprogdir returned.
const char *gen_setprogdir(const char *dir) {
    char *full = gen_fullpath(dir);
    gen_free_hook(state.progdir);
    state.progdir = full;
    return full;
}

// Joined on the first call and kept; a later gen_setprogname or gen_setprogdir does not alter the
// result.
const char *gen_getprogpath() {
    if (!state.progpath_named) state.progpath_named = gen_path_join(gen_getprogdir(), state.progname);
    return state.progpath_named;
}

// A name with a directory part is checked in that one place and PATH is not consulted. A bare name
// is tried in the program directory if asked, then in the PATH elements from left to right, and
// the first executable wins. A hit in the program directory is returned at once, without the
// resolve step.
char *gen_findprog(const char *name, bool in_progdir, bool resolve) {
    char *found = nullptr;
    if (!gen_is_barename(name)) {
        found = gen_abspath(name);
        if (gen_exe_exists(found) <= 0) {
            gen_free_hook(found);
            return nullptr;
        }
    } else {
        if (in_progdir) {
            const char *dir = gen_getprogdir();
            if (dir) {
                char *candidate = gen_path_join(dir, name);
                if (gen_exe_exists(candidate) > 0) return candidate;
                gen_free_hook(candidate);
            }
        }
        // PATH elements are ':'-separated; an empty element is the current directory.
        const char *list = getenv("PATH");
        if (list) {
            const char *p = list;
            // Runs at least once, so an empty PATH searches the current directory.
            // "/usr/bin::/opt" is tried as "/usr/bin", "." and "/opt"; the missing ':' after the
            // last element ends the loop.
            while (!found) {
                const char *end = strchr(p, ':');
                size_t n = end ? static_cast<size_t>(end - p) : strlen(p);
                char *elem = n ? gen_strndup(p, static_cast<int>(n)) : gen_strdup(".");
                char *candidate = gen_path_join(elem, name);
                gen_free_hook(elem);
                if (gen_exe_exists(candidate) > 0)
                    found = candidate;
                else
                    gen_free_hook(candidate);
                if (!end) break;
                p = end + 1;
            }
        }
        if (!found) return nullptr;
    }
    // Makes just the directory part full and puts the file's own name back, so a hit through a
    // relative element such as "." no longer depends on the current directory.
    if (resolve) {
        char *dir = gen_dirname(found);
        if (dir) {
            char *full = gen_fullpath(dir);
            char *joined = gen_path_join(full, gen_basename(found));
            gen_free_hook(full);
            gen_free_hook(dir);
            gen_free_hook(found);
            found = joined;
        }
    }
    return found;
}

void gen_add_progdir_to_path() {
    const char *dir = gen_getprogdir();
    if (!dir) return;
    const char *old = getenv("PATH");
    // An unset or empty PATH becomes the directory alone; a trailing ':' would add an empty
    // element, which means the current directory.
    char *value = old && *old ? gen_strjoin_char(dir, ':', old) : gen_strdup(dir);
    gen_setenv("PATH", value);
    gen_free_hook(value);
}

// ---- User, home and host ----

char *gen_getusername() {
    if (!state.username_read) {
        state.username_read = true;
        gen_os_username(state.username, sizeof state.username);
    }
    return state.username[0] ? gen_strdup(state.username) : nullptr;
}

const char *gen_gethomedir() {
    return getenv("HOME");
}

// The first rule that applies wins. APPDATA and USERPROFILE count only as existing directories,
// while XDG_CONFIG_HOME and $HOME/.config are returned without a check that they exist. A NULL
// outcome is not remembered, so the next call tries again.
const char *gen_getappdatadir() {
    if (state.appdata) return state.appdata;
    char *found = nullptr;
    const char *appdata = gen_getenv_nonempty("APPDATA");
    const char *xdg = gen_getenv_nonempty("XDG_CONFIG_HOME");
    const char *home = gen_getenv_nonempty("HOME");
    const char *profile = gen_getenv_nonempty("USERPROFILE");
    if (appdata && gen_isdir(appdata) == 1) {
        found = gen_strdup(appdata);
    } else if (xdg && gen_isabspath(xdg)) {
        // A relative XDG_CONFIG_HOME is invalid and ignored.
        found = gen_strdup(xdg);
    } else if (home) {
        found = gen_path_join(home, ".config");
    } else if (profile && gen_isdir(profile) == 1) {
        found = gen_strdup(profile);
    } else if (const char *progdir = gen_getprogdir()) {
        // ../Users/<user> beside the program directory, only when it exists:
        // looking up a directory must never create one inside an installation.
        char *users = gen_path_join(progdir, "../Users");
        char *user = gen_getusername();
        char *dir = gen_path_join(users, user ? user : "default");
        if (gen_isdir(users) == 1 && gen_isdir(dir) == 1) {
            found = dir;
            // Ownership has passed to found; clearing dir keeps the free below from releasing the
            // result.
            dir = nullptr;
        }
        gen_free_hook(dir);
        gen_free_hook(user);
        gen_free_hook(users);
    }
    state.appdata = found;
    return found;
}

const char *gen_gethostname() {
    if (!state.hostname_read) {
        state.hostname_read = true;
        gen_os_hostname(state.hostname, sizeof state.hostname);
    }
    return state.hostname;
}

// With cached false the name is worked out again in the same buffer, so text seen through an
// earlier pointer changes too. The host name it starts from stays the one first read.
const char *gen_getfqdn(bool cached) {
    if (cached && state.fqdn[0]) return state.fqdn;
    const char *host = gen_gethostname();
    gen_snprintf(state.fqdn, sizeof state.fqdn, "%s", host);
    // The plain host name is already in the buffer and remains there when the look-up finds
    // nothing. A name that contains a dot is taken as complete and needs no look-up.
    if (!strchr(host, '.')) gen_os_official_hostname(host, state.fqdn, sizeof state.fqdn);
    state.fqdn[sizeof state.fqdn - 1] = '\0';
    return state.fqdn;
}

// Both slots get the same text, each in a block of its own that stays with the state.
const char *gen_getosname(int slot) {
    if (slot != 0 && slot != 1) return nullptr;
    if (!state.osname[slot]) state.osname[slot] = gen_os_name();
    return state.osname[slot];
}

// ---- Directories and absolute paths ----

const char *gen_getcwd() {
    if (state.cwd[0]) return state.cwd;
    if (gen_os_getcwd(state.cwd, sizeof state.cwd)) return state.cwd;
    const char *appdata = gen_getappdatadir();
    if (appdata && strlen(appdata) < sizeof state.cwd) {
        memcpy(state.cwd, appdata, strlen(appdata) + 1);
        return state.cwd;
    }
    // A failed read may leave anything in the buffer. It must be empty again, or a later call
    // would take the remains for a cached directory.
    state.cwd[0] = '\0';
    gen_fatal(1, "Could not get current working directory.");
}

// Needed after the process changes its directory; until then gen_getcwd and the relative paths of
// gen_abspath keep using the old one.
void gen_forget_cwd() {
    state.cwd[0] = '\0';
}

const char *gen_curdir_name() {
    return ".";
}

// Tries the forms in order: URL, "~" or "~/...", absolute, relative. With HOME "/home/u",
// "~//notes" gives "/home/u/notes". A form such as "~bob/x" is not expanded to another user's home
// but joined to the current directory like a relative name.
char *gen_abspath(const char *path) {
    if (!path) return nullptr;
    if (!*path) return gen_strdup("");
    if (gen_is_url(path)) return gen_strdup(path);
    const char *home = gen_getenv_nonempty("HOME");
    if (path[0] == '~' && (path[1] == '\0' || is_sep(path[1])) && home) {
        if (path[1] == '\0') {
            char *copy = gen_strdup(home);
            gen_path_clean(copy);
            return copy;
        }
        const char *rest = path + 1;
        // Skips all separators after "~", so that a relative rest is joined to HOME.
        while (is_sep(*rest))
            rest++;
        char *joined = gen_path_join(home, rest);
        gen_path_clean(joined);
        return joined;
    }
    // "~" forms without HOME are taken as relative names.
    if (gen_isabspath(path) && path[0] != '~') {
        char *copy = gen_strdup(path);
        gen_path_clean(copy);
        return copy;
    }
    return gen_path_join(gen_getcwd(), path);
}

// Works as gen_abspath does, except that relative names are joined to dir instead of the current
// directory. "~" names go to gen_abspath, since they do not depend on dir.
char *gen_expand_path(const char *dir, const char *name) {
    if (!name) return nullptr;
    if (!*name) return gen_strdup("");
    if (!dir) return gen_abspath(name);
    if (name[0] == '~' && (name[1] == '\0' || is_sep(name[1]))) return gen_abspath(name);
    if (gen_isabspath(name)) {
        char *copy = gen_strdup(name);
        gen_path_clean(copy);
        return copy;
    }
    return gen_path_join(dir, name);
}

// The first line of the file names the target, and a relative one is taken from the file's own
// directory, not the process's. A file that cannot be read and an empty first line both give NULL.
char *gen_read_redirect(const char *dir, const char *name) {
    char *file = gen_path_join(dir, name);
    char *line = gen_read_first_line(file);
    gen_free_hook(file);
    if (!line) return nullptr;
    char *result = *line ? gen_expand_path(dir, line) : nullptr;
    gen_free_hook(line);
    return result;
}

// The full path is lexical: a relative path is joined to the process's
// current directory and cleaned. Symbolic links are left as they are, so a
// program started through a link keeps the link's directory.
char *gen_fullpath(const char *path) {
    if (!path) return nullptr;
    if (!*path) return gen_strdup(path);
    char *full;
    if (gen_isabspath(path) && path[0] != '~') {
        full = gen_strdup(path);
        gen_path_clean(full);
    } else {
        // Asks the system instead of gen_getcwd, so a change of directory is seen at once and an
        // unreadable one is not fatal.
        char cwd[4097];
        if (!gen_os_getcwd(cwd, sizeof cwd)) return gen_strdup(path);
        full = gen_path_join(cwd, path);
    }
    // The longest full path returned is 1023 characters; beyond that the caller gets its path back
    // unchanged.
    if (strlen(full) >= 1024) {
        gen_free_hook(full);
        return gen_strdup(path);
    }
    return full;
}

// Looks at the first length characters only, so path may continue after them. Roots are "/", "C:",
// "C:/", "//host/share" and the last with one closing separator.
bool gen_is_root_path(const char *path, int length) {
    if (!path || length <= 0) return false;
    // The root of this file system is a lone separator.
    if (length == 1) return is_sep(path[0]);
    if (length == 2 || length == 3) {
        char c = path[0];
        bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (letter && path[1] == ':' && (length == 2 || is_sep(path[2]))) return true;
    }
    // The shortest host and share form, "//h/s", has 5 characters. In it the host ends at 3, the
    // share starts at 4 and the scan stops at 5, the length, so it is a root; "//h/s/x" stops at 5
    // of 7 and is not.
    if (length < 5 || !is_sep(path[0]) || !is_sep(path[1])) return false;
    int i = 2;
    int start = i;
    while (i < length && !is_sep(path[i]))
        i++;
    if (i == start || i >= length) return false;
    i++; // the separator after the host
    start = i;
    while (i < length && !is_sep(path[i]))
        i++;
    if (i == start) return false;
    return i == length || (i == length - 1 && is_sep(path[i]));
}

// Compares cleaned copies, leaving the arguments untouched. A directory counts as within itself.
bool gen_path_is_within(const char *path, const char *dir) {
    if (!path || !dir) return false;
    if (strcmp(path, dir) == 0) return true;
    char *p = gen_strdup(path);
    char *d = gen_strdup(dir);
    gen_path_clean(p);
    gen_path_clean(d);
    for (char *s : {p, d}) {
        size_t n = strlen(s);
        // Stops at one character, so that "/" is not emptied.
        while (n > 1 && is_sep(s[n - 1]))
            s[--n] = '\0';
    }
    size_t n = strlen(d);
    bool within = false;
    if (n > 0 && gen_strncaseeq(p, d, static_cast<int>(n))) {
        // The match must end at a component boundary: with dir "/usr/lib" (n is 8), "/usr/lib/x"
        // has a separator at 8 and is within, "/usr/lib2" has '2' there and is not. For "/" the
        // boundary is the one character itself, hence n == 1.
        within = p[n] == '\0' || is_sep(p[n]) || n == 1;
    }
    gen_free_hook(p);
    gen_free_hook(d);
    return within;
}

// ---- Hashed names and layout tests ----

char *gen_short_hashed_name(const char *path, int size, bool hash_tail) {
    if (size <= 9 || !path) return nullptr;
    size_t keep = static_cast<size_t>(size - 9);
    size_t n = strlen(path);
    const char *tail = n > keep ? path + n - keep : path;
    char *result = gen_strdupf("%08x%s", gen_hash_rot7(hash_tail ? tail : path), tail);
    for (char *c = result + 8; *c; c++)
        if (*c == '/' || *c == '\\' || *c == ':') *c = '@';
    return result;
}

char *gen_short_hashed_name64(const char *path) {
    return gen_short_hashed_name(path, 64, true);
}

// Rotates left by 7 bits, then XORs in the next byte: "ab" gives 0x61, then 0x3080 ^ 0x62 =
// 0x30e2. Reading bytes as unsigned keeps those above 0x7f from sign-extending into the upper
// bits. NULL and "" both give 0.
uint32_t gen_hash_rot7(const char *s) {
    if (!s) return 0;
    uint32_t h = 0;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(s); *p; p++)
        h = ((h << 7) | (h >> 25)) ^ *p;
    return h;
}

// True when dir has neither a "target" nor a "defaults" directory of its own while both source
// directories exist beside it.
bool gen_is_source_tree_dir(const char *dir) {
    if (!dir) return false;
    bool result = gen_isdir_in(dir, "target") != 1 && gen_isdir_in(dir, "defaults") != 1;
    for (const char *rel : {"../src/target", "../src/configuration"}) {
        if (!result) break;
        char *p = gen_path_join(dir, rel);
        result = gen_exists(p);
        gen_free_hook(p);
    }
    return result;
}

bool gen_progdir_is_source_tree() {
    // Decided once; a later gen_setprogdir does not change the answer.
    if (state.source_tree < 0) state.source_tree = gen_is_source_tree_dir(gen_getprogdir()) ? 1 : 0;
    return state.source_tree == 1;
}

// Call it repeatedly with the returned position until it gives NULL: ":a::bc" yields "a", then
// "bc". Empty elements are skipped here, whereas gen_findprog reads them as the current directory.
const char *gen_scan_path_elem(const char *list, char *buffer, int size) {
    if (!list) return nullptr;
    while (*list == ':')
        list++;
    if (!*list) return nullptr;
    int n = 0;
    while (*list && *list != ':') {
        // An element longer than size is cut, but list still moves to its end, so the next call
        // starts at the next element.
        if (n < size) buffer[n++] = *list;
        list++;
    }
    buffer[n] = '\0';
    return list;
}
