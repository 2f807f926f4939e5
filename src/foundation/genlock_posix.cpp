// The lock files' system calls: exclusive creation, the advisory lock that
// marks a file as held, and removal that never takes another holder's file.
#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "foundation/genlock.h"

namespace {

bool same_file(int fd, const char *path) {
    struct stat a, b;
    return fstat(fd, &a) == 0 && lstat(path, &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

} // namespace

int gen_lock_os_create(const char *path) {
    if (!path) {
        errno = EINVAL;
        return -1;
    }
    int fd = open(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return -1;
    // A process that opened the new file to look at it holds a shared lock
    // for a moment only, so this waits at most that long.
    while (flock(fd, LOCK_EX) != 0 && errno == EINTR) {
    }
    return fd;
}

int gen_lock_os_open_unheld(const char *path) {
    if (!path) return -1;
    int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return -1;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || flock(fd, LOCK_SH | LOCK_NB) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool gen_lock_os_is_held(const char *path) {
    if (!path) return false;
    int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    bool held = flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    close(fd);
    return held;
}

int gen_lock_os_unlink_same(int fd, const char *path) {
    if (fd < 0 || !path || !same_file(fd, path)) return -1;
    return unlink(path);
}

int64_t gen_lock_os_age(int fd) {
    struct stat st;
    if (fstat(fd, &st) != 0) return 0;
    return static_cast<int64_t>(time(nullptr)) - static_cast<int64_t>(st.st_mtime);
}

bool gen_lock_os_release(int fd, const char *path, bool remove) {
    if (fd < 0) return false;
    if (remove && path && same_file(fd, path)) unlink(path);
    return close(fd) == 0;
}

uint64_t gen_lock_os_volume_serial() {
    struct stat st;
    if (stat("/", &st) == 0) return static_cast<uint64_t>(st.st_dev);
    if (stat(".", &st) == 0) return static_cast<uint64_t>(st.st_dev);
    return 0;
}
