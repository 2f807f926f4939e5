// The operating-system layer of the foundation's start-up, file and system
// modules, private to the library. Everything here is implemented in the
// *_posix.cpp files; the rest of the library reaches the system only through
// these functions and the raw calls of genfile.h.
#pragma once

#include <cstddef>
#include <cstdint>

// ---- Start-up and identity (geninit_posix.cpp) ----

// The running program's file from /proc/self/exe; new, or NULL.
char *gen_os_module_path();
// The effective user's login name, else $USER; "" when neither is known.
void gen_os_username(char *buffer, size_t size);
// The host name; "" when it cannot be read.
void gen_os_hostname(char *buffer, size_t size);
// Stores the resolver's canonical name of host when it has one.
void gen_os_official_hostname(const char *host, char *buffer, size_t size);
// "sysname release"; new.
char *gen_os_name();
// The process's current directory; false when it cannot be read or does not fit.
bool gen_os_getcwd(char *buffer, size_t size);

// ---- System (gensys_posix.cpp) ----

// From here on a write to a closed pipe fails with EPIPE and one past the
// file-size limit with EFBIG, instead of a signal ending the process.
void gen_os_ignore_write_signals();

// ---- Time (gensys_posix.cpp) ----

// Milliseconds of a monotonic clock.
uint64_t gen_os_monotonic_ms();
// Seconds since 1970.
uint64_t gen_os_time_now();

// ---- Files (genfile_posix.cpp) ----

int gen_os_chmod(const char *path, uint32_t mode);
int gen_os_rename(const char *from, const char *to);
int gen_os_rmdir(const char *path);
// Sets the times (seconds since 1970), or the current time with now.
int gen_os_utime(const char *path, uint64_t atime, uint64_t mtime, bool now);
// Creates path exclusively (no symbolic link followed), mode 0600, and closes
// it: 0, or -1 with errno (EEXIST when the name is taken).
int gen_os_create_new(const char *path);
// Directory streams: the next entry name (false at the end).
void *gen_os_opendir(const char *path);
bool gen_os_readdir(void *handle, char *name, size_t size);
void gen_os_closedir(void *handle);
// 1 for a symbolic link, 0 otherwise (also when missing).
int gen_os_is_link(const char *path);
// Random bytes for generated names.
uint32_t gen_os_random32();
int gen_os_close_fd(int fd);
