// The driver's entry point: the whole run is KovDbDriverRun; here only the bound of the HOB list
// walk is fixed, so that it never reaches past the end of the address space.
#include "firmware/uefi/KovDbDriver.h"

extern "C" EFI_STATUS EFIAPI KovDbDriverEntry(EFI_HANDLE ImageHandle,
                                              EFI_SYSTEM_TABLE *SystemTable) {
  return KovDbDriverRun(ImageHandle, SystemTable, HobListWalkBound(SystemTable));
}
