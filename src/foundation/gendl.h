// Dynamic libraries: a dlopen-style layer that keeps the last error for a
// later text. A library loaded through it is offered the process's event log
// (velor.h).
#pragma once

// The library's handle, or NULL; flags are ignored (symbols are bound at once).
void *gen_dlopen(const char *filename, int flags);
void *gen_dlsym(void *module, const char *name);
// gen_dlsym; a missing symbol gives the error "Could not resolve \"name\"".
void *gen_dlsym_checked(void *module, const char *name);
bool gen_dlclose(void *module);
// The text of the kept error (at most 99 characters), which is then reset:
// the system's text for the last failure, "Unknown dynamic library error: %d"
// when it has none, or the system's text for success when nothing failed.
// The buffer belongs to the module and is overwritten by the next call.
const char *gen_dlerror();

// ---- Platform layer (gendl_posix.cpp) ----

// Each returns what the system call does and stores the system's text of a
// failure in error (size bytes; "" when the call succeeded or gave none).
void *gen_dl_os_open(const char *filename, char *error, int size);
void *gen_dl_os_sym(void *module, const char *name, char *error, int size);
bool gen_dl_os_close(void *module, char *error, int size);
// The system's text for success.
const char *gen_dl_os_success_text();
