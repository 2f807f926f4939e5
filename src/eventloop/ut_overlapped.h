// Asynchronous readers and writers on the event loop.
//
// GenericIOInputListener reads a descriptor and hands what arrives to its
// owner (a CommonIOListener); GenericIOOutputWriter writes to a descriptor
// without blocking the loop: the bytes of many writes are held back and go out
// in one write when the loop is about to sleep, when the oldest of them has
// waited kWriteHoldMs, or when kWriteFlushBytes are held; writes issued while
// one is in flight are merged the same way. The hold is timed on the coarse
// tick count (ut_coarse_tick_count: a fraction of the price of a precise read,
// so it may run up to one system tick long). It is looked at before each wait
// and by each write but the first after one: a loop pass that reports one line
// (a filter reports one match a pass) reads the clock once, and bytes still
// leave by the end of the pass in which their hold ran out, as they would
// without that write. Both register with the global IdleNotifier. In pipe mode
// the descriptor is used directly; otherwise (the standard streams) it is
// relayed: a relay thread copies between it and a private pipe that the loop
// serves, and the end of the stream is the end of that pipe.
//
// Each object owns its buffer, its private pipe's loop-side end and its
// relay; the given descriptor stays the caller's. Its I/O block is handed to
// ut_free_overlapped_later when the object goes.
#pragma once

#include <cstdint>
#include <vector>

#include "eventloop/ut_idle.h"

class CommonIOListener;
struct UTRelay;

class GenericIOInputListener : public AsyncIOListener {
public:
    static constexpr int32_t kBufferSize = 16384;

    // Starts reading at once: one 1-byte read stays pending until the end.
    GenericIOInputListener(int handle, CommonIOListener *owner, bool isPipe);
    ~GenericIOInputListener() override;
    GenericIOInputListener(const GenericIOInputListener &) = delete;
    GenericIOInputListener &operator=(const GenericIOInputListener &) = delete;

    bool isOpen() override;
    UTOverlapped *overlapped() override;
    void ioCompleted() override;
    void setCompletion(uint32_t bytes, uint32_t error) override;
    bool wantsCompletion() override;
    virtual bool isAtEnd();
    // Relayed: false while the relay has passed nothing on since the last
    // look, so a wait that does not sleep skips the private pipe.
    bool mayBeReady() override;
    // The most bytes per delivery becomes min(n, 16384); returns the old value.
    virtual int32_t setReadSize(int32_t n);

    // A disabled listener's completion waits in the loop until it is enabled.
    void setInputEnabled(bool enabled);
    // The end is final: sets the flag and tells the owner (ioInputClosed).
    void markAtEnd();
    // A blocking read of up to n bytes: at least one unless the stream ended.
    uint32_t readNow(uint8_t *buf, uint32_t n);

private:
    bool startRead();
    int32_t readMore(uint8_t *dst, uint32_t n);

    uint32_t _completion_bytes;
    uint32_t _completion_error;
    CommonIOListener *_owner;
    uint8_t *_buffer;
    int32_t _read_size;
    UTOverlapped *_overlapped;
    bool _is_pipe;
    int _handle;
    UTRelay *_relay;
    bool _at_end;
    bool _delivering;
    bool _input_enabled;
    uint64_t _seen_activity; // the relay's counter at the last look
    bool _look_again;        // a new read is armed: look once whatever the counter says
};

class GenericIOOutputWriter : public AsyncIOListener {
public:
    GenericIOOutputWriter(int handle, CommonIOListener *owner, bool isPipe);
    // Writes out what is still in flight or pending, ends the relayed
    // stream and waits (bounded) for its relay to pass everything on.
    ~GenericIOOutputWriter() override;
    GenericIOOutputWriter(const GenericIOOutputWriter &) = delete;
    GenericIOOutputWriter &operator=(const GenericIOOutputWriter &) = delete;

    bool isOpen() override;
    UTOverlapped *overlapped() override;
    void ioCompleted() override;
    void setCompletion(uint32_t bytes, uint32_t error) override;
    bool wantsCompletion() override;
    // Pipe mode: the pipe was found closed. Relayed: the relay has ended.
    virtual bool isFinished();

    static constexpr uint32_t kWriteHoldMs = 2;
    static constexpr size_t kWriteFlushBytes = 262144;

    // Copies the bytes; never blocks.
    void write(const void *bytes, uint32_t n);
    // Starts writing what is held back (never blocks).
    void flush();
    // True while bytes are held back or in flight.
    bool isWriting() const { return _writing || !_pending.empty(); }
    void beforeWait(bool blocking) override;
    // Runs the loop's completions until the write is out.
    void writeAndWait(const void *bytes, uint32_t n);

private:
    void startWrite();
    void writeFailed(int error);

    CommonIOListener *_owner;
    std::vector<uint8_t> _pending;
    std::vector<uint8_t> _in_flight;
    UTOverlapped *_overlapped;
    int _handle;
    bool _is_pipe;
    bool _closed;
    UTRelay *_relay;
    bool _writing;
    uint32_t _pending_since; // ut_coarse_tick_count when the oldest held byte came
    // Writes since the loop last looked at the hold (beforeWait): the first
    // of them leaves the look to the loop's next one (see write).
    uint32_t _writes_since_wait;
};

// Frees an I/O block from a timer, some time after its listener went.
class FreeOverlappedListener : public TimerListener {
public:
    explicit FreeOverlappedListener(UTOverlapped *block) : _block(block) {}
    void timerExpired(uint32_t now) override;
    // Frees the block and the listener, without the timer.
    void freeNow();

private:
    UTOverlapped *_block;
};

// The delay after which ut_free_overlapped_later frees a block.
constexpr uint32_t kFreeOverlappedDelayMs = 30000;

// The completion routine of the global notifier: flags the listeners of the
// block (the system's error code is not passed on). A notifier's own wait
// completes the blocks it polls on itself.
void ut_io_completion(uint32_t error, uint32_t bytes, UTOverlapped *block);
// A zero-filled block from the allocation hooks.
UTOverlapped *ut_new_overlapped();
// Frees the block kFreeOverlappedDelayMs from now, or at once when the global
// notifier is gone.
void ut_free_overlapped_later(UTOverlapped *block);
// Frees at once every block still waiting for its timer; the global
// notifier calls it as it goes, its timers with it.
void ut_free_pending_overlapped();
// A function called with each block just before the timer frees it.
typedef void (*ut_overlapped_free_hook)(UTOverlapped *block);
void ut_set_overlapped_free_hook(ut_overlapped_free_hook hook);
