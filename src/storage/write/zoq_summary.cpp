/*
 * Builds the coarser-resolution summary trees from an item's records, which arrive in descending
 * time order. ZOQ_Summarize adds a record to the current window of the lowest resolution, then
 * climbs while windows keep closing: each closed window is folded one resolution up and stays in
 * its own ring until it is old enough for write_out. Three ring positions steer this: firstWindow
 * is the next window to write, currentWindow is the one being filled, and summaryMark decides
 * between summary and reference. pendingPoints must equal the records held in the ring, so code
 * that moves a record between leading, held and count has to keep that sum. ZOQ_SummaryFlushAll
 * drains all of it and frees the rings.
 */
#include "storage/write/zoq_summary.h"

#include <cmath>
#include <cstring>
#include <limits>

#include "foundation/genalloc.h"
#include "foundation/genout.h"
#include "storage/common/cvtswitch.h"
#include "storage/common/zoq_common.h"
#include "storage/format/zoq_records.h"
#include "storage/write/zoq_tree.h"
#include "storage/write/zoq_write_items.h"
#include "storage/write/zoq_write_strings.h"

namespace {

constexpr uint32_t kRawBytes = 32; // the raw-data buffers of a window
constexpr uint32_t kInitialCapacity = 2;

// ---- Item properties ----

uint32_t raw_data_size(const ZOQWrite_Item *item) {
    // The first 8 bytes of a record are not part of its raw data, matching the record + 8 copy in
    // ZOQ_Summarize. Sizes of 8 or less give 0 instead of wrapping around.
    return item->rawRecordSize > 8 ? item->rawRecordSize - 8 : 0;
}

uint32_t sum_data_size(const ZOQWrite_Item *item) {
    if (item->rec.kind == ZOQ_KindGeneric) return item->genericType ? item->genericType->sumDataSize : 0;
    return item->rec.kind < ZOQ_ItemKindCount ? ZOQ_SumDataSize[item->rec.kind] : 0;
}

uint16_t value_type(const ZOQWrite_Item *item) {
    return ZOQ_ItemGetU16(&item->rec, ZOQ_ItemValueTypeAt) & 0x7FFF;
}

// The record count of resolution r's tree, without creating the tree.
uint64_t tree_count(const ZOQWrite_Item *item, uint32_t r) {
    const ZOQ_TreeRoot *tree = item->trees[r];
    return tree != nullptr && tree->ref != nullptr ? tree->ref->numEntries : item->rec.resolutions[r].numEntries;
}

// Matches by the item's name text, because this one status item is weighted by a number stored in
// its records and not by a status flag; see add_record.
bool is_system_load(const ZOQWrite_Item *item) {
    if (zoqFile.strings == nullptr || ZOQ_StringIdIsNull(item->rec.name)) return false;
    const char *name = ZOQ_StringTableText(zoqFile.strings, item->rec.name);
    return name != nullptr && std::strcmp(name, "System Load") == 0;
}

// Flag bit 0 of a status value in the item's status enum; an item without a
// status enum (no bit 15 in its enum code) has no flags.
bool status_flag(const ZOQWrite_Item *item, uint16_t status) {
    uint16_t code = ZOQ_ItemGetU16(&item->rec, ZOQ_ItemStatusEnumAt);
    if (!(code & 0x8000)) return false;
    return ZOQ_EnumValueFlag(code & 0x7FFF, status);
}

// Adapter that lets ZOQ_FieldSignature look up status flags through the same enum lookup as
// status_flag. The context argument is unused, which is why kFlags carries a null one.
bool writer_status_flag(void *, uint64_t statusEnum, uint16_t status) {
    return ZOQ_EnumValueFlag((uint16_t)(statusEnum & 0x7FFF), status);
}
const ZOQ_StatusFlagSource kFlags = {nullptr, writer_status_flag};

// ---- The ring; it runs downwards and wraps from below the array to the top ----

ZOQWrite_Window *top_of(const ZOQWrite_ResolutionState *s) {
    // A ring of capacity n has n + 2 slots, so the top slot has index n + 1. This must agree with
    // the size in alloc_windows.
    return s->ring + s->windowBucketSize + 1;
}
ZOQWrite_Window *below(const ZOQWrite_ResolutionState *s, ZOQWrite_Window *w) {
    return w == s->ring ? top_of(s) : w - 1;
}
ZOQWrite_Window *above(const ZOQWrite_ResolutionState *s, ZOQWrite_Window *w) {
    return w == top_of(s) ? s->ring : w + 1;
}
// Only these three fields tell whether a window is in use. A reused slot keeps its old start, end,
// bucketEnd and summary until start_window sets them again, so don't read those from an empty
// window.
bool is_empty(const ZOQWrite_Window *w) {
    return w->count == 0 && !w->hasHeld && !w->hasLeading;
}

ZOQWrite_Window *alloc_windows(uint32_t capacity) {
    // Zeroed memory matters: a new slot has count, hasHeld and hasLeading at 0 and therefore
    // counts as empty.
    return static_cast<ZOQWrite_Window *>(gen_calloc_hook(capacity + 2, sizeof(ZOQWrite_Window)));
}

void init_state(ZOQWrite_ResolutionState *s) {
    *s = ZOQWrite_ResolutionState{};
    s->initialized = 1;
    s->windowBucketSize = kInitialCapacity;
    s->ring = alloc_windows(kInitialCapacity);
    // All three positions on one slot mean that no closed window is waiting to be written.
    s->currentWindow = s->firstWindow = s->summaryMark = s->ring;
}

// Number of steps down from the first window to w.
uint32_t distance_from_first(const ZOQWrite_ResolutionState *s, const ZOQWrite_Window *w) {
    uint32_t d = 0;
    for (ZOQWrite_Window *x = s->firstWindow; x != w; x = below(s, x)) {
        d++;
        // Stops the walk when w is not reached within the ring, which would otherwise loop
        // forever.
        gen_assert_msg(d <= s->windowBucketSize + 2, "summary window outside its ring");
    }
    return d;
}

// Called when the current window has just moved onto the first one: every
// slot holds a window. The held windows (first down to the one above the
// current) move to the top of an array of twice the capacity.
void grow_ring(ZOQWrite_ResolutionState *s) {
    uint32_t oldCapacity = s->windowBucketSize, held = oldCapacity + 2;
    uint32_t limit = zoqFile.windowBucketSize;
    // Doubling stops at the file's window size: a ring of that capacity holds
    // every window a window of ticks can need, whatever the size.
    uint32_t capacity = oldCapacity * 2;
    if (capacity > limit && limit > oldCapacity) capacity = limit;
    // The copied windows fill oldCapacity + 2 slots and the current window needs one more, so the
    // capacity has to rise by at least 1. A ring already at the limit can't do that: the doubled
    // value stays above the limit and fails here.
    gen_assert_msg(capacity <= limit, "resolution->windowBucketSize <= zoqFile.windowBucketSize");
    // Taken as a distance while the old ring still exists, because the pointer itself means
    // nothing in the new array.
    uint32_t mark = distance_from_first(s, s->summaryMark);
    ZOQWrite_Window *ring = alloc_windows(capacity);
    ZOQWrite_Window *newTop = ring + capacity + 1;
    ZOQWrite_Window *x = s->firstWindow;
    // Walking with below() undoes the wrap, so the windows lie contiguously from the new top
    // downwards. Growing from 2 to 4, the four old windows go to slots 5, 4, 3 and 2 of six, and
    // the current window becomes the zeroed slot 1.
    for (uint32_t k = 0; k < held; k++, x = below(s, x)) newTop[-(int64_t)k] = *x;
    gen_free_hook(s->ring);
    s->ring = ring;
    s->windowBucketSize = capacity;
    s->firstWindow = newTop;
    s->currentWindow = newTop - held;
    s->summaryMark = newTop - mark;
}

// ---- Summary data by kind ----

void init_summary(ZOQWrite_Item *item, ZOQWrite_Window *w) {
    std::memset(w->summary, 0, sizeof w->summary);
    switch (item->rec.kind) {
    case ZOQ_KindVariable: {
        uint64_t min = 0, max = 0;
        ZOQ_InitRange(value_type(item), &min, &max);
        ZOQ_PutU64(w->summary, min);
        ZOQ_PutU64(w->summary + 8, max);
        break;
    }
    case ZOQ_KindGeneric:
        if (item->genericType) ZOQ_SummaryInit(item->genericType, w->summary);
        break;
    default: break; // Status weight and the signature kinds start at 0
    }
}

// ZOQ_SummaryAddRecord: one raw record (in the kind's raw data layout) with its weight.
void add_record(ZOQWrite_Item *item, ZOQWrite_Window *w, const uint8_t *raw, uint64_t weight) {
    switch (item->rec.kind) {
    case ZOQ_KindVariable: {
        // The range is kept as min in the first 8 bytes and max in the next 8. A single record
        // passes its value as both ends; the weight plays no part for this kind.
        uint64_t min = ZOQ_GetU64(w->summary), max = ZOQ_GetU64(w->summary + 8);
        uint64_t v = ZOQ_GetU64(raw);
        ZOQ_UpdateRange(value_type(item), &min, &max, v, v);
        ZOQ_PutU64(w->summary, min);
        ZOQ_PutU64(w->summary + 8, max);
        break;
    }
    case ZOQ_KindStatus: {
        // Bytes 8 to 15 hold the weighted total; the first 8 are left for the signature, which
        // write_out fills in. With weight 50, a flagged status adds 50 and an unflagged one
        // nothing, while a system load record whose second 16-bit value is 3 adds 150.
        uint64_t total = ZOQ_GetU64(w->summary + 8);
        if (is_system_load(item)) total += weight * ZOQ_GetU16(raw + 2);
        else if (status_flag(item, ZOQ_GetU16(raw))) total += weight;
        ZOQ_PutU64(w->summary + 8, total);
        break;
    }
    case ZOQ_KindGeneric:
        if (item->genericType) ZOQ_SummaryAccumulate(item, item->genericType, w->summary, raw, weight);
        break;
    case ZOQ_KindCore:
    case ZOQ_KindEvent:
    case ZOQ_KindCallstack:
    case ZOQ_KindStringVariable:
    case ZOQ_KindStack:
    case ZOQ_KindTransfer: break; // the summary is the signature
    default: gen_warning("Unrecognized type: %u", (unsigned)item->rec.kind); break;
    }
}

// ZOQ_SummaryMergeWindow: adds window p's summary to w's.
void merge_window(ZOQWrite_Item *item, ZOQWrite_Window *w, const ZOQWrite_Window *p) {
    switch (item->rec.kind) {
    case ZOQ_KindVariable: {
        uint64_t min = ZOQ_GetU64(w->summary), max = ZOQ_GetU64(w->summary + 8);
        ZOQ_UpdateRange(value_type(item), &min, &max, ZOQ_GetU64(p->summary), ZOQ_GetU64(p->summary + 8));
        ZOQ_PutU64(w->summary, min);
        ZOQ_PutU64(w->summary + 8, max);
        break;
    }
    case ZOQ_KindStatus:
        ZOQ_PutU64(w->summary + 8, ZOQ_GetU64(w->summary + 8) + ZOQ_GetU64(p->summary + 8));
        break;
    case ZOQ_KindGeneric:
        if (item->genericType) ZOQ_SummaryMerge(item->genericType, w->summary, p->summary);
        break;
    case ZOQ_KindCore:
    case ZOQ_KindEvent:
    case ZOQ_KindCallstack:
    case ZOQ_KindStringVariable:
    case ZOQ_KindStack:
    case ZOQ_KindTransfer: break;
    default: gen_warning("Unrecognized type: %u", (unsigned)item->rec.kind); break;
    }
}

// ---- Records of the summary trees ----

void append(ZOQWrite_Item *item, uint32_t r, const uint8_t *image, uint64_t flags) {
    // ZOQ_GetResolution supplies the tree here, whereas tree_count only looks at it. Call
    // tree_count before the first append when the answer "still empty" matters, as write_out does.
    ZOQ_TreeRoot *tree = ZOQ_GetResolution(item, r);
    addToStream(&zoqFile.fw, tree, image, tree->recordSize, flags);
}

// A reference runs backwards in time: tsc is its newest tick and end its oldest. The end can be
// patched later in the tree's last entry as long as referenceOpen is set.
void append_reference(ZOQWrite_Item *item, uint32_t r, uint64_t tsc, uint64_t end) {
    uint8_t image[ZOQ_SummaryImageSize] = {};
    ZOQ_PutU64(image, tsc);
    image[ZOQ_SummaryStatusOffset] = ZOQ_SummaryReference;
    ZOQ_PutU64(image + ZOQ_SummaryEndOffset, end);
    append(item, r, image, 0);
}

void append_raw_copy(ZOQWrite_Item *item, uint32_t r, uint8_t status, uint64_t tsc, const uint8_t *raw) {
    uint8_t image[ZOQ_SummaryImageSize] = {};
    ZOQ_PutU64(image, tsc);
    image[ZOQ_SummaryStatusOffset] = status;
    std::memcpy(image + ZOQ_SummaryRawDataOffset, raw, kRawBytes);
    append(item, r, image, 0);
}

// ZOQ_SummaryOutputData and the summary record of window x.
void append_summary(ZOQWrite_Item *item, uint32_t r, const ZOQWrite_Window *x) {
    uint32_t kind = item->rec.kind;
    // Only a warning: the record is still written, with whatever size sum_data_size gives for the
    // kind, 0 for kinds outside the table.
    if (kind == ZOQ_KindAddressSpace || kind == ZOQ_KindExecutable || kind >= ZOQ_ItemKindCount)
        gen_warning("Unrecognized type: %u", (unsigned)kind);
    uint8_t image[ZOQ_SummaryImageSize] = {};
    ZOQ_PutU64(image, x->end);
    image[ZOQ_SummaryStatusOffset] = ZOQ_SummarySummary;
    ZOQ_PutU64(image + ZOQ_SummaryEndOffset, x->start);
    ZOQ_PutU64(image + ZOQ_SummaryCountOffset, x->count);
    uint32_t n = sum_data_size(item);
    // Keeps the copy within the window's summary buffer when a generic type declares more summary
    // data than that.
    if (n > sizeof x->summary) n = sizeof x->summary;
    std::memcpy(image + ZOQ_SummaryDataOffset, x->summary, n);
    // The signature goes to the tree as the record's flags. References and raw copies pass 0.
    append(item, r, image, x->signature);
}

// Writes window x of resolution r to its tree.
void write_out(ZOQWrite_Item *item, ZOQWrite_ResolutionState *s, uint32_t r, ZOQWrite_Window *x) {
    if (x != s->summaryMark) {
        // The window's points are covered by a reference: a new one when none
        // is open and the tree has started, else the open one (or, before the
        // tree starts, the leading reference that the first summary writes).
        if (!s->referenceOpen && tree_count(item, r) > 0) {
            append_reference(item, r, x->end, x->start + 1);
            s->referenceOpen = 1;
        }
        return;
    }
    // The first summary of a tree is preceded by a reference covering everything newer than it.
    // Sparse windows that came earlier wrote nothing while the tree was empty, so this one entry
    // stands for them too. It starts at the file's last tick if the item reached the end of input,
    // else at the item's own end.
    if (tree_count(item, r) == 0) {
        uint64_t newest = (item->rec.flags & ZOQ_ItemAtInputEnd) ? zoqFile.metadata.lastTsc : item->rec.endTsc;
        append_reference(item, r, newest, x->end + 1);
    }
    // The open reference is the last entry of the tree, since nothing is appended to it while it
    // is open. Its end is pulled to one tick after this window, so the two meet without
    // overlapping.
    if (s->referenceOpen) {
        uint8_t *last = ZOQ_TreeLastEntry(&zoqFile.fw, ZOQ_GetResolution(item, r));
        ZOQ_PutU64(last + ZOQ_SummaryEndOffset, x->end + 1);
    }
    // The order keeps the tree running from newest to oldest: the leading copy at the window's
    // end, then the summary, then the held copy at its start.
    if (x->hasLeading) append_raw_copy(item, r, ZOQ_SummaryOpen, x->end, x->leading);
    if (x->count != 0) {
        // A held value normally joins the range when the next older record arrives. None will come
        // for this window now, so it is added here; weight 0 is fine because ranges ignore
        // weights.
        if (item->rec.kind == ZOQ_KindVariable && x->hasHeld) add_record(item, x, x->held, 0);
        // Variable and Generic items keep their own data in these first 8 bytes, so only the other
        // kinds get the signature there.
        if (item->rec.kind != ZOQ_KindVariable && item->rec.kind != ZOQ_KindGeneric)
            ZOQ_PutU64(x->summary, x->signature);
        append_summary(item, r, x);
    }
    if (x->hasHeld) append_raw_copy(item, r, ZOQ_SummaryClose, x->start, x->held);
    s->referenceOpen = 0;
}

// ZOQ_SummaryStartWindow: opens the current window at a with the bucket of
// b; tells whether the next later window is the adjacent bucket, and gives
// the gap to it (0 when that window's held record took the gap instead).
bool start_window(ZOQWrite_Item *item, ZOQWrite_ResolutionState *s, uint64_t ticks, uint64_t a, uint64_t b,
                  uint64_t *gap) {
    ZOQWrite_Window *w = s->currentWindow;
    w->start = w->end = a;
    // The formula needs ticks to be a power of two. With 1024 ticks, b = 1500 gives a bucket end
    // of 2047.
    w->bucketEnd = ZOQ_SummaryBucketEnd(b, ticks);
    w->hasHeld = w->hasLeading = 0;
    init_summary(item, w);
    ZOQWrite_Window *v = above(s, w);
    // The window above is a later neighbour only if the current window isn't the first one;
    // otherwise that slot has been written out or never used. On this path gap is left untouched,
    // so callers set it to 0 beforehand.
    if (w == s->firstWindow || v->bucketEnd != w->bucketEnd + ticks) return false;
    *gap = v->start - a;
    // The neighbour's held record was waiting for the distance to the next older record, which is
    // now known. It moves from held to count, so the neighbour's points, and with them
    // pendingPoints, stay the same. The gap is used up and must not be given to the new record as
    // well.
    if (v->hasHeld) {
        add_record(item, v, v->held, v->start - a);
        v->count += 1;
        v->start = a;
        v->hasHeld = 0;
        *gap = 0;
        return true;
    }
    // Stretches the window up to its neighbour's start so that the two cover time without a hole.
    // Items with either transition flag keep the end at their own record.
    if (!(item->rec.flags & (ZOQ_ItemTransFrom | ZOQ_ItemTransBoth))) w->end = v->start;
    return true;
}

// Adds the record to the current window of the lowest resolution.
void insert(ZOQWrite_Item *item, ZOQWrite_ResolutionState *s, uint32_t r, uint64_t tsc, const uint8_t *raw,
            bool complete, uint64_t signature, uint64_t delta) {
    // Counted once here; each branch below then leaves exactly one more record in count, held or
    // leading.
    s->pendingPoints += 1;
    ZOQWrite_Window *w = s->currentWindow;
    if (is_empty(w)) {
        uint64_t gap = 0;
        bool ok = start_window(item, s, zoqFile.resolutionTable[r].bucketTicks, tsc, tsc, &gap);
        w->signature = signature;
        std::memcpy(w->leading, raw, kRawBytes);
        // An incomplete record can't be weighted yet. It waits in held until an older record shows
        // how far it reaches, or is written as a raw copy if none does.
        if (!complete) {
            w->hasHeld = 1;
            std::memcpy(w->held, raw, kRawBytes);
        } else if (!ok) {
            // With no adjacent later window there is no gap to weigh the record with, so it is
            // kept as a raw copy. Its value still enters a Variable's range now, but count stays
            // 0, so a window holding only this record writes no summary.
            w->hasLeading = 1;
            if (item->rec.kind == ZOQ_KindVariable) add_record(item, w, raw, gap);
        } else {
            w->count = 1;
            add_record(item, w, raw, gap);
        }
        return;
    }
    if (w->hasHeld) {
        w->count += 1;
        // The held record is weighted by the distance down to the incoming one: held at 900 and a
        // new record at 860 give 40.
        add_record(item, w, w->held, delta);
        w->hasHeld = 0;
    }
    w->signature |= signature;
    std::memcpy(w->held, raw, kRawBytes);
    if (!complete) {
        w->hasHeld = 1;
    } else {
        w->count += 1;
        add_record(item, w, raw, delta);
    }
    // Records come newest first, so each one moves the start down while the end stays.
    w->start = tsc;
}

// Folds the closed window p of resolution r - 1 into the current window of r.
void fold(ZOQWrite_Item *item, ZOQWrite_ResolutionState *s, uint32_t r, const ZOQWrite_Window *p) {
    // Adds all of p's records at once; below, each of them ends up in t's count, leading or held,
    // so the sum keeps matching.
    s->pendingPoints += p->count + p->hasLeading + p->hasHeld;
    ZOQWrite_Window *t = s->currentWindow;
    if (is_empty(t)) {
        uint64_t gap = 0;
        bool ok = start_window(item, s, zoqFile.resolutionTable[r].bucketTicks, p->end, p->bucketEnd, &gap);
        t->signature = p->signature;
        if (p->hasLeading) {
            if (ok) {
                t->count = 1;
                add_record(item, t, p->leading, gap);
            } else {
                std::memcpy(t->leading, p->leading, kRawBytes);
                t->hasLeading = 1;
                if (item->rec.kind == ZOQ_KindVariable) add_record(item, t, p->leading, gap);
            }
        }
    } else {
        t->signature |= p->signature;
        if (t->hasHeld) {
            t->count += 1;
            // t->start is the oldest tick folded so far and p->end the newest of the older window,
            // so the difference is the gap between them. It must be used before t->start is
            // overwritten at the end.
            add_record(item, t, t->held, t->start - p->end);
            t->hasHeld = 0;
        }
        if (p->hasLeading) {
            t->count += 1;
            add_record(item, t, p->leading, t->start - p->end);
        }
    }
    // Leading and held records are passed on separately, so a window without counted records has
    // nothing to merge.
    if (p->count != 0) {
        t->count += p->count;
        merge_window(item, t, p);
    }
    if (p->hasHeld) {
        std::memcpy(t->held, p->held, kRawBytes);
        t->hasHeld = 1;
    }
    t->start = p->start;
}

bool summarizable(const ZOQWrite_Item *item) {
    return item != nullptr && !item->suppressed && !item->frozen;
}

// ---- Generic fields ----

// Reads a numeric field value as its raw field's type says.
enum class Numeric { Signed, Unsigned, Float, None };
Numeric numeric_of(const ZOQ_GenericField *raw) {
    if (raw == nullptr) return Numeric::None;
    switch (raw->type) {
    case ZOX_Int: return Numeric::Signed;
    case ZOX_UInt: return Numeric::Unsigned;
    case ZOX_Float: return Numeric::Float;
    default: return Numeric::None;
    }
}

// Keeps the smaller (min) or larger value of the field and a candidate.
void keep_extreme(const ZOQ_GenericField *f, uint8_t *field, const uint8_t *candidate, int32_t candidateSize,
                  bool min) {
    int32_t size = f->size;
    switch (numeric_of(f->raw)) {
    case Numeric::Signed: {
        int64_t v = ZOX_UnpackInt(candidate, candidateSize), cur = ZOX_UnpackInt(field, size);
        if (min ? v < cur : v > cur) ZOX_PackInt(field, size, (uint64_t)v);
        break;
    }
    case Numeric::Unsigned: {
        uint64_t v = ZOX_UnpackUInt(candidate, candidateSize), cur = ZOX_UnpackUInt(field, size);
        if (min ? v < cur : v > cur) ZOX_PackInt(field, size, v);
        break;
    }
    case Numeric::Float: {
        double v = ZOX_UnpackFloat(candidate, candidateSize), cur = ZOX_UnpackFloat(field, size);
        if (min ? v < cur : v > cur) ZOX_PackFloat(field, size, v);
        break;
    }
    case Numeric::None: break;
    }
}

} // namespace

// ---- Generic summaries ----

void ZOQ_SummaryInit(const ZOQ_GenericType *type, uint8_t *summary) {
    std::memset(summary, 0, type->sumDataSize);
    for (uint32_t i = 0; i < type->sumCount; i++) {
        const ZOQ_GenericField *f = &type->sumFields[i];
        if (f->type != ZOX_Min && f->type != ZOX_Max) continue;
        gen_assert_msg(f->raw != nullptr, "f->raw != NULL");
        bool min = f->type == ZOX_Min;
        uint8_t *p = summary + f->offset;
        int32_t n = f->size;
        switch (f->raw->type) {
        case ZOX_Int: {
            // A minimum starts at the largest value of the field's size, so the first record
            // replaces it; a maximum starts at the complement. For 2 bytes these are 32767 and
            // -32768.
            uint64_t largest = n >= 1 && n <= 8 ? (n == 8 ? (uint64_t)INT64_MAX : (1ull << (8 * n - 1)) - 1) : 0;
            ZOX_PackInt(p, n, min ? largest : ~largest);
            break;
        }
        case ZOX_UInt: ZOX_PackInt(p, n, min ? ~0ull : 0); break;
        case ZOX_Float:
            ZOX_PackFloat(p, n, min ? std::numeric_limits<double>::infinity() : -std::numeric_limits<double>::infinity());
            break;
        default:
            gen_fatal(1, min ? "Cannot apply min summarization to non-numeric type"
                             : "Cannot apply max summarization to non-numeric type");
        }
    }
}

uint8_t ZOQ_SummaryRawCount(ZOQWrite_Item *, const ZOQ_GenericField *raw, const uint8_t *value) {
    switch (raw->type) {
    case ZOX_UInt:
        // Only the low byte counts; an 8-byte field is read through its low 4 bytes.
        return (uint8_t)ZOX_UnpackUInt(value, raw->size == 8 ? 4 : raw->size);
    case ZOX_Status: return ZOQ_EnumValueFlag((uint16_t)(raw->statusEnum & 0x7FFF), ZOQ_GetU16(value)) ? 1 : 0;
    default: return ZOQ_FieldSignature(&kFlags, raw, value) != 0 ? 1 : 0;
    }
}

// Only a DURATION field may lack a raw field; it then has factor 1 and sums every record's weight.
// With a raw field the weight is multiplied by ZOQ_SummaryRawCount, so weight 40 and a count of 3
// add 120, and a count of 0 adds nothing.
void ZOQ_SummaryAccumulate(ZOQWrite_Item *item, const ZOQ_GenericType *type, uint8_t *summary, const uint8_t *raw,
                           uint64_t weight) {
    for (uint32_t i = 0; i < type->sumCount; i++) {
        const ZOQ_GenericField *f = &type->sumFields[i];
        const ZOQ_GenericField *rf = f->raw;
        gen_assert_msg(rf != nullptr || f->type == ZOX_Duration, "raw != NULL || f->type == ZOX_Duration");
        uint8_t *p = summary + f->offset;
        const uint8_t *value = rf ? raw + rf->offset : nullptr;
        switch (f->type) {
        case ZOX_Signature: ZOQ_PutU64(p, ZOQ_GetU64(p) | ZOQ_FieldSignature(&kFlags, rf, value)); break;
        case ZOX_Duration: {
            uint8_t m = rf ? ZOQ_SummaryRawCount(item, rf, value) : 1;
            if (m == 1) ZOQ_PutU64(p, ZOQ_GetU64(p) + weight);
            else if (m != 0) ZOQ_PutU64(p, ZOQ_GetU64(p) + weight * m);
            break;
        }
        case ZOX_Min:
        case ZOX_Max: keep_extreme(f, p, value, rf->size, f->type == ZOX_Min); break;
        default: gen_fatal(1, "Invalid summarization type");
        }
    }
}

void ZOQ_SummaryMerge(const ZOQ_GenericType *type, uint8_t *summary, const uint8_t *other) {
    for (uint32_t i = 0; i < type->sumCount; i++) {
        const ZOQ_GenericField *f = &type->sumFields[i];
        uint8_t *p = summary + f->offset;
        const uint8_t *q = other + f->offset;
        switch (f->type) {
        case ZOX_Signature: ZOQ_PutU64(p, ZOQ_GetU64(p) | ZOQ_GetU64(q)); break;
        case ZOX_Duration: ZOQ_PutU64(p, ZOQ_GetU64(p) + ZOQ_GetU64(q)); break;
        case ZOX_Min:
        // Both sides are summary fields here, so the candidate has the field's own size and not
        // the raw field's.
        case ZOX_Max: keep_extreme(f, p, q, f->size, f->type == ZOX_Min); break;
        default: gen_fatal(1, "Invalid summarization type");
        }
    }
}

// ---- The writer's calls ----

void ZOQ_Summarize(ZOQWrite_Item *item, const ZOQ_Entry *entry, const uint8_t *record, uint8_t complete,
                   uint64_t signature) {
    if (!summarizable(item)) return;
    bool hasRecord = entry != nullptr && entry->type != ZOQ_SUMMARY_TICK;
    // Nothing is summarised until resolution 0 holds two records. The time is still remembered so
    // that the next delta is right.
    if (tree_count(item, 0) < 2) {
        if (hasRecord) item->previousTsc = entry->time;
        return;
    }
    uint64_t tsc = entry ? entry->time : 0;
    uint64_t delta = 0;
    uint8_t raw[kRawBytes] = {};
    if (hasRecord) {
        gen_assert_msg(record != nullptr, "record != NULL");
        uint32_t n = raw_data_size(item);
        std::memcpy(raw, record + 8, n < kRawBytes ? n : kRawBytes);
        delta = item->previousTsc - tsc;
        // Closely spaced records need finer windows, so the starting resolution drops until the
        // next finer bucket is no longer than the spacing; it is not raised again here. A delta of
        // 0 says nothing about spacing and would drop it straight to 0.
        if (delta != 0) {
            while (item->lowestResolution != 0 &&
                   delta < zoqFile.resolutionTable[item->lowestResolution - 1].bucketTicks)
                item->lowestResolution--;
        }
        item->previousTsc = tsc;
    }
    const uint64_t minPoints = zoqFile.minPointsPerWindow;
    ZOQWrite_Window *pending = nullptr;
    for (uint32_t r = item->lowestResolution;;) {
        if (item->lowestResolution >= item->resolutionCount) item->resolutionCount++;
        if (r >= item->resolutionCount) {
            if (entry == nullptr && pending == nullptr) break;
            if (r >= ZOQ_MaxResolutions) break;
            item->resolutionCount++;
        }
        ZOQWrite_ResolutionState *s = &item->resolutions[r];
        const ZOQWrite_ResolutionInfo &info = zoqFile.resolutionTable[r];
        if (!s->initialized) init_state(s);
        if (pending != nullptr) {
            fold(item, s, r, pending);
            pending = nullptr;
        }
        enum { Flush, Insert, Next } step;
        ZOQWrite_Window *w = s->currentWindow;
        // One unsigned comparison checks both bounds. With 1024 ticks and bucketEnd 2047, tsc 1024
        // gives 1023 and is inside, 1023 gives 1024 and is outside, and a tsc above 2047 wraps to
        // a huge number.
        if (entry != nullptr && w->bucketEnd - tsc < info.bucketTicks) {
            step = Insert;
        } else if (!is_empty(w)) {
            // The record lies beyond the current bucket: close the window.
            s->currentWindow = below(s, w);
            // Growing moves every window to a new array, so w is stale afterwards. That is why
            // pending and fresh are taken from the state again below.
            if (s->currentWindow == s->firstWindow) grow_ring(s);
            pending = above(s, s->currentWindow);
            ZOQWrite_Window *fresh = s->currentWindow;
            fresh->count = 0;
            fresh->hasHeld = fresh->hasLeading = 0;
            // With too few pending records, all closed windows lie above the mark and will go out
            // as references. Once there are enough, the mark stays put, and windows from there on
            // become summaries when firstWindow reaches it.
            if (s->pendingPoints < minPoints) s->summaryMark = fresh;
            step = Flush;
        } else {
            step = s->firstWindow != s->currentWindow ? Flush : (entry ? Insert : Next);
        }
        if (step == Flush) {
            for (;;) {
                ZOQWrite_Window *x = s->firstWindow;
                // Windows leave only when their bucket ends at least windowTicks after the record.
                // In a flush nothing is kept back, and the loop runs until only the current window
                // remains.
                if (entry != nullptr && x->bucketEnd - tsc < info.windowTicks) {
                    step = Insert;
                    break;
                }
                write_out(item, s, r, x);
                uint64_t points = x->count + x->hasLeading + x->hasHeld;
                gen_assert_msg(s->pendingPoints >= points, "resolution->pendingPoints >= window points");
                s->pendingPoints -= points;
                // After a summary the mark moves along with the first window, so the next one is
                // summarised too, unless the check below finds too few records left and sends the
                // mark to the current window.
                if (s->summaryMark == x) s->summaryMark = below(s, x);
                s->firstWindow = below(s, x);
                if (s->pendingPoints < minPoints) s->summaryMark = s->currentWindow;
                if (s->firstWindow == s->currentWindow) {
                    step = entry ? Insert : Next;
                    break;
                }
            }
        }
        // Higher resolutions get their data through fold, so inserting the record there as well
        // would count it twice.
        if (step == Insert && r == item->lowestResolution && hasRecord)
            insert(item, s, r, tsc, raw, complete != 0, signature, delta);
        r++;
        // Coarser resolutions are visited only when a closed window has to be folded up, during a
        // flush, or when sweepAll asks for it. sweepAll holds for one call.
        if (!(pending != nullptr || entry == nullptr || item->sweepAll)) break;
    }
    item->sweepAll = 0;
}

// Moves the end of each still open reference down to what is known so far, without closing it. An
// open reference implies that the tree has a last entry to patch.
void ZOQ_SummaryUpdateEnds(ZOQWrite_Item *item) {
    if (!summarizable(item)) return;
    for (uint32_t r = item->lowestResolution; r < item->resolutionCount && r < ZOQ_MaxResolutions; r++) {
        ZOQWrite_ResolutionState *s = &item->resolutions[r];
        if (!s->referenceOpen || !s->initialized) continue;
        const ZOQWrite_ResolutionInfo &info = zoqFile.resolutionTable[r];
        uint64_t candidate;
        // With replayable items, the end must stay just above the first window still waiting, as
        // that one may yet become a summary. If none waits, one bucket above the file's first tick
        // is used.
        if (cvtswitch.value[CVT_ReplayableItems]) {
            candidate = s->firstWindow == s->currentWindow ? info.bucketTicks + zoqFile.metadata.firstTsc
                                                           : s->firstWindow->end + 1;
        } else {
            candidate = info.windowTicks + zoqFile.metadata.validFromTsc;
        }
        uint8_t *last = ZOQ_TreeLastEntry(&zoqFile.fw, ZOQ_GetResolution(item, r));
        uint64_t end = ZOQ_GetU64(last + ZOQ_SummaryEndOffset), tsc = ZOQ_GetU64(last);
        // The signed difference compares ticks across a wrap, and the end is only ever lowered. It
        // is also capped at the reference's own time: end 5000, candidate 4200 and time 4100 give
        // 4100.
        if ((int64_t)(candidate - end) < 0) {
            end = candidate;
            if ((int64_t)(tsc - end) < 0) end = tsc;
            ZOQ_PutU64(last + ZOQ_SummaryEndOffset, end);
        }
    }
}

void ZOQ_SummaryFreeItem(ZOQWrite_Item *item) {
    for (ZOQWrite_ResolutionState &s : item->resolutions) {
        gen_free_hook(s.ring);
        // Clearing the state also clears initialized, so a later use allocates a new ring instead
        // of touching the freed one.
        s = ZOQWrite_ResolutionState{};
    }
}

void ZOQ_SummaryFlushAll() {
    for (ZOQWrite_Item *item : zoqFile.items) {
        if (!summarizable(item)) continue;
        // Must come first: it writes out the waiting windows, which may open or close the
        // references handled below.
        ZOQ_Summarize(item, nullptr, nullptr, 0, 0);
        for (uint32_t r = item->lowestResolution; r < item->resolutionCount && r < ZOQ_MaxResolutions; r++) {
            ZOQWrite_ResolutionState *s = &item->resolutions[r];
            if (!s->initialized) continue;
            if (s->referenceOpen) {
                ZOQ_TreeRoot *tree = ZOQ_GetResolution(item, r);
                uint8_t *last = ZOQ_TreeLastEntry(&zoqFile.fw, tree);
                // No older summary can follow any more, so an open reference reaches down to the
                // file's first tick.
                ZOQ_PutU64(last + ZOQ_SummaryEndOffset, zoqFile.metadata.firstTsc);
                // The state goes away with the ring, so the publish that
                // follows no longer sees this reference as open: write it now.
                ZOQ_TreeFlush(&zoqFile.fw, tree);
                item->changed = 1;
            }
            // Read before the state is cleared. A complete flush leaves 0, so anything else means
            // records were counted but never written out.
            uint64_t left = s->pendingPoints;
            gen_free_hook(s->ring);
            *s = ZOQWrite_ResolutionState{};
            if (left != 0) gen_warning("window buffer overflowed");
        }
    }
}
