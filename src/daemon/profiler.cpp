// Profiler export.
//
// Phase 1 walks every thread with call data: one call-level iterator per
// call-stack level, all moving newest first over the range, descending into
// a call while the level below has calls inside it. Every call adds 1 to
// COUNT and its span within the range to TOTAL_TIME. A call's own time is
// its span less the spans of its callees: the walk keeps, per open call, the
// oldest time it has accounted for, so each gap between callees (after the
// newest, between any two, before the oldest) goes to TIME once. The gaps
// come in descending order, so one status-interval iterator per thread,
// moving back in time with them, adds the running part of each gap (the
// intervals whose status has the THICK flag) to RUNNING_TIME.
//
// Phase 2 gives every thread without call data its running time within the
// range. Then the function data follow, in the function table's key order.
#include "daemon/profiler.h"

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <vector>

#include "daemon/daemon_iter.h"
#include "daemon/daemon_state.h"
#include "daemon/dataset.h"
#include "daemon/dispatcher.h"
#include "daemon/profiler_output.h"
#include "foundation/genalloc.h"
#include "foundation/genfile.h"
#include "foundation/genformat.h"
#include "foundation/genstr.h"
#include "foundation/genvp.h"
#include "runloop/daemon_output.h"
#include "runloop/hashtab.h"
#include "runloop/xswitch.h"
#include "storage/common/zoq_json.h"
#include "storage/read/zoq_meta.h"
#include "storage/read/zoq_read.h"

namespace {

constexpr uint32_t LEAF_READS_PER_STEP = 101;
constexpr uint64_t DEFAULT_FREQUENCY = 4000000000ull;
constexpr uint8_t TASK_BYTE_INTERRUPT = 1;
constexpr int32_t TEMPORARY_NAME_TRIES = 100;

// A call the walk is inside, at the level of its index in walk_t::open.
struct open_call {
    calltree_node *node;
    uint64_t start;  // the call's start (to tell its callees from an older parent's)
    uint64_t end;
    uint64_t lo;     // its span within the range (and within its parent)
    uint64_t cursor; // everything newer than this is accounted for
};

struct walk_level {
    calliter *it;
    ZOQ_Value cur; // the entry not yet taken
    bool have_cur;
    bool exhausted;
};

// The thread being walked in phase 1.
struct walk_t {
    dataset_entry *fee; // NULL when no thread is being walked
    std::vector<walk_level> levels;
    std::vector<open_call> open;
    std::vector<bool> thick; // per status value of the thread's enumeration
    statusiter *status;
    ZOQ_Value status_cur;
    bool status_have, status_done;
    uint64_t swt_id, vas_id;
    ZOQ_Signal *vas_signal;
};

struct profiler_t {
    uint8_t active;
    char *path;         // the target
    char *written;      // the name being written: a temporary one beside the target, or the target
    FILE *output;
    uint64_t start, end;
    hashtab *functions;
    std::vector<calltree_node *> roots; // per thread with call data
    std::vector<uint64_t> thread_ids;
    uint64_t total;
    uint8_t restart;
    // Step cursors.
    uint8_t phase;
    uint32_t vas_cursor, task_cursor;
    uint32_t thread_index;
    uint32_t leaf_reads;
    int32_t last_percentage;
    // The thread without call data being summed in phase 2.
    statusiter *sum_iter;
    std::vector<bool> sum_thick;
    uint64_t running_sum;
    bool sum_started;
};

profiler_t profiler;
walk_t walk;

dataset *loaded() {
    return daemon_state.loaded;
}

void emit(const char *format, ...) __attribute__((format(printf, 1, 2)));
void emit(const char *format, ...) {
    va_list args;
    va_start(args, format);
    gen_vfprintf(profiler.output, format, args);
    va_end(args);
}

// A name as a JSON string (with its quotes); NULL writes as the empty string.
struct json_name {
    char *text;
    explicit json_name(const char *name) : text(json_quote_string(name != nullptr ? name : "")) {}
    ~json_name() { gen_free_hook(text); }
    json_name(const json_name &) = delete;
    json_name &operator=(const json_name &) = delete;
};

const char *true_false(bool value) {
    return value ? "TRUE" : "FALSE";
}

unsigned long long ull(uint64_t value) {
    return static_cast<unsigned long long>(value);
}

bool overlaps_range(uint64_t start, uint64_t end) {
    return ZOQ_TscLTE(start, profiler.end) && ZOQ_TscLTE(profiler.start, end);
}

// The span of [start, end] within the range (0 when outside).
uint64_t span_in_range(uint64_t start, uint64_t end) {
    uint64_t lo = ZOQ_TscMax(start, profiler.start), hi = ZOQ_TscMin(end, profiler.end);
    return ZOQ_TscLT(lo, hi) ? hi - lo : 0;
}

bool has_executable(const dataset_vas *vas) {
    return vas->exe_name != nullptr;
}

// The call-stack entry of a task when it holds calls and is not skipped.
dataset_entry *call_data(const dataset_entry *task) {
    dataset_entry *fee = task->task_fee;
    if (fee == nullptr || fee->skip)
        return nullptr;
    for (uint32_t i = 0; i < fee->record_count; i++)
        if (fee->records[i] != nullptr && fee->records[i]->recordCount > 0)
            return fee;
    return nullptr;
}

bool task_in_range(const dataset_entry *task) {
    return overlaps_range(task->start_tsc, task->end_tsc);
}

// The THICK flag (bit 1) of every value of a status enumeration.
std::vector<bool> thick_flags(uint16_t status_enum) {
    std::vector<bool> flags;
    ZOQ_File *file = loaded()->file;
    if ((status_enum & 0x7FFF) >= ZOQ_GetEnumCount(file))
        return flags;
    ZOQ_Value type;
    std::memset(&type, 0, sizeof type);
    ZOQ_GetEnumTypeValue(file, status_enum, &type);
    for (uint64_t i = 0; i < type.enumType.count; i++) {
        ZOQ_Value v;
        std::memset(&v, 0, sizeof v);
        ZOQ_GetStatusValue(file, status_enum, static_cast<int32_t>(i), &v);
        flags.push_back(v.status.flags[1] != 0);
    }
    return flags;
}

bool interval_thick(const std::vector<bool> &thick, const ZOQ_Value *v) {
    uint32_t index = v->status.statusIndex;
    return v->value != 0 && index < thick.size() && thick[index];
}

void count_leaf(uint8_t leaf_loaded) {
    if (leaf_loaded)
        profiler.leaf_reads++;
}

// ---- Declarations ----

void write_status_declarations(ZOQ_File *file) {
    uint32_t count = ZOQ_GetEnumCount(file);
    for (uint32_t e = 0; e < count; e++) {
        ZOQ_Value type;
        std::memset(&type, 0, sizeof type);
        ZOQ_GetEnumTypeValue(file, static_cast<int32_t>(e), &type);
        if (!type.enumType.statusEnum)
            continue;
        json_name name(ZOQ_GetString(file, type.value));
        emit("{\"METADATA\":0,\"ENTRY\":\"ETD\",\"TYPE\":%u,\"NAME\":%s,\"WILDCARD\":\"%s\",\"STATUS\":\"TRUE\"}\n", e,
             name.text, true_false(type.enumType.wildcard != 0));
        for (uint64_t i = 0; i < type.enumType.count; i++) {
            ZOQ_Value v;
            std::memset(&v, 0, sizeof v);
            ZOQ_GetStatusValue(file, static_cast<uint16_t>(e), static_cast<int32_t>(i), &v);
            json_name value_name(ZOQ_GetString(file, v.status.nameId));
            emit("{\"METADATA\":0,\"ENTRY\":\"ESD\",\"TYPE\":%u,\"KEY\":%llu,\"NAME\":%s,\"RED\":%d,\"GREEN\":%d,"
                 "\"BLUE\":%d,\"CORE\":\"%s\",\"THICK\":\"%s\",\"SWT_STATE\":\"FALSE\",\"HWT_STATE\":\"FALSE\","
                 "\"SATURATED\":\"%s\",\"DESATURATED\":\"%s\"}\n",
                 e, ull(i), value_name.text, static_cast<int>(v.status.red * 255.0f),
                 static_cast<int>(v.status.green * 255.0f), static_cast<int>(v.status.blue * 255.0f),
                 true_false(v.status.flags[0]), true_false(v.status.flags[1]), true_false(v.status.flags[2]),
                 true_false(v.status.flags[3]));
        }
        emit("{\"METADATA\":0,\"ENTRY\":\"ESD\",\"TYPE\":%u,\"KEY\":%llu,\"NAME\":\"NO STATUS\",\"RED\":255,"
             "\"GREEN\":255,\"BLUE\":255,\"CORE\":\"FALSE\",\"THICK\":\"FALSE\",\"SWT_STATE\":\"FALSE\","
             "\"HWT_STATE\":\"FALSE\",\"SATURATED\":\"FALSE\",\"DESATURATED\":\"FALSE\"}\n",
             e, ull(type.enumType.count));
    }
}

void write_vas_declarations(const dataset *set) {
    for (uint32_t v = 0; v < set->vas_count; v++) {
        const dataset_vas *vas = set->vases[v];
        if (vas->tasks.count == 0 || !has_executable(vas))
            continue;
        json_name name(vas->name), exe(vas->exe_name);
        emit("{\"METADATA\":0,\"ENTRY\":\"ADL\",\"VAS_ID\":%llu,\"NAME\":%s,\"EXECUTABLE\":%s,\"ASID\":%llu}\n",
             ull(vas->record_id), name.text, exe.text, ull(vas->range_a));
    }
}

uint64_t records_of(const ZOQ_Signal *signal) {
    return signal != nullptr ? signal->recordCount : 0;
}

// The thread declarations, counting the progress total on the way.
void write_thread_declarations(const dataset *set) {
    profiler_t &p = profiler;
    for (uint32_t v = 0; v < set->vas_count; v++) {
        const dataset_vas *vas = set->vases[v];
        if (!has_executable(vas))
            continue;
        for (uint32_t t = 0; t < vas->tasks.count; t++) {
            const dataset_entry *task = vas->tasks.items[t];
            if (task->skip)
                continue;
            json_name name(task->name);
            emit("{\"METADATA\":0,\"ENTRY\":\"TDL\",\"SWT_ID\":%llu,\"NAME\":%s,\"VAS_ID\":%llu,\"TID\":%llu,"
                 "\"PRIORITY\":%u,\"IDLE\":\"FALSE\",\"TRANS\":\"FROM\",\"STATUS\":%u%s}\n",
                 ull(task->record_id), name.text, ull(vas->record_id), ull(task->task_words[0]),
                 static_cast<unsigned>(task->style), static_cast<unsigned>(task->status_enum),
                 task->task_byte == TASK_BYTE_INTERRUPT ? ",\"INTERRUPT\":\"TRUE\"" : "");
            // The status iterator of a walked thread moves too, so its
            // records count in both phases.
            p.total += records_of(task->status);
            if (const dataset_entry *fee = call_data(task))
                for (uint32_t i = 0; i < fee->record_count; i++)
                    p.total += records_of(fee->records[i]);
        }
    }
}

void write_declarations() {
    const dataset *set = loaded();
    uint64_t frequency = set->vas_count > 0 && set->vases[0]->signal != nullptr ? set->vases[0]->signal->frequency
                                                                                : DEFAULT_FREQUENCY;
    emit("{\n\n// Target metadata\n");
    emit("{\"METADATA\":0,\"ENTRY\":\"TGT\",\"FREQUENCY\":%llu,\"ABSOLUTE_TSC\":0,\"ABSOLUTE_SEC\":0,"
         "\"ABSOLUTE_FRAC\":0,\"ABSOLUTE_TZID\":0,\"TOTAL_TSC\":%llu}\n",
         ull(frequency), ull(profiler.end - profiler.start));
    emit("\n// Status Declarations\n");
    write_status_declarations(set->file);
    emit("\n// VAS Declarations\n");
    write_vas_declarations(set);
    emit("\n// Software thread declarations\n");
    write_thread_declarations(set);
    emit("\n// Function declarations\n");
}

// ---- Opening and closing the output ----

// Opens the output for the target: a device or pipe in place, anything else
// under a new temporary name beside it, after removing the old file. The
// open never waits: a FIFO nobody reads is a target that cannot be opened.
bool open_output() {
    profiler_t &p = profiler;
    if (p.path == nullptr || p.path[0] == '\0' || gen_isdir(p.path) == 1)
        return false;
    if (profiler_output_is_special(p.path)) {
        p.written = gen_strdup(p.path);
        p.output = gen_fopen_nowait(p.written, "wt");
    } else {
        if (gen_exists(p.path))
            gen_remove(p.path);
        // A name of its own beside the target, created exclusively, with
        // the mode a new file of the target's name would get.
        for (int32_t n = 0; p.output == nullptr && n < TEMPORARY_NAME_TRIES; n++) {
            gen_free_hook(p.written);
            p.written = n == 0 ? gen_strdupf("%s.partial", p.path) : gen_strdupf("%s.partial%d", p.path, n);
            p.output = gen_fopen(p.written, "wx");
            if (p.output == nullptr && errno != EEXIST)
                break;
        }
    }
    if (p.output != nullptr)
        return true;
    gen_free_hook(p.written);
    p.written = nullptr;
    return false;
}

bool writing_in_place() {
    return profiler.written != nullptr && profiler.path != nullptr && std::strcmp(profiler.written, profiler.path) == 0;
}

// Closes the output; a temporary file is renamed to the target when keep is
// set and removed otherwise. False when the output or the rename failed.
bool close_output(bool keep) {
    profiler_t &p = profiler;
    if (p.output == nullptr)
        return false;
    bool ok = std::ferror(p.output) == 0;
    ok = std::fflush(p.output) == 0 && ok;
    ok = std::fclose(p.output) == 0 && ok;
    p.output = nullptr;
    if (!writing_in_place()) {
        if (keep && ok)
            ok = gen_rename(p.written, p.path) == 0;
        if (!keep || !ok)
            gen_remove(p.written);
    }
    gen_free_hook(p.written);
    p.written = nullptr;
    return ok;
}

// ---- Function records ----

void free_record(void *data, void * /*arg*/) {
    gen_free_hook(data);
}

// The record of function v in the walked thread, made (and declared, when
// no thread had it yet) on first use.
profiler_fn_record *record_for(const ZOQ_Value &v) {
    profiler_t &p = profiler;
    profiler_fn_record key{};
    key.swt_id = walk.swt_id;
    key.vas_id = walk.vas_id;
    key.pc = v.callstack.functionStart;
    key.code = v.callstack.code;
    key.function_index = v.callstack.functionIndex;
    auto *record = static_cast<profiler_fn_record *>(hashtab_get(p.functions, &key));
    if (record != nullptr)
        return record;
    key.swt_id = PROFILER_ANY_THREAD;
    if (hashtab_get(p.functions, &key) == nullptr) {
        ZOQ_Value function;
        std::memset(&function, 0, sizeof function);
        ZOQ_GetFunctionValue(walk.vas_signal, v.callstack.functionIndex, &function);
        if (function.callstack.functionEnd == 0) {
            emit("// skipped a null\n");
        } else {
            json_name name(ZOQ_GetString(loaded()->file, function.callstack.nameId));
            emit("{\"METADATA\":0,\"ENTRY\":\"FDL\",\"VAS_ID\":%llu,\"START\":%llu,\"END\":%llu,\"NAME\":%s}\n",
                 ull(walk.vas_id), ull(function.callstack.functionStart), ull(function.callstack.functionEnd),
                 name.text);
        }
    }
    record = static_cast<profiler_fn_record *>(gen_calloc_hook(1, sizeof(profiler_fn_record)));
    *record = key;
    record->swt_id = walk.swt_id;
    hashtab_put(p.functions, record, record);
    return record;
}

// The child of parent (a root when parent is NULL) for call v, made at the
// end of the siblings when there is none.
calltree_node *node_for(calltree_node *parent, calltree_node **root, const ZOQ_Value &v) {
    calltree_node *first = parent != nullptr ? parent->child : *root;
    calltree_node *last = nullptr;
    for (calltree_node *n = first; n != nullptr; n = n->next) {
        if (n->record->function_index == v.callstack.functionIndex && n->record->code == v.callstack.code)
            return n;
        last = n;
    }
    auto *node = static_cast<calltree_node *>(gen_calloc_hook(1, sizeof(calltree_node)));
    node->parent = parent;
    node->prev = last;
    node->record = record_for(v);
    if (last != nullptr)
        last->next = node;
    else if (parent != nullptr)
        parent->child = node;
    else
        *root = node;
    return node;
}

// ---- Walking one thread ----

void free_walk() {
    for (walk_level &l : walk.levels)
        calliter_free(l.it);
    statusiter_free(walk.status);
    walk = walk_t{};
}

void start_walk(dataset_entry *fee) {
    free_walk();
    profiler_t &p = profiler;
    walk.fee = fee;
    dataset_entry *task = fee->fee_task;
    walk.swt_id = task->record_id;
    walk.vas_id = task->vas->record_id;
    walk.vas_signal = task->vas->signal;
    for (uint32_t i = 0; i < fee->record_count; i++) {
        if (fee->records[i] == nullptr)
            continue;
        walk_level l{};
        ZOQ_ValueLifetime lifetime;
        dataset_call_lifetime(fee, fee->records[i], &lifetime);
        l.it = calliter_new(fee->records[i], p.start, p.end, &lifetime);
        walk.levels.push_back(l);
    }
    walk.thick = thick_flags(task->status_enum);
    if (task->status != nullptr)
        walk.status = statusiter_new(task->status, p.start, p.end);
    else
        walk.status_done = true;
}

// Adds the running part of [lo, hi] to record. The gaps come newest first,
// so the status intervals are passed in the same order; the interval that
// reaches back to lo or beyond stays current for the next gap.
void add_running(profiler_fn_record *record, uint64_t lo, uint64_t hi) {
    for (;;) {
        if (!walk.status_have) {
            if (walk.status_done)
                return;
            uint8_t leaf_loaded = 0;
            ZOQ_Value *v = statusiter_next(walk.status, &leaf_loaded, ~0ull);
            count_leaf(leaf_loaded);
            if (v == nullptr) {
                walk.status_done = true;
                return;
            }
            walk.status_cur = *v;
            walk.status_have = true;
        }
        const ZOQ_Value &s = walk.status_cur;
        if (ZOQ_TscLT(hi, s.startTsc)) { // newer than the gap
            walk.status_have = false;
            continue;
        }
        uint64_t a = ZOQ_TscMax(s.startTsc, lo), b = ZOQ_TscMin(s.endTsc, hi);
        if (ZOQ_TscLT(a, b) && interval_thick(walk.thick, &s))
            record->running_time += b - a;
        if (ZOQ_TscLTE(s.startTsc, lo))
            return;
        walk.status_have = false;
    }
}

// [lo, hi] of the call's own time, outside its callees.
void add_gap(profiler_fn_record *record, uint64_t lo, uint64_t hi) {
    if (!ZOQ_TscLT(lo, hi))
        return;
    record->time += hi - lo;
    add_running(record, lo, hi);
}

bool fetch(walk_level &l) {
    if (l.have_cur)
        return true;
    if (l.exhausted)
        return false;
    uint8_t leaf_loaded = 0;
    ZOQ_Value *v = calliter_next(l.it, &leaf_loaded, ~0ull, &l.cur);
    count_leaf(leaf_loaded);
    if (v == nullptr) {
        l.exhausted = true;
        return false;
    }
    l.have_cur = true;
    return true;
}

// Leaves the innermost open call: what is left of it before its oldest
// callee is its own time.
void close_call() {
    open_call c = walk.open.back();
    walk.open.pop_back();
    add_gap(c.node->record, c.lo, c.cursor);
    c.node->descending = 0;
}

void open_new_call(calltree_node **root, const ZOQ_Value &e) {
    open_call c{};
    c.start = e.startTsc;
    c.end = e.endTsc;
    c.lo = ZOQ_TscMax(e.startTsc, profiler.start);
    uint64_t hi = ZOQ_TscMin(e.endTsc, profiler.end);
    calltree_node *parent = nullptr;
    if (!walk.open.empty()) {
        open_call &p = walk.open.back();
        parent = p.node;
        // The callee's part of the parent: the parent's own time runs from
        // the callee's end to where the parent was accounted to.
        hi = ZOQ_TscMin(hi, p.cursor);
        c.lo = ZOQ_TscMax(c.lo, p.lo);
        if (ZOQ_TscLT(hi, c.lo))
            c.lo = hi;
        add_gap(p.node->record, hi, p.cursor);
        p.cursor = c.lo;
        parent->descending = 1;
    }
    c.cursor = hi;
    c.node = node_for(parent, root, e);
    c.node->record->count++;
    c.node->record->total_time += span_in_range(e.startTsc, e.endTsc);
    walk.open.push_back(c);
}

enum walk_result { WALK_ON, WALK_DONE };

walk_result walk_once(calltree_node **root) {
    size_t depth = walk.open.size();
    if (depth == walk.levels.size()) {
        close_call();
        return WALK_ON;
    }
    walk_level &l = walk.levels[depth];
    if (!fetch(l)) {
        if (depth == 0)
            return WALK_DONE;
        close_call();
        return WALK_ON;
    }
    const ZOQ_Value &e = l.cur;
    if (!calliter_is_real(&e) || ZOQ_TscLT(e.endTsc, e.startTsc)) {
        l.have_cur = false;
        return WALK_ON;
    }
    if (ZOQ_TscLT(e.endTsc, profiler.start)) {
        // Older than the range, like everything after it on this level.
        l.exhausted = true;
        l.have_cur = false;
        return WALK_ON;
    }
    if (ZOQ_TscLT(profiler.end, e.startTsc)) {
        l.have_cur = false;
        return WALK_ON;
    }
    if (depth > 0) {
        const open_call &p = walk.open.back();
        if (ZOQ_TscLT(e.startTsc, p.start)) { // a callee of an older call
            close_call();
            return WALK_ON;
        }
        if (ZOQ_TscLT(p.end, e.startTsc)) { // newer than its caller: no caller of it is open
            l.have_cur = false;
            return WALK_ON;
        }
    }
    ZOQ_Value call = e;
    l.have_cur = false;
    open_new_call(root, call);
    return WALK_ON;
}

// ---- Phase 2: threads without call data ----

// Sums the running time of task within the range; false when the step must yield.
bool sum_thread(const dataset_entry *task) {
    profiler_t &p = profiler;
    if (!p.sum_started) {
        p.sum_started = true;
        p.running_sum = 0;
        p.sum_thick = thick_flags(task->status_enum);
        p.sum_iter = task->status != nullptr ? statusiter_new(task->status, p.start, p.end) : nullptr;
    }
    while (p.sum_iter != nullptr) {
        if (p.leaf_reads >= LEAF_READS_PER_STEP)
            return false;
        uint8_t leaf_loaded = 0;
        ZOQ_Value *v = statusiter_next(p.sum_iter, &leaf_loaded, ~0ull);
        count_leaf(leaf_loaded);
        if (v == nullptr)
            break;
        if (interval_thick(p.sum_thick, v))
            p.running_sum += span_in_range(v->startTsc, v->endTsc);
    }
    emit("{\"ENTRY\":\"NO_FEE_SWT\",\"SWT_ID\":%llu,\"VAS_ID\":%llu,\"TIME\":%llu}\n", ull(task->record_id),
         ull(task->vas->record_id), ull(p.running_sum));
    statusiter_free(p.sum_iter);
    p.sum_iter = nullptr;
    p.sum_started = false;
    p.running_sum = 0;
    return true;
}

// ---- The step ----

void clear_cursors() {
    profiler_t &p = profiler;
    p.phase = 1;
    p.vas_cursor = p.task_cursor = 0;
    p.thread_index = 0;
    p.last_percentage = 0;
    p.running_sum = 0;
    statusiter_free(p.sum_iter);
    p.sum_iter = nullptr;
    p.sum_started = false;
}

void print_percentage() {
    profiler_t &p = profiler;
    uint64_t total = p.total < 2 ? 1 : p.total;
    auto percentage = static_cast<int32_t>(iter_progress.profiler * 100 / total);
    if (percentage == p.last_percentage)
        return;
    p.last_percentage = percentage;
    daemon_printf(false, "profiler percent %d\n", percentage);
}

// Walks the task's thread when phase 1 takes it; false when the step must yield.
bool phase1_task(dataset_entry *task) {
    profiler_t &p = profiler;
    dataset_entry *fee = call_data(task);
    if (task->skip || fee == nullptr || !task_in_range(task))
        return true;
    if (p.thread_index >= p.roots.size()) {
        p.roots.push_back(nullptr);
        p.thread_ids.push_back(task->record_id);
    }
    calltree_node **root = &p.roots[p.thread_index];
    while (!profiler_walk_thread(fee, root, p.output))
        if (p.leaf_reads >= LEAF_READS_PER_STEP)
            return false;
    if (xswitch_values[XSW_SimpleJSON] && *root == nullptr)
        fee->skip = 1; // phase 2 reports it
    p.thread_index++;
    return true;
}

bool phase2_task(const dataset_entry *task) {
    if (task->skip || call_data(task) != nullptr || !task_in_range(task))
        return true;
    return sum_thread(task);
}

// Runs take over every task of every address space with an executable from
// the cursors on; false when it yielded.
template <typename Take> bool each_task(Take take) {
    profiler_t &p = profiler;
    const dataset *set = loaded();
    while (p.vas_cursor < set->vas_count) {
        const dataset_vas *vas = set->vases[p.vas_cursor];
        while (has_executable(vas) && p.task_cursor < vas->tasks.count) {
            if (!take(vas->tasks.items[p.task_cursor]))
                return false;
            p.task_cursor++;
        }
        p.task_cursor = 0;
        p.vas_cursor++;
    }
    p.vas_cursor = 0;
    return true;
}

void write_function_data() {
    for (llist_node *n = hashtab_keys(profiler.functions); n != nullptr; n = n->next) {
        const auto *r = static_cast<const profiler_fn_record *>(n->data);
        emit("{\"ENTRY\":\"FNC_DATA\",\"SWT_ID\":%llu,\"VAS_ID\":%llu,\"PC\":%llu,\"COUNT\":%llu,\"TIME\":%llu,"
             "\"TOTAL_TIME\":%llu,\"RUNNING_TIME\":%llu,\"TOTAL_RUNNING_TIME\":0}\n",
             ull(r->swt_id), ull(r->vas_id), ull(r->pc), ull(r->count), ull(r->time), ull(r->total_time),
             ull(r->running_time));
    }
}

void finish() {
    emit("\n// End the metadata section\n");
    emit("{\"METADATA\":\"END\"}\n");
    emit("\n");
    write_function_data();
    emit("\n}\n");
    // A file that could not be written whole is not left under the target's
    // name; the viewer is told so and still gets the terminal reply.
    if (!close_output(true))
        daemon_printf(true, "user_message \"ZOQ Profiler could not finish writing to output pjl file. Possibly out "
                            "of disk space.\"\n");
    daemon_printf(true, "profiler_done\n");
    clear_cursors();
    profiler_reset();
    daemon_count_down_cancels(CANCEL_NAME, CANCEL_PROFILER_NAME);
}

} // namespace

uint32_t profiler_fn_hash(const void *key) {
    const auto *r = static_cast<const profiler_fn_record *>(key);
    return r->function_index * static_cast<uint32_t>(r->vas_id);
}

int profiler_fn_equal(const void *a, const void *b) {
    const auto *x = static_cast<const profiler_fn_record *>(a);
    const auto *y = static_cast<const profiler_fn_record *>(b);
    return x->function_index == y->function_index && x->vas_id == y->vas_id && x->code == y->code &&
           (x->swt_id == y->swt_id || x->swt_id == PROFILER_ANY_THREAD || y->swt_id == PROFILER_ANY_THREAD);
}

void calltree_free(calltree_node *node) {
    while (node != nullptr) {
        calltree_node *next = node->next;
        calltree_free(node->child);
        gen_free_hook(node);
        node = next;
    }
}

bool profiler_walk_thread(dataset_entry *fee, calltree_node **root, FILE * /*output*/) {
    if (profiler.restart || walk.fee != fee) {
        profiler.restart = 0;
        start_walk(fee);
    }
    uint32_t reads = profiler.leaf_reads;
    for (;;) {
        if (walk_once(root) == WALK_DONE) {
            free_walk();
            return true;
        }
        if (profiler.leaf_reads != reads)
            return false;
    }
}

void profiler_reset() {
    profiler_t &p = profiler;
    free_walk();
    for (calltree_node *root : p.roots)
        calltree_free(root);
    p.roots.clear();
    p.thread_ids.clear();
    if (p.functions != nullptr) {
        llist_foreach(hashtab_keys(p.functions), free_record, nullptr);
        hashtab_destroy(p.functions);
        p.functions = nullptr;
    }
    if (p.output != nullptr)
        close_output(false);
    gen_free_hook(p.path);
    p.path = nullptr;
    statusiter_free(p.sum_iter);
    p.sum_iter = nullptr;
    p.sum_started = false;
    p.restart = 1;
    p.active = 0;
    p.total = 0;
}

bool profiler_begin(char *path, uint64_t start, uint64_t end) {
    profiler_reset();
    profiler_t &p = profiler;
    p.start = start;
    p.end = end;
    iter_progress.profiler = 0;
    p.path = path;
    ZOQ_PageCacheWalk walking(dataset_page_cache(loaded()));
    if (loaded() == nullptr || !open_output()) {
        daemon_printf(true, "profiler error\n");
        p.active = 0;
        return false;
    }
    write_declarations();
    p.functions = hashtab_create(profiler_fn_hash, profiler_fn_equal, 1);
    p.active = 1;
    return true;
}

bool profiler_idle() {
    return profiler.active == 0;
}

void profiler_step() {
    profiler_t &p = profiler;
    if (!p.active)
        return;
    ZOQ_PageCacheWalk walking(dataset_page_cache(loaded()));
    if (p.restart) {
        clear_cursors();
        p.restart = 0;
        free_walk();
        walk.fee = nullptr;
    }
    print_percentage();
    p.leaf_reads = 0;
    if (p.phase == 1) {
        if (!each_task(phase1_task))
            return;
        p.phase = 2;
    }
    if (!each_task(phase2_task))
        return;
    finish();
}
