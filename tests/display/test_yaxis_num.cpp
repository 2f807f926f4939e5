// The value axis's extended-precision numbers: rounding selectors, integer
// extremes, exponents and magnitudes, label numbers and number parsing.
#include <gtest/gtest.h>

#include <cfenv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>

#include "display/yaxis_num.h"

namespace {

ext80 ext(long double v) {
    ext80 e;
    ext80_set(&e, v);
    return e;
}

YAxisNum num(double d) {
    YAxisNum n;
    YAxisNum_FromDouble(&n, d);
    return n;
}

// Numbers made here carry the origin YAXISNUM_UINT64 and those from inum YAXISNUM_INT64, which the
// tests on origin and text rely on.
YAxisNum unum(uint64_t u) {
    YAxisNum n;
    YAxisNum_FromUInt64(&n, u);
    return n;
}

YAxisNum inum(int64_t i) {
    YAxisNum n;
    YAxisNum_FromInt64(&n, i);
    return n;
}

// Returns the full extended value, so a comparison sees all 64 significand bits; going through a
// double would round to 53.
long double val(const YAxisNum &n) { return ext80_get(&n.value); }

// Also checks on each call that the returned length matches the text written. The returned string
// is a copy, made before the local buffer goes away.
std::string format(const YAxisNum &n, int32_t digits, bool integral, bool hex) {
    char out[512];
    int32_t len = YAxisNum_Format(out, &n, digits, integral, hex);
    EXPECT_EQ(len, static_cast<int32_t>(std::strlen(out)));
    return out;
}

std::string text(const YAxisNum &n) {
    char out[512];
    YAxisNum_ToText(&n, out);
    return out;
}

// Operands come from a volatile so that nothing is folded at compile time.
volatile long double one = 1.0L, three = 3.0L;

TEST(Ext80Rounding, OneThirdRoundsApartUnderEachSelector) {
    ext80 a = ext(one), b = ext(three);
    ext80 down, nearest, up, zero;
    ext80_binop(&down, ext80_div, EXT80_DOWN, &a, &b);
    ext80_binop(&nearest, ext80_div, EXT80_NEAREST, &a, &b);
    ext80_binop(&up, ext80_div, EXT80_UP, &a, &b);
    ext80_binop(&zero, ext80_div, EXT80_TOWARD_ZERO, &a, &b);
    EXPECT_EQ(ext80_compare(&down, &nearest), -1);
    EXPECT_LE(ext80_compare(&nearest, &up), 0);
    EXPECT_EQ(ext80_compare(&down, &up), -1);
    // The quotient is positive, so rounding toward zero and rounding down must agree.
    EXPECT_EQ(ext80_compare(&zero, &down), 0);
    // One third's 65th significand bit is set: the nearest is the one above.
    EXPECT_EQ(ext80_compare(&nearest, &up), 0);
    // The caller's rounding is back in force after every operation.
    EXPECT_EQ(std::fegetround(), FE_TONEAREST);
}

TEST(Ext80Rounding, TableOfOperationsAndSelectors) {
    struct Case {
        ext80_operation op;
        long double a, b;
    };
    // Each row has an inexact result, or down and up could not differ. In the first, 1e-30 is far
    // below the spacing of extended numbers at 1 (2^-63, about 1.1e-19), so down gives 1 and up
    // the next number above. The yl2x row takes the logarithm of a, which is 3; with the operands
    // the other way round, log2(1) would be exactly 0 and leave no gap.
    const Case cases[] = {
        {ext80_add, 1.0L, 1e-30L}, {ext80_sub, 1.0L, 1e-30L}, {ext80_mul, 1.0L / 3.0L, 3.0000000001L},
        {ext80_div, 2.0L, 3.0L},   {ext80_yl2x, 3.0L, 1.0L},  {ext80_div, -1.0L, 3.0L},
    };
    for (const Case &c : cases) {
        ext80 a = ext(c.a), b = ext(c.b), down, nearest, up;
        ext80_binop(&down, c.op, EXT80_DOWN, &a, &b);
        ext80_binop(&nearest, c.op, EXT80_NEAREST, &a, &b);
        ext80_binop(&up, c.op, EXT80_UP, &a, &b);
        // Down, nearest and up are ordered by value, not by size, so the same checks hold for the
        // negative quotient -1/3, where down moves away from zero.
        EXPECT_LE(ext80_compare(&down, &nearest), 0) << c.op;
        EXPECT_LE(ext80_compare(&nearest, &up), 0) << c.op;
        EXPECT_EQ(ext80_compare(&down, &up), -1) << "op " << c.op << " is inexact, so down and up differ";
    }
}

TEST(Ext80Rounding, RoundToWholeAndToDouble) {
    ext80 x = ext(2.5L), r;
    // Rounding needs one operand but goes through the two-operand call, so the value is passed
    // twice.
    ext80_binop(&r, ext80_round, EXT80_NEAREST, &x, &x);
    EXPECT_EQ(ext80_get(&r), 2.0L); // ties to even
    ext80_binop(&r, ext80_round, EXT80_UP, &x, &x);
    EXPECT_EQ(ext80_get(&r), 3.0L);
    ext80_binop(&r, ext80_round, EXT80_DOWN, &x, &x);
    EXPECT_EQ(ext80_get(&r), 2.0L);
    ext80 m = ext(-2.5L);
    // Toward zero gives -2 where rounding down would give -3, which tells the two selectors apart
    // on a negative value.
    ext80_binop(&r, ext80_round, EXT80_TOWARD_ZERO, &m, &m);
    EXPECT_EQ(ext80_get(&r), -2.0L);

    // The division runs in extended precision, so the quotient lies strictly between two
    // neighbouring doubles. Down and up must return exactly those two, which the nextafter check
    // confirms, and nearest must be one of them.
    ext80 third = ext(one / three);
    double down = ext80_to_double(&third, EXT80_DOWN);
    double nearest = ext80_to_double(&third, EXT80_NEAREST);
    double up = ext80_to_double(&third, EXT80_UP);
    EXPECT_LT(down, up);
    EXPECT_TRUE(nearest == down || nearest == up);
    EXPECT_EQ(std::nextafter(down, 1.0), up);
}

TEST(Ext80, ToInt64RoundsToEvenAndGivesMinOutOfRange) {
    // INT64_MIN is both the true answer for -2^63 and the answer for NaN, infinity and values out
    // of range, so a caller cannot tell these apart from the result alone. The boundary rows are
    // exact: 2^63 - 1, 2^63 and 2^63 + 1 all fit in a 64-bit significand.
    const struct {
        long double v;
        int64_t expected;
    } cases[] = {
        {0.5L, 0},
        {1.5L, 2},
        {-2.5L, -2},
        {9223372036854775807.0L, INT64_MAX},
        {-9223372036854775808.0L, INT64_MIN},
        {9223372036854775808.0L, INT64_MIN},
        {-9223372036854775809.0L, INT64_MIN},
        {18446744073709551616.0L, INT64_MIN},
        {std::numeric_limits<long double>::quiet_NaN(), INT64_MIN},
        {std::numeric_limits<long double>::infinity(), INT64_MIN},
    };
    for (const auto &c : cases) {
        ext80 e = ext(c.v);
        EXPECT_EQ(ext80_to_int64(&e), c.expected) << static_cast<double>(c.v);
    }
}

// Because NaN gives -1 in either position, and even against itself, a result of -1 does not prove
// that the first operand is smaller, and swapping the operands need not flip the sign.
TEST(Ext80, CompareWithNaNOnEitherSideIsMinusOne) {
    ext80 nan = ext(std::numeric_limits<long double>::quiet_NaN()), one_ = ext(1.0L), two = ext(2.0L);
    EXPECT_EQ(ext80_compare(&nan, &one_), -1);
    EXPECT_EQ(ext80_compare(&one_, &nan), -1);
    EXPECT_EQ(ext80_compare(&nan, &nan), -1);
    EXPECT_EQ(ext80_compare(&one_, &two), -1);
    EXPECT_EQ(ext80_compare(&two, &one_), 1);
    EXPECT_EQ(ext80_compare(&two, &two), 0);
}

TEST(YAxisNum, IntegerExtremesRoundTrip) {
    // The values sit around 2^63 and 2^64, where a double's 53 bits would not do: 2^64 - 1 would
    // round up to 2^64. The 64-bit significand holds each of them exactly.
    const uint64_t unsigned_cases[] = {0, 1, 0x7fffffffffffffffULL, 0x8000000000000000ULL, 0x8000000000000001ULL,
                                       0xfffffffffffffffeULL, 0xffffffffffffffffULL};
    for (uint64_t u : unsigned_cases) {
        YAxisNum n = unum(u);
        EXPECT_EQ(n.origin, YAXISNUM_UINT64);
        EXPECT_EQ(YAxisNum_ToUInt64(&n), u);
        EXPECT_EQ(YAxisNum_CompareUInt64(&n, u), 0);
        EXPECT_EQ(text(n), std::to_string(u));
    }
    const int64_t signed_cases[] = {INT64_MIN, INT64_MIN + 1, -1, 0, 1, INT64_MAX};
    for (int64_t i : signed_cases) {
        YAxisNum n = inum(i);
        EXPECT_EQ(n.origin, YAXISNUM_INT64);
        // For INT64_MIN this check alone would prove little, as out-of-range values convert to the
        // same result; the comparison and the text below settle it.
        EXPECT_EQ(ext80_to_int64(&n.value), i);
        EXPECT_EQ(YAxisNum_CompareInt64(&n, i), 0);
        EXPECT_EQ(text(n), std::to_string(i));
    }
    // 2^64 comes out as all ones, like 2^64 - 1.
    YAxisNum two64 = num(18446744073709551616.0);
    EXPECT_EQ(YAxisNum_ToUInt64(&two64), UINT64_MAX);
    YAxisNum minus = inum(-5);
    // A negative value converts to its two's complement bits, so -5 becomes 2^64 - 5.
    EXPECT_EQ(YAxisNum_ToUInt64(&minus), static_cast<uint64_t>(-5));
}

// The second argument selects how the number is turned into 64 bits. Selectors 1 and 2 give the
// unsigned integer, 3 and 4 the signed one in two's complement, and 5 the bit pattern of the
// double. For 2.5, selectors 6 and 0 give 0.
TEST(YAxisNum, SamplesOfEachValueType) {
    YAxisNum big = unum(0xfedcba9876543210ULL);
    EXPECT_EQ(YAxisNum_ToSample(&big, 2), 0xfedcba9876543210ULL);
    EXPECT_EQ(YAxisNum_ToSample(&big, 1), 0xfedcba9876543210ULL);
    YAxisNum neg = inum(-42);
    EXPECT_EQ(YAxisNum_ToSample(&neg, 4), static_cast<uint64_t>(-42));
    EXPECT_EQ(YAxisNum_ToSample(&neg, 3), static_cast<uint64_t>(-42));
    YAxisNum d = num(2.5);
    uint64_t bits;
    double v = 2.5;
    // memcpy takes the bit pattern of the double without reading it through a pointer of another
    // type.
    std::memcpy(&bits, &v, sizeof bits);
    EXPECT_EQ(YAxisNum_ToSample(&d, 5), bits);
    EXPECT_EQ(YAxisNum_ToSample(&d, 6), 0u);
    EXPECT_EQ(YAxisNum_ToSample(&d, 0), 0u);
    YAxisNum t = unum(1);
    EXPECT_EQ(YAxisNum_ToSample(&t, 7), 1u);
}

TEST(YAxisNum, ArithmeticKeepsOriginAndPadsWhereTold) {
    YAxisNum a = unum(3), b = unum(5), out = unum(0);
    out.padPixels = 9;
    // Plain Add writes only the sum as far as padding goes: the destination keeps its own
    // padPixels of 9.
    YAxisNum_Add(&out, &a, &b);
    EXPECT_EQ(val(out), 8.0L);
    EXPECT_EQ(out.padPixels, 9);
    EXPECT_EQ(out.origin, YAXISNUM_UINT64);

    a.padPixels = 2;
    b.padPixels = 7;
    YAxisNum sub = unum(0);
    // The padded form works on the carried pixels as well: 3 - 5 is -2 and 2 - 7 is -5. The
    // destination's origin changes from unsigned to signed, and the text comes out as "-2".
    YAxisNum_SubPadded(&sub, &a, &b);
    EXPECT_EQ(val(sub), -2.0L);
    EXPECT_EQ(sub.padPixels, -5);
    EXPECT_EQ(sub.origin, YAXISNUM_INT64);
    EXPECT_EQ(text(sub), "-2");

    YAxisNum add = num(0);
    YAxisNum_AddPadded(&add, &a, &b);
    EXPECT_EQ(val(add), 8.0L);
    EXPECT_EQ(add.padPixels, 9);

    YAxisNum m = num(0);
    YAxisNum_MulDouble(&m, &a, 0.5);
    EXPECT_EQ(val(m), 1.5L);
    // Source and destination are the same object here, so RoundInt must read its input before it
    // overwrites it. 1.5 rounded up is 2.
    YAxisNum_RoundInt(&m, &m, EXT80_UP);
    EXPECT_EQ(val(m), 2.0L);
    YAxisNum seven = num(7), two = num(2);
    // Rounds to a multiple of the step: 7 lies between 6 and 8, the neighbouring multiples of 2,
    // and the selector picks the side.
    YAxisNum_RoundToStep(&m, &seven, &two, EXT80_DOWN);
    EXPECT_EQ(val(m), 6.0L);
    YAxisNum_RoundToStep(&m, &seven, &two, EXT80_UP);
    EXPECT_EQ(val(m), 8.0L);

    YAxisNum third = num(1.0 / 3.0);
    // The value already is a double, so even rounding up must leave it alone instead of moving to
    // the next one.
    YAxisNum_RoundToDouble(&third, EXT80_UP);
    EXPECT_EQ(YAxisNum_ToDouble(&third), 1.0 / 3.0);
}

TEST(YAxisNum, CompareOrdersEqualValuesByCarriedPixels) {
    YAxisNum a = num(10), b = num(10);
    a.padPixels = 3;
    b.padPixels = 1;
    // For equal values the one with more carried pixels sorts first: 10 with 3 pixels comes before
    // 10 with 1.
    EXPECT_EQ(YAxisNum_Compare(&a, &b), -1);
    EXPECT_EQ(YAxisNum_Compare(&b, &a), 1);
    b.padPixels = 3;
    EXPECT_EQ(YAxisNum_Compare(&a, &b), 0);
    YAxisNum c = num(11);
    EXPECT_EQ(YAxisNum_Compare(&a, &c), -1);
    // Comparison with a plain integer leaves the carried pixels out: 10 with 3 pixels still equals
    // 10.
    EXPECT_EQ(YAxisNum_CompareInt(&a, 10), 0);
    EXPECT_EQ(YAxisNum_CompareInt(&a, 11), -1);
    EXPECT_TRUE(YAxisNum_IsFinite(&a));
    YAxisNum inf = num(std::numeric_limits<double>::infinity());
    EXPECT_FALSE(YAxisNum_IsFinite(&inf));
}

TEST(YAxisNum, LogarithmsAtExactPowers) {
    YAxisNum out = num(0), eight = num(8);
    YAxisNum_Log2(&out, &eight);
    // log2 at a power of two must be exact, while log10 below is held only to within 1e-15.
    EXPECT_EQ(val(out), 3.0L);
    YAxisNum thousand = num(1000);
    YAxisNum_Log10(&out, &thousand);
    EXPECT_NEAR(static_cast<double>(val(out)), 3.0, 1e-15);
}

TEST(YAxisNum, ExponentTable) {
    // Plain exponents are the floor of log10 of the size, so 99999 gives 4 and 100000 gives 5;
    // hexadecimal ones use base 16, so 5000 gives 3, as 16^3 is 4096. In byte mode 100000 stays at
    // 4, being under 100 * 1024 = 102400, though 1000 already gives 3. Zero gives 0. For 1e-320
    // the plain and byte exponents stop at -308, while the hexadecimal one goes on to -266.
    const struct {
        double v;
        int32_t plain, byte, hex;
    } cases[] = {
        {5000, 3, 3, 3},     {0, 0, 0, 0},         {1e-320, -308, -308, -266}, {10, 1, 1, 0},
        {1000, 3, 3, 2},     {0.1, -1, -1, -1},    {0.01, -2, -2, -2},         {1, 0, 0, 0},
        {-5000, 3, 3, 3},    {1024, 3, 3, 2},      {2048, 3, 3, 2},            {1048576, 6, 6, 5},
        {99999, 4, 4, 4},    {100000, 5, 4, 4},    {16, 1, 1, 1},              {256, 2, 2, 2},
        {18446744073709551616.0, 19, 19, 16},
    };
    for (const auto &c : cases) {
        YAxisNum n = num(c.v);
        EXPECT_EQ(YAxisNum_Exponent(&n, false, false), c.plain) << c.v;
        EXPECT_EQ(YAxisNum_Exponent(&n, true, false), c.byte) << c.v;
        EXPECT_EQ(YAxisNum_Exponent(&n, false, true), c.hex) << c.v;
    }
}

TEST(YAxisNum, MagnitudeTable) {
    // The magnitude is the next power at or beyond the value, with its sign kept: 5000 gives
    // 10000, in byte mode 10 * 1024 = 10240, and in hexadecimal 16^4 = 65536. An exact power such
    // as plain 1000 stays as it is. The product 1e308 * 10 overflows to infinity, for which the
    // answer is 1e308.
    const struct {
        double v;
        double plain, byte, hex;
    } cases[] = {
        {5000, 10000, 10240, 65536}, {-0.003, -0.01, -0.01, -1.0 / 256}, {1000, 1000, 1024, 4096},
        {10, 10, 10, 16},            {0.1, 0.1, 0.1, 1},         {0.01, 0.01, 0.01, 1.0 / 16},
        {1, 1, 1, 1},                {1e308 * 10, 1e308, 1e308, 1e308},
    };
    for (const auto &c : cases) {
        YAxisNum n = num(c.v), out = num(0);
        YAxisNum_Magnitude(&out, &n, false, false);
        EXPECT_EQ(YAxisNum_ToDouble(&out), c.plain) << c.v;
        YAxisNum_Magnitude(&out, &n, true, false);
        EXPECT_EQ(YAxisNum_ToDouble(&out), c.byte) << c.v;
        YAxisNum_Magnitude(&out, &n, false, true);
        EXPECT_EQ(YAxisNum_ToDouble(&out), c.hex) << c.v;
        EXPECT_EQ(out.origin, YAXISNUM_DOUBLE);
    }
}

TEST(YAxisNum, RoundUpToMagnitude) {
    YAxisNum n = num(5000), out = num(0);
    // The step is the power at or below the value, not the magnitude above it. In byte mode the
    // step for 5000 is 1024, and five of them make 5120. In plain mode it is 1000, so 5000 is
    // already a multiple and stays, while 5001 goes up to 6000.
    YAxisNum_RoundUpToMagnitude(&out, &n, true, false);
    EXPECT_EQ(YAxisNum_ToDouble(&out), 5120);
    YAxisNum_RoundUpToMagnitude(&out, &n, false, false);
    EXPECT_EQ(YAxisNum_ToDouble(&out), 5000);
    YAxisNum m = num(5001);
    YAxisNum_RoundUpToMagnitude(&out, &m, false, false);
    EXPECT_EQ(YAxisNum_ToDouble(&out), 6000);
    YAxisNum_RoundUpToMagnitude(&out, &m, false, true);
    EXPECT_EQ(YAxisNum_ToDouble(&out), 8192); // steps of 16^3
}

TEST(YAxisNum, Ulp) {
    // Gives the distance between neighbouring doubles, which doubles at each power of two: 2^-52
    // from 1 to 2, 2^-51 from 2 to 4, and 1 at 2^52. The sign does not matter, and zero gives 0.
    EXPECT_EQ(YAxis_Ulp(0.0), 0.0);
    EXPECT_EQ(YAxis_Ulp(1.0), std::ldexp(1.0, -52));
    EXPECT_EQ(YAxis_Ulp(-3.0), std::ldexp(1.0, -51));
    EXPECT_EQ(YAxis_Ulp(4503599627370496.0), 1.0);
}

TEST(YAxisNum, HexImageHoldsValueBytesZerosOriginAndPadding) {
    YAxisNum n = inum(1);
    n.padPixels = -2;
    // The image has 20 bytes: ten for the value, two zeros, four for the origin and four for
    // padPixels, each low byte first, so -2 appears as feffffff. Two characters a byte and the
    // terminator make 41.
    char hex[41];
    YAxisNum_ToHex(&n, hex);
    // 1.0L: significand 0x8000000000000000, exponent 0x3fff.
    EXPECT_STREQ(hex, "0000000000000080ff3f" "0000" "02000000" "feffffff");
    uint8_t image[20];
    YAxisNum_ToImage(&n, image);
    YAxisNum back;
    YAxisNum_FromImage(&back, image);
    // Field by field: the record's two padding bytes are not part of it.
    EXPECT_EQ(std::memcmp(back.value.bytes, n.value.bytes, sizeof n.value.bytes), 0);
    EXPECT_EQ(back.origin, n.origin);
    EXPECT_EQ(back.padPixels, n.padPixels);
}

TEST(YAxisNumFormat, LabelNumbers) {
    // Hexadecimal text is a sign and a size, not two's complement: 123 is 7 * 16 + 11, hence -7b.
    EXPECT_EQ(format(inum(-123), 0, true, true), "-7b");
    // 2^64 is one more than a uint64_t can hold, so the formatter must not pass it through one; it
    // has to print apart from UINT64_MAX below.
    EXPECT_EQ(format(num(18446744073709551616.0), 0, true, false), "18446744073709551616");
    EXPECT_EQ(format(num(18446744073709551616.0), 0, true, true), "10000000000000000");
    EXPECT_EQ(format(unum(UINT64_MAX), 0, true, false), "18446744073709551615");
    // With no digits a fraction is not rounded at the half: 2.85 gives 2 and only 2.95 gives 3.
    EXPECT_EQ(format(num(2.95), 0, false, false), "3");
    EXPECT_EQ(format(num(2.85), 0, false, false), "2");
    EXPECT_EQ(format(num(2.5), 2, false, false), "2.50");
    EXPECT_EQ(format(num(-2.5), 0, false, false), "-2");
    EXPECT_EQ(format(num(0), 0, false, false), "0");
    EXPECT_EQ(format(inum(INT64_MIN), 0, true, false), "-9223372036854775808");
    YAxisNum below;
    // The value is set by hand because -2^63 - 1 fits no int64_t, so inum cannot build it. All
    // fields are filled in, as nothing else initialises them.
    ext80_set(&below.value, -9223372036854775809.0L);
    below.origin = YAXISNUM_INT64;
    below.padPixels = 0;
    EXPECT_EQ(format(below, 0, true, false), "-9223372036854775809");
    EXPECT_EQ(format(below, 0, true, true), "-8000000000000001");
    EXPECT_EQ(format(num(-1e20), 1, false, false), "-100000000000000000000.0");
    EXPECT_EQ(format(unum(255), 0, true, true), "ff");
}

TEST(YAxisNumFormatDeath, HugeValueIsAFatalAssertion) {
    // The statement runs in a child process, which must exit with 255 and print the assertion to
    // stderr. The pattern is a regular expression, so the parentheses are escaped.
    EXPECT_EXIT(format(num(1e51), 0, false, false), ::testing::ExitedWithCode(255), "fabs\\(testVal\\) < 1E50");
}

TEST(YAxisNumText, DoublesPrintWithTwentyDigitPrecision) {
    EXPECT_EQ(text(num(2.5)), "2.5");
    EXPECT_EQ(text(num(-0.125)), "-0.125");
    // 1e21 has 22 digits, more than the precision of 20, so the text switches to an exponent.
    EXPECT_EQ(text(num(1e21)), "1E+21");
}

// The expected value is a long double so that 2^64 - 1 and 2^64 can stand in the table as
// different numbers.
struct ParseCase {
    const char *text;
    bool hex;
    int32_t result;
    int32_t origin;
    long double value;
};

TEST(YAxisParseValue, Table) {
    // The origin follows the value, not the spelling: "1.5E3" and "3.000" are whole and count as
    // unsigned, negative whole numbers as signed, and fractions or a size like 1E25 as double.
    // Numbers one past the integer range, 2^64 and -2^63 - 1, still get an integer origin and keep
    // their exact value. A leading underscore is passed over.
    const ParseCase cases[] = {
        {"1.5E3", false, 1, YAXISNUM_UINT64, 1500.0L},
        {"1.5e3", false, 1, YAXISNUM_UINT64, 1500.0L},
        {"1E+2", false, 1, YAXISNUM_UINT64, 100.0L},
        {"2.5", false, 1, YAXISNUM_DOUBLE, 2.5L},
        {"-7", false, 1, YAXISNUM_INT64, -7.0L},
        {"1E25", false, 1, YAXISNUM_DOUBLE, static_cast<long double>(1e25)},
        {"1E-2", false, 1, YAXISNUM_DOUBLE, static_cast<long double>(0.01)},
        {"3.000", false, 1, YAXISNUM_UINT64, 3.0L},
        {"18446744073709551615", false, 1, YAXISNUM_UINT64, 18446744073709551615.0L},
        {"18446744073709551616", false, 1, YAXISNUM_UINT64, 18446744073709551616.0L},
        {"-9223372036854775808", false, 1, YAXISNUM_INT64, -9223372036854775808.0L},
        {"-9223372036854775809", false, 1, YAXISNUM_INT64, -9223372036854775809.0L},
        {"_345", false, 1, YAXISNUM_UINT64, 345.0L},
        {"ff", true, 1, YAXISNUM_UINT64, 255.0L},
        {"-7b", true, 1, YAXISNUM_INT64, -123.0L},
        {"ffffffffffffffff", true, 1, YAXISNUM_UINT64, 18446744073709551615.0L},
    };
    for (const ParseCase &c : cases) {
        YAxisNum out = num(0);
        // Set to a non-zero value first, so that the 0 checked below shows that parsing clears the
        // carried pixels.
        out.padPixels = 4;
        EXPECT_EQ(YAxis_ParseValue(&out, c.text, '.', c.hex), c.result) << c.text;
        EXPECT_EQ(out.origin, c.origin) << c.text;
        // For 1E25 and 1E-2 the expected value is the nearest double widened to extended
        // precision, so a result with extra extended digits would fail.
        EXPECT_EQ(val(out), c.value) << c.text;
        EXPECT_EQ(out.padPixels, 0) << c.text;
    }
}

TEST(YAxisParseValue, FailuresReadNothing) {
    const struct {
        const char *text;
        // The last row is 2^64 in hexadecimal, one digit too long for 64 bits. It is refused,
        // although the same number in decimal is accepted.
        bool hex;
    } cases[] = {{"", false}, {"abc", false}, {"", true}, {"xyz", true}, {"10000000000000000", true}};
    for (const auto &c : cases) {
        YAxisNum out = num(42);
        // Only the result of 0 is checked; callers should not count on what the output holds after
        // a failure.
        EXPECT_EQ(YAxis_ParseValue(&out, c.text, '.', c.hex), 0) << c.text;
    }
}

TEST(YAxisParseValue, PrintingAndParsingTwoToTheSixtyFour) {
    YAxisNum two64;
    ASSERT_EQ(YAxis_ParseValue(&two64, "18446744073709551616", '.', false), 1);
    EXPECT_EQ(format(two64, 0, true, false), "18446744073709551616");
    YAxisNum max;
    ASSERT_EQ(YAxis_ParseValue(&max, "18446744073709551615", '.', false), 1);
    EXPECT_EQ(YAxisNum_ToUInt64(&max), UINT64_MAX);
    // The two must stay distinct: rounded to a double, both would be 2^64 and compare equal.
    EXPECT_EQ(YAxisNum_Compare(&max, &two64), -1);
}

// Empty text counts as success and leaves the pixels as they were. Otherwise the fraction is cut
// off, and the last argument decides the sign: "3.9" gives -3 with false and 3 with true.
TEST(YAxisParsePadding, Cases) {
    YAxisNum n = num(1);
    n.padPixels = 5;
    EXPECT_TRUE(YAxisNum_ParsePadding(&n, "", false));
    EXPECT_EQ(n.padPixels, 5);
    EXPECT_TRUE(YAxisNum_ParsePadding(&n, "3.9", false));
    EXPECT_EQ(n.padPixels, -3);
    EXPECT_TRUE(YAxisNum_ParsePadding(&n, "3.9", true));
    EXPECT_EQ(n.padPixels, 3);
    EXPECT_TRUE(YAxisNum_ParsePadding(&n, "1e300", true));
    // A number too large for the field is held at INT32_MAX, since converting 1e300 straight to
    // int32_t would be undefined.
    EXPECT_EQ(n.padPixels, INT32_MAX);
    EXPECT_FALSE(YAxisNum_ParsePadding(&n, "px", true));
}

} // namespace
