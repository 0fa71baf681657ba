// kovdb diff: the databases of two saved HOB lists, compared item by item.
#include "kovdb/Commands.h"
#include "kovdb/boarddata/Codec.h"
#include "kovdb/description/Description.h"
#include "kovdb/module/Module.h"

#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <utility>

namespace kov::kovdb {

namespace {

// One side of the comparison: a saved HOB list's first database, or BOARD.json:SKU, whose
// description is then Described.
bool LoadSide(const std::string &Argument, DecodedDatabase *Database,
              std::optional<FamilyDescription> *Described) {
  std::error_code Error;
  const size_t Colon = Argument.rfind(':');
  if (!std::filesystem::exists(Argument, Error) && Colon != std::string::npos && Colon > 0) {
    const std::string Path = Argument.substr(0, Colon);
    const std::string Which = Argument.substr(Colon + 1);
    BoardResult Board = LoadBoardDescription(Path, "diff");
    if (!Board.Family) {
      std::cerr << "kovdb diff: " << Board.Error << "\n";
      return false;
    }
    std::optional<size_t> Sku = FindSku(*Board.Family, Which);
    if (!Sku) {
      std::string Known;
      for (size_t Index = 0; Index < Board.Family->Skus.size(); ++Index) {
        Known += (Index == 0 ? "" : ", ") + Printable(Board.Family->SkuLabel(Index));
      }
      std::cerr << "kovdb diff: " << Printable(Path) << ": no SKU is named or has the value '"
                << Printable(Which) << "' (its SKUs: " << Known << ")\n";
      return false;
    }
    *Database = SkuDatabase(*Board.Family, *Sku);
    *Described = std::move(Board.Family);
    return true;
  }
  std::optional<DecodedHobList> List = LoadHobFile("diff", Argument, std::nullopt, std::nullopt);
  if (!List) {
    return false;
  }
  if (List->Databases.empty()) {
    std::cerr << "kovdb diff: " << Printable(Argument) << ": the HOB list holds no database HOB\n";
    return false;
  }
  *Database = List->Databases.front();
  return true;
}

} // namespace

int RunDiffCommand(int Argc, char **Argv) {
  Arguments Parsed;
  if (!ParseArguments("diff", Argc, Argv, 2, &Parsed)) {
    return EXIT_USAGE;
  }
  if (Parsed.Flags["help"]) {
    std::cout << CommandHelp(*FindCommand("diff"));
    return EXIT_OK;
  }
  if (Parsed.Positional.size() != 2) {
    std::cerr << "kovdb diff: expected two files A and B (see kovdb diff --help)\n";
    return EXIT_USAGE;
  }
  std::optional<FamilyDescription> Board;
  if (Parsed.Values.count("board") != 0) {
    BoardResult Loaded = LoadBoardDescription(Parsed.Values["board"], "diff", "--board");
    if (!Loaded.Family) {
      std::cerr << "kovdb diff: --board: " << Loaded.Error << "\n";
      return EXIT_USAGE;
    }
    Board = std::move(Loaded.Family);
  }
  DecodedDatabase Databases[2];
  std::optional<FamilyDescription> Described[2];
  for (int Side = 0; Side < 2; ++Side) {
    if (!LoadSide(Parsed.Positional[Side], &Databases[Side], &Described[Side])) {
      return EXIT_USAGE;
    }
  }
  if (Board && Described[0] && Described[1]) {
    std::cerr << "kovdb diff: " << Parsed.Spelling("board")
              << " does nothing when both sides name a SKU of a description (each takes its "
                 "own description's labels and types)\n";
    return EXIT_USAGE;
  }
  std::optional<KnownItems> Known[2];
  for (int Side = 0; Side < 2; ++Side) {
    const FamilyDescription *Source = Described[Side]       ? &*Described[Side]
                                      : Board               ? &*Board
                                      : Described[1 - Side] ? &*Described[1 - Side]
                                                            : nullptr;
    if (Source != nullptr) {
      Known[Side] = KnownItemsOf(*Source, Databases[Side]);
    }
  }
  const KnownItems *KnownA = Known[0] ? &*Known[0] : nullptr;
  const KnownItems *KnownB = Known[1] ? &*Known[1] : nullptr;
  DatabaseDifference Difference = CompareDatabases(Databases[0], Databases[1]);
  if (Parsed.Flags["json"]) {
    PrintJson(DiffJson(Databases[0], Databases[1], Difference, Parsed.Positional[0],
                       Parsed.Positional[1], KnownA, KnownB));
  } else {
    std::cout << DiffText(Databases[0], Databases[1], Difference, Parsed.Positional[0],
                          Parsed.Positional[1], KnownA, KnownB);
  }
  return Difference.Identical() ? EXIT_OK : EXIT_CHECK_FAILED;
}

} // namespace kov::kovdb
