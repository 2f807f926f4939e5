// poll for the select context and POSIX shared memory for the mappings.
#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>
#include <vector>

#include "foundation/genformat.h"
#include "foundation/genshm.h"

namespace {

// Opening, creating and unlinking must build the same name from an id, so it is made here. The
// longest, for 4294967295, has 15 characters and fits the callers' 32-byte buffers.
void shm_name(uint32_t id, char *buf, int size) { gen_snprintf(buf, size, "/KYT_%u", id); }

} // namespace

// The part below a millisecond is dropped: 1 s and 500999 us give 1500, and 999 us give 0, a wait
// that returns at once. A negative time becomes 0, because -1 would mean waiting for ever.
int gen_os_timeval_ms(const struct timeval *timeout) {
    if (!timeout) return -1;
    long long ms = static_cast<long long>(timeout->tv_sec) * 1000 + timeout->tv_usec / 1000;
    if (ms < 0) return 0;
    return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

int gen_os_poll(gen_poll_request *requests, size_t n, int timeout_ms) {
    std::vector<pollfd> fds(n);
    for (size_t i = 0; i < n; ++i) {
        fds[i].fd = requests[i].fd;
        fds[i].events = 0;
        if (requests[i].wanted & GEN_FD_READ) fds[i].events |= POLLIN;
        if (requests[i].wanted & GEN_FD_WRITE) fds[i].events |= POLLOUT;
        if (requests[i].wanted & GEN_FD_EXCEPT) fds[i].events |= POLLPRI;
        requests[i].ready = 0;
    }
    int r;
    // An interrupted wait is restarted only when it has no time limit. A retry with a limit would
    // begin the full timeout again, so there the caller gets -1 with EINTR.
    do {
        r = poll(n ? fds.data() : nullptr, n, timeout_ms);
    } while (r < 0 && errno == EINTR && timeout_ms < 0);
    if (r <= 0) return r;
    int ready = 0;
    for (size_t i = 0; i < n; ++i) {
        short ev = fds[i].revents;
        // One descriptor that is not open fails the whole wait, as select does with EBADF.
        if (ev & POLLNVAL) {
            errno = EBADF;
            return -1;
        }
        // A hang-up or an error makes a socket readable and writable, as select tells it.
        if ((ev & (POLLIN | POLLHUP | POLLERR)) && (requests[i].wanted & GEN_FD_READ)) requests[i].ready |= GEN_FD_READ;
        if ((ev & (POLLOUT | POLLHUP | POLLERR)) && (requests[i].wanted & GEN_FD_WRITE)) requests[i].ready |= GEN_FD_WRITE;
        if ((ev & POLLPRI) && (requests[i].wanted & GEN_FD_EXCEPT)) requests[i].ready |= GEN_FD_EXCEPT;
        if (requests[i].ready) ready++;
    }
    return ready;
}

int gen_os_shm_open(uint32_t id, uint32_t size, bool create) {
    char name[32];
    shm_name(id, name, sizeof name);
    if (!create) return shm_open(name, O_RDWR | O_CLOEXEC, 0);
    int fd = shm_open(name, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return -1;
    if (ftruncate(fd, static_cast<off_t>(size)) != 0) {
        // close and shm_unlink may change errno, so the ftruncate error is kept for the caller.
        int e = errno;
        close(fd);
        shm_unlink(name);
        errno = e;
        return -1;
    }
    return fd;
}

void *gen_os_shm_map(int fd, bool readonly, size_t *size) {
    struct stat st;
    // A new object has length zero until ftruncate has run, so a process that opens it in between
    // gets NULL here.
    if (fstat(fd, &st) != 0 || st.st_size <= 0) return nullptr;
    void *view = mmap(nullptr, static_cast<size_t>(st.st_size), readonly ? PROT_READ : PROT_READ | PROT_WRITE,
                      MAP_SHARED, fd, 0);
    if (view == MAP_FAILED) return nullptr;
    *size = static_cast<size_t>(st.st_size);
    return view;
}

int gen_os_shm_unmap(void *view, size_t size) { return munmap(view, size) == 0 ? 0 : -1; }

int gen_os_shm_close(int fd) { return close(fd); }

int gen_os_shm_unlink(uint32_t id) {
    char name[32];
    shm_name(id, name, sizeof name);
    return shm_unlink(name) == 0 ? 0 : -1;
}
