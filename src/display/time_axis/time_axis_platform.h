// The operating-system layer of the time axis, private to the display
// library (time_axis_posix.cpp).
#pragma once

#include <cstddef>

// The runtime's "%Z" text of a zeroed broken-down time with the daylight
// flag given: the local zone's standard or daylight name.
void timeaxis_os_zone_text(bool daylight, char *out, size_t size);
