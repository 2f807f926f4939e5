// Runs code in a forked child whose run loop serves the real standard
// streams, its standard output going to a file: what reached the descriptor,
// in the order it got there, and the child's exit status. For the lines that
// the daemon prints straight to the runtime's stream beside the replies that
// the stdout channel holds back and relays. The child's standard input is
// the null device, never the input of whoever runs the test, which its stdin
// relay would otherwise read.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "common/bounded_wait.h"
#include "runloop/cxx_runloop.h"

namespace testutil {

struct StdioChildRun {
    int exit_code = -1; // -1: killed, ended by a signal or not started
    std::string out;
};

// body runs after Cxx_CreateTables and Cxx_InitStdio; a body that returns
// ends the child through exit(0), whose handlers let the held replies out.
template <typename Body> StdioChildRun run_stdio_child(const std::string &out_path, Body body) {
    std::fflush(stdout);
    std::fflush(stderr);
    StdioChildRun run;
    pid_t child = fork();
    if (child == 0) {
        int in = open("/dev/null", O_RDONLY);
        if (in < 0 || dup2(in, 0) < 0) _exit(90);
        close(in);
        int fd = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);
        if (fd < 0 || dup2(fd, 1) < 0)
            _exit(90);
        close(fd);
        Cxx_CreateTables();
        Cxx_InitStdio();
        body();
        std::exit(0);
    }
    run.exit_code = wait_bounded(child, 60);
    std::ifstream in(out_path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    run.out = text.str();
    return run;
}

} // namespace testutil
