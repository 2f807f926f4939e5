/*
 * Runs an event loop made of three steps that a caller repeats: idle callbacks, due timers, and a
 * wait on sockets, object handles and async I/O blocks. Timers sit in a singly linked list sorted
 * by deadline; socket, object and async listeners sit in slots with flags. The wait step turns
 * readiness into flags, and dispatchReady clears each flag and makes the callback. Callbacks may
 * add or remove listeners, so the loops check again that an entry still exists before using it.
 * One global notifier is created by the first get() and deleted by the exit registry.
 */
#include "eventloop/ut_idle.h"

#include <cerrno>
#include <cstdio>

#include "eventloop/ut_list.h"
#include "eventloop/ut_os.h"
#include "eventloop/ut_overlapped.h"
#include "eventloop/ut_retry.h"
#include "foundation/genformat.h"
#include "foundation/genout.h"
#include "foundation/velor.h"

namespace {

struct IdleState {
    IdleNotifier *global = nullptr;
    // Stays true once the global notifier is deleted, so that get() returns null during the rest
    // of the exit instead of creating a second one.
    bool destroyed = false;
};
IdleState idle_state;

// The registry deletes in ascending order, so objects with a lower number go while the global
// notifier still exists. An unfired AlarmHandler needs that: its destructor ends the process when
// get() returns null.
constexpr float kNotifierDeleteOrder = 99.0f;

// Tells which list the index in a WaitRef belongs to. _wait_refs runs parallel to _wait_items, so
// entry k of one describes entry k of the other and both must be filled together.
enum : uint8_t { kRefSocket = 0, kRefObject = 1, kRefAsync = 2 };

// A mask of 0 stands for no pending read or write, which includes a null block; callers then leave
// the listener out of the wait.
uint8_t block_wait_mask(const UTOverlapped *block) {
    if (block == nullptr)
        return 0;
    if (block->op == UTOverlapped::kRead)
        return UT_WAIT_READ;
    if (block->op == UTOverlapped::kWrite)
        return UT_WAIT_WRITE;
    return 0;
}

// Logs a loop step's entry and return in the event log. The loop runs a
// step or more for every match a filter reports, so the names and texts are
// kept as the words the records store.
constexpr VELOR_Literal kCallText("call");
constexpr VELOR_Literal kReturnText("return");
constexpr VELOR_Literal kNotifyIdleName("IdleNotifier::notifyIdle");
constexpr VELOR_Literal kNotifyTimersName("IdleNotifier::notifyTimers");
constexpr VELOR_Literal kNotifySocketName("IdleNotifier::notifySocketActivity");

// Logging the return from the destructor covers early returns too. The object keeps a reference to
// the name, so the name must outlive it, as the constants above do.
template <size_t N> class StepLog {
public:
    explicit StepLog(const VELOR_Literal<N> &name) : _name(name) { VELOR_LogStringOf(_name, kCallText); }
    ~StepLog() { VELOR_LogStringOf(_name, kReturnText); }

private:
    const VELOR_Literal<N> &_name;
};

} // namespace

TimerListener::~TimerListener() {}

SocketListener::~SocketListener() {}

IdleNotifier::IdleNotifier(bool global)
    : _timer_head{nullptr, nullptr, 0, 0, 0}, _timer_tail(&_timer_head), _timer_serial(0), _always_wait(false) {
    // The exit registry deletes a global notifier, so it has to be created with new, and there may
    // be one at a time. A local notifier skips both the state and the registry and belongs to its
    // creator.
    gen_assert(!global || idle_state.global == nullptr, "!global || globalNotifier == 0", __FILE__, __LINE__, 0);
    if (global) {
        idle_state.global = this;
        registerDeleteAtExit(this, kNotifierDeleteOrder);
    }
}

IdleNotifier::~IdleNotifier() {
    // Worked out before the state is reset, because the end of the destructor needs it again.
    bool global = idle_state.global == this;
    if (global) {
        idle_state.destroyed = true;
        idle_state.global = nullptr;
    }
    // The timer entries belong to the notifier, the listeners they point to do not.
    TimerEntry *entry = _timer_head.next;
    while (entry != nullptr) {
        TimerEntry *next = entry->next;
        delete entry;
        entry = next;
    }
    // The I/O blocks still waiting for their timer go with the notifier.
    if (global)
        ut_free_pending_overlapped();
}

IdleNotifier *IdleNotifier::get() {
    if (idle_state.destroyed)
        return nullptr;
    // The result of new is not needed here: the constructor stores the object in idle_state.global
    // itself.
    if (idle_state.global == nullptr)
        new IdleNotifier(true);
    return idle_state.global;
}

// Counts idle listeners, live socket listeners and timer entries, so a listener with two timers
// counts twice. Object and async listeners are not included.
int32_t IdleNotifier::listenerCount() {
    int32_t n = static_cast<int32_t>(_idle.size()) + _sockets.liveCount();
    for (TimerEntry *entry = _timer_head.next; entry != nullptr; entry = entry->next)
        n++;
    return n;
}

// ---- Idle listeners ----

void IdleNotifier::addIdleListener(IdleListener *listener) {
    _idle.insert(listener);
}

void IdleNotifier::removeIdleListener(IdleListener *listener) {
    _idle.erase(listener);
}

void IdleNotifier::notifyIdle(bool onlyActive) {
    StepLog log(kNotifyIdleName);
    // A snapshot, since listeners may come and go in their callbacks.
    constexpr size_t kOnStack = 16;
    IdleListener *on_stack[kOnStack];
    size_t len = _idle.size();
    // Up to 15 listeners fit the stack array; from 16 on the snapshot comes from the heap and is
    // freed at the end.
    IdleListener **snapshot = len < kOnStack ? on_stack : new IdleListener *[len];
    size_t i = 0;
    for (IdleListener *listener : _idle) {
        gen_assert(i < len, "i < len", __FILE__, __LINE__, 0);
        snapshot[i++] = listener;
    }
    for (i = 0; i < len; i++) {
        IdleListener *listener = snapshot[i];
        // An earlier callback may have removed and freed this listener, so its pointer is looked
        // up in the set before it is used. Listeners added during the pass are not in the snapshot
        // and wait for the next one.
        if (_idle.count(listener) == 0)
            continue;
        if (onlyActive && !listener->isActive())
            continue;
        listener->idle(this);
    }
    if (snapshot != on_stack)
        delete[] snapshot;
}

// ---- Socket listeners ----

void IdleNotifier::addSocketListener(SocketListener *listener) {
    // Removing first keeps one registration per listener, so adding it twice does not run its
    // callbacks twice in a pass.
    _sockets.clear(listener);
    _sockets.append(listener);
}

void IdleNotifier::removeSocketListener(SocketListener *listener) {
    _sockets.clear(listener);
}

// ---- Timers ----

void IdleNotifier::insertTimer(TimerEntry *entry, uint32_t now) {
    // After every entry that is due at the same time or earlier, so equal
    // deadlines keep insertion order; compared as signed distances from now
    // so that the wrap of the tick count does not matter.
    int32_t due = static_cast<int32_t>(entry->deadline - now);
    // The dummy head makes an insert at the front an ordinary case, and a timer due no earlier
    // than the tail goes behind it without a walk. With entries due in 10, 20 and 30 ms, a new 20
    // goes between the old 20 and the 30. Across the wrap, deadline 0x10 minus now 0xFFFFFFF0
    // still gives 32.
    TimerEntry *prev = &_timer_head;
    if (_timer_tail != &_timer_head && static_cast<int32_t>(_timer_tail->deadline - now) <= due) {
        prev = _timer_tail;
    } else {
        while (prev->next != nullptr && static_cast<int32_t>(prev->next->deadline - now) <= due)
            prev = prev->next;
    }
    entry->next = prev->next;
    prev->next = entry;
    if (entry->next == nullptr)
        _timer_tail = entry;
}

// Serials come from a counter, while the address of a freed entry may be reused. A lookup for a
// removed timer therefore gives null and not some newer timer.
IdleNotifier::TimerEntry *IdleNotifier::findTimerSerial(uint64_t serial) {
    for (TimerEntry *entry = _timer_head.next; entry != nullptr; entry = entry->next)
        if (entry->serial == serial)
            return entry;
    return nullptr;
}

// The interval is stored beside the deadline because timers repeat: expireTimers re-arms from it
// until the timer is removed. A listener may hold several timers, one per call. The interval must
// stay below 2^31 ms, since distances are read as signed values.
void IdleNotifier::addTimer(TimerListener *listener, uint32_t ms) {
    uint32_t now = ut_tick_count();
    insertTimer(new TimerEntry{nullptr, listener, ms, now + ms, ++_timer_serial}, now);
    listener->setNotifier(this);
}

bool IdleNotifier::removeTimer(TimerListener *listener) {
    bool found = false;
    TimerEntry *prev = &_timer_head;
    while (prev->next != nullptr) {
        TimerEntry *entry = prev->next;
        if (entry->listener != listener) {
            prev = entry;
            continue;
        }
        prev->next = entry->next;
        delete entry;
        found = true;
    }
    // The walk goes on to the end so that each timer of the listener is removed, which leaves prev
    // at the last remaining entry, or at the dummy head when the list is empty. Both are the right
    // tail.
    _timer_tail = prev;
    return found;
}

int32_t IdleNotifier::timerInterval(TimerListener *listener) {
    // The list is sorted by deadline, so of several timers of one listener this finds the one due
    // next.
    for (TimerEntry *entry = _timer_head.next; entry != nullptr; entry = entry->next)
        if (entry->listener == listener)
            return static_cast<int32_t>(entry->interval);
    return -1;
}

bool IdleNotifier::rescheduleTimer(TimerListener *listener, uint32_t ms) {
    // Changes an existing timer and does not create one. Since removeTimer drops each entry of the
    // listener, several timers become one.
    if (!removeTimer(listener))
        return false;
    addTimer(listener, ms);
    return true;
}

int32_t IdleNotifier::msUntilNextTimer(bool onlyActive) {
    TimerEntry *entry = _timer_head.next;
    // The list is sorted, so the first entry that counts is the nearest. With onlyActive, inactive
    // timers are passed over and do not shorten a wait.
    while (entry != nullptr && onlyActive && !entry->listener->isActiveTimer())
        entry = entry->next;
    if (entry == nullptr)
        return -1;
    // An overdue timer gives 0, not a negative number that would read as no timer: deadline 1000
    // at tick 1200 is -200 and returns 0.
    int32_t left = static_cast<int32_t>(entry->deadline - ut_tick_count());
    return left > 0 ? left : 0;
}

void IdleNotifier::notifyTimers(bool onlyActive) {
    StepLog log(kNotifyTimersName);
    expireTimers(onlyActive);
}

// Does the work of notifySocketActivity followed by notifyTimers and logs the same sequence, but
// puts the records between the two steps into one begin and end pair. Whether a timer exists is
// asked after the wait step, whose callbacks may add or remove timers.
void IdleNotifier::notifySocketActivityThenTimers(int32_t timeoutMs, bool dispatch, bool onlyActiveTimers) {
    VELOR_LogStringOf(kNotifySocketName, kCallText);
    waitStep(timeoutMs, dispatch, onlyActiveTimers);
    // The wait step's return and the timer step's call come back to back;
    // with no timer, so does the timer step's return.
    bool no_timer = _timer_head.next == nullptr;
    if (VELOR_ThreadLog *log = VELOR_BeginRecord()) {
        uint32_t *w = VELOR_PutStringOf(log->write + 1, kNotifySocketName, kReturnText);
        w = VELOR_PutStringOf(VELOR_NextRecord(log, w), kNotifyTimersName, kCallText);
        if (no_timer)
            w = VELOR_PutStringOf(VELOR_NextRecord(log, w), kNotifyTimersName, kReturnText);
        VELOR_EndRecord(log, w);
        // The timer step's return is already in the log here, so falling through would write it
        // twice.
        if (no_timer)
            return;
    }
    if (!no_timer)
        expireTimers(onlyActiveTimers);
    VELOR_LogStringOf(kNotifyTimersName, kReturnText);
}

void IdleNotifier::expireTimers(bool onlyActive) {
    if (_timer_head.next == nullptr)
        return;
    // One reading serves the whole pass, so slow callbacks do not make further timers due in it.
    // Missed rounds are not made up: an interval of 100 due at 1000 but seen at 1350 fires once
    // and is next due at 1450.
    uint32_t now = ut_tick_count();
    // Pop the expired entries in order.
    UTList popped;
    for (;;) {
        TimerEntry *prev = &_timer_head;
        TimerEntry *entry = prev->next;
        while (entry != nullptr && onlyActive && !entry->listener->isActiveTimer()) {
            prev = entry;
            entry = entry->next;
        }
        // Because of the sort order, the first entry that counts and is not yet due ends the
        // search.
        if (entry == nullptr || static_cast<int32_t>(now - entry->deadline) < 0)
            break;
        prev->next = entry->next;
        // Without this the tail would point at an entry that has left the list, and the next
        // insert could link behind it.
        if (_timer_tail == entry)
            _timer_tail = prev;
        popped.append(new UTListNode{nullptr, nullptr, reinterpret_cast<uintptr_t>(entry)});
    }
    // Re-arm them all before any callback runs; from here on an entry is
    // known by its serial, since a callback may free it.
    for (UTListNode *node = popped.head(); node != nullptr; node = node->next) {
        TimerEntry *entry = reinterpret_cast<TimerEntry *>(node->item);
        entry->deadline = now + entry->interval;
        // Re-arming waits until the popping is over; a timer with interval 0 is due again at once
        // and would otherwise be popped for ever.
        insertTimer(entry, now);
        node->item = static_cast<uintptr_t>(entry->serial);
    }
    while (popped.head() != nullptr) {
        uint64_t serial = popped.head()->item;
        ut_list_erase_first(&popped);
        // Null means that an earlier callback removed this timer, so its turn is skipped.
        TimerEntry *entry = findTimerSerial(serial);
        if (entry != nullptr)
            entry->listener->timerExpired(now);
    }
}

// ---- Object and async listeners ----

void IdleNotifier::addObjectListener(ObjectListener *listener) {
    _objects.append(listener);
}

bool IdleNotifier::removeObjectListener(ObjectListener *listener) {
    return _objects.clear(listener);
}

void IdleNotifier::addAsyncListener(AsyncIOListener *listener) {
    _async.append(listener);
}

void IdleNotifier::removeAsyncListener(AsyncIOListener *listener) {
    _async.clear(listener);
}

void IdleNotifier::asyncCompleted(UTOverlapped *block, uint32_t bytes, uint32_t error) {
    // Listeners are matched by block, so several that share one are each flagged. This step just
    // records the result; ioCompleted follows later from dispatchReady, waitForCompletion or
    // runCompletion.
    for (int32_t i = 0; i < _async.count(); i++) {
        AsyncIOListener *listener = _async.at(i);
        if (listener != nullptr && listener->overlapped() == block) {
            _async.flag(0, i) = 1;
            listener->setCompletion(bytes, error);
        }
    }
}

bool IdleNotifier::completeBlock(UTOverlapped *block) {
    // When the operation does not complete nobody is flagged, so a block that stays armed takes
    // part in the next wait again.
    if (!ut_os_perform(block))
        return false;
    // The completion routine of this notifier's own wait.
    asyncCompleted(block, block->done, 0);
    return true;
}

// Waits on async blocks alone, without sockets, objects or timers, and returns how many completed.
// Listeners already flagged are left out, as their result has yet to be collected. With nothing
// armed it returns 0 at once.
int32_t IdleNotifier::waitForAsync(int32_t timeoutMs) {
    _wait_items.clear();
    _wait_refs.clear();
    for (int32_t i = 0; i < _async.count(); i++) {
        AsyncIOListener *listener = _async.at(i);
        if (listener == nullptr || _async.flag(0, i))
            continue;
        UTOverlapped *block = listener->overlapped();
        uint8_t mask = block_wait_mask(block);
        if (mask == 0)
            continue;
        _wait_items.push_back(UTWaitItem{block->fd, mask, 0});
        _wait_refs.push_back(WaitRef{kRefAsync, i, block});
    }
    if (_wait_items.empty())
        return 0;
    int ready = ut_os_wait(_wait_items.data(), static_cast<int>(_wait_items.size()), timeoutMs);
    if (ready < 0)
        gen_fprintf(stderr, "Wait failed: %s\n", ut_os_error_text(errno));
    int32_t completed = 0;
    for (size_t k = 0; ready > 0 && k < _wait_items.size(); k++)
        if (_wait_items[k].got != 0 && completeBlock(_wait_refs[k].block))
            completed++;
    return completed;
}

// Blocks until this listener's operation has completed. Its own flag is consumed without calling
// its ioCompleted, so the caller handles the result; other listeners that complete meanwhile get
// their ioCompleted from here.
void IdleNotifier::waitForCompletion(AsyncIOListener *listener) {
    if (_async.indexOf(listener) < 0)
        return;
    _async.enter();
    bool done = false;
    while (!done) {
        // Looked up again in each round, since another listener's ioCompleted may have removed
        // this one.
        int32_t self = _async.indexOf(listener);
        if (self < 0)
            break;
        if (!_async.flag(0, self)) {
            // Nothing pending can never complete: do not wait for ever.
            if (block_wait_mask(listener->overlapped()) == 0)
                break;
            waitForAsync(-1);
        }
        for (int32_t i = 0; i < _async.count(); i++) {
            AsyncIOListener *entry = _async.at(i);
            if (entry == nullptr || !_async.flag(0, i))
                continue;
            _async.flag(0, i) = 0;
            if (entry == listener)
                done = true;
            else
                entry->ioCompleted();
        }
    }
    _async.leave();
}

// Unlike waitForCompletion, this calls the listener's own ioCompleted, once, and leaves the flags
// of other listeners set for a later dispatch. It returns false when the listener is not
// registered or has nothing pending.
bool IdleNotifier::runCompletion(AsyncIOListener *listener) {
    for (;;) {
        int32_t self = _async.indexOf(listener);
        if (self < 0)
            return false;
        if (_async.flag(0, self)) {
            _async.flag(0, self) = 0;
            listener->ioCompleted();
            return true;
        }
        if (block_wait_mask(listener->overlapped()) == 0)
            return false;
        waitForAsync(-1);
    }
}

// ---- Dispatch ----

bool IdleNotifier::dispatchReady() {
    // Serves sockets, then objects, then async listeners, and reports whether a callback ran,
    // which waitStep takes as a reason not to wait. A removed listener shows up as a null slot, so
    // each loop checks for that.
    bool ran = false;
    _sockets.enter();
    for (int32_t i = 0; i < _sockets.count(); i++) {
        SocketListener *listener = _sockets.at(i);
        if (listener == nullptr)
            continue;
        // Runs one flagged callback; false when the callback removed the listener.
        auto run_flagged = [&](int flag, void (SocketListener::*callback)()) {
            // True here means the listener is still present, so the next kind of callback is
            // tried.
            if (!_sockets.flag(flag, i))
                return true;
            // Cleared before the call, so that a flag set again during the callback is kept for
            // the next pass.
            _sockets.flag(flag, i) = 0;
            (listener->*callback)();
            ran = true;
            return _sockets.at(i) != nullptr;
        };
        if (!run_flagged(kReadFlag, &SocketListener::readReady) ||
            !run_flagged(kExceptFlag, &SocketListener::exceptReady) ||
            !run_flagged(kWriteFlag, &SocketListener::writeReady))
            continue;
        // Buffered data is not seen by a wait on the descriptor, so the listener is asked directly
        // and needs no flag.
        if (listener->hasBufferedRead()) {
            listener->bufferedRead();
            ran = true;
            if (_sockets.at(i) == nullptr)
                continue;
        }
        if (listener->hasBufferedWrite()) {
            listener->bufferedWrite();
            ran = true;
        }
    }
    _sockets.leave();

    _objects.enter();
    for (int32_t i = 0; i < _objects.count(); i++) {
        ObjectListener *listener = _objects.at(i);
        if (listener == nullptr || !_objects.flag(0, i))
            continue;
        _objects.flag(0, i) = 0;
        listener->objectSignaled();
        ran = true;
    }
    _objects.leave();

    _async.enter();
    for (int32_t i = 0; i < _async.count(); i++) {
        AsyncIOListener *listener = _async.at(i);
        // The flag of a listener that does not want its completion yet stays set. waitStep leaves
        // flagged listeners out, so the result is kept until the listener asks for it.
        if (listener == nullptr || !_async.flag(0, i) || !listener->wantsCompletion())
            continue;
        _async.flag(0, i) = 0;
        listener->ioCompleted();
        ran = true;
    }
    _async.leave();
    return ran;
}

// Looks at socket listeners alone. waitStep uses it when it may not dispatch, so that it does not
// sleep on work already waiting.
bool IdleNotifier::hasPendingActivity() {
    for (int32_t i = 0; i < _sockets.count(); i++) {
        SocketListener *listener = _sockets.at(i);
        if (listener == nullptr)
            continue;
        if (_sockets.flag(kReadFlag, i) || _sockets.flag(kWriteFlag, i) || _sockets.flag(kExceptFlag, i) ||
            listener->hasBufferedRead() || listener->hasBufferedWrite())
            return true;
    }
    return false;
}

bool IdleNotifier::hasBufferedInput() {
    for (int32_t i = 0; i < _sockets.count(); i++) {
        SocketListener *listener = _sockets.at(i);
        if (listener != nullptr && listener->hasBufferedRead())
            return true;
    }
    return false;
}

// ---- The wait step ----

void IdleNotifier::notifySocketActivity(int32_t timeoutMs, bool dispatch, bool onlyActiveTimers) {
    StepLog log(kNotifySocketName);
    waitStep(timeoutMs, dispatch, onlyActiveTimers);
}

bool IdleNotifier::asyncFlagged() {
    for (int32_t i = 0; i < _async.count(); i++)
        if (_async.flag(0, i))
            return true;
    return false;
}

// A positive timeout is an upper limit in ms, 0 polls and a negative one sleeps until something is
// ready. With dispatch, work that is already flagged or buffered is served first and ends the step
// without a wait. Without dispatch, the flags found here stay set for a later pass.
void IdleNotifier::waitStep(int32_t timeout, bool dispatch, bool onlyActiveTimers) {
    if (dispatch) {
        // With only async listeners and none of their completions flagged,
        // the dispatch before the wait would run nothing: the daemon's usual
        // pass while a filter has matches to send skips it.
        bool nothing_ready = _sockets.count() == 0 && _objects.count() == 0 && !asyncFlagged();
        if (!nothing_ready && dispatchReady())
            return;
    } else if (hasPendingActivity()) {
        timeout = 0;
    }
    if (timeout > 0) {
        // Sleeps no longer than the next timer allows: a timeout of 500 with a timer due in 120 ms
        // becomes 120. A negative timeout is not shortened.
        int32_t next = msUntilNextTimer(onlyActiveTimers);
        if (next >= 0 && next < timeout)
            timeout = next;
    }
    if (!dispatch && timeout <= 0 && !_always_wait)
        return;

    // Held until after the dispatch, because _wait_refs stores slot indices that must still fit
    // when the wait returns. dispatchReady enters _sockets again, so these calls nest.
    _sockets.enter();
    bool found = false;
    _wait_items.clear();
    _wait_refs.clear();
    // Sockets: a wish on a socket that is not open is ready at once.
    for (int32_t i = 0; i < _sockets.count(); i++) {
        SocketListener *listener = _sockets.at(i);
        if (listener == nullptr)
            continue;
        bool open = listener->isOpen();
        uint8_t want = 0;
        const struct {
            bool wanted;
            int flag;
            uint8_t mask;
        } wishes[] = {{listener->wantsWrite(), kWriteFlag, UT_WAIT_WRITE},
                      {listener->wantsExcept(), kExceptFlag, UT_WAIT_EXCEPT},
                      {listener->wantsRead(), kReadFlag, UT_WAIT_READ}};
        for (const auto &wish : wishes) {
            if (!wish.wanted)
                continue;
            if (!open) {
                _sockets.flag(wish.flag, i) = 1;
                // The step goes on with a zero timeout instead of returning, so the other
                // descriptors are still polled in this round.
                timeout = 0;
                found = true;
            } else {
                want |= wish.mask;
            }
        }
        // No flag is set, since dispatchReady asks hasBufferedRead itself; found makes sure that
        // it runs.
        if (listener->hasBufferedRead()) {
            timeout = 0;
            found = true;
        }
        if (open && want != 0) {
            _wait_items.push_back(UTWaitItem{listener->socket(), want, 0});
            _wait_refs.push_back(WaitRef{kRefSocket, i, nullptr});
        }
    }
    for (int32_t i = 0; i < _objects.count(); i++) {
        ObjectListener *listener = _objects.at(i);
        if (listener == nullptr || _objects.flag(0, i) || !listener->isWaiting())
            continue;
        _wait_items.push_back(UTWaitItem{listener->handle(), UT_WAIT_READ, 0});
        _wait_refs.push_back(WaitRef{kRefObject, i, nullptr});
    }
    // Writes held back go out now: this wait may sleep, or they waited long
    // enough.
    const bool blocking = timeout != 0;
    // Must come before the blocks are collected, so that one armed by beforeWait still gets into
    // this wait.
    for (int32_t i = 0; i < _async.count(); i++)
        if (AsyncIOListener *listener = _async.at(i))
            listener->beforeWait(blocking);
    // Armed blocks of async listeners; flagged ones and those with nothing
    // pending (at the end, idle writers) stay out, so the wait never spins.
    // A wait that does not sleep leaves out the blocks that cannot be ready.
    for (int32_t i = 0; i < _async.count(); i++) {
        AsyncIOListener *listener = _async.at(i);
        if (listener == nullptr || _async.flag(0, i))
            continue;
        if (!blocking && !listener->mayBeReady())
            continue;
        UTOverlapped *block = listener->overlapped();
        uint8_t mask = block_wait_mask(block);
        if (mask == 0)
            continue;
        // Listeners may share a block. One entry is enough, as asyncCompleted flags each listener
        // of the block, and a second entry would perform the operation twice.
        bool seen = false;
        for (const WaitRef &ref : _wait_refs)
            seen = seen || (ref.kind == kRefAsync && ref.block == block);
        if (seen)
            continue;
        _wait_items.push_back(UTWaitItem{block->fd, mask, 0});
        _wait_refs.push_back(WaitRef{kRefAsync, i, block});
    }

    // Nothing to ask about and no time to sleep: no system call.
    int ready = _wait_items.empty() && !blocking
                    ? 0
                    : ut_os_wait(_wait_items.data(), static_cast<int>(_wait_items.size()), timeout);
    // After a failed wait the step still goes on to the dispatch, so that closed sockets and
    // buffered reads found above are served.
    if (ready < 0) {
        gen_fprintf(stderr, "Wait failed: %s\n", ut_os_error_text(errno));
    } else if (ready > 0) {
        bool object_flagged = false;
        for (size_t k = 0; k < _wait_items.size(); k++) {
            const UTWaitItem &item = _wait_items[k];
            const WaitRef &ref = _wait_refs[k];
            if (item.got == 0)
                continue;
            if (ref.kind == kRefSocket) {
                // A hangup or error counts as readable or writable if the listener asked for that,
                // so its callback runs and can meet the failure: want READ with got HANGUP sets
                // the read flag. It does not count as an exception.
                const uint8_t failed = UT_WAIT_HANGUP | UT_WAIT_ERROR;
                if ((item.want & UT_WAIT_READ) && (item.got & (UT_WAIT_READ | failed)))
                    _sockets.flag(kReadFlag, ref.index) = 1;
                if ((item.want & UT_WAIT_WRITE) && (item.got & (UT_WAIT_WRITE | failed)))
                    _sockets.flag(kWriteFlag, ref.index) = 1;
                if ((item.want & UT_WAIT_EXCEPT) && (item.got & UT_WAIT_EXCEPT))
                    _sockets.flag(kExceptFlag, ref.index) = 1;
                found = true;
            } else if (ref.kind == kRefObject) {
                // As with a wait on several handles, the first ready one.
                if (!object_flagged) {
                    // Other ready objects stay unflagged and are asked about again in the next
                    // wait.
                    _objects.flag(0, ref.index) = 1;
                    object_flagged = true;
                    found = true;
                }
            } else if (completeBlock(ref.block)) {
                found = true;
            }
        }
    }
    // Skipped when nothing was found, as after a plain timeout, since no new flag was set.
    if (dispatch && found)
        dispatchReady();
    _sockets.leave();
}
