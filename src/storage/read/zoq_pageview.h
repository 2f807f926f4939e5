// Page-level access to a signal's raw tree: branch pages with the signature
// bits of their entries, the values of one leaf page, page views (a private
// copy of one leaf page whose entries become values on demand), and the leaf
// counts and record indexes that size and position page walks.
//
// Locked pages belong to the caller until released. A page view owns a copy
// of its records (allocated through the allocation hooks), which the client
// frees with gen_free_hook(view->records); the cache can recycle the page at once.
#pragma once

#include <cstdint>

#include "storage/read/zoq_read.h"
#include "storage/read/zoq_value.h"

struct ZOQ_PageView {
    ZOQ_Value first; // the synthetic first value of a Callstack opened by a function entry
    uint32_t recordSize;
    uint32_t recordCount;
    ZOQ_Signal *signal;
    uint8_t *records;
    uint8_t hasSynthetic; // entry 0 is the synthetic value
    // Set by the client: the TSC of the nearest record beyond the page on the
    // older and on the newer side.
    uint64_t olderTsc, newerTsc;
};

const ZOQ_StreamDescriptor *ZOQ_GetRawStreamDescriptor(const ZOQ_Signal *signal);
// A locked branch page of branchPageSize bytes.
uint8_t *ZOQ_ReadSignalPage(ZOQ_Signal *signal, uint64_t pageOffset, uint8_t readAhead);
void ZOQ_ReleaseSignalPage(ZOQ_Signal *signal, const uint8_t *page);
// The values of the raw records of one leaf page, newest first.
uint32_t ZOQ_ReadPageEntries(ZOQ_Signal *signal, uint64_t leafOffset, uint64_t firstIndex, ZOQ_Value *out,
                             uint32_t max, uint8_t readAhead);

// A point in the decoding of one leaf from which it can go on: the newest
// value so far as the decoder had it then (older records may still complete
// it) and where the decoder stood.
struct ZOQ_LeafMark {
    ZOQ_Value carried;      // the value numbered `value` as it stood
    uint64_t lastOpenIndex; // the decoder's last opening record
    uint32_t record;        // the leaf record decoded next
    uint32_t value;         // the carried value's index among the leaf's values
};
// ZOQ_ReadPageEntries that also sets a mark each time another `every` values
// are out (after every, 2 * every, ... values), at most maxMarks of them;
// *markCount gets how many.
uint32_t ZOQ_ReadPageEntriesMarked(ZOQ_Signal *signal, uint64_t leafOffset, uint64_t firstIndex, ZOQ_Value *out,
                                   uint32_t max, uint8_t readAhead, uint32_t every, ZOQ_LeafMark *marks,
                                   uint32_t maxMarks, uint32_t *markCount);
// The payloads a marked leaf read left for later, and the page their records
// lie in, held locked until ZOQ_ReleaseDeferred.
struct ZOQ_DeferredPayloads {
    ZOQ_PayloadRef *refs; // one per value of out (the caller's, room for max)
    ZOQ_PageCache *cache;
    const uint8_t *page;
    uint64_t key;
    uint8_t active; // payloads were deferred and the page is held
};
// ZOQ_ReadPageEntriesMarked that decodes each value's start, end and index
// but leaves its payload (its status, sample, text...) for
// ZOQ_SettleDeferred, when the signal's payloads come from their records
// alone and the page was read without a fault (d->active set); otherwise it
// decodes as ZOQ_ReadPageEntriesMarked does. A mark's carried value then
// lacks its payload: a read from that mark gives its following values in full.
uint32_t ZOQ_ReadPageEntriesDeferred(ZOQ_Signal *signal, uint64_t leafOffset, uint64_t firstIndex, ZOQ_Value *out,
                                     uint32_t max, uint8_t readAhead, uint32_t every, ZOQ_LeafMark *marks,
                                     uint32_t maxMarks, uint32_t *markCount, ZOQ_DeferredPayloads *d);
// Gives value i of such a read (v) its payload, once.
void ZOQ_SettleDeferred(ZOQ_Signal *signal, ZOQ_DeferredPayloads *d, ZOQ_Value *v, uint32_t i);
// Lets the page go; the values left unsettled keep no payload.
void ZOQ_ReleaseDeferred(ZOQ_DeferredPayloads *d);
// Decodes the same leaf again, from a mark of it (NULL: from its start), into
// at most max values: out[0] is then the carried value. The values are those
// ZOQ_ReadPageEntries gives from that index on, except that when the leaf's
// end was not reached (*complete 0) the last one may still lack its start.
// Never reads ahead.
uint32_t ZOQ_ReadPageEntriesFrom(ZOQ_Signal *signal, uint64_t leafOffset, uint64_t firstIndex,
                                 const ZOQ_LeafMark *mark, ZOQ_Value *out, uint32_t max, uint8_t *complete);
// Fills view afresh (the previous records are the client's to free); returns
// its entry count: the records plus 1 for a synthetic first value.
uint32_t ZOQ_LoadPageView(ZOQ_Signal *signal, uint64_t pageOffset, uint64_t firstIndex, ZOQ_PageView *view,
                          uint8_t readAhead);
void ZOQ_PageViewEntry(const ZOQ_PageView *view, uint32_t i, ZOQ_Value *out, uint8_t withArgument,
                       const ZOQ_PageView *next);
uint64_t ZOQ_PageViewEntryStart(const ZOQ_PageView *view, uint32_t i);
uint64_t ZOQ_PageViewEntryEnd(const ZOQ_PageView *view, uint32_t i);
uint32_t ZOQ_PageViewArgument(const ZOQ_PageView *view, uint32_t i);
// Completes a page-view Callstack value from its argument.
void ZOQ_ResolveValueRef(ZOQ_Signal *signal, ZOQ_Value *value);

uint64_t ZOQ_CountLeavesBetween(ZOQ_Signal *signal, uint64_t tA, uint64_t tB);
uint64_t ZOQ_LeafIndexAtTsc(ZOQ_Signal *signal, uint64_t tsc);
// One locked page of the raw tree (or of a resolution's tree) at a level
// counted from the root, with its entry count from the geometry.
uint8_t *ZOQ_LockTreePage(ZOQ_Signal *signal, uint64_t pageOffset, uint32_t level, uint64_t firstIndex,
                          uint32_t *count);
uint8_t *ZOQ_LockResolutionPage(ZOQ_Signal *signal, uint32_t resolution, uint64_t pageOffset, uint32_t level,
                                uint64_t firstIndex, uint32_t *count);
void ZOQ_ReleaseTreePage(ZOQ_Signal *signal, const uint8_t *page);
// The TSC of raw record index in *tsc; false when a page on the way to it lies
// beyond the end of the file (the page cache has reported it).
bool ZOQ_RecordIndexToTsc(ZOQ_Signal *signal, uint64_t index, uint64_t *tsc);
// The index of the oldest raw record at or above tsc.
uint64_t ZOQ_TscToRecordIndex(ZOQ_Signal *signal, uint64_t tsc);
