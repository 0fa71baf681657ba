#include "board/BoardLoader.h"

#include "foundation/PeiAccess.h"
#include "include/BoardData.h"
#include "include/ConfigDatabase.h"

namespace {

// Fields are read bytewise: the loader makes no assumption about the data's alignment.
UINT32 ReadUint24(const UINT8 *Bytes) {
  return static_cast<UINT32>(Bytes[0]) | (static_cast<UINT32>(Bytes[1]) << 8) |
         (static_cast<UINT32>(Bytes[2]) << 16);
}

UINT32 ReadUint32(const UINT8 *Bytes) {
  return ReadUint24(Bytes) | (static_cast<UINT32>(Bytes[3]) << 24);
}

BOOLEAN AllZero(const UINT8 *Bytes, UINT32 Count) {
  for (UINT32 Index = 0; Index < Count; Index++) {
    if (Bytes[Index] != 0) {
      return FALSE;
    }
  }
  return TRUE;
}

// The size of the RAW section body at Data, from the section header before it. The type byte
// just before Data tells the form: the RAW type there is the 4-byte header; anything else can
// only be the top byte of an extended size, whose 8-byte header then starts at Data - 8. An
// extended size whose top byte equals the RAW type reads as the 4-byte form and gives a smaller
// size, so the data is never read past the section either way.
EFI_STATUS GetSectionDataSize(const UINT8 *Data, UINT32 *DataSize) {
  const UINT8 *Header = Data - FFS_COMMON_SECTION_HEADER_SIZE;
  UINT32 SectionSize = ReadUint24(Header);
  UINT32 HeaderSize = FFS_COMMON_SECTION_HEADER_SIZE;
  if (Header[3] != BOARD_DATA_SECTION_TYPE) {
    Header = Data - FFS_EXTENDED_SECTION_HEADER_SIZE;
    if (Header[3] != BOARD_DATA_SECTION_TYPE || ReadUint24(Header) != FFS_SECTION_SIZE_EXTENDED) {
      return EFI_VOLUME_CORRUPTED;
    }
    SectionSize = ReadUint32(Data - FFS_COMMON_SECTION_HEADER_SIZE);
    HeaderSize = FFS_EXTENDED_SECTION_HEADER_SIZE;
  } else if (SectionSize == FFS_SECTION_SIZE_EXTENDED) {
    return EFI_VOLUME_CORRUPTED;
  }
  if (SectionSize < HeaderSize) {
    return EFI_VOLUME_CORRUPTED;
  }
  *DataSize = SectionSize - HeaderSize;
  return EFI_SUCCESS;
}

// Checks Size bytes of board data at Data against every rule of include/BoardData.h. Every
// length is compared with what is left before it is added, so no sum can wrap.
EFI_STATUS ValidateBoardData(const UINT8 *Data, UINT32 Size) {
  if (Size < sizeof(BOARD_DATA_HEADER) ||
      ReadUint32(Data + offsetof(BOARD_DATA_HEADER, Signature)) != BOARD_DATA_SIGNATURE ||
      ReadUint32(Data + offsetof(BOARD_DATA_HEADER, Version)) != BOARD_DATA_VERSION ||
      ReadUint32(Data + offsetof(BOARD_DATA_HEADER, TotalSize)) != Size) {
    return EFI_VOLUME_CORRUPTED;
  }
  const UINT32 Flags = ReadUint32(Data + offsetof(BOARD_DATA_HEADER, Flags));
  if ((Flags & ~BOARD_DATA_KNOWN_FLAGS) != 0 ||
      ((Flags & BOARD_DATA_FLAG_SKU_GUID) == 0 &&
       !AllZero(Data + offsetof(BOARD_DATA_HEADER, SkuGuid), sizeof(EFI_GUID)))) {
    return EFI_VOLUME_CORRUPTED;
  }
  const UINT8 *Name = Data + offsetof(BOARD_DATA_HEADER, SkuName);
  UINT32 Length = 0;
  while (Length < BOARD_DATA_SKU_NAME_SIZE && Name[Length] != 0) {
    Length++;
  }
  if (Length == BOARD_DATA_SKU_NAME_SIZE ||
      !AllZero(Name + Length, BOARD_DATA_SKU_NAME_SIZE - Length) ||
      ((Flags & BOARD_DATA_FLAG_SKU_NAME) == 0 && Length != 0)) {
    return EFI_VOLUME_CORRUPTED;
  }
  const UINT32 BlobCount = ReadUint32(Data + offsetof(BOARD_DATA_HEADER, BlobCount));
  UINT32 Offset = sizeof(BOARD_DATA_HEADER);
  for (UINT32 Index = 0; Index < BlobCount; Index++) {
    UINT32 Remaining = Size - Offset;
    if (Remaining < sizeof(BOARD_DATA_BLOB)) {
      return EFI_VOLUME_CORRUPTED;
    }
    Remaining -= sizeof(BOARD_DATA_BLOB);
    const UINT32 BlobSize = ReadUint32(Data + Offset + offsetof(BOARD_DATA_BLOB, Size));
    const UINT32 Padding = BoardDataPadding(BlobSize);
    if (BlobSize == 0 || BlobSize > Remaining || Padding > Remaining - BlobSize ||
        !AllZero(Data + Offset + sizeof(BOARD_DATA_BLOB) + BlobSize, Padding)) {
      return EFI_VOLUME_CORRUPTED;
    }
    Offset += sizeof(BOARD_DATA_BLOB) + BlobSize + Padding;
  }
  return Offset == Size ? EFI_SUCCESS : EFI_VOLUME_CORRUPTED;
}

} // namespace

extern "C" EFI_STATUS EFIAPI BoardLoaderPeimEntry(EFI_PEI_FILE_HANDLE FileHandle,
                                                  const EFI_PEI_SERVICES **PeiServices) {
  (void)PeiServices;

  VOID *SectionData = nullptr;
  EFI_STATUS Status = FindSectionData(BOARD_DATA_SECTION_TYPE, FileHandle, &SectionData);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  if (SectionData == nullptr) {
    return EFI_VOLUME_CORRUPTED;
  }
  const UINT8 *Data = static_cast<const UINT8 *>(SectionData);
  UINT32 Size = 0;
  Status = GetSectionDataSize(Data, &Size);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  Status = ValidateBoardData(Data, Size);
  if (EFI_ERROR(Status)) {
    return Status;
  }

  // From here on every field has been checked against the section's size.
  const EFI_PEI_SERVICES **Services = GetPeiServices();
  VOID *Interface = nullptr;
  Status = (*Services)->LocatePpi(Services, &CONFIG_DATABASE_PPI_GUID, 0, nullptr, &Interface);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  if (Interface == nullptr) {
    return EFI_NOT_FOUND;
  }
  CONFIG_DATABASE_PPI *Database = static_cast<CONFIG_DATABASE_PPI *>(Interface);

  const UINT32 Flags = ReadUint32(Data + offsetof(BOARD_DATA_HEADER, Flags));
  const EFI_GUID *SkuGuid =
      (Flags & BOARD_DATA_FLAG_SKU_GUID) != 0
          ? reinterpret_cast<const EFI_GUID *>(Data + offsetof(BOARD_DATA_HEADER, SkuGuid))
          : nullptr;
  const CHAR8 *SkuName =
      (Flags & BOARD_DATA_FLAG_SKU_NAME) != 0
          ? reinterpret_cast<const CHAR8 *>(Data + offsetof(BOARD_DATA_HEADER, SkuName))
          : nullptr;
  Status = Database->CreateSku(Database, ReadUint32(Data + offsetof(BOARD_DATA_HEADER, SkuValue)),
                               SkuGuid, SkuName);
  if (EFI_ERROR(Status)) {
    return Status;
  }

  const UINT32 BlobCount = ReadUint32(Data + offsetof(BOARD_DATA_HEADER, BlobCount));
  UINT32 Offset = sizeof(BOARD_DATA_HEADER);
  for (UINT32 Index = 0; Index < BlobCount; Index++) {
    const UINT8 *Entry = Data + Offset;
    const UINT32 BlobSize = ReadUint32(Entry + offsetof(BOARD_DATA_BLOB, Size));
    Status = Database->AddData(
        Database, reinterpret_cast<const EFI_GUID *>(Entry + offsetof(BOARD_DATA_BLOB, Guid)),
        Entry + sizeof(BOARD_DATA_BLOB), BlobSize);
    if (EFI_ERROR(Status)) {
      return Status;
    }
    Offset += sizeof(BOARD_DATA_BLOB) + BlobSize + BoardDataPadding(BlobSize);
  }
  return EFI_SUCCESS;
}
