// The switch listing, kept apart from the rest of the module because it
// writes through the daemon's reply channels.
#include "runloop/xswitch.h"

// The daemon's formatted write to a run-loop object (reply output).
void daemon_channel_printf(uint64_t id, const char *format, ...) __attribute__((format(printf, 2, 3)));

void xswitch_list() {
    constexpr uint64_t kStdout = 2;
    daemon_channel_printf(kStdout, "Available x-switches:\n");
    for (uint32_t i = 1; i < XSW_Count; ++i)
        daemon_channel_printf(kStdout, "%s (%s)\n", xswitch_table[i].name, xswitch_values[i] ? "on" : "off");
}
