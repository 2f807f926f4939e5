// The reader's file access on POSIX descriptors.
#include <cerrno>

#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "foundation/genout.h"
#include "foundation/genvp.h"
#include "storage/common/zoq_common.h"
#include "storage/common/zoq_endian.h"
#include "storage/format/zoq_header.h"
#include "storage/read/zoq_read.h"

bool ZOQ_PathReadable(const char *path) {
    return path != nullptr && gen_access(path, R_OK) == 0;
}

int32_t ZOQ_OpenReadOnly(const char *path, ZOQ_FileIdentity *identity) {
    int fd;
    // Without O_NONBLOCK a FIFO would block the open until a writer came.
    do {
        fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        gen_error("cannot open %s: %s", path, std::strerror(errno));
        return -1;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        gen_error("ZOQ: %s is not a regular file", path);
        close(fd);
        return -1;
    }
    // Files of the kernel's pseudo file systems report no size and cannot
    // be read like a trace file; a trace file always holds its header.
    if ((uint64_t)st.st_size < ZOQ_HeaderSize) {
        gen_error("ZOQ: No header");
        close(fd);
        return -1;
    }
    int flags = fcntl(fd, F_GETFL);
    if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    identity->device = (uint64_t)st.st_dev;
    identity->inode = (uint64_t)st.st_ino;
    return fd;
}

bool ZOQ_PathNamesOtherFile(const char *path, const ZOQ_FileIdentity *identity) {
    struct stat st;
    int rc;
    do {
        rc = stat(path, &st);
    } while (rc != 0 && errno == EINTR);
    return rc == 0 && ((uint64_t)st.st_dev != identity->device || (uint64_t)st.st_ino != identity->inode);
}

void ZOQ_CloseDescriptor(int32_t fd) {
    if (fd >= 0) close(fd);
}

void ZOQ_OverwriteWord(const char *path, uint64_t offset, uint32_t word) {
    int fd;
    do {
        fd = open(path, O_WRONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) gen_perror_exit(1, "cannot open %s for writing", path);
    uint8_t bytes[4];
    ZOQ_PutU32(bytes, word);
    ZOQ_Seek(fd, (int64_t)offset, SEEK_SET);
    ZOQ_SafeWrite(fd, bytes, 4);
    close(fd);
}
