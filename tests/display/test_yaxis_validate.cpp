// Changes of a value axis: the validation rules and their messages, the
// default range, pan, scroll, zoom, resize and font changes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "display/yaxis.h"
#include "yaxis_fixture.h"

namespace {

using namespace yaxis_test;

// -2^63 - 1, which no double holds.
YAxisNum below_int64() {
    // Starting from i(0) gives the rest of the number the state of an ordinary signed integer.
    // Just the extended value is replaced below.
    YAxisNum n = i(0);
    // The L suffix matters: as a plain double the literal would round to -2^63, and the tests of
    // the value one below the int64 range would check the wrong number. It takes a long double
    // with a 64-bit mantissa to hold it.
    ext80_set(&n.value, -9223372036854775809.0L);
    return n;
}

using YAxisValidation = YAxisTest;

// Runs the rules on a private copy of the parameters and folds the verdict into one string, so a
// table can compare accepted and refused cases alike. The copy matters because validation takes a
// writable pointer and may replace the ends when snap is set.
std::string validate(YAxisParams p, bool checkPadding = false, bool snap = false) {
    AxisHolder a(p);
    // Starts out empty, so a refusal that wrote no message would come back as "" and still differ
    // from "ok".
    char message[512] = "";
    if (YAxis_ValidateParams(a.axis, &p, message, checkPadding, snap))
        return "ok";
    return message;
}

// Holds each rule to its exact message, mostly with a pair of values on both sides of a limit:
// width 65 and 66, plots of 2048 and 2047 rows, plots of 28 and 29 rows. A limit that moves by one
// breaks one half of its pair.
TEST_F(YAxisValidation, MessageTable) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    YAxisParams good = params(d(0), d(100), d(0), d(100), false);
    // Each case gets a fresh copy of the good axis with one change, so nothing carries over from
    // one row to the next and the message can be put down to that change.
    auto with = [&](auto change) {
        YAxisParams p = good;
        change(p);
        return p;
    };
    // The data 0..100 allows a margin of a sixteenth of its span, 100 / 16 = 6.25, on each side.
    // That is why -6.25..106.25 passes and a maximum of 107 is too far out. The margin cases also
    // take one row off Height, which keeps the plot as tall as before, so the plot height rule
    // stays quiet and the margin rule answers.
    const struct {
        const char *name;
        YAxisParams p;
        // Compared in full, so a change of wording in the validation has to be repeated here.
        const char *message;
    } cases[] = {
        {"good", good, "ok"},
        {"NaN", with([&](YAxisParams &p) { p.Min = d(nan); }), "Value out of bounds"},
        {"infinite", with([&](YAxisParams &p) { p.Max = d(inf); }), "Value out of bounds"},
        {"equal ends", with([&](YAxisParams &p) { p.Max = d(0); }), "Min must be less than Max"},
        {"reversed", with([&](YAxisParams &p) { p.Min = d(100), p.Max = d(0); }), "Min must be less than Max"},
        {"narrow", with([&](YAxisParams &p) { p.Width = 65; }), "Invalid Width"},
        {"narrowest", with([&](YAxisParams &p) { p.Width = 66; }), "ok"},
        {"plot 2048", params(d(0), d(100), d(0), d(100), false, 2048), "Invalid Height"},
        {"plot 2047", params(d(0), d(100), d(0), d(100), false, 2047), "ok"},
        {"plot 28", params(d(0), d(100), d(0), d(100), false, 28), "Invalid Height"},
        {"plot 29", params(d(0), d(100), d(0), d(100), false, 29), "ok"},
        {"top", with([&](YAxisParams &p) { p.TopMargin = 14, p.Height--; }), "Invalid Top Margin"},
        {"bottom", with([&](YAxisParams &p) { p.BottomMargin = 7, p.Height--; }), "Invalid Bottom Margin"},
        {"too far", with([&](YAxisParams &p) { p.Min = d(-1000), p.Max = d(-900); }),
         "Tried to zoom or pan too far away from the data"},
        {"a bit out", with([&](YAxisParams &p) { p.Max = d(107); }), "Tried to zoom or pan too far away from the data"},
        {"default range", with([&](YAxisParams &p) { p.Min = d(-6.25), p.Max = d(106.25); }), "ok"},
        {"unrestricted", with([&](YAxisParams &p) { p.Min = d(-1000), p.Max = d(-900), p.Unrestricted = 1; }), "ok"},
        {"one value, default", params(d(6), d(8), d(7), d(7), false), "ok"},
        {"one value, moved", params(d(6), d(7.5), d(7), d(7), false),
         "Zooming and panning are illegal with one data value"},
        {"u64 max, data ends at 2^64-1", params(u(0), d(18446744073709551616.0), u(0), u(UINT64_MAX), true), "ok"},
        {"u64 max, data below", params(u(0), d(18446744073709551616.0), u(0), u(UINT64_MAX - 1), true),
         "Value out of bounds"},
        {"below i64, data at -2^63", params(below_int64(), i(0), i(INT64_MIN), i(0), true), "ok"},
        {"real beyond double", params(d(0), d(1e308), d(0), d(1e308), false), "ok"},
        {"resolution", params(d(1e12), d(1e12 + YAxis_Ulp(1e12)), d(0), d(1e13), false), "Invalid Range"},
        {"integral range 1", params(u(50), u(51), u(0), u(100), true), "Invalid Range"},
        {"integral range 2", params(u(50), u(52), u(0), u(100), true), "ok"},
        // Data with too few values skips the minimum range.
        {"few values skip range", params(u(0), u(1), u(0), u(1), true, 200), "ok"},
    };
    // The loop uses EXPECT, so a failing row does not hide the ones after it, and the name tells
    // which row it was.
    for (const auto &c : cases)
        EXPECT_EQ(validate(c.p), c.message) << c.name;
}

// The counterpart of the table's case with data at -2^63: here the data starts one higher, so the
// same minimum of -2^63 - 1 is refused. The direct bounds calls are given no data at all, which
// makes the type's own limits decide.
TEST_F(YAxisValidation, IntegralBoundsIgnoreTheDataExceptAtTheEnds) {
    // Below -2^63 only when the data starts there.
    YAxisParams p = params(below_int64(), i(0), i(INT64_MIN + 1), i(0), true);
    // Lifts the distance-from-data rule, leaving the value bounds to give the answer.
    p.Unrestricted = 1;
    EXPECT_EQ(validate(p), "Value out of bounds");
    YAxisNum v = u(UINT64_MAX);
    EXPECT_TRUE(YAxis_CheckValueBounds(true, &v));
    // 2^64 is one more than the largest uint64, so it fails as an integral value, yet it passes as
    // a real one because a double holds it exactly.
    v = d(18446744073709551616.0);
    EXPECT_FALSE(YAxis_CheckValueBounds(true, &v));
    EXPECT_TRUE(YAxis_CheckValueBounds(false, &v));
    v = i(INT64_MIN);
    EXPECT_TRUE(YAxis_CheckValueBounds(true, &v));
    v = d(-1.7976931348623157e308);
    EXPECT_TRUE(YAxis_CheckValueBounds(false, &v));
}

// Validation and layout must agree: a real range whose ends do not fit 64 bits is refused by both,
// and one that fits gets labels. Labels are listed from the top down. For 0..5000 they are 0x1000
// = 4096, 0x800 = 2048 and 0, and for -3000..3000 the step of 2048 leaves room for one label on
// each side of zero.
TEST_F(YAxisValidation, AHexadecimalAxisOverRealValuesKeepsWithin64Bits) {
    const struct {
        const char *name;
        double min, max;
        const char *message;
        const char *labels; // nullptr: the layout refuses the axis
    } cases[] = {
        {"near 1e307", 1e307, 1.5e307, "Value out of bounds", nullptr},
        {"beyond 2^64", 1e20, 3e20, "Value out of bounds", nullptr},
        {"below -2^63", -1e19, 0, "Value out of bounds", nullptr},
        {"within", 0, 5000, "ok", "0x1000 0x800 0x0"},
        {"across zero", -3000, 3000, "ok", "0x800 0x0 -0x800"},
    };
    for (const auto &c : cases) {
        YAxisParams p = params(d(c.min), d(c.max), d(c.min), d(c.max), false);
        AxisHolder a(p, YAXIS_MODE_HEX);
        // Validation works on a copy, so the layout and dialog checks that follow see the axis as
        // it was built.
        YAxisParams q = p;
        char message[512] = "";
        EXPECT_EQ(YAxis_ValidateParams(a.axis, &q, message, false, false) ? std::string("ok") : std::string(message),
                  c.message)
            << c.name;
        // Also checks the refusals: a null entry in the table expects the layout to return false.
        EXPECT_EQ(YAxis_ComputeLabels(a.axis, nullptr), c.labels != nullptr) << c.name;
        if (c.labels != nullptr) {
            EXPECT_EQ(labels_of(a.axis), c.labels) << c.name;
        }
        // The range dialog of a refused axis shows its ends as numbers.
        YAxisDialogValues values = {};
        // Called for refused axes as well, since the dialog is where a user would correct such a
        // range. A first character other than zero means the text is not empty.
        YAxis_GetDialogText(a.axis, &values);
        EXPECT_NE(values.min[0], 0) << c.name;
        EXPECT_NE(values.max[0], 0) << c.name;
    }
    // Without the hexadecimal mode the same real range lays out.
    YAxisParams p = params(d(1e307), d(1.5e307), d(1e307), d(1.5e307), false);
    AxisHolder a(p);
    ASSERT_TRUE(YAxis_ComputeLabels(a.axis, nullptr));
    char message[512] = "";
    EXPECT_TRUE(YAxis_SelfCheck(a.axis, message)) << message;
}

// Padding is judged by what its pixels are worth. With 0..100 on 200 rows a pixel is worth 0.5, so
// one pixel of padding is less than one whole value. The same axis passes when the padding check
// is switched off.
TEST_F(YAxisValidation, PaddingChecks) {
    YAxisParams p = params(u(0), u(100), u(0), u(100), true);
    p.Min.padPixels = 1; // one value spans two pixels here: no room to carry any
    EXPECT_EQ(validate(p, true), "Invalid Padding");
    EXPECT_EQ(validate(p, false), "ok");
    // 64 ulps on 200 rows make 0.32 ulp per pixel. Without padding this is accepted, while 3
    // pixels come to 0.96 ulp, short of a single step of the double.
    YAxisParams fine = params(d(1e12), d(1e12 + 64 * YAxis_Ulp(1e12)), d(0), d(1e13), false);
    EXPECT_EQ(validate(fine, true), "ok");
    fine.Max.padPixels = 3; // an ulp spans about three pixels: nothing to carry
    EXPECT_EQ(validate(fine, true), "Invalid Padding");
    YAxisParams wide = params(d(0), d(100), d(0), d(100), false);
    wide.Max.padPixels = 3; // a double's step spans far less than a pixel
    EXPECT_EQ(validate(wide, true), "ok");
    wide.Unrestricted = 1; // so that only the padding rules speak
    wide.Max.padPixels = 201; // more than the plot
    EXPECT_EQ(validate(wide, true), "Invalid Padding");
    // The size of the padding counts, not its sign: 201 pixels either way exceed the 200 rows of
    // the plot.
    wide.Max.padPixels = -201;
    EXPECT_EQ(validate(wide, true), "Invalid Padding");
}

// Default ends are computed in extended precision, so passing them through a double can lose their
// low bits. Snapping must recognise such a rounded range and put the exact ends back, or it would
// no longer compare equal to the default.
TEST_F(YAxisValidation, SnapReplacesARangeEqualAsDoublesByTheDefault) {
    // Data 0..2^64-1: the default range ends at 2^64 + 2^60, clamped to 2^64.
    YAxisParams p = params(u(0), u(1), u(0), u(UINT64_MAX), true);
    YAxisNum lo, hi;
    YAxis_DefaultRange(&p, &lo, &hi);
    EXPECT_EQ(ext80_get(&hi.value), 18446744073709551616.0L);
    // The margin is (2^64 - 1) / 16 rounded up to 2^60. The lower end is therefore -2^60, which is
    // not clamped, unlike the upper one.
    EXPECT_EQ(ext80_get(&lo.value), -1152921504606846976.0L);
    YAxisParams q = params(d(0.1), d(0.3), d(0.1), d(0.3), false);
    YAxis_DefaultRange(&q, &lo, &hi);
    // Rounds both ends to double on purpose. The comparisons at the end succeed if validation
    // writes the unrounded ends back into q.
    q.Min = d(YAxisNum_ToDouble(&lo));
    q.Max = d(YAxisNum_ToDouble(&hi));
    AxisHolder a(q);
    char message[512];
    EXPECT_TRUE(YAxis_ValidateParams(a.axis, &q, message, false, true)) << message;
    EXPECT_EQ(YAxisNum_Compare(&q.Min, &lo), 0);
    EXPECT_EQ(YAxisNum_Compare(&q.Max, &hi), 0);
}

TEST_F(YAxisValidation, DefaultRanges) {
    const struct {
        YAxisNum dataMin, dataMax;
        bool integral;
        long double lo, hi;
    } cases[] = {
        {d(0), d(100), false, -6.25L, 106.25L},
        {u(0), u(100), true, -7.0L, 107.0L},
        {d(7), d(7), false, 6.0L, 8.0L},
        {u(7), u(7), true, 6.0L, 8.0L},
        {d(1e20), d(1e20), false, 1e20L - 16384.0L, 1e20L + 16384.0L},
        {i(INT64_MIN), i(0), true, -9223372036854775809.0L, 576460752303423488.0L},
    };
    for (const auto &c : cases) {
        YAxisParams p = params(d(0), d(1), c.dataMin, c.dataMax, c.integral);
        YAxisNum lo, hi;
        YAxis_DefaultRange(&p, &lo, &hi);
        EXPECT_EQ(ext80_get(&lo.value), c.lo) << static_cast<double>(c.lo);
        EXPECT_EQ(ext80_get(&hi.value), c.hi) << static_cast<double>(c.hi);
    }
    // Whether there are too few values depends on the data and not on the visible range, which
    // stays 0..1 throughout. Integral data 3..4 and 3..3 count as too few, and 3..5 is enough.
    YAxisParams few = params(u(0), u(1), u(3), u(4), true);
    EXPECT_TRUE(YAxis_TooFewDataValues(&few));
    few.DataMax = u(3);
    EXPECT_TRUE(YAxis_TooFewDataValues(&few));
    few.DataMax = u(5);
    EXPECT_FALSE(YAxis_TooFewDataValues(&few));
}

// The smallest range an axis may show: 2 for integral values, and for real values a number of ulps
// of the larger end. Where the ends are subnormal, as with -1e-320..0, it is the smallest normal
// double instead.
TEST_F(YAxisValidation, MinimumRanges) {
    YAxisNum out;
    YAxisParams p = params(u(0), u(10), u(0), u(10), true);
    YAxis_MinimumRange(&p, &out);
    EXPECT_EQ(YAxisNum_ToDouble(&out), 2.0);
    p = params(d(0), d(0.5), d(0), d(0.5), false);
    YAxis_MinimumRange(&p, &out);
    EXPECT_EQ(YAxisNum_ToDouble(&out), YAxis_Ulp(0.5) * 200);
    p = params(d(0), d(1e-5), d(0), d(1e-5), false);
    YAxis_MinimumRange(&p, &out);
    EXPECT_EQ(YAxisNum_ToDouble(&out), 2 * YAxis_Ulp(1e-5));
    p = params(d(-1e-320), d(0), d(-1), d(0), false);
    YAxis_MinimumRange(&p, &out);
    EXPECT_EQ(YAxisNum_ToDouble(&out), 2.2250738585072014e-308);
}

using YAxisMoves = YAxisTest;

// 100 units on 200 rows make 0.5 per pixel, so a delta of 40 moves the range by 20. Deltas count
// from YAxis_BeginPan and do not add up: -20 after 40 gives -10..90, not 10..110. Returning false
// means nothing moved, which is the answer for a delta of 0 and for the same delta twice.
TEST_F(YAxisMoves, PanMovesFromTheDragStartAndIgnoresARepeatedDelta) {
    YAxisParams p = params(d(0), d(100), d(0), d(1000), false);
    AxisHolder a(p);
    YAxis_BeginPan(a.axis);
    EXPECT_FALSE(YAxis_Pan(a.axis, 0));
    EXPECT_TRUE(YAxis_Pan(a.axis, 40));
    EXPECT_EQ(dmin(a.axis), 20.0);
    EXPECT_EQ(dmax(a.axis), 120.0);
    EXPECT_FALSE(YAxis_Pan(a.axis, 40));
    EXPECT_EQ(dmin(a.axis), 20.0);
    EXPECT_TRUE(YAxis_Pan(a.axis, -20));
    EXPECT_EQ(dmin(a.axis), -10.0);
    EXPECT_EQ(dmax(a.axis), 90.0);
    // Beyond the data: as far as the default range allows.
    EXPECT_TRUE(YAxis_Pan(a.axis, 100000));
    // The data 0..1000 has a default range that ends at 1062.5. The check leaves a little slack
    // below that edge, but the span of 100 must survive the stop.
    EXPECT_LE(dmax(a.axis), 1062.5);
    EXPECT_GT(dmax(a.axis), 1061.0);
    EXPECT_NEAR(dmax(a.axis) - dmin(a.axis), 100.0, 1e-9);
    // A new drag starts from the current range. With the view at the edge, a further 10 pixels
    // have nowhere to go.
    YAxis_BeginPan(a.axis);
    EXPECT_FALSE(YAxis_Pan(a.axis, 10)); // already at the edge
}

// INT32_MIN is listed beside -2147483647 because it has no positive counterpart in 32 bits, so
// negating it as an int32_t would overflow.
TEST_F(YAxisMoves, PanByTheLargestDeltasStopsAtTheEdgeOfTheData) {
    // A delta near the ends of its type moves as far as a delta that merely
    // leaves the data: to the edge of the default range.
    const struct {
        bool integral;
        int32_t delta, within;
    } cases[] = {
        {false, -2147483647, -100000}, {false, INT32_MIN, -100000}, {false, 2147483647, 100000},
        {true, -2147483647, -100000},  {true, INT32_MIN, -100000},  {true, 2147483647, 100000},
    };
    for (const auto &c : cases) {
        YAxisParams p = c.integral ? params(u(0), u(100), u(0), u(100), true) : params(d(0), d(100), d(0), d(100), false);
        // Two axes from the same parameters: b is panned by the moderate delta and serves as the
        // reference that a must match exactly.
        AxisHolder a(p), b(p);
        YAxis_BeginPan(b.axis);
        ASSERT_TRUE(YAxis_Pan(b.axis, c.within)) << c.within;
        YAxis_BeginPan(a.axis);
        EXPECT_TRUE(YAxis_Pan(a.axis, c.delta)) << c.delta;
        EXPECT_EQ(YAxisNum_Compare(&a.axis->params.Min, &b.axis->params.Min), 0) << c.delta << " " << dmin(a.axis);
        EXPECT_EQ(YAxisNum_Compare(&a.axis->params.Max, &b.axis->params.Max), 0) << c.delta << " " << dmax(a.axis);
        EXPECT_EQ(dmax(a.axis) - dmin(a.axis), 100.0) << c.delta;
        // Confirms that the pan really reached the margin beyond the data, as two axes that both
        // stayed at 0..100 would also have compared equal.
        if (c.delta < 0)
            EXPECT_LT(dmin(a.axis), -6.0) << c.delta;
        else
            EXPECT_GT(dmax(a.axis), 106.0) << c.delta;
    }
}

// 41 pixels at 0.5 are worth 20.5, and the range moves by the whole 20. The ends also keep their
// uint64 origin, so panning does not turn them into reals.
TEST_F(YAxisMoves, IntegralPanKeepsWholeValues) {
    YAxisParams p = params(u(0), u(100), u(0), u(1000), true);
    AxisHolder a(p);
    YAxis_BeginPan(a.axis);
    EXPECT_TRUE(YAxis_Pan(a.axis, 41));
    EXPECT_EQ(dmin(a.axis), 20.0);
    EXPECT_EQ(dmax(a.axis), 120.0);
    EXPECT_EQ(a.axis->params.Min.origin, YAXISNUM_UINT64);
}

// Refusal must come from the number of data values, not from the position of the view, so the axis
// is first put on its default range.
TEST_F(YAxisMoves, TooFewValuesCannotBeMoved) {
    YAxisParams p = params(u(0), u(1), u(0), u(1), true);
    AxisHolder a(p);
    YAxisNum lo, hi;
    YAxis_DefaultRange(&p, &lo, &hi);
    a.axis->params.Min = lo;
    a.axis->params.Max = hi;
    // The ends were written straight into the axis, past the calls that change a range, so the
    // scale has to be brought in line by hand.
    YAxis_ComputeScale(a.axis);
    YAxis_BeginPan(a.axis);
    EXPECT_FALSE(YAxis_Pan(a.axis, 10));
    EXPECT_FALSE(YAxis_ZoomAt(a.axis, 100, 0.5));
}

// A value of 50 is already in the middle of 0..100 and nothing changes. For 500 the span of 100 is
// kept and centred, giving 450..550 with the value on row 100 of 0..200.
TEST_F(YAxisMoves, ScrollBringsAValueToTheMiddle) {
    YAxisParams p = params(d(0), d(100), d(0), d(1000), false);
    AxisHolder a(p);
    YAxisNum v = d(50);
    EXPECT_FALSE(YAxis_ScrollToValue(a.axis, &v));
    v = d(500);
    EXPECT_TRUE(YAxis_ScrollToValue(a.axis, &v));
    EXPECT_EQ(dmin(a.axis), 450.0);
    EXPECT_EQ(dmax(a.axis), 550.0);
    EXPECT_EQ(YAxis_ValueToRow(a.axis, &v), 100);

    // With a jump millions of spans long, the check asks for no more than that the value lands on
    // a visible row.
    YAxisParams far = params(d(0), d(100), d(0), d(1e9), false);
    AxisHolder b(far);
    v = d(9e8);
    EXPECT_TRUE(YAxis_ScrollToValue(b.axis, &v));
    int32_t row = YAxis_ValueToRow(b.axis, &v);
    EXPECT_GE(row, 0);
    EXPECT_LE(row, 200);
}

// Rows count downwards from the maximum, so on 0..100 row 150 is 25 and row 50 is 75. The factor
// of YAxis_ZoomAt multiplies the span around the given row: 2.0 widens 25..75 around 50 to 0..100,
// and 0.5 undoes it.
TEST_F(YAxisMoves, ZoomToRowsAndAtARow) {
    YAxisParams p = params(d(0), d(100), d(0), d(100), false);
    AxisHolder a(p);
    EXPECT_TRUE(YAxis_ZoomToRows(a.axis, 150, 50));
    EXPECT_EQ(dmin(a.axis), 25.0);
    EXPECT_EQ(dmax(a.axis), 75.0);
    EXPECT_TRUE(YAxis_ZoomAt(a.axis, 100, 2.0));
    EXPECT_EQ(dmin(a.axis), 0.0);
    EXPECT_EQ(dmax(a.axis), 100.0);
    EXPECT_TRUE(YAxis_ZoomAt(a.axis, 100, 0.5));
    EXPECT_EQ(dmin(a.axis), 25.0);
    EXPECT_EQ(dmax(a.axis), 75.0);
    // Zooming out beyond the data stops at the default range.
    EXPECT_TRUE(YAxis_ZoomAt(a.axis, 0, 10.0));
    EXPECT_EQ(dmin(a.axis), -6.25);
    EXPECT_LE(dmax(a.axis), 106.25);
    // YAxis_ClampToData changes the proposal in place and returns true when it had to: -50 becomes
    // -6.25. A minimum of 10 lies within the default range, so the second call returns false.
    YAxisParams proposed = a.axis->params;
    proposed.Min = d(-50);
    char message[512];
    EXPECT_TRUE(YAxis_ClampToData(a.axis, &proposed, message));
    EXPECT_EQ(YAxisNum_ToDouble(&proposed.Min), -6.25);
    proposed.Min = d(10);
    EXPECT_FALSE(YAxis_ClampToData(a.axis, &proposed, message));
}

// At 0.5 per row, row 96 is the value 52 and row 104 is 48, and the result must cover at least
// these. The smaller row comes first here, the reverse of the other zoom test, so either order has
// to give Min below Max.
TEST_F(YAxisMoves, ZoomToRowsWidensABandTooNarrowToShow) {
    YAxisParams p = params(u(0), u(100), u(0), u(100), true);
    AxisHolder a(p);
    // Rows 100 and 101 hold the one value 50: widened toward the data.
    EXPECT_TRUE(YAxis_ZoomToRows(a.axis, 96, 104));
    EXPECT_LT(dmin(a.axis), dmax(a.axis));
    EXPECT_LE(dmin(a.axis), 48.0);
    EXPECT_GE(dmax(a.axis), 52.0);
}

// The scale is kept and the span follows the height: 100 rows at 0.5 hold 50 units, centred on the
// old middle, which gives 25..75. A width of 10 is below the minimum of 66, and the refused call
// leaves the width at 150.
TEST_F(YAxisMoves, ResizeKeepsTheCentre) {
    YAxisParams p = params(d(0), d(100), d(0), d(1000), false);
    AxisHolder a(p);
    EXPECT_TRUE(YAxis_Resize(a.axis, 150, kTop + kBottom + 101));
    EXPECT_EQ(a.axis->params.Width, 150);
    EXPECT_EQ(dmin(a.axis), 25.0);
    EXPECT_EQ(dmax(a.axis), 75.0);
    EXPECT_FALSE(YAxis_Resize(a.axis, 10, 100));
    EXPECT_EQ(a.axis->params.Width, 150);
    // Set before the second attempt, whose warning is then expected on stderr.
    xswitch_values[XSW_Val3] = 1;
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(YAxis_Resize(a.axis, 10, 100));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "WARNING: YAxis_Resize failed\n");
}

TEST_F(YAxisMoves, ResizeBeyondTheDataIsRefused) {
    // 20..80 of 0..100 on 200 rows: centred on 400 rows it spans -10..110,
    // beyond the default range -6.25..106.25.
    YAxisParams p = params(d(20), d(80), d(0), d(100), false);
    AxisHolder a(p);
    // Copied before the attempt, so that the refusal can be shown to leave the axis as it was.
    const YAxisParams before = a.axis->params;
    xswitch_values[XSW_Val3] = 1;
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(YAxis_Resize(a.axis, before.Width, kTop + kBottom + 401));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "WARNING: YAxis_Resize failed\n");
    EXPECT_EQ(a.axis->params.Height, before.Height);
    EXPECT_EQ(YAxis_PlotHeight(a.axis), 200);
    EXPECT_EQ(dmin(a.axis), 20.0);
    EXPECT_EQ(dmax(a.axis), 80.0);
    // 60 units on 200 rows. The scale must be back at this value too, because the next resize
    // computes its span from it: 300 rows at 0.3 are 90 units, 5..95.
    EXPECT_EQ(YAxisNum_ToDouble(&a.axis->ValPerPixel), 0.3);
    // Within the data the same axis grows, centred on 50.
    EXPECT_TRUE(YAxis_Resize(a.axis, before.Width, kTop + kBottom + 301));
    EXPECT_NEAR(dmin(a.axis), 5.0, 1e-9);
    EXPECT_NEAR(dmax(a.axis), 95.0, 1e-9);
}

// The axis starts on 0..1, away from its default, so the first reset has something to change and
// the second one does not. While the view stands on the default range, new data takes it along:
// 0..200 gives a margin of 12.5 on each side.
TEST_F(YAxisMoves, DataRangeChangesAndResets) {
    YAxisParams p = params(d(0), d(1), d(0), d(100), false);
    AxisHolder a(p);
    EXPECT_TRUE(YAxis_ResetRange(a.axis));
    EXPECT_EQ(dmin(a.axis), -6.25);
    EXPECT_EQ(dmax(a.axis), 106.25);
    EXPECT_FALSE(YAxis_ResetRange(a.axis)); // nothing changes
    YAxisNum lo = d(0), hi = d(200);
    EXPECT_TRUE(YAxis_SetDataRange(a.axis, &lo, &hi, true));
    EXPECT_EQ(dmin(a.axis), -12.5);
    EXPECT_EQ(dmax(a.axis), 212.5);
    // Not the default any more; a narrower data range pulls the view in.
    YAxis_ZoomToRows(a.axis, 150, 50);
    hi = d(150);
    EXPECT_FALSE(YAxis_SetDataRange(a.axis, &lo, &hi, true));
    // The upper end of the default range for data 0..150: 150 + 150 / 16.
    EXPECT_EQ(dmax(a.axis), 159.375);
    // Reversed ends must be refused without touching the axis, which the saved maximum below
    // confirms.
    YAxisNum a1 = d(5), a2 = d(1);
    EXPECT_FALSE(YAxis_SetRange(a.axis, &a1, &a2));
    YAxis_SaveParams(a.axis);
    EXPECT_EQ(YAxisNum_ToDouble(&YAxis_SavedParams()->Max), 159.375);
}

// A font change has three outcomes here: sizes raised with the range kept, a range replaced by the
// data's default, and a failure with a warning when that default is no use either.
TEST_F(YAxisMoves, FontChangeRaisesTheSizesToTheMinimums) {
    YAxisParams p = params(d(0), d(100), d(0), d(100), false);
    AxisHolder a(p);
    // A larger font: the minimums grow.
    qfont_font *big = qfont_builtin_13x6();
    big->ascent += 10;
    big->height += 10;
    qdraw_replace_font(1, big);
    int32_t larger[8];
    YAxis_PreferredSizes(1, measure, larger);
    EXPECT_EQ(larger[YAXIS_MIN_TOP_MARGIN], 25);
    EXPECT_TRUE(YAxis_FontChanged(a.axis));
    EXPECT_EQ(a.axis->params.TopMargin, 25);
    EXPECT_EQ(a.axis->params.BottomMargin, 13);
    EXPECT_EQ(dmax(a.axis), 100.0);
    // Too small for the new minimum height: it grows.
    YAxisParams q = params(d(0), d(100), d(0), d(100), false, 29);
    AxisHolder b(q);
    EXPECT_TRUE(YAxis_FontChanged(b.axis));
    // The minimum height counts rows with both ends included, one more than the plot height, so
    // the 29 used here was just enough for the smaller font.
    EXPECT_EQ(YAxis_PlotHeight(b.axis) + 1, larger[YAXIS_MIN_HEIGHT]);
    // A range that no longer validates falls back to the data's default.
    YAxisParams r = params(d(1e12), d(1e12 + 150 * YAxis_Ulp(1e12)), d(0), d(1e13), false, 29);
    r.Unrestricted = 0;
    AxisHolder c(r);
    EXPECT_TRUE(YAxis_FontChanged(c.axis));
    xswitch_values[XSW_Val3] = 1;
    YAxisParams bad = params(d(0), d(100), d(0), d(100), false);
    AxisHolder e(bad);
    // Set after the holder is built, because the axis has to start out valid. Both fields are
    // needed: with Min alone broken, the default range from the data could still rescue the axis.
    e.axis->params.Min = d(std::numeric_limits<double>::quiet_NaN());
    e.axis->params.DataMin = d(std::numeric_limits<double>::quiet_NaN());
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(YAxis_FontChanged(e.axis));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "WARNING: YAxis_FontChanged failed - Value out of bounds\n");
}

} // namespace
