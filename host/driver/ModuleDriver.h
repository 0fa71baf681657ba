// One way for host code to drive the database module: its entry point, the four operations
// in the slots of its PPI, and the notification callbacks the emulator runs. The scenario
// tests, the fuzz harness and kovdb all go through this interface, on whichever form of the
// module a driver stands for:
//   - the native build, linked into the program: calls are plain calls;
//   - the real IA-32 image (ImageModuleDriver.h), executed in place by the image runner:
//     every call crosses into the guest with the PI convention.
// A driver also prepares the emulator's dispatcher to run the module from its firmware
// volume as a PEI Foundation does (PrepareDispatch).
#ifndef KOV_HOST_DRIVER_MODULE_DRIVER_H
#define KOV_HOST_DRIVER_MODULE_DRIVER_H

#include "firmware/foundation/PiTypes.h"
#include "firmware/include/ConfigDatabase.h"
#include "host/pei/Dispatcher.h"
#include "host/pei/PeiEmulator.h"

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace kov::driver {

// One run of a notification callback through the driver, with the status it returned.
struct NotifyCall {
  EFI_PEIM_NOTIFY_ENTRY_POINT Notify;
  const EFI_PEI_NOTIFY_DESCRIPTOR *Descriptor;
  VOID *Ppi;
  EFI_STATUS Status;
  bool Returned; // false while the callback is still running (a nested call)
};

class ModuleDriver {
public:
  virtual ~ModuleDriver() = default;

  // "Native" or "Image": letters and digits only (test suites are instantiated by it).
  virtual std::string Name() const = 0;

  // Empty when the driver can run on this machine; otherwise why not (e.g. the firmware
  // volume has not been built). A test skips with it; kovdb refuses with it.
  virtual std::string SkipReason() const { return {}; }

  // Binds the driver to a fresh emulator, before anything of the module runs: the image
  // driver gives the emulator the module's firmware volume and makes the image runner. The
  // base installs the emulator's notify invoker, so that every callback runs through
  // InvokeNotify and is recorded in NotifyCalls(); a driver that overrides Attach calls it.
  // A module that cannot be put on the platform throws std::runtime_error.
  virtual void Attach(kov::host::PeiEmulator &Emulator);

  // Binds the driver again to the emulator it is attached to, after that emulator's Reset,
  // so that the next run behaves as on a freshly attached driver (the record of callbacks is
  // cleared). The base attaches again; the image driver resets its runner instead of making
  // a new one.
  virtual void Reset(kov::host::PeiEmulator &Emulator) { ModuleDriver::Attach(Emulator); }

  // Host memory that the module will be handed pointers into for as long as the driver lives
  // (page-aligned). The image driver maps it into the guest once, instead of lending its pages
  // on demand in every call; the native driver needs nothing.
  virtual void LendHostMemory(void *Base, size_t Size) {
    (void)Base;
    (void)Size;
  }

  // Makes Dispatcher able to run the module's own FFS file: the native driver registers its
  // entry function under the module's file GUID (and, when no volume of the emulator holds
  // that file yet, gives the emulator a volume with a PEIM file of that name: depex TRUE and
  // a user-interface section, no image); the image driver gives it the runner as its image
  // caller. Call after Attach.
  virtual void PrepareDispatch(kov::host::Dispatcher &Dispatcher) = 0;

  // Dispatches the entry point directly with the PI convention (FileHandle as given).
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

  // Runs one callback: natively by default (host consumers and the native module); the image
  // driver runs callbacks that lie in guest code under emulation.
  virtual EFI_STATUS InvokeNotify(EFI_PEIM_NOTIFY_ENTRY_POINT Notify,
                                  const EFI_PEI_SERVICES **PeiServices,
                                  const EFI_PEI_NOTIFY_DESCRIPTOR *Descriptor, VOID *Ppi);

  // Every callback the emulator ran through this driver, in the order they were started.
  const std::vector<NotifyCall> &NotifyCalls() const { return Calls; }

private:
  std::vector<NotifyCall> Calls;
};

// The native build of the module, linked into the program.
std::unique_ptr<ModuleDriver> MakeNativeDriver();

// A firmware volume holding one PEIM file named like the database module's, with depex TRUE
// and the module's user-interface name and no image: what the native driver dispatches.
std::vector<UINT8> NativeModuleVolume();

} // namespace kov::driver

#endif
