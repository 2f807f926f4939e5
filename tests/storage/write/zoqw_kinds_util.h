// Helpers of the tests of the entry-type modules of the writer (enumerations,
// call stacks, statuses, summaries): one writer start-up per process with the
// messages collected, entry builders, and reading a written file back.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/genformat.h"
#include "foundation/genout.h"
#include "storage/common/cvtswitch.h"
#include "storage/read/zoq_iter.h"
#include "storage/read/zoq_read.h"
#include "storage/write/zoq_write.h"
#include "storage/write/zoq_write_items.h"
#include "storage/write/zoq_write_state.h"
#include "storage/write/zoq_write_strings.h"
#include "zoqw_test_util.h"

namespace zoqk {

using zoqwtest::add;
using zoqwtest::data;
using zoqwtest::messages;
using zoqwtest::meta;
using zoqwtest::text;

// Gives tests one-line calls that build an entry, fill in its fields and hand it to the writer,
// and a way to load the written file and copy its records out. Messages arrive through collect in
// the shared messages() list, which saw searches and fresh_writer clears. A test runs from
// fresh_writer through the options and the creation of the file to the declare_ helpers and the
// timed entries; File then loads the result and turns its trees into Record values. The writer
// calls take no handle, so the helpers act on whichever file is open.
inline void collect(gen_message_code code, const char *format, va_list args) {
    char text[4096];
    gen_vsnprintf(text, sizeof text, format, args);
    messages().push_back(text);
    if (code <= 2) { // fatal texts still reach standard error for death tests
        gen_fprintf(stderr, "%s\n", text);
    }
}

// Matches substrings, so a message counts when needle appears anywhere in it.
inline bool saw(const std::string &needle) {
    for (const std::string &m : messages())
        if (m.find(needle) != std::string::npos) return true;
    return false;
}

// Starts the writer once, then resets settings and switches for a new file.
inline void fresh_writer() {
    // The flag lives as long as the process, so ZOQWrite_Init runs on the first call and later
    // calls go straight to the resets.
    static bool started = false;
    if (!started) {
        ZOQWrite_Init(nullptr, collect);
        started = true;
    }
    ZOQWrite_ResetSettings();
    cvtswitch_init();
    // Cleared last, so that messages reported during start-up or the resets are not taken for the
    // test's own.
    messages().clear();
}

inline void option(const char *name, const char *value) {
    // A failing ASSERT_EQ returns from this function alone; the calling test is marked as failed
    // but runs on.
    ASSERT_EQ(ZOQWrite_ParseOption(name, value), 2u) << name;
}

inline void small_pages() {
    option("--raw_page_size", "16384");
    option("--sum_page_size", "16384");
    option("--branch_page_size", "8192");
}

inline void declare_vas(uint64_t id, const char *name) {
    ZOQ_Entry e = meta(ZOQ_ADL);
    e.data.adl.id = id;
    e.data.adl.name = text(name);
    e.data.adl.exeName = ZOQ_NullStringId;
    add(e);
}

inline void declare_task(uint64_t id, uint64_t vas, const char *name, uint16_t enumKey, uint8_t trans = 0) {
    ZOQ_Entry e = meta(ZOQ_TDL);
    e.data.tdl.id = id;
    e.data.tdl.vasId = vas;
    e.data.tdl.name = text(name);
    // A nonzero key is sent with bit 0x8000 set, so key 3 becomes 0x8003, while key 0 stays 0.
    e.data.tdl.statusEnum = enumKey ? (uint16_t)(enumKey | 0x8000) : 0;
    e.data.tdl.transType = trans;
    add(e);
}

inline void declare_core(uint64_t id, const char *name) {
    ZOQ_Entry e = meta(ZOQ_CDL);
    e.data.cdl.id = id;
    e.data.cdl.name = text(name);
    add(e);
}

inline void declare_var(uint64_t id, uint64_t vas, const char *name, uint16_t valueType, uint8_t trans = 0) {
    ZOQ_Entry e = meta(ZOQ_VDL);
    e.data.vdl.id = id;
    // The vas and the group type form the pair that var() repeats with its values, so both calls
    // must be given the same vas.
    e.data.vdl.groupId = vas;
    e.data.vdl.groupType = ZOQ_GroupVas;
    e.data.vdl.name = text(name);
    e.data.vdl.valueType = valueType;
    e.data.vdl.second = ZOQ_NullStringId;
    e.data.vdl.transType = trans;
    add(e);
}

inline void declare_enum(uint16_t key, const char *name, uint8_t status, uint8_t wildcard = 0) {
    ZOQ_Entry e = meta(ZOQ_ETD);
    e.data.etd.key = key;
    e.data.etd.name = text(name);
    e.data.etd.status = status;
    e.data.etd.wildcard = wildcard;
    add(e);
}

inline void declare_status_value(uint16_t key, uint32_t number, const char *name, std::array<uint8_t, 6> flags) {
    ZOQ_Entry e = meta(ZOQ_ESD);
    e.data.esd.key = key;
    e.data.esd.number = number;
    e.data.esd.name = text(name);
    // Copied as raw bytes; the array type of the parameter holds callers to exactly six flags.
    std::memcpy(e.data.esd.flags, flags.data(), 6);
    add(e);
}

inline void var(uint64_t id, uint64_t vas, uint64_t time, uint64_t value) {
    ZOQ_Entry e = data(ZOQ_VAR, time);
    e.data.var.id = id;
    e.data.var.groupType = ZOQ_GroupVas;
    e.data.var.groupId = vas;
    e.data.var.value = value;
    add(e);
}

inline void status(uint64_t task, uint64_t time, uint32_t number, uint16_t second = 0) {
    ZOQ_Entry e = data(ZOQ_STS, time);
    e.data.sts.task = task;
    e.data.sts.status = number;
    e.data.sts.value = second;
    add(e);
}

inline void core(uint64_t hwt, uint64_t time, uint16_t state, uint64_t value = 0) {
    ZOQ_Entry e = data(ZOQ_COR, time);
    e.data.cor.hwt = hwt;
    e.data.cor.state = state;
    e.data.cor.value = value;
    add(e);
}

// The type parameter lets a test send another entry type through the same fnc fields.
inline void fnc(uint64_t task, uint64_t time, uint16_t kind, uint64_t address, uint32_t type = ZOQ_FNC) {
    ZOQ_Entry e = data(type, time);
    e.data.fnc.task = task;
    e.data.fnc.kind = kind;
    e.data.fnc.address = address;
    add(e);
}

inline void function(uint64_t vas, const char *name, uint64_t low, uint64_t high) {
    ZOQWrite_DeclareFunction(vas, name, low, high);
}

// An item of the open writer by kind and key (NULL when none).
inline ZOQWrite_Item *writer_item(uint32_t kind, ZOQ_ItemKey key) {
    // key is a by-value copy, so callers can pass a temporary even though the lookup takes an
    // address.
    return ZOQWrite_LookupItem(kind, &key, false);
}

// ---- Reading back ----

struct Record {
    uint64_t tsc;
    std::vector<uint8_t> bytes;
    // The byte just after the eight-byte time key, or 0 for a record that consists of the key
    // alone.
    uint8_t status() const { return bytes.size() > 8 ? bytes[8] : 0; }
    // Offsets count from the start of the record, key included, so the payload begins at 8. The
    // caller must keep at + 8 within the record.
    uint64_t u64(uint32_t at) const { return ZOQ_GetU64(bytes.data() + at); }
    uint16_t u16(uint32_t at) const { return ZOQ_GetU16(bytes.data() + at); }
};

struct File {
    // Owned by this object: the constructor loads it and the destructor frees it, so a copy would
    // free it twice. The pointers returned by item and named point into it and must not outlive
    // the File.
    ZOQ_File *f = nullptr;
    explicit File(const std::string &path) { f = ZOQ_LoadFile(path.c_str()); }
    ~File() { ZOQ_FreeFile(f); }
    File(const File &) = delete;
    File &operator=(const File &) = delete;

    uint32_t count(uint32_t kind) const { return (uint32_t)f->metadata.items[kind].numEntries; }
    ZOQ_Item *item(uint32_t kind, uint32_t index) const { return &f->items[kind][index]; }
    std::string name(const ZOQ_Item *it) const {
        const char *s = ZOQ_GetString(f, it->record.name);
        return s ? s : "";
    }
    // The items of a kind with that name, in table order.
    std::vector<ZOQ_Item *> named(uint32_t kind, const std::string &n) const {
        std::vector<ZOQ_Item *> out;
        for (uint32_t i = 0; i < count(kind); i++)
            if (name(item(kind, i)) == n) out.push_back(item(kind, i));
        return out;
    }
    std::vector<Record> records(ZOQ_Item *it, uint32_t r) const { return records(it->resolutions[r]); }
    // The records of any tree of the file.
    std::vector<Record> records(ZOQ_StreamDescriptor desc) const {
        std::vector<Record> out;
        // A tree without entries has no root page to open, so the answer is an empty list.
        if (desc.ref == nullptr || desc.ref->numEntries == 0) return out;
        ZOQ_PageIterator itr{};
        if (!ZOQ_PageIterInitAtIndex(&itr, f->pageCache, &desc, 0)) return out;
        // After the start at index 0 the iterator already stands on the first record, so the body
        // runs before the first advance.
        do {
            const uint8_t *p = ZOQ_PageIterCurrent(&itr);
            Record rec;
            rec.tsc = ZOQ_GetU64(p);
            // Copied out, so the record stays valid after the iterator moves on or is destroyed.
            rec.bytes.assign(p, p + desc.recordSize);
            out.push_back(rec);
        } while (ZOQ_PageIterNext(&itr));
        ZOQ_PageIterDestroy(&itr);
        return out;
    }
};

// The records of a tree named by a stream reference of the file.
inline std::vector<Record> tree_records(const File &file, ZOQ_StreamRef ref, uint32_t recordSize) {
    ZOQ_StreamDescriptor desc;
    // The descriptor refers to its stream reference by pointer, and records() reads it again
    // through desc.ref. Static storage outlasts the call, but the next call overwrites it.
    static ZOQ_StreamRef keep;
    keep = ref;
    ZOQ_TreeGeometry(&file.f->metadata, &desc, &keep, recordSize, false);
    return file.records(desc);
}

// A fresh writer for each test and the path of its file in a temporary
// directory.
class WriterFile : public ::testing::Test {
protected:
    // Must stay ahead of path, whose initializer calls tmp.path(): members are initialized in
    // declaration order.
    zoqtest::TempDir tmp;
    std::string path = tmp.path("trace.zoq");
    void SetUp() override { fresh_writer(); }
    // Creates the file with small pages (and the options set before).
    void create_small() {
        // Runs after the test's own options, so page sizes set earlier are replaced and other
        // options stay.
        small_pages();
        ASSERT_EQ(ZOQWrite_CreateFile(path.c_str()), 1);
    }
};

} // namespace zoqk
