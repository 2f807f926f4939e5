#include "eventloop/ut_overlapped.h"

#include <algorithm>
#include <cerrno>
#include <vector>

#include "eventloop/ut_os.h"
#include "eventloop/ut_relay.h"
#include "eventloop/ut_retry.h"
#include "eventloop/ut_stdio.h"
#include "foundation/genformat.h"

namespace {

struct OverlappedState {
    ut_overlapped_free_hook free_hook = nullptr;
    std::vector<FreeOverlappedListener *> pending; // timers not yet fired
};
OverlappedState overlapped_state;

// How long a destroyed object waits for its relay and for its last writes.
constexpr int32_t kRelayWaitMs = 60000;

void arm(UTOverlapped *block, int fd, uint8_t op, uint8_t *buffer, uint32_t length) {
    block->fd = fd;
    block->buffer = buffer;
    block->length = length;
    block->done = 0;
    block->error = 0;
    block->op = op;
}

void free_overlapped(UTOverlapped *block) {
    if (overlapped_state.free_hook != nullptr)
        overlapped_state.free_hook(block);
    gen_free_hook(block);
}

} // namespace

// ---- I/O blocks ----

void ut_io_completion(uint32_t /*error*/, uint32_t bytes, UTOverlapped *block) {
    if (IdleNotifier *notifier = IdleNotifier::get())
        notifier->asyncCompleted(block, bytes, 0);
}

UTOverlapped *ut_new_overlapped() {
    return static_cast<UTOverlapped *>(gen_calloc_hook(1, sizeof(UTOverlapped)));
}

void ut_free_overlapped_later(UTOverlapped *block) {
    IdleNotifier *notifier = IdleNotifier::get();
    if (notifier == nullptr) {
        free_overlapped(block);
        return;
    }
    auto *listener = new FreeOverlappedListener(block);
    overlapped_state.pending.push_back(listener);
    notifier->addTimer(listener, kFreeOverlappedDelayMs);
}

void ut_free_pending_overlapped() {
    std::vector<FreeOverlappedListener *> pending;
    pending.swap(overlapped_state.pending);
    for (FreeOverlappedListener *listener : pending)
        listener->freeNow();
}

void ut_set_overlapped_free_hook(ut_overlapped_free_hook hook) {
    overlapped_state.free_hook = hook;
}

void FreeOverlappedListener::timerExpired(uint32_t /*now*/) {
    if (_notifier != nullptr)
        _notifier->removeTimer(this);
    std::vector<FreeOverlappedListener *> &pending = overlapped_state.pending;
    pending.erase(std::remove(pending.begin(), pending.end(), this), pending.end());
    freeNow();
}

void FreeOverlappedListener::freeNow() {
    free_overlapped(_block);
    delete this;
}

// ---- The reader ----

GenericIOInputListener::GenericIOInputListener(int handle, CommonIOListener *owner, bool isPipe)
    : _completion_bytes(0), _completion_error(0), _owner(owner),
      _buffer(static_cast<uint8_t *>(gen_calloc_hook(kBufferSize, 1))), _read_size(kBufferSize),
      _overlapped(nullptr), _is_pipe(isPipe), _handle(-1), _relay(nullptr), _at_end(false), _delivering(false),
      _input_enabled(true), _seen_activity(0), _look_again(true) {
    if (isPipe) {
        _handle = handle;
    } else {
        int fds[2];
        if (ut_os_pipe(fds) != 0) {
            owner->reportError("Failed to create pipe");
        } else {
            _handle = fds[0];
            ut_os_set_nonblocking(fds[0]);
            ut_os_set_nonblocking(fds[1]);
            _relay = ut_relay_create(handle, fds[1], true);
            // Without its relay the pipe's write end is closed at once, so
            // the reader meets the end of its stream.
            if (ut_relay_start(_relay) != 0)
                owner->reportError("Failed to create thread\n");
        }
    }
    _overlapped = ut_new_overlapped();
    if (_handle >= 0)
        if (IdleNotifier *notifier = IdleNotifier::get())
            notifier->addAsyncListener(this);
    startRead();
}

GenericIOInputListener::~GenericIOInputListener() {
    if (_relay != nullptr) {
        ut_relay_stop(_relay);
        ut_relay_release(_relay, kRelayWaitMs);
    }
    if (IdleNotifier *notifier = IdleNotifier::get())
        notifier->removeAsyncListener(this);
    if (!_is_pipe)
        ut_os_close(_handle);
    ut_free_overlapped_later(_overlapped);
    gen_free_hook(_buffer);
}

bool GenericIOInputListener::isOpen() {
    return _handle >= 0;
}

UTOverlapped *GenericIOInputListener::overlapped() {
    return _overlapped;
}

void GenericIOInputListener::setCompletion(uint32_t bytes, uint32_t error) {
    _completion_bytes = bytes;
    _completion_error = error;
}

bool GenericIOInputListener::wantsCompletion() {
    return _input_enabled;
}

bool GenericIOInputListener::isAtEnd() {
    return _at_end;
}

int32_t GenericIOInputListener::setReadSize(int32_t n) {
    int32_t old = _read_size;
    _read_size = n < kBufferSize ? n : kBufferSize;
    return old;
}

void GenericIOInputListener::setInputEnabled(bool enabled) {
    if (_handle >= 0)
        _input_enabled = enabled;
}

void GenericIOInputListener::markAtEnd() {
    _at_end = true;
    _owner->ioInputClosed(this);
}

bool GenericIOInputListener::startRead() {
    if (_handle < 0) {
        errno = EBADF;
        return false;
    }
    arm(_overlapped, _handle, UTOverlapped::kRead, _buffer, 1);
    // What the relay passed on may not all have been taken yet.
    _look_again = true;
    return true;
}

bool GenericIOInputListener::mayBeReady() {
    if (_relay == nullptr)
        return true;
    // The count is read before the relay is asked whether it finished: one
    // that has not moved since a look that found it running means it still
    // runs (it counts again once finished), and the loop's pass takes no lock.
    uint64_t activity = ut_relay_activity(_relay);
    if (activity == _seen_activity && !_look_again)
        return false;
    if (ut_relay_finished(_relay))
        return true;
    _seen_activity = activity;
    _look_again = false;
    return true;
}

int32_t GenericIOInputListener::readMore(uint8_t *dst, uint32_t n) {
    int32_t got = ut_os_read(_handle, dst, n);
    if (got < 0 && errno == EAGAIN)
        return 0;
    return got;
}

void GenericIOInputListener::ioCompleted() {
    // The 1-byte read is done; its byte, if any, is in _buffer[0].
    if (_completion_bytes == 0) {
        // It met the end (or failed): in pipe mode the writer has gone;
        // relayed, the relay has closed the private pipe, which marks the end
        // out of band, so no data byte can be taken for it. No new read.
        markAtEnd();
        if (!_is_pipe) {
            _delivering = true;
            _owner->ioDataArrived(this, _buffer, 0);
            _delivering = false;
        }
        _completion_bytes = _completion_error = 0;
        return;
    }
    int32_t k = 0;
    int32_t available = 0;
    int32_t room = _read_size - 1;
    if (room > 0 && ut_os_available(_handle, &available) == 0 && available > 0) {
        int32_t got = readMore(_buffer + 1, static_cast<uint32_t>(available < room ? available : room));
        if (got < 0) {
            if (_is_pipe)
                markAtEnd();
            _completion_bytes = _completion_error = 0;
            return;
        }
        k = got;
    }
    _delivering = true;
    _owner->ioDataArrived(this, _buffer, static_cast<uint32_t>(k + 1));
    _delivering = false;
    startRead();
    _completion_bytes = _completion_error = 0;
}

uint32_t GenericIOInputListener::readNow(uint8_t *buf, uint32_t n) {
    IdleNotifier *notifier = IdleNotifier::get();
    if (n == 0 || notifier == nullptr || _at_end)
        return 0;
    uint32_t count = 0;
    if (!_delivering) {
        // Take the pending 1-byte read's result.
        notifier->waitForCompletion(this);
        if (_overlapped->op == UTOverlapped::kNone) {
            bool got_byte = _completion_bytes > 0;
            _completion_bytes = _completion_error = 0;
            if (!got_byte) {
                markAtEnd();
                return 0;
            }
            buf[0] = _buffer[0];
            count = 1;
        }
    }
    if (count == 0) {
        int32_t got = ut_os_read_wait(_handle, buf, 1);
        if (got < 0)
            return 0;
        if (got == 0)
            markAtEnd();
        else
            count = 1;
    }
    if (!_at_end && count < n) {
        int32_t available = 0;
        if (ut_os_available(_handle, &available) == 0 && available > 0) {
            uint32_t k = static_cast<uint32_t>(available);
            if (k > static_cast<uint32_t>(kBufferSize))
                k = kBufferSize;
            if (k > n - count)
                k = n - count;
            int32_t got = readMore(buf + count, k);
            if (got > 0)
                count += static_cast<uint32_t>(got);
        }
    }
    if (!_delivering && !_at_end)
        startRead();
    return count;
}

// ---- The writer ----

GenericIOOutputWriter::GenericIOOutputWriter(int handle, CommonIOListener *owner, bool isPipe)
    : _owner(owner), _overlapped(nullptr), _handle(-1), _is_pipe(isPipe), _closed(false), _relay(nullptr),
      _writing(false), _pending_since(0), _writes_since_wait(0) {
    if (isPipe) {
        _handle = handle;
        // Writes must not block the loop (refused for the standard streams).
        ut_os_set_nonblocking(handle);
    } else {
        int fds[2];
        if (ut_os_pipe(fds) != 0) {
            owner->reportError("Failed to create pipe");
        } else {
            _handle = fds[1];
            ut_os_set_nonblocking(fds[1]);
            // Room for several flushes, so that the loop seldom finds the
            // pipe full while the relay passes the bytes on.
            ut_os_pipe_room(fds[1], 4 * kWriteFlushBytes);
            _relay = ut_relay_create(fds[0], handle, false);
            // Without its relay the pipe's read end is closed at once, so
            // writes fail as on a closed pipe.
            if (ut_relay_start(_relay) != 0)
                owner->reportError("Failed to create thread\n");
        }
    }
    // Writes go to the descriptor's current end; there is no file offset to set.
    _overlapped = ut_new_overlapped();
    if (_handle >= 0)
        if (IdleNotifier *notifier = IdleNotifier::get())
            notifier->addAsyncListener(this);
}

GenericIOOutputWriter::~GenericIOOutputWriter() {
    if (IdleNotifier *notifier = IdleNotifier::get())
        notifier->removeAsyncListener(this);
    // A held relay passes nothing on: what it would carry is not written.
    if (_handle >= 0 && !(_relay != nullptr && ut_relay_held(_relay))) {
        // What is still in flight, then what waits behind it, in order.
        // The block counts what of the write in flight went out already.
        uint64_t left = 0, wrote = 0;
        if (_writing) {
            uint64_t done = _overlapped->done < _in_flight.size() ? _overlapped->done : _in_flight.size();
            left = _in_flight.size() - done;
            wrote = ut_os_write_all(_handle, _in_flight.data() + done, left, kRelayWaitMs);
        }
        if (wrote == left && !_pending.empty())
            ut_os_write_all(_handle, _pending.data(), _pending.size(), kRelayWaitMs);
    }
    if (!_is_pipe) {
        // Closing the pipe is the end mark: the relay passes on what the
        // pipe holds and then ends.
        ut_os_close(_handle);
        if (_relay != nullptr)
            ut_relay_release(_relay, kRelayWaitMs);
    }
    ut_free_overlapped_later(_overlapped);
}

bool GenericIOOutputWriter::isOpen() {
    return _handle >= 0;
}

UTOverlapped *GenericIOOutputWriter::overlapped() {
    return _overlapped;
}

void GenericIOOutputWriter::setCompletion(uint32_t /*bytes*/, uint32_t /*error*/) {}

bool GenericIOOutputWriter::wantsCompletion() {
    return true;
}

bool GenericIOOutputWriter::isFinished() {
    if (_is_pipe)
        return _closed;
    return _relay == nullptr || ut_relay_finished(_relay);
}

void GenericIOOutputWriter::startWrite() {
    // A writer without a descriptor stays busy: its bytes are kept pending.
    if (_handle < 0)
        return;
    // Straight away when the descriptor has room; the loop's wait completes
    // what does not fit now.
    size_t done = 0;
    while (done < _in_flight.size()) {
        size_t left = _in_flight.size() - done;
        uint32_t step = left > 0x40000000u ? 0x40000000u : static_cast<uint32_t>(left);
        int32_t wrote = ut_os_write_now(_handle, _in_flight.data() + done, step);
        if (wrote < 0) {
            writeFailed(errno);
            _in_flight.clear();
            _writing = false;
            return;
        }
        if (wrote == 0)
            break;
        done += static_cast<size_t>(wrote);
    }
    if (done == _in_flight.size()) {
        _in_flight.clear();
        _writing = false;
        return;
    }
    _in_flight.erase(_in_flight.begin(), _in_flight.begin() + static_cast<std::ptrdiff_t>(done));
    arm(_overlapped, _handle, UTOverlapped::kWrite, _in_flight.data(), static_cast<uint32_t>(_in_flight.size()));
}

void GenericIOOutputWriter::writeFailed(int error) {
    if (error == EPIPE) {
        _closed = true;
    } else if (error != EAGAIN) {
        char *text = gen_strdupf("WriteFileEx failed: %d\n", error);
        _owner->reportError(text);
        gen_free_hook(text);
    }
}

void GenericIOOutputWriter::write(const void *bytes, uint32_t n) {
    const uint8_t *data = static_cast<const uint8_t *>(bytes);
    if (n == 0)
        return;
    // The first write after the loop looked at the hold leaves the next look
    // to the loop as well: a pass goes on to its wait at once, and where it
    // writes again, that write looks. Held bytes therefore still leave by the
    // end of the pass in which their hold runs out.
    bool look = _writes_since_wait++ != 0;
    if (_pending.empty()) {
        _pending_since = ut_coarse_tick_count();
        look = false;
    }
    _pending.insert(_pending.end(), data, data + n);
    if (_pending.size() >= kWriteFlushBytes || (look && ut_coarse_tick_count() - _pending_since >= kWriteHoldMs))
        flush();
}

void GenericIOOutputWriter::flush() {
    if (_writing || _pending.empty())
        return;
    _writing = true;
    _in_flight.swap(_pending);
    _pending.clear();
    startWrite();
}

void GenericIOOutputWriter::beforeWait(bool blocking) {
    _writes_since_wait = 0;
    if (!_pending.empty() && (blocking || ut_coarse_tick_count() - _pending_since >= kWriteHoldMs))
        flush();
}

void GenericIOOutputWriter::ioCompleted() {
    int error = _overlapped->error;
    _overlapped->error = 0;
    _in_flight.clear();
    if (error != 0)
        writeFailed(error);
    // Everything issued meanwhile goes out as one write, now or when it was
    // held back long enough.
    _writing = false;
    beforeWait(false);
}

void GenericIOOutputWriter::writeAndWait(const void *bytes, uint32_t n) {
    IdleNotifier *notifier = IdleNotifier::get();
    while (_writing && notifier != nullptr && notifier->runCompletion(this)) {
    }
    write(bytes, n);
    flush();
    while (_writing && notifier != nullptr && notifier->runCompletion(this)) {
    }
}
