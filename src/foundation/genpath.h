// Text-only path functions: joining, normalising, splitting into directory,
// base name and extension, comparing and relating paths. None of them touches
// the file system.
//
// Both '/' and '\\' separate on input, and a leading drive ("D:") or host
// ("//host") is understood. Built paths use the process-wide output
// separator, '/' unless gen_set_path_separator chose '\\'. Functions that
// return char * give a new string (the caller frees it through gen_free_hook)
// unless they say they return a pointer into their argument; a name ending in
// _free frees its first argument after building the result.
#pragma once

// Sets the output separator when c is '/' or '\\' (other values are ignored);
// returns c either way.
int gen_set_path_separator(int c);
char gen_get_path_separator();

// A non-empty path starting with a separator, with a drive ("D:" also counts
// when drive-relative), or that is "~" or starts with "~" and a separator.
bool gen_isabspath(const char *path);

// ---- Joining ----

// dir + separator + name, normalised ("." when that leaves nothing). An
// absolute name not starting with '~' is copied untouched, and so is name
// when dir is NULL or empty (NULL for NULL).
char *gen_path_join(const char *dir, const char *name);
char *gen_path_join_free(char *dir, const char *name);
// Like gen_path_join, but a copy of dir for a NULL or empty name, and a copy
// of name when dir is NULL or empty or name is absolute ("~" forms included).
char *gen_path_join_abs(const char *dir, const char *name);
char *gen_path_join_abs_free(char *dir, const char *name);
char *gen_path_join3_abs(const char *a, const char *b, const char *c);
char *gen_path_join3(const char *a, const char *b, const char *c);
char *gen_path_join4(const char *a, const char *b, const char *c, const char *d);

// ---- Normalising, in place (NULL is left alone) ----

// Removes empty and "." components and cancels "dir/.."; keeps a trailing
// separator only when the path had one. The native form also reads '\\' as
// '/', keeps a "//host" or drive prefix (upper-casing the drive letter) and
// writes the output separator; the portable form touches no '\\'.
void gen_path_normalize(char *path, bool native);
void gen_path_clean(char *path);          // native
void gen_path_clean_portable(char *path); // portable

// ---- Splitting ----

// A copy cut at the last '/', '\\' or ':' (which stays when it is the first
// character, a ':' or follows a ':'); NULL without a separator or for NULL.
char *gen_dirname(const char *path);
// Pointer after the last separator, else after a leading drive, else path.
const char *gen_basename(const char *path);
// Pointer after the last '/', '\\' or ':', else path.
const char *gen_lastname(const char *path);
bool gen_is_barename(const char *path);
bool gen_basename_is(const char *path, const char *name);
// A copy of the first component after leading separators (a ':' ending it is kept).
char *gen_path_first(const char *path);
// Pointer to the end of the first component; when that is the end of the
// path, the last leading separator, or NULL when there is none.
const char *gen_path_first_end(const char *path);
int gen_path_depth(const char *path);

inline char *gen_basename(char *path) {
    return const_cast<char *>(gen_basename(static_cast<const char *>(path)));
}
inline char *gen_lastname(char *path) {
    return const_cast<char *>(gen_lastname(static_cast<const char *>(path)));
}
inline char *gen_path_first_end(char *path) {
    return const_cast<char *>(gen_path_first_end(static_cast<const char *>(path)));
}

// ---- Extensions (the text after the last '.' of the base name) ----

// Pointer into path, or the constant "so" / "sa" for a versioned shared
// library name such as libz.so.1.2; NULL when the base name has no '.'.
const char *gen_get_ext(const char *path);
// Case-insensitive; a leading '.' of ext is ignored; a NULL ext matches any extension.
bool gen_has_ext(const char *path, const char *ext);
// path without its extension, then "." + ext unless ext is NULL; a copy of ext for a NULL path.
char *gen_replace_ext(const char *path, const char *ext);
// path + "." + ext; a copy of path for a NULL ext, of ext for a NULL path.
char *gen_add_ext(const char *path, const char *ext);
char *gen_basename_replace_ext(const char *path, const char *ext);
int gen_stem_len(const char *name);
bool gen_same_stem(const char *a, const char *b);
// dir + separator + stem of path + suffix + "." + ext (each part only when given).
char *gen_derive_path(const char *dir, const char *path, const char *suffix, const char *ext);

// ---- Comparing and relating (ASCII letters ignore case) ----

bool gen_path_eq(const char *a, const char *b);
// dir starts path and is followed there by a separator (or ends in one itself).
bool gen_path_has_prefix(const char *dir, const char *path);
// path is dir, separators, and one more component.
bool gen_path_is_child(const char *dir, const char *path);
// a and b differ only inside their last component.
bool gen_path_same_dir(const char *a, const char *b);
// path ends with the components of tail (its leading "." and ".." skipped).
bool gen_path_ends_with(const char *path, const char *tail, bool case_sensitive);
// Advances two absolute paths past their longest common leading directory
// part ('\\' read as '/'; the root alone does not count). False, with
// nothing changed, when nothing can be stripped.
bool gen_path_strip_common(char **a, char **b);
bool gen_path_strip_common(const char **a, const char **b);
// The relative path from directory dir to target, going up at most max_up
// levels; NULL when there is none.
char *gen_relpath(const char *dir, const char *target, bool resolve, int max_up);
