/*
 * Keeps a current value and a set mark for each x-switch, starting from a compile-time table of
 * names and defaults. Arguments and file lines both find their switch through xswitch_lookup, but
 * an argument overwrites while a line fills in only what is unmarked. Arguments therefore win over
 * the files in either order, and the first file wins over the second. A name this table lacks is
 * passed to the converter switches when it comes from a file, and only checked against them when
 * it comes from an argument.
 */
#include "runloop/xswitch.h"

#include "foundation/gendirs.h"
#include "foundation/genalloc.h"
#include "foundation/genout.h"
#include "foundation/genpath.h"
#include "foundation/genstr.h"
#include "runloop/cxx_files.h"
#include "storage/common/cvtswitch.h"

namespace {

// The position of a row is its switch's index, so rows must follow the order of xswitch_index. A
// surplus row does not compile, but a missing one shifts the rows after it and leaves a null name
// at the end.
constexpr std::array<xswitch_entry, XSW_Count> kTable = {{
    {nullptr, 0},
    {"Val3", 0},
    {"NoInput", 0},
    {"ReplayLog", 1},
    {"UnlimitedLogSize", 0},
    {"BuiltinFonts", 0},
    {"BlockingCommands", 0},
    {"LogIO", 1},
    {"UseCheckoutJRE", 1},
    {"Plendix", 0},
    {"DTraceUsesSubTSCs", 1},
    {"ShowDtraceWarpErrors", 1},
    {"SMPDtraceCursor", 1},
    {"PassCoreForWarpTask", 1},
    {"ErrorOnAmbiguousWarp", 0},
    {"NoWarpInDeadVAS", 0},
    {"BridgeCursorGaps", 0},
    {"NewWarpMechanics", 1},
    {"DTraceWarpVal", 0},
    {"ReduceDTraceFlicker", 1},
    {"PerTaskDTraceTimestamps", 1},
    {"WarpAnimation", 1},
    {"ConservativeWarpAnimation", 0},
    {"ExtendWarpSnapForKcall", 1},
    {"LockToValueExtents", 0},
    {"ValuesAsStrings", 1},
    {"LabelsOnValues", 1},
    {"UseMultiFonts", 0},
    {"EntryCache", 1},
    {"UncertaintyVisualization", 0},
    {"Animations", 1},
    {"StatusLineGraph", 1},
    {"CoreGraph", 1},
    {"ReadKYTConfig", 1},
    {"ManualRefresh", 0},
    {"HighlightSearchMatch", 0},
    {"EmptyGraphTooltip", 1},
    {"ShortcutsOnlyWhenFocused", 1},
    {"LimitInitialView", 1},
    {"SearchViewAlignmentFixes", 0},
    {"ValueAxisOptionsInDisplay", 1},
    {"NoVerticalSnapOutsideSignal", 1},
    {"DoubleClickShowsFunction", 1},
    {"StatsInCSVExport", 1},
    {"HideCallbrowserOnRefresh", 0},
    {"BoundedCallbrowserStreamingUpdates", 1},
    {"SearchCommandUIDs", 1},
    {"SearchRenderLessOften", 1},
    {"UpdateOldDatasetSignals", 1},
    {"ReattachAfterRefresh", 1},
    {"AutoDisableCutTime", 0},
    {"DecimalAlignValueMinMax", 1},
    {"SnapshotRestoreIsolateFix", 1},
    {"ContextMenuSearchScopeFix", 1},
    {"StrictIsolate", 1},
    {"BookmarksNewlinesFix", 1},
    {"RegenerateBookmarkLabelsForTimeMode", 1},
    {"InputHasMultilineStrings", 0},
    {"EllipsizeIndividualLines", 1},
    {"WrapSingleLineStrings", 1},
    {"HistoryXSwitchFile", 1},
    {"ConfigTokenCloseFix", 1},
    {"ExternalSourceView", 0},
    {"MultilineScrollList", 0},
    {"AutoExamineInDebugger", 0},
    {"FloatNonFiniteFixes", 1},
    {"LegendFilter", 1},
    {"TaskSummarizer", 1},
    {"MouseOverColors", 1},
    {"NewValGrouping", 1},
    {"DrawGRP", 0},
    {"AlignGRP", 1},
    {"GRPAlignAll", 0},
    {"VCenterText", 1},
    {"VCenterCallText", 0},
    {"FullHighlight", 1},
    {"TaskColor", 0},
    {"CallstackButtons", 0},
    {"LengthenTicks", 0},
    {"DemoExpand", 0},
    {"HideOnDelete", 1},
    {"SimpleDragDrop", 1},
    {"VasRunning", 1},
    {"LegendOrganize", 1},
    {"YAxisDisplayModes", 1},
    {"OptimizePinRealign", 1},
    {"SimpleJSON", 0},
    {"CallTrees", 0},
    {"CPPSearch", 1},
    {"Val3SearchOnly", 0},
    {"SearchPCTByPages", 1},
    {"NoYAxisDialogHalfSpaces", 1},
    {"YAxisDialogTryNonIntParams", 1},
}};

// Being constexpr lets xswitch_values be constinit, so the defaults are in place before any
// dynamic initialiser can read a switch.
constexpr std::array<uint8_t, XSW_Count> defaults() {
    std::array<uint8_t, XSW_Count> values{};
    for (uint32_t i = 0; i < XSW_Count; ++i) values[i] = kTable[i].on_by_default;
    return values;
}

constexpr const char *kFileName = "varnel.xsw";

bool is_converter_switch(const char *name) {
    for (uint32_t i = 0; i < CVT_Count; ++i)
        if (gen_strcaseeq(cvtswitch.name[i], name)) return true;
    return false;
}

// Without a directory there is no file to read, and nothing is taken from the
// current directory in its place: the read fails as for a missing file.
void read_file(const char *dir) {
    char *path = dir ? gen_path_join(dir, kFileName) : nullptr;
    Cxx_ReadLines(path, [](char *line) { xswitch_read_line(line); });
    gen_free_hook(path);
}

} // namespace

const std::array<xswitch_entry, XSW_Count> xswitch_table = kTable;
constinit std::array<uint8_t, XSW_Count> xswitch_values = defaults();
constinit std::array<uint8_t, XSW_Count> xswitch_set_marks{};

// Discards whatever arguments and files have set, so it has to run before them.
void xswitch_init() {
    xswitch_values = defaults();
    xswitch_set_marks.fill(0);
}

uint32_t xswitch_lookup(const char *name) {
    if (!name) return XSW_None;
    // Entry 0 has no name to compare with, so the search starts at 1.
    for (uint32_t i = 1; i < XSW_Count; ++i)
        if (gen_strcaseeq(kTable[i].name, name)) return i;
    // The alias shares the slot of Val3: "-ZDashRunFixes" clears xswitch_values[XSW_Val3] and
    // marks it as set.
    if (gen_strcaseeq(XSWITCH_ALIAS_NAME, name)) return XSWITCH_ALIAS_INDEX;
    return XSW_None;
}

bool xswitch_parse_arg(const char *arg) {
    if (!arg || arg[0] != '-') return false;
    const char *p = arg + 1;
    if (*p == '-') ++p;
    uint8_t value;
    // The letter must be upper case, although the name after it may be in any case.
    if (*p == 'X')
        value = 1;
    else if (*p == 'Z')
        value = 0;
    else
        return false;
    const char *name = p + 1;
    if (!*name) return false;
    uint32_t index = xswitch_lookup(name);
    if (index != XSW_None) {
        // The mark is not consulted, so the last argument wins: "-XLogIO" followed by "-ZLogIO"
        // leaves 0. Setting the mark is what keeps the files from changing the value later.
        xswitch_values[index] = value;
        xswitch_set_marks[index] = 1;
        return true;
    }
    // A converter switch also returns false, since nothing was set here; only the warning tells
    // the two cases apart.
    if (!is_converter_switch(name)) gen_warning("ignoring unknown XSwitch %s\n", name);
    return false;
}

void xswitch_read_line(const char *line) {
    if (!line || !*line) return;
    // Only a space ends the name, while tabs and newlines are accepted after that space. A line
    // with just a tab between name and value is ignored.
    const char *blank = line;
    while (*blank && *blank != ' ') ++blank;
    if (!*blank) return;
    const char *p = blank;
    while (*p == ' ' || *p == '\t' || *p == '\n') ++p;
    // Only the first character of the value counts, so "LogIO 10" turns the switch on.
    if (*p != '0' && *p != '1') return;
    uint8_t value = *p == '1' ? 1 : 0;
    char *name = gen_strndup(line, static_cast<int>(blank - line));
    uint32_t index = xswitch_lookup(name);
    if (index != XSW_None) {
        // The first setting stands: "LogIO 0" in the user's file is kept when the program's own
        // file says "LogIO 1".
        if (!xswitch_set_marks[index]) {
            xswitch_values[index] = value;
            xswitch_set_marks[index] = 1;
        }
    } else {
        // Converter switches have no marks, so here the last line wins. A name found in both
        // tables, such as Val3, never gets this far and changes only the x-switch.
        cvtswitch_set(name, value);
    }
    gen_free_hook(name);
}

void xswitch_read_files() {
    // Whether the user configuration directory is known is recorded, so
    // that a replay makes the same choice of files.
    const char *user_dir = gen_getusercfgdir(false, nullptr);
    // The exchanged value decides, not user_dir itself, so read_file can be reached with a null
    // directory and has to accept one. The user's file is read first because earlier settings win.
    if (Cxx_ExchangeUInt64(user_dir ? 1 : 0)) read_file(user_dir);
    read_file(gen_getidedir());
}
