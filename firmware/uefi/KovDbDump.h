// KovDbDump: a UEFI application that reads the database where a later phase sees it. It finds
// the HOB list in the system table's configuration table, bounds it by walking to its end
// marker, reads the database HOB with firmware/reader/DatabaseHobReader and the identification
// HOB with firmware/reader/IdentificationHobReader, prints what `kovdb dump` prints of them on
// the console, and writes a machine-readable report on the debug port (docs/real-platform.md, "The
// application's report"). This unit is portable: it reaches the platform only through the
// system table it is handed and the CPU facade (firmware/foundation/Cpu.h), so the host tests run
// it against a fake system table. The entry point (KovDbDumpEntry.cpp) adds nothing but the
// address-space bound.
//
// Freestanding: no allocation, no writable static data; everything lives on the stack.
#ifndef KOV_FIRMWARE_UEFI_KOV_DB_DUMP_H
#define KOV_FIRMWARE_UEFI_KOV_DB_DUMP_H

#include "firmware/include/BoardData.h"
#include "firmware/reader/DatabaseHobReader.h"
#include "firmware/uefi/UefiTypes.h"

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

// Runs the application: reads the load options (through the loaded image protocol) to tell a
// Shell command line from a boot program, prints and reports, and, started as a boot program,
// ends the boot with ResetSystem(EfiResetShutdown). MaxListSize bounds the HOB list walk (the
// entry point passes KOVDB_HOB_LIST_MAX_SIZE, less where the address space ends first).
// Options on a Shell command line: `-b GUID` or `-b INDEX` prints that item whole.
// When the list holds the board identification HOB it is printed after the database, or the
// reason it is refused.
//   EFI_SUCCESS             the database was read and printed (and the identification, if any)
//   EFI_INVALID_PARAMETER   SystemTable null, or a command line it does not understand
//   EFI_NOT_FOUND           no HOB list in the configuration table, no database HOB in the list
//                           (nothing was published), or no item matches -b
//   EFI_VOLUME_CORRUPTED    the HOB list or the database HOB is malformed; or the database
//                           validates and the identification HOB is malformed or too short
//   EFI_UNSUPPORTED         the database HOB is of another version; or the database validates
//                           and the identification HOB is of another version
//   EFI_DEVICE_ERROR        the console failed to print (the report still goes to the port)
EFI_STATUS KovDbDumpRun(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable, UINTN MaxListSize);

#endif
