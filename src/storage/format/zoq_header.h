// The trace file's header page and metadata blocks: their encodings, the
// publish protocol that the writer follows, and the reader's side of it
// (agreeing on a consistent header, walking the revision chain, validating
// a header and a metadata block).
//
// A file starts with a 4096-byte header page whose first 24 bytes name the
// newest metadata block. Every publish appends a new 416-byte block in a
// 4096-byte region of its own and then rewrites the header, so the blocks
// form a chain of revisions, newest first through previousMetadataOffset.
// Nothing here allocates. Validation failures print their message at level
// "error" and return false; I/O failures are fatal (checked I/O).
#pragma once

#include <cstdint>

#include "storage/common/zoq_common.h"
#include "storage/common/zoq_format.h"

constexpr uint32_t ZOQ_HeaderPageSize = 4096;
// Each metadata block starts a region of this size; the rest stays unwritten.
constexpr uint32_t ZOQ_MetadataRegionSize = 4096;
constexpr uint32_t ZOQ_HeaderSize = 24;
// Offsets of the header's fields: magic, length, version, the offset of the
// newest metadata block, and the sequence word; a publish sets the sequence
// word to ZOQ_SequenceBusy while the header is rewritten, so readers never
// take a torn header.
constexpr uint32_t ZOQ_HeaderMagicOffset = 0;
constexpr uint32_t ZOQ_HeaderLengthOffset = 4;
constexpr uint32_t ZOQ_HeaderVersionOffset = 8;
constexpr uint32_t ZOQ_HeaderMetadataOffset = 12;
constexpr uint32_t ZOQ_HeaderSequenceOffset = 20;
static_assert(ZOQ_HeaderSequenceOffset + 4 == ZOQ_HeaderSize);
constexpr uint32_t ZOQ_SequenceBusy = 0xFFFFFFFF;
constexpr uint32_t ZOQ_FileVersion = 53;       // written, and needed for appending
constexpr uint32_t ZOQ_OldestFileVersion = 52; // read the same way, but for one Status flag
constexpr uint8_t ZOQ_Magic[4] = {0x7F, 'Z', 'O', 'Q'};

// Metadata flags.
constexpr uint32_t ZOQ_MetadataStreaming = 0x1;            // still being written
constexpr uint32_t ZOQ_MetadataReopenWhileStreaming = 0x2; // may be reopened while streaming
// Offsets of the metadata block's fields, in the order of ZOQ_Metadata. The
// string streams are compressed stream refs, the tables stream refs (the
// item tables one per kind from ZOQ_MetadataItemTablesOffset).
constexpr uint32_t ZOQ_MetadataFlagsOffset = 0;
constexpr uint32_t ZOQ_MetadataFrequencyOffset = 4;
constexpr uint32_t ZOQ_MetadataTargetWordAOffset = 12;
constexpr uint32_t ZOQ_MetadataFirstTscOffset = 16;
constexpr uint32_t ZOQ_MetadataValidFromTscOffset = 24;
constexpr uint32_t ZOQ_MetadataLastTscOffset = 32;
constexpr uint32_t ZOQ_MetadataCurrentTscOffset = 40;
constexpr uint32_t ZOQ_MetadataAbsoluteTscOffset = 48;
constexpr uint32_t ZOQ_MetadataAbsoluteTimeOffset = 56; // seconds, then fraction
constexpr uint32_t ZOQ_MetadataTscOriginOffset = 72;
constexpr uint32_t ZOQ_MetadataTargetWordBOffset = 80;
constexpr uint32_t ZOQ_MetadataResolutionScaleOffset = 84;
constexpr uint32_t ZOQ_MetadataRawPageSizeOffset = 88;
constexpr uint32_t ZOQ_MetadataBranchPageSizeOffset = 92;
constexpr uint32_t ZOQ_MetadataSumPageSizeOffset = 96;
constexpr uint32_t ZOQ_MetadataPageAlignmentOffset = 100;
constexpr uint32_t ZOQ_MetadataWindowBucketSizeOffset = 104;
constexpr uint32_t ZOQ_MetadataMinPointsPerWindowOffset = 108;
constexpr uint32_t ZOQ_MetadataPreviousOffset = 112;
constexpr uint32_t ZOQ_MetadataConstStringsOffset = 120;
constexpr uint32_t ZOQ_MetadataEphemeralStringsOffset = 152;
constexpr uint32_t ZOQ_MetadataItemTablesOffset = 184;
constexpr uint32_t ZOQ_MetadataEnumsOffset = 360;
constexpr uint32_t ZOQ_MetadataGenericTypesOffset = 376;
constexpr uint32_t ZOQ_MetadataPercentCompleteOffset = 392;
constexpr uint32_t ZOQ_MetadataInterpolationBitsOffset = 396;
constexpr uint32_t ZOQ_MetadataPublishTimeOffset = 400;
constexpr uint32_t ZOQ_MetadataUniquifierOffset = 408;
static_assert(ZOQ_MetadataConstStringsOffset + ZOQ_CompressedStreamRefSize == ZOQ_MetadataEphemeralStringsOffset);
static_assert(ZOQ_MetadataEphemeralStringsOffset + ZOQ_CompressedStreamRefSize == ZOQ_MetadataItemTablesOffset);
static_assert(ZOQ_MetadataItemTablesOffset + ZOQ_ItemKindCount * ZOQ_StreamRefSize == ZOQ_MetadataEnumsOffset);
static_assert(ZOQ_MetadataUniquifierOffset + 8 == ZOQ_MetadataSize);

// Header agreement: attempts while the reader holds no item yet (else one),
// with this many milliseconds between attempts.
constexpr uint32_t ZOQ_HeaderAttemptsFirstLoad = 6;
constexpr uint32_t ZOQ_HeaderRetryMillis = 5;

// The smallest page sizes under which every tree of a file still works: a raw
// leaf must hold one item record (the largest raw-page record), a summary leaf
// the largest summary record, a branch page two entries.
constexpr uint32_t ZOQ_MinRawPageSize = 412;
constexpr uint32_t ZOQ_MinSumPageSize = 44;
constexpr uint32_t ZOQ_MinBranchPageSize = 2 * ZOQ_BranchEntrySize;
// The largest page the writer writes, of every kind; every page-cache slot is
// as large as the largest page, so a larger size is refused at load.
constexpr uint32_t ZOQ_MaxPageSize = 1u << 19;

// The 24-byte header at offset 0.
struct ZOQ_Header {
    uint8_t magic[4];
    uint32_t headerLength; // 4096, the header page; only 0 is refused
    uint32_t version;
    uint64_t metadataOffset; // the newest metadata block, 0 before the first publish
    uint32_t sequence;       // publish counter
};

void ZOQ_HeaderEncode(uint8_t *out, const ZOQ_Header *header);       // 24 bytes
void ZOQ_HeaderDecode(ZOQ_Header *header, const uint8_t *in);        // 24 bytes
void ZOQ_MetadataEncode(uint8_t *out, const ZOQ_Metadata *metadata); // 416 bytes; padding zero
void ZOQ_MetadataDecode(ZOQ_Metadata *metadata, const uint8_t *in);  // 416 bytes

// The header of a new file: magic, length 4096, version 53, no metadata, sequence 0.
void ZOQ_HeaderInit(ZOQ_Header *header);

// Publishes metadata as the newest revision: links it to the header's current
// block, stamps publishTime with the monotonic clock, writes it at the file's
// next free offset (which advances by 4096), then invalidates the sequence
// word and rewrites the whole header with the new offset and sequence + 1
// (0 after 0xFFFFFFFE: the busy word is never a sequence).
// header and metadata are the writer's copies and are updated.
void ZOQ_PublishMetadata(ZOQ_FileWriter *fw, ZOQ_Header *header, ZOQ_Metadata *metadata);

// Reads a header that a concurrent publish cannot have torn: up to attempts
// tries, 5 ms apart, each reading the sequence word and then the header and
// accepting it when both sequence words agree and are not ZOQ_SequenceBusy.
// Returns 1 with *header filled, 0 when no attempt agreed (no message), -1
// when the file is shorter than a header ("ZOQ: No header"). *fileSize gets
// the file's size, taken again after an agreed header so that it covers the
// block of a publish that completed during the attempts.
int ZOQ_ReadHeader(int fd, uint32_t attempts, ZOQ_Header *header, uint64_t *fileSize);

// The header checks in their order: magic, zero length, version, zero
// metadata offset, a metadata block beyond the end of the file.
bool ZOQ_ValidateHeader(const ZOQ_Header *header, uint64_t fileSize);
// The same checks without a message: the reader's text of the first that
// fails ("ZOQ: Zero header length", ...; the caller frees it through
// gen_free_hook), or NULL when the header passes. The writer's reopen
// refuses a file with it before it seeks to the metadata block.
char *ZOQ_HeaderFault(const ZOQ_Header *header, uint64_t fileSize);

// The offset of the requested revision (0: the newest) in the chain that
// starts at the validated header's metadataOffset. False, with "ZOQ: Invalid
// metadata revision list" when a link does not go to a strictly smaller
// offset, or "ZOQ: Stream revision %llu does not exist" when the chain ends
// without it.
bool ZOQ_FindRevision(int fd, const ZOQ_Header *header, uint64_t requested, uint64_t *offset);

// Reads and decodes the 416-byte block at offset (fatal on a read error; the
// bytes beyond the end of the file read as zero).
void ZOQ_ReadMetadata(int fd, uint64_t offset, ZOQ_Metadata *metadata);

// The tables a metadata block names directly, each with its record size: the
// eleven item tables, the enum table, the generic-field table and the const
// and ephemeral string-block tables, in that order.
struct ZOQ_MetadataTable {
    const ZOQ_StreamRef *ref; // into the block
    uint32_t recordSize;
};
constexpr uint32_t ZOQ_MetadataTableCount = ZOQ_ItemKindCount + 4;
void ZOQ_MetadataTables(const ZOQ_Metadata *metadata, ZOQ_MetadataTable tables[ZOQ_MetadataTableCount]);

// The metadata checks in their order: the three page sizes (powers of two,
// large enough for their records, at most ZOQ_MaxPageSize), the alignment, the TSC order, the
// interpolation bits, the frequency, and the depth of the tables that the
// metadata names directly (item, enum, generic-field and string-block trees).
bool ZOQ_ValidateMetadata(const ZOQ_Metadata *metadata);
// Whether a metadata block's resolution scale divides its windows: a power
// of two from 2 on. The load refuses any other with ZOQ_ResolutionScaleError,
// and so does the writer's reopen.
inline bool ZOQ_ResolutionScaleValid(uint32_t scale) {
    return scale >= 2 && (scale & (scale - 1)) == 0;
}
constexpr const char *ZOQ_ResolutionScaleError = "ZOQ_LoadFile: resolution scale must be a power of 2";

// The marker file of a finished trace file, path + ".ready"; the caller frees
// the result through gen_free_hook.
char *ZOQ_ReadyMarkerPath(const char *path);
