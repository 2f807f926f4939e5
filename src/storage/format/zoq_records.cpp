// Encodings of the page-tree records and the integer tree depth.
#include "storage/format/zoq_records.h"

#include <cstring>

#include "foundation/genout.h"

// Converts item, block and enum records between packed file bytes and structs, and works out how
// many levels a page tree needs. The decode and encode functions of a record use the same offsets,
// so a layout change must touch both. An item's kind block passes through as raw bytes, and the
// typed Get and Put accessors reach into it later through kind_field, which checks the range. No
// state is kept between calls, and the caller supplies buffers large enough for a whole record.
uint32_t ZOQ_TreeDepth(uint64_t numEntries, uint64_t entriesPerLeaf, uint64_t entriesPerBranch,
                       uint32_t maxDepth) {
    if (numEntries == 0) return 1 <= maxDepth ? 1 : ZOQ_TreeTooDeep;
    if (entriesPerLeaf == 0) return ZOQ_TreeTooDeep;
    // Rounds up without adding to numEntries first, which could overflow: 1000 entries at 10 per
    // leaf give 100 leaves, 1001 give 101.
    uint64_t leaves = numEntries / entriesPerLeaf + (numEntries % entriesPerLeaf != 0);
    uint32_t depth = 1;
    // Each branch level multiplies the leaves one root can reach by the fan-out.
    uint64_t reach = 1;
    while (reach < leaves) {
        // A fan-out of 1 would loop forever and 0 would divide by zero below. With 100 leaves and
        // a fan-out of 10, reach goes 1, 10, 100 and the depth ends at 3.
        if (entriesPerBranch < 2 || depth >= maxDepth) return ZOQ_TreeTooDeep;
        // Saturating is enough to end the loop, since leaves cannot exceed UINT64_MAX, while a
        // wrapped product could fall below it again.
        reach = reach > UINT64_MAX / entriesPerBranch ? UINT64_MAX : reach * entriesPerBranch;
        depth++;
    }
    // Still needed when the loop never ran: a single leaf does not fit a maxDepth of 0.
    return depth <= maxDepth ? depth : ZOQ_TreeTooDeep;
}

void ZOQ_ItemRecordDecode(ZOQ_ItemRecord *r, const uint8_t *p) {
    r->name = ZOQ_GetU64(p + ZOQ_ItemNameOffset);
    r->secondName = ZOQ_GetU64(p + ZOQ_ItemSecondNameOffset);
    r->kind = ZOQ_GetU32(p + ZOQ_ItemKindOffset);
    r->beginTsc = ZOQ_GetU64(p + ZOQ_ItemBeginTscOffset);
    r->endTsc = ZOQ_GetU64(p + ZOQ_ItemEndTscOffset);
    r->flags = ZOQ_GetU32(p + ZOQ_ItemFlagsOffset);
    r->groupId = ZOQ_GetU64(p + ZOQ_ItemGroupIdOffset);
    std::memcpy(r->kindBlock, p + ZOQ_ItemKindBlockOffset, ZOQ_ItemKindBlockSize);
    for (uint32_t i = 0; i < ZOQ_MaxResolutions; i++)
        ZOQ_StreamRefLoad(&r->resolutions[i], p + ZOQ_ItemResolutionsOffset + i * ZOQ_StreamRefSize);
}

void ZOQ_ItemRecordEncode(uint8_t *p, const ZOQ_ItemRecord *r) {
    ZOQ_PutU64(p + ZOQ_ItemNameOffset, r->name);
    ZOQ_PutU64(p + ZOQ_ItemSecondNameOffset, r->secondName);
    ZOQ_PutU32(p + ZOQ_ItemKindOffset, r->kind);
    ZOQ_PutU64(p + ZOQ_ItemBeginTscOffset, r->beginTsc);
    ZOQ_PutU64(p + ZOQ_ItemEndTscOffset, r->endTsc);
    ZOQ_PutU32(p + ZOQ_ItemFlagsOffset, r->flags);
    ZOQ_PutU64(p + ZOQ_ItemGroupIdOffset, r->groupId);
    std::memcpy(p + ZOQ_ItemKindBlockOffset, r->kindBlock, ZOQ_ItemKindBlockSize);
    for (uint32_t i = 0; i < ZOQ_MaxResolutions; i++)
        ZOQ_StreamRefStore(p + ZOQ_ItemResolutionsOffset + i * ZOQ_StreamRefSize, &r->resolutions[i]);
}

namespace {

// The kind-block bytes of a field of width bytes at record offset at.
const uint8_t *kind_field(const ZOQ_ItemRecord *r, uint32_t at, uint32_t width) {
    GEN_ASSERT(at >= ZOQ_ItemKindBlockOffset &&
               at + width <= ZOQ_ItemKindBlockOffset + ZOQ_ItemKindBlockSize);
    // Callers pass record offsets, so 68 becomes byte 20 of the kind block.
    return r->kindBlock + (at - ZOQ_ItemKindBlockOffset);
}

uint8_t *kind_field(ZOQ_ItemRecord *r, uint32_t at, uint32_t width) {
    return const_cast<uint8_t *>(kind_field(const_cast<const ZOQ_ItemRecord *>(r), at, width));
}

} // namespace

uint8_t ZOQ_ItemGetU8(const ZOQ_ItemRecord *r, uint32_t at) {
    return *kind_field(r, at, 1);
}
uint16_t ZOQ_ItemGetU16(const ZOQ_ItemRecord *r, uint32_t at) {
    return ZOQ_GetU16(kind_field(r, at, 2));
}
uint32_t ZOQ_ItemGetU32(const ZOQ_ItemRecord *r, uint32_t at) {
    return ZOQ_GetU32(kind_field(r, at, 4));
}
uint64_t ZOQ_ItemGetU64(const ZOQ_ItemRecord *r, uint32_t at) {
    return ZOQ_GetU64(kind_field(r, at, 8));
}
void ZOQ_ItemGetStreamRef(const ZOQ_ItemRecord *r, uint32_t at, ZOQ_StreamRef *ref) {
    ZOQ_StreamRefLoad(ref, kind_field(r, at, ZOQ_StreamRefSize));
}
void ZOQ_ItemPutU8(ZOQ_ItemRecord *r, uint32_t at, uint8_t v) {
    *kind_field(r, at, 1) = v;
}
void ZOQ_ItemPutU16(ZOQ_ItemRecord *r, uint32_t at, uint16_t v) {
    ZOQ_PutU16(kind_field(r, at, 2), v);
}
void ZOQ_ItemPutU32(ZOQ_ItemRecord *r, uint32_t at, uint32_t v) {
    ZOQ_PutU32(kind_field(r, at, 4), v);
}
void ZOQ_ItemPutU64(ZOQ_ItemRecord *r, uint32_t at, uint64_t v) {
    ZOQ_PutU64(kind_field(r, at, 8), v);
}
void ZOQ_ItemPutStreamRef(ZOQ_ItemRecord *r, uint32_t at, const ZOQ_StreamRef *ref) {
    ZOQ_StreamRefStore(kind_field(r, at, ZOQ_StreamRefSize), ref);
}

void ZOQ_BlockRecordEncode(uint8_t *p, const ZOQ_BlockRecord *r) {
    GEN_ASSERT(r->offsetInChunk <= ZOQ_MaxOffsetInChunk);
    // A length of 0 would wrap in the packing below and read back as 8192.
    GEN_ASSERT(r->rawLength >= 1 && r->rawLength <= 8192);
    ZOQ_PutU64(p, r->rawOffset);
    ZOQ_PutU64(p + ZOQ_BlockChunkOffset, r->chunkOffset);
    // The length is stored less one so that 8192 fits 13 bits: offset 100 with length 8192 packs
    // to 0xFFF80064.
    ZOQ_PutU32(p + ZOQ_BlockPackedOffset, r->offsetInChunk | (r->rawLength - 1) << 19);
}

void ZOQ_EnumRecordDecode(ZOQ_EnumRecord *r, const uint8_t *p) {
    r->name = ZOQ_GetU64(p);
    r->statusEnum = p[8];
    r->wildcard = p[9];
    r->flagByte = p[10];
    ZOQ_StreamRefLoad(&r->values, p + ZOQ_EnumValuesOffset);
}

void ZOQ_EnumRecordEncode(uint8_t *p, const ZOQ_EnumRecord *r) {
    ZOQ_PutU64(p, r->name);
    p[8] = r->statusEnum;
    p[9] = r->wildcard;
    p[10] = r->flagByte;
    // Decode skips this byte; writing it keeps leftovers in the caller's buffer out of the file.
    p[11] = 0;
    ZOQ_StreamRefStore(p + ZOQ_EnumValuesOffset, &r->values);
}
