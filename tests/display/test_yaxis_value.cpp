// Value texts of samples, plain and display forms of numbers, digit grouping
// and the locale's separators. The locales are compiled once with localedef
// into a folder of the build tree and selected through LOCPATH and LC_ALL.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <cctype>
#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "display/yaxis_value.h"
#include "foundation/genalloc.h"
#include "foundation/genformat.h"
#include "locale_builder.h"
#include "runloop/xswitch.h"

namespace {

using testutil::locale_error;
using testutil::kLocaleDir;

// Selects the user's locale for the next read of the separators.
void select_locale(const char *name) {
    // LC_ALL outranks the other LC_ variables and LANG, so it alone decides the locale. The reset
    // comes last: the separators are cached, and without it the next read would still give those
    // of the locale selected before.
    setenv("LOCPATH", kLocaleDir.c_str(), 1);
    setenv("LC_ALL", name, 1);
    YAxis_ResetLocale();
}

// This is a macro because GTEST_FAIL returns from the function it stands in; inside a helper
// function it would leave only the helper, and the test would go on without its locale. The
// do/while makes it a single statement, so it can follow an unbraced else. "C" is exempt since it
// needs no compiled folder.
#define USE_LOCALE(name)                                                                                     \
    do {                                                                                                     \
        std::string name_(name);                                                                             \
        if (name_ != "C" && !locale_error(name_).empty())                                                   \
            GTEST_FAIL() << locale_error(name_);                                                             \
        select_locale(name_.c_str());                                                                        \
    } while (0)

// Takes over the text: it is copied, then freed with gen_free_hook. A null text becomes "<NULL>",
// so that a missing text fails the comparison with a readable message instead of building a
// std::string from a null pointer.
std::string take(char *text) {
    std::string s = text != nullptr ? text : "<NULL>";
    gen_free_hook(text);
    return s;
}

// A double sample travels as its bit pattern in the 64-bit sample word. A plain cast would convert
// the value instead, turning 1.5 into 1.
uint64_t bits(double d) {
    uint64_t u;
    std::memcpy(&u, &d, sizeof u);
    return u;
}

// The conversion is modulo 2^64, so a negative value fills the whole word with its sign: -1
// becomes 0xffffffffffffffff.
uint64_t word(int64_t v) { return static_cast<uint64_t>(v); }

// The switches, the environment and the cached separators belong to the whole process, so they are
// put back both before and after a test. The switches are cleared before select_locale, because
// they influence the separators and its reset makes the next read see them as cleared.
class YAxisValue : public ::testing::Test {
  protected:
    void SetUp() override {
        xswitch_values[XSW_Val3] = 0;
        xswitch_values[XSW_Val3SearchOnly] = 0;
        select_locale("C");
    }
    void TearDown() override {
        xswitch_values[XSW_Val3] = 0;
        xswitch_values[XSW_Val3SearchOnly] = 0;
        select_locale("C");
    }
};

// The type says how the raw sample word is read. In the tables below 1 and 2 are unsigned, 3 and 4
// signed, 5 a double and 7 a truth value; 0, 6, 8 and 0xFFFF give no text. Mode 3 asks for
// hexadecimal, which for a double means the ungrouped text.
struct value_case {
    uint16_t type;
    uint64_t sample;
    int32_t mode;
    const char *text; // nullptr: no text
};

// EXPECT does not stop the loop, so one run reports every wrong row by its index. Rows without a
// text go a separate way, since a std::string cannot be compared with a null C string; the free
// there releases a text that should not have come.
void expect_values(const value_case *cases, size_t n) {
    for (size_t i = 0; i < n; i++) {
        const value_case &c = cases[i];
        char *text = YAxis_ValueToString(c.type, c.sample, c.mode);
        if (c.text == nullptr) {
            EXPECT_EQ(text, nullptr) << "case " << i;
            gen_free_hook(text);
        } else {
            EXPECT_EQ(take(text), c.text) << "case " << i << " type " << c.type << " mode " << c.mode;
        }
    }
}

TEST_F(YAxisValue, TextsWithCommaGroupsAndPoint) {
    USE_LOCALE("en_US.UTF-8");
    // The byte 0xFF separates groups of three fraction digits, counted from the point. Its literal
    // is split, as in "\xFF" "89", because a hex escape takes all hex digits that follow it. The
    // doubles mark where the exponent form starts: 123456789 is still written out, while 1e9
    // becomes 1E+09.
    const value_case cases[] = {
        {1, 1234567, 0, "1,234,567"},
        {3, word(-1234567), 0, "-1,234,567"},
        {1, 0, 0, "0"},
        {1, 999, 0, "999"},
        {1, 1000, 0, "1,000"},
        {4, word(-100), 0, "-100"},
        {4, word(-1000), 0, "-1,000"},
        {2, UINT64_MAX, 0, "18,446,744,073,709,551,615"},
        {4, word(INT64_MIN), 0, "-9,223,372,036,854,775,808"},
        // The 32-bit types show the whole sample word.
        {1, 0x100000000ull, 0, "4,294,967,296"},
        {3, word(-5000000000ll), 0, "-5,000,000,000"},
        // Modes other than hexadecimal all give the decimal display form.
        {1, 1234567, 1, "1,234,567"},
        {1, 1234567, 2, "1,234,567"},
        {1, 255, 3, "0xff"},
        {2, 0, 3, "0x0"},
        {3, word(-1), 3, "0xffffffffffffffff"},
        {4, word(-2), 3, "0xfffffffffffffffe"},
        {3, 1234567, 3, "0x12d687"},
        {5, bits(1234.56789), 0, "1,234.567\xFF" "89"},
        {5, bits(1.5e20), 0, "1.5E+20"},
        {5, bits(1.23456789e-10), 0, "1.234\xFF" "567\xFF" "89E-10"},
        {5, bits(1.23456789e20), 0, "1.234\xFF" "567\xFF" "89E+20"},
        {5, bits(-0.000123456789), 0, "-0.000\xFF" "123\xFF" "456\xFF" "789"},
        {5, bits(123456789.0), 0, "123,456,789"},
        {5, bits(1e9), 0, "1E+09"},
        {5, bits(0.5), 0, "0.5"},
        {5, bits(-1234.5), 0, "-1,234.5"},
        {5, bits(1234.56789), 3, "1234.56789"},
        {5, bits(1.5e20), 3, "1.5E+20"},
        {5, bits(std::numeric_limits<double>::infinity()), 0, "inf"},
        {5, bits(-std::numeric_limits<double>::infinity()), 0, "-inf"},
        {5, bits(std::numeric_limits<double>::quiet_NaN()), 0, "nan"},
        {7, 1, 0, "true"},
        {7, 5, 0, "true"},
        {7, 1ull << 63, 0, "true"},
        {7, 0, 0, "false"},
        {7, 7, 3, "true"},
        {7, 0, 3, "false"},
        {0, 1234, 0, nullptr},
        {6, 1234, 0, nullptr},
        {8, 1234, 0, nullptr},
        {0xFFFF, 1234, 3, nullptr},
    };
    expect_values(cases, std::size(cases));
}

// Formatting elsewhere in the process keeps its own exponent and digits,
// whatever the value texts made before.
TEST_F(YAxisValue, LeavesOtherFormattingAlone) {
    // German is chosen because its decimal point is a comma: a locale that leaked into the process
    // would show up as "1,5E+20" in the buffer.
    USE_LOCALE("de_DE.UTF-8");
    // Types 0, 6 and 8 yield no text, so the paths that return early are covered too, and
    // gen_free_hook is handed a null pointer there.
    for (uint16_t type : {0, 5, 6, 7, 8}) {
        char *text = YAxis_ValueToString(type, bits(1.5e20), 0);
        gen_free_hook(text);
        char buffer[64];
        // Three conversions show different leaks: %.9G the digits and the upper-case exponent, %e
        // the default of six digits, and %.2f a fixed count of decimals.
        gen_snprintf(buffer, sizeof buffer, "%.9G|%e|%.2f", 1.5e20, 1.5e20, 2.5);
        EXPECT_STREQ(buffer, "1.5E+20|1.500000e+20|2.50") << "after type " << type;
    }
}

struct locale_case {
    const char *locale;
    char point, thousands;
    const char *integer;  // 1234567 as UINT64
    const char *negative; // -1234567 as INT32
    const char *fraction; // 1234.56789 as DOUBLE
    const char *exponent; // 1.5e20 as DOUBLE
};

// The C locale and the fallback for a locale that cannot be loaded have no
// thousands separator: a blank groups the digits. Multibyte and high-byte
// separators become a blank as well.
const locale_case kLocaleCases[] = {
    {"C", '.', ' ', "1 234 567", "-1 234 567", "1 234.567\xFF" "89", "1.5E+20"},
    {"xx_YY.UTF-8", '.', ' ', "1 234 567", "-1 234 567", "1 234.567\xFF" "89", "1.5E+20"},
    {"en_US.UTF-8", '.', ',', "1,234,567", "-1,234,567", "1,234.567\xFF" "89", "1.5E+20"},
    {"de_DE.UTF-8", ',', '.', "1.234.567", "-1.234.567", "1.234,567\xFF" "89", "1,5E+20"},
    {"fr_FR.UTF-8", ',', ' ', "1 234 567", "-1 234 567", "1 234,567\xFF" "89", "1,5E+20"},
    {"xx_NB.ISO-8859-1", ',', ' ', "1 234 567", "-1 234 567", "1 234,567\xFF" "89", "1,5E+20"},
};

// Deriving from YAxisValue brings its clearing of switches and separators to the parameterised
// tests. Each TEST_P runs once per row of kLocaleCases, so six rows and four tests make 24 runs.
class YAxisLocale : public YAxisValue, public ::testing::WithParamInterface<locale_case> {};

TEST_P(YAxisLocale, SeparatorsAndTexts) {
    const locale_case &c = GetParam();
    if (std::string(c.locale) == "xx_YY.UTF-8")
        select_locale(c.locale); // deliberately unknown: no build needed
    else
        USE_LOCALE(c.locale);
    // The outputs start at 0, which no row expects, so a separator that is not written fails the
    // comparison.
    char point = 0, thousands = 0, fraction = 0;
    YAxis_GetSeparators(&point, &thousands, &fraction);
    EXPECT_EQ(point, c.point);
    EXPECT_EQ(thousands, c.thousands);
    EXPECT_EQ(fraction, '\xFF');
    EXPECT_EQ(take(YAxis_ValueToString(2, 1234567, 0)), c.integer);
    EXPECT_EQ(take(YAxis_ValueToString(3, word(-1234567), 0)), c.negative);
    EXPECT_EQ(take(YAxis_ValueToString(5, bits(1234.56789), 0)), c.fraction);
    EXPECT_EQ(take(YAxis_ValueToString(5, bits(1.5e20), 0)), c.exponent);
    // Hexadecimal and the plain double text are never localised.
    EXPECT_EQ(take(YAxis_ValueToString(5, bits(1234.56789), 3)), "1234.56789");
    EXPECT_EQ(take(YAxis_ValueToString(2, 1234567, 3)), "0x12d687");
}

// With Val3 or Val3SearchOnly the separators are "." and "," whatever the
// locale says.
TEST_P(YAxisLocale, Val3ForcesPointAndComma) {
    const locale_case &c = GetParam();
    if (std::string(c.locale) == "xx_YY.UTF-8")
        select_locale(c.locale);
    else
        USE_LOCALE(c.locale);
    // Each switch is tried alone. Both are cleared first, so the second round does not pass merely
    // because Val3 is still on.
    for (xswitch_index sw : {XSW_Val3, XSW_Val3SearchOnly}) {
        xswitch_values[XSW_Val3] = 0;
        xswitch_values[XSW_Val3SearchOnly] = 0;
        xswitch_values[sw] = 1;
        // Needed after the switches change, as the separators are cached; without it the second
        // round would only see the values of the first.
        YAxis_ResetLocale();
        char point = 0, thousands = 0, fraction = 0;
        YAxis_GetSeparators(&point, &thousands, &fraction);
        EXPECT_EQ(point, '.') << "switch " << sw;
        EXPECT_EQ(thousands, ',') << "switch " << sw;
        EXPECT_EQ(fraction, '\xFF') << "switch " << sw;
        // The value text is checked as well as the separators. Under de_DE it would otherwise read
        // "1.234,567" and so on, so this shows that the formatting follows the forced pair.
        EXPECT_EQ(take(YAxis_ValueToString(5, bits(1234.56789), 0)), "1,234.567\xFF" "89") << "switch " << sw;
    }
}

// Reading the user's locale leaves the process's locale as it was.
TEST_P(YAxisLocale, ProcessLocaleUnchanged) {
    const locale_case &c = GetParam();
    if (std::string(c.locale) == "xx_YY.UTF-8")
        select_locale(c.locale);
    else
        USE_LOCALE(c.locale);
    // With a null name setlocale only reports the current locale. The result is copied because a
    // later setlocale call may overwrite the string it points to.
    std::string before = setlocale(LC_ALL, nullptr);
    // Null is allowed for separators the caller does not want. The cache was reset by
    // select_locale just before, so this call does read the user's locale, which is the step that
    // might disturb the process.
    YAxis_GetSeparators(nullptr, nullptr, nullptr);
    EXPECT_EQ(std::string(setlocale(LC_ALL, nullptr)), before);
    EXPECT_STREQ(localeconv()->decimal_point, ".");
}

// Every value text goes back to the plain text the runtime writes, and that
// plain text to the same display text.
TEST_P(YAxisLocale, RoundTrip) {
    const locale_case &c = GetParam();
    if (std::string(c.locale) == "xx_YY.UTF-8")
        select_locale(c.locale);
    else
        USE_LOCALE(c.locale);
    // The list holds both ends of the double range, negative zero, and 999999999 beside 1e9, where
    // the exponent form begins. Texts are compared rather than doubles, so digits that the format
    // drops do not matter.
    const double doubles[] = {0.0,     -0.0,        1.0,         -1.0,     0.001,    1234.56789, -1234.56789,
                              1.5e20,  1.23456e-10, 123456789.0, 1e9,      -9.87e-5, 3.14159265, 1e300,
                              -1e-300, 999999999.0, 12345.6789,  0.123456, 1e-5,     4.9e-324,   1.7976931348623157e308};
    struct sample {
        uint16_t type;
        uint64_t word;
    };
    std::vector<sample> samples;
    for (double d : doubles)
        samples.push_back({5, bits(d)});
    // These texts contain no digits and have to pass through both directions unchanged.
    samples.push_back({5, bits(std::numeric_limits<double>::infinity())});
    samples.push_back({5, bits(std::numeric_limits<double>::quiet_NaN())});
    // The element type is spelled out because a bare list mixing int and uint64_t values has no
    // single type to deduce. 999 and 1000 lie on either side of the first thousands separator.
    for (uint64_t u : std::initializer_list<uint64_t>{0, 7, 999, 1000, 65536, 1234567, UINT64_MAX})
        samples.push_back({2, u});
    for (int64_t v : std::initializer_list<int64_t>{-1, -999, -1000, -1234567, INT64_MIN, INT64_MAX})
        samples.push_back({4, word(v)});
    for (const sample &s : samples) {
        // For integers the plain text is written here, since mode 3 would give them in
        // hexadecimal.
        char plain[YAXIS_TEXT_SIZE];
        // The plain text: the runtime's own form, as mode 3 gives it for doubles.
        if (s.type == 5)
            YAxis_CopyText(plain, take(YAxis_ValueToString(5, s.word, 3)).c_str());
        else if (s.type == 2)
            gen_snprintf(plain, sizeof plain, "%llu", static_cast<unsigned long long>(s.word));
        else
            gen_snprintf(plain, sizeof plain, "%lld", static_cast<long long>(s.word));
        std::string display = take(YAxis_ValueToString(s.type, s.word, 0));
        char text[YAXIS_TEXT_SIZE];
        YAxis_CopyText(text, display.c_str());
        // The two checks depend on their order: the second call takes the buffer as the first left
        // it. In de_DE, 1234.56789 starts as "1.234,567" with the half space and "89", becomes
        // "1234.56789" and is then grouped again.
        EXPECT_STREQ(YAxis_LocalizeNumber(text, false), plain) << "display " << display;
        EXPECT_EQ(std::string(YAxis_LocalizeNumber(text, true)), display) << "plain " << plain;
    }
}

INSTANTIATE_TEST_SUITE_P(Locales, YAxisLocale, ::testing::ValuesIn(kLocaleCases),
                         [](const ::testing::TestParamInfo<locale_case> &info) {
                             // Google Test accepts only letters, digits and underscores in these
                             // names, so "xx_NB.ISO-8859-1" becomes "xx_NB_ISO_8859_1". The cast
                             // is needed because isalnum is undefined for negative char values.
                             std::string name;
                             for (const char *p = info.param.locale; *p; p++)
                                 name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             return name;
                         });

// The separators are read once and kept until the locale is reset.
TEST_F(YAxisValue, SeparatorsCachedUntilReset) {
    // German is selected first only to make sure that it is built, since the plain setenv further
    // down does not check this. The English locale, selected last, is the one in force for the
    // first read.
    USE_LOCALE("de_DE.UTF-8");
    USE_LOCALE("en_US.UTF-8");
    char point = 0, thousands = 0;
    YAxis_GetSeparators(&point, &thousands, nullptr);
    EXPECT_EQ(point, '.');
    EXPECT_EQ(thousands, ',');
    setenv("LC_ALL", "de_DE.UTF-8", 1);
    YAxis_GetSeparators(&point, &thousands, nullptr);
    EXPECT_EQ(point, '.') << "read again without a reset";
    EXPECT_EQ(thousands, ',');
    YAxis_ResetLocale();
    YAxis_GetSeparators(&point, &thousands, nullptr);
    EXPECT_EQ(point, ',');
    EXPECT_EQ(thousands, '.');
}

// A process running in another locale than the user's keeps it: the read
// takes the user's separators without switching the process over.
TEST_F(YAxisValue, ProcessInOtherLocaleKeepsIt) {
    USE_LOCALE("en_US.UTF-8");
    USE_LOCALE("de_DE.UTF-8");
    // An empty name makes the process take its locale from the environment, here de_DE, which was
    // selected last.
    ASSERT_NE(setlocale(LC_ALL, ""), nullptr);
    std::string before = setlocale(LC_ALL, nullptr);
    setenv("LC_ALL", "en_US.UTF-8", 1);
    YAxis_ResetLocale();
    char point = 0, thousands = 0;
    YAxis_GetSeparators(&point, &thousands, nullptr);
    std::string after = setlocale(LC_ALL, nullptr);
    // Copied at once, because localeconv returns shared storage that the switch back to "C" may
    // change.
    std::string process_point = localeconv()->decimal_point;
    // The fixture restores only the environment and the cache, so the process locale has to be put
    // back here or later tests would run in German.
    setlocale(LC_ALL, "C");
    EXPECT_EQ(after, before);
    EXPECT_EQ(process_point, ",");
    EXPECT_EQ(point, '.');
    EXPECT_EQ(thousands, ',');
}

// Display texts given to the plain conversion, also ones the value text
// would not make.
TEST_F(YAxisValue, DisplayToPlain) {
    // In German the dot is dropped and the comma becomes a dot, and both must be judged by the
    // input text. That is why the row with two half spaces, a dot and a comma leaves exactly one
    // ".".
    USE_LOCALE("de_DE.UTF-8");
    struct {
        const char *display, *plain;
    } cases[] = {
        {"1.234,567\xFF" "89", "1234.56789"},
        {"-1.234.567", "-1234567"},
        {"1,5E+20", "1.5E+20"},
        {"\xFF\xFF.,", "."},
        {"", ""},
        {"abc", "abc"},
    };
    for (const auto &c : cases) {
        char text[YAXIS_TEXT_SIZE];
        YAxis_CopyText(text, c.display);
        EXPECT_STREQ(YAxis_LocalizeNumber(text, false), c.plain) << c.display;
    }
}

// The conversion never leaves the 512-byte text unterminated.
TEST_F(YAxisValue, LocalizeKeepsTheTextInItsBuffer) {
    USE_LOCALE("en_US.UTF-8");
    char text[YAXIS_TEXT_SIZE];
    // Letters are used because they are not grouped, so the only change expected is the NUL in the
    // last byte, leaving 511 characters. strnlen keeps the check itself inside the array should
    // that NUL be missing.
    std::memset(text, 'a', sizeof text); // no terminator at all
    YAxis_LocalizeNumber(text, true);
    EXPECT_EQ(strnlen(text, sizeof text), size_t(YAXIS_TEXT_SIZE - 1));
    // The fill is repeated because the first call left a terminator in the buffer.
    std::memset(text, 'a', sizeof text);
    YAxis_LocalizeNumber(text, false);
    EXPECT_EQ(strnlen(text, sizeof text), size_t(YAXIS_TEXT_SIZE - 1));
}

// A separator of 0 turns off the grouping on its side of the point. The integer part is counted
// from its right end and the fraction from its left, and a separator goes in only where another
// digit follows: the nine digits 234567891 get two, not three. Signs, and letters before or after
// the digits, do not count towards a group.
TEST(YAxisGroupDigits, Table) {
    const char F = '\xFF';
    struct {
        const char *in;
        char fraction, thousands;
        const char *out;
    } cases[] = {
        {"1234567", F, ',', "1,234,567"},
        {"-1234567", F, ',', "-1,234,567"},
        {"+123456", F, ',', "+123,456"},
        {"123", F, ',', "123"},
        {"1234", F, ',', "1,234"},
        {"1234.56789", F, ',', "1,234.567\xFF" "89"},
        {"0.123456", F, ',', "0.123\xFF" "456"},
        {"0.123", F, ',', "0.123"},
        {"1.5E+20", F, ',', "1.5E+20"},
        {"1.23456789E+20", F, ',', "1.234\xFF" "567\xFF" "89E+20"},
        // Nine fraction digits: no separator directly before the "E".
        {"1.234567891E+20", F, ',', "1.234\xFF" "567\xFF" "891E+20"},
        {"1E+100", F, ',', "1E+100"},
        {"1234567.1234", 0, ',', "1,234,567.1234"},
        {"1234567.1234", F, 0, "1234567.123\xFF" "4"},
        {"1234567.1234", 0, 0, "1234567.1234"},
        {"1234,5678", F, '.', "1.234,567\xFF" "8"},
        {"inf", F, ',', "inf"},
        {"-nan", F, ',', "-nan"},
        {"", F, ',', ""},
        {"abc1234", F, ',', "abc1,234"},
        {"1234 kB", F, ',', "1,234 kB"},
    };
    for (const auto &c : cases) {
        char text[YAXIS_TEXT_SIZE];
        YAxis_CopyText(text, c.in);
        YAxis_GroupDigits(text, c.fraction, c.thousands, '.');
        EXPECT_STREQ(text, c.out) << "in " << c.in;
    }
}

// 384 digits with their 127 separators fill the 511 characters exactly; one
// digit more is a programming error.
TEST(YAxisGroupDigits, LongestText) {
    char text[YAXIS_TEXT_SIZE];
    YAxis_CopyText(text, std::string(384, '9').c_str());
    YAxis_GroupDigits(text, '\xFF', ',', '.');
    EXPECT_EQ(std::strlen(text), 511u);
    // 384 is a multiple of three, so the text begins with a full group.
    EXPECT_EQ(std::string(text, 5), "999,9");
    EXPECT_EQ(std::string(text + 507), ",999");
}

// EXPECT_EXIT runs the block in a child process, so the fatal exit does not end the test program.
// 385 digits need 128 separators, and 513 characters exceed the 511 that fit. The pattern leaves
// the folder and the line number open, so that edits in the source do not break it.
TEST(YAxisGroupDigitsDeathTest, OverlongTextIsFatal) {
    EXPECT_EXIT(
        {
            char text[YAXIS_TEXT_SIZE];
            YAxis_CopyText(text, std::string(385, '9').c_str());
            YAxis_GroupDigits(text, '\xFF', ',', '.');
        },
        ::testing::ExitedWithCode(255),
        "^Fatal assertion failure: 'tempIndex < \\(sizeof\\(temp\\.str\\)/sizeof\\(\\(temp\\.str\\)\\[0\\]\\)\\)' "
        "at [^\n]*yaxis_value\\.cpp:[0-9]+\n");
}

// Thousands separators, points and blanks stay; only the byte 0xFF goes. A text made of nothing
// else ends up empty.
TEST(YAxisRemoveFractionGroups, DeletesOnlyTheHalfSpace) {
    struct {
        const char *in, *out;
    } cases[] = {
        {"1,234.567\xFF" "89", "1,234.56789"},
        {"-0.000\xFF" "123\xFF" "456\xFF" "789", "-0.000123456789"},
        {"\xFF\xFF", ""},
        {"12 345", "12 345"},
        {"", ""},
    };
    for (const auto &c : cases) {
        char text[YAXIS_TEXT_SIZE];
        YAxis_CopyText(text, c.in);
        YAxis_RemoveFractionGroups(text);
        EXPECT_STREQ(text, c.out);
    }
}

struct align_case {
    const char *a, *b;
    const char *a_out, *b_out;
};

// The texts are heap copies passed by the address of their pointers, since padding makes a text
// longer. What the pointers hold after the call is what gets compared and freed.
void expect_aligned(const align_case *cases, size_t n) {
    for (size_t i = 0; i < n; i++) {
        const align_case &c = cases[i];
        char *a = gen_strdupf("%s", c.a);
        char *b = gen_strdupf("%s", c.b);
        YAxis_AlignNumberTexts(&a, &b);
        EXPECT_STREQ(a, c.a_out) << "case " << i;
        EXPECT_STREQ(b, c.b_out) << "case " << i;
        gen_free_hook(a);
        gen_free_hook(b);
    }
}

// The text with the shorter integer part gets blanks in front until the points line up: "1.5" has
// one character before the point and "1,234.5" has five, hence four blanks. An exponent in either
// text leaves both as they are, and an empty text counts as width 0.
TEST_F(YAxisValue, AlignNumberTexts) {
    USE_LOCALE("en_US.UTF-8");
    const align_case cases[] = {
        {"1.5", "1,234.5", "    1.5", "1,234.5"},
        {"-1,234", "5", "-1,234", "     5"},
        {"12.25", "34.5", "12.25", "34.5"},
        {"1.5E+20", "1,234.5", "1.5E+20", "1,234.5"},
        {"1", "1.5E-03", "1", "1.5E-03"},
        {"", "12", "  ", "12"},
    };
    expect_aligned(cases, std::size(cases));
}

// The integer part ends at the locale's decimal point.
TEST_F(YAxisValue, AlignNumberTextsAtDisplayPoint) {
    // "1,5" has one character before the comma and "1.234,25" has five, so four blanks go in
    // front. Taking the dot as the point would measure 3 and 1 and pad the wrong text.
    USE_LOCALE("de_DE.UTF-8");
    const align_case cases[] = {
        {"1,5", "1.234,25", "    1,5", "1.234,25"},
        {"100", "2,5", "100", "  2,5"},
    };
    expect_aligned(cases, std::size(cases));
}

TEST(YAxisCopyText, StopsAtTheBuffer) {
    char text[YAXIS_TEXT_SIZE];
    // The fill leaves no zero byte in the array, so the end of "12.5" can only come from the
    // terminator that the copy writes.
    std::memset(text, 'x', sizeof text);
    YAxis_CopyText(text, "12.5");
    EXPECT_STREQ(text, "12.5");
    std::string longer(600, '7');
    YAxis_CopyText(text, longer.c_str());
    EXPECT_EQ(std::string(text), longer.substr(0, YAXIS_TEXT_SIZE - 1));
}

} // namespace
