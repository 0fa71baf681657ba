// End of PEI: the database HOB that the module builds, read back from the HOB list with the
// reader and compared byte for byte with the published layout; the size limit; and each
// failure row of the callback with the state it leaves.
#include "tests/support/ScenarioFixture.h"

#include <cstring>

namespace kov::test {
namespace {

using kov::host::PeiService;

class PublicationScenario : public ScenarioFixture {
protected:
  void SetUp() override {
    ScenarioFixture::SetUp();
    if (!IsSkipped()) {
      ASSERT_NE(Boot(), nullptr);
    }
  }

  // The statuses End of PEI's callback returned, in order.
  std::vector<EFI_STATUS> CallbackStatuses() const {
    std::vector<EFI_STATUS> Statuses;
    for (const NotifyCall &Call : ModuleCallbacks()) {
      EXPECT_TRUE(Call.Returned);
      Statuses.push_back(Call.Status);
    }
    return Statuses;
  }
};

struct Board {
  const char *Name;
  const char *SkuName; // null: CreateSku without a name
  std::vector<UINT32> Sizes;
  bool RepeatGuid; // every blob under one GUID
};

TEST_P(PublicationScenario, EndOfPei_Boards_HobMatchesTheLayoutByteForByte) {
  const std::vector<Board> Boards = {
      {"OneItemOfFive", "five", {5}, false},
      {"ItemsOfThreeAndFour", "three-four", {3, 4}, false},
      {"SameGuidTwice", "twice", {8, 3}, true},
      {"NameOfFifteen", "abcdefghijklmno", {2}, false},
      {"NoName", nullptr, {6}, false},
      {"OneLargeBlob", "large", {4096}, false},
      {"ManyItems", "many", std::vector<UINT32>(100, 13), false},
  };
  for (const Board &Case : Boards) {
    SCOPED_TRACE(Case.Name);
    Restart();
    ASSERT_NE(Boot(), nullptr);
    std::vector<Blob> Blobs;
    for (size_t Index = 0; Index < Case.Sizes.size(); Index++) {
      const UINT32 Seed = static_cast<UINT32>(Index);
      Blobs.push_back(
          {TestGuid(Case.RepeatGuid ? 500 : 500 + Seed), Pattern(Case.Sizes[Index], Seed)});
    }
    const EFI_GUID SkuGuid = TestGuid(0xB0A);
    ASSERT_NO_FATAL_FAILURE(StoreBoard(0xB0A4D, SkuGuid, Case.SkuName, Blobs));
    const Bytes Before = HobList();

    EXPECT_EQ(SignalEndOfPei(), EFI_SUCCESS);
    EXPECT_EQ(CallbackStatuses(), std::vector<EFI_STATUS>{EFI_SUCCESS});
    const std::vector<PublishedDatabase> Hobs = DatabaseHobs();
    ASSERT_EQ(Hobs.size(), 1u);
    const PublishedDatabase &Hob = Hobs[0];

    const Bytes Expected = ExpectedBlock(0xB0A4D, SkuGuid, Case.SkuName ? Case.SkuName : "", Blobs,
                                         Emulator().PoisonByte());
    EXPECT_EQ(Hob.TotalSize, Expected.size());
    // The HOB was asked for 24 + TotalSize bytes; the Foundation rounds HOBs to 8.
    EXPECT_EQ(Hob.HobLength, (24 + Expected.size() + 7) & ~size_t(7));
    ASSERT_GE(Hob.Block.size(), Expected.size());
    EXPECT_EQ(Bytes(Hob.Block.begin(), Hob.Block.begin() + Expected.size()), Expected);
    // Nothing is written past TotalSize.
    EXPECT_EQ(Bytes(Hob.Block.begin() + Expected.size(), Hob.Block.end()),
              Bytes(Hob.Block.size() - Expected.size(), Emulator().PoisonByte()));
    // The HOB is the only thing added to the list.
    EXPECT_EQ(HobList().size(), Before.size() + Hob.HobLength);
  }
}

TEST_P(PublicationScenario, EndOfPei_OneItemOfFive_DescriptorAndBytesWhereTheLayoutSaysSo) {
  ASSERT_NO_FATAL_FAILURE(StoreBoard(1, TestGuid(1), "x", {{TestGuid(2), {1, 2, 3, 4, 5}}}));
  ASSERT_EQ(SignalEndOfPei(), EFI_SUCCESS);
  const std::vector<PublishedDatabase> Hobs = DatabaseHobs();
  ASSERT_EQ(Hobs.size(), 1u);
  EXPECT_EQ(Hobs[0].TotalSize, 109u);
  EXPECT_EQ(Hobs[0].HobLength, 136);
  ASSERT_EQ(Hobs[0].Items.size(), 1u);
  EXPECT_EQ(Hobs[0].Items[0].Signature, SIGNATURE_32('S', 'K', 'U', 'D'));
  EXPECT_EQ(Hobs[0].Items[0].Version, 1u);
  EXPECT_EQ(Hobs[0].Items[0].DataOffset, 104u);
  EXPECT_EQ(Bytes(Hobs[0].Block.begin() + 104, Hobs[0].Block.begin() + 109),
            (Bytes{1, 2, 3, 4, 5}));
}

TEST_P(PublicationScenario, EndOfPei_NothingToPublish_NoHobAndSuccess) {
  // No SKU record.
  const Bytes Empty = HobList();
  EXPECT_EQ(SignalEndOfPei(), EFI_SUCCESS);
  EXPECT_EQ(HobList(), Empty);
  EXPECT_EQ(CallbackStatuses(), std::vector<EFI_STATUS>{EFI_SUCCESS});
  // A SKU record without items: not even its identity is published.
  Restart();
  ASSERT_NE(Boot(), nullptr);
  ASSERT_EQ(CreateSku(1, nullptr, "bare"), EFI_SUCCESS);
  const Bytes Bare = HobList();
  EXPECT_EQ(SignalEndOfPei(), EFI_SUCCESS);
  EXPECT_EQ(HobList(), Bare);
  EXPECT_EQ(CallbackStatuses(), std::vector<EFI_STATUS>{EFI_SUCCESS});
}

TEST_P(PublicationScenario, EndOfPei_ItemsAddedAfterTheSignal_AreNotInTheHob) {
  const std::vector<Blob> Before = {{TestGuid(1), Pattern(7, 1)}};
  ASSERT_NO_FATAL_FAILURE(StoreBoard(1, TestGuid(9), "snapshot", Before));
  ASSERT_EQ(SignalEndOfPei(), EFI_SUCCESS);
  ASSERT_EQ(AddData(TestGuid(2), Pattern(3, 2)), EFI_SUCCESS);
  // The database keeps working after publication.
  EXPECT_EQ(GetData(TestGuid(2), 3).Status, EFI_SUCCESS);
  std::vector<PublishedDatabase> Hobs = DatabaseHobs();
  ASSERT_EQ(Hobs.size(), 1u);
  EXPECT_EQ(Hobs[0].Items.size(), 1u);
  // A second signal publishes a second snapshot; the first HOB is not changed.
  const Bytes FirstBlock = Hobs[0].Block;
  ASSERT_EQ(SignalEndOfPei(), EFI_SUCCESS);
  Hobs = DatabaseHobs();
  ASSERT_EQ(Hobs.size(), 2u);
  EXPECT_EQ(Hobs[0].Block, FirstBlock);
  EXPECT_EQ(Hobs[1].Items.size(), 2u);
}

struct CallbackFault {
  const char *Name;
  PeiService Service;
  EFI_STATUS Injected;
  EFI_STATUS Returned;
  bool Published;
};

TEST_P(PublicationScenario, EndOfPei_ServiceFaults_ReturnTheRowsStatusAndState) {
  const std::vector<CallbackFault> Cases = {
      {"LocatePpiNotFound", PeiService::LocatePpi, EFI_NOT_FOUND, EFI_NOT_FOUND, false},
      {"LocatePpiError", PeiService::LocatePpi, EFI_DEVICE_ERROR, EFI_DEVICE_ERROR, false},
      {"LocatePpiWarning", PeiService::LocatePpi, EFI_WARN_BUFFER_TOO_SMALL,
       EFI_WARN_BUFFER_TOO_SMALL, false},
      {"CreateHobFails", PeiService::CreateHob, EFI_OUT_OF_RESOURCES, EFI_OUT_OF_RESOURCES, false},
      {"CreateHobOtherError", PeiService::CreateHob, EFI_DEVICE_ERROR, EFI_OUT_OF_RESOURCES, false},
      {"CreateHobWarning", PeiService::CreateHob, EFI_WARN_UNKNOWN_GLYPH, EFI_SUCCESS, true},
  };
  for (const CallbackFault &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    Restart();
    ASSERT_NE(Boot(), nullptr);
    const std::vector<Blob> Blobs = {{TestGuid(1), Pattern(10, 1)}, {TestGuid(2), Pattern(4, 2)}};
    ASSERT_NO_FATAL_FAILURE(StoreBoard(2, TestGuid(3), "faulty", Blobs));
    ASSERT_EQ(Migrate(4096), EFI_SUCCESS);
    // A call rebases the moved pool (which lies in the HOB list) before the snapshot.
    ASSERT_EQ(GetData(Blobs[0].Guid, 16).Status, EFI_SUCCESS);
    const Bytes Before = HobList();

    // The signal's own InstallPpi comes first; the callback's calls follow it.
    Emulator().InjectFault(Case.Service, 1, Case.Injected);
    EXPECT_EQ(SignalEndOfPei(), EFI_SUCCESS);
    EXPECT_EQ(CallbackStatuses(), std::vector<EFI_STATUS>{Case.Returned});
    EXPECT_EQ(DatabaseHobs().size(), Case.Published ? 1u : 0u);
    if (!Case.Published) {
      EXPECT_EQ(HobList(), Before) << "nothing may be written";
    }
    // The database is unchanged and a later signal publishes it whole.
    for (const Blob &Item : Blobs) {
      EXPECT_EQ(GetData(Item.Guid, 16).Status, EFI_SUCCESS);
    }
    if (!Case.Published) {
      EXPECT_EQ(SignalEndOfPei(), EFI_SUCCESS);
      const std::vector<PublishedDatabase> Hobs = DatabaseHobs();
      ASSERT_EQ(Hobs.size(), 1u);
      EXPECT_EQ(Bytes(Hobs[0].Block.begin(), Hobs[0].Block.begin() + Hobs[0].TotalSize),
                ExpectedBlock(2, TestGuid(3), "faulty", Blobs, Emulator().PoisonByte()));
    }
  }
}

struct SizeLimitCase {
  const char *Name;
  std::vector<UINT32> Sizes;
  EFI_STATUS Returned;
  unsigned CreateHobCalls; // calls the callback makes
};

TEST_P(PublicationScenario, EndOfPei_SizeLimit_LargestPublishedLargerRefusedUnwritten) {
  // 68 + 36 * items + bytes = TotalSize; the HOB holds 24 + TotalSize, and the Foundation
  // rounds that to 8 and takes at most 0xFFF8.
  const std::vector<SizeLimitCase> Cases = {
      {"RoundedToTheLargestHob", {65400}, EFI_SUCCESS, 1},           // TotalSize 65504
      {"HobTheFoundationRefuses", {65401}, EFI_OUT_OF_RESOURCES, 1}, // TotalSize 65505
      {"LargestTheModuleAsksFor", {65407}, EFI_OUT_OF_RESOURCES, 1}, // 24 + 65511 = 0xFFFF
      {"OneByteBeyondTheLength", {65408}, EFI_OUT_OF_RESOURCES, 0},  // 24 + 65512
      {"TwoBlobsFarBeyond", {40000, 40000}, EFI_OUT_OF_RESOURCES, 0},
  };
  for (const SizeLimitCase &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    Restart();
    ASSERT_NE(Boot(), nullptr);
    std::vector<Blob> Blobs;
    for (size_t Index = 0; Index < Case.Sizes.size(); Index++) {
      Blobs.push_back({TestGuid(static_cast<UINT32>(Index) + 1),
                       Pattern(Case.Sizes[Index], static_cast<UINT32>(Index))});
    }
    ASSERT_NO_FATAL_FAILURE(StoreBoard(3, TestGuid(4), "limit", Blobs));
    const Bytes Before = HobList();
    const unsigned CreateHobBefore = Emulator().CallCount(PeiService::CreateHob);

    EXPECT_EQ(SignalEndOfPei(), EFI_SUCCESS);
    EXPECT_EQ(CallbackStatuses(), std::vector<EFI_STATUS>{Case.Returned});
    EXPECT_EQ(Emulator().CallCount(PeiService::CreateHob) - CreateHobBefore, Case.CreateHobCalls);
    if (Case.Returned != EFI_SUCCESS) {
      EXPECT_EQ(HobList(), Before) << "nothing may be written";
      for (const Blob &Item : Blobs) {
        EXPECT_EQ(GetData(Item.Guid, Case.Sizes[0] + Case.Sizes.back()).Status, EFI_SUCCESS);
      }
      continue;
    }
    const std::vector<PublishedDatabase> Hobs = DatabaseHobs();
    ASSERT_EQ(Hobs.size(), 1u);
    EXPECT_EQ(Hobs[0].HobLength, 0xFFF8);
    EXPECT_EQ(Bytes(Hobs[0].Block.begin(), Hobs[0].Block.begin() + Hobs[0].TotalSize),
              ExpectedBlock(3, TestGuid(4), "limit", Blobs, Emulator().PoisonByte()));
  }
}

KOV_INSTANTIATE_FOR_EVERY_TARGET(PublicationScenario);

} // namespace
} // namespace kov::test
