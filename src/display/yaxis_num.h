// The value axis's number type: 80-bit extended-precision values (a 64-bit
// significand) with an explicit rounding direction per operation, and the
// YAxisNum record that holds every 64-bit signed or unsigned sample exactly
// and every double, with a count of whole pixels carried beside the value.
//
// An ext80 is the 10 value bytes of the hardware's extended type,
// little-endian; a YAxisNum is therefore 20 bytes (10 value bytes, two zero
// bytes, origin, padPixels), the image YAxisNum_ToHex prints. Arithmetic
// writes only the value of its result record: origin and padPixels keep what
// they held unless an operation says otherwise. out may be a or b.
#pragma once

#include <cstdint>

// Rounding selectors: the precision and rounding fields of the x87 control
// word. Each applies for one operation only; the caller's environment is
// restored afterwards.
constexpr uint16_t EXT80_NEAREST = 0x300;
constexpr uint16_t EXT80_DOWN = 0x700;
constexpr uint16_t EXT80_UP = 0xB00;
constexpr uint16_t EXT80_TOWARD_ZERO = 0xF00;

struct ext80 {
    uint8_t bytes[10];
};
static_assert(sizeof(ext80) == 10);

enum ext80_operation : int32_t {
    ext80_add = 0,
    ext80_sub = 1,
    ext80_mul = 2,
    ext80_div = 3,
    ext80_yl2x = 4,  // b * log2(a)
    ext80_round = 5, // b rounded to a whole number; a is not used
};

double ext80_to_double(const ext80 *v, uint16_t selector);
void ext80_from_double(ext80 *out, double d);
// To nearest, ties to even; any value outside the range (a NaN included)
// gives INT64_MIN.
int64_t ext80_to_int64(const ext80 *v);
void ext80_from_int64(ext80 *out, int64_t i);
void ext80_binop(ext80 *out, ext80_operation op, uint16_t selector, const ext80 *a, const ext80 *b);
// -1 when a < b or either is a NaN, 1 when a > b, 0 when equal.
int32_t ext80_compare(const ext80 *a, const ext80 *b);
// The exact value as the compiler's extended type, and back.
long double ext80_get(const ext80 *v);
void ext80_set(ext80 *out, long double value);

// origin: what the value was made from and how it prints.
constexpr int32_t YAXISNUM_DOUBLE = 0;
constexpr int32_t YAXISNUM_UINT64 = 1;
constexpr int32_t YAXISNUM_INT64 = 2;

struct YAxisNum {
    ext80 value;
    int32_t origin;
    int32_t padPixels; // whole pixels added to the value's pixel position
};
static_assert(sizeof(YAxisNum) == 20);

void YAxisNum_FromDouble(YAxisNum *out, double d);
void YAxisNum_FromInt64(YAxisNum *out, int64_t i);
void YAxisNum_FromUInt64(YAxisNum *out, uint64_t u);
double YAxisNum_ToDouble(const YAxisNum *a);
void YAxisNum_RoundToDouble(YAxisNum *out, uint16_t selector);
// Values above 2^63 - 1 convert through an offset; 2^64 and beyond come out
// as all ones, negative values as their two's complement.
uint64_t YAxisNum_ToUInt64(const YAxisNum *a);
// The 64-bit sample of a value type (1, 2, 7 unsigned; 3, 4 signed; 5 the
// bits of the double; any other 0).
uint64_t YAxisNum_ToSample(const YAxisNum *a, uint16_t valueType);

void YAxisNum_Add(YAxisNum *out, const YAxisNum *a, const YAxisNum *b);
void YAxisNum_Sub(YAxisNum *out, const YAxisNum *a, const YAxisNum *b);
void YAxisNum_Mul(YAxisNum *out, const YAxisNum *a, const YAxisNum *b);
void YAxisNum_Div(YAxisNum *out, const YAxisNum *a, const YAxisNum *b);
void YAxisNum_AddRounded(YAxisNum *out, const YAxisNum *a, const YAxisNum *b, uint16_t selector);
void YAxisNum_MulDouble(YAxisNum *out, const YAxisNum *a, double d);
void YAxisNum_RoundInt(YAxisNum *out, const YAxisNum *a, uint16_t selector);
void YAxisNum_Log2(YAxisNum *out, const YAxisNum *a);
void YAxisNum_Log10(YAxisNum *out, const YAxisNum *a);
// The sums and differences of the values and of padPixels; a difference
// into an unsigned record that comes out negative makes it signed.
void YAxisNum_AddPadded(YAxisNum *out, const YAxisNum *a, const YAxisNum *b);
void YAxisNum_SubPadded(YAxisNum *out, const YAxisNum *a, const YAxisNum *b);
// The values; equal values order by padPixels, more carried pixels lower.
int32_t YAxisNum_Compare(const YAxisNum *a, const YAxisNum *b);
int32_t YAxisNum_CompareInt(const YAxisNum *a, int32_t i);
int32_t YAxisNum_CompareInt64(const YAxisNum *a, int64_t i);
int32_t YAxisNum_CompareUInt64(const YAxisNum *a, uint64_t u);
bool YAxisNum_IsFinite(const YAxisNum *a);
// round(a / b, selector) * b.
void YAxisNum_RoundToStep(YAxisNum *out, const YAxisNum *a, const YAxisNum *b, uint16_t selector);
// floor of log10 |a| (log16 in hex mode; decimal digits within each power
// of 1024 in byte mode); 0 for 0, never below -308.
int32_t YAxisNum_Exponent(const YAxisNum *a, bool byteMode, bool hexMode);
// The smallest power of the base (in byte mode of the ladder 1, 10, 100,
// 1024, 10240, ...) not below |a|, with a's sign.
void YAxisNum_Magnitude(YAxisNum *out, const YAxisNum *a, bool byteMode, bool hexMode);
// a rounded up to a whole number of steps of its exponent.
void YAxisNum_RoundUpToMagnitude(YAxisNum *out, const YAxisNum *a, bool byteMode, bool hexMode);
// 2^(floor(log2 |x|) - 52), 0 for 0.
double YAxis_Ulp(double x);
// The 20-byte image as 40 lower-case hexadecimal digits.
void YAxisNum_ToHex(const YAxisNum *a, char out[41]);
// The 20-byte image of a record, and the record from one.
void YAxisNum_ToImage(const YAxisNum *a, uint8_t image[20]);
void YAxisNum_FromImage(YAxisNum *out, const uint8_t image[20]);

// origin 1 "%llu", origin 2 "%lld", origin 0 "%.20G".
void YAxisNum_ToText(const YAxisNum *a, char out[512]);
// A label number: returns the length written.
int32_t YAxisNum_Format(char out[512], const YAxisNum *a, int32_t digits, bool integral, bool hex);
// Reads a number text: hexadecimal with an optional "-", otherwise a display
// or plain number, whole numbers within the 64-bit ranges as integers.
// Returns the number of values read (1 on success, 0 on failure).
int32_t YAxis_ParseValue(YAxisNum *out, const char *text, char decimalPoint, bool hex);
// A pixel count into out's padPixels ("" changes nothing and succeeds);
// negated unless keepSign. Returns whether a number was read.
bool YAxisNum_ParsePadding(YAxisNum *out, const char *text, bool keepSign);
