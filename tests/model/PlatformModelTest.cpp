// The platform rules of the reference model: how armed faults fire, how pool and HOB room
// run out, and in which order notifications run.
#include "tests/model/PlatformModel.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kov::model {
namespace {

// The two GUIDs differ in their first field alone, so a comparison that skipped that field would
// mix up their PPIs.
constexpr EFI_GUID GUID_A = {0xAAAA0000, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};
constexpr EFI_GUID GUID_B = {0xBBBB0000, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};

TEST(PlatformModelFaults, ArmedFault_FiresOnItsCallOnly) {
  struct CASE {
    // Calls are counted from 1. The row with 0 shows that a fault armed for call 0 never fires.
    unsigned Nth;
    EFI_STATUS Armed;
    std::vector<EFI_STATUS> Results; // of three AllocatePool calls of 8 bytes
  };
  const CASE Cases[] = {
      {1, EFI_DEVICE_ERROR, {EFI_DEVICE_ERROR, EFI_SUCCESS, EFI_SUCCESS}},
      {3, EFI_OUT_OF_RESOURCES, {EFI_SUCCESS, EFI_SUCCESS, EFI_OUT_OF_RESOURCES}},
      {2, EFI_WARN_BUFFER_TOO_SMALL, {EFI_SUCCESS, EFI_WARN_BUFFER_TOO_SMALL, EFI_SUCCESS}},
      {0, EFI_DEVICE_ERROR, {EFI_SUCCESS, EFI_SUCCESS, EFI_SUCCESS}},
  };
  for (const CASE &Case : Cases) {
    PlatformModel Platform(4096, 0xFF);
    Platform.InjectFault(Service::AllocatePool, Case.Nth, Case.Armed);
    std::vector<EFI_STATUS> Results;
    for (int Call = 0; Call < 3; Call++) {
      Results.push_back(Platform.AllocatePool(8));
    }
    EXPECT_EQ(Results, Case.Results) << Case.Nth;
    // An armed error stops the allocation, while an armed warning is returned after the work is
    // done. Row one therefore ends with 2 blocks (16 bytes), and the warning row with all 3 (24
    // bytes).
    const unsigned Blocks = EFI_ERROR(Case.Armed) && Case.Nth != 0 ? 2 : 3;
    EXPECT_EQ(Platform.PoolBytesUsed(), 8 * Blocks);
  }
}

TEST(PlatformModelFaults, TwoFaultsOnOneCall_FirstArmedWins) {
  PlatformModel Platform(4096, 0xFF);
  Platform.InjectFault(Service::CreateHob, 1, EFI_DEVICE_ERROR);
  Platform.InjectFault(Service::CreateHob, 1, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Platform.CreateHob(4, 24, nullptr), EFI_DEVICE_ERROR);
  // The losing fault was meant for call 1 as well, so it must not slip to call 2.
  EXPECT_EQ(Platform.CreateHob(4, 24, nullptr), EFI_SUCCESS);
}

TEST(PlatformModelFaults, WarningOnFailingWork_ReturnsTheError) {
  PlatformModel Platform(4096, 0xFF);
  Platform.InjectFault(Service::CreateHob, 1, EFI_WARN_UNKNOWN_GLYPH);
  // A HOB of 0xFFF9 bytes cannot fit a 4096-byte list, so the work itself fails. The warning must
  // not hide that error.
  EXPECT_EQ(Platform.CreateHob(4, 0xFFF9, nullptr), EFI_OUT_OF_RESOURCES);
}

TEST(PlatformModelMemory, Limits_PoolAndHobs) {
  PlatformModel Platform(1024, 0xFF);
  EXPECT_EQ(Platform.AllocatePool(0xFFF1), EFI_OUT_OF_RESOURCES); // over one HOB's length
  // A HOB starts with an 8-byte generic header, so a length of 7 cannot even hold that.
  EXPECT_EQ(Platform.CreateHob(4, 7, nullptr), EFI_INVALID_PARAMETER);
  // The pool capacity is a limit apart from the HOB room. Exactly 100 of 100 bytes succeeds, and
  // one more byte fails although the list still has space.
  Platform.SetPoolCapacity(100);
  EXPECT_EQ(Platform.AllocatePool(100), EFI_SUCCESS);
  EXPECT_EQ(Platform.AllocatePool(1), EFI_OUT_OF_RESOURCES);
  // Lifting the capacity leaves the HOB room as the limit for the remaining checks.
  Platform.SetPoolCapacity(0xFFFFFFFFu);
  // 1024 bytes: PHIT 56, 112 for the pool block, the end marker 8: 848 left.
  EXPECT_EQ(Platform.CreateHob(4, 849, nullptr), EFI_OUT_OF_RESOURCES);
  size_t Index = 0;
  EXPECT_EQ(Platform.CreateHob(4, 848, &Index), EFI_SUCCESS);
  // Byte 30 lies behind the header and still holds the fill value given to the constructor, so
  // creating a HOB does not clear its body.
  EXPECT_EQ(Platform.Hobs()[Index].Bytes[30], 0xFF);
  // Even an empty pool block needs a HOB header, and the list is now exactly full.
  EXPECT_EQ(Platform.AllocatePool(0), EFI_OUT_OF_RESOURCES);
}

TEST(PlatformModelPpis, Notifications_RunInRegistrationAndInstallOrder) {
  PlatformModel Platform(4096, 0xFF);
  std::string Trace;
  ASSERT_EQ(Platform.InstallPpi(GUID_A, 7), EFI_SUCCESS);
  ASSERT_EQ(Platform.InstallPpi(GUID_A, 8), EFI_SUCCESS);
  // At NotifyPpi time: once per PPI already installed, in install order.
  ASSERT_EQ(Platform.NotifyPpi(GUID_A,
                               [&](int Interface) {
                                 Trace += "1:" + std::to_string(Interface) + " ";
                                 return EFI_SUCCESS;
                               }),
            EFI_SUCCESS);
  ASSERT_EQ(Platform.NotifyPpi(GUID_A,
                               [&](int Interface) {
                                 Trace += "2:" + std::to_string(Interface) + " ";
                                 // Installed inside a callback: runs the earlier ones itself.
                                 if (Interface == 9) {
                                   Platform.InstallPpi(GUID_B, 10);
                                 }
                                 return EFI_SUCCESS;
                               }),
            EFI_SUCCESS);
  // No PPI is installed under GUID_B yet, so this registration adds nothing to the trace before
  // the bar.
  ASSERT_EQ(Platform.NotifyPpi(GUID_B,
                               [&](int Interface) {
                                 Trace += "3:" + std::to_string(Interface) + " ";
                                 return EFI_SUCCESS;
                               }),
            EFI_SUCCESS);
  Trace += "| ";
  ASSERT_EQ(Platform.InstallPpi(GUID_A, 9), EFI_SUCCESS);
  // Installing 9 runs callbacks 1 and 2 in registration order. Callback 2 writes "2:9" before it
  // installs GUID_B, so "3:10" follows it.
  EXPECT_EQ(Trace, "1:7 1:8 2:7 2:8 | 1:9 2:9 3:10 ");
  int Interface = 0;
  // The index counts from 0 among PPIs of the same GUID: 7, 8, 9. The 10 under GUID_B does not
  // count, so index 3 finds nothing.
  EXPECT_EQ(Platform.LocatePpi(GUID_A, 2, &Interface), EFI_SUCCESS);
  EXPECT_EQ(Interface, 9);
  EXPECT_EQ(Platform.LocatePpi(GUID_A, 3, &Interface), EFI_NOT_FOUND);
}

TEST(PlatformModelPpis, FailedInstall_RunsNothingAndRecordsNothing) {
  PlatformModel Platform(4096, 0xFF);
  int Runs = 0;
  // The comma operator counts the run and still returns EFI_SUCCESS.
  ASSERT_EQ(Platform.NotifyPpi(GUID_A, [&](int) { return ++Runs, EFI_SUCCESS; }), EFI_SUCCESS);
  Platform.InjectFault(Service::InstallPpi, 1, EFI_DEVICE_ERROR);
  EXPECT_EQ(Platform.InstallPpi(GUID_A, 1), EFI_DEVICE_ERROR);
  EXPECT_EQ(Runs, 0);
  EXPECT_EQ(Platform.LocatePpi(GUID_A, 0, nullptr), EFI_NOT_FOUND);
}

} // namespace
} // namespace kov::model
