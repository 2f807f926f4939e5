// A tick source the event-loop tests set by hand: fake_now is what
// fake_ticks returns, and FakeClockAt<Start> installs it for each test,
// starting at Start, and puts the real source back afterwards.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>

#include "eventloop/ut_retry.h"

namespace testutil {

inline uint32_t fake_now = 0;
inline uint32_t fake_ticks() {
    return fake_now;
}

template <uint32_t Start>
class FakeClockAt : public ::testing::Test {
protected:
    void SetUp() override {
        fake_now = Start;
        old_ = ut_set_tick_source(fake_ticks);
    }
    void TearDown() override { ut_set_tick_source(old_); }

private:
    ut_tick_source old_ = nullptr;
};

} // namespace testutil
