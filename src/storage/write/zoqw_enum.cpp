/*
 * Registers enumerations and their values with the file being written, looks them up for the other
 * writers, and feeds string signals that gather members sharing a name prefix. A key leads through
 * a slot table to an index, and the index selects an object in zoqFile.enums, whose order must
 * match the records of the file's table. Values go into memory for translation and into the
 * enumeration's own tree. ZOQWrite_EnumFlush has to run before ZOQWrite_EnumFree destroys those
 * trees.
 */
#include "storage/write/zoqw_enum.h"

#include <cstring>
#include <string>

#include "foundation/genalloc.h"
#include "foundation/genformat.h"
#include "foundation/genout.h"
#include "storage/common/zoq_json.h"
#include "storage/read/zoq_iter.h"
#include "storage/read/zoq_page_cache.h"
#include "storage/read/zoq_read.h"
#include "storage/write/zoq_tree.h"
#include "storage/write/zoq_write_entries.h"
#include "storage/write/zoq_write_items.h"
#include "storage/write/zoq_write_strings.h"

namespace {

constexpr uint32_t kKeySlots = 32768;
constexpr uint32_t kReopenCachePages = 16;

// Maps a 15-bit key to its slot. A slot of 0 means undeclared; a declared one holds the index with
// 0x8000 set, so index 0 is stored as 0x8000. The table is filled on first use and again after
// ZOQWrite_EnumFree has emptied it.
std::vector<uint16_t> &key_slots() {
    if (zoqFile.enumKeys.size() != kKeySlots) zoqFile.enumKeys.assign(kKeySlots, 0);
    return zoqFile.enumKeys;
}

ZOQWrite_Enumeration *enum_of_key(uint16_t key, bool fatal) {
    uint16_t slot = key_slots()[key & 0x7FFF];
    if (slot == 0) {
        if (fatal) gen_fatal(1, "undefined enum type %u", (unsigned)(key & 0x7FFF));
        return nullptr;
    }
    return ZOQWrite_EnumAt(slot & 0x7FFF);
}

ZOQWrite_Enumeration *new_enumeration() {
    auto *e = new ZOQWrite_Enumeration{};
    zoqFile.enums.push_back(e);
    return e;
}

// Enters value in the enumeration: lookup slot, kept record, value tree.
void add_value(ZOQWrite_Enumeration *e, uint32_t number, const ZOQ_EnumValue &value) {
    if (number >= e->lut.size()) {
        // Doubles the table until number fits: number 5 on an empty table goes through 1, 2, 4 and
        // stops at 8. The size is 64-bit because numbers from 2^31 up need 2^32 slots.
        uint64_t size = e->lut.empty() ? 1 : e->lut.size();
        while (size <= number) size *= 2;
        e->lut.resize(size, 0);
    }
    // The count before the push is the new value's index, so this must precede push_back.
    // Declaring a number again points it at the newer record.
    e->lut[number] = static_cast<uint32_t>(e->valueRecords.size());
    e->valueRecords.push_back(value);
    uint8_t bytes[ZOQ_EnumValueSize];
    ZOQ_EnumValueEncode(bytes, &value);
    addToStream(&zoqFile.fw, e->values, bytes, sizeof bytes, 0);
}

} // namespace

ZOQWrite_Enumeration *ZOQWrite_EnumAt(uint16_t enumIndex) {
    return enumIndex < zoqFile.enums.size() ? zoqFile.enums[enumIndex] : nullptr;
}

// The bytes {1, 1, 0, 0, 0, 0} give 0x03, and {0, 0, 1, 2, 0, 0} give 0x30.
uint8_t ZOQWrite_EnumStatusFlags(const uint8_t flags[6]) {
    return static_cast<uint8_t>((flags[0] & 1) | (flags[1] & 1) << 1 | (flags[2] & 1) << 4 |
                                (flags[3] != 0) << 5 | (flags[4] != 0) << 2 | (flags[5] & 1) << 3);
}

void ZOQWrite_DeclareEnum(uint16_t key, uint64_t nameId, uint8_t status, uint8_t wildcard, uint8_t flag) {
    ZOQWrite_State &s = zoqFile;
    key &= 0x7FFF;
    std::vector<uint16_t> &slots = key_slots();
    if (slots[key] != 0) gen_fatal(1, "enum collision for key %u", (unsigned)key);
    // The index is read before the record is appended. new_enumeration must put the object at this
    // same position in zoqFile.enums, where ZOQWrite_EnumAt will look for it.
    uint64_t index = s.metadata.enums.numEntries;
    slots[key] = static_cast<uint16_t>(index | 0x8000);
    if (status && wildcard) gen_fatal(1, "status enum cannot be wildcard");
    ZOQWrite_Enumeration *e = new_enumeration();
    e->record.name = nameId;
    e->record.statusEnum = status;
    e->record.wildcard = wildcard;
    e->record.flagByte = flag & 1;
    uint8_t bytes[ZOQ_EnumRecordSize];
    ZOQ_EnumRecordEncode(bytes, &e->record);
    // The record is written before its value tree exists, because the tree needs the file position
    // of its reference, 12 bytes into the record. ZOQWrite_EnumFlush writes that reference later.
    e->recordPos = ZOQ_TreeAddAt(&s.fw, s.enumTable, bytes, sizeof bytes, 0);
    e->values = ZOQ_TreeCreate(false, &s.fw, &e->record.values, e->recordPos + 12, ZOQ_EnumValueSize,
                               s.metadata.rawPageSize, s.metadata.branchPageSize);
}

void ZOQWrite_DeclareEnumValue(uint16_t key, uint32_t number, uint64_t a, uint64_t b) {
    ZOQWrite_Enumeration *e = enum_of_key(key, true);
    // The record holds the entry's u64 at 32 first, then the one at 24.
    add_value(e, number, ZOQ_EnumValue{b, a});
}

void ZOQWrite_DeclareEnumStatus(uint16_t key, uint32_t number, uint64_t nameId, uint8_t red, uint8_t green,
                                uint8_t blue, const uint8_t flags[6]) {
    ZOQWrite_Enumeration *e = enum_of_key(key, true);
    uint8_t bits = ZOQWrite_EnumStatusFlags(flags);
    // Colour in bits 0-23, flags in bits 24-31: 0, 255, 0 with flags 0x03 becomes 0x0300FF00.
    // ZOQWrite_EnumValueFlags shifts the flags back out.
    uint64_t second = (uint64_t)red | (uint64_t)green << 8 | (uint64_t)blue << 16 | (uint64_t)bits << 24;
    add_value(e, number, ZOQ_EnumValue{nameId, second});
}

uint16_t ZOQWrite_DeclareCoreStateEnum() {
    ZOQWrite_State &s = zoqFile;
    if (s.coreStateEnum < 0) {
        // Noted before the declaration, which takes this index for its own record and moves the
        // count on.
        s.coreStateEnum = static_cast<int32_t>(s.metadata.enums.numEntries);
        ZOQWrite_DeclareEnum(ZOQ_CoreStateKey, ZOQWrite_StringId("Core State", true, nullptr), 1, 0, 1);
        const uint8_t running[6] = {1, 1, 0, 0, 0, 0}, none[6] = {};
        // Running is declared first so that the numbers 0 and 1 are also the value indexes 0 and
        // 1. The derived status signals store these constants as indexes, untranslated.
        ZOQWrite_DeclareEnumStatus(ZOQ_CoreStateKey, ZOQ_CoreRunning, ZOQWrite_StringId("Running", true, nullptr), 0,
                                   255, 0, running);
        ZOQWrite_DeclareEnumStatus(ZOQ_CoreStateKey, ZOQ_CoreNotRunning,
                                   ZOQWrite_StringId("Not Running", true, nullptr), 0xE0, 0xE0, 0xE0, none);
    }
    return static_cast<uint16_t>(s.coreStateEnum | 0x8000);
}

bool ZOQWrite_EnumCode(uint16_t key, uint16_t *code) {
    uint16_t slot = key_slots()[key & 0x7FFF];
    if (slot == 0) return false;
    *code = slot;
    return true;
}

// Replaces a declared number by its value index in place. A wildcard enumeration keeps the number
// unchanged; otherwise a number past the table is an assertion carrying the caller's text.
void ZOQWrite_EnumTranslate(uint16_t code, uint32_t *number, const char *what) {
    ZOQWrite_Enumeration *e = ZOQWrite_EnumAt(code & 0x7FFF);
    gen_assert_msg(e != nullptr, "%s", what);
    if (e->record.wildcard) return;
    gen_assert_msg(*number < e->lut.size(), "%s", what);
    *number = e->lut[*number];
}

uint8_t ZOQWrite_EnumValueFlags(uint16_t enumIndex, uint16_t valueIndex) {
    ZOQWrite_Enumeration *e = ZOQWrite_EnumAt(enumIndex);
    if (e == nullptr) return 0;
    gen_assert_msg(valueIndex < e->valueRecords.size(), "status < enumeration->enumValuesSize");
    return static_cast<uint8_t>(e->valueRecords[valueIndex].second >> 24);
}

bool ZOQ_EnumValueFlag(uint16_t enumIndex, uint16_t valueIndex) {
    return (ZOQWrite_EnumValueFlags(enumIndex, valueIndex) & ZOQ_EnumFlagRunning) != 0;
}

// Rebuilds the enumeration objects in table order, so the indexes already stored in the file keep
// their meaning. Key slots, lookup tables and kept value records are not restored. False means a
// record did not fit or a page could not be read.
bool ZOQWrite_EnumReopen(uint64_t fileSize) {
    ZOQWrite_State &s = zoqFile;
    ZOQ_StreamRef ref = s.metadata.enums;
    if (ref.numEntries == 0) return true;
    ZOQ_StreamDescriptor desc;
    ZOQ_TreeGeometry(&s.metadata, &desc, &ref, ZOQ_EnumRecordSize, false);
    uint32_t pageBuffer = s.metadata.rawPageSize > s.metadata.branchPageSize ? s.metadata.rawPageSize
                                                                             : s.metadata.branchPageSize;
    ZOQ_PageCache *cache = ZOQ_PageCacheCreate(s.fw.fd, pageBuffer, kReopenCachePages);
    ZOQ_PageCacheSetLimit(cache, fileSize);
    ZOQ_PageIterator itr{};
    // Each value table is checked as the reader checks it before its tree
    // is continued; the first that does not fit refuses the file.
    bool fits = true;
    if (ZOQ_PageIterInitAtIndex(&itr, cache, &desc, 0)) {
        uint64_t index = 0;
        do {
            const uint8_t *bytes = ZOQ_PageIterCurrent(&itr);
            ZOQWrite_Enumeration *e = new_enumeration();
            ZOQ_EnumRecordDecode(&e->record, bytes);
            fits = ZOQ_EnumFitsFile(&s.metadata, index++, &e->record, fileSize);
            if (!fits) break;
            e->recordPos = itr.leaf->pageOffset + (uint64_t)itr.leaf->position * ZOQ_EnumRecordSize;
            e->values = ZOQ_TreeCreate(true, &s.fw, &e->record.values, e->recordPos + 12, ZOQ_EnumValueSize,
                                       s.metadata.rawPageSize, s.metadata.branchPageSize);
        } while (ZOQ_PageIterNext(&itr));
        ZOQ_PageIterDestroy(&itr);
    }
    // The end of the walk alone does not tell a read fault from the last record, so the fault
    // count is taken before the cache goes.
    bool read = fits && ZOQ_PageCacheFaults(cache) == 0;
    ZOQ_PageCacheDestroy(cache);
    return read;
}

void ZOQWrite_EnumFlush() {
    for (ZOQWrite_Enumeration *e : zoqFile.enums) {
        ZOQ_TreeFlush(&zoqFile.fw, e->values);
        ZOQ_TreeWriteStreamRef(&zoqFile.fw, e->values);
    }
}

void ZOQWrite_EnumFree() {
    for (ZOQWrite_Enumeration *e : zoqFile.enums) {
        ZOQ_TreeDestroy(e->values);
        delete e;
    }
    // Emptying the key table makes key_slots refill it with zeros, and -1 lets the next file
    // declare its own "Core State".
    zoqFile.enums.clear();
    zoqFile.enumKeys.clear();
    zoqFile.coreStateEnum = -1;
}

// ---- Combined group signals ----

void ZOQWrite_GroupSignal(uint64_t nameId, uint64_t groupHandle, uint32_t *groupItem) {
    // Finds or creates the group of a name and stores its item index; *groupItem is left as it was
    // when the name is null, has no text or lacks "__". Each new group is linked to its own:
    // "a__b__c" feeds "a__b*", which feeds "a*", where the chain ends.
    ZOQWrite_State &s = zoqFile;
    if (ZOQ_StringIdIsNull(nameId)) return;
    const char *name = ZOQ_StringTableText(s.strings, nameId);
    if (name == nullptr) return;
    std::string text(name);
    size_t cut = text.rfind("__");
    if (cut == std::string::npos) return;
    text.resize(cut);
    text += '*';
    ZOQ_StringId groupName = ZOQWrite_StringId(text.c_str(), true, nullptr);
    ZOQ_ItemKey key{ZOQ_StringIdOffset(groupName), groupHandle, 1};
    ZOQWrite_Item *item = ZOQWrite_LookupItem(ZOQ_KindStringVariable, &key, false);
    if (item == nullptr) {
        uint8_t block[ZOQ_ItemKindBlockSize] = {};
        ZOQ_PutU64(block + (ZOQ_ItemOwnerIdAt - ZOQ_ItemKindBlockOffset), s.handleCounter++);
        ZOQ_PutU64(block + (ZOQ_ItemVasIdAt - ZOQ_ItemKindBlockOffset), groupHandle);
        ZOQ_PutU16(block + (ZOQ_ItemValueTypeAt - ZOQ_ItemKindBlockOffset), ZOQ_VT_STRING);
        item = ZOQWrite_CreateItem(groupName, ZOQ_KindStringVariable, ZOQ_RawDataSize[ZOQ_KindStringVariable],
                                   ZOQ_SumDataSize[ZOQ_KindStringVariable], &key, block, ZOQ_TransTo,
                                   ZOQ_NullStringId);
        // The group signal joins the group of its own name in turn.
        uint32_t parent = 0;
        // The item is used again after this call, which may create further items, so creating one
        // must not move those that exist.
        ZOQWrite_GroupSignal(groupName, groupHandle, &parent);
        item->groupItem = parent;
    }
    *groupItem = ZOQ_IndexOfItem(item);
}

void ZOQWrite_GroupValueText(const ZOQ_Entry *entry, ZOQWrite_Item *member) {
    ZOQWrite_Item *group = ZOQ_ItemFromIndex(member->groupItem);
    if (group == nullptr) return;
    ZOQ_Entry str{};
    str.time = entry->time;
    str.type = ZOQ_STR;
    switch (entry->type) {
    case ZOQ_VAR: {
        char text[64];
        uint64_t v = entry->data.var.value;
        switch (ZOQ_ItemGetU16(&member->rec, ZOQ_ItemValueTypeAt)) {
        case ZOQ_VT_UINT32:
        case ZOQ_VT_UINT64:
        case ZOQ_VT_BOOL: gen_snprintf(text, sizeof text, "%llu", (unsigned long long)v); break;
        case ZOQ_VT_INT32:
        // The full 64 bits are printed, so a 32-bit value must arrive sign-extended. All ones
        // prints as -1 here and as 18446744073709551615 in the unsigned case.
        case ZOQ_VT_INT64: gen_snprintf(text, sizeof text, "%lld", (long long)v); break;
        case ZOQ_VT_DOUBLE: {
            double d;
            std::memcpy(&d, &v, sizeof d);
            json_format_double(text, sizeof text, d);
            break;
        }
        default: gen_fatal(1, "unexpected variable type");
        }
        str.data.var.value = ZOQWrite_StringId(text, false, nullptr);
        str.data.var.task = entry->data.var.task;
        break;
    }
    case ZOQ_STR:
        str.data.var.value = entry->data.var.value;
        str.data.var.task = entry->data.var.task;
        break;
    case ZOQ_STK: str.data.var.value = entry->data.stk.text; break;
    default: return;
    }
    // Packed straight into the group signal, then on to the group's own group.
    for (ZOQWrite_Item *g = group; g != nullptr; g = ZOQ_ItemFromIndex(g->groupItem)) {
        // A suppressed or frozen group ends the walk, so the groups above it get nothing either.
        if (g->suppressed || g->frozen) break;
        ZOQ_Entry e = str;
        uint8_t record[64] = {};
        uint64_t sig = 0;
        uint8_t complete = 0;
        uint32_t size = ZOQWrite_PackValue(g, &e, record, &sig, &complete);
        ZOQWrite_AppendRecord(g, &e, record, size, sig, complete);
    }
}
