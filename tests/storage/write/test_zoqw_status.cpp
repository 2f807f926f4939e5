// Task statuses (coalescing, split statuses, holds), the derived binary
// statuses of tasks and address spaces, core states with their nesting, and
// the system load, with the converter switches that turn them on and off.
#include <gtest/gtest.h>

#include "common/zoqgen.h"
#include "common/zoqgen_scripts.h"
#include "storage/read/zoq_query.h"
#include "storage/write/zoqw_enum.h"
#include "storage/write/zoqw_status.h"
#include "zoqw_kinds_util.h"

namespace {

using zoqk::File;
using zoqk::Record;

constexpr uint64_t kVas = 1;
constexpr uint16_t kStates = 3;

struct Rec {
    // One status record: its time, the index of the value in the enumeration, and a second number
    // whose meaning depends on the item, such as the count of busy threads for the system load.
    uint64_t tsc;
    uint16_t status, second;
    bool operator==(const Rec &o) const { return tsc == o.tsc && status == o.status && second == o.second; }
};
// Lets a failed comparison of record lists print readable numbers; the equality operator above is
// what the vector comparison uses.
std::ostream &operator<<(std::ostream &os, const Rec &r) {
    return os << "{" << r.tsc << ", " << r.status << ", " << r.second << "}";
}

// The Status records of an item, newest first.
std::vector<Rec> statuses(const File &file, ZOQ_Item *item) {
    std::vector<Rec> out;
    for (const Record &r : file.records(item, 0)) out.push_back({r.tsc, r.u16(8), r.u16(10)});
    return out;
}

// Fixture with one address space and one status enumeration. Records hold value indexes, not
// numbers: the numbers 0, 1, 4, 8 and 12 declared below are stored as 0 to 4.
class Status : public zoqk::WriterFile {
protected:
    void create() {
        ASSERT_NO_FATAL_FAILURE(create_small());
        zoqk::declare_vas(kVas, "vas");
        zoqk::declare_enum(kStates, "states", 1);
        // The first of the six bytes marks a value as running, which drives the binary statuses.
        // The third and fourth mark the two halves of a split status.
        zoqk::declare_status_value(kStates, 0, "run", {1, 0, 0, 0, 0, 0});
        zoqk::declare_status_value(kStates, 1, "wait", {0, 0, 0, 0, 0, 0});
        zoqk::declare_status_value(kStates, 4, "first half", {0, 0, 1, 0, 0, 0});
        zoqk::declare_status_value(kStates, 8, "second half", {0, 0, 0, 1, 0, 0});
        // 12 is 4 | 8, the number that results when the two halves are combined, so it needs a
        // value of its own.
        zoqk::declare_status_value(kStates, 12, "both halves", {1, 0, 0, 0, 0, 0});
    }
};

TEST_F(Status, CoalescingDropsRepeatsOnFromItemsOnly) {
    struct Case {
        uint8_t trans, coalesce;
        size_t records;
    } cases[] = {{ZOQ_TransFrom, 1, 1}, {ZOQ_TransFrom, 0, 2}, {ZOQ_TransTo, 1, 2}};
    // A repeat is dropped only if the switch is on and the task's statuses are of the From kind;
    // the other two combinations keep both records.
    for (const Case &c : cases) {
        SetUp();
        cvtswitch.value[CVT_CoalesceAdjacentStatuses] = c.coalesce;
        create();
        zoqk::declare_task(20, kVas, "t", kStates, c.trans);
        zoqk::status(20, 100, 1, 5);
        // Same status and same value as the entry before, so only the time differs and the entry
        // counts as a repeat.
        zoqk::status(20, 90, 1, 5);
        ZOQWrite_CloseFile();
        File file(path);
        std::vector<ZOQ_Item *> items = file.named(ZOQ_KindStatus, "t");
        ASSERT_EQ(items.size(), 2u); // the task's status and its binary status
        // items[0] is the task's own status and items[1] the binary one derived from it.
        EXPECT_EQ(statuses(file, items[0]).size(), c.records) << (int)c.trans << (int)c.coalesce;
    }
}

TEST_F(Status, SplitStatusWaitsForBothHalves) {
    create();
    zoqk::declare_task(20, kVas, "t", kStates);
    zoqk::status(20, 100, 4, 1); // first half: nothing yet
    // Looks at the writer's item before the second half arrives, since the closed file could not
    // show that the first half alone wrote nothing.
    ZOQWrite_Item *item = zoqk::writer_item(ZOQ_KindStatus, {20, 0, 0});
    EXPECT_FALSE(item->hasData);
    zoqk::status(20, 90, 8, 9); // second half: 4 | 8 = 12, with its value
    ZOQWrite_CloseFile();
    File file(path);
    ZOQ_Item *status = file.named(ZOQ_KindStatus, "t").at(0);
    // The single record takes its time and value, 90 and 9, from the second half; the 100 and 1 of
    // the first half are not written. The 4 is the index of number 12, not the number of "first
    // half".
    EXPECT_EQ(statuses(file, status), (std::vector<Rec>{{90, 4, 9}})); // value index of 12
}

TEST_F(Status, HoldKeepsTheLastFullStatus) {
    create();
    zoqk::declare_task(20, kVas, "t", kStates);
    zoqk::status(20, 100, 1, 0);           // written, the last full status
    zoqk::status(20, 90, 0 | 0x10000, 0);  // written once, sets the hold
    zoqk::status(20, 80, 0, 0);            // held back, becomes the last full status
    zoqk::status(20, 70, 1 | 0x20000, 0);  // writes the last full status again, releases
    zoqk::status(20, 60, 1, 0);            // written
    ZOQWrite_CloseFile();
    File file(path);
    ZOQ_Item *status = file.named(ZOQ_KindStatus, "t").at(0);
    // Nothing is written for time 80, and the record at 70 has status 0 although its entry said 1:
    // the release writes the status held back at 80 and drops its own.
    EXPECT_EQ(statuses(file, status), (std::vector<Rec>{{100, 1, 0}, {90, 0, 0}, {70, 0, 0}, {60, 1, 0}}));
}

TEST_F(Status, AddressSpaceStatusFollowsItsRunningTasks) {
    create();
    zoqk::declare_task(20, kVas, "a", kStates);
    zoqk::declare_task(21, kVas, "b", kStates);
    struct Step {
        uint64_t task, time;
        uint32_t status;
        // The expected number of running tasks after each step. Status 0 is running and 1 is
        // waiting, so the entry for task 21 at 95 leaves the count at 1, and the one for task 20
        // at 90 brings it to 0.
        int32_t onCore;
    } steps[] = {{20, 100, 0, 1}, {21, 95, 1, 1}, {20, 90, 1, 0}, {21, 80, 0, 1}, {20, 70, 0, 2}, {21, 60, 1, 1}};
    // The count is checked after every step because the file shows only whether it is 0: the
    // change to 2 at 70 leaves no record in the address space's status.
    for (const Step &s : steps) {
        zoqk::status(s.task, s.time, s.status);
        EXPECT_EQ(ZOQ_FindVas(kVas)->numOnCore, s.onCore) << s.time;
    }
    ZOQWrite_CloseFile();
    File file(path);
    std::vector<ZOQ_Item *> vas = file.named(ZOQ_KindStatus, "vas");
    ASSERT_EQ(vas.size(), 1u);
    // A first Not Running record at the item's end, then each crossing of 0.
    EXPECT_EQ(statuses(file, vas[0]), (std::vector<Rec>{{100, 1, 0}, {100, 0, 0}, {90, 1, 0}, {80, 0, 0}}));
    // The binary status of task "a" follows that task alone, so it has a record at 70 where the
    // address space has none.
    ZOQ_Item *binaryA = file.named(ZOQ_KindStatus, "a").at(1);
    EXPECT_EQ(statuses(file, binaryA), (std::vector<Rec>{{100, 1, 0}, {100, 0, 0}, {90, 1, 0}, {70, 0, 0}}));
}

TEST_F(Status, MissingEnumAndUnknownTasks) {
    create();
    // The task is declared with 0 for its enumeration, so its status cannot be translated and a
    // warning is given.
    zoqk::declare_task(20, kVas, "t", 0);
    zoqk::status(20, 100, 0);
    EXPECT_TRUE(zoqk::saw("sw thread has no status enum defined"));
    // Messages pile up, so the warning above must be cleared before the check that the next entry
    // gives none.
    zoqk::messages().clear();
    zoqk::status(99, 90, 0); // dropped silently
    EXPECT_TRUE(zoqk::messages().empty());
    ZOQWrite_CloseFile();
}

// ---- Core states ----

struct CoreRec {
    uint64_t tsc;
    uint16_t state;
    uint64_t arg;
    // The vector comparisons of the core tests need this; it covers the argument too, so a
    // restored state with a wrong argument fails.
    bool operator==(const CoreRec &o) const { return tsc == o.tsc && state == o.state && arg == o.arg; }
};
std::ostream &operator<<(std::ostream &os, const CoreRec &r) {
    return os << "{" << r.tsc << ", " << r.state << ", " << r.arg << "}";
}

// Reads the state at offset 8 and the 64-bit argument at offset 10, where a status record has its
// 16-bit second number.
std::vector<CoreRec> core_records(const File &file, ZOQ_Item *item) {
    std::vector<CoreRec> out;
    for (const Record &r : file.records(item, 0)) out.push_back({r.tsc, r.u16(8), r.u64(10)});
    return out;
}

// The Core item of a thread at a core index (its record's u32 at 60).
ZOQ_Item *core_at(const File &file, const char *name, uint32_t index) {
    // A thread has several items of the same name, one per core index, so the name alone does not
    // pick one. An index that is not there gives null.
    for (ZOQ_Item *it : file.named(ZOQ_KindCore, name))
        if (ZOQ_ItemGetU32(&it->record, ZOQ_ItemCoreWordBAt) == index) return it;
    return nullptr;
}

TEST_F(Status, NestedCoreStatesRestoreTheOuterState) {
    create();
    zoqk::declare_core(7, "cpu");
    // State 2 opens the outer level, recorded at index 1, and state 3 nests inside it at index 2.
    // Each state 0 then leaves one level: the entry at 80 returns to the outer state, and the one
    // at 70 leaves that too.
    zoqk::core(7, 100, 2, 55); // state 2 names a task (55 is none: all ones)
    zoqk::core(7, 90, 3, 66);
    zoqk::core(7, 80, 0);
    zoqk::core(7, 70, 0);
    ZOQWrite_CloseFile();
    File file(path);
    // One item for each of the core indexes 0, 1 and 2, even though nothing is recorded at index
    // 0.
    ASSERT_EQ(file.named(ZOQ_KindCore, "cpu").size(), 3u);
    ASSERT_NE(core_at(file, "cpu", 2), nullptr);
    EXPECT_TRUE(core_records(file, core_at(file, "cpu", 0)).empty());
    // The 55 names no task and is stored as all ones, while the 66 of state 3 is kept as given.
    EXPECT_EQ(core_records(file, core_at(file, "cpu", 1)), (std::vector<CoreRec>{{100, 2, ~0ull}, {70, 0, 0}}));
    // The record at 80 repeats state 2 with the argument it had at 100, so the outer state has to
    // be remembered whole while the inner one is active.
    EXPECT_EQ(core_records(file, core_at(file, "cpu", 2)), (std::vector<CoreRec>{{90, 3, 66}, {80, 2, ~0ull}}));
}

TEST_F(Status, TaskStateOnlyAtDepthZero) {
    create();
    zoqk::declare_core(7, "cpu");
    zoqk::core(7, 100, 2, 1);
    // State 1 carries a task, which is accepted only while no other state is open. State 2 from
    // time 100 still is, so the entry gives a warning.
    zoqk::core(7, 90, 1, 20);
    EXPECT_TRUE(zoqk::saw("task information not at depth zero"));
    ZOQWrite_CloseFile();
    File file(path);
    // Index 1 keeps just the record of state 2; the entry at 90 adds none to it.
    EXPECT_EQ(core_records(file, core_at(file, "cpu", 1)).size(), 1u);
}

TEST_F(Status, SystemLoadCountsBusyThreads) {
    create();
    zoqk::declare_core(7, "cpu0");
    zoqk::declare_core(8, "cpu1");
    // The busy threads go 1, 2, 1, 0 over the four entries, as state 2 makes a thread busy and
    // state 0 ends that.
    zoqk::core(7, 100, 2);
    zoqk::core(8, 90, 2);
    zoqk::core(7, 80, 0);
    zoqk::core(8, 70, 0);
    ZOQWrite_CloseFile();
    File file(path);
    std::vector<ZOQ_Item *> load = file.named(ZOQ_KindStatus, "System Load");
    ASSERT_EQ(load.size(), 1u);
    // Each change of the count gets a record with the count as its second number, even where the
    // status stays Running, as at 90 and 80. The leading record at 100 is the initial Not Running
    // one.
    EXPECT_EQ(statuses(file, load[0]),
              (std::vector<Rec>{{100, 1, 0}, {100, 0, 1}, {90, 0, 2}, {80, 0, 1}, {70, 1, 0}}));
    std::vector<ZOQ_Item *> system = file.named(ZOQ_KindStatus, "System");
    ASSERT_EQ(system.size(), 2u); // one per thread with CreateSystemLoad
    // The first of the two items follows cpu0 alone: it changes at 100 and 80 and has nothing for
    // the entries of cpu1 at 90 and 70.
    EXPECT_EQ(statuses(file, system[0]), (std::vector<Rec>{{100, 1, 0}, {100, 0, 1}, {80, 1, 1}}));
}

TEST_F(Status, OneSharedSystemItemWithoutSystemLoad) {
    // Without the system load the threads share one item that says only whether any of them is
    // busy.
    cvtswitch.value[CVT_CreateSystemLoad] = 0;
    create();
    zoqk::declare_core(7, "cpu0");
    zoqk::declare_core(8, "cpu1");
    zoqk::core(7, 100, 2);
    zoqk::core(8, 90, 2);
    zoqk::core(7, 80, 0);
    zoqk::core(8, 70, 0);
    ZOQWrite_CloseFile();
    File file(path);
    EXPECT_TRUE(file.named(ZOQ_KindStatus, "System Load").empty());
    std::vector<ZOQ_Item *> system = file.named(ZOQ_KindStatus, "System");
    ASSERT_EQ(system.size(), 1u);
    // The entries at 90 and 80 write nothing because one thread stays busy across both; the item
    // returns to Not Running at 70, when the last one goes idle.
    EXPECT_EQ(statuses(file, system[0]), (std::vector<Rec>{{100, 1, 0}, {100, 0, 0}, {70, 1, 0}}));
}

TEST_F(Status, SwitchesTurnTheDerivedItemsOff) {
    // The binary switch adds one item to the task and one to the address space. The System items
    // need the hardware thread switch, and number one per thread with the load switch or a single
    // shared one without it. The load item needs both, so {1, 0, 1} gives none.
    struct Case {
        uint8_t binary, hwt, load;
        size_t taskItems, vasItems, systemItems, loadItems;
    } cases[] = {
        {1, 1, 1, 2, 1, 2, 1},
        {0, 1, 1, 1, 0, 2, 1},
        {1, 0, 1, 2, 1, 0, 0},
        {1, 1, 0, 2, 1, 1, 0},
        {0, 0, 0, 1, 0, 0, 0},
    };
    for (const Case &c : cases) {
        SetUp();
        cvtswitch.value[CVT_CreateBinaryStatuses] = c.binary;
        cvtswitch.value[CVT_CreateBinaryHwtStatuses] = c.hwt;
        cvtswitch.value[CVT_CreateSystemLoad] = c.load;
        create();
        zoqk::declare_task(20, kVas, "t", kStates);
        zoqk::declare_core(7, "cpu0");
        // This thread gets no entries, yet it counts towards the two System items expected when
        // the hardware thread and load switches are both on.
        zoqk::declare_core(8, "cpu1");
        zoqk::status(20, 100, 0);
        zoqk::core(7, 90, 2);
        ZOQWrite_CloseFile();
        File file(path);
        // Names the switches of the running case in a failure, since the expectations below look
        // alike for all five.
        SCOPED_TRACE(testing::Message() << (int)c.binary << (int)c.hwt << (int)c.load);
        EXPECT_EQ(file.named(ZOQ_KindStatus, "t").size(), c.taskItems);
        EXPECT_EQ(file.named(ZOQ_KindStatus, "vas").size(), c.vasItems);
        EXPECT_EQ(file.named(ZOQ_KindStatus, "System").size(), c.systemItems);
        EXPECT_EQ(file.named(ZOQ_KindStatus, "System Load").size(), c.loadItems);
    }
}

// The values of task "main"'s status signal in the file's revision in use,
// newest first, as "start-end:signature".
std::string main_statuses(ZOQ_File *file) {
    ZOQ_Signal *signals = nullptr;
    uint32_t n = ZOQ_GetSignals(file, &signals);
    std::string out;
    for (uint32_t i = 0; i < n; i++) {
        // The test for a null name must come before strcmp, which may not be given one. The type
        // is tested as well, so that other signals called "main" are left out.
        if (signals[i].type != ZOQ_KindStatus || signals[i].name == nullptr || std::strcmp(signals[i].name, "main"))
            continue;
        ZOQ_Value values[16];
        uint32_t resolution = 0;
        // Asks for the whole time range, up to the largest positive signed 64-bit number. At most
        // 16 values are fetched, plenty for the few statuses written here.
        uint32_t count = ZOQ_GetEntries(&signals[i], 0, ~0ull >> 1, &resolution, values, 16);
        for (uint32_t v = 0; v < count; v++)
            out += std::to_string(values[v].startTsc) + "-" + std::to_string(values[v].endTsc) + ":" +
                   std::to_string(values[v].value) + " ";
        // Closes each signal, even one without values, so the text also shows how many signals
        // were found.
        out += "| ";
    }
    return out;
}

// After a reopen, a status of a task the file held before it, at a time
// after the file's data or before them: the task's status signal was read
// back and takes no values, so the status is skipped with one warning. The
// file is then byte for byte (but its stamps) the one a bare time mark
// there gives, and its revision before the reopen reads as the file did.
TEST(StatusAfterReopen, StatusOfATaskReadBackIsSkippedWithAWarning) {
    // The script ends with a close, so the same text serves for the old file and, followed by
    // "reopen", as the first part of the scripts below.
    const std::string before = testutil::kStateTaskHead + R"(PRP key=FILE_UNIQUIFIER value=0x5eed
STS time=3000 task=0x20 status=1
STS time=2000 task=0x20 status=0
close
)";
    testutil::TempDir dir;
    std::string old_path = dir.path("old.zoq"), err;
    ASSERT_EQ(testutil::run_zoqgen(dir, before, old_path, &err), 0) << err;
    ZOQ_File *old_file = ZOQ_LoadFile(old_path.c_str());
    ASSERT_NE(old_file, nullptr);
    // Taken from the file before any reopen; the earlier revision of the reopened file is compared
    // with this text.
    std::string expected = main_statuses(old_file);
    ZOQ_FreeFile(old_file);
    // A signal without values still yields "| ", so looking for the colon is what proves that
    // there are values to compare; otherwise two empty results could agree.
    ASSERT_NE(expected.find(':'), std::string::npos) << "the task's statuses before the reopen: " << expected;
    // 4000 lies after the latest status at 3000 and 1000 before the earliest at 2000, so both
    // sides of the old data are covered.
    for (const std::string time : {"4000", "1000"}) {
        SCOPED_TRACE(time);
        std::string path = dir.path("status" + time + ".zoq"), mark = dir.path("mark" + time + ".zoq");
        ASSERT_EQ(testutil::run_zoqgen(dir, before + "reopen\nSTS time=" + time + " task=0x20 status=1 value=1\n",
                                       path, &err),
                  0)
            << err;
        // The whole error output is compared, so a second warning or a different one fails as
        // well.
        EXPECT_EQ(err, "zoqgen: warning: skipping status of task main: its signal was written before the reopen "
                       "and takes no values\n");
        ASSERT_EQ(testutil::run_zoqgen(dir, before + "reopen\nNUL time=" + time + "\n", mark, &err), 0) << err;
        // Comparing inside EXPECT_TRUE keeps the contents of both files out of the failure
        // message.
        EXPECT_TRUE(zoqwtest::stamps_cleared(path) == zoqwtest::stamps_cleared(mark));
        ZOQ_File *file = ZOQ_LoadFile(path.c_str());
        ASSERT_NE(file, nullptr);
        // The metadata in use points back to the one from before the reopen; an offset of 0 would
        // leave no earlier revision to select.
        uint64_t previous = file->metadata.previousMetadataOffset;
        ASSERT_NE(previous, 0u);
        // The revision is set first and the file polled afterwards; the check that follows
        // confirms that the old revision is in use before its statuses are read.
        ZOQ_SetStreamRevision(file, previous);
        ZOQ_PollFile(file);
        EXPECT_EQ(ZOQ_GetStreamRevision(file), previous);
        EXPECT_EQ(main_statuses(file), expected);
        ZOQ_FreeFile(file);
    }
}

// Thread 9 was never declared, and a core state for it ends the process, unlike a status for an
// unknown task. The exit happens in a child process, so the test itself carries on.
TEST_F(Status, UnknownHardwareThreadIsFatal) {
    EXPECT_EXIT(
        {
            create();
            zoqk::core(9, 100, 2);
        },
        ::testing::ExitedWithCode(1), "unmatched hardware thread");
}

} // namespace
