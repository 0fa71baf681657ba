/*
 * Keeps the ordered list of targets behind a function, so that the suite instantiation and the
 * lookup by name both draw on the same entries.
 */
#include "tests/support/ModuleTargets.h"

#ifdef KOV_HAVE_IMAGE_TARGET
#include "host/driver/ImageModuleDriver.h"
#endif

namespace kov::test {

// Built on the first call, so callers do not depend on static initialisation order.
const std::vector<ModuleTargetEntry> &ModuleTargets() {
  static const std::vector<ModuleTargetEntry> Targets = {
      {"Native", [] { return kov::driver::MakeNativeDriver(); }},
#ifdef KOV_HAVE_IMAGE_TARGET
      {"Image", [] { return kov::driver::MakeImageDriver(); }},
#endif
  };
  return Targets;
}

std::vector<std::string> ModuleTargetNames() {
  std::vector<std::string> Names;
  for (const ModuleTargetEntry &Entry : ModuleTargets()) {
    Names.push_back(Entry.Name);
  }
  return Names;
}

// Each call makes a new driver, which the caller owns.
std::unique_ptr<ModuleTarget> MakeModuleTarget(const std::string &Name) {
  for (const ModuleTargetEntry &Entry : ModuleTargets()) {
    if (Entry.Name == Name) {
      return Entry.Make();
    }
  }
  return nullptr;
}

} // namespace kov::test
