/*
 * Pairs the items of two decoded databases and returns one list covering both. CompareDatabases
 * first walks B, looks up each item's partner in A, stores the outcome in FromB and marks the
 * partner in MatchedInA. It then walks A to merge: unmarked items become removals, while marked
 * ones pull the pending entries of FromB into the result. Identical reads that finished result.
 */
#include "kovdb/report/DatabaseDiff.h"

#include "kovdb/io/Io.h"

#include <algorithm>

namespace kov::kovdb {

namespace {

// The index of the item stored under Guid for the Occurrence-th time, or Items.size().
size_t FindOccurrence(const std::vector<DecodedItem> &Items, const EFI_GUID &Guid,
                      uint32_t Occurrence) {
  uint32_t Seen = 0;
  for (size_t Index = 0; Index < Items.size(); ++Index) {
    if (GuidEqual(Items[Index].Guid, Guid)) {
      if (Seen == Occurrence) {
        return Index;
      }
      ++Seen;
    }
  }
  return Items.size();
}

} // namespace

bool DatabaseDifference::Identical() const {
  if (SkuValueDiffers || SkuGuidDiffers || SkuNameDiffers) {
    return false;
  }
  // std::all_of is true for an empty list, so two databases without items are identical once the
  // SKU fields agree.
  return std::all_of(Items.begin(), Items.end(), [](const ItemDifference &Item) {
    return Item.Change == ItemChange::Same && !Item.Moved;
  });
}

DatabaseDifference CompareDatabases(const DecodedDatabase &A, const DecodedDatabase &B) {
  DatabaseDifference Result;
  Result.SkuValueDiffers = A.SkuValue != B.SkuValue;
  Result.SkuGuidDiffers = !GuidEqual(A.SkuGuid, B.SkuGuid);
  Result.SkuNameDiffers = A.SkuName != B.SkuName;

  std::vector<bool> MatchedInA(A.Items.size(), false);
  std::vector<ItemDifference> FromB;
  for (size_t IndexB = 0; IndexB < B.Items.size(); ++IndexB) {
    const DecodedItem &ItemB = B.Items[IndexB];
    ItemDifference Difference;
    Difference.Guid = ItemB.Guid;
    Difference.Occurrence = OccurrenceOf(B.Items, IndexB);
    Difference.InB = true;
    Difference.IndexB = static_cast<uint32_t>(IndexB);
    Difference.SizeB = static_cast<uint32_t>(ItemB.Data.size());
    size_t IndexA = FindOccurrence(A.Items, ItemB.Guid, Difference.Occurrence);
    if (IndexA == A.Items.size()) {
      Difference.Change = ItemChange::Added;
    } else {
      const DecodedItem &ItemA = A.Items[IndexA];
      MatchedInA[IndexA] = true;
      Difference.InA = true;
      Difference.IndexA = static_cast<uint32_t>(IndexA);
      Difference.SizeA = static_cast<uint32_t>(ItemA.Data.size());
      // Positions are absolute: with A = {x, y} and B = {n, x, y}, both x and y count as moved.
      Difference.Moved = IndexA != IndexB;
      // Given both ends, std::mismatch stops with the shorter item. For 4 bytes against the same 4
      // plus 2 more, first reaches A's end but second does not reach B's, so the pair is changed
      // with FirstDifference 4.
      auto Mismatch =
          std::mismatch(ItemA.Data.begin(), ItemA.Data.end(), ItemB.Data.begin(), ItemB.Data.end());
      if (Mismatch.first != ItemA.Data.end() || Mismatch.second != ItemB.Data.end()) {
        Difference.Change = ItemChange::Changed;
        Difference.FirstDifference = static_cast<uint32_t>(Mismatch.first - ItemA.Data.begin());
      }
    }
    FromB.push_back(Difference);
  }

  // Removed items of A go before the first item of B that follows them in A's order, so the
  // listing reads like a merge of both.
  size_t NextB = 0;
  for (size_t IndexA = 0; IndexA < A.Items.size(); ++IndexA) {
    if (MatchedInA[IndexA]) {
      // B's items up to and including this item's partner, unless the partner came earlier.
      size_t Partner = 0;
      // InA must be tested too, since an added entry keeps the default IndexA of 0 and would pass
      // for the partner of A's item 0. The search ends because MatchedInA is set only for items
      // whose entry went into FromB.
      while (!(FromB[Partner].InA && FromB[Partner].IndexA == IndexA)) {
        ++Partner;
      }
      for (; NextB <= Partner; ++NextB) {
        Result.Items.push_back(FromB[NextB]);
      }
      continue;
    }
    ItemDifference Removed;
    Removed.Change = ItemChange::Removed;
    Removed.Guid = A.Items[IndexA].Guid;
    Removed.Occurrence = OccurrenceOf(A.Items, IndexA);
    Removed.InA = true;
    Removed.IndexA = static_cast<uint32_t>(IndexA);
    Removed.SizeA = static_cast<uint32_t>(A.Items[IndexA].Data.size());
    Result.Items.push_back(Removed);
  }
  while (NextB < FromB.size()) {
    Result.Items.push_back(FromB[NextB++]);
  }
  return Result;
}

} // namespace kov::kovdb
