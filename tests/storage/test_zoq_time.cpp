// Fixed-point time: arithmetic, double conversions, shifts, and the tick
// conversions with a file's frequency.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <ostream>

#include "storage/common/zoq_time.h"

// Checks a time held as signed seconds plus an unsigned fraction in units of 2^-64 s, and its
// conversion to and from ticks. The fraction always counts upwards, so -0.25 is {-1, 3 * 2^62}.
// The first tests cover arithmetic, doubles and shifts on plain values. The later ones first fill
// a ZOQ_TimeConv from a frequency and an origin tick, then pass it to the conversions. This
// operator and the printer below serve the comparisons and failure messages of all of them.
static bool operator==(Time a, Time b) { return a.seconds == b.seconds && a.fraction == b.fraction; }
// GoogleTest finds this by argument-dependent lookup and prints the two fields instead of raw
// bytes.
static void PrintTo(Time t, std::ostream *os) { *os << "{" << t.seconds << ", " << t.fraction << "}"; }

namespace {

// As a fraction this is one unit short of a whole second, the place where carries and borrows
// show.
constexpr uint64_t kMax = UINT64_MAX;
constexpr uint64_t kHalf = 1ULL << 63;

TEST(Time, Compare) {
    struct Case {
        Time a, b;
        int32_t expected;
    } cases[] = {
        {{-1, 5}, {0, 0}, -1},
        {{2, 0}, {1, kMax}, 1},
        {{3, 9}, {3, 9}, 0},
        {{0, 1}, {0, 2}, -1},
        {{0, kMax}, {0, 1}, 1}, // fractions compare unsigned
        {{INT64_MIN, 0}, {INT64_MAX, kMax}, -1},
    };
    // Seconds decide first, as signed numbers, so {-1, 5} is below {0, 0} although its fraction is
    // larger.
    for (const Case &c : cases) EXPECT_EQ(Time_Compare(c.a, c.b), c.expected) << c.a.seconds << " " << c.b.seconds;
}

TEST(Time, AddAndSubCarryAcrossTheMiddle) {
    Time out;
    Time_Add(&out, {0, kMax}, {0, 1});
    EXPECT_EQ(out, (Time{1, 0}));
    // The fraction 0 - 1 wraps to the maximum and borrows the only second.
    Time_Sub(&out, {1, 0}, {0, 1});
    EXPECT_EQ(out, (Time{0, kMax}));
    Time_Add(&out, {-1, 3ULL << 62}, {0, 1ULL << 62}); // -0.25 + 0.25
    EXPECT_EQ(out, (Time{0, 0}));
    Time_Sub(&out, {0, 0}, {0, 1ULL << 62}); // -0.25
    EXPECT_EQ(out, (Time{-1, 3ULL << 62}));
    Time_Add(&out, {INT64_MAX, kMax}, {0, 1}); // wraps, no saturation
    EXPECT_EQ(out, (Time{INT64_MIN, 0}));
}

TEST(Time, MulTruncatesTowardsZero) {
    struct Case {
        Time a, b, expected;
    } cases[] = {
        {{-1, kHalf}, {2, 0}, {-1, 0}},      // -0.5 * 2
        {{2, kHalf}, {2, 0}, {5, 0}},        // 2.5 * 2
        {{0, 3}, {0, kHalf}, {0, 1}},        // 1.5 units -> 1
        {{-1, kMax - 2}, {0, kHalf}, {-1, kMax}}, // -1.5 units -> -1
        {{-1, kMax}, {0, kHalf}, {0, 0}},    // -0.5 units -> 0
        {{-1, 0}, {-1, 0}, {1, 0}},          // both negative
        {{-3, kHalf}, {0, 1ULL << 62}, {-1, 3ULL << 61}}, // -2.5 * 0.25 = -0.625
        {{1LL << 32, 0}, {1LL << 32, 0}, {0, 0}}, // 2^64 s wraps modulo 2^128 units
        {{0, kMax}, {0, kMax}, {0, kMax - 1}},
        {{1, 0}, {INT64_MIN, 0}, {INT64_MIN, 0}},
    };
    for (const Case &c : cases) {
        Time out;
        // Truncation has to work on magnitudes, because the stored form counts up from the lower
        // second. {-1, kMax - 2} is -3 units; halved it is -1.5, which must become -1, stored as
        // {-1, kMax}. Shifting the signed value right would give -2.
        Time_Mul(&out, c.a, c.b);
        EXPECT_EQ(out, c.expected) << c.a.seconds << "," << c.a.fraction << " * " << c.b.seconds << "," << c.b.fraction;
        // Swapping the factors moves the negative or fractional operand to the other side, and the
        // result must not change.
        Time_Mul(&out, c.b, c.a);
        EXPECT_EQ(out, c.expected) << "commuted";
    }
}

TEST(Time, MulVariants) {
    Time out;
    Time_MulU64(&out, {0, kHalf}, 3);
    EXPECT_EQ(out, (Time{1, kHalf}));
    Time_MulU64(&out, {1, 0}, 1ULL << 63); // lands in the sign bit: a negative factor
    EXPECT_EQ(out, (Time{INT64_MIN, 0}));
    Time_MulU64(&out, {2, 0}, kMax); // all ones is -1
    EXPECT_EQ(out, (Time{-2, 0}));
    Time_MulDouble(&out, {2, 0}, 0.25);
    EXPECT_EQ(out, (Time{0, kHalf}));
    Time_MulDouble(&out, {2, 0}, -0.25);
    EXPECT_EQ(out, (Time{-1, kHalf}));
    // 3 / 4 leaves no whole second and a fraction of 0.75 * 2^64, which is 3 * 2^62.
    Time_DivInt(&out, {3, 0}, 4);
    EXPECT_EQ(out, (Time{0, 3ULL << 62}));
    EXPECT_DOUBLE_EQ(Time_Ratio({1, 0}, {4, 0}), 0.25);
    // The first operand is -0.25 s and the second 0.5 s, so the sign must survive the split into
    // seconds and fraction.
    EXPECT_DOUBLE_EQ(Time_Ratio({-1, 3ULL << 62}, {0, kHalf}), -0.5);
}

TEST(Time, DoubleConversions) {
    struct Case {
        double x;
        Time expected;
    } cases[] = {
        {-0.25, {-1, 3ULL << 62}},
        {-1.0, {-1, 0}},
        {2.5, {2, kHalf}},
        {0.0, {0, 0}},
        {-2.5, {-3, kHalf}},
        {3.0 - 0x1p-51, {2, kMax - (1ULL << 13) + 1}},
        {0x1p-64, {0, 1}},
        {0x1p-66, {0, 0}},               // a quarter unit rounds to nothing
        {-1e-20, {0, 0}},                // rounds up to the integer above, no borrow
        {-1e-17, {-1, kMax - 182}},      // just below zero: a borrow
        {-0x1p63, {INT64_MIN, 0}},
        {std::numeric_limits<double>::quiet_NaN(), {0, 0}},
        {1e300, {INT64_MAX, kMax}},
        {-1e300, {INT64_MIN, 0}},
        {std::numeric_limits<double>::infinity(), {INT64_MAX, kMax}},
    };
    for (const Case &c : cases) {
        // Starts from a value no row expects, so a conversion that returns without writing, for
        // NaN say, is caught.
        Time out{7, 7};
        Time_FromDouble(&out, c.x);
        // NaN gives zero and values out of range give the nearest limit. In the row for 3 - 2^-51
        // the missing part is 2^-51 * 2^64 = 2^13 units, hence a fraction of 2^64 - 2^13.
        EXPECT_EQ(out, c.expected) << c.x;
    }
    EXPECT_EQ(Time_ToDouble({-1, 3ULL << 62}), -0.25);
    EXPECT_EQ(Time_ToDouble({2, kHalf}), 2.5);
    EXPECT_EQ(Time_ToDouble({0, kMax}), 1.0); // the fraction converts as unsigned, then rounds
    // These values are sums of a few powers of two, so both directions are exact: -7.125 becomes
    // -8 s plus 0.875 s and comes back unchanged.
    for (double x : {1.75, -7.125, 123456.5, -0.0078125}) {
        Time t;
        Time_FromDouble(&t, x);
        EXPECT_EQ(Time_ToDouble(t), x);
    }
}

TEST(Time, MinAndMax) {
    Time out;
    EXPECT_EQ(Time_Min(&out, {1, 0}, {2, 0}), -1);
    EXPECT_EQ(out, (Time{1, 0}));
    EXPECT_EQ(Time_Min(&out, {3, 0}, {2, 0}), 1);
    EXPECT_EQ(out, (Time{2, 0}));
    // The return value is the comparison of the first operand with the second, not a sign of which
    // was chosen: here it is -1 while the second is stored.
    EXPECT_EQ(Time_Max(&out, {1, 0}, {2, 0}), -1);
    EXPECT_EQ(out, (Time{2, 0}));
    EXPECT_EQ(Time_Max(&out, {3, 0}, {2, 0}), 1);
    EXPECT_EQ(out, (Time{3, 0}));
    EXPECT_EQ(Time_Min(&out, {4, 4}, {4, 4}), 0);
    EXPECT_EQ(out, (Time{4, 4}));
    EXPECT_EQ(Time_Max(&out, {4, 4}, {4, 4}), 0);
    EXPECT_EQ(out, (Time{4, 4}));
}

TEST(Time, ShiftsOfEveryWidth) {
    struct Case {
        Time a;
        int32_t n;
        Time right, left;
    } cases[] = {
        {{5, 7}, 0, {5, 7}, {5, 7}},
        {{-1, 0}, 1, {-1, kHalf}, {-2, 0}},
        {{0, kHalf}, 1, {0, 1ULL << 62}, {1, 0}},
        {{5, 7}, 64, {0, 5}, {7, 0}},
        {{-2, 0}, 64, {-1, kMax - 1}, {0, 0}},
        {{5, 7}, 65, {0, 2}, {14, 0}},
        {{-1, 0}, 127, {-1, kMax}, {0, 0}},
        {{5, 7}, 128, {0, 0}, {0, 0}},
        {{-5, 7}, 128, {-1, kMax}, {0, 0}},
        {{-5, 7}, 1000, {-1, kMax}, {0, 0}},
    };
    for (const Case &c : cases) {
        Time out;
        // The time is shifted as one signed 128-bit number. By 64, {5, 7} becomes {0, 5} to the
        // right and {7, 0} to the left. From 128 on, a right shift leaves only copies of the sign
        // and a left shift leaves zero.
        Time_ShiftRight(&out, c.a, c.n);
        EXPECT_EQ(out, c.right) << "right " << c.n;
        // A negative count shifts the other way, so each row checks both functions in both
        // directions.
        Time_ShiftLeft(&out, c.a, -c.n);
        EXPECT_EQ(out, c.right) << "left by minus " << c.n;
        Time_ShiftLeft(&out, c.a, c.n);
        EXPECT_EQ(out, c.left) << "left " << c.n;
        Time_ShiftRight(&out, c.a, -c.n);
        EXPECT_EQ(out, c.left) << "right by minus " << c.n;
    }
    Time out;
    // INT32_MIN has no positive counterpart in 32 bits, so the loop above could not negate it. It
    // must still act as a very large shift the other way: sign fill here, zero below.
    Time_ShiftLeft(&out, {-5, 7}, INT32_MIN);
    EXPECT_EQ(out, (Time{-1, kMax}));
    Time_ShiftRight(&out, {-5, 7}, INT32_MIN);
    EXPECT_EQ(out, (Time{0, 0}));
}

// Expected constants computed independently with arbitrary-precision integers.
TEST(TimeConv, ConstantsForEveryFrequency) {
    struct Case {
        uint64_t frequency;
        uint32_t log2;
        uint64_t scale_high, scale_low;
    } cases[] = {
        {1, 0, kMax, kMax}, // 2^64 s less 2^-64 s, read as unsigned
        {2, 1, 0x7FFFFFFFFFFFFFFFULL, kMax},
        {3, 1, 6148914691236517205ULL, 6148914886217322990ULL},
        {1000000, 19, 18446744073709ULL, 10175519178963952966ULL},
        {1000000000, 29, 18446744073ULL, 13088917067439036048ULL},
        {1ULL << 32, 32, 4294967295ULL, kMax},
        {3000000000000ULL, 41, 6148914ULL, 12751063127289113178ULL}, // f * year exceeds 2^64
        {1ULL << 63, 63, 1, kMax},
        {kMax, 63, 1, 1},
    };
    for (const Case &c : cases) {
        ZOQ_TimeConv conv;
        ZOQ_TimeConvInit(&conv, c.frequency, 0);
        // The logarithm is rounded down: 3 gives 1, and 1000000 gives 19 because 2^19 = 524288
        // still fits below it.
        EXPECT_EQ(conv.frequencyLog2, c.log2) << c.frequency;
        // The scale is close to 2^128 / frequency, split here into 64-bit halves. At 10^9 the high
        // half is 18446744073, the whole part of 2^64 / 10^9.
        EXPECT_EQ(static_cast<uint64_t>(conv.tickScale >> 64), c.scale_high) << c.frequency;
        EXPECT_EQ(static_cast<uint64_t>(conv.tickScale), c.scale_low) << c.frequency;
        // One picosecond is about 18446744 units of 2^-64 s; times the frequency it becomes a
        // fraction of a tick. The product wraps modulo 2^64, so at 2^63 Hz the expected value is
        // 0.
        EXPECT_EQ(conv.tscTolerance, c.frequency * 18446744ULL) << c.frequency;
    }
}

TEST(TimeConv, OneHertzGivesWholeSeconds) {
    ZOQ_TimeConv conv;
    ZOQ_TimeConvInit(&conv, 1, 100);
    Time t;
    ZOQ_TscToTime(&t, &conv, 105);
    EXPECT_EQ(t, (Time{4, kMax})); // five seconds less 2^-64 s, never more
    // The time is one unit short of five seconds. That is within the tolerance, so the conversion
    // gives 5 and adds the origin 100.
    EXPECT_EQ(ZOQ_TimeToTsc(&conv, t), 105);
    EXPECT_EQ(ZOQ_TimeToTsc(&conv, Time{5, 0}), 105);
    ZOQ_TscToTime(&t, &conv, 100);
    EXPECT_EQ(t, (Time{0, 0}));
    // 99 - 100 wraps to 2^64 - 1 ticks, which read as signed is -1 s. The scale is one short of
    // 2^128, which takes off one more unit and gives {-2, kMax}.
    ZOQ_TscToTime(&t, &conv, 99); // before the origin: the difference wraps
    EXPECT_EQ(t, (Time{-2, kMax}));
    ZOQ_TicksToTime(&t, &conv, 86400);
    EXPECT_EQ(t, (Time{86399, kMax}));
    // The duration does not involve the origin: the result is the 86400 ticks alone, not 86500.
    EXPECT_EQ(ZOQ_DurationToTicks(&conv, t), 86400);
}

TEST(TimeConv, OneGigahertz) {
    ZOQ_TimeConv conv;
    ZOQ_TimeConvInit(&conv, 1000000000, 5000);
    Time t;
    ZOQ_TicksToTime(&t, &conv, 1000000000);
    EXPECT_LE(Time_Compare(t, {1, 0}), 0);
    // With the check above, this allows only exactly one second or one unit less.
    EXPECT_GE(Time_Compare(t, {0, kMax}), 0);
    EXPECT_EQ(ZOQ_TimeToTsc(&conv, t), 5000 + 1000000000);
    EXPECT_EQ(ZOQ_TimeToTscUp(&conv, t), 5000 + 1000000000);
    EXPECT_EQ(ZOQ_DurationToTicks(&conv, Time{1, 0}), 1000000000);
    ZOQ_TscToTime(&t, &conv, 5000 + 1500000000ULL);
    EXPECT_EQ(t.seconds, 1);
    // The double nearest to the result may differ from 1.5 in its last bits, so only the seconds
    // are compared exactly.
    EXPECT_NEAR(Time_ToDouble(t), 1.5, 1e-15);
    // One year of ticks never converts to more than one year.
    ZOQ_TicksToTime(&t, &conv, 1000000000ULL * 31536000ULL);
    EXPECT_EQ(t, (Time{31536000, 0}));
}

TEST(TimeConv, FrequencyAboveThePicosecond) {
    // 3 THz: ticks per year exceed 2^64, the scale still gives about one second.
    ZOQ_TimeConv conv;
    ZOQ_TimeConvInit(&conv, 3000000000000ULL, 0);
    Time t;
    ZOQ_TicksToTime(&t, &conv, 3000000000000ULL);
    EXPECT_LE(Time_Compare(t, {1, 0}), 0);
    // The shortfall allowed is about 2^24 units, or 9.1e-13 s, which is less than a picosecond
    // though more than one tick at this rate.
    EXPECT_GE(Time_Compare(t, {0, kMax - (1ULL << 24)}), 0);
    EXPECT_EQ(ZOQ_TimeToTsc(&conv, Time{1, 0}), 3000000000000LL);
}

TEST(TimeConv, PicosecondTolerance) {
    // At 1 Hz the product with f is the time itself, so the fraction is exact.
    ZOQ_TimeConv conv;
    ZOQ_TimeConvInit(&conv, 1, 10);
    const uint64_t tol = conv.tscTolerance;
    struct Case {
        Time t;
        // Despite its name, rounded is the tick at or below the time, with the origin 10 added,
        // moved up only when the next tick is within the tolerance. The up value is a duration
        // without the origin, so the last check below adds 10 to it.
        int64_t rounded, up;
    } cases[] = {
        {{1000, 0}, 1010, 1000},
        {{1000, tol}, 1010, 1000},           // up to a picosecond over: ignored
        {{1000, tol + 1}, 1010, 1001},       // beyond: rounds up
        {{999, kMax - tol + 1}, 1010, 1000}, // within a picosecond below the tick
        {{999, kMax - tol}, 1009, 1000},
    };
    for (const Case &c : cases) {
        // In the last two rows the time lies tol and tol + 1 units below tick 1000. The first is
        // taken as 1000 and gives 1010; the second drops to 999 and gives 1009.
        EXPECT_EQ(ZOQ_TimeToTsc(&conv, c.t), c.rounded) << c.t.fraction;
        EXPECT_EQ(ZOQ_DurationToTicks(&conv, c.t), c.up) << c.t.fraction;
        EXPECT_EQ(ZOQ_TimeToTscUp(&conv, c.t), c.up + 10) << c.t.fraction;
    }
}

TEST(TimeConv, Saturation) {
    ZOQ_TimeConv conv;
    ZOQ_TimeConvInit(&conv, 1ULL << 32, 77);
    // 2^62 s at 2^32 Hz would be 2^94 ticks. The result stays at the limit, and the origin 77 does
    // not make it wrap.
    EXPECT_EQ(ZOQ_TimeToTsc(&conv, Time{1LL << 62, 0}), INT64_MAX);
    // The lower limit is -INT64_MAX, not INT64_MIN, so the two limits mirror each other.
    EXPECT_EQ(ZOQ_TimeToTsc(&conv, Time{-(1LL << 62), 0}), static_cast<int64_t>(0x8000000000000001ULL));
    // These seconds cannot be negated in 64 bits, yet the result must be the same lower limit.
    EXPECT_EQ(ZOQ_TimeToTsc(&conv, Time{INT64_MIN, 0}), static_cast<int64_t>(0x8000000000000001ULL));
    // 2^32 s times 2^32 Hz is 2^64 ticks, which is past the signed range.
    EXPECT_EQ(ZOQ_DurationToTicks(&conv, Time{1LL << 32, 0}), INT64_MAX);
    // Just below the mask: converted, not saturated.
    EXPECT_EQ(ZOQ_DurationToTicks(&conv, Time{(1LL << 31) - 1, 0}), static_cast<int64_t>(((1ULL << 31) - 1) << 32));
    // At 1 Hz there is no mask at all.
    ZOQ_TimeConvInit(&conv, 1, 0);
    // One tick per second keeps 2^62 as it is, below the limit of 2^63 - 1, so large seconds alone
    // must not saturate.
    EXPECT_EQ(ZOQ_DurationToTicks(&conv, Time{1LL << 62, 0}), 1LL << 62);
}

} // namespace
