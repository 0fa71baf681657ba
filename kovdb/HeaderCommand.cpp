// kovdb header: the C header of a board description, for the code that consumes its blobs.
#include "kovdb/Commands.h"
#include "kovdb/boarddata/Codec.h"
#include "kovdb/description/Description.h"
#include "kovdb/module/Module.h"

#include <iostream>
#include <string>
#include <vector>

namespace kov::kovdb {

int RunHeaderCommand(int Argc, char **Argv) {
  Arguments Parsed;
  if (!ParseArguments("header", Argc, Argv, 2, &Parsed)) {
    return EXIT_USAGE;
  }
  if (Parsed.Flags["help"]) {
    std::cout << CommandHelp(*FindCommand("header"));
    return EXIT_OK;
  }
  if (Parsed.Positional.size() != 1) {
    std::cerr << "kovdb header: expected one board description (see kovdb header --help)\n";
    return EXIT_USAGE;
  }
  if (Parsed.Values.count("output") == 0) {
    std::cerr << "kovdb header: -o FILE.h is required (see kovdb header --help)\n";
    return EXIT_USAGE;
  }
  const std::string &Output = Parsed.Values["output"];
  if (!CheckOutput("header", Output, {Parsed.Positional[0]})) {
    return EXIT_USAGE;
  }
  BoardResult Board = LoadBoardDescription(Parsed.Positional[0], "header");
  if (!Board.Family) {
    std::cerr << "kovdb header: " << Board.Error << "\n";
    return EXIT_USAGE;
  }
  // The description's "file" blobs are inputs too.
  if (!CheckOutput("header", Output, BoardInputs(*Board.Family))) {
    return EXIT_USAGE;
  }
  std::string Text;
  std::string Error;
  BoardHeaderInput Input =
      Board.Board ? BoardHeaderInputOf(*Board.Board) : BoardHeaderInputOf(*Board.Family);
  if (!BoardHeaderText(Input, Text, Error)) {
    std::cerr << "kovdb header: " << Printable(Parsed.Positional[0]) << ": " << Error << "\n";
    return EXIT_USAGE;
  }
  if (!WriteOutputFile(Output, std::vector<uint8_t>(Text.begin(), Text.end()), Error)) {
    std::cerr << "kovdb header: " << Printable(Output) << ": " << Error << "\n";
    return EXIT_USAGE;
  }
  const size_t Types = Input.Types != nullptr ? Input.Types->Types.size() : 0;
  std::cout << Printable(Output) << ": C header of " << Printable(Parsed.Positional[0]) << ": "
            << Input.Blobs.size() << (Input.Blobs.size() == 1 ? " blob GUID, " : " blob GUIDs, ")
            << Input.Skus.size() << (Input.Skus.size() == 1 ? " SKU, " : " SKUs, ") << Types
            << (Types == 1 ? " type" : " types") << ", " << Text.size() << " bytes\n";
  return EXIT_OK;
}

} // namespace kov::kovdb
