// Pass timing and memory accounting: a program brackets each phase of its
// work ("pass") with gen_pass_start and gen_pass_end, allocates through
// gen_pass_malloc to have its memory counted, and prints two tables at the
// end: processor time and memory per pass, each with and without the passes
// nested inside. Passes nest as a stack; a nameless pass is not counted at
// all, and its time and memory are taken out of every enclosing pass, once
// at each level also when nameless passes nest. A pass entered again while
// active gets a nameless record (and is ended with NULL), so the time and
// memory of the recursion are not counted at all: neither in the pass itself
// nor in any pass around it, and the entry count does not grow. Used from
// one thread.
#pragma once

#include <cstdint>
#include <cstdio>

constexpr int max_max_passes = 64; // distinct pass names

struct gen_pass {
    gen_pass *outer; // the enclosing pass (the stack)
    bool active;
    int32_t entries;
    const char *name; // NULL for a nameless pass (owned copy otherwise)
    int64_t start_ms;
    int64_t total_ms; // including subpasses
    int64_t own_ms;   // excluding named subpasses
    uint64_t start_memory;
    uint64_t total_memory;
    uint64_t own_memory;
    int64_t excluded_ms; // nameless time taken out during the current entry
    uint64_t excluded_memory;
};

// Returns the previous top of the stack.
gen_pass *gen_pass_start(const char *name);
// Ends the top pass, which must carry name (NULL for a nameless one, and so
// for a pass entered again while it ran).
void gen_pass_end(const char *name);
// gen_calloc(count, size), counting count * size bytes.
void *gen_pass_malloc(uint32_t count, uint32_t size);
void gen_print_pass_times(FILE *stream);
void gen_print_pass_memory(FILE *stream);

// The record of a named pass, NULL when the name was never started.
const gen_pass *gen_pass_find(const char *name);
// The clock in milliseconds of processor time; replaceable for tests.
typedef int64_t (*gen_pass_clock_fn)();
extern gen_pass_clock_fn gen_pass_clock_hook;
int64_t gen_pass_clock();
// Forgets every pass and the memory counter (the stack must be empty).
void gen_pass_reset();
