// The module as kovdb boot runs it: the real IA-32 image under CPU emulation, or the native
// build linked into kovdb. Both are driven the same way: the entry point, then the four
// operations in the slots of the PPI, called with the PI convention as another PEI module
// calls them.
#ifndef KOV_CLI_BOOT_MODULE_H
#define KOV_CLI_BOOT_MODULE_H

#include "foundation/PiTypes.h"
#include "host/pei/PeiEmulator.h"
#include "include/ConfigDatabase.h"

#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <vector>

namespace kov::cli {

class BootModule {
public:
  virtual ~BootModule() = default;

  // Binds the module to the platform before the entry point runs; false with Error set when
  // the module cannot be put on it (an image that does not load).
  virtual bool Attach(kov::host::PeiEmulator &Emulator, std::string *Error) = 0;
  // Dispatches the entry point. A fault of the module (image) throws std::exception.
  virtual EFI_STATUS Entry(kov::host::PeiEmulator &Emulator) = 0;

  virtual EFI_STATUS CreateSku(CONFIG_DATABASE_PPI *This, UINT32 SkuValue, const EFI_GUID *SkuGuid,
                               const CHAR8 *SkuName) = 0;
  virtual EFI_STATUS GetSkuInfo(CONFIG_DATABASE_PPI *This, UINT32 *SkuValue, EFI_GUID *SkuGuid,
                                CHAR8 *SkuName) = 0;
  virtual EFI_STATUS AddData(CONFIG_DATABASE_PPI *This, const EFI_GUID *Guid, const VOID *Buffer,
                             UINT32 Size) = 0;
  virtual EFI_STATUS GetData(CONFIG_DATABASE_PPI *This, const EFI_GUID *Guid, VOID *Buffer,
                             UINT32 *Size) = 0;

  // Lines for the report: what runs, where the image lies and executes.
  virtual std::vector<std::string> Describe() const = 0;
  virtual nlohmann::json Document() const = 0;
};

// The native build of the module, linked into kovdb.
std::unique_ptr<BootModule> MakeNativeModule();
// The image in the firmware volume at Path (DefaultImagePath() when empty); null with Error
// set when there is none.
std::unique_ptr<BootModule> MakeImageModule(const std::string &Path, std::string *Error);

} // namespace kov::cli

#endif
