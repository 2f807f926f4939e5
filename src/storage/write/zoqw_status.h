// Task statuses, core states and the derived Running / Not Running signals
// of the writer.
//
// STS entries become records of the task's Status item (split statuses and
// holds resolved first); COR entries become records of the hardware
// thread's Core item at the nesting depth of the state. Besides, with the
// converter switches CreateBinaryStatuses, CreateBinaryHwtStatuses and
// CreateSystemLoad, the writer keeps binary signals of the built-in "Core
// State" enumeration per task, per address space, per hardware thread (or
// one shared "System" item) and the "System Load" count. The writer calls
// ZOQWrite_HandleThreadStatus and ZOQWrite_HandleCoreState
// (zoq_write_hooks.h) before an entry reaches its item.
#pragma once

#include <cstdint>

#include "storage/write/zoq_write_hooks.h"

// Appends a derived Status record {status, second} at time to item (a
// first Not Running record at the item's end TSC when it has no data yet)
// and hands it to the summarizer with complete 0. NULL, suppressed and
// frozen items are passed over.
void ZOQWrite_WriteDerivedStatus(ZOQWrite_Item *item, uint64_t time, uint16_t status, uint16_t second);
// The running state of a task changed (or was seen the first time): its
// binary status item and its address space's status item follow.
void ZOQWrite_UpdateVasOnCore(ZOQWrite_Swt *swt, bool running, uint64_t time);
// The busy state of a hardware thread after a core-state entry.
void ZOQWrite_UpdateSystemLoad(ZOQWrite_Hwt *hwt, bool busy, uint64_t time);
