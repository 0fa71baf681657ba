// The module as kovdb boot runs it: a module driver (host/driver/ModuleDriver.h) for the real
// IA-32 image under CPU emulation or for the native build linked into kovdb, with what the
// report shows of it (ModuleResults).
#ifndef KOV_KOVDB_PLATFORM_EMULATED_BOOT_MODULE_H
#define KOV_KOVDB_PLATFORM_EMULATED_BOOT_MODULE_H

#include "host/driver/ModuleDriver.h"
#include "host/pei/Dispatcher.h"
#include "host/pei/PeiEmulator.h"
#include "kovdb/report/BootReport.h"

#include <memory>
#include <optional>
#include <string>

namespace kov::kovdb {

class BootModule {
public:
  virtual ~BootModule() = default;

  kov::driver::ModuleDriver &Driver() { return *Own; }

  // Binds the module to the platform before anything runs; false with Error set when the
  // module cannot be put on it (an image that does not load).
  bool Attach(kov::host::PeiEmulator &Emulator, std::string &Error);
  // Makes the dispatcher able to run the module from its volume (the driver's
  // PrepareDispatch); the image records the figures of its entry point for the report.
  virtual void PrepareDispatch(kov::host::Dispatcher &Dispatcher) {
    Own->PrepareDispatch(Dispatcher);
  }

  // What the image runner measured of the run of an entry point at EntryPoint (the image
  // only), or nothing.
  virtual std::optional<kov::host::GuestCallFigures> EntryFigures(UINT32 EntryPoint) const {
    (void)EntryPoint;
    return std::nullopt;
  }

  // What runs, where the image lies and executes, for the report: the native build unless
  // overridden.
  virtual ModuleResults Describe() const { return {}; }

protected:
  explicit BootModule(std::unique_ptr<kov::driver::ModuleDriver> Driver) : Own(std::move(Driver)) {}
  // A description of why Attach failed, from the exception's text.
  virtual std::string AttachError(const std::string &What) const { return What; }

  std::unique_ptr<kov::driver::ModuleDriver> Own;
};

// The native build of the module, linked into kovdb.
std::unique_ptr<BootModule> MakeNativeModule();
// The image in the firmware volume at Path (DefaultImagePath() when empty); null with Error
// set when there is none.
std::unique_ptr<BootModule> MakeImageModule(const std::string &Path, std::string &Error);

} // namespace kov::kovdb

#endif
