// A family description as board data: bytes-equal blobs share one pool entry whichever SKU
// stores them, the ranges come out ascending whatever the SKU order, and the bytes decode to
// the same SKUs, blobs and ranges.
#include "cli/board/Board.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

using namespace kov::cli;

// A parse failure is reported with its message but does not stop the test, since EXPECT_TRUE is
// not fatal. The empty description returned then keeps the caller from dereferencing an empty
// optional.
FamilyDescription Parse(const std::string &Text) {
  BoardResult Result = ParseBoardDescription(Text, "family.json", "");
  EXPECT_TRUE(Result.Family) << Result.Error;
  return Result.Family ? *Result.Family : FamilyDescription();
}

TEST(FamilyData, Encode_BytesEqualBlobs_StoredOnceWhereverTheyAre) {
  // SKU 1 replaces "a" with the bytes of default "b" and adds a copy of them under a new
  // GUID; SKU 2 keeps both defaults. Distinct byte strings: 01, 0202, 03 03 03 03 03.
  const FamilyDescription Family = Parse(R"({"format": "kovdb-board", "version": 2,
      "identify": {"source": "io", "port": "0x80", "width": 8},
      "defaults": [{"label": "a", "guid": "00000001-0000-4000-8000-000000000001", "hex": "01"},
                   {"label": "b", "guid": "00000002-0000-4000-8000-000000000002", "hex": "0202"}],
      "skus": [{"ids": ["9-20"], "value": 1, "name": "First",
                "blobs": [{"label": "a", "guid": "00000001-0000-4000-8000-000000000001", "hex": "0202"},
                          {"label": "c", "guid": "00000003-0000-4000-8000-000000000003", "hex": "0202"},
                          {"label": "d", "guid": "00000004-0000-4000-8000-000000000004", "hex": "0303030303"}]},
               {"ids": [3, 1], "value": 2},
               {"value": 3}],
      "fallback": 3})");
  const BoardFamilyData Data = FamilyDataOf(Family);
  ASSERT_EQ(Data.Skus.size(), 3u);
  // Entries of 4 bytes (0202 padded), 8 bytes (five 03s padded) and 4 bytes (01 padded).
  EXPECT_EQ(Data.Pool.size(), 16u);
  // Collects where the blobs of all SKUs start in the pool. The first SKU has four blobs but only
  // two offsets, because its a, b and c all hold 0202; the default a kept by the second SKU adds
  // the offset of 01.
  std::set<uint32_t> Offsets;
  for (const FamilySku &Sku : Data.Skus) {
    for (const FamilyBlobRef &Ref : Sku.Blobs) {
      Offsets.insert(Ref.Offset);
    }
  }
  EXPECT_EQ(Offsets.size(), 3u);
  // Blob 0 is the replaced a and blob 2 the added c, so sharing does not depend on the GUID. The
  // next check finds the same entry in the second SKU, whose blob 1 is the default b.
  EXPECT_EQ(Data.Skus[0].Blobs[0].Offset, Data.Skus[0].Blobs[2].Offset);
  EXPECT_EQ(Data.Skus[0].Blobs[0].Offset, Data.Skus[1].Blobs[1].Offset);
  // The IDs 3 and 1 of the second SKU stay two ranges, since 2 between them belongs to no SKU, and
  // both come before the 9-20 of the SKU listed first.
  ASSERT_EQ(Data.Ranges.size(), 3u);
  EXPECT_EQ(Data.Ranges[0].Low, 1u);
  EXPECT_EQ(Data.Ranges[1].Low, 3u);
  EXPECT_EQ(Data.Ranges[2].Low, 9u);
  EXPECT_EQ(Data.Ranges[2].High, 20u);
  // Sku is an index into Skus, not the SKU's value: the range 9-20 belongs to the SKU with value
  // 1, which stands at index 0.
  EXPECT_EQ(Data.Ranges[2].Sku, 0u);
  // The description names the fallback by its value, 3, while the data holds its index, 2. That
  // SKU lists no IDs, so it can be chosen only as the fallback.
  EXPECT_EQ(Data.Fallback, 2u);

  const std::vector<uint8_t> Bytes = EncodeFamilyBoardData(Family);
  BoardFamilyData Decoded;
  std::string Error;
  ASSERT_TRUE(DecodeBoardFamilyData(Bytes.data(), Bytes.size(), Decoded, Error)) << Error;
  // Encoding the decoded data again must give the same bytes, so decoding may lose nothing that
  // the encoder writes. The checks below compare single fields with the description, because a
  // mistake made alike in both directions would pass the round trip.
  EXPECT_EQ(EncodeBoardFamilyData(Decoded), Bytes);
  ASSERT_EQ(Decoded.Skus.size(), 3u);
  EXPECT_EQ(Decoded.Skus[0].Name, std::string("First"));
  // A SKU without a name decodes as having none, which is distinct from an empty name.
  EXPECT_FALSE(Decoded.Skus[2].Name);
  EXPECT_EQ(Decoded.Identify.Address, 0x80u);
  // The description gives no mask; the width of 8 bits yields 0xFF.
  EXPECT_EQ(Decoded.Identify.Mask, 0xFFu);
  ASSERT_EQ(Decoded.Skus[0].Blobs.size(), 4u);
  // The entry takes 8 bytes in the pool, but the reference gives back the 5 real ones without the
  // padding.
  EXPECT_EQ(FamilyBlobBytes(Decoded, Decoded.Skus[0].Blobs[3]),
            (std::vector<uint8_t>{3, 3, 3, 3, 3}));
}

TEST(FamilyData, EncodeVersion1_IsTheVersion1BoardDataOfItsBoard) {
  BoardResult Result = ParseBoardDescription(
      R"({"format": "kovdb-board", "version": 1, "sku": {"value": 5, "name": "Five"},
          "blobs": [{"guid": "00000001-0000-4000-8000-000000000001", "hex": "aa bb"}]})",
      "board.json", "");
  // One version 1 text parses into both forms, so the two encoders get the same input and their
  // results can be compared byte for byte.
  ASSERT_TRUE(Result.Board && Result.Family) << Result.Error;
  EXPECT_EQ(EncodeFamilyBoardData(*Result.Family), EncodeBoardData(*Result.Board));
}

} // namespace
