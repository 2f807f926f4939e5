// Child processes with /bin/sh children: collecting output, lines, writes,
// exit codes, bounded waits and kills.
#include "eventloop/process/ut_command.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "../common/child_text.h"
#include "../common/temp_dir.h"
#include "eventloop/process/ut_spawn.h"
#include "foundation/genalloc.h"

namespace {

using testutil::own;
char *const *shell(const char *script) { return testutil::shell_argv(script); }

// The data stays with the command, so it is copied and not freed, unlike the texts passed to own
// elsewhere. The length is used because the bytes need not end in a NUL.
std::string collected(const UTCommand &c) {
    size_t n = 0;
    const uint8_t *data = c.stdoutData(&n);
    return std::string(reinterpret_cast<const char *>(data), n);
}

// The steady clock does not jump when the system time is set, so the limits checked with it hold.
long long ms_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

} // namespace

TEST(UTCommand, CollectsAcrossCrLfAndReadsLines) {
    // The pause puts the CR and the LF into separate reads, so the conversion has to remember a CR
    // from one read to the next. The line comes back without its end and is taken out of the
    // collected output, which leaves only "b".
    UTCommand c(shell("printf 'a\\r'; sleep 0.1; printf '\\nb'"), -1);
    c.setCollectStdout(true);
    ASSERT_TRUE(c.start());
    EXPECT_EQ(own(c.readStdoutLine(10000)), "a");
    ASSERT_TRUE(c.wait(10000));
    EXPECT_EQ(collected(c), "b"); // what is left after the line

    UTCommand whole(shell("printf 'a\\r'; sleep 0.1; printf '\\nb'"), -1);
    whole.setCollectStdout(true);
    ASSERT_TRUE(whole.start());
    ASSERT_TRUE(whole.wait(10000));
    EXPECT_EQ(collected(whole), "a\nb");
    // The partial last line comes only from the "now" form.
    EXPECT_EQ(own(c.readStdoutLine(0)), "<null>");
    EXPECT_EQ(own(c.stdoutLineNow(0)), "b");
    EXPECT_EQ(c.exitCode(), 0);
}

TEST(UTCommand, WritesGoOutWithCrLf) {
    // The three bytes given arrive as four, because the LF is sent as CR LF: 78 0d 0a 79. head
    // stops after four bytes without waiting for the end of input. Were the CR left out, it would
    // wait for a fourth byte and the bounded wait would fail.
    UTCommand c(shell("head -c 4 | od -An -tx1"), -1);
    c.setOpenStdin(true);
    c.setCollectStdout(true);
    ASSERT_TRUE(c.start());
    ASSERT_TRUE(c.writeToChild("x\ny", 3));
    ASSERT_TRUE(c.wait(10000));
    std::string out = collected(c);
    EXPECT_NE(out.find("78 0d 0a 79"), std::string::npos) << out;
}

TEST(UTCommand, WritingToAChildThatIsGoneFails) {
    UTCommand c(shell("exec 0<&-; exit 0"), -1);
    c.setOpenStdin(true);
    ASSERT_TRUE(c.start());
    // Waiting first makes sure that nobody holds the reading end any more. The write must then
    // return false, and the SIGPIPE that such a write raises by default must not end the test
    // program.
    ASSERT_TRUE(c.wait(10000));
    std::string big(1 << 20, 'z');
    EXPECT_FALSE(c.writeToChild(big.data(), big.size()));
    // A command that was never started has no pipe to write to.
    UTCommand none(shell("true"), -1);
    EXPECT_FALSE(none.writeString("x"));
}

TEST(UTCommand, ExitCodesAndStreams) {
    struct Case {
        const char *script;
        int32_t code;
    } cases[] = {{"exit 0", 0}, {"exit 3", 3}, {"exit 255", 255}, {"kill -TERM $$", 128 + 15}};
    // A child ended by a signal reports 128 plus the signal number, as shells do: the script sends
    // itself TERM, which is 15, giving 143. Once the child has ended, its handle reads -1.
    for (const Case &k : cases) {
        UTCommand c(shell(k.script), -1);
        ASSERT_TRUE(c.start());
        ASSERT_TRUE(c.wait(-1));
        EXPECT_FALSE(c.isExecuting());
        EXPECT_EQ(c.processHandle(), -1);
        EXPECT_EQ(c.exitCode(), k.code) << k.script;
        EXPECT_EQ(c.exitStatus(), k.code);
    }

    // With stderr merged, both streams share one pipe, so the lines keep the order in which they
    // were written and there is no separate stderr pipe.
    UTCommand merged(shell("echo out; echo err >&2"), -1);
    merged.setCollectStdout(true);
    merged.setMergeStderr(true);
    ASSERT_TRUE(merged.start());
    ASSERT_TRUE(merged.wait(10000));
    EXPECT_EQ(collected(merged), "out\nerr\n");
    EXPECT_EQ(merged.stderrPipe(), nullptr);

    UTCommand split(shell("echo out; echo err >&2"), -1);
    split.setCollectStdout(true);
    split.setCollectStderr(true);
    ASSERT_TRUE(split.start());
    ASSERT_TRUE(split.wait(10000));
    size_t n = 0;
    EXPECT_EQ(own(split.stdoutText(&n)), "out\n");
    EXPECT_EQ(own(split.stderrText(&n)), "err\n");
    // The line can still be read after stderrText, so that call returns a copy and does not use up
    // what was collected.
    EXPECT_EQ(own(split.readStderrLine(0)), "err");
}

// The shell runs sleep as a child of its own; the kill ends both, the whole
// process group of the command.
TEST(UTCommand, WaitsAreBoundedAndKillEnds) {
    // The shell prints the process id of its sleep, so the test can check that this process ends
    // as well, and then waits, so that it is still running when the kill comes.
    UTCommand c(shell("sleep 30 & echo $!; wait"), -1);
    c.setCollectStdout(true);
    ASSERT_TRUE(c.start());
    int pid = c.processHandle();
    testutil::GroupGuard guard{pid};
    // The child leads a process group of its own. Otherwise a kill of the group would reach the
    // test program too.
    EXPECT_EQ(getpgid(pid), pid);
    int sleeper = atoi(own(c.readStdoutLine(10000)).c_str());
    ASSERT_GT(sleeper, 0);
    auto start = std::chrono::steady_clock::now();
    // A timeout of 0 only looks, and 200 waits that many milliseconds. The lower limit of 190
    // leaves room for rounding, the upper one for a busy machine.
    EXPECT_FALSE(c.wait(0));
    EXPECT_FALSE(c.wait(200));
    long long took = ms_since(start);
    EXPECT_GE(took, 190);
    EXPECT_LT(took, 5000);
    EXPECT_TRUE(c.isExecuting());
    EXPECT_TRUE(c.kill());
    EXPECT_TRUE(c.wait(10000));
    // The kill is signal 9, so the code is 137.
    EXPECT_EQ(c.exitCode(), 128 + 9);
    EXPECT_TRUE(testutil::process_ends_within(sleeper, 1000));
    EXPECT_TRUE(testutil::group_ends_within(pid, 1000));
    EXPECT_FALSE(c.kill());
    EXPECT_FALSE(c.wait(0)); // not executing any more
}

TEST(UTCommand, ANeverEndingChildIsBoundedByItsTimeoutAndKilledOnDestroy) {
    // Both are declared outside the block because they are needed after the command is destroyed
    // at its end. Signal 0 sends nothing and only asks whether the process exists; an ended child
    // that was not waited for would still exist, so the -1 shows that it was reaped.
    int pid = 0;
    testutil::GroupGuard guard;
    {
        UTCommand c(shell("while :; do sleep 1; done"), -1);
        c.setCollectStdout(true);
        ASSERT_TRUE(c.start());
        pid = c.processHandle();
        guard.pgid = pid;
        auto start = std::chrono::steady_clock::now();
        // The script prints nothing, so the read runs into its 300 milliseconds and returns null,
        // which own shows as "<null>".
        EXPECT_EQ(own(c.readStdoutLine(300)), "<null>");
        EXPECT_LT(ms_since(start), 5000);
        EXPECT_TRUE(c.poll(0));
    }
    // The destructor killed and reaped it, and its sleep with it.
    EXPECT_EQ(kill(pid, 0), -1);
    EXPECT_TRUE(testutil::group_ends_within(pid, 1000));
}

TEST(UTCommand, EnvironmentDirectoryAndLibraryPath) {
    UTCommand c(shell("echo \"$UT_FIRST $UT_SECOND\"; pwd; echo \"$LD_LIBRARY_PATH\""), -1);
    c.addEnvironment("UT_FIRST", "one");
    c.addEnvironment("UT_SECOND", "two words");
    c.setWorkingDirectory("/");
    c.setLibraryPath(true);
    c.setCollectStdout(true);
    ASSERT_TRUE(c.start());
    ASSERT_TRUE(c.wait(10000));
    std::string out = collected(c);
    EXPECT_EQ(out.substr(0, out.find('\n')), "one two words");
    // The newlines on both sides make this the whole pwd line; a bare "/" would also match inside
    // the library path.
    EXPECT_NE(out.find("\n/\n"), std::string::npos) << out;
    EXPECT_NE(out.find("/bin"), std::string::npos) << out;
}

TEST(UTCommand, ArgumentEditing) {
    UTCommand c("prog 'a b' c");
    int32_t n = 0;
    char *const *argv = c.arguments(&n);
    ASSERT_EQ(n, 3);
    EXPECT_STREQ(argv[1], "a b");
    EXPECT_STREQ(c.program(), "prog");
    // Traced: "prog, a b, c" becomes "prog, a b, c, d", then "prog, first, a b, c, d", and index 3
    // is now the old "c". An index past the end and a null text are ignored, so five arguments
    // remain. The array ends with a null pointer, as the exec calls require.
    c.appendArgument("d");
    c.insertArgument("first", 1);
    c.replaceArgument("C", 3);
    c.replaceArgument("ignored", 9);
    c.replaceArgument(nullptr, 0);
    argv = c.arguments(&n);
    ASSERT_EQ(n, 5);
    EXPECT_STREQ(argv[1], "first");
    EXPECT_STREQ(argv[3], "C");
    EXPECT_STREQ(argv[4], "d");
    EXPECT_EQ(argv[5], nullptr);
    UTCommand empty(static_cast<const char *>(nullptr));
    EXPECT_EQ(empty.program(), nullptr);
    EXPECT_FALSE(empty.start());
    UTCommand missing("/nonexistent/program");
    EXPECT_FALSE(missing.start());

    // The first argument skipped: the second one is the program.
    const char *skip_argv[] = {"ignored", "/bin/sh", "-c", "exit 4", nullptr};
    UTCommand skip(const_cast<char *const *>(skip_argv), -1);
    skip.setSkipFirstArgument(true);
    ASSERT_TRUE(skip.start());
    ASSERT_TRUE(skip.wait(10000));
    EXPECT_EQ(skip.exitCode(), 4);
}

TEST(UTCommandRun, RunAndCollect) {
    char *out = nullptr, *err = nullptr;
    size_t out_n = 0, err_n = 0;
    int32_t status = -1;
    // True means that the command ran, not that it succeeded: here the status is 2. A program that
    // cannot be started gives false, as the last check shows. The two texts belong to the caller.
    ASSERT_TRUE(ut_run_and_collect("/bin/sh -c 'echo hi; echo oops >&2; exit 2'", &out, &err, &out_n, &err_n,
                                   &status));
    EXPECT_EQ(own(out), "hi\n");
    EXPECT_EQ(own(err), "oops\n");
    EXPECT_EQ(out_n, 3u);
    EXPECT_EQ(status, 2);

    UTString text;
    bool seen = false;
    ASSERT_TRUE(ut_run_and_collect_text(&text, "/bin/sh -c 'echo hi; echo oops >&2'", true, true, &seen, &status));
    // Stderr comes first in the text although the command wrote it last, so the order is by stream
    // and not by time. With the second flag off, stderr is left out and the "seen" result stays
    // false, even though the command wrote to it.
    EXPECT_STREQ(text.c_str(), "oops\nhi\n");
    EXPECT_TRUE(seen);
    ASSERT_TRUE(ut_run_and_collect_text(&text, "/bin/sh -c 'echo hi; echo oops >&2'", true, false, &seen, &status));
    EXPECT_STREQ(text.c_str(), "hi\n");
    EXPECT_FALSE(seen);
    EXPECT_FALSE(ut_run_and_collect("/nonexistent/x", &out, nullptr, nullptr, nullptr, &status));
}

// The shell gets the command as its one argument after -c and runs it as
// written: double quotes, apostrophes and separators reach it untouched.
TEST(UTCommandRun, AShellCommandRunsTheTextAsWritten) {
    struct Case {
        const char *command, *output;
    } cases[] = {
        {"echo \"x y\"", "x y\n"},
        {"printf '%s|' a b", "a|b|"},
        {"echo 'a b'", "a b\n"},
        {"echo \"it's\"", "it's\n"},
        {"printf '%s\\n' \"a  b\" 'c\"d'", "a  b\nc\"d\n"},
        {"printf \"%s\" 'x'\\''y'", "x'y"},
        {"echo a;echo \"$((1+2))\" | tr 3 4", "a\n4\n"},
        {"printf '[%s]' '' \"\"", "[][]"},
        {"", ""},
    };
    // Each command is checked twice: the built line must split back into three arguments with the
    // command unchanged, and running it must give the expected output.
    for (const Case &c : cases) {
        std::string line = own(ut_shell_command(c.command));
        UTCommand split(line.c_str());
        int32_t n = 0;
        char *const *argv = split.arguments(&n);
        ASSERT_EQ(n, 3) << line;
        EXPECT_STREQ(argv[0], "/bin/sh");
        EXPECT_STREQ(argv[1], "-c");
        EXPECT_STREQ(argv[2], c.command) << line;

        UTString text;
        // This starts as true and the status as -1, the opposite of what is expected, so both have
        // to be written by the call.
        bool seen = true;
        int32_t status = -1;
        ASSERT_TRUE(ut_run_and_collect_text(&text, line.c_str(), true, true, &seen, &status)) << line;
        EXPECT_STREQ(text.c_str(), c.output) << c.command;
        EXPECT_FALSE(seen) << c.command;
        EXPECT_EQ(status, 0) << c.command;
    }
}

TEST(UTCommandRun, ShellCommandsAndFiles) {
    testutil::TempDir temp("ut_command_");
    const char *dir = temp.dir.c_str();
    std::string file = temp.path("out.txt");
    std::string line = std::string("cd ") + dir + " ; pwd; exit 5";
    EXPECT_EQ(ut_run_to_file(line.c_str(), file.c_str()), 5);
    EXPECT_EQ(testutil::read_all(file), std::string(dir) + "\n");
    // A file that cannot be opened gives -1, which no exit code of a command can be.
    EXPECT_EQ(ut_run_to_file("echo x", "/nonexistent/dir/file"), -1);

    int process = 0;
    // These lines leave nothing to run: empty, blanks only, a cd with no command after it, and a
    // quote that is never closed. They are refused before any process starts.
    EXPECT_FALSE(ut_run_shell_command("", &process, -1, -1, -1, 0));
    EXPECT_FALSE(ut_run_shell_command("   ", &process, -1, -1, -1, 0));
    EXPECT_FALSE(ut_run_shell_command("cd /tmp", &process, -1, -1, -1, 0));
    EXPECT_FALSE(ut_run_shell_command("cd /tmp ;   ", &process, -1, -1, -1, 0));
    EXPECT_FALSE(ut_run_shell_command("\"unclosed word", &process, -1, -1, -1, 0));

    UTPipeEnd *in = nullptr;
    std::string path = temp.path("with_stdin.txt");
    ASSERT_TRUE(ut_run_with_output_to_path("read v; echo got $v", &process, &in, true, false, path.c_str(), false,
                                           true, dir));
    ASSERT_NE(in, nullptr);
    uint32_t wrote = 0;
    // This pipe passes bytes as they are, unlike writeToChild: six go in, and a CR added before
    // the LF would show up in the output file.
    ASSERT_TRUE(in->write(&wrote, "value\n", 6));
    EXPECT_EQ(wrote, 6u);
    delete in;
    int32_t code = -1;
    // The file is read only after the child has ended, since until then its output may be
    // incomplete.
    EXPECT_EQ(ut_wait_any_process(&code, false, 10000, &process, 1), process);
    ut_close_process(process);
    EXPECT_EQ(testutil::read_all(path), "got value\n");
    EXPECT_FALSE(ut_run_with_output_to("true", &process, nullptr, true, true, nullptr, false, false, nullptr));
}

// The output file is opened neither for appending nor cut: the command's
// output is written over it from the start and what lies beyond stays.
TEST(UTCommandRun, RunToFileWritesFromTheStartOfTheFile) {
    testutil::TempDir temp("ut_command_");
    std::string file = temp.path("out.txt");
    testutil::write_file(file, "0123456789\n");
    // The first two of the eleven bytes are replaced and the other nine stay. The next command
    // writes 25 bytes, which covers all of the old content.
    EXPECT_EQ(ut_run_to_file("printf ab", file.c_str()), 0);
    EXPECT_EQ(testutil::read_all(file), "ab23456789\n");
    EXPECT_EQ(ut_run_to_file("printf 'longer than the file was\\n'", file.c_str()), 0);
    EXPECT_EQ(testutil::read_all(file), "longer than the file was\n");
    std::string fresh = temp.path("new.txt");
    EXPECT_EQ(ut_run_to_file("echo made; exit 3", fresh.c_str()), 3);
    EXPECT_EQ(testutil::read_all(fresh), "made\n");
}

TEST(UTCommandRun, WaitAnyProcess) {
    int quick = 0, slow = 0;
    char *const *argv = shell("exit 7");
    ASSERT_TRUE(ut_spawn_argv_nodir(nullptr, argv, &quick, -1, -1, -1, 0));
    // The exit after the sleep keeps the shell from replacing itself with sleep, so there is a
    // second process in the group for the kill to reach.
    ASSERT_TRUE(ut_spawn_argv_nodir(nullptr, shell("sleep 30; exit 0"), &slow, -1, -1, -1, UT_DETACHED_PROCESS));
    testutil::GroupGuard guard{slow};
    EXPECT_EQ(getpgid(slow), slow); // a detached child leads its own group
    int both[2] = {slow, quick};
    int32_t code = -1;
    // With the flag false the first process to end is enough, and its handle is returned even
    // though it stands second in the array.
    EXPECT_EQ(ut_wait_any_process(&code, false, 10000, both, 2), quick);
    EXPECT_EQ(code, 7);
    // The status stays known until the handle is closed.
    EXPECT_EQ(ut_wait_any_process(&code, false, 0, &quick, 1), quick);
    // With the flag true both must have ended, so the call runs out of time and returns 0.
    EXPECT_EQ(ut_wait_any_process(&code, true, 100, both, 2), 0);
    EXPECT_TRUE(ut_terminate_process(slow));
    EXPECT_EQ(ut_wait_any_process(&code, true, 10000, both, 2), slow);
    EXPECT_EQ(code, 128 + 9);
    EXPECT_TRUE(testutil::group_ends_within(slow, 1000)); // the shell's sleep went with it
    ut_close_process(quick);
    ut_close_process(slow);
    // A closed handle is no longer known and gives -1, as distinct from the 0 of a timeout.
    EXPECT_EQ(ut_wait_any_process(&code, false, 0, &quick, 1), -1);
    // 0 has to be refused, because the system's kill takes process 0 as the caller's own group.
    EXPECT_FALSE(ut_terminate_process(0));
    EXPECT_EQ(ut_get_process_id(-1), 0);
}
