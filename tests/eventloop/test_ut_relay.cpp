// Relay threads: what they pass on, and that a running relay takes no memory
// (it would meet an exhausted heap beside the thread that ends the process).
#include "eventloop/ut_relay.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "common/test_pipe.h"
#include "foundation/genalloc.h"

namespace {

using testutil::Pipe;

// The allocation hooks while a relay runs: they count every call made on a
// thread other than the test's, and allocate as the defaults do.
std::thread::id g_test_thread;
std::atomic<int> g_foreign_calls{0};

void count_foreign() {
    if (std::this_thread::get_id() != g_test_thread) g_foreign_calls++;
}
void *counting_calloc(uint32_t count, uint32_t size) {
    count_foreign();
    return gen_calloc(count, size);
}
void *counting_realloc(void *pointer, int32_t size) {
    count_foreign();
    return gen_realloc(pointer, size);
}

// Reads from fd until it holds length bytes or ends; a relay that stalls
// fails the test after the bound instead of hanging it.
std::string read_bytes(int fd, size_t length, int seconds) {
    std::string out;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (out.size() < length) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        char buf[4096];
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

// A relay on either side copies its source across several chunks, and its
// thread makes no allocation from its start to its end.
TEST(Relay, CopiesWithoutAllocatingOnItsThread) {
    std::string text;
    for (size_t i = 0; text.size() < kRelayChunk * 2 + 100; i++) text += "line " + std::to_string(i) + "\n";
    for (bool input_side : {true, false}) {
        SCOPED_TRACE(input_side ? "input side" : "output side");
        Pipe source, destination;
        UTRelay *relay = ut_relay_create(source.r, destination.w, input_side);
        // The relay closes the end it owns.
        (input_side ? destination.w : source.r) = -1;
        g_test_thread = std::this_thread::get_id();
        g_foreign_calls = 0;
        gen_calloc_hook = counting_calloc;
        gen_realloc_hook = counting_realloc;
        int started = ut_relay_start(relay);
        source.put(text);
        source.closeWrite();
        std::string got = started == 0 ? read_bytes(destination.r, text.size(), 30) : "";
        ut_relay_release(relay, 30000);
        gen_calloc_hook = gen_calloc;
        gen_realloc_hook = gen_realloc;
        ASSERT_EQ(started, 0);
        EXPECT_EQ(got.size(), text.size());
        EXPECT_TRUE(got == text);
        EXPECT_EQ(g_foreign_calls.load(), 0);
    }
}

} // namespace
