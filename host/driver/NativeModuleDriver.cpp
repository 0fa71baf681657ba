/*
 * Drives the database module as code linked into the program, so no call crosses into a guest. The
 * entry point is called by name, while the four operations go through the function pointers of the
 * PPI they are given. For dispatching, the entry function is registered under the module's file
 * GUID, and a volume with a matching file is built if the emulator holds none. Attach has to run
 * before PrepareDispatch, which searches the volumes of the emulator stored there.
 */
#include "firmware/database/DatabaseEntry.h"
#include "host/driver/ModuleDriver.h"
#include "host/image/FvFormat.h"

#include <stdexcept>

namespace kov::driver {

namespace {

// Calls go straight to the native code; callbacks run natively through the base's invoker.
class NativeModuleDriver : public ModuleDriver {
public:
  std::string Name() const override { return "Native"; }

  // The base's Reset calls ModuleDriver::Attach by qualified name and so bypasses this override:
  // the pointer stored here stays in use after a reset.
  void Attach(kov::host::PeiEmulator &Owner) override {
    Emulator = &Owner;
    ModuleDriver::Attach(Owner);
  }

  void PrepareDispatch(kov::host::Dispatcher &Dispatcher) override {
    Dispatcher.RegisterNative(image::KOV_CONFIG_DATABASE_PEIM_FILE_GUID, ConfigDatabasePeimEntry);
    // One matching file in any volume is enough; returning then avoids adding a second file with
    // the same GUID.
    for (const kov::host::InstalledVolume &Volume : Emulator->Volumes()) {
      for (const kov::host::StoredFile &File : Emulator->VolumeFiles().Files(
               reinterpret_cast<EFI_PEI_FV_HANDLE>(static_cast<UINTN>(Volume.Base)))) {
        if (image::GuidEqual(File.Name, image::KOV_CONFIG_DATABASE_PEIM_FILE_GUID)) {
          return;
        }
      }
    }
    std::string Error;
    if (EFI_ERROR(Dispatcher.AddVolume(NativeModuleVolume(), nullptr, Error))) {
      throw std::runtime_error("native module: its volume cannot be placed: " + Error);
    }
  }

  EFI_STATUS Entry(EFI_PEI_FILE_HANDLE FileHandle, const EFI_PEI_SERVICES **PeiServices) override {
    return ConfigDatabasePeimEntry(FileHandle, PeiServices);
  }

  EFI_STATUS CreateSku(CONFIG_DATABASE_PPI *This, UINT32 SkuValue, const EFI_GUID *SkuGuid,
                       const CHAR8 *SkuName) override {
    // Calling through the slot runs whatever function the PPI holds at that moment. This is
    // dereferenced first, so it must not be null.
    return This->CreateSku(This, SkuValue, SkuGuid, SkuName);
  }

  EFI_STATUS GetSkuInfo(CONFIG_DATABASE_PPI *This, UINT32 *SkuValue, EFI_GUID *SkuGuid,
                        CHAR8 *SkuName) override {
    return This->GetSkuInfo(This, SkuValue, SkuGuid, SkuName);
  }

  EFI_STATUS AddData(CONFIG_DATABASE_PPI *This, const EFI_GUID *Guid, const VOID *Buffer,
                     UINT32 Size) override {
    return This->AddData(This, Guid, Buffer, Size);
  }

  EFI_STATUS GetData(CONFIG_DATABASE_PPI *This, const EFI_GUID *Guid, VOID *Buffer,
                     UINT32 *Size) override {
    return This->GetData(This, Guid, Buffer, Size);
  }

private:
  // Borrowed, not owned; null until Attach.
  kov::host::PeiEmulator *Emulator = nullptr;
};

} // namespace

std::vector<UINT8> NativeModuleVolume() {
  image::PeimFileParts Parts;
  Parts.UiName = image::KOV_CONFIG_DATABASE_PEIM_UI_NAME;
  image::Bytes File;
  image::Bytes Volume;
  std::string Error;
  // The || runs BuildFv only after BuildPeimFile has succeeded, so File is complete when it is
  // placed in the volume. The inputs are fixed, hence logic_error on failure.
  if (!image::BuildPeimFile(image::KOV_CONFIG_DATABASE_PEIM_FILE_GUID, Parts, File, Error) ||
      !image::BuildFv({File}, image::FvLayout(), Volume, Error)) {
    throw std::logic_error("native module volume: " + Error);
  }
  return Volume;
}

std::unique_ptr<ModuleDriver> MakeNativeDriver() {
  return std::make_unique<NativeModuleDriver>();
}

} // namespace kov::driver
