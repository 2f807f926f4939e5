#include "fuzz_daemon_env.h"

#include <unistd.h>

#include <cstdio>

#include "daemon/daemon_main.h"
#include "daemon/daemon_state.h"
#include "daemon/dispatcher.h"
#include "daemon/interpreter.h"
#include "runloop/cxx_runloop.h"
#include "runloop/daemon_output.h"
#include "runloop/xswitch.h"

namespace fuzz_env {

namespace {
FILE *sink() {
    static FILE *null = fopen("/dev/null", "w");
    return null;
}
} // namespace

void start() {
    Cxx_CreateTables();
    daemon_state_reset();
    daemon_style_table_create();
    daemon_output_reset();
    xswitch_init();
    Cxx_TakeIdleRequest();
    Cxx_AddObject(CXX_STDOUT_ID, CXX_KIND_OUTPUT_FILE, sink());
    Cxx_AddObject(CXX_STDERR_ID, CXX_KIND_OUTPUT_FILE, sink());
}

void stop() {
    daemon_shutdown();
    Cxx_CreateTables();
    daemon_state_reset();
    daemon_output_reset();
    xswitch_init();
    Cxx_TakeIdleRequest();
}

void line(const char *text, int limit) {
    daemon_dispatch(0, CXX_EVENT_INPUT, text);
    Cxx_RequestIdle();
    for (int n = 0; n < limit && Cxx_TakeIdleRequest(); n++)
        daemon_dispatch(0, CXX_EVENT_IDLE, nullptr);
}

std::string temp_path(const char *suffix) {
    const char *dir = getenv("TMPDIR");
    return std::string(dir && *dir ? dir : "/tmp") + "/varnel_fuzz_" + std::to_string(getpid()) + suffix;
}

void write_file(const std::string &path, const void *data, size_t size) {
    FILE *f = fopen(path.c_str(), "wb");
    if (f == nullptr) return;
    if (size > 0) fwrite(data, 1, size, f);
    fclose(f);
}

} // namespace fuzz_env
