/*
 * Turns thread status and core state entries into the values to record, and derives Running / Not
 * Running signals from them. Each handler rewrites its entry in place and returns false when
 * nothing is to be recorded. Thread statuses drive the signals of the task and its address space,
 * core states those of the hardware thread and the system. The derived signals rest on running
 * counts in the address space and the writer state, which stay right only if each task or thread
 * reports changes and not repeats.
 */
#include "storage/write/zoqw_status.h"

#include "foundation/genout.h"
#include "storage/common/cvtswitch.h"
#include "storage/common/zoq_common.h"
#include "storage/write/zoq_write_entries.h"
#include "storage/write/zoq_write_items.h"
#include "storage/write/zoq_write_strings.h"
#include "storage/write/zoqw_enum.h"

namespace {

// Depth records of the states entered at each depth (without UseCoreStacks).
constexpr uint32_t kMaxCoreDepth = 1024;

uint16_t core_state_index() {
    return static_cast<uint16_t>(ZOQWrite_DeclareCoreStateEnum() & 0x7FFF);
}

bool usable(const ZOQWrite_Item *item) {
    return item != nullptr && !item->suppressed && !item->frozen;
}

void append_status(ZOQWrite_Item *item, uint64_t time, uint16_t status, uint16_t second) {
    uint8_t record[ZOQ_SummaryRecordSize(4, 16)] = {};
    // The time fills bytes 0-7, the status index bytes 8-9 and the second value bytes 10-11; the
    // rest stays zero.
    ZOQ_PutU64(record, time);
    ZOQ_PutU16(record + 8, status);
    ZOQ_PutU16(record + 10, second);
    uint64_t signature =
        ZOQ_SignatureOfStatus(static_cast<uint8_t>(status), ZOQ_EnumValueFlag(core_state_index(), status), second);
    ZOQ_Entry e{};
    e.time = time;
    e.type = ZOQ_STS;
    ZOQWrite_AppendRecord(item, &e, record, item->rawRecordSize, signature, 0);
}

// The tables of states entered per depth; one slot more than the depth
// bound, since the bound itself is a valid depth.
void ensure_tables(ZOQWrite_Hwt *hwt) {
    if (hwt->lastState.size() != kMaxCoreDepth + 1) {
        hwt->lastState.assign(kMaxCoreDepth + 1, 0);
        hwt->lastValue.assign(kMaxCoreDepth + 1, 0);
    }
}

// Remembers the state and value of the current depth of a thread.
void remember(ZOQWrite_Hwt *hwt, uint16_t state, uint64_t value) {
    ensure_tables(hwt);
    hwt->lastState[hwt->entryDepth] = state;
    hwt->lastValue[hwt->entryDepth] = value;
}

} // namespace

void ZOQWrite_WriteDerivedStatus(ZOQWrite_Item *item, uint64_t time, uint16_t status, uint16_t second) {
    if (!usable(item)) return;
    // Entries run backwards in time, so an empty signal first gets Not Running at its end. With an
    // end of 900 and a first Running at 500, the records are Not Running at 900, then Running at
    // 500.
    if (!item->hasData) append_status(item, item->rec.endTsc, ZOQ_CoreNotRunning, 0);
    append_status(item, time, status, second);
}

void ZOQWrite_UpdateVasOnCore(ZOQWrite_Swt *swt, bool running, uint64_t time) {
    ZOQWrite_Item *binary = ZOQ_ItemFromIndex(swt->binaryStatusItem);
    // Read before the write below, which can give the signal its first data. Without a signal, the
    // task's own memory of a last state stands in.
    bool hadData = binary != nullptr ? binary->hasData != 0 : swt->hasLastRunning != 0;
    if (hadData && swt->hasLastRunning && (swt->lastRunning != 0) == running) return;
    uint16_t status = running ? ZOQ_CoreRunning : ZOQ_CoreNotRunning;
    ZOQWrite_WriteDerivedStatus(binary, time, status, 0);
    swt->lastRunning = running;
    swt->hasLastRunning = 1;
    if (swt->decl.data.tdl.hidden != 0) return;
    ZOQWrite_Vas *vas = ZOQ_FindVas(swt->decl.data.tdl.vasId);
    if (vas == nullptr) return;
    bool wasOn = vas->numOnCore > 0;
    // A first report of not running subtracts nothing, because the task was never counted. If A
    // reports running, B not running and then A not running, the count goes 1, 1, 0.
    vas->numOnCore += running ? 1 : (hadData ? -1 : 0);
    gen_assert_msg(vas->numOnCore >= 0, "vas->numOnCore >= 0");
    ZOQWrite_Item *vasItem = ZOQ_ItemFromIndex(vas->statusItem);
    if ((vas->numOnCore > 0) != wasOn || (vasItem != nullptr && !vasItem->hasData))
        ZOQWrite_WriteDerivedStatus(vasItem, time, status, 0);
}

bool ZOQWrite_HandleThreadStatus(ZOQ_Entry *entry) {
    ZOQ_EntrySTS &d = entry->data.sts;
    ZOQWrite_Swt *swt = ZOQ_FindSwt(d.task);
    if (swt == nullptr) return false;
    ZOQWrite_Item *item = ZOQ_ItemFromIndex(swt->statusItem);
    if (item == nullptr) {
        gen_warning("no item associated with sw thread");
        return false;
    }
    // The status signal of a task read back from a reopened file takes no
    // values, and the reopen does not rebuild the value tables of the
    // enumerations read back: the status is skipped before it is translated.
    if (item->frozen) {
        if (!item->frozenWarned) {
            item->frozenWarned = 1;
            const char *name = ZOQ_StringTableText(zoqFile.strings, item->rec.name);
            gen_warning("skipping status of task %s: its signal was written before the reopen and takes no values",
                        name ? name : "");
        }
        return false;
    }
    uint16_t code = ZOQ_ItemGetU16(&item->rec, ZOQ_ItemStatusEnumAt);
    if (!(code & 0x8000)) {
        gen_warning("sw thread has no status enum defined");
        return false;
    }
    uint16_t enumIndex = code & 0x7FFF;
    // The low 15 bits are the value's number; bits 16 and 17 are separate marks.
    uint32_t number = d.status & 0x7FFF;
    bool again = (d.status >> 17) & 1, once = (d.status >> 16) & 1;
    uint16_t second = static_cast<uint16_t>(d.value);
    uint32_t index = number;
    ZOQWrite_EnumTranslate(code, &index, "entry->data.status.type < enumeration->enumValuesLUTSize");
    uint8_t flags = ZOQWrite_EnumValueFlags(enumIndex, static_cast<uint16_t>(index));
    uint16_t status;
    uint64_t value;
    // A split status arrives as two halves, and nothing is recorded until both are known. Their
    // numbers, not their indexes, are combined and then translated: 0x10 and 0x03 look up number
    // 0x13. The value comes from the second half.
    if (flags & (ZOQ_EnumFlagSplitFirst | ZOQ_EnumFlagSplitSecond)) {
        if (flags & ZOQ_EnumFlagSplitFirst) {
            swt->splitFirst = static_cast<uint16_t>(number);
        } else {
            swt->splitSecond = static_cast<uint16_t>(number);
            swt->splitValue = second;
        }
        if (swt->splitFirst == 0 || swt->splitSecond == 0) return false;
        uint32_t both = swt->splitFirst | swt->splitSecond;
        ZOQWrite_EnumTranslate(code, &both, "entry->data.status.type < enumeration->enumValuesLUTSize");
        status = static_cast<uint16_t>(both);
        value = swt->splitValue;
        swt->lastFullStatus = status;
        swt->lastFullValue = value;
        if (swt->hold) return false;
    } else if (again) {
        // Ends a hold by recording the last remembered status at this entry's time.
        status = swt->lastFullStatus;
        value = swt->lastFullValue;
        swt->hold = 0;
    } else {
        status = static_cast<uint16_t>(index);
        value = second;
        // This status is recorded at once and starts a hold. Full statuses that follow are only
        // remembered, until an entry with bit 17 set releases the latest of them.
        if (once) {
            swt->hold = 1;
        } else {
            swt->lastFullStatus = status;
            swt->lastFullValue = value;
            if (swt->hold) return false;
        }
    }
    // Runs before repeats are filtered out, so the derived signals follow each status that gets
    // this far.
    if (cvtswitch.value[CVT_CreateBinaryStatuses])
        ZOQWrite_UpdateVasOnCore(swt, ZOQ_EnumValueFlag(enumIndex, status), entry->time);
    if (cvtswitch.value[CVT_CoalesceAdjacentStatuses] && item->hasLastStatus && item->lastStatus == status &&
        item->lastStatusValue == static_cast<uint16_t>(value) && ZOQWrite_ItemTransType(item) == ZOQ_TransFrom)
        return false;
    item->lastStatus = status;
    item->lastStatusValue = static_cast<uint16_t>(value);
    item->hasLastStatus = 1;
    d.status = status;
    d.value = value;
    return true;
}

void ZOQWrite_UpdateSystemLoad(ZOQWrite_Hwt *hwt, bool busy, uint64_t time) {
    ZOQWrite_State &s = zoqFile;
    if (hwt->busyWritten && (hwt->lastBusy != 0) == busy) return;
    bool wasBusy = s.busyHwts > 0;
    // As with address spaces, a thread that first reports idle was never counted and subtracts
    // nothing.
    s.busyHwts += busy ? 1 : (hwt->busyWritten ? -1 : 0);
    if (!cvtswitch.value[CVT_CreateSystemLoad]) {
        if ((s.busyHwts > 0) != wasBusy)
            ZOQWrite_WriteDerivedStatus(ZOQ_ItemFromIndex(s.systemStatusItem), time,
                                        s.busyHwts > 0 ? ZOQ_CoreRunning : ZOQ_CoreNotRunning, 0);
    } else {
        ZOQWrite_WriteDerivedStatus(ZOQ_ItemFromIndex(hwt->binaryStatusItem), time,
                                    busy ? ZOQ_CoreRunning : ZOQ_CoreNotRunning, 1);
        uint16_t count = static_cast<uint16_t>(s.busyHwts < 0 ? 0 : s.busyHwts);
        // The second value carries the number of busy threads: three busy gives Running with 3,
        // none gives Not Running with 0.
        ZOQWrite_WriteDerivedStatus(ZOQ_ItemFromIndex(s.systemLoadItem), time,
                                    count == 0 ? ZOQ_CoreNotRunning : ZOQ_CoreRunning, count);
    }
    hwt->lastBusy = busy;
    hwt->busyWritten = 1;
}

bool ZOQWrite_HandleCoreState(ZOQ_Entry *entry) {
    ZOQ_EntryCOR &d = entry->data.cor;
    ZOQWrite_Hwt *hwt = ZOQ_FindHwt(d.hwt);
    if (hwt == nullptr) gen_fatal(1, "unmatched hardware thread");
    bool stacks = cvtswitch.value[CVT_UseCoreStacks] != 0;
    // State 0 leaves the current depth. After state 5 at depth 1 and state 7 at depth 2, it is
    // filed under depth 2 and, without core stacks, takes on state 5 and its value. At depth 0 the
    // depth stays 0.
    if (d.state == 0) {
        d.coreIndex = hwt->depth;
        if (hwt->depth > 0) hwt->depth--;
        if (!stacks) {
            // Leaving a state restores the one entered at the depth below.
            hwt->entryDepth = hwt->depth;
            ensure_tables(hwt);
            d.state = hwt->lastState[hwt->depth];
            d.value = hwt->lastValue[hwt->depth];
        }
    } else if (d.state == 1) {
        if (hwt->depth != 0) {
            gen_warning("task information not at depth zero");
            return false;
        }
        d.coreIndex = 0;
    } else {
        hwt->depth++;
        if (!stacks) {
            hwt->entryDepth = hwt->depth;
            gen_assert_msg(hwt->entryDepth <= (int32_t)kMaxCoreDepth, "++hwt->entryDepth <= DIM(hwt->lastValue)");
        }
        d.coreIndex = hwt->depth;
        // A depth beyond those that have a Core item gets one, keyed by hardware thread and depth.
        if (hwt->depth > hwt->highestCore) {
            uint8_t block[ZOQ_ItemKindBlockSize] = {};
            ZOQ_PutU64(block + (ZOQ_ItemOwnerIdAt - ZOQ_ItemKindBlockOffset), hwt->handle);
            ZOQ_PutU32(block + (ZOQ_ItemCoreWordAAt - ZOQ_ItemKindBlockOffset), static_cast<uint32_t>(d.hwt));
            ZOQ_PutU32(block + (ZOQ_ItemCoreWordBAt - ZOQ_ItemKindBlockOffset), static_cast<uint32_t>(hwt->depth));
            ZOQ_ItemKey key{d.hwt, static_cast<uint64_t>(hwt->depth), 0};
            ZOQWrite_CreateItem(hwt->decl.data.cdl.name, ZOQ_KindCore, ZOQ_RawDataSize[ZOQ_KindCore],
                                ZOQ_SumDataSize[ZOQ_KindCore], &key, block, ZOQ_TransFrom, ZOQ_NullStringId);
        }
        // The high bit marks an enumeration key. It is replaced by the enumeration's code, and the
        // value by its index.
        if (d.state & 0x8000) {
            uint16_t code = 0;
            if (!ZOQWrite_EnumCode(d.state, &code)) gen_fatal(1, "undefined enum type %u", (unsigned)(d.state & 0x7FFF));
            uint32_t value = static_cast<uint32_t>(d.value);
            ZOQWrite_EnumTranslate(code, &value, "entry->data.core.value.value < enumeration->enumValuesLUTSize");
            d.state = code;
            d.value = value;
        }
    }
    // Remembered after translation, so a state restored later needs no second lookup.
    if (!stacks) remember(hwt, d.state, d.value);
    // Tests the state as rewritten above: a thread back at depth 0 still counts as busy if a
    // nonzero state was restored there.
    if (cvtswitch.value[CVT_CreateBinaryHwtStatuses])
        ZOQWrite_UpdateSystemLoad(hwt, !(hwt->depth == 0 && d.state == 0), entry->time);
    return true;
}
