// The writer's input record: one ZOQ_Entry per declaration, value or control
// step, 80 bytes with every field at a fixed offset (the u64 time at 0, the
// is-metadata byte at 8, the type at 12, the type's fields from 16 on).
//
// Entries are plain memory records that callers fill and hand to
// ZOQWrite_AddEntries; the writer may change some fields of an entry it
// processes (depths, resolved indexes). The offsets are part of the interface
// and are checked below.
#pragma once

#include <cstddef>
#include <cstdint>

enum ZOQ_EntryType : uint32_t {
    // Metadata entries.
    ZOQ_TGT = 0,  // target description
    ZOQ_ADL = 1,  // address space
    ZOQ_CDL = 2,  // hardware thread (core)
    ZOQ_VDL = 3,  // variable
    ZOQ_TDL = 4,  // task (software thread)
    ZOQ_FDL = 5,  // function
    ZOQ_SDL = 6,  // stack
    ZOQ_GDL = 7,  // generic signal
    ZOQ_ETD = 8,  // enumeration
    ZOQ_EVD = 9,  // enumeration value
    ZOQ_ESD = 10, // status enumeration value
    ZOQ_HCF = 11,
    ZOQ_IBE = 12, // lifetime
    ZOQ_PRP = 13, // property
    ZOQ_CMP = 14, // completion
    ZOQ_GTF = 15, // generic field
    // Data entries.
    ZOQ_NUL = 16,
    ZOQ_VAR = 17,
    ZOQ_STR = 18,
    ZOQ_STK = 19,
    ZOQ_FNC = 20,
    ZOQ_CSS = 21,
    ZOQ_CSE = 22,
    ZOQ_EVT = 23,
    ZOQ_STS = 24,
    ZOQ_XFR = 25,
    ZOQ_COR = 26,
    ZOQ_GEN = 27,
    ZOQ_PUB = 28,
    ZOQ_SUMMARY_TICK = 29, // internal: the publish's call of the summarizer
    ZOQ_EntryTypeCount = 30,
};

// Group types of the group fields.
enum : uint8_t {
    ZOQ_GroupHwt = 1,
    ZOQ_GroupSwt = 2,
    ZOQ_GroupVas = 6,
};

// Trans types (creation argument, TRANS_TYPE property).
enum : uint8_t {
    ZOQ_TransTo = 0,
    ZOQ_TransFrom = 1,
    ZOQ_TransBoth = 2,
};

// Lifetimes of IBE entries. Only the two "input end" codes have fixed values
// that the writer refuses; the others are this writer's numbering.
enum ZOQ_Lifetime : uint32_t {
    ZOQ_BEGIN_AT_SPECIFIED = 0,
    ZOQ_CREATE_AT_SPECIFIED = 1,
    ZOQ_END_AT_SPECIFIED = 2,
    ZOQ_DESTROY_AT_SPECIFIED = 3,
    ZOQ_END_AT_INPUT_END = 4,
    ZOQ_END_AT_ZOQ_END = 6,
};

enum ZOQ_PropertyKey : uint32_t {
    ZOQ_PROP_SWT_TYPE = 0,
    ZOQ_PROP_VAR_IS_STATEFUL = 1,
    ZOQ_PROP_VAS_IS_KERNEL = 2,
    ZOQ_PROP_TRANS_TYPE = 3,
    ZOQ_PROP_STATUS_TYPE = 4,
    ZOQ_PROP_LOG_ENABLED = 5,
    ZOQ_PROP_TSC_LOG_START = 6,
    ZOQ_PROP_FILE_UNIQUIFIER = 7,
    ZOQ_PROP_SIGNAL_IS_HIDDEN = 8,
    ZOQ_PROP_FAKE_CALLSTACK = 9,
    ZOQ_PROP_BAD_STACK_DUMP = 10,
    ZOQ_PROP_SKIP_CALLSTACK_MATCHING = 11,
    ZOQ_PROP_UNDEBUGGABLE_TASK = 12,
};

// Function entry kinds of FNC, CSS and CSE entries; a kind with bit 15 set
// names an enumeration instead.
enum ZOQ_FunctionEntryKind : uint16_t {
    ZOQ_FE_ENTER = 0,
    ZOQ_FE_LEAVE = 1,
    ZOQ_FE_INSIDE = 2,
    ZOQ_FE_STRING_ENTER = 3,
    ZOQ_FE_STRING_LEAVE = 4,
    ZOQ_FE_ENTRY = 5,
    ZOQ_FE_UNLOGGED_EXIT = 6,
    ZOQ_FE_UNLOGGED_FUNC = 7,
    ZOQ_FE_API_ENTER = 8,
    ZOQ_FE_WARNING = 9,
};

// The type-specific fields; offsets in the comments are from the start of
// the entry.
struct ZOQ_EntryTGT {
    uint64_t frequency;           // 16
    uint64_t absoluteSeconds;     // 24
    uint64_t absoluteFraction;    // 32
    uint32_t targetWordB;         // 40
    uint64_t absoluteTsc;         // 48
    uint64_t tscOrigin;           // 56
    uint32_t targetWordA;         // 64
    uint32_t reserved68;          // 68
    uint8_t tscInterpolationBits; // 72
    uint32_t zero;                // 76
};
struct ZOQ_EntryADL {
    uint64_t id;       // 16
    uint64_t wordA;    // 24: item record offset 76
    uint64_t name;     // 32
    uint64_t exeName;  // 40: null for none
    uint64_t wordB;    // 48: item record offset 84
    uint8_t byte73;    // 56: item record offset 73
};
struct ZOQ_EntryCDL {
    uint64_t id;       // 16
    uint64_t name;     // 24
    uint8_t transType; // 32
};
struct ZOQ_EntryVDL {
    uint64_t id;        // 16
    uint64_t groupId;   // 24
    uint8_t groupType;  // 32
    uint64_t name;      // 40
    uint16_t valueType; // 48: ZOQ_ValueType, or an enum key with bit 15
    uint64_t second;    // 56
    uint8_t transType;  // 64
};
struct ZOQ_EntryTDL {
    uint64_t id;         // 16
    uint64_t vasId;      // 24
    uint64_t name;       // 32
    uint16_t statusEnum; // 40: enum key with bit 15, or 0
    uint64_t word64;     // 48: item record offset 64
    uint8_t byte72;      // 56: item record offset 72
    uint8_t declared;    // 57: bit 0
    uint8_t hidden;      // 58: bit 0
    uint8_t rename;      // 59: also rename the call-stack items
    uint8_t transType;   // 60
    uint64_t word80;     // 64: item record offset 80
};
struct ZOQ_EntryFDL {
    uint64_t name;    // 16
    uint64_t vasId;   // 24: 0 finds the executable by name
    uint64_t exeName; // 32
    uint64_t low;     // 40
    uint64_t high;    // 48
    uint64_t index;   // 56: set by the writer
};
struct ZOQ_EntrySDL {
    uint64_t id;        // 16
    uint64_t groupId;   // 24
    uint8_t groupType;  // 32
    uint64_t name;      // 40
    uint8_t flag;       // 48
    uint32_t levels;    // 52: levels to pre-create
    uint64_t word;      // 56
};
struct ZOQ_EntryGDL {
    uint64_t name;     // 16
    uint64_t id;       // 24
    uint64_t groupId;  // 32
    uint8_t groupType; // 40
    uint64_t typeId;   // 48
};
struct ZOQ_EntryETD {
    uint16_t key;     // 16
    uint64_t name;    // 24
    uint8_t status;   // 32
    uint8_t wildcard; // 33
};
struct ZOQ_EntryEVD {
    uint16_t key;    // 16
    uint32_t number; // 20
    uint64_t a;      // 24
    uint64_t b;      // 32
};
struct ZOQ_EntryESD {
    uint16_t key;      // 16
    uint32_t number;   // 20
    uint64_t name;     // 24
    uint8_t red;       // 32
    uint8_t green;     // 33
    uint8_t blue;      // 34
    uint8_t flags[6];  // 35-40
};
struct ZOQ_EntryIBE {
    uint32_t lifetime;   // 16
    uint32_t targetType; // 20: ADL, CDL, VDL, TDL, FNC, EVT or STS
    uint64_t targetId;   // 24
    uint8_t groupType;   // 32
    uint64_t groupId;    // 40
};
struct ZOQ_EntryPRP {
    uint8_t kind;      // 16
    uint64_t id;       // 24
    uint8_t groupType; // 32
    uint64_t groupId;  // 40
    uint32_t key;      // 48
    uint64_t value;    // 56
};
struct ZOQ_EntryCMP {
    float percent; // 16
};
struct ZOQ_EntryGTF {
    uint64_t typeId;        // 16
    uint64_t name;          // 24
    uint32_t fieldType;     // 32
    uint32_t displayFormat; // 36
    uint8_t size;           // 40
    uint64_t statusEnum;    // 48
    uint8_t last;           // 56
    uint8_t summary;        // 57
    uint16_t summaryLink;   // 58: the raw field of a summary field
    uint16_t rawLink;       // 60: the linked field of a raw field
};
struct ZOQ_EntryVAR { // VAR and STR
    uint64_t id;       // 16
    uint8_t groupType; // 24
    uint64_t groupId;  // 32
    uint64_t pc;       // 40
    uint64_t task;     // 48 (STR of an enum type: u32 value number)
    uint64_t value;    // 56 (STR: the string id)
};
struct ZOQ_EntrySTK {
    uint64_t id;       // 16
    uint8_t groupType; // 24
    uint64_t groupId;  // 32
    uint64_t text;     // 40
    uint8_t pop;       // 48
    uint32_t word;     // 52
    int32_t depth;     // 56: set by the writer
};
struct ZOQ_EntryFNC { // FNC, CSS, CSE
    uint64_t task;        // 16
    uint16_t kind;        // 24: ZOQ_FunctionEntryKind or an enum key
    int32_t depth;        // 28
    uint64_t value;       // 32
    uint64_t signature;   // 40: set by the writer
    uint64_t address;     // 48
    uint64_t apiFunction; // 56
};
struct ZOQ_EntryEVT {
    uint64_t task;  // 16
    uint64_t wordA; // 24
    uint64_t text;  // 32
    uint64_t wordB; // 40
};
struct ZOQ_EntrySTS {
    uint64_t task;   // 16
    uint32_t status; // 24: value number in bits 0-14, flags in bits 16 and 17
    uint64_t value;  // 32: the second value in the low 16 bits
};
struct ZOQ_EntryXFR {
    uint64_t task;  // 16
    uint64_t wordA; // 24
    uint64_t wordB; // 32
    uint64_t hwt;   // 40
};
struct ZOQ_EntryCOR {
    uint64_t hwt;      // 16
    uint16_t state;    // 24
    uint64_t value;    // 32: task id for states 1 and 2, string id for 3
    int32_t coreIndex; // 40
};
struct ZOQ_EntryGEN {
    uint64_t id;       // 16
    uint64_t groupId;  // 24
    uint8_t groupType; // 32
    uint8_t raw[32];   // 33-64: the raw fields of the generic type
    uint8_t complete;  // 65
    int32_t depth;     // 68
};

struct ZOQ_Entry {
    uint64_t time;      // 0: the TSC
    uint8_t isMetadata; // 8: selects the handler, whatever the type says
    uint32_t type;      // 12: ZOQ_EntryType
    union {
        uint8_t bytes[64];
        ZOQ_EntryTGT tgt;
        ZOQ_EntryADL adl;
        ZOQ_EntryCDL cdl;
        ZOQ_EntryVDL vdl;
        ZOQ_EntryTDL tdl;
        ZOQ_EntryFDL fdl;
        ZOQ_EntrySDL sdl;
        ZOQ_EntryGDL gdl;
        ZOQ_EntryETD etd;
        ZOQ_EntryEVD evd;
        ZOQ_EntryESD esd;
        ZOQ_EntryIBE ibe;
        ZOQ_EntryPRP prp;
        ZOQ_EntryCMP cmp;
        ZOQ_EntryGTF gtf;
        ZOQ_EntryVAR var;
        ZOQ_EntrySTK stk;
        ZOQ_EntryFNC fnc;
        ZOQ_EntryEVT evt;
        ZOQ_EntrySTS sts;
        ZOQ_EntryXFR xfr;
        ZOQ_EntryCOR cor;
        ZOQ_EntryGEN gen;
    } data;
};

constexpr uint32_t ZOQ_EntrySize = 80;
static_assert(sizeof(ZOQ_Entry) == ZOQ_EntrySize);
static_assert(offsetof(ZOQ_Entry, isMetadata) == 8 && offsetof(ZOQ_Entry, type) == 12);
static_assert(offsetof(ZOQ_Entry, data) == 16);
#define ZOQ_ENTRY_AT(member, offset) static_assert(offsetof(ZOQ_Entry, data.member) == (offset))
ZOQ_ENTRY_AT(tgt.targetWordB, 40);
ZOQ_ENTRY_AT(tgt.absoluteTsc, 48);
ZOQ_ENTRY_AT(tgt.targetWordA, 64);
ZOQ_ENTRY_AT(tgt.tscInterpolationBits, 72);
ZOQ_ENTRY_AT(tgt.zero, 76);
ZOQ_ENTRY_AT(adl.byte73, 56);
ZOQ_ENTRY_AT(cdl.transType, 32);
ZOQ_ENTRY_AT(vdl.valueType, 48);
ZOQ_ENTRY_AT(vdl.transType, 64);
ZOQ_ENTRY_AT(tdl.statusEnum, 40);
ZOQ_ENTRY_AT(tdl.byte72, 56);
ZOQ_ENTRY_AT(tdl.transType, 60);
ZOQ_ENTRY_AT(tdl.word80, 64);
ZOQ_ENTRY_AT(fdl.index, 56);
ZOQ_ENTRY_AT(sdl.flag, 48);
ZOQ_ENTRY_AT(sdl.levels, 52);
ZOQ_ENTRY_AT(sdl.word, 56);
ZOQ_ENTRY_AT(gdl.groupType, 40);
ZOQ_ENTRY_AT(gdl.typeId, 48);
ZOQ_ENTRY_AT(etd.wildcard, 33);
ZOQ_ENTRY_AT(evd.number, 20);
ZOQ_ENTRY_AT(evd.b, 32);
ZOQ_ENTRY_AT(esd.flags, 35);
ZOQ_ENTRY_AT(ibe.targetType, 20);
ZOQ_ENTRY_AT(ibe.groupId, 40);
ZOQ_ENTRY_AT(prp.key, 48);
ZOQ_ENTRY_AT(prp.value, 56);
ZOQ_ENTRY_AT(gtf.displayFormat, 36);
ZOQ_ENTRY_AT(gtf.size, 40);
ZOQ_ENTRY_AT(gtf.statusEnum, 48);
ZOQ_ENTRY_AT(gtf.summaryLink, 58);
ZOQ_ENTRY_AT(gtf.rawLink, 60);
ZOQ_ENTRY_AT(var.groupType, 24);
ZOQ_ENTRY_AT(var.value, 56);
ZOQ_ENTRY_AT(stk.pop, 48);
ZOQ_ENTRY_AT(stk.word, 52);
ZOQ_ENTRY_AT(stk.depth, 56);
ZOQ_ENTRY_AT(fnc.kind, 24);
ZOQ_ENTRY_AT(fnc.depth, 28);
ZOQ_ENTRY_AT(fnc.apiFunction, 56);
ZOQ_ENTRY_AT(evt.wordB, 40);
ZOQ_ENTRY_AT(sts.status, 24);
ZOQ_ENTRY_AT(sts.value, 32);
ZOQ_ENTRY_AT(xfr.hwt, 40);
ZOQ_ENTRY_AT(cor.state, 24);
ZOQ_ENTRY_AT(cor.coreIndex, 40);
ZOQ_ENTRY_AT(gen.groupType, 32);
ZOQ_ENTRY_AT(gen.raw, 33);
ZOQ_ENTRY_AT(gen.complete, 65);
ZOQ_ENTRY_AT(gen.depth, 68);
#undef ZOQ_ENTRY_AT

// Whether a data entry type feeds an item (NUL, PUB and the internal type do not).
inline bool ZOQ_EntryFeedsItem(uint32_t type) {
    return type >= ZOQ_VAR && type <= ZOQ_GEN;
}
