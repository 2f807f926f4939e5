/*
 * Serves the standard streams through the event loop, and lets a caller wait on them while the
 * loop keeps running. A blocking read records its buffer in _blocking and runs loop rounds;
 * arriving input is offered to that pending read first and goes to dataReceived otherwise. The
 * record holds one read at a time. Output goes to the stream's writer, and the waiting variants
 * either run loop rounds until it is done or leave the waiting to the writer.
 */
#include "eventloop/ut_stdio.h"

#include <cstring>

#include "eventloop/ut_idle.h"
#include "eventloop/ut_os.h"
#include "eventloop/ut_overlapped.h"
#include "foundation/genalloc.h"
#include "foundation/genout.h"

namespace {

constexpr int32_t kLoopStepMs = 500;

// One round of the loop, as the blocking helpers run it while they wait.
void run_loop_round(IdleNotifier *notifier) {
    notifier->notifyIdle(false);
    notifier->notifyTimers(true);
    notifier->notifySocketActivity(kLoopStepMs, true, true);
}

} // namespace

// ---- CommonIOListener ----

CommonIOListener::CommonIOListener()
    : _blocking(static_cast<BlockingRead *>(gen_calloc_hook(1, sizeof(BlockingRead)))) {}

CommonIOListener::~CommonIOListener() {
    gen_free_hook(_blocking);
}

// Returns true when the pending read took the bytes, false when no read is pending for this
// listener and the caller must deal with them.
bool CommonIOListener::ioDataArrived(GenericIOInputListener *listener, const uint8_t *bytes, uint32_t n) {
    if (_blocking->listener == nullptr || _blocking->listener != listener)
        return false;
    if (n == 0)
        return true;
    // The reader's read size keeps each delivery within what is asked for.
    gen_assert(n <= static_cast<uint32_t>(_blocking->remaining), "n <= remaining", __FILE__, __LINE__, 0);
    memcpy(_blocking->buffer + _blocking->received, bytes, n);
    _blocking->remaining -= static_cast<int32_t>(n);
    _blocking->received += static_cast<int32_t>(n);
    // Shrinks the next delivery to the space left: with 100 asked for and 40 arrived, the size
    // becomes 60.
    if (_blocking->remaining > 0)
        listener->setReadSize(_blocking->remaining);
    if (_blocking->remaining != 0 && !listener->isAtEnd())
        return true;
    // Clearing the listener marks the read as complete, either because the buffer is full or
    // because the input ended.
    _blocking->listener = nullptr;
    return true;
}

// Returns after the first round that brought bytes, so the result may be less than n: 40 when 40
// of 100 arrived. A result of 0 means end of input, an n of 0, or no notifier or listener to read
// with.
uint32_t CommonIOListener::readBlocking(GenericIOInputListener *listener, uint8_t *buf, uint32_t n) {
    IdleNotifier *notifier = IdleNotifier::get();
    if (notifier == nullptr || listener == nullptr || n == 0)
        return 0;
    _blocking->buffer = buf;
    _blocking->remaining = static_cast<int32_t>(n);
    _blocking->received = 0;
    // This arms the read: from here ioDataArrived copies into the buffer, so the buffer and both
    // counts must be set before it.
    _blocking->listener = listener;
    int32_t old_size = listener->setReadSize(static_cast<int32_t>(n));
    while (_blocking->listener != nullptr && _blocking->received == 0 && !listener->isAtEnd())
        run_loop_round(notifier);
    // The read ends here even when fewer bytes came than were asked for: the
    // caller's buffer must not receive later deliveries.
    _blocking->listener = nullptr;
    // Undoes the size set above and any shrinking done by ioDataArrived.
    listener->setReadSize(old_size);
    return static_cast<uint32_t>(_blocking->received);
}

// Other callbacks may run during the rounds, so callers must expect their state to change. Without
// a notifier it returns at once, even if output is still pending.
void CommonIOListener::waitForWriter(GenericIOOutputWriter *writer) {
    IdleNotifier *notifier = IdleNotifier::get();
    if (notifier == nullptr || writer == nullptr)
        return;
    while (writer->isWriting() && !writer->isFinished())
        run_loop_round(notifier);
}

void CommonIOListener::ioInputClosed(GenericIOInputListener * /*listener*/) {}

// ---- StdIOListener ----

StdIOListener::StdIOListener() : _stdin(nullptr), _stdout(nullptr), _stderr(nullptr) {
    int in = ut_os_std_handle(0);
    int out = ut_os_std_handle(1);
    int err = ut_os_std_handle(2);
    _stdin = new GenericIOInputListener(in, this, false);
    _stdout = new GenericIOOutputWriter(out, this, false);
    _stderr = new GenericIOOutputWriter(err, this, false);
}

StdIOListener::~StdIOListener() {
    // The streams were given this object as their listener, so they go while _blocking still
    // exists; the base destructor frees it afterwards.
    delete _stdin;
    delete _stdout;
    delete _stderr;
}

void StdIOListener::writeString(const char *text) {
    if (_stdout != nullptr)
        _stdout->write(text, static_cast<uint32_t>(strlen(text)));
}

void StdIOListener::write(const void *bytes, uint32_t n) {
    if (_stdout != nullptr)
        _stdout->write(bytes, n);
}

void StdIOListener::writeStringAndWait(const char *text, bool runLoop) {
    writeAndWait(text, static_cast<uint32_t>(strlen(text)), runLoop);
}

void StdIOListener::writeAndWait(const void *bytes, uint32_t n, bool runLoop) {
    if (_stdout == nullptr)
        return;
    // With runLoop, timers and other sources are served during the wait; without it no loop round
    // is started here.
    if (runLoop) {
        write(bytes, n);
        waitForWriter(_stdout);
    } else {
        _stdout->writeAndWait(bytes, n);
    }
}

// Bypasses _stderr, so the text is not ordered against output handed to that writer earlier.
void StdIOListener::reportError(const char *text) {
    gen_write_stderr_raw(text, strlen(text));
}

bool StdIOListener::isInputAtEnd() {
    return _stdin->isAtEnd();
}

void StdIOListener::setInputEnabled(bool enabled) {
    _stdin->setInputEnabled(enabled);
}

// A pending blocking read takes precedence, and its bytes do not reach dataReceived. Without one,
// a delivery of zero bytes is passed on as well.
bool StdIOListener::ioDataArrived(GenericIOInputListener *listener, const uint8_t *bytes, uint32_t n) {
    if (CommonIOListener::ioDataArrived(listener, bytes, n))
        return true;
    dataReceived(bytes, n);
    return true;
}

void StdIOListener::writeStderr(const void *bytes, uint32_t n) {
    if (_stderr != nullptr)
        _stderr->write(bytes, n);
}

void StdIOListener::writeStderrString(const char *text) {
    writeStderr(text, static_cast<uint32_t>(strlen(text)));
}

void StdIOListener::writeStderrAndWait(const void *bytes, uint32_t n, bool runLoop) {
    if (_stderr == nullptr)
        return;
    if (runLoop) {
        writeStderr(bytes, n);
        waitForWriter(_stderr);
    } else {
        _stderr->writeAndWait(bytes, n);
    }
}

void StdIOListener::writeStderrStringAndWait(const char *text, bool runLoop) {
    writeStderrAndWait(text, static_cast<uint32_t>(strlen(text)), runLoop);
}

// Both ways return the number of bytes read. Without runLoop nothing is recorded in _blocking and
// the listener reads by itself.
uint32_t StdIOListener::read(uint8_t *buf, uint32_t n, bool runLoop) {
    return runLoop ? readBlocking(_stdin, buf, n) : _stdin->readNow(buf, n);
}
