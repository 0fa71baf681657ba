// The database across moves of temporary RAM: up, down, several times, before the first SKU,
// with and without items. The emulator poisons the old place after every move, so any
// pointer the module failed to shift reads garbage and shows in the results.
#include "tests/support/ScenarioFixture.h"

#include <cstring>

namespace kov::test {
namespace {

using kov::host::PeiService;

// Each test boots the module, stores a board, moves memory with Migrate and then looks at the
// database in two ways. ExpectDatabaseIntact reads it back through the database's own functions,
// while ExpectPublished signals End of PEI and compares the resulting HOB with the expected block.
// The order of moves and calls is what tells the tests apart, because a call after a move gives
// the module its chance to rebase. Adding a call between a move and a check therefore changes what
// is tested.
class MigrationScenario : public ScenarioFixture {
protected:
  // Every blob stored so far reads back byte for byte, and the SKU identity is intact.
  void ExpectDatabaseIntact(UINT32 SkuValue, const EFI_GUID &SkuGuid, const char *Name,
                            const std::vector<Blob> &Blobs) {
    const SkuInfoResult Info = GetSkuInfo();
    EXPECT_EQ(Info.Status, EFI_SUCCESS);
    EXPECT_EQ(Info.SkuValue, SkuValue);
    EXPECT_EQ(Info.SkuGuid, SkuGuid);
    EXPECT_STREQ(Info.SkuName, Name);
    for (const Blob &Item : Blobs) {
      const UINT32 Size = static_cast<UINT32>(Item.Data.size());
      // The lookup delivers the first item under a GUID, so this helper suits only lists whose
      // GUIDs are all different.
      const GetDataResult Got = GetData(Item.Guid, Size);
      EXPECT_EQ(Got.Status, EFI_SUCCESS) << Item.Guid;
      EXPECT_EQ(Got.Size, Size);
      EXPECT_EQ(Bytes(Got.Buffer.begin(), Got.Buffer.begin() + Size), Item.Data) << Item.Guid;
    }
  }

  void ExpectPublished(UINT32 SkuValue, const EFI_GUID &SkuGuid, const char *Name,
                       const std::vector<Blob> &Blobs) {
    // Every signal publishes another HOB, so this helper can run only once per boot; a second run
    // would find two.
    EXPECT_EQ(SignalEndOfPei(), EFI_SUCCESS);
    const std::vector<PublishedDatabase> Hobs = DatabaseHobs();
    ASSERT_EQ(Hobs.size(), 1u);
    const Bytes Expected = ExpectedBlock(SkuValue, SkuGuid, Name, Blobs, Emulator().PoisonByte());
    // The block can be longer than the expected bytes because HOB lengths are rounded up to 8. Two
    // items of 64 and 1 bytes give 68 + 72 + 65 = 205 bytes, and 24 + 205 = 229 becomes 232.
    EXPECT_EQ(Bytes(Hobs[0].Block.begin(), Hobs[0].Block.begin() + Expected.size()), Expected);
    for (const NotifyCall &Call : ModuleCallbacks()) {
      EXPECT_EQ(Call.Status, EFI_SUCCESS);
    }
  }
};

// The database is checked and extended after each group. {{4096}, {-12288}} is thus followed in
// two steps, while {{4096, 8192, -16}} must be made up for in one shift of 12272.
struct MovePlan {
  const char *Name;
  std::vector<std::vector<INT64>> Groups; // moves of a group follow one another without a call
};

TEST_P(MigrationScenario, Migrate_PlansOfMoves_DatabaseFollowsEveryMove) {
  const std::vector<MovePlan> Plans = {
      {"Up4096", {{4096}}},
      {"Down4096", {{-4096}}},
      {"Up8Overlapping", {{8}}},
      {"DownOneMegabyte", {{-0x100000}}},
      {"UpCallDownCall", {{4096}, {-12288}}},
      {"SeveralMovesBetweenCalls", {{4096, 8192, -16}}},
      {"ManyRoundTrips", {{65536}, {-65536}, {65536}, {-65536}, {4096}}},
  };
  for (const MovePlan &Plan : Plans) {
    SCOPED_TRACE(Plan.Name);
    // A fresh platform for each plan keeps the HOB published by the previous one out of the count.
    Restart();
    ASSERT_NE(Boot(), nullptr);
    const EFI_GUID SkuGuid = TestGuid(77);
    std::vector<Blob> Blobs = {{TestGuid(1), Pattern(1, 1)},
                               {TestGuid(2), Pattern(300, 2)},
                               {TestGuid(3), Pattern(17, 3)}};
    ASSERT_NO_FATAL_FAILURE(StoreBoard(77, SkuGuid, "movable", Blobs));

    // Seeds from 10 up keep the added GUIDs apart from 1 to 3 above; the first added blob has 5 +
    // 10 = 15 bytes.
    UINT32 Seed = 10;
    for (const std::vector<INT64> &Group : Plan.Groups) {
      CONFIG_DATABASE_PPI *Before = Ppi();
      INT64 Total = 0;
      for (const INT64 Distance : Group) {
        ASSERT_EQ(Migrate(Distance), EFI_SUCCESS) << Distance;
        Total += Distance;
      }
      // The addresses are compared as integers because Total counts bytes, and Before may no
      // longer be dereferenced once its place is poisoned.
      ASSERT_EQ(reinterpret_cast<INT64>(Ppi()), reinterpret_cast<INT64>(Before) + Total);
      // Reading comes before AddData, so the lookup meets the moved list before anything is
      // appended to it.
      ExpectDatabaseIntact(77, SkuGuid, "movable", Blobs);
      // The moved list takes new items at its tail.
      Blobs.push_back({TestGuid(Seed), Pattern(5 + Seed, Seed)});
      ASSERT_EQ(AddData(Blobs.back().Guid, Blobs.back().Data), EFI_SUCCESS);
      Seed++;
      ExpectDatabaseIntact(77, SkuGuid, "movable", Blobs);
    }
    ASSERT_NO_FATAL_FAILURE(ExpectPublished(77, SkuGuid, "movable", Blobs));
  }
}

TEST_P(MigrationScenario, Migrate_BeforeTheFirstSku_RecordIsBuiltAtTheNewPlace) {
  ASSERT_NE(Boot(), nullptr);
  ASSERT_EQ(Migrate(8192), EFI_SUCCESS);
  // Without a SKU record the call is refused, and it also separates the two moves, so the second
  // starts from a database already called at its new place.
  EXPECT_EQ(GetSkuInfo().Status, EFI_INVALID_PARAMETER);
  ASSERT_EQ(Migrate(-4096), EFI_SUCCESS);
  const EFI_GUID SkuGuid = TestGuid(5);
  const std::vector<Blob> Blobs = {{TestGuid(6), Pattern(40, 6)}};
  ASSERT_NO_FATAL_FAILURE(StoreBoard(5, SkuGuid, "late", Blobs));
  ASSERT_EQ(Migrate(4096), EFI_SUCCESS);
  ExpectDatabaseIntact(5, SkuGuid, "late", Blobs);
  ASSERT_NO_FATAL_FAILURE(ExpectPublished(5, SkuGuid, "late", Blobs));
}

TEST_P(MigrationScenario, Migrate_RecordWithoutItems_AddDataAppendsAtTheNewPlace) {
  ASSERT_NE(Boot(), nullptr);
  const EFI_GUID SkuGuid = TestGuid(8);
  ASSERT_EQ(CreateSku(8, &SkuGuid, "empty"), EFI_SUCCESS);
  ASSERT_EQ(Migrate(-8192), EFI_SUCCESS);
  ExpectDatabaseIntact(8, SkuGuid, "empty", {});
  EXPECT_EQ(GetData(TestGuid(9), 4).Status, EFI_NOT_FOUND);
  const std::vector<Blob> Blobs = {{TestGuid(9), Pattern(4, 9)}, {TestGuid(10), Pattern(2, 10)}};
  // The first blob goes into an empty list and the second behind an existing item, which covers
  // both ways of appending after a move.
  for (const Blob &Item : Blobs) {
    ASSERT_EQ(AddData(Item.Guid, Item.Data), EFI_SUCCESS);
  }
  ExpectDatabaseIntact(8, SkuGuid, "empty", Blobs);
  ASSERT_NO_FATAL_FAILURE(ExpectPublished(8, SkuGuid, "empty", Blobs));
}

TEST_P(MigrationScenario, Migrate_SameGuidStoredTwice_BothItemsFollow) {
  ASSERT_NE(Boot(), nullptr);
  const EFI_GUID SkuGuid = TestGuid(11);
  // Different sizes and patterns show which of the two items a lookup delivered.
  const std::vector<Blob> Blobs = {{TestGuid(12), Pattern(6, 1)}, {TestGuid(12), Pattern(7, 2)}};
  ASSERT_NO_FATAL_FAILURE(StoreBoard(11, SkuGuid, "twice", Blobs));
  ASSERT_EQ(Migrate(4096), EFI_SUCCESS);
  const GetDataResult Got = GetData(TestGuid(12), 6);
  EXPECT_EQ(Got.Status, EFI_SUCCESS);
  EXPECT_EQ(Bytes(Got.Buffer.begin(), Got.Buffer.begin() + 6), Blobs[0].Data);
  // Each AddData installs a PPI under the blob's GUID, even a repeated one, and both must deliver
  // the moved database PPI.
  const std::vector<CONFIG_DATABASE_PPI *> Ppis = LocateAll(TestGuid(12));
  ASSERT_EQ(Ppis.size(), 2u);
  EXPECT_EQ(Ppis[0], Ppi());
  EXPECT_EQ(Ppis[1], Ppi());
  // GetData stops at the first match, so only the published block shows that the second item
  // followed the move.
  ASSERT_NO_FATAL_FAILURE(ExpectPublished(11, SkuGuid, "twice", Blobs));
}

TEST_P(MigrationScenario, Migrate_GetDataWithNullArgument_RefusesThenNextCallWorks) {
  ASSERT_NE(Boot(), nullptr);
  const EFI_GUID SkuGuid = TestGuid(13);
  const std::vector<Blob> Blobs = {{TestGuid(14), Pattern(9, 14)}};
  ASSERT_NO_FATAL_FAILURE(StoreBoard(13, SkuGuid, "nullarg", Blobs));
  ASSERT_EQ(Migrate(-4096), EFI_SUCCESS);
  // The size matches the stored blob, so the null buffer is the only reason to refuse, and the
  // size must come back unchanged.
  UINT32 Size = 9;
  EXPECT_EQ(Target().GetData(Ppi(), &Blobs[0].Guid, nullptr, &Size), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Size, 9u);
  ExpectDatabaseIntact(13, SkuGuid, "nullarg", Blobs);
}

TEST_P(MigrationScenario, Migrate_AfterSecondSku_OnlyTheCurrentRecordIsReached) {
  ASSERT_NE(Boot(), nullptr);
  ASSERT_NO_FATAL_FAILURE(StoreBoard(1, TestGuid(15), "old", {{TestGuid(16), Pattern(3, 16)}}));
  const std::vector<Blob> Blobs = {{TestGuid(17), Pattern(5, 17)}};
  // A second SKU on the same boot starts a new record, and the items of the first can no longer be
  // looked up.
  ASSERT_NO_FATAL_FAILURE(StoreBoard(2, TestGuid(18), "new", Blobs));
  ASSERT_EQ(Migrate(4096), EFI_SUCCESS);
  EXPECT_EQ(GetData(TestGuid(16), 3).Status, EFI_NOT_FOUND);
  // The old item's PPI stays installed and now delivers the database PPI at its new place.
  const std::vector<CONFIG_DATABASE_PPI *> OldPpis = LocateAll(TestGuid(16));
  ASSERT_EQ(OldPpis.size(), 1u);
  EXPECT_EQ(OldPpis[0], Ppi());
  ExpectDatabaseIntact(2, TestGuid(18), "new", Blobs);
  ASSERT_NO_FATAL_FAILURE(ExpectPublished(2, TestGuid(18), "new", Blobs));
}

TEST_P(MigrationScenario, Migrate_ConsumerNotifiedAfterMove_ReceivesTheNewPpi) {
  ASSERT_NE(Boot(), nullptr);
  ASSERT_NO_FATAL_FAILURE(StoreBoard(3, TestGuid(19), "notify", {}));
  Consumer &Reader = AddConsumer(TestGuid(20), 32);
  ASSERT_EQ(Migrate(4096 * 3), EFI_SUCCESS);
  const Bytes Blob = Pattern(31, 20);
  ASSERT_EQ(AddData(TestGuid(20), Blob), EFI_SUCCESS);
  // The consumer has already read by the time AddData returns, so the item must be in the list
  // before its PPI is installed.
  ASSERT_EQ(Reader.Reads.size(), 1u);
  EXPECT_EQ(Reader.Reads[0].Ppi, Ppi());
  EXPECT_EQ(Reader.Reads[0].Result.Status, EFI_SUCCESS);
  EXPECT_EQ(
      Bytes(Reader.Reads[0].Result.Buffer.begin(), Reader.Reads[0].Result.Buffer.begin() + 31),
      Blob);
}

TEST_P(MigrationScenario, Migrate_BetweenLastAddDataAndEndOfPei_PublishesTheStoredBytes) {
  ASSERT_NE(Boot(), nullptr);
  const std::vector<Blob> Blobs = {{TestGuid(21), Pattern(64, 21)}, {TestGuid(22), Pattern(1, 22)}};
  ASSERT_NO_FATAL_FAILURE(StoreBoard(21, TestGuid(23), "late-move", Blobs));
  ASSERT_EQ(Migrate(-0x20000), EFI_SUCCESS);
  // No call reaches the module before the End of PEI callback, which rebases first.
  ASSERT_NO_FATAL_FAILURE(ExpectPublished(21, TestGuid(23), "late-move", Blobs));
  // This check has to follow publication, since reading earlier would rebase the database before
  // the callback could.
  ExpectDatabaseIntact(21, TestGuid(23), "late-move", Blobs);
}

KOV_INSTANTIATE_FOR_EVERY_TARGET(MigrationScenario);

} // namespace
} // namespace kov::test
