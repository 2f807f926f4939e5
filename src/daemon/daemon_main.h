// Start-up, the main loop and shutdown of the daemon.
//
// daemon_main is the whole program: it creates the run-loop tables and the
// standard-stream objects, chooses between live and replay mode, runs
// daemon_init and then the one-threaded main loop, which turns the event
// loop's passes into calls of the dispatcher until an "exit" or "qexit" word
// has run or, after a pass that left no Idle request, no run-loop object is
// left. The exit step sends every reply still held before the process ends.
#pragma once

#include <cstdint>

int daemon_main(int argc, char **argv, char **envp);

// The daemon's start-up; false only when the batch profile mode cannot load
// its trace file or build its dataset.
bool daemon_init(int argc, char **argv, char **envp);
// Replays the log at path instead of running the event loop; the process result.
int daemon_replay_main(const char *path);
// The main loop of live mode.
void daemon_run_loop();
// One pass of the event loop, then the dispatch of at most one pending
// event; true when an event was dispatched.
bool Cxx_RunOnce(int32_t timeoutMs);
// Asks for an Idle event once nothing is pending.
void Cxx_RequestIdle();
bool Cxx_IdleRequested();
// Whether an Idle was requested; clears the request.
bool Cxx_TakeIdleRequest();
bool daemon_exit_requested();
// Waits 25 ms, shuts the daemon down and sends what the standard-stream
// writers still hold; the process result (0).
int32_t Cxx_Exit();
// Frees the scope tree, the search caches and the dataset, and leaves the
// loaded trace file open to the end of the process; 0.
int32_t daemon_shutdown();

// The batch profile mode's range: [0, 2^63-1], then "-min" and "-max" (any
// ASCII case, from argument 0 on) each followed by an unsigned decimal TSC;
// the end is cut to 2^63-1 and to last_tsc, the start raised to first_tsc.
void daemon_batch_range(int argc, char **argv, uint64_t first_tsc, uint64_t last_tsc, uint64_t *start,
                        uint64_t *end);
