// Header and metadata encodings, publishing, header agreement, the revision
// chain and validation.
#include "storage/format/zoq_header.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "foundation/genalloc.h"
#include "foundation/genformat.h"
#include "foundation/genout.h"
#include "foundation/gentime.h"
#include "storage/common/zoq_generic.h"
#include "storage/format/zoq_records.h"

namespace {

// The bits travel as an integer and are copied with memcpy, because reading them through a cast
// pointer would break the aliasing rules. With IEEE floats, 1.0f is the word 0x3F800000. The value
// is not checked, so a NaN pattern comes through as a NaN.
float load_f32(const uint8_t *p) {
    uint32_t bits = ZOQ_GetU32(p);
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

double load_f64(const uint8_t *p) {
    uint64_t bits = ZOQ_GetU64(p);
    double d;
    std::memcpy(&d, &bits, sizeof d);
    return d;
}

void store_f32(uint8_t *p, float f) {
    uint32_t bits;
    std::memcpy(&bits, &f, sizeof bits);
    ZOQ_PutU32(p, bits);
}

// Must stay the exact inverse of load_f64: the same 64 bits go out as came in, with no rounding or
// conversion.
void store_f64(uint8_t *p, double d) {
    uint64_t bits;
    std::memcpy(&bits, &d, sizeof bits);
    ZOQ_PutU64(p, bits);
}

// The plain stream ref sits at the start of the encoding and the two byte counts follow at their
// own offsets. store_compressed_ref has to use the same layout.
void load_compressed_ref(ZOQ_CompressedStreamRef *r, const uint8_t *p) {
    ZOQ_StreamRefLoad(&r->blocks, p);
    r->numCompressedBytes = ZOQ_GetU64(p + ZOQ_CompressedBytesOffset);
    r->numRawBytes = ZOQ_GetU64(p + ZOQ_CompressedRawBytesOffset);
}

void store_compressed_ref(uint8_t *p, const ZOQ_CompressedStreamRef *r) {
    ZOQ_StreamRefStore(p, &r->blocks);
    ZOQ_PutU64(p + ZOQ_CompressedBytesOffset, r->numCompressedBytes);
    ZOQ_PutU64(p + ZOQ_CompressedRawBytesOffset, r->numRawBytes);
}

// Clearing the lowest set bit leaves zero only when there was a single one: 16 & 15 is 0, but 12 &
// 11 is 8. Zero needs its own test, since 0 & 0xFFFFFFFF is also 0 and would pass.
bool is_power_of_two(uint32_t v) {
    return v != 0 && (v & (v - 1)) == 0;
}

// Reads length bytes at offset; returns the count read (short at the end of the file).
int64_t read_at(int fd, uint64_t offset, void *buffer, uint32_t length) {
    // This moves the descriptor's position, so a caller must not count on where it stood before.
    // The functions here all pass an absolute offset.
    ZOQ_Seek(fd, (int64_t)offset, SEEK_SET);
    return ZOQ_SafeRead(fd, buffer, length);
}

// A table named by the metadata must fit in five levels with its page sizes.
bool table_fits(const ZOQ_StreamRef *ref, uint32_t pageSize, uint32_t branchPageSize, uint32_t recordSize) {
    // Both divisions round down, as a record or branch entry is not split across pages. The leaf
    // quotient is at least 1 only because ZOQ_ValidateMetadata has already checked the page sizes
    // against their minimums.
    return ZOQ_TreeDepth(ref->numEntries, pageSize / recordSize, branchPageSize / ZOQ_BranchEntrySize,
                         ZOQ_MaxTreeDepth) != ZOQ_TreeTooDeep;
}

} // namespace

// Fields are written one by one, not as a copy of the struct: the 8-byte metadata offset sits at
// byte 12, where a compiler would normally pad the struct to align it. ZOQ_HeaderDecode mirrors
// this order.
void ZOQ_HeaderEncode(uint8_t *p, const ZOQ_Header *h) {
    std::memcpy(p + ZOQ_HeaderMagicOffset, h->magic, 4);
    ZOQ_PutU32(p + ZOQ_HeaderLengthOffset, h->headerLength);
    ZOQ_PutU32(p + ZOQ_HeaderVersionOffset, h->version);
    ZOQ_PutU64(p + ZOQ_HeaderMetadataOffset, h->metadataOffset);
    ZOQ_PutU32(p + ZOQ_HeaderSequenceOffset, h->sequence);
}

void ZOQ_HeaderDecode(ZOQ_Header *h, const uint8_t *p) {
    std::memcpy(h->magic, p + ZOQ_HeaderMagicOffset, 4);
    h->headerLength = ZOQ_GetU32(p + ZOQ_HeaderLengthOffset);
    h->version = ZOQ_GetU32(p + ZOQ_HeaderVersionOffset);
    h->metadataOffset = ZOQ_GetU64(p + ZOQ_HeaderMetadataOffset);
    h->sequence = ZOQ_GetU32(p + ZOQ_HeaderSequenceOffset);
}

void ZOQ_HeaderInit(ZOQ_Header *h) {
    std::memcpy(h->magic, ZOQ_Magic, 4);
    h->headerLength = ZOQ_HeaderPageSize;
    h->version = ZOQ_FileVersion;
    h->metadataOffset = 0;
    h->sequence = 0;
}

void ZOQ_MetadataEncode(uint8_t *p, const ZOQ_Metadata *m) {
    // Some bytes belong to no field, such as 397 to 399 between the interpolation bits and the
    // publish time. Clearing first keeps stack contents out of the file and makes equal metadata
    // encode to equal bytes.
    std::memset(p, 0, ZOQ_MetadataSize);
    ZOQ_PutU32(p + ZOQ_MetadataFlagsOffset, m->flags);
    ZOQ_PutU64(p + ZOQ_MetadataFrequencyOffset, m->frequency);
    ZOQ_PutU32(p + ZOQ_MetadataTargetWordAOffset, m->targetWordA);
    ZOQ_PutU64(p + ZOQ_MetadataFirstTscOffset, m->firstTsc);
    ZOQ_PutU64(p + ZOQ_MetadataValidFromTscOffset, m->validFromTsc);
    ZOQ_PutU64(p + ZOQ_MetadataLastTscOffset, m->lastTsc);
    ZOQ_PutU64(p + ZOQ_MetadataCurrentTscOffset, m->currentTsc);
    ZOQ_PutU64(p + ZOQ_MetadataAbsoluteTscOffset, m->absoluteTsc);
    // Seconds are signed but stored as their 64-bit pattern. The cast back in ZOQ_MetadataDecode
    // restores negative values.
    ZOQ_PutU64(p + ZOQ_MetadataAbsoluteTimeOffset, (uint64_t)m->absoluteTime.seconds);
    ZOQ_PutU64(p + ZOQ_MetadataAbsoluteTimeOffset + 8, m->absoluteTime.fraction);
    ZOQ_PutU64(p + ZOQ_MetadataTscOriginOffset, m->tscOrigin);
    ZOQ_PutU32(p + ZOQ_MetadataTargetWordBOffset, m->targetWordB);
    ZOQ_PutU32(p + ZOQ_MetadataResolutionScaleOffset, m->resolutionScale);
    ZOQ_PutU32(p + ZOQ_MetadataRawPageSizeOffset, m->rawPageSize);
    ZOQ_PutU32(p + ZOQ_MetadataBranchPageSizeOffset, m->branchPageSize);
    ZOQ_PutU32(p + ZOQ_MetadataSumPageSizeOffset, m->sumPageSize);
    ZOQ_PutU32(p + ZOQ_MetadataPageAlignmentOffset, m->pageAlignment);
    ZOQ_PutU32(p + ZOQ_MetadataWindowBucketSizeOffset, m->windowBucketSize);
    ZOQ_PutU32(p + ZOQ_MetadataMinPointsPerWindowOffset, m->minPointsPerWindow);
    ZOQ_PutU64(p + ZOQ_MetadataPreviousOffset, m->previousMetadataOffset);
    store_compressed_ref(p + ZOQ_MetadataConstStringsOffset, &m->constStrings);
    store_compressed_ref(p + ZOQ_MetadataEphemeralStringsOffset, &m->ephemeralStrings);
    // One ref per item kind, packed without gaps. With 16-byte refs, kind 2 lands at 184 + 2 * 16
    // = 216, and the eleventh ends at 360, where the enum ref begins.
    for (uint32_t k = 0; k < ZOQ_ItemKindCount; k++)
        ZOQ_StreamRefStore(p + ZOQ_MetadataItemTablesOffset + k * ZOQ_StreamRefSize, &m->items[k]);
    ZOQ_StreamRefStore(p + ZOQ_MetadataEnumsOffset, &m->enums);
    ZOQ_StreamRefStore(p + ZOQ_MetadataGenericTypesOffset, &m->genericTypes);
    store_f32(p + ZOQ_MetadataPercentCompleteOffset, m->percentComplete);
    p[ZOQ_MetadataInterpolationBitsOffset] = m->tscInterpolationBits;
    store_f64(p + ZOQ_MetadataPublishTimeOffset, m->publishTime);
    ZOQ_PutU64(p + ZOQ_MetadataUniquifierOffset, m->fileUniquifier);
}

// Resets the whole struct before filling it, so nothing from an earlier revision survives in a
// reused object. Values are taken as they stand; ZOQ_ValidateMetadata does the range checks.
void ZOQ_MetadataDecode(ZOQ_Metadata *m, const uint8_t *p) {
    *m = ZOQ_Metadata{};
    m->flags = ZOQ_GetU32(p + ZOQ_MetadataFlagsOffset);
    m->frequency = ZOQ_GetU64(p + ZOQ_MetadataFrequencyOffset);
    m->targetWordA = ZOQ_GetU32(p + ZOQ_MetadataTargetWordAOffset);
    m->firstTsc = ZOQ_GetU64(p + ZOQ_MetadataFirstTscOffset);
    m->validFromTsc = ZOQ_GetU64(p + ZOQ_MetadataValidFromTscOffset);
    m->lastTsc = ZOQ_GetU64(p + ZOQ_MetadataLastTscOffset);
    m->currentTsc = ZOQ_GetU64(p + ZOQ_MetadataCurrentTscOffset);
    m->absoluteTsc = ZOQ_GetU64(p + ZOQ_MetadataAbsoluteTscOffset);
    m->absoluteTime.seconds = (int64_t)ZOQ_GetU64(p + ZOQ_MetadataAbsoluteTimeOffset);
    m->absoluteTime.fraction = ZOQ_GetU64(p + ZOQ_MetadataAbsoluteTimeOffset + 8);
    m->tscOrigin = ZOQ_GetU64(p + ZOQ_MetadataTscOriginOffset);
    m->targetWordB = ZOQ_GetU32(p + ZOQ_MetadataTargetWordBOffset);
    m->resolutionScale = ZOQ_GetU32(p + ZOQ_MetadataResolutionScaleOffset);
    m->rawPageSize = ZOQ_GetU32(p + ZOQ_MetadataRawPageSizeOffset);
    m->branchPageSize = ZOQ_GetU32(p + ZOQ_MetadataBranchPageSizeOffset);
    m->sumPageSize = ZOQ_GetU32(p + ZOQ_MetadataSumPageSizeOffset);
    m->pageAlignment = ZOQ_GetU32(p + ZOQ_MetadataPageAlignmentOffset);
    m->windowBucketSize = ZOQ_GetU32(p + ZOQ_MetadataWindowBucketSizeOffset);
    m->minPointsPerWindow = ZOQ_GetU32(p + ZOQ_MetadataMinPointsPerWindowOffset);
    m->previousMetadataOffset = ZOQ_GetU64(p + ZOQ_MetadataPreviousOffset);
    load_compressed_ref(&m->constStrings, p + ZOQ_MetadataConstStringsOffset);
    load_compressed_ref(&m->ephemeralStrings, p + ZOQ_MetadataEphemeralStringsOffset);
    for (uint32_t k = 0; k < ZOQ_ItemKindCount; k++)
        ZOQ_StreamRefLoad(&m->items[k], p + ZOQ_MetadataItemTablesOffset + k * ZOQ_StreamRefSize);
    ZOQ_StreamRefLoad(&m->enums, p + ZOQ_MetadataEnumsOffset);
    ZOQ_StreamRefLoad(&m->genericTypes, p + ZOQ_MetadataGenericTypesOffset);
    m->percentComplete = load_f32(p + ZOQ_MetadataPercentCompleteOffset);
    m->tscInterpolationBits = p[ZOQ_MetadataInterpolationBitsOffset];
    m->publishTime = load_f64(p + ZOQ_MetadataPublishTimeOffset);
    m->fileUniquifier = ZOQ_GetU64(p + ZOQ_MetadataUniquifierOffset);
}

void ZOQ_PublishMetadata(ZOQ_FileWriter *fw, ZOQ_Header *header, ZOQ_Metadata *metadata) {
    // Must come before header->metadataOffset is replaced below, or the block would link to itself
    // and ZOQ_FindRevision would refuse the chain. On the first publish the link is 0, which marks
    // the end of the chain.
    metadata->previousMetadataOffset = header->metadataOffset;
    gen_timeval now;
    gen_time_now(&now);
    metadata->publishTime = (double)now.sec + (double)now.usec / 1e6;

    uint8_t block[ZOQ_MetadataSize];
    ZOQ_MetadataEncode(block, metadata);
    uint64_t offset = fw->fileSize;
    // Reserves the full region although only 416 bytes are written. With fileSize at 8192 the
    // block fills 8192 to 8607 and the next free offset becomes 12288.
    fw->fileSize += ZOQ_MetadataRegionSize;
    // The block is written before the header is touched, so a reader that accepts the new header
    // finds a complete block behind it. Until then readers keep using the previous revision.
    ZOQ_WriteAt(fw, offset, block, ZOQ_MetadataSize);

    header->metadataOffset = offset;
    // The busy word is never a header's sequence: the count steps over it.
    header->sequence++;
    if (header->sequence == ZOQ_SequenceBusy) header->sequence = 0;
    // Readers that see the busy word, or a sequence that differs from the one
    // they read first, retry instead of taking a half-written header.
    uint8_t busy[4];
    ZOQ_PutU32(busy, ZOQ_SequenceBusy);
    ZOQ_WriteAt(fw, ZOQ_HeaderSequenceOffset, busy, 4);
    uint8_t bytes[ZOQ_HeaderSize];
    ZOQ_HeaderEncode(bytes, header);
    // The sequence is the last field of these 24 bytes, so this same write also replaces the busy
    // word. If it were left out, readers would go on retrying and ZOQ_ReadHeader would return 0.
    ZOQ_WriteAt(fw, 0, bytes, ZOQ_HeaderSize);
}

int ZOQ_ReadHeader(int fd, uint32_t attempts, ZOQ_Header *header, uint64_t *fileSize) {
    *fileSize = (uint64_t)ZOQ_Seek(fd, 0, SEEK_END);
    // *fileSize is already set when this fails, so the caller sees the short size along with the
    // -1.
    if (*fileSize < ZOQ_HeaderSize) {
        gen_error("ZOQ: No header");
        return -1;
    }
    for (uint32_t attempt = 0; attempt < attempts; attempt++) {
        uint8_t word[4];
        ZOQ_PutU32(word, ZOQ_SequenceBusy);
        // Starting from the busy value makes a short read of the word count as a failed attempt,
        // handled just like a publish in progress.
        uint32_t first = ZOQ_SequenceBusy;
        if (read_at(fd, ZOQ_HeaderSequenceOffset, word, 4) == 4) first = ZOQ_GetU32(word);
        if (first != ZOQ_SequenceBusy) {
            uint8_t bytes[ZOQ_HeaderSize];
            if (read_at(fd, 0, bytes, ZOQ_HeaderSize) == ZOQ_HeaderSize) {
                ZOQ_HeaderDecode(header, bytes);
                // first is known not to be the busy word here, so equality also rules out a header
                // read while the busy word was in place.
                if (header->sequence == first) {
                    // A publish may have completed since the size was taken:
                    // the block the header names lies within the size now.
                    *fileSize = (uint64_t)ZOQ_Seek(fd, 0, SEEK_END);
                    return 1;
                }
            }
        }
        // There is no pause after the last attempt: six attempts sleep five times, at least 25 ms
        // in total.
        if (attempt + 1 < attempts)
            std::this_thread::sleep_for(std::chrono::milliseconds(ZOQ_HeaderRetryMillis));
    }
    // *header may hold the decoded bytes of a rejected attempt at this point, so callers must use
    // it only after a return of 1.
    return 0;
}

// Returns at the first failing check, so one file yields one message. The block must fit entirely
// within the file: with a fileSize of 5000, the largest accepted metadata offset is 5000 - 416 =
// 4584.
char *ZOQ_HeaderFault(const ZOQ_Header *h, uint64_t fileSize) {
    if (std::memcmp(h->magic, ZOQ_Magic, 4) != 0) return gen_strdupf("ZOQ: Bad magic number");
    if (h->headerLength == 0) return gen_strdupf("ZOQ: Zero header length");
    if (h->version != ZOQ_OldestFileVersion && h->version != ZOQ_FileVersion)
        return gen_strdupf("ZOQ: Invalid file version: %u", h->version);
    if (h->metadataOffset == 0) return gen_strdupf("ZOQ: Zero metadata offset");
    // Written as a subtraction so that an offset near 2^64 cannot wrap.
    if (fileSize < ZOQ_MetadataSize || h->metadataOffset > fileSize - ZOQ_MetadataSize)
        return gen_strdupf("ZOQ: Invalid metadata offset: %llu", (unsigned long long)h->metadataOffset);
    return nullptr;
}

bool ZOQ_ValidateHeader(const ZOQ_Header *h, uint64_t fileSize) {
    char *fault = ZOQ_HeaderFault(h, fileSize);
    if (fault == nullptr) return true;
    // The text goes in as an argument, not as the format string, so a percent sign in it could not
    // be interpreted.
    gen_error("%s", fault);
    gen_free_hook(fault);
    return false;
}

// With requested at 0 no link is read. For a chain 12288, 8192, 4096, 0, asking for 8192 reads one
// link, while asking for 5000 walks all three blocks and fails at 0. *offset is written only on
// success.
bool ZOQ_FindRevision(int fd, const ZOQ_Header *header, uint64_t requested, uint64_t *offset) {
    uint64_t at = header->metadataOffset;
    if (requested != 0) {
        // Every link must go to a strictly smaller offset, so the walk ends and
        // every block it reads lies inside the validated part of the file.
        while (at != 0 && at != requested) {
            // Zeroed on each pass, so a link that lies beyond the end of the file reads as 0 and
            // ends the walk instead of reusing the previous link.
            uint8_t word[8] = {};
            read_at(fd, at + ZOQ_MetadataPreviousOffset, word, 8);
            uint64_t previous = ZOQ_GetU64(word);
            // Equality is refused too, since a block that links to itself would loop forever. A
            // link of 0 passes, because at is nonzero inside the loop, and is dealt with after it.
            if (previous >= at) {
                gen_error("ZOQ: Invalid metadata revision list");
                return false;
            }
            at = previous;
        }
        if (at == 0) {
            gen_error("ZOQ: Stream revision %llu does not exist\n", (unsigned long long)requested);
            return false;
        }
    }
    *offset = at;
    return true;
}

// The entries point into *m and copy nothing, so they are valid only while that block lives.
// Adding a table here means raising ZOQ_MetadataTableCount as well, or the writes run past the
// array.
void ZOQ_MetadataTables(const ZOQ_Metadata *m, ZOQ_MetadataTable tables[ZOQ_MetadataTableCount]) {
    uint32_t n = 0;
    for (uint32_t k = 0; k < ZOQ_ItemKindCount; k++)
        tables[n++] = {&m->items[k], ZOQ_ItemRecordSize};
    tables[n++] = {&m->enums, ZOQ_EnumRecordSize};
    tables[n++] = {&m->genericTypes, ZOQ_FieldRecordSize};
    tables[n++] = {&m->constStrings.blocks, ZOQ_BlockRecordSize};
    tables[n++] = {&m->ephemeralStrings.blocks, ZOQ_BlockRecordSize};
}

void ZOQ_ReadMetadata(int fd, uint64_t offset, ZOQ_Metadata *metadata) {
    // If the block is cut off, the missing fields decode as zero. A block of zeros is then refused
    // by ZOQ_ValidateMetadata, as 0 is not a power of two.
    uint8_t block[ZOQ_MetadataSize] = {};
    read_at(fd, offset, block, ZOQ_MetadataSize);
    ZOQ_MetadataDecode(metadata, block);
}

bool ZOQ_ValidateMetadata(const ZOQ_Metadata *m) {
    // The power-of-two rule lifts the effective minimum above the constant: 412 bytes means 512 in
    // practice, and the 44 of summary pages means 64. The upper limit of 524288 is itself allowed.
    if (!is_power_of_two(m->rawPageSize) || m->rawPageSize > ZOQ_MaxPageSize ||
        m->rawPageSize < ZOQ_MinRawPageSize) {
        gen_error("ZOQ: Invalid page size");
        return false;
    }
    if (!is_power_of_two(m->branchPageSize) || m->branchPageSize > ZOQ_MaxPageSize ||
        m->branchPageSize < ZOQ_MinBranchPageSize) {
        gen_error("ZOQ: Invalid branch page size");
        return false;
    }
    if (!is_power_of_two(m->sumPageSize) || m->sumPageSize > ZOQ_MaxPageSize ||
        m->sumPageSize < ZOQ_MinSumPageSize) {
        gen_error("ZOQ: Invalid summary page size");
        return false;
    }
    if (!is_power_of_two(m->pageAlignment) || m->pageAlignment < 4096) {
        gen_error("ZOQ: Invalid page alignment");
        return false;
    }
    // The unsigned difference is read as signed, so order is judged by distance, even across a
    // counter wrap. First 10 and last 5 give -5 and are refused; equal timestamps give 0 and pass.
    if ((int64_t)(m->lastTsc - m->firstTsc) < 0) {
        gen_error("ZOQ: First and last timestamps are out of order");
        return false;
    }
    if (m->tscInterpolationBits > 60) {
        gen_error("ZOQ: Invalid number of TSC interpolation bits");
        return false;
    }
    if (m->frequency == 0) {
        gen_error("ZOQ: target frequency cannot be zero");
        return false;
    }
    // The page-tree iterator has five levels; a table that needs more cannot be read.
    ZOQ_MetadataTable tables[ZOQ_MetadataTableCount];
    ZOQ_MetadataTables(m, tables);
    // This has to follow the page-size checks, because table_fits divides by record and entry
    // sizes and a tiny page would give zero entries per page.
    for (uint32_t i = 0; i < ZOQ_MetadataTableCount; i++) {
        if (!table_fits(tables[i].ref, m->rawPageSize, m->branchPageSize, tables[i].recordSize)) {
            gen_error("ZOQ: Page tree of %llu records needs more than %u levels",
                      (unsigned long long)tables[i].ref->numEntries, ZOQ_MaxTreeDepth);
            return false;
        }
    }
    return true;
}

// The suffix is added after the full name, extension included: "a.zoq" becomes "a.zoq.ready". The
// file system is not touched.
char *ZOQ_ReadyMarkerPath(const char *path) {
    return gen_strdupf("%s.ready", path);
}
