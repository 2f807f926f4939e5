/*
 * Builds the process-wide converter switch table from a compile-time list and changes its values
 * by name. cvtswitch_apply_args first restores every default and then applies the arguments
 * through cvtswitch_set, so settings from x-switch file lines survive only if they are made after
 * it. After a reset only the values change; names and fixed marks stay as built.
 */
#include "storage/common/cvtswitch.h"

#include <cstring>

#include "foundation/genstr.h"

namespace {

// One row per switch keeps its name, default and fixed mark side by side for editing; make_table
// spreads the rows over the parallel arrays of cvtswitch_table.
struct Default {
    const char *name;
    uint8_t value;
    uint32_t fixed;
};

// In index order; the table below is checked against the enumeration.
constexpr Default kDefaults[CVT_Count] = {
    {"PrintInputSize", 0, 0},
    {"PrintOutputSize", 0, 0},
    {"PrintRuntime", 0, 0},
    {"LaunchHistoryViewer", 1, 0},
    {"PrintLatencyStats", 0, 0},
    {"OnlyPassSocketPort", 0, 0},
    {"InfoAndProcFiles", 1, 0},
    {"WarnOnOutOfOrderData", 1, 0},
    {"NewInfoFormat", 1, 0},
    {"SleepOnStartup", 0, 0},
    {"GenerateQMT", 0, 1},
    {"UseAbsoluteTime", 1, 1},
    {"RemoveZeroLengthEntries", 0, 1},
    {"RecordReferenceEntries", 0, 1},
    {"RemoveZeroSignatures", 0, 1},
    {"RemoveUnloggedFunctions", 1, 0},
    {"UseSmallPageCache", 0, 1},
    {"DisablePeriodicPublish", 0, 0},
    {"DumpInfoTime", 1, 0},
    {"InsertLockEntries", 1, 0},
    {"ReorderDtraceTimestamps", 0, 0},
    {"UseVASID", 0, 0},
    {"VelorWaitsForCore0", 0, 0},
    {"HistoryUsesVelorEventLog", 0, 0},
    {"NewFunctionEntryExitLog", 1, 0},
    {"FixCallstackEdgeCases", 0, 0},
    {"MergeCallstackDepths", 1, 1},
    {"DisableVelorInterrupts", 0, 0},
    {"ReplayableItems", 1, 0},
    {"InsertDebugStatuses", 1, 0},
    {"IgnoreStackDumps", 0, 0},
    {"UseVarnel2", 0, 0},
    {"OffsetProgramCounter", 0, 0},
    {"PrintBranchPages", 0, 1},
    {"CoalesceAdjacentStatuses", 1, 0},
    {"CreateBinaryStatuses", 1, 0},
    {"CreateBinaryHwtStatuses", 1, 0},
    {"CreateLogStateVariable", 1, 0},
    {"SuppressKnownJiraWarnings", 0, 0},
    {"UseCoreStacks", 0, 0},
    {"ULSubTsc", 1, 0},
    {"ReuseVelorDecoders", 1, 0},
    {"QuickStart", 1, 0},
    {"VELORJSON", 0, 0},
    {"CreateSystemLoad", 1, 0},
    {"Val3", 0, 1},
    {"ExtendedCoreLockState", 0, 0},
    {"ShowAllTasks", 0, 0},
    {"TaskTransfers", 0, 0},
    {"LockInCoreSignals", 0, 0},
    {"LockOwnerSignal", 0, 0},
    {"WhoWokeMeUp", 1, 0},
    {"SimpleTaskTransfers", 1, 0},
    {"PartitionEvents", 0, 0},
    {"IgnoreInfoList", 1, 0},
    {"WriteStats", 0, 0},
    {"CombinedGroupSignals", 0, 0},
    {"DelayResolutionRoots", 1, 0},
    {"LimitUserVariables", 1, 0},
    {"OnlyULDemuxDeclaresVASes", 1, 0},
    {"TS2SIFix", 1, 1},
    {"AllowStatefulVelor", 0, 0},
};

// A comparison usable in static_assert, which strcmp is not. It stops at the first difference or
// at the end of a, so "Val3" and "Val32" differ as NUL against '2'.
constexpr bool same(const char *a, const char *b) {
    while (*a && *a == *b) ++a, ++b;
    return *a == *b;
}
// A row added or dropped shifts all the rows after it, and these checks at chosen indices stop the
// build when that happens. A new switch needs its row and its enumerator at the same position.
static_assert(same(kDefaults[CVT_GenerateQMT].name, "GenerateQMT"));
static_assert(same(kDefaults[CVT_PrintBranchPages].name, "PrintBranchPages"));
static_assert(same(kDefaults[CVT_CreateSystemLoad].name, "CreateSystemLoad"));
static_assert(same(kDefaults[CVT_TS2SIFix].name, "TS2SIFix"));
static_assert(same(kDefaults[CVT_AllowStatefulVelor].name, "AllowStatefulVelor"));

constexpr cvtswitch_table make_table() {
    cvtswitch_table t{};
    for (uint32_t i = 0; i < CVT_Count; ++i) {
        t.name[i] = kDefaults[i].name;
        t.value[i] = kDefaults[i].value;
        t.fixed[i] = kDefaults[i].fixed;
    }
    return t;
}

} // namespace

// make_table can be evaluated at compile time, so the table is filled before dynamic initialisers
// run.
cvtswitch_table cvtswitch = make_table();

void cvtswitch_init() {
    std::memset(&cvtswitch, 0, sizeof cvtswitch);
    cvtswitch = make_table();
}

bool cvtswitch_set(const char *name, uint8_t value) {
    for (uint32_t i = 0; i < CVT_Count; ++i) {
        // The fixed mark is not consulted, so fixed switches change here too.
        if (gen_strcaseeq(cvtswitch.name[i], name)) {
            cvtswitch.value[i] = value;
            return true;
        }
    }
    return false;
}

void cvtswitch_apply_args(uint32_t argc, char **argv) {
    cvtswitch_init();
    // Index 0 is skipped as the program's own name.
    for (uint32_t i = 1; i < argc; ++i) {
        const char *arg = argv[i];
        // Testing both characters in order keeps the reads within the string and guarantees that
        // arg + 2 is at worst the NUL. In "--XQuickStart" the second character is a dash, so that
        // argument changes nothing here.
        if (arg == nullptr || arg[0] == '\0' || arg[1] == '\0') continue;
        if (arg[1] == 'X')
            cvtswitch_set(arg + 2, 1);
        else if (arg[1] == 'Z')
            cvtswitch_set(arg + 2, 0);
    }
}
