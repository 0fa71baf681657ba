// Byte copy and fill, GUID copy and comparison, and ASCII comparison.
//
// None of these tests its addresses for null: callers pass valid ones. None allocates,
// keeps state or calls the PEI Foundation; all are safe before and after memory migration
// and with interrupts disabled.
#ifndef KOV_FIRMWARE_FOUNDATION_MEMORY_PRIMITIVES_H
#define KOV_FIRMWARE_FOUNDATION_MEMORY_PRIMITIVES_H

#include "firmware/foundation/Cpu.h"
#include "firmware/foundation/PiTypes.h"

// Copies ByteCount bytes from Source to Destination with the result of a copy through a
// separate buffer, whatever the overlap. Nothing is read or written when Destination equals
// Source or ByteCount is 0. Upward copies move 32-bit words, then the remaining bytes; only
// a destination that begins inside the source, above its start, is copied byte by byte from
// the end. Returns Destination.
VOID *CopyBytes(VOID *Destination, const VOID *Source, UINTN ByteCount);

// Writes ByteCount zero bytes at Destination: 32-bit words, then the remaining bytes.
// Returns Destination.
VOID *ZeroBytes(VOID *Destination, UINTN ByteCount);

// Copies a GUID as four 32-bit words, the lowest first. Returns Destination.
EFI_GUID *CopyGuidValue(EFI_GUID *Destination, const EFI_GUID *Source);

// TRUE when the two GUIDs are equal; compares four 32-bit words, the lowest first, stopping at
// the first that differs (one REPE CMPSD of the CPU facade, inlined where it is used).
inline BOOLEAN GuidEquals(const EFI_GUID *Guid1, const EFI_GUID *Guid2) {
  return CpuWordsEqual(Guid1, Guid2, sizeof(EFI_GUID) / 4);
}

// Compares two NUL-terminated strings; returns Left[i] - Right[i] at the first position where
// they differ or Left ends, characters taken as signed 8-bit values. 0 exactly when equal.
INT32 AsciiCompare(const CHAR8 *Left, const CHAR8 *Right);

#endif
