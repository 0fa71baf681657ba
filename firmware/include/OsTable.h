// The OS table (version 1): the database as the operating system and the later boot phases see
// it. Our DXE driver builds it from the database HOB (and the board identification HOB when the
// list holds one) and publishes the same bytes twice: as a UEFI ACPI data table (signature
// "UEFI", identifier KOVDB_OS_TABLE_GUID), which the OS lists with the other ACPI tables, and as
// an EFI configuration table under KOVDB_CONFIGURATION_TABLE_GUID, in memory that survives
// ExitBootServices.
//
// Layout (little-endian, packed, offsets from the table's first byte):
//   KOVDB_OS_TABLE_HEADER (54 bytes)   the ACPI header, the identifier, DataOffset
//   at DataOffset: the data
//     KOVDB_OS_TABLE_DATA_HEADER (32 bytes, HeaderSize of them)
//     the database GUID HOB, whole (its 24-byte GUID-extension header included), exactly the
//       bytes published at End of PEI
//     the identification GUID HOB, whole, when Flags holds KOVDB_OS_TABLE_FLAG_IDENTIFICATION
//   With a TPM the data is measured before the table is installed (KOVDB_OS_TABLE_EVENT).
//   Each HOB starts at a multiple of 8 from the data's first byte; padding bytes are zero. The
//   whole table (Length bytes) sums to 0 mod 256.
// The reader (firmware/reader/OsTableReader.h) says what a well-formed table is.
#ifndef KOV_FIRMWARE_INCLUDE_OS_TABLE_H
#define KOV_FIRMWARE_INCLUDE_OS_TABLE_H

#include "firmware/foundation/PiTypes.h"

// DDB9EBC6-53B6-4ABE-8132-26B78FC00EC7: the UEFI ACPI data table's identifier.
#define KOVDB_OS_TABLE_GUID_VALUE                                                                  \
  {                                                                                                \
    0xDDB9EBC6, 0x53B6, 0x4ABE, {                                                                  \
      0x81, 0x32, 0x26, 0xB7, 0x8F, 0xC0, 0x0E, 0xC7                                               \
    }                                                                                              \
  }
// 1A353D22-351E-4546-B772-42E0DCD140A1: the EFI configuration table entry naming the copy.
#define KOVDB_CONFIGURATION_TABLE_GUID_VALUE                                                       \
  {                                                                                                \
    0x1A353D22, 0x351E, 0x4546, {                                                                  \
      0xB7, 0x72, 0x42, 0xE0, 0xDC, 0xD1, 0x40, 0xA1                                               \
    }                                                                                              \
  }

inline constexpr EFI_GUID KOVDB_OS_TABLE_GUID = KOVDB_OS_TABLE_GUID_VALUE;
inline constexpr EFI_GUID KOVDB_CONFIGURATION_TABLE_GUID = KOVDB_CONFIGURATION_TABLE_GUID_VALUE;

// The ACPI header's fields as our driver writes them.
constexpr UINT32 KOVDB_OS_TABLE_SIGNATURE = SIGNATURE_32('U', 'E', 'F', 'I');
constexpr UINT8 KOVDB_OS_TABLE_REVISION = 1;
inline constexpr CHAR8 KOVDB_OS_TABLE_OEM_ID[6] = {'K', 'O', 'V', 'D', 'B', ' '};
inline constexpr CHAR8 KOVDB_OS_TABLE_OEM_TABLE_ID[8] = {'K', 'O', 'V', 'D', 'B', 'T', 'B', 'L'};
constexpr UINT32 KOVDB_OS_TABLE_OEM_REVISION = 1;
constexpr UINT32 KOVDB_OS_TABLE_CREATOR_ID = SIGNATURE_32('K', 'O', 'V', 'D');
constexpr UINT32 KOVDB_OS_TABLE_CREATOR_REVISION = 1;

// Our data's header fields.
constexpr UINT32 KOVDB_OS_TABLE_DATA_SIGNATURE = SIGNATURE_32('K', 'V', 'D', 'T'); // 0x5444564B
constexpr UINT16 KOVDB_OS_TABLE_DATA_VERSION = 1;
// Flags: an identification HOB is carried. A reader ignores the bits it does not know.
constexpr UINT32 KOVDB_OS_TABLE_FLAG_IDENTIFICATION = 0x00000001;
// Flags: the driver measured the table's data (KOVDB_OS_TABLE_EVENT below) before it installed
// it. The bit is set before the data is hashed, so the measured bytes carry it; clear, the table
// was not measured (the platform has no TPM).
constexpr UINT32 KOVDB_OS_TABLE_FLAG_MEASURED = 0x00000002;
// Every HOB in the data starts at a multiple of this from the data's first byte.
constexpr UINT32 KOVDB_OS_TABLE_HOB_ALIGNMENT = 8;

// The ACPI description header, the UEFI data table's identifier and where the data starts.
struct KOVDB_OS_TABLE_HEADER {
  CHAR8 Signature[4]; // "UEFI"
  UINT32 Length;      // the whole table, this header included
  UINT8 Revision;     // KOVDB_OS_TABLE_REVISION
  UINT8 Checksum;     // the Length bytes sum to 0 mod 256
  CHAR8 OemId[6];     // "KOVDB "
  CHAR8 OemTableId[8];
  UINT32 OemRevision;
  CHAR8 CreatorId[4];
  UINT32 CreatorRevision;
  EFI_GUID Identifier; // KOVDB_OS_TABLE_GUID
  UINT16 DataOffset;   // sizeof(KOVDB_OS_TABLE_HEADER) in version 1; readers use the field
} __attribute__((packed));
static_assert(sizeof(KOVDB_OS_TABLE_HEADER) == 54, "KOVDB_OS_TABLE_HEADER");
static_assert(offsetof(KOVDB_OS_TABLE_HEADER, Signature) == 0, "KOVDB_OS_TABLE_HEADER");
static_assert(offsetof(KOVDB_OS_TABLE_HEADER, Length) == 4, "KOVDB_OS_TABLE_HEADER");
static_assert(offsetof(KOVDB_OS_TABLE_HEADER, Revision) == 8, "KOVDB_OS_TABLE_HEADER");
static_assert(offsetof(KOVDB_OS_TABLE_HEADER, Checksum) == 9, "KOVDB_OS_TABLE_HEADER");
static_assert(offsetof(KOVDB_OS_TABLE_HEADER, OemId) == 10, "KOVDB_OS_TABLE_HEADER");
static_assert(offsetof(KOVDB_OS_TABLE_HEADER, OemTableId) == 16, "KOVDB_OS_TABLE_HEADER");
static_assert(offsetof(KOVDB_OS_TABLE_HEADER, OemRevision) == 24, "KOVDB_OS_TABLE_HEADER");
static_assert(offsetof(KOVDB_OS_TABLE_HEADER, CreatorId) == 28, "KOVDB_OS_TABLE_HEADER");
static_assert(offsetof(KOVDB_OS_TABLE_HEADER, CreatorRevision) == 32, "KOVDB_OS_TABLE_HEADER");
static_assert(offsetof(KOVDB_OS_TABLE_HEADER, Identifier) == 36, "KOVDB_OS_TABLE_HEADER");
static_assert(offsetof(KOVDB_OS_TABLE_HEADER, DataOffset) == 52, "KOVDB_OS_TABLE_HEADER");

// The ACPI description header alone: what every ACPI table starts with.
constexpr UINT32 KOVDB_ACPI_HEADER_SIZE = 36;

// Our data's header, at DataOffset. Offsets are from the data's first byte.
struct KOVDB_OS_TABLE_DATA_HEADER {
  UINT32 Signature;  // "KVDT"
  UINT16 Version;    // KOVDB_OS_TABLE_DATA_VERSION
  UINT16 HeaderSize; // sizeof(KOVDB_OS_TABLE_DATA_HEADER) in version 1; readers accept more
  UINT32 Flags;      // KOVDB_OS_TABLE_FLAG_*
  UINT32 DatabaseHobOffset;
  UINT32 DatabaseHobSize;         // the whole database GUID HOB
  UINT32 IdentificationHobOffset; // 0 when absent
  UINT32 IdentificationHobSize;   // 0 when absent; else the whole identification GUID HOB
  UINT32 Reserved;                // 0
} __attribute__((packed));
static_assert(sizeof(KOVDB_OS_TABLE_DATA_HEADER) == 32, "KOVDB_OS_TABLE_DATA_HEADER");
static_assert(offsetof(KOVDB_OS_TABLE_DATA_HEADER, Signature) == 0, "KOVDB_OS_TABLE_DATA_HEADER");
static_assert(offsetof(KOVDB_OS_TABLE_DATA_HEADER, Version) == 4, "KOVDB_OS_TABLE_DATA_HEADER");
static_assert(offsetof(KOVDB_OS_TABLE_DATA_HEADER, HeaderSize) == 6, "KOVDB_OS_TABLE_DATA_HEADER");
static_assert(offsetof(KOVDB_OS_TABLE_DATA_HEADER, Flags) == 8, "KOVDB_OS_TABLE_DATA_HEADER");
static_assert(offsetof(KOVDB_OS_TABLE_DATA_HEADER, DatabaseHobOffset) == 12,
              "KOVDB_OS_TABLE_DATA_HEADER");
static_assert(offsetof(KOVDB_OS_TABLE_DATA_HEADER, DatabaseHobSize) == 16,
              "KOVDB_OS_TABLE_DATA_HEADER");
static_assert(offsetof(KOVDB_OS_TABLE_DATA_HEADER, IdentificationHobOffset) == 20,
              "KOVDB_OS_TABLE_DATA_HEADER");
static_assert(offsetof(KOVDB_OS_TABLE_DATA_HEADER, IdentificationHobSize) == 24,
              "KOVDB_OS_TABLE_DATA_HEADER");
static_assert(offsetof(KOVDB_OS_TABLE_DATA_HEADER, Reserved) == 28, "KOVDB_OS_TABLE_DATA_HEADER");

// ---- The measurement -------------------------------------------------------------------------
// With a TPM, the driver extends PCR KOVDB_OS_TABLE_PCR ("host platform configuration") with the
// data: the bytes [DataOffset, Length) of the table it installs, the data header and the HOBs it
// carries (the ACPI header, whose checksum the ACPI table protocol may rewrite, is not measured).
// The event logged with it is of type EV_PLATFORM_CONFIG_FLAGS and carries KOVDB_OS_TABLE_EVENT
// as its data: the data is the platform's configuration, which that register and type are for,
// and the event data holds no pointer, so it is the same on IA-32 and X64.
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
  EFI_GUID DatabaseGuid; // DATABASE_HOB_GUID: the name of the database's GUID HOB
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

// Where the data starts in a table of version 1.
constexpr UINT16 KOVDB_OS_TABLE_DATA_OFFSET = sizeof(KOVDB_OS_TABLE_HEADER);
// The largest table our driver builds: the header, the data header, a database HOB and an
// identification HOB of the largest HOB length (0xFFF8) each, with their padding.
constexpr UINT32 KOVDB_OS_TABLE_MAX_SIZE =
    sizeof(KOVDB_OS_TABLE_HEADER) + sizeof(KOVDB_OS_TABLE_DATA_HEADER) + 2 * 0xFFF8;

#endif
