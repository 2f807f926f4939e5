// Stand-ins for the enumeration, call-stack, status and summary modules of the
// writer (see zoq_write_hooks.h). Each function here is removed when its
// module is built.
#include "foundation/genalloc.h"
#include "storage/write/zoq_write_hooks.h"

// Lets the writer link and run without these modules: nearly all of the functions do nothing and
// return a fixed answer. No enumeration code is ever found, call-stack entries stop at their
// handler, and status and core-state entries go on to their items. Only the freeing of an item's
// summary state does real work, because the rings belong to the item.
void ZOQWrite_DeclareEnum(uint16_t, uint64_t, uint8_t, uint8_t, uint8_t) {}
void ZOQWrite_DeclareEnumValue(uint16_t, uint32_t, uint64_t, uint64_t) {}
void ZOQWrite_DeclareEnumStatus(uint16_t, uint32_t, uint64_t, uint8_t, uint8_t, uint8_t, const uint8_t *) {}
uint16_t ZOQWrite_DeclareCoreStateEnum() { return 0; }
bool ZOQWrite_EnumCode(uint16_t, uint16_t *) { return false; }
void ZOQWrite_EnumTranslate(uint16_t, uint32_t *, const char *) {}
bool ZOQ_EnumValueFlag(uint16_t, uint16_t) { return false; }
void ZOQWrite_EnumReopen() {}
void ZOQWrite_EnumFlush() {}
void ZOQWrite_EnumFree() {}
void ZOQWrite_GroupSignal(uint64_t, uint64_t, uint32_t *) {}
void ZOQWrite_GroupValueText(const ZOQ_Entry *, ZOQWrite_Item *) {}

bool ZOQWrite_HandleCallstack(ZOQ_Entry *) { return false; }
void ZOQWrite_ProcessStackDump(ZOQWrite_Swt *, uint32_t) {}
void ZOQWrite_ProcessStackDumps() {}

bool ZOQWrite_HandleThreadStatus(ZOQ_Entry *) { return true; }
bool ZOQWrite_HandleCoreState(ZOQ_Entry *) { return true; }

void ZOQ_Summarize(ZOQWrite_Item *, const ZOQ_Entry *, const uint8_t *, uint8_t, uint64_t) {}
void ZOQ_SummaryUpdateEnds(ZOQWrite_Item *) {}
void ZOQ_SummaryFlushAll() {}
void ZOQ_SummaryFreeItem(ZOQWrite_Item *item) {
    for (ZOQWrite_ResolutionState &r : item->resolutions) {
        // The ring goes first, since the reset on the next line overwrites the only pointer to it
        // seen here.
        gen_free_hook(r.ring);
        r = ZOQWrite_ResolutionState{};
    }
}
