// The one lifetime rule: which values of a signal a read shows, and with
// which start and end, when its item (or, for a call-stack level, its task)
// has a begin or an end of its own.
//
// The daemon's reads of values work in two steps (ZOQ_File's
// lifetimeByCaller). First the signal's records are read as if the item had
// no lifetime: from ZOQ_SignalReadStart to
// ZOQ_SignalReadEnd, the span of the data itself, so that each value has the
// start, end, payload, record TSC and index that a file without lifetimes
// gives it. Then ZOQ_LifetimeKeep turns each such value into the value every
// view shows (the search and its references, the filter's position, the call
// browser, the profile and the task summary), or drops it:
//
//   Let B be the latest own begin and E the earliest own end of the item and
//   of its owners. A call level's owners are its task (its calls live no
//   longer than the task whose END or DESTROY ends it, nor before the latest
//   BEGIN or CREATE that reached the task as a whole) and the task's
//   shallower levels, where its calls' callers run (a callee is shown no
//   longer than its caller's level is: a level made before a lifetime
//   reached the task's calls keeps none of its own, and its calls end with
//   the caller's level). A value is named by its record: the record it
//   starts at for a TO item, the record that closes it for a FROM or BOTH
//   item (the data's end for one that no record closes).
//   1. A value whose record lies before B is none of the item's.
//   2. A value that starts before B starts at the later of B and the file's
//      valid-from TSC (it was in effect when the item began).
//   3. A value that then starts after E is none of the item's, and one that
//      ends after E ends at E; its record, past E, still names it.
//   4. A value that meets the lifetime only at one TSC, because it ends at B
//      or starts at E, is the item's (shown there with no length) only when
//      it is in effect at that TSC: the record at B closes it (a FROM
//      record; a call or stack level's value is taken to end at the record
//      that leaves it), or the record at E opens it (a TO record, a BOTH
//      record). So a value ends at B outside the lifetime when the record
//      there opens the next value (TO, and BOTH items but call and stack
//      levels, whose every record opens), and starts at E outside it when
//      the record there closes the one before (FROM). This holds for every
//      kind and trans type, in every view; a value of no length at B or E
//      lies inside.
//   5. The value no record closes (the newest of a BOTH item whose records
//      all open), cut by E to no length at the newest record's TSC, takes
//      ZOQ_IterNoRecord as its index, as a value of no length there takes
//      in a file without lifetimes: the newest record's index names the
//      value that record closes.
//
// So no value starts after it ends (an item that begins after it ends shows
// nothing), a value wholly outside the lifetime shows nowhere, starts and
// ends keep the order of the records, and the record TSC and index of every
// shown value are those of a file without lifetimes (but the index of 5),
// so every shown value has a reference of its own. Values of signals
// without a begin or end of their own are left as they are.
//
// Nothing here keeps state.
#pragma once

#include <cstdint>

#include "storage/read/zoq_read.h"
#include "storage/read/zoq_value.h"

// The item record gives a begin (no at-input-start flag) or an end (no
// at-input-end flag) of its own.
bool ZOQ_SignalHasOwnBegin(const ZOQ_Signal *s);
bool ZOQ_SignalHasOwnEnd(const ZOQ_Signal *s);

// The span a read of the signal's records covers: the signal's start and
// end for an item without a begin or end of its own, or unless the file's
// reader leaves lifetimes to its caller (lifetimeByCaller); otherwise the
// data's own span (from the file's valid-from TSC, to the later of the
// item's end and the file's last TSC), so that the records outside the
// lifetime give their neighbours the same values as in a file without it.
uint64_t ZOQ_SignalReadStart(const ZOQ_Signal *s);
uint64_t ZOQ_SignalReadEnd(const ZOQ_Signal *s);
// The record TSC that names v, a value as a read without lifetimes gives
// it: its start for a TO signal, else the TSC of the record that closes it;
// one that no record closes is named by the signal's end (its own end, where
// the read ended it at the data's end).
uint64_t ZOQ_ValueRecordTsc(const ZOQ_Signal *s, const ZOQ_Value *v);
// Where a value whose opening record is not read starts: the later of the
// file's valid-from TSC and the read start.
uint64_t ZOQ_SignalEarliestStart(const ZOQ_Signal *s);

struct ZOQ_ValueLifetime {
    uint8_t bounded;   // a begin or an end applies
    uint8_t hasBegin;
    uint8_t hasEnd;
    uint8_t from;      // a FROM or BOTH signal: a value's record closes it
    uint8_t endOpens;  // the record that ends a value opens the next one
    uint8_t startCloses; // the record a value starts at closes the one before
    uint64_t begin;    // B: the latest own begin
    uint64_t earliest; // where a value open across B starts
    uint64_t end;      // E: the earliest own end
    uint64_t validFrom; // the file's valid-from TSC
};

// The lifetime of the values of s; owner (may be NULL, or s itself) is an
// item whose lifetime bounds them as well. ZOQ_LifetimeNarrow bounds them by
// one more item's (NULL does nothing): B is the latest begin, E the earliest
// end of them all.
void ZOQ_LifetimeOf(ZOQ_ValueLifetime *lt, const ZOQ_Signal *s, const ZOQ_Signal *owner);
void ZOQ_LifetimeNarrow(ZOQ_ValueLifetime *lt, const ZOQ_Signal *item);

// Deliberate breaks of the rule, so that a test can show that the lifetime
// property test catches each: 0 in every program but a daemon built only for
// the tests, which sets them from its environment.
constexpr uint32_t ZOQ_LifetimeBreakBeginClamp = 1;    // a value open across B keeps its start
constexpr uint32_t ZOQ_LifetimeBreakPastEnd = 2;       // values past E are kept, uncut
constexpr uint32_t ZOQ_LifetimeBreakNeighbourIndex = 4; // a cut value takes the next older record's index
extern uint32_t ZOQ_LifetimeBreaks;

// Applies the rule to v, a value as a read without lifetimes gives it:
// false when it is none of the item's; otherwise its start and end are cut
// in place, and a FROM or BOTH value cut at E is marked (endCut) so that its
// record TSC can still be told (ZOQ_EndCutByRecord when a record closes it,
// ZOQ_EndCutByNone when none does).
bool ZOQ_LifetimeKeep(const ZOQ_ValueLifetime *lt, ZOQ_Value *v);

// The TSC a walk positioned by shown starts compares a value or a branch
// key with: starts before the begin count as the earliest start, as the
// rule shows them.
inline uint64_t ZOQ_LifetimeStart(const ZOQ_ValueLifetime *lt, uint64_t start) {
    return lt->hasBegin && start < lt->earliest ? lt->earliest : start;
}
