// A FIFO in a test's folder as the target of a program's output, with or
// without a reader: without one, an open for writing that waits would wait
// for good; with one (this object holds the read end, close-on-exec and
// non-blocking), what the program writes waits in the FIFO until the test
// takes it, as long as it fits the FIFO's capacity (64 KiB on Linux).
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace testutil {

class Fifo {
public:
    Fifo(const std::string &path, bool with_reader) : path_(path) {
        EXPECT_EQ(mkfifo(path.c_str(), 0600), 0) << path;
        if (with_reader) {
            fd_ = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            EXPECT_GE(fd_, 0) << path;
        }
    }
    ~Fifo() {
        if (fd_ >= 0)
            close(fd_);
    }
    Fifo(const Fifo &) = delete;
    Fifo &operator=(const Fifo &) = delete;

    const std::string &path() const { return path_; }
    // Whether the path still names a FIFO (nothing removed or replaced it).
    bool is_fifo() const {
        struct stat st;
        return lstat(path_.c_str(), &st) == 0 && S_ISFIFO(st.st_mode);
    }
    // What the FIFO holds now, without waiting.
    std::string drain() {
        std::string text;
        char buf[4096];
        for (;;) {
            ssize_t n = read(fd_, buf, sizeof buf);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return text;
            text.append(buf, static_cast<size_t>(n));
        }
    }

private:
    std::string path_;
    int fd_ = -1;
};

} // namespace testutil
