// The writer's file-system calls on POSIX.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "storage/write/zoq_write.h"

int ZOQWrite_OsCreate(const char *path) { return open(path, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0660); }

int ZOQWrite_OsOpen(const char *path) { return open(path, O_RDWR | O_CLOEXEC); }

bool ZOQWrite_OsAccessRW(const char *path) { return path != nullptr && access(path, R_OK | W_OK) == 0; }

bool ZOQWrite_OsIsRegular(const char *path) {
    struct stat st;
    return path != nullptr && stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

void ZOQWrite_OsClose(int fd) {
    if (fd >= 0) close(fd);
}

// Puts errno back after the unlink, so a failure shows only in the result; a missing file gives
// false too.
bool ZOQWrite_OsRemove(const char *path) {
    int saved = errno;
    bool removed = unlink(path) == 0;
    errno = saved;
    return removed;
}

// Gives 0 or the errno of the failed open, while errno itself stays as the caller had it.
int ZOQWrite_OsTouch(const char *path) {
    int saved = errno;
    int error = 0;
    int fd = open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    if (fd >= 0) {
        // Opening an existing file without truncation leaves its times alone; the null argument
        // sets both to now.
        futimens(fd, nullptr);
        close(fd);
    } else {
        error = errno;
    }
    errno = saved;
    return error;
}
