// The event loop's wait on POSIX: poll() over the listeners' descriptors.
#include <cerrno>
#include <cstring>
#include <csignal>
#include <poll.h>
#include <pthread.h>
#include <time.h>
#include <vector>

#include "eventloop/ut_os.h"
#include "foundation/gencrash.h"

namespace {

// Reads a clock that setting the system time does not move, so a wait's deadline holds. Seconds
// are widened to 64 bits before the multiplication.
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
    // poll reports POLLHUP, POLLERR and POLLNVAL whether asked for or not, so these bits can be
    // set for an item that wanted none of them.
    if (revents & POLLHUP)
        got |= UT_WAIT_HANGUP;
    if (revents & (POLLERR | POLLNVAL))
        got |= UT_WAIT_ERROR;
    return got;
}

// poll(), on the main thread with the signal let through that hands it the
// end of the process (taken by its handler, inside the wait).
int wait_letting_through(pollfd *fds, nfds_t n, int wait_ms) {
    int signo = gen_fault_wait_signal();
    if (signo == 0)
        return poll(fds, n, wait_ms);
    thread_local bool have_mask = false;
    thread_local sigset_t mask;
    if (!have_mask) {
        // With a null set this only reads the thread's current mask. The copy is made once per
        // thread, so later changes to the thread's mask do not reach the waits.
        pthread_sigmask(SIG_BLOCK, nullptr, &mask);
        sigdelset(&mask, signo);
        have_mask = true;
    }
    timespec ts{wait_ms / 1000, (wait_ms % 1000) * 1000000L};
    // ppoll installs the mask and starts waiting as one step, then restores the old mask, so the
    // signal cannot slip in between. A wait of 1500 ms becomes 1 s and 500000000 ns.
    return ppoll(fds, n, wait_ms < 0 ? nullptr : &ts, &mask);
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
    // Fixed once, before the loop, so interruptions do not extend the wait: with 500 ms asked and
    // a signal after 200, the next round waits about 300.
    int64_t deadline = timeout_ms >= 0 ? monotonic_ms() + timeout_ms : -1;
    for (;;) {
        int wait_ms = -1;
        if (deadline >= 0) {
            int64_t left = deadline - monotonic_ms();
            wait_ms = left > 0 ? static_cast<int>(left) : 0;
        }
        int ready = wait_letting_through(fds.data(), static_cast<nfds_t>(n), wait_ms);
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
