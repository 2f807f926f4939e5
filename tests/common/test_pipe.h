// A pipe for tests of listeners and relays: both ends close-on-exec, closed
// with the object unless a test closes one first.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>

namespace testutil {

struct Pipe {
    int r = -1, w = -1;
    Pipe() {
        int fds[2];
        EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
        r = fds[0];
        w = fds[1];
    }
    ~Pipe() {
        closeRead();
        closeWrite();
    }
    Pipe(const Pipe &) = delete;
    Pipe &operator=(const Pipe &) = delete;
    void put(const std::string &s) { EXPECT_EQ(write(w, s.data(), s.size()), static_cast<ssize_t>(s.size())); }
    // What the pipe holds now, without waiting.
    std::string drain() {
        fcntl(r, F_SETFL, fcntl(r, F_GETFL) | O_NONBLOCK);
        std::string out;
        char buf[4096];
        ssize_t n;
        while ((n = read(r, buf, sizeof buf)) > 0)
            out.append(buf, static_cast<size_t>(n));
        return out;
    }
    void closeRead() {
        if (r >= 0)
            close(r);
        r = -1;
    }
    void closeWrite() {
        if (w >= 0)
            close(w);
        w = -1;
    }
};

} // namespace testutil
