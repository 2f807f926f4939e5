// Signal values: decoding of every kind, the TO/FROM/BOTH rules of the range
// walk, summary records and references, the value between two records, and
// the signature and text of generic fields.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "foundation/genalloc.h"
#include "foundation/geninit.h"
#include "storage/common/cvtswitch.h"
#include "storage/read/zoq_meta.h"
#include "storage/read/zoq_pageview.h"
#include "storage/read/zoq_query.h"
#include "storage/read/zoq_value.h"
#include "zoqr_fixture.h"

namespace {

using namespace zoqr;

// Every test gets its own temporary directory and runs SetUp first, so the program name and the
// switches are set up before any trace is loaded.
class Value : public testing::Test {
  protected:
    zoqtest::TempDir tmp;
    void SetUp() override {
        // UnknownSummaryKindIsFatal matches this name at the start of the fatal message, so the
        // two must change together.
        gen_setprogname("prog");
        cvtswitch_init();
    }
};

// The values a leaf walk forms for one signal (a one-level tree: the leaf is the root).
std::vector<ZOQ_Value> leaf_values(ZOQ_Signal *s) {
    // The buffer's 64 is passed again as the limit of the read, so both numbers must change
    // together. The resize then trims the vector to the count returned, which lets the tests check
    // v.size().
    std::vector<ZOQ_Value> v(64);
    uint32_t n = ZOQ_ReadPageEntries(s, s->item->record.resolutions[0].root, 0, v.data(), 64, 0);
    v.resize(n);
    return v;
}

using zoqr::entries;

// The interval a value is expected to cover. A known flag of 0 marks a bound that comes from the
// edge of the signal and not from a record: {5, 10, 0, 1} starts at the item's start and is closed
// by the record at 10.
struct Span {
    uint64_t start, end;
    uint8_t startKnown, endKnown;
};

// Returns void because gtest's ASSERT macros need it. A size mismatch leaves only this helper,
// before v is indexed past its end; the calling test goes on.
void expect_spans(const std::vector<ZOQ_Value> &v, const std::vector<Span> &spans, const char *what) {
    ASSERT_EQ(v.size(), spans.size()) << what;
    // Both lists are newest first, so position i in the message counts back from the newest value.
    for (size_t i = 0; i < spans.size(); i++) {
        EXPECT_EQ(v[i].startTsc, spans[i].start) << what << " value " << i;
        EXPECT_EQ(v[i].endTsc, spans[i].end) << what << " value " << i;
        EXPECT_EQ(v[i].startKnown, spans[i].startKnown) << what << " value " << i;
        EXPECT_EQ(v[i].endKnown, spans[i].endKnown) << what << " value " << i;
    }
}

// ---- Transition types ----

TEST_F(Value, ToAndFromSpans) {
    Trace t;
    // The file starts at 2 and the items at 5, so the 5 in the oldest FROM span below cannot have
    // come from the file's start.
    t.md.validFromTsc = 2;
    t.md.firstTsc = 2;
    // Raw records are listed newest first, here as everywhere in these tests. The same three serve
    // both items, so the spans can differ only through the transition flag.
    std::vector<Bytes> recs = {rec_var(30, 3), rec_var(20, 2), rec_var(10, 1)};
    t.add(ZOQ_KindVariable, "to", 5, 40).raw = recs;
    t.add(ZOQ_KindVariable, "from", 5, 40, ZOQ_ItemTransFrom).raw = recs;
    t.publish();
    Loaded l(t.save(tmp));
    ZOQ_Signal *to = l.item(0, 0), *from = l.item(0, 1);
    // TO has no flag of its own: it is the type of an item whose flags are 0.
    EXPECT_TRUE(to->item->record.flags == 0 && !ZOQ_SignalIsTransFrom(to));
    EXPECT_TRUE(ZOQ_SignalIsTransFrom(from));
    // The range walk of page reads.
    expect_spans(leaf_values(to), {{30, 40, 1, 0}, {20, 30, 1, 1}, {10, 20, 1, 1}}, "to, leaf");
    // Three records give three values in either direction. TO runs from each record to the newer
    // one, the newest up to the item's end at 40; FROM runs back from each record to the older
    // one, the oldest down to the item's start at 5.
    expect_spans(leaf_values(from), {{20, 30, 1, 1}, {10, 20, 1, 1}, {5, 10, 0, 1}}, "from, leaf");
    // The signal iterator of entry queries.
    expect_spans(entries(to, 0, 1000), {{30, 40, 1, 0}, {20, 30, 1, 1}, {10, 20, 1, 1}}, "to, entries");
    expect_spans(entries(from, 0, 1000), {{20, 30, 1, 1}, {10, 20, 1, 1}, {5, 10, 0, 1}}, "from, entries");
    std::vector<ZOQ_Value> v = entries(to, 0, 1000);
    EXPECT_EQ(v[0].value, 3u);
    EXPECT_EQ(v[2].value, 1u);
    // The TO value at 30 reaches towards the newer side up to 40, and this is marked. The newest
    // FROM value ends at its own record, so it carries 0 below.
    EXPECT_EQ(v[0].spansToNewer, 1);
    v = entries(from, 0, 1000);
    EXPECT_EQ(v[0].value, 3u); // a FROM value is the closing record's
    EXPECT_EQ(v[0].spansToNewer, 0);
}

// Callstack entries of one level: ENTER opens, LEAVE closes.
struct CallstackFile {
    // The trace stays a member so that a test can save it after construction, with all its strings
    // and items in place.
    Trace t;
    // make returns the records, its texts taken from the file's own pool.
    explicit CallstackFile(const std::function<std::vector<Bytes>(Trace &)> &make) {
        // The tests rely on the order of these two: a record with argument 0 reads as "main" and
        // one with argument 1 as "work".
        ZOQ_FunctionRecord f0{t.str("main"), 0x100, 0x1ff}, f1{t.str("work"), 0x200, 0x2ff};
        t.add(ZOQ_KindExecutable, "app").functions = {f0, f1};
        // The callstack item names address space 0, and the function names are found by way of it.
        // Without the executable, the mapping and this link the ENTER records would have no names
        // to show.
        t.add(ZOQ_KindAddressSpace, "vas").u64(ZOQ_ItemOwnerIdAt, 1).mappings = {{0, 0}};
        // Runs before publish(), so the string ids that make takes from t belong to the trace that
        // gets saved.
        std::vector<Bytes> records = make(t);
        t.add(ZOQ_KindCallstack, "cs", 0, 1000, ZOQ_ItemTransBoth).u64(ZOQ_ItemCallstackAsAt, 0).raw =
            records;
        t.publish();
    }
    // For records that need no texts. The lambda may hold records by reference because make is
    // called only while the delegated constructor runs.
    explicit CallstackFile(const std::vector<Bytes> &records)
        : CallstackFile([&](Trace &) { return records; }) {}
};

TEST_F(Value, BothRecordsOpenAndCloseByTheirKind) {
    // Four records make two values: LEAVE at 50 closes ENTER at 40, and LEAVE at 30 closes ENTER
    // at 20. The time from 30 to 40 lies between a LEAVE and the next ENTER and gives no value.
    CallstackFile c({rec_cs(50, ZOQ_CS_LEAVE, 1), rec_cs(40, ZOQ_CS_ENTER, 1), rec_cs(30, ZOQ_CS_LEAVE, 0),
                     rec_cs(20, ZOQ_CS_ENTER, 0)});
    Loaded l(c.t.save(tmp));
    ZOQ_Signal *cs = l.item(ZOQ_KindCallstack, 0);
    std::vector<ZOQ_Value> v = leaf_values(cs);
    expect_spans(v, {{40, 50, 1, 1}, {20, 30, 1, 1}}, "leaf");
    EXPECT_EQ(v[0].callstack.code, ZOQ_CSV_FUNCTION);
    EXPECT_STREQ(ZOQ_GetString(l.file, v[0].callstack.nameId), "work");
    EXPECT_EQ(v[0].callstack.functionStart, 0x200u);
    // The value of a function entry is the signature of its name's string id, not its address or
    // its index.
    EXPECT_EQ(v[0].value, ZOQ_SignatureOfStringId(v[0].callstack.nameId));
    EXPECT_STREQ(ZOQ_GetString(l.file, v[1].callstack.nameId), "main");
    v = entries(cs, 0, 1000);
    expect_spans(v, {{40, 50, 1, 1}, {20, 30, 1, 1}}, "entries");
    EXPECT_STREQ(ZOQ_GetString(l.file, v[0].callstack.nameId), "work");
    EXPECT_STREQ(ZOQ_GetString(l.file, v[1].callstack.nameId), "main");
}

TEST_F(Value, ConsecutiveOpeningRecordsOfABothSignal) {
    Trace t;
    // Unlike callstack records, Variable records have no closing kind, so under BOTH each of them
    // opens a value and the spans are those of a TO signal.
    t.add(ZOQ_KindVariable, "both", 0, 40, ZOQ_ItemTransBoth).raw = {rec_var(30, 3), rec_var(20, 2),
                                                                     rec_var(10, 1)};
    t.publish();
    Loaded l(t.save(tmp));
    ZOQ_Signal *s = l.item(0, 0);
    // Each value lasts up to the next newer record, in page reads as in entry queries.
    expect_spans(leaf_values(s), {{30, 40, 1, 0}, {20, 30, 1, 1}, {10, 20, 1, 1}}, "leaf");
    expect_spans(entries(s, 0, 1000), {{30, 40, 1, 0}, {20, 30, 1, 1}, {10, 20, 1, 1}}, "entries");
    EXPECT_EQ(leaf_values(s)[1].value, 2u);
}

TEST_F(Value, UnloggedExitIsCompletedByTheEnterBeforeIt) {
    // The exit's argument 77 is not the index of either function, so the name "work" can come only
    // from the ENTER at 40.
    CallstackFile c({rec_cs(50, ZOQ_CS_UNLOGGED_EXIT, 77), rec_cs(40, ZOQ_CS_ENTER, 1)});
    Loaded l(c.t.save(tmp));
    ZOQ_Signal *cs = l.item(ZOQ_KindCallstack, 0);
    std::vector<ZOQ_Value> v = leaf_values(cs);
    expect_spans(v, {{40, 50, 1, 1}}, "leaf");
    EXPECT_EQ(v[0].callstack.code, ZOQ_CSV_FUNCTION);
    EXPECT_STREQ(ZOQ_GetString(l.file, v[0].callstack.nameId), "work");
    v = entries(cs, 0, 1000);
    // Stops here if the count is wrong, since the lines below read v[0].
    ASSERT_EQ(v.size(), 1u);
    EXPECT_EQ(v[0].callstack.code, ZOQ_CSV_FUNCTION);
    // The entry reads as an ordinary function, and this flag alone still tells that its end was an
    // unlogged exit.
    EXPECT_EQ(v[0].callstack.fromUnloggedExit, 1);
    EXPECT_STREQ(ZOQ_GetString(l.file, v[0].callstack.nameId), "work");

    // Without an ENTER before it the function stays unknown.
    CallstackFile lone([](Trace &t) {
        // The record before the exit opens a text and not a function, so there is nothing to
        // complete the exit with. The pair still forms one value, with the unlogged code and ~0 as
        // its value.
        return std::vector<Bytes>{rec_cs(50, ZOQ_CS_UNLOGGED_EXIT, 77),
                                  rec_cs(40, ZOQ_CS_STRING_ENTER, t.str("txt"))};
    });
    // Takes a file name of its own because l still has the first file loaded from the same
    // directory.
    Loaded m(lone.t.save(tmp, "lone.zoq"));
    v = entries(m.item(ZOQ_KindCallstack, 0), 0, 1000);
    ASSERT_EQ(v.size(), 1u);
    EXPECT_EQ(v[0].callstack.code, ZOQ_CSV_UNLOGGED);
    EXPECT_EQ(v[0].value, ~0ull);
    EXPECT_EQ(v[0].callstack.fromUnloggedExit, 1);
}

TEST_F(Value, CallstackTextsAndApiEntries) {
    // Both ids are filled in by the lambda below while the constructor runs, and are compared with
    // the decoded values afterwards.
    ZOQ_StringId text = 0, api = 0;
    CallstackFile c([&](Trace &t) {
        text = t.str("hello");
        api = t.str("api");
        // Three pairs, newest first: a text from 80 to 90, an API call from 60 to 70 and a warning
        // from 40 to 50. The last two are closed by LEAVE records with argument 0, the index of
        // "main", yet their names must come from the opening records.
        return std::vector<Bytes>{
            rec_cs(90, ZOQ_CS_STRING_LEAVE, text), rec_cs(80, ZOQ_CS_STRING_ENTER, text),
            rec_cs(70, ZOQ_CS_LEAVE, 0),           rec_cs(60, ZOQ_CS_API_ENTER, api),
            rec_cs(50, ZOQ_CS_LEAVE, 0),           rec_cs(40, ZOQ_CS_WARNING, text)};
    });
    Loaded l(c.t.save(tmp));
    ZOQ_Signal *cs = l.item(ZOQ_KindCallstack, 0);
    std::vector<ZOQ_Value> v = entries(cs, 0, 1000);
    ASSERT_EQ(v.size(), 3u);
    EXPECT_EQ(v[0].callstack.code, ZOQ_CSV_TEXT);
    EXPECT_STREQ(ZOQ_GetString(l.file, v[0].callstack.nameId), "hello");
    EXPECT_EQ(v[0].value, ZOQ_SignatureOfStringId(text));
    // An API entry keeps its own text as the name and is told from a function by isApi.
    EXPECT_EQ(v[1].callstack.isApi, 1);
    EXPECT_STREQ(ZOQ_GetString(l.file, v[1].callstack.nameId), "api");
    EXPECT_EQ(v[2].callstack.code, ZOQ_CSV_TEXT); // a warning gives its text
    EXPECT_EQ(v[2].value, ZOQ_SignatureOfStringId(text));
}

TEST_F(Value, StackPushesAndPops) {
    // Runs once without and once with the flag. Entry queries must give the same result both
    // times; only the leaf walk at the end differs.
    for (uint32_t flag : {0u, (uint32_t)ZOQ_ItemStackFlag}) {
        Trace t;
        // The second argument of rec_stack is twice the depth plus 1 for a push: 2 * 1 + 1 = 3
        // pushes at depth 1 and 2 * 1 + 0 = 2 pops there. Pops carry no text, so the text of a
        // value can come only from its push.
        ZOQ_StringId a = t.str("frameA");
        // depth 1 push with text at 30, pop at 50; a push without text at 10, pop at 20.
        t.add(ZOQ_KindStack, "st", 0, 1000, ZOQ_ItemTransBoth | flag).raw = {
            rec_stack(50, 2 * 1 + 0, ZOQ_NullStringId), rec_stack(30, 2 * 1 + 1, a),
            rec_stack(20, 2 * 1 + 0, ZOQ_NullStringId), rec_stack(10, 2 * 1 + 1, ZOQ_NullStringId)};
        t.publish();
        Loaded l(t.save(tmp));
        std::vector<ZOQ_Value> v = entries(l.item(ZOQ_KindStack, 0), 0, 1000);
        expect_spans(v, {{30, 50, 1, 1}, {10, 20, 1, 1}}, "stack");
        // The level is the depth without the push bit: 3 and 2 both give 1.
        EXPECT_EQ(v[0].stack.level, 1u);
        EXPECT_STREQ(ZOQ_GetString(l.file, v[0].stack.text), "frameA");
        // An absent string gives ~0 as the value and not the signature of the null id.
        EXPECT_EQ(v[1].value, ~0ull); // no text
        // The range walk fills a push into the value its pop opened only for
        // items with the flag 0x80; without it the pop's (empty) text stays.
        std::vector<ZOQ_Value> w = leaf_values(l.item(ZOQ_KindStack, 0));
        expect_spans(w, {{30, 50, 1, 1}, {10, 20, 1, 1}}, "stack leaf");
        EXPECT_EQ(w[0].stack.text, flag ? a : ZOQ_NullStringId);
    }
}

// ---- Decoding every kind ----

struct KindCase {
    // Used both as the trace label and as the file name, so it must be unique among the cases and
    // valid in a path.
    const char *name;
    std::function<ZOQ_Signal *(Trace &)> build; // adds items; the tested item has one raw record at TSC 10
    // Called twice, once with the value of the leaf walk and once with that of the entry query, so
    // it may test only what both of them fill.
    std::function<void(ZOQ_File *, const ZOQ_Value &)> check;
};

// Adds a Status item without records, so EveryKindDecodes does not take it as the tested signal.
// Called first, it gets index 0, which the records of the cases use to name their writer or task.
void add_task(Trace &t) {
    zoqr::Item &task = t.add(ZOQ_KindStatus, "task");
    // The value must show up as writerGroupId in records written by this task; an unset group
    // would read as 0.
    task.rec.groupId = 42;
}

std::vector<KindCase> kind_cases() {
    return {
        {"variable",
         [](Trace &t) {
             add_task(t);
             // The last argument is the writer's index among the Status items, here 0 for the task
             // just added.
             t.add(ZOQ_KindVariable, "v").raw = {rec_var(10, 99, 0x4000, 0)};
             // A second signal with records. The check expects 99 and not 5, so it holds only if
             // the first signal with records is the one tested.
             t.add(ZOQ_KindVariable, "unwritten").raw = {rec_var(10, 5)};
             return nullptr;
         },
         [](ZOQ_File *f, const ZOQ_Value &v) {
             EXPECT_EQ(v.value, 99u);
             EXPECT_EQ(v.variable.pc, 0x4000u);
             EXPECT_EQ(v.variable.writer, ZOQ_GetItem(f, ZOQ_KindStatus, 0));
             EXPECT_EQ(v.writerGroupId, 42u);
         }},
        {"stringvariable",
         [](Trace &t) {
             add_task(t);
             t.add(ZOQ_KindStringVariable, "sv").raw = {rec_strvar(10, 0x10, t.estring("value text"), 0)};
             return nullptr;
         },
         [](ZOQ_File *f, const ZOQ_Value &v) {
             EXPECT_STREQ(ZOQ_GetString(f, v.variable.text), "value text");
             // The value is the signature of the text's id, so equal ids compare equal without a
             // look at the string.
             EXPECT_EQ(v.value, ZOQ_SignatureOfStringId(v.variable.text));
             EXPECT_EQ(v.variable.pc, 0x10u);
             EXPECT_EQ(v.writerGroupId, 42u);
         }},
        {"status",
         [](Trace &t) {
             // Each entry is a name, three colour parts from 0 to 255 and a word of flags.
             uint32_t e = t.status_enum("states", {{"idle", 255, 0, 0, 0}, {"run", 0, 255, 51, 0x3}});
             // The bit 0x8000 marks the low bits as the index of an enum in the file. The record
             // then picks entry 1, "run", and carries 3 as its second value.
             t.add(ZOQ_KindStatus, "s").u16(ZOQ_ItemStatusEnumAt, (uint16_t)(0x8000 | e)).raw = {
                 rec_status(10, 1, 3)};
             return nullptr;
         },
         [](ZOQ_File *f, const ZOQ_Value &v) {
             EXPECT_STREQ(ZOQ_GetString(f, v.status.nameId), "run");
             EXPECT_EQ(v.status.statusIndex, 1u);
             EXPECT_FLOAT_EQ(v.status.red, 0.0f);
             EXPECT_FLOAT_EQ(v.status.green, 1.0f);
             // Colour parts are scaled by 255: 51 / 255 = 0.2.
             EXPECT_FLOAT_EQ(v.status.blue, 0.2f);
             // The flags word is spread over an array, one bit to an element: 0x3 sets elements 0
             // and 1 and leaves element 2 at 0.
             EXPECT_EQ(v.status.flags[0], 1);
             EXPECT_EQ(v.status.flags[1], 1);
             EXPECT_EQ(v.status.flags[2], 0);
             EXPECT_EQ(v.status.secondValue, 3u);
             // The second value is part of the signature, so the same state with another second
             // value is a different value.
             EXPECT_EQ(v.value, ZOQ_SignatureOfStatus(1, true, 3));
         }},
        {"event",
         [](Trace &t) {
             t.add(ZOQ_KindEvent, "e").raw = {rec_event(10, 7, t.str("ev"), 9)};
             return nullptr;
         },
         [](ZOQ_File *f, const ZOQ_Value &v) {
             EXPECT_EQ(v.event.first, 7u);
             EXPECT_STREQ(ZOQ_GetString(f, v.event.text), "ev");
             EXPECT_EQ(v.event.third, 9u);
             // Only the text makes the value; the numbers 7 and 9 do not enter it.
             EXPECT_EQ(v.value, ZOQ_SignatureOfStringId(v.event.text));
         }},
        {"transfer",
         [](Trace &t) {
             add_task(t);
             t.add(ZOQ_KindCore, "core0");
             // The two zeros are indexes, of the Status item and of the Core item, and 2 is the
             // direction.
             t.add(ZOQ_KindTransfer, "x").raw = {rec_transfer(10, 0, 0, 2)};
             return nullptr;
         },
         [](ZOQ_File *f, const ZOQ_Value &v) {
             EXPECT_EQ(v.transfer.status, ZOQ_GetItem(f, ZOQ_KindStatus, 0));
             EXPECT_EQ(v.transfer.core, ZOQ_GetItem(f, ZOQ_KindCore, 0));
             EXPECT_EQ(v.transfer.direction, 2);
             // The value comes from the index of the task, not from the core or the direction.
             EXPECT_EQ(v.value, ZOQ_SignatureOfInt(0));
         }},
        {"transfernone",
         [](Trace &t) {
             // An index of ~0 stands for none. It decodes to a null pointer, and without a task
             // the value is plain 0.
             t.add(ZOQ_KindTransfer, "x").raw = {rec_transfer(10, ~0u, ~0u, 1)};
             return nullptr;
         },
         [](ZOQ_File *, const ZOQ_Value &v) {
             EXPECT_EQ(v.transfer.status, nullptr);
             EXPECT_EQ(v.transfer.core, nullptr);
             EXPECT_EQ(v.value, 0u);
         }},
        {"corestatus",
         [](Trace &t) {
             add_task(t);
             // The code decides what the last argument means. With 2 it is the index of a Status
             // item.
             t.add(ZOQ_KindCore, "c").raw = {rec_core(10, 2, 0)};
             return nullptr;
         },
         [](ZOQ_File *f, const ZOQ_Value &v) {
             EXPECT_EQ(v.core.code, 2);
             EXPECT_EQ(v.core.status, ZOQ_GetItem(f, ZOQ_KindStatus, 0));
             EXPECT_EQ(v.value, ZOQ_SignatureOfInt(0));
         }},
        {"coretext",
         [](Trace &t) {
             // With code 3 the same argument is a string id.
             t.add(ZOQ_KindCore, "c").raw = {rec_core(10, 3, t.str("irq"))};
             return nullptr;
         },
         [](ZOQ_File *f, const ZOQ_Value &v) {
             EXPECT_STREQ(ZOQ_GetString(f, v.core.text), "irq");
             EXPECT_EQ(v.value, ZOQ_SignatureOfStringId(v.core.text));
         }},
        {"coreenum",
         [](Trace &t) {
             uint32_t e = t.value_enum("locks", {{11, 12}, {21, 22}});
             // A code with the bit 0x8000 names a value enum by its low bits, and the argument
             // picks one of its pairs: 1 gives {21, 22}.
             t.add(ZOQ_KindCore, "c").raw = {rec_core(10, (uint16_t)(0x8000 | e), 1)};
             return nullptr;
         },
         [](ZOQ_File *, const ZOQ_Value &v) {
             EXPECT_EQ(v.core.ref.first, 21u);
             EXPECT_EQ(v.core.ref.second, 22u);
             EXPECT_EQ(v.core.ref.index, 1u);
             EXPECT_EQ(v.core.ref.code, 0x8000);
             EXPECT_EQ(v.value, ZOQ_SignatureOfInt(1));
         }},
        {"coreother",
         [](Trace &t) {
             // A code that has no rule of its own keeps its number but drops the argument: 1234
             // appears neither as a text nor as the value.
             t.add(ZOQ_KindCore, "c").raw = {rec_core(10, 9, 1234)};
             return nullptr;
         },
         [](ZOQ_File *, const ZOQ_Value &v) {
             EXPECT_EQ(v.core.code, 9);
             EXPECT_EQ(v.core.text, ZOQ_NullStringId);
             EXPECT_EQ(v.value, 0u);
         }},
        {"generic",
         [](Trace &t) {
             // The record holds 4 bytes for "n" and 8 for "label", 12 in all. The signature field
             // takes no bytes of its own; its last argument, 0, links it to raw field 0.
             uint64_t type = t.generic_type({t.field("n", ZOX_UInt, 4), t.field("label", ZOX_String, 8),
                                             t.field("sig", ZOX_Signature, 8, 0, 1, 0)});
             t.add(ZOQ_KindGeneric, "g").u64(ZOQ_ItemGenericTypeAt, type);
             Bytes data(12, 0);
             ZOQ_PutU32(&data[0], 77);
             // The string id is stored as 8 bytes at offset 4, right behind the number, so it is
             // written and read bytewise and not through a uint64_t pointer.
             ZOQ_PutU64(&data[4], t.str("lbl"));
             t.items[ZOQ_KindGeneric][0].raw = {rec_generic(10, data)};
             return nullptr;
         },
         [](ZOQ_File *f, const ZOQ_Value &v) {
             EXPECT_EQ(ZOQ_GetU32(v.generic.data), 77u);
             EXPECT_STREQ(ZOQ_GetString(f, ZOQ_GetU64(v.generic.data + 4)), "lbl");
             uint8_t bytes[4];
             // Rebuilds the four bytes of raw field 0, since the signature is taken over the bytes
             // as stored and not over the number.
             ZOQ_PutU32(bytes, 77);
             EXPECT_EQ(v.value, ZOQ_SignatureOfBytes(bytes, 4)); // the raw field the signature links
         }},
    };
}

TEST_F(Value, EveryKindDecodes) {
    for (const KindCase &c : kind_cases()) {
        SCOPED_TRACE(c.name);
        Trace t;
        c.build(t);
        t.publish();
        // All cases share one temporary directory, so each one saves under its own name.
        Loaded l(t.save(tmp, std::string(c.name) + ".zoq"));
        ASSERT_NE(l.file, nullptr);
        // The tested item is the last one added of the last kind with records.
        ZOQ_Signal *s = nullptr;
        // The test for a null s keeps the first signal with records, in the file's own signal
        // order. Helper items without records are passed over.
        for (uint32_t i = 0; i < l.file->signalCount; i++)
            if (l.file->signals[i].recordCount != 0 && s == nullptr) s = &l.file->signals[i];
        ASSERT_NE(s, nullptr);
        std::vector<ZOQ_Value> v = leaf_values(s);
        // Each tested item has one raw record, which must give exactly one value. The assertion
        // also guards the v[0] passed to the check.
        ASSERT_EQ(v.size(), 1u);
        c.check(l.file, v[0]);
        // The same check again on the second way of reading, so both must decode a record alike.
        v = entries(s, 0, 1000);
        ASSERT_EQ(v.size(), 1u);
        c.check(l.file, v[0]);
    }
}

TEST_F(Value, VariableWithoutWriter) {
    Trace t;
    // ~0 says that there is no writer, and the 3 below is an index without a Status item. Both
    // must end as a null writer with group 0.
    t.add(ZOQ_KindVariable, "v").raw = {rec_var(10, 5, 0, ~0ull)};
    t.add(ZOQ_KindVariable, "w").raw = {rec_var(10, 5, 0, 3)}; // no task of that index
    t.publish();
    Loaded l(t.save(tmp));
    for (int i = 0; i < 2; i++) {
        std::vector<ZOQ_Value> v = leaf_values(l.item(0, i));
        EXPECT_EQ(v[0].variable.writer, nullptr);
        EXPECT_EQ(v[0].writerGroupId, 0u);
    }
}

TEST_F(Value, AddressSpaceRecordsAreNotDecoded) {
    Trace t;
    t.add(ZOQ_KindAddressSpace, "vas").raw = {record(10, 9)};
    t.publish();
    Loaded l(t.save(tmp));
    // The capture has to start before the walk, because the message is printed while the record is
    // being decoded.
    testing::internal::CaptureStderr();
    std::vector<ZOQ_Value> v = leaf_values(l.item(ZOQ_KindAddressSpace, 0));
    // Compares the whole output, so the message must come once for the one record and without the
    // program name in front.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "error: unknown type\n");
    // The record still counts as a value although its contents could not be decoded.
    EXPECT_EQ(v.size(), 1u);
}

TEST_F(Value, RawRecordValue) {
    Trace t;
    t.md.validFromTsc = 20;
    t.md.firstTsc = 20;
    // The record at 10 is older than the start at 20, so its start must be moved up to 20, both in
    // the value and in the result of the call.
    t.add(ZOQ_KindVariable, "to", 20).raw = {rec_var(10, 4)};
    t.add(ZOQ_KindVariable, "from", 20, 1000, ZOQ_ItemTransFrom).raw = {rec_var(30, 5)};
    t.publish();
    Loaded l(t.save(tmp));
    Bytes r = rec_var(10, 4);
    ZOQ_Value v{};
    // Set beforehand to show that decoding a raw record clears it.
    v.isSummary = 1;
    EXPECT_EQ(ZOQ_RawRecordValue(l.item(0, 0), r.data(), &v), 20u);
    EXPECT_EQ(v.startTsc, 20u);
    EXPECT_EQ(v.isSummary, 0);
    EXPECT_EQ(v.value, 4u);
    Bytes q = rec_var(30, 5);
    ZOQ_Value w{};
    // A FROM record closes its value, so here the record's time is returned and stored as the end.
    EXPECT_EQ(ZOQ_RawRecordValue(l.item(0, 1), q.data(), &w), 30u);
    EXPECT_EQ(w.endTsc, 30u);
}

// ---- Summary resolutions ----

TEST_F(Value, SummaryRecords) {
    Trace t;
    // The record size depends on the kind, so Variable and Status summaries each need their own.
    uint32_t vsize = sum_size(24, 16), ssize = sum_size(4, 16);
    uint32_t e = t.status_enum("states", {{"idle", 0, 0, 0, 0}, {"busy", 0, 0, 0, 1}});
    zoqr::Item &var = t.add(ZOQ_KindVariable, "v");
    var.raw = {rec_var(300, 1), rec_var(200, 2), rec_var(100, 3)};
    // After the size come the newest and the oldest time, then 40, and last the minimum 3 and the
    // maximum 9. A Variable gives the 40 as its value.
    var.summary[2] = {sum_summary(vsize, 300, 100, 40, 3, 9)};
    zoqr::Item &st = t.add(ZOQ_KindStatus, "s");
    st.u16(ZOQ_ItemStatusEnumAt, (uint16_t)(0x8000 | e));
    st.raw = {rec_status(19, 1)};
    // The fourth argument, 2, becomes the summaryCount of a Status, the 0x6 its value and the 5
    // its weight. The interval counts both ends, 19 - 10 + 1 = 10 ticks, so a weight of 5 gives 50
    // percent.
    st.summary[2] = {sum_summary(ssize, 19, 10, 2, 0x6, 5)};
    t.publish();
    Loaded l(t.save(tmp));
    ZOQ_Signal *v = l.item(0, 0), *s = l.item(ZOQ_KindStatus, 0);
    // Only level 2 has records, so it is both the first and the last summary level. The levels in
    // between need not exist.
    EXPECT_EQ(v->item->firstSummary, 2u);
    EXPECT_EQ(v->item->lastSummary, 2u);
    std::vector<ZOQ_Value> out = entries(v, 0, 1000, 2);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].isSummary, 1);
    EXPECT_EQ(out[0].startTsc, 100u);
    EXPECT_EQ(out[0].endTsc, 300u);
    EXPECT_EQ(out[0].value, 40u);
    EXPECT_EQ(out[0].variable.minimum, 3u);
    EXPECT_EQ(out[0].variable.maximum, 9u);
    out = entries(s, 0, 1000, 2);
    ASSERT_EQ(out.size(), 1u);
    // 5 ticks of weight over an interval of 10 ticks.
    EXPECT_FLOAT_EQ(out[0].status.percent, 50.0f);
    EXPECT_EQ(out[0].status.weight, 5u);
    EXPECT_EQ(out[0].value, 0x6u);
    EXPECT_EQ(out[0].summaryCount, 2u);
}

TEST_F(Value, ReferencesReadTheRawRecordsOfTheirSpan) {
    Trace t;
    uint32_t size = sum_size(24, 16);
    zoqr::Item &var = t.add(ZOQ_KindVariable, "v");
    // The raw tree holds all five records, while the summary level below covers the same time by a
    // summary, a reference and a raw copy. A value of 300 or 200 in a query at level 3 can
    // therefore come only through the reference.
    var.raw = {rec_var(500, 5), rec_var(400, 4), rec_var(300, 3), rec_var(200, 2), rec_var(100, 1)};
    // [350, 500] summarised, [150, 349] in the raw tree, then a raw copy at 100.
    var.summary[3] = {sum_summary(size, 500, 350, 2, 4, 5), sum_ref(size, 349, 150),
                      sum_raw(size, 0, rec_var(100, 1))};
    t.publish();
    Loaded l(t.save(tmp));
    ZOQ_Signal *s = l.item(0, 0);
    std::vector<ZOQ_Value> out = entries(s, 0, 1000, 3);
    // A lower bound and not an exact count, since the walk of the referenced span may also give
    // the value of the newer record at 400.
    ASSERT_GE(out.size(), 3u);
    EXPECT_EQ(out[0].isSummary, 1);
    EXPECT_EQ(out[0].startTsc, 350u);
    // The reference's raw records: 300 and 200 (with the record just newer, 400, read first).
    bool saw300 = false, saw200 = false, saw100 = false;
    for (const ZOQ_Value &v : out) {
        // Time, value and isSummary are tested together, so a summary that happens to start at the
        // same time does not count.
        saw300 |= v.startTsc == 300 && !v.isSummary && v.value == 3;
        saw200 |= v.startTsc == 200 && !v.isSummary && v.value == 2;
        saw100 |= v.startTsc == 100 && v.value == 1;
    }
    EXPECT_TRUE(saw300);
    EXPECT_TRUE(saw200);
    EXPECT_TRUE(saw100);
    // Values from the summary, the reference and the raw copy must merge into one list, newest
    // first. Equal starts are allowed.
    for (size_t i = 1; i < out.size(); i++)
        EXPECT_LE(out[i].startTsc, out[i - 1].startTsc) << i;

    cvtswitch_set("RecordReferenceEntries", 1);
    // The table is shared by all queries, so it is emptied here to make the count below that of
    // the next query alone.
    ZOQ_References.count = 0;
    entries(s, 0, 1000, 3);
    ASSERT_EQ(ZOQ_References.count, 1u);
    // A row names the reference by its bounds: end holds the older one, 150, and tsc the newer
    // one, 349.
    EXPECT_EQ(ZOQ_References.rows[0].end, 150u);
    EXPECT_EQ(ZOQ_References.rows[0].tsc, 349u);
    // At least the records at 300 and 200 must have been read for the reference.
    EXPECT_GE(ZOQ_References.rows[0].valuesRead, 2u);
}

TEST_F(Value, PrintBranchPagesShowsEveryVisitedEntry) {
    Trace t;
    zoqr::Item &var = t.add(ZOQ_KindVariable, "v", 0, 1000);
    uint32_t size = sum_size(24, 16);
    // The 30 records run from 900 down to 320 in steps of 20. With 23 to a leaf the first leaf
    // ends at 900 - 22 * 20 = 460 and the second begins at 900 - 23 * 20 = 440, which are the two
    // times looked for in the output.
    for (uint64_t i = 0; i < 30; i++)
        var.summary[2].push_back(
            sum_summary(size, 900 - 20 * i, 890 - 20 * i, 1, 0, 0)); // 23 per leaf: two leaves
    var.raw = {rec_var(900, 1)};
    t.publish();
    Loaded l(t.save(tmp));
    cvtswitch_set("PrintBranchPages", 1);
    // Only the output is of interest here, so the values that the query returns are dropped.
    testing::internal::CaptureStdout();
    entries(l.item(0, 0), 0, 1000, 2);
    std::string out = testing::internal::GetCapturedStdout();
    ASSERT_GE(out.size(), 9u);
    EXPECT_EQ(out.substr(0, 11), "Branch 900 ");
    EXPECT_NE(out.find("\nBranch 440 @ 0x"), std::string::npos) << out;
}

TEST_F(Value, UnknownSummaryKindIsFatal) {
    Trace t;
    t.add(ZOQ_KindAddressSpace, "vas");
    t.publish();
    Loaded l(t.save(tmp));
    Bytes rec = sum_summary(29, 10, 5, 1, 0);
    ZOQ_Value v;
    // The call runs in a child process, so its exit does not end the test run. The pattern is
    // anchored at both ends and allows no other output on stderr.
    EXPECT_EXIT(ZOQ_DecodeSummary(l.item(ZOQ_KindAddressSpace, 0), rec.data(), &v),
                testing::ExitedWithCode(1), "^prog: fatal: unknown summary type\n$");
}

// ---- Values between records ----

ZOQ_Value cs_value(uint16_t code, ZOQ_StringId name, uint64_t value, uint8_t isApi = 0) {
    // All members not set below are zero, so a case states only what matters to it.
    ZOQ_Value v{};
    v.callstack.code = code;
    v.callstack.nameId = name;
    v.callstack.functionStart = name == 0x100 ? 0x10 : 0;
    v.value = value;
    v.callstack.isApi = isApi;
    return v;
}

TEST_F(Value, ValueBetweenCallstackRecords) {
    Trace t;
    t.add(ZOQ_KindAddressSpace, "vas");
    t.add(ZOQ_KindCallstack, "cs", 0, 1000, ZOQ_ItemTransBoth);
    t.publish();
    Loaded l(t.save(tmp));
    ZOQ_Signal *cs = l.item(ZOQ_KindCallstack, 0);
    // One case is an older and a newer decoded record and the value expected between them. Usually
    // the newer one gives name and value, as in "leave": 0x100 and 6. An unlogged exit after an
    // ENTER takes both from the older one, 0x200 and 5. After an API entry it takes only the name
    // and keeps code 6 and ~0.
    struct Case {
        const char *name;
        ZOQ_Value older, newer;
        uint16_t code;
        // An API entry or a warning gives its own name to the time after it, so 0x800 and 0x900
        // win over the newer record's name. The id 0x801 is odd, which marks an absent text, and
        // so the newer name 0x100 is used instead.
        ZOQ_StringId nameId;
        uint64_t value;
        // endKnown falls to 0 only in the "inside" case, where the newer record does not close the
        // entry.
        uint8_t endKnown, isApi, fromUnlogged;
    } cases[] = {
        {"leave", cs_value(0, 0x200, 5), cs_value(1, 0x100, 6), 1, 0x100, 6, 1, 0, 0},
        {"inside", cs_value(0, 0x200, 5), cs_value(2, 0x100, 6), 1, 0x100, 6, 0, 0, 0},
        {"text", cs_value(3, 0x300, 5), cs_value(4, 0x400, 7), 4, 0x400, 7, 1, 0, 0},
        {"unlogged after enter", cs_value(0, 0x200, 5), cs_value(6, 0x600, ~0ull), 1, 0x200, 5, 1, 0, 1},
        {"unlogged after api", cs_value(0, 0x200, 5, 1), cs_value(6, 0x600, ~0ull), 6, 0x200, ~0ull, 1, 1, 1},
        {"warning", cs_value(9, 0x900, 5), cs_value(4, 0x400, 7), 4, 0x900, ~0ull, 1, 0, 0},
        {"api", cs_value(8, 0x800, 5), cs_value(1, 0x100, 6), 1, 0x800, 6, 1, 1, 0},
        {"api without text", cs_value(8, 0x801, 5), cs_value(1, 0x100, 6), 1, 0x100, 6, 1, 0, 0},
        {"other", cs_value(5, 0x500, 5), cs_value(7, 0x700, 9), 7, 0, 0, 1, 0, 0},
    };
    for (const Case &c : cases) {
        ZOQ_Value out{};
        // Preset to 1 because "inside" expects the call to clear it and the other cases expect it
        // to be 1 afterwards.
        out.endKnown = 1;
        // This and the group below are leftovers of an earlier use of the value; the call must
        // clear both.
        out.isSummary = 1;
        out.writerGroupId = 3;
        ZOQ_ValueBetween(cs, &out, &c.older, &c.newer);
        EXPECT_EQ(out.callstack.code, c.code) << c.name;
        EXPECT_EQ(out.callstack.nameId, c.nameId) << c.name;
        EXPECT_EQ(out.value, c.value) << c.name;
        EXPECT_EQ(out.endKnown, c.endKnown) << c.name;
        EXPECT_EQ(out.callstack.isApi, c.isApi) << c.name;
        EXPECT_EQ(out.callstack.fromUnloggedExit, c.fromUnlogged) << c.name;
        EXPECT_EQ(out.isSummary, 0) << c.name;
        EXPECT_EQ(out.writerGroupId, 0u) << c.name;
        EXPECT_EQ(out.spansToNewer, 0) << c.name;
    }
    // Nothing without both records.
    ZOQ_Value out{};
    // With a record missing the call must leave out as it is, so the 123 has to survive.
    out.value = 123;
    ZOQ_ValueBetween(cs, &out, nullptr, &cases[0].newer);
    EXPECT_EQ(out.value, 123u);
}

TEST_F(Value, ValueBetweenStackRecords) {
    // The flag decides which neighbour gives the text and the level: the older one with it, the
    // newer one without.
    for (uint32_t flag : {0u, (uint32_t)ZOQ_ItemStackFlag}) {
        Trace t;
        t.add(ZOQ_KindStack, "st", 0, 1000, ZOQ_ItemTransBoth | flag);
        t.publish();
        Loaded l(t.save(tmp));
        ZOQ_Signal *st = l.item(ZOQ_KindStack, 0);
        auto sv = [](uint32_t level, ZOQ_StringId text, uint64_t value) {
            ZOQ_Value v{};
            v.stack.level = level;
            v.stack.text = text;
            v.value = value;
            return v;
        };
        // The text id 1 of absent is odd and so stands for no text, while 0x100 and 0x200 are even
        // and present.
        ZOQ_Value older = sv(1, 0x100, 4), newer = sv(2, 0x200, 8), absent = sv(5, 1, 0);
        ZOQ_Value out{};
        ZOQ_ValueBetween(st, &out, &older, &newer);
        EXPECT_EQ(out.stack.text, flag ? 0x100u : 0x200u);
        EXPECT_EQ(out.stack.level, flag ? 1u : 2u);
        // Without the flag the newer record would be used, but it has no text, so the older one's
        // stands in. With the flag it is the older one's anyway.
        ZOQ_ValueBetween(st, &out, &older, &absent);
        EXPECT_EQ(out.stack.text, 0x100u);
        // With no text on either side the result must be reset in full: an odd id, ~0 as the value
        // and level 0 in place of the 5 of both neighbours. out still holds the last result, so a
        // field left alone would show.
        ZOQ_ValueBetween(st, &out, &absent, &absent);
        EXPECT_EQ(out.stack.text & 1, 1u);
        EXPECT_EQ(out.value, ~0ull);
        EXPECT_EQ(out.stack.level, 0u);
    }
}

// ---- Times ----

TEST_F(Value, EntriesToTimeReusesTheNeighboursStart) {
    Trace t;
    t.md.lastTsc = 4000000000;
    t.add(ZOQ_KindVariable, "v", 0, 4000000000).raw = {rec_var(3000000000, 1), rec_var(1000000000, 2)};
    t.publish();
    Loaded l(t.save(tmp));
    std::vector<ZOQ_Value> v(4);
    // Passed by address to the query; 0 asks for the raw records.
    uint32_t resolution = 0;
    uint32_t n = ZOQ_GetEntriesTimed(l.item(0, 0), 0, 4000000000, &resolution, v.data(), 4);
    ASSERT_EQ(n, 2u);
    Time three;
    ZOQ_TscToTime(&three, l.file, 3000000000);
    // The start time must be the same as the one a direct conversion of the record's time stamp
    // gives.
    EXPECT_EQ(Time_Compare(v[0].startTime, three), 0);
    // The older value ends at 3000000000, exactly where the newer one starts, so both times must
    // be equal and leave no gap through rounding.
    EXPECT_EQ(Time_Compare(v[1].endTime, v[0].startTime), 0);
    Time one;
    ZOQ_TscToTime(&one, l.file, 1000000000);
    EXPECT_EQ(Time_Compare(v[1].startTime, one), 0);
}

// ---- Generic fields ----

struct GenericFile {
    // A trace with one Generic item whose type has a field for each way of formatting. The fields
    // lie without gaps, 2 + 2 + 4 + 4 + 4 + 8 + 4 + 4 = 32 bytes, which is the size of the data
    // arrays in the tests. Those address fields by the numbers and offsets noted below, so a new
    // field belongs at the end.
    Trace t;
    uint64_t type;
    ZOQ_StringId label;
    GenericFile() {
        uint32_t e = t.status_enum("states", {{"idle", 0, 0, 0, 0}, {"busy", 0, 0, 0, 1}});
        t.add(ZOQ_KindAddressSpace, "space").u64(ZOQ_ItemOwnerIdAt, 5);
        t.add(ZOQ_KindStatus, "worker").u64(ZOQ_ItemVasIdAt, 5);
        t.add(ZOQ_KindStatus, "loner").u64(ZOQ_ItemVasIdAt, 6);
        // Kept as a member because the tests write this id into the record data themselves.
        label = t.str("a label");
        type = t.generic_type({
            t.field("i", ZOX_Int, 2),                              // 0 at 0
            t.field("h", ZOX_Int, 2, ZOQ_DisplayHex),              // 1 at 2
            t.field("u", ZOX_UInt, 4),                             // 2 at 4
            t.field("x", ZOX_UInt, 4, ZOQ_DisplayHex),             // 3 at 8
            t.field("f", ZOX_Float, 4),                            // 4 at 12
            t.field("s", ZOX_String, 8),                           // 5 at 16
            t.field("p", ZOX_String, 4, ZOQ_DisplayPosition),      // 6 at 24
            t.field("st", ZOX_Status, 4, 0, 0, ZOQ_NoRawField, e), // 7 at 28
        });
        t.add(ZOQ_KindGeneric, "g").u64(ZOQ_ItemGenericTypeAt, type);
        t.publish();
    }
};

TEST_F(Value, FormatFieldByTypeAndDisplayFormat) {
    GenericFile g;
    Loaded l(g.t.save(tmp));
    ZOQ_Signal *s = l.item(ZOQ_KindGeneric, 0);
    ZOQ_GenericType *type = s->genericType;
    ASSERT_NE(type, nullptr);
    // The loop below indexes eight fields, so the test stops here if the type was read with
    // another number.
    ASSERT_EQ(type->rawCount, 8u);
    uint8_t data[32] = {};
    // Stored as 0xFFFB; the signed field type makes it -5 again when it is read.
    ZOQ_PutU16(data + 0, (uint16_t)-5);
    // The top bit of the 16 is set, so the signed field widens it to 64 bits with ones in front.
    // Hex display shows all of them.
    ZOQ_PutU16(data + 2, 0xBEEF);
    // Larger than a signed 32-bit number can hold, so it prints correctly only if the field is
    // read as unsigned.
    ZOQ_PutU32(data + 4, 4000000000u);
    ZOQ_PutU32(data + 8, 0xABC);
    float fl = 1.5f;
    std::memcpy(data + 12, &fl, 4);
    ZOQ_PutU64(data + 16, g.label);
    // A string field shown by position; the 0 here leads to no text.
    ZOQ_PutU32(data + 24, 0);
    // A status field is two halves of 16 bits, the state at offset 28 and the core at offset 30.
    ZOQ_PutU16(data + 28, 1); // busy
    ZOQ_PutU16(data + 30, 3); // on core 3
    // One entry for each raw field, in the order of the type. A null pointer means that the field
    // gives no text.
    const char *expect[] = {"-5",    "0xffffffffffffbeef", "4000000000", "0xabc", "1.500000", "a label",
                            nullptr, "busy on Core 3"};
    char buffer[64];
    for (uint32_t i = 0; i < 8; i++) {
        const char *text = ZOQ_FormatField(buffer, sizeof buffer, s, &type->rawFields[i], data);
        if (expect[i] == nullptr) {
            EXPECT_EQ(text, nullptr) << i;
            // Without a text the buffer must still be ended, so that a caller who prints it gets
            // an empty string and not the text of the field before.
            EXPECT_STREQ(buffer, "") << i;
        } else {
            EXPECT_STREQ(text, expect[i]) << i;
        }
    }
    // The core half still holds 3, yet "idle" prints without it.
    ZOQ_PutU16(data + 28, 0); // idle: no core
    EXPECT_STREQ(ZOQ_FormatField(buffer, sizeof buffer, s, &type->rawFields[7], data), "idle");
    // The first field with a text.
    EXPECT_STREQ(ZOQ_FormatGenericValue(buffer, sizeof buffer, s, type, data), "-5");
    // Without a buffer: a new string.
    const char *owned = ZOQ_FormatField(nullptr, 64, s, &type->rawFields[5], data);
    // With no buffer given the result belongs to the caller, who frees it with gen_free_hook.
    EXPECT_STREQ(owned, "a label");
    gen_free_hook((void *)owned);
}

TEST_F(Value, ReferenceFields) {
    Trace t;
    t.add(ZOQ_KindAddressSpace, "space").u64(ZOQ_ItemOwnerIdAt, 5);
    // The worker's address space id equals the owner id of "space", which gives it the suffix
    // "@space" below. The loner's 6 matches no address space, so its name stands alone.
    t.add(ZOQ_KindStatus, "worker").u64(ZOQ_ItemVasIdAt, 5);
    t.add(ZOQ_KindStatus, "loner").u64(ZOQ_ItemVasIdAt, 6);
    uint64_t type = t.generic_type({t.field("r", ZOX_Ref, 4)});
    t.add(ZOQ_KindGeneric, "g").u64(ZOQ_ItemGenericTypeAt, type);
    t.publish();
    Loaded l(t.save(tmp));
    ZOQ_Signal *s = l.item(ZOQ_KindGeneric, 0);
    const ZOQ_GenericField *ref = &s->genericType->rawFields[0];
    uint8_t data[4];
    char buffer[64];
    // A reference holds the item's kind in the low five bits and its index above them, so 1 << 5 |
    // ZOQ_KindStatus is the second Status item.
    ZOQ_PutU32(data, 0 << 5 | ZOQ_KindStatus);
    EXPECT_STREQ(ZOQ_FormatField(buffer, sizeof buffer, s, ref, data), "worker@space");
    ZOQ_PutU32(data, 1 << 5 | ZOQ_KindStatus);
    EXPECT_STREQ(ZOQ_FormatField(buffer, sizeof buffer, s, ref, data), "loner");
    // There is no Status item 7, so there is no text, but the signature needs only the index and
    // is still formed.
    ZOQ_PutU32(data, 7 << 5 | ZOQ_KindStatus);
    EXPECT_EQ(ZOQ_FormatField(buffer, sizeof buffer, s, ref, data), nullptr);
    EXPECT_EQ(ZOQ_GenericRecordValue(s, ref, data), ZOQ_SignatureOfInt(7));
}

TEST_F(Value, GenericSignaturesAndFlags) {
    GenericFile g;
    Loaded l(g.t.save(tmp));
    ZOQ_Signal *s = l.item(ZOQ_KindGeneric, 0);
    // The indexes used below are the field numbers noted in GenericFile.
    const ZOQ_GenericField *f = s->genericType->rawFields;
    uint8_t data[32] = {};
    ZOQ_PutU32(data + 4, 0x1234567);
    ZOQ_PutU64(data + 16, g.label);
    ZOQ_PutU16(data + 28, 1);
    ZOQ_PutU16(data + 30, 2);
    // Without a field to take the signature from, the value is ~0.
    EXPECT_EQ(ZOQ_GenericRecordValue(s, nullptr, data), ~0ull);
    EXPECT_EQ(ZOQ_GenericRecordValue(s, &f[5], data), ZOQ_SignatureOfStringId(g.label));
    // The two halves are taken apart again: state 1 and core 2.
    EXPECT_EQ(ZOQ_GenericRecordValue(s, &f[7], data), ZOQ_SignatureOfStatus(1, true, 2));
    EXPECT_EQ(ZOQ_GenericRecordValue(s, &f[2], data), ZOQ_SignatureOfBytes(data + 4, 4));
    // An unsigned field gives its number itself as the flag.
    EXPECT_EQ(ZOQ_GenericFieldFlag(s, &f[2], data), 0x1234567u);
    // For a status field the flag comes from the enum entry, where "busy" has 1 and "idle" has 0,
    // and not from the state's index.
    EXPECT_EQ(ZOQ_GenericFieldFlag(s, &f[7], data), 1u);
    ZOQ_PutU16(data + 28, 0);
    EXPECT_EQ(ZOQ_GenericFieldFlag(s, &f[7], data), 0u);
    // A string field gives no number, so one that has a text counts as 1.
    EXPECT_EQ(ZOQ_GenericFieldFlag(s, &f[5], data), 1u);
}

TEST_F(Value, FormatTextCutsANewString) {
    const char *text = ZOQ_FormatText(nullptr, 8, "%s", "abcdefghijklmnopqrst");
    // The limit includes the three dots and the closing zero: 4 + 3 + 1 = 8.
    EXPECT_STREQ(text, "abcd...");
    gen_free_hook((void *)text);
    // A limit of 3 leaves no room for dots and a zero, and the text comes back whole.
    text = ZOQ_FormatText(nullptr, 3, "%s", "abcdefghijklmnopqrst");
    EXPECT_STREQ(text, "abcdefghijklmnopqrst");
    gen_free_hook((void *)text);
    char buffer[8];
    // A caller's buffer is cut without dots: seven characters and the zero fill its 8 bytes.
    EXPECT_STREQ(ZOQ_FormatText(buffer, sizeof buffer, "%d-%s", 12, "abcdefgh"), "12-abcd");
}

} // namespace

// ---- Files written by the writer (zoqgen) ----

namespace {

std::string zoqgen_header() {
    // The ids tie the lines together: the variables belong to the group 0x10 of the first
    // definition, and the records name the task 0x20 and the hardware thread 0x40. The three
    // variables differ only in id, name and transition type.
    return "option raw_page_size 8192\n"
           "option branch_page_size 8192\n"
           "TGT frequency=1000000000\n"
           "ADL id=0x10 name=\"proc\" exe=\"proc.elf\"\n"
           "TDL id=0x20 vas=0x10 name=\"main\"\n"
           "CDL id=0x40 name=\"cpu0\"\n"
           "VDL id=0x30 group=0x10 group_type=vas name=\"to\" value_type=uint64 trans=to\n"
           "VDL id=0x31 group=0x10 group_type=vas name=\"from\" value_type=uint64 trans=from\n"
           "VDL id=0x32 group=0x10 group_type=vas name=\"both\" value_type=uint64 trans=both\n";
}

std::string var_line(uint64_t time, uint32_t id, uint64_t value) {
    // std::to_string writes the id in decimal, 0x30 as 48, while the header has it in hex; both
    // forms name the same variable.
    return "VAR time=" + std::to_string(time) + " id=" + std::to_string(id) +
           " group=0x10 group_type=vas task=0x20 pc=0x77 value=" + std::to_string(value) + "\n";
}

TEST_F(Value, KindsAndTransitionTypesOfWrittenFiles) {
    // Entries newest first, as the writer takes them.
    std::string script = zoqgen_header();
    // Goes from the newest time to the oldest, and the other kinds of one time are added before
    // the next older time begins. The values are t / 100, so 3 is the newest.
    for (uint64_t t : {300, 200, 100}) {
        for (uint32_t id : {0x30u, 0x31u, 0x32u})
            script += var_line(t, id, t / 100);
        if (t == 300)
            script += "EVT time=300 task=0x20 word_a=1 text=\"an event\" word_b=2\n"
                      "XFR time=300 task=0x20 word_a=0 word_b=0 hwt=0x40\n"
                      "COR time=300 hwt=0x40 state=3 value=\"core text\" core=0\n";
        if (t == 200) script += "EVT time=200 task=0x20 word_a=3 text=\"second\" word_b=4\n";
    }
    std::string path = tmp.path("kinds.zoq"), err;
    // The writer's error text is part of the message, so a script it rejects can be understood
    // from the test output.
    ASSERT_EQ(run_zoqgen(tmp, script, path, &err), 0) << err;
    Loaded l(path);
    ASSERT_NE(l.file, nullptr);
    ZOQ_File *f = l.file;
    struct Case {
        const char *name;
        // The first TO value starts at the file's end and the last FROM value ends at its start,
        // so {300, 300} and {100, 100} have no length and must be returned all the same.
        std::vector<Span> spans; // entry query over the whole signal
    };
    // The file ends at 300: TO values last to the newer record (the newest to
    // the end), FROM values from the older one (the oldest from the start),
    // BOTH Variables open at every record.
    Case cases[] = {
        {"to", {{300, 300, 1, 0}, {200, 300, 1, 1}, {100, 200, 1, 1}}},
        {"from", {{200, 300, 1, 1}, {100, 200, 1, 1}, {100, 100, 0, 1}}},
        {"both", {{300, 300, 1, 0}, {200, 300, 1, 1}, {100, 200, 1, 1}}},
    };
    for (const Case &c : cases) {
        ZOQ_Signal *s = find_signal(f, ZOQ_KindVariable, c.name);
        ASSERT_NE(s, nullptr) << c.name;
        std::vector<ZOQ_Value> v = entries(s, 0, 1000);
        expect_spans(v, c.spans, c.name);
        for (const ZOQ_Value &x : v) {
            EXPECT_EQ(x.variable.pc, 0x77u) << c.name;
            EXPECT_NE(x.variable.writer, nullptr) << c.name;
            EXPECT_STREQ(x.variable.writer->name, "main") << c.name;
        }
        // The value of a TO and BOTH record is its own; a FROM value is its closing record's.
        EXPECT_EQ(v[0].value, 3u) << c.name;
        EXPECT_EQ(v[1].value, 2u) << c.name;
        // The leaf walk of page reads gives the same for every transition type.
        std::vector<ZOQ_Value> w = leaf_values(s);
        // The sizes must agree before w is indexed with the positions of v.
        ASSERT_EQ(w.size(), v.size()) << c.name;
        for (size_t i = 0; i < v.size(); i++) {
            EXPECT_EQ(w[i].startTsc, v[i].startTsc) << c.name << i;
            EXPECT_EQ(w[i].endTsc, v[i].endTsc) << c.name << i;
            EXPECT_EQ(w[i].value, v[i].value) << c.name << i;
        }
    }
    // An event signal carries the name of the task it belongs to.
    ZOQ_Signal *event = find_signal(f, ZOQ_KindEvent, "main");
    ASSERT_NE(event, nullptr);
    std::vector<ZOQ_Value> v = entries(event, 0, 1000);
    ASSERT_EQ(v.size(), 2u);
    EXPECT_STREQ(ZOQ_GetString(f, v[0].event.text), "an event");
    EXPECT_EQ(v[0].event.first, 1u);
    EXPECT_EQ(v[0].event.third, 2u);
    EXPECT_EQ(v[0].value, ZOQ_SignatureOfStringId(v[0].event.text));
    EXPECT_STREQ(ZOQ_GetString(f, v[1].event.text), "second");
    // Entering state 3 nests it at depth 1: the hardware thread's second Core item.
    ZOQ_Signal *core = nullptr, *signals = nullptr;
    uint32_t n = ZOQ_GetSignals(f, &signals);
    // Several Core items can share the name "cpu0", so only one that has entries is taken. The
    // name is tested for null before a std::string is made of it, and the order of these
    // conditions has to stay.
    for (uint32_t i = 0; i < n; i++)
        if (signals[i].type == ZOQ_KindCore && signals[i].name && std::string(signals[i].name) == "cpu0" &&
            !entries(&signals[i], 0, 1000).empty())
            core = &signals[i];
    ASSERT_NE(core, nullptr);
    v = entries(core, 0, 1000);
    ASSERT_EQ(v.size(), 1u);
    EXPECT_EQ(v[0].core.code, 3);
    EXPECT_STREQ(ZOQ_GetString(f, v[0].core.text), "core text");
    ZOQ_Signal *transfer = find_signal(f, ZOQ_KindTransfer, "main");
    ASSERT_NE(transfer, nullptr);
    v = entries(transfer, 0, 1000);
    ASSERT_EQ(v.size(), 1u);
    // Stops the test before the pointer is followed in the next two checks.
    ASSERT_NE(v[0].transfer.status, nullptr);
    EXPECT_STREQ(v[0].transfer.status->name, "main");
    // As in the decoded case above, the value comes from the index of the task's item, which is
    // read here because the writer assigns it.
    EXPECT_EQ(v[0].value, ZOQ_SignatureOfInt(v[0].transfer.status->item->index));
}

} // namespace
