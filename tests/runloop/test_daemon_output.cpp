// Reply output and echo, the assertion reporter, the CSV errno check and
// the hooks.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <unistd.h>

#include "common/memory_output.h"
#include "common/stdio_child.h"
#include "common/temp_dir.h"
#include "runloop/cxx_runloop.h"
#include "runloop/daemon_output.h"
#include "runloop/xswitch.h"

namespace {

// Objects 2 and 3 write into memory streams.
class DaemonOutput : public testutil::MemoryOutputTest {
protected:
    // Returns the text that has reached the stdout object so far, so later checks in one test see
    // the earlier lines again.
    std::string out() { return out_stream().all(); }
    std::string err() { return err_stream().all(); }
};

// Echo has not been switched on here, so the first argument, true in both calls, adds nothing to
// either stream.
TEST_F(DaemonOutput, WithoutEchoEachLineOnce) {
    daemon_printf(true, "filter_done\n");
    daemon_eprintf(true, "oops %d\n", 3);
    EXPECT_EQ(out(), "filter_done\n");
    EXPECT_EQ(err(), "oops 3\n");
}

// The first argument decides whether a line is echoed: filter_percent is sent with false and gets
// no copy. A copy goes to the channel its line went to, so the stderr line is echoed on stderr.
TEST_F(DaemonOutput, EchoCopiesFollowTheirLines) {
    daemon_set_echo(true);
    daemon_printf(true, "filter_done\n");
    daemon_printf(false, "filter_percent %d\n", 50);
    daemon_eprintf(true, "bad\n");
    EXPECT_EQ(out(), "filter_done\necho filter_done\nfilter_percent 50\n");
    EXPECT_EQ(err(), "bad\necho bad\n");
}

// One reply is built from three calls. Nothing shows in the stream until the newline arrives; then
// the joined line comes out, followed by one echo of the whole line rather than one per piece.
TEST_F(DaemonOutput, EchoWaitsForTheEndOfTheLine) {
    daemon_set_echo(true);
    daemon_printf(true, "callbrowser_done");
    daemon_printf(true, "%s", " 0 0");
    EXPECT_EQ(out(), "");
    daemon_printf(true, "\n");
    EXPECT_EQ(out(), "callbrowser_done 0 0\necho callbrowser_done 0 0\n");
}

// The pending echo text is kept while echo is off. "abc" is collected, the newline sent with echo
// off is not, and "x\n" then completes the copy, which gives "echo abcx".
TEST_F(DaemonOutput, EchoBufferSurvivesToggling) {
    daemon_set_echo(true);
    daemon_printf(true, "abc");
    daemon_set_echo(false);
    daemon_printf(true, "\n");
    daemon_set_echo(true);
    daemon_printf(true, "x\n");
    EXPECT_EQ(out(), "abc\nx\necho abcx\n");
}

// The prefix is added per completed text, not per line, so the "b" line of the copy carries no
// "echo ".
TEST_F(DaemonOutput, SeveralLinesInOneTextGetOnePrefix) {
    daemon_set_echo(true);
    daemon_printf(true, "a\nb\n");
    EXPECT_EQ(out(), "a\nb\necho a\nb\n");
}

TEST_F(DaemonOutput, EmptyTextHasNoEcho) {
    daemon_set_echo(true);
    daemon_printf(true, "%s", "");
    daemon_printf(true, "z\n");
    EXPECT_EQ(out(), "z\necho z\n");
}

// With the stdout object removed, the call must still return normally, with echo on as well.
TEST_F(DaemonOutput, ClosedChannelDropsSilently) {
    Cxx_RemoveObject(CXX_STDOUT_ID);
    daemon_set_echo(true);
    daemon_printf(true, "lost\n");
    EXPECT_EQ(out(), "");
}

// With this switch set, the text goes to the C stdout stream instead of object 2, and no echo is
// made although echo is on.
TEST_F(DaemonOutput, Val3SearchOnlyBypassesTheChannels) {
    xswitch_values[XSW_Val3SearchOnly] = 1;
    daemon_set_echo(true);
    ::testing::internal::CaptureStdout();
    daemon_printf(true, "filter_done\n");
    fflush(stdout);
    std::string direct = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(direct, "filter_done\n");
    EXPECT_EQ(out(), "");
}

// No object answers to id 0, so that text vanishes without an error; the second call reaches the
// stderr object alone.
TEST_F(DaemonOutput, ChannelPrintf) {
    daemon_channel_printf(0, "nowhere\n");
    daemon_channel_printf(CXX_STDERR_ID, "%s %d\n", "to", 3);
    EXPECT_EQ(out(), "");
    EXPECT_EQ(err(), "to 3\n");
}

TEST_F(DaemonOutput, SwitchListingUsesTheStdoutChannel) {
    xswitch_list();
    std::string listing = out();
    // rfind with start position 0 can match only at the very beginning, so this checks that the
    // listing starts with the heading.
    EXPECT_EQ(listing.rfind("Available x-switches:\n", 0), 0u);
    EXPECT_NE(listing.find("SearchCommandUIDs (on)\n"), std::string::npos);
}

TEST(SearchAssertFail, NonFatalReturns) {
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(search_assert_fail(false, "a == b", "x.cpp", 12), 0);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Non-fatal assertion failure: 'a == b' at x.cpp:12\n");
}

// An exit status keeps just its low eight bits, so exiting with -1 is seen as 255. EXPECT_EXIT
// runs the call in a child process, which keeps the test program alive.
TEST(SearchAssertFail, FatalExitsWithMinusOne) {
    EXPECT_EXIT(search_assert_fail(true, "e != NULL", "y.cpp", 7), ::testing::ExitedWithCode(255),
                "Fatal assertion failure: 'e != NULL' at y.cpp:7\n");
}

TEST(CsvExportCheckErrno, ReportsOnlyRealErrors) {
    Cxx_CreateTables();
    // Both values count as no error: even with true, the fatal form, nothing is printed and the
    // process goes on.
    for (int e : {0, EILSEQ}) {
        errno = e;
        ::testing::internal::CaptureStdout();
        csvexport_check_errno(true);
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), "") << e;
    }
    // ENOSPC is 28 on Linux, the number expected in the reply. With false the function reports and
    // returns.
    errno = ENOSPC;
    ::testing::internal::CaptureStdout();
    csvexport_check_errno(false);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "filter_csvexport_errno 28\n");
    // errno is set again inside the statement because starting the death test makes system calls
    // that may change it. The pattern is empty since the report goes to stdout, while EXPECT_EXIT
    // matches stderr.
    EXPECT_EXIT(
        {
            errno = ENOSPC;
            csvexport_check_errno(true);
        },
        ::testing::ExitedWithCode(255), "");
}

// The errno line that ends the process goes straight to the stream; the
// replies written before it, which the stdout channel still holds, reach the
// descriptor before it.
TEST(CsvExportCheckErrno, FatalLineFollowsTheRepliesWrittenBeforeIt) {
    testutil::TempDir dir;
    // The replies are written in a child process so that the order of the bytes on a real
    // descriptor can be compared after the process has ended.
    testutil::StdioChildRun run = testutil::run_stdio_child(dir.path("out"), [] {
        daemon_printf(true, "filter_ack u1\n");
        daemon_printf(false, "filter_percent 50\n");
        errno = ENOSPC;
        csvexport_check_errno(true);
    });
    EXPECT_EQ(run.exit_code, 255);
    EXPECT_EQ(run.out, "filter_ack u1\nfilter_percent 50\nfilter_csvexport_errno 28\n");
}

// A child of the helper reads none of the test's own standard input: text
// waiting there is still there after the child has run its stdin relay.
TEST(StdioChild, LeavesTheInputOfItsCallerUnread) {
    testutil::TempDir dir;
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // The text is 11 bytes long, far below the capacity of a pipe, so this write cannot block
    // although nobody reads yet.
    ASSERT_EQ(write(fds[1], "echo line1\n", 11), 11);
    // Keeps the test program's real standard input so that it can be put back once the child has
    // run.
    int saved = dup(0);
    ASSERT_GE(saved, 0);
    ASSERT_EQ(dup2(fds[0], 0), 0);
    testutil::StdioChildRun run = testutil::run_stdio_child(dir.path("out"), [] {
        daemon_printf(true, "filter_done\n");
        usleep(200 * 1000); // time for the stdin relay to read what it is given
    });
    ASSERT_EQ(dup2(saved, 0), 0);
    close(saved);
    // The write end must be closed before the read below: had the child taken the text, read would
    // then report end of file instead of waiting forever.
    close(fds[1]);
    char buffer[32] = {};
    ssize_t n = read(fds[0], buffer, sizeof buffer);
    close(fds[0]);
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.out, "filter_done\n");
    // A failed read gives -1, which must not be converted to a huge length; it becomes an empty
    // string and fails the comparison.
    EXPECT_EQ(std::string(buffer, n > 0 ? static_cast<size_t>(n) : 0), "echo line1\n");
}

TEST(DaemonHooks, DoNothing) {
    const char *text = "close_token %llu";
    // EXPECT_EQ on two char pointers compares addresses, so the hook has to hand back its first
    // argument itself; the format is not expanded.
    EXPECT_EQ(daemon_hook_noop(text, 5, nullptr), text);
    EXPECT_FALSE(daemon_hook_false());
}

} // namespace
