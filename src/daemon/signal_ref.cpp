#include "daemon/signal_ref.h"

#include <cstring>

#include "daemon/dataset.h"
#include "foundation/genalloc.h"
#include "foundation/genformat.h"
#include "foundation/genout.h"
#include "foundation/genstr.h"
#include "runloop/strutil.h"
#include "storage/format/zoq_records.h"
#include "storage/read/zoq_read.h"

namespace {
constexpr uint32_t kKindEvent = 3;
constexpr uint32_t kKindTransfer = 10;
} // namespace

bool signal_id_equal(const signal_id *x, const signal_id *y) {
    if (x->a != y->a || x->b != y->b || x->kind != y->kind)
        return false;
    if (x->kind == kKindEvent || x->kind == kKindTransfer)
        return true;
    return x->depth == y->depth;
}

char *signal_ref_text(const signal_ref *ref) {
    if (ref == nullptr)
        return gen_strdupf("(0,0,0,0,0,0)");
    return gen_strdupf("(%llu,%u,%llu,%u,%llu,%llu)", static_cast<unsigned long long>(ref->id.a), ref->id.kind,
                       static_cast<unsigned long long>(ref->id.b), ref->id.depth,
                       static_cast<unsigned long long>(ref->tsc), static_cast<unsigned long long>(ref->index));
}

bool signal_ref_equal(const signal_ref *x, const signal_ref *y) {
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
        if (static_cast<int32_t>(strlen(n)) == length && memcmp(n, name, static_cast<size_t>(length)) == 0)
            return entries[i];
    }
    return nullptr;
}

dataset_entry *dataset_resolve_name(dataset *set, const char *text, int32_t kind) {
    if (set == nullptr)
        return nullptr;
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
const kind_word kind_words[] = {
    {"[fee", ZOQ_KindCallstack, 0},        {"[status", ZOQ_KindStatus, 0}, {"[event", ZOQ_KindEvent, 1},
    {"[transfer", ZOQ_KindTransfer, 2},    {"[var", ZOQ_KindVariable, 0},  {"[string", ZOQ_KindStringVariable, 0},
    {"[stack", ZOQ_KindStack, 0},          {"[core", ZOQ_KindCore, 0},     {"[vas", ZOQ_KindAddressSpace, 0},
    {"[generic", ZOQ_KindGeneric, 0},
};
} // namespace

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
    signal_id id = e->id;
    if (kind == ZOQ_KindStatus || kind == ZOQ_KindEvent || kind == ZOQ_KindTransfer)
        id.kind = static_cast<uint32_t>(kind);
    if (kind == ZOQ_KindCallstack)
        id.depth = dataset_entry_record_base(e, index);
    return id;
}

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
        id.b = s->vasId;
        break;
    case ZOQ_KindCore:
        id.a = s->ownerId;
        id.depth = s->coreWordB;
        break;
    case ZOQ_KindStatus:
    case ZOQ_KindEvent:
    case ZOQ_KindTransfer:
        id.a = s->ownerId;
        id.b = s->vasId;
        break;
    case ZOQ_KindCallstack:
        id.a = s->ownerId;
        id.b = s->addressSpace ? s->addressSpace->ownerId : 0;
        id.depth = static_cast<uint32_t>(s->depth);
        break;
    case ZOQ_KindStack:
        id.a = s->ownerId;
        id.b = s->vasId;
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
