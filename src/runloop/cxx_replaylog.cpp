#include "runloop/cxx_replaylog.h"

namespace {

struct ReplayLogState {
    bool replaying = false;
};
ReplayLogState replaylog_state;

} // namespace

bool Cxx_IsReplaying() { return replaylog_state.replaying; }
void Cxx_SetReplaying(bool replaying) { replaylog_state.replaying = replaying; }

// Until recording exists the log stays closed: nothing is written anywhere.
void Cxx_OpenReplayLog(const char * /*path*/) {}
bool Cxx_ReplayLogIsOpen() { return false; }
const char *Cxx_ReplayLogPath() { return nullptr; }
void Cxx_LogEvent(const CxxEvent * /*event*/) {}
void Cxx_LogOutput(uint64_t /*id*/, const char * /*line*/, size_t /*n*/) {}
void Cxx_CloseLogs() {}
void Cxx_SetLogLimit(uint64_t /*bytes*/) {}
void Cxx_CommitLogs() {}
void Cxx_Log(const char * /*category*/, const char * /*text*/) {}
void Cxx_CheckOutput(uint64_t /*id*/, const char * /*line*/, size_t /*n*/) {}
