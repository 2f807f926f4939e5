/*
 * Tests the event loop: timers, waits on descriptors, socket, object and idle listeners, and the
 * single global instance. The doubles record callbacks in logs or counters, and several carry a
 * hook through which a test changes the listener tables in the middle of a walk. Timer tests set
 * fake_now and call notifyTimers(), while wait tests use real pipes and sockets and measure real
 * time. Up to the global section each test has its own IdleNotifier(false), so no registration
 * leaks into the next one.
 */
#include "eventloop/ut_idle.h"

#include <algorithm>
#include <chrono>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "common/fake_clock.h"
#include "common/test_pipe.h"
#include "eventloop/ut_overlapped.h"
#include "eventloop/ut_retry.h"
#include "foundation/genalloc.h"

namespace {

// ---- Test doubles ----

using testutil::fake_now;
using testutil::Pipe;
using FakeClock = testutil::FakeClockAt<1000>;

// Measures with the steady clock and not with fake_now, so a test with a frozen fake clock can
// still tell how long a wait really took.
long elapsed_ms(std::chrono::steady_clock::time_point since) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count());
}

typedef std::vector<std::string> Log;

class LoggingTimer : public TimerListener {
public:
    LoggingTimer(const char *name, Log *log, bool active = true) : name(name), log(log), active(active) {}
    void timerExpired(uint32_t now) override {
        // The entry is logged before the hook runs, so a hook may remove timers, including this
        // one, without losing the record. Timers of one test share the log, which thereby shows
        // their order.
        log->push_back(name);
        last_now = now;
        if (onExpired)
            onExpired();
    }
    bool isActiveTimer() override { return active; }
    std::string name;
    Log *log;
    bool active;
    uint32_t last_now = 0;
    std::function<void()> onExpired;
};

// An async listener with a 1-byte read (or a write) armed on a descriptor.
class FakeAsync : public AsyncIOListener {
public:
    // Owns the block and arms it right away. Arming happens in the body, when buf already has its
    // contents; a write sends the first three of them.
    explicit FakeAsync(int fd, uint8_t op = UTOverlapped::kRead) : fd(fd), op(op), block(ut_new_overlapped()) { arm(); }
    ~FakeAsync() override { gen_free_hook(block); }
    // Makes the block pending again by clearing done and error. It must be called after a
    // completion before the same listener can be served by a further read or write.
    void arm() {
        block->fd = fd;
        block->buffer = buf;
        block->length = op == UTOverlapped::kWrite ? 3 : 1;
        block->done = 0;
        block->error = 0;
        block->op = op;
    }
    bool isOpen() override { return true; }
    UTOverlapped *overlapped() override { return block; }
    // Second half of a completion: the notifier calls this when it dispatches, while
    // setCompletion() has delivered the byte count earlier. Counting both separately shows a
    // result that has arrived but was not dispatched.
    void ioCompleted() override {
        completed++;
        if (onCompleted)
            onCompleted();
    }
    void setCompletion(uint32_t bytes, uint32_t /*error*/) override {
        completions++;
        last_bytes = bytes;
    }
    // While this is false, a completion is still recorded but its dispatch is held back.
    bool wantsCompletion() override { return wants; }

    int fd;
    uint8_t op;
    UTOverlapped *block;
    uint8_t buf[4] = {'a', 'b', 'c', 0};
    int completed = 0;
    int completions = 0;
    // Starts at a count that no transfer here can give, so a 0 for the end of input cannot be
    // confused with a completion that never came.
    uint32_t last_bytes = 99;
    bool wants = true;
    std::function<void()> onCompleted;
};

class FakeObject : public ObjectListener {
public:
    explicit FakeObject(int fd) : ObjectListener(fd) {}
    bool isWaiting() override { return waiting; }
    int handle() override { return _handle; }
    void objectSignaled() override {
        signaled++;
        char c;
        // Taking the byte makes the pipe unreadable again. If it stayed there, the next step would
        // find the same descriptor signalled once more.
        if (drain) {
            EXPECT_EQ(read(_handle, &c, 1), 1);
        }
    }
    bool waiting = true;
    bool drain = true;
    int signaled = 0;
};

class FakeSocket : public SocketListener {
public:
    explicit FakeSocket(int fd) : fd(fd) {}
    bool isOpen() override { return open; }
    int socket() override { return fd; }
    bool wantsRead() override { return want_read; }
    bool wantsWrite() override { return want_write; }
    bool wantsExcept() override { return false; }
    bool hasBufferedRead() override { return buffered_read > 0; }
    bool hasBufferedWrite() override { return false; }
    bool isBlocking() override { return false; }
    void readReady() override {
        log.push_back("read");
        char c;
        // The socket is read only while it counts as open. The byte is taken before the hook, so a
        // hook that removes the listener leaves no input behind.
        if (open) {
            EXPECT_EQ(recv(fd, &c, 1, 0), 1);
        }
        if (onRead)
            onRead();
    }
    void writeReady() override { log.push_back("write"); }
    void exceptReady() override { log.push_back("except"); }
    void bufferedRead() override {
        log.push_back("buffered");
        // Each call uses up one unit; if the count stayed above zero, the notifier would go on
        // seeing pending work.
        buffered_read--;
    }
    void bufferedWrite() override {}
    int fd;
    bool open = true, want_read = false, want_write = false;
    int buffered_read = 0;
    Log log;
    std::function<void()> onRead;
};

class FakeIdle final : public IdleListener {
public:
    FakeIdle(const char *name, Log *log, bool active = true) : name(name), log(log), active(active) {}
    void idle(IdleNotifier * /*notifier*/) override {
        log->push_back(name);
        if (onIdle)
            onIdle();
    }
    bool isActive() override { return active; }
    std::string name;
    Log *log;
    bool active;
    std::function<void()> onIdle;
};

// ---- Timers ----

TEST_F(FakeClock, TimersFireByDeadlineAndEqualDeadlinesInAddOrder) {
    IdleNotifier n(false);
    Log log;
    LoggingTimer a("a", &log), b("b", &log), c("c", &log);
    n.addTimer(&a, 100);
    n.addTimer(&b, 100);
    // Added last but due first: at 99 only c fires. At 100 a and b are due together and keep the
    // order in which they were added.
    n.addTimer(&c, 50);
    EXPECT_EQ(a.notifier(), &n);
    EXPECT_EQ(n.msUntilNextTimer(true), 50);
    fake_now += 99;
    n.notifyTimers(true);
    EXPECT_EQ(log, (Log{"c"}));
    fake_now += 1;
    n.notifyTimers(true);
    EXPECT_EQ(log, (Log{"c", "a", "b"}));
    EXPECT_EQ(a.last_now, fake_now);
    // Every timer is periodic at this level.
    fake_now += 100;
    // c fired at 99 and is due again at 149, a and b at 200. All three are due in this call, and c
    // comes first by its earlier deadline.
    n.notifyTimers(true);
    EXPECT_EQ(log, (Log{"c", "a", "b", "c", "a", "b"}));
    EXPECT_EQ(n.listenerCount(), 3);
}

TEST_F(FakeClock, TimerRemovingItselfFiresOnce) {
    IdleNotifier n(false);
    Log log;
    LoggingTimer once("once", &log);
    // Timers repeat until removed, so a one-shot timer has to remove itself. The true result shows
    // that its entry is still registered during its own callback.
    once.onExpired = [&] { EXPECT_TRUE(n.removeTimer(&once)); };
    n.addTimer(&once, 10);
    for (int i = 0; i < 3; i++) {
        fake_now += 10;
        n.notifyTimers(true);
    }
    EXPECT_EQ(log, (Log{"once"}));
    EXPECT_EQ(n.msUntilNextTimer(false), -1);
    EXPECT_FALSE(n.removeTimer(&once));
}

TEST_F(FakeClock, TimerAddedInACallbackWaitsForTheNextCall) {
    IdleNotifier n(false);
    Log log;
    LoggingTimer a("a", &log), late("late", &log);
    a.onExpired = [&] {
        // The guard adds the timer once only, because a second addTimer() for the same listener
        // would create a second entry.
        if (n.timerInterval(&late) < 0)
            n.addTimer(&late, 0);
    };
    n.addTimer(&a, 10);
    fake_now += 10;
    n.notifyTimers(true);
    EXPECT_EQ(log, (Log{"a"}));
    // The clock has not moved, so a, re-armed 10 ms ahead, stays quiet. The new timer was already
    // due when it was added and fires now.
    n.notifyTimers(true);
    EXPECT_EQ(log, (Log{"a", "late"}));
}

TEST_F(FakeClock, TimerRemovedOrReplacedByAnEarlierCallbackDoesNotFire) {
    IdleNotifier n(false);
    Log log;
    LoggingTimer a("a", &log), b("b", &log), c("c", &log);
    a.onExpired = [&] {
        // All three are due at the same moment and a runs first, so this removes entries that the
        // current call would have come to next.
        n.removeTimer(&b);
        // c comes back as a new timer at once: still not in this call.
        n.removeTimer(&c);
        // The same listener is registered again and due at once. The call must not take the new
        // entry for the old one, so recognising it by its address alone is not enough.
        n.addTimer(&c, 0);
    };
    n.addTimer(&a, 10);
    n.addTimer(&b, 10);
    n.addTimer(&c, 10);
    fake_now += 10;
    n.notifyTimers(true);
    EXPECT_EQ(log, (Log{"a"}));
    a.onExpired = nullptr;
    n.notifyTimers(true);
    EXPECT_EQ(log, (Log{"a", "c"}));
}

TEST_F(FakeClock, DeadlinesAcrossTheWrapOfTheTickCount) {
    IdleNotifier n(false);
    Log log;
    LoggingTimer a("a", &log), b("b", &log), c("c", &log);
    // The tick count is 32 bits wide, so 0xFFFFFF00 + 0x200 wraps to 0x100. Compared as plain
    // numbers, c at 0 and b at 0x100 would come before a at 0xFFFFFF80, although a is due first.
    fake_now = 0xFFFFFF00u;
    n.addTimer(&b, 0x200); // due at 0x100, after the wrap
    n.addTimer(&a, 0x80);  // due at 0xFFFFFF80
    n.addTimer(&c, 0x100); // due at 0
    EXPECT_EQ(n.msUntilNextTimer(true), 0x80);
    // One tick before the wrap a is 0x7F ticks overdue, while c at 0 still has one tick to go and
    // must not fire.
    fake_now = 0xFFFFFFFFu;
    n.notifyTimers(true);
    EXPECT_EQ(log, (Log{"a"}));
    fake_now = 0x100;
    n.notifyTimers(true);
    // a, re-armed at 0xFFFFFFFF for 0x7F, is due again, between c and b.
    EXPECT_EQ(log, (Log{"a", "c", "a", "b"}));
    // All three were re-armed at 0x100: a for 0x180, c for 0x200 and b for 0x300, which leaves
    // 0x80 ticks until a.
    EXPECT_EQ(n.msUntilNextTimer(true), 0x80);
}

TEST_F(FakeClock, InactiveTimers) {
    IdleNotifier n(false);
    Log log;
    LoggingTimer quiet("quiet", &log, false), loud("loud", &log);
    n.addTimer(&quiet, 10);
    EXPECT_EQ(n.msUntilNextTimer(true), -1);
    EXPECT_EQ(n.msUntilNextTimer(false), 10);
    n.addTimer(&loud, 20);
    EXPECT_EQ(n.msUntilNextTimer(true), 20);
    fake_now += 20;
    n.notifyTimers(true); // the inactive one ahead does not stop the active one
    EXPECT_EQ(log, (Log{"loud"}));
    // loud fired at 20 and is not due before 40, so only quiet, overdue since 10, is left for this
    // call.
    n.notifyTimers(false);
    EXPECT_EQ(log, (Log{"loud", "quiet"}));
}

TEST_F(FakeClock, IntervalRescheduleAndRemoval) {
    IdleNotifier n(false);
    Log log;
    LoggingTimer a("a", &log), absent("x", &log);
    EXPECT_EQ(n.timerInterval(&a), -1);
    EXPECT_FALSE(n.rescheduleTimer(&absent, 5));
    EXPECT_EQ(n.timerInterval(&absent), -1);
    n.addTimer(&a, 30);
    // Adding the same timer twice keeps two entries; the interval reported below is that of the
    // first, 30.
    n.addTimer(&a, 70);
    EXPECT_EQ(n.timerInterval(&a), 30);
    fake_now += 25;
    EXPECT_TRUE(n.rescheduleTimer(&a, 50)); // both entries go, one comes back
    EXPECT_EQ(n.listenerCount(), 1);
    EXPECT_EQ(n.timerInterval(&a), 50);
    // The new interval counts from the time of the call: 25 + 50 = 75, so 50 ms remain and not 25.
    EXPECT_EQ(n.msUntilNextTimer(true), 50);
    fake_now += 60;
    // Ten ms overdue gives 0 and not a negative number, because -1 means that there is no timer.
    EXPECT_EQ(n.msUntilNextTimer(true), 0);
    EXPECT_TRUE(n.removeTimer(&a));
    EXPECT_EQ(n.listenerCount(), 0);
}

TEST_F(FakeClock, TheNextTimerShortensTheWait) {
    IdleNotifier n(false);
    Log log;
    LoggingTimer soon("soon", &log);
    n.addTimer(&soon, 20);
    auto start = std::chrono::steady_clock::now();
    // The caller allows a minute, but the timer limits the wait to 20 ms. The loose bound of 30 s
    // tells the two apart even on a slow machine.
    n.notifySocketActivity(60000, true, true);
    EXPECT_LT(elapsed_ms(start), 30000);
}

TEST_F(FakeClock, AnInactiveTimerDoesNotShortenTheWait) {
    IdleNotifier n(false);
    Log log;
    LoggingTimer quiet("quiet", &log, false);
    // Due at once yet inactive, so the full 200 ms have to pass. The check accepts 150 to leave
    // room for clock granularity.
    n.addTimer(&quiet, 0);
    auto start = std::chrono::steady_clock::now();
    n.notifySocketActivity(200, true, true);
    EXPECT_GE(elapsed_ms(start), 150);
}

// ---- The wait step ----

TEST(IdleNotifierWait, ReturnsAtOnceWithoutDispatchAndNothingToDo) {
    IdleNotifier n(false);
    auto start = std::chrono::steady_clock::now();
    n.notifySocketActivity(0, false, true);
    // Without dispatch a negative time must not turn into an endless wait either.
    n.notifySocketActivity(-1, false, true);
    EXPECT_LT(elapsed_ms(start), 30000);
    n.setAlwaysWait(true);
    EXPECT_TRUE(n.alwaysWait());
    n.notifySocketActivity(0, false, true); // a zero wait, then back
}

TEST(IdleNotifierWait, BoundedWaitWithNothingRegistered) {
    IdleNotifier n(false);
    auto start = std::chrono::steady_clock::now();
    n.notifySocketActivity(50, true, true);
    long took = elapsed_ms(start);
    EXPECT_GE(took, 40);
    EXPECT_LT(took, 30000);
}

TEST(IdleNotifierWait, EndsEarlyWhenACompletionArrives) {
    IdleNotifier n(false);
    Pipe p;
    FakeAsync reader(p.r);
    n.addAsyncListener(&reader);
    // The byte arrives only after 50 ms, when the main thread is expected to be inside its wait,
    // so the arrival itself has to end that wait.
    std::thread writer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        p.put("x");
    });
    auto start = std::chrono::steady_clock::now();
    n.notifySocketActivity(60000, true, true);
    long took = elapsed_ms(start);
    // Joined before the checks, since the thread uses the pipe by reference and must be done
    // before the pipe goes away.
    writer.join();
    EXPECT_LT(took, 30000);
    EXPECT_EQ(reader.completions, 1);
    EXPECT_EQ(reader.last_bytes, 1u);
    EXPECT_EQ(reader.buf[0], 'x');
    EXPECT_EQ(reader.completed, 1); // dispatched in the same step
    n.removeAsyncListener(&reader);
}

TEST(IdleNotifierWait, AFlaggedListenerRunsWithoutBlocking) {
    IdleNotifier n(false);
    Pipe p;
    FakeAsync reader(p.r);
    n.addAsyncListener(&reader);
    // The completion is reported by hand while the pipe stays empty, so the dispatch below can
    // only come from the flag and not from polling.
    n.asyncCompleted(reader.block, 1, 0);
    EXPECT_EQ(reader.completions, 1);
    auto start = std::chrono::steady_clock::now();
    n.notifySocketActivity(60000, true, true);
    EXPECT_LT(elapsed_ms(start), 30000);
    EXPECT_EQ(reader.completed, 1);
    n.removeAsyncListener(&reader);
}

// A pass that does not sleep: a flagged completion runs and ends the pass
// before the held writes are looked at; without one (the usual pass while
// work waits) the writes are looked at, nothing runs and nothing blocks.
TEST(IdleNotifierWait, APassWithoutSleepDispatchesFlaggedWorkBeforeTheHeldWrites) {
    class Holding : public FakeAsync {
    public:
        using FakeAsync::FakeAsync;
        // Each entry marks a pass that got as far as the held writes, and its value tells whether
        // the following wait may block. A pass that ends earlier leaves no entry.
        void beforeWait(bool blocking) override { looks.push_back(blocking); }
        std::vector<bool> looks;
    };
    IdleNotifier n(false);
    Pipe p;
    Holding reader(p.r);
    n.addAsyncListener(&reader);
    // Nothing is flagged and the pipe is empty, so the pass goes all the way to beforeWait(), with
    // false because a time of 0 must not block.
    n.notifySocketActivity(0, true, true);
    EXPECT_EQ(reader.looks, std::vector<bool>{false});
    EXPECT_EQ(reader.completions, 0);
    EXPECT_EQ(reader.completed, 0);

    n.asyncCompleted(reader.block, 1, 0);
    n.notifySocketActivity(0, true, true);
    EXPECT_EQ(reader.completed, 1);
    EXPECT_EQ(reader.looks.size(), 1u); // ended at the dispatch

    // A completion the listener does not take yet stays flagged: the pass
    // goes on to the held writes and does not poll the flagged block.
    reader.arm();
    reader.wants = false;
    n.asyncCompleted(reader.block, 1, 0);
    // The block is armed and its pipe has a byte, so polling it would raise completions to 3. The
    // count stays at 2 because a flagged block is left out.
    p.put("x");
    n.notifySocketActivity(0, true, true);
    EXPECT_EQ(reader.completed, 1);
    EXPECT_EQ(reader.completions, 2);
    EXPECT_EQ(reader.looks, (std::vector<bool>{false, false}));
    reader.wants = true;
    // No new completion is reported here: the one kept from the previous pass is dispatched as
    // soon as the listener takes it.
    n.notifySocketActivity(0, true, true);
    EXPECT_EQ(reader.completed, 2);
    n.removeAsyncListener(&reader);
}

TEST(IdleNotifierWait, EndOfInputAndWritesComplete) {
    IdleNotifier n(false);
    Pipe p;
    FakeAsync reader(p.r);
    // Writes "abc" into the pipe that the reader is armed on, so a single notifier serves both
    // ends.
    FakeAsync writer(p.w, UTOverlapped::kWrite);
    n.addAsyncListener(&reader);
    n.addAsyncListener(&writer);
    n.notifySocketActivity(10000, true, true);
    EXPECT_EQ(writer.completed, 1);
    EXPECT_EQ(writer.last_bytes, 3u);
    // The reader may complete in the same step as the write or only in a later one, so the steps
    // are repeated until its one byte has arrived.
    while (reader.completed == 0)
        n.notifySocketActivity(10000, true, true);
    EXPECT_EQ(reader.buf[0], 'a');
    // Nothing armed any more: a step only waits out its time.
    n.notifySocketActivity(10, true, true);
    EXPECT_EQ(reader.completed, 1);
    n.removeAsyncListener(&writer);
    char rest[2];
    // Three bytes were written and the reader took one. The other two must go, or the next read
    // would return data and not the end of input.
    EXPECT_EQ(read(p.r, rest, 2), 2);
    p.closeWrite();
    // A completed block is not looked at again until it is armed. With the write end closed and
    // the pipe empty, the read then completes with 0 bytes.
    reader.arm();
    n.notifySocketActivity(10000, true, true);
    EXPECT_EQ(reader.completed, 2);
    EXPECT_EQ(reader.last_bytes, 0u); // the end: nothing read, no error
    EXPECT_EQ(reader.block->error, 0);
    n.removeAsyncListener(&reader);
}

TEST(IdleNotifierWait, ADisabledListenerKeepsItsCompletionFlagged) {
    IdleNotifier n(false);
    Pipe p;
    FakeAsync reader(p.r);
    reader.wants = false;
    n.addAsyncListener(&reader);
    p.put("xy");
    // The read finishes and its result is delivered, but ioCompleted() waits. dispatchReady()
    // therefore reports that it ran nothing.
    n.notifySocketActivity(10000, true, true);
    EXPECT_EQ(reader.completions, 1);
    EXPECT_EQ(reader.completed, 0);
    EXPECT_FALSE(n.dispatchReady());
    // Flagged, so not polled again although a byte is still waiting.
    reader.arm();
    // The "y" is still in the pipe and the block is armed, so a second poll would raise
    // completions to 2.
    n.notifySocketActivity(20, true, true);
    EXPECT_EQ(reader.completions, 1);
    reader.wants = true;
    EXPECT_TRUE(n.dispatchReady());
    EXPECT_EQ(reader.completed, 1);
    n.removeAsyncListener(&reader);
}

TEST(IdleNotifierWait, RemovalDuringTheWalkKeepsTheTableConsistent) {
    IdleNotifier n(false);
    Pipe p1, p2, p3;
    FakeAsync a(p1.r), b(p2.r), c(p3.r);
    n.addAsyncListener(&a);
    n.addAsyncListener(&b);
    n.addAsyncListener(&c);
    // a removes both itself and the entry after it while dispatchReady() walks the table. The walk
    // must neither run b, although it is flagged, nor skip c when the entries move up.
    a.onCompleted = [&] {
        n.removeAsyncListener(&a); // itself
        n.removeAsyncListener(&b); // one the walk has not reached
    };
    n.asyncCompleted(a.block, 1, 0);
    n.asyncCompleted(b.block, 1, 0);
    n.asyncCompleted(c.block, 1, 0);
    EXPECT_TRUE(n.dispatchReady());
    EXPECT_EQ(a.completed, 1);
    EXPECT_EQ(b.completed, 0);
    EXPECT_EQ(c.completed, 1);
    // Compacted: only c is left, and it still works.
    n.asyncCompleted(a.block, 1, 0);
    n.asyncCompleted(b.block, 1, 0);
    // A completion for the block of a removed listener is ignored: both counts keep the 1 from
    // before the removal.
    EXPECT_EQ(a.completions, 1);
    EXPECT_EQ(b.completions, 1);
    n.asyncCompleted(c.block, 1, 0);
    EXPECT_TRUE(n.dispatchReady());
    EXPECT_EQ(c.completed, 2);
    // Many listeners: the table grows past its first size.
    std::vector<FakeAsync *> more;
    // All of them share one idle descriptor, which does not matter because their completions are
    // reported by hand and not polled.
    for (int i = 0; i < 40; i++) {
        more.push_back(new FakeAsync(p3.r));
        n.addAsyncListener(more.back());
    }
    for (FakeAsync *f : more)
        n.asyncCompleted(f->block, 1, 0);
    EXPECT_TRUE(n.dispatchReady());
    for (FakeAsync *f : more) {
        EXPECT_EQ(f->completed, 1);
        n.removeAsyncListener(f);
        delete f;
    }
    n.removeAsyncListener(&c);
}

TEST(IdleNotifierWait, WaitForCompletionConsumesOnlyItsOwn) {
    IdleNotifier n(false);
    Pipe p1, p2;
    FakeAsync a(p1.r), b(p2.r);
    n.addAsyncListener(&a);
    n.addAsyncListener(&b);
    // b gets its byte first, so its read can complete while the notifier is still waiting for a.
    p2.put("b");
    p1.put("a");
    // Returns once the result of a is in, without calling ioCompleted(), because the waiting
    // caller uses the result itself. Completions of other listeners met during the wait are
    // dispatched as usual.
    n.waitForCompletion(&a);
    EXPECT_EQ(a.completions, 1);
    EXPECT_EQ(a.completed, 0); // the caller takes the result
    EXPECT_EQ(a.buf[0], 'a');
    EXPECT_EQ(b.completed, 1); // met meanwhile, run
    // Nothing pending: no wait at all.
    n.waitForCompletion(&a);
    // The result of a was consumed by the wait above, so nothing is left to run and the answer is
    // false.
    EXPECT_FALSE(n.runCompletion(&a));
    a.arm();
    p1.put("c");
    // Unlike waitForCompletion(), this also dispatches: ioCompleted() runs and the answer is true.
    EXPECT_TRUE(n.runCompletion(&a));
    EXPECT_EQ(a.completed, 1);
    EXPECT_EQ(a.buf[0], 'c');
    n.removeAsyncListener(&a);
    // A listener that is no longer registered gives false here, and waiting for it below returns
    // without blocking.
    EXPECT_FALSE(n.runCompletion(&a));
    n.waitForCompletion(&a);
    n.removeAsyncListener(&b);
}

TEST(IdleNotifierWait, ObjectListeners) {
    IdleNotifier n(false);
    Pipe p1, p2;
    FakeObject first(p1.r), second(p2.r);
    n.addObjectListener(&first);
    n.addObjectListener(&second);
    p1.put("1");
    p2.put("2");
    // Both pipes are readable, but one step serves a single object, the first in the order they
    // were added. The other keeps its byte and has its turn in the next step.
    n.notifySocketActivity(10000, true, true);
    // Like a wait on several handles: the first signalled one.
    EXPECT_EQ(first.signaled, 1);
    EXPECT_EQ(second.signaled, 0);
    n.notifySocketActivity(10000, true, true);
    EXPECT_EQ(second.signaled, 1);
    // One that is not waiting is not looked at.
    first.waiting = false;
    p1.put("1");
    // The pipe is readable again, yet a listener that is not waiting is left out, so the step just
    // runs out its 20 ms.
    n.notifySocketActivity(20, true, true);
    EXPECT_EQ(first.signaled, 1);
    EXPECT_TRUE(n.removeObjectListener(&first));
    EXPECT_FALSE(n.removeObjectListener(&first));
    EXPECT_TRUE(n.removeObjectListener(&second));
    EXPECT_EQ(n.listenerCount(), 0);
}

TEST(IdleNotifierWait, SocketListeners) {
    IdleNotifier n(false);
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    FakeSocket s(sv[0]);
    s.want_read = true;
    n.addSocketListener(&s);
    n.addSocketListener(&s); // replaces the earlier entry
    EXPECT_EQ(n.listenerCount(), 1);
    ASSERT_EQ(send(sv[1], "x", 1, 0), 1);
    n.notifySocketActivity(10000, true, true);
    EXPECT_EQ(s.log, (Log{"read"}));

    // A wish on a socket that is not open is ready at once.
    s.open = false;
    // Only the write wish is left, so the new log entry can come from nothing else. A closed
    // socket has nothing to wait for, hence the immediate return.
    s.want_read = false;
    s.want_write = true;
    auto start = std::chrono::steady_clock::now();
    n.notifySocketActivity(60000, true, true);
    EXPECT_LT(elapsed_ms(start), 30000);
    EXPECT_EQ(s.log, (Log{"read", "write"}));

    // Buffered input makes work without any wait.
    s.want_write = false;
    s.buffered_read = 1;
    EXPECT_TRUE(n.hasPendingActivity());
    EXPECT_TRUE(n.hasBufferedInput());
    // Pending buffered input cuts the minute short, but without dispatch no callback runs and the
    // log stays as it was. dispatchReady() then delivers it.
    n.notifySocketActivity(60000, false, true);
    EXPECT_EQ(s.log, (Log{"read", "write"}));
    EXPECT_TRUE(n.dispatchReady());
    EXPECT_EQ(s.log, (Log{"read", "write", "buffered"}));
    EXPECT_FALSE(n.hasPendingActivity());

    // Removed in its own callback: the rest of its entry is skipped.
    s.open = true;
    s.want_read = true;
    s.buffered_read = 1;
    s.onRead = [&] { n.removeSocketListener(&s); };
    ASSERT_EQ(send(sv[1], "y", 1, 0), 1);
    n.notifySocketActivity(10000, false, true); // buffered: no wait, no dispatch
    // Buffered input goes first and ends the step. The "y" in the socket is read only by the next
    // step, where the hook removes the listener.
    n.notifySocketActivity(10000, true, true);
    EXPECT_EQ(s.log, (Log{"read", "write", "buffered", "buffered"}));
    n.notifySocketActivity(10000, true, true);
    EXPECT_EQ(s.log, (Log{"read", "write", "buffered", "buffered", "read"}));
    EXPECT_EQ(n.listenerCount(), 0);
    close(sv[0]);
    close(sv[1]);
}

// ---- Idle listeners ----

TEST(IdleNotifierIdle, SnapshotActiveAndChangesDuringTheWalk) {
    IdleNotifier n(false);
    Log log;
    FakeIdle a("a", &log), b("b", &log), quiet("quiet", &log, false);
    n.addIdleListener(&a);
    n.addIdleListener(&b);
    n.addIdleListener(&quiet);
    EXPECT_EQ(n.listenerCount(), 3);
    n.notifyIdle(true);
    // Sorted because the test checks which listeners ran and not in which order; the inactive one
    // is left out when the argument is true.
    std::sort(log.begin(), log.end());
    EXPECT_EQ(log, (Log{"a", "b"}));
    log.clear();
    n.notifyIdle(false);
    EXPECT_EQ(log.size(), 3u);
    log.clear();

    // Whichever of a and b runs first removes the other; a listener added
    // meanwhile waits for the next round.
    FakeIdle added("added", &log);
    // The two hooks mirror each other, so the test holds for either order of the walk: the first
    // to run removes the other, which must then be skipped although the round had already begun.
    a.onIdle = [&] {
        n.removeIdleListener(&b);
        n.addIdleListener(&added);
    };
    b.onIdle = [&] {
        n.removeIdleListener(&a);
        n.addIdleListener(&added);
    };
    n.notifyIdle(true);
    // One entry means that neither the removed listener nor the one added during the walk ran in
    // this round.
    EXPECT_EQ(log.size(), 1u);
    log.clear();
    a.onIdle = b.onIdle = nullptr;
    n.notifyIdle(true);
    // The survivor of a and b runs together with the added listener; quiet is still registered but
    // inactive.
    EXPECT_EQ(log.size(), 2u);
    EXPECT_EQ(std::count(log.begin(), log.end(), "added"), 1);
}

TEST(IdleNotifierIdle, ManyListenersTakeTheHeapSnapshot) {
    IdleNotifier n(false);
    Log log;
    std::vector<FakeIdle *> all;
    // The listeners share one name, so only the number of calls counts: each of the 40 must run
    // once in the round.
    for (int i = 0; i < 40; i++) {
        all.push_back(new FakeIdle("x", &log));
        n.addIdleListener(all.back());
    }
    n.notifyIdle(false);
    EXPECT_EQ(log.size(), 40u);
    for (FakeIdle *f : all) {
        // Removed before it is deleted, so the notifier holds no entry for a listener that is
        // gone.
        n.removeIdleListener(f);
        delete f;
    }
    EXPECT_EQ(n.listenerCount(), 0);
}

// ---- The global notifier ----

TEST(IdleNotifierGlobal, GetCreatesOneInstance) {
    // The first call creates the instance if there is none yet; later calls must give the same
    // pointer.
    IdleNotifier *g = IdleNotifier::get();
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(IdleNotifier::get(), g);
}

TEST(IdleNotifierGlobalDeath, ASecondGlobalNotifierIsAnAssertion) {
    // This style runs the test program afresh for the child and does not merely fork, so threads
    // and state from earlier tests cannot disturb it.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // get() makes sure that a global notifier exists, so constructing another with true trips the
    // assertion, which ends the process with code 1. The pattern leaves file path and line number
    // open.
    EXPECT_EXIT(
        {
            IdleNotifier::get();
            new IdleNotifier(true);
        },
        ::testing::ExitedWithCode(1), "Assertion \\(!global \\|\\| globalNotifier == 0\\) failed in '.*' on line");
}

TEST(IdleNotifierGlobalDeath, GetAnswersNullOnceTheGlobalIsDeleted) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // After the deletion get() must not build a replacement; code 2 would report that it did. The
    // two calls after it have to return without a notifier, or the child would not reach its exit
    // with 0.
    EXPECT_EXIT(
        {
            delete IdleNotifier::get();
            if (IdleNotifier::get() != nullptr)
                _exit(2);
            // Operations that need the notifier now do nothing.
            ut_free_overlapped_later(ut_new_overlapped());
            ut_io_completion(0, 1, nullptr);
            _exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

} // namespace
