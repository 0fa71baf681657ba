/*
 * Reads, builds and edits a little-endian ACPI-style table that carries a copy of the database HOB
 * and, under a flag, of the identification HOB. ReadOsTable goes from the outer header to the data
 * header to the HOBs, and each check makes the reads after it possible. BuildOsTable takes its
 * layout from OsTableSize and copies the HOBs unchecked, so its result goes through ReadOsTable
 * before it is relied on. SetOsTableMeasured edits a finished table and must run before the data
 * is hashed. The last two functions write and read the event data logged with that hash. No state
 * is shared between calls.
 */
#include "firmware/reader/OsTableReader.h"

#include "firmware/foundation/MemoryPrimitives.h"
#include "firmware/reader/IdentificationHobReader.h"

namespace {

constexpr UINT32 TABLE_HEADER_SIZE = sizeof(KOVDB_OS_TABLE_HEADER);
constexpr UINT32 DATA_HEADER_SIZE = sizeof(KOVDB_OS_TABLE_DATA_HEADER);
constexpr UINT32 GUID_HOB_HEADER_SIZE = sizeof(EFI_HOB_GUID_TYPE);
// The largest multiple of 8 that the 16-bit HobLength can hold. With both HOBs held to it, the
// sums in OsTableSize stay far below the range of UINT32.
constexpr UINTN LARGEST_HOB = 0xFFF8;

UINT16 ReadUint16(const UINT8 *Bytes) {
  return static_cast<UINT16>(Bytes[0] | (Bytes[1] << 8));
}

UINT32 ReadUint32(const UINT8 *Bytes) {
  // Each byte is widened before its shift: a byte of 0x80 or more shifted left by 24 as a signed
  // int would reach the sign bit.
  return static_cast<UINT32>(Bytes[0]) | (static_cast<UINT32>(Bytes[1]) << 8) |
         (static_cast<UINT32>(Bytes[2]) << 16) | (static_cast<UINT32>(Bytes[3]) << 24);
}

VOID WriteUint16(UINT8 *Bytes, UINT16 Value) {
  Bytes[0] = static_cast<UINT8>(Value);
  Bytes[1] = static_cast<UINT8>(Value >> 8);
}

VOID WriteUint32(UINT8 *Bytes, UINT32 Value) {
  for (UINTN Index = 0; Index < 4; ++Index) {
    Bytes[Index] = static_cast<UINT8>(Value >> (8 * Index));
  }
}

// Rounds up to the next multiple of the alignment, which must be a power of two for the mask to
// work. With an alignment of 8, 61 becomes 64 and 64 stays 64.
UINT32 AlignUp(UINT32 Value) {
  return (Value + KOVDB_OS_TABLE_HOB_ALIGNMENT - 1) & ~(KOVDB_OS_TABLE_HOB_ALIGNMENT - 1);
}

// Adds modulo 256. The caller must already know that Count bytes are readable.
UINT8 ByteSum(const UINT8 *Bytes, UINT32 Count) {
  UINT8 Sum = 0;
  for (UINT32 Index = 0; Index < Count; ++Index) {
    Sum = static_cast<UINT8>(Sum + Bytes[Index]);
  }
  return Sum;
}

// Records why a table is refused and hands Status back, so a failing check is a single return.
// ReadOsTable does not touch *Fault on success, so a caller that looks at it either way must
// initialize it first.
EFI_STATUS Refuse(OS_TABLE_FAULT *Fault, UINT32 Reason, UINT32 Value, EFI_STATUS Status) {
  if (Fault != nullptr) {
    Fault->Reason = Reason;
    Fault->Value = Value;
  }
  return Status;
}

// TRUE when [Offset, Offset + Size) is a non-empty range at or past First inside [0, Limit),
// without forming Offset + Size.
BOOLEAN HobRangeInside(UINT32 Offset, UINT32 Size, UINT32 First, UINT32 Limit) {
  // The order matters: Offset <= Limit is tested first so that Limit - Offset cannot wrap. With
  // Limit 200 and Offset 40, a Size of 160 fits and 161 does not. An Offset of 0xFFFFFFF0 with
  // Size 0x20 would add up to 0x10 in 32 bits, but here it fails at Offset <= Limit.
  return Size != 0 && Offset >= First && Offset <= Limit && Size <= Limit - Offset;
}

// Checks that the Size bytes at Hob are one GUID-extension HOB named Name whose HobLength is
// Size; FALSE otherwise, with *HobLength the length stored (0 when not even its header fits).
BOOLEAN GuidHobIsWhole(const UINT8 *Hob, UINT32 Size, const EFI_GUID *Name, UINT32 *HobLength) {
  HOB_VIEW View;
  *HobLength = 0;
  if (GetHobAt(Hob, Size, 0, &View) != EFI_SUCCESS) {
    // The stored length is still reported for a HOB that GetHobAt refuses, as long as the generic
    // header lies within Size.
    if (Size >= sizeof(EFI_HOB_GENERIC_HEADER)) {
      *HobLength = ReadUint16(Hob + offsetof(EFI_HOB_GENERIC_HEADER, HobLength));
    }
    return FALSE;
  }
  *HobLength = View.HobLength;
  // The length must match exactly: a shorter HOB would leave carried bytes that belong to nothing,
  // and the callers take the size of the HOB's data from Size.
  if (View.HobType != EFI_HOB_TYPE_GUID_EXTENSION || View.HobLength != Size) {
    return FALSE;
  }
  // The name is copied out before it is compared because the HOB may lie at any alignment.
  EFI_GUID Stored;
  CopyBytes(&Stored, Hob + offsetof(EFI_HOB_GUID_TYPE, Name), sizeof(Stored));
  return GuidEquals(&Stored, Name);
}

} // namespace

EFI_STATUS ReadOsTable(const VOID *Table, UINTN Size, OS_TABLE_VIEW *View, OS_TABLE_FAULT *Fault) {
  if (Table == nullptr || View == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  const UINT8 *Bytes = static_cast<const UINT8 *>(Table);
  // These 36 bytes cover Signature and Length, the only fields read before Length itself has been
  // checked.
  if (Size < KOVDB_ACPI_HEADER_SIZE) {
    return Refuse(Fault, OS_TABLE_INPUT_SHORT, static_cast<UINT32>(Size), EFI_VOLUME_CORRUPTED);
  }
  const UINT32 Signature = ReadUint32(Bytes + offsetof(KOVDB_OS_TABLE_HEADER, Signature));
  if (Signature != KOVDB_OS_TABLE_SIGNATURE) {
    return Refuse(Fault, OS_TABLE_SIGNATURE, Signature, EFI_VOLUME_CORRUPTED);
  }
  const UINT32 Length = ReadUint32(Bytes + offsetof(KOVDB_OS_TABLE_HEADER, Length));
  // Tested before the lower bound, so a truncated input is reported as such: 40 bytes given with a
  // Length of 100 is "past input", while 40 bytes with a Length of 40 is "short". After both tests
  // the whole header is readable and Length bytes may be summed.
  if (Length > Size) {
    return Refuse(Fault, OS_TABLE_LENGTH_PAST_INPUT, Length, EFI_VOLUME_CORRUPTED);
  }
  if (Length < TABLE_HEADER_SIZE) {
    return Refuse(Fault, OS_TABLE_LENGTH_SHORT, Length, EFI_VOLUME_CORRUPTED);
  }
  EFI_GUID Identifier;
  CopyBytes(&Identifier, Bytes + offsetof(KOVDB_OS_TABLE_HEADER, Identifier), sizeof(Identifier));
  if (!GuidEquals(&Identifier, &KOVDB_OS_TABLE_GUID)) {
    return Refuse(Fault, OS_TABLE_IDENTIFIER, 0, EFI_VOLUME_CORRUPTED);
  }
  // Summed before DataOffset or anything in the data is followed, so simple damage there usually
  // shows up as a checksum fault and not as a misleading later one.
  const UINT8 Sum = ByteSum(Bytes, Length);
  if (Sum != 0) {
    return Refuse(Fault, OS_TABLE_CHECKSUM, Sum, EFI_VOLUME_CORRUPTED);
  }
  const UINT16 DataOffset = ReadUint16(Bytes + offsetof(KOVDB_OS_TABLE_HEADER, DataOffset));
  // DataOffset equal to Length passes here and gives a DataSize of 0, which the next check
  // refuses. The upper bound keeps Length - DataOffset from wrapping.
  if (DataOffset < TABLE_HEADER_SIZE || DataOffset > Length) {
    return Refuse(Fault, OS_TABLE_DATA_OFFSET, DataOffset, EFI_VOLUME_CORRUPTED);
  }

  const UINT8 *Data = Bytes + DataOffset;
  const UINT32 DataSize = Length - DataOffset;
  if (DataSize < DATA_HEADER_SIZE) {
    return Refuse(Fault, OS_TABLE_DATA_SHORT, DataSize, EFI_VOLUME_CORRUPTED);
  }
  const UINT32 DataSignature = ReadUint32(Data + offsetof(KOVDB_OS_TABLE_DATA_HEADER, Signature));
  if (DataSignature != KOVDB_OS_TABLE_DATA_SIGNATURE) {
    return Refuse(Fault, OS_TABLE_DATA_SIGNATURE, DataSignature, EFI_VOLUME_CORRUPTED);
  }
  const UINT16 Version = ReadUint16(Data + offsetof(KOVDB_OS_TABLE_DATA_HEADER, Version));
  // Checked before the rest of the data header, whose layout is known for this version alone. The
  // status differs so that a caller can tell another version from damage.
  if (Version != KOVDB_OS_TABLE_DATA_VERSION) {
    return Refuse(Fault, OS_TABLE_DATA_VERSION, Version, EFI_UNSUPPORTED);
  }
  const UINT16 HeaderSize = ReadUint16(Data + offsetof(KOVDB_OS_TABLE_DATA_HEADER, HeaderSize));
  // A header longer than the known 32 bytes is accepted. The HOB offsets are then bounded by the
  // stored HeaderSize, so neither HOB can start inside the extra header bytes.
  if (HeaderSize < DATA_HEADER_SIZE || HeaderSize > DataSize) {
    return Refuse(Fault, OS_TABLE_HEADER_SIZE, HeaderSize, EFI_VOLUME_CORRUPTED);
  }
  const UINT32 Flags = ReadUint32(Data + offsetof(KOVDB_OS_TABLE_DATA_HEADER, Flags));

  // HOB offsets count from the start of the data, not of the table, so they do not depend on
  // DataOffset.
  const UINT32 DatabaseOffset =
      ReadUint32(Data + offsetof(KOVDB_OS_TABLE_DATA_HEADER, DatabaseHobOffset));
  const UINT32 DatabaseSize =
      ReadUint32(Data + offsetof(KOVDB_OS_TABLE_DATA_HEADER, DatabaseHobSize));
  if (!HobRangeInside(DatabaseOffset, DatabaseSize, HeaderSize, DataSize)) {
    return Refuse(Fault, OS_TABLE_DATABASE_RANGE, DatabaseOffset, EFI_VOLUME_CORRUPTED);
  }
  const UINT8 *DatabaseHob = Data + DatabaseOffset;
  UINT32 HobLength = 0;
  if (!GuidHobIsWhole(DatabaseHob, DatabaseSize, &DATABASE_HOB_GUID, &HobLength)) {
    return Refuse(Fault, OS_TABLE_DATABASE_HOB, HobLength, EFI_VOLUME_CORRUPTED);
  }
  DATABASE_BLOCK_VIEW Database;
  const EFI_STATUS DatabaseStatus = ValidateDatabaseBlock(
      DatabaseHob + GUID_HOB_HEADER_SIZE, DatabaseSize - GUID_HOB_HEADER_SIZE, &Database);
  if (EFI_ERROR(DatabaseStatus)) {
    // The block reader's own status is passed on, which lets an unsupported database version
    // surface as EFI_UNSUPPORTED.
    return Refuse(Fault, OS_TABLE_DATABASE_BLOCK, 0, DatabaseStatus);
  }

  const UINT32 IdentificationOffset =
      ReadUint32(Data + offsetof(KOVDB_OS_TABLE_DATA_HEADER, IdentificationHobOffset));
  const UINT32 IdentificationSize =
      ReadUint32(Data + offsetof(KOVDB_OS_TABLE_DATA_HEADER, IdentificationHobSize));
  const BOOLEAN HasIdentification = (Flags & KOVDB_OS_TABLE_FLAG_IDENTIFICATION) != 0;
  BOARD_IDENTITY Identity;
  // Stays all zeros when the table carries no identification, so the view never exposes
  // uninitialized fields.
  ZeroBytes(&Identity, sizeof(Identity));
  const UINT8 *IdentificationHob = nullptr;
  if (!HasIdentification) {
    // Without the flag, a leftover offset or size means the header contradicts itself, so it is
    // refused and not ignored.
    if (IdentificationOffset != 0 || IdentificationSize != 0) {
      return Refuse(Fault, OS_TABLE_IDENTIFICATION_RANGE, IdentificationOffset,
                    EFI_VOLUME_CORRUPTED);
    }
  } else {
    if (!HobRangeInside(IdentificationOffset, IdentificationSize, HeaderSize, DataSize)) {
      return Refuse(Fault, OS_TABLE_IDENTIFICATION_RANGE, IdentificationOffset,
                    EFI_VOLUME_CORRUPTED);
    }
    IdentificationHob = Data + IdentificationOffset;
    if (!GuidHobIsWhole(IdentificationHob, IdentificationSize, &BOARD_IDENTITY_HOB_GUID,
                        &HobLength)) {
      return Refuse(Fault, OS_TABLE_IDENTIFICATION_HOB, HobLength, EFI_VOLUME_CORRUPTED);
    }
    UINTN FieldOffset = 0;
    const EFI_STATUS IdentityStatus =
        ReadBoardIdentity(IdentificationHob + GUID_HOB_HEADER_SIZE,
                          IdentificationSize - GUID_HOB_HEADER_SIZE, &Identity, &FieldOffset);
    if (EFI_ERROR(IdentityStatus)) {
      return Refuse(Fault, OS_TABLE_IDENTIFICATION_DATA, static_cast<UINT32>(FieldOffset),
                    IdentityStatus);
    }
  }

  // The view is assembled locally and copied out in one step after the last check, so a refused
  // table leaves the caller's *View as it was.
  OS_TABLE_VIEW Local;
  Local.Table = Bytes;
  Local.Length = Length;
  Local.Revision = Bytes[offsetof(KOVDB_OS_TABLE_HEADER, Revision)];
  Local.DataOffset = DataOffset;
  Local.DataSize = DataSize;
  Local.HeaderSize = HeaderSize;
  Local.Flags = Flags;
  Local.DatabaseHob = DatabaseHob;
  Local.DatabaseHobSize = DatabaseSize;
  CopyBytes(&Local.Database, &Database, sizeof(Database));
  Local.HasIdentification = HasIdentification;
  Local.IdentificationHob = IdentificationHob;
  Local.IdentificationHobSize = IdentificationSize;
  CopyBytes(&Local.Identity, &Identity, sizeof(Identity));
  CopyBytes(View, &Local, sizeof(Local));
  return EFI_SUCCESS;
}

// A switch rather than a table of pointers: the image then holds no address to relocate.
const CHAR8 *OsTableReasonName(UINT32 Reason) {
  // A new OS_TABLE_REASON value needs a case here, or its name comes back null.
  // OS_TABLE_REASON_COUNT falls to the default too.
  switch (Reason) {
  case OS_TABLE_VALID:
    return "valid";
  case OS_TABLE_INPUT_SHORT:
    return "shorter than an ACPI header";
  case OS_TABLE_SIGNATURE:
    return "signature";
  case OS_TABLE_LENGTH_PAST_INPUT:
    return "length past the bytes given";
  case OS_TABLE_LENGTH_SHORT:
    return "length shorter than the header";
  case OS_TABLE_IDENTIFIER:
    return "identifier";
  case OS_TABLE_CHECKSUM:
    return "checksum";
  case OS_TABLE_DATA_OFFSET:
    return "data offset";
  case OS_TABLE_DATA_SHORT:
    return "data shorter than its header";
  case OS_TABLE_DATA_SIGNATURE:
    return "data signature";
  case OS_TABLE_DATA_VERSION:
    return "data version";
  case OS_TABLE_HEADER_SIZE:
    return "data header size";
  case OS_TABLE_DATABASE_RANGE:
    return "database HOB range";
  case OS_TABLE_DATABASE_HOB:
    return "database HOB header";
  case OS_TABLE_DATABASE_BLOCK:
    return "database HOB data";
  case OS_TABLE_IDENTIFICATION_RANGE:
    return "identification HOB range";
  case OS_TABLE_IDENTIFICATION_HOB:
    return "identification HOB header";
  case OS_TABLE_IDENTIFICATION_DATA:
    return "identification HOB data";
  default:
    return nullptr;
  }
}

EFI_STATUS OsTableSize(UINTN DatabaseHobSize, UINTN IdentificationHobSize, UINT32 *TableSize) {
  if (TableSize == nullptr || DatabaseHobSize == 0 || DatabaseHobSize > LARGEST_HOB ||
      IdentificationHobSize > LARGEST_HOB) {
    return EFI_INVALID_PARAMETER;
  }
  // The database HOB directly follows the data header: a HOB of 104 bytes gives 54 + 32 + 104 =
  // 190.
  UINT32 Size = TABLE_HEADER_SIZE + DATA_HEADER_SIZE + static_cast<UINT32>(DatabaseHobSize);
  if (IdentificationHobSize != 0) {
    // Padding is worked out from the start of the data, so the table header is taken off before
    // rounding and added back after. Continuing with 190, an alignment of 8 and an identification
    // HOB of 72 bytes: 190 - 54 = 136 needs no padding, and 54 + 136 + 72 = 262.
    Size = TABLE_HEADER_SIZE + AlignUp(Size - TABLE_HEADER_SIZE) +
           static_cast<UINT32>(IdentificationHobSize);
  }
  *TableSize = Size;
  return EFI_SUCCESS;
}

EFI_STATUS BuildOsTable(const VOID *DatabaseHob, UINTN DatabaseHobSize,
                        const VOID *IdentificationHob, UINTN IdentificationHobSize, VOID *Buffer,
                        UINTN Room, UINT32 *TableSize) {
  if (DatabaseHob == nullptr || Buffer == nullptr || TableSize == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // A null pointer means no identification HOB, whatever size comes with it.
  const UINTN CarriedIdentification = IdentificationHob != nullptr ? IdentificationHobSize : 0;
  // OsTableSize reads a size of 0 as "none", so without this check a HOB that was passed in would
  // be dropped silently.
  if (IdentificationHob != nullptr && IdentificationHobSize == 0) {
    return EFI_INVALID_PARAMETER;
  }
  UINT32 Size = 0;
  const EFI_STATUS Status = OsTableSize(DatabaseHobSize, CarriedIdentification, &Size);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  *TableSize = Size;
  if (Room < Size) {
    return EFI_BUFFER_TOO_SMALL;
  }

  UINT8 *Table = static_cast<UINT8 *>(Buffer);
  // Several later steps rely on these zeros: the padding between the HOBs, the Flags, offset and
  // size that ReadOsTable requires to be 0 without an identification HOB, and the Checksum byte,
  // which must not count in the sum.
  ZeroBytes(Table, Size);
  WriteUint32(Table + offsetof(KOVDB_OS_TABLE_HEADER, Signature), KOVDB_OS_TABLE_SIGNATURE);
  WriteUint32(Table + offsetof(KOVDB_OS_TABLE_HEADER, Length), Size);
  Table[offsetof(KOVDB_OS_TABLE_HEADER, Revision)] = KOVDB_OS_TABLE_REVISION;
  CopyBytes(Table + offsetof(KOVDB_OS_TABLE_HEADER, OemId), KOVDB_OS_TABLE_OEM_ID,
            sizeof(KOVDB_OS_TABLE_OEM_ID));
  CopyBytes(Table + offsetof(KOVDB_OS_TABLE_HEADER, OemTableId), KOVDB_OS_TABLE_OEM_TABLE_ID,
            sizeof(KOVDB_OS_TABLE_OEM_TABLE_ID));
  WriteUint32(Table + offsetof(KOVDB_OS_TABLE_HEADER, OemRevision), KOVDB_OS_TABLE_OEM_REVISION);
  WriteUint32(Table + offsetof(KOVDB_OS_TABLE_HEADER, CreatorId), KOVDB_OS_TABLE_CREATOR_ID);
  WriteUint32(Table + offsetof(KOVDB_OS_TABLE_HEADER, CreatorRevision),
              KOVDB_OS_TABLE_CREATOR_REVISION);
  CopyBytes(Table + offsetof(KOVDB_OS_TABLE_HEADER, Identifier), &KOVDB_OS_TABLE_GUID,
            sizeof(EFI_GUID));
  WriteUint16(Table + offsetof(KOVDB_OS_TABLE_HEADER, DataOffset), KOVDB_OS_TABLE_DATA_OFFSET);

  // OsTableSize counts the data from TABLE_HEADER_SIZE, so KOVDB_OS_TABLE_DATA_OFFSET has to equal
  // it; a larger offset would push the HOB copies past Size.
  UINT8 *Data = Table + KOVDB_OS_TABLE_DATA_OFFSET;
  const UINT32 DatabaseOffset = DATA_HEADER_SIZE;
  WriteUint32(Data + offsetof(KOVDB_OS_TABLE_DATA_HEADER, Signature),
              KOVDB_OS_TABLE_DATA_SIGNATURE);
  WriteUint16(Data + offsetof(KOVDB_OS_TABLE_DATA_HEADER, Version), KOVDB_OS_TABLE_DATA_VERSION);
  WriteUint16(Data + offsetof(KOVDB_OS_TABLE_DATA_HEADER, HeaderSize),
              static_cast<UINT16>(DATA_HEADER_SIZE));
  WriteUint32(Data + offsetof(KOVDB_OS_TABLE_DATA_HEADER, DatabaseHobOffset), DatabaseOffset);
  WriteUint32(Data + offsetof(KOVDB_OS_TABLE_DATA_HEADER, DatabaseHobSize),
              static_cast<UINT32>(DatabaseHobSize));
  CopyBytes(Data + DatabaseOffset, DatabaseHob, DatabaseHobSize);
  if (CarriedIdentification != 0) {
    // Must round the same sum as OsTableSize does, or the copy below would not end exactly at
    // Size.
    const UINT32 IdentificationOffset =
        AlignUp(DatabaseOffset + static_cast<UINT32>(DatabaseHobSize));
    WriteUint32(Data + offsetof(KOVDB_OS_TABLE_DATA_HEADER, Flags),
                KOVDB_OS_TABLE_FLAG_IDENTIFICATION);
    WriteUint32(Data + offsetof(KOVDB_OS_TABLE_DATA_HEADER, IdentificationHobOffset),
                IdentificationOffset);
    WriteUint32(Data + offsetof(KOVDB_OS_TABLE_DATA_HEADER, IdentificationHobSize),
                static_cast<UINT32>(CarriedIdentification));
    CopyBytes(Data + IdentificationOffset, IdentificationHob, CarriedIdentification);
  }
  // Comes last because it covers every other byte. A sum of 0x35 stores 0xCB, and a sum of 0 gives
  // 0x100, which the cast turns into 0.
  Table[offsetof(KOVDB_OS_TABLE_HEADER, Checksum)] =
      static_cast<UINT8>(0x100 - ByteSum(Table, Size));
  return EFI_SUCCESS;
}

EFI_STATUS SetOsTableMeasured(VOID *Table, UINTN Size) {
  if (Table == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  OS_TABLE_VIEW View;
  // The full check comes before any write, since the edit below follows the table's own DataOffset
  // and Length.
  const EFI_STATUS Status = ReadOsTable(Table, Size, &View, nullptr);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  UINT8 *Bytes = static_cast<UINT8 *>(Table);
  UINT8 *Flags = Bytes + View.DataOffset + offsetof(KOVDB_OS_TABLE_DATA_HEADER, Flags);
  // The other flag bits are kept, unknown ones included.
  WriteUint32(Flags, ReadUint32(Flags) | KOVDB_OS_TABLE_FLAG_MEASURED);
  // The old checksum is cleared first so that it does not count in the new sum, which covers
  // Length bytes and not Size. Setting a flag that was already set yields the same checksum again.
  UINT8 *Checksum = Bytes + offsetof(KOVDB_OS_TABLE_HEADER, Checksum);
  *Checksum = 0;
  *Checksum = static_cast<UINT8>(0x100 - ByteSum(Bytes, View.Length));
  return EFI_SUCCESS;
}

VOID BuildOsTableEvent(UINT32 DataSize, KOVDB_OS_TABLE_EVENT *Event) {
  // Event must not be null. Clearing it first means no stale memory ends up in the logged event.
  ZeroBytes(Event, sizeof(*Event));
  CopyBytes(Event->Signature, KOVDB_OS_TABLE_EVENT_SIGNATURE, sizeof(Event->Signature));
  Event->Version = KOVDB_OS_TABLE_EVENT_VERSION;
  Event->Size = static_cast<UINT16>(sizeof(KOVDB_OS_TABLE_EVENT));
  CopyBytes(&Event->TableId, &KOVDB_OS_TABLE_GUID, sizeof(EFI_GUID));
  CopyBytes(&Event->DatabaseGuid, &DATABASE_HOB_GUID, sizeof(EFI_GUID));
  Event->DataSize = DataSize;
}

EFI_STATUS ReadOsTableEvent(const VOID *Data, UINTN Size, KOVDB_OS_TABLE_EVENT *Event) {
  if (Data == nullptr || Event == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  const UINT8 *Bytes = static_cast<const UINT8 *>(Data);
  // Too few bytes for a signature counts as someone else's event, so a caller walking a log can
  // skip it. Once the signature matches, every later failure is corruption: 3 bytes give
  // EFI_NOT_FOUND, the 4 signature bytes alone give EFI_VOLUME_CORRUPTED.
  if (Size < sizeof(KOVDB_OS_TABLE_EVENT_SIGNATURE)) {
    return EFI_NOT_FOUND;
  }
  for (UINTN Index = 0; Index < sizeof(KOVDB_OS_TABLE_EVENT_SIGNATURE); ++Index) {
    if (Bytes[Index] != static_cast<UINT8>(KOVDB_OS_TABLE_EVENT_SIGNATURE[Index])) {
      return EFI_NOT_FOUND;
    }
  }
  if (Size < sizeof(KOVDB_OS_TABLE_EVENT)) {
    return EFI_VOLUME_CORRUPTED;
  }
  const UINT16 Version = ReadUint16(Bytes + offsetof(KOVDB_OS_TABLE_EVENT, Version));
  const UINT16 Stored = ReadUint16(Bytes + offsetof(KOVDB_OS_TABLE_EVENT, Size));
  // Later versions and longer events are accepted as long as the stored size fits the input. A
  // Version of 2 with a stored size of 56 in 64 bytes passes, and the 48 bytes of the known
  // structure are copied. Event->Size then still reads 56, so it must not be taken for the size of
  // *Event.
  if (Version == 0 || Stored < sizeof(KOVDB_OS_TABLE_EVENT) || Stored > Size) {
    return EFI_VOLUME_CORRUPTED;
  }
  CopyBytes(Event, Bytes, sizeof(KOVDB_OS_TABLE_EVENT));
  return EFI_SUCCESS;
}
