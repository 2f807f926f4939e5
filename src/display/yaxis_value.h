// The value text of one 64-bit sample and the number separators of the
// user's locale: the plain form of a number ("." and no grouping, as the
// runtime writes it) and its display form (the locale's decimal point,
// integer digits grouped by three with the thousands separator, fraction
// digits grouped with the 0xFF half-space byte). Consumers outside the
// display delete the 0xFF bytes before use (strutil_remove_char).
//
// The separators are read once per process (again after YAxis_ResetLocale)
// without changing the process's locale. Number texts live in 512-byte
// buffers (at most 511 characters). Main thread only.
#pragma once

#include <cstdint>

constexpr int32_t YAXIS_TEXT_SIZE = 512;
constexpr char YAXIS_HALF_SPACE = '\xFF';

// The display text of a sample of the given value type (1 UINT32, 2 UINT64,
// 3 INT32, 4 INT64, 5 DOUBLE bits, 7 BOOL): a new string (gen_free_hook
// frees it), or NULL for the types 0 and 6 and every type above 7. Mode 3 is
// hexadecimal and, like BOOL, stays unlocalised.
char *YAxis_ValueToString(uint16_t type, uint64_t sample, int32_t mode);
// The same text into a caller's buffer, without allocating (the search's hot
// path); false, the buffer empty, for the types without a text.
bool YAxis_ValueToText(uint16_t type, uint64_t sample, int32_t mode, char text[YAXIS_TEXT_SIZE]);
// The display decimal point, the thousands separator (always a printable
// ASCII character or a blank) and the fraction-group separator (0xFF),
// through the pointers that are not NULL.
void YAxis_GetSeparators(char *point, char *thousands, char *fraction_group);
// Plain form to display form (to_display) or back, in place; returns text.
char *YAxis_LocalizeNumber(char text[YAXIS_TEXT_SIZE], bool to_display);
// Inserts the separators in place: thousands between integer digit groups,
// fraction_group between fraction digit groups, none in the exponent; a zero
// separator is not inserted. point is not consulted. A result of more than
// 511 characters is a fatal assertion.
void YAxis_GroupDigits(char text[YAXIS_TEXT_SIZE], char fraction_group, char thousands, char point);
// Deletes every fraction-group separator in place.
void YAxis_RemoveFractionGroups(char text[YAXIS_TEXT_SIZE]);
// Pads the text with the shorter integer part with leading blanks (a new
// string replaces it; the old one is freed); nothing when either has an "E".
void YAxis_AlignNumberTexts(char **a, char **b);
// Copies at most 512 bytes and always stores a zero in the last byte.
void YAxis_CopyText(char dest[YAXIS_TEXT_SIZE], const char *src);
// Makes the next use read the locale's separators again.
void YAxis_ResetLocale();
// The first value axis sets the plain decimal point, once, to the first byte
// of the decimal point the runtime's current locale writes.
void YAxis_SetPlainPointFromRuntime();
// The plain decimal point ("." until a value axis was created).
char YAxis_PlainPoint();
