// The writer's calls into its enumeration, call-stack, status and summary
// modules (zoqw_enum, zoqw_stack, zoqw_status, zoq_summary). The entry
// dispatcher, the items, the publish and the reopen call these functions at
// the points where those modules take part; each module defines its own.
#pragma once

#include <cstdint>

#include "storage/write/zoq_entry.h"
#include "storage/write/zoq_write_state.h"

// ---- Enumerations and combined group signals ----

// ETD, EVD and ESD entries.
void ZOQWrite_DeclareEnum(uint16_t key, uint64_t nameId, uint8_t status, uint8_t wildcard, uint8_t flag);
void ZOQWrite_DeclareEnumValue(uint16_t key, uint32_t number, uint64_t a, uint64_t b);
void ZOQWrite_DeclareEnumStatus(uint16_t key, uint32_t number, uint64_t nameId, uint8_t red, uint8_t green,
                                uint8_t blue, const uint8_t flags[6]);
// Declares the built-in "Core State" enumeration once; returns its code (the enumeration index with bit 15).
uint16_t ZOQWrite_DeclareCoreStateEnum();
// The code (index with bit 15) of the enumeration declared under key (bit 15 ignored); false when none is.
bool ZOQWrite_EnumCode(uint16_t key, uint16_t *code);
// Replaces a value number by its value index in the enumeration of code (unless it is a wildcard); what names
// the failing field in the assertion.
void ZOQWrite_EnumTranslate(uint16_t code, uint32_t *number, const char *what);
// Bit 0 of the flag byte of value valueIndex of enumeration enumIndex.
bool ZOQ_EnumValueFlag(uint16_t enumIndex, uint16_t valueIndex);
// Reopen: reads the enum table into the enumerations and continues each value tree; pages are read as lying
// in a file of fileSize bytes. False when one lay beyond its end, or when a value table does not fit the file
// as the reader checks it (ZOQ_EnumFitsFile, with its message); that table's tree is not continued then.
bool ZOQWrite_EnumReopen(uint64_t fileSize);
// Publish: flushes every value tree and rewrites its stream reference in place.
void ZOQWrite_EnumFlush();
// Close: frees the enumerations.
void ZOQWrite_EnumFree();
// A new Variable, String Variable or stack joins the combined signal of its name prefix (CombinedGroupSignals).
void ZOQWrite_GroupSignal(uint64_t nameId, uint64_t groupHandle, uint32_t *groupItem);
// A VAR, STR or STK entry of a member feeds its group signal.
void ZOQWrite_GroupValueText(const ZOQ_Entry *entry, ZOQWrite_Item *member);

// ---- Call stacks ----

// An FNC, CSS or CSE entry (as data, or as metadata for FNC and CSS); true when it goes on to the item lookup
// and packing.
bool ZOQWrite_HandleCallstack(ZOQ_Entry *entry);
// The stack dump of one task (flag goes into the created levels' flags) and of every task at close.
void ZOQWrite_ProcessStackDump(ZOQWrite_Swt *swt, uint32_t flag);
void ZOQWrite_ProcessStackDumps();

// ---- Statuses and core states ----

// STS and COR entries; true when the entry goes on to its item.
bool ZOQWrite_HandleThreadStatus(ZOQ_Entry *entry);
bool ZOQWrite_HandleCoreState(ZOQ_Entry *entry);

// ---- Summaries ----

// After each raw record appended to the item's resolution-0 tree: the entry (its time and type), the packed raw
// record (TSC and raw data), whether the record's weight is known and its signature. The publish passes an entry
// of type ZOQ_SUMMARY_TICK and no record; the close passes neither.
void ZOQ_Summarize(ZOQWrite_Item *item, const ZOQ_Entry *entry, const uint8_t *record, uint8_t complete,
                   uint64_t signature);
void ZOQ_SummaryUpdateEnds(ZOQWrite_Item *item);
// Close: finishes every item's summaries and frees their rings (clearing referenceOpen).
void ZOQ_SummaryFlushAll();
// Frees whatever summary state an item still holds (at close).
void ZOQ_SummaryFreeItem(ZOQWrite_Item *item);
