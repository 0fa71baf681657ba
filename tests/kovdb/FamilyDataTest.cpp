// A family description as board data: bytes-equal blobs share one pool entry whichever SKU
// stores them, the ranges come out ascending whatever the SKU order, and the bytes decode to
// the same SKUs, blobs and ranges. And the boot's check of the loader's identification HOB
// against the description: each way the HOB can be wrong fails it, naming what is wrong.
#include "firmware/include/BoardData.h"
#include "kovdb/boarddata/Codec.h"
#include "kovdb/description/Description.h"
#include "kovdb/module/Module.h"
#include "kovdb/report/Report.h"
#include "host/support/GuidText.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

using namespace kov::kovdb;

// Parses a description that the test expects to be good. A helper that returns a value cannot use
// ASSERT, so a parse error is recorded as a failure with the parser's text and an empty family is
// returned. The caller then goes on, which is why the tests assert the counts before they index.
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
  // Checked first as a structure, before any encoding, so that a wrong pool or range shows up here
  // and not as a difference in bytes.
  const BoardFamilyData Data = FamilyDataOf(Family);
  ASSERT_EQ(Data.Skus.size(), 3u);
  // Entries of 4 bytes (0202 padded), 8 bytes (five 03s padded) and 4 bytes (01 padded).
  EXPECT_EQ(Data.Pool.size(), 16u);
  // The SKUs hold 4, 2 and 2 blobs, defaults included. These eight references must lead to just
  // three offsets, one for each distinct byte string.
  std::set<uint32_t> Offsets;
  for (const FamilySku &Sku : Data.Skus) {
    for (const FamilyBlobRef &Ref : Sku.Blobs) {
      Offsets.insert(Ref.Offset);
    }
  }
  EXPECT_EQ(Offsets.size(), 3u);
  // Blob 0 of the first SKU is its replaced "a", which keeps the default's place, and blob 2 is
  // its added "c". Both hold 0202, as does the default "b" that the second SKU keeps at position
  // 1.
  EXPECT_EQ(Data.Skus[0].Blobs[0].Offset, Data.Skus[0].Blobs[2].Offset);
  EXPECT_EQ(Data.Skus[0].Blobs[0].Offset, Data.Skus[1].Blobs[1].Offset);
  ASSERT_EQ(Data.Ranges.size(), 3u);
  // The description gives 9-20, then 3, then 1. Sorting moves the ranges but not the SKUs, so the
  // range that is now last must still point to SKU 0.
  EXPECT_EQ(Data.Ranges[0].Low, 1u);
  EXPECT_EQ(Data.Ranges[1].Low, 3u);
  EXPECT_EQ(Data.Ranges[2].Low, 9u);
  EXPECT_EQ(Data.Ranges[2].High, 20u);
  EXPECT_EQ(Data.Ranges[2].Sku, 0u);
  // The description names the fallback by its value, 3, while the data holds the index of that
  // SKU, which is 2.
  EXPECT_EQ(Data.Fallback, 2u);

  const std::vector<uint8_t> Bytes = EncodeFamilyBoardData(Family);
  BoardFamilyData Decoded;
  std::string Error;
  ASSERT_TRUE(DecodeBoardFamilyData(Bytes.data(), Bytes.size(), Decoded, Error)) << Error;
  // Encoding the decoded data again must give the same bytes, which shows that decoding lost
  // nothing that the encoder writes.
  EXPECT_EQ(EncodeBoardFamilyData(Decoded), Bytes);
  ASSERT_EQ(Decoded.Skus.size(), 3u);
  EXPECT_EQ(Decoded.Skus[0].Name, std::string("First"));
  // A SKU without a name decodes to no name at all.
  EXPECT_FALSE(Decoded.Skus[2].Name);
  EXPECT_EQ(Decoded.Identify.Address, 0x80u);
  // The description gives only a width of 8 bits and no mask, so the mask comes out covering the
  // whole byte.
  EXPECT_EQ(Decoded.Identify.Mask, 0xFFu);
  ASSERT_EQ(Decoded.Skus[0].Blobs.size(), 4u);
  // The entry takes 8 bytes in the pool, but the blob must come back with its own 5 bytes, without
  // the padding.
  EXPECT_EQ(FamilyBlobBytes(Decoded, Decoded.Skus[0].Blobs[3]),
            (std::vector<uint8_t>{3, 3, 3, 3, 3}));
}

// Version 3 stores what version 2 stores, SKU by SKU and blob by blob, for families that keep,
// replace (with another default's bytes too), remove and add, and for the example family; its
// bytes decode to the same SKUs and encode back unchanged.
TEST(FamilyData, EncodeVersion3_EachSkuStoresWhatVersion2Stores) {
  // In the first shape the third SKU replaces the default "e" by label while giving it a new GUID.
  // The second shape lists one blob twice with the same GUID and bytes, so sharing items must not
  // leave a SKU with fewer blobs than version 2 gives it.
  const std::string Shapes[] = {
      R"({"format": "kovdb-board", "version": 2,
      "identify": {"source": "io", "port": "0x80", "width": 8},
      "defaults": [{"label": "a", "guid": "00000001-0000-4000-8000-000000000001", "hex": "01"},
                   {"label": "b", "guid": "00000002-0000-4000-8000-000000000002", "hex": "0202"},
                   {"label": "e", "guid": "00000005-0000-4000-8000-000000000005", "hex": "05"}],
      "skus": [{"ids": ["9-20"], "value": 1, "name": "First", "remove": ["e"],
                "blobs": [{"label": "a", "guid": "00000001-0000-4000-8000-000000000001", "hex": "0202"},
                          {"label": "c", "guid": "00000003-0000-4000-8000-000000000003", "hex": "0202"},
                          {"label": "d", "guid": "00000004-0000-4000-8000-000000000004", "hex": "0303030303"}]},
               {"ids": [3, 1], "value": 2, "remove": ["b", "a"]},
               {"ids": [4], "value": 4,
                "blobs": [{"label": "e", "guid": "00000006-0000-4000-8000-000000000006", "hex": "0202"},
                          {"label": "c", "guid": "00000003-0000-4000-8000-000000000003", "hex": "0202"}]},
               {"value": 3}],
      "fallback": 3})",
      R"({"format": "kovdb-board", "version": 1, "sku": {"value": 5},
          "blobs": [{"guid": "00000001-0000-4000-8000-000000000001", "hex": "aa bb"},
                    {"guid": "00000001-0000-4000-8000-000000000001", "hex": "aa bb"}]})",
  };
  std::vector<FamilyDescription> Families;
  for (const std::string &Text : Shapes) {
    Families.push_back(Parse(Text));
  }
  BoardResult Example = LoadBoardDescription(KOV_SOURCE_DIR "/examples/family-board.json");
  ASSERT_TRUE(Example.Family) << Example.Error;
  Families.push_back(*Example.Family);
  for (const FamilyDescription &Family : Families) {
    // Version 2 is the reference and is used as built. Version 3 goes through its bytes first, so
    // the comparison below covers its encoder and decoder as well.
    const BoardFamilyData Two = FamilyDataOf(Family);
    const BoardFamilyData Three = FamilyDataV3Of(Family);
    const std::vector<uint8_t> Bytes = EncodeBoardFamilyData(Three);
    BoardFamilyData Decoded;
    std::string Error;
    ASSERT_TRUE(DecodeBoardFamilyData(Bytes.data(), Bytes.size(), Decoded, Error)) << Error;
    EXPECT_EQ(Decoded.Version, 3u);
    EXPECT_EQ(EncodeBoardFamilyData(Decoded), Bytes);
    // Asserted, as the blob counts are below, because the loops index both sides by the counts of
    // version 2.
    ASSERT_EQ(Decoded.Skus.size(), Two.Skus.size());
    EXPECT_EQ(Decoded.Ranges.size(), Two.Ranges.size());
    EXPECT_EQ(Decoded.Fallback, Two.Fallback);
    for (size_t Sku = 0; Sku < Two.Skus.size(); ++Sku) {
      ASSERT_EQ(Decoded.Skus[Sku].Blobs.size(), Two.Skus[Sku].Blobs.size()) << Sku;
      EXPECT_EQ(Decoded.Skus[Sku].Name, Two.Skus[Sku].Name) << Sku;
      for (size_t Blob = 0; Blob < Two.Skus[Sku].Blobs.size(); ++Blob) {
        EXPECT_TRUE(kov::support::GuidEqual(Decoded.Skus[Sku].Blobs[Blob].Guid, Two.Skus[Sku].Blobs[Blob].Guid))
            << Sku << " " << Blob;
        // Each reference is resolved against the data it belongs to, since its offset means
        // something only in that pool. Bytes are compared and not offsets, because the two
        // versions may lay out their pools differently.
        EXPECT_EQ(FamilyBlobBytes(Decoded, Decoded.Skus[Sku].Blobs[Blob]),
                  FamilyBlobBytes(Two, Two.Skus[Sku].Blobs[Blob]))
            << Sku << " " << Blob;
      }
    }
  }
  // The first shape: three defaults (one removed by SKU 0), SKU 0's "a" replaced by the bytes
  // of "b" (pool shared), SKU 2's addition of "c" the same item as SKU 0's.
  const BoardFamilyData Three = FamilyDataV3Of(Families[0]);
  EXPECT_EQ(Three.DefaultCount, 3u);
  EXPECT_EQ(Three.Items.size(), 7u) << "3 defaults, a by 0202, c, d, e by 0202 under GUID 6";
  // Item 3 is "a" with the bytes 0202 and item 1 is the default "b". They are two items, as their
  // GUIDs differ, but they share one pool entry.
  EXPECT_EQ(Three.Items[3].Offset, Three.Items[1].Offset);
  // SKU 0 has two deltas on defaults, "a" replaced and "e" removed, so its delta 2 is the first
  // addition, "c". The last delta of SKU 2 is its own "c", and both must name the same item.
  EXPECT_EQ(Three.Skus[2].Deltas.back().Item, Three.Skus[0].Deltas[2].Item);
  // Only the two removals take a delta; the kept default "e" takes none. The description removes
  // "b" before "a", yet default 0, "a", must come first.
  EXPECT_EQ(Three.Skus[1].Deltas.size(), 2u);
  EXPECT_EQ(Three.Skus[1].Deltas[0].Default, 0u) << "removals by ascending default";
}

TEST(FamilyData, EncodeVersion1_IsTheVersion1BoardDataOfItsBoard) {
  // A version 1 description yields both a board and a family. Encoding the family must give byte
  // for byte what the single-board encoder gives, so both results are asserted before they are
  // dereferenced.
  BoardResult Result = ParseBoardDescription(
      R"({"format": "kovdb-board", "version": 1, "sku": {"value": 5, "name": "Five"},
          "blobs": [{"guid": "00000001-0000-4000-8000-000000000001", "hex": "aa bb"}]})",
      "board.json", "");
  ASSERT_TRUE(Result.Board && Result.Family) << Result.Error;
  EXPECT_EQ(EncodeFamilyBoardData(*Result.Family), EncodeBoardData(*Result.Board));
}

TEST(IdentityCheck, LoaderHob_PassesOnlyWhenItSaysWhatTheDescriptionMeans) {
  // IDs 1 and 2-3; "Two" is the fallback.
  const FamilyDescription Family = Parse(R"({"format": "kovdb-board", "version": 2,
      "identify": {"source": "cmos", "offset": "0x52", "mask": "0x0F"},
      "skus": [{"ids": [1], "value": 16, "name": "One"}, {"ids": ["2-3"], "value": 32, "name": "Two"}],
      "fallback": "Two"})");
  const FamilyDescription NoFallback = Parse(R"({"format": "kovdb-board", "version": 2,
      "identify": {"source": "cmos", "offset": "0x52", "mask": "0x0F"},
      "skus": [{"ids": [1], "value": 16, "name": "One"}]})");
  // What the loader publishes for an ID: matched, the fallback, or nothing chosen.
  auto Hob = [](uint32_t Id, uint32_t Sku, uint32_t Value, const std::string &Name,
                uint32_t Reason) {
    BoardIdentity Identity;
    Identity.Version = BOARD_IDENTITY_VERSION;
    Identity.Source = BOARD_ID_SOURCE_CMOS;
    // Sets high bits that the description's mask 0x0F drops, so the raw value differs from the ID:
    // for ID 3 it is 0xF3, and 0xF3 & 0x0F is 3.
    Identity.Raw = 0xF0 | Id;
    Identity.Id = Id;
    Identity.Flags = BOARD_IDENTITY_FLAG_ID;
    Identity.Reason = Reason;
    // Without a chosen SKU the flag stays clear and the index, value and name are left as they
    // were constructed.
    if (Sku != BOARD_IDENTITY_NO_SKU) {
      Identity.Flags |= BOARD_IDENTITY_FLAG_SKU;
      Identity.SkuIndex = Sku;
      Identity.SkuValue = Value;
      Identity.SkuName = Name;
    }
    // The fallback is told twice, by the reason and by this flag. The cases below change one
    // without the other, and the check must notice each mismatch.
    if (Reason == BOARD_IDENTITY_FALLBACK) {
      Identity.Flags |= BOARD_IDENTITY_FLAG_FALLBACK;
    }
    return Identity;
  };
  // ID 3 lies in the range 2-3 of SKU 1, while ID 7 lies in no range and reaches the same SKU as
  // the fallback. Only the ID, the raw value, the reason and the flag tell these two HOBs apart.
  const BoardIdentity Matched = Hob(3, 1, 32, "Two", BOARD_IDENTITY_MATCHED);
  const BoardIdentity Fallback = Hob(7, 1, 32, "Two", BOARD_IDENTITY_FALLBACK);
  const BoardIdentity Nothing = Hob(7, BOARD_IDENTITY_NO_SKU, 0, "", BOARD_IDENTITY_NO_MATCH);
  // Takes the HOB by value, so each case changes its own copy and the shared ones stay correct for
  // the other cases.
  auto With = [](BoardIdentity Identity, auto Change) {
    Change(Identity);
    return Identity;
  };
  // Each failing case departs from a HOB that would pass, mostly in a single field. In "another
  // ID" the board has ID 2 and the HOB says 3: both belong to SKU 1, so only the ID itself gives
  // it away. The HOB in "no SKU where the fallback holds" has the content of the one that passes
  // under "nothing chosen"; it fails here because this family has a fallback.
  const struct {
    const char *Name;
    const FamilyDescription *Family;
    // The ID the board was given, from which the check works out the SKU and the reason to expect.
    uint32_t BoardId;
    // All the identification HOBs found; exactly one is right, so none and two both fail.
    std::vector<BoardIdentity> Hobs;
    const char *Problem; // null: the check passes
  } Cases[] = {
      {"matched", &Family, 3, {Matched}, nullptr},
      {"fallback", &Family, 7, {Fallback}, nullptr},
      {"nothing chosen", &NoFallback, 7, {Nothing}, nullptr},
      {"no HOB", &Family, 3, {}, "0 found"},
      {"two HOBs", &Family, 3, {Matched, Matched}, "2 found"},
      {"another source",
       &Family,
       3,
       {With(Matched, [](BoardIdentity &I) { I.Source = BOARD_ID_SOURCE_IO; })},
       "source io"},
      {"another ID", &Family, 2, {Matched}, "expected otherwise: ID 3"},
      {"no ID read",
       &Family,
       3,
       {With(Matched, [](BoardIdentity &I) { I.Flags &= ~BOARD_IDENTITY_FLAG_ID; })},
       "no ID read"},
      {"another SKU", &Family, 1, {Hob(1, 1, 32, "Two", BOARD_IDENTITY_MATCHED)}, "SKU 1"},
      {"the SKU's value differs",
       &Family,
       3,
       {With(Matched, [](BoardIdentity &I) { I.SkuValue = 33; })},
       "SKU 1"},
      {"the SKU's name differs",
       &Family,
       3,
       {With(Matched, [](BoardIdentity &I) { I.SkuName = "Tw"; })},
       "SKU 1"},
      {"matched called the fallback",
       &Family,
       3,
       {With(Matched, [](BoardIdentity &I) { I.Flags |= BOARD_IDENTITY_FLAG_FALLBACK; })},
       "marked as the fallback"},
      {"the fallback not marked",
       &Family,
       7,
       {With(Fallback, [](BoardIdentity &I) { I.Flags &= ~BOARD_IDENTITY_FLAG_FALLBACK; })},
       "not marked as the fallback"},
      {"the fallback called matched",
       &Family,
       7,
       {With(Fallback, [](BoardIdentity &I) { I.Reason = BOARD_IDENTITY_MATCHED; })},
       "reason matched"},
      {"no SKU where the fallback holds",
       &Family,
       7,
       {Hob(7, BOARD_IDENTITY_NO_SKU, 0, "", BOARD_IDENTITY_NO_MATCH)},
       "SKU none"},
      {"a SKU where none holds",
       &NoFallback,
       7,
       {Hob(7, 0, 16, "One", BOARD_IDENTITY_FALLBACK)},
       "SKU 0 chosen"},
      {"no ID said where one was read",
       &NoFallback,
       7,
       {With(Nothing, [](BoardIdentity &I) { I.Reason = BOARD_IDENTITY_NO_ID; })},
       "reason no-id"},
  };
  for (const auto &Case : Cases) {
    const Check Result = IdentityCheck(*Case.Family, Case.BoardId, Case.Hobs);
    EXPECT_EQ(Result.Passed, Case.Problem == nullptr) << Case.Name << ": " << Result.Detail;
    if (Case.Problem != nullptr) {
      // Failing is not enough: the detail must contain the expected words, or a case could fail
      // for some other reason and go unnoticed.
      EXPECT_NE(Result.Detail.find(Case.Problem), std::string::npos)
          << Case.Name << ": " << Result.Detail;
    }
  }
}

} // namespace
