// Child processes as run-loop objects, and the replay of the events of
// processes that run for real during a replay.
//
// Cxx_Spawn starts a child and gives it up to four objects: the process
// (kind 4), the writer to its standard input (5), its standard output (6)
// and its standard error (7). They share one CxxCmdListener, which the
// objects own together: closing any of them (Cxx_CloseNow) deletes it,
// which posts Closed for all of them. Lines written to the stdin writer with
// Cxx_Output reach the child; lines the child writes become Input events of
// its output objects; its standard error without an object goes to our own.
// The process closes once its output has ended (Cxx_PollChildren).
//
// Recording writes one Spawn line per child and whether it started (an
// exchanged value). A replay skips the Spawn line and answers with the
// recorded start; a child started as replay-exempt runs for real during the
// replay, and its live events are matched against the logged ones
// (Cxx_ReplayEvents).
#pragma once

#include <cstdint>

#include "eventloop/process/ut_command_listener.h"

class UTCommand;

class CxxCmdListener : public UTCommandListener {
public:
    CxxCmdListener();
    // Polls the process once, posts Closed for the process and each of its
    // stream objects (stdin writer, stdout, stderr), then deletes the rest.
    ~CxxCmdListener() override;
    void dataReceived(const uint8_t *bytes, uint32_t n) override;
    void errorDataReceived(const uint8_t *bytes, uint32_t n) override;
    void reportError(const char *text) override;

    UTCommand *_command;
    uint64_t _process_id;
    uint64_t _stdin_id;
    uint64_t _stdout_id;
    uint64_t _stderr_id;
};

// Starts argv (NULL-terminated). The process always gets an object; the
// stdin writer, stdout and stderr objects only when their out pointer is
// given (their ids, else 0). The child always gets a pipe for its standard
// error. flags (non-zero) kill and reap the child when its objects close.
// In replay mode only a replay-exempt child runs; the others get objects
// without a listener, whose events come from the log, and the result is the
// recorded one. False when the child could not be started: its objects are
// closed again at once (their Closed events are queued) and a message goes
// to standard error.
bool Cxx_Spawn(char *const *argv, uint64_t *processId, uint64_t *stdinId, uint64_t *stdoutId, uint64_t *stderrId,
               uint8_t flags, bool replayExempt);
// Cxx_Spawn with a stdin writer, flags 1, not replay-exempt; the process id.
uint64_t Cxx_SpawnCommand(char *const *argv, uint64_t *stdoutId, uint64_t *stderrId);

// One pass of the event loop without dispatching: the wait (at most
// timeoutMs), the timers and Cxx_PollChildren.
void Cxx_PumpEvents(int32_t timeoutMs);

typedef void (*cxx_dispatch_fn)(uint64_t id, uint32_t type, const char *text);
// Replay mode: hands every logged event to dispatch in its order, until the
// log ends. An event of a process that runs for real is matched against the
// live events of that process instead, and the live one is dispatched.
void Cxx_ReplayEvents(cxx_dispatch_fn dispatch);
