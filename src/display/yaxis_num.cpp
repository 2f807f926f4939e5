/*
 * Does the value axis's arithmetic on 80-bit numbers that also carry an origin, which selects
 * integer or double printing, and a padding in pixels. The FromDouble, FromInt64 and FromUInt64
 * constructors set all three parts, while plain arithmetic replaces the value alone, so a result
 * variable needs its origin and padding beforehand. Exponents and magnitudes are found from
 * logarithms on a decimal, hexadecimal or byte ladder. Formatting and parsing take separate paths
 * for whole numbers, so that 64-bit integers do not lose digits by passing through a double.
 */
#include "display/yaxis_num.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "display/yaxis_value.h"
#include "foundation/genformat.h"
#include "runloop/daemon_output.h"

namespace {

constexpr double kTwo64 = 18446744073709551616.0;
constexpr double kTwo63 = 9223372036854775808.0;
// log10(2) as the nearest double.
constexpr double kLog10Of2 = 0.30102999566398119521;

long double value_of(const YAxisNum *a) { return ext80_get(&a->value); }

// Replaces the value alone; origin and padding of out stay as they were. Callers here also pass
// the same number as out and operand.
void binop(YAxisNum *out, ext80_operation op, uint16_t selector, const YAxisNum *a, const YAxisNum *b) {
    ext80_binop(&out->value, op, selector, &a->value, &b->value);
}

YAxisNum from_double(double d) {
    YAxisNum n;
    YAxisNum_FromDouble(&n, d);
    return n;
}

// floor or ceil of an 80-bit logarithm, taken on its double: at exact powers
// the 80-bit product lies a hair beside the whole number, and the double
// rounds it back onto it. Infinite and NaN logarithms are clamped.
int32_t whole_of(long double x, bool up) {
    ext80 e;
    ext80_set(&e, x);
    double d = ext80_to_double(&e, EXT80_NEAREST);
    if (std::isnan(d))
        return 0;
    d = up ? std::ceil(d) : std::floor(d);
    // Clamped before the cast, because converting a double outside the int32 range is undefined.
    if (d > 100000.0)
        return 100000;
    if (d < -100000.0)
        return -100000;
    return static_cast<int32_t>(d);
}

long double log2_of(long double v) {
    ext80 a, one, r;
    ext80_set(&a, v);
    ext80_set(&one, 1.0L);
    ext80_binop(&r, ext80_yl2x, EXT80_NEAREST, &a, &one);
    return ext80_get(&r);
}

// The operation yields b * log2(a), so a factor of log10(2) turns it into the decimal logarithm.
long double log10_of(long double v) {
    ext80 a, b, r;
    ext80_set(&a, v);
    ext80_from_double(&b, kLog10Of2);
    ext80_binop(&r, ext80_yl2x, EXT80_NEAREST, &a, &b);
    return ext80_get(&r);
}

// The number of whole powers of 1024 in v, and v divided by them. Below 1
// none is split off: the byte ladder starts at 1.
int32_t split_1024(long double *v) {
    // For 3 * 1024^2 the logarithm is about 21.6, so k is 2 and v becomes 3. Zero and infinity
    // have no finite logarithm and give 0.
    double l = static_cast<double>(log2_of(*v)) / 10.0;
    int32_t k = std::isfinite(l) && l > 0.0 ? static_cast<int32_t>(std::floor(l)) : 0;
    for (int32_t i = 0; i < k; i++)
        *v /= 1024.0L;
    return k;
}

double power_of(double base, int32_t e) { return std::pow(base, static_cast<double>(e)); }

// The step of an exponent on the byte ladder: 10^(e mod 3) * 1024^(e div 3),
// quotient and remainder truncated toward zero.
double byte_step(int32_t e) { return power_of(10.0, e % 3) * power_of(1024.0, e / 3); }

bool equals_exactly(const YAxisNum *a, long double v) { return value_of(a) == v; }

// Adds one without a carry, which suffices for the two callers, whose texts end in 5 and 8.
void bump_last_digit(char *out, int32_t n) {
    if (n > 0)
        out[n - 1]++;
}

} // namespace

void YAxisNum_FromDouble(YAxisNum *out, double d) {
    ext80_from_double(&out->value, d);
    out->origin = YAXISNUM_DOUBLE;
    out->padPixels = 0;
}

void YAxisNum_FromInt64(YAxisNum *out, int64_t i) {
    ext80_from_int64(&out->value, i);
    out->origin = YAXISNUM_INT64;
    out->padPixels = 0;
}

void YAxisNum_FromUInt64(YAxisNum *out, uint64_t u) {
    // The 64-bit significand holds every u64 exactly.
    ext80_set(&out->value, static_cast<long double>(u));
    out->origin = YAXISNUM_UINT64;
    out->padPixels = 0;
}

double YAxisNum_ToDouble(const YAxisNum *a) { return ext80_to_double(&a->value, EXT80_NEAREST); }

// Works in place, and by going through YAxisNum_FromDouble it also resets the origin to double and
// the padding to 0.
void YAxisNum_RoundToDouble(YAxisNum *out, uint16_t selector) {
    YAxisNum_FromDouble(out, ext80_to_double(&out->value, selector));
}

// The conversion at hand is signed, so larger values are taken in two parts: 2^63 leaves a rest of
// 1, and 2^63 - 1 is added back.
uint64_t YAxisNum_ToUInt64(const YAxisNum *a) {
    constexpr uint64_t kMax63 = 0x7fffffffffffffffULL;
    YAxisNum max63;
    YAxisNum_FromInt64(&max63, INT64_MAX);
    if (ext80_compare(&a->value, &max63.value) <= 0)
        return static_cast<uint64_t>(ext80_to_int64(&a->value));
    ext80 rest;
    ext80_binop(&rest, ext80_sub, EXT80_NEAREST, &a->value, &max63.value);
    // Unsigned, so that 2^64 - 1 and 2^64 (out of range: INT64_MIN) both
    // come out as all ones.
    return static_cast<uint64_t>(ext80_to_int64(&rest)) + kMax63;
}

// Returns the 64-bit pattern for a sample type: an unsigned integer, a signed one, or the raw bits
// of a double. Other types give 0.
uint64_t YAxisNum_ToSample(const YAxisNum *a, uint16_t valueType) {
    switch (valueType) {
    case 1:
    case 2:
    case 7:
        return YAxisNum_ToUInt64(a);
    case 3:
    case 4:
        return static_cast<uint64_t>(ext80_to_int64(&a->value));
    case 5: {
        double d = YAxisNum_ToDouble(a);
        uint64_t bits;
        std::memcpy(&bits, &d, sizeof bits);
        return bits;
    }
    default:
        return 0;
    }
}

void YAxisNum_Add(YAxisNum *out, const YAxisNum *a, const YAxisNum *b) { binop(out, ext80_add, EXT80_NEAREST, a, b); }
void YAxisNum_Sub(YAxisNum *out, const YAxisNum *a, const YAxisNum *b) { binop(out, ext80_sub, EXT80_NEAREST, a, b); }
void YAxisNum_Mul(YAxisNum *out, const YAxisNum *a, const YAxisNum *b) { binop(out, ext80_mul, EXT80_NEAREST, a, b); }
void YAxisNum_Div(YAxisNum *out, const YAxisNum *a, const YAxisNum *b) { binop(out, ext80_div, EXT80_NEAREST, a, b); }

void YAxisNum_AddRounded(YAxisNum *out, const YAxisNum *a, const YAxisNum *b, uint16_t selector) {
    binop(out, ext80_add, selector, a, b);
}

void YAxisNum_MulDouble(YAxisNum *out, const YAxisNum *a, double d) {
    ext80 b;
    ext80_from_double(&b, d);
    ext80_binop(&out->value, ext80_mul, EXT80_NEAREST, &a->value, &b);
}

void YAxisNum_RoundInt(YAxisNum *out, const YAxisNum *a, uint16_t selector) {
    binop(out, ext80_round, selector, a, a);
}

void YAxisNum_Log2(YAxisNum *out, const YAxisNum *a) { ext80_set(&out->value, log2_of(value_of(a))); }

void YAxisNum_Log10(YAxisNum *out, const YAxisNum *a) { ext80_set(&out->value, log10_of(value_of(a))); }

// The padding is summed before the addition, so out may be one of the operands.
void YAxisNum_AddPadded(YAxisNum *out, const YAxisNum *a, const YAxisNum *b) {
    int32_t pad = a->padPixels + b->padPixels;
    YAxisNum_Add(out, a, b);
    out->padPixels = pad;
}

// Padding and order are taken first because out may be an operand. An unsigned result with a below
// b turns signed, or YAxisNum_ToText would print the negative value as unsigned.
void YAxisNum_SubPadded(YAxisNum *out, const YAxisNum *a, const YAxisNum *b) {
    int32_t pad = a->padPixels - b->padPixels;
    bool below = YAxisNum_Compare(a, b) < 0;
    YAxisNum_Sub(out, a, b);
    out->padPixels = pad;
    if (out->origin == YAXISNUM_UINT64 && below)
        out->origin = YAXISNUM_INT64;
}

// Padding decides between equal values, and more padding counts as lower: 100 with padding 5 comes
// before 100 with padding 2.
int32_t YAxisNum_Compare(const YAxisNum *a, const YAxisNum *b) {
    int32_t c = ext80_compare(&a->value, &b->value);
    if (c != 0 || ext80_compare(&b->value, &a->value) != 0)
        return c;
    if (a->padPixels == b->padPixels)
        return 0;
    return a->padPixels > b->padPixels ? -1 : 1;
}

int32_t YAxisNum_CompareInt(const YAxisNum *a, int32_t i) { return YAxisNum_CompareInt64(a, i); }

int32_t YAxisNum_CompareInt64(const YAxisNum *a, int64_t i) {
    ext80 b;
    ext80_from_int64(&b, i);
    return ext80_compare(&a->value, &b);
}

int32_t YAxisNum_CompareUInt64(const YAxisNum *a, uint64_t u) {
    YAxisNum b;
    YAxisNum_FromUInt64(&b, u);
    return ext80_compare(&a->value, &b.value);
}

bool YAxisNum_IsFinite(const YAxisNum *a) { return std::isfinite(YAxisNum_ToDouble(a)); }

// Rounds the quotient a / b to a whole number, then multiplies back: 730 up to a step of 1000
// gives 1000. The step is copied so that out may be b; b must not be 0.
void YAxisNum_RoundToStep(YAxisNum *out, const YAxisNum *a, const YAxisNum *b, uint16_t selector) {
    YAxisNum step = *b;
    ext80 q;
    ext80_binop(&q, ext80_div, EXT80_NEAREST, &a->value, &step.value);
    ext80_binop(&q, ext80_round, selector, &q, &q);
    ext80_binop(&out->value, ext80_mul, EXT80_NEAREST, &q, &step.value);
}

// The power at or below the magnitude of a, with 0 for zero. On the byte ladder a power of 1024
// counts three: 51200 is 50 * 1024, so k = 1 and the exponent is 3 + 1 = 4.
int32_t YAxisNum_Exponent(const YAxisNum *a, bool byteMode, bool hexMode) {
    long double v = std::fabs(value_of(a));
    if (v == 0.0L)
        return 0;
    int32_t e;
    if (hexMode) {
        e = whole_of(log2_of(v) * 0.25L, false);
    } else if (byteMode) {
        int32_t k = split_1024(&v);
        e = 3 * k + whole_of(log10_of(v), false);
    } else {
        e = whole_of(log10_of(v), false);
    }
    return e < -308 ? -308 : e;
}

// The power at or above the magnitude of a, with its sign: 730 gives 1000 and -730 gives -1000. In
// byte mode 51200 is 50 * 1024, and 50 rounds up to 100, giving 102400.
void YAxisNum_Magnitude(YAxisNum *out, const YAxisNum *a, bool byteMode, bool hexMode) {
    long double x = value_of(a);
    double sign = x < 0.0L ? -1.0 : 1.0;
    long double v = std::fabs(x);
    double p;
    if (v == 0.0L) {
        p = 1e-308; // no power lies below 0: the smallest the exponent knows
    } else if (hexMode) {
        p = power_of(16.0, whole_of(log2_of(v) * 0.25L, true));
    } else if (byteMode) {
        int32_t k = split_1024(&v);
        p = byte_step(whole_of(log10_of(v), true) + 3 * k);
    } else {
        p = power_of(10.0, whole_of(log10_of(v), true));
    }
    if (std::isinf(p))
        p = 1e308;
    YAxisNum_FromDouble(out, p * sign);
}

// Rounds to a multiple of the power below, not to the power above as YAxisNum_Magnitude does: 730
// gives 800, not 1000.
void YAxisNum_RoundUpToMagnitude(YAxisNum *out, const YAxisNum *a, bool byteMode, bool hexMode) {
    int32_t e = YAxisNum_Exponent(a, byteMode, hexMode);
    double step = byteMode ? byte_step(e) : hexMode ? power_of(16.0, e) : power_of(10.0, e);
    YAxisNum s = from_double(step);
    YAxisNum_RoundToStep(out, a, &s, EXT80_UP);
}

// The spacing of doubles at x, 2^(floor(log2 |x|) - 52): for 1000 the floor is 9, giving 2^-43.
double YAxis_Ulp(double x) {
    if (x == 0.0)
        return 0.0;
    return std::pow(2.0, std::floor(std::log(std::fabs(x)) / std::log(2.0)) - 52.0);
}

// Bytes 0 to 9 hold the value, 12 to 15 the origin and 16 to 19 the padding, low byte first. Bytes
// 10 and 11 stay 0, so they cannot differ between equal numbers.
void YAxisNum_ToImage(const YAxisNum *a, uint8_t image[20]) {
    std::memset(image, 0, 20);
    std::memcpy(image, a->value.bytes, 10);
    uint32_t words[2] = {static_cast<uint32_t>(a->origin), static_cast<uint32_t>(a->padPixels)};
    for (int w = 0; w < 2; w++)
        for (int i = 0; i < 4; i++)
            image[12 + 4 * w + i] = static_cast<uint8_t>(words[w] >> (8 * i));
}

void YAxisNum_FromImage(YAxisNum *out, const uint8_t image[20]) {
    std::memcpy(out->value.bytes, image, 10);
    uint32_t words[2] = {0, 0};
    for (int w = 0; w < 2; w++)
        for (int i = 0; i < 4; i++)
            words[w] |= static_cast<uint32_t>(image[12 + 4 * w + i]) << (8 * i);
    out->origin = static_cast<int32_t>(words[0]);
    out->padPixels = static_cast<int32_t>(words[1]);
}

void YAxisNum_ToHex(const YAxisNum *a, char out[41]) {
    static const char digits[] = "0123456789abcdef";
    uint8_t image[20];
    YAxisNum_ToImage(a, image);
    for (int i = 0; i < 20; i++) {
        out[2 * i] = digits[image[i] >> 4];
        out[2 * i + 1] = digits[image[i] & 15];
    }
    out[40] = 0;
}

void YAxisNum_ToText(const YAxisNum *a, char out[512]) {
    switch (a->origin) {
    case YAXISNUM_UINT64:
        gen_snprintf(out, 512, "%llu", static_cast<unsigned long long>(YAxisNum_ToUInt64(a)));
        break;
    case YAXISNUM_INT64:
        gen_snprintf(out, 512, "%lld", static_cast<long long>(ext80_to_int64(&a->value)));
        break;
    default:
        gen_snprintf(out, 512, "%.20G", YAxisNum_ToDouble(a));
        break;
    }
}

// Returns the text length. NaN and magnitudes from 1E50 up are refused with an empty text.
// Fractions print from the double; whole numbers take the integer paths below, which keep digits a
// double would lose.
int32_t YAxisNum_Format(char out[512], const YAxisNum *a, int32_t digits, bool integral, bool hex) {
    double d = YAxisNum_ToDouble(a);
    if (!(std::fabs(d) < 1E50)) {
        search_assert_fail(true, "fabs(testVal) < 1E50", __FILE__, __LINE__);
        out[0] = 0;
        return 0;
    }
    if (!integral && (digits != 0 || d >= kTwo64))
        return gen_snprintf(out, 512, "%.*f", digits, d);
    YAxisNum v = *a;
    // This path cuts the fraction off. The added tenth lifts a value just under a whole number
    // over it: 6.9999 becomes 7.0999 and prints 7, while 2.5 prints 2.
    if (!integral && d > 0.0) {
        if (YAxis_Ulp(d) < 1.0) {
            YAxisNum tenth = from_double(0.1);
            YAxisNum_Add(&v, &v, &tenth);
        }
        YAxisNum_RoundInt(&v, &v, EXT80_DOWN);
    }
    int32_t n;
    if (d >= 0.0) {
        // 2^64 does not fit the conversion, which gives all ones. The decimal text is mended in
        // its last digit; hexadecimal would need a carry, so its text is written out.
        bool two64 = d >= kTwo64 && equals_exactly(&v, 18446744073709551616.0L);
        if (hex && two64)
            return gen_snprintf(out, 512, "10000000000000000");
        n = gen_snprintf(out, 512, hex ? "%llx" : "%llu", static_cast<unsigned long long>(YAxisNum_ToUInt64(&v)));
        if (two64)
            bump_last_digit(out, n); // ...615 becomes ...616
        return n;
    }
    if (d >= -kTwo63) {
        int64_t i = ext80_to_int64(&v.value);
        if (hex) {
            // Negating as unsigned avoids the overflow that -INT64_MIN would cause.
            uint64_t magnitude = i < 0 ? 0 - static_cast<uint64_t>(i) : static_cast<uint64_t>(i);
            n = gen_snprintf(out, 512, "-%llx", static_cast<unsigned long long>(magnitude));
        } else {
            n = gen_snprintf(out, 512, "%lld", static_cast<long long>(i));
        }
        // -2^63 - 1 passes the range test because its double is -2^63, but it converts to
        // INT64_MIN.
        if (equals_exactly(&v, -9223372036854775809.0L))
            bump_last_digit(out, n); // ...808 becomes ...809
        return n;
    }
    return gen_snprintf(out, 512, "%.*f", digits, d);
}

// Returns 1 when a number was read and 0 for null, no digits or a hexadecimal overflow, leaving
// out unchanged. Whole decimal numbers in 64-bit range are read again as integers; others become
// doubles.
int32_t YAxis_ParseValue(YAxisNum *out, const char *text, char decimalPoint, bool hex) {
    if (text == nullptr)
        return 0;
    if (hex) {
        const char *p = text;
        bool negative = *p == '-';
        if (negative)
            p++;
        char *end = nullptr;
        errno = 0;
        unsigned long long u = std::strtoull(p, &end, 16);
        if (end == p || errno == ERANGE)
            return 0;
        YAxisNum_FromUInt64(out, u);
        if (negative) {
            out->origin = YAXISNUM_INT64;
            YAxisNum_MulDouble(out, out, -1.0);
        }
        return 1;
    }

    char buf[YAXIS_TEXT_SIZE];
    YAxis_CopyText(buf, text);
    YAxis_LocalizeNumber(buf, false);
    // The cut marker of a shortened label counts as a zero, so "_234" reads as 234.
    if (buf[0] == '_')
        buf[0] = '0';
    size_t length = std::strlen(buf);
    size_t intEnd = 0;
    while (intEnd < length && buf[intEnd] != decimalPoint && buf[intEnd] != 'E' && buf[intEnd] != 'e')
        intEnd++;
    size_t expAt = intEnd;
    while (expAt < length && buf[expAt] != 'E' && buf[expAt] != 'e')
        expAt++;
    bool fractional = false;
    for (size_t i = intEnd; i < expAt; i++)
        if (buf[i] != '0' && buf[i] != decimalPoint)
            fractional = true;
    if (expAt < length) {
        const char *e = buf + expAt + 1;
        if (*e == '+')
            e++;
        char *end = nullptr;
        errno = 0;
        long exponent = std::strtol(e, &end, 10);
        if (end != e && errno == 0) {
            // The fraction digits between the point and the exponent.
            size_t fraction = expAt > intEnd && buf[intEnd] == decimalPoint ? expAt - intEnd - 1 : 0;
            if (exponent < 0) {
                // The point is moved by hand so that the integer parser can read the text:
                // "1.50E3" has two fraction digits, takes one more zero and becomes "1500".
                fractional = true;
            } else if (exponent < 20 && static_cast<size_t>(exponent) >= fraction) {
                char moved[YAXIS_TEXT_SIZE] = {};
                size_t n = 0;
                for (size_t i = 0; i < intEnd; i++)
                    moved[n++] = buf[i];
                for (size_t i = 0; i < fraction; i++)
                    moved[n++] = buf[intEnd + 1 + i];
                for (long i = static_cast<long>(fraction); i < exponent; i++)
                    moved[n++] = '0';
                std::memcpy(buf, moved, sizeof buf);
                fractional = false;
            }
        }
    }
    char *end = nullptr;
    double d = std::strtod(buf, &end);
    if (end == buf)
        return 0;
    // The double just selects the path. The bound includes 2^64 because the largest unsigned
    // integer, 2^64 - 1, rounds to it.
    if (!fractional && d >= 0.0 && d <= kTwo64) {
        errno = 0;
        unsigned long long u = std::strtoull(buf, &end, 10);
        if (end == buf)
            return 0;
        if (errno == ERANGE) {
            // 2^64 and the few texts above it that round to it as doubles:
            // the 64-bit significand holds them.
            ext80_set(&out->value, std::strtold(buf, nullptr));
            out->origin = YAXISNUM_UINT64;
            out->padPixels = 0;
        } else {
            YAxisNum_FromUInt64(out, u);
        }
        return 1;
    }
    if (!fractional && d >= -kTwo63 && d <= kTwo63) {
        errno = 0;
        long long i = std::strtoll(buf, &end, 10);
        if (end == buf)
            return 0;
        if (errno == ERANGE) {
            ext80_set(&out->value, std::strtold(buf, nullptr)); // -2^63 - 1 and its like
            out->origin = YAXISNUM_INT64;
            out->padPixels = 0;
        } else {
            YAxisNum_FromInt64(out, i);
        }
        return 1;
    }
    YAxisNum_FromDouble(out, d);
    return 1;
}

// Changes the padding alone, negated unless keepSign is set, so "5" then stores -5. Empty text
// succeeds and changes nothing; text without a number fails. Fractions are cut, NaN becomes 0, and
// the limits are applied before the cast.
bool YAxisNum_ParsePadding(YAxisNum *out, const char *text, bool keepSign) {
    if (text == nullptr || text[0] == 0)
        return true;
    char *end = nullptr;
    double d = std::strtod(text, &end);
    if (end == text)
        return false;
    if (!keepSign)
        d = -d;
    d = std::trunc(d);
    if (std::isnan(d))
        d = 0.0;
    if (d > 2147483647.0)
        d = 2147483647.0;
    if (d < -2147483648.0)
        d = -2147483648.0;
    out->padPixels = static_cast<int32_t>(d);
    return true;
}
