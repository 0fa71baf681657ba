// Port output for the modules that talk to the platform directly (the probe and the PM timer
// shim). The same seam as firmware/foundation/Cpu.h: one function per instruction, a firmware backend
// of inline assembly (PortOutputIa32.cpp) and a host backend (PortOutputHost.cpp) chosen by
// the link. The database module never writes to a port.
//
// Every function may be called at any time, before and after memory migration, with
// interrupts enabled or disabled; none of them allocates.
#ifndef KOV_FIRMWARE_PROBE_PORT_OUTPUT_H
#define KOV_FIRMWARE_PROBE_PORT_OUTPUT_H

#include "firmware/foundation/PiTypes.h"

// OUT DX, AL: an 8-bit write to an I/O port.
VOID PortWrite8(UINT16 Port, UINT8 Value);

// OUT DX, EAX: a 32-bit write to an I/O port.
VOID PortWrite32(UINT16 Port, UINT32 Value);

#endif
