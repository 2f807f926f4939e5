// The value axis: preferred sizes, scale and conversions, label steps and
// texts in every mode, ticks, the self check, hit tests and the dump.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

#include "display/yaxis.h"
#include "display/yaxis_value.h"
#include "foundation/genalloc.h"
#include "yaxis_fixture.h"

namespace {

using namespace yaxis_test;


// Turns the mode number into the three flags YAxis_FormatLabel takes, at most one of them set;
// plain mode sets none. The numbers come in by value so that their addresses can be passed on, and
// the text is copied into the returned string before the local buffer goes.
std::string format_label(YAxisNum value, YAxisNum step, YAxisNum reference, int32_t maxDigits, bool integral,
                         int32_t mode) {
    char out[512];
    YAxis_FormatLabel(out, &value, &step, &reference, maxDigits, integral, mode == YAXIS_MODE_BYTE,
                      mode == YAXIS_MODE_PREFIX, mode == YAXIS_MODE_HEX);
    return out;
}

using YAxisSizes = YAxisTest;

TEST_F(YAxisSizes, PreferredSizesWithTheBuiltInFont) {
    int32_t again[8];
    // The call fills the array and returns its last entry, 42. The loop below then compares the
    // array and the sizes kept by the axis code with the same eight numbers.
    EXPECT_EQ(YAxis_PreferredSizes(0, measure, again), 42);
    const int32_t expected[8] = {200, 100, 30, 2048, 66, 15, 8, 42};
    for (int k = 0; k < 8; k++) {
        EXPECT_EQ(again[k], expected[k]) << k;
        EXPECT_EQ(YAxis_GetPreferredSizes()[k], expected[k]) << k;
    }
}

using YAxisScale = YAxisTest;

// With Min and Max both 7 the plain difference would be 0 and the scale would divide by it, so the
// range is held at 2 instead. That keeps the numbers finite but does not make the axis valid.
TEST_F(YAxisScale, EqualEndsHaveRangeTwo) {
    YAxisParams p = params(d(7), d(7), d(7), d(7), false);
    AxisHolder a(p);
    EXPECT_EQ(YAxisNum_ToDouble(&a.axis->Range), 2.0);
    // And the layout refuses an axis that does not validate.
    EXPECT_FALSE(YAxis_ComputeLabels(a.axis, nullptr));
}

// Rows count down from Max at the top: 100 units over 200 rows give 2 pixels a unit, so a value v
// lies at (100 - v) * 2.
TEST_F(YAxisScale, ValuesAndPixels) {
    YAxisParams p = params(d(0), d(100), d(0), d(100), false);
    AxisHolder a(p);
    YAxis *axis = a.axis;
    EXPECT_EQ(YAxis_PlotHeight(axis), 200);
    EXPECT_EQ(YAxisNum_ToDouble(&axis->PixelPerVal), 2.0);
    EXPECT_EQ(YAxisNum_ToDouble(&axis->ValPerPixel), 0.5);
    EXPECT_EQ(YAxisNum_ToDouble(&axis->RefValue), 10000.0);
    // The pixel keeps its fraction while the row is the nearest whole one: 49.8 lies at 100.4 and
    // takes row 100, 49.7 at 100.6 takes row 101. Far outside the plot the pixel goes on growing,
    // but the row stops at 100000 either way.
    const struct {
        double v, pixel;
        int32_t row;
    } cases[] = {{100, 0, 0}, {0, 200, 200}, {50, 100, 100}, {49.8, 100.4, 100}, {49.7, 100.6, 101}, {-1e9, 2e9 + 200, 100000},
                 {1e9, -2e9 + 200, -100000}};
    for (const auto &c : cases) {
        YAxisNum v = d(c.v);
        // A tolerance is needed because values such as 49.8 have no exact binary form; the rows
        // are integers and compare exactly.
        EXPECT_NEAR(YAxis_ValueToPixel(axis, &v), c.pixel, 1e-6) << c.v;
        EXPECT_EQ(YAxis_ValueToRow(axis, &v), c.row) << c.v;
    }
    // A span is a distance, so Max plays no part: 10 units are 20 pixels wherever they lie on the
    // axis.
    YAxisNum span = d(10);
    EXPECT_EQ(YAxis_SpanToPixels(axis, &span), 20.0);
    YAxisNum out;
    YAxis_PixelToValue(axis, 100, &out);
    EXPECT_EQ(YAxisNum_ToDouble(&out), 50.0);
    // A value of a double axis takes up the whole position itself, so no rows are left over to
    // carry.
    EXPECT_EQ(out.padPixels, 0);
    EXPECT_EQ(out.origin, YAXISNUM_DOUBLE);
    // Half a row counts too: 100 - 100.5 * 0.5 = 49.75.
    YAxis_SubPixelToValue(axis, 100.5, EXT80_NEAREST, EXT80_NEAREST, &out);
    EXPECT_EQ(YAxisNum_ToDouble(&out), 49.75);
}

TEST_F(YAxisScale, IntegralRowsRoundByTheSelectorAndCarryPixels) {
    // 0..10 over 200 rows: 20 rows per value.
    YAxisParams p = params(u(0), u(10), u(0), u(10), true);
    AxisHolder a(p);
    YAxisNum out;
    // Row 105 reads 10 - 105 / 20 = 4.75. Rounded up to 5, whose row is 100, the value alone would
    // lose the position, so the distance in rows is kept beside it in padPixels.
    YAxis_PixelToValueRounded(a.axis, 105, EXT80_UP, &out);
    EXPECT_EQ(YAxisNum_ToDouble(&out), 5.0);
    EXPECT_EQ(out.origin, YAXISNUM_UINT64);
    EXPECT_EQ(out.padPixels, 5); // row 105 lies 5 rows below the value's row 100
    // Rounded down to 4, whose row is 120, the same position lies 15 rows above the value, hence
    // the minus sign.
    YAxis_PixelToValueRounded(a.axis, 105, EXT80_DOWN, &out);
    EXPECT_EQ(YAxisNum_ToDouble(&out), 4.0);
    EXPECT_EQ(out.padPixels, -15);
    YAxis_PixelToValue(a.axis, 105, &out);
    EXPECT_EQ(YAxisNum_ToDouble(&out), 4.75); // nearest keeps the fraction
    // Position 107.5 reads 4.625, which the first selector rounds up to 5. The 7.5 rows left over
    // from row 100 must become a whole number, and the second selector decides how: up means
    // towards higher values, so fewer rows down, and gives 7.
    YAxis_SubPixelToValue(a.axis, 107.5, EXT80_UP, EXT80_UP, &out);
    EXPECT_EQ(YAxisNum_ToDouble(&out), 5.0);
    EXPECT_EQ(out.padPixels, 7);
    // Down gives 8, since rows grow downwards while values grow upwards.
    YAxis_SubPixelToValue(a.axis, 107.5, EXT80_UP, EXT80_DOWN, &out);
    EXPECT_EQ(out.padPixels, 8);
    // Nearest takes the tie at 7.5 to 8, and toward zero below drops the half to give 7.
    YAxis_SubPixelToValue(a.axis, 107.5, EXT80_UP, EXT80_NEAREST, &out);
    EXPECT_EQ(out.padPixels, 8);
    YAxis_SubPixelToValue(a.axis, 107.5, EXT80_UP, EXT80_TOWARD_ZERO, &out);
    EXPECT_EQ(out.padPixels, 7);
}

TEST_F(YAxisScale, RowsOfACopyAndComparisons) {
    YAxisParams p = params(d(0), d(100), d(0), d(100), false);
    AxisHolder a(p);
    // The new ends are the master's values at the two rows: 100 - 50 * 0.5 = 75 and 100 - 150 *
    // 0.5 = 25. The reference offset moves by the same 50 rows, and the copy starts without
    // labels, so it needs a layout of its own.
    YAxis *part = YAxis_CreateForRows(a.axis, 50, 150);
    EXPECT_EQ(YAxisNum_ToDouble(&part->params.Max), 75.0);
    EXPECT_EQ(YAxisNum_ToDouble(&part->params.Min), 25.0);
    EXPECT_EQ(part->RefPixelOffset, a.axis->RefPixelOffset + 50);
    EXPECT_EQ(part->labelList, nullptr);
    // Drawn at the master's scale: 75 lies on the copy's row 0.
    YAxisNum v = d(75);
    EXPECT_EQ(YAxis_ValueToRow(part, &v), 0);
    YAxis_Destroy(part);

    YAxis *copy = YAxis_Copy(a.axis);
    // The comparison allows the ends some play: a Max 9 away from 100 still counts as equal, one
    // 11 away does not.
    EXPECT_TRUE(YAxis_Compare(a.axis, copy));
    copy->params.Max = d(109);
    EXPECT_TRUE(YAxis_Compare(a.axis, copy));
    copy->params.Max = d(111);
    EXPECT_FALSE(YAxis_Compare(a.axis, copy));
    // Max is put back before padPixels is changed, and padPixels before Width, so that each
    // refusal below has a single cause. Neither of these two gets any play: a difference of 1 is
    // enough.
    copy->params.Max = d(100);
    copy->params.Max.padPixels = 1;
    EXPECT_FALSE(YAxis_Compare(a.axis, copy));
    copy->params.Max.padPixels = 0;
    copy->params.Width++;
    EXPECT_FALSE(YAxis_Compare(a.axis, copy));
    YAxis_Destroy(copy);
}

TEST_F(YAxisScale, ModesAndZoomableRanges) {
    YAxisParams p = params(d(0), d(100), d(0), d(100), false);
    // An axis of doubles can be made in hex mode and keeps it, yet a later change to byte mode is
    // refused and leaves the old mode in place.
    AxisHolder plain(p, YAXIS_MODE_HEX);
    EXPECT_EQ(YAxis_GetMode(plain.axis), YAXIS_MODE_HEX);
    EXPECT_FALSE(YAxis_SetMode(plain.axis, YAXIS_MODE_BYTE));
    EXPECT_EQ(YAxis_GetMode(plain.axis), YAXIS_MODE_HEX);
    EXPECT_FALSE(YAxis_IsIntegral(plain.axis));
    YAxisParams q = params(u(0), u(100), u(0), u(100), true);
    AxisHolder integral(q);
    EXPECT_TRUE(YAxis_IsIntegral(integral.axis));
    // An integral axis takes all four modes. Plain comes last so that leaving a special mode is
    // tried as well as entering one.
    for (int32_t mode : {1, 2, 3, 0}) {
        EXPECT_TRUE(YAxis_SetMode(integral.axis, mode));
        EXPECT_EQ(YAxis_GetMode(integral.axis), mode);
    }
    // The first argument picks the rule. With 5 the width must exceed the smallest normal double,
    // 2.2250738585072014e-308: 1e-300 passes, while exactly that width or none fails. With 2 even
    // the empty range 1..1 passes, and with 6 the range 0..10 is refused.
    EXPECT_FALSE(YAxis_RangeIsZoomable(6, 0, 10));
    EXPECT_TRUE(YAxis_RangeIsZoomable(5, 0, 1e-300));
    EXPECT_FALSE(YAxis_RangeIsZoomable(5, 1, 1));
    EXPECT_FALSE(YAxis_RangeIsZoomable(5, 0, 2.2250738585072014e-308));
    EXPECT_TRUE(YAxis_RangeIsZoomable(2, 1, 1));
}

TEST_F(YAxisScale, DataRangeTextIsAlignedOnRequest) {
    // The first two numbers are the ends of the axis, the next two those of the data. The text
    // below must read 5 and 12345, not 0 and 20000.
    YAxisParams p = params(u(0), u(20000), u(5), u(12345), true);
    AxisHolder a(p);
    char *min = nullptr, *max = nullptr;
    // Both strings are allocated for the caller, who frees them with gen_free_hook. When aligned,
    // the shorter is filled with spaces on the left: "12 345" has six characters, so 5 gets five
    // spaces before it.
    YAxis_DataRangeText(a.axis, &min, &max, 2, true);
    EXPECT_STREQ(min, "     5");
    EXPECT_STREQ(max, "12 345");
    gen_free_hook(min);
    gen_free_hook(max);
    YAxis_SetMode(a.axis, YAXIS_MODE_HEX);
    YAxis_DataRangeText(a.axis, &min, &max, 2, false);
    EXPECT_STREQ(min, "0x5");
    EXPECT_STREQ(max, "0x3039");
    gen_free_hook(min);
    gen_free_hook(max);
    // The pointers still hold the freed strings here, so finding them null shows that the call
    // writes both even when it has no text to give.
    YAxis_DataRangeText(a.axis, &min, &max, 6, true);
    EXPECT_EQ(min, nullptr);
    EXPECT_EQ(max, nullptr);
}

// An exponent between two prefixes takes the lower one: 5 gives k as 3 does, and 26 still gives Y.
// Below 3 and from 27 on there is no prefix, and a space comes back.
TEST(YAxisLabelHelpers, SIPrefixes) {
    const struct {
        int32_t e;
        char c;
    } cases[] = {{3, 'k'}, {5, 'k'}, {6, 'M'}, {9, 'G'}, {12, 'T'}, {15, 'P'}, {18, 'E'},
                 {21, 'Z'}, {24, 'Y'}, {26, 'Y'}, {27, ' '}, {2, ' '}, {0, ' '}, {-3, ' '}};
    for (const auto &c : cases)
        EXPECT_EQ(YAxis_SIPrefix(c.e), c.c) << c.e;
}

TEST(YAxisLabelHelpers, DividesEvenly) {
    EXPECT_TRUE(YAxis_DividesEvenly(30, 3));
    // The quotient need not be exactly whole: 3.0001 passes as 3, while 2.5 is too far from any
    // whole number.
    EXPECT_TRUE(YAxis_DividesEvenly(3.0001, 1));
    EXPECT_FALSE(YAxis_DividesEvenly(2.5, 1));
    EXPECT_TRUE(YAxis_DividesEvenly(11.5, 1)); // more than ten steps always divide
}

using YAxisLabelText = YAxisTest;

TEST_F(YAxisLabelText, Forms) {
    const struct {
        // The step settles which digits matter. In steps of 5E18 the largest 64-bit value reads
        // 18E18, and in steps of 200 the tiny excess in 1400.0000001 is not shown.
        YAxisNum value, step, reference;
        // Room for digits before an exponent is used. 1400 in steps of 200 stays 1400 with 8 but
        // becomes 14E2 with 1; 1.5e-8 is written out with 8 and becomes 15E-9 with 7.
        int32_t maxDigits;
        bool integral;
        // 0 is plain, 1 puts a prefix in place of the exponent (3E9 becomes 3G), 2 counts in units
        // of 1024 (4096 is 4kB) and 3 writes hex digits, here without a leading 0x.
        int32_t mode;
        const char *text;
    } cases[] = {
        // Zero with two or more removed digits: "0", never an index before the text.
        {u(0), u(200), u(1000), 8, true, 0, "0"},
        {u(0), u(5000), u(100000), 8, true, 0, "0"},
        {d(0), d(500), d(1000), 8, false, 0, "0"},
        {u(1400), u(200), u(2000), 8, true, 0, "1400"},
        {d(1400.0000001), d(200), d(2000), 8, false, 0, "1400"},
        {i(-1400), u(200), u(2000), 8, true, 0, "-1400"},
        {u(3000000000ull), u(1000000000ull), u(3000000000ull), 8, true, 0, "3E9"},
        {u(3000000000ull), u(1000000000ull), u(3000000000ull), 8, true, 1, "3G"},
        {u(4096), u(2048), u(5000), 8, true, 2, "4kB"},
        {u(512), u(256), u(600), 8, true, 2, "512B"},
        {u(4096), u(2048), u(5000), 8, true, 3, "1000"},
        {u(255), u(1), u(5000), 8, true, 3, "ff"},
        {d(0.0015), d(0.0001), d(0.002), 8, false, 0, "0.0015"},
        {d(2.5), d(0.5), d(3), 8, false, 0, "2.5"},
        {d(1.5e-8), d(1e-9), d(2e-8), 8, false, 0, "0.000000015"},
        {d(1.5e-8), d(1e-9), d(2e-8), 7, false, 0, "15E-9"},
        {d(-3e-9), d(1e-9), d(5e-9), 8, false, 0, "-3E-9"},
        {u(1400), u(200), u(2000), 1, true, 0, "14E2"},
        {u(18446744073709551615ull), u(5000000000000000000ull), u(18446744073709551615ull), 8, true, 0, "18E18"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(format_label(c.value, c.step, c.reference, c.maxDigits, c.integral, c.mode), c.text) << c.text;
}

struct LayoutCase {
    const char *name;
    YAxisNum min, max;
    bool integral;
    int32_t mode;
    int32_t plot;
    int32_t width;
    // The label texts from the top of the plot down, joined by spaces; a space also parts
    // thousands, as in "1 000". Decimals are parted after the third by the byte 0xFF. Those
    // literals are split in two because a hex escape would otherwise swallow the digit that
    // follows it.
    const char *labels;
};

using YAxisLayout = YAxisTest;

// Labels are multiples of a step and need not touch the ends of the range: -3.5..2.25 gets 2, 0
// and -2, and the full 64-bit range stops at 15E18 since 20E18 would lie beyond it. Byte and hex
// modes step by powers of two, so 0..5000 has its top label at 4096.
TEST_F(YAxisLayout, LabelTable) {
    const LayoutCase cases[] = {
        {"0..100", d(0), d(100), false, 0, 200, 120, "100 80 60 40 20 0"},
        {"integers", u(0), u(1000), true, 0, 200, 120, "1 000 800 600 400 200 0"},
        {"across zero", d(-3.5), d(2.25), false, 0, 200, 120, "2 0 -2"},
        {"small", d(0.001), d(0.002), false, 0, 200, 120,
         "0.002\xFF" "0 0.001\xFF" "8 0.001\xFF" "6 0.001\xFF" "4 0.001\xFF" "2 0.001\xFF" "0"},
        {"exponent", u(0), u(3000000000ull), true, 0, 200, 120, "3E9 2E9 1E9 0"},
        {"prefix", u(0), u(3000000000ull), true, 1, 200, 120, "3G 2G 1G 0"},
        {"bytes", u(0), u(5000), true, 2, 200, 120, "4kB 2kB 0"},
        {"hex", u(0), u(5000), true, 3, 200, 120, "0x1000 0x800 0x0"},
        {"whole u64", u(0), u(UINT64_MAX), true, 0, 200, 120, "15E18 10E18 5E18 0"},
    };
    for (const LayoutCase &c : cases) {
        YAxisParams p = params(c.min, c.max, c.min, c.max, c.integral, c.plot, c.width);
        AxisHolder a(p, c.mode);
        // Stops the test on failure, as the lines below read the label list that this call builds.
        ASSERT_TRUE(YAxis_ComputeLabels(a.axis, nullptr)) << c.name;
        EXPECT_EQ(labels_of(a.axis), c.labels) << c.name;
        char message[512] = "";
        EXPECT_TRUE(YAxis_SelfCheck(a.axis, message)) << c.name << ": " << message;
    }
}

TEST_F(YAxisLayout, LabelsStandAtTheRowsOfTheirValuesUpTo2To64) {
    // Integral ranges that end at or near 2^64, where the walk's start is
    // bounded: every label is a whole number of label steps and stands on
    // the row of the value its text reads.
    const struct {
        YAxisNum min, max;
        int32_t plot;
    } ranges[] = {
        {u(0), u(UINT64_MAX), 2047},
        {u(0), u(UINT64_MAX), 700},
        {u(0), u(UINT64_MAX), 60},
        {i(INT64_MIN), u(UINT64_MAX), 60},
        {i(INT64_MIN), u(UINT64_MAX), 300},
        {i(INT64_MIN), u(UINT64_MAX), 2047},
        {u(1ull << 63), u(UINT64_MAX), 2047},
        {u(UINT64_MAX - 1000000), u(UINT64_MAX), 400},
    };
    for (const auto &r : ranges) {
        for (int32_t mode = 0; mode < 4; mode++) {
            YAxisParams p = params(r.min, r.max, r.min, r.max, true, r.plot, 200);
            AxisHolder a(p, mode);
            std::string name = std::to_string(YAxisNum_ToDouble(&r.min)) + ".." + std::to_string(YAxisNum_ToDouble(&r.max)) +
                               " plot " + std::to_string(r.plot) + " mode " + std::to_string(mode);
            ASSERT_TRUE(YAxis_ComputeLabels(a.axis, nullptr)) << name;
            // Two labels are the least that show a step between them.
            ASSERT_GE(a.axis->labelCount, 2) << name;
            char message[512] = "";
            EXPECT_TRUE(YAxis_SelfCheck(a.axis, message)) << name << ": " << message << " labels " << labels_of(a.axis);
            for (int32_t k = 0; k < a.axis->labelCount; k++) {
                const YAxisLabel &l = a.axis->labelList->labels[k];
                // Label rows are whole numbers, rounded from the exact position with halves going
                // down the plot. The row is worked out again from the stored value, so a value and
                // a row that drifted apart would show here.
                EXPECT_EQ(l.y, std::floor(YAxis_ValueToPixel(a.axis, &l.value) + 0.5))
                    << name << " label " << l.displayLabel << l.exponent;
                // The text reads back as the label's value.
                std::string text = std::string(l.displayLabel) + l.exponent;
                // The digits and the exponent are stored apart and must be joined before reading.
                // Prefix and byte texts are not read back; for those modes the row and the self
                // check have to do.
                if (mode == YAXIS_MODE_PLAIN) {
                    YAxisNum parsed;
                    ASSERT_EQ(YAxis_ParseValue(&parsed, text.c_str(), '.', false), 1) << text;
                    EXPECT_EQ(YAxisNum_Compare(&parsed, &l.value), 0) << name << " label " << text;
                } else if (mode == YAXIS_MODE_HEX) {
                    // Read here, as the parser's 64 bits cannot hold 2^64.
                    bool negative = text[0] == '-';
                    long double v = 0;
                    // Skips "0x", or "-0x" for a negative label, then adds up lower-case hex
                    // digits: f counts as 'f' - 'a' + 10 = 15. The sign is put back in the
                    // comparison below.
                    for (char c : text.substr(negative ? 3 : 2))
                        v = v * 16 + (c <= '9' ? c - '0' : c - 'a' + 10);
                    EXPECT_EQ(negative ? -v : v, ext80_get(&l.value.value)) << name << " label " << text;
                }
            }
        }
    }
    // The two ranges in full: 1.8e19 on row 50 of 2047, 0 on the bottom row.
    YAxisParams whole = params(u(0), u(UINT64_MAX), u(0), u(UINT64_MAX), true, 2047, 200);
    AxisHolder a(whole);
    ASSERT_TRUE(YAxis_ComputeLabels(a.axis, nullptr));
    EXPECT_EQ(labels_of(a.axis), "18E18 17E18 16E18 15E18 14E18 13E18 12E18 11E18 10E18 9E18 8E18 7E18 6E18 5E18 4E18 "
                                 "3E18 2E18 1E18 0");
    // 1.8e19 lies about 4.47e17 below the top of a range of 1.845e19, and 4.47e17 / 1.845e19 *
    // 2047 = 49.6, which rounds to row 50.
    EXPECT_EQ(a.axis->labelList->labels[0].y, 50.0);
    // The lowest row equals the plot height, so label rows run from 0 to plot inclusive.
    EXPECT_EQ(a.axis->labelList->labels[a.axis->labelCount - 1].y, 2047.0);
    YAxisParams both = params(i(INT64_MIN), u(UINT64_MAX), i(INT64_MIN), u(UINT64_MAX), true, 60, 200);
    AxisHolder b(both);
    ASSERT_TRUE(YAxis_ComputeLabels(b.axis, nullptr));
    // A label at -1E19 would lie below the range's end at about -9.22E18, so two remain. Zero sits
    // two thirds of the way down, as 2^64 is two thirds of 3 * 2^63: row 40 of 60.
    EXPECT_EQ(labels_of(b.axis), "1E19 0");
    EXPECT_EQ(b.axis->labelList->labels[0].y, 18.0);
    EXPECT_EQ(b.axis->labelList->labels[1].y, 40.0);
}

// Runs every mix of start, span, plot height and mode that makes a usable axis through layout and
// self check. Mixes that do not are skipped, and the count at the end guards against skipping
// nearly all of them.
TEST_F(YAxisLayout, SelfCheckOverRangesAndModes) {
    const double starts[] = {0, -1, 1e6, -12345.678, 0.5, 1e-7, -1e12};
    const double spans[] = {1, 3, 7.5, 100, 12345, 1e-3, 2.5e9, 1e15};
    const int32_t plots[] = {29, 60, 200, 700, 2047};
    int checked = 0;
    for (double start : starts) {
        for (double span : spans) {
            for (int32_t plot : plots) {
                for (int32_t mode = 0; mode < 4; mode++) {
                    // The modes other than plain are tried on integral axes; plain mode also gets
                    // one when the span is at least 100, and doubles below that.
                    bool integral = mode != 0 || span >= 100;
                    YAxisNum min = d(start), max = d(start + span);
                    // The ends move outwards to whole numbers so that the range still covers the
                    // original one: -12345.678 plus 100 becomes -12346..-12245. Spans under 3 are
                    // left out, as they hold too few whole numbers to label.
                    if (integral) {
                        min = i(static_cast<int64_t>(std::floor(start)));
                        max = i(static_cast<int64_t>(std::ceil(start + span)));
                        if (YAxisNum_Compare(&min, &max) >= 0 || span < 3)
                            continue;
                    }
                    // Ranges of a few ulps are the resolution test's.
                    if (span < std::fabs(start) * 1e-11)
                        continue;
                    YAxisParams p = params(min, max, min, max, integral, plot, 140);
                    AxisHolder a(p, mode);
                    if (!integral && mode != 0)
                        continue;
                    char message[512] = "";
                    // Validation gets a copy, so p stays as it was whatever the call does with its
                    // argument.
                    YAxisParams q = p;
                    if (!YAxis_ValidateParams(a.axis, &q, message, false, false))
                        continue; // too small a range for the plot: nothing to lay out
                    // From here on the range has passed validation, so a refused layout is a
                    // failure and not a reason to skip.
                    ASSERT_TRUE(YAxis_ComputeLabels(a.axis, nullptr));
                    EXPECT_GE(a.axis->labelCount, 1);
                    EXPECT_TRUE(YAxis_SelfCheck(a.axis, message))
                        << start << " + " << span << " plot " << plot << " mode " << mode << ": " << message
                        << " labels " << labels_of(a.axis);
                    for (int32_t k = 0; k < a.axis->labelCount; k++) {
                        // Even the widest label must leave 4 pixels free at the left edge.
                        EXPECT_GE(a.axis->labelList->labels[k].x, 4) << labels_of(a.axis);
                        EXPECT_GE(a.axis->labelList->labels[k].y, 0.0);
                        EXPECT_LE(a.axis->labelList->labels[k].y, plot);
                    }
                    checked++;
                }
            }
        }
    }
    // There are 7 * 8 * 5 * 4 = 1120 mixes; without this bound a validation that refused
    // everything would let the test pass.
    EXPECT_GT(checked, 100);
}

TEST_F(YAxisLayout, RangesOfAFewUlpsLabelDistinctValuesInOrder) {
    const double starts[] = {-1e12, 1e12, 1.0, 3e15};
    for (double start : starts) {
        // The spacing of doubles grows with their size: about 0.00012 near 1e12, but 0.5 near
        // 3e15. Counting the range in this unit makes it equally hard at every start.
        double ulp = YAxis_Ulp(start);
        for (double ulps : {4.0, 8.0, 30.0}) {
            for (int32_t plot : {60, 200, 700}) {
                // With 4 ulps the range holds just five doubles, ends included, so a step finer
                // than the spacing would make neighbouring labels fall on the same value.
                YAxisParams p = params(d(start), d(start + ulps * ulp), d(start), d(start + ulps * ulp), false, plot, 200);
                AxisHolder a(p);
                ASSERT_TRUE(YAxis_ComputeLabels(a.axis, nullptr)) << start << " " << ulps;
                ASSERT_GE(a.axis->labelCount, 1);
                EXPECT_GE(a.axis->tickCount, 1);
                for (int32_t k = 0; k + 1 < a.axis->labelCount; k++) {
                    const YAxisLabel &upper = a.axis->labelList->labels[k];
                    const YAxisLabel &lower = a.axis->labelList->labels[k + 1];
                    // Labels are stored from the top down, so each next one must be strictly
                    // smaller. Equal values would fail here, and two labels on one row fail in the
                    // line below.
                    EXPECT_EQ(YAxisNum_Compare(&lower.value, &upper.value), -1) << start << " " << labels_of(a.axis);
                    EXPECT_LT(upper.y, lower.y);
                }
            }
        }
    }
}

TEST_F(YAxisLayout, ACopyAtAReversedScaleIsNotLaidOut) {
    // A master with Min above Max is created (creation does not validate);
    // its copy for two rows above the plot holds a range that validates but
    // draws at the master's reversed scale.
    YAxisParams p = params(d(100), d(0), d(0), d(100), false);
    AxisHolder master(p);
    // The reversed master has -0.5 units a pixel, so row -11 reads 0 - 11 * 0.5 = -5.5 and row -12
    // reads -6. The copy therefore has Min below Max although its scale is still negative.
    YAxis *copy = YAxis_CreateForRows(master.axis, -11, -12);
    EXPECT_EQ(dmin(copy), -6.0);
    EXPECT_EQ(dmax(copy), -5.5);
    YAxisParams q = copy->params;
    char message[512] = "";
    EXPECT_TRUE(YAxis_ValidateParams(copy, &q, message, false, false)) << message;
    // Passing validation is not enough: the layout also has to refuse the reversed scale taken
    // over from the master, and so does the full drawing call below.
    EXPECT_FALSE(YAxis_ComputeLabels(copy, nullptr));
    qdraw_surface *s = qdraw_create(p.Width, p.Height);
    int32_t expWidth = -1;
    EXPECT_FALSE(YAxis_Layout(copy, s, s, &expWidth));
    qdraw_destroy(s);
    YAxis_Destroy(copy);
    // The copy of a sound master lays out at the master's scale: 75 on its
    // row 0, two rows a value, over the plot's 200 rows.
    YAxisParams r = params(d(0), d(100), d(0), d(100), false);
    AxisHolder good(r);
    YAxis *part = YAxis_CreateForRows(good.axis, 50, 150);
    ASSERT_TRUE(YAxis_ComputeLabels(part, nullptr));
    // The labels go past the copy's own Min of 25: the plot keeps its 200 rows at 2 rows a unit,
    // so it reaches down to 75 - 100 = -25. The label 60 stands at (75 - 60) * 2 = 30.
    EXPECT_EQ(labels_of(part), "60 40 20 0 -20");
    EXPECT_EQ(part->labelList->labels[0].y, 30.0);
    YAxis_Destroy(part);
}

TEST_F(YAxisLayout, TooWideLabelsKeepTheirLastDigitsBehindDots) {
    // Telling values apart within 1e-14 of 1 takes some fifteen decimals, far more than fit in a
    // width of 110.
    YAxisParams p = params(d(1), d(1 + 1e-14), d(1), d(1 + 1e-14), false, 200, 110);
    AxisHolder a(p);
    ASSERT_TRUE(YAxis_ComputeLabels(a.axis, nullptr));
    ASSERT_GE(a.axis->labelCount, 2);
    for (int32_t k = 0; k < a.axis->labelCount; k++) {
        const YAxisLabel &l = a.axis->labelList->labels[k];
        // The underscore stands for the digits cut from the front. The end is kept because that is
        // where neighbouring labels differ.
        EXPECT_EQ(l.displayLabel[0], '_') << l.displayLabel;
        EXPECT_GE(l.x, 4);
        // The tooltip keeps the whole text.
        EXPECT_EQ(std::string(l.tooltip).substr(0, 2), "1.");
    }
    // A minus sign stays in front of the underscore. The labels are -1 000 000.0 and -1 000 000.2,
    // so their last digits still tell them apart.
    YAxisParams n = params(d(-1000001), d(-1000000), d(-1000001), d(-1000000), false, 100, 70);
    AxisHolder b(n);
    ASSERT_TRUE(YAxis_ComputeLabels(b.axis, nullptr));
    ASSERT_GE(b.axis->labelCount, 2);
    EXPECT_STREQ(b.axis->labelList->labels[0].displayLabel, "-_000.0");
    EXPECT_STREQ(b.axis->labelList->labels[1].displayLabel, "-_000.2");
    EXPECT_STREQ(b.axis->labelList->labels[0].tooltip, "-1 000 000.0");
}

TEST_F(YAxisLayout, LayoutDrawsTheSharedExponent) {
    YAxisParams p = params(u(0), u(3000000000ull), u(0), u(3000000000ull), true);
    AxisHolder a(p);
    qdraw_surface *area = qdraw_create(p.Width, p.Height);
    qdraw_surface *exp = qdraw_create(p.Width, p.Height);
    int32_t expWidth = -1;
    ASSERT_TRUE(YAxis_Layout(a.axis, area, exp, &expWidth));
    // The text is measured at 6 pixels a character, so "E9" takes 12, with a margin of 4 added.
    EXPECT_EQ(expWidth, 4 + 12); // "E9"
    // Ink in the top margin of the exponent surface, and ticks at the right.
    pixel_t px = 0;
    bool ink = false;
    for (int32_t y = 0; y < kTop; y++)
        for (int32_t x = 0; x < 20; x++)
            ink = ink || (qdraw_get_pixel(exp, x, y, &px) && px != 0);
    EXPECT_TRUE(ink);
    // The plot starts kTop rows below the surface's top edge, so the tick of the topmost value,
    // 3E9, reaches the right edge on this row.
    ASSERT_TRUE(qdraw_get_pixel(area, p.Width - 1, kTop, &px));
    EXPECT_EQ(px, 0xff000000u);
    qdraw_destroy(area);
    qdraw_destroy(exp);

    // Min above Max is refused with a plain false, whereas a null surface ends the process with
    // code 255 and prints the broken condition. The exit check runs that call in a child process,
    // so the tests after it still run.
    YAxisParams bad = params(d(5), d(1), d(1), d(5), false);
    AxisHolder b(bad);
    qdraw_surface *s = qdraw_create(bad.Width, bad.Height);
    EXPECT_FALSE(YAxis_Layout(b.axis, s, s, &expWidth));
    EXPECT_EXIT(YAxis_Layout(b.axis, s, nullptr, &expWidth), ::testing::ExitedWithCode(255),
                "yAxis && axisDrawable && expDrawable && expWidth");
    qdraw_destroy(s);
}

TEST_F(YAxisLayout, HitTestFindsTheLabelBox) {
    YAxisParams p = params(d(0), d(100), d(0), d(100), false);
    AxisHolder a(p);
    ASSERT_TRUE(YAxis_ComputeLabels(a.axis, nullptr));
    char tooltip[512] = "";
    qdraw_rect box = {};
    // "100" on row 0: its box spans x - 4 to Width - 24, rows -7 to 7.
    EXPECT_TRUE(YAxis_HitTestLabel(a.axis, p.Width - 26, kTop + 3, tooltip, &box));
    EXPECT_STREQ(tooltip, "100");
    // Three characters of 6 pixels make 18, and the box adds 4 on the left, hence a width of 22.
    EXPECT_EQ(box.x, p.Width - 24 - 18 - 4);
    EXPECT_EQ(box.w, 22);
    EXPECT_EQ(box.y, kTop - 7);
    EXPECT_EQ(box.h, 15);
    EXPECT_TRUE(YAxis_HitTestLabel(a.axis, p.Width - 26, kTop + 200, tooltip, &box));
    EXPECT_STREQ(tooltip, "0");
    EXPECT_FALSE(YAxis_HitTestLabel(a.axis, 2, kTop + 3, tooltip, &box));
    // Labels stand 40 rows apart here with boxes reaching 7 rows either way, so row 20 lies
    // between the boxes of 100 and 80.
    EXPECT_FALSE(YAxis_HitTestLabel(a.axis, p.Width - 26, kTop + 20, tooltip, &box));
}

// Damages one part of a good layout at a time and restores it before the next, so each message has
// one cause. The last check passes again, which shows that everything was put back.
TEST_F(YAxisLayout, SelfCheckReportsEachFault) {
    YAxisParams p = params(d(0), d(100), d(0), d(100), false);
    AxisHolder a(p);
    char message[512] = "";
    EXPECT_FALSE(YAxis_SelfCheck(a.axis, message));
    EXPECT_STREQ(message, "Failed Check: No label list");
    ASSERT_TRUE(YAxis_ComputeLabels(a.axis, nullptr));
    EXPECT_TRUE(YAxis_SelfCheck(a.axis, message));
    YAxisNum kept = a.axis->labelList->labels[2].value;
    // The third label is 60; at 61 the gap from 80 is 19 instead of 20.
    a.axis->labelList->labels[2].value = d(61);
    EXPECT_FALSE(YAxis_SelfCheck(a.axis, message));
    EXPECT_STREQ(message, "Failed Check: Uneven label interval");
    a.axis->labelList->labels[2].value = kept;
    int32_t row = a.axis->ticks[3].y;
    // Moves one tick 5 rows down, so its distances to both neighbours no longer match the others.
    a.axis->ticks[3].y += 5;
    EXPECT_FALSE(YAxis_SelfCheck(a.axis, message));
    EXPECT_STREQ(message, "Failed Check: Uneven ticks");
    a.axis->ticks[3].y = row;
    int32_t ticks = a.axis->tickCount;
    a.axis->tickCount = 0;
    EXPECT_FALSE(YAxis_SelfCheck(a.axis, message));
    EXPECT_STREQ(message, "Failed Check: No Ticks");
    a.axis->tickCount = ticks;
    EXPECT_TRUE(YAxis_SelfCheck(a.axis, message));
}

TEST_F(YAxisLayout, DumpNamesEveryField) {
    YAxisParams p = params(u(0), u(3000000000ull), u(0), u(3000000000ull), true);
    AxisHolder a(p, YAXIS_MODE_PREFIX);
    ASSERT_TRUE(YAxis_ComputeLabels(a.axis, nullptr));
    char *text = nullptr;
    YAxis_Dump(a.axis, &text);
    ASSERT_NE(text, nullptr);
    // The text belongs to the caller. It is copied and freed before the checks, so a failing one
    // leaks nothing.
    std::string dump = text;
    gen_free_hook(text);
    // In prefix mode the 3 and the G are listed apart while the value stays whole. Entries without
    // a newline check that the field is there and leave its number open.
    for (const char *part : {"Y-Axis{\n", "    Min: 0\n", "    Max: 3000000000\n", "    Range: 3000000000\n", "    BinRange: ",
                             "    Width: 120\n", "    Integral: true\n", "    ByteMode: false\n", "    PrefMode: true\n",
                             "    HexMode: false\n", "    ValPerPixel: ", "    PixelPerVal: ", "    Pos ",
                             "        Tooltip: 3 000 000 000\n", "        Text: 3\n", "        Exponent: G\n",
                             "        Value: 3000000000\n", "    }\n"})
        EXPECT_NE(dump.find(part), std::string::npos) << part << "\n" << dump;
}

} // namespace
