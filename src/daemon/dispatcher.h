// The dispatcher: the daemon's only event handler.
//
// Input lines are looked at before they are interpreted: "pause" and
// "unpause" (the whole line, any case) and lines starting "cancel" act at
// once; every other line joins the command queue ("exit" lines after a
// "cancel" of their own, "nextcall" lines after releasing the next batch of
// call-browser results). A Closed event queues "exit". Each Idle runs exactly
// one unit of work unless paused: the running filter slice, the call
// browser, the profiler export, the task summary, or else the next queued
// line (a reply marker that a cancel left there is printed instead), and
// asks for another Idle while work remains.
#pragma once

#include <cstdint>

// id is not looked at; text belongs to the caller (NULL for Idle, Timer,
// Closed). Other event types are ignored.
void daemon_dispatch(uint64_t id, uint32_t type, const char *text);

// Counts down the deferred cancels named name_a or name_b (compared by
// identity with the cancel names of daemon_state.h); each that reaches 0 is
// removed and its name is dispatched at once as an immediate cancel.
void daemon_count_down_cancels(const char *name_a, const char *name_b);
