// Hands the pending run-loop events to the configuration text reader, as
// the host's dispatcher does: each Input event's line, and the end of the
// file for a Closed event. A Closed event of an object no reader reads (a
// closed writer) is passed over.
#pragma once

#include "foundation/genalloc.h"
#include "runloop/config_api.h"
#include "runloop/cxx_runloop.h"

namespace testcommon {

// Returns the number of lines a reader took.
inline int pump_config_events() {
    int lines = 0;
    CxxEvent event;
    while (Cxx_PopEvent(&event)) {
        if (event.type == CXX_EVENT_INPUT) {
            lines += config_read_line(event.id, event.text) ? 1 : 0;
        } else if (event.type == CXX_EVENT_CLOSED) {
            config_read_line(event.id, nullptr);
        }
        gen_free_hook(event.text);
    }
    return lines;
}

} // namespace testcommon
