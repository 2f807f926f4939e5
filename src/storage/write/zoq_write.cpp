#include "storage/write/zoq_write.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/genalloc.h"
#include "foundation/genformat.h"
#include "foundation/geninit.h"
#include "foundation/genstr.h"
#include "foundation/gensys.h"
#include "foundation/gentime.h"
#include "foundation/velor.h"
#include "storage/common/cvtswitch.h"
#include "storage/format/zoq_lz.h"
#include "storage/format/zoq_strings.h"
#include "storage/read/zoq_bounds.h"
#include "storage/read/zoq_iter.h"
#include "storage/read/zoq_page_cache.h"
#include "storage/read/zoq_read.h"
#include "storage/write/zoq_write_hooks.h"
#include "storage/write/zoq_write_items.h"
#include "storage/write/zoq_write_strings.h"

ZOQWrite_State zoqFile;
ZOQWrite_Settings zoqSettings;

namespace {

constexpr uint32_t kInterfaceVersion = 9;
constexpr uint32_t kMessageWindow = 25;
constexpr uint64_t kMaxSafeTsc = 0x7FFFFFFFFFFFFFFFull;
// Block offsets inside a chunk have 19 bits, and a chunk is at least a raw
// page: larger raw pages would corrupt the string-block records.
// Every page size is bounded: readers refuse larger pages.
constexpr long long kMaxPageSize = ZOQ_MaxPageSize;

// What ZOQWrite_Init installs, and what it found there, for ZOQWrite_Release
// to give back.
struct Limiter {
    bool initialized = false;
    gen_message_fn handler = gen_vmessage;
    uint32_t count = 0;
    gen_message_fn outer = nullptr;  // the message hook before ZOQWrite_Init
    cvtswitch_table outerSwitches{}; // the converter switches before it
} g_limiter;

double now_seconds() {
    gen_timeval t{0, 0};
    if (gen_time_now(&t) != 0) return -1.0;
    return static_cast<double>(t.sec) + static_cast<double>(t.usec) / 1e6;
}

// Exact log2 of a resolution scale the reader takes (a power of two from 2
// on); anything else ends the process before a file the reader would refuse
// is written.
uint32_t log2_exact(uint32_t v) {
    if (!ZOQ_ResolutionScaleValid(v)) gen_fatal(1, "bucket size must be a power of 2");
    uint32_t n = 0;
    while ((1u << n) != v) n++;
    return n;
}

uint64_t pow_u64(uint64_t base, uint32_t exponent) {
    uint64_t r = 1;
    while (exponent--) r *= base;
    return r;
}

void build_resolution_table(ZOQWrite_State &s) {
    s.scaleLog2 = log2_exact(s.resolutionScale);
    s.resolutionTable[0] = ZOQWrite_ResolutionInfo{};
    for (uint32_t r = 1; r < ZOQWrite_ResolutionTableSize; r++) {
        ZOQWrite_ResolutionInfo &info = s.resolutionTable[r];
        info.bucketTicks = pow_u64(s.resolutionScale, r - 1);
        info.shift = (r - 1) * s.scaleLog2;
        info.mask = info.shift >= 64 ? ~0ull : (1ull << info.shift) - 1;
        info.windowTicks = info.shift >= 64 ? 0 : static_cast<uint64_t>(s.windowBucketSize) << info.shift;
    }
}

void reset_state() {
    ZOQWrite_FreeState();
    ZOQWrite_State &s = zoqFile;
    if (zoqSettings.escapeStrings) {
        ZOQWrite_BuildEscapeTable(s.escapeTable);
        s.escaping = 1;
    }
}

// The marker's path, made on first use and kept with the state: the
// put-back recreates the marker without allocating.
const char *ready_path() {
    if (zoqFile.readyPath == nullptr) zoqFile.readyPath = ZOQ_ReadyMarkerPath(zoqFile.path);
    return zoqFile.readyPath;
}

void remove_ready_marker() {
    if (!zoqSettings.createReadyFile || zoqFile.path == nullptr) return;
    zoqFile.markerRemoved = ZOQWrite_OsRemove(ready_path());
}

void create_tables(bool reopen) {
    ZOQWrite_State &s = zoqFile;
    ZOQ_Metadata &m = s.metadata;
    for (uint32_t k = 0; k < ZOQ_ItemKindCount; k++)
        s.itemTables[k] =
            ZOQ_TreeCreate(reopen, &s.fw, &m.items[k], 0, ZOQ_ItemRecordSize, m.rawPageSize, m.branchPageSize);
    s.constStream = ZOQ_CompressedStreamCreate(reopen, &s.fw, &m.constStrings, m.rawPageSize, m.branchPageSize);
    s.ephemeralStream = ZOQ_CompressedStreamCreate(reopen, &s.fw, &m.ephemeralStrings, m.rawPageSize, m.branchPageSize);
    s.enumTable = ZOQ_TreeCreate(reopen, &s.fw, &m.enums, 0, ZOQ_EnumRecordSize, m.rawPageSize, m.branchPageSize);
    s.genericTypeTable =
        ZOQ_TreeCreate(reopen, &s.fw, &m.genericTypes, 0, ZOQ_FieldRecordSize, m.rawPageSize, m.branchPageSize);
}

// State set-up for a new file.
void init_state() {
    reset_state();
    ZOQ_TreeClearOverflow();
    ZOQWrite_State &s = zoqFile;
    s.itemCapacity = zoqSettings.initialItemBuffer;
    s.items.reserve(s.itemCapacity);
    s.handleCounter = 1;
    s.publishInterval = 0.5;
    s.windowBucketSize = zoqSettings.windowSize;
    s.minPointsPerWindow = zoqSettings.minPointsPerWindow;
    s.resolutionScale = zoqSettings.resolutionScale;
    build_resolution_table(s);
    if (cvtswitch.value[CVT_WriteStats]) s.startTime = now_seconds();
    s.strings = ZOQ_StringTableCreate(zoqSettings.initialHashTable);
    ZOQ_HeaderInit(&s.header);
    s.fw.fileSize = ZOQ_HeaderPageSize;
    ZOQ_Metadata &m = s.metadata;
    m.flags = ZOQ_MetadataStreaming;
    m.frequency = 1;
    m.resolutionScale = s.resolutionScale;
    m.pageAlignment = 4096;
    m.windowBucketSize = s.windowBucketSize;
    m.minPointsPerWindow = s.minPointsPerWindow;
    m.rawPageSize = zoqSettings.rawPageSize ? zoqSettings.rawPageSize : 0x20000;
    m.sumPageSize = zoqSettings.sumPageSize ? zoqSettings.sumPageSize : 0x20000;
    m.branchPageSize = zoqSettings.branchPageSize ? zoqSettings.branchPageSize : 0x8000;
    double t = now_seconds();
    uint64_t bits;
    std::memcpy(&bits, &t, sizeof bits);
    gen_srand(static_cast<uint32_t>(bits >> 32) ^ static_cast<uint32_t>(bits));
    uint64_t hi = static_cast<uint32_t>(gen_rand());
    int64_t lo = gen_rand();
    m.fileUniquifier = hi << 32 | static_cast<uint64_t>(lo);
    s.keys = ZOQ_KeyTreeCreate();
    create_tables(false);
}

// ---- Reopen ----

// The first reason found to refuse a file that would read otherwise than
// as its writer wrote it, or otherwise after an append: reopen_failed
// reports it as "Cannot reopen PATH: REASON", a warning that leaves the
// caller going on.
std::string g_refusal;

__attribute__((format(printf, 1, 2))) bool refuse(const char *format, ...) {
    if (!g_refusal.empty()) return false;
    va_list args;
    va_start(args, format);
    char *reason = gen_vstrdupf(format, args);
    va_end(args);
    g_refusal = reason;
    gen_free_hook(reason);
    return false;
}

// Every page a revision names was written before its metadata block, which
// the append then writes over from the block's own page on: a page at or
// past the block is none of the revision's, and would read otherwise after.
constexpr const char *kPastMetadata = "ZOQ: Page at offset %llu lies past the revision's metadata block at %llu";

bool below_metadata(uint64_t offset, uint32_t size) {
    uint64_t limit = zoqFile.header.metadataOffset;
    if (limit >= size && offset <= limit - size) return true;
    return refuse(kPastMetadata, (unsigned long long)offset, (unsigned long long)limit);
}

// The same for the pages a continued tree writes again at its next flush.
bool kept_below_metadata(const ZOQ_TreeRoot *tree, const char *what) {
    if (ZOQ_TreeKeptPagesBelow(tree, zoqFile.header.metadataOffset)) return true;
    return refuse("ZOQ: The %s continues on a page past the revision's metadata block at %llu", what,
                  (unsigned long long)zoqFile.header.metadataOffset);
}

// A positioned read of the reopened file; the writer's descriptor position
// is unknown afterwards.
bool read_exact(uint64_t position, void *buffer, uint32_t length) {
    ZOQWrite_State &s = zoqFile;
    ZOQ_Seek(s.fw.fd, static_cast<int64_t>(position), SEEK_SET);
    int64_t got = ZOQ_SafeRead(s.fw.fd, buffer, length);
    s.fw.fdPos = ~0ull;
    return got == length;
}

// Walks the records of a tree of the reopened file.
struct TreeWalk {
    ZOQ_PageIterator itr{};
    ZOQ_StreamDescriptor desc{};
    ZOQ_StreamRef ref{};
    bool ok = false;
    TreeWalk(ZOQ_PageCache *cache, const ZOQ_StreamRef &r, uint32_t recordSize, uint64_t first = 0) : ref(r) {
        ZOQ_TreeGeometry(&zoqFile.metadata, &desc, &ref, recordSize, false);
        ok = first < ref.numEntries && ZOQ_PageIterInitAtIndex(&itr, cache, &desc, first);
    }
    ~TreeWalk() {
        if (itr.valid) ZOQ_PageIterDestroy(&itr);
    }
    const uint8_t *current() { return ok ? ZOQ_PageIterCurrent(&itr) : nullptr; }
    uint64_t position() const { return itr.leaf->pageOffset + uint64_t(itr.leaf->position) * desc.recordSize; }
    bool next() { return ok = ok && ZOQ_PageIterNext(&itr); }
};

// Where the chunks of both string streams lie. A chunk is a region of
// ZOQ_ChunkSize bytes that its stream's writer takes at the end of the file
// past the header page, so two chunks are one (the same offset in one
// stream) or lie apart: a block naming a chunk that overlaps another, or the
// header page, names bytes that no stream's writer packed there, which a
// lookup decodes as other text.
struct ChunkPlace {
    uint64_t offset;
    uint64_t block; // the first block of its stream that names it
    bool isConst;
};

void note_chunk(std::vector<ChunkPlace> &chunks, const ZOQ_BlockRecord &b, uint64_t index, bool isConst) {
    if (!chunks.empty() && chunks.back().offset == b.chunkOffset && chunks.back().isConst == isConst) return;
    chunks.push_back({b.chunkOffset, index, isConst});
}

// False with the reason for the first chunk, in file order, that starts in
// the header page or runs into the next one.
bool chunks_apart(std::vector<ChunkPlace> chunks) {
    const uint64_t size = ZOQ_ChunkSize(zoqFile.metadata.rawPageSize);
    std::sort(chunks.begin(), chunks.end(), [](const ChunkPlace &a, const ChunkPlace &b) {
        return a.offset != b.offset ? a.offset < b.offset : a.isConst > b.isConst;
    });
    for (size_t i = 0; i < chunks.size(); i++) {
        const ChunkPlace &c = chunks[i];
        const ChunkPlace *next = i + 1 < chunks.size() ? &chunks[i + 1] : nullptr;
        if (next != nullptr && next->offset == c.offset && next->isConst == c.isConst) continue; // one chunk
        const bool overlaps = next != nullptr && next->offset - c.offset < size;
        if (c.offset >= ZOQ_HeaderPageSize && !overlaps) continue;
        return refuse("ZOQ: %s string block %llu names a chunk at %llu, where none starts",
                      c.isConst ? "Const" : "Ephemeral", (unsigned long long)c.block, (unsigned long long)c.offset);
    }
    return true;
}

// The chunks of the ephemeral stream's blocks, whose texts the reopen does
// not read: each below the metadata block.
bool ephemeral_chunks(ZOQ_PageCache *cache, std::vector<ChunkPlace> &chunks) {
    const uint32_t size = ZOQ_ChunkSize(zoqFile.metadata.rawPageSize);
    uint64_t index = 0;
    for (TreeWalk w(cache, zoqFile.metadata.ephemeralStrings.blocks, ZOQ_BlockRecordSize); w.ok; w.next(), index++) {
        ZOQ_BlockRecord b;
        ZOQ_BlockRecordDecode(&b, w.current());
        if (!below_metadata(b.chunkOffset, size)) return false;
        note_chunk(chunks, b, index, false);
    }
    return true;
}

// Interns the texts of the file's const stream at their own offsets. False
// with the reader's message when the stream would not read as written (a
// block whose raw range does not follow the one before it, a count its
// blocks do not end at), a chunk lies beyond the end of the file or past the
// metadata block, or it overlaps another chunk of either stream. Where a
// block's compressed bytes lie in its chunk is free: the reader decodes each
// from its own offset, and the append takes new chunks of its own.
bool reopen_const_strings(ZOQ_PageCache *cache) {
    ZOQWrite_State &s = zoqFile;
    s.strings = ZOQ_StringTableCreate(zoqSettings.initialHashTable);
    uint32_t chunkSize = ZOQ_ChunkSize(s.metadata.rawPageSize);
    std::string text;
    std::vector<uint8_t> chunk;
    uint8_t raw[ZOQ_LzMaxBlock];
    uint64_t textStart = 0;
    uint64_t blocksEnd = 0;
    const uint64_t faults = ZOQ_PageCacheFaults(cache);
    uint64_t compressed = 0;
    uint64_t index = 0;
    std::vector<ChunkPlace> chunks;
    for (TreeWalk w(cache, s.metadata.constStrings.blocks, ZOQ_BlockRecordSize); w.ok; w.next(), index++) {
        ZOQ_BlockRecord b;
        ZOQ_BlockRecordDecode(&b, w.current());
        // The table takes each text at the next position, which is its
        // offset only while every block follows the one before it.
        if (!ZOQ_StringBlockFollows(&b, blocksEnd, true)) return false;
        blocksEnd += b.rawLength;
        if (!ZOQ_BlockInChunk(&b, chunkSize))
            gen_fatal(1, "corrupt string block at %llu", (unsigned long long)b.rawOffset);
        // The chunk is read directly, but checked as the reader's lookup
        // checks the page it reads it as: one beyond the end of the file is
        // a fault of the cache, and the reopen is refused.
        if (ZOQ_PageCacheOutside(cache, b.chunkOffset, chunkSize)) {
            ZOQ_PageCacheReportOutside(cache, b.chunkOffset);
            return false;
        }
        if (!below_metadata(b.chunkOffset, chunkSize)) return false;
        note_chunk(chunks, b, index, true);
        uint32_t inSize = chunkSize - b.offsetInChunk;
        chunk.assign(inSize, 0);
        read_exact(b.chunkOffset + b.offsetInChunk, chunk.data(), inSize); // the last chunk may end early
        int32_t used =
            ZOQ_LzDecompress(chunk.data(), static_cast<int32_t>(inSize), raw, static_cast<int32_t>(b.rawLength));
        if (used < 0) gen_fatal(1, "corrupt string block at %llu", (unsigned long long)b.rawOffset);
        compressed += static_cast<uint64_t>(used);
        for (uint32_t i = 0; i < b.rawLength; i++) {
            if (raw[i] != 0) {
                if (text.size() < ZOQ_MaxInternedLength) text.push_back(static_cast<char>(raw[i]));
                continue;
            }
            uint32_t hash = ZOQ_HashString(text.c_str());
            ZOQ_StringTableAdd(s.strings, text.c_str(), hash, ZOQ_MakeStringId(textStart, false, hash));
            textStart = b.rawOffset + i + 1;
            text.clear();
        }
    }
    // A walk cut short by a page beyond the end of the file has its message.
    if (ZOQ_PageCacheFaults(cache) != faults) return false;
    if (!ZOQ_StringStreamEnds(&s.metadata.constStrings, blocksEnd, true)) return false;
    if (!ephemeral_chunks(cache, chunks) || ZOQ_PageCacheFaults(cache) != faults || !chunks_apart(chunks))
        return false;
    if (compressed != s.metadata.constStrings.numCompressedBytes)
        return refuse("ZOQ: Const string blocks hold %llu compressed bytes, not %llu", (unsigned long long)compressed,
                      (unsigned long long)s.metadata.constStrings.numCompressedBytes);
    return true;
}

// The field records as the type reader takes them, each name also checked
// to lie inside its stream.
struct FieldSource {
    TreeWalk *walk;
    bool namesFit = true;
    static const uint8_t *current(void *c) { return static_cast<FieldSource *>(c)->walk->current(); }
    static bool next(void *c) {
        auto *fs = static_cast<FieldSource *>(c);
        ZOQ_FieldRecord record;
        ZOQ_FieldRecordLoad(&record, fs->walk->current());
        fs->namesFit = fs->namesFit && ZOQ_StringIdInStream(&zoqFile.metadata, record.nameId);
        return fs->walk->next();
    }
};

// Each type read is also made known to the check of the item records, which
// then need not read it again for the Generic items that name it. A field
// name outside its stream would read as an appended text: false with an
// error for the type that holds it.
bool reopen_generic_types(ZOQ_PageCache *cache, ZOQ_ItemCheck *check) {
    ZOQWrite_State &s = zoqFile;
    TreeWalk w(cache, s.metadata.genericTypes, ZOQ_FieldRecordSize);
    FieldSource fs{&w};
    ZOQ_FieldRecordSource source{&fs, FieldSource::current, FieldSource::next};
    while (w.ok) {
        uint64_t index = ZOQ_PageIterIndex(&w.itr);
        ZOQ_GenericType *type = ZOQ_GenericTypeRead(&source);
        if (type == nullptr) break;
        ZOQ_ItemCheckKnowGenericType(check, index, type);
        ZOQWrite_AddGenericType(index, type, index);
        if (!fs.namesFit) {
            gen_error("ZOQ: Generic type %llu does not fit the file", (unsigned long long)index);
            return false;
        }
    }
    // A type that the end of the table closes (its last field not marked
    // last) would take the fields appended after it as its own: its last
    // field is marked now, which changes nothing of how any revision reads
    // it, since each ends its table there.
    if (const uint8_t *last = ZOQ_TreeKeptLast(s.genericTypeTable)) {
        ZOQ_FieldRecord record;
        ZOQ_FieldRecordLoad(&record, last);
        if (!record.last) {
            record.last = 1;
            ZOQ_FieldRecordStore(ZOQ_TreeLastEntry(&s.fw, s.genericTypeTable), &record);
        }
    }
    return true;
}

// Bit 0 of the flag byte of enumeration index in the file's enum table.
bool enum_flag(ZOQ_PageCache *cache, uint32_t index) {
    TreeWalk w(cache, zoqFile.metadata.enums, ZOQ_EnumRecordSize, index);
    const uint8_t *r = w.current();
    if (r == nullptr) return false;
    ZOQ_EnumRecord e;
    ZOQ_EnumRecordDecode(&e, r);
    return (e.flagByte & 1) != 0;
}

void widen(int32_t &low, int32_t &high, int32_t depth) {
    if (low > high) {
        low = high = depth;
        return;
    }
    if (depth < low) low = depth;
    if (depth > high) high = depth;
}

ZOQWrite_Swt *reopen_swt(const ZOQWrite_Item *item, uint64_t handle) {
    ZOQ_Entry tdl{};
    tdl.type = ZOQ_TDL;
    tdl.isMetadata = 1;
    ZOQ_EntryTDL &d = tdl.data.tdl;
    d.id = item->rec.groupId;
    d.name = item->rec.name;
    ZOQWrite_Vas *vas = ZOQ_FindVasByHandle(ZOQ_ItemGetU64(&item->rec, ZOQ_ItemVasIdAt));
    d.vasId = vas ? vas->decl.data.adl.id : 0;
    d.statusEnum = ZOQ_ItemGetU16(&item->rec, ZOQ_ItemStatusEnumAt);
    d.word64 = ZOQ_ItemGetU64(&item->rec, ZOQ_ItemStatusWordAt);
    d.byte72 = ZOQ_ItemGetU8(&item->rec, ZOQ_ItemStatusByteAt);
    uint8_t bits = ZOQ_ItemGetU8(&item->rec, ZOQ_ItemStatusBitsAt);
    d.declared = bits & 1;
    d.hidden = (bits >> 1) & 1;
    d.word80 = ZOQ_ItemGetU64(&item->rec, ZOQ_ItemStatusTailAt);
    ZOQWrite_Swt *swt = ZOQWrite_NewSwt(&tdl);
    zoqFile.handleCounter--; // the record keeps the handle of the file
    swt->handle = handle;
    return swt;
}

// Rebuilds the registry records and key of one item read from the file.
void reopen_register(ZOQWrite_Item *item, uint32_t index, ZOQ_PageCache *cache) {
    ZOQWrite_State &s = zoqFile;
    ZOQ_ItemRecord &rec = item->rec;
    uint64_t id = rec.groupId;
    uint64_t owner = ZOQ_ItemGetU64(&rec, ZOQ_ItemOwnerIdAt);
    switch (rec.kind) {
    case ZOQ_KindVariable:
    case ZOQ_KindStringVariable:
        item->key = {id, ZOQ_ItemGetU64(&rec, ZOQ_ItemVasIdAt), 0};
        ZOQWrite_IndexItem(s.keys, index);
        break;
    case ZOQ_KindCore: {
        // A Core item names its hardware thread by its id, under which
        // references find it, and by the owner handle the reader groups the
        // thread's levels by; the u32 at 60 is its level. The u32 at 56 is
        // a number of its writer's own (ours repeats the thread's id there,
        // other writers give a core number) and names no thread.
        ZOQWrite_Hwt *hwt = ZOQ_FindHwt(id);
        if (hwt == nullptr) {
            ZOQ_Entry cdl{};
            cdl.type = ZOQ_CDL;
            cdl.data.cdl.id = id;
            cdl.data.cdl.name = rec.name;
            cdl.data.cdl.transType = ZOQWrite_ItemTransType(item);
            hwt = ZOQWrite_AddHwt(&cdl);
            s.handleCounter--;
            hwt->handle = owner;
        }
        item->key = {id, ZOQ_ItemGetU32(&rec, ZOQ_ItemCoreWordBAt), 0};
        ZOQWrite_RegisterItem(ZOQ_KindCore, &item->key, item);
        break;
    }
    case ZOQ_KindStatus:
    case ZOQ_KindEvent:
    case ZOQ_KindTransfer: {
        uint64_t second = 0;
        if (rec.kind == ZOQ_KindStatus &&
            enum_flag(cache, ZOQ_ItemGetU16(&rec, ZOQ_ItemStatusEnumAt) & 0x7FFF)) {
            if (owner == 0) {
                second = 4;
            } else if (ZOQWrite_Vas *vas = ZOQ_FindVasByHandle(owner)) {
                second = 2;
                id = vas->decl.data.adl.id;
            } else {
                second = 1;
                for (ZOQWrite_Hwt *hwt : s.hwtAll)
                    if (hwt->handle == owner) second = 3;
            }
        }
        item->key = {id, second, 0};
        if (second == 2) {
            ZOQ_FindVasByHandle(owner)->statusItem = index;
            break;
        }
        if (second == 3) {
            for (ZOQWrite_Hwt *hwt : s.hwtAll)
                if (hwt->handle == owner) hwt->binaryStatusItem = index;
            break;
        }
        if (second == 4) {
            s.systemLoadItem = index;
            break;
        }
        // Several tasks of a file may share an id over time: a task status
        // always makes its own record; the other items join the task of
        // their owner handle, or of their id.
        ZOQWrite_Swt *swt = ZOQ_FindSwtByHandle(owner);
        if (swt == nullptr && !(rec.kind == ZOQ_KindStatus && second == 0)) swt = ZOQ_FindSwt(id);
        if (swt == nullptr || (rec.kind == ZOQ_KindStatus && second == 0 && swt->statusItem != 0))
            swt = reopen_swt(item, owner);
        if (rec.kind == ZOQ_KindEvent) swt->eventItem = index;
        else if (rec.kind == ZOQ_KindTransfer) swt->transferItem = index;
        else if (second == 1) swt->binaryStatusItem = index;
        else swt->statusItem = index;
        break;
    }
    case ZOQ_KindCallstack: {
        int32_t depth = static_cast<int32_t>(ZOQ_ItemGetU32(&rec, ZOQ_ItemDepthAt));
        ZOQWrite_Swt *swt = ZOQ_FindSwtByHandle(owner);
        if (swt == nullptr) swt = ZOQ_FindSwt(id);
        if (swt == nullptr) swt = reopen_swt(item, owner);
        widen(swt->lowDepth, swt->highDepth, depth);
        item->key = {id, static_cast<uint64_t>(static_cast<int64_t>(depth)), 0};
        swt->callstackItems.push_back(index);
        swt->callstackSorted = 0;
        break;
    }
    case ZOQ_KindAddressSpace: {
        ZOQ_Entry adl{};
        adl.type = ZOQ_ADL;
        adl.data.adl.id = id;
        adl.data.adl.name = rec.name;
        adl.data.adl.wordA = ZOQ_ItemGetU64(&rec, ZOQ_ItemAsWordAAt);
        adl.data.adl.wordB = ZOQ_ItemGetU64(&rec, ZOQ_ItemAsWordBAt);
        adl.data.adl.exeName = ZOQ_NullStringId;
        auto *vas = new ZOQWrite_Vas{};
        vas->handle = owner;
        vas->valid = 1;
        vas->executable = ZOQ_NoIndex;
        ZOQ_ItemGetStreamRef(&rec, ZOQ_ItemMappingsAt, &item->subRef);
        TreeWalk w(cache, item->subRef, ZOQ_MappingRecordSize);
        if (const uint8_t *first = w.current()) {
            ZOQ_MappingRecord m;
            ZOQ_MappingRecordDecode(&m, first);
            for (size_t e = 0; e < s.executables.size(); e++) {
                ZOQWrite_Item *exeItem = ZOQ_ItemFromIndex(s.executables[e]->item);
                if (exeItem != nullptr && exeItem->tableIndex == (m.executable & 0xFFFFFFFFu)) {
                    adl.data.adl.exeName = exeItem->rec.name;
                    vas->executable = e;
                }
            }
        }
        vas->decl = adl;
        vas->item = index;
        s.vasAll.push_back(vas);
        s.vasIndex.push_back(vas);
        s.vasSorted = 0;
        item->key = {id, 0, 0};
        break;
    }
    case ZOQ_KindExecutable: {
        auto *exe = new ZOQWrite_Executable{};
        exe->key = ZOQ_StringIdIsNull(rec.name) ? ZOQ_NoIndex : ZOQ_StringIdOffset(rec.name);
        exe->item = index;
        ZOQ_ItemGetStreamRef(&rec, ZOQ_ItemFunctionsAt, &item->subRef);
        s.executables.push_back(exe);
        item->key = {exe->key, 0, 0};
        break;
    }
    case ZOQ_KindStack:
    case ZOQ_KindGeneric: {
        uint64_t group = ZOQ_ItemGetU64(&rec, ZOQ_ItemVasIdAt);
        int32_t depth = static_cast<int32_t>(ZOQ_ItemGetU32(&rec, ZOQ_ItemDepthAt));
        item->key = {id, group, static_cast<uint64_t>(static_cast<int64_t>(depth))};
        if (rec.kind == ZOQ_KindStack) {
            ZOQWrite_Stack *stack = nullptr;
            for (ZOQWrite_Stack *r : s.stacks)
                if (r->handle == owner) stack = r;
            if (stack == nullptr) {
                stack = ZOQWrite_AddStack(id, group);
                s.handleCounter--;
                stack->handle = owner;
                stack->name = rec.name;
            }
            widen(stack->lowDepth, stack->highDepth, depth);
            stack->items.push_back(index);
            stack->sorted = 0;
        } else {
            ZOQWrite_Generic *generic = nullptr;
            for (ZOQWrite_Generic *r : s.generics)
                if (r->handle == owner) generic = r;
            if (generic == nullptr) {
                generic = ZOQWrite_AddGeneric(id, group);
                s.handleCounter--;
                generic->handle = owner;
                generic->name = rec.name;
                generic->extra = ZOQ_ItemGetU64(&rec, ZOQ_ItemGenericTypeAt);
                generic->type = ZOQWrite_FindGenericType(generic->extra, nullptr);
            }
            item->genericType = generic->type;
            widen(generic->lowDepth, generic->highDepth, depth);
            generic->items.push_back(index);
            generic->sorted = 0;
        }
        break;
    }
    default:
        gen_warning("unhandled type: %u", rec.kind);
        break;
    }
}

// The largest registry handle an item record names: its owner (all kinds but
// Executable, whose field there is a tree reference) and, for variables,
// stacks and generics, its group.
uint64_t handles_in(const ZOQ_ItemRecord &rec) {
    uint64_t h = 0;
    if (rec.kind != ZOQ_KindExecutable) h = ZOQ_ItemGetU64(&rec, ZOQ_ItemOwnerIdAt);
    if (rec.kind == ZOQ_KindVariable || rec.kind == ZOQ_KindStringVariable || rec.kind == ZOQ_KindStack ||
        rec.kind == ZOQ_KindGeneric || rec.kind == ZOQ_KindStatus || rec.kind == ZOQ_KindEvent ||
        rec.kind == ZOQ_KindTransfer)
        h = std::max(h, ZOQ_ItemGetU64(&rec, ZOQ_ItemVasIdAt));
    return h;
}

// An item record as the close finishes it: a begin still open is closed, at
// the oldest data entry's time unless it was set, or as an item without data
// when there was none.
void final_record(ZOQ_ItemRecord &rec, bool beginSet) {
    if (!(rec.flags & ZOQ_ItemBeginsOpen)) return;
    rec.flags &= ~ZOQ_ItemBeginsOpen;
    if (beginSet) return;
    if (zoqFile.dataCount > 0) rec.beginTsc = zoqFile.lastDataTime;
    else rec.flags |= ZOQ_ItemNoData;
}

// The metadata as the final publish writes it.
void final_metadata(ZOQ_Metadata &m) {
    m.validFromTsc = m.firstTsc;
    m.flags &= ~ZOQ_MetadataStreaming;
    m.percentComplete = 100.0f;
}

// A tree that needed a level beyond the format's five holds no more of its
// records: the revision is not published. For a reopened file the warning
// "Cannot reopen PATH: REASON" says why it is put back; a created file ends
// the process, without a revision that lost records.
bool tree_overflowed() {
    const uint32_t recordSize = ZOQ_TreeOverflow();
    if (recordSize == 0) return false;
    const char *path = zoqFile.path ? zoqFile.path : "";
    const char *reason = "ZOQ: The append takes a page tree of %u-byte records past %u levels";
    if (!zoqFile.reopened) gen_fatal(1, "Cannot publish %s: a page tree of %u-byte records needs more than %u levels",
                                     path, recordSize, ZOQ_MaxTreeDepth);
    if (!zoqFile.overflowWarned) {
        char *text = gen_strdupf(reason, recordSize, ZOQ_MaxTreeDepth);
        gen_warning("Cannot reopen %s: %s", path, text);
        gen_free_hook(text);
    }
    zoqFile.overflowWarned = 1;
    return true;
}

// Whether readers would refuse the revision of metadata m and the records of
// the items that are not suppressed, by the rule of their load; finishing
// takes each record as the close finishes it.
bool bounds_inconsistent(const ZOQ_Metadata &m, bool finishing) {
    // The records in the order a reader loads them: by kind, each kind's in
    // the order of the writer's items.
    std::vector<ZOQ_ItemRecord> records;
    records.reserve(zoqFile.items.size());
    for (uint32_t kind = 0; kind < ZOQ_ItemKindCount; kind++)
        for (const ZOQWrite_Item *item : zoqFile.items) {
            if (item->suppressed || item->rec.kind != kind) continue;
            records.push_back(item->rec);
            if (finishing) final_record(records.back(), item->beginSet);
        }
    std::vector<const ZOQ_ItemRecord *> order;
    order.reserve(records.size());
    for (const ZOQ_ItemRecord &r : records) order.push_back(&r);
    return ZOQ_RevisionTimeBoundsInconsistent(&m, order.data(), order.size());
}

// Closes the file after a failed reopen and frees what was read of it, the
// path kept; a refusal found on the way is reported here.
int reopen_failed(int fd) {
    ZOQWrite_OsClose(fd);
    zoqFile.fw.fd = -1;
    zoqFile.open = 0;
    char *path = zoqFile.path;
    zoqFile.path = nullptr;
    ZOQWrite_FreeState();
    zoqFile.path = path;
    if (!g_refusal.empty()) {
        std::string reason;
        reason.swap(g_refusal);
        gen_warning("Cannot reopen %s: %s", zoqFile.path, reason.c_str());
    }
    VELOR_LogString("ZOQWrite_ReopenFile", nullptr);
    return 0;
}

// The same for a file the reopen cannot take for a reason it names: a
// warning with the path and the reader's text for it, which leaves the
// caller going on.
__attribute__((format(printf, 2, 3))) int reopen_refused(int fd, const char *format, ...) {
    va_list args;
    va_start(args, format);
    char *reason = gen_vstrdupf(format, args);
    va_end(args);
    refuse("%s", reason);
    gen_free_hook(reason);
    return reopen_failed(fd);
}

// What the reader makes of the revision as a whole, decided with its own
// rules, and what an append could not keep as the revision reads now:
// false with the first reason.
bool revision_readable(const std::vector<ZOQWrite_Item *> &items, uint64_t largestHandle) {
    ZOQWrite_State &s = zoqFile;
    // The records in the order a load reads them: by kind, then by index.
    std::vector<const ZOQ_ItemRecord *> order;
    order.reserve(items.size());
    for (uint32_t kind = 0; kind < ZOQ_ItemKindCount; kind++)
        for (const ZOQWrite_Item *item : items)
            if (item->rec.kind == kind) order.push_back(&item->rec);
    if (ZOQ_RevisionTimeBoundsInconsistent(&s.metadata, order.data(), order.size()))
        return refuse("Time bounds are inconsistent");
    // A task's items name its address space by the handle the writer gave
    // it, or 0 for none: one that names no address space of the file is
    // filed nowhere by the reader, and would be taken for no address space.
    // An item that names there its owner, the handle of a hardware thread,
    // is that thread's status, which the reader files with the thread.
    auto threadHandle = [&s](uint64_t handle) {
        for (const ZOQWrite_Hwt *hwt : s.hwtAll)
            if (hwt->handle == handle) return true;
        return false;
    };
    for (const ZOQWrite_Item *item : items) {
        if (!ZOQ_KindIsStatusLike(item->rec.kind)) continue;
        uint64_t vas = ZOQ_ItemGetU64(&item->rec, ZOQ_ItemVasIdAt);
        if (vas == ZOQ_ItemGetU64(&item->rec, ZOQ_ItemOwnerIdAt) && threadHandle(vas)) continue;
        if (vas != 0 && ZOQ_FindVasByHandle(vas) == nullptr)
            return refuse("ZOQ: Item %u:%llu names no address space of the file", item->rec.kind,
                          (unsigned long long)item->tableIndex);
    }
    // A finished revision is valid from its first TSC: a later valid-from
    // TSC hides the records before it, which the close's valid-from would
    // show again.
    const ZOQ_Metadata &m = s.metadata;
    if (!(m.flags & ZOQ_MetadataStreaming) && m.validFromTsc != m.firstTsc)
        return refuse("ZOQ: It is valid from after its first timestamp");
    // New registry records take handles above every handle the file uses.
    if (largestHandle > UINT64_MAX - UINT32_MAX)
        return refuse("ZOQ: No registry handle is left above %llu", (unsigned long long)largestHandle);
    return true;
}

} // namespace

// ---- Start-up, messages and options ----

void ZOQWrite_LimitMessages(gen_message_code code, const char *format, va_list args) {
    Limiter &l = g_limiter;
    if (code <= 2) {
        l.count = 0;
        l.handler(code, format, args);
        return;
    }
    if (l.count >= kMessageWindow) return;
    l.handler(code, format, args);
    if (l.count == kMessageWindow - 1) {
        gen_message_hook = l.handler;
        gen_warning("future warning messages will be suppressed\n");
        gen_message_hook = ZOQWrite_LimitMessages;
    }
    l.count++;
}

bool ZOQWrite_Init(const char *, gen_message_fn handler) {
    Limiter &l = g_limiter;
    if (l.initialized) return true;
    if (gen_getprogpath_raw() == nullptr) gen_init_dll("zoq_write.so", 0, 0);
    if (handler != nullptr) l.handler = handler;
    l.outer = gen_message_hook;
    l.outerSwitches = cvtswitch;
    gen_message_hook = ZOQWrite_LimitMessages;
    cvtswitch_init();
    l.initialized = true;
    return true;
}

void ZOQWrite_Release() {
    Limiter &l = g_limiter;
    if (!l.initialized) return;
    gen_message_hook = l.outer;
    cvtswitch = l.outerSwitches;
    l.count = 0;
    l.initialized = false;
}

uint32_t ZOQWrite_InterfaceVersion() { return kInterfaceVersion; }

uint8_t *ZOQWrite_GetSwitches(uint32_t *count) {
    if (count != nullptr) *count = CVT_Count;
    return cvtswitch.value;
}

void ZOQWrite_ResetSettings() { zoqSettings = ZOQWrite_Settings{}; }

namespace {
bool parse_decimal(const char *text, long long *out) {
    if (text == nullptr || *text == 0) return false;
    char *end = nullptr;
    errno = 0;
    long long v = std::strtoll(text, &end, 10);
    if (errno != 0 || end == text || *end != 0) return false;
    *out = v;
    return true;
}
} // namespace

uint32_t ZOQWrite_ParseOption(const char *arg, const char *next) {
    if (arg == nullptr || arg[0] != '-') return 0;
    if ((arg[1] == 'X' || arg[1] == 'Z') && arg[2] != 0) {
        for (uint32_t i = 0; i < CVT_Count; i++) {
            if (cvtswitch.name[i] == nullptr || gen_strcasecmp(cvtswitch.name[i], arg + 2) != 0) continue;
            if (cvtswitch.fixed[i]) return 0;
            cvtswitch.value[i] = arg[1] == 'X' ? 1 : 0;
            return 1;
        }
        return 0;
    }
    if (arg[1] == 'G') {
        if (std::strcmp(arg, "-Gsafe_tsc") != 0) return 0;
        long long v = 0;
        if (next != nullptr && !parse_decimal(next, &v)) return 0;
        zoqSettings.safeTsc = static_cast<uint64_t>(v);
        return 1;
    }
    if (arg[1] != '-' || arg[2] == 0) return 0;
    const char *name = arg + 2;
    long long v = 0;
    if (next == nullptr || std::strchr("-0123456789", next[0]) == nullptr || next[0] == 0 || !parse_decimal(next, &v))
        return 0;
    size_t n = std::strlen(name);
    const char *suffix = "_page_size";
    const bool pageSize = n >= std::strlen(suffix) && std::strcmp(name + n - std::strlen(suffix), suffix) == 0;
    // Readers take only page sizes that are powers of two: a size between
    // them is raised to the next one, as an unaligned size is.
    bool adjusted = false;
    if (pageSize) {
        if (v < 8192) {
            gen_warning("%s is too small; increasing to 8K", name);
            v = 8192;
        } else if (v % 4096 != 0) {
            adjusted = true;
            v = (v / 4096 + 1) * 4096;
        }
        if (v > kMaxPageSize) {
            if (adjusted) gen_warning("adjusting %s to be page aligned", name);
            gen_error("%s of %lld is too large; the largest is %lld", name, v, kMaxPageSize);
            return 0;
        }
        if ((v & (v - 1)) != 0) {
            adjusted = true;
            v = static_cast<long long>(std::bit_ceil(static_cast<uint64_t>(v)));
        }
        if (adjusted) gen_warning("adjusting %s to be page aligned", name);
    }
    ZOQWrite_Settings &z = zoqSettings;
    uint32_t u = static_cast<uint32_t>(v);
    if (std::strcmp(name, "raw_page_size") == 0) {
        z.rawPageSize = u;
    } else if (std::strcmp(name, "sum_page_size") == 0) {
        z.sumPageSize = u;
    } else if (std::strcmp(name, "branch_page_size") == 0) {
        z.branchPageSize = u;
    } else if (std::strcmp(name, "window_size") == 0) {
        z.windowSize = u;
    } else if (std::strcmp(name, "min_pts_per_window") == 0) {
        z.minPointsPerWindow = u * z.windowSize;
    } else if (std::strcmp(name, "resolution_scale") == 0) {
        z.resolutionScale = u;
    } else if (std::strcmp(name, "initial_item_buffer") == 0) {
        z.initialItemBuffer = u;
    } else if (std::strcmp(name, "initial_function_buffer") == 0) {
        z.initialFunctionBuffer = u;
    } else if (std::strcmp(name, "initial_hash_table") == 0) {
        z.initialHashTable = u;
    } else if (std::strcmp(name, "escape_strings") == 0) {
        z.escapeStrings = 1;
    } else if (std::strcmp(name, "create_ready_file") == 0) {
        z.createReadyFile = v != 0;
    } else {
        return 0;
    }
    return 2;
}

// ---- Files ----

void ZOQWrite_CreateReadyMarker() {
    if (!zoqSettings.createReadyFile || zoqFile.path == nullptr) return;
    const char *marker = ready_path();
    if (int error = ZOQWrite_OsTouch(marker)) {
        // The put-back may run inside the message of a failed call: errno
        // stays what that call left.
        int saved = errno;
        gen_warning("Cannot create the marker file %s: %s", marker, std::strerror(error));
        errno = saved;
    }
}

int ZOQWrite_CreateFile(const char *path) {
    init_state();
    ZOQWrite_State &s = zoqFile;
    s.path = gen_strdup(path);
    if (cvtswitch.value[CVT_SleepOnStartup]) gen_sleep(10);
    int fd = ZOQWrite_OsCreate(path);
    if (fd < 0) {
        gen_error_errno("%s", path);
        return 0;
    }
    s.fw.fd = fd;
    s.fw.fdPos = 0;
    ZOQWrite_InternString("", true);
    ZOQWrite_Publish();
    remove_ready_marker();
    s.open = 1;
    return 1;
}

int ZOQWrite_ReopenFile(const char *path) {
    if (!ZOQWrite_OsAccessRW(path)) {
        gen_warning("Cannot reopen %s: %s", path, std::strerror(errno));
        return 0;
    }
    // A FIFO, a device or a directory never holds a trace file. It is refused
    // before any open: opening a FIFO may wait for its other end, and a
    // device must not be written to.
    if (!ZOQWrite_OsIsRegular(path)) {
        gen_warning("Cannot reopen %s; it is not a regular file", path);
        return 0;
    }
    VELOR_LogString("ZOQWrite_ReopenFile", "Initialization");
    g_refusal.clear();
    reset_state();
    ZOQ_TreeClearOverflow();
    ZOQWrite_State &s = zoqFile;
    s.path = gen_strdup(path);
    s.reopened = 1;
    int fd = ZOQWrite_OsOpen(path);
    if (fd < 0) {
        gen_error_errno("%s", path);
        VELOR_LogString("ZOQWrite_ReopenFile", nullptr);
        return 0;
    }
    s.fw.fd = fd;
    VELOR_LogString("ZOQWrite_ReopenFile", "Read header/metadata");
    // The revision is checked as the reader checks it before it takes one,
    // against the size of the file now: the header's fields before the
    // metadata block is read, its tables and the size of its const strings
    // below, every enum's value table and every item record as they are
    // read, and every page read (one beyond the end of the file is an error
    // of the reopen).
    const uint64_t fileSize = static_cast<uint64_t>(ZOQ_Seek(fd, 0, SEEK_END));
    s.fw.fdPos = ~0ull;
    uint8_t header[ZOQ_HeaderSize];
    if (!read_exact(0, header, sizeof header)) return reopen_refused(fd, "ZOQ: No header");
    ZOQ_HeaderDecode(&s.header, header);
    if (std::memcmp(s.header.magic, ZOQ_Magic, 4) != 0) {
        gen_error("%s has wrong magic", path);
        return reopen_failed(fd);
    }
    if (s.header.version != ZOQ_FileVersion) {
        gen_error("Cannot reopen %s; it has old version %u", path, s.header.version);
        return reopen_failed(fd);
    }
    // A reader takes no header whose sequence word says a publish is
    // rewriting it.
    if (s.header.sequence == ZOQ_SequenceBusy) return reopen_refused(fd, "ZOQ: Its header is being published");
    if (char *fault = ZOQ_HeaderFault(&s.header, fileSize)) {
        reopen_refused(fd, "%s", fault);
        gen_free_hook(fault);
        return 0;
    }
    uint8_t block[ZOQ_MetadataSize];
    if (!read_exact(s.header.metadataOffset, block, sizeof block))
        return reopen_refused(fd, "ZOQ: Invalid metadata offset: %llu",
                              static_cast<unsigned long long>(s.header.metadataOffset));
    ZOQ_MetadataDecode(&s.metadata, block);
    if ((s.metadata.flags & ZOQ_MetadataStreaming) && !(s.metadata.flags & ZOQ_MetadataReopenWhileStreaming)) {
        gen_error("Cannot reopen %s because it is still streaming", path);
        return reopen_failed(fd);
    }
    // Page sizes and tree depths that the file's own trees need; a damaged
    // block is refused rather than appended to.
    if (!ZOQ_ValidateMetadata(&s.metadata)) return reopen_failed(fd);
    if (!ZOQ_ResolutionScaleValid(s.metadata.resolutionScale)) {
        gen_error("%s", ZOQ_ResolutionScaleError);
        return reopen_failed(fd);
    }
    // The writer never makes a revision valid from before its first TSC. The
    // close sets valid-from to the first TSC, so appending to such a file
    // would hide every record between the two: it is taken for damage.
    if (static_cast<int64_t>(s.metadata.validFromTsc - s.metadata.firstTsc) < 0) {
        gen_error("ZOQ: Cannot reopen %s; it is valid from before its first timestamp", path);
        return reopen_failed(fd);
    }
    if (!ZOQ_TablesFitFile(&s.metadata, fileSize) || !ZOQ_StringStreamsFit(&s.metadata))
        return reopen_failed(fd);

    s.firstDataEntrySeen = 1;
    s.windowBucketSize = s.metadata.windowBucketSize;
    s.minPointsPerWindow = s.metadata.minPointsPerWindow;
    s.resolutionScale = s.metadata.resolutionScale;
    build_resolution_table(s);
    s.keys = ZOQ_KeyTreeCreate();
    uint64_t itemCount = 0;
    for (const ZOQ_StreamRef &r : s.metadata.items) itemCount += r.numEntries;
    s.itemCapacity = static_cast<uint32_t>(itemCount + 4);
    s.items.reserve(s.itemCapacity);
    s.fw.fileSize = s.header.metadataOffset + ZOQ_MetadataRegionSize;
    uint32_t pageBuffer = std::max(s.metadata.rawPageSize, std::max(s.metadata.branchPageSize, s.metadata.sumPageSize));
    ZOQ_PageCache *cache = ZOQ_PageCacheCreate(fd, pageBuffer, ZOQ_PageCacheSmallMaxPages);
    ZOQ_PageCacheSetLimit(cache, fileSize);
    ZOQ_ItemCheck check;
    ZOQ_ItemCheckInit(&check, cache, &s.metadata, fileSize);

    VELOR_LogString("ZOQWrite_ReopenFile", "Read/setup const string table");
    if (!reopen_const_strings(cache)) {
        ZOQ_PageCacheDestroy(cache);
        return reopen_failed(fd);
    }
    s.constStream = ZOQ_CompressedStreamCreate(true, &s.fw, &s.metadata.constStrings, s.metadata.rawPageSize,
                                               s.metadata.branchPageSize);
    VELOR_LogString("ZOQWrite_ReopenFile", "Setup ephem string table");
    s.ephemeralStream = ZOQ_CompressedStreamCreate(true, &s.fw, &s.metadata.ephemeralStrings, s.metadata.rawPageSize,
                                                   s.metadata.branchPageSize);
    // The ephemeral stream's texts are not read (its chunks were placed
    // above); the last block, which the continued tree holds, ends where the
    // count says.
    ZOQ_BlockRecord lastEphemeral{};
    if (const uint8_t *last = ZOQ_TreeKeptLast(s.ephemeralStream->blocks)) ZOQ_BlockRecordDecode(&lastEphemeral, last);
    uint64_t ephemeralEnd = lastEphemeral.rawOffset + lastEphemeral.rawLength;
    if (ephemeralEnd < lastEphemeral.rawOffset) ephemeralEnd = UINT64_MAX; // fits no string id
    if (!ZOQ_StringStreamEnds(&s.metadata.ephemeralStrings, ephemeralEnd, false) ||
        !kept_below_metadata(s.constStream->blocks, "const string block table") ||
        !kept_below_metadata(s.ephemeralStream->blocks, "ephemeral string block table")) {
        ZOQ_PageCacheDestroy(cache);
        return reopen_failed(fd);
    }
    VELOR_LogString("ZOQWrite_ReopenFile", "Setup enum tables");
    s.enumTable = ZOQ_TreeCreate(true, &s.fw, &s.metadata.enums, 0, ZOQ_EnumRecordSize, s.metadata.rawPageSize,
                                 s.metadata.branchPageSize);
    bool read = ZOQWrite_EnumReopen(fileSize) && kept_below_metadata(s.enumTable, "enum table");
    for (size_t e = 0; read && e < s.enums.size(); e++)
        if (!ZOQ_TreeKeptPagesBelow(s.enums[e]->values, s.header.metadataOffset))
            read = refuse("ZOQ: The value table of enum %zu continues on a page past the revision's metadata block "
                          "at %llu",
                          e, (unsigned long long)s.header.metadataOffset);
    VELOR_LogString("ZOQWrite_ReopenFile", "Read generic types");
    s.genericTypeTable = ZOQ_TreeCreate(true, &s.fw, &s.metadata.genericTypes, 0, ZOQ_FieldRecordSize,
                                        s.metadata.rawPageSize, s.metadata.branchPageSize);
    bool typesFit = reopen_generic_types(cache, &check) && kept_below_metadata(s.genericTypeTable, "generic type table");

    static constexpr uint32_t kOrder[ZOQ_ItemKindCount] = {
        ZOQ_KindExecutable, ZOQ_KindAddressSpace, ZOQ_KindCore,      ZOQ_KindStatus,         ZOQ_KindEvent,
        ZOQ_KindTransfer,   ZOQ_KindCallstack,    ZOQ_KindStack,     ZOQ_KindVariable,       ZOQ_KindStringVariable,
        ZOQ_KindGeneric};
    uint64_t largestHandle = 0;
    bool fits = typesFit && read;
    for (uint32_t kind : kOrder) {
        if (!fits) break;
        char *phase = gen_strdupf("Reading items of type %s", ZOQWrite_KindName(kind));
        VELOR_LogString("ZOQWrite_ReopenFile", phase);
        gen_free_hook(phase);
        ZOQ_StreamRef table = s.metadata.items[kind];
        uint64_t tableIndex = 0;
        for (TreeWalk w(cache, table, ZOQ_ItemRecordSize); w.ok; w.next(), tableIndex++) {
            ZOQ_ItemRecord rec;
            ZOQ_ItemRecordDecode(&rec, w.current());
            // Items are kept in the table of their record's kind: a record
            // filed under another kind's table is refused.
            fits = ZOQ_ItemCheckRecord(&check, kind, tableIndex, w.position(), &rec) &&
                   ZOQ_ItemCheckTableKind(kind, tableIndex, &rec) &&
                   ZOQ_ItemCheckNames(&s.metadata, kind, tableIndex, &rec);
            // The reader links a call stack to the address space its record
            // names; the writer names none with all ones.
            if (fits && kind == ZOQ_KindCallstack && !ZOQ_CallstackNamesAddressSpace(&s.metadata, &rec) &&
                ZOQ_ItemGetU64(&rec, ZOQ_ItemCallstackAsAt) != ZOQ_NoIndex)
                fits = refuse(ZOQ_CallstackAddressSpaceError, (unsigned long long)tableIndex);
            if (!fits) break;
            auto *item = static_cast<ZOQWrite_Item *>(gen_calloc_hook(1, sizeof(ZOQWrite_Item)));
            item->rec = rec;
            // A begin or end the file set (a record that does not begin at
            // the input's start or end at its end) stays as it is; only an
            // open one takes the times of the data appended now.
            item->beginSet = (rec.flags & ZOQ_ItemAtInputStart) == 0;
            item->endSet = (rec.flags & ZOQ_ItemAtInputEnd) == 0;
            item->frozen = 1;
            item->filePos = w.position();
            item->tableIndex = tableIndex;
            item->lowestResolution = 19;
            item->resolutionCount = 2;
            s.items.push_back(item);
            uint32_t index = static_cast<uint32_t>(s.items.size());
            item->index = index;
            s.currentTime = item->rec.endTsc;
            largestHandle = std::max(largestHandle, handles_in(item->rec));
            reopen_register(item, index, cache);
        }
        // A walk that stops short of the table's end met a page beyond the
        // end of the file: the next record cannot be reached.
        if (fits && tableIndex < table.numEntries)
            fits = ZOQ_ItemCheckRecord(&check, kind, tableIndex, ~0ull, nullptr);
        // The table is continued once its pages are known to lie in the file.
        if (fits)
            s.itemTables[kind] = ZOQ_TreeCreate(true, &s.fw, &s.metadata.items[kind], 0, ZOQ_ItemRecordSize,
                                                s.metadata.rawPageSize, s.metadata.branchPageSize);
    }
    VELOR_LogString("ZOQWrite_ReopenFile", "Cleanup");
    fits = fits && ZOQ_ItemCheckFinish(&check) && revision_readable(s.items, largestHandle);
    read = read && ZOQ_PageCacheFaults(cache) == 0;
    ZOQ_PageCacheDestroy(cache);
    if (!fits || !read) return reopen_failed(fd);
    // The put-back is armed before the marker goes: from its removal on, a
    // failure puts the file back with its marker. Nothing was written since
    // the file's size was taken.
    ZOQ_UndoStart(&s.fw, &s.undo, fileSize);
    s.cutPending = 1;
    // Only a file that will be appended to loses its marker.
    remove_ready_marker();
    s.currentTime = 0;
    // Handles continue above every handle the file already uses, so new
    // registry records never repeat one.
    s.handleCounter = std::max<uint64_t>(largestHandle + 1, 1);
    ZOQ_Seek(fd, static_cast<int64_t>(s.fw.fileSize), SEEK_SET);
    s.fw.fdPos = s.fw.fileSize;
    s.open = 1;
    VELOR_LogString("ZOQWrite_ReopenFile", nullptr);
    return 1;
}

bool ZOQWrite_Publish() {
    ZOQWrite_State &s = zoqFile;
    // A created file publishes only revisions that readers load; a reopened
    // one is checked before its close, which can still put it back.
    if (!s.reopened && bounds_inconsistent(s.metadata, false)) {
        const char *path = s.path ? s.path : "";
        // A revision while the file is written is left out: a later one may
        // hold. The close's revision is the last: the file ends unfinished,
        // and the marker of an earlier revision goes too.
        if (s.open) {
            if (!s.boundsWarned) gen_warning("Cannot publish %s yet: its time bounds would be inconsistent", path);
            s.boundsWarned = 1;
            return false;
        }
        if (s.readyCreated) remove_ready_marker();
        gen_fatal(1, "Cannot publish %s: its time bounds would be inconsistent", path);
    }
    double started = 0;
    if (cvtswitch.value[CVT_WriteStats]) {
        started = now_seconds();
        s.publishCount++;
    }
    ZOQ_CompressedStreamClose(s.constStream);
    ZOQ_CompressedStreamClose(s.ephemeralStream);
    ZOQ_TreeFlush(&s.fw, s.enumTable);
    ZOQWrite_EnumFlush();
    ZOQ_TreeFlush(&s.fw, s.genericTypeTable);
    for (ZOQWrite_Executable *exe : s.executables) {
        ZOQWrite_Item *item = ZOQ_ItemFromIndex(exe->item);
        if (item != nullptr && item->subTree != nullptr && ZOQ_TreeCount(item->subTree) != item->subRef.numEntries)
            ZOQ_TreeFlush(&s.fw, item->subTree);
    }
    // Every publish writes complete new item tables; earlier revisions keep theirs.
    for (uint32_t k = 0; k < ZOQ_ItemKindCount; k++) {
        ZOQ_TreeDestroy(s.itemTables[k]);
        s.itemTables[k] = ZOQ_TreeCreate(false, &s.fw, &s.metadata.items[k], 0, ZOQ_ItemRecordSize,
                                         s.metadata.rawPageSize, s.metadata.branchPageSize);
    }
    for (ZOQWrite_Item *item : s.items) {
        if (item->suppressed) continue;
        uint8_t packed[ZOQ_ItemRecordSize];
        ZOQWrite_PackItemRecord(item, packed);
        item->filePos = ZOQ_TreeAddAt(&s.fw, s.itemTables[item->rec.kind], packed, ZOQ_ItemRecordSize, 0);
        if (!item->frozen) {
            for (uint32_t r = 0; r < ZOQ_MaxResolutions; r++)
                if (item->trees[r] != nullptr)
                    ZOQ_TreeSetRefOffset(item->trees[r], item->filePos + ZOQ_ItemResolutionsOffset + 16ull * r);
        }
        item->changed = 1;
    }
    for (ZOQ_TreeRoot *t : s.itemTables) ZOQ_TreeFlush(&s.fw, t);
    ZOQ_Entry tick{};
    tick.type = ZOQ_SUMMARY_TICK;
    tick.time = s.metadata.firstTsc;
    for (ZOQWrite_Item *item : s.items) {
        if (item->frozen || item->suppressed) continue;
        ZOQ_Summarize(item, &tick, nullptr, 0, 0);
        ZOQ_SummaryUpdateEnds(item);
        bool flushed = false;
        for (uint32_t r = 0; r < ZOQ_MaxResolutions; r++) {
            ZOQ_TreeRoot *t = item->trees[r];
            if (t == nullptr) continue;
            ZOQWrite_ResolutionState &state = item->resolutions[r];
            if (ZOQ_TreeCount(t) != item->rec.resolutions[r].numEntries || state.referenceOpen) {
                ZOQ_TreeFlush(&s.fw, t);
                flushed = true;
                if (cvtswitch.value[CVT_ReplayableItems]) state.referenceOpen = 0;
            }
        }
        if (flushed || item->changed) {
            item->changed = 0;
            ZOQWrite_RewriteItem(item);
        }
        item->sweepAll = 1;
    }
    // The records a tree could not take would be missing from the revision.
    if (tree_overflowed()) return false;
    ZOQ_PublishMetadata(&s.fw, &s.header, &s.metadata);
    if (cvtswitch.value[CVT_WriteStats]) s.totalPublishTime += now_seconds() - started;
    return true;
}

void ZOQWrite_PeriodicPublish() {
    ZOQWrite_State &s = zoqFile;
    if (!s.open || s.reopened) return;
    ZOQ_Metadata &m = s.metadata;
    if (zoqSettings.safeTsc != kMaxSafeTsc) {
        if (m.firstTsc == 0 && m.lastTsc == 0) return;
        if (static_cast<int64_t>(m.validFromTsc - zoqSettings.safeTsc) > 0) return;
    }
    if (!s.dataSeen) return;
    gen_timeval now{0, 0};
    if (!s.readyCreated) {
        if (!cvtswitch.value[CVT_QuickStart] && static_cast<int64_t>(m.validFromTsc - m.lastTsc) >= 0) return;
        if (!ZOQWrite_Publish()) return;
        ZOQWrite_CreateReadyMarker();
        s.readyCreated = 1;
        gen_time_now(&s.lastPublish);
        return;
    }
    gen_time_now(&now);
    gen_timeval elapsed{0, 0};
    gen_time_sub(&now, &s.lastPublish, &elapsed);
    double seconds = 0;
    gen_time_to_double(&elapsed, &seconds);
    if (seconds > s.publishInterval) {
        if (!ZOQWrite_Publish()) return;
        s.lastPublish = now;
        s.publishInterval = std::min(s.publishInterval * 1.5, 8.0);
    }
}

bool ZOQWrite_CheckPublishable() {
    ZOQWrite_State &s = zoqFile;
    if (tree_overflowed()) return false;
    ZOQ_Metadata m = s.metadata;
    final_metadata(m);
    if (!bounds_inconsistent(m, true)) return true;
    gen_warning("Cannot append to %s: its time bounds would be inconsistent", s.path ? s.path : "");
    return false;
}

namespace {

// Puts a reopened file back as it was: its bytes below the old length, then
// its marker, then the old length. Once the bytes are back the old revision
// loads, so a marker or a cut that fails after them still leaves it
// loadable. Each step is marked done before it runs: a step that fails ends
// the process through its message, and a put-back run from there goes on
// with the steps after it. A write of the bytes that fails leaves the file
// holding neither revision whole: the put-back run from its message makes
// no marker, cuts nothing and says so. Nothing here allocates (the marker's
// path is made when the marker is removed), since the put-back also runs
// when the heap is exhausted.
void put_back(ZOQWrite_State &s) {
    s.open = 0;
    if (!ZOQ_UndoWrites(&s.fw)) {
        s.markerRemoved = 0;
        s.cutPending = 0;
        s.fw.undo = nullptr;
        int saved = errno;
        gen_warning("Cannot put back %s as it was; it is left without its marker", s.path);
        errno = saved;
    }
    if (s.markerRemoved) {
        s.markerRemoved = 0;
        ZOQWrite_CreateReadyMarker();
    }
    if (s.cutPending) {
        s.cutPending = 0;
        ZOQ_UndoCut(&s.fw, &s.undo);
    }
    if (s.fw.fd >= 0) ZOQWrite_OsClose(s.fw.fd);
    s.fw.fd = -1;
}

} // namespace

void ZOQWrite_AbandonFile() {
    ZOQWrite_State &s = zoqFile;
    if (!s.open) return;
    if (s.reopened) {
        put_back(s);
    } else {
        ZOQWrite_OsClose(s.fw.fd);
        s.fw.fd = -1;
        s.open = 0;
    }
    ZOQWrite_FreeState();
}

void ZOQWrite_PutBackFile() {
    ZOQWrite_State &s = zoqFile;
    if (s.reopened && s.cutPending) put_back(s);
}

int ZOQWrite_CloseFile() {
    ZOQWrite_State &s = zoqFile;
    if (!s.open) return 0;
    // A reopened file keeps the bytes it had unless its new revision loads.
    if (s.reopened && !ZOQWrite_CheckPublishable()) {
        ZOQWrite_AbandonFile();
        return 0;
    }
    // The writes stay logged until the final publish is whole: a failing
    // write before then can still be taken back.
    s.open = 0;
    for (ZOQWrite_Item *item : s.items) {
        if (!(item->rec.flags & ZOQ_ItemBeginsOpen)) continue;
        item->changed = 1;
        final_record(item->rec, item->beginSet);
    }
    if (!s.reopened) ZOQWrite_ProcessStackDumps();
    ZOQ_SummaryFlushAll();
    final_metadata(s.metadata);
    // Only a reopened file's publish can be refused here (a tree that the
    // summaries or the flush took past its levels): it is put back.
    if (!ZOQWrite_Publish()) {
        put_back(s);
        ZOQWrite_FreeState();
        return 0;
    }
    s.fw.undo = nullptr;
    s.cutPending = 0;
    ZOQWrite_OsClose(s.fw.fd);
    s.fw.fd = -1;
    if (cvtswitch.value[CVT_WriteStats]) {
        double total = now_seconds() - s.startTime;
        gen_fprintf(stdout, "total elapsed time:   %f\n", total);
        gen_fprintf(stdout, "total publish time:   %f\n", s.totalPublishTime);
        gen_fprintf(stdout, "time per publish:     %f\n",
                    s.publishCount ? s.totalPublishTime / s.publishCount : 0.0);
    }
    if (cvtswitch.value[CVT_PrintOutputSize])
        gen_fprintf(stdout, "total output size:    %gMB\n",
                    static_cast<double>(static_cast<float>(s.fw.fileSize) * (1.0f / 1048576.0f)));
    if (!s.readyCreated) ZOQWrite_CreateReadyMarker();
    ZOQWrite_FreeState();
    return 1;
}

void ZOQWrite_FreeState() {
    ZOQWrite_State &s = zoqFile;
    for (ZOQ_TreeRoot *&t : s.itemTables) {
        ZOQ_TreeDestroy(t);
        t = nullptr;
    }
    ZOQ_TreeDestroy(s.enumTable);
    ZOQ_TreeDestroy(s.genericTypeTable);
    ZOQ_CompressedStreamDestroy(s.constStream);
    ZOQ_CompressedStreamDestroy(s.ephemeralStream);
    ZOQ_StringTableDestroy(s.strings);
    gen_free_hook(s.ephemeral);
    ZOQ_KeyTreeDestroy(s.keys);
    ZOQWrite_EnumFree();
    ZOQWrite_FreeItems();
    gen_free_hook(s.path);
    gen_free_hook(s.readyPath);
    if (s.open && s.fw.fd >= 0) ZOQWrite_OsClose(s.fw.fd);
    s = ZOQWrite_State{};
}

ZOQ_Entry *ZOQWrite_GetFileInfo(ZOQ_Entry *out) {
    const ZOQ_Metadata &m = zoqFile.metadata;
    ZOQ_EntryTGT &t = out->data.tgt;
    t.frequency = m.frequency;
    t.absoluteSeconds = static_cast<uint64_t>(m.absoluteTime.seconds);
    t.absoluteFraction = m.absoluteTime.fraction;
    t.targetWordB = m.targetWordB;
    t.absoluteTsc = m.absoluteTsc;
    t.tscOrigin = m.tscOrigin;
    t.targetWordA = m.targetWordA;
    t.tscInterpolationBits = m.tscInterpolationBits;
    t.zero = 0;
    return out;
}

uint64_t ZOQWrite_TranslateRef(uint64_t time, uint32_t kind, uint64_t id, uint64_t group, uint32_t index,
                               uint8_t groupType) {
    ZOQWrite_State &s = zoqFile;
    uint64_t saved = s.currentTime;
    s.currentTime = time;
    uint64_t result = ZOQ_NoIndex;
    bool found = true;
    // References the writer cannot resolve (a group, task, stack or generic
    // it does not know) answer all ones instead of ending the process.
    auto group_handle = [&]() { return ZOQWrite_GroupHandle(groupType, group, &found); };
    switch (kind) {
    case ZOQ_KindVariable:
    case ZOQ_KindStringVariable: {
        ZOQ_ItemKey key{id, group_handle(), 0};
        if (found) result = ZOQWrite_FindItemRef(kind, &key);
        break;
    }
    case ZOQ_KindGeneric: {
        ZOQ_ItemKey key{id, group_handle(), 0};
        if (found) ZOQWrite_FindGeneric(id, key.b, &found);
        if (found) result = ZOQWrite_FindItemRef(kind, &key);
        break;
    }
    case ZOQ_KindCore: {
        ZOQ_ItemKey key{id, index, 0};
        result = ZOQWrite_FindItemRef(kind, &key);
        break;
    }
    case ZOQ_KindStatus:
    case ZOQ_KindEvent:
    case ZOQ_KindAddressSpace:
    case ZOQ_KindTransfer: {
        ZOQ_ItemKey key{id, 0, 0};
        result = ZOQWrite_FindItemRef(kind, &key);
        break;
    }
    case ZOQ_KindCallstack: {
        if (ZOQWrite_Swt *swt = ZOQ_FindSwt(id)) {
            ZOQ_ItemKey key{id, static_cast<uint64_t>(static_cast<int64_t>(index) + swt->lowDepth), 0};
            result = ZOQWrite_FindItemRef(kind, &key);
        }
        break;
    }
    case ZOQ_KindStack: {
        uint64_t gh = group_handle();
        if (!found) break;
        if (ZOQWrite_Stack *stack = ZOQWrite_FindStack(id, gh)) {
            ZOQ_ItemKey key{id, gh, static_cast<uint64_t>(static_cast<int64_t>(index) + stack->lowDepth)};
            result = ZOQWrite_FindItemRef(kind, &key);
        }
        break;
    }
    default:
        gen_error("Unknown translation type: %d", static_cast<int>(kind));
        break;
    }
    s.currentTime = saved;
    return result;
}
