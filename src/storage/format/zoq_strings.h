// Reading the two string streams of a trace file: resolving a ZOQ_StringId to
// its text through the block tables, the compressed chunks and the block codec.
//
// A stream is the concatenation of NUL-terminated texts, cut into blocks of at
// most 8192 raw bytes that are compressed one by one and packed into chunks of
// ZOQ_ChunkSize(rawPageSize) bytes; a page tree of 20-byte block records maps
// raw offsets to compressed blocks. ZOQ_StringStreams is the reader's state
// for both streams (a member of the open file): a mirror of the const stream
// in which each text is decoded once, two ephemeral text buffers used in
// turn, and a cache of 128 decompressed blocks. It owns those buffers; the
// page cache and the metadata it reads through belong to the file.
#pragma once

#include <cstdint>

#include "storage/common/zoq_common.h"
#include "storage/format/zoq_records.h"
#include "storage/read/zoq_page_cache.h"

constexpr uint32_t ZOQ_StringBlockSize = 8192;
// A chunk holds the largest compressed block (9216 bytes) with room to spare.
constexpr uint32_t ZOQ_MinChunkSize = 10240;
inline uint32_t ZOQ_ChunkSize(uint32_t rawPageSize) {
    return rawPageSize > ZOQ_MinChunkSize ? rawPageSize : ZOQ_MinChunkSize;
}
// Whether the compressed block of a block record starts inside its chunk:
// a lookup finds no text in a block that does not.
inline bool ZOQ_BlockInChunk(const ZOQ_BlockRecord *record, uint32_t chunkSize) {
    return record->offsetInChunk < chunkSize;
}
constexpr uint32_t ZOQ_BlockCacheSlots = 128;
constexpr uint32_t ZOQ_MaxStringLength = 65535; // longer texts are cut
constexpr uint32_t ZOQ_EphemeralBufferSize = 65536;
// The const mirror's first size; it doubles from there.
constexpr uint32_t ZOQ_ConstMirrorMinSize = 16777216;
// The mirror stays below the largest block the allocation hooks hand out
// (their sizes are signed 32-bit), so a const stream of this many raw bytes
// or more cannot be read.
constexpr uint64_t ZOQ_ConstMirrorMaxSize = 1ull << 30;
// The text of an id that cannot be resolved.
constexpr const char *ZOQ_ErrorString = "<< Error >>";

struct ZOQ_BlockCacheSlot {
    uint64_t rawOffset;
    uint16_t rawLength;                // 0: holds nothing
    uint8_t isConst;                   // 1 const stream, 0 ephemeral
    ZOQ_BlockCacheSlot *newer, *older; // most-recently-used order
    uint8_t data[ZOQ_StringBlockSize];
};

struct ZOQ_StringStreams {
    ZOQ_PageCache *cache; // not owned
    uint32_t chunkSize;
    ZOQ_Metadata *metadata; // not owned; its string stream refs
    ZOQ_StreamDescriptor constBlocks, ephemeralBlocks;
    char *constText; // zero-filled mirror of the const raw stream
    uint64_t constCapacity;
    char *ephemeralText[2];
    uint8_t ephemeralTurn;
    uint32_t slotCount;
    ZOQ_BlockCacheSlot *slots[ZOQ_BlockCacheSlots];
    ZOQ_BlockCacheSlot *mru, *lru; // NULL when the cache is empty
};

// An empty state: no mirror, no cached block.
void ZOQ_StringStreamsInit(ZOQ_StringStreams *s);
// Points the state at a newly accepted metadata block and its page cache,
// whose page buffers must hold a whole chunk. Grows the const mirror while its
// capacity is not above the const stream's raw size (16 MiB first, then
// doubling; contents kept) and returns the number of growths, or -1 with an
// error message when the stream is too large to mirror.
int32_t ZOQ_StringStreamsSetup(ZOQ_StringStreams *s, ZOQ_Metadata *metadata, ZOQ_PageCache *cache);
// Whether the string streams of a metadata block can be read, as the set-up
// above decides it: false with the error "ZOQ: Invalid const string size:
// %llu" for a const stream too large to mirror. The writer's reopen decides
// with it too before it takes the streams over.
bool ZOQ_StringStreamsFit(const ZOQ_Metadata *metadata);
void ZOQ_StringStreamsFree(ZOQ_StringStreams *s);
// A lookup finds the text at an offset in the block whose raw bytes hold it,
// and reads a text that runs on in the block that starts where its own ends:
// a stream reads as written only when its blocks follow each other from 0
// without a gap or an overlap and the last ends at the stream's raw byte
// count, below which every offset fits a string id. The writer's reopen
// takes a stream only then, as it checks each with these two.
// Whether record starts at start, the end of the blocks before it: false
// with the error "ZOQ: Invalid const string block offset: %llu" (or
// "ephemeral") when not.
bool ZOQ_StringBlockFollows(const ZOQ_BlockRecord *record, uint64_t start, bool isConst);
// Whether the stream's raw byte count is end, where its blocks end: false
// with the error "ZOQ: Invalid const string size: %llu" (or "ephemeral")
// when not, or when the count does not fit a string id.
bool ZOQ_StringStreamEnds(const ZOQ_CompressedStreamRef *ref, uint64_t end, bool isConst);
// Whether id is the null id or names an offset inside its stream. A lookup
// of any other finds no text, but would find one that an append puts there.
bool ZOQ_StringIdInStream(const ZOQ_Metadata *metadata, ZOQ_StringId id);

// The text of id: NULL for the null id, "<< Error >>" when it cannot be
// found (with the error "Index %llu is not a valid const string" for a const
// offset beyond the mirror). A const text stays valid while the state lives;
// an ephemeral one until the second next ephemeral lookup.
const char *ZOQ_StringsGet(ZOQ_StringStreams *s, ZOQ_StringId id);
// Copies the text at the id's offset into dest (ZOQ_EphemeralBufferSize
// bytes): at most 65535 bytes and a NUL. False when a block it needs cannot
// be found or decoded.
bool ZOQ_StringsDecode(ZOQ_StringStreams *s, ZOQ_StringId id, char *dest);
// The text at *id, or NULL when its offset is not below the stream's raw
// size; *textId gets the id with its hash bits corrected, and *id advances to
// the next text of the stream.
const char *ZOQ_StringsNext(ZOQ_StringStreams *s, ZOQ_StringId *id, ZOQ_StringId *textId);
// Stores each stream's raw size through the pointers that are not NULL and
// returns their sum.
uint64_t ZOQ_StringsBytes(const ZOQ_StringStreams *s, uint64_t *constBytes, uint64_t *ephemeralBytes);

// Internal, exposed for tests: mark a slot most recently used; take a slot.
void ZOQ_BlockCacheTouch(ZOQ_StringStreams *s, ZOQ_BlockCacheSlot *slot);
ZOQ_BlockCacheSlot *ZOQ_BlockCacheAlloc(ZOQ_StringStreams *s);
