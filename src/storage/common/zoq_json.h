// JSON-compatible value text: the one text form of a double used across the
// program, string quoting, and the matching parse.
#pragma once

#include <cstdint>

// Writes the value's text into buffer (nothing for a NULL buffer), cut to fit
// size bytes with the NUL: "inf", "-inf", "nan", "-nan" (by the sign bit), or
// "%.9G" through the library's formatter: nine significant digits, an
// upper-case E with at least two exponent digits, no trailing zeros.
void json_format_double(char *buffer, int32_t size, double value);
// The text in double quotes with JSON escapes; bytes below 32 without a
// two-character escape and bytes above 127 become \u00XX, so bytes are never
// decoded as UTF-8. NULL gives "null" (unquoted). A new string, exactly sized,
// that the caller frees through gen_free_hook.
char *json_quote_string(const char *text);
// Reads a double: leading white space, an optional minus, then "inf" or
// "infinity" or "nan" in any case, or whatever strtod reads from the start of
// the number. *end (when given) points after what was read; strtod leaves it
// after the white space when it reads nothing. NULL gives NaN and *end NULL.
double json_parse_double(const char *text, const char **end);
