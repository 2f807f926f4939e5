// Recording hooks of the run-loop adapter: the replay log (every dispatched
// event, every output line and every exchanged value of a run) and the text
// event log, and the replay-mode checks of output lines.
//
// Recording and replaying are not part of this build yet: the log never
// opens, so every hook below does nothing (and Cxx_IsReplaying answers
// false). The adapter and the daemon already call them at the places where
// records are made, so that recording only has to fill these functions in.
#pragma once

#include <cstddef>
#include <cstdint>

struct CxxEvent;

// Whether the process replays a log instead of reading its input.
bool Cxx_IsReplaying();
void Cxx_SetReplaying(bool replaying);

// Opens the replay log and writes its header (recording starts there).
void Cxx_OpenReplayLog(const char *path);
// True while the replay log is open for writing.
bool Cxx_ReplayLogIsOpen();
// The replay log's path once it was opened, else NULL.
const char *Cxx_ReplayLogPath();
// An event line for a dispatched event.
void Cxx_LogEvent(const CxxEvent *event);
// An Output line for one delivered line of n bytes (ending with its LF).
void Cxx_LogOutput(uint64_t id, const char *line, size_t n);
// Closes both logs for good.
void Cxx_CloseLogs();
// Recording stops once the replay log would reach this many bytes.
void Cxx_SetLogLimit(uint64_t bytes);
// Flushes both logs to disk.
void Cxx_CommitLogs();
// A line "<time stamp> [category] text" in the text event log.
void Cxx_Log(const char *category, const char *text);
// Replay mode: checks one output line against the log.
void Cxx_CheckOutput(uint64_t id, const char *line, size_t n);
