// Processes, time, limits, the environment and machine facts from the system.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include "foundation/genalloc.h"
#include "foundation/genformat.h"
#include "foundation/geninit.h"
#include "foundation/genout.h"
#include "foundation/genpath.h"
#include "foundation/genplatform.h"
#include "foundation/genstr.h"
#include "foundation/gensys.h"

extern char **environ;

namespace {

// The signals a write raises; see gen_write_signals.
constexpr int kWriteSignals[] = {SIGPIPE, SIGXFSZ};

} // namespace

void gen_write_signals(sigset_t *set) {
    sigemptyset(set);
    for (int signo : kWriteSignals)
        sigaddset(set, signo);
}

void gen_os_ignore_write_signals() {
    for (int signo : kWriteSignals)
        signal(signo, SIG_IGN);
}

uint64_t gen_os_monotonic_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

uint64_t gen_os_time_now() {
    return static_cast<uint64_t>(time(nullptr));
}

// ---- Running programs ----

// The child is started from the argument vector (PATH searched for a bare
// name) and inherits the descriptors that are not marked close-on-exec, as
// inherited handles are. There is no console to detach from here.
int gen_system_argv(char *const *argv, const char *options) {
    if (!argv || !argv[0] || !*argv[0]) {
        errno = EINVAL;
        return -1;
    }
    fflush(stdout);
    fflush(stderr);
    bool quiet = options && strchr(options, 'q');
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (quiet) {
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    }
    // The child starts with nothing blocked and with the default action for
    // the write signals, whatever this process chose for itself.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults, empty;
    gen_write_signals(&defaults);
    sigemptyset(&empty);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setsigmask(&attr, &empty);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    pid_t pid;
    int r = posix_spawnp(&pid, argv[0], &actions, &attr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (r != 0) {
        errno = r;
        return -1;
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

// The new program starts with nothing blocked and with the default action
// for the write signals; when the exec fails, this process gets its own back
// (the actions first, so that a write signal let through in between is
// still ignored).
int gen_execv_quoted(const char *path, char **argv) {
    if (!path || !argv) return -1;
    fflush(stdout);
    fflush(stderr);
    constexpr size_t n = sizeof kWriteSignals / sizeof kWriteSignals[0];
    struct sigaction old[n], dfl;
    memset(&dfl, 0, sizeof dfl);
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    for (size_t i = 0; i < n; i++)
        sigaction(kWriteSignals[i], &dfl, &old[i]);
    sigset_t empty, old_mask;
    sigemptyset(&empty);
    pthread_sigmask(SIG_SETMASK, &empty, &old_mask);
    execv(path, argv);
    int saved = errno;
    for (size_t i = 0; i < n; i++)
        sigaction(kWriteSignals[i], &old[i], nullptr);
    pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    errno = saved;
    return -1;
}

// ---- Sleeping and priorities ----

int gen_msleep(int ms) {
    if (ms <= 0) {
        sched_yield();
        return 0;
    }
    struct timespec ts;
    ts.tv_sec = ms / 1000;
    ts.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
    return 0;
}

int gen_sleep(int seconds) {
    return gen_msleep(seconds * 1000);
}

int gen_yield() {
    sched_yield();
    return 0;
}

// The idle class is the weakest niceness; normal is niceness 0 (going back
// to it may need privileges, and then fails).
bool gen_set_low_priority(int n) {
    return setpriority(PRIO_PROCESS, 0, n > 0 ? 19 : 0) == 0;
}

// ---- Waiting for sockets ----

int gen_wait_sockets(int timeout_ms, int n, const int *sockets) {
    if (timeout_ms < 0) timeout_ms = 0;
    struct pollfd fds[64];
    int count = 0;
    for (int i = 0; i < n && sockets && count < 64; i++) {
        if (sockets[i] == -1) continue;
        fds[count].fd = sockets[i];
        fds[count].events = POLLIN;
        fds[count].revents = 0;
        count++;
    }
    if (count == 0) {
        gen_msleep(timeout_ms);
        return timeout_ms;
    }
    uint64_t start = gen_os_monotonic_ms();
    int r;
    do {
        r = poll(fds, static_cast<nfds_t>(count), timeout_ms);
    } while (r < 0 && errno == EINTR && gen_os_monotonic_ms() - start < static_cast<uint64_t>(timeout_ms));
    if (r == 0) return timeout_ms;
    uint64_t elapsed = gen_os_monotonic_ms() - start;
    if (elapsed > static_cast<uint64_t>(timeout_ms)) elapsed = static_cast<uint64_t>(timeout_ms);
    if (elapsed < 1) elapsed = 1;
    return static_cast<int>(elapsed);
}

// ---- Processes ----

int gen_getpid() {
    return static_cast<int>(getpid());
}

// A process that has ended but was not yet reaped (a zombie) is not alive.
bool gen_pid_alive(int pid) {
    if (pid <= 0) return false;
    if (kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM) return false;
    char path[64];
    gen_snprintf(path, sizeof path, "/proc/%d/stat", pid);
    FILE *f = fopen(path, "r");
    if (!f) return true;
    char line[512];
    bool alive = true;
    if (fgets(line, sizeof line, f)) {
        const char *close_paren = strrchr(line, ')');
        if (close_paren && close_paren[1] == ' ' && (close_paren[2] == 'Z' || close_paren[2] == 'X'))
            alive = false;
    }
    fclose(f);
    return alive;
}

// The limit of the process's CPU time: at the soft limit the process gets
// SIGXCPU (which ends it), one second later SIGKILL.
void gen_set_cpu_time_limit(int seconds) {
    struct rlimit limit;
    if (getrlimit(RLIMIT_CPU, &limit) != 0)
        gen_fatal(1, "could not query information of job object: %d", errno);
    rlim_t soft = static_cast<rlim_t>(seconds < 0 ? 0 : seconds);
    rlim_t hard = soft + 1;
    if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < hard) hard = limit.rlim_max;
    if (soft > hard) soft = hard;
    limit.rlim_cur = soft;
    limit.rlim_max = hard;
    if (setrlimit(RLIMIT_CPU, &limit) != 0)
        gen_fatal(1, "could not set information of job object: %d", errno);
}

// ---- Environment ----

// An empty value removes the variable, as the environment on Windows does;
// an empty TZ, for one, would otherwise mean UTC here.
bool gen_setenv(const char *name, const char *value) {
    if (!name || !*name) return false;
    if (!value || !*value) return unsetenv(name) == 0;
    return setenv(name, value, 1) == 0;
}

char **gen_environ() {
    return environ;
}

// ---- Machine facts ----

uint64_t gen_disk_free(const char *path) {
    if (!path) return 0;
    char *dir = gen_dirname(path);
    struct statvfs s;
    int r = statvfs(dir ? dir : ".", &s);
    gen_free_hook(dir);
    if (r != 0) return 0;
    return static_cast<uint64_t>(s.f_bavail) * static_cast<uint64_t>(s.f_frsize);
}

uint64_t gen_total_memory() {
    long pages = sysconf(_SC_PHYS_PAGES);
    long size = sysconf(_SC_PAGESIZE);
    if (pages <= 0 || size <= 0) return 0;
    return static_cast<uint64_t>(pages) * static_cast<uint64_t>(size);
}

int gen_cpu_count() {
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? static_cast<int>(n) : 1;
}

// The file system of the deepest mount point that holds the full path.
bool gen_is_mvfs(const char *path) {
    char *full = gen_fullpath(path);
    if (!full) return false;
    FILE *f = fopen("/proc/self/mounts", "r");
    if (!f) {
        gen_free_hook(full);
        return false;
    }
    std::string best_type;
    size_t best_len = 0;
    char line[4096];
    while (fgets(line, sizeof line, f)) {
        char device[1024], mount[2048], type[256];
        if (sscanf(line, "%1023s %2047s %255s", device, mount, type) != 3) continue;
        size_t n = strlen(mount);
        bool prefix = strncmp(full, mount, n) == 0 && (full[n] == '\0' || full[n] == '/' || n == 1);
        if (prefix && n >= best_len) {
            best_len = n;
            best_type = type;
        }
    }
    fclose(f);
    gen_free_hook(full);
    return best_type == "mvfs";
}
