/*
 * Runs the module as host code: the entry point is called directly, while the four operations go
 * through the function pointers in the PPI passed in. The tests thus exercise the interface that
 * the entry point installed.
 */
#include "database/DatabaseEntry.h"
#include "tests/support/ModuleTarget.h"
#include "tests/support/ModuleTargets.h"

#include <memory>

namespace kov::test {

EFI_STATUS NativeModuleTarget::Entry(EFI_PEI_FILE_HANDLE FileHandle,
                                     const EFI_PEI_SERVICES **PeiServices) {
  return ConfigDatabasePeimEntry(FileHandle, PeiServices);
}

EFI_STATUS NativeModuleTarget::CreateSku(CONFIG_DATABASE_PPI *This, UINT32 SkuValue,
                                         const EFI_GUID *SkuGuid, const CHAR8 *SkuName) {
  // The pointer is fetched from This before the module runs, so This must be a valid, current PPI
  // address. A null This would fault here and never reach the module.
  return This->CreateSku(This, SkuValue, SkuGuid, SkuName);
}

EFI_STATUS NativeModuleTarget::GetSkuInfo(CONFIG_DATABASE_PPI *This, UINT32 *SkuValue,
                                          EFI_GUID *SkuGuid, CHAR8 *SkuName) {
  return This->GetSkuInfo(This, SkuValue, SkuGuid, SkuName);
}

EFI_STATUS NativeModuleTarget::AddData(CONFIG_DATABASE_PPI *This, const EFI_GUID *Guid,
                                       const VOID *Buffer, UINT32 Size) {
  return This->AddData(This, Guid, Buffer, Size);
}

EFI_STATUS NativeModuleTarget::GetData(CONFIG_DATABASE_PPI *This, const EFI_GUID *Guid,
                                       VOID *Buffer, UINT32 *Size) {
  return This->GetData(This, Guid, Buffer, Size);
}

std::unique_ptr<ModuleTarget> MakeNativeModuleTarget() {
  return std::make_unique<NativeModuleTarget>();
}

} // namespace kov::test
