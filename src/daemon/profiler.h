// The profiler export: for a TSC range of the loaded trace file, a
// JSON-lines text file that a profiler view reads. It holds the target's
// metadata, every status enumeration, address space, software thread and
// called function, and per thread and function the call count, the
// inclusive time (TOTAL_TIME), the function's own time outside its callees
// (TIME) and the part of that own time the thread was running (RUNNING_TIME).
//
// "profile" and the batch profile mode start it with profiler_begin; the
// dispatcher runs one profiler_step per Idle while profiler_idle is false; a
// cancel calls profiler_reset, which prints nothing. The file is written
// under a temporary name beside the target and renamed to it when complete,
// so a failed or cancelled export leaves no partial file under its name.
#pragma once

#include <cstdint>
#include <cstdio>

struct dataset_entry;

// One function as one thread called it. A lookup key with swt_id all ones
// matches the function in any thread.
struct profiler_fn_record {
    uint64_t swt_id;
    uint64_t vas_id;
    uint64_t pc; // the function's start address
    uint16_t code;
    uint32_t function_index;
    uint64_t count;
    uint64_t total_time;
    uint64_t time;
    uint64_t running_time;
};

constexpr uint64_t PROFILER_ANY_THREAD = ~0ull;

uint32_t profiler_fn_hash(const void *key);
int profiler_fn_equal(const void *a, const void *b);

// A function called from its parent's function at one call-stack level;
// siblings in the order of creation. Nodes share the record of their thread
// and function.
struct calltree_node {
    calltree_node *parent;
    calltree_node *prev;
    calltree_node *next;
    calltree_node *child;
    uint8_t descending;
    profiler_fn_record *record;
};

// Frees a sibling list with all its descendants (NULL does nothing).
void calltree_free(calltree_node *node);

// Opens the output for [start, end] of the loaded dataset and writes the
// declarations; takes path (freed through gen_free_hook). False after
// "profiler error" (also for a NULL path).
bool profiler_begin(char *path, uint64_t start, uint64_t end);
// One slice: at most 101 leaf pages read; the last one writes the end of the
// file and prints "profiler_done" (or "profiler error" when the file could
// not be completed).
void profiler_step();
// True when no export is running.
bool profiler_idle();
// Ends or cancels an export: frees everything, removes an unfinished
// output; prints nothing.
void profiler_reset();
// Walks the calls of one thread (its call-stack entry) into the tree at
// *root, writing function declarations to output; true when the thread is
// done, false after each leaf page read.
bool profiler_walk_thread(dataset_entry *fee, calltree_node **root, FILE *output);
