// Filter searches over damaged trace files, through the real varnel_search:
// a branch key of a variable's page tree with its top bit set, and a file
// whose last TSC lies below a variable's newest records. Each search ends
// with its terminal reply, the daemon answers the next command and ends at
// "qexit" or at the end of its input.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "daemon_runner.h"
#include "suite_fixture.h"
#include "storage/common/zoq_endian.h"
#include "storage/format/zoq_header.h"
#include "storage/read/zoq_read.h"
#include "storage/format/zoq_records.h"

namespace {

using daemon_run::DaemonRun;
using daemon_run::Lines;
using dstest::Bytes;

// Variable "level" (0x30) over 3000 records, value i % 10 at TSC i * 1000,
// on 8 KiB pages so that its tree has a branch root over several leaves;
// variable "mark" (0x31) with the value 5 at 500 and at 2999500, a tree of
// one leaf.
std::string two_variables_script() {
    std::string s = "option raw_page_size 8192\n"
                    "option branch_page_size 8192\n"
                    "TGT frequency=1000000000\n"
                    "ADL id=0x10 name=\"proc\" exe=\"proc.elf\"\n"
                    "TDL id=0x20 vas=0x10 name=\"main\"\n"
                    "VDL id=0x30 group=0x10 group_type=vas name=\"level\" value_type=uint64\n"
                    "VDL id=0x31 group=0x10 group_type=vas name=\"mark\" value_type=uint64\n"
                    "PRP key=FILE_UNIQUIFIER value=0x5eed\n";
    auto var = [&](int tsc, const char *id, int value) {
        s += "VAR time=" + std::to_string(tsc) + " id=" + id +
             " group=0x10 group_type=vas task=0x20 value=" + std::to_string(value) + "\n";
    };
    for (int i = 3000; i >= 1; i--) {
        if (i == 2999) var(i * 1000 + 500, "0x31", 5);
        var(i * 1000, "0x30", i % 10);
        if (i == 1) var(500, "0x31", 5);
    }
    return s;
}

// The root page of a variable's tree and its entries' keys, newest first.
struct Root {
    uint64_t offset = 0;
    uint32_t depth = 0;
    std::vector<uint64_t> keys;
};

class SearchDamage : public dstest::DaemonSuite<SearchDamage> {
  public:
    static dstest::TraceScripts traces() { return {{"vars.zoq", two_variables_script()}}; }

  protected:
    static Bytes sound() { return dstest::read_bytes(trace("vars.zoq")); }
    static Root root_of(const std::string &name) {
        Root root;
        ZOQ_File *f = ZOQ_LoadFile(trace("vars.zoq").c_str());
        EXPECT_NE(f, nullptr);
        if (f == nullptr) return root;
        Bytes bytes = sound();
        for (uint64_t i = 0;; i++) {
            ZOQ_Signal *s = ZOQ_GetItemByIndex(f, ZOQ_KindVariable, i);
            if (s == nullptr) break;
            if (name != s->name) continue;
            const ZOQ_StreamDescriptor *d = &s->item->resolutions[0];
            root.offset = d->ref->root;
            root.depth = d->depth;
            for (uint64_t e = 0; e < d->entriesPerBranch && d->depth > 1; e++) {
                const uint8_t *entry = &bytes[root.offset + e * ZOQ_BranchEntrySize];
                if (ZOQ_GetU64(entry + ZOQ_BranchChildOffset) == 0) break;
                root.keys.push_back(ZOQ_GetU64(entry));
            }
        }
        ZOQ_FreeFile(f);
        return root;
    }
};

// The search words of a variable search over every variable of the file.
std::string search(const std::string &path, const std::string &pattern) {
    return "load " + path + "\ntype 0\nsearchall\nvar1 " + pattern + "\n";
}

// An older entry of the root of "level" gets a key with the top bit set, so
// the span of the entry newer than it would begin there. Forward from inside
// the damaged entry's leaf, the search goes on into the newest leaf, and ends
// with its limit; so does the search after it, and so does the process at
// the end of its input.
TEST_F(SearchDamage, BranchKeyWithTheTopBitSetEndsTheForwardSearch) {
    Bytes bytes = sound();
    Root level = root_of("level");
    ASSERT_EQ(level.depth, 2u);
    ASSERT_GE(level.keys.size(), 3u);
    ASSERT_EQ(level.keys[1], 2744000u);
    ZOQ_PutU64(&bytes[level.offset + ZOQ_BranchEntrySize], 1ull << 63);
    std::string path = write_bytes("top_bit.zoq", bytes);
    const std::string lines = search(path, "7") + "next 5 2740000 true u1\nnext 2 0 true u2\n";
    DaemonRun r = run_session(lines + "qexit\n");
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out,
              (Lines{"filter_ack u1",
                     "filter_match (3,0,1,0,2747000,253) \"level\" \"Value\" \"7\" 0 50673205970480138 0 "
                     "50691652714553847 false",
                     "filter_percent 66",
                     "filter_match (3,0,1,0,2757000,243) \"level\" \"Value\" \"7\" 0 50857673411217233 0 "
                     "50876120155290943 false",
                     "filter_match (3,0,1,0,2767000,233) \"level\" \"Value\" \"7\" 0 51042140851954329 0 "
                     "51060587596028038 false",
                     "filter_match (3,0,1,0,2777000,223) \"level\" \"Value\" \"7\" 0 51226608292691424 0 "
                     "51245055036765134 false",
                     "filter_match (3,0,1,0,2787000,213) \"level\" \"Value\" \"7\" 0 51411075733428520 0 "
                     "51429522477502229 false",
                     "filter_limit", "filter_ack u2",
                     "filter_match (3,0,1,0,7000,2993) \"level\" \"Value\" \"7\" 0 129127208515966 0 "
                     "147573952589676 false",
                     "filter_match (3,0,1,0,17000,2983) \"level\" \"Value\" \"7\" 0 313594649253062 0 "
                     "332041393326771 false",
                     "filter_limit"}));
    EXPECT_EQ(r.err, Lines{});
    // Without "qexit": the script and the end of input come at once.
    DaemonRun ended = run_session(lines, true);
    EXPECT_EQ(ended.exit_code, 0);
    EXPECT_EQ(ended.err, Lines{});
}

// The file's last TSC lies below the newest record of "level", and "mark"
// has a record between the two. Backward from the end, the search takes
// "mark" first (its match lies above where "level"'s tree ends) and then
// the records of "level" above that end, and ends with its limit.
TEST_F(SearchDamage, LastTscBelowTheNewestRecordsEndsTheBackwardSearch) {
    Bytes bytes = sound();
    ZOQ_Header header;
    ZOQ_HeaderDecode(&header, bytes.data());
    ASSERT_LE(header.metadataOffset + ZOQ_MetadataSize, bytes.size());
    ZOQ_Metadata metadata;
    ZOQ_MetadataDecode(&metadata, &bytes[header.metadataOffset]);
    ASSERT_EQ(metadata.lastTsc, 3000000u);
    ASSERT_EQ(root_of("level").depth, 2u);
    metadata.lastTsc = 2999200;
    ZOQ_MetadataEncode(&bytes[header.metadataOffset], &metadata);
    std::string path = write_bytes("last_tsc.zoq", bytes);
    DaemonRun r = run_session(search(path, "*") + "prev 3 99999999999 true u1\nnext 2 0 true u2\nqexit\n");
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out,
              (Lines{"filter_ack u1",
                     "filter_match (4,0,1,0,2999500,0) \"mark\" \"Value\" \"5\" 0 55331008849091800 0 "
                     "55325474825869687 false",
                     "filter_match (3,0,1,0,3000000,0) \"level\" \"Value\" \"0\" 0 55340232221128654 0 "
                     "55325474825869687 false",
                     "filter_match (3,0,1,0,2999000,1) \"level\" \"Value\" \"9\" 0 55321785477054945 0 "
                     "55340232221128654 false",
                     "filter_limit", "filter_ack u2",
                     "filter_match (4,0,1,0,500,1) \"mark\" \"Value\" \"5\" 0 9223372036854 0 "
                     "55331008849091800 true",
                     "filter_match (3,0,1,0,1000,2999) \"level\" \"Value\" \"1\" 0 18446744073709 0 "
                     "36893488147419 false",
                     "filter_limit"}));
    EXPECT_EQ(r.err, Lines{});
}

} // namespace
