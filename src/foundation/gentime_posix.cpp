// Clock reads on POSIX: CLOCK_MONOTONIC as a nanosecond counter, and
// CLOCK_REALTIME moved to 100-ns units counted from 1601.
#include "foundation/gentime_clock.h"

#include <time.h>

namespace {
constexpr uint64_t kNanosecondsPerSecond = 1000000000u;
constexpr uint64_t kSeconds1601To1970 = 11644473600u;
} // namespace

uint64_t gen_time_counter() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Widening to 64 bits comes before the scaling, so 2 s and 5 ns give 2000000005.
    return static_cast<uint64_t>(ts.tv_sec) * kNanosecondsPerSecond + static_cast<uint64_t>(ts.tv_nsec);
}

uint64_t gen_time_coarse_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    // The division drops the rest below a millisecond: 3 s and 250999999 ns give 3250.
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

uint64_t gen_time_counter_frequency() {
    return kNanosecondsPerSecond;
}

uint64_t gen_time_filetime() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    // The epoch offset is added while the value is still in seconds, then scaled; 1970-01-01 gives
    // 116444736000000000.
    return (static_cast<uint64_t>(ts.tv_sec) + kSeconds1601To1970) * 10000000u +
           static_cast<uint64_t>(ts.tv_nsec) / 100u;
}
