// kovdb dump: a saved HOB list, a memory dump or a board module, decoded.
#include "kovdb/Commands.h"
#include "kovdb/OsTableDump.h"
#include "kovdb/boarddata/Codec.h"
#include "kovdb/description/Description.h"
#include "kovdb/module/Module.h"
#include "kovdb/report/Report.h"

#include <cctype>

#include <cstdint>
#include <iostream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kov::kovdb {

int RunDumpCommand(int Argc, char **Argv) {
  Arguments Parsed;
  if (!ParseArguments("dump", Argc, Argv, 2, &Parsed)) {
    return EXIT_USAGE;
  }
  if (Parsed.Flags["help"]) {
    std::cout << CommandHelp(*FindCommand("dump"));
    return EXIT_OK;
  }
  const bool FromSystem = Parsed.Flags["os"];
  if (FromSystem && (!Parsed.Positional.empty() || Parsed.Values.count("offset") != 0 ||
                     Parsed.Values.count("base") != 0)) {
    std::cerr << "kovdb dump: --os reads the running system's table: it takes no FILE, "
                 "--offset or --base\n";
    return EXIT_USAGE;
  }
  if (!FromSystem && Parsed.Positional.size() != 1) {
    std::cerr << "kovdb dump: expected one FILE, or --os (see kovdb dump --help)\n";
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
  std::optional<FamilyDescription> Board;
  if (Parsed.Values.count("board") != 0) {
    BoardResult Loaded = LoadBoardDescription(Parsed.Values["board"]);
    if (!Loaded.Family) {
      std::cerr << "kovdb dump: --board: " << Loaded.Error << "\n";
      return EXIT_USAGE;
    }
    Board = std::move(Loaded.Family);
  }
  if (FromSystem) {
    return DumpSystemOsTable(Parsed.Flags["json"], Parsed.Flags["hex"], Board ? &*Board : nullptr);
  }
  const std::string &Path = Parsed.Positional[0];
  if (!Offset && !Base) {
    std::vector<uint8_t> Bytes;
    std::string Error;
    if (!ReadFile(Path, Bytes, Error)) {
      std::cerr << "kovdb dump: " << Error << "\n";
      return EXIT_USAGE;
    }
    size_t First = 0;
    while (First < Bytes.size() && std::isspace(Bytes[First])) {
      ++First;
    }
    const bool IsDescription = First < Bytes.size() && Bytes[First] == '{';
    if ((IsDescription || LooksLikeFfsFile(Bytes.data(), Bytes.size())) && Board) {
      std::cerr << "kovdb dump: --board applies to a HOB list or memory dump; " << Printable(Path)
                << " is a "
                << (IsDescription ? "board description" : "board module, which carries its types")
                << "\n";
      return EXIT_USAGE;
    }
    if (IsDescription) {
      // A JSON document: a board description (HOB lists and FFS files never start so).
      BoardResult Board = LoadBoardDescription(Path);
      if (!Board.Family) {
        std::cerr << "kovdb dump: " << Board.Error << "\n";
        return EXIT_USAGE;
      }
      if (Parsed.Flags["json"]) {
        PrintJson(FamilyJson(*Board.Family));
      } else {
        std::cout << FamilyText(*Board.Family, Parsed.Flags["hex"]);
      }
      return EXIT_OK;
    }
    if (LooksLikeAcpiTable(Bytes)) {
      return DumpOsTableBytes("dump", Path, Bytes, Parsed.Flags["json"], Parsed.Flags["hex"],
                              Board ? &*Board : nullptr);
    }
    if (LooksLikeFfsFile(Bytes.data(), Bytes.size())) {
      DecodedBoardModule Module;
      if (!DecodeBoardModule(Bytes, Module, Error)) {
        std::cerr << "kovdb dump: " << Printable(Path) << ": " << Error << "\n";
        return EXIT_USAGE;
      }
      if (Parsed.Flags["json"]) {
        PrintJson(BoardModuleDescriptionJson(Module, Path));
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
    PrintJson(DumpJson(*List, Path, Board ? &*Board : nullptr));
  } else {
    ReportOptions Options;
    Options.HexDumps = Parsed.Flags["hex"];
    std::cout << DumpText(*List, Path, Options, Board ? &*Board : nullptr);
  }
  // The decoder accepted the list, so the reader must find its database valid, or none.
  bool Agrees = List->ReaderStatus == EFI_SUCCESS ||
                (List->ReaderStatus == EFI_NOT_FOUND && List->Databases.empty());
  return Agrees ? EXIT_OK : EXIT_CHECK_FAILED;
}

} // namespace kov::kovdb
