// The application's entry point: the whole run is KovDbDumpRun; here only the bound of the HOB
// list walk is fixed, so that it never reaches past the end of the address space.
#include "firmware/uefi/KovDbDump.h"

extern "C" EFI_STATUS EFIAPI KovDbDumpEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  return KovDbDumpRun(ImageHandle, SystemTable, HobListWalkBound(SystemTable));
}
