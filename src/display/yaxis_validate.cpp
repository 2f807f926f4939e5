// Changes of a value axis's range and size: validation against the data and
// the pixel resolution, the default range, pan, scroll, zoom and resize.
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdlib>

#include "display/yaxis.h"
#include "display/yaxis_internal.h"
#include "display/yaxis_value.h"
#include "foundation/genformat.h"
#include "foundation/velor.h"
#include "runloop/daemon_output.h"
#include "runloop/xswitch.h"

using namespace yaxis_detail;

namespace {

// Decides which value range and pixel size a value axis may take, and derives new ranges from
// data, drags, scrolls, zooms and resizes. An operation builds a candidate parameter set on the
// side, and YAxis_ValidateParams checks it against numeric bounds, minimum sizes, the data and the
// pixel resolution before it replaces the axis's parameters and the scale is recomputed, so a
// refused change leaves the old parameters in place. Panning depends on module-wide drag state:
// YAxis_BeginPan must record the start before YAxis_Pan is called with deltas counted from it. One
// saved parameter set is likewise shared by all axes.
constexpr double kSmallestNormal = 2.2250738585072014e-308;

// One drag at a time for the whole module. Pans are computed from this snapshot and not from the
// live axis, so rounding does not build up over a long drag.
struct yaxis_drag_state {
    YAxis start = {}; // the axis when the drag began (no labels)
    YAxisNum range = {};
    int32_t lastDelta = 0;
};

yaxis_drag_state drag;
YAxisParams saved_params = {};

YAxisNum int_bound(long double v, int32_t origin) {
    YAxisNum n;
    ext80_set(&n.value, v);
    n.origin = origin;
    n.padPixels = 0;
    return n;
}

// The outermost signed and unsigned 64-bit values, and the whole number just past each. All four
// are exact only in a type with a 64-bit significand; as doubles, the neighbours would collapse
// into each other.
const long double kMinInt = -9223372036854775808.0L;
const long double kBelowMinInt = -9223372036854775809.0L;
const long double kMaxUInt = 18446744073709551615.0L;
const long double kTwo64 = 18446744073709551616.0L;

// The axis at the scale of the parameters, without labels.
YAxis scaled_axis(const YAxis *axis, const YAxisParams &params) {
    // Value-initialised, so the label pointers stay null. The modes are copied before
    // YAxis_ComputeScale runs, and a null axis simply leaves them zero.
    YAxis scaled = {};
    if (axis != nullptr) {
        scaled.ByteMode = axis->ByteMode;
        scaled.PrefMode = axis->PrefMode;
        scaled.HexMode = axis->HexMode;
    }
    scaled.params = params;
    YAxis_ComputeScale(&scaled);
    return scaled;
}

// Coarser than values_equal: whole numbers such as 2^53 and 2^53 + 1 can come out equal here,
// because a double has only 53 significant bits.
bool same_as_doubles(const YAxisNum &a, const YAxisNum &b) { return YAxisNum_ToDouble(&a) == YAxisNum_ToDouble(&b); }

// Lets a bound lie one past the 64-bit ranges, at -2^63 - 1 or 2^64, so that a margin still fits
// around data sitting at the very end. YAxis_ValidateParams accepts those two values only in that
// case.
void clamp_integral(YAxisNum *v) {
    long double x = value_of(*v);
    if (x < kBelowMinInt)
        *v = int_bound(kBelowMinInt, YAXISNUM_INT64);
    else if (x > kTwo64)
        *v = int_bound(kTwo64, YAXISNUM_UINT64);
}

// Rounds a proposed pair outward to what the axis can show.
void round_outward(YAxisNum *min, YAxisNum *max, bool integral) {
    // Min goes down and Max goes up, so rounding never cuts off data: -6.25 to 106.25 becomes -7
    // to 107 on an integral axis.
    if (integral) {
        YAxisNum_RoundInt(min, min, EXT80_DOWN);
        YAxisNum_RoundInt(max, max, EXT80_UP);
    } else {
        YAxisNum_RoundToDouble(min, EXT80_DOWN);
        YAxisNum_RoundToDouble(max, EXT80_UP);
    }
    set_origin(min, integral);
    set_origin(max, integral);
    min->padPixels = 0;
    max->padPixels = 0;
}

bool fits_int32(int64_t v) { return v >= INT32_MIN && v <= INT32_MAX; }

// The parameters of a pan by delta pixels from the drag start; false when
// the row or the carried pixels it needs lie beyond a 32-bit pixel count
// (a pan that far is never within the data).
bool panned(const YAxis *axis, int32_t delta, YAxisParams *out) {
    YAxisParams p = axis->params;
    const YAxis &start = drag.start;
    // Rows grow downward while values grow upward, so a positive delta raises Min: with Min at row
    // 400, a delta of 10 takes the value at row 390. The subtraction is done in 64 bits because
    // delta may be any 32-bit number.
    int64_t row = static_cast<int64_t>(YAxis_ValueToRow(&start, &start.params.Min)) - delta;
    if (!fits_int32(row))
        return false;
    YAxisNum min;
    YAxis_PixelToValueRounded(&start, static_cast<int32_t>(row), EXT80_DOWN, &min);
    // Max is derived from the new Min plus the recorded span instead of from its own row, which
    // keeps the span from changing as the drag moves.
    YAxisNum max = add(min, drag.range);
    set_origin(&max, p.Integral != 0);
    // Keeps the difference in carried pixels between the two ends as it was at the start: ends
    // carrying 2 and 5, with a new Min carrying 7, give Max 10.
    int64_t padding = static_cast<int64_t>(min.padPixels) +
                      (static_cast<int64_t>(start.params.Max.padPixels) - start.params.Min.padPixels);
    if (!fits_int32(padding))
        return false;
    max.padPixels = static_cast<int32_t>(padding);
    p.Min = min;
    p.Max = max;
    *out = p;
    return true;
}

// A trial only: the candidate and the message are discarded, and snapping is off so that the
// position itself is judged.
bool pan_valid(const YAxis *axis, int32_t delta) {
    YAxisParams p;
    char message[512];
    return panned(axis, delta, &p) && YAxis_ValidateParams(axis, &p, message, false, false);
}

void warn_val3(const char *format, const char *message) {
    if (xswitch_values[XSW_Val3])
        gen_fprintf(stderr, format, message);
}

} // namespace

// Both tests are false for a NaN, so it counts as out of bounds. The integral range joins the
// signed and unsigned ranges, from -2^63 to 2^64 - 1.
bool YAxis_CheckValueBounds(bool integral, const YAxisNum *v) {
    long double x = value_of(*v);
    if (integral)
        return x >= kMinInt && x <= kMaxUInt;
    return x >= -static_cast<long double>(DBL_MAX) && x <= static_cast<long double>(DBL_MAX);
}

// Holds for a single value and for two neighbouring whole numbers such as 7 and 8. Panning and
// zooming about a row then do nothing, and the minimum-range test is skipped.
bool YAxis_TooFewDataValues(const YAxisParams *params) {
    YAxisNum span = sub(params->DataMax, params->DataMin);
    return value_of(span) == 1.0L || YAxisNum_Compare(&params->DataMin, &params->DataMax) == 0;
}

// The smallest span the axis may show before neighbouring values can no longer be told apart. It
// is 2 for whole numbers and otherwise scales with the spacing of doubles near Max, or near Min
// when Max is zero.
void YAxis_MinimumRange(const YAxisParams *params, YAxisNum *out) {
    if (params->Integral) {
        *out = num(2.0);
        return;
    }
    double d = std::fabs(YAxisNum_ToDouble(&params->Max));
    if (d == 0.0)
        d = std::fabs(YAxisNum_ToDouble(&params->Min));
    // Written as a negated comparison so that a NaN is replaced too, not only a value that is too
    // large.
    if (!(d <= 1e308))
        d = 1e308;
    double ulp = YAxis_Ulp(d);
    double range;
    // Between roughly 0.001 and 1, one double step per pixel is required: Max 0.5 on a 400-pixel
    // plot gives 400 * 2^-53. Elsewhere two steps suffice, so Max 8 gives 2^-48.
    if (d < 1.0 && YAxisNum_Exponent(&params->Max, false, false) >= -3)
        range = ulp * YAxis_PlotHeightOf(params);
    else
        range = 2.0 * ulp;
    *out = num(std::max(range, kSmallestNormal));
}

// Adds a sixteenth of the data span at each end: 0 to 160 becomes -10 to 170. Results are held in
// locals until the end, so min and max may point into params itself, as YAxis_FontChanged relies
// on.
void YAxis_DefaultRange(const YAxisParams *params, YAxisNum *min, YAxisNum *max) {
    bool integral = params->Integral != 0;
    YAxisNum lo = params->DataMin, hi = params->DataMax;
    lo.padPixels = hi.padPixels = 0;
    if (!values_equal(lo, hi)) {
        YAxisNum margin = sub(hi, lo);
        YAxisNum_MulDouble(&margin, &margin, 0.0625);
        lo = sub(params->DataMin, margin);
        hi = add(params->DataMax, margin);
    } else if (integral) {
        lo = sub(lo, num(1.0));
        hi = add(hi, num(1.0));
    } else {
        // Doubled until both ends differ from the value as doubles.
        YAxisNum base = lo;
        double d = 1.0;
        // Near 1e17 doubles are 16 apart, so smaller steps vanish and the loop stops at d = 16.
        // The cap ends it when no step can help, as with positive infinity, which stays the same
        // whatever is added.
        for (int i = 0; i < 2100; i++) {
            lo = sub(base, num(d));
            hi = add(base, num(d));
            if (!same_as_doubles(lo, base) && !same_as_doubles(hi, base))
                break;
            d *= 2.0;
        }
    }
    round_outward(&lo, &hi, integral);
    if (integral) {
        clamp_integral(&lo);
        clamp_integral(&hi);
    }
    *min = lo;
    *max = hi;
}

bool YAxis_ValidateRange(const YAxis *scaled, const YAxisParams *params, char message[512], bool checkPadding) {
    int32_t plot = YAxis_PlotHeightOf(params);
    if (!YAxis_TooFewDataValues(params) && !daemon_hook_false()) {
        YAxisNum minimum;
        YAxis_MinimumRange(params, &minimum);
        // A minimum span that covers more pixels than the plot has means the axis is zoomed in
        // beyond what its numbers can resolve.
        if (YAxis_SpanToPixels(scaled, &minimum) > plot + 1) {
            copy_message(message, "Invalid Range");
            return false;
        }
    }
    // Max belongs above Min, at the smaller pixel position. A negative span means the carried
    // pixels have pushed the ends past each other.
    double span = YAxis_ValueToPixel(scaled, &params->Min) - YAxis_ValueToPixel(scaled, &params->Max);
    if (span < 0.0) {
        copy_message(message, "Invalid Padding");
        return false;
    }
    if (checkPadding) {
        double d = std::fabs(YAxisNum_ToDouble(&params->Max));
        if (d == 0.0)
            d = std::fabs(YAxisNum_ToDouble(&params->Min));
        // Carried pixels are meant for positions finer than one representable step, so they are
        // refused once a step fills a pixel. On an integral axis of 500 pixels, 0 to 1000 gives
        // half a pixel per step and may carry some; 0 to 100 gives five and may not.
        YAxisNum step = num(params->Integral ? 1.0 : YAxis_Ulp(std::min(d, 1e308)));
        for (const YAxisNum *v : {&params->Min, &params->Max}) {
            if (std::llabs(static_cast<long long>(v->padPixels)) > plot ||
                (v->padPixels != 0 && YAxis_SpanToPixels(scaled, &step) >= 1.0)) {
                copy_message(message, "Invalid Padding");
                return false;
            }
        }
    }
    return true;
}

// Works on a copy: params is written only on success, possibly with snapped ends, and message only
// on failure. The finite and ordering checks come first because the later scale computation
// divides the range into pixels.
bool YAxis_ValidateParams(const YAxis *axis, YAxisParams *params, char message[512], bool checkPadding, bool snap) {
    YAxisParams p = *params;
    const int32_t *sizes = yaxis_module.sizes;
    if (!YAxisNum_IsFinite(&p.Min) || !YAxisNum_IsFinite(&p.Max)) {
        copy_message(message, "Value out of bounds");
        return false;
    }
    if (YAxisNum_Compare(&p.Min, &p.Max) >= 0) {
        copy_message(message, "Min must be less than Max");
        return false;
    }
    if (p.Width < sizes[YAXIS_MIN_WIDTH]) {
        copy_message(message, "Invalid Width");
        return false;
    }
    int32_t plot = YAxis_PlotHeightOf(&p);
    if (plot + 1 < sizes[YAXIS_MIN_HEIGHT] || plot + 1 > YAXIS_MAX_HEIGHT) {
        copy_message(message, "Invalid Height");
        return false;
    }
    if (p.TopMargin < sizes[YAXIS_MIN_TOP_MARGIN]) {
        copy_message(message, "Invalid Top Margin");
        return false;
    }
    if (p.BottomMargin < sizes[YAXIS_MIN_BOTTOM_MARGIN]) {
        copy_message(message, "Invalid Bottom Margin");
        return false;
    }
    bool integral = p.Integral != 0;
    // Hexadecimal labels are 64-bit whole numbers: a hexadecimal axis over
    // real values keeps within the integral bounds too.
    bool whole = integral || (axis != nullptr && axis->HexMode != 0);
    // Min may be one below the signed range only if the data starts exactly at -2^63; the matching
    // rule for Max needs data ending at 2^64 - 1.
    bool minOk = YAxis_CheckValueBounds(whole, &p.Min) ||
                 (integral && value_of(p.DataMin) == kMinInt && value_of(p.Min) == kBelowMinInt);
    bool maxOk = YAxis_CheckValueBounds(whole, &p.Max) ||
                 (integral && value_of(p.DataMax) == kMaxUInt && value_of(p.Max) == kTwo64);
    if (!minOk || !maxOk) {
        copy_message(message, "Value out of bounds");
        return false;
    }
    YAxis scaled = scaled_axis(axis, p);
    if (!p.Unrestricted && !daemon_hook_false()) {
        YAxisNum lo, hi;
        YAxis_DefaultRange(&p, &lo, &hi);
        // Ends that match the default range as doubles are replaced by its exact ends. Later exact
        // comparisons, such as the one in YAxis_SetDataRange, can then recognise the default
        // again.
        if (snap && YAxisNum_IsFinite(&lo) && YAxisNum_IsFinite(&hi) && same_as_doubles(p.Min, lo) &&
            same_as_doubles(p.Max, hi)) {
            p.Min = lo;
            p.Max = hi;
            // The scale was built from the ends before snapping and has to follow them, since the
            // pixel comparisons below use it.
            scaled = scaled_axis(axis, p);
        }
        if (values_equal(p.DataMin, p.DataMax)) {
            if (!values_equal(p.Min, lo) || !values_equal(p.Max, hi)) {
                copy_message(message, "Zooming and panning are illegal with one data value");
                return false;
            }
        } else if (YAxis_ValueToPixel(&scaled, &p.Max) < YAxis_ValueToPixel(&scaled, &hi) - 0.5 ||
                   YAxis_ValueToPixel(&scaled, &p.Min) > YAxis_ValueToPixel(&scaled, &lo) + 0.5) {
            copy_message(message, "Tried to zoom or pan too far away from the data");
            return false;
        }
    }
    if (!YAxis_ValidateRange(&scaled, &p, message, checkPadding))
        return false;
    *params = p;
    return true;
}

// The caller's params are not modified, even when snapping changes the ends that are stored; read
// axis->params for the result.
bool YAxis_SetParams(YAxis *axis, YAxisParams *params) {
    char message[512];
    YAxisParams p = *params;
    if (!YAxis_ValidateParams(axis, &p, message, false, true))
        return false;
    axis->params = p;
    YAxis_ComputeScale(axis);
    return true;
}

// Shows the default range for the given data but does not store that data: validation still uses
// the axis's own DataMin and DataMax, so those must be set first. False can also mean that the
// range was already in place.
bool YAxis_SetRange(YAxis *axis, const YAxisNum *min, const YAxisNum *max) {
    if (YAxisNum_Compare(max, min) < 0)
        return false;
    YAxisParams data = axis->params;
    data.DataMin = *min;
    data.DataMax = *max;
    YAxisNum lo, hi;
    YAxis_DefaultRange(&data, &lo, &hi);
    const YAxisParams &p = axis->params;
    if (YAxisNum_Compare(&lo, &p.Min) == 0 && YAxisNum_Compare(&hi, &p.Max) == 0)
        return false;
    YAxisParams next = axis->params;
    next.Min = lo;
    next.Max = hi;
    if (YAxis_SetParams(axis, &next))
        return true;
    if (!p.Integral)
        return false;
    // The ends of the integral ranges, pulled back only when needed.
    if (value_of(next.Min) < kMinInt)
        next.Min = int_bound(kMinInt, YAXISNUM_INT64);
    if (YAxis_SetParams(axis, &next))
        return true;
    if (value_of(next.Max) > kMaxUInt)
        next.Max = int_bound(kMaxUInt, YAXISNUM_UINT64);
    return YAxis_SetParams(axis, &next);
}

bool YAxis_ResetRange(YAxis *axis) {
    YAxisNum min = axis->params.DataMin, max = axis->params.DataMax;
    return YAxis_SetRange(axis, &min, &max);
}

bool YAxis_SetDataRange(YAxis *axis, const YAxisNum *dataMin, const YAxisNum *dataMax, bool force) {
    YAxisNum lo, hi;
    YAxis_DefaultRange(&axis->params, &lo, &hi);
    // Must be worked out before the new data is stored, because the default range depends on the
    // old data. This is also the return value, which does not tell whether the range changed.
    bool wasDefault = YAxisNum_Compare(&lo, &axis->params.Min) == 0 && YAxisNum_Compare(&hi, &axis->params.Max) == 0;
    axis->params.DataMin = *dataMin;
    axis->params.DataMax = *dataMax;
    if (YAxisNum_Compare(&axis->params.Min, dataMin) < 0 || YAxisNum_Compare(&axis->params.Max, dataMax) > 0 ||
        (wasDefault && force))
        YAxis_SetRange(axis, dataMin, dataMax);
    return wasDefault;
}

void YAxis_BeginPan(const YAxis *axis) {
    drag.start = *axis;
    // The snapshot drops the list pointers so that it never refers to labels or ticks belonging to
    // the live axis.
    drag.start.labelList = nullptr;
    drag.start.ticks = nullptr;
    drag.range = sub(axis->params.Max, axis->params.Min);
    drag.range.padPixels = 0;
    drag.lastDelta = 0;
}

// delta is the total distance from the drag start, not the movement since the last call. It is
// remembered even when refused, so repeating it returns at once.
bool YAxis_Pan(YAxis *axis, int32_t delta) {
    if (delta == drag.lastDelta || YAxis_TooFewDataValues(&axis->params))
        return false;
    drag.lastDelta = delta;
    VELOR_LogValue6("delta", static_cast<uint32_t>(delta));
    if (!pan_valid(axis, delta)) {
        // As far toward the requested delta as the data allows.
        int64_t good = 0, bad = std::llabs(static_cast<long long>(delta));
        int32_t sign = delta < 0 ? -1 : 1;
        // Bisects between a distance taken as good and one known to fail. If -100 is refused and
        // 37 is the furthest valid distance, it ends with good 37 and bad 38, and delta becomes
        // -37. Zero itself is not tested, and ending there leaves the axis as it is.
        while (bad - good > 1) {
            int64_t mid = good + (bad - good) / 2;
            if (pan_valid(axis, static_cast<int32_t>(mid * sign)))
                good = mid;
            else
                bad = mid;
        }
        if (good == 0)
            return false;
        delta = static_cast<int32_t>(good * sign);
    }
    YAxisParams p;
    return panned(axis, delta, &p) && YAxis_SetParams(axis, &p);
}

bool YAxis_ScrollToValue(YAxis *axis, const YAxisNum *value) {
    int32_t plot = YAxis_PlotHeight(axis);
    int32_t row = YAxis_ValueToRow(axis, value);
    if (row >= 0 && row <= plot)
        return false;
    YAxis near = *axis;
    near.labelList = nullptr;
    near.ticks = nullptr;
    if (row == 100000 || row == -100000) {
        // Far away: move the copy by whole ranges until the value is near.
        YAxisNum range = sub(axis->params.Max, axis->params.Min);
        range.padPixels = 0;
        YAxisNum steps = sub(*value, axis->params.Min);
        YAxisNum_Div(&steps, &steps, &range);
        // Whole ranges to move, rounded down: for an axis of 0 to 10 and the value 57, five steps
        // shift the copy to 50 to 60, which contains the value.
        YAxisNum_RoundInt(&steps, &steps, EXT80_DOWN);
        YAxisNum shift = mul(steps, range);
        near.params.Min = add(near.params.Min, shift);
        near.params.Max = add(near.params.Max, shift);
        set_origin(&near.params.Min, near.params.Integral != 0);
        set_origin(&near.params.Max, near.params.Integral != 0);
        YAxis_ComputeScale(&near);
        row = YAxis_ValueToRow(&near, value);
    }
    // The drag starts from the shifted copy while the live axis supplies the parameters to
    // validate, so the delta below is relative to the copy. This replaces the state of any drag in
    // progress.
    YAxis_BeginPan(&near);
    return YAxis_Pan(axis, plot / 2 - row);
}

// The return value tells only whether an end was moved. Whether the result is valid shows in
// message, which is empty on success; validation runs on a copy, so snapped ends do not reach
// proposed.
bool YAxis_ClampToData(const YAxis *axis, YAxisParams *proposed, char message[512]) {
    YAxisNum lo, hi;
    YAxis_DefaultRange(proposed, &lo, &hi);
    bool clamped = false;
    if (YAxisNum_Compare(&proposed->Min, &lo) < 0) {
        proposed->Min = lo;
        clamped = true;
    }
    if (YAxisNum_Compare(&proposed->Max, &hi) > 0) {
        proposed->Max = hi;
        clamped = true;
    }
    YAxisParams check = *proposed;
    if (!YAxis_ValidateParams(axis, &check, message, false, true))
        return clamped;
    copy_message(message, "");
    return clamped;
}

bool YAxis_ZoomToRows(YAxis *axis, int32_t row1, int32_t row2) {
    int32_t lower = std::max(row1, row2), upper = std::min(row1, row2);
    YAxisParams p = axis->params;
    // The smaller row holds the larger value. Both ends round inward here, so the new range does
    // not reach outside the selected rows.
    YAxis_PixelToValueRounded(axis, lower, EXT80_UP, &p.Min);
    YAxis_PixelToValueRounded(axis, upper, EXT80_DOWN, &p.Max);
    if (YAxis_SetParams(axis, &p))
        return true;
    if (values_equal(p.Min, p.Max))
        return false;
    // The selection was refused, perhaps as too narrow, so it is widened by a sixteenth on each
    // side, 0 to 16 becoming -1 to 17, then clamped to the data and tried once more.
    YAxisNum widen = sub(p.Max, p.Min);
    YAxisNum_MulDouble(&widen, &widen, 0.0625);
    p.Min = sub(p.Min, widen);
    p.Max = add(p.Max, widen);
    round_outward(&p.Min, &p.Max, p.Integral != 0);
    char message[512];
    YAxis_ClampToData(axis, &p, message);
    return YAxis_SetParams(axis, &p);
}

bool YAxis_ZoomAt(YAxis *axis, int32_t row, double factor) {
    if (YAxis_TooFewDataValues(&axis->params))
        return false;
    double top = YAxis_ValueToPixel(axis, &axis->params.Max);
    double bottom = YAxis_ValueToPixel(axis, &axis->params.Min);
    // Distances from row are scaled, so the value under it stays put. With row 100, ends at 0 and
    // 400 and factor 0.5, the new ends are pixels 50 and 250; a factor below 1 zooms in.
    double newTop = row - (row - top) * factor;
    double newBottom = row + (bottom - row) * factor;
    YAxisParams p = axis->params;
    YAxis_SubPixelToValue(axis, newTop, EXT80_DOWN, EXT80_DOWN, &p.Max);
    YAxis_SubPixelToValue(axis, newBottom, EXT80_UP, EXT80_UP, &p.Min);
    char message[512];
    YAxis_ClampToData(axis, &p, message);
    return YAxis_SetParams(axis, &p);
}

// Keeps the value per pixel and the centre value, so a taller plot shows more range instead of
// stretching it: 0.5 per pixel, 400 pixels and centre 50 give -50 to 150.
bool YAxis_Resize(YAxis *axis, int32_t width, int32_t height) {
    int32_t plot = YAxis_PlotHeight(axis);
    YAxisNum centre;
    YAxis_SubPixelToValue(axis, plot / 2.0, EXT80_NEAREST, EXT80_NEAREST, &centre);
    centre.padPixels = 0;
    YAxisParams p = axis->params;
    p.Width = width;
    p.Height = height;
    // The copy supplies origin and padPixels, since the multiplication writes only the value of
    // its result.
    YAxisNum half = axis->ValPerPixel;
    YAxisNum_MulDouble(&half, &axis->ValPerPixel, YAxis_PlotHeightOf(&p) / 2.0);
    p.Min = sub(centre, half);
    p.Max = add(centre, half);
    round_outward(&p.Min, &p.Max, p.Integral != 0);
    // A size whose centred range does not validate (a taller plot reaching
    // beyond the data, say) is refused and the old parameters stay.
    if (YAxis_SetParams(axis, &p))
        return true;
    if (xswitch_values[XSW_Val3])
        gen_fprintf(stderr, "WARNING: YAxis_Resize failed\n");
    return false;
}

void YAxis_SaveParams(const YAxis *axis) { saved_params = axis->params; }

// Points at the single shared slot, so its contents change with the next YAxis_SaveParams.
const YAxisParams *YAxis_SavedParams() { return &saved_params; }

// Margins are set to the new minimums, while height and width are only raised when too small. If
// the current range no longer validates at that size, the default range is tried before giving up.
bool YAxis_FontChanged(YAxis *axis) {
    const int32_t *sizes = yaxis_module.sizes;
    YAxisParams p = axis->params;
    p.TopMargin = sizes[YAXIS_MIN_TOP_MARGIN];
    p.BottomMargin = sizes[YAXIS_MIN_BOTTOM_MARGIN];
    if (YAxis_PlotHeightOf(&p) < sizes[YAXIS_MIN_HEIGHT])
        p.Height = sizes[YAXIS_MIN_HEIGHT] + p.TopMargin + p.BottomMargin;
    if (p.Width < sizes[YAXIS_MIN_WIDTH])
        p.Width = sizes[YAXIS_MIN_WIDTH];
    if (YAxis_SetParams(axis, &p))
        return true;
    YAxis_DefaultRange(&p, &p.Min, &p.Max);
    char message[512];
    // Validated directly instead of through YAxis_SetParams, whose message is not returned, so
    // that the warning can give the reason.
    YAxisParams check = p;
    if (YAxis_ValidateParams(axis, &check, message, false, true)) {
        axis->params = check;
        YAxis_ComputeScale(axis);
        return true;
    }
    warn_val3("WARNING: YAxis_FontChanged failed - %s\n", message);
    return false;
}
