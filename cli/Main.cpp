// kovdb: the command line. Parses the arguments, runs one command, maps its outcome to the
// exit code: 0 success, 1 a failed check (or, for diff, databases that differ), 2 bad usage
// or input.
#include "cli/BoardDescription.h"
#include "cli/BoardModule.h"
#include "cli/Boot.h"
#include "cli/DatabaseDiff.h"
#include "cli/HobDecoder.h"
#include "cli/InputFile.h"
#include "cli/OutputFile.h"
#include "cli/QemuPlatform.h"
#include "cli/Report.h"
#include "cli/TextFormat.h"
#include "tools/VolumeEditor.h"

#include "include/BoardData.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace kov::cli;

constexpr int EXIT_OK = 0;
constexpr int EXIT_CHECK_FAILED = 1;
constexpr int EXIT_USAGE = 2;

const char *const MAIN_HELP =
    R"(kovdb - the board configuration database PEIM, booted and inspected off the board

Usage:
  kovdb boot [BOARD] [options]   boot the module with a board description and report
  kovdb dump FILE [options]      decode a saved HOB list, a memory dump or a board module
  kovdb diff A B [options]       compare the databases of two saved HOB lists
  kovdb board BOARD -o FILE      build a board module (FFS file) from a board description
  kovdb insert IMAGE FFS... -o OUT [options]
                                 add FFS files to a firmware volume of a firmware image
  kovdb help [COMMAND]           this text, or a command's
  kovdb --version

Run 'kovdb COMMAND --help' for a command's options. Exit codes: 0 success, 1 a check
failed (diff: the databases differ), 2 bad usage or input, or output that cannot be written.
)";

const char *const BOOT_HELP = R"(Usage: kovdb boot [BOARD] [options]

Boots the real IA-32 image of the module on the emulated PEI Foundation with the board
described in BOARD (default: examples/default-board.json). The PEI Foundation dispatches the
modules of two firmware volumes: the database's, and one holding the board module made from
BOARD (the board loader with the board's data, as 'kovdb board' builds it), each when its
dependency expression holds, in volume order, until nothing more can run. The board module
stores the SKU and the blobs; a consumer waits on each blob's GUID and reads it back with
GetData. Then temporary RAM moves to permanent memory, every blob is checked after the move,
End of PEI is signalled and the database HOB validated. The report lists the modules
dispatched, in order, with their statuses.

Options:
  --image FILE     the firmware volume holding the module
                   (default: build/firmware/KovConfigDatabase.fv)
  --native         run the native build of the module instead of the image (debugging)
  --host-board     kovdb plays the board module itself (CreateSku, AddData for each blob)
                   instead of dispatching one
  --ffs FILE       one more FFS file to dispatch, in the board module's volume
                   (may be repeated; a PEIM that is not dispatched fails a check)
  --migrate DIST   move temporary RAM by DIST bytes, up or down, a multiple of 8 (e.g.
                   0x100000, -0x80000); 'none' for no migration (default: 0x100000)
  --save FILE      write the HOB list after End of PEI to FILE (for kovdb dump and diff)
  --hex            full hex dumps of the published items
  --json           the report as one JSON document
  --help           this text

The real platform (Debian's 32-bit OVMF under QEMU; see README, "The real platform"):
  --platform P     'emulated' (default) or 'qemu': put the database, a board module made from
                   BOARD (kovdb board), the platform probe and the PM timer shim into the OVMF
                   code image (kovdb insert --apriori), boot it in qemu-system-i386 and check
                   what the probe reports on the debug port
  --timer T        qemu: 'live' (default, with the shim) or 'dead' (no shim: timestamps 0)
  --keep DIR       qemu: build the image and keep it and the logs in DIR
  --timeout S      qemu: give up after S seconds without the probe's last line (default 90)
  --ovmf FILE      qemu: the OVMF code image (default /usr/share/OVMF/OVMF32_CODE_4M.secboot.fd)

Exit codes: 0 every check passed, 1 a check failed (qemu: or the boot did not reach the
probe's last line), 2 bad usage or input, or output that cannot be written.
)";

const char *const DUMP_HELP = R"(Usage: kovdb dump FILE [options]

Decodes a HOB list saved by 'kovdb boot --save', or a raw HOB list or memory dump: every HOB's
type and length, the database HOB (SKU and items) and the performance records. A board module
made by 'kovdb board' (an FFS file) is recognised: its sections, dependency expression, loader
image and the board it carries (SKU and blobs) are printed, and its board data checked as the
loader checks it (--offset and --base do not apply).

Options:
  --offset N    the HOB list starts N bytes into FILE (a memory dump); for a saved list, N
                bytes into its HOB list
  --base ADDR   the address the first HOB had (absolute addresses in the report); a saved
                list records its own
  --hex         full hex dumps of the items
  --json        the report as one JSON document
  --help        this text

Exit codes: 0 decoded, 1 the reader disagrees with the decoder, 2 bad usage or malformed input.
)";

const char *const DIFF_HELP = R"(Usage: kovdb diff A B [options]

Compares the first database HOB of two saved HOB lists item by item. Items are matched by
GUID and by occurrence (the second item under a GUID with the second), and listed as
  =  unchanged    ~  changed    +  added (only in B)    -  removed (only in A)
  >  unchanged but moved to another position
with their positions in A and B.

Options:
  --json        the comparison as one JSON document
  --help        this text

Exit codes: 0 identical, 1 different, 2 bad usage or input.
)";

const char *const BOARD_HELP = R"(Usage: kovdb board BOARD -o FILE [options]

Builds the board module for the board described in BOARD (the format kovdb boot reads, with
the same checks): one FFS file of type PEIM holding the board loader's TE image, the board's
SKU and blobs as board data in a RAW section, the dependency expression
PUSH CONFIG_DATABASE_PPI_GUID END and the user-interface name KovBoardLoaderPeim. Dispatched
after the database, the loader stores the board with CreateSku and AddData. The TE image is
not rebased: whoever places the file in a volume rebases it to where it lands.

Options:
  -o FILE, --output FILE   the FFS file to write
  --guid GUID              the file's name (default: derived from the board data, so that
                           boards that store different bytes get different names)
  --loader TE              the loader's TE image
                           (default: build/firmware/KovBoardLoaderPeim.te)
  --help                   this text

Exit codes: 0 written, 2 bad usage or input (nothing written then).
)";

const char *const INSERT_HELP = R"(Usage: kovdb insert IMAGE.fd FILE.ffs... -o OUT.fd [options]

Adds FFS files to a firmware volume inside the firmware image IMAGE.fd and writes the result
to OUT.fd (the same size). The volume is found by its name GUID, or by default as the one
volume that holds a PEI core, also inside firmware-volume-image and LZMA sections. Each file
goes into the volume's free space with the alignment its sections need, without moving any
file already there; each TE image is rebased to the address at which it executes (read from
the image: for a volume unpacked to RAM, from where its PEI core is linked to run). Every
enclosing section is then recompressed and every length and checksum fixed.

Options:
  -o, --output FILE  where to write the new image (required; never IMAGE itself)
  --volume GUID      the volume's name GUID
  --apriori          also list the files in the PEI apriori file, to be dispatched first
  --preset N         LZMA preset 0..9 for recompressed sections (default 6; each section
                     keeps its own dictionary size and properties)
  --help             this text

Exit codes: 0 written, 2 bad usage or input, or refused (file already in the volume, volume
not found, no room, a payload that no longer fits): nothing is written then.
)";

void PrintJson(const nlohmann::json &Document) {
  std::cout << Document.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
}

// The arguments of one command: positional ones, flags, and options with a value.
struct Arguments {
  std::vector<std::string> Positional;
  std::map<std::string, std::string> Values;             // the last value of each option
  std::map<std::string, std::vector<std::string>> Lists; // every value, for repeatable ones
  std::map<std::string, bool> Flags;
};

// Parses Argv[First..] for a command. Options take "--name value" or "--name=value".
// Returns false (after a message on stderr) on an unknown option or a missing value.
bool ParseArguments(const std::string &Command, int Argc, char **Argv, int First,
                    const std::vector<std::string> &FlagNames,
                    const std::vector<std::string> &ValueNames, Arguments *Parsed) {
  auto Known = [](const std::vector<std::string> &Names, const std::string &Name) {
    for (const std::string &Candidate : Names) {
      if (Candidate == Name) {
        return true;
      }
    }
    return false;
  };
  bool OnlyPositional = false;
  for (int Index = First; Index < Argc; ++Index) {
    std::string Argument = Argv[Index];
    if (OnlyPositional || Argument.size() < 2 || Argument[0] != '-' ||
        (Argument[1] != '-' && Argument != "-h" && Argument != "-o")) {
      Parsed->Positional.push_back(Argument);
      continue;
    }
    if (Argument == "--") {
      OnlyPositional = true;
      continue;
    }
    if (Argument == "-h") {
      Argument = "--help";
    }
    if (Argument == "-o") {
      Argument = "--output";
    }
    std::string Name = Argument.substr(2);
    std::optional<std::string> Value;
    std::string::size_type Equals = Name.find('=');
    if (Equals != std::string::npos) {
      Value = Name.substr(Equals + 1);
      Name = Name.substr(0, Equals);
    }
    if (Known(FlagNames, Name)) {
      if (Value) {
        std::cerr << "kovdb " << Command << ": --" << Name << " takes no value\n";
        return false;
      }
      Parsed->Flags[Name] = true;
    } else if (Known(ValueNames, Name)) {
      if (!Value) {
        if (Index + 1 >= Argc) {
          std::cerr << "kovdb " << Command << ": --" << Name << " needs a value\n";
          return false;
        }
        Value = Argv[++Index];
      }
      Parsed->Values[Name] = *Value;
      Parsed->Lists[Name].push_back(*Value);
    } else {
      std::cerr << "kovdb " << Command << ": unknown option '" << Printable(Argument)
                << "' (see kovdb " << Command << " --help)\n";
      return false;
    }
  }
  return true;
}

// Reads a whole input file of the given kind (see cli/InputFile.h: regular files only, the
// kind's size cap). Error names the path: "PATH: cannot read: it is a directory, not a
// regular file".
bool ReadFile(const std::string &Path, std::vector<uint8_t> *Bytes, std::string *Error,
              InputKind Kind = InputKind::HobFile) {
  std::string Problem;
  if (!ReadInputFile(Path, Kind, Bytes, &Problem)) {
    *Error = Printable(Path) + ": cannot read: " + Problem;
    return false;
  }
  return true;
}

// kovdb boot --platform qemu: the options the real platform takes.
int RunQemuBootCommand(Arguments &Parsed) {
  for (const char *EmulatedOnly : {"native", "image", "migrate", "host-board", "ffs"}) {
    if (Parsed.Flags.count(EmulatedOnly) != 0 || Parsed.Values.count(EmulatedOnly) != 0) {
      std::cerr << "kovdb boot: --" << EmulatedOnly << " is for the emulated platform only\n";
      return EXIT_USAGE;
    }
  }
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
  BoardResult Board = LoadBoardDescription(BoardPath);
  if (!Board.Board) {
    std::cerr << "kovdb boot: " << Board.Error << "\n";
    return EXIT_USAGE;
  }
  return RunQemuBoot(*Board.Board, Options, std::cout, std::cerr);
}

int RunBootCommand(int Argc, char **Argv) {
  Arguments Parsed;
  if (!ParseArguments("boot", Argc, Argv, 2, {"help", "native", "json", "hex", "host-board"},
                      {"image", "migrate", "save", "ffs", "platform", "timer", "keep", "timeout",
                       "ovmf"},
                      &Parsed)) {
    return EXIT_USAGE;
  }
  if (Parsed.Flags["help"]) {
    std::cout << BOOT_HELP;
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
  for (const char *QemuOnly : {"timer", "keep", "timeout", "ovmf"}) {
    if (Parsed.Values.count(QemuOnly) != 0) {
      std::cerr << "kovdb boot: --" << QemuOnly << " needs --platform qemu\n";
      return EXIT_USAGE;
    }
  }
  BootOptions Options;
  Options.Native = Parsed.Flags["native"];
  Options.Json = Parsed.Flags["json"];
  Options.HexDumps = Parsed.Flags["hex"];
  if (Parsed.Values.count("image") != 0) {
    if (Options.Native) {
      std::cerr << "kovdb boot: --image and --native exclude each other\n";
      return EXIT_USAGE;
    }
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
  BoardResult Board = LoadBoardDescription(BoardPath);
  if (!Board.Board) {
    std::cerr << "kovdb boot: " << Board.Error << "\n";
    return EXIT_USAGE;
  }
  return RunBoot(*Board.Board, Options, std::cout, std::cerr);
}

std::optional<DecodedHobList> LoadHobFile(const std::string &Command, const std::string &Path,
                                          std::optional<uint64_t> Offset,
                                          std::optional<uint32_t> Base) {
  std::vector<uint8_t> Bytes;
  std::string Error;
  if (!ReadFile(Path, &Bytes, &Error)) {
    std::cerr << "kovdb " << Command << ": " << Error << "\n";
    return std::nullopt;
  }
  DecodeResult Result = DecodeHobFile(Bytes, Offset, Base);
  if (!Result.List) {
    std::cerr << "kovdb " << Command << ": " << Printable(Path) << ": " << Result.Error << "\n";
    return std::nullopt;
  }
  return Result.List;
}

int RunDumpCommand(int Argc, char **Argv) {
  Arguments Parsed;
  if (!ParseArguments("dump", Argc, Argv, 2, {"help", "json", "hex"}, {"offset", "base"},
                      &Parsed)) {
    return EXIT_USAGE;
  }
  if (Parsed.Flags["help"]) {
    std::cout << DUMP_HELP;
    return EXIT_OK;
  }
  if (Parsed.Positional.size() != 1) {
    std::cerr << "kovdb dump: expected one FILE (see kovdb dump --help)\n";
    return EXIT_USAGE;
  }
  std::optional<uint64_t> Offset;
  std::optional<uint32_t> Base;
  if (Parsed.Values.count("offset") != 0) {
    Offset = ParseInteger(Parsed.Values["offset"]);
    if (!Offset) {
      std::cerr << "kovdb dump: --offset " << Printable(Parsed.Values["offset"])
                << ": expected a byte count (decimal or 0x hex)\n";
      return EXIT_USAGE;
    }
  }
  if (Parsed.Values.count("base") != 0) {
    std::optional<uint64_t> Value = ParseInteger(Parsed.Values["base"]);
    if (!Value || *Value > 0xFFFFFFFFu) {
      std::cerr << "kovdb dump: --base " << Printable(Parsed.Values["base"])
                << ": expected a 32-bit address\n";
      return EXIT_USAGE;
    }
    Base = static_cast<uint32_t>(*Value);
  }
  const std::string &Path = Parsed.Positional[0];
  if (!Offset && !Base) {
    std::vector<uint8_t> Bytes;
    std::string Error;
    if (!ReadFile(Path, &Bytes, &Error)) {
      std::cerr << "kovdb dump: " << Error << "\n";
      return EXIT_USAGE;
    }
    if (LooksLikeFfsFile(Bytes.data(), Bytes.size())) {
      DecodedBoardModule Module;
      if (!DecodeBoardModule(Bytes, Module, Error)) {
        std::cerr << "kovdb dump: " << Printable(Path) << ": " << Error << "\n";
        return EXIT_USAGE;
      }
      if (Parsed.Flags["json"]) {
        PrintJson(BoardModuleJson(Module, Path));
      } else {
        std::cout << BoardModuleText(Module, Path, Parsed.Flags["hex"]);
      }
      return EXIT_OK;
    }
  }
  std::optional<DecodedHobList> List = LoadHobFile("dump", Path, Offset, Base);
  if (!List) {
    return EXIT_USAGE;
  }
  if (Parsed.Flags["json"]) {
    PrintJson(DumpJson(*List, Path));
  } else {
    ReportOptions Options;
    Options.HexDumps = Parsed.Flags["hex"];
    std::cout << DumpText(*List, Path, Options);
  }
  // The decoder accepted the list, so the reader must find its database valid, or none.
  bool Agrees = List->ReaderStatus == EFI_SUCCESS ||
                (List->ReaderStatus == EFI_NOT_FOUND && List->Databases.empty());
  return Agrees ? EXIT_OK : EXIT_CHECK_FAILED;
}

int RunDiffCommand(int Argc, char **Argv) {
  Arguments Parsed;
  if (!ParseArguments("diff", Argc, Argv, 2, {"help", "json"}, {}, &Parsed)) {
    return EXIT_USAGE;
  }
  if (Parsed.Flags["help"]) {
    std::cout << DIFF_HELP;
    return EXIT_OK;
  }
  if (Parsed.Positional.size() != 2) {
    std::cerr << "kovdb diff: expected two files A and B (see kovdb diff --help)\n";
    return EXIT_USAGE;
  }
  DecodedDatabase Databases[2];
  for (int Side = 0; Side < 2; ++Side) {
    const std::string &Path = Parsed.Positional[Side];
    std::optional<DecodedHobList> List = LoadHobFile("diff", Path, std::nullopt, std::nullopt);
    if (!List) {
      return EXIT_USAGE;
    }
    if (List->Databases.empty()) {
      std::cerr << "kovdb diff: " << Printable(Path) << ": the HOB list holds no database HOB\n";
      return EXIT_USAGE;
    }
    Databases[Side] = List->Databases.front();
  }
  DatabaseDifference Difference = CompareDatabases(Databases[0], Databases[1]);
  if (Parsed.Flags["json"]) {
    PrintJson(DiffJson(Databases[0], Databases[1], Difference, Parsed.Positional[0],
                       Parsed.Positional[1]));
  } else {
    std::cout << DiffText(Databases[0], Databases[1], Difference, Parsed.Positional[0],
                          Parsed.Positional[1]);
  }
  return Difference.Identical() ? EXIT_OK : EXIT_CHECK_FAILED;
}

int RunBoardCommand(int Argc, char **Argv) {
  Arguments Parsed;
  if (!ParseArguments("board", Argc, Argv, 2, {"help"}, {"output", "guid", "loader"}, &Parsed)) {
    return EXIT_USAGE;
  }
  if (Parsed.Flags["help"]) {
    std::cout << BOARD_HELP;
    return EXIT_OK;
  }
  if (Parsed.Positional.size() != 1) {
    std::cerr << "kovdb board: expected one board description (see kovdb board --help)\n";
    return EXIT_USAGE;
  }
  if (Parsed.Values.count("output") == 0) {
    std::cerr << "kovdb board: -o FILE is required (see kovdb board --help)\n";
    return EXIT_USAGE;
  }
  std::optional<EFI_GUID> FileGuid;
  if (Parsed.Values.count("guid") != 0) {
    FileGuid = ParseGuid(Parsed.Values["guid"]);
    if (!FileGuid) {
      std::cerr << "kovdb board: --guid " << Printable(Parsed.Values["guid"])
                << ": not a GUID (expected 8-4-4-4-12 hex digits, like "
                   "C1176733-159F-42D5-BCB9-320660B17310)\n";
      return EXIT_USAGE;
    }
  }
  BoardResult Board = LoadBoardDescription(Parsed.Positional[0]);
  if (!Board.Board) {
    std::cerr << "kovdb board: " << Board.Error << "\n";
    return EXIT_USAGE;
  }
  const std::string LoaderPath =
      Parsed.Values.count("loader") != 0 ? Parsed.Values["loader"] : DefaultLoaderTePath();
  std::vector<uint8_t> LoaderTe;
  std::string Error;
  if (!ReadFile(LoaderPath, &LoaderTe, &Error, InputKind::FirmwareImage)) {
    std::cerr << "kovdb board: " << Error
              << (Parsed.Values.count("loader") != 0
                      ? "\n"
                      : " (build the firmware image first: make firmware; or give --loader)\n");
    return EXIT_USAGE;
  }
  BoardModule Module;
  if (!BuildBoardModule(*Board.Board, LoaderTe, FileGuid, Module, Error)) {
    std::cerr << "kovdb board: " << Printable(LoaderPath) << ": " << Error << "\n";
    return EXIT_USAGE;
  }
  const std::string &Output = Parsed.Values["output"];
  if (!WriteOutputFile(Output, Module.File, &Error)) {
    std::cerr << "kovdb board: " << Printable(Output) << ": " << Error << "\n";
    return EXIT_USAGE;
  }
  std::cout << Printable(Output) << ": board module " << GuidToString(Module.Name) << " ("
            << BOARD_LOADER_UI_NAME << "), " << Module.File.size() << " bytes: SKU "
            << Hex(Board.Board->SkuValue, 8) << ", " << Board.Board->Blobs.size()
            << (Board.Board->Blobs.size() == 1 ? " blob" : " blobs") << " in "
            << Module.BoardData.size() << " bytes of board data, loader " << Printable(LoaderPath)
            << " (" << LoaderTe.size() << " bytes)\n";
  return EXIT_OK;
}

int RunInsertCommand(int Argc, char **Argv) {
  // -o is the one short option: rewrite it to its long form for the parser.
  std::vector<std::string> Storage(Argv, Argv + Argc);
  for (std::string &Argument : Storage) {
    if (Argument == "-o") {
      Argument = "--output";
    }
  }
  std::vector<char *> Pointers;
  for (std::string &Argument : Storage) {
    Pointers.push_back(Argument.data());
  }
  Arguments Parsed;
  if (!ParseArguments("insert", Argc, Pointers.data(), 2, {"help", "apriori"},
                      {"output", "volume", "preset"}, &Parsed)) {
    return EXIT_USAGE;
  }
  if (Parsed.Flags["help"]) {
    std::cout << INSERT_HELP;
    return EXIT_OK;
  }
  if (Parsed.Positional.size() < 2 || Parsed.Values.count("output") == 0) {
    std::cerr << "kovdb insert: expected IMAGE, at least one FFS file and -o OUT (see kovdb "
                 "insert --help)\n";
    return EXIT_USAGE;
  }
  namespace img = kov::image;
  img::InsertOptions Options;
  Options.Apriori = Parsed.Flags["apriori"];
  if (Parsed.Values.count("volume") != 0) {
    EFI_GUID Guid;
    if (!img::ParseGuid(Parsed.Values["volume"], Guid)) {
      std::cerr << "kovdb insert: --volume " << Printable(Parsed.Values["volume"])
                << ": not a GUID (expected 8-4-4-4-12 hex digits)\n";
      return EXIT_USAGE;
    }
    Options.Volume = Guid;
  }
  if (Parsed.Values.count("preset") != 0) {
    std::optional<uint64_t> Preset = ParseInteger(Parsed.Values["preset"]);
    if (!Preset || *Preset > 9) {
      std::cerr << "kovdb insert: --preset " << Printable(Parsed.Values["preset"])
                << ": expected 0..9\n";
      return EXIT_USAGE;
    }
    Options.LzmaPreset = static_cast<uint32_t>(*Preset);
  }
  const std::string &ImagePath = Parsed.Positional[0];
  const std::string &OutputPath = Parsed.Values["output"];
  img::Bytes Image;
  std::string Error;
  if (!ReadFile(ImagePath, &Image, &Error, InputKind::FirmwareImage)) {
    std::cerr << "kovdb insert: " << Error << "\n";
    return EXIT_USAGE;
  }
  std::vector<img::Bytes> Files;
  for (size_t Index = 1; Index < Parsed.Positional.size(); ++Index) {
    const std::string &Path = Parsed.Positional[Index];
    if (Path == OutputPath) {
      std::cerr << "kovdb insert: " << Printable(Path) << " is both an input and the output\n";
      return EXIT_USAGE;
    }
    img::Bytes File;
    if (!ReadFile(Path, &File, &Error, InputKind::FirmwareImage)) {
      std::cerr << "kovdb insert: " << Error << "\n";
      return EXIT_USAGE;
    }
    Files.push_back(std::move(File));
  }
  if (OutputPath == ImagePath) {
    std::cerr << "kovdb insert: the output must not replace the image " << Printable(ImagePath)
              << "\n";
    return EXIT_USAGE;
  }
  img::Bytes Output;
  img::InsertReport Report;
  if (!img::InsertFiles(Image, Files, Options, Output, Report, Error)) {
    // Name the input file rather than its position where the message gives one.
    for (size_t Index = 0; Index + 1 < Parsed.Positional.size(); ++Index) {
      const std::string Tag = "FFS file #" + std::to_string(Index + 1);
      std::string::size_type At = Error.find(Tag);
      if (At != std::string::npos &&
          (At + Tag.size() == Error.size() ||
           !std::isdigit(static_cast<unsigned char>(Error[At + Tag.size()])))) {
        Error.replace(At, Tag.size(), Parsed.Positional[Index + 1]);
      }
    }
    std::cerr << "kovdb insert: " << Printable(ImagePath) << ": " << Error << "\n";
    return EXIT_USAGE;
  }
  if (!WriteOutputFile(OutputPath, Output, &Error)) {
    std::cerr << "kovdb insert: " << Printable(OutputPath) << ": " << Error << "\n";
    return EXIT_USAGE;
  }
  char Line[160];
  std::cout << "Volume: " << Report.Volume << " (" << Report.Where << ")\n";
  if (Report.HasRunAddress) {
    std::snprintf(Line, sizeof(Line), "Runs at: 0x%08X, %s\n", Report.RunAddress,
                  Report.RunAddressSource.c_str());
    std::cout << Line;
  }
  for (size_t Index = 0; Index < Report.Files.size(); ++Index) {
    const img::InsertedFile &File = Report.Files[Index];
    std::snprintf(Line, sizeof(Line), "Inserted: %s at 0x%X, 0x%X bytes",
                  img::GuidToString(File.Name).c_str(), File.Offset, File.Size);
    std::cout << Line;
    for (uint32_t Address : File.TeHeaderAddresses) {
      std::snprintf(Line, sizeof(Line), ", TE rebased to execute at 0x%08X", Address);
      std::cout << Line;
    }
    std::cout << " (" << Printable(Parsed.Positional[Index + 1]) << ")\n";
  }
  if (Options.Apriori) {
    std::cout << "Apriori file: " << (Report.AprioriCreated ? "created, " : "")
              << Report.AprioriEntries << " entries\n";
  }
  std::snprintf(Line, sizeof(Line), "Free space: 0x%X of 0x%X bytes before, 0x%X after\n",
                Report.FreeBefore, Report.VolumeLength, Report.FreeAfter);
  std::cout << Line;
  for (const img::RepackedSection &Section : Report.Repacked) {
    std::snprintf(Line, sizeof(Line), "Recompressed (LZMA %s): 0x%X -> 0x%X bytes, unpacked 0x%X: ",
                  Section.Settings.c_str(), Section.OldSize, Section.NewSize, Section.Unpacked);
    std::cout << Line << Section.Where << "\n";
  }
  std::cout << "Written: " << Printable(OutputPath) << "\n";
  return EXIT_OK;
}

// Runs the command Argv names; its exit code before the output is checked.
int RunCommand(const std::string &Command, int Argc, char **Argv) {
  if (Command == "--help" || Command == "-h") {
    std::cout << MAIN_HELP;
    return EXIT_OK;
  }
  if (Command == "--version") {
    std::cout << "kovdb " << KOV_VERSION << " (board description format " << BOARD_FORMAT_VERSION
              << ", saved HOB list format " << SAVED_HOB_LIST_VERSION << ")\n";
    return EXIT_OK;
  }
  if (Command == "help") {
    std::string Topic = Argc > 2 ? Argv[2] : "";
    const char *Text = Topic == "boot"     ? BOOT_HELP
                       : Topic == "dump"   ? DUMP_HELP
                       : Topic == "diff"   ? DIFF_HELP
                       : Topic == "board"  ? BOARD_HELP
                       : Topic == "insert" ? INSERT_HELP
                       : Topic.empty()     ? MAIN_HELP
                                           : nullptr;
    if (Text == nullptr) {
      std::cerr << "kovdb help: no command '" << Printable(Topic)
                << "' (boot, dump, diff, board, insert)\n";
      return EXIT_USAGE;
    }
    std::cout << Text;
    return EXIT_OK;
  }
  if (Command == "boot") {
    return RunBootCommand(Argc, Argv);
  }
  if (Command == "dump") {
    return RunDumpCommand(Argc, Argv);
  }
  if (Command == "diff") {
    return RunDiffCommand(Argc, Argv);
  }
  if (Command == "board") {
    return RunBoardCommand(Argc, Argv);
  }
  if (Command == "insert") {
    return RunInsertCommand(Argc, Argv);
  }
  std::cerr << "kovdb: unknown command '" << Printable(Command)
            << "' (boot, dump, diff, board, insert; see kovdb --help)\n";
  return EXIT_USAGE;
}

} // namespace

int main(int Argc, char **Argv) {
  PrepareStandardOutput();
  std::string Command = Argc > 1 ? Argv[1] : "boot";
  int Code = EXIT_USAGE;
  // Every input fault known is reported where it is found; this is the last resort for one
  // that is not, so that the program still ends with a message and exit code 2.
  try {
    Code = RunCommand(Command, Argc, Argv);
  } catch (const std::exception &Fault) {
    std::cerr << "kovdb " << Printable(Command) << ": internal error: " << Printable(Fault.what())
              << "\n";
    return EXIT_USAGE;
  } catch (...) {
    std::cerr << "kovdb " << Printable(Command) << ": internal error\n";
    return EXIT_USAGE;
  }
  std::string Error;
  if (!FinishStandardOutput(&Error)) {
    std::cerr << "kovdb " << Printable(Command) << ": cannot write the output: " << Error << "\n";
    return EXIT_USAGE;
  }
  return Code;
}
