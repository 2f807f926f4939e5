/*
 * Turns signal names and entry references into text and back, and finds the value a reference
 * points at. A name is resolved in the dataset to an entry whose id becomes a signal_id; with a
 * record TSC and an index that makes a signal_ref, which dataset_find_record_at follows by walking
 * the signal's records. Positions add a time and may carry a reference, which can be relocated
 * when its group's ids have changed. Strings returned here are new and belong to the caller, while
 * a found value lies in one static record shared by all lookups.
 */
#include "daemon/signal_ref.h"

#include <cstring>

#include "daemon/daemon_state.h"
#include "daemon/dataset.h"
#include "daemon/zoq_search.h"
#include "foundation/genalloc.h"
#include "foundation/genformat.h"
#include "foundation/genout.h"
#include "foundation/genstr.h"
#include "runloop/daemon_output.h"
#include "runloop/strutil.h"
#include "storage/format/zoq_records.h"
#include "storage/read/zoq_bounds.h"
#include "storage/read/zoq_query.h"
#include "storage/read/zoq_read.h"
#include "storage/read/zoq_value.h"

namespace {
constexpr uint32_t kKindEvent = 3;
constexpr uint32_t kKindTransfer = 10;
constexpr Time kTimeLargest{0x7FFFFFFFFFFFFFFFll, ~0ull};
} // namespace

bool signal_id_equal(const signal_id *x, const signal_id *y) {
    if (x->a != y->a || x->b != y->b || x->kind != y->kind)
        return false;
    // The kinds are equal by now, so testing x alone is enough. Two Event ids that differ only in
    // depth, say 0 and 2, count as equal.
    if (x->kind == kKindEvent || x->kind == kKindTransfer)
        return true;
    return x->depth == y->depth;
}

char *signal_ref_text(const signal_ref *ref) {
    if (ref == nullptr)
        return gen_strdupf("(0,0,0,0,0,0)");
    // The fields come out in the order signal_ref_parse reads them: a 7, kind 4, b 2, depth 0, TSC
    // 900 and index 1 give "(7,4,2,0,900,1)". The casts are needed because uint64_t need not be
    // unsigned long long, which %llu expects.
    return gen_strdupf("(%llu,%u,%llu,%u,%llu,%llu)", static_cast<unsigned long long>(ref->id.a), ref->id.kind,
                       static_cast<unsigned long long>(ref->id.b), ref->id.depth,
                       static_cast<unsigned long long>(ref->tsc), static_cast<unsigned long long>(ref->index));
}

bool signal_ref_equal(const signal_ref *x, const signal_ref *y) {
    // This test comes before the identity test, so two NULL references are not equal.
    if (x == nullptr || y == nullptr)
        return false;
    if (x == y)
        return true;
    return x->tsc == y->tsc && signal_id_equal(&x->id, &y->id) && x->index == y->index;
}

bool dataset_skip_prefix(const char **cursor, const char *prefix) {
    size_t n = strlen(prefix);
    if (strncmp(*cursor, prefix, n) != 0)
        return false;
    *cursor += n;
    return true;
}

dataset_entry *dataset_find_by_name(dataset_entry **entries, uint32_t count, const char *name, int32_t length) {
    for (uint32_t i = 0; i < count; i++) {
        const char *n = entries[i]->name;
        // name may be a slice of a longer text, as in "main@app", and so need not end at length.
        // Comparing the lengths first also keeps memcmp within the entry's own name.
        if (static_cast<int32_t>(strlen(n)) == length && memcmp(n, name, static_cast<size_t>(length)) == 0)
            return entries[i];
    }
    return nullptr;
}

dataset_entry *dataset_resolve_name(dataset *set, const char *text, int32_t kind) {
    if (set == nullptr)
        return nullptr;
    // Core names are compared with the whole text, before it is split at ':' or '@'. With kind -1
    // a core therefore wins over any other entry the same text could name, and a miss goes on to
    // the address spaces.
    if (kind == -1 || kind == ZOQ_KindCore) {
        for (uint32_t i = 0; i < set->core_count; i++)
            if (strcmp(set->cores[i]->name, text) == 0)
                return set->cores[i];
        if (kind == ZOQ_KindCore)
            return nullptr;
    }
    const char *vas_name = nullptr;
    int32_t vas_length = 0;
    const char *name = "";
    int32_t name_length = 0;
    // "app:main" and "main@app" both give address space "app" and name "main". The first colon
    // wins over any '@', so "a:b@c" means the name "b@c" in space "a".
    if (const char *colon = strchr(text, ':')) {
        vas_name = text;
        vas_length = static_cast<int32_t>(colon - text);
        name = colon + 1;
        name_length = static_cast<int32_t>(strlen(name));
    } else if (const char *at = strchr(text, '@')) {
        name = text;
        name_length = static_cast<int32_t>(at - text);
        vas_name = at + 1;
        vas_length = static_cast<int32_t>(strlen(vas_name));
    }
    dataset_vas *vas = nullptr;
    // The search stops at the first address space that fits. If two share a name, entries of the
    // second cannot be reached by text.
    for (uint32_t i = 0; i < set->vas_count && vas == nullptr; i++) {
        dataset_vas *v = set->vases[i];
        if (vas_name == nullptr ||
            (static_cast<int32_t>(strlen(v->name)) == vas_length && memcmp(v->name, vas_name, vas_length) == 0))
            vas = v;
    }
    if (vas == nullptr)
        return nullptr;
    if (kind != -1) {
        // Only kinds with a list of entries name one.
        if (kind == ZOQ_KindCore || kind == ZOQ_KindAddressSpace || kind == ZOQ_KindExecutable || kind < 0 ||
            kind > static_cast<int32_t>(ZOQ_KindTransfer))
            return nullptr;
        dataset_entry **items = nullptr;
        uint32_t n = dataset_entries_of_kind(vas, static_cast<uint32_t>(kind), &items);
        return dataset_find_by_name(items, n, name, name_length);
    }
    // The order settles which entry wins when several kinds in one address space share a name:
    // status comes first, then call stack. Event and transfer are not tried here, so they have to
    // be asked for by kind.
    static const uint32_t any_order[] = {ZOQ_KindStatus, ZOQ_KindCallstack, ZOQ_KindVariable,
                                         ZOQ_KindStringVariable, ZOQ_KindGeneric, ZOQ_KindStack};
    for (uint32_t k : any_order) {
        dataset_entry **items = nullptr;
        uint32_t n = dataset_entries_of_kind(vas, k, &items);
        if (dataset_entry *e = dataset_find_by_name(items, n, name, name_length))
            return e;
    }
    return nullptr;
}

namespace {
struct kind_word {
    const char *prefix;
    int32_t kind;
    int32_t index;
};
// The prefixes leave out the closing bracket because ":n" may come before it; index is the value
// used when it does not. The first prefix that fits is taken, so a new word that begins with an
// existing one must stand ahead of it. "[variable]" fits "[var" but then fails the test for ']'.
const kind_word kind_words[] = {
    {"[fee", ZOQ_KindCallstack, 0},        {"[status", ZOQ_KindStatus, 0}, {"[event", ZOQ_KindEvent, 1},
    {"[transfer", ZOQ_KindTransfer, 2},    {"[var", ZOQ_KindVariable, 0},  {"[string", ZOQ_KindStringVariable, 0},
    {"[stack", ZOQ_KindStack, 0},          {"[core", ZOQ_KindCore, 0},     {"[vas", ZOQ_KindAddressSpace, 0},
    {"[generic", ZOQ_KindGeneric, 0},
};
} // namespace

// "[fee:2] app:main" gives the call-stack kind and index 2, finds "main" in "app", and returns
// that entry's id with the depth worked out for record 2. A malformed bracket part gives the zero
// id without a warning; a warning comes only when a well-formed text matches nothing.
signal_id dataset_parse_signal_text(dataset *set, const char *text) {
    signal_id zero{};
    if (set == nullptr || text == nullptr)
        return zero;
    const char *p = strutil_skip_blanks(text);
    int32_t kind = -1;
    int32_t index = 0;
    for (const kind_word &w : kind_words)
        if (dataset_skip_prefix(&p, w.prefix)) {
            kind = w.kind;
            index = w.index;
            break;
        }
    if (kind != -1) {
        if (*p == ':') {
            char *q = const_cast<char *>(p + 1);
            if (!strutil_scan_fmt(&q, "%d", &index))
                return zero;
            p = q;
        }
        if (*p != ']')
            return zero;
        p++;
    }
    p = strutil_skip_blanks(p);
    if (kind == ZOQ_KindAddressSpace) {
        for (uint32_t i = 0; i < set->vas_count; i++)
            if (strcmp(set->vases[i]->name, p) == 0)
                return signal_id{0, ZOQ_KindAddressSpace, set->vases[i]->id, 0};
        gen_warning("Could not match VAS: %s\n", p);
        return zero;
    }
    dataset_entry *e = dataset_resolve_name(set, p, kind);
    // A call-stack level the group does not have names nothing.
    if (e != nullptr && kind == ZOQ_KindCallstack &&
        (index < 0 || static_cast<uint32_t>(index) >= e->record_count || e->records[index] == nullptr))
        e = nullptr;
    if (e == nullptr) {
        gen_warning("Could not match signal: %s\n", p);
        return zero;
    }
    // id is a copy, so changing its kind and depth leaves the dataset's entry as it is. For a
    // status-like kind, the kind written in the text replaces the entry's own.
    signal_id id = e->id;
    if (ZOQ_KindIsStatusLike(static_cast<uint32_t>(kind)))
        id.kind = static_cast<uint32_t>(kind);
    if (kind == ZOQ_KindCallstack)
        id.depth = dataset_entry_record_base(e, index);
    return id;
}

// The words are ones the kind_words table accepts. A fee text carries no level, so
// dataset_parse_signal_text reads it as level 0.
char *dataset_entry_text(const dataset_entry *entry) {
    const char *word = nullptr;
    switch (entry->entry_class) {
    case DATASET_VAR: word = "var"; break;
    case DATASET_CORE: word = "core"; break;
    case DATASET_STATUS: word = "status"; break;
    case DATASET_FEE: word = "fee"; break;
    case DATASET_STRING: word = "string"; break;
    case DATASET_STACK: word = "stack"; break;
    case DATASET_GENERIC: word = "generic"; break;
    default: return nullptr;
    }
    if (entry->vas == nullptr || entry->vas->name == nullptr)
        return gen_strdupf("[%s] %s", word, entry->name);
    return gen_strdupf("[%s] %s:%s", word, entry->vas->name, entry->name);
}

namespace {
// The second id of a variable, string, stack or generic signal as the dataset
// files it: one that names no address space but is the task id of a Status
// signal stands for that task's address space, so that the signal's id is
// the id of its group.
uint64_t group_second_id(const ZOQ_Signal *s) {
    uint64_t b = s->vasId;
    if (s->addressSpace != nullptr && s->addressSpace->ownerId == b)
        return b;
    // Two passes are needed because an address space anywhere in the file takes precedence over a
    // Status signal, even one listed earlier. If b is 40, no address space has owner 40, and a
    // Status signal has ownerId 40 and vasId 4, the result is 4. If neither pass finds anything, b
    // stays as it is.
    ZOQ_Signal *signals = nullptr;
    uint32_t n = ZOQ_GetSignals(s->file, &signals);
    for (uint32_t i = 0; i < n; i++)
        if (signals[i].type == ZOQ_KindAddressSpace && signals[i].ownerId == b)
            return b;
    for (uint32_t i = 0; i < n; i++)
        if (signals[i].type == ZOQ_KindStatus && signals[i].ownerId == b)
            return signals[i].vasId;
    return b;
}
} // namespace

signal_id dataset_signal_id(const ZOQ_Signal *s) {
    signal_id id{};
    if (s == nullptr)
        return id;
    id.kind = s->type;
    switch (s->type) {
    case ZOQ_KindVariable:
    case ZOQ_KindStringVariable:
    case ZOQ_KindGeneric:
        id.a = s->ownerId;
        id.b = group_second_id(s);
        break;
    case ZOQ_KindCore:
        // A core's nesting level is its records index in the dataset, not a
        // level of the id: the id names the core (depth 0).
        id.a = s->ownerId;
        break;
    // These kinds keep the signal's vasId unchanged, without the task lookup of group_second_id.
    case ZOQ_KindStatus:
    case ZOQ_KindEvent:
    case ZOQ_KindTransfer:
        id.a = s->ownerId;
        id.b = s->vasId;
        break;
    // The second id comes from the linked address space and not from vasId; without a link it is
    // 0.
    case ZOQ_KindCallstack:
        id.a = s->ownerId;
        id.b = s->addressSpace ? s->addressSpace->ownerId : 0;
        id.depth = static_cast<uint32_t>(s->depth);
        break;
    case ZOQ_KindStack:
        id.a = s->ownerId;
        id.b = group_second_id(s);
        id.depth = static_cast<uint32_t>(s->depth);
        break;
    default:
        break;
    }
    return id;
}

bool signal_ref_parse(dataset *set, signal_ref *out, const char *text, const char **end) {
    if (set == nullptr || text == nullptr || out == nullptr)
        return false;
    char *p = strutil_skip_blanks(const_cast<char *>(text));
    if (*p != '(')
        return false;
    p++;
    // A quote after the parenthesis selects the name form; otherwise four numbers are read in the
    // order a, kind, b, depth. Both forms go on with the TSC and the optional index.
    if (*p != '"') {
        unsigned long long a = 0, b = 0;
        unsigned kind = 0, depth = 0;
        if (!strutil_scan_fmt(&p, "%llu", &a) || *p++ != ',' || !strutil_scan_fmt(&p, "%u", &kind) ||
            *p++ != ',' || !strutil_scan_fmt(&p, "%llu", &b) || *p++ != ',' || !strutil_scan_fmt(&p, "%u", &depth))
            return false;
        out->id = signal_id{a, kind, b, depth};
    } else {
        char *word = nullptr;
        if (!strutil_scan_word(&p, &word))
            return false;
        // A name that cannot be resolved stores the zero id and parsing carries on, so a true
        // result does not mean that the signal exists. word is owned here and freed once it is
        // resolved.
        out->id = dataset_parse_signal_text(set, word);
        gen_free_hook(word);
    }
    unsigned long long tsc = 0, index = 0;
    if (*p++ != ',' || !strutil_scan_fmt(&p, "%llu", &tsc))
        return false;
    out->tsc = tsc;
    if (*p == ',') {
        p++;
        if (!strutil_scan_fmt(&p, "%llu", &index))
            return false;
    }
    out->index = index;
    if (*p != ')')
        return false;
    if (end != nullptr)
        *end = p + 1;
    return true;
}

// References are both built and matched through this function, so the two sides agree on which end
// names a value. For a value from 100 to 250 it gives 100 when spansToNewer is set and 250
// otherwise.
uint64_t signal_ref_value_tsc(const ZOQ_Value *value) { return value->spansToNewer ? value->startTsc : value->endTsc; }

void signal_ref_of_value(signal_ref *out, const ZOQ_Value *value, signal_id id) {
    if (value == nullptr) {
        search_assert_fail(true, "entry != ((void *)0)", __FILE__, __LINE__);
        return;
    }
    out->id = id;
    out->tsc = signal_ref_value_tsc(value);
    out->index = value->index;
}

bool signal_ref_matches_value(const signal_ref *ref, const ZOQ_Value *value) {
    if (ref == nullptr || value == nullptr)
        return false;
    // The signal id is not compared, so the caller must already know that the value comes from the
    // reference's signal.
    return signal_ref_value_tsc(value) == ref->tsc && value->index == ref->index;
}

ZOQ_Value *dataset_find_record_at(dataset *set, const signal_ref *ref, ZOQ_Signal **out, ZOQ_Value *raw) {
    // Even a call that returns NULL can overwrite this, when an early hit is stored and a later
    // one is dropped. Callers that need the value for longer must copy it.
    static ZOQ_Value found;
    if (out != nullptr)
        *out = nullptr;
    if (set == nullptr) {
        search_assert_fail(false, "dataset != ((void *)0)", __FILE__, __LINE__);
        return nullptr;
    }
    if (ref == nullptr)
        return nullptr;
    ZOQ_Signal *signal = dataset_lookup_record(set, ref->id);
    if (signal == nullptr)
        return nullptr;
    // The values are read as a file without lifetimes gives them, where the
    // reference's record TSC and index name one; the lifetime rule then
    // shows it as every view does, or drops it.
    ZOQ_ValueLifetime lifetime;
    if (signal->type == ZOQ_KindCallstack)
        dataset_call_lifetime(dataset_find_entry(set, ref->id), signal, &lifetime);
    else
        ZOQ_LifetimeOf(&lifetime, signal, nullptr);
    // Start just after the record TSC and walk toward older records while
    // their record TSCs are not below it.
    ZOQ_SignalIterator *it = ZOQ_SignalIterCreate(signal, ref->tsc + 1, 1, 1);
    ZOQ_Value v{};
    // The iterator may have no current value yet, in which case the first one comes from the next
    // step. A signal with no values leaves have false and the loop is skipped.
    bool have = ZOQ_SignalIterGet(it, &v) || ZOQ_SignalIterNext(it, &v);
    bool kept = false;
    ZOQ_Value answer{};
    // The root of a level without records comes from the iterator without a
    // record index; the search names it by index 0.
    bool root_only = ZOQSearch_RootOnlyLevel(signal);
    while (have) {
        if (root_only && v.index == ZOQ_IterNoRecord)
            v.index = 0;
        // The walk ends at the records older than the reference's; a value
        // no record closes is named by the signal's end, though.
        if (static_cast<int64_t>(signal_ref_value_tsc(&v) - ref->tsc) < 0)
            break;
        uint64_t record = ZOQ_ValueRecordTsc(signal, &v);
        // A point value is named as the search names it, and a value by the
        // index the lifetime rule shows it with.
        ZOQSearch_MarkPointValue(signal, &v);
        // The lifetime rule works on a copy, so v stays as the records give it and can be returned
        // through raw. The index is then compared on the copy, while the TSC test uses the
        // record's own.
        ZOQ_Value shown = v;
        bool in_lifetime = ZOQ_LifetimeKeep(&lifetime, &shown);
        if (record == ref->tsc && shown.index == ref->index) {
            // The latest hit decides: one that the lifetime rule drops sets kept to false and
            // cancels an earlier hit that was kept, so the call returns NULL.
            answer = v;
            kept = in_lifetime;
            if (in_lifetime)
                found = shown;
            // A variable's first hit is the answer; other kinds prefer a hit
            // with a value word, keeping one without only until a later hit.
            if (signal->type == ZOQ_KindVariable || v.value != 0)
                break;
        }
        have = ZOQ_SignalIterNext(it, &v);
    }
    ZOQ_SignalIterFree(it);
    if (!kept)
        return nullptr;
    if (raw != nullptr)
        *raw = answer;
    // The times are worked out from the TSCs of the value as shown, after the lifetime rule, so
    // that they agree with any cut it made.
    ZOQ_TscToTime(&found.startTime, signal->file, found.startTsc);
    ZOQ_TscToTime(&found.endTime, signal->file, found.endTsc);
    if (out != nullptr)
        *out = signal;
    return &found;
}

ZOQ_Value *find_entry_at(ZOQ_Signal *signal, uint64_t tsc, uint64_t index) {
    // The signal is looked up again by its id in the loaded dataset, so the value comes from the
    // signal that dataset holds under the id. The result is the shared static record.
    signal_ref ref{dataset_signal_id(signal), tsc, index};
    return dataset_find_record_at(daemon_state.loaded, &ref, nullptr);
}

void dataset_position_at_time(dataset_position *out, Time t) {
    *out = dataset_position{};
    out->time = t;
}

namespace {
char *position_text(const dataset_position *p, dataset *set, bool with_set) {
    char *text = gen_strdupf("%s %u", dataset_time_text(p->time), static_cast<unsigned>(p->has_ref));
    if (!p->has_ref)
        return text;
    char *ref = signal_ref_text(&p->ref);
    // The longer text is built from the old one, so the old one can be freed only afterwards.
    char *longer = gen_strdupf("%s %s %s", text, ref, p->flag ? "1" : "0");
    gen_free_hook(ref);
    gen_free_hook(text);
    text = longer;
    if (!with_set || set == nullptr)
        return text;
    // Without an entry for the reference its ids and name have no source:
    // both ids print as all ones and the name as the empty text.
    dataset_entry *e = dataset_find_entry(set, p->ref.id);
    uint64_t record_id = e ? e->record_id : ~0ull;
    uint64_t vas_record_id = e && e->vas ? e->vas->record_id : ~0ull;
    char *name = strutil_quote(e ? e->name : "");
    longer = gen_strdupf("%s %llu %llu %s", text, static_cast<unsigned long long>(record_id),
                         static_cast<unsigned long long>(vas_record_id), name);
    gen_free_hook(name);
    gen_free_hook(text);
    return longer;
}
} // namespace

char *dataset_position_text(const dataset_position *position, dataset *set) {
    return position_text(position, set, true);
}

char *dataset_position_text_plain(const dataset_position *position) { return position_text(position, nullptr, false); }

bool dataset_position_equal(const dataset_position *x, const dataset_position *y) {
    if (x->has_ref != y->has_ref || memcmp(&x->time, &y->time, sizeof(Time)) != 0)
        return false;
    if (!x->has_ref)
        return true;
    // The locator is not compared, so positions naming the same entry are equal even if only one
    // of them carries a locator.
    return x->flag == y->flag && signal_ref_equal(&x->ref, &y->ref);
}

bool dataset_position_relocate(dataset_position *position, dataset *set) {
    if (!position->has_ref)
        return false;
    dataset_entry *e = dataset_find_entry_at(set, position->ref.id.kind, &position->locator, position->ref.tsc);
    if (e == nullptr)
        return false;
    // Only the two ids are replaced, in place; kind, depth, TSC and index stay, and the kind and
    // TSC also took part in the lookup.
    position->ref.id.a = e->id.a;
    position->ref.id.b = e->id.b;
    return true;
}

bool dataset_position_valid(dataset_position *position, dataset *set, uint8_t relocate, uint8_t accept_end) {
    if (position == nullptr || set == nullptr)
        return false;
    if (!position->has_ref) {
        if (accept_end && memcmp(&position->time, &kTimeLargest, sizeof(Time)) == 0)
            return true;
        return Time_Compare(set->start, position->time) <= 0 && Time_Compare(set->end, position->time) >= 0;
    }
    // Relocation is tried only when the id no longer names a group. It changes the caller's
    // position, and the change remains even if the record lookup below then fails.
    if (dataset_find_entry(set, position->ref.id) == nullptr &&
        !(relocate && dataset_position_relocate(position, set)))
        return false;
    // This lookup can overwrite the static record, so a value pointer from an earlier
    // dataset_find_record_at must not be relied on after a validity check.
    return dataset_find_record_at(set, &position->ref, nullptr) != nullptr;
}
