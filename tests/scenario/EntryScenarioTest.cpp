// The module entry point dispatched as the PEI Foundation dispatches it, and the database PPI
// as another module finds and uses it; each failure of the entry with the state it leaves.
#include "tests/support/ScenarioFixture.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

namespace kov::test {
namespace {

using kov::host::PeiService;

class EntryScenario : public ScenarioFixture {};

TEST_P(EntryScenario, Entry_Dispatched_InstallsTheDatabasePpi) {
  EXPECT_EQ(DispatchEntry(), EFI_SUCCESS);
  CONFIG_DATABASE_PPI *Ppi = LocateDatabase();
  ASSERT_NE(Ppi, nullptr);
  const UINT8 *Bytes = reinterpret_cast<const UINT8 *>(Ppi);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(Bytes), 4), "USKU");
  EXPECT_EQ(Ppi->Version, 1u);
  const void *Slots[4] = {
      reinterpret_cast<void *>(Ppi->CreateSku), reinterpret_cast<void *>(Ppi->GetSkuInfo),
      reinterpret_cast<void *>(Ppi->AddData), reinterpret_cast<void *>(Ppi->GetData)};
  for (int First = 0; First < 4; First++) {
    EXPECT_NE(Slots[First], nullptr) << "slot " << First + 1;
    EXPECT_FALSE(Emulator().InTempRam(Slots[First])) << "slot " << First + 1 << " is code";
    for (int Second = First + 1; Second < 4; Second++) {
      EXPECT_NE(Slots[First], Slots[Second]);
    }
  }
  // One PPI and one notification, on the End of PEI Phase PPI.
  EXPECT_EQ(LocateAll(CONFIG_DATABASE_PPI_GUID).size(), 1u);
  ASSERT_EQ(Emulator().Notifies().size(), 1u);
  EXPECT_EQ(*Emulator().Notifies()[0].Descriptor->Guid, kov::host::END_OF_PEI_PHASE_PPI_GUID);
  EXPECT_EQ(Emulator().Notifies()[0].Descriptor->Flags, 0x80000020u);
}

TEST_P(EntryScenario, Entry_Dispatched_WritesStartAndEndPerformanceRecords) {
  ASSERT_EQ(DispatchEntry(), EFI_SUCCESS);
  EXPECT_EQ(ModulePerfRecords(), (std::vector<UINT16>{0x40, 0x41}));
}

TEST_P(EntryScenario, Ppi_AnotherModuleCallsEverySlot_OperationsAnswer) {
  CONFIG_DATABASE_PPI *Ppi = Boot();
  ASSERT_NE(Ppi, nullptr);
  const EFI_GUID SkuGuid = TestGuid(100);
  const EFI_GUID BlobGuid = TestGuid(101);
  EXPECT_EQ(Target().CreateSku(Ppi, 7, &SkuGuid, "abcdefg"), EFI_SUCCESS);
  const Bytes Blob = Pattern(24, 1);
  EXPECT_EQ(Target().AddData(Ppi, &BlobGuid, Blob.data(), 24), EFI_SUCCESS);

  // A later module locates the PPI itself and reads everything back through the slots.
  VOID *Located = nullptr;
  ASSERT_EQ(Emulator().LocatePpi(&CONFIG_DATABASE_PPI_GUID, 0, nullptr, &Located), EFI_SUCCESS);
  CONFIG_DATABASE_PPI *Other = static_cast<CONFIG_DATABASE_PPI *>(Located);
  UINT32 Value = 0;
  EFI_GUID Guid = {};
  CHAR8 Name[SKU_NAME_SIZE] = {};
  EXPECT_EQ(Target().GetSkuInfo(Other, &Value, &Guid, Name), EFI_SUCCESS);
  EXPECT_EQ(Value, 7u);
  EXPECT_EQ(Guid, SkuGuid);
  EXPECT_STREQ(Name, "abcdefg");
  Bytes Out(24, 0);
  UINT32 Size = 24;
  EXPECT_EQ(Target().GetData(Other, &BlobGuid, Out.data(), &Size), EFI_SUCCESS);
  EXPECT_EQ(Out, Blob);
}

TEST_P(EntryScenario, FreshInstance_NoSkuYet_OperationsRefuse) {
  ASSERT_NE(Boot(), nullptr);
  const UINT32 PoolBefore = Emulator().PoolBytesUsed();
  const SkuInfoResult Info = GetSkuInfo();
  EXPECT_EQ(Info.Status, EFI_INVALID_PARAMETER);
  EXPECT_EQ(Info.SkuValue, 0xA5A5A5A5u);
  EXPECT_EQ(static_cast<UINT8>(Info.SkuName[0]), CALLER_FILL);
  EXPECT_EQ(AddData(TestGuid(1), {1, 2, 3}), EFI_INVALID_PARAMETER);
  const GetDataResult Got = GetData(TestGuid(1), 8);
  EXPECT_EQ(Got.Status, EFI_NOT_FOUND);
  EXPECT_EQ(Got.Size, 8u);
  EXPECT_EQ(Emulator().PoolBytesUsed(), PoolBefore);
  EXPECT_TRUE(LocateAll(TestGuid(1)).empty());
}

// Each service the entry point calls, failing or warning, with the status the entry returns
// and the state it leaves.
struct EntryFault {
  const char *Name;
  PeiService Service;
  EFI_STATUS Injected;
  EFI_STATUS Returned;
  bool PpiInstalled;
  bool NotifyRegistered;
  std::vector<UINT16> PerfRecords;
};

TEST_P(EntryScenario, Entry_ServiceFaults_ReturnTheRowsStatusAndState) {
  const std::vector<EntryFault> Cases = {
      {"PoolExhausted",
       PeiService::AllocatePool,
       EFI_OUT_OF_RESOURCES,
       EFI_OUT_OF_RESOURCES,
       false,
       false,
       {0x40}},
      {"AllocatePoolOtherError",
       PeiService::AllocatePool,
       EFI_DEVICE_ERROR,
       EFI_OUT_OF_RESOURCES,
       false,
       false,
       {0x40}},
      {"AllocatePoolWarning",
       PeiService::AllocatePool,
       EFI_WARN_BUFFER_TOO_SMALL,
       EFI_SUCCESS,
       true,
       true,
       {0x40, 0x41}},
      {"InstallPpiError",
       PeiService::InstallPpi,
       EFI_DEVICE_ERROR,
       EFI_DEVICE_ERROR,
       false,
       false,
       {0x40}},
      {"InstallPpiInvalid",
       PeiService::InstallPpi,
       EFI_INVALID_PARAMETER,
       EFI_INVALID_PARAMETER,
       false,
       false,
       {0x40}},
      {"InstallPpiWarning",
       PeiService::InstallPpi,
       EFI_WARN_UNKNOWN_GLYPH,
       EFI_SUCCESS,
       true,
       true,
       {0x40, 0x41}},
      {"NotifyPpiError",
       PeiService::NotifyPpi,
       EFI_OUT_OF_RESOURCES,
       EFI_OUT_OF_RESOURCES,
       true,
       false,
       {0x40, 0x41}},
      {"NotifyPpiWarning",
       PeiService::NotifyPpi,
       EFI_WARN_BUFFER_TOO_SMALL,
       EFI_WARN_BUFFER_TOO_SMALL,
       true,
       true,
       {0x40, 0x41}},
  };
  for (const EntryFault &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    Restart();
    Emulator().InjectFault(Case.Service, 1, Case.Injected);
    const EFI_STATUS Status = DispatchEntry();
    EXPECT_EQ(Status, Case.Returned) << StatusText(Status);
    EXPECT_EQ(LocateDatabase() != nullptr, Case.PpiInstalled);
    EXPECT_EQ(Emulator().Notifies().size(), Case.NotifyRegistered ? 1u : 0u);
    EXPECT_EQ(ModulePerfRecords(), Case.PerfRecords);
    if (Case.Service == PeiService::InstallPpi && EFI_ERROR(Case.Injected)) {
      EXPECT_EQ(Emulator().CallCount(PeiService::NotifyPpi), 0u) << "NotifyPpi was called";
    }
    if (!Case.PpiInstalled) {
      continue;
    }
    // The PPI answers whatever happened to the notification; End of PEI publishes only when
    // the notification was registered.
    ASSERT_NO_FATAL_FAILURE(StoreBoard(3, TestGuid(50), "after", {{TestGuid(51), Pattern(5, 3)}}));
    const GetDataResult Got = GetData(TestGuid(51), 5);
    EXPECT_EQ(Got.Status, EFI_SUCCESS);
    EXPECT_EQ(SignalEndOfPei(), EFI_SUCCESS);
    EXPECT_EQ(DatabaseHobs().size(), Case.NotifyRegistered ? 1u : 0u);
  }
}

TEST_P(EntryScenario, Entry_PerformanceLogServicesFail_EntryIsUnaffected) {
  // The entry's own calls are one AllocatePool, one InstallPpi and one NotifyPpi; whatever
  // else it calls belongs to the performance records, whose failures must not show.
  ASSERT_EQ(DispatchEntry(), EFI_SUCCESS);
  const unsigned HobListCalls = Emulator().CallCount(PeiService::GetHobList);
  const unsigned CreateHobCalls = Emulator().CallCount(PeiService::CreateHob);
  for (const PeiService Service : {PeiService::GetHobList, PeiService::CreateHob}) {
    const unsigned Calls = Service == PeiService::GetHobList ? HobListCalls : CreateHobCalls;
    for (unsigned Nth = 1; Nth <= Calls; Nth++) {
      SCOPED_TRACE(std::string(kov::host::PeiServiceName(Service)) + " call " +
                   std::to_string(Nth));
      Restart();
      Emulator().InjectFault(Service, Nth, EFI_OUT_OF_RESOURCES);
      EXPECT_EQ(DispatchEntry(), EFI_SUCCESS);
      EXPECT_NE(LocateDatabase(), nullptr);
      EXPECT_EQ(Emulator().Notifies().size(), 1u);
    }
  }
}

// The entry point's steps in the order a platform sees them: at every service call the
// module makes, the performance records it has written so far and the TSC reads so far (each
// record takes its sample and the calibration's two reads). The search for a database that is
// installed already comes before anything is written; then the start record, its
// room is found before its timestamp is taken, the instance is allocated and installed before
// the notification is registered, and the end record follows NotifyPpi directly.
TEST_P(EntryScenario, Entry_Dispatched_StepsInOrderEndRecordRightAfterNotifyPpi) {
  struct SERVICE_STEP {
    PeiService Service;
    size_t Records;
    unsigned TscReads;
    bool operator==(const SERVICE_STEP &Other) const {
      return Service == Other.Service && Records == Other.Records && TscReads == Other.TscReads;
    }
  };
  std::vector<SERVICE_STEP> Seen;
  Emulator().SetServiceObserver([&](PeiService Service) {
    Seen.push_back({Service, ModulePerfRecords().size(), Emulator().Clock().TscReads});
  });
  Emulator().Clock().ResetCounters();
  ASSERT_EQ(DispatchEntry(), EFI_SUCCESS);
  Emulator().SetServiceObserver(nullptr);
  const std::vector<SERVICE_STEP> Expected = {
      {PeiService::LocatePpi, 0, 0},    // no database installed yet (EFI_NOT_FOUND),
      {PeiService::GetHobList, 0, 0},   // the start record looks for a log with room,
      {PeiService::CreateHob, 0, 0},    // finds none and creates one, then takes its time;
      {PeiService::AllocatePool, 1, 3}, // the instance,
      {PeiService::InstallPpi, 1, 3},   // the database PPI,
      {PeiService::NotifyPpi, 1, 3},    // the End of PEI notification,
      {PeiService::GetHobList, 1, 3},   // and at once the end record.
  };
  EXPECT_EQ(Seen.size(), Expected.size());
  for (size_t Index = 0; Index < std::min(Seen.size(), Expected.size()); Index++) {
    EXPECT_TRUE(Seen[Index] == Expected[Index])
        << "service call " << Index << ": " << kov::host::PeiServiceName(Seen[Index].Service)
        << " after " << Seen[Index].Records << " records and " << Seen[Index].TscReads
        << " TSC reads; expected " << kov::host::PeiServiceName(Expected[Index].Service)
        << " after " << Expected[Index].Records << " and " << Expected[Index].TscReads;
  }
  EXPECT_EQ(ModulePerfRecords(), (std::vector<UINT16>{0x40, 0x41}));
  EXPECT_EQ(Emulator().Clock().TscReads, 6u);
}

// A failing NotifyPpi is still followed by the end record, and nothing else happens between.
TEST_P(EntryScenario, Entry_NotifyPpiFails_EndRecordFollowsDirectly) {
  std::vector<PeiService> After;
  bool NotifyCalled = false;
  Emulator().SetServiceObserver([&](PeiService Service) {
    if (NotifyCalled) {
      After.push_back(Service);
    }
    NotifyCalled = NotifyCalled || Service == PeiService::NotifyPpi;
  });
  Emulator().InjectFault(PeiService::NotifyPpi, 1, EFI_OUT_OF_RESOURCES);
  Emulator().Clock().ResetCounters();
  EXPECT_EQ(DispatchEntry(), EFI_OUT_OF_RESOURCES);
  Emulator().SetServiceObserver(nullptr);
  EXPECT_EQ(After, (std::vector<PeiService>{PeiService::GetHobList}));
  EXPECT_EQ(ModulePerfRecords(), (std::vector<UINT16>{0x40, 0x41}));
}

// A module notified of the database PPI from inside the entry's InstallPpi finds it complete:
// the callback copies the 24 bytes of the PPI it is handed, at that moment.
struct PPI_SNAPSHOT {
  EFI_PEI_NOTIFY_DESCRIPTOR Notify; // first, so the callback finds the snapshot
  CONFIG_DATABASE_PPI Seen;
  unsigned Calls;
};

EFI_STATUS EFIAPI SnapshotPpi(const EFI_PEI_SERVICES **, const EFI_PEI_NOTIFY_DESCRIPTOR *Notify,
                              VOID *Ppi) {
  PPI_SNAPSHOT *Snapshot =
      reinterpret_cast<PPI_SNAPSHOT *>(const_cast<EFI_PEI_NOTIFY_DESCRIPTOR *>(Notify));
  std::memcpy(&Snapshot->Seen, Ppi, sizeof(CONFIG_DATABASE_PPI));
  Snapshot->Calls++;
  return EFI_SUCCESS;
}

TEST_P(EntryScenario, Entry_NotifiedOfThePpiWhileInstalling_FindsItComplete) {
  PPI_SNAPSHOT Snapshot = {};
  Snapshot.Notify.Flags =
      EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST;
  Snapshot.Notify.Guid = &CONFIG_DATABASE_PPI_GUID;
  Snapshot.Notify.Notify = SnapshotPpi;
  ASSERT_EQ(Emulator().NotifyPpi(&Snapshot.Notify), EFI_SUCCESS);
  ASSERT_EQ(DispatchEntry(), EFI_SUCCESS);
  ASSERT_EQ(Snapshot.Calls, 1u);
  CONFIG_DATABASE_PPI *Ppi = LocateDatabase();
  ASSERT_NE(Ppi, nullptr);
  EXPECT_EQ(std::memcmp(&Snapshot.Seen, Ppi, sizeof(CONFIG_DATABASE_PPI)), 0)
      << "the PPI changed after InstallPpi";
  EXPECT_EQ(Snapshot.Seen.Signature, CONFIG_DATABASE_PPI_SIGNATURE);
}

// A PM timer that keeps moving but restarts every 300 ticks never lets the calibration's wait
// of 364 ticks end, and it escapes the module's own give-up (which watches for a timer that
// stands still). The virtual clock's poll budget ends it within seconds, with a message that
// names the wait, on every target (the image runner turns it into a guest fault).
TEST_P(EntryScenario, Entry_PmTimerNeverArrives_FailsFastNamingTheWait) {
  Emulator().Clock().PmTimerPeriod = 300;
  auto Runaway = [this] {
    try {
      DispatchEntry();
      std::fprintf(stderr, "the entry point returned\n");
    } catch (const std::exception &Fault) {
      std::fprintf(stderr, "%s\n", Fault.what());
    }
    std::abort();
  };
  EXPECT_DEATH(Runaway(), "busy wait on port 0x0508 never ends: 1000000 port reads");
}

KOV_INSTANTIATE_FOR_EVERY_TARGET(EntryScenario);

} // namespace
} // namespace kov::test
