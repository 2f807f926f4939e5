// Socket waiting and named shared memory.
//
// A select context collects sockets for reading, writing and exceptions,
// waits for them, and answers afterwards which became ready. Named shared
// memory: mappings with generated numeric names that another process opens
// by the number. A name lasts while the process that created it holds a
// handle or a view of it: it goes with that process's last unmap, or when
// that process ends, or earlier through gen_shm_unlink; processes that have
// it mapped keep their views.
#pragma once

#include <cstddef>
#include <cstdint>

struct timeval;

// Readiness flags.
constexpr uint32_t GEN_FD_READ = 1;
constexpr uint32_t GEN_FD_WRITE = 2;
constexpr uint32_t GEN_FD_EXCEPT = 4;

// One socket set: words[0] is the count, the sockets follow (capacity of them).
struct gen_socket_set {
    uint32_t capacity;
    int32_t *words;
};

struct gen_ready_entry {
    int32_t key;
    uint32_t flags;
    gen_ready_entry *next;
};

// Readiness of the sockets after a wait: buckets (a power of two, 16 at
// first, doubled when the entries reach it), chained entries and a free list.
struct gen_ready_table {
    uint32_t size;
    uint32_t count;
    gen_ready_entry **buckets;
    gen_ready_entry *free_list;
};

struct gen_fdset_ctx {
    int32_t nfds; // one more than the highest socket added
    gen_socket_set sets[3]; // read, write, exceptions
    gen_ready_table *ready;
};

uint32_t gen_inthash(uint32_t k);
// Empties the sets (64 slots each on first use) and the readiness table.
void gen_fdset_reset(gen_fdset_ctx *ctx);
// Adds socket to the set of each flag given; a full set doubles.
void gen_fdset_add(int socket, gen_fdset_ctx *ctx, uint32_t flags);
// Waits for the sockets added (for ever with a NULL timeout): the number of
// ready entries of the sets, 0 when the time ran out, -1 with errno on
// failure. Without sockets it sleeps the timeout and returns 0.
int gen_select_wait(gen_fdset_ctx *ctx, const struct timeval *timeout);
// The flags of socket, among flags, that the last wait found ready.
uint32_t gen_fdset_is_ready(int socket, const gen_fdset_ctx *ctx, uint32_t flags);
// Frees the context's sets and table.
void gen_fdset_free(gen_fdset_ctx *ctx);

// With create: a new mapping of size bytes under a random id, stored in
// *id; without: opens the mapping of *id, which must exist. The mapping
// handle, or -1.
int gen_shm_create(uint32_t *id, uint32_t size, bool create);
// A view of the whole mapping, or NULL.
void *gen_shm_map(int mapping, bool readonly);
// Unmaps the view and closes its mapping handle when the view came from
// gen_shm_map; the creator's last unmap of a name removes it: 0, or -1.
int gen_shm_unmap(void *view);
// Removes the name of mapping id, so that no process can open it any more: 0, or -1.
int gen_shm_unlink(uint32_t id);

// ---- Platform layer (genshm_posix.cpp) ----

struct gen_poll_request {
    int32_t fd;
    uint32_t wanted; // GEN_FD_ flags
    uint32_t ready;  // filled by the wait
};
// Waits at most timeout_ms (-1: for ever) for the requests: the number of
// requests with a ready flag, 0 on timeout, -1 with errno.
int gen_os_poll(gen_poll_request *requests, size_t n, int timeout_ms);
int gen_os_shm_open(uint32_t id, uint32_t size, bool create); // -1 with errno (EEXIST when taken)
void *gen_os_shm_map(int fd, bool readonly, size_t *size);
int gen_os_shm_unmap(void *view, size_t size);
int gen_os_shm_close(int fd);
int gen_os_shm_unlink(uint32_t id);
// Milliseconds of a timeout (seconds * 1000 + microseconds / 1000); -1 for NULL.
int gen_os_timeval_ms(const struct timeval *timeout);
