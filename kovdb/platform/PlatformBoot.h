// The shape every platform's boot has, and what runs it: a platform is set up, run and
// checked, filling BootResults (kovdb/report/BootReport.h); one driver saves the HOB list and
// prints the report of whichever platform ran, or sums the boot up for a run of several boots
// (BootPlan.h).
#ifndef KOV_KOVDB_PLATFORM_PLATFORM_BOOT_H
#define KOV_KOVDB_PLATFORM_PLATFORM_BOOT_H

#include "kovdb/description/Description.h"
#include "kovdb/module/Module.h"
#include "kovdb/report/BootReport.h"
#include "kovdb/report/FamilyReport.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

namespace kov::kovdb {

// The seconds since Start, on the clock every boot is timed by.
double SecondsSince(std::chrono::steady_clock::time_point Start);

// What a boot on any platform is given.
struct PlatformOptions {
  bool Json = false;
  bool HexDumps = false;
  std::string SavePath; // write the HOB list here (saved-HOB-list format); empty: nowhere
  // The board family the board module carries and the board ID the platform presents to its
  // identification; null: the board alone, as a version-1 board module.
  const FamilyDescription *Family = nullptr;
  uint32_t BoardId = 0;
};

// One boot on one platform. The driver calls Setup, then Run, then Check, each once and only
// when the one before succeeded; Results is read after Check (and, for the command name, at
// any time).
class Platform {
public:
  virtual ~Platform() = default;

  // Everything that can stop the boot before it starts: files and programs missing, an image
  // or board refused. False with Error (one line, without the command's name).
  virtual bool Setup(std::string &Error) = 0;
  // The boot. False with Failure when it gave nothing to judge (it did not reach the point
  // its checks read): Failure is the whole message, lines ending in newlines, with what was
  // waited for and the logs' last lines.
  virtual bool Run(std::string &Failure) = 0;
  // Judges what the boot did: the results' checks and verdict are complete after it.
  virtual void Check() = 0;
  virtual const BootResults &Results() const = 0;
};

// Runs Boot: Setup, Run, Check; saves the HOB list to Options.SavePath; then prints the report
// on Out (JSON with Options.Json), or with Summary fills Summary instead and prints nothing.
// Problems that stop the boot go to Err (or into Summary->Error). Returns 0 when every check
// passed, 1 when one failed or the run gave nothing to judge, 2 when the boot could not be set
// up or the HOB list not saved.
int RunPlatformBoot(Platform &Boot, const PlatformOptions &Options, std::ostream &Out,
                    std::ostream &Err, BootSummary *Summary);

// A family boot of BoardId: points Options at the family and the ID, and Summary (when given)
// at the ID and the SKU the description says it selects; returns the board the loader stores.
BoardDescription FamilyBoot(const FamilyDescription &Family, uint32_t BoardId,
                            PlatformOptions &Options, BootSummary *Summary);

// The results a boot starts from: Command (its report's first words), the board, and for a
// family boot the family, the board ID and the SKU the description says the ID selects.
BootResults StartResults(const std::string &Command, const BoardDescription &Board,
                         const PlatformOptions &Options);

// The board module of Family that both platforms boot, as kovdb board builds it: the loader's
// TE image for the family's identification source (DefaultLoaderTePath), its board data and
// its types section. False with Error: "no board loader image: PATH: WHY (Hint)" when the
// loader's image cannot be read, "PATH: the board module cannot be built: WHY" otherwise.
bool MakeBoardModule(const FamilyDescription &Family, const std::string &Hint, BoardModule &Module,
                     std::string &Error);

} // namespace kov::kovdb

#endif
