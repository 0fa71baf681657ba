// The CPU facade: every processor facility the module and our other modules (the board loader,
// the probe, the PM timer shim, the UEFI application) use, one function each.
//
// Two backends provide these functions and the link picks one: the firmware backend
// (CpuX86.cpp, one inline-assembly instruction each) and the host backend (host/cpu),
// which the PEI Foundation emulator drives with its virtual clock. Portable code calls
// only these declarations.
//
// Every function may be called at any time, before and after memory migration, with
// interrupts enabled or disabled; none of them allocates or keeps state of its own. The
// direction flag (EFLAGS bit 10) is clear on entry to every function and on return from it,
// as the calling convention requires; string moves run upward unless a function says
// otherwise.
#ifndef KOV_FIRMWARE_FOUNDATION_CPU_H
#define KOV_FIRMWARE_FOUNDATION_CPU_H

#include "firmware/foundation/PiTypes.h"

// SIDT: stores the interrupt descriptor table register (limit, base) into *Idtr.
VOID CpuReadIdtr(IA32_DESCRIPTOR *Idtr);

// RDTSC: the 64-bit time-stamp counter.
UINT64 CpuReadTimeStampCounter(VOID);

// IN AL, DX / IN AX, DX / IN EAX, DX: an 8-, 16- or 32-bit read from an I/O port. A port
// no device answers reads all ones of the width.
UINT8 CpuReadPort8(UINT16 Port);
UINT16 CpuReadPort16(UINT16 Port);
UINT32 CpuReadPort32(UINT16 Port);

// OUT DX, AL / OUT DX, AX / OUT DX, EAX: an 8-, 16- or 32-bit write to an I/O port. A write
// no device answers is dropped.
VOID CpuWritePort8(UINT16 Port, UINT8 Value);
VOID CpuWritePort16(UINT16 Port, UINT16 Value);
VOID CpuWritePort32(UINT16 Port, UINT32 Value);

// PAUSE: a spin-wait hint; no other effect.
VOID CpuPause(VOID);

// CLI: disables maskable interrupts.
VOID CpuDisableInterrupts(VOID);

// STI: enables maskable interrupts.
VOID CpuEnableInterrupts(VOID);

// TRUE when the interrupt flag (EFLAGS bit 9) is set.
BOOLEAN CpuInterruptsEnabled(VOID);

// REP MOVSD, then REP MOVSB: copies ByteCount div 4 32-bit words from Source to Destination,
// upward from the first, then the remaining ByteCount mod 4 bytes. Neither address needs any
// alignment. A ByteCount of 0 reads and writes nothing. The result equals a copy through a
// separate buffer unless Destination begins inside the source range above Source.
VOID CpuCopyUp(VOID *Destination, const VOID *Source, UINTN ByteCount);

// STD, REP MOVSB, CLD: copies ByteCount bytes one at a time from the last (offset
// ByteCount - 1) down to the first, so a destination that begins inside the source range
// above Source receives what a copy through a separate buffer would give. The direction flag
// is set only for the moves and is clear again on return. A ByteCount of 0 reads and writes
// nothing.
VOID CpuCopyDown(VOID *Destination, const VOID *Source, UINTN ByteCount);

// REP STOSD, then REP STOSB: writes ByteCount div 4 zero 32-bit words upward from
// Destination, then ByteCount mod 4 zero bytes. A ByteCount of 0 writes nothing.
VOID CpuZeroUp(VOID *Destination, UINTN ByteCount);

// REPE CMPSD: compares the 32-bit words of Left and Right pairwise, upward from the first,
// and stops at the first pair that differs or after Count pairs. TRUE when all Count pairs are
// equal. Neither address needs any alignment; Count must not be 0.
BOOLEAN CpuWordsEqual(const VOID *Left, const VOID *Right, UINTN Count);

// DIV: divides the 64-bit value High:Low by Divisor; returns the 32-bit quotient and stores
// the remainder (below Divisor) in *Remainder. High must be below Divisor, so that the
// quotient fits 32 bits (the processor faults otherwise); Divisor is therefore not 0.
UINT32 CpuDivide64By32(UINT32 High, UINT32 Low, UINT32 Divisor, UINT32 *Remainder);

// BSR: the index (0 to 31) of the most significant set bit of Value, which must not be 0
// (the processor leaves the result undefined for 0).
UINT32 CpuHighestBit32(UINT32 Value);

#endif
