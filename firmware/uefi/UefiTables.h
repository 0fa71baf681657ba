// What the later-phase code of ours (the UEFI application and the DXE driver) shares to reach
// the HOB list: the lookup of a configuration table entry and the bounded walk that finds the
// list's end. Portable: the platform is reached only through the system table handed in.
#ifndef KOV_FIRMWARE_UEFI_UEFI_TABLES_H
#define KOV_FIRMWARE_UEFI_UEFI_TABLES_H

#include "firmware/uefi/UefiTypes.h"

// A status as our reports on the debug port write it: 32 bits, the error bit at bit 31 on
// either build.
inline UINT32 ReportStatus(EFI_STATUS Status) {
  const UINT32 Code = static_cast<UINT32>(Status & 0x7FFFFFFFu);
  return EFI_ERROR(Status) ? (Code | 0x80000000u) : Code;
}

// The walk that bounds the HOB list never looks further than this from the list's first byte.
constexpr UINTN KOVDB_HOB_LIST_MAX_SIZE = 0x100000;
// A configuration table longer than this is taken as corrupt (a firmware lists about a dozen).
constexpr UINTN KOVDB_MAX_CONFIGURATION_TABLES = 256;

// The first configuration table entry named Guid, or null when the table has none, is null, or
// lists more than KOVDB_MAX_CONFIGURATION_TABLES entries.
VOID *FindConfigurationTable(const EFI_SYSTEM_TABLE *SystemTable, const EFI_GUID *Guid);

// Bounds the HOB list that starts at List: walks it from its first HOB to its end marker,
// looking at no byte at or past List + MaxSize.
//   EFI_SUCCESS             *ListSize is the bytes up to and including the end marker's header,
//                           *HobCount the HOBs before it
//   EFI_INVALID_PARAMETER   List, ListSize or HobCount null
//   EFI_VOLUME_CORRUPTED    a HOB shorter than its header (a length of 0 included) or one that
//                           runs past MaxSize, or no end marker within MaxSize
EFI_STATUS FindHobListEnd(const VOID *List, UINTN MaxSize, UINTN *ListSize, UINTN *HobCount);

// The bound an entry point gives the walk of the HOB list the system table lists:
// KOVDB_HOB_LIST_MAX_SIZE, less where the address space ends first.
UINTN HobListWalkBound(const EFI_SYSTEM_TABLE *SystemTable);

#endif
