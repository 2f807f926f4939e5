// Descriptors and I/O blocks on POSIX: anonymous pipes, FIONREAD, and the
// read or write of a block run once poll() found its descriptor ready.
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include "eventloop/ut_idle.h"
#include "eventloop/ut_os.h"

namespace {

// Deadlines are measured on the monotonic clock, so setting the system time neither cuts a wait
// short nor stretches it.
int64_t monotonic_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// A broken pipe must give EPIPE, never end the process through SIGPIPE. Where
// the process ignores the signal (the library's start-up makes it so) that
// is already the case; otherwise it is blocked in each writing thread, once,
// before the thread's first write. Either way a write is one system call.
void quiet_broken_pipes() {
    // The signal mask belongs to a thread, so the flag does too: one process-wide flag would leave
    // every writing thread after the first without the block.
    thread_local bool done = false;
    if (done)
        return;
    done = true;
    struct sigaction current{};
    if (sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_IGN)
        return;
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    // With the signal blocked, a write to a pipe without a reader still fails with EPIPE, which
    // the callers handle as an error.
    pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
}

ssize_t write_quietly(int fd, const void *data, size_t n) {
    quiet_broken_pipes();
    return write(fd, data, n);
}

} // namespace

int ut_os_pipe(int fds[2]) {
    // Close-on-exec keeps both ends out of programs the process starts; an inherited write end
    // would keep the pipe open, and its reader would not meet the end.
    return pipe2(fds, O_CLOEXEC);
}

void ut_os_pipe_room(int fd, uint32_t bytes) {
    // Refused beyond the system's limit for a user: the pipe keeps its size.
    fcntl(fd, F_SETPIPE_SZ, static_cast<int>(bytes));
}

int ut_os_set_nonblocking(int fd) {
    // O_NONBLOCK belongs to the open file description, which the standard streams may share with
    // other processes, so descriptors 0 to 2 are refused.
    if (fd >= 0 && fd <= 2) {
        errno = EPERM;
        return -1;
    }
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0)
        return -1;
    return fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0 ? -1 : 0;
}

void ut_os_close(int fd) {
    if (fd >= 0)
        close(fd);
}

int ut_os_available(int fd, int32_t *count) {
    int available = 0;
    if (ioctl(fd, FIONREAD, &available) != 0)
        return -1;
    *count = available;
    return 0;
}

int32_t ut_os_read(int fd, void *buffer, uint32_t n) {
    for (;;) {
        ssize_t got = read(fd, buffer, n);
        if (got < 0 && errno == EINTR)
            continue;
        return static_cast<int32_t>(got);
    }
}

// Waits even on a non-blocking descriptor: EAGAIN leads to a poll without a timeout and then to
// another read. Returns 0 only at the end of the stream when n is above 0.
int32_t ut_os_read_wait(int fd, void *buffer, uint32_t n) {
    for (;;) {
        ssize_t got = read(fd, buffer, n);
        if (got >= 0)
            return static_cast<int32_t>(got);
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN)
            return -1;
        pollfd item = {fd, POLLIN, 0};
        if (poll(&item, 1, -1) < 0 && errno != EINTR)
            return -1;
    }
}

// A full descriptor gives 0 and a failure -1 with errno set, so a caller can tell "try later" from
// an error. A partial write returns its smaller count.
int32_t ut_os_write_now(int fd, const void *data, uint32_t n) {
    for (;;) {
        ssize_t wrote = write_quietly(fd, data, n);
        if (wrote < 0 && errno == EINTR)
            continue;
        if (wrote < 0 && errno == EAGAIN)
            return 0;
        return static_cast<int32_t>(wrote);
    }
}

// Returns how many bytes went out; a count below n means an error or an expired timeout, with the
// reason in errno. A negative timeout waits without limit.
uint64_t ut_os_write_all(int fd, const void *data, uint64_t n, int32_t timeout_ms) {
    const uint8_t *bytes = static_cast<const uint8_t *>(data);
    uint64_t wrote = 0;
    int64_t deadline = timeout_ms >= 0 ? monotonic_ms() + timeout_ms : -1;
    while (wrote < n) {
        ssize_t step = write_quietly(fd, bytes + wrote, n - wrote);
        if (step > 0) {
            wrote += static_cast<uint64_t>(step);
            continue;
        }
        if (step < 0 && errno == EINTR)
            continue;
        if (step < 0 && errno != EAGAIN)
            break;
        int wait_ms = -1;
        if (deadline >= 0) {
            // The timeout covers the whole call, not each wait: with 100 ms allowed and 70 gone,
            // the next poll gets at most 30.
            int64_t left = deadline - monotonic_ms();
            if (left <= 0) {
                errno = ETIMEDOUT;
                break;
            }
            wait_ms = static_cast<int>(left);
        }
        pollfd item = {fd, POLLOUT, 0};
        if (poll(&item, 1, wait_ms) < 0 && errno != EINTR)
            break;
    }
    return wrote;
}

// Returns true once the block is finished, with op back at kNone and any failure in error; false
// leaves it armed for another try. A read that meets the end finishes with done unchanged.
bool ut_os_perform(UTOverlapped *block) {
    if (block->op == UTOverlapped::kRead) {
        ssize_t got = read(block->fd, block->buffer + block->done, block->length - block->done);
        if (got < 0) {
            if (errno == EAGAIN || errno == EINTR)
                return false;
            block->error = errno;
        } else {
            block->done += static_cast<uint32_t>(got);
        }
        block->op = UTOverlapped::kNone;
        return true;
    }
    if (block->op == UTOverlapped::kWrite) {
        // Progress is kept in the block across calls: if 4 of 10 bytes went out before EAGAIN, the
        // next call goes on at buffer + 4. The writer's destructor relies on done in the same way.
        while (block->done < block->length) {
            ssize_t wrote = write_quietly(block->fd, block->buffer + block->done, block->length - block->done);
            if (wrote < 0) {
                if (errno == EINTR)
                    continue;
                if (errno == EAGAIN)
                    return false;
                block->error = errno;
                break;
            }
            block->done += static_cast<uint32_t>(wrote);
        }
        block->op = UTOverlapped::kNone;
        return true;
    }
    return false;
}
