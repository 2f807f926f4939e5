// A fixture for the daemon's unit tests: fresh run-loop tables and daemon
// state, and the stdout and stderr channels (objects 2 and 3) writing into
// memory, so that replies can be compared line by line.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "daemon/daemon_main.h"
#include "daemon/daemon_state.h"
#include "daemon/dispatcher.h"
#include "daemon/interpreter.h"
#include "runloop/cxx_runloop.h"
#include "runloop/daemon_output.h"
#include "runloop/xswitch.h"

namespace daemon_test {

inline std::vector<std::string> split_lines(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        lines.push_back(line);
    return lines;
}

class DaemonFixture : public ::testing::Test {
protected:
    void SetUp() override {
        Cxx_CreateTables();
        daemon_state_reset();
        daemon_style_table_create();
        daemon_output_reset();
        xswitch_init();
        Cxx_TakeIdleRequest();
        out_ = open_memstream(&out_buf_, &out_len_);
        err_ = open_memstream(&err_buf_, &err_len_);
        Cxx_AddObject(CXX_STDOUT_ID, CXX_KIND_OUTPUT_FILE, out_);
        Cxx_AddObject(CXX_STDERR_ID, CXX_KIND_OUTPUT_FILE, err_);
    }
    void TearDown() override {
        Cxx_CreateTables();
        daemon_state_reset();
        daemon_output_reset();
        xswitch_init();
        fclose(out_);
        fclose(err_);
        free(out_buf_);
        free(err_buf_);
    }

    // Every line written to the channel since the last call.
    std::vector<std::string> out() { return take(out_, out_buf_, out_len_, out_seen_); }
    std::vector<std::string> err() { return take(err_, err_buf_, err_len_, err_seen_); }

    void input(const char *line) { daemon_dispatch(0, CXX_EVENT_INPUT, line); }
    void idle() { daemon_dispatch(0, CXX_EVENT_IDLE, nullptr); }
    // Idle events while Idles are requested (at most limit).
    int drain(int limit = 1000) {
        int n = 0;
        Cxx_TakeIdleRequest();
        idle();
        for (n = 1; n < limit && Cxx_TakeIdleRequest(); n++)
            idle();
        return n;
    }
    // The queued lines, markers shown by their texts without the newline.
    std::vector<std::string> queue() {
        std::vector<std::string> entries;
        for (llist_node *node = daemon_state.command_queue; node; node = node->next) {
            std::string text = static_cast<const char *>(node->data);
            if (is_reply_marker(node->data))
                text = "<" + text.substr(0, text.size() - 1) + ">";
            entries.push_back(text);
        }
        return entries;
    }

private:
    static std::vector<std::string> take(FILE *f, char *&buf, size_t &len, size_t &seen) {
        fflush(f);
        std::string text(buf + seen, len - seen);
        seen = len;
        return split_lines(text);
    }

    FILE *out_ = nullptr;
    FILE *err_ = nullptr;
    char *out_buf_ = nullptr;
    char *err_buf_ = nullptr;
    size_t out_len_ = 0;
    size_t err_len_ = 0;
    size_t out_seen_ = 0;
    size_t err_seen_ = 0;
};

using Lines = std::vector<std::string>;

} // namespace daemon_test
