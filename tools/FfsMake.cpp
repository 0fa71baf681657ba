// kov-ffs: wraps a TE image into a PEIM file of the firmware file system, or (--driver) a PE32
// or PE32+ image into a DXE driver file.
#include "host/image/ImageFormats.h"
#include "host/support/ToolSupport.h"

using namespace kov::image;
using namespace kov::support;

static const char USAGE[] =
    "usage: kov-ffs INPUT.te [--name GUID] [--ui NAME] -o OUTPUT.ffs\n"
    "       kov-ffs --driver INPUT.efi [--name GUID] [--ui NAME] -o OUTPUT.ffs\n"
    "Builds an FFS file of type PEIM (0x06) holding a PEI dependency section (TRUE END), the TE\n"
    "image as a TE section and a user-interface section (NAME in UCS-2 with its NUL), sections\n"
    "4-byte aligned, with header and file checksums and the complete state for erase polarity 1.\n"
    "Defaults: --name 2C181BE1-8BAC-4433-873C-E5074CB5A723 --ui KovConfigDatabasePeim.\n"
    "With --driver: an FFS file of type DRIVER (0x07) holding a DXE dependency section (TRUE\n"
    "END), the PE32 or PE32+ image as a PE32 section and the user-interface section; defaults\n"
    "--name 2C894641-4C2B-4049-9798-FE8CA57A6403 --ui KovDbDriver.\n"
    "The exit status is 0 when the output is written, 2 on bad usage or input.\n";

int main(int Argc, char **Argv) {
  ToolArgs Args("kov-ffs", USAGE, Argc, Argv);
  if (Args.HelpRequested()) {
    return 0;
  }
  std::string Output;
  std::string NameText;
  const bool Driver = Args.TakeFlag("--driver");
  std::string UiName = Driver ? KOV_DB_DRIVER_UI_NAME : KOV_CONFIG_DATABASE_PEIM_UI_NAME;
  const bool HaveOutput = Args.TakeValue("-o", Output);
  const bool HaveName = Args.TakeValue("--name", NameText);
  Args.TakeValue("--ui", UiName);
  std::vector<std::string> Inputs;
  if (!Args.Positionals(Inputs) || Args.HasUsageError()) {
    return Args.PendingUsage();
  }
  if (Inputs.size() != 1 || !HaveOutput) {
    return Args.UsageError(Driver ? "expected one input PE32 image and -o OUTPUT"
                                  : "expected one input TE image and -o OUTPUT");
  }
  const std::optional<EFI_GUID> Named = ParseGuid(NameText);
  if (HaveName && !Named) {
    return Args.Fail("\"" + NameText + "\" is not a GUID (XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX)");
  }
  const EFI_GUID Name = HaveName ? *Named
                        : Driver ? KOV_DB_DRIVER_FILE_GUID
                                 : KOV_CONFIG_DATABASE_PEIM_FILE_GUID;
  for (const char C : UiName) {
    if (static_cast<unsigned char>(C) < 0x20 || static_cast<unsigned char>(C) >= 0x7F) {
      return Args.Fail("user-interface name must be printable ASCII");
    }
  }
  Bytes Te;
  Bytes File;
  std::string Error;
  if (!ReadFileBytes(Inputs[0], Te, Error)) {
    return Args.Fail(Error);
  }
  if (Driver ? !BuildDxeDriverFile(Name, Te, UiName, File, Error)
             : !BuildPeimFile(Name, Te, UiName, File, Error)) {
    return Args.Fail(Inputs[0] + ": " + Error);
  }
  if (!WriteFileBytes(Output, File, Error)) {
    return Args.Fail(Error);
  }
  return 0;
}
