#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "daemon/dataset.h"
#include "daemon/signal_ref.h"
#include "dataset_fixture.h"
#include "foundation/genalloc.h"
#include "storage/format/zoq_records.h"

namespace {

std::string take(char *text) {
    std::string s = text ? text : "(null)";
    gen_free_hook(text);
    return s;
}

bool same_id(signal_id x, signal_id y) { return x.a == y.a && x.kind == y.kind && x.b == y.b && x.depth == y.depth; }

TEST(SignalRef, TextOfNullAndOfAReference) {
    EXPECT_EQ(take(signal_ref_text(nullptr)), "(0,0,0,0,0,0)");
    signal_ref r{{1, 4, 18446744073709551615ull, 3}, 99, 7};
    EXPECT_EQ(take(signal_ref_text(&r)), "(1,4,18446744073709551615,3,99,7)");
}

TEST(SignalRef, EqualityNeedsTscIndexAndId) {
    signal_ref a{{1, 3, 2, 0}, 10, 1};
    signal_ref b = a;
    b.id.depth = 5; // ignored for events
    EXPECT_TRUE(signal_ref_equal(&a, &b));
    EXPECT_TRUE(signal_ref_equal(&a, &a));
    EXPECT_FALSE(signal_ref_equal(&a, nullptr));
    b.index = 2;
    EXPECT_FALSE(signal_ref_equal(&a, &b));
    signal_ref c{{1, 4, 2, 0}, 10, 1}, d{{1, 4, 2, 1}, 10, 1};
    EXPECT_FALSE(signal_ref_equal(&c, &d));
}

TEST(SignalRef, ParseNeedsADataset) {
    signal_ref r{};
    EXPECT_FALSE(signal_ref_parse(nullptr, &r, "(1,2,3,4,5,6)", nullptr));
}

TEST(SignalRef, ParsePlainNumbers) {
    DSTEST_NEED_ZOQGEN();
    dstest::Loaded l(dstest::empty_script());
    ASSERT_NE(l.set, nullptr);
    struct Case {
        const char *text;
        bool ok;
        signal_ref expected;
        size_t consumed;
    } cases[] = {
        {"(1,2,3,4,5,6) rest", true, {{1, 2, 3, 4}, 5, 6}, 13},
        {"  ( 1, 2, 3, 4, 5)", true, {{1, 2, 3, 4}, 5, 0}, 18},
        {"(1,2,3,4)", false, {}, 0},
        {"(1,2,3,4,5", false, {}, 0},
        {"1,2,3,4,5)", false, {}, 0},
        {"(1,x,3,4,5)", false, {}, 0},
    };
    for (const Case &c : cases) {
        signal_ref r{};
        const char *end = nullptr;
        EXPECT_EQ(signal_ref_parse(l.set, &r, c.text, &end), c.ok) << c.text;
        if (!c.ok)
            continue;
        EXPECT_TRUE(same_id(r.id, c.expected.id)) << c.text;
        EXPECT_EQ(r.tsc, c.expected.tsc) << c.text;
        EXPECT_EQ(r.index, c.expected.index) << c.text;
        EXPECT_EQ(static_cast<size_t>(end - c.text), c.consumed) << c.text;
    }
}

TEST(SignalRef, TextRoundTrip) {
    DSTEST_NEED_ZOQGEN();
    dstest::Loaded l(dstest::empty_script());
    ASSERT_NE(l.set, nullptr);
    signal_ref in{{12, 4, 34, 2}, 5678, 9};
    char *text = signal_ref_text(&in);
    signal_ref out{};
    EXPECT_TRUE(signal_ref_parse(l.set, &out, text, nullptr));
    gen_free_hook(text);
    EXPECT_TRUE(signal_ref_equal(&in, &out));
}

class SignalText : public ::testing::Test {
  protected:
    void SetUp() override {
        if (dstest::kZoqgen == nullptr)
            GTEST_SKIP() << "built without zoqgen";
        basic = new dstest::Loaded(dstest::basic_script());
        ASSERT_NE(basic->set, nullptr);
        vas = basic->set->vases[0];
        for (uint32_t i = 0; i < vas->tasks.count; i++)
            if (strcmp(vas->tasks.items[i]->name, "main") == 0)
                main_task = vas->tasks.items[i];
        ASSERT_NE(main_task, nullptr);
        ASSERT_EQ(vas->fees.count, 1u);
        fee = vas->fees.items[0];
    }
    void TearDown() override { delete basic; }
    dstest::Loaded *basic = nullptr;
    dataset_vas *vas = nullptr;
    dataset_entry *main_task = nullptr;
    dataset_entry *fee = nullptr;
};

TEST_F(SignalText, KindWordsResolveTheirGroups) {
    dataset *set = basic->set;
    struct Case {
        const char *text;
        uint32_t kind;
        uint32_t depth;
    } cases[] = {
        {"[status] proc:main", ZOQ_KindStatus, 0}, {"[event] proc:main", ZOQ_KindEvent, 0},
        {"[transfer]main@proc", ZOQ_KindTransfer, 0}, {"  [fee] proc:main", ZOQ_KindCallstack, 0},
        {"[fee:1] proc:main", ZOQ_KindCallstack, 1},
    };
    for (const Case &c : cases) {
        signal_id id = dataset_parse_signal_text(set, c.text);
        EXPECT_EQ(id.a, main_task->id.a) << c.text;
        EXPECT_EQ(id.b, main_task->id.b) << c.text;
        EXPECT_EQ(id.kind, c.kind) << c.text;
        EXPECT_EQ(id.depth, c.depth) << c.text;
    }
    signal_id var = dataset_parse_signal_text(set, "[var] proc:level");
    EXPECT_EQ(var.kind, ZOQ_KindVariable);
    EXPECT_EQ(dataset_find_entry(set, var), vas->vars.items[0]);
    signal_id str = dataset_parse_signal_text(set, "[string] label@proc");
    EXPECT_EQ(dataset_find_entry(set, str), vas->strings.items[0]);
    signal_id space = dataset_parse_signal_text(set, "[vas] proc");
    EXPECT_TRUE(same_id(space, signal_id{0, ZOQ_KindAddressSpace, vas->id, 0}));
    signal_id core = dataset_parse_signal_text(set, "[core] core1");
    EXPECT_EQ(dataset_find_entry(set, core), set->cores[1]);
    // Without a kind word: cores first, then the groups of an address space.
    EXPECT_EQ(dataset_find_entry(set, dataset_parse_signal_text(set, "core0")), set->cores[0]);
    EXPECT_EQ(dataset_find_entry(set, dataset_parse_signal_text(set, "proc:main")), main_task);
}

TEST_F(SignalText, UnresolvedTextsGiveTheZeroId) {
    const char *texts[] = {"[status] proc:nobody", "[vas] nowhere", "[core] Core0", "[fee:2] proc:main",
                           "[fee:-1] proc:main", "[fee:x] proc:main", "[status proc:main", "[status] other:main",
                           "main"};
    for (const char *t : texts)
        EXPECT_TRUE(same_id(dataset_parse_signal_text(basic->set, t), signal_id{})) << t;
}

TEST_F(SignalText, QuotedSignalInAReference) {
    signal_ref r{};
    const char *end = nullptr;
    const char *text = "(\"[event] proc:main\",3000,4)x";
    ASSERT_TRUE(signal_ref_parse(basic->set, &r, text, &end));
    EXPECT_EQ(r.id.kind, ZOQ_KindEvent);
    EXPECT_EQ(r.id.a, main_task->id.a);
    EXPECT_EQ(r.tsc, 3000u);
    EXPECT_EQ(r.index, 4u);
    EXPECT_STREQ(end, "x");
    // An unknown name still parses, with the zero id.
    ASSERT_TRUE(signal_ref_parse(basic->set, &r, "(\"[status] proc:nobody\",5)", nullptr));
    EXPECT_TRUE(same_id(r.id, signal_id{}));
    EXPECT_EQ(r.index, 0u);
}

TEST_F(SignalText, EntryTextAndSignalIds) {
    EXPECT_EQ(take(dataset_entry_text(main_task)), "[status] proc:main");
    EXPECT_EQ(take(dataset_entry_text(fee)), "[fee] proc:main");
    EXPECT_EQ(take(dataset_entry_text(basic->set->cores[0])), "[core] core0");
    signal_id status = dataset_signal_id(main_task->status);
    EXPECT_TRUE(same_id(status, main_task->id));
    signal_id level1 = dataset_signal_id(fee->records[1]);
    EXPECT_EQ(level1.kind, ZOQ_KindCallstack);
    EXPECT_EQ(level1.a, fee->id.a);
    EXPECT_EQ(level1.b, fee->id.b);
    EXPECT_EQ(level1.depth, 1u);
    EXPECT_EQ(dataset_lookup_record(basic->set, level1), fee->records[1]);
    EXPECT_TRUE(same_id(dataset_signal_id(nullptr), signal_id{}));
}

} // namespace
