// The runtime's calendar conversions with 64-bit times and the local zone's
// abbreviations, for the time axis.
#include <ctime>
#include <cstring>

#include "display/time_axis/time_axis.h"
#include "display/time_axis/time_axis_platform.h"

// Wraps the runtime's conversions between 64-bit seconds and broken-down time; the assertion keeps
// the casts to time_t from cutting values.
static_assert(sizeof(time_t) == 8, "the time axis needs a 64-bit time_t");

bool TimeAxis_GmTime(int64_t seconds, struct tm *out) {
    time_t t = static_cast<time_t>(seconds);
    return gmtime_r(&t, out) != nullptr;
}

bool TimeAxis_LocalTime(int64_t seconds, struct tm *out) {
    time_t t = static_cast<time_t>(seconds);
    return localtime_r(&t, out) != nullptr;
}

// mktime also normalises the caller's fields in place, and its -1 can mean failure or the second
// before the epoch.
int64_t TimeAxis_MkTime(struct tm *tm) { return static_cast<int64_t>(mktime(tm)); }

void timeaxis_os_zone_text(bool daylight, char *out, size_t size) {
    tzset();
    struct tm zeroed;
    memset(&zeroed, 0, sizeof zeroed);
    zeroed.tm_isdst = daylight ? 1 : 0;
    // On a zero result the buffer's contents are unspecified, so it is made empty.
    if (strftime(out, size, "%Z", &zeroed) == 0)
        out[0] = 0;
}
