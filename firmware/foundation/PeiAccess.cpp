/*
 * Wraps PEI services as plain calls: each wrapper fetches the table through GetPeiServices and
 * passes that pointer on as the service's first argument. The pool and HOB wrappers turn an error
 * status into null, while FindSectionData hands its status back. FindNextGuidHob calls no service:
 * it walks the list in memory, and accepts the result of GetHobListStart directly, null included.
 */
#include "firmware/foundation/PeiAccess.h"

#include "firmware/foundation/Cpu.h"
#include "firmware/foundation/MemoryPrimitives.h"

// GetPeiServices is the only place that knows where the services pointer is kept: in the
// 4 bytes just below the base of the interrupt descriptor table.
const EFI_PEI_SERVICES **GetPeiServices(VOID) {
  IA32_DESCRIPTOR Idtr;
  CpuReadIdtr(&Idtr);
  // With a table base of 0x1000 the slot is at 0xFFC.
  const UINTN SlotAddress = static_cast<UINTN>(Idtr.Base) - sizeof(UINTN);
  return *reinterpret_cast<const EFI_PEI_SERVICES ***>(SlotAddress);
}

VOID *AllocPool(UINTN ByteCount) {
  const EFI_PEI_SERVICES **PeiServices = GetPeiServices();
  VOID *Buffer = nullptr;
  const EFI_STATUS Status = (*PeiServices)->AllocatePool(PeiServices, ByteCount, &Buffer);
  if (EFI_ERROR(Status)) {
    return nullptr;
  }
  return Buffer;
}

VOID *AllocZeroPool(UINTN ByteCount) {
  VOID *Buffer = AllocPool(ByteCount);
  if (Buffer == nullptr) {
    return nullptr;
  }
  return ZeroBytes(Buffer, ByteCount);
}

VOID *AllocCopyPool(UINTN ByteCount, const VOID *Source) {
  VOID *Buffer = AllocPool(ByteCount);
  if (Buffer == nullptr || ByteCount == 0) {
    return Buffer;
  }
  return CopyBytes(Buffer, Source, ByteCount);
}

EFI_STATUS FindSectionData(UINT8 SectionType, EFI_PEI_FILE_HANDLE FileHandle, VOID **SectionData) {
  const EFI_PEI_SERVICES **PeiServices = GetPeiServices();
  return (*PeiServices)->FfsFindSectionData(PeiServices, SectionType, FileHandle, SectionData);
}

VOID *GetHobListStart(VOID) {
  const EFI_PEI_SERVICES **PeiServices = GetPeiServices();
  VOID *HobList = nullptr;
  const EFI_STATUS Status = (*PeiServices)->GetHobList(PeiServices, &HobList);
  if (EFI_ERROR(Status)) {
    return nullptr;
  }
  return HobList;
}

VOID *CreateGuidHob(const EFI_GUID *Guid, UINTN DataLength) {
  // CreateHob's length is 16 bits: a larger request would be truncated into a HOB too small
  // for the data the caller is about to write.
  if (DataLength > 0xFFFFu - sizeof(EFI_HOB_GUID_TYPE)) {
    return nullptr;
  }
  const EFI_PEI_SERVICES **PeiServices = GetPeiServices();
  VOID *Hob = nullptr;
  // The cast loses nothing: the largest DataLength let through, 0xFFE7, plus the 24 header bytes
  // is exactly 0xFFFF. Subtracting in the test above also keeps a huge DataLength from wrapping
  // the sum.
  const UINT16 Length = static_cast<UINT16>(DataLength + sizeof(EFI_HOB_GUID_TYPE));
  const EFI_STATUS Status =
      (*PeiServices)->CreateHob(PeiServices, EFI_HOB_TYPE_GUID_EXTENSION, Length, &Hob);
  if (EFI_ERROR(Status)) {
    return nullptr;
  }
  EFI_HOB_GUID_TYPE *GuidHob = static_cast<EFI_HOB_GUID_TYPE *>(Hob);
  CopyGuidValue(&GuidHob->Name, Guid);
  // Adding 1 steps over the whole 24-byte structure, so the caller gets the data address, not one
  // that FindNextGuidHob can start from.
  return GuidHob + 1;
}

VOID *FindNextGuidHob(const EFI_GUID *Guid, const VOID *StartHob) {
  if (StartHob == nullptr) {
    return nullptr;
  }
  const UINT8 *Hob = static_cast<const UINT8 *>(StartHob);
  for (;;) {
    const EFI_HOB_GENERIC_HEADER *Header = reinterpret_cast<const EFI_HOB_GENERIC_HEADER *>(Hob);
    if (Header->HobType == EFI_HOB_TYPE_END_OF_HOB_LIST) {
      return nullptr;
    }
    if (Header->HobType == EFI_HOB_TYPE_GUID_EXTENSION &&
        GuidEquals(&reinterpret_cast<const EFI_HOB_GUID_TYPE *>(Hob)->Name, Guid)) {
      // The match is returned by its header address; passing it back unchanged would find the same
      // HOB again.
      return const_cast<UINT8 *>(Hob);
    }
    // HobLength counts the header too, so a 40-byte HOB at 0x100 leads to the next header at
    // 0x128. The walk relies on nonzero lengths and an end marker.
    Hob += Header->HobLength;
  }
}
