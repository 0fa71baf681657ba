// Access to the PEI Foundation: the services pointer, pool, and the HOB list.
//
// The services pointer is read afresh on every call (never cached), so every function here
// is safe before and after memory migration. None disables interrupts.
#ifndef KOV_FIRMWARE_FOUNDATION_PEI_ACCESS_H
#define KOV_FIRMWARE_FOUNDATION_PEI_ACCESS_H

#include "firmware/foundation/PiTypes.h"

// The services pointer kept in the 4 bytes below the base of the interrupt descriptor table.
const EFI_PEI_SERVICES **GetPeiServices(VOID);

// A pool block of ByteCount bytes from AllocatePool; null when it returns an error status.
// A warning status counts as success. The block is never freed.
VOID *AllocPool(UINTN ByteCount);

// AllocPool, then ByteCount zero bytes; null (nothing written) when the allocation fails.
VOID *AllocZeroPool(UINTN ByteCount);

// AllocPool, then a copy of ByteCount bytes of Source; null when the allocation fails.
// Source is not read when ByteCount is 0.
VOID *AllocCopyPool(UINTN ByteCount, const VOID *Source);

// The data of the first section of SectionType in the FFS file FileHandle, from the PEI
// service FfsFindSectionData: *SectionData receives the address just past the section's
// header. Returns the service's status unchanged (a warning counts as success, as everywhere).
EFI_STATUS FindSectionData(UINT8 SectionType, EFI_PEI_FILE_HANDLE FileHandle, VOID **SectionData);

// The first HOB, as GetHobList delivers it; null when GetHobList reports an error.
VOID *GetHobListStart(VOID);

// Creates a GUID-extension HOB with DataLength bytes of data (HOB length DataLength + 24),
// stores Guid as its Name and returns the address of its data, which is not cleared.
// Null when CreateHob reports an error, and null without calling anything when
// DataLength + 24 does not fit CreateHob's 16-bit length.
VOID *CreateGuidHob(const EFI_GUID *Guid, UINTN DataLength);

// The first GUID-extension HOB named Guid at or after StartHob, or null at the end of the
// list (and for a null StartHob). The type is tested before any GUID byte is read. To go on
// after a match, pass the match plus its HobLength.
VOID *FindNextGuidHob(const EFI_GUID *Guid, const VOID *StartHob);

#endif
