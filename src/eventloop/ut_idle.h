// IdleNotifier: the process-wide event loop of the library.
//
// A set of registries (idle listeners, socket listeners, a timer list,
// object listeners and asynchronous-I/O listeners) and three loop steps that
// a caller runs in any order: notifyIdle, notifyTimers and
// notifySocketActivity. Only the last one blocks: it waits on the
// descriptors of the registered listeners, and an asynchronous listener's
// pending operation runs when its descriptor is ready (its completion).
// Completions only set flags; the listeners' callbacks run afterwards in
// dispatchReady, on the calling thread.
//
// Registries may change during a walk: removal only clears an entry, and a
// table is compacted (its last entry moved into each hole, so order is not
// kept) once no walk is running. The notifier does not own its listeners.
// One notifier is used by one thread. The global one (get) is deleted by the
// delete-at-exit registry; after that get answers NULL.
//
// Window messages (a hidden window for socket notices, timer windows) have
// no counterpart on this platform and are left out.
#pragma once

#include <cstdint>
#include <set>
#include <vector>

#include "eventloop/ut_delete_at_exit.h"
#include "foundation/genalloc.h"

class IdleNotifier;

// The I/O block of an asynchronous listener: the one operation it has
// pending on a descriptor and, once that ran, what it gave. The loop polls
// the descriptor of every armed block and runs the operation when the
// descriptor is ready; that is the block's completion. Blocks come from
// ut_new_overlapped (zero-filled: nothing pending).
struct UTOverlapped {
    static constexpr uint8_t kNone = 0;
    static constexpr uint8_t kRead = 1;
    static constexpr uint8_t kWrite = 2;

    int32_t fd;      // descriptor of the pending operation
    uint8_t op;      // kNone, kRead or kWrite
    uint8_t *buffer; // destination of a read, source of a write (not owned)
    uint32_t length; // bytes asked for
    uint32_t done;   // bytes moved so far; a write completes when all are out
    int32_t error;   // errno of a failed operation, 0 otherwise; a read that
                     // completed with done == 0 and no error met the end
};

// A timer's listener. addTimer sets its notifier. Every timer is periodic at
// the loop's level; a one-shot listener removes itself in timerExpired.
class TimerListener {
public:
    TimerListener() : _notifier(nullptr) {}
    virtual ~TimerListener();
    virtual void timerExpired(uint32_t now) = 0;
    // Only active timers bound the wait and fire when timers are notified
    // for active timers only.
    virtual bool isActiveTimer() { return true; }
    void setNotifier(IdleNotifier *notifier) { _notifier = notifier; }
    IdleNotifier *notifier() const { return _notifier; }

protected:
    IdleNotifier *_notifier;
};

// A listener with one asynchronous operation at a time on its block.
class AsyncIOListener : public DeleteAble {
public:
    virtual bool isOpen() = 0;
    virtual UTOverlapped *overlapped() = 0;
    virtual void ioCompleted() = 0;
    virtual void setCompletion(uint32_t bytes, uint32_t error) = 0;
    // False keeps a completion flagged until a later dispatch.
    virtual bool wantsCompletion() = 0;
    // Called before each wait of the loop (blocking: the wait may sleep):
    // the moment to start a write that was held back.
    virtual void beforeWait(bool /*blocking*/) {}
    // False when a wait that does not sleep would certainly find the armed
    // block not ready, so the loop need not ask the system about it.
    virtual bool mayBeReady() { return true; }
};

// A listener on a descriptor that is "signalled" while it is readable.
class ObjectListener : public DeleteAble {
public:
    explicit ObjectListener(int handle = -1) : _handle(handle) {}
    virtual bool isWaiting() = 0;
    virtual int handle() = 0;
    virtual void objectSignaled() = 0;

protected:
    int _handle;
};

class IdleListener {
public:
    virtual void idle(IdleNotifier *notifier) = 0;
    virtual bool isActive() = 0;

protected:
    ~IdleListener() = default;
};

// A socket's listener. Readiness comes from the wait itself, so sockets are
// never switched to non-blocking mode here and isBlocking is not consulted.
class SocketListener {
public:
    virtual ~SocketListener();
    virtual bool isOpen() = 0;
    virtual int socket() = 0;
    virtual bool wantsRead() = 0;
    virtual bool wantsWrite() = 0;
    virtual bool wantsExcept() = 0;
    virtual bool hasBufferedRead() = 0;
    virtual bool hasBufferedWrite() = 0;
    virtual bool isBlocking() = 0;
    virtual void readReady() = 0;
    virtual void writeReady() = 0;
    virtual void exceptReady() = 0;
    virtual void bufferedRead() = 0;
    virtual void bufferedWrite() = 0;
};

namespace ut_detail {

// A listener table: entries with N flag bytes each. Removal clears an entry
// to NULL; compaction (the last entry moved into each hole) waits until no
// walk holds the table busy.
template <typename T, int N> class ListenerTable {
public:
    ListenerTable() {
        _items = static_cast<T **>(gen_calloc_hook(static_cast<uint32_t>(_capacity), sizeof(T *)));
        for (int k = 0; k < N; k++)
            _flags[k] = static_cast<uint8_t *>(gen_calloc_hook(static_cast<uint32_t>(_capacity), 1));
    }
    ~ListenerTable() {
        gen_free_hook(_items);
        for (int k = 0; k < N; k++)
            gen_free_hook(_flags[k]);
    }
    ListenerTable(const ListenerTable &) = delete;
    ListenerTable &operator=(const ListenerTable &) = delete;

    int32_t count() const { return _count; }
    T *at(int32_t i) const { return _items[i]; }
    uint8_t &flag(int k, int32_t i) { return _flags[k][i]; }
    int32_t indexOf(const T *item) const {
        for (int32_t i = 0; i < _count; i++)
            if (_items[i] == item)
                return i;
        return -1;
    }
    int32_t liveCount() const {
        int32_t n = 0;
        for (int32_t i = 0; i < _count; i++)
            n += _items[i] != nullptr;
        return n;
    }

    void append(T *item) {
        if (_count == _capacity) {
            _capacity *= 2;
            _items = static_cast<T **>(gen_realloc_array(_items, static_cast<size_t>(_capacity), sizeof(T *)));
            for (int k = 0; k < N; k++)
                _flags[k] = static_cast<uint8_t *>(gen_realloc_array(_flags[k], static_cast<size_t>(_capacity), 1));
        }
        _items[_count] = item;
        for (int k = 0; k < N; k++)
            _flags[k][_count] = 0;
        _count++;
    }
    // Clears every entry of item; true when there was one.
    bool clear(const T *item) {
        bool found = false;
        for (int32_t i = 0; i < _count; i++) {
            if (_items[i] == item) {
                _items[i] = nullptr;
                found = true;
            }
        }
        if (_busy == 0)
            compact();
        return found;
    }
    void enter() { _busy++; }
    void leave() {
        if (--_busy == 0)
            compact();
    }

private:
    void compact() {
        int32_t i = 0;
        while (i < _count) {
            if (_items[i] != nullptr) {
                i++;
                continue;
            }
            int32_t last = --_count;
            _items[i] = _items[last];
            for (int k = 0; k < N; k++)
                _flags[k][i] = _flags[k][last];
        }
    }

    uint8_t *_flags[N];
    T **_items = nullptr;
    int32_t _count = 0;
    int32_t _capacity = 16;
    int32_t _busy = 0;
};

} // namespace ut_detail

class IdleNotifier : public DeleteAble {
public:
    // A global notifier (there may be only one) registers itself for
    // deletion at exit.
    explicit IdleNotifier(bool global);
    ~IdleNotifier() override;
    IdleNotifier(const IdleNotifier &) = delete;
    IdleNotifier &operator=(const IdleNotifier &) = delete;

    // The global notifier, created on first use; NULL once it was deleted.
    static IdleNotifier *get();

    // Idle listeners, socket listeners and timers (not object or async ones).
    int32_t listenerCount();

    void addIdleListener(IdleListener *listener);
    void removeIdleListener(IdleListener *listener);

    // An earlier entry of the same listener is cleared first.
    void addSocketListener(SocketListener *listener);
    void removeSocketListener(SocketListener *listener);

    // A timer firing ms from now and then every ms.
    void addTimer(TimerListener *listener, uint32_t ms);
    // Removes every timer of listener; true when there was one.
    bool removeTimer(TimerListener *listener);
    // The interval of the listener's first timer, -1 when it has none.
    int32_t timerInterval(TimerListener *listener);
    // Removes the listener's timers and, when there was one, adds one with ms.
    bool rescheduleTimer(TimerListener *listener, uint32_t ms);
    // Milliseconds until the first timer (the first active one with
    // onlyActive) is due, 0 when overdue, -1 when there is none.
    int32_t msUntilNextTimer(bool onlyActive);

    void addObjectListener(ObjectListener *listener);
    bool removeObjectListener(ObjectListener *listener);

    void addAsyncListener(AsyncIOListener *listener);
    void removeAsyncListener(AsyncIOListener *listener);
    // Flags every async listener whose block is `block` and hands it the result.
    void asyncCompleted(UTOverlapped *block, uint32_t bytes, uint32_t error);
    // Waits until the listener's own operation completed and consumes that
    // completion without calling its ioCompleted (the caller takes the
    // result); other completions met meanwhile are run. Returns at once when
    // the listener is not registered or has nothing pending.
    void waitForCompletion(AsyncIOListener *listener);
    // Waits until the listener's operation completed, then runs its
    // ioCompleted; false (at once) when the listener is not registered or
    // has nothing pending, true when ioCompleted ran.
    bool runCompletion(AsyncIOListener *listener);

    void setAlwaysWait(bool on) { _always_wait = on; }
    bool alwaysWait() const { return _always_wait; }

    // The loop steps.
    void notifyIdle(bool onlyActive);
    void notifyTimers(bool onlyActive);
    // The wait step: at most timeoutMs, shortened by the next timer; with
    // dispatch, ready work is dispatched before and after. Without dispatch
    // and always-wait, a timeout of zero or less returns at once; with either,
    // a negative timeout waits without limit, timers not shortening it.
    void notifySocketActivity(int32_t timeoutMs, bool dispatch, bool onlyActiveTimers);
    // notifySocketActivity, then notifyTimers(onlyActiveTimers): the same
    // steps and event-log records, the records written back to back at one
    // counter reading.
    void notifySocketActivityThenTimers(int32_t timeoutMs, bool dispatch, bool onlyActiveTimers);

    // Runs the callbacks of flagged entries; true when any ran.
    bool dispatchReady();
    // True when a socket entry is flagged or reports buffered data.
    bool hasPendingActivity();
    // True when a socket listener reports buffered input.
    bool hasBufferedInput();

private:
    struct TimerEntry {
        TimerEntry *next;
        TimerListener *listener;
        uint32_t interval;
        uint32_t deadline;
        uint64_t serial; // tells a re-armed entry from a new one at the same address
    };
    enum SocketFlag { kReadFlag = 0, kWriteFlag = 1, kExceptFlag = 2, kSelectedFlag = 3 };
    struct WaitRef {
        uint8_t kind; // 0 socket, 1 object, 2 async
        int32_t index;
        UTOverlapped *block;
    };

    void insertTimer(TimerEntry *entry, uint32_t now);
    TimerEntry *findTimerSerial(uint64_t serial);
    // The timer step without its event-log records.
    void expireTimers(bool onlyActive);
    void waitStep(int32_t timeoutMs, bool dispatch, bool onlyActiveTimers);
    // Whether an async listener's completion is flagged.
    bool asyncFlagged();
    // Polls the armed blocks of the async table (flag clear) and completes
    // the ready ones; the number completed (0 when nothing is armed).
    int32_t waitForAsync(int32_t timeoutMs);
    bool completeBlock(UTOverlapped *block);

    std::set<IdleListener *> _idle;
    ut_detail::ListenerTable<SocketListener, 4> _sockets;
    TimerEntry _timer_head; // sentinel
    TimerEntry *_timer_tail;
    uint64_t _timer_serial;
    bool _always_wait;
    ut_detail::ListenerTable<ObjectListener, 1> _objects;
    ut_detail::ListenerTable<AsyncIOListener, 1> _async;
    std::vector<struct UTWaitItem> _wait_items;
    std::vector<WaitRef> _wait_refs;
};
