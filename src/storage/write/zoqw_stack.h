// The writer's call stacks and stack dumps.
//
// A task's call stack is one Callstack item per depth (key {task id, depth,
// 0}). Entries arrive newest first, so an exit is met before its entry: a
// LEAVE leaves a pending exit at its depth and moves one level down, an ENTER
// moves one level up and is checked against the pending exit there. The
// program counters of INSIDE entries (the stack dump at the task's earliest
// point) add, at close or when the task's begin is given, the levels that
// were already on the stack when recording began. The writer calls
// ZOQWrite_HandleCallstack, ZOQWrite_ProcessStackDump and
// ZOQWrite_ProcessStackDumps (zoq_write_hooks.h).
#pragma once

#include <cstdint>

#include "storage/write/zoq_write_hooks.h"

constexpr uint32_t ZOQ_MaxStackSamples = 1024;
constexpr uint32_t ZOQ_MaxBottomFunctions = 1024;
constexpr uint16_t ZOQ_CallstackModeAdjusted = 5; // set by the edge-case fix

// Creates the Callstack item of the task at depth with its kind-block mode
// and opening value (the task's lifetimes applied); the existing item when
// there is one.
ZOQWrite_Item *ZOQWrite_CreateCallstackLevel(ZOQWrite_Swt *swt, ZOQWrite_Vas *vas, int32_t depth, uint16_t mode,
                                             uint64_t value);
