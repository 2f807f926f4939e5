/*
 * Rebuilds each task's call stack from entries that run backwards in time, and completes it from
 * the task's stack dump. ZOQWrite_HandleCallstack rewrites an entry in place, moves the task's
 * currentDepth and creates levels as the depth leaves the range from lowDepth to highDepth. On the
 * way it collects the dump's samples and the functions that opened new lowest levels.
 * ZOQWrite_ProcessStackDump later lines the two lists up and adds the remaining samples as levels
 * below lowDepth, so it must run after the task's entries.
 */
#include "storage/write/zoqw_stack.h"

#include "foundation/genout.h"
#include "storage/common/cvtswitch.h"
#include "storage/common/zoq_common.h"
#include "storage/write/zoq_write_items.h"
#include "storage/write/zoqw_enum.h"

namespace {

ZOQ_ItemKey level_key(const ZOQWrite_Swt *swt, int32_t depth) {
    // Depths go negative, so the depth is sign-extended for the key: -1 becomes sixty-four one
    // bits. Creation and lookup must both build the key here to agree.
    return ZOQ_ItemKey{swt->decl.data.tdl.id, static_cast<uint64_t>(static_cast<int64_t>(depth)), 0};
}

ZOQWrite_Item *level_at(ZOQWrite_Swt *swt, int32_t depth) {
    ZOQ_ItemKey key = level_key(swt, depth);
    return ZOQWrite_LookupItem(ZOQ_KindCallstack, &key, false);
}

// The low address of function index of the address space's executable, all
// ones when it is unknown.
uint64_t low_address(ZOQWrite_Vas *vas, uint64_t index) {
    if (vas == nullptr || vas->executable == ZOQ_NoIndex || index == ZOQ_NoIndex) return ZOQ_NoIndex;
    ZOQWrite_Executable *exe = ZOQWrite_Executable_At(vas->executable);
    if (exe == nullptr) return ZOQ_NoIndex;
    for (const ZOQ_Entry &f : exe->functions)
        if (f.data.fdl.index == index) return f.data.fdl.low;
    return ZOQ_NoIndex;
}

bool opens_level(uint16_t kind) {
    return kind == ZOQ_FE_ENTER || kind == ZOQ_FE_API_ENTER || kind == ZOQ_FE_STRING_ENTER ||
           kind == ZOQ_FE_WARNING || kind == ZOQ_FE_ENTRY;
}

void set_status_bits(ZOQWrite_Swt *swt, uint8_t set, uint8_t clear) {
    ZOQWrite_Item *status = ZOQ_ItemFromIndex(swt->statusItem);
    if (status == nullptr) return;
    uint8_t bits = ZOQ_ItemGetU8(&status->rec, ZOQ_ItemStatusBitsAt);
    ZOQ_ItemPutU8(&status->rec, ZOQ_ItemStatusBitsAt, static_cast<uint8_t>((bits & ~clear) | set));
    status->changed = 1;
}

} // namespace

ZOQWrite_Item *ZOQWrite_CreateCallstackLevel(ZOQWrite_Swt *swt, ZOQWrite_Vas *vas, int32_t depth, uint16_t mode,
                                             uint64_t value) {
    ZOQ_ItemKey key = level_key(swt, depth);
    if (ZOQWrite_Item *existing = ZOQWrite_LookupItem(ZOQ_KindCallstack, &key, false)) return existing;
    uint8_t block[ZOQ_ItemKindBlockSize] = {};
    // Fields by record offset (the block starts at ZOQ_ItemKindBlockOffset).
    auto at = [&block](uint32_t offset) { return block + (offset - ZOQ_ItemKindBlockOffset); };
    ZOQ_PutU64(at(ZOQ_ItemOwnerIdAt), swt->handle);
    ZOQ_PutU64(at(ZOQ_ItemCallstackAsAt), vas ? ZOQWrite_ItemRef(vas->item) : ZOQ_NoIndex);
    ZOQ_PutU32(at(ZOQ_ItemDepthAt), static_cast<uint32_t>(depth));
    ZOQ_PutU16(at(ZOQ_ItemCallstackModeAt), mode);
    ZOQ_PutU64(at(ZOQ_ItemCallstackArgAt), value);
    ZOQWrite_Item *item = ZOQWrite_CreateItem(swt->decl.data.tdl.name, ZOQ_KindCallstack,
                                              ZOQ_RawDataSize[ZOQ_KindCallstack], ZOQ_SumDataSize[ZOQ_KindCallstack],
                                              &key, block, ZOQ_TransBoth, ZOQ_NullStringId);
    // A lifetime end that the task already knows replaces the default, and the matching flag for
    // the edge of the input is cleared with it.
    if (swt->beginSet) {
        item->rec.beginTsc = swt->beginTime;
        item->beginSet = 1;
        item->rec.flags &= ~ZOQ_ItemAtInputStart;
        if (swt->createdAt) item->rec.flags |= ZOQ_ItemCreatedAt;
    }
    if (swt->endSet) {
        item->rec.endTsc = swt->endTime;
        item->endSet = 1;
        item->rec.flags &= ~ZOQ_ItemAtInputEnd;
        if (swt->destroyedAt) item->rec.flags |= ZOQ_ItemDestroyedAt;
    }
    item->changed = 1;
    return item;
}

// Returns true when the entry, with its kind, value, signature and depth filled in, is to be
// recorded, and false when it has been consumed or dropped.
bool ZOQWrite_HandleCallstack(ZOQ_Entry *entry) {
    ZOQ_EntryFNC &d = entry->data.fnc;
    ZOQWrite_Swt *swt = ZOQ_FindSwt(d.task);
    if (swt == nullptr) gen_fatal(1, "unmatched sw thread");
    ZOQWrite_Vas *vas = ZOQ_FindVas(swt->decl.data.tdl.vasId);
    if (vas == nullptr) gen_fatal(1, "unmatched virtual AS");
    uint16_t kind = d.kind;

    if (kind == ZOQ_FE_INSIDE) {
        if (!cvtswitch.value[CVT_IgnoreStackDumps] && swt->samples.size() < ZOQ_MaxStackSamples)
            swt->samples.push_back(d.address);
        return false;
    }

    // The entry's value (offset 32) and signature (offset 40).
    uint64_t signature = 0;
    // Here the kind is an enumeration key and the value's number sits above the low 8 bits of the
    // address: 0x500 names number 5. The code that replaces the kind keeps bit 0x8000, so the
    // tests below still recognise it.
    if (kind & 0x8000) {
        uint16_t code = 0;
        if (!ZOQWrite_EnumCode(kind, &code)) gen_fatal(1, "undefined enum type %u", (unsigned)(kind & 0x7FFF));
        kind = code;
        uint32_t v = static_cast<uint32_t>(d.address >> 8);
        ZOQWrite_EnumTranslate(code, &v, "entry->data.cse.value.index < enumeration->enumValuesLUTSize");
        d.value = v;
        signature = ZOQ_SignatureOfInt(v);
    } else {
        switch (kind) {
        case ZOQ_FE_ENTER:
        case ZOQ_FE_LEAVE:
        case ZOQ_FE_API_ENTER: d.value = ZOQWrite_FindDeferredById(vas, d.address, &signature); break;
        case ZOQ_FE_UNLOGGED_EXIT: d.value = ZOQ_NoIndex; break;
        case ZOQ_FE_UNLOGGED_FUNC:
            d.value = ZOQ_NoIndex;
            swt->unloggedAddress = d.address;
            swt->unloggedFunction = ZOQ_NoIndex;
            break;
        case ZOQ_FE_STRING_ENTER:
        case ZOQ_FE_STRING_LEAVE:
        case ZOQ_FE_ENTRY:
        case ZOQ_FE_WARNING:
            d.value = d.address;
            signature = ZOQ_SignatureOfStringId(d.address);
            break;
        default: break;
        }
    }
    d.kind = kind;
    d.signature = signature;

    bool functionKind = kind == ZOQ_FE_ENTER || kind == ZOQ_FE_LEAVE || kind == ZOQ_FE_API_ENTER ||
                        kind == ZOQ_FE_UNLOGGED_FUNC;
    // Dropped before the depth moves. Entry and exit of an unknown function are both dropped, so
    // the depth stays balanced.
    if (cvtswitch.value[CVT_RemoveUnloggedFunctions] && functionKind && d.value == ZOQ_NoIndex) return false;

    // An opener moves before its depth is taken and a closer moves after, so both ends of a call
    // get the same depth. A LEAVE at depth 2 moves on to 3, and its ENTER steps back to 2.
    bool opener = !(kind & 0x8000) && opens_level(kind);
    if (opener) swt->currentDepth--;
    d.depth = swt->currentDepth;

    int32_t adjustedDepth = INT32_MIN;
    // Only the first entry to get this far is tested. A matching LEAVE is placed one level lower:
    // from depth 0 it is recorded at -1, and the closer step below brings the depth back to 0.
    if (cvtswitch.value[CVT_FixCallstackEdgeCases] && !swt->firstEntryHandled) {
        swt->firstEntryHandled = 1;
        if (kind == ZOQ_FE_LEAVE && d.value == swt->unloggedFunction && d.address < swt->unloggedAddress) {
            swt->currentDepth--;
            d.depth = swt->currentDepth;
            adjustedDepth = swt->currentDepth;
        }
    }

    if (opener && kind != ZOQ_FE_WARNING) {
        ZOQWrite_Item *item = level_at(swt, swt->currentDepth);
        // A mismatch is only reported; the entry is still recorded. An unlogged exit names no
        // function, so there is nothing to compare.
        if (item != nullptr && item->pendingExitSet && (kind == ZOQ_FE_ENTER || kind == ZOQ_FE_API_ENTER) &&
            item->pendingExitKind != ZOQ_FE_UNLOGGED_EXIT && item->pendingExitFunction != d.value) {
            gen_warning("mismatched function entry and exit");
            gen_warning("\tTimestamp: %llu", (unsigned long long)entry->time);
            gen_warning("\tSoftware Thread: 0x%llx", (unsigned long long)d.task);
            gen_warning("\tEnter: 0x%llx\tExit: 0x%llx", (unsigned long long)low_address(vas, d.value),
                        (unsigned long long)low_address(vas, item->pendingExitFunction));
        }
        bool drop = (kind == ZOQ_FE_STRING_ENTER && ZOQ_StringIdIsNull(d.value)) ||
                    (kind == ZOQ_FE_ENTRY && (item == nullptr || !item->pendingExitSet));
        if (drop) {
            // Undoes the step taken above, since a dropped entry must leave the depth as it found
            // it.
            swt->currentDepth++;
            return false;
        }
        if (kind == ZOQ_FE_ENTRY) d.signature = 0;
    }

    // Extends the range downwards one level at a time, so that each depth from lowDepth up has an
    // item.
    while (swt->currentDepth < swt->lowDepth) {
        uint16_t mode = kind;
        if (kind == ZOQ_FE_ENTER || kind == ZOQ_FE_API_ENTER) mode = ZOQ_CallstackModeFunction;
        else if (kind == ZOQ_FE_STRING_ENTER || kind == ZOQ_FE_WARNING) mode = ZOQ_CallstackModeText;
        else gen_warning("invalid entry to initialize callstack depth");
        ZOQWrite_CreateCallstackLevel(swt, vas, swt->lowDepth - 1, mode, d.value);
        // Kept in order of arrival for ZOQWrite_ProcessStackDump, which matches the stack dump
        // against this list.
        if (kind == ZOQ_FE_ENTER && swt->bottomFunctions.size() < ZOQ_MaxBottomFunctions)
            swt->bottomFunctions.push_back(d.value);
        swt->lowDepth--;
    }
    // A closer following another closer can lie above the range. Its level has to exist before the
    // lookup below asserts on it.
    if (swt->currentDepth > swt->highDepth) {
        ZOQWrite_CreateCallstackLevel(swt, vas, swt->currentDepth, kind, d.value);
        swt->highDepth = swt->currentDepth;
    }
    if (adjustedDepth != INT32_MIN) {
        if (ZOQWrite_Item *item = level_at(swt, adjustedDepth)) {
            ZOQ_ItemPutU16(&item->rec, ZOQ_ItemCallstackModeAt, ZOQ_CallstackModeAdjusted);
            item->pendingExitSet = 0;
            item->changed = 1;
        }
    }

    bool closer = (kind & 0x8000) || kind == ZOQ_FE_LEAVE || kind == ZOQ_FE_STRING_LEAVE ||
                  kind == ZOQ_FE_UNLOGGED_EXIT;
    if (closer) {
        ZOQWrite_Item *item = level_at(swt, swt->currentDepth);
        gen_assert_msg(item != nullptr, "*item != NULL");
        // The exit waits at its level until the opener, which is earlier in time, steps back to
        // this depth. Only a LEAVE names a function for that check.
        item->pendingExitKind = kind;
        item->pendingExitFunction = kind == ZOQ_FE_LEAVE ? d.value : ZOQ_NoIndex;
        item->pendingExitAddress = d.address;
        item->pendingExitSet = 1;
        swt->currentDepth++;
    }
    // Done last, because the checks and level creation above need the function index in value.
    // Against an unlogged exit the entry becomes a plain ENTER and keeps that index; otherwise the
    // API function takes its place.
    if (kind == ZOQ_FE_API_ENTER) {
        ZOQWrite_Item *item = level_at(swt, d.depth);
        if (item != nullptr && item->pendingExitSet && item->pendingExitKind == ZOQ_FE_UNLOGGED_EXIT)
            d.kind = ZOQ_FE_ENTER;
        else
            d.value = d.apiFunction;
    }
    return true;
}

void ZOQWrite_ProcessStackDump(ZOQWrite_Swt *swt, uint32_t flag) {
    // A dump is handled once, so a task processed early is passed over by
    // ZOQWrite_ProcessStackDumps.
    if (swt == nullptr || swt->dumpProcessed) return;
    swt->dumpProcessed = 1;
    if (swt->skipCallstackMatching) {
        set_status_bits(swt, 0, ZOQ_StatusBadStackDump);
        return;
    }
    ZOQWrite_Vas *vas = ZOQ_FindVas(swt->decl.data.tdl.vasId);
    if (vas == nullptr) {
        gen_warning("unmatched vas id at stack dump: %llu", (unsigned long long)swt->decl.data.tdl.vasId);
        return;
    }
    const std::vector<uint64_t> &samples = swt->samples;
    if (samples.empty()) return;
    size_t n = samples.size();
    std::vector<uint64_t> functions(n);
    for (size_t i = 0; i < n; i++) functions[i] = ZOQWrite_FindDeferredById(vas, samples[i], nullptr);
    bool oneFunction = true;
    for (size_t i = 0; i < n; i++) oneFunction = oneFunction && functions[i] == functions[n - 1];

    // Walk from the earliest sample (the last) towards the first.
    const std::vector<uint64_t> &bottom = swt->bottomFunctions;
    size_t b = 0;
    int64_t k = static_cast<int64_t>(n) - 1;
    bool matched = false, skipped = false, failed = false;
    // Consumes the samples whose functions already have levels. With bottom functions B, A and
    // samples R, M, A, B, the walk matches B and A and stops at M; M and R are left to add.
    // Unknown functions are passed over, and one differing function is tolerated before the first
    // match. Any other difference fails the dump.
    while (k >= 0 && b < bottom.size()) {
        uint64_t f = functions[k];
        if (f == ZOQ_NoIndex) {
            k--;
        } else if (f == bottom[b]) {
            b++;
            k--;
            matched = true;
        } else if (!matched && !skipped) {
            skipped = true;
            k--;
        } else {
            failed = true;
            break;
        }
    }
    // With k below zero the dump was used up and holds no outer level to add.
    if (failed || k < 0 || (oneFunction && b < bottom.size())) {
        set_status_bits(swt, ZOQ_StatusBadStackDump, 0);
        return;
    }
    const ZOQ_Metadata &md = zoqFile.metadata;
    // The levels belong to this task, whose registration a CREATE of its
    // event or status items may have ended before the dump is processed at
    // the close.
    ZOQWrite_SetReopenOwner(swt);
    // Each remaining sample goes just below the lowest level: with lowDepth -2, M gets depth -3
    // and R gets -4.
    for (; k >= 0; k--) {
        if (functions[k] == ZOQ_NoIndex) continue;
        ZOQWrite_Item *item =
            ZOQWrite_CreateCallstackLevel(swt, vas, swt->lowDepth - 1, ZOQ_CallstackModeFunction, functions[k]);
        item->rec.flags = (item->rec.flags & ~(ZOQ_ItemBeginsOpen | ZOQ_ItemAtInputStart | ZOQ_ItemAtInputEnd)) | flag;
        item->rec.endTsc = swt->endSet ? swt->endTime : md.lastTsc;
        item->rec.beginTsc = swt->beginSet ? swt->beginTime : md.firstTsc;
        item->changed = 1;
        swt->lowDepth--;
    }
    // Reset so that items created later are not attributed to this task.
    ZOQWrite_SetReopenOwner(nullptr);
}

void ZOQWrite_ProcessStackDumps() {
    for (ZOQWrite_Swt *swt : zoqFile.swtAll) ZOQWrite_ProcessStackDump(swt, 0);
}
