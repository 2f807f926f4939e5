// The child-output listener on the event loop, with /bin/sh children.
#include "eventloop/process/ut_command_listener.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>

#include "common/temp_dir.h"
#include "eventloop/process/ut_command.h"
#include "eventloop/ut_idle.h"

namespace {

class TestListener : public UTCommandListener {
public:
    // The two streams go into separate strings, so a test can tell which one carried a text; the
    // length is passed on because the bytes come without a terminating zero.
    void dataReceived(const uint8_t *bytes, uint32_t n) override { out.append(reinterpret_cast<const char *>(bytes), n); }
    void errorDataReceived(const uint8_t *bytes, uint32_t n) override {
        err.append(reinterpret_cast<const char *>(bytes), n);
    }
    void reportError(const char *text) override { errors += text; }
    // Samples isInputAtEnd() inside the callback, because a test that asks after the loop returns
    // can no longer see the state at the moment of the call.
    void commandFinished() override {
        finished_calls++;
        at_end_when_finished = isInputAtEnd();
    }
    std::string out, err, errors;
    int finished_calls = 0;
    bool at_end_when_finished = false;
};

// Starts the script in a shell with both outputs collected. The check is an EXPECT, since gtest's
// fatal ASSERT macros need a function that returns void.
UTCommand *start(const char *script, bool stdin_pipe) {
    const char *argv[] = {"/bin/sh", "-c", script, nullptr};
    auto *command = new UTCommand(const_cast<char *const *>(argv), -1);
    command->setCollectStdout(true);
    command->setCollectStderr(true);
    command->setOpenStdin(stdin_pipe);
    EXPECT_TRUE(command->start());
    return command;
}

// Runs the loop until done() or 10 s passed.
bool run_until(const std::function<bool()> &done) {
    IdleNotifier *notifier = IdleNotifier::get();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // done() is tested before the deadline, so a condition already true succeeds without a loop
    // round. Rounds of at most 50 ms keep both tests frequent.
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        notifier->notifySocketActivity(50, true, true);
    }
    return true;
}

} // namespace

TEST(UTCommandListener, FinishedOnlyWhenEveryOutputEnded) {
    TestListener listener;
    // The shell closes its own standard output but lives on for 0.3 s and then writes to standard
    // error, so the two streams end at clearly different times.
    UTCommand *command = start("echo out; exec 1>&-; sleep 0.3; echo late >&2", false);
    ASSERT_TRUE(listener.attachCommand(command));
    EXPECT_EQ(command->waitMask(), 8u); // only the process is waited for now
    ASSERT_TRUE(run_until([&] { return listener.isInputAtEnd(); }));
    // The end of the streams and the end of the command are separate steps: here the input is
    // over, yet commandFinished() has not run.
    EXPECT_EQ(listener.finished_calls, 0);
    ASSERT_TRUE(run_until([&] { return listener.isFinished(); }));
    EXPECT_EQ(listener.finished_calls, 1);
    EXPECT_EQ(listener.out, "out\n");
    EXPECT_EQ(listener.err, "late\n");
    EXPECT_TRUE(command->wait(10000));
    EXPECT_EQ(command->exitCode(), 0);
}

TEST(UTCommandListener, AChildThatClosesStandardErrorFirstIsNotAtEnd) {
    TestListener listener;
    UTCommand *command = start("exec 2>&-; sleep 0.3; echo still here", false);
    ASSERT_TRUE(listener.attachCommand(command));
    // If the end of standard error alone counted as the end of input, this wait would return
    // before the delayed echo and out would still be empty.
    ASSERT_TRUE(run_until([&] { return listener.isInputAtEnd(); }));
    EXPECT_EQ(listener.out, "still here\n");
}

TEST(UTCommandListener, BlockingReadsReturnWhatArrived) {
    TestListener listener;
    UTCommand *command = start("printf abcd; sleep 0.5; printf rest", false);
    ASSERT_TRUE(listener.attachCommand(command));
    uint8_t buf[10];
    // Ten bytes are asked for but four are returned: a blocking read waits for the first data, not
    // for a full buffer. The sleep keeps "rest" out of it.
    EXPECT_EQ(listener.readStdout(buf, 10, true), 4u);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(buf), 4), "abcd");
    // Bytes taken by readStdout() do not reach dataReceived() as well.
    EXPECT_EQ(listener.out, "");
    ASSERT_TRUE(run_until([&] { return listener.isFinished(); }));
    EXPECT_EQ(listener.out, "rest");
    // After the end even a blocking read returns 0 and does not hang.
    EXPECT_EQ(listener.readStdout(buf, 10, true), 0u);
    EXPECT_EQ(listener.readStderr(buf, 10, false), 0u);
}

TEST(UTCommandListener, WritesReachTheChildAndTheLog) {
    testutil::TempDir temp("ut_listener_log_");
    const std::string log = temp.path("log");
    TestListener listener;
    UTCommand *command = start("read line; echo \"[$line]\"", true);
    ASSERT_TRUE(listener.attachCommand(command));
    listener.setLogFile(true, log.c_str());
    // The shell's read needs a whole line, so "hel" and "lo\n" must arrive joined and in order for
    // the child to answer "[hello]".
    listener.writeString("hel");
    listener.writeAndWait("lo\n", 3, true);
    listener.setLogFile(false, nullptr);
    ASSERT_TRUE(run_until([&] { return listener.isFinished(); }));
    EXPECT_EQ(listener.out, "[hello]\n");
    // The log holds what was written to the child, without the brackets of its answer.
    EXPECT_EQ(testutil::read_all(log), "hello\n");
}

TEST(UTCommandListener, OnlyARunningCommandIsAttached) {
    TestListener listener;
    // Constructed but not started, so attaching is refused just as for a null pointer, and the
    // listener stays without a command.
    UTCommand idle("/bin/true");
    EXPECT_FALSE(listener.attachCommand(&idle));
    EXPECT_FALSE(listener.attachCommand(nullptr));
    EXPECT_FALSE(listener.isInputAtEnd());
    listener.writeString("nobody listens"); // no writer: nothing happens
}
