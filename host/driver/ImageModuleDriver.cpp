/*
 * Forwards the module's operations to an image runner that executes the module from a firmware
 * volume. Attach creates the runner and loads the volume; the operations, Reset, LendHostMemory
 * and PrepareDispatch all use that runner, so Attach must come first. Callbacks from the emulator
 * arrive through the invoker that the base class installs and end in the same runner.
 */
#include "host/driver/ImageModuleDriver.h"

#include <fstream>

namespace kov::driver {

ImageModuleDriver::ImageModuleDriver(std::string VolumePath)
    : Path(VolumePath.empty() ? kov::host::DefaultFirmwareVolumePath() : std::move(VolumePath)) {}

std::string ImageModuleDriver::SkipReason() const {
  // Tests only that the file opens; a malformed volume shows up later, in Attach.
  if (!std::ifstream(Path).good()) {
    return "the firmware volume " + Path + " does not exist (make firmware builds it)";
  }
  return {};
}

void ImageModuleDriver::Attach(kov::host::PeiEmulator &Emulator) {
  Ran = std::make_unique<kov::host::ImageRunner>(Emulator);
  Ran->LoadFirmwareVolumeFile(Path);
  // Comes after the load, so a load that throws never gets as far as installing the notify
  // invoker.
  ModuleDriver::Attach(Emulator);
}

void ImageModuleDriver::Reset(kov::host::PeiEmulator &Emulator) {
  Ran->Reset();
  // Names the base version because this class's own Attach would build a new runner.
  ModuleDriver::Attach(Emulator);
}

void ImageModuleDriver::LendHostMemory(void *Base, size_t Size) {
  // The block is mapped at its host address cut to 32 bits, so it must lie below 4 GiB.
  Ran->Machine().MapData(static_cast<UINT32>(reinterpret_cast<UINTN>(Base)),
                         static_cast<UINT32>(Size), true, "lent host memory");
}

void ImageModuleDriver::PrepareDispatch(kov::host::Dispatcher &Dispatcher) {
  // The callback keeps a raw pointer, valid only until the driver is destroyed or attached again;
  // Reset keeps the same runner.
  kov::host::ImageRunner *Runner = Ran.get();
  Dispatcher.SetImageCaller([Runner](UINT32 EntryPoint, EFI_PEI_FILE_HANDLE FileHandle,
                                     const EFI_PEI_SERVICES **PeiServices) {
    return Runner->CallEntry(EntryPoint, FileHandle, PeiServices);
  });
}

EFI_STATUS ImageModuleDriver::Entry(EFI_PEI_FILE_HANDLE FileHandle,
                                    const EFI_PEI_SERVICES **PeiServices) {
  return Ran->Entry(FileHandle, PeiServices);
}

EFI_STATUS ImageModuleDriver::CreateSku(CONFIG_DATABASE_PPI *This, UINT32 SkuValue,
                                        const EFI_GUID *SkuGuid, const CHAR8 *SkuName) {
  return Ran->CreateSku(This, SkuValue, SkuGuid, SkuName);
}

EFI_STATUS ImageModuleDriver::GetSkuInfo(CONFIG_DATABASE_PPI *This, UINT32 *SkuValue,
                                         EFI_GUID *SkuGuid, CHAR8 *SkuName) {
  return Ran->GetSkuInfo(This, SkuValue, SkuGuid, SkuName);
}

EFI_STATUS ImageModuleDriver::AddData(CONFIG_DATABASE_PPI *This, const EFI_GUID *Guid,
                                      const VOID *Buffer, UINT32 Size) {
  return Ran->AddData(This, Guid, Buffer, Size);
}

EFI_STATUS ImageModuleDriver::GetData(CONFIG_DATABASE_PPI *This, const EFI_GUID *Guid, VOID *Buffer,
                                      UINT32 *Size) {
  return Ran->GetData(This, Guid, Buffer, Size);
}

EFI_STATUS ImageModuleDriver::InvokeNotify(EFI_PEIM_NOTIFY_ENTRY_POINT Notify,
                                           const EFI_PEI_SERVICES **PeiServices,
                                           const EFI_PEI_NOTIFY_DESCRIPTOR *Descriptor, VOID *Ppi) {
  return Ran->InvokeNotify(Notify, PeiServices, Descriptor, Ppi);
}

std::unique_ptr<ModuleDriver> MakeImageDriver(const std::string &VolumePath) {
  return std::make_unique<ImageModuleDriver>(VolumePath);
}

} // namespace kov::driver
