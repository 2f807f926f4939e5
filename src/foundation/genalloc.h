// Allocation hooks, memory exhaustion, the scratch-buffer ring and string lists.
//
// All heap memory of the program's own code goes through the three hooks.
// New memory is zero-filled (a reallocation's grown tail is not); the default
// hooks never return NULL for a real request: exhaustion ends the process
// with exit code 3. Freeing NULL does nothing. Returned memory belongs to the
// caller and goes back through gen_free_hook, except scratch buffers.
#pragma once

#include <cstddef>
#include <cstdint>

typedef void *(*gen_calloc_fn)(uint32_t count, uint32_t size);
typedef void *(*gen_realloc_fn)(void *pointer, int32_t size);
typedef void (*gen_free_fn)(void *pointer);

extern gen_calloc_fn gen_calloc_hook;   // default gen_calloc
extern gen_realloc_fn gen_realloc_hook; // default gen_realloc
extern gen_free_fn gen_free_hook;       // default gen_free

void *gen_calloc(uint32_t count, uint32_t size);
void *gen_realloc(void *pointer, int32_t size);
void gen_free(void *pointer);

// Like gen_realloc_hook(p, count * size); a product that does not fit the
// hook's size ends with the memory-exhaustion exit.
void *gen_realloc_array(void *pointer, size_t count, size_t size);

// Allocation of a byte count that may exceed the hook's 32 bits (operator
// new): a count too large ends with the memory-exhaustion exit.
void *gen_alloc_size(size_t size);

// A free hook that frees nothing, installed while the process exits.
void gen_free_nothing(void *pointer);
// Under the leak checker, marks a block that an exit step leaves allocated
// on purpose (after it installed gen_free_nothing) as no leak; elsewhere
// does nothing.
void gen_left_at_exit(const void *pointer);
void gen_free_and_null(void **pp);
void *gen_memdup(const void *p, size_t n);

// The fixed memory-exhaustion report ("fatal: Out of memory (0x%08X bytes
// requested)") written without heap or formatter, then exit 3.
[[noreturn]] void gen_out_of_memory(uint32_t size);
// One raw write on descriptor 2, repeated while it fails with EINTR.
void gen_write_stderr_raw(const char *text, size_t length);

// Scratch buffers of a process-wide ring that grows to the largest slot count
// asked for; a buffer stays valid for slots - 1 further calls.
void *gen_tmpbuf(int slots, size_t size);
void *gen_tmpbuf_zeroed(int slots, size_t size);
char *gen_tmpstrdup(int slots, const char *s);

// A string list kept by the caller as {char **array, int32 count}.
void gen_strlist_init(char ***array, int32_t *count);
void gen_strlist_free(char ***array, int32_t *count);
void gen_strlist_append(char ***array, int32_t *count, const char *s);
void gen_strlist_append_n(char ***array, int32_t *count, const char *s, int n);
void gen_strlist_copy(char ***array, int32_t *count, const char **source, int32_t n, bool terminate);
