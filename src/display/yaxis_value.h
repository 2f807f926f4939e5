// The value text of one 64-bit sample and the number separators of the
// user's locale: the plain form of a number ("." and no grouping, as the
// runtime writes it) and its display form (the locale's decimal point,
// integer digits grouped by three with the thousands separator, fraction
// digits grouped with the 0xFF half-space byte).
//
// The separators are read once per process (again after YAxis_ResetLocale)
// without changing the process's locale. Main thread only.
#pragma once

#include <cstdint>

constexpr int32_t YAXIS_TEXT_SIZE = 512;
constexpr char YAXIS_HALF_SPACE = '\xFF';

// A new string (gen_free_hook frees it) or NULL for the types 0 and 6 and
// every type above 7. Mode 3 is hexadecimal.
char *YAxis_ValueToString(uint16_t type, uint64_t sample, int32_t mode);
void YAxis_GetSeparators(char *point, char *thousands, char *fraction_group);
char *YAxis_LocalizeNumber(char text[YAXIS_TEXT_SIZE], bool to_display);
void YAxis_GroupDigits(char text[YAXIS_TEXT_SIZE], char fraction_group, char thousands, char point);
void YAxis_RemoveFractionGroups(char text[YAXIS_TEXT_SIZE]);
void YAxis_AlignNumberTexts(char **a, char **b);
// Copies at most 512 bytes and always stores a zero in the last byte.
void YAxis_CopyText(char dest[YAXIS_TEXT_SIZE], const char *src);
void YAxis_ResetLocale();
