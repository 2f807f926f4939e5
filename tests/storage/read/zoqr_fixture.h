// Trace files for the reader tests: items of every kind with their raw and
// summary trees, mapping and function tables, enums with their values,
// generic field records and both string streams, laid out by the page-tree
// builder of the format tests. Each publish lays out a complete revision
// (tables, trees and streams anew, as a writer's revision would be read) and
// links it to the previous one.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <deque>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "common/zoqgen.h"
#include "../zoq_test_builder.h"
#include "storage/common/zoq_generic.h"
#include "storage/read/zoq_query.h"
#include "storage/read/zoq_read.h"

namespace zoqr {

using Bytes = std::vector<uint8_t>;

// Assigns string ids by mimicking the layout of a string stream: each text takes the offset where
// the previous one ended, and publish later hands texts to the builder in the same order. The pool
// only grows, so ids stay valid over several revisions. Changing the order of texts, or removing
// one, would make the ids already stored in records point at the wrong place.
struct StringPool {
    bool ephemeral;
    std::vector<std::string> texts;
    std::map<std::string, ZOQ_StringId> ids;
    uint64_t size = 0;
    explicit StringPool(bool eph) : ephemeral(eph) {
        // The text added here takes offset 0 of the const pool. The ephemeral pool starts without
        // one.
        if (!eph) add("");
    }
    ZOQ_StringId add(const std::string &t) {
        // Only const texts are shared. Adding a text twice to the ephemeral pool stores it twice
        // and gives two ids with different offsets, and ids then keeps the later one.
        if (!ephemeral) {
            auto known = ids.find(t);
            if (known != ids.end()) return known->second;
        }
        ZOQ_StringId id = ZOQ_MakeStringId(size, ephemeral, ZOQ_HashString(t.c_str()));
        texts.push_back(t);
        ids[t] = id;
        // One more than the length, for the terminating zero. If "abc" is added at offset 1, the
        // next text starts at 5.
        size += t.size() + 1;
        return id;
    }
};

// One item as a test describes it, before layout. Tests fill the vectors and the plain fields of
// rec; publish turns the vectors into trees and writes their references into rec, so references
// set in rec.resolutions by hand are overwritten unless forceRefs is set.
struct Item {
    ZOQ_ItemRecord rec{};
    std::vector<Bytes> raw;                         // whole raw records, newest first
    // Indexed by resolution. Entry 0 is not read, because publish takes resolution 0 from raw.
    std::vector<Bytes> summary[ZOQ_MaxResolutions]; // whole summary records per resolution
    std::vector<ZOQ_MappingRecord> mappings;
    std::vector<ZOQ_FunctionRecord> functions;
    // Overrides of the stream references written (for corrupt files).
    bool forceRefs = false;
    // With forceRefs set, these replace the references of all resolutions, so an entry left at
    // zero makes that resolution empty even if it has records.
    ZOQ_StreamRef forced[ZOQ_MaxResolutions]{};

    // Like the wider setters below, returns the item so that calls can be chained on the result of
    // Trace::add.
    Item &u8(uint32_t at, uint8_t v) {
        ZOQ_ItemPutU8(&rec, at, v);
        return *this;
    }
    Item &u16(uint32_t at, uint16_t v) {
        ZOQ_ItemPutU16(&rec, at, v);
        return *this;
    }
    Item &u32(uint32_t at, uint32_t v) {
        ZOQ_ItemPutU32(&rec, at, v);
        return *this;
    }
    Item &u64(uint32_t at, uint64_t v) {
        ZOQ_ItemPutU64(&rec, at, v);
        return *this;
    }
};

// An enum and its values before layout; publish fills rec.values with the reference to their tree.
struct EnumDef {
    ZOQ_EnumRecord rec{};
    std::vector<ZOQ_EnumValue> values;
};

// ---- Records ----

inline Bytes record(uint64_t tsc, uint32_t size) {
    // The size must be at least 8, as the timestamp takes the first eight bytes. The rest stays
    // zero until a caller fills it.
    Bytes r(size, 0);
    ZOQ_PutU64(r.data(), tsc);
    return r;
}
// A record of tsc and after it the fields given as (width in bytes, value),
// back to back.
inline Bytes packed(uint64_t tsc, std::initializer_list<std::pair<uint32_t, uint64_t>> fields) {
    // Starts at 8 for the timestamp. With fields {2, status} and {2, second} the size becomes 12,
    // with status at byte 8 and second at 10.
    uint32_t size = 8;
    for (const auto &f : fields)
        size += f.first;
    Bytes r = record(tsc, size);
    uint32_t at = 8;
    for (const auto &[width, value] : fields) {
        // Widths must be 2, 4 or 8. Values wider than their field lose their high bits.
        if (width == 2) ZOQ_PutU16(&r[at], (uint16_t)value);
        else if (width == 4) ZOQ_PutU32(&r[at], (uint32_t)value);
        else ZOQ_PutU64(&r[at], value);
        at += width;
    }
    return r;
}
// 32 bytes: the value at 8, pc at 16 and writer at 24. A writer left out is stored as all ones,
// not as zero.
inline Bytes rec_var(uint64_t tsc, uint64_t value, uint64_t pc = 0, uint64_t writer = ~0ull) {
    return packed(tsc, {{8, value}, {8, pc}, {8, writer}});
}
// 18 bytes, with arg at byte 10: fields follow each other without alignment padding.
inline Bytes rec_core(uint64_t tsc, uint16_t code, uint64_t arg) { return packed(tsc, {{2, code}, {8, arg}}); }
inline Bytes rec_status(uint64_t tsc, uint16_t status, uint16_t second = 0) {
    return packed(tsc, {{2, status}, {2, second}});
}
inline Bytes rec_event(uint64_t tsc, uint64_t a, uint64_t text, uint64_t c) {
    return packed(tsc, {{8, a}, {8, text}, {8, c}});
}
inline Bytes rec_cs(uint64_t tsc, uint16_t kind, uint64_t arg) { return packed(tsc, {{2, kind}, {8, arg}}); }
// Here pc comes before the text, whereas rec_var puts the value first.
inline Bytes rec_strvar(uint64_t tsc, uint64_t pc, uint64_t text, uint64_t writer = ~0ull) {
    return packed(tsc, {{8, pc}, {8, text}, {8, writer}});
}
inline Bytes rec_stack(uint64_t tsc, uint32_t word, uint64_t text) { return packed(tsc, {{4, word}, {8, text}}); }
inline Bytes rec_transfer(uint64_t tsc, uint32_t status, uint32_t core, uint32_t direction) {
    return packed(tsc, {{4, status}, {4, core}, {4, direction}});
}
// Copies data unchanged behind the timestamp. Records meant for one tree need data of equal
// length, since Trace::tree takes the record size from the first.
inline Bytes rec_generic(uint64_t tsc, const Bytes &data) {
    Bytes r = record(tsc, 8 + (uint32_t)data.size());
    std::copy(data.begin(), data.end(), r.begin() + 8);
    return r;
}
// Summary records of a kind with the given data sizes.
inline uint32_t sum_size(uint32_t rawData, uint32_t sumData) {
    return ZOQ_SummaryRecordSize(rawData, sumData);
}
// Status 2 at byte 8, then three zero bytes and the end time at 12, so size must be at least 20.
// No count or data is written.
inline Bytes sum_ref(uint32_t size, uint64_t tsc, uint64_t end) {
    Bytes r = record(tsc, size);
    r[8] = 2;
    ZOQ_PutU64(&r[12], end);
    return r;
}
// Status 3, with the end time at 12 and the count at 20, so size must be at least 28.
inline Bytes sum_summary(uint32_t size, uint64_t tsc, uint64_t end, uint64_t count, uint64_t d0,
                         uint64_t d1 = 0) {
    Bytes r = record(tsc, size);
    r[8] = 3;
    ZOQ_PutU64(&r[12], end);
    ZOQ_PutU64(&r[20], count);
    // Data words are written only where the record has room: a size of 36 holds d0 alone, 44 holds
    // d0 and d1, and a smaller one drops both without notice.
    if (size >= 36) ZOQ_PutU64(&r[28], d0);
    if (size >= 44) ZOQ_PutU64(&r[36], d1);
    return r;
}
// A raw record carried into a summary tree with status 0 or 1.
inline Bytes sum_raw(uint32_t size, uint8_t status, const Bytes &raw) {
    Bytes r = record(ZOQ_GetU64(raw.data()), size);
    r[8] = status;
    // The data moves from byte 8 to byte 12 to make room for the status, so size must be at least
    // four more than the raw record. A 12-byte raw record needs 16.
    std::copy(raw.begin() + 8, raw.end(), r.begin() + 12);
    return r;
}

// Collects the contents of a trace file and lays them out on publish. Add items, enums, fields and
// strings first, then publish, patch if needed, and save. The contents and the builder's image are
// both kept after a publish, so a test can change something and publish again to get a further
// revision in the same file.
struct Trace {
    ZOQ_Metadata md = zoqtest::small_metadata();
    uint32_t version = ZOQ_FileVersion;
    StringPool cstr{false}, estr{true};
    std::deque<Item> items[ZOQ_ItemKindCount]; // references stay valid as items are added
    std::vector<EnumDef> enums;
    std::vector<ZOQ_FieldRecord> fields;
    zoqtest::Builder b;
    uint64_t lastOffset = 0;

    Trace() {
        md.flags = 0;
        md.firstTsc = 0;
        md.validFromTsc = 0;
        md.lastTsc = 1000;
        md.currentTsc = 0;
        md.rawPageSize = 1024;
        // Room for only two branch entries of 24 bytes, so that few records already make a deep
        // tree. With 32-byte records a leaf holds 32, so 33 records need one branch level and 65
        // need two.
        md.branchPageSize = 64;
        md.sumPageSize = 1024;
    }

    ZOQ_StringId str(const std::string &t) { return cstr.add(t); }
    ZOQ_StringId estring(const std::string &t) { return estr.add(t); }

    Item &add(uint32_t kind, const std::string &name, uint64_t begin = 0, uint64_t end = 1000,
              uint32_t flags = 0) {
        // The item's position in this deque is also its record number in the tree of its kind, so
        // the order of add calls decides the index a test passes to Loaded::item.
        items[kind].emplace_back();
        Item &it = items[kind].back();
        it.rec.name = str(name);
        it.rec.secondName = ZOQ_NullStringId;
        it.rec.kind = kind;
        it.rec.beginTsc = begin;
        it.rec.endTsc = end;
        it.rec.flags = flags;
        return it;
    }

    // A status enum of (name, red, green, blue, flags) values; returns its index.
    uint32_t
    status_enum(const std::string &name,
                const std::vector<std::tuple<std::string, uint8_t, uint8_t, uint8_t, uint8_t>> &values,
                uint8_t wildcard = 0) {
        EnumDef e;
        e.rec.name = str(name);
        e.rec.statusEnum = 1;
        e.rec.wildcard = wildcard;
        for (auto &[n, r, g, bl, fl] : values)
            e.values.push_back({str(n), ZOQ_EnumValueStatusWord(r, g, bl, fl)});
        enums.push_back(e);
        // The position in enums is also the record number in the enum tree, since publish writes
        // them in this order.
        return (uint32_t)enums.size() - 1;
    }
    // Both words of each pair are stored as given, so a caller who wants a name there passes an id
    // obtained from str or estring.
    uint32_t value_enum(const std::string &name, const std::vector<std::pair<uint64_t, uint64_t>> &values,
                        uint8_t wildcard = 0) {
        EnumDef e;
        e.rec.name = str(name);
        e.rec.wildcard = wildcard;
        for (auto &[a, c] : values)
            e.values.push_back({a, c});
        enums.push_back(e);
        return (uint32_t)enums.size() - 1;
    }

    // Adds a generic type's fields; returns the index of its first field record.
    uint64_t generic_type(std::vector<ZOQ_FieldRecord> type) {
        // Types share one list, so a type is known by where it starts. With three fields present,
        // a type of two gets records 3 and 4, returns 3 and has last set on record 4 only.
        uint64_t first = fields.size();
        for (size_t i = 0; i < type.size(); i++) {
            // Overwrites whatever the caller had in last, as this mark alone separates a type from
            // the next one.
            type[i].last = i + 1 == type.size();
            fields.push_back(type[i]);
        }
        return first;
    }
    // Puts the name into the const pool at once but adds no field record; the result has to go
    // through generic_type, which also sets last.
    ZOQ_FieldRecord field(const std::string &name, uint32_t type, uint8_t size, uint32_t format = 0,
                          uint8_t summary = 0, uint16_t rawIndex = ZOQ_NoRawField, uint64_t statusEnum = 0) {
        return ZOQ_FieldRecord{.nameId = str(name), .type = type, .size = size, .displayFormat = format,
                               .statusEnum = statusEnum, .last = 0, .summary = summary, .rawIndex = rawIndex};
    }

    ZOQ_StreamRef tree(const std::vector<Bytes> &records, uint32_t leafPage) {
        // No pages are written for an empty stream. This check also protects the line below, which
        // reads the first record's size and applies it to all of them, so records must be of equal
        // size.
        if (records.empty()) return ZOQ_StreamRef{0, 0};
        return b.tree(records, (uint32_t)records[0].size(), leafPage, md.branchPageSize);
    }

    // Each of records in size bytes, by encode.
    template <class T, class Encode>
    static std::vector<Bytes> encoded(const std::vector<T> &records, uint32_t size, Encode encode) {
        std::vector<Bytes> out;
        for (const T &x : records) {
            // The encoder gets a zeroed buffer of exactly size bytes, so size must be the one that
            // belongs to that encoder.
            Bytes bytes(size);
            encode(bytes.data(), &x);
            out.push_back(bytes);
        }
        return out;
    }

    // Lays out a complete revision and publishes it; returns the block's offset.
    uint64_t publish() {
        b.header.version = version;
        for (uint32_t k = 0; k < ZOQ_ItemKindCount; k++) {
            std::vector<Bytes> records;
            for (Item &it : items[k]) {
                for (uint32_t r = 0; r < ZOQ_MaxResolutions; r++) {
                    const auto &recs = r == 0 ? it.raw : it.summary[r];
                    it.rec.resolutions[r] = tree(recs, r == 0 ? md.rawPageSize : md.sumPageSize);
                    // The real tree has been laid out all the same; only the reference to it is
                    // replaced.
                    if (it.forceRefs) it.rec.resolutions[r] = it.forced[r];
                }
                // An address space gets its reference even without mappings, as an empty stream.
                // Other kinds keep whatever a test put at this place with the u8 to u64 setters,
                // unless they have mappings. Functions and executables below work the same way.
                if (k == ZOQ_KindAddressSpace || !it.mappings.empty()) {
                    ZOQ_StreamRef ref =
                        tree(encoded(it.mappings, ZOQ_MappingRecordSize, ZOQ_MappingRecordEncode), md.rawPageSize);
                    ZOQ_ItemPutStreamRef(&it.rec, ZOQ_ItemMappingsAt, &ref);
                }
                if (k == ZOQ_KindExecutable || !it.functions.empty()) {
                    ZOQ_StreamRef ref =
                        tree(encoded(it.functions, ZOQ_FunctionRecordSize, ZOQ_FunctionRecordEncode), md.rawPageSize);
                    ZOQ_ItemPutStreamRef(&it.rec, ZOQ_ItemFunctionsAt, &ref);
                }
                Bytes bytes(ZOQ_ItemRecordSize);
                ZOQ_ItemRecordEncode(bytes.data(), &it.rec);
                records.push_back(bytes);
            }
            md.items[k] = tree(records, md.rawPageSize);
        }
        std::vector<Bytes> enumRecords;
        for (EnumDef &e : enums) {
            // Must come before the enum record is encoded, or the record would carry the reference
            // of the previous revision.
            e.rec.values = tree(encoded(e.values, ZOQ_EnumValueSize, ZOQ_EnumValueEncode), md.rawPageSize);
            Bytes bytes(ZOQ_EnumRecordSize);
            ZOQ_EnumRecordEncode(bytes.data(), &e.rec);
            enumRecords.push_back(bytes);
        }
        md.enums = tree(enumRecords, md.rawPageSize);
        md.genericTypes = tree(encoded(fields, ZOQ_FieldRecordSize, ZOQ_FieldRecordStore), md.rawPageSize);
        // The texts go out in the order they were added, which is the order their offsets were
        // counted in.
        md.constStrings = b.strings(cstr.texts, false, md.rawPageSize, md.branchPageSize, nullptr);
        md.ephemeralStrings = b.strings(estr.texts, true, md.rawPageSize, md.branchPageSize, nullptr);
        lastOffset = b.publish(md);
        return lastOffset;
    }

    // Patches bytes of the image (after publish, before save).
    void patch_u32(uint64_t at, uint32_t v) { ZOQ_PutU32(b.image.data() + at, v); }
    void patch_u64(uint64_t at, uint64_t v) { ZOQ_PutU64(b.image.data() + at, v); }
    void patch_u8(uint64_t at, uint8_t v) { b.image[at] = v; }

    std::string save(const zoqtest::TempDir &dir, const std::string &name = "trace.zoq") {
        std::string path = dir.path(name);
        b.save(path);
        return path;
    }
};

// A loaded file that is freed at the end of the scope.
struct Loaded {
    ZOQ_File *file = nullptr;
    explicit Loaded(const std::string &path) : file(ZOQ_LoadFile(path.c_str())) {}
    ~Loaded() { ZOQ_FreeFile(file); }
    ZOQ_Signal *item(uint8_t kind, int32_t index) { return ZOQ_GetItem(file, kind, index); }
};

// ---- Files made by zoqgen ----

using testutil::kZoqgen;
using testutil::run_zoqgen;

inline std::vector<uint8_t> read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    // The empty braces make the end-of-stream iterator. A file that cannot be opened gives an
    // empty vector, not an error.
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), {});
}

inline void write_file(const std::string &path, const std::vector<uint8_t> &bytes) {
    // The temporary stream is closed at the end of this statement, so the bytes have been handed
    // to the system before a test loads the file.
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write((const char *)bytes.data(), (std::streamsize)bytes.size());
}

// Up to max entries of the signal between t0 and t1 at the resolution asked for.
inline std::vector<ZOQ_Value> entries(ZOQ_Signal *s, uint64_t t0, uint64_t t1, uint32_t resolution = 0,
                                      uint32_t max = 64) {
    std::vector<ZOQ_Value> v(max);
    // The query gets the address of the local copy of resolution, so a resolution it may store
    // there does not reach the caller.
    uint32_t n = ZOQ_GetEntries(s, t0, t1, &resolution, v.data(), max);
    v.resize(n);
    return v;
}

// The signal of that kind and name, or NULL.
inline ZOQ_Signal *find_signal(ZOQ_File *file, uint8_t kind, const char *name) {
    ZOQ_Signal *signals = nullptr;
    uint32_t n = ZOQ_GetSignals(file, &signals);
    for (uint32_t i = 0; i < n; i++)
        if (signals[i].type == kind && signals[i].name && std::string(signals[i].name) == name)
            return &signals[i];
    return nullptr;
}

} // namespace zoqr
