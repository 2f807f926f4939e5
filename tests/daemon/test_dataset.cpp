#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "daemon/dataset.h"
#include "daemon_fixture.h"
#include "daemon_runner.h"
#include "dataset_fixture.h"
#include "foundation/genalloc.h"
#include "storage/format/zoq_records.h"
#include "storage/read/zoq_read.h"

namespace {

dataset_entry *task_named(dataset_vas *vas, const char *name) {
    for (uint32_t i = 0; i < vas->tasks.count; i++)
        if (strcmp(vas->tasks.items[i]->name, name) == 0)
            return vas->tasks.items[i];
    return nullptr;
}

TEST(Dataset, EmptyFileHasNoGroupsAndIsIncomplete) {
    DSTEST_NEED_ZOQGEN();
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
    DSTEST_NEED_ZOQGEN();
    dstest::Loaded l(dstest::basic_script());
    ASSERT_NE(l.set, nullptr);
    ASSERT_EQ(l.set->vas_count, 1u);
    dataset_vas *vas = l.set->vases[0];
    EXPECT_STREQ(vas->name, "proc");
    EXPECT_EQ(vas->record_id, 0x10u);
    EXPECT_EQ(dataset_find_vas(l.set, vas->id), vas);
    EXPECT_EQ(dataset_find_vas(l.set, vas->id + 100), nullptr);
    EXPECT_EQ(dataset_find_vas_by_name(l.set, "proc"), vas);
    EXPECT_EQ(dataset_find_vas_by_name(l.set, "Proc"), nullptr);

    EXPECT_EQ(l.set->core_count, 2u);
    EXPECT_EQ(vas->tasks.count, 3u);
    dataset_entry *main_task = task_named(vas, "main");
    dataset_entry *worker = task_named(vas, "worker");
    dataset_entry *skipped = task_named(vas, "Tormavin");
    ASSERT_NE(main_task, nullptr);
    ASSERT_NE(worker, nullptr);
    ASSERT_NE(skipped, nullptr);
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
    EXPECT_EQ(main_task->records[0], main_task->status);
    EXPECT_EQ(main_task->records[1], main_task->event);

    EXPECT_EQ(vas->vars.count, 1u);
    EXPECT_EQ(vas->strings.count, 1u);
    ASSERT_EQ(vas->fees.count, 1u);
    dataset_entry *fee = vas->fees.items[0];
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
    DSTEST_NEED_ZOQGEN();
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
        signal_id id{main_task->id.a, c.kind, main_task->id.b, 7};
        EXPECT_EQ(dataset_find_entry(l.set, id), main_task) << c.kind;
        EXPECT_EQ(dataset_lookup_record(l.set, signal_id{id.a, c.kind, id.b, 0}), c.expected) << c.kind;
        EXPECT_TRUE(dataset_id_matches_entry(signal_id{id.a, c.kind, id.b, 0}, main_task));
    }
    signal_id var_id{main_task->id.a, ZOQ_KindVariable, main_task->id.b, 0};
    EXPECT_EQ(dataset_find_entry(l.set, var_id), nullptr);
    EXPECT_FALSE(dataset_id_matches_entry(var_id, main_task));

    dataset_entry *fee = l.set->vases[0]->fees.items[0];
    signal_id fee_id = fee->id;
    fee_id.depth = static_cast<uint32_t>(fee->records[0]->depth);
    EXPECT_EQ(dataset_lookup_record(l.set, fee_id), fee->records[0]);
    fee_id.depth += fee->record_count;
    EXPECT_EQ(dataset_lookup_record(l.set, fee_id), nullptr);

    dataset_set_style(l.set, signal_id{main_task->id.a, ZOQ_KindEvent, main_task->id.b, 0}, 42);
    EXPECT_EQ(main_task->style, 42);
}

TEST(Dataset, SameTaskNamesInTwoAddressSpaces) {
    DSTEST_NEED_ZOQGEN();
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
    EXPECT_EQ(dataset_find_entry(l.set, signal_id{b->id.a, ZOQ_KindStatus, a->id.b, 0}), nullptr);
}

TEST(Dataset, UniqueNameCountsUp) {
    DSTEST_NEED_ZOQGEN();
    dstest::Loaded l(dstest::basic_script());
    ASSERT_NE(l.set, nullptr);
    dataset_vas *vas = l.set->vases[0];
    struct Case {
        const char *name;
        const char *expected;
    } cases[] = {{"main", "main (2)"}, {"free", "free"}};
    for (const Case &c : cases) {
        uint64_t next = 0;
        char *u = dataset_unique_name(l.set, vas->record_id, ZOQ_KindStatus, c.name, &next);
        EXPECT_STREQ(u, c.expected);
        EXPECT_GT(next, 0u);
        gen_free_hook(u);
    }
    uint64_t next = 5;
    char *u = dataset_unique_name(l.set, vas->record_id + 1000, ZOQ_KindStatus, "main", &next);
    EXPECT_STREQ(u, "main");
    EXPECT_EQ(next, 5u);
    gen_free_hook(u);
}

TEST(Dataset, HashTreatsStatusKindsAlike) {
    signal_id s{1, 2, 3, 0}, e{1, 3, 3, 9}, t{1, 10, 3, 0}, v{1, 0, 3, 0};
    EXPECT_EQ(dataset_id_hash(&s), dataset_id_hash(&e));
    EXPECT_EQ(dataset_id_hash(&s), dataset_id_hash(&t));
    EXPECT_TRUE(dataset_id_equal(&s, &e));
    EXPECT_TRUE(dataset_id_equal(&s, &t));
    EXPECT_FALSE(dataset_id_equal(&s, &v));
    signal_id c1{1, 4, 3, 0}, c2{1, 4, 3, 5};
    EXPECT_TRUE(dataset_id_equal(&c1, &c2));
    EXPECT_EQ(dataset_id_hash(&c1), dataset_id_hash(&c2));
}

TEST(Dataset, TimeHelpers) {
    Time a{1, 5}, b{1, 6};
    EXPECT_EQ(dataset_time_min(&a, &b), &a);
    EXPECT_EQ(dataset_time_max(&a, &b), &b);
    Time c = a;
    EXPECT_EQ(dataset_time_min(&a, &c), &c);
    EXPECT_EQ(dataset_time_max(&a, &c), &c);
    EXPECT_STREQ(dataset_time_text(Time{-3, 42}), "-3 42");
}

TEST(Dataset, CoresAndCallStackLevels) {
    DSTEST_NEED_ZOQGEN();
    dstest::Loaded l(dstest::basic_script());
    ASSERT_NE(l.set, nullptr);
    ASSERT_EQ(l.set->core_count, 2u);
    for (uint32_t i = 0; i < l.set->core_count; i++) {
        dataset_entry *core = l.set->cores[i];
        EXPECT_EQ(core->entry_class, DATASET_CORE);
        EXPECT_EQ(core->vas, nullptr);
        EXPECT_EQ(core->core_number, i);
        EXPECT_EQ(dataset_find_entry(l.set, core->id), core);
        EXPECT_EQ(dataset_lookup_record(l.set, core->id), core->records[0]);
        // The file gives its cores no status signal the dataset can link.
        EXPECT_EQ(core->core_status, nullptr);
    }
    dataset_entry *fee = l.set->vases[0]->fees.items[0];
    ASSERT_EQ(fee->record_count, 2u);
    EXPECT_EQ(fee->levels, 2u);
    for (uint32_t level = 0; level < 2; level++) {
        signal_id id = fee->id;
        id.depth = level;
        EXPECT_EQ(dataset_lookup_record(l.set, id), fee->records[level]);
        EXPECT_EQ(dataset_level_index(l.set, id), level);
        EXPECT_EQ(dataset_entry_record_base(fee, static_cast<int32_t>(level)), level);
    }
    EXPECT_EQ(dataset_entry_record_base(fee, 5), 0u);
}

TEST(Dataset, DestroyNullDoesNothing) { dataset_destroy(nullptr); }

// "load", "revision" and "style" of the command interpreter on real files.
class DatasetCommands : public daemon_test::DaemonFixture {
  protected:
    void cmd(const std::string &line) { daemon_command(line.c_str()); }
    void TearDown() override {
        cmd("load"); // drops the dataset and its file
        EXPECT_EQ(daemon_state.loaded, nullptr);
        DaemonFixture::TearDown();
    }
    std::string write(const dstest::TempDir &dir, const char *name, const char *script) {
        std::string path = dir.path(name);
        EXPECT_EQ(dstest::run_zoqgen(dir, script, path), 0);
        return path;
    }
};

TEST_F(DatasetCommands, LoadBuildsTheDatasetAndRevisionRebuildsIt) {
    DSTEST_NEED_ZOQGEN();
    dstest::TempDir dir;
    std::string basic = write(dir, "basic.zoq", dstest::basic_script());
    std::string two = write(dir, "two.zoq", dstest::two_vas_script());
    cmd("load " + basic);
    ASSERT_NE(daemon_state.loaded, nullptr);
    EXPECT_EQ(std::string(dataset_path(daemon_state.loaded)), basic);
    EXPECT_EQ(daemon_state.loaded->vas_count, 1u);
    EXPECT_LE(dataset_first_tsc(daemon_state.loaded), 2000u);
    EXPECT_GE(dataset_last_tsc(daemon_state.loaded), 9000u);

    ZOQ_File *file = dataset_file(daemon_state.loaded);
    cmd("revision 0");
    ASSERT_NE(daemon_state.loaded, nullptr);
    EXPECT_EQ(dataset_file(daemon_state.loaded), file);
    EXPECT_EQ(std::string(dataset_path(daemon_state.loaded)), basic);

    cmd("load " + two);
    ASSERT_NE(daemon_state.loaded, nullptr);
    EXPECT_EQ(daemon_state.loaded->vas_count, 2u);
    EXPECT_TRUE(out().empty());
}

TEST_F(DatasetCommands, CheckForReadyNeedsTheReadyFile) {
    DSTEST_NEED_ZOQGEN();
    dstest::TempDir dir;
    std::string basic = write(dir, "basic.zoq", dstest::basic_script());
    cmd("load " + basic + " checkforready");
    ASSERT_NE(daemon_state.loaded, nullptr);
    std::string ready = basic + ".ready";
    ASSERT_EQ(unlink(ready.c_str()), 0);
    cmd("load " + basic + " checkforready");
    EXPECT_EQ(daemon_state.loaded, nullptr);
    cmd("load " + basic);
    EXPECT_NE(daemon_state.loaded, nullptr);
}

TEST_F(DatasetCommands, StyleReachesTheEntry) {
    DSTEST_NEED_ZOQGEN();
    dstest::TempDir dir;
    cmd("load " + write(dir, "basic.zoq", dstest::basic_script()));
    ASSERT_NE(daemon_state.loaded, nullptr);
    dataset_entry *var = daemon_state.loaded->vases[0]->vars.items[0];
    cmd("style " + std::to_string(var->id.a) + " 0 " + std::to_string(var->id.b) + " 0 17");
    EXPECT_EQ(var->style, 17);
}

} // namespace

// The real binary with a loaded file: each request over it ends with its
// terminal reply and the daemon exits on "qexit".
TEST(DatasetBinary, FilterOverALoadedFileEnds) {
    DSTEST_NEED_ZOQGEN();
    dstest::TempDir dir;
    std::string path = dir.path("basic.zoq");
    ASSERT_EQ(dstest::run_zoqgen(dir, dstest::basic_script(), path), 0);
    daemon_run::fs::path work = daemon_run::private_dir("dataset_bin_");
    daemon_run::DaemonRun r = daemon_run::run_binary(
        VARNEL_SEARCH_BINARY, {"-ZHistoryXSwitchFile"}, "load " + path + "\nsearchall\nnext 5 0 true u1\nsummarize\ncallstats 1 2 3 4 0 0 1 0 0 0 1 0 u2\nqexit\n",
        daemon_run::base_env(work / "home"), work);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out.size(), 6u);
    EXPECT_EQ(std::vector<std::string>(r.out.begin(), r.out.begin() + std::min<size_t>(4, r.out.size())),
              (daemon_run::Lines{"filter_ack u1", "filter_done", "tasksummarizer_results", "tasksummarizer_end"}));
    EXPECT_TRUE(r.err.empty());
    std::error_code ignored;
    daemon_run::fs::remove_all(work, ignored);
}
