// The board data codec on the host: version-2 data written by hand read back member by member
// and encoded to the same bytes, the malformed inputs the loader refuses refused here too, and
// the identification HOB's data decoded.
#include "kovdb/boarddata/BoardDataCodec.h"

#include "firmware/include/BoardData.h"
#include "tests/firmware/board-loader/BoardDataCases.h"
#include "tests/firmware/foundation/GuardedMemory.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using kov::kovdb::BoardFamilyData;
using kov::test::BoardBytes;

bool Same(const EFI_GUID &Left, const EFI_GUID &Right) {
  return std::memcmp(&Left, &Right, sizeof(EFI_GUID)) == 0;
}

TEST(BoardFamilyDataTest, DecodeBoardFamilyData_SampleFamily_GivesBackEveryMemberAndItsBytes) {
  const kov::test::TEST_FAMILY Layout = kov::test::SampleFamily();
  const BoardBytes Data = kov::test::BuildFamilyData(Layout);
  BoardFamilyData Family;
  std::string Error;
  ASSERT_TRUE(kov::kovdb::DecodeBoardFamilyData(Data.data(), Data.size(), Family, Error)) << Error;

  EXPECT_EQ(Family.Version, 2u);
  EXPECT_EQ(Family.Identify.Source, kov::kovdb::IdSource::Cmos);
  EXPECT_EQ(Family.Identify.Address, 0x52u);
  EXPECT_EQ(Family.Identify.Mask, 0x0Fu);
  EXPECT_FALSE(Family.Fallback.has_value());
  ASSERT_EQ(Family.Ranges.size(), 3u);
  EXPECT_EQ(Family.Ranges[1].Low, 4u);
  EXPECT_EQ(Family.Ranges[1].High, 7u);
  EXPECT_EQ(Family.Ranges[1].Sku, 1u);
  EXPECT_EQ(Family.Pool.size(), 20u) << "four entries, the shared blob once";
  ASSERT_EQ(Family.Skus.size(), Layout.Skus.size());
  for (size_t Sku = 0; Sku < Layout.Skus.size(); Sku++) {
    const kov::test::TEST_SKU &Want = Layout.Skus[Sku];
    EXPECT_EQ(Family.Skus[Sku].Value, Want.Value) << Sku;
    EXPECT_EQ(Family.Skus[Sku].Guid.has_value(), Want.HasGuid) << Sku;
    EXPECT_EQ(Family.Skus[Sku].Name.value_or("(none)"), Want.HasName ? Want.Name : "(none)");
    ASSERT_EQ(Family.Skus[Sku].Blobs.size(), Want.Blobs.size()) << Sku;
    for (size_t Blob = 0; Blob < Want.Blobs.size(); Blob++) {
      EXPECT_TRUE(Same(Family.Skus[Sku].Blobs[Blob].Guid, Want.Blobs[Blob].Guid));
      EXPECT_EQ(kov::kovdb::FamilyBlobBytes(Family, Family.Skus[Sku].Blobs[Blob]),
                Want.Blobs[Blob].Bytes)
          << Sku << " " << Blob;
    }
  }
  EXPECT_EQ(kov::kovdb::EncodeBoardFamilyData(Family), Data);

  // Built blob by blob, in another order of calls, the pool comes out the same.
  BoardFamilyData Built;
  Built.Identify = Family.Identify;
  Built.Ranges = Family.Ranges;
  Built.Skus.resize(3);
  for (size_t Sku = 0; Sku < 3; Sku++) {
    Built.Skus[Sku].Value = Family.Skus[Sku].Value;
    Built.Skus[Sku].Guid = Family.Skus[Sku].Guid;
    Built.Skus[Sku].Name = Family.Skus[Sku].Name;
  }
  for (size_t Sku : {1u, 0u}) {
    for (const kov::test::TEST_BLOB &Blob : Layout.Skus[Sku].Blobs) {
      kov::kovdb::AddFamilyBlob(Built, Sku, Blob.Guid, Blob.Bytes);
    }
  }
  EXPECT_EQ(kov::kovdb::EncodeBoardFamilyData(Built), Data);
}

// The inputs the loader refuses (tests/firmware/board-loader), refused here too, each with the
// place named; each ends at a guard page, so a read past its end faults.
TEST(BoardFamilyDataTest, DecodeBoardFamilyData_MalformedAsTheLoaderSees_RefusedNamingTheOffset) {
  kov::test::GuardedPage Page;
  std::vector<std::pair<std::string, BoardBytes>> Inputs;
  for (const bool AdjustTotal : {false, true}) {
    for (size_t Length = 0; Length < kov::test::SAMPLE_FAMILY_SIZE; Length++) {
      Inputs.push_back({"length " + std::to_string(Length) + (AdjustTotal ? " adjusted" : ""),
                        kov::test::TruncatedFamily(Length, AdjustTotal)});
    }
  }
  for (const kov::test::BOARD_DATA_CORRUPTION &Corruption : kov::test::FamilyCorruptions()) {
    BoardBytes Data = kov::test::BuildFamilyData(kov::test::SampleFamily());
    Corruption.Apply(Data);
    Inputs.push_back({Corruption.Name, Data});
  }
  for (const auto &[Name, Data] : Inputs) {
    BoardFamilyData Family;
    std::string Error;
    const UINT8 *Placed = Data.empty() ? Page.Fence() : Page.PlaceAtTail(Data.data(), Data.size());
    EXPECT_FALSE(kov::kovdb::DecodeBoardFamilyData(Placed, Data.size(), Family, Error)) << Name;
    EXPECT_EQ(Error.rfind("offset 0x", 0), 0u) << Name << ": " << Error;
  }
}

// The version-3 sample read back SKU by SKU as what each stores, and encoded to the same bytes;
// every truncation and corruption the loader refuses refused here, naming the offset.
TEST(BoardFamilyDataTest, DecodeBoardFamilyData_Version3_ReadsWhatTheLoaderStoresOrRefuses) {
  const BoardBytes Data = kov::test::BuildDeltaFamilyData(kov::test::SampleDeltaFamily());
  BoardFamilyData Family;
  std::string Error;
  ASSERT_TRUE(kov::kovdb::DecodeBoardFamilyData(Data.data(), Data.size(), Family, Error)) << Error;
  EXPECT_EQ(Family.Version, 3u);
  EXPECT_EQ(kov::kovdb::EncodeBoardFamilyData(Family), Data);
  const std::vector<std::vector<BoardBytes>> Stored = {
      {{0x5A}, {0x10, 0x20, 0x30, 0x40}, {1, 2, 3, 4, 5, 6}}, {{0x5A}, {7, 8, 9}, {0x5A}}, {}};
  const std::vector<std::vector<UINT8>> Guids = {{1, 2, 3}, {1, 2, 5}, {}};
  ASSERT_EQ(Family.Skus.size(), 3u);
  for (size_t Sku = 0; Sku < 3; ++Sku) {
    ASSERT_EQ(Family.Skus[Sku].Blobs.size(), Stored[Sku].size()) << Sku;
    for (size_t Blob = 0; Blob < Stored[Sku].size(); ++Blob) {
      EXPECT_EQ(kov::kovdb::FamilyBlobBytes(Family, Family.Skus[Sku].Blobs[Blob]),
                Stored[Sku][Blob])
          << Sku << " " << Blob;
      EXPECT_TRUE(Same(Family.Skus[Sku].Blobs[Blob].Guid, kov::test::CaseGuid(Guids[Sku][Blob])));
    }
  }

  kov::test::GuardedPage Page;
  std::vector<std::pair<std::string, BoardBytes>> Inputs;
  for (const bool AdjustTotal : {false, true}) {
    for (size_t Length = 0; Length < kov::test::SAMPLE_DELTA_FAMILY_SIZE; Length++) {
      Inputs.push_back({"length " + std::to_string(Length) + (AdjustTotal ? " adjusted" : ""),
                        kov::test::TruncatedDeltaFamily(Length, AdjustTotal)});
    }
  }
  for (const kov::test::BOARD_DATA_CORRUPTION &Corruption :
       kov::test::DeltaFamilyCorruptions()) {
    BoardBytes Body = Data;
    Corruption.Apply(Body);
    Inputs.push_back({Corruption.Name, Body});
  }
  for (const auto &[Name, Body] : Inputs) {
    BoardFamilyData Refused;
    const UINT8 *Placed = Body.empty() ? Page.Fence() : Page.PlaceAtTail(Body.data(), Body.size());
    EXPECT_FALSE(kov::kovdb::DecodeBoardFamilyData(Placed, Body.size(), Refused, Error)) << Name;
    EXPECT_EQ(Error.rfind("offset 0x", 0), 0u) << Name << ": " << Error;
  }
}

TEST(BoardFamilyDataTest, DecodeBoardIdentity_HobData_ReadOrRefusedWithTheField) {
  BOARD_IDENTITY Identity = {};
  Identity.Version = BOARD_IDENTITY_VERSION;
  Identity.Source = BOARD_ID_SOURCE_FW_CFG;
  Identity.Raw = 0x1F;
  Identity.Flags = BOARD_IDENTITY_FLAG_ID | BOARD_IDENTITY_FLAG_SKU | BOARD_IDENTITY_FLAG_FALLBACK;
  Identity.Id = 0x1F;
  Identity.SkuIndex = 2;
  Identity.SkuValue = 0xB0;
  std::memcpy(Identity.SkuName, "KovEvb-B0", 9);
  Identity.Reason = BOARD_IDENTITY_FALLBACK;
  const UINT8 *Bytes = reinterpret_cast<const UINT8 *>(&Identity);
  kov::kovdb::BoardIdentity Decoded;
  std::string Error;
  ASSERT_TRUE(kov::kovdb::DecodeBoardIdentity(Bytes, sizeof(Identity), Decoded, Error)) << Error;
  EXPECT_EQ(Decoded.Raw, 0x1Fu);
  EXPECT_EQ(Decoded.SkuIndex, 2u);
  EXPECT_EQ(Decoded.SkuName, "KovEvb-B0");
  EXPECT_EQ(kov::kovdb::BoardIdentitySourceName(Decoded.Source), "fw-cfg");
  EXPECT_EQ(kov::kovdb::BoardIdentityReasonName(Decoded.Reason), "fallback");

  const struct {
    const char *Name;
    size_t Offset;
    UINT8 Value;
    const char *Message;
  } Bad[] = {
      {"version 2", 0x00, 2, "offset 0x0: version 2 (this kovdb reads version 1)"},
      {"source 5", 0x04, 5, "offset 0x4: unknown source 5"},
      {"unknown flag", 0x0C, 0x0F, "offset 0xC: unknown flags 0x0000000F"},
      {"reason 4", 0x2C, 4, "offset 0x2C: unknown reason 4"},
      {"byte after the name's NUL", 0x1C + 12, 'x',
       "offset 0x1C: the SKU name is not NUL-terminated and zero-padded in 16 bytes"},
  };
  for (const auto &Case : Bad) {
    BOARD_IDENTITY Broken = Identity;
    reinterpret_cast<UINT8 *>(&Broken)[Case.Offset] = Case.Value;
    EXPECT_FALSE(kov::kovdb::DecodeBoardIdentity(reinterpret_cast<const UINT8 *>(&Broken),
                                                 sizeof(Broken), Decoded, Error))
        << Case.Name;
    EXPECT_EQ(Error.rfind("offset 0x", 0), 0u) << Case.Name << ": " << Error;
    EXPECT_EQ(Error, Case.Message);
  }
  EXPECT_FALSE(kov::kovdb::DecodeBoardIdentity(Bytes, sizeof(Identity) - 1, Decoded, Error));
  EXPECT_EQ(Error, "offset 0x0: 47 bytes, the identification takes 48");
}

} // namespace
