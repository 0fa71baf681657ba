/*
 * Attaches either kind of module to the emulator and makes the native one.
 */
#include "kovdb/platform/emulated/BootModule.h"

namespace kov::kovdb {

bool BootModule::Attach(kov::host::PeiEmulator &Emulator, std::string &Error) {
  try {
    Own->Attach(Emulator);
  } catch (const std::exception &Failure) {
    // Virtual call: the image module puts its path before the text.
    Error = AttachError(Failure.what());
    return false;
  }
  return true;
}

namespace {

// Overrides nothing, so EntryFigures gives nothing for any entry point.
class NativeModule : public BootModule {
public:
  NativeModule() : BootModule(kov::driver::MakeNativeDriver()) {}
};

} // namespace

std::unique_ptr<BootModule> MakeNativeModule() {
  return std::make_unique<NativeModule>();
}

} // namespace kov::kovdb
