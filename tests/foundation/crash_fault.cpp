// A program that faults on request, for the crash-report and crash-dump tests.
//
//   crash_fault <fault> [settings] [text]
//
// fault: read (NULL read), write (NULL write), div (integer division by
// zero), ill (illegal instruction), internal (internal-error report with
// text, then a normal exit), overflow (the stack runs out), exit (a normal exit that first prints
// KYT_WEZ_DUMP_PATH on standard output), kill (SIGSEGV sent to itself), bus
// (SIGBUS sent to itself), thread (another thread reads NULL while this one
// waits as an event loop does; the exit hook says on which thread it runs),
// thread_bus (the same, the other thread raising SIGBUS).
// settings: daemon (feature 4310, no automatic report, fatal signals
// caught; the default), auto (feature 4310, automatic report), format
// (configured with mode 3), nested (daemon, with a crash callback that
// faults itself), none (nothing caught).
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <pthread.h>
#include <unistd.h>

#include "foundation/genalloc.h"
#include "foundation/gencrash.h"
#include "foundation/genformat.h"
#include "foundation/geninit.h"
#include "foundation/genout.h"
#include "foundation/velor.h"

namespace {

void crash_callback(int32_t signo) {
    char line[64];
    int n = gen_snprintf(line, sizeof line, "crash callback %d\n", signo);
    gen_write_stderr_raw(line, static_cast<size_t>(n));
}

void command_log(int32_t *count, char **array, int32_t capacity) {
    static char first[] = "first command";
    static char second[] = "<x & y>";
    *count = 0;
    if (capacity >= 2) {
        array[0] = first;
        array[1] = second;
        *count = 2;
    }
}

volatile int *null_pointer = nullptr;
volatile int zero = 0;
volatile int one = 1;
volatile int never = -1;

__attribute__((noinline, no_sanitize("address", "undefined"))) int read_null() { return *null_pointer; }
__attribute__((noinline, no_sanitize("address", "undefined"))) void write_null() { *null_pointer = 1; }
__attribute__((no_sanitize("address", "undefined"))) void faulting_callback(int32_t) { *null_pointer = 2; }
void *read_null_on_thread(void *) { return reinterpret_cast<void *>(static_cast<intptr_t>(read_null())); }
void *bus_on_thread(void *) {
    raise(SIGBUS);
    return nullptr;
}

void exit_hook_saying_where(int code) {
    const char *where = gen_fault_on_main_thread() ? "exit hook on the main thread\n" : "exit hook on another thread\n";
    gen_write_stderr_raw(where, strlen(where));
    gen_exit(code);
}

// Another thread faults while this one waits with the signal let through
// that hands it the end, as the event loop's wait does.
[[noreturn]] void fault_on_another_thread(void *(*fault)(void *)) {
    gen_exit_hook = exit_hook_saying_where;
    sigset_t waiting;
    pthread_sigmask(SIG_BLOCK, nullptr, &waiting);
    sigdelset(&waiting, gen_fault_wait_signal());
    pthread_t thread;
    pthread_create(&thread, nullptr, fault, nullptr);
    for (;;) sigsuspend(&waiting);
}

__attribute__((noinline, no_sanitize("undefined"))) int divide() { return one / zero; }

__attribute__((noinline, no_sanitize("address"))) int recurse(int depth) {
    volatile char frame[512];
    frame[0] = static_cast<char>(depth);
    if (depth == never) return 0;
    return recurse(depth + 1) + frame[0];
}

} // namespace

int main(int argc, char **argv) {
    gen_init(argv[0], 0, 0);
    const char *fault = argc > 1 ? argv[1] : "read";
    const char *settings = argc > 2 ? argv[2] : "daemon";
    const char *text = argc > 3 ? argv[3] : "Assertion failure";

    bool nested = strcmp(settings, "nested") == 0;
    if (strcmp(settings, "daemon") == 0 || strcmp(settings, "auto") == 0 || nested) {
        gen_bugreport_set_feature(4310);
        gen_bugreport_set_auto(strcmp(settings, "auto") == 0);
        gen_catch_fatal_signals(1);
    } else if (strcmp(settings, "format") == 0) {
        gen_bugreport_configure(4310, 3);
    }
    gen_bugreport_set_crash_callback(nested ? faulting_callback : crash_callback);
    gen_bugreport_set_cmdlog(command_log);
    VELOR_LogString("command", "before the fault");

    if (strcmp(fault, "read") == 0) return read_null();
    if (strcmp(fault, "write") == 0) write_null();
    if (strcmp(fault, "div") == 0) return divide();
    if (strcmp(fault, "ill") == 0) __builtin_trap();
    if (strcmp(fault, "overflow") == 0) return recurse(0);
    if (strcmp(fault, "kill") == 0) kill(getpid(), SIGSEGV);
    if (strcmp(fault, "bus") == 0) kill(getpid(), SIGBUS);
    if (strcmp(fault, "thread") == 0) fault_on_another_thread(read_null_on_thread);
    if (strcmp(fault, "thread_bus") == 0) fault_on_another_thread(bus_on_thread);
    if (strcmp(fault, "exit") == 0) {
        const char *path = getenv("KYT_WEZ_DUMP_PATH");
        char line[4200];
        int n = gen_snprintf(line, sizeof line, "KYT_WEZ_DUMP_PATH=%s\n", path ? path : "(unset)");
        if (write(1, line, static_cast<size_t>(n)) < 0) return 2;
    }
    if (strcmp(fault, "internal") == 0) {
        gen_report_internal_error(text);
        static const char kGoesOn[] = "the program goes on\n";
        gen_write_stderr_raw(kGoesOn, sizeof kGoesOn - 1);
    }
    return 0;
}
