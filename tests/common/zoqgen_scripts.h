// Pieces of zoqgen scripts that the tests of more than one folder write.
#pragma once

#include <string>

namespace testutil {

// The head of a trace at 1 GHz with address space 0x10 "proc", an
// enumeration "mode" of four values (idle, busy, sleeping and stopped, the
// last with the second text "halt") and a string variable "mode" (0x32) of
// that enumeration in the address space.
inline const std::string kModeEnumHead = R"(TGT frequency=1000000000
ADL id=0x10 name="proc" exe="proc.elf"
ETD key=2 name="mode"
EVD key=2 number=0 a="idle" b=null
EVD key=2 number=1 a="busy" b=null
EVD key=2 number=2 a="sleeping" b=null
EVD key=2 number=3 a="stopped" b="halt"
VDL id=0x32 group=0x10 group_type=vas name="mode" value_type=0x8002
)";

} // namespace testutil
