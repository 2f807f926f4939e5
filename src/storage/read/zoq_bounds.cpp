/*
 * Fills signals from item records, decides which of them belong to a group, and folds those into
 * one time range. ZOQ_RevisionTimeBoundsInconsistent runs the whole path: it adjusts a copy of the
 * metadata, sets ids and times per record, and hands the array to ZOQ_SignalsTimeBounds, which
 * indexes it, starts from the first signal and widens the range by the grouped ones. The index has
 * to cover the complete array before a signal is placed, because the address space or status a
 * signal refers to may stand later in it.
 */
#include "storage/read/zoq_bounds.h"

#include <algorithm>
#include <vector>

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

void ZOQ_SignalIds(ZOQ_Signal *s, const ZOQ_ItemRecord *rec) {
    switch (s->type) {
    case ZOQ_KindVariable:
    case ZOQ_KindStringVariable:
    case ZOQ_KindStatus:
    case ZOQ_KindEvent:
    case ZOQ_KindTransfer:
    case ZOQ_KindStack:
    case ZOQ_KindGeneric:
        // Kinds that name an address space also have an owner, hence the fall through. For the
        // other kinds vasId keeps what the caller put there, so the signal should come in zeroed.
        s->vasId = ZOQ_ItemGetU64(rec, ZOQ_ItemVasIdAt);
        [[fallthrough]];
    case ZOQ_KindCore:
    case ZOQ_KindCallstack:
    case ZOQ_KindAddressSpace:
        s->ownerId = ZOQ_ItemGetU64(rec, ZOQ_ItemOwnerIdAt);
        break;
    default:
        break;
    }
}

void ZOQ_SignalIndexBuild(ZOQ_SignalIndex *index, const ZOQ_Signal *signals, uint32_t count) {
    index->vases.clear();
    index->statusVas.clear();
    for (uint32_t i = 0; i < count; i++) {
        if (signals[i].type == ZOQ_KindAddressSpace) index->vases.push_back(signals[i].ownerId);
        // emplace leaves an existing entry alone: after a status with owner 7 and vasId 3, a
        // second with owner 7 and vasId 9 changes nothing, and task 7 stays in address space 3.
        if (signals[i].type == ZOQ_KindStatus) index->statusVas.emplace(signals[i].ownerId, signals[i].vasId);
    }
    // ZOQ_PlaceSignal looks ids up by binary search, which needs this order.
    std::sort(index->vases.begin(), index->vases.end());
}

bool ZOQ_KindIsStatusLike(uint32_t kind) {
    return kind == ZOQ_KindStatus || kind == ZOQ_KindEvent || kind == ZOQ_KindTransfer;
}

ZOQ_Member ZOQ_GroupMember(uint32_t kind, uint64_t a, uint64_t b) {
    switch (kind) {
    case ZOQ_KindCore: return ZOQ_Member::Core;
    case ZOQ_KindStatus:
    case ZOQ_KindEvent:
    case ZOQ_KindTransfer: return a == b ? ZOQ_Member::OwnStatus : ZOQ_Member::Task;
    case ZOQ_KindCallstack: return ZOQ_Member::Callstack;
    case ZOQ_KindVariable: return ZOQ_Member::Variable;
    case ZOQ_KindStringVariable: return ZOQ_Member::String;
    case ZOQ_KindStack: return ZOQ_Member::Stack;
    default: return ZOQ_Member::Generic;
    }
}

ZOQ_Place ZOQ_PlaceSignal(const ZOQ_SignalIndex *index, const ZOQ_Signal *s, uint64_t *a, uint64_t *b) {
    auto has_vas = [index](uint64_t id) { return std::binary_search(index->vases.begin(), index->vases.end(), id); };
    auto status_vas = [index, b](uint64_t task) {
        auto found = index->statusVas.find(task);
        if (found != index->statusVas.end()) *b = found->second;
    };
    uint32_t kind = s->type;
    *a = s->ownerId;
    *b = 0;
    switch (kind) {
    case ZOQ_KindCore:
        return ZOQ_Place::Group;
    case ZOQ_KindStatus:
    case ZOQ_KindEvent:
    case ZOQ_KindTransfer:
        *b = s->vasId;
        break;
    case ZOQ_KindCallstack:
        status_vas(*a);
        break;
    case ZOQ_KindVariable:
    case ZOQ_KindStringVariable:
    case ZOQ_KindStack:
    case ZOQ_KindGeneric:
        *b = s->vasId;
        // The id may be a task's instead of an address space's. With vasId 12, no address space
        // 12, and a status of owner 12 in address space 4, b becomes 4; without such a status b
        // stays 12 and the signal finds no place.
        if (!has_vas(*b)) status_vas(*b);
        break;
    default:
        // Address spaces end here too: they feed the index but do not widen the bounds themselves.
        return ZOQ_Place::None;
    }
    // Tested after the replacement above, so a status that names an unknown address space does not
    // help a signal into a group.
    bool vas = has_vas(*b);
    // With a and b both 6 and no address space 6, this is a core's status; with both 0 it is a
    // group even if no address space 0 exists.
    if (ZOQ_KindIsStatusLike(kind) && *a == *b) return vas || *a == 0 ? ZOQ_Place::Group : ZOQ_Place::CoreStatus;
    if (vas) return ZOQ_Place::Group;
    // The writer files a core's status signal ("System") under the core's id
    // as its task and 0 as its address space.
    return kind == ZOQ_KindStatus && *b == 0 && *a != 0 ? ZOQ_Place::CoreStatus : ZOQ_Place::None;
}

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
    // A streamed signal that began at 100 with valid-from 250 is incomplete and starts at 250. One
    // that is not incomplete keeps 100 here, and start_of raises it when bounds are taken.
    if (s->incompleteAtStart && ZOQ_TscLT(s->startTsc, vf)) s->startTsc = vf;
    s->validFromTsc = vf;
    s->endTsc = (flags & ZOQ_ItemAtInputEnd) ? md->lastTsc : rec->endTsc;
    s->currentTsc = md->currentTsc;
    ZOQ_TscToTime(&s->startTime, conv, s->startTsc);
    ZOQ_TscToTime(&s->validFromTime, conv, s->validFromTsc);
    ZOQ_TscToTime(&s->endTime, conv, s->endTsc);
    ZOQ_TscToTime(&s->currentTime, conv, s->currentTsc);
    // A signal without data shrinks to its end point. This follows the conversions because it
    // copies the finished end time.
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
    // The start counts even when the end above was ignored.
    Time t;
    uint64_t tsc;
    start_of(s, &t, &tsc);
    if (Time_Compare(t, bounds->start) < 0) {
        bounds->start = t;
        bounds->startTsc = tsc;
    }
}

bool ZOQ_TimeBoundsInconsistent(const ZOQ_TimeBounds *bounds) { return Time_Compare(bounds->start, bounds->end) > 0; }

void ZOQ_SignalsTimeBounds(const ZOQ_Signal *signals, uint32_t count, ZOQ_TimeBounds *bounds) {
    *bounds = ZOQ_TimeBounds{};
    if (count == 0) return;
    ZOQ_SignalIndex index;
    ZOQ_SignalIndexBuild(&index, signals, count);
    // Starting from zeroed bounds would hold the start at zero, as widening can only lower it. The
    // first signal therefore sets the range whether or not it has a place.
    ZOQ_TimeBoundsOf(bounds, &signals[0]);
    for (uint32_t i = 0; i < count; i++) {
        uint64_t a, b;
        if (ZOQ_PlaceSignal(&index, &signals[i], &a, &b) == ZOQ_Place::Group) ZOQ_TimeBoundsWiden(bounds, &signals[i]);
    }
}

bool ZOQ_RevisionTimeBoundsInconsistent(const ZOQ_Metadata *published, const ZOQ_ItemRecord *const *records,
                                        size_t count) {
    ZOQ_Metadata md = *published;
    ZOQ_ReaderTimeBase(&md);
    ZOQ_TimeConv conv;
    // Takes the origin after ZOQ_ReaderTimeBase may have cleared it; the other order would convert
    // with the wrong base.
    ZOQ_TimeConvInit(&conv, md.frequency, md.tscOrigin);
    std::vector<ZOQ_Signal> signals(count);
    for (size_t i = 0; i < count; i++) {
        ZOQ_Signal &s = signals[i];
        s = ZOQ_Signal{};
        // The type has 8 bits: an unchecked kind of 257 would wrap to 1 and pass for another kind.
        s.type = static_cast<uint8_t>(records[i]->kind < 256 ? records[i]->kind : 255);
        ZOQ_SignalIds(&s, records[i]);
        ZOQ_SignalTimes(&s, &conv, &md, records[i]);
    }
    ZOQ_TimeBounds bounds;
    ZOQ_SignalsTimeBounds(signals.data(), static_cast<uint32_t>(signals.size()), &bounds);
    return ZOQ_TimeBoundsInconsistent(&bounds);
}
