// Library start-up, exit and program identity.
#pragma once

// The program name (base name of the program path without extension);
// NULL before start-up. Not to be freed.
const char *gen_getprogname();
// Replaces the program name by a copy of name and returns it.
const char *gen_setprogname(const char *name);

// The default exit hook: the first call stops freeing and exits normally;
// a second call (from an exit handler) ends the process at once.
[[noreturn]] void gen_exit(int code);
