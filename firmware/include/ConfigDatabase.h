// The board configuration database: the PPI that PEI modules call and the layout of the
// database HOB that later boot phases read.
//
// A board module creates a SKU record with CreateSku and stores GUID-keyed blobs with
// AddData; any module reads them back with GetSkuInfo and GetData. Each stored blob is also
// installed as a PPI under its own GUID whose interface is this PPI, so a module can depend on
// a blob's GUID and be notified once it is stored. At End of PEI the current SKU record and
// its blobs are published as one GUID-extension HOB named DATABASE_HOB_GUID.
#ifndef KOV_FIRMWARE_INCLUDE_CONFIG_DATABASE_H
#define KOV_FIRMWARE_INCLUDE_CONFIG_DATABASE_H

#include "firmware/foundation/PiTypes.h"

// C1176733-159F-42D5-BCB9-320660B17310
#define CONFIG_DATABASE_PPI_GUID_VALUE                                                             \
  {                                                                                                \
    0xC1176733, 0x159F, 0x42D5, {                                                                  \
      0xBC, 0xB9, 0x32, 0x06, 0x60, 0xB1, 0x73, 0x10                                               \
    }                                                                                              \
  }
// E4B2025B-C7DB-4E5D-A65E-2B257EB1058E
#define DATABASE_HOB_GUID_VALUE                                                                    \
  {                                                                                                \
    0xE4B2025B, 0xC7DB, 0x4E5D, {                                                                  \
      0xA6, 0x5E, 0x2B, 0x25, 0x7E, 0xB1, 0x05, 0x8E                                               \
    }                                                                                              \
  }

inline constexpr EFI_GUID CONFIG_DATABASE_PPI_GUID = CONFIG_DATABASE_PPI_GUID_VALUE;
inline constexpr EFI_GUID DATABASE_HOB_GUID = DATABASE_HOB_GUID_VALUE;

constexpr UINT32 CONFIG_DATABASE_PPI_SIGNATURE = SIGNATURE_32('U', 'S', 'K', 'U');
constexpr UINT32 CONFIG_DATABASE_PPI_VERSION = 1;
constexpr UINT32 DATABASE_HOB_SIGNATURE = SIGNATURE_32('K', 'O', 'V', 'H');
constexpr UINT32 DATABASE_HOB_VERSION = 1;
constexpr UINT32 DATABASE_ITEM_SIGNATURE = SIGNATURE_32('S', 'K', 'U', 'D');

// Bytes of a SKU name field, NUL included: names are cut to 15 characters when stored.
constexpr UINTN SKU_NAME_SIZE = 16;

struct CONFIG_DATABASE_PPI;

// The statuses below, with what a caller does on each, are tabled in docs/using-the-database.md
// ("Status codes of the PPI").

// Creates a new SKU record and makes it current; the earlier record and its items are no
// longer reached. SkuGuid and SkuName may be null (all-zero GUID, empty name); a name longer
// than 15 characters is cut to its first 15.
//   EFI_SUCCESS, or EFI_OUT_OF_RESOURCES when no record could be allocated (nothing changes).
typedef EFI_STATUS(EFIAPI *CONFIG_DATABASE_CREATE_SKU)(CONFIG_DATABASE_PPI *This, UINT32 SkuValue,
                                                       const EFI_GUID *SkuGuid,
                                                       const CHAR8 *SkuName);

// Reads the current SKU record; each output may be null. SkuName receives the name and its NUL,
// at most SKU_NAME_SIZE bytes.
//   EFI_SUCCESS, or EFI_INVALID_PARAMETER when there is no current record (nothing written).
typedef EFI_STATUS(EFIAPI *CONFIG_DATABASE_GET_SKU_INFO)(CONFIG_DATABASE_PPI *This,
                                                         UINT32 *SkuValue, EFI_GUID *SkuGuid,
                                                         CHAR8 *SkuName);

// Stores a copy of Size bytes of Buffer under Guid in the current SKU record and installs a PPI
// under Guid whose interface is This. A GUID stored twice gives two items and two PPIs.
//   EFI_SUCCESS (or InstallPpi's status), EFI_INVALID_PARAMETER for a null Guid or Buffer, a Size
//   of 0 or no current record, EFI_OUT_OF_RESOURCES when pool runs out.
typedef EFI_STATUS(EFIAPI *CONFIG_DATABASE_ADD_DATA)(CONFIG_DATABASE_PPI *This,
                                                     const EFI_GUID *Guid, const VOID *Buffer,
                                                     UINT32 Size);

// Copies the first blob stored under Guid into Buffer. *Size is the room in Buffer on input;
// when the item exists it is set to the item's size.
//   EFI_SUCCESS; EFI_INVALID_PARAMETER for a null Guid, Buffer or Size; EFI_NOT_FOUND when there
//   is no current record or no such item (*Size unchanged) or Buffer is too small (*Size set to
//   the item's size, Buffer untouched).
typedef EFI_STATUS(EFIAPI *CONFIG_DATABASE_GET_DATA)(CONFIG_DATABASE_PPI *This,
                                                     const EFI_GUID *Guid, VOID *Buffer,
                                                     UINT32 *Size);

struct CONFIG_DATABASE_PPI {
  UINT32 Signature;
  UINT32 Version;
  CONFIG_DATABASE_CREATE_SKU CreateSku;
  CONFIG_DATABASE_GET_SKU_INFO GetSkuInfo;
  CONFIG_DATABASE_ADD_DATA AddData;
  CONFIG_DATABASE_GET_DATA GetData;
};
#if KOV_PI_IA32
static_assert(sizeof(CONFIG_DATABASE_PPI) == 24, "CONFIG_DATABASE_PPI");
static_assert(offsetof(CONFIG_DATABASE_PPI, Signature) == 0, "CONFIG_DATABASE_PPI");
static_assert(offsetof(CONFIG_DATABASE_PPI, Version) == 4, "CONFIG_DATABASE_PPI");
static_assert(offsetof(CONFIG_DATABASE_PPI, CreateSku) == 8, "CONFIG_DATABASE_PPI");
static_assert(offsetof(CONFIG_DATABASE_PPI, GetSkuInfo) == 12, "CONFIG_DATABASE_PPI");
static_assert(offsetof(CONFIG_DATABASE_PPI, AddData) == 16, "CONFIG_DATABASE_PPI");
static_assert(offsetof(CONFIG_DATABASE_PPI, GetData) == 20, "CONFIG_DATABASE_PPI");
#endif

// The database PPI for a module that uses it: among every PPI installed under
// CONFIG_DATABASE_PPI_GUID, the first whose interface carries CONFIG_DATABASE_PPI_SIGNATURE.
// Another module may install a PPI under the same GUID, before the database or after it; one
// that does not carry the signature is passed over, so instance 0 is never taken on trust.
// PeiServices is the services pointer.
//   EFI_SUCCESS          *Database is the PPI (a LocatePpi warning counts as success)
//   LocatePpi's status   the first error: EFI_NOT_FOUND when no instance carries the
//                        signature; *Database untouched
// Safe before and after memory migration (it keeps no address).
inline EFI_STATUS LocateConfigDatabasePpi(const EFI_PEI_SERVICES **PeiServices,
                                          CONFIG_DATABASE_PPI **Database) {
  for (UINTN Index = 0;; Index++) {
    VOID *Interface = nullptr;
    const EFI_STATUS Status =
        (*PeiServices)
            ->LocatePpi(PeiServices, &CONFIG_DATABASE_PPI_GUID, Index, nullptr, &Interface);
    if (EFI_ERROR(Status)) {
      return Status;
    }
    CONFIG_DATABASE_PPI *Candidate = static_cast<CONFIG_DATABASE_PPI *>(Interface);
    if (Candidate != nullptr && Candidate->Signature == CONFIG_DATABASE_PPI_SIGNATURE) {
      *Database = Candidate;
      return EFI_SUCCESS;
    }
  }
}

// The published block: the data of the database HOB, starting right after its 24-byte
// GUID-extension header. All offsets count from the block's first byte; fields are
// little-endian and the block is packed. The block starts 8-byte aligned (HOBs are) and every
// header and item field lies at a multiple of 4 from it, so both layouts are declared 4-byte
// aligned: the module takes the addresses of their GUID fields. A reader of a block of unknown
// alignment (a saved HOB list) reads its fields bytewise (firmware/reader/DatabaseHobReader.h).
struct DATABASE_HOB_HEADER {
  UINT32 Signature; // "KOVH"
  UINT32 Version;   // 1
  EFI_GUID HobGuid; // DATABASE_HOB_GUID
  UINT32 TotalSize; // 68 + 36 * ItemCount + the sum of the items' DataSize
  UINT32 SkuValue;
  EFI_GUID SkuGuid;
  CHAR8 SkuName[SKU_NAME_SIZE]; // the name and its NUL; bytes after the NUL carry no meaning
  UINT32 ItemCount;             // at least 1
} __attribute__((packed, aligned(4)));
static_assert(sizeof(DATABASE_HOB_HEADER) == 68, "DATABASE_HOB_HEADER");
static_assert(alignof(DATABASE_HOB_HEADER) == 4, "DATABASE_HOB_HEADER");
static_assert(offsetof(DATABASE_HOB_HEADER, Signature) == 0x00, "DATABASE_HOB_HEADER");
static_assert(offsetof(DATABASE_HOB_HEADER, Version) == 0x04, "DATABASE_HOB_HEADER");
static_assert(offsetof(DATABASE_HOB_HEADER, HobGuid) == 0x08, "DATABASE_HOB_HEADER");
static_assert(offsetof(DATABASE_HOB_HEADER, TotalSize) == 0x18, "DATABASE_HOB_HEADER");
static_assert(offsetof(DATABASE_HOB_HEADER, SkuValue) == 0x1C, "DATABASE_HOB_HEADER");
static_assert(offsetof(DATABASE_HOB_HEADER, SkuGuid) == 0x20, "DATABASE_HOB_HEADER");
static_assert(offsetof(DATABASE_HOB_HEADER, SkuName) == 0x30, "DATABASE_HOB_HEADER");
static_assert(offsetof(DATABASE_HOB_HEADER, ItemCount) == 0x40, "DATABASE_HOB_HEADER");

// One per item, ItemCount of them from offset 68, in the order the items were stored.
struct DATABASE_HOB_ITEM {
  UINT32 Signature; // "SKUD"
  UINT32 Version;   // 1
  EFI_GUID DataGuid;
  UINT64 DataOffset; // from the block's start; the high 32 bits are 0
  UINT32 DataSize;
} __attribute__((packed, aligned(4)));
static_assert(sizeof(DATABASE_HOB_ITEM) == 36, "DATABASE_HOB_ITEM");
static_assert(alignof(DATABASE_HOB_ITEM) == 4, "DATABASE_HOB_ITEM");
static_assert(offsetof(DATABASE_HOB_ITEM, Signature) == 0x00, "DATABASE_HOB_ITEM");
static_assert(offsetof(DATABASE_HOB_ITEM, Version) == 0x04, "DATABASE_HOB_ITEM");
static_assert(offsetof(DATABASE_HOB_ITEM, DataGuid) == 0x08, "DATABASE_HOB_ITEM");
static_assert(offsetof(DATABASE_HOB_ITEM, DataOffset) == 0x18, "DATABASE_HOB_ITEM");
static_assert(offsetof(DATABASE_HOB_ITEM, DataSize) == 0x20, "DATABASE_HOB_ITEM");

// The HOB's 16-bit length counts the 24-byte GUID-extension header and the block.
constexpr UINT32 DATABASE_HOB_MAX_TOTAL_SIZE = 0xFFFF - 24;

#endif
