// System services: running a program and waiting for it, sleeping, process
// ids and liveness, a CPU-time limit, socket waiting, the environment, disk,
// memory and processor facts, operating-system tests, a file identity made of
// hashes of the full path, argument files ("@@file" stands for the arguments
// written in file) and a small pseudo-random generator.
//
// Programs are started from an argument vector, never through a shell.
#pragma once

#include <csignal>
#include <cstdint>

// Splits cmdline into words (blanks separate outside double quotes; the
// quotes are removed, \" is a literal quote), starts the first word as a
// program (searched in PATH when it has no '/') with the rest as arguments,
// and waits for it. With 'q' in options the child's standard streams are
// /dev/null. The exit status (128 + the signal number when a signal ended
// it), or -1 with errno when the program cannot be started.
int gen_system_ex(const char *cmdline, const char *options);
int gen_system(const char *cmdline);
// The same from a NULL-terminated argument vector.
int gen_system_argv(char *const *argv, const char *options);
// Replaces the running program by path with argv. The vector reaches the
// program as it is (no quoting is needed without a command line); returns
// -1 only when that fails, with this process's signal mask and actions as
// they were.
int gen_execv_quoted(const char *path, char **argv);
// Every program started here (gen_system*, gen_execv_quoted and the event
// loop's processes) starts with no signal blocked and with the signals that
// a write raises at their default action: a broken pipe (SIGPIPE) and a
// write past the file-size limit (SIGXFSZ), which this process ignores
// (gen_init) so that such writes fail with EPIPE and EFBIG instead. Fills
// set with those signals, and nothing else.
void gen_write_signals(sigset_t *set);

int gen_sleep(int seconds);
int gen_msleep(int ms);
int gen_yield();
bool gen_set_low_priority(int n);

// Waits at most timeout_ms for one of the n descriptors (-1 entries are
// ignored, at most 64 are used) to become readable. timeout_ms when the wait
// timed out (or after sleeping it when there is none), else the milliseconds
// that passed, at least 1.
int gen_wait_sockets(int timeout_ms, int n, const int *sockets);

int gen_getpid();
bool gen_pid_alive(int pid);
// Limits the process's CPU time (it ends when it is used up); fatal on failure.
void gen_set_cpu_time_limit(int seconds);
int gen_truncate(const char *path, int64_t size);
int gen_ftruncate(int fd, int64_t size);

// The value when set and not empty, else fallback.
const char *gen_getenv(const char *name, const char *fallback);
const char *gen_getenv_nonempty(const char *name); // NULL for a NULL or empty name
// Sets name to value; a NULL or empty value removes the variable. False for
// a NULL or empty name or when the environment refuses it.
bool gen_setenv(const char *name, const char *value);
// The running environment: NULL-terminated "NAME=VALUE" texts the system
// owns, valid until the environment next changes.
char **gen_environ();

uint64_t gen_disk_free(const char *path); // bytes available on the volume of path's directory
uint64_t gen_total_memory();
int gen_cpu_count();

// The Windows version tests are all false here.
bool gen_os_is_win98();
bool gen_os_is_xp_or_later();
bool gen_os_is_vista_or_later();
bool gen_os_is_win8_or_later();
// True when path lies on a ClearCase MVFS volume.
bool gen_is_mvfs(const char *path);

struct gen_file_id {
    uint32_t h47, h53, h97;
};
// The identity of path's full path in one process-wide record that each call
// overwrites; NULL when the full path cannot be had.
const gen_file_id *gen_file_identity(const char *path);
const gen_file_id *gen_get_file_identity(const char *path);
gen_file_id *gen_file_identity_copy(const gen_file_id *id); // new; NULL for NULL
bool gen_file_identity_eq(const gen_file_id *a, const gen_file_id *b);

// Argument files. The expanded vectors are new arrays (NULL-terminated);
// their strings are the caller's or new copies that live with the vector.
char **gen_expand_atatfiles(char **argv, int argc, int *new_argc);
// Expands argv[*index], naming file; NULL (vector unchanged) when the file
// cannot be read.
char **gen_expand_atatfile(const char *file, char **argv, int *index, int *argc);
// When the arguments take limit bytes or more, writes them to a temporary
// file and makes args the single argument "@@" + file name, which is returned;
// NULL when the list was short enough and was left as it was.
char *gen_write_atatfile(char **args, int limit);

void gen_srand(uint32_t seed);
void gen_srand_time();
int gen_rand();
int gen_identity_int(int v);
