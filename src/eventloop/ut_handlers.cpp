/*
 * Connects a self-deleting alarm and a retry wait to IdleNotifier. The alarm registers itself as a
 * timer when constructed and must leave the notifier's list before it is freed, which either
 * timerExpired or the destructor sees to. The retry handler runs idle, timer and socket steps on a
 * set of notifiers.
 */
#include "eventloop/ut_handlers.h"

#include "foundation/genout.h"
#include "foundation/gensys.h"

namespace {

IdleNotifier *alarm_notifier() {
    IdleNotifier *notifier = IdleNotifier::get();
    if (notifier == nullptr)
        gen_fatal(1, "Unable to get IdleNotifier in AlarmHandler.\n");
    return notifier;
}

} // namespace

AlarmHandler::AlarmHandler(uint32_t ms) : _fired(false) {
    alarm_notifier()->addTimer(this, ms);
}

AlarmHandler::~AlarmHandler() {
    if (!_fired)
        alarm_notifier()->removeTimer(this);
}

void AlarmHandler::timerExpired(uint32_t /*now*/) {
    IdleNotifier *notifier = alarm_notifier();
    _fired = true;
    // The notifier re-arms a timer before calling it, so the entry has to go here to keep the
    // alarm from firing again. With _fired set first, the destructor skips the removal and
    // restart() does nothing inside alarm().
    notifier->removeTimer(this);
    alarm();
    delete this;
}

void AlarmHandler::restart() {
    IdleNotifier *notifier = alarm_notifier();
    if (_fired)
        return;
    // Read before the removal, which frees the entry holding the interval; -1 means there was no
    // timer, and none is added.
    int32_t interval = notifier->timerInterval(this);
    notifier->removeTimer(this);
    if (interval >= 0)
        notifier->addTimer(this, static_cast<uint32_t>(interval));
}

IdleNotifierRetryHandler::IdleNotifierRetryHandler(uint32_t sleepMs, IdleNotifier *notifier)
    : RetryHandler(), _sleep_ms(sleepMs) {
    if (notifier != nullptr)
        _notifiers.insert(notifier);
}

IdleNotifierRetryHandler::IdleNotifierRetryHandler(int32_t intervalUnits, uint32_t sleepMs, IdleNotifier *notifier)
    : RetryHandler(intervalUnits), _sleep_ms(sleepMs) {
    if (notifier != nullptr)
        _notifiers.insert(notifier);
}

IdleNotifierRetryHandler::~IdleNotifierRetryHandler() {}

void IdleNotifierRetryHandler::addNotifier(IdleNotifier *notifier) {
    _notifiers.insert(notifier);
}

bool IdleNotifierRetryHandler::removeNotifier(IdleNotifier *notifier) {
    return _notifiers.erase(notifier) > 0;
}

void IdleNotifierRetryHandler::waitBeforeRetry() {
    if (_notifiers.empty()) {
        gen_msleep(static_cast<int>(_sleep_ms));
        return;
    }
    // A copy: a round may add or remove notifiers.
    std::set<IdleNotifier *> notifiers = _notifiers;
    // The waits follow one another: three quiet notifiers with a sleep of 200 can take 600 ms in
    // all.
    for (IdleNotifier *notifier : notifiers) {
        notifier->notifyIdle(false);
        notifier->notifyTimers(true);
        notifier->notifySocketActivity(static_cast<int32_t>(_sleep_ms), true, true);
    }
}
