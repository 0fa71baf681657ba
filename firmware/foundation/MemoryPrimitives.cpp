#include "firmware/foundation/MemoryPrimitives.h"

#include "firmware/foundation/Cpu.h"

namespace {

// GUID words go through byte-aligned accessors: the module's buffers have no alignment
// guarantee, and a packed struct load is an unaligned word access on IA-32.
struct UNALIGNED_WORD {
  UINT32 Value;
} __attribute__((packed, may_alias));

} // namespace

VOID *CopyBytes(VOID *Destination, const VOID *Source, UINTN ByteCount) {
  if (Destination == Source || ByteCount == 0) {
    return Destination;
  }
  const UINTN ToAddress = reinterpret_cast<UINTN>(Destination);
  const UINTN FromAddress = reinterpret_cast<UINTN>(Source);
  if (ToAddress > FromAddress && ToAddress - FromAddress <= ByteCount - 1) {
    // The destination begins inside the source: copy from the end down.
    CpuCopyDown(Destination, Source, ByteCount);
  } else {
    CpuCopyUp(Destination, Source, ByteCount);
  }
  return Destination;
}

VOID *ZeroBytes(VOID *Destination, UINTN ByteCount) {
  CpuZeroUp(Destination, ByteCount);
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

INT32 AsciiCompare(const CHAR8 *Left, const CHAR8 *Right) {
  UINTN Index = 0;
  while (Left[Index] != '\0' && Left[Index] == Right[Index]) {
    Index++;
  }
  return static_cast<INT32>(static_cast<INT8>(Left[Index])) -
         static_cast<INT32>(static_cast<INT8>(Right[Index]));
}
