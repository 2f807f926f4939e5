// The raw standard-error write of the memory-exhaustion report: no heap, no stdio.
#include <cerrno>
#include <unistd.h>

#include "foundation/genalloc.h"

void gen_write_stderr_raw(const char *text, size_t length) {
    ssize_t r;
    do {
        errno = 0;
        r = write(2, text, length);
    } while (r < 0 && errno == EINTR);
}
