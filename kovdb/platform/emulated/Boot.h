// kovdb boot: a simulated PEI boot of the database module on the PEI Foundation emulator.
//
// The boot builds a platform, loads the module (the real IA-32 image under emulation, or the
// native build with --native), registers a consumer that waits on every blob's GUID, dispatches
// the PEIMs of the volumes (the module's, and one made of the --ffs files) as a PEI Foundation
// does, plays the board module (CreateSku, then AddData for each blob in order),
// moves temporary RAM to permanent memory, checks that the SKU and every blob survived the
// move, signals End of PEI and reads the database HOB back with the bounds-checked reader.
#ifndef KOV_KOVDB_PLATFORM_EMULATED_BOOT_H
#define KOV_KOVDB_PLATFORM_EMULATED_BOOT_H

#include "kovdb/description/Description.h"
#include "kovdb/platform/PlatformBoot.h"

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kov::kovdb {

// The distance temporary RAM moves by when --migrate is not given: 1 MiB up.
constexpr int64_t DEFAULT_MIGRATION_DISTANCE = 0x100000;

// The volume a family's boots dispatch beside the module's (the board module and the --ffs
// files), built by the first boot of a run of several boots and reused by the others: it is
// the same for every ID, and building a large family's board data is most of a boot's time.
// One volume per run, never more; safe to share between threads.
class SharedBootVolume;
std::shared_ptr<SharedBootVolume> MakeSharedBootVolume();

struct BootOptions : PlatformOptions {
  std::string ImagePath; // the firmware volume; empty: the default place
  bool Native = false;   // the native build of the module instead of the image
  std::optional<int64_t> Migrate = DEFAULT_MIGRATION_DISTANCE; // none: no migration
  std::vector<std::string> FfsFiles; // more FFS files, dispatched from a volume of their own
  // The board is played by kovdb from the host (CreateSku, AddData) instead of a board module
  // made from the description and dispatched from a volume.
  bool HostBoard = false;
  // The boots of one run share their volume through this (MakeSharedBootVolume); null: the
  // boot builds its own.
  std::shared_ptr<SharedBootVolume> SharedVolume;
};

// Runs the boot for Board and prints the report on Out (problems that stop the boot on Err).
// Returns the exit code: 0 when every check passed, 1 when one failed, 2 when the boot could
// not be run (no image, an image that does not load, a file that cannot be written).
int RunBoot(const BoardDescription &Board, const BootOptions &Options, std::ostream &Out,
            std::ostream &Err);

class BootModule;
// Makes the module a boot runs; null with Error set when there is none.
using BootModuleMaker = std::function<std::unique_ptr<BootModule>(std::string &Error)>;
// RunBoot with the module Make returns instead of the one Options name (the native build or
// the image): a test's module that misbehaves on purpose, so that each check is seen to fail.
int RunBootWith(const BootModuleMaker &Make, const BoardDescription &Board,
                const BootOptions &Options, std::ostream &Out, std::ostream &Err);
// Boots the family's board module with the platform presenting BoardId to the family's
// identification, and checks that the loader chose the SKU the description says (or stored
// nothing when no SKU and no fallback holds the ID). With Summary, the report is not printed
// and Summary receives the outcome. Exit codes as RunBoot.
int RunFamilyBoot(const FamilyDescription &Family, uint32_t BoardId, const BootOptions &Options,
                  std::ostream &Out, std::ostream &Err, BootSummary *Summary = nullptr);

// Where the image is looked for when --image is not given: build/firmware/KovConfigDatabase.fv
// relative to the executable's build tree, then to the source tree.
std::string DefaultImagePath();
// The default board description: examples/default-board.json of the source tree, looked for
// relative to the executable first.
std::string DefaultBoardPath();

} // namespace kov::kovdb

#endif
