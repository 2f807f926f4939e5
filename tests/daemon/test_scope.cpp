// Search scopes over a small hand-built dataset: what "searchall", "vasid"
// and "sigid" put into the tree and the queue, the dedupe of repeated adds,
// removals and the entry totals.
#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <vector>

#include "dataset_fixture.h"

#include <memory>

#include "daemon/dataset.h"
#include "daemon/scope.h"
#include "daemon/zoq_match.h"
#include "foundation/genalloc.h"
#include "daemon/searcher.h"
#include "storage/format/zoq_records.h"
#include "storage/read/zoq_read.h"

namespace {

// Two cores, address space 100 (tasks "worker" with a two-level call stack
// and a missing event slot, and "Tormavin", which is skipped; a variable)
// and address space 200 (task "main", a string).
struct FakeSet {
    std::deque<ZOQ_Signal> signals;
    std::deque<dataset_entry> entries;
    std::deque<std::vector<ZOQ_Signal *>> slots;
    std::deque<std::vector<dataset_entry *>> lists;
    std::deque<dataset_vas> vases;
    std::vector<dataset_vas *> vas_ptrs;
    std::vector<dataset_entry *> cores;
    dataset set{};

    ZOQ_Signal *sig(uint32_t kind, uint64_t records) {
        signals.push_back(ZOQ_Signal{});
        signals.back().type = static_cast<uint8_t>(kind);
        signals.back().recordCount = records;
        return &signals.back();
    }
    dataset_entry *entry(uint8_t cls, uint64_t id, std::vector<ZOQ_Signal *> records, dataset_vas *vas) {
        slots.push_back(std::move(records));
        entries.push_back(dataset_entry{});
        dataset_entry *e = &entries.back();
        e->entry_class = cls;
        e->id_a = id;
        e->records = slots.back().data();
        e->record_count = static_cast<uint32_t>(slots.back().size());
        e->vas = vas;
        e->set = &set;
        return e;
    }
    dataset_list list(std::vector<dataset_entry *> items) {
        lists.push_back(std::move(items));
        return dataset_list{lists.back().data(), static_cast<uint32_t>(lists.back().size())};
    }

    dataset_entry *worker, *tormavin, *main_task, *core0;
    dataset_vas *vas_a, *vas_b;

    FakeSet() {
        vases.resize(2);
        vas_a = &vases[0];
        vas_b = &vases[1];
        vas_a->id = 100;
        vas_b->id = 200;
        core0 = entry(DATASET_CORE, 0, {sig(ZOQ_KindCore, 3)}, nullptr);
        cores = {core0, entry(DATASET_CORE, 1, {sig(ZOQ_KindCore, 4)}, nullptr)};
        worker = entry(DATASET_STATUS, 10, {sig(ZOQ_KindStatus, 5), sig(ZOQ_KindTransfer, 6), nullptr}, vas_a);
        worker->task_fee = entry(DATASET_FEE, 10, {sig(ZOQ_KindCallstack, 7), sig(ZOQ_KindCallstack, 8)}, vas_a);
        tormavin = entry(DATASET_STATUS, 11, {sig(ZOQ_KindStatus, 9)}, vas_a);
        tormavin->skip = 1;
        vas_a->tasks = list({worker, tormavin});
        vas_a->fees = list({worker->task_fee});
        vas_a->vars = list({entry(DATASET_VAR, 12, {sig(ZOQ_KindVariable, 10)}, vas_a)});
        main_task = entry(DATASET_STATUS, 20, {sig(ZOQ_KindStatus, 11)}, vas_b);
        vas_b->tasks = list({main_task});
        vas_b->strings = list({entry(DATASET_STRING, 21, {sig(ZOQ_KindStringVariable, 12)}, vas_b)});
        vas_ptrs = {vas_a, vas_b};
        set.vases = vas_ptrs.data();
        set.vas_count = 2;
        set.cores = cores.data();
        set.core_count = 2;
    }
};

constexpr uint16_t kAll = 0x7FF;
constexpr uint16_t bit(unsigned k) { return static_cast<uint16_t>(1u << k); }

class ScopeTest : public ::testing::Test {
protected:
    FakeSet fs;
    void SetUp() override { reset(); }
    void TearDown() override { reset(); }
    static void reset() {
        scope_take_down_set();
        top_scope = scope_node{};
        searcher_state_reset();
    }
    void apply(uint32_t kind, uint64_t sig, uint64_t vas, bool remove, bool add, uint16_t mask) {
        scope_change c{kind, sig, vas, remove, add, mask};
        scope_apply_change(&fs.set, &c);
    }
    // Raw records of the queued searchers.
    static uint64_t queued_records() {
        uint64_t n = 0;
        for (uint64_t i = 0; i < searchq_count(); i++)
            n += static_cast<ZOQ_Signal *>(searchq_at(i)->scope.entity)->recordCount;
        return n;
    }
    static std::vector<scope_node *> children(const scope_node *n) {
        std::vector<scope_node *> v;
        for (llist_node *l = n->children; l; l = l->next)
            v.push_back(static_cast<scope_node *>(l->data));
        return v;
    }
};

TEST_F(ScopeTest, SearchallBuildsTheTreeAndTotals) {
    apply(3, 0, 0, false, false, kAll);
    // Cores first, then both address spaces.
    auto top = children(&top_scope);
    ASSERT_EQ(top.size(), 4u);
    EXPECT_EQ(top[0]->scope_type, SCOPE_TASK);
    EXPECT_EQ(top[0]->scope.entity, fs.core0);
    EXPECT_EQ(top[2]->scope.entity, fs.vas_a);
    EXPECT_EQ(top[3]->scope.entity, fs.vas_b);
    EXPECT_TRUE(top_scope.expanded);
    // Address space A: the variable, then the tasks; the worker's missing
    // slot gets no searcher, its call-stack levels come with it.
    auto a = children(top[2]);
    ASSERT_EQ(a.size(), 3u);
    EXPECT_EQ(a[1]->scope.entity, fs.worker);
    EXPECT_EQ(children(a[1]).size(), 4u);
    EXPECT_EQ(children(a[1])[3]->record_index, 1u);
    // The skipped task is in the tree with its searcher.
    EXPECT_EQ(a[2]->scope.entity, fs.tormavin);
    EXPECT_EQ(children(a[2]).size(), 1u);

    EXPECT_EQ(searchq_count(), 10u);
    EXPECT_EQ(scope_state.scope_total_entries, 3u + 4 + 10 + 5 + 6 + 7 + 8 + 9 + 11 + 12);
    EXPECT_EQ(scope_state.scope_total_entries, queued_records());
    for (uint64_t i = 0; i < searchq_count(); i++)
        EXPECT_EQ(searchq_at(i)->ordinal, static_cast<int32_t>(i));
    EXPECT_EQ(scope_state.scope_next_ordinal, 10);
}

TEST_F(ScopeTest, RepeatedAddsAreDeduped) {
    apply(3, 0, 0, false, false, kAll);
    uint64_t total = scope_state.scope_total_entries;
    apply(3, 0, 0, false, true, kAll);  // add searchall
    apply(2, 0, 100, false, true, kAll); // add vasid
    apply(1, 10, 100, false, true, kAll); // add sigid of the worker
    EXPECT_EQ(searchq_count(), 10u);
    EXPECT_EQ(scope_state.scope_total_entries, total);
    EXPECT_EQ(children(&top_scope).size(), 4u);
}

TEST_F(ScopeTest, AddsAndRemovals) {
    apply(2, 0, 100, false, false, kAll); // vasid 100 alone
    EXPECT_EQ(scope_state.scope_total_entries, 10u + 5 + 6 + 7 + 8 + 9);
    apply(2, 0, 200, false, true, kAll); // add vasid 200
    EXPECT_EQ(scope_state.scope_total_entries, 10u + 5 + 6 + 7 + 8 + 9 + 11 + 12);
    EXPECT_EQ(children(&top_scope).size(), 2u);

    // Removing a task leaves its address-space node.
    apply(1, 10, 100, true, false, kAll);
    EXPECT_EQ(scope_state.scope_total_entries, 10u + 9 + 11 + 12);
    EXPECT_EQ(scope_state.scope_total_entries, queued_records());
    ASSERT_EQ(children(&top_scope).size(), 2u);
    EXPECT_EQ(children(children(&top_scope)[0]).size(), 2u);
    EXPECT_FALSE(children(&top_scope)[0]->expanded);
    // Removing it again, or an unknown address space, changes nothing.
    apply(1, 10, 100, true, false, kAll);
    apply(2, 0, 999, true, false, kAll);
    EXPECT_EQ(searchq_count(), 4u);

    // Removing an address space takes its node and searchers.
    apply(2, 0, 200, true, false, kAll);
    EXPECT_EQ(children(&top_scope).size(), 1u);
    EXPECT_EQ(scope_state.scope_total_entries, 10u + 9);
    EXPECT_EQ(searchq_count(), 2u);

    // A new scope without "add" replaces the old one.
    apply(2, 0, 200, false, false, kAll);
    EXPECT_EQ(scope_state.scope_total_entries, 11u + 12);
    EXPECT_EQ(searchq_at(0)->ordinal, 0);

    // Removing the set empties everything.
    apply(3, 0, 0, true, false, kAll);
    EXPECT_EQ(children(&top_scope).size(), 0u);
    EXPECT_EQ(searchq_count(), 0u);
    EXPECT_EQ(scope_state.scope_total_entries, 0u);
    EXPECT_EQ(scope_state.scope_next_ordinal, 0);
}

TEST_F(ScopeTest, CoresAddAndRemove) {
    apply(3, 0, 0, false, false, kAll);
    apply(1, 1, 0, true, false, kAll); // the core with id 1
    EXPECT_EQ(children(&top_scope).size(), 3u);
    EXPECT_EQ(scope_state.scope_total_entries, queued_records());
    EXPECT_FALSE(top_scope.expanded);
}

TEST_F(ScopeTest, KindMasks) {
    struct Case {
        uint16_t mask;
        uint64_t searchers;
        size_t top_children;
    } cases[] = {
        {bit(1), 2, 2},                // only cores: no address-space nodes
        {bit(0), 1, 2},                // variables
        {bit(2), 3, 2},                // task statuses
        {static_cast<uint16_t>(bit(2) | bit(4)), 5, 2}, // statuses and call stacks
        {bit(5), 1, 2},                // strings
        {static_cast<uint16_t>(bit(1) | bit(5)), 3, 4},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.mask);
        apply(3, 0, 0, false, false, c.mask);
        EXPECT_EQ(searchq_count(), c.searchers);
        EXPECT_EQ(children(&top_scope).size(), c.top_children);
        EXPECT_EQ(scope_state.scope_total_entries, queued_records());
    }
}

TEST_F(ScopeTest, ScopeOfOnlySkippedTaskFinishes) {
    apply(1, 11, 100, false, false, kAll);
    ASSERT_EQ(searchq_count(), 1u);
    // Evaluation gives a skipped task's searchers nothing to match.
    searchq_at(0)->match_state = 0;
    filter_result result{};
    result.value.startTsc = UINT64_MAX;
    int steps = 0;
    while (!searcher_state.finished && steps < 100) {
        EXPECT_EQ(searcher_step(&result), 0);
        steps++;
    }
    EXPECT_TRUE(searcher_state.finished);
    EXPECT_EQ(searcher_state.result_searcher, nullptr);
}

TEST_F(ScopeTest, SearchersResetClearsSearchState) {
    apply(2, 0, 200, false, false, kAll);
    scope_node *s = searchq_at(0);
    s->position = -1;
    s->has_match = 1;
    s->value.startTsc = 5;
    searchers_reset(&top_scope);
    EXPECT_EQ(s->position, 0);
    EXPECT_EQ(s->has_match, 0);
    EXPECT_EQ(s->value.startTsc, 0u);
}

TEST_F(ScopeTest, StructuralViolationsAreFatal) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    scope_node vas_node{};
    vas_node.scope_type = SCOPE_VAS;
    scope_node signal{};
    signal.scope_type = SCOPE_SIGNAL;
    EXPECT_EXIT(scope_add(&signal, kAll, &vas_node, 0), ::testing::ExitedWithCode(255),
                "Fatal assertion failure: 'addto->scope_type == 1' at ");
    scope_node set_tmpl{};
    set_tmpl.scope_type = SCOPE_SET;
    set_tmpl.scope.set = &fs.set;
    EXPECT_EXIT(scope_add(&set_tmpl, kAll, &vas_node, 0), ::testing::ExitedWithCode(255),
                "Fatal assertion failure: 'addto == &top_scope && "
                "top_scope.scope.set == scope->scope.set' at ");
    scope_node vas_tmpl{};
    vas_tmpl.scope_type = SCOPE_VAS;
    vas_tmpl.scope.entity = fs.vas_a;
    EXPECT_EXIT(scope_remove(&vas_tmpl, &vas_node), ::testing::ExitedWithCode(255),
                "Fatal assertion failure: 'scope->scope_type == 1' at ");
}

} // namespace

// scope_evaluate over a real file: the masks each node's pages must meet.
namespace {

// Two functions in one address space, calls of both in task "main", and a
// status enumeration with two values.
const char *calls_script() {
    return R"(TGT frequency=1000000000
ADL id=0x10 name="proc" exe="proc.elf"
ETD key=1 name="state" status=1
ESD key=1 number=0 name="run"
ESD key=1 number=1 name="wait"
TDL id=0x20 vas=0x10 name="main" status_enum=0x8001
FDL name="work" vas=0x10 exe="proc.elf" low=0x1000 high=0x10ff
FDL name="rest" vas=0x10 exe="proc.elf" low=0x1100 high=0x11ff
PRP key=FILE_UNIQUIFIER value=0x5eed
FNC time=9000 task=0x20 kind=LEAVE address=0x1100
FNC time=8000 task=0x20 kind=ENTER address=0x1100
FNC time=7000 task=0x20 kind=LEAVE address=0x1000
FNC time=5000 task=0x20 kind=ENTER address=0x1000
STS time=2000 task=0x20 status=1
STS time=1000 task=0x20 status=0
)";
}

class ScopeEvaluate : public ::testing::Test {
protected:
    void SetUp() override {
        loaded = std::make_unique<dstest::Loaded>(calls_script());
        ASSERT_NE(loaded->set, nullptr);
        searcher_state_reset();
    }
    void TearDown() override {
        searchers_reset(&top_scope);
        scope_take_down_set();
        top_scope = scope_node{};
        searcher_state_reset();
    }
    // "searchall" under mask with pattern; returns scope_evaluate's result.
    uint32_t evaluate(uint16_t mask, const char *pattern) {
        scope_change change{3, 0, 0, false, false, mask};
        scope_apply_change(loaded->set, &change);
        ZOQSearch_SetPattern(&searcher_state.request, pattern);
        searcher_state.request.kind_mask = mask;
        uint8_t may_match = 0;
        return scope_evaluate(&top_scope, &may_match, nullptr);
    }
    scope_node *task_node() {
        for (llist_node *v = top_scope.children; v; v = v->next) {
            auto *vas = static_cast<scope_node *>(v->data);
            if (vas->scope_type == SCOPE_VAS && vas->children)
                return static_cast<scope_node *>(vas->children->data);
        }
        return nullptr;
    }
    std::unique_ptr<dstest::Loaded> loaded;
};

// A call search together with statuses (kinds 2 and 4): the set and the
// address space are undecided, yet the task may match, and its pages must
// meet the function's own signature bits (so that pages without the
// function are skipped), not every bit.
TEST_F(ScopeEvaluate, CallSearchWithStatusesKeepsTheFunctionMask) {
    dataset_vas *vas = loaded->set->vases[0];
    llist_node *ids = nullptr;
    uint64_t work_bits = ZOQSearch_FunctionMasks("work", vas, &ids);
    for (llist_node *l = ids; l; l = l->next)
        gen_free_hook(l->data);
    llist_free(ids);
    ASSERT_NE(work_bits, 0u);

    EXPECT_EQ(evaluate((1u << 2) | (1u << 4), "work"), 2u);
    scope_node *task = task_node();
    ASSERT_NE(task, nullptr);
    EXPECT_EQ(task->match_state, 2u);
    ASSERT_NE(task->query, nullptr);
    EXPECT_EQ(task->query->combined & work_bits, work_bits);
    EXPECT_NE(task->query->combined, ~0ull);
    // Its searchers share the task's query.
    for (llist_node *l = task->children; l; l = l->next)
        EXPECT_EQ(static_cast<scope_node *>(l->data)->query, task->query);
}

// A status name alone: the task's mask is that status's bit; a name that
// matches nothing leaves nothing that can match.
TEST_F(ScopeEvaluate, StatusSearch) {
    EXPECT_EQ(evaluate(1u << 2, "wait"), 2u);
    scope_node *task = task_node();
    ASSERT_NE(task, nullptr);
    ASSERT_NE(task->query, nullptr);
    EXPECT_NE(task->query->combined, 0u);
    EXPECT_NE(task->query->combined, ~0ull);
    searchers_reset(&top_scope);
    EXPECT_EQ(task->query, nullptr); // every query is freed by the reset
    EXPECT_NE(evaluate(1u << 2, "nothing"), 2u);
}

} // namespace
