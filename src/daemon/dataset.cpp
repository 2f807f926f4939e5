/*
 * Turns the signals of a polled trace file into a searchable index. dataset_create works in passes
 * that build on each other: it creates the address spaces, files the signals into group entries,
 * then links call stacks to tasks and derives flags from the finished bounds. An entry is owned by
 * one place, a list of its address space, the core array or a global pointer, while the id table
 * refers to the same entry and holds heap keys that dataset_destroy frees. Later lookups go
 * through that table by id, or walk the lists by name, record id and time. Signals are borrowed
 * from the file and not freed here.
 */
#include "daemon/dataset.h"

#include <cstring>

#include "foundation/genalloc.h"
#include "foundation/genformat.h"
#include "foundation/genout.h"
#include "foundation/genstr.h"
#include "runloop/cxx_files.h"
#include "runloop/daemon_output.h"
#include "storage/format/zoq_records.h"
#include "storage/read/zoq_bounds.h"
#include "storage/read/zoq_meta.h"
#include "storage/read/zoq_read.h"
#include "storage/read/zoq_value.h"

namespace {

// Start value of an entry's start, so that the first signal with an earlier start replaces it.
constexpr Time kTimeLargest{0x7FFFFFFFFFFFFFFFll, ~0ull};

// NULL becomes an empty string, so names stored in entries and address spaces can go to strcmp
// without a check.
char *copy_text(const char *text) { return gen_strdup(text ? text : ""); }

// Grows a pointer array by one and appends p.
template <typename T> void append_ptr(T ***array, uint32_t *count, T *p) {
    *array = static_cast<T **>(gen_realloc_hook(*array, (*count + 1) * sizeof(T *)));
    (*array)[(*count)++] = p;
}

// Mixes both halves of v in n rounds; the arithmetic wraps at 32 bits by design. Another n gives
// another hash of the same value, which dataset_id_hash uses to keep equal a and b from cancelling
// out in its XOR.
uint32_t fold(uint64_t v, int n) {
    uint32_t x = 0xDEADBEEFu;
    uint32_t hi = static_cast<uint32_t>(v >> 32), lo = static_cast<uint32_t>(v);
    for (int i = 0; i < n; i++)
        x = ((x ^ hi) * 12345u) ^ lo;
    return x;
}

// The count is reduced to 0..31, and 0 returns x unchanged because a shift by 32 - 0 would be
// undefined for a 32-bit value.
uint32_t rotl(uint32_t x, uint32_t r) {
    r &= 31;
    return r ? (x << r) | (x >> (32 - r)) : x;
}

// Returns true for a NULL set after reporting it, so callers can leave with a neutral result
// should the report return.
bool set_missing(const dataset *set, const char *file, int line) {
    if (set != nullptr)
        return false;
    search_assert_fail(false, "dataset != ((void *)0)", file, line);
    return true;
}
// A macro, so that the file and line reported are those of the calling function and not of
// set_missing.
#define DATASET_MISSING(set) set_missing(set, __FILE__, __LINE__)

// Creates an entry from the first signal of its group and enters it in the id table. The caller
// must also put it where it is owned, because dataset_destroy frees table keys but reaches entries
// through the lists, the core array and the global pointers.
dataset_entry *new_entry(dataset *set, dataset_vas *vas, ZOQ_Signal *s, uint8_t cls, signal_id id) {
    auto *e = static_cast<dataset_entry *>(gen_calloc_hook(1, sizeof(dataset_entry)));
    e->file = set->file;
    e->name = copy_text(s->name);
    e->entry_class = cls;
    e->id_a = id.a;
    e->record_id = s->groupId;
    e->hidden = s->hidden;
    e->skip = s->hidden || (s->name != nullptr && strcmp(s->name, "Tormavin") == 0);
    e->raw_count = static_cast<uint32_t>(s->recordCount);
    e->start_incomplete = s->incompleteAtStart;
    // Start lies after end at first, an empty span, so widen_bounds can take both ends from the
    // first signal without a special case.
    e->start = kTimeLargest;
    e->end = Time{0, 0};
    e->set = set;
    e->vas = vas;
    e->id = id;
    switch (cls) {
    case DATASET_CORE:
        e->core_number = s->coreWordA;
        break;
    case DATASET_VAR:
        e->value_type = s->valueType;
        e->var_words[0] = s->minValue;
        e->var_words[1] = s->maxValue;
        e->var_byte = s->logEnabled;
        break;
    case DATASET_STRING:
        e->string_byte = s->logEnabled;
        break;
    case DATASET_GENERIC:
        e->generic_flag = s->stateful;
        break;
    case DATASET_STATUS:
        e->task_words[0] = s->statusWord;
        e->task_words[1] = s->statusTail;
        e->task_byte = s->swtType;
        e->status_enum = s->statusEnum;
        e->task_flag0 = s->declared;
        e->task_flag4 = s->undebuggable;
        e->signature_mask = s->signature;
        e->style = static_cast<int32_t>(s->statusByte);
        break;
    default:
        break;
    }
    // The table keeps this pointer as its key, so the key needs its own heap copy; the id
    // parameter is gone when the function returns.
    signal_id *key = static_cast<signal_id *>(gen_calloc_hook(1, sizeof(signal_id)));
    *key = id;
    hashtab_put(set->ids, key, e);
    return e;
}

// Puts s in slot index and grows the array when needed, with NULL in the skipped slots. Index 2 on
// an empty entry gives three slots, of which 0 and 1 are NULL, so readers must check a slot before
// using it.
void store_record(dataset_entry *e, ZOQ_Signal *s, uint32_t index) {
    if (index >= e->record_count) {
        e->records = static_cast<ZOQ_Signal **>(gen_realloc_hook(e->records, (index + 1) * sizeof(ZOQ_Signal *)));
        for (uint32_t i = e->record_count; i <= index; i++)
            e->records[i] = nullptr;
        e->record_count = index + 1;
    }
    e->records[index] = s;
    // The slots of a task hold different kinds of signal and not levels, so a task counts as one
    // level however many slots it has.
    e->levels = e->entry_class == DATASET_STATUS ? 1 : e->record_count;
}

// The entry's bounds and the dataset's take the signal in.
void widen_bounds(ZOQ_TimeBounds *bounds, dataset_entry *e, ZOQ_Signal *s) {
    // The TSC is taken together with the time it belongs to; updating one without the other would
    // make the two bounds disagree.
    if (Time_Compare(s->endTime, e->end) > 0) {
        e->end = s->endTime;
        e->end_tsc = s->endTsc;
    }
    Time st = s->startTime;
    uint64_t st_tsc = s->startTsc;
    // A signal counts from the later of its start and its valid-from time. With start 10 and
    // valid-from 15, the entry's start can drop to 15 but not to 10 through this signal.
    if (Time_Compare(s->validFromTime, st) > 0) {
        st = s->validFromTime;
        st_tsc = s->validFromTsc;
    }
    if (Time_Compare(st, e->start) < 0) {
        e->start = st;
        e->start_tsc = st_tsc;
    }
    ZOQ_TimeBoundsWiden(bounds, s);
}

// Frees the entries and the array but not the list itself, which is embedded in its address space.
void free_list(dataset_list *list) {
    for (uint32_t i = 0; i < list->count; i++)
        dataset_free_entry(list->items[i]);
    gen_free_hook(list->items);
}

void free_vas(dataset_vas *vas) {
    gen_free_hook(vas->name);
    gen_free_hook(vas->exe_name);
    free_list(&vas->tasks);
    free_list(&vas->fees);
    free_list(&vas->vars);
    free_list(&vas->strings);
    free_list(&vas->stacks);
    free_list(&vas->generics);
    dataset_free_entry(vas->own_status);
    gen_free_hook(vas);
}

void add_to(dataset_list *list, dataset_entry *e) { append_ptr(&list->items, &list->count, e); }

// The signal becomes the status signal of the core indexed earlier whose id
// is core; nothing when there is none.
void link_core_status(dataset *set, ZOQ_Signal *s, uint64_t core) {
    for (uint32_t i = 0; i < set->core_count; i++)
        if (set->cores[i]->id_a == core) {
            set->cores[i]->core_status = s;
            return;
        }
}

// Files one signal into its group; the bounds take the signals filed.
void index_signal(dataset *set, ZOQ_TimeBounds *bounds, const ZOQ_SignalIndex *places, ZOQ_Signal *s) {
    // Zeroed so that depth stays 0: signals of different levels share one key and land in the same
    // entry.
    signal_id id{};
    uint32_t kind = s->type;
    id.kind = kind;
    switch (ZOQ_PlaceSignal(places, s, &id.a, &id.b)) {
    case ZOQ_Place::None:
        return;
    case ZOQ_Place::CoreStatus:
        link_core_status(set, s, id.a);
        return;
    case ZOQ_Place::Group:
        break;
    }
    // The slot in the entry's records. A task uses 0 for Status, 1 for Event and 2 for Transfer,
    // and later passes rely on slot 0 being the status; layered kinds use their level number.
    uint32_t index = 0;
    switch (kind) {
    case ZOQ_KindCore:
        index = s->coreWordB;
        break;
    case ZOQ_KindStatus:
    case ZOQ_KindEvent:
    case ZOQ_KindTransfer:
        index = kind == ZOQ_KindStatus ? 0 : kind == ZOQ_KindEvent ? 1 : 2;
        break;
    case ZOQ_KindCallstack:
    case ZOQ_KindStack:
    case ZOQ_KindGeneric:
        index = static_cast<uint32_t>(s->depthBase);
        break;
    default:
        break;
    }

    // The first signal filed for an id creates the entry and sets its name, flags and class words;
    // later ones add their record and widen the bounds.
    auto *e = static_cast<dataset_entry *>(hashtab_get(set->ids, &id));
    if (e == nullptr) {
        dataset_vas *vas = kind == ZOQ_KindCore ? nullptr : dataset_find_vas(set, id.b);
        if (kind == ZOQ_KindCore) {
            e = new_entry(set, nullptr, s, DATASET_CORE, id);
            append_ptr(&set->cores, &set->core_count, e);
        } else if (vas == nullptr) {
            // A status of no address space whose task id is 0.
            e = new_entry(set, nullptr, s, DATASET_STATUS, id);
            set->global_status = e;
        } else {
            switch (ZOQ_GroupMember(kind, id.a, id.b)) {
            case ZOQ_Member::Core: // a core is filed above, as a group of its own
            case ZOQ_Member::OwnStatus:
                e = new_entry(set, vas, s, DATASET_STATUS, id);
                // The address space's own status is kept out of the tasks list, so loops over the
                // tasks do not meet it. It is still found through the id table.
                vas->own_status = e;
                break;
            case ZOQ_Member::Task:
                add_to(&vas->tasks, e = new_entry(set, vas, s, DATASET_STATUS, id));
                break;
            case ZOQ_Member::Callstack:
                add_to(&vas->fees, e = new_entry(set, vas, s, DATASET_FEE, id));
                break;
            case ZOQ_Member::Variable:
                add_to(&vas->vars, e = new_entry(set, vas, s, DATASET_VAR, id));
                break;
            case ZOQ_Member::String:
                add_to(&vas->strings, e = new_entry(set, vas, s, DATASET_STRING, id));
                break;
            case ZOQ_Member::Stack:
                add_to(&vas->stacks, e = new_entry(set, vas, s, DATASET_STACK, id));
                break;
            case ZOQ_Member::Generic:
                add_to(&vas->generics, e = new_entry(set, vas, s, DATASET_GENERIC, id));
                break;
            }
        }
    }

    bool store = true;
    if (kind == ZOQ_KindEvent) {
        e->event = s;
    } else if (kind == ZOQ_KindTransfer) {
        e->transfer = s;
    } else if (kind == ZOQ_KindStatus) {
        // A status with a two-valued enum, whose owner is not the address space itself, must not
        // displace an ordinary one. If the ordinary status came first, it keeps status and slot 0,
        // and this one goes to two_valued_status alone. If this one came first, it fills all three
        // places until an ordinary status takes over status and slot 0.
        if (dataset_record_predicate(s) && s->ownerId != s->vasId) {
            e->two_valued_status = s;
            if (e->status == nullptr)
                e->status = s;
            if (e->record_count > 0 && e->records[0] != nullptr)
                store = false;
        } else {
            e->status = s;
        }
    }
    if (store)
        store_record(e, s, index);
    // Runs even when the record was not stored, so the time span still covers that signal.
    widen_bounds(bounds, e, s);
}

} // namespace

// Must agree with dataset_id_equal: ids that compare equal need the same hash. Hence depth is left
// out and the status-like kinds share one rotation. Other kinds that happen to rotate alike merely
// collide, and the comparison tells them apart.
uint32_t dataset_id_hash(const void *key) {
    const signal_id *id = static_cast<const signal_id *>(key);
    uint32_t h = fold(id->a, 3) ^ fold(id->b, 4);
    return ZOQ_KindIsStatusLike(id->kind) ? rotl(h, 2) : rotl(h, id->kind);
}

// Depth is ignored, and two status-like kinds count as equal, so a Status, an Event and a Transfer
// with the same a and b reach one task entry.
int dataset_id_equal(const void *x, const void *y) {
    const signal_id *p = static_cast<const signal_id *>(x);
    const signal_id *q = static_cast<const signal_id *>(y);
    if (p->a != q->a || p->b != q->b)
        return 0;
    return (ZOQ_KindIsStatusLike(p->kind) && ZOQ_KindIsStatusLike(q->kind)) || p->kind == q->kind;
}

bool dataset_record_predicate(ZOQ_Signal *signal) {
    ZOQ_Value v{};
    ZOQ_GetEnumTypeValue(signal->file, signal->statusEnum, &v);
    return v.enumType.count == 2;
}

dataset *dataset_create(ZOQ_File *file, uint64_t revision, const char *path) {
    // The daemon's reads take no lifetime bounds: every view applies the one
    // lifetime rule (ZOQ_LifetimeKeep) to the values they give.
    file->lifetimeByCaller = 1;
    // The revision has to be set before the poll, which reads the file at it.
    ZOQ_SetStreamRevision(file, revision);
    // Nothing has been allocated yet, and the file stays with the caller.
    if (ZOQ_PollFile(file) & ZOQ_PollError)
        return nullptr;
    auto *set = static_cast<dataset *>(gen_calloc_hook(1, sizeof(dataset)));
    ZOQ_Signal *signals = nullptr;
    uint32_t count = ZOQ_GetSignals(file, &signals);
    set->file = file;
    // Read back after the poll, since a requested 0 means the newest revision and not a number to
    // keep.
    set->revision = ZOQ_GetStreamRevision(file);
    set->path = copy_text(path);
    set->ids = hashtab_create(dataset_id_hash, dataset_id_equal, 0);

    ZOQ_TimeBounds bounds{};
    // File-wide values come from the first signal, which also seeds the bounds. Without signals
    // they stay zero.
    if (count > 0) {
        ZOQ_Signal *first = &signals[0];
        set->frequency = first->frequency;
        set->time_origin = first->originWallTime;
        set->interpolation_bits = first->tscInterpolationBits;
        ZOQ_TimeBoundsOf(&bounds, first);
    }
    set->incomplete = count == 0;
    set->percent = 100.0f;
    set->streaming = static_cast<uint8_t>(Cxx_ExchangeUInt64(count > 0 ? signals[0].streamingMark : 0));
    // The file is as complete as its least complete signal: with 80 and 55 percent, percent
    // becomes 55. When streaming is set this is skipped and percent stays at 100.
    if (set->streaming == 0)
        for (uint32_t i = 0; i < count; i++) {
            set->incomplete |= signals[i].incompleteAtStart;
            if (signals[i].percentComplete < set->percent)
                set->percent = signals[i].percentComplete;
        }

    // Address spaces need a pass of their own before any signal is filed: index_signal looks them
    // up by id, and a signal whose space is not there yet would be filed as the global status.
    for (uint32_t i = 0; i < count; i++) {
        ZOQ_Signal *s = &signals[i];
        if (s->type != ZOQ_KindAddressSpace)
            continue;
        auto *vas = static_cast<dataset_vas *>(gen_calloc_hook(1, sizeof(dataset_vas)));
        vas->signal = s;
        vas->name = copy_text(s->name);
        if (ZOQ_GetVasMappingCount(s) != 0) {
            ZOQ_Value v{};
            ZOQ_GetVasMapping(s, 0, &v);
            vas->exe_name = copy_text(ZOQ_GetString(file, v.mapping.executableName));
        }
        vas->range_a = s->asWordA;
        vas->range_b = s->asWordB;
        vas->id = s->ownerId;
        vas->record_id = s->groupId;
        vas->flag_a = s->kernel != 0;
        vas->flag_b = s->asByte != 0;
        // Assumed until a task disproves it in a later pass, so an address space without tasks
        // keeps it set.
        vas->all_ended = 1;
        vas->set = set;
        append_ptr(&set->vases, &set->vas_count, vas);
    }

    ZOQ_SignalIndex places;
    ZOQ_SignalIndexBuild(&places, signals, count);
    // Signals are filed in array order, which matters for core status signals: link_core_status
    // finds only cores filed before them.
    for (uint32_t i = 0; i < count; i++)
        index_signal(set, &bounds, &places, &signals[i]);
    // Copied once the signals are filed and before the passes below, which compare task ends with
    // the dataset's end.
    set->start = bounds.start;
    set->start_tsc = bounds.startTsc;
    set->end = bounds.end;
    set->end_tsc = bounds.endTsc;

    for (uint32_t v = 0; v < set->vas_count; v++) {
        dataset_vas *vas = set->vases[v];
        for (uint32_t f = 0; f < vas->fees.count; f++) {
            dataset_entry *fee = vas->fees.items[f];
            signal_id key = fee->id;
            // A call stack and its task differ only in the kind of their ids, so swapping the kind
            // turns one key into the other.
            key.kind = ZOQ_KindStatus;
            dataset_entry *task = dataset_find_entry(set, key);
            // A call stack without a task keeps no links and no flags.
            if (task == nullptr)
                continue;
            fee->fee_task = task;
            task->task_fee = fee;
            fee->task_words[0] = task->task_words[0];
            fee->task_words[1] = task->task_words[1];
            // Slot 0 is NULL when the task has an Event or Transfer but no Status.
            ZOQ_Signal *status = task->record_count > 0 ? task->records[0] : nullptr;
            bool real_stack = status != nullptr && status->type == ZOQ_KindStatus && !status->fakeCallstack;
            // Cleared only if the address space has executable info and the task has a status
            // whose call stack is not marked fake.
            fee->no_function_data = !(ZOQ_GetVasExecutableInfo(vas->signal) != 0 && real_stack);
            fee->fee_flag3 = status != nullptr && status->badStackDump;
        }
    }
    for (uint32_t v = 0; v < set->vas_count; v++) {
        dataset_vas *vas = set->vases[v];
        vas->all_new = 1;
        for (uint32_t t = 0; t < vas->tasks.count; t++) {
            dataset_entry *task = vas->tasks.items[t];
            // A task that reaches the dataset's end counts as not ended. With a dataset end of
            // 100, one task ending at 100 clears all_ended, while tasks ending at 90 leave it set.
            if (Time_Compare(task->end, set->end) >= 0)
                vas->all_ended = 0;
            ZOQ_Signal *first = task->record_count > 0 ? task->records[0] : nullptr;
            if (first != nullptr && first->notCreatedAfterReopen)
                vas->all_new = 0;
            if (task->task_flag4)
                vas->flag_b = 0;
        }
        // Tested after the task loop, because a single task with task_flag4 clears flag_b for the
        // whole address space.
        if (vas->flag_b)
            set->any_flag_b = 1;
    }

    // An incomplete file counts from the current time of its first signal; the count test keeps
    // signals[0] from being read when there are none.
    set->complete_from = set->incomplete == 0 || count == 0 ? set->start : signals[0].currentTime;

    for (uint32_t v = 0; v < set->vas_count; v++) {
        dataset_vas *vas = set->vases[v];
        for (uint32_t t = 0; t < vas->tasks.count; t++) {
            dataset_entry *task = vas->tasks.items[t];
            // Such a task was created by an Event or Transfer. It stays in the dataset, so users
            // of status must still expect NULL.
            if (task->record_count > 0 && task->status == nullptr)
                gen_warning("Task \"%s\" does not have a status signal", task->name);
        }
    }
    // Core numbers are expected in 0..core_count-1: with four cores, 3 passes and 4 is reported.
    // The core is kept either way.
    for (uint32_t c = 0; c < set->core_count; c++)
        if (set->cores[c]->core_number >= set->core_count)
            gen_warning("Invalid core number: %u", set->cores[c]->core_number);

    // Bounds that contradict each other come from a damaged file: its load
    // fails, and the daemon goes on without a dataset.
    if (ZOQ_TimeBoundsInconsistent(&bounds)) {
        gen_error("Time bounds are inconsistent in %s", set->path);
        dataset_destroy(set);
        return nullptr;
    }
    return set;
}

// Leaves the id table alone, so an entry freed outside dataset_destroy would still be found there.
void dataset_free_entry(dataset_entry *entry) {
    if (entry == nullptr)
        return;
    gen_free_hook(entry->records);
    gen_free_hook(entry->name);
    gen_free_hook(entry);
}

// Entries go first, and from then on the table's values dangle; the loop below therefore touches
// keys only. The table is destroyed last because it owns the list being walked.
void dataset_destroy(dataset *set) {
    if (set == nullptr)
        return;
    gen_free_hook(set->path);
    for (uint32_t i = 0; i < set->vas_count; i++)
        free_vas(set->vases[i]);
    gen_free_hook(set->vases);
    for (uint32_t i = 0; i < set->core_count; i++)
        dataset_free_entry(set->cores[i]);
    gen_free_hook(set->cores);
    dataset_free_entry(set->global_var);
    dataset_free_entry(set->global_status);
    if (set->ids != nullptr) {
        // The key list belongs to the table; the keys themselves are ours.
        for (llist_node *n = hashtab_keys(set->ids); n != nullptr; n = n->next)
            gen_free_hook(n->data);
        hashtab_destroy(set->ids);
    }
    gen_free_hook(set);
}

// These accessors accept a NULL set quietly, unlike the functions that use DATASET_MISSING, so
// they can be called with no dataset loaded.
ZOQ_File *dataset_file(const dataset *set) { return set ? set->file : nullptr; }
ZOQ_PageCache *dataset_page_cache(const dataset *set) { return set ? ZOQ_GetPageCache(set->file) : nullptr; }
const char *dataset_path(const dataset *set) { return set ? set->path : nullptr; }
uint64_t dataset_first_tsc(const dataset *set) { return set ? set->start_tsc : 0; }
uint64_t dataset_last_tsc(const dataset *set) { return set ? set->end_tsc : 0; }

uint64_t dataset_time_to_tsc(const dataset *set, Time t) {
    if (DATASET_MISSING(set))
        return 0;
    return static_cast<uint64_t>(ZOQ_TimeToTsc(set->file, t));
}

void dataset_set_style(dataset *set, signal_id id, int32_t style) {
    if (dataset_entry *e = dataset_find_entry(set, id))
        e->style = style;
}

dataset_entry *dataset_find_entry(dataset *set, signal_id id) {
    if (DATASET_MISSING(set))
        return nullptr;
    return static_cast<dataset_entry *>(hashtab_get(set->ids, &id));
}

// Gives the depth of the signal in slot index. 0 also stands for a class without levels, an index
// out of range and an empty slot, so it does not prove that a record exists.
uint32_t dataset_entry_record_base(const dataset_entry *entry, int32_t index) {
    if (!(entry->entry_class & (DATASET_FEE | DATASET_STACK | DATASET_GENERIC)))
        return 0;
    if (index < 0 || static_cast<uint32_t>(index) >= entry->record_count || entry->records[index] == nullptr)
        return 0;
    return static_cast<uint32_t>(entry->records[index]->depth);
}

namespace {
// The level number of the first filled slot: the base of a layered group
// (records[0] is empty when all level numbers lie above 0).
bool layered_base(const dataset_entry *e, uint32_t *slot, int32_t *base) {
    for (uint32_t i = 0; i < e->record_count; i++)
        if (e->records[i] != nullptr) {
            *slot = i;
            *base = e->records[i]->depth;
            return true;
        }
    return false;
}
} // namespace

ZOQ_Signal *dataset_lookup_record(dataset *set, signal_id id) {
    dataset_entry *e = dataset_find_entry(set, id);
    if (e == nullptr)
        return nullptr;
    switch (id.kind) {
    case ZOQ_KindStatus:
        return e->status;
    case ZOQ_KindEvent:
        return e->event;
    case ZOQ_KindTransfer:
        return e->transfer;
    case ZOQ_KindCallstack:
    case ZOQ_KindStack: {
        uint32_t slot = 0;
        int32_t base = 0;
        if (!layered_base(e, &slot, &base))
            return nullptr;
        // Assumes that levels follow each other from the first filled slot. With slot 2 holding
        // depth 2, depth 3 gives 3 - 2 + 2 = slot 3. With slot 0 holding depth 5, depth 4 wraps to
        // a huge index, which the range check turns into NULL.
        uint32_t index = static_cast<uint32_t>(static_cast<int32_t>(id.depth) - base) + slot;
        return index < e->record_count ? e->records[index] : nullptr;
    }
    default:
        // The remaining kinds are addressed without a depth; another value is reported, and if the
        // report returns the first record is still used.
        if (id.depth != 0)
            search_assert_fail(false, "id.depth == 0", __FILE__, __LINE__);
        return e->record_count > 0 ? e->records[0] : nullptr;
    }
}

// A result of 0 can mean level 0, a kind without levels or no such signal.
uint32_t dataset_level_index(dataset *set, signal_id id) {
    if (id.kind != ZOQ_KindCallstack && id.kind != ZOQ_KindStack && id.kind != ZOQ_KindGeneric)
        return 0;
    ZOQ_Signal *s = dataset_lookup_record(set, id);
    return s ? static_cast<uint32_t>(s->depthBase) : 0;
}

dataset_vas *dataset_find_vas(dataset *set, uint64_t id) {
    if (DATASET_MISSING(set))
        return nullptr;
    for (uint32_t i = 0; i < set->vas_count; i++)
        if (set->vases[i]->id == id)
            return set->vases[i];
    return nullptr;
}

// The name must not be NULL, as it goes straight to strcmp. With duplicate names the first address
// space wins.
dataset_vas *dataset_find_vas_by_name(dataset *set, const char *name) {
    if (DATASET_MISSING(set))
        return nullptr;
    for (uint32_t i = 0; i < set->vas_count; i++)
        if (strcmp(set->vases[i]->name, name) == 0)
            return set->vases[i];
    return nullptr;
}

// Hands out the address space's own array, not a copy: the caller must not free it, and adding an
// entry to that list may move it.
uint32_t dataset_entries_of_kind(dataset_vas *vas, uint32_t kind, dataset_entry ***out) {
    dataset_list *list = nullptr;
    switch (kind) {
    case ZOQ_KindVariable: list = &vas->vars; break;
    case ZOQ_KindStatus:
    case ZOQ_KindEvent:
    case ZOQ_KindTransfer: list = &vas->tasks; break;
    case ZOQ_KindCallstack: list = &vas->fees; break;
    case ZOQ_KindStringVariable: list = &vas->strings; break;
    case ZOQ_KindStack: list = &vas->stacks; break;
    case ZOQ_KindGeneric: list = &vas->generics; break;
    default:
        search_assert_fail(true, "false", __FILE__, __LINE__);
        *out = nullptr;
        return 0;
    }
    *out = list->items;
    return list->count;
}

dataset_entry *dataset_find_entry_at(dataset *set, uint32_t kind, const dataset_locator *locator, uint64_t tsc) {
    if (DATASET_MISSING(set))
        return nullptr;
    if (locator == nullptr)
        return nullptr;
    // The kind may come from a position a command gave: one without entries
    // finds nothing.
    if (kind > ZOQ_KindTransfer || kind == ZOQ_KindAddressSpace || kind == ZOQ_KindExecutable)
        return nullptr;
    if (kind == ZOQ_KindCore) {
        for (uint32_t i = 0; i < set->core_count; i++)
            if (set->cores[i]->record_id == locator->record_id)
                return set->cores[i];
        return nullptr;
    }
    // These kinds are matched by name, the others by record id.
    bool by_name = kind == ZOQ_KindVariable || kind == ZOQ_KindStringVariable || kind == ZOQ_KindStack ||
                   kind == ZOQ_KindGeneric;
    for (uint32_t v = 0; v < set->vas_count; v++) {
        dataset_vas *vas = set->vases[v];
        // The walk goes on after a match without a fitting entry, so another address space with
        // the same record id still gets its turn.
        if (vas->record_id != locator->vas_record_id)
            continue;
        dataset_entry **items = nullptr;
        uint32_t n = dataset_entries_of_kind(vas, kind, &items);
        for (uint32_t i = 0; i < n; i++) {
            dataset_entry *e = items[i];
            // Both ends belong to the entry: with bounds 100 to 200, 100 and 200 match and 201
            // does not. This tells apart entries of the same name that lived at different times.
            if (tsc < e->start_tsc || tsc > e->end_tsc)
                continue;
            if (by_name ? (locator->name != nullptr && strcmp(e->name, locator->name) == 0)
                        : e->record_id == locator->record_id)
                return e;
        }
    }
    return nullptr;
}

// Ends only when taken returns false. With "a" and "a (2)" in use, the result is "a (3)"; refused
// candidates are freed along the way.
char *dataset_free_name(const char *name, const std::function<bool(const char *)> &taken) {
    char *candidate = copy_text(name);
    for (int32_t k = 2; taken(candidate); k++) {
        gen_free_hook(candidate);
        candidate = gen_strdupf("%s (%d)", name, k);
    }
    return candidate;
}

// NULL for a call stack without a task, and for the other classes, since only call stacks get a
// fee_task.
dataset_entry *dataset_task_of_entry(dataset_entry *entry) {
    return entry->entry_class == DATASET_STATUS ? entry : entry->fee_task;
}

// Call stacks and stacks count as layered even with a single level, generic signals only from two
// levels up.
bool dataset_entry_is_layered(const dataset_entry *entry) {
    return (entry->entry_class & (DATASET_FEE | DATASET_STACK)) ||
           (entry->entry_class == DATASET_GENERIC && entry->levels > 1);
}

bool signal_id_is_vas_status(signal_id id) { return id.kind == ZOQ_KindStatus && id.a == id.b; }

bool dataset_id_matches_entry(signal_id id, const dataset_entry *entry) {
    if (id.a != entry->id_a)
        return false;
    // Entries without an address space, such as cores, match only an id whose b is 0.
    if (id.b != (entry->vas ? entry->vas->id : 0))
        return false;
    switch (entry->entry_class) {
    case DATASET_VAR: return id.kind == ZOQ_KindVariable;
    case DATASET_CORE: return id.kind == ZOQ_KindCore;
    case DATASET_STATUS: return ZOQ_KindIsStatusLike(id.kind);
    case DATASET_FEE: return id.kind == ZOQ_KindCallstack;
    case DATASET_STRING: return id.kind == ZOQ_KindStringVariable;
    case DATASET_STACK: return id.kind == ZOQ_KindStack;
    case DATASET_GENERIC: return id.kind == ZOQ_KindGeneric;
    default: return false;
    }
}

const ZOQ_Signal *dataset_task_lifetime(const dataset_entry *task) {
    const ZOQ_Signal *s = task != nullptr ? task->transfer : nullptr;
    return s != nullptr && (ZOQ_SignalHasOwnBegin(s) || ZOQ_SignalHasOwnEnd(s)) ? s : nullptr;
}

void dataset_call_lifetime(const dataset_entry *fee, const ZOQ_Signal *level, ZOQ_ValueLifetime *lt) {
    const ZOQ_Signal *task = fee != nullptr ? dataset_task_lifetime(fee->fee_task) : nullptr;
    // When level is the task's Transfer signal itself, the task is passed as NULL so that the same
    // signal is not applied twice.
    ZOQ_LifetimeOf(lt, level, task == level ? nullptr : task);
    if (fee == nullptr || fee->entry_class != DATASET_FEE) return;
    uint32_t at = 0;
    // Finds the slot of level; the slots before it are the shallower levels that narrow the
    // lifetime, so slot 3 is narrowed by 0, 1 and 2. A level that is not in the records leaves at
    // equal to record_count, and nothing is narrowed.
    while (at < fee->record_count && fee->records[at] != level)
        at++;
    for (uint32_t i = 0; at < fee->record_count && i < at; i++)
        ZOQ_LifetimeNarrow(lt, fee->records[i]);
}

const char *dataset_time_text(Time t) {
    static char buffers[4][48];
    static uint32_t next = 0;
    // Up to four results can be used in one call; the fifth overwrites the first. The mask still
    // cycles correctly when the counter wraps.
    char *b = buffers[next++ & 3];
    gen_snprintf(b, 48, "%lld %llu", static_cast<long long>(t.seconds), static_cast<unsigned long long>(t.fraction));
    return b;
}

// Returns one of the two pointers it was given, y on a tie, so the result lives only as long as
// that argument.
const Time *dataset_time_min(const Time *x, const Time *y) { return Time_Compare(*x, *y) < 0 ? x : y; }
const Time *dataset_time_max(const Time *x, const Time *y) { return Time_Compare(*x, *y) > 0 ? x : y; }

// Growing the array moves the pointers and not the elements, so an element returned earlier stays
// valid after later calls.
void *dataset_append_element(uint32_t *count, void ***array, size_t size) {
    void *element = gen_calloc_hook(1, size);
    append_ptr(array, count, element);
    return element;
}

uint32_t dataset_return_two(const void *) { return 2; }
uint32_t dataset_return_one(const void *) { return 1; }
uint32_t dataset_return_zero(const void *) { return 0; }
