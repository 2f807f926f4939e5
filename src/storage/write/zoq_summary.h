// Per-resolution summaries of the writer's items (source module
// zoq_summarize).
//
// Each raw record an item receives (newest first) enters one window of the
// item's finest useful resolution; a window that closes is folded into the
// next coarser resolution, and a window that lies a whole window of ticks
// behind the incoming record is written to its resolution's tree as a
// summary, raw copies or a reference to resolution 0. A resolution whose
// pending windows hold fewer records than the file's minimum points per
// window gets references instead of summaries.
//
// The entry points the writer calls (ZOQ_Summarize, ZOQ_SummaryUpdateEnds,
// ZOQ_SummaryFlushAll, ZOQ_SummaryFreeItem) are declared in
// zoq_write_hooks.h. The rings of windows belong to the item's resolution
// states and are freed by ZOQ_SummaryFlushAll or ZOQ_SummaryFreeItem; the
// records go through the item's resolution trees (ZOQ_GetResolution).
#pragma once

#include <cstdint>

#include "storage/common/zoq_generic.h"
#include "storage/write/zoq_write_hooks.h"
#include "storage/write/zoq_write_state.h"

// The largest summary record of any kind: 12 + max(32, 16 + 16) bytes.
constexpr uint32_t ZOQ_SummaryImageSize = 44;

// bucketEnd(t) of a bucket of `ticks` ticks: its last tick, in unsigned
// 64-bit arithmetic.
inline uint64_t ZOQ_SummaryBucketEnd(uint64_t t, uint64_t ticks) {
    return (t & ~(ticks - 1)) + ticks - 1;
}

// ---- Generic summaries, field by field ----

// Zeroes the type's summary data and sets the start value of every MIN and
// MAX field (by its raw field's type, in its own size).
void ZOQ_SummaryInit(const ZOQ_GenericType *type, uint8_t *summary);
// Adds one raw record (the raw data of the type) with its weight.
void ZOQ_SummaryAccumulate(ZOQWrite_Item *item, const ZOQ_GenericType *type, uint8_t *summary,
                           const uint8_t *raw, uint64_t weight);
// Merges another window's summary into summary.
void ZOQ_SummaryMerge(const ZOQ_GenericType *type, uint8_t *summary, const uint8_t *other);
// The factor a DURATION field weighs a record with (one byte; see the .cpp).
uint8_t ZOQ_SummaryRawCount(ZOQWrite_Item *item, const ZOQ_GenericField *raw, const uint8_t *value);
