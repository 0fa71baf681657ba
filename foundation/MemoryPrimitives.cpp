/*
 * Copies, clears and compares raw memory and orders ASCII strings, with no state between calls.
 * Copying and clearing handle whole 32-bit words first and then the up to three bytes left over;
 * an overlap that an ascending copy would corrupt goes byte by byte from the end instead. The GUID
 * functions treat a GUID as four words and need no alignment.
 */
#include "foundation/MemoryPrimitives.h"

namespace {

// Word moves go through memcpy-free byte-aligned accessors: the module's buffers have no
// alignment guarantee, and a packed struct load is an unaligned word access on IA-32.
struct UNALIGNED_WORD {
  UINT32 Value;
} __attribute__((packed, may_alias));

} // namespace

VOID *CopyBytes(VOID *Destination, const VOID *Source, UINTN ByteCount) {
  if (Destination == Source || ByteCount == 0) {
    return Destination;
  }
  UINT8 *To = static_cast<UINT8 *>(Destination);
  const UINT8 *From = static_cast<const UINT8 *>(Source);
  const UINTN ToAddress = reinterpret_cast<UINTN>(To);
  const UINTN FromAddress = reinterpret_cast<UINTN>(From);
  // ByteCount is not 0 here, so ByteCount - 1 cannot wrap. With 8 bytes from 0x1000, a destination
  // of 0x1004 gives 4 <= 7 and copies downward; 0x1008 gives 8 > 7 and copies upward.
  if (ToAddress > FromAddress && ToAddress - FromAddress <= ByteCount - 1) {
    // The destination begins inside the source: copy from the end down.
    for (UINTN Index = ByteCount; Index > 0; Index--) {
      To[Index - 1] = From[Index - 1];
    }
    return Destination;
  }
  // Ascending order also suits a destination overlapping the source from below, as each store
  // reaches only source bytes already read. For 11 bytes, two words cover offsets 0 to 7 and the
  // byte loop 8 to 10.
  const UINTN Words = ByteCount / 4;
  for (UINTN Index = 0; Index < Words; Index++) {
    reinterpret_cast<UNALIGNED_WORD *>(To)[Index].Value =
        reinterpret_cast<const UNALIGNED_WORD *>(From)[Index].Value;
  }
  for (UINTN Index = Words * 4; Index < ByteCount; Index++) {
    To[Index] = From[Index];
  }
  return Destination;
}

VOID *ZeroBytes(VOID *Destination, UINTN ByteCount) {
  UINT8 *To = static_cast<UINT8 *>(Destination);
  const UINTN Words = ByteCount / 4;
  for (UINTN Index = 0; Index < Words; Index++) {
    reinterpret_cast<UNALIGNED_WORD *>(To)[Index].Value = 0;
  }
  for (UINTN Index = Words * 4; Index < ByteCount; Index++) {
    To[Index] = 0;
  }
  return Destination;
}

EFI_GUID *CopyGuidValue(EFI_GUID *Destination, const EFI_GUID *Source) {
  UNALIGNED_WORD *To = reinterpret_cast<UNALIGNED_WORD *>(Destination);
  const UNALIGNED_WORD *From = reinterpret_cast<const UNALIGNED_WORD *>(Source);
  To[0].Value = From[0].Value;
  To[1].Value = From[1].Value;
  To[2].Value = From[2].Value;
  To[3].Value = From[3].Value;
  return Destination;
}

BOOLEAN GuidEquals(const EFI_GUID *Guid1, const EFI_GUID *Guid2) {
  const UNALIGNED_WORD *Left = reinterpret_cast<const UNALIGNED_WORD *>(Guid1);
  const UNALIGNED_WORD *Right = reinterpret_cast<const UNALIGNED_WORD *>(Guid2);
  for (UINTN Index = 0; Index < 4; Index++) {
    if (Left[Index].Value != Right[Index].Value) {
      return FALSE;
    }
  }
  return TRUE;
}

INT32 AsciiCompare(const CHAR8 *Left, const CHAR8 *Right) {
  UINTN Index = 0;
  // A shorter Right ends the loop by mismatch, so neither string is read past its terminator.
  while (Left[Index] != '\0' && Left[Index] == Right[Index]) {
    Index++;
  }
  // Bytes compare as signed: 0x80 counts as -128 and sorts below the terminator.
  return static_cast<INT32>(static_cast<INT8>(Left[Index])) -
         static_cast<INT32>(static_cast<INT8>(Right[Index]));
}
