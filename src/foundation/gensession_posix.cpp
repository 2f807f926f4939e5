// Ownership checks and creation of the session directories.
#include <cerrno>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "foundation/gensession.h"

int gen_session_os_own_dir(const char *dir, bool create) {
    if (!dir || !*dir) return -1;
    std::string path = dir;
    while (path.size() > 1 && (path.back() == '/' || path.back() == '\\')) path.pop_back();
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) {
        if (errno != ENOENT || !create) return -1;
        if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return -1;
        if (lstat(path.c_str(), &st) != 0) return -1;
    }
    if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid()) {
        errno = EACCES;
        return -2;
    }
    // Another user could plant entries in a directory that others may write.
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        errno = EACCES;
        return -3;
    }
    return 0;
}

int gen_session_os_mkdir(const char *dir, int mode) {
    if (!dir) {
        errno = EINVAL;
        return -1;
    }
    return mkdir(dir, static_cast<mode_t>(mode & 0700));
}
