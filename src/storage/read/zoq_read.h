// The trace-file reader: opening a file, validating its header and a metadata
// revision, and building one ZOQ_Item and one ZOQ_Signal per item record.
//
// A ZOQ_File owns everything it builds: the item and signal arrays, the page
// cache, the string streams, the enum and generic-type caches and the
// mapping and function buffers of address spaces and executables. Each
// accepted poll takes one metadata revision (the newest, or the one asked for)
// and rebuilds every item and signal in place, so all signals always describe
// one consistent revision. A poll that fails validation leaves the revision
// in use as it was (only the header copy changes). A poll that finds another
// file at the path (another file renamed over it, or the file written anew
// in place: other bytes in the block of the revision in use, another
// uniquifier, or a file ending before that block) keeps nothing of the old
// one and reads the path as ZOQ_LoadFile does; when that fails the file
// holds no revision and every later poll fails. Pointers into the arrays
// stay valid while the counts do not outgrow the capacities; ZOQ_FreeFile
// releases it all. One thread per open file; another process may append to
// the file at any time (the publish protocol keeps each revision consistent).
#pragma once

#include <cstdint>
#include <cstdio>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "storage/common/zoq_common.h"
#include "storage/common/zoq_format.h"
#include "storage/common/zoq_generic.h"
#include "storage/common/zoq_time.h"
#include "storage/format/zoq_header.h"
#include "storage/format/zoq_records.h"
#include "storage/format/zoq_strings.h"
#include "storage/read/zoq_iter.h"
#include "storage/read/zoq_page_cache.h"

struct ZOQ_File;
struct ZOQ_Signal;

// Change bits of ZOQ_PollFile.
enum : uint32_t {
    ZOQ_PollError = 0x01,
    ZOQ_PollValidFromChanged = 0x02,
    ZOQ_PollItemCountChanged = 0x04,
    ZOQ_PollConstTextGrown = 0x08,
    ZOQ_PollItemsReloaded = 0x10,
    ZOQ_PollMetadataRead = 0x20,
};

// Bucket of one resolution: entry 0 is the raw resolution (all zero), entry k
// from 1 to 20 has scale^(k-1) ticks.
struct ZOQ_ResolutionInfo {
    uint64_t bucketTicks;
    Time bucketTime;
    uint64_t mask;
};
constexpr uint32_t ZOQ_ResolutionTableSize = ZOQ_MaxResolutions + 1;

// One cached enum: its record, its value table and the values read so far.
struct ZOQ_Enum {
    ZOQ_EnumRecord record;
    ZOQ_StreamDescriptor values; // 16-byte values, raw page size; ref points at record.values
    ZOQ_EnumValue *entries;      // entryBufferSize decoded values
    uint8_t *entryBytes;         // the same values as stored, 16 bytes each
    uint8_t *entryLoaded;
    uint64_t entryBufferSize;
};

struct ZOQ_Item {
    ZOQ_Signal *signal;
    uint32_t tableKind; // the item table it came from
    uint32_t index;     // its index in that table
    ZOQ_ItemRecord record;
    ZOQ_StreamDescriptor resolutions[ZOQ_MaxResolutions];
    uint32_t firstSummary; // lowest resolution 1-19 with records, 20 for none
    uint32_t lastSummary;  // last of the run of present summary resolutions, 0 for none
    // Callstack: the Address Space item its record names; NULL when the index
    // names none, so that every later lookup sees no address space.
    ZOQ_Item *addressSpaceItem;
    struct {
        struct {
            ZOQ_StreamRef ref;
            ZOQ_StreamDescriptor desc;
            ZOQ_MappingRecord *mappings;
            uint8_t *loaded;
            uint64_t mappingBufferSize;
        } vas;
        struct {
            ZOQ_StreamRef ref;
            ZOQ_StreamDescriptor desc;
            ZOQ_FunctionRecord *functions;
            uint8_t *loaded;
            uint64_t functionBufferSize;
        } exec;
    } type;
};

// The reader's record of one item, read directly by clients.
struct ZOQ_Signal {
    ZOQ_File *file;
    ZOQ_Item *item;
    const char *name;
    ZOQ_StringId nameId;
    const char *secondName;
    uint8_t type; // the item kind
    ZOQ_Signal *addressSpace;
    uint64_t recordCount;
    uint8_t incompleteAtStart;
    uint8_t streamingMark; // bit 1 of the metadata flags (0 or 2)
    float percentComplete;
    uint8_t createdInRange;
    uint8_t destroyedInRange;
    uint8_t notCreatedAfterReopen;
    uint64_t frequency;
    uint8_t tscInterpolationBits;
    uint64_t startTsc;
    Time startTime;
    uint64_t validFromTsc;
    Time validFromTime;
    uint64_t endTsc;
    Time endTime;
    uint64_t currentTsc;
    Time currentTime;
    Time originWallTime;
    uint8_t hidden;
    uint64_t groupId;
    uint64_t maxQueryEntries;

    // Kind fields (those of other kinds stay zero).
    uint64_t ownerId; // Address Space: its own id
    uint64_t vasId;
    uint16_t valueType; // Variable, String Variable: the u16 as stored
    uint8_t valueTypeFlag;
    uint64_t minValue, maxValue;
    uint8_t stateful;
    uint8_t logEnabled;
    uint32_t coreWordA, coreWordB;
    uint64_t statusWord; // Status, Event, Transfer: u64 at +64
    uint32_t statusByte; // the 32-bit word at +72
    uint8_t swtType;
    uint16_t statusEnum;   // enum index with bit 15
    uint64_t statusTail;   // u64 at +80
    uint64_t signature;    // ZOQ_SignatureOfInt(item index)
    uint8_t declared;      // bit byte bit 0
    uint8_t fakeCallstack; // bit byte bit 2 clear
    uint8_t badStackDump;  // bit byte bit 3
    uint8_t undebuggable;  // bit byte bit 4, from version 53
    int32_t depth;         // Callstack, Stack, Generic
    int32_t depthBase;
    uint16_t callstackMode;
    uint64_t callstackArgument; // +70: the root function index (mode 2) or a string id (mode 4)
    uint64_t asWordA, asWordB;  // Address Space: +76, +84
    uint8_t kernel;
    uint8_t asByte; // Address Space: +73 != 0
    ZOQ_GenericType *genericType;
};

// The device and inode of an open file, which tell it from another file
// put at its path.
struct ZOQ_FileIdentity {
    uint64_t device, inode;
};

struct ZOQ_File {
    ZOQ_Header header;
    ZOQ_Metadata metadata;
    // The block of the revision in use as the file held it when it was read:
    // an append never changes it, so other bytes there are another file.
    uint8_t metadataBytes[ZOQ_MetadataSize];
    int32_t fd;
    ZOQ_FileIdentity identity; // of fd
    char *path;
    uint64_t fileSize; // as the last accepted poll saw it
    uint64_t revision; // offset of the metadata block in use, 0 before the first
    uint64_t requestedRevision;
    uint8_t loaded; // a poll was accepted
    // Reads of values cover the whole data of items with a lifetime of their
    // own and the caller applies ZOQ_LifetimeKeep (see zoq_lifetime.h);
    // otherwise reads are bounded by each signal's start and end.
    uint8_t lifetimeByCaller;

    ZOQ_Item *items[ZOQ_ItemKindCount];
    uint32_t itemCapacity[ZOQ_ItemKindCount];
    ZOQ_StreamDescriptor itemTables[ZOQ_ItemKindCount]; // 412-byte records
    ZOQ_Signal *signals;
    uint32_t signalCount, signalCapacity;
    uint32_t totalItems;

    ZOQ_StreamDescriptor enumTable;    // 28-byte records
    ZOQ_StreamDescriptor genericTable; // 29-byte records
    ZOQ_StringStreams strings;

    ZOQ_Enum *enums;
    uint8_t *enumLoaded;
    uint32_t enumBufferSize;
    ZOQ_GenericType **genericTypes;
    uint64_t genericTypeCapacity;

    ZOQ_Signal *lastVas;   // the last address space found by id
    ZOQ_Signal *lastAlias; // the last alias used

    ZOQ_ResolutionInfo resolutions[ZOQ_ResolutionTableSize];
    Time originWallTime, firstTime, lastTime;
    ZOQ_PageCache *pageCache;
    uint32_t largestPageSize;
    uint32_t levels; // resolution levels: how often the scale divides windowBucketSize
    ZOQ_TimeConv conv;
    FILE *loadLog; // "log.qmt" with the converter switch GenerateQMT
};

// ---- Loading and polling ----

// NULL when the path is not readable, the first poll fails or the resolution
// scale is not a power of two. Failing to open a readable path is fatal.
ZOQ_File *ZOQ_LoadFile(const char *path);
void ZOQ_FreeFile(ZOQ_File *file); // NULL does nothing
uint32_t ZOQ_PollFile(ZOQ_File *file);
uint64_t ZOQ_GetStreamRevision(const ZOQ_File *file);
// The revision the next poll loads, by the offset of its metadata block; 0 = the newest.
void ZOQ_SetStreamRevision(ZOQ_File *file, uint64_t revision);
// Reads the header once: the newest revision when it is consistent, else the one in use.
uint64_t ZOQ_PeekRevision(ZOQ_File *file);
// Polls, then marks the revision in use as reopenable while streaming.
void ZOQ_AllowReopenWhileStreaming(ZOQ_File *file);

// ---- Signals and items ----

uint32_t ZOQ_GetSignals(ZOQ_File *file, ZOQ_Signal **array);
// NULL for a kind of 11 or more, or an index outside the kind's table.
ZOQ_Signal *ZOQ_GetItem(ZOQ_File *file, uint8_t kind, int32_t index);
// The same for an index as stored in records (u64; all ones names none).
ZOQ_Signal *ZOQ_GetItemByIndex(ZOQ_File *file, uint32_t kind, uint64_t index);
// The Address Space signal with that id, following Event aliases; NULL for none.
ZOQ_Signal *ZOQ_FindVasItem(ZOQ_File *file, uint64_t id);
// File offset of the index-th record of a table; all ones when a branch
// page on the way lies beyond the end of the file.
uint64_t ZOQ_ItemRecordOffset(ZOQ_File *file, const ZOQ_StreamDescriptor *desc, uint64_t index);
uint32_t ZOQ_RecordSize(const ZOQ_Signal *signal, uint32_t resolution);
uint64_t ZOQ_GetFileUniquifier(const ZOQ_File *file);
// Seconds left by the publish rates of up to five older revisions; 0.0 when
// finished, -1.0 when it cannot be told.
double ZOQ_EstimateRemainingTime(ZOQ_File *file);
uint64_t ZOQ_StatusSignatureBit(const ZOQ_File *file, const ZOQ_Signal *signal);
ZOQ_PageCache *ZOQ_GetPageCache(ZOQ_File *file);

// Resizes an array through the allocation hooks (a reallocation; with the
// converter switch Val3 a new block, a copy and a free). A failed allocation
// takes the out-of-memory exit. With zero set, a grown tail is zero-filled.
// Free the result with gen_free_hook.
void *ZOQ_GrowArray(void *pointer, uint32_t newSize, uint32_t oldSize, uint8_t zero);

// Reads size bytes at offset; bytes beyond the end of the file read as zero.
// False (the buffer all zeros) when the record starts beyond the end.
bool ZOQ_ReadRecordAt(const ZOQ_File *file, uint64_t offset, void *buffer, uint32_t size);
// Whether a tree of records of recordSize bytes can lie in a file of
// fileSize bytes: every record inside it, its root too, at most five levels.
bool ZOQ_TreeFitsFile(const ZOQ_StreamRef *ref, uint32_t recordSize, uint32_t leafPage, uint32_t branchPage,
                      uint64_t fileSize);

// ---- What a revision must be for the reader to take it ----
// The reader's load and the writer's reopen both decide with these, so that
// the writer never takes (and so never publishes again) a revision the
// reader refuses. Each refusal is an error message.

// Whether the tables a validated metadata block names fit a file of
// fileSize bytes, and the item, signal, enum and generic-type arrays the
// reader sizes from them fit its 32-bit sizes.
bool ZOQ_TablesFitFile(const ZOQ_Metadata *md, uint64_t fileSize);

// The item records of one revision, each checked as it is read, in table
// order, then all of them together: every record inside the file; the
// trees of its resolutions, of an address space's mappings and of an
// executable's functions inside it too, their buffers within 32-bit sizes;
// the generic type a Generic item names readable; and Event aliases of
// address spaces that never lead back to themselves.
struct ZOQ_ItemCheck {
    ZOQ_PageCache *cache; // the file's, for the generic types; not owned
    ZOQ_Metadata metadata;
    uint64_t fileSize;
    std::unordered_map<uint64_t, std::pair<uint32_t, uint32_t>> genericSizes; // raw and summary, by index
    std::unordered_set<uint64_t> vasIds;
    std::vector<std::pair<uint64_t, uint64_t>> aliases;
};
void ZOQ_ItemCheckInit(ZOQ_ItemCheck *check, ZOQ_PageCache *cache, const ZOQ_Metadata *md,
                       uint64_t fileSize);
// The generic type whose first field record has index, as a reader of the
// table from there reads it (the writer's reopen has read them all).
void ZOQ_ItemCheckKnowGenericType(ZOQ_ItemCheck *check, uint64_t index, const ZOQ_GenericType *type);
// Checks record index of the item table of kind, which lies at file offset
// offset and decodes to rec; an offset of all ones says that the record
// cannot be reached (rec is not read then). False for a refused record.
bool ZOQ_ItemCheckRecord(ZOQ_ItemCheck *check, uint32_t kind, uint64_t index, uint64_t offset,
                         const ZOQ_ItemRecord *rec);
// For a reader that keeps each item in the table of its record's kind (the
// writer's reopen does, and every publish files an item so), after
// ZOQ_ItemCheckRecord: a record of another kind than its table's cannot be
// kept where it lies without reading otherwise, and is refused with the
// same message.
bool ZOQ_ItemCheckTableKind(uint32_t kind, uint64_t index, const ZOQ_ItemRecord *rec);
// For a reader that appends texts to the file's streams (the writer's
// reopen), after ZOQ_ItemCheckRecord: a name or second name outside its
// stream reads as no text now, and would read as what the append puts
// there; such a record is refused with the same message.
bool ZOQ_ItemCheckNames(const ZOQ_Metadata *md, uint32_t kind, uint64_t index, const ZOQ_ItemRecord *rec);
// After the last record: the checks of the records together.
bool ZOQ_ItemCheckFinish(ZOQ_ItemCheck *check);

// Whether a Callstack record names an item of the Address Space table, as
// the reader links it to its address space; it reports one that does not
// with the error "FEE signal %llu has invalid VAS in metadata" (index is
// the record's index in its table). The writer's reopen refuses a record
// whose index names no item and is not all ones (what the writer stores
// for a call stack without an address space), with that text.
bool ZOQ_CallstackNamesAddressSpace(const ZOQ_Metadata *md, const ZOQ_ItemRecord *rec);
constexpr const char *ZOQ_CallstackAddressSpaceError = "FEE signal %llu has invalid VAS in metadata";

// Whether the value table that record index of the enum table names fits a
// file of fileSize bytes (ZOQ_TreeFitsFile) and the reader's 32-bit buffer
// of its values; false with the error "ZOQ: Enum %llu does not fit the
// file". The reader takes such an enum as one without values; the writer's
// reopen refuses the file.
bool ZOQ_EnumFitsFile(const ZOQ_Metadata *md, uint64_t index, const ZOQ_EnumRecord *record,
                      uint64_t fileSize);

// ---- Strings ----

const char *ZOQ_GetString(ZOQ_File *file, ZOQ_StringId id);
bool ZOQ_DecodeString(ZOQ_File *file, ZOQ_StringId id, char *dest);
uint64_t ZOQ_GetStringBytes(ZOQ_File *file, uint64_t *constBytes, uint64_t *ephemeralBytes);

// ---- Time of a file (constants of the metadata in use) ----

void ZOQ_TscToTime(Time *out, const ZOQ_File *file, uint64_t tsc);
void ZOQ_TicksToTime(Time *out, const ZOQ_File *file, uint64_t ticks);
int64_t ZOQ_TimeToTscEx(const ZOQ_File *file, Time t, uint8_t addOrigin, uint8_t roundUp);
int64_t ZOQ_TimeToTsc(const ZOQ_File *file, Time t);
int64_t ZOQ_TimeToTscUp(const ZOQ_File *file, Time t);
int64_t ZOQ_DurationToTicks(const ZOQ_File *file, Time t);

// ---- TSC order: by the sign of the 64-bit difference ----

inline bool ZOQ_TscLT(uint64_t a, uint64_t b) {
    return (int64_t)(a - b) < 0;
}
inline bool ZOQ_TscLTE(uint64_t a, uint64_t b) {
    return (int64_t)(a - b) <= 0;
}
inline uint64_t ZOQ_TscMax(uint64_t a, uint64_t b) {
    return ZOQ_TscLT(a, b) ? b : a;
}
inline uint64_t ZOQ_TscMin(uint64_t a, uint64_t b) {
    return ZOQ_TscLT(b, a) ? b : a;
}

// Item flag tests.
inline bool ZOQ_SignalIsTransFrom(const ZOQ_Signal *signal) {
    return (signal->item->record.flags & (ZOQ_ItemTransFrom | ZOQ_ItemTransBoth)) != 0;
}
inline bool ZOQ_SignalCreatedAfterReopen(const ZOQ_Signal *signal) {
    return (signal->item->record.flags & ZOQ_ItemAfterReopen) != 0;
}

// ---- File access of the reader (zoq_read_posix.cpp) ----

// Whether the process may read path (through viewpathing).
bool ZOQ_PathReadable(const char *path);
// A read-only descriptor of a regular file that holds at least a header,
// with the file's identity; -1 with a message for anything else (a
// directory, a FIFO, a device, a pseudo file of the kernel) or a failed open.
int32_t ZOQ_OpenReadOnly(const char *path, ZOQ_FileIdentity *identity);
// Whether path names another file than the one of identity now (one was
// renamed over it). A path that names no file (removed, or not reachable)
// names no other file: the open descriptor is still the file's.
bool ZOQ_PathNamesOtherFile(const char *path, const ZOQ_FileIdentity *identity);
void ZOQ_CloseDescriptor(int32_t fd);
// Opens path for writing, overwrites the 4 bytes at offset and closes it
// again; failing to open is fatal.
void ZOQ_OverwriteWord(const char *path, uint64_t offset, uint32_t word);
