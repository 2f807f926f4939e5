// The library's own printf engine and its front ends.
//
// gen_format emits character by character through a caller's function (none:
// count only). Every formatted text of the program goes through it so that its
// conversions, NULL handling and float digits are the same everywhere.
// Length modifiers take their LP64 meanings: l long, ll/L/j/I64 64-bit, z size_t,
// t ptrdiff_t, a lone I is ignored; %p takes a pointer, %n a pointer of the
// length's type. Floats always take a double.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <cstdio>

typedef void (*gen_emit_fn)(char c, void *context);

int gen_format(void *context, gen_emit_fn emit, const char *format, va_list args);

int gen_vfprintf(FILE *stream, const char *format, va_list args);
int gen_fprintf(FILE *stream, const char *format, ...) __attribute__((format(printf, 2, 3)));
int gen_vsnprintf(char *buf, int size, const char *format, va_list args);
int gen_snprintf(char *buf, int size, const char *format, ...) __attribute__((format(printf, 3, 4)));
int gen_vsprintf(char *buf, const char *format, va_list args);
int gen_sprintf(char *buf, const char *format, ...) __attribute__((format(printf, 2, 3)));
// New strings through the allocation hooks; the caller frees them through gen_free_hook.
char *gen_vstrdupf(const char *format, va_list args);
char *gen_strdupf(const char *format, ...) __attribute__((format(printf, 1, 2)));
char *gen_vasprintf(const char *format, va_list args);
char *gen_asprintf(const char *format, ...) __attribute__((format(printf, 1, 2)));
char *gen_str64(char *buf, uint32_t low, uint32_t high, char conversion);
// Writes v in decimal at out (at most 20 characters, no NUL), as "%llu" does,
// and returns the position after it.
char *gen_put_decimal(char *out, unsigned long long v);
// The same for a signed value, as "%lld" ("-" and at most 19 digits).
char *gen_put_signed_decimal(char *out, long long v);

// The decimal point that the floating-point conversions write: the current
// locale's, or "." when it has none. Valid until the locale changes.
const char *gen_format_decimal_point();

// Decimal digits of |value| into buffer (at least 57 bytes, NUL-terminated):
// `digits` significant digits, or with `fixed` that many after the point, at
// most 56, rounded half up; *count gets the number stored (positions past it,
// and every position of zero, are zeros). Returns the decimal exponent of the
// first digit.
int gen_format_float(char *buffer, double value, int digits, bool fixed, int *count);
