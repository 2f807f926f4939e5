/*
 * Checks when a retry handler allows another attempt, and the clock functions below it. The
 * fixture puts in a hand-set clock and a message hook, so a test moves time by changing fake_now
 * and finds warnings in messages. A handler stops retrying when its own interval is over, when an
 * installed condition refuses, or, if it has an interval, when the global limit has passed. The
 * clock source, the hook and the global limit outlive a single test, so each fixture run puts them
 * back.
 */
#include "eventloop/ut_retry.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "common/fake_clock.h"
#include "foundation/genformat.h"
#include "foundation/genout.h"

namespace {

using testutil::fake_now;
using testutil::fake_ticks;

// Filled by capture. Tests clear it after a warning they expect, so that the next check sees new
// messages only.
std::vector<std::string> messages;
void capture(gen_message_code /*code*/, const char *format, va_list args) {
    char buf[512];
    // The text is formatted here because the argument list is valid only during the call.
    gen_vsnprintf(buf, sizeof buf, format, args);
    messages.push_back(buf);
}

class RetryTest : public ::testing::Test {
protected:
    void SetUp() override {
        fake_now = 1000;
        old_source = ut_set_tick_source(fake_ticks);
        old_hook = gen_message_hook;
        gen_message_hook = capture;
        messages.clear();
        // The limit is shared by all handlers, and -1 switches it off.
        RetryHandler::setGlobalRetryLimit(-1);
    }
    void TearDown() override {
        RetryHandler::setGlobalRetryLimit(-1);
        gen_message_hook = old_hook;
        ut_set_tick_source(old_source);
    }
    ut_tick_source old_source = nullptr;
    gen_message_fn old_hook = nullptr;
};

// Waiting does nothing here, so time passes only when a test changes fake_now.
class Handler : public RetryHandler {
public:
    Handler() = default;
    explicit Handler(int32_t n) : RetryHandler(n) {}
    void waitBeforeRetry() override {}
};

// Gives a fixed answer and, if asked to, counts its destructions in an int that has to outlive it.
class Condition : public RetryCondition {
public:
    explicit Condition(bool ok, int *deleted = nullptr) : ok(ok), deleted(deleted) {}
    ~Condition() override {
        if (deleted != nullptr)
            ++*deleted;
    }
    bool canRetry() override { return ok; }
    bool ok;
    int *deleted;
};

TEST_F(RetryTest, IntervalsFromTheConstructor) {
    // Up to 1000000 the argument counts steps of 15000 ms, and the product wraps at 32 bits. Above
    // that, the excess is the interval in milliseconds: 1000500 gives 500. An argument of -1
    // counts as 1, while 0 and other negative values give 0. A handler built without an argument
    // has the interval -1, meaning no end.
    const struct {
        int32_t n;
        int32_t interval;
    } cases[] = {{-1, 15000}, {1, 15000}, {2, 30000}, {1000000, static_cast<int32_t>(1000000u * 15000u)},
                 {1000001, 1}, {1000500, 500}, {0, 0}, {-5, 0}};
    for (const auto &c : cases)
        EXPECT_EQ(Handler(c.n).interval(), c.interval) << c.n;
    EXPECT_EQ(Handler().interval(), -1);
}

TEST_F(RetryTest, RetriesWithinTheIntervalFromTheStart) {
    const struct {
        int32_t n;
        uint32_t last_yes; // ms after the start that still retries
    } cases[] = {{2, 29999}, {1000500, 499}, {-1, 14999}};
    for (const auto &c : cases) {
        Handler h(c.n);
        h.start();
        fake_now += c.last_yes;
        EXPECT_TRUE(h.shouldRetry()) << c.n;
        // The bound is exclusive: an interval of 30000 ms still retries at 29999 and no longer at
        // 30000.
        fake_now += 1;
        EXPECT_FALSE(h.shouldRetry()) << c.n;
        // Restarting measures from the present tick, so the same instant is allowed again.
        h.restart();
        EXPECT_TRUE(h.shouldRetry()) << c.n;
    }
    Handler forever;
    forever.start();
    fake_now += 0x7FFFFFFF;
    EXPECT_TRUE(forever.shouldRetry());
}

TEST_F(RetryTest, TickWrapDoesNotEndRetries) {
    fake_now = 0xFFFFFF00u;
    Handler h(1);
    h.start();
    // The tick count is now 0x100, but the unsigned difference from the start is still 0x200, or
    // 512 ms, well within 15000.
    fake_now += 0x200; // past the wrap
    EXPECT_TRUE(h.shouldRetry());
}

TEST_F(RetryTest, GlobalLimit) {
    // Its own interval is 1500000 ms, so a refusal after 11 s can only come from the global limit.
    Handler with_interval(100);
    Handler forever;
    with_interval.start();
    forever.start();
    RetryHandler::setGlobalRetryLimit(10);
    // Exactly 10 s after a limit of 10 s was set, it does not yet count as exceeded.
    fake_now += 10000;
    EXPECT_FALSE(RetryHandler::globalRetryLimitExceeded());
    EXPECT_TRUE(with_interval.shouldRetry());
    fake_now += 1000; // 11 s after it was set
    EXPECT_TRUE(RetryHandler::globalRetryLimitExceeded());
    EXPECT_FALSE(with_interval.shouldRetry());
    // A handler without an interval is not bound by the global limit.
    EXPECT_TRUE(forever.shouldRetry());
    RetryHandler::setGlobalRetryLimit(-1);
    EXPECT_FALSE(RetryHandler::globalRetryLimitExceeded());
    EXPECT_TRUE(with_interval.shouldRetry());
}

TEST_F(RetryTest, ConditionsDecideFirst) {
    Handler h;
    Condition yes(true), no(false);
    EXPECT_TRUE(h.installCondition(&yes));
    EXPECT_TRUE(h.shouldRetry());
    // One refusal outweighs the condition that agrees.
    EXPECT_TRUE(h.installCondition(&no));
    EXPECT_FALSE(h.shouldRetry());
    EXPECT_TRUE(h.uninstallCondition(&no));
    EXPECT_TRUE(h.shouldRetry());
    EXPECT_FALSE(h.uninstallCondition(&no));
    // The conditions are declared after the handler and die before it, so they are taken off
    // first.
    EXPECT_TRUE(h.uninstallCondition(&yes));
    EXPECT_TRUE(messages.empty());
}

TEST_F(RetryTest, InstallingTwiceWarnsAndKeepsOneEntry) {
    Handler h;
    Condition c(true);
    EXPECT_TRUE(h.installCondition(&c));
    EXPECT_FALSE(h.installCondition(&c));
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0], "Attempting to install a RetryCondition that is already installed.\n");
    messages.clear();
    EXPECT_TRUE(h.uninstallCondition(&c)); // one entry: no warning about several
    EXPECT_TRUE(messages.empty());
}

TEST_F(RetryTest, OwnedConditionsAreDeletedWithTheHandler) {
    int deleted = 0;
    Condition *owned = new Condition(true, &deleted);
    {
        // The inner scope ends the handler before the checks on deletion.
        Handler h;
        EXPECT_TRUE(h.installOwnedCondition(owned));
        EXPECT_FALSE(h.installOwnedCondition(owned));
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_EQ(messages[0], "Attempting to install a RetryCondition that is already installed.\n");
        messages.clear();
        // Uninstalled but still owned: installing it as owned again is refused.
        EXPECT_TRUE(h.uninstallCondition(owned));
        EXPECT_FALSE(h.installOwnedCondition(owned));
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_EQ(messages[0],
                  "Attempting to install a RetryCondition that is already installed into the owned list.\n");
        messages.clear();
    }
    // Deleted once in spite of the refused installs, and although it was no longer installed.
    EXPECT_EQ(deleted, 1);
    EXPECT_TRUE(messages.empty());
}

TEST_F(RetryTest, DestructorWarnsAboutConditionsLeftInstalled) {
    // Declared outside the scope so that both are still alive when the handler's destructor counts
    // them.
    Condition a(true), b(true);
    {
        Handler h;
        h.installCondition(&a);
        h.installCondition(&b);
    }
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0], "Deleting RetryHandler, but it still has 2 RetryConditions installed on it.\n");
}

TEST(RetryClock, TickCountFollowsTheSource) {
    ut_tick_source old = ut_set_tick_source(fake_ticks);
    fake_now = 0xFFFFFFFFu;
    EXPECT_EQ(ut_tick_count(), 0xFFFFFFFFu);
    // Setting a source returns the one it replaces; this call also restores the clock, as no
    // fixture does it here.
    EXPECT_EQ(ut_set_tick_source(old), fake_ticks);
    // The system clock moves forward.
    uint32_t a = ut_tick_count();
    uint32_t b = ut_tick_count();
    // The signed difference stays correct if the count wraps between the two reads.
    EXPECT_GE(static_cast<int32_t>(b - a), 0);
}

// The coarse count is the same clock read cheaply: a hand source drives it
// too, and without one it never runs ahead of a precise read after it and
// lags one before it by a system tick at most (a second is far beyond any
// tick), however long the thread waits between the reads.
TEST(RetryClock, CoarseTickCountIsThePreciseOneAtATicksResolution) {
    ut_tick_source old = ut_set_tick_source(fake_ticks);
    fake_now = 0xFFFFFFF0u;
    EXPECT_EQ(ut_coarse_tick_count(), 0xFFFFFFF0u);
    ut_set_tick_source(old);
    for (int i = 0; i < 1000; i++) {
        uint32_t before = ut_tick_count();
        uint32_t coarse = ut_coarse_tick_count();
        uint32_t after = ut_tick_count();
        ASSERT_GE(static_cast<int32_t>(after - coarse), 0) << i;
        // If the coarse tick falls after the first read, the difference is negative and passes
        // too.
        ASSERT_LT(static_cast<int32_t>(before - coarse), 1000) << i;
    }
}

TEST(RetryClock, WallClockCountsFrom1601) {
    // 2020-01-01 is 13222656000 s after 1601-01-01.
    const int64_t y2020_ms = 13222656000LL * 1000;
    int64_t ms = ut_time_ms();
    int64_t us = ut_time_us();
    EXPECT_GT(ms, y2020_ms);
    // The microseconds are read second, so cut down to milliseconds they may be ahead of ms; a
    // minute leaves room for a slow run.
    EXPECT_GE(us / 1000, ms);
    EXPECT_LT(us / 1000 - ms, 60000);
}

} // namespace
