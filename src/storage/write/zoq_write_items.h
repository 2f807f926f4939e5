// The writer's items and id registries: creating an item with its record in
// its kind's item table and its resolution trees, registering it with its
// owner (task, hardware thread, address space, stack, generic signal or the
// key tree of variables), finding an item from an entry's ids, and the
// registries of tasks, hardware threads, address spaces, executables with
// their function lists, stacks, generic signals and generic types.
//
// Three numberings stay apart: registry handles (one counter per file;
// item records store the handle of their owner and keys hold group handles),
// 1-based item indexes (in memory; 0 is none) and indexes within a kind's
// table (the reference numbers of records and ZOQWrite_TranslateRef).
// Every record and item is owned by the writer state.
#pragma once

#include <cstdint>
#include <vector>

#include "storage/common/zoq_keytree.h"
#include "storage/write/zoq_write_state.h"

// ---- Items ----

ZOQWrite_Item *ZOQWrite_CreateItem(uint64_t nameId, uint32_t kind, uint32_t rawDataSize, uint32_t sumDataSize,
                                   const ZOQ_ItemKey *key, const uint8_t kindBlock[ZOQ_ItemKindBlockSize],
                                   uint8_t transType, uint64_t secondId);
ZOQ_TreeRoot *ZOQ_GetResolution(ZOQWrite_Item *item, uint32_t r);
ZOQWrite_Item *ZOQ_ItemFromIndex(uint32_t index);
uint32_t ZOQ_IndexOfItem(const ZOQWrite_Item *item);
uint8_t ZOQWrite_ItemTransType(const ZOQWrite_Item *item); // 0 TO, 1 FROM, 2 BOTH
void ZOQWrite_SetTransType(ZOQWrite_Item *item, uint8_t transType);
void ZOQWrite_RegisterItem(uint32_t kind, const ZOQ_ItemKey *key, ZOQWrite_Item *item);
// Finds an item by kind and key; with warn, missing owners are reported.
ZOQWrite_Item *ZOQWrite_LookupItem(uint32_t kind, const ZOQ_ItemKey *key, bool warn);
ZOQWrite_Item *ZOQWrite_FindItemPtr(uint32_t kind, const ZOQ_ItemKey *key);
// The table index of the item, or all ones; silent.
uint64_t ZOQWrite_FindItemRef(uint32_t kind, const ZOQ_ItemKey *key);
uint64_t ZOQWrite_SwtItemRef(uint64_t taskId);
uint64_t ZOQWrite_ItemRef(uint32_t itemIndex); // table index of a 1-based item index, all ones for 0
void ZOQWrite_PackItemRecord(const ZOQWrite_Item *item, uint8_t out[ZOQ_ItemRecordSize]);
void ZOQWrite_RewriteItem(ZOQWrite_Item *item);
bool ZOQWrite_IsUserVariable(const ZOQWrite_Item *item);
// Key-tree helpers: store an item's index under its key (NULL for index 0);
// find the item stored under a key.
uint32_t *ZOQWrite_IndexItem(ZOQ_KeyTree *tree, uint32_t itemIndex);
ZOQWrite_Item *ZOQWrite_FindIndexedItem(ZOQ_KeyTree *tree, const ZOQ_ItemKey *key);

// ---- Groups ----

// The handle of the group named by type and id: task (2), hardware thread
// (1) or address space (6). Unknown groups are fatal; with found given they
// give false instead.
uint64_t ZOQWrite_GroupHandle(uint8_t groupType, uint64_t groupId, bool *found);

// ---- Registries ----

ZOQWrite_Swt *ZOQWrite_AddSwt(const ZOQ_Entry *tdl);
ZOQWrite_Hwt *ZOQWrite_AddHwt(const ZOQ_Entry *cdl);
ZOQWrite_Vas *ZOQWrite_AddVas(const ZOQ_Entry *adl);
ZOQWrite_Stack *ZOQWrite_AddStack(uint64_t id, uint64_t groupHandle);
ZOQWrite_Generic *ZOQWrite_AddGeneric(uint64_t id, uint64_t groupHandle);
ZOQWrite_Stack *ZOQWrite_FindStack(uint64_t id, uint64_t groupHandle);
// Fatal "unmatched generic" when there is none; with found given, NULL.
ZOQWrite_Generic *ZOQWrite_FindGeneric(uint64_t id, uint64_t groupHandle, bool *found = nullptr);
ZOQWrite_Swt *ZOQ_FindSwt(uint64_t id);
ZOQWrite_Hwt *ZOQ_FindHwt(uint64_t id);
ZOQWrite_Vas *ZOQ_FindVas(uint64_t id);
ZOQWrite_Vas *ZOQ_FindVasByHandle(uint64_t handle);
ZOQWrite_Swt *ZOQ_FindSwtByHandle(uint64_t handle);
void ZOQ_RemoveSwt(uint64_t id);
void ZOQ_RemoveVas(uint64_t id);

// The index of the executable named by the string id, created with its
// Executable item on first use.
uint64_t ZOQWrite_GetFunction(uint64_t exeNameId);
ZOQWrite_Executable *ZOQWrite_Executable_At(uint64_t index);
void ZOQWrite_DeferEntry(ZOQWrite_Executable *exe, const ZOQ_Entry *fdl, ZOQWrite_Vas *vas);
const ZOQ_Entry *ZOQWrite_FindDeferred(ZOQWrite_Vas *vas, uint64_t address);
uint64_t ZOQWrite_FindDeferredById(ZOQWrite_Vas *vas, uint64_t address, uint64_t *signature);
bool ZOQWrite_VasOf(ZOQWrite_Vas *vas, ZOQWrite_Executable *exe, uint64_t address);
// The function of exe whose [start, end) holds address, or NULL.
const ZOQ_Entry *ZOQWrite_FindFunction(ZOQWrite_Executable *exe, uint64_t address);

void ZOQWrite_AddGenericType(uint64_t id, ZOQ_GenericType *type, uint64_t extra);
ZOQ_GenericType *ZOQWrite_FindGenericType(uint64_t id, uint64_t *extra);

// Frees every item and registry record of the state.
void ZOQWrite_FreeItems();

// Reopen support: a new task record whatever its id, and the task that the
// next registrations use (NULL: found by id).
ZOQWrite_Swt *ZOQWrite_NewSwt(const ZOQ_Entry *tdl);
void ZOQWrite_SetReopenOwner(ZOQWrite_Swt *swt);

// An item read from a reopened file as a member of its address space.
struct ZOQWrite_Member {
    uint32_t kind;
    uint64_t id;      // the id of its record
    const char *name; // "" for the null name; NULL when the file's const strings do not hold it
};
// The items read from the reopened file that belong to the address space a
// new item of that address space's id vasId joins: its tasks, variables,
// strings, stacks and generic signals, placed as readers place them
// (ZOQ_PlaceSignal), its own status and the call stacks aside. Readers'
// order: by kind, each kind's in table order. Empty when the open file was
// not reopened or has no such address space. The names are the writer's and
// last until its state is freed.
std::vector<ZOQWrite_Member> ZOQWrite_ReopenedMembers(uint64_t vasId);
