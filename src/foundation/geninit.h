// Library start-up, exit and program identity.
//
// gen_init prepares the library at the start of a program: the program's
// path and name (the prefix of every message), viewpathing and crash dumps.
// gen_exit is the default exit hook. The getters of the program's identity
// and of per-user and per-host facts cache their answer for the life of the
// process unless they say otherwise. Results marked "new" are freed by the
// caller through gen_free_hook; the others belong to the module.
#pragma once

#include <cstdint>

#include "foundation/genvp.h"

// ---- Start-up and exit ----

// Takes the program path from argv0 when it is absolute, else from the
// operating system; sets the program name; switches viewpathing to mode;
// sets up crash dumps (option is handed on and has no effect). Broken pipes
// and the file-size limit's signal are ignored from here on, so a write to a
// closed pipe fails with EPIPE and one past the limit with EFBIG.
void gen_init(const char *argv0, int option, gen_viewpath_mode mode);
// The same for a library that starts the foundation for its host program.
void gen_init_dll(const char *argv0, int option, gen_viewpath_mode mode);
// Once: frees the path map, the viewpath nodes and the program name, path
// and directory.
void gen_cleanup();
// The default exit hook: the first call stops freeing and exits normally;
// a second call (from an exit handler) ends the process at once. A call on
// another thread while one runs waits for it (gen_end_claim).
[[noreturn]] void gen_exit(int code);
bool gen_is_exiting();

// ---- Program identity ----

// The program name (base name of the program path without extension);
// NULL before start-up. Not to be freed.
const char *gen_getprogname();
// Replaces the program name by a copy of name and returns it.
const char *gen_setprogname(const char *name);
// The program path as start-up took it; NULL before start-up.
const char *gen_getprogpath_raw();
// The directory of the program file; NULL (with one warning per process)
// when it cannot be found.
const char *gen_getprogdir();
const char *gen_setprogdir(const char *dir);
// The program directory joined with the program name.
const char *gen_getprogpath();
// Locates a program file: a name with a directory part as it is, else in the
// program directory (with in_progdir) or along PATH. New, or NULL.
char *gen_findprog(const char *name, bool in_progdir, bool resolve);
// PATH becomes the program directory, ':' and the old PATH.
void gen_add_progdir_to_path();

// ---- User, home and host ----

char *gen_getusername();      // new; NULL when unknown
const char *gen_gethomedir(); // $HOME, NULL when unset
// The per-user application-data directory: APPDATA (an existing directory),
// XDG_CONFIG_HOME, $HOME/.config, USERPROFILE (an existing directory), then
// ../Users/<user> beside the program directory when that exists. NULL when
// none applies.
const char *gen_getappdatadir();
const char *gen_gethostname();
const char *gen_getfqdn(bool cached);
// The operating-system name and release for slots 0 and 1; NULL otherwise.
const char *gen_getosname(int slot);

// ---- Directories and absolute paths ----

// The current directory, read once (the application-data directory when it
// cannot be read; fatal when that is missing too).
const char *gen_getcwd();
void gen_forget_cwd();
const char *gen_curdir_name(); // "."
// New absolute forms: "~" takes HOME, a relative path is joined to the
// current directory; URLs are copied. NULL for NULL, "" for "".
char *gen_abspath(const char *path);
char *gen_expand_path(const char *dir, const char *name);
char *gen_read_redirect(const char *dir, const char *name);
// The full path name: joined to the current directory when relative, then
// cleaned; symbolic links are not followed. New; a copy of path when that
// fails.
char *gen_fullpath(const char *path);
bool gen_is_root_path(const char *path, int length);
bool gen_path_is_within(const char *path, const char *dir);

// ---- Hashed names and layout tests ----

char *gen_short_hashed_name(const char *path, int size, bool hash_tail);
char *gen_short_hashed_name64(const char *path);
uint32_t gen_hash_rot7(const char *s);
bool gen_is_source_tree_dir(const char *dir);
bool gen_progdir_is_source_tree();
// Copies the next ':'-separated element of list into buffer (size + 1
// bytes); the position after it, or NULL when none is left.
const char *gen_scan_path_elem(const char *list, char *buffer, int size);
