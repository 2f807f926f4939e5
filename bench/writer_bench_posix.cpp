// The output writer's part of a reported line, on a real pipe.
#include <benchmark/benchmark.h>
#include <cstdint>
#include <thread>
#include <unistd.h>

#include "eventloop/ut_idle.h"
#include "eventloop/ut_overlapped.h"
#include "eventloop/ut_stdio.h"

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

} // namespace

BENCHMARK(OutputWriterLinePass);
