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
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "foundation/genalloc.h"
#include "foundation/geninit.h"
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
} g_plan;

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

// Installs the hooks before main runs.
const bool g_installed = [] {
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
    if (g_plan.exhaust.kind >= 0) {
        g_plan.exhaust.last = ULONG_MAX;
        gen_calloc_hook = calloc_or_exhausted;
        gen_realloc_hook = realloc_or_exhausted;
    }
    ZOQ_IoFaultHook = on_call;
    return true;
}();

} // namespace
