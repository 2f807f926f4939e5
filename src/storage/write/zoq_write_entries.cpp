/*
 * Carries trace entries from ZOQWrite_AddEntries into the open file, working on the shared state
 * zoqFile. Metadata entries go straight to ZOQWrite_HandleMetadata, whose handlers declare items,
 * tasks, types and lifetimes. Data entries pass an order check, move the file's time bounds, find
 * their item by kind and key, and are packed and appended as records. Data has to arrive newest
 * first, so the first data entry marks the end of the input and later ones reach back in time.
 * Declarations must precede what refers to them, since several handlers end the process on an
 * unknown reference. The wrappers at the end build single entries and take the same path.
 */
#include "storage/write/zoq_write_entries.h"

#include <cmath>
#include <cstring>

#include "foundation/genout.h"
#include "storage/common/cvtswitch.h"
#include "storage/write/zoq_write.h"
#include "storage/write/zoq_write_hooks.h"
#include "storage/write/zoq_write_items.h"
#include "storage/write/zoq_write_strings.h"

namespace {

// Bounds the warnings of ZOQWrite_CheckDataOrder; entries beyond the fifth are still dropped, just
// without a message.
constexpr uint32_t kMaxOutOfOrderWarnings = 5;
// Caps the levels handle_sdl makes in advance: a stack declared with 100 levels gets 64 now, and
// handle_stack creates deeper ones when an entry reaches them.
constexpr uint32_t kMaxPrecreatedLevels = 64;

ZOQWrite_State &S() { return zoqFile; }


// The put helpers take offsets counted from the start of the whole item record, as the
// ZOQ_Item...At constants are, and subtract where the kind block begins, because the handlers fill
// only that block. An offset must therefore lie inside the kind block.
void put64(uint8_t *block, uint32_t at, uint64_t v) { ZOQ_PutU64(block + (at - ZOQ_ItemKindBlockOffset), v); }
void put32(uint8_t *block, uint32_t at, uint32_t v) { ZOQ_PutU32(block + (at - ZOQ_ItemKindBlockOffset), v); }
void put16(uint8_t *block, uint32_t at, uint16_t v) { ZOQ_PutU16(block + (at - ZOQ_ItemKindBlockOffset), v); }
void put8(uint8_t *block, uint32_t at, uint8_t v) { block[at - ZOQ_ItemKindBlockOffset] = v; }

ZOQ_StringId intern_const(const char *text) { return ZOQWrite_StringId(text, true, nullptr); }

// A derived Status item of the built-in core-state enumeration.
ZOQWrite_Item *create_core_state_item(uint64_t name, const ZOQ_ItemKey &key, uint64_t owner, uint64_t vas) {
    // Derived items share the Status kind with the tasks' own items, so the second key part keeps
    // them apart: 0 is a task's status, 1 its binary status, 2 an address space, 3 a hardware
    // thread and 4 the system load. A new derived item needs a number of its own, or its key could
    // equal another's.
    uint16_t code = ZOQWrite_DeclareCoreStateEnum();
    uint8_t block[ZOQ_ItemKindBlockSize] = {};
    put64(block, ZOQ_ItemOwnerIdAt, owner);
    put64(block, ZOQ_ItemVasIdAt, vas);
    put16(block, ZOQ_ItemStatusEnumAt, code);
    return ZOQWrite_CreateItem(name, ZOQ_KindStatus, ZOQ_RawDataSize[ZOQ_KindStatus], ZOQ_SumDataSize[ZOQ_KindStatus],
                               &key, block, ZOQ_TransFrom, ZOQ_NullStringId);
}

// Links an address space to its executable. The index is stored even when no mapping record can be
// written, so handle_fdl can still reach the executable through the address space.
void map_executable(ZOQWrite_Vas *vas, ZOQ_StringId exeName) {
    vas->executable = ZOQWrite_GetFunction(exeName);
    ZOQWrite_Item *asItem = ZOQ_ItemFromIndex(vas->item);
    ZOQWrite_Executable *exe = ZOQWrite_Executable_At(vas->executable);
    // A frozen or suppressed address space has no mapping tree.
    if (asItem == nullptr || asItem->subTree == nullptr) return;
    uint8_t record[ZOQ_MappingRecordSize];
    ZOQ_MappingRecord m{ZOQWrite_ItemRef(exe->item), 0};
    ZOQ_MappingRecordEncode(record, &m);
    addToStream(&S().fw, asItem->subTree, record, sizeof record, 0);
    asItem->changed = 1;
}

// A zero field means "not given" and leaves the current value, so several partial entries add up.
// With a frequency of 1000 already set, an entry holding only tscOrigin keeps the 1000; it also
// means that no field can be set back to 0 this way.
void handle_tgt(const ZOQ_Entry *e) {
    ZOQ_Metadata &m = S().metadata;
    const ZOQ_EntryTGT &t = e->data.tgt;
    if (t.frequency) m.frequency = t.frequency;
    if (t.absoluteTsc) m.absoluteTsc = t.absoluteTsc;
    if (t.absoluteSeconds) m.absoluteTime.seconds = static_cast<int64_t>(t.absoluteSeconds);
    if (t.absoluteFraction) m.absoluteTime.fraction = t.absoluteFraction;
    if (t.targetWordB) m.targetWordB = t.targetWordB;
    if (t.tscOrigin) m.tscOrigin = t.tscOrigin;
    if (t.targetWordA) m.targetWordA = t.targetWordA;
    if (t.tscInterpolationBits) m.tscInterpolationBits = t.tscInterpolationBits;
}

// A first declaration creates the address space with its item and mapping tree. A repeated one
// fills in an executable that was still unknown and updates the two words; its name and other
// fields are ignored.
void handle_adl(const ZOQ_Entry *e) {
    const ZOQ_EntryADL &d = e->data.adl;
    ZOQWrite_Vas *vas = ZOQ_FindVas(d.id);
    if (vas == nullptr) {
        vas = ZOQWrite_AddVas(e);
        uint8_t block[ZOQ_ItemKindBlockSize] = {};
        put64(block, ZOQ_ItemOwnerIdAt, vas->handle);
        put8(block, ZOQ_ItemAsByteAt, d.byte73);
        put64(block, ZOQ_ItemAsWordAAt, d.wordA);
        put64(block, ZOQ_ItemAsWordBAt, d.wordB);
        ZOQ_ItemKey key{d.id, 0, 0};
        ZOQWrite_Item *item = ZOQWrite_CreateItem(d.name, ZOQ_KindAddressSpace, 1, 1, &key, block, 0, ZOQ_NullStringId);
        // Suppressed and frozen items get no tree, which is what map_executable tests for before
        // it writes.
        if (!item->suppressed && !item->frozen && item->subTree == nullptr) {
            item->subTree = ZOQ_TreeCreate(false, &S().fw, &item->subRef, item->filePos + ZOQ_ItemMappingsAt,
                                           ZOQ_MappingRecordSize, S().metadata.rawPageSize,
                                           S().metadata.branchPageSize);
        }
        // Has to come after the tree is created: map_executable writes its mapping record only
        // into an existing tree and would otherwise return with the record left out.
        if (!ZOQ_StringIdIsNull(d.exeName)) map_executable(vas, d.exeName);
        if (cvtswitch.value[CVT_CreateBinaryStatuses]) {
            ZOQ_ItemKey skey{d.id, 2, 0};
            create_core_state_item(d.name, skey, vas->handle, vas->handle);
        }
        return;
    }
    // The first executable stays: once vas->executable holds an index, another name in a later
    // declaration has no effect.
    if (!ZOQ_StringIdIsNull(d.exeName) && vas->executable == ZOQ_NoIndex) {
        vas->decl.data.adl.exeName = d.exeName;
        map_executable(vas, d.exeName);
    }
    if (ZOQWrite_Item *item = ZOQ_ItemFromIndex(vas->item)) {
        ZOQ_ItemPutU64(&item->rec, ZOQ_ItemAsWordAAt, d.wordA);
        ZOQ_ItemPutU64(&item->rec, ZOQ_ItemAsWordBAt, d.wordB);
        item->changed = 1;
    }
}

// Declares a hardware thread once; a second declaration of the same id is ignored. With the binary
// statuses switched on it also sets up the "System" status items.
void handle_cdl(const ZOQ_Entry *e) {
    ZOQWrite_State &s = S();
    const ZOQ_EntryCDL &d = e->data.cdl;
    if (ZOQ_FindHwt(d.id) != nullptr) return;
    // Must be read before ZOQWrite_AddHwt, after which the list is no longer empty.
    bool first = s.hwtAll.empty();
    ZOQWrite_Hwt *hwt = ZOQWrite_AddHwt(e);
    uint8_t block[ZOQ_ItemKindBlockSize] = {};
    put64(block, ZOQ_ItemOwnerIdAt, hwt->handle);
    put32(block, ZOQ_ItemCoreWordAAt, static_cast<uint32_t>(d.id));
    put32(block, ZOQ_ItemCoreWordBAt, 0);
    ZOQ_ItemKey key{d.id, 0, 0};
    ZOQWrite_CreateItem(d.name, ZOQ_KindCore, ZOQ_RawDataSize[ZOQ_KindCore], ZOQ_SumDataSize[ZOQ_KindCore], &key, block,
                        d.transType, ZOQ_NullStringId);
    if (cvtswitch.value[CVT_CreateBinaryHwtStatuses]) {
        ZOQWrite_DeclareCoreStateEnum();
        // Without CVT_CreateSystemLoad the threads share one "System" item: of three threads, the
        // first creates it and the other two point at it through systemStatusItem. With the switch
        // on, each thread gets its own, keyed by its id.
        if (first || cvtswitch.value[CVT_CreateSystemLoad]) {
            ZOQ_ItemKey skey{d.id, 3, 0};
            ZOQWrite_Item *item = create_core_state_item(intern_const("System"), skey, hwt->handle, 0);
            if (first) s.systemStatusItem = ZOQ_IndexOfItem(item);
        } else {
            hwt->binaryStatusItem = s.systemStatusItem;
        }
        // Index 0 stands for "none yet", which limits the load item to one per file; its key
        // therefore carries no thread id.
        if (cvtswitch.value[CVT_CreateSystemLoad] && s.systemLoadItem == 0) {
            ZOQ_ItemKey lkey{0, 4, 0};
            create_core_state_item(intern_const("System Load"), lkey, 0, 0);
        }
    }
}

// Declares a variable. Bit 15 of the value type marks the key of a declared enumeration, not a
// plain type; such a variable becomes a String Variable item, so its data must come as ZOQ_STR
// entries, because ZOQWrite_HandleData drops data whose kind differs from the item's.
void handle_vdl(const ZOQ_Entry *e) {
    const ZOQ_EntryVDL &d = e->data.vdl;
    uint64_t group = ZOQWrite_GroupHandle(d.groupType, d.groupId, nullptr);
    uint16_t valueType = d.valueType;
    bool enumTyped = false;
    if (valueType & 0x8000) {
        uint16_t code = 0;
        // The enumeration has to be declared before any variable that uses it. The message shows
        // the key without bit 15, so 0x8003 is reported as 3.
        if (!ZOQWrite_EnumCode(valueType, &code)) gen_fatal(1, "enum undefined %u", valueType & 0x7FFFu);
        valueType = code;
        enumTyped = true;
    }
    uint8_t block[ZOQ_ItemKindBlockSize] = {};
    put64(block, ZOQ_ItemOwnerIdAt, S().handleCounter++);
    put64(block, ZOQ_ItemVasIdAt, group);
    put16(block, ZOQ_ItemValueTypeAt, valueType);
    uint64_t lo = 0, hi = 0;
    // Gives the value range its starting bounds for this type; ZOQWrite_HandleData widens them
    // with the values it records.
    ZOQ_InitRange(valueType, &lo, &hi);
    put64(block, ZOQ_ItemMinValueAt, lo);
    put64(block, ZOQ_ItemMaxValueAt, hi);
    bool isString = enumTyped || valueType == ZOQ_VT_STRING;
    uint32_t kind = isString ? ZOQ_KindStringVariable : ZOQ_KindVariable;
    ZOQ_ItemKey key{d.id, group, 0};
    ZOQWrite_Item *item =
        ZOQWrite_CreateItem(d.name, kind, ZOQ_RawDataSize[kind], ZOQ_SumDataSize[kind], &key, block, d.transType, d.second);
    // Tells ZOQWrite_HandleData to translate the incoming number and ZOQWrite_PackValue to take
    // the value from the number instead of a string id.
    if (enumTyped) item->enumValued = 1;
    if (cvtswitch.value[CVT_CombinedGroupSignals]) ZOQWrite_GroupSignal(item->rec.name, group, &item->groupItem);
}

// Fills the kind block that a task's items share, from the declaration stored in swt, so
// ZOQWrite_AddSwt has to run first. Without an address space the reference is 0.
void status_block(uint8_t *block, const ZOQWrite_Swt *swt, const ZOQWrite_Vas *vas, uint16_t enumCode) {
    const ZOQ_EntryTDL &d = swt->decl.data.tdl;
    put64(block, ZOQ_ItemOwnerIdAt, swt->handle);
    put64(block, ZOQ_ItemVasIdAt, vas ? vas->handle : 0);
    put64(block, ZOQ_ItemStatusWordAt, d.word64);
    put8(block, ZOQ_ItemStatusByteAt, d.byte72);
    put16(block, ZOQ_ItemStatusEnumAt, enumCode);
    // Declared goes to bit 0 and hidden to bit 1, so a task that is both gets 3 and one that is
    // only hidden gets 2.
    put8(block, ZOQ_ItemStatusBitsAt, static_cast<uint8_t>((d.declared & 1) | (d.hidden & 1) << 1));
    put64(block, ZOQ_ItemStatusTailAt, d.word80);
}

void rename_item(uint32_t index, uint64_t name) {
    if (ZOQWrite_Item *item = ZOQ_ItemFromIndex(index)) {
        item->rec.name = name;
        item->changed = 1;
    }
}

// Declares a task and its status, event and transfer items, plus a binary status when switched on.
// For a task already known, only its name can change.
void handle_tdl(const ZOQ_Entry *e) {
    // Works on a copy, because the flags may be changed below and the changed form is the one the
    // task has to keep.
    ZOQ_Entry decl = *e;
    ZOQ_EntryTDL &d = decl.data.tdl;
    ZOQWrite_Vas *vas = ZOQ_FindVas(d.vasId);
    // The lines after a failed check use the pointer without another test; they rely on gen_fatal
    // not returning.
    if (vas == nullptr) gen_fatal(1, "unmatched virtual AS");
    ZOQWrite_Swt *swt = ZOQ_FindSwt(d.id);
    if (swt != nullptr) {
        ZOQWrite_Item *status = ZOQ_ItemFromIndex(swt->statusItem);
        // A rename is taken only when the status item's task type is 1 and the new name is neither
        // null nor the current one. Other tasks keep their first name without a message.
        if (status != nullptr && ZOQ_ItemGetU8(&status->rec, ZOQ_ItemSwtTypeAt) == 1 && !ZOQ_StringIdIsNull(d.name) &&
            d.name != status->rec.name) {
            rename_item(swt->statusItem, d.name);
            rename_item(swt->eventItem, d.name);
            rename_item(swt->binaryStatusItem, d.name);
            // Call-stack items follow a new name only when the entry asks for it, so by default
            // they keep the name they had.
            if (d.rename)
                for (uint32_t index : swt->callstackItems) rename_item(index, d.name);
            swt->decl.data.tdl.name = d.name;
        }
        return;
    }
    // Clears both bits before the task is stored, so neither the status blocks nor the hidden flag
    // set further down can hide it.
    if (cvtswitch.value[CVT_ShowAllTasks]) {
        d.declared &= ~1;
        d.hidden &= ~1;
    }
    swt = ZOQWrite_AddSwt(&decl);
    uint16_t enumCode = 0;
    // Unlike in handle_vdl, an enumeration that cannot be resolved does not end the process here.
    if (d.statusEnum & 0x8000) ZOQWrite_EnumCode(d.statusEnum, &enumCode);
    uint8_t block[ZOQ_ItemKindBlockSize] = {};
    status_block(block, swt, vas, enumCode);
    ZOQ_ItemKey key{d.id, 0, 0};
    // The raw sizes have to match what ZOQWrite_PackValue writes after the time: a status takes 2
    // + 2 = 4 bytes, an event three 8-byte words = 24, a transfer three 4-byte words = 12. The
    // three items can share one key because data finds its item by kind as well as key.
    ZOQWrite_Item *status = ZOQWrite_CreateItem(d.name, ZOQ_KindStatus, 4, 16, &key, block, d.transType, ZOQ_NullStringId);
    if (d.hidden & 1) status->rec.flags |= ZOQ_ItemHidden;
    ZOQWrite_CreateItem(d.name, ZOQ_KindEvent, 24, 8, &key, block, d.transType, ZOQ_NullStringId);
    ZOQWrite_CreateItem(d.name, ZOQ_KindTransfer, 12, 8, &key, block, d.transType, ZOQ_NullStringId);
    if (cvtswitch.value[CVT_CreateBinaryStatuses]) {
        uint8_t binary[ZOQ_ItemKindBlockSize] = {};
        status_block(binary, swt, vas, ZOQWrite_DeclareCoreStateEnum());
        ZOQ_ItemKey bkey{d.id, 1, 0};
        ZOQWrite_CreateItem(d.name, ZOQ_KindStatus, 4, 16, &bkey, binary, ZOQ_TransFrom, ZOQ_NullStringId);
    }
}

// Declares a function of an executable, found through the address space when vasId is not 0 and
// otherwise by exeName. A function whose low address the executable already has is ignored. The
// entry is not const, because its index is filled in before it is deferred.
void handle_fdl(ZOQ_Entry *e) {
    ZOQ_EntryFDL &d = e->data.fdl;
    uint64_t exeIndex = ZOQ_NoIndex;
    ZOQWrite_Vas *vas = nullptr;
    if (d.vasId != 0) {
        vas = ZOQ_FindVas(d.vasId);
        if (vas == nullptr) gen_fatal(1, "unmatched virtual AS");
        // An address space declared without an executable takes it from the first function that
        // names it.
        if (vas->executable == ZOQ_NoIndex) map_executable(vas, d.exeName);
        exeIndex = vas->executable;
    } else {
        exeIndex = ZOQWrite_GetFunction(d.exeName);
    }
    ZOQWrite_Executable *exe = ZOQWrite_Executable_At(exeIndex);
    if (ZOQWrite_FindFunction(exe, d.low) != nullptr) return;
    ZOQWrite_Item *item = ZOQ_ItemFromIndex(exe->item);
    // The index is the function's place in the executable's table. Without a tree, the functions
    // kept in memory give the count.
    d.index = exe->functions.size();
    if (item != nullptr && item->subTree != nullptr) {
        // Read before the record is appended: with 7 functions in the table, the new one gets
        // index 7.
        d.index = item->subRef.numEntries;
        uint8_t record[ZOQ_FunctionRecordSize];
        ZOQ_FunctionRecord f{d.name, d.low, d.high};
        ZOQ_FunctionRecordEncode(record, &f);
        addToStream(&S().fw, item->subTree, record, sizeof record, 0);
        item->changed = 1;
    }
    ZOQWrite_DeferEntry(exe, e, vas);
}

// Feeds the stored push entry count times at one time. Each push after the first goes one level
// deeper, so starting with no levels at depth 0, a count of 3 creates depths 0, 1 and 2.
void submit_stack_levels(ZOQWrite_Stack *stack, uint32_t count, uint64_t time) {
    for (uint32_t i = 0; i < count; i++) {
        ZOQ_Entry level = stack->pending;
        level.time = time;
        ZOQWrite_HandleData(&level);
    }
}

// Declares a stack once; a repeated declaration is ignored whole, its level count included.
void handle_sdl(const ZOQ_Entry *e) {
    const ZOQ_EntrySDL &d = e->data.sdl;
    uint64_t group = ZOQWrite_GroupHandle(d.groupType, d.groupId, nullptr);
    ZOQWrite_Stack *stack = ZOQWrite_FindStack(d.id, group);
    if (stack != nullptr) return;
    stack = ZOQWrite_AddStack(d.id, group);
    // Name and flag must be set before any level is submitted, since handle_stack copies them into
    // the items it creates.
    stack->name = d.name;
    stack->flag = d.flag;
    if (d.levels != 0) {
        uint32_t n = d.levels < kMaxPrecreatedLevels ? d.levels : kMaxPrecreatedLevels;
        ZOQ_Entry level{};
        level.type = ZOQ_STK;
        level.data.stk.id = d.id;
        level.data.stk.groupType = d.groupType;
        level.data.stk.groupId = d.groupId;
        level.data.stk.text = ZOQ_NullStringId;
        stack->pending = level;
        // Levels need a time for their records. Before the first data entry there is none, so the
        // count waits in pendingRepeat until ZOQWrite_FilterDataEntry submits them with that
        // entry's time.
        if (S().dataSeen) submit_stack_levels(stack, n, S().currentTime);
        else stack->pendingRepeat = n;
    }
    if (cvtswitch.value[CVT_CombinedGroupSignals]) ZOQWrite_GroupSignal(d.name, group, &stack->groupItem);
}

// Declares a generic signal of a type built by handle_gtf. Declaring it again reuses the existing
// object and replaces its name, type and extra word.
void handle_gdl(const ZOQ_Entry *e) {
    const ZOQ_EntryGDL &d = e->data.gdl;
    uint64_t group = ZOQWrite_GroupHandle(d.groupType, d.groupId, nullptr);
    uint64_t extra = 0;
    ZOQ_GenericType *type = ZOQWrite_FindGenericType(d.typeId, &extra);
    if (type == nullptr) gen_fatal(1, "generic declared with unknown type");
    bool known = false;
    ZOQWrite_Generic *generic = ZOQWrite_FindGeneric(d.id, group, &known);
    if (generic == nullptr) generic = ZOQWrite_AddGeneric(d.id, group);
    generic->name = d.name;
    generic->type = type;
    generic->extra = extra;
    uint8_t block[ZOQ_ItemKindBlockSize] = {};
    put64(block, ZOQ_ItemOwnerIdAt, generic->handle);
    put64(block, ZOQ_ItemVasIdAt, group);
    put64(block, ZOQ_ItemGenericTypeAt, extra);
    ZOQ_ItemKey key{d.id, group, 0};
    // The type's sizes are read at this point, so all of its fields have to be declared before the
    // first signal that uses it.
    ZOQWrite_Item *item = ZOQWrite_CreateItem(d.name, ZOQ_KindGeneric, type->rawDataSize, type->sumDataSize, &key, block,
                                              0, ZOQ_NullStringId);
    item->genericType = type;
    // A low bound above the high one means no depth yet. Generic data is recorded at depth 0, so
    // the range becomes 0 to 0.
    if (generic->lowDepth > generic->highDepth) generic->lowDepth = generic->highDepth = 0;
}

// Sets the begin or the end of one item and clears the flag that tied that side to the start or
// end of the input. An index without an item is passed over, so callers can hand in optional items
// unchecked.
void apply_lifetime(uint32_t index, uint32_t lifetime, uint64_t time) {
    ZOQWrite_Item *item = ZOQ_ItemFromIndex(index);
    if (item == nullptr) return;
    if (lifetime == ZOQ_BEGIN_AT_SPECIFIED || lifetime == ZOQ_CREATE_AT_SPECIFIED) {
        item->rec.beginTsc = time;
        item->beginSet = 1;
        item->rec.flags &= ~ZOQ_ItemAtInputStart;
        if (lifetime == ZOQ_CREATE_AT_SPECIFIED) item->rec.flags |= ZOQ_ItemCreatedAt;
    } else {
        item->rec.endTsc = time;
        // endSet also protects this time: ZOQWrite_FilterDataEntry gives the first data time only
        // to items whose end is still open.
        item->endSet = 1;
        item->rec.flags &= ~ZOQ_ItemAtInputEnd;
        if (lifetime == ZOQ_DESTROY_AT_SPECIFIED) item->rec.flags |= ZOQ_ItemDestroyedAt;
    }
    item->changed = 1;
}

// Applies a begin or end time to the items of a target. Ends that follow the input or the file are
// refused, since only an explicit time can be applied here.
void handle_ibe(const ZOQ_Entry *e) {
    const ZOQ_EntryIBE &d = e->data.ibe;
    uint32_t lt = d.lifetime;
    if (lt == ZOQ_END_AT_INPUT_END || lt == ZOQ_END_AT_ZOQ_END) gen_fatal(1, "unsupported IBE type");
    bool begins = lt == ZOQ_BEGIN_AT_SPECIFIED || lt == ZOQ_CREATE_AT_SPECIFIED;
    switch (d.targetType) {
    case ZOQ_TDL:
    case ZOQ_FNC:
    case ZOQ_STS:
    case ZOQ_EVT: {
        ZOQWrite_Swt *swt = ZOQ_FindSwt(d.targetId);
        if (swt == nullptr) gen_fatal(1, "unmatched sw thread");
        // ZOQ_TDL bounds the status, binary status, event and transfer items; ZOQ_STS takes only
        // the first two and ZOQ_EVT only the event item. ZOQ_FNC touches none of them and acts
        // through the task's marks and call-stack items.
        if (d.targetType == ZOQ_TDL || d.targetType == ZOQ_STS) {
            apply_lifetime(swt->statusItem, lt, e->time);
            apply_lifetime(swt->binaryStatusItem, lt, e->time);
        }
        if (d.targetType == ZOQ_TDL || d.targetType == ZOQ_EVT) apply_lifetime(swt->eventItem, lt, e->time);
        if (d.targetType == ZOQ_TDL) apply_lifetime(swt->transferItem, lt, e->time);
        // The task's lifetime marks, which its call-stack items take, come
        // only from lifetimes of the task as a whole or of its calls: one
        // aimed at the event or status items bounds those items alone.
        bool marks = d.targetType == ZOQ_TDL || d.targetType == ZOQ_FNC;
        if (begins) {
            if (marks) {
                swt->beginTime = e->time;
                swt->beginSet = 1;
                if (lt == ZOQ_CREATE_AT_SPECIFIED) swt->createdAt = 1;
                // Call-stack items and the stack dump are handled at the first begin only; a later
                // one still replaces the task's stored begin time.
                if (!swt->beginApplied) {
                    swt->beginApplied = 1;
                    for (uint32_t index : swt->callstackItems) apply_lifetime(index, lt, e->time);
                    ZOQWrite_ProcessStackDump(swt, lt == ZOQ_CREATE_AT_SPECIFIED ? uint32_t{ZOQ_ItemCreatedAt} : 0u);
                }
            }
            // Since time runs backwards, nothing older can belong to a task that was just created,
            // and its id becomes free for an earlier task. This has to stay the last step, because
            // swt is used until here.
            if (lt == ZOQ_CREATE_AT_SPECIFIED) ZOQ_RemoveSwt(d.targetId);
        } else if (marks) {
            // An end is only noted on the task; unlike a begin, it is not applied here to
            // call-stack items that already exist.
            swt->endTime = e->time;
            swt->endSet = 1;
            if (lt == ZOQ_DESTROY_AT_SPECIFIED) swt->destroyedAt = 1;
        }
        break;
    }
    case ZOQ_VDL: {
        ZOQ_ItemKey key{d.targetId, ZOQWrite_GroupHandle(d.groupType, d.groupId, nullptr), 0};
        apply_lifetime(ZOQ_IndexOfItem(ZOQWrite_FindIndexedItem(S().keys, &key)), lt, e->time);
        break;
    }
    case ZOQ_CDL: {
        ZOQWrite_Hwt *hwt = ZOQ_FindHwt(d.targetId);
        if (hwt == nullptr) gen_fatal(1, "unmatched HWT");
        // Without per-thread system items this index can be the "System" item that several threads
        // share, so the time then applies to all of them.
        apply_lifetime(hwt->binaryStatusItem, lt, e->time);
        for (uint32_t index : hwt->coreItems) apply_lifetime(index, lt, e->time);
        break;
    }
    case ZOQ_ADL: {
        ZOQWrite_Vas *vas = ZOQ_FindVas(d.targetId);
        if (vas == nullptr) gen_fatal(1, "unmatched VAS");
        apply_lifetime(vas->item, lt, e->time);
        apply_lifetime(vas->statusItem, lt, e->time);
        // Frees the id for an older address space, as for tasks, after its items have got their
        // times.
        if (lt == ZOQ_CREATE_AT_SPECIFIED) ZOQ_RemoveVas(d.targetId);
        break;
    }
    default:
        break;
    }
}

void set_status_bit(ZOQWrite_Item *item, uint8_t bit, bool on) {
    uint8_t bits = ZOQ_ItemGetU8(&item->rec, ZOQ_ItemStatusBitsAt);
    bits = on ? (bits | bit) : (bits & ~bit);
    ZOQ_ItemPutU8(&item->rec, ZOQ_ItemStatusBitsAt, bits);
}

// Sets one property of the file or of an item. An item that is not found gives a warning and is
// skipped, while a property that does not fit the item's kind ends the process.
void handle_prp(const ZOQ_Entry *e) {
    ZOQWrite_State &s = S();
    const ZOQ_EntryPRP &d = e->data.prp;
    // The two keys that concern the whole file come before the item lookup, as they name no item.
    // The frozen flag stops ZOQWrite_FilterDataEntry from overwriting currentTsc with the time of
    // the next data entry.
    if (d.key == ZOQ_PROP_TSC_LOG_START) {
        s.metadata.currentTsc = d.value;
        s.currentTscFrozen = 1;
        return;
    }
    if (d.key == ZOQ_PROP_FILE_UNIQUIFIER) {
        s.metadata.fileUniquifier = d.value;
        return;
    }
    // Variables and generics are told apart by group as well as id, so their cases add the group
    // handle as the second key part; for the other kinds it stays 0.
    ZOQ_ItemKey key{d.id, 0, 0};
    ZOQWrite_Item *item = nullptr;
    switch (d.kind) {
    case ZOQ_KindVariable:
    case ZOQ_KindStringVariable:
        key.b = ZOQWrite_GroupHandle(d.groupType, d.groupId, nullptr);
        item = ZOQWrite_LookupItem(d.kind, &key, false);
        break;
    case ZOQ_KindGeneric: {
        key.b = ZOQWrite_GroupHandle(d.groupType, d.groupId, nullptr);
        bool found = false;
        ZOQWrite_FindGeneric(key.a, key.b, &found);
        if (found) item = ZOQWrite_LookupItem(d.kind, &key, false);
        break;
    }
    case ZOQ_KindStatus:
    case ZOQ_KindCore:
    case ZOQ_KindAddressSpace:
        item = ZOQWrite_LookupItem(d.kind, &key, false);
        break;
    default:
        gen_fatal(1, "attempted to get ID for unknown type");
    }
    if (item == nullptr) {
        gen_warning("set property failed to find item");
        return;
    }
    // The checks below go by the kind of the item found, not by the kind the entry named.
    uint32_t kind = item->rec.kind;
    // Properties stored as a byte keep only the low 8 bits: 0x101 is stored as 1 and 0x100 as 0.
    // Cases that test d.value look at the whole number.
    uint8_t value = static_cast<uint8_t>(d.value);
    auto need = [](bool ok) {
        if (!ok) gen_fatal(1, "wrong type for property");
    };
    switch (d.key) {
    case ZOQ_PROP_SWT_TYPE:
        need(kind == ZOQ_KindStatus);
        ZOQ_ItemPutU8(&item->rec, ZOQ_ItemSwtTypeAt, value);
        break;
    case ZOQ_PROP_VAR_IS_STATEFUL:
        need(kind == ZOQ_KindGeneric || kind == ZOQ_KindVariable || kind == ZOQ_KindStringVariable);
        if (kind == ZOQ_KindGeneric) ZOQ_ItemPutU8(&item->rec, ZOQ_ItemGenStatefulAt, value);
        else if (cvtswitch.value[CVT_AllowStatefulVelor]) ZOQ_ItemPutU8(&item->rec, ZOQ_ItemVarStatefulAt, value);
        break;
    case ZOQ_PROP_VAS_IS_KERNEL:
        need(kind == ZOQ_KindAddressSpace);
        ZOQ_ItemPutU8(&item->rec, ZOQ_ItemKernelAt, value);
        s.kernelVas = d.id;
        s.hasKernelVas = 1;
        break;
    case ZOQ_PROP_TRANS_TYPE: {
        // 1 selects ZOQ_TransFrom, 2 ZOQ_TransBoth, and every other value, 0 included,
        // ZOQ_TransTo. A task's binary status gets the same setting so that the two change at the
        // same edges.
        uint8_t t = d.value == 1 ? ZOQ_TransFrom : d.value == 2 ? ZOQ_TransBoth : ZOQ_TransTo;
        ZOQWrite_SetTransType(item, t);
        if (kind == ZOQ_KindStatus) {
            if (ZOQWrite_Swt *swt = ZOQ_FindSwt(d.id))
                if (ZOQWrite_Item *binary = ZOQ_ItemFromIndex(swt->binaryStatusItem)) {
                    ZOQWrite_SetTransType(binary, t);
                    binary->changed = 1;
                }
        }
        break;
    }
    case ZOQ_PROP_STATUS_TYPE: {
        need(kind == ZOQ_KindStatus);
        uint16_t code = 0;
        // A value without bit 15 is not an enumeration key; it and an unknown key both store code
        // 0 instead of failing.
        if (!(d.value & 0x8000) || !ZOQWrite_EnumCode(static_cast<uint16_t>(d.value), &code)) code = 0;
        ZOQ_ItemPutU16(&item->rec, ZOQ_ItemStatusEnumAt, code);
        break;
    }
    case ZOQ_PROP_LOG_ENABLED:
        need(kind == ZOQ_KindVariable);
        ZOQ_ItemPutU8(&item->rec, ZOQ_ItemLogEnabledAt, value);
        break;
    case ZOQ_PROP_SIGNAL_IS_HIDDEN:
        // A status item holds its hidden state twice, in the record flags and in its status bits,
        // and both have to change together.
        if (d.value) item->rec.flags |= ZOQ_ItemHidden;
        else item->rec.flags &= ~ZOQ_ItemHidden;
        if (kind == ZOQ_KindStatus) set_status_bit(item, ZOQ_StatusHidden, d.value != 0);
        break;
    case ZOQ_PROP_FAKE_CALLSTACK:
        need(kind == ZOQ_KindStatus);
        // The sense is reversed: 0 says that the call stack is real and sets the bit, while any
        // other value leaves the bit as it is.
        if (d.value == 0) set_status_bit(item, ZOQ_StatusRealStack, true);
        break;
    case ZOQ_PROP_BAD_STACK_DUMP:
        need(kind == ZOQ_KindStatus);
        // Can only be switched on: a value of 0 does not clear a bit set earlier.
        if (d.value) set_status_bit(item, ZOQ_StatusBadStackDump, true);
        break;
    case ZOQ_PROP_SKIP_CALLSTACK_MATCHING:
        need(kind == ZOQ_KindStatus);
        if (ZOQWrite_Swt *swt = ZOQ_FindSwt(d.id)) swt->skipCallstackMatching = 1;
        break;
    case ZOQ_PROP_UNDEBUGGABLE_TASK:
        need(kind == ZOQ_KindStatus);
        if (d.value) set_status_bit(item, ZOQ_StatusUndebuggable, true);
        break;
    default:
        gen_warning("unknown property key");
        // Returns before the item is marked as changed, because nothing was written to it.
        return;
    }
    item->changed = 1;
}

// Adds one field to a generic type; the first field creates the type. The record also goes to the
// file's field table, in the order of arrival.
void handle_gtf(const ZOQ_Entry *e) {
    ZOQWrite_State &s = S();
    const ZOQ_EntryGTF &d = e->data.gtf;
    ZOQ_FieldRecord f{};
    f.nameId = d.name;
    f.type = d.fieldType;
    f.size = d.size;
    f.displayFormat = d.displayFormat;
    f.statusEnum = d.statusEnum;
    f.last = d.last;
    f.summary = d.summary;
    // Only one of the two links applies, chosen by whether this is a summary field.
    f.rawIndex = d.summary ? d.summaryLink : d.rawLink;
    ZOQ_GenericType *type = ZOQWrite_FindGenericType(d.typeId, nullptr);
    if (type == nullptr) {
        type = ZOQ_GenericTypeAddField(nullptr, &f);
        // The count is taken before the record below is appended, so the type is registered under
        // the index of its first field: with 12 records in the table, it gets 12.
        ZOQWrite_AddGenericType(d.typeId, type, s.metadata.genericTypes.numEntries);
    } else {
        ZOQ_GenericTypeAddField(type, &f);
    }
    uint8_t record[ZOQ_FieldRecordSize];
    ZOQ_FieldRecordStore(record, &f);
    addToStream(&s.fw, s.genericTypeTable, record, sizeof record, 0);
}

// Callback that lets ZOQ_FieldSignature look up a status flag. Bit 15 is removed because
// ZOQ_EnumValueFlag takes the plain enumeration index, as in the status case of
// ZOQWrite_PackValue.
bool status_flag(void *, uint64_t statusEnum, uint16_t status) {
    return ZOQ_EnumValueFlag(static_cast<uint16_t>(statusEnum & 0x7FFF), status);
}

// Indexed by item kind, so the order must follow the ZOQ_Kind values.
constexpr const char *kKindNames[ZOQ_ItemKindCount] = {"Variable", "Core",          "Status", "Event",
                                                        "Callstack", "String Variable", "Address Space",
                                                        "Executable", "Stack",         "Generic", "Transfer"};

// The item kind a data entry type feeds.
uint32_t kind_of(uint32_t type) {
    // ZOQ_ItemKindCount is returned for types that feed no item; it is one past the last valid
    // kind and prints as "Unknown".
    switch (type) {
    case ZOQ_VAR: return ZOQ_KindVariable;
    case ZOQ_STR: return ZOQ_KindStringVariable;
    case ZOQ_STK: return ZOQ_KindStack;
    case ZOQ_FNC:
    case ZOQ_CSS:
    case ZOQ_CSE: return ZOQ_KindCallstack;
    case ZOQ_EVT: return ZOQ_KindEvent;
    case ZOQ_STS: return ZOQ_KindStatus;
    case ZOQ_XFR: return ZOQ_KindTransfer;
    case ZOQ_COR: return ZOQ_KindCore;
    case ZOQ_GEN: return ZOQ_KindGeneric;
    default: return ZOQ_ItemKindCount;
    }
}

// Stack entries: the stack's current depth picks (or creates) the level.
bool handle_stack(ZOQ_Entry *e) {
    ZOQ_EntrySTK &d = e->data.stk;
    uint64_t group = ZOQWrite_GroupHandle(d.groupType, d.groupId, nullptr);
    ZOQWrite_Stack *stack = ZOQWrite_FindStack(d.id, group);
    if (stack == nullptr) gen_fatal(1, "unmatched stack");
    // A push moves down first and then records at the new depth, while a pop records at the
    // current depth and moves up afterwards. From depth 0, a push is recorded at 1 and the next
    // pop also at 1, leaving 0. The very first push stays where it is, as there is no level yet to
    // go below.
    if (!d.pop && stack->lowDepth <= stack->highDepth) stack->currentDepth++;
    int32_t depth = stack->currentDepth;
    // Levels exist for the whole range from lowDepth to highDepth, so a depth outside it needs a
    // new item. Pops can take the depth below 0, which is why the range grows at both ends.
    if (depth < stack->lowDepth || depth > stack->highDepth) {
        uint8_t block[ZOQ_ItemKindBlockSize] = {};
        put64(block, ZOQ_ItemOwnerIdAt, stack->handle);
        put64(block, ZOQ_ItemVasIdAt, group);
        put32(block, ZOQ_ItemDepthAt, static_cast<uint32_t>(depth));
        // Widened with its sign, so depth -1 becomes all ones. ZOQWrite_HandleData builds its key
        // in the same way, and the two must agree for the level to be found.
        ZOQ_ItemKey key{d.id, group, static_cast<uint64_t>(static_cast<int64_t>(depth))};
        ZOQWrite_Item *item = ZOQWrite_CreateItem(stack->name, ZOQ_KindStack, 12, 8, &key, block, ZOQ_TransBoth,
                                                  ZOQ_NullStringId);
        if (stack->flag == 0) item->rec.flags |= ZOQ_ItemStackFlag;
        if (cvtswitch.value[CVT_CombinedGroupSignals]) item->groupItem = stack->groupItem;
        // Low above high marks a stack without levels; the first one sets both ends.
        if (stack->lowDepth > stack->highDepth) {
            stack->lowDepth = stack->highDepth = depth;
        } else {
            if (depth < stack->lowDepth) stack->lowDepth = depth;
            if (depth > stack->highDepth) stack->highDepth = depth;
        }
    }
    // Handed back in the entry, because ZOQWrite_HandleData uses it for the key and
    // ZOQWrite_PackValue stores it.
    d.depth = depth;
    if (d.pop) stack->currentDepth--;
    return true;
}

} // namespace

const char *ZOQWrite_KindName(uint32_t kind) { return kind < ZOQ_ItemKindCount ? kKindNames[kind] : "Unknown"; }

// Also receives data entries that feed no item, sent on by ZOQWrite_FilterDataEntry.
void ZOQWrite_HandleMetadata(ZOQ_Entry *e) {
    ZOQWrite_State &s = S();
    switch (e->type) {
    case ZOQ_TGT: handle_tgt(e); break;
    case ZOQ_ADL: handle_adl(e); break;
    case ZOQ_CDL: handle_cdl(e); break;
    case ZOQ_VDL: handle_vdl(e); break;
    case ZOQ_TDL: handle_tdl(e); break;
    case ZOQ_FDL: handle_fdl(e); break;
    case ZOQ_SDL: handle_sdl(e); break;
    case ZOQ_GDL: handle_gdl(e); break;
    case ZOQ_ETD: ZOQWrite_DeclareEnum(e->data.etd.key, e->data.etd.name, e->data.etd.status, e->data.etd.wildcard, 0); break;
    case ZOQ_EVD: ZOQWrite_DeclareEnumValue(e->data.evd.key, e->data.evd.number, e->data.evd.a, e->data.evd.b); break;
    case ZOQ_ESD:
        ZOQWrite_DeclareEnumStatus(e->data.esd.key, e->data.esd.number, e->data.esd.name, e->data.esd.red,
                                   e->data.esd.green, e->data.esd.blue, e->data.esd.flags);
        break;
    case ZOQ_IBE: handle_ibe(e); break;
    case ZOQ_PRP: handle_prp(e); break;
    case ZOQ_CMP: s.metadata.percentComplete = e->data.cmp.percent; break;
    case ZOQ_GTF: handle_gtf(e); break;
    // Calls that arrive as metadata write their record here, without the order check and without
    // moving newestAccepted. The key is built after ZOQWrite_HandleCallstack, as in
    // ZOQWrite_HandleData, and a missing item is passed over without a warning.
    case ZOQ_FNC:
    case ZOQ_CSS:
        if (ZOQWrite_HandleCallstack(e)) {
            ZOQ_ItemKey key{e->data.fnc.task, static_cast<uint64_t>(static_cast<int64_t>(e->data.fnc.depth)), 0};
            ZOQWrite_Item *item = ZOQWrite_FindItemPtr(ZOQ_KindCallstack, &key);
            if (item != nullptr && !item->suppressed && !item->frozen) {
                uint8_t record[64] = {};
                uint64_t sig = 0;
                uint8_t complete = 0;
                uint32_t size = ZOQWrite_PackValue(item, e, record, &sig, &complete);
                ZOQWrite_AppendRecord(item, e, record, size, sig, complete);
            }
        }
        break;
    case ZOQ_NUL:
    case ZOQ_SUMMARY_TICK:
        break;
    case ZOQ_PUB:
        if (!s.reopened) {
            // The marker tells readers that the file can be taken, so it waits for a publish that
            // succeeded. After a refused one readyCreated stays 0 and the next ZOQ_PUB tries
            // again.
            if (ZOQWrite_Publish() && !s.readyCreated) {
                ZOQWrite_CreateReadyMarker();
                s.readyCreated = 1;
            }
        }
        break;
    default:
        gen_warning("unrecognized metadata entry");
        break;
    }
}

// Decides what happens to an entry newer than the last accepted record. With 100 accepted, one at
// 105 is dropped when CVT_WarnOnOutOfOrderData is on, and is kept with its time lowered to 100
// when it is off. Equal times are in order.
bool ZOQWrite_CheckDataOrder(ZOQ_Entry *e) {
    ZOQWrite_State &s = S();
    if (!s.dataSeen || e->time <= s.newestAccepted) return true;
    if (cvtswitch.value[CVT_WarnOnOutOfOrderData]) {
        if (s.outOfOrderWarnings < kMaxOutOfOrderWarnings) {
            // The interpolation bits are the low part of a time; shifting them out gives the
            // hardware count shown on the first line of the message.
            uint32_t bits = s.metadata.tscInterpolationBits;
            gen_warning("skipped out of order data\n\tHardware TSC: (%llu > %llu)\n\tHistory TSC:  (%llu > %llu)\n",
                        (unsigned long long)(e->time >> bits), (unsigned long long)(s.newestAccepted >> bits),
                        (unsigned long long)e->time, (unsigned long long)s.newestAccepted);
            if (++s.outOfOrderWarnings == kMaxOutOfOrderWarnings)
                gen_warning("future out of order data will be ignored silently\n");
        }
        e->time = s.newestAccepted;
        return false;
    }
    e->time = s.newestAccepted;
    return true;
}

// Takes an entry that passed the order check, does the work due at the first data entry, and sends
// it on by type.
void ZOQWrite_FilterDataEntry(ZOQ_Entry *e) {
    ZOQWrite_State &s = S();
    s.lastDataTime = e->time;
    s.dataCount++;
    if (!s.dataSeen) {
        // These are set before the waiting stack levels are submitted, so that their records count
        // as following the first data time.
        s.firstDataTime = s.newestAccepted = e->time;
        s.dataSeen = 1;
        for (ZOQWrite_Item *item : s.items) {
            // The first data time is the newest of the input, so it becomes the end of items
            // without one. Those given an explicit end by apply_lifetime keep it.
            if (item->endSet) continue;
            item->rec.endTsc = e->time;
            item->endSet = 1;
            item->changed = 1;
        }
        for (ZOQWrite_Stack *stack : s.stacks) {
            uint32_t n = stack->pendingRepeat;
            // Cleared first, so the levels are submitted only once.
            stack->pendingRepeat = 0;
            submit_stack_levels(stack, n, e->time);
        }
    }
    // In a created file, the start of the data follows the entries back in time. A reopened file
    // does not take its start or its current time from here.
    if (!s.reopened) {
        s.metadata.firstTsc = e->time;
        if (!s.currentTscFrozen) s.metadata.currentTsc = e->time;
    }
    if (!ZOQ_EntryFeedsItem(e->type)) ZOQWrite_HandleMetadata(e);
    else ZOQWrite_HandleData(e);
}

// Builds one raw record, the 8-byte time followed by the kind's data, and returns its size. It
// also yields the signature of the value and whether the record completes an interval. Task ids in
// variable entries are replaced in e by item references for the later summary, so an entry may be
// packed only once.
uint32_t ZOQWrite_PackValue(ZOQWrite_Item *item, ZOQ_Entry *e, uint8_t *r, uint64_t *signature, uint8_t *complete) {
    ZOQ_PutU64(r, e->time);
    uint8_t *d = r + 8;
    *signature = 0;
    *complete = ZOQWrite_ItemTransType(item) == ZOQ_TransFrom ? 0 : 1;
    switch (item->rec.kind) {
    case ZOQ_KindVariable: {
        uint64_t task = ZOQWrite_SwtItemRef(e->data.var.task);
        e->data.var.task = task;
        ZOQ_PutU64(d, e->data.var.value);
        ZOQ_PutU64(d + 8, e->data.var.pc);
        ZOQ_PutU64(d + 16, task);
        break;
    }
    case ZOQ_KindStringVariable: {
        uint64_t value = e->data.var.value;
        uint64_t task;
        // For enumerated variables the number sits where a string entry has its task, already
        // translated by ZOQWrite_HandleData. No task can then be stored, so ZOQ_NoIndex takes its
        // place.
        if (item->enumValued) {
            value = static_cast<uint32_t>(e->data.var.task);
            task = ZOQ_NoIndex;
            *signature = ZOQ_SignatureOfInt(value);
        } else {
            task = ZOQWrite_SwtItemRef(e->data.var.task);
            e->data.var.task = task;
            *signature = ZOQ_SignatureOfStringId(value);
        }
        // The order differs from numeric variables: the PC comes first and then the value, where a
        // Variable record has the value first.
        ZOQ_PutU64(d, e->data.var.pc);
        ZOQ_PutU64(d + 8, value);
        ZOQ_PutU64(d + 16, task);
        break;
    }
    case ZOQ_KindCore: {
        uint16_t state = e->data.cor.state;
        uint64_t v = 0;
        // In states 1 and 2 the value is a task and becomes an item reference, state 0 stores 0,
        // state 3 holds a string id, and other states keep the number as given.
        if (state == 1 || state == 2) v = ZOQWrite_SwtItemRef(e->data.cor.value);
        else if (state != 0) v = e->data.cor.value;
        ZOQ_PutU16(d, state);
        ZOQ_PutU64(d + 2, v);
        if (state == 3) *signature = ZOQ_SignatureOfStringId(v);
        else if (state != 0) *signature = ZOQ_SignatureOfInt(v);
        break;
    }
    case ZOQ_KindStatus: {
        uint16_t status = static_cast<uint16_t>(e->data.sts.status);
        uint16_t second = static_cast<uint16_t>(e->data.sts.value);
        uint16_t enumIndex = ZOQ_ItemGetU16(&item->rec, ZOQ_ItemStatusEnumAt) & 0x7FFF;
        ZOQ_PutU16(d, status);
        ZOQ_PutU16(d + 2, second);
        *signature = ZOQ_SignatureOfStatus(static_cast<uint8_t>(status), ZOQ_EnumValueFlag(enumIndex, status), second);
        break;
    }
    case ZOQ_KindEvent:
        ZOQ_PutU64(d, e->data.evt.wordA);
        ZOQ_PutU64(d + 8, e->data.evt.text);
        ZOQ_PutU64(d + 16, e->data.evt.wordB);
        *signature = ZOQ_SignatureOfStringId(e->data.evt.text);
        break;
    case ZOQ_KindCallstack: {
        uint16_t kind = e->data.fnc.kind;
        ZOQ_PutU16(d, kind);
        ZOQ_PutU64(d + 2, e->data.fnc.value);
        *signature = e->data.fnc.signature;
        *complete = kind == ZOQ_FE_ENTER || kind == ZOQ_FE_STRING_ENTER || kind == ZOQ_FE_ENTRY ||
                    kind == ZOQ_FE_API_ENTER || kind == ZOQ_FE_WARNING;
        break;
    }
    case ZOQ_KindStack:
        // Depth and direction share one word, with the lowest bit set for a pop: a push at depth 3
        // is stored as 6 and a pop at depth 3 as 7.
        ZOQ_PutU32(d, static_cast<uint32_t>(e->data.stk.depth) * 2 + (e->data.stk.pop ? 1 : 0));
        ZOQ_PutU64(d + 4, e->data.stk.text);
        *signature = ZOQ_SignatureOfStringId(e->data.stk.text);
        *complete = e->data.stk.pop ? 1 : 0;
        break;
    case ZOQ_KindGeneric: {
        const ZOQ_GenericType *type = item->genericType;
        uint32_t n = type ? type->rawDataSize : 0;
        std::memcpy(d, e->data.gen.raw, n);
        // Only the first raw field makes up the signature; differences in later fields do not show
        // in it.
        if (type != nullptr && type->rawCount > 0) {
            ZOQ_StatusFlagSource source{nullptr, status_flag};
            *signature = ZOQ_FieldSignature(&source, &type->rawFields[0], d + type->rawFields[0].offset);
        }
        *complete = e->data.gen.complete;
        break;
    }
    case ZOQ_KindTransfer: {
        uint64_t task = ZOQWrite_SwtItemRef(e->data.xfr.task);
        uint64_t core = ZOQ_NoIndex;
        // A hardware thread is represented by the first of its core items; one that is unknown or
        // has none is stored as ZOQ_NoIndex cut to 32 bits.
        if (ZOQWrite_Hwt *hwt = ZOQ_FindHwt(e->data.xfr.hwt))
            if (!hwt->coreItems.empty()) core = ZOQWrite_ItemRef(hwt->coreItems[0]);
        ZOQ_PutU32(d, static_cast<uint32_t>(task));
        ZOQ_PutU32(d + 4, static_cast<uint32_t>(core));
        ZOQ_PutU32(d + 8, static_cast<uint32_t>(e->data.xfr.wordB));
        *signature = ZOQ_SignatureOfInt(static_cast<uint32_t>(task));
        break;
    }
    default:
        gen_error("unrecognized data type\n");
        break;
    }
    return item->rawRecordSize;
}

void ZOQWrite_AppendRecord(ZOQWrite_Item *item, const ZOQ_Entry *e, const uint8_t *record, uint32_t size,
                           uint64_t signature, uint8_t complete) {
    ZOQWrite_State &s = S();
    // A record appended to a reopened file may lie after its old end. The
    // last TSC must cover it: readers end every signal that lasts to the
    // input's end there, and would not look at later records. Only a record
    // moves it: an entry that writes none (the time an export advances to,
    // which may be the end of an item destroyed after the last record) leaves
    // the old signals that last to the end reading as they did.
    if (s.reopened && static_cast<int64_t>(e->time - s.metadata.lastTsc) > 0) s.metadata.lastTsc = e->time;
    // Resolution 0 is the stream of raw records; the coarser levels are brought up to date by
    // ZOQ_Summarize below, from the same record and signature.
    addToStream(&s.fw, ZOQ_GetResolution(item, 0), record, size, signature);
    item->lastDataTime = e->time;
    item->hasData = 1;
    ZOQ_Summarize(item, e, record, complete, signature);
}

// Records one data entry: type-specific preparation, key, item lookup, checks, value range, then
// packing and appending. The preparation may drop the entry or fill fields such as the stack
// depth, so it has to come before the key is built.
void ZOQWrite_HandleData(ZOQ_Entry *e) {
    ZOQWrite_State &s = S();
    switch (e->type) {
    case ZOQ_STS:
        // Status data for an undeclared task is dropped without a message, while other entries
        // that match no item get a warning below.
        if (ZOQ_FindSwt(e->data.sts.task) == nullptr) return;
        if (!ZOQWrite_HandleThreadStatus(e)) return;
        break;
    case ZOQ_COR:
        if (!ZOQWrite_HandleCoreState(e)) return;
        break;
    case ZOQ_FNC:
    case ZOQ_CSS:
    case ZOQ_CSE:
        if (!ZOQWrite_HandleCallstack(e)) return;
        break;
    case ZOQ_STK:
        if (!handle_stack(e)) return;
        break;
    case ZOQ_GEN: {
        uint64_t group = ZOQWrite_GroupHandle(e->data.gen.groupType, e->data.gen.groupId, nullptr);
        ZOQWrite_FindGeneric(e->data.gen.id, group);
        // Generic data is kept at a single depth and each record is complete in itself.
        e->data.gen.depth = 0;
        e->data.gen.complete = 1;
        break;
    }
    default:
        break;
    }
    uint32_t kind = kind_of(e->type);
    ZOQ_ItemKey key{};
    switch (e->type) {
    case ZOQ_VAR:
    case ZOQ_STR:
        key = {e->data.var.id, ZOQWrite_GroupHandle(e->data.var.groupType, e->data.var.groupId, nullptr), 0};
        break;
    case ZOQ_STK:
        key = {e->data.stk.id, ZOQWrite_GroupHandle(e->data.stk.groupType, e->data.stk.groupId, nullptr),
               static_cast<uint64_t>(static_cast<int64_t>(e->data.stk.depth))};
        break;
    case ZOQ_FNC:
    case ZOQ_CSS:
    case ZOQ_CSE:
        key = {e->data.fnc.task, static_cast<uint64_t>(static_cast<int64_t>(e->data.fnc.depth)), 0};
        break;
    case ZOQ_EVT:
    case ZOQ_STS:
    case ZOQ_XFR:
        // One expression serves three types, which requires task to lie at the same place in the
        // evt, sts and xfr parts of the entry.
        key = {e->data.evt.task, 0, 0};
        break;
    case ZOQ_COR:
        key = {e->data.cor.hwt, static_cast<uint64_t>(static_cast<int64_t>(e->data.cor.coreIndex)), 0};
        break;
    case ZOQ_GEN:
        key = {e->data.gen.id, ZOQWrite_GroupHandle(e->data.gen.groupType, e->data.gen.groupId, nullptr),
               static_cast<uint64_t>(static_cast<int64_t>(e->data.gen.depth))};
        break;
    default:
        gen_fatal(1, "attempted to get ID for unknown type");
    }
    ZOQWrite_Item *item = ZOQWrite_FindItemPtr(kind, &key);
    if (item == nullptr) {
        if (e->type == ZOQ_VAR || e->type == ZOQ_STR)
            gen_warning("skipping unmatched data entry around PC 0x%llx at %llu", (unsigned long long)e->data.var.pc,
                        (unsigned long long)e->time);
        else
            gen_warning("skipping unmatched data entry");
        return;
    }
    // Items read from a reopened file have no trees: their data are dropped
    // like those of suppressed items.
    if (item->suppressed || item->frozen) return;
    if (cvtswitch.value[CVT_CombinedGroupSignals] && item->groupItem != 0 &&
        (e->type == ZOQ_VAR || e->type == ZOQ_STR || e->type == ZOQ_STK))
        ZOQWrite_GroupValueText(e, item);
    // The lookup can return an item of another kind, for example when numeric data arrives for an
    // enumerated variable. Such data is always dropped, but the warning comes once per item.
    if (item->rec.kind != kind) {
        if (!item->mismatchWarned) {
            item->mismatchWarned = 1;
            const char *name = ZOQ_StringTableText(s.strings, item->rec.name);
            gen_warning("signal %s is type %s but data is type %s", name ? name : "", ZOQWrite_KindName(item->rec.kind),
                        ZOQWrite_KindName(kind));
        }
        return;
    }
    // Turns the declared number into the one used in the file and writes it back into the entry,
    // where ZOQWrite_PackValue reads it.
    if (item->enumValued) {
        uint16_t code = ZOQ_ItemGetU16(&item->rec, ZOQ_ItemValueTypeAt);
        uint32_t number = static_cast<uint32_t>(e->data.var.task);
        ZOQWrite_EnumTranslate(code, &number, "curEntry->data.enumEntry.number < enumeration->enumValuesLUTSize");
        e->data.var.task = number;
    }
    // Newer than this item's previous record, which sorted input cannot produce. It is only
    // reported; the record is still written.
    if (item->hasData && static_cast<int64_t>(item->lastDataTime - e->time) < 0)
        gen_warning("zoq_convert failed to sort timestamps across inputs");
    // Moved only once the entry has passed all checks, so data dropped above does not tighten the
    // limit of ZOQWrite_CheckDataOrder.
    s.newestAccepted = e->time;
    if (item->rec.kind == ZOQ_KindVariable) {
        uint16_t vt = ZOQ_ItemGetU16(&item->rec, ZOQ_ItemValueTypeAt);
        uint64_t v = e->data.var.value;
        double dv;
        std::memcpy(&dv, &v, sizeof dv);
        // NaN compares as neither smaller nor larger and has no place in a range, so it is left
        // out of the bounds; the record itself is still written.
        if (!(vt == ZOQ_VT_DOUBLE && std::isnan(dv))) {
            uint64_t lo = ZOQ_ItemGetU64(&item->rec, ZOQ_ItemMinValueAt);
            uint64_t hi = ZOQ_ItemGetU64(&item->rec, ZOQ_ItemMaxValueAt);
            ZOQ_UpdateRange(vt, &lo, &hi, v, v);
            ZOQ_ItemPutU64(&item->rec, ZOQ_ItemMinValueAt, lo);
            ZOQ_ItemPutU64(&item->rec, ZOQ_ItemMaxValueAt, hi);
        }
    }
    uint8_t record[64] = {};
    uint64_t sig = 0;
    uint8_t complete = 0;
    uint32_t size = ZOQWrite_PackValue(item, e, record, &sig, &complete);
    ZOQWrite_AppendRecord(item, e, record, size, sig, complete);
}

// Entry point for all entries. While no file is open the loop does not run, so callers need not
// check first.
void ZOQWrite_AddEntries(const ZOQ_Entry *entries, uint32_t count) {
    ZOQWrite_State &s = S();
    // A reopened file one of whose trees ran out of levels will not be
    // published: what comes after is not kept.
    if (s.reopened && ZOQ_TreeOverflow() != 0) return;
    for (uint32_t i = 0; i < count && s.open; i++) {
        // Handlers change times, depths and task references, so each entry is copied and the
        // caller's array stays as it was.
        ZOQ_Entry e = entries[i];
        if (e.isMetadata) {
            ZOQWrite_HandleMetadata(&e);
            continue;
        }
        // An entry out of order is dropped, or takes the newest accepted
        // time, before it sets any time of the file.
        if (!ZOQWrite_CheckDataOrder(&e)) continue;
        s.currentTime = e.time;
        // With the newest entry first, the first one gives the last TSC of the file.
        if (!s.firstDataEntrySeen) {
            s.firstDataEntrySeen = 1;
            s.metadata.lastTsc = e.time;
            s.metadata.validFromTsc = e.time;
        }
        // Moves the bounds only when the entry lies more than one tick before validFromTsc: with
        // 100, a time of 99 changes nothing, while 98 sets firstTsc to 98 and validFromTsc to 99.
        // The signed difference keeps the comparison right across a wrap of the counter.
        if (static_cast<int64_t>(e.time + 1 - s.metadata.validFromTsc) < 0) {
            s.metadata.firstTsc = e.time;
            s.metadata.validFromTsc = e.time + 1;
        }
        ZOQWrite_FilterDataEntry(&e);
    }
}

// ---- Wrappers ----

namespace {
// Sets the metadata flag, so the entry skips the order check and leaves the time bounds alone.
void submit_metadata(ZOQ_Entry &e, uint32_t type) {
    e.isMetadata = 1;
    e.type = type;
    ZOQWrite_AddEntries(&e, 1);
}
} // namespace

// Adds one field to a type; calls must come in field order and before a signal of the type is
// declared.
void ZOQWrite_DeclareGenericField(uint64_t typeId, const char *fieldName, uint32_t fieldType, uint32_t size,
                                  uint16_t linkedField, uint8_t summary, uint8_t last) {
    // Tested here although ZOQWrite_AddEntries tests it too, because the name is turned into a
    // string id before that call.
    if (!S().open) return;
    ZOQ_Entry e{};
    e.data.gtf.typeId = typeId;
    e.data.gtf.name = ZOQWrite_StringId(fieldName, true, nullptr);
    e.data.gtf.fieldType = fieldType;
    e.data.gtf.size = static_cast<uint8_t>(size);
    // Both links get the same value, as handle_gtf reads just the one that fits the summary flag.
    e.data.gtf.summaryLink = linkedField;
    e.data.gtf.rawLink = linkedField;
    e.data.gtf.summary = summary;
    e.data.gtf.last = last;
    submit_metadata(e, ZOQ_GTF);
}

// Calling it again for a known id updates the two words and can supply an executable that was
// missing.
void ZOQWrite_DeclareAddressSpace(uint64_t id, uint64_t wordA, uint64_t wordB, const char *name, const char *exeName) {
    if (!S().open) return;
    ZOQ_Entry e{};
    e.data.adl.id = id;
    e.data.adl.wordA = wordA;
    e.data.adl.wordB = wordB;
    e.data.adl.name = ZOQWrite_StringId(name, true, nullptr);
    e.data.adl.exeName = ZOQWrite_StringId(exeName, true, nullptr);
    submit_metadata(e, ZOQ_ADL);
}

void ZOQWrite_DeclareFunction(uint64_t vasId, const char *name, uint64_t low, uint64_t high) {
    if (!S().open) return;
    ZOQ_Entry e{};
    e.data.fdl.name = ZOQWrite_StringId(name, true, nullptr);
    e.data.fdl.vasId = vasId;
    // The executable comes from the address space, so a non-zero vasId has to be declared first;
    // handle_fdl ends the process otherwise.
    e.data.fdl.exeName = 0;
    e.data.fdl.low = low;
    e.data.fdl.high = high;
    submit_metadata(e, ZOQ_FDL);
}

void ZOQWrite_SetCompletion(float percent) {
    ZOQ_Entry e{};
    e.data.cmp.percent = percent;
    submit_metadata(e, ZOQ_CMP);
}

// Fixes the file's current TSC at this value; data entries stop moving it from then on.
void ZOQWrite_SetLogStart(uint64_t tsc) {
    ZOQ_Entry e{};
    e.data.prp.key = ZOQ_PROP_TSC_LOG_START;
    e.data.prp.value = tsc;
    submit_metadata(e, ZOQ_PRP);
}

// Sends an empty data entry, so the time takes part in the order check and moves the file's bounds
// without any record being written. If it is the first data entry, it also sets the end of the
// items that have none.
void ZOQWrite_AdvanceTime(uint64_t time) {
    ZOQ_Entry e{};
    e.time = time;
    e.isMetadata = 0;
    e.type = ZOQ_NUL;
    ZOQWrite_AddEntries(&e, 1);
}
