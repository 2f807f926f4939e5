// X-switches: the named on/off feature switches of the daemon and the display
// support, one byte each in xswitch_values (0 off, 1 on).
//
// Every part whose behaviour depends on a switch reads its byte directly
// (xswitch_values[XSW_LogIO]). Switches are set from the command line
// ("-X<name>" on, "-Z<name>" off) and, when HistoryXSwitchFile is on, from the
// "varnel.xsw" files; a switch set once is marked, and the files set only
// unmarked switches. Names the table lacks belong to the converter switches
// of the storage (storage/common/cvtswitch.h).
#pragma once

#include <array>
#include <cstdint>

// Index 0 names no switch.
enum xswitch_index : uint32_t {
    XSW_None,
    XSW_Val3,
    XSW_NoInput,
    XSW_ReplayLog,
    XSW_UnlimitedLogSize,
    XSW_BuiltinFonts,
    XSW_BlockingCommands,
    XSW_LogIO,
    XSW_UseCheckoutJRE,
    XSW_Plendix,
    XSW_DTraceUsesSubTSCs,
    XSW_ShowDtraceWarpErrors,
    XSW_SMPDtraceCursor,
    XSW_PassCoreForWarpTask,
    XSW_ErrorOnAmbiguousWarp,
    XSW_NoWarpInDeadVAS,
    XSW_BridgeCursorGaps,
    XSW_NewWarpMechanics,
    XSW_DTraceWarpVal,
    XSW_ReduceDTraceFlicker,
    XSW_PerTaskDTraceTimestamps,
    XSW_WarpAnimation,
    XSW_ConservativeWarpAnimation,
    XSW_ExtendWarpSnapForKcall,
    XSW_LockToValueExtents,
    XSW_ValuesAsStrings,
    XSW_LabelsOnValues,
    XSW_UseMultiFonts,
    XSW_EntryCache,
    XSW_UncertaintyVisualization,
    XSW_Animations,
    XSW_StatusLineGraph,
    XSW_CoreGraph,
    XSW_ReadKYTConfig,
    XSW_ManualRefresh,
    XSW_HighlightSearchMatch,
    XSW_EmptyGraphTooltip,
    XSW_ShortcutsOnlyWhenFocused,
    XSW_LimitInitialView,
    XSW_SearchViewAlignmentFixes,
    XSW_ValueAxisOptionsInDisplay,
    XSW_NoVerticalSnapOutsideSignal,
    XSW_DoubleClickShowsFunction,
    XSW_StatsInCSVExport,
    XSW_HideCallbrowserOnRefresh,
    XSW_BoundedCallbrowserStreamingUpdates,
    XSW_SearchCommandUIDs,
    XSW_SearchRenderLessOften,
    XSW_UpdateOldDatasetSignals,
    XSW_ReattachAfterRefresh,
    XSW_AutoDisableCutTime,
    XSW_DecimalAlignValueMinMax,
    XSW_SnapshotRestoreIsolateFix,
    XSW_ContextMenuSearchScopeFix,
    XSW_StrictIsolate,
    XSW_BookmarksNewlinesFix,
    XSW_RegenerateBookmarkLabelsForTimeMode,
    XSW_InputHasMultilineStrings,
    XSW_EllipsizeIndividualLines,
    XSW_WrapSingleLineStrings,
    XSW_HistoryXSwitchFile,
    XSW_ConfigTokenCloseFix,
    XSW_ExternalSourceView,
    XSW_MultilineScrollList,
    XSW_AutoExamineInDebugger,
    XSW_FloatNonFiniteFixes,
    XSW_LegendFilter,
    XSW_TaskSummarizer,
    XSW_MouseOverColors,
    XSW_NewValGrouping,
    XSW_DrawGRP,
    XSW_AlignGRP,
    XSW_GRPAlignAll,
    XSW_VCenterText,
    XSW_VCenterCallText,
    XSW_FullHighlight,
    XSW_TaskColor,
    XSW_CallstackButtons,
    XSW_LengthenTicks,
    XSW_DemoExpand,
    XSW_HideOnDelete,
    XSW_SimpleDragDrop,
    XSW_VasRunning,
    XSW_LegendOrganize,
    XSW_YAxisDisplayModes,
    XSW_OptimizePinRealign,
    XSW_SimpleJSON,
    XSW_CallTrees,
    XSW_CPPSearch,
    XSW_Val3SearchOnly,
    XSW_SearchPCTByPages,
    XSW_NoYAxisDialogHalfSpaces,
    XSW_YAxisDialogTryNonIntParams,
    XSW_Count
};

struct xswitch_entry {
    const char *name; // NULL for index 0
    uint8_t on_by_default;
};

// Name and default of every switch, by index.
extern const std::array<xswitch_entry, XSW_Count> xswitch_table;
// "DashRunFixes" stands for Val3.
constexpr const char *XSWITCH_ALIAS_NAME = "DashRunFixes";
constexpr xswitch_index XSWITCH_ALIAS_INDEX = XSW_Val3;

// The switches' values, holding the defaults from program start.
extern std::array<uint8_t, XSW_Count> xswitch_values;
// 1 for a switch set from the command line or a file.
extern std::array<uint8_t, XSW_Count> xswitch_set_marks;

// Back to the state at program start: every default, no marks.
void xswitch_init();

// Consumes one command-line argument: a dash (or two), 'X' (on) or 'Z' (off),
// then a non-empty switch name in any case. True when it set an x-switch. An
// unknown name draws a warning unless it names a converter switch, which the
// converter switches take from the arguments themselves.
bool xswitch_parse_arg(const char *arg);
// The index of the named switch (ASCII case ignored; the alias included), 0
// when unknown.
uint32_t xswitch_lookup(const char *name);
// Reads "varnel.xsw" in the user configuration directory, when that is
// known, and then in the program's own directory, through the recorded file
// layer so that a replay reads the same lines.
void xswitch_read_files();
// Applies one file line "<name> <0|1>": sets an unmarked x-switch, or the
// converter switch of that name whatever was set before. Other lines are ignored.
void xswitch_read_line(const char *line);
// Lists every switch with its state on the daemon's standard-output channel.
void xswitch_list();
