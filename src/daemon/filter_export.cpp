#include "daemon/filter_export.h"

#include <cerrno>
#include <cstring>

#include "daemon/daemon_state.h"
#include "daemon/dataset.h"
#include "daemon/filter.h"
#include "daemon/searcher.h"
#include "daemon/zoq_match.h"
#include "display/time_axis/time_axis.h"
#include "foundation/genalloc.h"
#include "foundation/gencrash.h"
#include "foundation/genformat.h"
#include "foundation/geninit.h"
#include "foundation/genout.h"
#include "foundation/genfile.h"
#include "foundation/genpath.h"
#include "foundation/genstr.h"
#include "foundation/genvp.h"
#include "runloop/cxx_files.h"
#include "runloop/cxx_runloop.h"
#include "runloop/daemon_output.h"
#include "runloop/strutil.h"
#include "storage/common/zoq_endian.h"
#include "storage/common/zoq_format.h"
#include "storage/format/zoq_records.h"
#include "storage/read/zoq_read.h"
#include "storage/write/zoq_write.h"
#include "storage/write/zoq_write_items.h"
#include "storage/write/zoq_write_strings.h"

export_state_t export_state = {nullptr, false, false, false, 0, {}, {}, nullptr, 0, false, EXPORT_HOLD_LIMIT};

namespace {

// Field types and the "no link" index of the exported generic type.
constexpr uint32_t kFieldString = 4;
constexpr uint32_t kFieldRef = 7;
constexpr uint32_t kFieldSignature = 8;
constexpr uint16_t kNoLink = 0xFFFF;
// Raw data offsets of the two fields a GEN entry fills.
constexpr uint32_t kValueOffset = 0;
constexpr uint32_t kRefOffset = 8;
constexpr uint32_t kRefKindBits = 5;

void clear_pending() {
    export_state.pending = ZOQ_Entry{};
    export_state.pending.isMetadata = 1;
}

bool pending_set() { return export_state.pending.isMetadata == 0; }

void submit_metadata(ZOQ_Entry &e, uint32_t type) {
    e.isMetadata = 1;
    e.type = type;
    ZOQWrite_AddEntries(&e, 1);
}

// ---- Held entries of a forward export ----

bool spill_chunk() {
    export_state_t &x = export_state;
    if (x.spill == nullptr)
        x.spill = std::tmpfile();
    if (x.spill == nullptr)
        return false;
    size_t n = x.held.size();
    if (std::fwrite(x.held.data(), sizeof(ZOQ_Entry), n, x.spill) != n)
        return false;
    x.spilled_chunks++;
    x.held.clear();
    return true;
}

// A held entry goes to the scratch file with its whole chunk once the chunk
// is full; when no scratch file can be had, the rest stays in memory.
void hold(const ZOQ_Entry &e) {
    export_state_t &x = export_state;
    x.held.push_back(e);
    if (x.held.size() >= x.hold_limit && !x.spill_failed && !spill_chunk())
        x.spill_failed = true;
}

void submit_reversed(std::vector<ZOQ_Entry> &entries) {
    for (size_t i = entries.size(); i-- > 0;)
        ZOQWrite_AddEntries(&entries[i], 1);
}

// The held entries newest first: the ones in memory, then the scratch
// file's chunks from the last to the first.
void submit_held() {
    export_state_t &x = export_state;
    submit_reversed(x.held);
    x.held.clear();
    if (x.spill == nullptr)
        return;
    std::vector<ZOQ_Entry> chunk(x.hold_limit);
    for (uint64_t c = x.spilled_chunks; c-- > 0;) {
        long offset = static_cast<long>(c * x.hold_limit * sizeof(ZOQ_Entry));
        size_t got = 0;
        if (std::fseek(x.spill, offset, SEEK_SET) == 0)
            got = std::fread(chunk.data(), sizeof(ZOQ_Entry), x.hold_limit, x.spill);
        if (got != x.hold_limit)
            gen_warning("search results lost: the scratch file cannot be read back\n");
        chunk.resize(got);
        submit_reversed(chunk);
        chunk.resize(x.hold_limit);
    }
    std::fclose(x.spill);
    x.spill = nullptr;
    x.spilled_chunks = 0;
    x.spill_failed = false;
}

void submit_pending() {
    if (!pending_set())
        return;
    if (export_state.hold)
        hold(export_state.pending);
    else
        ZOQWrite_AddEntries(&export_state.pending, 1);
    clear_pending();
}

// ---- Trace file ----

// A trace-file export that ends at its open, after the reopen: the target
// is put back as it was, with its marker, and the filter ends.
bool refuse_open() {
    ZOQWrite_AbandonFile();
    ZOQWrite_Release();
    export_state.zoq_active = false;
    daemon_printf(true, "filter_could_not_open_export_file\n");
    return false;
}

bool open_zoq(const char *path) {
    export_state_t &x = export_state;
    daemon_state_t &d = daemon_state;
    x.zoq_active = true;
    clear_pending();
    // While the export holds its target, every message goes through the
    // writer's limiter to filter_export_error, with the converter switches
    // the writer works with; a refused file (wrong magic or version, still
    // being written) ends the process there. The export's end gives back the
    // message hook and the switches the daemon had.
    ZOQWrite_Init(gen_getprogdir(), filter_export_error);
    if (!ZOQWrite_ReopenFile(path)) {
        ZOQWrite_Release();
        x.zoq_active = false;
        daemon_printf(true, "filter_could_not_open_export_file\n");
        return false;
    }
    ZOQWrite_AdvanceTime(d.loaded ? d.loaded->end_tsc : 0);
    ZOQWrite_DeclareAddressSpace(EXPORT_VAS_ID, 0, 0, "Search Results", "");
    ZOQWrite_DeclareGenericField(EXPORT_GENERIC_TYPE_ID, "Value", kFieldString, 8, kNoLink, 0, 0);
    ZOQWrite_DeclareGenericField(EXPORT_GENERIC_TYPE_ID, "Ref", kFieldRef, 4, kNoLink, 0, 0);
    ZOQWrite_DeclareGenericField(EXPORT_GENERIC_TYPE_ID, "Signature", kFieldSignature, 8, 0, 1, 1);

    uint64_t next_id = EXPORT_FIRST_GENERIC_ID;
    char *name = filter_export_unique_name(d.export_name ? d.export_name : "", &next_id);
    if (name == nullptr) {
        gen_warning("Cannot append to %s: no signal id is left above those of its \"Search Results\"", path);
        return refuse_open();
    }
    ZOQ_Entry gdl{};
    gdl.data.gdl.name = ZOQWrite_StringId(name, true, nullptr);
    gdl.data.gdl.id = next_id;
    gdl.data.gdl.groupId = EXPORT_VAS_ID;
    gdl.data.gdl.groupType = ZOQ_GroupVas;
    gdl.data.gdl.typeId = EXPORT_GENERIC_TYPE_ID;
    submit_metadata(gdl, ZOQ_GDL);
    gen_free_hook(name);
    x.merge_id = next_id;

    ZOQ_Entry prp{};
    prp.data.prp.kind = ZOQ_KindGeneric;
    prp.data.prp.id = x.merge_id;
    prp.data.prp.groupType = ZOQ_GroupVas;
    prp.data.prp.groupId = EXPORT_VAS_ID;
    prp.data.prp.key = ZOQ_PROP_VAR_IS_STATEFUL;
    prp.data.prp.value = 0;
    submit_metadata(prp, ZOQ_PRP);

    // A revision that would not load even without a match (the loaded trace
    // ends before the target's time origin, which the target reaches) is
    // refused now: matches only take its first TSC further back. Otherwise
    // the close decides, once every match is known.
    if (!ZOQWrite_CheckPublishable())
        return refuse_open();

    daemon_printf(true, "merge_signal %llu %llu\n", static_cast<unsigned long long>(x.merge_id),
                  static_cast<unsigned long long>(EXPORT_VAS_ID));
    fflush(stdout);
    return true;
}

// The string handle of a value that has no text, where its kind keeps one.
ZOQ_StringId own_handle(const ZOQ_Value &v, const ZOQ_Signal *signal) {
    switch (signal->type) {
    case ZOQ_KindCore: return v.core.code == 3 ? v.core.text : ZOQ_NullStringId;
    case ZOQ_KindStatus: return v.status.nameId;
    case ZOQ_KindEvent: return v.event.text;
    case ZOQ_KindCallstack: return v.callstack.nameId;
    case ZOQ_KindStringVariable: return v.variable.text;
    case ZOQ_KindStack: return v.stack.text;
    default: return ZOQ_NullStringId;
    }
}

void write_zoq(const filter_result *result, ZOQ_Signal *signal) {
    export_state_t &x = export_state;
    const ZOQ_Value &v = result->value;
    if (pending_set() && x.pending.time == v.startTsc) {
        ZOQ_PutU64(x.pending.data.gen.raw + kValueOffset, ZOQWrite_StringId("(Concurrent results)", true, nullptr));
        ZOQ_PutU32(x.pending.data.gen.raw + kRefOffset, EXPORT_REF_CONCURRENT);
        return;
    }
    submit_pending();
    const dataset_entry *entry = result->entry;
    int32_t style = signal->type == ZOQ_KindVariable && entry ? entry->style : 0;
    ZOQ_Value copy = v;
    const char *text = ZOQSearch_ValueText(&copy, signal, style, true);
    ZOQ_StringId value = text != nullptr ? ZOQWrite_StringId(text, false, nullptr) : own_handle(v, signal);
    uint64_t vas = entry && entry->vas ? entry->vas->record_id : ~0ull;
    uint64_t ref = ZOQWrite_TranslateRef(v.startTsc, signal->type, entry ? entry->record_id : 0, vas,
                                         static_cast<uint32_t>(result->level), ZOQ_GroupVas);
    ZOQ_Entry &e = x.pending;
    e = ZOQ_Entry{};
    e.time = v.startTsc;
    e.isMetadata = 0;
    e.type = ZOQ_GEN;
    e.data.gen.id = x.merge_id;
    e.data.gen.groupId = EXPORT_VAS_ID;
    e.data.gen.groupType = ZOQ_GroupVas;
    ZOQ_PutU64(e.data.gen.raw + kValueOffset, value);
    ZOQ_PutU32(e.data.gen.raw + kRefOffset, static_cast<uint32_t>(signal->type | (ref << kRefKindBits)));
}

// False when the writer refused to publish the file (its new revision would
// not load) and left it as it was.
bool finish_zoq() {
    export_state_t &x = export_state;
    submit_pending();
    submit_held();
    bool published = ZOQWrite_CloseFile() != 0;
    ZOQWrite_Release();
    x.zoq_active = false;
    x.hold = false;
    return published;
}

// ---- CSV ----

// A write error shows in the stream's error flag; errno alone may hold what
// a call that succeeded left behind.
void check_csv(bool fatal) {
    if (export_state.csv != nullptr && !std::ferror(export_state.csv))
        errno = 0;
    csvexport_check_errno(fatal);
}

void setup_local_time() {
    const dataset *set = daemon_state.loaded;
    TimeAxisParams params{};
    gen_snprintf(params.DateFormat, sizeof params.DateFormat, "%s", "%Y %b %d");
    gen_snprintf(params.MonthFormat, sizeof params.MonthFormat, "%s", "%Y %b");
    params.TimeMode = TIMEMODE_LOCAL;
    params.UtcOffsetMinutes = 0;
    params.LabelFont = 0;
    params.ContextFont = 1;
    int32_t width = 0, height = 0;
    char message[256] = "";
    TimeAxis_SetParams(&params, &width, &height, message);
    TimeAxisView view{};
    if (set != nullptr) {
        view.BaseTime = set->time_origin;
        view.StartTime = set->start;
        view.EndTime = set->end;
    }
    view.Width = width;
    view.Height = height;
    view.LabelRoom = 0;
    TimeAxis_Layout(&view, nullptr, true);
}

// A time as the CSV writes it: "%.9lf" seconds, or with the local flag the
// time axis's date and time text without its half-space bytes. A time that
// has no local text (outside the calendar's range) is written in seconds
// rather than as an empty field.
char *csv_time(Time t) {
    if (export_state.local) {
        char text[TIMEAXIS_TEXT_SIZE];
        if (TimeAxis_TimeToText(t, text) && text[0] != 0) {
            strutil_remove_char(text, TIMEAXIS_HALF_SPACE);
            return gen_strdup(text);
        }
    }
    return gen_strdupf("%.9lf", Time_ToDouble(t));
}

bool open_csv(const char *path) {
    export_state_t &x = export_state;
    // The open never waits: a FIFO nobody reads cannot be opened (ENXIO).
    x.csv = gen_fopen_nowait(path, "wt");
    if (x.csv == nullptr) {
        int32_t e = Cxx_Errno();
        daemon_printf(true, "filter_could_not_open_export_file %d\n", e);
        return false;
    }
    if (x.local)
        setup_local_time();
    return true;
}

void write_csv(const filter_result *result, ZOQ_Signal *signal) {
    const dataset_entry *entry = result->entry;
    int32_t style = signal->type == ZOQ_KindVariable && entry ? entry->style : 0;
    ZOQ_Value copy = result->value;
    const char *text = ZOQSearch_ValueText(&copy, signal, style, false);
    char *value_text = strutil_quote(text ? text : "");
    char *name = filter_quoted_name(entry);
    char *start = csv_time(result->value.startTime);
    char *end = csv_time(result->value.endTime);
    errno = 0;
    gen_fprintf(export_state.csv, "\"%s\",\"%s\",%s,%s,%s\n", start, end, name, ZOQSearch_TypeWord(signal),
                value_text);
    check_csv(true);
    gen_free_hook(start);
    gen_free_hook(end);
    gen_free_hook(name);
    gen_free_hook(value_text);
}

void finish_csv() {
    export_state_t &x = export_state;
    errno = 0;
    std::fflush(x.csv);
    check_csv(false);
    gen_fclose(x.csv);
    x.csv = nullptr;
}

} // namespace

char *filter_export_unique_name(const char *name, uint64_t *next_id) {
    std::vector<ZOQWrite_Member> members = ZOQWrite_ReopenedMembers(EXPORT_VAS_ID);
    uint64_t next = *next_id;
    for (const ZOQWrite_Member &m : members) {
        if (m.id == ~0ull)
            return nullptr;
        if (m.id >= next)
            next = m.id + 1;
    }
    *next_id = next;
    return dataset_free_name(name, [&members](const char *candidate) {
        for (const ZOQWrite_Member &m : members)
            if (m.kind == ZOQ_KindGeneric && m.name != nullptr && std::strcmp(m.name, candidate) == 0)
                return true;
        return false;
    });
}

bool filter_export_open(bool backwards) {
    export_state_t &x = export_state;
    daemon_state_t &d = daemon_state;
    x.csv = nullptr;
    x.zoq_active = false;
    x.hold = false;
    x.local = d.export_local;
    if (d.export_path == nullptr)
        return true;
    if (gen_has_ext(d.export_path, "zoq")) {
        if (!open_zoq(d.export_path))
            return false;
        x.hold = !backwards;
        return true;
    }
    return open_csv(d.export_path);
}

bool filter_export_active() { return export_state.csv != nullptr || export_state.zoq_active; }

void filter_export_header(uint64_t range_low, uint64_t range_high) {
    export_state_t &x = export_state;
    if (x.csv == nullptr || daemon_state.loaded == nullptr)
        return;
    ZOQ_File *file = daemon_state.loaded->file;
    Time low, high;
    ZOQ_TscToTime(&low, file, range_low);
    ZOQ_TscToTime(&high, file, range_high);
    char *a = csv_time(low);
    char *b = csv_time(high);
    errno = 0;
    gen_fprintf(x.csv, "\"%s\",\"%s\"\n", a, b);
    gen_fprintf(x.csv, "\"Start\",\"End\",\"Signal\",\"Type\",\"Name\"\n");
    // The header reaches the file now, so that a file that cannot take it
    // fails here rather than at some later row.
    std::fflush(x.csv);
    check_csv(true);
    gen_free_hook(a);
    gen_free_hook(b);
}

void filter_export_write(const filter_result *result, ZOQ_Signal *signal) {
    if (export_state.csv != nullptr)
        write_csv(result, signal);
    else if (export_state.zoq_active)
        write_zoq(result, signal);
}

const char *filter_export_finish(const char *reply) {
    if (export_state.zoq_active && !finish_zoq())
        reply = "filter_could_not_open_export_file\n";
    if (export_state.csv != nullptr)
        finish_csv();
    return reply;
}

void filter_export_error(gen_message_code code, const char *format, va_list args) {
    if (code < 4) {
        // The daemon ends here: a trace file the writer holds reopened (a
        // write failed, say) is put back first, so that it keeps the revision
        // it had and its marker.
        gen_end_claim();
        ZOQWrite_PutBackFile();
        if (gen_fault_ending()) {
            // After a fault the line is made on the stack and written at
            // once: the heap, the stdout channel and the runtime's stream
            // may be held by the code the fault interrupted. What the channel
            // still holds is not passed on.
            char text[1024];
            gen_vsnprintf(text, sizeof text, format, args);
            static const char kHead[] = "filter_zoqexport_error ";
            char line[sizeof kHead + 4 * sizeof text + 8];
            std::memcpy(line, kHead, sizeof kHead - 1);
            char *end = strutil_quote_into(line + sizeof kHead - 1, text);
            *end++ = '\n';
            gen_crash_os_write(1, line, static_cast<size_t>(end - line));
            gen_call_exit_hook(-1);
        }
        char *text = gen_vstrdupf(format, args);
        char *quoted = strutil_quote(text);
        // The line goes straight to the stream, so the replies that the
        // stdout channel still holds go out first, in the order written.
        Cxx_DrainStdio();
        gen_fprintf(stdout, "filter_zoqexport_error %s\n", quoted);
        fflush(stdout);
        gen_free_hook(quoted);
        gen_free_hook(text);
        gen_call_exit_hook(-1);
    }
    gen_vmessage(code, format, args);
}

void filter_export_exit(int code) {
    gen_end_claim();
    ZOQWrite_PutBackFile();
    gen_exit(code);
}

void filter_export_state_reset() {
    export_state_t &x = export_state;
    if (x.csv != nullptr)
        gen_fclose(x.csv);
    if (x.spill != nullptr)
        std::fclose(x.spill);
    x.csv = nullptr;
    x.spill = nullptr;
    x.spilled_chunks = 0;
    x.spill_failed = false;
    x.zoq_active = false;
    x.hold = false;
    x.local = false;
    x.merge_id = 0;
    x.held.clear();
    x.held.shrink_to_fit();
    x.hold_limit = EXPORT_HOLD_LIMIT;
    clear_pending();
}
