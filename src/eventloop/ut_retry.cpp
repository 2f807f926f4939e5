/*
 * Decides whether a failed operation may be tried again, and supplies the clocks for that. A
 * handler stores the tick at start or restart, and shouldRetry later compares the elapsed time
 * with its interval, so one of the two must run first when an interval is set. The process-wide
 * limit is measured on the same replaceable tick count, from the moment it was set. Conditions to
 * be asked sit in one list and those to be deleted with the handler in a second.
 */
#include "eventloop/ut_retry.h"

#include "eventloop/ut_list.h"
#include "foundation/genout.h"
#include "foundation/gentime_clock.h"

namespace {

// At 10,000,000 counts a second the divisor is 10,000, so a counter of 25,000,000 gives 2500 ms.
// The cast keeps the low 32 bits, which is where the count wraps.
uint32_t system_ticks() {
    return static_cast<uint32_t>(gen_time_counter() / (gen_time_counter_frequency() / 1000u));
}

// The clocks' and the global limit's state.
struct RetryState {
    ut_tick_source tick_source = nullptr;
    int32_t global_limit_s = -1;
    uint32_t global_limit_set_at = 0;
};
RetryState retry_state;

// Correct across the wrap: from 0xFFFFFFF0 to 0x10 gives 32. Spans must stay below 2^31 ms (about
// 24 days), beyond which the result turns negative.
int32_t ticks_since(uint32_t then) {
    return static_cast<int32_t>(ut_tick_count() - then);
}

} // namespace

uint32_t ut_tick_count() {
    return retry_state.tick_source != nullptr ? retry_state.tick_source() : system_ticks();
}

uint32_t ut_coarse_tick_count() {
    return retry_state.tick_source != nullptr ? retry_state.tick_source()
                                              : static_cast<uint32_t>(gen_time_coarse_ms());
}

ut_tick_source ut_set_tick_source(ut_tick_source source) {
    ut_tick_source old = retry_state.tick_source;
    retry_state.tick_source = source;
    return old;
}

int64_t ut_time_ms() {
    return static_cast<int64_t>(gen_time_filetime() / 10000u);
}

int64_t ut_time_us() {
    return static_cast<int64_t>(gen_time_filetime() / 10u);
}

RetryCondition::~RetryCondition() {}

RetryHandler::RetryHandler() : _interval(-1), _start(0xFFFFFFFFu), _installed(new UTList), _owned(new UTList) {}

// Here -1 means one unit, while an _interval of -1 means no time limit. So 4 gives 60000 ms,
// 1000250 gives 250 ms and 0 gives 0.
RetryHandler::RetryHandler(int32_t n) : RetryHandler() {
    if (n == -1)
        _interval = kRetryUnitMs;
    else if (n > 1000000)
        _interval = n - 1000000;
    else if (n >= 1)
        _interval = static_cast<int32_t>(static_cast<uint32_t>(n) * static_cast<uint32_t>(kRetryUnitMs));
    else
        _interval = 0;
}

RetryHandler::~RetryHandler() {
    for (UTListNode *node = _owned->head(); node != nullptr; node = node->next) {
        RetryCondition *condition = reinterpret_cast<RetryCondition *>(node->item);
        // Must come before the delete, so that _installed keeps no pointer to a freed condition.
        // It leaves _owned alone, so the walk stays valid.
        uninstallCondition(condition);
        delete condition;
    }
    _owned->clear();
    delete _owned;
    // What is left was installed by callers who still own it: the entries are dropped, the
    // conditions are not deleted.
    if (_installed->count() > 0)
        gen_warning("Deleting RetryHandler, but it still has %d RetryConditions installed on it.\n",
                    _installed->count());
    _installed->clear();
    delete _installed;
}

void RetryHandler::start() {
    if (_interval != -1)
        _start = ut_tick_count();
}

void RetryHandler::restart() {
    if (_interval != -1)
        _start = ut_tick_count();
}

bool RetryHandler::shouldRetry() {
    for (UTListNode *node = _installed->head(); node != nullptr; node = node->next)
        if (!reinterpret_cast<RetryCondition *>(node->item)->canRetry())
            return false;
    // Without an interval the conditions alone decide; the global limit is not looked at.
    if (_interval == -1)
        return true;
    if (retry_state.global_limit_s != -1 && globalRetryLimitExceeded())
        return false;
    // With 15000 a retry is allowed at 14999 ms and refused at 15000; an interval of 0 refuses at
    // once.
    return ticks_since(_start) < _interval;
}

void RetryHandler::beforeRetry() {}

bool RetryHandler::isCancelled() {
    return false;
}

bool RetryHandler::installCondition(RetryCondition *condition) {
    uintptr_t item = reinterpret_cast<uintptr_t>(condition);
    if (_installed->find(item) != nullptr) {
        gen_warning("Attempting to install a RetryCondition that is already installed.\n");
        return false;
    }
    _installed->prepend(new UTListNode{nullptr, nullptr, item});
    return true;
}

bool RetryHandler::installOwnedCondition(RetryCondition *condition) {
    if (!installCondition(condition))
        return false;
    uintptr_t item = reinterpret_cast<uintptr_t>(condition);
    // A condition uninstalled earlier is still listed here; a second entry would make the
    // destructor delete it twice.
    if (_owned->find(item) != nullptr) {
        gen_warning("Attempting to install a RetryCondition that is already installed into the owned list.\n");
        return false;
    }
    _owned->append(new UTListNode{nullptr, nullptr, item});
    return true;
}

// An owned condition is no longer asked after this, but the handler still deletes it at its end.
bool RetryHandler::uninstallCondition(RetryCondition *condition) {
    uintptr_t item = reinterpret_cast<uintptr_t>(condition);
    int removed = 0;
    UTListNode *node = _installed->head();
    while (node != nullptr) {
        if (node->item != item) {
            node = node->next;
            continue;
        }
        node = _installed->erase(node);
        if (++removed > 1)
            gen_warning("The same RetryCondition is installed multiple times in a RetryHandler.\n");
    }
    return removed > 0;
}

void RetryHandler::setGlobalRetryLimit(int32_t seconds) {
    retry_state.global_limit_s = seconds;
    retry_state.global_limit_set_at = ut_tick_count();
}

bool RetryHandler::globalRetryLimitExceeded() {
    if (retry_state.global_limit_s == -1)
        return false;
    // Widened to 64 bits because the limit in milliseconds can exceed 32 bits, as 3,000,000 s
    // does.
    return static_cast<int64_t>(ticks_since(retry_state.global_limit_set_at)) >
           static_cast<int64_t>(retry_state.global_limit_s) * 1000;
}
