// kovdb validate: every check kovdb board makes of a board description, and nothing written.
#include "kovdb/Commands.h"
#include "kovdb/boarddata/Codec.h"
#include "kovdb/description/Description.h"
#include "kovdb/module/Module.h"

#include <iostream>
#include <string>

namespace kov::kovdb {

// Loads the one description named on the command line and prints a one-line summary, whose form
// depends on whether a version 1 board or a version 2 family came back.
int RunValidateCommand(int Argc, char **Argv) {
  Arguments Parsed;
  if (!ParseArguments("validate", Argc, Argv, 2, &Parsed)) {
    return EXIT_USAGE;
  }
  if (Parsed.Flags["help"]) {
    std::cout << CommandHelp(*FindCommand("validate"));
    return EXIT_OK;
  }
  if (Parsed.Positional.size() != 1) {
    std::cerr << "kovdb validate: expected one board description (see kovdb validate --help)\n";
    return EXIT_USAGE;
  }
  BoardResult Board = LoadBoardDescription(Parsed.Positional[0], "validate");
  // Either member being set counts as success, so Error is read only when both are empty.
  if (!Board.Board && !Board.Family) {
    std::cerr << "kovdb validate: " << Board.Error << "\n";
    return EXIT_USAGE;
  }
  std::cout << Printable(Parsed.Positional[0]) << ": valid: ";
  if (Board.Board) {
    // The board is encoded just to learn its length for the summary; the bytes are dropped when
    // this block ends.
    std::vector<uint8_t> Data = EncodeBoardData(*Board.Board);
    std::cout << "version 1, SKU " << Hex(Board.Board->SkuValue, 8) << ", "
              << Board.Board->Blobs.size() << (Board.Board->Blobs.size() == 1 ? " blob" : " blobs")
              << ", " << Board.Board->Types.Types.size() << " types, " << Data.size()
              << " bytes of board data\n";
  } else {
    // With Board empty, the check after loading has already ensured that Family is set, so this
    // dereference holds.
    const FamilyDescription &Family = *Board.Family;
    std::cout << "version 2, " << Family.Skus.size() << (Family.Skus.size() == 1 ? " SKU" : " SKUs")
              << ", " << Family.Defaults.size() << " defaults, " << Family.Types.Types.size()
              << " types\n";
  }
  return EXIT_OK;
}

} // namespace kov::kovdb
