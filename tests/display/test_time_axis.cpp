// The time axis: parameters and their refusals, time texts byte for byte
// with their 0xFF group marks in the three modes, calendar arithmetic,
// durations, parsing, paradigm choice and the label layout. Each test pins
// its own time zone with a POSIX TZ string.
#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "display/qdraw/qdraw.h"
#include "display/time_axis/time_axis.h"
#include "locale_builder.h"

namespace {

void use_zone(const char *tz) {
    setenv("TZ", tz, 1);
    tzset();
    TimeAxis_ResetZoneNames();
}

TimeAxisParams params(int32_t mode, int32_t offset = 0, const char *date = "%Y %b %d", const char *month = "%Y %b") {
    TimeAxisParams p{};
    strcpy(p.DateFormat, date);
    strcpy(p.MonthFormat, month);
    p.TimeMode = mode;
    p.UtcOffsetMinutes = offset;
    p.LabelFont = 0;
    p.ContextFont = 1;
    return p;
}

// A fresh record in elapsed mode, no fonts.
class TimeAxisTest : public ::testing::Test {
protected:
    void SetUp() override {
        use_zone("UTC0");
        timeAxis = TimeAxis{};
        timeAxis.DecimalPoint[0] = '.';
        qdraw_fini();
        TimeAxis_Init();
    }
    void TearDown() override { qdraw_fini(); }

    static bool set(const TimeAxisParams &p, std::string *message = nullptr) {
        char text[256] = {};
        int32_t w = -1, h = -1;
        bool ok = TimeAxis_SetParams(&p, &w, &h, text);
        if (message)
            *message = text;
        return ok;
    }
    static std::string text_of(Time t) {
        char out[TIMEAXIS_TEXT_SIZE];
        memset(out, 'Q', sizeof out);
        EXPECT_TRUE(TimeAxis_TimeToText(t, out));
        return out;
    }
    static TimeAxisView view(Time base, Time start, Time end, int32_t width) {
        TimeAxisView v{};
        v.BaseTime = base;
        v.StartTime = start;
        v.EndTime = end;
        v.Width = width;
        v.Height = 40;
        return v;
    }
};

// 123 ns as a fraction, rounded up so its groups read exactly 000 000 123.
uint64_t nanoseconds(uint64_t n) {
    return static_cast<uint64_t>((static_cast<unsigned __int128>(n) << 64) / 1000000000u) + 1;
}

TEST_F(TimeAxisTest, LocalTimeTextsAsTheCsvExportUsesThem) {
    use_zone("XYZ0ABC,M3.5.0,M10.5.0");
    int32_t w = -1, h = -1;
    TimeAxisParams p = params(TIMEMODE_LOCAL);
    ASSERT_TRUE(TimeAxis_SetParams(&p, &w, &h, nullptr));
    EXPECT_EQ(w, 0);
    EXPECT_EQ(h, 18);
    EXPECT_STREQ(TimeAxis_StandardZoneName(), "XYZ");
    EXPECT_STREQ(TimeAxis_DaylightZoneName(), "ABC");
    // 2017-05-09 12:00:00 in daylight time (UTC+1) is 11:00 UTC.
    Time base{1494327600, 0};
    TimeAxisView v = view(base, Time{0, 0}, Time{3600, 0}, w);
    EXPECT_FALSE(TimeAxis_Layout(&v, nullptr, true)); // no fonts: nothing fits
    EXPECT_EQ(Time_Compare(timeAxis.view.StartTime, base), 0);
    EXPECT_EQ(text_of(Time{3, nanoseconds(123)}), "2017 May 09 ABC 12:00:03.000\xFF" "000\xFF" "123\xFF");
    // After the view's start, a winter time has the standard name; a time
    // before the start shows the zone in effect at the start.
    EXPECT_EQ(text_of(Time{1510315200 - 1494327600, 0}), "2017 Nov 10 XYZ 12:00:00.000\xFF" "000\xFF" "000\xFF");
    EXPECT_EQ(text_of(Time{1484049600 - 1494327600, 0}), "2017 Jan 10 ABC 12:00:00.000\xFF" "000\xFF" "000\xFF");
}

TEST_F(TimeAxisTest, ParameterRefusalsKeepThePreviousParameters) {
    struct Case {
        TimeAxisParams p;
        const char *message;
    } cases[] = {
        {params(0, 0, "", "%Y"), "Date and month formats cannot be empty"},
        {params(0, 0, "%Y %Q", "%Y"), "Invalid date or month format string"},
        {params(0, 0, "%Y", "%Y %"), "Invalid date or month format string"},
        {params(3), "Invalid time mode"},
        {params(-1), "Invalid time mode"},
        {params(2, 1441), "UTC offset must be within +/- one day (1440 minutes)"},
        {params(2, -1441), "UTC offset must be within +/- one day (1440 minutes)"},
    };
    ASSERT_TRUE(set(params(2, 60)));
    for (const Case &c : cases) {
        std::string message;
        int32_t w = -1, h = -1;
        EXPECT_FALSE(TimeAxis_SetParams(&c.p, &w, &h, nullptr));
        EXPECT_EQ(w, 0);
        EXPECT_EQ(h, 0);
        EXPECT_FALSE(set(c.p, &message));
        EXPECT_EQ(message, c.message);
        EXPECT_EQ(timeAxis.params.TimeMode, 2);
        EXPECT_EQ(timeAxis.params.UtcOffsetMinutes, 60);
    }
    EXPECT_TRUE(set(params(2, 1440)));
    EXPECT_TRUE(set(params(2, -1440, "%d%% %a %A %b %B %c %H %I %j %m %M %p %S %U %w %W %x %X %y %Y %Z")));
    EXPECT_TRUE(TimeAxis_IsValidFormat("100%%"));
    EXPECT_FALSE(TimeAxis_IsValidFormat("%e"));
    EXPECT_FALSE(TimeAxis_IsValidFormat(nullptr));
}

// Nine capitals, or a numeric abbreviation of eleven characters: both names
// are longer than 8 characters.
TEST_F(TimeAxisTest, ZoneNamesTooLong) {
    struct Case {
        const char *tz;
        const char *name;
    } cases[] = {{"ABCDEFGHI-1", "ABCDEFGHI"}, {"<+0123456789>-1", "+0123456789"}};
    for (const Case &c : cases) {
        use_zone(c.tz);
        std::string message;
        EXPECT_FALSE(set(params(TIMEMODE_LOCAL), &message)) << c.tz;
        EXPECT_EQ(message, "Local time zone name is too long") << c.tz;
        EXPECT_STREQ(TimeAxis_StandardZoneName(), c.name);
    }
}

// When local mode is refused, texts go on in the earlier (elapsed) form with
// a real decimal point.
TEST_F(TimeAxisTest, RefusedLocalModeKeepsTheElapsedTexts) {
    use_zone("<+0123456789>-1");
    std::string message;
    EXPECT_FALSE(set(params(TIMEMODE_LOCAL), &message));
    EXPECT_EQ(message, "Local time zone name is too long");
    EXPECT_EQ(timeAxis.params.TimeMode, 0);
    TimeAxisView v = view(Time{1494327600, 0}, Time{0, 0}, Time{10, 0}, 0);
    EXPECT_FALSE(TimeAxis_Layout(&v, nullptr, true));
    EXPECT_EQ(text_of(Time{2, 0}), "2.000\xFF" "000\xFF" "000\xFFs");
}

TEST_F(TimeAxisTest, UtcZonesWithOffsets) {
    struct Case {
        int32_t offset;
        const char *text;
    } cases[] = {
        {0, "1970 Jan 01 UTC 00:00:00.000\xFF" "000\xFF" "000\xFF"},
        {60, "1970 Jan 01 UTC+1 01:00:00.000\xFF" "000\xFF" "000\xFF"},
        {-330, "1969 Dec 31 UTC-5:30 18:30:00.000\xFF" "000\xFF" "000\xFF"},
        {90, "1970 Jan 01 UTC+1:30 01:30:00.000\xFF" "000\xFF" "000\xFF"},
    };
    for (const Case &c : cases) {
        ASSERT_TRUE(set(params(TIMEMODE_UTC, c.offset)));
        TimeAxisView v = view(Time{0, 0}, Time{0, 0}, Time{10, 0}, 0);
        TimeAxis_Layout(&v, nullptr, false);
        EXPECT_EQ(text_of(Time{0, 0}), c.text) << c.offset;
    }
}

TEST_F(TimeAxisTest, ElapsedTexts) {
    EXPECT_EQ(text_of(Time{-2, 1ull << 63}), "-1.500\xFF" "000\xFF" "000\xFFs");
    EXPECT_EQ(text_of(Time{1234567, 1ull << 63}), "1\xFF" "234\xFF" "567.500\xFF" "000\xFF" "000\xFFs");
    TimeAxisTime tt{};
    char out[TIMEAXIS_TEXT_SIZE] = {};
    TimeAxis_FormatTime(&timeAxis, out, &tt, Unit_Ks, false);
    EXPECT_STREQ(out, "0s");
    ASSERT_TRUE(Time2TimeAxisTime(&timeAxis, &tt, Time{1234567, 1ull << 63}));
    struct Case {
        Unit precision;
        bool placeholder;
        const char *text;
    } cases[] = {
        {Unit_ms, false, "1\xFF" "234\xFF" "567.500\xFFs"},
        {Unit_s, false, "1\xFF" "234\xFF" "567s"},
        {Unit_s, true, "1\xFF" "234\xFF" "567.XXXs"},
        {Unit_Ks, false, "1\xFF" "234\xFF" "000s"},
        {Unit_Ms, false, "1\xFF" "000\xFF" "000s"},
        {Unit_Ms, true, "1\xFFXXX\xFF" "000s"},
        {Unit_Gs, false, "0s"},
        {Unit_ps, false, "1\xFF" "234\xFF" "567.500\xFF" "000\xFF" "000\xFF" "000\xFFs"},
    };
    for (const Case &c : cases) {
        out[0] = 0;
        TimeAxis_FormatTime(&timeAxis, out, &tt, c.precision, c.placeholder);
        EXPECT_EQ(std::string(out), c.text) << c.precision;
    }
    char full[TIMEAXIS_TEXT_SIZE];
    ASSERT_TRUE(TimeAxis_FullText(&timeAxis, full, Time{12, 1ull << 62}));
    EXPECT_STREQ(full, "12.250s");
}

TEST_F(TimeAxisTest, TimesOutOfRangeHaveNoText) {
    char out[TIMEAXIS_TEXT_SIZE];
    memset(out, 'Q', sizeof out);
    EXPECT_FALSE(TimeAxis_TimeToText(Time{2147483648LL, 0}, out));
    EXPECT_STREQ(out, "");
    EXPECT_TRUE(TimeAxis_TimeToText(Time{2147483647LL, 0}, out));
    memset(out, 'Q', sizeof out);
    EXPECT_FALSE(TimeAxis_TimeToText(Time{2147483647LL, 1}, out));
    EXPECT_STREQ(out, "");
    ASSERT_TRUE(set(params(TIMEMODE_UTC)));
    EXPECT_TRUE(TimeAxis_TimeToText(Time{-2147483647LL, 0}, out));
    EXPECT_FALSE(TimeAxis_TimeToText(Time{-2147483648LL, 0}, out));
    EXPECT_FALSE(TimeAxis_TimeToText(Time{2147483648LL, 0}, out));
    char a[TIMEAXIS_TEXT_SIZE], b[TIMEAXIS_TEXT_SIZE], d[TIMEAXIS_TEXT_SIZE];
    memset(a, 'Q', sizeof a);
    EXPECT_FALSE(TimeAxis_RangeToText(Time{0, 0}, Time{2147483648LL, 0}, a, b, d));
    EXPECT_STREQ(a, "");
}

TEST_F(TimeAxisTest, TryLayoutLeavesTheRecordAlone) {
    qdraw_init(false);
    ASSERT_TRUE(set(params(TIMEMODE_UTC, 30)));
    TimeAxisView v = view(Time{1000, 0}, Time{0, 0}, Time{60, 0}, 600);
    ASSERT_TRUE(TimeAxis_Layout(&v, nullptr, true));
    TimeAxis before = timeAxis;
    TimeAxisView other = view(Time{5, 0}, Time{0, 0}, Time{86400 * 3, 0}, 300);
    EXPECT_TRUE(TimeAxis_TryLayout(&other, true));
    EXPECT_EQ(memcmp(&before, &timeAxis, sizeof before), 0);
    TimeAxisView bad = view(Time{5, 0}, Time{10, 0}, Time{0, 0}, 300);
    EXPECT_FALSE(TimeAxis_TryLayout(&bad, true));
    EXPECT_EQ(memcmp(&before, &timeAxis, sizeof before), 0);
}

TEST_F(TimeAxisTest, FractionGroupsAndTheirCarry) {
    // 0.9999999999995 s and more (below 1 s) read 999 999 999 and a ps of
    // 1000, which carries into the next whole second.
    TimeAxisTime tt;
    Time t{41, static_cast<uint64_t>(0.9999999999995L * 18446744073709551616.0L) + 2};
    ASSERT_TRUE(Time2TimeAxisTime(&timeAxis, &tt, t));
    EXPECT_EQ(tt.tm.tm_sec, 42);
    EXPECT_EQ(tt.ms + tt.us + tt.ns + tt.ps, 0);
    uint64_t f = 1ull << 63;
    EXPECT_EQ(TimeAxis_FracTimes1000(&f), 500);
    EXPECT_EQ(f, 0u);
    f = UINT64_MAX;
    EXPECT_EQ(TimeAxis_FracTimes1000(&f), 999);
    EXPECT_EQ(TimeAxis_FracFromThousandths(500), 1ull << 63);
    EXPECT_EQ(TimeAxis_FracFromThousandths(0), 0u);
    // Every group value survives a round trip through a Time.
    for (int v = 0; v < 1000; v++) {
        for (int group = 0; group < 4; group++) {
            TimeAxisTime in{};
            in.tm.tm_sec = 7;
            (&in.ms)[group] = v;
            Time back;
            TimeAxisTime2Time(&back, &timeAxis, &in);
            TimeAxisTime out;
            ASSERT_TRUE(Time2TimeAxisTime(&timeAxis, &out, back));
            ASSERT_EQ(std::vector<int>({out.tm.tm_sec, out.ms, out.us, out.ns, out.ps}),
                      std::vector<int>({7, group == 0 ? v : 0, group == 1 ? v : 0, group == 2 ? v : 0,
                                        group == 3 ? v : 0}))
                << "group " << group << " value " << v;
        }
    }
}

TEST_F(TimeAxisTest, CalendarArithmetic) {
    ASSERT_TRUE(set(params(TIMEMODE_UTC, 90)));
    TimeAxisTime tt;
    ASSERT_TRUE(Time2TimeAxisTime(&timeAxis, &tt, Time{86400, 0}));
    EXPECT_EQ(std::vector<int>({tt.tm.tm_year, tt.tm.tm_mon, tt.tm.tm_mday, tt.tm.tm_hour, tt.tm.tm_min}),
              std::vector<int>({70, 0, 2, 1, 30}));
    Time back;
    TimeAxisTime2Time(&back, &timeAxis, &tt);
    EXPECT_EQ(back.seconds, 86400);
    struct tm y{};
    y.tm_year = 200;
    EXPECT_FALSE(TimeAxis_IsLeapYear(&y));
    y.tm_mon = 1;
    EXPECT_EQ(TimeAxis_DaysInMonth(&y), 28);
    y.tm_year = 100;
    EXPECT_TRUE(TimeAxis_IsLeapYear(&y));
    EXPECT_EQ(TimeAxis_DaysInMonth(&y), 29);
    EXPECT_EQ(TimeAxis_FloorDiv(-7, 2), -4);
    EXPECT_EQ(TimeAxis_FloorDiv(7, 2), 3);
    EXPECT_EQ(TimeAxis_FloorDiv(-8, 2), -4);
    // Calendar seconds agree with the runtime over a wide range.
    for (int64_t s = -2147483647LL; s < 2147483647LL; s += 86400LL * 37 + 3671) {
        TimeAxisTime g{};
        ASSERT_TRUE(TimeAxis_GmTime(s, &g.tm));
        ASSERT_EQ(TimeAxis_UtcToSeconds(&g, 0), s);
        ASSERT_EQ(TimeAxis_UtcToSeconds(&g, 90), s - 5400);
    }
    // Truncating 2017-05-30 to 5-day steps with long days gives the 25th.
    ASSERT_TRUE(set(params(TIMEMODE_UTC)));
    ASSERT_TRUE(Time2TimeAxisTime(&timeAxis, &tt, Time{1496145600, 0})); // 2017-05-30 12:00
    timeAxis.longDays = 1;
    ASSERT_TRUE(TimeAxis_TruncateToIncrement(&timeAxis, &tt, Increment{5, Unit_day}));
    EXPECT_EQ(tt.tm.tm_mday, 25);
    EXPECT_EQ(tt.tm.tm_hour, 0);
    // Advancing: 5-day steps with long days jump from the 25th to the 1st.
    ASSERT_TRUE(TimeAxis_AddIncrement(&timeAxis, &tt, Increment{5, Unit_day}));
    EXPECT_EQ(std::vector<int>({tt.tm.tm_mon, tt.tm.tm_mday}), std::vector<int>({5, 1}));
    timeAxis.longDays = 0;
    // Months and years carry; the 31st of a month steps to the 1st of the next.
    ASSERT_TRUE(Time2TimeAxisTime(&timeAxis, &tt, Time{1512086400, 0})); // 2017-12-01
    ASSERT_TRUE(TimeAxis_AddIncrement(&timeAxis, &tt, Increment{1, Unit_month}));
    EXPECT_EQ(std::vector<int>({tt.tm.tm_year, tt.tm.tm_mon, tt.tm.tm_mday}), std::vector<int>({118, 0, 1}));
    ASSERT_TRUE(Time2TimeAxisTime(&timeAxis, &tt, Time{1485820800, 0})); // 2017-01-31
    ASSERT_TRUE(TimeAxis_AddIncrement(&timeAxis, &tt, Increment{1, Unit_day}));
    EXPECT_EQ(std::vector<int>({tt.tm.tm_mon, tt.tm.tm_mday}), std::vector<int>({1, 1}));
    ASSERT_TRUE(TimeAxis_TruncateToIncrement(&timeAxis, &tt, Increment{10, Unit_year}));
    EXPECT_EQ(std::vector<int>({tt.tm.tm_year, tt.tm.tm_mon, tt.tm.tm_mday}), std::vector<int>({110, 0, 1}));
    // Out of the range: false.
    ASSERT_TRUE(Time2TimeAxisTime(&timeAxis, &tt, Time{2147480000, 0})); // 2038-01-19 02:13:20
    ASSERT_TRUE(TimeAxis_TruncateToIncrement(&timeAxis, &tt, Increment{1, Unit_day}));
    EXPECT_FALSE(TimeAxis_AddIncrement(&timeAxis, &tt, Increment{1, Unit_day}));
}

TEST_F(TimeAxisTest, DaylightSavingStepsStayOnWholeDaysAndHours) {
    use_zone("XYZ0ABC,M3.5.0,M10.5.0");
    ASSERT_TRUE(set(params(TIMEMODE_LOCAL)));
    // 2017-03-25 00:00 XYZ (UTC): daylight saving begins the next night.
    TimeAxisTime tt;
    ASSERT_TRUE(Time2TimeAxisTime(&timeAxis, &tt, Time{1490400000, 0}));
    ASSERT_EQ(tt.tm.tm_mday, 25);
    ASSERT_EQ(tt.tm.tm_hour, 0);
    for (int i = 0; i < 3; i++)
        ASSERT_TRUE(TimeAxis_AddIncrement(&timeAxis, &tt, Increment{1, Unit_day}));
    EXPECT_EQ(std::vector<int>({tt.tm.tm_mday, tt.tm.tm_hour, tt.tm.tm_isdst}), std::vector<int>({28, 0, 1}));
    // Hours across the missing hour 02:00 XYZ of the 26th, which reads 03:00 ABC.
    ASSERT_TRUE(Time2TimeAxisTime(&timeAxis, &tt, Time{1490486400, 0})); // 26th 00:00 XYZ
    ASSERT_TRUE(TimeAxis_AddIncrement(&timeAxis, &tt, Increment{1, Unit_hr}));
    EXPECT_EQ(std::vector<int>({tt.tm.tm_hour, tt.tm.tm_isdst}), std::vector<int>({1, 0}));
    ASSERT_TRUE(TimeAxis_AddIncrement(&timeAxis, &tt, Increment{1, Unit_hr}));
    EXPECT_EQ(std::vector<int>({tt.tm.tm_hour, tt.tm.tm_isdst}), std::vector<int>({3, 1}));
    EXPECT_EQ(TimeAxis_LocalToSeconds(&tt), 1490493600);
    // And back out of daylight saving on 2017-10-29: days stay at midnight.
    ASSERT_TRUE(Time2TimeAxisTime(&timeAxis, &tt, Time{1509145200, 0})); // 28th 00:00 ABC
    ASSERT_EQ(std::vector<int>({tt.tm.tm_mday, tt.tm.tm_hour, tt.tm.tm_isdst}), std::vector<int>({28, 0, 1}));
    for (int i = 0; i < 2; i++)
        ASSERT_TRUE(TimeAxis_AddIncrement(&timeAxis, &tt, Increment{1, Unit_day}));
    EXPECT_EQ(std::vector<int>({tt.tm.tm_mday, tt.tm.tm_hour, tt.tm.tm_isdst}), std::vector<int>({30, 0, 0}));
}

// Central European time with its rules spelt out, so that the test does not
// depend on the rules the C library assumes for a zone given without them:
// on 2017-03-26 the clocks go from 02:00 CET to 03:00 CEST, on 2017-10-29
// from 03:00 CEST back to 02:00 CET.
constexpr const char *kCentralEurope = "CET-1CEST,M3.5.0,M10.5.0/3";
constexpr int64_t kSpringNight = 1490482800; // 2017-03-26 00:00 CET
constexpr int64_t kAutumnNight = 1509228000; // 2017-10-29 00:00 CEST

std::string local_clock(const TimeAxisTime &tt) {
    char out[32];
    snprintf(out, sizeof out, "%02d %02d:%02d %s", tt.tm.tm_mday, tt.tm.tm_hour, tt.tm.tm_min,
             tt.tm.tm_isdst ? "CEST" : "CET");
    return out;
}

// Steps of whole hours through both nights: every step moves forward and
// lies on the step's grid of local hours. Two-hour steps pass the skipped
// 02:00 of the spring night on to 04:00 CEST.
TEST_F(TimeAxisTest, HourStepsThroughTheNightsOfTheClockChanges) {
    use_zone(kCentralEurope);
    ASSERT_TRUE(set(params(TIMEMODE_LOCAL)));
    struct Case {
        int64_t from;
        int32_t hours;
        const char *steps;
    } cases[] = {
        {kSpringNight, 1, "26 00:00 CET, 26 01:00 CET, 26 03:00 CEST, 26 04:00 CEST, 26 05:00 CEST"},
        {kSpringNight, 2, "26 00:00 CET, 26 04:00 CEST, 26 06:00 CEST, 26 08:00 CEST, 26 10:00 CEST"},
        {kSpringNight, 3, "26 00:00 CET, 26 03:00 CEST, 26 06:00 CEST, 26 09:00 CEST, 26 12:00 CEST"},
        {kSpringNight, 6, "26 00:00 CET, 26 06:00 CEST, 26 12:00 CEST, 26 18:00 CEST, 27 00:00 CEST"},
        {kSpringNight, 12, "26 00:00 CET, 26 12:00 CEST, 27 00:00 CEST, 27 12:00 CEST, 28 00:00 CEST"},
        {kAutumnNight, 1, "29 00:00 CEST, 29 01:00 CEST, 29 02:00 CEST, 29 02:00 CET, 29 03:00 CET"},
        {kAutumnNight, 2, "29 00:00 CEST, 29 02:00 CEST, 29 04:00 CET, 29 06:00 CET, 29 08:00 CET"},
        {kAutumnNight, 3, "29 00:00 CEST, 29 03:00 CET, 29 06:00 CET, 29 09:00 CET, 29 12:00 CET"},
        {kAutumnNight, 6, "29 00:00 CEST, 29 06:00 CET, 29 12:00 CET, 29 18:00 CET, 30 00:00 CET"},
        {kAutumnNight, 12, "29 00:00 CEST, 29 12:00 CET, 30 00:00 CET, 30 12:00 CET, 31 00:00 CET"},
    };
    for (const Case &c : cases) {
        testing::internal::CaptureStderr();
        TimeAxisTime tt;
        ASSERT_TRUE(Time2TimeAxisTime(&timeAxis, &tt, Time{c.from, 0}));
        std::string steps = local_clock(tt);
        Time previous{c.from, 0}, now{};
        bool forward = true;
        for (int i = 0; i < 4; i++) {
            EXPECT_TRUE(TimeAxis_AddIncrement(&timeAxis, &tt, Increment{c.hours, Unit_hr}));
            steps += ", " + local_clock(tt);
            TimeAxisTime2Time(&now, &timeAxis, &tt);
            forward = forward && Time_Compare(now, previous) > 0;
            previous = now;
        }
        std::string complaints = testing::internal::GetCapturedStderr();
        EXPECT_EQ(steps, c.steps) << c.hours << " hours from " << c.from;
        EXPECT_TRUE(forward) << c.hours << " hours from " << c.from;
        EXPECT_EQ(complaints, "") << c.hours << " hours from " << c.from;
    }
}

// Truncating every quarter hour of both nights to whole hours gives a time
// on the grid, not after the time truncated and less than a step and the
// changed hour before it; 03:30 CEST of the spring night truncates to two
// hours as 00:00 CET, since 02:00 does not exist.
TEST_F(TimeAxisTest, TruncatingToHoursThroughTheNightsOfTheClockChanges) {
    use_zone(kCentralEurope);
    ASSERT_TRUE(set(params(TIMEMODE_LOCAL)));
    testing::internal::CaptureStderr();
    std::string failures;
    for (int64_t night : {kSpringNight, kAutumnNight})
        for (int32_t hours : {1, 2, 3, 6, 12})
            for (int64_t t = night; t < night + 86400; t += 900) {
                TimeAxisTime tt;
                ASSERT_TRUE(Time2TimeAxisTime(&timeAxis, &tt, Time{t, 0}));
                std::string before = local_clock(tt);
                Increment step{hours, Unit_hr};
                EXPECT_TRUE(TimeAxis_TruncateToIncrement(&timeAxis, &tt, step));
                Time truncated;
                TimeAxisTime2Time(&truncated, &timeAxis, &tt);
                if (!AtIncrement(&timeAxis, &tt, step) || truncated.seconds > t ||
                    truncated.seconds <= t - (hours + 1) * 3600)
                    failures += before + " to " + std::to_string(hours) + " h: " + local_clock(tt) + "\n";
            }
    TimeAxisTime tt;
    ASSERT_TRUE(Time2TimeAxisTime(&timeAxis, &tt, Time{kSpringNight + 9000, 0})); // 03:30 CEST
    EXPECT_TRUE(TimeAxis_TruncateToIncrement(&timeAxis, &tt, Increment{2, Unit_hr}));
    EXPECT_EQ(local_clock(tt), "26 00:00 CET");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(failures, "");
}

// Zones that change their clocks at local midnight. In the first, standard
// time is UTC-3 and daylight time runs from the first Sunday of October at
// 00:00, when the clocks go on to 01:00 (2017-10-01, 2018-10-07), to the
// third Sunday of March at 00:00, when they go back to 23:00 (2018-03-18).
// In the second the clocks go on at the start of every year and back on
// April 1st, so every January 1st starts at 01:00. In the third the clocks
// go on across midnight, from 23:30 to 00:30 (2017-10-08 starts at 00:30).
constexpr const char *kSpringAtMidnight = "XST3XDT,M10.1.0/0,M3.3.0/0";
constexpr const char *kNewYearAtMidnight = "YST3YDT,J1/0,J91/0";
constexpr const char *kSpringAcrossMidnight = "ZST3ZDT,M10.1.6/23:30,M3.3.0/0";

// The real time of a broken-down local time, as the runtime reads it.
std::string local_date_clock(const TimeAxisTime &tt) {
    Time t;
    TimeAxisTime2Time(&t, &timeAxis, &tt);
    struct tm tm {};
    if (!TimeAxis_LocalTime(t.seconds, &tm))
        return "out of range";
    char out[64];
    strftime(out, sizeof out, "%Y-%m-%d %H:%M %Z", &tm);
    return out;
}

// Steps of days, weeks, months and years land on local midnight, or on the
// first instant of a day whose midnight the clocks skip, and the step after
// that is back on midnight; through the autumn nights they stay on midnight.
TEST_F(TimeAxisTest, CalendarStepsThroughClockChangesAtMidnight) {
    struct Case {
        const char *zone;
        int64_t from;
        Increment step;
        const char *steps;
    } cases[] = {
        {kSpringAtMidnight, 1506740400, {1, Unit_day},
         "2017-09-30 00:00 XST, 2017-10-01 01:00 XDT, 2017-10-02 00:00 XDT, 2017-10-03 00:00 XDT, 2017-10-04 00:00 XDT"},
        {kSpringAtMidnight, 1506567600, {2, Unit_day},
         "2017-09-28 00:00 XST, 2017-09-30 00:00 XST, 2017-10-01 01:00 XDT, 2017-10-02 00:00 XDT, 2017-10-04 00:00 XDT"},
        {kSpringAtMidnight, 1506567600, {7, Unit_day},
         "2017-09-28 00:00 XST, 2017-10-01 01:00 XDT, 2017-10-07 00:00 XDT, 2017-10-14 00:00 XDT, 2017-10-21 00:00 XDT"},
        {kSpringAtMidnight, 1538362800, {7, Unit_day},
         "2018-10-01 00:00 XST, 2018-10-07 01:00 XDT, 2018-10-14 00:00 XDT, 2018-10-21 00:00 XDT, 2018-10-28 00:00 XDT"},
        {kSpringAtMidnight, 1501556400, {1, Unit_month},
         "2017-08-01 00:00 XST, 2017-09-01 00:00 XST, 2017-10-01 01:00 XDT, 2017-11-01 00:00 XDT, 2017-12-01 00:00 XDT"},
        {kSpringAtMidnight, 1521165600, {1, Unit_day},
         "2018-03-16 00:00 XDT, 2018-03-17 00:00 XDT, 2018-03-18 00:00 XST, 2018-03-19 00:00 XST, 2018-03-20 00:00 XST"},
        {kSpringAtMidnight, 1521165600, {2, Unit_day},
         "2018-03-16 00:00 XDT, 2018-03-18 00:00 XST, 2018-03-20 00:00 XST, 2018-03-22 00:00 XST, 2018-03-24 00:00 XST"},
        {kSpringAtMidnight, 1520992800, {7, Unit_day},
         "2018-03-14 00:00 XDT, 2018-03-21 00:00 XST, 2018-03-28 00:00 XST, 2018-04-01 00:00 XST, 2018-04-07 00:00 XST"},
        {kSpringAtMidnight, 1517450400, {1, Unit_month},
         "2018-02-01 00:00 XDT, 2018-03-01 00:00 XDT, 2018-04-01 00:00 XST, 2018-05-01 00:00 XST, 2018-06-01 00:00 XST"},
        {kSpringAtMidnight, 1451613600, {1, Unit_year},
         "2016-01-01 00:00 XDT, 2017-01-01 00:00 XDT, 2018-01-01 00:00 XDT, 2019-01-01 00:00 XDT, 2020-01-01 00:00 XDT"},
        {kNewYearAtMidnight, 1514602800, {1, Unit_day},
         "2017-12-30 00:00 YST, 2017-12-31 00:00 YST, 2018-01-01 01:00 YDT, 2018-01-02 00:00 YDT, 2018-01-03 00:00 YDT"},
        {kNewYearAtMidnight, 1509505200, {1, Unit_month},
         "2017-11-01 00:00 YST, 2017-12-01 00:00 YST, 2018-01-01 01:00 YDT, 2018-02-01 00:00 YDT, 2018-03-01 00:00 YDT"},
        {kNewYearAtMidnight, 1517450400, {1, Unit_month},
         "2018-02-01 00:00 YDT, 2018-03-01 00:00 YDT, 2018-04-01 00:00 YST, 2018-05-01 00:00 YST, 2018-06-01 00:00 YST"},
        {kNewYearAtMidnight, 1451617200, {1, Unit_year},
         "2016-01-01 01:00 YDT, 2017-01-01 01:00 YDT, 2018-01-01 01:00 YDT, 2019-01-01 01:00 YDT, 2020-01-01 01:00 YDT"},
        {kSpringAcrossMidnight, 1507258800, {1, Unit_day},
         "2017-10-06 00:00 ZST, 2017-10-07 00:00 ZST, 2017-10-08 00:30 ZDT, 2017-10-09 00:00 ZDT, 2017-10-10 00:00 ZDT"},
    };
    for (const Case &c : cases) {
        use_zone(c.zone);
        ASSERT_TRUE(set(params(TIMEMODE_LOCAL)));
        testing::internal::CaptureStderr();
        TimeAxisTime tt;
        ASSERT_TRUE(Time2TimeAxisTime(&timeAxis, &tt, Time{c.from, 0}));
        std::string steps = local_date_clock(tt);
        bool on_step = AtIncrement(&timeAxis, &tt, c.step);
        for (int i = 0; i < 4; i++) {
            EXPECT_TRUE(TimeAxis_AddIncrement(&timeAxis, &tt, c.step));
            steps += ", " + local_date_clock(tt);
            on_step = on_step && AtIncrement(&timeAxis, &tt, c.step);
        }
        std::string complaints = testing::internal::GetCapturedStderr();
        EXPECT_EQ(steps, c.steps) << c.zone << " " << c.step.value << " x " << c.step.unit << " from " << c.from;
        EXPECT_TRUE(on_step) << c.zone << " " << c.step.value << " x " << c.step.unit << " from " << c.from;
        EXPECT_EQ(complaints, "") << c.zone << " " << c.step.value << " x " << c.step.unit << " from " << c.from;
    }
}

// Truncating any quarter hour of a day whose midnight the clocks skip to
// days, weeks, months or years gives that day's first instant (the first
// time that does not is reported).
TEST_F(TimeAxisTest, TruncatingToDaysOnADayWithoutMidnight) {
    struct Case {
        const char *zone;
        int64_t first_instant; // the day runs 23 hours from here
        Increment step;
        const char *truncated;
    } cases[] = {
        {kSpringAtMidnight, 1506826800, {1, Unit_day}, "2017-10-01 01:00 XDT"},
        {kSpringAtMidnight, 1506826800, {1, Unit_month}, "2017-10-01 01:00 XDT"},
        {kSpringAtMidnight, 1538881200, {7, Unit_day}, "2018-10-07 01:00 XDT"},
        {kNewYearAtMidnight, 1514775600, {1, Unit_year}, "2018-01-01 01:00 YDT"},
        {kSpringAcrossMidnight, 1507429800, {1, Unit_day}, "2017-10-08 00:30 ZDT"},
    };
    std::string failures;
    for (const Case &c : cases) {
        use_zone(c.zone);
        ASSERT_TRUE(set(params(TIMEMODE_LOCAL)));
        testing::internal::CaptureStderr();
        for (int64_t t = c.first_instant; t < c.first_instant + 23 * 3600; t += 900) {
            TimeAxisTime tt;
            ASSERT_TRUE(Time2TimeAxisTime(&timeAxis, &tt, Time{t, 0}));
            std::string before = local_date_clock(tt);
            EXPECT_TRUE(TimeAxis_TruncateToIncrement(&timeAxis, &tt, c.step));
            if (local_date_clock(tt) != c.truncated || !AtIncrement(&timeAxis, &tt, c.step)) {
                failures += before + " to " + std::to_string(c.step.value) + " x " + std::to_string(c.step.unit) +
                            ": " + local_date_clock(tt) + "\n";
                break;
            }
        }
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << c.zone << " " << c.truncated;
    }
    EXPECT_EQ(failures, "");
}

// Views across the night without midnight lay out their days, 10-day steps
// and months without a complaint.
TEST_F(TimeAxisTest, LayoutsAcrossTheDayWithoutMidnight) {
    use_zone(kSpringAtMidnight);
    qdraw_init(false);
    ASSERT_TRUE(set(params(TIMEMODE_LOCAL)));
    const int64_t night = 1506740400 + 86400; // 2017-10-01 00:00 XST, the change
    struct Case {
        int64_t from, to;
        Unit label;
    } cases[] = {
        {night - 4 * 86400, night + 3 * 86400, Unit_day},
        {night - 30 * 86400, night + 60 * 86400, Unit_day},
        {night - 300 * 86400, night + 400 * 86400, Unit_month},
    };
    for (const Case &c : cases) {
        constexpr int32_t width = 480, height = 52;
        qdraw_surface *s = qdraw_create(width, height);
        TimeAxisView v = view(Time{0, 0}, Time{c.from, 0}, Time{c.to, 0}, width);
        v.Height = height;
        testing::internal::CaptureStderr();
        bool laid_out = TimeAxis_Layout(&v, s, true);
        std::string complaints = testing::internal::GetCapturedStderr();
        qdraw_destroy(s);
        ASSERT_TRUE(laid_out) << c.from;
        ASSERT_NE(timeAxis.labelParadigm, nullptr);
        EXPECT_EQ(timeAxis.labelParadigm->Label.unit, c.label) << c.from;
        EXPECT_EQ(complaints, "") << c.from;
    }
}

// Six days across the spring change on 480 pixels take days as labels and
// two hours as the finest ticks: every tick stands at a whole even hour of
// local time, 04:00 CEST following 00:00 CET on the 26th.
TEST_F(TimeAxisTest, TwoHourTicksAcrossTheSpringChange) {
    use_zone(kCentralEurope);
    qdraw_init(false);
    ASSERT_TRUE(set(params(TIMEMODE_LOCAL)));
    constexpr int32_t width = 480, height = 52;
    const int64_t start = kSpringNight - 3 * 86400, end = kSpringNight + 3 * 86400 - 3600; // 23rd to 29th, 00:00
    qdraw_surface *s = qdraw_create(width, height);
    TimeAxisView v = view(Time{0, 0}, Time{start, 0}, Time{end, 0}, width);
    v.Height = height;
    testing::internal::CaptureStderr();
    bool laid_out = TimeAxis_Layout(&v, s, true);
    std::string complaints = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(laid_out);
    ASSERT_NE(timeAxis.labelParadigm, nullptr);
    EXPECT_EQ(timeAxis.labelParadigm->Label.unit, Unit_day);
    const Increment &finest = timeAxis.labelParadigm->Tick[timeAxis.tickLevels - 1];
    EXPECT_EQ(std::vector<int>({finest.value, finest.unit}), std::vector<int>({2, Unit_hr}));
    // The columns of the even local hours, from the real time of each hour.
    std::vector<int32_t> expected;
    for (int64_t t = start; t <= end; t += 3600) {
        TimeAxisTime tt;
        ASSERT_TRUE(Time2TimeAxisTime(&timeAxis, &tt, Time{t, 0}));
        int32_t x = TimeAxis_TimeToPixel(&timeAxis, Time{t, 0});
        if (tt.tm.tm_hour % 2 == 0 && x > 0 && x < width - 1)
            expected.push_back(x);
    }
    // The drawn ticks: opaque black just below the frame's top row.
    std::vector<int32_t> ticks;
    for (int32_t x = 1; x < width - 1; x++) {
        pixel_t p = 0;
        ASSERT_TRUE(qdraw_get_pixel(s, x, 1, &p));
        if (p == 0xFF000000u)
            ticks.push_back(x);
    }
    EXPECT_EQ(ticks, expected);
    EXPECT_EQ(complaints, "");
    qdraw_destroy(s);
}

TEST_F(TimeAxisTest, Durations) {
    struct Case {
        Time d;
        bool spaced, clock;
        int32_t mode;
        const char *text;
    } cases[] = {
        {{0, 0}, false, false, 0, "0.000\xFFs"},
        {{0, static_cast<uint64_t>(0.9999996 * 18446744073709551616.0)}, false, false, 0, "1.000\xFFs"},
        {{3725, 0}, false, true, 2, "01h 02m 05s"},
        {{725, 0}, false, true, 1, "12m 05s"},
        {{3725, 0}, false, true, 0, "3.725\xFFKs"},
        {{3725, 0}, false, false, 2, "3.725\xFFKs"},
        {{90, 0}, true, false, 0, "90.000\xFF s"},
        {{0, 18446744073709ull}, false, false, 0, "1.000\xFFus"},
        {{5000000000LL, 0}, false, false, 0, "5.000\xFFGs"},
        {{2000000, 0}, false, false, 0, "2.000\xFFMs"},
    };
    use_zone("XYZ0");
    for (const Case &c : cases) {
        timeAxis.params.TimeMode = c.mode;
        char out[TIMEAXIS_TEXT_SIZE];
        TimeAxis_DurationText(c.d, out, c.spaced, c.clock);
        EXPECT_EQ(std::string(out), c.text) << c.d.seconds;
    }
}

// Durations that round up to 1000 of a unit read as 1 of the next, also
// where the decimal point is a comma (the formatter writes the locale's).
TEST_F(TimeAxisTest, DurationsRoundingUpToTheNextUnitInEveryLocale) {
    struct Case {
        Time d;
        bool spaced;
        const char *text; // '#' for the decimal point
    } cases[] = {
        {{0, static_cast<uint64_t>(0.9999996 * 18446744073709551616.0)}, false, "1#000\xFFs"},
        {{0, static_cast<uint64_t>(0.9999996 * 18446744073709551616.0)}, true, "1#000\xFF s"},
        {{999999, static_cast<uint64_t>(0.9999 * 18446744073709551616.0)}, false, "1#000\xFFMs"},
        {{0, static_cast<uint64_t>(0.0009999996 * 18446744073709551616.0)}, false, "1#000\xFFms"},
        {{999, static_cast<uint64_t>(0.9999996 * 18446744073709551616.0)}, false, "1#000\xFFKs"},
        {{3725, 0}, false, "3#725\xFFKs"},
        {{90, 0}, true, "90#000\xFF s"},
    };
    ASSERT_EQ(testutil::locale_error("de_DE.UTF-8"), "");
    setenv("LOCPATH", testutil::kLocaleDir.c_str(), 1);
    struct Restore {
        ~Restore() { setlocale(LC_NUMERIC, "C"); }
    } restore;
    for (const char *locale : {"C", "de_DE.UTF-8"}) {
        ASSERT_NE(setlocale(LC_NUMERIC, locale), nullptr) << locale;
        char point = strcmp(locale, "C") == 0 ? '.' : ',';
        for (const Case &c : cases) {
            std::string expected = c.text;
            expected[expected.find('#')] = point;
            char out[TIMEAXIS_TEXT_SIZE];
            TimeAxis_DurationText(c.d, out, c.spaced, false);
            EXPECT_EQ(std::string(out), expected) << locale << ", " << c.d.seconds;
        }
    }
}

TEST_F(TimeAxisTest, ParsingElapsedTimes) {
    struct Case {
        const char *text;
        bool ok;
        int64_t seconds;
        int32_t ms, ps;
    } cases[] = {
        {"1.5", true, 1, 500, 0},
        {"  12s", true, 12, 0, 0},
        {"12 s ", true, 12, 0, 0},
        {"1 .5", false, 0, 0, 0},
        {"1.", false, 0, 0, 0},
        {"1.0000000000015", true, 1, 0, 2},
        {"1234567.25", true, 1234567, 250, 0},
        {"x", false, 0, 0, 0},
        {"1.5 t", false, 0, 0, 0},
        {"3000000000", false, 0, 0, 0},
        {"-2.5", true, -3, 500, 0},
    };
    for (const Case &c : cases) {
        Time t{};
        ASSERT_EQ(TimeAxis_ParseText(c.text, &t), c.ok) << c.text;
        if (!c.ok)
            continue;
        EXPECT_EQ(t.seconds, c.seconds) << c.text;
        TimeAxisTime tt;
        Time positive = t;
        if (t.seconds < 0)
            Time_Sub(&positive, Time{0, 0}, t);
        ASSERT_TRUE(Time2TimeAxisTime(&timeAxis, &tt, positive));
        EXPECT_EQ(tt.ms, c.ms) << c.text;
        EXPECT_EQ(tt.ps, c.ps) << c.text;
    }
}

TEST_F(TimeAxisTest, ParsingClockTimes) {
    use_zone("XYZ0ABC,M3.5.0,M10.5.0");
    EXPECT_STREQ(TimeAxis_LocaleDateFormat(), "%m/%d/%y");
    ASSERT_TRUE(set(params(TIMEMODE_LOCAL)));
    TimeAxisView v = view(Time{1494327600, 0}, Time{0, 0}, Time{10, 0}, 0);
    TimeAxis_Layout(&v, nullptr, false);
    Time t{};
    ASSERT_TRUE(TimeAxis_ParseText("05/09/17 12:00:03.5", &t));
    EXPECT_EQ(t.seconds, 3);
    EXPECT_EQ(t.fraction, 1ull << 63);
    ASSERT_TRUE(TimeAxis_ParseText("05/09/17 ABC 12:00", &t));
    EXPECT_EQ(t.seconds, 0);
    ASSERT_TRUE(TimeAxis_ParseText("05/09/17 UTC+2 13:00:00", &t));
    EXPECT_EQ(t.seconds, 0);
    ASSERT_TRUE(TimeAxis_ParseText("05/09/17 UTC 11:00:01", &t));
    EXPECT_EQ(t.seconds, 1);
    for (const char *bad : {"05/09/17 12:60", "05/09/17 24:00", "05/09/17 12:00:61", "13/09/17 12:00", "12:00",
                            "05/09/17 12:00 x", "05/09/17 12:00 .5"})
        EXPECT_FALSE(TimeAxis_ParseText(bad, &t)) << bad;
    // UTC mode without a zone takes the axis offset.
    ASSERT_TRUE(set(params(TIMEMODE_UTC, 60)));
    v = view(Time{0, 0}, Time{0, 0}, Time{10, 0}, 0);
    TimeAxis_Layout(&v, nullptr, false);
    ASSERT_TRUE(TimeAxis_ParseText("01/01/70 01:00:02", &t));
    EXPECT_EQ(t.seconds, 2);
    // Any mode: elapsed first, then the clock modes; the mode comes back.
    ASSERT_TRUE(TimeAxis_ParseTextAnyMode("7.25", &t));
    EXPECT_EQ(t.seconds, 7);
    ASSERT_TRUE(TimeAxis_ParseTextAnyMode("01/01/70 UTC 00:00:09", &t));
    EXPECT_EQ(t.seconds, 9);
    EXPECT_EQ(timeAxis.params.TimeMode, TIMEMODE_UTC);
    char derived[64];
    TimeAxis_DeriveLocaleFormats("%c", derived);
    EXPECT_STREQ(derived, "%a %b %d %H:%M:%S %Y");
    TimeAxis_DeriveLocaleFormats("%X 100%%", derived);
    EXPECT_STREQ(derived, "%H:%M:%S 100%%");
}

// In UTC mode a typed zone name still means that zone's local time: on
// 2017-05-09, 12:00 CET is 11:00 UTC and 12:00 CEST is 10:00 UTC, whatever
// the axis offset; without a zone the axis offset applies.
TEST_F(TimeAxisTest, ZoneNamesTypedInUtcModeAreLocalTime) {
    use_zone(kCentralEurope);
    struct Case {
        int32_t offset;
        const char *text;
        int64_t seconds; // relative to a BaseTime of 12:00 UTC
    } cases[] = {
        {0, "05/09/17 CET 12:00", -3600},  {0, "05/09/17 CEST 12:00", -7200}, {0, "05/09/17 12:00", 0},
        {60, "05/09/17 CET 12:00", -3600}, {60, "05/09/17 CEST 12:00", -7200}, {60, "05/09/17 13:00", 0},
        {60, "05/09/17 UTC+1 13:00", 0},
    };
    for (const Case &c : cases) {
        ASSERT_TRUE(set(params(TIMEMODE_UTC, c.offset)));
        TimeAxisView v = view(Time{1494331200, 0}, Time{0, 0}, Time{10, 0}, 0); // 2017-05-09 12:00 UTC
        TimeAxis_Layout(&v, nullptr, false);
        Time t{};
        ASSERT_TRUE(TimeAxis_ParseText(c.text, &t)) << c.text;
        EXPECT_EQ(t.seconds, c.seconds) << c.text << " with the offset " << c.offset;
        EXPECT_EQ(t.fraction, 0u) << c.text;
    }
}

// Zone names: the capitals of the runtime's zone text, or the whole text
// when it holds no capital, as the numeric abbreviations of the zone
// database ("+08", "-03", "+0630"). A winter and a summer time carry the
// name of their daylight-saving state, and each typed back with that name
// gives the same second again.
TEST_F(TimeAxisTest, ZoneNamesOfNumericAndLetteredAbbreviations) {
    struct Case {
        const char *tz;
        const char *standard, *daylight;
        const char *winter, *summer; // 2017-01-10 and 2017-07-10 at 12:00:00 UTC
    } cases[] = {
        {"<+08>-8", "+08", "+08", "2017 Jan 10 +08 20:00:00", "2017 Jul 10 +08 20:00:00"},
        {"<-03>3", "-03", "-03", "2017 Jan 10 -03 09:00:00", "2017 Jul 10 -03 09:00:00"},
        {"<+0530>-5:30", "+0530", "+0530", "2017 Jan 10 +0530 17:30:00", "2017 Jul 10 +0530 17:30:00"},
        {"<+03>-3<+04>,M3.5.0,M10.5.0", "+03", "+04", "2017 Jan 10 +03 15:00:00", "2017 Jul 10 +04 16:00:00"},
        {"IST-5:30<+0630>,M3.5.0,M10.5.0", "IST", "+0630", "2017 Jan 10 IST 17:30:00",
         "2017 Jul 10 +0630 18:30:00"},
        {"<abc>-1", "abc", "abc", "2017 Jan 10 abc 13:00:00", "2017 Jul 10 abc 13:00:00"},
        // Where the text holds capitals, they alone are the name.
        {"IST-5:30", "IST", "IST", "2017 Jan 10 IST 17:30:00", "2017 Jul 10 IST 17:30:00"},
        {"<ICT+7>-7", "ICT", "ICT", "2017 Jan 10 ICT 19:00:00", "2017 Jul 10 ICT 19:00:00"},
        {kCentralEurope, "CET", "CEST", "2017 Jan 10 CET 13:00:00", "2017 Jul 10 CEST 14:00:00"},
        {"XYZ0ABC,M3.5.0,M10.5.0", "XYZ", "ABC", "2017 Jan 10 XYZ 12:00:00", "2017 Jul 10 ABC 13:00:00"},
    };
    const Time winter{1484049600, 0};              // 2017-01-10 12:00:00 UTC
    const Time summer{1499688000 - 1484049600, 0}; // 2017-07-10 12:00:00 UTC, after the winter one
    for (const Case &c : cases) {
        use_zone(c.tz);
        std::string message;
        ASSERT_TRUE(set(params(TIMEMODE_LOCAL), &message)) << c.tz << ": " << message;
        EXPECT_STREQ(TimeAxis_StandardZoneName(), c.standard) << c.tz;
        EXPECT_STREQ(TimeAxis_DaylightZoneName(), c.daylight) << c.tz;
        TimeAxisView v = view(winter, Time{0, 0}, summer, 0);
        TimeAxis_Layout(&v, nullptr, false);
        EXPECT_EQ(text_of(Time{0, 0}), std::string(c.winter) + ".000\xFF" "000\xFF" "000\xFF") << c.tz;
        EXPECT_EQ(text_of(summer), std::string(c.summer) + ".000\xFF" "000\xFF" "000\xFF") << c.tz;
        // The clock of each text, typed after the C locale's date and the zone.
        std::string winter_clock = std::string(c.winter).substr(strlen(c.winter) - 8);
        std::string summer_clock = std::string(c.summer).substr(strlen(c.summer) - 8);
        Time t{};
        std::string typed = std::string("01/10/17 ") + c.standard + " " + winter_clock;
        ASSERT_TRUE(TimeAxis_ParseText(typed.c_str(), &t)) << typed;
        EXPECT_EQ(t.seconds, 0) << typed;
        typed = std::string("07/10/17 ") + c.daylight + " " + summer_clock;
        ASSERT_TRUE(TimeAxis_ParseText(typed.c_str(), &t)) << typed;
        EXPECT_EQ(t.seconds, summer.seconds) << typed;
    }
}

// A numeric zone name is not read into a derived date layout: "-02" would
// otherwise take the separator and month of 2007-02-28 for a zone. A name
// of capitals still gives %Z.
TEST_F(TimeAxisTest, DerivedDateLayoutsUnderNumericZoneNames) {
    struct Case {
        const char *tz;
        const char *conversion;
        const char *derived;
    } cases[] = {
        {"<-02>2", "%Y-%m-%d", "%Y-%m-%d"},
        {"<-02>2", "%d-%m-%y", "%d-%m-%y"},
        {"XYZ0ABC,M3.5.0,M10.5.0", "%Y-%m-%d %Z", "%Y-%m-%d %Z"},
    };
    for (const Case &c : cases) {
        use_zone(c.tz);
        char derived[64];
        TimeAxis_DeriveLocaleFormats(c.conversion, derived);
        EXPECT_STREQ(derived, c.derived) << c.tz << " " << c.conversion;
    }
}

TEST_F(TimeAxisTest, PixelsOfStrangeValues) {
    timeAxis.pixelsPerSecond = NAN;
    EXPECT_EQ(TimeAxis_SecondsToPixels(&timeAxis, Time{1, 0}), UINT64_MAX);
    timeAxis.pixelsPerSecond = 1e300;
    EXPECT_EQ(TimeAxis_SecondsToPixels(&timeAxis, Time{1, 0}), UINT64_MAX);
    timeAxis.pixelsPerSecond = 10;
    EXPECT_EQ(TimeAxis_SecondsToPixels(&timeAxis, Time{-5, 0}), UINT64_MAX);
    EXPECT_EQ(TimeAxis_SecondsToPixels(&timeAxis, Time{1, 1ull << 62}), 13u);
    Increment ms{250, Unit_ms};
    EXPECT_EQ(TimeAxis_IncrementToPixels(&ms, &timeAxis), 3u);
    // A dataset whose start equals its end: the scale is NaN, the choice fails.
    qdraw_init(false);
    ASSERT_TRUE(set(params(TIMEMODE_UTC)));
    TimeAxisView v = view(Time{0, 0}, Time{5, 0}, Time{5, 0}, 100);
    EXPECT_FALSE(TimeAxis_Layout(&v, nullptr, true));
}

TEST_F(TimeAxisTest, ParadigmTables) {
    int32_t rows = 0;
    const LabelParadigm *elapsed = TimeAxis_ParadigmTable(true, &rows);
    EXPECT_EQ(rows, 119);
    EXPECT_EQ(elapsed[0].Label.value, 100);
    EXPECT_EQ(elapsed[0].Label.unit, Unit_ps);
    EXPECT_EQ(elapsed[0].Tick[2].value, 2);
    EXPECT_EQ(elapsed[0].ContextUnit, Unit_us);
    EXPECT_EQ(elapsed[16].Label.value, 50);
    EXPECT_EQ(elapsed[16].Label.unit, Unit_ns);
    EXPECT_EQ(elapsed[118].Label.unit, Unit_Gs);
    EXPECT_EQ(elapsed[118].ContextUnit, Unit_none);
    EXPECT_EQ(elapsed[6 * 17 + 6].Label.unit, Unit_Gs);
    EXPECT_STREQ(elapsed[6].LabelFormat, "NNNu1");
    const LabelParadigm *clock = TimeAxis_ParadigmTable(false, &rows);
    EXPECT_EQ(rows, 103);
    EXPECT_EQ(clock[51].Label.value, 100);
    EXPECT_EQ(clock[51].Label.unit, Unit_ms);
    EXPECT_STREQ(clock[51].LabelFormat, "SS.Xs");
    EXPECT_EQ(clock[102].Label.value, 20);
    EXPECT_EQ(clock[102].Label.unit, Unit_year);
    EXPECT_EQ(clock[91].Placement, 1);
    EXPECT_EQ(clock[91].Label.unit, Unit_day);
    EXPECT_EQ(clock[91].Label.value, 5);
}

// The built-in font: digits 6 wide, "HH:MM:SS" 48 wide, so a 1 s label step
// needs 7 x 6 + 48 = 90 pixels per second.
TEST_F(TimeAxisTest, ChoosingTheLabelStep) {
    qdraw_init(false);
    ASSERT_TRUE(set(params(TIMEMODE_UTC)));
    EXPECT_EQ(timeAxis.labelDigitWidth, 6);
    EXPECT_EQ(TimeAxis_TextWidth("HH:MM:SS", 0), 48);
    auto label_at = [&](double pps) {
        TimeAxisView v = view(Time{0, 0}, Time{100000, 0}, Time{100010, 0}, static_cast<int32_t>(10 * pps));
        EXPECT_TRUE(TimeAxis_Layout(&v, nullptr, true)) << pps;
        return timeAxis.labelParadigm ? timeAxis.labelParadigm->Label : Increment{0, Unit_none};
    };
    Increment at90 = label_at(90), at89 = label_at(89.4);
    EXPECT_EQ(at90.value, 1);
    EXPECT_EQ(at90.unit, Unit_s);
    EXPECT_EQ(at89.value, 2);
    EXPECT_EQ(at89.unit, Unit_s);
    // 2 ps at 13 pixels: too short a span to lay out.
    TimeAxisView tiny = view(Time{0, 0}, Time{0, 0}, Time{0, 1}, 1000);
    EXPECT_FALSE(TimeAxis_Layout(&tiny, nullptr, true));
}

TEST_F(TimeAxisTest, DayLabels) {
    qdraw_init(false);
    ASSERT_TRUE(set(params(TIMEMODE_UTC)));
    int32_t rows = 0;
    const LabelParadigm *clock = TimeAxis_ParadigmTable(false, &rows);
    timeAxis.labelParadigm = &clock[88]; // 1 day
    ASSERT_EQ(timeAxis.labelParadigm->Label.unit, Unit_day);
    ASSERT_EQ(timeAxis.labelParadigm->Label.value, 1);
    std::string labels;
    TimeAxisTime tt;
    ASSERT_TRUE(Time2TimeAxisTime(&timeAxis, &tt, Time{1483228800, 0})); // 2017-01-01
    for (int day = 1; day <= 31; day++) {
        char out[TIMEAXIS_TEXT_SIZE];
        TimeAxis_FormatLabel(&timeAxis, out, &tt);
        labels += std::string(out) + " ";
        ASSERT_TRUE(TimeAxis_AddIncrement(&timeAxis, &tt, Increment{1, Unit_day}));
    }
    EXPECT_EQ(labels, "1st 2nd 3rd 4th 5th 6th 7th 8th 9th 10th 11th 12th 13th 14th 15th 16th 17th 18th 19th 20th "
                      "21st 22nd 23rd 24th 25th 26th 27th 28th 29th 30th 31st ");
}

// The steps of 10 days count the 1st as day 0, so they land on the 1st, the
// 10th, the 20th and the 30th, and the 30th has no label: the labels read
// 1st, 10th and 20th (not 1st, 11th and 21st).
TEST_F(TimeAxisTest, TenDayStepsFollowTheStepRule) {
    qdraw_init(false);
    ASSERT_TRUE(set(params(TIMEMODE_UTC)));
    int32_t rows = 0;
    const LabelParadigm *clock = TimeAxis_ParadigmTable(false, &rows);
    timeAxis.labelParadigm = &clock[92];
    ASSERT_EQ(timeAxis.labelParadigm->Label.value, 10);
    ASSERT_EQ(timeAxis.labelParadigm->Label.unit, Unit_day);
    TimeAxisTime tt;
    ASSERT_TRUE(Time2TimeAxisTime(&timeAxis, &tt, Time{1491004800, 0})); // 2017-04-01, 30 days
    std::string labels;
    for (int i = 0; i < 4; i++) {
        char out[TIMEAXIS_TEXT_SIZE];
        TimeAxis_FormatLabel(&timeAxis, out, &tt);
        labels += std::to_string(tt.tm.tm_mday) + ":" + out + " ";
        ASSERT_TRUE(TimeAxis_AddIncrement(&timeAxis, &tt, Increment{10, Unit_day}));
    }
    EXPECT_EQ(labels, "1:1st 10:10th 20:20th 30: ");
    EXPECT_EQ(std::vector<int>({tt.tm.tm_mon, tt.tm.tm_mday}), std::vector<int>({4, 1}));
}

TEST_F(TimeAxisTest, LabelTextsOfTheUnits) {
    qdraw_init(false);
    ASSERT_TRUE(set(params(TIMEMODE_ELAPSED)));
    int32_t rows = 0;
    const LabelParadigm *elapsed = TimeAxis_ParadigmTable(true, &rows);
    TimeAxisTime tt{};
    tt.Ks = 12;
    tt.tm.tm_sec = 345;
    tt.ms = 600;
    struct Case {
        int row;
        const char *text;
    } cases[] = {
        {3 * 17 + 0, "345.6s"}, // 100 ms steps
        {3 * 17 + 6, "345s"},   // 1 s steps, unpadded below 1 Ks
        {4 * 17 + 0, "12.3Ks"}, // 100 s steps, unpadded below 1 Ms
        {4 * 17 + 6, "012Ks"},
    };
    for (const Case &c : cases) {
        timeAxis.labelParadigm = &elapsed[c.row];
        char out[TIMEAXIS_TEXT_SIZE];
        TimeAxis_FormatLabel(&timeAxis, out, &tt);
        EXPECT_STREQ(out, c.text) << c.row;
    }
}

} // namespace
