// Recording hooks of the run-loop adapter: the replay log (the arguments and
// environment of a run, every dispatched event, every output line and every
// exchanged value) and the text event log; and the reading side used in
// replay mode, which takes events and exchanged values from a log and checks
// every output line against it.
//
// Log format: a header ("Executable: ", an optional "VCInfo: ",
// "Arguments: %d" and one quoted line per argument, "Environment: %d" and one
// line of two quoted texts per entry, 48 dashes), then one line per record:
// "<stamp> <type padded to 7> <id> <text>" for events and exchanged values
// (type Exchng, id 0), "<stamp> Output  <id> <line>" for output lines.
#pragma once

#include <cstddef>
#include <cstdint>

struct CxxEvent;

// Whether the process replays a log instead of reading its input.
bool Cxx_IsReplaying();
void Cxx_SetReplaying(bool replaying);

// ---- Recording ----

// The arguments and environment written into the header (argv[0] is the
// program itself; envp may be NULL for the process's own environment).
void Cxx_SetLogArguments(int argc, char **argv, char **envp);
// Opens the replay log (mode 0600) and writes its header; nothing in replay
// mode; refused once a log was opened, even after it was closed.
void Cxx_OpenReplayLog(const char *path);
// True while the replay log is open for writing.
bool Cxx_ReplayLogIsOpen();
// The replay log's path once it was opened, else NULL.
const char *Cxx_ReplayLogPath();
// An event line for a dispatched event.
void Cxx_LogEvent(const CxxEvent *event);
// An Output line for one delivered line of n bytes (ending with its LF).
void Cxx_LogOutput(uint64_t id, const char *line, size_t n);
// Formats a record and writes it to fd (nothing when fd < 0).
void Cxx_LogPrintf(int32_t fd, const char *format, ...) __attribute__((format(printf, 2, 3)));
// Writes n bytes to fd; on the replay log counts them against the limit.
void Cxx_LogWrite(int32_t fd, const char *bytes, size_t n);
// Closes both logs for good (not in replay mode).
void Cxx_CloseLogs();
// Recording stops once the replay log would reach this many bytes.
void Cxx_SetLogLimit(uint64_t bytes);
// Flushes both logs to disk.
void Cxx_CommitLogs();
// The current time stamp "%ld.%06ld" (a static buffer).
const char *Cxx_Timestamp();
// Opens the text event log.
void Cxx_OpenEventLog(const char *path);
// A line "<time stamp> [category] text" in the text event log.
void Cxx_Log(const char *category, const char *text);
// The running program's VCInfo text (heap), from its version-control stamp:
// the text after "[VCInfo] " up to two blanks; NULL when it has none.
char *Cxx_VCInfoText();
// The replay log's descriptor (-1 while closed).
int32_t Cxx_ReplayLogFd();

// ---- Replay mode ----

// "--force": mismatches are warnings.
void Cxx_SetReplayForce(bool force);
bool Cxx_ReplayForced();
// Opens the log for reading and installs the exchange readers; false (with
// no message) when it cannot be opened.
bool Cxx_OpenReplayInput(const char *path);
// The next line of the log without its LF (and a CR before it); NULL at the
// end of the log when nothing was left.
char *Cxx_ReadLogLine();
// Reads and drops one line.
void Cxx_SkipLogLine();
// "ERROR: " and the message on stderr, then exit -1; with "--force"
// "WARNING: " and the message, and returns.
void Cxx_ReplayError(const char *format, ...) __attribute__((format(printf, 1, 2)));
// The next event of the log; false at its end.
bool Cxx_ReadEvent(CxxEvent *event);
// The next exchanged value (heap), NULL at the end of the log.
char *Cxx_ReadExchange();
// Replay mode: checks one output line against the log.
void Cxx_CheckOutput(uint64_t id, const char *line, size_t n);
// The path mapping ("--zoq" or the automatic one), set from plain paths.
void Cxx_SetReplayMapping(const char *logged, const char *local);
bool Cxx_HasReplayMapping();
// A heap copy of text with the logged path's quoted form replaced by the
// local path's quoted form (for the logged arguments).
char *Cxx_MapReplayPath(const char *text);
// The same for a logged event's text, where also every word of it (as the
// command interpreter splits it) that is the bare logged path is replaced by
// the local path as one word.
char *Cxx_MapReplayLine(const char *text);
// True when the first n characters of live match the logged text; a logged
// text that goes on after them matches too. With the mapping, the local
// path in live and the logged path in logged count as equal, in their
// quoted forms, or bare where each is set off by blanks, quote marks or the
// ends of the texts.
bool Cxx_ReplayCompare(const char *logged, const char *live, size_t n);
// Maps a logged ".zoq" argument to its base name in the current directory.
void Cxx_AutoMapTracePath(const char *argument);
// Forgets every log and mapping (for tests).
void Cxx_ResetReplayLog();
