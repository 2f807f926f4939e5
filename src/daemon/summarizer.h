// The task summarizer: for a TSC range, the share of time every core spent
// running, in interrupts and idle (with the averages over the cores), and the
// share every task spent in each of its statuses, printed as
// "tasksummarizer_" reply lines. It walks each status signal with a
// status-interval iterator and yields to the dispatcher after every 100 leaf
// pages read. One summary at a time; its state (the static `summarizer`)
// owns the current iterator and the status table of the task being summed.
#pragma once

#include <cstdint>

// Starts a summary of [start, end] over the loaded dataset (a running one is reset first).
void summarizer_start(uint64_t start, uint64_t end);
// One slice of the summary; the last one prints "tasksummarizer_end".
void summarizer_step();
// True when no summary is running.
bool summarizer_idle();
// Ends a summary without a reply (the cancel prints it).
void summarizer_reset();
