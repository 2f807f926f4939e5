// The time axis of the signal graph: one process-wide record (timeAxis) that
// labels a span of trace time in one of three modes (elapsed time since the
// trace start, local clock time, UTC with a fixed offset), the text of
// times, durations and ranges, the broken-down form of a time with its
// calendar steps, the label paradigms and the layout and drawing of ticks
// and labels on a drawing surface, and the parsing of typed times.
//
// Times passed in are relative to the view's BaseTime in the clock modes and
// plain elapsed times in mode 0. Time texts carry the half-space byte 0xFF
// between digit groups and before unit suffixes; texts that leave the
// display delete it. The record starts in elapsed mode with empty patterns
// and the decimal point "."; TimeAxis_Init reads the zone names and creates
// the measuring surface. Main thread only.
//
// The CSV export's local-time texts: TimeAxis_SetParams with the local-time
// parameters, TimeAxis_Layout over the dataset's view with no surface and
// choose set (both results may be ignored: the stored view is all the text
// needs), then TimeAxis_TimeToText of each time into a TIMEAXIS_TEXT_SIZE
// buffer, which holds an empty text when the time has none.
#pragma once

#include <cstdint>
#include <ctime>

#include "display/qdraw/qdraw.h"
#include "storage/common/zoq_time.h"

// Every time, label, duration and range text fits this many bytes.
constexpr int32_t TIMEAXIS_TEXT_SIZE = 256;
constexpr char TIMEAXIS_HALF_SPACE = '\xFF';

// Time units; Ks, Ms and Gs are 10^3, 10^6 and 10^9 seconds of elapsed time.
// "Finer" and "coarser" compare the lengths, not the numbers.
enum Unit : int32_t {
    Unit_ps = 0,
    Unit_ns = 1,
    Unit_us = 2,
    Unit_ms = 3,
    Unit_s = 4,
    Unit_min = 5,
    Unit_hr = 6,
    Unit_day = 7,
    Unit_month = 8,
    Unit_year = 9,
    Unit_none = 10,
    Unit_Ks = 11,
    Unit_Ms = 12,
    Unit_Gs = 13,
};
// The length of a unit in seconds (none: infinite), for "finer" and "coarser".
double TimeAxis_UnitSeconds(Unit unit);

enum TimeMode : int32_t {
    TIMEMODE_ELAPSED = 0,
    TIMEMODE_LOCAL = 1,
    TIMEMODE_UTC = 2,
};

struct Increment {
    int32_t value;
    Unit unit;
};

// A time broken down: the calendar fields in tm (in elapsed mode only
// tm_sec, the seconds below 1000), thousands of elapsed seconds in groups of
// three digits, and the fraction in groups of three decimal digits.
struct TimeAxisTime {
    struct tm tm;
    int32_t Gs, Ms, Ks;
    int32_t ms, us, ns, ps;
};

struct TimeAxisParams {
    char DateFormat[256];  // strftime pattern of a day
    char MonthFormat[256]; // strftime pattern of a month
    int32_t TimeMode;
    int32_t UtcOffsetMinutes; // in mode 2
    int32_t LabelFont;        // font slots of the tick labels and of the context label
    int32_t ContextFont;
};
static_assert(sizeof(TimeAxisParams) == 528);

struct TimeAxisView {
    Time BaseTime;
    Time StartTime; // relative to BaseTime as given; stored absolute in the clock modes
    Time EndTime;
    int32_t Width, Height;
    int32_t LabelRoom; // pixels for labels; 0 means Width
    int32_t reserved;
};
static_assert(sizeof(TimeAxisView) == 64);

// One row of a paradigm table: how far apart labels stand and how they read,
// three levels of ticks (coarse to fine) and the unit of the context label.
struct LabelParadigm {
    int32_t Placement; // 0 centred on the tick, 1 starting at it, 2 inside the interval after it
    int32_t SpacingDigits;
    Unit ContextUnit;
    const char *LabelFormat; // a width pattern no label text is longer than
    Increment Label;
    Increment Tick[3];
};

constexpr int32_t TIMEAXIS_DECIMAL_POINT_SIZE = 8;

struct TimeAxis {
    TimeAxisParams params;
    TimeAxisView view;
    qdraw_surface *drawable; // only during a drawing layout
    int32_t contextDigitWidth, contextFontHeight;
    int32_t labelFontHeight, labelDigitWidth;
    // The runtime locale's decimal point when the parameters were accepted,
    // a copy of its text; "." until then.
    char DecimalPoint[TIMEAXIS_DECIMAL_POINT_SIZE];
    const LabelParadigm *labelParadigm;
    double pixelsPerSecond;
    Time origin;
    int64_t originPixel;
    uint8_t longDays;
    // The tick levels of the chosen paradigm that measure 6 pixels or more.
    int32_t tickLevels;
};

extern TimeAxis timeAxis;

// ---- Set-up and time text ----

// Reads the zone names and creates the measuring surface; once at start-up.
void TimeAxis_Init();
// The standard and daylight zone abbreviations: the capital letters of the
// runtime's "%Z" text, or the whole text when it holds no capital ("+08"),
// read once per process (again after TimeAxis_ResetZoneNames).
void TimeAxis_InitZoneNames();
const char *TimeAxis_StandardZoneName();
const char *TimeAxis_DaylightZoneName();
void TimeAxis_ResetZoneNames();
// The measuring surface (NULL before TimeAxis_Init).
qdraw_surface *TimeAxis_MeasuringSurface();
// Accepts and stores the parameters, or writes why not into message and
// keeps the previous ones. The preferred size is written either way (0 by
// 0 on failure).
bool TimeAxis_SetParams(const TimeAxisParams *params, int32_t *prefWidth, int32_t *prefHeight, char message[256]);
bool TimeAxis_IsValidFormat(const char *pattern);
// Stores the view and lays out the labels (drawing them on drawable when
// not NULL); choose picks the paradigm first.
bool TimeAxis_Layout(const TimeAxisView *view, qdraw_surface *drawable, bool choose);
// TimeAxis_Layout without a drawable, then the record restored.
bool TimeAxis_TryLayout(const TimeAxisView *view, bool choose);
// The text of a time at nanosecond precision; false, out empty, when the
// time lies outside the mode's range.
bool TimeAxis_TimeToText(Time t, char out[TIMEAXIS_TEXT_SIZE]);
// At the precision of the current scale.
bool TimeAxis_TimeToLabelText(Time t, char out[TIMEAXIS_TEXT_SIZE]);
// Both ends at the precision of the current scale and, with durationOut,
// the duration end - start; false, the texts empty, when either end is out
// of range.
bool TimeAxis_RangeToText(Time start, Time end, char startOut[TIMEAXIS_TEXT_SIZE], char endOut[TIMEAXIS_TEXT_SIZE],
                          char *durationOut);
// A time (relative as for TimeAxis_TimeToText) at the precision of its last
// nonzero fraction group, without 0xFF bytes.
bool TimeAxis_FullText(TimeAxis *axis, char out[TIMEAXIS_TEXT_SIZE], Time t);
// Appends the text of a broken-down time at the precision; placeholder
// writes X digits for the finer part of a context label.
void TimeAxis_FormatTime(TimeAxis *axis, char out[TIMEAXIS_TEXT_SIZE], const TimeAxisTime *tt, Unit precision,
                         bool placeholder);
bool TimeAxis_FormatElapsed(TimeAxis *axis, char out[TIMEAXIS_TEXT_SIZE], const TimeAxisTime *tt, Unit precision);
void TimeAxis_FormatDate(TimeAxis *axis, char out[TIMEAXIS_TEXT_SIZE], const TimeAxisTime *tt, const char *format,
                         Unit precision);
void TimeAxis_AppendZone(TimeAxis *axis, char out[TIMEAXIS_TEXT_SIZE], const TimeAxisTime *tt);

// ---- Paradigms and layout ----

// The paradigm tables of the clock modes (103 rows) and of elapsed time
// (119 rows).
const LabelParadigm *TimeAxis_ParadigmTable(bool elapsed, int32_t *rows);
bool TimeAxis_ChooseParadigm(TimeAxis *axis);
bool TimeAxis_ComputeLabels(TimeAxis *axis);
uint64_t TimeAxis_IncrementToPixels(const Increment *increment, const TimeAxis *axis);
// trunc(seconds x pixelsPerSecond + 0.5); all bits set for a negative, NaN
// or too large product.
uint64_t TimeAxis_SecondsToPixels(const TimeAxis *axis, Time seconds);
int32_t TimeAxis_TimeToPixel(const TimeAxis *axis, Time t);
void TimeAxis_PixelToTime(Time *out, const TimeAxis *axis, int32_t x);
uint64_t TimeAxis_TickSpacing(const TimeAxis *axis, const LabelParadigm *paradigm);
bool TimeAxis_TickIsDecimal(const LabelParadigm *paradigm);
bool TimeAxis_TickIsHalf(const LabelParadigm *paradigm);
int32_t TimeAxis_LabelOffset(const TimeAxis *axis, int32_t labelWidth);
int32_t TimeAxis_LabelRowHeight(const TimeAxis *axis);
// The tick label of a time on the label step.
void TimeAxis_FormatLabel(TimeAxis *axis, char out[TIMEAXIS_TEXT_SIZE], const TimeAxisTime *tt);
void TimeAxis_FormatNumberUnit(char out[TIMEAXIS_TEXT_SIZE], const TimeAxis *axis, bool unpaddedLarge,
                               bool unpaddedSmall, int32_t large, const char *largeUnit, int32_t small,
                               const char *smallUnit);
bool TimeAxis_AtContextBoundary(TimeAxis *axis, const TimeAxisTime *tt);
int32_t TimeAxis_DrawText(qdraw_surface *surface, int32_t x, int32_t y, int32_t font, const char *str, bool draw);
int32_t TimeAxis_DrawTextAt(qdraw_surface *surface, int32_t y, int32_t x, int32_t font, const char *str);
int32_t TimeAxis_TextWidth(const char *str, int32_t font);
void TimeAxis_FillRect(qdraw_surface *surface, int32_t y, int32_t x, int32_t height, int32_t width, pixel_t colour);
void TimeAxis_DrawTick(TimeAxis *axis, int32_t length, int32_t x);
void TimeAxis_DrawBoundaryTick(TimeAxis *axis, int32_t length, int32_t x);
void TimeAxis_DrawTickLabel(TimeAxis *axis, const TimeAxisTime *tt, int32_t x);
void TimeAxis_DrawContextLabel(TimeAxis *axis, const TimeAxisTime *tt, int32_t x);
// The full text of the tick label under (x, y) of the last layout, or false.
bool TimeAxis_LabelAt(int32_t x, int32_t y, char out[TIMEAXIS_TEXT_SIZE]);
bool TimeAxis_FindLabelAt(TimeAxis *axis, int32_t x, int32_t y, char out[TIMEAXIS_TEXT_SIZE]);
bool TimeAxis_LabelTextIfHit(TimeAxis *axis, const TimeAxisTime *tt, int32_t x, char out[TIMEAXIS_TEXT_SIZE]);

// ---- Calendar arithmetic ----

bool Time2TimeAxisTime(TimeAxis *axis, TimeAxisTime *out, Time t);
void TimeAxisTime2Time(Time *out, const TimeAxis *axis, const TimeAxisTime *tt);
// The next three decimal digits of a fraction of 2^-64 s; the fraction keeps
// the remainder.
int32_t TimeAxis_FracTimes1000(uint64_t *fraction);
// value / 1000 s as a fraction, rounded to the nearest 2^-64 s.
uint64_t TimeAxis_FracFromThousandths(int32_t value);
bool TimeAxis_Normalize(TimeAxis *axis, TimeAxisTime *tt);
void TimeAxis_Carry(int32_t *member, int32_t *next, int32_t limit);
bool TimeAxis_NormalizeAligned(TimeAxis *axis, TimeAxisTime *tt, const Increment *increment);
bool TimeAxis_IncrementEqual(const Increment *a, const Increment *b);
bool AtIncrement(const TimeAxis *axis, const TimeAxisTime *tt, Increment increment);
bool TimeAxis_TruncateToIncrement(TimeAxis *axis, TimeAxisTime *tt, Increment increment);
bool TimeAxis_AddIncrement(TimeAxis *axis, TimeAxisTime *tt, Increment increment);
int64_t TimeAxis_UtcToSeconds(const TimeAxisTime *tt, int32_t offsetMinutes);
// mktime of a copy; -2147483648 (below every range) when that fails.
int64_t TimeAxis_LocalToSeconds(const TimeAxisTime *tt);
int64_t TimeAxis_FloorDiv(int64_t a, int64_t divisor);
bool TimeAxis_IsLeapYear(const struct tm *tm);
int32_t TimeAxis_DaysInMonth(const struct tm *tm);
bool TimeAxis_GmTime(int64_t seconds, struct tm *out);
bool TimeAxis_LocalTime(int64_t seconds, struct tm *out);
int64_t TimeAxis_MkTime(struct tm *tm);
bool TimeAxis_TimeInRange(const TimeAxis *axis, Time t);
const Increment *TimeAxis_TextPrecision(const TimeAxis *axis);
// The length of a duration: fixed to three decimals in the unit that fits,
// with 0xFF before the unit; with clockForm in a clock mode, above ten
// minutes as hours, minutes and seconds.
void TimeAxis_DurationText(Time duration, char out[TIMEAXIS_TEXT_SIZE], bool spacedSeconds, bool clockForm);

// ---- Parsing ----

// A typed time ("-" allowed in front) in the global axis's mode, relative to
// BaseTime in the clock modes.
bool TimeAxis_ParseText(const char *text, Time *out);
// Tries the elapsed, local and UTC modes in turn; the mode is restored.
bool TimeAxis_ParseTextAnyMode(const char *text, Time *out);
bool TimeAxis_ParseTime(const char *text, TimeAxis *axis, Time *out);
// At most maxDigits digits as a number; the cursor moves past them.
bool TimeAxis_ParseInt(const char **cursor, int32_t maxDigits, int32_t *out);
bool TimeAxis_ParseLocaleDate(const char **cursor, TimeAxisTime *tt);
bool TimeAxis_ScanNumber(const char **cursor, int32_t maxDigits, int32_t *out);
// The index of the first of count names that is a prefix of the text, or -1.
int32_t TimeAxis_MatchName(const char **cursor, const char (*names)[64], int32_t count);
void TimeAxis_InitLocaleNames();
// The strftime pattern a locale layout conversion ("%x", "%X", "%c") stands for.
void TimeAxis_DeriveLocaleFormats(const char *conversion, char out[64]);
// The derived date pattern of the current time locale.
const char *TimeAxis_LocaleDateFormat();
