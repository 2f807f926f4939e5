// Signal values: ZOQ_Value, the one value type clients see, and the decoding
// of raw and summary records into values, the range walk over one resolution
// tree that entry queries and page reads share, the value in effect between
// two neighbouring records, and the signature and text of generic fields.
//
// A record stands for a change at its TSC. For TO signals (the default) a
// value lasts from its record up to the next newer record (the newest to the
// signal's end); for FROM signals from the next older record up to its own;
// for BOTH signals each record opens or closes a value by its kind. Nothing
// here allocates (but ZOQ_FormatText without a buffer) or changes the file;
// values point at signals of their file and stay meaningful while it lives.
#pragma once

#include <cstdint>

#include "storage/read/zoq_read.h"

// An enum value reference: the value record's two words, the value index, the
// enum code (index | 0x8000) and the enum's wildcard flag.
struct ZOQ_EnumRef {
    uint64_t first;
    uint64_t second;
    uint32_t index;
    uint32_t zero;
    uint16_t code;
    uint8_t wildcard;
};

constexpr uint8_t ZOQ_EndCutByRecord = 1;
constexpr uint8_t ZOQ_EndCutByNone = 2;

struct ZOQ_Value {
    Time startTime, endTime; // filled only when a query converts
    uint64_t startTsc, endTsc;
    uint8_t isSummary;    // from a summary record (status 3)
    uint8_t startKnown;   // the start is a record's TSC
    uint8_t endKnown;     // the end is a record's TSC
    uint8_t spansToNewer; // the item's transition type is TO
    // Set only by the daemon's search on a FROM or BOTH value it shows cut
    // at its item's end, so endTsc is not the value's record TSC:
    // ZOQ_EndCutByRecord when the record at index, which ends the value, lies
    // past the end shown; ZOQ_EndCutByNone when no record ends it (its
    // record TSC is the signal's end, where it lasts to uncut).
    uint8_t endCut;
    uint64_t writerGroupId;
    // Variables: the sample (the count of a summary); other kinds: the
    // value's signature bits.
    uint64_t value;
    uint64_t summaryCount; // records a summary value stands for
    // Raw record index (0 the newest record) of the record that gives the
    // value its record TSC: its start, or its end for FROM and BOTH signals.
    uint64_t index;
    union {
        struct {
            uint64_t pc;
            ZOQ_Signal *writer;        // the task that wrote it, or NULL
            ZOQ_StringId text;         // String Variable
            uint64_t minimum, maximum; // a Variable summary
        } variable;
        struct {
            uint16_t code;
            ZOQ_Signal *status; // codes 1 and 2
            ZOQ_StringId text;  // code 3; the null id for codes without an argument
            ZOQ_EnumRef ref;    // codes with bit 15
        } core;
        struct {
            uint32_t statusIndex;
            float percent; // a summary value
            ZOQ_StringId nameId;
            float red, green, blue; // 0-1
            uint8_t flags[4];       // bits 0-3 of the status value's flag byte
            uint32_t secondValue;
            uint64_t weight; // a summary value: the accumulated weight
        } status;
        struct {
            uint64_t first;
            ZOQ_StringId text;
            uint64_t third;
        } event;
        struct {
            // Decoded values: 1 function, 4 text, 6 unlogged exit or an enum
            // code; page-view values: the record's entry kind.
            uint16_t code;
            ZOQ_StringId nameId; // the function's name, or the text of a text or API entry
            uint64_t functionStart, functionEnd;
            uint32_t functionIndex;
            uint64_t argument; // page-view values and unlogged exits: the record's argument
            ZOQ_EnumRef ref;
            uint8_t isApi;
            uint8_t fromUnloggedExit;
        } callstack;
        struct {
            uint32_t level;
            ZOQ_StringId text;
        } stack;
        struct {
            ZOQ_Signal *status;
            ZOQ_Signal *core;
            uint8_t direction;
        } transfer;
        struct {
            uint8_t data[ZOX_MaxRawDataSize]; // raw or summary fields, packed
        } generic;
        struct {
            uint16_t code;
            uint8_t wildcard, statusEnum, flagByte;
            uint64_t count;
        } enumType;
        struct {
            uint64_t first, second;
            uint64_t index;
            uint16_t code;
        } enumValue;
        struct {
            ZOQ_StringId executableName;
            uint64_t address;
        } mapping;
        struct {
            ZOQ_StringId id;
        } string;
    };
};

// Callstack entry kinds.
enum : uint16_t {
    ZOQ_CS_ENTER = 0,
    ZOQ_CS_LEAVE = 1,
    ZOQ_CS_INSIDE = 2,
    ZOQ_CS_STRING_ENTER = 3,
    ZOQ_CS_STRING_LEAVE = 4,
    ZOQ_CS_ENTRY = 5,
    ZOQ_CS_UNLOGGED_EXIT = 6,
    ZOQ_CS_UNLOGGED_FUNC = 7,
    ZOQ_CS_API_ENTER = 8,
    ZOQ_CS_WARNING = 9,
};
// Codes of decoded Callstack values.
enum : uint16_t {
    ZOQ_CSV_FUNCTION = 1,
    ZOQ_CSV_TEXT = 4,
    ZOQ_CSV_UNLOGGED = 6,
};

// Whether a raw record of the signal opens a value: Callstack entries ENTER,
// STRING_ENTER, ENTRY, API_ENTER and WARNING, Stack pushes, and the records
// of every other kind unless the item is FROM.
bool ZOQ_RecordOpens(const ZOQ_Signal *signal, const uint8_t *rawData);

// Fills payload and signature of one raw record's data; for Callstack and
// Stack records, unless asked, only what a range walk needs.
void ZOQ_DecodeValue(ZOQ_File *file, ZOQ_Value *out, const uint8_t *rawData, const ZOQ_Item *item,
                     uint8_t asked);
// Decodes one raw record (not asked), clears isSummary and sets one end to the
// record's TSC raised to the signal's validFromTsc (endTsc for FROM and BOTH
// signals, startTsc otherwise); returns that TSC.
uint64_t ZOQ_RawRecordValue(const ZOQ_Signal *signal, const uint8_t *record, ZOQ_Value *out);
// The count of a summary record.
uint64_t ZOQ_SummaryWord(const uint8_t *record);
// Fills a summary value (status 3) from a summary record; an unknown kind is fatal.
void ZOQ_DecodeSummary(const ZOQ_Signal *signal, const uint8_t *record, ZOQ_Value *out);

// The state of a range walk over a signal's trees: the output and the
// validFromTsc in force (a query may raise it for its duration). Each call
// reads records newest first from one beyond t1 on the newer side down to the
// first below t0; lo and hi bound the records taken.
struct ZOQ_RangeWalk {
    ZOQ_File *file;
    ZOQ_Signal *signal;
    uint64_t validFromTsc;
    ZOQ_Value *out;
    uint32_t max;
    uint32_t *count;
    uint8_t readAhead;
    uint8_t asked; // decode payloads in full
    // Raw walks: the index of the record being decoded, and of the last
    // record that opened a value (the end record of two opens in a row).
    uint64_t recordIndex;
    uint64_t lastOpenIndex;
    // When set (a raw leaf read that defers its payloads, see
    // ZOQ_ReadPageEntriesDeferred): the payload of value i is not decoded but
    // noted in deferred[i], as offsets of its records' data in the page at
    // deferredPage.
    struct ZOQ_PayloadRef *deferred = nullptr;
    const uint8_t *deferredPage = nullptr;
};

// The records whose data give a deferred value its payload, in the order the
// decoder met them: the one that made the value and the one that completed it
// (ZOQ_NoPayloadRecord: none).
constexpr uint32_t ZOQ_NoPayloadRecord = UINT32_MAX;
struct ZOQ_PayloadRef {
    uint32_t first;
    uint32_t second;
};

// Reads the tree of the resolution from the page at pageOffset (level counted
// from the root, firstIndex its first record); returns the TSC it stopped at,
// t0 - 1 when it read nothing.
uint64_t ZOQ_ReadBranch(ZOQ_RangeWalk *walk, uint32_t resolution, uint64_t t0, uint64_t t1, uint64_t lo,
                        uint64_t hi, uint64_t pageOffset, uint32_t level, uint64_t firstIndex);
// Appends the values of one record; returns a TSC below t0 to end the walk.
uint64_t ZOQ_DecodeRecord(ZOQ_RangeWalk *walk, const uint8_t *record, uint32_t resolution, uint64_t t0,
                          uint64_t t1, uint64_t lo, uint64_t hi);

// The value in effect between two neighbouring decoded (page-view) values of
// a Callstack or Stack signal; nothing unless both are given.
void ZOQ_ValueBetween(const ZOQ_Signal *signal, ZOQ_Value *out, const ZOQ_Value *older,
                      const ZOQ_Value *newer);

// Fills startTime and endTime of each value.
void ZOQ_EntriesToTime(ZOQ_File *file, ZOQ_Value *values, uint32_t count);

// ---- Generic fields (data is the record's raw or summary data) ----

uint64_t ZOQ_GenericRecordValue(const ZOQ_Signal *signal, const ZOQ_GenericField *field, const uint8_t *data);
uint32_t ZOQ_GenericFieldFlag(const ZOQ_Signal *signal, const ZOQ_GenericField *field, const uint8_t *data);
// The text of one field in buffer (or a new string when buffer is NULL, which
// the caller frees through gen_free_hook); NULL, the buffer left empty, when
// the field gives no text.
const char *ZOQ_FormatField(char *buffer, int32_t size, const ZOQ_Signal *signal,
                            const ZOQ_GenericField *field, const uint8_t *data);
// The text of the first raw field that gives one.
const char *ZOQ_FormatGenericValue(char *buffer, int32_t size, const ZOQ_Signal *signal,
                                   const ZOQ_GenericType *type, const uint8_t *data);
// At most size - 1 characters and a NUL into buffer; without a buffer a new
// string, cut to size - 1 characters ending in "..." when longer than size
// (and size is above 3).
const char *ZOQ_FormatText(char *buffer, int32_t size, const char *format, ...)
    __attribute__((format(printf, 3, 4)));

// The status flags of a file's enums for ZOQ_FieldSignature.
ZOQ_StatusFlagSource ZOQ_FileStatusFlags(ZOQ_File *file);

// Process-wide tally of reference records (converter switch RecordReferenceEntries).
struct ZOQ_ReferenceRow {
    uint64_t end, tsc;
    uint32_t valuesRead;
};
constexpr uint32_t ZOQ_ReferenceRows = 16384;
struct ZOQ_ReferenceTally {
    ZOQ_ReferenceRow rows[ZOQ_ReferenceRows];
    uint32_t count;
};
extern ZOQ_ReferenceTally ZOQ_References;
