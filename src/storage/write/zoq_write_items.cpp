/*
 * Holds what the writer knows in memory: the items, and the tasks, hardware threads, address
 * spaces, stacks, generics, executables and generic types that own or describe them. Creating an
 * item first looks it up by kind and key, then registers its index with its owner, adds its record
 * to the table of its kind and opens its trees; owners must therefore exist before their items.
 * All of it lives in zoqFile, where items refer to each other by indices counted from 1, so a
 * zeroed field means no item. Owner lists are sorted only when a lookup needs it, and adding to or
 * removing from a list clears its sorted flag. ZOQWrite_FreeItems releases everything at the end.
 */
#include "storage/write/zoq_write_items.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "foundation/genalloc.h"
#include "foundation/genout.h"
#include "storage/common/cvtswitch.h"
#include "storage/read/zoq_bounds.h"
#include "storage/write/zoq_write_hooks.h"
#include "storage/write/zoq_write_strings.h"

namespace {

// Counts only while CVT_LimitUserVariables is set. The test is "greater than", so the 50000th
// variable is still written and the 50001st is the first to be suppressed.
constexpr uint32_t kMaxUserVariables = 50000;

// Orders by a, then b, then c, so (1, 2, 9) comes before (1, 3, 0). The sort and the binary search
// of search_list both rely on this one order.
int compare_keys(const ZOQ_ItemKey &x, const ZOQ_ItemKey &y) {
    if (x.a != y.a) return x.a < y.a ? -1 : 1;
    if (x.b != y.b) return x.b < y.b ? -1 : 1;
    if (x.c != y.c) return x.c < y.c ? -1 : 1;
    return 0;
}

// Binary search of an owner's item list by the full key, sorting it first.
ZOQWrite_Item *search_list(std::vector<uint32_t> &list, uint8_t &sorted, const ZOQ_ItemKey &key) {
    // Registering an item only appends its index and clears the flag, so a run of registrations
    // costs a single sort at the next lookup. The list holds item indices, so sorting it moves no
    // item.
    if (!sorted) {
        std::stable_sort(list.begin(), list.end(), [](uint32_t x, uint32_t y) {
            return compare_keys(ZOQ_ItemFromIndex(x)->key, ZOQ_ItemFromIndex(y)->key) < 0;
        });
        // After the sort equal keys lie next to each other, so comparing neighbours finds every
        // duplicate.
        for (size_t i = 1; i < list.size(); i++) {
            if (compare_keys(ZOQ_ItemFromIndex(list[i - 1])->key, ZOQ_ItemFromIndex(list[i])->key) == 0)
                gen_fatal(1, "two items have the same id");
        }
        sorted = 1;
    }
    auto it = std::lower_bound(list.begin(), list.end(), key, [](uint32_t x, const ZOQ_ItemKey &k) {
        return compare_keys(ZOQ_ItemFromIndex(x)->key, k) < 0;
    });
    if (it == list.end() || compare_keys(ZOQ_ItemFromIndex(*it)->key, key) != 0) return nullptr;
    return ZOQ_ItemFromIndex(*it);
}

// Whether a registry record of a reopened file is the one in force at the
// writer's current time, judged by its main item.
bool alive(uint32_t mainItem) {
    ZOQWrite_Item *item = ZOQ_ItemFromIndex(mainItem);
    // A record without a main item has no times to be judged by, so it counts as alive.
    if (item == nullptr) return true;
    uint64_t now = zoqFile.currentTime;
    uint32_t flags = item->rec.flags;
    if (static_cast<int64_t>(now - item->rec.endTsc) > 0 && (flags & ZOQ_ItemAtInputEnd)) return true;
    if (static_cast<int64_t>(now - item->rec.beginTsc) >= 0) return true;
    // Only a time before the item's begin gets here. With a begin of 100 and a current time of 90
    // the record counts just when one of these flags is set.
    return (flags & (ZOQ_ItemAtInputStart | ZOQ_ItemNoData)) != 0;
}

// Gives find_by_id and the caches one way to read the id, which lies in a different declaration
// for each record type.
template <typename R> uint64_t record_id(const R *r);
template <> uint64_t record_id(const ZOQWrite_Swt *r) { return r->decl.data.tdl.id; }
template <> uint64_t record_id(const ZOQWrite_Hwt *r) { return r->decl.data.cdl.id; }
template <> uint64_t record_id(const ZOQWrite_Vas *r) { return r->decl.data.adl.id; }
uint32_t main_item(const ZOQWrite_Swt *r) { return r->statusItem; }
uint32_t main_item(const ZOQWrite_Vas *r) { return r->item; }
// Never used to choose a record, because hardware threads are looked up with sharedIds false; it
// exists so that find_by_id compiles for them.
uint32_t main_item(const ZOQWrite_Hwt *) { return 0; }

// Sorted lookup by id; equal ids are fatal except in a reopened file, where
// the record alive at the current time is chosen (backward, then forward
// from the position found).
template <typename R>
R *find_by_id(std::vector<R *> &index, uint8_t &sorted, uint64_t id, const char *duplicate, bool sharedIds) {
    if (!sorted) {
        // The stable sort keeps records of equal id in the order they had in the index, which the
        // choice among them below depends on.
        std::stable_sort(index.begin(), index.end(),
                         [](const R *x, const R *y) { return record_id(x) < record_id(y); });
        if (!sharedIds) {
            for (size_t i = 1; i < index.size(); i++)
                if (record_id(index[i - 1]) == record_id(index[i])) gen_fatal(1, "%s", duplicate);
        }
        sorted = 1;
    }
    auto it = std::lower_bound(index.begin(), index.end(), id,
                               [](const R *x, uint64_t k) { return record_id(x) < k; });
    if (it == index.end() || record_id(*it) != id) return nullptr;
    // From here on, it and last enclose the run of records that share the id.
    auto last = it;
    while (last + 1 != index.end() && record_id(*(last + 1)) == id) ++last;
    if (!sharedIds || last == it) return *it;
    // Tries the run from its last record to its first, and the break comes before p could step
    // below the run. When none is alive, the last record is the answer.
    for (auto p = last;; --p) {
        if (alive(main_item(*p))) return *p;
        if (p == it) break;
    }
    return *last;
}

ZOQWrite_Swt *new_swt(const ZOQ_Entry *tdl) {
    auto *r = new ZOQWrite_Swt{};
    // Tasks, hardware threads, address spaces, stacks and generics all draw from this one counter,
    // so a handle is not shared between two records of different types.
    r->handle = zoqFile.handleCounter++;
    r->valid = 1;
    r->decl = *tdl;
    r->lowDepth = 0;
    r->highDepth = -1;
    r->unloggedFunction = ZOQ_NoIndex;
    // swtAll keeps the record until ZOQWrite_FreeItems deletes it, while swtIndex serves the
    // lookup by id and loses the record when the task is removed.
    zoqFile.swtAll.push_back(r);
    zoqFile.swtIndex.push_back(r);
    zoqFile.swtSorted = 0;
    return r;
}

// The task a reopen registers items with, which the id alone cannot tell
// when several tasks share it.
ZOQWrite_Swt *g_registerSwt = nullptr;

// Used for registration only; ZOQWrite_LookupItem always goes by the id.
ZOQWrite_Swt *owner_swt(uint64_t id) { return g_registerSwt ? g_registerSwt : ZOQ_FindSwt(id); }

} // namespace

// The owner stays in force until the next call, and while it is set every task item registers with
// it whatever its key says. Pass nullptr when the task's items are done.
void ZOQWrite_SetReopenOwner(ZOQWrite_Swt *swt) { g_registerSwt = swt; }
ZOQWrite_Swt *ZOQWrite_NewSwt(const ZOQ_Entry *tdl) { return new_swt(tdl); }

namespace {

// The const text of a name read from the file, without the fatal exit of
// ZOQ_StringTableText for a handle the file's strings do not hold.
const char *member_name(uint64_t handle) {
    if (ZOQ_StringIdIsNull(handle)) return "";
    const ZOQ_StringTable *t = zoqFile.strings;
    // Returns nullptr for a name that cannot be read, which keeps it apart from the empty text of
    // a null handle. A name that is found points into the string table and is not a copy.
    if (t == nullptr || ZOQ_StringIdIsEphemeral(handle) || ZOQ_StringIdOffset(handle) >= t->length) return nullptr;
    return t->text + ZOQ_StringIdOffset(handle);
}

} // namespace

std::vector<ZOQWrite_Member> ZOQWrite_ReopenedMembers(uint64_t vasId) {
    ZOQWrite_State &s = zoqFile;
    std::vector<ZOQWrite_Member> members;
    ZOQWrite_Vas *vas = s.reopened ? ZOQ_FindVas(vasId) : nullptr;
    if (vas == nullptr) return members;
    std::vector<const ZOQWrite_Item *> items;
    std::vector<ZOQ_Signal> signals;
    // One pass over the items for each kind, so the signals come ordered by kind and, within a
    // kind, by creation. Only frozen items take part.
    for (uint32_t kind = 0; kind < ZOQ_ItemKindCount; kind++)
        for (const ZOQWrite_Item *item : s.items) {
            if (!item->frozen || item->rec.kind != kind) continue;
            ZOQ_Signal signal{};
            signal.type = static_cast<uint8_t>(kind);
            ZOQ_SignalIds(&signal, &item->rec);
            // The two lists grow together, so signals[i] always describes items[i]; the loop below
            // depends on that.
            items.push_back(item);
            signals.push_back(signal);
        }
    ZOQ_SignalIndex index;
    // Built after the last push_back, since the index is given a pointer into the vector and
    // further growth could move its contents.
    ZOQ_SignalIndexBuild(&index, signals.data(), static_cast<uint32_t>(signals.size()));
    for (size_t i = 0; i < signals.size(); i++) {
        uint64_t a = 0, b = 0;
        // Keeps the signals placed in a group whose b is the handle of the address space asked
        // for.
        if (ZOQ_PlaceSignal(&index, &signals[i], &a, &b) != ZOQ_Place::Group || b != vas->handle) continue;
        uint32_t kind = signals[i].type;
        ZOQ_Member member = ZOQ_GroupMember(kind, a, b);
        if (member == ZOQ_Member::Core || member == ZOQ_Member::OwnStatus || member == ZOQ_Member::Callstack) continue;
        members.push_back({kind, items[i]->rec.groupId, member_name(items[i]->rec.name)});
    }
    return members;
}

// ---- Items ----

ZOQWrite_Item *ZOQ_ItemFromIndex(uint32_t index) {
    // Indices count from 1: index 1 is items[0], and 0 means no item. Owner records are created
    // zeroed, so an owner without an item gives nullptr here.
    if (index == 0 || index > zoqFile.items.size()) return nullptr;
    return zoqFile.items[index - 1];
}

uint32_t ZOQ_IndexOfItem(const ZOQWrite_Item *item) {
    return item == nullptr ? 0 : item->index;
}

uint8_t ZOQWrite_ItemTransType(const ZOQWrite_Item *item) {
    // Both is tested first, and an item with neither flag is of type To, which has no flag of its
    // own.
    if (item->rec.flags & ZOQ_ItemTransBoth) return ZOQ_TransBoth;
    if (item->rec.flags & ZOQ_ItemTransFrom) return ZOQ_TransFrom;
    return ZOQ_TransTo;
}

void ZOQWrite_SetTransType(ZOQWrite_Item *item, uint8_t transType) {
    // Both flags are cleared first so that a change of type leaves no old flag behind; for To
    // nothing more is needed.
    item->rec.flags &= ~(ZOQ_ItemTransFrom | ZOQ_ItemTransBoth);
    if (transType == ZOQ_TransFrom) item->rec.flags |= ZOQ_ItemTransFrom;
    else if (transType == ZOQ_TransBoth) item->rec.flags |= ZOQ_ItemTransBoth;
}

uint64_t ZOQWrite_ItemRef(uint32_t itemIndex) {
    ZOQWrite_Item *item = ZOQ_ItemFromIndex(itemIndex);
    // The index taken counts over all items, whereas the reference returned is the item's position
    // in the table of its own kind.
    return item ? item->tableIndex : ZOQ_NoIndex;
}

bool ZOQWrite_IsUserVariable(const ZOQWrite_Item *item) {
    switch (item->rec.kind) {
    case ZOQ_KindVariable: return true;
    // Of the String Variable or stack items that share a and b, only the one with c equal to 0
    // counts towards the limit.
    case ZOQ_KindStringVariable: return item->key.c == 0;
    case ZOQ_KindStack: return item->key.c == 0;
    default: return false;
    }
}

ZOQ_TreeRoot *ZOQ_GetResolution(ZOQWrite_Item *item, uint32_t r) {
    gen_assert_msg(r < ZOQ_MaxResolutions, "r < ZOQ_MaxResolutions");
    // Trees are made on first use. The item must have its file position by then, because the place
    // of the tree's reference is worked out from it: 16 bytes for each resolution, so r = 3 lies
    // 48 bytes after the first. Resolution 0 uses raw records and pages, the others summary ones.
    if (item->trees[r] == nullptr) {
        ZOQWrite_State &s = zoqFile;
        bool raw = r == 0;
        item->trees[r] = ZOQ_TreeCreate(false, &s.fw, &item->rec.resolutions[r],
                                        item->filePos + ZOQ_ItemResolutionsOffset + 16ull * r,
                                        raw ? item->rawRecordSize : item->summaryRecordSize,
                                        raw ? s.metadata.rawPageSize : s.metadata.sumPageSize,
                                        s.metadata.branchPageSize);
    }
    return item->trees[r];
}

ZOQWrite_Item *ZOQWrite_CreateItem(uint64_t nameId, uint32_t kind, uint32_t rawDataSize, uint32_t sumDataSize,
                                   const ZOQ_ItemKey *key, const uint8_t kindBlock[ZOQ_ItemKindBlockSize],
                                   uint8_t transType, uint64_t secondId) {
    ZOQWrite_State &s = zoqFile;
    if (ZOQ_StringIdIsEphemeral(nameId)) gen_fatal(-1, "Item cannot have ephemeral name string");
    // Makes creation repeatable: a second call with the same kind and key returns the first item
    // and ignores the other arguments. The lookup is silent because finding nothing is the usual
    // case.
    if (ZOQWrite_Item *existing = ZOQWrite_LookupItem(kind, key, false)) return existing;
    if (zoqSettings.escapeStrings && !ZOQ_StringIdIsNull(nameId)) {
        const char *name = ZOQ_StringTableText(s.strings, nameId);
        // The copy is built only when the name holds one of these characters. A name of a, tab, b
        // becomes the four characters a, backslash, t, b, and is entered in the strings as a new
        // id.
        if (std::strpbrk(name, "\t\n\r") != nullptr) {
            std::string copy;
            for (const char *p = name; *p; p++) {
                if (*p == '\t') copy += "\\t";
                else if (*p == '\n') copy += "\\n";
                else if (*p == '\r') copy += "\\r";
                else copy += *p;
            }
            nameId = ZOQWrite_StringId(copy.c_str(), true, nullptr);
        }
    }
    auto *item = static_cast<ZOQWrite_Item *>(gen_calloc_hook(1, sizeof(ZOQWrite_Item)));
    // The item goes into the list before its index is taken, so the new size is its index counted
    // from 1, and registration can already find it by that index.
    s.items.push_back(item);
    item->index = static_cast<uint32_t>(s.items.size());
    item->key = *key;
    // Done before the variable limit is checked, so a suppressed item is still found by later
    // lookups and is not created and counted again.
    ZOQWrite_RegisterItem(kind, key, item);
    // Read before the record is added below, so the number of entries so far is the position this
    // item will get.
    item->tableIndex = s.metadata.items[kind].numEntries;
    item->lowestResolution = 19;
    item->resolutionCount = 2;
    item->rawRecordSize = ZOQ_RawRecordSize(rawDataSize);
    item->summaryRecordSize = ZOQ_SummaryRecordSize(rawDataSize, sumDataSize);
    item->endSet = s.dataSeen;
    item->rec.kind = kind;
    item->rec.name = nameId;
    item->rec.secondName = secondId;
    item->rec.beginTsc = s.metadata.tscOrigin;
    item->rec.endTsc = s.firstDataTime;
    std::memcpy(item->rec.kindBlock, kindBlock, ZOQ_ItemKindBlockSize);
    item->rec.groupId = key->a;
    item->rec.flags = ZOQ_ItemBeginsOpen | ZOQ_ItemAtInputStart | ZOQ_ItemAtInputEnd;
    ZOQWrite_SetTransType(item, transType);
    if (s.reopened) item->rec.flags |= ZOQ_ItemAfterReopen;
    if (cvtswitch.value[CVT_LimitUserVariables] && ZOQWrite_IsUserVariable(item)) {
        s.userVariables++;
        // The warning comes once, at the 50001st variable; later ones are dropped silently. A
        // suppressed item returns before it gets a table record, a file position or trees, so
        // callers must check the flag before they write for it.
        if (s.userVariables > kMaxUserVariables) {
            if (s.userVariables == kMaxUserVariables + 1)
                gen_warning("too many user variables, some variables will be suppressed");
            item->suppressed = 1;
            return item;
        }
    }
    uint8_t packed[ZOQ_ItemRecordSize];
    ZOQWrite_PackItemRecord(item, packed);
    // The record is added first because its file position is needed to place the references of the
    // resolution trees.
    item->filePos = ZOQ_TreeAddAt(&s.fw, s.itemTables[kind], packed, ZOQ_ItemRecordSize, 0);
    ZOQ_GetResolution(item, 0);
    if (!cvtswitch.value[CVT_DelayResolutionRoots]) {
        for (uint32_t r = 1; r < ZOQ_MaxResolutions; r++) ZOQ_GetResolution(item, r);
    }
    // The record was packed before the trees existed, and they were given its resolution
    // references, so it is written again in place with their present state.
    ZOQWrite_RewriteItem(item);
    ZOQ_TreeFlush(&s.fw, s.itemTables[kind]);
    return item;
}

void ZOQWrite_RegisterItem(uint32_t kind, const ZOQ_ItemKey *key, ZOQWrite_Item *item) {
    ZOQWrite_State &s = zoqFile;
    uint32_t index = ZOQ_IndexOfItem(item);
    // Must come before the switch, since ZOQWrite_IndexItem files a variable under the key held in
    // the item.
    item->key = *key;
    switch (kind) {
    case ZOQ_KindVariable:
    case ZOQ_KindStringVariable:
        ZOQWrite_IndexItem(s.keys, index);
        break;
    case ZOQ_KindCore: {
        ZOQWrite_Hwt *hwt = ZOQ_FindHwt(key->a);
        if (hwt == nullptr) gen_fatal(1, "unmatched hw thread");
        if (key->b >= hwt->coreItems.size()) {
            // Doubles the size until the core number fits: a first core 5 goes through 1, 2 and 4
            // to 8. The new slots are 0, which means no item.
            size_t cap = hwt->coreItems.empty() ? 1 : hwt->coreItems.size();
            while (cap <= key->b) cap *= 2;
            hwt->coreItems.resize(cap, 0);
        }
        hwt->coreItems[key->b] = index;
        if (static_cast<int64_t>(key->b) > hwt->highestCore) hwt->highestCore = static_cast<int32_t>(key->b);
        break;
    }
    case ZOQ_KindStatus:
        // For statuses b selects the owner: 2 is an address space, 3 a hardware thread, 4 the
        // system load. Any other value belongs to a task, with 1 for its binary status.
        // ZOQWrite_LookupItem must divide them in the same way.
        if (key->b == 2) {
            ZOQWrite_Vas *vas = ZOQ_FindVas(key->a);
            if (vas == nullptr) gen_fatal(1, "unmatched vas");
            vas->statusItem = index;
        } else if (key->b == 3) {
            ZOQWrite_Hwt *hwt = ZOQ_FindHwt(key->a);
            if (hwt == nullptr) gen_fatal(1, "unmatched hwt");
            hwt->binaryStatusItem = index;
        } else if (key->b == 4) {
            s.systemLoadItem = index;
        } else {
            ZOQWrite_Swt *swt = owner_swt(key->a);
            if (swt == nullptr) gen_fatal(1, "unmatched sw thread");
            if (key->b == 1) swt->binaryStatusItem = index;
            else swt->statusItem = index;
        }
        break;
    case ZOQ_KindEvent:
    case ZOQ_KindTransfer: {
        ZOQWrite_Swt *swt = owner_swt(key->a);
        if (swt == nullptr) gen_fatal(1, "unmatched sw thread");
        if (kind == ZOQ_KindEvent) swt->eventItem = index;
        else swt->transferItem = index;
        break;
    }
    case ZOQ_KindCallstack: {
        ZOQWrite_Swt *swt = owner_swt(key->a);
        if (swt == nullptr) gen_fatal(1, "unmatched sw thread");
        swt->callstackItems.push_back(index);
        swt->callstackSorted = 0;
        break;
    }
    case ZOQ_KindStack: {
        ZOQWrite_Stack *stack = ZOQWrite_FindStack(key->a, key->b);
        if (stack == nullptr) gen_fatal(1, "unmatched stack");
        stack->items.push_back(index);
        stack->sorted = 0;
        break;
    }
    case ZOQ_KindGeneric: {
        // Needs no null check: without a found argument a missing generic is fatal inside the
        // call.
        ZOQWrite_Generic *generic = ZOQWrite_FindGeneric(key->a, key->b);
        generic->items.push_back(index);
        generic->sorted = 0;
        break;
    }
    case ZOQ_KindAddressSpace: {
        ZOQWrite_Vas *vas = ZOQ_FindVas(key->a);
        if (vas == nullptr) gen_fatal(1, "unmatched virtual as");
        vas->item = index;
        break;
    }
    default:
        // Executable items end here. ZOQWrite_GetFunction keeps their index itself and looks for
        // the executable before it creates an item.
        break;
    }
}

// A missing owner gives nullptr, and warn decides what is said about it: a warning for cores,
// statuses, events and transfers, a fatal exit for call stacks and address spaces. A missing stack
// is silent, and a missing generic is fatal whatever warn is.
ZOQWrite_Item *ZOQWrite_LookupItem(uint32_t kind, const ZOQ_ItemKey *key, bool warn) {
    ZOQWrite_State &s = zoqFile;
    switch (kind) {
    case ZOQ_KindVariable:
    case ZOQ_KindStringVariable: {
        // Both kinds share the key tree; a kind that differs from the
        // data's is reported by the data dispatch.
        return ZOQWrite_FindIndexedItem(s.keys, key);
    }
    case ZOQ_KindCore: {
        ZOQWrite_Hwt *hwt = ZOQ_FindHwt(key->a);
        if (hwt == nullptr) {
            if (warn) gen_warning("unmatched hw thread: %llu", (unsigned long long)key->a);
            return nullptr;
        }
        // The list can be longer than the highest core, as it grows by doubling. A slot in between
        // that no item has taken holds 0 and also gives nullptr.
        if (static_cast<int64_t>(key->b) > hwt->highestCore || key->b >= hwt->coreItems.size()) return nullptr;
        return ZOQ_ItemFromIndex(hwt->coreItems[key->b]);
    }
    case ZOQ_KindStatus:
        if (key->b == 2) {
            ZOQWrite_Vas *vas = ZOQ_FindVas(key->a);
            if (vas == nullptr) {
                if (warn) gen_warning("unmatched VAS: 0x%llx", (unsigned long long)key->a);
                return nullptr;
            }
            return ZOQ_ItemFromIndex(vas->statusItem);
        }
        if (key->b == 3) {
            ZOQWrite_Hwt *hwt = ZOQ_FindHwt(key->a);
            if (hwt == nullptr) {
                if (warn) gen_warning("unmatched HWT: 0x%llx", (unsigned long long)key->a);
                return nullptr;
            }
            return ZOQ_ItemFromIndex(hwt->binaryStatusItem);
        }
        if (key->b == 4) return ZOQ_ItemFromIndex(s.systemLoadItem);
        // The remaining statuses belong to a task, so they share the task lookup with events and
        // transfers.
        [[fallthrough]];
    case ZOQ_KindEvent:
    case ZOQ_KindTransfer: {
        ZOQWrite_Swt *swt = ZOQ_FindSwt(key->a);
        if (swt == nullptr) {
            if (warn) gen_warning("unmatched sw thread: 0x%llx", (unsigned long long)key->a);
            return nullptr;
        }
        if (kind == ZOQ_KindEvent) return ZOQ_ItemFromIndex(swt->eventItem);
        if (kind == ZOQ_KindTransfer) return ZOQ_ItemFromIndex(swt->transferItem);
        return ZOQ_ItemFromIndex(key->b == 1 ? swt->binaryStatusItem : swt->statusItem);
    }
    case ZOQ_KindCallstack: {
        ZOQWrite_Swt *swt = ZOQ_FindSwt(key->a);
        if (swt == nullptr) {
            if (warn) gen_fatal(1, "unmatched sw thread");
            return nullptr;
        }
        return search_list(swt->callstackItems, swt->callstackSorted, *key);
    }
    case ZOQ_KindStack: {
        ZOQWrite_Stack *stack = ZOQWrite_FindStack(key->a, key->b);
        if (stack == nullptr) return nullptr;
        return search_list(stack->items, stack->sorted, *key);
    }
    case ZOQ_KindGeneric: {
        ZOQWrite_Generic *generic = ZOQWrite_FindGeneric(key->a, key->b);
        return search_list(generic->items, generic->sorted, *key);
    }
    case ZOQ_KindAddressSpace: {
        ZOQWrite_Vas *vas = ZOQ_FindVas(key->a);
        if (vas == nullptr) {
            if (warn) gen_fatal(1, "unmatched virtual AS");
            return nullptr;
        }
        return ZOQ_ItemFromIndex(vas->item);
    }
    default:
        return nullptr;
    }
}

ZOQWrite_Item *ZOQWrite_FindItemPtr(uint32_t kind, const ZOQ_ItemKey *key) {
    return ZOQWrite_LookupItem(kind, key, true);
}

uint64_t ZOQWrite_FindItemRef(uint32_t kind, const ZOQ_ItemKey *key) {
    // The silent form of the lookup: a missing item gives ZOQ_NoIndex without a message, except
    // for a missing generic, which is fatal.
    ZOQWrite_Item *item = ZOQWrite_LookupItem(kind, key, false);
    return item ? item->tableIndex : ZOQ_NoIndex;
}

uint64_t ZOQWrite_SwtItemRef(uint64_t taskId) {
    ZOQWrite_Swt *swt = ZOQ_FindSwt(taskId);
    return swt ? ZOQWrite_ItemRef(swt->statusItem) : ZOQ_NoIndex;
}

void ZOQWrite_PackItemRecord(const ZOQWrite_Item *item, uint8_t out[ZOQ_ItemRecordSize]) {
    if (item->rec.kind >= ZOQ_ItemKindCount) gen_error("unrecognized data type\n");
    // Works on a copy, so placing the sub-tree reference in the kind block leaves the item's own
    // record as it is.
    ZOQ_ItemRecord rec = item->rec;
    if (item->rec.kind == ZOQ_KindExecutable) ZOQ_ItemPutStreamRef(&rec, ZOQ_ItemFunctionsAt, &item->subRef);
    if (item->rec.kind == ZOQ_KindAddressSpace) ZOQ_ItemPutStreamRef(&rec, ZOQ_ItemMappingsAt, &item->subRef);
    ZOQ_ItemRecordEncode(out, &rec);
}

void ZOQWrite_RewriteItem(ZOQWrite_Item *item) {
    // The flush must come before the packing, because the record carries the sub-tree's reference
    // and would otherwise hold an entry count behind the tree's.
    if (item->subTree != nullptr && ZOQ_TreeCount(item->subTree) != item->subRef.numEntries)
        ZOQ_TreeFlush(&zoqFile.fw, item->subTree);
    uint8_t packed[ZOQ_ItemRecordSize];
    ZOQWrite_PackItemRecord(item, packed);
    // Overwrites the record where it was added, which works because each record has the same size.
    ZOQ_WriteAt(&zoqFile.fw, item->filePos, packed, ZOQ_ItemRecordSize);
}

uint32_t *ZOQWrite_IndexItem(ZOQ_KeyTree *tree, uint32_t itemIndex) {
    ZOQWrite_Item *item = ZOQ_ItemFromIndex(itemIndex);
    if (item == nullptr) return nullptr;
    // An equal key that is already in the tree keeps its node and now leads to the newer item.
    uint32_t *slot = ZOQ_KeyTreeFindOrInsert(tree, &item->key);
    *slot = itemIndex;
    return slot;
}

ZOQWrite_Item *ZOQWrite_FindIndexedItem(ZOQ_KeyTree *tree, const ZOQ_ItemKey *key) {
    ZOQ_KeyTreeNode *node = ZOQ_KeyTreeFind(tree, key);
    return node ? ZOQ_ItemFromIndex(node->value) : nullptr;
}

// ---- Groups ----

uint64_t ZOQWrite_GroupHandle(uint8_t groupType, uint64_t groupId, bool *found) {
    const char *missing = nullptr;
    uint64_t handle = ZOQ_NoIndex;
    switch (groupType) {
    case ZOQ_GroupSwt:
        if (ZOQWrite_Swt *r = ZOQ_FindSwt(groupId)) handle = r->handle;
        else missing = "unmatched SW thread";
        break;
    case ZOQ_GroupHwt:
        if (ZOQWrite_Hwt *r = ZOQ_FindHwt(groupId)) handle = r->handle;
        else missing = "unmatched HW thread";
        break;
    case ZOQ_GroupVas:
        if (ZOQWrite_Vas *r = ZOQ_FindVas(groupId)) handle = r->handle;
        else missing = "unmatched virtual AS";
        break;
    default:
        gen_fatal(1, "unrecognized group type");
    }
    // A caller that passes found handles a missing group itself and gets ZOQ_NoIndex; without it a
    // missing group is fatal. An unknown group type is fatal either way.
    if (found != nullptr) {
        *found = missing == nullptr;
        return handle;
    }
    if (missing != nullptr) gen_fatal(1, "%s", missing);
    return handle;
}

// ---- Registries ----

ZOQWrite_Swt *ZOQ_FindSwt(uint64_t id) {
    ZOQWrite_State &s = zoqFile;
    // The cache is passed over in a reopened file, where several records may share an id and the
    // right one depends on the current time.
    if (!s.reopened && s.swtCache != nullptr && s.swtCache->valid && record_id(s.swtCache) == id) return s.swtCache;
    ZOQWrite_Swt *r = find_by_id(s.swtIndex, s.swtSorted, id, "two swt have the same id", s.reopened != 0);
    if (r != nullptr) s.swtCache = r;
    return r;
}

ZOQWrite_Hwt *ZOQ_FindHwt(uint64_t id) {
    ZOQWrite_State &s = zoqFile;
    // Hardware threads have no separate index, so the list that owns them is the one sorted. Equal
    // ids are fatal here even in a reopened file.
    return find_by_id(s.hwtAll, s.hwtSorted, id, "two hwt have the same id", false);
}

ZOQWrite_Vas *ZOQ_FindVas(uint64_t id) {
    ZOQWrite_State &s = zoqFile;
    if (!s.reopened && s.vasCache != nullptr && s.vasCache->valid && record_id(s.vasCache) == id) return s.vasCache;
    ZOQWrite_Vas *r = find_by_id(s.vasIndex, s.vasSorted, id, "two vas have the same id", s.reopened != 0);
    if (r != nullptr) s.vasCache = r;
    return r;
}

ZOQWrite_Vas *ZOQ_FindVasByHandle(uint64_t handle) {
    // Goes through all address spaces, including those removed from the id index, so a handle can
    // still be resolved after a removal.
    for (ZOQWrite_Vas *r : zoqFile.vasAll)
        if (r->handle == handle) return r;
    return nullptr;
}

ZOQWrite_Swt *ZOQ_FindSwtByHandle(uint64_t handle) {
    for (ZOQWrite_Swt *r : zoqFile.swtAll)
        if (r->handle == handle) return r;
    return nullptr;
}

ZOQWrite_Swt *ZOQWrite_AddSwt(const ZOQ_Entry *tdl) {
    // A task already known by this id is returned unchanged, and the new declaration is not taken
    // over. ZOQWrite_NewSwt makes a record without this check.
    if (ZOQWrite_Swt *r = ZOQ_FindSwt(tdl->data.tdl.id)) return r;
    return new_swt(tdl);
}

ZOQWrite_Hwt *ZOQWrite_AddHwt(const ZOQ_Entry *cdl) {
    if (ZOQWrite_Hwt *r = ZOQ_FindHwt(cdl->data.cdl.id)) return r;
    auto *r = new ZOQWrite_Hwt{};
    r->handle = zoqFile.handleCounter++;
    r->decl = *cdl;
    r->highestCore = -1;
    zoqFile.hwtAll.push_back(r);
    zoqFile.hwtSorted = 0;
    return r;
}

ZOQWrite_Vas *ZOQWrite_AddVas(const ZOQ_Entry *adl) {
    if (ZOQWrite_Vas *r = ZOQ_FindVas(adl->data.adl.id)) return r;
    auto *r = new ZOQWrite_Vas{};
    r->handle = zoqFile.handleCounter++;
    r->valid = 1;
    r->decl = *adl;
    // Set explicitly because the zero of a fresh record would name the first executable.
    r->executable = ZOQ_NoIndex;
    zoqFile.vasAll.push_back(r);
    zoqFile.vasIndex.push_back(r);
    zoqFile.vasSorted = 0;
    return r;
}

template <typename R> void remove_record(std::vector<R *> &index, uint8_t &sorted, R *r, R *&cache) {
    // The record only leaves the id index. It stays in the list of all records, which still serves
    // lookups by handle and deletes it at the end.
    r->valid = 0;
    auto it = std::find(index.begin(), index.end(), r);
    if (it != index.end()) {
        *it = index.back();
        index.pop_back();
        // The last record fills the gap, which breaks the order: removing b from a, b, c, d leaves
        // a, d, c.
        sorted = 0;
    }
    if (cache == r) cache = nullptr;
}

void ZOQ_RemoveSwt(uint64_t id) {
    ZOQWrite_State &s = zoqFile;
    if (ZOQWrite_Swt *r = ZOQ_FindSwt(id)) remove_record(s.swtIndex, s.swtSorted, r, s.swtCache);
}

void ZOQ_RemoveVas(uint64_t id) {
    ZOQWrite_State &s = zoqFile;
    if (ZOQWrite_Vas *r = ZOQ_FindVas(id)) remove_record(s.vasIndex, s.vasSorted, r, s.vasCache);
}

// A new layered record (a stack or a generic) of a group: no name yet, the
// next handle, and an empty depth range (low above high).
namespace {
template <typename Record>
Record *add_layered_record(std::vector<Record *> &list, uint64_t id, uint64_t groupHandle) {
    auto *r = new Record{};
    r->id = id;
    r->groupHandle = groupHandle;
    r->name = ZOQ_NullStringId;
    r->handle = zoqFile.handleCounter++;
    r->lowDepth = 1;
    r->highDepth = -1;
    list.push_back(r);
    return r;
}
} // namespace

ZOQWrite_Stack *ZOQWrite_AddStack(uint64_t id, uint64_t groupHandle) {
    // Does not look for an existing stack. ZOQWrite_FindStack returns the first match, so a second
    // stack with the same id and group would never be found; look before adding.
    return add_layered_record(zoqFile.stacks, id, groupHandle);
}

ZOQWrite_Stack *ZOQWrite_FindStack(uint64_t id, uint64_t groupHandle) {
    for (ZOQWrite_Stack *r : zoqFile.stacks)
        if (r->id == id && r->groupHandle == groupHandle) return r;
    return nullptr;
}

ZOQWrite_Generic *ZOQWrite_AddGeneric(uint64_t id, uint64_t groupHandle) {
    return add_layered_record(zoqFile.generics, id, groupHandle);
}

ZOQWrite_Generic *ZOQWrite_FindGeneric(uint64_t id, uint64_t groupHandle, bool *found) {
    for (ZOQWrite_Generic *r : zoqFile.generics) {
        if (r->id == id && r->groupHandle == groupHandle) {
            if (found) *found = true;
            return r;
        }
    }
    if (found != nullptr) {
        *found = false;
        return nullptr;
    }
    gen_fatal(1, "unmatched generic");
}

// ---- Executables and functions ----

ZOQWrite_Executable *ZOQWrite_Executable_At(uint64_t index) {
    return index < zoqFile.executables.size() ? zoqFile.executables[index] : nullptr;
}

uint64_t ZOQWrite_GetFunction(uint64_t exeNameId) {
    ZOQWrite_State &s = zoqFile;
    // An executable is known by the offset of its name. A null name gets ZOQ_NoIndex instead, so
    // all functions without an executable name share one entry.
    uint64_t key = ZOQ_StringIdIsNull(exeNameId) ? ZOQ_NoIndex : ZOQ_StringIdOffset(exeNameId);
    if (s.exeCache != nullptr && s.exeCache->key == key) {
        // The cache holds the record, but callers need its position, so the list is still searched
        // for it.
        for (size_t i = 0; i < s.executables.size(); i++)
            if (s.executables[i] == s.exeCache) return i;
    }
    for (size_t i = 0; i < s.executables.size(); i++) {
        if (s.executables[i]->key == key) {
            s.exeCache = s.executables[i];
            return i;
        }
    }
    auto *exe = new ZOQWrite_Executable{};
    exe->key = key;
    exe->functions.reserve(zoqSettings.initialFunctionBuffer);
    s.executables.push_back(exe);
    s.exeCache = exe;
    ZOQ_ItemKey itemKey{key, 0, 0};
    uint8_t block[ZOQ_ItemKindBlockSize] = {};
    ZOQWrite_Item *item = ZOQWrite_CreateItem(exeNameId, ZOQ_KindExecutable, 0, 0, &itemKey, block, 0,
                                              ZOQ_NullStringId);
    exe->item = ZOQ_IndexOfItem(item);
    if (!item->suppressed) {
        // The functions' tree keeps its reference in subRef, and ZOQWrite_PackItemRecord puts that
        // into the item's record at the same offset.
        item->subTree = ZOQ_TreeCreate(false, &s.fw, &item->subRef, item->filePos + ZOQ_ItemFunctionsAt,
                                       ZOQ_FunctionRecordSize, s.metadata.rawPageSize, s.metadata.branchPageSize);
    }
    return s.executables.size() - 1;
}

void ZOQWrite_DeferEntry(ZOQWrite_Executable *exe, const ZOQ_Entry *fdl, ZOQWrite_Vas *vas) {
    // The count now differs from sortedCount, so the next search sorts again. Growth may move the
    // entries, so a pointer from an earlier ZOQWrite_FindFunction must not be kept across this
    // call.
    exe->functions.push_back(*fdl);
    exe->lastVas = vas ? vas->handle : 0;
}

const ZOQ_Entry *ZOQWrite_FindFunction(ZOQWrite_Executable *exe, uint64_t address) {
    if (exe == nullptr || exe->functions.empty()) return nullptr;
    if (exe->sortedCount != exe->functions.size()) {
        // Sorts a list of positions and leaves the entries in the order of their declaration. Of
        // functions with the same low address the later one comes last, and is the one found.
        exe->order.resize(exe->functions.size());
        for (uint32_t i = 0; i < exe->order.size(); i++) exe->order[i] = i;
        std::stable_sort(exe->order.begin(), exe->order.end(), [exe](uint32_t x, uint32_t y) {
            return exe->functions[x].data.fdl.low < exe->functions[y].data.fdl.low;
        });
        exe->sortedCount = static_cast<uint32_t>(exe->functions.size());
    }
    // The last function starting at or below the address.
    auto it = std::upper_bound(exe->order.begin(), exe->order.end(), address, [exe](uint64_t a, uint32_t i) {
        return a < exe->functions[i].data.fdl.low;
    });
    // With functions starting at 100 and 200, address 150 stops at 200 and takes the one before
    // it; address 50 stops at the first and has none.
    if (it == exe->order.begin()) return nullptr;
    const ZOQ_Entry &f = exe->functions[*(it - 1)];
    // The high address is exclusive: a function from 100 to 150 holds 149 but not 150.
    return address < f.data.fdl.high ? &f : nullptr;
}

const ZOQ_Entry *ZOQWrite_FindDeferred(ZOQWrite_Vas *vas, uint64_t address) {
    if (vas == nullptr) return nullptr;
    return ZOQWrite_FindFunction(ZOQWrite_Executable_At(vas->executable), address);
}

uint64_t ZOQWrite_FindDeferredById(ZOQWrite_Vas *vas, uint64_t address, uint64_t *signature) {
    const ZOQ_Entry *f = ZOQWrite_FindDeferred(vas, address);
    // The signature is set on a miss too, to 0, so the caller never reads an old value.
    if (signature != nullptr) *signature = f ? ZOQ_SignatureOfStringId(f->data.fdl.name) : 0;
    return f ? f->data.fdl.index : ZOQ_NoIndex;
}

bool ZOQWrite_VasOf(ZOQWrite_Vas *, ZOQWrite_Executable *exe, uint64_t address) {
    // The answer depends on the executable alone; the address space plays no part in it.
    return ZOQWrite_FindFunction(exe, address) != nullptr;
}

// ---- Generic types ----

void ZOQWrite_AddGenericType(uint64_t id, ZOQ_GenericType *type, uint64_t extra) {
    // The list takes over the type, which ZOQWrite_FreeItems frees. Ids are not compared here, and
    // a search returns the first entry with the id.
    zoqFile.genericTypes.push_back(ZOQWrite_GenericTypeEntry{type, id, extra});
}

ZOQ_GenericType *ZOQWrite_FindGenericType(uint64_t id, uint64_t *extra) {
    for (const ZOQWrite_GenericTypeEntry &e : zoqFile.genericTypes) {
        if (e.id == id) {
            if (extra != nullptr) *extra = e.extra;
            return e.type;
        }
    }
    return nullptr;
}

void ZOQWrite_FreeItems() {
    ZOQWrite_State &s = zoqFile;
    for (ZOQWrite_Item *item : s.items) {
        // Trees go before their item, because they were given pointers to references that lie
        // inside it.
        for (ZOQ_TreeRoot *t : item->trees) ZOQ_TreeDestroy(t);
        ZOQ_TreeDestroy(item->subTree);
        ZOQ_SummaryFreeItem(item);
        gen_free_hook(item);
    }
    s.items.clear();
    // Records are deleted through the lists of all records only. The id indices point to the same
    // records and lack the removed ones, so they are just cleared.
    for (ZOQWrite_Swt *r : s.swtAll) delete r;
    for (ZOQWrite_Hwt *r : s.hwtAll) delete r;
    for (ZOQWrite_Vas *r : s.vasAll) delete r;
    for (ZOQWrite_Executable *r : s.executables) delete r;
    for (ZOQWrite_Stack *r : s.stacks) delete r;
    for (ZOQWrite_Generic *r : s.generics) delete r;
    for (ZOQWrite_GenericTypeEntry &e : s.genericTypes) ZOQ_GenericTypeFree(e.type);
    s.swtAll.clear();
    s.swtIndex.clear();
    s.hwtAll.clear();
    s.vasAll.clear();
    s.vasIndex.clear();
    s.executables.clear();
    s.stacks.clear();
    s.generics.clear();
    s.genericTypes.clear();
    // The caches point to records deleted above, and a lookup would read them before it searched
    // the lists.
    s.swtCache = nullptr;
    s.vasCache = nullptr;
    s.exeCache = nullptr;
}
