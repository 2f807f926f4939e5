#include "fuzz_daemon_env.h"

#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "daemon/daemon_main.h"
#include "daemon/daemon_state.h"
#include "daemon/dispatcher.h"
#include "daemon/interpreter.h"
#include "runloop/cxx_runloop.h"
#include "runloop/daemon_output.h"
#include "runloop/xswitch.h"
#include "foundation/genalloc.h"

namespace fuzz_env {

namespace {
FILE *sink() {
    static FILE *null = fopen("/dev/null", "w");
    return null;
}
// Every load allocates a few large zeroed blocks (the const-string mirror
// alone is 16 MiB) and every stop frees them. Fresh ones cost the sanitizer
// and the kernel more than the whole run of an input: new pages, their
// shadow, the quarantine. A freed large block is kept here and handed out
// again, zeroed, for a request of its exact size, so that the sanitizer
// still sees the block's true bounds.
constexpr uint32_t kLargeBlock = 1u << 20;
constexpr int kKeptBlocks = 8;
void *g_kept[kKeptBlocks];

void *kept_calloc(uint32_t count, uint32_t size) {
    uint64_t total = static_cast<uint64_t>(count) * size;
    if (total >= kLargeBlock)
        for (void *&block : g_kept)
            if (block != nullptr && malloc_usable_size(block) == total) {
                void *p = block;
                block = nullptr;
                memset(p, 0, total);
                return p;
            }
    return gen_calloc(count, size);
}

void kept_free(void *pointer) {
    if (pointer != nullptr && malloc_usable_size(pointer) >= kLargeBlock)
        for (void *&block : g_kept)
            if (block == nullptr) {
                block = pointer;
                return;
            }
    gen_free(pointer);
}

void *kept_realloc(void *pointer, int32_t size) {
    if (size <= 0) {
        kept_free(pointer);
        return nullptr;
    }
    if (pointer == nullptr) return kept_calloc(1, static_cast<uint32_t>(size));
    size_t old = malloc_usable_size(pointer);
    if (old < kLargeBlock && static_cast<uint32_t>(size) < kLargeBlock) return gen_realloc(pointer, size);
    void *p = kept_calloc(1, static_cast<uint32_t>(size));
    memcpy(p, pointer, old < static_cast<size_t>(size) ? old : static_cast<size_t>(size));
    kept_free(pointer);
    return p;
}

} // namespace

void start() {
    gen_calloc_hook = kept_calloc;
    gen_realloc_hook = kept_realloc;
    gen_free_hook = kept_free;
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
