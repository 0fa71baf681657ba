// The event of the OS table: how the DXE driver measures the table's data into the TPM (PCR 1,
// EV_PLATFORM_CONFIG_FLAGS, the "KVEV" event data) and the data header's flag that says it did.
// These are the driver's definitions; they move to firmware/include/OsTable.h with the driver,
// and this header then goes.
#ifndef KOV_KOVDB_IO_OS_TABLE_EVENT_H
#define KOV_KOVDB_IO_OS_TABLE_EVENT_H

#include "firmware/include/OsTable.h"

// Flags: the driver measured the table's data before it installed the table (set before the
// hash, so the measured bytes carry it). Clear: no TCG2 protocol, nothing measured.
constexpr UINT32 KOVDB_OS_TABLE_FLAG_MEASURED = 0x00000002;

// The register and the event type of the measurement.
constexpr UINT32 KOVDB_OS_TABLE_PCR = 1;
constexpr UINT32 KOVDB_OS_TABLE_EVENT_TYPE = 0x0000000A; // EV_PLATFORM_CONFIG_FLAGS

inline constexpr CHAR8 KOVDB_OS_TABLE_EVENT_SIGNATURE[4] = {'K', 'V', 'E', 'V'};
constexpr UINT16 KOVDB_OS_TABLE_EVENT_VERSION = 1;

// The event data ("KVEV", version 1). A later version only appends: readers accept a Size of at
// least sizeof(KOVDB_OS_TABLE_EVENT) and ignore the bytes past it.
struct KOVDB_OS_TABLE_EVENT {
  CHAR8 Signature[4];    // "KVEV"
  UINT16 Version;        // KOVDB_OS_TABLE_EVENT_VERSION
  UINT16 Size;           // of this event data: sizeof(KOVDB_OS_TABLE_EVENT) in version 1
  EFI_GUID TableId;      // KOVDB_OS_TABLE_GUID: the table measured
  EFI_GUID DatabaseGuid; // the name of the database's GUID HOB
  UINT32 DataSize;       // the bytes measured: Length - DataOffset
  UINT32 Reserved;       // 0
} __attribute__((packed));
static_assert(sizeof(KOVDB_OS_TABLE_EVENT) == 48, "KOVDB_OS_TABLE_EVENT");
static_assert(offsetof(KOVDB_OS_TABLE_EVENT, Signature) == 0, "KOVDB_OS_TABLE_EVENT");
static_assert(offsetof(KOVDB_OS_TABLE_EVENT, Version) == 4, "KOVDB_OS_TABLE_EVENT");
static_assert(offsetof(KOVDB_OS_TABLE_EVENT, Size) == 6, "KOVDB_OS_TABLE_EVENT");
static_assert(offsetof(KOVDB_OS_TABLE_EVENT, TableId) == 8, "KOVDB_OS_TABLE_EVENT");
static_assert(offsetof(KOVDB_OS_TABLE_EVENT, DatabaseGuid) == 24, "KOVDB_OS_TABLE_EVENT");
static_assert(offsetof(KOVDB_OS_TABLE_EVENT, DataSize) == 40, "KOVDB_OS_TABLE_EVENT");
static_assert(offsetof(KOVDB_OS_TABLE_EVENT, Reserved) == 44, "KOVDB_OS_TABLE_EVENT");

#endif
