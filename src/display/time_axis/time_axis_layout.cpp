// Label paradigms of the time axis, the choice of one for a view, the walk
// that places (and draws) ticks, tick labels and context labels, and the
// hit test of labels.
#include <array>
#include <cmath>
#include <cstring>

#include "display/time_axis/time_axis.h"
#include "foundation/genformat.h"
#include "runloop/daemon_output.h"

namespace {

// Ticks closer together than this are dropped by kept_levels and passed over by
// TimeAxis_TickSpacing, and a label step narrower than this can't be chosen. All three use the
// same limit, so the spacing compared while choosing a row is the one later drawn.
constexpr int32_t kMinTickPixels = 6;
constexpr int32_t kTickRowHeight = 14;
// Top of the tick label text, one pixel below the 14-pixel tick row. TimeAxis_FindLabelAt takes it
// as the upper edge of the area where a label can be hit.
constexpr int32_t kLabelY = 15;
constexpr int64_t kRangeLimit = 2147483647;

// The elapsed table is 7 blocks, 119 rows. The clock table is 3 blocks and 52 explicit rows, 103
// in all. The constructor writes by a running index without a bounds check, so these counts must
// change together with the row lists.
constexpr int32_t kBlockRows = 17;
constexpr int32_t kElapsedRows = 7 * kBlockRows;
constexpr int32_t kClockRows = 3 * kBlockRows + 52;

// The 17-row block of a unit X with Y the unit 1000 times larger:
// {label, spacing digits, ticks}, each step a value and whether it is in Y.
struct block_row {
    int32_t label;
    bool label_y;
    int32_t spacing;
    int32_t tick[3];
    bool tick_y[3];
};
// Rows run from the finest label to the coarsest, and two rows with the same label stand next to
// each other, differing in their ticks alone. TimeAxis_ChooseParadigm depends on both: it takes
// the first row that fits and then compares it with its neighbours.
constexpr block_row kBlock[kBlockRows] = {
    {100, false, 6, {50, 10, 2}, {false, false, false}},  {100, false, 6, {20, 10, 2}, {false, false, false}},
    {200, false, 5, {100, 50, 10}, {false, false, false}}, {200, false, 5, {100, 20, 10}, {false, false, false}},
    {500, false, 7, {100, 25, 5}, {false, false, false}},  {500, false, 7, {100, 20, 10}, {false, false, false}},
    {1, true, 4, {500, 100, 25}, {false, false, false}},   {1, true, 4, {200, 100, 20}, {false, false, false}},
    {2, true, 5, {1, 500, 100}, {true, false, false}},     {2, true, 5, {1, 200, 100}, {true, false, false}},
    {5, true, 6, {1, 250, 100}, {true, false, false}},     {5, true, 6, {1, 200, 100}, {true, false, false}},
    {10, true, 4, {5, 1, 250}, {true, true, false}},       {10, true, 4, {2, 1, 250}, {true, true, false}},
    {20, true, 5, {10, 5, 1}, {true, true, true}},         {20, true, 5, {10, 2, 1}, {true, true, true}},
    {50, true, 6, {10, 2, 1}, {true, true, true}},
};

// Appends 17 rows at *n and moves *n past them. With x = ps and y = ns, the seventh row becomes a
// label every 1 ns with ticks every 500, 100 and 25 ps.
void add_block(LabelParadigm *rows, int32_t *n, Unit x, Unit y, Unit context) {
    for (const block_row &b : kBlock) {
        LabelParadigm &p = rows[(*n)++];
        p.Placement = 0;
        p.SpacingDigits = b.spacing;
        p.ContextUnit = context;
        // The format is a pattern for measuring, not a printf format: its width decides whether
        // labels fit, and its length is the longest text TimeAxis_FormatLabel accepts. Steps of
        // 100 to 500 x are written in y with one decimal, such as "003.2ns", hence the longer
        // pattern.
        p.LabelFormat = b.label_y ? "NNNu1" : "NNN.Pu1";
        p.Label = Increment{b.label, b.label_y ? y : x};
        for (int i = 0; i < 3; i++)
            p.Tick[i] = Increment{b.tick[i], b.tick_y[i] ? y : x};
    }
}

struct explicit_row {
    int32_t placement, spacing;
    Unit context;
    const char *format;
    Increment label, tick0, tick1, tick2;
};
constexpr Increment I(int32_t v, Unit u) { return Increment{v, u}; }
// Continues where the third block ends, at a label every 50 ms, in the same fine-to-coarse order
// with equal labels adjacent. The first number is the placement that TimeAxis_LabelOffset reads,
// the second the digits of free space wanted beside the text.
const explicit_row kClockRowsExplicit[52] = {
    {0, 4, Unit_min, "SS.Xs", I(100, Unit_ms), I(50, Unit_ms), I(10, Unit_ms), I(2, Unit_ms)},
    {0, 4, Unit_min, "SS.Xs", I(100, Unit_ms), I(20, Unit_ms), I(10, Unit_ms), I(2, Unit_ms)},
    {0, 4, Unit_min, "SS.Xs", I(200, Unit_ms), I(100, Unit_ms), I(25, Unit_ms), I(5, Unit_ms)},
    {0, 4, Unit_min, "SS.Xs", I(200, Unit_ms), I(100, Unit_ms), I(20, Unit_ms), I(5, Unit_ms)},
    {0, 5, Unit_min, "SS.Xs", I(500, Unit_ms), I(100, Unit_ms), I(25, Unit_ms), I(5, Unit_ms)},
    {0, 5, Unit_min, "SS.Xs", I(500, Unit_ms), I(100, Unit_ms), I(20, Unit_ms), I(10, Unit_ms)},
    {0, 7, Unit_day, "HH:MM:SS", I(1, Unit_s), I(500, Unit_ms), I(100, Unit_ms), I(25, Unit_ms)},
    {0, 8, Unit_day, "HH:MM:SS", I(2, Unit_s), I(1, Unit_s), I(500, Unit_ms), I(100, Unit_ms)},
    {0, 8, Unit_day, "HH:MM:SS", I(2, Unit_s), I(1, Unit_s), I(200, Unit_ms), I(100, Unit_ms)},
    {0, 8, Unit_day, "HH:MM:SS", I(5, Unit_s), I(1, Unit_s), I(250, Unit_ms), I(50, Unit_ms)},
    {0, 8, Unit_day, "HH:MM:SS", I(5, Unit_s), I(1, Unit_s), I(200, Unit_ms), I(100, Unit_ms)},
    {0, 7, Unit_day, "HH:MM:SS", I(10, Unit_s), I(5, Unit_s), I(1, Unit_s), I(250, Unit_ms)},
    {0, 7, Unit_day, "HH:MM:SS", I(10, Unit_s), I(2, Unit_s), I(1, Unit_s), I(250, Unit_ms)},
    {0, 8, Unit_day, "HH:MM:SS", I(20, Unit_s), I(10, Unit_s), I(5, Unit_s), I(1, Unit_s)},
    {0, 8, Unit_day, "HH:MM:SS", I(20, Unit_s), I(10, Unit_s), I(2, Unit_s), I(1, Unit_s)},
    {0, 8, Unit_day, "HH:MM:SS", I(30, Unit_s), I(10, Unit_s), I(5, Unit_s), I(1, Unit_s)},
    {0, 8, Unit_day, "HH:MM:SS", I(30, Unit_s), I(10, Unit_s), I(2, Unit_s), I(1, Unit_s)},
    {0, 4, Unit_day, "HH:MM", I(1, Unit_min), I(30, Unit_s), I(15, Unit_s), I(5, Unit_s)},
    {0, 4, Unit_day, "HH:MM", I(1, Unit_min), I(30, Unit_s), I(10, Unit_s), I(5, Unit_s)},
    {0, 5, Unit_day, "HH:MM", I(2, Unit_min), I(1, Unit_min), I(15, Unit_s), I(5, Unit_s)},
    {0, 5, Unit_day, "HH:MM", I(2, Unit_min), I(1, Unit_min), I(10, Unit_s), I(5, Unit_s)},
    {0, 5, Unit_day, "HH:MM", I(5, Unit_min), I(1, Unit_min), I(15, Unit_s), I(5, Unit_s)},
    {0, 5, Unit_day, "HH:MM", I(5, Unit_min), I(1, Unit_min), I(20, Unit_s), I(5, Unit_s)},
    {0, 4, Unit_day, "HH:MM", I(10, Unit_min), I(5, Unit_min), I(1, Unit_min), I(15, Unit_s)},
    {0, 4, Unit_day, "HH:MM", I(10, Unit_min), I(2, Unit_min), I(1, Unit_min), I(10, Unit_s)},
    {0, 5, Unit_day, "HH:MM", I(20, Unit_min), I(10, Unit_min), I(5, Unit_min), I(1, Unit_min)},
    {0, 5, Unit_day, "HH:MM", I(20, Unit_min), I(10, Unit_min), I(2, Unit_min), I(1, Unit_min)},
    {0, 5, Unit_day, "HH:MM", I(30, Unit_min), I(10, Unit_min), I(5, Unit_min), I(1, Unit_min)},
    {0, 5, Unit_day, "HH:MM", I(30, Unit_min), I(10, Unit_min), I(2, Unit_min), I(1, Unit_min)},
    {0, 4, Unit_day, "HH:MM", I(1, Unit_hr), I(30, Unit_min), I(15, Unit_min), I(5, Unit_min)},
    {0, 5, Unit_day, "HH:MM", I(1, Unit_hr), I(30, Unit_min), I(10, Unit_min), I(5, Unit_min)},
    {0, 5, Unit_day, "HH:MM", I(2, Unit_hr), I(1, Unit_hr), I(15, Unit_min), I(5, Unit_min)},
    {0, 5, Unit_day, "HH:MM", I(2, Unit_hr), I(1, Unit_hr), I(10, Unit_min), I(5, Unit_min)},
    {0, 5, Unit_day, "HH:MM", I(3, Unit_hr), I(1, Unit_hr), I(15, Unit_min), I(5, Unit_min)},
    {0, 5, Unit_day, "HH:MM", I(3, Unit_hr), I(1, Unit_hr), I(10, Unit_min), I(5, Unit_min)},
    {0, 5, Unit_day, "HH:MM", I(6, Unit_hr), I(1, Unit_hr), I(15, Unit_min), I(5, Unit_min)},
    {0, 5, Unit_day, "HH:MM", I(6, Unit_hr), I(1, Unit_hr), I(20, Unit_min), I(5, Unit_min)},
    {2, 4, Unit_month, "DDth", I(1, Unit_day), I(12, Unit_hr), I(3, Unit_hr), I(1, Unit_hr)},
    {2, 4, Unit_month, "DDth", I(1, Unit_day), I(12, Unit_hr), I(2, Unit_hr), I(1, Unit_hr)},
    {2, 5, Unit_month, "DDth", I(2, Unit_day), I(1, Unit_day), I(6, Unit_hr), I(2, Unit_hr)},
    {1, 5, Unit_month, "DDth", I(5, Unit_day), I(1, Unit_day), I(6, Unit_hr), I(2, Unit_hr)},
    {1, 4, Unit_month, "DDth", I(10, Unit_day), I(5, Unit_day), I(1, Unit_day), I(6, Unit_hr)},
    {2, 3, Unit_year, "Mon", I(1, Unit_month), I(10, Unit_day), I(5, Unit_day), I(1, Unit_day)},
    {2, 3, Unit_year, "Mon", I(1, Unit_month), I(10, Unit_day), I(2, Unit_day), I(1, Unit_day)},
    {2, 3, Unit_year, "Mon", I(2, Unit_month), I(1, Unit_month), I(10, Unit_day), I(2, Unit_day)},
    {1, 3, Unit_year, "Mon", I(3, Unit_month), I(1, Unit_month), I(10, Unit_day), I(5, Unit_day)},
    {2, 3, Unit_none, "YYYY", I(1, Unit_year), I(3, Unit_month), I(1, Unit_month), I(10, Unit_day)},
    {1, 4, Unit_none, "YYYY", I(2, Unit_year), I(1, Unit_year), I(3, Unit_month), I(1, Unit_month)},
    {1, 4, Unit_none, "YYYY", I(5, Unit_year), I(1, Unit_year), I(3, Unit_month), I(1, Unit_month)},
    {1, 3, Unit_none, "YYYY", I(10, Unit_year), I(5, Unit_year), I(1, Unit_year), I(6, Unit_month)},
    {1, 3, Unit_none, "YYYY", I(10, Unit_year), I(2, Unit_year), I(1, Unit_year), I(6, Unit_month)},
    {1, 4, Unit_none, "YYYY", I(20, Unit_year), I(10, Unit_year), I(5, Unit_year), I(1, Unit_year)},
};

// Each block needs a unit and the one after it, so 7 blocks use 8 units. The context is the unit
// after those two: labels in ps and ns get us as their context. The last block has no larger unit
// and so no context.
struct paradigm_tables {
    std::array<LabelParadigm, kElapsedRows> elapsed{};
    std::array<LabelParadigm, kClockRows> clock{};
    paradigm_tables() {
        int32_t n = 0;
        const Unit units[] = {Unit_ps, Unit_ns, Unit_us, Unit_ms, Unit_s, Unit_Ks, Unit_Ms, Unit_Gs};
        const Unit contexts[] = {Unit_us, Unit_ms, Unit_s, Unit_Ks, Unit_Ms, Unit_Gs, Unit_none};
        for (int i = 0; i < 7; i++)
            add_block(elapsed.data(), &n, units[i], units[i + 1], contexts[i]);
        n = 0;
        for (int i = 0; i < 3; i++)
            add_block(clock.data(), &n, units[i], units[i + 1], contexts[i]);
        // n stands at 51 here, after the three blocks, so the explicit rows fill the table exactly
        // to its end.
        for (const explicit_row &r : kClockRowsExplicit) {
            LabelParadigm &p = clock[n++];
            p = LabelParadigm{r.placement, r.spacing, r.context, r.format, r.label, {r.tick0, r.tick1, r.tick2}};
        }
    }
};

const paradigm_tables &tables() {
    // Built once, on the first call, and kept until the program ends. axis->labelParadigm points
    // into these arrays, so they must not be moved or rebuilt.
    static const paradigm_tables t;
    return t;
}

bool is_clock(const TimeAxis *axis) { return axis->params.TimeMode != TIMEMODE_ELAPSED; }

double increment_seconds(const Increment *inc) { return inc->value * TimeAxis_UnitSeconds(inc->unit); }

// Rounds to the nearest pixel: 0.02 s at 400 pixels per second is 8. The result is 0 below half a
// pixel, which TimeAxis_TextPrecision looks for, and UINT64_MAX for a value that is negative after
// rounding, NaN or too large.
uint64_t pixels_of(double seconds, double pps) {
    double p = seconds * pps + 0.5;
    // Written as a negated comparison so that NaN is caught too. Converting a double outside the
    // range of uint64_t is undefined, so the test must come before the cast.
    if (!(p >= 0) || p >= 18446744073709551616.0)
        return UINT64_MAX;
    return static_cast<uint64_t>(p);
}

Time earliest(const TimeAxis *axis) { return Time{is_clock(axis) ? -kRangeLimit : 0, 0}; }

// How many tick levels measure at least kMinTickPixels, dropping from the
// fine end; the coarse one always stays.
int32_t kept_levels(const TimeAxis *axis, const LabelParadigm *p) {
    // With ticks of 500, 100 and 25 ms at 200 pixels per second, the distances are 100, 20 and 5
    // pixels, so the 25 ms level goes and two stay.
    int32_t levels = 3;
    if (TimeAxis_IncrementToPixels(&p->Tick[2], axis) < kMinTickPixels) {
        levels = 2;
        if (TimeAxis_IncrementToPixels(&p->Tick[1], axis) < kMinTickPixels)
            levels = 1;
    }
    return levels;
}

// Must run before any truncating or stepping for the current scale, because the calendar functions
// read longDays, and again whenever the paradigm or pixelsPerSecond changes.
void set_levels(TimeAxis *axis) {
    const LabelParadigm *p = axis->labelParadigm;
    axis->tickLevels = kept_levels(axis, p);
    const Increment &finest = p->Tick[axis->tickLevels - 1];
    // longDays is set when the finest tick is a month, a year or at least 3 days. Day steps of 5
    // or more then leave out the 30th and go on to the 1st, which avoids two ticks a day or two
    // apart. Gs has to be excluded by name, because its 1e9 seconds exceed a month; the tests for
    // Ks and Ms change nothing at their present lengths.
    axis->longDays = (TimeAxis_UnitSeconds(finest.unit) >= TimeAxis_UnitSeconds(Unit_month) && finest.unit != Unit_Ks &&
                      finest.unit != Unit_Ms && finest.unit != Unit_Gs) ||
                     (finest.unit == Unit_day && finest.value >= 3);
}

// A font number outside the table falls back to slot 0, so a bad setting can't index past the
// fonts.
int32_t font_slot(int32_t font) { return font >= 0 && font < QDRAW_NUM_FONTS ? font : 0; }

// 11, 12 and 13 match none of the tests and correctly get "th".
const char *ordinal(int32_t day) {
    if (day == 1 || day == 21 || day == 31)
        return "st";
    if (day == 2 || day == 22)
        return "nd";
    if (day == 3 || day == 23)
        return "rd";
    return "th";
}

} // namespace

const LabelParadigm *TimeAxis_ParadigmTable(bool elapsed, int32_t *rows) {
    if (rows)
        *rows = elapsed ? kElapsedRows : kClockRows;
    return elapsed ? tables().elapsed.data() : tables().clock.data();
}

// A time more than half a pixel below zero gives UINT64_MAX, so callers pass distances from an
// origin that is not later than the time.
uint64_t TimeAxis_SecondsToPixels(const TimeAxis *axis, Time seconds) {
    return pixels_of(Time_ToDouble(seconds), axis->pixelsPerSecond);
}

uint64_t TimeAxis_IncrementToPixels(const Increment *increment, const TimeAxis *axis) {
    return pixels_of(increment_seconds(increment), axis->pixelsPerSecond);
}

// Both pixel counts are measured from axis->origin and can be far larger than 32 bits; only their
// difference has to fit. The unsigned subtraction wraps, and the cast turns that into a negative x
// for times left of the view: 90 - 100 becomes -10.
int32_t TimeAxis_TimeToPixel(const TimeAxis *axis, Time t) {
    Time d;
    Time_Sub(&d, t, axis->origin);
    return static_cast<int32_t>(TimeAxis_SecondsToPixels(axis, d) - static_cast<uint64_t>(axis->originPixel));
}

// The inverse of TimeAxis_TimeToPixel up to rounding. It needs the origin and originPixel that
// TimeAxis_ComputeLabels stores for the same view.
void TimeAxis_PixelToTime(Time *out, const TimeAxis *axis, int32_t x) {
    Time d;
    Time_FromDouble(&d, (static_cast<double>(x) + static_cast<double>(axis->originPixel)) / axis->pixelsPerSecond);
    Time_Add(out, axis->origin, d);
}

// Distance of the finest tick that kept_levels would keep. If even the coarse tick is too narrow,
// its distance is returned all the same, since that level stays.
uint64_t TimeAxis_TickSpacing(const TimeAxis *axis, const LabelParadigm *paradigm) {
    for (int i = 2; i >= 0; i--) {
        uint64_t px = TimeAxis_IncrementToPixels(&paradigm->Tick[i], axis);
        if (px >= static_cast<uint64_t>(kMinTickPixels))
            return px;
    }
    return TimeAxis_IncrementToPixels(&paradigm->Tick[0], axis);
}

// Tells whether the coarse tick is 1, 10 or 100 of its unit, with 10 days not counted.
// TimeAxis_ComputeLabels gives such ticks a length of their own.
bool TimeAxis_TickIsDecimal(const LabelParadigm *p) {
    int32_t v = p->Tick[0].value;
    return v == 1 || (v == 10 && p->Tick[0].unit != Unit_day) || v == 100;
}

// True for a coarse tick in the middle between two labels, such as 100 for a label of 200. 50 for
// a label of 100 doesn't qualify, as 50 is not decimal. Values are compared without their units,
// which works because the table rows that match use the same unit for both.
bool TimeAxis_TickIsHalf(const LabelParadigm *p) {
    return TimeAxis_TickIsDecimal(p) && (p->Tick[0].value * 2 == p->Label.value || p->Placement == 2);
}

// Distance from the tick to the left edge of its label. Placement 0 centres the text: a width of
// 41 gives -21. Placement 1 starts it 2 pixels before the tick and placement 2 starts it 4 pixels
// after. Drawing and hit testing both use this, which keeps them in agreement.
int32_t TimeAxis_LabelOffset(const TimeAxis *axis, int32_t labelWidth) {
    switch (axis->labelParadigm ? axis->labelParadigm->Placement : 0) {
    case 1: return -2;
    case 2: return 4;
    default: return -(labelWidth / 2) - 1;
    }
}

int32_t TimeAxis_LabelRowHeight(const TimeAxis *axis) { return axis->labelFontHeight + 14; }

int32_t TimeAxis_TextWidth(const char *str, int32_t font) {
    qdraw_surface *m = TimeAxis_MeasuringSurface();
    if (!m || !str)
        return 0;
    qdraw_set_font(m, font_slot(font));
    qfont_metrics metrics{};
    qdraw_text_extent(&metrics, m, str);
    return metrics.width;
}

// Sets the scale from the view, then takes the finest row whose labels have room, then adjusts it
// by at most a few rows. pixelsPerSecond is updated even if the result is false, while
// labelParadigm and the tick levels change on success alone.
bool TimeAxis_ChooseParadigm(TimeAxis *axis) {
    const TimeAxisView &v = axis->view;
    Time span;
    Time_Sub(&span, v.EndTime, v.StartTime);
    axis->pixelsPerSecond = static_cast<double>(v.Width) / Time_ToDouble(span);
    int32_t rows = 0;
    const LabelParadigm *table = TimeAxis_ParadigmTable(!is_clock(axis), &rows);
    // The first row holds the finest ticks, 2 ps. If these are already 13 pixels apart, the view
    // is zoomed in beyond what the tables cover. An empty time span ends here too, because its
    // scale is not finite and pixels_of returns UINT64_MAX.
    if (TimeAxis_IncrementToPixels(&table[0].Tick[2], axis) >= 13)
        return false;
    // The label patterns set aside a single character for the decimal point, so a longer one would
    // upset both the measured width and the length check.
    if (strlen(axis->DecimalPoint) != 1)
        search_assert_fail(false, "strlen(timeAxis->DecimalPoint) == 1", __FILE__, __LINE__);
    int32_t label_font = font_slot(axis->params.LabelFont);
    int32_t chosen = -1;
    for (int32_t i = 0; i < rows && chosen < 0; i++) {
        uint64_t px = TimeAxis_IncrementToPixels(&table[i].Label, axis);
        // Room for the pattern itself plus SpacingDigits digits. With digits 7 pixels wide, a
        // pattern of 50 pixels and a spacing of 6, labels must be at least 92 pixels apart.
        uint64_t need = static_cast<uint64_t>(table[i].SpacingDigits) * static_cast<uint64_t>(axis->labelDigitWidth) +
                        static_cast<uint64_t>(TimeAxis_TextWidth(table[i].LabelFormat, label_font));
        if (px != UINT64_MAX && px >= static_cast<uint64_t>(kMinTickPixels) && px >= need)
            chosen = i;
    }
    if (chosen < 0)
        return false;
    if (chosen > 0) {
        int32_t width = TimeAxis_TextWidth(table[chosen].LabelFormat, label_font);
        double step = static_cast<double>(TimeAxis_IncrementToPixels(&table[chosen].Label, axis));
        const LabelParadigm &prev = table[chosen - 1];
        double prev_step = static_cast<double>(TimeAxis_IncrementToPixels(&prev.Label, axis));
        double prev_width = TimeAxis_TextWidth(prev.LabelFormat, label_font);
        // Goes one row finer when the view would show very few labels. A 40-pixel text with a
        // 100-pixel step needs 3 * 40 + 2 * 100 = 320 pixels, so a LabelRoom of 300 triggers it,
        // provided the finer labels still keep a gap of more than one and a half digits.
        if (3.0 * width + 2.0 * step > v.LabelRoom && prev_step > prev_width + 1.5 * axis->labelDigitWidth) {
            chosen--;
            // The row before may be the second of two with the same label. Moving to the first
            // lets the comparison below choose between both.
            if (chosen > 0 && TimeAxis_IncrementEqual(&table[chosen].Label, &table[chosen - 1].Label))
                chosen--;
        }
    }
    // Of two rows with the same label, the one with denser usable ticks wins. For a label of 200
    // at 0.4 pixels per unit, the ticks of 10 are too narrow at 4 pixels, so 50 (20 pixels) is
    // compared with 20 (8 pixels) and the second row is taken.
    if (chosen + 1 < rows && TimeAxis_IncrementEqual(&table[chosen].Label, &table[chosen + 1].Label) &&
        TimeAxis_TickSpacing(axis, &table[chosen + 1]) < TimeAxis_TickSpacing(axis, &table[chosen]))
        chosen++;
    axis->labelParadigm = &table[chosen];
    set_levels(axis);
    return true;
}

// The source operator replaces pixels instead of blending, so colour 0 erases to transparent. The
// operator is left at "over" afterwards, which the translucent lines of TimeAxis_DrawBoundaryTick
// need. Note the argument order: y before x and height before width.
void TimeAxis_FillRect(qdraw_surface *surface, int32_t y, int32_t x, int32_t height, int32_t width, pixel_t colour) {
    qdraw_set_operator(surface, QDRAW_OP_SOURCE);
    qdraw_set_color_unchecked(surface, colour);
    qdraw_fill_rect(surface, x, y, width, height);
    qdraw_set_operator(surface, QDRAW_OP_OVER);
}

// Returns the text's width whether or not it draws. A null text or one of 100 characters or more
// is refused with 0, so callers have to shorten long text first.
int32_t TimeAxis_DrawText(qdraw_surface *surface, int32_t x, int32_t y, int32_t font, const char *str, bool draw) {
    if (!(str != nullptr && strlen(str) < 100)) {
        search_assert_fail(true, "str != ((void *)0) && strlen(str) < 100", __FILE__, __LINE__);
        return 0;
    }
    int32_t width = TimeAxis_TextWidth(str, font);
    if (draw && surface) {
        qfont_metrics m{};
        qdraw_set_font(surface, font_slot(font));
        qdraw_text_extent(&m, surface, str);
        // Erases the area behind the text so that ticks and older labels don't show through the
        // letters. Whatever is drawn later covers the text, so the order of calls matters.
        TimeAxis_FillRect(surface, y, x, m.height, m.width, 0);
        qdraw_set_color(surface, 0xFF000000);
        qdraw_draw_text(surface, str, x, y);
    }
    return width;
}

int32_t TimeAxis_DrawTextAt(qdraw_surface *surface, int32_t y, int32_t x, int32_t font, const char *str) {
    return TimeAxis_DrawText(surface, x, y, font, str, true);
}

void TimeAxis_DrawTick(TimeAxis *axis, int32_t length, int32_t x) {
    if (!axis->drawable || length <= 0)
        return;
    qdraw_set_color(axis->drawable, 0xFF000000);
    qdraw_draw_line(axis->drawable, x, 0, x, length - 1);
}

// A black line with a line of one quarter opacity on each side, which makes it look heavier than a
// plain tick without being three pixels of solid black.
void TimeAxis_DrawBoundaryTick(TimeAxis *axis, int32_t length, int32_t x) {
    if (!axis->drawable || length <= 0)
        return;
    TimeAxis_DrawTick(axis, length, x);
    qdraw_set_color(axis->drawable, 0x40000000);
    qdraw_draw_line(axis->drawable, x - 1, 0, x - 1, length - 1);
    qdraw_draw_line(axis->drawable, x + 1, 0, x + 1, length - 1);
}

// Label steps of 100 or more are written in the larger unit with one decimal, others in the
// smaller unit. large 12 and small 500 give "012.5us" in the first form and "500ns" in the second.
// The division drops the remainder, which loses nothing at multiples of 100. Each unpadded flag
// affects one of the two forms.
void TimeAxis_FormatNumberUnit(char out[TIMEAXIS_TEXT_SIZE], const TimeAxis *axis, bool unpaddedLarge,
                               bool unpaddedSmall, int32_t large, const char *largeUnit, int32_t small,
                               const char *smallUnit) {
    if (axis->labelParadigm && axis->labelParadigm->Label.value >= 100)
        gen_snprintf(out, TIMEAXIS_TEXT_SIZE, unpaddedLarge ? "%d%s%1d%s" : "%03d%s%1d%s", large, axis->DecimalPoint,
                     small / 100, largeUnit);
    else
        gen_snprintf(out, TIMEAXIS_TEXT_SIZE, unpaddedSmall ? "%d%s" : "%03d%s", small, smallUnit);
}

// Writes the text for the current label step. An empty result means that this step gets no label,
// and TimeAxis_DrawTickLabel then draws nothing.
void TimeAxis_FormatLabel(TimeAxis *axis, char out[TIMEAXIS_TEXT_SIZE], const TimeAxisTime *tt) {
    out[0] = 0;
    const LabelParadigm *p = axis->labelParadigm;
    bool clock = is_clock(axis);
    switch (p->Label.unit) {
    case Unit_ps: TimeAxis_FormatNumberUnit(out, axis, false, false, tt->ns, "ns", tt->ps, "ps"); break;
    case Unit_ns: TimeAxis_FormatNumberUnit(out, axis, false, false, tt->us, "us", tt->ns, "ns"); break;
    case Unit_us: TimeAxis_FormatNumberUnit(out, axis, false, false, tt->ms, "ms", tt->us, "us"); break;
    case Unit_ms:
        if (clock && p->Label.value >= 100)
            gen_snprintf(out, TIMEAXIS_TEXT_SIZE, "%02d%s%1ds", tt->tm.tm_sec, axis->DecimalPoint, tt->ms / 100);
        else
            TimeAxis_FormatNumberUnit(out, axis, tt->Gs == 0 && tt->Ms == 0 && tt->Ks == 0, false, tt->tm.tm_sec, "s",
                                      tt->ms, "ms");
        break;
    case Unit_s:
        if (clock)
            strftime(out, TIMEAXIS_TEXT_SIZE, "%H:%M:%S", &tt->tm);
        else
            TimeAxis_FormatNumberUnit(out, axis, tt->Gs == 0 && tt->Ms == 0, tt->Gs == 0 && tt->Ms == 0 && tt->Ks == 0,
                                      tt->Ks, "Ks", tt->tm.tm_sec, "s");
        break;
    case Unit_min:
    case Unit_hr: strftime(out, TIMEAXIS_TEXT_SIZE, "%H:%M", &tt->tm); break;
    case Unit_day: {
        int32_t d = tt->tm.tm_mday;
        // The 30th can still be a step when the finest tick is short and longDays is off. Its
        // label would collide with that of the 1st, so it is left out for steps of 10 days, and
        // for steps of 5 days in months that end on the 30th.
        bool skip = d == 30 && (p->Label.value == 10 || (p->Label.value == 5 && TimeAxis_DaysInMonth(&tt->tm) == 30));
        if (!skip)
            gen_snprintf(out, TIMEAXIS_TEXT_SIZE, "%d%s", d, ordinal(d));
        break;
    }
    case Unit_month: strftime(out, TIMEAXIS_TEXT_SIZE, "%b", &tt->tm); break;
    case Unit_year: strftime(out, TIMEAXIS_TEXT_SIZE, "%Y", &tt->tm); break;
    case Unit_Ks: TimeAxis_FormatNumberUnit(out, axis, false, false, tt->Ms, "Ms", tt->Ks, "Ks"); break;
    case Unit_Ms: TimeAxis_FormatNumberUnit(out, axis, false, false, tt->Gs, "Gs", tt->Ms, "Ms"); break;
    case Unit_Gs: gen_snprintf(out, TIMEAXIS_TEXT_SIZE, "%03d%s", tt->Gs, "Gs"); break;
    default: search_assert_fail(true, "0", __FILE__, __LINE__); return;
    }
    // The room between labels was reserved from LabelFormat, so a longer text could run into the
    // next label.
    if (strlen(out) > strlen(p->LabelFormat))
        search_assert_fail(true, "strlen(String) <= strlen(timeAxis->labelParadigm->LabelFormat)", __FILE__, __LINE__);
}

void TimeAxis_DrawTickLabel(TimeAxis *axis, const TimeAxisTime *tt, int32_t x) {
    char text[TIMEAXIS_TEXT_SIZE];
    TimeAxis_FormatLabel(axis, text, tt);
    if (!text[0])
        return;
    int32_t font = font_slot(axis->params.LabelFont);
    int32_t width = TimeAxis_TextWidth(text, font);
    TimeAxis_DrawText(axis->drawable, x + TimeAxis_LabelOffset(axis, width), kLabelY, font, text, axis->drawable);
}

void TimeAxis_DrawContextLabel(TimeAxis *axis, const TimeAxisTime *tt, int32_t x) {
    char text[TIMEAXIS_TEXT_SIZE] = {};
    TimeAxis_FormatTime(axis, text, tt, axis->labelParadigm->ContextUnit, true);
    // The half-space byte has no glyph width beyond its own; it stays.
    if (strlen(text) >= 100)
        text[99] = 0;
    int32_t y = TimeAxis_LabelRowHeight(axis) + 3;
    // A white strip from x - 2 to x + 3, ending where the text begins at x + 4. The boundary tick
    // is drawn afterwards and so lies on top of it.
    if (axis->drawable)
        TimeAxis_FillRect(axis->drawable, y, x - 2, axis->contextFontHeight, 6, 0xFFFFFFFF);
    TimeAxis_DrawText(axis->drawable, x + 4, y, font_slot(axis->params.ContextFont), text, axis->drawable);
}

// With a step of 1 every value of the unit fits, so this amounts to all finer fields being at
// their first value.
bool TimeAxis_AtContextBoundary(TimeAxis *axis, const TimeAxisTime *tt) {
    Unit u = axis->labelParadigm->ContextUnit;
    if (u == Unit_none)
        return false;
    return AtIncrement(axis, tt, Increment{1, u});
}

// Expects a paradigm from TimeAxis_ChooseParadigm. It fixes the origin for pixel conversion and,
// if there is a drawable, walks from the label step at or before the start to the one after the
// end. Without a drawable it still stores origin and originPixel, which is what hit testing needs.
bool TimeAxis_ComputeLabels(TimeAxis *axis) {
    const TimeAxisView &v = axis->view;
    const LabelParadigm *p = axis->labelParadigm;
    if (!p || Time_Compare(v.StartTime, v.EndTime) > 0 || v.Width < 0 || !TimeAxis_TimeInRange(axis, v.StartTime) ||
        !TimeAxis_TimeInRange(axis, v.EndTime))
        return false;
    set_levels(axis);
    TimeAxisTime work;
    if (!Time2TimeAxisTime(axis, &work, v.StartTime) || !TimeAxis_TruncateToIncrement(axis, &work, p->Label))
        return false;
    axis->origin = earliest(axis);
    // Counting pixels from the earliest time gives huge numbers at fine scales, more than a double
    // can hold exactly. From 65536 pixels per second on, the origin therefore moves to the
    // 10-second step just before the view. If that truncation fails, the earliest time stays.
    if (axis->pixelsPerSecond >= 65536.0) {
        TimeAxisTime ten = work;
        if (TimeAxis_TruncateToIncrement(axis, &ten, Increment{10, Unit_s}))
            TimeAxisTime2Time(&axis->origin, axis, &ten);
        Time work_time;
        TimeAxisTime2Time(&work_time, axis, &work);
        if (Time_Compare(axis->view.BaseTime, work_time) > 0 && is_clock(axis))
            search_assert_fail(false,
                               "Time_Compare(timeAxis->BaseTime, TimeAxisTime2Time(timeAxis, &WorkStartTime)) <= 0",
                               __FILE__, __LINE__);
    }
    Time from_origin;
    Time_Sub(&from_origin, v.StartTime, axis->origin);
    // Has to follow the final choice of origin, since both ends of every conversion are measured
    // from it.
    axis->originPixel = static_cast<int64_t>(TimeAxis_SecondsToPixels(axis, from_origin));
    TimeAxisTime end;
    // Going one label step past the end lets a centred label whose tick lies just outside the view
    // show its left part inside it.
    if (!Time2TimeAxisTime(axis, &end, v.EndTime) || !TimeAxis_TruncateToIncrement(axis, &end, p->Label) ||
        !TimeAxis_AddIncrement(axis, &end, p->Label))
        return false;
    Time end_time;
    TimeAxisTime2Time(&end_time, axis, &end);
    // With placement 2 the text stands to the right of its tick, so the tick can run down beside
    // it through the whole label row. Otherwise it stops above the text.
    int32_t row_height = p->Placement == 2 ? TimeAxis_LabelRowHeight(axis) : kTickRowHeight;
    qdraw_surface *d = axis->drawable;
    if (d) {
        int32_t w = 0, h = 0;
        qdraw_get_size(d, &w, &h);
        TimeAxis_FillRect(d, 0, 0, h, w, 0);
        if (p->ContextUnit != Unit_none) {
            // Names the context at the left edge, so that a view containing no boundary still
            // shows its day, month or larger unit.
            TimeAxisTime context = work;
            if (TimeAxis_TruncateToIncrement(axis, &context, Increment{1, p->ContextUnit}))
                TimeAxis_DrawContextLabel(axis, &context, 0);
        }
    }
    if (!d)
        return true;
    int32_t surface_width = 0, surface_height = 0;
    qdraw_get_size(d, &surface_width, &surface_height);
    // The walk uses the finest level kept. Labels, boundaries and coarser ticks are recognised at
    // the instants it lands on.
    const Increment &step = p->Tick[axis->tickLevels - 1];
    TimeAxisTime t = work;
    int32_t previous_isdst = t.tm.tm_isdst;
    // Bounded by the pixels walked: a step never measures under one pixel
    // for long, and the walk stops past the end.
    for (int64_t guard = 0; guard < 1000000; guard++) {
        Time at;
        TimeAxisTime2Time(&at, axis, &t);
        if (Time_Compare(at, end_time) > 0)
            break;
        int32_t x = TimeAxis_TimeToPixel(axis, at);
        // A change of daylight saving inside a day is treated like a context boundary, so the
        // context label is repeated where the clock times jump.
        bool dst_change = axis->params.TimeMode == TIMEMODE_LOCAL && p->ContextUnit == Unit_day &&
                          t.tm.tm_isdst != previous_isdst;
        previous_isdst = t.tm.tm_isdst;
        // An instant can pass several tests, midnight for example being an hour step as well, so
        // the order runs from the most prominent mark down. With labels every 2 s and ticks of 1
        // s, 500 ms and 100 ms, 1 s gets the heavy 14-pixel tick, 500 ms gets 12 pixels and the
        // remaining 100 ms steps get 8.
        if (TimeAxis_AtContextBoundary(axis, &t) || dst_change) {
            // The walk starts left of the view. A context label from there is skipped, as the one
            // for the left edge is already drawn.
            if (x >= 0)
                TimeAxis_DrawContextLabel(axis, &t, x);
            // At a boundary the context label takes the place of the tick label, except with
            // placement 2, where both are drawn.
            TimeAxis_DrawBoundaryTick(axis, surface_height, x);
            if (p->Placement == 2)
                TimeAxis_DrawTickLabel(axis, &t, x);
        } else if (AtIncrement(axis, &t, p->Label)) {
            TimeAxis_DrawBoundaryTick(axis, row_height, x);
            TimeAxis_DrawTickLabel(axis, &t, x);
        } else if (AtIncrement(axis, &t, p->Tick[0]) && TimeAxis_TickIsHalf(p)) {
            TimeAxis_DrawBoundaryTick(axis, 14, x);
        } else if (axis->tickLevels >= 2 && AtIncrement(axis, &t, p->Tick[1])) {
            TimeAxis_DrawTick(axis, 12, x);
        } else if (AtIncrement(axis, &t, p->Tick[0]) && TimeAxis_TickIsDecimal(p)) {
            TimeAxis_DrawTick(axis, 10, x);
        } else if (axis->tickLevels >= 3 && AtIncrement(axis, &t, p->Tick[2])) {
            TimeAxis_DrawTick(axis, 8, x);
        } else {
            // Reached for instance when a coarse tick of 500 ms is the one level left: 500 is not
            // decimal, so none of the tests above accept it.
            TimeAxis_DrawTick(axis, 4, x);
        }
        if (!TimeAxis_AddIncrement(axis, &t, step))
            break;
    }
    // Drawn last so that ticks and erased text backgrounds can't break the frame.
    qdraw_set_color(d, 0xFF000000);
    qdraw_outline_rect(d, 0, 0, surface_width, surface_height);
    return true;
}

// Rebuilds the text, width and offset exactly as TimeAxis_DrawTickLabel does, so the area tested
// is the one drawn. The right edge is exclusive.
bool TimeAxis_LabelTextIfHit(TimeAxis *axis, const TimeAxisTime *tt, int32_t x, char out[TIMEAXIS_TEXT_SIZE]) {
    char label[TIMEAXIS_TEXT_SIZE];
    TimeAxis_FormatLabel(axis, label, tt);
    int32_t width = TimeAxis_TextWidth(label, font_slot(axis->params.LabelFont));
    Time t;
    TimeAxisTime2Time(&t, axis, tt);
    int32_t left = TimeAxis_TimeToPixel(axis, t) + TimeAxis_LabelOffset(axis, width);
    // Except with placement 2, no tick label is drawn at a context boundary, so nothing can be hit
    // there.
    bool boundary = TimeAxis_AtContextBoundary(axis, tt) && axis->labelParadigm->Placement != 2;
    if (x < left || x >= left + width || boundary)
        return false;
    if (is_clock(axis))
        Time_Sub(&t, t, axis->view.BaseTime);
    return TimeAxis_FullText(axis, out, t);
}

// A true result means the point lies in the label row and could be converted to a time. Whether a
// label was hit shows in out, which stays empty otherwise.
bool TimeAxis_FindLabelAt(TimeAxis *axis, int32_t x, int32_t y, char out[TIMEAXIS_TEXT_SIZE]) {
    out[0] = 0;
    if (!axis->labelParadigm || y < kLabelY || y > TimeAxis_LabelRowHeight(axis))
        return false;
    Time t;
    TimeAxis_PixelToTime(&t, axis, x);
    TimeAxisTime tt;
    if (!Time2TimeAxisTime(axis, &tt, t) || !TimeAxis_TruncateToIncrement(axis, &tt, axis->labelParadigm->Label))
        return false;
    // A centred label begins left of its tick, so the point may belong to the next step. With
    // ticks at 100 and 200 and labels 41 wide, x = 185 truncates to 100 and misses 79 to 119, then
    // hits the next label at 179 to 219.
    if (!TimeAxis_LabelTextIfHit(axis, &tt, x, out) && TimeAxis_AddIncrement(axis, &tt, axis->labelParadigm->Label))
        TimeAxis_LabelTextIfHit(axis, &tt, x, out);
    return true;
}

bool TimeAxis_LabelAt(int32_t x, int32_t y, char out[TIMEAXIS_TEXT_SIZE]) {
    return TimeAxis_FindLabelAt(&timeAxis, x, y, out);
}
