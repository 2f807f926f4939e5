// Crash dumps: the calling thread's event log written into a per-process
// crash-dump directory when the process faults or aborts, and, when an
// explicit dump directory is given through the environment, at every exit.
#pragma once

// Once per process, from library start-up: logs a marker event, works out
// the default dump directory and, when KYT_WEZ_DUMP_PATH is set, the
// explicit one (then installs the handlers and the at-exit dump).
// option is reserved; pass 0.
void gen_crashdump_init(int option);

// Dumps the calling thread's event log into the dump directory and tells
// standard error where it went. *dir_out (when dir_out is not NULL) gets the
// directory (module-owned, not to be freed) or NULL when nothing was
// written. what is the notice text (NULL: "encountered an error").
void gen_crashdump_report(char **dir_out, const char *what);

// SIGILL, SIGFPE and SIGSEGV go to gen_crashdump_on_signal.
void gen_crashdump_install_handlers();
// Reports "aborted", then leaves through the exit hook with 1.
void gen_crashdump_on_signal(int signo);
// Reports "caught an unhandled signal"; returns 1 (the process then ends).
int gen_crashdump_on_exception(const void *exception_info);
// At process exit: with an explicit directory, dumps the exiting thread.
void gen_crashdump_at_exit();

// The directories (module-owned; NULL when there is none).
const char *gen_crashdump_explicit_dir();
const char *gen_crashdump_default_dir();
