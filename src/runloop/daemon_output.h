// Reply output, echo and the daemon's hooks for other modules.
//
// Every reply leaves through daemon_printf (stdout channel, object 2) or
// daemon_eprintf (stderr channel, object 3): the text goes through the
// run-loop objects line by line, so that it is recorded or checked in a
// replay. In echo mode each finished line that allows echo is followed by a
// copy prefixed "echo ". With the x-switch Val3SearchOnly the text goes
// straight to the runtime's streams instead, unrecorded and without echo.
// The module owns its two echo buffers.
#pragma once

#include <cstddef>
#include <cstdint>

// Echo mode ("verbose" toggles it); off at start.
bool daemon_echo_enabled();
void daemon_set_echo(bool on);
// Back to the start state: echo off, both echo buffers empty.
void daemon_output_reset();

// echoAllowed is false for the frequent progress and result lines.
void daemon_printf(bool echoAllowed, const char *format, ...) __attribute__((format(printf, 2, 3)));
void daemon_eprintf(bool echoAllowed, const char *format, ...) __attribute__((format(printf, 2, 3)));
// A reply already formatted: as daemon_printf(echoAllowed, "%s", text).
void daemon_print(bool echoAllowed, const char *text);
// daemon_print(false, line) of one whole line of n bytes whose only LF is its
// last byte (a match's line: its texts are quoted).
void daemon_print_line(const char *line, size_t n);
// Formats and writes to any run-loop object; nothing for id 0.
void daemon_channel_printf(uint64_t id, const char *format, ...) __attribute__((format(printf, 2, 3)));

// "Fatal assertion failure: ..." or "Non-fatal ..." on the runtime's
// standard error; a fatal one then writes the crash report and ends the
// process with -1, a non-fatal one returns 0.
int search_assert_fail(bool fatal, const char *expression, const char *file, int32_t line);
// Reports a CSV write error: the recorded errno, unless it is 0 or the
// illegal-byte-sequence code, as "filter_csvexport_errno %d" straight on the
// runtime's standard output; with fatal the stdout channel first lets out
// what it holds (Cxx_DrainStdio) and the process then ends with -1.
void csvexport_check_errno(bool fatal);

// The configuration text's close-token hook: does nothing, returns format.
const char *daemon_hook_noop(const char *format, uint64_t id, void *context);
// The value axis's state query: always false.
bool daemon_hook_false();
