// Lock files: mutual exclusion between processes through a file created
// exclusively beside the thing it guards. The file holds the owner's process
// id and a tag of the machine, so that the lock of a process that died on
// this machine, or a lock older than a given age, can be broken. A lock is
// released by gen_unlockfile, and every lock the process still holds is
// released when it exits normally; after a crash the stale checks apply.
//
// While a lock is held its file is also locked with the system's advisory
// lock, and a file held that way is never broken: only files that no live
// holder keeps open count as left over.
#pragma once

#include <cstdint>

// One allocation: the record and, behind it, the lock file's name.
struct gen_lock_t {
    int32_t handle; // the open lock file
    char *name;     // the lock file's name (inside the allocation)
};

// Takes the lock for name: the lock file is name with its extension replaced
// by "lock" (a trailing '/', '\\' or ':' of name becomes '_'). timeout 0
// tries once, -1 waits for ever, a positive timeout gives up after that many
// seconds, retrying every 100 ms; stale_age -1 breaks no lock for its age.
// True with *lock set when taken, else false with *lock NULL; *fatal (when
// given) tells that the lock can never be taken there (a missing directory,
// a full disk, no permission).
bool gen_lockfile(const char *name, gen_lock_t **lock, int timeout, int stale_age, bool *fatal);
bool gen_lockfile_simple(const char *name, gen_lock_t **lock, int timeout, int stale_age);
// Releases the lock (its file is removed) and frees the record. False for
// NULL, else whether the file could be closed.
bool gen_unlockfile(gen_lock_t *lock);
// Removes the lock file lockname when no live holder keeps it and it names a
// process of this machine (tag) that no longer runs, or, with stale_age other
// than -1, when it is more than stale_age seconds old. The first removal is
// made under the guard lock lockname + "._rlock", returned through *guard
// for the caller to release (NULL when none was taken).
void gen_break_stale_lock(const char *lockname, int stale_age, const char *tag, gen_lock_t **guard);
// The exit step: releases every lock of the process; frees nothing more.
void gen_unlock_all();
// "Disk%llx" of the system volume's serial number, read once.
const char *gen_lock_machine_tag();

// ---- Platform layer (genlock_posix.cpp) ----

// Creates path exclusively (no symbolic link followed) and takes the
// advisory lock: the descriptor, or -1 with errno (EEXIST when taken).
int gen_lock_os_create(const char *path);
// Opens path for reading unless a live holder keeps its advisory lock:
// the descriptor, or -1.
int gen_lock_os_open_unheld(const char *path);
// Whether path is a lock file that a live holder keeps locked.
bool gen_lock_os_is_held(const char *path);
// Removes path when it still names the file open on fd: 0, or -1.
int gen_lock_os_unlink_same(int fd, const char *path);
// Seconds since the file on fd was modified; 0 when unknown.
int64_t gen_lock_os_age(int fd);
// Closes fd, first removing path when it still names that file (with
// remove); false when the close failed.
bool gen_lock_os_release(int fd, const char *path, bool remove);
// A number that identifies the system volume; 0 when none can be read.
uint64_t gen_lock_os_volume_serial();
