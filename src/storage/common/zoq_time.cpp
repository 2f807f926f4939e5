#include "storage/common/zoq_time.h"

#include "foundation/genout.h"

namespace {

using u128 = unsigned __int128;
using i128 = __int128;

// One year in seconds: the span over which the tick scale may not overshoot.
constexpr uint64_t kYearSeconds = 31536000;
// floor(2^64 / 10^12): one picosecond in units of 2^-64 s.
constexpr uint64_t kPicosecondUnits = 18446744;

u128 bits_of(Time t) { return (static_cast<u128>(static_cast<uint64_t>(t.seconds)) << 64) | t.fraction; }

Time time_of(u128 v) {
    return Time{static_cast<int64_t>(static_cast<uint64_t>(v >> 64)), static_cast<uint64_t>(v)};
}

// Bits 64 to 191 of the 256-bit product of two 128-bit magnitudes: the exact
// product truncated to whole 2^-64 units, modulo 2^128.
u128 mul_units(u128 a, u128 b) {
    uint64_t a0 = static_cast<uint64_t>(a), a1 = static_cast<uint64_t>(a >> 64);
    uint64_t b0 = static_cast<uint64_t>(b), b1 = static_cast<uint64_t>(b >> 64);
    u128 r = (static_cast<u128>(a0) * b0) >> 64;
    r += static_cast<u128>(a0) * b1;
    r += static_cast<u128>(a1) * b0;
    r += static_cast<u128>(a1 * b1) << 64;
    return r;
}

// The full 256-bit product of two 128-bit numbers as {high, low}.
void mul_full(u128 a, u128 b, u128 *high, u128 *low) {
    uint64_t a0 = static_cast<uint64_t>(a), a1 = static_cast<uint64_t>(a >> 64);
    uint64_t b0 = static_cast<uint64_t>(b), b1 = static_cast<uint64_t>(b >> 64);
    u128 p00 = static_cast<u128>(a0) * b0;
    u128 p01 = static_cast<u128>(a0) * b1;
    u128 p10 = static_cast<u128>(a1) * b0;
    u128 p11 = static_cast<u128>(a1) * b1;
    u128 mid = (p00 >> 64) + static_cast<uint64_t>(p01) + static_cast<uint64_t>(p10);
    *low = (mid << 64) | static_cast<uint64_t>(p00);
    *high = p11 + (p01 >> 64) + (p10 >> 64) + (mid >> 64);
}

// Largest scale s (at most 2^128 - 1) for which floor(f * year * s / 2^64)
// does not exceed one year in 2^-64 units, found bit by bit from the top.
// The product is formed exactly, so the search holds for every frequency.
u128 tick_scale(uint64_t frequency, uint32_t frequency_log2) {
    u128 ticks_per_year = static_cast<u128>(frequency) * kYearSeconds;
    u128 scale = 0;
    for (int bit = 127 - static_cast<int>(frequency_log2); bit >= 0; --bit) {
        u128 candidate = scale | (static_cast<u128>(1) << bit);
        u128 high, low;
        mul_full(ticks_per_year, candidate, &high, &low);
        // floor(P / 2^64) <= year * 2^64  <=>  P < year * 2^128 + 2^64.
        if (high < kYearSeconds || (high == kYearSeconds && (low >> 64) == 0)) scale = candidate;
    }
    return scale;
}

// Truncation of an in-range double; the callers keep the value within range.
int64_t trunc_i64(double x) { return static_cast<int64_t>(x); }

} // namespace

int32_t Time_Compare(Time a, Time b) {
    if (a.seconds != b.seconds) return a.seconds > b.seconds ? 1 : -1;
    if (a.fraction != b.fraction) return a.fraction > b.fraction ? 1 : -1;
    return 0;
}

void Time_Add(Time *out, Time a, Time b) { *out = time_of(bits_of(a) + bits_of(b)); }

void Time_Sub(Time *out, Time a, Time b) { *out = time_of(bits_of(a) - bits_of(b)); }

void Time_Mul(Time *out, Time a, Time b) {
    bool neg_a = a.seconds < 0, neg_b = b.seconds < 0;
    u128 ma = neg_a ? -bits_of(a) : bits_of(a);
    u128 mb = neg_b ? -bits_of(b) : bits_of(b);
    u128 product = mul_units(ma, mb);
    *out = time_of(neg_a != neg_b ? -product : product);
}

void Time_MulU64(Time *out, Time a, uint64_t n) { Time_Mul(out, a, Time{static_cast<int64_t>(n), 0}); }

void Time_MulDouble(Time *out, Time a, double d) {
    Time factor;
    Time_FromDouble(&factor, d);
    Time_Mul(out, a, factor);
}

void Time_DivInt(Time *out, Time a, int64_t n) { Time_MulDouble(out, a, 1.0 / static_cast<double>(n)); }

double Time_Ratio(Time a, Time b) { return Time_ToDouble(a) / Time_ToDouble(b); }

double Time_ToDouble(Time a) { return static_cast<double>(a.fraction) * 0x1p-64 + static_cast<double>(a.seconds); }

void Time_FromDouble(Time *out, double x) {
    if (x != x) {
        *out = Time{0, 0};
        return;
    }
    if (x >= 0x1p63) {
        *out = Time{INT64_MAX, UINT64_MAX};
        return;
    }
    if (x < -0x1p63) {
        *out = Time{INT64_MIN, 0};
        return;
    }
    int64_t whole = x >= 0.0 ? trunc_i64(x) : trunc_i64(x - 1.0);
    double r = x - static_cast<double>(whole);
    if (r == 1.0) {
        // x lies within rounding of the next integer up.
        whole += 1;
        r = x - static_cast<double>(whole);
        if (r < 0.0) {
            // |r| is below 2^-52 here, so the count is small.
            uint64_t n = static_cast<uint64_t>(trunc_i64(r * 0x1p64 + 0.5));
            *out = n == 0 ? Time{whole, 0} : Time{whole - 1, n};
            return;
        }
    }
    // 0 <= r < 1, so r * 2^64 + 0.5 stays below 2^64.
    *out = Time{whole, static_cast<uint64_t>(r * 0x1p64 + 0.5)};
}

int32_t Time_Min(Time *out, Time a, Time b) {
    int32_t c = Time_Compare(a, b);
    *out = c < 0 ? a : b;
    return c;
}

int32_t Time_Max(Time *out, Time a, Time b) {
    int32_t c = Time_Compare(a, b);
    *out = c <= 0 ? b : a;
    return c;
}

void Time_ShiftRight(Time *out, Time a, int32_t n) {
    int64_t count = n;
    if (count < 0) {
        u128 v = bits_of(a);
        *out = time_of(-count >= 128 ? 0 : v << -count);
        return;
    }
    i128 v = static_cast<i128>(bits_of(a));
    *out = time_of(static_cast<u128>(v >> (count >= 128 ? 127 : count)));
}

void Time_ShiftLeft(Time *out, Time a, int32_t n) {
    // A left shift by n is a right shift by -n; the widening keeps -INT32_MIN exact.
    int64_t count = n;
    if (count <= 0) {
        i128 v = static_cast<i128>(bits_of(a));
        *out = time_of(static_cast<u128>(v >> (-count >= 128 ? 127 : -count)));
        return;
    }
    *out = time_of(count >= 128 ? 0 : bits_of(a) << count);
}

void ZOQ_TimeConvInit(ZOQ_TimeConv *conv, uint64_t frequency, uint64_t tscOrigin) {
    GEN_ASSERT(frequency != 0);
    conv->frequency = frequency;
    conv->tscOrigin = tscOrigin;
    conv->frequencyLog2 = static_cast<uint32_t>(63 - __builtin_clzll(frequency));
    conv->tickScale = tick_scale(frequency, conv->frequencyLog2);
    conv->tscTolerance = frequency * kPicosecondUnits;
}

void ZOQ_TicksToTime(Time *out, const ZOQ_TimeConv *conv, uint64_t ticks) {
    // Both factors are non-negative, so the product is taken on magnitudes
    // without the sign handling of Time_Mul (the scale may exceed 2^127).
    *out = time_of(mul_units(ticks, conv->tickScale));
}

void ZOQ_TscToTime(Time *out, const ZOQ_TimeConv *conv, uint64_t tsc) {
    ZOQ_TicksToTime(out, conv, tsc - conv->tscOrigin);
}

int64_t ZOQ_TimeToTscEx(const ZOQ_TimeConv *conv, Time t, uint8_t addOrigin, uint8_t roundUp) {
    uint64_t mask = conv->frequencyLog2 == 0 ? 0 : ~static_cast<uint64_t>(0) << (64 - conv->frequencyLog2);
    uint64_t whole = static_cast<uint64_t>(t.seconds);
    if (t.seconds > 0 && (whole & mask) != 0) return INT64_MAX;
    if (t.seconds <= 0 && ((0 - whole) & mask) != 0) return static_cast<int64_t>(0x8000000000000001ULL);
    Time p;
    Time_MulU64(&p, t, conv->frequency);
    uint64_t ticks = static_cast<uint64_t>(p.seconds);
    if (roundUp) {
        if (p.fraction > conv->tscTolerance) ticks += 1;
    } else {
        if (UINT64_MAX - p.fraction < conv->tscTolerance) ticks += 1;
    }
    if (addOrigin) ticks += conv->tscOrigin;
    return static_cast<int64_t>(ticks);
}

int64_t ZOQ_TimeToTsc(const ZOQ_TimeConv *conv, Time t) { return ZOQ_TimeToTscEx(conv, t, 1, 0); }

int64_t ZOQ_TimeToTscUp(const ZOQ_TimeConv *conv, Time t) { return ZOQ_TimeToTscEx(conv, t, 1, 1); }

int64_t ZOQ_DurationToTicks(const ZOQ_TimeConv *conv, Time t) { return ZOQ_TimeToTscEx(conv, t, 0, 1); }
