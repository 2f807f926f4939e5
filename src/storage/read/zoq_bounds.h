// The times of a signal as the reader takes them from its item record and the
// metadata, and the time bounds of a loaded revision: from the earliest
// signal start (a start before the revision's valid-from time counts as that
// time) to the latest signal end. Bounds whose start lies after their end
// contradict each other: the daemon refuses to load such a revision, and the
// writer refuses to publish one, both by the rule here.
//
// Nothing here allocates or keeps state.
#pragma once

#include <cstddef>
#include <cstdint>

#include "storage/common/zoq_time.h"
#include "storage/format/zoq_header.h"
#include "storage/format/zoq_records.h"
#include "storage/read/zoq_read.h"

// The metadata fields that give times, as the reader uses them: without the
// converter switch UseAbsoluteTime the wall-clock time and the TSC origin
// count as 0.
void ZOQ_ReaderTimeBase(ZOQ_Metadata *md);

// Sets the time fields of a signal (incompleteAtStart, the start, valid-from,
// end and current TSCs and their times) from its record and the metadata it
// was loaded with; conv converts with the metadata's frequency and origin.
void ZOQ_SignalTimes(ZOQ_Signal *s, const ZOQ_TimeConv *conv, const ZOQ_Metadata *md, const ZOQ_ItemRecord *rec);

struct ZOQ_TimeBounds {
    Time start;
    uint64_t startTsc;
    Time end;
    uint64_t endTsc;
};

// The bounds of the first signal of a revision alone.
void ZOQ_TimeBoundsOf(ZOQ_TimeBounds *bounds, const ZOQ_Signal *s);
// Widens the bounds to a signal that the dataset files into a group. An end
// at or before time zero never moves the end, since a group's own end starts
// at zero.
void ZOQ_TimeBoundsWiden(ZOQ_TimeBounds *bounds, const ZOQ_Signal *s);
// The start lies after the end.
bool ZOQ_TimeBoundsInconsistent(const ZOQ_TimeBounds *bounds);

// Whether the bounds of a revision with this metadata and these item records
// (in the order the reader loads them: by kind, then by index) contradict
// each other. Every record counts; the metadata must have passed
// ZOQ_ValidateMetadata. No records: false.
bool ZOQ_RevisionTimeBoundsInconsistent(const ZOQ_Metadata *md, const ZOQ_ItemRecord *const *records, size_t count);
