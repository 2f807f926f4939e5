// Entries: submission and order checks, declarations, data dispatch and packing.
#include "zoqw_test_util.h"

#include <cmath>
#include <sstream>

#include "common/zoqgen.h"
#include "common/zoqgen_scripts.h"

namespace {

using namespace zoqwtest;

// Feeds declarations and timed data entries to the writer and checks what it keeps of them. Most
// tests follow one path: create() opens a file, signals are declared, and add() submits entries in
// falling time order. State the writer still holds is read from zoqFile or through its lookups;
// stored results need ZOQWrite_CloseFile first, then ZOQ_LoadFile. The parameterized test compares
// the files of two whole scripts instead, and the last test runs each fatal declaration in a child
// process.
class Entries : public WriterTest {};

// Time runs backwards: the entry at 1000 sets all three bounds, then the older one at 900 moves
// firstTsc and currentTsc while lastTsc stays. The valid-from time ends one past the entry
// submitted last, 900 + 1 = 901.
TEST_F(Entries, DataEntriesSetTheTimeRange) {
    create();
    declare_vas();
    declare_var(0x30, "v");
    add(var(0x30, 1000, 1));
    EXPECT_EQ(zoqFile.metadata.lastTsc, 1000u);
    EXPECT_EQ(zoqFile.metadata.validFromTsc, 1000u);
    EXPECT_EQ(zoqFile.metadata.firstTsc, 1000u);
    add(var(0x30, 900, 2));
    EXPECT_EQ(zoqFile.metadata.firstTsc, 900u);
    EXPECT_EQ(zoqFile.metadata.validFromTsc, 901u);
    EXPECT_EQ(zoqFile.metadata.lastTsc, 1000u);
    EXPECT_EQ(zoqFile.metadata.currentTsc, 900u);
    // Items declared before the first data entry end at its time.
    ZOQ_ItemKey key{0x30, ZOQ_FindVas(0x10)->handle, 0};
    // The key holds the address space's handle, not its declared id 0x10. The end was fixed by the
    // first data entry, so the later one at 900 leaves it at 1000.
    EXPECT_EQ(ZOQWrite_LookupItem(ZOQ_KindVariable, &key, false)->rec.endTsc, 1000u);
}

TEST_F(Entries, OutOfOrderWithTheSwitchOffIsKeptAtTheNewestTime) {
    // With this option the second entry, 5000 after 1000, is neither dropped nor reported. Both
    // records are stored, and the late one, at index 1, carries 1000, so the stored times still do
    // not rise.
    ZOQWrite_ParseOption("-ZWarnOnOutOfOrderData", nullptr);
    create();
    declare_vas();
    declare_var(0x30, "v");
    add(var(0x30, 1000, 1));
    add(var(0x30, 5000, 2));
    EXPECT_FALSE(saw("out of order"));
    ZOQWrite_CloseFile();
    ZOQ_File *file = ZOQ_LoadFile(path.c_str());
    ZOQ_Signal *v = find(file, ZOQ_KindVariable, "v");
    ASSERT_EQ(v->recordCount, 2u);
    ZOQ_PageIterator itr{};
    ASSERT_TRUE(ZOQ_PageIterInitAtIndex(&itr, ZOQ_GetPageCache(file), &v->item->resolutions[0], 1));
    EXPECT_EQ(ZOQ_GetU64(ZOQ_PageIterCurrent(&itr)), 1000u);
    ZOQ_PageIterDestroy(&itr);
    ZOQ_FreeFile(file);
}

TEST_F(Entries, UnmatchedAndMismatchedDataWarn) {
    create();
    declare_vas();
    declare_var(0x30, "text", ZOQ_VT_STRING);
    ZOQ_Entry v = var(0x31, 100, 1);
    v.data.var.pc = 0xBEEF;
    add(v);
    EXPECT_TRUE(saw("skipping unmatched data entry around PC 0xbeef at 100"));
    ZOQ_Entry evt = data(ZOQ_EVT, 99);
    evt.data.evt.task = 0x77;
    add(evt);
    EXPECT_TRUE(saw("unmatched sw thread: 0x77"));
    EXPECT_TRUE(saw("skipping unmatched data entry"));
    add(var(0x30, 98, 1));
    add(var(0x30, 97, 1));
    // Two entries of the wrong type reach the string variable, at 98 and 97, but they give one
    // warning, not one each.
    EXPECT_EQ(count("signal text is type String Variable but data is type Variable"), 1);
}

// A NaN is stored like the other values, hence three records, but takes no part in the minimum and
// maximum. The values must be compared as doubles: as unsigned integers the bits of -1.0 exceed
// those of 2.5, because the sign is the top bit, and the bounds would come out swapped.
TEST_F(Entries, VariableRangesSkipNaN) {
    create();
    declare_vas();
    declare_var(0x30, "d", ZOQ_VT_DOUBLE);
    auto bits = [](double d) {
        uint64_t b;
        std::memcpy(&b, &d, sizeof b);
        return b;
    };
    add(var(0x30, 100, bits(2.5)));
    add(var(0x30, 99, bits(std::nan(""))));
    add(var(0x30, 98, bits(-1.0)));
    ZOQWrite_CloseFile();
    ZOQ_File *file = ZOQ_LoadFile(path.c_str());
    ZOQ_Signal *d = find(file, ZOQ_KindVariable, "d");
    EXPECT_EQ(d->recordCount, 3u);
    EXPECT_EQ(d->minValue, bits(-1.0));
    EXPECT_EQ(d->maxValue, bits(2.5));
    ZOQ_FreeFile(file);
}

// The levels of a stack get their items ahead of any stack data, but not before there is a time to
// give them. The declaration of 100 levels is held until AdvanceTime(500), which creates depths 0
// to 63 and leaves out the other 36.
TEST_F(Entries, StackLevelsArePrecreatedAtMost64) {
    create();
    declare_vas();
    ZOQ_Entry sdl = meta(ZOQ_SDL);
    sdl.data.sdl.id = 0x50;
    sdl.data.sdl.groupId = 0x20;
    sdl.data.sdl.groupType = ZOQ_GroupSwt;
    sdl.data.sdl.name = text("stack");
    sdl.data.sdl.levels = 100;
    add(sdl);
    EXPECT_EQ(zoqFile.metadata.items[ZOQ_KindStack].numEntries, 0u) << "held until the first data entry";
    ZOQWrite_AdvanceTime(500);
    EXPECT_EQ(zoqFile.metadata.items[ZOQ_KindStack].numEntries, 64u);
    ZOQWrite_Stack *stack = ZOQWrite_FindStack(0x50, ZOQ_FindSwt(0x20)->handle);
    ASSERT_NE(stack, nullptr);
    EXPECT_EQ(stack->lowDepth, 0);
    EXPECT_EQ(stack->highDepth, 63);
    // A pop at the current depth, then a push back to it.
    ZOQ_Entry pop = data(ZOQ_STK, 400);
    // The pop lowers the current depth to 62, and the older push at 300 raises it to 63 again.
    // Both times lie below the 500 already reached, so neither entry is out of order.
    pop.data.stk.id = 0x50;
    pop.data.stk.groupId = 0x20;
    pop.data.stk.groupType = ZOQ_GroupSwt;
    pop.data.stk.text = text("frame");
    pop.data.stk.pop = 1;
    add(pop);
    EXPECT_EQ(stack->currentDepth, 62);
    ZOQ_Entry push = pop;
    push.time = 300;
    push.data.stk.pop = 0;
    add(push);
    EXPECT_EQ(stack->currentDepth, 63);
    ZOQWrite_CloseFile();
    ZOQ_File *file = ZOQ_LoadFile(path.c_str());
    ZOQ_Signal *signals = nullptr;
    uint32_t n = ZOQ_GetSignals(file, &signals);
    uint64_t top = 0;
    for (uint32_t i = 0; i < n; i++)
        if (signals[i].type == ZOQ_KindStack && signals[i].depth == 63)
            top = signals[i].item->record.resolutions[0].numEntries;
    EXPECT_EQ(top, 3u); // pre-created level, pop, push
    ZOQ_FreeFile(file);
}

// A lifetime entry names its target by declaration type and id, here ZOQ_TDL and 0x20. It is not
// bound to the falling order of data: 50 is submitted before 900, and both before time moves to
// 1000, yet each reaches the file unchanged.
TEST_F(Entries, LifetimesSetBeginAndEnd) {
    create();
    declare_vas();
    ZOQ_Entry begin = meta(ZOQ_IBE);
    begin.time = 50;
    begin.data.ibe.lifetime = ZOQ_BEGIN_AT_SPECIFIED;
    begin.data.ibe.targetType = ZOQ_TDL;
    begin.data.ibe.targetId = 0x20;
    add(begin);
    ZOQ_Entry destroy = begin;
    destroy.time = 900;
    destroy.data.ibe.lifetime = ZOQ_DESTROY_AT_SPECIFIED;
    add(destroy);
    ZOQWrite_AdvanceTime(1000);
    // 10 is the last time the writer sees, so it becomes the begin of items that were given none,
    // such as the address space; the task keeps its 50.
    ZOQWrite_AdvanceTime(10);
    ZOQWrite_CloseFile();
    ZOQ_File *file = ZOQ_LoadFile(path.c_str());
    ZOQ_Signal *status = find(file, ZOQ_KindStatus, "main");
    ASSERT_NE(status, nullptr);
    EXPECT_EQ(status->item->record.beginTsc, 50u);
    EXPECT_EQ(status->item->record.endTsc, 900u);
    EXPECT_EQ(status->item->record.flags & (ZOQ_ItemAtInputStart | ZOQ_ItemAtInputEnd | ZOQ_ItemDestroyedAt),
              uint32_t{ZOQ_ItemDestroyedAt});
    // A task's lifetime reaches its status, event and transfer items.
    EXPECT_EQ(find(file, ZOQ_KindEvent, "main")->item->record.endTsc, 900u);
    // Items without a set begin take the time of the last data entry.
    EXPECT_EQ(find(file, ZOQ_KindAddressSpace, "proc")->item->record.beginTsc, 10u);
    ZOQ_FreeFile(file);
}

// Follows one status and one event from their entry fields to byte offsets in the stored records.
// The declarations build on each other: enumeration, its value, then the task that refers to the
// enumeration by key 7.
TEST_F(Entries, StatusAndEventRecordsArePacked) {
    create();
    declare_vas(false);
    // A task's status entries need the task's status enumeration.
    ZOQ_Entry etd = meta(ZOQ_ETD);
    etd.data.etd.key = 7;
    etd.data.etd.name = text("states");
    etd.data.etd.status = 1;
    add(etd);
    ZOQ_Entry esd = meta(ZOQ_ESD);
    esd.data.esd.key = 7;
    esd.data.esd.number = 3;
    esd.data.esd.name = text("ready");
    add(esd);
    ZOQ_Entry tdl = meta(ZOQ_TDL);
    tdl.data.tdl.id = 0x20;
    tdl.data.tdl.vasId = 0x10;
    tdl.data.tdl.name = text("main");
    tdl.data.tdl.statusEnum = 7 | 0x8000;
    add(tdl);
    ZOQ_Entry sts = data(ZOQ_STS, 100);
    sts.data.sts.task = 0x20;
    sts.data.sts.status = 3;
    // The stored value is 16 bits wide, so only the low half of 0x10005, which is 5, survives.
    sts.data.sts.value = 0x10005;
    add(sts);
    ZOQ_Entry evt = data(ZOQ_EVT, 90);
    evt.data.evt.task = 0x20;
    evt.data.evt.wordA = 7;
    evt.data.evt.text = text("ev");
    evt.data.evt.wordB = 9;
    add(evt);
    ZOQ_Entry sts2 = sts;
    sts2.data.sts.task = 0x99; // unknown task: dropped silently
    add(sts2);
    EXPECT_FALSE(saw("unmatched"));
    ZOQWrite_CloseFile();
    ZOQ_File *file = ZOQ_LoadFile(path.c_str());
    ZOQ_Signal *status = find(file, ZOQ_KindStatus, "main");
    ZOQ_PageIterator itr{};
    ASSERT_TRUE(ZOQ_PageIterInitAtIndex(&itr, ZOQ_GetPageCache(file), &status->item->resolutions[0], 0));
    // A status record holds its time in bytes 0 to 7, the status index in 8 and 9, and the value
    // in 10 and 11. The enumeration has a single value, number 3, so its index is 0.
    const uint8_t *r = ZOQ_PageIterCurrent(&itr);
    EXPECT_EQ(ZOQ_GetU64(r), 100u);
    EXPECT_EQ(ZOQ_GetU16(r + 8), 0u); // status 3 is stored as its value index in the enumeration
    EXPECT_EQ(ZOQ_GetU16(r + 10), 5u);
    ZOQ_PageIterDestroy(&itr);
    ZOQ_Signal *event = find(file, ZOQ_KindEvent, "main");
    ASSERT_TRUE(ZOQ_PageIterInitAtIndex(&itr, ZOQ_GetPageCache(file), &event->item->resolutions[0], 0));
    r = ZOQ_PageIterCurrent(&itr);
    EXPECT_EQ(ZOQ_GetU64(r + 8), 7u);
    EXPECT_STREQ(ZOQ_GetString(file, ZOQ_GetU64(r + 16)), "ev");
    EXPECT_EQ(ZOQ_GetU64(r + 24), 9u);
    ZOQ_PageIterDestroy(&itr);
    ZOQ_FreeFile(file);
}

TEST_F(Entries, PropertiesChangeItemRecords) {
    create();
    declare_vas();
    declare_var(0x30, "v");
    ZOQ_Entry prp = meta(ZOQ_PRP);
    prp.data.prp.kind = ZOQ_KindStatus;
    prp.data.prp.id = 0x20;
    prp.data.prp.key = ZOQ_PROP_TRANS_TYPE;
    prp.data.prp.value = 2;
    add(prp);
    // Hiding a status has to show in two places of the loaded record: ZOQ_ItemHidden in the flags
    // and ZOQ_StatusHidden in the status bits.
    prp.data.prp.key = ZOQ_PROP_SIGNAL_IS_HIDDEN;
    prp.data.prp.value = 1;
    add(prp);
    prp.data.prp.key = 99;
    add(prp);
    EXPECT_TRUE(saw("unknown property key"));
    ZOQ_Entry log = meta(ZOQ_PRP);
    log.data.prp.kind = ZOQ_KindVariable;
    log.data.prp.id = 0x30;
    log.data.prp.groupId = 0x10;
    log.data.prp.groupType = ZOQ_GroupVas;
    log.data.prp.key = ZOQ_PROP_LOG_ENABLED;
    log.data.prp.value = 1;
    add(log);
    ZOQWrite_CloseFile();
    ZOQ_File *file = ZOQ_LoadFile(path.c_str());
    ZOQ_Signal *status = find(file, ZOQ_KindStatus, "main");
    EXPECT_EQ(status->item->record.flags & (ZOQ_ItemTransBoth | ZOQ_ItemHidden), ZOQ_ItemTransBoth | ZOQ_ItemHidden);
    EXPECT_EQ(ZOQ_ItemGetU8(&status->item->record, ZOQ_ItemStatusBitsAt) & ZOQ_StatusHidden, ZOQ_StatusHidden);
    EXPECT_EQ(find(file, ZOQ_KindVariable, "v")->logEnabled, 1);
    ZOQ_FreeFile(file);
}

// ---- Entries out of order, through zoqgen ----

// Task "main" (0x20) of address space "proc" (0x10) with its statuses, the
// function "work" and the variable "level" (0x30), on 8 KiB pages.
const std::string kOrderHead = "option raw_page_size 8192\noption branch_page_size 8192\n" +
                               testutil::kStateTaskHead + R"(VDL id=0x30 group=0x10 group_type=vas name="level" value_type=uint64
FDL name="work" vas=0x10 exe="proc.elf" low=0x1000 high=0x10ff
PRP key=FILE_UNIQUIFIER value=0x5eed
)";

// Body lines, newest first, with the lines that come out of order marked
// by a leading "+".
struct OrderCase {
    // Becomes part of the test's name, so it must be unique among the cases and consist of
    // letters, digits or underscores.
    const char *name;
    const char *body;
};

void PrintTo(const OrderCase &c, std::ostream *os) { *os << c.name; }

class OutOfOrder : public ::testing::TestWithParam<OrderCase> {};

// The writer drops what comes out of order before it moves any time: the
// file equals, byte for byte but its stamps, the file of the script without
// the dropped lines, and the warning names each.
TEST_P(OutOfOrder, DroppedEntriesLeaveNoTrace) {
    // Both scripts share the head with its fixed uniquifier, so the files can differ only by what
    // the marked lines leave behind. For OldestFirst one script has values at 1000 and 2000, the
    // other just the one at 1000, and late is 1.
    std::string with = kOrderHead, without = kOrderHead;
    int late = 0;
    std::istringstream body(GetParam().body);
    for (std::string line; std::getline(body, line);) {
        if (!line.empty() && line[0] == '+') {
            with += line.substr(1) + "\n";
            late++;
        } else {
            with += line + "\n";
            without += line + "\n";
        }
    }
    testutil::TempDir dir;
    std::string err;
    ASSERT_EQ(testutil::run_zoqgen(dir, without, dir.path("without.zoq"), &err), 0) << err;
    ASSERT_EQ(testutil::run_zoqgen(dir, with, dir.path("with.zoq"), &err), 0) << err;
    int warned = 0;
    for (size_t at = err.find("skipped out of order data"); at != std::string::npos;
         at = err.find("skipped out of order data", at + 1))
        warned++;
    EXPECT_EQ(warned, late) << err;
    EXPECT_TRUE(zoqwtest::stamps_cleared(dir.path("with.zoq")) == zoqwtest::stamps_cleared(dir.path("without.zoq")))
        << "script:\n" << with;
}

// A line is late when its time is above that of the last accepted line, whatever the kind of
// either. In the last case 9500 follows 8000, 8500 follows 7000 and 6500 follows 6000, so three
// warnings are due, and the publish does not reset the order. In the second case time=-1 is the
// largest unsigned 64-bit value, hence late after 1000.
INSTANTIATE_TEST_SUITE_P(
    Entries, OutOfOrder,
    ::testing::Values(
        // The newer of two values comes last: it gave the variable its begin.
        OrderCase{"OldestFirst", "VAR time=1000 id=0x30 group=0x10 group_type=vas task=0x20 value=5\n"
                                 "+VAR time=2000 id=0x30 group=0x10 group_type=vas task=0x20 value=7"},
        // A time mark at the largest TSC: the valid-from time wrapped to 0.
        OrderCase{"AtTheEndOfTime", "VAR time=3000 id=0x30 group=0x10 group_type=vas task=0x20 value=1\n"
                                    "VAR time=1000 id=0x30 group=0x10 group_type=vas task=0x20 value=2\n"
                                    "+NUL time=-1"},
        // A stack declared after a late entry: its levels took that time.
        OrderCase{"BeforeAStackIsDeclared",
                  "VAR time=3000 id=0x30 group=0x10 group_type=vas task=0x20 value=1\n"
                  "+VAR time=4000 id=0x30 group=0x10 group_type=vas task=0x20 value=9\n"
                  "SDL id=0x50 group=0x10 group_type=vas name=\"frames\" levels=2\n"
                  "VAR time=2000 id=0x30 group=0x10 group_type=vas task=0x20 value=2"},
        // Statuses and calls, with a publish between.
        OrderCase{"AmongStatusesAndCalls", "STS time=9000 task=0x20 status=1\n"
                                           "FNC time=8000 task=0x20 kind=LEAVE depth=0 address=0x1000\n"
                                           "+STS time=9500 task=0x20 status=0\n"
                                           "publish\n"
                                           "FNC time=7000 task=0x20 kind=ENTER depth=0 address=0x1000\n"
                                           "+FNC time=8500 task=0x20 kind=LEAVE depth=0 address=0x1000\n"
                                           "STS time=6000 task=0x20 status=0\n"
                                           "+VAR time=6500 id=0x30 group=0x10 group_type=vas task=0x20 value=3"}),
    [](const ::testing::TestParamInfo<OrderCase> &info) { return std::string(info.param.name); });

// Each declaration must end the process with code 1. EXPECT_EXIT runs it in a child, so the test
// program lives on to the next case, and a new temporary directory per case keeps their files
// apart.
TEST(EntriesDeath, FatalDeclarations) {
    struct Case {
        ZOQ_Entry entry;
        const char *message;
    } cases[3];
    cases[0].entry = meta(ZOQ_IBE);
    cases[0].entry.data.ibe.lifetime = ZOQ_END_AT_INPUT_END;
    cases[0].message = "fatal: unsupported IBE type\n";
    cases[1].entry = meta(ZOQ_TDL);
    cases[1].entry.data.tdl.vasId = 0x1234;
    cases[1].message = "fatal: unmatched virtual AS\n";
    cases[2].entry = meta(ZOQ_VDL);
    cases[2].entry.data.vdl.groupType = 9;
    cases[2].message = "fatal: unrecognized group type\n";
    for (const Case &c : cases) {
        zoqtest::TempDir dir;
        EXPECT_EXIT(in_new_file(dir, [&] { add(c.entry); }), ::testing::ExitedWithCode(1), c.message);
    }
}

} // namespace
