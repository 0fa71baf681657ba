// An independent reading of HOB lists and database blocks, written from the reader's
// contract (firmware/reader/DatabaseHobReader.h), for the fuzz targets to compare the reader and
// kovdb's decoder with. Host C++, over a byte vector.
#ifndef KOV_TESTS_FUZZ_HOB_REFERENCE_H
#define KOV_TESTS_FUZZ_HOB_REFERENCE_H

#include "firmware/foundation/PiTypes.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kov::fuzz {

struct RefHob {
  size_t Offset;
  uint16_t Type;
  uint16_t Length;
};

struct RefItem {
  uint32_t Signature;
  uint32_t Version;
  EFI_GUID Guid;
  uint32_t DataOffset;
  uint32_t DataSize;
};

struct RefBlock {
  EFI_STATUS Status = EFI_NOT_FOUND;
  size_t HobOffset = 0;
  uint32_t BlockSize = 0;
  uint32_t TotalSize = 0;
  uint32_t SkuValue = 0;
  EFI_GUID SkuGuid = {};
  std::string SkuName;
  std::vector<RefItem> Items;
};

// The HOBs of the list up to and including the end marker; Status EFI_SUCCESS when the walk
// reached the end marker, EFI_VOLUME_CORRUPTED when it stopped at a malformed HOB (Hobs then
// ends before it).
struct RefWalk {
  EFI_STATUS Status;
  std::vector<RefHob> Hobs;
};

RefWalk WalkHobList(const uint8_t *List, size_t Size);
// ValidateDatabaseBlock's verdict on Size bytes at Block, and what it describes.
RefBlock ValidateBlock(const uint8_t *Block, size_t Size);
// FindDatabaseBlock's verdict on a list.
RefBlock FindBlock(const uint8_t *List, size_t Size);

} // namespace kov::fuzz

#endif
