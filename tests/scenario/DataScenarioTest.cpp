// AddData and GetData through the PPI: the size protocol of GetData, GUIDs stored twice, the
// per-item PPIs and the consumers they notify (from inside AddData's InstallPpi), and every
// failure row with the state it leaves.
#include "tests/support/ScenarioFixture.h"

#include <cstring>

namespace kov::test {
namespace {

using kov::host::PeiService;

// Every test starts on a booted database that already has a SKU, because AddData refuses to store
// before one exists. The tests store and look up blobs through the fixture's helpers, or through
// Target() when an argument has to be null, then check the outcome from several sides: status and
// size, the caller's whole buffer, the PPIs located under the blob's GUID, and the items in the
// HOB published at End of PEI. Tests that need a clean database call Restart and Boot again, which
// drops the SKU made in SetUp.
class DataScenario : public ScenarioFixture {
protected:
  void SetUp() override {
    ScenarioFixture::SetUp();
    // A skip in the base SetUp returns only from that function, so it has to be tested for here
    // before booting.
    if (!IsSkipped()) {
      ASSERT_NE(Boot(), nullptr);
      ASSERT_EQ(CreateSku(0x5EED, &SkuGuid, "data"), EFI_SUCCESS);
    }
  }

  // The bytes a caller's buffer must hold after GetData copied Blob into it.
  static Bytes AfterCopy(const Bytes &Blob, UINT32 Room) {
    // The buffer is longer than the room told to GetData, so a write past the room shows up. With
    // a 37-byte blob and room 100, the blob is followed by 63 fill bytes and then the guard. Blob
    // must fit in this length, as std::copy does not check.
    Bytes Expected(static_cast<size_t>(Room) + GET_DATA_GUARD, CALLER_FILL);
    std::copy(Blob.begin(), Blob.end(), Expected.begin());
    return Expected;
  }
  static Bytes Untouched(UINT32 Room) {
    return Bytes(static_cast<size_t>(Room) + GET_DATA_GUARD, CALLER_FILL);
  }

  const EFI_GUID SkuGuid = TestGuid(0x5EED);
};

// SizeAfter follows one rule: a stored GUID reports its blob's size whether or not the room
// sufficed, while an absent GUID leaves the caller's value, so 64 stays 64.
struct SizeProtocolCase {
  const char *Name;
  UINT32 Stored; // 0: nothing stored under the GUID looked up
  UINT32 Room;
  EFI_STATUS Status;
  UINT32 SizeAfter;
  bool Copied;
};

TEST_P(DataScenario, GetData_SizeProtocol_Table) {
  const std::vector<SizeProtocolCase> Cases = {
      {"OneByteExactRoom", 1, 1, EFI_SUCCESS, 1, true},
      {"ExactRoom", 37, 37, EFI_SUCCESS, 37, true},
      {"LargerRoomLowersSize", 37, 100, EFI_SUCCESS, 37, true},
      {"OneByteShort", 37, 36, EFI_NOT_FOUND, 37, false},
      {"RoomZeroOnStoredGuid", 37, 0, EFI_NOT_FOUND, 37, false},
      {"RoomZeroOnAbsentGuid", 0, 0, EFI_NOT_FOUND, 0, false},
      {"AbsentGuid", 0, 64, EFI_NOT_FOUND, 64, false},
      {"FourKilobytes", 4096, 4096, EFI_SUCCESS, 4096, true},
  };
  for (const SizeProtocolCase &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    // The rows share one database, and GetData returns the first blob under a GUID, so each row
    // needs its own seed. The sums differ for all rows here, for example 7074 for 37 in 37 and
    // 7073 for 37 in 36; a new row must keep them distinct.
    const EFI_GUID Guid = TestGuid(Case.Stored + 7000 + Case.Room);
    const Bytes Blob = Pattern(Case.Stored, Case.Room);
    // AddData rejects a size of 0, so the absent rows skip it and look up a GUID that was never
    // stored.
    if (Case.Stored != 0) {
      ASSERT_EQ(AddData(Guid, Blob), EFI_SUCCESS);
    }
    const GetDataResult Got = GetData(Guid, Case.Room);
    EXPECT_EQ(Got.Status, Case.Status) << StatusText(Got.Status);
    EXPECT_EQ(Got.Size, Case.SizeAfter);
    // A refused call must leave the buffer wholly unchanged: with room 36 for 37 bytes, not even
    // the first 36 may be copied.
    EXPECT_EQ(Got.Buffer, Case.Copied ? AfterCopy(Blob, Case.Room) : Untouched(Case.Room));
  }
}

TEST_P(DataScenario, GetData_NullArguments_ReturnInvalidParameterAndTouchNothing) {
  const EFI_GUID Guid = TestGuid(1);
  ASSERT_EQ(AddData(Guid, {1, 2, 3}), EFI_SUCCESS);
  Bytes Buffer(8, CALLER_FILL);
  UINT32 Size = 8;
  EXPECT_EQ(Target().GetData(Ppi(), nullptr, Buffer.data(), &Size), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Target().GetData(Ppi(), &Guid, nullptr, &Size), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Size, 8u) << "a null Buffer is refused even when only the size is wanted";
  EXPECT_EQ(Target().GetData(Ppi(), &Guid, Buffer.data(), nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Buffer, Bytes(8, CALLER_FILL));
}

TEST_P(DataScenario, AddData_BadArguments_ReturnInvalidParameterAndInstallNothing) {
  const EFI_GUID Guid = TestGuid(2);
  const UINT8 Blob[2] = {1, 2};
  // Booting and creating the SKU have already installed PPIs and used pool, so the refusals are
  // measured against these baselines instead of zero.
  const size_t Ppis = Emulator().Ppis().size();
  const UINT32 Pool = Emulator().PoolBytesUsed();
  EXPECT_EQ(Target().AddData(Ppi(), nullptr, Blob, 2), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Target().AddData(Ppi(), &Guid, nullptr, 2), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Target().AddData(Ppi(), &Guid, Blob, 0), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Emulator().Ppis().size(), Ppis);
  EXPECT_EQ(Emulator().PoolBytesUsed(), Pool);
  EXPECT_EQ(GetData(Guid, 8).Status, EFI_NOT_FOUND);
}

TEST_P(DataScenario, AddData_SameGuidTwice_KeepsBothAndGetDataReturnsTheFirst) {
  const EFI_GUID Guid = TestGuid(3);
  const Bytes First = Pattern(5, 1);
  const Bytes Second = Pattern(9, 2);
  EXPECT_EQ(AddData(Guid, First), EFI_SUCCESS);
  EXPECT_EQ(AddData(Guid, Second), EFI_SUCCESS);
  // Room 16 fits both the 5-byte and the 9-byte blob, so a size of 5 shows that the choice goes by
  // storing order and not by fit.
  const GetDataResult Got = GetData(Guid, 16);
  EXPECT_EQ(Got.Status, EFI_SUCCESS);
  EXPECT_EQ(Got.Size, 5u);
  EXPECT_EQ(Got.Buffer, AfterCopy(First, 16));
  const std::vector<CONFIG_DATABASE_PPI *> Ppis = LocateAll(Guid);
  ASSERT_EQ(Ppis.size(), 2u);
  EXPECT_EQ(Ppis[0], Ppi());
  EXPECT_EQ(Ppis[1], Ppi());
  // GetData cannot reach the second blob, so only the published HOB can show that it was kept, and
  // in storing order.
  EXPECT_EQ(SignalEndOfPei(), EFI_SUCCESS);
  const std::vector<PublishedDatabase> Hobs = DatabaseHobs();
  ASSERT_EQ(Hobs.size(), 1u);
  ASSERT_EQ(Hobs[0].Items.size(), 2u);
  EXPECT_EQ(Hobs[0].Items[0].Data, First);
  EXPECT_EQ(Hobs[0].Items[1].Data, Second);
}

TEST_P(DataScenario, AddData_CallerChangesItsBlobAfterwards_StoredCopyStays) {
  const EFI_GUID Guid = TestGuid(4);
  Bytes Blob = Pattern(32, 4);
  const Bytes Original = Blob;
  ASSERT_EQ(AddData(Guid, Blob), EFI_SUCCESS);
  // Had the database kept only the caller's pointer, the GetData below would return these zeros.
  std::fill(Blob.begin(), Blob.end(), 0);
  EXPECT_EQ(GetData(Guid, 32).Buffer, AfterCopy(Original, 32));
}

TEST_P(DataScenario, ItemPpi_LocatedUnderTheBlobsGuid_IsTheDatabasePpi) {
  const EFI_GUID Guid = TestGuid(5);
  const EFI_GUID CallerCopy = Guid;
  ASSERT_EQ(AddData(Guid, {0xAB}), EFI_SUCCESS);
  EFI_PEI_PPI_DESCRIPTOR *Descriptor = nullptr;
  VOID *Interface = nullptr;
  ASSERT_EQ(Emulator().LocatePpi(&Guid, 0, &Descriptor, &Interface), EFI_SUCCESS);
  EXPECT_EQ(Interface, Ppi());
  // The terminate-list bit 0x80000000 plus the PPI bit 0x10: each item's descriptor is a list of
  // its own.
  EXPECT_EQ(Descriptor->Flags, 0x80000010u);
  EXPECT_EQ(*Descriptor->Guid, Guid);
  EXPECT_NE(Descriptor->Guid, &CallerCopy);
  // The descriptor stays installed after AddData returns, so its GUID must not depend on storage
  // that belongs to the caller.
  EXPECT_TRUE(Emulator().InTempRam(Descriptor->Guid)) << "the GUID is the module's own copy";
  CONFIG_DATABASE_PPI *Located = static_cast<CONFIG_DATABASE_PPI *>(Interface);
  EXPECT_EQ(Located->Signature, CONFIG_DATABASE_PPI_SIGNATURE);
  EXPECT_EQ(Located->Version, 1u);
  UINT8 Byte = 0;
  UINT32 Size = 1;
  EXPECT_EQ(Target().GetData(Located, &Guid, &Byte, &Size), EFI_SUCCESS);
  EXPECT_EQ(Byte, 0xAB);
}

TEST_P(DataScenario, Consumer_NotifiedInsideAddData_ReadsTheNewBlob) {
  const EFI_GUID Guid = TestGuid(6);
  const Bytes Blob = Pattern(100, 6);
  // Registered before the blob exists, so the read can only happen during AddData. It succeeds
  // only if the item is already findable when InstallPpi runs the callback.
  Consumer &Reader = AddConsumer(Guid, 128);
  EXPECT_TRUE(Reader.Reads.empty());
  ASSERT_EQ(AddData(Guid, Blob), EFI_SUCCESS);
  ASSERT_EQ(Reader.Reads.size(), 1u);
  EXPECT_EQ(Reader.Reads[0].Ppi, Ppi());
  EXPECT_EQ(Reader.Reads[0].Result.Status, EFI_SUCCESS);
  EXPECT_EQ(Reader.Reads[0].Result.Size, 100u);
  EXPECT_EQ(Reader.Reads[0].Result.Buffer, AfterCopy(Blob, 128));
}

TEST_P(DataScenario, Consumer_RegisteredAfterTheBlob_IsNotifiedAtOnce) {
  const EFI_GUID Guid = TestGuid(7);
  ASSERT_EQ(AddData(Guid, {1, 2}), EFI_SUCCESS);
  ASSERT_EQ(AddData(Guid, {3, 4, 5}), EFI_SUCCESS);
  // Room 2 is exactly the first blob's size; delivering the 3-byte second blob would fail for lack
  // of room.
  Consumer &Reader = AddConsumer(Guid, 2);
  // Once per PPI installed under the GUID; both times GetData delivers the first blob.
  ASSERT_EQ(Reader.Reads.size(), 2u);
  for (const Consumer::Read &Read : Reader.Reads) {
    EXPECT_EQ(Read.Result.Status, EFI_SUCCESS);
    EXPECT_EQ(Read.Result.Buffer, AfterCopy({1, 2}, 2));
  }
}

TEST_P(DataScenario, Consumer_StoresAnotherBlobFromInsideItsNotification_ChainCompletes) {
  const EFI_GUID First = TestGuid(8);
  const EFI_GUID Second = TestGuid(9);
  Consumer &Forwarder = AddConsumer(First, 64);
  // The forwarder's callback calls AddData while the outer AddData is still inside InstallPpi, so
  // the database must be consistent before it announces an item.
  Forwarder.AddOnNotify = true;
  Forwarder.AddGuid = Second;
  Forwarder.AddBlob = Pattern(12, 9);
  Consumer &Reader = AddConsumer(Second, 64);

  ASSERT_EQ(AddData(First, Pattern(20, 8)), EFI_SUCCESS);
  ASSERT_EQ(Forwarder.Reads.size(), 1u);
  EXPECT_EQ(Forwarder.Reads[0].Result.Status, EFI_SUCCESS);
  ASSERT_EQ(Forwarder.AddStatuses.size(), 1u);
  EXPECT_EQ(Forwarder.AddStatuses[0], EFI_SUCCESS);
  // The second consumer ran inside the nested AddData, itself inside the outer InstallPpi.
  ASSERT_EQ(Reader.Reads.size(), 1u);
  EXPECT_EQ(Reader.Reads[0].Result.Status, EFI_SUCCESS);
  EXPECT_EQ(Reader.Reads[0].Result.Buffer, AfterCopy(Pattern(12, 9), 64));

  EXPECT_EQ(SignalEndOfPei(), EFI_SUCCESS);
  const std::vector<PublishedDatabase> Hobs = DatabaseHobs();
  ASSERT_EQ(Hobs.size(), 1u);
  // The outer item joined the database before its PPI was installed, so it precedes the one stored
  // by the nested call.
  ASSERT_EQ(Hobs[0].Items.size(), 2u);
  EXPECT_EQ(Hobs[0].Items[0].DataGuid, First);
  EXPECT_EQ(Hobs[0].Items[1].DataGuid, Second);
}

// Each failure row of AddData, with what stays afterwards: whether the item is found by
// GetData and published, and whether a PPI is installed under its GUID.
struct AddDataFault {
  const char *Name;
  PeiService Service;
  // As the rows show, AddData allocates the item first, the blob's copy second and the PPI
  // descriptor third.
  unsigned Nth; // call of the service inside this AddData
  EFI_STATUS Injected;
  EFI_STATUS Returned;
  // Stored can be true although AddData returned an error, since the descriptor allocation and
  // InstallPpi come after the item is stored. A caller that simply retries then would store the
  // blob twice.
  bool Stored;
  bool Announced;
};

// An allocation error of whatever kind comes back as EFI_OUT_OF_RESOURCES and an allocation
// warning counts as success, whereas InstallPpi's status is returned unchanged, warnings included.
TEST_P(DataScenario, AddData_ServiceFaults_ReturnTheRowsStatusAndState) {
  const std::vector<AddDataFault> Cases = {
      {"ItemAllocationFails", PeiService::AllocatePool, 1, EFI_OUT_OF_RESOURCES,
       EFI_OUT_OF_RESOURCES, false, false},
      {"CopyAllocationFails", PeiService::AllocatePool, 2, EFI_OUT_OF_RESOURCES,
       EFI_OUT_OF_RESOURCES, false, false},
      {"DescriptorAllocationFails", PeiService::AllocatePool, 3, EFI_OUT_OF_RESOURCES,
       EFI_OUT_OF_RESOURCES, true, false},
      {"AllocationOtherError", PeiService::AllocatePool, 2, EFI_DEVICE_ERROR, EFI_OUT_OF_RESOURCES,
       false, false},
      {"InstallPpiFails", PeiService::InstallPpi, 1, EFI_DEVICE_ERROR, EFI_DEVICE_ERROR, true,
       false},
      {"InstallPpiOutOfResources", PeiService::InstallPpi, 1, EFI_OUT_OF_RESOURCES,
       EFI_OUT_OF_RESOURCES, true, false},
      {"InstallPpiWarning", PeiService::InstallPpi, 1, EFI_WARN_UNKNOWN_GLYPH,
       EFI_WARN_UNKNOWN_GLYPH, true, true},
      {"AllocationWarning", PeiService::AllocatePool, 2, EFI_WARN_BUFFER_TOO_SMALL, EFI_SUCCESS,
       true, true},
  };
  for (const AddDataFault &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    // A fresh start for each row keeps an earlier row's items out of the published list compared
    // at the end.
    Restart();
    ASSERT_NE(Boot(), nullptr);
    ASSERT_NO_FATAL_FAILURE(StoreBoard(1, SkuGuid, "faults", {{TestGuid(20), Pattern(3, 20)}}));
    const EFI_GUID Guid = TestGuid(21);
    const Bytes Blob = Pattern(11, 21);
    Consumer &Waiting = AddConsumer(Guid, 16);

    // Armed only after the board and the consumer are set up, directly before the call under test,
    // so that Nth counts that AddData's own service calls.
    Emulator().InjectFault(Case.Service, Case.Nth, Case.Injected);
    const EFI_STATUS Status = AddData(Guid, Blob);
    EXPECT_EQ(Status, Case.Returned) << StatusText(Status);

    const GetDataResult Got = GetData(Guid, 16);
    EXPECT_EQ(Got.Status, Case.Stored ? EFI_SUCCESS : EFI_NOT_FOUND);
    // An injected warning still installs the PPI and notifies the waiting consumer; an injected
    // error does neither.
    EXPECT_EQ(LocateAll(Guid).size(), Case.Announced ? 1u : 0u);
    EXPECT_EQ(Waiting.Reads.size(), Case.Announced ? 1u : 0u);
    // Nothing stored earlier is lost, and the database keeps taking blobs.
    EXPECT_EQ(GetData(TestGuid(20), 3).Status, EFI_SUCCESS);
    EXPECT_EQ(AddData(TestGuid(22), {9}), EFI_SUCCESS);

    EXPECT_EQ(SignalEndOfPei(), EFI_SUCCESS);
    const std::vector<PublishedDatabase> Hobs = DatabaseHobs();
    ASSERT_EQ(Hobs.size(), 1u);
    std::vector<EFI_GUID> Published;
    for (const PublishedItem &Item : Hobs[0].Items) {
      Published.push_back(Item.DataGuid);
    }
    // The item under test sits between the earlier and the later blob, so this also checks order.
    // After a failed descriptor allocation all three are published, even though the middle AddData
    // reported an error.
    const std::vector<EFI_GUID> Expected =
        Case.Stored ? std::vector<EFI_GUID>{TestGuid(20), Guid, TestGuid(22)}
                    : std::vector<EFI_GUID>{TestGuid(20), TestGuid(22)};
    EXPECT_EQ(Published, Expected);
  }
}

TEST_P(DataScenario, BeforeAnySku_AddDataAndGetDataRefuse_NothingAllocated) {
  // SetUp has already created a SKU, so the database is booted afresh without one.
  Restart();
  ASSERT_NE(Boot(), nullptr);
  // Counted after Boot because the entry point allocates too. The two refusals differ in status:
  // AddData reports an invalid parameter, GetData merely finds nothing.
  const unsigned Allocations = Emulator().CallCount(PeiService::AllocatePool);
  EXPECT_EQ(AddData(TestGuid(1), {1}), EFI_INVALID_PARAMETER);
  EXPECT_EQ(GetData(TestGuid(1), 4).Status, EFI_NOT_FOUND);
  EXPECT_EQ(Emulator().CallCount(PeiService::AllocatePool), Allocations);
  EXPECT_TRUE(LocateAll(TestGuid(1)).empty());
}

// TEST_P bodies do not run until their suite is instantiated, so without this line none of the
// scenarios above would execute.
KOV_INSTANTIATE_FOR_EVERY_TARGET(DataScenario);

} // namespace
} // namespace kov::test
