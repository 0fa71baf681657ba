// The application's entry point: the whole run is KovDbDumpRun; here only the bound of the HOB
// list walk is fixed, so that it never reaches past the end of the address space.
#include "firmware/uefi/KovDbDump.h"

extern "C" EFI_STATUS EFIAPI KovDbDumpEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  UINTN Bound = KOVDB_HOB_LIST_MAX_SIZE;
  const UINTN List =
      reinterpret_cast<UINTN>(FindConfigurationTable(SystemTable, &EFI_HOB_LIST_GUID));
  const UINTN ToTheTop = ~static_cast<UINTN>(0) - List;
  if (List != 0 && ToTheTop < Bound) {
    Bound = ToTheTop;
  }
  return KovDbDumpRun(ImageHandle, SystemTable, Bound);
}
