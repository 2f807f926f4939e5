// Matching of names, values and texts of search results, the mask builders
// and the function-name index: unit tables, then the callbacks and masks on
// the values of a trace file written by zoqgen.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <strings.h>

#include <algorithm>
#include <cmath>
#include <memory>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "daemon/daemon_state.h"
#include "daemon/dataset.h"
#include "daemon/searcher.h"
#include "daemon/zoq_match.h"
#include "dataset_fixture.h"
#include "display/yaxis_value.h"
#include "foundation/genalloc.h"
#include "runloop/llist.h"
#include "runloop/xswitch.h"
#include "storage/common/zoq_common.h"
#include "storage/format/zoq_records.h"
#include "storage/read/zoq_meta.h"
#include "storage/read/zoq_query.h"
#include "storage/read/zoq_read.h"

namespace {

// Copies the object representation instead of converting, because samples of every value type
// travel in a uint64_t. bits_of(1.5) keeps the bit pattern of 1.5, while a cast would give the
// integer 1. Equal numbers can differ here: 0.0 and -0.0 have different bits.
uint64_t bits_of(double d) {
    uint64_t v;
    std::memcpy(&v, &d, sizeof v);
    return v;
}

// Pins the C locale; with_val3 gives the separators "." and ",".
void pin_locale(bool with_val3) {
    // The final 1 overwrites an inherited LC_ALL, so the caller's environment cannot change the
    // separators. The reset comes last, once both the environment and the switch hold their new
    // values.
    setenv("LC_ALL", "C", 1);
    xswitch_values[XSW_Val3] = with_val3 ? 1 : 0;
    YAxis_ResetLocale();
}

// Guards the process-wide state that the matchers depend on: the global exact flag, two switches
// and the locale. Each test starts in wildcard mode with "." and "," as separators, and TearDown
// puts the switches back, so a test may change them freely without affecting the next one.
class MatchTest : public ::testing::Test {
  protected:
    void SetUp() override {
        searcher_state.request.exact = 0;
        // Both switches are saved before pin_locale writes XSW_Val3; the other order would save
        // the pinned value and restore that in TearDown.
        saved_cpp = xswitch_values[XSW_CPPSearch];
        saved_val3 = xswitch_values[XSW_Val3];
        pin_locale(true);
    }
    void TearDown() override {
        searcher_state.request.exact = 0;
        xswitch_values[XSW_CPPSearch] = saved_cpp;
        xswitch_values[XSW_Val3] = saved_val3;
        // The reset must follow the restored XSW_Val3, just as pin_locale resets after writing it,
        // so that the separators agree with the switch again.
        YAxis_ResetLocale();
    }
    void set_exact(bool on) { searcher_state.request.exact = on ? 1 : 0; }
    uint8_t saved_cpp = 0, saved_val3 = 0;
};

// ---- Names ----

struct NameCase {
    const char *text;
    const char *pattern;
    bool exact;
    bool expected;
};

// Rows for one matcher in two modes. In wildcard mode the pattern has to cover the whole text:
// "work" fails on "Worker" although it is a prefix, and "*ker" matches "kerWorker" because a star
// may run past an earlier "ker" to reach the one at the end. A null text fails even against "*",
// while an empty text matches it.
TEST_F(MatchTest, NameMatchTable) {
    const NameCase cases[] = {
        // Wildcard mode: ASCII case ignored, '*' any run.
        {"Worker", "worker", false, true},
        {"Worker", "WORK*", false, true},
        {"Worker", "work", false, false},
        {"Worker", "*ker", false, true},
        {"Worker", "*KER", false, true},
        {"Workers", "*ker", false, false}, // the final segment is anchored at the end
        {"kerWorker", "*ker", false, true},
        {"Worker", "*ork*", false, true},
        {"Worker", "W*r", false, true},
        {"Wr", "W*r", false, true},
        {"Worker", "W*k*r", false, true},
        {"Worker", "W*x*r", false, false},
        {"Worker", "*", false, true},
        {"", "*", false, true},
        {nullptr, "*", false, false},
        {"", "", false, true},
        {"a", "", false, false},
        {"abc", "**c", false, true},
        {"ab", "abc*", false, false},
        {"\xc4rger", "\xe4rger", false, false}, // only ASCII letters fold
        // Exact mode: byte for byte, '*' ordinary.
        {"Worker", "Worker", true, true},
        {"Worker", "worker", true, false},
        {"Worker", "Work*", true, false},
        {"Work*", "Work*", true, true},
        {nullptr, nullptr, true, true},
        {"x", nullptr, true, false},
    };
    for (const NameCase &c : cases) {
        // The mode is a global and the table mixes both, so it has to be written before each row's
        // call; otherwise a row would run in the mode of the row before it.
        set_exact(c.exact);
        EXPECT_EQ(ZOQSearch_NameMatch(c.text, c.pattern), c.expected)
            << (c.text ? c.text : "(null)") << " / " << (c.pattern ? c.pattern : "(null)") << " exact "
            << c.exact;
    }
}

// The count is an upper limit on how much of the pattern is compared, and the pattern's own end
// may come sooner. With 4, "betax" is cut to "beta" and is found at offset 7; with 10, "ga" still
// ends after two characters and is found at 13. An empty pattern is found at the start of the
// text.
TEST_F(MatchTest, FindCaselessTakesAtMostNCharacters) {
    const char *text = "alpha::Beta::gamma";
    EXPECT_EQ(ZOQSearch_FindCaseless(text, "BETA", 4), text + 7);
    EXPECT_EQ(ZOQSearch_FindCaseless(text, "betax", 4), text + 7);
    EXPECT_EQ(ZOQSearch_FindCaseless(text, "ga", 10), text + 13);
    EXPECT_EQ(ZOQSearch_FindCaseless(text, "delta", 5), nullptr);
    EXPECT_EQ(ZOQSearch_FindCaseless(text, "", 3), text);
}

TEST_F(MatchTest, UnqualifiedNameTable) {
    // The result is a tail of the signature, from the last name component through the parameter
    // list. Scope marks and parentheses nested in template arguments or parameters must not
    // mislead the walk: in the third row neither "std::" nor the inner "(*)(int)" ends up as the
    // start of the name.
    struct {
        const char *signature;
        const char *expected; // NULL: none
    } cases[] = {
        {"ns::Box<int>::get(int)", "get(int)"},
        {"ns::Box<int>::get<T>(int)", "get<T>(int)"},
        {"ns::Box<std::pair<int,int>>::put<Box<int>>(int (*)(int))", "put<Box<int>>(int (*)(int))"},
        {"ns::Foo::operator==(const Foo&)", "operator==(const Foo&)"},
        {"void ns::Foo::operator new(unsigned long)", "operator new(unsigned long)"},
        {"void operator delete(void*)", "operator delete(void*)"},
        {"int run(int)", "run(int)"},
        {"main(int)", nullptr}, // the walk reaches the start
        {"ns::value", nullptr}, // no parameter list
        {"ns::f(int", nullptr}, // no closing parenthesis
        {"f)(", nullptr},
        {"", nullptr},
    };
    for (const auto &c : cases) {
        const char *got = ZOQSearch_UnqualifiedName(c.signature);
        if (c.expected == nullptr)
            EXPECT_EQ(got, nullptr) << c.signature;
        else
            EXPECT_STREQ(got, c.expected) << c.signature;
    }
}

TEST_F(MatchTest, NoTemplatesSkipsArgumentListsOfTheName) {
    // Dropping the argument lists turns "ns::Box<int>::get(int)" into "ns::Box::get(int)". The
    // parameter list stays, so "ns::Box::get*" matches and "ns::Box::get" does not. Nested lists
    // such as "<std::vector<int>>" have to go as one unit.
    const NameCase cases[] = {
        {"ns::Box<int>::get(int)", "ns::Box::get*", false, true},
        {"ns::Box<std::vector<int>>::get(int)", "ns::box::GET*", false, true},
        {"ns::Box<int>::get(int)", "ns::Box::get", false, false},
        {"ns::Box<int>", "ns::Box", false, true},
        {"ns::Box<int>::get(int)", "*::get(int)", false, true},
        {"", "*", false, false}, // an empty name never matches
        {nullptr, "*", false, false},
    };
    for (const NameCase &c : cases) {
        set_exact(true); // the fallback is a wildcard match in every mode
        EXPECT_EQ(ZOQSearch_NameMatchNoTemplates(c.text, c.pattern), c.expected)
            << (c.text ? c.text : "(null)") << " / " << c.pattern;
    }
}

// ---- Values ----

struct ParseCase {
    const char *pattern;
    uint16_t type;
    bool exact;
    // Compared even when ok is 0, which pins what a failed parse leaves behind: "1x0" stops at the
    // x with 1, and "12,34" falls back to 0.
    uint64_t value;
    // ok and plain are separate answers and occur in each combination: "12*" gives 1 and 1, "*5*"
    // gives 1 and 0, "1x0" gives 0 and 1, and "12,34" gives 0 and 0.
    uint8_t ok;
    uint8_t plain;
};

void check_parse(const ParseCase &c) {
    ZOQ_Signal signal{};
    signal.type = ZOQ_KindVariable;
    signal.valueType = c.type;
    searcher_state.request.exact = c.exact;
    // Both flags start at 9, a value no row expects, so a path that returns without writing one of
    // them fails the comparison instead of passing on a leftover 0 or 1.
    uint8_t ok = 9, plain = 9;
    uint64_t v = ZOQSearch_ParseValue(c.pattern, &signal, &ok, &plain);
    EXPECT_EQ(v, c.value) << c.pattern << " type " << c.type;
    EXPECT_EQ(ok, c.ok) << c.pattern << " type " << c.type;
    EXPECT_EQ(plain, c.plain) << c.pattern << " type " << c.type;
}

TEST_F(MatchTest, ParseValueWithCommaThousands) {
    const uint64_t all = ~0ull;
    // The first group may have one to three digits and each later one needs exactly three. So
    // "1,234,567" is 1234567, while "12,34", "1234,567" and "1,2345" fail with value 0 and both
    // flags cleared. Other rejected characters leave the number read so far: "1.2.3" keeps 1.2
    // with ok at 0. For integer types "-*" stands for -1, which is all 64 bits set, and in exact
    // mode the star makes it fail.
    const ParseCase cases[] = {
        {"1,234", ZOQ_VT_UINT64, false, 1234, 1, 1},
        {"1,234,567", ZOQ_VT_UINT32, false, 1234567, 1, 1},
        {"12,34", ZOQ_VT_UINT64, false, 0, 0, 0},
        {"1234,567", ZOQ_VT_UINT64, false, 0, 0, 0},
        {"1,2345", ZOQ_VT_UINT64, false, 0, 0, 0},
        {",234", ZOQ_VT_UINT64, false, 0, 0, 0},
        {"1.5,0", ZOQ_VT_DOUBLE, false, 0, 0, 0},
        {"*,234", ZOQ_VT_UINT64, false, 0, 1, 0}, // a star restarts the group count
        {"12*", ZOQ_VT_UINT64, false, 12, 1, 1},
        {"*5*", ZOQ_VT_UINT64, false, 0, 1, 0},
        {"*", ZOQ_VT_UINT64, false, 0, 1, 1},
        {"0x10", ZOQ_VT_UINT32, false, 16, 1, 1},
        {"0X1f", ZOQ_VT_UINT64, false, 31, 1, 1},
        {"0x10", ZOQ_VT_INT32, false, 16, 1, 1},
        {"0xff", ZOQ_VT_INT64, false, 255, 1, 1},
        {"1x0", ZOQ_VT_UINT64, false, 1, 0, 1},
        {"0x10", ZOQ_VT_DOUBLE, false, bits_of(16.0), 0, 1}, // read as a C hex float, but invalid
        {"-5", ZOQ_VT_INT32, false, static_cast<uint64_t>(-5ll), 1, 1},
        {"-5", ZOQ_VT_UINT32, false, static_cast<uint64_t>(-5ll), 0, 1},
        {"5-", ZOQ_VT_INT64, false, 5, 0, 1},
        {"-*", ZOQ_VT_INT64, false, all, 1, 1},
        {"-*", ZOQ_VT_INT64, true, 0, 0, 0},
        {"-*", ZOQ_VT_DOUBLE, false, bits_of(-1.0), 1, 1},
        {"1.5", ZOQ_VT_DOUBLE, false, bits_of(1.5), 1, 1},
        {"-1.5", ZOQ_VT_DOUBLE, false, bits_of(-1.5), 1, 1},
        {"1.5", ZOQ_VT_UINT64, false, 1, 0, 1},
        {"1.5e3", ZOQ_VT_UINT64, false, 1, 1, 1},
        {"1e3", ZOQ_VT_DOUBLE, false, bits_of(1000.0), 1, 1},
        {"1e+3", ZOQ_VT_DOUBLE, false, bits_of(1000.0), 1, 1},
        {"1e-3", ZOQ_VT_DOUBLE, false, bits_of(0.001), 1, 1},
        {"1+3", ZOQ_VT_DOUBLE, false, bits_of(1.0), 0, 1},
        {"e3", ZOQ_VT_DOUBLE, false, 0, 0, 1},
        {"1e3e4", ZOQ_VT_DOUBLE, false, bits_of(1000.0), 0, 1},
        {"1.2.3", ZOQ_VT_DOUBLE, false, bits_of(1.2), 0, 1},
        {"abc", ZOQ_VT_UINT64, false, 0, 0, 1},
        {"5*", ZOQ_VT_UINT64, true, 5, 0, 0},
        {"5", ZOQ_VT_UINT64, true, 5, 1, 1},
        {"true", ZOQ_VT_BOOL, false, 1, 1, 1},
        {"FALSE", ZOQ_VT_BOOL, false, 0, 1, 1},
        {"1", ZOQ_VT_BOOL, false, 1, 1, 1},
        {"1.0", ZOQ_VT_BOOL, false, 1, 0, 1},
        {"1e1", ZOQ_VT_BOOL, false, 1, 0, 1},
        {"", ZOQ_VT_UINT64, false, 0, 0, 0},
        {"5", ZOQ_VT_STRING, false, 0, 0, 1},
    };
    for (const ParseCase &c : cases)
        check_parse(c);
    // A null pattern must be answered with value 0 and ok 0 rather than being read. The flags
    // start at 9 here too, so ok has to be written on this path.
    uint8_t ok = 9, plain = 9;
    ZOQ_Signal signal{};
    signal.valueType = ZOQ_VT_UINT64;
    EXPECT_EQ(ZOQSearch_ParseValue(nullptr, &signal, &ok, &plain), 0u);
    EXPECT_EQ(ok, 0);
}

TEST_F(MatchTest, ParseValueWithTheCLocaleBlankThousands) {
    pin_locale(false);
    char thousands = 0;
    YAxis_GetSeparators(nullptr, &thousands, nullptr);
    // A precondition of the rows below: if the locale gave another thousands separator, "1 234"
    // would fail for a reason that has nothing to do with the parser, so the test stops here.
    ASSERT_EQ(thousands, ' ');
    const ParseCase cases[] = {
        {"1 234", ZOQ_VT_UINT64, false, 1234, 1, 1},
        {"12 34", ZOQ_VT_UINT64, false, 0, 0, 0},
        {"1,234", ZOQ_VT_UINT64, false, 1, 0, 1}, // a comma is no separator here
    };
    for (const ParseCase &c : cases)
        check_parse(c);
}

TEST_F(MatchTest, ParseValueDropsHalfSpaces) {
    // The literal is split because a hexadecimal escape takes as many hex digits as follow;
    // written in one piece, "\xff5" would be read as a single escape that does not fit in a char.
    // The parser has to skip the mark and go on with the fraction, giving 1.25.
    check_parse({"1.2\xff"
                 "5",
                 ZOQ_VT_DOUBLE, false, bits_of(1.25), 1, 1});
}

// The same bits order differently by type: ~0ull is the largest UINT64 but -1 as INT64, so against
// 1 it gives 1 and then -1. Doubles compare as numbers, which makes 0.0 and -0.0 equal despite
// their bits. NaN ranks above the numbers tested and equals a NaN of either sign, so the
// comparison still gives an order. UNKNOWN and STRING values compare as equal.
TEST_F(MatchTest, CompareValuesByType) {
    struct {
        uint64_t a, b;
        uint16_t type;
        int expected;
    } cases[] = {
        {1, 2, ZOQ_VT_UINT32, -1},
        {~0ull, 1, ZOQ_VT_UINT64, 1},
        {5, 5, ZOQ_VT_UINT64, 0},
        {~0ull, 1, ZOQ_VT_INT64, -1},
        {1, ~0ull, ZOQ_VT_INT32, 1},
        {7, 7, ZOQ_VT_INT32, 0},
        {bits_of(-2.5), bits_of(1.0), ZOQ_VT_DOUBLE, -1},
        {bits_of(2.5), bits_of(1.0), ZOQ_VT_DOUBLE, 1},
        {bits_of(0.0), bits_of(-0.0), ZOQ_VT_DOUBLE, 0},
        {bits_of(0.0), bits_of(NAN), ZOQ_VT_DOUBLE, -1}, // NaN equals only NaN
        {bits_of(NAN), bits_of(1.0), ZOQ_VT_DOUBLE, 1},
        {bits_of(NAN), bits_of(-NAN), ZOQ_VT_DOUBLE, 0},
        {0, 1, ZOQ_VT_BOOL, -1},
        {1, 2, ZOQ_VT_UNKNOWN, 0},
        {1, 2, ZOQ_VT_STRING, 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(ZOQSearch_CompareValues(c.a, c.b, c.type), c.expected)
            << c.a << " " << c.b << " " << c.type;
}

TEST_F(MatchTest, MatchValueTriesTheNumberThenTheDisplayText) {
    // Two texts are tried for a sample. 1234 has the plain text "1234" and the display text
    // "1,234", so "12*" matches through the first and "*,2*" through the second, while "123"
    // covers neither. In style 3, 255 is "ff" plain and "0xff" displayed; in style 0 "ff" matches
    // nothing.
    struct {
        uint64_t value;
        uint16_t type;
        const char *pattern;
        int32_t style;
        bool expected;
    } cases[] = {
        {1234, ZOQ_VT_UINT64, "1234", 0, true},
        {1234, ZOQ_VT_UINT64, "12*", 0, true},
        {1234, ZOQ_VT_UINT64, "1,234", 0, true}, // the display text
        {1234, ZOQ_VT_UINT64, "*,2*", 0, true},
        {1234, ZOQ_VT_UINT64, "123", 0, false},
        {255, ZOQ_VT_UINT32, "ff", 3, true},
        {255, ZOQ_VT_UINT32, "0xff", 3, true}, // the display text in hexadecimal mode
        {255, ZOQ_VT_UINT32, "ff", 0, false},
        {static_cast<uint64_t>(-5ll), ZOQ_VT_INT64, "-5", 0, true},
        {static_cast<uint64_t>(-5ll), ZOQ_VT_INT64, "-*", 0, true},
        {5, ZOQ_VT_INT64, "-*", 0, false},
        {static_cast<uint64_t>(-1ll), ZOQ_VT_INT64, "ffffffffffffffff", 3, true},
        {bits_of(1.5), ZOQ_VT_DOUBLE, "1.5", 0, true},
        {bits_of(1e20), ZOQ_VT_DOUBLE, "1E+20", 0, true},
        {bits_of(0.125), ZOQ_VT_DOUBLE, "0.125", 0, true},
        {1, ZOQ_VT_BOOL, "true", 0, true},
        {1, ZOQ_VT_BOOL, "T*", 0, true},
        {0, ZOQ_VT_BOOL, "false", 0, true},
        {0, ZOQ_VT_BOOL, "true", 0, false},
        {1, ZOQ_VT_STRING, "*", 0, false},
        {1, ZOQ_VT_UNKNOWN, "*", 0, false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(ZOQSearch_MatchValue(c.value, c.type, c.pattern, c.style), c.expected)
            << c.value << " " << c.pattern << " style " << c.style;
}

// The value match as it was before the display text was skipped: the plain
// text, then always the display text without its half-space marks.
bool match_value_both_texts(uint64_t value, uint16_t type, const char *pattern, int32_t style, bool *by_display) {
    *by_display = false;
    // Ample for the longest text written here: a 64-bit decimal takes at most 20 characters
    // including a sign, and a hexadecimal one 16.
    char plain[64];
    switch (type) {
    case ZOQ_VT_UINT32:
    case ZOQ_VT_UINT64:
        snprintf(plain, sizeof plain, style == 3 ? "%llx" : "%llu", static_cast<unsigned long long>(value));
        break;
    case ZOQ_VT_INT32:
    case ZOQ_VT_INT64:
        // In style 3 a negative number prints as its 64-bit two's complement pattern, so -1
        // becomes sixteen f, for INT32 as well, because the value is not narrowed first.
        snprintf(plain, sizeof plain, style == 3 ? "%llx" : "%lld", static_cast<long long>(value));
        break;
    case ZOQ_VT_BOOL:
        snprintf(plain, sizeof plain, "%s", value ? "true" : "false");
        break;
    default:
        return false;
    }
    // Returning here leaves *by_display false, so the flag reports a match that the display text
    // alone produced, not merely one that it would also have given.
    if (ZOQSearch_NameMatch(plain, pattern)) return true;
    char display[YAXIS_TEXT_SIZE];
    if (!YAxis_ValueToText(type, value, style, display)) return false;
    std::string text;
    // The cast gives the constant the type of *c. Where char is signed, a byte such as 0xff reads
    // as -1 and would never equal a constant of 255, so the marks would stay in the text.
    for (const char *c = display; *c; c++)
        if (*c != static_cast<char>(YAXIS_HALF_SPACE)) text += *c;
    *by_display = ZOQSearch_NameMatch(text.c_str(), pattern);
    return *by_display;
}

// Random integer and truth samples against random patterns made of digits,
// separators, signs, hexadecimal letters and '*', in both separator settings
// and both match modes: the same answers as matching both texts every time.
TEST_F(MatchTest, MatchValueSkipsOnlyDisplayTextsThatCannotMatch) {
    // The seed is fixed, so a failing sample comes up again on the next run. It must not be zero:
    // shifts and exclusive-ors of zero stay zero, and the generator would return nothing else.
    uint64_t state = 0x9e3779b97f4a7c15ull;
    auto next = [&state]() {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    };
    // Exactly the types that match_value_both_texts can format; another type would make it return
    // false at once. The draw below takes next() % 5, so the divisor has to follow the length of
    // this array.
    const uint16_t types[] = {ZOQ_VT_UINT32, ZOQ_VT_UINT64, ZOQ_VT_INT32, ZOQ_VT_INT64, ZOQ_VT_BOOL};
    // The star is listed twice among the 18 characters and is therefore drawn about twice as often
    // as another one, which raises the share of patterns that match. The draw uses sizeof alphabet
    // - 1 to leave out the terminating zero.
    const char alphabet[] = "0123456789,.-*x*af";
    int matched = 0, by_display_only = 0;
    for (bool val3 : {true, false}) {
        pin_locale(val3);
        for (bool exact : {false, true}) {
            set_exact(exact);
            for (int i = 0; i < 20000; i++) {
                uint16_t type = types[next() % 5];
                uint64_t value = next();
                switch (next() % 4) { // mostly short numbers, so that patterns meet them
                case 0: value %= 1000; break;
                case 1: value %= 10000000; break;
                // Negates in the signed type and stores the result as 64 bits, giving 0 down to
                // -99999. Such a value has the form of a sign-extended signed sample.
                case 2: value = static_cast<uint64_t>(-static_cast<int64_t>(value % 100000)); break;
                default: break;
                }
                // An unsigned 32-bit sample has its upper half clear. Without the mask the
                // reference would print up to 20 digits for a type that ends at 4294967295.
                if (type == ZOQ_VT_UINT32) value &= 0xffffffffu;
                // About one sample in five uses style 3, the hexadecimal one; the others spread
                // over styles 0 to 2.
                int32_t style = next() % 5 == 0 ? 3 : static_cast<int32_t>(next() % 3);
                std::string pattern;
                if (next() % 3 == 0) { // a piece of the value's own display text
                    char display[YAXIS_TEXT_SIZE];
                    if (YAxis_ValueToText(type, value, style, display)) {
                        std::string d;
                        for (const char *c = display; *c; c++)
                            if (*c != static_cast<char>(YAXIS_HALF_SPACE)) d += *c;
                        // The piece may start at the end of the text or be empty. For "1,234",
                        // from lies in 0 to 5; with from at 2 the length lies in 0 to 3, so at
                        // most "234" is taken. The + 1 in both divisors also keeps them from being
                        // zero when d is empty.
                        size_t from = next() % (d.size() + 1), n = next() % (d.size() - from + 1);
                        pattern = (next() % 2 ? "*" : "") + d.substr(from, n) + (next() % 2 ? "*" : "");
                    }
                } else {
                    // Zero to six characters; the empty pattern is wanted too, because both
                    // implementations must agree on it.
                    size_t length = next() % 7;
                    for (size_t k = 0; k < length; k++)
                        pattern += alphabet[next() % (sizeof alphabet - 1)];
                }
                bool by_display = false;
                bool expected = match_value_both_texts(value, type, pattern.c_str(), style, &by_display);
                // ASSERT stops at the first disagreement. The loops make 2 x 2 x 20000 = 80000
                // samples, and one wrong shortcut could otherwise fill the log with thousands of
                // failures. The message holds what is needed to repeat the sample by hand.
                ASSERT_EQ(ZOQSearch_MatchValue(value, type, pattern.c_str(), style), expected)
                    << value << " type " << type << " style " << style << " pattern '" << pattern << "' exact "
                    << exact << " val3 " << val3;
                matched += expected;
                by_display_only += by_display;
            }
        }
    }
    // The samples are worth something only when many of them match, some
    // through the display text alone.
    EXPECT_GT(matched, 4000);
    // Guards the branch this test exists for: were the display text to decide too few samples, a
    // matcher that skipped it altogether could pass unnoticed.
    EXPECT_GT(by_display_only, 200);
}

// A request with its pattern (and compiled expression).
struct Request {
    search_request r{};
    Request(const char *pattern, bool exact = false, bool regex = false) {
        // 1 is the status found after ZOQSearch_FreePattern, when nothing is compiled. The zero
        // from r{} would claim a successful compile before a pattern has been set.
        r.compile_status = 1;
        ZOQSearch_SetPattern(&r, pattern);
        r.exact = exact;
        r.regex = regex;
        // The exact mode goes into the global request as well, since ZOQSearch_NameMatch and
        // ZOQSearch_ParseValue get no request and follow the global flag. The newest Request
        // decides the mode, and its destructor does not put the former one back;
        // MatchTest::TearDown clears it.
        searcher_state.request.exact = exact;
    }
    // The struct owns the pattern and the compiled expression, so it has to outlive the match
    // calls that are given a pointer to r.
    ~Request() { ZOQSearch_FreePattern(&r); }
};

TEST_F(MatchTest, VariableCallbackUsesThePlainValueAndTheText) {
    ZOQ_Signal signal{};
    signal.type = ZOQ_KindVariable;
    signal.valueType = ZOQ_VT_INT64;
    struct {
        const char *pattern;
        bool exact;
        int64_t sample;
        bool expected;
    } cases[] = {
        {"-*", false, -1, true},      {"-*", false, -7, true}, // by its text
        {"-*", false, 7, false},      {"*", true, 7, true},    // "*" matches every value, also in exact mode
        {"7", true, 7, true},         {"0x7", false, 7, true}, // by the parsed value
        {"1,000", false, 1000, true}, {"1*", false, 15, true}, {"1*", true, 15, false},
    };
    for (const auto &c : cases) {
        // Must come before ZOQSearch_ParseValue, because building the request sets the global
        // exact flag and the parse depends on it: "-*" gives -1 in wildcard mode and fails in
        // exact mode.
        Request req(c.pattern, c.exact);
        search_query q{};
        uint8_t ok = 0, plain = 0;
        // The parsed value gives the callback a numeric way to match. "0x7" parses to 7 and so
        // matches the sample 7, whose text "7" would not. "-*" parses to -1, which equals the
        // first sample; -7 has to be found through its text.
        q.value = ZOQSearch_ParseValue(c.pattern, &signal, &ok, &plain);
        q.value_plain = plain;
        ZOQ_Value v{};
        v.value = static_cast<uint64_t>(c.sample);
        EXPECT_EQ(ZOQSearch_MatchWildcard(&v, &q, &req.r, nullptr, &signal, 0), c.expected)
            << c.pattern << " " << c.sample;
    }
}

TEST_F(MatchTest, VariableRegexAlsoTriesTheTextWithoutThousands) {
    ZOQ_Signal signal{};
    signal.type = ZOQ_KindVariable;
    signal.valueType = ZOQ_VT_UINT64;
    ZOQ_Value v{};
    v.value = 1234567;
    // The sample has two texts, "1,234,567" and "1234567", and a match in either is enough.
    // "^12.5" fits neither: the first has a comma in second place, and the second has a 4 where
    // the pattern wants 5.
    struct {
        const char *pattern;
        bool expected;
    } cases[] = {
        {"^1,234,567$", true}, {"^1234567$", true}, {"^12.5", false}, // '.' is any character
        {"^123", true},        {"7$", true},        {"^2", false},
    };
    for (const auto &c : cases) {
        Request req(c.pattern, false, true);
        // Without a compiled expression the match below would say nothing about the value, so a
        // pattern that does not compile ends the test.
        ASSERT_EQ(req.r.compile_status, 0) << c.pattern;
        EXPECT_EQ(ZOQSearch_MatchRegex(&v, nullptr, &req.r, nullptr, &signal, 0), c.expected) << c.pattern;
    }
    v.value = 0; // a Variable's zero is a value like any other
    Request zero("^0$", false, true);
    EXPECT_TRUE(ZOQSearch_MatchRegex(&v, nullptr, &zero.r, nullptr, &signal, 0));
}

TEST_F(MatchTest, PatternCompilesAtEverySetAndAnInvalidOneIsKept) {
    search_request r{};
    r.compile_status = 1;
    // A failed compile still stores the text and leaves no compiled expression, so a caller has to
    // look at compile_status and not at the pattern pointer.
    ZOQSearch_SetPattern(&r, "a(b");
    EXPECT_STREQ(r.pattern, "a(b");
    EXPECT_NE(r.compile_status, 0);
    EXPECT_EQ(r.compiled, nullptr);
    // Set again without freeing first: the new pattern replaces both the text and the failed
    // status, so an old error does not stick to a request that is used again.
    ZOQSearch_SetPattern(&r, "ab+");
    EXPECT_EQ(r.compile_status, 0);
    EXPECT_NE(r.compiled, nullptr);
    ZOQSearch_FreePattern(&r);
    EXPECT_EQ(r.pattern, nullptr);
    EXPECT_EQ(r.compiled, nullptr);
    EXPECT_EQ(r.compile_status, 1);
}

TEST_F(MatchTest, VariableValueTextKeepsHalfSpacesOnlyWhenAsked) {
    ZOQ_Signal signal{};
    signal.type = ZOQ_KindVariable;
    signal.valueType = ZOQ_VT_DOUBLE;
    ZOQ_Value v{};
    v.value = bits_of(1.234567);
    // Copied into a string at once, so the checks below do not depend on the first pointer staying
    // valid across the second call.
    std::string kept = ZOQSearch_ValueText(&v, &signal, 0, true);
    std::string plain = ZOQSearch_ValueText(&v, &signal, 0, false);
    EXPECT_NE(kept.find('\xff'), std::string::npos) << kept;
    EXPECT_EQ(plain, "1.234567");
    signal.valueType = ZOQ_VT_UINT64;
    v.value = 255;
    EXPECT_STREQ(ZOQSearch_ValueText(&v, &signal, 0, false), "255");
    EXPECT_STREQ(ZOQSearch_ValueText(&v, &signal, 3, false), "0xff");
    v.value = 1234;
    EXPECT_STREQ(ZOQSearch_ValueText(&v, &signal, 0, true), "1,234");
    signal.valueType = ZOQ_VT_STRING;
    // A Variable signal of string type has no number to format, so the answer is a null pointer
    // and not an empty text. Callers have to test for it, as MatchFileTest::text does.
    EXPECT_EQ(ZOQSearch_ValueText(&v, &signal, 0, true), nullptr);
}

// The double quotes are part of the returned word, so callers need not add their own. Variable and
// generic signals share one word, and a stack entry is called "Enter".
TEST_F(MatchTest, TypeWordsByKind) {
    struct {
        uint8_t kind;
        const char *word;
    } cases[] = {
        {ZOQ_KindVariable, "\"Value\""}, {ZOQ_KindCore, "\"Core\""},
        {ZOQ_KindStatus, "\"Status\""},  {ZOQ_KindEvent, "\"Event\""},
        {ZOQ_KindCallstack, "\"Call\""}, {ZOQ_KindStringVariable, "\"String\""},
        {ZOQ_KindStack, "\"Enter\""},    {ZOQ_KindGeneric, "\"Value\""},
    };
    for (const auto &c : cases) {
        ZOQ_Signal signal{};
        signal.type = c.kind;
        EXPECT_STREQ(ZOQSearch_TypeWord(&signal), c.word) << int(c.kind);
    }
}

TEST_F(MatchTest, KindsAndTypesWithoutARuleAreFatal) {
    // In this style the child process runs the test binary again up to the death statement instead
    // of continuing from a bare fork. What stands before the statement is therefore executed again
    // in the child and must be repeatable.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ZOQ_Signal space{};
    space.type = ZOQ_KindAddressSpace;
    ZOQ_Value v{};
    // Not zero on purpose: for stack and generic signals a zero value means no match, and an early
    // answer of that sort would hide whether the kind itself is refused.
    v.value = 1;
    Request req("*");
    // Taken as a regular expression and searched for in the child's error output. It ends before
    // the source position, so moving the assertion in its file does not break the test.
    const char *fatal = "Fatal assertion failure: '0' at ";
    EXPECT_EXIT(ZOQSearch_MatchWildcard(&v, nullptr, &req.r, nullptr, &space, 0),
                ::testing::ExitedWithCode(255), fatal);
    EXPECT_EXIT(ZOQSearch_MatchRegex(&v, nullptr, &req.r, nullptr, &space, 0), ::testing::ExitedWithCode(255),
                fatal);
    EXPECT_EXIT(ZOQSearch_TypeWord(&space), ::testing::ExitedWithCode(255), fatal);
    EXPECT_EXIT(ZOQSearch_ValueText(&v, &space, 0, false), ::testing::ExitedWithCode(255), fatal);
    EXPECT_EXIT(ZOQSearch_CompareValues(1, 2, 8), ::testing::ExitedWithCode(255), fatal);
    EXPECT_EXIT(ZOQSearch_MatchValue(1, 8, "*", 0), ::testing::ExitedWithCode(255), fatal);
    // Transfers carry no text: never a match.
    ZOQ_Signal transfer{};
    transfer.type = ZOQ_KindTransfer;
    EXPECT_FALSE(ZOQSearch_MatchWildcard(&v, nullptr, &req.r, nullptr, &transfer, 0));
    EXPECT_FALSE(ZOQSearch_MatchRegex(&v, nullptr, &req.r, nullptr, &transfer, 0));
}

// ---- On a trace file ----

// Two cores; a status enumeration with an on-core value; an enumeration of
// text pairs and a wildcard one whose texts are formats; a task with
// statuses, an event, calls, a variable, plain and enum-valued strings;
// core states of every code; functions with scoped, template and operator
// names and thirteen sharing a prefix; a stack.
std::string match_script(bool with_wildcard = true) {
    // The timed records run from newest to oldest, from 9500 down to 2000; new ones should keep to
    // that order. An enumeration is referred to as 0x8000 plus its key: status_enum=0x8001 is
    // "state", value_type=0x8002 is "color" and core state 0x8004 is "formats".
    std::string s = R"S(TGT frequency=1000000000
ADL id=0x10 name="proc" exe="proc.elf"
CDL id=0 name="core0"
CDL id=1 name="core1"
ETD key=1 name="state" status=1
ESD key=1 number=0 name="Running" flag0=1
ESD key=1 number=1 name="Waiting"
ETD key=2 name="color"
EVD key=2 number=0 a="red" b="rouge"
EVD key=2 number=1 a="green" b=null
)S";
    // Optional because one wildcard enumeration is enough to make ZOQSearch_EnumValueMasks answer
    // with every bit set; the tests of exact masks need a file without one. The texts deliberately
    // hold conversions such as %s, %n and %*d, which would read or write through arguments that
    // are not there if they reached printf.
    if (with_wildcard)
        s += R"S(ETD key=3 name="items" wildcard=1
EVD key=3 number=0 a="Item %d" b="Slot %x %s %n %*d %p"
ETD key=4 name="formats" wildcard=1
EVD key=4 number=0 a="No %05d|%-3d|%99999d|%.2s|%I64d%" b=null
)S";
    s += R"S(TDL id=0x20 vas=0x10 name="main" status_enum=0x8001
VDL id=0x30 group=0x10 group_type=vas name="level" value_type=uint64
VDL id=0x31 group=0x10 group_type=vas name="label" value_type=string
VDL id=0x32 group=0x10 group_type=vas name="colour" value_type=0x8002
SDL id=0x40 group=0x10 group_type=vas name="stk"
FDL name="ns::Box<int>::get(int)" vas=0x10 exe="proc.elf" low=0x1000 high=0x1100
FDL name="ns::Foo::operator==(const Foo&)" vas=0x10 exe="proc.elf" low=0x1100 high=0x1200
FDL name="operator new(unsigned long)" vas=0x10 exe="proc.elf" low=0x1200 high=0x1300
FDL name="work" vas=0x10 exe="proc.elf" low=0x2000 high=0x2100
)S";
    // Thirteen functions, more than the eleven ids that a search keeps. Each takes 0x80 bytes at a
    // spacing of 0x100, so the ranges do not overlap: alpha_1 spans 0x3100 to 0x3180, written in
    // decimal as 12544 to 12672.
    for (int i = 0; i < 13; i++)
        s += "FDL name=\"alpha_" + std::to_string(i) +
             "\" vas=0x10 exe=\"proc.elf\" low=" + std::to_string(0x3000 + 0x100 * i) +
             " high=" + std::to_string(0x3000 + 0x100 * i + 0x80) + "\n";
    // These records use enumeration keys 3 and 4, so they have to appear under the same condition
    // as the definitions above. They also supply the seven states of core 0 that
    // CoreValuesOfEveryCode counts.
    if (with_wildcard)
        s += R"S(VDL id=0x33 group=0x10 group_type=vas name="item" value_type=0x8003
PRP key=FILE_UNIQUIFIER value=0x5eed
COR time=9500 hwt=0 state=3 value="irq"
COR time=9400 hwt=0 state=0
COR time=9300 hwt=0 state=0x8002 value=0
COR time=9250 hwt=0 state=0
COR time=9240 hwt=0 state=0x8003 value=5
COR time=9230 hwt=0 state=0
COR time=9220 hwt=0 state=0x8004 value=42
STR time=9200 id=0x33 group=0x10 group_type=vas number=7
)S";
    else
        s += "PRP key=FILE_UNIQUIFIER value=0x5eed\n";
    s += R"S(STR time=9100 id=0x32 group=0x10 group_type=vas number=1
STR time=9000 id=0x32 group=0x10 group_type=vas number=0
EVT time=8000 task=0x20 text="evt"
FNC time=7000 task=0x20 kind=LEAVE address=0x1000
STK time=6000 id=0x40 group=0x10 group_type=vas text="frame"
FNC time=5000 task=0x20 kind=ENTER address=0x1000
VAR time=4000 id=0x30 group=0x10 group_type=vas task=0x20 value=1234
STR time=3500 id=0x31 group=0x10 group_type=vas task=0x20 value="hello"
STS time=3000 task=0x20 status=0
COR time=2200 hwt=1 state=1 value=0x20
STS time=2000 task=0x20 status=1
)S";
    return s;
}

// Adds a loaded trace to MatchTest. The file and its dataset belong to loaded; vas, the signals
// and the tasks handed out by the helpers point into it and are not freed by the tests. Only list
// and lists filled through a query belong to the test.
class MatchFileTest : public MatchTest {
  protected:
    void SetUp() override {
        MatchTest::SetUp();
        loaded = std::make_unique<dstest::Loaded>(match_script());
        ASSERT_NE(loaded->set, nullptr);
        // Published globally for the code that reads the dataset from daemon_state instead of
        // taking it as a parameter. The pointer is borrowed, so TearDown clears it before the
        // dataset goes away.
        daemon_state.loaded = loaded->set;
        ASSERT_EQ(loaded->set->vas_count, 1u);
        vas = loaded->set->vases[0];
    }
    void TearDown() override {
        daemon_state.loaded = nullptr;
        // The index and the list are released while the dataset still exists, and loaded.reset()
        // follows. The base TearDown comes last, in reverse order of SetUp.
        ZOQSearch_FreeNameIndex();
        free_list(&list);
        loaded.reset();
        MatchTest::TearDown();
    }

    // Frees the payloads first, while the nodes still link them, and the nodes after that. Setting
    // *l to null makes the list ready for the next search and lets TearDown call this again on a
    // list that a test has already freed.
    static void free_list(llist_node **l) {
        for (llist_node *n = *l; n; n = n->next)
            gen_free_hook(n->data);
        llist_free(*l);
        *l = nullptr;
    }
    std::vector<uint64_t> ids(llist_node *l) {
        std::vector<uint64_t> v;
        for (; l; l = l->next)
            v.push_back(*static_cast<uint64_t *>(l->data));
        // Sorted so that comparisons do not depend on the order in which a search happened to
        // collect the ids; duplicates remain visible.
        std::sort(v.begin(), v.end());
        return v;
    }

    ZOQ_Signal *signal(uint8_t kind, const char *name, uint32_t skip = 0) {
        ZOQ_Signal *sigs = nullptr;
        uint32_t n = ZOQ_GetSignals(loaded->file, &sigs);
        // skip counts matching signals and not array positions: the && chain reaches skip-- once
        // kind and name agree. With skip = 1 the first "core0" lowers it to 0 and the second one
        // is returned.
        for (uint32_t i = 0; i < n; i++)
            if (sigs[i].type == kind && sigs[i].name && std::strcmp(sigs[i].name, name) == 0 && skip-- == 0)
                return &sigs[i];
        return nullptr;
    }
    // The signal's values, oldest first.
    std::vector<ZOQ_Value> values(ZOQ_Signal *s) {
        std::vector<ZOQ_Value> out(64);
        uint32_t res = 0;
        // The range 0 to 100000 covers the script's times, the latest of which is 9500. Room for
        // 64 values is enough for its signals; a script with more per signal would need a larger
        // buffer. Entries arrive newest first, hence the reversal.
        uint32_t n = ZOQ_GetEntries(s, 0, 100000, &res, out.data(), 64);
        out.resize(n);
        std::reverse(out.begin(), out.end());
        return out;
    }
    // The function index of a name.
    uint64_t function(const char *name) {
        uint32_t count = ZOQ_GetVasExecutableInfo(vas->signal);
        for (uint32_t i = 0; i < count; i++) {
            ZOQ_Value v{};
            ZOQ_GetFunctionValue(vas->signal, i, &v);
            const char *t = ZOQ_GetString(loaded->file, v.callstack.nameId);
            if (t && std::strcmp(t, name) == 0) return i;
        }
        // Records a failure but lets the caller go on with 0, which is also a valid function
        // index; a later mismatch in the same test may just follow from this one.
        ADD_FAILURE() << "no function " << name;
        return 0;
    }
    uint64_t function_bit(const char *name) {
        ZOQ_Value v{};
        ZOQ_GetFunctionValue(vas->signal, function(name), &v);
        return v.value;
    }
    dataset_entry *task() { return vas->tasks.count ? vas->tasks.items[0] : nullptr; }

    bool wildcard(ZOQ_Signal *s, ZOQ_Value &v, const char *pattern, bool exact = false,
                  search_query *q = nullptr) {
        // Each call builds its own Request and thereby sets the global mode anew, so an earlier
        // exact call, or a set_exact before this one, has no influence here.
        Request req(pattern, exact);
        search_query all{};
        // With the masks full the default query filters nothing and the text decides. A test that
        // passes a query of its own starts from zero masks and has to open those it needs.
        all.text_mask = all.function_mask = all.status_mask = all.core_mask = all.event_mask = ~0ull;
        return ZOQSearch_MatchWildcard(&v, q ? q : &all, &req.r, nullptr, s, 0);
    }
    bool regex(ZOQ_Signal *s, ZOQ_Value &v, const char *pattern) {
        Request req(pattern, false, true);
        EXPECT_EQ(req.r.compile_status, 0) << pattern;
        return ZOQSearch_MatchRegex(&v, nullptr, &req.r, nullptr, s, 0);
    }
    std::string text(ZOQ_Signal *s, ZOQ_Value &v) {
        // A null text becomes "(none)", so a missing text can be compared like any other and stays
        // distinct from an empty one. Building the string also copies the result before the next
        // call.
        const char *t = ZOQSearch_ValueText(&v, s, 0, true);
        return t ? t : "(none)";
    }

    // FunctionMasks of pattern: the signature bits and ids of exactly names.
    void expect_function_masks(const char *pattern, const std::vector<const char *> &names) {
        free_list(&list);
        // Signature bits are combined with OR, so two functions may share one and the mask alone
        // would not show a missing name. The ids are compared as well, which makes the check
        // exact. An empty names vector demands a zero mask and an empty list.
        uint64_t expected = 0;
        std::vector<uint64_t> expected_ids;
        for (const char *n : names) {
            expected |= function_bit(n);
            expected_ids.push_back(function(n));
        }
        std::sort(expected_ids.begin(), expected_ids.end());
        EXPECT_EQ(ZOQSearch_FunctionMasks(pattern, vas, &list), expected) << pattern;
        EXPECT_EQ(ids(list), expected_ids) << pattern;
    }

    std::unique_ptr<dstest::Loaded> loaded;
    dataset_vas *vas = nullptr;
    llist_node *list = nullptr;
};

TEST_F(MatchFileTest, FunctionMasksWithTheNameFallbacks) {
    // Turns on the fallbacks, so a pattern is also tried on the unqualified name and on the name
    // without template arguments. The base TearDown restores the switch.
    xswitch_values[XSW_CPPSearch] = 1;
    const uint64_t get = function("ns::Box<int>::get(int)");
    struct {
        const char *pattern;
        std::vector<const char *> names;
    } cases[] = {
        {"get*", {"ns::Box<int>::get(int)"}},                 // the unqualified name
        {"ns::Box::get*", {"ns::Box<int>::get(int)"}},        // without template arguments
        {"get", {}},                                          // the parameter list remains
        {"operator==*", {"ns::Foo::operator==(const Foo&)"}}, // an operator
        {"operator new*", {"operator new(unsigned long)"}},
        {"WORK", {"work"}},
        {"*new*", {"operator new(unsigned long)"}},
        {"alpha_1*", {"alpha_1", "alpha_10", "alpha_11", "alpha_12"}},
        {"nothing", {}},
    };
    for (const auto &c : cases)
        expect_function_masks(c.pattern, c.names);
    (void)get;
}

TEST_F(MatchFileTest, TheTwelfthMatchingFunctionDropsTheIdList) {
    // Past eleven matches the ids are dropped but the mask stays complete, so a search still has a
    // filter covering the matching functions and must then compare names. A partial list would be
    // worse than none, as it would hide the functions left out of it.
    xswitch_values[XSW_CPPSearch] = 1;
    uint64_t expected = 0;
    for (int i = 0; i < 13; i++)
        expected |= function_bit(("alpha_" + std::to_string(i)).c_str());
    EXPECT_EQ(ZOQSearch_FunctionMasks("alpha_*", vas, &list), expected);
    EXPECT_EQ(list, nullptr);
    // Exactly eleven keep the list.
    EXPECT_NE(ZOQSearch_MatchFunctionName("alpha_*", vas, &list, 0, 1, 0, nullptr), 0u);
    free_list(&list);
    // The script defines 17 functions. Taken in script order, count - 3 is index 14, which is
    // alpha_10; walking down from there passes alpha_10 to alpha_0, eleven names, and stops at
    // "work". That is the largest number that still keeps the list.
    uint32_t count = ZOQ_GetVasExecutableInfo(vas->signal);
    ASSERT_GE(count, 15u);
    // From the last function down: the walk of 11 alpha functions (stop at the first mismatch).
    uint64_t eleven =
        ZOQSearch_MatchFunctionName("alpha_*", vas, &list, static_cast<int32_t>(count - 3), -1, 1, nullptr);
    EXPECT_NE(eleven, 0u);
    EXPECT_EQ(llist_length(list), 11);
    // Without a list, nothing is collected.
    EXPECT_EQ(ZOQSearch_MatchFunctionName("alpha_*", vas, nullptr, 0, 1, 0, nullptr), expected);
}

TEST_F(MatchFileTest, NameIndexServesSearchesWithoutCppFallbacks) {
    xswitch_values[XSW_CPPSearch] = 0;
    // Without an index every function is walked (the file's order is not sorted).
    EXPECT_EQ(ZOQSearch_FunctionMasks("work", vas, &list), function_bit("work"));
    EXPECT_EQ(ZOQSearch_FunctionMasks("alpha_12", vas, &list), function_bit("alpha_12"));
    free_list(&list);
    ZOQSearch_BuildNameIndex(loaded->set, 0);
    // The index is an array of function numbers in name order: index[i] is the function that
    // stands at place i when case is ignored, not an address or a name id.
    const uint64_t *index = ZOQSearch_NameIndexOf(vas);
    ASSERT_NE(index, nullptr);
    uint32_t count = ZOQ_GetVasExecutableInfo(vas->signal);
    std::vector<std::string> names;
    for (uint32_t i = 0; i < count; i++) {
        ZOQ_Value v{};
        ZOQ_GetFunctionValue(vas->signal, index[i], &v);
        names.push_back(ZOQ_GetString(loaded->file, v.callstack.nameId));
    }
    // Comparing neighbours is enough to prove the whole order. The comparison ignores case like
    // the wildcard search does, since the run of names for a prefix is contiguous only if both
    // fold letters alike.
    for (size_t i = 1; i < names.size(); i++)
        EXPECT_LE(strcasecmp(names[i - 1].c_str(), names[i].c_str()), 0) << names[i - 1] << " " << names[i];

    struct {
        const char *pattern;
        std::vector<const char *> names;
    } cases[] = {
        {"alpha_1*", {"alpha_1", "alpha_10", "alpha_11", "alpha_12"}}, // the prefix run of the index
        {"ALPHA_3", {"alpha_3"}},
        {"work", {"work"}},
        {"get*", {}},                          // no fallbacks without CPPSearch
        {"*get*", {"ns::Box<int>::get(int)"}}, // not a prefix: every function is walked
        {"zzz*", {}},
    };
    for (const auto &c : cases)
        expect_function_masks(c.pattern, c.names);
    // Built once; freed with the table.
    ZOQSearch_BuildNameIndex(loaded->set, 0);
    // The same pointer proves that the second build kept the table instead of making an equal one.
    EXPECT_EQ(ZOQSearch_NameIndexOf(vas), index);
    ZOQSearch_BuildNameIndex(loaded->set, 7); // no such address space
    // Another dataset gets a table of its own.
    {
        dstest::Loaded other(match_script(false));
        ASSERT_NE(other.set, nullptr);
        // One table exists at a time: building for another dataset replaces the former one, so the
        // lookup for vas turns null and the pointer in index must not be used from here on.
        ZOQSearch_BuildNameIndex(other.set, 0);
        EXPECT_EQ(ZOQSearch_NameIndexOf(vas), nullptr);
        EXPECT_NE(ZOQSearch_NameIndexOf(other.set->vases[0]), nullptr);
    }
    ZOQSearch_BuildNameIndex(loaded->set, 0);
    EXPECT_NE(ZOQSearch_NameIndexOf(vas), nullptr);
    ZOQSearch_FreeNameIndex();
    EXPECT_EQ(ZOQSearch_NameIndexOf(vas), nullptr);
}

TEST_F(MatchFileTest, StatusValueMasksWithOnCoreTexts) {
    dataset_entry *t = task();
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(loaded->set->core_count, 2u);
    ZOQ_File *f = loaded->file;
    // The signature depends on the status number. "Running on Core 1" therefore yields the same
    // bit as "Running", and the core has to be checked later on each value.
    const uint64_t running = ZOQ_SignatureOfStatus(0, false, 0), waiting = ZOQ_SignatureOfStatus(1, false, 0);
    struct {
        const char *pattern;
        uint64_t expected;
    } cases[] = {
        {"Running", running},           {"run*", running},
        {"Running on Core 1", running},                           // per-core value, two cores
        {"Running on Core 2", 0},       {"Waiting on Core 0", 0}, // not a per-core value
        {"*ing", running | waiting},    {"Idle", 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(ZOQSearch_StatusValueMasks(c.pattern, f, nullptr, t->status_enum, loaded->set), c.expected)
            << c.pattern;
    EXPECT_EQ(ZOQSearch_StatusValueMasks("*", f, nullptr, 0x8000 | 0x7FFE, loaded->set), 0u); // no such enum
    EXPECT_EQ(ZOQSearch_EnumMasks("x", f, nullptr), ~0ull);
}

TEST_F(MatchFileTest, EnumValueMasksOfPairs) {
    // A wildcard enumeration's texts depend on each record's number: any may match.
    EXPECT_EQ(ZOQSearch_EnumValueMasks("nothing", loaded->file, nullptr), ~0ull);

    // Uses the script without wildcard enumerations, so the masks can be exact. Both texts of a
    // pair lead to the bit of its number: "ROUGE" and "red" give number 0, and "*e*" also reaches
    // "green", whose second text is null.
    dstest::Loaded plain(match_script(false));
    ASSERT_NE(plain.file, nullptr);
    struct {
        const char *pattern;
        uint64_t expected;
    } cases[] = {
        {"red", ZOQ_SignatureOfInt(0)},
        {"ROUGE", ZOQ_SignatureOfInt(0)},
        {"green", ZOQ_SignatureOfInt(1)},
        {"*e*", ZOQ_SignatureOfInt(0) | ZOQ_SignatureOfInt(1)},
        {"Running", 0}, // status enumerations are left out
        {"blue", 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(ZOQSearch_EnumValueMasks(c.pattern, plain.file, nullptr), c.expected) << c.pattern;
}

TEST_F(MatchFileTest, CoreValuesOfEveryCode) {
    ZOQ_Signal *core0 = signal(ZOQ_KindCore, "core0", 1); // the depth-1 item holds the states
    ZOQ_Signal *core1 = signal(ZOQ_KindCore, "core1");
    ASSERT_NE(core0, nullptr);
    ASSERT_NE(core1, nullptr);
    std::vector<ZOQ_Value> states = values(core0);
    // Returns a reference into states, so that vector must keep its size while the references
    // below are in use. Code 0 occurs three times and the oldest is taken.
    auto by_code = [&](uint16_t code) -> ZOQ_Value & {
        for (ZOQ_Value &v : states)
            if (v.core.code == code) return v;
        ADD_FAILURE() << "no core state " << code;
        return states.at(0);
    };
    // Checked before the lookups, because by_code falls back to states.at(0), which throws on an
    // empty vector.
    ASSERT_EQ(states.size(), 7u);
    ZOQ_Value &item = by_code(0x8003), &none = by_code(0), &pair = by_code(0x8002), &irq = by_code(3);
    ZOQ_Value &formats = by_code(0x8004);

    EXPECT_TRUE(wildcard(core0, irq, "IR*"));
    EXPECT_FALSE(wildcard(core0, irq, "IR*", true));
    EXPECT_TRUE(regex(core0, irq, "^irq$"));
    EXPECT_EQ(text(core0, irq), "irq");

    EXPECT_TRUE(wildcard(core0, pair, "red"));   // the second handle
    EXPECT_TRUE(wildcard(core0, pair, "rouge")); // else the first
    EXPECT_FALSE(wildcard(core0, pair, "green"));
    EXPECT_EQ(text(core0, pair), "rouge");
    EXPECT_TRUE(regex(core0, pair, "^rou"));

    // A wildcard enumeration formats its texts with the value's number; the
    // text from the file may not read arguments it was not given.
    EXPECT_TRUE(wildcard(core0, item, "Item 5"));
    // The number from the record decides the text: the state holds 5, so "Item %d" becomes "Item
    // 5", and a pattern with 6 must fail although the format is the same.
    EXPECT_FALSE(wildcard(core0, item, "Item 6"));
    EXPECT_EQ(text(core0, item), "Slot 5 %s %n %*d %p");
    EXPECT_TRUE(regex(core0, item, "^Slot 5 "));

    // Only the first integer conversion with a short width takes the
    // argument (as a 64-bit number); the rest stays literal text.
    EXPECT_TRUE(wildcard(core0, formats, "No 00042|%-3d|%99999d|%.2s|%I64d%", true));
    EXPECT_EQ(text(core0, formats), "(none)"); // its first handle is null

    // A null text: no match, no text.
    EXPECT_FALSE(wildcard(core0, none, "*"));
    EXPECT_EQ(text(core0, none), "(none)");

    // The thread of code 1, by its status signal's name and address space.
    std::vector<ZOQ_Value> threads = values(core1);
    ASSERT_EQ(threads.size(), 1u);
    // The thread can be matched as "main" or as "main@proc". The process name counts only behind
    // the @, so "proc" alone fails and "ma*@PROC" succeeds.
    ZOQ_Value &thread = threads[0];
    ASSERT_EQ(thread.core.code, 1);
    ASSERT_NE(thread.core.status, nullptr);
    EXPECT_TRUE(wildcard(core1, thread, "main"));
    EXPECT_TRUE(wildcard(core1, thread, "ma*@PROC"));
    EXPECT_FALSE(wildcard(core1, thread, "main@other"));
    EXPECT_FALSE(wildcard(core1, thread, "proc"));
    EXPECT_EQ(text(core1, thread), "main@proc");
    EXPECT_TRUE(regex(core1, thread, "^main@proc$"));

    // The core mask filters first.
    search_query q{};
    // q has a zero core mask, so the value is refused although the pattern "irq" would match its
    // text.
    EXPECT_FALSE(wildcard(core0, irq, "irq", false, &q));

    // A thread whose status signal no task holds gives no text and no match.
    ZOQ_Value orphan = thread;
    // A copy is changed, so threads keeps its real value. The signal is a genuine status signal,
    // but no task of the dataset holds it, and the thread lookup therefore comes back empty.
    orphan.core.status = signal(ZOQ_KindStatus, "System Load");
    ASSERT_NE(orphan.core.status, nullptr);
    EXPECT_EQ(text(core1, orphan), "(none)");
    EXPECT_FALSE(regex(core1, orphan, ".*"));
}

TEST_F(MatchFileTest, StatusEventCallAndStackValues) {
    dataset_entry *t = task();
    ASSERT_NE(t, nullptr);
    ZOQ_Signal *status = t->status;
    ASSERT_NE(status, nullptr);
    std::vector<ZOQ_Value> st = values(status);
    ASSERT_EQ(st.size(), 2u);
    // Oldest first: "Waiting" was recorded at 2000 and "Running" at 3000.
    ZOQ_Value &waiting = st[0], &running = st[1];
    EXPECT_EQ(text(status, running), "Running on Core 0");
    EXPECT_EQ(text(status, waiting), "Waiting");
    EXPECT_TRUE(wildcard(status, running, "Running"));
    EXPECT_TRUE(wildcard(status, running, "*on Core 0"));
    EXPECT_FALSE(wildcard(status, running, "*on Core 1"));
    EXPECT_FALSE(wildcard(status, waiting, "*on Core*"));
    EXPECT_TRUE(regex(status, running, "on Core 0$"));
    search_query q{};
    // The mask holds the bit of "Waiting" alone, so the running value is refused even for "*",
    // which would match its text.
    q.status_mask = ZOQSearch_StatusValueMasks("Waiting", loaded->file, nullptr, t->status_enum, loaded->set);
    EXPECT_TRUE(wildcard(status, waiting, "Waiting", false, &q));
    EXPECT_FALSE(wildcard(status, running, "*", false, &q));

    ZOQ_Signal *event = t->event;
    ASSERT_NE(event, nullptr);
    std::vector<ZOQ_Value> ev = values(event);
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_TRUE(wildcard(event, ev[0], "EVT"));
    EXPECT_EQ(text(event, ev[0]), "evt");
    EXPECT_TRUE(regex(event, ev[0], "^evt$"));

    ZOQ_Signal *calls = signal(ZOQ_KindCallstack, "main");
    ASSERT_NE(calls, nullptr);
    std::vector<ZOQ_Value> cs = values(calls);
    ASSERT_EQ(cs.size(), 1u);
    ZOQ_Value &call = cs[0];
    EXPECT_EQ(text(calls, call), "ns::Box<int>::get(int)");
    EXPECT_TRUE(wildcard(calls, call, "get*"));
    EXPECT_TRUE(wildcard(calls, call, "ns::Box::get*"));
    EXPECT_FALSE(wildcard(calls, call, "get*", true)); // no fallbacks in exact mode
    EXPECT_TRUE(wildcard(calls, call, "ns::Box<int>::get(int)", true));
    EXPECT_TRUE(regex(calls, call, "Box<int>"));
    // The query's function ids decide before the name.
    search_query q2{};
    q2.function_mask = ~0ull;
    free_list(&list);
    xswitch_values[XSW_CPPSearch] = 1;
    // The search for "get*" fills q2.functions with the id of the called function. That id is
    // enough for a match, which is why the next call succeeds with "zzz"; with a zero
    // function_mask the id no longer helps.
    ZOQSearch_FunctionMasks("get*", vas, &q2.functions);
    EXPECT_TRUE(wildcard(calls, call, "zzz", false, &q2));
    q2.function_mask = 0;
    EXPECT_FALSE(wildcard(calls, call, "get*", false, &q2));
    // This list hangs on the query and not on the fixture, so TearDown would not release it.
    free_list(&q2.functions);

    ZOQ_Signal *stack = signal(ZOQ_KindStack, "stk");
    ASSERT_NE(stack, nullptr);
    std::vector<ZOQ_Value> sk = values(stack);
    ASSERT_FALSE(sk.empty());
    EXPECT_EQ(text(stack, sk[0]), "frame");
    EXPECT_TRUE(wildcard(stack, sk[0], "fr*"));
    EXPECT_TRUE(regex(stack, sk[0], "^frame$"));
    // A copy with value 0 stands for an entry without a signature: neither "*" nor ".*" may match
    // it, though the other fields still lead to "frame".
    ZOQ_Value empty = sk[0];
    empty.value = 0;
    EXPECT_FALSE(wildcard(stack, empty, "*"));
    EXPECT_FALSE(regex(stack, empty, ".*"));
}

TEST_F(MatchFileTest, StringValuesPlainAndFromEnumerations) {
    ZOQ_Signal *label = signal(ZOQ_KindStringVariable, "label");
    ZOQ_Signal *colour = signal(ZOQ_KindStringVariable, "colour");
    ZOQ_Signal *item = signal(ZOQ_KindStringVariable, "item");
    ASSERT_NE(label, nullptr);
    ASSERT_NE(colour, nullptr);
    ASSERT_NE(item, nullptr);

    std::vector<ZOQ_Value> l = values(label);
    ASSERT_EQ(l.size(), 1u);
    EXPECT_EQ(text(label, l[0]), "hello");
    EXPECT_TRUE(wildcard(label, l[0], "HEL*"));
    EXPECT_FALSE(wildcard(label, l[0], "HEL*", true));
    EXPECT_TRUE(regex(label, l[0], "^hel+o$"));
    search_query q{};
    EXPECT_FALSE(wildcard(label, l[0], "hello", false, &q)); // masked by the text mask

    std::vector<ZOQ_Value> c = values(colour);
    ASSERT_EQ(c.size(), 2u);
    // A string variable shows the pair's a text, here "red", while the core state with the same
    // pair shows b, "rouge". The two kinds read the handles in opposite order, so a change for one
    // must not be carried over to the other.
    EXPECT_EQ(text(colour, c[0]), "red");
    EXPECT_EQ(text(colour, c[1]), "green");
    EXPECT_TRUE(wildcard(colour, c[0], "red"));
    EXPECT_TRUE(wildcard(colour, c[1], "green"));
    EXPECT_FALSE(wildcard(colour, c[1], "red"));
    EXPECT_TRUE(regex(colour, c[1], "^gr"));

    std::vector<ZOQ_Value> i = values(item);
    ASSERT_EQ(i.size(), 1u);
    EXPECT_EQ(text(item, i[0]), "Item 7");
    EXPECT_TRUE(wildcard(item, i[0], "item 7"));
    EXPECT_TRUE(wildcard(item, i[0], "Slot 7*")); // the pair's other text
    EXPECT_TRUE(regex(item, i[0], "^Item 7$"));
}

TEST_F(MatchFileTest, GenericValuesByTheirRecordText) {
    // A separate file, since the common script has no generic records. Both records store a 4-byte
    // unsigned field at offset 0, and its decimal text is what the patterns see.
    dstest::Loaded g(R"S(TGT frequency=1000000000
ADL id=0x10 name="proc" exe="proc.elf"
GTF type=0 name="count" field_type=UINT size=4 last=1 raw_link=0xffff sum_link=0xffff
GDL name="gen" id=0x50 group=0x10 group_type=vas type=0
PRP key=FILE_UNIQUIFIER value=0x5eed
GEN time=3000 id=0x50 group=0x10 group_type=vas raw@0:4=77
GEN time=2000 id=0x50 group=0x10 group_type=vas raw@0:4=5
)S");
    ASSERT_NE(g.file, nullptr);
    ZOQ_Signal *sigs = nullptr, *gen = nullptr;
    uint32_t n = ZOQ_GetSignals(g.file, &sigs);
    for (uint32_t i = 0; i < n; i++)
        if (sigs[i].type == ZOQ_KindGeneric) gen = &sigs[i];
    ASSERT_NE(gen, nullptr);
    std::vector<ZOQ_Value> out(8);
    uint32_t res = 0;
    // The call fills the eight elements before resize runs, since its result is the argument.
    // Shrinking then keeps the entries at the front, newest first, as they are not reversed here.
    out.resize(ZOQ_GetEntries(gen, 0, 100000, &res, out.data(), 8));
    ASSERT_EQ(out.size(), 2u);
    ZOQ_Value &newest = out[0], &oldest = out[1];
    EXPECT_EQ(text(gen, newest), "77");
    EXPECT_EQ(text(gen, oldest), "5");
    EXPECT_EQ(std::string(ZOQSearch_TypeWord(gen)), "\"Value\"");
    EXPECT_TRUE(wildcard(gen, newest, "7*"));
    EXPECT_FALSE(wildcard(gen, oldest, "7*"));
    EXPECT_TRUE(regex(gen, oldest, "^5$"));
    ZOQ_Value none = newest;
    none.value = 0; // no signature: nothing to match
    EXPECT_FALSE(wildcard(gen, none, "*"));
}

TEST_F(MatchFileTest, FindStatusThreadIsTheTaskHoldingTheSignal) {
    dataset_entry *t = task();
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(ZOQSearch_FindStatusThread(t->status, loaded->set), t);
    // A status signal that belongs to no task must give null and not some default task; the core
    // texts rely on this to report a thread without a name.
    EXPECT_EQ(ZOQSearch_FindStatusThread(signal(ZOQ_KindStatus, "System Load"), loaded->set), nullptr);
}

} // namespace
