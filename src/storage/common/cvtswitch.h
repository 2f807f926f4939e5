// Converter switches: the storage's own table of 62 named on/off switches
// that tune the trace-file converter and a few reader behaviours.
//
// The table is process-wide state. The reader and the writer read the values
// directly (cvtswitch.value[CVT_UseSmallPageCache]); the daemon sets them from
// its command line and from the x-switch files. The fixed mark names the
// switches that the writer's own option parser must leave alone.
#pragma once

#include <cstdint>

enum cvtswitch_index : uint32_t {
    CVT_PrintInputSize,
    CVT_PrintOutputSize,
    CVT_PrintRuntime,
    CVT_LaunchHistoryViewer,
    CVT_PrintLatencyStats,
    CVT_OnlyPassSocketPort,
    CVT_InfoAndProcFiles,
    CVT_WarnOnOutOfOrderData,
    CVT_NewInfoFormat,
    CVT_SleepOnStartup,
    CVT_GenerateQMT,
    CVT_UseAbsoluteTime,
    CVT_RemoveZeroLengthEntries,
    CVT_RecordReferenceEntries,
    CVT_RemoveZeroSignatures,
    CVT_RemoveUnloggedFunctions,
    CVT_UseSmallPageCache,
    CVT_DisablePeriodicPublish,
    CVT_DumpInfoTime,
    CVT_InsertLockEntries,
    CVT_ReorderDtraceTimestamps,
    CVT_UseVASID,
    CVT_VelorWaitsForCore0,
    CVT_HistoryUsesVelorEventLog,
    CVT_NewFunctionEntryExitLog,
    CVT_FixCallstackEdgeCases,
    CVT_MergeCallstackDepths,
    CVT_DisableVelorInterrupts,
    CVT_ReplayableItems,
    CVT_InsertDebugStatuses,
    CVT_IgnoreStackDumps,
    CVT_UseVarnel2,
    CVT_OffsetProgramCounter,
    CVT_PrintBranchPages,
    CVT_CoalesceAdjacentStatuses,
    CVT_CreateBinaryStatuses,
    CVT_CreateBinaryHwtStatuses,
    CVT_CreateLogStateVariable,
    CVT_SuppressKnownJiraWarnings,
    CVT_UseCoreStacks,
    CVT_ULSubTsc,
    CVT_ReuseVelorDecoders,
    CVT_QuickStart,
    CVT_VELORJSON,
    CVT_CreateSystemLoad,
    CVT_Val3,
    CVT_ExtendedCoreLockState,
    CVT_ShowAllTasks,
    CVT_TaskTransfers,
    CVT_LockInCoreSignals,
    CVT_LockOwnerSignal,
    CVT_WhoWokeMeUp,
    CVT_SimpleTaskTransfers,
    CVT_PartitionEvents,
    CVT_IgnoreInfoList,
    CVT_WriteStats,
    CVT_CombinedGroupSignals,
    CVT_DelayResolutionRoots,
    CVT_LimitUserVariables,
    CVT_OnlyULDemuxDeclaresVASes,
    CVT_TS2SIFix,
    CVT_AllowStatefulVelor,
    CVT_Count
};

struct cvtswitch_table {
    const char *name[CVT_Count];
    uint8_t value[CVT_Count];  // 0 off, 1 on
    uint32_t fixed[CVT_Count]; // 1: not for the writer's option parser
};

// Holds the defaults from program start, before any cvtswitch_init.
extern cvtswitch_table cvtswitch;

// Clears the table and sets every name, default and fixed mark.
void cvtswitch_init();
// Sets the first switch whose name equals name ignoring ASCII case, fixed or
// not; false when no name matches (NULL included).
bool cvtswitch_set(const char *name, uint8_t value);
// cvtswitch_init, then for every argument from index 1 on of at least two
// characters: a second character 'X' turns the switch named by the rest on,
// 'Z' turns it off. The first character is not looked at; arguments naming no
// switch are passed over silently.
void cvtswitch_apply_args(uint32_t argc, char **argv);
