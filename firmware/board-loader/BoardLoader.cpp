#include "firmware/board-loader/BoardLoader.h"

#include "firmware/foundation/Cpu.h"
#include "firmware/foundation/FwCfg.h"
#include "firmware/foundation/MemoryPrimitives.h"
#include "firmware/foundation/PeiAccess.h"
#include "firmware/include/BoardData.h"
#include "firmware/include/ConfigDatabase.h"

// The identification sources this build reads, one bit (1 << BOARD_ID_SOURCE_*) each. A
// firmware image of the loader is built for one source (the firmware build sets
// KOV_BOARD_LOADER_SOURCES), so that it carries only that source's code; board data whose
// identification is another source is malformed to it. Version 1 is identified by the fixed
// ID 0, so only a build that reads the fixed source reads it. Without the setting (the native
// build) the loader reads every source.
#ifndef KOV_BOARD_LOADER_SOURCES
#define KOV_BOARD_LOADER_SOURCES ((1u << BOARD_ID_SOURCE_COUNT) - 1)
#endif
// The board data versions this build reads, one bit (1 << version) each. An image reads the
// versions kovdb writes for its source (KOV_BOARD_LOADER_VERSIONS: 3, and 1 for the fixed
// source); the native build reads all three, so that the host reader is checked against it on
// every version.
#ifndef KOV_BOARD_LOADER_VERSIONS
#define KOV_BOARD_LOADER_VERSIONS ((1u << 1) | (1u << 2) | (1u << 3))
#endif

// The steps called once each are kept out of line (noinline): inlined into the entry point they
// make the image larger, the register pressure there spilling more than the calls cost.
namespace {

// The members a SKU record has in both versions, at the same distances from Flags: the
// version-1 header from its Flags on, and a version-2 BOARD_DATA_SKU.
struct SKU_MEMBERS {
  UINT32 Flags;
  UINT32 SkuValue;
  EFI_GUID SkuGuid;
  CHAR8 SkuName[BOARD_DATA_SKU_NAME_SIZE];
};
static_assert(offsetof(BOARD_DATA_HEADER, SkuValue) - offsetof(BOARD_DATA_HEADER, Flags) ==
                      offsetof(SKU_MEMBERS, SkuValue) &&
                  offsetof(BOARD_DATA_HEADER, SkuGuid) - offsetof(BOARD_DATA_HEADER, Flags) ==
                      offsetof(SKU_MEMBERS, SkuGuid) &&
                  offsetof(BOARD_DATA_HEADER, SkuName) - offsetof(BOARD_DATA_HEADER, Flags) ==
                      offsetof(SKU_MEMBERS, SkuName),
              "a version-1 header's SKU members");
static_assert(offsetof(BOARD_DATA_SKU, SkuValue) == offsetof(SKU_MEMBERS, SkuValue) &&
                  offsetof(BOARD_DATA_SKU, SkuGuid) == offsetof(SKU_MEMBERS, SkuGuid) &&
                  offsetof(BOARD_DATA_SKU, SkuName) == offsetof(SKU_MEMBERS, SkuName),
              "a version-2 SKU record's members");

constexpr UINT32 LOADER_SOURCES = KOV_BOARD_LOADER_SOURCES;
static_assert(BOARD_DATA_FILE_NAME_SIZE == FW_CFG_FILE_NAME_SIZE,
              "the board data names an fw_cfg file as the device's directory does");
static_assert(LOADER_SOURCES != 0 && (LOADER_SOURCES >> BOARD_ID_SOURCE_COUNT) == 0,
              "the loader reads at least one known source");
constexpr BOOLEAN ONE_SOURCE = (LOADER_SOURCES & (LOADER_SOURCES - 1)) == 0;
constexpr UINT32 LOADER_VERSIONS = KOV_BOARD_LOADER_VERSIONS;
constexpr BOOLEAN READS_VERSION_1 =
    (LOADER_SOURCES & (1u << BOARD_ID_SOURCE_FIXED)) != 0 && (LOADER_VERSIONS & (1u << 1)) != 0;
constexpr BOOLEAN READS_VERSION_2 = (LOADER_VERSIONS & (1u << 2)) != 0;
constexpr BOOLEAN READS_VERSION_3 = (LOADER_VERSIONS & (1u << 3)) != 0;
static_assert((LOADER_VERSIONS & ((1u << 2) | (1u << 3))) != 0, "the loader reads a family version");
// The fewest bytes of board data the entry point lets through: the three words every version
// starts with, or, without version 1, the header and identification of both family versions,
// which ValidVersion2 and ValidVersion3 then need not check again.
static_assert(BOARD_DATA_V2_SKUS_OFFSET == BOARD_DATA_V3_SKUS_OFFSET,
              "the family versions' headers");
constexpr UINT32 LEAST_SIZE = READS_VERSION_1 ? 12 : BOARD_DATA_V3_SKUS_OFFSET;

// Whether the loader reads the source Source. Defined for every value: the bit is looked up
// only for a source below the count (the shift by Source then stays below 32); any other source
// is not read, without a shift. A source of 32 or more shifted by (undefined; IA-32 takes the
// count modulo 32) would alias a source below 32.
constexpr BOOLEAN ReadsSource(UINT32 Source) {
  return Source < BOARD_ID_SOURCE_COUNT ? ((LOADER_SOURCES >> Source) & 1) != 0 : FALSE;
}

// The source of an identification that ValidIdentify accepted: a constant in a build of one
// source, so the code of every other source drops out.
constexpr UINT32 CheckedSource(UINT32 Source) {
  return ONE_SOURCE ? static_cast<UINT32>(__builtin_ctz(LOADER_SOURCES)) : Source;
}

BOOLEAN AllZero(const VOID *Bytes, UINT32 Count) {
  for (UINT32 Index = 0; Index < Count; Index++) {
    if (static_cast<const UINT8 *>(Bytes)[Index] != 0) {
      return FALSE;
    }
  }
  return TRUE;
}

// The size of the RAW section body at Data (4-byte aligned), from the section header before
// it. The type byte just before Data tells the form: the RAW type there is the 4-byte header;
// anything else can only be the top byte of an extended size, whose 8-byte header then starts
// at Data - 8. An extended size whose top byte equals the RAW type reads as the 4-byte form and
// gives a smaller size, so the data is never read past the section either way. 0 for a
// malformed header.
UINT32 GetSectionDataSize(const UINT8 *Data) {
  const UINT32 *Words = reinterpret_cast<const UINT32 *>(Data);
  const UINT32 Common = Words[-1];
  if ((Common >> 24) == BOARD_DATA_SECTION_TYPE) {
    const UINT32 Size = Common & FFS_SECTION_SIZE_EXTENDED;
    return Size == FFS_SECTION_SIZE_EXTENDED || Size < FFS_COMMON_SECTION_HEADER_SIZE
               ? 0
               : Size - FFS_COMMON_SECTION_HEADER_SIZE;
  }
  if (Words[-2] !=
          (static_cast<UINT32>(BOARD_DATA_SECTION_TYPE) << 24 | FFS_SECTION_SIZE_EXTENDED) ||
      Common < FFS_EXTENDED_SECTION_HEADER_SIZE) {
    return 0;
  }
  return Common - FFS_EXTENDED_SECTION_HEADER_SIZE;
}

// The length of the NUL-terminated text in a Field-byte field, or Field when it has no NUL or
// a byte after its NUL is not zero.
UINT32 PaddedTextLength(const CHAR8 *Text, UINT32 Field) {
  UINT32 Length = 0;
  while (Length < Field && Text[Length] != 0) {
    Length++;
  }
  return AllZero(Text + Length, Field - Length) ? Length : Field;
}

// A SKU record's flags, GUID and name as the rules of both versions require.
__attribute__((noinline)) BOOLEAN ValidSkuMembers(const SKU_MEMBERS *Sku) {
  // Without its flag the GUID is all zeros and the name empty; with it the name still ends
  // within its field.
  const UINT32 Flags = Sku->Flags;
  return (Flags & ~BOARD_DATA_KNOWN_FLAGS) == 0 &&
         ((Flags & BOARD_DATA_FLAG_SKU_GUID) != 0 || AllZero(&Sku->SkuGuid, sizeof(EFI_GUID))) &&
         PaddedTextLength(Sku->SkuName, BOARD_DATA_SKU_NAME_SIZE) <
             ((Flags & BOARD_DATA_FLAG_SKU_NAME) != 0 ? BOARD_DATA_SKU_NAME_SIZE : 1);
}

// The bytes a blob of Size bytes at Bytes takes with its zero padding, when that fits in the
// Left bytes there and the padding is zero; 0 otherwise, and for a blob of 0 bytes.
UINT32 PaddedEntrySize(const UINT8 *Bytes, UINT32 Size, UINT32 Left) {
  const UINT32 Padding = BoardDataPadding(Size);
  if (Size == 0 || Size > Left || Padding > Left - Size || !AllZero(Bytes + Size, Padding)) {
    return 0;
  }
  return Size + Padding;
}

// Walks the blob entries of Size bytes of version-1 board data at Data (signature, version
// and TotalSize already checked) against every rule of firmware/include/BoardData.h; with a
// Database, also stores each blob as it passes it. Every length is compared with what is left
// before it is added, so no sum can wrap. The loader walks twice: to check, then to store.
EFI_STATUS WalkVersion1(const UINT8 *Data, UINT32 Size, CONFIG_DATABASE_PPI *Database) {
  const BOARD_DATA_HEADER *Header = reinterpret_cast<const BOARD_DATA_HEADER *>(Data);
  if (Size < sizeof(BOARD_DATA_HEADER) ||
      !ValidSkuMembers(reinterpret_cast<const SKU_MEMBERS *>(&Header->Flags))) {
    return EFI_VOLUME_CORRUPTED;
  }
  UINT32 Offset = sizeof(BOARD_DATA_HEADER);
  for (UINT32 Index = 0; Index < Header->BlobCount; Index++) {
    UINT32 Remaining = Size - Offset;
    if (Remaining < sizeof(BOARD_DATA_BLOB)) {
      return EFI_VOLUME_CORRUPTED;
    }
    Remaining -= sizeof(BOARD_DATA_BLOB);
    const BOARD_DATA_BLOB *Blob = reinterpret_cast<const BOARD_DATA_BLOB *>(Data + Offset);
    const UINT8 *Bytes = reinterpret_cast<const UINT8 *>(Blob + 1);
    const UINT32 Taken = PaddedEntrySize(Bytes, Blob->Size, Remaining);
    if (Taken == 0) {
      return EFI_VOLUME_CORRUPTED;
    }
    if (Database != nullptr) {
      const EFI_STATUS Status = Database->AddData(Database, &Blob->Guid, Bytes, Blob->Size);
      if (EFI_ERROR(Status)) {
        return Status;
      }
    }
    Offset += sizeof(BOARD_DATA_BLOB) + Taken;
  }
  return Offset == Size ? EFI_SUCCESS : EFI_VOLUME_CORRUPTED;
}

// Where each table of version-2 or version-3 data starts, and the header fields the choice of
// the SKU reads; valid once ValidVersion2 or ValidVersion3 succeeded.
struct FAMILY_LAYOUT {
  const BOARD_DATA_IDENTIFY *Identify;
  const BOARD_DATA_SKU *Skus;
  const BOARD_DATA_RANGE *Ranges;
  const BOARD_DATA_REF *Refs; // version 2
  const EFI_GUID *Guids;      // version 3
  const BOARD_DATA_ITEM *Items;
  const BOARD_DATA_DELTA *Deltas;
  const UINT8 *Pool;
  UINT32 RangeCount;
  UINT32 FallbackSku;
  UINT32 DefaultCount; // version 3
  UINT32 ItemCount;    // version 3
};

// What each identification source allows: the widths (bit Width / 8 set for each), the
// largest Address, and whether Mask and Shift must take the whole value.
struct SOURCE_RULE {
  UINT32 LargestAddress;
  UINT8 Widths;
  UINT8 WholeValue;
};
constexpr UINT8 WIDTH_NONE = 1u << 0;
constexpr UINT8 WIDTHS_ANY = (1u << 1) | (1u << 2) | (1u << 4); // 8, 16, 32
constexpr SOURCE_RULE SOURCE_RULES[BOARD_ID_SOURCE_COUNT] = {
    {0xFFFFFFFF, WIDTH_NONE, TRUE}, // fixed: Address is the ID
    {0xFFFF, WIDTHS_ANY, FALSE},    // io
    {0xFF, 1u << 1, FALSE},         // cmos: 8 bits
    {0xFFFFFF, WIDTHS_ANY, FALSE},  // pci
    {0, WIDTH_NONE, TRUE},          // fw-cfg
};

// The identification's fields as firmware/include/BoardData.h requires them for its source.
__attribute__((noinline)) BOOLEAN ValidIdentify(const BOARD_DATA_IDENTIFY *Identify) {
  const UINT32 Width = Identify->Width;
  if (!ReadsSource(Identify->Source) || Identify->Mask == 0 || Identify->Shift >= 32 ||
      (Width & 7) != 0 || Width > 32) {
    return FALSE;
  }
  const UINT32 Source = CheckedSource(Identify->Source);
  const SOURCE_RULE *Rule = &SOURCE_RULES[Source];
  if (((Rule->Widths >> (Width / 8)) & 1) == 0 || Identify->Address > Rule->LargestAddress ||
      (Rule->WholeValue && (Identify->Mask != 0xFFFFFFFF || Identify->Shift != 0)) ||
      (Source == BOARD_ID_SOURCE_PCI && (Identify->Address & (Width / 8 - 1)) != 0)) {
    return FALSE;
  }
  const CHAR8 *Name = Identify->FileName;
  if (Source != BOARD_ID_SOURCE_FW_CFG) {
    return AllZero(Name, BOARD_DATA_FILE_NAME_SIZE);
  }
  const UINT32 Length = PaddedTextLength(Name, BOARD_DATA_FILE_NAME_SIZE);
  return Length > 4 && Length != BOARD_DATA_FILE_NAME_SIZE &&
         *reinterpret_cast<const UINT32 *>(Name) == SIGNATURE_32('o', 'p', 't', '/');
}

// The SKU records and the ranges of a family (both versions): each SKU's members, its links
// (refs or deltas) following the previous SKU's and all of them ending at LinkCount; the
// ranges ascending, disjoint, within the identification's largest ID and naming a SKU.
__attribute__((noinline)) BOOLEAN ValidSkusAndRanges(const FAMILY_LAYOUT *Layout,
                                                     UINT32 SkuCount, UINT32 LinkCount) {
  const BOARD_DATA_SKU *Skus = Layout->Skus;
  const BOARD_DATA_DELTA *Delta = Layout->Deltas;
  UINT32 Next = 0;
  for (UINT32 Index = 0; Index < SkuCount; Index++) {
    if (!ValidSkuMembers(reinterpret_cast<const SKU_MEMBERS *>(&Skus[Index])) ||
        Skus[Index].FirstRef != Next || Skus[Index].RefCount > LinkCount - Next) {
      return FALSE;
    }
    Next += Skus[Index].RefCount;
    if (!READS_VERSION_3 || (READS_VERSION_2 != 0 && Delta == nullptr)) {
      continue;
    }
    // Version 3: the SKU's changes name defaults in ascending order; its additions come
    // after them. An addition's item is below ItemCount; a change's is too, or it is the
    // removal (0xFFFF, which 16-bit Item + 1 takes to 0): Item + 1 at most ItemCount either way.
    UINT32 Least = 0;
    for (UINT32 Left = Skus[Index].RefCount; Left > 0; Left--, Delta++) {
      const UINT32 Default = Delta->Default;
      UINT32 Bound = Delta->Item + 1u;
      if (Default != BOARD_DATA_DELTA_ADD) {
        if (Default < Least || Default >= Layout->DefaultCount) {
          return FALSE;
        }
        Bound &= 0xFFFF;
      }
      Least = Default + 1;
      if (Bound > Layout->ItemCount) {
        return FALSE;
      }
    }
  }
  if (Next != LinkCount) {
    return FALSE;
  }
  // Ascending and disjoint: each range starts above the end of the one before.
  const BOARD_DATA_RANGE *Ranges = Layout->Ranges;
  const UINT32 LargestId = Layout->Identify->Mask >> Layout->Identify->Shift;
  for (UINT32 Index = 0; Index < Layout->RangeCount; Index++) {
    if (Ranges[Index].Low > Ranges[Index].High || Ranges[Index].High > LargestId ||
        Ranges[Index].Sku >= SkuCount ||
        (Index > 0 && Ranges[Index].Low <= Ranges[Index - 1].High)) {
      return FALSE;
    }
  }
  return TRUE;
}

// One step of the pool walk (both versions): a blob at Offset of Size bytes starts a new
// entry when Offset is End (its padding zero, within PoolSize; End advances), or repeats walked
// bytes (Offset a multiple of 4 below End, ending by End). FALSE for anything else.
BOOLEAN WalkPool(const UINT8 *Pool, UINT32 PoolSize, UINT32 Offset, UINT32 BlobSize,
                 UINT32 *End) {
  if (Offset == *End) {
    const UINT32 Taken = PaddedEntrySize(Pool + Offset, BlobSize, PoolSize - Offset);
    *End += Taken;
    return Taken != 0;
  }
  return BlobSize != 0 && Offset < *End && (Offset & 3) == 0 && BlobSize <= *End - Offset;
}

// Size bytes of version-2 board data at Data (signature, version and TotalSize already
// checked, and Size at least LEAST_SIZE) against every rule of firmware/include/BoardData.h,
// in time linear in the counts; fills Layout. The tables' sizes are summed in 64 bits, so no
// count can wrap them.
__attribute__((noinline)) BOOLEAN ValidVersion2(const UINT8 *Data, UINT32 Size,
                                                FAMILY_LAYOUT *Layout) {
  const BOARD_DATA_V2_HEADER *Header = reinterpret_cast<const BOARD_DATA_V2_HEADER *>(Data);
  if (READS_VERSION_1 && Size < BOARD_DATA_V2_SKUS_OFFSET) {
    return FALSE;
  }
  const UINT32 SkuCount = Header->SkuCount;
  const UINT32 RangeCount = Header->RangeCount;
  const UINT32 RefCount = Header->RefCount;
  const UINT32 PoolSize = Header->PoolSize;
  const UINT64 Needed = BOARD_DATA_V2_SKUS_OFFSET +
                        static_cast<UINT64>(SkuCount) * sizeof(BOARD_DATA_SKU) +
                        static_cast<UINT64>(RangeCount) * sizeof(BOARD_DATA_RANGE) +
                        static_cast<UINT64>(RefCount) * sizeof(BOARD_DATA_REF) + PoolSize;
  const BOARD_DATA_IDENTIFY *Identify = reinterpret_cast<const BOARD_DATA_IDENTIFY *>(Header + 1);
  if ((Header->Flags | Header->Reserved0 | Header->Reserved1 | (PoolSize & 3)) != 0 ||
      SkuCount == 0 || Needed != Size ||
      (Header->FallbackSku != BOARD_DATA_NO_FALLBACK && Header->FallbackSku >= SkuCount) ||
      !ValidIdentify(Identify)) {
    return FALSE;
  }
  const BOARD_DATA_SKU *Skus = reinterpret_cast<const BOARD_DATA_SKU *>(Identify + 1);
  const BOARD_DATA_RANGE *Ranges = reinterpret_cast<const BOARD_DATA_RANGE *>(Skus + SkuCount);
  const BOARD_DATA_REF *Refs = reinterpret_cast<const BOARD_DATA_REF *>(Ranges + RangeCount);
  const UINT8 *Pool = reinterpret_cast<const UINT8 *>(Refs + RefCount);
  Layout->Identify = Identify;
  Layout->Skus = Skus;
  Layout->Ranges = Ranges;
  Layout->Refs = Refs;
  Layout->Deltas = nullptr;
  Layout->Pool = Pool;
  Layout->RangeCount = RangeCount;
  Layout->FallbackSku = Header->FallbackSku;
  if (!ValidSkusAndRanges(Layout, SkuCount, RefCount)) {
    return FALSE;
  }
  // The pool walk: a ref at End starts a new entry, a ref below End repeats walked bytes.
  UINT32 End = 0;
  UINT32 Entries = 0;
  for (UINT32 Index = 0; Index < RefCount; Index++) {
    Entries += Refs[Index].Offset == End;
    if (!WalkPool(Pool, PoolSize, Refs[Index].Offset, Refs[Index].Size, &End)) {
      return FALSE;
    }
  }
  return End == PoolSize && Entries == Header->PoolCount;
}

// Size bytes of version-3 board data at Data (signature, version and TotalSize already
// checked, and Size at least LEAST_SIZE) against every rule of firmware/include/BoardData.h,
// in time linear in the counts; fills Layout.
__attribute__((noinline)) BOOLEAN ValidVersion3(const UINT8 *Data, UINT32 Size,
                                                FAMILY_LAYOUT *Layout) {
  const BOARD_DATA_V3_HEADER *Header = reinterpret_cast<const BOARD_DATA_V3_HEADER *>(Data);
  const BOARD_DATA_IDENTIFY *Identify = reinterpret_cast<const BOARD_DATA_IDENTIFY *>(Header + 1);
  // The identification first: nothing is held across the call.
  if ((READS_VERSION_1 && Size < BOARD_DATA_V3_SKUS_OFFSET) || !ValidIdentify(Identify)) {
    return FALSE;
  }
  const UINT32 SkuCount = Header->SkuCount;
  const UINT32 RangeCount = Header->RangeCount;
  const UINT32 GuidCount = Header->GuidCount;
  const UINT32 ItemCount = Header->ItemCount;
  const UINT32 DeltaCount = Header->DeltaCount;
  const UINT32 PoolSize = Header->PoolSize;
  // Each table starts where the one before ends: the addresses are taken as numbers (nothing is
  // read through them before the checks below), so that one running sum gives every start and
  // the tables' size. Every count is at most 0xFFFF, so that size does not wrap in 32 bits.
  UINTN At = reinterpret_cast<UINTN>(Identify + 1);
  Layout->Skus = reinterpret_cast<const BOARD_DATA_SKU *>(At);
  At += SkuCount * sizeof(BOARD_DATA_SKU);
  Layout->Ranges = reinterpret_cast<const BOARD_DATA_RANGE *>(At);
  At += RangeCount * sizeof(BOARD_DATA_RANGE);
  Layout->Guids = reinterpret_cast<const EFI_GUID *>(At);
  At += GuidCount * sizeof(EFI_GUID);
  const BOARD_DATA_ITEM *Items = reinterpret_cast<const BOARD_DATA_ITEM *>(At);
  Layout->Items = Items;
  At += ItemCount * sizeof(BOARD_DATA_ITEM);
  Layout->Deltas = reinterpret_cast<const BOARD_DATA_DELTA *>(At);
  At += DeltaCount * sizeof(BOARD_DATA_DELTA);
  Layout->Pool = reinterpret_cast<const UINT8 *>(At);
  const UINT32 Tables = static_cast<UINT32>(At - reinterpret_cast<UINTN>(Data));
  if (((SkuCount | RangeCount | GuidCount | ItemCount | DeltaCount) >> 16) != 0 ||
      (Header->Flags | (PoolSize & 3)) != 0 || SkuCount == 0 || Tables > Size ||
      Size - Tables != PoolSize ||
      (Header->FallbackSku != BOARD_DATA_NO_FALLBACK && Header->FallbackSku >= SkuCount) ||
      Header->DefaultCount > ItemCount) {
    return FALSE;
  }
  Layout->Identify = Identify;
  Layout->RangeCount = RangeCount;
  Layout->FallbackSku = Header->FallbackSku;
  Layout->DefaultCount = Header->DefaultCount;
  Layout->ItemCount = ItemCount;
  // Each item names a GUID and lies within the pool.
  for (const BOARD_DATA_ITEM *Item = Items; Item != Items + ItemCount; Item++) {
    // Size - 1 wraps for a size of 0, so one comparison keeps 1 <= Size <= PoolSize - Offset.
    const UINT32 Offset = Item->Offset;
    if (Item->Guid >= GuidCount || Offset > PoolSize || Item->Size - 1u >= PoolSize - Offset) {
      return FALSE;
    }
  }
  return ValidSkusAndRanges(Layout, SkuCount, DeltaCount);
}

// ---- identification -------------------------------------------------------------------------

constexpr UINT16 CMOS_INDEX_PORT = 0x70;
constexpr UINT16 CMOS_HIGH_INDEX_PORT = 0x72;
constexpr UINT16 PCI_CONFIG_ADDRESS_PORT = 0xCF8;
constexpr UINT16 PCI_CONFIG_DATA_PORT = 0xCFC;
constexpr UINT32 PCI_CONFIG_ENABLE = 0x80000000u;

// Identifies the board from version-2 data and picks its SKU: the range holding the ID, else
// the fallback, else none (null). Fills the identification's source, raw value, ID, flags,
// SKU index and reason in *Identity (zero on entry).
__attribute__((noinline)) const BOARD_DATA_SKU *ChooseSku(const FAMILY_LAYOUT *Layout,
                                                          BOARD_IDENTITY *Identity) {
  const BOARD_DATA_IDENTIFY *Identify = Layout->Identify;
  const UINT32 Source = CheckedSource(Identify->Source);
  const UINT32 Address = Identify->Address;
  UINT32 Raw = Address; // fixed
  BOOLEAN HaveId = TRUE;
  Identity->Source = Source;
  if (Source == BOARD_ID_SOURCE_FW_CFG) {
    Raw = 0;
    HaveId = FwCfgReadNumber(Identify->FileName, &Raw);
  } else if (Source != BOARD_ID_SOURCE_FIXED) {
    // A port read: the port itself, or a data port after its index or address is written.
    UINT16 Port = static_cast<UINT16>(Address);
    if (Source == BOARD_ID_SOURCE_CMOS) {
      Port = Address < 0x80 ? CMOS_INDEX_PORT : CMOS_HIGH_INDEX_PORT;
      CpuWritePort8(Port, static_cast<UINT8>(Address));
      Port++;
    } else if (Source == BOARD_ID_SOURCE_PCI) {
      CpuWritePort32(PCI_CONFIG_ADDRESS_PORT, PCI_CONFIG_ENABLE | (Address & ~3u));
      Port = static_cast<UINT16>(PCI_CONFIG_DATA_PORT + (Address & 3));
    }
    const UINT32 Width = Identify->Width;
    Raw = Width == 8 ? CpuReadPort8(Port) : Width == 16 ? CpuReadPort16(Port) : CpuReadPort32(Port);
  }
  UINT32 Chosen = BOARD_DATA_NO_FALLBACK;
  UINT32 Reason = BOARD_IDENTITY_NO_ID;
  if (HaveId) {
    const UINT32 Id = (Raw & Identify->Mask) >> Identify->Shift;
    Identity->Raw = Raw;
    Identity->Id = Id;
    Identity->Flags = BOARD_IDENTITY_FLAG_ID;
    Reason = BOARD_IDENTITY_NO_MATCH;
    for (UINT32 Index = 0; Index < Layout->RangeCount; Index++) {
      if (Id >= Layout->Ranges[Index].Low && Id <= Layout->Ranges[Index].High) {
        Chosen = Layout->Ranges[Index].Sku;
        Reason = BOARD_IDENTITY_MATCHED;
      }
    }
  }
  if (Chosen == BOARD_DATA_NO_FALLBACK) {
    Chosen = Layout->FallbackSku;
    if (Chosen != BOARD_DATA_NO_FALLBACK) {
      Identity->Flags |= BOARD_IDENTITY_FLAG_FALLBACK;
      Reason = BOARD_IDENTITY_FALLBACK;
    }
  }
  Identity->Reason = Reason;
  Identity->SkuIndex = Chosen;
  return Chosen == BOARD_DATA_NO_FALLBACK ? nullptr : &Layout->Skus[Chosen];
}

// Stores a version-3 SKU: each default in order unless its next delta replaces it (by that
// delta's item) or removes it, then the items of its additions in order; each blob passed
// straight from the pool. The work grows with the defaults and this SKU's deltas only.
__attribute__((noinline)) EFI_STATUS StoreWithDeltas(const FAMILY_LAYOUT *Layout,
                                                     const BOARD_DATA_SKU *Sku,
                                                     CONFIG_DATABASE_PPI *Database) {
  const BOARD_DATA_DELTA *Delta = &Layout->Deltas[Sku->FirstRef];
  const BOARD_DATA_DELTA *Last = Delta + Sku->RefCount;
  // Slot runs through the defaults, each kept unless the delta at hand names it, then through
  // the additions, one delta each.
  for (UINT32 Slot = 0;; Slot++) {
    UINT32 Item = Slot;
    if (Slot >= Layout->DefaultCount) {
      if (Delta == Last) {
        return EFI_SUCCESS;
      }
      Item = (Delta++)->Item;
    } else if (Delta != Last && Delta->Default == Slot) {
      Item = (Delta++)->Item;
    }
    if (Item != BOARD_DATA_DELTA_REMOVE) {
      const BOARD_DATA_ITEM *Blob = &Layout->Items[Item];
      const EFI_STATUS Status = Database->AddData(Database, &Layout->Guids[Blob->Guid],
                                                  Layout->Pool + Blob->Offset, Blob->Size);
      if (EFI_ERROR(Status)) {
        return Status;
      }
    }
  }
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
  // Section data starts 4-byte aligned in every firmware file; data that does not cannot be
  // a section's body.
  const UINT8 *Data = static_cast<const UINT8 *>(SectionData);
  if (Data == nullptr || (reinterpret_cast<UINTN>(Data) & 3) != 0) {
    return EFI_VOLUME_CORRUPTED;
  }
  const UINT32 Size = GetSectionDataSize(Data);
  // Signature, Version and TotalSize lie at the same offsets in both versions.
  const BOARD_DATA_V2_HEADER *Header = reinterpret_cast<const BOARD_DATA_V2_HEADER *>(Data);
  if (Size < LEAST_SIZE || Header->Signature != BOARD_DATA_SIGNATURE || Header->TotalSize != Size) {
    return EFI_VOLUME_CORRUPTED;
  }
  const UINT32 Version = Header->Version;
  const BOOLEAN Family = !READS_VERSION_1 || Version != BOARD_DATA_VERSION;
  const BOOLEAN Deltas =
      READS_VERSION_3 != 0 && (!READS_VERSION_2 || Version == BOARD_DATA_VERSION_3);
  FAMILY_LAYOUT Layout;
  if (READS_VERSION_1 && Version == BOARD_DATA_VERSION) {
    Status = WalkVersion1(Data, Size, nullptr);
    if (EFI_ERROR(Status)) {
      return Status;
    }
  } else if (!(READS_VERSION_2 && Version == BOARD_DATA_VERSION_2 &&
               ValidVersion2(Data, Size, &Layout)) &&
             !(READS_VERSION_3 && Version == BOARD_DATA_VERSION_3 &&
               ValidVersion3(Data, Size, &Layout))) {
    return EFI_VOLUME_CORRUPTED;
  }

  // From here on every field has been checked against the section's size. The HOB is
  // written in place; the Foundation does not clear it, so every field is set.
  const EFI_PEI_SERVICES **Services = GetPeiServices();
  VOID *Hob = nullptr;
  Status = (*Services)->CreateHob(Services, EFI_HOB_TYPE_GUID_EXTENSION,
                                  sizeof(EFI_HOB_GUID_TYPE) + sizeof(BOARD_IDENTITY), &Hob);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  if (Hob == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  CopyGuidValue(&static_cast<EFI_HOB_GUID_TYPE *>(Hob)->Name, &BOARD_IDENTITY_HOB_GUID);
  BOARD_IDENTITY *Identity =
      reinterpret_cast<BOARD_IDENTITY *>(static_cast<EFI_HOB_GUID_TYPE *>(Hob) + 1);
  ZeroBytes(Identity, sizeof(BOARD_IDENTITY));
  Identity->Version = BOARD_IDENTITY_VERSION;
  const SKU_MEMBERS *Sku;
  if (Family) {
    Sku = reinterpret_cast<const SKU_MEMBERS *>(ChooseSku(&Layout, Identity));
    if (Sku == nullptr) {
      return EFI_NOT_FOUND;
    }
  } else {
    // A family of one SKU identified by the fixed ID 0: every other field stays zero.
    Identity->Flags = BOARD_IDENTITY_FLAG_ID;
    Sku = reinterpret_cast<const SKU_MEMBERS *>(
        &reinterpret_cast<const BOARD_DATA_HEADER *>(Data)->Flags);
  }
  Identity->Flags |= BOARD_IDENTITY_FLAG_SKU;
  Identity->SkuValue = Sku->SkuValue;
  // The name field is 16 bytes, 4-byte aligned in the data and in the HOB.
  for (UINT32 Index = 0; Index < BOARD_DATA_SKU_NAME_SIZE / 4; Index++) {
    reinterpret_cast<UINT32 *>(Identity->SkuName)[Index] =
        reinterpret_cast<const UINT32 *>(Sku->SkuName)[Index];
  }

  CONFIG_DATABASE_PPI *Database = nullptr;
  Status = LocateConfigDatabasePpi(Services, &Database);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  Status =
      Database->CreateSku(Database, Sku->SkuValue,
                          (Sku->Flags & BOARD_DATA_FLAG_SKU_GUID) != 0 ? &Sku->SkuGuid : nullptr,
                          (Sku->Flags & BOARD_DATA_FLAG_SKU_NAME) != 0 ? Sku->SkuName : nullptr);
  if (EFI_ERROR(Status)) {
    return Status;
  }

  if (!Family) {
    return WalkVersion1(Data, Size, Database);
  }
  const BOARD_DATA_SKU *Chosen = reinterpret_cast<const BOARD_DATA_SKU *>(Sku);
  if (Deltas) {
    return StoreWithDeltas(&Layout, Chosen, Database);
  }
  const BOARD_DATA_REF *Ref = &Layout.Refs[Chosen->FirstRef];
  for (UINT32 Index = 0; Index < Chosen->RefCount; Index++, Ref++) {
    Status = Database->AddData(Database, &Ref->Guid, Layout.Pool + Ref->Offset, Ref->Size);
    if (EFI_ERROR(Status)) {
      return Status;
    }
  }
  return EFI_SUCCESS;
}
