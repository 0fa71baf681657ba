/*
 * Runs the module's native build in the same process: the entry point is a direct function call,
 * and each operation goes through the function pointers of the PPI the caller passes. The class
 * holds no state of its own, so This must be a PPI whose slots are already filled.
 */
#include "cli/BootModule.h"

#include "database/DatabaseEntry.h"

namespace kov::cli {

namespace {

// Calls go straight to the native code; the emulator's default invoker runs the module's
// notification callback natively too.
class NativeModule : public BootModule {
public:
  // There is nothing to load, so this cannot fail and Error stays untouched.
  bool Attach(kov::host::PeiEmulator &, std::string *) override { return true; }

  EFI_STATUS Entry(kov::host::PeiEmulator &Emulator) override {
    return ConfigDatabasePeimEntry(nullptr, Emulator.ServicesPointer());
  }

  EFI_STATUS CreateSku(CONFIG_DATABASE_PPI *This, UINT32 SkuValue, const EFI_GUID *SkuGuid,
                       const CHAR8 *SkuName) override {
    // This both selects the function and is its first argument, as the PI convention has it.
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

  std::vector<std::string> Describe() const override {
    return {"native build of the module, linked into kovdb (--native)"};
  }

  // Has none of the image's address or size keys, so a reader of the JSON must look at kind first.
  nlohmann::json Document() const override { return {{"kind", "native"}}; }
};

} // namespace

std::unique_ptr<BootModule> MakeNativeModule() {
  return std::make_unique<NativeModule>();
}

} // namespace kov::cli
