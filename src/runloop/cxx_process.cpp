#include "runloop/cxx_process.h"

#include <string>

#include "eventloop/process/ut_command.h"
#include "eventloop/ut_idle.h"
#include "eventloop/ut_quote.h"
#include "foundation/genalloc.h"
#include "foundation/genformat.h"
#include "foundation/genout.h"
#include "foundation/genstr.h"
#include "foundation/gensys.h"
#include "runloop/cxx_files.h"
#include "runloop/cxx_replaylog.h"
#include "runloop/cxx_runloop.h"

namespace {

// How long one replay pass waits for a live event of a process.
constexpr int32_t kReplayWaitMs = 1000;
constexpr int kFruitlessSleepMs = 5;

void write_spawn_line(const uint64_t ids[4], char *const *argv) {
    if (!Cxx_ReplayLogIsOpen())
        return;
    char *head = gen_strdupf("%s Spawn   %llu %llu %llu %llu", Cxx_Timestamp(), static_cast<unsigned long long>(ids[0]),
                             static_cast<unsigned long long>(ids[1]), static_cast<unsigned long long>(ids[2]),
                             static_cast<unsigned long long>(ids[3]));
    std::string line(head);
    gen_free_hook(head);
    for (int i = 0; argv != nullptr && argv[i] != nullptr; i++) {
        char *quoted = ut_quote(argv[i]);
        line += ' ';
        line += quoted;
        gen_free_hook(quoted);
    }
    line += '\n';
    // One record, one write, counted against the log's limit.
    Cxx_LogWrite(Cxx_ReplayLogFd(), line.data(), line.size());
}

// Starts argv as the child of listener, whose objects have the ids; false
// when it could not be started.
bool start_child(CxxCmdListener *listener, char *const *argv, const uint64_t ids[4], uint8_t flags) {
    listener->_process_id = ids[0];
    listener->_stdin_id = ids[1];
    listener->_stdout_id = ids[2];
    listener->_stderr_id = ids[3];
    if (argv == nullptr || argv[0] == nullptr)
        return false;
    auto *command = new UTCommand(argv, -1);
    command->setKillOnDestroy(flags != 0);
    command->setWaitOnDestroy(flags != 0);
    command->setOpenStdin(ids[1] != 0);
    command->setCollectStdout(ids[2] != 0);
    command->setCollectStderr(true);
    if (!command->start() || !listener->attachCommand(command)) {
        delete command;
        return false;
    }
    listener->_command = command;
    return true;
}

} // namespace

// ---- The process listener ----

CxxCmdListener::CxxCmdListener() : _command(nullptr), _process_id(0), _stdin_id(0), _stdout_id(0), _stderr_id(0) {}

CxxCmdListener::~CxxCmdListener() {
    if (_command != nullptr)
        _command->wait(0);
    Cxx_PostClosed(_process_id);
    if (_stdin_id != 0)
        Cxx_PostClosed(_stdin_id);
    if (_stdout_id != 0)
        Cxx_PostClosed(_stdout_id);
    if (_stderr_id != 0)
        Cxx_PostClosed(_stderr_id);
}

void CxxCmdListener::dataReceived(const uint8_t *bytes, uint32_t n) {
    if (_stdout_id != 0)
        Cxx_InputData(_stdout_id, bytes, n);
}

void CxxCmdListener::errorDataReceived(const uint8_t *bytes, uint32_t n) {
    if (_stderr_id != 0) {
        Cxx_InputData(_stderr_id, bytes, n);
        return;
    }
    if (n > 0 && bytes[0] != 0)
        gen_write_stderr_raw(reinterpret_cast<const char *>(bytes), n);
}

void CxxCmdListener::reportError(const char *text) {
    Cxx_Output(CXX_STDERR_ID, text);
}

// ---- Spawning ----

bool Cxx_Spawn(char *const *argv, uint64_t *processId, uint64_t *stdinId, uint64_t *stdoutId, uint64_t *stderrId,
               uint8_t flags, bool replayExempt) {
    bool replaying = Cxx_IsReplaying();
    bool live = !replaying || replayExempt;
    uint64_t ids[4] = {Cxx_NewId(), 0, 0, 0};
    uint64_t *outs[4] = {processId, stdinId, stdoutId, stderrId};
    for (int i = 1; i < 4; i++)
        if (outs[i] != nullptr)
            ids[i] = Cxx_NewId();
    for (int i = 0; i < 4; i++)
        if (outs[i] != nullptr)
            *outs[i] = ids[i];

    CxxCmdListener *listener = live ? new CxxCmdListener : nullptr;
    static constexpr uint32_t kKinds[4] = {CXX_KIND_PROCESS, CXX_KIND_PROCESS_STDIN, CXX_KIND_PROCESS_STDOUT,
                                           CXX_KIND_PROCESS_STDERR};
    for (int i = 0; i < 4; i++)
        if (ids[i] != 0)
            Cxx_AddObject(ids[i], kKinds[i], listener);
    if (replaying)
        Cxx_SkipLogLine();
    else
        write_spawn_line(ids, argv);

    bool started = live && start_child(listener, argv, ids, flags);
    // Whether the child started is an exchanged value: a replay that does not
    // run the child answers as the recorded run did (a child that runs for
    // real answers for itself).
    bool recorded = Cxx_ExchangeUInt64(started ? 1 : 0) != 0;
    if (!live)
        return recorded;
    if (!started) {
        // A diagnostic on our own standard error, outside what is recorded
        // and replayed. Nothing will ever end these objects otherwise: close
        // them now (their Closed events are recorded as usual).
        gen_error("Failed to start %s", argv != nullptr && argv[0] != nullptr ? argv[0] : "");
        Cxx_CloseNow(ids[0]);
    }
    return started;
}

uint64_t Cxx_SpawnCommand(char *const *argv, uint64_t *stdoutId, uint64_t *stderrId) {
    uint64_t process = 0, in = 0;
    Cxx_Spawn(argv, &process, &in, stdoutId, stderrId, 1, false);
    return process;
}

void Cxx_PumpEvents(int32_t timeoutMs) {
    if (IdleNotifier *notifier = IdleNotifier::get()) {
        notifier->notifySocketActivityThenTimers(timeoutMs, true, true);
    }
    Cxx_PollChildren();
}

// ---- Replay ----

namespace {

bool runs_for_real(uint64_t id) {
    CxxObject *obj = Cxx_FindObject(id);
    return obj != nullptr && obj->target != nullptr &&
           (obj->kind == CXX_KIND_PROCESS || obj->kind == CXX_KIND_PROCESS_STDOUT ||
            obj->kind == CXX_KIND_PROCESS_STDERR);
}

// Runs passes until a live event is pending; false when none can come any
// more (the logged event's object is gone and nothing is pending).
bool wait_for_live(const CxxEvent &logged) {
    while (!Cxx_HasPendingEvents()) {
        if (Cxx_FindObject(logged.id) == nullptr)
            return false;
        int32_t timeout = logged.type == CXX_EVENT_CLOSED ? 0 : kReplayWaitMs;
        Cxx_PumpEvents(timeout);
        if (!Cxx_HasPendingEvents() && timeout == 0)
            gen_msleep(kFruitlessSleepMs);
    }
    return true;
}

// The next live event worth matching: events of objects that are gone are
// dropped (a Closed event always comes after its object went).
bool take_live(CxxEvent *live) {
    while (Cxx_PopEvent(live)) {
        if (live->type == CXX_EVENT_CLOSED || Cxx_FindObject(live->id) != nullptr)
            return true;
        gen_free_hook(live->text);
    }
    return false;
}

// Matches one logged event with the next live one and dispatches the live
// one; false when there was none.
bool match_one(const CxxEvent &logged, cxx_dispatch_fn dispatch) {
    CxxEvent live{};
    if (!wait_for_live(logged) || !take_live(&live)) {
        Cxx_ReplayError("Expected event of type %d but got type %d from replay-exempt process\n",
                        static_cast<int>(logged.type), -1);
        return false;
    }
    const char *want = logged.text != nullptr ? logged.text : "";
    const char *got = live.text != nullptr ? live.text : "";
    if (live.type != logged.type)
        Cxx_ReplayError("Expected event of type %d but got type %d from replay-exempt process\n",
                        static_cast<int>(logged.type), static_cast<int>(live.type));
    else if (!gen_streq(want, got))
        Cxx_ReplayError("Expected \"%s\" but got \"%s\" from replay-exempt process\n", want, got);
    dispatch(live.id, live.type, live.text);
    gen_free_hook(live.text);
    return true;
}

} // namespace

void Cxx_ReplayEvents(cxx_dispatch_fn dispatch) {
    CxxEvent event{};
    bool have = Cxx_ReadEvent(&event);
    while (have) {
        if (!runs_for_real(event.id)) {
            dispatch(event.id, event.type, event.text);
            if (event.type == CXX_EVENT_CLOSED)
                Cxx_RemoveObject(event.id);
            gen_free_hook(event.text);
            have = Cxx_ReadEvent(&event);
            continue;
        }
        bool closed = event.type == CXX_EVENT_CLOSED;
        match_one(event, dispatch);
        gen_free_hook(event.text);
        have = Cxx_ReadEvent(&event);
        // Closing a process posts Closed for all its objects at once: the
        // logged Closed events that follow are matched against them.
        while (closed && have && event.type == CXX_EVENT_CLOSED && Cxx_HasPendingEvents() &&
               Cxx_FindObject(event.id) == nullptr) {
            match_one(event, dispatch);
            gen_free_hook(event.text);
            have = Cxx_ReadEvent(&event);
        }
    }
}
