// The CPU facade: every processor facility the module uses, one function each.
//
// Two backends provide these functions and the link picks one: the firmware backend
// (CpuIa32.cpp, one inline-assembly instruction each) and the host backend (host/cpu),
// which the PEI Foundation emulator drives with its virtual clock. Portable code calls
// only these declarations.
//
// Every function may be called at any time, before and after memory migration, with
// interrupts enabled or disabled; none of them allocates or keeps state of its own.
#ifndef KOV_FOUNDATION_CPU_H
#define KOV_FOUNDATION_CPU_H

#include "foundation/PiTypes.h"

// SIDT: stores the interrupt descriptor table register (limit, base) into *Idtr.
VOID CpuReadIdtr(IA32_DESCRIPTOR *Idtr);

// RDTSC: the 64-bit time-stamp counter.
UINT64 CpuReadTimeStampCounter(VOID);

// IN EAX, DX: a 32-bit read from an I/O port.
UINT32 CpuReadPort32(UINT16 Port);

// PAUSE: a spin-wait hint; no other effect.
VOID CpuPause(VOID);

// CLI: disables maskable interrupts.
VOID CpuDisableInterrupts(VOID);

// STI: enables maskable interrupts.
VOID CpuEnableInterrupts(VOID);

// TRUE when the interrupt flag (EFLAGS bit 9) is set.
BOOLEAN CpuInterruptsEnabled(VOID);

#endif
