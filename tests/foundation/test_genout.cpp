// Messages, fatal exits and assertions: the exact texts and exit codes.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "foundation/genalloc.h"
#include "foundation/gencrash.h"
#include "foundation/geninit.h"
#include "foundation/genout.h"

namespace {

// Captures what the default sink writes to standard error.
std::string capture(void (*fn)()) {
    testing::internal::CaptureStderr();
    fn();
    return testing::internal::GetCapturedStderr();
}

// An empty format still gets its newline; called through a variable so the
// compiler's format check does not reject the empty literal.
void call_empty() {
    const char *volatile empty = "";
    gen_message("%s", empty);
}

class Messages : public testing::Test {
  protected:
    void SetUp() override { gen_setprogname("prog"); }
};

TEST_F(Messages, LevelWordsAndNewlines) {
    struct Case {
        void (*fn)();
        const char *expected;
    } cases[] = {
        {[] { gen_warning("w %d", 1); }, "prog: warning: w 1\n"},
        {[] { gen_warning("ends\n"); }, "prog: warning: ends\n"},
        {[] { gen_error("e"); }, "prog: error: e\n"},
        {[] { gen_info("i"); }, "prog: info: i\n"},
        {[] { gen_message("plain %s", "text"); }, "plain text\n"},
        {[] { call_empty(); }, "\n"},
    };
    for (const Case &c : cases) EXPECT_EQ(capture(c.fn), c.expected);
}

TEST_F(Messages, ErrnoTextIsAppendedAndCleared) {
    errno = ENOENT;
    std::string out = capture([] { gen_error_errno("open %s", "f"); });
    EXPECT_EQ(out, std::string("prog: fatal: open f: ") + strerror(ENOENT) + "\n");
    EXPECT_EQ(errno, 0);

    errno = 0;
    EXPECT_EQ(capture([] { gen_error_errno("open f"); }), "prog: fatal: open f\n");
}

void call_sink(gen_message_code code, const char *format, ...) {
    va_list args;
    va_start(args, format);
    gen_vmessage(code, format, args);
    va_end(args);
}

TEST_F(Messages, CodesWithoutLevelWord) {
    errno = EACCES;
    EXPECT_EQ(capture([] { call_sink(100, "x"); }), "prog: x\n");
    errno = EACCES;
    EXPECT_EQ(capture([] { call_sink(107, "x"); }), std::string("prog: x: ") + strerror(EACCES) + "\n");
    EXPECT_EQ(capture([] { call_sink(0, "x"); }), "prog: x\n");
    EXPECT_EQ(capture([] { call_sink(1, "x"); }), "prog: disaster: x\n");
}

TEST_F(Messages, EmptyProgramNameGivesNoPrefix) {
    gen_setprogname("");
    EXPECT_EQ(capture([] { gen_warning("w"); }), "warning: w\n");
}

TEST_F(Messages, ReplacedSinkSeesCodeAndText) {
    static gen_message_code seen_code;
    static std::string seen_format;
    gen_message_fn old = gen_message_hook;
    gen_message_hook = [](gen_message_code code, const char *format, va_list) {
        seen_code = code;
        seen_format = format;
    };
    gen_info("hello %%d");
    gen_message_hook = old;
    EXPECT_EQ(seen_code, 5u);
    EXPECT_EQ(seen_format, "hello %%d");
}

using MessagesDeathTest = Messages;

TEST_F(MessagesDeathTest, FatalExits) {
    EXPECT_EXIT(gen_fatal(0, "done %d", 3), testing::ExitedWithCode(0), "^prog: done 3\n$");
    EXPECT_EXIT(gen_fatal(1, "bad"), testing::ExitedWithCode(1), "^prog: fatal: bad\n$");
    EXPECT_EXIT(gen_fatal(-1, "bad"), testing::ExitedWithCode(255), "^prog: fatal: bad\n$");
    EXPECT_EXIT(gen_exit_ok(), testing::ExitedWithCode(0), "^$");
    EXPECT_EXIT(
        {
            errno = ENOENT;
            gen_perror_exit(4, "cannot open");
        },
        testing::ExitedWithCode(4), "^prog: fatal: cannot open: No such file or directory\n$");
}

TEST_F(MessagesDeathTest, AssertionTexts) {
    EXPECT_EXIT(gen_assert(0, "a > b", "f.c", 12, 0), testing::ExitedWithCode(1),
                "^Assertion \\(a > b\\) failed in 'f.c' on line 12 in prog\n$");
    EXPECT_EXIT(gen_assert(0, "x", "f.c", 3, 7), testing::ExitedWithCode(1),
                "^Assertion \\[7\\] failed in 'f.c' on line 3 in prog\n$");
    EXPECT_EXIT(gen_assert(0, nullptr, "f.c", 3, 0), testing::ExitedWithCode(1),
                "^Assertion failed in 'f.c' on line 3 in prog\n$");
    EXPECT_EXIT(
        {
            gen_setprogname("");
            gen_assert(0, nullptr, "f.c", 3, 0);
        },
        testing::ExitedWithCode(1), "^Assertion failed in 'f.c' on line 3\n$");
    EXPECT_EXIT(gen_assert_msg(false, "size %d", 9), testing::ExitedWithCode(1), "^prog: assertion: size 9\n$");
    gen_assert(1, "never", "f.c", 1, 0);
    gen_assert_msg(true, "never");
}

// A second end of the process on another thread, raised while the first
// one's exit hook runs: the hook holds until that thread waits for it (or,
// should the second end reach the hook, fails at once), so nothing here
// hangs on the order in which the threads run.
std::atomic<int> g_hook_entries{0};
void (*g_second_end)() = nullptr;

void holding_exit_hook(int code) {
    if (++g_hook_entries > 1) {
        gen_write_stderr_raw("exit hook entered twice\n", 24);
        std::_Exit(9);
    }
    std::thread(g_second_end).detach();
    for (int i = 0; i < 30000 && gen_end_waiters() == 0; i++) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (gen_end_waiters() != 1) {
        gen_write_stderr_raw("the second end never waited\n", 28);
        std::_Exit(8);
    }
    gen_exit(code);
}

void end_with_first_fatal(void (*second)()) {
    g_second_end = second;
    gen_exit_hook = holding_exit_hook;
    gen_fatal(4, "first");
}

// Every way a thread ends the process, raised beside an end under way: the
// first end alone writes its line, runs its hook once to its end and sets
// the exit code.
TEST_F(MessagesDeathTest, SecondEndOnAnotherThreadWaitsForTheFirst) {
    struct Case {
        const char *name;
        void (*end)();
    };
    const Case cases[] = {
        {"out of memory", [] { gen_out_of_memory(0x1C); }},
        {"fatal message", [] { gen_fatal(7, "second"); }},
        {"errno fatal", [] { gen_perror_exit(7, "second"); }},
        {"assertion", [] { gen_assert(0, "second", "f.c", 1, 0); }},
        {"assertion message", [] { gen_assert_msg(false, "second"); }},
        {"exit hook", [] { gen_call_exit_hook(7); }},
        {"default exit hook", [] { gen_exit(7); }},
        {"crash report", [] {
             gen_exception_info info{};
             info.code = GEN_EXCEPTION_ACCESS_VIOLATION;
             info.signo = SIGSEGV;
             gen_crash_filter(&info);
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EXIT(end_with_first_fatal(c.end), testing::ExitedWithCode(4), "^prog: fatal: first\n$");
    }
}

// The thread that ends the process may end it again from inside its exit
// hook (a fatal message while the hook undoes something): that end goes on
// on the same thread instead of waiting for itself.
TEST_F(MessagesDeathTest, EndRaisedInsideTheExitHookGoesOn) {
    EXPECT_EXIT(
        {
            gen_exit_hook = [](int code) {
                if (++g_hook_entries == 1) gen_fatal(6, "inner");
                gen_exit(code);
            };
            gen_fatal(4, "first");
        },
        testing::ExitedWithCode(6), "^prog: fatal: first\nprog: fatal: inner\n$");
}

TEST_F(MessagesDeathTest, SecondExitFromAnExitHandlerEndsAtOnce) {
    EXPECT_EXIT(
        {
            atexit([] { gen_exit(5); });
            gen_exit(2);
        },
        testing::ExitedWithCode(5), "");
}

} // namespace
