// The event log's operating-system services: thread ids, clocks, the
// executable's path, dump files and symbol lookup.
#include "foundation/velor.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

// The low 32 bits of the counter below wrap about every 4.29 seconds.
uint32_t velor_os_thread_id() { return static_cast<uint32_t>(gettid()); }

uint64_t velor_os_counter() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC_RAW, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

uint64_t velor_os_filetime() {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    // Seconds and nanoseconds both become 100 ns ticks; the constant is the 11644473600 seconds
    // from 1601 to 1970 in such ticks, so one second after the Unix epoch gives
    // 116444736010000000.
    return static_cast<uint64_t>(ts.tv_sec) * 10000000ull + static_cast<uint64_t>(ts.tv_nsec) / 100 +
           116444736000000000ull;
}

void velor_os_module_path(char *buf, uint32_t size) {
    memset(buf, 0, size);
    if (size < 2) return;
    // readlink adds no terminator; asking for one byte less leaves the last zero from memset to
    // end the text. A longer path is cut without an error.
    ssize_t n = readlink("/proc/self/exe", buf, size - 1);
    if (n < 0) buf[0] = 0;
}

namespace {

bool write_all(int fd, const void *data, uint64_t bytes) {
    const auto *p = static_cast<const char *>(data);
    while (bytes > 0) {
        // write may take less than it was given, so the loop moves on by n until nothing is left.
        ssize_t n = write(fd, p, bytes > (1u << 30) ? (1u << 30) : static_cast<size_t>(bytes));
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += n;
        bytes -= static_cast<uint64_t>(n);
    }
    return true;
}

} // namespace

// Only async-signal-safe calls: a dump is written from the fault handler too.
int velor_os_write_file(const char *path, const void *head, uint32_t head_bytes, const void *body,
                        uint64_t body_bytes) {
    // Restored on each way out, so code that a fault handler interrupted finds errno unchanged.
    int saved_errno = errno;
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
        errno = saved_errno;
        return -1;
    }
    bool ok = write_all(fd, head, head_bytes) && write_all(fd, body, body_bytes);
    if (close(fd) != 0) ok = false;
    errno = saved_errno;
    return ok ? 0 : -1;
}

void *velor_os_find_symbol(void *library, const char *name) { return dlsym(library, name); }
