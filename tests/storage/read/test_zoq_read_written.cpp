// Round trips through zoqgen: what our writer writes reads back as written.
// Nested stack levels and a level still open at the end of the trace,
// enum-valued string variables with odd and even values, and calls of enum
// codes read through page views.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "common/zoqgen_scripts.h"
#include "foundation/genalloc.h"
#include "foundation/geninit.h"
#include "storage/common/cvtswitch.h"
#include "storage/common/zoq_common.h"
#include "storage/read/zoq_meta.h"
#include "storage/read/zoq_pageview.h"
#include "storage/read/zoq_query.h"
#include "zoqr_fixture.h"

namespace {

using namespace zoqr;

// A file written by zoqgen from script and loaded; fails the test when
// either step fails.
struct Written {
    zoqtest::TempDir tmp;
    ZOQ_File *file = nullptr;
    explicit Written(const std::string &script) {
        gen_setprogname("prog");
        cvtswitch_init();
        std::string path = tmp.path("trace.zoq"), err;
        int code = run_zoqgen(tmp, script, path, &err);
        EXPECT_EQ(code, 0) << (kZoqgen == nullptr ? "built without zoqgen" : err);
        if (code == 0) file = ZOQ_LoadFile(path.c_str());
        EXPECT_NE(file, nullptr);
    }
    ~Written() { ZOQ_FreeFile(file); }
    // The signals of a kind and name, by level number.
    std::vector<ZOQ_Signal *> levels(uint8_t kind, const char *name) {
        std::vector<ZOQ_Signal *> out;
        ZOQ_Signal *signals = nullptr;
        uint32_t n = ZOQ_GetSignals(file, &signals);
        for (uint32_t i = 0; i < n; i++)
            if (signals[i].type == kind && signals[i].name && std::strcmp(signals[i].name, name) == 0)
                out.push_back(&signals[i]);
        std::sort(out.begin(), out.end(), [](ZOQ_Signal *a, ZOQ_Signal *b) { return a->depth < b->depth; });
        return out;
    }
    const char *text(ZOQ_StringId id) { return ZOQ_GetString(file, id); }
};

// The values of a signal, newest first.
std::vector<ZOQ_Value> values_of(ZOQ_Signal *s) {
    std::vector<ZOQ_Value> out(64);
    uint32_t res = 0;
    out.resize(ZOQ_GetEntries(s, 0, 100000, &res, out.data(), static_cast<uint32_t>(out.size())));
    return out;
}

struct Span {
    uint64_t start, end;
    std::string text;
    bool operator==(const Span &o) const { return start == o.start && end == o.end && text == o.text; }
};

std::ostream &operator<<(std::ostream &os, const Span &s) {
    return os << "[" << s.start << "," << s.end << "] " << s.text;
}

// The values of a stack level that carry a text, newest first.
std::vector<Span> stack_spans(Written &w, ZOQ_Signal *s) {
    std::vector<Span> out;
    for (const ZOQ_Value &v : values_of(s))
        if (v.value != 0 && v.value != UINT64_MAX) {
            const char *t = w.text(v.stack.text);
            out.push_back({v.startTsc, v.endTsc, t ? t : "?"});
        }
    return out;
}

const char *kStackHead = R"(TGT frequency=1000000000
ADL id=0x10 name="proc" exe="proc.elf"
SDL id=0x40 group=0x10 group_type=vas name="frames"
PRP key=FILE_UNIQUIFIER value=0x5eed
)";

// Pushed at 100 and 200, popped at 300 and 400, listed newest first: the pop
// flag stands where the backward walk leaves a level, where it began in time.
TEST(WrittenStacks, NestedLevelsReadBackAsWritten) {
    Written w(std::string(kStackHead) + R"(STK time=400 id=0x40 group=0x10 group_type=vas text="outer"
STK time=300 id=0x40 group=0x10 group_type=vas text="inner"
STK time=200 id=0x40 group=0x10 group_type=vas text="inner" pop=1
STK time=100 id=0x40 group=0x10 group_type=vas text="outer" pop=1
)");
    ASSERT_NE(w.file, nullptr);
    std::vector<ZOQ_Signal *> levels = w.levels(ZOQ_KindStack, "frames");
    ASSERT_EQ(levels.size(), 2u);
    EXPECT_EQ(levels[0]->depth, 0);
    EXPECT_EQ(levels[1]->depth, 1);
    EXPECT_EQ(stack_spans(w, levels[0]), (std::vector<Span>{{100, 400, "outer"}}));
    EXPECT_EQ(stack_spans(w, levels[1]), (std::vector<Span>{{200, 300, "inner"}}));
}

// Two levels after each other on one depth, the second still open at the end
// of the trace (whose last data entry is at 900).
TEST(WrittenStacks, ALevelAfterAnotherStaysOpenToTheEnd) {
    Written w(std::string(kStackHead) + R"(VDL id=0x30 group=0x10 group_type=vas name="clock" value_type=uint64
VAR time=900 id=0x30 group=0x10 group_type=vas value=1
STK time=600 id=0x40 group=0x10 group_type=vas text="tail" pop=1
STK time=500 id=0x40 group=0x10 group_type=vas text="main_loop"
STK time=400 id=0x40 group=0x10 group_type=vas text="handler"
STK time=300 id=0x40 group=0x10 group_type=vas text="handler" pop=1
STK time=200 id=0x40 group=0x10 group_type=vas text="main_loop" pop=1
)");
    ASSERT_NE(w.file, nullptr);
    std::vector<ZOQ_Signal *> levels = w.levels(ZOQ_KindStack, "frames");
    ASSERT_EQ(levels.size(), 2u);
    EXPECT_EQ(levels[0]->depth, 0);
    EXPECT_EQ(levels[1]->depth, 1);
    EXPECT_EQ(stack_spans(w, levels[0]), (std::vector<Span>{{600, levels[0]->endTsc, "tail"}, {200, 500, "main_loop"}}));
    EXPECT_EQ(levels[0]->endTsc, 900u);
    EXPECT_EQ(stack_spans(w, levels[1]), (std::vector<Span>{{300, 400, "handler"}}));
}

// An outer level pushed at 100 and never popped: levels count from the
// first entry of the backward walk, so it comes out at depth -1, and its
// interval and text are still right.
TEST(WrittenStacks, LevelOpenAtTheEndGetsANegativeDepth) {
    Written w(std::string(kStackHead) + R"(STK time=300 id=0x40 group=0x10 group_type=vas text="inner"
STK time=200 id=0x40 group=0x10 group_type=vas text="inner" pop=1
STK time=100 id=0x40 group=0x10 group_type=vas text="outer" pop=1
)");
    ASSERT_NE(w.file, nullptr);
    std::vector<ZOQ_Signal *> levels = w.levels(ZOQ_KindStack, "frames");
    ASSERT_EQ(levels.size(), 2u);
    EXPECT_EQ(levels[0]->depth, -1);
    EXPECT_EQ(levels[0]->depthBase, 0);
    EXPECT_EQ(levels[1]->depth, 0);
    EXPECT_EQ(levels[1]->depthBase, 1);
    EXPECT_EQ(stack_spans(w, levels[0]), (std::vector<Span>{{100, levels[0]->endTsc, "outer"}}));
    EXPECT_EQ(levels[0]->endTsc, 300u);
    EXPECT_EQ(stack_spans(w, levels[1]), (std::vector<Span>{{200, 300, "inner"}}));
}

// An enumeration of four values; a string variable of that enumeration takes
// each of them, newest first 3, 2, 1, 0.
const std::string kEnumStrings = testutil::kModeEnumHead + R"(PRP key=FILE_UNIQUIFIER value=0x5eed
STR time=400 id=0x32 group=0x10 group_type=vas number=3
STR time=300 id=0x32 group=0x10 group_type=vas number=2
STR time=200 id=0x32 group=0x10 group_type=vas number=1
STR time=100 id=0x32 group=0x10 group_type=vas number=0
)";

// Each value reads back as its index in the enumeration with the signature
// of that integer, the one the writer stored in the page tree: odd values
// included.
TEST(WrittenEnumStrings, OddAndEvenValuesReadBackAsWritten) {
    Written w(kEnumStrings);
    ASSERT_NE(w.file, nullptr);
    ZOQ_Signal *mode = find_signal(w.file, ZOQ_KindStringVariable, "mode");
    ASSERT_NE(mode, nullptr);
    EXPECT_NE(mode->valueType & 0x8000, 0);
    std::vector<ZOQ_Value> v = values_of(mode);
    ASSERT_EQ(v.size(), 4u);
    const char *names[] = {"stopped", "sleeping", "busy", "idle"};
    uint64_t all = 0;
    for (uint32_t i = 0; i < 4; i++) {
        uint64_t index = 3 - i;
        SCOPED_TRACE(names[i]);
        EXPECT_EQ(v[i].startTsc, 400u - 100u * i);
        EXPECT_EQ(v[i].variable.text, index);
        EXPECT_EQ(v[i].value, ZOQ_SignatureOfInt(index));
        EXPECT_NE(v[i].value, 0u);
        all |= v[i].value;
        ZOQ_EnumRef ref{};
        ZOQ_GetEnumEntryRef(w.file, &ref, mode->valueType, static_cast<int32_t>(v[i].variable.text));
        // The value's text is the record's second word (the EVD's a).
        EXPECT_STREQ(w.text(ref.second), names[i]);
    }
    EXPECT_EQ(all, ZOQ_SignatureOfInt(0) | ZOQ_SignatureOfInt(1) | ZOQ_SignatureOfInt(2) | ZOQ_SignatureOfInt(3));
}

// A call level holding a text entry ended by the enum value "teardown", and
// a call of "work": a page view of the level carries the enum value with the
// record, and completing the value from its argument gives the same.
TEST(WrittenEnumCalls, PageViewsCarryTheEnumValue) {
    Written w(testutil::phase_call_script(R"(EVD key=3 number=0 a="setup" b=null
EVD key=3 number=1 a="teardown" b="down"
)"));
    ASSERT_NE(w.file, nullptr);
    std::vector<ZOQ_Signal *> levels = w.levels(ZOQ_KindCallstack, "main");
    ASSERT_EQ(levels.size(), 1u);
    ZOQ_Signal *cs = levels[0];
    const ZOQ_StreamDescriptor *d = ZOQ_GetRawStreamDescriptor(cs);
    ASSERT_EQ(d->depth, 1u);
    ZOQ_PageView view;
    uint32_t n = ZOQ_LoadPageView(cs, d->ref->root, 0, &view, 0);
    ASSERT_EQ(n, 4u + view.hasSynthetic);
    ZOQ_Value v;
    ZOQ_PageViewEntry(&view, view.hasSynthetic, &v, 1, nullptr);
    EXPECT_EQ(v.endTsc, 7500u);
    EXPECT_EQ(v.startTsc, 7200u);
    ASSERT_NE(v.callstack.code & 0x8000, 0);
    EXPECT_EQ(v.callstack.argument, 1u);
    EXPECT_EQ(v.value, ZOQ_SignatureOfInt(1));
    EXPECT_EQ(v.callstack.ref.code, v.callstack.code);
    EXPECT_EQ(v.callstack.ref.index, 1u);
    EXPECT_STREQ(w.text(v.callstack.ref.second), "teardown");
    EXPECT_STREQ(w.text(v.callstack.ref.first), "down");
    ZOQ_Value copy = v;
    std::memset(&copy.callstack.ref, 0, sizeof copy.callstack.ref);
    ZOQ_ResolveValueRef(cs, &copy);
    EXPECT_EQ(std::memcmp(&copy.callstack.ref, &v.callstack.ref, sizeof v.callstack.ref), 0);
    // The call of work still reads as a function.
    ZOQ_PageViewEntry(&view, view.hasSynthetic + 2, &v, 1, nullptr);
    EXPECT_EQ(v.callstack.code, ZOQ_CS_LEAVE);
    EXPECT_STREQ(w.text(v.callstack.nameId), "work");
    gen_free_hook(view.records);

    // The decoded values agree: the enum value from 7200 to 7500.
    std::vector<ZOQ_Value> decoded = values_of(cs);
    ASSERT_FALSE(decoded.empty());
    EXPECT_EQ(decoded[0].startTsc, 7200u);
    EXPECT_EQ(decoded[0].endTsc, 7500u);
    EXPECT_EQ(decoded[0].callstack.ref.index, 1u);
    EXPECT_STREQ(w.text(decoded[0].callstack.ref.second), "teardown");
}

} // namespace
