// Helpers of the writer tests: the messages the writer reported, entries, a
// writer set up with small pages and a message capture behind the writer's
// limiter.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <string>
#include <vector>

#include "../zoq_test_builder.h"
#include "common/temp_dir.h"
#include "foundation/genalloc.h"
#include "foundation/genformat.h"
#include "foundation/genout.h"
#include "storage/common/cvtswitch.h"
#include "storage/common/zoq_endian.h"
#include "storage/format/zoq_header.h"
#include "storage/read/zoq_read.h"
#include "storage/write/zoq_write.h"
#include "storage/write/zoq_write_items.h"
#include "storage/write/zoq_write_strings.h"

namespace zoqwtest {

inline std::vector<std::string> &messages() {
    static std::vector<std::string> m;
    return m;
}

// Records every message that passes the limiter; code 1 with "\1reset"
// only restarts the limiter's count.
inline void capture(gen_message_code code, const char *format, va_list args) {
    if (code == 1 && std::strcmp(format, "\1reset") == 0) return;
    char *text = gen_vstrdupf(format, args);
    messages().push_back(text);
    gen_free_hook(text);
}

inline void reset_limiter(const char *format = "\1reset", ...) {
    va_list args;
    va_start(args, format);
    gen_message_hook(1, format, args);
    va_end(args);
}

// A file's bytes with what differs between two runs of one script cleared:
// the publish time of every revision's metadata block, and the uniquifier
// of every block but the newest (zoqgen's first publish comes before the
// script sets it).
inline std::string stamps_cleared(const std::string &path) {
    std::string b = testutil::read_all(path);
    auto *bytes = reinterpret_cast<uint8_t *>(b.data());
    uint64_t newest = b.size() >= ZOQ_HeaderSize ? ZOQ_GetU64(bytes + ZOQ_HeaderMetadataOffset) : 0;
    for (uint64_t at = newest, left = 64; at != 0 && at + ZOQ_MetadataSize <= b.size() && left > 0; left--) {
        std::fill_n(bytes + at + ZOQ_MetadataPublishTimeOffset, 8, 0);
        if (at != newest) std::fill_n(bytes + at + ZOQ_MetadataUniquifierOffset, 8, 0);
        uint64_t previous = ZOQ_GetU64(bytes + at + ZOQ_MetadataPreviousOffset);
        at = previous < at ? previous : 0;
    }
    return b;
}

inline ZOQ_Entry meta(uint32_t type) {
    ZOQ_Entry e{};
    e.type = type;
    e.isMetadata = 1;
    return e;
}

inline ZOQ_Entry data(uint32_t type, uint64_t time) {
    ZOQ_Entry e{};
    e.type = type;
    e.time = time;
    return e;
}

inline void add(const ZOQ_Entry &e) { ZOQWrite_AddEntries(&e, 1); }
inline ZOQ_StringId text(const char *t) { return ZOQWrite_StringId(t, true, nullptr); }

// Creates a file in dir with messages going to standard error (past the
// capture of the other tests), then runs body: the statement of a death test
// of the writer. The caller makes dir outside the statement, since the child
// process that dies never runs the destructor that would remove it.
template <class Body>
void in_new_file(const zoqtest::TempDir &d, Body body) {
    gen_message_hook = gen_vmessage;
    ZOQWrite_CreateFile(d.path("x.zoq").c_str());
    body();
}

// Default settings and switches, with small pages so that few records give
// deep trees.
inline void small_page_settings() {
    cvtswitch_init();
    ZOQWrite_ResetSettings();
    ZOQWrite_ParseOption("--raw_page_size", "16384");
    ZOQWrite_ParseOption("--branch_page_size", "8192");
    ZOQWrite_ParseOption("--sum_page_size", "16384");
}

class WriterTest : public ::testing::Test {
  protected:
    zoqtest::TempDir dir;
    std::string path = dir.path("w.zoq");
    static void SetUpTestSuite() { ZOQWrite_Init(nullptr, capture); }
    void SetUp() override {
        reset_limiter();
        messages().clear();
        small_page_settings();
    }
    void TearDown() override {
        if (zoqFile.open) ZOQWrite_CloseFile();
        ZOQWrite_FreeState();
    }
    void create() { ASSERT_EQ(ZOQWrite_CreateFile(path.c_str()), 1); }
    static bool saw(const std::string &t) {
        for (const std::string &m : messages())
            if (m.find(t) != std::string::npos) return true;
        return false;
    }
    static int count(const std::string &t) {
        int n = 0;
        for (const std::string &m : messages()) n += m.find(t) != std::string::npos;
        return n;
    }
    static ZOQ_Signal *find(ZOQ_File *file, uint8_t kind, const char *name) {
        ZOQ_Signal *signals = nullptr;
        uint32_t n = ZOQ_GetSignals(file, &signals);
        for (uint32_t i = 0; i < n; i++)
            if (signals[i].type == kind && signals[i].name && std::strcmp(signals[i].name, name) == 0)
                return &signals[i];
        return nullptr;
    }
    // An address space (id 0x10), with a task (0x20) when asked.
    static void declare_vas(bool task = true) {
        ZOQ_Entry adl = meta(ZOQ_ADL);
        adl.data.adl.id = 0x10;
        adl.data.adl.name = text("proc");
        adl.data.adl.exeName = text("proc.elf");
        add(adl);
        if (!task) return;
        ZOQ_Entry tdl = meta(ZOQ_TDL);
        tdl.data.tdl.id = 0x20;
        tdl.data.tdl.vasId = 0x10;
        tdl.data.tdl.name = text("main");
        add(tdl);
    }
    static void declare_var(uint64_t id, const char *name, uint16_t valueType = ZOQ_VT_UINT64) {
        ZOQ_Entry vdl = meta(ZOQ_VDL);
        vdl.data.vdl.id = id;
        vdl.data.vdl.groupId = 0x10;
        vdl.data.vdl.groupType = ZOQ_GroupVas;
        vdl.data.vdl.name = text(name);
        vdl.data.vdl.valueType = valueType;
        add(vdl);
    }
    static ZOQ_Entry var(uint64_t id, uint64_t time, uint64_t value) {
        ZOQ_Entry v = data(ZOQ_VAR, time);
        v.data.var.id = id;
        v.data.var.groupId = 0x10;
        v.data.var.groupType = ZOQ_GroupVas;
        v.data.var.value = value;
        return v;
    }
};

} // namespace zoqwtest
