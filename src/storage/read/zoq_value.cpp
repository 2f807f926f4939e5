// Record decoding, the range walk, values between records, generic fields.
#include "storage/read/zoq_value.h"
#include "storage/read/zoq_lifetime.h"

#include <cstdarg>
#include <cstring>

#include "foundation/genalloc.h"
#include "foundation/genformat.h"
#include "foundation/genout.h"
#include "storage/common/cvtswitch.h"
#include "storage/read/zoq_meta.h"

// Turns stored records into ZOQ_Value entries, works out the value lying between two records, and
// formats generic fields as text. A range read enters at ZOQ_ReadBranch, which descends the page
// tree and hands each leaf record to ZOQ_DecodeRecord. That pairs records into values and gets
// their payload from ZOQ_DecodeValue or ZOQ_DecodeSummary. The walk runs from newer to older, so
// an output entry's predecessor in the array is its newer neighbour, and often still waits for its
// start. The ZOQ_RangeWalk carries the shared output array, count and open-record index through
// the recursion, and a result below t0 stops it.
ZOQ_ReferenceTally ZOQ_References;

namespace {

bool trans_both(const ZOQ_Signal *s) {
    return (s->item->record.flags & ZOQ_ItemTransBoth) != 0;
}

// A cleared value of the signal.
void new_value(ZOQ_Value *v, const ZOQ_Signal *s) {
    // A copy of a cleared value: a few vector moves, where a memset of this
    // size is a string instruction (a leaf read clears every value it
    // decodes).
    static const ZOQ_Value kCleared{};
    std::memcpy(v, &kCleared, sizeof *v);
    // For a signal whose records mark the end of a value, the value does not reach forward to the
    // newer record, so the flag depends on the signal and cannot be part of the shared cleared
    // copy.
    v->spansToNewer = !ZOQ_SignalIsTransFrom(s);
}

// Decodes the payload of v from a record's data, or notes the record when
// the walk defers payloads; completing says the record completes a value
// that an earlier record made.
void payload(ZOQ_RangeWalk *w, ZOQ_Value *v, const uint8_t *data, uint8_t asked, bool completing) {
    // Without a deferral array the payload is decoded at once. With one, only the record's place
    // is kept, so the caller can decode later.
    if (w->deferred == nullptr) {
        ZOQ_DecodeValue(w->file, v, data, w->signal->item, asked);
        return;
    }
    // The deferred array runs parallel to the output array, so a value and its reference share one
    // index. Offsets count from deferredPage, hence data must lie at or after it.
    ZOQ_PayloadRef &ref = w->deferred[v - w->out];
    uint32_t at = static_cast<uint32_t>(data - w->deferredPage);
    // A completing record fills only the second slot, which keeps the reference to the closing
    // record that created the value. A new value resets both slots.
    if (completing)
        ref.second = at;
    else
        ref = {at, ZOQ_NoPayloadRecord};
}

// Has no bounds check of its own: ZOQ_DecodeRecord compares count with max on entry and then
// appends at most one value before it returns.
ZOQ_Value *append(ZOQ_RangeWalk *w) {
    ZOQ_Value *v = &w->out[(*w->count)++];
    new_value(v, w->signal);
    return v;
}

bool bit15(uint16_t code) {
    return (code & 0x8000) != 0;
}

void stderr_line(const char *text) {
    fflush(stderr);
    gen_fprintf(stderr, "%s", text);
    fflush(stderr);
}

// Adapter that lets code knowing only an opaque context ask for a status flag; the context must be
// the ZOQ_File that ZOQ_FileStatusFlags stored beside this function.
bool status_flag(void *context, uint64_t statusEnum, uint16_t status) {
    return ZOQ_StatusFlag(static_cast<ZOQ_File *>(context), statusEnum, status);
}

// May run twice on one value: first for the closing record, then for the opening record that
// completes it. The second run must not spoil what the first one found, so it can leave out
// untouched.
void decode_callstack(ZOQ_File *f, ZOQ_Value *out, const uint8_t *data, const ZOQ_Signal *s, uint8_t asked) {
    uint16_t code = ZOQ_GetU16(data);
    uint64_t arg = ZOQ_GetU64(data + 2);
    // With asked clear, a payload is taken only if the value is still empty (0 or UINT64_MAX) or
    // unlogged, or if the record is an API entry or a warning, which add to or replace what the
    // closing record gave.
    bool decode = asked || out->value == 0 || out->value == UINT64_MAX ||
                  out->callstack.code == ZOQ_CSV_UNLOGGED || code == ZOQ_CS_API_ENTER ||
                  code == ZOQ_CS_WARNING;
    if (!decode) return;
    (void)f;
    switch (code) {
    case ZOQ_CS_ENTER:
    case ZOQ_CS_LEAVE:
        out->callstack.code = ZOQ_CSV_FUNCTION;
        ZOQ_GetFunctionValue(s->addressSpace, arg, out);
        break;
    case ZOQ_CS_STRING_ENTER:
    case ZOQ_CS_STRING_LEAVE:
    case ZOQ_CS_WARNING:
        out->callstack.code = ZOQ_CSV_TEXT;
        out->callstack.nameId = arg;
        out->value = ZOQ_SignatureOfStringId(arg);
        break;
    case ZOQ_CS_API_ENTER:
        // An odd id stands for no string. An even one is noted as the API name, and out->value
        // stays as it was because this record names no function.
        if (!(arg & 1)) {
            out->callstack.nameId = arg;
            out->callstack.isApi = 1;
        }
        break;
    case ZOQ_CS_UNLOGGED_EXIT:
        out->callstack.code = ZOQ_CSV_UNLOGGED;
        out->callstack.argument = arg;
        // UINT64_MAX marks the value as still unresolved, so a later opening record passes the
        // test above and can supply the function.
        out->value = UINT64_MAX;
        break;
    default:
        out->callstack.code = code;
        if (bit15(code)) {
            // Codes with the top bit set name an enumeration. The entry is looked up by the low 32
            // bits of the argument read as signed, so 0xFFFFFFFF becomes -1, while the signature
            // takes the whole argument.
            ZOQ_GetEnumEntryRef(s->file, &out->callstack.ref, code, (int32_t)(uint32_t)arg);
            out->value = ZOQ_SignatureOfInt(arg);
        } else {
            out->value = 0;
        }
        break;
    }
}

// The copy of a value's function from another, with the enum value a value
// of an enum code names.
void copy_function(ZOQ_Value *to, const ZOQ_Value *from) {
    to->callstack.ref = from->callstack.ref;
    to->callstack.nameId = from->callstack.nameId;
    to->callstack.functionStart = from->callstack.functionStart;
    to->callstack.functionEnd = from->callstack.functionEnd;
    to->callstack.functionIndex = from->callstack.functionIndex;
    to->value = from->value;
}

} // namespace

// The result holds the bare file pointer, so it may be used only while the file is open.
ZOQ_StatusFlagSource ZOQ_FileStatusFlags(ZOQ_File *file) {
    return ZOQ_StatusFlagSource{file, status_flag};
}

// Tells whether a record starts a value or ends one. Call stack and stack records say so
// themselves, by their code or lowest bit; for other types the signal's flags decide, so all its
// records answer alike.
bool ZOQ_RecordOpens(const ZOQ_Signal *signal, const uint8_t *data) {
    switch (signal->type) {
    case ZOQ_KindCallstack: {
        uint16_t kind = ZOQ_GetU16(data);
        return kind == ZOQ_CS_ENTER || kind == ZOQ_CS_STRING_ENTER || kind == ZOQ_CS_ENTRY ||
               kind == ZOQ_CS_API_ENTER || kind == ZOQ_CS_WARNING;
    }
    case ZOQ_KindStack:
        return (ZOQ_GetU32(data) & 1) != 0;
    default:
        return (signal->item->record.flags & ZOQ_ItemTransFrom) == 0;
    }
}

// Fills the payload fields and out->value, and leaves times and known flags to the caller. Only
// call stacks and stacks look at asked; the other types overwrite their payload on every call.
void ZOQ_DecodeValue(ZOQ_File *f, ZOQ_Value *out, const uint8_t *data, const ZOQ_Item *item, uint8_t asked) {
    const ZOQ_Signal *s = item->signal;
    switch (s->type) {
    case ZOQ_KindVariable:
    case ZOQ_KindStringVariable: {
        uint64_t writer = ZOQ_GetU64(data + 16);
        if (s->type == ZOQ_KindVariable) {
            out->value = ZOQ_GetU64(data);
            out->variable.pc = ZOQ_GetU64(data + 8);
        } else {
            out->variable.pc = ZOQ_GetU64(data);
            out->variable.text = ZOQ_GetU64(data + 8);
            // An enum-valued string variable stores the value's index in the
            // enumeration where others store a string id, and its signature
            // is that of the integer.
            out->value = (s->valueType & 0x8000) != 0 ? ZOQ_SignatureOfInt(out->variable.text)
                                                      : ZOQ_SignatureOfStringId(out->variable.text);
        }
        // UINT64_MAX stands for no writer and must be tested before the index lookup; the group id
        // is then 0.
        out->variable.writer = writer == UINT64_MAX ? nullptr : ZOQ_GetItemByIndex(f, ZOQ_KindStatus, writer);
        out->writerGroupId = out->variable.writer != nullptr ? out->variable.writer->groupId : 0;
        break;
    }
    case ZOQ_KindCore: {
        uint16_t code = ZOQ_GetU16(data);
        uint64_t arg = ZOQ_GetU64(data + 2);
        out->core.code = code;
        // The code selects what the argument means: 1 and 2 carry a status item index, 3 a string
        // id, a set top bit an enum entry. Anything else yields the null string and value 0.
        if (code == 1 || code == 2) {
            out->core.status = arg == UINT64_MAX ? nullptr : ZOQ_GetItemByIndex(f, ZOQ_KindStatus, arg);
            out->value = ZOQ_SignatureOfInt(arg);
        } else if (code == 3) {
            out->core.text = arg;
            out->value = ZOQ_SignatureOfStringId(arg);
        } else if (bit15(code)) {
            ZOQ_GetEnumEntryRef(f, &out->core.ref, code, (int32_t)(uint32_t)arg);
            out->value = ZOQ_SignatureOfInt(arg);
        } else {
            out->core.text = ZOQ_NullStringId;
            out->value = 0;
        }
        break;
    }
    case ZOQ_KindStatus: {
        uint16_t status = ZOQ_GetU16(data), second = ZOQ_GetU16(data + 2);
        ZOQ_GetStatusValue(f, s->statusEnum, status, out);
        out->status.secondValue = second;
        out->value = ZOQ_SignatureOfStatus((uint8_t)status, out->status.flags[0] != 0, second);
        break;
    }
    case ZOQ_KindEvent:
        out->event.first = ZOQ_GetU64(data);
        out->event.text = ZOQ_GetU64(data + 8);
        out->event.third = ZOQ_GetU64(data + 16);
        out->value = ZOQ_SignatureOfStringId(out->event.text);
        break;
    case ZOQ_KindCallstack:
        decode_callstack(f, out, data, s, asked);
        break;
    case ZOQ_KindStack: {
        ZOQ_StringId text = ZOQ_GetU64(data + 4);
        // When an opening record completes a stack value, asked is 0, and its text replaces that
        // of the closing record only if the item has the stack flag and the text id is even,
        // meaning present.
        if (asked || ((item->record.flags & ZOQ_ItemStackFlag) && !(text & 1))) {
            // The lowest bit is the opening mark that ZOQ_RecordOpens tests, and the level sits
            // above it: a word of 7 is an opening record at level 3.
            out->stack.level = ZOQ_GetU32(data) >> 1;
            out->stack.text = text;
            out->value = (text & 1) ? UINT64_MAX : ZOQ_SignatureOfStringId(text);
        }
        break;
    }
    case ZOQ_KindGeneric: {
        const ZOQ_GenericType *type = s->genericType;
        if (type == nullptr) break;
        // The raw fields are copied into the value, so it does not depend on the page the record
        // came from. The signature is then computed from that copy.
        std::memcpy(out->generic.data, data, type->rawDataSize);
        out->value = ZOQ_GenericRecordValue(s, type->signatureRaw, out->generic.data);
        break;
    }
    case ZOQ_KindTransfer: {
        uint32_t status = ZOQ_GetU32(data), core = ZOQ_GetU32(data + 4);
        out->transfer.status = status == UINT32_MAX ? nullptr : ZOQ_GetItemByIndex(f, ZOQ_KindStatus, status);
        // The value is the signature of the 32-bit status index; UINT32_MAX means no status and
        // gives 0.
        out->value = status == UINT32_MAX ? 0 : ZOQ_SignatureOfInt(status);
        out->transfer.core = core == UINT32_MAX ? nullptr : ZOQ_GetItemByIndex(f, ZOQ_KindCore, core);
        out->transfer.direction = data[8];
        break;
    }
    case ZOQ_KindAddressSpace:
    case ZOQ_KindExecutable:
        stderr_line("error: unknown type\n");
        break;
    default:
        gen_warning("unrecognized type: %u", (unsigned)s->type);
        break;
    }
}

// Decodes one raw record, its payload starting after the 8-byte timestamp, and sets just one end
// of the value: endTsc for signals whose records end values, otherwise startTsc. The other end
// stays for the caller to fill. A timestamp before validFromTsc is raised to it, and the raised
// one is returned.
uint64_t ZOQ_RawRecordValue(const ZOQ_Signal *signal, const uint8_t *record, ZOQ_Value *out) {
    ZOQ_DecodeValue(signal->file, out, record + 8, signal->item, 0);
    out->isSummary = 0;
    uint64_t tsc = ZOQ_TscMax(ZOQ_GetU64(record), signal->validFromTsc);
    if (ZOQ_SignalIsTransFrom(signal))
        out->endTsc = tsc;
    else
        out->startTsc = tsc;
    return tsc;
}

uint64_t ZOQ_SummaryWord(const uint8_t *record) {
    return ZOQ_GetU64(record + ZOQ_SummaryCountOffset);
}

void ZOQ_DecodeSummary(const ZOQ_Signal *s, const uint8_t *record, ZOQ_Value *out) {
    new_value(out, s);
    out->isSummary = out->startKnown = out->endKnown = 1;
    // The record's leading timestamp is the newer bound of the summary, and the one at
    // ZOQ_SummaryEndOffset the older bound, so start and end are read in this order.
    out->startTsc = ZOQ_GetU64(record + ZOQ_SummaryEndOffset);
    out->endTsc = ZOQ_GetU64(record);
    uint64_t count = ZOQ_SummaryWord(record);
    out->summaryCount = count;
    const uint8_t *data = record + ZOQ_SummaryDataOffset;
    switch (s->type) {
    case ZOQ_KindVariable:
        out->value = count;
        out->variable.minimum = ZOQ_GetU64(data);
        out->variable.maximum = ZOQ_GetU64(data + 8);
        break;
    case ZOQ_KindStatus:
        out->value = ZOQ_GetU64(data);
        out->status.weight = ZOQ_GetU64(data + 8);
        // Share of the span covered by the weight. The added 1 counts both end points and keeps
        // the divisor from being zero: start 1000, end 1999 and weight 250 give 25 percent.
        out->status.percent =
            (float)((double)out->status.weight * 100.0 / ((double)(out->endTsc - out->startTsc) + 1.0));
        break;
    case ZOQ_KindGeneric: {
        const ZOQ_GenericType *type = s->genericType;
        if (type == nullptr) break;
        std::memcpy(out->generic.data, data, type->sumDataSize);
        // The first signature field supplies the value; if the type has none, the value stays
        // cleared.
        for (uint32_t i = 0; i < type->sumCount; i++) {
            if (type->sumFields[i].type == ZOX_Signature) {
                out->value = ZOQ_GetU64(out->generic.data + type->sumFields[i].offset);
                break;
            }
        }
        break;
    }
    case ZOQ_KindCore:
    case ZOQ_KindEvent:
    case ZOQ_KindCallstack:
    case ZOQ_KindStringVariable:
    case ZOQ_KindStack:
    case ZOQ_KindTransfer:
        out->value = ZOQ_GetU64(data);
        break;
    default:
        gen_fatal(1, "unknown summary type");
    }
}

// Handles one record and returns the time the walk has reached, which ZOQ_ReadBranch compares with
// t0 to decide whether to go on. At resolution 0 the record is raw; otherwise it is a summary, a
// reference into the raw tree, or a raw record embedded in a summary record.
uint64_t ZOQ_DecodeRecord(ZOQ_RangeWalk *w, const uint8_t *rec, uint32_t resolution, uint64_t t0, uint64_t t1,
                          uint64_t lo, uint64_t hi) {
    uint32_t &count = *w->count;
    // The output is full. A result just below t0 ends the loops at every tree level.
    if (count >= w->max) return t0 - 1;
    ZOQ_Signal *s = w->signal;
    uint64_t tsc = ZOQ_GetU64(rec);
    uint64_t vf = w->validFromTsc;
    ZOQ_Value *prev = count != 0 ? &w->out[count - 1] : nullptr;
    const uint8_t *data;
    if (resolution == 0) {
        // Only one record from before the valid range is needed, to give the state at its start.
        // With vf 100 and records 120, 90 and 80, the one at 90 is raised to 100 below, and the
        // one at 80 then finds a value starting at 100 and is dropped.
        if (ZOQ_TscLT(tsc, vf) && prev != nullptr && ZOQ_TscLTE(prev->startTsc, vf)) return tsc;
        // lo and hi limit a raw walk to the span of the reference that began it. A record newer
        // than hi is still accepted when it is at or after t1.
        if (ZOQ_TscLT(tsc, lo) || (ZOQ_TscLT(hi, tsc) && ZOQ_TscLT(tsc, t1))) return tsc;
        if (ZOQ_TscLT(tsc, vf)) tsc = vf;
        // The record is newer than the start of the last value, so that stretch of time is already
        // covered.
        if (prev != nullptr && ZOQ_TscLT(prev->startTsc, tsc)) return tsc;
        data = rec + 8;
    } else {
        if (ZOQ_TscLT(tsc, vf)) return tsc;
        uint8_t status = rec[ZOQ_SummaryStatusOffset];
        if (status == ZOQ_SummaryReference) {
            // The reference's span lies in the raw tree.
            uint64_t end = ZOQ_GetU64(rec + ZOQ_SummaryEndOffset);
            uint64_t start = ZOQ_TscMax(ZOQ_TscMax(t0, end), vf);
            // Cuts the reference's span to the query. For a query 100 to 900 and a span 200 to
            // 500, the raw walk runs 200 to 500; if the query ended at 150, stop would be raised
            // to 200 so the range never turns around.
            uint64_t stop = ZOQ_TscMin(t1, tsc);
            if (ZOQ_TscLT(stop, start)) stop = start;
            uint32_t before = count;
            // The raw tree is walked from its root into the same output array, while the caller
            // still holds its summary page.
            ZOQ_ReadBranch(w, 0, start, stop, end, tsc, s->item->record.resolutions[0].root, 0, 0);
            if (cvtswitch.value[CVT_RecordReferenceEntries]) {
                if (ZOQ_References.count == ZOQ_ReferenceRows) gen_fatal(1, "reference record filled");
                ZOQ_References.rows[ZOQ_References.count++] = {end, tsc, count - before};
            }
            // Returning t0 lets the walk go on to the next older summary record. If the raw walk
            // filled the array, the next call stops at the count test.
            return t0;
        }
        if (prev != nullptr && ZOQ_TscLT(prev->startTsc, tsc)) return tsc;
        if (status == ZOQ_SummarySummary) {
            // A newer value still without a start can reach back no further than the newest time
            // this summary covers.
            if (prev != nullptr && !prev->startKnown) {
                prev->startTsc = tsc;
                prev->startKnown = 1;
            }
            ZOQ_Value *v = &w->out[count++];
            ZOQ_DecodeSummary(s, rec, v);
            // The summary covers everything down to its start, so the walk stops if that already
            // lies before t0.
            return v->startTsc;
        }
        data = rec + ZOQ_SummaryRawDataOffset;
    }

    bool both = trans_both(s);
    // Raw values carry the index of the record that gives their record TSC:
    // the start record, or for FROM and BOTH signals the end record.
    bool raw = resolution == 0;
    uint64_t index = raw ? w->recordIndex : 0;
    if (!ZOQ_RecordOpens(s, data)) {
        // If records only end values, this older record's time is also the start of the newer
        // value. Signals with both kinds of record wait for the opening record instead.
        if (!both) {
            if (prev != nullptr && !prev->startKnown) {
                prev->startTsc = tsc;
                prev->startKnown = 1;
            }
        } else if (prev != nullptr && !prev->startKnown && prev->endTsc == tsc) {
            // A second closing record at the time where the still open value ends adds nothing.
            return tsc;
        }
        ZOQ_Value *v = append(w);
        // The start is provisional and startKnown stays clear; the next older record fills it in.
        v->startTsc = v->endTsc = tsc;
        v->endKnown = 1;
        v->index = index;
        payload(w, v, data, w->asked, false);
        return tsc;
    }
    // Keeps the index of the newer opening record before replacing it, because two openings in a
    // row need it below.
    uint64_t newerOpen = w->lastOpenIndex;
    w->lastOpenIndex = index;
    if (prev == nullptr || !both) {
        ZOQ_Value *v = append(w);
        v->index = index;
        v->startTsc = tsc;
        // With no newer value the end is unknown, so the signal's read end stands in and endKnown
        // stays clear.
        v->endTsc = prev != nullptr ? prev->startTsc : ZOQ_SignalReadEnd(s);
        v->startKnown = 1;
        v->endKnown = prev != nullptr;
        payload(w, v, data, w->asked, false);
        return tsc;
    }
    if (prev->isSummary) {
        if (tsc == prev->startTsc) return tsc;
        // At or after t1 the opening still yields a value that lasts up to the summary's start.
        // Otherwise control goes on to the startKnown branch, as a decoded summary has its start
        // set.
        if (ZOQ_TscLTE(t1, tsc)) {
            uint64_t end = prev->startTsc;
            ZOQ_Value *v = append(w);
            v->index = index;
            v->startTsc = tsc;
            v->endTsc = end;
            v->startKnown = 1;
            payload(w, v, data, w->asked, false);
            return tsc;
        }
        gen_warning("%s:%d: %s", __FILE__, __LINE__, "!cur[-1].isSummary");
    }
    if (prev->startKnown) {
        if (tsc == prev->startTsc) return tsc;
        if (ZOQ_TscLT(tsc, t0)) return tsc;
        uint64_t end = prev->startTsc;
        ZOQ_Value *v = append(w);
        v->startTsc = tsc;
        v->startKnown = 1;
        if (ZOQ_TscLT(t1, end)) {
            v->endTsc = tsc; // a point value: the newer side lies beyond the query
            v->index = index;
        } else {
            // The newer opening record supplies the end time of this value, so its index is
            // stored, not that of the record in hand.
            v->index = raw ? newerOpen : 0;
            // Two opening records in a row: the older value lasts up to the
            // newer one, as the signal iterator pairs them.
            v->endTsc = end;
            v->endKnown = 1;
        }
        payload(w, v, data, w->asked, false);
        return tsc;
    }
    prev->startTsc = tsc;
    prev->startKnown = 1;
    // Completes the value its closing record created. Passing asked as 0 protects a call stack or
    // stack payload already decoded from that record.
    payload(w, prev, data, 0, true);
    return tsc;
}

// Reads one page of the tree and recurses until the leaf level. firstIndex is the number of the
// first record below this page, from which each leaf record gets its index. The result is the time
// reached, below t0 when the walk should stop or there was nothing to read.
uint64_t ZOQ_ReadBranch(ZOQ_RangeWalk *w, uint32_t resolution, uint64_t t0, uint64_t t1, uint64_t lo,
                        uint64_t hi, uint64_t pageOffset, uint32_t level, uint64_t firstIndex) {
    ZOQ_File *f = w->file;
    const ZOQ_StreamDescriptor *d = &w->signal->item->resolutions[resolution];
    uint64_t numEntries = d->ref->numEntries;
    if (pageOffset == 0 || numEntries == 0 || firstIndex >= numEntries) return t0 - 1;
    uint64_t remaining = numEntries - firstIndex;
    uint64_t result = t0 - 1;
    uint64_t key;
    if (level + 1 < d->depth) {
        uint64_t per = d->recordsPerEntry[level];
        // Rounds up, so a partly filled last child counts: 10 remaining records at 4 per entry
        // make 3 entries. Only that many are read, up to the page's capacity.
        uint64_t n = (remaining + per - 1) / per;
        if (n > d->entriesPerBranch) n = d->entriesPerBranch;
        uint64_t bytes = n * ZOQ_BranchEntrySize;
        gen_assert(bytes <= f->largestPageSize, "end <= zoqFile->largestPageSize", __FILE__, __LINE__, 0);
        const uint8_t *page = ZOQ_PageCacheGet(f->pageCache, pageOffset, (uint32_t)bytes, w->readAhead, &key);
        uint64_t start = ZOQ_SearchTimestamp(page, (uint32_t)bytes, t1 + 1, ZOQ_BranchEntrySize, true, true) /
                         ZOQ_BranchEntrySize;
        // The search can end behind the last entry; the last one is then still examined.
        if (start >= n) start = n - 1;
        for (uint64_t e = start; e < n; e++) {
            const uint8_t *entry = page + e * ZOQ_BranchEntrySize;
            uint64_t child = ZOQ_GetU64(entry + 8);
            if (cvtswitch.value[CVT_PrintBranchPages])
                gen_fprintf(stdout, "Branch %llu @ 0x%llx (0x%llx)\n", (unsigned long long)ZOQ_GetU64(entry),
                            (unsigned long long)child, (unsigned long long)ZOQ_GetU64(entry + 16));
            if (child == 0) break;
            // Each earlier entry accounts for per records, so with firstIndex 100 and per 50 the
            // child at entry 2 begins at record 200.
            result = ZOQ_ReadBranch(w, resolution, t0, t1, lo, hi, child, level + 1, firstIndex + e * per);
            if (ZOQ_TscLT(result, t0)) break;
        }
        // The page stays held during the recursion because entry points into it. The loop leaves
        // only by break, so the release is always reached.
        ZOQ_PageCacheReleaseByKey(f->pageCache, key);
        return result;
    }
    uint64_t n = remaining < d->entriesPerLeaf ? remaining : d->entriesPerLeaf;
    uint64_t bytes = n * d->recordSize;
    gen_assert(bytes <= f->largestPageSize, "end <= zoqFile->largestPageSize", __FILE__, __LINE__, 0);
    const uint8_t *page = ZOQ_PageCacheGet(f->pageCache, pageOffset, (uint32_t)bytes, w->readAhead, &key);
    uint64_t start =
        ZOQ_SearchTimestamp(page, (uint32_t)bytes, t1 + 1, d->recordSize, true, true) / d->recordSize;
    if (start >= n) start = n - 1;
    for (uint64_t i = start; i < n; i++) {
        w->recordIndex = firstIndex + i;
        result = ZOQ_DecodeRecord(w, page + i * d->recordSize, resolution, t0, t1, lo, hi);
        if (ZOQ_TscLT(result, t0)) break;
    }
    ZOQ_PageCacheReleaseByKey(f->pageCache, key);
    return result;
}

// Builds the value for the time between two neighbouring records. The newer record is applied
// first, then the older one fills gaps or overrides it. If either is missing, out is left
// unchanged.
void ZOQ_ValueBetween(const ZOQ_Signal *signal, ZOQ_Value *out, const ZOQ_Value *older,
                      const ZOQ_Value *newer) {
    if (older == nullptr || newer == nullptr) return;
    out->isSummary = 0;
    out->writerGroupId = 0;
    out->spansToNewer = !ZOQ_SignalIsTransFrom(signal);
    if (signal->type == ZOQ_KindCallstack) {
        uint16_t nc = newer->callstack.code;
        if (nc == ZOQ_CS_LEAVE || nc == ZOQ_CS_INSIDE) {
            copy_function(out, newer);
            out->callstack.code = ZOQ_CSV_FUNCTION;
            if (nc == ZOQ_CS_INSIDE) out->endKnown = 0;
        } else if (nc == ZOQ_CS_STRING_LEAVE) {
            out->callstack.code = ZOQ_CSV_TEXT;
            out->callstack.nameId = newer->callstack.nameId;
            out->value = newer->value;
        } else if (nc == ZOQ_CS_UNLOGGED_EXIT) {
            out->callstack.code = ZOQ_CSV_UNLOGGED;
            out->value = UINT64_MAX;
            // Setting the lowest bit marks the name as absent until the older record supplies one.
            out->callstack.nameId = newer->callstack.nameId | 1;
            out->callstack.functionStart = out->callstack.functionEnd = 0;
            out->callstack.isApi = 0;
            out->callstack.fromUnloggedExit = 1;
        } else {
            out->callstack.code = nc;
            out->value = 0;
            if (bit15(nc)) {
                out->callstack.ref = newer->callstack.ref;
                out->value = newer->value;
            }
        }
        // Before an unlogged exit the older record is treated as a function entry whatever its
        // code, so its function can be used. If it is marked as API, it is handled as an API entry
        // instead and the value stays unlogged.
        uint16_t oc = nc == ZOQ_CS_UNLOGGED_EXIT ? (uint16_t)ZOQ_CS_ENTER : older->callstack.code;
        if (oc == ZOQ_CS_ENTER && older->callstack.isApi) oc = ZOQ_CS_API_ENTER;
        switch (oc) {
        case ZOQ_CS_ENTER:
            // A logged leave has already named the function, so the entry's copy is used only for
            // unlogged exits.
            if (out->callstack.code == ZOQ_CSV_UNLOGGED) {
                out->callstack.code = ZOQ_CSV_FUNCTION;
                copy_function(out, older);
            }
            break;
        case ZOQ_CS_STRING_ENTER:
            break;
        case ZOQ_CS_WARNING:
            out->callstack.code = ZOQ_CSV_TEXT;
            out->callstack.nameId = older->callstack.nameId;
            out->value = UINT64_MAX;
            break;
        case ZOQ_CS_API_ENTER:
            if (!(older->callstack.nameId & 1)) {
                out->callstack.isApi = 1;
                out->callstack.nameId = older->callstack.nameId;
            }
            break;
        default:
            // An older enum value counts only if the newer record gave no value.
            if (bit15(oc) && out->value == 0) {
                out->callstack.ref = older->callstack.ref;
                out->value = older->value;
            }
            break;
        }
    } else if (signal->type == ZOQ_KindStack) {
        bool newerAbsent = (newer->stack.text & 1) != 0;
        bool olderAbsent = (older->stack.text & 1) != 0;
        if (!newerAbsent) {
            out->stack.level = newer->stack.level;
            out->stack.text = newer->stack.text;
            out->value = newer->value;
        } else {
            out->stack.level = 0;
            out->stack.text = ZOQ_NullStringId;
            out->value = UINT64_MAX;
        }
        // The older text wins if the newer record has none, or if the item has the stack flag; an
        // absent older text never replaces anything.
        if (!olderAbsent && (newerAbsent || (signal->item->record.flags & ZOQ_ItemStackFlag))) {
            out->stack.level = older->stack.level;
            out->stack.text = older->stack.text;
            out->value = older->value;
        }
    }
}

// Expects the newest-first order of the range walk. Where values touch, the end reuses the
// neighbour's converted start, which saves a conversion and makes both times exactly equal.
void ZOQ_EntriesToTime(ZOQ_File *file, ZOQ_Value *values, uint32_t count) {
    for (uint32_t i = 0; i < count; i++) {
        ZOQ_TscToTime(&values[i].startTime, file, values[i].startTsc);
        if (i > 0 && values[i].endTsc == values[i - 1].startTsc)
            values[i].endTime = values[i - 1].startTime;
        else
            ZOQ_TscToTime(&values[i].endTime, file, values[i].endTsc);
    }
}

uint64_t ZOQ_GenericRecordValue(const ZOQ_Signal *signal, const ZOQ_GenericField *field,
                                const uint8_t *data) {
    if (field == nullptr) return UINT64_MAX;
    ZOQ_StatusFlagSource flags = ZOQ_FileStatusFlags(signal->file);
    return ZOQ_FieldSignature(&flags, field, data + field->offset);
}

// Unsigned fields return their low 32 bits, not just 0 or 1; status fields return the lowest flag
// bit of their enum entry, and other types whether their signature is nonzero.
uint32_t ZOQ_GenericFieldFlag(const ZOQ_Signal *signal, const ZOQ_GenericField *field, const uint8_t *data) {
    const uint8_t *at = data + field->offset;
    switch (field->type) {
    case ZOX_UInt:
        return (uint32_t)ZOX_UnpackUInt(at, field->size);
    case ZOX_Status: {
        uint16_t pair[2] = {ZOQ_GetU16(at), ZOQ_GetU16(at + 2)}, code, index;
        return ZOQ_EnumValueFlags(ZOQ_EnumEntryOf(signal->file, field, pair, &code, &index)) & 1;
    }
    default:
        return ZOQ_GenericRecordValue(signal, field, data) != 0 ? 1 : 0;
    }
}

// Writes into the buffer if there is one; otherwise returns newly allocated text that passes to
// the caller, so callers must know which case they asked for.
const char *ZOQ_FormatText(char *buffer, int32_t size, const char *format, ...) {
    va_list args;
    va_start(args, format);
    if (buffer != nullptr) {
        gen_vsnprintf(buffer, size, format, args);
        va_end(args);
        return buffer;
    }
    char *text = gen_vstrdupf(format, args);
    va_end(args);
    size_t length = std::strlen(text);
    // Shortens allocated text only when it is longer than size: with size 8, "abcdefghij" becomes
    // "abcd...", while a text of exactly 8 characters stays whole.
    if (size > 3 && length > (size_t)size) {
        text[size - 1] = 0;
        std::memcpy(text + size - 4, "...", 3);
    }
    return text;
}

// Returns null if the field has nothing to show, such as an odd string id, an unresolved reference
// or an unhandled type. The buffer is emptied first, so it holds a valid empty string even then.
const char *ZOQ_FormatField(char *buffer, int32_t size, const ZOQ_Signal *signal,
                            const ZOQ_GenericField *field, const uint8_t *data) {
    if (buffer != nullptr && size > 0) buffer[0] = 0;
    const uint8_t *at = data + field->offset;
    bool hex = field->displayFormat == ZOQ_DisplayHex;
    ZOQ_File *f = signal->file;
    switch (field->type) {
    case ZOX_Int: {
        int64_t v = ZOX_UnpackInt(at, field->size);
        return hex ? ZOQ_FormatText(buffer, size, "0x%llx", (unsigned long long)v)
                   : ZOQ_FormatText(buffer, size, "%lld", (long long)v);
    }
    case ZOX_UInt: {
        uint64_t v = ZOX_UnpackUInt(at, field->size);
        return ZOQ_FormatText(buffer, size, hex ? "0x%llx" : "%llu", (unsigned long long)v);
    }
    case ZOX_Float:
        return ZOQ_FormatText(buffer, size, "%f", ZOX_UnpackFloat(at, field->size));
    case ZOX_String: {
        ZOQ_StringId id = ZOX_UnpackStringId(at, field->size);
        if ((id & 1) || field->displayFormat == ZOQ_DisplayPosition ||
            field->displayFormat == ZOQ_DisplayContext)
            return nullptr;
        const char *text = ZOQ_GetString(f, id);
        return ZOQ_FormatText(buffer, size, "%s", text != nullptr ? text : "");
    }
    case ZOX_Status: {
        uint16_t pair[2] = {ZOQ_GetU16(at), ZOQ_GetU16(at + 2)}, code, index;
        const ZOQ_EnumValue *v = ZOQ_EnumEntryOf(f, field, pair, &code, &index);
        const char *name = ZOQ_GetString(f, v->name);
        if (name == nullptr) name = "";
        if (ZOQ_EnumValueFlags(v) & 1)
            return ZOQ_FormatText(buffer, size, "%s on Core %u", name, (unsigned)index);
        return ZOQ_FormatText(buffer, size, "%s", name);
    }
    case ZOX_TextAddr:
        return ZOQ_FormatText(buffer, size, "0x%llx", (unsigned long long)ZOX_UnpackUInt(at, field->size));
    case ZOX_Ref: {
        uint64_t v = ZOX_UnpackUInt(at, field->size);
        // The low 5 bits hold the item type and the rest its index: 67 means type 3, index 2.
        ZOQ_Signal *item = ZOQ_GetItemByIndex(f, (uint32_t)(v & 31), v >> 5);
        if (item == nullptr) return nullptr;
        const char *name = item->name != nullptr ? item->name : "";
        if (item->addressSpace != nullptr)
            return ZOQ_FormatText(buffer, size, "%s@%s", name,
                                  item->addressSpace->name != nullptr ? item->addressSpace->name : "");
        return ZOQ_FormatText(buffer, size, "%s", name);
    }
    default:
        return nullptr;
    }
}

const char *ZOQ_FormatGenericValue(char *buffer, int32_t size, const ZOQ_Signal *signal,
                                   const ZOQ_GenericType *type, const uint8_t *data) {
    if (buffer != nullptr && size > 0) buffer[0] = 0;
    if (type == nullptr) return nullptr;
    // Fields are tried in declared order, and the first that yields text represents the whole
    // value.
    for (uint32_t i = 0; i < type->rawCount; i++) {
        const char *text = ZOQ_FormatField(buffer, size, signal, &type->rawFields[i], data);
        if (text != nullptr) return text;
    }
    return nullptr;
}
