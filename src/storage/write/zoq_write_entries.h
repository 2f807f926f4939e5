// The writer's entries: submission of ZOQ_Entry records, the order checks of
// data entries, the metadata handler of every declaring entry, the dispatch
// of data entries to their items and the packing of values into raw records,
// and the wrappers that build and submit one entry.
//
// Entries are dispatched by their is-metadata byte, not their type. Data
// entries come newest first. Entries are copied before processing, so the
// caller's array is left as it was.
#pragma once

#include <cstdint>

#include "storage/write/zoq_entry.h"
#include "storage/write/zoq_write_state.h"

// Processes count entries in order; nothing while no file is open.
void ZOQWrite_AddEntries(const ZOQ_Entry *entries, uint32_t count);

void ZOQWrite_DeclareGenericField(uint64_t typeId, const char *fieldName, uint32_t fieldType, uint32_t size,
                                  uint16_t linkedField, uint8_t summary, uint8_t last);
void ZOQWrite_DeclareAddressSpace(uint64_t id, uint64_t wordA, uint64_t wordB, const char *name, const char *exeName);
void ZOQWrite_DeclareFunction(uint64_t vasId, const char *name, uint64_t low, uint64_t high);
void ZOQWrite_SetCompletion(float percent);
void ZOQWrite_SetLogStart(uint64_t tsc);
void ZOQWrite_AdvanceTime(uint64_t time);

// Internal steps, exposed for the modules that feed items directly.
void ZOQWrite_HandleMetadata(ZOQ_Entry *entry);
// The order check of a data entry, which comes before anything else of it:
// data come newest first, so an entry later than the newest one accepted is
// out of order. It takes that newest time; with WarnOnOutOfOrderData it is
// also dropped (false), so that it moves no time of the file or its items.
bool ZOQWrite_CheckDataOrder(ZOQ_Entry *entry);
// The data filter of an entry that passed the order check.
void ZOQWrite_FilterDataEntry(ZOQ_Entry *entry);
void ZOQWrite_HandleData(ZOQ_Entry *entry);
// Packs the entry's value for item into record (TSC and raw data); returns
// the record size and sets the record's signature and completeness.
uint32_t ZOQWrite_PackValue(ZOQWrite_Item *item, ZOQ_Entry *entry, uint8_t *record, uint64_t *signature,
                            uint8_t *complete);
// Appends a packed record to the item's raw tree and hands it to the summarizer.
void ZOQWrite_AppendRecord(ZOQWrite_Item *item, const ZOQ_Entry *entry, const uint8_t *record, uint32_t size,
                           uint64_t signature, uint8_t complete);
// "Variable", "Core", ... by item kind; "Unknown" outside them.
const char *ZOQWrite_KindName(uint32_t kind);
