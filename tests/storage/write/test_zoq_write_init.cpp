// The writer's start-up and its release, in a program of their own since
// both change the process's message hook and converter switches: what
// ZOQWrite_Init installs (the limiter in front of its handler, the switches
// at their defaults) lasts until ZOQWrite_Release, which gives back the hook
// and the switches it found and lets the next start-up begin afresh.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/genalloc.h"
#include "foundation/genformat.h"
#include "foundation/genout.h"
#include "storage/common/cvtswitch.h"
#include "storage/write/zoq_write.h"

namespace {

std::vector<std::string> g_outside, g_inside;

void keep(std::vector<std::string> &into, const char *format, va_list args) {
    char *text = gen_vstrdupf(format, args);
    into.push_back(text);
    gen_free_hook(text);
}
void outside(gen_message_code, const char *format, va_list args) { keep(g_outside, format, args); }
void inside(gen_message_code, const char *format, va_list args) { keep(g_inside, format, args); }
void other_handler(gen_message_code, const char *, va_list) { ADD_FAILURE() << "a later start-up's handler"; }

void send(gen_message_code code, const char *format, ...) {
    va_list args;
    va_start(args, format);
    gen_message_hook(code, format, args);
    va_end(args);
}

std::vector<uint8_t> switch_values() { return std::vector<uint8_t>(cvtswitch.value, cvtswitch.value + CVT_Count); }

// Two rounds of start-up and release, as two exports of one process make
// them: inside a round, messages pass the limiter to the handler (25 counted
// ones, then only codes 0 to 2) and the switches are the defaults, whatever
// a second start-up asks; after the release, messages reach the hook that
// was there before, the switches are as they were set before, and the next
// round counts from 0 again.
TEST(WriterInit, ReleaseGivesBackTheHookAndTheSwitchesAndRestartsTheCount) {
    gen_message_fn saved = gen_message_hook;
    gen_message_hook = outside;
    cvtswitch_init();
    const std::vector<uint8_t> defaults = switch_values();
    ASSERT_TRUE(cvtswitch_set("UseAbsoluteTime", 0));
    ASSERT_TRUE(cvtswitch_set("CreateBinaryStatuses", 0));
    ASSERT_TRUE(cvtswitch_set("GenerateQMT", 1));
    const std::vector<uint8_t> set = switch_values();
    ASSERT_NE(set, defaults);

    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(round);
        g_outside.clear();
        g_inside.clear();
        EXPECT_TRUE(ZOQWrite_Init(nullptr, inside));
        EXPECT_EQ(gen_message_hook, ZOQWrite_LimitMessages);
        EXPECT_EQ(switch_values(), defaults);
        // A start-up while one holds changes nothing.
        cvtswitch.value[CVT_WriteStats] = 1;
        EXPECT_TRUE(ZOQWrite_Init(nullptr, other_handler));
        EXPECT_EQ(cvtswitch.value[CVT_WriteStats], 1);
        cvtswitch.value[CVT_WriteStats] = 0;
        for (int i = 1; i <= 30; i++)
            send(4, "warning %d", i);
        send(3, "dropped");
        ASSERT_EQ(g_inside.size(), 26u);
        EXPECT_EQ(g_inside.front(), "warning 1");
        EXPECT_EQ(g_inside.back(), "future warning messages will be suppressed\n");

        ZOQWrite_Release();
        EXPECT_EQ(gen_message_hook, outside);
        EXPECT_EQ(switch_values(), set);
        send(3, "error after");
        send(4, "warning after");
        EXPECT_EQ(g_outside, (std::vector<std::string>{"error after", "warning after"}));
        EXPECT_EQ(g_inside.size(), 26u);
        // A second release gives nothing back again.
        gen_message_hook = saved;
        ZOQWrite_Release();
        EXPECT_EQ(gen_message_hook, saved);
        EXPECT_EQ(switch_values(), set);
        gen_message_hook = outside;
    }
    gen_message_hook = saved;
    cvtswitch_init();
}

} // namespace
