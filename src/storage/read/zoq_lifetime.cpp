/*
 * Fits the values of a signal to the time in which its item and owner exist. ZOQ_SignalReadStart
 * and ZOQ_SignalReadEnd choose the span to read, ZOQ_LifetimeOf gathers the begins and ends into
 * one ZOQ_ValueLifetime, and ZOQ_LifetimeKeep then drops or trims one value at a time against it.
 * Values have to arrive uncut, since the tests at both limits and ZOQ_ValueRecordTsc depend on the
 * times as they were read.
 */
#include "storage/read/zoq_lifetime.h"

#include "storage/common/zoq_common.h"
#include "storage/format/zoq_records.h"
#include "storage/read/zoq_query.h"

bool ZOQ_SignalHasOwnBegin(const ZOQ_Signal *s) {
    return s->item != nullptr && (s->item->record.flags & (ZOQ_ItemAtInputStart | ZOQ_ItemNoData)) == 0;
}

bool ZOQ_SignalHasOwnEnd(const ZOQ_Signal *s) {
    return s->item != nullptr && (s->item->record.flags & (ZOQ_ItemAtInputEnd | ZOQ_ItemNoData)) == 0;
}

uint64_t ZOQ_SignalReadStart(const ZOQ_Signal *s) {
    if (!s->file->lifetimeByCaller || !ZOQ_SignalHasOwnBegin(s)) return s->startTsc;
    return ZOQ_TscMin(s->startTsc, s->file->metadata.validFromTsc);
}

uint64_t ZOQ_SignalReadEnd(const ZOQ_Signal *s) {
    if (!s->file->lifetimeByCaller || !ZOQ_SignalHasOwnEnd(s)) return s->endTsc;
    return ZOQ_TscMax(s->endTsc, s->file->metadata.lastTsc);
}

uint64_t ZOQ_ValueRecordTsc(const ZOQ_Signal *s, const ZOQ_Value *v) {
    if (v->spansToNewer) return v->startTsc;
    return !v->endKnown && v->endTsc == ZOQ_SignalReadEnd(s) ? s->endTsc : v->endTsc;
}

uint64_t ZOQ_SignalEarliestStart(const ZOQ_Signal *s) {
    return ZOQ_TscMax(s->file->metadata.validFromTsc, ZOQ_SignalReadStart(s));
}

uint32_t ZOQ_LifetimeBreaks = 0;

void ZOQ_LifetimeOf(ZOQ_ValueLifetime *lt, const ZOQ_Signal *s, const ZOQ_Signal *owner) {
    *lt = ZOQ_ValueLifetime{};
    lt->from = ZOQ_SignalIsTransFrom(s);
    bool both = (s->item->record.flags & ZOQ_ItemTransBoth) != 0;
    bool levels = s->type == ZOQ_KindCallstack || s->type == ZOQ_KindStack;
    lt->endOpens = !lt->from || (both && !levels);
    lt->startCloses = lt->from && !both;
    lt->validFrom = s->file->metadata.validFromTsc;
    // validFrom must be set before this call, because ZOQ_LifetimeNarrow works out earliest from
    // it.
    ZOQ_LifetimeNarrow(lt, s);
    ZOQ_LifetimeNarrow(lt, owner);
}

void ZOQ_LifetimeNarrow(ZOQ_ValueLifetime *lt, const ZOQ_Signal *item) {
    if (item == nullptr) return;
    // Narrowing raises begin and lowers end but never the reverse, so the order of the items does
    // not matter: begins of 100 and 140 give 140 either way.
    if (ZOQ_SignalHasOwnBegin(item) && (!lt->hasBegin || ZOQ_TscLT(lt->begin, item->startTsc))) {
        lt->begin = item->startTsc;
        lt->hasBegin = 1;
        lt->earliest = ZOQ_TscMax(lt->validFrom, lt->begin);
    }
    if (ZOQ_SignalHasOwnEnd(item) && (!lt->hasEnd || ZOQ_TscLT(item->endTsc, lt->end))) {
        lt->end = item->endTsc;
        lt->hasEnd = 1;
    }
    lt->bounded = lt->hasBegin || lt->hasEnd;
}

bool ZOQ_LifetimeKeep(const ZOQ_ValueLifetime *lt, ZOQ_Value *v) {
    if (!lt->bounded) return true;
    const uint64_t start = v->startTsc, end = v->endTsc;
    if (lt->hasBegin) {
        uint64_t record = lt->from ? end : start;
        if (ZOQ_TscLT(record, lt->begin)) return false;
        // Ended at B by the record that opens the next value.
        if (lt->endOpens && end == lt->begin && ZOQ_TscLT(start, lt->begin)) return false;
        if (ZOQ_TscLT(start, lt->earliest) && !(ZOQ_LifetimeBreaks & ZOQ_LifetimeBreakBeginClamp))
            v->startTsc = lt->earliest;
    }
    if (lt->hasEnd && !(ZOQ_LifetimeBreaks & ZOQ_LifetimeBreakPastEnd)) {
        // The start tested here is the one after the clamp above. With B = 100 and E = 50, a FROM
        // value from 40 to 120 first has its start moved to 100 and is then dropped, so it cannot
        // be shown ending before it starts.
        if (ZOQ_TscLT(lt->end, v->startTsc)) return false;
        // Started at E where the record there closes the value before.
        if (lt->startCloses && start == lt->end && ZOQ_TscLT(lt->end, end)) return false;
        if (ZOQ_TscLT(lt->end, v->endTsc)) {
            // A mark that is already set stays, so a value cut earlier keeps its first reason.
            if (lt->from && !v->endCut) v->endCut = v->endKnown ? ZOQ_EndCutByRecord : ZOQ_EndCutByNone;
            v->endTsc = lt->end;
            if (lt->from && lt->endOpens && v->endCut == ZOQ_EndCutByNone && v->startTsc == v->endTsc &&
                v->index == 0)
                v->index = ZOQ_IterNoRecord;
        }
    }
    if ((ZOQ_LifetimeBreaks & ZOQ_LifetimeBreakNeighbourIndex) && (v->startTsc != start || v->endTsc != end))
        v->index++;
    return true;
}
