// Generic record types and field packing.
//
// A Generic signal's records are laid out by a generic type: raw fields back
// to back after the TSC, summary fields after the 28-byte summary head. The
// file keeps each field as a 29-byte ZOQ_FieldRecord; the reader and the
// writer build the same in-memory ZOQ_GenericType from those records. Field
// values are packed little-endian by the ZOX_ functions. A type owns its field
// arrays; ZOQ_GenericTypeFree releases both.
#pragma once

#include <cstdint>

#include "storage/common/zoq_format.h"

typedef uint32_t ZOQ_FieldType;
enum : ZOQ_FieldType {
    ZOX_Null = 0,
    ZOX_Int = 1,
    ZOX_UInt = 2,
    ZOX_Float = 3,
    ZOX_String = 4,
    ZOX_Status = 5,
    ZOX_TextAddr = 6,
    ZOX_Ref = 7,
    ZOX_Signature = 8,
    ZOX_Duration = 9,
    ZOX_Min = 10,
    ZOX_Max = 11,
    ZOX_FieldTypeCount = 12,
};

typedef uint32_t ZOQ_DisplayFormat;
enum : ZOQ_DisplayFormat {
    ZOQ_DisplayDefault = 0,
    ZOQ_DisplayNumber = 1,
    ZOQ_DisplayHex = 2,
    ZOQ_DisplayBytes = 3,
    ZOQ_DisplayMetric = 4,
    ZOQ_DisplayExponential = 5,
    ZOQ_DisplayTicks = 6,
    ZOQ_DisplayRate = 7,
    ZOQ_DisplayPosition = 8,
    ZOQ_DisplayContext = 9,
    ZOQ_DisplayFormatCount = 10,
};

// "Empty", "Integer", ...; NULL outside the enumeration.
const char *ZOQ_FieldTypeName(ZOQ_FieldType type);
// "Default", "Number", ...; NULL outside the enumeration.
const char *ZOQ_DisplayFormatName(ZOQ_DisplayFormat format);

constexpr uint32_t ZOX_MaxRawDataSize = 32;
constexpr uint32_t ZOX_MaxSumDataSize = 16;
constexpr uint16_t ZOQ_NoRawField = 0xFFFF;

// One field as stored in the generic-type table.
struct ZOQ_FieldRecord {
    ZOQ_StringId nameId;
    uint32_t type;
    uint8_t size;
    uint32_t displayFormat;
    uint64_t statusEnum; // a STATUS field's enum index (bit 15 ignored)
    uint8_t last;        // last field of its type
    uint8_t summary;     // a summary field
    uint16_t rawIndex;   // the linked raw field, ZOQ_NoRawField for none
};
constexpr uint32_t ZOQ_FieldRecordSize = 29;

void ZOQ_FieldRecordLoad(ZOQ_FieldRecord *record, const uint8_t *bytes);
void ZOQ_FieldRecordStore(uint8_t *bytes, const ZOQ_FieldRecord *record);

struct ZOQ_GenericField {
    ZOQ_StringId nameId;
    uint32_t type;
    uint32_t displayFormat;
    uint64_t statusEnum;
    uint8_t size;
    uint16_t offset; // within the raw or summary data
    // The linked raw field (NULL for none); kept valid as the raw array grows.
    ZOQ_GenericField *raw;
    uint16_t rawIndex;
};

struct ZOQ_GenericType {
    uint32_t rawRecordSize; // 8 (the TSC) plus the raw data
    uint32_t rawDataSize;
    uint32_t rawCount, rawCapacity;
    ZOQ_GenericField *rawFields;
    // The raw field that the first SIGNATURE summary field links to.
    ZOQ_GenericField *signatureRaw;
    uint32_t sumRecordSize; // 28 (TSC, status, end TSC, count) plus the summary data
    uint32_t sumDataSize;
    uint32_t sumCount, sumCapacity;
    ZOQ_GenericField *sumFields;
    uint8_t complete;
};

// Adds one field, creating the type when type is NULL. Wrong sizes are
// reported and corrected; a complete type, data beyond the limits and a
// MIN/MAX field without a raw link are fatal assertions.
ZOQ_GenericType *ZOQ_GenericTypeAddField(ZOQ_GenericType *type, const ZOQ_FieldRecord *record);

// The table position a type is read from: current() gives the 29 bytes of the
// record there (NULL at the end), next() moves one record on and tells
// whether there was one.
struct ZOQ_FieldRecordSource {
    void *context;
    const uint8_t *(*current)(void *context);
    bool (*next)(void *context);
};

// Adds the records from the current position until a field marked last has
// been added or the table ends, moving past each record read, so the source
// is left on the next type's first field. NULL when there was no record, or
// when a record breaks the type's bounds (a damaged file; with an error).
ZOQ_GenericType *ZOQ_GenericTypeRead(const ZOQ_FieldRecordSource *source);
void ZOQ_GenericTypeFree(ZOQ_GenericType *type); // NULL does nothing

// Flag bit 0 of value `status` of status enum `statusEnum`, from whoever owns
// the enums (the reader's enum cache or the writer's enumerations).
struct ZOQ_StatusFlagSource {
    void *context;
    bool (*flag)(void *context, uint64_t statusEnum, uint16_t status);
};

// The 64-bit signature of a field value.
uint64_t ZOQ_FieldSignature(const ZOQ_StatusFlagSource *item, const ZOQ_GenericField *field, const uint8_t *value);

// ---- Field packing, little-endian; sizes outside the ranges are reported
// ("ZOX_PackInt: Invalid size: %d", ...) and give 0 or write nothing ----

void ZOX_PackInt(uint8_t *destination, int32_t size, uint64_t value); // 1 to 8 bytes
int64_t ZOX_UnpackInt(const uint8_t *source, int32_t size);           // sign-extended
uint64_t ZOX_UnpackUInt(const uint8_t *source, int32_t size);
void ZOX_PackFloat(uint8_t *destination, int32_t size, double value); // 4 or 8 bytes
double ZOX_UnpackFloat(const uint8_t *source, int32_t size);
void ZOX_Memmove(uint8_t *destination, const uint8_t *source, int32_t size); // 1 to 8 bytes

// The string id of a STRING field: 8 bytes hold the whole id; fewer hold its
// low byte and then its offset (the id >> 8) in size - 1 bytes. A first byte
// with bit 0 set is the null id.
ZOQ_StringId ZOX_UnpackStringId(const uint8_t *source, int32_t size);
