// Item-by-item comparison of two published databases (kovdb diff).
//
// Items are matched by GUID and by occurrence: the k-th item stored under a GUID in A is
// compared with the k-th item stored under that GUID in B, so a GUID stored twice is two
// separate items. A matched pair is "changed" when its bytes differ and "moved" when its
// position differs; an item of A without a partner is "removed", one of B "added".
#ifndef KOV_KOVDB_REPORT_DATABASE_DIFF_H
#define KOV_KOVDB_REPORT_DATABASE_DIFF_H

#include "kovdb/report/HobDecoder.h"

#include <cstdint>
#include <string>
#include <vector>

namespace kov::kovdb {

enum class ItemChange { Same, Changed, Added, Removed };

struct ItemDifference {
  ItemChange Change = ItemChange::Same;
  EFI_GUID Guid = {};
  uint32_t Occurrence = 0; // 0 for the first item under this GUID
  bool InA = false;
  uint32_t IndexA = 0;
  uint32_t SizeA = 0;
  bool InB = false;
  uint32_t IndexB = 0;
  uint32_t SizeB = 0;
  bool Moved = false;           // matched, at another position
  uint32_t FirstDifference = 0; // Changed: the first byte offset that differs
};

struct DatabaseDifference {
  bool SkuValueDiffers = false;
  bool SkuGuidDiffers = false;
  bool SkuNameDiffers = false;
  // Every item of both databases: B's order, with A's removed items where they stood.
  std::vector<ItemDifference> Items;
  // True when nothing differs (positions included).
  bool Identical() const;
};

DatabaseDifference CompareDatabases(const DecodedDatabase &A, const DecodedDatabase &B);

} // namespace kov::kovdb

#endif
