// Fixed-point time: a signed 64.64 number of seconds, its arithmetic, its
// conversions from and to doubles, and the conversions between target ticks
// (TSCs) and Time with a trace file's frequency.
//
// Every operation is a pure function on values; nothing allocates or fails.
// The only state is the per-file conversion constants (ZOQ_TimeConv), which
// the owner of a trace file computes once per frequency and origin.
#pragma once

#include <cstdint>

// seconds + fraction * 2^-64; the fraction is always the non-negative part, so
// -0.25 s is {-1, 3 * 2^62}. Laid out on disk as i64 then u64, little-endian.
struct Time {
    int64_t seconds;
    uint64_t fraction;
};
static_assert(sizeof(Time) == 16, "Time is 16 bytes in memory and on disk");

// 1 when a > b, -1 when a < b, 0 when equal: signed whole parts, then fractions.
int32_t Time_Compare(Time a, Time b);
void Time_Add(Time *out, Time a, Time b);
void Time_Sub(Time *out, Time a, Time b);
// The exact product truncated towards zero to a whole number of 2^-64 s,
// modulo 2^128 (no saturation).
void Time_Mul(Time *out, Time a, Time b);
// Time_Mul(a, {n, 0}): n lands in the signed whole part, so n >= 2^63 acts as
// a negative factor.
void Time_MulU64(Time *out, Time a, uint64_t n);
void Time_MulDouble(Time *out, Time a, double d);
void Time_DivInt(Time *out, Time a, int64_t n);
double Time_Ratio(Time a, Time b);
double Time_ToDouble(Time a);
// Rounds the fraction to the nearest 2^-64 s. A NaN gives {0, 0}; values
// outside the signed 64-bit range of seconds give the nearest end of it.
void Time_FromDouble(Time *out, double x);
// out = a when a < b, else b (so b on a tie); returns Time_Compare(a, b).
int32_t Time_Min(Time *out, Time a, Time b);
// out = b when a <= b, else a (so b on a tie); returns Time_Compare(a, b).
int32_t Time_Max(Time *out, Time a, Time b);
// Shifts of the 128-bit value; a negative n shifts the other way. Shifts by
// 128 or more leave only sign bits (right) or zero (left).
void Time_ShiftRight(Time *out, Time a, int32_t n);
void Time_ShiftLeft(Time *out, Time a, int32_t n);

// Conversion constants of one trace file, computed from its frequency f
// (ticks per second, never 0) and its TSC origin (the TSC of time zero).
struct ZOQ_TimeConv {
    uint64_t frequency;
    uint64_t tscOrigin;
    // floor(log2 f): 1 Hz gives 0, 3 Hz gives 1.
    uint32_t frequencyLog2;
    // The tick period times 2^64 in units of 2^-64 s, rounded down so that one
    // year of ticks never converts to more than one year. It is kept as an
    // unsigned 128-bit magnitude: at 1 Hz it is 2^64 s less 2^-64 s, which lies
    // beyond the signed range of a Time.
    unsigned __int128 tickScale;
    // One picosecond as a fraction of one tick in units of 2^-64 (f * 18446744,
    // modulo 2^64).
    uint64_t tscTolerance;
};

void ZOQ_TimeConvInit(ZOQ_TimeConv *conv, uint64_t frequency, uint64_t tscOrigin);

// Time of a TSC: ({0, tsc - origin} * tickScale), the difference modulo 2^64.
void ZOQ_TscToTime(Time *out, const ZOQ_TimeConv *conv, uint64_t tsc);
// Time of a tick count: {0, ticks} * tickScale.
void ZOQ_TicksToTime(Time *out, const ZOQ_TimeConv *conv, uint64_t ticks);
// Tick count (or TSC with addOrigin) of a time. Times whose whole part
// reaches into the top frequencyLog2 bits saturate to 0x7FFFFFFFFFFFFFFF or
// 0x8000000000000001. A remainder within a picosecond of a tick is ignored:
// roundUp rounds any larger remainder up, otherwise only a value within a
// picosecond below the next tick rounds up.
int64_t ZOQ_TimeToTscEx(const ZOQ_TimeConv *conv, Time t, uint8_t addOrigin, uint8_t roundUp);
int64_t ZOQ_TimeToTsc(const ZOQ_TimeConv *conv, Time t);
int64_t ZOQ_TimeToTscUp(const ZOQ_TimeConv *conv, Time t);
int64_t ZOQ_DurationToTicks(const ZOQ_TimeConv *conv, Time t);
