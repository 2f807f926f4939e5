// The value axis's labels and ticks: the label step that fits the plot, the
// minor ticks, the label texts in their forms, and drawing.
#include <array>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "display/yaxis.h"
#include "display/yaxis_internal.h"
#include "display/yaxis_value.h"
#include "foundation/genalloc.h"
#include "foundation/genformat.h"
#include "foundation/genout.h"
#include "runloop/daemon_output.h"

using namespace yaxis_detail;

namespace {

// One way to divide a label step into ticks. The lengths are pixels, indexed by tick number modulo
// subdivisions, so entry 0 belongs to the tick at a label. The kind is the factor of the label
// step, 3 for a single label, or 6 for steps counted in ulps.
struct MinorTickConfig {
    int32_t kind;
    int32_t subdivisions;
    std::array<int32_t, 20> lengths;
};

// Rows are searched in order: the first with the step kind and at most the
// wanted subdivisions wins.
constexpr MinorTickConfig kMinorTicks[] = {
    {5, 5, {20, 8, 8, 8, 8}},
    {5, 1, {20}},
    {3, 1, {20}},
    {2, 20, {20, 8, 8, 8, 8, 14, 8, 8, 8, 8, 20, 8, 8, 8, 8, 14, 8, 8, 8, 8}},
    {2, 10, {20, 8, 8, 8, 8, 20, 8, 8, 8, 8}},
    {2, 4, {20, 8, 14, 8}},
    {2, 2, {20, 8}},
    {2, 1, {20}},
    {1, 20, {20, 8, 8, 8, 8, 14, 8, 8, 8, 8, 20, 8, 8, 8, 8, 14, 8, 8, 8, 8}},
    {1, 10, {20, 8, 8, 8, 8, 14, 8, 8, 8, 8}},
    {1, 5, {20, 8, 8, 8, 8}},
    {1, 2, {20, 8}},
    {1, 1, {20}},
    {0, 1, {20}},
    {6, 1, {20}},
    {4, 4, {20, 8, 14, 8}},
    {4, 2, {20, 8}},
    {4, 1, {20}},
    {8, 4, {20, 8, 14, 8}},
    {8, 2, {20, 8}},
    {8, 1, {20}},
};
static_assert(std::size(kMinorTicks) == 21);

// A multiple of the current power that may serve as label step. The candidate at index next is the
// next smaller one, and threshold is its size relative to this one: 2 is 0.4 of 5, and after 1
// comes 5 of the power below, 0.5 of it.
struct StepCandidate {
    int32_t factor;
    int32_t next;
    double threshold;
};

constexpr StepCandidate kDecimalSteps[] = {{5, 1, 0.4}, {2, 2, 0.5}, {1, 0, 0.5}};
constexpr StepCandidate kHexSteps[] = {{8, 1, 0.5}, {4, 2, 0.5}, {2, 3, 0.5}, {1, 0, 0.5}};

constexpr int32_t kRightMargin = 24; // between a label and the axis line
constexpr int32_t kLeftMinimum = 4;

// Within a kind the rows run from many subdivisions down to 1, so the first match is the finest
// allowed. Kind 2 with wanted 7 takes the row of 4. A wanted below 1 gives null.
const MinorTickConfig *find_minor_tick_config(int32_t kind, int32_t wanted) {
    for (const MinorTickConfig &c : kMinorTicks)
        if (c.kind == kind && c.subdivisions <= wanted)
            return &c;
    return nullptr;
}

double power(double base, int32_t e) { return std::pow(base, static_cast<double>(e)); }

// The label step or the tick step cannot be shown on whole numbers of the
// double resolution at Max.
bool beyond_resolution(double step, double ulp) { return step <= ulp || !YAxis_DividesEvenly(step, ulp); }

// Splits the suffix off a label: from its first letter on.
void split_exponent(YAxisLabel *label, bool hex) {
    label->exponent[0] = 0;
    // The digits a to f and the x of the prefix are letters too and would be taken for a suffix.
    if (hex)
        return;
    for (char *p = label->displayLabel; *p != 0; p++) {
        if ((*p >= 'A' && *p <= 'Z') || (*p >= 'a' && *p <= 'z')) {
            // The copy must come before the terminator overwrites the first letter: "20E9" becomes
            // "20" and "E9".
            YAxis_CopyText(label->exponent, p);
            *p = 0;
            return;
        }
    }
}

// Right-aligns the text. The position is stored even when the label does not fit, since
// YAxis_ComputeLabels reads x again to decide whether the labels need a shorter form.
bool place_label(const YAxis *axis, YAxisLabel *label) {
    label->x = axis->params.Width - kRightMargin - text_width(label->displayLabel);
    return label->x >= kLeftMinimum;
}

void hex_display(char out[512], const char *text) {
    if (text[0] == '-')
        gen_snprintf(out, 512, "-0x%s", text + 1);
    else
        gen_snprintf(out, 512, "0x%s", text);
}

bool store_label(YAxis *axis, YAxisLabel *label, const char *text, const YAxisNum *value, double row) {
    label->y = std::floor(row + 0.5);
    label->value = *value;
    bool hex = axis->HexMode != 0;
    if (hex) {
        hex_display(label->displayLabel, text);
    } else {
        YAxis_CopyText(label->displayLabel, text);
        YAxis_LocalizeNumber(label->displayLabel, true);
    }
    // An integral label may have lost digits to zeros or a suffix, so its tooltip is formatted
    // from the value itself.
    if (!axis->params.Integral || hex) {
        YAxis_CopyText(label->tooltip, label->displayLabel);
    } else {
        YAxisNum_Format(label->tooltip, value, 0, true, false);
        YAxis_LocalizeNumber(label->tooltip, true);
    }
    // The tooltip is copied before this split and so keeps the suffix. Placing comes last because
    // it measures the shortened text.
    split_exponent(label, hex);
    return place_label(axis, label);
}

// Appends a label, doubling the capacity of 4 that ensure_lists starts with. Growth moves the
// array, so label pointers taken earlier no longer hold. A label that does not fit is still
// counted.
bool add_label(YAxis *axis, const char *text, const YAxisNum *value, double row) {
    YAxisLabelList *list = axis->labelList;
    if (axis->labelCount >= YAXIS_MAX_LABELS) {
        search_assert_fail(true, "numLabels < 1000", __FILE__, __LINE__);
        return false;
    }
    if (axis->labelCount >= list->capacity) {
        int32_t capacity = list->capacity * 2;
        auto *labels = static_cast<YAxisLabel *>(gen_calloc_hook(static_cast<uint32_t>(capacity), sizeof(YAxisLabel)));
        std::memcpy(labels, list->labels, sizeof(YAxisLabel) * static_cast<size_t>(list->capacity));
        gen_free_hook(list->labels);
        list->labels = labels;
        list->capacity = capacity;
    }
    return store_label(axis, &list->labels[axis->labelCount++], text, value, row);
}

// The arrays are allocated once and reused by later layouts, which reset the counts. This must run
// before add_label and YAxis_AddTick, which do not check for null.
void ensure_lists(YAxis *axis) {
    if (axis->labelList == nullptr) {
        axis->labelList = static_cast<YAxisLabelList *>(gen_calloc_hook(1, sizeof(YAxisLabelList)));
        axis->labelList->capacity = 4;
        axis->labelList->labels = static_cast<YAxisLabel *>(gen_calloc_hook(4, sizeof(YAxisLabel)));
    }
    if (axis->ticks == nullptr)
        axis->ticks = static_cast<YAxisTick *>(gen_calloc_hook(YAXIS_MAX_TICKS, sizeof(YAxisTick)));
    axis->labelCount = 0;
    axis->tickCount = 0;
}

// Removes the last n integer digits of a whole-form label and puts n zeros
// in their place; a text with no more than n digits keeps its digits.
void zero_last_digits(char out[512], int32_t n) {
    // With n = 3, "12345" keeps "12" and gets "000" written from position 2 on. The digits are
    // dropped, not rounded.
    int32_t length = static_cast<int32_t>(std::strlen(out));
    int32_t digits = length - (out[0] == '-' ? 1 : 0);
    if (n <= 0 || digits <= n)
        return;
    gen_snprintf(out + length - n, 512 - (length - n), "%0*d", static_cast<int>(n), 0);
}

// A label whose text is wider than the axis allows keeps its last digits
// behind a "_" cut marker (after a kept "-").
void cut_label(const YAxis *axis, YAxisLabel *label) {
    int32_t allowed = axis->params.Width - kRightMargin - kLeftMinimum;
    if (text_width(label->displayLabel) <= allowed)
        return;
    bool negative = label->displayLabel[0] == '-';
    const char *body = label->displayLabel + (negative ? 1 : 0);
    int32_t room = allowed - text_width("_") - (negative ? text_width("-") : 0);
    size_t length = std::strlen(body);
    size_t cut = 1;
    while (cut < length && text_width(body + cut) > room)
        cut++;
    const char *tail = body + cut;
    // A tail that begins with a separator loses it: "-1,234,567" cut at its first comma reads
    // "-_234,567".
    if (*tail != 0 && !(*tail >= '0' && *tail <= '9'))
        tail++;
    char text[512];
    gen_snprintf(text, sizeof text, "%s_%s", negative ? "-" : "", tail);
    YAxis_CopyText(label->displayLabel, text);
}

// Draws a soft dot: one opaque pixel with paler neighbours. YAxis_Draw sets the dots two pixels
// apart, so one dot's right column is the next one's left. Leaving it out except on the last dot
// avoids blending those pixels twice.
void draw_marker(qdraw_surface *s, int32_t x, int32_t y, bool last) {
    qdraw_set_color(s, 0xff000000);
    qdraw_draw_point(s, x, y);
    qdraw_set_color(s, 0x4c000000);
    qdraw_draw_point(s, x, y - 1);
    qdraw_draw_point(s, x, y + 1);
    qdraw_draw_point(s, x - 1, y);
    qdraw_set_color(s, 0x19000000);
    qdraw_draw_point(s, x - 1, y - 1);
    qdraw_draw_point(s, x - 1, y + 1);
    if (last) {
        qdraw_set_color(s, 0x4c000000);
        qdraw_draw_point(s, x + 1, y);
        qdraw_set_color(s, 0x19000000);
        qdraw_draw_point(s, x + 1, y - 1);
        qdraw_draw_point(s, x + 1, y + 1);
    }
}

// The end with the larger magnitude, Max on a tie: for -500 to 20 it is -500. Sharing it lets
// small labels follow the form of the large ones.
const YAxisNum &reference_of(const YAxisParams &p) {
    return std::fabs(value_of(p.Max)) >= std::fabs(value_of(p.Min)) ? p.Max : p.Min;
}

} // namespace

// A letter serves three exponents: 3 to 5 give index 0 and 'k', 26 gives 26 / 3 - 1 = 7 and 'Y'.
// The range check keeps the index inside the letters; a blank means no prefix.
char YAxis_SIPrefix(int32_t exponent) {
    static const char letters[] = "kMGTPEZY";
    if (exponent < 3 || exponent > 26)
        return ' ';
    return letters[exponent / 3 - 1];
}

// Tests whether a / b lies within a thousandth of a whole number: 3.001 passes, 2.5 does not. A
// ratio that rounds to more than 10 passes untested; one that rounds to 0 fails, as its tolerance
// is 0.
bool YAxis_DividesEvenly(double a, double b) {
    double q = a / b;
    double r = std::floor(q + 0.5);
    return r > 10.0 || std::fabs(r - q) < r * 0.001;
}

// Raises the count to include the index, so passing tickCount appends. The array must exist
// already; an index outside it is reported and dropped.
void YAxis_AddTick(YAxis *axis, int32_t index, int32_t row, int32_t length) {
    if (index < 0) {
        search_assert_fail(true, "numTick >= 0", __FILE__, __LINE__);
        return;
    }
    if (index >= YAXIS_MAX_TICKS) {
        search_assert_fail(true, "numTick < 10000", __FILE__, __LINE__);
        return;
    }
    axis->ticks[index].y = row;
    axis->ticks[index].length = length;
    if (index >= axis->tickCount)
        axis->tickCount = index + 1;
}

// Writes a value with the digits its label step can distinguish. The step's exponent fixes the
// last digit shown, the reference's exponent helps choose between plain and suffix form, and
// maxDigits is the limit for staying plain. Callers localize the text afterwards.
char *YAxis_FormatLabel(char out[512], const YAxisNum *value, const YAxisNum *step, const YAxisNum *reference,
                        int32_t maxDigits, bool integral, bool byteMode, bool prefixMode, bool hexMode) {
    // Zero first: the whole form below removes digits, and "0" has none to
    // spare.
    if (value_of(*value) == 0.0L) {
        YAxis_CopyText(out, "0");
        return out;
    }
    int32_t eStep = YAxisNum_Exponent(step, byteMode, hexMode);
    int32_t eRef = YAxisNum_Exponent(reference, byteMode, hexMode);
    int32_t digits = eRef < 0 ? -eRef : std::abs(eStep);
    // A fractional step beside a reference of 1 or more keeps plain decimals: step 0.05 and
    // reference 12 have exponents -2 and 1, so the label gets two decimals.
    if (eRef >= 0 && eStep < 0 && value_of(*reference) != 0.0L)
        digits = 0;
    int32_t eValue = YAxisNum_Exponent(value, byteMode, hexMode);
    if (std::abs(eValue - eStep) > 25) {
        digits = std::abs(eValue);
        eStep = digits - 20;
    }
    bool whole = integral && eStep <= 19;
    // With maxDigits 8 a step of 50000, exponent 4, stays plain. With maxDigits 1 the same step
    // brings 1000000 here, and it becomes "100E4".
    if (!hexMode && (digits > maxDigits || byteMode || prefixMode)) {
        if (eStep >= 0) {
            // Byte and prefix units change at every third exponent: in prefix mode a step of 50000
            // gives 4 / 3 = 1 and a divisor of 1000, so 50000 reads "50k".
            double divisor = byteMode ? power(1024.0, eStep / 3) : prefixMode ? power(1000.0, eStep / 3) : power(10.0, eStep);
            YAxisNum q = *value;
            YAxisNum d = num(divisor);
            YAxisNum_Div(&q, value, &d);
            YAxisNum_Format(out, &q, 0, whole, false);
        } else {
            // Printing -eStep decimals and removing the point scales the value without arithmetic:
            // at exponent -5, 0.00025 prints as "0.00025", is reduced to "25" and ends as "25E-5".
            char text[512];
            YAxisNum_Format(text, value, -eStep, false, false);
            // The digits without the point, leading zeros dropped.
            char *o = out;
            const char *p = text;
            if (*p == '-')
                *o++ = *p++;
            char point = YAxis_PlainPoint();
            bool leading = true;
            for (; *p != 0; p++) {
                if (*p == point)
                    continue;
                if (leading && *p == '0')
                    continue;
                leading = false;
                *o++ = *p;
            }
            if (leading)
                *o++ = '0';
            *o = 0;
        }
        size_t n = std::strlen(out);
        char letter = YAxis_SIPrefix(eStep);
        if (byteMode) {
            if (letter != ' ')
                gen_snprintf(out + n, static_cast<int>(512 - n), "%c%c", letter, 'B');
            else
                gen_snprintf(out + n, static_cast<int>(512 - n), "B");
        } else if (prefixMode) {
            if (letter != ' ')
                gen_snprintf(out + n, static_cast<int>(512 - n), "%c", letter);
        } else {
            gen_snprintf(out + n, static_cast<int>(512 - n), "E%d", static_cast<int>(eStep));
        }
    } else if (!hexMode && eStep < 1) {
        YAxisNum_Format(out, value, -eStep, whole, false);
    } else {
        YAxisNum_Format(out, value, 0, whole, hexMode);
        if (eStep >= 1)
            zero_last_digits(out, eStep);
    }
    // A value that rounds away to "0.00" or "-0.00" becomes "0", the text by which YAxis_Layout
    // recognises a zero label.
    YAxisNum parsed;
    if (!byteMode && !prefixMode && YAxis_ParseValue(&parsed, out, YAxis_PlainPoint(), hexMode) == 1 &&
        value_of(parsed) == 0.0L)
        YAxis_CopyText(out, "0");
    return out;
}

// Chooses a label step, divides it into ticks, walks down the axis storing both, then shortens
// labels that are too wide. On false, the parameters or the scale were refused and the lists keep
// the previous layout.
bool YAxis_ComputeLabels(YAxis *axis, qdraw_surface *drawable) {
    char message[512];
    YAxisParams params = axis->params;
    if (!YAxis_ValidateParams(axis, &params, message, false, false))
        return false;
    // A copy draws at its master's scale, which is not validated: one that
    // does not run down the plot has no label distance to lay out with.
    if (!YAxisNum_IsFinite(&axis->PixelPerVal) || YAxisNum_ToDouble(&axis->PixelPerVal) <= 0.0)
        return false;
    const YAxisParams &p = axis->params;
    bool integral = p.Integral != 0, byte = axis->ByteMode != 0, prefix = axis->PrefMode != 0,
         hex = axis->HexMode != 0;
    int32_t plot = YAxis_PlotHeight(axis);
    ensure_lists(axis);

    // 1-2: the distances each step candidate may span.
    double spacing = std::trunc(1.334 * measure("0").ascent);
    const StepCandidate *table = hex ? kHexSteps : kDecimalSteps;
    int32_t candidates = hex ? 4 : 3;
    double largest[4] = {}, smallest[4] = {};
    for (int32_t i = 0; i < candidates; i++) {
        double a = std::min(150, plot / 2);
        if (!hex && i != 2)
            a -= std::min(20, plot / 20);
        // Dividing by the threshold leaves the next smaller candidate enough room to reach the
        // minimum spacing; half the plot is the upper limit.
        largest[i] = std::min(std::max(spacing / table[i].threshold, a), static_cast<double>(plot / 2));
        // The next candidate's lower bound is this upper bound times their ratio, so a step just
        // too wide here is followed by one that fits. For 400 rows and a spacing of 16, factor 5
        // may span 130 pixels and factor 2 starts at 52.
        smallest[table[i].next] = std::max(largest[i] * table[i].threshold, spacing);
    }

    // 3: the label step.
    int32_t kind = 0;
    YAxisNum labelStep = num(0);
    double labelDist = 0.0;
    double base = hex ? 16.0 : 10.0;
    if (!values_equal(p.Min, p.Max)) {
        YAxisNum step = num(0);
        YAxisNum_Magnitude(&step, &axis->Range, byte, hex);
        // A range near 2^64 has the magnitude 10^20. The cap brings the first step down to 10^19,
        // or 16^16 in hexadecimal.
        if (integral && !byte) {
            YAxisNum two64 = num(18446744073709551616.0);
            YAxisNum cap = num(power(base, YAxisNum_Exponent(&two64, false, hex)));
            if (YAxisNum_Compare(&step, &cap) > 0)
                step = cap;
        }
        double distance = 2.0;
        bool found = false;
        // A round tries the factors on one power, then moves one power down. The search ends at a
        // fit, when the last span is one pixel or less, or after 2000 rounds. Without a fit kind
        // stays 0, which selects the two end labels.
        for (int32_t round = 0; distance > 1.0 && !found && round < 2000; round++) {
            for (int32_t i = 0; i < candidates; i++) {
                YAxisNum s = step;
                YAxisNum_MulDouble(&s, &step, table[i].factor);
                if (integral && value_of(s) < 1.0L) {
                    distance = 0.0; // an integral axis never labels below 1
                    break;
                }
                distance = YAxis_SpanToPixels(axis, &s);
                if (distance >= smallest[i] && distance <= largest[i]) {
                    found = true;
                    kind = table[i].factor;
                    labelStep = s;
                    labelDist = distance;
                    break;
                }
            }
            if (found)
                break;
            // Below a power of 1024 the next step is 100 of the smaller unit: 1024 * 1000 / 1024 =
            // 1000, and the division by 10 gives 100, where 1024 / 10 would give 102.4.
            if (byte && YAxisNum_Exponent(&step, true, false) % 3 == 0)
                YAxisNum_MulDouble(&step, &step, 1000.0 / 1024.0);
            // A double cannot hold 0.1 exactly, so whole steps are divided by the base, which
            // keeps them whole.
            if (integral) {
                YAxisNum b = num(base);
                YAxisNum_Div(&step, &step, &b);
            } else {
                YAxisNum_MulDouble(&step, &step, 1.0 / base);
            }
        }
    } else {
        // Min equals Max: kind 3 ends the walk below at the first label stored.
        kind = 3;
        labelStep = integral ? num(1.0) : axis->Range;
        labelDist = YAxis_SpanToPixels(axis, &labelStep);
    }

    // 4: steps at the resolution of doubles go on whole numbers of the ulp.
    double maxAbs = std::fabs(YAxisNum_ToDouble(&p.Max));
    if (!(maxAbs <= 1e308))
        maxAbs = 1.7976931248623157e+308;
    double ulp = YAxis_Ulp(std::min(maxAbs, 1.7976931248623157e+308));
    // YAxis_Ulp returns 0 for a Max of 0; the smallest positive double replaces it so that
    // dividing by ulp stays defined.
    if (ulp == 0.0)
        ulp = 4.9406564584124654e-324;
    // Doubles near Max cannot hold such a step, so it is rebuilt by adding ulps until the labels
    // are far enough apart or a million is reached. If they are still too close, a single label is
    // used.
    if (!integral && kind != 0 && beyond_resolution(YAxisNum_ToDouble(&labelStep), ulp)) {
        kind = 6;
        double target = std::min(smallest[0], static_cast<double>(plot / 2));
        double n = 1.0;
        YAxisNum s = num(ulp);
        while (YAxis_SpanToPixels(axis, &s) < target && n < 1e6) {
            n += 1.0;
            s = num(ulp * n);
        }
        labelStep = s;
        labelDist = YAxis_SpanToPixels(axis, &labelStep);
        if (labelDist < yaxis_module.sizes[YAXIS_MIN_HEIGHT])
            kind = 3;
    }

    const YAxisNum &reference = reference_of(p);
    // Labels print to the digits of their step; on whole numbers of the ulp
    // (kind 6) they then stand at the value their text reads back as.
    YAxisNum formatStep = labelStep;
    char text[512];
    if (kind != 0) {
        // 5: minor ticks.
        double wanted = std::trunc(labelDist * 0.0625 + 1.0);
        // One tick is wanted per 16 pixels, plus one: a label distance of 80 gives 6. On an
        // integral axis the label step limits this, so ticks stay at least 1 apart; the 1e9 keeps
        // the later cast in range.
        if (integral)
            wanted = std::min(wanted, static_cast<double>(std::min(value_of(labelStep), 1e9L)));
        // Kinds 1 and 2 share their rows with decimal axes. The limit of 4 rules out 5, 10 and 20,
        // which do not divide a power of 16.
        if (hex)
            wanted = std::min(wanted, 4.0);
        const MinorTickConfig *config = find_minor_tick_config(kind, static_cast<int32_t>(wanted));
        if (config == nullptr)
            gen_fatal(1, "Invalid minor tick config\n");
        YAxisNum tickStep = labelStep;
        YAxisNum sub = num(config->subdivisions);
        YAxisNum_Div(&tickStep, &labelStep, &sub);
        // Doubles near Max cannot tell such ticks apart, so the minor ticks are dropped and ticks
        // stand at the label steps.
        if (!integral && beyond_resolution(YAxisNum_ToDouble(&tickStep), ulp)) {
            kind = 6;
            config = find_minor_tick_config(6, 1);
            tickStep = labelStep;
        }
        int32_t subdivisions = config->subdivisions;

        // 6: walk down from above Max.
        YAxisNum start = p.Max;
        // The start must lie on the label grid. A decimal range of 730 has the magnitude 1000, a
        // multiple of 5, 2 and 1 times the lower powers of ten. In byte mode 1024 is no multiple
        // of 100, so Max is rounded to the label step itself.
        if (byte) {
            YAxisNum_RoundToStep(&start, &p.Max, &labelStep, EXT80_UP);
        } else {
            YAxisNum magnitude = num(0);
            YAxisNum_Magnitude(&magnitude, &axis->Range, byte, hex);
            YAxisNum_RoundToStep(&start, &p.Max, &magnitude, EXT80_UP);
        }
        start.padPixels = 0;
        if (kind == 3)
            start = add(start, labelStep);
        // An integral axis ends at 2^64: start no higher than the first
        // whole number of label steps at or above it. Every subdivisions-th
        // tick from a start on the label grid is a multiple of the label
        // step, so each label stands at the row of the value it reads;
        // the ticks above 2^64 lie above the plot and are passed over.
        if (integral) {
            YAxisNum top = num(18446744073709551616.0);
            YAxisNum_RoundToStep(&top, &top, &labelStep, EXT80_UP);
            if (YAxisNum_Compare(&start, &top) > 0)
                start = top;
        }
        // Ticks are computed as start minus k steps, not by repeated subtraction, so rounding
        // errors do not add up.
        for (int32_t k = 0; k < YAXIS_MAX_TICKS; k++) {
            YAxisNum v = start;
            YAxisNum offset = tickStep;
            YAxisNum_MulDouble(&offset, &tickStep, static_cast<double>(k));
            YAxisNum_Sub(&v, &start, &offset);
            if (!integral)
                YAxisNum_RoundToDouble(&v, EXT80_NEAREST);
            set_origin(&v, integral);
            v.padPixels = 0;
            double row = YAxis_ValueToPixel(axis, &v);
            if (row > plot + 50)
                break;
            // Labels a little outside the plot are formatted too, because kind 6 works the row out
            // again from the text and may move it inside.
            bool labelled = k % subdivisions == 0 && row >= -2.0 * labelDist && row <= plot + 2.0 * labelDist;
            YAxisNum labelValue = v;
            if (labelled) {
                formatStep = labelStep;
                YAxis_FormatLabel(text, &v, &formatStep, &reference, 8, integral, byte, prefix, hex);
                YAxisNum parsed;
                if (!byte && !prefix && YAxis_ParseValue(&parsed, text, YAxis_PlainPoint(), hex) == 1)
                    labelValue = parsed;
                if (kind == 6) {
                    row = YAxis_ValueToPixel(axis, &labelValue);
                    // The formatter keeps about 17 digits: neighbouring
                    // multiples of the ulp can read back as one value, and
                    // one label is enough for it.
                    if (axis->labelCount > 0 &&
                        values_equal(axis->labelList->labels[axis->labelCount - 1].value, labelValue))
                        labelled = false;
                }
            }
            if (row >= 0.0 && row <= plot) {
                YAxis_AddTick(axis, axis->tickCount, static_cast<int32_t>(std::floor(row + 0.5)),
                              config->lengths[static_cast<size_t>(k % subdivisions)]);
                if (labelled) {
                    add_label(axis, text, &labelValue, row);
                    if (kind == 3)
                        break;
                }
            }
        }
    } else {
        // 7: no step fits: label the two ends.
        YAxisNum bottom, top;
        // The values are read back from the two end rows. Where a value's row falls outside the
        // plot, the conversion is repeated rounding inwards, up at the bottom and down at the top.
        if (integral) {
            YAxis_PixelToValue(axis, plot, &bottom);
            if (YAxis_ValueToRow(axis, &bottom) > plot)
                YAxis_PixelToValueRounded(axis, plot, EXT80_UP, &bottom);
            YAxis_PixelToValue(axis, 0, &top);
            if (YAxis_ValueToRow(axis, &top) < 0)
                YAxis_PixelToValueRounded(axis, 0, EXT80_DOWN, &top);
        } else {
            bottom = p.Min;
            top = p.Max;
        }
        bottom.padPixels = 0;
        top.padPixels = 0;
        YAxisNum span = sub(top, bottom);
        YAxis_FormatLabel(text, &top, &span, &reference, 8, integral, byte, prefix, hex);
        YAxis_AddTick(axis, 0, 0, 20);
        add_label(axis, text, &top, 0.0);
        YAxis_FormatLabel(text, &bottom, &span, &reference, 8, integral, byte, prefix, hex);
        YAxis_AddTick(axis, 1, plot, 20);
        add_label(axis, text, &bottom, plot);
        labelStep = span;
        formatStep = span;
    }

    // 8: labels that do not fit, and the byte and prefix forms.
    bool fitted = true;
    for (int32_t i = 0; i < axis->labelCount; i++)
        fitted = fitted && axis->labelList->labels[i].x >= kLeftMinimum;
    // One label that does not fit sends the whole axis through the short form, which keeps the
    // labels alike.
    if (!fitted || byte || prefix) {
        for (int32_t i = 0; i < axis->labelCount; i++) {
            YAxisLabel *label = &axis->labelList->labels[i];
            if (!hex) {
                // maxDigits 1 gives steps of exponent 2 and up a suffix. Decimals beside a
                // reference of 1 or more stay plain and may still need the cut below.
                YAxis_FormatLabel(label->displayLabel, &label->value, &formatStep, &reference, 1, integral, byte,
                                  prefix, hex);
                YAxis_LocalizeNumber(label->displayLabel, true);
            } else {
                // Hexadecimal labels keep their text; put the suffix back.
                char joined[512];
                gen_snprintf(joined, sizeof joined, "%s%s", label->displayLabel, label->exponent);
                YAxis_CopyText(label->displayLabel, joined);
            }
            if (!integral)
                YAxis_CopyText(label->tooltip, label->displayLabel);
            if (byte) {
                size_t n = std::strlen(label->tooltip);
                if (n + 1 < sizeof label->tooltip)
                    label->tooltip[n] = 'B', label->tooltip[n + 1] = 0;
            }
            // The order matters: the cut must not keep the suffix in place of digits, and the
            // position depends on the width left after the cut.
            split_exponent(label, hex);
            cut_label(axis, label);
            place_label(axis, label);
        }
    }
    if (drawable != nullptr)
        YAxis_Draw(axis, drawable);
    return true;
}

// Reads the lists of an earlier YAxis_ComputeLabels and draws nothing for null ones. Stored rows
// count from the top of the plot, so the top margin is added here.
void YAxis_Draw(const YAxis *axis, qdraw_surface *drawable) {
    qdraw_push_state(drawable);
    qdraw_set_font(drawable, yaxis_module.font_slot);
    qdraw_set_operator(drawable, QDRAW_OP_OVER);
    int32_t h = measure("1").height;
    int32_t minusWidth = text_width("-"), cutWidth = text_width("_");
    const YAxisParams &p = axis->params;
    for (int32_t i = 0; axis->labelList != nullptr && i < axis->labelCount; i++) {
        const YAxisLabel &label = axis->labelList->labels[i];
        int32_t r = static_cast<int32_t>(std::floor(label.y + 0.5)) + p.TopMargin;
        int32_t top = r - h / 2;
        int32_t x = label.x;
        const char *text = label.displayLabel;
        qdraw_set_color(drawable, 0xff000000);
        if (*text == '-') {
            qdraw_draw_text(drawable, "-", x, top);
            x += minusWidth;
            text++;
        }
        // Three dots near the bottom of the text replace the underscore, but x still advances by
        // the underscore's width, which is what cut_label reserved.
        if (*text == '_') {
            int32_t y = r + h / 2 - 3;
            draw_marker(drawable, x - 1, y, false);
            draw_marker(drawable, x + 1, y, false);
            draw_marker(drawable, x + 3, y, true);
            x += cutWidth;
            text++;
        }
        qdraw_set_color(drawable, 0xff000000);
        qdraw_draw_text(drawable, text, x, top);
    }
    qdraw_set_color(drawable, 0xff000000);
    for (int32_t i = 0; axis->ticks != nullptr && i < axis->tickCount; i++) {
        const YAxisTick &t = axis->ticks[i];
        qdraw_fill_rect(drawable, p.Width - t.length, t.y + p.TopMargin, t.length, 1);
    }
    qdraw_pop_state(drawable);
}

// Draws the axis, then the suffix split off one label, above the plot on its own surface. expWidth
// includes 4 pixels of margin, or is 0 without labels.
bool YAxis_Layout(YAxis *axis, qdraw_surface *axisDrawable, qdraw_surface *expDrawable, int32_t *expWidth) {
    if (axis == nullptr || axisDrawable == nullptr || expDrawable == nullptr || expWidth == nullptr) {
        search_assert_fail(true, "yAxis && axisDrawable && expDrawable && expWidth", __FILE__, __LINE__);
        return false;
    }
    if (!YAxis_ComputeLabels(axis, axisDrawable))
        return false;
    if (axis->labelCount == 0) {
        *expWidth = 0;
        return true;
    }
    const YAxisLabel *labels = axis->labelList->labels;
    const YAxisLabel *first = &labels[0];
    // A zero label carries no suffix, so the next label supplies it.
    if (std::strcmp(first->displayLabel, "0") == 0 && axis->labelCount > 1)
        first = &labels[1];
    qdraw_push_state(expDrawable);
    qdraw_set_font(expDrawable, yaxis_module.font_slot);
    qdraw_set_operator(expDrawable, QDRAW_OP_OVER);
    qdraw_set_color(expDrawable, 0xff000000);
    qdraw_draw_text(expDrawable, first->exponent, 4, axis->params.TopMargin - text_height() - 1);
    qdraw_pop_state(expDrawable);
    *expWidth = 4 + text_width(first->exponent);
    return true;
}

// Finds the first label whose box holds the point. The box runs from 4 pixels left of the text to
// the right margin; its right and bottom edges are outside. On a miss the outputs stay untouched,
// and either may be null.
bool YAxis_HitTestLabel(const YAxis *axis, int32_t x, int32_t y, char tooltip[512], qdraw_rect *box) {
    int32_t th = text_height();
    int32_t py = y - axis->params.TopMargin;
    int32_t right = axis->params.Width - kRightMargin;
    for (int32_t i = 0; axis->labelList != nullptr && i < axis->labelCount; i++) {
        const YAxisLabel &label = axis->labelList->labels[i];
        int32_t left = label.x - 4;
        auto top = static_cast<int32_t>(std::trunc(label.y - th / 2.0));
        if (x >= left && x < right && py >= top && py < top + th) {
            if (tooltip != nullptr)
                YAxis_CopyText(tooltip, label.tooltip);
            if (box != nullptr)
                *box = qdraw_rect{left, top + axis->params.TopMargin, right - left, th};
            return true;
        }
    }
    return false;
}
