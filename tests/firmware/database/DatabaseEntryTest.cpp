// The entry point's effect on the instance and on the PEI Foundation's records, seen from
// inside: the fields of the instance, the descriptors handed over, and the state a module
// notified of the PPI finds.
#include "tests/firmware/database/ModulePlatform.h"

namespace kov::test {
namespace {

using kov::host::END_OF_PEI_PHASE_PPI_GUID;
using kov::host::PeiService;

class DatabaseEntryTest : public ModulePlatform {};

TEST_F(DatabaseEntryTest, Entry_Success_FillsEveryFieldOfTheInstance) {
  CONFIG_DATABASE_PPI *This = Boot();
  ASSERT_NE(This, nullptr);
  const CONFIG_DATABASE_INSTANCE *Instance = DatabaseInstanceFromPpi(This);
  EXPECT_TRUE(Emulator->InTempRam(Instance));
  EXPECT_EQ(Instance->Signature, SIGNATURE_32('S', 'K', 'U', 'D'));
  EXPECT_EQ(Instance->Version, 1u);
  EXPECT_EQ(Instance->CurrentSku, nullptr);
  EXPECT_EQ(Instance->SelfAddress, reinterpret_cast<UINTN>(This));
  EXPECT_EQ(This->Signature, SIGNATURE_32('U', 'S', 'K', 'U'));
  EXPECT_EQ(This->Version, 1u);
  EXPECT_EQ(This->CreateSku, &CreateSku);
  EXPECT_EQ(This->GetSkuInfo, &GetSkuInfo);
  EXPECT_EQ(This->AddData, &AddData);
  EXPECT_EQ(This->GetData, &GetData);

  EXPECT_EQ(Instance->PpiDescriptor.Flags, 0x80000010u);
  EXPECT_EQ(Instance->PpiDescriptor.Ppi, This);
  ASSERT_NE(Instance->PpiDescriptor.Guid, nullptr);
  EXPECT_TRUE(SameGuid(*Instance->PpiDescriptor.Guid, CONFIG_DATABASE_PPI_GUID));
  EXPECT_FALSE(Emulator->InTempRam(Instance->PpiDescriptor.Guid)) << "the GUID is a constant";
  ASSERT_EQ(Emulator->Ppis().size(), 1u);
  EXPECT_EQ(Emulator->Ppis()[0].Descriptor, &Instance->PpiDescriptor);
}

TEST_F(DatabaseEntryTest, Entry_Success_RegistersTheConstantNotifyDescriptor) {
  Boot();
  ASSERT_EQ(Emulator->Notifies().size(), 1u);
  const EFI_PEI_NOTIFY_DESCRIPTOR *Descriptor = Emulator->Notifies()[0].Descriptor;
  EXPECT_FALSE(Emulator->InTempRam(Descriptor)) << "the descriptor is a constant of the image";
  EXPECT_EQ(Descriptor->Flags, 0x80000020u);
  EXPECT_TRUE(SameGuid(*Descriptor->Guid, END_OF_PEI_PHASE_PPI_GUID));
  EXPECT_FALSE(Emulator->InTempRam(Descriptor->Guid));
  EXPECT_EQ(Descriptor->Notify, &EndOfPeiNotify);
}

TEST_F(DatabaseEntryTest, Entry_Success_AllocatesOnlyTheInstance) {
  const UINT32 Before = Emulator->PoolBytesUsed();
  Boot();
  EXPECT_EQ(Emulator->CallCount(PeiService::AllocatePool), 1u);
  EXPECT_GE(Emulator->PoolBytesUsed() - Before, sizeof(CONFIG_DATABASE_INSTANCE));
}

// A module notified of the PPI while InstallPpi runs finds the instance complete.
struct InstanceAtNotify {
  EFI_PEI_NOTIFY_DESCRIPTOR Descriptor;
  bool Seen;
  CONFIG_DATABASE_INSTANCE Copy;
  CONFIG_DATABASE_PPI *This;
};

EFI_STATUS EFIAPI CaptureInstance(const EFI_PEI_SERVICES **,
                                  const EFI_PEI_NOTIFY_DESCRIPTOR *Descriptor, VOID *Ppi) {
  InstanceAtNotify *Capture =
      reinterpret_cast<InstanceAtNotify *>(const_cast<EFI_PEI_NOTIFY_DESCRIPTOR *>(Descriptor));
  Capture->Seen = true;
  Capture->This = static_cast<CONFIG_DATABASE_PPI *>(Ppi);
  std::memcpy(&Capture->Copy, DatabaseInstanceFromPpi(Capture->This), sizeof(Capture->Copy));
  return EFI_SUCCESS;
}

TEST_F(DatabaseEntryTest, Entry_NotificationInsideInstallPpi_FindsACompleteInstance) {
  InstanceAtNotify Capture = {
      {0x80000020u, &CONFIG_DATABASE_PPI_GUID, CaptureInstance}, false, {}, nullptr};
  ASSERT_EQ(Emulator->NotifyPpi(&Capture.Descriptor), EFI_SUCCESS);
  CONFIG_DATABASE_PPI *This = Boot();
  ASSERT_TRUE(Capture.Seen);
  EXPECT_EQ(Capture.This, This);
  EXPECT_EQ(std::memcmp(&Capture.Copy, DatabaseInstanceFromPpi(This), sizeof(Capture.Copy)), 0)
      << "the instance changed after InstallPpi";
  EXPECT_EQ(Capture.Copy.CurrentSku, nullptr);
  EXPECT_EQ(Capture.Copy.SelfAddress, reinterpret_cast<UINTN>(This));
}

TEST_F(DatabaseEntryTest, Entry_InstallPpiFails_LeavesTheInstanceAllocatedAndNothingRegistered) {
  Emulator->InjectFault(PeiService::InstallPpi, 1, EFI_DEVICE_ERROR);
  EXPECT_EQ(ConfigDatabasePeimEntry(nullptr, Emulator->ServicesPointer()), EFI_DEVICE_ERROR);
  EXPECT_EQ(Emulator->CallCount(PeiService::AllocatePool), 1u);
  EXPECT_EQ(Emulator->CallCount(PeiService::NotifyPpi), 0u);
  EXPECT_TRUE(Emulator->Ppis().empty());
  EXPECT_TRUE(Emulator->Notifies().empty());
}

} // namespace
} // namespace kov::test
