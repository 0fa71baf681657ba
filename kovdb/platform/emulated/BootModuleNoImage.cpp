#include "kovdb/platform/emulated/BootModule.h"

namespace kov::kovdb {

// This build of kovdb has no image runner (host/ia32 was not built): only --native boots.
std::unique_ptr<BootModule> MakeImageModule(const std::string &, std::string &Error) {
  Error = "this kovdb was built without the image runner (host/ia32), so it cannot run the "
          "image; rebuild with it, or boot the native build with --native";
  return nullptr;
}

} // namespace kov::kovdb
