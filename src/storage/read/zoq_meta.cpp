// Enums, generic types, mappings and functions, status colours.
#include "storage/read/zoq_meta.h"

#include <array>

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "foundation/genout.h"

namespace {

// Handed out by address, so callers can read the name and colours of a missing value without a
// null test.
constexpr ZOQ_EnumValue kNoStatusValue = {ZOQ_NullStringId, 0};
// The stored bytes of a value an enum does not have: name id 1, the rest zero.
constexpr uint8_t kNoValueBytes[ZOQ_EnumValueSize] = {1};

// Hues in degrees, one for each bit of hueBits in ZOQ_StatusColor. The first four lie 90 degrees
// apart and the first eight 45 apart; later ones fill the gaps, so sets that use the low bits stay
// easy to tell apart.
constexpr float kHues[32] = {120, 300, 210, 30, 165, 345, 255, 75, 142, 322, 232, 52, 187, 7,  277, 97,
                             131, 311, 221, 41, 176, 356, 266, 86, 153, 333, 243, 63, 198, 18, 288, 108};

// Grows a record buffer and its loaded flags together, so that a slot below the capacity has both.
// Capacities count records while ZOQ_GrowArray is given bytes, hence recordSize; *capacity changes
// last because both calls need the old count.
template <typename T>
void grow(T **buffer, uint8_t **loaded, uint64_t *capacity, uint64_t newCapacity, uint32_t recordSize) {
    *buffer = static_cast<T *>(
        ZOQ_GrowArray(*buffer, (uint32_t)(newCapacity * recordSize), (uint32_t)(*capacity * recordSize), 1));
    *loaded = static_cast<uint8_t *>(ZOQ_GrowArray(*loaded, (uint32_t)newCapacity, (uint32_t)*capacity, 1));
    *capacity = newCapacity;
}

// With field_next, lets a page iterator serve as a ZOQ_FieldRecordSource; NULL tells the reader
// that the records have run out.
const uint8_t *field_current(void *context) {
    auto *itr = static_cast<ZOQ_PageIterator *>(context);
    return itr->valid ? ZOQ_PageIterCurrent(itr) : nullptr;
}

bool field_next(void *context) {
    return ZOQ_PageIterNext(static_cast<ZOQ_PageIterator *>(context));
}

// Callers go on to use type.vas of the item, so the signal's kind is checked first.
void assert_vas(const ZOQ_Signal *signal) {
    gen_assert(signal->type == ZOQ_KindAddressSpace ? 1 : 0, "signal->type == ZOQ_AddressSpace", __FILE__,
               __LINE__, 0);
}

ZOQ_Item *vas_item(ZOQ_Signal *signal) {
    assert_vas(signal);
    return signal->item;
}

ZOQ_Enum *load_enum(ZOQ_File *f, uint64_t index);
const ZOQ_EnumValue *load_enum_entry(ZOQ_File *f, ZOQ_Enum *e, uint64_t index);

// The enum and the enum value of a decoded record, when loaded (as they are
// after the first record that names them) without a call: a leaf read asks
// for them for every status value it decodes.
inline ZOQ_Enum *enum_at(ZOQ_File *f, uint64_t index) {
    // The size test has to come before the flag is looked up. An index past the buffer goes to
    // load_enum, which maps it to the spare slot.
    if (index < f->enumBufferSize && f->enumLoaded[index]) return &f->enums[index];
    return load_enum(f, index);
}

inline const ZOQ_EnumValue *enum_entry_at(ZOQ_File *f, ZOQ_Enum *e, uint64_t index) {
    if (index < e->entryBufferSize && e->entryLoaded[index]) return &e->entries[index];
    return load_enum_entry(f, e, index);
}

// The value of an index as records store it (32 bits, signed): none for a
// negative one.
const ZOQ_EnumValue *entry_of(ZOQ_File *f, ZOQ_Enum *e, int32_t index) {
    // The sign is tested before the cast: -1 would become UINT64_MAX, which load_enum_entry treats
    // as a fatal caller's error.
    return index < 0 ? &kNoStatusValue : enum_entry_at(f, e, (uint64_t)index);
}

// The slow path of enum_at, kept out of line so that the inlined test stays small. It decodes the
// enum's record and prepares room for its values, but leaves the values themselves to
// load_enum_entry.
__attribute__((noinline)) ZOQ_Enum *load_enum(ZOQ_File *f, uint64_t index) {
    // This must precede the clamp below, which would otherwise turn the NULL index into the spare
    // slot and hide the caller's error.
    if (index == UINT64_MAX) gen_fatal(1, "attempted to read NULL enum type");
    // An index from the file beyond the table names the spare slot, an empty enum.
    if (index >= f->enumBufferSize) index = f->metadata.enums.numEntries;
    ZOQ_Enum *e = &f->enums[index];
    // The clamp may have changed the index, so the flag is tested again: the spare slot can be
    // loaded already although enum_at saw another index.
    if (f->enumLoaded[index]) return e;
    uint8_t bytes[ZOQ_EnumRecordSize] = {};
    if (index >= f->metadata.enums.numEntries ||
        !ZOQ_ReadRecordAt(f, ZOQ_ItemRecordOffset(f, &f->enumTable, index), bytes, ZOQ_EnumRecordSize)) {
        // A failed read may have left part of a record behind, so the bytes are cleared before the
        // empty enum is put together.
        std::memset(bytes, 0, sizeof bytes);
        ZOQ_PutU64(bytes, ZOQ_NullStringId); // the spare slot beyond the table: an empty enum
    }
    ZOQ_EnumRecordDecode(&e->record, bytes);
    const ZOQ_Metadata &md = f->metadata;
    // An enum whose values do not fit the file keeps its name but loses its values. This comes
    // before the geometry and the growth below, so that neither works from a count that the check
    // refused.
    if (!ZOQ_EnumFitsFile(&md, index, &e->record, f->fileSize)) e->record.values = ZOQ_StreamRef{0, 0};
    ZOQ_TreeGeometry(&md, &e->values, &e->record.values, ZOQ_EnumValueSize, false);
    uint64_t count = e->record.values.numEntries;
    // The room grows but does not shrink: an enum that had 8 values and is read again with 5 keeps
    // 8 slots, and load_enum_entry answers 5 to 7 with no value.
    if (count > e->entryBufferSize) {
        uint64_t old = e->entryBufferSize;
        // The raw bytes need the same number of slots as the decoded values, since load_enum_entry
        // checks entryBufferSize alone before it writes to either.
        e->entryBytes = static_cast<uint8_t *>(ZOQ_GrowArray(
            e->entryBytes, (uint32_t)(count * ZOQ_EnumValueSize), (uint32_t)(old * ZOQ_EnumValueSize), 1));
        grow(&e->entries, &e->entryLoaded, &e->entryBufferSize, count, sizeof(ZOQ_EnumValue));
    }
    // Values decoded from an earlier revision are forgotten here and read anew on their next use.
    // The flags are still NULL for an enum that never had a value.
    if (e->entryLoaded != nullptr) std::memset(e->entryLoaded, 0, e->entryBufferSize);
    f->enumLoaded[index] = 1;
    return e;
}

// Reads one value into both caches, raw and decoded. The result points into e->entries, which
// load_enum may replace when the enum gains values, so it should not be held across a new load of
// the enum.
__attribute__((noinline)) const ZOQ_EnumValue *load_enum_entry(ZOQ_File *f, ZOQ_Enum *e, uint64_t index) {
    if (index == UINT64_MAX) gen_fatal(1, "attempted to read NULL enum value");
    // A value from the file beyond the enum: no value there.
    if (index >= e->entryBufferSize) return &kNoStatusValue;
    if (!e->entryLoaded[index]) {
        uint8_t *bytes = e->entryBytes + index * ZOQ_EnumValueSize;
        if (index < e->record.values.numEntries &&
            ZOQ_ReadRecordAt(f, ZOQ_ItemRecordOffset(f, &e->values, index), bytes, ZOQ_EnumValueSize)) {
        } else {
            // Room left from a larger revision: no value there.
            std::memset(bytes, 0, ZOQ_EnumValueSize);
            // The same bytes as kNoValueBytes, so the raw and the decoded form of a missing value
            // agree.
            bytes[0] = 1;
        }
        ZOQ_EnumValueDecode(&e->entries[index], bytes);
        // Set after a failed read too, so that the value is not tried again until load_enum clears
        // the flags.
        e->entryLoaded[index] = 1;
    }
    return &e->entries[index];
}

} // namespace

ZOQ_Enum *ZOQ_GetEnum(ZOQ_File *f, uint64_t index) { return enum_at(f, index); }

const ZOQ_EnumValue *ZOQ_GetEnumEntry(ZOQ_File *f, ZOQ_Enum *e, uint64_t index) {
    return enum_entry_at(f, e, index);
}

const uint8_t *ZOQ_GetEnumEntryBytes(ZOQ_File *f, ZOQ_Enum *e, int32_t index) {
    // The sign is tested first, which makes the cast in the second test harmless for negative
    // indexes.
    if (index < 0 || (uint64_t)index >= e->entryBufferSize) return kNoValueBytes;
    // Called for its effect: it fills the slot of entryBytes that is returned next.
    ZOQ_GetEnumEntry(f, e, (uint64_t)index);
    return e->entryBytes + (uint64_t)index * ZOQ_EnumValueSize;
}

uint32_t ZOQ_GetEnumCount(const ZOQ_File *f) {
    return (uint32_t)f->metadata.enums.numEntries;
}

void ZOQ_GetEnumTypeValue(ZOQ_File *f, int32_t code, ZOQ_Value *out) {
    // Bit 15 of a code is a mark and not part of the index: 0x8005 and 5 both name enum 5, and
    // both are given back as 0x8005.
    ZOQ_Enum *e = ZOQ_GetEnum(f, (uint32_t)code & 0x7FFF);
    out->value = e->record.name;
    out->enumType.count = e->record.values.numEntries;
    out->enumType.wildcard = e->record.wildcard;
    out->enumType.statusEnum = e->record.statusEnum;
    out->enumType.flagByte = e->record.flagByte;
    out->enumType.code = (uint16_t)(code | 0x8000);
}

void ZOQ_GetEnumEntryValue(ZOQ_File *f, int32_t code, int32_t index, ZOQ_Value *out) {
    ZOQ_Enum *e = ZOQ_GetEnum(f, (uint32_t)code & 0x7FFF);
    const ZOQ_EnumValue *v = entry_of(f, e, index);
    // The index is widened with its sign, so -1 becomes 64 set bits and not 0xFFFFFFFF. The
    // signature and enumValue.index thus hold the same number.
    out->value = ZOQ_SignatureOfInt((uint64_t)(int64_t)index);
    out->enumValue.first = v->name;
    out->enumValue.second = v->second;
    out->enumValue.index = (uint64_t)(int64_t)index;
    out->enumValue.code = (uint16_t)(code | 0x8000);
}

namespace {

// The 256 quotients, worked out by the compiler: a leaf read turns the colour
// of every status value it decodes, three divisions a value.
constexpr std::array<float, 256> kComponents = [] {
    std::array<float, 256> t{};
    for (int i = 0; i < 256; i++) t[static_cast<size_t>(i)] = (float)(i / 255.0);
    return t;
}();

} // namespace

// The table has an entry for each uint8_t, so no range test is needed; 51 gives 0.2.
float ZOQ_ColorComponent(uint8_t c) { return kComponents[c]; }

// Decodes one status through the inlined lookups, since leaf reads call it for each status value.
void ZOQ_GetStatusValue(ZOQ_File *f, uint16_t code, int32_t index, ZOQ_Value *out) {
    ZOQ_Enum *e = enum_at(f, code & 0x7FFF);
    const ZOQ_EnumValue *v = entry_of(f, e, index);
    out->value = ZOQ_SignatureOfInt((uint64_t)(int64_t)index);
    // The stored index is kept even when the enum has no such value, so an unknown status can
    // still be told by its number.
    out->status.statusIndex = (uint32_t)index;
    out->status.percent = 0.0f;
    out->status.nameId = v->name;
    out->status.red = ZOQ_ColorComponent(ZOQ_EnumValueRed(v));
    out->status.green = ZOQ_ColorComponent(ZOQ_EnumValueGreen(v));
    out->status.blue = ZOQ_ColorComponent(ZOQ_EnumValueBlue(v));
    // The low four bits are spread over four bytes, lowest first: flags of 5 give 1, 0, 1, 0.
    uint8_t flags = ZOQ_EnumValueFlags(v);
    for (int b = 0; b < 4; b++)
        out->status.flags[b] = (flags >> b) & 1;
}

uint8_t ZOQ_GetEnumEntryRef(ZOQ_File *f, ZOQ_EnumRef *out, uint16_t code, int32_t index) {
    ZOQ_Enum *e = ZOQ_GetEnum(f, code & 0x7FFF);
    uint8_t wildcard = e->record.wildcard;
    // A wildcard enum lends the name of its value 0 to any index, while out->index below keeps the
    // one asked for: index 37 shows the name of value 0 and the number 37.
    const ZOQ_EnumValue *v = entry_of(f, e, wildcard ? 0 : index);
    out->first = v->name;
    out->second = v->second;
    out->index = (uint32_t)index;
    out->zero = 0;
    out->code = code;
    out->wildcard = wildcard;
    return wildcard;
}

// Looks a status up by data[0]. Both outputs are written before the first early return, so they
// are set even when no value is found.
const ZOQ_EnumValue *ZOQ_EnumEntryOf(ZOQ_File *f, const ZOQ_GenericField *field, const uint16_t data[2],
                                     uint16_t *code, uint16_t *index) {
    *code = data[0];
    *index = data[1];
    // The mask also turns a reference with all bits set into 0x7FFF, so it cannot reach the fatal
    // NULL case of load_enum.
    uint64_t enumIndex = field->statusEnum & 0x7FFF;
    if (enumIndex >= f->metadata.enums.numEntries) return &kNoStatusValue;
    ZOQ_Enum *e = ZOQ_GetEnum(f, enumIndex);
    // Compares with the present count and not with the buffer's size, so slots left over from a
    // larger revision are not consulted.
    if (data[0] >= e->record.values.numEntries) return &kNoStatusValue;
    return ZOQ_GetEnumEntry(f, e, data[0]);
}

bool ZOQ_StatusFlag(ZOQ_File *f, uint64_t statusEnum, uint16_t status) {
    uint16_t data[2] = {status, 0}, code, index;
    // statusEnum is the one member of the field that ZOQ_EnumEntryOf reads, so the rest can stay
    // zero.
    ZOQ_GenericField field{};
    field.statusEnum = statusEnum;
    return (ZOQ_EnumValueFlags(ZOQ_EnumEntryOf(f, &field, data, &code, &index)) & 1) != 0;
}

ZOQ_GenericType *ZOQ_GenericTypeRead(ZOQ_PageIterator *itr) {
    ZOQ_FieldRecordSource source{itr, field_current, field_next};
    // Calls the overload that takes a record source, not this function again. The iterator remains
    // the caller's to destroy.
    return ZOQ_GenericTypeRead(&source);
}

ZOQ_GenericType *ZOQ_GetGenericType(ZOQ_File *f, uint64_t index) {
    if (index >= f->metadata.genericTypes.numEntries) return nullptr;
    // The slot stays NULL when the iterator cannot be set up, so a later call tries again.
    if (f->genericTypes[index] == nullptr) {
        ZOQ_PageIterator itr;
        if (ZOQ_PageIterInitAtIndex(&itr, f->pageCache, &f->genericTable, index)) {
            f->genericTypes[index] = ZOQ_GenericTypeRead(&itr);
            ZOQ_PageIterDestroy(&itr);
        }
    }
    return f->genericTypes[index];
}

// Reads one mapping of an address space into the item's cache and returns a pointer into it, or
// the shared ZOQ_NoMapping.
const ZOQ_MappingRecord *ZOQ_GetMapping(ZOQ_File *f, ZOQ_Item *as, uint64_t index) {
    if (index == UINT64_MAX) return &ZOQ_NoMapping;
    auto &vas = as->type.vas;
    // An index beyond the table (from the file, or room beyond it) has no mapping.
    if (index >= vas.ref.numEntries || index >= vas.mappingBufferSize) return &ZOQ_NoMapping;
    if (!vas.loaded[index]) {
        uint8_t bytes[ZOQ_MappingRecordSize];
        // A failed read leaves the loaded flag clear, unlike an enum value, so the next call reads
        // the file again.
        if (!ZOQ_ReadRecordAt(f, ZOQ_ItemRecordOffset(f, &vas.desc, index), bytes, ZOQ_MappingRecordSize))
            return &ZOQ_NoMapping;
        ZOQ_MappingRecordDecode(&vas.mappings[index], bytes);
        vas.loaded[index] = 1;
    }
    return &vas.mappings[index];
}

// Goes from the address space to its mapping 0, from there to the executable, and then to that
// executable's function table.
const ZOQ_FunctionRecord *ZOQ_GetFunction(ZOQ_File *f, ZOQ_Item *as, uint64_t index) {
    if (index == UINT64_MAX) return &ZOQ_NoFunction;
    const ZOQ_MappingRecord *mapping = ZOQ_GetMapping(f, as, 0);
    uint32_t execIndex = (uint32_t)mapping->executable;
    if (mapping->executable == UINT64_MAX || execIndex >= f->metadata.items[ZOQ_KindExecutable].numEntries)
        return &ZOQ_NoFunction;
    // The cache belongs to the executable, so address spaces that map the same one share the
    // functions already loaded.
    auto &exec = f->items[ZOQ_KindExecutable][execIndex].type.exec;
    // An index beyond the executable's table (from the file) names no function.
    if (index >= exec.ref.numEntries || index >= exec.functionBufferSize) return &ZOQ_NoFunction;
    if (!exec.loaded[index]) {
        uint8_t bytes[ZOQ_FunctionRecordSize];
        if (!ZOQ_ReadRecordAt(f, ZOQ_ItemRecordOffset(f, &exec.desc, index), bytes, ZOQ_FunctionRecordSize))
            return &ZOQ_NoFunction;
        ZOQ_FunctionRecordDecode(&exec.functions[index], bytes);
        exec.loaded[index] = 1;
    }
    return &exec.functions[index];
}

// Gives the number of functions in the executable of the first mapping, or 0 when there is no
// mapping or no such executable.
uint32_t ZOQ_GetVasExecutableInfo(ZOQ_Signal *signal) {
    ZOQ_Item *as = vas_item(signal);
    if (as->type.vas.ref.numEntries == 0) return 0;
    const ZOQ_MappingRecord *mapping = ZOQ_GetMapping(signal->file, as, 0);
    uint32_t execIndex = (uint32_t)mapping->executable;
    if (execIndex >= signal->file->metadata.items[ZOQ_KindExecutable].numEntries) return 0;
    return (uint32_t)signal->file->items[ZOQ_KindExecutable][execIndex].type.exec.ref.numEntries;
}

uint32_t ZOQ_GetVasMappingCount(const ZOQ_Signal *signal) {
    assert_vas(signal);
    return (uint32_t)signal->item->type.vas.ref.numEntries;
}

void ZOQ_GetVasMapping(ZOQ_Signal *signal, uint64_t index, ZOQ_Value *out) {
    const ZOQ_MappingRecord *mapping = ZOQ_GetMapping(signal->file, vas_item(signal), index);
    ZOQ_Signal *exec = ZOQ_GetItemByIndex(signal->file, ZOQ_KindExecutable, (uint32_t)mapping->executable);
    // A mapping without a known executable still gives its address, under the null name.
    out->mapping.executableName = exec != nullptr ? exec->nameId : ZOQ_NullStringId;
    out->mapping.address = mapping->address;
}

void ZOQ_GetFunctionValue(ZOQ_Signal *signal, uint64_t index, ZOQ_Value *out) {
    const ZOQ_FunctionRecord *fn =
        signal != nullptr ? ZOQ_GetFunction(signal->file, vas_item(signal), index) : &ZOQ_NoFunction;
    out->value = ZOQ_SignatureOfStringId(fn->name);
    out->callstack.nameId = fn->name;
    out->callstack.functionStart = fn->startAddress;
    out->callstack.functionEnd = fn->endAddress;
    // The index asked for is kept even when the function is unknown; UINT64_MAX is narrowed to
    // 0xFFFFFFFF.
    out->callstack.functionIndex = (uint32_t)index;
    out->callstack.isApi = 0;
    out->callstack.fromUnloggedExit = 0;
}

// Splits the hue circle into six parts of 60 degrees: c is the strongest component, x the middle
// one, and m is added to all three to reach the wanted value. Hue 120 with saturation 0.45 and
// value 0.6 gives c = 0.27, h = 2, x = 0 and m = 0.33, so the result is 0.33, 0.6, 0.33.
void ZOQ_HsvToRgb(float out[3], double hue, double saturation, double value) {
    float c = (float)(saturation * value);
    float h = (float)(std::fmod(hue, 360.0) / 60.0);
    float x = c * (1.0f - std::fabs(std::fmod(h, 2.0f) - 1.0f));
    float m = (float)(value - c);
    float r = 0, g = 0, b = 0;
    switch ((int)h) {
    case 0:
        r = c, g = x;
        break;
    case 1:
        r = x, g = c;
        break;
    case 2:
        g = c, b = x;
        break;
    case 3:
        g = x, b = c;
        break;
    case 4:
        r = x, b = c;
        break;
    case 5:
        r = c, b = x;
        break;
    default:
        break;
    }
    out[0] = r + m;
    out[1] = g + m;
    out[2] = b + m;
}

// Without hueBits the result is the mean of the statuses' own colours. With hueBits it is the mean
// of the chosen kHues, and the statuses affect just the saturation and brightness through their
// flags.
void ZOQ_StatusColor(float out[3], ZOQ_Signal *signal, uint32_t statusBits, uint32_t hueBits, uint8_t lighten,
                     uint8_t *anyFlag) {
    *anyFlag = 0;
    // An empty set gets magenta at once; going on would divide by a count of zero.
    if (statusBits == 0) {
        gen_warning("unknown status");
        out[0] = 1.0f, out[1] = 0.0f, out[2] = 1.0f;
        return;
    }
    ZOQ_File *f = signal->file;
    ZOQ_Enum *e = ZOQ_GetEnum(f, signal->statusEnum & 0x7FFF);
    uint32_t sum[3] = {0, 0, 0}, count = 0;
    bool flag2 = false, flag3 = false;
    for (uint32_t i = 0; i < 32; i++) {
        if (!(statusBits & (1u << i))) continue;
        const ZOQ_EnumValue *v = ZOQ_GetEnumEntry(f, e, i);
        uint8_t flags = ZOQ_EnumValueFlags(v);
        if (flags & 2) *anyFlag = 1;
        if (hueBits == 0) {
            sum[0] += ZOQ_EnumValueRed(v);
            sum[1] += ZOQ_EnumValueGreen(v);
            sum[2] += ZOQ_EnumValueBlue(v);
            count++;
        } else {
            flag2 |= (flags & 4) != 0;
            flag3 |= (flags & 8) != 0;
            // In hue mode the loop gathers flags alone, so it can stop once all three are set. The
            // colour sums of the other mode need each status.
            if (*anyFlag && flag2 && flag3) break;
        }
    }
    if (hueBits == 0) {
        // Two statuses with red 255 and 0 give 255 / (2 * 255) = 0.5.
        for (int c = 0; c < 3; c++)
            out[c] = (float)sum[c] / (float)(count * 255);
        return;
    }
    // These apply when both flags or neither is set. Flag 3 alone makes the colour paler, flag 2
    // alone stronger and brighter.
    double saturation = 0.45, value = 0.6;
    if (flag3 && !flag2)
        saturation = 0.2, value = 0.65;
    else if (flag2 && !flag3)
        saturation = 0.5, value = 0.75;
    float mix[3] = {0, 0, 0};
    uint32_t hues = 0;
    for (uint32_t j = 0; j < 32; j++) {
        if (!(hueBits & (1u << j))) continue;
        float rgb[3];
        ZOQ_HsvToRgb(rgb, kHues[j], saturation, value);
        for (int c = 0; c < 3; c++)
            mix[c] += rgb[c];
        hues++;
    }
    for (int c = 0; c < 3; c++) {
        // hues is at least 1 here, because hueBits is not zero.
        out[c] = mix[c] / (float)hues;
        // Moves the colour towards white: 0 becomes 0.4, 0.5 becomes 0.7 and 1 stays 1.
        if (lighten) out[c] = 0.6f * out[c] + 0.4f;
    }
}

const char *ZOQ_NextString(ZOQ_File *f, ZOQ_StringId *id, ZOQ_Value *out) {
    ZOQ_StringId textId;
    const char *text = ZOQ_StringsNext(&f->strings, id, &textId);
    // At the end of the stream out is left as it was. A caller that wants the text alone may pass
    // NULL.
    if (text != nullptr && out != nullptr) {
        out->string.id = textId;
        out->value = ZOQ_SignatureOfStringId(textId);
    }
    return text;
}
