// The run-loop adapter between the event loop and the daemon.
//
// Every channel the daemon reads or writes is a run-loop object with a
// 64-bit id (1 stdin, 2 stdout, 3 stderr, later ids from a counter that
// starts at 4 and never reuses an id). Listener callbacks become events in
// one pending list, kept in descending priority and first in first out among
// equal priorities. Received bytes are split into lines; written text is
// delivered to its object one whole line (with its LF) at a time.
//
// The object table owns its records and their partial texts; the pending
// list owns the texts of its events until they are popped, after which the
// caller frees them. Everything here runs on the main thread.
#pragma once

#include <cstdint>

#include "eventloop/ut_idle.h"
#include "eventloop/ut_stdio.h"

enum CxxObjectKind : uint32_t {
    CXX_KIND_STDIN = 1,
    CXX_KIND_STDOUT = 2,
    CXX_KIND_STDERR = 3,
    CXX_KIND_PROCESS = 4,
    CXX_KIND_PROCESS_STDIN = 5,
    CXX_KIND_PROCESS_STDOUT = 6,
    CXX_KIND_PROCESS_STDERR = 7,
    CXX_KIND_TIMER = 8,
    CXX_KIND_OUTPUT_FILE = 9,
};

enum CxxEventType : uint32_t {
    CXX_EVENT_IDLE = 0,
    CXX_EVENT_INPUT = 1,
    CXX_EVENT_TIMER = 2,
    CXX_EVENT_CLOSED = 3,
    CXX_EVENT_EXCHNG = 4, // only ever written to the replay log
};

constexpr uint64_t CXX_STDIN_ID = 1;
constexpr uint64_t CXX_STDOUT_ID = 2;
constexpr uint64_t CXX_STDERR_ID = 3;

// The longest partial line an object keeps: a longer input line, or output
// text without a newline, is dropped with an error on standard error.
constexpr uint64_t CXX_PARTIAL_LINE_CAP = 64ull << 20;

struct CxxObject {
    uint64_t id;
    uint32_t kind;     // CxxObjectKind
    uint32_t priority; // given to this object's events
    // Input objects: the bytes after the last line end; output objects: the
    // text written after the last newline. NULL counts as empty.
    char *partial;
    uint32_t partial_length;
    uint32_t partial_capacity; // bytes allocated at partial (0 with NULL)
    uint8_t partial_dropped;   // the line grew beyond CXX_PARTIAL_LINE_CAP: dropped up to its end
    uint8_t periodic; // timers only
    // By kind: the listener (1-8) or the FILE* (9); not owned by the record.
    void *target;
};

struct CxxEvent {
    uint64_t id;
    uint32_t priority;
    uint32_t type; // CxxEventType
    char *text;    // heap; NULL for Idle, Timer and Closed
};

// The listener of the process's standard streams; it feeds object 1 and
// serves the writes of objects 2 and 3. Deleting it posts Closed for objects
// 1, 2 and 3 and writes out what its writers still hold.
class CxxStdioListener : public StdIOListener {
public:
    CxxStdioListener();
    ~CxxStdioListener() override;
    void dataReceived(const uint8_t *bytes, uint32_t n) override;
    // The library's own error texts reach the daemon's stderr channel.
    void reportError(const char *text) override;

private:
    uint64_t _id;
};

// A timer object's listener: queues a Timer event on expiry and closes a
// one-shot timer's object.
class CxxTimerListener : public TimerListener {
public:
    explicit CxxTimerListener(uint64_t id) : _id(id) {}
    void timerExpired(uint32_t now) override;

private:
    uint64_t _id;
};

// ---- Tables ----

// Creates the pending list and the object table, empty (dropping any earlier
// ones with their contents), and sets the id counter back to 4.
void Cxx_CreateTables();
// A new id from the counter (also for ids that get no object).
uint64_t Cxx_NewId();
// Appends an object; ids must be appended in ascending order. The record is
// the table's.
CxxObject *Cxx_AddObject(uint64_t id, uint32_t kind, void *target);
int32_t Cxx_FindObjectIndex(uint64_t id); // -1 when absent; id 0 is never found
CxxObject *Cxx_FindObject(uint64_t id);   // NULL when absent
// Frees the record and its partial text, keeping the order; an absent id
// does nothing.
void Cxx_RemoveObject(uint64_t id);
int32_t Cxx_ObjectCount();

// ---- Events ----

// Takes the event by value; its text becomes the list's.
void Cxx_QueueEvent(CxxEvent event);
// Removes (and frees the texts of) every pending event of the id.
void Cxx_DropEvents(uint64_t id);
bool Cxx_HasPendingEvents();
// Removes the first pending event into *out; false when none is pending.
// The caller frees out->text.
bool Cxx_PopEvent(CxxEvent *out);

// ---- Standard streams ----

// Creates the standard-stream listener (its relay threads start there) and
// the objects 1, 2 and 3, each with priority 0.
void Cxx_InitStdio();
// The listener of the standard streams, NULL when there is none.
CxxStdioListener *Cxx_StdioListener();
// Deletes the standard-stream listener, so that every reply still held by
// its writers or relays goes out before the process ends. Nothing when there
// is none. Also runs from the exit handlers, so that exits through the exit
// hook lose no replies either.
void Cxx_DrainStdio();

// ---- Input, output, closing ----

// Splits the bytes for object id into lines: a line ends at the first CR or
// LF and the whole run of CR and LF after it is skipped; each line becomes an
// Input event. The text after the last line end waits for more bytes. Bytes
// for a closed stdin (id 1) are dropped; any other missing object is a
// programming error.
void Cxx_InputData(uint64_t id, const uint8_t *bytes, uint32_t n);
// In replay mode first drops the object's pending events; when the object
// exists, queues a Closed event for it and removes it.
void Cxx_PostClosed(uint64_t id);
// Closes the processes whose listeners met the end of input, then closes
// stdin when its relay delivered the end.
void Cxx_PollChildren();
// Writes text to the object line by line; text after the last LF waits in the
// object's partial text. False when the object is missing or text is NULL,
// or when an output file took fewer bytes than given.
bool Cxx_Output(uint64_t id, const char *text);
// Cxx_Output of one whole line of n bytes whose only LF is its last byte: it
// goes to the channel as it is when no partial line waits before it.
bool Cxx_OutputLine(uint64_t id, const char *line, size_t n);
// Live: Cxx_CloseNow. Replay: only processes and their streams close now.
void Cxx_Close(uint64_t id);
// Closing any standard stream closes all three (the listener stays).
void Cxx_CloseNow(uint64_t id);

// ---- Files, timers, priorities ----

// Queues each line of the file (its final newline removed) as an Input event
// of a new id, then a Closed event for that id (also when the file cannot be
// opened). No object is created. In replay only the id is allocated.
uint64_t Cxx_ReadFileEvents(const char *path);
// Opens the file for writing as a new object of kind 9 (recorded); 0 when it
// cannot be opened.
uint64_t Cxx_OpenOutputFile(const char *path);
// False for a missing object; for an output file, whether fflush succeeded;
// a process's stdin writer first sends what it holds. True in replay mode.
bool Cxx_Flush(uint64_t id);
// A timer object that fires after ms (and every ms when periodic).
uint64_t Cxx_CreateTimer(uint32_t ms, bool periodic);
// Later events of the object get this priority.
void Cxx_SetPriority(uint64_t id, uint32_t priority);

// ---- Fatal errors ----

typedef void (*cxx_fatal_hook)(const char *logPath, bool replaying);
void Cxx_SetFatalHook(cxx_fatal_hook hook);
// "Fatal: %s\n" as an error message (when text is given), logs committed,
// the fatal hook, then exit code -1.
[[noreturn]] void Cxx_Fatal(const char *text);
// Nothing when condition holds; otherwise Cxx_Fatal with
// "Assertion failure: '%s' at %s:%d".
void Cxx_AssertFail(bool condition, const char *expression, const char *file, int line);
