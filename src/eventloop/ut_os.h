// The operating-system layer of the event-loop library (internal).
//
// Everything that talks to the system sits behind these functions, in the
// *_posix.cpp files: the loop's wait, descriptors and I/O blocks, relay
// threads and the standard streams. Results are 0/-1 with errno unless a
// function says otherwise.
#pragma once

#include <cstdint>

struct UTOverlapped;

// ---- The wait (ut_idle_posix.cpp) ----

enum : uint8_t {
    UT_WAIT_READ = 1,
    UT_WAIT_WRITE = 2,
    UT_WAIT_EXCEPT = 4,
    UT_WAIT_HANGUP = 8, // reported only: the peer has gone
    UT_WAIT_ERROR = 16, // reported only: the descriptor failed or is not open
};

struct UTWaitItem {
    int fd;
    uint8_t want; // UT_WAIT_READ, UT_WAIT_WRITE, UT_WAIT_EXCEPT
    uint8_t got;  // set by the wait
};

// Waits at most timeout_ms (negative: without limit) until one of the n
// items is ready; an interrupted wait goes on with the time left. The count
// of ready items (their got bits set), 0 after the timeout, -1 with errno.
int ut_os_wait(UTWaitItem *items, int n, int32_t timeout_ms);
const char *ut_os_error_text(int error);

// ---- Descriptors and I/O blocks (ut_overlapped_posix.cpp) ----

// An anonymous pipe, both ends close-on-exec: fds[0] reads, fds[1] writes.
int ut_os_pipe(int fds[2]);
// Asks for room for bytes in a pipe (a hint: the system may keep less).
void ut_os_pipe_room(int fd, uint32_t bytes);
// Makes fd non-blocking; refused (-1, EPERM) for the standard streams 0-2,
// whose file descriptions the parent process shares.
int ut_os_set_nonblocking(int fd);
void ut_os_close(int fd);
// The bytes that can be read from fd at once.
int ut_os_available(int fd, int32_t *count);
// One read: the bytes read, 0 at the end, -1 with errno (EAGAIN: none yet).
int32_t ut_os_read(int fd, void *buffer, uint32_t n);
// One read that first waits (without limit) until fd is readable.
int32_t ut_os_read_wait(int fd, void *buffer, uint32_t n);
// One write to a non-blocking fd that does not wait: the bytes written (0
// when the descriptor has no room), -1 with errno on failure (EPIPE for a
// broken pipe, never a signal).
int32_t ut_os_write_now(int fd, const void *data, uint32_t n);
// Writes all n bytes, waiting for room at most timeout_ms in all (negative:
// without limit); the bytes written, short on an error (errno) or timeout.
uint64_t ut_os_write_all(int fd, const void *data, uint64_t n, int32_t timeout_ms);
// Runs the block's pending operation on its ready descriptor (a broken pipe
// gives EPIPE, never a signal); true when the operation completed, which
// leaves nothing pending.
bool ut_os_perform(UTOverlapped *block);

// ---- Standard streams (ut_stdio_posix.cpp) ----

// Opens /dev/null on every closed descriptor among 0-2, then returns the
// descriptor of standard input (0), output (1) or error (2).
int ut_os_std_handle(int which);
