// Spawn helpers: starting a program from an argument vector or a shell-style
// command line with chosen standard streams, waiting for processes, and the
// text builders behind them.
//
// A process "handle" is its process id here; the helpers remember the exit
// status of a child they reaped until ut_close_process forgets it, so that a
// handle can be waited on and asked for its exit code more than once. A
// stream given as -1 is /dev/null for the child, unless all three are -1,
// in which case the child shares ours. An argument vector goes to the child
// as it is (never through a shell); only the shell-command helpers run
// /bin/sh, and then on the caller's text. Of the creation flags only
// UT_DETACHED_PROCESS has a counterpart here: the child leads a process
// group of its own (no signal of our terminal reaches it), and terminating
// it ends that whole group. The console and window settings are kept for
// the interface and otherwise ignored. New strings come from the allocation
// hooks and belong to the caller.
#pragma once

#include <cstdint>

constexpr uint32_t UT_DETACHED_PROCESS = 8;
constexpr uint32_t UT_CREATE_NEW_CONSOLE = 0x10;

// The process-wide "new console" setting (no effect here); the old value.
bool ut_set_new_console(bool on);
bool ut_get_new_console();

// Starts program (argv[0] when NULL; looked up along PATH when it has no
// directory part) with the arguments argv (NULL-terminated) in directory
// (NULL: ours), the three streams, and envp as the whole environment (NULL:
// ours). *process is the new handle, 0 on failure.
bool ut_create_process(const char *program, char *const *argv, const char *directory, int *process, int in,
                       int out, int err, uint32_t flags, char *const *envp);
bool ut_spawn_argv(const char *program, char *const *argv, const char *directory, int *process, int in, int out,
                   int err, uint32_t flags, char *const *envp);
bool ut_spawn_argv_noenv(const char *program, char *const *argv, const char *directory, int *process, int in,
                         int out, int err, uint32_t flags);
bool ut_spawn_argv_nodir(const char *program, char *const *argv, int *process, int in, int out, int err,
                         uint32_t flags);
bool ut_spawn_program(const char *program, int *process, int in, int out, int err, uint32_t flags);

// The one-line form of an argument vector: the first argument in double
// quotes, each further one after a blank, in double quotes (an inner double
// quote as \", a single final backslash doubled) when it holds a blank, a
// double quote or an ampersand.
char *ut_argv_command_line(char *const *argv);
// Shell quoting in double-quote form: an apostrophe run becomes a double
// quoted run, a double quote inside it \"; backslash pairs copied.
char *ut_shell_to_windows_quotes(const char *text);
int32_t ut_count_quotes(const char *text);

// Runs a shell command line through /bin/sh -c. A leading "cd DIR ;" names
// the working directory (DIR unquoted when quoted); false for an empty text,
// a "cd " without ';' or without a command after it, or a first word that
// opens a double quote it never closes.
bool ut_run_shell_command(const char *command, int *process, int in, int out, int err, uint32_t flags);

// Waits at most ms (negative: without limit) for one (or, with waitAll,
// every) of the count processes; the handle that ended (with waitAll the
// first) with *exitCode (-1 when unknown), 0 on timeout, -1 on failure.
int ut_wait_any_process(int32_t *exitCode, bool waitAll, int32_t ms, const int *processes, int32_t count);
// Whether the process ended (without waiting): 1 with *exitCode, 0 while it
// runs, -1 when it is no child of ours. A child killed by a signal has the
// exit code 128 + the signal.
int ut_process_poll(int process, int32_t *exitCode);
// Forgets an ended process's status (the handle is closed).
void ut_close_process(int process);
// Kills the process, and with a detached one every process of its group
// (exit code 0 on Windows, here 128 + 9).
bool ut_terminate_process(int process);
// The process id of a handle: the handle itself, 0 for none.
int ut_get_process_id(int process);

// Runs the command line through the shell with standard output written to
// file from its start, over what it held and without cutting it (created
// when missing; our own standard output without a name) and
// our standard error, waits, and gives its exit status; -1 when the file
// cannot be opened, the command cannot be started or the wait fails.
int32_t ut_run_to_file(const char *command, const char *file);
