// The real IA-32 image as a module target: the firmware volume of the firmware build, run by
// the image runner in the test's emulator. Callbacks that lie in the image run in the guest;
// host consumers run natively and may call back into the guest (nested calls).
//
// A guest fault throws GuestFault out of the operation, through the emulator and any host
// consumer, to the test, which fails with the fault's message.
#include "host/ia32/ImageRunner.h"
#include "tests/support/ModuleTarget.h"
#include "tests/support/ModuleTargets.h"

#include <fstream>
#include <memory>

namespace kov::test {

namespace {

class ImageModuleTarget : public ModuleTarget {
public:
  std::string Name() const override { return "Image"; }

  std::string SkipReason() const override {
    if (!std::ifstream(kov::host::DefaultFirmwareVolumePath()).good()) {
      return "the firmware volume " + kov::host::DefaultFirmwareVolumePath() +
             " does not exist (make firmware builds it)";
    }
    return {};
  }

  void Attach(kov::host::PeiEmulator &Emulator) override {
    // The base installs the recording invoker, which runs callbacks through InvokeNotify.
    Runner = std::make_unique<kov::host::ImageRunner>(Emulator);
    Runner->LoadFirmwareVolumeFile(kov::host::DefaultFirmwareVolumePath());
    ModuleTarget::Attach(Emulator);
  }

  void Reset(kov::host::PeiEmulator &Emulator) override {
    Runner->Reset();
    ModuleTarget::Attach(Emulator);
  }

  void LendHostMemory(void *Base, size_t Size) override {
    Runner->Machine().MapData(static_cast<UINT32>(reinterpret_cast<UINTN>(Base)),
                              static_cast<UINT32>(Size), true, "lent host memory");
  }

  EFI_STATUS Entry(EFI_PEI_FILE_HANDLE FileHandle, const EFI_PEI_SERVICES **PeiServices) override {
    return Runner->Entry(FileHandle, PeiServices);
  }

  EFI_STATUS CreateSku(CONFIG_DATABASE_PPI *This, UINT32 SkuValue, const EFI_GUID *SkuGuid,
                       const CHAR8 *SkuName) override {
    return Runner->CreateSku(This, SkuValue, SkuGuid, SkuName);
  }

  EFI_STATUS GetSkuInfo(CONFIG_DATABASE_PPI *This, UINT32 *SkuValue, EFI_GUID *SkuGuid,
                        CHAR8 *SkuName) override {
    return Runner->GetSkuInfo(This, SkuValue, SkuGuid, SkuName);
  }

  EFI_STATUS AddData(CONFIG_DATABASE_PPI *This, const EFI_GUID *Guid, const VOID *Buffer,
                     UINT32 Size) override {
    return Runner->AddData(This, Guid, Buffer, Size);
  }

  EFI_STATUS GetData(CONFIG_DATABASE_PPI *This, const EFI_GUID *Guid, VOID *Buffer,
                     UINT32 *Size) override {
    return Runner->GetData(This, Guid, Buffer, Size);
  }

protected:
  EFI_STATUS InvokeNotify(EFI_PEIM_NOTIFY_ENTRY_POINT Notify, const EFI_PEI_SERVICES **PeiServices,
                          const EFI_PEI_NOTIFY_DESCRIPTOR *Descriptor, VOID *Ppi) override {
    return Runner->InvokeNotify(Notify, PeiServices, Descriptor, Ppi);
  }

private:
  std::unique_ptr<kov::host::ImageRunner> Runner;
};

} // namespace

std::unique_ptr<ModuleTarget> MakeImageModuleTarget() {
  return std::make_unique<ImageModuleTarget>();
}

} // namespace kov::test
