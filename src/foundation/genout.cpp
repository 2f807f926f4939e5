#include "foundation/genout.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "foundation/genalloc.h"
#include "foundation/gencrash.h"
#include "foundation/genformat.h"
#include "foundation/geninit.h"
#include "foundation/genstr.h"

gen_message_fn gen_message_hook = gen_vmessage;
gen_exit_fn gen_exit_hook = gen_exit;

namespace {

// Level words by level; levels 0 and 6 have none.
constexpr const char *kPrefixes[7] = {nullptr, "disaster", "fatal", "error", "warning", "info", nullptr};

void call_hook(gen_message_code code, const char *format, va_list args) { gen_message_hook(code, format, args); }

// Who ends the process: the thread that claimed it first, the threads that
// wait for it, and an end handed on to the main thread.
constexpr int kHeldSlots = 64;
struct EndState {
    std::atomic<std::thread::id> owner{};
    std::atomic<int> waiters{0};
    std::atomic<std::thread::id> held[kHeldSlots]{};
    std::atomic<void (*)(int)> handed{nullptr};
    std::atomic<int> handed_arg{0};
};
EndState end_state;

volatile sig_atomic_t fault_ending = 0;

// gen_vmessage after a fault: the same bytes, formatted on the stack and
// written to descriptor 2 at once, without the runtime's streams (their
// locks may be held by the code the fault interrupted).
void fault_message(gen_message_code code, const char *format, va_list args) {
    bool with_errno = false;
    if (code > 100) {
        with_errno = true;
        code -= 100;
    }
    const char *prefix = code < 7 ? kPrefixes[code] : nullptr;
    char line[4096];
    size_t n = 0;
    auto add = [&](int k) {
        if (k > 0) n += static_cast<size_t>(k) < sizeof line - n ? static_cast<size_t>(k) : sizeof line - 1 - n;
    };
    const char *prog = gen_getprogname();
    if (prog && *prog && code != 6) add(gen_snprintf(line + n, static_cast<int>(sizeof line - n), "%s: ", prog));
    if (prefix) add(gen_snprintf(line + n, static_cast<int>(sizeof line - n), "%s: ", prefix));
    add(gen_vsnprintf(line + n, static_cast<int>(sizeof line - n), format, args));
    if (with_errno && errno != 0) {
        const char *text = strerrordesc_np(errno);
        add(gen_snprintf(line + n, static_cast<int>(sizeof line - n), ": %s\n", text ? text : "Unknown error"));
        errno = 0;
    } else if (format) {
        size_t k = strlen(format);
        if ((k == 0 || format[k - 1] != '\n') && n < sizeof line - 1) line[n++] = '\n';
    }
    gen_write_stderr_raw(line, n);
}

// The calling thread waits for the end from now on.
void record_held() {
    int slot = end_state.waiters.fetch_add(1);
    if (slot < kHeldSlots) end_state.held[slot].store(std::this_thread::get_id());
}

// Parked: the owner's exit takes this thread with it.
[[noreturn]] void park() {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

} // namespace

void gen_end_take_handed() {
    if (!gen_fault_on_main_thread()) return;
    void (*finish)(int) = end_state.handed.exchange(nullptr);
    if (finish == nullptr) return;
    end_state.owner.store(std::this_thread::get_id());
    finish(end_state.handed_arg.load());
    abort();
}

void gen_end_claim() {
    const std::thread::id self = std::this_thread::get_id();
    std::thread::id owner{};
    if (end_state.owner.compare_exchange_strong(owner, self) || owner == self) return;
    if (gen_fault_on_main_thread()) {
        // The owner may hand its end on to this thread: look for it until
        // the owner's exit takes this thread with it.
        end_state.waiters.fetch_add(1);
        for (;;) {
            gen_end_take_handed();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    record_held();
    park();
}

void gen_end_hand_to_main(void (*finish)(int), int arg) {
    // Recorded as waiting before the main thread can begin the end, so that
    // the end does not wait for this thread's work.
    record_held();
    end_state.handed_arg.store(arg);
    end_state.handed.store(finish);
    gen_fault_wake_main();
    park();
}

int gen_end_waiters() {
    return end_state.waiters.load();
}

bool gen_end_holds(std::thread::id thread) {
    if (thread == std::thread::id{}) return false;
    int n = end_state.waiters.load();
    for (int i = 0; i < n && i < kHeldSlots; ++i)
        if (end_state.held[i].load() == thread) return true;
    return false;
}

void gen_call_exit_hook(int code) {
    gen_end_claim();
    gen_exit_hook(code);
    // A replaced hook must not return; if it does, stop here rather than
    // run on past a fatal error.
    abort();
}

void gen_fault_end_begin() {
    if (fault_ending) return;
    fault_ending = 1;
    gen_free_hook = gen_free_nothing;
    std::atomic_signal_fence(std::memory_order_seq_cst);
}

bool gen_fault_ending() {
    return fault_ending != 0;
}

bool gen_end_is_mine() {
    return end_state.owner.load() == std::this_thread::get_id();
}

void gen_vmessage(gen_message_code code, const char *format, va_list args) {
    if (fault_ending) {
        fault_message(code, format, args);
        return;
    }
    bool with_errno = false;
    if (code > 100) {
        with_errno = true;
        code -= 100;
    }
    const char *prefix = code < 7 ? kPrefixes[code] : nullptr;
    fflush(stdout);
    const char *prog = gen_getprogname();
    if (prog && *prog && code != 6) gen_fprintf(stderr, "%s: ", prog);
    if (prefix) gen_fprintf(stderr, "%s: ", prefix);
    gen_vfprintf(stderr, format, args);
    if (with_errno && errno != 0) {
        gen_fprintf(stderr, ": %s\n", strerror(errno));
        errno = 0;
        fflush(stderr);
        return;
    }
    if (format) {
        size_t n = strlen(format);
        if (n == 0 || format[n - 1] != '\n') fputc('\n', stderr);
    }
    fflush(stderr);
}

#define GEN_LEVEL_ENTRY(name, code)                                                                          \
    void name(const char *format, ...) {                                                                     \
        va_list args;                                                                                        \
        va_start(args, format);                                                                              \
        call_hook(code, format, args);                                                                       \
        va_end(args);                                                                                        \
    }

GEN_LEVEL_ENTRY(gen_error, 3)
GEN_LEVEL_ENTRY(gen_warning, 4)
GEN_LEVEL_ENTRY(gen_info, 5)
GEN_LEVEL_ENTRY(gen_message, 6)
GEN_LEVEL_ENTRY(gen_error_errno, 102)

void gen_fatal(int exit_code, const char *format, ...) {
    gen_end_claim();
    va_list args;
    va_start(args, format);
    call_hook(exit_code == 0 ? 0 : 2, format, args);
    va_end(args);
    gen_call_exit_hook(exit_code);
}

void gen_perror_exit(int exit_code, const char *format, ...) {
    gen_end_claim();
    gen_debug_hook("PERROR_EXIT", 0);
    va_list args;
    va_start(args, format);
    call_hook(102, format, args);
    va_end(args);
    gen_call_exit_hook(exit_code);
}

void gen_exit_ok() { gen_call_exit_hook(0); }

int gen_debug_hook(const char *, int) { return 0; }

void gen_assert(int condition, const char *expression, const char *file, int line, int code) {
    if (condition) return;
    gen_end_claim();
    gen_debug_hook("ASSERT", 0);
    fflush(stdout);
    gen_fprintf(stderr, "Assertion ");
    if (expression && strcmp(expression, "x") != 0) gen_fprintf(stderr, "(%s) ", expression);
    if (code != 0) gen_fprintf(stderr, "[%d] ", code);
    gen_fprintf(stderr, "failed in '%s' on line %d", file, line);
    const char *prog = gen_getprogname();
    if (prog && *prog) gen_fprintf(stderr, " in %s", prog);
    fputc('\n', stderr);
    gen_call_exit_hook(1);
}

void gen_assert_msg(bool condition, const char *format, ...) {
    if (condition) return;
    gen_end_claim();
    gen_debug_hook("GEN_ASSERT", 0);
    char *full = gen_strcat2("assertion: ", format);
    va_list args;
    va_start(args, format);
    call_hook(0, full, args);
    va_end(args);
    gen_free_hook(full);
    gen_call_exit_hook(1);
}
