// Built only into varnel_search_io_faults, the daemon that the put-back tests
// run (never into varnel_search): it sets the checked I/O's fault hook from
// the environment, to count the reads, writes and seeks made on one file,
// to make some of them fail with EIO, and to let the heap run out from one
// of them on.
//
//   VARNEL_IO_FAULT_FILE    the file whose calls count (the same device and
//                           inode, whatever the descriptor)
//   VARNEL_IO_FAULT_COUNTS  a file that holds "READS WRITES SEEKS" counted so
//                           far, rewritten after each counted call
//   VARNEL_IO_FAULT_AT      "read N", "write N" or "seek N": the Nth call of
//                           that kind on the file fails; "write N..M": the
//                           Nth to the Mth fail; "write N+": the Nth and
//                           every later one fail
//   VARNEL_IO_FAULT_OOM     "read N", "write N" or "seek N": once the Nth
//                           call of that kind on the file is made, every
//                           allocation through the allocation hooks finds
//                           the heap exhausted (gen_out_of_memory with the
//                           size asked for), until the process exits
//   VARNEL_RELAY_FAULT      "STREAM SIGNAL": the relay thread of standard
//                           input, output or error ("stdin", "stdout",
//                           "stderr") is sent SIGSEGV or SIGILL, once:
//   VARNEL_RELAY_FAULT_AFTER  by itself, once it has passed this text on;
//   VARNEL_RELAY_FAULT_AT   or by the main thread, on that call ("read N",
//                           "write N" or "seek N") of VARNEL_IO_FAULT_FILE,
//                           which then goes on only once another thread
//                           waits for the end of the process (or after 30 s)
//   VARNEL_RELAY_FAULT_LOCKED  "1": the relay gets its signal while it holds
//                           its own lock, as it next looks whether it is to
//                           stop; with VARNEL_RELAY_FAULT_AT the main thread
//                           then writes "io_fault_hook: poke" into standard
//                           error's pipe, which a stderr relay passes on
//   VARNEL_HEAP_FAULT       "read N", "write N" or "seek N": on that call of
//                           VARNEL_IO_FAULT_FILE the main thread takes the
//                           heap's lock and, holding it, writes through a NULL
//                           pointer: every allocation or free after that, on
//                           any thread, waits for ever. The heap's lock is the
//                           one this binary puts around the runtime's
//                           allocator; in a build with the address sanitizer,
//                           which keeps its own, the one it puts around the
//                           allocation hooks.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "eventloop/ut_relay.h"
#include "foundation/genalloc.h"
#include "foundation/geninit.h"
#include "foundation/genout.h"
#include "storage/common/zoq_common.h"

namespace {

// Calls of one kind, numbered from 1, from first to last.
struct CallRange {
    int kind = -1; // a ZOQ_IoCall, or -1 for none
    unsigned long first = 0, last = 0;
    bool holds(int k, unsigned long n) const { return k == kind && n >= first && n <= last; }
};

struct FaultPlan {
    dev_t device = 0;
    ino_t inode = 0;
    const char *counts_path = nullptr;
    CallRange fail;
    CallRange exhaust;
    bool exhausted = false;
    unsigned long counts[3] = {0, 0, 0};
    CallRange relay_at;
    CallRange heap_at;
} g_plan;

// The relay to fault: its stream (0, 1, 2), the signal, the text after which
// it faults by itself (empty: the main thread sends the signal), and the
// thread once it has started.
struct RelayFault {
    int stream = -1;
    int signo = 0;
    char text[256] = {};
    size_t length = 0;
    size_t matched = 0; // how much of text the relay passed on last
    std::atomic<bool> started{false};
    pthread_t thread{};
    std::atomic<bool> sent{false};
    bool locked = false;              // the signal comes with the relay's lock held
    std::atomic<bool> armed{false};   // the next look under the lock sends it
    int source = -1;                  // the relay's source descriptor
} g_relay;

// The heap's lock of this binary, and the call on which the main thread
// faults holding it.
pthread_mutex_t g_heap_lock = PTHREAD_MUTEX_INITIALIZER;
volatile int *g_null = nullptr;
// Taken once per thread: an allocation inside another (a hook calling the
// next one) finds it held by its own thread already.
thread_local int t_heap_depth = 0;
struct HeapLock {
    HeapLock() : took(t_heap_depth++ == 0) {
        if (took)
            pthread_mutex_lock(&g_heap_lock);
    }
    ~HeapLock() {
        if (took)
            pthread_mutex_unlock(&g_heap_lock);
        t_heap_depth--;
    }
    bool took;
};
// fn(args) under the heap's lock.
template <class Fn, class... Args> auto locked(Fn fn, Args... args) {
    HeapLock lock;
    return fn(args...);
}

// Writes a line into the pipe that the relay reads (an output relay's: the
// main thread's end of it, found as the other descriptor of the same pipe).
void poke_relay() {
    struct stat source;
    if (g_relay.source < 0 || fstat(g_relay.source, &source) != 0)
        return;
    for (int fd = 3; fd < 1024; fd++) {
        struct stat st;
        if (fd == g_relay.source || fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode) || st.st_ino != source.st_ino ||
            (fcntl(fd, F_GETFL) & O_ACCMODE) != O_WRONLY)
            continue;
        static const char kPoke[] = "io_fault_hook: poke\n";
        if (write(fd, kPoke, sizeof kPoke - 1) < 0)
            return;
        return;
    }
}

// Polls condition each millisecond for at most 30 s.
template <class Condition> void wait_a_while(const Condition &condition) {
    for (int i = 0; i < 30000 && !condition(); i++) {
        timespec ms{0, 1000000};
        nanosleep(&ms, nullptr);
    }
}

void send_relay_fault() {
    if (!g_relay.sent.exchange(true))
        pthread_kill(g_relay.thread, g_relay.signo);
}

// The main thread's fault of the relay: sent once the relay runs, and then
// this thread stays where it is until the fault's end has begun.
void fault_relay_from_main() {
    wait_a_while([] { return g_relay.started.load(); });
    if (g_relay.locked) {
        g_relay.armed.store(true);
        poke_relay();
    } else {
        send_relay_fault();
    }
    wait_a_while([] { return gen_end_waiters() > 0; });
}

// The relay's signal, sent by itself while it holds its lock, once armed.
void on_relay_locked(int source, int destination) {
    int stream = source == 0 ? 0 : destination;
    if (stream == g_relay.stream && g_relay.armed.load())
        send_relay_fault();
}

// Takes the heap's lock and faults holding it.
__attribute__((noinline, no_sanitize("address", "undefined"))) void fault_holding_the_heap() {
    pthread_mutex_lock(&g_heap_lock);
    *g_null = 1;
}

void on_relay(int source, int destination, const uint8_t *data, uint32_t n) {
    int stream = source == 0 ? 0 : destination;
    if (stream != g_relay.stream)
        return;
    if (data == nullptr) {
        g_relay.source = source;
        g_relay.thread = pthread_self();
        g_relay.started.store(true);
        return;
    }
    // The text may come in pieces over several chunks.
    for (uint32_t i = 0; i < n && g_relay.length > 0; i++) {
        char c = static_cast<char>(data[i]);
        if (c == g_relay.text[g_relay.matched])
            g_relay.matched++;
        else
            g_relay.matched = c == g_relay.text[0] ? 1 : 0;
        if (g_relay.matched == g_relay.length) {
            if (g_relay.locked)
                g_relay.armed.store(true);
            else
                send_relay_fault();
            return;
        }
    }
}

void write_counts() {
    if (g_plan.counts_path == nullptr)
        return;
    char text[96];
    int n = std::snprintf(text, sizeof text, "%lu %lu %lu\n", g_plan.counts[0], g_plan.counts[1], g_plan.counts[2]);
    int fd = open(g_plan.counts_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    if (write(fd, text, static_cast<size_t>(n)) != n)
        std::fputs("io_fault_hook: cannot write the counts\n", stderr);
    close(fd);
}

bool on_call(ZOQ_IoCall call, int fd, uint64_t) {
    struct stat st;
    if (fstat(fd, &st) != 0 || st.st_dev != g_plan.device || st.st_ino != g_plan.inode)
        return false;
    int kind = static_cast<int>(call);
    unsigned long n = ++g_plan.counts[kind];
    write_counts();
    if (g_plan.exhaust.holds(kind, n))
        g_plan.exhausted = true;
    if (g_plan.relay_at.holds(kind, n))
        fault_relay_from_main();
    if (g_plan.heap_at.holds(kind, n))
        fault_holding_the_heap();
    return g_plan.fail.holds(kind, n);
}

// The allocation hooks while the heap is exhausted. Once the process has
// begun to exit (gen_exit), allocations are met again: what the exit
// handlers take is no part of the run under test.
bool out_of_memory() { return g_plan.exhausted && !gen_is_exiting(); }

void *calloc_or_exhausted(uint32_t count, uint32_t size) {
    if (count != 0 && out_of_memory())
        gen_out_of_memory(count * size);
    return gen_calloc(count, size);
}

void *realloc_or_exhausted(void *pointer, int32_t size) {
    if (size > 0 && out_of_memory())
        gen_out_of_memory(static_cast<uint32_t>(size));
    return gen_realloc(pointer, size);
}

// "read N", "write N", "write N..M" or "write N+" (one_call: only the first
// form) from the variable name; exits 124 on anything else.
CallRange parse_calls(const char *name, bool one_call) {
    CallRange r;
    const char *text = std::getenv(name);
    if (text == nullptr)
        return r;
    static const char *const kKinds[] = {"read ", "write ", "seek "};
    const char *rest = nullptr;
    for (int k = 0; k < 3; k++)
        if (std::strncmp(text, kKinds[k], std::strlen(kKinds[k])) == 0) {
            r.kind = k;
            rest = text + std::strlen(kKinds[k]);
        }
    char *end = nullptr;
    if (rest != nullptr) {
        r.first = r.last = std::strtoul(rest, &end, 10);
        if (!one_call && std::strcmp(end, "+") == 0) {
            r.last = ULONG_MAX;
            end++;
        } else if (!one_call && std::strncmp(end, "..", 2) == 0) {
            r.last = std::strtoul(end + 2, &end, 10);
        }
    }
    if (r.kind < 0 || r.first == 0 || r.last < r.first || *end != 0) {
        std::fprintf(stderr, "io_fault_hook: bad %s \"%s\"\n", name, text);
        std::exit(124);
    }
    return r;
}

// "STREAM SIGNAL" from VARNEL_RELAY_FAULT and the text or call that sends
// it; exits 124 on anything else.
void parse_relay_fault(const char *text) {
    static const char *const kStreams[] = {"stdin ", "stdout ", "stderr "};
    const char *rest = nullptr;
    for (int k = 0; k < 3; k++)
        if (std::strncmp(text, kStreams[k], std::strlen(kStreams[k])) == 0) {
            g_relay.stream = k;
            rest = text + std::strlen(kStreams[k]);
        }
    if (rest != nullptr && std::strcmp(rest, "SIGSEGV") == 0)
        g_relay.signo = SIGSEGV;
    else if (rest != nullptr && std::strcmp(rest, "SIGILL") == 0)
        g_relay.signo = SIGILL;
    const char *after = std::getenv("VARNEL_RELAY_FAULT_AFTER");
    if (after != nullptr && std::strlen(after) < sizeof g_relay.text) {
        std::strcpy(g_relay.text, after);
        g_relay.length = std::strlen(after);
    }
    if (g_relay.signo == 0 || (after != nullptr) == (std::getenv("VARNEL_RELAY_FAULT_AT") != nullptr) ||
        (after != nullptr && g_relay.length == 0)) {
        std::fprintf(stderr, "io_fault_hook: bad VARNEL_RELAY_FAULT \"%s\"\n", text);
        std::exit(124);
    }
    ut_relay_passed_hook = on_relay;
    if (const char *locked = std::getenv("VARNEL_RELAY_FAULT_LOCKED")) {
        if (std::strcmp(locked, "1") != 0) {
            std::fprintf(stderr, "io_fault_hook: bad VARNEL_RELAY_FAULT_LOCKED \"%s\"\n", locked);
            std::exit(124);
        }
        g_relay.locked = true;
        ut_relay_locked_hook = on_relay_locked;
    }
}

#if defined(__SANITIZE_ADDRESS__)
// The allocation hooks under the heap's lock.
void *(*g_hooked_calloc)(uint32_t, uint32_t) = nullptr;
void *(*g_hooked_realloc)(void *, int32_t) = nullptr;
void (*g_hooked_free)(void *) = nullptr;
void *calloc_locked(uint32_t count, uint32_t size) { return locked(g_hooked_calloc, count, size); }
void *realloc_locked(void *pointer, int32_t size) { return locked(g_hooked_realloc, pointer, size); }
void free_locked(void *pointer) { locked(g_hooked_free, pointer); }
#endif

// Installs the hooks before main runs.
const bool g_installed = [] {
    if (const char *relay = std::getenv("VARNEL_RELAY_FAULT"))
        parse_relay_fault(relay);
    const char *file = std::getenv("VARNEL_IO_FAULT_FILE");
    if (file == nullptr)
        return false;
    struct stat st;
    if (stat(file, &st) != 0) {
        std::fprintf(stderr, "io_fault_hook: cannot find %s\n", file);
        std::exit(124);
    }
    g_plan.device = st.st_dev;
    g_plan.inode = st.st_ino;
    g_plan.counts_path = std::getenv("VARNEL_IO_FAULT_COUNTS");
    g_plan.fail = parse_calls("VARNEL_IO_FAULT_AT", false);
    g_plan.exhaust = parse_calls("VARNEL_IO_FAULT_OOM", true);
    g_plan.relay_at = parse_calls("VARNEL_RELAY_FAULT_AT", true);
    g_plan.heap_at = parse_calls("VARNEL_HEAP_FAULT", true);
#if defined(__SANITIZE_ADDRESS__)
    if (g_plan.heap_at.kind >= 0) {
        g_hooked_calloc = gen_calloc_hook;
        g_hooked_realloc = gen_realloc_hook;
        g_hooked_free = gen_free_hook;
        gen_calloc_hook = calloc_locked;
        gen_realloc_hook = realloc_locked;
        gen_free_hook = free_locked;
    }
#endif
    if (g_plan.exhaust.kind >= 0) {
        g_plan.exhaust.last = ULONG_MAX;
        gen_calloc_hook = calloc_or_exhausted;
        gen_realloc_hook = realloc_or_exhausted;
    }
    ZOQ_IoFaultHook = on_call;
    return true;
}();

} // namespace

#if !defined(__SANITIZE_ADDRESS__)
// The runtime's allocator, every call under the heap's lock, as a heap with
// one lock has it: what allocates or frees after the fault that holds it
// (the runtime's streams and the standard library included) waits for ever.
extern "C" {
void *__libc_malloc(size_t size);
void __libc_free(void *pointer);
void *__libc_calloc(size_t count, size_t size);
void *__libc_realloc(void *pointer, size_t size);
void *__libc_memalign(size_t alignment, size_t size);

void *malloc(size_t size) { return locked(__libc_malloc, size); }
void free(void *pointer) { locked(__libc_free, pointer); }
void *calloc(size_t count, size_t size) { return locked(__libc_calloc, count, size); }
void *realloc(void *pointer, size_t size) { return locked(__libc_realloc, pointer, size); }
void *memalign(size_t alignment, size_t size) { return locked(__libc_memalign, alignment, size); }
void *aligned_alloc(size_t alignment, size_t size) { return memalign(alignment, size); }
int posix_memalign(void **out, size_t alignment, size_t size) {
    void *p = memalign(alignment, size);
    if (p == nullptr)
        return ENOMEM;
    *out = p;
    return 0;
}
void *valloc(size_t size) { return memalign(static_cast<size_t>(sysconf(_SC_PAGESIZE)), size); }
void *pvalloc(size_t size) {
    size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    return memalign(page, (size + page - 1) / page * page);
}
}
#endif
