// KovDbDump: a UEFI application that reads the database where a later phase sees it. It finds
// the HOB list in the system table's configuration table and bounds it by walking to its end
// marker; it takes the database HOB and the identification HOB from the OS table our DXE
// driver installs under KOVDB_CONFIGURATION_TABLE_GUID when the configuration table names one
// that validates (firmware/reader/OsTableReader), and from the HOB list otherwise, saying
// which; it reads them with firmware/reader/DatabaseHobReader and
// firmware/reader/IdentificationHobReader, prints what `kovdb dump` prints of them on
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
#include "firmware/uefi/UefiTables.h"

// Runs the application: reads the load options (through the loaded image protocol) to tell a
// Shell command line from a boot program, prints and reports, and, started as a boot program,
// ends the boot with ResetSystem(EfiResetShutdown). MaxListSize bounds the HOB list walk (the
// entry point passes KOVDB_HOB_LIST_MAX_SIZE, less where the address space ends first).
// Options on a Shell command line: `-b GUID` or `-b INDEX` prints that item whole.
// When the list holds the board identification HOB it is printed after the database, or the
// reason it is refused.
//   EFI_SUCCESS             the database was read and printed (and the identification, if any)
//   EFI_INVALID_PARAMETER   SystemTable null, or a command line it does not understand
//   EFI_NOT_FOUND           no valid OS table and no HOB list in the configuration table, no
//                           database HOB in the list (nothing was published), or no item
//                           matches -b
//   EFI_VOLUME_CORRUPTED    no valid OS table and the HOB list or the database HOB is
//                           malformed; or the database
//                           validates and the identification HOB is malformed or too short
//   EFI_UNSUPPORTED         the database HOB is of another version; or the database validates
//                           and the identification HOB is of another version
//   EFI_DEVICE_ERROR        the console failed to print (the report still goes to the port)
EFI_STATUS KovDbDumpRun(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable, UINTN MaxListSize);

#endif
