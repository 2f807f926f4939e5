// The value axis's saved state: the "YAxis" block of the configuration
// text, the range dialog's texts and the fingerprint of the range and mode.
#include <cmath>
#include <cstring>

#include "display/yaxis.h"
#include "display/yaxis_internal.h"
#include "display/yaxis_value.h"
#include "foundation/genstr.h"
#include "runloop/config_api.h"
#include "runloop/xswitch.h"

using namespace yaxis_detail;

namespace {

constexpr size_t kConfigValueMax = 255; // MinVal and MaxVal keep at most this much
// Two 20-byte number images plus 4 flag bytes; written as hexadecimal that is 88 digits, 89
// characters with the terminator.
constexpr int32_t kFingerprintBytes = 44;

// Folds ASCII letters only, so the result doesn't depend on the locale. Both texts must end
// together, so a mere prefix doesn't match, and a null matches nothing, not even another null.
bool equals_nocase(const char *a, const char *b) {
    if (a == nullptr || b == nullptr)
        return false;
    for (; *a != 0 && *b != 0; a++, b++) {
        char x = *a, y = *b;
        if (x >= 'A' && x <= 'Z')
            x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z')
            y = static_cast<char>(y - 'A' + 'a');
        if (x != y)
            return false;
    }
    return *a == 0 && *b == 0;
}

// Cuts a longer text at the limit without an error; null gives an empty text. The limit stays
// below the 512 bytes of out, so there is room for the terminator.
void copy_limited(char out[512], const char *text) {
    size_t n = text != nullptr ? strnlen(text, kConfigValueMax) : 0;
    if (n > 0)
        std::memcpy(out, text, n);
    out[n] = 0;
}

// Sets at most one of the three flags; YAXIS_MODE_PLAIN clears them all.
void set_mode_flags(YAxis *axis, int32_t mode) {
    axis->PrefMode = mode == YAXIS_MODE_PREFIX;
    axis->ByteMode = mode == YAXIS_MODE_BYTE;
    axis->HexMode = mode == YAXIS_MODE_HEX;
}

// Whether the texts, applied to a copy of the axis, give a valid axis.
bool texts_apply(const YAxis *axis, const char *min, const char *max) {
    YAxisDialogValues values = {};
    YAxis_CopyText(values.min, min);
    YAxis_CopyText(values.max, max);
    values.integral = axis->params.Integral;
    values.mode = YAxis_GetMode(axis);
    YAxis *copy = YAxis_Copy(axis);
    char message[512];
    bool ok = YAxis_ApplyDialogText(copy, &values, message, true);
    YAxis_Destroy(copy);
    return ok;
}

// Leaves its texts in min and max even when they don't apply, so the next attempt simply
// overwrites them.
bool try_formatted(const YAxis *axis, const YAxisNum &lo, const YAxisNum &hi, char min[512], char max[512]) {
    YAxis_FormatDialogValue(axis, &lo, min);
    YAxis_FormatDialogValue(axis, &hi, max);
    return texts_apply(axis, min, max);
}

// Like try_formatted, but with the number's own text instead of one shortened to the pixel
// resolution.
bool try_texts(const YAxis *axis, const YAxisNum &lo, const YAxisNum &hi, char min[512], char max[512]) {
    YAxisNum_ToText(&lo, min);
    YAxisNum_ToText(&hi, max);
    return texts_apply(axis, min, max);
}

// Takes lower-case digits only, the form YAxis_Fingerprint writes; -1 marks every other character,
// the terminator included.
int hex_value(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

} // namespace

// Reads a text in display form. It works on a local copy, so the caller's text stays as it was,
// and only a parse result of exactly 1 counts as success.
bool YAxis_ParseDialogValue(const YAxis *axis, const char *valueStr, YAxisNum *retVal) {
    if (valueStr == nullptr)
        return false;
    char text[512];
    YAxis_CopyText(text, valueStr);
    // The decimal number parser puts its text into plain form itself; doing
    // it twice would take a plain point for a thousands separator.
    if (axis->HexMode)
        YAxis_LocalizeNumber(text, false);
    return YAxis_ParseValue(retVal, text, YAxis_PlainPoint(), axis->HexMode != 0) == 1;
}

// Parses with the axis's current HexMode and ignores dialogParams->mode, so a caller that wants
// another mode must set the flags first. The axis is written only after both texts have parsed and
// the range has passed validation.
bool YAxis_ApplyDialogText(YAxis *axis, const YAxisDialogValues *dialogParams, char message[512], bool unrestricted) {
    YAxisNum min, max;
    if (!YAxis_ParseDialogValue(axis, dialogParams->min, &min)) {
        copy_message(message, "Couldn't parse min value");
        return false;
    }
    if (!YAxis_ParseDialogValue(axis, dialogParams->max, &max)) {
        copy_message(message, "Couldn't parse max value");
        return false;
    }
    if (!unrestricted && YAxis_TooFewDataValues(&axis->params)) {
        copy_message(message, "Signals with fewer than three distinct values cannot be zoomed or panned");
        return false;
    }
    // Size, margins and data range come from the axis; only the range, Integral and Unrestricted
    // are replaced.
    YAxisParams p = axis->params;
    p.Min = min;
    p.Max = max;
    p.Integral = dialogParams->integral;
    p.Unrestricted = unrestricted;
    if (!YAxis_ValidateParams(axis, &p, message, true, true))
        return false;
    // Stored after validation, because the validator gets p through a writable pointer with
    // snapping on. The scale fields are derived from params and have to be recomputed right after.
    axis->params = p;
    YAxis_ComputeScale(axis);
    return true;
}

void YAxis_FormatDialogValue(const YAxis *axis, const YAxisNum *value, char out[512]) {
    double ulp = YAxis_Ulp(YAxisNum_ToDouble(&axis->params.Max));
    // A tenth of a pixel is precise enough for the text, but a step below the spacing of doubles
    // at Max would ask for digits that carry nothing. With 0.5 per pixel the step starts at 0.05.
    double step = std::max(YAxisNum_ToDouble(&axis->ValPerPixel) / 10.0, ulp);
    YAxisNum s = num(step), magnitude = num(0);
    YAxisNum_Magnitude(&magnitude, &s, false, false);
    // When the magnitude lies above the step, one more decimal place is taken: a step of 0.05 with
    // a magnitude of 0.1 becomes 0.005. The hundredth of an ulp keeps rounding noise from
    // triggering this.
    if (YAxisNum_ToDouble(&magnitude) - step > 0.01 * ulp)
        step *= 0.1;
    s = num(step);
    // The value serves as its own reference. Byte and prefix forms are off whatever the axis's
    // mode, and only hexadecimal carries over, since that is the one form the parser is told
    // about.
    YAxis_FormatLabel(out, value, &s, value, 8, axis->params.Integral != 0, false, false, axis->HexMode != 0);
}

// Expects texts in plain form and stores them in display form, so a text already in display form
// must be converted back before it is passed in.
void YAxis_StoreDialogText(YAxisDialogValues *dialogParams, const char *min, const char *max) {
    YAxis_CopyText(dialogParams->min, min);
    YAxis_CopyText(dialogParams->max, max);
    YAxis_LocalizeNumber(dialogParams->min, true);
    YAxis_LocalizeNumber(dialogParams->max, true);
    if (xswitch_values[XSW_NoYAxisDialogHalfSpaces]) {
        YAxis_RemoveFractionGroups(dialogParams->min);
        YAxis_RemoveFractionGroups(dialogParams->max);
    }
}

// Looks for the shortest route to texts that give a valid axis when read back: each candidate pair
// is applied to a copy of the axis, and the first that passes is kept. Later candidates are
// fallbacks, and the last ones are stored untested.
void YAxis_GetDialogText(const YAxis *axis, YAxisDialogValues *dialogParams) {
    const YAxisParams &p = axis->params;
    dialogParams->integral = p.Integral;
    dialogParams->mode = YAxis_GetMode(axis);
    char min[512], max[512];
    YAxisParams check = p;
    char message[512];
    // The validator may write to its params, so it gets a copy. A range that is empty, reversed or
    // invalid can't pass a trial, so its numbers are written out directly.
    bool usable = YAxisNum_Compare(&p.Min, &p.Max) < 0 && YAxis_ValidateParams(axis, &check, message, false, false);
    if (!usable) {
        YAxisNum_ToText(&p.Min, min);
        YAxisNum_ToText(&p.Max, max);
        YAxis_StoreDialogText(dialogParams, min, max);
        return;
    }
    YAxisNum lo = p.Min, hi = p.Max;
    if (p.Integral) {
        // The carried pixels turned into value.
        YAxisNum carried = axis->ValPerPixel;
        YAxisNum_MulDouble(&carried, &axis->ValPerPixel, p.Min.padPixels);
        // With 2 per pixel and 0.5 carried pixels, a Min of 10 becomes 10 - 2 * 0.5 = 9.
        lo = sub(p.Min, carried);
        YAxisNum_MulDouble(&carried, &axis->ValPerPixel, p.Max.padPixels);
        hi = sub(p.Max, carried);
    } else {
        // Rounds inwards, Max down and Min up, so the doubles don't reach beyond the visible
        // range.
        YAxisNum_RoundToDouble(&hi, EXT80_DOWN);
        YAxisNum_RoundToDouble(&lo, EXT80_UP);
    }
    // The text can't hold carried pixels, and for integral axes they are already part of the
    // value.
    lo.padPixels = hi.padPixels = 0;
    bool done = try_formatted(axis, lo, hi, min, max) || try_formatted(axis, p.Min, p.Max, min, max) ||
                try_texts(axis, p.Min, p.Max, min, max);
    if (!done && xswitch_values[XSW_YAxisDialogTryNonIntParams] && p.Integral) {
        YAxisNum dlo = num(YAxisNum_ToDouble(&p.Min)), dhi = num(YAxisNum_ToDouble(&p.Max));
        done = try_texts(axis, dlo, dhi, min, max);
    }
    if (!done && axis->labelList != nullptr && axis->labelCount > 0) {
        // Labels run from the top row down, so the last one holds the lowest value and the first
        // the highest.
        YAxis_CopyText(min, axis->labelList->labels[axis->labelCount - 1].tooltip);
        YAxis_CopyText(max, axis->labelList->labels[0].tooltip);
        // Back to plain form, because YAxis_StoreDialogText converts to display form again.
        YAxis_LocalizeNumber(min, false);
        YAxis_LocalizeNumber(max, false);
        done = true;
    }
    if (!done) {
        YAxisNum_ToText(&p.Min, min);
        YAxisNum_ToText(&p.Max, max);
    }
    YAxis_StoreDialogText(dialogParams, min, max);
}

// Writes the range in plain form, so that the file doesn't depend on the display's number format;
// YAxis_LoadConfig converts it back. A mode is a key without a value, and plain mode writes none.
bool YAxis_SaveConfig(YAxis *axis, config_stream *writer) {
    YAxisDialogValues values = {};
    YAxis_GetDialogText(axis, &values);
    YAxis_LocalizeNumber(values.min, false);
    YAxis_LocalizeNumber(values.max, false);
    bool ok = config_write(writer, "YAxis", nullptr);
    // Each call stands before "&& ok", so a failed write doesn't skip the later ones and the block
    // is still closed; the result remembers the failure.
    ok = config_open_block(writer) && ok;
    ok = config_write(writer, "MinVal", values.min) && ok;
    ok = config_write(writer, "MaxVal", values.max) && ok;
    ok = config_write(writer, "IntegralLabels", axis->params.Integral ? "true" : "false") && ok;
    if (axis->ByteMode)
        ok = config_write(writer, "ByteMode", nullptr) && ok;
    if (axis->PrefMode)
        ok = config_write(writer, "PrefixMode", nullptr) && ok;
    if (axis->HexMode)
        ok = config_write(writer, "HexMode", nullptr) && ok;
    ok = config_close_block(writer) && ok;
    return ok;
}

// Starts inside the block and consumes its closing entry, or stops at the end of the stream.
// Missing keys leave empty texts, non-integral and plain mode; unknown keys are skipped, and of
// repeated keys the last wins.
void YAxis_ReadConfigBlock(config_stream *reader, YAxisDialogValues *values) {
    std::memset(values, 0, sizeof *values);
    config_atom atom;
    int32_t depth = 0;
    while (config_next(reader, &atom)) {
        if (atom.type == CONFIG_BLOCK_OPEN) {
            depth++; // an inner block is not ours
            continue;
        }
        if (atom.type == CONFIG_BLOCK_CLOSE) {
            // A close at depth 0 ends our own block. An inner block raises depth to 1 and its
            // close brings it back to 0, so only the next close stops the loop.
            if (depth == 0)
                break;
            depth--;
            continue;
        }
        if (depth > 0)
            continue;
        if (equals_nocase(atom.key, "MinVal"))
            copy_limited(values->min, atom.value);
        else if (equals_nocase(atom.key, "MaxVal"))
            copy_limited(values->max, atom.value);
        else if (equals_nocase(atom.key, "IntegralLabels"))
            values->integral = equals_nocase(atom.value, "true");
        else if (equals_nocase(atom.key, "ByteMode"))
            values->mode = YAXIS_MODE_BYTE;
        else if (equals_nocase(atom.key, "PrefixMode"))
            values->mode = YAXIS_MODE_PREFIX;
        else if (equals_nocase(atom.key, "HexMode"))
            values->mode = YAXIS_MODE_HEX;
    }
}

// Sizes the axis for the given plot height, then applies mode and range. A mode is taken over only
// together with integral values; otherwise the axis's flags stay as they are.
bool YAxis_ApplyConfig(YAxis *axis, const YAxisDialogValues *values, int32_t plotHeight, char message[512]) {
    const int32_t *sizes = yaxis_module.sizes;
    // A shallow copy: labelList and ticks are the same pointers in both, so nothing before the
    // restore may free or reallocate them.
    YAxis saved = *axis;
    YAxisParams &p = axis->params;
    p.TopMargin = sizes[YAXIS_MIN_TOP_MARGIN];
    p.BottomMargin = sizes[YAXIS_MIN_BOTTOM_MARGIN];
    // The plot is what remains between the margins: margins of 8 and 8 around 200 rows need a
    // height of 216.
    p.Height = p.TopMargin + p.BottomMargin + plotHeight;
    if (p.Width < sizes[YAXIS_MIN_WIDTH])
        p.Width = sizes[YAXIS_MIN_WIDTH];
    // The mode first: hexadecimal texts are read as such.
    if (values->mode != YAXIS_MODE_PLAIN && values->integral)
        set_mode_flags(axis, values->mode);
    if (!YAxis_ApplyDialogText(axis, values, message, true)) {
        *axis = saved;
        return false;
    }
    return true;
}

// On failure the axis keeps its former state, and the reason is dropped with the local message
// buffer.
bool YAxis_LoadConfig(YAxis *axis, config_stream *reader, int32_t plotHeight) {
    YAxisDialogValues values;
    YAxis_ReadConfigBlock(reader, &values);
    // The file holds plain form, while YAxis_ParseDialogValue expects display form.
    YAxis_LocalizeNumber(values.min, true);
    YAxis_LocalizeNumber(values.max, true);
    char message[512];
    return YAxis_ApplyConfig(axis, &values, plotHeight, message);
}

// Bytes 0 to 19 hold Min, 20 to 39 Max and 40 to 43 the flags, lowest byte first. An integral
// hexadecimal axis has flags 1 + 8 = 9, so its text ends in "09000000".
bool YAxis_Fingerprint(const YAxis *axis, char out[89]) {
    uint8_t bytes[kFingerprintBytes];
    YAxisNum_ToImage(&axis->params.Min, bytes);
    YAxisNum_ToImage(&axis->params.Max, bytes + 20);
    uint32_t flags = (axis->params.Integral ? 1u : 0u) | (axis->ByteMode ? 2u : 0u) | (axis->PrefMode ? 4u : 0u) |
                     (axis->HexMode ? 8u : 0u);
    for (int i = 0; i < 4; i++)
        bytes[40 + i] = static_cast<uint8_t>(flags >> (8 * i));
    static const char digits[] = "0123456789abcdef";
    char text[89];
    for (int i = 0; i < kFingerprintBytes; i++) {
        text[2 * i] = digits[bytes[i] >> 4];
        text[2 * i + 1] = digits[bytes[i] & 15];
    }
    text[88] = 0;
    // Returns whether the text differs from the one already in out. All 89 bytes are compared, so
    // the caller must have initialized the buffer, for instance with the previous fingerprint.
    bool changed = std::memcmp(out, text, sizeof text) != 0;
    std::memcpy(out, text, sizeof text);
    return changed;
}

// Reverses YAxis_Fingerprint for the range and the mode. Integral stays as the axis has it, since
// bit 0 of the flags isn't read.
bool YAxis_ApplyFingerprint(YAxis *axis, const char *text) {
    // The bound of 89 keeps the scan short on an overlong text; only exactly 88 characters pass,
    // so the digit loop stays inside the text.
    if (text == nullptr || strnlen(text, 89) != 88)
        return false;
    uint8_t bytes[kFingerprintBytes];
    for (int i = 0; i < kFingerprintBytes; i++) {
        int hi = hex_value(text[2 * i]), lo = hex_value(text[2 * i + 1]);
        if (hi < 0 || lo < 0)
            return false;
        bytes[i] = static_cast<uint8_t>(hi * 16 + lo);
    }
    YAxisParams p = axis->params;
    YAxisNum_FromImage(&p.Min, bytes);
    YAxisNum_FromImage(&p.Max, bytes + 20);
    uint32_t flags = 0;
    for (int i = 0; i < 4; i++)
        flags |= static_cast<uint32_t>(bytes[40 + i]) << (8 * i);
    // If several mode bits are set, byte goes before prefix and prefix before hexadecimal.
    int32_t mode = (flags & 2) ? YAXIS_MODE_BYTE : (flags & 4) ? YAXIS_MODE_PREFIX : (flags & 8) ? YAXIS_MODE_HEX
                                                                                     : YAXIS_MODE_PLAIN;
    // The images come from outside: their carried pixels must fit the plot.
    char message[512];
    // Checked on a copy, so that YAxis_SetParams receives the images as they were read.
    YAxisParams check = p;
    if (!YAxis_ValidateParams(axis, &check, message, true, false))
        return false;
    if (!YAxis_SetParams(axis, &p))
        return false;
    // The mode changes only once the range has been accepted.
    YAxis_SetMode(axis, mode);
    return true;
}
