/*
 * Runs nested timing passes on a clock set by hand and checks the time and memory charged to each,
 * the two printed tables and the assertions that stop misuse. A test moves the clock with at,
 * opens and closes passes in stack order, and then reads the figures through gen_pass_find. A pass
 * has a total, which includes the named passes inside it, and an own share, which does not; time
 * and memory in nameless passes count for neither. The pass records and the clock hook are global,
 * so the fixture resets them around every test.
 */
#include "foundation/genpass.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "foundation/genalloc.h"
#include "test_files.h"

namespace {

// Milliseconds. Time stands still until a test calls at, so the expected figures are exact however
// slowly the test runs.
int64_t fake_now = 0;
int64_t fake_clock() { return fake_now; }

class PassTest : public testing::Test {
protected:
    void SetUp() override {
        gen_pass_reset();
        fake_now = 0;
        gen_pass_clock_hook = fake_clock;
    }
    void TearDown() override {
        gen_pass_reset();
        // Puts the real clock back, so that code run after this fixture does not measure with the
        // frozen one.
        gen_pass_clock_hook = gen_pass_clock;
    }
    static void at(int64_t ms) { fake_now = ms; }
    // The block is freed at once, yet its count * size bytes stay charged: the figures add up what
    // was requested, not what is still in use.
    static void allocate(uint32_t count, uint32_t size) { gen_free_hook(gen_pass_malloc(count, size)); }
    static std::string printed(void (*print)(FILE *)) {
        char *buf = nullptr;
        size_t size = 0;
        FILE *f = open_memstream(&buf, &size);
        print(f);
        // The buffer and size of open_memstream are dependable only after a flush or close, so the
        // stream is closed before the text is read. The buffer comes from malloc and is released
        // with free.
        fclose(f);
        std::string text(buf, size);
        free(buf);
        return text;
    }
};

TEST_F(PassTest, NestedPassesSplitOwnAndTotal) {
    at(0);
    // gen_pass_start returns the pass that was running before, or null when there was none;
    // starting B below therefore returns A.
    EXPECT_EQ(gen_pass_start("A"), nullptr);
    allocate(10, 4);
    at(100);
    const gen_pass *a = gen_pass_find("A");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(gen_pass_start("B"), a);
    allocate(1, 100);
    at(350);
    gen_pass_end("B");
    at(400);
    gen_pass_end("A");
    const gen_pass *b = gen_pass_find("B");
    ASSERT_NE(b, nullptr);
    // B runs from 100 to 350. A runs from 0 to 400, and its own time is 400 - 250 = 150. Memory
    // splits the same way: 40 + 100 bytes in total, 40 of its own.
    EXPECT_EQ(b->total_ms, 250);
    EXPECT_EQ(b->own_ms, 250);
    EXPECT_EQ(a->total_ms, 400);
    EXPECT_EQ(a->own_ms, 150);
    EXPECT_EQ(b->total_memory, 100u);
    EXPECT_EQ(b->own_memory, 100u);
    EXPECT_EQ(a->total_memory, 140u);
    EXPECT_EQ(a->own_memory, 40u);
    EXPECT_EQ(a->entries, 1);
    EXPECT_FALSE(a->active);
    EXPECT_EQ(gen_pass_find("C"), nullptr);
    EXPECT_EQ(gen_pass_find(nullptr), nullptr);
}

TEST_F(PassTest, ANamelessPassIsTakenOutOfEveryEnclosingPass) {
    at(0);
    gen_pass_start("outer");
    at(5);
    gen_pass_start("A");
    at(10);
    gen_pass_start(nullptr);
    allocate(1, 64);
    at(60);
    gen_pass_end(nullptr);
    at(100);
    gen_pass_end("A");
    at(120);
    gen_pass_end("outer");
    const gen_pass *a = gen_pass_find("A"), *outer = gen_pass_find("outer");
    // A lasts 95 ms, less the 50 of the nameless pass. The outer pass lasts 120, less the same 50,
    // which leaves 70, and its own time is 70 - 45 = 25.
    EXPECT_EQ(a->total_ms, 45);
    EXPECT_EQ(a->own_ms, 45);
    EXPECT_EQ(a->total_memory, 0u);
    EXPECT_EQ(outer->total_ms, 70);
    EXPECT_EQ(outer->own_ms, 25);
    EXPECT_EQ(outer->own_memory, 0u);
}

// Each nameless pass is taken out of every pass around it, an enclosing
// nameless one included, and the outer nameless pass takes out only what the
// inner one left in: A keeps the 60 ms and 32 bytes that ran outside both.
TEST_F(PassTest, NestedNamelessPassesAreTakenOutAtEveryLevel) {
    at(0);
    gen_pass_start("A");
    at(10);
    gen_pass_start(nullptr);
    at(20);
    gen_pass_start(nullptr);
    allocate(1, 8);
    at(30);
    gen_pass_end(nullptr);
    allocate(1, 16);
    at(50);
    gen_pass_end(nullptr);
    allocate(1, 32);
    at(100);
    gen_pass_end("A");
    const gen_pass *a = gen_pass_find("A");
    // The inner nameless pass takes out 10 ms and the outer one the other 30 of its 40, so 100 -
    // 10 - 30 = 60. Taking out the full 40 as well as the 10 would count the inner span twice and
    // leave 50.
    EXPECT_EQ(a->total_ms, 60);
    EXPECT_EQ(a->own_ms, 60);
    EXPECT_EQ(a->total_memory, 32u);
    EXPECT_EQ(a->own_memory, 32u);
    EXPECT_EQ(a->entries, 1);
}

// Nameless passes three deep with a named pass between them: each pass keeps
// exactly the time and memory it spent outside nameless passes.
TEST_F(PassTest, EachMillisecondOutsideNamelessPassesCountsOnceAtEveryLevel) {
    at(0);
    gen_pass_start("outer");
    // Each allocation is a different power of two, so a sum shows exactly which allocations were
    // counted.
    allocate(1, 1);
    at(10);
    gen_pass_start(nullptr);
    allocate(1, 2);
    at(20);
    gen_pass_start("B");
    allocate(1, 4);
    at(30);
    gen_pass_start(nullptr);
    allocate(1, 8);
    at(40);
    gen_pass_start(nullptr);
    allocate(1, 16);
    at(45);
    gen_pass_end(nullptr);
    allocate(1, 32);
    at(60);
    gen_pass_end(nullptr);
    allocate(1, 64);
    at(80);
    gen_pass_end("B");
    allocate(1, 128);
    at(100);
    gen_pass_end(nullptr);
    allocate(1, 256);
    at(150);
    gen_pass_end("outer");
    const gen_pass *outer = gen_pass_find("outer"), *b = gen_pass_find("B");
    EXPECT_EQ(b->total_ms, 30);     // 20-30 and 60-80
    EXPECT_EQ(b->own_ms, 30);
    EXPECT_EQ(b->total_memory, 68u); // 4 + 64
    EXPECT_EQ(b->own_memory, 68u);
    EXPECT_EQ(outer->total_ms, 60); // 0-10 and 100-150
    // B's 30 ms are not subtracted here: B ran inside a nameless pass, so its time had already
    // left the outer total.
    EXPECT_EQ(outer->own_ms, 60);
    EXPECT_EQ(outer->total_memory, 257u); // 1 + 256
    EXPECT_EQ(outer->own_memory, 257u);
}

// A pass entered again while it runs is a nameless pass, ended with NULL:
// the recursion's time is out of the pass itself and of every pass around
// it, and the entry is not counted. Own time stays total time less the
// totals of the named passes inside.
TEST_F(PassTest, APassEnteredAgainIsANamelessPass) {
    at(0);
    gen_pass_start("run");
    at(50);
    const gen_pass *run = gen_pass_find("run");
    EXPECT_EQ(gen_pass_start("walk"), run);
    const gen_pass *walk = gen_pass_find("walk");
    at(150);
    // The second start returns walk itself, the pass running at that moment, and opens a nameless
    // pass on top of it.
    EXPECT_EQ(gen_pass_start("walk"), walk);
    allocate(2, 10);
    at(350);
    gen_pass_end(nullptr);
    at(450);
    gen_pass_end("walk");
    at(500);
    gen_pass_end("run");
    // walk spans 50 to 450, less the 200 ms entered again. run spans 500 ms, less the same 200,
    // and its own time is 300 - 200 = 100.
    EXPECT_EQ(walk->total_ms, 200);
    EXPECT_EQ(walk->own_ms, 200);
    EXPECT_EQ(walk->entries, 1);
    EXPECT_EQ(walk->total_memory, 0u);
    EXPECT_EQ(run->total_ms, 300);
    EXPECT_EQ(run->own_ms, 100);
    EXPECT_EQ(run->total_memory, 0u);
    EXPECT_FALSE(walk->active);
    // The stack is empty again.
    EXPECT_EQ(gen_pass_start("next"), nullptr);
    gen_pass_end("next");

    // Alone: 400 ms of which 200 were spent entered again.
    gen_pass_reset();
    at(0);
    gen_pass_start("A");
    at(100);
    gen_pass_start("A");
    at(300);
    gen_pass_end(nullptr);
    at(400);
    gen_pass_end("A");
    EXPECT_EQ(gen_pass_find("A")->total_ms, 200);
    EXPECT_EQ(gen_pass_find("A")->own_ms, 200);
}

TEST_F(PassTest, TablesOfTimeAndMemory) {
    at(0);
    gen_pass_start("parse");
    allocate(3, 1000);
    at(100);
    gen_pass_start("io");
    allocate(10, 100);
    at(600);
    gen_pass_end("io");
    at(1100);
    gen_pass_end("parse");
    // The 900 ms between the two runs of parse belong to no pass and appear in no figure. The
    // second run adds to the first: 1100 + 900 = 2000 in total, and 600 + 900 = 1500 of its own.
    at(2000);
    gen_pass_start("parse");
    at(2900);
    gen_pass_end("parse");
    // The heading is cut to the width of the longest row label, here 14 characters for "Time in
    // parse:". Percentages and the last line are based on own figures, so nested time is not
    // counted twice: 1.5 of 2.0 seconds is 75%.
    EXPECT_EQ(printed(gen_print_pass_times),
              "Pass_timing_re  Time____  Pct_  Time_w/_subpasses  Entries\n"
              "Time in parse:    1.500s   75%             2.000s        2\n"
              "Time in io:       0.500s   25%             0.500s        1\n"
              "Total surveyed time:   2.000s\n");
    EXPECT_EQ(printed(gen_print_pass_memory),
              "\n"
              "Pass_memory_resu  Mem______  Pct_  Mem_w/_subpasses  Entries\n"
              "Memory in parse:       3000   75%              4000        2\n"
              "Memory in io:          1000   25%              1000        1\n"
              "Total surveyed memory allocation: 4000\n");
    // The lookup by name still works after the sorting by size.
    EXPECT_EQ(gen_pass_find("io")->own_ms, 500);
    EXPECT_EQ(gen_pass_find("parse")->own_ms, 1500);
}

// The clock does not move, so the sum is 0; the percentage must print as 0 instead of coming from
// a division by zero.
TEST_F(PassTest, NothingRecordedGivesZeroPercent) {
    gen_pass_start("idle");
    gen_pass_end("idle");
    EXPECT_EQ(printed(gen_print_pass_times),
              "Pass_timing_r  Time____  Pct_  Time_w/_subpasses  Entries\n"
              "Time in idle:    0.000s    0%             0.000s        1\n"
              "Total surveyed time:   0.000s\n");
}

TEST_F(PassTest, MemoryIsCountedOnlyThroughThePassAllocator) {
    gen_pass_start("m");
    // A zero count returns null and charges nothing.
    void *p = gen_pass_malloc(0, 100);
    EXPECT_EQ(p, nullptr);
    void *q = gen_pass_malloc(4, 8);
    ASSERT_NE(q, nullptr);
    for (int i = 0; i < 32; ++i) EXPECT_EQ(static_cast<unsigned char *>(q)[i], 0);
    gen_free_hook(q);
    // An allocation through the general hook while the pass runs is not charged, so the 32 bytes
    // below are those of q alone.
    gen_free_hook(gen_calloc_hook(1, 1000));
    gen_pass_end("m");
    EXPECT_EQ(gen_pass_find("m")->total_memory, 32u);
}

TEST_F(PassTest, TheRealClockAdvancesWithProcessorTime) {
    gen_pass_clock_hook = gen_pass_clock;
    int64_t start = gen_pass_clock();
    // The loop keeps the processor busy because a sleep would use hardly any processor time. The
    // volatile variable keeps its work from being optimized away.
    volatile uint64_t sink = 0;
    while (gen_pass_clock() - start < 30) sink = sink + 1;
    EXPECT_GE(gen_pass_clock() - start, 30);
}

// This function and the misuse cases after it run in the child process of EXPECT_EXIT, so the
// passes they leave open do not reach later tests.
void end_other_name() {
    gen_pass_start("A");
    gen_pass_end("B");
}
void end_empty_stack() { gen_pass_end("A"); }
void end_nameless_as_named() {
    gen_pass_start("A");
    gen_pass_end(nullptr);
}
void end_reentered_by_name() {
    gen_pass_start("A");
    gen_pass_start("A");
    // The top of the stack is the nameless pass made by the second start, so ending it by name
    // fails the same check as ending a named pass with null.
    gen_pass_end("A");
}
void too_many_names() {
    // The bound is inclusive on purpose: the table fills up and one more name is asked for. Ending
    // a pass does not give its slot back.
    for (int i = 0; i <= max_max_passes; ++i) {
        std::string name = "pass" + std::to_string(i);
        gen_pass_start(name.c_str());
        gen_pass_end(name.c_str());
    }
}
void print_while_active() {
    gen_pass_start("A");
    // The tables may be printed only when every pass has ended, as the assertion on pass_stack
    // demands.
    gen_print_pass_times(stdout);
}

TEST_F(PassTest, MisuseFailsItsAssertion) {
    // The patterns stop after the opening quote of the file name, so they depend on neither the
    // source path nor the line number.
    EXPECT_EXIT(end_other_name(), testing::ExitedWithCode(1), "Assertion \\(!strcmp\\(top->name, pass\\)\\) failed in '");
    EXPECT_EXIT(end_empty_stack(), testing::ExitedWithCode(1), "Assertion \\(top != NULL\\) failed in '");
    EXPECT_EXIT(end_nameless_as_named(), testing::ExitedWithCode(1),
                "Assertion \\(\\(pass == NULL\\) == \\(top->name == NULL\\)\\) failed in '");
    EXPECT_EXIT(end_reentered_by_name(), testing::ExitedWithCode(1),
                "Assertion \\(\\(pass == NULL\\) == \\(top->name == NULL\\)\\) failed in '");
    EXPECT_EXIT(too_many_names(), testing::ExitedWithCode(1), "Assertion \\(i < max_max_passes\\) failed in '");
    EXPECT_EXIT(print_while_active(), testing::ExitedWithCode(1), "Assertion \\(pass_stack == NULL\\) failed in '");
}

TEST_F(PassTest, SixtyFourNamesFit) {
    // One name fewer than in too_many_names, which places the limit exactly: the full table is
    // accepted, and its first and last names can still be found.
    for (int i = 0; i < max_max_passes; ++i) {
        std::string name = "pass" + std::to_string(i);
        gen_pass_start(name.c_str());
        gen_pass_end(name.c_str());
    }
    EXPECT_NE(gen_pass_find("pass63"), nullptr);
    EXPECT_NE(gen_pass_find("pass0"), nullptr);
}

} // namespace
