/*
 * Turns texts into string ids for the writer's file and appends each new text to the const or
 * ephemeral compressed stream. ZOQWrite_StringId escapes a text if needed and hands it to
 * ZOQWrite_InternString, which looks for an earlier id, in a hash table for const texts or in a
 * small cache for ephemeral ones, and appends only on a miss. An id carries the text's stream
 * offset, so the table's text buffer has to advance in step with the const stream.
 */
#include "storage/write/zoq_write_strings.h"

#include <cstring>

#include "foundation/genalloc.h"
#include "foundation/genout.h"
#include "storage/format/zoq_records.h"

namespace {

constexpr uint32_t kEphemeralSlots = 64;

// Linear probing from hash modulo slotCount; it ends only because the table always keeps an empty
// slot.
void insert_slot(ZOQ_StringTable *t, uint32_t hash, uint64_t handle) {
    uint32_t i = hash % t->slotCount;
    while (t->slots[i] != ZOQ_NullStringId) i = (i + 1) % t->slotCount;
    t->slots[i] = handle;
}

} // namespace

ZOQ_StringTable *ZOQ_StringTableCreate(uint32_t slots) {
    auto *t = static_cast<ZOQ_StringTable *>(gen_calloc_hook(1, sizeof(ZOQ_StringTable)));
    if (slots < 2) slots = 2;
    // Rounds an odd count up to even: 5 becomes 6, 4096 stays.
    t->slotCount = (slots + 1) & ~1u;
    t->slots = static_cast<uint64_t *>(gen_calloc_hook(t->slotCount, sizeof(uint64_t)));
    // Probing stops only at the null id, so every slot must hold it before the first insert.
    for (uint32_t i = 0; i < t->slotCount; i++) t->slots[i] = ZOQ_NullStringId;
    t->capacity = 16384;
    t->text = static_cast<char *>(gen_calloc_hook(1, static_cast<uint32_t>(t->capacity)));
    return t;
}

// The offset inside handle must equal t->length on entry, since lookups and rehashing read the
// text back at that offset. Growing the buffer may move it, which ends the life of pointers from
// ZOQ_StringTableText.
void ZOQ_StringTableAdd(ZOQ_StringTable *t, const char *text, uint32_t hash, uint64_t handle) {
    size_t n = std::strlen(text);
    if (n > ZOQ_MaxInternedLength) n = ZOQ_MaxInternedLength;
    uint64_t need = t->length + n + 1;
    if (need > t->capacity) {
        uint64_t cap = t->capacity;
        while (cap < need) cap *= 2;
        t->text = static_cast<char *>(gen_realloc_array(t->text, cap, 1));
        t->capacity = cap;
    }
    std::memcpy(t->text + t->length, text, n);
    t->text[t->length + n] = 0;
    t->length += n + 1;
    insert_slot(t, hash, handle);
    t->used++;
    // Doubles the table once it is half full: with 4096 slots the 2048th text takes it to 8192.
    if (t->used * 2 >= t->slotCount) {
        uint32_t old = t->slotCount;
        uint64_t *oldSlots = t->slots;
        t->slotCount = old * 2;
        t->slots = static_cast<uint64_t *>(gen_calloc_hook(t->slotCount, sizeof(uint64_t)));
        for (uint32_t i = 0; i < t->slotCount; i++) t->slots[i] = ZOQ_NullStringId;
        for (uint32_t i = 0; i < old; i++) {
            if (oldSlots[i] == ZOQ_NullStringId) continue;
            // Slots keep no hash, so it is computed again from the stored text; the hash given to
            // ZOQ_StringTableAdd must therefore match the text as stored, after any cut.
            insert_slot(t, ZOQ_HashString(t->text + ZOQ_StringIdOffset(oldSlots[i])), oldSlots[i]);
        }
        gen_free_hook(oldSlots);
    }
}

bool ZOQ_StringTableFind(ZOQ_StringTable *t, const char *text, uint32_t hash, uint64_t *handle) {
    uint32_t i = hash % t->slotCount;
    while (t->slots[i] != ZOQ_NullStringId) {
        uint64_t h = t->slots[i];
        // Different texts can share a slot chain, so only the comparison decides a match.
        if (std::strcmp(t->text + ZOQ_StringIdOffset(h), text) == 0) {
            *handle = h;
            return true;
        }
        i = (i + 1) % t->slotCount;
    }
    return false;
}

const char *ZOQ_StringTableText(ZOQ_StringTable *t, uint64_t handle) {
    if (ZOQ_StringIdIsNull(handle)) return nullptr;
    if (ZOQ_StringIdIsEphemeral(handle)) gen_fatal(-1, "Cannot retrieve ephemeral string");
    uint64_t offset = ZOQ_StringIdOffset(handle);
    if (offset >= t->length || offset > (1ull << 40))
        gen_fatal(-1, "String index %llu is not valid", (unsigned long long)offset);
    return t->text + offset;
}

void ZOQ_StringTableDestroy(ZOQ_StringTable *t) {
    if (t == nullptr) return;
    gen_free_hook(t->slots);
    gen_free_hook(t->text);
    gen_free_hook(t);
}

void ZOQWrite_BuildEscapeTable(uint8_t table[256]) {
    std::memset(table, 0, 256);
    for (int c = 1; c < 32; c++) table[c] = 'x';
    table[7] = 'a';
    table[8] = 'b';
    table[11] = 'v';
    table[12] = 'f';
    table[9] = table[10] = table[13] = 0;
    table[127] = table[255] = 'x';
}

ZOQ_StringId ZOQWrite_InternString(const char *text, bool isConst) {
    if (text == nullptr) return ZOQ_NullStringId;
    ZOQWrite_State &s = zoqFile;
    uint32_t length = 0;
    uint32_t hash = ZOQ_HashStringLen(text, &length);
    char *cut = nullptr;
    // The hash is taken again over the cut text, so long texts with the same first 65535 bytes
    // share one const id.
    if (length >= ZOQ_MaxHashedChars) {
        cut = static_cast<char *>(gen_calloc_hook(1, ZOQ_MaxHashedChars));
        std::memcpy(cut, text, ZOQ_MaxInternedLength);
        text = cut;
        length = ZOQ_MaxInternedLength;
        hash = ZOQ_HashString(text);
    }
    uint64_t handle = 0;
    bool found = false;
    // The mask works because the slot count is a power of two: hash 197 gives slot 5. A newer text
    // with the same slot replaces the older, which gets a new id if it returns.
    uint32_t slot = hash & (kEphemeralSlots - 1);
    if (isConst) {
        found = ZOQ_StringTableFind(s.strings, text, hash, &handle);
    } else if (length > 0 && s.ephemeral != nullptr) {
        const ZOQWrite_EphemeralSlot &e = s.ephemeral[slot];
        // Handle 0 marks a slot of the zeroed cache that was never filled.
        if (e.handle != 0 && e.length == length && std::memcmp(e.text, text, length) == 0) {
            handle = e.handle;
            found = true;
        }
    }
    if (!found) {
        ZOQ_CompressedStream *stream = isConst ? s.constStream : s.ephemeralStream;
        // Taken before the append below, while numRawBytes is still the offset where this text
        // will start.
        handle = ZOQ_MakeStringId(stream->ref->numRawBytes, !isConst, hash);
        if (isConst) {
            ZOQ_StringTableAdd(s.strings, text, hash, handle);
        } else {
            if (s.ephemeral == nullptr)
                s.ephemeral = static_cast<ZOQWrite_EphemeralSlot *>(
                    gen_calloc_hook(kEphemeralSlots, sizeof(ZOQWrite_EphemeralSlot)));
            ZOQWrite_EphemeralSlot &e = s.ephemeral[slot];
            e.handle = handle;
            e.length = length;
            std::memcpy(e.text, text, length);
            e.text[length] = 0;
        }
        ZOQ_CompressedStreamAppend(stream, text, length);
    }
    // text may point to this buffer, so it is released only after the append.
    gen_free_hook(cut);
    return handle;
}

ZOQ_StringId ZOQWrite_StringId(const char *text, bool isConst, uint64_t *out) {
    ZOQ_StringId id;
    bool escape = false;
    if (text != nullptr && zoqFile.escaping) {
        for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p; p++) {
            if (zoqFile.escapeTable[*p] != 0) {
                escape = true;
                break;
            }
        }
    }
    if (!escape) {
        id = ZOQWrite_InternString(text, isConst);
    } else {
        static const char hex[] = "0123456789abcdef";
        char *copy = static_cast<char *>(gen_calloc_hook(1, ZOQ_MaxInternedLength + 1));
        uint32_t n = 0;
        for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p; p++) {
            uint8_t e = zoqFile.escapeTable[*p];
            // Output bytes for this input byte: 1 plain, 4 for hexadecimal, 2 for a letter. Byte
            // 0x1b becomes a backslash followed by x1b.
            uint32_t width = e == 0 ? 1 : e == 'x' ? 4 : 2;
            // Stops before an escape that would not fit whole: at n = 65533 a four-byte one would
            // reach 65537. The zeroed spare byte ends the text.
            if (n + width > ZOQ_MaxInternedLength) break;
            if (e == 0) {
                copy[n++] = static_cast<char>(*p);
            } else if (e == 'x') {
                copy[n++] = '\\';
                copy[n++] = 'x';
                copy[n++] = hex[*p >> 4];
                copy[n++] = hex[*p & 15];
            } else {
                copy[n++] = '\\';
                copy[n++] = static_cast<char>(e);
            }
        }
        id = ZOQWrite_InternString(copy, isConst);
        gen_free_hook(copy);
    }
    if (out != nullptr) *out = id;
    return id;
}
