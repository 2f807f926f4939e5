// Trace files for the dataset and signal-reference tests, written by zoqgen
// from a script at test time and loaded with the reader.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "common/temp_dir.h"
#include "common/zoqgen.h"
#include "daemon/dataset.h"
#include "storage/read/zoq_read.h"

namespace dstest {

using testutil::kZoqgen;
using testutil::run_zoqgen;
using testutil::TempDir;

// A file written from script, opened and indexed.
struct Loaded {
    TempDir dir;
    std::string path;
    ZOQ_File *file = nullptr;
    dataset *set = nullptr;
    explicit Loaded(const std::string &script) {
        path = dir.path("trace.zoq");
        if (run_zoqgen(dir, script, path) != 0)
            return;
        file = ZOQ_LoadFile(path.c_str());
        if (file != nullptr)
            set = dataset_create(file, 0, path.c_str());
    }
    ~Loaded() {
        dataset_destroy(set);
        ZOQ_FreeFile(file);
    }
};

// n calls of "work" at level 0 of thread "main", 10 ticks each, 10 apart,
// the task running (status "Running", CORE and THICK flags) all along.
// options (zoqgen "option" lines) come first.
inline std::string many_calls_script(int n, const std::string &options = "") {
    std::string s = options + "TGT frequency=1000000000\n"
                              "ADL id=0x10 name=\"proc\" exe=\"proc.elf\"\n"
                              "ETD key=1 name=\"state\" status=1\n"
                              "ESD key=1 number=0 name=\"Running\" flag0=1 flag1=1\n"
                              "TDL id=0x20 vas=0x10 name=\"main\" status_enum=0x8001\n"
                              "FDL name=\"work\" vas=0x10 exe=\"proc.elf\" low=0x1000 high=0x10ff\n"
                              "PRP key=FILE_UNIQUIFIER value=0x5eed\n"
                              "STS time=" + std::to_string(1000 + 20 * n + 100) + " task=0x20 status=0\n";
    for (int i = n - 1; i >= 0; i--) {
        s += "FNC time=" + std::to_string(1000 + 20 * i + 10) + " task=0x20 kind=LEAVE depth=0 address=0x1000\n";
        s += "FNC time=" + std::to_string(1000 + 20 * i) + " task=0x20 kind=ENTER depth=0 address=0x1000\n";
    }
    s += "STS time=500 task=0x20 status=0\n";
    return s;
}

// n calls of "work" (0x1000) at level 0 of thread "main", 60 ticks each,
// 100 apart from 1000 on, each holding a call of "inner" (0x1100) 20 ticks
// after its start and 20 long; the task is "Running" from 10 ticks into
// each call to 50 and "Ready" else. With running false the status "Running"
// carries no flag (the task has no running interval). 8 KiB pages, so that
// a few hundred calls give each level several leaves under a branch page.
inline std::string nested_calls_script(int n, bool running = true) {
    std::string s = "option raw_page_size 8192\noption branch_page_size 8192\noption sum_page_size 8192\n"
                    "TGT frequency=1000000000\n"
                    "ADL id=0x10 name=\"proc\" exe=\"proc.elf\"\n"
                    "ETD key=1 name=\"state\" status=1\n"
                    "ESD key=1 number=0 name=\"Running\"" +
                    std::string(running ? " flag0=1 flag1=1" : "") +
                    "\n"
                    "ESD key=1 number=1 name=\"Ready\"\n"
                    "TDL id=0x20 vas=0x10 name=\"main\" status_enum=0x8001\n"
                    "FDL name=\"work\" vas=0x10 exe=\"proc.elf\" low=0x1000 high=0x10ff\n"
                    "FDL name=\"inner\" vas=0x10 exe=\"proc.elf\" low=0x1100 high=0x11ff\n"
                    "PRP key=FILE_UNIQUIFIER value=0x5eed\n"
                    "STS time=" + std::to_string(1000 + 100 * n + 50) + " task=0x20 status=1\n";
    auto line = [&](const char *what, int t, const char *rest) {
        s += std::string(what) + " time=" + std::to_string(t) + " task=0x20 " + rest + "\n";
    };
    for (int i = n - 1; i >= 0; i--) {
        int t = 1000 + 100 * i;
        line("FNC", t + 60, "kind=LEAVE depth=0 address=0x1000");
        line("STS", t + 50, "status=1");
        line("FNC", t + 40, "kind=LEAVE depth=1 address=0x1100");
        line("FNC", t + 20, "kind=ENTER depth=1 address=0x1100");
        line("STS", t + 10, "status=0");
        line("FNC", t, "kind=ENTER depth=0 address=0x1000");
    }
    return s;
}

// Two cores, three tasks (one hidden, one with the name searches skip), a
// status enumeration of two values, calls, a variable, a string variable and
// events.
inline const char *basic_script() {
    return R"(TGT frequency=1000000000
ADL id=0x10 name="proc" exe="proc.elf"
CDL id=0 name="core0"
CDL id=1 name="core1"
ETD key=1 name="state" status=1
ESD key=1 number=0 name="run"
ESD key=1 number=1 name="wait"
TDL id=0x20 vas=0x10 name="main" status_enum=0x8001
TDL id=0x21 vas=0x10 name="worker" status_enum=0x8001 hidden=1
TDL id=0x22 vas=0x10 name="Tormavin" status_enum=0x8001
VDL id=0x30 group=0x10 group_type=vas name="level" value_type=uint64
VDL id=0x31 group=0x10 group_type=vas name="label" value_type=string
FDL name="work" vas=0x10 exe="proc.elf" low=0x1000 high=0x1100
PRP key=FILE_UNIQUIFIER value=0x5eed
STS time=9000 task=0x20 status=1
EVT time=8000 task=0x20 text="evt"
FNC time=7000 task=0x20 kind=LEAVE address=0x1000
FNC time=6000 task=0x20 kind=LEAVE address=0x1000
FNC time=5500 task=0x20 kind=ENTER address=0x1000
FNC time=5000 task=0x20 kind=ENTER address=0x1000
VAR time=4000 id=0x30 group=0x10 group_type=vas task=0x20 value=7
STR time=3500 id=0x31 group=0x10 group_type=vas task=0x20 value="hello"
STS time=3000 task=0x21 status=0
STS time=2500 task=0x22 status=0
COR time=2200 hwt=0 core=0 value=0x20
STS time=2000 task=0x20 status=0
)";
}

// Two address spaces, each with a task named "main".
inline const char *two_vas_script() {
    return R"(TGT frequency=1000000000
ADL id=0x10 name="alpha" exe="a.elf"
ADL id=0x11 name="beta" exe="b.elf"
TDL id=0x20 vas=0x10 name="main"
TDL id=0x21 vas=0x11 name="main"
PRP key=FILE_UNIQUIFIER value=0x5eed
STS time=3000 task=0x21 status=0
STS time=2000 task=0x20 status=0
)";
}

inline const char *empty_script() {
    return R"(TGT frequency=1000000000
PRP key=FILE_UNIQUIFIER value=0x5eed
)";
}

// Layered groups: a thread whose calls were entered before the file began
// (call-stack levels -2, -1 and 0), a stack with levels -1 and 0 (f1 from
// 4400 to the end, so its level lies below f2's from 4500 to 4600), two
// generic signals (the second named like the first's next unique name), a
// variable grouped by its thread (so its second id names no address space),
// a three-valued status enumeration, and two cores, the second with a core
// number beyond the number of cores.
inline const char *layered_script() {
    return R"zoq(TGT frequency=1000000000
ADL id=0x10 name="proc" exe="proc.elf"
CDL id=0 name="cpu0"
CDL id=4 name="cpu4"
ETD key=2 name="state" status=1
ESD key=2 number=0 name="run"
ESD key=2 number=1 name="wait"
ESD key=2 number=2 name="sleep"
TDL id=0x20 vas=0x10 name="main" status_enum=0x8002
TDL id=0x21 vas=0x10 name="deep" status_enum=0x8002
TDL id=0x22 vas=0x10 name="tormavin" status_enum=0x8002
SDL id=0x50 group=0x10 group_type=vas name="frames"
GTF type=0xA0 name="Value" field_type=UINT size=8
GDL name="samples" id=0x60 group=0x10 group_type=vas type=0xA0
GDL name="samples (2)" id=0x61 group=0x10 group_type=vas type=0xA0
VDL id=0x31 group=0x21 group_type=swt name="count" value_type=uint64
FDL name="work" vas=0x10 exe="proc.elf" low=0x1000 high=0x1100
FDL name="outer" vas=0x10 exe="proc.elf" low=0x2000 high=0x2100
PRP key=FILE_UNIQUIFIER value=0x5eed
STS time=9000 task=0x21 status=1
FNC time=8000 task=0x21 kind=LEAVE address=0x1000
FNC time=7000 task=0x21 kind=ENTER address=0x1000
FNC time=6000 task=0x21 kind=ENTER address=0x2000
FNC time=5000 task=0x21 kind=ENTER address=0x2000
STK time=4600 id=0x50 group=0x10 group_type=vas text="f2"
STK time=4500 id=0x50 group=0x10 group_type=vas text="f2" pop=1
STK time=4400 id=0x50 group=0x10 group_type=vas text="f1" pop=1
GEN time=4300 id=0x60 group=0x10 group_type=vas raw@0:8=5
GEN time=4200 id=0x60 group=0x10 group_type=vas raw@0:8=4
VAR time=4150 id=0x31 group=0x21 group_type=swt task=0x21 value=9
VAR time=4100 id=0x31 group=0x21 group_type=swt task=0x21 value=3
COR time=3000 hwt=0 core=0 value=0x21
STS time=2000 task=0x21 status=0
STS time=1500 task=0x20 status=0
)zoq";
}

// A file still being written: one revision published without its ".ready"
// marker, then more entries the writer never publishes.
inline const char *unfinished_script() {
    return R"zoq(option create_ready_file 0
TGT frequency=1000000000
ADL id=0x10 name="proc" exe="proc.elf"
ETD key=2 name="state" status=1
ESD key=2 number=0 name="run"
ESD key=2 number=1 name="wait"
ESD key=2 number=2 name="sleep"
TDL id=0x20 vas=0x10 name="main" status_enum=0x8002
VDL id=0x30 group=0x10 group_type=vas name="level" value_type=uint64
PRP key=FILE_UNIQUIFIER value=0x5eed
VAR time=3000 id=0x30 group=0x10 group_type=vas task=0x20 value=7
STS time=2500 task=0x20 status=1
publish
VAR time=2000 id=0x30 group=0x10 group_type=vas task=0x20 value=5
STS time=1000 task=0x20 status=0
stop
)zoq";
}

// Two cores whose states hold up to their record (trans type FROM, as the
// "System" statuses): core 0 runs task main up to 5000 with an interrupt
// (state 2) from 3000 to 4000 above it (the level above holds main before
// the interrupt); core 1 runs task aux up to 1500 and main from 1500 to
// 3500. The backward walk enters the interrupt where it ends (state 2) and
// leaves it where it began (state 0). The file starts at 900.
inline const char *from_cores_script() {
    return R"(TGT frequency=1000000000
ADL id=0x10 name="proc" exe="proc.elf"
CDL id=0 name="core0" trans=from
CDL id=1 name="core1" trans=from
ETD key=1 name="state" status=1
ESD key=1 number=0 name="run" flag0=1
ESD key=1 number=1 name="wait"
TDL id=0x20 vas=0x10 name="main" status_enum=0x8001
TDL id=0x21 vas=0x10 name="aux" status_enum=0x8001
PRP key=FILE_UNIQUIFIER value=0x5eed
COR time=5000 hwt=0 state=1 value=0x20
COR time=4000 hwt=0 state=2 value=0x20
COR time=3500 hwt=1 state=1 value=0x20
COR time=3000 hwt=0 state=0
COR time=1500 hwt=1 state=1 value=0x21
STS time=900 task=0x20 status=0
)";
}

} // namespace dstest
