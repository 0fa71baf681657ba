/*
 * Finds configuration table entries by GUID and measures the HOB list without keeping state
 * between calls. HobListWalkBound looks the list up itself and yields a limit fit for
 * FindHobListEnd's MaxSize.
 */
#include "firmware/uefi/UefiTables.h"

#include "firmware/foundation/MemoryPrimitives.h"
#include "firmware/reader/DatabaseHobReader.h"

VOID *FindConfigurationTable(const EFI_SYSTEM_TABLE *SystemTable, const EFI_GUID *Guid) {
  // A count of exactly 256 is still searched; 257 is refused before any entry is read.
  if (SystemTable == nullptr || Guid == nullptr || SystemTable->ConfigurationTable == nullptr ||
      SystemTable->NumberOfTableEntries > KOVDB_MAX_CONFIGURATION_TABLES) {
    return nullptr;
  }
  for (UINTN Index = 0; Index < SystemTable->NumberOfTableEntries; ++Index) {
    const EFI_CONFIGURATION_TABLE *Entry = &SystemTable->ConfigurationTable[Index];
    if (GuidEquals(&Entry->VendorGuid, Guid)) {
      return Entry->VendorTable;
    }
  }
  return nullptr;
}

EFI_STATUS FindHobListEnd(const VOID *List, UINTN MaxSize, UINTN *ListSize, UINTN *HobCount) {
  if (List == nullptr || ListSize == nullptr || HobCount == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // GetHobAt checks each HOB against MaxSize before its length is followed; each step moves
  // forward by at least 8 bytes, so the walk ends.
  UINTN Count = 0;
  HOB_VIEW Hob;
  EFI_STATUS Status = GetNextHob(List, MaxSize, nullptr, &Hob);
  while (!EFI_ERROR(Status) && Hob.HobType != EFI_HOB_TYPE_END_OF_HOB_LIST) {
    ++Count;
    Status = GetNextHob(List, MaxSize, &Hob, &Hob);
  }
  // Both outputs stay unwritten on failure; a list holding just the end marker succeeds with a
  // count of 0.
  if (EFI_ERROR(Status)) {
    return EFI_VOLUME_CORRUPTED;
  }
  *ListSize = Hob.Offset + sizeof(EFI_HOB_GENERIC_HEADER);
  *HobCount = Count;
  return EFI_SUCCESS;
}

UINTN HobListWalkBound(const EFI_SYSTEM_TABLE *SystemTable) {
  UINTN Bound = KOVDB_HOB_LIST_MAX_SIZE;
  const UINTN List =
      reinterpret_cast<UINTN>(FindConfigurationTable(SystemTable, &EFI_HOB_LIST_GUID));
  // With 32-bit UINTN, a list at 0xFFF80000 leaves 0x7FFFF, below 0x100000, so List + Bound is
  // 0xFFFFFFFF and cannot wrap.
  const UINTN ToTheTop = ~static_cast<UINTN>(0) - List;
  if (List != 0 && ToTheTop < Bound) {
    Bound = ToTheTop;
  }
  return Bound;
}
