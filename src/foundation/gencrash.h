// Crash reports: when the process faults, or when a part of it reports an
// internal error, a small XML document (root "troubleinfo") with the fault,
// the crash-dump directory, a stack trace, an optional command log and the
// program's identity. It goes to a temporary file when the report tool
// "pelrun" lies beside the program, else to standard error; then the tool may
// be run on it, the formatting tool "pelkon" may print it, or the user is told
// where it is. The tools are run from argument vectors, never through a shell.
//
// Faults arrive through signal handlers that run on an alternate stack; a
// fault inside the handler ends the process at once with exit code 1.
#pragma once

#include <cstddef>
#include <cstdint>

// Exception codes, numbered as Windows numbers them.
enum : uint32_t {
    GEN_EXCEPTION_ACCESS_VIOLATION = 0xC0000005u,
    GEN_EXCEPTION_ARRAY_BOUNDS_EXCEEDED = 0xC000008Cu,
    GEN_EXCEPTION_BREAKPOINT = 0x80000003u,
    GEN_EXCEPTION_DATATYPE_MISALIGNMENT = 0x80000002u,
    GEN_EXCEPTION_FLT_DENORMAL_OPERAND = 0xC000008Du,
    GEN_EXCEPTION_FLT_DIVIDE_BY_ZERO = 0xC000008Eu,
    GEN_EXCEPTION_FLT_INEXACT_RESULT = 0xC000008Fu,
    GEN_EXCEPTION_FLT_INVALID_OPERATION = 0xC0000090u,
    GEN_EXCEPTION_FLT_OVERFLOW = 0xC0000091u,
    GEN_EXCEPTION_FLT_STACK_CHECK = 0xC0000092u,
    GEN_EXCEPTION_FLT_UNDERFLOW = 0xC0000093u,
    GEN_EXCEPTION_GUARD_PAGE = 0x80000001u,
    GEN_EXCEPTION_ILLEGAL_INSTRUCTION = 0xC000001Du,
    GEN_EXCEPTION_IN_PAGE_ERROR = 0xC0000006u,
    GEN_EXCEPTION_INT_DIVIDE_BY_ZERO = 0xC0000094u,
    GEN_EXCEPTION_INT_OVERFLOW = 0xC0000095u,
    GEN_EXCEPTION_INVALID_DISPOSITION = 0xC0000026u,
    GEN_EXCEPTION_INVALID_HANDLE = 0xC0000008u,
    GEN_EXCEPTION_NONCONTINUABLE_EXCEPTION = 0xC0000025u,
    GEN_EXCEPTION_PRIV_INSTRUCTION = 0xC0000096u,
    GEN_EXCEPTION_SINGLE_STEP = 0x80000004u,
    GEN_EXCEPTION_STACK_OVERFLOW = 0xC00000FDu,
    // The code of the report an internal error raises (no name of its own).
    GEN_EXCEPTION_INTERNAL_ERROR = 0xE0000001u,
};

// Results of gen_crash_filter.
constexpr int32_t GEN_EXCEPTION_EXECUTE_HANDLER = 1;     // the process ends
constexpr int32_t GEN_EXCEPTION_CONTINUE_EXECUTION = -1; // execution goes on

constexpr int GEN_CRASH_MAX_FRAMES = 50;
constexpr int32_t GEN_BUGREPORT_NO_FEATURE = -100;
constexpr int32_t GEN_BUGREPORT_CMDLOG_CAPACITY = 300;

// What is known about a fault.
struct gen_exception_info {
    uint32_t code;        // exception code
    int signo;            // the signal that brought it, 0 for an internal-error report
    uint64_t address;     // the faulting instruction (the caller, for an internal error)
    bool write;           // access violation: the access was a write
    uint64_t accessed;    // access violation: the accessed address
    void *frames[GEN_CRASH_MAX_FRAMES]; // program counters from the fault outwards
    int frame_count;      // 0 when no stack trace could be taken
};

typedef void (*gen_crash_callback_fn)(int32_t signo);
// Fills at most capacity command texts (borrowed: they are not freed) and
// sets *count to their number.
typedef void (*gen_cmdlog_fn)(int32_t *count, char **array, int32_t capacity);

void gen_bugreport_set_feature(int32_t feature); // GEN_BUGREPORT_NO_FEATURE: none
void gen_bugreport_set_auto(uint8_t on);          // run the report tool after a report (default 1)
void gen_bugreport_set_format(uint8_t on);        // let the formatting tool print the report (default 0)
void gen_bugreport_set_crash_callback(gen_crash_callback_fn fn);
void gen_bugreport_set_cmdlog(gen_cmdlog_fn fn);

// Once: finds the tools, picks the report file's name and builds the tool
// commands; primes the stack-trace machinery so that a fault handler needs
// no loading.
void gen_bugreport_setup();
uint8_t gen_bugreport_available(); // 3 when the report tool was found, else 2
bool gen_bugreport_tool_present();
// "pelrun" / "pelkon" in the program's directory when it is a program file;
// new strings (gen_free_hook), or NULL.
char *gen_bugreport_find_report_tool();
char *gen_bugreport_find_format_tool();
// The report file's name, NULL without the report tool (module-owned).
const char *gen_bugreport_file();

// Setup; a fault signal (SIGSEGV, SIGILL, SIGFPE, SIGBUS) goes to the crash
// filter from now on, any other signal gets its default action. The first
// call also routes the fault signals that have no handler yet to the filter.
void gen_catch_signal(int signo);
void gen_catch_fatal_signals(uint8_t with_fpe); // SIGILL, SIGFPE when asked, SIGSEGV, SIGBUS
// Sets the feature; automatic report unless mode is 2 or 3; format with
// mode 3; mode 0 without the report tool installs nothing, otherwise the
// fatal signals are caught.
void gen_bugreport_configure(int32_t feature, int32_t mode);

// Writes a full report with an error element holding text, then returns.
void gen_report_internal_error(const char *text);
// Writes the report for a fault. For a fault it ends the process through
// the exit hook with 1 after the crash callback; for an internal-error
// report in progress it returns GEN_EXCEPTION_CONTINUE_EXECUTION.
int32_t gen_crash_filter(const gen_exception_info *info);
// After a report: runs the report or formatting tool, or tells the user.
void gen_bugreport_finish();

const char *gen_exception_name(uint32_t code); // NULL for an unknown code
int32_t gen_exception_signo(uint32_t code);    // 0 when no signal stands for it
const char *gen_signal_name(int signo);        // NULL for an unknown signal
// No symbols here: an empty name and 0.
int gen_addr_symbol(uint64_t address, int size, char *name);
// The length of text without trailing white space (0 for NULL).
int32_t gen_trimmed_length(const char *text);

// ---- Platform layer (gencrash_posix.cpp) ----

// Called with the decoded fault on an alternate stack. A handler that
// returns lets the signal's default action end the process.
typedef void (*gen_fault_fn)(const gen_exception_info *info);
// Routes a fault signal to fn (NULL: the default action).
void gen_fault_set_handler(int signo, gen_fault_fn fn);
gen_fault_fn gen_fault_get_handler(int signo);
// Whether the calling thread is the process's first (main) thread.
bool gen_fault_on_main_thread();
// Called on the main thread by its event loop's wait, each time it waits:
// the signal that the wait lets through (0 for none), whose handler takes an
// end handed to the main thread (gen_end_take_handed). The signal is held
// back on the main thread everywhere else, so the end is taken only where it
// waits for events, between two pieces of work. Until the main thread first
// waits so, a fault on another thread ends the process there.
int gen_fault_wait_signal();
// Whether the main thread takes a fault's end from another thread.
bool gen_fault_main_takes_ends();
// Wakes the main thread with that signal.
void gen_fault_wake_main();
// Ends the process by the signal's default action (exit code 1 should that fail).
[[noreturn]] void gen_fault_terminate(int signo);
// Loads what taking a stack trace needs, so that a fault handler loads nothing.
void gen_crash_os_prime();
// The stack trace of the calling thread from the frame whose program counter
// is start_pc outwards (all frames when none matches), at most max frames.
int gen_crash_os_backtrace(void **frames, int max, const void *start_pc);
// Opens the report file for writing: created 0600 when missing, never
// through a symbolic link, refused unless it is a plain file of this user
// with one link; truncated. The descriptor or -1.
int gen_crash_os_open_report(const char *path);
bool gen_crash_os_write(int fd, const char *data, size_t length);
void gen_crash_os_close(int fd);
// Makes dir a directory only this user can enter (0700) unless it exists;
// 0 when it is then a directory (not a link) owned by this user, else -1.
int gen_crash_os_private_dir(const char *dir);
