// Session directories and the deletable-data registry: per-user scratch
// areas in the temporary directory. Processes make numbered temporary
// directories in the session directory and register "deletable data" there
// (records that a later process acts on once the registering process is
// gone); entries of processes that no longer run are cleaned up. Every change
// to a session directory is made while holding the lock file beside it.
//
// The session directories are made only this user can enter (0700), and a
// directory of that name that is not this user's own, or that others may
// write into, is refused, never used.
// New strings and buffers come from the allocation hooks and belong to the
// caller; the directory getters' results belong to the module.
#pragma once

#include <cstdint>

const char *gen_session_prefix(); // "KYTSD_"
// The temporary directory joined with "KYTSD_" and the user name, with a
// trailing separator; NULL without a temporary directory. Cached.
const char *gen_session_dir();
// The temporary directory, "KYTSessionData_", host, "_", user, separator.
const char *gen_session_data_dir();
bool gen_in_session_dir(const char *path);
// Makes the next temporary directory "<pid>_[<prefix>_]<n>" in the session
// directory (pid -1: this process; n counts from 1 in each process), with
// mode limited to 0700. New path, or NULL after an error message.
char *gen_make_temp_dir(const char *prefix, int mode, int pid);
char *gen_make_temp_dir_mine(const char *prefix, int mode);
// Marks dir as used by pid as well (an "ALTERNATE_PID_<pid>" entry in it).
bool gen_mark_alternate_pid(const char *dir, int pid);
// "DATA_PID_<pid>_<name>_" (new).
char *gen_data_registry_name(const char *name, int pid);
// Appends a record {u32 length in machine order, the bytes} to the registry
// file of name and pid (-1: this process): 0, or -1 after a message.
int gen_set_deletable_data_pid(const char *name, uint32_t length, const void *data, int pid);
int gen_set_deletable_data(const char *name, uint32_t length, const void *data);
// Removes the first record equal to data from this process's registry file
// of name (the file goes when it held only that record): 0, or -1.
int gen_remove_deletable_data(const char *name, uint32_t length, const void *data);

// A record buffer holds the u32 length (machine order) followed by the bytes.
uint32_t gen_data_record_length(const void *record);
const uint8_t *gen_data_record_bytes(const void *record);
// The records of one registry file: an array of *count new buffers (the
// array and each buffer freed through gen_free_hook); NULL with count 0 when
// the file cannot be opened or holds none. Deletes the file when asked.
void **gen_read_data_records(const char *path, int *count, bool remove);
// The records registered under name (ASCII case ignored) by processes that no
// longer run, or by this one; their files are deleted. NULL when none.
void **gen_get_deletable_data(const char *name, int *count);
// Calls fn on every such record of both session directories, frees it and
// deletes the files: the number of records.
typedef void (*gen_deletable_fn)(const uint8_t *data, uint32_t length);
int gen_foreach_deletable_data(const char *name, gen_deletable_fn fn);
// Removes the entries of processes that no longer run (and of this one) from
// both session directories: true when both succeed.
bool gen_clean_stale_dirs();
bool gen_clean_stale_dir(const char *dir);
// Forgets the cached directories and the counter (for tests).
void gen_session_reset();

// ---- Platform layer (gensession_posix.cpp) ----

// 0 when dir (trailing separators allowed) is a directory of this user, not
// reached through a link, after creating it 0700 when missing and create is
// set; -1 when it is missing or cannot be made; -2 when it is something else
// or belongs to another user; -3 when others may write into it.
int gen_session_os_own_dir(const char *dir, bool create);
// Creates dir with mode (within 0700): 0, or -1 with errno.
int gen_session_os_mkdir(const char *dir, int mode);
