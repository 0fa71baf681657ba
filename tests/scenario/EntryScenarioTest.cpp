// The module entry point dispatched as the PEI Foundation dispatches it, and the database PPI
// as another module finds and uses it; each failure of the entry with the state it leaves.
#include "tests/support/ScenarioFixture.h"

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
    StoreBoard(3, TestGuid(50), "after", {{TestGuid(51), Pattern(5, 3)}});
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
