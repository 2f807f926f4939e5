// The crash reports' operating-system layer: fault signals decoded into
// exception codes, stack traces, the report file and private directories.
#include "foundation/gencrash.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <execinfo.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include "foundation/genout.h"

namespace {

constexpr int kSignals[] = {SIGSEGV, SIGILL, SIGFPE, SIGBUS};
constexpr size_t kAltStackBytes = 256 * 1024;

struct FaultState {
    gen_fault_fn handlers[NSIG] = {};
    // The signal that hands an end to the main thread (0 until set up), and
    // whether the main thread has waited with it let through.
    std::atomic<int> handover_signal{0};
    std::atomic<bool> main_waits{false};
    std::atomic<pid_t> owner{0}; // the thread inside the fault handler
    bool primed = false;
    bool alt_stack_owned = false;
    alignas(16) char alt_stack[kAltStackBytes];
};
FaultState fault_state;

bool is_fault_signal(int signo) {
    for (int s : kSignals)
        if (s == signo) return true;
    return false;
}

// The one alternate stack belongs to the first thread that installs a
// handler (the main thread at start-up); two threads must never share it.
void use_alt_stack() {
    if (fault_state.alt_stack_owned) return;
    fault_state.alt_stack_owned = true;
    stack_t ss{};
    ss.ss_sp = fault_state.alt_stack;
    ss.ss_size = sizeof fault_state.alt_stack;
    ss.ss_flags = 0;
    sigaltstack(&ss, nullptr);
}

void decode(int signo, const siginfo_t *si, const void *context, gen_exception_info *info) {
    const auto *uc = static_cast<const ucontext_t *>(context);
    uint64_t pc = 0, sp = 0, error = 0;
#if defined(__x86_64__)
    pc = static_cast<uint64_t>(uc->uc_mcontext.gregs[REG_RIP]);
    sp = static_cast<uint64_t>(uc->uc_mcontext.gregs[REG_RSP]);
    error = static_cast<uint64_t>(uc->uc_mcontext.gregs[REG_ERR]);
#elif defined(__aarch64__)
    pc = uc->uc_mcontext.pc;
    sp = uc->uc_mcontext.sp;
#else
    (void)uc;
#endif
    bool from_kernel = si->si_code > 0; // si_addr is meaningful
    uint64_t addr = from_kernel ? reinterpret_cast<uint64_t>(si->si_addr) : 0;
    info->signo = signo;
    info->address = pc ? pc : addr;
    switch (signo) {
    case SIGSEGV:
        // A fault next to the stack pointer is the stack running out: valid
        // stack memory there would not fault.
        if (from_kernel && sp && (addr <= sp ? sp - addr : addr - sp) < 65536) {
            info->code = GEN_EXCEPTION_STACK_OVERFLOW;
        } else {
            info->code = GEN_EXCEPTION_ACCESS_VIOLATION;
            info->accessed = addr;
            info->write = from_kernel && (error & 2) != 0; // page-fault error code: write access
        }
        break;
    case SIGILL:
        info->code = (si->si_code == ILL_PRVOPC || si->si_code == ILL_PRVREG) ? GEN_EXCEPTION_PRIV_INSTRUCTION
                                                                              : GEN_EXCEPTION_ILLEGAL_INSTRUCTION;
        break;
    case SIGFPE:
        switch (si->si_code) {
        case FPE_INTDIV: info->code = GEN_EXCEPTION_INT_DIVIDE_BY_ZERO; break;
        case FPE_INTOVF: info->code = GEN_EXCEPTION_INT_OVERFLOW; break;
        case FPE_FLTDIV: info->code = GEN_EXCEPTION_FLT_DIVIDE_BY_ZERO; break;
        case FPE_FLTOVF: info->code = GEN_EXCEPTION_FLT_OVERFLOW; break;
        case FPE_FLTUND: info->code = GEN_EXCEPTION_FLT_UNDERFLOW; break;
        case FPE_FLTRES: info->code = GEN_EXCEPTION_FLT_INEXACT_RESULT; break;
        case FPE_FLTSUB: info->code = GEN_EXCEPTION_ARRAY_BOUNDS_EXCEEDED; break;
        default: info->code = GEN_EXCEPTION_FLT_INVALID_OPERATION; break;
        }
        break;
    case SIGBUS:
        info->code = si->si_code == BUS_ADRALN ? GEN_EXCEPTION_DATATYPE_MISALIGNMENT : GEN_EXCEPTION_IN_PAGE_ERROR;
        break;
    default: info->code = 0; break;
    }
}

void sleep_ms(long ms) {
    timespec ts{ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

void on_fault(int signo, siginfo_t *si, void *context) {
    pid_t self = gettid();
    pid_t expected = 0;
    if (!fault_state.owner.compare_exchange_strong(expected, self)) {
        // A fault while reporting one: give up at once. Another thread that
        // faults meanwhile waits (bounded) for the reporting thread to end
        // the process. The main thread waits for that end, which the other
        // hands to it; it reports its own fault only when it finds the end
        // still unclaimed.
        if (expected == self || !gen_fault_on_main_thread()) {
            if (expected != self)
                for (int i = 0; i < 300; ++i) sleep_ms(100);
            _exit(1);
        }
        gen_end_claim();
    }
    // A fault while the end of another is under way on this thread (one
    // handed to the main thread, say) ends at once as well.
    if (gen_fault_ending() && gen_end_is_mine()) _exit(1);
    gen_exception_info info{};
    decode(signo, si, context, &info);
    info.frame_count = gen_crash_os_backtrace(info.frames, GEN_CRASH_MAX_FRAMES,
                                              reinterpret_cast<const void *>(info.address));
    gen_fault_fn fn = fault_state.handlers[signo];
    if (fn) fn(&info);
    gen_fault_terminate(signo);
}

void on_handover(int) {
    gen_end_take_handed();
}

// On the main thread, with the first fault handler: the hand-over signal
// gets its handler and is held back on this thread except in its waits.
void set_up_handover() {
    if (fault_state.handover_signal.load() != 0 || !gen_fault_on_main_thread()) return;
    int signo = SIGRTMIN;
    struct sigaction sa{};
    sigemptyset(&sa.sa_mask);
    sa.sa_handler = on_handover;
    if (sigaction(signo, &sa, nullptr) != 0) return;
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signo);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    fault_state.handover_signal.store(signo);
}

} // namespace

bool gen_fault_on_main_thread() {
    // Asked at every wait of the event loop: one look per thread.
    thread_local int main_thread = -1;
    if (main_thread < 0) main_thread = gettid() == getpid() ? 1 : 0;
    return main_thread == 1;
}

int gen_fault_wait_signal() {
    int signo = fault_state.handover_signal.load();
    if (signo == 0 || !gen_fault_on_main_thread()) return 0;
    fault_state.main_waits.store(true);
    return signo;
}

bool gen_fault_main_takes_ends() {
    return fault_state.handover_signal.load() != 0 && fault_state.main_waits.load();
}

void gen_fault_wake_main() {
    int signo = fault_state.handover_signal.load();
    if (signo != 0) syscall(SYS_tgkill, getpid(), getpid(), signo);
}

void gen_fault_set_handler(int signo, gen_fault_fn fn) {
    if (!is_fault_signal(signo)) return;
    gen_crash_os_prime();
    fault_state.handlers[signo] = fn;
    struct sigaction sa{};
    sigemptyset(&sa.sa_mask);
    if (fn) {
        use_alt_stack();
        set_up_handover();
        sa.sa_sigaction = on_fault;
        // NODEFER: a fault inside the handler enters it again and meets the guard.
        sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
    } else {
        sa.sa_handler = SIG_DFL;
    }
    sigaction(signo, &sa, nullptr);
}

gen_fault_fn gen_fault_get_handler(int signo) {
    return signo > 0 && signo < NSIG ? fault_state.handlers[signo] : nullptr;
}

void gen_fault_terminate(int signo) {
    struct sigaction sa{};
    sa.sa_handler = SIG_DFL;
    sigemptyset(&sa.sa_mask);
    sigaction(signo, &sa, nullptr);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signo);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    raise(signo);
    _exit(1);
}

void gen_crash_os_prime() {
    if (fault_state.primed) return;
    fault_state.primed = true;
    // The first backtrace() loads the unwinder; do it now, not in a handler.
    void *frames[4];
    backtrace(frames, 4);
}

int gen_crash_os_backtrace(void **frames, int max, const void *start_pc) {
    void *all[128];
    int n = backtrace(all, 128);
    int first = 0;
    for (int i = 0; i < n; ++i) {
        if (all[i] == start_pc) {
            first = i;
            break;
        }
    }
    int count = 0;
    for (int i = first; i < n && count < max; ++i) frames[count++] = all[i];
    return count;
}

int gen_crash_os_open_report(const char *path) {
    if (!path) return -1;
    int fd = open(path, O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return -1;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() || st.st_nlink != 1 ||
        ftruncate(fd, 0) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool gen_crash_os_write(int fd, const char *data, size_t length) {
    int waits = 50;
    while (length > 0) {
        ssize_t n = write(fd, data, length);
        if (n < 0) {
            if (errno == EINTR) continue;
            // A descriptor that refuses to wait gets a bounded wait for room.
            if (errno == EAGAIN && waits-- > 0) {
                pollfd ready{fd, POLLOUT, 0};
                poll(&ready, 1, 100);
                continue;
            }
            return false;
        }
        data += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

void gen_crash_os_close(int fd) {
    if (fd > 2) close(fd);
}

int gen_crash_os_private_dir(const char *dir) {
    if (!dir || !*dir) return -1;
    int saved_errno = errno;
    if (mkdir(dir, 0700) != 0 && errno != EEXIST) return -1;
    errno = saved_errno;
    struct stat st;
    if (lstat(dir, &st) != 0) return -1;
    if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid()) {
        errno = EACCES;
        return -1;
    }
    return 0;
}
