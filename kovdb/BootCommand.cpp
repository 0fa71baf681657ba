// kovdb boot: a boot on the emulated platform or under QEMU, and its report.
#include "kovdb/Commands.h"
#include "kovdb/boarddata/Codec.h"
#include "kovdb/description/Description.h"
#include "kovdb/module/Module.h"
#include "kovdb/platform/Platform.h"

#include <cstdint>
#include <iostream>
#include <optional>
#include <string>

namespace kov::kovdb {

namespace {

// True when Board was read, and no save file (SavePath, when not empty) is one of the files it
// reads; otherwise false, the refusal printed.
bool BoardToBoot(const BoardResult &Board, const std::string &SavePath) {
  if (!Board.Family) {
    std::cerr << "kovdb boot: " << Board.Error << "\n";
    return false;
  }
  return SavePath.empty() || CheckOutput("boot", SavePath, BoardInputs(*Board.Family));
}

// kovdb boot --platform qemu: the options the real platform takes.

// The board ID --board-id names, checked against the family's identification; none with
// Error set when it cannot be presented.
std::optional<uint32_t> BoardIdOption(Arguments &Parsed, const FamilyDescription &Family,
                                      std::string &Error) {
  const IdentifyDescription &Identify = Family.Identify;
  if (Parsed.Values.count("board-id") == 0) {
    if (Identify.Source == IdSource::Fixed) {
      return Identify.Address;
    }
    for (const SkuDescription &Sku : Family.Skus) {
      if (!Sku.Ids.empty()) {
        return Sku.Ids.front().Low;
      }
    }
    return 0;
  }
  const std::string &Text = Parsed.Values["board-id"];
  std::optional<uint64_t> Id = ParseInteger(Text);
  if (!Id || *Id > Identify.MaxId()) {
    Error = "--board-id " + Printable(Text) + ": expected an ID from 0 to " +
            std::to_string(Identify.MaxId()) + " (" + IdentifyText(Identify) + ")";
    return std::nullopt;
  }
  if (Identify.Source == IdSource::Fixed && *Id != Identify.Address) {
    Error = "--board-id " + Printable(Text) + ": " + Printable(Family.Path) +
            " identifies the board as fixed ID " + std::to_string(Identify.Address) +
            "; no other ID can be presented";
    return std::nullopt;
  }
  return static_cast<uint32_t>(*Id);
}

// Boots what the command line asks of a description on one platform: every SKU
// (--all-skus), the family with the ID of --board-id, or a version-1 board as it is.
// RunBoard and RunFamily are the platform's boots of a board and of a family.
template <typename BootOptionsType, typename BoardBoot, typename FamilyBoot>
int BootBoardOrFamily(Arguments &Parsed, const BoardResult &Board, const BootOptionsType &Options,
                      BoardBoot RunBoard, FamilyBoot RunFamily) {
  const FamilyDescription &Family = *Board.Family;
  if (Parsed.Flags["all-skus"]) {
    return RunAllSkus(Family, Options.Json, std::cout, [&](uint32_t Id) {
      BootSummary Summary;
      RunFamily(Family, Id, Options, std::cout, std::cerr, &Summary);
      return Summary;
    });
  }
  std::string Error;
  std::optional<uint32_t> Id = BoardIdOption(Parsed, Family, Error);
  if (!Id) {
    std::cerr << "kovdb boot: " << Error << "\n";
    return EXIT_USAGE;
  }
  if (Family.Version == 1 && Parsed.Values.count("board-id") == 0) {
    return RunBoard(*Board.Board, Options, std::cout, std::cerr);
  }
  return RunFamily(Family, *Id, Options, std::cout, std::cerr, nullptr);
}

int RunQemuBootCommand(Arguments &Parsed) {
  // The table's rules have refused the emulated platform's options, and --no-board with
  // --board-id or --all-skus.
  QemuBootOptions Options;
  Options.Json = Parsed.Flags["json"];
  Options.HexDumps = Parsed.Flags["hex"];
  if (Parsed.Values.count("save") != 0) {
    Options.SavePath = Parsed.Values["save"];
  }
  if (Parsed.Values.count("keep") != 0) {
    Options.KeepDirectory = Parsed.Values["keep"];
  }
  if (Parsed.Values.count("ovmf") != 0) {
    Options.CodeImage = Parsed.Values["ovmf"];
    if (Options.CodeImage.empty()) {
      std::cerr << "kovdb boot: --ovmf: the file name is empty\n";
      return EXIT_USAGE;
    }
  }
  if (Parsed.Values.count("firmware") != 0) {
    const std::string &Firmware = Parsed.Values["firmware"];
    if (Firmware != "ovmf-ia32" && Firmware != "ovmf-x64") {
      std::cerr << "kovdb boot: --firmware " << Printable(Firmware)
                << ": expected 'ovmf-ia32' or 'ovmf-x64'\n";
      return EXIT_USAGE;
    }
    Options.Firmware = Firmware == "ovmf-x64" ? QemuFirmware::X64 : QemuFirmware::Ia32;
    Options.FirmwareGiven = true;
  }
  if (Parsed.Values.count("phase") != 0) {
    const std::string &Phase = Parsed.Values["phase"];
    if (Phase != "app" && Phase != "pei" && Phase != "os") {
      std::cerr << "kovdb boot: --phase " << Printable(Phase)
                << ": expected 'app', 'pei' or 'os'\n";
      return EXIT_USAGE;
    }
    Options.Phase = Phase == "pei"  ? QemuPhase::Pei
                    : Phase == "os" ? QemuPhase::Os
                                    : QemuPhase::Application;
  }
  if (Parsed.Values.count("kernel") != 0) {
    Options.Kernel = Parsed.Values["kernel"];
    if (Options.Kernel.empty() || Options.Phase != QemuPhase::Os) {
      std::cerr << "kovdb boot: --kernel names the Linux kernel of --phase os"
                << (Options.Kernel.empty() ? ": the file name is empty" : "") << "\n";
      return EXIT_USAGE;
    }
  }
  Options.NoBoard = Parsed.Flags["no-board"];
  if (Options.NoBoard && !Parsed.Positional.empty()) {
    std::cerr << "kovdb boot: --no-board takes no board description (got "
              << Printable(Parsed.Positional[0]) << ")\n";
    return EXIT_USAGE;
  }
  if (Parsed.Values.count("timer") != 0) {
    const std::string &Timer = Parsed.Values["timer"];
    if (Timer != "live" && Timer != "dead") {
      std::cerr << "kovdb boot: --timer " << Printable(Timer) << ": expected 'live' or 'dead'\n";
      return EXIT_USAGE;
    }
    Options.TimerLive = Timer == "live";
  }
  if (Parsed.Values.count("timeout") != 0) {
    std::optional<uint64_t> Seconds = ParseInteger(Parsed.Values["timeout"]);
    if (!Seconds || *Seconds == 0 || *Seconds > 3600) {
      std::cerr << "kovdb boot: --timeout " << Printable(Parsed.Values["timeout"])
                << ": expected whole seconds from 1 to 3600\n";
      return EXIT_USAGE;
    }
    Options.TimeoutSeconds = static_cast<double>(*Seconds);
  }
  std::string BoardPath = Parsed.Positional.empty() ? DefaultBoardPath() : Parsed.Positional[0];
  if (!Options.SavePath.empty() &&
      !CheckOutput("boot", Options.SavePath, {BoardPath, Options.CodeImage, Options.VarsImage})) {
    return EXIT_USAGE;
  }
  if (!Options.CodeImage.empty() &&
      !AcceptFileKindAt("boot", "--ovmf", Options.CodeImage, {FileKind::FirmwareImage},
                        "a firmware image")) {
    return EXIT_USAGE;
  }
  BoardResult Board = LoadBoardDescription(BoardPath, "boot");
  if (!BoardToBoot(Board, Options.SavePath)) {
    return EXIT_USAGE;
  }
  const FamilyDescription &Family = *Board.Family;
  std::string Why;
  if (!QemuPresentsBoardId(Family.Identify, Why)) {
    std::cerr << "kovdb boot: " << Printable(BoardPath) << ": identify: the "
              << IdSourceName(Family.Identify.Source)
              << " source cannot be booted with --platform qemu: " << Why
              << " (use the emulated platform, or a fw-cfg source)\n";
    return EXIT_USAGE;
  }
  return BootBoardOrFamily(Parsed, Board, Options, RunQemuBoot, RunQemuFamilyBoot);
}

} // namespace

int RunBootCommand(int Argc, char **Argv) {
  Arguments Parsed;
  if (!ParseArguments("boot", Argc, Argv, 2, &Parsed)) {
    return EXIT_USAGE;
  }
  if (Parsed.Flags["help"]) {
    std::cout << CommandHelp(*FindCommand("boot"));
    return EXIT_OK;
  }
  if (Parsed.Positional.size() > 1) {
    std::cerr << "kovdb boot: one board description at most (see kovdb boot --help)\n";
    return EXIT_USAGE;
  }
  std::string Platform =
      Parsed.Values.count("platform") != 0 ? Parsed.Values["platform"] : "emulated";
  if (Platform == "qemu") {
    return RunQemuBootCommand(Parsed);
  }
  if (Platform != "emulated") {
    std::cerr << "kovdb boot: --platform " << Printable(Platform)
              << ": expected 'emulated' or 'qemu'\n";
    return EXIT_USAGE;
  }
  // The table's rules have refused the real platform's options here, --image with --native,
  // and --board-id, --save and --hex with --all-skus.
  BootOptions Options;
  Options.Native = Parsed.Flags["native"];
  Options.Json = Parsed.Flags["json"];
  Options.HexDumps = Parsed.Flags["hex"];
  if (Parsed.Values.count("image") != 0) {
    Options.ImagePath = Parsed.Values["image"];
  }
  if (Parsed.Values.count("save") != 0) {
    Options.SavePath = Parsed.Values["save"];
  }
  Options.FfsFiles = Parsed.Lists["ffs"];
  Options.HostBoard = Parsed.Flags["host-board"];
  for (const char *Name : {"image", "save"}) {
    if (Parsed.Values.count(Name) != 0 && Parsed.Values[Name].empty()) {
      std::cerr << "kovdb boot: --" << Name << ": the file name is empty\n";
      return EXIT_USAGE;
    }
  }
  if (Parsed.Values.count("migrate") != 0) {
    const std::string &Text = Parsed.Values["migrate"];
    if (Text == "none") {
      Options.Migrate.reset();
    } else {
      std::optional<uint64_t> Distance = ParseInteger(Text, true);
      bool Negative = !Text.empty() && Text[0] == '-';
      if (!Distance || (!Negative && *Distance > 0xFFFFFFFFu) ||
          (Negative && static_cast<uint64_t>(0) - *Distance > 0xFFFFFFFFu) || *Distance == 0) {
        std::cerr << "kovdb boot: --migrate " << Printable(Text)
                  << ": expected a distance in bytes other than 0 (like 0x100000 or -0x80000), "
                     "or 'none'\n";
        return EXIT_USAGE;
      }
      Options.Migrate = static_cast<int64_t>(*Distance);
    }
  }
  std::string BoardPath = Parsed.Positional.empty() ? DefaultBoardPath() : Parsed.Positional[0];
  if (!Options.SavePath.empty()) {
    std::vector<std::string> Inputs = Options.FfsFiles;
    Inputs.push_back(BoardPath);
    Inputs.push_back(Options.ImagePath.empty() ? DefaultImagePath() : Options.ImagePath);
    for (const IdSource Source :
         {IdSource::Fixed, IdSource::Io, IdSource::Cmos, IdSource::Pci, IdSource::FwCfg}) {
      Inputs.push_back(DefaultLoaderTePath(Source));
    }
    if (!CheckOutput("boot", Options.SavePath, Inputs)) {
      return EXIT_USAGE;
    }
  }
  if (!Options.ImagePath.empty() &&
      !AcceptFileKindAt("boot", "--image", Options.ImagePath, {FileKind::FirmwareImage},
                        "a firmware volume")) {
    return EXIT_USAGE;
  }
  for (const std::string &File : Options.FfsFiles) {
    if (!AcceptFileKindAt("boot", "--ffs", File, {FileKind::FfsFile, FileKind::BoardModule},
                          "an FFS file")) {
      return EXIT_USAGE;
    }
  }
  BoardResult Board = LoadBoardDescription(BoardPath, "boot");
  if (!BoardToBoot(Board, Options.SavePath)) {
    return EXIT_USAGE;
  }
  return BootBoardOrFamily(Parsed, Board, Options, RunBoot, RunFamilyBoot);
}

} // namespace kov::kovdb
