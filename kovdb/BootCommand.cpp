// kovdb boot: a boot on the emulated platform or under QEMU, and its report.
#include "kovdb/Commands.h"
#include "kovdb/boarddata/Codec.h"
#include "kovdb/description/Description.h"
#include "kovdb/module/Module.h"
#include "kovdb/platform/Platform.h"
#include "kovdb/platform/qemu/GivenImage.h"
#include "kovdb/platform/qemu/QemuProcess.h"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>

namespace kov::kovdb {

namespace {

// True when Board was read, and no save file (SavePath, when not empty) is one of the files it
// reads; otherwise false, the refusal printed.
bool BoardToBoot(const BoardResult &Board, const std::string &SavePath) {
  // The family must be tested first, as the check below reads through it. Callers rely on this:
  // once BoardToBoot returned true, they use *Board.Family without another test.
  if (!Board.Family) {
    std::cerr << "kovdb boot: " << Board.Error << "\n";
    return false;
  }
  // No save file means nothing can be overwritten, so an empty path passes.
  return SavePath.empty() || CheckOutput("boot", SavePath, BoardInputs(*Board.Family));
}

// kovdb boot --platform qemu: the options the real platform takes.

// The board ID --board-id names, checked against the family's identification; none with
// Error set when it cannot be presented.
std::optional<uint32_t> BoardIdOption(Arguments &Parsed, const FamilyDescription &Family,
                                      std::string &Error) {
  const IdentifyDescription &Identify = Family.Identify;
  if (Parsed.Values.count("board-id") == 0) {
    // For a fixed source Address holds the ID itself, so that is the ID presented.
    if (Identify.Source == IdSource::Fixed) {
      return Identify.Address;
    }
    // The first SKU that lists any IDs decides, by the low end of its first range: when the first
    // SKU has none and the second has 4 to 7, the board ID is 4.
    for (const SkuDescription &Sku : Family.Skus) {
      if (!Sku.Ids.empty()) {
        return Sku.Ids.front().Low;
      }
    }
    // No SKU lists an ID, so there is none to prefer.
    return 0;
  }
  const std::string &Text = Parsed.Values["board-id"];
  std::optional<uint64_t> Id = ParseInteger(Text);
  // Compared as the full 64-bit number, before the cast at the end, so that a number above MaxId
  // is refused and not cut down to its low 32 bits.
  if (!Id || *Id > Identify.MaxId()) {
    Error = "--board-id " + Printable(Text) + ": expected an ID from 0 to " +
            std::to_string(Identify.MaxId()) + " (" + IdentifyText(Identify) + ")";
    return std::nullopt;
  }
  // Giving the board's own fixed ID is accepted; it changes nothing about the ID presented.
  if (Identify.Source == IdSource::Fixed && *Id != Identify.Address) {
    Error = "--board-id " + Printable(Text) + ": " + Printable(Family.Path) +
            " identifies the board as fixed ID " + std::to_string(Identify.Address) +
            "; no other ID can be presented";
    return std::nullopt;
  }
  return static_cast<uint32_t>(*Id);
}

// What a run of several boots was asked: --all-skus or --every-id, with --shard, -j,
// --junit and --save-dir; Multi is false when neither mode was given.
struct MultiBootChoice {
  bool Multi = false;
  bool EveryId = false;
  BootShard Shard;
  // Empty without -j, which lets RunQemuBootCommand put in DefaultBootJobs.
  std::optional<unsigned> Jobs;
  // An empty Junit or SaveDirectory means that the option was not given. ReadMultiBoot refuses an
  // empty name on the command line to keep that meaning clear.
  std::string Junit;
  std::string SaveDirectory;
};

// Reads the options of a run of several boots (Qemu: on the real platform), refusing those
// that do nothing in the mode chosen; false after the refusal is printed.
bool ReadMultiBoot(Arguments &Parsed, bool Qemu, MultiBootChoice &Choice) {
  const bool AllSkus = Parsed.Flags["all-skus"];
  Choice.EveryId = Parsed.Flags["every-id"];
  Choice.Multi = AllSkus || Choice.EveryId;
  if (AllSkus && Choice.EveryId) {
    std::cerr << "kovdb boot: --all-skus and --every-id exclude each other (--every-id boots "
                 "every ID, the first of each range among them)\n";
    return false;
  }
  // A single boot would silently ignore these options, so each is refused. Typed holds the option
  // as the user wrote it, which matters for one with a short form like -j.
  if (!Choice.Multi) {
    for (const char *Option : {"shard", "junit", "save-dir", "jobs"}) {
      if (Parsed.Values.count(Option) != 0) {
        std::cerr << "kovdb boot: " << Parsed.Typed[Option]
                  << " is for runs of several boots: it needs --all-skus or --every-id\n";
        return false;
      }
    }
    return true;
  }
  const char *Mode = Choice.EveryId ? "--every-id" : "--all-skus";
  // The reverse case: one ID or one file name cannot serve several boots. The advice to use
  // --save-dir fits the options that keep files, so it is left out for --board-id.
  for (const char *Single : {"board-id", "save", "keep"}) {
    if (Parsed.Values.count(Single) != 0) {
      std::cerr << "kovdb boot: --" << Single << " names one boot and " << Mode << " makes several"
                << (std::string(Single) == "board-id" ? ""
                                                      : ": --save-dir DIR keeps each boot's files")
                << "\n";
      return false;
    }
  }
  std::string Error;
  if (Parsed.Values.count("shard") != 0 &&
      !ParseShard(Parsed.Values["shard"], Choice.Shard, Error)) {
    std::cerr << "kovdb boot: " << Error << "\n";
    return false;
  }
  if (Parsed.Values.count("jobs") != 0) {
    // Checked before the number is parsed, so on the emulated platform -j is refused whatever its
    // value.
    if (!Qemu) {
      std::cerr << "kovdb boot: -j runs QEMU boots side by side: it needs --platform qemu (the "
                   "emulated platform boots one after another, in milliseconds each)\n";
      return false;
    }
    unsigned Jobs = 1;
    if (!ParseJobs(Parsed.Values["jobs"], Jobs, Error, Parsed.Typed["jobs"])) {
      std::cerr << "kovdb boot: " << Error << "\n";
      return false;
    }
    Choice.Jobs = Jobs;
  }
  for (const char *Name : {"junit", "save-dir"}) {
    if (Parsed.Values.count(Name) != 0 && Parsed.Values[Name].empty()) {
      std::cerr << "kovdb boot: --" << Name << ": the name is empty\n";
      return false;
    }
  }
  if (Parsed.Values.count("junit") != 0) {
    Choice.Junit = Parsed.Values["junit"];
  }
  if (Parsed.Values.count("save-dir") != 0) {
    Choice.SaveDirectory = Parsed.Values["save-dir"];
    std::error_code Problem;
    const std::filesystem::path Folder(Choice.SaveDirectory);
    // The error_code forms do not throw; a path that cannot be examined counts as one that does
    // not exist, and the test of its parent below then decides.
    const bool Exists = std::filesystem::exists(Folder, Problem);
    if (Exists && !std::filesystem::is_directory(Folder, Problem)) {
      std::cerr << "kovdb boot: --save-dir " << Printable(Choice.SaveDirectory)
                << ": not a folder\n";
      return false;
    }
    // A folder that is missing may be made later, but only below one that exists: "a/b/out" needs
    // "a/b", and a plain "out" has no parent path, so the current folder is tested. This catches a
    // mistyped path before any boot.
    const std::filesystem::path Parent = Folder.has_parent_path() ? Folder.parent_path() : ".";
    if (!Exists && !std::filesystem::is_directory(Parent, Problem)) {
      std::cerr << "kovdb boot: --save-dir " << Printable(Choice.SaveDirectory) << ": its folder "
                << Printable(Parent.string()) << " does not exist\n";
      return false;
    }
  }
  return true;
}

// The IDs of the run: the plan of the mode, then the shard's part of it; none after the
// refusal is printed when the part is too long.
std::optional<std::vector<uint32_t>>
PlannedIds(const FamilyDescription &Family, const MultiBootChoice &Choice, size_t &FamilyBoots) {
  // Each part may hold MAX_PLANNED_BOOTS boots, so the whole family may have that many times the
  // number of parts: with --shard 2/4, four times as many.
  const size_t Limit = MAX_PLANNED_BOOTS * static_cast<size_t>(Choice.Shard.Parts);
  const std::vector<uint32_t> All = Choice.EveryId ? EveryIdIds(Family, Limit) : AllSkuIds(Family);
  // Counts the boots of the whole family, not of this part, so that the heading can tell the two
  // apart.
  FamilyBoots = All.size();
  const std::vector<uint32_t> Part = ShardIds(All, Choice.Shard);
  // The first test catches a family too large even for all parts together, the second a single
  // part that is too long. EveryIdIds was given Limit, so the size of its list is only compared
  // here; the number printed comes from EveryIdCount.
  if (All.size() > Limit || Part.size() > MAX_PLANNED_BOOTS) {
    const uint64_t Count = EveryIdCount(Family);
    // The least N is the count divided by the limit and rounded up: if the limit were 1000, then
    // 2500 boots would give (2500 + 999) / 1000 = 3 parts.
    std::cerr << "kovdb boot: " << Printable(Family.Path) << ": --every-id makes " << Count
              << " boots" << (Choice.Shard.Parts > 1 ? " in all" : "") << "; at most "
              << MAX_PLANNED_BOOTS << " a run: split them with --shard K/N (N of at least "
              << (Count + MAX_PLANNED_BOOTS - 1) / MAX_PLANNED_BOOTS << ")\n";
    return std::nullopt;
  }
  return Part;
}

// Checks the files a run of several boots writes, and makes the folder --save-dir names;
// false after the refusal is printed.
bool PrepareMultiBootOutputs(const MultiBootChoice &Choice,
                             const std::vector<std::string> &Inputs) {
  // Comes before the folder is made, so that a refused report file leaves no new folder behind.
  if (!Choice.Junit.empty() && !CheckOutput("boot", Choice.Junit, Inputs)) {
    return false;
  }
  if (!Choice.SaveDirectory.empty()) {
    std::error_code Problem;
    // A folder that is already there is no error for create_directories; Problem is set only when
    // the folder could not be made.
    std::filesystem::create_directories(Choice.SaveDirectory, Problem);
    if (Problem) {
      std::cerr << "kovdb boot: --save-dir " << Printable(Choice.SaveDirectory) << ": "
                << Problem.message() << "\n";
      return false;
    }
  }
  return true;
}

// Boots what the command line asks of a description on one platform: several boots of the
// family (--all-skus, --every-id), the family with the ID of --board-id, or a version-1 board
// as it is. RunBoard and RunFamily are the platform's boots of a board and of a family; Run
// says what runs, for the heading of several boots; Adjust points one boot's options at the
// files --save-dir keeps (Stem: the boot's file stem, empty without --save-dir).
template <typename BootOptionsType, typename BoardBoot, typename FamilyBoot, typename AdjustBoot>
int BootBoardOrFamily(Arguments &Parsed, const BoardResult &Board, const BootOptionsType &Options,
                      const MultiBootChoice &Choice, MultiBootRun Run,
                      const std::vector<std::string> &Inputs, BoardBoot RunBoard,
                      FamilyBoot RunFamily, AdjustBoot Adjust,
                      const std::function<void(const std::string &, double)> &Progress) {
  const FamilyDescription &Family = *Board.Family;
  if (Choice.Multi) {
    size_t FamilyBoots = 0;
    // The plan comes before the outputs are prepared: a run that is too long is refused without
    // touching the disk.
    const std::optional<std::vector<uint32_t>> Ids = PlannedIds(Family, Choice, FamilyBoots);
    if (!Ids || !PrepareMultiBootOutputs(Choice, Inputs)) {
      return EXIT_USAGE;
    }
    BootPlanOptions Plan;
    Plan.Json = Options.Json;
    Run.Mode = Choice.EveryId ? "--every-id" : "--all-skus";
    Run.Part = Choice.Shard.Part;
    Run.Parts = Choice.Shard.Parts;
    Run.FamilyBoots = FamilyBoots;
    // Run is this function's own copy; the caller filled in the platform's part of it, and the
    // mode, shard and boot counts were added above.
    Plan.Run = Run;
    Plan.JunitPath = Choice.Junit;
    // What the boots say beside their summaries (notes on the firmware image, on the cache),
    // each line once, after the run.
    std::mutex NotesLock;
    // Boots may run side by side, so they add to this list under NotesLock. It is printed only
    // after RunBootPlan has returned.
    std::vector<std::string> Notes;
    const int Code = RunBootPlan(
        Family, *Ids, Plan, std::cout, std::cerr,
        [&](uint32_t Id) {
          // Each boot works on its own copy of the options and its own output streams, so that
          // boots at the same time do not mix their paths or their text. What the options hold by
          // shared pointer, such as the image cache, stays shared.
          BootSummary Summary;
          BootOptionsType One = Options;
          std::string Stem;
          if (!Choice.SaveDirectory.empty()) {
            // With --save-dir out and a file stem of "a", the stem becomes "out/a" and the saved
            // file "out/a.hobs".
            Stem =
                (std::filesystem::path(Choice.SaveDirectory) / BootFileStem(Family, Id)).string();
            One.SavePath = Stem + ".hobs";
          }
          // Called even without --save-dir, then with an empty stem, because the platform may have
          // other options to change for a boot that is one of several.
          Adjust(One, Stem);
          std::ostringstream Out;
          std::ostringstream Err;
          // Only the summary and the lines in Err are used afterwards. The report in Out and the
          // return code are dropped, as RunBootPlan gets the result through the summary.
          RunFamily(Family, Id, One, Out, Err, &Summary);
          std::istringstream Lines(Err.str());
          // Taken after the boot has ended and held just for the merge; locking any earlier would
          // make the boots wait for one another.
          std::lock_guard<std::mutex> Guard(NotesLock);
          for (std::string Line; std::getline(Lines, Line);) {
            // A line already noted is skipped, so a note that forty boots repeat is printed once,
            // and the notes keep the order in which they first came.
            if (std::find(Notes.begin(), Notes.end(), Line) == Notes.end()) {
              Notes.push_back(Line);
            }
          }
          return Summary;
        },
        Progress);
    for (const std::string &Note : Notes) {
      std::cerr << Note << "\n";
    }
    return Code;
  }
  std::string Error;
  // Worked out before the choice below, so a bad --board-id is refused for a version-1 board too.
  std::optional<uint32_t> Id = BoardIdOption(Parsed, Family, Error);
  if (!Id) {
    std::cerr << "kovdb boot: " << Error << "\n";
    return EXIT_USAGE;
  }
  // A version-1 board with no ID asked for is booted from Board.Board. With --board-id it takes
  // the family's way, the ID having passed BoardIdOption.
  if (Family.Version == 1 && Parsed.Values.count("board-id") == 0) {
    return RunBoard(*Board.Board, Options, std::cout, std::cerr);
  }
  // No summary is asked for, and the boot writes straight to the standard streams.
  return RunFamily(Family, *Id, Options, std::cout, std::cerr, nullptr);
}

// --ovmf FILE names the image our modules go into: one that holds them already is refused,
// pointing at --image. False after the refusal is printed.
bool RefuseImageWithOurModules(const std::string &Path) {
  std::vector<uint8_t> Bytes;
  std::string Error;
  RecognisedImage Found;
  // The tests run in this order because Found counts only after the file was read and recognised.
  // The database alone marks an image as already built: one that holds another of the modules but
  // no database is let through.
  if (!ReadFile(Path, Bytes, Error, InputKind::FirmwareImage) ||
      !RecogniseOurModules(Bytes, Found, Error) || !Found.Database) {
    return true; // the boot's own reading says what is wrong, if anything
  }
  std::cerr << "kovdb boot: --ovmf " << Printable(Path) << ": the image already holds our modules ("
            << Found.Names << "): boot it as it is with --image " << Printable(Path)
            << " (--ovmf names the OVMF image they go into)\n";
  return false;
}

// --image FILE: the firmware image booted as it is, its modules recognised; Board is the family
// its board module carries (or none: Options.NoBoard). False after the refusal is printed.
bool GivenImageBoot(Arguments &Parsed, QemuBootOptions &Options, BoardResult &Board) {
  const std::string Path = Parsed.Values["image"];
  if (Path.empty()) {
    std::cerr << "kovdb boot: --image: the file name is empty\n";
    return false;
  }
  // --ovmf names an image to build from, and --timer picks the shim to build in; neither has a use
  // when nothing is built. The timer's state is taken from the image's own shim further down.
  for (const char *Excluded : {"ovmf", "timer"}) {
    if (Parsed.Values.count(Excluded) != 0) {
      std::cerr << "kovdb boot: --" << Excluded << " and --image exclude each other: the image "
                << "given is booted as it is"
                << (std::string(Excluded) == "timer"
                        ? " (its PM timer shim says whether the timer moves)"
                        : "")
                << "\n";
      return false;
    }
  }
  // Parsed.Positional[0] in the message is read only when --no-board is absent, and in that case
  // this branch was entered because a description was given.
  if (!Parsed.Positional.empty() || Parsed.Flags["no-board"]) {
    std::cerr << "kovdb boot: --image " << Printable(Path) << ": the image carries its own board "
              << "module (or none): no "
              << (Parsed.Flags["no-board"] ? std::string("--no-board")
                                           : Printable(Parsed.Positional[0]))
              << " with it\n";
    return false;
  }
  std::vector<uint8_t> Bytes;
  std::string Error;
  if (!ReadFile(Path, Bytes, Error, InputKind::FirmwareImage)) {
    std::cerr << "kovdb boot: --image " << Error << "\n";
    return false;
  }
  RecognisedImage Found;
  if (!RecogniseOurModules(Bytes, Found, Error)) {
    std::cerr << "kovdb boot: --image " << Printable(Path) << ": not a firmware image: " << Error
              << "\n";
    return false;
  }
  // Found.Names lists what was recognised, so the message can say which part of the three is
  // there.
  if (!Found.Database || !Found.Probe || !Found.Shim) {
    std::cerr << "kovdb boot: --image " << Printable(Path) << ": the image holds "
              << (Found.Names.empty() ? std::string("none of our modules") : Found.Names)
              << "; a boot as it is needs the database, the platform probe and the PM timer shim "
                 "(the probe's report is what the boot is judged on): boot an image kovdb boot "
                 "--platform qemu --keep DIR built (DIR/image.fd), or one with the same files\n";
    return false;
  }
  // Without --phase the boot goes past PEI, so the DXE driver is needed unless "pei" was asked
  // for.
  const bool PastPei = Parsed.Values.count("phase") == 0 || Parsed.Values["phase"] != "pei";
  if (PastPei && !Found.Driver) {
    std::cerr << "kovdb boot: --image " << Printable(Path) << ": the image holds " << Found.Names
              << " but not our DXE driver, whose report and table the boot past End of PEI "
                 "checks: boot it with --phase pei, or boot an image kovdb boot --platform qemu "
                 "--keep DIR built\n";
    return false;
  }
  // A GivenImage that is not empty tells RunQemuBootCommand to load no description. The same path
  // goes into CodeImage as well, where the check of the save file finds it.
  Options.GivenImage = Path;
  Options.CodeImage = Path;
  Options.TimerLive = Found.ShimMovesTimer;
  // An image without a board module still needs a family, since BoardToBoot refuses a Board
  // without one. An empty description stands in, and NoBoard says that no board is to be expected.
  if (!Found.BoardModule) {
    Options.NoBoard = true;
    Board.Family = FamilyOfBoard(BoardDescription());
    Board.Board = BoardDescription();
    // With no board module there is no list of SKUs or IDs to choose from, so the options that
    // choose are refused.
    if (Parsed.Values.count("board-id") != 0 || Parsed.Flags["all-skus"] ||
        Parsed.Flags["every-id"]) {
      std::cerr << "kovdb boot: --image " << Printable(Path)
                << ": the image holds no board module: --board-id, --all-skus and --every-id "
                   "need one\n";
      return false;
    }
    return true;
  }
  // The text after the path becomes the family's name for messages, so that a complaint about the
  // board points at the module inside the image.
  if (!FamilyOfBoardModule(*Found.BoardModule, Path + " (its board module)", Board, Error)) {
    std::cerr << "kovdb boot: --image " << Printable(Path) << ": its board module: " << Error
              << "\n";
    return false;
  }
  // The ID is fixed in the shim at the time the image was built, so another one could not be
  // presented without building the image again.
  if (Board.Family->Identify.Source == IdSource::Cmos) {
    std::cerr << "kovdb boot: --image " << Printable(Path) << ": its board module reads the ID "
              << "from CMOS, which the image's shim writes once, as it was built: boot the "
                 "description instead\n";
    return false;
  }
  return true;
}

// Builds the options of a QEMU boot and hands them to BootBoardOrFamily. The option values are
// checked first, so a typing mistake is refused before a description is loaded. Then the board
// comes from one of two places: out of the image given with --image, through GivenImageBoot, or
// from a description file. Last come the checks that need the board, for the save file and for the
// way its ID is presented. Any refusal returns EXIT_USAGE before a boot starts.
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
    // An empty CodeImage means further down that no image was named, so an empty name cannot be
    // let through.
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
    // Records that the user chose the firmware, which the value alone cannot show when it equals
    // the default.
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
    // Depends on Options.Phase, so --phase must have been read before. A kernel with another phase
    // is refused because it would never be started.
    if (Options.Kernel.empty() || Options.Phase != QemuPhase::Os) {
      std::cerr << "kovdb boot: --kernel names the Linux kernel of --phase os"
                << (Options.Kernel.empty() ? ": the file name is empty" : "") << "\n";
      return EXIT_USAGE;
    }
  }
  Options.Tpm = Parsed.Flags["tpm"];
  Options.NoBoard = Parsed.Flags["no-board"];
  if (Options.NoBoard && !Parsed.Positional.empty()) {
    std::cerr << "kovdb boot: --no-board takes no board description (got "
              << Printable(Parsed.Positional[0]) << ")\n";
    return EXIT_USAGE;
  }
  MultiBootChoice Choice;
  // True lets -j through, which only this platform accepts.
  if (!ReadMultiBoot(Parsed, true, Choice)) {
    return EXIT_USAGE;
  }
  if (Parsed.Flags["no-cache"] && Parsed.Values.count("image") != 0) {
    std::cerr << "kovdb boot: --no-cache and --image exclude each other: the image given is "
                 "booted as it is, nothing is built or kept\n";
    return EXIT_USAGE;
  }
  // There are three cases: normally the cache lies in a folder and outlasts the run; with
  // --no-cache a run of several boots gets one with no folder; a single boot with --no-cache is
  // given none.
  if (!Parsed.Flags["no-cache"]) {
    Options.Cache =
        std::make_shared<ImageCache>(DefaultImageCacheDirectory(), DefaultImageCacheMaxBytes());
  } else if (Choice.Multi) {
    // The boots of this run still share the images they build, in memory.
    Options.Cache = std::make_shared<ImageCache>(std::filesystem::path(), 0);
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
    // Zero is refused because it would leave the boot no time, and 3600 is the highest value
    // accepted.
    if (!Seconds || *Seconds == 0 || *Seconds > 3600) {
      std::cerr << "kovdb boot: --timeout " << Printable(Parsed.Values["timeout"])
                << ": expected whole seconds from 1 to 3600\n";
      return EXIT_USAGE;
    }
    Options.TimeoutSeconds = static_cast<double>(*Seconds);
  }
  // Skipped with --image, so that --ovmf together with --image gets the message of GivenImageBoot
  // about the two options and not one about the contents of the file.
  if (!Options.CodeImage.empty() && Parsed.Values.count("image") == 0 &&
      !RefuseImageWithOurModules(Options.CodeImage)) {
    return EXIT_USAGE;
  }
  // Also used with --no-board: the default description is then loaded, and Options.NoBoard says
  // that it is not to be put into the image.
  std::string BoardPath = Parsed.Positional.empty() ? DefaultBoardPath() : Parsed.Positional[0];
  BoardResult Board;
  if (Parsed.Values.count("image") != 0) {
    if (!GivenImageBoot(Parsed, Options, Board)) {
      return EXIT_USAGE;
    }
    // From here on the image stands for the board in messages and in the check of the save file.
    BoardPath = Options.GivenImage;
  }
  // Must follow GivenImageBoot, which sets CodeImage and BoardPath. This covers the files named on
  // the command line; BoardToBoot below adds those the description reads.
  if (!Options.SavePath.empty() &&
      !CheckOutput("boot", Options.SavePath, {BoardPath, Options.CodeImage, Options.VarsImage})) {
    return EXIT_USAGE;
  }
  // With --image the board has already been taken from the image, and loading a description here
  // would overwrite it.
  if (Options.GivenImage.empty()) {
    if (!Options.CodeImage.empty() &&
        !AcceptFileKindAt("boot", "--ovmf", Options.CodeImage, {FileKind::FirmwareImage},
                          "a firmware image")) {
      return EXIT_USAGE;
    }
    Board = LoadBoardDescription(BoardPath, "boot");
  }
  // Must come before the reference below, which reads through Board.Family.
  if (!BoardToBoot(Board, Options.SavePath)) {
    return EXIT_USAGE;
  }
  const FamilyDescription &Family = *Board.Family;
  std::string Why;
  // Whether QEMU can present an ID depends on the source the description names, so this cannot be
  // checked any earlier. It holds for single and for several boots.
  if (!QemuPresentsBoardId(Family.Identify, Why)) {
    std::cerr << "kovdb boot: " << Printable(BoardPath) << ": identify: the "
              << IdSourceName(Family.Identify.Source)
              << " source cannot be booted with --platform qemu: " << Why
              << " (use the emulated platform, or a fw-cfg source)\n";
    return EXIT_USAGE;
  }
  MultiBootRun Run;
  Run.Platform = "qemu";
  Run.Timed = true;
  Run.Firmware = QemuFirmwareText(Options);
  Run.Jobs = Choice.Jobs.value_or(DefaultBootJobs());
  // The progress function below keeps a reference to this display; both last until
  // BootBoardOrFamily has returned.
  StageDisplay Stage(std::cerr);
  return BootBoardOrFamily(
      Parsed, Board, Options, Choice, Run, BoardInputs(Family), RunQemuBoot, RunQemuFamilyBoot,
      [](QemuBootOptions &One, const std::string &Stem) {
        // With several boots running, one stage line per boot would overwrite the others, so each
        // boot's own is turned off and the progress function shows one line for the run. An empty
        // stem leaves the log prefix empty.
        One.ShowStage = false;
        One.LogsPrefix = Stem;
      },
      [&](const std::string &Line, double Seconds) {
        // An empty line is the signal to wipe the display, not text to show.
        if (Line.empty()) {
          Stage.Clear();
        } else {
          Stage.Show(Line, Seconds);
        }
      });
}

} // namespace

// Checks what both platforms have in common, then goes one of two ways: --platform qemu is handed
// whole to RunQemuBootCommand, while the rest of this function prepares a boot on the emulated
// platform, the default. Here too the option values are checked before files are opened, the save
// file before the description is loaded, and the shared volume is made only when nothing is left
// to refuse. Both ways end in BootBoardOrFamily.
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
  MultiBootChoice Choice;
  // False makes -j a refusal here, as the emulated platform boots one after another.
  if (!ReadMultiBoot(Parsed, false, Choice)) {
    return EXIT_USAGE;
  }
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
  // An empty ImagePath would mean the default image and an empty SavePath no saving at all, so an
  // empty name is refused and not taken for either.
  for (const char *Name : {"image", "save"}) {
    if (Parsed.Values.count(Name) != 0 && Parsed.Values[Name].empty()) {
      std::cerr << "kovdb boot: --" << Name << ": the file name is empty\n";
      return EXIT_USAGE;
    }
  }
  if (Parsed.Values.count("migrate") != 0) {
    const std::string &Text = Parsed.Values["migrate"];
    // Without --migrate the option keeps its default; "none" clears it, which is a choice of its
    // own.
    if (Text == "none") {
      Options.Migrate.reset();
    } else {
      // A negative distance comes back as an unsigned 64-bit number that has wrapped round:
      // -0x80000 arrives as 2^64 - 0x80000.
      std::optional<uint64_t> Distance = ParseInteger(Text, true);
      bool Negative = !Text.empty() && Text[0] == '-';
      // The sign is taken from the text, since the number no longer shows it. Subtracting a
      // negative distance from 0 gives its size back, 0x80000 in the example, so the same limit of
      // 0xFFFFFFFF holds in both directions. Zero is refused as no move at all.
      if (!Distance || (!Negative && *Distance > 0xFFFFFFFFu) ||
          (Negative && static_cast<uint64_t>(0) - *Distance > 0xFFFFFFFFu) || *Distance == 0) {
        std::cerr << "kovdb boot: --migrate " << Printable(Text)
                  << ": expected a distance in bytes other than 0 (like 0x100000 or -0x80000), "
                     "or 'none'\n";
        return EXIT_USAGE;
      }
      // The cast turns the wrapped number back into the signed distance, -0x80000 in the example.
      Options.Migrate = static_cast<int64_t>(*Distance);
    }
  }
  std::string BoardPath = Parsed.Positional.empty() ? DefaultBoardPath() : Parsed.Positional[0];
  if (!Options.SavePath.empty()) {
    std::vector<std::string> Inputs = Options.FfsFiles;
    Inputs.push_back(BoardPath);
    Inputs.push_back(Options.ImagePath.empty() ? DefaultImagePath() : Options.ImagePath);
    // Which loader image the boot uses depends on the board's identification source, and the
    // description is not read yet, so the default loader of each source is guarded.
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
    // A board module is itself an FFS file but is recognised as a kind of its own, so both kinds
    // have to be listed.
    if (!AcceptFileKindAt("boot", "--ffs", File, {FileKind::FfsFile, FileKind::BoardModule},
                          "an FFS file")) {
      return EXIT_USAGE;
    }
  }
  BoardResult Board = LoadBoardDescription(BoardPath, "boot");
  // Adds the files the description reads to the check of the save file, and makes sure that
  // Board.Family is set for the code below.
  if (!BoardToBoot(Board, Options.SavePath)) {
    return EXIT_USAGE;
  }
  if (Choice.Multi) {
    // Made once and reached through the options that each boot copies, so that the boots of this
    // run can share it.
    Options.SharedVolume = MakeSharedBootVolume();
  }
  MultiBootRun Run;
  Run.Platform = "emulated";
  Run.Firmware = Options.Native ? std::string("the native build of the module")
                                : "the image " + (Options.ImagePath.empty() ? DefaultImagePath()
                                                                            : Options.ImagePath);
  // Nothing needs adjusting for one boot of several, as BootBoardOrFamily sets its save path, and
  // no progress function is passed.
  return BootBoardOrFamily(
      Parsed, Board, Options, Choice, Run, BoardInputs(*Board.Family), RunBoot, RunFamilyBoot,
      [](BootOptions &, const std::string &) {}, nullptr);
}

} // namespace kov::kovdb
