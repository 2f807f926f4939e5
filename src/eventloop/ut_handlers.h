// Small handlers around the event loop.
//
// AlarmHandler is a one-shot timer on the global notifier: it calls alarm()
// once and then deletes itself; being an inactive timer, it fires only in a
// notifyTimers that includes inactive timers and never shortens the wait.
// IdleNotifierRetryHandler is a retry handler whose wait between tries keeps
// event loops running (or sleeps when it has none). It does not own the
// notifiers it is given.
#pragma once

#include <cstdint>
#include <set>

#include "eventloop/ut_delete_at_exit.h"
#include "eventloop/ut_idle.h"
#include "eventloop/ut_retry.h"

class AlarmHandler : public TimerListener, public DeleteAble {
public:
    // Ends the process (code 1) when the global notifier is gone; so do
    // timerExpired, restart and the destructor.
    explicit AlarmHandler(uint32_t ms);
    ~AlarmHandler() override;

    void timerExpired(uint32_t now) override;
    bool isActiveTimer() override { return false; }
    virtual void alarm() = 0;

    // Starts the full interval anew; nothing once the alarm has fired.
    void restart();

private:
    bool _fired;
};

class IdleNotifierRetryHandler : public RetryHandler {
public:
    IdleNotifierRetryHandler(uint32_t sleepMs, IdleNotifier *notifier);
    IdleNotifierRetryHandler(int32_t intervalUnits, uint32_t sleepMs, IdleNotifier *notifier);
    ~IdleNotifierRetryHandler() override;

    void addNotifier(IdleNotifier *notifier);
    bool removeNotifier(IdleNotifier *notifier);
    void setSleep(uint32_t ms) { _sleep_ms = ms; }

    // One loop round of each notifier, each waiting at most the sleep; a
    // plain sleep without notifiers.
    void waitBeforeRetry() override;
    bool isCancelled() override { return false; }

private:
    uint32_t _sleep_ms;
    std::set<IdleNotifier *> _notifiers;
};
