#include "display/yaxis_value.h"

#include <clocale>
#include <cstring>

#include "display/yaxis.h"
#include "display/yaxis_platform.h"
#include "foundation/genalloc.h"
#include "foundation/genformat.h"
#include "foundation/genstr.h"
#include "runloop/daemon_output.h"
#include "runloop/strutil.h"
#include "runloop/xswitch.h"
#include "storage/common/zoq_json.h"

namespace {

// The process's number separators, read from the locale on first use.
struct yaxis_separator_state {
    bool read = false;
    // The decimal point the runtime's number formatting writes; only a value
    // axis changes it, and the daemon creates none.
    char plain_point = '.';
    bool plain_point_set = false;
    char point = '.';
    char thousands = ',';
    char fraction_group = YAXIS_HALF_SPACE;
};

yaxis_separator_state separators;

void read_separators() {
    char point = '.', thousands = 0;
    if (!yaxis_os_user_numeric(&point, &thousands))
        search_assert_fail(true, "lc != ((void *)0)", __FILE__, __LINE__);
    if (xswitch_values[XSW_Val3] || xswitch_values[XSW_Val3SearchOnly]) {
        point = '.';
        thousands = ',';
    } else if (thousands == 0) {
        thousands = YAXIS_HALF_SPACE;
    }
    // Only printable ASCII groups the integer digits: control bytes, DEL and
    // the first byte of a multibyte separator (a non-breaking space, say)
    // would corrupt the text, so they become a blank.
    auto byte = static_cast<unsigned char>(thousands);
    if (byte != 0 && (byte < 32 || byte > 126))
        thousands = ' ';
    separators.point = point;
    separators.thousands = thousands;
    separators.fraction_group = YAXIS_HALF_SPACE;
    separators.read = true;
}

void ensure_separators() {
    if (!separators.read)
        read_separators();
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The length of the integer part of a display text: up to its decimal point
// or its end.
size_t integer_length(const char *text, char point) {
    const char *p = std::strchr(text, point);
    return p != nullptr ? static_cast<size_t>(p - text) : std::strlen(text);
}

} // namespace

char *YAxis_ValueToString(uint16_t type, uint64_t sample, int32_t mode) {
    char text[YAXIS_TEXT_SIZE];
    return YAxis_ValueToText(type, sample, mode, text) ? gen_strdup(text) : nullptr;
}

bool YAxis_ValueToText(uint16_t type, uint64_t sample, int32_t mode, char text[YAXIS_TEXT_SIZE]) {
    // The runtime here always writes at least two exponent digits, never three
    // for small exponents, so there is no exponent setting to switch and
    // restore around the formatting.
    std::memset(text, 0, YAXIS_TEXT_SIZE);
    switch (type) {
    case 1:
    case 2:
        if (mode == 3)
            gen_snprintf(text, YAXIS_TEXT_SIZE, "0x%llx", static_cast<unsigned long long>(sample));
        else
            gen_put_decimal(text, sample); // "%llu", without a format to read per sample
        break;
    case 3:
    case 4:
        if (mode == 3)
            gen_snprintf(text, YAXIS_TEXT_SIZE, "0x%llx", static_cast<unsigned long long>(sample));
        else
            gen_put_signed_decimal(text, static_cast<long long>(sample)); // "%lld"
        break;
    case 5: {
        double value;
        std::memcpy(&value, &sample, sizeof value);
        json_format_double(text, YAXIS_TEXT_SIZE, value);
        break;
    }
    case 7:
        std::memcpy(text, sample != 0 ? "true" : "false", sample != 0 ? 5 : 6);
        return true;
    default:
        return false;
    }
    if (mode != 3)
        YAxis_LocalizeNumber(text, true);
    return true;
}

void YAxis_GetSeparators(char *point, char *thousands, char *fraction_group) {
    ensure_separators();
    if (point != nullptr)
        *point = separators.point;
    if (thousands != nullptr)
        *thousands = separators.thousands;
    if (fraction_group != nullptr)
        *fraction_group = separators.fraction_group;
}

char *YAxis_LocalizeNumber(char text[YAXIS_TEXT_SIZE], bool to_display) {
    ensure_separators();
    const yaxis_separator_state &s = separators;
    // One byte stays free for the terminator even when the input fills the
    // whole buffer without one.
    char out[YAXIS_TEXT_SIZE] = {};
    int32_t n = 0;
    for (int32_t i = 0; i < YAXIS_TEXT_SIZE && text[i] != 0 && n < YAXIS_TEXT_SIZE - 1; i++) {
        char c = text[i];
        if (to_display) {
            out[n++] = c == s.plain_point ? s.point : c;
        } else if (c != s.thousands && c != s.fraction_group) {
            out[n++] = c == s.point ? s.plain_point : c;
        }
    }
    if (to_display)
        YAxis_GroupDigits(out, s.fraction_group, s.thousands, s.point);
    YAxis_CopyText(text, out);
    return text;
}

void YAxis_GroupDigits(char text[YAXIS_TEXT_SIZE], char fraction_group, char thousands, char /*point*/) {
    size_t length = strnlen(text, YAXIS_TEXT_SIZE);
    const void *e = std::memchr(text, 'E', length);
    size_t exponent = e != nullptr ? static_cast<size_t>(static_cast<const char *>(e) - text) : length;
    size_t start = 0;
    while (start < length && !is_digit(text[start]))
        start++;
    if (start == length)
        return; // no digits ("inf", "nan"): nothing to group
    size_t end = start + 1;
    while (end < length && (is_digit(text[end]) || text[end] == thousands || text[end] == fraction_group))
        end++;

    char temp[YAXIS_TEXT_SIZE] = {};
    size_t tempIndex = 0;
    // At most 511 characters: the last byte is kept for the terminator.
    auto put = [&](char c) {
        if (tempIndex >= YAXIS_TEXT_SIZE - 1) {
            search_assert_fail(true, "tempIndex < (sizeof(temp.str)/sizeof((temp.str)[0]))", __FILE__, __LINE__);
            return;
        }
        temp[tempIndex++] = c;
    };
    for (size_t i = 0; i < length; i++) {
        if (thousands != 0 && i > start && i < end && (end - i) % 3 == 0)
            put(thousands);
        else if (fraction_group != 0 && i > end + 1 && i < exponent && (i - end - 1) % 3 == 0)
            put(fraction_group);
        put(text[i]);
    }
    std::memcpy(text, temp, tempIndex + 1);
}

void YAxis_RemoveFractionGroups(char text[YAXIS_TEXT_SIZE]) { strutil_remove_char(text, separators.fraction_group); }

void YAxis_AlignNumberTexts(char **a, char **b) {
    if (a == nullptr || b == nullptr || *a == nullptr || *b == nullptr) {
        search_assert_fail(true, "a && b && *a && *b", __FILE__, __LINE__);
        return;
    }
    if (std::strchr(*a, 'E') != nullptr || std::strchr(*b, 'E') != nullptr)
        return;
    ensure_separators();
    size_t la = integer_length(*a, separators.point);
    size_t lb = integer_length(*b, separators.point);
    if (la == lb)
        return;
    char **shorter = la < lb ? a : b;
    int pad = static_cast<int>(la < lb ? lb - la : la - lb);
    char *padded = gen_strdupf("%*s%s", pad, "", *shorter);
    gen_free_hook(*shorter);
    *shorter = padded;
}

void YAxis_CopyText(char dest[YAXIS_TEXT_SIZE], const char *src) {
    std::strncpy(dest, src, YAXIS_TEXT_SIZE);
    dest[YAXIS_TEXT_SIZE - 1] = 0;
}

void YAxis_ResetLocale() { separators.read = false; }

void YAxis_SetPlainPointFromRuntime() {
    if (separators.plain_point_set)
        return;
    const lconv *lc = std::localeconv();
    if (lc != nullptr && lc->decimal_point != nullptr && lc->decimal_point[0] != 0)
        separators.plain_point = lc->decimal_point[0];
    separators.plain_point_set = true;
}

char YAxis_PlainPoint() { return separators.plain_point; }

void YAxis_DataRangeText(YAxis *axis, char **minText, char **maxText, uint16_t valueType, bool align) {
    int32_t mode = YAxis_GetMode(axis);
    *minText = YAxis_ValueToString(valueType, YAxisNum_ToSample(&axis->params.DataMin, valueType), mode);
    *maxText = YAxis_ValueToString(valueType, YAxisNum_ToSample(&axis->params.DataMax, valueType), mode);
    if (align && *minText != nullptr && *maxText != nullptr)
        YAxis_AlignNumberTexts(minText, maxText);
}
