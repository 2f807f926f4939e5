// The formatting engine: conversions, flags, lengths, float digits and the
// front ends. Expected texts are the engine's own rules, not the C library's
// (a half rounds up on the decimal digits, %p has no prefix, ...).
#include <gtest/gtest.h>

#include <cfloat>
#include <climits>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <cwchar>
#include <filesystem>
#include <vector>
#include <stdlib.h>
#include <string>

#include "foundation/genalloc.h"
#include "foundation/genformat.h"
#include "foundation/genout.h"

namespace {

// Sink for gen_format: context must point to the std::string that collects the text, because the
// cast cannot check it. Characters arrive one at a time and are appended, so the string also keeps
// embedded NUL bytes.
void append_char(char c, void *context) {
    static_cast<std::string *>(context)->push_back(c);
}

// Formats through every front end that returns text and insists that they
// agree; returns the text. Not marked as printf-like, so that the cases may
// use the engine's own forms (%I64u, "%5 d", ...) that the compiler's
// format check does not know.
std::string F(const char *format, ...) {
    va_list args;
    va_start(args, format);

    std::string emitted;
    va_list ap;
    // Every pass walks its own copy, because a va_list that has been read cannot be read again;
    // args itself is never handed to the engine.
    va_copy(ap, args);
    int n_emit = gen_format(&emitted, append_char, format, ap);
    va_end(ap);

    // Results of 4096 characters or more are cut here, while gen_vsnprintf still returns the full
    // length, so the lengths can be compared in every case but the text cannot.
    char buf[4096];
    va_copy(ap, args);
    int n_snprintf = gen_vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);

    va_copy(ap, args);
    char *dup = gen_vstrdupf(format, ap);
    va_end(ap);

    va_copy(ap, args);
    char *as = gen_vasprintf(format, ap);
    va_end(ap);

    va_copy(ap, args);
    // Without a callback the engine just counts; the result must match the pass that emitted
    // characters.
    int n_count = gen_format(nullptr, nullptr, format, ap);
    va_end(ap);
    va_end(args);

    EXPECT_EQ(n_emit, static_cast<int>(emitted.size())) << format;
    EXPECT_EQ(n_count, n_emit) << format;
    EXPECT_EQ(n_snprintf, n_emit) << format;
    // Needs strict less-than, since the terminator takes one byte of buf. The comparison goes by
    // n_emit and not by strlen, so characters after an embedded NUL are compared too.
    if (n_emit < static_cast<int>(sizeof buf)) {
        EXPECT_EQ(std::string(buf, static_cast<size_t>(n_emit)), emitted);
    }
    // The duplicates carry no length, so they are compared up to their first NUL byte.
    EXPECT_EQ(std::string(dup, strlen(dup)), emitted.substr(0, strlen(dup))) << format;
    EXPECT_EQ(std::string(as, strlen(as)), emitted.substr(0, strlen(as))) << format;
    // The blocks go back through the hook, the counterpart of the calloc hook that the duplicating
    // front ends allocate with.
    gen_free_hook(dup);
    gen_free_hook(as);
    return emitted;
}

// One row of a table. F has already run by the time a row exists, so actual reflects the locale
// and state in force while the table was being initialised, not those at the time of the check.
struct Case {
    const char *format;
    std::string actual;
    const char *expected;
};
// Takes the expected text first, then the format with at least one argument; the arguments are
// evaluated once, inside F.
#define C(expected, format, ...)                                                                             \
    Case {                                                                                                   \
        format, F(format, __VA_ARGS__), expected                                                             \
    }
// For formats without arguments: C would leave a dangling comma in the call to F.
#define C0(expected, format)                                                                                 \
    Case {                                                                                                   \
        format, F(format), expected                                                                          \
    }

// Uses EXPECT, so a failing row is reported with its format and the remaining rows are still
// compared.
void check(const Case *cases, size_t n) {
    for (size_t i = 0; i < n; i++)
        EXPECT_EQ(cases[i].actual, cases[i].expected) << "format " << cases[i].format;
}
// The table must be a real array in scope; on a pointer the sizeof division would give a wrong row
// count.
#define CHECK_CASES(table) check(table, sizeof(table) / sizeof(table[0]))

TEST(Format, DirectivesAndIntegerLayout) {
    // Precision sets the least number of digits and is applied before the width: "%08.3d" turns 7
    // into 007, then adds five blanks to reach 8. A negative '*' width acts as '-' with the
    // positive width, so -5 pads 42 on the right. Zero with precision 0 has no digits, which
    // leaves "%5.0d" with five blanks.
    const Case cases[] = {
        C("   42", "%5 d", 42),
        C("42   |", "%-5d|", 42),
        C("+5", "%+d", 5),
        C(" 5", "% d", 5),
        C("+5", "% +d", 5),
        C("+5", "%+ d", 5),
        C("-5", "% d", -5),
        C("-0042", "%05d", -42),
        C("+0042", "%+05d", 42),
        C("42   ", "%-05d", 42), // '-' wins over '0'
        C("007", "%.3d", 7),
        C("     007", "%08.3d", 7), // a precision disables '0'
        C("-007", "%.3d", -7),
        C("", "%.0d", 0),
        C("     ", "%5.0d", 0),
        C("", "%.d", 0),
        C("7", "%.d", 7),
        C("0", "%d", 0),
        C("   42", "%*d", 5, 42),
        C("42   |", "%*d|", -5, 42),
        C("007", "%.*d", 3, 7),
        C("7", "%.*d", -1, 7), // a negative precision is none
        C("  007", "%*.*d", 5, 3, 7),
        C("-2147483648", "%d", INT_MIN),
        C("2147483647", "%i", INT_MAX),
        C("4294967295", "%u", UINT_MAX),
        C("5", "%D", 5),
        C("5", "%U", 5u),
    };
    CHECK_CASES(cases);
}

TEST(Format, HexOctalAndPointers) {
    // The 0x prefix counts towards the width but not towards the precision: "%#08x" gives 0x plus
    // six digits, "%#.4x" gives 0x plus four. Zero gets no 0x. For octal, '#' adds a 0 only when
    // the digits do not already start with one, so 8 under "%#.3o" stays 010.
    const Case cases[] = {
        C("0", "%#x", 0u),
        C("0xff", "%#x", 255u),
        C("0XFF", "%#X", 255u),
        C("ABC", "%X", 0xabcu),
        C("0x0000ff", "%#08x", 255u),
        C("  0xff", "%#6x", 255u),
        C("0x00ff", "%#.4x", 255u),
        C("10", "%o", 8u),
        C("010", "%#o", 8u),
        C("0", "%#o", 0u),
        C("0", "%#.0o", 0u),
        C("010", "%#.3o", 8u),
        C("00010", "%#05o", 8u),
        C("37777777777", "%o", UINT_MAX),
        C("1f", "%p", reinterpret_cast<void *>(0x1F)),
        C("1F", "%P", reinterpret_cast<void *>(0x1F)),
        C("0", "%p", static_cast<void *>(nullptr)),
        C("ffffffffffffffff", "%p", reinterpret_cast<void *>(UINTPTR_MAX)),
    };
    CHECK_CASES(cases);
}

// The short lengths cut the promoted int down to their own size: 65537 is 65536 + 1 and prints 1
// under %hd, 255 becomes -1 under %hhd, and 0x1ff leaves ff under %hhx. The %ld, %lu and %lx rows
// expect a 64-bit long.
TEST(Format, LengthModifiersKeepTheArgumentsInStep) {
    // Each case ends with an int after the sized argument: a wrong argument
    // size shows in the second number.
    const Case cases[] = {
        C("-9223372036854775808 1", "%lld %d", LLONG_MIN, 1),
        C("18446744073709551615 2", "%I64u %d", UINT64_MAX, 2),
        C("-1 3", "%I64d %d", -1LL, 3),
        C("123456789abcdef 4", "%I64x %d", 0x123456789abcdefULL, 4),
        C("1099511627776 5", "%Ld %d", 1LL << 40, 5),
        C("-9223372036854775808 6", "%jd %d", INTMAX_MIN, 6),
        C("-9223372036854775808 7", "%ld %d", LONG_MIN, 7),
        C("18446744073709551615 8", "%lu %d", ULONG_MAX, 8),
        C("deadbeefcafe 9", "%lx %d", 0xdeadbeefcafeUL, 9),
        C("18446744073709551615 10", "%zu %d", SIZE_MAX, 10),
        C("-1 11", "%zd %d", static_cast<ptrdiff_t>(-1), 11),
        C("-3 12", "%td %d", static_cast<ptrdiff_t>(-3), 12),
        C("1 13", "%hd %d", 65537, 13),
        C("-1 14", "%hhd %d", 255, 14),
        C("5 15", "%hu %d", 65536 + 5, 15),
        C("ff 16", "%hhx %d", 0x1ff, 16),
        C("5 17", "%Id %d", 5, 17), // a lone I is ignored
        C("18446744073709551615 18", "%llu %d", ULLONG_MAX, 18),
    };
    CHECK_CASES(cases);
}

TEST(Format, CharactersStringsAndOtherConversions) {
    // A typed variable, so that the ellipsis receives a char pointer, which is what %s reads.
    const char *null_string = nullptr;
    // The precision cuts the text first and the width pads what is left: "%8s" puts two blanks
    // before the six characters of "(null)". For %c, 0x141 keeps its low byte 0x41, which is 'A'.
    // An unknown conversion letter is printed as itself and the '%' is dropped.
    const Case cases[] = {
        C("abc", "%.3s", "abcdef"),
        C("(null)", "%s", null_string),
        C("(nu", "%.3s", null_string), // the precision applies to "(null)" too
        C("  (null)", "%8s", null_string),
        C("", "%.0s", "abc"),
        C("    ab", "%6s", "ab"),
        C("ab    |", "%-6s|", "ab"),
        C("    ab", "%06s", "ab"), // strings pad with blanks
        C("ab", "%.5s", "ab"),
        C("A", "%c", 'A'),
        C("A", "%c", 0x141), // the low byte
        C("  x", "%3c", 'x'),
        C("x  |", "%-3c|", 'x'),
        C0("%", "%%"),
        C0("100%", "100%%"),
        C0("k", "%k"),
        C0("y and J", "%y and %J"),
        C0("abc", "abc%"),   // a '%' at the end ends the output
        C0("abc", "abc%5"),  // so does a directive cut short
        C0("abc", "abc%-l"), // and one cut after its length
        C0("plain text", "plain text"),
        C0("", ""),
    };
    CHECK_CASES(cases);
}

TEST(Format, FloatingPointDigits) {
    // Rounding may carry into a new digit and so change the exponent or the style. 9.9996 at
    // "%.3e" rounds to 10.000 and is written 1.000e+01; 999999.5 at six digits becomes 1000000,
    // whose exponent 6 is no longer below the precision, so %g switches to 1e+06. "%.20f" of 0.1
    // expects zeros rather than the tail of the exact binary value, 0.10000000000000000555.
    const Case cases[] = {
        C("1.234568e+04", "%e", 12345.678),
        C("0.0001", "%g", 0.0001),
        C("1e-05", "%g", 0.00001),
        C("3", "%.0f", 2.5), // a half rounds up on the decimal digits
        C("4", "%.0f", 3.5),
        C("1", "%.0f", 0.5),
        C("0", "%.0f", 0.4),
        C("0.01", "%.2f", 0.005),
        C("0.00", "%.2f", 0.004),
        C("0", "%.0f", 0.001),
        C("0.000000", "%f", 0.0),
        C("0.000000e+00", "%e", 0.0),
        C("0", "%g", 0.0),
        C("-0.000000", "%f", -0.0),
        C("1.500000", "%f", 1.5),
        C("1234.568", "%.3f", 1234.5678),
        C("0.10000000000000000000", "%.20f", 0.1),
        C("100000000000000000000.000000", "%f", 1e20),
        C("3.", "%#.0f", 3.0),
        C("1e+04", "%.0e", 12345.0),
        C("1.e+04", "%#.0e", 12345.0),
        C("1.500000E+00", "%E", 1.5),
        C("1.000000e+100", "%e", 1e100),
        C("1.000000e-100", "%e", 1e-100),
        C("1.000000e+300", "%e", 1e300),
        C("1.797693e+308", "%e", DBL_MAX),
        C("2.225074e-308", "%e", DBL_MIN),
        C("4.940656e-324", "%e", 4.9406564584124654e-324),
        C("1.000e+01", "%.3e", 9.9996),
        C("9.999e+00", "%.3e", 9.9994),
        C("100000", "%g", 100000.0),
        C("1e+06", "%g", 1e6),
        C("1.23457e+08", "%g", 123456789.0),
        C("1e+06", "%g", 999999.5),
        C("1E-10", "%G", 1e-10),
        C("1.00000", "%#g", 1.0),
        C("5", "%.0g", 5.0),
        C("0.5", "%g", 0.5),
        C("0.1", "%.9G", 0.1),
        C("0.333333333", "%.9G", 1.0 / 3),
        C("1.5E+20", "%.9G", 1.5e20),
        C("123", "%.9G", 123.0),
        C("-2.5", "%g", -2.5),
        C("+3.14", "%+.2f", 3.14159),
        C(" 3.14", "% .2f", 3.14159),
        C("-0003.14", "%08.2f", -3.14159),
        C("0003.142", "%08.3f", 3.14159), // for floats a precision keeps '0'
        C("3.14    |", "%-8.2f|", 3.14159),
        C("   3.1", "%6.1f", 3.14159),
    };
    CHECK_CASES(cases);

    // A huge value: all integer digits are there, those past the engine's
    // digits are zeros.
    std::string big = F("%f", 1e300);
    // 1e300 has 301 integer digits; the point and six decimals add 7. The size must hold before
    // the substr calls below, which throw if they start past the end.
    ASSERT_EQ(big.size(), 301u + 7u);
    EXPECT_EQ(big.substr(0, 10), "1000000000");
    // The engine makes at most 56 digits, so the 245 integer positions from index 56 on are filled
    // with zeros.
    EXPECT_EQ(big.substr(56), std::string(301 - 56, '0') + ".000000");
    EXPECT_EQ(F("%.60f", 1.0), "1." + std::string(60, '0'));
}

TEST(Format, InfinityAndNan) {
    const double inf = INFINITY;
    const double nan = std::nan("");
    // The case of the conversion letter picks inf or INF, and precision and '#' have no effect:
    // "%#.9g" prints plain inf. '+' adds a sign to infinity but not to a NaN. Width and '-' still
    // apply, with blanks.
    const Case cases[] = {
        C("inf", "%f", inf),      C("INF", "%F", inf),        C("-inf", "%f", -inf),   C("+inf", "%+f", inf),
        C("-inf", "%.3e", -inf),  C("INF", "%G", inf),        C("inf", "%a", inf),     C("inf", "%#.9g", inf),
        C("  nan", "%5.1f", nan), C("nan", "%+f", nan),       C("nan", "%f", -nan), // a NaN is never signed
        C("NAN", "%E", nan),      C("nan   |", "%-6f|", nan), C("  inf", "%05f", inf), // zero padding does
                                                                                       // not apply
    };
    CHECK_CASES(cases);
}

TEST(Format, HexadecimalFloatingPoint) {
    // The leading digit is 1 for normal numbers: 255.5 is 1.99609375 times 2^7, and the fraction
    // 255/256 is FF. The smallest denormal keeps a leading 0 and the exponent -1022. Zero padding
    // goes between the prefix and the digit, so "%010a" of 1.0 gives 0x00001p+0.
    const Case cases[] = {
        C("0x1p+0", "%a", 1.0),
        C("0x1p-1", "%a", 0.5),
        C("0x0p+0", "%a", 0.0),
        C("-0x1p+1", "%a", -2.0),
        C("0X1.FFP+7", "%A", 255.5),
        C("0x1.0p+0", "%.1a", 1.0),
        C("0x1.p+0", "%#a", 1.0),
        C("0x1p+1", "%.0a", 1.5), // rounded up to 2 and renormalised
        C("0x1.55p-2", "%.2a", 1.0 / 3),
        C("0x1.8p+0", "%.1a", 1.5),
        C("0x0.0000000000001p-1022", "%a", 4.9406564584124654e-324),
        C("0x1.fffffffffffffp+1023", "%a", DBL_MAX),
        C("0x1.0000000000000p+0", "%.20a", 1.0), // at most 13 digits
        C("0x00001p+0", "%010a", 1.0),
        C("+0x1p+0", "%+a", 1.0),
    };
    CHECK_CASES(cases);
}

TEST(Format, CountStores) {
    // Starts at a value no count can have, so a missing store shows.
    int n = -1;
    // F formats the same arguments in several passes, so %n may write through the pointer more
    // than once; the count is the same in each pass, which makes the repeats harmless.
    EXPECT_EQ(F("hello%n", &n), "hello");
    EXPECT_EQ(n, 5);

    signed char hh = 0;
    short h = 0;
    long l = 0;
    long long ll = 0;
    size_t z = 0;
    int after = 0;
    // %n adds no text, so the counts rise by two letters at a time, from 2 to 10, and the digits
    // of 42 bring the last to 12. The %d between the stores also shows that a pointer argument is
    // consumed for each %n.
    EXPECT_EQ(F("ab%hhncd%hnef%lngh%llnij%zn%d%n", &hh, &h, &l, &ll, &z, 42, &after), "abcdefghij42");
    EXPECT_EQ(hh, 2);
    EXPECT_EQ(h, 4);
    EXPECT_EQ(l, 6);
    EXPECT_EQ(ll, 8);
    EXPECT_EQ(z, 10u);
    EXPECT_EQ(after, 12);

    // A wide store must fill all of its bytes.
    ll = -1;
    // With all bits set beforehand, a store of just the low four bytes would leave -4294967293 on
    // a little-endian machine instead of 3.
    F("xyz%lln", &ll);
    EXPECT_EQ(ll, 3);
}

TEST(Format, WideCharactersInTheLocaleEncoding) {
    const char *old = setlocale(LC_CTYPE, nullptr);
    // Copied at once, because a later setlocale call may overwrite the string it returned.
    std::string saved = old ? old : "C";
    // Asserted before anything else is changed: a failed setlocale leaves the locale as it was, so
    // returning here needs no restore.
    ASSERT_NE(setlocale(LC_CTYPE, "C.UTF-8"), nullptr) << "no UTF-8 locale";
    const wchar_t *null_wide = nullptr;
    const Case cases[] = {
        C("h\xc3\xa9llo", "%ls", L"h\u00e9llo"), C("\xc3\xa9", "%.2ls", L"\u00e9\u00e9"),
        C("\xc3\xa9", "%.3ls", L"\u00e9\u00e9"), // never half a character
        C("  \xc3\xa9", "%4ls", L"\u00e9"),      C("\xc3\xa9", "%lc", static_cast<wint_t>(L'\u00e9')),
        C("(null)", "%ls", null_wide),
    };
    // Restored before the comparison, which works on text already formatted.
    setlocale(LC_CTYPE, saved.c_str());
    CHECK_CASES(cases);
}

// Makes a locale with a decimal comma: an installed one, or one built by
// localedef into a private folder found through LOCPATH. Empty when neither works.
class CommaLocale {
  public:
    // Leaves ok_ false on every path where no comma locale became active. The current locale name
    // is saved first, as the destructor restores it whatever happened here.
    CommaLocale() {
        const char *old = setlocale(LC_NUMERIC, nullptr);
        saved_ = old ? old : "C";
        // Systems spell the codeset differently, so both forms are tried. Success here leaves dir_
        // empty, and the destructor then has no folder to remove.
        for (const char *name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "fr_FR.utf8"})
            if (setlocale(LC_NUMERIC, name)) {
                ok_ = true;
                return;
            }
        std::filesystem::path dir = std::filesystem::temp_directory_path() / "genformat_locale_XXXXXX";
        std::string tmpl = dir.string();
        // mkdtemp replaces the six X characters in place, so it needs the string's own writable
        // buffer.
        if (!mkdtemp(tmpl.data())) return;
        // Set as soon as the folder exists and before localedef runs, so that the destructor also
        // removes it when the build fails.
        dir_ = tmpl;
        // The time limit keeps a hanging localedef from blocking the test run; the quotes keep a
        // temporary path with blanks in one piece.
        std::string cmd = "timeout 60 localedef -i de_DE -f UTF-8 '" + dir_ + "/de_DE.UTF-8' >/dev/null 2>&1";
        if (system(cmd.c_str()) != 0) return;
        // Must come before setlocale, which looks in this folder only if LOCPATH is already set.
        setenv("LOCPATH", dir_.c_str(), 1);
        ok_ = setlocale(LC_NUMERIC, "de_DE.UTF-8") != nullptr;
    }
    // Puts the numeric locale back first, then drops LOCPATH and the folder that the locale was
    // loaded from.
    ~CommaLocale() {
        setlocale(LC_NUMERIC, saved_.c_str());
        if (!dir_.empty()) {
            unsetenv("LOCPATH");
            // The error_code overload reports a failed removal through ec instead of throwing,
            // which in a destructor would end the program.
            std::error_code ec;
            std::filesystem::remove_all(dir_, ec);
        }
    }
    bool ok() const { return ok_; }

  private:
    std::string saved_;
    // Empty means that no private folder was made; the destructor relies on this.
    std::string dir_;
    bool ok_ = false;
};

TEST(Format, DecimalPointOfTheLocale) {
    // Declared outside the block so that the texts outlive the locale: formatting happens inside,
    // comparison after the destructor has restored the old one.
    std::string f, e, a, g;
    {
        CommaLocale locale;
        // A failed assertion returns from the test, and the destructor of locale still cleans up
        // on the way out.
        ASSERT_TRUE(locale.ok()) << "no locale with a decimal comma";
        f = F("%.2f", 1.5);
        e = F("%.1e", 1.5);
        a = F("%a", 1.5);
        g = F("%g", 0.25);
    }
    EXPECT_EQ(f, "1,50");
    EXPECT_EQ(e, "1,5e+00");
    EXPECT_EQ(a, "0x1,8p+0");
    EXPECT_EQ(g, "0,25");
    EXPECT_EQ(F("%.2f", 1.5), "1.50"); // and back in the C locale
}

// gen_format_float writes bare digits without sign or point and returns the decimal exponent of
// the first one. With true the third argument counts decimals, with false significant digits:
// 12345.678 at 7 digits gives 1234568 and exponent 4, meaning 1.234568e4.
TEST(FormatFloat, DigitsAndExponent) {
    char buf[64];
    int count = -1;
    EXPECT_EQ(gen_format_float(buf, 2.5, 0, true, &count), 0);
    EXPECT_STREQ(buf, "3");
    EXPECT_EQ(gen_format_float(buf, 12345.678, 7, false, &count), 4);
    EXPECT_STREQ(buf, "1234568");
    EXPECT_EQ(gen_format_float(buf, -9.99, 2, false, &count), 1); // the carry raises the exponent
    EXPECT_STREQ(buf, "10");
    // Zero has no digits at all, and neither has 0.004 at two decimals below; the count tells that
    // apart from a real digit string.
    EXPECT_EQ(gen_format_float(buf, 0.0, 6, false, &count), 0);
    EXPECT_EQ(count, 0);
    gen_format_float(buf, 0.004, 2, true, &count);
    EXPECT_EQ(count, 0);
    // 0.005 at two decimals rounds to 0.01: the single digit 1 with exponent -2.
    EXPECT_EQ(gen_format_float(buf, 0.005, 2, true, &count), -2);
    EXPECT_STREQ(buf, "1");
    // Asks for more digits than buf could hold; the limit of 56 plus the terminator fits in its 64
    // bytes.
    gen_format_float(buf, 1.0 / 3, 100, false, &count);
    EXPECT_EQ(count, 56); // at most 56 digits
    EXPECT_EQ(std::string(buf, 10), "3333333333");
}

TEST(FrontEnds, BoundedBuffer) {
    char buf[8];
    memset(buf, 'x', sizeof buf);
    // The size includes the terminator, so 4 leaves room for three characters. The return value is
    // the length of the uncut text, which is how a caller detects the cut.
    EXPECT_EQ(gen_snprintf(buf, 4, "%s", "hello"), 5);
    EXPECT_STREQ(buf, "hel");
    // The first byte past the given bound must keep its fill value.
    EXPECT_EQ(buf[4], 'x');

    memset(buf, 'x', sizeof buf);
    EXPECT_EQ(gen_snprintf(buf, 0, "%s", "hello"), 5);
    EXPECT_EQ(buf[0], 'x'); // size 0 writes nothing

    EXPECT_EQ(gen_snprintf(buf, 1, "%s", "hello"), 5);
    EXPECT_EQ(buf[0], '\0');

    // Exact fit: five characters and the terminator take all 6 bytes, and nothing is cut.
    EXPECT_EQ(gen_snprintf(buf, 6, "%5d", 1), 5);
    EXPECT_STREQ(buf, "    1");
    // A null buffer is accepted with size 0, which gives the length without writing.
    EXPECT_EQ(gen_snprintf(nullptr, 0, "%d", 12345), 5);

    // Padding and long fields cut at the bound.
    EXPECT_EQ(gen_snprintf(buf, sizeof buf, "%20s", "a"), 20);
    // Seven of the nineteen padding blanks fit; the 'a' comes last and is lost.
    EXPECT_STREQ(buf, "       ");
    EXPECT_EQ(gen_snprintf(buf, sizeof buf, "%.10f", 1.0), 12);
    EXPECT_STREQ(buf, "1.00000");
}

// These front ends print a null format as the text "(null)". gen_asprintf and gen_fprintf refuse
// one instead, as later tests show.
TEST(FrontEnds, NullFormat) {
    const char *null_format = nullptr;
    char buf[16];
    EXPECT_EQ(gen_snprintf(buf, sizeof buf, null_format), 6);
    EXPECT_STREQ(buf, "(null)");
    EXPECT_EQ(gen_sprintf(buf, null_format), 6);
    EXPECT_STREQ(buf, "(null)");
    char *s = gen_strdupf(null_format);
    EXPECT_STREQ(s, "(null)");
    gen_free_hook(s);
}

TEST(FrontEnds, UnboundedBuffer) {
    char buf[32];
    memset(buf, 'x', sizeof buf);
    // gen_sprintf takes no size, so the caller must provide room for the text and its terminator,
    // here 6 bytes.
    EXPECT_EQ(gen_sprintf(buf, "%s-%03d", "a", 7), 5);
    EXPECT_STREQ(buf, "a-007");
}

// Allocation hooks that count and remember the last block, to show where
// the duplicates' memory comes from and where it goes back to.
struct HookCounts {
    int callocs = 0;
    int frees = 0;
    void *last_block = nullptr;
    uint32_t last_size = 0;
    void *last_freed = nullptr;
} g_counts;
// The hooks in place before the test. The counting versions forward to them, so they must be set
// before the counting versions are installed.
gen_calloc_fn g_saved_calloc;
gen_free_fn g_saved_free;
// Counts the request, then lets the saved hook do the allocation, so blocks behave as they would
// without counting.
void *counting_calloc(uint32_t count, uint32_t size) {
    g_counts.callocs++;
    g_counts.last_size = count * size;
    g_counts.last_block = g_saved_calloc(count, size);
    return g_counts.last_block;
}
void counting_free(void *p) {
    // Freeing null is passed on but not counted; otherwise the frees could outnumber the
    // allocations they are compared with.
    if (p) {
        g_counts.frees++;
        g_counts.last_freed = p;
    }
    g_saved_free(p);
}

// The hooks are globals shared by the whole program, so each test gets fresh counts and TearDown
// puts the old hooks back.
class Duplicates : public testing::Test {
  protected:
    void SetUp() override {
        g_counts = HookCounts{};
        // Saved before the replacement below: in the other order counting_calloc would end up
        // calling itself.
        g_saved_calloc = gen_calloc_hook;
        g_saved_free = gen_free_hook;
        gen_calloc_hook = counting_calloc;
        gen_free_hook = counting_free;
    }
    void TearDown() override {
        gen_calloc_hook = g_saved_calloc;
        gen_free_hook = g_saved_free;
    }
};

TEST_F(Duplicates, StrdupfAllocatesLengthPlusOneThroughTheHook) {
    char *s = gen_strdupf("%d-%s", 42, "abc");
    // A snapshot, taken before anything else can go through the hooks, so it describes the
    // allocation made by gen_strdupf.
    HookCounts seen = g_counts;
    EXPECT_STREQ(s, "42-abc");
    EXPECT_EQ(seen.last_block, s);
    // Six characters of "42-abc" plus the terminator.
    EXPECT_EQ(seen.last_size, 7u);
    gen_free_hook(s);
    EXPECT_EQ(g_counts.last_freed, s);
}

TEST_F(Duplicates, AsprintfJoinsTheInlineAndHeapAreas) {
    // The widths include both neighbours of 1024 and values far above it. The text is width + 6
    // long: two brackets and the four letters of "tail". gen_strdupf builds the same text as a
    // reference.
    for (int width : {5, 1023, 1024, 1025, 3000, 70000}) {
        char *a = gen_asprintf("<%*d>%s", width, 7, "tail");
        char *b = gen_strdupf("<%*d>%s", width, 7, "tail");
        // Must stop the test here, as strlen cannot take a null pointer.
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(strlen(a), static_cast<size_t>(width) + 6);
        EXPECT_STREQ(a, b);
        gen_free_hook(a);
        gen_free_hook(b);
    }
    // Every heap area taken on the way is given back.
    EXPECT_EQ(g_counts.frees, g_counts.callocs);
}

// Collects what reaches the message hook.
std::string g_messages;
unsigned g_last_code;
// Formats the message with the engine itself and ends it with a newline, so the expected texts
// below carry one and several messages would stay apart.
void collect_message(gen_message_code code, const char *format, va_list args) {
    char buf[256];
    gen_vsnprintf(buf, sizeof buf, format, args);
    g_last_code = code;
    g_messages += buf;
    g_messages += '\n';
}

TEST(FrontEnds, AsprintfRefusesNullArguments) {
    // Saved and restored by hand. The checks in between are EXPECT, not ASSERT, so a failure
    // cannot skip the restore at the end.
    gen_message_fn saved = gen_message_hook;
    gen_message_hook = collect_message;
    g_messages.clear();
    const char *null_format = nullptr;
    EXPECT_EQ(gen_asprintf(null_format), nullptr);
    EXPECT_EQ(g_messages, "[gen_asprintf]: Format was NULL (illegal).\n");
    EXPECT_EQ(g_last_code, 3u);
#if defined(__x86_64__)
    // va_list is a pointer here, so a caller can hand over none.
    g_messages.clear();
    EXPECT_EQ(gen_vasprintf("x", nullptr), nullptr);
    // The message names gen_asprintf even though the call went through gen_vasprintf.
    EXPECT_EQ(g_messages, "[gen_asprintf]: vlist was NULL (illegal).\n");
    EXPECT_EQ(gen_vfprintf(stderr, "x", nullptr), -1);
#endif
    gen_message_hook = saved;
}

// Reads the stream from its start to its end. Flushing and rewinding must come first, because a
// stream may not switch from writing to reading without it.
std::string read_all(FILE *f) {
    fflush(f);
    rewind(f);
    std::string s;
    char buf[1024];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        s.append(buf, n);
    // Leaves the position at the end of the file.
    return s;
}

TEST(FrontEnds, StreamOutput) {
    FILE *f = tmpfile();
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(gen_fprintf(f, "%s=%d\n", "x", 5), 4);
    // Longer than the stream front end's local buffer.
    EXPECT_EQ(gen_fprintf(f, "[%10000d]", 1), 10002);
    std::string s = read_all(f);
    // Both writes must be present in full and in order: 4 characters, then 10000 of field plus two
    // brackets.
    EXPECT_EQ(s.size(), 4u + 10002u);
    EXPECT_EQ(s.substr(0, 4), "x=5\n");
    EXPECT_EQ(s.substr(4, 3), "[  ");
    EXPECT_EQ(s.substr(s.size() - 3), " 1]");
    fclose(f);

    const char *null_format = nullptr;
    // A null stream or a null format gives -1, unlike the stream below that accepts nothing, which
    // gives 0.
    EXPECT_EQ(gen_fprintf(nullptr, "x"), -1);
    EXPECT_EQ(gen_fprintf(stderr, null_format), -1);

    // A stream that takes nothing accepts no characters.
    FILE *ro = fopen("/dev/null", "r");
    ASSERT_NE(ro, nullptr);
    EXPECT_EQ(gen_fprintf(ro, "hello"), 0);
    fclose(ro);
}

TEST(Str64, BothConversions) {
    char buf[32];
    // The low word comes before the high one, so these two make 0x0123456789abcdef; the leading
    // zero is not printed. The return value is the buffer itself, which lets the calls below be
    // used as strings.
    EXPECT_EQ(gen_str64(buf, 0x89abcdefu, 0x01234567u, 'x'), buf);
    EXPECT_STREQ(buf, "123456789abcdef");
    EXPECT_STREQ(gen_str64(buf, 0xffffffffu, 0xffffffffu, 'd'), "-1");
    // Only the top bit is set, which as a signed value is the smallest 64-bit number.
    EXPECT_STREQ(gen_str64(buf, 0u, 0x80000000u, 'd'), "-9223372036854775808");
    EXPECT_STREQ(gen_str64(buf, 0u, 0u, 'x'), "0");
}

TEST(Str64DeathTest, FatalArguments) {
    char buf[32];
    // The call runs in a child process, since it ends the program. The anchors require the message
    // to be the whole of what is written to stderr.
    EXPECT_EXIT(gen_str64(nullptr, 1, 0, 'd'), testing::ExitedWithCode(1),
                "^fatal: gen_str64\\(\\): Buffer to fill is NULL\n$");
    // The buffer is valid here, so the format character is what triggers the exit; 'u' is not
    // accepted, 'd' and 'x' are.
    EXPECT_EXIT(gen_str64(buf, 1, 0, 'u'), testing::ExitedWithCode(1),
                "^fatal: gen_str64\\(\\): Unrecognized format character\n$");
}

} // namespace

// The decimal forms at every power of ten and its neighbours, the largest
// word (as a signed value the smallest) and random values of every length,
// against the C library's (the formatter's own %llu is made by it).
TEST(GenPutDecimal, WritesWhatPrintfWrites) {
    std::vector<unsigned long long> values = {0, ~0ull};
    unsigned long long power = 1;
    // Covers 10^0 to 10^19, the largest power that fits in 64 bits. The last multiplication wraps,
    // which is defined for unsigned values, and its result is not used.
    for (int k = 0; k < 20; k++, power *= 10) {
        values.push_back(power - 1);
        values.push_back(power);
        values.push_back(power + 1);
    }
    // A fixed seed makes every run test the same values. It must not be zero, because the shifts
    // and xors below would then yield zero forever.
    unsigned long long x = 0x9e3779b97f4a7c15ull;
    for (int i = 0; i < 20000; i++) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        // Shifting by 0 to 63 bits spreads the values over all lengths; unshifted ones would
        // nearly all have 19 or 20 digits.
        values.push_back(x >> (i % 64));
    }
    for (unsigned long long v : values) {
        // The longest texts have 20 characters, 18446744073709551615 and -9223372036854775808, so
        // 24 bytes leave room for the terminator and some untouched fill.
        char out[24], expected[24];
        std::memset(out, 'x', sizeof out);
        // Returns the position after the last digit and writes no terminator, so the test adds its
        // own before comparing.
        char *end = gen_put_decimal(out, v);
        // Nothing past the digits is written.
        for (char *p = end; p < out + sizeof out; p++)
            ASSERT_EQ(*p, 'x') << v;
        *end = '\0';
        std::snprintf(expected, sizeof expected, "%llu", v);
        ASSERT_STREQ(out, expected);
        // The same word as a signed value: its sign and magnitude.
        end = gen_put_signed_decimal(out, static_cast<long long>(v));
        *end = '\0';
        std::snprintf(expected, sizeof expected, "%lld", static_cast<long long>(v));
        ASSERT_STREQ(out, expected);
    }
}
