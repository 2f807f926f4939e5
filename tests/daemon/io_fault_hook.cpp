// Built only into varnel_search_io_faults, the daemon that the put-back tests
// run (never into varnel_search): it sets the checked I/O's fault hook from
// the environment, to count the reads, writes and seeks made on one file and
// to make one of them fail with EIO.
//
//   VARNEL_IO_FAULT_FILE    the file whose calls count (the same device and
//                           inode, whatever the descriptor)
//   VARNEL_IO_FAULT_COUNTS  a file that holds "READS WRITES SEEKS" counted so
//                           far, rewritten after each counted call
//   VARNEL_IO_FAULT_AT      "read N", "write N" or "seek N": the Nth call of
//                           that kind on the file fails
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "storage/common/zoq_common.h"

namespace {

struct FaultPlan {
    dev_t device = 0;
    ino_t inode = 0;
    const char *counts_path = nullptr;
    int fail_kind = -1; // a ZOQ_IoCall, or -1 for none
    unsigned long fail_at = 0;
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
    return kind == g_plan.fail_kind && n == g_plan.fail_at;
}

// Installs the hook before main runs.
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
    if (const char *at = std::getenv("VARNEL_IO_FAULT_AT")) {
        static const char *const kKinds[] = {"read ", "write ", "seek "};
        for (int k = 0; k < 3; k++)
            if (std::strncmp(at, kKinds[k], std::strlen(kKinds[k])) == 0) {
                g_plan.fail_kind = k;
                g_plan.fail_at = std::strtoul(at + std::strlen(kKinds[k]), nullptr, 10);
            }
        if (g_plan.fail_kind < 0 || g_plan.fail_at == 0) {
            std::fprintf(stderr, "io_fault_hook: bad VARNEL_IO_FAULT_AT \"%s\"\n", at);
            std::exit(124);
        }
    }
    ZOQ_IoFaultHook = on_call;
    return true;
}();

} // namespace
