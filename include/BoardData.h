// Board data: what a board module stores in the database (its SKU, then its blobs in storing
// order), in the compact binary form that the board loader module carries in a RAW section of
// its own FFS file. Written by kovdb (cli/BoardModule), read by the loader (board/) and by
// kovdb dump, which apply the same checks.
//
// Layout, little-endian, offsets from the first byte of the data (the RAW section's body):
//   BOARD_DATA_HEADER (56 bytes), then BlobCount entries, each a BOARD_DATA_BLOB (20 bytes),
//   its Size bytes, and 0 to 3 zero bytes that round the entry up to a multiple of 4. Board
//   data is therefore a multiple of 4 bytes long, and when it starts 4-byte aligned (section
//   data always does) every header and GUID in it is 4-byte aligned.
//
// Well-formed board data (anything else is malformed and is refused whole):
//   - at least 56 bytes; Signature "KOVB"; Version 1; TotalSize equal to the bytes given;
//   - Flags holds only BOARD_DATA_FLAG_SKU_GUID and BOARD_DATA_FLAG_SKU_NAME; without the GUID
//     flag SkuGuid is all zeros; SkuName holds a NUL, and every byte after the first NUL is
//     zero; without the name flag all 16 bytes are zero;
//   - the BlobCount entries follow one another from offset 56, each blob at least 1 byte, each
//     entry (header, bytes, zero padding) inside TotalSize, and the last one ends at TotalSize.
#ifndef KOV_INCLUDE_BOARD_DATA_H
#define KOV_INCLUDE_BOARD_DATA_H

#include "foundation/PiTypes.h"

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

#endif
