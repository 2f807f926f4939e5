// The command-line text builders and argument-vector editing.
#include "eventloop/process/ut_spawn.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <csignal>
#include <string>

#include "../common/child_signals.h"
#include "../common/child_text.h"
#include "../common/temp_dir.h"
#include "eventloop/process/ut_command.h"
#include "foundation/genalloc.h"
#include "foundation/genstr.h"

namespace {

using testutil::own;

// A bar after each entry makes empty arguments visible, and the null that must end the vector is
// checked on the way.
std::string joined(char **argv, int32_t n) {
    std::string out;
    for (int32_t i = 0; i < n; i++)
        out += std::string(argv[i]) + "|";
    EXPECT_EQ(argv[n], nullptr);
    return out;
}

// Waits up to ten seconds for process to end and closes it: its exit code,
// or -2 when it had to be ended.
int32_t finish(int process) {
    int32_t code = -1;
    int ended = ut_wait_any_process(&code, false, 10000, &process, 1);
    if (ended != process) {
        // A child that outlasts the wait is ended and then waited for again, so it is gone before
        // its handle is closed. Its exit code is not wanted, hence the null.
        ut_terminate_process(process);
        ut_wait_any_process(nullptr, false, 10000, &process, 1);
        code = -2;
    }
    ut_close_process(process);
    return code;
}

} // namespace

TEST(UTSpawnText, ArgumentVectorCommandLine) {
    struct Case {
        std::vector<const char *> argv;
        const char *want;
    } cases[] = {
        {{"prog", "a b", "c"}, "\"prog\" \"a b\" c"},
        {{"prog", "dir\\", "with space\\"}, "\"prog\" dir\\ \"with space\\\\\""},
        {{"prog", "say \"hi\"", "x&y", ""}, "\"prog\" \"say \\\"hi\\\"\" \"x&y\" \"\""},
        {{"prog", "two\\\\ end\\\\"}, "\"prog\" \"two\\\\ end\\\\\""},
    };
    for (const Case &c : cases) {
        std::vector<char *> argv;
        for (const char *a : c.argv)
            argv.push_back(const_cast<char *>(a));
        // The builder gets no count and finds the end by this null.
        argv.push_back(nullptr);
        EXPECT_EQ(own(ut_argv_command_line(argv.data())), c.want);
    }
    EXPECT_EQ(ut_count_quotes("a\"b\"c\""), 3);
    EXPECT_EQ(ut_count_quotes(nullptr), 0);
}

TEST(UTSpawnText, ShellQuotesInDoubleQuoteForm) {
    // Single quotes become double ones and a double quote inside them is escaped. An apostrophe
    // within double quotes is ordinary text, and backslashes outside quotes stay.
    struct Case {
        const char *in, *want;
    } cases[] = {
        {"tool 'a b' c", "tool \"a b\" c"},
        {"tool 'say \"x\"'", "tool \"say \\\"x\\\"\""},
        {"tool \"it's\"", "tool \"it's\""},
        {"a\\\\b", "a\\\\b"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(own(ut_shell_to_windows_quotes(c.in)), c.want) << c.in;
}

TEST(UTSpawnText, SplitCommandLine) {
    int32_t n = 0;
    char **argv = ut_split_command_line("a 'b c' \"d\"", &n, false, false);
    EXPECT_EQ(joined(argv, n), "a|b c|d|");
    ut_free_argv(argv);
    // With both flags set the first word gains a dash and \t inside a word becomes a tab. The
    // empty pair of quotes still counts as a word, which shows as the second bar at the end.
    argv = ut_split_command_line("  first\t x\\ty '' ", &n, true, true);
    EXPECT_EQ(joined(argv, n), "-first|x\ty||");
    ut_free_argv(argv);
    argv = ut_split_command_line(nullptr, &n, false, false);
    EXPECT_EQ(n, 0);
    ut_free_argv(argv);
    argv = ut_split_command_line("w1 w2 w3 w4 w5 w6 w7 w8 w9 w10 w11 w12", &n, false, false);
    EXPECT_EQ(n, 12);
    ut_free_argv(argv);
    UTStringList list;
    ut_command_line_to_list("x \"y z\" a\\nb", &list);
    // Asserted, because the next line reads through the tail.
    ASSERT_EQ(list.count(), 3);
    EXPECT_STREQ(list.tail()->text.c_str(), "a\nb");
}

TEST(UTSpawnText, ArgumentVectorEditing) {
    const char *start[] = {"-o", "f", "g", nullptr};
    int32_t n = 3;
    // A length of -1 stands for everything up to the null. The edits need a copy, since
    // ut_free_argv releases the vector at the end and start is a local array.
    char **argv = ut_copy_argv(const_cast<char *const *>(start), -1);
    // Takes out both the option and its value, so three entries become one.
    EXPECT_EQ(own(ut_argv_take_option(&argv, &n, "-o")), "f");
    EXPECT_EQ(joined(argv, n), "g|");
    EXPECT_EQ(own(ut_argv_take_option(&argv, &n, "g")), "<null>"); // the last entry has no value
    // Inserting returns the vector to use from here on, so the result has to be assigned. An index
    // beyond the end, such as 9 below, changes neither the entries nor the count.
    argv = ut_argv_insert(argv, &n, 0, "first");
    argv = ut_argv_insert(argv, &n, n, "last");
    argv = ut_argv_insert(argv, &n, 9, "ignored");
    EXPECT_EQ(joined(argv, n), "first|g|last|");
    const char *more[] = {"m1", "m2", nullptr};
    ut_argv_insert_all(&argv, &n, 1, const_cast<char *const *>(more));
    EXPECT_EQ(joined(argv, n), "first|m1|m2|g|last|");
    EXPECT_TRUE(ut_argv_remove_word(&argv, &n, "m2"));
    EXPECT_FALSE(ut_argv_remove_word(&argv, &n, "m2"));
    ut_argv_remove(&argv, &n, 0);
    ut_argv_remove(&argv, &n, 7);
    EXPECT_EQ(joined(argv, n), "m1|g|last|");
    ut_free_argv(argv);
    // The prefix call replaces the text through its pointer, so it needs a heap string and not a
    // literal.
    char *text = gen_strdup("opt");
    ut_dash_prefix(&text);
    EXPECT_EQ(own(text), "-opt");
}

TEST(UTSpawnText, LaunchersAndScripts) {
    // A single-quoted shell text cannot hold an apostrophe, so the quotes are closed, the
    // apostrophe is added in double quotes, and single quotes open again.
    EXPECT_EQ(own(ut_shell_command("echo \"it's\"")), "/bin/sh -c 'echo \"it'\"'\"'s\"'");
    EXPECT_EQ(own(ut_shell_command("")), "/bin/sh -c ''");
    // The bound lies between these two: 31999 characters still fit, 32000 do not.
    EXPECT_FALSE(ut_command_too_long(std::string(31999, 'x').c_str()));
    EXPECT_TRUE(ut_command_too_long(std::string(32000, 'x').c_str()));
    EXPECT_TRUE(ut_always_true(0));

    char *command = nullptr;
    // Returns the path of the script and, through the second argument, the command that runs it.
    // Both are freed separately, and the file has to stay until the command has run.
    char *script = ut_write_shell_script("echo from script\n", &command);
    ASSERT_NE(script, nullptr);
    EXPECT_EQ(access(script, X_OK), 0);
    int32_t status = -1;
    UTString out;
    ASSERT_TRUE(ut_run_and_collect_text(&out, command, true, false, nullptr, &status));
    EXPECT_STREQ(out.c_str(), "from script\n");
    unlink(script);
    gen_free_hook(script);
    gen_free_hook(command);

    const char *error = nullptr;
    EXPECT_EQ(ut_default_browser_command(&error), nullptr);
    EXPECT_STREQ(error, "Error: Could not read Windows registry to find the default HTML browser.");
    // Cleared so that the check below sees a message from this call and not the previous one.
    error = nullptr;
    EXPECT_FALSE(ut_open_url_in_browser("http://localhost/", &error, 0));
    EXPECT_NE(error, nullptr);
    // The address replaces %1, or follows after a blank where the template has no %1. An empty
    // address leaves the template as it is.
    EXPECT_EQ(own(ut_insert_url("view %1 now", "u")), "view u now");
    EXPECT_EQ(own(ut_insert_url("view", "u")), "view u");
    EXPECT_EQ(own(ut_insert_url("view %1", "")), "view %1");
    EXPECT_FALSE(ut_open_with_shell("/tmp"));
    // Returns the former setting, which is put back at the end.
    bool old = ut_set_new_console(true);
    EXPECT_TRUE(ut_get_new_console());
    ut_set_new_console(old);
}

TEST(UTSpawnPipes, PipeEndsToAChild) {
    const char *argv[] = {"/bin/cat", nullptr};
    int process = 0;
    UTPipeEnd *in = nullptr, *out = nullptr, *err = nullptr;
    ASSERT_TRUE(ut_spawn_with_pipes(const_cast<char *const *>(argv), 1, nullptr, &process, &in, &out, &err, false,
                                    false, nullptr, nullptr));
    ASSERT_NE(in, nullptr);
    ASSERT_NE(out, nullptr);
    ASSERT_NE(err, nullptr);
    uint32_t n = 0;
    ASSERT_TRUE(in->write(&n, "abc", 3));
    EXPECT_EQ(n, 3u);
    char buffer[8];
    ASSERT_TRUE(out->read(&n, buffer, sizeof buffer));
    // The comparison needs a terminated string, so the read has to leave a zero byte behind the
    // three it delivers.
    EXPECT_STREQ(buffer, "abc");
    delete in; // the child meets the end of its input and ends
    // Meeting the end of the pipe makes the read fail and closes this end, so a further read fails
    // as well.
    ASSERT_FALSE(out->read(&n, buffer, sizeof buffer));
    EXPECT_FALSE(out->isOpen());
    EXPECT_FALSE(out->read(&n, buffer, sizeof buffer));
    int32_t code = -1;
    EXPECT_EQ(ut_wait_any_process(&code, false, 10000, &process, 1), process);
    EXPECT_EQ(code, 0);
    EXPECT_TRUE(err->hasData()); // the end of the pipe counts as something to read
    ut_close_process(process);
    delete out;
    delete err;

    // Merged: no separate standard error end; a missing program: nothing left.
    ASSERT_TRUE(ut_spawn_command_line("/bin/sh -c 'echo e >&2'", nullptr, &process, nullptr, &out, nullptr, true));
    // The command writes to standard error alone, so text arriving here shows that the two streams
    // were merged.
    ASSERT_TRUE(out->read(&n, buffer, sizeof buffer));
    EXPECT_STREQ(buffer, "e\n");
    delete out;
    EXPECT_EQ(ut_wait_any_process(&code, false, 10000, &process, 1), process);
    ut_close_process(process);
    // The pointer is stale after the delete; cleared, it shows that a failed start hands out no
    // pipe end.
    out = nullptr;
    EXPECT_FALSE(ut_spawn_command_line("/nonexistent/x", nullptr, &process, nullptr, &out, nullptr, false));
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(process, 0);
}

// A child starts with a broken pipe and the file-size limit at their default
// action even while this process ignores them: a shell that sends itself the
// signal dies of it.
TEST(UTSpawnPipes, ChildGetsTheDefaultActionOfWriteSignals) {
    for (int signo : {SIGPIPE, SIGXFSZ}) {
        SCOPED_TRACE(signo);
        // Ignores the signal for one round. The destructor resets it even when an ASSERT leaves
        // the test early.
        struct Ignored {
            int signo;
            explicit Ignored(int s) : signo(s) { signal(signo, SIG_IGN); }
            ~Ignored() { signal(signo, SIG_DFL); }
        } ignored(signo);
        int process = 0;
        // The shell replaces $$ with its own process id, so it signals itself. Death by signal is
        // reported as 128 plus the number: for SIGPIPE, 13 on Linux, that is 141.
        const std::string command = "kill -" + std::to_string(signo) + " $$";
        ASSERT_TRUE(ut_run_shell_command(command.c_str(), &process, -1, -1, -1, 0));
        EXPECT_EQ(finish(process), 128 + signo);
    }
}

// A child starts with nothing blocked and with the write signals at their
// default action even while this process blocks every signal and ignores
// those: the probe finds its own mask empty and neither signal ignored.
TEST(UTSpawnPipes, ChildStartsWithNothingBlocked) {
    testutil::TempDir dir;
    const std::string out = dir.path("signals.txt");
    testutil::SignalProbe probe(out);
    int process = 0;
    bool started = false;
    {
        // Lives just for the spawn, so the wait and the checks run after it is gone.
        testutil::CallerSignals caller;
        started = ut_create_process(nullptr, probe.argv(), nullptr, &process, -1, -1, -1, 0, nullptr);
    }
    ASSERT_TRUE(started);
    // The wait also ensures that the probe has finished its file before it is read.
    EXPECT_EQ(finish(process), 0);
    testutil::ChildSignals child = testutil::read_child_signals(out);
    EXPECT_TRUE(child.clean()) << testing::PrintToString(child);
}
