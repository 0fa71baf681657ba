// kovdb dump: a saved HOB list, a memory dump or a board module, decoded.
#include "kovdb/Commands.h"
#include "kovdb/OsTableDump.h"
#include "kovdb/boarddata/Codec.h"
#include "kovdb/description/Description.h"
#include "kovdb/module/Module.h"
#include "kovdb/report/Report.h"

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
  // The table's rules have refused --os with --offset or --base.
  if (FromSystem && !Parsed.Positional.empty()) {
    std::cerr << "kovdb dump: --os reads the running system's table: it takes no FILE (got "
              << Printable(Parsed.Positional[0]) << ")\n";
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
    BoardResult Loaded = LoadBoardDescription(Parsed.Values["board"], "dump", "--board");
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
  std::vector<uint8_t> Bytes;
  std::string Error;
  if (!ReadFile(Path, Bytes, Error)) {
    std::cerr << "kovdb dump: " << Error << "\n";
    return EXIT_USAGE;
  }
  // What the file is decides how it is decoded; --offset and --base belong to HOB lists and
  // memory dumps, --board to those and to our OS table (which carries a HOB list).
  const FileKind Kind = RecogniseFile(Bytes.data(), Bytes.size());
  const bool HobKind = Kind == FileKind::SavedHobList || Kind == FileKind::HobList ||
                       Kind == FileKind::Unknown ||
                       (Kind == FileKind::FirmwareImage && (Offset || Base));
  for (const char *Key : {"offset", "base", "board"}) {
    const bool IsBoard = std::string(Key) == "board";
    if (Parsed.Values.count(Key) != 0 && !HobKind && !(IsBoard && Kind == FileKind::AcpiTable)) {
      std::cerr << "kovdb dump: " << Parsed.Spelling(Key) << " applies to a HOB list"
                << (IsBoard ? ", a memory dump or our OS table; " : " or memory dump; ")
                << Printable(Path) << " is " << FileKindName(Kind)
                << (Kind == FileKind::BoardModule ? ", which carries its types" : "") << "\n";
      return EXIT_USAGE;
    }
  }
  switch (Kind) {
  case FileKind::BoardDescription: {
    BoardResult Board = LoadBoardDescription(Path, "dump");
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
  case FileKind::BoardModule:
  case FileKind::FfsFile: {
    // An FFS file cut short before its name may be a board module: its decoder says where the
    // bytes end.
    const bool CutShort = (ReadLe32(Bytes.data() + 20) & 0xFFFFFF) > Bytes.size();
    if (Kind == FileKind::FfsFile && !CutShort) {
      std::cerr << "kovdb dump: " << Printable(Path)
                << ": an FFS file, but no board module (its user-interface name is not "
                   "KovBoardLoaderPeim): kovdb dump decodes board modules, HOB lists, memory "
                   "dumps, board descriptions and our OS table\n";
      return EXIT_USAGE;
    }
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
  case FileKind::AcpiTable:
    return DumpOsTableBytes("dump", Path, Bytes, Parsed.Flags["json"], Parsed.Flags["hex"],
                            Board ? &*Board : nullptr);
  case FileKind::TeImage:
  case FileKind::PeImage:
    std::cerr << "kovdb dump: " << Printable(Path) << ": " << FileKindName(Kind)
              << ": kovdb dump decodes board modules, HOB lists, memory dumps, board "
                 "descriptions and our OS table\n";
    return EXIT_USAGE;
  case FileKind::FirmwareImage:
    if (!Offset && !Base) {
      std::cerr << "kovdb dump: " << Printable(Path) << ": "
                << FileKindRefusal(Kind, "a HOB list", "dump", "", Path)
                << " (a memory dump that starts so: give --offset)\n";
      return EXIT_USAGE;
    }
    break;
  case FileKind::SavedHobList:
  case FileKind::HobList:
  case FileKind::Unknown:
    break;
  }
  DecodeResult Decoded = DecodeHobFile(Bytes, Offset, Base);
  if (!Decoded.List) {
    std::cerr << "kovdb dump: " << Printable(Path) << ": " << Decoded.Error << "\n";
    return EXIT_USAGE;
  }
  std::optional<DecodedHobList> &List = Decoded.List;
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
