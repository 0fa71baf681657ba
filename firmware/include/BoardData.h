// Board data: what a board module stores in the database (a family of SKUs, how the board tells
// which one it is, and each SKU's blobs in storing order), in the compact binary form that the
// board loader module carries in a RAW section of its own FFS file. Written by kovdb
// (kovdb/boarddata), read by the loader (firmware/board-loader/) and by kovdb dump, which apply the
// same checks. All fields are little-endian, offsets count from the first byte of the data (the RAW
// section's body). Three versions exist; kovdb reads all three, and each loader image reads the
// versions kovdb writes for its source (3, and for the fixed source 1).
//
// ---- Version 1: one SKU --------------------------------------------------------------------
// Layout: BOARD_DATA_HEADER (56 bytes), then BlobCount entries, each a BOARD_DATA_BLOB (20
//   bytes), its Size bytes, and 0 to 3 zero bytes that round the entry up to a multiple of 4.
//   Board data is therefore a multiple of 4 bytes long, and when it starts 4-byte aligned
//   (section data always does) every header and GUID in it is 4-byte aligned.
// Well-formed version-1 data (anything else is malformed and is refused whole):
//   - at least 56 bytes; Signature "KOVB"; Version 1; TotalSize equal to the bytes given;
//   - Flags holds only BOARD_DATA_FLAG_SKU_GUID and BOARD_DATA_FLAG_SKU_NAME; without the GUID
//     flag SkuGuid is all zeros; SkuName holds a NUL, and every byte after the first NUL is
//     zero; without the name flag all 16 bytes are zero;
//   - the BlobCount entries follow one another from offset 56, each blob at least 1 byte, each
//     entry (header, bytes, zero padding) inside TotalSize, and the last one ends at TotalSize.
// It is a family of one SKU: identification fixed with ID 0, one range 0..0 for that SKU.
//
// ---- Version 2: a family of SKUs -----------------------------------------------------------
// Layout, with no gaps (every position follows from the counts):
//   BOARD_DATA_V2_HEADER (48 bytes)
//   BOARD_DATA_IDENTIFY (76 bytes)                   how the loader reads the board's ID
//   SkuCount x BOARD_DATA_SKU (48 bytes each)        the SKU records and their refs
//   RangeCount x BOARD_DATA_RANGE (12 bytes each)    which IDs select which SKU
//   RefCount x BOARD_DATA_REF (24 bytes each)        every SKU's blobs, SKU after SKU
//   the pool (PoolSize bytes)                        the blobs' bytes, ends at TotalSize
// Well-formed version-2 data (anything else is malformed and is refused whole):
//   - header: at least 48 bytes; Signature "KOVB"; Version 2; TotalSize equal to the bytes
//     given and to 48 + 76 + 48 SkuCount + 12 RangeCount + 24 RefCount + PoolSize; Flags,
//     Reserved0 and Reserved1 zero; SkuCount at least 1; FallbackSku below SkuCount or
//     BOARD_DATA_NO_FALLBACK; PoolSize a multiple of 4;
//   - identification, by Source:
//       fixed   Width 0, Mask 0xFFFFFFFF, Shift 0; Address is the ID
//       io      Width 8, 16 or 32; Address (the port) at most 0xFFFF
//       cmos    Width 8; Address (the CMOS offset) at most 0xFF
//       pci     Width 8, 16 or 32; Address = bus << 16 | device << 11 | function << 8 | offset
//               (bits 24-31 zero), the offset a multiple of the width in bytes
//       fw-cfg  Width 0, Address 0, Mask 0xFFFFFFFF, Shift 0
//     Mask non-zero, Shift below 32; FileName: for fw-cfg "opt/" and at least one more
//     character, NUL-terminated within the 56 bytes and zero after the NUL; otherwise all zero;
//     no other Source. The board's ID is (raw & Mask) >> Shift;
//   - each SKU: Flags as in version 1 (known flags, GUID zero without its flag, name
//     NUL-terminated and zero-padded, empty without its flag); FirstRef of SKU 0 is 0, of
//     SKU i+1 FirstRef(i) + RefCount(i), and the last SKU ends at the header's RefCount. A SKU
//     may have no refs;
//   - ranges: Low <= High <= Mask >> Shift; strictly ascending (Low(k+1) > High(k)), so no ID
//     is claimed twice; Sku below SkuCount;
//   - refs and pool: each ref's Size at least 1. The pool is canonical: walk the refs in table
//     order keeping End (bytes of the pool walked so far, from 0) and New (entries seen). A ref
//     whose Offset equals End starts a new entry: End + Size rounded up to 4 stays within
//     PoolSize, the 0-3 bytes after its Size bytes are zero, End advances by that rounded size
//     and New by one. A ref whose Offset is below End repeats bytes already walked: Offset is a
//     multiple of 4 and Offset + Size is at most End. Any other Offset is malformed. After the
//     last ref End equals PoolSize and New equals PoolCount.
//   This gives one encoding per structure, checkable in time linear in the counts. The encoder
//   stores bytes-equal blobs once (later refs repeat the first entry); data with two equal
//   entries is still well-formed.
//
// ---- Version 3: the defaults once, and per SKU what differs --------------------------------
// Layout, with no gaps (every position follows from the counts):
//   BOARD_DATA_V3_HEADER (48 bytes)
//   BOARD_DATA_IDENTIFY (76 bytes)                   as in version 2
//   SkuCount x BOARD_DATA_SKU (48 bytes each)        FirstRef and RefCount name its deltas
//   RangeCount x BOARD_DATA_RANGE (12 bytes each)    as in version 2
//   GuidCount x EFI_GUID (16 bytes each)             the blobs' GUIDs
//   ItemCount x BOARD_DATA_ITEM (8 bytes each)       the blobs: the first DefaultCount are the
//                                                    defaults, in storing order
//   DeltaCount x BOARD_DATA_DELTA (4 bytes each)     every SKU's deltas, SKU after SKU
//   the pool (PoolSize bytes)                        the items' bytes, ends at TotalSize
// A SKU stores the defaults in order, each kept unless one of its deltas replaces it (by an
// item) or removes it, then the items its additions name, in order.
// Well-formed version-3 data (anything else is malformed and is refused whole):
//   - header: Signature "KOVB"; Version 3; TotalSize equal to the bytes given and to
//     48 + 76 + 48 SkuCount + 12 RangeCount + 16 GuidCount + 8 ItemCount + 4 DeltaCount +
//     PoolSize; Flags zero; SkuCount at least 1; FallbackSku below SkuCount or
//     BOARD_DATA_NO_FALLBACK; DefaultCount at most ItemCount; SkuCount, RangeCount, GuidCount,
//     ItemCount and DeltaCount at most 0xFFFF (so no index reaches the 0xFFFF of an addition
//     or a removal); PoolSize a multiple of 4;
//   - identification, SKU records (FirstRef/RefCount over the deltas, as version 2 over its
//     refs) and ranges as in version 2;
//   - items: Guid below GuidCount, Size at least 1, Offset + Size within PoolSize (items may
//     share bytes; kovdb writes each distinct item's bytes once, padded to 4, in item order);
//   - deltas, SKU by SKU: a change (Default below DefaultCount; Item below ItemCount to replace
//     that default, BOARD_DATA_DELTA_REMOVE to remove it), Default strictly ascending within the
//     SKU; then additions (Default BOARD_DATA_DELTA_ADD, Item below ItemCount); no change after
//     an addition.
//   The loader's work for the chosen SKU grows with the defaults and that SKU's deltas only.
//
// ---- The identification HOB ----------------------------------------------------------------
// Once the board data is known well-formed the loader reads the board's ID, picks the SKU
// (the range holding the ID, else FallbackSku, else none) and publishes a GUID extension HOB
// named BOARD_IDENTITY_HOB_GUID whose data is BOARD_IDENTITY, before it stores anything. With
// no SKU chosen it stores nothing. Version-1 data publishes Source fixed, Flags ID | SKU, Id 0,
// SkuIndex 0, Reason BOARD_IDENTITY_MATCHED.
#ifndef KOV_FIRMWARE_INCLUDE_BOARD_DATA_H
#define KOV_FIRMWARE_INCLUDE_BOARD_DATA_H

#include "firmware/foundation/PiTypes.h"

// ACAC1E37-689B-4356-9142-359C8A81D8A1: the board loader module. A board module's file name
// is derived from its board data within this namespace unless one is given.
#define BOARD_LOADER_MODULE_GUID_VALUE                                                             \
  {                                                                                                \
    0xACAC1E37, 0x689B, 0x4356, {                                                                  \
      0x91, 0x42, 0x35, 0x9C, 0x8A, 0x81, 0xD8, 0xA1                                               \
    }                                                                                              \
  }
constexpr EFI_GUID BOARD_LOADER_MODULE_GUID = BOARD_LOADER_MODULE_GUID_VALUE;
// The loader's user-interface name.
constexpr const CHAR8 *BOARD_LOADER_UI_NAME = "KovBoardLoaderPeim";

constexpr UINT32 BOARD_DATA_SIGNATURE = SIGNATURE_32('K', 'O', 'V', 'B');
constexpr UINT32 BOARD_DATA_VERSION = 1;
constexpr UINT32 BOARD_DATA_VERSION_2 = 2;
constexpr UINT32 BOARD_DATA_VERSION_3 = 3;

// The FFS section type that carries board data (RAW), and the sizes of a section's common
// header and of its extended form (24-bit size 0xFFFFFF, then a 32-bit size).
constexpr UINT8 BOARD_DATA_SECTION_TYPE = 0x19;
constexpr UINT32 FFS_COMMON_SECTION_HEADER_SIZE = 4;
constexpr UINT32 FFS_EXTENDED_SECTION_HEADER_SIZE = 8;
constexpr UINT32 FFS_SECTION_SIZE_EXTENDED = 0x00FFFFFF;

// Flags: which of the SKU's optional members the board gives. CreateSku receives a null GUID
// or name for a member that is not given.
constexpr UINT32 BOARD_DATA_FLAG_SKU_GUID = 0x00000001;
constexpr UINT32 BOARD_DATA_FLAG_SKU_NAME = 0x00000002;
constexpr UINT32 BOARD_DATA_KNOWN_FLAGS = BOARD_DATA_FLAG_SKU_GUID | BOARD_DATA_FLAG_SKU_NAME;

// Bytes of the SKU name field, NUL included (at most 15 characters).
constexpr UINT32 BOARD_DATA_SKU_NAME_SIZE = 16;

struct BOARD_DATA_HEADER {
  UINT32 Signature; // "KOVB"
  UINT32 Version;   // 1
  UINT32 TotalSize; // the whole board data, this header included
  UINT32 Flags;     // BOARD_DATA_FLAG_*
  UINT32 SkuValue;
  EFI_GUID SkuGuid;                        // zero unless BOARD_DATA_FLAG_SKU_GUID
  CHAR8 SkuName[BOARD_DATA_SKU_NAME_SIZE]; // the name, then zeros
  UINT32 BlobCount;
};
static_assert(sizeof(BOARD_DATA_HEADER) == 56, "BOARD_DATA_HEADER");
static_assert(offsetof(BOARD_DATA_HEADER, Signature) == 0x00, "BOARD_DATA_HEADER");
static_assert(offsetof(BOARD_DATA_HEADER, Version) == 0x04, "BOARD_DATA_HEADER");
static_assert(offsetof(BOARD_DATA_HEADER, TotalSize) == 0x08, "BOARD_DATA_HEADER");
static_assert(offsetof(BOARD_DATA_HEADER, Flags) == 0x0C, "BOARD_DATA_HEADER");
static_assert(offsetof(BOARD_DATA_HEADER, SkuValue) == 0x10, "BOARD_DATA_HEADER");
static_assert(offsetof(BOARD_DATA_HEADER, SkuGuid) == 0x14, "BOARD_DATA_HEADER");
static_assert(offsetof(BOARD_DATA_HEADER, SkuName) == 0x24, "BOARD_DATA_HEADER");
static_assert(offsetof(BOARD_DATA_HEADER, BlobCount) == 0x34, "BOARD_DATA_HEADER");

// One per blob, in storing order; the blob's Size bytes follow it, then zero padding to a
// multiple of 4.
struct BOARD_DATA_BLOB {
  EFI_GUID Guid;
  UINT32 Size; // at least 1
};
static_assert(sizeof(BOARD_DATA_BLOB) == 20, "BOARD_DATA_BLOB");
static_assert(offsetof(BOARD_DATA_BLOB, Guid) == 0x00, "BOARD_DATA_BLOB");
static_assert(offsetof(BOARD_DATA_BLOB, Size) == 0x10, "BOARD_DATA_BLOB");

// Zero bytes after a blob of Size bytes: 0 to 3.
constexpr UINT32 BoardDataPadding(UINT32 Size) {
  return (0u - Size) & 3u;
}

// ---- version 2 -------------------------------------------------------------------------------

// FallbackSku when the family has no fallback SKU.
constexpr UINT32 BOARD_DATA_NO_FALLBACK = 0xFFFFFFFF;

struct BOARD_DATA_V2_HEADER {
  UINT32 Signature; // "KOVB"
  UINT32 Version;   // 2
  UINT32 TotalSize; // the whole board data, this header included
  UINT32 Flags;     // 0
  UINT32 SkuCount;  // at least 1
  UINT32 RangeCount;
  UINT32 RefCount;    // blob references of all SKUs
  UINT32 PoolCount;   // pool entries
  UINT32 FallbackSku; // a SKU index, or BOARD_DATA_NO_FALLBACK
  UINT32 PoolSize;    // bytes of the pool, a multiple of 4
  UINT32 Reserved0;   // 0
  UINT32 Reserved1;   // 0
};
static_assert(sizeof(BOARD_DATA_V2_HEADER) == 48, "BOARD_DATA_V2_HEADER");
static_assert(offsetof(BOARD_DATA_V2_HEADER, Signature) == 0x00, "BOARD_DATA_V2_HEADER");
static_assert(offsetof(BOARD_DATA_V2_HEADER, Version) == 0x04, "BOARD_DATA_V2_HEADER");
static_assert(offsetof(BOARD_DATA_V2_HEADER, TotalSize) == 0x08, "BOARD_DATA_V2_HEADER");
static_assert(offsetof(BOARD_DATA_V2_HEADER, Flags) == 0x0C, "BOARD_DATA_V2_HEADER");
static_assert(offsetof(BOARD_DATA_V2_HEADER, SkuCount) == 0x10, "BOARD_DATA_V2_HEADER");
static_assert(offsetof(BOARD_DATA_V2_HEADER, RangeCount) == 0x14, "BOARD_DATA_V2_HEADER");
static_assert(offsetof(BOARD_DATA_V2_HEADER, RefCount) == 0x18, "BOARD_DATA_V2_HEADER");
static_assert(offsetof(BOARD_DATA_V2_HEADER, PoolCount) == 0x1C, "BOARD_DATA_V2_HEADER");
static_assert(offsetof(BOARD_DATA_V2_HEADER, FallbackSku) == 0x20, "BOARD_DATA_V2_HEADER");
static_assert(offsetof(BOARD_DATA_V2_HEADER, PoolSize) == 0x24, "BOARD_DATA_V2_HEADER");
static_assert(offsetof(BOARD_DATA_V2_HEADER, Reserved0) == 0x28, "BOARD_DATA_V2_HEADER");
static_assert(offsetof(BOARD_DATA_V2_HEADER, Reserved1) == 0x2C, "BOARD_DATA_V2_HEADER");

// Where the board's ID comes from (BOARD_DATA_IDENTIFY.Source, BOARD_IDENTITY.Source).
constexpr UINT32 BOARD_ID_SOURCE_FIXED = 0;  // the ID is Address
constexpr UINT32 BOARD_ID_SOURCE_IO = 1;     // an I/O port read of Width bits
constexpr UINT32 BOARD_ID_SOURCE_CMOS = 2;   // a CMOS byte (0x70/0x71 below 0x80, 0x72/0x73 above)
constexpr UINT32 BOARD_ID_SOURCE_PCI = 3;    // a PCI configuration read through 0xCF8/0xCFC
constexpr UINT32 BOARD_ID_SOURCE_FW_CFG = 4; // a number in a QEMU fw_cfg file
constexpr UINT32 BOARD_ID_SOURCE_COUNT = 5;

// Bytes of the fw_cfg file name field, NUL included (as in the fw_cfg file directory).
constexpr UINT32 BOARD_DATA_FILE_NAME_SIZE = 56;

struct BOARD_DATA_IDENTIFY {
  UINT32 Source;  // BOARD_ID_SOURCE_*
  UINT32 Width;   // io, pci: 8, 16 or 32; cmos: 8; fixed, fw-cfg: 0
  UINT32 Address; // io: port; cmos: offset; pci: bus << 16 | dev << 11 | fn << 8 | offset;
                  // fixed: the ID; fw-cfg: 0
  UINT32 Mask;    // non-zero; fixed, fw-cfg: 0xFFFFFFFF
  UINT32 Shift;   // below 32; fixed, fw-cfg: 0
  CHAR8 FileName[BOARD_DATA_FILE_NAME_SIZE]; // fw-cfg: "opt/...", then zeros; else all zero
};
static_assert(sizeof(BOARD_DATA_IDENTIFY) == 76, "BOARD_DATA_IDENTIFY");
static_assert(offsetof(BOARD_DATA_IDENTIFY, Source) == 0x00, "BOARD_DATA_IDENTIFY");
static_assert(offsetof(BOARD_DATA_IDENTIFY, Width) == 0x04, "BOARD_DATA_IDENTIFY");
static_assert(offsetof(BOARD_DATA_IDENTIFY, Address) == 0x08, "BOARD_DATA_IDENTIFY");
static_assert(offsetof(BOARD_DATA_IDENTIFY, Mask) == 0x0C, "BOARD_DATA_IDENTIFY");
static_assert(offsetof(BOARD_DATA_IDENTIFY, Shift) == 0x10, "BOARD_DATA_IDENTIFY");
static_assert(offsetof(BOARD_DATA_IDENTIFY, FileName) == 0x14, "BOARD_DATA_IDENTIFY");

struct BOARD_DATA_SKU {
  UINT32 Flags; // BOARD_DATA_FLAG_*
  UINT32 SkuValue;
  EFI_GUID SkuGuid;                        // zero unless BOARD_DATA_FLAG_SKU_GUID
  CHAR8 SkuName[BOARD_DATA_SKU_NAME_SIZE]; // the name, then zeros
  UINT32 FirstRef;                         // its first BOARD_DATA_REF
  UINT32 RefCount;                         // its refs, in storing order
};
static_assert(sizeof(BOARD_DATA_SKU) == 48, "BOARD_DATA_SKU");
static_assert(offsetof(BOARD_DATA_SKU, Flags) == 0x00, "BOARD_DATA_SKU");
static_assert(offsetof(BOARD_DATA_SKU, SkuValue) == 0x04, "BOARD_DATA_SKU");
static_assert(offsetof(BOARD_DATA_SKU, SkuGuid) == 0x08, "BOARD_DATA_SKU");
static_assert(offsetof(BOARD_DATA_SKU, SkuName) == 0x18, "BOARD_DATA_SKU");
static_assert(offsetof(BOARD_DATA_SKU, FirstRef) == 0x28, "BOARD_DATA_SKU");
static_assert(offsetof(BOARD_DATA_SKU, RefCount) == 0x2C, "BOARD_DATA_SKU");

struct BOARD_DATA_RANGE {
  UINT32 Low;  // the lowest ID it holds
  UINT32 High; // the highest ID it holds (inclusive)
  UINT32 Sku;  // the SKU index these IDs select
};
static_assert(sizeof(BOARD_DATA_RANGE) == 12, "BOARD_DATA_RANGE");
static_assert(offsetof(BOARD_DATA_RANGE, Low) == 0x00, "BOARD_DATA_RANGE");
static_assert(offsetof(BOARD_DATA_RANGE, High) == 0x04, "BOARD_DATA_RANGE");
static_assert(offsetof(BOARD_DATA_RANGE, Sku) == 0x08, "BOARD_DATA_RANGE");

struct BOARD_DATA_REF {
  EFI_GUID Guid;
  UINT32 Offset; // of the blob's bytes from the start of the pool, a multiple of 4
  UINT32 Size;   // at least 1
};
static_assert(sizeof(BOARD_DATA_REF) == 24, "BOARD_DATA_REF");
static_assert(offsetof(BOARD_DATA_REF, Guid) == 0x00, "BOARD_DATA_REF");
static_assert(offsetof(BOARD_DATA_REF, Offset) == 0x10, "BOARD_DATA_REF");
static_assert(offsetof(BOARD_DATA_REF, Size) == 0x14, "BOARD_DATA_REF");

// Offset of the identification, and of the SKU table, in version-2 data.
constexpr UINT32 BOARD_DATA_V2_IDENTIFY_OFFSET = sizeof(BOARD_DATA_V2_HEADER);
constexpr UINT32 BOARD_DATA_V2_SKUS_OFFSET =
    sizeof(BOARD_DATA_V2_HEADER) + sizeof(BOARD_DATA_IDENTIFY);
static_assert(BOARD_DATA_V2_SKUS_OFFSET == 124, "BOARD_DATA_V2_SKUS_OFFSET");

// ---- version 3 -------------------------------------------------------------------------------

struct BOARD_DATA_V3_HEADER {
  UINT32 Signature;    // "KOVB"
  UINT32 Version;      // 3
  UINT32 TotalSize;    // the whole board data, this header included
  UINT32 Flags;        // 0
  UINT32 SkuCount;     // at least 1
  UINT32 RangeCount;   //
  UINT32 GuidCount;    // at most 0xFFFF
  UINT32 ItemCount;    // at most 0xFFFF
  UINT32 DefaultCount; // at most ItemCount: items 0 to DefaultCount - 1 are the defaults
  UINT32 DeltaCount;   // the deltas of all SKUs
  UINT32 FallbackSku;  // a SKU index, or BOARD_DATA_NO_FALLBACK
  UINT32 PoolSize;     // bytes of the pool, a multiple of 4
};
static_assert(sizeof(BOARD_DATA_V3_HEADER) == 48, "BOARD_DATA_V3_HEADER");
static_assert(offsetof(BOARD_DATA_V3_HEADER, Signature) == 0x00, "BOARD_DATA_V3_HEADER");
static_assert(offsetof(BOARD_DATA_V3_HEADER, Version) == 0x04, "BOARD_DATA_V3_HEADER");
static_assert(offsetof(BOARD_DATA_V3_HEADER, TotalSize) == 0x08, "BOARD_DATA_V3_HEADER");
static_assert(offsetof(BOARD_DATA_V3_HEADER, Flags) == 0x0C, "BOARD_DATA_V3_HEADER");
static_assert(offsetof(BOARD_DATA_V3_HEADER, SkuCount) == 0x10, "BOARD_DATA_V3_HEADER");
static_assert(offsetof(BOARD_DATA_V3_HEADER, RangeCount) == 0x14, "BOARD_DATA_V3_HEADER");
static_assert(offsetof(BOARD_DATA_V3_HEADER, GuidCount) == 0x18, "BOARD_DATA_V3_HEADER");
static_assert(offsetof(BOARD_DATA_V3_HEADER, ItemCount) == 0x1C, "BOARD_DATA_V3_HEADER");
static_assert(offsetof(BOARD_DATA_V3_HEADER, DefaultCount) == 0x20, "BOARD_DATA_V3_HEADER");
static_assert(offsetof(BOARD_DATA_V3_HEADER, DeltaCount) == 0x24, "BOARD_DATA_V3_HEADER");
static_assert(offsetof(BOARD_DATA_V3_HEADER, FallbackSku) == 0x28, "BOARD_DATA_V3_HEADER");
static_assert(offsetof(BOARD_DATA_V3_HEADER, PoolSize) == 0x2C, "BOARD_DATA_V3_HEADER");

// A blob: its GUID (an index into the GUID table) and its bytes in the pool.
struct BOARD_DATA_ITEM {
  UINT32 Offset; // of the bytes from the start of the pool
  UINT16 Size;   // at least 1
  UINT16 Guid;   // below GuidCount
};
static_assert(sizeof(BOARD_DATA_ITEM) == 8, "BOARD_DATA_ITEM");
static_assert(offsetof(BOARD_DATA_ITEM, Offset) == 0x00, "BOARD_DATA_ITEM");
static_assert(offsetof(BOARD_DATA_ITEM, Size) == 0x04, "BOARD_DATA_ITEM");
static_assert(offsetof(BOARD_DATA_ITEM, Guid) == 0x06, "BOARD_DATA_ITEM");

// BOARD_DATA_DELTA.Default of an addition, and .Item of a removal.
constexpr UINT16 BOARD_DATA_DELTA_ADD = 0xFFFF;
constexpr UINT16 BOARD_DATA_DELTA_REMOVE = 0xFFFF;

// What a SKU does differently from the defaults: replace default Default by item Item, remove
// default Default (Item BOARD_DATA_DELTA_REMOVE), or add item Item (Default
// BOARD_DATA_DELTA_ADD) after the defaults.
struct BOARD_DATA_DELTA {
  UINT16 Default;
  UINT16 Item;
};
static_assert(sizeof(BOARD_DATA_DELTA) == 4, "BOARD_DATA_DELTA");
static_assert(offsetof(BOARD_DATA_DELTA, Default) == 0x00, "BOARD_DATA_DELTA");
static_assert(offsetof(BOARD_DATA_DELTA, Item) == 0x02, "BOARD_DATA_DELTA");

constexpr UINT32 BOARD_DATA_V3_SKUS_OFFSET =
    sizeof(BOARD_DATA_V3_HEADER) + sizeof(BOARD_DATA_IDENTIFY);
static_assert(BOARD_DATA_V3_SKUS_OFFSET == 124, "BOARD_DATA_V3_SKUS_OFFSET");

// ---- the identification HOB ------------------------------------------------------------------

// 0BE118F1-91A8-464F-B219-161F4BD17132: the GUID extension HOB that tells how the loader
// identified the board and which SKU it chose.
#define BOARD_IDENTITY_HOB_GUID_VALUE                                                              \
  {                                                                                                \
    0x0BE118F1, 0x91A8, 0x464F, {                                                                  \
      0xB2, 0x19, 0x16, 0x1F, 0x4B, 0xD1, 0x71, 0x32                                               \
    }                                                                                              \
  }
constexpr EFI_GUID BOARD_IDENTITY_HOB_GUID = BOARD_IDENTITY_HOB_GUID_VALUE;

constexpr UINT32 BOARD_IDENTITY_VERSION = 1;

// BOARD_IDENTITY.Flags.
constexpr UINT32 BOARD_IDENTITY_FLAG_ID = 0x00000001;       // an ID was read
constexpr UINT32 BOARD_IDENTITY_FLAG_SKU = 0x00000002;      // a SKU was chosen
constexpr UINT32 BOARD_IDENTITY_FLAG_FALLBACK = 0x00000004; // the SKU is the fallback
constexpr UINT32 BOARD_IDENTITY_KNOWN_FLAGS =
    BOARD_IDENTITY_FLAG_ID | BOARD_IDENTITY_FLAG_SKU | BOARD_IDENTITY_FLAG_FALLBACK;

// BOARD_IDENTITY.Reason.
constexpr UINT32 BOARD_IDENTITY_MATCHED = 0;  // a range holds the ID
constexpr UINT32 BOARD_IDENTITY_FALLBACK = 1; // no range holds the ID (or none was read);
                                              // the fallback SKU was chosen
constexpr UINT32 BOARD_IDENTITY_NO_MATCH = 2; // an ID was read, no range holds it, no fallback
constexpr UINT32 BOARD_IDENTITY_NO_ID = 3;    // no ID could be read, no fallback
constexpr UINT32 BOARD_IDENTITY_REASON_COUNT = 4;

// SkuIndex when no SKU was chosen.
constexpr UINT32 BOARD_IDENTITY_NO_SKU = 0xFFFFFFFF;

// The identification HOB's data, right after its EFI_HOB_GUID_TYPE header.
struct BOARD_IDENTITY {
  UINT32 Version;  // BOARD_IDENTITY_VERSION
  UINT32 Source;   // BOARD_ID_SOURCE_*
  UINT32 Raw;      // the value read (port, CMOS, PCI value, fw_cfg number); 0 for none
  UINT32 Flags;    // BOARD_IDENTITY_FLAG_*
  UINT32 Id;       // (Raw & Mask) >> Shift; 0 without an ID
  UINT32 SkuIndex; // BOARD_IDENTITY_NO_SKU for none
  UINT32 SkuValue; // 0 for none
  CHAR8 SkuName[BOARD_DATA_SKU_NAME_SIZE]; // as in the board data; zero for none
  UINT32 Reason;                           // BOARD_IDENTITY_*
};
static_assert(sizeof(BOARD_IDENTITY) == 48, "BOARD_IDENTITY");
static_assert(offsetof(BOARD_IDENTITY, Version) == 0x00, "BOARD_IDENTITY");
static_assert(offsetof(BOARD_IDENTITY, Source) == 0x04, "BOARD_IDENTITY");
static_assert(offsetof(BOARD_IDENTITY, Raw) == 0x08, "BOARD_IDENTITY");
static_assert(offsetof(BOARD_IDENTITY, Flags) == 0x0C, "BOARD_IDENTITY");
static_assert(offsetof(BOARD_IDENTITY, Id) == 0x10, "BOARD_IDENTITY");
static_assert(offsetof(BOARD_IDENTITY, SkuIndex) == 0x14, "BOARD_IDENTITY");
static_assert(offsetof(BOARD_IDENTITY, SkuValue) == 0x18, "BOARD_IDENTITY");
static_assert(offsetof(BOARD_IDENTITY, SkuName) == 0x1C, "BOARD_IDENTITY");
static_assert(offsetof(BOARD_IDENTITY, Reason) == 0x2C, "BOARD_IDENTITY");

#endif
