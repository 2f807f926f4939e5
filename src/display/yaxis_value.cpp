#include "display/yaxis_value.h"

#include <cstring>

#include "foundation/genalloc.h"
#include "foundation/genformat.h"
#include "foundation/genstr.h"

// Stand-in: plain texts without grouping until the separators are built.
char *YAxis_ValueToString(uint16_t type, uint64_t sample, int32_t mode) {
    switch (type) {
    case 1:
    case 2:
        return gen_strdupf(mode == 3 ? "0x%llx" : "%llu", (unsigned long long)sample);
    case 3:
    case 4:
        return mode == 3 ? gen_strdupf("0x%llx", (unsigned long long)sample) : gen_strdupf("%lld", (long long)sample);
    case 7:
        return gen_strdup(sample ? "true" : "false");
    default:
        return nullptr;
    }
}
void YAxis_GetSeparators(char *point, char *thousands, char *fraction_group) {
    if (point) *point = '.';
    if (thousands) *thousands = ',';
    if (fraction_group) *fraction_group = YAXIS_HALF_SPACE;
}
char *YAxis_LocalizeNumber(char text[YAXIS_TEXT_SIZE], bool) { return text; }
void YAxis_GroupDigits(char *, char, char, char) {}
void YAxis_RemoveFractionGroups(char *) {}
void YAxis_AlignNumberTexts(char **, char **) {}
void YAxis_CopyText(char dest[YAXIS_TEXT_SIZE], const char *src) {
    std::strncpy(dest, src, YAXIS_TEXT_SIZE);
    dest[YAXIS_TEXT_SIZE - 1] = 0;
}
void YAxis_ResetLocale() {}
