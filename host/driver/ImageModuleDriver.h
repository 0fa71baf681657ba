// The real IA-32 image as a module driver: a firmware volume holding the module's FFS file,
// run by the image runner in the emulator the driver is attached to. Callbacks that lie in
// the image run in the guest; host consumers run natively and may call back into the guest
// (nested calls). A guest fault throws GuestFault out of the call, through the emulator and
// any host consumer, to the caller.
#ifndef KOV_HOST_DRIVER_IMAGE_MODULE_DRIVER_H
#define KOV_HOST_DRIVER_IMAGE_MODULE_DRIVER_H

#include "host/driver/ModuleDriver.h"
#include "host/ia32/ImageRunner.h"

namespace kov::driver {

class ImageModuleDriver : public ModuleDriver {
public:
  // The volume at VolumePath (DefaultFirmwareVolumePath() when empty).
  explicit ImageModuleDriver(std::string VolumePath = {});

  std::string Name() const override { return "Image"; }
  std::string SkipReason() const override; // the volume is not there
  // Throws ImageLoadError when the volume does not load.
  void Attach(kov::host::PeiEmulator &Emulator) override;
  void Reset(kov::host::PeiEmulator &Emulator) override;
  void LendHostMemory(void *Base, size_t Size) override;
  void PrepareDispatch(kov::host::Dispatcher &Dispatcher) override;
  EFI_STATUS Entry(EFI_PEI_FILE_HANDLE FileHandle, const EFI_PEI_SERVICES **PeiServices) override;
  EFI_STATUS CreateSku(CONFIG_DATABASE_PPI *This, UINT32 SkuValue, const EFI_GUID *SkuGuid,
                       const CHAR8 *SkuName) override;
  EFI_STATUS GetSkuInfo(CONFIG_DATABASE_PPI *This, UINT32 *SkuValue, EFI_GUID *SkuGuid,
                        CHAR8 *SkuName) override;
  EFI_STATUS AddData(CONFIG_DATABASE_PPI *This, const EFI_GUID *Guid, const VOID *Buffer,
                     UINT32 Size) override;
  EFI_STATUS GetData(CONFIG_DATABASE_PPI *This, const EFI_GUID *Guid, VOID *Buffer,
                     UINT32 *Size) override;
  EFI_STATUS InvokeNotify(EFI_PEIM_NOTIFY_ENTRY_POINT Notify, const EFI_PEI_SERVICES **PeiServices,
                          const EFI_PEI_NOTIFY_DESCRIPTOR *Descriptor, VOID *Ppi) override;

  const std::string &VolumePath() const { return Path; }
  // The runner, once attached (null before).
  kov::host::ImageRunner *Runner() const { return Ran.get(); }

private:
  std::string Path;
  std::unique_ptr<kov::host::ImageRunner> Ran;
};

std::unique_ptr<ModuleDriver> MakeImageDriver(const std::string &VolumePath = {});

} // namespace kov::driver

#endif
