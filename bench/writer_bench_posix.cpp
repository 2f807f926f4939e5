// The output writer's part of a reported line, on a real pipe, and the loop's pass.
#include <benchmark/benchmark.h>
#include <cstdint>
#include <thread>
#include <unistd.h>

#include "eventloop/ut_idle.h"
#include "eventloop/ut_overlapped.h"
#include "eventloop/ut_stdio.h"
#include "foundation/genalloc.h"

namespace {

// The output writer's part of a reported line: the line's write and the
// loop's look at the hold before its wait, into a pipe that a thread drains
// (the loop runs the writer's completions whenever a write stays in flight).
class BenchWriterOwner : public CommonIOListener {
public:
    void dataReceived(const uint8_t *, uint32_t) override {}
    void writeString(const char *) override {}
    void write(const void *, uint32_t) override {}
    void writeStringAndWait(const char *, bool) override {}
    void writeAndWait(const void *, uint32_t, bool) override {}
    void reportError(const char *) override {}
    bool isInputAtEnd() override { return false; }
    void setInputEnabled(bool) override {}
};

void OutputWriterLinePass(benchmark::State &state) {
    int fds[2];
    if (pipe(fds) != 0) {
        state.SkipWithError("pipe");
        return;
    }
    std::thread drain([&] {
        char buf[65536];
        while (read(fds[0], buf, sizeof buf) > 0) {
        }
    });
    {
        BenchWriterOwner owner;
        GenericIOOutputWriter writer(fds[1], &owner, true);
        static const char kLine[] = "filter_match (10,2,1,0,13200,99740) \"task08\" \"Status\" \"Blocked\" 0 "
                                    "243497021772966 0 332041393326771 false\n";
        uint32_t n = 0;
        for (auto _ : state) {
            writer.write(kLine, sizeof kLine - 1);
            writer.beforeWait(false);
            if ((++n & 1023) == 0 && writer.isWriting()) IdleNotifier::get()->notifySocketActivity(0, true, true);
        }
        while (writer.isWriting()) IdleNotifier::get()->notifySocketActivity(10, true, true);
    }
    close(fds[1]);
    drain.join();
    close(fds[0]);
}

// An async listener with nothing to do: a read armed on an idle pipe that a
// pass without sleep need not poll (the daemon's input between lines), or a
// writer with nothing in flight.
class IdleAsync : public AsyncIOListener {
public:
    IdleAsync(int fd, uint8_t op) : block(ut_new_overlapped()) {
        block->fd = fd;
        block->buffer = buf;
        block->length = 1;
        block->op = op;
    }
    ~IdleAsync() override { gen_free_hook(block); }
    bool isOpen() override { return true; }
    UTOverlapped *overlapped() override { return block; }
    void ioCompleted() override {}
    void setCompletion(uint32_t, uint32_t) override {}
    bool wantsCompletion() override { return true; }
    void beforeWait(bool) override {}
    bool mayBeReady() override { return false; }
    UTOverlapped *block;
    uint8_t buf[1] = {0};
};

// The loop's pass while a filter has matches to send: the wait step that may
// not sleep and the timer step, with their event-log records, over the three
// async listeners the daemon has (its input and its two output streams).
void LoopPassWithWorkWaiting(benchmark::State &state) {
    int fds[2];
    if (pipe(fds) != 0) {
        state.SkipWithError("pipe");
        return;
    }
    {
        IdleNotifier n(false);
        IdleAsync input(fds[0], UTOverlapped::kRead), out(fds[1], UTOverlapped::kNone),
            err(fds[1], UTOverlapped::kNone);
        n.addAsyncListener(&input);
        n.addAsyncListener(&out);
        n.addAsyncListener(&err);
        for (auto _ : state)
            n.notifySocketActivityThenTimers(0, true, true);
        n.removeAsyncListener(&err);
        n.removeAsyncListener(&out);
        n.removeAsyncListener(&input);
    }
    close(fds[0]);
    close(fds[1]);
}

} // namespace

BENCHMARK(OutputWriterLinePass);
BENCHMARK(LoopPassWithWorkWaiting);
