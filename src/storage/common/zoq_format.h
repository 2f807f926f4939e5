// Types of the trace-file format that the reader, the writer and the common
// checks share: string ids, stream references, value types and the decoded
// metadata block. All integers on disk are little-endian (zoq_endian.h).
#pragma once

#include <cstdint>

#include "storage/common/zoq_endian.h"
#include "storage/common/zoq_time.h"

// bit 0 null, bit 1 ephemeral stream, bits 2-7 the text's hash mod 63,
// bits 8-63 the byte offset of the text in its raw stream.
typedef uint64_t ZOQ_StringId;
constexpr ZOQ_StringId ZOQ_NullStringId = 1;

constexpr uint32_t ZOQ_ItemKindCount = 11;
constexpr uint32_t ZOQ_MaxResolutions = 20;
// A branch page entry: {key, child page offset, signature OR}.
constexpr uint32_t ZOQ_BranchEntrySize = 24;

// Names a page tree: the offset of its root page (0 for an empty tree) and
// its record count.
struct ZOQ_StreamRef {
    uint64_t root;
    uint64_t numEntries;
};
constexpr uint32_t ZOQ_StreamRefSize = 16;
constexpr uint32_t ZOQ_StreamRefCountOffset = 8; // numEntries, after the root
static_assert(sizeof(ZOQ_StreamRef) == ZOQ_StreamRefSize, "two u64 fields without padding");

inline void ZOQ_StreamRefLoad(ZOQ_StreamRef *ref, const uint8_t *p) {
    ref->root = ZOQ_GetU64(p);
    ref->numEntries = ZOQ_GetU64(p + ZOQ_StreamRefCountOffset);
}

inline void ZOQ_StreamRefStore(uint8_t *p, const ZOQ_StreamRef *ref) {
    ZOQ_PutU64(p, ref->root);
    ZOQ_PutU64(p + ZOQ_StreamRefCountOffset, ref->numEntries);
}

// A string stream: its block tree, the sum of compressed block sizes and the
// raw length (every text with its NUL). 32 bytes on disk in this order.
struct ZOQ_CompressedStreamRef {
    ZOQ_StreamRef blocks;
    uint64_t numCompressedBytes;
    uint64_t numRawBytes;
};
constexpr uint32_t ZOQ_CompressedStreamRefSize = 32;
constexpr uint32_t ZOQ_CompressedBytesOffset = 16; // numCompressedBytes
constexpr uint32_t ZOQ_CompressedRawBytesOffset = 24; // numRawBytes
static_assert(sizeof(ZOQ_CompressedStreamRef) == ZOQ_CompressedStreamRefSize, "four u64 fields without padding");

// The meaning of a variable's 64-bit sample.
enum ZOQ_ValueType : uint16_t {
    ZOQ_VT_UNKNOWN = 0,
    ZOQ_VT_UINT32 = 1,
    ZOQ_VT_UINT64 = 2,
    ZOQ_VT_INT32 = 3,
    ZOQ_VT_INT64 = 4,
    ZOQ_VT_DOUBLE = 5, // the bits of an IEEE double
    ZOQ_VT_STRING = 6,
    ZOQ_VT_BOOL = 7,
};

// The decoded 416-byte metadata block; field order follows the disk layout.
struct ZOQ_Metadata {
    uint32_t flags;
    uint64_t frequency;
    uint32_t targetWordA;
    uint64_t firstTsc;
    uint64_t validFromTsc;
    uint64_t lastTsc;
    uint64_t currentTsc;
    uint64_t absoluteTsc;
    Time absoluteTime;
    uint64_t tscOrigin;
    uint32_t targetWordB;
    uint32_t resolutionScale;
    uint32_t rawPageSize;
    uint32_t branchPageSize;
    uint32_t sumPageSize;
    uint32_t pageAlignment;
    uint32_t windowBucketSize;
    uint32_t minPointsPerWindow;
    uint64_t previousMetadataOffset;
    ZOQ_CompressedStreamRef constStrings;
    ZOQ_CompressedStreamRef ephemeralStrings;
    ZOQ_StreamRef items[ZOQ_ItemKindCount];
    ZOQ_StreamRef enums;
    ZOQ_StreamRef genericTypes;
    float percentComplete;
    uint8_t tscInterpolationBits;
    double publishTime;
    uint64_t fileUniquifier;
};
constexpr uint32_t ZOQ_MetadataSize = 416;
