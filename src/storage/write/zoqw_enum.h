// The writer's enumerations and combined group signals.
//
// ETD, EVD and ESD entries declare enumerations and their values; each
// enumeration is one record of the file's enum table with a tree of 16-byte
// values, and data entries name values by number, which the lookup table of
// the enumeration turns into value indexes. The built-in "Core State"
// enumeration (key 0x7FFF) serves the derived Running / Not Running signals.
// Under CombinedGroupSignals every variable or stack whose name holds "__"
// also feeds a String Variable named by the text before the last "__" and
// "*".
//
// The writer calls these through the functions of zoq_write_hooks.h; the
// enumerations are owned by the writer state (zoqFile.enums) and freed by
// ZOQWrite_EnumFree.
#pragma once

#include <cstdint>

#include "storage/write/zoq_write_hooks.h"

constexpr uint16_t ZOQ_CoreStateKey = 0x7FFF;
// Values of the "Core State" enumeration.
constexpr uint16_t ZOQ_CoreRunning = 0;
constexpr uint16_t ZOQ_CoreNotRunning = 1;

// Flag bits of a status value as the writer keeps them (bits 0-5).
enum : uint8_t {
    ZOQ_EnumFlagRunning = 0x01, // bit 0: counts as running / busy
    ZOQ_EnumFlagSplitFirst = 0x10,
    ZOQ_EnumFlagSplitSecond = 0x20,
};

// The flag byte of value valueIndex of enumeration enumIndex (0 for an
// enumeration that does not exist; a value out of range is an assertion).
uint8_t ZOQWrite_EnumValueFlags(uint16_t enumIndex, uint16_t valueIndex);
// The enumeration of index, or NULL.
ZOQWrite_Enumeration *ZOQWrite_EnumAt(uint16_t enumIndex);
// The flag byte of an ESD's six flag bytes: bit 0, 1, 4, 5, 2, 3 in turn
// (bytes 3 and 4 as zero or nonzero, the others by their bit 0).
uint8_t ZOQWrite_EnumStatusFlags(const uint8_t flags[6]);
