// The time axis record: start-up, zone names, parameters, views and the
// text of times.
#include "display/time_axis/time_axis.h"

#include <algorithm>
#include <clocale>
#include <cstring>

#include "display/time_axis/time_axis_platform.h"
#include "foundation/genformat.h"
#include "runloop/daemon_output.h"

// Holds the one process-wide axis record and turns times into text under its stored parameters and
// view. Parameters are accepted first, then a layout stores the view with absolute ends in the
// clock modes, and the text functions read both. A time is made absolute or positive, broken down
// by Time2TimeAxisTime and then formatted by functions that append to the caller's buffer. They
// find the end with strlen, so the buffer must hold a terminated string before the first append.
// The zone names and the measuring surface live beside the record in a module structure, so
// restoring the record does not touch them.
TimeAxis timeAxis = [] {
    TimeAxis axis{};
    axis.DecimalPoint[0] = '.';
    return axis;
}();

namespace {

constexpr int32_t kZoneNameSize = 32;
// The longest zone name local mode accepts. The name buffers are larger, so a longer name is still
// seen as too long instead of being cut to fit.
constexpr size_t kMaxZoneName = 8;

// The flag is separate from the names, so names that came out empty are not read again until a
// reset.
struct zone_names {
    bool read = false;
    char standard[kZoneNameSize] = {};
    char daylight[kZoneNameSize] = {};
};

struct time_axis_module {
    qdraw_surface *measuring = nullptr;
    zone_names zones;
};

time_axis_module module;

bool is_clock(const TimeAxis *axis) { return axis->params.TimeMode != TIMEMODE_ELAPSED; }

// Compares with the ASCII range, so the result does not follow the runtime locale.
bool is_capital(char c) { return c >= 'A' && c <= 'Z'; }

// The zone name of the runtime's zone text: its capital letters in order, so
// that a zone text in words ("W. Europe Standard Time") reads WEST. The
// zone database gives many zones numeric abbreviations ("+08", "-03",
// "+0630"), which hold no capital at all: such a text is the name as it
// stands, where the capitals alone would leave no name and refuse local time.
void zone_name_of(bool daylight, char out[kZoneNameSize]) {
    char text[kZoneNameSize] = {};
    timeaxis_os_zone_text(daylight, text, sizeof text);
    bool capitals = std::any_of(text, text + strnlen(text, sizeof text), is_capital);
    size_t n = 0;
    // The bound n + 1 leaves room for the terminator, so at most 31 characters are kept.
    for (const char *p = text; *p && n + 1 < kZoneNameSize; p++)
        if (!capitals || is_capital(*p))
            out[n++] = *p;
    out[n] = 0;
}

// Text that does not fit is cut, keeping 255 characters and the terminator: with 250 characters
// used, a text of 10 adds only its first 5. The buffer must already be terminated within its size,
// or the room left would wrap around.
void append(char out[TIMEAXIS_TEXT_SIZE], const char *text) {
    size_t used = strlen(out);
    size_t n = strlen(text);
    if (used + n > TIMEAXIS_TEXT_SIZE - 1)
        n = TIMEAXIS_TEXT_SIZE - 1 - used;
    memcpy(out + used, text, n);
    out[used + n] = 0;
}

void appendf(char out[TIMEAXIS_TEXT_SIZE], const char *format, ...) __attribute__((format(printf, 2, 3)));
void appendf(char out[TIMEAXIS_TEXT_SIZE], const char *format, ...) {
    size_t used = strlen(out);
    va_list args;
    va_start(args, format);
    gen_vsnprintf(out + used, static_cast<int>(TIMEAXIS_TEXT_SIZE - used), format, args);
    va_end(args);
}

// The limit counts the terminator. strftime returns 0 when the result does not fit and leaves the
// buffer's contents unspecified, so terminating at n makes that case append nothing.
void append_strftime(char out[TIMEAXIS_TEXT_SIZE], size_t limit, const char *format, const struct tm *tm) {
    char text[TIMEAXIS_TEXT_SIZE];
    size_t n = strftime(text, limit < sizeof text ? limit : sizeof text, format, tm);
    text[n] = 0;
    append(out, text);
}

bool finer(Unit a, Unit b) { return TimeAxis_UnitSeconds(a) < TimeAxis_UnitSeconds(b); }
bool at_or_finer(Unit a, Unit b) { return TimeAxis_UnitSeconds(a) <= TimeAxis_UnitSeconds(b); }

// One step coarser to finer among the elapsed thousands: Gs, Ms, Ks, none.
Unit lower_elapsed(Unit u) {
    switch (u) {
    case Unit_Gs: return Unit_Ms;
    case Unit_Ms: return Unit_Ks;
    default: return Unit_none;
    }
}

// Before a paradigm is chosen the value is 0, which keeps placeholders at their shorter form.
int32_t label_value(const TimeAxis *axis) { return axis->labelParadigm ? axis->labelParadigm->Label.value : 0; }

void remove_half_spaces(char *text) {
    // Works in place: the write position never passes the read position, because characters are
    // only dropped.
    char *out = text;
    for (const char *p = text; *p; p++)
        if (*p != TIMEAXIS_HALF_SPACE)
            *out++ = *p;
    *out = 0;
}

// The absolute time of a time passed in (clock modes), or the elapsed time
// made positive with its sign.
Time absolute(const TimeAxis *axis, Time t, bool *negative) {
    *negative = false;
    // In the clock modes the sign is never reported, even for a sum below zero.
    if (is_clock(axis)) {
        Time out;
        Time_Add(&out, t, axis->view.BaseTime);
        return out;
    }
    // The magnitude is formed here so that the digit groups come from a positive time; the callers
    // write the minus sign themselves.
    if (t.seconds < 0) {
        Time zero{0, 0}, out;
        Time_Sub(&out, zero, t);
        *negative = true;
        return out;
    }
    return t;
}

} // namespace

void TimeAxis_InitZoneNames() {
    // TimeAxis_SetParams also calls this, so local mode can be accepted before TimeAxis_Init has
    // run, and repeated calls cost nothing.
    if (module.zones.read)
        return;
    zone_name_of(false, module.zones.standard);
    zone_name_of(true, module.zones.daylight);
    module.zones.read = true;
}

// Clears the names in place, so pointers handed out earlier read as empty until the names are read
// again.
void TimeAxis_ResetZoneNames() { module.zones = zone_names{}; }
const char *TimeAxis_StandardZoneName() { return module.zones.standard; }
const char *TimeAxis_DaylightZoneName() { return module.zones.daylight; }
qdraw_surface *TimeAxis_MeasuringSurface() { return module.measuring; }

void TimeAxis_Init() {
    TimeAxis_InitZoneNames();
    if (!module.measuring)
        module.measuring = qdraw_create(1, 1);
}

bool TimeAxis_IsValidFormat(const char *pattern) {
    if (!pattern)
        return false;
    for (const char *p = pattern; *p; p++) {
        if (*p != '%')
            continue;
        // The test for the end comes first because strchr also finds the terminator, which would
        // let a trailing "%" pass. "%d.%m" is accepted; "%e" and "100%" are refused.
        if (!p[1] || !strchr("aAbBcdHIjmMpSUwWxXyYZ%", p[1]))
            return false;
        // Skips the conversion letter, so the second "%" of "%%" does not start a conversion of
        // its own: "%%q" is valid.
        p++;
    }
    return true;
}

bool TimeAxis_SetParams(const TimeAxisParams *params, int32_t *prefWidth, int32_t *prefHeight, char message[256]) {
    if (prefWidth)
        *prefWidth = 0;
    if (prefHeight)
        *prefHeight = 0;
    // The measurements stay in locals until the checks have passed, so a refusal leaves the record
    // unchanged. Without a measuring surface they stay zero.
    qfont_metrics context{}, label{};
    if (module.measuring) {
        // A font slot out of range is measured as slot 0, while the stored parameter keeps the
        // value given.
        qdraw_set_font(module.measuring, params->ContextFont >= 0 && params->ContextFont < QDRAW_NUM_FONTS
                                             ? params->ContextFont
                                             : 0);
        qdraw_text_extent(&context, module.measuring, "0");
        qdraw_set_font(module.measuring,
                       params->LabelFont >= 0 && params->LabelFont < QDRAW_NUM_FONTS ? params->LabelFont : 0);
        qdraw_text_extent(&label, module.measuring, "0");
    }
    // The first failing test supplies the message. Emptiness is tested separately because an empty
    // pattern passes TimeAxis_IsValidFormat. The offset matters only in UTC mode and the zone
    // names only in local mode.
    const char *refusal = nullptr;
    if (!params->DateFormat[0] || !params->MonthFormat[0])
        refusal = "Date and month formats cannot be empty";
    else if (!TimeAxis_IsValidFormat(params->DateFormat) || !TimeAxis_IsValidFormat(params->MonthFormat))
        refusal = "Invalid date or month format string";
    else if (params->TimeMode < 0 || params->TimeMode > 2)
        refusal = "Invalid time mode";
    else if (params->TimeMode == TIMEMODE_UTC && (params->UtcOffsetMinutes < -1440 || params->UtcOffsetMinutes > 1440))
        refusal = "UTC offset must be within +/- one day (1440 minutes)";
    else if (params->TimeMode == TIMEMODE_LOCAL) {
        TimeAxis_InitZoneNames();
        if (!module.zones.standard[0] || !module.zones.daylight[0])
            refusal = "Could not find local time zone name";
        else if (strlen(module.zones.standard) > kMaxZoneName || strlen(module.zones.daylight) > kMaxZoneName)
            refusal = "Local time zone name is too long";
    }
    if (refusal) {
        if (message)
            gen_snprintf(message, 256, "%s", refusal);
        return false;
    }
    // Both patterns are kept terminated whatever the caller's buffers held.
    timeAxis.params = *params;
    timeAxis.params.DateFormat[sizeof timeAxis.params.DateFormat - 1] = 0;
    timeAxis.params.MonthFormat[sizeof timeAxis.params.MonthFormat - 1] = 0;
    timeAxis.contextDigitWidth = context.width;
    timeAxis.contextFontHeight = context.height;
    timeAxis.labelDigitWidth = label.width;
    timeAxis.labelFontHeight = label.height;
    // The text returned by localeconv can be overwritten by later locale calls, so the record
    // keeps a copy.
    const struct lconv *conventions = localeconv();
    const char *point = conventions && conventions->decimal_point ? conventions->decimal_point : ".";
    gen_snprintf(timeAxis.DecimalPoint, sizeof timeAxis.DecimalPoint, "%s", point);
    // Room for twelve context digits: a digit 7 pixels wide gives 84. The height below is worked
    // out from the record, so the new metrics have to be stored first.
    if (prefWidth)
        *prefWidth = 12 * timeAxis.contextDigitWidth;
    if (prefHeight)
        *prefHeight = timeAxis.contextFontHeight + TimeAxis_LabelRowHeight(&timeAxis) + 3 + 1;
    return true;
}

// With choose unset, the paradigm from an earlier layout stays in use. The view remains stored
// even when the layout fails, and the drawable is cleared on both ways out so that the record does
// not keep the caller's surface.
bool TimeAxis_Layout(const TimeAxisView *view, qdraw_surface *drawable, bool choose) {
    timeAxis.view = *view;
    // Only the record's copy becomes absolute: base 1000 and start 5 are stored as 1005. Callers
    // must pass a relative view; passing the record's own view back would add the base twice.
    if (is_clock(&timeAxis)) {
        Time_Add(&timeAxis.view.StartTime, view->StartTime, view->BaseTime);
        Time_Add(&timeAxis.view.EndTime, view->EndTime, view->BaseTime);
    }
    if (timeAxis.view.LabelRoom == 0)
        timeAxis.view.LabelRoom = timeAxis.view.Width;
    timeAxis.drawable = drawable;
    if (choose && !TimeAxis_ChooseParadigm(&timeAxis)) {
        timeAxis.drawable = nullptr;
        return false;
    }
    bool ok = TimeAxis_ComputeLabels(&timeAxis);
    timeAxis.drawable = nullptr;
    return ok;
}

bool TimeAxis_TryLayout(const TimeAxisView *view, bool choose) {
    // Copies the whole record, so the view, scale and paradigm pointer all return to their former
    // values whatever the result.
    TimeAxis saved = timeAxis;
    bool ok = TimeAxis_Layout(view, nullptr, choose);
    timeAxis = saved;
    return ok;
}

namespace {

// The text of a time passed in, at a fixed precision or (Unit_none) at the
// one of its own last nonzero fraction group; a "-" leads a negative elapsed
// time. False, out empty, outside the mode's range.
bool time_text(TimeAxis *axis, Time t, Unit precision, char out[TIMEAXIS_TEXT_SIZE]) {
    out[0] = 0;
    bool negative = false;
    Time a = absolute(axis, t, &negative);
    TimeAxisTime tt;
    if (!Time2TimeAxisTime(axis, &tt, a))
        return false;
    // The finest nonzero group decides: 1.5 s has only milliseconds and reads to Unit_ms, 1.000002
    // s needs Unit_us, and a whole second shows no fraction.
    if (precision == Unit_none)
        precision = tt.ps ? Unit_ps : tt.ns ? Unit_ns : tt.us ? Unit_us : tt.ms ? Unit_ms : Unit_s;
    // Written only after the breakdown has succeeded, so a failure leaves the text empty.
    if (negative)
        append(out, "-");
    TimeAxis_FormatTime(axis, out, &tt, precision, false);
    return true;
}

} // namespace

// The picosecond group is left out, not rounded into the nanoseconds.
bool TimeAxis_TimeToText(Time t, char out[TIMEAXIS_TEXT_SIZE]) { return time_text(&timeAxis, t, Unit_ns, out); }

bool TimeAxis_TimeToLabelText(Time t, char out[TIMEAXIS_TEXT_SIZE]) {
    return time_text(&timeAxis, t, TimeAxis_TextPrecision(&timeAxis)->unit, out);
}

bool TimeAxis_RangeToText(Time start, Time end, char startOut[TIMEAXIS_TEXT_SIZE], char endOut[TIMEAXIS_TEXT_SIZE],
                          char *durationOut) {
    startOut[0] = endOut[0] = 0;
    if (durationOut)
        durationOut[0] = 0;
    bool start_negative = false, end_negative = false;
    Time a = absolute(&timeAxis, start, &start_negative), b = absolute(&timeAxis, end, &end_negative);
    TimeAxisTime ta, tb;
    // Both ends are broken down before either is written, so one bad end leaves both texts empty.
    if (!Time2TimeAxisTime(&timeAxis, &ta, a) || !Time2TimeAxisTime(&timeAxis, &tb, b))
        return false;
    Unit precision = TimeAxis_TextPrecision(&timeAxis)->unit;
    if (start_negative)
        append(startOut, "-");
    TimeAxis_FormatTime(&timeAxis, startOut, &ta, precision, false);
    if (end_negative)
        append(endOut, "-");
    TimeAxis_FormatTime(&timeAxis, endOut, &tb, precision, false);
    if (durationOut) {
        Time d;
        // Uses the times as given: a base time added to both would cancel out, and the values made
        // positive for elapsed text have lost their signs.
        Time_Sub(&d, end, start);
        TimeAxis_DurationText(d, durationOut, false, false);
    }
    return true;
}

bool TimeAxis_FullText(TimeAxis *axis, char out[TIMEAXIS_TEXT_SIZE], Time t) {
    if (!time_text(axis, t, Unit_none, out))
        return false;
    remove_half_spaces(out);
    return true;
}

void TimeAxis_AppendZone(TimeAxis *axis, char out[TIMEAXIS_TEXT_SIZE], const TimeAxisTime *tt) {
    if (axis->params.TimeMode == TIMEMODE_LOCAL) {
        int isdst = tt->tm.tm_isdst;
        // If the call returns, a negative flag takes the standard name below and a value above 1
        // the daylight name.
        if (isdst != 0 && isdst != 1)
            search_assert_fail(false, "T->tm.tm_isdst == 0 || T->tm.tm_isdst == 1", __FILE__, __LINE__);
        append(out, isdst > 0 ? module.zones.daylight : module.zones.standard);
    } else if (axis->params.TimeMode == TIMEMODE_UTC) {
        append(out, "UTC");
        int32_t offset = axis->params.UtcOffsetMinutes;
        if (offset != 0) {
            // Dividing the magnitude keeps the minus sign out of the remainder: -90 reads
            // "UTC-1:30", 330 reads "UTC+5:30" and 60 reads "UTC+1", without minutes.
            int32_t magnitude = offset < 0 ? -offset : offset;
            appendf(out, "%s%d", offset < 0 ? "-" : "+", magnitude / 60);
            if (magnitude % 60)
                appendf(out, ":%02d", magnitude % 60);
        }
    }
}

void TimeAxis_FormatDate(TimeAxis *axis, char out[TIMEAXIS_TEXT_SIZE], const TimeAxisTime *tt, const char *format,
                         Unit precision) {
    if (!(format && format[0])) {
        search_assert_fail(true, "Format && Format[0]", __FILE__, __LINE__);
        return;
    }
    // A date longer than 29 characters does not fit this limit and is left out; the space and the
    // zone still follow.
    append_strftime(out, 30, format, &tt->tm);
    append(out, " ");
    // A time before the view's start shows the zone in effect at the start.
    TimeAxisTime zone_time = *tt;
    Time t;
    TimeAxisTime2Time(&t, axis, tt);
    TimeAxisTime at_start;
    // Only the zone is taken from the start; the date above is still that of the time itself. If
    // the start cannot be broken down, the time keeps its own zone.
    if (Time_Compare(t, axis->view.StartTime) < 0 && Time2TimeAxisTime(axis, &at_start, axis->view.StartTime))
        zone_time = at_start;
    TimeAxis_AppendZone(axis, out, &zone_time);
    // A month can contain a daylight saving change, so its label compares the zone at its
    // beginning with the one a month later and joins the two names with "/" when they differ.
    if (axis->params.TimeMode == TIMEMODE_LOCAL && precision == Unit_month) {
        TimeAxisTime later = *tt;
        Time later_time;
        bool stepped = TimeAxis_AddIncrement(axis, &later, Increment{1, Unit_month});
        if (stepped)
            TimeAxisTime2Time(&later_time, axis, &later);
        // The later point is held to the view's end, so a change beyond the view is not shown.
        // later_time is set only when the step succeeded, and the order of this test keeps it from
        // being read otherwise.
        if (!stepped || Time_Compare(later_time, axis->view.EndTime) > 0) {
            if (!Time2TimeAxisTime(axis, &later, axis->view.EndTime))
                return;
        }
        if (later.tm.tm_isdst != zone_time.tm.tm_isdst) {
            append(out, "/");
            TimeAxis_AppendZone(axis, out, &later);
        }
    }
}

// Writes the groups from coarse to fine, stopping at the precision. 1234567 s has Ms 1, Ks 234 and
// 567 seconds: at Unit_s it reads 1, 234, 567 with half spaces between, at Unit_Ks only 1, 234.
// Leading zero groups are skipped, but at Unit_s or finer the seconds are written even when 0.
// Returns false when nothing was written.
bool TimeAxis_FormatElapsed(TimeAxis *axis, char out[TIMEAXIS_TEXT_SIZE], const TimeAxisTime *tt, Unit precision) {
    (void)axis;
    bool wrote = false;
    // The first group has no leading zeros; later ones are padded to three digits, so 1005 s does
    // not read as 1 and 5.
    auto group = [&](int32_t value) {
        if (wrote)
            appendf(out, "\xFF%03d", value);
        else
            appendf(out, "%d", value);
        wrote = true;
    };
    if (tt->Gs > 0)
        group(tt->Gs);
    if (at_or_finer(precision, Unit_Ms) && (wrote || tt->Ms > 0))
        group(tt->Ms);
    if (at_or_finer(precision, Unit_Ks) && (wrote || tt->Ks > 0))
        group(tt->Ks);
    if (at_or_finer(precision, Unit_s))
        group(tt->tm.tm_sec);
    return wrote;
}

void TimeAxis_FormatTime(TimeAxis *axis, char out[TIMEAXIS_TEXT_SIZE], const TimeAxisTime *tt, Unit precision,
                         bool placeholder) {
    // Remembers where this call began, since the buffer may already hold a minus sign.
    size_t start = strlen(out);
    bool elapsed = !is_clock(axis);
    switch (precision) {
    case Unit_ps:
    case Unit_ns:
    case Unit_us:
    case Unit_ms:
    case Unit_s:
        if (elapsed) {
            TimeAxis_FormatElapsed(axis, out, tt, precision);
        } else {
            TimeAxis_FormatDate(axis, out, tt, axis->params.DateFormat, precision);
            // The limit of 10 exactly fits the nine characters of the time and the terminator.
            append_strftime(out, 10, " %H:%M:%S", &tt->tm);
        }
        if (finer(precision, Unit_s) || placeholder)
            append(out, axis->DecimalPoint);
        // The tests build up: Unit_us writes milliseconds and microseconds. The half space after
        // each group also separates the last one from the "s" suffix in elapsed mode.
        if (at_or_finer(precision, Unit_ms))
            appendf(out, "%03d\xFF", tt->ms);
        if (at_or_finer(precision, Unit_us))
            appendf(out, "%03d\xFF", tt->us);
        if (at_or_finer(precision, Unit_ns))
            appendf(out, "%03d\xFF", tt->ns);
        if (precision == Unit_ps)
            appendf(out, "%03d\xFF", tt->ps);
        // Elapsed 5 s at Unit_s reads "5.XXX"; a label step value of 100 or more adds a half space
        // and a fourth X.
        if (placeholder) {
            append(out, "XXX");
            if (label_value(axis) >= 100)
                append(out, "\xFFX");
        }
        break;
    case Unit_min:
        TimeAxis_FormatDate(axis, out, tt, axis->params.DateFormat, precision);
        append_strftime(out, TIMEAXIS_TEXT_SIZE, " %H:%M", &tt->tm);
        // This placeholder carries its own "s", because the suffix at the end is added only in
        // elapsed mode.
        if (placeholder)
            appendf(out, ":XX%sXs", axis->DecimalPoint);
        break;
    case Unit_hr:
        TimeAxis_FormatDate(axis, out, tt, axis->params.DateFormat, precision);
        append_strftime(out, TIMEAXIS_TEXT_SIZE, " %H:00", &tt->tm);
        break;
    case Unit_day:
        TimeAxis_FormatDate(axis, out, tt, axis->params.DateFormat, precision);
        break;
    case Unit_month:
        TimeAxis_FormatDate(axis, out, tt, axis->params.MonthFormat, precision);
        break;
    case Unit_year:
        append_strftime(out, TIMEAXIS_TEXT_SIZE, "%Y", &tt->tm);
        break;
    case Unit_none:
        break;
    case Unit_Ks:
    case Unit_Ms:
    case Unit_Gs: {
        Unit p = precision;
        if (TimeAxis_FormatElapsed(axis, out, tt, p)) {
            if (placeholder) {
                // The placeholder takes the next finer group, so p moves down before the zeros are
                // filled in. For 5 Ms it gives 5, XXX, 000, or 5, XXX, X00 when the label value is
                // 100 or more. At Unit_Ks no whole group remains below, so the extra X goes after
                // the decimal point.
                p = lower_elapsed(p);
                append(out, "\xFFXXX");
                if (label_value(axis) >= 100) {
                    if (p == Unit_none) {
                        appendf(out, "%sX", axis->DecimalPoint);
                    } else {
                        append(out, "\xFFX00");
                        p = lower_elapsed(p);
                    }
                }
            }
            // Fills the groups below the precision with zeros to keep the number's size: 5 Ms
            // without a placeholder reads 5, 000, 000. Unit_none ends the loop.
            for (; p == Unit_Ks || p == Unit_Ms || p == Unit_Gs; p = lower_elapsed(p))
                append(out, "\xFF" "000");
        } else if ((tt->Gs == 0) && (tt->Ms == 0 || precision == Unit_Gs) &&
                   (tt->Ks == 0 || precision == Unit_Ms || precision == Unit_Gs) && !placeholder) {
            // 500 s at Unit_Ks has no group to write and reads "0s". With a placeholder the text
            // stays empty.
            append(out, "0");
        }
        break;
    }
    default:
        search_assert_fail(true, "0", __FILE__, __LINE__);
        return;
    }
    // The suffix is added only when this call wrote something, so an empty elapsed text does not
    // become a lone "s".
    if (elapsed && strlen(out) > start)
        append(out, "s");
}
