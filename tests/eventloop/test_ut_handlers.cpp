/*
 * Exercises self-deleting alarms and the retry handler on top of the idle notifier. The alarm
 * tests advance fake_now and call notifyTimers() by hand, so they need no real waiting, and read
 * the outcome from a log that outlives the alarm. The retry test uses two private notifiers and
 * counts the rounds that each of them runs.
 */
#include "eventloop/ut_handlers.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <vector>

#include "common/fake_clock.h"

namespace {

using testutil::fake_now;
using FakeClock = testutil::FakeClockAt<5000>;

// Kept outside the alarm, which is already deleted when a test checks the counts. It must outlive
// the alarm, whose destructor still writes to it.
struct AlarmLog {
    int alarms = 0;
    int deleted = 0;
};

class CountingAlarm : public AlarmHandler {
public:
    CountingAlarm(uint32_t ms, AlarmLog *log) : AlarmHandler(ms), _log(log) {}
    ~CountingAlarm() override { _log->deleted++; }
    void alarm() override { _log->alarms++; }

private:
    AlarmLog *_log;
};

TEST_F(FakeClock, AlarmFiresOnceOnlyWithInactiveTimersAndDeletesItself) {
    IdleNotifier *notifier = IdleNotifier::get();
    AlarmLog log;
    // No pointer is kept: the constructor registers the timer with the global notifier, and the
    // alarm deletes itself after firing.
    new CountingAlarm(100, &log);
    EXPECT_EQ(notifier->msUntilNextTimer(true), -1); // never shortens the wait
    EXPECT_EQ(notifier->msUntilNextTimer(false), 100);
    fake_now += 100;
    // The argument limits the call to active timers. An alarm is not one, so it stays pending
    // although its 100 ms are over.
    notifier->notifyTimers(true);
    EXPECT_EQ(log.alarms, 0);
    notifier->notifyTimers(false);
    EXPECT_EQ(log.alarms, 1);
    EXPECT_EQ(log.deleted, 1);
    EXPECT_EQ(notifier->msUntilNextTimer(false), -1);
    fake_now += 1000;
    notifier->notifyTimers(false);
    EXPECT_EQ(log.alarms, 1);
}

TEST_F(FakeClock, RestartStartsTheFullIntervalAnew) {
    IdleNotifier *notifier = IdleNotifier::get();
    AlarmLog log;
    CountingAlarm *alarm = new CountingAlarm(100, &log);
    // With 80 of 100 ms gone, the restart moves the deadline from 100 to 180: nothing happens at
    // 179, and the alarm fires at 180.
    fake_now += 80;
    alarm->restart();
    EXPECT_EQ(notifier->msUntilNextTimer(false), 100);
    fake_now += 99;
    notifier->notifyTimers(false);
    EXPECT_EQ(log.alarms, 0);
    fake_now += 1;
    notifier->notifyTimers(false);
    EXPECT_EQ(log.alarms, 1);
}

// An alarm that restarts itself from its own action, after it has fired.
class SelfRestarting : public AlarmHandler {
public:
    explicit SelfRestarting(AlarmLog *log) : AlarmHandler(10), _log(log) {}
    void alarm() override {
        _log->alarms++;
        // By now the timer has been used up, so this must not arm it again; otherwise the test
        // would find 10 ms to the next timer and not -1.
        restart();
    }

private:
    AlarmLog *_log;
};

TEST_F(FakeClock, RestartAfterFiringDoesNothing) {
    IdleNotifier *notifier = IdleNotifier::get();
    AlarmLog log;
    new SelfRestarting(&log);
    fake_now += 10;
    notifier->notifyTimers(false);
    EXPECT_EQ(log.alarms, 1);
    EXPECT_EQ(notifier->msUntilNextTimer(false), -1);
}

TEST_F(FakeClock, DeletingAnUnfiredAlarmRemovesItsTimer) {
    IdleNotifier *notifier = IdleNotifier::get();
    AlarmLog log;
    CountingAlarm *alarm = new CountingAlarm(100, &log);
    // The destructor has to take the timer out of the notifier, or the later notifyTimers() would
    // call into a deleted object.
    delete alarm;
    EXPECT_EQ(notifier->msUntilNextTimer(false), -1);
    fake_now += 100;
    notifier->notifyTimers(false);
    EXPECT_EQ(log.alarms, 0);
}

TEST(AlarmHandlerDeath, WithoutNotifier) {
    EXPECT_EXIT(
        {
            IdleNotifier::get();
            deleteAllAtExit();
            AlarmLog log;
            new CountingAlarm(10, &log);
            exit(0);
        },
        ::testing::ExitedWithCode(1), "Unable to get IdleNotifier in AlarmHandler\\.");
}

// Counts the idle rounds of a notifier.
class IdleCounter : public IdleListener {
public:
    void idle(IdleNotifier *notifier) override { seen.push_back(notifier); }
    bool isActive() override { return true; }
    std::vector<IdleNotifier *> seen;
};

// A timer that is always due, so that a round's wait returns at once.
class DueTimer : public TimerListener {
public:
    void timerExpired(uint32_t /*now*/) override { fired++; }
    int fired = 0;
};

TEST_F(FakeClock, WaitBeforeRetryRunsOneRoundOfEachNotifier) {
    IdleNotifier a(false), b(false);
    IdleCounter counter;
    a.addIdleListener(&counter);
    b.addIdleListener(&counter);
    DueTimer due_a, due_b;
    a.addTimer(&due_a, 0);
    b.addTimer(&due_b, 0);
    IdleNotifierRetryHandler handler(50, &a);
    handler.addNotifier(&b);
    handler.waitBeforeRetry();
    ASSERT_EQ(counter.seen.size(), 2u);
    // Only requires that two different notifiers ran, without fixing which comes first.
    EXPECT_NE(counter.seen[0], counter.seen[1]);
    EXPECT_EQ(due_a.fired, 1);
    EXPECT_EQ(due_b.fired, 1);
    // The first removal finds b and the second does not, so the next wait adds a single idle
    // round, that of a.
    EXPECT_TRUE(handler.removeNotifier(&b));
    EXPECT_FALSE(handler.removeNotifier(&b));
    handler.waitBeforeRetry();
    ASSERT_EQ(counter.seen.size(), 3u);
    EXPECT_EQ(counter.seen[2], &a);
}

TEST(IdleNotifierRetryHandler, WithoutNotifiersItSleeps) {
    IdleNotifierRetryHandler handler(1, nullptr);
    handler.waitBeforeRetry(); // returns after the sleep
    IdleNotifierRetryHandler timed(2, 1, nullptr);
    EXPECT_EQ(timed.interval(), 30000);
    EXPECT_FALSE(timed.isCancelled());
}

} // namespace
