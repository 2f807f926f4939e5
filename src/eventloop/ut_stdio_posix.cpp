// The standard streams on POSIX.
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include "eventloop/ut_os.h"

int ut_os_std_handle(int which) {
    // A closed standard stream would let the next descriptor opened take its
    // number; /dev/null stands in for it (an input that ends at once, an
    // output that swallows everything).
    for (int fd = 0; fd <= 2; fd++) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        int opened = open("/dev/null", O_RDWR);
        if (opened >= 0 && opened != fd) {
            dup2(opened, fd);
            close(opened);
        }
    }
    return which;
}
