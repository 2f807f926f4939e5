// Relay threads: one thread per relayed stream copies bytes from a source
// descriptor to a destination descriptor, so that a stream the event loop
// must not use directly (the process's standard streams) is served through
// a private pipe. The relay ends when its source ends or fails, when a write
// fails, or when it is stopped. When it ends it closes the private-pipe end
// it owns: on the input side its destination, which is how the reader learns
// that the stream ended; on the output side its source, so that later
// writes into the pipe fail instead of piling up.
#pragma once

#include <cstdint>

struct UTRelay;

// The largest chunk a relay moves at a time.
constexpr uint32_t kRelayChunk = 16384;

// Called by a relay's thread as it starts (data NULL, n 0) and after each
// chunk it passed on; for tests, NULL in the shipped program.
typedef void (*ut_relay_hook_fn)(int source, int destination, const uint8_t *data, uint32_t n);
extern ut_relay_hook_fn ut_relay_passed_hook;
// Called by a relay's thread while it holds the relay's lock, each time it
// looks whether it is to stop; for tests, NULL in the shipped program.
typedef void (*ut_relay_locked_fn)(int source, int destination);
extern ut_relay_locked_fn ut_relay_locked_hook;

// A relay that is not running yet, with its chunk buffer already taken (its
// thread allocates nothing). With input_side the relay owns (and at its end
// closes) destination, otherwise source.
UTRelay *ut_relay_create(int source, int destination, bool input_side);
// Starts its thread; -1 when the thread cannot be created, in which case the
// owned end is closed at once.
int ut_relay_start(UTRelay *relay);
// True when the relay never ran or has ended.
bool ut_relay_finished(UTRelay *relay);
// A counter that moves after each chunk the relay passed on and at its end
// (its destination then has something for a reader), and again once the relay
// is finished: a count unchanged since ut_relay_finished said false (read
// after the count) means it still says false. Callable from any thread.
uint64_t ut_relay_activity(UTRelay *relay);
// True when the relay's thread waits for the end of the process (a fault
// there handed the end on, or another thread ends the process): it passes
// nothing on any more and never ends.
bool ut_relay_held(UTRelay *relay);
// Sets the stop flag and wakes the relay from its wait.
void ut_relay_stop(UTRelay *relay);
// Waits at most wait_ms for the relay to end by itself, then stops it and
// waits a little more; frees the relay once its thread is joined. A thread
// that still does not end, or is held (ut_relay_held), is left as it is
// (the relay's memory goes with it).
void ut_relay_release(UTRelay *relay, int32_t wait_ms);
