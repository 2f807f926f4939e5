// The two clock reads behind gen_time_now and gen_time_wallclock, kept apart
// so that the arithmetic of gentime.cpp stays free of system headers.
#pragma once

#include <cstdint>

// A monotonic counter and its ticks per second (constant for the process).
uint64_t gen_time_counter();
uint64_t gen_time_counter_frequency();
// Milliseconds of a monotonic clock that is cheap to read and advances in
// steps of the system's timer tick (a few milliseconds).
uint64_t gen_time_coarse_ms();
// The wall clock as 100-ns units since 1601-01-01 UTC.
uint64_t gen_time_filetime();
