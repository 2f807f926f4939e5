// Entry queries, resolution choice, signal and resolution iterators.
#include "storage/read/zoq_query.h"

#include <cstring>
#include <initializer_list>

#include "foundation/genalloc.h"
#include "foundation/genout.h"
#include "storage/read/zoq_bounds.h"
#include "storage/read/zoq_meta.h"

namespace {

bool streaming(const ZOQ_File *f) {
    return (f->metadata.flags & ZOQ_MetadataStreaming) != 0;
}

// Such a signal has a root function, kept in callstackArgument, whose value must exist even though
// no record closes it. set_end_boundary supplies it for pair reading and read_summary for the
// summary path.
bool mode2_callstack(const ZOQ_Signal *s) {
    return s->type == ZOQ_KindCallstack && s->callstackMode == ZOQ_CallstackModeFunction;
}

// ---- Buffers of a signal iterator ----

uint64_t buf_tsc(const uint8_t *b) {
    return ZOQ_GetU64(b);
}
// In a buffer the kind sits at byte 8, between the 8-byte TSC and the record data at byte 12.
// read_record and set_boundary both write this layout, so these accessors work for raw records,
// summaries and boundaries alike.
uint32_t buf_kind(const uint8_t *b) {
    return ZOQ_GetU32(b + 8);
}
const uint8_t *buf_data(const uint8_t *b) {
    return b + 12;
}
uint64_t buf_end(const uint8_t *b) {
    return ZOQ_GetU64(b + ZOQ_SummaryEndOffset);
}

// Clearing the whole buffer matters because the two buffers are reused: without it the data of an
// earlier record would remain behind the boundary.
void set_boundary(uint8_t *b, uint64_t tsc) {
    std::memset(b, 0, ZOQ_IterBufferSize);
    ZOQ_PutU64(b, tsc);
    ZOQ_PutU32(b + 8, ZOQ_IterBoundary);
}

// olderIndex set to ZOQ_IterNoRecord is what makes ZOQ_SignalIterStep refuse to go further, so it
// must change together with the buffer.
void set_start_boundary(ZOQ_SignalIterator *it) {
    set_boundary(it->older, ZOQ_SignalEarliestStart(it->signal));
    it->olderIndex = ZOQ_IterNoRecord;
}

// The end boundary; for a Callstack opened by a function entry a record that
// closes the synthetic root value (an INSIDE entry of the root function).
void set_end_boundary(ZOQ_SignalIterator *it) {
    ZOQ_Signal *s = it->signal;
    set_boundary(it->newer, ZOQ_SignalReadEnd(s));
    if (mode2_callstack(s)) {
        // The kind becomes a close, so read_pair treats the boundary as a real closing record. The
        // data follows the layout decode_iter_callstack reads: a 16-bit code at byte 12 and the
        // 64-bit argument at byte 14.
        ZOQ_PutU32(it->newer + 8, ZOQ_IterClose);
        ZOQ_PutU16(it->newer + 12, ZOQ_CS_INSIDE);
        ZOQ_PutU64(it->newer + 14, s->callstackArgument);
    }
    it->newerIndex = ZOQ_IterNoRecord;
    // ZOQ_SignalIterPrev tests this flag and not the index, and ZOQ_SignalIterStep clears it
    // again.
    it->newerIsEnd = 1;
}

// Fills b with record index, where index 0 is the newest record and higher indexes are older. The
// record is copied, so the leaf can be released before returning and the buffer stays usable
// whatever the page iterator does next.
void read_record(ZOQ_SignalIterator *it, uint64_t index, uint8_t *b) {
    ZOQ_PageIterSeek(&it->pages, index);
    const uint8_t *rec = ZOQ_PageIterCurrent(&it->pages);
    uint32_t size = it->pages.desc.recordSize;
    std::memset(b, 0, ZOQ_IterBufferSize);
    if (it->raw) {
        ZOQ_PutU64(b, ZOQ_GetU64(rec));
        // Raw data moves from offset 8 to offset 12 to make room for the kind, and is cut to what
        // the buffer holds. A 32-byte record, for example, has 24 data bytes to copy if that many
        // fit.
        uint32_t dataSize = size - 8 < ZOQ_IterBufferSize - 12 ? size - 8 : ZOQ_IterBufferSize - 12;
        std::memcpy(b + 12, rec + 8, dataSize);
        // boundaryKind holds one kind for all raw records of the signal, except that
        // ZOQ_IterBoundary here means the kind must be found for each record by asking
        // ZOQ_RecordOpens.
        uint32_t kind = it->boundaryKind;
        if (kind == ZOQ_IterBoundary)
            kind = ZOQ_RecordOpens(it->signal, rec + 8) ? ZOQ_IterOpen : ZOQ_IterClose;
        ZOQ_PutU32(b + 8, kind);
    } else {
        std::memcpy(b, rec, size < ZOQ_IterBufferSize ? size : ZOQ_IterBufferSize);
        // A summary record is copied at its own offsets, then its status byte is widened into the
        // kind field. This overwrites bytes 8 to 11, so the status is taken from rec and not from
        // the copy.
        ZOQ_PutU32(b + 8, rec[ZOQ_SummaryStatusOffset]);
    }
    ZOQ_PageIterReleaseLeaf(&it->pages);
}

uint64_t record_count(const ZOQ_SignalIterator *it) {
    return it->signal->item->resolutions[it->resolution].ref->numEntries;
}

// ---- Payloads of pairs ----

void function_of(ZOQ_Value *out, const ZOQ_Signal *s, uint64_t index) {
    out->callstack.code = ZOQ_CSV_FUNCTION;
    ZOQ_GetFunctionValue(s->addressSpace, index, out);
}

// Builds the payload from two ends of one value. The newer record is decoded first and usually
// decides; the older one then fills in or overrides what the closing record could not tell. With
// no newer record the value is still open and the older record alone gives the payload.
void decode_iter_callstack(ZOQ_Signal *s, ZOQ_Value *out, const uint8_t *older, const uint8_t *newer) {
    if (newer != nullptr) {
        uint16_t nk = ZOQ_GetU16(newer);
        uint64_t arg = ZOQ_GetU64(newer + 2);
        if (nk == ZOQ_CS_LEAVE || nk == ZOQ_CS_INSIDE) {
            function_of(out, s, arg);
            // An INSIDE record shows that the function was running, not that it ended there, so
            // the end read_pair marked as known is withdrawn.
            if (nk == ZOQ_CS_INSIDE) out->endKnown = 0;
        } else if (nk == ZOQ_CS_STRING_LEAVE) {
            out->callstack.code = ZOQ_CSV_TEXT;
            out->callstack.nameId = arg;
            out->value = ZOQ_SignatureOfStringId(arg);
        } else if (nk == ZOQ_CS_UNLOGGED_EXIT) {
            out->callstack.code = ZOQ_CSV_UNLOGGED;
            // The exit does not say which function it left. The value keeps this signature unless
            // the older record is an ENTER, which replaces it with the entered function below.
            out->value = UINT64_MAX;
            out->callstack.nameId = ZOQ_NullStringId;
            out->callstack.argument = arg;
            out->callstack.fromUnloggedExit = 1;
        } else {
            out->callstack.code = nk;
            out->value = 0;
            // Codes with the top bit set refer to an enum entry, with the argument as its integer.
            // Other codes leave value 0, which lets the older record supply an enum entry in the
            // default case below.
            if (nk & 0x8000) {
                ZOQ_GetEnumEntryRef(s->file, &out->callstack.ref, nk, (int32_t)(uint32_t)arg);
                out->value = ZOQ_SignatureOfInt(arg);
            }
        }
    }
    if (older == nullptr) return;
    uint16_t ok = ZOQ_GetU16(older);
    uint64_t arg = ZOQ_GetU64(older + 2);
    if (newer == nullptr) {
        // An open value up to the signal's end.
        if (ok == ZOQ_CS_ENTER) {
            function_of(out, s, arg);
        } else if (ok == ZOQ_CS_STRING_ENTER || ok == ZOQ_CS_WARNING) {
            out->callstack.code = ZOQ_CSV_TEXT;
            out->callstack.nameId = arg;
            out->value = ZOQ_SignatureOfStringId(arg);
        } else if (ok == ZOQ_CS_API_ENTER) {
            out->callstack.code = ZOQ_CSV_TEXT;
            out->callstack.nameId = arg;
            // A set low bit in the argument means it does not count as an API name here; 6 gives
            // isApi 1 and 7 gives isApi 0.
            out->callstack.isApi = !(arg & 1);
            out->value = UINT64_MAX;
        }
        return;
    }
    switch (ok) {
    case ZOQ_CS_ENTER:
        // Only an ENTER completes the function of an unlogged exit.
        if (out->callstack.code == ZOQ_CSV_UNLOGGED) {
            function_of(out, s, arg);
            out->callstack.fromUnloggedExit = 1;
        }
        break;
    case ZOQ_CS_STRING_ENTER:
        break;
    case ZOQ_CS_WARNING:
        // A warning's text replaces whatever the closing record gave, unlike a STRING_ENTER, whose
        // text is left to the closing record.
        out->callstack.code = ZOQ_CSV_TEXT;
        out->callstack.nameId = arg;
        out->value = ZOQ_SignatureOfStringId(arg);
        break;
    case ZOQ_CS_API_ENTER:
        if (!(arg & 1)) {
            out->callstack.isApi = 1;
            out->callstack.nameId = arg;
        }
        break;
    default:
        // The test for value 0 keeps an enum entry already taken from the newer record from being
        // overwritten, unless its signature is itself 0.
        if ((ok & 0x8000) && out->value == 0) {
            ZOQ_GetEnumEntryRef(s->file, &out->callstack.ref, ok, (int32_t)(uint32_t)arg);
            out->value = ZOQ_SignatureOfInt(arg);
        }
        break;
    }
}

// Turns one stack record into a value, or into an empty one with a null text when that side of the
// pair has no data, so that ZOQ_ValueBetween gets two values in either case.
void stack_value(ZOQ_Value *v, const uint8_t *data) {
    std::memset(v, 0, sizeof *v);
    if (data == nullptr) {
        v->stack.text = ZOQ_NullStringId;
        return;
    }
    // The low bit of the level word is not part of the level: both 6 and 7 give level 3. A text id
    // with its low bit set has no string signature and gets UINT64_MAX.
    v->stack.level = ZOQ_GetU32(data) >> 1;
    v->stack.text = ZOQ_GetU64(data + 4);
    v->value = (v->stack.text & 1) ? UINT64_MAX : ZOQ_SignatureOfStringId(v->stack.text);
}

// The payload of a pair from its older and newer record data (either may be NULL).
void decode_iter_record(ZOQ_Signal *s, ZOQ_Value *out, const uint8_t *older, const uint8_t *newer) {
    if (s->type == ZOQ_KindCallstack) {
        decode_iter_callstack(s, out, older, newer);
    } else if (s->type == ZOQ_KindStack) {
        ZOQ_Value o, n;
        stack_value(&o, older);
        stack_value(&n, newer);
        ZOQ_ValueBetween(s, out, &o, &n);
    } else {
        // The opening record wins when both are given, so a value between an open and a close
        // takes its payload from its start. The closing record serves only when there is no
        // opening one.
        ZOQ_DecodeValue(s->file, out, older != nullptr ? older : newer, s->item, 1);
    }
}

bool is_open(uint32_t k) {
    return k == ZOQ_IterOpen;
}
bool is_close(uint32_t k) {
    return k == ZOQ_IterClose;
}

// The value or the interval of the current pair.
bool read_pair(ZOQ_SignalIterator *it, ZOQ_Value *out, uint64_t *start, uint64_t *end) {
    ZOQ_Signal *s = it->signal;
    const uint8_t *o = it->older, *n = it->newer;
    uint32_t ok = buf_kind(o), nk = buf_kind(n);
    if (!it->raw) {
        for (uint32_t k : {ok, nk})
            if (k > ZOQ_IterBoundary) gen_assert(0, "false", __FILE__, __LINE__, 0);
    }
    ZOQ_Value v;
    std::memset(&v, 0, sizeof v);
    v.spansToNewer = !ZOQ_SignalIsTransFrom(s);
    const uint8_t *olderData = nullptr, *newerData = nullptr;
    if (is_open(ok) && (is_open(nk) || is_close(nk))) {
        // An opening record followed by another opening record also ends at that record, but then
        // only the older data describes the value, since the newer record belongs to the next one.
        v.startTsc = buf_tsc(o), v.endTsc = buf_tsc(n), v.startKnown = v.endKnown = 1;
        olderData = buf_data(o);
        if (is_close(nk)) newerData = buf_data(n);
    } else if (is_open(ok) && nk == ZOQ_IterSummary) {
        // A summary's TSC is its newest edge and buf_end its oldest. A value running into a
        // summary therefore ends at buf_end: opened at 100 before a summary covering 140 to 200,
        // it spans 100 to 140.
        v.startTsc = buf_tsc(o), v.endTsc = buf_end(n), v.startKnown = v.endKnown = 1;
        olderData = buf_data(o);
    } else if (is_open(ok) && nk == ZOQ_IterBoundary) {
        // endKnown stays 0 because the value is only cut off by the end of what can be read, not
        // closed by a record.
        v.startTsc = buf_tsc(o), v.endTsc = ZOQ_SignalReadEnd(s), v.startKnown = 1;
        olderData = buf_data(o);
    } else if ((is_close(ok) || ok == ZOQ_IterSummary) && is_close(nk)) {
        // With no opening record, the value is taken to begin where the previous one closed or the
        // summary's span ended. Closes at 10 and 25 give a value from 10 to 25 described by the
        // record at 25.
        v.startTsc = buf_tsc(o), v.endTsc = buf_tsc(n), v.startKnown = v.endKnown = 1;
        newerData = buf_data(n);
    } else if (ok == ZOQ_IterBoundary && is_close(nk)) {
        // The closing record proves the value existed before it, but its start lies before the
        // first record, so startKnown stays 0 and the readable start stands in for it.
        v.startTsc = ZOQ_SignalReadStart(s), v.endTsc = buf_tsc(n), v.endKnown = 1;
        newerData = buf_data(n);
    } else if ((is_close(ok) || ok == ZOQ_IterBoundary) && (is_open(nk) || nk == ZOQ_IterBoundary)) {
        *start = buf_tsc(o), *end = buf_tsc(n);
        return false; // a gap
    } else {
        // A summary gives its own value; a reference none (its span lies in the raw tree).
        const uint8_t *looked = ZOQ_SignalIsTransFrom(s) ? n : o;
        uint32_t lk = buf_kind(looked);
        if (lk == ZOQ_IterSummary || lk == ZOQ_IterReference) {
            *start = buf_end(looked), *end = buf_tsc(looked);
        } else {
            *start = buf_tsc(o), *end = buf_tsc(n);
        }
        if (lk != ZOQ_IterSummary) return false;
        ZOQ_DecodeSummary(s, looked, &v);
        *start = v.startTsc, *end = v.endTsc;
        if (out != nullptr) *out = v;
        return true;
    }
    decode_iter_record(s, &v, olderData, newerData);
    // The record that gives the value its record TSC: its start record, or
    // for FROM and BOTH signals its end record when it has one.
    if (it->raw) {
        // On the end boundary there is no newer record to name, so a FROM value still open there
        // falls back to its older record's index.
        bool fromEnd = ZOQ_SignalIsTransFrom(s) && it->newerIndex != ZOQ_IterNoRecord;
        v.index = fromEnd ? it->newerIndex : it->olderIndex;
    }
    *start = v.startTsc, *end = v.endTsc;
    if (out != nullptr) *out = v;
    return true;
}

void interval(ZOQ_SignalIterator *it, uint64_t *s, uint64_t *e) {
    read_pair(it, nullptr, s, e);
}

// A pair that closes one value and opens the next (or meets a boundary).
bool is_gap(const ZOQ_SignalIterator *it) {
    uint32_t ok = buf_kind(it->older), nk = buf_kind(it->newer);
    return (is_close(ok) || ok == ZOQ_IterBoundary) && (is_open(nk) || nk == ZOQ_IterBoundary);
}

} // namespace

// ---- Resolutions ----

uint32_t ZOQ_ClampResolution(const ZOQ_Signal *s, uint32_t r) {
    const ZOQ_Item *item = s->item;
    if (r == 0 || r < item->firstSummary) return 0;
    if (r > item->lastSummary) return item->lastSummary;
    return r;
}

uint32_t ZOQ_ResolutionForTicks(const ZOQ_Signal *s, uint64_t ticks) {
    uint32_t r = 0;
    // Searching from the top finds the highest level whose bucket still fits into ticks. With
    // buckets of 100 and 1000 ticks at levels 1 and 2, and larger ones above, 500 ticks choose
    // level 1, which clamping turns into 0 if the signal's summaries start at 2.
    for (uint32_t k = ZOQ_MaxResolutions - 1; k >= 1; k--) {
        if (s->file->resolutions[k].bucketTicks <= ticks) {
            r = k;
            break;
        }
    }
    return ZOQ_ClampResolution(s, r);
}

const ZOQ_StreamDescriptor *ZOQ_DescriptorForTicks(const ZOQ_Signal *s, uint64_t ticks,
                                                   uint32_t *resolution) {
    uint32_t r = ZOQ_ResolutionForTicks(s, ticks);
    if (resolution != nullptr) *resolution = r;
    return &s->item->resolutions[r];
}

// Gives the range of ticks, lower included and upper excluded, for which ZOQ_ResolutionForTicks
// gives the same answer. With buckets of 1000 and 10000 at neighbouring levels of the signal, 2500
// ticks give 1000 to 10000. UINT64_MAX means no coarser level follows.
void ZOQ_BucketBounds(const ZOQ_Signal *s, uint64_t ticks, uint64_t *lower, uint64_t *upper) {
    uint32_t r = ZOQ_ResolutionForTicks(s, ticks);
    const ZOQ_Item *item = s->item;
    if (r == 0) {
        *lower = 0;
        *upper = item->firstSummary < ZOQ_MaxResolutions
                     ? s->file->resolutions[item->firstSummary].bucketTicks
                     : UINT64_MAX;
        return;
    }
    *lower = s->file->resolutions[r].bucketTicks;
    *upper = r + 1 <= item->lastSummary ? s->file->resolutions[r + 1].bucketTicks : UINT64_MAX;
}

// ---- Signal iterators ----

void ZOQ_SignalIterInit(ZOQ_SignalIterator *it, ZOQ_Signal *signal, uint32_t resolution, uint64_t tsc,
                        uint8_t gapSide, uint8_t boundarySide, uint8_t keepPages) {
    std::memset(it, 0, sizeof *it);
    it->signal = signal;
    it->resolution = ZOQ_ClampResolution(signal, resolution);
    it->raw = it->resolution == 0;
    it->keepPages = keepPages;
    it->older = it->buffers[0];
    it->newer = it->buffers[1];
    uint32_t flags = signal->item->record.flags;
    if (it->raw)
        it->boundaryKind = (flags & ZOQ_ItemTransFrom)   ? ZOQ_IterClose
                           : (flags & ZOQ_ItemTransBoth) ? ZOQ_IterBoundary
                                                         : ZOQ_IterOpen;
    const ZOQ_StreamDescriptor *desc = &signal->item->resolutions[it->resolution];
    // No records, or a page on the way to them beyond the end of the file
    // (the lookup was refused with a message): the iterator holds none.
    if (desc->ref->numEntries == 0 || !ZOQ_PageIterInitAtKey(&it->pages, signal->file->pageCache, desc, tsc, 1)) {
        // With both ends set as boundaries, Step and Prev both return false at once. A Callstack
        // opened by a function entry still yields one value here, its root function, from the
        // closing end boundary.
        set_start_boundary(it);
        set_end_boundary(it);
        return;
    }
    uint64_t index = ZOQ_PageIterIndex(&it->pages);
    uint8_t *first = it->buffers[0];
    read_record(it, index, first);
    // The record found becomes the newer or the older side depending on which side of tsc it lies,
    // and its neighbour is read into the other buffer. Index + 1 is the older neighbour and index
    // - 1 the newer one.
    if (ZOQ_TscLTE(tsc, buf_tsc(first))) {
        it->newer = first;
        it->older = it->buffers[1];
        it->newerIndex = index;
        if (index + 1 < desc->ref->numEntries) {
            it->olderIndex = index + 1;
            read_record(it, index + 1, it->older);
        } else {
            set_start_boundary(it);
        }
        it->towardsOlder = 1;
    } else {
        it->older = first;
        it->newer = it->buffers[1];
        it->olderIndex = index;
        if (index > 0) {
            it->newerIndex = index - 1;
            read_record(it, index - 1, it->newer);
        } else {
            set_end_boundary(it);
        }
    }

    uint64_t s, e;
    // The chosen pair's interval may still miss tsc, since a value's bounds can differ from the
    // TSCs of its two records, as with summaries. One move towards tsc is made, and taken back if
    // it jumps over tsc and the gap side asks for it.
    interval(it, &s, &e);
    bool final = false;
    if (ZOQ_TscLT(e, tsc)) {
        if (!ZOQ_SignalIterPrev(it)) {
            final = true;
        } else {
            interval(it, &s, &e);
            if (ZOQ_TscLT(tsc, s) && !gapSide) ZOQ_SignalIterStep(it);
            final = true;
        }
    } else if (ZOQ_TscLT(tsc, s)) {
        if (!ZOQ_SignalIterStep(it)) {
            final = true;
        } else {
            interval(it, &s, &e);
            if (ZOQ_TscLT(e, tsc) && gapSide) ZOQ_SignalIterPrev(it);
            final = true;
        }
    }
    if (!final && (s == tsc || e == tsc)) {
        if (boundarySide) {
            // Values of zero length can share the edge, so the loop passes every pair ending at
            // tsc and then comes back one. For 5 to 10, 10 to 10 and 10 to 20 with tsc 10, this
            // rests on 10 to 10, the newest that ends there.
            bool moved = true;
            while (e == tsc && moved) {
                moved = ZOQ_SignalIterPrev(it);
                if (moved) interval(it, &s, &e);
            }
            if (moved) ZOQ_SignalIterStep(it);
        } else {
            // The mirror case looks for the oldest pair starting at tsc. If a move fails, the
            // iterator is already at the last pair in that direction and must not be moved back.
            bool moved = true;
            while (s == tsc && moved) {
                moved = ZOQ_SignalIterStep(it);
                if (moved) interval(it, &s, &e);
            }
            if (moved) ZOQ_SignalIterPrev(it);
        }
    }
    // Resting in a gap: on the last value before tsc, or the first one after it.
    if (is_gap(it)) {
        // The earlier steps place pairs without asking whether they hold a value, so a gap around
        // tsc is left here for the value on the chosen side. If the move fails, the iterator stays
        // on the gap and a read returns false.
        interval(it, &s, &e);
        if (ZOQ_TscLTE(s, tsc) && ZOQ_TscLTE(tsc, e)) {
            if (gapSide)
                ZOQ_SignalIterPrev(it);
            else
                ZOQ_SignalIterStep(it);
        }
    }
    if (!keepPages) ZOQ_PageIterReleasePages(&it->pages);
}

// Needed for each iterator set up with ZOQ_SignalIterInit on the stack. The iterator is cleared
// and must be initialised again before further use.
void ZOQ_SignalIterFini(ZOQ_SignalIterator *it) {
    ZOQ_PageIterDestroy(&it->pages);
    std::memset(it, 0, sizeof *it);
}

ZOQ_SignalIterator *ZOQ_SignalIterCreate(ZOQ_Signal *signal, uint64_t tsc, uint8_t side, uint8_t keepPages) {
    auto *it = static_cast<ZOQ_SignalIterator *>(gen_calloc_hook(1, sizeof(ZOQ_SignalIterator)));
    ZOQ_SignalIterInit(it, signal, 0, tsc, side, side, keepPages);
    return it;
}

void ZOQ_SignalIterFree(ZOQ_SignalIterator *it) {
    if (it == nullptr) return;
    ZOQ_SignalIterFini(it);
    gen_free_hook(it);
}

// Moves one pair towards older records. The old older buffer becomes the newer one and the freed
// buffer receives the next record, so a move reads at most one record. Pointers into the buffers
// are not stable across a move.
bool ZOQ_SignalIterStep(ZOQ_SignalIterator *it) {
    if (it->olderIndex == ZOQ_IterNoRecord) return false;
    uint8_t *spare = it->newer;
    it->newer = it->older;
    it->newerIndex = it->olderIndex;
    it->newerIsEnd = 0;
    it->older = spare;
    uint64_t next = it->newerIndex + 1;
    if (next < record_count(it)) {
        it->olderIndex = next;
        read_record(it, next, it->older);
    } else {
        set_start_boundary(it);
    }
    it->towardsOlder = 1;
    return true;
}

// Moves one pair towards newer records, the reverse of ZOQ_SignalIterStep. It returns false
// without changing anything once the newer side is the end boundary.
bool ZOQ_SignalIterPrev(ZOQ_SignalIterator *it) {
    if (it->newerIsEnd) return false;
    uint8_t *spare = it->older;
    it->older = it->newer;
    it->olderIndex = it->newerIndex;
    it->newer = spare;
    if (it->olderIndex > 0) {
        it->newerIndex = it->olderIndex - 1;
        read_record(it, it->newerIndex, it->newer);
    } else {
        set_end_boundary(it);
    }
    it->towardsOlder = 0;
    return true;
}

bool ZOQ_SignalIterRead(ZOQ_SignalIterator *it, ZOQ_Value *out) {
    uint64_t s, e;
    return read_pair(it, out, &s, &e);
}

bool ZOQ_SignalIterGet(ZOQ_SignalIterator *it, ZOQ_Value *out) {
    return ZOQ_SignalIterRead(it, out);
}

// Skips gaps and references until a pair yields a value. On false the iterator has moved on to the
// oldest pair and out is untouched.
bool ZOQ_SignalIterNext(ZOQ_SignalIterator *it, ZOQ_Value *out) {
    while (ZOQ_SignalIterStep(it))
        if (ZOQ_SignalIterRead(it, out)) return true;
    return false;
}

bool ZOQ_SignalIterPrevValue(ZOQ_SignalIterator *it, ZOQ_Value *out) {
    while (ZOQ_SignalIterPrev(it))
        if (ZOQ_SignalIterRead(it, out)) return true;
    return false;
}

// This is the position of the page iterator, that is of the record read last. After a step to
// older records that is normally the older side of the pair, after a step to newer ones the newer
// side.
uint64_t ZOQ_SignalIterIndex(const ZOQ_SignalIterator *it) {
    return it->pages.valid ? ZOQ_PageIterIndex(&it->pages) : 0;
}

void ZOQ_SignalIterInterval(ZOQ_SignalIterator *it, uint64_t *start, uint64_t *end) {
    interval(it, start, end);
}

// ---- Entry queries ----

namespace {

// Entries are stored newest first, so cur[-1] is the next newer value and must not start before
// this one ends. Violations are only reported; the entries stay as they are.
void check_order(const ZOQ_Value *out, uint32_t i, uint64_t t1) {
    const ZOQ_Value *cur = &out[i];
    if (!ZOQ_TscLTE(cur->startTsc, cur->endTsc))
        gen_warning("%s:%d: %s", __FILE__, __LINE__, "ZOQ_TscLTE(cur->startTsc, cur->endTsc)");
    if (i >= 1 && !ZOQ_TscLTE(cur->endTsc, cur[-1].startTsc))
        gen_warning("%s:%d: %s", __FILE__, __LINE__, "ZOQ_TscLTE(cur->endTsc, cur[-1].startTsc)");
    if (i >= 2 && !ZOQ_TscLTE(cur->startTsc, t1))
        gen_warning("%s:%d: %s", __FILE__, __LINE__, "ZOQ_TscLTE(cur->startTsc, endTsc)");
}

// Collects raw values newest first, beginning with the newest one that starts at or before t1. The
// last entry may lie wholly before t0, because the range check comes after storing it.
uint32_t read_raw(ZOQ_Signal *s, uint64_t t0, uint64_t t1, ZOQ_Value *out, uint32_t max) {
    uint64_t bound = ZOQ_SignalEarliestStart(s);
    ZOQ_SignalIterator it;
    ZOQ_SignalIterInit(&it, s, 0, t1, 0, 0, 1);
    ZOQ_Value v;
    bool have;
    // Going past the values that start at t1 and then back one picks up the newest of them, even
    // if several of zero length start there.
    bool moved = ZOQ_SignalIterPrevValue(&it, &v);
    while (moved && v.startTsc == t1)
        moved = ZOQ_SignalIterPrevValue(&it, &v);
    if (moved) {
        have = ZOQ_SignalIterNext(&it, &v);
    } else {
        // No newer value was found, so the iterator now rests on the newest pair. That pair may be
        // a gap, in which case the first older value is taken.
        have = ZOQ_SignalIterGet(&it, &v);
        if (!have) have = ZOQ_SignalIterNext(&it, &v);
    }
    uint32_t count = 0;
    while (have && count < max) {
        if (ZOQ_TscLT(v.endTsc, bound)) break;
        if (ZOQ_TscLT(v.startTsc, bound)) {
            // The value reaches back before the readable start. It is cut to the bound with its
            // start marked unknown, and nothing older can follow.
            v.startTsc = bound;
            v.startKnown = 0;
            out[count] = v;
            check_order(out, count++, t1);
            break;
        }
        out[count] = v;
        check_order(out, count++, t1);
        if (ZOQ_TscLT(v.endTsc, t0)) break;
        have = ZOQ_SignalIterNext(&it, &v);
    }
    ZOQ_SignalIterFini(&it);
    return count;
}

// Reads a range from the summary tree of resolution r into out, newest first. The walk appends
// through the shared count, so the root entry, the first pass and the finer passes fill one
// continuous array. r must not be 0.
uint32_t read_summary(ZOQ_Signal *s, uint32_t r, uint64_t t0, uint64_t t1, ZOQ_Value *out, uint32_t max) {
    ZOQ_File *f = s->file;
    uint32_t count = 0;
    if (mode2_callstack(s)) {
        ZOQ_Value *root = &out[count++];
        std::memset(root, 0, sizeof *root);
        ZOQ_GetFunctionValue(s->addressSpace, s->callstackArgument, root);
        root->callstack.code = ZOQ_CSV_FUNCTION;
        // The root entry starts as an empty span at the signal's end. If it remains the last
        // entry, its unknown start makes the code at the end of the function stretch it back to
        // the start.
        root->startTsc = root->endTsc = s->endTsc;
        root->endKnown = 1;
    }
    bool live = streaming(f);
    ZOQ_RangeWalk w{f, s, f->metadata.validFromTsc, out, max, &count, 0, 1, 0, 0};
    // Near the start of a file being written a resolution's summaries are not complete yet.
    if (live) w.validFromTsc += f->resolutions[r].bucketTicks;
    ZOQ_ReadBranch(&w, r, t0, t1, s->startTsc - 1, s->endTsc, s->item->record.resolutions[r].root, 0, 0);
    if (count < max && live) {
        // What the chosen resolution left open at the old end is filled from ever finer ones, each
        // pass going on from the oldest start so far. With summaries from 2 up and r 3, the passes
        // use 2 and then the raw records, where the loop ends.
        uint32_t finer = r;
        for (uint32_t k = 0; k < f->levels && finer > 0; k++) {
            uint64_t from = count != 0 ? out[count - 1].startTsc : t1;
            if (ZOQ_TscLT(from, t0)) break;
            finer = ZOQ_ClampResolution(s, finer - 1);
            ZOQ_ReadBranch(&w, finer, t0, from, s->startTsc, s->endTsc,
                           s->item->record.resolutions[finer].root, 0, 0);
            if (count >= max) break;
        }
    }
    if (live) {
        for (uint32_t i = 0; i < count; i++) {
            ZOQ_Value *v = &out[i];
            // An inverted span is made empty before the limits are applied. A value wholly before
            // the limit then ends up as an empty span at the limit, not with its end before its
            // start.
            if (ZOQ_TscLT(v->endTsc, v->startTsc)) v->endTsc = v->startTsc;
            if (ZOQ_TscLT(v->startTsc, w.validFromTsc)) v->startTsc = w.validFromTsc;
            if (ZOQ_TscLT(v->endTsc, w.validFromTsc)) v->endTsc = w.validFromTsc;
        }
    }
    if (count != 0 && !out[count - 1].startKnown)
        out[count - 1].startTsc = ZOQ_TscMax(w.validFromTsc, s->startTsc);
    return count;
}

// Values near validFromTsc that a signal incomplete at its start still lacks.
uint32_t complete_start(ZOQ_Signal *s, ZOQ_Value *out, uint32_t count, uint32_t max) {
    uint64_t vf = s->file->metadata.validFromTsc;
    ZOQ_SignalIterator it;
    ZOQ_SignalIterInit(&it, s, 0, s->validFromTsc, 0, 0, 1);
    ZOQ_Value v;
    for (int i = 0; i < 10; i++)
        if (!ZOQ_SignalIterPrevValue(&it, &v)) break;
    while (count < max && ZOQ_SignalIterNext(&it, &v)) {
        // A value that overlaps the oldest entry is already covered. With that entry starting at
        // 500, a value from 450 to 520 is skipped and one from 400 to 500 is appended.
        if (count != 0 && ZOQ_TscLT(out[count - 1].startTsc, v.endTsc)) continue;
        if (ZOQ_TscLT(v.endTsc, vf)) break;
        if (ZOQ_TscLT(v.startTsc, vf)) v.startTsc = vf;
        out[count++] = v;
    }
    ZOQ_SignalIterFini(&it);
    if (count != 0 && !out[count - 1].startKnown) out[count - 1].startTsc = ZOQ_SignalEarliestStart(s);
    return count;
}

} // namespace

// Common path of the entry queries. *resolution is replaced by the one really used, except when t1
// lies before t0, where 0 is returned before it is touched. max must not be 0, since read_summary
// may store the root entry without checking for room.
uint32_t ZOQ_ReadEntries(ZOQ_Signal *s, uint64_t t0, uint64_t t1, uint32_t *resolution, ZOQ_Value *out,
                         uint32_t max, uint8_t toTime) {
    if (ZOQ_TscLT(t1, t0)) return 0;
    gen_assert(max != 0, "bufferLength != 0", __FILE__, __LINE__, 0);
    uint32_t r = ZOQ_ClampResolution(s, *resolution);
    *resolution = r;
    uint32_t count = r == 0 ? read_raw(s, t0, t1, out, max) : read_summary(s, r, t0, t1, out, max);
    bool live = streaming(s->file);
    // The start is completed only if there is room and the entries do not reach t0 yet. A file
    // being written must have given at least one entry; a finished one needs resolution 2 or
    // above.
    if (s->incompleteAtStart && count < max && (count == 0 || ZOQ_TscLT(t0, out[count - 1].startTsc)) &&
        ((live && count != 0) || (!live && r >= 2)))
        count = complete_start(s, out, count, max);
    // The conversion works in place and comes last, because the steps before it compare and clip
    // the entries as TSC values.
    if (toTime) ZOQ_EntriesToTime(s->file, out, count);
    return count;
}

uint32_t ZOQ_GetEntries(ZOQ_Signal *s, uint64_t t0, uint64_t t1, uint32_t *resolution, ZOQ_Value *out,
                        uint32_t max) {
    return ZOQ_ReadEntries(s, t0, t1, resolution, out, max, 0);
}

uint32_t ZOQ_GetEntriesTimed(ZOQ_Signal *s, uint64_t t0, uint64_t t1, uint32_t *resolution, ZOQ_Value *out,
                             uint32_t max) {
    return ZOQ_ReadEntries(s, t0, t1, resolution, out, max, 1);
}

uint32_t ZOQ_GetEntriesForSpan(ZOQ_Signal *s, uint64_t t0, uint64_t t1, uint64_t span, ZOQ_Value *out,
                               uint32_t max) {
    // The chosen resolution stays local, so the caller is not told which one was used.
    // ZOQ_GetEntries reports it through its parameter.
    uint32_t r = ZOQ_ResolutionForTicks(s, span);
    return ZOQ_ReadEntries(s, t0, t1, &r, out, max, 0);
}

uint32_t ZOQ_GetEntriesForSpanTimed(ZOQ_Signal *s, uint64_t t0, uint64_t t1, uint64_t span, ZOQ_Value *out,
                                    uint32_t max) {
    uint32_t r = ZOQ_ResolutionForTicks(s, span);
    return ZOQ_ReadEntries(s, t0, t1, &r, out, max, 1);
}

namespace {

// The range is cut to the signal's own times before conversion. A range wholly outside the signal
// thereby comes out reversed, and ZOQ_ReadEntries returns 0 for it.
uint32_t by_time(ZOQ_Signal *s, Time t0, Time t1, uint32_t *resolution, ZOQ_Value *out, uint32_t max,
                 uint8_t toTime) {
    if (Time_Compare(t0, s->startTime) < 0) t0 = s->startTime;
    if (Time_Compare(t1, s->endTime) > 0) t1 = s->endTime;
    return ZOQ_ReadEntries(s, (uint64_t)ZOQ_TimeToTsc(s->file, t0), (uint64_t)ZOQ_TimeToTsc(s->file, t1),
                           resolution, out, max, toTime);
}

} // namespace

uint32_t ZOQ_GetEntriesByTime(ZOQ_Signal *s, Time t0, Time t1, uint32_t *resolution, ZOQ_Value *out,
                              uint32_t max) {
    return by_time(s, t0, t1, resolution, out, max, 0);
}

uint32_t ZOQ_GetEntriesByTimeTimed(ZOQ_Signal *s, Time t0, Time t1, uint32_t *resolution, ZOQ_Value *out,
                                   uint32_t max) {
    return by_time(s, t0, t1, resolution, out, max, 1);
}

uint32_t ZOQ_GetEntriesByTimeForSpan(ZOQ_Signal *s, Time t0, Time t1, Time span, ZOQ_Value *out,
                                     uint32_t max) {
    uint32_t r = ZOQ_ResolutionForTicks(s, (uint64_t)ZOQ_DurationToTicks(s->file, span));
    return by_time(s, t0, t1, &r, out, max, 0);
}

uint32_t ZOQ_GetEntriesByTimeForSpanTimed(ZOQ_Signal *s, Time t0, Time t1, Time span, ZOQ_Value *out,
                                          uint32_t max) {
    uint32_t r = ZOQ_ResolutionForTicks(s, (uint64_t)ZOQ_DurationToTicks(s->file, span));
    return by_time(s, t0, t1, &r, out, max, 1);
}

// ---- Resolution iterators ----

namespace {

// Where the band of resolution r begins while the file is being written.
uint64_t band_begin(const ZOQ_ResolutionIterator *it, uint32_t r) {
    const ZOQ_Signal *s = it->signal;
    if (r == 0 || !it->streaming) return s->startTsc;
    const ZOQ_File *f = s->file;
    unsigned __int128 span = (unsigned __int128)f->resolutions[r].bucketTicks * f->metadata.windowBucketSize;
    unsigned __int128 begin = (unsigned __int128)f->metadata.validFromTsc + span;
    return begin > UINT64_MAX ? UINT64_MAX : (uint64_t)begin;
}

// Levels between 0 and firstSummary do not exist for the signal and are jumped over in both
// directions. With firstSummary 3 and target 5 the path is 0, 3, 4, 5, and finer goes back the
// same way.
uint32_t coarser(const ZOQ_ResolutionIterator *it, uint32_t r) {
    if (r >= it->targetResolution) return r;
    return r == 0 ? it->signal->item->firstSummary : r + 1;
}

uint32_t finer(const ZOQ_ResolutionIterator *it, uint32_t r) {
    if (r == 0) return 0;
    return r <= it->signal->item->firstSummary ? 0 : r - 1;
}

// Sets the resolution and its time band together. The band ends where the next coarser one begins,
// or at the signal's end for the target resolution, so neighbouring bands join without a hole.
void set_band(ZOQ_ResolutionIterator *it, uint32_t r) {
    it->currentResolution = r;
    it->lowerTsc = r == 0 ? it->signal->startTsc : band_begin(it, r);
    it->upperTsc = r == it->targetResolution ? it->signal->endTsc : band_begin(it, coarser(it, r));
}

ZOQ_SignalIterator *new_iterator(ZOQ_ResolutionIterator *it, uint32_t r, uint64_t tsc, uint8_t side) {
    auto *si = static_cast<ZOQ_SignalIterator *>(gen_calloc_hook(1, sizeof(ZOQ_SignalIterator)));
    ZOQ_SignalIterInit(si, it->signal, r, tsc, side, side, it->keepPages);
    return si;
}

// The reference record of the current pair, if it holds one.
const uint8_t *pair_reference(const ZOQ_ResolutionIterator *it) {
    const ZOQ_SignalIterator *si = it->current;
    if (si->raw) return nullptr;
    const uint8_t *looked = ZOQ_SignalIsTransFrom(it->signal) ? si->newer : si->older;
    return buf_kind(looked) == ZOQ_IterReference ? looked : nullptr;
}

} // namespace

// Starts at the resolution fitting ticks and, while the file is being written, drops to finer ones
// until tsc is no longer before the band's begin. If the first pair is a reference, it goes
// straight down to the raw records beneath. Free the result with ZOQ_ResIterFree.
ZOQ_ResolutionIterator *ZOQ_ResIterCreate(ZOQ_Signal *signal, uint64_t tsc, uint64_t ticks, uint8_t side,
                                          uint8_t keepPages) {
    auto *it = static_cast<ZOQ_ResolutionIterator *>(gen_calloc_hook(1, sizeof(ZOQ_ResolutionIterator)));
    it->signal = signal;
    it->keepPages = keepPages;
    it->streaming = streaming(signal->file);
    it->targetResolution = ZOQ_ResolutionForTicks(signal, ticks);
    uint32_t r = it->targetResolution;
    while (it->streaming && r > 0 && ZOQ_TscLT(tsc, band_begin(it, r)))
        r = finer(it, r);
    set_band(it, r);
    it->current = new_iterator(it, r, tsc, side);
    if (pair_reference(it) != nullptr) ZOQ_ResIterSeek(it, true);
    return it;
}

void ZOQ_ResIterFree(ZOQ_ResolutionIterator *it) {
    if (it == nullptr) return;
    ZOQ_SignalIterFree(it->current);
    ZOQ_SignalIterFree(it->reserve);
    gen_free_hook(it);
}

// Replaces the current iterator by one at the neighbouring resolution. Any reserve from
// ZOQ_ResIterSeek must have been popped first, because only current is freed and the band limits
// are overwritten. tsc is passed by value, so callers can hand in a limit that set_band is about
// to change.
void ZOQ_ResIterZoom(ZOQ_ResolutionIterator *it, bool towardsCoarser, uint64_t tsc) {
    uint32_t r = it->currentResolution;
    if (towardsCoarser) {
        gen_assert(r <= it->targetResolution ? 1 : 0, "itr->currentResolution <= itr->targetResolution",
                   __FILE__, __LINE__, 0);
        r = coarser(it, r);
    } else {
        gen_assert(r > 0 ? 1 : 0, "itr->currentResolution > 0", __FILE__, __LINE__, 0);
        r = finer(it, r);
    }
    ZOQ_SignalIterFree(it->current);
    set_band(it, r);
    it->current = new_iterator(it, r, tsc, towardsCoarser ? 1 : 0);
}

// Descends from a reference to the raw records of its span. The summary iterator is parked in
// reserve, the band limits are saved and replaced by the span, and zoomed is set; ZOQ_ResIterZoom
// does not touch that flag. currentResolution keeps the summary level. Does nothing if the pair
// holds no reference.
void ZOQ_ResIterSeek(ZOQ_ResolutionIterator *it, bool towardsOlder) {
    const uint8_t *ref = pair_reference(it);
    if (ref == nullptr) return;
    it->savedLower = it->lowerTsc;
    it->savedUpper = it->upperTsc;
    it->lowerTsc = buf_end(ref);
    it->upperTsc = buf_tsc(ref);
    it->reserve = it->current;
    it->zoomed = 1;
    auto *si = static_cast<ZOQ_SignalIterator *>(gen_calloc_hook(1, sizeof(ZOQ_SignalIterator)));
    // Entry is at the edge the caller comes from: the upper one when moving to older records, the
    // lower one otherwise. If that edge falls in a gap, the side passed makes the iterator rest on
    // the value further along in the direction of travel.
    ZOQ_SignalIterInit(si, it->signal, 0, towardsOlder ? it->upperTsc : it->lowerTsc, towardsOlder ? 0 : 1,
                       towardsOlder ? 0 : 1, it->keepPages);
    it->current = si;
}

// The parked iterator has not moved and still stands on the reference. A caller must therefore
// step it before looking for a reference again, or it would descend into the same span.
void ZOQ_ResIterPopReserve(ZOQ_ResolutionIterator *it) {
    gen_assert(it->reserve != nullptr ? 1 : 0, "itr->reserve != NULL", __FILE__, __LINE__, 0);
    ZOQ_SignalIterFree(it->current);
    it->current = it->reserve;
    it->reserve = nullptr;
    it->zoomed = 0;
    it->lowerTsc = it->savedLower;
    it->upperTsc = it->savedUpper;
}

// Moves one pair towards older records, changing resolution where needed. True means the iterator
// moved, not that the new pair holds a value, so ZOQ_ResIterGet may still return false and the
// walk should go on.
bool ZOQ_ResIterNext(ZOQ_ResolutionIterator *it) {
    if (it->zoomed) {
        uint64_t s, e;
        bool stepped = ZOQ_SignalIterStep(it->current);
        if (stepped) ZOQ_SignalIterInterval(it->current, &s, &e);
        // A raw pair counts as inside the reference as long as its end lies above the lower limit.
        // With a span from 100 to 200, a pair from 90 to 120 is still delivered and one from 80 to
        // 100 ends the descent.
        if (stepped && ZOQ_TscLT(it->lowerTsc, e)) return true;
        // Left the reference's span: back to the summary tree, beyond the reference.
        ZOQ_ResIterPopReserve(it);
    }
    if (!ZOQ_SignalIterStep(it->current)) {
        // Running out of summaries is not the end while the file is being written, since finer
        // levels reach further back. Only at resolution 0, or in a finished file, is there nothing
        // older.
        if (it->currentResolution == 0 || !it->streaming) return false;
        ZOQ_ResIterZoom(it, false, it->lowerTsc);
        return true;
    }
    uint64_t s, e;
    ZOQ_SignalIterInterval(it->current, &s, &e);
    // The pair lies wholly at or below the band's begin, where this level is not used, so the walk
    // goes on at that limit one level finer.
    if (it->streaming && it->currentResolution > 0 && ZOQ_TscLTE(e, it->lowerTsc)) {
        ZOQ_ResIterZoom(it, false, it->lowerTsc);
        return true;
    }
    if (pair_reference(it) != nullptr) ZOQ_ResIterSeek(it, true);
    return true;
}

// The mirror of ZOQ_ResIterNext: it moves towards newer records and changes to coarser levels at
// the upper limit, up to the target resolution.
bool ZOQ_ResIterPrev(ZOQ_ResolutionIterator *it) {
    if (it->zoomed) {
        uint64_t s, e;
        bool stepped = ZOQ_SignalIterPrev(it->current);
        if (stepped) ZOQ_SignalIterInterval(it->current, &s, &e);
        // A raw pair starting at or after the upper limit belongs to what follows the reference,
        // which the summary tree covers again.
        if (stepped && ZOQ_TscLT(s, it->upperTsc)) return true;
        ZOQ_ResIterPopReserve(it);
    }
    if (!ZOQ_SignalIterPrev(it->current)) {
        if (it->currentResolution >= it->targetResolution || !it->streaming) return false;
        ZOQ_ResIterZoom(it, true, it->upperTsc);
        return true;
    }
    uint64_t s, e;
    ZOQ_SignalIterInterval(it->current, &s, &e);
    if (it->streaming && it->currentResolution < it->targetResolution && ZOQ_TscLTE(it->upperTsc, s)) {
        ZOQ_ResIterZoom(it, true, it->upperTsc);
        return true;
    }
    if (pair_reference(it) != nullptr) ZOQ_ResIterSeek(it, false);
    return true;
}

// Returns false for gaps and also for values whose end lies before their start. out may be null,
// and is written only when true is returned.
bool ZOQ_ResIterGet(ZOQ_ResolutionIterator *it, ZOQ_Value *out) {
    ZOQ_Value v;
    if (!ZOQ_SignalIterRead(it->current, &v)) return false;
    if (ZOQ_TscLT(v.endTsc, v.startTsc)) return false;
    if (out != nullptr) *out = v;
    return true;
}
