#include "eventloop/ut_overlapped.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "common/fake_clock.h"
#include "common/temp_dir.h"
#include "common/test_pipe.h"
#include "eventloop/ut_retry.h"
#include "eventloop/ut_stdio.h"

namespace {

using testutil::Pipe;

// Reads a descriptor to its end on a thread of its own.
class Collector {
public:
    // Starts reading after delay_ms, so that a writer meets a full pipe first.
    explicit Collector(int fd, int delay_ms = 0) : _thread([this, fd, delay_ms] {
                                     std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
                                     char buf[65536];
                                     ssize_t n;
                                     while ((n = read(fd, buf, sizeof buf)) > 0)
                                         data.append(buf, static_cast<size_t>(n));
                                 }) {}
    void join() { _thread.join(); }
    std::string data;

private:
    std::thread _thread;
};

long elapsed_ms(std::chrono::steady_clock::time_point since) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count());
}

// Runs the global loop until done() holds, at most limit_ms.
bool run_until(const std::function<bool()> &done, long limit_ms = 30000) {
    IdleNotifier *notifier = IdleNotifier::get();
    auto start = std::chrono::steady_clock::now();
    while (!done()) {
        if (elapsed_ms(start) > limit_ms)
            return false;
        notifier->notifySocketActivity(50, true, true);
        notifier->notifyTimers(true);
    }
    return true;
}

std::string pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++)
        s[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
    return s;
}

class Owner : public CommonIOListener {
public:
    void dataReceived(const uint8_t *bytes, uint32_t n) override {
        received.append(reinterpret_cast<const char *>(bytes), n);
        chunks.push_back(n);
    }
    void writeString(const char * /*text*/) override {}
    void write(const void * /*bytes*/, uint32_t /*n*/) override {}
    void writeStringAndWait(const char * /*text*/, bool /*runLoop*/) override {}
    void writeAndWait(const void * /*bytes*/, uint32_t /*n*/, bool /*runLoop*/) override {}
    void reportError(const char *text) override {
        errors.push_back(text);
        if (errors_to_stderr) {
            ssize_t ignored = ::write(2, text, strlen(text));
            (void)ignored;
        }
    }
    bool isInputAtEnd() override { return false; }
    void setInputEnabled(bool /*enabled*/) override {}
    bool ioDataArrived(GenericIOInputListener *listener, const uint8_t *bytes, uint32_t n) override {
        if (!CommonIOListener::ioDataArrived(listener, bytes, n))
            dataReceived(bytes, n);
        return true;
    }
    void ioInputClosed(GenericIOInputListener * /*listener*/) override { closed++; }

    std::string received;
    std::vector<uint32_t> chunks;
    std::vector<std::string> errors;
    int closed = 0;
    bool errors_to_stderr = false;
};

// ---- Readers ----

TEST(InputListener, RelayedStreamArrivesThenEndsWithAnEmptyDelivery) {
    Owner owner;
    Pipe source;
    GenericIOInputListener *reader = new GenericIOInputListener(source.r, &owner, false);
    EXPECT_TRUE(reader->isOpen());
    source.put("hello");
    ASSERT_TRUE(run_until([&] { return owner.received == "hello"; }));
    // A chunk ending in 0xFF is ordinary data.
    source.put(std::string("ab\xFF", 3));
    ASSERT_TRUE(run_until([&] { return owner.received.size() == 8; }));
    EXPECT_EQ(owner.received, std::string("helloab\xFF", 8));
    EXPECT_FALSE(reader->isAtEnd());
    source.put(std::string("\xFF", 1));
    ASSERT_TRUE(run_until([&] { return owner.received.size() == 9; }));
    EXPECT_FALSE(reader->isAtEnd());
    EXPECT_EQ(owner.closed, 0);

    source.closeWrite();
    ASSERT_TRUE(run_until([&] { return reader->isAtEnd(); }));
    EXPECT_EQ(owner.closed, 1);
    ASSERT_FALSE(owner.chunks.empty());
    EXPECT_EQ(owner.chunks.back(), 0u);
    EXPECT_EQ(std::count(owner.chunks.begin(), owner.chunks.end(), 0u), 1);
    // The end is final: nothing more arrives.
    size_t seen = owner.chunks.size();
    IdleNotifier::get()->notifySocketActivity(20, true, true);
    EXPECT_EQ(owner.chunks.size(), seen);
    delete reader;
    EXPECT_TRUE(owner.errors.empty());
}

TEST(InputListener, DeliveriesStayWithinTheReadSize) {
    Owner owner;
    Pipe source;
    GenericIOInputListener *reader = new GenericIOInputListener(source.r, &owner, false);
    EXPECT_EQ(reader->setReadSize(100), GenericIOInputListener::kBufferSize);
    EXPECT_EQ(reader->setReadSize(100), 100);
    std::string data = pattern(5000);
    source.put(data);
    ASSERT_TRUE(run_until([&] { return owner.received.size() == data.size(); }));
    EXPECT_EQ(owner.received, data);
    for (uint32_t n : owner.chunks)
        EXPECT_LE(n, 100u);
    EXPECT_EQ(reader->setReadSize(1 << 20), 100);
    EXPECT_EQ(reader->setReadSize(1), GenericIOInputListener::kBufferSize);
    delete reader;
}

TEST(InputListener, ALargeRelayedStreamArrivesIntactAndInOrder) {
    Owner owner;
    Pipe source;
    GenericIOInputListener *reader = new GenericIOInputListener(source.r, &owner, false);
    std::string data = pattern(1 << 20);
    std::thread feeder([&] {
        for (size_t at = 0; at < data.size(); at += 10000)
            source.put(data.substr(at, 10000));
        source.closeWrite();
    });
    bool ended = run_until([&] { return reader->isAtEnd(); }, 60000);
    feeder.join();
    ASSERT_TRUE(ended);
    EXPECT_TRUE(owner.received == data);
    for (uint32_t n : owner.chunks)
        EXPECT_LE(n, static_cast<uint32_t>(GenericIOInputListener::kBufferSize));
    delete reader;
}

TEST(InputListener, RelayedEndForAFileAndForDevNull) {
    testutil::TempDir temp("ut_overlapped_");
    const std::string path = temp.path("data");
    std::string data = pattern(40000);
    testutil::write_file(path, data);
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    {
        Owner owner;
        GenericIOInputListener *reader = new GenericIOInputListener(fd, &owner, false);
        ASSERT_TRUE(run_until([&] { return reader->isAtEnd(); }));
        EXPECT_TRUE(owner.received == data);
        EXPECT_EQ(owner.chunks.back(), 0u);
        delete reader;
    }
    close(fd);

    int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(null_fd, 0);
    Owner owner;
    GenericIOInputListener *reader = new GenericIOInputListener(null_fd, &owner, false);
    ASSERT_TRUE(run_until([&] { return reader->isAtEnd(); }));
    EXPECT_EQ(owner.chunks, std::vector<uint32_t>{0});
    EXPECT_EQ(owner.closed, 1);
    delete reader;
    close(null_fd);
}

TEST(InputListener, PipeModeEndsWithoutAnEmptyDelivery) {
    Owner owner;
    Pipe p;
    GenericIOInputListener *reader = new GenericIOInputListener(p.r, &owner, true);
    p.put("xyz");
    p.closeWrite();
    ASSERT_TRUE(run_until([&] { return reader->isAtEnd(); }));
    EXPECT_EQ(owner.received, "xyz");
    EXPECT_EQ(std::count(owner.chunks.begin(), owner.chunks.end(), 0u), 0);
    EXPECT_EQ(owner.closed, 1);
    delete reader; // the pipe end stays the caller's
    EXPECT_EQ(fcntl(p.r, F_GETFD), FD_CLOEXEC);
}

TEST(InputListener, DisabledInputWaitsUntilEnabled) {
    Owner owner;
    Pipe p;
    GenericIOInputListener *reader = new GenericIOInputListener(p.r, &owner, true);
    reader->setInputEnabled(false);
    EXPECT_FALSE(reader->wantsCompletion());
    p.put("data");
    for (int i = 0; i < 3; i++)
        IdleNotifier::get()->notifySocketActivity(20, true, true);
    EXPECT_EQ(owner.received, "");
    reader->setInputEnabled(true);
    ASSERT_TRUE(run_until([&] { return owner.received == "data"; }));
    delete reader;
}

TEST(InputListener, ReadNow) {
    for (bool pipe_mode : {true, false}) {
        Owner owner;
        Pipe p;
        GenericIOInputListener *reader = new GenericIOInputListener(p.r, &owner, pipe_mode);
        uint8_t buf[16] = {};
        EXPECT_EQ(reader->readNow(buf, 0), 0u);
        p.put("abcdef");
        uint32_t got = reader->readNow(buf, 4);
        ASSERT_GE(got, 1u);
        std::string all(reinterpret_cast<char *>(buf), got);
        while (all.size() < 6) {
            got = reader->readNow(buf, 10);
            ASSERT_GE(got, 1u);
            all.append(reinterpret_cast<char *>(buf), got);
        }
        EXPECT_EQ(all, "abcdef") << pipe_mode;
        EXPECT_TRUE(owner.received.empty());
        p.closeWrite();
        EXPECT_EQ(reader->readNow(buf, 10), 0u);
        EXPECT_TRUE(reader->isAtEnd());
        EXPECT_EQ(reader->readNow(buf, 10), 0u);
        delete reader;
    }
}

TEST(InputListener, BlockingReadReturnsWhatCameAndEndsAtTheEnd) {
    Owner owner;
    Pipe p;
    GenericIOInputListener *reader = new GenericIOInputListener(p.r, &owner, false);
    // Arrives before any blocking read: goes to dataReceived.
    p.put("early");
    ASSERT_TRUE(run_until([&] { return owner.received == "early"; }));

    uint8_t buf[10];
    memset(buf, '.', sizeof buf);
    p.put("abcd");
    EXPECT_EQ(owner.readBlocking(reader, buf, 10), 4u);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(buf), 10), "abcd......");
    EXPECT_EQ(owner.received, "early");
    // The read is over: later bytes go to dataReceived, not into buf.
    p.put("late");
    ASSERT_TRUE(run_until([&] { return owner.received == "earlylate"; }));
    EXPECT_EQ(std::string(reinterpret_cast<char *>(buf), 10), "abcd......");

    p.closeWrite();
    EXPECT_EQ(owner.readBlocking(reader, buf, 10), 0u);
    EXPECT_TRUE(reader->isAtEnd());
    EXPECT_EQ(owner.readBlocking(reader, buf, 10), 0u);
    EXPECT_EQ(owner.readBlocking(nullptr, buf, 10), 0u);
    delete reader;
}

TEST(InputListenerDeath, APipeThatCannotBeCreatedIsReported) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            Owner owner;
            owner.errors_to_stderr = true;
            {
                // The undefined-behaviour sanitizer needs descriptors of its
                // own the first time it checks a type: meet the types first.
                Pipe p;
                delete new GenericIOInputListener(p.r, &owner, true);
                delete new GenericIOOutputWriter(p.w, &owner, true);
                CommonIOListener &base = owner;
                base.isInputAtEnd();
            }
            // No descriptor left for a pipe.
            int probe = dup(2);
            close(probe);
            rlimit limit;
            limit.rlim_cur = limit.rlim_max = static_cast<rlim_t>(probe);
            setrlimit(RLIMIT_NOFILE, &limit);
            GenericIOInputListener reader(0, &owner, false);
            GenericIOOutputWriter writer(1, &owner, false);
            if (reader.isOpen() || writer.isOpen())
                _exit(2);
            writer.write("x", 1); // stays pending, harmlessly
            _exit(0);
        },
        ::testing::ExitedWithCode(0), "^Failed to create pipeFailed to create pipe$");
}

// ---- Writers ----

// The writer's hold is timed by ut_tick_count; these tests step it by hand.
uint32_t writer_clock_now = 0;
uint32_t writer_clock() {
    return writer_clock_now;
}
struct HandClock {
    HandClock() { previous = ut_set_tick_source(writer_clock); }
    ~HandClock() { ut_set_tick_source(previous); }
    ut_tick_source previous;
};

// A wait that does not sleep asks the system about a relayed input only
// after its relay passed something on (or once after each new read).
TEST(InputListener, RelayedInputIsLookedAtOnlyAfterItsRelayMoved) {
    Owner owner;
    Pipe p;
    GenericIOInputListener *in = new GenericIOInputListener(p.r, &owner, false);
    EXPECT_TRUE(in->mayBeReady()); // its first read was just armed
    EXPECT_FALSE(in->mayBeReady());
    EXPECT_FALSE(in->mayBeReady());
    p.put("line\n");
    ASSERT_TRUE(run_until([&] { return owner.received == "line\n"; }));
    // The delivery armed a new read: one more look, then none.
    EXPECT_TRUE(in->mayBeReady());
    EXPECT_FALSE(in->mayBeReady());
    // The end of the stream moves the relay too.
    p.closeWrite();
    ASSERT_TRUE(run_until([&] { return in->isAtEnd(); }));
    EXPECT_EQ(owner.closed, 1);
    delete in;
}

TEST(OutputWriter, WritesHeldBackGoOutAsOneBeforeTheLoopSleeps) {
    HandClock clock;
    Owner owner;
    Pipe p;
    GenericIOOutputWriter *writer = new GenericIOOutputWriter(p.w, &owner, true);
    writer->write("a", 1);
    writer->write("b", 1);
    writer->write("c", 1);
    writer->write("d", 1);
    EXPECT_TRUE(writer->isWriting());
    // A wait that does not sleep, soon after: still held back.
    IdleNotifier::get()->notifySocketActivity(0, true, true);
    EXPECT_EQ(p.drain(), "");
    EXPECT_TRUE(writer->isWriting());
    // A wait that may sleep (briefly: nothing wakes it): everything goes out
    // in one write first.
    IdleNotifier::get()->notifySocketActivity(50, true, true);
    EXPECT_EQ(p.drain(), "abcd");
    EXPECT_FALSE(writer->isWriting());
    EXPECT_FALSE(writer->isFinished());
    delete writer;
}

TEST(OutputWriter, HeldBytesLeaveOnceTheyWaitedTheHoldTime) {
    HandClock clock;
    Owner owner;
    Pipe p;
    GenericIOOutputWriter *writer = new GenericIOOutputWriter(p.w, &owner, true);
    writer->write("one\n", 4);
    writer_clock_now += GenericIOOutputWriter::kWriteHoldMs - 1;
    IdleNotifier::get()->notifySocketActivity(0, true, true);
    EXPECT_EQ(p.drain(), "");
    writer_clock_now += 1;
    // The first write after a wait leaves the hold to the next wait: the
    // pass it belongs to goes on to that wait.
    writer->write("two\n", 4);
    EXPECT_EQ(p.drain(), "");
    // A further write in the same pass, after the hold time, takes
    // everything with it at once.
    writer->write("2b\n", 3);
    EXPECT_EQ(p.drain(), "one\ntwo\n2b\n");
    // So does a wait that does not sleep, after the first write of a pass.
    writer->write("2c\n", 3);
    writer_clock_now += GenericIOOutputWriter::kWriteHoldMs;
    IdleNotifier::get()->notifySocketActivity(0, true, true);
    writer->write("2d\n", 3);
    EXPECT_EQ(p.drain(), "2c\n");
    IdleNotifier::get()->notifySocketActivity(0, true, true);
    EXPECT_EQ(p.drain(), "");
    writer_clock_now += GenericIOOutputWriter::kWriteHoldMs;
    IdleNotifier::get()->notifySocketActivity(0, true, true);
    EXPECT_EQ(p.drain(), "2d\n");
    // And a non-sleeping wait after a later write.
    writer->write("three\n", 6);
    writer_clock_now += GenericIOOutputWriter::kWriteHoldMs;
    IdleNotifier::get()->notifySocketActivity(0, true, true);
    EXPECT_EQ(p.drain(), "three\n");
    // And a large amount needs no wait at all (in a pipe with room for it).
    ASSERT_GE(fcntl(p.w, F_SETPIPE_SZ, static_cast<int>(GenericIOOutputWriter::kWriteFlushBytes)),
              static_cast<int>(GenericIOOutputWriter::kWriteFlushBytes));
    std::string big(GenericIOOutputWriter::kWriteFlushBytes, 'x');
    writer->write(big.data(), static_cast<uint32_t>(big.size()));
    EXPECT_EQ(p.drain().size(), big.size());
    EXPECT_FALSE(writer->isWriting());
    delete writer;
}

TEST(OutputWriter, WritesIssuedWhileOneIsInFlightGoOutAsOne) {
    Owner owner;
    Pipe p;
    GenericIOOutputWriter *writer = new GenericIOOutputWriter(p.w, &owner, true);
    // Fill the pipe so that the first write stays in flight.
    std::string fill = pattern(300000);
    writer->write(fill.data(), static_cast<uint32_t>(fill.size()));
    writer->flush();
    EXPECT_TRUE(writer->isWriting());
    writer->write("b", 1);
    writer->write("c", 1);
    std::string got;
    ASSERT_TRUE(run_until([&] {
        got += p.drain();
        return !writer->isWriting();
    }));
    got += p.drain();
    EXPECT_EQ(got, fill + "bc");
    delete writer;
}

TEST(OutputWriter, AClosedPipeFinishesThePipeWriter) {
    Owner owner;
    Pipe p;
    GenericIOOutputWriter *writer = new GenericIOOutputWriter(p.w, &owner, true);
    p.closeRead();
    writer->write("x", 1);
    ASSERT_TRUE(run_until([&] { return !writer->isWriting(); }));
    EXPECT_TRUE(writer->isFinished());
    EXPECT_TRUE(owner.errors.empty());
    delete writer;
}

TEST(OutputWriter, WriteAndWaitAndWaitForWriter) {
    Owner owner;
    Pipe p;
    GenericIOOutputWriter *writer = new GenericIOOutputWriter(p.w, &owner, true);
    writer->writeAndWait("hello", 5);
    EXPECT_FALSE(writer->isWriting());
    EXPECT_EQ(p.drain(), "hello");

    fcntl(p.r, F_SETFL, fcntl(p.r, F_GETFL) & ~O_NONBLOCK);
    std::string data = pattern(300000); // more than the pipe holds
    Collector collector(p.r);
    writer->write(data.data(), static_cast<uint32_t>(data.size()));
    owner.waitForWriter(writer);
    EXPECT_FALSE(writer->isWriting());
    delete writer;
    p.closeWrite();
    collector.join();
    EXPECT_TRUE(collector.data == data);
}

// The relay's destination as the standard streams come: blocking, or opened
// non-blocking by whoever made it (a full pipe then refuses instead of
// waiting, and the relay waits for room itself).
class RelayedOutput : public testing::TestWithParam<bool> {};
INSTANTIATE_TEST_SUITE_P(Destination, RelayedOutput, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool> &info) {
                             return info.param ? "NonBlocking" : "Blocking";
                         });

TEST_P(RelayedOutput, ArrivesWholeAndDestroyingDrainsIt) {
    Owner owner;
    Pipe destination;
    if (GetParam())
        fcntl(destination.w, F_SETFL, fcntl(destination.w, F_GETFL) | O_NONBLOCK);
    Collector collector(destination.r, GetParam() ? 300 : 0);
    GenericIOOutputWriter *writer = new GenericIOOutputWriter(destination.w, &owner, false);
    std::string expected;
    // Chunks ending in 0xFF are ordinary data.
    for (int i = 0; i < 5; i++) {
        std::string chunk = "line " + std::to_string(i) + "\xFF";
        writer->write(chunk.data(), static_cast<uint32_t>(chunk.size()));
        expected += chunk;
        run_until([&] { return !writer->isWriting(); });
    }
    std::string big = pattern(1 << 20);
    for (size_t at = 0; at < big.size(); at += 4096)
        writer->write(big.data() + at, 4096);
    expected += big;
    for (int i = 0; i < 3; i++)
        IdleNotifier::get()->notifySocketActivity(0, true, true);
    std::string tail = "the last words\n";
    writer->write(tail.data(), static_cast<uint32_t>(tail.size()));
    expected += tail;
    EXPECT_TRUE(writer->isWriting());
    delete writer; // writes out what is in flight and pending, then ends the relay
    destination.closeWrite();
    collector.join();
    EXPECT_EQ(collector.data.size(), expected.size());
    EXPECT_TRUE(collector.data == expected);
    EXPECT_TRUE(owner.errors.empty());
}

TEST(OutputWriter, DestroyingAWriterWhoseRelayEndedDoesNotWait) {
    Owner owner;
    Pipe destination;
    destination.closeRead();
    GenericIOOutputWriter *writer = new GenericIOOutputWriter(destination.w, &owner, false);
    EXPECT_FALSE(writer->isFinished());
    writer->write("x", 1);
    ASSERT_TRUE(run_until([&] { return writer->isFinished(); }));
    // Its pipe is closed now: later writes fail quietly instead of piling up.
    writer->write("more", 4);
    ASSERT_TRUE(run_until([&] { return !writer->isWriting(); }));
    writer->write("still more", 10);
    auto start = std::chrono::steady_clock::now();
    delete writer;
    EXPECT_LT(elapsed_ms(start), 30000);
    EXPECT_TRUE(owner.errors.empty());
}

// ---- Freeing I/O blocks later ----

using testutil::fake_now;
using testutil::fake_ticks;
std::vector<UTOverlapped *> freed;
void record_free(UTOverlapped *block) {
    freed.push_back(block);
}

TEST(FreeOverlapped, BlocksAreFreedByATimerAfterTheDelay) {
    IdleNotifier *notifier = IdleNotifier::get();
    ut_tick_source old = ut_set_tick_source(fake_ticks);
    ut_set_overlapped_free_hook(record_free);
    fake_now = 0;
    notifier->notifyTimers(true); // whatever older tests left is due by now
    freed.clear();
    fake_now = 100;
    UTOverlapped *block = ut_new_overlapped();
    ut_free_overlapped_later(block);
    Owner owner;
    Pipe p;
    GenericIOInputListener *reader = new GenericIOInputListener(p.r, &owner, true);
    UTOverlapped *reader_block = reader->overlapped();
    delete reader;
    fake_now += kFreeOverlappedDelayMs - 1;
    notifier->notifyTimers(true);
    EXPECT_TRUE(freed.empty());
    fake_now += 1;
    notifier->notifyTimers(true);
    EXPECT_EQ(freed, (std::vector<UTOverlapped *>{block, reader_block}));
    fake_now += kFreeOverlappedDelayMs;
    notifier->notifyTimers(true); // each timer fired once and went
    EXPECT_EQ(freed.size(), 2u);
    ut_set_overlapped_free_hook(nullptr);
    ut_set_tick_source(old);
}

} // namespace
