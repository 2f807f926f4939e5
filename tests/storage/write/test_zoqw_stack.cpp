// Call stacks: entries and exits walked backwards, new lowest levels, the
// mismatch warnings, stack-dump samples and the levels a matching dump adds.
#include <gtest/gtest.h>

#include "storage/write/zoqw_stack.h"
#include "zoqw_kinds_util.h"

namespace {

using zoqk::File;
using zoqk::Record;

constexpr uint64_t kVas = 1, kTask = 20;
// Each function is 0x100 bytes long, so kF + 8 lies in f, while an address such as 0x9000 lies in
// none of them.
constexpr uint64_t kF = 0x1000, kG = 0x2000, kH = 0x3000;

// Fixture with one task and three functions. Tests submit entries from the latest to the earliest,
// then look at the task in the writer or at the levels in the closed file.
class Stack : public zoqk::WriterFile {
protected:
    void create() {
        ASSERT_NO_FATAL_FAILURE(create_small());
        ZOQWrite_DeclareAddressSpace(kVas, 0, 0, "vas", "app");
        zoqk::function(kVas, "f", kF, kF + 0x100);
        zoqk::function(kVas, "g", kG, kG + 0x100);
        zoqk::function(kVas, "h", kH, kH + 0x100);
        zoqk::declare_task(kTask, kVas, "t", 0);
    }
    ZOQWrite_Swt *task() { return ZOQ_FindSwt(kTask); }
    // Gives the id that callstack records store in place of an address. The tests fetch it before
    // closing the file, while the writer still has the address space.
    uint64_t index_of(uint64_t address) {
        return ZOQWrite_FindDeferredById(ZOQ_FindVas(kVas), address, nullptr);
    }
};

struct Level {
    int32_t depth;
    uint16_t mode;
    uint64_t value;
    std::vector<std::pair<uint16_t, uint64_t>> records; // kind, value; newest first
};

// Collects the callstack items of task "t", one per depth, sorted from the highest depth down, so
// l[1] is the level below l[0].
std::vector<Level> levels(const File &file) {
    std::vector<Level> out;
    for (ZOQ_Item *it : file.named(ZOQ_KindCallstack, "t")) {
        // The depth is stored unsigned, so the cast is what turns 0xFFFFFFFF back into -1; without
        // it the levels below 0 would not compare as lower.
        Level l{(int32_t)ZOQ_ItemGetU32(&it->record, ZOQ_ItemDepthAt),
                ZOQ_ItemGetU16(&it->record, ZOQ_ItemCallstackModeAt),
                ZOQ_ItemGetU64(&it->record, ZOQ_ItemCallstackArgAt),
                {}};
        for (const Record &r : file.records(it, 0)) l.records.push_back({r.u16(8), r.u64(10)});
        out.push_back(l);
    }
    std::sort(out.begin(), out.end(), [](const Level &a, const Level &b) { return a.depth > b.depth; });
    return out;
}

TEST_F(Stack, LeaveThenEnterShareOneLevel) {
    create();
    // The exit at 300 comes first because time runs backwards here, and the entry at 100 closes
    // it. The addresses kF + 8 and kF both resolve to f, so the two records carry the same id and
    // no mismatch is reported.
    zoqk::fnc(kTask, 300, ZOQ_FE_LEAVE, kF + 8);
    zoqk::fnc(kTask, 100, ZOQ_FE_ENTER, kF);
    EXPECT_FALSE(zoqk::saw("mismatched"));
    uint64_t f = index_of(kF);
    ZOQWrite_CloseFile();
    File file(path);
    std::vector<Level> l = levels(file);
    ASSERT_EQ(l.size(), 1u);
    EXPECT_EQ(l[0].depth, 0);
    EXPECT_EQ(l[0].records, (std::vector<std::pair<uint16_t, uint64_t>>{{ZOQ_FE_LEAVE, f}, {ZOQ_FE_ENTER, f}}));
}

TEST_F(Stack, EnterOfAnotherFunctionWarns) {
    create();
    zoqk::fnc(kTask, 300, ZOQ_FE_LEAVE, kF);
    zoqk::fnc(kTask, 100, ZOQ_FE_ENTER, kG + 4);
    // The warning prints start addresses, so the entry at kG + 4 shows as 0x2000. The task id 20
    // shows as 0x14.
    const char *lines[] = {"mismatched function entry and exit", "\tTimestamp: 100", "\tSoftware Thread: 0x14",
                           "\tEnter: 0x2000\tExit: 0x1000"};
    for (const char *line : lines) EXPECT_TRUE(zoqk::saw(line)) << line;
    ZOQWrite_CloseFile();
}

TEST_F(Stack, EnterWithoutLeaveOpensANewLowestLevel) {
    create();
    zoqk::fnc(kTask, 300, ZOQ_FE_LEAVE, kF);
    zoqk::fnc(kTask, 200, ZOQ_FE_ENTER, kF);
    // The exit and entry of f have already paired up at depth 0, so the entry of g has no exit to
    // match. g must have been running around f, which puts it one level lower, at -1.
    zoqk::fnc(kTask, 100, ZOQ_FE_ENTER, kG);
    EXPECT_EQ(task()->lowDepth, -1);
    uint64_t g = index_of(kG);
    EXPECT_EQ(task()->bottomFunctions, std::vector<uint64_t>{g});
    ZOQWrite_CloseFile();
    File file(path);
    std::vector<Level> l = levels(file);
    ASSERT_EQ(l.size(), 2u);
    EXPECT_EQ(l[1].depth, -1);
    EXPECT_EQ(l[1].mode, ZOQ_CallstackModeFunction);
    EXPECT_EQ(l[1].value, g);
}

TEST_F(Stack, StackDumpSamples) {
    struct Case {
        uint8_t ignore;
        uint32_t count;
        size_t kept;
    } cases[] = {{0, 3, 3}, {1, 3, 0}, {0, 1025, 1024}};
    for (const Case &c : cases) {
        // The framework runs SetUp once per test, so each further case calls it again before it
        // sets its switch and creates a file.
        SetUp();
        cvtswitch.value[CVT_IgnoreStackDumps] = c.ignore;
        create();
        // The addresses stay within the first 16 bytes of f, so repeated samples of one function
        // still count one by one. The third case submits 1025 of them, one more than are kept.
        for (uint32_t k = 0; k < c.count; k++) zoqk::fnc(kTask, 100000 - k, ZOQ_FE_INSIDE, kF + k % 16);
        EXPECT_EQ(task()->samples.size(), c.kept);
        ZOQWrite_CloseFile();
        // INSIDE entries write no records; with no levels to match, the dump
        // at close makes one level per kept sample.
        File file(path);
        std::vector<ZOQ_Item *> items = file.named(ZOQ_KindCallstack, "t");
        EXPECT_EQ(items.size(), c.kept);
        for (ZOQ_Item *it : items) EXPECT_TRUE(file.records(it, 0).empty());
    }
}

// ENTER of f opens the lowest level; the dump's earliest sample lies in f, so
// the samples before it (g, then h) become the levels below.
TEST_F(Stack, MatchingDumpAddsTheLevelsBelow) {
    create();
    zoqk::fnc(kTask, 100, ZOQ_FE_ENTER, kF);
    // The three samples share time 50, so only the order of submission ranks them: h is the
    // latest, and f, submitted last, is the earliest.
    zoqk::fnc(kTask, 50, ZOQ_FE_INSIDE, kH + 1);
    zoqk::fnc(kTask, 50, ZOQ_FE_INSIDE, kG + 1);
    zoqk::fnc(kTask, 50, ZOQ_FE_INSIDE, kF + 1);
    // Both ids are needed for the comparison after the close, so they are taken now.
    uint64_t g = index_of(kG), h = index_of(kH);
    ZOQWrite_CloseFile();
    File file(path);
    std::vector<Level> l = levels(file);
    ASSERT_EQ(l.size(), 3u);
    EXPECT_EQ(l[1].depth, -2);
    EXPECT_EQ(l[1].value, g);
    EXPECT_EQ(l[2].depth, -3);
    EXPECT_EQ(l[2].value, h);
    for (ZOQ_Item *it : file.named(ZOQ_KindCallstack, "t")) {
        // Skips the level opened by the entry of f, which has a record of its own. The levels
        // added by the dump have no known begin or end, so they span the whole file from firstTsc
        // to lastTsc without any open flag.
        if ((int32_t)ZOQ_ItemGetU32(&it->record, ZOQ_ItemDepthAt) > -2) continue;
        EXPECT_EQ(it->record.flags & (ZOQ_ItemBeginsOpen | ZOQ_ItemAtInputStart | ZOQ_ItemAtInputEnd), 0u);
        EXPECT_EQ(it->record.beginTsc, file.f->metadata.firstTsc);
        EXPECT_EQ(it->record.endTsc, file.f->metadata.lastTsc);
    }
    ZOQ_Item *status = file.named(ZOQ_KindStatus, "t").at(0);
    EXPECT_EQ(ZOQ_ItemGetU8(&status->record, ZOQ_ItemStatusBitsAt) & ZOQ_StatusBadStackDump, 0);
}

TEST_F(Stack, DumpThatDoesNotMatchMarksTheTask) {
    struct Case {
        std::vector<uint64_t> samples; // in submission order
        bool bad;
    } cases[] = {
        {{kG, kH}, true},      // the earliest two samples both miss f
        {{kF}, true},          // matches, but no sample is left for a level
        {{kG, kH, kF}, false}, // matches, g and h become levels
        {{kG, kF, kH}, false}, // one miss before the first match is allowed
    };
    for (const Case &c : cases) {
        SetUp();
        create();
        // This entry has no exit, so f is the one function that the samples are matched against.
        // As the last sample submitted is the earliest, each list is matched from its end: in {g,
        // f, h} h misses, f matches, and g is left to become a level.
        zoqk::fnc(kTask, 100, ZOQ_FE_ENTER, kF);
        for (uint64_t a : c.samples) zoqk::fnc(kTask, 50, ZOQ_FE_INSIDE, a);
        ZOQWrite_CloseFile();
        File file(path);
        ZOQ_Item *status = file.named(ZOQ_KindStatus, "t").at(0);
        // The comparison with 0 turns the masked bit into a bool that can be compared with c.bad.
        EXPECT_EQ((ZOQ_ItemGetU8(&status->record, ZOQ_ItemStatusBitsAt) & ZOQ_StatusBadStackDump) != 0, c.bad)
            << c.samples.size();
    }
}

TEST_F(Stack, UnloggedFunctionsCanBeRemoved) {
    for (uint8_t remove : {0, 1}) {
        SetUp();
        cvtswitch.value[CVT_RemoveUnloggedFunctions] = remove;
        create();
        // 0x9000 lies outside the three declared functions. With the switch off the pair still
        // makes a callstack item; with it on, the task has none.
        zoqk::fnc(kTask, 300, ZOQ_FE_LEAVE, 0x9000);
        zoqk::fnc(kTask, 100, ZOQ_FE_ENTER, 0x9000);
        ZOQWrite_CloseFile();
        File file(path);
        EXPECT_EQ(file.named(ZOQ_KindCallstack, "t").empty(), remove == 1);
    }
}

// A function entry for an undeclared task ends the process, whereas a status for one is dropped,
// as MissingEnumAndUnknownTasks shows.
TEST_F(Stack, UnknownTaskIsFatal) {
    EXPECT_EXIT(
        {
            create();
            zoqk::fnc(99, 100, ZOQ_FE_ENTER, kF);
        },
        ::testing::ExitedWithCode(1), "unmatched sw thread");
}

} // namespace
