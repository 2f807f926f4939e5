// Relay threads on POSIX: POSIX threads, poll() on the source or destination
// beside a stop pipe, FIONREAD for the chunk size.
#include "eventloop/ut_relay.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <poll.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <thread>
#include <unistd.h>

#include "eventloop/ut_os.h"
#include "foundation/genalloc.h"
#include "foundation/genout.h"

struct UTRelay {
    int source = -1;
    int destination = -1;
    bool input_side = false;
    std::mutex lock; // guards stop
    bool stop = false;
    int stop_fds[2] = {-1, -1};
    pthread_t thread{};
    std::atomic<std::thread::id> thread_id{}; // set by the thread as it starts
    bool started = false;
    std::mutex done_lock; // guards done
    std::condition_variable done_cv;
    bool done = false;
    // Counts what the relay did to its destination (each chunk written, and
    // its end): the loop polls an input relay's pipe only when this moved.
    std::atomic<uint64_t> activity{0};
    // The chunk buffer, taken when the relay is made: the thread allocates
    // nothing, so it never meets an exhausted heap while the main thread
    // may still be ending the process.
    uint8_t *buffer = nullptr;
};

ut_relay_hook_fn ut_relay_passed_hook = nullptr;
ut_relay_locked_fn ut_relay_locked_hook = nullptr;

namespace {

// A stopped relay ends within this after its wait was woken.
constexpr int32_t kStopGraceMs = 1000;

bool stop_requested(UTRelay *relay) {
    std::lock_guard<std::mutex> guard(relay->lock);
    if (ut_relay_locked_hook)
        ut_relay_locked_hook(relay->source, relay->destination);
    return relay->stop;
}

// Waits until fd is ready for events or the relay is stopped; false on stop
// or failure of the wait.
bool wait_ready(UTRelay *relay, int fd, short events) {
    for (;;) {
        pollfd fds[2] = {{fd, events, 0}, {relay->stop_fds[0], POLLIN, 0}};
        int ready = poll(fds, 2, -1);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0 || fds[1].revents != 0)
            return false;
        if (fds[0].revents & POLLNVAL)
            return false;
        return fds[0].revents != 0;
    }
}

// Writes the chunk out. The write waits for room as the relay's write always
// does; a destination that refuses to wait (opened non-blocking) is waited
// for beside the stop pipe.
bool write_chunk(UTRelay *relay, const uint8_t *data, uint32_t n) {
    while (n > 0) {
        ssize_t wrote = write(relay->destination, data, n);
        if (wrote < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN && wait_ready(relay, relay->destination, POLLOUT))
                continue;
            return false;
        }
        data += wrote;
        n -= static_cast<uint32_t>(wrote);
    }
    return true;
}

// The next chunk of the source into buffer: what it holds, up to the chunk
// size; 0 at its end or on a stop, -1 on failure. The output side reads its
// own pipe, which does not block: a read takes what is there and the wait
// comes only when nothing is. Standard input is waited for first and sized
// with FIONREAD (chunk keeps the size of a source that cannot tell).
ssize_t read_chunk(UTRelay *relay, uint8_t *buffer, uint32_t *chunk) {
    for (;;) {
        if (!relay->input_side) {
            ssize_t got = read(relay->source, buffer, kRelayChunk);
            if (got >= 0)
                return got;
            if (errno == EINTR)
                continue;
            if (errno != EAGAIN)
                return -1;
            if (!wait_ready(relay, relay->source, POLLIN))
                return 0;
            continue;
        }
        if (!wait_ready(relay, relay->source, POLLIN))
            return 0;
        int available = 0;
        if (ioctl(relay->source, FIONREAD, &available) == 0)
            *chunk = available > static_cast<int>(kRelayChunk)
                         ? kRelayChunk
                         : (available <= 0 ? 1 : static_cast<uint32_t>(available));
        ssize_t got = read(relay->source, buffer, *chunk);
        if (got < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        return got;
    }
}

void relay_thread(UTRelay *relay) {
    relay->thread_id.store(std::this_thread::get_id());
    if (ut_relay_passed_hook)
        ut_relay_passed_hook(relay->source, relay->destination, nullptr, 0);
    // A closed destination must fail the write, not end the process.
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);

    uint8_t *buffer = relay->buffer;
    uint32_t chunk = kRelayChunk; // also the size of a source that cannot tell
    for (;;) {
        ssize_t got = read_chunk(relay, buffer, &chunk);
        if (got <= 0)
            break;
        if (!write_chunk(relay, buffer, static_cast<uint32_t>(got)))
            break;
        relay->activity.fetch_add(1, std::memory_order_release);
        if (ut_relay_passed_hook)
            ut_relay_passed_hook(relay->source, relay->destination, buffer, static_cast<uint32_t>(got));
        if (stop_requested(relay))
            break;
    }
    ut_os_close(relay->input_side ? relay->destination : relay->source);
    relay->activity.fetch_add(1, std::memory_order_release);
    std::lock_guard<std::mutex> guard(relay->done_lock);
    relay->done = true;
    // Once more after done is set: a reader that saw the counter unchanged
    // since it found the relay running knows it still runs (or had not yet
    // said it ended), without taking this lock.
    relay->activity.fetch_add(1, std::memory_order_release);
    relay->done_cv.notify_all();
}

void *relay_main(void *relay) {
    relay_thread(static_cast<UTRelay *>(relay));
    return nullptr;
}

void free_relay(UTRelay *relay) {
    ut_os_close(relay->stop_fds[0]);
    ut_os_close(relay->stop_fds[1]);
    gen_free_hook(relay->buffer);
    delete relay;
}

} // namespace

UTRelay *ut_relay_create(int source, int destination, bool input_side) {
    UTRelay *relay = new UTRelay;
    relay->source = source;
    relay->destination = destination;
    relay->input_side = input_side;
    relay->buffer = static_cast<uint8_t *>(gen_calloc_hook(kRelayChunk, 1));
    return relay;
}

int ut_relay_start(UTRelay *relay) {
    int owned = relay->input_side ? relay->destination : relay->source;
    // The output side's source is the read end of the writer's own pipe.
    if (!relay->input_side && ut_os_set_nonblocking(owned) != 0) {
        ut_os_close(owned);
        return -1;
    }
    if (ut_os_pipe(relay->stop_fds) != 0) {
        ut_os_close(owned);
        return -1;
    }
    int failed = pthread_create(&relay->thread, nullptr, relay_main, relay);
    if (failed != 0) {
        ut_os_close(owned);
        errno = failed;
        return -1;
    }
    relay->started = true;
    return 0;
}

uint64_t ut_relay_activity(UTRelay *relay) {
    return relay->activity.load(std::memory_order_acquire);
}

bool ut_relay_finished(UTRelay *relay) {
    if (!relay->started)
        return true;
    std::lock_guard<std::mutex> guard(relay->done_lock);
    return relay->done;
}

void ut_relay_stop(UTRelay *relay) {
    {
        std::lock_guard<std::mutex> guard(relay->lock);
        relay->stop = true;
    }
    if (relay->stop_fds[1] >= 0) {
        const char wake = 1;
        while (write(relay->stop_fds[1], &wake, 1) < 0 && errno == EINTR) {
        }
    }
}

bool ut_relay_held(UTRelay *relay) {
    return relay->started && gen_end_holds(relay->thread_id.load());
}

void ut_relay_release(UTRelay *relay, int32_t wait_ms) {
    if (!relay->started) {
        free_relay(relay);
        return;
    }
    // A thread held for the process's end never finishes: nothing waits for
    // it, and its memory goes with the process.
    if (ut_relay_held(relay))
        return;
    bool done;
    {
        std::unique_lock<std::mutex> guard(relay->done_lock);
        done = relay->done_cv.wait_for(guard, std::chrono::milliseconds(wait_ms), [relay] { return relay->done; });
    }
    if (!done) {
        ut_relay_stop(relay);
        std::unique_lock<std::mutex> guard(relay->done_lock);
        done = relay->done_cv.wait_for(guard, std::chrono::milliseconds(kStopGraceMs), [relay] { return relay->done; });
    }
    if (!done) {
        pthread_detach(relay->thread);
        return;
    }
    pthread_join(relay->thread, nullptr);
    free_relay(relay);
}
