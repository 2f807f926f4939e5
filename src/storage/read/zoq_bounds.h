// The ids and times of a signal as the reader takes them from its item record
// and the metadata; the place the daemon's dataset gives a signal; and the
// time bounds of a loaded revision: from the first signal's and every placed
// signal's earliest start (a start before the revision's valid-from time
// counts as that time) to their latest end. Bounds whose start lies after
// their end contradict each other: the daemon refuses to load such a
// revision, and the writer refuses to publish one, both by the rule here.
//
// Nothing here keeps state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "storage/common/zoq_time.h"
#include "storage/format/zoq_header.h"
#include "storage/format/zoq_records.h"
#include "storage/read/zoq_lifetime.h"
#include "storage/read/zoq_read.h"
#include "storage/read/zoq_value.h"

// The metadata fields that give times, as the reader uses them: without the
// converter switch UseAbsoluteTime the wall-clock time and the TSC origin
// count as 0.
void ZOQ_ReaderTimeBase(ZOQ_Metadata *md);

// Sets the time fields of a signal (incompleteAtStart, the start, valid-from,
// end and current TSCs and their times) from its record and the metadata it
// was loaded with; conv converts with the metadata's frequency and origin.
void ZOQ_SignalTimes(ZOQ_Signal *s, const ZOQ_TimeConv *conv, const ZOQ_Metadata *md, const ZOQ_ItemRecord *rec);

// Sets ownerId and vasId as the reader fills them for the record's kind (a
// call stack's vasId comes later, from its address space).
void ZOQ_SignalIds(ZOQ_Signal *s, const ZOQ_ItemRecord *rec);

// Status, Event and Transfer: the kinds of a task's (or an address space's
// own) status signals, which the dataset files as one entry.
bool ZOQ_KindIsStatusLike(uint32_t kind);

// Where the dataset files a signal: in a group of its own kind (whose time
// bounds it widens), as the status of a core, or nowhere (it has no address
// space, or its kind forms no group).
enum class ZOQ_Place : uint8_t { None, CoreStatus, Group };

// What placing the signals of a revision looks up: the ownerIds of its
// address spaces, and for each task id the vasId of its first Status signal.
struct ZOQ_SignalIndex {
    std::vector<uint64_t> vases; // sorted
    std::unordered_map<uint64_t, uint64_t> statusVas;
};
void ZOQ_SignalIndexBuild(ZOQ_SignalIndex *index, const ZOQ_Signal *signals, uint32_t count);

// The place of a signal of the indexed revision and its group id: a, the
// owner, and b, the address space (0 for a core). A call stack, variable,
// string, stack or generic whose own address space id names none takes that
// of the first status whose task is its owner (call stacks) or its address
// space id (the others), when there is one.
ZOQ_Place ZOQ_PlaceSignal(const ZOQ_SignalIndex *index, const ZOQ_Signal *s, uint64_t *a, uint64_t *b);

// What a signal of the kind, placed in a group with the ids a and b, is in
// an address space's group: its own status (a status kind whose task is the
// address space itself), one of its tasks (the other status kinds), call
// stacks, variables, strings, stacks or generic signals (any other kind). A
// core is a group of its own.
enum class ZOQ_Member : uint8_t { Core, OwnStatus, Task, Callstack, Variable, String, Stack, Generic };
ZOQ_Member ZOQ_GroupMember(uint32_t kind, uint64_t a, uint64_t b);

struct ZOQ_TimeBounds {
    Time start;
    uint64_t startTsc;
    Time end;
    uint64_t endTsc;
};

// The bounds of the first signal of a revision alone.
void ZOQ_TimeBoundsOf(ZOQ_TimeBounds *bounds, const ZOQ_Signal *s);
// Widens the bounds to a signal placed in a group. An end at or before time
// zero never moves the end, since a group's own end starts at zero.
void ZOQ_TimeBoundsWiden(ZOQ_TimeBounds *bounds, const ZOQ_Signal *s);
// The start lies after the end.
bool ZOQ_TimeBoundsInconsistent(const ZOQ_TimeBounds *bounds);

// The bounds of a revision's signals (all zero without signals).
void ZOQ_SignalsTimeBounds(const ZOQ_Signal *signals, uint32_t count, ZOQ_TimeBounds *bounds);

// Whether the bounds of a revision with this metadata and these item records
// (in the order the reader loads them: by kind, then by index) contradict
// each other. The metadata must have passed ZOQ_ValidateMetadata.
bool ZOQ_RevisionTimeBoundsInconsistent(const ZOQ_Metadata *md, const ZOQ_ItemRecord *const *records, size_t count);
