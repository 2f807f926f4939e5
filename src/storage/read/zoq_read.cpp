// Loading, validation, polling and revisions of a trace file; items and signals.
#include "storage/read/zoq_read.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "foundation/genalloc.h"
#include "foundation/genfile.h"
#include "foundation/genformat.h"
#include "foundation/genout.h"
#include "foundation/genvp.h"
#include "storage/common/cvtswitch.h"
#include "storage/read/zoq_bounds.h"
#include "storage/read/zoq_meta.h"

namespace {

// Used by poll_revision once items are loaded. A single try suffices then, because a header still
// being written makes the poll answer 0 and the revision in use stays.
constexpr uint32_t kAttemptsLater = 1;
// The smallest buffers grown_capacity hands out. load_item and own_table_fits must use the same
// minimum for a kind, or the size checked differs from the size allocated.
constexpr uint32_t kMinMappingCapacity = 8;
constexpr uint32_t kMinFunctionCapacity = 2048;

// Without a load log this does nothing. The flush after each line keeps the log complete up to the
// last call, even when the process ends abruptly.
void log_line(ZOQ_File *f, const char *text) {
    if (f->loadLog != nullptr) {
        gen_fprintf(f->loadLog, "%s", text);
        fflush(f->loadLog);
    }
}

// Writes a line straight to standard error, after whatever the message sink
// has written there (it flushes every message).
void stderr_line(const char *text, const char *end = "") {
    fflush(stderr);
    gen_fprintf(stderr, "%s%s", text, end);
    fflush(stderr);
}

// The negated comparison also catches NaN, which gives 0 like a negative number. Values from 2^64
// up give UINT64_MAX, since converting an out-of-range double to an integer is undefined.
uint64_t saturate_u64(double d) {
    if (!(d >= 0.0)) return 0;
    if (d >= 18446744073709551616.0) return UINT64_MAX;
    return (uint64_t)d;
}

// The kind comes from a record of the file and can lie beyond the table, so it is compared before
// it is used as an index.
uint32_t raw_size_of_kind(uint32_t kind) {
    return kind < ZOQ_ItemKindCount ? ZOQ_RawDataSize[kind] : 0;
}
uint32_t sum_size_of_kind(uint32_t kind) {
    return kind < ZOQ_ItemKindCount ? ZOQ_SumDataSize[kind] : 0;
}

// Reads size bytes at offset; what lies beyond limit (the file's size) reads
// as zero, and false says the record starts there.
bool read_at(int fd, uint64_t limit, uint64_t offset, void *buffer, uint32_t size) {
    // Clearing first means that bytes a short read does not deliver stay zero, so callers that
    // ignore the result still decode defined data.
    std::memset(buffer, 0, size);
    if (offset >= limit) return false;
    ZOQ_Seek(fd, (int64_t)offset, SEEK_SET);
    ZOQ_SafeRead(fd, buffer, size);
    return true;
}

// ---- Checks of counts and offsets against the file ----

bool tree_fits(const ZOQ_StreamRef &ref, uint32_t recordSize, uint32_t leafPage, uint32_t branchPage,
               uint64_t fileSize) {
    return ZOQ_TreeFitsFile(&ref, recordSize, leafPage, branchPage, fileSize);
}

// The capacity a buffer of at least `need` slots (more than need when
// strictlyAbove) reaches by doubling from `minimum`.
uint64_t grown_capacity(uint64_t capacity, uint64_t need, uint64_t minimum, bool strictlyAbove) {
    // From capacity 0 with minimum 8, a need of 8 gives 16 when strictlyAbove (0, 8, 16) and 8
    // otherwise. A need of 0 gives 8 when strictlyAbove and stays 0 otherwise.
    while (strictlyAbove ? need >= capacity : need > capacity) {
        capacity = capacity * 2 < minimum ? minimum : capacity * 2;
        // Stops the doubling before it can wrap to 0 on a huge count. The result may then lie
        // below need, but it is far above the 32-bit size limit that own_table_fits applies, so
        // such a count is refused.
        if (capacity >= (1ull << 40)) break;
    }
    return capacity;
}

// Raw and summary record sizes of a generic type read straight from a table.
bool generic_sizes(ZOQ_PageCache *cache, const ZOQ_StreamDescriptor *table, uint64_t index, uint32_t *raw,
                   uint32_t *sum) {
    // Goes straight to the table of the candidate revision and not through f->genericTypes, which
    // belongs to the revision in use.
    ZOQ_PageIterator itr;
    if (!ZOQ_PageIterInitAtIndex(&itr, cache, table, index)) return false;
    ZOQ_GenericType *type = ZOQ_GenericTypeRead(&itr);
    // Released before the null check so that both outcomes give up the iterator's hold on the page
    // cache.
    ZOQ_PageIterDestroy(&itr);
    if (type == nullptr) return false;
    *raw = type->rawDataSize;
    *sum = type->sumDataSize;
    ZOQ_GenericTypeFree(type);
    return true;
}

// Reads every item record of a candidate revision and checks it as the
// writer's reopen checks the records it takes (ZOQ_ItemCheckRecord), then
// the revision's records as a whole. Nothing of the file's state changes.
bool items_fit(ZOQ_File *f, const ZOQ_Metadata *md, uint64_t fileSize) {
    ZOQ_ItemCheck check;
    ZOQ_ItemCheckInit(&check, f->pageCache, md, fileSize);
    uint8_t bytes[ZOQ_ItemRecordSize];
    for (uint32_t k = 0; k < ZOQ_ItemKindCount; k++) {
        // A copy, because md is const here and the geometry call takes a modifiable reference. It
        // lives as long as the table descriptor built from it.
        ZOQ_StreamRef ref = md->items[k];
        ZOQ_StreamDescriptor table;
        ZOQ_TreeGeometry(md, &table, &ref, ZOQ_ItemRecordSize, false);
        for (uint64_t i = 0; i < md->items[k].numEntries; i++) {
            // When the page tree cannot be followed the offset is UINT64_MAX. read_at then yields
            // zeros, and ZOQ_ItemCheckRecord refuses the record because the offset lies past the
            // file's end.
            uint64_t offset = ZOQ_ItemRecordOffset(f, &table, i);
            read_at(f->fd, fileSize, offset, bytes, ZOQ_ItemRecordSize);
            ZOQ_ItemRecord rec;
            ZOQ_ItemRecordDecode(&rec, bytes);
            if (!ZOQ_ItemCheckRecord(&check, k, i, offset, &rec)) return false;
        }
    }
    // Alias cycles can only be judged once the ids of all address spaces and events are collected,
    // so this comes after the last record.
    return ZOQ_ItemCheckFinish(&check);
}

// ---- Items and signals ----

uint64_t double_bits(double d) {
    // Copying the bytes gives the bit pattern without breaking the aliasing rules a pointer cast
    // would.
    uint64_t v;
    std::memcpy(&v, &d, sizeof v);
    return v;
}

// Without any summary records firstSummary stays ZOQ_MaxResolutions and lastSummary 0, so the
// range is empty. With records at resolutions 3, 4, 5 and 7 the range is 3 to 5: the empty 6 ends
// the run and 7 is left out.
void summary_range(ZOQ_Item *item) {
    item->firstSummary = ZOQ_MaxResolutions;
    for (uint32_t r = 1; r < ZOQ_MaxResolutions; r++) {
        if (item->record.resolutions[r].numEntries != 0) {
            item->firstSummary = r;
            break;
        }
    }
    // The run of present resolutions from the first one; a file's finest
    // summary resolutions stay empty when its records are far apart, so the
    // run starts at the first present one, not at resolution 1.
    item->lastSummary = 0;
    if (item->firstSummary < ZOQ_MaxResolutions) {
        item->lastSummary = item->firstSummary;
        while (item->lastSummary + 1 < ZOQ_MaxResolutions &&
               item->record.resolutions[item->lastSummary + 1].numEntries != 0)
            item->lastSummary++;
    }
}

// Adds up, over levels + 2 steps, the buckets per window times the minimum points. With scale 4,
// window bucket 16, 100 points and levels 1 the bucket counts are ceil(4/16) = 1, 16/16 = 1 and
// 64/16 = 4, so the sum is 100 + 100 + 400 = 600. The sum saturates and does not wrap.
uint64_t max_query_entries(const ZOQ_Metadata &md, uint32_t levels) {
    uint64_t sum = 0;
    for (uint32_t i = 0; i <= levels + 1; i++) {
        double buckets =
            std::ceil(std::pow((double)md.resolutionScale, (double)(i + 1)) / (double)md.windowBucketSize);
        sum = saturate_u64((double)sum + (double)md.minPointsPerWindow * buckets);
    }
    return sum;
}

// Rebuilds a signal from its item's decoded record. It relies on poll_revision having set the
// metadata, f->conv, f->levels, f->originWallTime and the string streams. Fields that depend on
// other items are left to link_address_spaces.
void fill_signal(ZOQ_File *f, ZOQ_Item *item) {
    ZOQ_Signal *s = item->signal;
    ZOQ_ItemRecord *rec = &item->record;
    const ZOQ_Metadata &md = f->metadata;
    // Signal slots are reused from poll to poll, so the old contents must go. depthBase, vasId and
    // addressSpace stay zero until link_address_spaces fills them.
    std::memset(s, 0, sizeof *s);
    s->file = f;
    s->item = item;
    s->nameId = rec->name;
    s->name = ZOQ_GetString(f, rec->name);
    s->secondName = ZOQ_GetString(f, rec->secondName);
    // A plain cast would turn kind 256 into 0 and so into another kind; larger kinds become 255
    // instead.
    s->type = (uint8_t)(rec->kind < 256 ? rec->kind : 255);
    uint32_t flags = rec->flags;
    uint64_t vf = md.validFromTsc;
    s->streamingMark = (uint8_t)(md.flags & ZOQ_MetadataReopenWhileStreaming);
    s->percentComplete = md.percentComplete;
    // The flag alone is not enough: a creation or destruction counts only when its TSC is not
    // before validFromTsc, the start of the data still valid.
    s->createdInRange = (flags & ZOQ_ItemCreatedAt) && !ZOQ_TscLT(rec->beginTsc, vf);
    s->destroyedInRange = (flags & ZOQ_ItemDestroyedAt) && !ZOQ_TscLT(rec->endTsc, vf);
    s->notCreatedAfterReopen = (flags & ZOQ_ItemAfterReopen) == 0;
    s->frequency = md.frequency;
    s->tscInterpolationBits = md.tscInterpolationBits;
    s->originWallTime = f->originWallTime;
    s->groupId = rec->groupId;
    s->hidden = (flags & ZOQ_ItemHidden) != 0;

    // Must come before the record sizes below, as ZOQ_RecordSize takes a generic signal's sizes
    // from genericType.
    if (s->type == ZOQ_KindGeneric)
        s->genericType = ZOQ_GetGenericType(f, ZOQ_ItemGetU64(rec, ZOQ_ItemGenericTypeAt));
    // ZOQ_RecordSize only tells resolution 0 from the others, so resolution 1 stands for all
    // summary trees in the loop below.
    uint32_t rawSize = ZOQ_RecordSize(s, 0), sumSize = ZOQ_RecordSize(s, 1);
    for (uint32_t r = 0; r < ZOQ_MaxResolutions; r++)
        ZOQ_TreeGeometry(&md, &item->resolutions[r], &rec->resolutions[r], r == 0 ? rawSize : sumSize,
                         r != 0);

    // A variable without raw records gets the range 0 to 1 in its value type, so that its range is
    // not empty. The range goes into the decoded record in memory, not into the file, and must be
    // there before minValue and maxValue are read from it further down.
    if (s->type == ZOQ_KindVariable && rec->resolutions[0].numEntries == 0) {
        // The top bit of the value type is a separate flag, kept as valueTypeFlag, and is masked
        // off so that the type compares equal with or without it.
        uint16_t vt = ZOQ_ItemGetU16(rec, ZOQ_ItemValueTypeAt) & 0x7FFF;
        if ((vt >= ZOQ_VT_UINT32 && vt <= ZOQ_VT_INT64) || vt == ZOQ_VT_BOOL) {
            ZOQ_ItemPutU64(rec, ZOQ_ItemMinValueAt, 0);
            ZOQ_ItemPutU64(rec, ZOQ_ItemMaxValueAt, 1);
        } else if (vt == ZOQ_VT_DOUBLE) {
            ZOQ_ItemPutU64(rec, ZOQ_ItemMinValueAt, double_bits(0.0));
            ZOQ_ItemPutU64(rec, ZOQ_ItemMaxValueAt, double_bits(1.0));
        }
    }
    summary_range(item);
    // Depends on f->levels, which poll_revision computes before it loads the items.
    s->maxQueryEntries = max_query_entries(md, f->levels);

    ZOQ_SignalTimes(s, &f->conv, &md, rec);

    // The raw count is only the starting value; the switch below adds one for stacks and for
    // function-mode callstacks.
    s->recordCount = rec->resolutions[0].numEntries;
    ZOQ_SignalIds(s, rec);
    switch (s->type) {
    case ZOQ_KindVariable:
    case ZOQ_KindStringVariable: {
        s->valueType = ZOQ_ItemGetU16(rec, ZOQ_ItemValueTypeAt);
        s->valueTypeFlag = (s->valueType & 0x8000) != 0;
        s->logEnabled = ZOQ_ItemGetU8(rec, ZOQ_ItemLogEnabledAt) != 0;
        s->minValue = ZOQ_ItemGetU64(rec, ZOQ_ItemMinValueAt);
        s->maxValue = ZOQ_ItemGetU64(rec, ZOQ_ItemMaxValueAt);
        s->stateful = ZOQ_ItemGetU8(rec, ZOQ_ItemVarStatefulAt) != 0;
        break;
    }
    case ZOQ_KindCore:
        s->coreWordA = ZOQ_ItemGetU32(rec, ZOQ_ItemCoreWordAAt);
        s->coreWordB = ZOQ_ItemGetU32(rec, ZOQ_ItemCoreWordBAt);
        break;
    case ZOQ_KindStatus:
    case ZOQ_KindEvent:
    case ZOQ_KindTransfer: {
        s->statusWord = ZOQ_ItemGetU64(rec, ZOQ_ItemStatusWordAt);
        s->statusByte = ZOQ_ItemGetU32(rec, ZOQ_ItemStatusByteAt);
        s->swtType = ZOQ_ItemGetU8(rec, ZOQ_ItemSwtTypeAt);
        s->statusEnum = ZOQ_ItemGetU16(rec, ZOQ_ItemStatusEnumAt);
        s->statusTail = ZOQ_ItemGetU64(rec, ZOQ_ItemStatusTailAt);
        // Derived from the item's index in its table, like ZOQ_StatusSignatureBit, so both give
        // the same signature for a signal.
        s->signature = ZOQ_SignatureOfInt(item->index);
        uint8_t bits = ZOQ_ItemGetU8(rec, ZOQ_ItemStatusBitsAt);
        s->declared = (bits & ZOQ_StatusDeclared) != 0;
        // Only ever sets hidden. Assigning the bit would undo a ZOQ_ItemHidden flag taken over
        // above.
        if (bits & ZOQ_StatusHidden) s->hidden = 1;
        // The stored bit says that the stack is real, so its absence is what marks the stack as
        // fake.
        s->fakeCallstack = (bits & ZOQ_StatusRealStack) == 0;
        s->badStackDump = (bits & ZOQ_StatusBadStackDump) != 0;
        // The bit is read only from files whose header version is at least ZOQ_FileVersion; in
        // lower versions it is ignored and the signal counts as debuggable.
        s->undebuggable = f->header.version >= ZOQ_FileVersion && (bits & ZOQ_StatusUndebuggable) != 0;
        break;
    }
    case ZOQ_KindCallstack:
        if (flags & ZOQ_ItemNoData) s->hidden = 1;
        s->callstackMode = ZOQ_ItemGetU16(rec, ZOQ_ItemCallstackModeAt);
        s->callstackArgument = ZOQ_ItemGetU64(rec, ZOQ_ItemCallstackArgAt);
        // The count exceeds the raw tree by one in this mode: 5 raw records give 6. Code that
        // walks the tree must use the tree's own numEntries.
        if (s->callstackMode == ZOQ_CallstackModeFunction) s->recordCount++;
        break;
    case ZOQ_KindAddressSpace:
        s->asWordA = ZOQ_ItemGetU64(rec, ZOQ_ItemAsWordAAt);
        s->kernel = ZOQ_ItemGetU8(rec, ZOQ_ItemKernelAt) != 0;
        s->asWordB = ZOQ_ItemGetU64(rec, ZOQ_ItemAsWordBAt);
        s->asByte = ZOQ_ItemGetU8(rec, ZOQ_ItemAsByteAt) != 0;
        break;
    case ZOQ_KindStack:
        s->depth = (int32_t)ZOQ_ItemGetU32(rec, ZOQ_ItemDepthAt);
        // As with function-mode callstacks, one more than the raw records, so a stack without any
        // records reports 1.
        s->recordCount++;
        break;
    case ZOQ_KindGeneric:
        s->depth = (int32_t)ZOQ_ItemGetU32(rec, ZOQ_ItemDepthAt);
        s->stateful = ZOQ_ItemGetU8(rec, ZOQ_ItemGenStatefulAt) != 0;
        break;
    default:
        break;
    }
}

// Grows a buffer and its loaded flags (one byte per element) together. Old elements and flags are
// kept and the new tail is zero, meaning not loaded. The capacity is updated last because both
// calls need the old one. It never shrinks a buffer.
template <typename T>
void grow_buffer(T **buffer, uint8_t **loaded, uint64_t *capacity, uint64_t newCapacity) {
    if (newCapacity <= *capacity) return;
    *buffer = static_cast<T *>(
        ZOQ_GrowArray(*buffer, (uint32_t)(newCapacity * sizeof(T)), (uint32_t)(*capacity * sizeof(T)), 1));
    *loaded = static_cast<uint8_t *>(ZOQ_GrowArray(*loaded, (uint32_t)newCapacity, (uint32_t)*capacity, 1));
    *capacity = newCapacity;
}

// Reads one record and gives its item a signal. The items and signals arrays must already have
// their final size for this poll, since pointers into both are stored here and a later growth
// could move them.
void load_item(ZOQ_File *f, uint32_t kind, uint32_t index) {
    ZOQ_Item *item = &f->items[kind][index];
    item->tableKind = kind;
    item->index = index;
    uint8_t bytes[ZOQ_ItemRecordSize];
    read_at(f->fd, f->fileSize, ZOQ_ItemRecordOffset(f, &f->itemTables[kind], index), bytes,
            ZOQ_ItemRecordSize);
    ZOQ_ItemRecordDecode(&item->record, bytes);
    ZOQ_ItemRecord *rec = &item->record;
    item->addressSpaceItem = nullptr;
    // The record's own kind decides what is set up, while tableKind keeps the table the record was
    // read from.
    switch (rec->kind) {
    case ZOQ_KindCallstack:
        // The index is compared with the number of address spaces before it is used. Only the
        // item's address is taken, as that item may not be loaded yet; its signal is read later in
        // link_address_spaces. An index out of range leaves null, which is reported there.
        if (ZOQ_CallstackNamesAddressSpace(&f->metadata, rec))
            item->addressSpaceItem = &f->items[ZOQ_KindAddressSpace][ZOQ_ItemGetU64(rec, ZOQ_ItemCallstackAsAt)];
        break;
    case ZOQ_KindAddressSpace: {
        auto &vas = item->type.vas;
        ZOQ_ItemGetStreamRef(rec, ZOQ_ItemMappingsAt, &vas.ref);
        ZOQ_TreeGeometry(&f->metadata, &vas.desc, &vas.ref, ZOQ_MappingRecordSize, false);
        // Growth is strictly above the count, so at least one slot stays spare: 7 mappings fit in
        // 8 slots, but 8 mappings need 16.
        grow_buffer(&vas.mappings, &vas.loaded, &vas.mappingBufferSize,
                    grown_capacity(vas.mappingBufferSize, vas.ref.numEntries, kMinMappingCapacity, true));
        break;
    }
    case ZOQ_KindExecutable: {
        auto &exec = item->type.exec;
        ZOQ_ItemGetStreamRef(rec, ZOQ_ItemFunctionsAt, &exec.ref);
        ZOQ_TreeGeometry(&f->metadata, &exec.desc, &exec.ref, ZOQ_FunctionRecordSize, false);
        // Here the count may fill the buffer exactly: 2048 functions take 2048 slots and 2049 take
        // 4096. An executable without functions needs no buffer at all.
        grow_buffer(
            &exec.functions, &exec.loaded, &exec.functionBufferSize,
            grown_capacity(exec.functionBufferSize, exec.ref.numEntries, kMinFunctionCapacity, false));
        break;
    }
    case ZOQ_KindVariable:
    case ZOQ_KindCore:
    case ZOQ_KindStatus:
    case ZOQ_KindEvent:
    case ZOQ_KindStringVariable:
    case ZOQ_KindStack:
    case ZOQ_KindGeneric:
    case ZOQ_KindTransfer:
        break;
    // An unknown kind is only warned about. The item still gets a signal below, so the signal
    // count matches the item total.
    default:
        stderr_line("warning: unknown ZOQ item type\n");
        break;
    }
    // poll_revision clears the signal pointers and the count, so slots are handed out again from 0
    // in load order: kind by kind, and by index within a kind.
    if (item->signal == nullptr) item->signal = &f->signals[f->signalCount++];
    fill_signal(f, item);
}

// Depth bases: within a kind, the items of one owner count their depths from
// the shallowest of them whenever depths go below 0.
void depth_bases(ZOQ_File *f, uint8_t kind) {
    // The first pass finds the lowest depth of each owner, the second shifts by it if it is
    // negative. Depths -2, 0 and 3 of one owner become bases 0, 2 and 5, while depths 1 and 4 stay
    // as they are.
    std::unordered_map<uint64_t, int32_t> lowest;
    for (uint32_t i = 0; i < f->signalCount; i++) {
        ZOQ_Signal *s = &f->signals[i];
        if (s->type != kind) continue;
        // Read again from the record because fill_signal sets no depth for callstacks.
        s->depth = (int32_t)ZOQ_ItemGetU32(&s->item->record, ZOQ_ItemDepthAt);
        // emplace leaves an existing entry alone, so the lower depth has to be stored by hand on
        // the next line.
        auto [at, fresh] = lowest.emplace(s->ownerId, s->depth);
        if (!fresh && s->depth < at->second) at->second = s->depth;
    }
    for (uint32_t i = 0; i < f->signalCount; i++) {
        ZOQ_Signal *s = &f->signals[i];
        if (s->type != kind) continue;
        int32_t m = lowest[s->ownerId];
        s->depthBase = s->depth - (m < 0 ? m : 0);
    }
}

// Runs after all items are loaded, because it follows references between them: a callstack to its
// address space, and other signals to theirs by id. A callstack without a valid address space is
// reported but kept, with vasId 0 and a null addressSpace.
void link_address_spaces(ZOQ_File *f) {
    for (uint32_t i = 0; i < f->signalCount; i++) {
        ZOQ_Signal *s = &f->signals[i];
        if (s->type != ZOQ_KindCallstack) continue;
        if (s->item->addressSpaceItem != nullptr)
            s->vasId = s->item->addressSpaceItem->signal->ownerId;
        else
            gen_error(ZOQ_CallstackAddressSpaceError, (unsigned long long)s->item->index);
    }
    depth_bases(f, ZOQ_KindCallstack);
    depth_bases(f, ZOQ_KindStack);
    depth_bases(f, ZOQ_KindGeneric);
    // Kinds not listed here keep the null addressSpace that fill_signal left.
    static constexpr uint8_t kOrder[] = {ZOQ_KindStatus,    ZOQ_KindEvent,    ZOQ_KindTransfer,
                                         ZOQ_KindCallstack, ZOQ_KindVariable, ZOQ_KindStringVariable,
                                         ZOQ_KindStack,     ZOQ_KindGeneric};
    for (uint8_t kind : kOrder) {
        for (uint32_t i = 0; i < f->signalCount; i++) {
            ZOQ_Signal *s = &f->signals[i];
            if (s->type != kind) continue;
            // Callstacks name their address space by item index, already resolved in load_item.
            // The other kinds store an id, which may be an alias and goes through ZOQ_FindVasItem.
            if (kind == ZOQ_KindCallstack)
                s->addressSpace = s->item->addressSpaceItem ? s->item->addressSpaceItem->signal : nullptr;
            else
                s->addressSpace = ZOQ_FindVasItem(f, ZOQ_ItemGetU64(&s->item->record, ZOQ_ItemVasIdAt));
        }
    }
}

// Entry 0 stands for raw records and is all zero; entry k has buckets of scale^(k-1) ticks. With
// scale 4, entry 3 has 16 ticks, log2Scale 2, a shift of 4 and the mask 15, which covers a TSC's
// position inside its bucket. f->conv must be set for the bucket times.
void fill_resolution_table(ZOQ_File *f) {
    const ZOQ_Metadata &md = f->metadata;
    std::memset(&f->resolutions[0], 0, sizeof f->resolutions[0]);
    uint32_t log2Scale = 0;
    // The bound keeps the shift below 64, the width of the type, where shifting would be
    // undefined.
    while (log2Scale < 63 && (1ull << log2Scale) < md.resolutionScale)
        log2Scale++;
    for (uint32_t k = 1; k < ZOQ_ResolutionTableSize; k++) {
        ZOQ_ResolutionInfo *r = &f->resolutions[k];
        r->bucketTicks = saturate_u64(std::pow((double)md.resolutionScale, (double)(k - 1)));
        ZOQ_TicksToTime(&r->bucketTime, f, r->bucketTicks);
        uint64_t shift = (uint64_t)(k - 1) * log2Scale;
        // A shift by 64 or more is undefined, so very coarse entries get a mask of all ones
        // directly.
        r->mask = shift >= 64 ? UINT64_MAX : (1ull << shift) - 1;
    }
}

// Walks the capacity and not the current count, since a revision with fewer items can leave
// buffers in slots above its count. Slots that were never loaded hold null pointers from the
// zeroed growth.
void free_items(ZOQ_File *f) {
    for (uint32_t k = 0; k < ZOQ_ItemKindCount; k++) {
        for (uint32_t i = 0; i < f->itemCapacity[k]; i++) {
            ZOQ_Item *item = &f->items[k][i];
            gen_free_hook(item->type.vas.mappings);
            gen_free_hook(item->type.vas.loaded);
            gen_free_hook(item->type.exec.functions);
            gen_free_hook(item->type.exec.loaded);
        }
        gen_free_hook(f->items[k]);
        f->items[k] = nullptr;
        f->itemCapacity[k] = 0;
    }
}

// Frees everything the file holds of what it read (page cache, enums, string
// streams, generic types, items, signals) and closes its descriptor; the
// struct, its path and its load log stay.
void release_contents(ZOQ_File *f) {
    // Leaves the freed pointers in the struct, so the caller must clear or free the struct next,
    // as reset_contents and ZOQ_FreeFile do. The page cache goes before the descriptor it was
    // created on is closed.
    ZOQ_PageCacheDestroy(f->pageCache);
    for (uint32_t i = 0; i < f->enumBufferSize; i++) {
        gen_free_hook(f->enums[i].entries);
        gen_free_hook(f->enums[i].entryBytes);
        gen_free_hook(f->enums[i].entryLoaded);
    }
    gen_free_hook(f->enums);
    gen_free_hook(f->enumLoaded);
    ZOQ_StringStreamsFree(&f->strings);
    for (uint64_t i = 0; i < f->genericTypeCapacity; i++)
        ZOQ_GenericTypeFree(f->genericTypes[i]);
    gen_free_hook(f->genericTypes);
    free_items(f);
    gen_free_hook(f->signals);
    ZOQ_CloseDescriptor(f->fd);
}

// Puts the file back to what ZOQ_LoadFile starts from: nothing read, no
// descriptor, the path, the load log, the requested revision and who keeps
// to lifetimes kept.
void reset_contents(ZOQ_File *f) {
    release_contents(f);
    // These four fields have to outlive the memset; the path in particular is what open_and_read
    // opens next.
    char *path = f->path;
    FILE *loadLog = f->loadLog;
    uint64_t requested = f->requestedRevision;
    uint8_t lifetimeByCaller = f->lifetimeByCaller;
    std::memset(f, 0, sizeof *f);
    // Zero is a real descriptor, so the memset alone would not mean closed. poll_revision and
    // ZOQ_PeekRevision take a negative value as no file.
    f->fd = -1;
    f->path = path;
    f->loadLog = loadLog;
    f->requestedRevision = requested;
    f->lifetimeByCaller = lifetimeByCaller;
    ZOQ_StringStreamsInit(&f->strings);
}

} // namespace

// The limit is the size measured by the last accepted poll, so bytes appended since then read as
// zero until the next poll.
bool ZOQ_ReadRecordAt(const ZOQ_File *file, uint64_t offset, void *buffer, uint32_t size) {
    return read_at(file->fd, file->fileSize, offset, buffer, size);
}

// An empty tree fits whatever its root says, as nothing will be read from it. Otherwise a leaf
// must hold at least one record, which also keeps a zero fan-out away from the depth calculation.
bool ZOQ_TreeFitsFile(const ZOQ_StreamRef *ref, uint32_t recordSize, uint32_t leafPage, uint32_t branchPage,
                      uint64_t fileSize) {
    if (ref->numEntries == 0) return true;
    if (recordSize == 0 || leafPage / recordSize == 0) return false;
    // Dividing the file size avoids an overflow that multiplying an arbitrary count could cause. A
    // file of 1000 bytes holds at most 15 records of 64 bytes, so a count of 16 is refused.
    if (ref->numEntries > fileSize / recordSize) return false;
    // Offset 0 is where the header lies, so no tree can have its root there.
    if (ref->root == 0 || ref->root >= fileSize) return false;
    return ZOQ_TreeDepth(ref->numEntries, leafPage / recordSize, branchPage / ZOQ_BranchEntrySize,
                         ZOQ_MaxTreeDepth) != ZOQ_TreeTooDeep;
}

// Checks the tables that the metadata names and the size of every array poll_revision makes from
// them. It must pass before those allocations, because their byte counts are cast to 32 bits.
bool ZOQ_TablesFitFile(const ZOQ_Metadata *md, uint64_t fileSize) {
    ZOQ_MetadataTable tables[ZOQ_MetadataTableCount];
    ZOQ_MetadataTables(md, tables);
    for (uint32_t i = 0; i < ZOQ_MetadataTableCount; i++) {
        if (!tree_fits(*tables[i].ref, tables[i].recordSize, md->rawPageSize, md->branchPageSize, fileSize)) {
            gen_error("ZOQ: Page tree of %llu records does not fit the file",
                      (unsigned long long)tables[i].ref->numEntries);
            return false;
        }
    }
    // The signals of all kinds share one array, so the total has a limit of its own besides the
    // one per kind.
    uint64_t total = 0;
    for (uint32_t k = 0; k < ZOQ_ItemKindCount; k++) {
        total += md->items[k].numEntries;
        // ZOQ_GrowArray takes 32-bit byte sizes; a larger product would be cut short and the array
        // would be smaller than its count.
        if (md->items[k].numEntries * sizeof(ZOQ_Item) > UINT32_MAX) {
            gen_error("ZOQ: Too many items: %llu", (unsigned long long)md->items[k].numEntries);
            return false;
        }
    }
    if (total * sizeof(ZOQ_Signal) > UINT32_MAX) {
        gen_error("ZOQ: Too many items: %llu", (unsigned long long)total);
        return false;
    }
    // The extra one is the spare slot that poll_revision allocates in the enum array.
    if ((md->enums.numEntries + 1) * sizeof(ZOQ_Enum) > UINT32_MAX ||
        md->genericTypes.numEntries * sizeof(ZOQ_GenericType *) > UINT32_MAX) {
        gen_error("ZOQ: Page tree of %llu records does not fit the file",
                  (unsigned long long)(md->enums.numEntries + md->genericTypes.numEntries));
        return false;
    }
    return true;
}

// Prepares a check for one revision, also when the object served another before. The metadata is
// copied, but the page cache is only pointed to and must stay alive until the last record is
// checked.
void ZOQ_ItemCheckInit(ZOQ_ItemCheck *check, ZOQ_PageCache *cache, const ZOQ_Metadata *md,
                       uint64_t fileSize) {
    check->cache = cache;
    check->metadata = *md;
    check->fileSize = fileSize;
    check->genericSizes.clear();
    check->vasIds.clear();
    check->aliases.clear();
}

// Lets a caller that already has a type in memory supply its sizes, so ZOQ_ItemCheckRecord finds
// them and does not read the type from the table.
void ZOQ_ItemCheckKnowGenericType(ZOQ_ItemCheck *check, uint64_t index, const ZOQ_GenericType *type) {
    check->genericSizes[index] = {type->rawDataSize, type->sumDataSize};
}

namespace {

// The table an item of kind reads from its record beside its resolutions (an
// address space's mappings, an executable's functions): inside the file, and
// its buffer within a 32-bit size. True for the kinds that have none.
bool own_table_fits(const ZOQ_ItemCheck *check, uint32_t kind, const ZOQ_ItemRecord *rec) {
    if (kind != ZOQ_KindAddressSpace && kind != ZOQ_KindExecutable) return true;
    const ZOQ_Metadata *md = &check->metadata;
    bool vas = kind == ZOQ_KindAddressSpace;
    ZOQ_StreamRef ref;
    ZOQ_ItemGetStreamRef(rec, vas ? ZOQ_ItemMappingsAt : ZOQ_ItemFunctionsAt, &ref);
    uint32_t size = vas ? ZOQ_MappingRecordSize : ZOQ_FunctionRecordSize;
    // Computes the buffer load_item would allocate for a fresh item, with the same minimum and the
    // same strictness, so that its size is known to be acceptable beforehand.
    uint64_t capacity =
        grown_capacity(0, ref.numEntries, vas ? kMinMappingCapacity : kMinFunctionCapacity, vas);
    return tree_fits(ref, size, md->rawPageSize, md->branchPageSize, check->fileSize) &&
           capacity * size <= UINT32_MAX;
}

} // namespace

// Checks the record's place, then its resolution trees, then its own table, and only then notes
// its ids for ZOQ_ItemCheckFinish. Call it for every record before finishing, since an address
// space can end an alias walk that would otherwise go on.
bool ZOQ_ItemCheckRecord(ZOQ_ItemCheck *check, uint32_t kind, uint64_t index, uint64_t offset,
                         const ZOQ_ItemRecord *rec) {
    const ZOQ_Metadata *md = &check->metadata;
    uint64_t fileSize = check->fileSize;
    // Also catches the UINT64_MAX that ZOQ_ItemRecordOffset returns when the page tree cannot be
    // followed.
    if (offset >= fileSize) {
        gen_error("ZOQ: Item %u:%llu does not fit the file", kind, (unsigned long long)index);
        return false;
    }
    uint32_t raw = raw_size_of_kind(rec->kind), sum = sum_size_of_kind(rec->kind);
    bool fits = true;
    if (rec->kind == ZOQ_KindGeneric) {
        uint64_t type = ZOQ_ItemGetU64(rec, ZOQ_ItemGenericTypeAt);
        auto known = check->genericSizes.find(type);
        // Many items can share a generic type, so its sizes are remembered and the type is read
        // from the table only once.
        if (known != check->genericSizes.end()) {
            raw = known->second.first;
            sum = known->second.second;
        } else {
            ZOQ_StreamRef ref = md->genericTypes;
            ZOQ_StreamDescriptor table;
            ZOQ_TreeGeometry(md, &table, &ref, ZOQ_FieldRecordSize, false);
            // The index is compared with the table's count first, so that no lookup goes past its
            // end.
            if (type < ref.numEntries && generic_sizes(check->cache, &table, type, &raw, &sum)) {
                check->genericSizes[type] = {raw, sum};
            } else {
                gen_error("ZOQ: Item %u:%llu names an invalid generic type %llu", kind,
                          (unsigned long long)index, (unsigned long long)type);
                return false;
            }
        }
    }
    // Each tree is measured with the record and page size it is stored with: raw for resolution 0,
    // summary for the rest. The loop ends at the first tree that does not fit.
    for (uint32_t r = 0; r < ZOQ_MaxResolutions && fits; r++) {
        uint32_t size = r == 0 ? ZOQ_RawRecordSize(raw) : ZOQ_SummaryRecordSize(raw, sum);
        fits = tree_fits(rec->resolutions[r], size, r == 0 ? md->rawPageSize : md->sumPageSize,
                         md->branchPageSize, fileSize);
    }
    fits = fits && own_table_fits(check, rec->kind, rec);
    if (!fits) {
        gen_error("ZOQ: Item %u:%llu does not fit the file", kind, (unsigned long long)index);
        return false;
    }
    if (kind == ZOQ_KindAddressSpace) check->vasIds.insert(ZOQ_ItemGetU64(rec, ZOQ_ItemOwnerIdAt));
    // An event whose owner id differs from its address space id makes the first an alias of the
    // second. Equal ids are no alias; recording them would look like a cycle of length one.
    if (kind == ZOQ_KindEvent) {
        uint64_t a = ZOQ_ItemGetU64(rec, ZOQ_ItemOwnerIdAt), b = ZOQ_ItemGetU64(rec, ZOQ_ItemVasIdAt);
        if (a != b) check->aliases.push_back({a, b});
    }
    return true;
}

// The message names the table's kind and not the one in the record, since the table and index are
// what locate the record.
bool ZOQ_ItemCheckTableKind(uint32_t kind, uint64_t index, const ZOQ_ItemRecord *rec) {
    if (rec->kind == kind) return true;
    gen_error("ZOQ: Item %u:%llu does not fit the file", kind, (unsigned long long)index);
    return false;
}

// Both names must lie in the string streams; one bad id is enough to refuse the item.
bool ZOQ_ItemCheckNames(const ZOQ_Metadata *md, uint32_t kind, uint64_t index, const ZOQ_ItemRecord *rec) {
    if (ZOQ_StringIdInStream(md, rec->name) && ZOQ_StringIdInStream(md, rec->secondName)) return true;
    gen_error("ZOQ: Item %u:%llu does not fit the file", kind, (unsigned long long)index);
    return false;
}

// The value is an item index, not an owner id. With 3 address spaces 0 to 2 are valid, and 3 or
// more means that the callstack names none.
bool ZOQ_CallstackNamesAddressSpace(const ZOQ_Metadata *md, const ZOQ_ItemRecord *rec) {
    return ZOQ_ItemGetU64(rec, ZOQ_ItemCallstackAsAt) < md->items[ZOQ_KindAddressSpace].numEntries;
}

// The tree check comes first and limits the count to fileSize / ZOQ_EnumValueSize, so the product
// after it cannot wrap. The product itself must fit 32 bits.
bool ZOQ_EnumFitsFile(const ZOQ_Metadata *md, uint64_t index, const ZOQ_EnumRecord *record,
                      uint64_t fileSize) {
    if (tree_fits(record->values, ZOQ_EnumValueSize, md->rawPageSize, md->branchPageSize, fileSize) &&
        record->values.numEntries * ZOQ_EnumValueSize <= UINT32_MAX)
        return true;
    gen_error("ZOQ: Enum %llu does not fit the file", (unsigned long long)index);
    return false;
}

bool ZOQ_ItemCheckFinish(ZOQ_ItemCheck *check) {
    // An id that no address space has is looked up among the aliases, the
    // first alias of an id winning, as ZOQ_FindVasItem does.
    std::unordered_map<uint64_t, uint64_t> alias;
    // emplace keeps the first target of an id and ignores later ones.
    for (const auto &[a, b] : check->aliases)
        alias.emplace(a, b);
    std::unordered_map<uint64_t, uint8_t> state; // 1 on the current walk, 2 settled
    std::vector<uint64_t> walk;
    // Follows the chain from each alias. With 5 to 7 and 7 to 5, and neither an address space, the
    // walk marks 5, then 7, and meets 5 again in state 1: a cycle. If 7 is an address space, the
    // walk ends there.
    for (const auto &[start, unused] : check->aliases) {
        (void)unused;
        walk.clear();
        for (uint64_t id = start;;) {
            // Tested before the aliases because a lookup also prefers a real address space; an
            // alias of the same id is never followed.
            if (check->vasIds.count(id) != 0) break;
            auto next = alias.find(id);
            if (next == alias.end()) break;
            uint8_t &s = state[id];
            // An earlier walk already went on from here and ended, so this one ends too. This
            // keeps the work proportional to the number of aliases.
            if (s == 2) break;
            if (s == 1) {
                gen_error("ZOQ: Address space aliases form a cycle at id %llu", (unsigned long long)id);
                return false;
            }
            s = 1;
            walk.push_back(id);
            id = next->second;
        }
        // Ids are settled only after the walk has ended. Settling them on the way would make a
        // cycle look like a finished chain.
        for (uint64_t id : walk)
            state[id] = 2;
    }
    return true;
}

// Sizes are in bytes. The old pointer must not be used afterwards, as the block may have moved. A
// new size of 0 still allocates one byte, so the result is not null.
void *ZOQ_GrowArray(void *pointer, uint32_t newSize, uint32_t oldSize, uint8_t zero) {
    uint32_t size = newSize != 0 ? newSize : 1;
    void *grown;
    // With this switch on, growing goes through a zeroed new block and a copy. The copy takes the
    // smaller of the two sizes, so shrinking does not write past the new block.
    if (cvtswitch.value[CVT_Val3]) {
        grown = gen_calloc_hook(1, size);
        ZOQ_Check(grown != nullptr, "realloc");
        if (pointer != nullptr) std::memcpy(grown, pointer, oldSize < newSize ? oldSize : newSize);
        gen_free_hook(pointer);
    } else {
        grown = gen_realloc_array(pointer, size, 1);
        ZOQ_Check(grown != nullptr, "realloc");
    }
    // Reallocation leaves the tail undefined, but the arrays built here rely on null pointers and
    // zero loaded flags in slots not yet used.
    if (zero && newSize > oldSize) std::memset(static_cast<uint8_t *>(grown) + oldSize, 0, newSize - oldSize);
    return grown;
}

// A tree of depth 1 is a single leaf at the root, so the place follows by arithmetic: root 4096,
// index 3 and records of 200 bytes give 4696. Deeper trees are walked to the leaf that holds the
// index. UINT64_MAX means that the walk failed, and read_at treats it as past the end.
uint64_t ZOQ_ItemRecordOffset(ZOQ_File *file, const ZOQ_StreamDescriptor *desc, uint64_t index) {
    if (desc->depth <= 1) return desc->ref->root + index * desc->recordSize;
    ZOQ_PageIterator itr;
    if (!ZOQ_PageIterInitAtIndex(&itr, file->pageCache, desc, index)) return UINT64_MAX;
    uint64_t offset = itr.leaf->pageOffset + (uint64_t)itr.leaf->position * desc->recordSize;
    ZOQ_PageIterDestroy(&itr);
    return offset;
}

// The signal's type, and for generic signals its genericType, must be set before the call. A
// generic type that could not be had counts as data size 0.
uint32_t ZOQ_RecordSize(const ZOQ_Signal *signal, uint32_t resolution) {
    uint32_t raw, sum;
    if (signal->type == ZOQ_KindGeneric) {
        const ZOQ_GenericType *type = signal->genericType;
        raw = type != nullptr ? type->rawDataSize : 0;
        sum = type != nullptr ? type->sumDataSize : 0;
    } else if (signal->type < ZOQ_ItemKindCount) {
        raw = ZOQ_RawDataSize[signal->type];
        sum = ZOQ_SumDataSize[signal->type];
    } else {
        gen_warning("unknown item type: %u", (unsigned)signal->type);
        raw = sum = 0;
    }
    // Summary records are sized as the writer sizes them, for generic types too.
    return resolution == 0 ? ZOQ_RawRecordSize(raw) : ZOQ_SummaryRecordSize(raw, sum);
}

namespace {

// Declared ahead because poll_revision and reload call each other through open_and_read. The
// recursion ends after one round: reload clears f->loaded, and the inner poll takes the reload
// branches only when it is set.
uint32_t reload(ZOQ_File *f);

// Whether two metadata blocks are the same block as an append leaves it:
// byte for byte but for the flag that marks a revision reopenable while
// streaming, which is set in place.
bool same_block(const uint8_t *now, const uint8_t *read) {
    // The comparison splits the block into its first word and the rest, which is right only while
    // the flags are that first word.
    static_assert(ZOQ_MetadataFlagsOffset == 0);
    constexpr uint32_t kRest = ZOQ_MetadataFlagsOffset + 4;
    const uint32_t mask = ~(uint32_t)ZOQ_MetadataReopenWhileStreaming;
    return (ZOQ_GetU32(now) & mask) == (ZOQ_GetU32(read) & mask) &&
           std::memcmp(now + kRest, read + kRest, ZOQ_MetadataSize - kRest) == 0;
}

// A poll without its line in the load log.
uint32_t poll_revision(ZOQ_File *f) {
    if (f->fd < 0) return ZOQ_PollError; // a reload that failed left no file
    // Another file renamed over the path: the descriptor holds a file that
    // the path no longer names. A path that names no file keeps the one open.
    if (f->loaded && ZOQ_PathNamesOtherFile(f->path, &f->identity)) return reload(f);
    // Kept from before the new block replaces them, to tell at the end whether the valid range or
    // the item count changed.
    uint64_t oldValidFrom = f->metadata.validFromTsc;
    uint32_t oldTotal = f->totalItems;
    bool noItems = f->totalItems == 0;

    ZOQ_Header header;
    uint64_t fileSize;
    // Without items there is nothing to fall back on, so the header gets more attempts. With
    // items, one try is enough.
    int agreed =
        ZOQ_ReadHeader(f->fd, noItems ? ZOQ_HeaderAttemptsFirstLoad : kAttemptsLater, &header, &fileSize);
    if (agreed < 0) return ZOQ_PollError;
    // The header was being rewritten. With items loaded this is not an error: 0 reports no change
    // and the next poll tries again.
    if (agreed == 0) return noItems ? (uint32_t)ZOQ_PollError : 0u;
    // A file that ends before the block of the revision in use no longer
    // holds it, and one that holds other bytes there does not hold it
    // either: it was written anew in place.
    uint8_t inUse[ZOQ_MetadataSize];
    if (f->loaded) {
        if (fileSize < f->revision + ZOQ_MetadataSize) return reload(f);
        read_at(f->fd, fileSize, f->revision, inUse, ZOQ_MetadataSize);
        if (!same_block(inUse, f->metadataBytes)) return reload(f);
    }
    f->header = header;
    if (!ZOQ_ValidateHeader(&header, fileSize)) return ZOQ_PollError;
    // A requested revision that is already loaded never changes, so nothing is read again. The
    // checks for a replaced file come first, so that a replacement is still noticed.
    if (f->loaded && f->requestedRevision != 0 && f->requestedRevision == f->revision) return 0;
    uint64_t offset;
    if (!ZOQ_FindRevision(f->fd, &header, f->requestedRevision, &offset)) return ZOQ_PollError;

    // The block is checked in full before anything of the revision in use
    // changes. The block in use was read just now.
    uint32_t bits = ZOQ_PollMetadataRead;
    uint8_t block[ZOQ_MetadataSize];
    // Takes the bytes just compared, so the block decoded is the very one that was checked.
    if (f->loaded && offset == f->revision)
        std::memcpy(block, inUse, ZOQ_MetadataSize);
    else
        read_at(f->fd, fileSize, offset, block, ZOQ_MetadataSize);
    ZOQ_Metadata md;
    ZOQ_MetadataDecode(&md, block);
    ZOQ_ReaderTimeBase(&md);
    if (!ZOQ_ValidateMetadata(&md)) return bits | ZOQ_PollError;
    // Every revision of a file has its uniquifier: another one is another file.
    if (f->loaded && md.fileUniquifier != f->metadata.fileUniquifier) return reload(f);
    uint32_t largest = md.rawPageSize;
    if (md.branchPageSize > largest) largest = md.branchPageSize;
    if (md.sumPageSize > largest) largest = md.sumPageSize;
    // String chunks are read whole, so the page buffers must hold one.
    uint32_t pageBuffer = largest > ZOQ_ChunkSize(md.rawPageSize) ? largest : ZOQ_ChunkSize(md.rawPageSize);
    // The cache's buffers are sized once, by the first revision accepted into them, so larger
    // pages would not fit. The poll fails and the revision in use stays.
    if (f->pageCache != nullptr &&
        (pageBuffer > f->pageCache->pageBufferSize || largest > f->largestPageSize)) {
        gen_error("ZOQ: Page size larger than in the first revision: %u", largest);
        return bits | ZOQ_PollError;
    }
    if (!ZOQ_TablesFitFile(&md, fileSize)) return bits | ZOQ_PollError;
    if (f->pageCache == nullptr) {
        f->largestPageSize = largest;
        f->pageCache = ZOQ_PageCacheCreate(f->fd, pageBuffer,
                                           cvtswitch.value[CVT_UseSmallPageCache] ? ZOQ_PageCacheSmallMaxPages
                                                                                  : ZOQ_PageCacheMaxPages);
    } else {
        // Pages cached by an earlier poll may have been extended since, as the file can still be
        // growing; the candidate's records must be read anew.
        ZOQ_PageCacheClear(f->pageCache);
    }
    // A file only grows while it is written, so the size measured now bounds
    // every offset of this revision and of the one in use.
    ZOQ_PageCacheSetLimit(f->pageCache, fileSize);
    // Both point into the signals array, which is refilled below and may move. When the candidate
    // is refused after this, the next lookup simply finds them again.
    f->lastVas = f->lastAlias = nullptr;
    if (!items_fit(f, &md, fileSize)) return bits | ZOQ_PollError;

    // Accept the block.
    ZOQ_Metadata previous = f->metadata;
    f->metadata = md;
    int32_t growths = ZOQ_StringStreamsSetup(&f->strings, &f->metadata, f->pageCache);
    if (growths < 0) {
        f->metadata = previous;
        // The failed setup may have touched the streams, so they are set up again for the restored
        // metadata. On a first load there is no earlier revision to return to.
        if (f->loaded) ZOQ_StringStreamsSetup(&f->strings, &f->metadata, f->pageCache);
        return bits | ZOQ_PollError;
    }
    if (growths > 0) bits |= ZOQ_PollConstTextGrown;
    f->revision = offset;
    // The raw bytes are kept so that the next poll can compare them with the file through
    // same_block.
    std::memcpy(f->metadataBytes, block, ZOQ_MetadataSize);
    f->fileSize = fileSize;
    f->loaded = 1;
    // Must precede the time conversions below and load_item, whose signal times use this
    // conversion.
    ZOQ_TimeConvInit(&f->conv, md.frequency, md.tscOrigin);

    uint64_t total = 0;
    for (uint32_t k = 0; k < ZOQ_ItemKindCount; k++) {
        ZOQ_TreeGeometry(&f->metadata, &f->itemTables[k], &f->metadata.items[k], ZOQ_ItemRecordSize, false);
        uint64_t n = f->metadata.items[k].numEntries;
        total += n;
        // Arrays only grow. A revision with fewer items keeps the larger array, and the number in
        // use is the metadata's numEntries.
        if (f->itemCapacity[k] < n) {
            f->items[k] =
                static_cast<ZOQ_Item *>(ZOQ_GrowArray(f->items[k], (uint32_t)(n * sizeof(ZOQ_Item)),
                                                      (uint32_t)(f->itemCapacity[k] * sizeof(ZOQ_Item)), 1));
            f->itemCapacity[k] = (uint32_t)n;
        }
        // Covers the whole capacity, so that slots above the new count do not keep pointers to
        // signals that now belong to other items.
        for (uint32_t i = 0; i < f->itemCapacity[k]; i++)
            f->items[k][i].signal = nullptr;
    }
    f->totalItems = (uint32_t)total;
    // Growing may move the array, so a ZOQ_Signal pointer obtained before a poll must be fetched
    // again after it.
    if (f->signalCapacity < total) {
        f->signals =
            static_cast<ZOQ_Signal *>(ZOQ_GrowArray(f->signals, (uint32_t)(total * sizeof(ZOQ_Signal)),
                                                    (uint32_t)(f->signalCapacity * sizeof(ZOQ_Signal)), 1));
        f->signalCapacity = (uint32_t)total;
    }
    f->signalCount = 0;
    bits |= ZOQ_PollItemsReloaded;

    ZOQ_TreeGeometry(&f->metadata, &f->enumTable, &f->metadata.enums, ZOQ_EnumRecordSize, false);
    ZOQ_TreeGeometry(&f->metadata, &f->genericTable, &f->metadata.genericTypes, ZOQ_FieldRecordSize, false);

    // One slot more than there are enums, so the arrays exist even when the revision has none.
    uint32_t enumsNeeded = (uint32_t)f->metadata.enums.numEntries + 1;
    if (f->enumBufferSize < enumsNeeded) {
        f->enums =
            static_cast<ZOQ_Enum *>(ZOQ_GrowArray(f->enums, (uint32_t)(enumsNeeded * sizeof(ZOQ_Enum)),
                                                  (uint32_t)(f->enumBufferSize * sizeof(ZOQ_Enum)), 1));
        f->enumLoaded =
            static_cast<uint8_t *>(ZOQ_GrowArray(f->enumLoaded, enumsNeeded, f->enumBufferSize, 1));
        f->enumBufferSize = enumsNeeded;
    }
    // Marks the enums as not loaded so that their contents are taken from the new revision; the
    // array itself is kept.
    std::memset(f->enumLoaded, 0, f->enumBufferSize);
    uint64_t types = f->metadata.genericTypes.numEntries;
    // Types already read are kept from poll to poll; only the new tail starts as null, meaning not
    // read yet.
    if (f->genericTypeCapacity < types) {
        f->genericTypes = static_cast<ZOQ_GenericType **>(
            ZOQ_GrowArray(f->genericTypes, (uint32_t)(types * sizeof(ZOQ_GenericType *)),
                          (uint32_t)(f->genericTypeCapacity * sizeof(ZOQ_GenericType *)), 1));
        f->genericTypeCapacity = types;
    }

    // The wall time at the TSC origin, and the times of the first and last TSC.
    Time sinceOrigin;
    // Goes back from a known pair of TSC and wall time. If the wall time is 100 s at a TSC 40 s
    // after the origin, the origin lies at 60 s. This must come before load_item, which copies the
    // result into each signal.
    ZOQ_TscToTime(&sinceOrigin, f, f->metadata.absoluteTsc);
    Time_Sub(&f->originWallTime, f->metadata.absoluteTime, sinceOrigin);
    ZOQ_TscToTime(&f->firstTime, f, f->metadata.firstTsc);
    ZOQ_TscToTime(&f->lastTime, f, f->metadata.lastTsc);

    if (f->metadata.validFromTsc != oldValidFrom) bits |= ZOQ_PollValidFromChanged;
    if (f->totalItems != oldTotal) bits |= ZOQ_PollItemCountChanged;

    // A scale below 2 never divides the window (the load refuses it).
    f->levels = 0;
    if (f->metadata.resolutionScale >= 2) {
        // Counts how often the window divides by the scale before it is no longer above it. A
        // window of 1024 with scale 16 goes 1024, 64, 4 and gives 2 levels.
        for (uint32_t v = f->metadata.windowBucketSize; f->metadata.resolutionScale < v;
             v /= f->metadata.resolutionScale)
            f->levels++;
    }

    for (uint32_t k = 0; k < ZOQ_ItemKindCount; k++)
        for (uint32_t i = 0; i < f->metadata.items[k].numEntries; i++)
            load_item(f, k, i);
    // Only now does every item have its signal, which following the references between items
    // requires.
    link_address_spaces(f);
    return bits;
}

// Opens the file's path and reads its revision as a load does, the poll
// written to the load log with logPoll.
uint32_t open_and_read(ZOQ_File *f, bool logPoll) {
    // Cleans up nothing on failure; the caller must do so, as ZOQ_LoadFile and reload do.
    f->fd = ZOQ_OpenReadOnly(f->path, &f->identity);
    if (f->fd < 0) return ZOQ_PollError;
    if (logPoll) log_line(f, "POLL    \n");
    uint32_t bits = poll_revision(f);
    if (bits & ZOQ_PollError) return bits;
    // Checked before the resolution table is filled, because its buckets and masks are powers of
    // this scale.
    if (!ZOQ_ResolutionScaleValid(f->metadata.resolutionScale)) {
        stderr_line(ZOQ_ResolutionScaleError, "\n");
        return ZOQ_PollError;
    }
    fill_resolution_table(f);
    return bits;
}

// The path holds another file than the one the revision in use was read
// from: nothing read from the old one is kept (its pages, read-ahead, texts,
// enums, items), and the path is opened and read anew as a load reads it.
// When that fails, the file holds no revision, as a failed load leaves none.
uint32_t reload(ZOQ_File *f) {
    // Clearing f->loaded here also makes the poll inside open_and_read behave as a first load.
    reset_contents(f);
    // No second log line: the poll that led here has already written its own.
    uint32_t bits = open_and_read(f, false);
    // A failed attempt may have left a descriptor or a page cache, so the file is cleared again.
    // Its fd of -1 then makes later polls return an error.
    if (bits & ZOQ_PollError) reset_contents(f);
    return bits;
}

} // namespace

// Returns the ZOQ_Poll bits of what happened, or 0 when nothing new was taken. An error does not
// always mean that the old data is gone: a refused block leaves the revision in use, while a
// failed reload leaves none.
uint32_t ZOQ_PollFile(ZOQ_File *f) {
    log_line(f, "POLL    \n");
    return poll_revision(f);
}

// Returns null when the path cannot be read or the revision is refused. Otherwise the caller owns
// the file and releases it with ZOQ_FreeFile.
ZOQ_File *ZOQ_LoadFile(const char *path) {
    if (!ZOQ_PathReadable(path)) return nullptr;
    auto *f = static_cast<ZOQ_File *>(gen_calloc_hook(1, sizeof(ZOQ_File)));
    // Set before anything can fail, because ZOQ_FreeFile closes the descriptor and a zeroed field
    // would name descriptor 0.
    f->fd = -1;
    if (cvtswitch.value[CVT_GenerateQMT]) {
        f->loadLog = gen_fopen_noinherit("log.qmt", "w+");
        if (f->loadLog != nullptr) {
            gen_fprintf(f->loadLog, "LOAD    %s\n", path);
            fflush(f->loadLog);
        }
    }
    f->path = gen_strdupf("%s", path);
    f->requestedRevision = 0;
    ZOQ_StringStreamsInit(&f->strings);
    // ZOQ_FreeFile copes with a partly loaded file, as unfilled fields are still zero from the
    // allocation.
    if (open_and_read(f, true) & ZOQ_PollError) {
        ZOQ_FreeFile(f);
        return nullptr;
    }
    return f;
}

// The last log line is written before the log is closed; the path and the struct go after the
// contents, which release_contents reaches through the struct.
void ZOQ_FreeFile(ZOQ_File *f) {
    if (f == nullptr) return;
    if (f->loadLog != nullptr) {
        log_line(f, "FREE    \n");
        fclose(f->loadLog);
    }
    release_contents(f);
    gen_free_hook(f->path);
    gen_free_hook(f);
}

uint64_t ZOQ_GetStreamRevision(const ZOQ_File *f) {
    return f->revision;
}

// Only notes the wish; the next poll acts on it. The request also survives a reload.
void ZOQ_SetStreamRevision(ZOQ_File *f, uint64_t revision) {
    f->requestedRevision = revision;
}

// Looks for a newer revision without loading it: read the sequence, read the whole header, then
// compare the two sequences. Any doubt gives the revision in use, which callers see as no change.
// The offset returned is not validated; that is left to a poll.
uint64_t ZOQ_PeekRevision(ZOQ_File *f) {
    if (f->fd < 0) return f->revision; // a reload that failed left no file
    uint8_t word[4];
    // Starts out as busy, so the word never holds a sequence that was not read from the file.
    ZOQ_PutU32(word, ZOQ_SequenceBusy);
    ZOQ_Seek(f->fd, ZOQ_HeaderSequenceOffset, SEEK_SET);
    if (ZOQ_SafeRead(f->fd, word, 4) != 4) return f->revision;
    uint32_t first = ZOQ_GetU32(word);
    if (first == ZOQ_SequenceBusy) return f->revision;
    uint8_t bytes[ZOQ_HeaderSize];
    ZOQ_Seek(f->fd, 0, SEEK_SET);
    if (ZOQ_SafeRead(f->fd, bytes, ZOQ_HeaderSize) != ZOQ_HeaderSize) return f->revision;
    ZOQ_Header h;
    ZOQ_HeaderDecode(&h, bytes);
    // A different sequence means that the header was rewritten between the two reads, so its
    // offset may be half old and half new.
    return h.sequence == first ? h.metadataOffset : f->revision;
}

// Polls first so that the flag goes to the latest revision the file can take. The word is then
// changed in place in the file and in memory. same_block leaves this flag out, so the next poll
// does not take the block for another file's.
void ZOQ_AllowReopenWhileStreaming(ZOQ_File *f) {
    ZOQ_PollFile(f);
    f->metadata.flags |= ZOQ_MetadataReopenWhileStreaming;
    // Zero means that no revision is loaded, and writing would then land at the start of the file.
    if (f->revision != 0)
        ZOQ_OverwriteWord(f->path, f->revision + ZOQ_MetadataFlagsOffset, f->metadata.flags);
}

// The array belongs to the file; the caller must not free it and should fetch it again after a
// poll, which may move or refill it.
uint32_t ZOQ_GetSignals(ZOQ_File *f, ZOQ_Signal **array) {
    log_line(f, "SIGNALS \n");
    if (array != nullptr) *array = f->signals;
    return f->signalCount;
}

// A negative index is refused before the cast, which would turn it into a huge number.
ZOQ_Signal *ZOQ_GetItem(ZOQ_File *f, uint8_t kind, int32_t index) {
    if (kind >= ZOQ_ItemKindCount || index < 0) return nullptr;
    return ZOQ_GetItemByIndex(f, kind, (uint64_t)index);
}

// Compared with the revision's count and not with the capacity, since slots above the count have
// no signal.
ZOQ_Signal *ZOQ_GetItemByIndex(ZOQ_File *f, uint32_t kind, uint64_t index) {
    if (kind >= ZOQ_ItemKindCount || index >= f->metadata.items[kind].numEntries) return nullptr;
    return f->items[kind][index].signal;
}

// Finds the address space signal for an id, following aliases. It tries the last address space
// found, then the last alias, then searches the address spaces and finally the events. Null means
// that the id leads to no address space. The two remembered signals are cleared at each poll.
ZOQ_Signal *ZOQ_FindVasItem(ZOQ_File *f, uint64_t id) {
    // Aliases were checked for cycles at load; the bound keeps a lookup finite anyway.
    for (uint32_t hops = 0; hops <= f->signalCount; hops++) {
        if (f->lastVas != nullptr && f->lastVas->ownerId == id) return f->lastVas;
        const ZOQ_ItemRecord *alias = f->lastAlias ? &f->lastAlias->item->record : nullptr;
        if (alias != nullptr && ZOQ_ItemGetU64(alias, ZOQ_ItemOwnerIdAt) == id) {
            id = ZOQ_ItemGetU64(alias, ZOQ_ItemVasIdAt);
            continue;
        }
        bool followed = false;
        uint64_t n = f->metadata.items[(uint32_t)ZOQ_KindAddressSpace].numEntries;
        for (uint64_t i = 0; i < n; i++) {
            ZOQ_Signal *s = f->items[ZOQ_KindAddressSpace][i].signal;
            if (s->ownerId == id) {
                f->lastVas = s;
                return s;
            }
        }
        // Reached only when no address space has the id. For id 9 and an event with owner id 9 and
        // address space id 4, the id becomes 4 and the outer loop starts over, now looking for
        // address space 4.
        n = f->metadata.items[ZOQ_KindEvent].numEntries;
        for (uint64_t i = 0; i < n && !followed; i++) {
            ZOQ_Signal *s = f->items[ZOQ_KindEvent][i].signal;
            uint64_t a = ZOQ_ItemGetU64(&s->item->record, ZOQ_ItemOwnerIdAt);
            uint64_t b = ZOQ_ItemGetU64(&s->item->record, ZOQ_ItemVasIdAt);
            if (a != b && a == id) {
                f->lastAlias = s;
                id = b;
                followed = true;
            }
        }
        if (!followed) return nullptr;
    }
    return nullptr;
}

uint64_t ZOQ_GetFileUniquifier(const ZOQ_File *f) {
    return f->metadata.fileUniquifier;
}

// Returns 0 when complete and -1 when there is too little to go on. Each of up to five older
// blocks gives a rate measured up to now, and their mean gives the estimate. At 60 percent and
// time 30, blocks at 40 percent, time 20 and 30 percent, time 15 both give 2, so 40 / 2 = 20
// remain.
double ZOQ_EstimateRemainingTime(ZOQ_File *f) {
    const ZOQ_Metadata &md = f->metadata;
    if (md.percentComplete >= 100.0f) return 0.0;
    // Written as a negated condition so that a NaN also ends here.
    if (!(md.percentComplete > 0.0f && md.publishTime > 0.0 && md.previousMetadataOffset != 0)) return -1.0;
    double rates[5];
    uint32_t n = 0;
    uint64_t at = md.previousMetadataOffset;
    for (uint32_t blocks = 0; blocks < 5 && at != 0; blocks++) {
        // The size is compared first because the subtraction is unsigned and would wrap for a file
        // shorter than one block.
        if (f->fileSize < ZOQ_MetadataSize || at > f->fileSize - ZOQ_MetadataSize) break;
        ZOQ_Metadata older;
        ZOQ_ReadMetadata(f->fd, at, &older);
        if (older.previousMetadataOffset == 0) break; // the first publish
        rates[n++] = ((double)md.percentComplete - (double)older.percentComplete) /
                     (md.publishTime - older.publishTime);
        // Offsets must decrease from block to block; otherwise the same blocks could be counted
        // again. The rate already taken still counts.
        if (older.previousMetadataOffset >= at) break; // a chain must go backwards
        at = older.previousMetadataOffset;
    }
    // A single rate is not considered enough for an estimate.
    if (n < 2) return -1.0;
    double sum = 0.0;
    for (uint32_t i = 0; i < n; i++)
        sum += rates[i];
    return (100.0 - (double)md.percentComplete) / (sum / n);
}

uint64_t ZOQ_StatusSignatureBit(const ZOQ_File *f, const ZOQ_Signal *signal) {
    (void)f;
    return ZOQ_SignatureOfInt(signal->item->index);
}

// The cache is owned by the file. A reload destroys it and makes another, so the pointer must not
// be kept across polls.
ZOQ_PageCache *ZOQ_GetPageCache(ZOQ_File *f) {
    return f->pageCache;
}

const char *ZOQ_GetString(ZOQ_File *f, ZOQ_StringId id) {
    return ZOQ_StringsGet(&f->strings, id);
}

bool ZOQ_DecodeString(ZOQ_File *f, ZOQ_StringId id, char *dest) {
    return ZOQ_StringsDecode(&f->strings, id, dest);
}

uint64_t ZOQ_GetStringBytes(ZOQ_File *f, uint64_t *constBytes, uint64_t *ephemeralBytes) {
    return ZOQ_StringsBytes(&f->strings, constBytes, ephemeralBytes);
}

// This and the following overloads use the conversion of the revision in use, which each accepted
// poll sets again from the metadata's frequency and origin.
void ZOQ_TscToTime(Time *out, const ZOQ_File *f, uint64_t tsc) {
    ZOQ_TscToTime(out, &f->conv, tsc);
}
void ZOQ_TicksToTime(Time *out, const ZOQ_File *f, uint64_t ticks) {
    ZOQ_TicksToTime(out, &f->conv, ticks);
}
int64_t ZOQ_TimeToTscEx(const ZOQ_File *f, Time t, uint8_t addOrigin, uint8_t roundUp) {
    return ZOQ_TimeToTscEx(&f->conv, t, addOrigin, roundUp);
}
int64_t ZOQ_TimeToTsc(const ZOQ_File *f, Time t) {
    return ZOQ_TimeToTsc(&f->conv, t);
}
int64_t ZOQ_TimeToTscUp(const ZOQ_File *f, Time t) {
    return ZOQ_TimeToTscUp(&f->conv, t);
}
int64_t ZOQ_DurationToTicks(const ZOQ_File *f, Time t) {
    return ZOQ_DurationToTicks(&f->conv, t);
}
