// The reader's accessors of the tables that values refer to: enums (status
// sets with colours and other value sets), generic record types, and the
// mappings of address spaces with the function records of executables; and
// the colour helpers of the status display.
//
// Every record is read on first use through its table and kept in a cache of
// the file (enums, generic types) or of the item (mappings, functions) with a
// loaded flag; enums are read again after every accepted poll, the others once
// per load. The caches belong to the file. NULL references are fatal (a
// caller's error); an index beyond a table, which a corrupt file can hold,
// gets the table's "none" answer: the empty enum, no value, no mapping, no
// function, no generic type (NULL).
#pragma once

#include <cstdint>

#include "storage/read/zoq_read.h"
#include "storage/read/zoq_value.h"

ZOQ_Enum *ZOQ_GetEnum(ZOQ_File *file, uint64_t index);
const ZOQ_EnumValue *ZOQ_GetEnumEntry(ZOQ_File *file, ZOQ_Enum *enumeration, uint64_t index);
// The same value as its 16 stored bytes.
const uint8_t *ZOQ_GetEnumEntryBytes(ZOQ_File *file, ZOQ_Enum *enumeration, int32_t index);
uint32_t ZOQ_GetEnumCount(const ZOQ_File *file);
// value = the enum's name id; the value count, wildcard, status and flag
// bytes and the code with bit 15 set.
void ZOQ_GetEnumTypeValue(ZOQ_File *file, int32_t code, ZOQ_Value *out);
// value = ZOQ_SignatureOfInt(index); the value's two words, index and code.
void ZOQ_GetEnumEntryValue(ZOQ_File *file, int32_t code, int32_t index, ZOQ_Value *out);
// A status value of enum code: name id, colours (0-1), flag bits 0-3.
void ZOQ_GetStatusValue(ZOQ_File *file, uint16_t code, int32_t index, ZOQ_Value *out);
// A status value's colour component c (0 to 255) as the value holds it:
// (float)(c / 255.0).
float ZOQ_ColorComponent(uint8_t c);
// Fills out with the value of code (value 0 of a wildcard enum, else index);
// returns the wildcard flag.
uint8_t ZOQ_GetEnumEntryRef(ZOQ_File *file, ZOQ_EnumRef *out, uint16_t code, int32_t index);
// The status value of a STATUS field's data {status, second value}: its
// record, or one with name id 1, black and no flags when there is none.
const ZOQ_EnumValue *ZOQ_EnumEntryOf(ZOQ_File *file, const ZOQ_GenericField *field, const uint16_t data[2],
                                     uint16_t *code, uint16_t *index);
// Flag bit 0 of status value `status` of enum index `statusEnum` (bit 15
// ignored); false for a value the enum does not have.
bool ZOQ_StatusFlag(ZOQ_File *file, uint64_t statusEnum, uint16_t status);

// The type whose first field record has this index, built on first use and
// kept for the life of the file.
ZOQ_GenericType *ZOQ_GenericTypeRead(ZOQ_PageIterator *itr);
ZOQ_GenericType *ZOQ_GetGenericType(ZOQ_File *file, uint64_t index);

// Records of an Address Space item's mappings and of the executable of its
// first mapping. The index with all bits set gives the fixed "none" record.
const ZOQ_FunctionRecord *ZOQ_GetFunction(ZOQ_File *file, ZOQ_Item *addressSpace, uint64_t index);
const ZOQ_MappingRecord *ZOQ_GetMapping(ZOQ_File *file, ZOQ_Item *addressSpace, uint64_t index);
uint32_t ZOQ_GetVasExecutableInfo(ZOQ_Signal *addressSpace);
uint32_t ZOQ_GetVasMappingCount(const ZOQ_Signal *addressSpace);
// out->mapping: the executable's name id and the mapping's address.
void ZOQ_GetVasMapping(ZOQ_Signal *addressSpace, uint64_t index, ZOQ_Value *out);
// out->callstack: the function's name id, addresses and index; value = the
// signature of its name. A NULL address space (none known) gives the
// unknown function.
void ZOQ_GetFunctionValue(ZOQ_Signal *addressSpace, uint64_t index, ZOQ_Value *out);

void ZOQ_HsvToRgb(float out[3], double hue, double saturation, double value);
// One display colour for a set of statuses of a Status signal.
void ZOQ_StatusColor(float out[3], ZOQ_Signal *signal, uint32_t statusBits, uint32_t hueBits, uint8_t lighten,
                     uint8_t *anyFlag);

// The next text of a stream from *id (NULL at its end); out gets the text's
// id and signature, *id the next text.
const char *ZOQ_NextString(ZOQ_File *file, ZOQ_StringId *id, ZOQ_Value *out);
