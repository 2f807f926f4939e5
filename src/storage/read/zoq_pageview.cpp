// Page-level access, page views, leaf counts and record indexes.
#include "storage/read/zoq_pageview.h"

#include <cstring>

#include "foundation/genalloc.h"
#include "foundation/genout.h"
#include "storage/read/zoq_bounds.h"
#include "storage/read/zoq_meta.h"

namespace {

// Decides in three readers whether the newest leaf gets an extra root value that no record holds,
// and in ZOQ_ReadSignalPage whether the root's value bits are added to the page.
bool mode2_callstack(const ZOQ_Signal *s) {
    return s->type == ZOQ_KindCallstack && s->callstackMode == ZOQ_CallstackModeFunction;
}

// The value of the root function of a Callstack opened by a function entry,
// at the signal's end.
void synthetic_root(ZOQ_Signal *s, ZOQ_Value *v) {
    // Must come before ZOQ_GetFunctionValue, whose result it would wipe. It also leaves startKnown
    // at 0, which tells the callers that the start is still open.
    std::memset(v, 0, sizeof *v);
    ZOQ_GetFunctionValue(s->addressSpace, s->callstackArgument, v);
    v->callstack.code = ZOQ_CSV_FUNCTION;
    // Start and end are both the signal's read end, so the root has no length until a caller moves
    // its start back.
    v->startTsc = v->endTsc = ZOQ_SignalReadEnd(s);
}

// Records lie newest first, so j + 1 is the older neighbour and j - 1 the newer one. The
// multiplication is done in 64 bits so that it cannot wrap. j is not checked against recordCount.
const uint8_t *record_at(const ZOQ_PageView *view, uint32_t j) {
    return view->records + (uint64_t)j * view->recordSize;
}

// The payload of a page-view record; older is the record's older neighbour or NULL.
void page_view_value(ZOQ_Signal *s, ZOQ_Value *out, const uint8_t *rec, const uint8_t *older) {
    // Skips the 8-byte timestamp. For a Callstack, a 2-byte kind and an 8-byte argument follow, so
    // the argument lies at byte 10 of the record.
    const uint8_t *data = rec + 8;
    if (s->type != ZOQ_KindCallstack) {
        // Other signals end here and keep the known and span flags ZOQ_PageViewEntry has set; only
        // a Callstack goes on to the overrides at the end.
        ZOQ_DecodeValue(s->file, out, data, s->item, 1);
        return;
    }
    uint16_t kind = ZOQ_GetU16(data);
    uint64_t arg = ZOQ_GetU64(data + 2);
    out->callstack.code = kind;
    if (kind == ZOQ_CS_LEAVE) {
        ZOQ_GetFunctionValue(s->addressSpace, arg, out);
        out->callstack.argument = arg;
    } else if (kind == ZOQ_CS_STRING_LEAVE) {
        out->callstack.nameId = arg;
        out->value = ZOQ_SignatureOfStringId(arg);
        out->callstack.argument = arg;
    } else if (kind & 0x8000) {
        // The enum value the record names travels with the value, as in a
        // decoded value, so that its text needs no second lookup.
        ZOQ_GetEnumEntryRef(s->file, &out->callstack.ref, kind, (int32_t)(uint32_t)arg);
        out->value = ZOQ_SignatureOfInt(arg);
        out->callstack.argument = arg;
    } else if (kind == ZOQ_CS_UNLOGGED_EXIT && older != nullptr) {
        // The function left unlogged is the one its older neighbour opened.
        uint16_t ok = ZOQ_GetU16(older + 8);
        // Same layout as above, read without skipping the timestamp first: kind at byte 8,
        // argument at byte 10.
        uint64_t oarg = ZOQ_GetU64(older + 10);
        if (ok == ZOQ_CS_ENTER) {
            ZOQ_GetFunctionValue(s->addressSpace, oarg, out);
        } else if (ok == ZOQ_CS_API_ENTER || ok == ZOQ_CS_WARNING) {
            out->callstack.nameId = oarg;
        } else if (ok == ZOQ_CS_STRING_ENTER) {
            out->callstack.nameId = oarg;
            out->value = ZOQ_SignatureOfStringId(oarg);
        }
        out->callstack.argument = oarg;
    } else {
        // Also taken by an unlogged exit with no older neighbour, as on the last record of a page
        // when the caller passed no next page.
        out->value = 0;
        out->callstack.argument = 0;
    }
    // Overrides the flags ZOQ_PageViewEntry set before the call: a Callstack entry from a page
    // view never claims a known start, even where startTsc came from a record.
    out->startKnown = 0;
    out->endKnown = 1;
    out->spansToNewer = 0;
}

} // namespace

const ZOQ_StreamDescriptor *ZOQ_GetRawStreamDescriptor(const ZOQ_Signal *signal) {
    return &signal->item->resolutions[0];
}

// Asks for a whole branch page whatever the page holds, and returns it locked: each call needs one
// ZOQ_ReleaseSignalPage.
uint8_t *ZOQ_ReadSignalPage(ZOQ_Signal *s, uint64_t pageOffset, uint8_t readAhead) {
    ZOQ_File *f = s->file;
    uint8_t *page =
        ZOQ_PageCacheGet(f->pageCache, pageOffset, f->metadata.branchPageSize, readAhead, nullptr);
    if (mode2_callstack(s)) {
        ZOQ_Value root;
        synthetic_root(s, &root);
        // Changes the cache's own buffer, which may be a hit that already has these bits. An OR
        // with the same root value leaves them as they are, where an addition would change them at
        // each read.
        ZOQ_PutU64(page + 16, ZOQ_GetU64(page + 16) | root.value);
    }
    return page;
}

void ZOQ_ReleaseSignalPage(ZOQ_Signal *s, const uint8_t *page) {
    ZOQ_PageCacheRelease(s->file->pageCache, page);
}

namespace {

// Whether a value's payload comes from its records' data alone, whatever the
// decoder made of the values before it (not so for Callstack and Stack).
bool self_contained_payload(const ZOQ_Signal *s) {
    // A kind not listed counts as dependent, so its payloads are decoded during the walk rather
    // than deferred.
    switch (s->type) {
    case ZOQ_KindVariable:
    case ZOQ_KindStringVariable:
    case ZOQ_KindCore:
    case ZOQ_KindStatus:
    case ZOQ_KindEvent:
    case ZOQ_KindGeneric:
    case ZOQ_KindTransfer:
        return true;
    default:
        return false;
    }
}

// The leaf walk of ZOQ_ReadPageEntries (a range walk over the signal's whole
// span entered at the leaf), done here record by record so that it can set
// marks and go on from one. Stops before a record when max values are out.
uint32_t decode_leaf(ZOQ_Signal *s, uint64_t leafOffset, uint64_t firstIndex, const ZOQ_LeafMark *mark,
                     ZOQ_Value *out, uint32_t max, uint8_t readAhead, uint32_t every, ZOQ_LeafMark *marks,
                     uint32_t maxMarks, uint32_t *markCount, uint8_t *complete,
                     ZOQ_DeferredPayloads *deferred = nullptr) {
    // The carried value or the root is stored in out[0] before the loop first compares count with
    // max, so there must be room for one.
    GEN_ASSERT(max != 0);
    ZOQ_File *f = s->file;
    uint32_t count = 0;
    // The walk gets the address of count, so values stored by ZOQ_DecodeRecord show up in the
    // tests of the loop below.
    ZOQ_RangeWalk w{f, s, f->metadata.validFromTsc, out, max, &count, readAhead, 1, 0, 0};
    if (mark != nullptr) {
        // Going on from a mark starts with the last value given before it, because older records
        // may still complete that value. The root is not made again: it was among the values
        // before the mark.
        out[count++] = mark->carried;
        w.lastOpenIndex = mark->lastOpenIndex;
    } else if (mode2_callstack(s) && firstIndex == 0) {
        synthetic_root(s, &out[count++]);
    }
    uint32_t base = mark != nullptr ? mark->value : 0;
    uint32_t marked = 0;
    bool ended = true;
    const ZOQ_StreamDescriptor *d = &s->item->resolutions[0];
    uint64_t numEntries = d->ref->numEntries;
    uint64_t t0 = ZOQ_SignalReadStart(s), t1 = ZOQ_SignalReadEnd(s);
    // Offset 0 means there is no leaf to read. The index test keeps the subtraction below from
    // wrapping around.
    if (leafOffset != 0 && numEntries != 0 && firstIndex < numEntries) {
        uint64_t remaining = numEntries - firstIndex;
        // The oldest leaf may be short: with 1000 entries, 300 per leaf and firstIndex 900, n is
        // 100.
        uint64_t n = remaining < d->entriesPerLeaf ? remaining : d->entriesPerLeaf;
        uint64_t bytes = n * d->recordSize;
        gen_assert(bytes <= f->largestPageSize, "end <= zoqFile->largestPageSize", __FILE__, __LINE__, 0);
        uint64_t key;
        // Payloads are deferred only by a read of the whole leaf whose page
        // the cache gave without a fault; only such a read counts faults.
        bool may_defer = deferred != nullptr && mark == nullptr && count == 0 && self_contained_payload(s);
        // The count is taken before the page is asked for and compared after it. If it moved, the
        // page is zeros from beyond the file's limit, and its payloads are decoded at once instead
        // of deferred.
        uint64_t faults = may_defer ? ZOQ_PageCacheFaults(f->pageCache) : 0;
        const uint8_t *page = ZOQ_PageCacheGet(f->pageCache, leafOffset, (uint32_t)bytes, readAhead, &key);
        bool defer = may_defer && ZOQ_PageCacheFaults(f->pageCache) == faults;
        if (defer) {
            // The walk now notes payload positions in refs. They are offsets from this page's
            // start, as ZOQ_SettleDeferred adds them to the same pointer.
            w.deferred = deferred->refs;
            w.deferredPage = page;
        }
        uint64_t start;
        if (mark != nullptr) {
            start = mark->record;
        } else {
            // The search gives a byte offset, hence the division by the record size. It looks from
            // the signal's end, so newer records at the front of the leaf are passed over.
            start = ZOQ_SearchTimestamp(page, (uint32_t)bytes, t1 + 1, d->recordSize, true, true) / d->recordSize;
            // When the search finds nothing, the walk starts at the leaf's last record and stays
            // within the bytes asked for.
            if (start >= n) start = n - 1;
        }
        for (uint64_t i = start; i < n; i++) {
            // Tested before decoding, so record i has not been touched. ended turns false, which
            // reports the leaf as incomplete and leaves the last value's start open.
            if (count >= max) {
                ended = false;
                break;
            }
            w.recordIndex = firstIndex + i;
            uint64_t result = ZOQ_DecodeRecord(&w, page + i * d->recordSize, 0, t0, t1, t0, t1);
            // Older records follow, so nothing further can reach the signal's span. ended stays
            // true, as the leaf has given all it can.
            if (ZOQ_TscLT(result, t0)) break;
            // With every at 64, marks fall due at counts of 64, 128 and so on. marked grows with
            // each mark, so a following record that adds no value does not set the same mark
            // twice.
            if (marks != nullptr && marked < maxMarks && count == (uint64_t)(marked + 1) * every) {
                ZOQ_LeafMark *m = &marks[marked++];
                m->carried = out[count - 1];
                m->lastOpenIndex = w.lastOpenIndex;
                // The next record not yet decoded. Together with the carried value and
                // lastOpenIndex it is all decode_leaf needs to go on.
                m->record = (uint32_t)(i + 1);
                // The carried value's number within the leaf: the first mark of a fresh read with
                // every at 64 carries value 63.
                m->value = base + count - 1;
            }
        }
        // A deferred read keeps its page locked, since refs point into it, and hands the lock to
        // deferred. Otherwise the lock ends here and deferred stays inactive.
        if (defer) {
            deferred->cache = f->pageCache;
            deferred->page = page;
            deferred->key = key;
            deferred->active = 1;
        } else {
            ZOQ_PageCacheReleaseByKey(f->pageCache, key);
        }
    }
    // The last value is the oldest, and no record of this leaf gave its start. When out was full
    // this is skipped, because the records left may still supply it.
    if (ended && count != 0 && !out[count - 1].startKnown)
        out[count - 1].startTsc = ZOQ_SignalEarliestStart(s);
    if (markCount != nullptr) *markCount = marked;
    if (complete != nullptr) *complete = ended;
    return count;
}

} // namespace

// Payloads are decoded before this returns and no page stays locked. Completeness is not reported,
// so a caller cannot tell a full out from a finished leaf by the count alone.
uint32_t ZOQ_ReadPageEntriesMarked(ZOQ_Signal *s, uint64_t leafOffset, uint64_t firstIndex, ZOQ_Value *out,
                                   uint32_t max, uint8_t readAhead, uint32_t every, ZOQ_LeafMark *marks,
                                   uint32_t maxMarks, uint32_t *markCount) {
    GEN_ASSERT(every != 0);
    return decode_leaf(s, leafOffset, firstIndex, nullptr, out, max, readAhead, every, marks, maxMarks, markCount,
                       nullptr);
}

// d must be inactive, because a new read would overwrite the key of a page still locked.
// Afterwards d is active only if payloads were really deferred; otherwise the values are already
// complete.
uint32_t ZOQ_ReadPageEntriesDeferred(ZOQ_Signal *s, uint64_t leafOffset, uint64_t firstIndex, ZOQ_Value *out,
                                     uint32_t max, uint8_t readAhead, uint32_t every, ZOQ_LeafMark *marks,
                                     uint32_t maxMarks, uint32_t *markCount, ZOQ_DeferredPayloads *d) {
    GEN_ASSERT(every != 0 && d != nullptr && !d->active);
    return decode_leaf(s, leafOffset, firstIndex, nullptr, out, max, readAhead, every, marks, maxMarks, markCount,
                       nullptr, d);
}

// v must be value i of the read that filled d, and the call must come before ZOQ_ReleaseDeferred.
// When d is inactive the payload was decoded during the read.
void ZOQ_SettleDeferred(ZOQ_Signal *s, ZOQ_DeferredPayloads *d, ZOQ_Value *v, uint32_t i) {
    if (!d->active) return;
    ZOQ_PayloadRef &ref = d->refs[i];
    if (ref.first != ZOQ_NoPayloadRecord) ZOQ_DecodeValue(s->file, v, d->page + ref.first, s->item, 1);
    if (ref.second != ZOQ_NoPayloadRecord) ZOQ_DecodeValue(s->file, v, d->page + ref.second, s->item, 0);
    // Clearing the reference makes a second call for the same value do nothing.
    ref = {ZOQ_NoPayloadRecord, ZOQ_NoPayloadRecord};
}

// May be called again, or after a read that deferred nothing. Payloads not settled by now can no
// longer be fetched through d.
void ZOQ_ReleaseDeferred(ZOQ_DeferredPayloads *d) {
    if (!d->active) return;
    ZOQ_PageCacheReleaseByKey(d->cache, d->key);
    d->active = 0;
    d->page = nullptr;
}

// The first value returned is the mark's carried one, so it repeats value number mark->value of
// the leaf. *complete tells whether the leaf was exhausted or out was full.
uint32_t ZOQ_ReadPageEntriesFrom(ZOQ_Signal *s, uint64_t leafOffset, uint64_t firstIndex, const ZOQ_LeafMark *mark,
                                 ZOQ_Value *out, uint32_t max, uint8_t *complete) {
    return decode_leaf(s, leafOffset, firstIndex, mark, out, max, 0, 1, nullptr, 0, nullptr, complete);
}

uint32_t ZOQ_ReadPageEntries(ZOQ_Signal *s, uint64_t leafOffset, uint64_t firstIndex, ZOQ_Value *out,
                             uint32_t max, uint8_t readAhead) {
    GEN_ASSERT(max != 0);
    ZOQ_File *f = s->file;
    uint32_t count = 0;
    if (mode2_callstack(s) && firstIndex == 0) synthetic_root(s, &out[count++]);
    const ZOQ_StreamDescriptor *d = &s->item->resolutions[0];
    ZOQ_RangeWalk w{f, s, f->metadata.validFromTsc, out, max, &count, readAhead, 1, 0, 0};
    uint64_t t0 = ZOQ_SignalReadStart(s), t1 = ZOQ_SignalReadEnd(s);
    // Entering at level depth - 1 makes the walk treat leafOffset as a leaf. The root, if any, is
    // already in out and in the shared count.
    ZOQ_ReadBranch(&w, 0, t0, t1, t0, t1, leafOffset, d->depth - 1,
                   firstIndex);
    // Unlike decode_leaf, this fills in an open start even when the walk stopped because out was
    // full.
    if (count != 0 && !out[count - 1].startKnown)
        out[count - 1].startTsc = ZOQ_SignalEarliestStart(s);
    return count;
}

// Returns the number of entries, the root included, and copies the records so that the view needs
// no page lock. The view must not still own records, as its pointer is cleared. olderTsc and
// newerTsc stay 0 here, though the entry functions read them at the page's two ends.
uint32_t ZOQ_LoadPageView(ZOQ_Signal *s, uint64_t pageOffset, uint64_t firstIndex, ZOQ_PageView *view,
                          uint8_t readAhead) {
    gen_assert(view != nullptr ? 1 : 0, "page != NULL", __FILE__, __LINE__, 0);
    ZOQ_File *f = s->file;
    const ZOQ_StreamDescriptor *d = &s->item->resolutions[0];
    std::memset(view, 0, sizeof *view);
    view->signal = s;
    view->recordSize = d->recordSize;
    if (mode2_callstack(s) && firstIndex == 0) {
        synthetic_root(s, &view->first);
        view->hasSynthetic = 1;
    }
    uint64_t numEntries = d->ref->numEntries;
    // An empty function-mode Callstack still gives one entry, the root.
    if (firstIndex >= numEntries) return view->hasSynthetic;
    gen_assert(firstIndex % d->entriesPerLeaf == 0 ? 1 : 0, "entryIdx % root->entriesPerLeaf == 0", __FILE__,
               __LINE__, 0);
    uint64_t n = numEntries - firstIndex < d->entriesPerLeaf ? numEntries - firstIndex : d->entriesPerLeaf;
    uint64_t bytes = n * d->recordSize;
    gen_assert(bytes <= f->largestPageSize ? 1 : 0, "end <= signal->file->largestPageSize", __FILE__,
               __LINE__, 0);
    uint64_t key;
    const uint8_t *page = ZOQ_PageCacheGet(f->pageCache, pageOffset, (uint32_t)bytes, readAhead, &key);
    view->records = static_cast<uint8_t *>(gen_calloc_hook(1, (uint32_t)bytes));
    std::memcpy(view->records, page, bytes);
    ZOQ_PageCacheReleaseByKey(f->pageCache, key);
    view->recordCount = (uint32_t)n;
    if (s->type == ZOQ_KindCallstack) {
        // Arguments of records before the complete range name nothing reliable.
        uint64_t vf = f->metadata.validFromTsc;
        // Goes from the oldest record towards the newest and stops at the first one inside the
        // complete range. Only the view's copy is changed, not the cached page.
        for (uint32_t j = view->recordCount; j-- > 0;) {
            uint8_t *rec = view->records + (uint64_t)j * view->recordSize;
            if (!ZOQ_TscLT(ZOQ_GetU64(rec), vf)) break;
            ZOQ_PutU64(rec + 10, UINT64_MAX);
        }
    }
    return view->recordCount + view->hasSynthetic;
}

// With record times 300, 200, 100, entry 1 starts at 200 when a record opens its value, but at 100
// for a FROM or BOTH signal, whose records close theirs. i must be below the count
// ZOQ_LoadPageView returned.
uint64_t ZOQ_PageViewEntryStart(const ZOQ_PageView *view, uint32_t i) {
    if (view->hasSynthetic && i == 0) {
        // Where ZOQ_PageViewEntry starts the root: for a FROM or BOTH
        // signal at the newest record, so that a position inside the root
        // call finds it.
        if (!ZOQ_SignalIsTransFrom(view->signal)) return view->first.startTsc;
        return view->recordCount != 0 ? ZOQ_GetU64(view->records) : ZOQ_SignalReadStart(view->signal);
    }
    uint32_t j = i - view->hasSynthetic;
    if (ZOQ_SignalIsTransFrom(view->signal))
        return j + 1 < view->recordCount ? ZOQ_GetU64(record_at(view, j + 1)) : view->olderTsc;
    return ZOQ_GetU64(record_at(view, j));
}

// The counterpart of the start: with times 300, 200, 100, entry 1 ends at 300, or at 200 for a
// FROM or BOTH signal. Times come straight from the records, without the limit to the valid range
// that ZOQ_PageViewEntry applies.
uint64_t ZOQ_PageViewEntryEnd(const ZOQ_PageView *view, uint32_t i) {
    if (view->hasSynthetic && i == 0) return ZOQ_SignalReadEnd(view->signal);
    uint32_t j = i - view->hasSynthetic;
    if (ZOQ_SignalIsTransFrom(view->signal)) return ZOQ_GetU64(record_at(view, j));
    if (j > 0) return ZOQ_GetU64(record_at(view, j - 1));
    return view->hasSynthetic ? view->first.startTsc : view->newerTsc;
}

// Gives the low 32 bits of a Callstack argument. A record before the complete range gives
// 0xFFFFFFFF, because ZOQ_LoadPageView overwrote its argument.
uint32_t ZOQ_PageViewArgument(const ZOQ_PageView *view, uint32_t i) {
    if (view->hasSynthetic && i == 0) return (uint32_t)view->signal->callstackArgument;
    return ZOQ_GetU32(record_at(view, i - view->hasSynthetic) + 10);
}

// next is the view of the following, older page. Only its first record is used, as older neighbour
// of this page's last one. withArgument matters for the root alone.
void ZOQ_PageViewEntry(const ZOQ_PageView *view, uint32_t i, ZOQ_Value *out, uint8_t withArgument,
                       const ZOQ_PageView *next) {
    ZOQ_Signal *s = view->signal;
    bool from = ZOQ_SignalIsTransFrom(s);
    std::memset(out, 0, sizeof *out);
    if (view->hasSynthetic && i == 0) {
        *out = view->first;
        if (s->type == ZOQ_KindCallstack && withArgument) out->callstack.argument = s->callstackArgument;
        if (from) {
            if (view->recordCount != 0) {
                out->startTsc = ZOQ_GetU64(view->records);
                out->startKnown = 1;
            } else {
                out->startTsc = ZOQ_SignalReadStart(s);
            }
        }
        return;
    }
    uint32_t j = i - view->hasSynthetic;
    const uint8_t *rec = record_at(view, j);
    uint64_t vf = s->file->metadata.validFromTsc;
    uint64_t tsc = ZOQ_TscMax(ZOQ_GetU64(rec), vf);
    const uint8_t *older = nullptr;
    if (j + 1 < view->recordCount)
        older = record_at(view, j + 1);
    else if (next != nullptr && next->recordCount != 0)
        older = next->records;
    out->spansToNewer = !from;
    if (from) {
        out->endTsc = tsc;
        out->endKnown = 1;
        if (older != nullptr) {
            out->startTsc = ZOQ_TscMax(ZOQ_GetU64(older), s->validFromTsc);
            out->startKnown = 1;
        } else {
            // startKnown keeps the 0 from the memset: olderTsc is only the best time at hand.
            out->startTsc = view->olderTsc;
        }
    } else {
        out->startTsc = tsc;
        out->startKnown = 1;
        out->endKnown = 1;
        if (j > 0)
            out->endTsc = ZOQ_GetU64(record_at(view, j - 1));
        else
            out->endTsc = view->hasSynthetic ? view->first.startTsc : view->newerTsc;
        // Limiting the start to the valid range can move it past the end: a record at 50 with a
        // newer one at 80 and a range from 100 gives start 100, end 80. Such an entry gets times
        // but no payload.
        if (ZOQ_TscLT(out->endTsc, out->startTsc)) return;
    }
    page_view_value(s, out, rec, older);
}

// Works from code and argument alone, so both must be set. An enum code fills only the reference
// and keeps the value already there; a code of no known sort clears the value.
void ZOQ_ResolveValueRef(ZOQ_Signal *s, ZOQ_Value *v) {
    uint16_t code = v->callstack.code;
    uint64_t arg = v->callstack.argument;
    if (code == ZOQ_CSV_FUNCTION) {
        ZOQ_GetFunctionValue(s->addressSpace, arg, v);
    } else if (code == ZOQ_CSV_TEXT) {
        v->callstack.nameId = arg;
        v->value = ZOQ_SignatureOfStringId(arg);
    } else if (code & 0x8000) {
        ZOQ_GetEnumEntryRef(s->file, &v->callstack.ref, code, (int32_t)(uint32_t)arg);
    } else {
        v->value = 0;
    }
}

// Works out how much of the page is in use from the number of records at or after firstIndex,
// which must be the page's first record. The page comes back locked, even when no entries remain.
uint8_t *ZOQ_LockResolutionPage(ZOQ_Signal *s, uint32_t resolution, uint64_t pageOffset, uint32_t level,
                                uint64_t firstIndex, uint32_t *count) {
    const ZOQ_StreamDescriptor *d = &s->item->resolutions[resolution];
    uint64_t numEntries = d->ref->numEntries;
    uint64_t remaining = firstIndex < numEntries ? numEntries - firstIndex : 0;
    uint64_t n, bytes;
    if (level + 1 >= d->depth) {
        n = remaining < d->entriesPerLeaf ? remaining : d->entriesPerLeaf;
        bytes = n * d->recordSize;
    } else {
        uint64_t per = d->recordsPerEntry[level];
        // Rounds up so that a partly filled last entry counts: 1000 records left at 300 per entry
        // give 4 entries, the last one covering 100.
        n = (remaining + per - 1) / per;
        if (n > d->entriesPerBranch) n = d->entriesPerBranch;
        bytes = n * ZOQ_BranchEntrySize;
    }
    if (count != nullptr) *count = (uint32_t)n;
    return ZOQ_PageCacheGet(s->file->pageCache, pageOffset, (uint32_t)bytes, 0, nullptr);
}

uint8_t *ZOQ_LockTreePage(ZOQ_Signal *s, uint64_t pageOffset, uint32_t level, uint64_t firstIndex,
                          uint32_t *count) {
    return ZOQ_LockResolutionPage(s, 0, pageOffset, level, firstIndex, count);
}

void ZOQ_ReleaseTreePage(ZOQ_Signal *s, const uint8_t *page) {
    ZOQ_PageCacheRelease(s->file->pageCache, page);
}

// Goes down the branches only and never reads the leaf. first sums the records passed over: entry
// 2 of 30000 records, then entry 5 of 300, gives 61500, which at 300 per leaf is leaf 205.
uint64_t ZOQ_LeafIndexAtTsc(ZOQ_Signal *s, uint64_t tsc) {
    const ZOQ_StreamDescriptor *d = &s->item->resolutions[0];
    if (d->depth <= 1 || d->ref->numEntries == 0) return 0;
    uint64_t offset = d->ref->root, first = 0;
    for (uint32_t level = 0; level + 1 < d->depth; level++) {
        uint32_t n;
        uint8_t *page = ZOQ_LockTreePage(s, offset, level, first, &n);
        uint64_t e =
            ZOQ_SearchTimestamp(page, n * ZOQ_BranchEntrySize, tsc, ZOQ_BranchEntrySize, true, true) /
            ZOQ_BranchEntrySize;
        // A search without a match takes the last, oldest entry. This also keeps first below
        // numEntries, so the next level has at least one entry.
        if (e >= n) e = n - 1;
        // A branch entry holds a timestamp and then, at byte 8, the child page's offset. It must
        // be read before the release, after which the page may be recycled.
        offset = ZOQ_GetU64(page + e * ZOQ_BranchEntrySize + 8);
        first += e * d->recordsPerEntry[level];
        ZOQ_ReleaseTreePage(s, page);
    }
    return first / d->entriesPerLeaf;
}

// Leaf 0 is the newest, so the earlier time tA has the higher index. Both end leaves count: a = 7
// and b = 4 give 4.
uint64_t ZOQ_CountLeavesBetween(ZOQ_Signal *s, uint64_t tA, uint64_t tB) {
    const ZOQ_StreamDescriptor *d = &s->item->resolutions[0];
    // No records, or an inverted range: no leaf (a difference taken
    // unsigned would wrap around).
    if (s->recordCount == 0 || ZOQ_TscLT(tB, tA))
        return 0;
    // From the start on: the oldest leaf, which holds the last record.
    uint64_t a =
        ZOQ_TscLT(s->startTsc, tA) ? ZOQ_LeafIndexAtTsc(s, tA) : (s->recordCount - 1) / d->entriesPerLeaf;
    uint64_t b = ZOQ_TscLT(tB, s->endTsc) ? ZOQ_LeafIndexAtTsc(s, tB) : 0;
    return a < b ? 0 : a - b + 1;
}

// The index counts from the newest record and must exist. On false *tsc is left unchanged, and
// there is no iterator to destroy.
bool ZOQ_RecordIndexToTsc(ZOQ_Signal *s, uint64_t index, uint64_t *tsc) {
    const ZOQ_StreamDescriptor *d = &s->item->resolutions[0];
    GEN_ASSERT(index < d->ref->numEntries);
    ZOQ_PageIterator itr;
    if (!ZOQ_PageIterInitAtIndex(&itr, s->file->pageCache, d, index)) return false;
    *tsc = ZOQ_GetU64(ZOQ_PageIterCurrent(&itr));
    ZOQ_PageIterDestroy(&itr);
    return true;
}

// Finds the oldest record at or above tsc. An empty signal gives 0, the same as a match on the
// newest record, so callers must check for records themselves.
uint64_t ZOQ_TscToRecordIndex(ZOQ_Signal *s, uint64_t tsc) {
    const ZOQ_StreamDescriptor *d = &s->item->resolutions[0];
    if (d->ref->numEntries == 0) return 0;
    uint64_t offset = d->ref->root, first = 0;
    for (uint32_t level = 0; level + 1 < d->depth; level++) {
        uint32_t n;
        uint8_t *page = ZOQ_LockTreePage(s, offset, level, first, &n);
        uint64_t e =
            ZOQ_SearchTimestamp(page, n * ZOQ_BranchEntrySize, tsc, ZOQ_BranchEntrySize, true, true) /
            ZOQ_BranchEntrySize;
        if (e >= n) e = n - 1;
        // Records at exactly tsc may continue under the following entries.
        while (e + 1 < n && ZOQ_GetU64(page + (e + 1) * ZOQ_BranchEntrySize) == tsc)
            e++;
        offset = ZOQ_GetU64(page + e * ZOQ_BranchEntrySize + 8);
        first += e * d->recordsPerEntry[level];
        ZOQ_ReleaseTreePage(s, page);
    }
    uint32_t n;
    // Level depth - 1 makes n a number of records. With a depth of 1 the loop above does not run
    // and the root itself is this leaf.
    uint8_t *leaf = ZOQ_LockTreePage(s, offset, d->depth - 1, first, &n);
    // Looks for the first record below tsc; the answer is the one before it. For times 300, 200,
    // 200, 100 and tsc 200, k is 3 and the result first + 2, the older of the two equal records.
    uint64_t k =
        ZOQ_SearchTimestamp(leaf, n * d->recordSize, tsc - 1, d->recordSize, false, true) / d->recordSize;
    ZOQ_ReleaseTreePage(s, leaf);
    // No record below tsc in this leaf: its last record is the oldest at or
    // above tsc (TS2SIFix; without it the same record is the only sound answer).
    if (k >= n) return first + n - 1;
    // k is 0 when even the leaf's newest record is below tsc. There is no record before it in this
    // leaf, so that record is the answer.
    return k == 0 ? first : first + k - 1;
}
