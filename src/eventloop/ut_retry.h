// Retry handlers and the library's clocks.
//
// A RetryHandler decides whether a failed operation may be tried again, from
// a time budget counted from its start and from the RetryConditions installed
// on it; a process-wide limit in seconds can cap every handler at once. The
// derived class supplies the wait between tries (waitBeforeRetry).
// Conditions belong to the caller unless installed as owned, in which case
// the handler deletes them.
//
// ut_tick_count is the millisecond clock of the timers and retries: a 32-bit
// count that wraps, so deadlines are compared through signed differences.
#pragma once

#include <cstdint>

class UTList;

// Milliseconds of a monotonic clock, as a wrapping 32-bit count.
uint32_t ut_tick_count();
// The same count read from a clock that is cheaper to read and moves in
// steps of the system's timer tick (up to some milliseconds): for waits that
// may run a step long. A hand source replaces it as well.
uint32_t ut_coarse_tick_count();
// Replaces the clock behind ut_tick_count (tests step time by hand); NULL
// restores the system clock. Returns the previous source (NULL: the system's).
typedef uint32_t (*ut_tick_source)();
ut_tick_source ut_set_tick_source(ut_tick_source source);
// The wall clock in milliseconds and in microseconds since 1601-01-01 UTC.
int64_t ut_time_ms();
int64_t ut_time_us();

class RetryCondition {
public:
    virtual ~RetryCondition();
    virtual bool canRetry() = 0;
};

class RetryHandler {
public:
    // The interval unit of RetryHandler(n), in milliseconds.
    static constexpr int32_t kRetryUnitMs = 15000;

    // Retries without a time limit.
    RetryHandler();
    // n = -1: one unit; n above 1000000: n - 1000000 ms; 1 to 1000000: n
    // units; any other n: no time at all (no retry once started).
    explicit RetryHandler(int32_t n);
    virtual ~RetryHandler();
    RetryHandler(const RetryHandler &) = delete;
    RetryHandler &operator=(const RetryHandler &) = delete;

    virtual void start();
    virtual bool shouldRetry();
    virtual void beforeRetry();
    virtual void restart();
    virtual void waitBeforeRetry() = 0;
    virtual bool isCancelled();

    void setInterval(int32_t ms) { _interval = ms; }
    int32_t interval() const { return _interval; }

    bool installCondition(RetryCondition *condition);
    bool installOwnedCondition(RetryCondition *condition);
    bool uninstallCondition(RetryCondition *condition);

    // A limit in seconds for every handler, counted from now; -1 removes it.
    static void setGlobalRetryLimit(int32_t seconds);
    static bool globalRetryLimitExceeded();

private:
    int32_t _interval; // ms; -1 = retry without time limit
    uint32_t _start;
    UTList *_installed;
    UTList *_owned;
};
