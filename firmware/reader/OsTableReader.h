// A bounds-checked reader of the OS table (firmware/include/OsTable.h), for the DXE driver's own
// check before it installs anything, our UEFI application, kovdb and the fuzzers. It is not
// linked into the PEIM.
//
// The reader never reads outside the bytes it is given, whatever they hold: every length,
// offset and size is checked before it is followed, with sums that cannot wrap. Fields are read
// bytewise, so the table may have any alignment. Nothing is allocated, nothing is kept between
// calls, and *View is written only on EFI_SUCCESS.
#ifndef KOV_FIRMWARE_READER_OS_TABLE_READER_H
#define KOV_FIRMWARE_READER_OS_TABLE_READER_H

#include "firmware/foundation/PiTypes.h"
#include "firmware/include/BoardData.h"
#include "firmware/include/OsTable.h"
#include "firmware/reader/DatabaseHobReader.h"

// Why a table is refused; the checks run in this order and the first that fails decides.
enum OS_TABLE_REASON : UINT32 {
  OS_TABLE_VALID = 0,
  OS_TABLE_INPUT_SHORT,          // fewer bytes given than an ACPI header (36)
  OS_TABLE_SIGNATURE,            // the signature is not "UEFI" (Value: the signature)
  OS_TABLE_LENGTH_PAST_INPUT,    // Length exceeds the bytes given (Value: Length)
  OS_TABLE_LENGTH_SHORT,         // Length is below 54 (Value: Length)
  OS_TABLE_IDENTIFIER,           // the identifier is not KOVDB_OS_TABLE_GUID
  OS_TABLE_CHECKSUM,             // the Length bytes do not sum to 0 (Value: their sum)
  OS_TABLE_DATA_OFFSET,          // DataOffset below 54 or past Length (Value: DataOffset)
  OS_TABLE_DATA_SHORT,           // the data cannot hold the 32-byte data header (Value: size)
  OS_TABLE_DATA_SIGNATURE,       // the data signature is not "KVDT" (Value: the signature)
  OS_TABLE_DATA_VERSION,         // a data version other than 1 (Value: the version)
  OS_TABLE_HEADER_SIZE,          // HeaderSize below 32 or past the data (Value: HeaderSize)
  OS_TABLE_DATABASE_RANGE,       // the database HOB's offset and size: empty, inside the data
                                 // header or past the data (Value: the offset)
  OS_TABLE_DATABASE_HOB,         // not a GUID HOB named DATABASE_HOB_GUID whose length is the
                                 // size carried (Value: its HobLength)
  OS_TABLE_DATABASE_BLOCK,       // the database HOB reader refuses the HOB's data
  OS_TABLE_IDENTIFICATION_RANGE, // the identification HOB's offset and size: as for the
                                 // database, or not both 0 without the flag (Value: the offset)
  OS_TABLE_IDENTIFICATION_HOB,   // not a GUID HOB named BOARD_IDENTITY_HOB_GUID whose length
                                 // is the size carried (Value: its HobLength)
  OS_TABLE_IDENTIFICATION_DATA,  // ReadBoardIdentity refuses the HOB's data (Value: the offset
                                 // of the field refused in BOARD_IDENTITY)
  OS_TABLE_REASON_COUNT
};

// A refusal: the reason and the value of the field refused (0 where the reason names none).
struct OS_TABLE_FAULT {
  UINT32 Reason; // OS_TABLE_REASON
  UINT32 Value;
};

// A validated table. Every pointer points into the caller's bytes.
struct OS_TABLE_VIEW {
  const UINT8 *Table;
  UINT32 Length;
  UINT8 Revision; // as stored; not checked
  UINT16 DataOffset;
  UINT32 DataSize; // Length - DataOffset
  UINT16 HeaderSize;
  UINT32 Flags;             // as stored, unknown bits included
  const UINT8 *DatabaseHob; // the whole GUID HOB
  UINT32 DatabaseHobSize;
  DATABASE_BLOCK_VIEW Database; // its data, as ValidateDatabaseBlock describes it
  BOOLEAN HasIdentification;
  const UINT8 *IdentificationHob; // the whole GUID HOB; null when absent
  UINT32 IdentificationHobSize;
  BOARD_IDENTITY Identity; // all zeros when absent
};

// Checks the table in the Size bytes at Table, in the order of OS_TABLE_REASON:
//   - at least 36 bytes; Signature "UEFI"; Length at most Size and at least 54; Identifier
//     KOVDB_OS_TABLE_GUID; the Length bytes sum to 0 mod 256 (bytes past Length are not read);
//   - DataOffset at least 54 and at most Length; the data (from DataOffset to Length) holds 32
//     bytes; its Signature "KVDT", Version 1, HeaderSize at least 32 and at most the data;
//   - the database HOB: a size of at least 1, an offset at or past HeaderSize, inside the data;
//     a GUID-extension HOB whose HobLength is the size and whose name is DATABASE_HOB_GUID; its
//     data (HobLength - 24 bytes) passes ValidateDatabaseBlock;
//   - with KOVDB_OS_TABLE_FLAG_IDENTIFICATION the identification HOB likewise, named
//     BOARD_IDENTITY_HOB_GUID, its data passing ReadBoardIdentity; without the flag its offset
//     and size are both 0.
// Other Flags bits, Revision, Reserved, the OEM fields and padding are not checked.
//   EFI_SUCCESS             *View describes the table
//   EFI_INVALID_PARAMETER   Table or View null
//   EFI_UNSUPPORTED         a data version other than 1, or the database HOB or identification
//                           HOB is of a version its reader does not know
//   EFI_VOLUME_CORRUPTED    any other check fails
// On an error other than EFI_INVALID_PARAMETER, when Fault is not null, *Fault says why.
EFI_STATUS ReadOsTable(const VOID *Table, UINTN Size, OS_TABLE_VIEW *View, OS_TABLE_FAULT *Fault);

// A short name of a reason ("signature", "checksum", ...) for messages; null for any other value.
const CHAR8 *OsTableReasonName(UINT32 Reason);

// ---- Building a table ------------------------------------------------------------------------

// The bytes of a version-1 table carrying a database HOB of DatabaseHobSize bytes and an
// identification HOB of IdentificationHobSize (0 for none).
//   EFI_SUCCESS             *TableSize holds it
//   EFI_INVALID_PARAMETER   TableSize null, DatabaseHobSize 0, or a size above 0xFFF8 (no HOB
//                           is longer)
EFI_STATUS OsTableSize(UINTN DatabaseHobSize, UINTN IdentificationHobSize, UINT32 *TableSize);

// Writes a version-1 table into Buffer (Room bytes): the header with the identifier, the data
// header, a copy of the DatabaseHobSize bytes at DatabaseHob and, when IdentificationHob is not
// null, of the IdentificationHobSize bytes there (the flag set), zero padding, and the checksum.
// The HOBs' bytes are copied as given, not checked: ReadOsTable checks the result.
//   EFI_SUCCESS             *TableSize holds the table's size
//   EFI_INVALID_PARAMETER   DatabaseHob, Buffer or TableSize null, or as OsTableSize
//   EFI_BUFFER_TOO_SMALL    Room is below the table's size (*TableSize set to it, Buffer
//                           untouched)
EFI_STATUS BuildOsTable(const VOID *DatabaseHob, UINTN DatabaseHobSize,
                        const VOID *IdentificationHob, UINTN IdentificationHobSize, VOID *Buffer,
                        UINTN Room, UINT32 *TableSize);

// Sets KOVDB_OS_TABLE_FLAG_MEASURED in the data header of the table in the Size bytes at Table
// and writes its checksum again; the rest of the table is left as it is. Set before the data is
// hashed, so the measured bytes carry the flag.
//   EFI_SUCCESS             the flag is set (also when it was already)
//   EFI_INVALID_PARAMETER   Table null
//   other errors            ReadOsTable's refusal of the table (then nothing is written)
EFI_STATUS SetOsTableMeasured(VOID *Table, UINTN Size);

// ---- The measurement's event data ------------------------------------------------------------

// Fills *Event with the version-1 event data for a table whose data (the bytes measured) is
// DataSize bytes long.
VOID BuildOsTableEvent(UINT32 DataSize, KOVDB_OS_TABLE_EVENT *Event);

// Reads the event data in the Size bytes at Data (an event logged with the measurement): the
// first sizeof(KOVDB_OS_TABLE_EVENT) bytes into *Event, bytewise (any alignment). Its TableId
// and DatabaseGuid are not checked: the caller compares them with the ones it looks for.
//   EFI_SUCCESS             *Event holds them
//   EFI_INVALID_PARAMETER   Data or Event null
//   EFI_NOT_FOUND           fewer than 4 bytes, or a signature other than "KVEV": not ours
//   EFI_VOLUME_CORRUPTED    fewer bytes than the structure, a Version of 0, or a Size below the
//                           structure's or above the bytes given
EFI_STATUS ReadOsTableEvent(const VOID *Data, UINTN Size, KOVDB_OS_TABLE_EVENT *Event);

#endif
