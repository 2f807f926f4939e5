// The switch listing, kept apart from the rest of the module because it
// writes through the daemon's reply channels.
#include "runloop/xswitch.h"

#include "runloop/daemon_output.h"

void xswitch_list() {
    constexpr uint64_t kStdout = 2;
    daemon_channel_printf(kStdout, "Available x-switches:\n");
    for (uint32_t i = 1; i < XSW_Count; ++i)
        daemon_channel_printf(kStdout, "%s (%s)\n", xswitch_table[i].name, xswitch_values[i] ? "on" : "off");
}
