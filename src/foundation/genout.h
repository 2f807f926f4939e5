// Messages, fatal exits and assertions.
//
// Every diagnostic leaves through the one replaceable sink gen_message_hook and
// every fatal path through the one replaceable exit function gen_exit_hook.
// The texts are formatted by the library's own engine (genformat.h).
#pragma once

#include <cstdarg>
#include <thread>

// Level in the low part; adding 100 appends the text of errno.
// 0 none, 1 "disaster", 2 "fatal", 3 "error", 4 "warning", 5 "info", 6 plain.
typedef unsigned gen_message_code;

typedef void (*gen_message_fn)(gen_message_code code, const char *format, va_list args);
typedef void (*gen_exit_fn)(int code);

extern gen_message_fn gen_message_hook; // default gen_vmessage
extern gen_exit_fn gen_exit_hook;       // default gen_exit; must not return

// The default sink: optional "prog: ", optional "level: ", the text, the errno
// text for codes above 100, a newline when the text has none.
void gen_vmessage(gen_message_code code, const char *format, va_list args);

void gen_error(const char *format, ...) __attribute__((format(printf, 1, 2)));
void gen_warning(const char *format, ...) __attribute__((format(printf, 1, 2)));
void gen_info(const char *format, ...) __attribute__((format(printf, 1, 2)));
void gen_message(const char *format, ...) __attribute__((format(printf, 1, 2)));
void gen_error_errno(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Calls the sink with a code of its own and then hands the code to the exit hook.
[[noreturn]] void gen_fatal(int exit_code, const char *format, ...) __attribute__((format(printf, 2, 3)));
[[noreturn]] void gen_perror_exit(int exit_code, const char *format, ...) __attribute__((format(printf, 2, 3)));
[[noreturn]] void gen_exit_ok();

// Called with a tag just before an assertion or out-of-memory exit; a
// place for a debugger breakpoint. Does nothing.
int gen_debug_hook(const char *tag, int value);

// "Assertion (expr) [code] failed in 'file' on line N in prog", exit 1.
void gen_assert(int condition, const char *expression, const char *file, int line, int code);
// "prog: assertion: <text>", exit 1.
void gen_assert_msg(bool condition, const char *format, ...) __attribute__((format(printf, 2, 3)));

// Claims the process's end for the calling thread and calls the exit hook;
// should a replaced hook return, aborts.
[[noreturn]] void gen_call_exit_hook(int code);

// The process ends once. Every path that ends it (a fatal message, an
// assertion, memory exhaustion, the crash handler, the exit hook) calls this
// first, before it writes or undoes anything. The first caller owns the end
// and returns, and so does every later call on its thread (an error raised
// inside an exit hook goes on as it would alone). A call on any other thread
// never returns: that thread waits until the owner has ended the process,
// so the exit hooks run once, on one thread. Safe in a signal handler.
void gen_end_claim();
// How many threads wait in gen_end_claim for another's end (for tests).
int gen_end_waiters();
// Whether thread waits in gen_end_claim (or after handing the end on) for
// the process's end: it does no more work, so nothing should wait for it.
bool gen_end_holds(std::thread::id thread);

// An end that began on another thread, finished on the main thread: the
// owner (on a thread other than the main one) hands finish(arg) on, wakes
// the main thread (gen_fault_wake_main) and waits for the end like any
// later caller. The main thread runs finish, which must not return, the
// next time it calls gen_end_take_handed (its event loop's wait does, where
// it is between two pieces of work) or claims the end itself.
[[noreturn]] void gen_end_hand_to_main(void (*finish)(int), int arg);
// On the main thread: runs an end handed to it, if there is one; otherwise
// (and on any other thread) returns. Safe in a signal handler.
void gen_end_take_handed();

// The end of a fault. From the fault to the exit nothing may allocate, free,
// take a lock or run a destructor: the interrupted code may hold the heap's
// lock or any other, and what it was changing may be half changed. The
// crash handler calls gen_fault_end_begin once it owns the process's end;
// from then on freeing does nothing, messages go to descriptor 2 in one
// write formatted on the stack, and gen_exit ends with _exit. Safe in a
// signal handler.
void gen_fault_end_begin();
bool gen_fault_ending();
// Whether the calling thread owns the process's end (gen_end_claim).
bool gen_end_is_mine();

#define GEN_ASSERT(cond) gen_assert((cond) ? 1 : 0, #cond, __FILE__, __LINE__, 0)
