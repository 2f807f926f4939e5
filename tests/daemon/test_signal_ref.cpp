/*
 * Checks how references to recorded values are written as text, parsed back, compared and looked
 * up, and how positions combine a time with an optional reference. A reference holds a four-part
 * id, a TSC and an index; the tests build it by hand, from a value or from text, and then hand it
 * to the lookup functions. Tests that need real entries use one of two fixtures, each loading a
 * scripted dataset in SetUp and deleting it in TearDown, so the entry pointers they keep are valid
 * only during a test. Small helpers build values and positions and free the returned strings.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "daemon/daemon_state.h"
#include "daemon/dataset.h"
#include "daemon/signal_ref.h"
#include "dataset_fixture.h"
#include "foundation/genalloc.h"
#include "storage/format/zoq_records.h"
#include "storage/read/zoq_read.h"
#include "storage/read/zoq_value.h"

namespace {

// Takes ownership of the text: the characters are copied before gen_free_hook releases them, so
// the pointer must not be used afterwards. A null becomes "(null)", because building a std::string
// from a null pointer is undefined; the comparison then fails with a readable message.
std::string take(char *text) {
    std::string s = text ? text : "(null)";
    gen_free_hook(text);
    return s;
}

// Compares depth for every kind, unlike signal_ref_equal, which skips it for events. Tests that
// care about the exact level must use this one.
bool same_id(signal_id x, signal_id y) { return x.a == y.a && x.kind == y.kind && x.b == y.b && x.depth == y.depth; }

// The six numbers are a, kind, b and depth of the id, then tsc and index. The b used here is
// 2^64-1, so a signed or narrower print would show up; a null reference prints as six zeros.
TEST(SignalRef, TextOfNullAndOfAReference) {
    EXPECT_EQ(take(signal_ref_text(nullptr)), "(0,0,0,0,0,0)");
    signal_ref r{{1, 4, 18446744073709551615ull, 3}, 99, 7};
    EXPECT_EQ(take(signal_ref_text(&r)), "(1,4,18446744073709551615,3,99,7)");
}

// Kind 3 ignores depth, so 0 and 5 compare equal, while kind 4 counts it, so c and d differ
// although only their depths (0 and 1) are different. A null on one side is unequal, not an error.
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

// The text is a complete six-number reference, so the failure can only come from the missing
// dataset.
TEST(SignalRef, ParseNeedsADataset) {
    signal_ref r{};
    EXPECT_FALSE(signal_ref_parse(nullptr, &r, "(1,2,3,4,5,6)", nullptr));
}

TEST(SignalRef, ParsePlainNumbers) {
    // An empty dataset is enough, because an id given as numbers is not checked against existing
    // entries; only the pointer must be non-null.
    dstest::Loaded l(dstest::empty_script());
    ASSERT_NE(l.set, nullptr);
    // Five numbers are the minimum and a missing sixth, the index, becomes 0. consumed counts from
    // the start of the text, leading blanks included: "(1,2,3,4,5,6)" is 13 characters and leaves
    // " rest", while the spaced form uses all 18.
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
        // After a failed parse neither the reference nor the end pointer is checked, so callers
        // can't rely on what they hold.
        if (!c.ok)
            continue;
        EXPECT_TRUE(same_id(r.id, c.expected.id)) << c.text;
        EXPECT_EQ(r.tsc, c.expected.tsc) << c.text;
        EXPECT_EQ(r.index, c.expected.index) << c.text;
        EXPECT_EQ(static_cast<size_t>(end - c.text), c.consumed) << c.text;
    }
}

TEST(SignalRef, TextRoundTrip) {
    dstest::Loaded l(dstest::empty_script());
    ASSERT_NE(l.set, nullptr);
    // Kind 4 makes the final comparison cover depth as well; with an event a lost depth would go
    // unnoticed.
    signal_ref in{{12, 4, 34, 2}, 5678, 9};
    char *text = signal_ref_text(&in);
    signal_ref out{};
    EXPECT_TRUE(signal_ref_parse(l.set, &out, text, nullptr));
    gen_free_hook(text);
    EXPECT_TRUE(signal_ref_equal(&in, &out));
}

// Loads the basic script and picks out the task "main" and the only fee group. A failed assertion
// in SetUp makes gtest skip the test body, so the tests may use these pointers without checking
// them.
class SignalText : public ::testing::Test {
  protected:
    void SetUp() override {
        basic = new dstest::Loaded(dstest::basic_script());
        ASSERT_NE(basic->set, nullptr);
        vas = basic->set->vases[0];
        // Searching by name keeps the tests independent of the order of tasks in the address
        // space. Without a match main_task stays null and the next assertion stops the test.
        for (uint32_t i = 0; i < vas->tasks.count; i++)
            if (strcmp(vas->tasks.items[i]->name, "main") == 0)
                main_task = vas->tasks.items[i];
        ASSERT_NE(main_task, nullptr);
        // Guards the items[0] access below and makes sure that "the fee group" is unambiguous.
        ASSERT_EQ(vas->fees.count, 1u);
        fee = vas->fees.items[0];
    }
    void TearDown() override { delete basic; }
    dstest::Loaded *basic = nullptr;
    dataset_vas *vas = nullptr;
    dataset_entry *main_task = nullptr;
    dataset_entry *fee = nullptr;
};

// Both spellings, proc:main and main@proc, must lead to the same task ids. The kind word sets only
// the kind, and a number after "fee:" picks the level, with 0 as the default.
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
    // For variables and strings the ids are not compared directly; looking the entry up again
    // proves that the id leads to the right group.
    signal_id var = dataset_parse_signal_text(set, "[var] proc:level");
    EXPECT_EQ(var.kind, ZOQ_KindVariable);
    EXPECT_EQ(dataset_find_entry(set, var), vas->vars.items[0]);
    signal_id str = dataset_parse_signal_text(set, "[string] label@proc");
    EXPECT_EQ(dataset_find_entry(set, str), vas->strings.items[0]);
    // An address space has no task part, so a is 0 and b holds the id of the address space.
    signal_id space = dataset_parse_signal_text(set, "[vas] proc");
    EXPECT_TRUE(same_id(space, signal_id{0, ZOQ_KindAddressSpace, vas->id, 0}));
    signal_id core = dataset_parse_signal_text(set, "[core] core1");
    EXPECT_EQ(dataset_find_entry(set, core), set->cores[1]);
    // Without a kind word: cores first, then the groups of an address space.
    EXPECT_EQ(dataset_find_entry(set, dataset_parse_signal_text(set, "core0")), set->cores[0]);
    EXPECT_EQ(dataset_find_entry(set, dataset_parse_signal_text(set, "proc:main")), main_task);
}

// The zero id is the parser's way to report failure. The texts cover unknown names, a wrong letter
// case (Core0), levels that are too high, negative or not a number, a missing bracket, and a bare
// task name without its address space.
TEST_F(SignalText, UnresolvedTextsGiveTheZeroId) {
    const char *texts[] = {"[status] proc:nobody", "[vas] nowhere", "[core] Core0", "[fee:2] proc:main",
                           "[fee:-1] proc:main", "[fee:x] proc:main", "[status proc:main", "[status] other:main",
                           "main"};
    for (const char *t : texts)
        EXPECT_TRUE(same_id(dataset_parse_signal_text(basic->set, t), signal_id{})) << t;
}

// The quoted text takes the place of the four id numbers, so the next two numbers are tsc and
// index. Parsing stops right after the closing parenthesis, which leaves "x".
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
    // r still held index 4 from the first parse, so 0 shows that an omitted index is written and
    // not just left alone.
    EXPECT_EQ(r.index, 0u);
}

// Entry texts have the form that dataset_parse_signal_text reads: a kind word, then the address
// space and name, or the name alone for a core.
TEST_F(SignalText, EntryTextAndSignalIds) {
    EXPECT_EQ(take(dataset_entry_text(main_task)), "[status] proc:main");
    EXPECT_EQ(take(dataset_entry_text(fee)), "[fee] proc:main");
    EXPECT_EQ(take(dataset_entry_text(basic->set->cores[0])), "[core] core0");
    signal_id status = dataset_signal_id(main_task->status);
    EXPECT_TRUE(same_id(status, main_task->id));
    // A call stack record gets the ids of its group plus its own level as depth;
    // dataset_lookup_record undoes this and must return the very same record.
    signal_id level1 = dataset_signal_id(fee->records[1]);
    EXPECT_EQ(level1.kind, ZOQ_KindCallstack);
    EXPECT_EQ(level1.a, fee->id.a);
    EXPECT_EQ(level1.b, fee->id.b);
    EXPECT_EQ(level1.depth, 1u);
    EXPECT_EQ(dataset_lookup_record(basic->set, level1), fee->records[1]);
    EXPECT_TRUE(same_id(dataset_signal_id(nullptr), signal_id{}));
}

// ---- References to values ----

ZOQ_Value value_at(uint64_t start, uint64_t end, uint64_t index, bool to) {
    // Fields not set here stay zero, so just the two TSCs, the index and the direction flag can
    // influence the results.
    ZOQ_Value v{};
    v.startTsc = start;
    v.endTsc = end;
    v.index = index;
    v.spansToNewer = to;
    return v;
}

TEST(SignalRefValue, RecordTscIsTheStartOrTheEnd) {
    // TO values take their start record's TSC, FROM and BOTH values their end's.
    ZOQ_Value to = value_at(100, 200, 3, true), from = value_at(100, 200, 3, false);
    // The id is arbitrary: signal_ref_of_value copies it into the reference without any dataset to
    // check it against.
    signal_id id{7, 0, 8, 0};
    struct Case {
        const ZOQ_Value *value;
        uint64_t tsc;
    } cases[] = {{&to, 100}, {&from, 200}};
    for (const Case &c : cases) {
        signal_ref r{};
        signal_ref_of_value(&r, c.value, id);
        EXPECT_TRUE(same_id(r.id, id));
        EXPECT_EQ(r.tsc, c.tsc);
        EXPECT_EQ(r.index, 3u);
        EXPECT_EQ(signal_ref_value_tsc(c.value), c.tsc);
        EXPECT_TRUE(signal_ref_matches_value(&r, c.value));
        signal_ref other = r;
        other.index = 4;
        EXPECT_FALSE(signal_ref_matches_value(&other, c.value));
        // Starting again from r undoes the changed index, so the TSC is the single difference, 101
        // against 100 in the first case.
        other = r;
        other.tsc++;
        EXPECT_FALSE(signal_ref_matches_value(&other, c.value));
        // The id plays no part.
        other = r;
        other.id = signal_id{};
        EXPECT_TRUE(signal_ref_matches_value(&other, c.value));
        EXPECT_FALSE(signal_ref_matches_value(nullptr, c.value));
        EXPECT_FALSE(signal_ref_matches_value(&r, nullptr));
    }
}

// EXPECT_EXIT runs the call in a child process, so the fatal assertion ends that process and not
// the test run. The pattern pins exit code 255, the asserted expression and the source name but
// leaves directory and line number open; renaming the checked variable "entry" breaks this test.
TEST(SignalRefValueDeath, NullValueIsFatal) {
    signal_ref r{};
    EXPECT_EXIT(signal_ref_of_value(&r, nullptr, signal_id{}), ::testing::ExitedWithCode(255),
                "^Fatal assertion failure: 'entry != \\(\\(void \\*\\)0\\)' at [^\n]*signal_ref\\.cpp:[0-9]+\n");
}

// Loads the layered script, which has the task "deep", one variable and one fee group with three
// levels. Expected numbers in the tests, such as 4100 or 8000, come from that script and must
// change along with it.
class RecordAt : public ::testing::Test {
  protected:
    void SetUp() override {
        l = new dstest::Loaded(dstest::layered_script());
        ASSERT_NE(l->set, nullptr);
        vas = l->set->vases[0];
        for (uint32_t i = 0; i < vas->tasks.count; i++)
            if (strcmp(vas->tasks.items[i]->name, "deep") == 0)
                deep = vas->tasks.items[i];
        ASSERT_NE(deep, nullptr);
        ASSERT_EQ(vas->vars.count, 1u);
        count = vas->vars.items[0];
        ASSERT_EQ(vas->fees.count, 1u);
        fee = vas->fees.items[0];
        // Three records cover the levels -2, -1 and 0, so records[2] is level 0; the tests rely on
        // this mapping.
        ASSERT_EQ(fee->record_count, 3u);
    }
    void TearDown() override { delete l; }
    // An id stores the level as unsigned, so negative levels wrap modulo 2^32: -2 becomes
    // 4294967294. Comparing with a plain negative number elsewhere needs the same cast.
    signal_id fee_level(int32_t level) const {
        signal_id id = fee->id;
        id.depth = static_cast<uint32_t>(level);
        return id;
    }
    dstest::Loaded *l = nullptr;
    dataset_vas *vas = nullptr;
    dataset_entry *deep = nullptr, *count = nullptr, *fee = nullptr;
};

TEST_F(RecordAt, FindsTheValueByRecordTscAndIndex) {
    dataset *set = l->set;
    signal_id status{deep->id.a, ZOQ_KindStatus, deep->id.b, 0};
    signal_id event{deep->id.a, ZOQ_KindEvent, deep->id.b, 0};
    signal_id core = set->cores[0]->id;
    // A hit needs the exact record TSC together with the right index, counted from the newest
    // record. So 4100 with index 1 finds the value 3 lasting from 4100 to 4150, but 4100 with
    // index 0 finds nothing, and neither does 4120, which lies inside that value.
    struct Case {
        const char *what;
        signal_ref ref;
        ZOQ_Signal *signal; // NULL: nothing is found
        uint64_t start, end, value;
    } cases[] = {
        // The variable's records, newest first: 4150 (index 0), 4100 (index 1).
        {"var newest", {count->id, 4150, 0}, count->records[0], 4150, 9000, 9},
        {"var older", {count->id, 4100, 1}, count->records[0], 4100, 4150, 3},
        {"var wrong index", {count->id, 4100, 0}, nullptr, 0, 0, 0},
        {"var between records", {count->id, 4120, 0}, nullptr, 0, 0, 0},
        {"var at the end", {count->id, 9000, 0}, nullptr, 0, 0, 0},
        {"var before the start", {count->id, 1000, 0}, nullptr, 0, 0, 0},
        {"status", {status, 2000, 1}, deep->status, 2000, 9000, 1},
        {"status newest", {status, 9000, 0}, deep->status, 9000, 9000, 2},
        // A call closes at its record: level 0 of the thread, entered at 7000.
        {"call", {fee_level(0), 8000, 0}, fee->records[2], 7000, 8000, 0},
        {"call start", {fee_level(0), 7000, 1}, nullptr, 0, 0, 0},
        {"call level beyond", {fee_level(1), 8000, 0}, nullptr, 0, 0, 0},
        // A hit whose value word is 0 is kept when nothing better follows.
        {"core", {core, 3000, 0}, set->cores[0]->records[0], 3000, 9000, 0},
        {"event without records", {event, 2000, 0}, nullptr, 0, 0, 0},
        {"unknown id", {{12345, 0, 1, 0}, 4100, 1}, nullptr, 0, 0, 0},
    };
    for (const Case &c : cases) {
        // The variable's own address serves as a non-null marker that equals no signal, so a miss
        // passes only if the function really stores null.
        ZOQ_Signal *out = reinterpret_cast<ZOQ_Signal *>(&out); // must be overwritten
        ZOQ_Value *v = dataset_find_record_at(set, &c.ref, &out);
        EXPECT_EQ(out, c.signal) << c.what;
        if (c.signal == nullptr) {
            EXPECT_EQ(v, nullptr) << c.what;
            continue;
        }
        // Must be an ASSERT, since the lines below dereference v.
        ASSERT_NE(v, nullptr) << c.what;
        EXPECT_EQ(v->startTsc, c.start) << c.what;
        EXPECT_EQ(v->endTsc, c.end) << c.what;
        EXPECT_TRUE(signal_ref_matches_value(&c.ref, v)) << c.what;
        // A 0 in the table means "not checked", except for variables, where the value word is
        // compared in each case. The call and core cases therefore test only the signal and the
        // time range.
        if (c.value != 0 || c.signal->type == ZOQ_KindVariable) {
            EXPECT_EQ(v->value, c.value) << c.what;
        }
        // The expected times are converted from the TSCs with the same file, which checks that a
        // value's times agree with its TSCs.
        Time start{}, end{};
        ZOQ_TscToTime(&start, l->file, c.start);
        ZOQ_TscToTime(&end, l->file, c.end);
        EXPECT_EQ(Time_Compare(v->startTime, start), 0) << c.what;
        EXPECT_EQ(Time_Compare(v->endTime, end), 0) << c.what;
        // Without an out pointer the answer is the same.
        EXPECT_EQ(dataset_find_record_at(set, &c.ref, nullptr), v) << c.what;
    }
}

TEST_F(RecordAt, NoDatasetIsAReportedNull) {
    signal_ref ref{count->id, 4100, 1};
    // A real signal is stored first, so a null afterwards shows that the function cleared it.
    ZOQ_Signal *out = count->records[0];
    ::testing::internal::CaptureStderr();
    // The missing dataset is reported on stderr but execution continues, and the caller gets null
    // for both the value and the signal.
    EXPECT_EQ(dataset_find_record_at(nullptr, &ref, &out), nullptr);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(out, nullptr);
    EXPECT_NE(err.find("Non-fatal assertion failure: 'dataset != ((void *)0)'"), std::string::npos) << err;
    EXPECT_EQ(dataset_find_record_at(l->set, nullptr, nullptr), nullptr);
}

TEST_F(RecordAt, FindEntryAtUsesTheLoadedDataset) {
    // The variable is grouped by its thread: the signal's own id still names
    // its group, filed under the thread's address space.
    ASSERT_NE(count->records[0]->vasId, vas->id);
    signal_id own = dataset_signal_id(count->records[0]);
    EXPECT_TRUE(same_id(own, count->id));
    EXPECT_EQ(dataset_find_entry(l->set, own), count);
    dataset *saved = daemon_state.loaded;
    // find_entry_at has no dataset parameter and works on daemon_state.loaded, so the fixture's
    // dataset is put there for the calls.
    daemon_state.loaded = l->set;
    ZOQ_Value *v = find_entry_at(count->records[0], 4100, 1);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->value, 3u);
    EXPECT_EQ(find_entry_at(count->records[0], 4100, 0), nullptr);
    // The call is named by its end, 8000, but the value found starts at 7000, where the call was
    // entered.
    v = find_entry_at(fee->records[2], 8000, 0);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->startTsc, 7000u);
    daemon_state.loaded = saved;
}

TEST_F(RecordAt, CallStackTextsNameLevelsByLevelNumber) {
    dataset *set = l->set;
    // The thread's level numbers run from -2 to 0: the records index after the
    // colon picks a level, the id carries its level number.
    struct Case {
        const char *text;
        bool found;
        int32_t level;
    } cases[] = {
        {"[fee] proc:deep", true, -2},   {"[fee:0] proc:deep", true, -2}, {"[fee:1] proc:deep", true, -1},
        {"[fee:2] deep@proc", true, 0},  {"[fee:3] proc:deep", false, 0}, {"[fee:-1] proc:deep", false, 0},
    };
    for (const Case &c : cases) {
        signal_id id = dataset_parse_signal_text(set, c.text);
        if (!c.found) {
            EXPECT_TRUE(same_id(id, signal_id{})) << c.text;
            continue;
        }
        EXPECT_TRUE(same_id(id, fee_level(c.level))) << c.text;
        // The id carries the wrapped unsigned level while the record's depth is signed, so this
        // checks that the lookup converts it back.
        EXPECT_EQ(dataset_lookup_record(set, id)->depth, c.level) << c.text;
        // Through the plain text form and back.
        signal_ref in{id, 8000, 0};
        std::string text = take(signal_ref_text(&in));
        signal_ref out{};
        ASSERT_TRUE(signal_ref_parse(set, &out, text.c_str(), nullptr)) << text;
        EXPECT_TRUE(signal_ref_equal(&in, &out)) << text;
    }
    // Negative levels print unsigned: -2 appears as 4294967294. The 4 in the expected text is the
    // kind of a call stack.
    signal_ref lowest{fee_level(-2), 5, 6};
    EXPECT_EQ(take(signal_ref_text(&lowest)),
              "(" + std::to_string(fee->id.a) + ",4," + std::to_string(fee->id.b) + ",4294967294,5,6)");
    // A quoted text with one number names the value with index 0.
    signal_ref ref{};
    ASSERT_TRUE(signal_ref_parse(set, &ref, "(\"[fee:2] proc:deep\",8000)", nullptr));
    ZOQ_Value *v = dataset_find_record_at(set, &ref, nullptr);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->startTsc, 7000u);
}

// ---- Positions ----

dataset_position position(Time t, const signal_ref *ref, uint8_t flag) {
    // The time must be set first, because dataset_position_at_time clears all the other fields and
    // would wipe the reference. Without a reference the flag argument is dropped.
    dataset_position p{};
    dataset_position_at_time(&p, t);
    if (ref != nullptr) {
        p.has_ref = 1;
        p.ref = *ref;
        p.flag = flag;
    }
    return p;
}

TEST(DatasetPosition, AtTimeClearsTheRest) {
    dataset_position p;
    // Filling the struct with a non-zero pattern exposes any checked field that the function fails
    // to write.
    memset(&p, 0xAB, sizeof p);
    dataset_position_at_time(&p, Time{5, 7});
    EXPECT_EQ(p.time.seconds, 5);
    EXPECT_EQ(p.time.fraction, 7u);
    EXPECT_EQ(p.has_ref, 0);
    EXPECT_EQ(p.flag, 0);
    EXPECT_TRUE(same_id(p.ref.id, signal_id{}));
    EXPECT_EQ(p.ref.tsc, 0u);
    EXPECT_EQ(p.locator.name, nullptr);
    EXPECT_EQ(p.locator.record_id, 0u);
}

TEST(DatasetPosition, Equality) {
    signal_ref ref{{1, 0, 2, 0}, 100, 3};
    signal_ref other_index{{1, 0, 2, 0}, 100, 4};
    signal_ref event{{1, 3, 2, 0}, 100, 3}, event_depth{{1, 3, 2, 9}, 100, 3};
    dataset_position bare = position(Time{5, 7}, nullptr, 0);
    dataset_position bare_stale = bare;
    bare_stale.ref = other_index; // ignored without has_ref
    bare_stale.flag = 1;
    // Without has_ref just the time counts. With it, the reference and the flag must match too,
    // and the references are compared as signal_ref_equal does, so an event's depth is ignored.
    struct Case {
        const char *what;
        dataset_position x, y;
        bool equal;
    } cases[] = {
        {"same bare", bare, bare, true},
        {"bare ignores ref and flag", bare, bare_stale, true},
        {"time", bare, position(Time{5, 8}, nullptr, 0), false},
        {"has_ref", bare, position(Time{5, 7}, &ref, 0), false},
        {"same ref", position(Time{5, 7}, &ref, 1), position(Time{5, 7}, &ref, 1), true},
        {"flag", position(Time{5, 7}, &ref, 1), position(Time{5, 7}, &ref, 0), false},
        {"ref index", position(Time{5, 7}, &ref, 1), position(Time{5, 7}, &other_index, 1), false},
        {"event depth ignored", position(Time{5, 7}, &event, 0), position(Time{5, 7}, &event_depth, 0), true},
    };
    // Both argument orders are tried, since a check that looks at has_ref on one side alone would
    // pass in one direction.
    for (const Case &c : cases) {
        EXPECT_EQ(dataset_position_equal(&c.x, &c.y), c.equal) << c.what;
        EXPECT_EQ(dataset_position_equal(&c.y, &c.x), c.equal) << c.what;
    }
}

TEST(DatasetPosition, PlainText) {
    signal_ref ref{{1, 4, 2, 4294967294u}, 100, 3};
    // The layout is seconds, fraction and has_ref, followed by the reference and the flag only if
    // there is a reference. Seconds are signed, and the wrapped level -2 stays unsigned.
    struct Case {
        dataset_position p;
        const char *text;
    } cases[] = {
        {position(Time{5, 7}, nullptr, 0), "5 7 0"},
        {position(Time{-2, 0}, nullptr, 1), "-2 0 0"},
        {position(Time{5, 7}, &ref, 1), "5 7 1 (1,4,2,4294967294,100,3) 1"},
        {position(Time{5, 7}, &ref, 0), "5 7 1 (1,4,2,4294967294,100,3) 0"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(take(dataset_position_text_plain(&c.p)), c.text);
        // Without a reference a dataset adds nothing.
        if (!c.p.has_ref) {
            EXPECT_EQ(take(dataset_position_text(&c.p, nullptr)), c.text);
        }
    }
}

TEST_F(RecordAt, PositionTextNamesTheEntry) {
    dataset *set = l->set;
    dataset_entry *core = set->cores[1];
    signal_ref var_ref{count->id, 4100, 1}, core_ref{core->id, 3000, 0}, lost{{999, 0, 1, 0}, 1, 0};
    std::string var_text = take(signal_ref_text(&var_ref)), core_text = take(signal_ref_text(&core_ref)),
                lost_text = take(signal_ref_text(&lost));
    // With a dataset the plain text is extended by the group's id, the id of its address space and
    // its quoted name. A part that can't be found prints as 18446744073709551615, which is 2^64-1,
    // or as an empty name, so the number of fields stays the same.
    struct Case {
        dataset_position p;
        std::string text;
    } cases[] = {
        {position(Time{5, 7}, nullptr, 0), "5 7 0"},
        {position(Time{5, 7}, &var_ref, 1), "5 7 1 " + var_text + " 1 49 16 \"count\""},
        // A core has no address space: its id prints as all ones.
        {position(Time{5, 7}, &core_ref, 0), "5 7 1 " + core_text + " 0 4 18446744073709551615 \"cpu4\""},
        // Nothing has the ids: neither ids nor a name.
        {position(Time{5, 7}, &lost, 0),
         "5 7 1 " + lost_text + " 0 18446744073709551615 18446744073709551615 \"\""},
    };
    for (const Case &c : cases)
        EXPECT_EQ(take(dataset_position_text(&c.p, set)), c.text);
}

TEST_F(RecordAt, RelocateFindsTheGroupByItsLocator) {
    dataset *set = l->set;
    char name[] = "count", nobody[] = "nobody";
    // The ids 777 and 888 match no group, so only the locator can lead back to "count".
    signal_ref stale{{777, ZOQ_KindVariable, 888, 0}, 4100, 1};
    dataset_position p = position(Time{0, 0}, &stale, 0);
    p.locator = dataset_locator{0, vas->record_id, name};
    // Copied before the call, because relocating rewrites p in place and q still needs the stale
    // ids for the failing case.
    dataset_position q = p;
    // Success replaces a and b alone; kind, TSC and index keep pointing at the same value within
    // the group found.
    EXPECT_TRUE(dataset_position_relocate(&p, set));
    EXPECT_EQ(p.ref.id.a, count->id.a);
    EXPECT_EQ(p.ref.id.b, count->id.b);
    EXPECT_EQ(p.ref.id.kind, ZOQ_KindVariable);
    EXPECT_EQ(p.ref.tsc, 4100u);
    EXPECT_EQ(p.ref.index, 1u);

    q.locator.name = nobody;
    // On failure the old ids stay, so a caller can still tell what the position referred to.
    EXPECT_FALSE(dataset_position_relocate(&q, set));
    EXPECT_EQ(q.ref.id.a, 777u);
    // A task by its record id.
    signal_ref task{{777, ZOQ_KindStatus, 888, 0}, 2000, 1};
    dataset_position t = position(Time{0, 0}, &task, 0);
    // With no name to go by, the task is found through its own record id; the variable above had
    // record id 0 and was found by name.
    t.locator = dataset_locator{deep->record_id, vas->record_id, nullptr};
    EXPECT_TRUE(dataset_position_relocate(&t, set));
    EXPECT_EQ(t.ref.id.a, deep->id.a);
    EXPECT_EQ(t.ref.id.b, deep->id.b);

    // The locator is one that worked above, so the refusal comes from the missing reference alone.
    dataset_position bare = position(Time{0, 0}, nullptr, 0);
    bare.locator = p.locator;
    EXPECT_FALSE(dataset_position_relocate(&bare, set));
}

TEST_F(RecordAt, Validity) {
    dataset *set = l->set;
    // The largest possible Time is a special value for the end. It is valid only with accept_end,
    // and that flag does not admit other late times: one second past the end is still refused.
    const Time largest{0x7FFFFFFFFFFFFFFFll, ~0ull};
    Time before = set->start, after = set->end;
    before.fraction--; // the file's times have a fraction above 0
    // If the fraction were 0, the unsigned decrement would wrap to its maximum and "before" would
    // lie after the start.
    ASSERT_NE(set->start.fraction, 0u);
    after.seconds++;
    struct Bare {
        Time t;
        uint8_t accept_end;
        bool valid;
    } bare[] = {
        {set->start, 0, true}, {set->end, 0, true}, {before, 0, false}, {after, 1, false},
        {largest, 1, true},    {largest, 0, false},
    };
    for (const Bare &c : bare) {
        dataset_position p = position(c.t, nullptr, 0);
        EXPECT_EQ(dataset_position_valid(&p, set, 1, c.accept_end), c.valid) << c.t.seconds << " " << c.t.fraction;
    }
    dataset_position none = position(set->start, nullptr, 0);
    EXPECT_FALSE(dataset_position_valid(&none, nullptr, 1, 1));
    EXPECT_FALSE(dataset_position_valid(nullptr, set, 1, 1));

    char name[] = "count", nobody[] = "nobody";
    signal_ref good{count->id, 4100, 1}, missing{count->id, 4120, 0}, stale{{777, 0, 888, 0}, 4100, 1};
    // Stale ids become valid only if relocation is allowed and the locator finds a group.
    // Relocation does not help when the group exists but has no value at the TSC, as with 4120,
    // which falls between the records at 4100 and 4150.
    struct WithRef {
        const char *what;
        signal_ref ref;
        char *locator_name;
        uint8_t relocate;
        bool valid;
    } refs[] = {
        {"existing value", good, name, 0, true},
        {"no such value", missing, name, 1, false},
        {"stale ids", stale, name, 0, false},
        {"stale ids relocated", stale, name, 1, true},
        {"stale ids, lost group", stale, nobody, 1, false},
    };
    for (const WithRef &c : refs) {
        // The time is zero in each case, so the differing results come from the reference, the
        // locator and the relocate argument. A new position per case keeps one relocation from
        // affecting the next.
        dataset_position p = position(Time{0, 0}, &c.ref, 0);
        p.locator = dataset_locator{0, vas->record_id, c.locator_name};
        EXPECT_EQ(dataset_position_valid(&p, set, c.relocate, 0), c.valid) << c.what;
    }
}

} // namespace
