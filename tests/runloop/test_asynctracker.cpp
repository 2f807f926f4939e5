// The asynchronous-operation tracker: ids, slots, blocking counts, finish
// callbacks and the mismatch warning.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "runloop/asynctracker.h"
#include "runloop/xswitch.h"

namespace {

// Exercises the tracker through its begin, look up, register and finish calls, checking ids, slot
// numbers, blocking counts and callbacks. The tracker and the switches are global state, so the
// fixture resets both around each test; the literal ids expected below rely on numbering
// restarting at 1. Callbacks leave their trace in a shared list, which is emptied before each
// test.
class AsyncTracker : public ::testing::Test {
protected:
    void SetUp() override {
        xswitch_init();
        asynctracker_reset();
        calls.clear();
    }
    void TearDown() override {
        asynctracker_reset();
        xswitch_init();
    }

public:
    // Static because the callbacks are plain functions that receive only the id halves and no
    // fixture pointer; public so that they can append to it.
    static std::vector<std::pair<int, uint64_t>> calls;
};

std::vector<std::pair<int, uint64_t>> AsyncTracker::calls;

void first_callback(uint32_t low, uint32_t high) {
    // The high half is widened before the shift, since shifting a 32-bit value by 32 is undefined.
    // Low 6 and high 0 give id 6.
    AsyncTracker::calls.emplace_back(1, (static_cast<uint64_t>(high) << 32) | low);
}
void second_callback(uint32_t low, uint32_t high) {
    AsyncTracker::calls.emplace_back(2, (static_cast<uint64_t>(high) << 32) | low);
}

TEST_F(AsyncTracker, IdsCountUpAndSlotsAreReused) {
    uint64_t a = asynctracker_begin(0, "readcfg a");
    EXPECT_EQ(a, 1u);
    uint64_t b = asynctracker_begin_fmt(0, "writecfg %s", "b");
    EXPECT_EQ(b, 2u);
    EXPECT_TRUE(asynctracker_is_pending(a));
    EXPECT_TRUE(asynctracker_is_pending(b));
    asynctracker_finish(a);
    EXPECT_FALSE(asynctracker_is_pending(a));
    uint64_t c = asynctracker_begin(0, "third");
    EXPECT_EQ(c, 3u);
    // 4 is the id that the next begin would hand out, so it must not count as pending yet.
    EXPECT_FALSE(asynctracker_is_pending(4));
    asynctracker_finish(b);
    asynctracker_finish(c);
    EXPECT_EQ(asynctracker_count_blocking(), 0);
}

TEST_F(AsyncTracker, SlotsAreTheSmallestFreeNumber) {
    uint64_t a = asynctracker_begin(0, "a");
    // Fatal on null, because the following lines dereference the result.
    ASSERT_NE(asynctracker_lookup(a), nullptr);
    EXPECT_EQ(asynctracker_lookup(a)->slot, 0u);
    EXPECT_STREQ(asynctracker_lookup(a)->text, "a");
    uint64_t b = asynctracker_begin(0, "b");
    EXPECT_EQ(asynctracker_lookup(b)->slot, 1u);
    asynctracker_finish(a);
    EXPECT_EQ(asynctracker_lookup(a), nullptr);
    // Finishing a freed slot 0 while b keeps slot 1, so c takes 0. A first argument of 1 yields
    // blocking 0, the inverse of the value passed.
    uint64_t c = asynctracker_begin(1, "c");
    EXPECT_EQ(asynctracker_lookup(c)->slot, 0u);
    EXPECT_EQ(asynctracker_lookup(c)->blocking, 0u);
    uint64_t d = asynctracker_begin(0, "d");
    // Ids keep counting although slots are reused: d is id 4 in slot 2.
    EXPECT_EQ(d, 4u);
    EXPECT_EQ(asynctracker_lookup(d)->slot, 2u);
    EXPECT_EQ(asynctracker_lookup(d)->blocking, 1u);
    asynctracker_finish(b);
    asynctracker_finish(d);
    asynctracker_finish(c);
    EXPECT_EQ(asynctracker_count_blocking(), 0);
}

TEST_F(AsyncTracker, FinishingTwiceWarns) {
    uint64_t a = asynctracker_begin(0, "x");
    asynctracker_finish(a);
    ::testing::internal::CaptureStderr();
    // Capture starts after the first finish, so the text checked comes from this second one alone.
    asynctracker_finish(a);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("async op mismatch on finish"), std::string::npos) << err;
}

TEST_F(AsyncTracker, BlockingCountsAndTheSwitch) {
    uint64_t fg = asynctracker_begin(0, "fg");
    uint64_t bg = asynctracker_begin(1, "bg");
    EXPECT_EQ(asynctracker_count_blocking(), 1);
    xswitch_values[XSW_BlockingCommands] = 1;
    // With the switch on, the background operation counts too, raising the total from 1 to 2.
    EXPECT_EQ(asynctracker_count_blocking(), 2);
    xswitch_values[XSW_BlockingCommands] = 0;
    asynctracker_finish(fg);
    EXPECT_EQ(asynctracker_count_blocking(), 0);
    asynctracker_finish(bg);
}

TEST_F(AsyncTracker, CallbacksRunInOrderWithTheIdHalves) {
    // Uses up ids 1 to 5, so a becomes 6 and differs from the callback tags 1 and 2.
    for (int i = 0; i < 5; i++)
        asynctracker_finish(asynctracker_begin(0, "filler"));
    uint64_t a = asynctracker_begin(0, "a");
    asynctracker_on_finish(a, second_callback);
    asynctracker_on_finish(a, first_callback);
    // A repeated registration is kept, not merged: three registrations give three calls.
    asynctracker_on_finish(a, second_callback);
    EXPECT_TRUE(calls.empty());
    asynctracker_finish(a);
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0], std::make_pair(2, a));
    EXPECT_EQ(calls[1], std::make_pair(1, a));
    EXPECT_EQ(calls[2], std::make_pair(2, a));
}

TEST_F(AsyncTracker, CallbackForAnIdNotOutstandingIsANonFatalAssertion) {
    ::testing::internal::CaptureStderr();
    asynctracker_on_finish(99, first_callback);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Non-fatal assertion failure"), std::string::npos) << err;
    EXPECT_TRUE(calls.empty());
}

} // namespace
