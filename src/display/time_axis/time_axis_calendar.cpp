// Calendar arithmetic of the time axis: a Time to and from its broken-down
// form in the three modes, normalisation with carries and daylight-saving
// repairs, truncating to and advancing by label steps, calendar seconds, the
// text precision of the current scale and the text of durations.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "display/time_axis/time_axis.h"
#include "foundation/genformat.h"
#include "runloop/daemon_output.h"

namespace {

constexpr int64_t kRangeLimit = 2147483647;
constexpr int32_t kCumulativeDays[2][13] = {
    {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334, 365},
    {0, 31, 60, 91, 121, 152, 182, 213, 244, 274, 305, 335, 366},
};

#define TA_CHECK(cond, text) ((cond) ? true : (search_assert_fail(false, text, __FILE__, __LINE__), false))

bool is_clock(const TimeAxis *axis) { return axis->params.TimeMode != TIMEMODE_ELAPSED; }

bool leap(int64_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }


// The field a unit steps, or NULL for none.
int32_t *field_of(TimeAxisTime *t, Unit unit) {
    switch (unit) {
    case Unit_ps: return &t->ps;
    case Unit_ns: return &t->ns;
    case Unit_us: return &t->us;
    case Unit_ms: return &t->ms;
    case Unit_s: return &t->tm.tm_sec;
    case Unit_min: return &t->tm.tm_min;
    case Unit_hr: return &t->tm.tm_hour;
    case Unit_day: return &t->tm.tm_mday;
    case Unit_month: return &t->tm.tm_mon;
    case Unit_year: return &t->tm.tm_year;
    case Unit_Ks: return &t->Ks;
    case Unit_Ms: return &t->Ms;
    case Unit_Gs: return &t->Gs;
    default: return nullptr;
    }
}

// Clears every field finer than the unit (the calendar's to their first
// value).
void clear_finer(TimeAxisTime *t, Unit unit) {
    double length = TimeAxis_UnitSeconds(unit);
    if (length > 1e-12) t->ps = 0;
    if (length > 1e-9) t->ns = 0;
    if (length > 1e-6) t->us = 0;
    if (length > 1e-3) t->ms = 0;
    if (length > 1) t->tm.tm_sec = 0;
    if (unit == Unit_Ms || unit == Unit_Gs) t->Ks = 0;
    if (unit == Unit_Gs) t->Ms = 0;
    if (unit == Unit_hr || unit == Unit_day || unit == Unit_month || unit == Unit_year) t->tm.tm_min = 0;
    if (unit == Unit_day || unit == Unit_month || unit == Unit_year) t->tm.tm_hour = 0;
    if (unit == Unit_month || unit == Unit_year) t->tm.tm_mday = 1;
    if (unit == Unit_year) t->tm.tm_mon = 0;
}

bool is_calendar(Unit unit) { return unit == Unit_day || unit == Unit_month || unit == Unit_year; }

// Whether the time is the first instant of a local day that has no
// midnight, because the clocks went on across it (from 00:00 to 01:00, say).
// Such a day starts there, so for the steps of days, months and years that
// instant stands for its midnight.
bool starts_day_without_midnight(const TimeAxis *axis, const TimeAxisTime *tt, Unit unit) {
    if (axis->params.TimeMode != TIMEMODE_LOCAL || !is_calendar(unit))
        return false;
    const struct tm &tm = tt->tm;
    if ((tm.tm_hour == 0 && tm.tm_min == 0) || tm.tm_sec != 0 || tt->ms != 0 || tt->us != 0 || tt->ns != 0 ||
        tt->ps != 0)
        return false;
    int64_t seconds = TimeAxis_LocalToSeconds(tt);
    struct tm before;
    return seconds > -kRangeLimit && TimeAxis_LocalTime(seconds - 1, &before) && before.tm_mday != tm.tm_mday;
}

// The first instant of the local day of the later of two readings, the
// earlier one lying on an earlier day: the clocks only go on between them,
// so the day changes once.
bool first_instant_between(TimeAxis *axis, TimeAxisTime *tt, const TimeAxisTime &a, const TimeAxisTime &b) {
    int64_t low = TimeAxis_LocalToSeconds(&a), high = TimeAxis_LocalToSeconds(&b);
    if (low > high)
        std::swap(low, high);
    struct tm day, probe;
    if (low < -kRangeLimit || !TimeAxis_LocalTime(high, &day))
        return false;
    while (high - low > 1) {
        int64_t middle = low + (high - low) / 2;
        if (!TimeAxis_LocalTime(middle, &probe))
            return false;
        if (probe.tm_mday == day.tm_mday && probe.tm_mon == day.tm_mon && probe.tm_year == day.tm_year)
            high = middle;
        else
            low = middle;
    }
    return Time2TimeAxisTime(axis, tt, Time{high, 0});
}

void reevaluate_local(TimeAxisTime *t) {
    int64_t seconds = TimeAxis_LocalToSeconds(t);
    struct tm fresh;
    if (seconds >= -kRangeLimit && TimeAxis_LocalTime(seconds, &fresh))
        t->tm = fresh;
}

int64_t floor_log10_toward_zero(double d) {
    if (d == 0 || !std::isfinite(d))
        return 0;
    return static_cast<int64_t>(std::floor(std::log10(d)));
}

} // namespace

double TimeAxis_UnitSeconds(Unit unit) {
    switch (unit) {
    case Unit_ps: return 1e-12;
    case Unit_ns: return 1e-9;
    case Unit_us: return 1e-6;
    case Unit_ms: return 1e-3;
    case Unit_s: return 1;
    case Unit_min: return 60;
    case Unit_hr: return 3600;
    case Unit_day: return 86400;
    case Unit_month: return 2592000;
    case Unit_year: return 31536000;
    case Unit_Ks: return 1e3;
    case Unit_Ms: return 1e6;
    case Unit_Gs: return 1e9;
    case Unit_none:
    default: return INFINITY;
    }
}

int32_t TimeAxis_FracTimes1000(uint64_t *fraction) {
    unsigned __int128 product = static_cast<unsigned __int128>(*fraction) * 1000u;
    *fraction = static_cast<uint64_t>(product);
    return static_cast<int32_t>(product >> 64);
}

uint64_t TimeAxis_FracFromThousandths(int32_t value) {
    TA_CHECK(value < 1000, "value < 1000");
    if (value <= 0)
        return 0;
    unsigned __int128 scaled = (static_cast<unsigned __int128>(value) << 64) + 500;
    return static_cast<uint64_t>(scaled / 1000);
}

bool TimeAxis_TimeInRange(const TimeAxis *axis, Time t) {
    int64_t low = is_clock(axis) ? -kRangeLimit : 0;
    if (t.seconds < low)
        return false;
    return t.seconds < kRangeLimit || (t.seconds == kRangeLimit && t.fraction == 0);
}

bool Time2TimeAxisTime(TimeAxis *axis, TimeAxisTime *out, Time t) {
    memset(out, 0, sizeof *out);
    if (!TimeAxis_TimeInRange(axis, t))
        return false;
    int64_t sec = t.seconds;
    switch (axis->params.TimeMode) {
    case TIMEMODE_LOCAL:
        if (!TimeAxis_LocalTime(sec, &out->tm))
            return false;
        break;
    case TIMEMODE_UTC:
        if (!TimeAxis_GmTime(sec + 60 * int64_t{axis->params.UtcOffsetMinutes}, &out->tm))
            return false;
        break;
    default:
        TA_CHECK(sec >= 0, "InTime.seconds >= 0");
        out->Gs = static_cast<int32_t>((sec / 1000000000) % 1000);
        out->Ms = static_cast<int32_t>((sec / 1000000) % 1000);
        out->Ks = static_cast<int32_t>((sec / 1000) % 1000);
        out->tm.tm_sec = static_cast<int32_t>(sec % 1000);
        break;
    }
    uint64_t fraction = t.fraction;
    out->ms = TimeAxis_FracTimes1000(&fraction);
    out->us = TimeAxis_FracTimes1000(&fraction);
    out->ns = TimeAxis_FracTimes1000(&fraction);
    out->ps = TimeAxis_FracTimes1000(&fraction);
    if (TimeAxis_FracTimes1000(&fraction) >= 500)
        out->ps++;
    return TimeAxis_Normalize(axis, out);
}

void TimeAxisTime2Time(Time *out, const TimeAxis *axis, const TimeAxisTime *tt) {
    int64_t seconds;
    switch (axis->params.TimeMode) {
    case TIMEMODE_LOCAL: seconds = TimeAxis_LocalToSeconds(tt); break;
    case TIMEMODE_UTC: seconds = TimeAxis_UtcToSeconds(tt, axis->params.UtcOffsetMinutes); break;
    default: {
        uint32_t sum = static_cast<uint32_t>(tt->tm.tm_sec) +
                       1000u * (static_cast<uint32_t>(tt->Ks) +
                                1000u * (static_cast<uint32_t>(tt->Ms) + 1000u * static_cast<uint32_t>(tt->Gs)));
        seconds = sum;
        break;
    }
    }
    out->seconds = seconds;
    out->fraction = TimeAxis_FracFromThousandths(tt->ms) + TimeAxis_FracFromThousandths(tt->us) / 1000 +
                    TimeAxis_FracFromThousandths(tt->ns) / 1000000 + TimeAxis_FracFromThousandths(tt->ps) / 1000000000;
}

void TimeAxis_Carry(int32_t *member, int32_t *next, int32_t limit) {
    TA_CHECK(*member >= 0 && *member <= limit, "*member >= 0 && *member <= limit");
    if (*member == limit) {
        *member = 0;
        (*next)++;
    }
}

bool TimeAxis_Normalize(TimeAxis *axis, TimeAxisTime *tt) {
    TimeAxis_Carry(&tt->ps, &tt->ns, 1000);
    TimeAxis_Carry(&tt->ns, &tt->us, 1000);
    TimeAxis_Carry(&tt->us, &tt->ms, 1000);
    TimeAxis_Carry(&tt->ms, &tt->tm.tm_sec, 1000);
    if (is_clock(axis)) {
        struct tm &tm = tt->tm;
        TimeAxis_Carry(&tm.tm_sec, &tm.tm_min, 60);
        TimeAxis_Carry(&tm.tm_min, &tm.tm_hour, 60);
        TimeAxis_Carry(&tm.tm_hour, &tm.tm_mday, 24);
        TimeAxis_Carry(&tm.tm_mon, &tm.tm_year, 12);
        TA_CHECK(tm.tm_mon < 12, "T->tm.tm_mon < 12");
        if (tm.tm_mon < 12 && tm.tm_mday > TimeAxis_DaysInMonth(&tm)) {
            tm.tm_mday = 1;
            tm.tm_mon++;
            TimeAxis_Carry(&tm.tm_mon, &tm.tm_year, 12);
        }
        if (axis->params.TimeMode == TIMEMODE_LOCAL)
            reevaluate_local(tt);
    } else {
        TimeAxis_Carry(&tt->tm.tm_sec, &tt->Ks, 1000);
        TimeAxis_Carry(&tt->Ks, &tt->Ms, 1000);
        TimeAxis_Carry(&tt->Ms, &tt->Gs, 1000);
    }
    Time t;
    TimeAxisTime2Time(&t, axis, tt);
    return TimeAxis_TimeInRange(axis, t);
}

bool TimeAxis_IncrementEqual(const Increment *a, const Increment *b) {
    return a->value == b->value && a->unit == b->unit;
}

bool AtIncrement(const TimeAxis *axis, const TimeAxisTime *tt, Increment increment) {
    TimeAxisTime t = *tt;
    if (starts_day_without_midnight(axis, tt, increment.unit)) {
        t.tm.tm_hour = 0;
        t.tm.tm_min = 0;
    }
    TimeAxisTime cleared = t;
    clear_finer(&cleared, increment.unit);
    if (memcmp(&cleared.tm, &t.tm, sizeof t.tm) != 0 || !(cleared.Gs == t.Gs && cleared.Ms == t.Ms &&
                                                            cleared.Ks == t.Ks && cleared.ms == t.ms &&
                                                            cleared.us == t.us && cleared.ns == t.ns &&
                                                            cleared.ps == t.ps))
        return false;
    int32_t *field = field_of(&t, increment.unit);
    if (!field || increment.value <= 0)
        return true;
    int32_t v = *field;
    if (increment.unit == Unit_day) {
        if (axis->longDays && increment.value >= 5 && v == 30)
            return false;
        if (v == 1)
            v = 0;
    }
    return v % increment.value == 0;
}

bool TimeAxis_NormalizeAligned(TimeAxis *axis, TimeAxisTime *tt, const Increment *increment) {
    int32_t old_isdst = tt->tm.tm_isdst;
    bool ok = TimeAxis_Normalize(axis, tt);
    if (axis->params.TimeMode == TIMEMODE_LOCAL && tt->tm.tm_isdst != old_isdst && !AtIncrement(axis, tt, *increment)) {
        // Toward the old offset: back when daylight saving began, on when it ended.
        int32_t direction = tt->tm.tm_isdst > old_isdst ? -1 : 1;
        TimeAxisTime changed = *tt;
        tt->tm.tm_hour += direction;
        ok = TimeAxis_Normalize(axis, tt);
        if (!AtIncrement(axis, tt, *increment) && tt->tm.tm_isdst == old_isdst) {
            if (is_calendar(increment->unit)) {
                // The day's midnight is one the clocks skip, and the hours
                // they skip reach into the day: the reading with the new
                // offset lies on that day, the one with the old offset on the
                // day before. The day starts at the change between them.
                ok = first_instant_between(axis, tt, changed, *tt);
            } else if (increment->unit == Unit_hr) {
                // The step's hour is one the clocks skip, and neither reading
                // of it lies on the step. The grid hour on the far side of the
                // skipped hour is one step of real time away from the reading
                // left after the repair: the next one for a time that came
                // from standard time (a step forward), the one before for a
                // time that came from daylight time (truncating a time after
                // the change). Moving the hour field instead would step a
                // time forward to before where it started.
                Time t;
                TimeAxisTime2Time(&t, axis, tt);
                t.seconds -= int64_t{direction} * increment->value * 3600;
                ok = Time2TimeAxisTime(axis, tt, t);
            } else {
                TA_CHECK(increment->unit == Unit_hr, "Increment->Unit == hr");
                tt->tm.tm_hour += direction * increment->value;
                ok = TimeAxis_Normalize(axis, tt);
            }
        }
    }
    TA_CHECK(AtIncrement(axis, tt, *increment), "AtIncrement(timeAxis, T, *Increment)");
    return ok;
}

bool TimeAxis_TruncateToIncrement(TimeAxis *axis, TimeAxisTime *tt, Increment increment) {
    int32_t *field = field_of(tt, increment.unit);
    if (field && increment.value > 0) {
        int32_t v = increment.value;
        if (increment.unit == Unit_year) {
            int64_t y = static_cast<int64_t>(tt->tm.tm_year) + 1900;
            tt->tm.tm_year = static_cast<int32_t>(TimeAxis_FloorDiv(y, v) * v - 1900);
        } else if (increment.unit == Unit_day) {
            int32_t d = tt->tm.tm_mday / v * v;
            if (axis->longDays && v >= 5 && d == 30)
                d -= v;
            tt->tm.tm_mday = d == 0 ? 1 : d;
        } else {
            *field = static_cast<int32_t>(TimeAxis_FloorDiv(*field, v) * v);
        }
    }
    clear_finer(tt, increment.unit);
    return TimeAxis_NormalizeAligned(axis, tt, &increment);
}

bool TimeAxis_AddIncrement(TimeAxis *axis, TimeAxisTime *tt, Increment increment) {
    TA_CHECK(AtIncrement(axis, tt, increment), "AtIncrement(timeAxis, T, Increment)");
    int32_t *field = field_of(tt, increment.unit);
    if (!field)
        return false;
    // From the first instant of a day without midnight, the step is taken
    // from that midnight, so that it lands on the next one.
    if (starts_day_without_midnight(axis, tt, increment.unit)) {
        tt->tm.tm_hour = 0;
        tt->tm.tm_min = 0;
    }
    if (increment.unit == Unit_day) {
        int32_t d = tt->tm.tm_mday;
        if (increment.value >= 2 && d == 1)
            d = 0;
        d += increment.value;
        if (axis->longDays && increment.value >= 5 && d >= 30) {
            d = 1;
            tt->tm.tm_mon++;
        }
        tt->tm.tm_mday = d == 0 ? 1 : d;
    } else {
        *field += increment.value;
    }
    return TimeAxis_NormalizeAligned(axis, tt, &increment);
}

int64_t TimeAxis_FloorDiv(int64_t a, int64_t divisor) {
    if (!TA_CHECK(divisor > 0, "divisor > 0"))
        return 0;
    int64_t q = a / divisor;
    if (a % divisor != 0 && a < 0)
        q--;
    return q;
}

bool TimeAxis_IsLeapYear(const struct tm *tm) { return leap(static_cast<int64_t>(tm->tm_year) + 1900); }

int32_t TimeAxis_DaysInMonth(const struct tm *tm) {
    if (!TA_CHECK(tm->tm_mon < 12, "tm->tm_mon < 12") || tm->tm_mon < 0)
        return 31;
    const int32_t *days = kCumulativeDays[TimeAxis_IsLeapYear(tm) ? 1 : 0];
    return days[tm->tm_mon + 1] - days[tm->tm_mon];
}

int64_t TimeAxis_UtcToSeconds(const TimeAxisTime *tt, int32_t offsetMinutes) {
    int64_t year = static_cast<int64_t>(tt->tm.tm_year) + 1900;
    // Days from 1970-01-01 to January 1st of the year.
    int64_t y = year - 1;
    int64_t days = 365 * (year - 1970) + (TimeAxis_FloorDiv(y, 4) - TimeAxis_FloorDiv(y, 100) + TimeAxis_FloorDiv(y, 400)) -
                   (1969 / 4 - 1969 / 100 + 1969 / 400);
    int32_t mon = tt->tm.tm_mon;
    if (mon >= 0 && mon < 13)
        days += kCumulativeDays[leap(year) ? 1 : 0][mon];
    days += tt->tm.tm_mday - 1;
    return ((days * 24 + tt->tm.tm_hour) * 60 + tt->tm.tm_min - offsetMinutes) * 60 + tt->tm.tm_sec;
}

int64_t TimeAxis_LocalToSeconds(const TimeAxisTime *tt) {
    struct tm copy = tt->tm;
    int64_t seconds = TimeAxis_MkTime(&copy);
    if (seconds == -1 && !(copy.tm_year == 69 && copy.tm_mon == 11 && copy.tm_mday == 31 && copy.tm_hour == 23 &&
                           copy.tm_min == 59 && copy.tm_sec == 59))
        return -2147483648LL;
    return seconds;
}

const Increment *TimeAxis_TextPrecision(const TimeAxis *axis) {
    static const Increment elapsed[] = {
        {100, Unit_Gs}, {100, Unit_Gs}, {10, Unit_Gs}, {1, Unit_Gs}, {100, Unit_Ms}, {10, Unit_Ms}, {1, Unit_Ms},
        {100, Unit_Ks}, {10, Unit_Ks},  {1, Unit_Ks},  {100, Unit_s}, {10, Unit_s},  {1, Unit_s},   {100, Unit_ms},
        {10, Unit_ms},  {1, Unit_ms},   {100, Unit_us}, {10, Unit_us}, {1, Unit_us},  {100, Unit_ns}, {10, Unit_ns},
        {1, Unit_ns},   {100, Unit_ps}, {10, Unit_ps}, {1, Unit_ps},
    };
    static const Increment clock[] = {
        {10, Unit_year}, {10, Unit_year}, {1, Unit_year}, {1, Unit_month}, {1, Unit_day},  {1, Unit_hr},
        {1, Unit_min},   {10, Unit_s},    {1, Unit_s},    {100, Unit_ms},  {10, Unit_ms},  {1, Unit_ms},
        {100, Unit_us},  {10, Unit_us},   {1, Unit_us},   {100, Unit_ns},  {10, Unit_ns},  {1, Unit_ns},
        {100, Unit_ps},  {10, Unit_ps},   {1, Unit_ps},
    };
    static_assert(sizeof elapsed / sizeof elapsed[0] == 25 && sizeof clock / sizeof clock[0] == 21);
    const Increment *list = is_clock(axis) ? clock : elapsed;
    int32_t count = is_clock(axis) ? 21 : 25;
    for (int32_t i = 1; i < count; i++)
        if (TimeAxis_IncrementToPixels(&list[i], axis) == 0)
            return &list[i];
    return &list[count - 1];
}

void TimeAxis_DurationText(Time duration, char out[TIMEAXIS_TEXT_SIZE], bool spacedSeconds, bool clockForm) {
    out[0] = 0;
    double d = Time_ToDouble(duration);
    if (clockForm && is_clock(&timeAxis) && d > 600) {
        int64_t h = static_cast<int64_t>(d / 3600), m = static_cast<int64_t>(d / 60) % 60,
                sec = static_cast<int64_t>(d) % 60;
        if (h != 0)
            gen_snprintf(out, TIMEAXIS_TEXT_SIZE, "%02lldh %02lldm %02llds", static_cast<long long>(h),
                         static_cast<long long>(m), static_cast<long long>(sec));
        else
            gen_snprintf(out, TIMEAXIS_TEXT_SIZE, "%02lldm %02llds", static_cast<long long>(m),
                         static_cast<long long>(sec));
        return;
    }
    struct Row {
        const char *format;
        double scale;
        int64_t largest;
    };
    static const Row rows[] = {
        {"%.3f\xFFps", 1e12, -10}, {"%.3f\xFFns", 1e9, -7}, {"%.3f\xFFus", 1e6, -4}, {"%.3f\xFFms", 1e3, -1},
        {"%.3f\xFFs", 1, 2},       {"%.3f\xFFKs", 1e-3, 5}, {"%.3f\xFFMs", 1e-6, 8}, {"%.3f\xFFGs", 1e-9, INT64_MAX},
    };
    int64_t e = floor_log10_toward_zero(std::fabs(d));
    size_t i = 0;
    while (i + 1 < sizeof rows / sizeof rows[0] && rows[i].largest < e)
        i++;
    for (; i < sizeof rows / sizeof rows[0]; i++) {
        const char *format = rows[i].format;
        if (spacedSeconds && rows[i].scale == 1)
            format = "%.3f\xFF s";
        gen_snprintf(out, TIMEAXIS_TEXT_SIZE, format, d * rows[i].scale);
        // Rounded up to 1000: the formatter wrote the locale's decimal point
        // after four digits, and the next unit reads it as 1.
        const char *point = gen_format_decimal_point();
        if (strncmp(out + 4, point, strlen(point)) != 0 || i + 1 == sizeof rows / sizeof rows[0])
            break;
    }
}
