// A fixture for the daemon's unit tests: fresh run-loop tables and daemon
// state, and the stdout and stderr channels (objects 2 and 3) writing into
// memory, so that replies can be compared line by line.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/memory_output.h"
#include "daemon/daemon_main.h"
#include "daemon/daemon_state.h"
#include "daemon/dispatcher.h"
#include "daemon/interpreter.h"
#include "daemon/zoq_search.h"
#include "runloop/cxx_runloop.h"

namespace daemon_test {

using testutil::split_lines;

class DaemonFixture : public testutil::MemoryOutputTest {
protected:
    void SetUp() override {
        MemoryOutputTest::SetUp();
        daemon_state_reset();
        daemon_style_table_create();
        Cxx_TakeIdleRequest();
    }
    void TearDown() override {
        // A dataset a test left loaded goes with its file, as a "load" without
        // a name drops it; the reset below only forgets it.
        if (daemon_state.loaded != nullptr)
            daemon_command("load");
        // The searchers' buffers and spare windows outlive a load, as in the
        // daemon; they go here as they go at its exit.
        ZOQSearch_FreeBuffers();
        MemoryOutputTest::TearDown();
        daemon_state_reset();
    }

    // Every line written to the channel since the last call.
    std::vector<std::string> out() { return split_lines(out_stream().fresh()); }
    std::vector<std::string> err() { return split_lines(err_stream().fresh()); }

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

};

using Lines = std::vector<std::string>;

} // namespace daemon_test
