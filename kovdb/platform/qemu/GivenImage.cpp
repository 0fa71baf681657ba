/*
 * Turns raw firmware bytes into what kovdb needs to boot and judge a given image. The first step
 * walks the files of the volumes that ReadFirmwareImage yields and records which known modules are
 * there, keeping the whole bytes of one board module. Those bytes can then go to the second step,
 * which decodes them again and passes them through the description format to get a board family.
 */
#include "kovdb/platform/qemu/GivenImage.h"

#include "firmware/probe/PlatformProbe.h"
#include "firmware/probe/PmTimerShim.h"
#include "host/image/FfsFormat.h"
#include "host/image/ImageCommon.h"
#include "host/support/GuidText.h"
#include "host/volume/ImageTree.h"
#include "kovdb/io/Io.h"
#include "kovdb/module/Module.h"

namespace kov::kovdb {

bool RecogniseOurModules(const std::vector<uint8_t> &Image, RecognisedImage &Found,
                         std::string &Error) {
  std::vector<kov::image::ImageVolume> Volumes;
  if (!kov::image::ReadFirmwareImage(Image, Volumes, Error)) {
    return false;
  }
  // A caller's earlier result is cleared once the image has been read; when the read fails, Found
  // keeps what it held.
  Found = RecognisedImage();
  std::vector<std::string> Names;
  for (const kov::image::ImageVolume &Volume : Volumes) {
    for (const kov::image::FileView &View : Volume.View.Files) {
      // The end is checked against the volume's data because the copy below takes the range as
      // given: a file said to end at 5000 in a volume of 4096 bytes is passed over.
      if (!View.Live || View.End() > Volume.Data.size()) {
        continue;
      }
      const std::vector<uint8_t> File(Volume.Data.begin() + View.Offset,
                                      Volume.Data.begin() + View.End());
      if (kov::support::GuidEqual(View.Name, kov::image::KOV_CONFIG_DATABASE_PEIM_FILE_GUID)) {
        Found.Database = true;
        Names.push_back("the database");
      } else if (kov::support::GuidEqual(View.Name, PLATFORM_PROBE_FILE_GUID)) {
        Found.Probe = true;
        Names.push_back("the platform probe");
      } else if (kov::support::GuidEqual(View.Name, kov::image::KOV_DB_DRIVER_FILE_GUID)) {
        Found.Driver = true;
        Names.push_back("the DXE driver");
      } else if (kov::support::GuidEqual(View.Name, PM_TIMER_SHIM_FILE_GUID)) {
        Found.Shim = true;
        Names.push_back("the PM timer shim");
        kov::image::FfsFile Parsed;
        std::string Ignored;
        // A shim that does not parse still counts as found; its ShimMovesTimer then stays false.
        if (kov::image::ParseFfsFile(File, Parsed, Ignored)) {
          const kov::image::FfsSection *Raw = Parsed.FindSection(PM_TIMER_SHIM_RAW_SECTION);
          Found.ShimMovesTimer =
              Raw != nullptr && !Raw->Data.empty() && Raw->Data[0] == PM_TIMER_SHIM_MOVE;
        }
      } else if (View.Type == kov::image::EFI_FV_FILETYPE_PEIM && !Found.BoardModule) {
        // A board module has no fixed name, so each remaining PEIM is tried until one decodes.
        // Failing here is the normal case for a PEIM of another kind, so the reason is dropped.
        DecodedBoardModule Decoded;
        std::string Ignored;
        if (DecodeBoardModule(File, Decoded, Ignored)) {
          Found.BoardModule = File;
          Names.push_back("a board module (file " + GuidToString(View.Name) + ")");
        }
      }
    }
  }
  for (const std::string &Name : Names) {
    Found.Names += (Found.Names.empty() ? "" : ", ") + Name;
  }
  return true;
}

bool FamilyOfBoardModule(const std::vector<uint8_t> &File, const std::string &SourceName,
                         BoardResult &Board, std::string &Error) {
  DecodedBoardModule Decoded;
  if (!DecodeBoardModule(File, Decoded, Error)) {
    return false;
  }
  // Going through JSON text puts the module's data under the same parser and rules as a
  // description in that format.
  const std::string Text = BoardModuleDescriptionJson(Decoded, SourceName).dump();
  Board = ParseBoardDescription(Text, SourceName, "");
  if (!Board.Family) {
    Error = Board.Error;
    return false;
  }
  return true;
}

} // namespace kov::kovdb
