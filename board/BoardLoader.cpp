#include "board/BoardLoader.h"

#include "foundation/Cpu.h"
#include "foundation/MemoryPrimitives.h"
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

// The length of the NUL-terminated text in a Field-byte field, or Field when it has no NUL or
// a byte after its NUL is not zero.
UINT32 PaddedTextLength(const UINT8 *Text, UINT32 Field) {
  UINT32 Length = 0;
  while (Length < Field && Text[Length] != 0) {
    Length++;
  }
  return AllZero(Text + Length, Field - Length) ? Length : Field;
}

// A SKU record's flags, GUID and name as the rules of both versions require.
BOOLEAN ValidSkuMembers(const UINT8 *FlagsField, const UINT8 *Guid, const UINT8 *Name) {
  const UINT32 Flags = ReadUint32(FlagsField);
  const UINT32 Length = PaddedTextLength(Name, BOARD_DATA_SKU_NAME_SIZE);
  return (Flags & ~BOARD_DATA_KNOWN_FLAGS) == 0 &&
         ((Flags & BOARD_DATA_FLAG_SKU_GUID) != 0 || AllZero(Guid, sizeof(EFI_GUID))) &&
         Length != BOARD_DATA_SKU_NAME_SIZE &&
         ((Flags & BOARD_DATA_FLAG_SKU_NAME) != 0 || Length == 0);
}

// Checks Size bytes of version-1 board data at Data (signature, version and TotalSize already
// checked) against every rule of include/BoardData.h. Every length is compared with what is
// left before it is added, so no sum can wrap.
EFI_STATUS ValidateVersion1(const UINT8 *Data, UINT32 Size) {
  if (Size < sizeof(BOARD_DATA_HEADER) ||
      !ValidSkuMembers(Data + offsetof(BOARD_DATA_HEADER, Flags),
                       Data + offsetof(BOARD_DATA_HEADER, SkuGuid),
                       Data + offsetof(BOARD_DATA_HEADER, SkuName))) {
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

// Where each table of version-2 data starts; valid once ValidateVersion2 succeeded.
struct FAMILY_LAYOUT {
  const UINT8 *Identify;
  const UINT8 *Skus;
  const UINT8 *Ranges;
  const UINT8 *Refs;
  const UINT8 *Pool;
};

UINT32 Header(const UINT8 *Data, UINT32 Field) {
  return ReadUint32(Data + Field);
}

// The identification's fields as include/BoardData.h requires them for its source.
BOOLEAN ValidIdentify(const UINT8 *Identify) {
  const UINT32 Source = ReadUint32(Identify + offsetof(BOARD_DATA_IDENTIFY, Source));
  const UINT32 Width = ReadUint32(Identify + offsetof(BOARD_DATA_IDENTIFY, Width));
  const UINT32 Address = ReadUint32(Identify + offsetof(BOARD_DATA_IDENTIFY, Address));
  const UINT32 Mask = ReadUint32(Identify + offsetof(BOARD_DATA_IDENTIFY, Mask));
  const UINT32 Shift = ReadUint32(Identify + offsetof(BOARD_DATA_IDENTIFY, Shift));
  const UINT8 *Name = Identify + offsetof(BOARD_DATA_IDENTIFY, FileName);
  const BOOLEAN AnyWidth = Width == 8 || Width == 16 || Width == 32;
  if (Mask == 0 || Shift >= 32) {
    return FALSE;
  }
  if (Source == BOARD_ID_SOURCE_FW_CFG) {
    const UINT32 Length = PaddedTextLength(Name, BOARD_DATA_FILE_NAME_SIZE);
    return Width == 0 && Address == 0 && Mask == 0xFFFFFFFF && Shift == 0 && Length >= 5 &&
           Length != BOARD_DATA_FILE_NAME_SIZE && Name[0] == 'o' && Name[1] == 'p' &&
           Name[2] == 't' && Name[3] == '/';
  }
  if (!AllZero(Name, BOARD_DATA_FILE_NAME_SIZE)) {
    return FALSE;
  }
  switch (Source) {
  case BOARD_ID_SOURCE_FIXED:
    return Width == 0 && Mask == 0xFFFFFFFF && Shift == 0;
  case BOARD_ID_SOURCE_IO:
    return AnyWidth && Address <= 0xFFFF;
  case BOARD_ID_SOURCE_CMOS:
    return Width == 8 && Address <= 0xFF;
  case BOARD_ID_SOURCE_PCI:
    return AnyWidth && Address <= 0xFFFFFF && (Address & (Width / 8 - 1)) == 0;
  default:
    return FALSE;
  }
}

// Checks Size bytes of version-2 board data at Data (signature, version and TotalSize already
// checked) against every rule of include/BoardData.h, in time linear in the counts, and fills
// Layout. Each count is compared with the bytes left before its table is added.
EFI_STATUS ValidateVersion2(const UINT8 *Data, UINT32 Size, FAMILY_LAYOUT *Layout) {
  if (Size < BOARD_DATA_V2_SKUS_OFFSET) {
    return EFI_VOLUME_CORRUPTED;
  }
  const UINT32 SkuCount = Header(Data, offsetof(BOARD_DATA_V2_HEADER, SkuCount));
  const UINT32 RangeCount = Header(Data, offsetof(BOARD_DATA_V2_HEADER, RangeCount));
  const UINT32 RefCount = Header(Data, offsetof(BOARD_DATA_V2_HEADER, RefCount));
  const UINT32 Fallback = Header(Data, offsetof(BOARD_DATA_V2_HEADER, FallbackSku));
  const UINT32 PoolSize = Header(Data, offsetof(BOARD_DATA_V2_HEADER, PoolSize));
  UINT32 Left = Size - BOARD_DATA_V2_SKUS_OFFSET;
  if (Header(Data, offsetof(BOARD_DATA_V2_HEADER, Flags)) != 0 ||
      Header(Data, offsetof(BOARD_DATA_V2_HEADER, Reserved0)) != 0 ||
      Header(Data, offsetof(BOARD_DATA_V2_HEADER, Reserved1)) != 0 || SkuCount == 0 ||
      (Fallback != BOARD_DATA_NO_FALLBACK && Fallback >= SkuCount) || (PoolSize & 3) != 0 ||
      SkuCount > Left / sizeof(BOARD_DATA_SKU)) {
    return EFI_VOLUME_CORRUPTED;
  }
  Left -= SkuCount * sizeof(BOARD_DATA_SKU);
  if (RangeCount > Left / sizeof(BOARD_DATA_RANGE)) {
    return EFI_VOLUME_CORRUPTED;
  }
  Left -= RangeCount * sizeof(BOARD_DATA_RANGE);
  if (RefCount > Left / sizeof(BOARD_DATA_REF)) {
    return EFI_VOLUME_CORRUPTED;
  }
  Left -= RefCount * sizeof(BOARD_DATA_REF);
  if (PoolSize != Left) {
    return EFI_VOLUME_CORRUPTED;
  }
  Layout->Identify = Data + BOARD_DATA_V2_IDENTIFY_OFFSET;
  Layout->Skus = Data + BOARD_DATA_V2_SKUS_OFFSET;
  Layout->Ranges = Layout->Skus + SkuCount * sizeof(BOARD_DATA_SKU);
  Layout->Refs = Layout->Ranges + RangeCount * sizeof(BOARD_DATA_RANGE);
  Layout->Pool = Layout->Refs + RefCount * sizeof(BOARD_DATA_REF);
  if (!ValidIdentify(Layout->Identify)) {
    return EFI_VOLUME_CORRUPTED;
  }

  UINT32 NextRef = 0;
  for (UINT32 Index = 0; Index < SkuCount; Index++) {
    const UINT8 *Sku = Layout->Skus + Index * sizeof(BOARD_DATA_SKU);
    const UINT32 Count = ReadUint32(Sku + offsetof(BOARD_DATA_SKU, RefCount));
    if (!ValidSkuMembers(Sku + offsetof(BOARD_DATA_SKU, Flags),
                         Sku + offsetof(BOARD_DATA_SKU, SkuGuid),
                         Sku + offsetof(BOARD_DATA_SKU, SkuName)) ||
        ReadUint32(Sku + offsetof(BOARD_DATA_SKU, FirstRef)) != NextRef ||
        Count > RefCount - NextRef) {
      return EFI_VOLUME_CORRUPTED;
    }
    NextRef += Count;
  }
  if (NextRef != RefCount) {
    return EFI_VOLUME_CORRUPTED;
  }

  const UINT32 LargestId = ReadUint32(Layout->Identify + offsetof(BOARD_DATA_IDENTIFY, Mask)) >>
                           ReadUint32(Layout->Identify + offsetof(BOARD_DATA_IDENTIFY, Shift));
  for (UINT32 Index = 0; Index < RangeCount; Index++) {
    const UINT8 *Range = Layout->Ranges + Index * sizeof(BOARD_DATA_RANGE);
    const UINT32 Low = ReadUint32(Range + offsetof(BOARD_DATA_RANGE, Low));
    const UINT32 High = ReadUint32(Range + offsetof(BOARD_DATA_RANGE, High));
    if (Low > High || High > LargestId ||
        ReadUint32(Range + offsetof(BOARD_DATA_RANGE, Sku)) >= SkuCount ||
        (Index > 0 &&
         Low <= ReadUint32(Range - sizeof(BOARD_DATA_RANGE) + offsetof(BOARD_DATA_RANGE, High)))) {
      return EFI_VOLUME_CORRUPTED;
    }
  }

  // The pool walk: a ref at End starts a new entry, a ref below End repeats walked bytes.
  UINT32 End = 0;
  UINT32 Entries = 0;
  for (UINT32 Index = 0; Index < RefCount; Index++) {
    const UINT8 *Ref = Layout->Refs + Index * sizeof(BOARD_DATA_REF);
    const UINT32 Offset = ReadUint32(Ref + offsetof(BOARD_DATA_REF, Offset));
    const UINT32 BlobSize = ReadUint32(Ref + offsetof(BOARD_DATA_REF, Size));
    if (BlobSize == 0) {
      return EFI_VOLUME_CORRUPTED;
    }
    if (Offset == End) {
      const UINT32 Padding = BoardDataPadding(BlobSize);
      if (BlobSize > PoolSize - End || Padding > PoolSize - End - BlobSize ||
          !AllZero(Layout->Pool + End + BlobSize, Padding)) {
        return EFI_VOLUME_CORRUPTED;
      }
      End += BlobSize + Padding;
      Entries++;
    } else if (Offset > End || (Offset & 3) != 0 || BlobSize > End - Offset) {
      return EFI_VOLUME_CORRUPTED;
    }
  }
  if (End != PoolSize || Entries != Header(Data, offsetof(BOARD_DATA_V2_HEADER, PoolCount))) {
    return EFI_VOLUME_CORRUPTED;
  }
  return EFI_SUCCESS;
}

// ---- identification -------------------------------------------------------------------------

constexpr UINT16 CMOS_INDEX_PORT = 0x70;
constexpr UINT16 CMOS_HIGH_INDEX_PORT = 0x72;
constexpr UINT16 PCI_CONFIG_ADDRESS_PORT = 0xCF8;
constexpr UINT16 PCI_CONFIG_DATA_PORT = 0xCFC;
constexpr UINT32 PCI_CONFIG_ENABLE = 0x80000000u;
constexpr UINT16 FW_CFG_SELECTOR_PORT = 0x510;
constexpr UINT16 FW_CFG_DATA_PORT = 0x511;
constexpr UINT16 FW_CFG_KEY_SIGNATURE = 0x0000;
constexpr UINT16 FW_CFG_KEY_FILE_DIR = 0x0019;

UINT32 ReadPort(UINT16 Port, UINT32 Width) {
  return Width == 8 ? CpuReadPort8(Port) : Width == 16 ? CpuReadPort16(Port) : CpuReadPort32(Port);
}

// The next Count bytes (1 to 4) of the selected fw_cfg item, big-endian.
UINT32 ReadFwCfgBigEndian(UINT32 Count) {
  UINT32 Value = 0;
  for (; Count > 0; Count--) {
    Value = (Value << 8) | CpuReadPort8(FW_CFG_DATA_PORT);
  }
  return Value;
}

// The number in the fw_cfg file Name: decimal, or hexadecimal after "0x", at least one digit,
// optionally followed by one newline, at most 0xFFFFFFFF. FALSE when there is no fw_cfg
// device (the signature does not read "QEMU"), no such file, or the text is anything else.
BOOLEAN ReadFwCfgNumber(const UINT8 *Name, UINT32 *Number) {
  CpuWritePort16(FW_CFG_SELECTOR_PORT, FW_CFG_KEY_SIGNATURE);
  if (ReadFwCfgBigEndian(4) != SIGNATURE_32('U', 'M', 'E', 'Q')) {
    return FALSE;
  }
  CpuWritePort16(FW_CFG_SELECTOR_PORT, FW_CFG_KEY_FILE_DIR);
  UINT32 Files = ReadFwCfgBigEndian(4);
  UINT32 Size = 0;
  UINT16 Key = 0;
  BOOLEAN Found = FALSE;
  // Keys are 16 bits: no directory names more files than that.
  for (Files = Files > 0xFFFF ? 0xFFFF : Files; Files > 0 && !Found; Files--) {
    Size = ReadFwCfgBigEndian(4);
    Key = static_cast<UINT16>(ReadFwCfgBigEndian(2));
    ReadFwCfgBigEndian(2);
    Found = TRUE;
    for (UINT32 Index = 0; Index < BOARD_DATA_FILE_NAME_SIZE; Index++) {
      // Every byte of the entry is read, so the next entry starts where it should.
      Found = static_cast<UINT8>(CpuReadPort8(FW_CFG_DATA_PORT)) == Name[Index] && Found;
    }
  }
  if (!Found) {
    return FALSE;
  }
  CpuWritePort16(FW_CFG_SELECTOR_PORT, Key);
  UINT32 Value = 0;
  UINT32 Digits = 0;
  UINT32 Base = 10;
  for (UINT32 Index = 0; Index < Size; Index++) {
    const UINT8 Char = CpuReadPort8(FW_CFG_DATA_PORT);
    UINT32 Digit;
    if (Char == '\n' && Index + 1 == Size) {
      break;
    }
    if (Char == 'x' && Index == 1 && Value == 0 && Digits == 1 && Base == 10) {
      Base = 16;
      Digits = 0;
      continue;
    }
    if (Char >= '0' && Char <= '9') {
      Digit = Char - '0';
    } else if (Base == 16 && (Char | 0x20) >= 'a' && (Char | 0x20) <= 'f') {
      Digit = (Char | 0x20) - 'a' + 10;
    } else {
      return FALSE;
    }
    if (Base == 16 ? Value > 0x0FFFFFFF
                   : (Value > 429496729 || (Value == 429496729 && Digit > 5))) {
      return FALSE;
    }
    Value = Value * Base + Digit;
    Digits++;
  }
  *Number = Value;
  return Digits > 0;
}

// Reads the board's ID as the identification says; FALSE when none can be read.
BOOLEAN ReadBoardId(const UINT8 *Identify, UINT32 *Raw, UINT32 *Id) {
  const UINT32 Source = ReadUint32(Identify + offsetof(BOARD_DATA_IDENTIFY, Source));
  const UINT32 Width = ReadUint32(Identify + offsetof(BOARD_DATA_IDENTIFY, Width));
  const UINT32 Address = ReadUint32(Identify + offsetof(BOARD_DATA_IDENTIFY, Address));
  switch (Source) {
  case BOARD_ID_SOURCE_IO:
    *Raw = ReadPort(static_cast<UINT16>(Address), Width);
    break;
  case BOARD_ID_SOURCE_CMOS: {
    const UINT16 Index = Address < 0x80 ? CMOS_INDEX_PORT : CMOS_HIGH_INDEX_PORT;
    CpuWritePort8(Index, static_cast<UINT8>(Address));
    *Raw = CpuReadPort8(static_cast<UINT16>(Index + 1));
    break;
  }
  case BOARD_ID_SOURCE_PCI:
    CpuWritePort32(PCI_CONFIG_ADDRESS_PORT, PCI_CONFIG_ENABLE | (Address & ~3u));
    *Raw = ReadPort(static_cast<UINT16>(PCI_CONFIG_DATA_PORT + (Address & 3)), Width);
    break;
  case BOARD_ID_SOURCE_FW_CFG:
    if (!ReadFwCfgNumber(Identify + offsetof(BOARD_DATA_IDENTIFY, FileName), Raw)) {
      *Raw = 0;
      return FALSE;
    }
    break;
  default: // fixed
    *Raw = Address;
    break;
  }
  *Id = (*Raw & ReadUint32(Identify + offsetof(BOARD_DATA_IDENTIFY, Mask))) >>
        ReadUint32(Identify + offsetof(BOARD_DATA_IDENTIFY, Shift));
  return TRUE;
}

// Identifies the board from version-2 data and picks its SKU: the range holding the ID, else
// the fallback, else none (*Sku null). Fills every field of *Identity but the SKU's.
const UINT8 *ChooseSku(const UINT8 *Data, const FAMILY_LAYOUT *Layout, BOARD_IDENTITY *Identity) {
  UINT32 Raw = 0;
  UINT32 Id = 0;
  const BOOLEAN HaveId = ReadBoardId(Layout->Identify, &Raw, &Id);
  Identity->Source = ReadUint32(Layout->Identify + offsetof(BOARD_DATA_IDENTIFY, Source));
  Identity->Raw = Raw;
  Identity->Id = Id;
  Identity->Flags = HaveId ? BOARD_IDENTITY_FLAG_ID : 0;
  UINT32 Chosen = BOARD_DATA_NO_FALLBACK;
  const UINT32 RangeCount = Header(Data, offsetof(BOARD_DATA_V2_HEADER, RangeCount));
  for (UINT32 Index = 0; HaveId && Index < RangeCount; Index++) {
    const UINT8 *Range = Layout->Ranges + Index * sizeof(BOARD_DATA_RANGE);
    if (Id < ReadUint32(Range + offsetof(BOARD_DATA_RANGE, Low))) {
      break; // ranges ascend: no later one holds it
    }
    if (Id <= ReadUint32(Range + offsetof(BOARD_DATA_RANGE, High))) {
      Chosen = ReadUint32(Range + offsetof(BOARD_DATA_RANGE, Sku));
      break;
    }
  }
  Identity->Reason = BOARD_IDENTITY_MATCHED;
  if (Chosen == BOARD_DATA_NO_FALLBACK) {
    Chosen = Header(Data, offsetof(BOARD_DATA_V2_HEADER, FallbackSku));
    Identity->Reason = Chosen != BOARD_DATA_NO_FALLBACK ? BOARD_IDENTITY_FALLBACK
                       : HaveId                         ? BOARD_IDENTITY_NO_MATCH
                                                        : BOARD_IDENTITY_NO_ID;
    if (Chosen != BOARD_DATA_NO_FALLBACK) {
      Identity->Flags |= BOARD_IDENTITY_FLAG_FALLBACK;
    }
  }
  Identity->SkuIndex = Chosen;
  return Chosen == BOARD_DATA_NO_FALLBACK ? nullptr
                                          : Layout->Skus + Chosen * sizeof(BOARD_DATA_SKU);
}

// Publishes the identification HOB with *Identity as its data.
EFI_STATUS PublishIdentity(const EFI_PEI_SERVICES **Services, const BOARD_IDENTITY *Identity) {
  VOID *Hob = nullptr;
  const EFI_STATUS Status =
      (*Services)->CreateHob(Services, EFI_HOB_TYPE_GUID_EXTENSION,
                             sizeof(EFI_HOB_GUID_TYPE) + sizeof(BOARD_IDENTITY), &Hob);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  if (Hob == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  EFI_HOB_GUID_TYPE *GuidHob = static_cast<EFI_HOB_GUID_TYPE *>(Hob);
  CopyGuidValue(&GuidHob->Name, &BOARD_IDENTITY_HOB_GUID);
  CopyBytes(GuidHob + 1, Identity, sizeof(BOARD_IDENTITY));
  return EFI_SUCCESS;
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
  if (Size < 12 || Header(Data, offsetof(BOARD_DATA_HEADER, Signature)) != BOARD_DATA_SIGNATURE ||
      Header(Data, offsetof(BOARD_DATA_HEADER, TotalSize)) != Size) {
    return EFI_VOLUME_CORRUPTED;
  }
  const UINT32 Version = Header(Data, offsetof(BOARD_DATA_HEADER, Version));
  FAMILY_LAYOUT Layout;
  if (Version == BOARD_DATA_VERSION) {
    Status = ValidateVersion1(Data, Size);
  } else if (Version == BOARD_DATA_VERSION_2) {
    Status = ValidateVersion2(Data, Size, &Layout);
  } else {
    Status = EFI_VOLUME_CORRUPTED;
  }
  if (EFI_ERROR(Status)) {
    return Status;
  }

  // From here on every field has been checked against the section's size. The SKU record's
  // value, GUID and name lie at the same distances from Flags in both versions.
  static_assert(offsetof(BOARD_DATA_HEADER, SkuValue) - offsetof(BOARD_DATA_HEADER, Flags) ==
                        offsetof(BOARD_DATA_SKU, SkuValue) &&
                    offsetof(BOARD_DATA_HEADER, SkuGuid) - offsetof(BOARD_DATA_HEADER, Flags) ==
                        offsetof(BOARD_DATA_SKU, SkuGuid) &&
                    offsetof(BOARD_DATA_HEADER, SkuName) - offsetof(BOARD_DATA_HEADER, Flags) ==
                        offsetof(BOARD_DATA_SKU, SkuName),
                "a version-1 header's SKU members read as a version-2 SKU record");
  BOARD_IDENTITY Identity;
  ZeroBytes(&Identity, sizeof(Identity));
  Identity.Version = BOARD_IDENTITY_VERSION;
  const UINT8 *Sku;
  if (Version == BOARD_DATA_VERSION) {
    Sku = Data + offsetof(BOARD_DATA_HEADER, Flags);
    Identity.Flags = BOARD_IDENTITY_FLAG_ID;
  } else {
    Sku = ChooseSku(Data, &Layout, &Identity);
  }
  if (Sku != nullptr) {
    Identity.Flags |= BOARD_IDENTITY_FLAG_SKU;
    Identity.SkuValue = ReadUint32(Sku + offsetof(BOARD_DATA_SKU, SkuValue));
    CopyBytes(Identity.SkuName, Sku + offsetof(BOARD_DATA_SKU, SkuName), BOARD_DATA_SKU_NAME_SIZE);
  }
  const EFI_PEI_SERVICES **Services = GetPeiServices();
  Status = PublishIdentity(Services, &Identity);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  if (Sku == nullptr) {
    return EFI_NOT_FOUND;
  }

  VOID *Interface = nullptr;
  Status = (*Services)->LocatePpi(Services, &CONFIG_DATABASE_PPI_GUID, 0, nullptr, &Interface);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  if (Interface == nullptr) {
    return EFI_NOT_FOUND;
  }
  CONFIG_DATABASE_PPI *Database = static_cast<CONFIG_DATABASE_PPI *>(Interface);

  const UINT32 Flags = ReadUint32(Sku + offsetof(BOARD_DATA_SKU, Flags));
  Status = Database->CreateSku(
      Database, Identity.SkuValue,
      (Flags & BOARD_DATA_FLAG_SKU_GUID) != 0
          ? reinterpret_cast<const EFI_GUID *>(Sku + offsetof(BOARD_DATA_SKU, SkuGuid))
          : nullptr,
      (Flags & BOARD_DATA_FLAG_SKU_NAME) != 0
          ? reinterpret_cast<const CHAR8 *>(Sku + offsetof(BOARD_DATA_SKU, SkuName))
          : nullptr);
  if (EFI_ERROR(Status)) {
    return Status;
  }

  if (Version == BOARD_DATA_VERSION) {
    const UINT32 BlobCount = Header(Data, offsetof(BOARD_DATA_HEADER, BlobCount));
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
  const UINT32 FirstRef = ReadUint32(Sku + offsetof(BOARD_DATA_SKU, FirstRef));
  const UINT32 RefCount = ReadUint32(Sku + offsetof(BOARD_DATA_SKU, RefCount));
  for (UINT32 Index = FirstRef; Index < FirstRef + RefCount; Index++) {
    const UINT8 *Ref = Layout.Refs + Index * sizeof(BOARD_DATA_REF);
    Status = Database->AddData(
        Database, reinterpret_cast<const EFI_GUID *>(Ref + offsetof(BOARD_DATA_REF, Guid)),
        Layout.Pool + ReadUint32(Ref + offsetof(BOARD_DATA_REF, Offset)),
        ReadUint32(Ref + offsetof(BOARD_DATA_REF, Size)));
    if (EFI_ERROR(Status)) {
      return Status;
    }
  }
  return EFI_SUCCESS;
}
