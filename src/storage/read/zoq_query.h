// Entry queries and signal iterators over a signal's trees.
//
// Entry queries return up to max values between two TSCs, newest first, at a
// chosen resolution (or the one a span of ticks calls for). A signal
// iterator steps pair by pair over the records of one resolution tree in
// either direction; each pair of neighbouring records (or a record and a
// boundary of the signal) forms a value, a gap or a summary. A resolution
// iterator reads a signal at a coarse resolution in bands, zooming into the
// raw records that references point at. Iterators hold page locks of the
// file's page cache: finish them before the file is polled or freed.
#pragma once

#include <cstdint>

#include "storage/read/zoq_read.h"
#include "storage/read/zoq_value.h"

// ---- Entry queries (the number of values written, newest first) ----

uint32_t ZOQ_ReadEntries(ZOQ_Signal *signal, uint64_t t0, uint64_t t1, uint32_t *resolution, ZOQ_Value *out,
                         uint32_t max, uint8_t toTime);
uint32_t ZOQ_GetEntries(ZOQ_Signal *signal, uint64_t t0, uint64_t t1, uint32_t *resolution, ZOQ_Value *out,
                        uint32_t max);
uint32_t ZOQ_GetEntriesTimed(ZOQ_Signal *signal, uint64_t t0, uint64_t t1, uint32_t *resolution,
                             ZOQ_Value *out, uint32_t max);
uint32_t ZOQ_GetEntriesForSpan(ZOQ_Signal *signal, uint64_t t0, uint64_t t1, uint64_t spanTicks,
                               ZOQ_Value *out, uint32_t max);
uint32_t ZOQ_GetEntriesForSpanTimed(ZOQ_Signal *signal, uint64_t t0, uint64_t t1, uint64_t spanTicks,
                                    ZOQ_Value *out, uint32_t max);
uint32_t ZOQ_GetEntriesByTime(ZOQ_Signal *signal, Time t0, Time t1, uint32_t *resolution, ZOQ_Value *out,
                              uint32_t max);
uint32_t ZOQ_GetEntriesByTimeTimed(ZOQ_Signal *signal, Time t0, Time t1, uint32_t *resolution, ZOQ_Value *out,
                                   uint32_t max);
uint32_t ZOQ_GetEntriesByTimeForSpan(ZOQ_Signal *signal, Time t0, Time t1, Time span, ZOQ_Value *out,
                                     uint32_t max);
uint32_t ZOQ_GetEntriesByTimeForSpanTimed(ZOQ_Signal *signal, Time t0, Time t1, Time span, ZOQ_Value *out,
                                          uint32_t max);

// ---- Resolutions ----

// A resolution limited to the item's present summary resolutions: below the
// first present one it is 0 (raw), above the last present one the last.
uint32_t ZOQ_ClampResolution(const ZOQ_Signal *signal, uint32_t resolution);
// The coarsest resolution whose bucket is not above ticks, clamped.
uint32_t ZOQ_ResolutionForTicks(const ZOQ_Signal *signal, uint64_t ticks);
const ZOQ_StreamDescriptor *ZOQ_DescriptorForTicks(const ZOQ_Signal *signal, uint64_t ticks,
                                                   uint32_t *resolution);
// The buckets of the resolution chosen for ticks and of the next coarser one
// (all ones above the last present one).
void ZOQ_BucketBounds(const ZOQ_Signal *signal, uint64_t ticks, uint64_t *lower, uint64_t *upper);

// ---- Signal iterators ----

// Kinds of the records an iterator holds: at the raw resolution 0 opens a
// value and 1 closes one; at summary resolutions the record's status (0 and
// 1 raw copies, 2 reference, 3 summary); 4 a boundary of the signal.
enum : uint32_t {
    ZOQ_IterOpen = 0,
    ZOQ_IterClose = 1,
    ZOQ_IterReference = 2,
    ZOQ_IterSummary = 3,
    ZOQ_IterBoundary = 4,
};
constexpr uint32_t ZOQ_IterBufferSize = 44; // TSC, kind, then the record's data from byte 12
constexpr uint64_t ZOQ_IterNoRecord = ~0ull;

struct ZOQ_SignalIterator {
    ZOQ_Signal *signal;
    ZOQ_PageIterator pages;
    uint8_t buffers[2][ZOQ_IterBufferSize];
    uint8_t *older, *newer;
    uint64_t olderIndex, newerIndex; // record indexes; ZOQ_IterNoRecord for a boundary
    uint32_t resolution;
    uint8_t towardsOlder; // the last move went towards older records
    uint8_t newerIsEnd;   // the newer side is the end boundary
    uint8_t raw;          // the raw resolution
    uint8_t boundaryKind; // raw: 1 FROM items, 4 BOTH items, 0 TO items
    uint8_t keepPages;
};

// An iterator over the raw resolution positioned at tsc, allocated through the
// allocation hooks; side is both the gap side and the boundary side.
ZOQ_SignalIterator *ZOQ_SignalIterCreate(ZOQ_Signal *signal, uint64_t tsc, uint8_t side, uint8_t keepPages);
void ZOQ_SignalIterFree(ZOQ_SignalIterator *it); // NULL does nothing
// Positions at tsc on the value that holds it: with boundarySide 0 a value
// counts from its start up to but not including its end, with 1 from just
// after its start up to and including its end. In a gap gapSide 0 rests on
// the last value before tsc, 1 on the first one after it.
void ZOQ_SignalIterInit(ZOQ_SignalIterator *it, ZOQ_Signal *signal, uint32_t resolution, uint64_t tsc,
                        uint8_t gapSide, uint8_t boundarySide, uint8_t keepPages);
void ZOQ_SignalIterFini(ZOQ_SignalIterator *it);
// The value of the current pair of records; false when they form none (out may be NULL).
bool ZOQ_SignalIterRead(ZOQ_SignalIterator *it, ZOQ_Value *out);
bool ZOQ_SignalIterGet(ZOQ_SignalIterator *it, ZOQ_Value *out);
// Moves towards older (Next) or newer (PrevValue) records until a pair gives a value.
bool ZOQ_SignalIterNext(ZOQ_SignalIterator *it, ZOQ_Value *out);
bool ZOQ_SignalIterPrevValue(ZOQ_SignalIterator *it, ZOQ_Value *out);
// One record towards older (Step) or newer (Prev); false at the start or end boundary.
bool ZOQ_SignalIterStep(ZOQ_SignalIterator *it);
bool ZOQ_SignalIterPrev(ZOQ_SignalIterator *it);
uint64_t ZOQ_SignalIterIndex(const ZOQ_SignalIterator *it);
// The interval of the current pair, whether or not it forms a value.
void ZOQ_SignalIterInterval(ZOQ_SignalIterator *it, uint64_t *start, uint64_t *end);

// ---- Resolution iterators ----

struct ZOQ_ResolutionIterator {
    ZOQ_Signal *signal;
    uint32_t targetResolution, currentResolution;
    uint8_t streaming; // the file was being written at creation
    uint8_t zoomed;    // reading the raw records of a reference
    uint8_t keepPages;
    uint64_t lowerTsc, upperTsc; // the current band
    uint64_t savedLower, savedUpper;
    ZOQ_SignalIterator *current;
    ZOQ_SignalIterator *reserve;
};

ZOQ_ResolutionIterator *ZOQ_ResIterCreate(ZOQ_Signal *signal, uint64_t tsc, uint64_t ticks, uint8_t side,
                                          uint8_t keepPages);
void ZOQ_ResIterFree(ZOQ_ResolutionIterator *it);
bool ZOQ_ResIterNext(ZOQ_ResolutionIterator *it);
bool ZOQ_ResIterPrev(ZOQ_ResolutionIterator *it);
// The current value; false when its end lies before its start or there is none.
bool ZOQ_ResIterGet(ZOQ_ResolutionIterator *it, ZOQ_Value *out);
// Switches one resolution coarser (towardsCoarser) or finer, positioned at tsc.
void ZOQ_ResIterZoom(ZOQ_ResolutionIterator *it, bool towardsCoarser, uint64_t tsc);
// Reads the span of the current pair's reference from the raw resolution.
void ZOQ_ResIterSeek(ZOQ_ResolutionIterator *it, bool towardsOlder);
void ZOQ_ResIterPopReserve(ZOQ_ResolutionIterator *it);
