// The value axis record: creation, copies, modes, the scale and the
// conversions between values and pixels, and the diagnostics.
#include "display/yaxis.h"

#include <cfloat>
#include <cmath>
#include <cstring>
#include <string>

#include "display/yaxis_internal.h"
#include "display/yaxis_value.h"
#include "foundation/genalloc.h"
#include "foundation/genformat.h"
#include "foundation/genstr.h"
#include "runloop/daemon_output.h"

// Maps values to pixel rows and back for a vertical axis whose rows grow downward.
// YAxis_ComputeScale derives the range, both scale factors and a reference point from the
// parameters, and the conversions work from those stored results, so a change of the parameters
// needs a new call of it. A value can carry pad pixels, a row offset that lets a rounded value
// still name its exact row. Font slot and text sizes are module-wide state set by
// YAxis_PreferredSizes, which must run before the measuring helpers. An axis owns its labels and
// ticks, and copies start without them.
yaxis_module_state yaxis_module;

namespace yaxis_detail {

qfont_metrics measure(const char *text) {
    qfont_metrics m = {};
    qfont_measure_text(qdraw_get_font(yaxis_module.font_slot), text, &m);
    return m;
}

int32_t text_width(const char *text) { return measure(text).width; }

int32_t text_height() { return yaxis_module.widest.height; }

YAxisNum sub(const YAxisNum &a, const YAxisNum &b) {
    // Starting from a copy of a means that any field the operation does not write keeps a's
    // content; add and mul do the same.
    YAxisNum out = a;
    YAxisNum_Sub(&out, &a, &b);
    return out;
}

YAxisNum add(const YAxisNum &a, const YAxisNum &b) {
    YAxisNum out = a;
    YAxisNum_Add(&out, &a, &b);
    return out;
}

YAxisNum mul(const YAxisNum &a, const YAxisNum &b) {
    YAxisNum out = a;
    YAxisNum_Mul(&out, &a, &b);
    return out;
}

void set_origin(YAxisNum *v, bool integral) {
    if (!integral)
        v->origin = YAXISNUM_DOUBLE;
    else
        v->origin = value_of(*v) < 0.0L ? YAXISNUM_INT64 : YAXISNUM_UINT64;
}

// Compares the numbers alone; origin and pad pixels do not count, so callers that care about pads
// compare them separately.
bool values_equal(const YAxisNum &a, const YAxisNum &b) { return ext80_compare(&a.value, &b.value) == 0; }

void copy_message(char message[512], const char *text) {
    if (message != nullptr)
        YAxis_CopyText(message, text);
}

} // namespace yaxis_detail

using namespace yaxis_detail;

namespace {

// Like qdraw_text_extent, with the slot set on the surface for the call.
qfont_metrics measure_on(qdraw_surface *drawable, int32_t slot, const char *text) {
    qfont_metrics m = {};
    qdraw_push_state(drawable);
    qdraw_set_font(drawable, slot);
    qdraw_text_extent(&m, drawable, text);
    qdraw_pop_state(drawable);
    return m;
}

void free_labels(YAxis *axis) {
    if (axis->labelList != nullptr) {
        // The label array goes before the record that points to it. The pointers are cleared so
        // that a second call finds nothing left to free.
        gen_free_hook(axis->labelList->labels);
        gen_free_hook(axis->labelList);
        axis->labelList = nullptr;
    }
    gen_free_hook(axis->ticks);
    axis->ticks = nullptr;
}

const char *bool_text(bool b) { return b ? "true" : "false"; }

} // namespace

int32_t YAxis_PreferredSizes(int32_t fontSlot, qdraw_surface *drawable, int32_t preferredSizes[8]) {
    qfont_metrics widest = measure_on(drawable, fontSlot, "-_0,000");
    qfont_metrics exponent = measure_on(drawable, fontSlot, "E-123");
    // The sizes follow from two sample texts. With an ascent of 10 and a height of 13, the minimum
    // height is 2 * 14 = 28, the top margin 14 and the bottom margin 6 + 1 = 7. The result goes
    // both to the caller and to the module.
    int32_t sizes[8];
    sizes[YAXIS_PREF_WIDTH] = 200;
    sizes[YAXIS_PREF_HEIGHT] = 100;
    sizes[YAXIS_MIN_HEIGHT] = 2 * (widest.ascent + 4);
    sizes[YAXIS_MAX_HEIGHT_SIZE] = YAXIS_MAX_HEIGHT;
    sizes[YAXIS_MIN_WIDTH] = widest.width + 24;
    sizes[YAXIS_MIN_TOP_MARGIN] = widest.ascent + 4;
    sizes[YAXIS_MIN_BOTTOM_MARGIN] = widest.height / 2 + 1;
    sizes[YAXIS_EXPONENT_WIDTH] = exponent.width + 12;
    std::memcpy(preferredSizes, sizes, sizeof sizes);
    std::memcpy(yaxis_module.sizes, sizes, sizeof sizes);
    yaxis_module.font_slot = fontSlot;
    yaxis_module.widest = widest;
    return sizes[YAXIS_EXPONENT_WIDTH];
}

const int32_t *YAxis_GetPreferredSizes() { return yaxis_module.sizes; }

YAxis *YAxis_Create(const YAxisParams *params, int32_t mode) {
    if (params == nullptr) {
        search_assert_fail(true, "params != ((void *)0)", __FILE__, __LINE__);
        return nullptr;
    }
    YAxis_SetPlainPointFromRuntime();
    // Zeroed memory gives the axis null label and tick pointers and zero counts, the state that
    // free_labels and YAxis_SelfCheck expect of an axis without labels.
    auto *axis = static_cast<YAxis *>(gen_calloc_hook(1, sizeof(YAxis)));
    axis->params = *params;
    YAxis_ComputeScale(axis);
    axis->PrefMode = mode == YAXIS_MODE_PREFIX;
    axis->ByteMode = mode == YAXIS_MODE_BYTE;
    axis->HexMode = mode == YAXIS_MODE_HEX;
    return axis;
}

YAxis *YAxis_Copy(const YAxis *axis) {
    auto *copy = static_cast<YAxis *>(gen_calloc_hook(1, sizeof(YAxis)));
    *copy = *axis;
    // The structure copy took over the source's pointers. They must be dropped, or destroying both
    // axes would free the same arrays twice.
    copy->labelList = nullptr;
    copy->ticks = nullptr;
    copy->labelCount = 0;
    copy->tickCount = 0;
    return copy;
}

// Makes an axis for part of the master's rows at the master's scale. Range, Height and both
// factors stay the master's, so calling YAxis_ComputeScale on the copy would replace that scale.
YAxis *YAxis_CreateForRows(const YAxis *master, int32_t topRow, int32_t bottomRow) {
    YAxis *copy = YAxis_Copy(master);
    // The top is rounded down and the bottom up, which keeps the end values inside the chosen
    // rows; the pad pixels record how far each moved.
    YAxis_PixelToValueRounded(master, topRow, EXT80_DOWN, &copy->params.Max);
    YAxis_PixelToValueRounded(master, bottomRow, EXT80_UP, &copy->params.Min);
    // Conversions subtract this offset, so the master's topRow becomes row 0 of the copy.
    copy->RefPixelOffset += topRow;
    return copy;
}

void YAxis_Destroy(YAxis *axis) {
    if (axis == nullptr)
        return;
    free_labels(axis);
    gen_free_hook(axis);
}

// Modes apply to integral axes alone; on others nothing changes and the result is false. At most
// one flag is set, and a mode other than the three clears them all, which YAxis_GetMode reports as
// plain.
bool YAxis_SetMode(YAxis *axis, int32_t mode) {
    if (!axis->params.Integral)
        return false;
    axis->PrefMode = mode == YAXIS_MODE_PREFIX;
    axis->ByteMode = mode == YAXIS_MODE_BYTE;
    axis->HexMode = mode == YAXIS_MODE_HEX;
    return true;
}

int32_t YAxis_GetMode(const YAxis *axis) {
    if (axis->ByteMode)
        return YAXIS_MODE_BYTE;
    if (axis->PrefMode)
        return YAXIS_MODE_PREFIX;
    if (axis->HexMode)
        return YAXIS_MODE_HEX;
    return YAXIS_MODE_PLAIN;
}

bool YAxis_IsIntegral(const YAxis *axis) { return axis->params.Integral != 0; }

bool YAxis_RangeIsZoomable(uint16_t valueType, double min, double max) {
    if (valueType == 6)
        return false;
    // The limit is the smallest normal double, so a zero or subnormal span is refused, as is NaN.
    if (valueType == 5)
        return max - min > 2.2250738585072014e-308;
    return true;
}

// The extra 1 makes this the distance from the first to the last row, not their count: height 100
// with margins 14 and 7 gives 78, for rows 0 to 78.
int32_t YAxis_PlotHeightOf(const YAxisParams *p) { return p->Height - p->TopMargin - p->BottomMargin - 1; }

int32_t YAxis_PlotHeight(const YAxis *axis) { return YAxis_PlotHeightOf(&axis->params); }

void YAxis_ComputeScale(YAxis *axis) {
    const YAxisParams &p = axis->params;
    int32_t plot = YAxis_PlotHeight(axis);
    // Pads shift the end values away from the edge rows, so the span between the bare values
    // covers more or fewer pixels than the plot: plot 78 with pads 3 at Max and -2 at Min gives
    // 83.
    double pixels = static_cast<double>(plot) + p.Max.padPixels - p.Min.padPixels;
    if (values_equal(p.Min, p.Max)) {
        if (p.Min.padPixels == p.Max.padPixels) {
            axis->Range = num(2.0);
        } else {
            double range = 2.0 * YAxis_Ulp(YAxisNum_ToDouble(&p.Min));
            if (p.Integral || range < 1.0)
                range = 1.0;
            axis->Range = num(range);
            pixels = plot;
        }
    } else {
        axis->Range = sub(p.Max, p.Min);
        // The difference began as a copy of Max and may still carry its pad.
        axis->Range.padPixels = 0;
    }
    YAxisNum one = num(1.0), pix = num(pixels);
    YAxisNum inverse = num(0);
    YAxisNum_Div(&inverse, &one, &axis->Range);
    axis->PixelPerVal = mul(inverse, pix);
    YAxisNum_Div(&inverse, &one, &pix);
    axis->ValPerPixel = mul(axis->Range, inverse);

    YAxisNum magnitude = num(0);
    YAxisNum_Magnitude(&magnitude, &axis->Range, false, false);
    YAxisNum_MulDouble(&magnitude, &magnitude, 100.0);
    // The reference is Max rounded up to a coarse step, and the offset is its distance above Max
    // in pixels. With a step of 1000, Max 1234 and 0.5 pixels per value, the reference is 2000 and
    // the offset 766 * 0.5 = 383, so Max without a pad converts to pixel 383 - 383 = 0.
    axis->RefValue = p.Max;
    YAxisNum_RoundToStep(&axis->RefValue, &p.Max, &magnitude, EXT80_UP);
    axis->RefValue.padPixels = 0;
    YAxisNum above = mul(sub(axis->RefValue, p.Max), axis->PixelPerVal);
    double offset = YAxisNum_ToDouble(&above);
    // A NaN offset would make every later conversion NaN.
    axis->RefPixelOffset = std::isnan(offset) ? 0.0 : offset;
}

double YAxis_ValueToPixel(const YAxis *axis, const YAxisNum *v) {
    YAxisNum d = mul(sub(axis->RefValue, *v), axis->PixelPerVal);
    return YAxisNum_ToDouble(&d) - axis->RefPixelOffset + v->padPixels;
}

int32_t YAxis_ValueToRow(const YAxis *axis, const YAxisNum *v) {
    double pixel = YAxis_ValueToPixel(axis, v);
    // The limits keep the cast to an integer defined. NaN fails both comparisons and so needs its
    // own test. Halves round towards larger rows: 2.5 gives 3 and -2.5 gives -2.
    if (pixel > 100000.0)
        return 100000;
    if (pixel < -100000.0)
        return -100000;
    if (std::isnan(pixel))
        return 100000;
    return static_cast<int32_t>(std::floor(pixel + 0.5));
}

// Takes a difference of values, not a position, so neither the reference point nor pads enter.
double YAxis_SpanToPixels(const YAxis *axis, const YAxisNum *span) {
    YAxisNum d = mul(*span, axis->PixelPerVal);
    return YAxisNum_ToDouble(&d);
}

namespace {

// RefValue + ValPerPixel * (-pixel - RefPixelOffset), the addition rounded.
YAxisNum value_at(const YAxis *axis, double pixel, uint16_t selector) {
    // The inverse of YAxis_ValueToPixel without pads; the minus sign is there because values fall
    // as pixels grow. The selector governs the final addition, not the product.
    YAxisNum steps = num(-pixel - axis->RefPixelOffset);
    YAxisNum t = mul(axis->ValPerPixel, steps);
    YAxisNum v = axis->RefValue;
    YAxisNum_AddRounded(&v, &axis->RefValue, &t, selector);
    return v;
}

} // namespace

void YAxis_PixelToValueRounded(const YAxis *axis, int32_t row, uint16_t selector, YAxisNum *out) {
    YAxisNum v = value_at(axis, row, selector);
    bool integral = axis->params.Integral != 0;
    if (integral && selector != EXT80_NEAREST)
        YAxisNum_RoundInt(&v, &v, selector);
    set_origin(&v, integral);
    // The pad must be zero while YAxis_ValueToRow runs, since that adds it. With 4 pixels per unit
    // and 10 at row 0, row 5 is 8.75; rounded down to 8 it lies on row 8, so the pad is -3 and the
    // pair converts back to row 5.
    v.padPixels = 0;
    v.padPixels = row - YAxis_ValueToRow(axis, &v);
    *out = v;
}

void YAxis_PixelToValue(const YAxis *axis, int32_t row, YAxisNum *out) {
    YAxis_PixelToValueRounded(axis, row, EXT80_NEAREST, out);
}

void YAxis_SubPixelToValue(const YAxis *axis, double pixel, uint16_t selector, uint16_t remainderRule, YAxisNum *out) {
    YAxisNum v = value_at(axis, pixel, selector);
    bool integral = axis->params.Integral != 0;
    if (integral)
        YAxisNum_RoundInt(&v, &v, selector);
    set_origin(&v, integral);
    v.padPixels = 0;
    double error = pixel - YAxis_ValueToPixel(axis, &v);
    double pad;
    // Larger pixels mean smaller values, so rounding the value down rounds the pixel remainder up,
    // and the reverse. A remainder of 2.3 gives 3 for EXT80_DOWN and 2 for EXT80_UP.
    switch (remainderRule) {
    case EXT80_DOWN:
        pad = std::ceil(error);
        break;
    case EXT80_UP:
        pad = std::floor(error);
        break;
    case EXT80_TOWARD_ZERO:
        pad = std::trunc(error);
        break;
    default:
        pad = std::floor(error + 0.5);
        break;
    }
    // Written as a negated range test so that NaN also ends up as 0 before the cast.
    if (!(pad > -1e9 && pad < 1e9))
        pad = 0.0;
    v.padPixels = static_cast<int32_t>(pad);
    *out = v;
}

bool YAxis_Compare(const YAxis *a, const YAxis *b) {
    const YAxisParams &p = a->params, &q = b->params;
    YAxisNum span = sub(p.Max, p.Min);
    // The ends may differ by a tenth of the first axis's span, while sizes, margins and pads must
    // be equal. With a at 0 to 200 the tolerance is 20, so b at 15 to 210 passes. Swapping the
    // arguments can change the answer, as b's span is not used.
    long double tolerance = 0.1L * value_of(span);
    long double dMin = std::fabs(value_of(sub(p.Min, q.Min)));
    long double dMax = std::fabs(value_of(sub(p.Max, q.Max)));
    return dMin <= tolerance && dMax <= tolerance && p.Width == q.Width && p.Height == q.Height &&
           p.Integral == q.Integral && p.TopMargin == q.TopMargin && p.BottomMargin == q.BottomMargin &&
           p.Min.padPixels == q.Min.padPixels && p.Max.padPixels == q.Max.padPixels;
}

// Stops at the first failed check and describes it in message, which may be null; on success
// message is left untouched.
bool YAxis_SelfCheck(const YAxis *axis, char message[512]) {
    if (axis->labelList == nullptr) {
        copy_message(message, "Failed Check: No label list");
        return false;
    }
    const YAxisLabel *labels = axis->labelList->labels;
    if (axis->labelCount >= 2) {
        long double first = value_of(sub(labels[0].value, labels[1].value));
        // Label intervals may stray 1% from the first one. The signed difference is tested, so a
        // change of direction fails too.
        long double tolerance = std::fabs(first) * 0.01L;
        for (int32_t i = 1; i + 1 < axis->labelCount; i++) {
            long double interval = value_of(sub(labels[i].value, labels[i + 1].value));
            if (std::fabs(interval - first) > tolerance) {
                copy_message(message, "Failed Check: Uneven label interval");
                return false;
            }
        }
    }
    if (axis->tickCount == 0) {
        copy_message(message, "Failed Check: No Ticks");
        return false;
    }
    // Tick rows are whole pixels: neighbouring gaps may differ by one.
    if (axis->tickCount >= 3) {
        int32_t first = axis->ticks[1].y - axis->ticks[0].y;
        for (int32_t i = 1; i + 1 < axis->tickCount; i++) {
            int32_t gap = axis->ticks[i + 1].y - axis->ticks[i].y;
            // Rows must keep increasing as well as stay evenly spaced.
            if (gap <= 0 || std::abs(gap - first) > 1) {
                copy_message(message, "Failed Check: Uneven ticks");
                return false;
            }
        }
    }
    return true;
}

void YAxis_Dump(const YAxis *axis, char **out) {
    std::string s = "Y-Axis{\n";
    // One buffer serves all the numbers, so each text has to be appended to s before the next
    // conversion overwrites it.
    char text[512];
    char hex[41];
    auto line = [&](const char *name, const YAxisNum &v) {
        YAxisNum_ToText(&v, text);
        s += std::string("    ") + name + ": " + text + "\n";
    };
    line("Min", axis->params.Min);
    line("Max", axis->params.Max);
    line("Range", axis->Range);
    YAxisNum_ToHex(&axis->Range, hex);
    s += std::string("    BinRange: ") + hex + "\n";
    gen_snprintf(text, sizeof text, "    Width: %d\n", static_cast<int>(axis->params.Width));
    s += text;
    s += std::string("    Integral: ") + bool_text(axis->params.Integral) + "\n";
    s += std::string("    ByteMode: ") + bool_text(axis->ByteMode) + "\n";
    s += std::string("    PrefMode: ") + bool_text(axis->PrefMode) + "\n";
    s += std::string("    HexMode: ") + bool_text(axis->HexMode) + "\n";
    line("ValPerPixel", axis->ValPerPixel);
    line("PixelPerVal", axis->PixelPerVal);
    // Testing the list pointer first lets an axis without labels be dumped.
    for (int32_t i = 0; axis->labelList != nullptr && i < axis->labelCount; i++) {
        const YAxisLabel &l = axis->labelList->labels[i];
        gen_snprintf(text, sizeof text, "    Pos %d, %.1f {\n", static_cast<int>(l.x), l.y);
        s += text;
        s += std::string("        Tooltip: ") + l.tooltip + "\n";
        s += std::string("        Text: ") + l.displayLabel + "\n";
        s += std::string("        Exponent: ") + l.exponent + "\n";
        YAxisNum_ToText(&l.value, text);
        s += std::string("        Value: ") + text + "\n";
        s += "    }\n";
    }
    // The finished text is duplicated because s ends with this call; the caller owns the copy.
    s += "}\n";
    *out = gen_strdup(s.c_str());
}
