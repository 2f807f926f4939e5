// The standard-stream listener, driven through a small echo program
// (stdio_echo.cpp) that runs with its standard streams on pipes, files,
// /dev/null or closed. Every wait here has a bound; a child that overstays
// it is killed.
#include "eventloop/ut_stdio.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "common/temp_dir.h"

extern char **environ;

namespace {

// Shared by pumpUntil and the exit wait in finish. finish starts its own clock before it pumps, so
// the two phases together use up one limit rather than one each.
constexpr long kLimitMs = 60000;

enum class Stream { Pipe, DevNull, File, Closed, BrokenPipe };

long elapsed_ms(std::chrono::steady_clock::time_point since) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count());
}

// The period of 251 is odd and divides no power of two, so a lost or repeated block shifts
// everything after it: dropping 65536 bytes moves the sequence by 65536 % 251 = 25. The text holds
// NUL bytes, so it must be compared by length, not as a C string.
std::string pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++)
        s[i] = static_cast<char>(i % 251);
    return s;
}

// The echo program as a child process.
class Echo {
public:
    ~Echo() {
        // finish sets _pid to -1 once the child is reaped, so this catches the child of a test
        // that left early at a failed ASSERT. The guard matters because kill with -1 signals every
        // process the user may signal.
        if (_pid > 0) {
            kill(_pid, SIGKILL);
            waitpid(_pid, nullptr, 0);
        }
        for (int fd : {_in, _out, _err})
            if (fd >= 0)
                close(fd);
    }

    // stdin: Pipe (fed by send), DevNull, File (input_path) or Closed;
    // stdout: Pipe (collected in out), File (output_path), Closed or BrokenPipe.
    bool start(Stream in, Stream out, const std::vector<std::string> &args = {}) {
        // Writing to a child that has gone then fails with EPIPE instead of ending the test
        // process. An ignored signal stays ignored across exec, so the child starts out ignoring
        // it as well.
        signal(SIGPIPE, SIG_IGN);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        int in_pipe[2] = {-1, -1}, out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1};
        // With O_CLOEXEC the child keeps just the copies that dup2 puts on 0, 1 and 2, which lack
        // the flag. If it also inherited the write end of its own stdin, it would never see the
        // end of input.
        if (pipe2(err_pipe, O_CLOEXEC) != 0)
            return false;
        if (in == Stream::Pipe) {
            if (pipe2(in_pipe, O_CLOEXEC) != 0)
                return false;
            posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
        } else if (in == Stream::DevNull) {
            posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        } else if (in == Stream::File) {
            posix_spawn_file_actions_addopen(&actions, 0, input_path.c_str(), O_RDONLY, 0);
        } else {
            posix_spawn_file_actions_addclose(&actions, 0);
        }
        if (out == Stream::Pipe || out == Stream::BrokenPipe) {
            if (pipe2(out_pipe, O_CLOEXEC) != 0)
                return false;
            posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
        } else if (out == Stream::File) {
            posix_spawn_file_actions_addopen(&actions, 1, output_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        } else {
            posix_spawn_file_actions_addclose(&actions, 1);
        }
        posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);

        std::vector<char *> argv;
        std::string program = UT_ECHO_PROGRAM;
        argv.push_back(program.data());
        // posix_spawn takes non-const char pointers, so argv points into these copies, which have
        // to live until the call returns.
        std::vector<std::string> copies = args;
        for (std::string &a : copies)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        int rc = posix_spawn(&_pid, program.c_str(), &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        // The parent gives up the child's ends. If it kept a write end of stdout or stderr,
        // collect would never read the end of that stream and finish would run into its limit.
        for (int fd : {in_pipe[0], out_pipe[1], err_pipe[1]})
            if (fd >= 0)
                close(fd);
        _in = in_pipe[1];
        _out = out_pipe[0];
        _err = err_pipe[0];
        // With the sole read end closed, the child's writes to stdout fail with EPIPE. Setting
        // _out to -1 also tells finish to wait for stderr alone.
        if (out == Stream::BrokenPipe) {
            close(_out);
            _out = -1;
        }
        // A blocking write of a large queue could deadlock: the child stops reading while its
        // stdout pipe is full, and that pipe is emptied by the same pump that would be stuck in
        // write.
        if (_in >= 0)
            fcntl(_in, F_SETFL, fcntl(_in, F_GETFL) | O_NONBLOCK);
        return rc == 0;
    }

    // Both calls just record what is wanted; data moves and the descriptor closes inside pump, so
    // nothing happens until pumpUntil or finish runs.
    void send(const std::string &data) { _pending += data; }
    void closeInput() { _close_input = true; }

    // Moves data until done() holds; false after limit_ms.
    bool pumpUntil(const std::function<bool()> &done, long limit_ms = kLimitMs) {
        auto start = std::chrono::steady_clock::now();
        // done is tested before the time, so a condition that already holds succeeds even with no
        // time left. Each pump waits at most 50 ms, which bounds how late the limit is noticed.
        while (!done()) {
            if (elapsed_ms(start) > limit_ms)
                return false;
            pump(50);
        }
        return true;
    }

    // Ends the input, collects everything and waits for the exit; the exit
    // status, or -1 when the child had to be killed.
    int finish() {
        closeInput();
        auto start = std::chrono::steady_clock::now();
        // The streams are drained before the exit is awaited, because a child blocked on a full
        // pipe could not exit. If they do not end in time, the loop below is skipped and the child
        // is killed.
        bool streams_ended = pumpUntil([this] { return _out < 0 && _err < 0; });
        while (streams_ended && elapsed_ms(start) < kLimitMs) {
            int status = 0;
            pid_t done = waitpid(_pid, &status, WNOHANG);
            if (done == _pid) {
                _pid = -1;
                // A death by signal is reported as shells do it, so SIGSEGV (11) gives 139 and
                // cannot pass for a clean 0.
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            poll(nullptr, 0, 10);
        }
        kill(_pid, SIGKILL);
        waitpid(_pid, nullptr, 0);
        _pid = -1;
        return -1;
    }

    std::string out, err;
    std::string input_path, output_path;

private:
    void pump(int timeout_ms) {
        // The close waits for an empty queue, so everything sent before closeInput reaches the
        // child ahead of the end of input.
        if (_in >= 0 && _pending.empty() && _close_input) {
            close(_in);
            _in = -1;
        }
        pollfd fds[3];
        int n = 0;
        // Positions in fds depend on which streams are still open: with no input pending, stdout
        // takes slot 0 and stderr slot 1.
        int in_at = -1, out_at = -1, err_at = -1;
        if (_in >= 0 && !_pending.empty()) {
            in_at = n;
            fds[n++] = {_in, POLLOUT, 0};
        }
        if (_out >= 0) {
            out_at = n;
            fds[n++] = {_out, POLLIN, 0};
        }
        if (_err >= 0) {
            err_at = n;
            fds[n++] = {_err, POLLIN, 0};
        }
        if (poll(fds, static_cast<nfds_t>(n), timeout_ms) <= 0)
            return;
        // POLLERR counts too: when the child has closed its stdin, write fails, the queue is
        // dropped, and the next pump can close _in.
        if (in_at >= 0 && fds[in_at].revents != 0) {
            ssize_t wrote = write(_in, _pending.data(), _pending.size());
            if (wrote > 0)
                _pending.erase(0, static_cast<size_t>(wrote));
            else if (wrote < 0 && errno != EAGAIN)
                _pending.clear();
        }
        // Testing for any event, not just POLLIN, lets a bare POLLHUP reach read, which then
        // reports the end of the stream.
        if (out_at >= 0 && fds[out_at].revents != 0)
            collect(_out, out);
        if (err_at >= 0 && fds[err_at].revents != 0)
            collect(_err, err);
    }

    // Does one read per call, so it does not block after poll reported the descriptor. fd is a
    // reference because the -1 stored at the end is what finish waits for; an interrupted read
    // leaves it open.
    static void collect(int &fd, std::string &into) {
        char buf[65536];
        ssize_t n = read(fd, buf, sizeof buf);
        if (n > 0) {
            into.append(buf, static_cast<size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            close(fd);
            fd = -1;
        }
    }

    pid_t _pid = -1;
    int _in = -1, _out = -1, _err = -1;
    std::string _pending;
    bool _close_input = false;
};

TEST(StdIOListener, EchoesAMebibyteIntactAndInOrder) {
    Echo echo;
    ASSERT_TRUE(echo.start(Stream::Pipe, Stream::Pipe));
    std::string data = pattern(1 << 20);
    echo.send(data);
    EXPECT_EQ(echo.finish(), 0);
    EXPECT_EQ(echo.out.size(), data.size() + 4);
    // Compared inside EXPECT_TRUE so that a mismatch does not print a mebibyte; the size check
    // above gives the useful number.
    EXPECT_TRUE(echo.out == data + "END\n");
    EXPECT_EQ(echo.err, "bye\n");
}

TEST(StdIOListener, ChunksEndingIn0xFFAreOrdinaryData) {
    Echo echo;
    ASSERT_TRUE(echo.start(Stream::Pipe, Stream::Pipe));
    // Each part is read, echoed and relayed as one chunk ending in 0xFF.
    std::string expected;
    for (const std::string &chunk : {std::string("ab\xFF", 3), std::string("\xFF", 1), std::string("cd\n")}) {
        echo.send(chunk);
        expected += chunk;
        // Waiting for the echo before the next send keeps two parts from merging in the pipe,
        // which would leave a 0xFF in the middle of a chunk.
        ASSERT_TRUE(echo.pumpUntil([&] { return echo.out == expected; })) << echo.out.size();
    }
    EXPECT_EQ(echo.finish(), 0);
    EXPECT_EQ(echo.out, expected + "END\n");
    EXPECT_EQ(echo.err, "bye\n");
}

TEST(StdIOListener, SeesTheEndOfEveryKindOfStandardInput) {
    const std::string content = "file data\n" + pattern(50000);
    const struct {
        Stream in;
        const char *name;
        bool has_content;
    } cases[] = {{Stream::Pipe, "pipe", false},
                 {Stream::DevNull, "/dev/null", false},
                 {Stream::File, "regular file", true},
                 {Stream::Closed, "closed descriptor", false}};
    testutil::TempDir temp("ut_stdio_");
    const std::string input = temp.path("input");
    testutil::write_file(input, content);
    for (const auto &c : cases) {
        Echo echo;
        echo.input_path = input;
        ASSERT_TRUE(echo.start(c.in, Stream::Pipe)) << c.name;
        EXPECT_EQ(echo.finish(), 0) << c.name;
        EXPECT_TRUE(echo.out == (c.has_content ? content : std::string()) + "END\n") << c.name;
        EXPECT_EQ(echo.err, "bye\n") << c.name;
    }
}

TEST(StdIOListener, NothingWrittenBeforeExitIsLost) {
    // A mebibyte is far more than a Linux pipe holds by default (64 KiB), so the child cannot
    // leave it all in the pipe and exit.
    const size_t tail = 1 << 20;
    {
        Echo echo;
        ASSERT_TRUE(echo.start(Stream::Pipe, Stream::Pipe, {"--tail", std::to_string(tail)}));
        echo.send("x");
        EXPECT_EQ(echo.finish(), 0);
        EXPECT_TRUE(echo.out == "x" + pattern(tail) + "END\n");
        EXPECT_EQ(echo.err, "bye\n");
    }
    {
        // Into a file, which nobody reads while the program runs.
        testutil::TempDir temp("ut_stdio_");
        // Declared after temp and so destroyed before it: the child is gone by the time the
        // directory's destructor runs.
        Echo echo;
        echo.output_path = temp.path("output");
        ASSERT_TRUE(echo.start(Stream::DevNull, Stream::File, {"--tail", std::to_string(tail)}));
        EXPECT_EQ(echo.finish(), 0);
        EXPECT_TRUE(testutil::read_all(echo.output_path) == pattern(tail) + "END\n");
        EXPECT_EQ(echo.err, "bye\n");
    }
}

TEST(StdIOListener, AClosedOrBrokenStandardOutputDoesNotStopTheProgram) {
    for (Stream out : {Stream::Closed, Stream::BrokenPipe}) {
        Echo echo;
        ASSERT_TRUE(echo.start(Stream::Pipe, out, {"--tail", "100000"}));
        echo.send("some input\n");
        EXPECT_EQ(echo.finish(), 0);
        // stdout cannot be checked here, so the farewell on stderr and the exit status show that
        // the program ran to its end.
        EXPECT_EQ(echo.err, "bye\n");
    }
}

} // namespace
