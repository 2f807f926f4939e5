// System services.
#include "foundation/gensys.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "common/child_signals.h"
#include "foundation/genalloc.h"
#include "foundation/genfile.h"
#include "test_files.h"

namespace fs = std::filesystem;

namespace {



class Sys : public DirTest {};

// ---- Pseudo-random numbers ----

// The generator's value follows x' = (15016 x + 1000999) mod (30960 * 65536 + 57465).
TEST(Random, SeedOneGivesTheFixedSequence) {
    gen_srand(1);
    EXPECT_EQ(gen_rand(), 1016015);
    gen_srand(1);
    int64_t x = 1;
    const int64_t m = 30960LL * 65536 + 57465;
    for (int i = 0; i < 100000; i++) {
        x = (15016 * x + 1000999) % m;
        int r = gen_rand();
        ASSERT_EQ(r, x) << "step " << i;
        ASSERT_GE(r, 0);
    }
}

TEST(Random, SeedHalves) {
    gen_srand(0x80000000u); // bit 31 is dropped: the same as seed 0
    int a = gen_rand();
    gen_srand(0);
    EXPECT_EQ(gen_rand(), a);
    EXPECT_EQ(a, 1000999);
    gen_srand(0x00010002u); // hi 1, lo 2
    int64_t x = 65536 + 2;
    EXPECT_EQ(gen_rand(), (15016 * x + 1000999) % (30960LL * 65536 + 57465));
    EXPECT_EQ(gen_identity_int(-5), -5);
}

// ---- Environment ----

TEST(Environment, GetAndSet) {
    const char *name = "GENSYS_TEST_VARIABLE";
    ASSERT_TRUE(gen_setenv(name, "value"));
    EXPECT_STREQ(getenv(name), "value");
    EXPECT_STREQ(gen_getenv(name, "dflt"), "value");
    EXPECT_STREQ(gen_getenv_nonempty(name), "value");
    // NULL and "" remove the variable.
    ASSERT_TRUE(gen_setenv(name, nullptr));
    EXPECT_EQ(getenv(name), nullptr);
    ASSERT_TRUE(gen_setenv(name, "again"));
    ASSERT_TRUE(gen_setenv(name, ""));
    EXPECT_EQ(getenv(name), nullptr);
    // An empty value from elsewhere reads as unset.
    setenv(name, "", 1);
    EXPECT_STREQ(gen_getenv(name, "dflt"), "dflt");
    EXPECT_EQ(gen_getenv_nonempty(name), nullptr);
    unsetenv(name);
    EXPECT_FALSE(gen_setenv(nullptr, "x"));
    EXPECT_FALSE(gen_setenv("", "x"));
    EXPECT_FALSE(gen_setenv("A=B", "x"));
    EXPECT_EQ(gen_getenv_nonempty(""), nullptr);
    EXPECT_EQ(gen_getenv(nullptr, "d"), std::string("d"));
}

// ---- Running programs ----

TEST_F(Sys, RunsFromAnArgumentVector) {
    EXPECT_EQ(gen_system("true"), 0);
    EXPECT_EQ(gen_system("sh -c \"exit 3\""), 3);
    // No shell reads the line: its characters reach the program as they are.
    std::string out = at("out file");
    std::string line = "sh -c \"printf '%s|' \\\"$0\\\" \\\"$1\\\" > '" + out + "'\" \"a b\" ;x";
    EXPECT_EQ(gen_system(line.c_str()), 0);
    EXPECT_EQ(read_all(out), "a b|;x|");
    errno = 0;
    EXPECT_EQ(gen_system("/nonexistent/program arg"), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(gen_system(""), -1);
    EXPECT_EQ(gen_system(nullptr), -1);
    EXPECT_EQ(gen_system("sh -c \"kill -TERM $$\""), 128 + SIGTERM);
}

TEST_F(Sys, QuietChildHasNoStandardStreams) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(gen_system_ex("sh -c \"echo loud >&2\"", ""), 0);
    EXPECT_EQ(gen_system_ex("sh -c \"echo quiet >&2\"", "-q-"), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "loud\n");
    char *argv[] = {const_cast<char *>("sh"), const_cast<char *>("-c"), const_cast<char *>("exit 4"),
                    nullptr};
    EXPECT_EQ(gen_system_argv(argv, nullptr), 4);
}

// The signals a program ignores so that a write fails instead (a broken
// pipe, the file-size limit), which its children get at the default action.
constexpr int kWriteSignals[] = {SIGPIPE, SIGXFSZ};

TEST_F(Sys, ChildSeesDefaultWriteSignals) {
    // Even when this process ignores the signal, a child gets the default action.
    for (int signo : kWriteSignals) {
        signal(signo, SIG_IGN);
        const std::string command = "sh -c \"kill -" + std::to_string(signo) + " $$\"";
        EXPECT_EQ(gen_system(command.c_str()), 128 + signo) << signo;
        signal(signo, SIG_DFL);
    }
}

// A child starts with nothing blocked and with the write signals at their
// default action even while this process blocks every signal and ignores
// those: the probe finds its own mask empty and neither signal ignored.
TEST_F(Sys, ChildStartsWithNothingBlocked) {
    const std::string out = at("signals.txt");
    testutil::SignalProbe probe(out);
    int code = -1;
    {
        testutil::CallerSignals caller;
        code = gen_system_argv(probe.argv(), nullptr);
    }
    EXPECT_EQ(code, 0);
    testutil::ChildSignals child = testutil::read_child_signals(out);
    EXPECT_TRUE(child.clean()) << testing::PrintToString(child);
}

void exec_shell() {
    char *argv[] = {const_cast<char *>("sh"),
                    const_cast<char *>("-c"),
                    const_cast<char *>("echo \"$0|$1\" >&2; exit 6"),
                    const_cast<char *>("x y"),
                    const_cast<char *>("\"q\""),
                    nullptr};
    gen_execv_quoted("/bin/sh", argv);
    exit(1);
}

// Ignores signo, then becomes a shell that sends it to itself.
void exec_signal_killer(int signo) {
    signal(signo, SIG_IGN);
    std::string command = "kill -" + std::to_string(signo) + " $$";
    char *argv[] = {const_cast<char *>("sh"), const_cast<char *>("-c"), command.data(), nullptr};
    gen_execv_quoted("/bin/sh", argv);
    exit(1);
}

// The same for the program that replaces this one; an exec that fails
// leaves this process's mask and the write signals' actions as they were.
TEST_F(Sys, ExecStartsWithNothingBlocked) {
    const std::string out = at("signals.txt");
    EXPECT_EXIT(
        {
            testutil::CallerSignals caller;
            testutil::SignalProbe probe(out);
            gen_execv_quoted(probe.words[0].c_str(), probe.argv());
            exit(9);
        },
        testing::ExitedWithCode(0), "");
    testutil::ChildSignals child = testutil::read_child_signals(out);
    EXPECT_TRUE(child.clean()) << testing::PrintToString(child);

    testutil::CallerSignals caller;
    char *argv[] = {const_cast<char *>("x"), nullptr};
    EXPECT_EQ(gen_execv_quoted("/nonexistent", argv), -1);
    sigset_t mask;
    pthread_sigmask(SIG_SETMASK, nullptr, &mask);
    EXPECT_EQ(sigismember(&mask, SIGTERM), 1);
    for (int signo : testutil::CallerSignals::kWrite) {
        struct sigaction action;
        sigaction(signo, nullptr, &action);
        EXPECT_EQ(action.sa_handler, SIG_IGN) << signo;
    }
}

TEST(Exec, ReplacesTheProgram) {
    // The arguments arrive as they were given, blanks and quotes included.
    EXPECT_EXIT(exec_shell(), testing::ExitedWithCode(6), "^x y\\|\"q\"\n$");
    // Ignoring broken pipes or the file-size limit here does not reach the new program.
    for (int signo : kWriteSignals)
        EXPECT_EXIT(exec_signal_killer(signo), testing::KilledBySignal(signo), "") << signo;
    char *argv[] = {const_cast<char *>("x"), nullptr};
    EXPECT_EQ(gen_execv_quoted("/nonexistent", argv), -1);
}

// ---- Waiting, processes and limits ----

TEST(Wait, Sockets) {
    int none[3] = {-1, -1, -1};
    EXPECT_EQ(gen_wait_sockets(20, 3, none), 20);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    int set[2] = {-1, fds[0]};
    EXPECT_EQ(gen_wait_sockets(20, 2, set), 20); // nothing to read: the whole timeout
    ASSERT_EQ(write(fds[1], "x", 1), 1);
    int waited = gen_wait_sockets(5000, 2, set);
    EXPECT_GE(waited, 1);
    EXPECT_LE(waited, 5000);
    close(fds[0]);
    close(fds[1]);
    EXPECT_EQ(gen_msleep(1), 0);
    EXPECT_EQ(gen_yield(), 0);
}

TEST(Processes, Liveness) {
    EXPECT_EQ(gen_getpid(), static_cast<int>(getpid()));
    EXPECT_TRUE(gen_pid_alive(gen_getpid()));
    EXPECT_FALSE(gen_pid_alive(0));
    EXPECT_FALSE(gen_pid_alive(-1));
    pid_t child = fork();
    if (child == 0) _exit(0);
    ASSERT_GT(child, 0);
    // Ended but not yet reaped is not alive.
    for (int i = 0; i < 500 && gen_pid_alive(child); i++)
        usleep(10000);
    EXPECT_FALSE(gen_pid_alive(child));
    waitpid(child, nullptr, 0);
    EXPECT_FALSE(gen_pid_alive(child));
}

TEST(Processes, CpuTimeLimitEndsTheProcess) {
    EXPECT_EXIT(
        {
            gen_set_cpu_time_limit(1);
            struct rlimit limit;
            getrlimit(RLIMIT_CPU, &limit);
            if (limit.rlim_cur != 1) exit(2);
            volatile unsigned long spin = 0;
            for (;;)
                spin = spin + 1;
        },
        testing::KilledBySignal(SIGXCPU), "");
}

TEST_F(Sys, TruncateAndMachineFacts) {
    std::string f = at("t");
    std::ofstream(f) << "0123456789";
    EXPECT_EQ(gen_truncate(f.c_str(), 4), 0);
    EXPECT_EQ(read_all(f), "0123");
    EXPECT_EQ(gen_truncate(at("missing").c_str(), 4), -1);
    EXPECT_GT(gen_disk_free(f.c_str()), 0u);
    EXPECT_EQ(gen_disk_free("/nonexistent/dir/file"), 0u);
    EXPECT_GT(gen_total_memory(), 0u);
    EXPECT_GE(gen_cpu_count(), 1);
    EXPECT_FALSE(gen_os_is_win98());
    EXPECT_FALSE(gen_os_is_xp_or_later());
    EXPECT_FALSE(gen_os_is_vista_or_later());
    EXPECT_FALSE(gen_os_is_win8_or_later());
    EXPECT_FALSE(gen_is_mvfs(f.c_str()));
}

// ---- File identity ----

TEST(Identity, FormsOfOnePathAreEqual) {
    gen_file_id *a = gen_file_identity_copy(gen_file_identity("/tmp/./x/../y"));
    gen_file_id *b = gen_file_identity_copy(gen_get_file_identity("/tmp/y"));
    gen_file_id *c = gen_file_identity_copy(gen_file_identity("/tmp/z"));
    EXPECT_TRUE(gen_file_identity_eq(a, b));
    EXPECT_FALSE(gen_file_identity_eq(a, c));
    EXPECT_FALSE(gen_file_identity_eq(a, nullptr));
    // The hashes as defined: h47 over the first 15 bytes.
    const std::string path = "/tmp/y";
    uint32_t h47 = 0, h53 = 0, h97 = 0;
    for (unsigned char ch : path) {
        h47 = h47 * 47 + ch;
        h53 = h53 * 53 + ch;
        h97 = h97 * 97 + ch;
    }
    EXPECT_EQ(b->h47, h47);
    EXPECT_EQ(b->h53, h53);
    EXPECT_EQ(b->h97, h97);
    const gen_file_id *longer = gen_file_identity("/tmp/fifteen_chars_and_more");
    uint32_t first15 = 0;
    for (unsigned char ch : std::string("/tmp/fifteen_ch"))
        first15 = first15 * 47 + ch;
    EXPECT_EQ(longer->h47, first15);
    EXPECT_EQ(gen_file_identity_copy(nullptr), nullptr);
    gen_free_hook(a);
    gen_free_hook(b);
    gen_free_hook(c);
}

// ---- Argument files ----

TEST_F(Sys, ExpandArgumentFile) {
    std::string file = at("args");
    std::ofstream(file) << "  -one\r\n\n\t-two x\r-remove_atatfile\n";
    std::string at_arg = "@@" + file;
    std::vector<std::string> storage = {"prog", "-a", at_arg, "-b"};
    std::vector<char *> argv;
    for (auto &s : storage)
        argv.push_back(s.data());
    argv.push_back(nullptr);
    int index = 2, argc = 4;
    char **out = gen_expand_atatfile(file.c_str(), argv.data(), &index, &argc);
    ASSERT_NE(out, nullptr);
    std::vector<std::string> got;
    for (int i = 0; i < argc; i++)
        got.push_back(out[i]);
    EXPECT_EQ(got, (std::vector<std::string>{"prog", "-a", "-one", "-two x", "-b"}));
    EXPECT_EQ(out[argc], nullptr);
    EXPECT_EQ(index, 3); // the last argument that came from the file
    EXPECT_FALSE(fs::exists(file));
    for (int i = 2; i < 4; i++) // the arguments read from the file are new
        gen_free_hook(out[i]);
    gen_free_hook(out);

    index = 2;
    argc = 4;
    EXPECT_EQ(gen_expand_atatfile(file.c_str(), argv.data(), &index, &argc), nullptr);
    EXPECT_EQ(index, 2);
    EXPECT_EQ(argc, 4);
}

TEST_F(Sys, ExpandAllArgumentFilesAndWriteOne) {
    std::string f1 = at("one"), f2 = at("two");
    std::ofstream(f1) << "a\nb\n";
    std::ofstream(f2) << "c\n";
    std::vector<std::string> storage = {"prog", "@@" + f1, "mid", "@@" + f2, "@@" + at("missing")};
    std::vector<char *> argv;
    for (auto &s : storage)
        argv.push_back(s.data());
    argv.push_back(nullptr);
    int n = 0;
    char **out = gen_expand_atatfiles(argv.data(), 5, &n);
    std::vector<std::string> got;
    for (int i = 0; i < n; i++)
        got.push_back(out[i]);
    EXPECT_EQ(got, (std::vector<std::string>{"prog", "a", "b", "mid", "c", "@@" + at("missing")}));
    EXPECT_TRUE(fs::exists(f1)); // kept without -remove_atatfile
    for (int i : {1, 2, 4}) // the arguments read from the files are new
        gen_free_hook(out[i]);
    gen_free_hook(out);

    // Writing one: short lists stay, long ones go into a file that expands back.
    std::string old_tmp = getenv("TMP") ? getenv("TMP") : "";
    setenv("TMP", dir_.c_str(), 1);
    gen_gettmpdir("look again");
    std::vector<std::string> args_storage = {"alpha", "beta gamma", "delta"};
    std::vector<char *> args;
    for (auto &s : args_storage)
        args.push_back(s.data());
    args.push_back(nullptr);
    EXPECT_EQ(gen_write_atatfile(args.data(), 1000), nullptr);
    EXPECT_STREQ(args[0], "alpha");
    char *arg = gen_write_atatfile(args.data(), 10);
    ASSERT_NE(arg, nullptr);
    EXPECT_EQ(args[0], arg);
    EXPECT_EQ(args[1], nullptr);
    ASSERT_EQ(std::string(arg).substr(0, 2), "@@");
    std::string written = arg + 2;
    EXPECT_EQ(fs::path(written).parent_path().string(), dir_);
    EXPECT_EQ(read_all(written), "-remove_atatfile\nalpha\nbeta gamma\ndelta\n");
    std::vector<char *> again = {const_cast<char *>("prog"), arg, nullptr};
    out = gen_expand_atatfiles(again.data(), 2, &n);
    got.clear();
    for (int i = 0; i < n; i++)
        got.push_back(out[i]);
    EXPECT_EQ(got, (std::vector<std::string>{"prog", "alpha", "beta gamma", "delta"}));
    EXPECT_FALSE(fs::exists(written));
    for (int i = 1; i < n; i++) // read from the written file
        gen_free_hook(out[i]);
    gen_free_hook(out);
    gen_free_hook(arg);
    if (old_tmp.empty())
        unsetenv("TMP");
    else
        setenv("TMP", old_tmp.c_str(), 1);
}

} // namespace
