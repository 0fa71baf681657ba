// Item-by-item comparison of two databases: a table of A/B pairs and the listing each gives.
#include "kovdb/report/DatabaseDiff.h"

#include "kovdb/io/TextFormat.h"
#include "tests/kovdb/HobListBuilder.h"

#include <gtest/gtest.h>

namespace {

using namespace kov::kovdb;
using namespace kov::test;

// Builds a database directly in memory. Each pair gives the seed of an item's GUID and its data,
// and the item's index is its place in the list. The SKU GUID is the same in every call, so two
// databases differ in it only when a test changes it afterwards.
DecodedDatabase Database(const std::vector<std::pair<uint32_t, Bytes>> &Items,
                         uint32_t SkuValue = 1, const std::string &Name = "Board") {
  DecodedDatabase Result;
  Result.SkuValue = SkuValue;
  Result.SkuGuid = MakeGuid(0x5C0);
  Result.SkuName = Name;
  for (size_t Index = 0; Index < Items.size(); ++Index) {
    DecodedItem Item;
    Item.Index = static_cast<uint32_t>(Index);
    Item.Guid = MakeGuid(Items[Index].first);
    Item.Data = Items[Index].second;
    Result.Items.push_back(Item);
  }
  return Result;
}

// One line per item: change, positions in A and B, GUID's Data1 and occurrence, moved mark.
std::string Listing(const DatabaseDifference &Difference) {
  std::string Text;
  for (const ItemDifference &Item : Difference.Items) {
    // Indexed by the enumerator's value, so the order here must follow ItemChange. A reordered or
    // new enumerator would print a wrong name or read past the array.
    const char *Names[] = {"same", "changed", "added", "removed"};
    // A side without the item prints "-", so "added ->1 2#0" is an item absent from A, at 1 in B,
    // with Data1 2, first occurrence.
    Text += std::string(Names[static_cast<int>(Item.Change)]) + " " +
            (Item.InA ? std::to_string(Item.IndexA) : "-") + ">" +
            (Item.InB ? std::to_string(Item.IndexB) : "-") + " " + std::to_string(Item.Guid.Data1) +
            "#" + std::to_string(Item.Occurrence) + (Item.Moved ? " moved" : "");
    // For data that only grew, the offset is the length of the shorter side: {1, 2} against {1, 2,
    // 3} gives 2.
    if (Item.Change == ItemChange::Changed) {
      Text += " at " + std::to_string(Item.FirstDifference);
    }
    Text += "; ";
  }
  return Text;
}

TEST(DatabaseDiff, CompareDatabases_Pairs_GiveTheListing) {
  struct Case {
    const char *Name;
    DecodedDatabase A;
    DecodedDatabase B;
    const char *Expected;
    bool Identical;
  };
  // Items pair by GUID and occurrence, not by position, so a repeated GUID is matched first with
  // first, second with second. "Moved" means that the two indexes differ: removing the middle of
  // three items marks the last one moved, 2 to 1, though its order among the remaining items is
  // unchanged.
  const Case Cases[] = {
      {"identical", Database({{1, {1}}, {2, {2, 2}}}), Database({{1, {1}}, {2, {2, 2}}}),
       "same 0>0 1#0; same 1>1 2#0; ", true},
      {"changed byte", Database({{1, {1, 2, 3}}}), Database({{1, {1, 9, 3}}}),
       "changed 0>0 1#0 at 1; ", false},
      {"grown", Database({{1, {1, 2}}}), Database({{1, {1, 2, 3}}}), "changed 0>0 1#0 at 2; ",
       false},
      {"added at the end", Database({{1, {1}}}), Database({{1, {1}}, {2, {2}}}),
       "same 0>0 1#0; added ->1 2#0; ", false},
      {"removed in the middle", Database({{1, {1}}, {2, {2}}, {3, {3}}}),
       Database({{1, {1}}, {3, {3}}}), "same 0>0 1#0; removed 1>- 2#0; same 2>1 3#0 moved; ",
       false},
      {"swapped", Database({{1, {1}}, {2, {2}}}), Database({{2, {2}}, {1, {1}}}),
       "same 1>0 2#0 moved; same 0>1 1#0 moved; ", false},
      {"second occurrence changed", Database({{1, {1}}, {1, {2}}}), Database({{1, {1}}, {1, {3}}}),
       "same 0>0 1#0; changed 1>1 1#1 at 0; ", false},
      {"second occurrence removed", Database({{1, {1}}, {1, {2}}}), Database({{1, {1}}}),
       "same 0>0 1#0; removed 1>- 1#1; ", false},
      {"everything replaced", Database({{1, {1}}}), Database({{2, {1}}}),
       "removed 0>- 1#0; added ->0 2#0; ", false},
  };
  for (const Case &Entry : Cases) {
    DatabaseDifference Difference = CompareDatabases(Entry.A, Entry.B);
    EXPECT_EQ(Listing(Difference), Entry.Expected) << Entry.Name;
    // Checked apart from the listing because "same" on every line is not enough: the swapped pair
    // has equal items and still is not identical.
    EXPECT_EQ(Difference.Identical(), Entry.Identical) << Entry.Name;
  }
}

TEST(DatabaseDiff, CompareDatabases_SkuFields_EachReported) {
  DecodedDatabase A = Database({{1, {1}}});
  DecodedDatabase B = Database({{1, {1}}}, 2, "Other");
  DatabaseDifference Difference = CompareDatabases(A, B);
  EXPECT_TRUE(Difference.SkuValueDiffers);
  EXPECT_TRUE(Difference.SkuNameDiffers);
  EXPECT_FALSE(Difference.SkuGuidDiffers);
  EXPECT_FALSE(Difference.Identical());
  // Starts again from A, so that the flipped bit in the GUID's last byte is the only difference
  // left.
  B = A;
  B.SkuGuid.Data4[7] ^= 1;
  EXPECT_TRUE(CompareDatabases(A, B).SkuGuidDiffers);
}

} // namespace
