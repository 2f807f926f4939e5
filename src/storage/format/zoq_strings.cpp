// String lookups through the block tables, the block cache and the codec.
#include "storage/format/zoq_strings.h"

#include <cstring>

#include "foundation/genalloc.h"
#include "foundation/genout.h"
#include "storage/format/zoq_lz.h"
#include "storage/format/zoq_records.h"
#include "storage/read/zoq_iter.h"

namespace {

// Takes a slot out of the recency list, which runs from mru through the older links to lru. The
// slot must be on the list: a missing neighbour is read as being at that end, so the head or tail
// pointer is moved instead.
void unlink_slot(ZOQ_StringStreams *s, ZOQ_BlockCacheSlot *slot) {
    if (slot->newer != nullptr)
        slot->newer->older = slot->older;
    else
        s->mru = slot->older;
    if (slot->older != nullptr)
        slot->older->newer = slot->newer;
    else
        s->lru = slot->newer;
    slot->newer = slot->older = nullptr;
}

// Puts an unlinked slot at the recent end; on an empty list it becomes the lru as well.
void push_mru(ZOQ_StringStreams *s, ZOQ_BlockCacheSlot *slot) {
    slot->newer = nullptr;
    slot->older = s->mru;
    if (s->mru != nullptr)
        s->mru->newer = slot;
    else
        s->lru = slot;
    s->mru = slot;
}

ZOQ_BlockCacheSlot *find_cached(ZOQ_StringStreams *s, uint8_t isConst, uint64_t offset) {
    for (uint32_t i = 0; i < s->slotCount; i++) {
        ZOQ_BlockCacheSlot *slot = s->slots[i];
        // Both streams share the slots and their offsets overlap, so the stream must match too. A
        // slot at 8192 with length 8192 covers 16383 but not 16384, and a slot of length 0 matches
        // nothing.
        if (slot->isConst == isConst && slot->rawOffset <= offset &&
            offset - slot->rawOffset < slot->rawLength)
            return slot;
    }
    return nullptr;
}

// Finds the block that holds offset in the block table and decompresses it
// into a cache slot.
ZOQ_BlockCacheSlot *load_block(ZOQ_StringStreams *s, uint8_t isConst, uint64_t offset) {
    ZOQ_StreamDescriptor *desc = isConst ? &s->constBlocks : &s->ephemeralBlocks;
    if (desc->ref == nullptr) return nullptr;
    ZOQ_PageIterator itr;
    if (!ZOQ_PageIterInitAtKey(&itr, s->cache, desc, offset, 0)) return nullptr;
    ZOQ_BlockRecord record;
    bool found = false;
    for (;;) {
        ZOQ_BlockRecordDecode(&record, ZOQ_PageIterCurrent(&itr));
        // Records are ordered by raw offset, so once one starts past the wanted offset no later
        // one can hold it.
        if (record.rawOffset > offset) break;
        if (offset - record.rawOffset < record.rawLength) {
            found = true;
            break;
        }
        if (!ZOQ_PageIterNext(&itr)) break;
    }
    // Done before the result is tested so that both outcomes release the iterator; record is a
    // decoded copy and stays usable.
    ZOQ_PageIterDestroy(&itr);
    if (!found || !ZOQ_BlockInChunk(&record, s->chunkSize)) return nullptr;

    // The whole chunk is read: blocks may lie anywhere in it, also beyond a
    // raw page size below the chunk size.
    uint64_t key;
    // Sampled before the fetch, so that a changed count afterwards marks this fetch as failed.
    uint64_t faults = ZOQ_PageCacheFaults(s->cache);
    const uint8_t *chunk = ZOQ_PageCacheGet(s->cache, record.chunkOffset, s->chunkSize, 0, &key);
    if (ZOQ_PageCacheFaults(s->cache) != faults) { // the chunk lies beyond the end of the file
        ZOQ_PageCacheReleaseByKey(s->cache, key);
        return nullptr;
    }
    // Taken only once the chunk is at hand, so that a failed lookup up to here evicts no block.
    ZOQ_BlockCacheSlot *slot = ZOQ_BlockCacheAlloc(s);
    slot->rawOffset = record.rawOffset;
    slot->rawLength = (uint16_t)record.rawLength;
    slot->isConst = isConst;
    // The record holds no compressed size, so the input is bounded by the end of the chunk and the
    // codec stops after rawLength output bytes.
    int32_t used =
        ZOQ_LzDecompress(chunk + record.offsetInChunk, (int32_t)(s->chunkSize - record.offsetInChunk),
                         slot->data, (int32_t)record.rawLength);
    // The codec reads straight from the cached page, so the page is held until decompression is
    // over.
    ZOQ_PageCacheReleaseByKey(s->cache, key);
    if (used < 0) {
        slot->rawLength = 0; // a corrupt block: the slot holds nothing
        return nullptr;
    }
    return slot;
}

// Copies the text at offset into dest, at most limit - 1 bytes and a NUL.
bool decode(ZOQ_StringStreams *s, ZOQ_StringId id, char *dest, uint64_t limit) {
    uint8_t isConst = ZOQ_StringIdIsEphemeral(id) ? 0 : 1;
    uint64_t offset = ZOQ_StringIdOffset(id);
    uint64_t copied = 0;
    // Each pass uses up the rest of one block. A text of 4 bytes at 8190 takes 2 bytes from a
    // block ending at 8192, then continues at 8192 in the next. If a later block fails, dest keeps
    // the part already copied, without a NUL.
    for (;;) {
        ZOQ_BlockCacheSlot *slot = find_cached(s, isConst, offset);
        if (slot != nullptr)
            ZOQ_BlockCacheTouch(s, slot);
        else if ((slot = load_block(s, isConst, offset)) == nullptr)
            return false;
        for (uint64_t k = offset - slot->rawOffset; k < slot->rawLength; k++) {
            // One byte is kept back for the NUL, so limit must be at least 1.
            if (copied == limit - 1) {
                dest[copied] = 0; // cut
                return true;
            }
            char c = (char)slot->data[k];
            dest[copied++] = c;
            if (c == 0) return true;
        }
        // The text goes on in the next block.
        offset = slot->rawOffset + slot->rawLength;
    }
}

} // namespace

// Must run before the first setup, which reads the null pointers and zero capacity as nothing
// allocated yet.
void ZOQ_StringStreamsInit(ZOQ_StringStreams *s) {
    std::memset(s, 0, sizeof *s);
}

// Can be called again when the metadata has grown: the text buffers are kept and the const mirror
// only gets larger. Returns how often the mirror grew, or -1 if the const strings are too large.
// Growth may move the mirror, so const text pointers handed out earlier must not be used after it.
int32_t ZOQ_StringStreamsSetup(ZOQ_StringStreams *s, ZOQ_Metadata *metadata, ZOQ_PageCache *cache) {
    s->cache = cache;
    s->metadata = metadata;
    s->chunkSize = ZOQ_ChunkSize(metadata->rawPageSize);
    // load_block fetches a whole chunk as one page.
    GEN_ASSERT(cache->pageBufferSize >= s->chunkSize);
    ZOQ_TreeGeometry(metadata, &s->constBlocks, &metadata->constStrings.blocks, ZOQ_BlockRecordSize, false);
    ZOQ_TreeGeometry(metadata, &s->ephemeralBlocks, &metadata->ephemeralStrings.blocks, ZOQ_BlockRecordSize,
                     false);
    if (s->ephemeralText[0] == nullptr) {
        s->ephemeralText[0] = static_cast<char *>(gen_calloc_hook(1, ZOQ_EphemeralBufferSize));
        s->ephemeralText[1] = static_cast<char *>(gen_calloc_hook(1, ZOQ_EphemeralBufferSize));
    }
    if (!ZOQ_StringStreamsFit(metadata)) return -1;
    uint64_t need = metadata->constStrings.numRawBytes;
    int32_t growths = 0;
    // Equality also grows the mirror, which leaves at least one byte past the last string.
    while (s->constCapacity <= need) {
        uint64_t capacity = s->constCapacity * 2;
        if (capacity <= ZOQ_ConstMirrorMinSize) capacity = ZOQ_ConstMirrorMinSize;
        // The added bytes must be zero, because ZOQ_StringsGet takes a zero first byte as text not
        // yet decoded.
        s->constText = static_cast<char *>(
            ZOQ_ReallocZero(s->constText, (uint32_t)capacity, (uint32_t)s->constCapacity));
        s->constCapacity = capacity;
        growths++;
    }
    return growths;
}

bool ZOQ_StringStreamsFit(const ZOQ_Metadata *metadata) {
    uint64_t need = metadata->constStrings.numRawBytes;
    if (need < ZOQ_ConstMirrorMaxSize) return true;
    gen_error("ZOQ: Invalid const string size: %llu", (unsigned long long)need);
    return false;
}

bool ZOQ_StringBlockFollows(const ZOQ_BlockRecord *record, uint64_t start, bool isConst) {
    if (record->rawOffset == start) return true;
    gen_error("ZOQ: Invalid %s string block offset: %llu", isConst ? "const" : "ephemeral",
              (unsigned long long)record->rawOffset);
    return false;
}

bool ZOQ_StringStreamEnds(const ZOQ_CompressedStreamRef *ref, uint64_t end, bool isConst) {
    // The round trip through an id drops the top 8 bits of the offset, so an end of 2^56 or more
    // fails even when the sizes agree.
    if (ref->numRawBytes == end && ZOQ_StringIdOffset(ZOQ_MakeStringId(end, !isConst, 0)) == end) return true;
    gen_error("ZOQ: Invalid %s string size: %llu", isConst ? "const" : "ephemeral",
              (unsigned long long)ref->numRawBytes);
    return false;
}

// A null id passes, as it refers to no text; an offset equal to the stream's size does not.
bool ZOQ_StringIdInStream(const ZOQ_Metadata *metadata, ZOQ_StringId id) {
    if (ZOQ_StringIdIsNull(id)) return true;
    const ZOQ_CompressedStreamRef &stream =
        ZOQ_StringIdIsEphemeral(id) ? metadata->ephemeralStrings : metadata->constStrings;
    return ZOQ_StringIdOffset(id) < stream.numRawBytes;
}

// Leaves the state as after init, ready for another setup. The metadata and page cache are only
// forgotten, as they belong to the caller.
void ZOQ_StringStreamsFree(ZOQ_StringStreams *s) {
    for (uint32_t i = 0; i < s->slotCount; i++)
        gen_free_hook(s->slots[i]);
    gen_free_hook(s->constText);
    gen_free_hook(s->ephemeralText[0]);
    gen_free_hook(s->ephemeralText[1]);
    std::memset(s, 0, sizeof *s);
}

void ZOQ_BlockCacheTouch(ZOQ_StringStreams *s, ZOQ_BlockCacheSlot *slot) {
    if (s->mru == slot) return;
    unlink_slot(s, slot);
    push_mru(s, slot);
}

// Returns a slot already at the recent end. A recycled one still describes its old block, so the
// caller must overwrite its header, and slot pointers held from earlier may now mean another
// block.
ZOQ_BlockCacheSlot *ZOQ_BlockCacheAlloc(ZOQ_StringStreams *s) {
    ZOQ_BlockCacheSlot *slot;
    if (s->slotCount < ZOQ_BlockCacheSlots) {
        slot = static_cast<ZOQ_BlockCacheSlot *>(gen_calloc_hook(1, sizeof(ZOQ_BlockCacheSlot)));
        s->slots[s->slotCount++] = slot;
        push_mru(s, slot);
    } else {
        slot = s->lru;
        ZOQ_BlockCacheTouch(s, slot);
    }
    return slot;
}

// Skips the null test and the const mirror; dest must have room for ZOQ_EphemeralBufferSize bytes.
bool ZOQ_StringsDecode(ZOQ_StringStreams *s, ZOQ_StringId id, char *dest) {
    return decode(s, id, dest, ZOQ_EphemeralBufferSize);
}

// Const text is decoded once into the mirror at its own offset. Ephemeral text goes into two
// buffers in turn, so a result outlives one more ephemeral lookup but not two.
const char *ZOQ_StringsGet(ZOQ_StringStreams *s, ZOQ_StringId id) {
    if (ZOQ_StringIdIsNull(id)) return nullptr;
    uint64_t offset = ZOQ_StringIdOffset(id);
    if (!ZOQ_StringIdIsEphemeral(id)) {
        if (offset >= (1ull << 32) || offset >= s->constCapacity) {
            gen_error("Index %llu is not a valid const string", (unsigned long long)offset);
            return ZOQ_ErrorString;
        }
        char *text = s->constText + offset;
        // An empty string looks the same as one not yet decoded and is decoded on each call;
        // offset 0 is returned as it stands.
        if (offset != 0 && text[0] == 0) {
            uint64_t room = s->constCapacity - offset;
            if (!decode(s, id, text, room < ZOQ_EphemeralBufferSize ? room : ZOQ_EphemeralBufferSize)) {
                // Clears a partly copied text, so that the next call tries again instead of
                // returning the fragment.
                text[0] = 0;
                return ZOQ_ErrorString;
            }
        }
        return text;
    }
    s->ephemeralTurn ^= 1;
    char *text = s->ephemeralText[s->ephemeralTurn];
    if (text == nullptr || !decode(s, id, text, ZOQ_EphemeralBufferSize)) return ZOQ_ErrorString;
    return text;
}

// Steps through a stream: *textId receives the id of the returned text with its hash, and *id
// moves past the NUL, from offset 100 to 105 for a text of 4 characters. The new *id has hash 0,
// as its text is not read yet. *id must not be null.
const char *ZOQ_StringsNext(ZOQ_StringStreams *s, ZOQ_StringId *id, ZOQ_StringId *textId) {
    const ZOQ_CompressedStreamRef *stream =
        ZOQ_StringIdIsEphemeral(*id) ? &s->metadata->ephemeralStrings : &s->metadata->constStrings;
    uint64_t offset = ZOQ_StringIdOffset(*id);
    if (offset >= stream->numRawBytes) return nullptr;
    const char *text = ZOQ_StringsGet(s, *id);
    uint32_t length;
    uint32_t hash = ZOQ_HashStringLen(text, &length);
    *textId = ZOQ_MakeStringId(offset, ZOQ_StringIdIsEphemeral(*id), hash);
    *id = ZOQ_MakeStringId(offset + std::strlen(text) + 1, ZOQ_StringIdIsEphemeral(*id), 0);
    return text;
}

// Gives the uncompressed stream sizes from the metadata, or zeros before setup; either output
// pointer may be null.
uint64_t ZOQ_StringsBytes(const ZOQ_StringStreams *s, uint64_t *constBytes, uint64_t *ephemeralBytes) {
    uint64_t c = s->metadata != nullptr ? s->metadata->constStrings.numRawBytes : 0;
    uint64_t e = s->metadata != nullptr ? s->metadata->ephemeralStrings.numRawBytes : 0;
    if (constBytes != nullptr) *constBytes = c;
    if (ephemeralBytes != nullptr) *ephemeralBytes = e;
    return c + e;
}
