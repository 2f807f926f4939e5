/*
 * Builds the in-memory layout of a generic record type from packed field records and converts
 * single field values to and from their little-endian bytes. The writer's and the reader's entry
 * points both feed add_field, which corrects a field's size, gives it an offset in the raw or the
 * summary data, appends it and renews the links between fields. A type comes into being with its
 * first field and accepts no more after the one marked last. ZOQ_FieldSignature then uses the
 * settled type and size of a field to reduce a stored value to signature bits.
 */
#include "storage/common/zoq_generic.h"

#include <cfloat>
#include <cmath>
#include <cstring>

#include "foundation/genalloc.h"
#include "foundation/genout.h"
#include "storage/common/zoq_common.h"

namespace {

// Byte offsets within the packed 29-byte field record.
constexpr uint32_t kNameAt = 0, kTypeAt = 8, kSizeAt = 12, kFormatAt = 13, kEnumAt = 17, kLastAt = 25,
                   kSummaryAt = 26, kRawIndexAt = 27;
static_assert(kRawIndexAt + 2 == ZOQ_FieldRecordSize, "the raw-field index closes the record");

// Indexed by the type's value, so the order has to follow the enumeration. A name missing at the
// end would compile and leave a null pointer.
constexpr const char *kFieldTypeNames[ZOX_FieldTypeCount] = {
    "Empty",  "Integer",   "Unsigned Integer", "Float",                "String", "Status",
    "Text Address", "Reference", "Signature", "Runtime Accumulation", "Min",    "Max"};

constexpr const char *kDisplayFormatNames[ZOQ_DisplayFormatCount] = {
    "Default", "Number", "Hex", "Bytes", "Metric", "Exponential", "Ticks", "Rate", "RUR Position",
    "Context Menu Label"};

struct SizeRange {
    uint8_t min, max;
};
// Inclusive limits in bytes, in the order of kFieldTypeNames. The float entry {4, 8} also lets 5
// to 7 through, which add_field rejects separately.
constexpr SizeRange kSizes[ZOX_FieldTypeCount] = {
    {0, 0}, {1, 8}, {1, 8}, {4, 8}, {4, 8}, {4, 4}, {4, 8}, {4, 4}, {8, 8}, {8, 8}, {1, 8}, {1, 8}};

// The upper limit keeps the shifts by 8 * i in the integer helpers below 64 bits; the signed
// parameter lets a negative size be refused too.
bool valid_int_size(int32_t size) { return size >= 1 && size <= 8; }

// Appends a field to an array grown by doubling from 1; returns its slot.
ZOQ_GenericField *append(ZOQ_GenericField **array, uint32_t *count, uint32_t *capacity,
                         const ZOQ_GenericField &field) {
    // Capacity runs 0, 1, 2, 4, 8. Growing may move the array, so pointers into it, the raw links
    // included, are stale until relink has run.
    if (*count == *capacity) {
        *capacity = *capacity == 0 ? 1 : *capacity * 2;
        *array = static_cast<ZOQ_GenericField *>(gen_realloc_array(*array, *capacity, sizeof(ZOQ_GenericField)));
    }
    (*array)[*count] = field;
    return &(*array)[(*count)++];
}

// The raw field a link index names, or NULL for none or an index that names
// no raw field (yet).
ZOQ_GenericField *raw_link(ZOQ_GenericType *type, uint16_t index) {
    // With three raw fields only the indices 0 to 2 resolve, so a field can link only to raw
    // fields added before it.
    return index != ZOQ_NoRawField && index < type->rawCount ? &type->rawFields[index] : nullptr;
}

// Points every link at the raw array again (after it moved) and finds the
// raw field of the first SIGNATURE summary field.
void relink(ZOQ_GenericType *type) {
    // The old pointer is tested for null but not followed, as its array may be gone; rawIndex
    // gives the new address. A link that was null when its field was added stays null.
    for (uint32_t i = 0; i < type->rawCount; ++i)
        if (type->rawFields[i].raw != nullptr) type->rawFields[i].raw = raw_link(type, type->rawFields[i].rawIndex);
    for (uint32_t i = 0; i < type->sumCount; ++i)
        if (type->sumFields[i].raw != nullptr) type->sumFields[i].raw = raw_link(type, type->sumFields[i].rawIndex);
    type->signatureRaw = nullptr;
    for (uint32_t i = 0; i < type->sumCount; ++i) {
        if (type->sumFields[i].type == ZOX_Signature) {
            // The search ends here even if this field has no raw field, and signatureRaw is then
            // null.
            type->signatureRaw = type->sumFields[i].raw;
            break;
        }
    }
}

} // namespace

// Returns null for a value outside the enumeration, which a field can carry because add_field
// accepts unknown types.
const char *ZOQ_FieldTypeName(ZOQ_FieldType type) {
    return type < ZOX_FieldTypeCount ? kFieldTypeNames[type] : nullptr;
}

const char *ZOQ_DisplayFormatName(ZOQ_DisplayFormat format) {
    return format < ZOQ_DisplayFormatCount ? kDisplayFormatNames[format] : nullptr;
}

// Copies the values unchecked; add_field judges them. The one-byte size at 12 puts the format at
// 13 and the enum at 17, hence the unaligned loads.
void ZOQ_FieldRecordLoad(ZOQ_FieldRecord *record, const uint8_t *bytes) {
    record->nameId = ZOQ_GetU64(bytes + kNameAt);
    record->type = ZOQ_GetU32(bytes + kTypeAt);
    record->size = bytes[kSizeAt];
    record->displayFormat = ZOQ_GetU32(bytes + kFormatAt);
    record->statusEnum = ZOQ_GetU64(bytes + kEnumAt);
    record->last = bytes[kLastAt];
    record->summary = bytes[kSummaryAt];
    record->rawIndex = ZOQ_GetU16(bytes + kRawIndexAt);
}

// The inverse of ZOQ_FieldRecordLoad. The fields leave no gaps, so all 29 bytes are written and
// the buffer needs no clearing.
void ZOQ_FieldRecordStore(uint8_t *bytes, const ZOQ_FieldRecord *record) {
    ZOQ_PutU64(bytes + kNameAt, record->nameId);
    ZOQ_PutU32(bytes + kTypeAt, record->type);
    bytes[kSizeAt] = record->size;
    ZOQ_PutU32(bytes + kFormatAt, record->displayFormat);
    ZOQ_PutU64(bytes + kEnumAt, record->statusEnum);
    bytes[kLastAt] = record->last;
    bytes[kSummaryAt] = record->summary;
    ZOQ_PutU16(bytes + kRawIndexAt, record->rawIndex);
}

namespace {

// Adds the field; a record read from a file (from_file) that would break the
// type's bounds (a MIN or MAX field without its raw field, more data than a
// record holds) is refused with false and leaves the type as it was, where
// the writer's own records are held to them by assertions.
bool add_field(ZOQ_GenericType *&type, const ZOQ_FieldRecord *record, bool from_file) {
    if (type == nullptr) {
        type = static_cast<ZOQ_GenericType *>(gen_calloc_hook(1, sizeof(ZOQ_GenericType)));
        // Fixed parts of the two record kinds. Each field adds its size to both the data size and
        // the record size, so these differences of 8 and 28 stay constant.
        type->rawRecordSize = 8;
        type->sumRecordSize = 28;
    }
    // Holds for the reader as well, since ZOQ_GenericTypeRead stops after a record marked last.
    GEN_ASSERT(!type->complete);

    // Built on the stack and appended only after the checks, so a refusal has nothing to undo in
    // the arrays.
    ZOQ_GenericField field{};
    ZOQ_GenericField *f = &field;
    f->nameId = record->nameId;
    f->type = record->type;
    f->displayFormat = record->displayFormat;
    f->statusEnum = record->statusEnum;
    f->size = record->size;
    f->rawIndex = record->rawIndex;
    f->raw = raw_link(type, record->rawIndex);

    // Size rules; a type outside the enumeration has none.
    if (f->type < ZOX_FieldTypeCount) {
        // A size out of range is reported and clamped, not refused, even from a file: an integer
        // field of size 12 becomes 8.
        const SizeRange &range = kSizes[f->type];
        if (f->size < range.min) {
            gen_error("field size is wrong: %u < %d", static_cast<unsigned>(f->size), static_cast<int>(range.min));
            f->size = range.min;
        } else if (f->size > range.max) {
            gen_error("field size is wrong: %u > %d", static_cast<unsigned>(f->size), static_cast<int>(range.max));
            f->size = range.max;
        }
        if (f->type == ZOX_Float && f->size != 4 && f->size != 8) {
            gen_error("invalid size for float: %u", static_cast<unsigned>(f->size));
            f->size = 4;
        }
    }
    // A MIN or MAX field takes the size of its raw field; settled before the
    // field takes its place, so sizes and offsets agree.
    if (f->type == ZOX_Min || f->type == ZOX_Max) {
        if (from_file && f->raw == nullptr) {
            gen_error("ZOQ: Generic min/max field without a raw field");
            return false;
        }
        GEN_ASSERT(f->raw != NULL);
        // The raw field's size was settled when it was added, so it wins: a MIN of size 4 over a
        // raw field of size 8 becomes 8.
        if (f->size != f->raw->size) {
            gen_error("min/max size must match raw");
            f->size = f->raw->size;
        }
    }
    // Tested with the corrected size and before the type changes, the complete flag included.
    // Filling the data exactly to the limit is accepted.
    if (from_file && (record->summary ? type->sumDataSize + f->size > ZOX_MaxSumDataSize
                                      : type->rawDataSize + f->size > ZOX_MaxRawDataSize)) {
        gen_error("ZOQ: Generic type too large");
        return false;
    }
    if (record->last) type->complete = 1;

    if (record->summary) {
        // The offset is the data size so far, without padding or the fixed part: sizes 4, 8 and 2
        // get offsets 0, 4 and 12.
        f->offset = static_cast<uint16_t>(type->sumDataSize);
        type->sumDataSize += f->size;
        type->sumRecordSize += f->size;
        GEN_ASSERT(type->sumDataSize <= ZOX_MaxSumDataSize);
        append(&type->sumFields, &type->sumCount, &type->sumCapacity, field);
    } else {
        f->offset = static_cast<uint16_t>(type->rawDataSize);
        type->rawDataSize += f->size;
        type->rawRecordSize += f->size;
        GEN_ASSERT(type->rawDataSize <= ZOX_MaxRawDataSize);
        append(&type->rawFields, &type->rawCount, &type->rawCapacity, field);
    }
    // The new field's own link was taken before append, which may have moved the raw array, so it
    // needs renewing too.
    relink(type);
    return true;
}

} // namespace

// A null type starts a new one, so the caller must go on with the returned pointer. Without
// from_file add_field never returns false, and its result can be dropped.
ZOQ_GenericType *ZOQ_GenericTypeAddField(ZOQ_GenericType *type, const ZOQ_FieldRecord *record) {
    add_field(type, record, false);
    return type;
}

// Returns null when the source has no record or one is refused. A source that ends before a record
// marked last yields a type whose complete flag is unset. The caller frees the result with
// ZOQ_GenericTypeFree.
ZOQ_GenericType *ZOQ_GenericTypeRead(const ZOQ_FieldRecordSource *source) {
    ZOQ_GenericType *type = nullptr;
    for (const uint8_t *bytes; (bytes = source->current(source->context)) != nullptr;) {
        ZOQ_FieldRecord record;
        ZOQ_FieldRecordLoad(&record, bytes);
        if (!add_field(type, &record, true)) {
            ZOQ_GenericTypeFree(type);
            return nullptr;
        }
        // Called after the record is decoded, so its bytes need not outlive the step, and also
        // after the last one, which moves the source past this type.
        bool more = source->next(source->context);
        if (record.last || !more) break;
    }
    return type;
}

// The raw links and signatureRaw point into rawFields and own nothing.
void ZOQ_GenericTypeFree(ZOQ_GenericType *type) {
    if (type == nullptr) return;
    gen_free_hook(type->rawFields);
    gen_free_hook(type->sumFields);
    gen_free_hook(type);
}

uint64_t ZOQ_FieldSignature(const ZOQ_StatusFlagSource *item, const ZOQ_GenericField *field, const uint8_t *value) {
    switch (field->type) {
    case ZOX_String:
        return ZOQ_SignatureOfStringId(ZOX_UnpackStringId(value, field->size));
    case ZOX_Status: {
        uint16_t status = ZOQ_GetU16(value), extra = ZOQ_GetU16(value + 2);
        // Without a source or callback the flag is false and only the status bit is set. Status 3
        // with the flag and extra 33 gives bits 3 and 33.
        bool flag = item != nullptr && item->flag != nullptr && item->flag(item->context, field->statusEnum, status);
        return ZOQ_SignatureOfStatus(static_cast<uint8_t>(status), flag, extra);
    }
    case ZOX_Ref:
        // The low five bits do not count: values 64 to 95 all give bit 2.
        return ZOQ_SignatureOfInt(ZOQ_GetU32(value) >> 5);
    case ZOX_Signature:
        // The value is already a set of signature bits and passes through unhashed.
        return ZOQ_GetU64(value);
    default:
        return ZOQ_SignatureOfBytes(value, field->size);
    }
}

// Bytes of value beyond size are dropped: 0x1234 in one byte stores 0x34. On an invalid size the
// destination stays untouched.
void ZOX_PackInt(uint8_t *destination, int32_t size, uint64_t value) {
    if (!valid_int_size(size)) {
        gen_error("ZOX_PackInt: Invalid size: %d", size);
        return;
    }
    for (int32_t i = 0; i < size; ++i) destination[i] = static_cast<uint8_t>(value >> (8 * i));
}

uint64_t ZOX_UnpackUInt(const uint8_t *source, int32_t size) {
    if (!valid_int_size(size)) {
        gen_error("ZOX_UnpackUInt: Invalid size: %d", size);
        return 0;
    }
    uint64_t v = 0;
    // The cast comes before the shift because a byte promotes to int, too narrow for shifts of 32
    // and more.
    for (int32_t i = 0; i < size; ++i) v |= static_cast<uint64_t>(source[i]) << (8 * i);
    return v;
}

int64_t ZOX_UnpackInt(const uint8_t *source, int32_t size) {
    if (!valid_int_size(size)) {
        gen_error("ZOX_UnpackInt: Invalid size: %d", size);
        return 0;
    }
    uint64_t v = 0;
    for (int32_t i = 0; i < size; ++i) v |= static_cast<uint64_t>(source[i]) << (8 * i);
    // Extends the sign: the two bytes FE FF give 0xFFFE, bit 15 is set, and filling the bits above
    // yields -2. At size 8 there is nothing to fill, and a shift by 64 would be undefined.
    if (size < 8 && (v >> (8 * size - 1)) & 1) v |= ~static_cast<uint64_t>(0) << (8 * size);
    return static_cast<int64_t>(v);
}

void ZOX_PackFloat(uint8_t *destination, int32_t size, double value) {
    if (size == 4) {
        float f;
        // Handled apart because C++ leaves the cast of a finite double beyond float's range
        // undefined. NaN and infinities take the plain cast.
        if (std::isfinite(value) && std::fabs(value) > FLT_MAX)
            f = std::signbit(value) ? -HUGE_VALF : HUGE_VALF; // beyond float: infinity, as IEEE rounds
        else
            f = static_cast<float>(value);
        uint32_t bits;
        std::memcpy(&bits, &f, sizeof bits);
        ZOQ_PutU32(destination, bits);
    } else if (size == 8) {
        uint64_t bits;
        std::memcpy(&bits, &value, sizeof bits);
        ZOQ_PutU64(destination, bits);
    } else {
        gen_error("ZOX_PackFloat: Invalid size: %d", size);
    }
}

// Four bytes widen exactly, but what packing rounded off stays lost: 0.1 comes back as about
// 0.1000000015.
double ZOX_UnpackFloat(const uint8_t *source, int32_t size) {
    if (size == 4) {
        uint32_t bits = ZOQ_GetU32(source);
        float f;
        std::memcpy(&f, &bits, sizeof f);
        return f;
    }
    if (size == 8) {
        uint64_t bits = ZOQ_GetU64(source);
        double d;
        std::memcpy(&d, &bits, sizeof d);
        return d;
    }
    gen_error("ZOX_UnpackFloat: Invalid size: %d", size);
    return 0.0;
}

// Both sides hold the packed byte order, so nothing is swapped, and the ranges may overlap.
void ZOX_Memmove(uint8_t *destination, const uint8_t *source, int32_t size) {
    if (!valid_int_size(size)) {
        gen_error("ZOX_Memmove: Invalid size: %d", size);
        return;
    }
    std::memmove(destination, source, static_cast<size_t>(size));
}

ZOQ_StringId ZOX_UnpackStringId(const uint8_t *source, int32_t size) {
    if (size == 8) return ZOQ_GetU64(source);
    if (size < 1) {
        // No first byte to read; the offset part has the size below.
        gen_error("ZOX_UnpackUInt: Invalid size: %d", size - 1);
        return ZOQ_NullStringId;
    }
    // In the short form the null bit alone decides, whatever the other bytes hold; the 8-byte form
    // above is returned as stored.
    if (source[0] & 1) return ZOQ_NullStringId;
    // The first byte keeps the flags and hash, the rest is the offset: 0C 34 12 00 gives offset
    // 0x1234 and the id 0x12340C. Size 4 thus reaches offsets below 2^24.
    return source[0] | (ZOX_UnpackUInt(source + 1, size - 1) << 8);
}
