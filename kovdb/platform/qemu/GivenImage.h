// A firmware image that already holds our modules, booted as it is (kovdb boot --platform qemu
// --image FILE): our files recognised in the volume that holds the PEI core, by their names
// (the database, the platform probe, the PM timer shim, the DXE driver) and, for the board
// module, by the
// board data it carries, which gives the family the boot is judged against.
#ifndef KOV_KOVDB_PLATFORM_QEMU_GIVEN_IMAGE_H
#define KOV_KOVDB_PLATFORM_QEMU_GIVEN_IMAGE_H

#include "kovdb/description/Description.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kov::kovdb {

struct RecognisedImage {
  bool Database = false;
  bool Probe = false;
  bool Shim = false;
  bool ShimMovesTimer = false; // the shim's RAW section says it moves the PM timer
  bool Driver = false;         // our DXE driver (KovDbDriver), in whichever volume
  // The board module's file, whole; none when the image holds none.
  std::optional<std::vector<uint8_t>> BoardModule;
  std::string Names; // what was found, for messages: "the database, the probe, ..."
};

// Finds our modules in Image (every volume, nested ones too). False with Error when the image
// does not read as a firmware image.
bool RecogniseOurModules(const std::vector<uint8_t> &Image, RecognisedImage &Found,
                         std::string &Error);

// The family the board module carries, as a description kovdb reads (SourceName names it in
// messages). False with Error when its board data does not decode.
bool FamilyOfBoardModule(const std::vector<uint8_t> &File, const std::string &SourceName,
                         BoardResult &Board, std::string &Error);

} // namespace kov::kovdb

#endif
