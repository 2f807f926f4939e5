/*
 * Checks how a trace file becomes a dataset: groups of tasks, call stacks, variables and cores,
 * the links between them, their time bounds and the lookups by id, name and locator. Most tests
 * turn a script into a file, load it through dstest::Loaded and inspect the result; others go
 * through the command interpreter or run the real binary. Some tests change the reader's signals
 * in place and build a second dataset from the same file, passing the revision already loaded so
 * that the changes survive. The message hook, the captured messages and daemon_state are global,
 * so the helpers that touch them put them back or clear them.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdarg>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "daemon/dataset.h"
#include "daemon_fixture.h"
#include "daemon_runner.h"
#include "dataset_fixture.h"
#include "foundation/genalloc.h"
#include "foundation/genformat.h"
#include "foundation/genout.h"
#include "storage/format/zoq_records.h"
#include "storage/read/zoq_read.h"

namespace {

// The comparison is exact and the first match wins; a missing name gives null, which callers must
// check before they use the entry.
dataset_entry *task_named(dataset_vas *vas, const char *name) {
    for (uint32_t i = 0; i < vas->tasks.count; i++)
        if (strcmp(vas->tasks.items[i]->name, name) == 0)
            return vas->tasks.items[i];
    return nullptr;
}

// A file that yields no groups still gives a dataset rather than null, with zero for both bounds.
TEST(Dataset, EmptyFileHasNoGroupsAndIsIncomplete) {
    dstest::Loaded l(dstest::empty_script());
    ASSERT_NE(l.set, nullptr);
    EXPECT_EQ(l.set->vas_count, 0u);
    EXPECT_EQ(l.set->core_count, 0u);
    EXPECT_EQ(dataset_first_tsc(l.set), 0u);
    EXPECT_EQ(dataset_last_tsc(l.set), 0u);
    EXPECT_EQ(l.set->start.seconds, 0);
    EXPECT_EQ(l.set->end.fraction, 0u);
    EXPECT_EQ(l.set->path, l.path);
    EXPECT_EQ(dataset_file(l.set), l.file);
}

TEST(Dataset, BasicGroupsAndBounds) {
    dstest::Loaded l(dstest::basic_script());
    ASSERT_NE(l.set, nullptr);
    ASSERT_EQ(l.set->vas_count, 1u);
    dataset_vas *vas = l.set->vases[0];
    EXPECT_STREQ(vas->name, "proc");
    EXPECT_EQ(vas->record_id, 0x10u);
    EXPECT_EQ(dataset_find_vas(l.set, vas->id), vas);
    EXPECT_EQ(dataset_find_vas(l.set, vas->id + 100), nullptr);
    EXPECT_EQ(dataset_find_vas_by_name(l.set, "proc"), vas);
    // The lookup by name respects case, so "Proc" does not find "proc".
    EXPECT_EQ(dataset_find_vas_by_name(l.set, "Proc"), nullptr);

    EXPECT_EQ(l.set->core_count, 2u);
    EXPECT_EQ(vas->tasks.count, 3u);
    dataset_entry *main_task = task_named(vas, "main");
    dataset_entry *worker = task_named(vas, "worker");
    dataset_entry *skipped = task_named(vas, "Tormavin");
    ASSERT_NE(main_task, nullptr);
    ASSERT_NE(worker, nullptr);
    ASSERT_NE(skipped, nullptr);
    // There are two ways to be skipped: worker is hidden and skipped with it, while the third task
    // is skipped for its name and stays visible.
    EXPECT_EQ(main_task->skip, 0);
    EXPECT_EQ(worker->hidden, 1);
    EXPECT_EQ(worker->skip, 1);
    EXPECT_EQ(skipped->hidden, 0);
    EXPECT_EQ(skipped->skip, 1);
    EXPECT_EQ(main_task->entry_class, DATASET_STATUS);
    EXPECT_EQ(main_task->levels, 1u);
    EXPECT_NE(main_task->status, nullptr);
    EXPECT_NE(main_task->event, nullptr);
    ASSERT_GE(main_task->record_count, 2u);
    // The records of a task are indexed by signal kind, status first and event second, not by
    // depth. That is why levels is 1 although there are at least two records.
    EXPECT_EQ(main_task->records[0], main_task->status);
    EXPECT_EQ(main_task->records[1], main_task->event);

    EXPECT_EQ(vas->vars.count, 1u);
    EXPECT_EQ(vas->strings.count, 1u);
    ASSERT_EQ(vas->fees.count, 1u);
    dataset_entry *fee = vas->fees.items[0];
    // The link between a call stack and its task runs both ways, and dataset_task_of_entry gives
    // the task from either end.
    EXPECT_EQ(fee->fee_task, main_task);
    EXPECT_EQ(main_task->task_fee, fee);
    EXPECT_EQ(dataset_task_of_entry(fee), main_task);
    EXPECT_EQ(dataset_task_of_entry(main_task), main_task);
    EXPECT_TRUE(dataset_entry_is_layered(fee));
    EXPECT_FALSE(dataset_entry_is_layered(main_task));

    // Bounds: every group lies within the file's.
    EXPECT_LE(dataset_first_tsc(l.set), 2000u);
    EXPECT_GE(dataset_last_tsc(l.set), 9000u);
    EXPECT_LE(Time_Compare(l.set->start, l.set->end), 0);
    EXPECT_LE(Time_Compare(l.set->start, main_task->start), 0);
    EXPECT_GE(Time_Compare(l.set->end, main_task->end), 0);
}

TEST(Dataset, LookupByIdTreatsStatusKindsAlike) {
    dstest::Loaded l(dstest::basic_script());
    ASSERT_NE(l.set, nullptr);
    dataset_entry *main_task = task_named(l.set->vases[0], "main");
    ASSERT_NE(main_task, nullptr);
    struct Case {
        uint32_t kind;
        ZOQ_Signal *expected;
    } cases[] = {{ZOQ_KindStatus, main_task->status}, {ZOQ_KindEvent, main_task->event},
                 {ZOQ_KindTransfer, main_task->transfer}};
    for (const Case &c : cases) {
        // The depth of 7 matches no level of the task; finding the entry must ignore it for these
        // kinds.
        signal_id id{main_task->id.a, c.kind, main_task->id.b, 7};
        EXPECT_EQ(dataset_find_entry(l.set, id), main_task) << c.kind;
        // All three kinds lead to the same entry, but the record is the signal of the kind asked
        // for. The expected value comes from the entry, so a kind the task lacks would have to
        // give null.
        EXPECT_EQ(dataset_lookup_record(l.set, signal_id{id.a, c.kind, id.b, 0}), c.expected) << c.kind;
        EXPECT_TRUE(dataset_id_matches_entry(signal_id{id.a, c.kind, id.b, 0}, main_task));
    }
    // The same a and b with the variable kind must not reach the task: the kind still separates
    // tasks from variables.
    signal_id var_id{main_task->id.a, ZOQ_KindVariable, main_task->id.b, 0};
    EXPECT_EQ(dataset_find_entry(l.set, var_id), nullptr);
    EXPECT_FALSE(dataset_id_matches_entry(var_id, main_task));

    dataset_entry *fee = l.set->vases[0]->fees.items[0];
    signal_id fee_id = fee->id;
    // The depth in an id is unsigned while the signal's is signed, hence the cast.
    fee_id.depth = static_cast<uint32_t>(fee->records[0]->depth);
    EXPECT_EQ(dataset_lookup_record(l.set, fee_id), fee->records[0]);
    // The lowest depth plus the number of records is one past the highest level: with levels 0 and
    // 1 that is depth 2, which names no record.
    fee_id.depth += fee->record_count;
    EXPECT_EQ(dataset_lookup_record(l.set, fee_id), nullptr);

    // The style is set through the event kind and read from the task, since the entry holds one
    // style for its status kinds.
    dataset_set_style(l.set, signal_id{main_task->id.a, ZOQ_KindEvent, main_task->id.b, 0}, 42);
    EXPECT_EQ(main_task->style, 42);
}

TEST(Dataset, SameTaskNamesInTwoAddressSpaces) {
    dstest::Loaded l(dstest::two_vas_script());
    ASSERT_NE(l.set, nullptr);
    ASSERT_EQ(l.set->vas_count, 2u);
    dataset_entry *a = task_named(l.set->vases[0], "main");
    dataset_entry *b = task_named(l.set->vases[1], "main");
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(a, b);
    EXPECT_EQ(a->vas, l.set->vases[0]);
    EXPECT_EQ(b->vas, l.set->vases[1]);
    EXPECT_EQ(dataset_find_entry(l.set, b->id), b);
    // This id mixes the a of one task with the b of the other. Both parts have to match, or a task
    // could be found in the wrong address space.
    EXPECT_EQ(dataset_find_entry(l.set, signal_id{b->id.a, ZOQ_KindStatus, a->id.b, 0}), nullptr);
}

TEST(Dataset, HashTreatsStatusKindsAlike) {
    // The fields are a, kind, b and depth. Kinds 2, 3 and 10 fold into one key, and the depth of 9
    // in e must not matter, unlike in style_key_equal, where depth counts for kind 2.
    signal_id s{1, 2, 3, 0}, e{1, 3, 3, 9}, t{1, 10, 3, 0}, v{1, 0, 3, 0};
    EXPECT_EQ(dataset_id_hash(&s), dataset_id_hash(&e));
    EXPECT_EQ(dataset_id_hash(&s), dataset_id_hash(&t));
    EXPECT_TRUE(dataset_id_equal(&s, &e));
    EXPECT_TRUE(dataset_id_equal(&s, &t));
    // Only inequality is required of kind 0; its hash may collide with the others without harm.
    EXPECT_FALSE(dataset_id_equal(&s, &v));
    // Two depths of one kind 4 id are one key, so both must hash alike as well as compare equal.
    signal_id c1{1, 4, 3, 0}, c2{1, 4, 3, 5};
    EXPECT_TRUE(dataset_id_equal(&c1, &c2));
    EXPECT_EQ(dataset_id_hash(&c1), dataset_id_hash(&c2));
}

TEST(Dataset, TimeHelpers) {
    Time a{1, 5}, b{1, 6};
    // The helpers return one of the pointers they were given, so the tests compare addresses and
    // not values.
    EXPECT_EQ(dataset_time_min(&a, &b), &a);
    EXPECT_EQ(dataset_time_max(&a, &b), &b);
    Time c = a;
    // On a tie both helpers return the second argument. The values of a and c are equal, so only
    // the address shows which was chosen.
    EXPECT_EQ(dataset_time_min(&a, &c), &c);
    EXPECT_EQ(dataset_time_max(&a, &c), &c);
    EXPECT_STREQ(dataset_time_text(Time{-3, 42}), "-3 42");
}

TEST(Dataset, CoresAndCallStackLevels) {
    dstest::Loaded l(dstest::basic_script());
    ASSERT_NE(l.set, nullptr);
    ASSERT_EQ(l.set->core_count, 2u);
    for (uint32_t i = 0; i < l.set->core_count; i++) {
        dataset_entry *core = l.set->cores[i];
        EXPECT_EQ(core->entry_class, DATASET_CORE);
        EXPECT_EQ(core->vas, nullptr);
        // Number and index agree here because this file numbers its cores 0 and 1; the layered
        // file has core 4 at index 1.
        EXPECT_EQ(core->core_number, i);
        EXPECT_EQ(dataset_find_entry(l.set, core->id), core);
        EXPECT_EQ(dataset_lookup_record(l.set, core->id), core->records[0]);
        // With the default switches every core has its own "System" status.
        ASSERT_NE(core->core_status, nullptr);
        EXPECT_STREQ(core->core_status->name, "System");
        // The status signal belongs to its core through the owner id, which equals the core's
        // id_a.
        EXPECT_EQ(core->core_status->ownerId, core->id_a);
    }
    // The name "System" is shared, so the pointers have to show that each core got a signal of its
    // own.
    EXPECT_NE(l.set->cores[0]->core_status, l.set->cores[1]->core_status);
    dataset_entry *fee = l.set->vases[0]->fees.items[0];
    ASSERT_EQ(fee->record_count, 2u);
    EXPECT_EQ(fee->levels, 2u);
    // The lowest depth is 0 in this file, so depth, index and record base coincide; the layered
    // file covers the case where they differ.
    for (uint32_t level = 0; level < 2; level++) {
        signal_id id = fee->id;
        id.depth = level;
        EXPECT_EQ(dataset_lookup_record(l.set, id), fee->records[level]);
        EXPECT_EQ(dataset_level_index(l.set, id), level);
        EXPECT_EQ(dataset_entry_record_base(fee, static_cast<int32_t>(level)), level);
    }
    // An index out of range gives 0, the same answer as for a real level at depth 0, so the result
    // alone does not tell a caller that the level exists.
    EXPECT_EQ(dataset_entry_record_base(fee, 5), 0u);
}

TEST(Dataset, DestroyNullDoesNothing) { dataset_destroy(nullptr); }

// "load", "revision" and "style" of the command interpreter on real files.
class DatasetCommands : public daemon_test::DaemonFixture {
  protected:
    void cmd(const std::string &line) { daemon_command(line.c_str()); }
    // The dataset goes before the base class tears down, so no loaded file is left for the next
    // test. By then the test's own TempDir is already out of scope.
    void TearDown() override {
        cmd("load"); // drops the dataset and its file
        EXPECT_EQ(daemon_state.loaded, nullptr);
        DaemonFixture::TearDown();
    }
    // The path comes back even when the generator fails: a function that returns a value can use
    // EXPECT but not ASSERT, so the failure is recorded and the test runs on.
    std::string write(const dstest::TempDir &dir, const char *name, const char *script) {
        std::string path = dir.path(name);
        EXPECT_EQ(dstest::run_zoqgen(dir, script, path), 0);
        return path;
    }
};

TEST_F(DatasetCommands, LoadBuildsTheDatasetAndRevisionRebuildsIt) {
    dstest::TempDir dir;
    std::string basic = write(dir, "basic.zoq", dstest::basic_script());
    std::string two = write(dir, "two.zoq", dstest::two_vas_script());
    cmd("load " + basic);
    ASSERT_NE(daemon_state.loaded, nullptr);
    EXPECT_EQ(std::string(dataset_path(daemon_state.loaded)), basic);
    EXPECT_EQ(daemon_state.loaded->vas_count, 1u);
    EXPECT_LE(dataset_first_tsc(daemon_state.loaded), 2000u);
    EXPECT_GE(dataset_last_tsc(daemon_state.loaded), 9000u);

    // The file is remembered first because the rebuild replaces the dataset but must keep the same
    // open ZOQ_File.
    ZOQ_File *file = dataset_file(daemon_state.loaded);
    cmd("revision 0");
    ASSERT_NE(daemon_state.loaded, nullptr);
    EXPECT_EQ(dataset_file(daemon_state.loaded), file);
    EXPECT_EQ(std::string(dataset_path(daemon_state.loaded)), basic);

    // Loading over a loaded file replaces it: one address space becomes two, with no bare "load"
    // in between.
    cmd("load " + two);
    ASSERT_NE(daemon_state.loaded, nullptr);
    EXPECT_EQ(daemon_state.loaded->vas_count, 2u);
    // None of the three commands may have written an output line.
    EXPECT_TRUE(out().empty());
}

TEST_F(DatasetCommands, CheckForReadyNeedsTheReadyFile) {
    dstest::TempDir dir;
    std::string basic = write(dir, "basic.zoq", dstest::basic_script());
    cmd("load " + basic + " checkforready");
    ASSERT_NE(daemon_state.loaded, nullptr);
    std::string ready = basic + ".ready";
    // A return of 0 also proves that the generator had left a marker next to the file, so the
    // first load passed because of it.
    ASSERT_EQ(unlink(ready.c_str()), 0);
    // The refused load does not fall back on the dataset loaded before; nothing is loaded
    // afterwards.
    cmd("load " + basic + " checkforready");
    EXPECT_EQ(daemon_state.loaded, nullptr);
    cmd("load " + basic);
    EXPECT_NE(daemon_state.loaded, nullptr);
}

TEST_F(DatasetCommands, StyleReachesTheEntry) {
    dstest::TempDir dir;
    cmd("load " + write(dir, "basic.zoq", dstest::basic_script()));
    ASSERT_NE(daemon_state.loaded, nullptr);
    dataset_entry *var = daemon_state.loaded->vases[0]->vars.items[0];
    // The words follow the field order of signal_id, a, kind, b and depth, and the style comes
    // last; kind 0 reaches the variable.
    cmd("style " + std::to_string(var->id.a) + " 0 " + std::to_string(var->id.b) + " 0 17");
    EXPECT_EQ(var->style, 17);
}

} // namespace

// The real binary with a loaded file: each request over it ends with its
// terminal reply and the daemon exits on "qexit".
TEST(DatasetBinary, FilterOverALoadedFileEnds) {
    dstest::TempDir dir;
    std::string path = dir.path("basic.zoq");
    ASSERT_EQ(dstest::run_zoqgen(dir, dstest::basic_script(), path), 0);
    // The daemon gets a working folder of its own with its home inside it, apart from the folder
    // of the trace.
    daemon_run::fs::path work = daemon_run::private_dir("dataset_bin_");
    daemon_run::DaemonRun r = daemon_run::run_binary(
        VARNEL_SEARCH_BINARY, {"-ZHistoryXSwitchFile"}, "load " + path + "\nsearchall\nnext 5 0 true u1\nsummarize\ncallstats 1 2 3 4 0 0 1 0 0 0 1 0 u2\nqexit\n",
        daemon_run::base_env(work / "home"), work);
    EXPECT_EQ(r.exit_code, 0);
    // The size is checked first because the lines below are picked by index, some of them counted
    // from the end.
    ASSERT_GE(r.out.size(), 6u);
    // Without a pattern the filter ends at once, with one of its terminal
    // replies (which one is the matching's business, not the dataset's).
    EXPECT_EQ(r.out[0], "filter_ack u1");
    EXPECT_TRUE(r.out[1] == "filter_done" || r.out[1] == "filter_key_not_found") << r.out[1];
    // The summary's rows are the summarizer's business: it starts and ends.
    EXPECT_EQ(r.out[2], "tasksummarizer_results");
    // The two lines after the end of the summary come from callstats, the last command before
    // "qexit", which puts the summary's end third from last.
    EXPECT_EQ(r.out[r.out.size() - 3], "tasksummarizer_end");
    EXPECT_TRUE(r.err.empty());
    // With an error code remove_all does not throw, so a failed clean-up does not fail the test.
    std::error_code ignored;
    daemon_run::fs::remove_all(work, ignored);
}

namespace {

// The hook is a plain function pointer and cannot carry state, so the messages collect here. They
// stay after a Captured object is gone, until the next one clears them.
std::vector<std::string> captured;
// Each message becomes its code, a colon and the formatted text, as in "4:Invalid core number: 4",
// so one string comparison checks both parts.
void capture(gen_message_code code, const char *format, va_list args) {
    char text[512];
    gen_vsnprintf(text, sizeof text, format, args);
    captured.push_back(std::to_string(code) + ":" + text);
}

// The messages dataset_create gives on a file, in order.
struct Captured {
    // Saved when the object is made and restored by the destructor, so the old hook returns even
    // when a fatal assertion leaves the scope early.
    gen_message_fn saved = gen_message_hook;
    Captured() {
        captured.clear();
        gen_message_hook = capture;
    }
    ~Captured() { gen_message_hook = saved; }
};

dataset_entry *named(const dataset_list &list, const char *name) {
    for (uint32_t i = 0; i < list.count; i++)
        if (strcmp(list.items[i]->name, name) == 0)
            return list.items[i];
    return nullptr;
}

// One name can belong to two signals of the same kind; from picks the one for which
// ZOQ_SignalIsTransFrom is true. The result points into the reader's own array and must not
// outlive the file.
ZOQ_Signal *signal_of(ZOQ_File *file, uint32_t kind, const char *name, bool from) {
    ZOQ_Signal *signals = nullptr;
    uint32_t n = ZOQ_GetSignals(file, &signals);
    for (uint32_t i = 0; i < n; i++)
        if (signals[i].type == kind && strcmp(signals[i].name, name) == 0 && ZOQ_SignalIsTransFrom(&signals[i]) == from)
            return &signals[i];
    return nullptr;
}

// Each test gets a fresh load of the layered file, so a test may alter the signals without
// affecting the others. A fatal failure in SetUp keeps the test body from running, so the bodies
// use the pointers below without checking them.
class Layered : public ::testing::Test {
  protected:
    void SetUp() override {
        l = std::make_unique<dstest::Loaded>(dstest::layered_script());
        ASSERT_NE(l->set, nullptr);
        ASSERT_EQ(l->set->vas_count, 1u);
        vas = l->set->vases[0];
        main_task = named(vas->tasks, "main");
        deep = named(vas->tasks, "deep");
        ASSERT_NE(main_task, nullptr);
        ASSERT_NE(deep, nullptr);
        ASSERT_EQ(vas->fees.count, 1u);
        fee = vas->fees.items[0];
        ASSERT_EQ(vas->stacks.count, 1u);
        stack = vas->stacks.items[0];
    }
    // Owns the file and the dataset; the raw pointers below point into it and are valid as long as
    // it is.
    std::unique_ptr<dstest::Loaded> l;
    dataset_vas *vas = nullptr;
    dataset_entry *main_task = nullptr, *deep = nullptr, *fee = nullptr, *stack = nullptr;
};

TEST_F(Layered, GroupsAndLinks) {
    dataset *set = l->set;
    ASSERT_EQ(vas->tasks.count, 3u);
    // Only the exact skipped name sets skip.
    dataset_entry *lower = named(vas->tasks, "tormavin");
    ASSERT_NE(lower, nullptr);
    EXPECT_EQ(lower->skip, 0);
    EXPECT_EQ(lower->hidden, 0);
    EXPECT_EQ(main_task->skip, 0);
    EXPECT_EQ(vas->vars.count, 1u);
    EXPECT_EQ(vas->strings.count, 0u);
    EXPECT_EQ(vas->generics.count, 2u);
    // The suffix keeps the two generics apart; with equal names a lookup by name would reach just
    // the first of them.
    EXPECT_NE(named(vas->generics, "samples"), nullptr);
    EXPECT_NE(named(vas->generics, "samples (2)"), nullptr);

    // The thread's call stack links to its task; the other task has none.
    EXPECT_STREQ(fee->name, "deep");
    EXPECT_EQ(fee->entry_class, DATASET_FEE);
    EXPECT_EQ(fee->fee_task, deep);
    EXPECT_EQ(deep->task_fee, fee);
    EXPECT_EQ(main_task->task_fee, nullptr);
    EXPECT_EQ(fee->task_words[0], deep->task_words[0]);
    EXPECT_EQ(fee->task_words[1], deep->task_words[1]);
    // The call stack carries the same a and b as its task, so in an id it is the kind that tells
    // the two entries apart.
    EXPECT_EQ(fee->id.a, deep->id.a);
    EXPECT_EQ(fee->id.b, deep->id.b);

    // Status signals: the task's own at records 0, the two-valued one beside it.
    ZOQ_Signal *own = signal_of(l->file, ZOQ_KindStatus, "main", false);
    ZOQ_Signal *binary = signal_of(l->file, ZOQ_KindStatus, "main", true);
    ASSERT_NE(own, nullptr);
    ASSERT_NE(binary, nullptr);
    EXPECT_EQ(main_task->status, own);
    EXPECT_EQ(main_task->records[0], own);
    EXPECT_EQ(main_task->two_valued_status, binary);
    // The predicate must agree with the reader's flag by which signal_of told the two signals
    // apart.
    EXPECT_TRUE(dataset_record_predicate(binary));
    EXPECT_FALSE(dataset_record_predicate(own));
    ASSERT_NE(vas->own_status, nullptr);
    EXPECT_TRUE(signal_id_is_vas_status(vas->own_status->id));
    EXPECT_EQ(vas->own_status->vas, vas);
    // The global status belongs to no address space, unlike own_status above, so code that follows
    // its vas pointer has to expect null.
    ASSERT_NE(set->global_status, nullptr);
    EXPECT_EQ(set->global_status->vas, nullptr);
    EXPECT_EQ(set->global_var, nullptr);

    // A variable grouped by its thread lands in the thread's address space.
    dataset_entry *count = vas->vars.items[0];
    EXPECT_STREQ(count->name, "count");
    // The signal keeps an address space id that differs from the group's, while the entry's id has
    // the group's in b. Lookups therefore have to start from the entry's id and not from the
    // signal's vasId.
    EXPECT_NE(count->records[0]->vasId, vas->id);
    EXPECT_EQ(count->id.b, vas->id);
    EXPECT_EQ(count->vas, vas);
    EXPECT_EQ(dataset_find_entry(set, count->id), count);
    EXPECT_TRUE(dataset_id_matches_entry(count->id, count));

    ASSERT_EQ(set->core_count, 2u);
    EXPECT_STREQ(set->cores[0]->name, "cpu0");
    // The core number comes from the file and is not an index: core 4 sits at position 1 of two.
    // The dataset warns about the number but keeps the core.
    EXPECT_EQ(set->cores[1]->core_number, 4u);
    for (uint32_t i = 0; i < set->core_count; i++)
        EXPECT_EQ(set->cores[i]->vas, nullptr);
}

TEST_F(Layered, Bounds) {
    dataset *set = l->set;
    EXPECT_EQ(set->incomplete, 0);
    EXPECT_EQ(set->percent, 100.0f);
    EXPECT_EQ(set->start_tsc, 1500u);
    EXPECT_EQ(set->end_tsc, 9000u);
    // For a complete file the data is complete from its very start; the unfinished file has a
    // later source for this value.
    EXPECT_EQ(Time_Compare(set->complete_from, set->start), 0);
    Time t{};
    // The bounds are kept both as TSC and as Time; converting 1500 with the reader must give the
    // stored start time, or the two would drift apart.
    ZOQ_TscToTime(&t, l->file, 1500);
    EXPECT_EQ(Time_Compare(set->start, t), 0);
    // The strings list is left out because it is empty in this file.
    const dataset_list *lists[] = {&vas->tasks, &vas->fees, &vas->vars, &vas->stacks, &vas->generics};
    for (const dataset_list *list : lists)
        for (uint32_t i = 0; i < list->count; i++) {
            const dataset_entry *e = list->items[i];
            EXPECT_LE(e->start_tsc, e->end_tsc) << e->name;
            EXPECT_GE(e->start_tsc, set->start_tsc) << e->name;
            EXPECT_LE(e->end_tsc, set->end_tsc) << e->name;
            EXPECT_GE(Time_Compare(e->start, set->start), 0) << e->name;
            EXPECT_LE(Time_Compare(e->end, set->end), 0) << e->name;
        }
    // A task ends at the file's end, and the file was never reopened.
    EXPECT_EQ(vas->all_ended, 0);
    EXPECT_EQ(vas->all_new, 0);
}

// Sets every signal's start and valid-from time to its end time moved by
// fraction units.
void start_at_end(ZOQ_File *file, uint64_t fraction) {
    ZOQ_Signal *signals = nullptr;
    uint32_t n = ZOQ_GetSignals(file, &signals);
    for (uint32_t i = 0; i < n; i++) {
        Time t = signals[i].endTime;
        // The addition does not carry into the seconds. A fraction of ~0 plus 1 would wrap to 0
        // and give an earlier time, which is why the callers check the end's fraction first.
        t.fraction += fraction;
        // Valid-from moves along with the start because the dataset takes the later of the two as
        // its start.
        signals[i].startTime = signals[i].validFromTime = t;
        // The TSCs get no offset, so with a fraction above zero just the Time bounds contradict
        // each other.
        signals[i].startTsc = signals[i].validFromTsc = signals[i].endTsc;
    }
}

TEST_F(Layered, EqualBoundsAreAccepted) {
    ASSERT_NE(l->set->end.fraction, ~0ull);
    start_at_end(l->file, 0);
    // The revision already loaded: the poll keeps the signals as they are.
    dataset *set = dataset_create(l->file, l->set->revision, l->path.c_str());
    ASSERT_NE(set, nullptr);
    // A start equal to the end is an empty span and not an error; the next test goes one unit
    // further and must fail.
    EXPECT_EQ(Time_Compare(set->start, set->end), 0);
    EXPECT_EQ(Time_Compare(set->start, l->set->end), 0);
    // This frees the second dataset alone. The file stays open, since the fixture's dataset still
    // uses it.
    dataset_destroy(set);
}

// A damaged file whose bounds contradict each other fails its load with a
// message; the daemon goes on.
TEST_F(Layered, StartAfterEndFailsTheLoad) {
    ASSERT_NE(l->set->end.fraction, ~0ull);
    // One fraction unit is the smallest step that puts the start after the end.
    start_at_end(l->file, 1);
    // Standard error is captured instead of the hook, so the check covers the printed line with
    // its "error: " prefix and line end.
    testing::internal::CaptureStderr();
    dataset *set = dataset_create(l->file, l->set->revision, l->path.c_str());
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(set, nullptr);
    // (The fixture's file also warns about its core numbers first.)
    std::string want = "error: Time bounds are inconsistent in " + l->path + "\n";
    // Without this check a shorter text would make the subtraction below wrap, and substr would
    // throw for a position past the end.
    ASSERT_GE(err.size(), want.size());
    EXPECT_EQ(err.substr(err.size() - want.size()), want);
}

TEST_F(Layered, NegativeLevelsAreIndexedFromTheLowest) {
    dataset *set = l->set;
    struct Group {
        // The levels run from the lowest depth upwards, so index 0 is the deepest negative one:
        // depth -2 of the call stack is record 0 and depth 0 is record 2.
        dataset_entry *entry;
        std::vector<int32_t> levels; // by records index
    } groups[] = {{fee, {-2, -1, 0}}, {stack, {-1, 0}}};
    for (const Group &g : groups) {
        ASSERT_EQ(g.entry->record_count, g.levels.size()) << g.entry->name;
        EXPECT_EQ(g.entry->levels, g.levels.size());
        EXPECT_TRUE(dataset_entry_is_layered(g.entry));
        for (uint32_t i = 0; i < g.levels.size(); i++) {
            ZOQ_Signal *s = g.entry->records[i];
            ASSERT_NE(s, nullptr);
            EXPECT_EQ(s->depth, g.levels[i]) << g.entry->name << " " << i;
            // The base is the depth of the record at that index, as an unsigned value: for index 0
            // of the call stack -2 becomes 4294967294.
            EXPECT_EQ(dataset_entry_record_base(g.entry, static_cast<int32_t>(i)), static_cast<uint32_t>(g.levels[i]));
            signal_id id = g.entry->id;
            // Negative depths travel through the unsigned field by wrapping and must come back as
            // the same level.
            id.depth = static_cast<uint32_t>(g.levels[i]);
            EXPECT_EQ(dataset_lookup_record(set, id), s) << g.entry->name << " " << i;
            EXPECT_EQ(dataset_level_index(set, id), i);
            // The reader signal's own id names the same level.
            signal_id own = dataset_signal_id(s);
            EXPECT_EQ(own.depth, id.depth);
            EXPECT_EQ(dataset_lookup_record(set, own), s);
        }
        // One level above the highest and one below the lowest name nothing.
        signal_id id = g.entry->id;
        // Depth 1 would be index 1 - (-2) = 3 in the call stack, one past its three records.
        id.depth = 1;
        EXPECT_EQ(dataset_lookup_record(set, id), nullptr);
        // One below the lowest, -3 for the call stack, would be index -1 and must not wrap into a
        // valid record.
        id.depth = static_cast<uint32_t>(g.levels[0] - 1);
        EXPECT_EQ(dataset_lookup_record(set, id), nullptr);
        // An unknown level gives index 0, which is also the index of the lowest level;
        // dataset_lookup_record is the call that tells them apart.
        EXPECT_EQ(dataset_level_index(set, id), 0u);
    }
    // Indexes on either side of the range, and a task that has no levels by depth, give 0 instead
    // of reading outside the records.
    EXPECT_EQ(dataset_entry_record_base(fee, -1), 0u);
    EXPECT_EQ(dataset_entry_record_base(fee, 3), 0u);
    EXPECT_EQ(dataset_entry_record_base(main_task, 0), 0u);
}

TEST_F(Layered, FindEntryAtByLocator) {
    dataset *set = l->set;
    dataset_entry *count = vas->vars.items[0];
    char count_name[] = "count", other[] = "other", samples[] = "samples";
    // A locator holds a record id, the record id of the address space and a name. Variables and
    // generics are found by name, tasks and call stacks by record id. The time counts too, with
    // the end included: the variable is found at 9000 but not at 9001 or 1499. The core is found
    // at TSC 0, before the file starts, so its lookup does not depend on the time.
    struct Case {
        uint32_t kind;
        dataset_locator locator;
        uint64_t tsc;
        dataset_entry *expected;
    } cases[] = {
        {ZOQ_KindVariable, {0, vas->record_id, count_name}, 4100, count},
        {ZOQ_KindVariable, {0, vas->record_id, count_name}, set->end_tsc, count},
        {ZOQ_KindVariable, {0, vas->record_id, count_name}, set->end_tsc + 1, nullptr},
        {ZOQ_KindVariable, {0, vas->record_id, count_name}, set->start_tsc - 1, nullptr},
        {ZOQ_KindVariable, {0, vas->record_id, other}, 4100, nullptr},
        {ZOQ_KindVariable, {0, vas->record_id + 1, count_name}, 4100, nullptr},
        {ZOQ_KindVariable, {0, vas->record_id, nullptr}, 4100, nullptr},
        {ZOQ_KindGeneric, {0, vas->record_id, samples}, 4100, named(vas->generics, "samples")},
        {ZOQ_KindStatus, {deep->record_id, vas->record_id, nullptr}, 4100, deep},
        {ZOQ_KindEvent, {deep->record_id, vas->record_id, nullptr}, 4100, deep},
        {ZOQ_KindCallstack, {fee->record_id, vas->record_id, nullptr}, 4100, fee},
        {ZOQ_KindStatus, {fee->record_id + 100, vas->record_id, nullptr}, 4100, nullptr},
        {ZOQ_KindCore, {set->cores[1]->record_id, 0, nullptr}, 0, set->cores[1]},
        // Kinds without entries find nothing (and are no assertion).
        {ZOQ_KindAddressSpace, {vas->record_id, vas->record_id, nullptr}, 4100, nullptr},
        {ZOQ_KindExecutable, {0, vas->record_id, nullptr}, 4100, nullptr},
        {11, {0, vas->record_id, nullptr}, 4100, nullptr},
    };
    for (const Case &c : cases)
        EXPECT_EQ(dataset_find_entry_at(set, c.kind, &c.locator, c.tsc), c.expected)
            << c.kind << " " << (c.locator.name ? c.locator.name : "-") << " " << c.tsc;
    // A missing locator finds nothing, just as a locator without a name finds no variable.
    EXPECT_EQ(dataset_find_entry_at(set, ZOQ_KindVariable, nullptr, 4100), nullptr);
}

TEST(DatasetWarnings, OnEachFixture) {
    struct Case {
        const char *name;
        const char *script;
        // Each expected string is the message code, a colon and the text, as capture writes them.
        std::vector<std::string> expected;
    } cases[] = {
        {"empty", dstest::empty_script(), {}},
        {"basic", dstest::basic_script(), {}},
        {"two", dstest::two_vas_script(), {}},
        {"layered", dstest::layered_script(), {"4:Invalid core number: 4"}},
        {"unfinished", dstest::unfinished_script(), {}},
    };
    for (const Case &c : cases) {
        dstest::TempDir dir;
        std::string path = dir.path("t.zoq");
        ASSERT_EQ(dstest::run_zoqgen(dir, c.script, path), 0) << c.name;
        // The file is loaded by hand and not through dstest::Loaded, so that the hook can be in
        // place around dataset_create and nothing else.
        ZOQ_File *file = ZOQ_LoadFile(path.c_str());
        ASSERT_NE(file, nullptr) << c.name;
        dataset *set = nullptr;
        {
            Captured cap;
            set = dataset_create(file, 0, path.c_str());
        }
        // A warning does not fail the load: the layered file gives its message and a dataset all
        // the same.
        EXPECT_NE(set, nullptr) << c.name;
        EXPECT_EQ(captured, c.expected) << c.name;
        // The dataset points at the file's signals, so it goes first; it does not free the file,
        // which is why the next line does.
        dataset_destroy(set);
        ZOQ_FreeFile(file);
    }
}

// A task whose status signal the file lacks: its event and transfer signals
// still make the task, which warns and keeps no status (every use of the
// link checks it).
TEST_F(Layered, TaskWithoutItsStatusSignalWarns) {
    ZOQ_Signal *signals = nullptr;
    uint32_t n = ZOQ_GetSignals(l->file, &signals);
    // Remembers the changed signals, since their altered type no longer shows which ones to
    // restore.
    std::vector<ZOQ_Signal *> hidden;
    for (uint32_t i = 0; i < n; i++)
        if (signals[i].type == ZOQ_KindStatus && strcmp(signals[i].name, "main") == 0) {
            signals[i].type = ZOQ_KindExecutable; // a kind the dataset passes over
            hidden.push_back(&signals[i]);
        }
    // Both status signals of the task have to go, the plain one and the two-valued one, or the
    // task would still find one of them.
    ASSERT_EQ(hidden.size(), 2u);
    dataset *set = nullptr;
    {
        Captured cap;
        // The revision already loaded: the poll keeps the signals as they are.
        set = dataset_create(l->file, l->set->revision, l->path.c_str());
    }
    // The types are put back before the assertions, so that a fatal failure does not leave the
    // fixture's file altered.
    for (ZOQ_Signal *s : hidden)
        s->type = ZOQ_KindStatus;
    ASSERT_NE(set, nullptr);
    // The order matters in this comparison: the warning about the task comes before the one about
    // the core.
    EXPECT_EQ(captured, (std::vector<std::string>{"4:Task \"main\" does not have a status signal",
                                                  "4:Invalid core number: 4"}));
    dataset_entry *task = named(set->vases[0]->tasks, "main");
    ASSERT_NE(task, nullptr);
    EXPECT_EQ(task->status, nullptr);
    EXPECT_EQ(task->two_valued_status, nullptr);
    ASSERT_GE(task->record_count, 2u);
    // The status slot stays in place as null and does not close up, so the event is still record
    // 1. Code that walks the records has to expect the gap.
    EXPECT_EQ(task->records[0], nullptr);
    EXPECT_NE(task->records[1], nullptr);
    signal_id status{task->id.a, ZOQ_KindStatus, task->id.b, 0};
    // The id still names the task but has no signal behind it. Finding an entry therefore does not
    // promise a record, and callers must check both results.
    EXPECT_EQ(dataset_lookup_record(set, status), nullptr);
    EXPECT_EQ(dataset_find_entry(set, status), task);
    dataset_destroy(set);
}

TEST(DatasetUnfinished, PublishedRevisionWithoutReadyMarker) {
    dstest::Loaded l(dstest::unfinished_script());
    ASSERT_NE(l.set, nullptr);
    struct stat st;
    // A failing stat shows that the file has no ready marker, the condition this test depends on.
    EXPECT_NE(stat((l.path + ".ready").c_str(), &st), 0);
    dataset *set = l.set;
    // Only the published revision counts: the entries after it are unseen.
    ASSERT_EQ(set->vas_count, 1u);
    dataset_entry *level = named(set->vases[0]->vars, "level");
    ASSERT_NE(level, nullptr);
    EXPECT_EQ(level->records[0]->recordCount, 1u);
    // Incomplete and streaming are separate states: this file is unfinished and yet not streaming.
    EXPECT_EQ(set->streaming, 0);
    EXPECT_EQ(set->incomplete, 1);
    EXPECT_LT(set->percent, 100.0f);
    // The start is the valid-from time where that is later than the signals' start.
    ZOQ_Signal *signals = nullptr;
    ASSERT_GT(ZOQ_GetSignals(l.file, &signals), 0u);
    // The first signal stands for the file here; its valid-from gives the start, in TSC and in
    // Time.
    EXPECT_EQ(set->start_tsc, signals[0].validFromTsc);
    EXPECT_EQ(Time_Compare(set->start, signals[0].validFromTime), 0);
    EXPECT_EQ(set->end_tsc, 3000u);
    // In an incomplete file this follows the signal's current time, while in a complete one it
    // equals the start.
    EXPECT_EQ(Time_Compare(set->complete_from, signals[0].currentTime), 0);
    EXPECT_NE(set->revision, 0u);
}

TEST(DatasetElements, AppendGrowsByOneZeroFilledElement) {
    // A null array with a count of 0 is the valid empty state; the first append allocates from it.
    void **array = nullptr;
    uint32_t count = 0;
    struct Item {
        uint64_t a, b;
    };
    for (uint32_t i = 0; i < 3; i++) {
        auto *item = static_cast<Item *>(dataset_append_element(&count, &array, sizeof(Item)));
        ASSERT_NE(item, nullptr);
        EXPECT_EQ(count, i + 1);
        // The array holds pointers, and each element is an allocation of its own that the array
        // refers to.
        EXPECT_EQ(array[i], item);
        EXPECT_EQ(item->a, 0u);
        EXPECT_EQ(item->b, 0u);
        // The mark lets the loop below show that later growth kept the earlier elements and their
        // contents.
        item->a = i;
    }
    for (uint32_t i = 0; i < count; i++) {
        EXPECT_EQ(static_cast<Item *>(array[i])->a, i);
        // The caller owns the elements as well as the array. The elements go first, because the
        // array holds the only pointers to them.
        gen_free_hook(array[i]);
    }
    gen_free_hook(array);
}

TEST(DatasetElements, ConstantCallbacks) {
    int x = 0;
    // The answers must be the same for null and for a real pointer, so the callbacks cannot depend
    // on their argument.
    const void *args[] = {nullptr, &x};
    for (const void *a : args) {
        EXPECT_EQ(dataset_return_two(a), 2u);
        EXPECT_EQ(dataset_return_one(a), 1u);
        EXPECT_EQ(dataset_return_zero(a), 0u);
    }
}

TEST_F(DatasetCommands, UnfinishedFileLoadsOnlyWithoutTheReadyCheck) {
    dstest::TempDir dir;
    std::string path = write(dir, "unfinished.zoq", dstest::unfinished_script());
    // The unfinished file comes without a ready marker, so the check refuses it; the plain load
    // below accepts it and marks the dataset incomplete.
    cmd("load " + path + " checkforready");
    EXPECT_EQ(daemon_state.loaded, nullptr);
    cmd("load " + path);
    ASSERT_NE(daemon_state.loaded, nullptr);
    EXPECT_EQ(daemon_state.loaded->incomplete, 1);
}

} // namespace
