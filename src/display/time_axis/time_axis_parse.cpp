// Parsing typed times: elapsed seconds with a fraction, and clock times with
// a date in the layout of the user's time locale, an optional zone and a
// time of day; the locale's names and derived layouts.
#include <clocale>
#include <cstring>

#include "display/time_axis/time_axis.h"
#include "foundation/genformat.h"

namespace {

// Turns typed text into Time values by moving a cursor over it piece by piece. TimeAxis_ParseText
// strips a leading minus and passes the rest to TimeAxis_ParseTime, which reads either elapsed
// seconds or a date, zone and time of day, then a fraction; clock times are afterwards made
// relative to the view's base time. The date layout is found by formatting a known reference time
// and recognising its parts in the result. Names and layouts sit in one shared cache keyed by the
// LC_TIME locale, so TimeAxis_InitLocaleNames has to run before the tables are read.
constexpr int32_t kNameSize = 64;

struct locale_names {
    // Differs from the name of a real locale, so the first call of TimeAxis_InitLocaleNames finds
    // a mismatch and fills the tables.
    char locale[kNameSize] = "[INVALID]";
    char long_days[7][kNameSize] = {};
    char short_days[7][kNameSize] = {};
    char long_months[12][kNameSize] = {};
    char short_months[12][kNameSize] = {};
    char day_halves[2][kNameSize] = {};
    char date_format[kNameSize] = {};
    char time_format[kNameSize] = {};
    char date_time_format[kNameSize] = {};
};

locale_names names;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A zone name made of signs and digits only, as the zone database gives
// for many zones ("+08", "-0330").
bool is_numeric_zone(const char *name) { return strspn(name, "+-0123456789") == strlen(name); }

void skip_space(const char **p) {
    while (is_space(**p))
        (*p)++;
}

// 2007-02-28 22:31:42, a Wednesday, day 59 of the year, week 8 from Sunday
// and 9 from Monday.
struct tm reference_time() {
    // Each number printed from this time has a different value (42, 31, 22 or 10, 28, 2, 7 or
    // 2007, 59, 8, 9). TimeAxis_DeriveLocaleFormats relies on that to tell which field a number
    // came from, so a change here must be matched in its table.
    struct tm t{};
    t.tm_year = 107;
    t.tm_mon = 1;
    t.tm_mday = 28;
    t.tm_hour = 22;
    t.tm_min = 31;
    t.tm_sec = 42;
    t.tm_wday = 3;
    t.tm_yday = 58;
    return t;
}

void append(char out[kNameSize], const char *text) {
    size_t used = strlen(out), n = strlen(text);
    // Text that does not fit is cut so that 63 characters and the terminating null remain.
    if (used + n > kNameSize - 1)
        n = kNameSize - 1 - used;
    memcpy(out + used, text, n);
    out[used + n] = 0;
}

// The longest of the names that the text starts with: its index, or -1.
int32_t longest_prefix(const char *text, const char (*list)[kNameSize], int32_t count, size_t *length) {
    int32_t best = -1;
    *length = 0;
    for (int32_t i = 0; i < count; i++) {
        size_t n = strlen(list[i]);
        // The strict comparison makes empty names never match and lets the earlier of two equally
        // long names win.
        if (n > *length && strncmp(text, list[i], n) == 0) {
            best = i;
            *length = n;
        }
    }
    return best;
}

// Gives years since 1900 with the usual pivot: 07 becomes 107 (2007), 68 becomes 168 (2068) and 69
// stays 69 (1969).
int32_t two_digit_year(int32_t y) { return y < 69 ? y + 100 : y; }

bool parse_fraction(const char **p, TimeAxisTime *tt) {
    if (!is_digit(**p))
        return false;
    // Three digits each for ms, us, ns and ps. The 13th digit decides the rounding and later ones
    // are skipped: "1234567890125" gives 123, 456, 789 and 12 + 1 = 13.
    int32_t groups[4] = {};
    int32_t digits = 0;
    bool round_up = false;
    for (; is_digit(**p); (*p)++, digits++) {
        int32_t d = **p - '0';
        if (digits < 12)
            groups[digits / 3] = groups[digits / 3] * 10 + d;
        else if (digits == 12)
            round_up = d >= 5;
    }
    // Missing digits count as zeros on the right: "0625" fills 062 and 5, and the padding turns
    // the 5 into 500, so 62 ms and 500 us.
    for (int32_t i = digits; i < 12; i++)
        groups[i / 3] *= 10;
    tt->ms = groups[0];
    tt->us = groups[1];
    tt->ns = groups[2];
    // Rounding can bring this to 1000; the carry is left to TimeAxis_Normalize, which
    // TimeAxis_ParseTime calls at the end.
    tt->ps = groups[3] + (round_up ? 1 : 0);
    return true;
}

// The zone is optional: with none recognised the result is still true, the cursor stays put and
// isdst is -1. False means a malformed offset after " UTC". The caller checks the space that must
// follow.
bool parse_zone(const char **cursor, bool *typed_offset, int32_t *offset, int32_t *isdst) {
    const char *p = *cursor;
    *typed_offset = false;
    *isdst = -1;
    if (strncmp(p, " UTC", 4) == 0) {
        p += 4;
        int32_t sign = 1, hours = 0, minutes = 0;
        if (*p == '+' || *p == '-') {
            sign = *p == '-' ? -1 : 1;
            p++;
            if (!TimeAxis_ParseInt(&p, 2, &hours))
                return false;
            if (*p == ':') {
                p++;
                if (!TimeAxis_ParseInt(&p, 2, &minutes) || minutes > 59)
                    return false;
            }
        }
        *typed_offset = true;
        *offset = sign * (hours * 60 + minutes);
        *cursor = p;
        return true;
    }
    if (*p == ' ') {
        TimeAxis_InitZoneNames();
        const char *zones[2] = {TimeAxis_StandardZoneName(), TimeAxis_DaylightZoneName()};
        for (int32_t i = 0; i < 2; i++) {
            size_t n = strlen(zones[i]);
            // The name must end at a space or at the end of the text, so a zone name that merely
            // begins a longer word is not taken. The index doubles as the daylight flag: 0
            // standard, 1 daylight.
            if (n > 0 && strncmp(p + 1, zones[i], n) == 0 && (p[1 + n] == ' ' || p[1 + n] == 0)) {
                *isdst = i;
                *cursor = p + 1 + n;
                return true;
            }
        }
    }
    return true;
}

} // namespace

// Reads at most maxDigits digits and leaves further ones for the caller. Signs and spaces are not
// accepted, and on failure neither the cursor nor the output changes.
bool TimeAxis_ScanNumber(const char **cursor, int32_t maxDigits, int32_t *out) {
    const char *p = *cursor;
    int32_t value = 0, n = 0;
    while (n < maxDigits && is_digit(*p)) {
        value = value * 10 + (*p - '0');
        p++;
        n++;
    }
    if (n == 0)
        return false;
    *out = value;
    *cursor = p;
    return true;
}

bool TimeAxis_ParseInt(const char **cursor, int32_t maxDigits, int32_t *out) {
    return TimeAxis_ScanNumber(cursor, maxDigits, out);
}

// The first matching entry in list order wins, not the longest as in longest_prefix. Empty entries
// are skipped, since they would match any text.
int32_t TimeAxis_MatchName(const char **cursor, const char (*list)[64], int32_t count) {
    for (int32_t i = 0; i < count; i++) {
        size_t n = strlen(list[i]);
        if (n > 0 && strncmp(*cursor, list[i], n) == 0) {
            *cursor += n;
            return i;
        }
    }
    return -1;
}

void TimeAxis_InitLocaleNames() {
    // A null second argument queries the locale without changing it.
    const char *current = setlocale(LC_TIME, nullptr);
    if (!current)
        current = "C";
    if (strcmp(current, names.locale) == 0)
        return;
    locale_names fresh;
    gen_snprintf(fresh.locale, kNameSize, "%s", current);
    struct tm t = reference_time();
    for (int32_t i = 0; i < 7; i++) {
        t.tm_wday = i;
        strftime(fresh.long_days[i], kNameSize, "%A", &t);
        strftime(fresh.short_days[i], kNameSize, "%a", &t);
    }
    t = reference_time();
    for (int32_t i = 0; i < 12; i++) {
        t.tm_mon = i;
        strftime(fresh.long_months[i], kNameSize, "%B", &t);
        strftime(fresh.short_months[i], kNameSize, "%b", &t);
    }
    t = reference_time();
    t.tm_hour = 0;
    strftime(fresh.day_halves[0], kNameSize, "%p", &t);
    t.tm_hour = 23;
    strftime(fresh.day_halves[1], kNameSize, "%p", &t);
    // The tables must be in place before the layouts are derived, because
    // TimeAxis_DeriveLocaleFormats looks words up in names, not in fresh.
    names = fresh;
    TimeAxis_DeriveLocaleFormats("%x", names.date_format);
    TimeAxis_DeriveLocaleFormats("%X", names.time_format);
    TimeAxis_DeriveLocaleFormats("%c", names.date_time_format);
}

const char *TimeAxis_LocaleDateFormat() {
    TimeAxis_InitLocaleNames();
    return names.date_format;
}

// Works backwards from formatted output to a format string. In the "C" locale "%x" prints the
// reference time as "02/28/07"; the numbers 2, 28 and 7 are looked up and the slashes copied,
// giving "%m/%d/%y".
void TimeAxis_DeriveLocaleFormats(const char *conversion, char out[64]) {
    out[0] = 0;
    struct tm t = reference_time();
    char text[256] = {};
    strftime(text, sizeof text, conversion, &t);
    TimeAxis_InitZoneNames();
    // A numeric zone name ("-02") is not looked for: it would take the
    // separator and digits of a date such as 2007-02-28 for a zone.
    char zone[2][kNameSize] = {};
    if (!is_numeric_zone(TimeAxis_StandardZoneName()))
        gen_snprintf(zone[0], kNameSize, "%s", TimeAxis_StandardZoneName());
    struct {
        int32_t value;
        const char *conversion;
    } numbers[] = {{42, "%S"}, {31, "%M"}, {22, "%H"}, {10, "%I"}, {28, "%d"}, {2, "%m"},
                   {7, "%y"},  {2007, "%Y"}, {59, "%j"}, {8, "%U"}, {9, "%W"}};
    struct {
        const char (*list)[kNameSize];
        int32_t count;
        const char *conversion;
    } words[] = {{names.long_days, 7, "%A"},   {names.long_months, 12, "%B"}, {names.short_days, 7, "%a"},
                 {names.short_months, 12, "%b"}, {names.day_halves, 2, "%p"},  {zone, 1, "%Z"}};
    for (const char *p = text; *p;) {
        if (is_digit(*p)) {
            const char *start = p;
            int32_t value = 0;
            while (is_digit(*p))
                value = value * 10 + (*p++ - '0');
            const char *found = nullptr;
            for (const auto &n : numbers)
                if (n.value == value)
                    found = n.conversion;
            if (found) {
                append(out, found);
            } else {
                // A number that is no field of the reference time is kept as literal text, leading
                // zeros included.
                char digits[32] = {};
                gen_snprintf(digits, sizeof digits, "%.*s", static_cast<int>(p - start), start);
                append(out, digits);
            }
            continue;
        }
        const char *best = nullptr;
        size_t best_length = 0;
        for (const auto &w : words) {
            size_t n = 0;
            if (longest_prefix(p, w.list, w.count, &n) >= 0 && n > best_length) {
                best = w.conversion;
                best_length = n;
            }
        }
        if (best) {
            append(out, best);
            p += best_length;
            continue;
        }
        char one[3] = {*p, 0, 0};
        // A literal percent sign is doubled so that TimeAxis_ParseLocaleDate does not take it for
        // the start of a conversion.
        if (*p == '%')
            one[1] = '%';
        append(out, one);
        p++;
    }
}

// Walks layout and text side by side; literal characters, spaces included, must match exactly. The
// cursor moves only on success, but tt may already hold some fields when a later one fails.
bool TimeAxis_ParseLocaleDate(const char **cursor, TimeAxisTime *tt) {
    const char *format = TimeAxis_LocaleDateFormat();
    const char *p = *cursor;
    for (const char *f = format; *f; f++) {
        if (*f != '%') {
            if (*p != *f)
                return false;
            p++;
            continue;
        }
        f++;
        int32_t v = 0;
        switch (*f) {
        case 'd':
            if (!TimeAxis_ScanNumber(&p, 2, &v) || v < 1 || v > 31)
                return false;
            tt->tm.tm_mday = v;
            break;
        case 'm':
            if (!TimeAxis_ScanNumber(&p, 2, &v) || v < 1 || v > 12)
                return false;
            tt->tm.tm_mon = v - 1;
            break;
        case 'y':
            if (!TimeAxis_ScanNumber(&p, 2, &v))
                return false;
            tt->tm.tm_year = two_digit_year(v);
            break;
        case 'Y':
            if (!TimeAxis_ScanNumber(&p, 4, &v))
                return false;
            tt->tm.tm_year = v - 1900;
            break;
        // The day of the year, like the weekday name below, must be present but is neither stored
        // nor compared with the date.
        case 'j':
            if (!TimeAxis_ScanNumber(&p, 3, &v))
                return false;
            break;
        case 'b':
        case 'B': {
            int32_t i = TimeAxis_MatchName(&p, *f == 'B' ? names.long_months : names.short_months, 12);
            if (i < 0)
                return false;
            tt->tm.tm_mon = i;
            break;
        }
        case 'a':
        case 'A':
            if (TimeAxis_MatchName(&p, *f == 'A' ? names.long_days : names.short_days, 7) < 0)
                return false;
            break;
        case '%':
            if (*p++ != '%')
                return false;
            break;
        // Rejects conversions that are not part of a date. It also catches a layout ending in a
        // bare percent sign, where f stands on the terminating null and must not be advanced
        // again.
        default:
            return false;
        }
    }
    *cursor = p;
    return true;
}

bool TimeAxis_ParseTime(const char *text, TimeAxis *axis, Time *out) {
    if (!text)
        return false;
    const char *p = text;
    skip_space(&p);
    TimeAxisTime tt{};
    bool clock = axis->params.TimeMode != TIMEMODE_ELAPSED;
    if (clock) {
        if (!TimeAxis_ParseLocaleDate(&p, &tt))
            return false;
        bool typed_offset = false;
        int32_t offset = 0, isdst = -1;
        if (!parse_zone(&p, &typed_offset, &offset, &isdst))
            return false;
        int32_t hours = 0, minutes = 0, seconds = 0;
        if (*p != ' ')
            return false;
        p++;
        if (!TimeAxis_ParseInt(&p, 2, &hours) || *p != ':')
            return false;
        p++;
        if (!TimeAxis_ParseInt(&p, 2, &minutes))
            return false;
        if (*p == ':') {
            p++;
            if (!TimeAxis_ParseInt(&p, 2, &seconds))
                return false;
        }
        // Second 60 is let through for leap seconds.
        if (hours > 23 || minutes > 59 || seconds > 60)
            return false;
        tt.tm.tm_hour = hours;
        tt.tm.tm_min = minutes;
        tt.tm.tm_sec = seconds;
        tt.tm.tm_isdst = isdst;
        int64_t whole;
        // A typed offset takes precedence over the axis mode, and a typed zone name over the
        // axis's own UTC offset.
        if (typed_offset)
            whole = TimeAxis_UtcToSeconds(&tt, offset);
        else if (axis->params.TimeMode == TIMEMODE_UTC && isdst < 0)
            whole = TimeAxis_UtcToSeconds(&tt, axis->params.UtcOffsetMinutes);
        else // local time, also for a zone name typed in UTC mode
            whole = TimeAxis_LocalToSeconds(&tt);
        if (!Time2TimeAxisTime(axis, &tt, Time{whole, 0}))
            return false;
    } else {
        if (!is_digit(*p))
            return false;
        // Testing the limit after each digit keeps the 64-bit sum from overflowing however long
        // the input is. The value is then split by thousands: 1234567 gives Ms 1, Ks 234 and 567
        // seconds.
        int64_t whole = 0;
        for (; is_digit(*p); p++) {
            whole = whole * 10 + (*p - '0');
            if (whole > 2147483647)
                return false;
        }
        tt.Gs = static_cast<int32_t>(whole / 1000000000 % 1000);
        tt.Ms = static_cast<int32_t>(whole / 1000000 % 1000);
        tt.Ks = static_cast<int32_t>(whole / 1000 % 1000);
        tt.tm.tm_sec = static_cast<int32_t>(whole % 1000);
    }
    const char *before_space = p;
    skip_space(&p);
    size_t point_length = strlen(axis->DecimalPoint);
    // An empty decimal point turns fractions off. After a point at least one digit must follow at
    // once, so "5." fails.
    if (point_length > 0 && strncmp(p, axis->DecimalPoint, point_length) == 0) {
        if (p != before_space)
            return false; // white space before the decimal point
        p += point_length;
        if (!parse_fraction(&p, &tt))
            return false;
    }
    skip_space(&p);
    if (!clock && *p == 's') {
        p++;
        skip_space(&p);
    }
    if (*p)
        return false;
    if (!TimeAxis_Normalize(axis, &tt))
        return false;
    TimeAxisTime2Time(out, axis, &tt);
    return true;
}

bool TimeAxis_ParseText(const char *text, Time *out) {
    if (!text)
        return false;
    const char *p = text;
    bool negative = *p == '-';
    if (negative)
        p++;
    Time t;
    if (!TimeAxis_ParseTime(p, &timeAxis, &t))
        return false;
    // Clock times are absolute, so the base time is taken off first and a leading minus then
    // negates the difference.
    if (timeAxis.params.TimeMode != TIMEMODE_ELAPSED)
        Time_Sub(&t, t, timeAxis.view.BaseTime);
    if (negative) {
        Time zero{0, 0};
        Time_Sub(&t, zero, t);
    }
    *out = t;
    return true;
}

bool TimeAxis_ParseTextAnyMode(const char *text, Time *out) {
    // TimeAxis_ParseText reads the mode from the shared axis, so each trial sets it there. The
    // first mode that accepts the text wins, and the saved mode is put back whether or not one
    // did.
    int32_t mode = timeAxis.params.TimeMode;
    bool ok = false;
    for (int32_t m = 0; m <= 2 && !ok; m++) {
        timeAxis.params.TimeMode = m;
        ok = TimeAxis_ParseText(text, out);
    }
    timeAxis.params.TimeMode = mode;
    return ok;
}
