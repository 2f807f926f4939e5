// Pieces of zoqgen scripts that the tests of more than one folder write.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace testutil {

// The head of a trace at 1 GHz with address space 0x10 "proc", an
// enumeration "mode" of four values (idle, busy, sleeping and stopped, the
// last with the second text "halt") and a string variable "mode" (0x32) of
// that enumeration in the address space.
inline const std::string kModeEnumHead = R"(TGT frequency=1000000000
ADL id=0x10 name="proc" exe="proc.elf"
ETD key=2 name="mode"
EVD key=2 number=0 a="idle" b=null
EVD key=2 number=1 a="busy" b=null
EVD key=2 number=2 a="sleeping" b=null
EVD key=2 number=3 a="stopped" b="halt"
VDL id=0x32 group=0x10 group_type=vas name="mode" value_type=0x8002
)";

// The head of a trace at 1 GHz with task "main" (0x20) in address space
// 0x10 "proc" and its status enumeration "state": Ready (0) and Running (1,
// CORE and THICK).
inline const std::string kStateTaskHead = R"(TGT frequency=1000000000
ADL id=0x10 name="proc" exe="proc.elf"
ETD key=1 name="state" status=1
ESD key=1 number=0 name="Ready"
ESD key=1 number=1 name="Running" flag0=1 flag1=1
TDL id=0x20 vas=0x10 name="main" status_enum=0x8001
)";

// The head of a trace at 1 GHz with task "main" (0x20) in address space
// 0x10 "proc", its statuses Running (CORE and THICK) and Ready, and the
// function "compute" (0x1000 to 0x10ff); the body lines follow, newest first.
inline const std::string kComputeTaskHead = R"(TGT frequency=1000000000
ADL id=0x10 name="proc" exe="proc.elf"
ETD key=1 name="state" status=1
ESD key=1 number=0 name="Running" flag0=1 flag1=1
ESD key=1 number=1 name="Ready"
TDL id=0x20 vas=0x10 name="main" status_enum=0x8001
FDL name="compute" vas=0x10 exe="proc.elf" low=0x1000 high=0x10ff
PRP key=FILE_UNIQUIFIER value=0x5eed
)";

// Body lines of task "main" (0x20) under kComputeTaskHead with "report"
// (0x1100) beside "compute": compute 3000-5000 with report 3500-4000 inside
// it, and again 7000-8000; Ready at 6000 and 9000. The oldest lines (a
// stack-dump sample, the first status) follow them.
inline const std::string kComputeReportCalls = R"(STS time=9000 task=0x20 status=1
FNC time=8000 task=0x20 kind=LEAVE depth=0 address=0x1000
FNC time=7000 task=0x20 kind=ENTER depth=0 address=0x1000
STS time=6000 task=0x20 status=1
FNC time=5000 task=0x20 kind=LEAVE depth=0 address=0x1000
FNC time=4000 task=0x20 kind=LEAVE depth=1 address=0x1100
FNC time=3500 task=0x20 kind=ENTER depth=1 address=0x1100
FNC time=3000 task=0x20 kind=ENTER depth=0 address=0x1000
)";

// A call of "work" (0x1000) from 5000 to 7000 in task "main" (0x20), then
// the text "phase" from 7200 to 7500 ended by the value 1 of the
// enumeration "phase" (key 3), whose EVD lines are values.
inline std::string phase_call_script(const std::string &values) {
    return R"(TGT frequency=1000000000
ADL id=0x10 name="proc" exe="proc.elf"
ETD key=3 name="phase"
)" + values + R"(TDL id=0x20 vas=0x10 name="main"
FDL name="work" vas=0x10 exe="proc.elf" low=0x1000 high=0x10ff
PRP key=FILE_UNIQUIFIER value=0x5eed
FNC time=7500 task=0x20 kind=0x8003 address=0x100
FNC time=7200 task=0x20 kind=STRING_ENTER address="phase"
FNC time=7000 task=0x20 kind=LEAVE address=0x1000
FNC time=5000 task=0x20 kind=ENTER address=0x1000
)";
}

// Variable "level" (0x30) of task "main" (0x20) in address space "proc"
// (0x10), at 1 GHz on 8 KiB pages: the value k % modulo at TSC k * 1000 for
// k from newest down, count values newest first, as the writer takes them.
// lifetime, when not empty, is the lifetime word of an IBE line of the
// variable at the TSC `at`, before the values. With published above 0 the
// file is published after that many values and the script stops after the
// rest, so the file stays "being written" with the published ones.
struct LevelValues {
    uint64_t newest = 0, count = 0, modulo = 10;
    std::string lifetime;
    uint64_t at = 0;
    uint64_t published = 0;
};
inline std::string level_values_script(const LevelValues &v) {
    std::string s = R"(option raw_page_size 8192
option branch_page_size 8192
TGT frequency=1000000000
ADL id=0x10 name="proc" exe="proc.elf"
TDL id=0x20 vas=0x10 name="main"
VDL id=0x30 group=0x10 group_type=vas name="level" value_type=uint64
)";
    if (!v.lifetime.empty())
        s += "IBE lifetime=" + v.lifetime + " target=VDL id=0x30 group_type=vas group=0x10 time=" +
             std::to_string(v.at) + "\n";
    for (uint64_t n = 0; n < v.count; n++) {
        if (v.published != 0 && n == v.published) s += "publish\n";
        uint64_t k = v.newest - n;
        s += "VAR time=" + std::to_string(k * 1000) + " id=0x30 group=0x10 group_type=vas task=0x20 value=" +
             std::to_string(k % v.modulo) + "\n";
    }
    return s + (v.published != 0 ? "stop\n" : "close\n");
}

// Task "main" (0x20) of address space "proc" (0x10) with the status
// enumeration "state" (Ready 0, Running 1) and its variable "level" (0x30),
// at 1 GHz on 8 KiB pages: lifetimes is put before the entries as it is (IBE
// lines giving the variable or the task a begin or an end of its own); then
// count values (t / 1000) % 10 of "level" at t = newest * 1000 down in steps
// of 1000, and the statuses {TSC, number}, newest first as the writer takes
// them (a status at the TSC of a value follows it).
inline std::string lifetime_script(const std::string &lifetimes, uint64_t newest, uint64_t count,
                                   std::vector<std::pair<uint64_t, uint32_t>> statuses) {
    std::string s = R"(option raw_page_size 8192
option branch_page_size 8192
TGT frequency=1000000000
ADL id=0x10 name="proc" exe="proc.elf"
ETD key=1 name="state" status=1
ESD key=1 number=0 name="Ready"
ESD key=1 number=1 name="Running"
TDL id=0x20 vas=0x10 name="main" status_enum=0x8001
VDL id=0x30 group=0x10 group_type=vas name="level" value_type=uint64
)" + lifetimes;
    std::sort(statuses.begin(), statuses.end(),
              [](const auto &a, const auto &b) { return a.first > b.first; });
    auto status = statuses.begin();
    auto put_statuses = [&](uint64_t above) {
        for (; status != statuses.end() && status->first >= above; ++status)
            s += "STS time=" + std::to_string(status->first) +
                 " task=0x20 status=" + std::to_string(status->second) + "\n";
    };
    for (uint64_t n = 0; n < count; n++) {
        uint64_t t = (newest - n) * 1000;
        put_statuses(t + 1);
        s += "VAR time=" + std::to_string(t) +
             " id=0x30 group=0x10 group_type=vas task=0x20 value=" + std::to_string(t / 1000 % 10) + "\n";
    }
    put_statuses(0);
    return s + "close\n";
}

} // namespace testutil
