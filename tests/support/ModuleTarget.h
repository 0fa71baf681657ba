// The road by which scenario tests reach the module: the entry point, the four operations in
// the PPI's slots, and the notification callbacks the emulator runs.
//
// A target is the module in one form: the native build linked into the test, or the real
// IA-32 image run under CPU emulation. Scenario tests talk only to this interface, so the
// same test runs unchanged against every registered target (ModuleTargets.h).
#ifndef KOV_TESTS_SUPPORT_MODULE_TARGET_H
#define KOV_TESTS_SUPPORT_MODULE_TARGET_H

#include "foundation/PiTypes.h"
#include "host/pei/PeiEmulator.h"
#include "include/ConfigDatabase.h"

#include <cstddef>
#include <string>
#include <vector>

namespace kov::test {

// One run of a notification callback through the target, with the status it returned.
struct NotifyCall {
  EFI_PEIM_NOTIFY_ENTRY_POINT Notify;
  const EFI_PEI_NOTIFY_DESCRIPTOR *Descriptor;
  VOID *Ppi;
  EFI_STATUS Status;
  bool Returned; // false while the callback is still running (a nested call)
};

class ModuleTarget {
public:
  virtual ~ModuleTarget() = default;

  // The name the scenario suites are instantiated with: letters and digits only.
  virtual std::string Name() const = 0;

  // Empty when the target can run on this machine; otherwise why not (the test is skipped
  // with this message, e.g. when the firmware image has not been built).
  virtual std::string SkipReason() const { return {}; }

  // Binds the target to a fresh emulator, before the entry point is dispatched. The base
  // installs the emulator's notify invoker so that every callback runs through InvokeNotify
  // and is recorded in NotifyCalls(); a target that overrides Attach calls it.
  virtual void Attach(kov::host::PeiEmulator &Emulator);

  // Binds the target again to the emulator it is attached to, after that emulator's Reset,
  // so that the next run behaves as on a freshly attached target (the record of callbacks
  // is cleared). The base attaches again; the image target also resets its runner.
  virtual void Reset(kov::host::PeiEmulator &Emulator) { ModuleTarget::Attach(Emulator); }

  // Host memory that the module will be handed pointers into for as long as the target
  // lives (page-aligned). The image target maps it into the guest once, instead of lending
  // its pages on demand in every call; the native target needs nothing.
  virtual void LendHostMemory(void *Base, size_t Size) {
    (void)Base;
    (void)Size;
  }

  // Dispatches the module's entry point with the PI convention.
  virtual EFI_STATUS Entry(EFI_PEI_FILE_HANDLE FileHandle,
                           const EFI_PEI_SERVICES **PeiServices) = 0;

  // Call the operation in the corresponding slot of the PPI at This, with This as its first
  // argument, exactly as another PEI module would.
  virtual EFI_STATUS CreateSku(CONFIG_DATABASE_PPI *This, UINT32 SkuValue, const EFI_GUID *SkuGuid,
                               const CHAR8 *SkuName) = 0;
  virtual EFI_STATUS GetSkuInfo(CONFIG_DATABASE_PPI *This, UINT32 *SkuValue, EFI_GUID *SkuGuid,
                                CHAR8 *SkuName) = 0;
  virtual EFI_STATUS AddData(CONFIG_DATABASE_PPI *This, const EFI_GUID *Guid, const VOID *Buffer,
                             UINT32 Size) = 0;
  virtual EFI_STATUS GetData(CONFIG_DATABASE_PPI *This, const EFI_GUID *Guid, VOID *Buffer,
                             UINT32 *Size) = 0;

  // Every callback the emulator ran through this target, in the order they were started.
  const std::vector<NotifyCall> &NotifyCalls() const { return Calls; }

protected:
  // Runs one callback. The default calls Notify natively (host consumers and the native
  // module); the image target runs callbacks that lie in the image under emulation.
  virtual EFI_STATUS InvokeNotify(EFI_PEIM_NOTIFY_ENTRY_POINT Notify,
                                  const EFI_PEI_SERVICES **PeiServices,
                                  const EFI_PEI_NOTIFY_DESCRIPTOR *Descriptor, VOID *Ppi);

private:
  std::vector<NotifyCall> Calls;
};

// The native build of the module, linked into the test: the entry point is called directly
// and each operation through the function pointer in the PPI's slot.
class NativeModuleTarget : public ModuleTarget {
public:
  std::string Name() const override { return "Native"; }
  EFI_STATUS Entry(EFI_PEI_FILE_HANDLE FileHandle, const EFI_PEI_SERVICES **PeiServices) override;
  EFI_STATUS CreateSku(CONFIG_DATABASE_PPI *This, UINT32 SkuValue, const EFI_GUID *SkuGuid,
                       const CHAR8 *SkuName) override;
  EFI_STATUS GetSkuInfo(CONFIG_DATABASE_PPI *This, UINT32 *SkuValue, EFI_GUID *SkuGuid,
                        CHAR8 *SkuName) override;
  EFI_STATUS AddData(CONFIG_DATABASE_PPI *This, const EFI_GUID *Guid, const VOID *Buffer,
                     UINT32 Size) override;
  EFI_STATUS GetData(CONFIG_DATABASE_PPI *This, const EFI_GUID *Guid, VOID *Buffer,
                     UINT32 *Size) override;
};

} // namespace kov::test

#endif
