// The trace-file writer's state: one module-level record (zoqFile) holding
// the open file, its header and metadata images, the in-memory items, the
// registries that map the target's ids to items, the string tables and the
// open page trees.
//
// A process has at most one writer file open. The state is reset to its
// empty value when a file is created, reopened or closed; every tree, table
// and record it points to is owned by it and freed by ZOQWrite_FreeState.
// Fields marked "enumerations", "call stacks", "statuses" and "summaries"
// belong to the modules that zoq_write_hooks.h names; the rest of the writer
// only creates and frees them.
#pragma once

#include <cstdint>
#include <vector>

#include "foundation/gentime.h"
#include "storage/common/zoq_common.h"
#include "storage/common/zoq_format.h"
#include "storage/common/zoq_generic.h"
#include "storage/common/zoq_keytree.h"
#include "storage/format/zoq_header.h"
#include "storage/format/zoq_records.h"
#include "storage/write/zoq_compressed_stream.h"
#include "storage/write/zoq_entry.h"
#include "storage/write/zoq_tree.h"

constexpr uint64_t ZOQ_NoIndex = ~0ull;

// ---- Summaries (per item and resolution) ----

struct ZOQWrite_Window {
    uint64_t bucketEnd;
    uint64_t start;
    uint64_t end;
    uint64_t count;
    uint8_t summary[16];
    uint64_t signature;
    uint8_t held[32];
    uint8_t leading[32];
    uint8_t hasHeld, hasLeading;
};

struct ZOQWrite_ResolutionState {
    uint8_t initialized;
    uint64_t pendingPoints;
    uint8_t referenceOpen; // the tree's last record is a reference with a provisional end
    uint32_t windowBucketSize;
    ZOQWrite_Window *ring; // windowBucketSize + 2 windows
    ZOQWrite_Window *currentWindow, *firstWindow, *summaryMark;
};

// One row of the resolution table: resolution r >= 1 has buckets of
// scale^(r-1) ticks and windows of windowBucketSize buckets.
struct ZOQWrite_ResolutionInfo {
    uint64_t bucketTicks;
    uint32_t shift;
    uint64_t mask;
    uint64_t windowTicks;
};
constexpr uint32_t ZOQWrite_ResolutionTableSize = 21;

// ---- Items ----

struct ZOQWrite_Item {
    ZOQ_ItemKey key; // first: the key tree indexes an item by these 24 bytes
    ZOQ_ItemRecord rec;
    uint64_t filePos;    // of the record in the newest item table
    uint64_t tableIndex; // within its kind's table
    uint8_t suppressed;  // never written
    uint8_t frozen;      // read from a reopened file: no trees
    uint8_t changed;
    uint8_t beginSet, endSet;
    uint8_t publishedOnce;
    uint8_t mismatchWarned;
    uint8_t frozenWarned; // a status of its task was skipped with a warning
    uint8_t enumValued; // a String Variable whose values are enumeration numbers
    uint32_t rawRecordSize, summaryRecordSize;
    uint64_t lastDataTime;
    uint8_t hasData;
    ZOQ_TreeRoot *trees[ZOQ_MaxResolutions];
    // Executable: its function records; Address Space: its mapping records.
    ZOQ_StreamRef subRef;
    ZOQ_TreeRoot *subTree;
    ZOQ_GenericType *genericType; // not owned (the generic-type registry owns it)
    uint32_t groupItem;           // combined group signal, 0 for none
    // Summaries.
    uint32_t lowestResolution, resolutionCount;
    uint64_t previousTsc;
    uint8_t sweepAll;
    ZOQWrite_ResolutionState resolutions[ZOQ_MaxResolutions];
    // Statuses: the last status and value written.
    uint16_t lastStatus, lastStatusValue;
    uint8_t hasLastStatus;
    // Call stacks: the pending exit of this depth.
    uint16_t pendingExitKind;
    uint64_t pendingExitFunction, pendingExitAddress;
    uint8_t pendingExitSet;
    uint32_t index; // its own 1-based item index
};

// ---- Registries ----

struct ZOQWrite_Swt {
    uint64_t handle;
    uint8_t valid;
    ZOQ_Entry decl; // its TDL entry
    uint32_t statusItem, eventItem, transferItem, binaryStatusItem; // 1-based item indexes
    // Lifetime marks.
    uint64_t beginTime, endTime;
    uint8_t beginSet, endSet, createdAt, destroyedAt;
    uint8_t beginApplied; // the call-stack items took the begin once
    uint8_t skipCallstackMatching;
    // Call stacks.
    int32_t lowDepth, highDepth, currentDepth;
    std::vector<uint32_t> callstackItems;
    uint8_t callstackSorted;
    uint64_t unloggedAddress, unloggedFunction;
    uint8_t firstEntryHandled;
    std::vector<uint64_t> samples;
    std::vector<uint64_t> bottomFunctions;
    uint8_t dumpProcessed;
    // Statuses.
    uint16_t splitFirst, splitSecond;
    uint64_t splitValue;
    uint16_t lastFullStatus;
    uint64_t lastFullValue;
    uint8_t hold;
    uint8_t lastRunning, hasLastRunning;
};

struct ZOQWrite_Hwt {
    uint64_t handle;
    ZOQ_Entry decl; // its CDL entry
    std::vector<uint32_t> coreItems; // by core index
    int32_t highestCore;             // -1 while none
    uint32_t binaryStatusItem;
    // Core states.
    int32_t depth, highestDepth, entryDepth;
    std::vector<uint16_t> lastState;
    std::vector<uint64_t> lastValue;
    uint8_t lastBusy, busyWritten;
};

struct ZOQWrite_Vas {
    uint64_t handle;
    uint8_t valid;
    ZOQ_Entry decl; // its ADL entry
    uint32_t item, statusItem;
    uint64_t executable; // index, ZOQ_NoIndex for none
    int32_t numOnCore;
};

struct ZOQWrite_Executable {
    uint64_t key;  // offset of the name string, all ones for the null name
    uint32_t item; // its Executable item
    std::vector<ZOQ_Entry> functions; // FDL entries
    std::vector<uint32_t> order;      // functions by start address
    uint32_t sortedCount;
    uint64_t lastVas;
};

struct ZOQWrite_Stack {
    uint64_t id, groupHandle, name, handle;
    uint8_t flag; // the SDL's byte
    int32_t lowDepth, highDepth, currentDepth;
    ZOQ_Entry pending;
    uint32_t pendingRepeat; // pre-created levels still to submit
    std::vector<uint32_t> items;
    uint8_t sorted;
    uint32_t groupItem;
};

struct ZOQWrite_Generic {
    uint64_t id, groupHandle, name;
    ZOQ_GenericType *type; // not owned
    uint64_t extra;        // index of the type's first field record
    uint64_t handle;
    int32_t lowDepth, highDepth;
    std::vector<uint32_t> items;
    uint8_t sorted;
};

struct ZOQWrite_GenericTypeEntry {
    ZOQ_GenericType *type; // owned
    uint64_t id;
    uint64_t extra;
};

// ---- Enumerations ----

struct ZOQWrite_Enumeration {
    ZOQ_EnumRecord record;
    uint64_t recordPos; // file position of the record
    ZOQ_TreeRoot *values;
    std::vector<uint32_t> lut; // value number -> value index
    std::vector<ZOQ_EnumValue> valueRecords;
};

// ---- String tables ----

struct ZOQ_StringTable {
    uint64_t *slots; // handles; an empty slot holds the null handle
    uint32_t used, slotCount;
    char *text;      // every const text at its stream offset
    uint64_t capacity, length;
};

struct ZOQWrite_EphemeralSlot {
    uint64_t handle;
    uint32_t length;
    char text[65536];
};

// ---- The state ----

struct ZOQWrite_State {
    ZOQ_Header header{};
    ZOQ_Metadata metadata{};
    char *path = nullptr;
    char *readyPath = nullptr; // path + ".ready", once the marker was looked at
    ZOQ_FileWriter fw{-1, 0, 0};
    uint8_t open = 0, reopened = 0;
    uint8_t firstDataEntrySeen = 0; // the first-entry time range was set (preset at reopen)
    uint8_t dataSeen = 0;           // the data filter met its first entry
    uint8_t readyCreated = 0;       // a periodic publish or PUB made the marker
    uint8_t currentTscFrozen = 0;   // TSC_LOG_START fixed the current TSC
    uint8_t markerRemoved = 0;      // opening the file removed its marker
    uint8_t boundsWarned = 0;       // a revision readers would refuse was left out
    uint8_t overflowWarned = 0;     // a tree past its levels was reported
    ZOQ_WriteUndo undo;             // the writes since a reopen, until its close publishes
    uint8_t cutPending = 0;         // a reopened file may still be cut back to undo.limit

    std::vector<ZOQWrite_Item *> items; // item index i is items[i - 1]
    uint32_t itemCapacity = 0;
    ZOQ_TreeRoot *itemTables[ZOQ_ItemKindCount] = {};
    ZOQ_TreeRoot *enumTable = nullptr;
    ZOQ_TreeRoot *genericTypeTable = nullptr;
    ZOQ_CompressedStream *constStream = nullptr;
    ZOQ_CompressedStream *ephemeralStream = nullptr;
    ZOQ_StringTable *strings = nullptr;
    ZOQWrite_EphemeralSlot *ephemeral = nullptr; // 64 slots, allocated on first use
    uint8_t escapeTable[256] = {};
    uint8_t escaping = 0;
    ZOQ_KeyTree *keys = nullptr;

    std::vector<ZOQWrite_Swt *> swtAll, swtIndex;
    uint8_t swtSorted = 1;
    ZOQWrite_Swt *swtCache = nullptr;
    std::vector<ZOQWrite_Hwt *> hwtAll;
    uint8_t hwtSorted = 1;
    std::vector<ZOQWrite_Vas *> vasAll, vasIndex;
    uint8_t vasSorted = 1;
    ZOQWrite_Vas *vasCache = nullptr;
    std::vector<ZOQWrite_Executable *> executables;
    ZOQWrite_Executable *exeCache = nullptr;
    std::vector<ZOQWrite_Stack *> stacks;
    std::vector<ZOQWrite_Generic *> generics;
    std::vector<ZOQWrite_GenericTypeEntry> genericTypes;
    uint32_t systemLoadItem = 0;
    uint32_t systemStatusItem = 0; // the shared "System" item
    uint64_t kernelVas = 0;
    uint8_t hasKernelVas = 0;
    int32_t busyHwts = 0;

    uint64_t handleCounter = 1;

    uint32_t windowBucketSize = 0, minPointsPerWindow = 0, resolutionScale = 0, scaleLog2 = 0;
    ZOQWrite_ResolutionInfo resolutionTable[ZOQWrite_ResolutionTableSize] = {};

    gen_timeval lastPublish{0, 0};
    double publishInterval = 0.5;
    double startTime = 0, totalElapsed = 0, totalPublishTime = 0;
    uint32_t publishCount = 0;

    uint64_t currentTime = 0;
    uint64_t newestAccepted = 0;
    uint64_t firstDataTime = 0;
    uint64_t lastDataTime = 0;
    uint64_t dataCount = 0;
    uint32_t outOfOrderWarnings = 0;
    uint32_t userVariables = 0;

    // Enumerations.
    std::vector<ZOQWrite_Enumeration *> enums;
    std::vector<uint16_t> enumKeys; // 32768 slots once used: index | 0x8000, 0 undeclared
    int32_t coreStateEnum = -1;
};

extern ZOQWrite_State zoqFile;

// The writer settings that the options change before a file is created.
struct ZOQWrite_Settings {
    uint32_t rawPageSize = 0x20000;
    uint32_t sumPageSize = 0x20000;
    uint32_t branchPageSize = 0x8000;
    uint32_t windowSize = 1024;
    uint32_t minPointsPerWindow = 2048;
    uint32_t resolutionScale = 8;
    uint32_t initialItemBuffer = 64;
    uint32_t initialFunctionBuffer = 1024;
    uint32_t initialHashTable = 4096;
    uint64_t safeTsc = 0x7FFFFFFFFFFFFFFFull;
    uint8_t escapeStrings = 0;
    uint8_t createReadyFile = 1;
};
extern ZOQWrite_Settings zoqSettings;
