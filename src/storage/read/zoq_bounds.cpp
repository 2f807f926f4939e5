#include "storage/read/zoq_bounds.h"

#include "storage/common/cvtswitch.h"

namespace {

// The later of a signal's start and valid-from time; the start when equal.
void start_of(const ZOQ_Signal *s, Time *t, uint64_t *tsc) {
    *t = s->startTime;
    *tsc = s->startTsc;
    if (Time_Compare(s->validFromTime, *t) > 0) {
        *t = s->validFromTime;
        *tsc = s->validFromTsc;
    }
}

} // namespace

void ZOQ_ReaderTimeBase(ZOQ_Metadata *md) {
    if (cvtswitch.value[CVT_UseAbsoluteTime]) return;
    md->absoluteTsc = 0;
    md->absoluteTime = Time{0, 0};
    md->tscOrigin = 0;
}

void ZOQ_SignalTimes(ZOQ_Signal *s, const ZOQ_TimeConv *conv, const ZOQ_Metadata *md, const ZOQ_ItemRecord *rec) {
    uint32_t flags = rec->flags;
    bool streaming = (md->flags & ZOQ_MetadataStreaming) != 0;
    uint64_t vf = md->validFromTsc;
    s->incompleteAtStart = (flags & ZOQ_ItemBeginsOpen) || (streaming && ZOQ_TscLT(rec->beginTsc, vf));
    s->startTsc = rec->beginTsc;
    if (s->incompleteAtStart && ZOQ_TscLT(s->startTsc, vf)) s->startTsc = vf;
    s->validFromTsc = vf;
    s->endTsc = (flags & ZOQ_ItemAtInputEnd) ? md->lastTsc : rec->endTsc;
    s->currentTsc = md->currentTsc;
    ZOQ_TscToTime(&s->startTime, conv, s->startTsc);
    ZOQ_TscToTime(&s->validFromTime, conv, s->validFromTsc);
    ZOQ_TscToTime(&s->endTime, conv, s->endTsc);
    ZOQ_TscToTime(&s->currentTime, conv, s->currentTsc);
    if (flags & ZOQ_ItemNoData) {
        s->startTsc = s->endTsc;
        s->startTime = s->endTime;
        s->incompleteAtStart = 0;
    }
}

void ZOQ_TimeBoundsOf(ZOQ_TimeBounds *bounds, const ZOQ_Signal *s) {
    start_of(s, &bounds->start, &bounds->startTsc);
    bounds->end = s->endTime;
    bounds->endTsc = s->endTsc;
}

void ZOQ_TimeBoundsWiden(ZOQ_TimeBounds *bounds, const ZOQ_Signal *s) {
    if (Time_Compare(s->endTime, Time{0, 0}) > 0 && Time_Compare(s->endTime, bounds->end) > 0) {
        bounds->end = s->endTime;
        bounds->endTsc = s->endTsc;
    }
    Time t;
    uint64_t tsc;
    start_of(s, &t, &tsc);
    if (Time_Compare(t, bounds->start) < 0) {
        bounds->start = t;
        bounds->startTsc = tsc;
    }
}

bool ZOQ_TimeBoundsInconsistent(const ZOQ_TimeBounds *bounds) { return Time_Compare(bounds->start, bounds->end) > 0; }

bool ZOQ_RevisionTimeBoundsInconsistent(const ZOQ_Metadata *published, const ZOQ_ItemRecord *const *records,
                                        size_t count) {
    if (count == 0) return false;
    ZOQ_Metadata md = *published;
    ZOQ_ReaderTimeBase(&md);
    ZOQ_TimeConv conv;
    ZOQ_TimeConvInit(&conv, md.frequency, md.tscOrigin);
    ZOQ_TimeBounds bounds{};
    for (size_t i = 0; i < count; i++) {
        ZOQ_Signal s{};
        ZOQ_SignalTimes(&s, &conv, &md, records[i]);
        if (i == 0) ZOQ_TimeBoundsOf(&bounds, &s);
        ZOQ_TimeBoundsWiden(&bounds, &s);
    }
    return ZOQ_TimeBoundsInconsistent(&bounds);
}
