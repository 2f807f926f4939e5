// The reader's file access on POSIX descriptors.
#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

#include "foundation/genout.h"
#include "foundation/genvp.h"
#include "storage/common/zoq_common.h"
#include "storage/common/zoq_endian.h"
#include "storage/read/zoq_read.h"

bool ZOQ_PathReadable(const char *path) {
    return path != nullptr && gen_access(path, R_OK) == 0;
}

int32_t ZOQ_OpenReadOnly(const char *path) {
    int fd;
    do {
        fd = open(path, O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) gen_perror_exit(1, "cannot open %s", path);
    return fd;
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
