// Export targets that a load would read otherwise than their writer wrote
// them, or that an append would make read otherwise: each is a zoqgen file
// with one field changed at its offset. The reopen refuses each before it
// writes, with the reason as the load (or the append) would meet it:
// "Cannot reopen T: REASON" as a warning, "filter_could_not_open_export_file"
// as the filter's reply, the session going on, and the target byte for byte
// as it was with its marker; or, where it can keep what the target shows,
// takes it, and every old value reads as before beside the new signal.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "daemon_runner.h"
#include "demo_trace.h"
#include "suite_fixture.h"
#include "storage/common/zoq_endian.h"
#include "storage/format/zoq_header.h"
#include "storage/format/zoq_lz.h"
#include "storage/format/zoq_records.h"
#include "storage/format/zoq_strings.h"
#include "storage/read/zoq_read.h"

namespace {

using daemon_run::DaemonRun;
using daemon_run::Lines;
namespace fs = daemon_run::fs;

// The demo's variables exported into a target.
std::string export_into(const std::string &demo, const std::string &target) {
    return "load " + demo + "\ntype 0\nsearchall\nvar1 *\nexport " + target + " res\nprev 100 100000 true u1\nexport\n";
}

// The file offsets of a copy's records, found by the reader on the sound
// file the copy is made from.
struct Offsets {
    uint64_t metadata = 0; // the newest metadata block
    uint64_t fileSize = 0;
    uint64_t addressSpace = 0;  // Address Space item 0
    uint64_t transfer = 0;      // Transfer item 0
    uint64_t constBlock2 = 0;   // const string block record 2
    uint64_t constChunk2 = 0;   // its chunk
    std::vector<uint64_t> constBlocks; // every const string block record
    uint32_t chunkSize = 0;
    uint64_t ephemeralBlock0 = 0;
    uint64_t enum0 = 0; // enum record 0
};

Offsets offsets_of(const std::string &path) {
    Offsets o;
    ZOQ_File *f = ZOQ_LoadFile(path.c_str());
    EXPECT_NE(f, nullptr) << path;
    if (f == nullptr) return o;
    o.metadata = f->revision;
    o.fileSize = f->fileSize;
    auto at = [f](const ZOQ_StreamDescriptor *desc, uint64_t count, uint64_t index) {
        return index < count ? ZOQ_ItemRecordOffset(f, desc, index) : 0;
    };
    o.addressSpace = at(&f->itemTables[ZOQ_KindAddressSpace], f->metadata.items[ZOQ_KindAddressSpace].numEntries, 0);
    o.transfer = at(&f->itemTables[ZOQ_KindTransfer], f->metadata.items[ZOQ_KindTransfer].numEntries, 0);
    o.constBlock2 = at(&f->strings.constBlocks, f->metadata.constStrings.blocks.numEntries, 2);
    if (o.constBlock2 != 0) {
        ZOQ_BlockRecord b;
        uint8_t bytes[ZOQ_BlockRecordSize];
        ZOQ_ReadRecordAt(f, o.constBlock2, bytes, sizeof bytes);
        ZOQ_BlockRecordDecode(&b, bytes);
        o.constChunk2 = b.chunkOffset;
    }
    for (uint64_t i = 0; i < f->metadata.constStrings.blocks.numEntries; i++)
        o.constBlocks.push_back(at(&f->strings.constBlocks, f->metadata.constStrings.blocks.numEntries, i));
    o.chunkSize = ZOQ_ChunkSize(f->metadata.rawPageSize);
    o.ephemeralBlock0 = at(&f->strings.ephemeralBlocks, f->metadata.ephemeralStrings.blocks.numEntries, 0);
    o.enum0 = at(&f->enumTable, f->metadata.enums.numEntries, 0);
    ZOQ_FreeFile(f);
    return o;
}

// Moves the compressed bytes of const block 2, and of the blocks after it in
// its chunk, gap bytes further into the chunk, as another writer may leave
// room between blocks: every text reads as before.
void open_gap_before_const_block2(dstest::Bytes &b, const Offsets &o, uint32_t gap) {
    ASSERT_GT(o.constBlocks.size(), 2u);
    std::vector<std::pair<uint64_t, ZOQ_BlockRecord>> moved;
    for (size_t i = 2; i < o.constBlocks.size(); i++) {
        ZOQ_BlockRecord r;
        ZOQ_BlockRecordDecode(&r, &b[o.constBlocks[i]]);
        if (!moved.empty() && r.chunkOffset != moved.front().second.chunkOffset) break;
        moved.push_back({o.constBlocks[i], r});
    }
    const ZOQ_BlockRecord &first = moved.front().second, &last = moved.back().second;
    uint8_t raw[ZOQ_LzMaxBlock];
    const uint64_t lastAt = last.chunkOffset + last.offsetInChunk;
    ASSERT_LT(lastAt, b.size());
    const uint64_t inChunk = std::min<uint64_t>(o.chunkSize - last.offsetInChunk, b.size() - lastAt);
    const int32_t lastSize =
        ZOQ_LzDecompress(&b[lastAt], static_cast<int32_t>(inChunk), raw, static_cast<int32_t>(last.rawLength));
    ASSERT_GT(lastSize, 0);
    const uint64_t from = first.chunkOffset + first.offsetInChunk, end = lastAt + static_cast<uint64_t>(lastSize);
    ASSERT_LE(end + gap, std::min<uint64_t>(first.chunkOffset + o.chunkSize, b.size())) << "room for the gap";
    std::memmove(&b[from + gap], &b[from], end - from);
    std::memset(&b[from], 0, gap);
    for (auto &[at, r] : moved) {
        r.offsetInChunk += gap;
        ZOQ_BlockRecordEncode(&b[at], &r);
    }
}

class ReopenRefusal : public dstest::DemoWork {
protected:
    void expect_kept(const std::string &demo, const std::string &target) const;
};

// The demo's script with 8 KiB raw pages.
std::string demo8k_script() {
    std::string script = dstest::demo_script();
    const std::string option = "option raw_page_size 16384";
    const size_t at = script.find(option);
    EXPECT_NE(at, std::string::npos);
    if (at != std::string::npos) script.replace(at, option.size(), "option raw_page_size 8192");
    return script;
}

// The replies of a search of every variable, status, call and generic
// signal of a file but those of the export named "res (2)".
Lines old_values(const DaemonRun &r) {
    Lines out;
    for (const std::string &line : testutil::without_prefix(r.out, "filter_percent "))
        if (line.find("\"res (2)@Search Results\"") == std::string::npos) out.push_back(line);
    return out;
}

const char *kAllSearch = "type 0\ntype 2\ntype 4\ntype 9\nsearchall\nvar1 *\nstatus *\nfee *\nnext 10000 0 true v\n";

// A target the reopen can take as it reads: the export publishes its signal
// and every value the target showed before reads the same after.
void ReopenRefusal::expect_kept(const std::string &demo, const std::string &target) const {
    DaemonRun before = run("load " + target + "\n" + kAllSearch);
    EXPECT_EQ(before.exit_code, 0);
    DaemonRun r = run(export_into(demo, target));
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, Lines{});
    EXPECT_EQ(testutil::without_prefix(r.out, "filter_percent "),
              (Lines{"merge_signal 734439407617 730144440320", "filter_done"}));
    DaemonRun after = run("load " + target + "\n" + kAllSearch);
    EXPECT_EQ(after.exit_code, 0);
    EXPECT_EQ(after.err, before.err);
    EXPECT_GT(after.out.size(), old_values(after).size()) << "the new signal shows";
    EXPECT_EQ(old_values(after), old_values(before));
}

// Each case: the sound file it is made from, the change, and the reason the
// reopen gives for it. "demo" is the demo, "demo8k" the demo with 8 KiB raw
// pages, "demo2" the demo after one export of the demo into it.
TEST_F(ReopenRefusal, TargetsTheReaderOrAnAppendReadsOtherwiseAreRefusedUnchanged) {
    const std::string demo = make_demo();
    const std::string script8k = demo8k_script();
    const std::string demo2 = make_demo("demo2.zoq");
    DaemonRun once = run("load " + demo + "\ntype 0\ntype 2\nsearchall\nvar1 *\nstatus *\nexport " + demo2 +
                         " res\nprev 100 100000 true u1\nexport\n");
    ASSERT_EQ(once.exit_code, 0);
    ASSERT_EQ(once.err, Lines{});
    struct Source {
        std::string path;
        dstest::Bytes bytes;
        Offsets at;
    };
    std::map<std::string, Source> sources;
    for (const auto &[name, path] : {std::pair<std::string, std::string>{"demo", make_demo("source.zoq")},
                                     {"demo8k", make_trace("demo8k.zoq", script8k)},
                                     {"demo2", demo2}})
        sources[name] = {path, dstest::read_bytes(path), offsets_of(path)};

    using Patch = std::function<void(dstest::Bytes &, const Offsets &)>;
    struct Case {
        const char *name;
        const char *source;
        Patch patch;
        std::function<std::string(const Offsets &)> reason;
    };
    auto text = [](const std::string &t) { return [t](const Offsets &) { return t; }; };
    auto past_metadata = [](uint64_t page, const Offsets &o) {
        return "ZOQ: Page at offset " + std::to_string(page) + " lies past the revision's metadata block at " +
               std::to_string(o.metadata);
    };
    const Case cases[] = {
        {"busy-sequence", "demo",
         [](dstest::Bytes &b, const Offsets &) { ZOQ_PutU32(&b[ZOQ_HeaderSequenceOffset], ZOQ_SequenceBusy); },
         text("ZOQ: Its header is being published")},
        {"validfrom-past-last", "demo",
         [](dstest::Bytes &b, const Offsets &o) {
             uint64_t last = ZOQ_GetU64(&b[o.metadata + ZOQ_MetadataLastTscOffset]);
             ZOQ_PutU64(&b[o.metadata + ZOQ_MetadataValidFromTscOffset], last + 1);
         },
         text("Time bounds are inconsistent")},
        {"address-space-table-empty", "demo",
         [](dstest::Bytes &b, const Offsets &o) {
             const uint64_t count = o.metadata + ZOQ_MetadataItemTablesOffset +
                                    ZOQ_StreamRefSize * ZOQ_KindAddressSpace + ZOQ_StreamRefCountOffset;
             ASSERT_EQ(ZOQ_GetU64(&b[count]), 1u);
             ZOQ_PutU64(&b[count], 0);
         },
         text("FEE signal 0 has invalid VAS in metadata")},
        {"address-space-own-id", "demo8k",
         [](dstest::Bytes &b, const Offsets &o) {
             ASSERT_NE(o.addressSpace, 0u);
             ZOQ_PutU64(&b[o.addressSpace + ZOQ_ItemOwnerIdAt], 0x3e99f);
         },
         text("ZOQ: Item " + std::to_string(ZOQ_KindStatus) + ":0 names no address space of the file")},
        {"validfrom-inside", "demo",
         [](dstest::Bytes &b, const Offsets &o) { ZOQ_PutU64(&b[o.metadata + ZOQ_MetadataValidFromTscOffset], 8192); },
         text("ZOQ: It is valid from after its first timestamp")},
        // Taken: the cut type's last field is marked last, so that the
        // export's own type does not join it.
        {"generic-field-count-short", "demo2",
         [](dstest::Bytes &b, const Offsets &o) {
             const uint64_t count = o.metadata + ZOQ_MetadataGenericTypesOffset + ZOQ_StreamRefCountOffset;
             ASSERT_GT(ZOQ_GetU64(&b[count]), 1u);
             ZOQ_PutU64(&b[count], ZOQ_GetU64(&b[count]) - 1);
         },
         text("")},
        {"const-block-chunk-offset", "demo2",
         [](dstest::Bytes &b, const Offsets &o) {
             ASSERT_NE(o.constBlock2, 0u);
             const uint64_t chunk = o.constBlock2 + ZOQ_BlockChunkOffset;
             ZOQ_PutU64(&b[chunk], ZOQ_GetU64(&b[chunk]) + 1);
         },
         [](const Offsets &o) {
             return "ZOQ: Const string block 2 names a chunk at " + std::to_string(o.constChunk2 + 1) +
                    ", where none starts";
         }},
        // Taken: where a block lies in its chunk is the writer's choice, and
        // the append takes chunks of its own.
        {"const-block-after-a-gap", "demo2",
         [](dstest::Bytes &b, const Offsets &o) { open_gap_before_const_block2(b, o, 24); }, text("")},
        {"ephemeral-block-chunk-at-end", "demo2",
         [](dstest::Bytes &b, const Offsets &o) {
             ASSERT_NE(o.ephemeralBlock0, 0u);
             ZOQ_PutU64(&b[o.ephemeralBlock0 + ZOQ_BlockChunkOffset], b.size());
         },
         [past_metadata](const Offsets &o) { return past_metadata(o.fileSize, o); }},
        // A chunk in the header page, where no stream's writer takes one:
        // its texts read as the header's bytes.
        {"ephemeral-block-chunk-in-header", "demo2",
         [](dstest::Bytes &b, const Offsets &o) {
             ASSERT_NE(o.ephemeralBlock0, 0u);
             ZOQ_PutU64(&b[o.ephemeralBlock0 + ZOQ_BlockChunkOffset], 0);
         },
         text("ZOQ: Ephemeral string block 0 names a chunk at 0, where none starts")},
        {"transfer-item-address-space", "demo",
         [](dstest::Bytes &b, const Offsets &o) {
             ASSERT_NE(o.transfer, 0u);
             ZOQ_PutU64(&b[o.transfer + ZOQ_ItemVasIdAt], ~0ull);
         },
         text("ZOQ: Item " + std::to_string(ZOQ_KindTransfer) + ":0 names no address space of the file")},
        // The value table of an enum named at the revision's metadata block,
        // whose status values then read from the block's bytes.
        {"enum-values-at-the-metadata", "demo",
         [](dstest::Bytes &b, const Offsets &o) {
             ASSERT_NE(o.enum0, 0u);
             ZOQ_PutU64(&b[o.enum0 + 12], o.metadata);
         },
         [](const Offsets &o) {
             return "ZOQ: The value table of enum 0 continues on a page past the revision's metadata block at " +
                    std::to_string(o.metadata);
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Source &source = sources.at(c.source);
        dstest::Bytes damaged = source.bytes;
        c.patch(damaged, source.at);
        ASSERT_FALSE(damaged == source.bytes);
        const std::string target = write_bytes(std::string(c.name) + ".zoq", damaged);
        testutil::write_file(target + ".ready", "");
        if (c.reason(source.at).empty()) {
            expect_kept(demo, target);
            continue;
        }
        DaemonRun r = run(export_into(demo, target) + "first 1 0 true z\n");
        EXPECT_EQ(r.exit_code, 0);
        const Lines out = testutil::without_prefix(r.out, "filter_percent ");
        ASSERT_FALSE(out.empty());
        EXPECT_EQ(out.front(), "filter_could_not_open_export_file");
        // The session goes on: a search after it answers.
        EXPECT_EQ(out.back(), "filter_limit");
        EXPECT_EQ(r.err, Lines{"varnel_search: warning: Cannot reopen " + target + ": " + c.reason(source.at)});
        EXPECT_TRUE(dstest::read_bytes(target) == damaged) << "the target's bytes changed";
        EXPECT_TRUE(fs::exists(target + ".ready"));
    }
}

} // namespace

// Sound targets are taken as before: the demo, the demo with 8 KiB raw pages
// (whose string chunks of 10 KiB put later chunks off 4 KiB pages) before
// and after an export, and the demo with 5 MiB of zeros after its end. Each
// export publishes its signal and leaves the target loadable.
TEST_F(ReopenRefusal, SoundTargetsAreTaken) {
    const std::string demo = make_demo();
    const std::string script8k = demo8k_script();
    const std::string tail = make_demo("tail.zoq");
    dstest::Bytes bytes = dstest::read_bytes(tail);
    bytes.resize(bytes.size() + 5 * 1024 * 1024, 0);
    write_bytes("tail.zoq", bytes);
    for (const std::string &target : {make_demo("sound.zoq"), make_trace("demo8k.zoq", script8k), tail}) {
        SCOPED_TRACE(target);
        DaemonRun r = run(export_into(demo, target) + export_into(demo, target));
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_EQ(r.err, Lines{});
        EXPECT_EQ(testutil::without_prefix(r.out, "filter_percent "),
                  (Lines{"merge_signal 734439407616 730144440320", "filter_done",
                         "merge_signal 734439407617 730144440320", "filter_done"}));
        ZOQ_File *f = ZOQ_LoadFile(target.c_str());
        EXPECT_NE(f, nullptr);
        ZOQ_FreeFile(f);
    }
}

namespace {

// A task's event item destroyed at 3000 while the file's records end at
// 2300: the loaded dataset ends at 3000, but the file's last TSC is 2300.
const char *kDestroyedAfterTheEnd = "TGT frequency=1000000000\n"
                                    "ADL id=0x10 name=\"proc\" exe=\"proc.elf\"\n"
                                    "TDL id=0x20 vas=0x10 name=\"main\"\n"
                                    "VDL id=0x30 group=0x10 group_type=vas name=\"level\" value_type=uint64\n"
                                    "IBE lifetime=DESTROY_AT_SPECIFIED target=EVT id=0x20 time=3000\n"
                                    "VAR time=2300 id=0x30 group=0x10 group_type=vas task=0x20 value=1\n"
                                    "EVT time=2000 task=0x20 text=\"e1\"\n"
                                    "VAR time=1000 id=0x30 group=0x10 group_type=vas task=0x20 value=2\n";

} // namespace

// The export advances the writer to the end of the loaded dataset, the end
// of the item destroyed last. That writes no record, so the file keeps its
// last TSC: the values that last to the input's end still end at the last
// record (2300, not 3000), and so do the exported ones.
TEST_F(ReopenRefusal, ItemDestroyedAfterTheLastRecordKeepsTheFileEnd) {
    const std::string source = make_trace("source.zoq", kDestroyedAfterTheEnd);
    const std::string target = make_trace("target.zoq", kDestroyedAfterTheEnd);
    const std::string search = "load " + target + "\ntype 0\ntype 9\nsearchall\nvar1 *\nnext 100 0 true v\n";
    // Times in 2^-64 s: 1000, 2300 ticks of 1 ns.
    const std::string t1000 = "0 18446744073709", t2300 = "0 42427511369531";
    DaemonRun before = run(search);
    EXPECT_EQ(before.exit_code, 0);
    EXPECT_EQ(testutil::without_prefix(before.out, "filter_percent "),
              (Lines{"filter_ack v",
                     "filter_match (3,0,1,0,1000,1) \"level\" \"Value\" \"2\" " + t1000 + " " + t2300 + " true",
                     "filter_match (3,0,1,0,2300,0) \"level\" \"Value\" \"1\" " + t2300 + " " + t2300 + " false",
                     "filter_done"}));

    DaemonRun r = run(export_into(source, target));
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, Lines{});
    EXPECT_EQ(testutil::without_prefix(r.out, "filter_percent "),
              (Lines{"merge_signal 734439407616 730144440320", "filter_done"}));

    ZOQ_File *f = ZOQ_LoadFile(target.c_str());
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->metadata.lastTsc, 2300u);
    ZOQ_FreeFile(f);
    // Two address spaces now: the names carry theirs.
    DaemonRun after = run(search);
    EXPECT_EQ(after.exit_code, 0);
    EXPECT_EQ(testutil::without_prefix(after.out, "filter_percent "),
              (Lines{"filter_ack v",
                     "filter_match (3,0,1,0,1000,1) \"level@proc\" \"Value\" \"2\" " + t1000 + " " + t2300 + " true",
                     "filter_match (5,9,4,0,1000,1) \"res@Search Results\" \"Value\" \"2\" " + t1000 + " " + t2300 +
                         " true",
                     "filter_match (3,0,1,0,2300,0) \"level@proc\" \"Value\" \"1\" " + t2300 + " " + t2300 + " false",
                     "filter_match (5,9,4,0,2300,0) \"res@Search Results\" \"Value\" \"1\" " + t2300 + " " + t2300 +
                         " false",
                     "filter_done"}));
}
