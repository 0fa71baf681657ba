// KovDbDriver: the DXE driver that publishes the database to the later phases and the OS. At its
// entry it finds the HOB list through the system table's configuration table, reads the
// database HOB (firmware/reader/DatabaseHobReader) and the board identification HOB when the
// list holds one (firmware/reader/IdentificationHobReader), builds the OS table
// (firmware/include/OsTable.h) in runtime-services data, checks it with the OS table reader,
// and installs it twice: through the ACPI table protocol as a UEFI ACPI data table (the
// protocol keeps a copy of its own) and as the configuration table entry
// KOVDB_CONFIGURATION_TABLE_GUID pointing at our buffer, which survives ExitBootServices.
// When the TCG2 protocol is there, the table carries KOVDB_OS_TABLE_FLAG_MEASURED and, before
// anything is installed, its data is measured into PCR KOVDB_OS_TABLE_PCR with the event
// KOVDB_OS_TABLE_EVENT (firmware/include/OsTable.h); a measurement that fails publishes nothing.
// Without the protocol the table is published with the flag clear. The protocol may be
// installed after this driver runs (it is on both OVMF builds): when it is not there at the
// entry, and the HOB list has a table to publish, the driver waits for it, notified of its
// installation, with the End of DXE and ready-to-boot event groups as the last chance; the first
// of the three to come publishes (measured when the protocol is there by then) and closes them.
// Boot services that cannot wait (an event service missing or failing) publish at once.
//
// This unit is portable: it reaches the platform only through the system table it is handed
// and the CPU facade's port output (its report, firmware/probe/ProbeOutput.h), so the host
// tests run it against fake boot services and a fake ACPI table protocol. The entry point
// (KovDbDriverEntry.cpp) adds nothing but the walk's bound. Freestanding: no writable static
// data; the allocations are the table, freed on every path that does not install it, and the
// wait's record, freed when the wait ends.
//
// The report on the debug port, one line each (docs/real-platform.md, "The driver's report"):
//   kovprobe: driver-begin version=1 width=32|64
//   kovprobe: driver-deferred no-tcg2              no TCG2 protocol yet: waiting for it
//   kovprobe: driver-resumed tcg2|end-of-dxe|ready-to-boot   what ended the wait
//   kovprobe: driver-measured pcr=1 size=N         the data (N bytes) is measured
//   kovprobe: driver-not-measured no-tcg2          no TCG2 protocol: published unmeasured
//   kovprobe: driver-measure-failed status=S       HashLogExtendEvent failed: nothing published
//   kovprobe: driver-no-acpi-protocol status=S     when the protocol is not there
//   kovprobe: driver-end status=S acpi=0|1 config=0|1 identification=0|1 size=N fault=WORD
//             detail=D
// fault is "none" on success, else the step that failed: system-table, no-hob-list, hob-list,
// no-database-hob, database-hob, identification-hob, os-table (detail: the OS_TABLE_REASON),
// allocate, measure, acpi-install or config-install.
#ifndef KOV_FIRMWARE_UEFI_KOV_DB_DRIVER_H
#define KOV_FIRMWARE_UEFI_KOV_DB_DRIVER_H

#include "firmware/uefi/UefiTables.h"

constexpr UINT32 KOVDB_DRIVER_REPORT_VERSION = 1;

// The memory the configuration table's copy lives in: kept by the OS, never reclaimed (ACPI
// reclaim memory may be taken back once the OS has read the ACPI tables, and nothing in them
// points at this copy).
constexpr EFI_MEMORY_TYPE KOVDB_CONFIGURATION_TABLE_MEMORY = EFI_RUNTIME_SERVICES_DATA;

// Runs the driver; MaxListSize bounds the HOB list walk (see HobListWalkBound). Nothing is
// installed unless every HOB read validates, the built table passes ReadOsTable and, with the
// TCG2 protocol, its measurement succeeds; on a failure after the allocation the table is freed
// and an ACPI table already installed is uninstalled, so nothing is left half-installed. When
// it waits for the TCG2 protocol, the publication's outcome is only its last line (the statuses
// below then end nothing but the notification).
//   EFI_SUCCESS             the configuration table is installed, and the ACPI table when the
//                           ACPI table protocol is there; or the driver waits for the TCG2
//                           protocol (it must then stay loaded)
//   EFI_INVALID_PARAMETER   SystemTable or its BootServices null
//   EFI_NOT_FOUND           no HOB list in the configuration table, or no database HOB in it
//   EFI_VOLUME_CORRUPTED    the HOB list, the database HOB or the identification HOB is
//                           malformed (or the built table does not validate)
//   EFI_UNSUPPORTED         the database HOB or identification HOB is of another version
//   other errors            AllocatePool's, HashLogExtendEvent's, InstallAcpiTable's or
//                           InstallConfigurationTable's status (EFI_OUT_OF_RESOURCES when a
//                           service is missing or AllocatePool gives no buffer)
EFI_STATUS KovDbDriverRun(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable, UINTN MaxListSize);

#endif
