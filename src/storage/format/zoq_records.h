// The records of a trace file's page trees: branch entries, item records with
// their kind blocks, raw and summary data records, string-block records,
// enum, function and mapping records, and the integer depth of a tree.
//
// Every record is packed little-endian with fields on odd boundaries, so each
// one is a small struct with its encoded size as a constant and Encode/Decode
// functions over byte buffers; nothing is cast over file bytes. The generic
// field record belongs to the generic types (zoq_generic).
#pragma once

#include <cstdint>

#include "storage/common/zoq_endian.h"
#include "storage/common/zoq_format.h"

// ---- Item kinds and flags ----

enum ZOQ_ItemKind : uint32_t {
    ZOQ_KindVariable = 0,
    ZOQ_KindCore = 1,
    ZOQ_KindStatus = 2,
    ZOQ_KindEvent = 3,
    ZOQ_KindCallstack = 4,
    ZOQ_KindStringVariable = 5,
    ZOQ_KindAddressSpace = 6,
    ZOQ_KindExecutable = 7,
    ZOQ_KindStack = 8,
    ZOQ_KindGeneric = 9,
    ZOQ_KindTransfer = 10,
};

enum ZOQ_ItemFlags : uint32_t {
    ZOQ_ItemBeginsOpen = 0x01,   // existed before its begin TSC
    ZOQ_ItemCreatedAt = 0x02,    // created at a specified time
    ZOQ_ItemDestroyedAt = 0x04,  // destroyed at a specified time
    ZOQ_ItemTransFrom = 0x08,    // a value lasts from the older record up to its own
    ZOQ_ItemAtInputStart = 0x10, // begins at the input's start
    ZOQ_ItemAtInputEnd = 0x20,   // ends at the input's end (readers take lastTsc)
    ZOQ_ItemNoData = 0x40,       // has no data
    ZOQ_ItemStackFlag = 0x80,    // used by Stack items
    ZOQ_ItemTransBoth = 0x100,   // records open or close values by their kind
    ZOQ_ItemAfterReopen = 0x200, // created after a reopen
    ZOQ_ItemHidden = 0x400,      // not shown
};

// Raw and summary data sizes per kind (Generic: from its type, 0 here).
constexpr uint32_t ZOQ_RawDataSize[ZOQ_ItemKindCount] = {24, 10, 4, 24, 10, 24, 1, 1, 12, 0, 12};
constexpr uint32_t ZOQ_SumDataSize[ZOQ_ItemKindCount] = {16, 8, 16, 8, 8, 8, 1, 1, 8, 0, 8};

// A raw record: the TSC, then the raw data.
constexpr uint32_t ZOQ_RawRecordSize(uint32_t rawDataSize) {
    return 8 + rawDataSize;
}
// A summary record: TSC, status, three zero bytes, then room for either a raw
// record's data or an end TSC, a count and the summary data.
constexpr uint32_t ZOQ_SummaryRecordSize(uint32_t rawDataSize, uint32_t sumDataSize) {
    return 12 + (rawDataSize > sumDataSize + 16 ? rawDataSize : sumDataSize + 16);
}

// Summary record layout.
constexpr uint32_t ZOQ_SummaryStatusOffset = 8;
constexpr uint32_t ZOQ_SummaryEndOffset = 12;     // statuses 2 and 3
constexpr uint32_t ZOQ_SummaryCountOffset = 20;   // status 3
constexpr uint32_t ZOQ_SummaryDataOffset = 28;    // status 3
constexpr uint32_t ZOQ_SummaryRawDataOffset = 12; // any other status: a carried raw record
constexpr uint8_t ZOQ_SummaryOpen = 0;            // a carried record that opens a value
constexpr uint8_t ZOQ_SummaryClose = 1;           // a carried record that closes a value
constexpr uint8_t ZOQ_SummaryReference = 2;       // [end, TSC] lies in resolution 0
constexpr uint8_t ZOQ_SummarySummary = 3;         // a summarised window

// ---- Branch entries ----

struct ZOQ_BranchEntry {
    uint64_t key;       // first u64 of the first record under the entry
    uint64_t child;     // file offset of the child page
    uint64_t signature; // OR of the signatures of every record under the entry
};
static_assert(ZOQ_BranchEntrySize == 24);
constexpr uint32_t ZOQ_BranchChildOffset = 8;
constexpr uint32_t ZOQ_BranchSignatureOffset = 16;

inline void ZOQ_BranchEntryDecode(ZOQ_BranchEntry *e, const uint8_t *p) {
    e->key = ZOQ_GetU64(p);
    e->child = ZOQ_GetU64(p + ZOQ_BranchChildOffset);
    e->signature = ZOQ_GetU64(p + ZOQ_BranchSignatureOffset);
}
inline void ZOQ_BranchEntryEncode(uint8_t *p, const ZOQ_BranchEntry *e) {
    ZOQ_PutU64(p, e->key);
    ZOQ_PutU64(p + ZOQ_BranchChildOffset, e->child);
    ZOQ_PutU64(p + ZOQ_BranchSignatureOffset, e->signature);
}

// ---- Tree depth ----

// Levels of a tree of numEntries records with the given fan-outs, computed
// with integers as the writer builds it: 1 for at most one leaf (an empty tree
// too), else 1 + the smallest k with entriesPerBranch^k >= leaves. Returns
// ZOQ_TreeTooDeep when that exceeds maxDepth (or cannot be reached: no record
// fits a leaf, or a branch of fewer than two entries above several leaves).
constexpr uint32_t ZOQ_TreeTooDeep = 0xFFFFFFFF;
uint32_t ZOQ_TreeDepth(uint64_t numEntries, uint64_t entriesPerLeaf, uint64_t entriesPerBranch,
                       uint32_t maxDepth);

// ---- Item records ----

constexpr uint32_t ZOQ_ItemRecordSize = 412;
// Offsets within the item record of the fields before the kind block.
constexpr uint32_t ZOQ_ItemNameOffset = 0;
constexpr uint32_t ZOQ_ItemSecondNameOffset = 8;
constexpr uint32_t ZOQ_ItemKindOffset = 16;
constexpr uint32_t ZOQ_ItemBeginTscOffset = 20;
constexpr uint32_t ZOQ_ItemEndTscOffset = 28;
constexpr uint32_t ZOQ_ItemFlagsOffset = 36;
constexpr uint32_t ZOQ_ItemGroupIdOffset = 40;
constexpr uint32_t ZOQ_ItemKindBlockOffset = 48;
constexpr uint32_t ZOQ_ItemKindBlockSize = 44;
constexpr uint32_t ZOQ_ItemResolutionsOffset = 92;
static_assert(ZOQ_ItemResolutionsOffset + ZOQ_MaxResolutions * ZOQ_StreamRefSize == ZOQ_ItemRecordSize);
static_assert(ZOQ_ItemKindBlockOffset + ZOQ_ItemKindBlockSize == ZOQ_ItemResolutionsOffset);

// Offsets within the item record of the kind-block fields (by kind).
enum ZOQ_ItemFieldOffset : uint32_t {
    ZOQ_ItemOwnerIdAt = 48,       // all but Executable (Address Space: its own id)
    ZOQ_ItemVasIdAt = 56,         // Variable, String Variable, Status, Event, Transfer, Stack, Generic
    ZOQ_ItemCallstackAsAt = 56,   // Callstack: index of its Address Space item
    ZOQ_ItemMappingsAt = 56,      // Address Space: stream ref of 16-byte mapping records
    ZOQ_ItemFunctionsAt = 48,     // Executable: stream ref of 24-byte function records
    ZOQ_ItemCoreWordAAt = 56,     // Core: u32
    ZOQ_ItemCoreWordBAt = 60,     // Core: u32
    ZOQ_ItemValueTypeAt = 64,     // Variable: u16, the value type in the low bits, bit 15 a flag
    ZOQ_ItemLogEnabledAt = 66,    // Variable: u8
    ZOQ_ItemMinValueAt = 68,      // Variable: u64
    ZOQ_ItemMaxValueAt = 76,      // Variable: u64
    ZOQ_ItemVarStatefulAt = 84,   // Variable: u8
    ZOQ_ItemStatusWordAt = 64,    // Status, Event, Transfer: u64
    ZOQ_ItemStatusByteAt = 72,    // Status, Event, Transfer: u8 (readers take the u32 there)
    ZOQ_ItemSwtTypeAt = 76,       // Status, Event, Transfer: u8
    ZOQ_ItemStatusEnumAt = 77,    // Status, Event, Transfer: u16, enum index with bit 15
    ZOQ_ItemStatusBitsAt = 79,    // Status, Event, Transfer: u8 of ZOQ_StatusBits
    ZOQ_ItemStatusTailAt = 80,    // Status, Event, Transfer: u64
    ZOQ_ItemDepthAt = 64,         // Callstack, Stack, Generic: i32
    ZOQ_ItemCallstackModeAt = 68, // Callstack: u16
    ZOQ_ItemCallstackArgAt = 70,  // Callstack: u64 (function index or string id by mode)
    ZOQ_ItemKernelAt = 72,        // Address Space: u8
    ZOQ_ItemAsByteAt = 73,        // Address Space: u8
    ZOQ_ItemAsWordAAt = 76,       // Address Space: u64
    ZOQ_ItemAsWordBAt = 84,       // Address Space: u64
    ZOQ_ItemGenericTypeAt = 68,   // Generic: u64 index of the type's first field record
    ZOQ_ItemGenStatefulAt = 76,   // Generic: u8
};

// Bits of the Status, Event and Transfer bit byte.
enum ZOQ_StatusBits : uint8_t {
    ZOQ_StatusDeclared = 0x01,
    ZOQ_StatusHidden = 0x02,
    ZOQ_StatusRealStack = 0x04, // set unless the task has a fake call stack
    ZOQ_StatusBadStackDump = 0x08,
    ZOQ_StatusUndebuggable = 0x10, // honoured from version 53
};

// Callstack modes of the kind block.
constexpr uint16_t ZOQ_CallstackModeFunction = 2; // opened by a function entry; +70 a function index
constexpr uint16_t ZOQ_CallstackModeText = 4;     // opened by a text entry; +70 a string id

// The 412-byte item record: the common fields decoded, the kind block kept as
// bytes (read and written by record offset through the accessors below).
struct ZOQ_ItemRecord {
    ZOQ_StringId name;
    ZOQ_StringId secondName;
    uint32_t kind;
    uint64_t beginTsc;
    uint64_t endTsc;
    uint32_t flags;
    uint64_t groupId;
    uint8_t kindBlock[ZOQ_ItemKindBlockSize];
    ZOQ_StreamRef resolutions[ZOQ_MaxResolutions];
};

void ZOQ_ItemRecordDecode(ZOQ_ItemRecord *record, const uint8_t *in); // 412 bytes
void ZOQ_ItemRecordEncode(uint8_t *out, const ZOQ_ItemRecord *record);

// Kind-block fields by their offset in the item record; a field that does not
// lie inside the kind block is a fatal assertion.
uint8_t ZOQ_ItemGetU8(const ZOQ_ItemRecord *record, uint32_t at);
uint16_t ZOQ_ItemGetU16(const ZOQ_ItemRecord *record, uint32_t at);
uint32_t ZOQ_ItemGetU32(const ZOQ_ItemRecord *record, uint32_t at);
uint64_t ZOQ_ItemGetU64(const ZOQ_ItemRecord *record, uint32_t at);
void ZOQ_ItemGetStreamRef(const ZOQ_ItemRecord *record, uint32_t at, ZOQ_StreamRef *ref);
void ZOQ_ItemPutU8(ZOQ_ItemRecord *record, uint32_t at, uint8_t v);
void ZOQ_ItemPutU16(ZOQ_ItemRecord *record, uint32_t at, uint16_t v);
void ZOQ_ItemPutU32(ZOQ_ItemRecord *record, uint32_t at, uint32_t v);
void ZOQ_ItemPutU64(ZOQ_ItemRecord *record, uint32_t at, uint64_t v);
void ZOQ_ItemPutStreamRef(ZOQ_ItemRecord *record, uint32_t at, const ZOQ_StreamRef *ref);

// ---- String-block records ----

// One compressed block of a string stream. On disk the last word packs the
// offset in the chunk (bits 0-18) and the raw length - 1 (bits 19-31).
struct ZOQ_BlockRecord {
    uint64_t rawOffset;     // raw offset of the block's first byte
    uint64_t chunkOffset;   // file offset of the chunk holding the compressed block
    uint32_t offsetInChunk; // below 2^19
    uint32_t rawLength;     // 1 to 8192
};
constexpr uint32_t ZOQ_BlockRecordSize = 20;
constexpr uint32_t ZOQ_BlockChunkOffset = 8;   // chunkOffset, after rawOffset
constexpr uint32_t ZOQ_BlockPackedOffset = 16; // the packed word
constexpr uint32_t ZOQ_MaxOffsetInChunk = (1u << 19) - 1;

inline void ZOQ_BlockRecordDecode(ZOQ_BlockRecord *r, const uint8_t *p) {
    r->rawOffset = ZOQ_GetU64(p);
    r->chunkOffset = ZOQ_GetU64(p + ZOQ_BlockChunkOffset);
    uint32_t packed = ZOQ_GetU32(p + ZOQ_BlockPackedOffset);
    r->offsetInChunk = packed & ZOQ_MaxOffsetInChunk;
    r->rawLength = (packed >> 19) + 1;
}
// The offset in the chunk and the length must fit their bits (asserted).
void ZOQ_BlockRecordEncode(uint8_t *p, const ZOQ_BlockRecord *r);

// ---- Enum, function and mapping records ----

struct ZOQ_EnumRecord {
    ZOQ_StringId name;
    uint8_t statusEnum;
    uint8_t wildcard;
    uint8_t flagByte;     // bit 0 a flag
    ZOQ_StreamRef values; // 16-byte ZOQ_EnumValue records
};
constexpr uint32_t ZOQ_EnumRecordSize = 28;
constexpr uint32_t ZOQ_EnumValuesOffset = 12; // the values' stream ref
void ZOQ_EnumRecordDecode(ZOQ_EnumRecord *r, const uint8_t *p);
void ZOQ_EnumRecordEncode(uint8_t *p, const ZOQ_EnumRecord *r); // the byte at +11 is zero

// A value of an enum. For a status enum the second word holds, from its low
// byte up, red, green, blue and the flag bits (0-3), then four zero bytes.
struct ZOQ_EnumValue {
    uint64_t name;
    uint64_t second;
};
constexpr uint32_t ZOQ_EnumValueSize = 16;
inline void ZOQ_EnumValueDecode(ZOQ_EnumValue *v, const uint8_t *p) {
    v->name = ZOQ_GetU64(p);
    v->second = ZOQ_GetU64(p + 8);
}
inline void ZOQ_EnumValueEncode(uint8_t *p, const ZOQ_EnumValue *v) {
    ZOQ_PutU64(p, v->name);
    ZOQ_PutU64(p + 8, v->second);
}
inline uint8_t ZOQ_EnumValueRed(const ZOQ_EnumValue *v) {
    return (uint8_t)v->second;
}
inline uint8_t ZOQ_EnumValueGreen(const ZOQ_EnumValue *v) {
    return (uint8_t)(v->second >> 8);
}
inline uint8_t ZOQ_EnumValueBlue(const ZOQ_EnumValue *v) {
    return (uint8_t)(v->second >> 16);
}
inline uint8_t ZOQ_EnumValueFlags(const ZOQ_EnumValue *v) {
    return (uint8_t)(v->second >> 24) & 0x0F;
}
inline uint64_t ZOQ_EnumValueStatusWord(uint8_t red, uint8_t green, uint8_t blue, uint8_t flags) {
    return (uint64_t)red | (uint64_t)green << 8 | (uint64_t)blue << 16 | (uint64_t)(flags & 0x0F) << 24;
}

struct ZOQ_FunctionRecord {
    ZOQ_StringId name;
    uint64_t startAddress;
    uint64_t endAddress;
};
constexpr uint32_t ZOQ_FunctionRecordSize = 24;
// What the reader takes for the index with all bits set.
constexpr ZOQ_FunctionRecord ZOQ_NoFunction = {1, 0, 0};
inline void ZOQ_FunctionRecordDecode(ZOQ_FunctionRecord *r, const uint8_t *p) {
    r->name = ZOQ_GetU64(p);
    r->startAddress = ZOQ_GetU64(p + 8);
    r->endAddress = ZOQ_GetU64(p + 16);
}
inline void ZOQ_FunctionRecordEncode(uint8_t *p, const ZOQ_FunctionRecord *r) {
    ZOQ_PutU64(p, r->name);
    ZOQ_PutU64(p + 8, r->startAddress);
    ZOQ_PutU64(p + 16, r->endAddress);
}

struct ZOQ_MappingRecord {
    uint64_t executable; // index of the Executable item (readers use the low 32 bits)
    uint64_t address;    // written 0
};
constexpr uint32_t ZOQ_MappingRecordSize = 16;
constexpr ZOQ_MappingRecord ZOQ_NoMapping = {~0ull, 0};
inline void ZOQ_MappingRecordDecode(ZOQ_MappingRecord *r, const uint8_t *p) {
    r->executable = ZOQ_GetU64(p);
    r->address = ZOQ_GetU64(p + 8);
}
inline void ZOQ_MappingRecordEncode(uint8_t *p, const ZOQ_MappingRecord *r) {
    ZOQ_PutU64(p, r->executable);
    ZOQ_PutU64(p + 8, r->address);
}

// ---- String ids ----

inline bool ZOQ_StringIdIsNull(ZOQ_StringId id) {
    return (id & 1) != 0;
}
inline bool ZOQ_StringIdIsEphemeral(ZOQ_StringId id) {
    return (id & 2) != 0;
}
inline uint64_t ZOQ_StringIdOffset(ZOQ_StringId id) {
    return id >> 8;
}
inline uint32_t ZOQ_StringIdHash(ZOQ_StringId id) {
    return (uint32_t)(id >> 2) & 63;
}
// hash is the text's djb2 hash; its value mod 63 goes into bits 2-7.
inline ZOQ_StringId ZOQ_MakeStringId(uint64_t offset, bool ephemeral, uint32_t hash) {
    return offset << 8 | (uint64_t)(hash % 63) << 2 | (ephemeral ? 2u : 0u);
}
