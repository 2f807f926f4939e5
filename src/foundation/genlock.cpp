/*
 * Implements locks between processes as files whose existence is the lock. gen_lockfile loops: it
 * first lets gen_break_stale_lock remove a leftover file, then tries to create its own and writes
 * its process id and machine tag there, by which others judge later whether the owner is gone.
 * Acquired locks are listed in state, and an exit handler releases those still held. The list
 * belongs to one process, so a forked child must not treat its parent's entries as its own.
 */
#include "foundation/genlock.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "foundation/genalloc.h"
#include "foundation/genfile.h"
#include "foundation/genformat.h"
#include "foundation/geninit.h"
#include "foundation/gennum.h"
#include "foundation/genout.h"
#include "foundation/genpath.h"
#include "foundation/genplatform.h"
#include "foundation/genstr.h"
#include "foundation/gensys.h"
#include "foundation/genvp.h"

namespace {

// The longest machine tag a lock file may carry; longer ones count as corrupt.
constexpr uint32_t kMaxTagLength = 4096;
constexpr int kRetryMs = 100;

struct LockState {
    std::vector<gen_lock_t *> held;
    bool exit_handler_installed = false;
    int owner_pid = 0; // the process that took the locks of the list
    char tag[32] = {};
    bool tag_read = false;
};
LockState state;

void unlock_all_at_exit() { gen_unlock_all(); }

bool is_name_end_char(char c) { return c == '/' || c == '\\' || c == ':'; }

// A closing separator or colon becomes '_', so the lock for "out/" begins with "out_" and lies
// beside the directory, not in it.
char *lock_name_for(const char *name) {
    char *lockname = gen_replace_ext(name, "lock");
    size_t n = strlen(name);
    if (lockname && n > 0 && is_name_end_char(name[n - 1])) lockname[n - 1] = '_';
    return lockname;
}

// The owner's process id, the tag's length with its NUL, then the tag.
bool write_contents(int fd, const char *tag) {
    // The stored length counts the NUL, so "Disk1a" is written as 7. The tag starts at byte 8,
    // after two 4-byte numbers.
    uint32_t length = static_cast<uint32_t>(strlen(tag)) + 1;
    uint8_t head[8];
    gen_u32_to_bytes(static_cast<uint32_t>(gen_getpid()), head, false);
    gen_u32_to_bytes(length, head + 4, false);
    return gen_write(fd, head, sizeof head) == static_cast<long>(sizeof head) &&
           gen_write(fd, tag, length) == static_cast<long>(length);
}

bool read_u32(int fd, uint32_t *v) {
    uint8_t bytes[4];
    if (gen_read(fd, bytes, 4) != 4) return false;
    return gen_bytes_to_u32(bytes, v, false);
}

struct LockContents {
    bool have_pid = false;
    bool valid = false; // process id and a non-zero tag length were read
    uint32_t pid = 0;
    uint32_t tag_length = 0;
};

// The process id is kept even when the length is missing, since the warning about an old lock can
// still name it.
LockContents read_head(int fd) {
    LockContents c;
    c.have_pid = read_u32(fd, &c.pid);
    c.valid = c.have_pid && read_u32(fd, &c.tag_length) && c.tag_length != 0;
    return c;
}

// The tag after the head, when it fits and ends with its NUL.
bool read_tag(int fd, uint32_t length, std::vector<char> &tag) {
    if (length > kMaxTagLength) return false;
    tag.assign(length, 0);
    return gen_read(fd, tag.data(), length) == static_cast<long>(length) && tag[length - 1] == 0;
}

// The record and its name share one block, the name right behind the struct, so freeing the record
// frees both.
gen_lock_t *make_record(int fd, const char *lockname) {
    size_t n = strlen(lockname);
    auto *lock = static_cast<gen_lock_t *>(gen_alloc_size(sizeof(gen_lock_t) + n + 1));
    lock->handle = fd;
    lock->name = reinterpret_cast<char *>(lock + 1);
    memcpy(lock->name, lockname, n + 1);
    return lock;
}

// Creation failures that no retry can mend.
bool is_permanent_failure(int e) {
    return e == ENOENT || e == ENOTDIR || e == ENOSPC || e == EDQUOT || e == EACCES || e == EPERM ||
           e == EROFS || e == ENAMETOOLONG || e == ELOOP;
}

} // namespace

// Read once. A process id means something on one machine only, so a lock's owner is tested for
// life only when its tag matches this one.
const char *gen_lock_machine_tag() {
    if (!state.tag_read) {
        state.tag_read = true;
        gen_snprintf(state.tag, sizeof state.tag, "Disk%llx",
                     static_cast<unsigned long long>(gen_lock_os_volume_serial()));
    }
    return state.tag;
}

// Removes a lock on either of two grounds: its tag matches and its process is gone, or it is older
// than stale_age seconds (-1 turns this off). A lock taken for the removal is handed out through
// guard, which the caller must release, or is released here when guard is NULL.
void gen_break_stale_lock(const char *lockname, int stale_age, const char *tag, gen_lock_t **guard) {
    if (guard) *guard = nullptr;
    if (!lockname) return;
    int fd = gen_lock_os_open_unheld(lockname);
    if (fd < 0) return;
    LockContents head = read_head(fd);
    bool removed = false;
    std::vector<char> file_tag;
    if (head.valid && read_tag(fd, head.tag_length, file_tag) && gen_strcaseeq(file_tag.data(), tag) &&
        !gen_pid_alive(static_cast<int>(head.pid))) {
        // Two processes must not both remove a lock that one of them has
        // just taken again: the removal happens under a lock of its own,
        // after reading the file once more.
        char *guard_name = gen_strcat2(lockname, "._rlock");
        gen_lock_t *taken = nullptr;
        // One attempt without waiting and without breaking by age; if another process holds this
        // lock, the removal is left to it.
        if (gen_lockfile_simple(guard_name, &taken, 0, -1)) {
            int again = gen_lock_os_open_unheld(lockname);
            if (again >= 0) {
                LockContents now = read_head(again);
                // A different process id means that the lock has been taken anew since the first
                // reading, so it stays.
                if (now.valid && now.pid == head.pid) removed = gen_lock_os_unlink_same(again, lockname) == 0;
                gen_lock_os_release(again, lockname, false);
            }
        }
        gen_free_hook(guard_name);
        if (guard)
            *guard = taken;
        else if (taken)
            gen_unlockfile(taken);
    }
    if (!removed && stale_age != -1) {
        int64_t age = gen_lock_os_age(fd);
        // With stale_age 600, a lock 600 seconds old stays and one of 601 is broken.
        if (age > stale_age) {
            if (head.have_pid)
                gen_warning("Breaking lock from pid %d%s, on %s. It is %lld seconds old.\n",
                            static_cast<int>(head.pid), "", lockname, static_cast<long long>(age));
            else
                gen_warning("Breaking lock on %s. It is more than %d seconds old.\n", lockname, stale_age);
            gen_lock_os_unlink_same(fd, lockname);
        }
    }
    gen_lock_os_release(fd, lockname, false);
}

// timeout is in seconds: 0 makes one attempt, a negative value waits without limit. fatal, if
// given, becomes true when creation failed for a reason that waiting cannot cure. On success the
// caller owns *lock until gen_unlockfile.
bool gen_lockfile(const char *name, gen_lock_t **lock, int timeout, int stale_age, bool *fatal) {
    if (fatal) *fatal = false;
    if (lock) *lock = nullptr;
    if (!name || !*name || !lock) return false;
    char *lockname = lock_name_for(name);
    const char *tag = gen_lock_machine_tag();
    uint64_t start = gen_os_monotonic_ms();
    int fd = -1;
    for (;;) {
        gen_lock_t *guard = nullptr;
        gen_break_stale_lock(lockname, stale_age, tag, &guard);
        bool permanent = false;
        if (gen_access(lockname, 0) != 0) {
            fd = gen_lock_os_create(lockname);
            if (fd >= 0) {
                write_contents(fd, tag);
            } else {
                // errno must be read here, before releasing the guard can change it.
                permanent = is_permanent_failure(errno);
            }
        }
        // The guard is held until the new lock file has been tried, so no other process can break
        // it in between, and is released before any wait or return.
        if (guard && !gen_unlockfile(guard)) gen_warning("gen_lockfile: Not able to remove lock's lock");
        if (fd >= 0) break;
        if (permanent) {
            if (fatal) *fatal = true;
            gen_free_hook(lockname);
            return false;
        }
        if (timeout == 0) break;
        gen_msleep(kRetryMs);
        // Checked after the pause: timeout 2 ends the loop once 2000 ms have passed, with no
        // further attempt.
        if (timeout > 0 && gen_os_monotonic_ms() - start >= static_cast<uint64_t>(timeout) * 1000u) break;
    }
    if (fd < 0) {
        gen_free_hook(lockname);
        return false;
    }
    gen_lock_t *record = make_record(fd, lockname);
    gen_free_hook(lockname);
    int pid = gen_getpid();
    if (state.owner_pid != pid) {
        // Locks a parent held before a fork are the parent's to remove.
        state.held.clear();
        state.owner_pid = pid;
    }
    state.held.push_back(record);
    if (!state.exit_handler_installed) {
        state.exit_handler_installed = true;
        atexit(unlock_all_at_exit);
    }
    *lock = record;
    return true;
}

bool gen_lockfile_simple(const char *name, gen_lock_t **lock, int timeout, int stale_age) {
    return gen_lockfile(name, lock, timeout, stale_age, nullptr);
}

// The list entry goes first, so the exit handler cannot release the record again. lock and its
// name are invalid afterwards.
bool gen_unlockfile(gen_lock_t *lock) {
    if (!lock) return false;
    for (auto it = state.held.begin(); it != state.held.end(); ++it) {
        if (*it == lock) {
            state.held.erase(it);
            break;
        }
    }
    bool closed = gen_lock_os_release(lock->handle, lock->name, state.owner_pid == gen_getpid());
    gen_free_hook(lock);
    return closed;
}

void gen_unlock_all() {
    std::vector<gen_lock_t *> held;
    // Empties the shared list before the first release, so a second call finds nothing to do.
    held.swap(state.held);
    // Freeing stays off for the rest of the process, so this belongs at its end.
    gen_free_hook = gen_free_nothing;
    bool mine = state.owner_pid == gen_getpid();
    for (gen_lock_t *lock : held) {
        gen_lock_os_release(lock->handle, lock->name, mine);
        gen_left_at_exit(lock);
    }
    gen_left_at_exit(held.data());
}
