// The event loop's wait on POSIX: poll() over the listeners' descriptors.
#include <cerrno>
#include <cstring>
#include <poll.h>
#include <time.h>
#include <vector>

#include "eventloop/ut_os.h"

namespace {

int64_t monotonic_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

short poll_events(uint8_t want) {
    short events = 0;
    if (want & UT_WAIT_READ)
        events |= POLLIN;
    if (want & UT_WAIT_WRITE)
        events |= POLLOUT;
    if (want & UT_WAIT_EXCEPT)
        events |= POLLPRI;
    return events;
}

uint8_t wait_bits(short revents) {
    uint8_t got = 0;
    if (revents & POLLIN)
        got |= UT_WAIT_READ;
    if (revents & POLLOUT)
        got |= UT_WAIT_WRITE;
    if (revents & POLLPRI)
        got |= UT_WAIT_EXCEPT;
    if (revents & POLLHUP)
        got |= UT_WAIT_HANGUP;
    if (revents & (POLLERR | POLLNVAL))
        got |= UT_WAIT_ERROR;
    return got;
}

} // namespace

int ut_os_wait(UTWaitItem *items, int n, int32_t timeout_ms) {
    std::vector<pollfd> fds(static_cast<size_t>(n));
    for (int i = 0; i < n; i++) {
        fds[i].fd = items[i].fd;
        fds[i].events = poll_events(items[i].want);
        fds[i].revents = 0;
        items[i].got = 0;
    }
    int64_t deadline = timeout_ms >= 0 ? monotonic_ms() + timeout_ms : -1;
    for (;;) {
        int wait_ms = -1;
        if (deadline >= 0) {
            int64_t left = deadline - monotonic_ms();
            wait_ms = left > 0 ? static_cast<int>(left) : 0;
        }
        int ready = poll(fds.data(), static_cast<nfds_t>(n), wait_ms);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return ready;
        for (int i = 0; i < n; i++)
            items[i].got = wait_bits(fds[i].revents);
        return ready;
    }
}

const char *ut_os_error_text(int error) {
    return strerror(error);
}
